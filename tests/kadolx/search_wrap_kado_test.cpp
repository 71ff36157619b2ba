// The search wrap: vocabularies routed by kind to one of two recording
// searches (the grammar search's place and the stack decoder's), one kind
// enabled at a time, frames and results from the active search only; and a
// wrap built over the real searches whose stack decoder cannot initialise.
#include "search_wrap_kado.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "basic_search_result.h"
#include "blob_object_builder.h"
#include "grammar_compile.h"
#include "kado_log_capture.h"
#include "rank_stream.h"
#include "recording_search.h"
#include "scripted_ac_model.h"
#include "scripted_obs_model.h"

namespace {
namespace search_wrap_kado_test {

using Kado::SearchWrap;

// A recording search that also logs the frame-level calls.
class RoutedSearch : public kado_test::RecordingSearch {
public:
    // The count of 1 matters: the Frames steps of the routing table take a return of 1 as success,
    // so the number must come back unchanged through the wrap.
    int process_frames(int, bool) override
    {
        calls.push_back("frames");
        return 1;
    }
    // The call is logged before the base class answers, so it appears in `calls` whatever the base
    // class returns.
    bool get_result(Kado::SearchResult<float>& result, int nbest) override
    {
        calls.push_back("result");
        return RecordingSearch::get_result(result, nbest);
    }
    // Tells "depth" as the search's name for it.
    bool get_segment_value(std::string const& name, std::string& value) const override
    {
        // Matching the bare name is what makes this a routing check: if the wrap passed on
        // "stack.depth" with its prefix, the question would fail here. On a miss `value` is left
        // as it was.
        if (name != "depth") return false;
        value = told;
        return true;
    }
    std::string told;
    // A negative "beam" is refused.
    bool check_params(Kado::ParamSet const& params) override
    {
        // An absent "beam" reads as 0 and passes, so a set without the key is accepted and -1 is
        // refused.
        if (params.find_int("beam", 0) >= 0) return true;
        Kado::SetErrorSubG(errorInfoM, "bad beam", 10, "routed_search", 1);
        return false;
    }
};

// Cuts an error message down to the text before its first " [[", so that expectations need not
// repeat the details that follow it. Without that marker, find gives npos and substr returns the
// whole message; an empty message stays empty.
std::string Text(Kado::ErrorInfo const& info)
{
    std::string const& m = info.get_message();
    return m.substr(0, m.find(" [["));
}

// A wrap with a recording search in each place. The wrap owns both searches once it has adopted
// them; the raw pointers are kept to script the searches and read their logs, and must not be
// deleted or used after the wrap is gone.
struct Rig {
    Rig()
    {
        kado_test::ensure_master_logger();
        viterbi = new RoutedSearch;
        stack = new RoutedSearch;
        // The order of the arguments decides the routing: the first is the grammar search's place,
        // the second the stack decoder's. Swapping them would put every expected call in the wrong
        // log.
        wrap.adopt(std::unique_ptr<Kado::SearchCtrl<float>>(viterbi),
                   std::unique_ptr<Kado::SearchCtrl<float>>(stack));
    }
    SearchWrap wrap;
    RoutedSearch* viterbi;
    RoutedSearch* stack;
};

enum Op { Define, Enable, Disable, DisableAll, Unload, Frames, Result, Dictionary };

// One call on the wrap and its expected outcome. DisableAll, Frames and Result ignore `handle`,
// and the table writes 0 there.
struct Step {
    Op op;
    int handle;
    // Define: the package's "package_type"; Enable and Unload: the
    // parameters' "search_type"; null: the key is absent.
    char const* type;
    // The expected success of the call; for Frames it means that process_frames returned 1.
    bool ok;
    char const* error;  // the wrap's error text after a refusal; null: not checked
};

// A script run on a fresh rig. `enabled` and `active` describe the wrap after the last step, with
// handles in enabling order. The call lists are complete: a call that was refused by the search
// itself is still logged, while one the wrap stopped must be missing. `refusals` may be left out.
struct Case {
    char const* name;
    std::vector<Step> steps;
    std::vector<int> enabled;
    SearchWrap::SearchType active;
    std::vector<std::string> viterbiCalls;
    std::vector<std::string> stackCalls;
    // Refusals of the recording searches: "stack.enable", "viterbi.unload", ...
    std::vector<std::string> refusals = {};
};

char const kNoSearch[] = "No search module has been activated.";
// Compared letter by letter with the wrap's message, so the two have to change together.
char const kMixed[] = "Cannot have different kinds of grammars enabled togehter.";

// A segment value in force is asked of the search its part of the segment
// goes to, under the same name.
TEST(SearchWrapTest, SegmentValuesComeFromTheSearchTheyReach)
{
    // Nothing is defined or enabled here, so the answers depend on the prefix of the name and not
    // on an active search. A name without a prefix finds no search, and a known prefix with an
    // unknown name fails as well.
    Rig r;
    r.viterbi->told = "viterbi's";
    r.stack->told = "stack's";
    std::string value;
    ASSERT_TRUE(r.wrap.get_segment_value("ViteCore.depth", value));
    EXPECT_EQ(value, "viterbi's");
    ASSERT_TRUE(r.wrap.get_segment_value("stack.depth", value));
    EXPECT_EQ(value, "stack's");
    EXPECT_FALSE(r.wrap.get_segment_value("depth", value));
    EXPECT_FALSE(r.wrap.get_segment_value("stack.width", value));
}

// Enabling and unloading go by the "search_type" in their parameters, not by the kind recorded at
// definition: handle 6 is defined, yet enabling it without the key fails, and handle 2, whose
// definition was refused, still reaches the stack search when enabled with "2". Mixing is stopped
// in the wrap itself: in the second case the stack log shows a single "enable 2 1/1" for two
// attempts.
TEST(SearchWrapTest, RoutesEveryOperationByKind)
{
    Case const cases[] = {
        {"nothing enabled: no frames, no result",
         {{Frames, 0, nullptr, false, kNoSearch}, {Result, 0, nullptr, false, kNoSearch}},
         {},
         SearchWrap::searchNoneE,
         {},
         {}},
        {"kinds do not mix; the other kind after the first is disabled",
         {{Define, 1, nullptr, true, nullptr},
          {Define, 2, "slm_stack", true, nullptr},
          {Enable, 1, "1", true, nullptr},
          {Enable, 2, "2", false, kMixed},
          {Frames, 0, nullptr, true, nullptr},
          {Disable, 1, nullptr, true, nullptr},
          {Enable, 2, "2", true, nullptr},
          {Frames, 0, nullptr, true, nullptr},
          {Result, 0, nullptr, true, nullptr}},
         {2},
         SearchWrap::searchStackE,
         {"define 1", "enable 1 1/1", "frames", "disable 1"},
         {"define 2", "enable 2 1/1", "frames", "result"}},
        {"one handle enabled twice is listed once and one disable removes it",
         {{Define, 3, "fsg_stack", true, nullptr},
          {Enable, 3, "2", true, nullptr},
          {Enable, 3, "2", true, nullptr}},
         {3},
         SearchWrap::searchStackE,
         {},
         {"define 3", "enable 3 1/1", "enable 3 1/1"}},
        {"the single disable of a twice-enabled handle",
         {{Define, 3, "viterbi_televit", true, nullptr},
          {Enable, 3, "1", true, nullptr},
          {Enable, 3, "1", true, nullptr},
          {Disable, 3, nullptr, true, nullptr},
          {Frames, 0, nullptr, false, kNoSearch}},
         {},
         SearchWrap::searchNoneE,
         {"define 3", "enable 3 1/1", "enable 3 1/1", "disable 3"},
         {}},
        {"a handle never enabled is disabled without a call",
         {{Define, 4, nullptr, true, nullptr},
          {Disable, 4, nullptr, true, nullptr},
          {Disable, 9, nullptr, true, nullptr}},
         {},
         SearchWrap::searchNoneE,
         {"define 4"},
         {}},
        {"an unknown package type reaches neither search",
         {{Define, 5, "lattice", false, "Unknown search module."},
          {Dictionary, 5, nullptr, false, "Vocab handle not associated with any search type."}},
         {},
         SearchWrap::searchNoneE,
         {},
         {}},
        {"enabling without a search type",
         {{Define, 6, nullptr, true, nullptr},
          {Enable, 6, nullptr, false, kNoSearch},
          {Enable, 6, "7", false, kNoSearch}},
         {},
         SearchWrap::searchNoneE,
         {"define 6"},
         {}},
        {"a refused unload keeps the kind; a done one forgets it",
         {{Define, 7, "fsg_stack", true, nullptr},
          {Unload, 7, "2", false, "refused"},
          {Dictionary, 7, nullptr, false, nullptr},
          {Unload, 7, nullptr, false, kNoSearch},
          {Define, 8, nullptr, true, nullptr},
          {Unload, 8, "1", true, nullptr},
          {Dictionary, 8, nullptr, false, "Vocab handle not associated with any search type."}},
         {},
         SearchWrap::searchNoneE,
         {"define 8", "unload 8"},
         {"define 7", "unload 7"},
         {"stack.unload"}},
        {"a refused enabling leaves nothing behind; the other kind is enabled next",
         {{Define, 2, "slm_stack", true, nullptr},
          {Enable, 2, "2", false, "refused"},
          {Define, 1, nullptr, true, nullptr},
          {Enable, 1, "1", true, nullptr}},
         {1},
         SearchWrap::searchViterbiE,
         {"define 1", "enable 1 1/1"},
         {"define 2", "enable 2 1/1"},
         {"stack.enable"}},
        {"a refused definition records no kind",
         {{Define, 2, "slm_stack", false, "Vocabulary 2 refused."},
          {Enable, 2, "2", false, "refused"},
          {Dictionary, 2, nullptr, false, "Vocab handle not associated with any search type."}},
         {},
         SearchWrap::searchNoneE,
         {},
         {"define 2", "enable 2 1/1"},
         {"stack.define", "stack.enable"}},
        {"disable_all reaches the active search alone",
         {{DisableAll, 0, nullptr, true, nullptr},
          {Define, 1, "fsg_stack", true, nullptr},
          {Define, 2, "slm_stack", true, nullptr},
          {Enable, 1, "2", true, nullptr},
          {Enable, 2, "2", true, nullptr},
          {DisableAll, 0, nullptr, true, nullptr},
          {Frames, 0, nullptr, false, kNoSearch}},
         {},
         SearchWrap::searchNoneE,
         {},
         {"define 1", "define 2", "enable 1 1/1", "enable 2 1/1", "disable_all"}},
        {"a refused disable_all keeps the list",
         {{Define, 1, nullptr, true, nullptr},
          {Enable, 1, "1", true, nullptr},
          {DisableAll, 0, nullptr, false, "refused"}},
         {1},
         SearchWrap::searchViterbiE,
         {"define 1", "enable 1 1/1", "disable_all"},
         {},
         {"viterbi.disable_all"}},
        {"two handles listed in enabling order",
         {{Define, 1, nullptr, true, nullptr},
          {Enable, 1, "1", true, nullptr},
          {Define, 2, nullptr, true, nullptr},
          {Enable, 2, "1", true, nullptr}},
         {1, 2},
         SearchWrap::searchViterbiE,
         {"define 1", "enable 1 1/1", "define 2", "enable 2 1/1"},
         {}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // Captures the log for the whole case, since the text about a failed unload is looked for
        // after the last step.
        kado_test::LogCapture log("ERROR");
        // A new rig for each case, because the cases reuse handles such as 1 and 2 and must not
        // see kinds, enabled handles or calls from an earlier one.
        Rig rig;
        for (std::string const& r : c.refusals) {
            // rfind with position 0 tests for a prefix. "stack.unload" picks the stack search and
            // leaves "unload" as the operation; a name with another prefix goes to the grammar
            // search.
            kado_test::RecordingSearch* s = r.rfind("stack.", 0) == 0 ? rig.stack : rig.viterbi;
            std::string const what = r.substr(r.find('.') + 1);
            // The flags are set before the first step and are not reset, so a search refuses that
            // operation throughout the case. A name that matches none of these four would be
            // ignored silently, and the case would run without its refusal.
            if (what == "define") s->define.refuse = true;
            if (what == "enable") s->enable.refuse = true;
            if (what == "unload") s->unload.refuse = true;
            if (what == "disable_all") s->disable_all_refusal.refuse = true;
        }
        for (size_t i = 0; i < c.steps.size(); ++i) {
            Step const& s = c.steps[i];
            SCOPED_TRACE("step " + std::to_string(i));
            // Each step starts without an error, so the text compared below comes from this step
            // and not from an earlier refusal.
            rig.wrap.get_error_info().clear();
            Kado::ParamSet params;
            bool ok = false;
            switch (s.op) {
                case Define: {
                    // For a null type the key is left out altogether, which is the case that
                    // defaults to the grammar search.
                    if (s.type) params.insert("package_type", s.type);
                    // The output set is dropped after the step. Later Enable and Unload steps take
                    // their "search_type" from the table, which lets a case give a missing or
                    // unknown one.
                    Kado::ParamSet out(params);
                    ok = rig.wrap.define_vocabulary(s.handle, params, out);
                    break;
                }
                case Enable:
                    // The type goes in as a string here, "1" or "2", while the IdleAnswers test
                    // inserts the integer 1; the wrap has to accept both.
                    if (s.type) params.insert("search_type", s.type);
                    ok = rig.wrap.enable_vocabulary(s.handle, params, 1, 1);
                    break;
                case Disable:
                    ok = rig.wrap.disable_vocabulary(s.handle);
                    break;
                case DisableAll:
                    ok = rig.wrap.disable_all();
                    break;
                case Unload:
                    if (s.type) params.insert("search_type", s.type);
                    ok = rig.wrap.unload_vocabulary(s.handle, params);
                    break;
                case Frames:
                    // Any return other than 1 counts as a refusal; the exact idle value is not
                    // checked here.
                    ok = rig.wrap.process_frames(1, false) == 1;
                    break;
                case Result: {
                    Kado::BasicSearchResult<float> result;
                    ok = rig.wrap.get_result(result, 1);
                    break;
                }
                case Dictionary: {
                    Kado::Dictionary<short>* dictionary = nullptr;
                    ok = rig.wrap.get_dictionary(s.handle, dictionary);
                    // Each Dictionary step in the table expects a failure, so the pointer must
                    // stay null. A step that expects a dictionary would need this check changed.
                    EXPECT_EQ(dictionary, nullptr);
                    break;
                }
            }
            EXPECT_EQ(ok, s.ok);
            // A null `error` leaves the text of a refusal unchecked, as for the dictionary of
            // handle 7, whose kind is still known after its refused unload.
            if (!s.ok && s.error) {
                EXPECT_EQ(Text(rig.wrap.get_error_info()), s.error);
            }
        }
        EXPECT_EQ(rig.wrap.enabled(), c.enabled);
        EXPECT_EQ(rig.wrap.active_type(), c.active);
        EXPECT_EQ(rig.viterbi->calls, c.viterbiCalls);
        EXPECT_EQ(rig.stack->calls, c.stackCalls);
        // The error must be logged in the case where the stack search refuses an unload and must
        // not appear in the others. An unload the wrap turns down itself, such as one without
        // "search_type", does not count.
        bool const refusedUnload =
            std::find(c.refusals.begin(), c.refusals.end(), "stack.unload") != c.refusals.end();
        EXPECT_EQ(log.contains("Grammar unload failed."), refusedUnload);
    }
}

// With no search active the frame-level operations answer their idle
// values; once a kind is active they are the active search's.
TEST(SearchWrapTest, IdleAnswers)
{
    Rig rig;
    EXPECT_EQ(rig.wrap.compute(false, false), Kado::statusErrE);
    EXPECT_EQ(rig.wrap.get_buffered_frame_count(), -1);
    EXPECT_FALSE(rig.wrap.print_lattice(Kado::ParamSet()));
    // The idle wrap hands out a set of its own instead of null. The pointer is kept to check that
    // the const overload returns the same set.
    Kado::ParamSet* own = rig.wrap.get_properties();
    ASSERT_NE(own, nullptr);
    EXPECT_NE(own, rig.viterbi->get_properties());
    EXPECT_EQ(Text(rig.wrap.get_error_info()), kNoSearch);
    rig.wrap.get_error_info().clear();
    SearchWrap const& constant = rig.wrap;
    // The const overload gives the same answer but must leave no error behind, which is why the
    // error was cleared just before.
    EXPECT_EQ(constant.get_properties(), own);
    EXPECT_FALSE(rig.wrap.get_error_info().is_error());

    Kado::ParamSet params;
    Kado::ParamSet out;
    ASSERT_TRUE(rig.wrap.define_vocabulary(1, params, out));
    params.insert("search_type", 1);
    ASSERT_TRUE(rig.wrap.enable_vocabulary(1, params, 1, 1));
    EXPECT_EQ(rig.wrap.get_properties(), rig.viterbi->get_properties());
    EXPECT_EQ(constant.get_properties(), rig.viterbi->get_properties());
    // The 0 is the recording search's answer; the idle wrap gave -1 above.
    EXPECT_EQ(rig.wrap.get_buffered_frame_count(), 0);
    EXPECT_TRUE(rig.wrap.open_segment(Kado::ParamSet()));
    rig.wrap.close_segment();

    // The grammar search checks its own values, whatever is active.
    Kado::ParamSet values;
    values.insert("ViteCore.beam", -1);
    EXPECT_FALSE(rig.wrap.check_params(values));
    EXPECT_EQ(Text(rig.wrap.get_error_info()), "bad beam");
    values.insert("ViteCore.beam", 5);
    // RoutedSearch would refuse this value if it were asked, so the passing check shows that
    // "stack." values are not put to the stack search here. The check also relies on the 5 having
    // replaced the earlier -1.
    values.insert("stack.beam", -1);
    EXPECT_TRUE(rig.wrap.check_params(values));
}

// Definition writes the kind into its output set as "search_type": an
// integer entry, also when the stack decoder refuses the package.
TEST(SearchWrapTest, DefinitionWritesTheKind)
{
    Rig rig;
    struct Row {
        char const* packageType;
        bool refuse;
        int written;  // 0: no "search_type" in the output
    } const rows[] = {
        {nullptr, false, 1},     {"viterbi_televit", false, 1}, {"slm_stack", false, 2},
        {"fsg_stack", false, 2}, {"fsg_stack", true, 2},        {"viterbi_televit", true, 0},
        {"other", false, 0},
    };
    // Raised for each row, so type_of cannot answer with a kind recorded by an earlier row.
    int handle = 0;
    for (Row const& r : rows) {
        SCOPED_TRACE(r.packageType ? r.packageType : "(none)");
        // Both searches get the same setting, so the row's outcome does not depend on which one
        // the wrap picks.
        rig.viterbi->define.refuse = r.refuse;
        rig.stack->define.refuse = r.refuse;
        Kado::ParamSet package;
        if (r.packageType) package.insert("package_type", r.packageType);
        Kado::ParamSet out(package);
        bool const ok = rig.wrap.define_vocabulary(++handle, package, out);
        // "other" is refused by the wrap itself, with no search refusing, and shows up as
        // `written` 0.
        EXPECT_EQ(ok, !r.refuse && r.written != 0);
        EXPECT_EQ(out.find_int("search_type", 0), r.written);
        EXPECT_EQ(rig.wrap.type_of(handle), ok ? r.written : 0);
        if (ok) {
            // Shows that the search's own entries reach the caller's output set next to the kind.
            EXPECT_EQ(out.find_string("search.output", ""), "written by the search");
        }
        // Of the two refused rows only the stack one, with 2 written, gets here; the message of
        // the refused grammar definition is not checked.
        if (r.refuse && r.written) {
            EXPECT_NE(rig.wrap.get_error_info().get_message().find("refused"), std::string::npos);
        }
    }
}

// Three leaves per word: a 0-2, b 3-5, c 6-8, sil 9-11.
char const kLoopWords[] = "a 0\nb 1\nc 2\nsil * 3\n";
// Four units of three leaves each. The models and the score vectors are all sized by it, so a new
// word in the list above means raising it by three.
constexpr int kLeaves = 12;

// Six frames of "a", then six of silence.
std::vector<kado_test::ScriptedScoreFrame> WordThenSilence()
{
    std::vector<kado_test::ScriptedScoreFrame> frames;
    for (int t = 0; t < 12; ++t) {
        // Parentheses make a vector of 12 scores of -4; the three leaves of the current unit are
        // then raised to 0.
        kado_test::ScriptedScoreFrame f{1, 2u, std::vector<float>(size_t(kLeaves), -4.0f)};
        // Unit 0 is "a" and unit 3 is silence: frame 2 raises leaves 0 to 2, frame 8 raises leaves
        // 9 to 11.
        int const unit = t < 6 ? 0 : 3;
        for (int id = 3 * unit; id < 3 * unit + 3; ++id)
            f.scores[size_t(id)] = 0.0f;
        frames.push_back(std::move(f));
    }
    return frames;
}

// A wrap over the real searches whose "stack" sub-set has no transducer:
// built, its grammar search defines and runs grammars, and stack
// vocabularies are refused with the decoder's reason.
TEST(SearchWrapTest, StackDecoderThatCannotInitialise)
{
    kado_test::ensure_master_logger();
    // The models and the rank stream are declared before the wrap, which is given their addresses,
    // so they are destroyed after it.
    kado_test::ScriptedAcModel am(kLeaves);
    kado_test::ScriptedObsModel obs(kLeaves, WordThenSilence());
    kado_test::RankStream ranks(4);
    SearchWrap wrap;
    // Must succeed although the stack decoder cannot be set up; its failure comes out later, when
    // a stack vocabulary is defined.
    ASSERT_TRUE(wrap.init(Kado::ParamSet(), &obs, &am, nullptr, nullptr, &ranks.buffer(), nullptr));

    for (char const* type : {"slm_stack", "fsg_stack"}) {
        Kado::ParamSet package;
        package.insert("package_type", type);
        Kado::ParamSet out(package);
        EXPECT_FALSE(wrap.define_vocabulary(1, package, out));
        EXPECT_EQ(out.find_int("search_type", 0), 2);
        EXPECT_NE(wrap.get_error_info().get_message().find("Failed to initialize bsftrans"),
                  std::string::npos)
            << wrap.get_error_info().get_message();
    }

    kado_test::BlobObjectBuilder builder;
    // The compiled grammar is stored under the name "g", which "graph_file" must repeat for the
    // definition to find it.
    builder.put_bytes("g", "ArcGraph", kado_test::compile_grammar("--words", kLoopWords));
    Kado::ParamSet grammar;
    builder.attach(grammar);
    grammar.insert("graph_file", "g");
    Kado::ParamSet out(grammar);
    ASSERT_TRUE(wrap.define_vocabulary(2, grammar, out)) << wrap.get_error_info().get_message();
    EXPECT_EQ(out.find_int("search_type", 0), 1);
    // Takes the output of the definition, not the original package, because "search_type" is found
    // there and enabling needs it.
    ASSERT_TRUE(wrap.enable_vocabulary(2, out, 1, 1)) << wrap.get_error_info().get_message();
    // The decoder left out of the segment does not keep the grammar search
    // from running.
    ASSERT_TRUE(wrap.open_segment(Kado::ParamSet())) << wrap.get_error_info().get_message();
    // Runs until compute returns -1, the expected end, or -2. The limit of 100 calls makes a
    // search that never finishes fail the check below instead of hanging the test, and the count
    // is printed with the failure.
    int rc = 0;
    int calls = 0;
    for (; calls < 100 && rc != -1 && rc != -2; ++calls)
        rc = wrap.compute(false, false);
    EXPECT_EQ(rc, -1) << calls << " " << wrap.get_error_info().get_message();
    Kado::BasicSearchResult<float> result;
    // Read while the segment is still open. Only the presence of a hypothesis is checked, not its
    // words.
    ASSERT_TRUE(wrap.get_result(result, 1)) << wrap.get_error_info().get_message();
    ASSERT_GE(result.get_hyp_count(), 1);
    wrap.close_segment();
    EXPECT_TRUE(wrap.disable_vocabulary(2));
    // Unloading also finds its search through the "search_type" in `out`; a set without it would
    // be refused.
    EXPECT_TRUE(wrap.unload_vocabulary(2, out));
}

}  // namespace search_wrap_kado_test
}  // namespace
