// The grammar search controller over compiled grammars served by a test
// object builder, with scripted scores: grammar records, the frame loop and
// its end-of-utterance decision, and the assembled results.
#include "multi_televit_kado.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "blob_object_builder.h"
#include "grammar_test_util.h"
#include "kado_log_capture.h"
#include "scripted_ac_model.h"
#include "scripted_frame_source.h"
#include "scripted_obs_model.h"
#include "vite_core_rig.h"

namespace {
namespace multi_televit_kado_test {

using kado_test::compile_grammar;
using kado_test::Params;
using kado_test::ScoreFrames;
using kado_test::ScriptedObsModel;
using kado_test::ScriptedScoreFrame;

// Three leaves per word: a 0-2, b 3-5, c 6-8, sil 9-11.
char const kLoopWords[] = "a 0\nb 1\nc 2\nsil * 3\n";
// Four units of three leaves. UnitFrames maps a leaf back to its unit with id / 3, so leaf 7
// belongs to unit 2 (c); this count, that divisor and the units in kLoopWords have to change
// together.
constexpr int kLeaves = 12;

// Per frame the unit's leaves score 0, the others -4; status per frame.
std::vector<ScriptedScoreFrame> UnitFrames(std::vector<int> const& units,
                                           std::vector<uint32_t> const& status = {})
{
    // One frame comes out per entry of units. With units[t] = 1, leaves 3, 4 and 5 of frame t
    // score 0 and the other nine -4, so a path through b gains 4 per frame over one through
    // another word.
    auto frames = ScoreFrames(int(units.size()), kLeaves, [&](int t, int id) {
        return id / 3 == units[size_t(t)] ? 0.0f : -4.0f;
    });
    // A status list shorter than the frames leaves the remaining frames with the status
    // ScoreFrames gave them; surplus entries are ignored.
    for (size_t t = 0; t < status.size() && t < frames.size(); ++t)
        frames[t].status = status[t];
    return frames;
}

// Each unit n times in a row.
std::vector<int> Units(std::vector<int> const& words, int n)
{
    // Units({0, 1}, 4) gives 0 0 0 0 1 1 1 1: four frames of a, then four of b.
    std::vector<int> out;
    for (int w : words)
        for (int k = 0; k < n; ++k)
            out.push_back(w);
    return out;
}

// The error text without its place tag.
std::string Text(Kado::ErrorInfo const& info)
{
    std::string const& m = info.get_message();
    // Without a tag, find answers npos and substr returns the whole message, so untagged texts
    // compare unchanged.
    return m.substr(0, m.find(" [["));
}

// Used as a base class because bases are constructed before members: the master logger is in place
// before the models and the search of a SearchRig are built.
struct MasterLogger {
    MasterLogger() { kado_test::ensure_master_logger(); }
};

// A controller over scripted scores with images served by a blob builder.
struct SearchRig : MasterLogger {
    // leaves is the leaf count of the acoustic model, against which grammars are checked when
    // loaded. spdet is not owned: a test declares its detector before the rig, so that it outlives
    // the search that holds the pointer.
    explicit SearchRig(std::vector<ScriptedScoreFrame> frames,
                       Kado::ParamSet const& params = Kado::ParamSet(),
                       Kado::FrontEndItf<float>* spdet = nullptr, int leaves = kLeaves)
        : am(leaves), obs(leaves, std::move(frames))
    {
        // Made in the body, after am and obs exist, as the search takes their addresses. This also
        // makes a SearchRig unfit for copying or moving: the pointers would go on naming the old
        // object's models.
        search.reset(new Kado::MultiTelevit(params, &obs, &am, nullptr, nullptr, spdet));
    }

    // Serves image as object id and defines handle from it.
    bool define(int handle, std::string const& image, std::string const& mini = "")
    {
        // Every image under its own id: a grammar reads its image in place.
        std::string const id = "g" + std::to_string(++served);
        // served goes up on failed definitions too, so an id is not used twice within a rig: the
        // first call serves g1 (and g1m for a mini graph), the second g2.
        builder.put_bytes(id, "ArcGraph", image);
        Kado::ParamSet g;
        builder.attach(g);
        g.insert("graph_file", id);
        // An empty mini leaves the mini_graph_file entry out altogether. A grammar with an
        // external garbage model is then refused with code 113, which
        // FailedDefinitionsLeaveNoTraceAndGiveTheirHandlesBack relies on.
        if (!mini.empty()) {
            builder.put_bytes(id + "m", "ArcGraph", mini);
            g.insert("mini_graph_file", id + "m");
        }
        Kado::ParamSet unused;
        return search->define_vocabulary(handle, g, unused);
    }
    // The weight is w out of total and becomes the entry score log10(w / total), so 1 of 10 gives
    // -1 and the default 1 of 1 gives 0, which favours no grammar.
    bool enable(int handle, int w = 1, int total = 1)
    {
        return search->enable_vocabulary(handle, Kado::ParamSet(), w, total);
    }
    bool define_loop(int handle) { return define(handle, compile_grammar("--words", kLoopWords)); }
    // compute until it answers -1 (or fails); the number of calls.
    int run_to_end()
    {
        int calls = 0;
        // rc starts at 0 only to enter the loop. An answer of 0 means that no frame could be
        // taken; nothing adds data while this loop runs, so it leaves instead of asking again. The
        // limit of 10000 keeps a search that never ends from hanging the run.
        for (int rc = 0; rc != -1 && calls < 10000; ++calls) {
            rc = search->compute(false, false);
            if (rc == -2 || rc == 0) break;
        }
        return calls;
    }
    Kado::ErrorInfo& error() { return search->get_error_info(); }

    // The order of these members matters: they are destroyed from the last to the first, so the
    // search goes first, while the models it points to and the builder that served its graphs
    // still exist.
    kado_test::BlobObjectBuilder builder;
    int served = 0;
    kado_test::ScriptedAcModel am;
    ScriptedObsModel obs;
    std::unique_ptr<Kado::MultiTelevit> search;
};

// The spellings of one hypothesis in order, transparent words such as a split silence included.
// hyp must be below get_hyp_count().
std::vector<std::string> Words(Kado::SearchResult<float>& r, int hyp)
{
    std::vector<std::string> out;
    for (int i = 0; i < r.get_tok_count(hyp); ++i)
        out.push_back(r(hyp, i)->get_spelling());
    return out;
}

// ---------------------------------------------------------------- grammars

TEST(MultiTelevitGrammars, ASecondDefinitionOfAHandleIsRefusedAndTheFirstStays)
{
    kado_test::LogCapture log("ERROR");
    SearchRig rig(UnitFrames(Units({0, 1}, 4)));
    ASSERT_TRUE(rig.define_loop(5));
    // The refused grammar would spell unit 0 as x. The result a b further down therefore proves
    // that the search still runs on the first definition, and the single live handle that the
    // second one kept no object.
    EXPECT_FALSE(rig.define(5, compile_grammar("--words", "x 0\n")));
    EXPECT_EQ(Text(rig.error()),
              "Cannot define vocabulary with same id as one that is already defined.");
    EXPECT_EQ(rig.builder.live_handles(), 1);
    ASSERT_TRUE(rig.enable(5));
    ASSERT_TRUE(rig.search->open_segment(Kado::ParamSet()));
    rig.run_to_end();
    Kado::BasicSearchResult<float> r;
    ASSERT_TRUE(rig.search->get_result(r, 1));
    // The end was reached through compute, which sets finishedM; process_frames alone leaves it at
    // 0 even at the end of the data.
    ASSERT_EQ(rig.search->finishedM, 1);
    ASSERT_EQ(r.get_hyp_count(), 1);
    EXPECT_EQ(Words(r, 0), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(r.get_vocabulary_handle(0), 5);
}

// A grammar with an external garbage model, and the garbage model's mini
// graph of two leaves.
std::string GarbageGrammar()
{
    // One state per unit makes unit numbers leaf numbers, so call is leaf 1. The path goes over
    // call from node 0 to 1, through the external model from 1 to 2, and re-enters at 2, which is
    // also the final node.
    return compile_grammar("--grammar",
                           "nulls 3\nword call 1\nedge 0 1 call\n"
                           "external 1 2 0 0\nreenter 2 2\nstart 0\nfinal 2\n",
                           {"--states-per-unit", "1"});
}
std::string GarbageMini()
{
    // Leaves 5 and 6 set the smallest model this graph loads with: seven leaves, 0 to 6.
    return compile_grammar("--garbage", "5\n6\n", {"--states-per-unit", "1"});
}

TEST(MultiTelevitGrammars, FailedDefinitionsLeaveNoTraceAndGiveTheirHandlesBack)
{
    std::string damaged = compile_grammar("--words", kLoopWords);
    // Half an image here and the first 20 bytes of the mini graph below are both expected to fail
    // at the header check, before a leaf is looked at.
    damaged.resize(damaged.size() / 2);
    std::string const garbage = GarbageGrammar();
    std::string const mini = GarbageMini();
    // The graph itself is sound; only the comparison with the model's 12 leaves can refuse leaf
    // 50. The word z in the last case fails the same way: with three states per unit, unit 40
    // needs leaves 120 to 122.
    std::string const miniBadLeaf =
        compile_grammar("--garbage", "50\n", {"--states-per-unit", "1"});
    struct Case {
        char const* what;
        std::string image;  // "" : no object under the name
        std::string mini;
        char const* text;
        int code;
    } const cases[] = {
        // The builder's or the graph's own reason follows.
        {"unknown graph_file", "", "",
         "Failed to initialize ArcGraph: Missing entry in param set for graph_file.", -1},
        {"damaged image", damaged, "",
         "Failed to initialize ArcGraph: Invalid graph image: header truncated", -1},
        {"garbage grammar without mini graph", garbage, "", "No garbage model loaded", 113},
        {"mini graph with a leaf the model lacks", garbage, miniBadLeaf, "Grammar load failed", -1},
        {"damaged mini graph", garbage, mini.substr(0, 20),
         "Failed to initialize ArcGraph: Invalid graph image: header truncated", -1},
        {"grammar leaf the model lacks", compile_grammar("--words", "a 0\nz 40\n"), "",
         "Grammar load failed", -1},
    };
    // A fresh rig per case, so that neither the error record nor a handle of one failure can hide
    // what the next one does.
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        kado_test::LogCapture log("ERROR");
        SearchRig rig(UnitFrames(Units({0}, 2)));
        bool ok;
        if (c.image.empty()) {
            Kado::ParamSet g;
            rig.builder.attach(g);
            // No object was put under this name. The reason reported speaks of the parameter
            // graph_file, not of the object's id.
            g.insert("graph_file", "nothing");
            Kado::ParamSet unused;
            ok = rig.search->define_vocabulary(3, g, unused);
        } else {
            ok = rig.define(3, c.image, c.mini);
        }
        EXPECT_FALSE(ok);
        EXPECT_EQ(Text(rig.error()), c.text);
        EXPECT_EQ(rig.error().get_code(), c.code);
        EXPECT_TRUE(rig.search->definedVocabsM.empty());
        // The cases with a bad mini graph matter most here: the grammar's own graph was already
        // taken when the failure came, and it has to be given back along with whatever was taken
        // of the mini graph.
        EXPECT_EQ(rig.builder.live_handles(), 0);
        // The handle is free for a later definition.
        EXPECT_TRUE(rig.define_loop(3));
        EXPECT_EQ(rig.builder.live_handles(), 1);
    }
}

// A builder whose creation of one object throws, as a real builder does
// when the memory for an object it reads runs out.
class ThrowingBuilder : public kado_test::BlobObjectBuilder {
public:
    // Compared with the name create is called with, which is the parameter's name (graph_file,
    // mini_graph_file) and not the id the object was put under (g, m). Empty, it matches neither,
    // and the builder acts like its base.
    std::string throwFor;
    Kado::ObjectBuilderHandle* create(std::string const& name, Kado::ParamSet const& params,
                                      std::string const& type, bool share) override
    {
        // Thrown before the base class is reached, so the failing call adds no handle of its own.
        // Whatever live_handles() counts afterwards was left by an earlier create.
        if (name == throwFor) throw std::bad_alloc();
        return BlobObjectBuilder::create(name, params, type, share);
    }
};

// A definition that throws part way (the exception goes on to the engine,
// which answers a failure) leaves no half-made grammar behind: the handle
// is free for the next definition and the objects taken so far are given
// back.
TEST(MultiTelevitGrammars, ADefinitionThatThrowsLeavesNoTraceAndGivesItsHandleBack)
{
    std::string const garbage = GarbageGrammar();
    std::string const mini = GarbageMini();
    struct Case {
        char const* what;
        char const* throwFor;
    } const cases[] = {
        {"graph", "graph_file"},
        {"mini graph after the graph", "mini_graph_file"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        kado_test::LogCapture log("ERROR");
        SearchRig rig(UnitFrames(Units({0}, 2)));
        // Declared after rig and therefore destroyed before it. A handle the search still kept
        // from this builder would outlive it, which the check for 0 live handles below rules out.
        ThrowingBuilder throwing;
        throwing.throwFor = c.throwFor;
        throwing.put_bytes("g", "ArcGraph", garbage);
        throwing.put_bytes("m", "ArcGraph", mini);
        Kado::ParamSet g;
        throwing.attach(g);
        g.insert("graph_file", "g");
        g.insert("mini_graph_file", "m");
        Kado::ParamSet unused;
        // define_vocabulary lets the exception through instead of turning it into false, so the
        // cleaning up has to happen while the stack unwinds.
        EXPECT_THROW(rig.search->define_vocabulary(3, g, unused), std::bad_alloc);
        EXPECT_TRUE(rig.search->definedVocabsM.empty());
        EXPECT_EQ(throwing.live_handles(), 0);
        // The second definition uses the rig's own builder under the same handle 3. It would be
        // refused as already defined if the record of the broken one were still there.
        EXPECT_TRUE(rig.define_loop(3)) << Text(rig.error());
        EXPECT_EQ(rig.builder.live_handles(), 1);
    }
}

TEST(MultiTelevitGrammars, AGarbageGrammarWithItsMiniGraphLoads)
{
    // Seven leaves instead of twelve: leaves 5 and 6 of the mini graph are the last two the model
    // has, so this also covers the upper edge of the leaf check.
    SearchRig rig(UnitFrames(Units({0}, 2)), Kado::ParamSet(), nullptr, 7);
    std::string const garbage = GarbageGrammar();
    ASSERT_TRUE(rig.define(2, garbage, GarbageMini()));
    // Two objects are held, the grammar's graph and the mini graph. Unloading by the one handle
    // has to give back both.
    EXPECT_EQ(rig.builder.live_handles(), 2);
    ASSERT_NE(rig.search->definedVocabsM.front().miniGraph, nullptr);
    EXPECT_TRUE(rig.search->unload_vocabulary(2, Kado::ParamSet()));
    EXPECT_EQ(rig.builder.live_handles(), 0);
}

TEST(MultiTelevitGrammars, EnablingWeightsGiveTheEntryScoreOnceAndInvalidOnesAreRefused)
{
    kado_test::LogCapture log("ERROR");
    SearchRig rig(UnitFrames(Units({0}, 2)));
    ASSERT_TRUE(rig.define_loop(1));
    ASSERT_TRUE(rig.define_loop(2));
    ASSERT_TRUE(rig.define_loop(3));
    // The core of handle 1, the first one defined. It can be read through this pointer after
    // enabling because enabling works on the core the definition made.
    Kado::ViteCore* core = rig.search->definedVocabsM.front().core;
    ASSERT_TRUE(rig.enable(1, 1, 10));
    EXPECT_EQ(core->entryScoreM, std::log10(0.1f));
    EXPECT_FLOAT_EQ(core->entryScoreM, -1.0f);
    // Enabling an enabled grammar succeeds but changes nothing: the score stays at log10(0.1) = -1
    // rather than becoming log10(0.75), about -0.12, and the list does not get a second entry.
    ASSERT_TRUE(rig.enable(1, 3, 4));
    EXPECT_EQ(core->entryScoreM, std::log10(0.1f));
    EXPECT_EQ(rig.search->enabledVocabsM.size(), 1u);

    struct Case {
        // A total of 0, a negative weight and a negative total. The first would divide by zero,
        // the others would take the logarithm of a negative number.
        int w, total;
    } const refused[] = {{1, 0}, {-1, 2}, {1, -3}};
    for (Case const& c : refused) {
        EXPECT_FALSE(rig.enable(2, c.w, c.total));
        EXPECT_EQ(Text(rig.error()), "MultiTelevit::enable_vocabulary: invalid weight " +
                                         std::to_string(c.w) + "/" + std::to_string(c.total));
        EXPECT_EQ(rig.error().get_code(), -1);
        EXPECT_EQ(rig.search->enabledVocabsM.size(), 1u);
    }
    // A weight of 0 is valid, unlike a total of 0: log10(0) is minus infinity, so the grammar is
    // on the list but its entry score rules its paths out.
    ASSERT_TRUE(rig.enable(3, 0, 5));
    EXPECT_TRUE(std::isinf(rig.search->enabledVocabsM.back().core->entryScoreM));
    EXPECT_LT(rig.search->enabledVocabsM.back().core->entryScoreM, 0.0f);

    EXPECT_FALSE(rig.enable(9));
    EXPECT_EQ(Text(rig.error()),
              "MultiTelevit::enable_vocabulary cannot enable vocab that is not defined.");
}

TEST(MultiTelevitGrammars, DisableAndUnloadFollowTheirStates)
{
    kado_test::LogCapture log("ERROR");
    SearchRig rig(UnitFrames(Units({0}, 2)));
    ASSERT_TRUE(rig.define_loop(4));
    // Defined but not enabled counts as not found for disable_vocabulary, since it looks among the
    // enabled grammars.
    EXPECT_FALSE(rig.search->disable_vocabulary(4));
    EXPECT_EQ(rig.error().get_code(), 7);
    EXPECT_EQ(Text(rig.error()), "MultiTelevit::disable_vocabulary: vocabulary handle 4 not found");
    EXPECT_TRUE(rig.search->unload_vocabulary(4, Kado::ParamSet()));
    // The unload succeeded although the error record holds code 7. Success has to be read from the
    // return value; the record is not cleared by a call that went well.
    EXPECT_EQ(rig.error().get_code(), 7);
    EXPECT_EQ(rig.builder.live_handles(), 0);
    EXPECT_FALSE(rig.search->unload_vocabulary(4, Kado::ParamSet()));
    EXPECT_EQ(Text(rig.error()), "MultiTelevit::unload_vocabulary: vocabulary handle 4 not found");

    ASSERT_TRUE(rig.define_loop(6));
    ASSERT_TRUE(rig.define_loop(7));
    ASSERT_TRUE(rig.enable(6));
    ASSERT_TRUE(rig.enable(7));
    EXPECT_TRUE(rig.search->disable_vocabulary(6));
    EXPECT_EQ(rig.search->enabledVocabsM.size(), 1u);
    EXPECT_TRUE(rig.search->disable_all());
    EXPECT_TRUE(rig.search->enabledVocabsM.empty());
    // Disabling everything when nothing is enabled succeeds, unlike disable_vocabulary with a
    // handle that is not enabled.
    EXPECT_TRUE(rig.search->disable_all());
    // Unloading an enabled grammar disables it first.
    ASSERT_TRUE(rig.enable(7));
    EXPECT_TRUE(rig.search->unload_vocabulary(7, Kado::ParamSet()));
    EXPECT_TRUE(rig.search->enabledVocabsM.empty());
    // Handle 6 was only disabled, not unloaded, so its graph is still held.
    EXPECT_EQ(rig.builder.live_handles(), 1);
}

TEST(MultiTelevitGrammars, DictionariesComeFromEnabledGrammarsOnly)
{
    kado_test::LogCapture log("ERROR");
    SearchRig rig(UnitFrames(Units({0}, 2)));
    // Just a recognisable address that is not null and is never followed. It shows whether a
    // refused call leaves the caller's pointer alone, as with an empty list, or sets it to null,
    // as with a handle that is not enabled.
    Kado::Dictionary<short>* dictionary = reinterpret_cast<Kado::Dictionary<short>*>(&rig);
    ASSERT_TRUE(rig.define_loop(1));
    ASSERT_TRUE(rig.define_loop(2));
    EXPECT_FALSE(rig.search->get_dictionary(1, dictionary));
    EXPECT_EQ(Text(rig.error()),
              "Grammar (vocabulary) list is empty. No dictionary pointer to be found.");
    EXPECT_EQ(dictionary, reinterpret_cast<Kado::Dictionary<short>*>(&rig));
    ASSERT_TRUE(rig.enable(1));
    // Handle 2 is defined but not enabled, so it does not match. The pointer is null after this,
    // and a caller must not count on its old value surviving a refusal.
    EXPECT_FALSE(rig.search->get_dictionary(2, dictionary));
    EXPECT_EQ(Text(rig.error()), "No grammar match the given handle. No dictionary to provide.");
    EXPECT_EQ(dictionary, nullptr);
    EXPECT_TRUE(rig.search->get_dictionary(1, dictionary));
    EXPECT_EQ(dictionary, rig.search->definedVocabsM.front().dictionary);
    EXPECT_FALSE(rig.search->print_lattice(Kado::ParamSet()));
}

TEST(MultiTelevitGrammars, OneConfidenceListAloneGivesTheIdentityMapForBoth)
{
    // A list given alone is dropped, not paired with a default for the other side: 0+50+100 as
    // input turns into 0+100 on both. Only the last case, with two lists of equal length, keeps
    // what was given.
    struct Case {
        std::vector<std::pair<std::string, std::string>> params;
        char const* input;
        char const* output;
    } const cases[] = {
        {{{"confidence_map.input", "0+50+100"}}, "0+100", "0+100"},
        {{{"confidence_map.output", "0+50+100"}}, "0+100", "0+100"},
        {{}, "0+100", "0+100"},
        {{{"confidence_map.input", "0+50"}, {"confidence_map.output", "10+20"}}, "0+50", "10+20"},
    };
    for (Case const& c : cases) {
        SearchRig rig(UnitFrames(Units({0}, 2)), Params(c.params));
        EXPECT_EQ(rig.search->paramsM.find_string("confidence_map.input", ""), c.input);
        EXPECT_EQ(rig.search->paramsM.find_string("confidence_map.output", ""), c.output);
    }
}

// ---------------------------------------------------------------- frame loop

// Silence only: the silence-only time-out proposes the end with the
// command time-out as its length.
Kado::ParamSet SilenceParams()
{
    // 20 decides when the end is proposed, 777 how much silence the proposal claims. The two
    // differ widely so that the log lines show which of them was used, and no detector in these
    // tests could count 777 silent frames.
    return Params({{"silence_only_timeout", "20"}, {"Command-Timeout", "777"}});
}

std::vector<ScriptedScoreFrame> SilenceFrames(int n)
{
    return UnitFrames(std::vector<int>(size_t(n), 3));
}

TEST(MultiTelevitFrames, AFrameLimitStopsTheCallAndTheNextCallGoesOn)
{
    // Ten frames, taken as 3, 3 and then the remaining 4.
    SearchRig rig(UnitFrames(Units({0, 1}, 5)));
    ASSERT_TRUE(rig.define_loop(1));
    ASSERT_TRUE(rig.enable(1));
    ASSERT_TRUE(rig.search->open_segment(Kado::ParamSet()));
    EXPECT_EQ(rig.search->process_frames(3, false), 3);
    // Stop reasons as these tests see them: 1 when the call ends with the utterance still open
    // (frame limit reached or no frame ready), 2 when an end proposal was accepted, 3 when the
    // data ended.
    EXPECT_EQ(rig.search->stopReasonM, 1);
    EXPECT_EQ(rig.obs.get_frame_index(), 3);
    EXPECT_EQ(rig.search->process_frames(3, false), 3);
    EXPECT_EQ(rig.search->frameIndexM, 6);
    EXPECT_EQ(rig.search->frameStatusM.size(), 6u);
    // One preparation per frame taken: the search does not prepare frames beyond the limit.
    EXPECT_EQ(rig.obs.preps(), 6);
    EXPECT_EQ(rig.search->get_buffered_frame_count(), 0);
    // The end of data within a call: -1, not the count.
    EXPECT_EQ(rig.search->process_frames(0, false), -1);
    EXPECT_EQ(rig.search->stopReasonM, 3);
    EXPECT_EQ(rig.search->frameIndexM, 10);
    EXPECT_EQ(rig.search->finishedM, 0);
    EXPECT_EQ(rig.search->get_buffered_frame_count(), 0);
}

TEST(MultiTelevitFrames, ComputeAnswersForTheFrameLoop)
{
    auto frames = UnitFrames(Units({0}, 4));
    // The model answers 0 for the first frame, meaning not ready. That is neither an end nor an
    // error: both entry points answer 0 and the frame index stays put, so the same frame can be
    // asked for again later.
    frames[0].prep = 0;
    SearchRig rig(frames);
    ASSERT_TRUE(rig.define_loop(1));
    ASSERT_TRUE(rig.enable(1));
    ASSERT_TRUE(rig.search->open_segment(Kado::ParamSet()));
    EXPECT_EQ(rig.search->process_frames(0, false), 0);
    EXPECT_EQ(rig.search->stopReasonM, 1);
    EXPECT_EQ(rig.search->compute(false, false), 0);
    EXPECT_EQ(rig.search->frameIndexM, 0);

    SearchRig ends(UnitFrames(Units({0}, 4)));
    ASSERT_TRUE(ends.define_loop(1));
    ASSERT_TRUE(ends.enable(1));
    ASSERT_TRUE(ends.search->open_segment(Kado::ParamSet()));
    EXPECT_EQ(ends.search->compute(false, false), -1);
    EXPECT_EQ(ends.search->finishedM, 1);
    // -1 marks an utterance that is over. It is also the answer after an accepted proposal, while
    // the plain end of data seen by process_frames still gives 0.
    EXPECT_EQ(ends.search->get_buffered_frame_count(), -1);
}

TEST(MultiTelevitFrames, WithoutADetectorTheFirstProposalEndsTheUtterance)
{
    kado_test::LogCapture log("INFO");
    // Forty frames for a time-out of 20: half of them stay unread, so stopping at 20 can only come
    // from the proposal and not from the end of the data.
    SearchRig rig(SilenceFrames(40), SilenceParams());
    ASSERT_TRUE(rig.define_loop(1));
    ASSERT_TRUE(rig.enable(1));
    ASSERT_TRUE(rig.search->open_segment(Kado::ParamSet()));
    EXPECT_EQ(rig.search->process_frames(0, false), -1);
    EXPECT_EQ(rig.search->stopReasonM, 2);
    EXPECT_EQ(rig.search->frameIndexM, 20);
    // 777 is the proposal's own length. With no detector to measure it, the trailing silence is
    // logged as 100000, which exceeds the proposal and lets it pass.
    EXPECT_TRUE(
        log.contains("Firm up at frame (20), data status: (2),  search silence length: "
                     "(777) trailing silence length: (100000)"))
        << log.text();
    // Reached without compute: the stream reports its end, unfinished.
    EXPECT_EQ(rig.search->finishedM, 0);
    EXPECT_EQ(rig.search->get_buffered_frame_count(), -1);
}

TEST(MultiTelevitFrames, ADetectorThatHearsSpeechRejectsEveryProposal)
{
    kado_test::LogCapture log("INFO");
    // Forty values per frame, all with the ok bit.
    kado_test::ScriptedFrameSource spdet(40, kado_test::ScriptedFrameSource::numbered(40, 40),
                                         Kado::statusEofE);
    SearchRig rig(SilenceFrames(30), SilenceParams(), &spdet);
    ASSERT_TRUE(rig.define_loop(1));
    ASSERT_TRUE(rig.enable(1));
    ASSERT_TRUE(rig.search->open_segment(Kado::ParamSet()));
    EXPECT_EQ(rig.search->process_frames(0, false), -1);
    EXPECT_EQ(rig.search->stopReasonM, 3);
    // The detector is read in step with the search, up to the last frame.
    EXPECT_EQ(spdet.get_frame_index(), 30);
    EXPECT_FALSE(log.contains("Firm up at frame"));
    // The frame number in these lines is the count of frames searched so far. The detector calls
    // them all speech, so its silence stays 0 against the 777 asked for.
    EXPECT_TRUE(
        log.contains("Firm up rejected at frame (20), data status: (2),  search silence "
                     "length: (777) speech detector silence length: (0)"))
        << log.text();
}

// A proposal the detector rejected is gone with its frame: a later frame in
// which no grammar keeps an entry (every score impossible) proposes nothing
// and ends nothing.
TEST(MultiTelevitFrames, ARejectedProposalDoesNotOutliveItsFrame)
{
    kado_test::LogCapture log("INFO");
    kado_test::ScriptedFrameSource spdet(40, kado_test::ScriptedFrameSource::numbered(40, 40),
                                         Kado::statusEofE);
    auto frames = SilenceFrames(30);
    // Frames 0 to 20 are silence, enough for the proposal after 20 frames. From frame 21 on no
    // path survives, so a stop with reason 2 could come only from a stale proposal.
    for (size_t t = 21; t < frames.size(); ++t)
        frames[t].scores.assign(frames[t].scores.size(), -INFINITY);
    SearchRig rig(frames, SilenceParams(), &spdet);
    ASSERT_TRUE(rig.define_loop(1));
    ASSERT_TRUE(rig.enable(1));
    ASSERT_TRUE(rig.search->open_segment(Kado::ParamSet()));
    EXPECT_EQ(rig.search->process_frames(0, false), -1);
    EXPECT_TRUE(log.contains("Firm up rejected at frame (20)")) << log.text();
    EXPECT_FALSE(log.contains("Firm up at frame")) << log.text();
    EXPECT_EQ(rig.search->stopReasonM, 3);
    EXPECT_EQ(rig.search->frameIndexM, 30);
}

TEST(MultiTelevitFrames, ADetectorsSilenceCountMustReachTheProposedLength)
{
    kado_test::LogCapture log("INFO");
    // Speech for five frames, then silence.
    std::vector<kado_test::ScriptedFrame> statuses;
    // Only the status counts here; the single value per frame is filler. The detector's silence
    // starts at frame 5 while the search sees silence from frame 0, which keeps the two counts
    // five apart.
    for (int t = 0; t < 60; ++t)
        statuses.push_back(
            {{0.0f}, t < 5 ? uint32_t(Kado::dataOkE) : uint32_t(Kado::dataSilenceE)});
    kado_test::ScriptedFrameSource spdet(1, statuses, Kado::statusEofE);
    // Proposals start after 20 frames, when the detector has counted only 15 silent ones, and are
    // repeated frame by frame until its count reaches 30.
    SearchRig rig(SilenceFrames(60),
                  Params({{"silence_only_timeout", "20"}, {"Command-Timeout", "30"}}), &spdet);
    ASSERT_TRUE(rig.define_loop(1));
    ASSERT_TRUE(rig.enable(1));
    ASSERT_TRUE(rig.search->open_segment(Kado::ParamSet()));
    EXPECT_EQ(rig.search->process_frames(0, false), -1);
    EXPECT_EQ(rig.search->stopReasonM, 2);
    // Frames 5 .. 34 are thirty frames without speech.
    EXPECT_EQ(rig.search->frameIndexM, 35);
    // The frame before the accepted one: frames 5 to 33 are 29 silent frames, one short of 30.
    // Reaching the length is enough; it need not be exceeded.
    EXPECT_TRUE(
        log.contains("Firm up rejected at frame (34), data status: (2),  search silence "
                     "length: (30) speech detector silence length: (29)"));
}

// A detector behind the search counts only the frames it has given: its
// silence up to there decides, and the frames it gives later are read
// before the next decision.
TEST(MultiTelevitFrames, ADetectorBehindTheSearchDecidesOnTheFramesItHasGiven)
{
    kado_test::LogCapture log("INFO");
    // Speech for five frames, then silence; only the first 30 frames yet.
    std::vector<kado_test::ScriptedFrame> statuses;
    for (int t = 0; t < 60; ++t)
        statuses.push_back(
            {{0.0f}, t < 5 ? uint32_t(Kado::dataOkE) : uint32_t(Kado::dataSilenceE)});
    // Ending in statusWaitE instead of statusEofE tells the search that more detector frames may
    // follow, so it goes on without them and reads them once they are there.
    kado_test::ScriptedFrameSource spdet(
        1, std::vector<kado_test::ScriptedFrame>(statuses.begin(), statuses.begin() + 30),
        Kado::statusWaitE);
    SearchRig rig(SilenceFrames(60),
                  Params({{"silence_only_timeout", "20"}, {"Command-Timeout", "30"}}), &spdet);
    ASSERT_TRUE(rig.define_loop(1));
    ASSERT_TRUE(rig.enable(1));
    ASSERT_TRUE(rig.search->open_segment(Kado::ParamSet()));
    // The search runs ten frames past the detector. The detector's silence stays at 25 (frames 5
    // to 29), however far the search gets, so no proposal passes.
    EXPECT_EQ(rig.search->process_frames(40, false), 40);
    EXPECT_EQ(spdet.get_frame_index(), 30);
    EXPECT_TRUE(
        log.contains("Firm up rejected at frame (39), data status: (2),  search silence "
                     "length: (30) speech detector silence length: (25)"))
        << log.text();
    EXPECT_FALSE(log.contains("Firm up at frame"));
    // The detector catches up: frames 5 .. 40 are 36 frames without speech.
    for (size_t t = 30; t < statuses.size(); ++t)
        spdet.add_frame(statuses[t]);
    EXPECT_EQ(rig.search->process_frames(0, false), -1);
    EXPECT_EQ(rig.search->stopReasonM, 2);
    // One more frame settles it: the eleven detector frames 30 to 40 are read before the decision,
    // and 36 silent frames exceed the 30 needed. The search does not go back to frame 35, where
    // the count was first reached.
    EXPECT_EQ(rig.search->frameIndexM, 41);
    EXPECT_EQ(spdet.get_frame_index(), 41);
    EXPECT_TRUE(
        log.contains("Firm up at frame (41), data status: (2),  search silence length: "
                     "(30) trailing silence length: (36)"))
        << log.text();
}

TEST(MultiTelevitFrames, BetweenEqualScoresTheGrammarEnabledFirstDecides)
{
    // The same loop twice: with a transparent silence (silence only, a
    // proposal) and with silence as a word (no proposal).
    std::string const transparent = compile_grammar("--words", kLoopWords);
    // Without the star, silence is an ordinary word on the same leaves. Both grammars therefore
    // score alike, and only the transparent one can see the utterance as silence only.
    std::string const plain = compile_grammar("--words", "a 0\nb 1\nc 2\nsil 3\n");
    for (bool transparentFirst : {true, false}) {
        SCOPED_TRACE(transparentFirst);
        SearchRig rig(SilenceFrames(40), SilenceParams());
        ASSERT_TRUE(rig.define(1, transparent));
        ASSERT_TRUE(rig.define(2, plain));
        ASSERT_TRUE(rig.enable(transparentFirst ? 1 : 2));
        ASSERT_TRUE(rig.enable(transparentFirst ? 2 : 1));
        ASSERT_TRUE(rig.search->open_segment(Kado::ParamSet()));
        int const rc = rig.search->process_frames(0, false);
        auto const& v = rig.search->enabledVocabsM;
        // The tie is the premise of this test: with unequal scores the better grammar would
        // decide, whatever the enabling order.
        EXPECT_EQ(v.front().core->bestScoreM, v.back().core->bestScoreM);
        if (transparentFirst) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(rig.search->stopReasonM, 2);
            EXPECT_EQ(rig.search->frameIndexM, 20);
        } else {
            EXPECT_EQ(rc, -1);
            // The grammar that decides has heard a word, so nothing is proposed although the other
            // grammar sees only silence; the search reads on to the end of the data.
            EXPECT_EQ(rig.search->stopReasonM, 3);
        }
    }
}

TEST(MultiTelevitFrames, ARejectedConfidenceMapFailsTheSegmentAndCloseStillRewinds)
{
    kado_test::LogCapture log("ERROR");
    SearchRig rig(UnitFrames(Units({0}, 4)));
    ASSERT_TRUE(rig.define_loop(1));
    ASSERT_TRUE(rig.enable(1));
    long const before = rig.search->arenaM.peek();
    // Each list is usable on its own; together they differ in length.
    EXPECT_FALSE(rig.search->open_segment(Params({{"confidence_map.input", "0+50+100"}})));
    EXPECT_EQ(Text(rig.error()), "failed to initialize confidence map.");
    // The map is checked before the cores are opened, so the refusal leaves no utterance begun in
    // them.
    EXPECT_EQ(rig.search->enabledVocabsM.front().core->utteranceCountM, 0);
    // Needed although the opening failed: the arena has to be back at its earlier position before
    // the next segment.
    rig.search->close_segment();
    EXPECT_EQ(rig.search->arenaM.peek(), before);
    // The refused map is not kept: the next segment starts from the map in
    // force before it, and a list no map can hold is refused on its own.
    std::string value;
    ASSERT_TRUE(rig.search->get_segment_value("confidence_map.input", value));
    EXPECT_EQ(value, "0+100");
    // Refused for descending, whatever the output list is. The plain opening after it must
    // succeed, which it could not if either refused list had stayed in the parameters.
    EXPECT_FALSE(rig.search->open_segment(Params({{"confidence_map.input", "100+0"}})));
    EXPECT_NE(Text(rig.error()).find("is no list of at least two ascending"), std::string::npos);
    ASSERT_TRUE(rig.search->open_segment(Kado::ParamSet()));
    rig.search->close_segment();
}

// The utterance confidence is divided by the sum of its two weights: a
// segment that leaves neither counting, with both weights or with one
// beside the other in force, is refused; one weight of 0 is taken.
TEST(MultiTelevitFrames, ASegmentWhoseConfidenceWeightsBothAreZeroIsRefused)
{
    kado_test::LogCapture log("ERROR");
    SearchRig rig(UnitFrames(Units({0}, 4)));
    ASSERT_TRUE(rig.define_loop(1));
    ASSERT_TRUE(rig.enable(1));
    char const apost[] = "Lattice.confidence_aposterior_weight";
    char const score[] = "Lattice.confidence_score_weight";
    EXPECT_FALSE(rig.search->open_segment(Params({{apost, "0"}, {score, "0"}})));
    EXPECT_NE(Text(rig.error()).find("must not both be 0"), std::string::npos);
    EXPECT_FALSE(rig.search->open_segment(Params({{score, "-1"}})));
    EXPECT_NE(Text(rig.error()).find("must not be negative"), std::string::npos);
    // Passes because the score weight in force is not 0. The 0 stays in force after the close, so
    // the next segment, which sets only the score weight to 0, leaves neither counting and is
    // refused.
    ASSERT_TRUE(rig.search->open_segment(Params({{apost, "0"}})));
    rig.search->close_segment();
    EXPECT_FLOAT_EQ(rig.search->mergeM.confidence_aposterior_weight, 0.0f);
    EXPECT_FALSE(rig.search->open_segment(Params({{score, "0"}})));
    EXPECT_NE(Text(rig.error()).find("must not both be 0"), std::string::npos);
    // Order matters to a caller: the score weight can go to 0 only together with a new posterior
    // weight, since the one in force is still 0.
    ASSERT_TRUE(rig.search->open_segment(Params({{score, "0"}, {apost, "0.5"}})));
    rig.search->close_segment();
}

// A grammar enabled during an utterance makes the engine open a segment
// again before the running one is closed: the close at the utterance's end
// rewinds the arena to where the utterance began, so that what the first
// opening took is not held for the rest of the engine's life.
TEST(MultiTelevitFrames, ASegmentOpenedAgainBeforeItsCloseLeavesNothingInTheArena)
{
    kado_test::LogCapture log("ERROR");
    SearchRig rig(UnitFrames(Units({0, 1}, 4)));
    ASSERT_TRUE(rig.define_loop(1));
    ASSERT_TRUE(rig.enable(1));
    long const before = rig.search->arenaM.peek();
    // Three rounds, because a remainder per utterance would show as a position that keeps growing.
    for (int utterance = 0; utterance < 3; ++utterance) {
        SCOPED_TRACE(utterance);
        ASSERT_TRUE(rig.search->open_segment(Kado::ParamSet()));
        rig.search->compute(false, false);
        // Proves that the first opening and its frames took arena memory; otherwise the comparison
        // after the close would hold without showing anything.
        ASSERT_GT(rig.search->arenaM.peek(), before);
        ASSERT_TRUE(rig.search->open_segment(Kado::ParamSet()));
        rig.run_to_end();
        rig.search->close_segment();
        EXPECT_EQ(rig.search->arenaM.peek(), before);
        // Marks must not pile up either: two openings and one close leave the same single mark as
        // before.
        EXPECT_EQ(rig.search->arenaM.pos_marks.size(), 1u);
    }
}

TEST(MultiTelevitFrames, AModelErrorStopsTheCallWithTheContextLine)
{
    kado_test::LogCapture log("ERROR");
    auto frames = UnitFrames(Units({0}, 4));
    // Frames 0 and 1 are searched normally and the error comes at frame 2, so frameIndexM stops at
    // 2: a failed frame is not counted.
    frames[2].prep = -2;
    SearchRig rig(frames);
    ASSERT_TRUE(rig.define_loop(1));
    ASSERT_TRUE(rig.enable(1));
    ASSERT_TRUE(rig.search->open_segment(Kado::ParamSet()));
    EXPECT_EQ(rig.search->process_frames(0, false), -2);
    EXPECT_EQ(rig.search->frameIndexM, 2);
    // The message carries both the model's own reason and the place in the search. A later call
    // meets the same failure again, and compute passes the -2 on.
    EXPECT_NE(rig.error().get_message().find("scripted model failure"), std::string::npos);
    EXPECT_NE(rig.error().get_message().find("MultiTelevit::process_frames()"), std::string::npos);
    EXPECT_EQ(rig.search->compute(false, false), -2);
}

TEST(MultiTelevitFrames, AFailedCoreStepStopsTheCallWithTheContextLine)
{
    kado_test::LogCapture log("ERROR");
    SearchRig rig(UnitFrames(Units({0}, 4)));
    ASSERT_TRUE(rig.define_loop(1));
    ASSERT_TRUE(rig.enable(1));
    // Opened without a mark and without an utterance: the step fails.
    EXPECT_EQ(rig.search->process_frames(0, false), -2);
    EXPECT_NE(rig.error().get_message().find("MultiTelevit::process_frames()"), std::string::npos);
}

TEST(MultiTelevitFrames, WithoutEnabledGrammarsFramesAreOnlyConsumed)
{
    // Longer than the silence-only time-out of 20, yet nothing ends early: proposals come from
    // grammars, and there are none.
    SearchRig rig(SilenceFrames(25), SilenceParams());
    ASSERT_TRUE(rig.search->open_segment(Kado::ParamSet()));
    EXPECT_EQ(rig.search->process_frames(0, false), -1);
    EXPECT_EQ(rig.search->stopReasonM, 3);
    EXPECT_EQ(rig.search->frameIndexM, 25);
}

// ---------------------------------------------------------------- results

// a for 6 frames, then b (c close behind it) for 6 frames: the n-best
// has "a c" just below "a b".
std::vector<ScriptedScoreFrame> AmbiguousFrames()
{
    // c trails b by 0.1 in each of the last 6 frames, 0.6 in total, close enough to stay in the
    // n-best, while the others fall 24 behind over the same stretch.
    return ScoreFrames(12, kLeaves, [](int t, int id) {
        int const unit = id / 3;
        if (t < 6) return unit == 0 ? 0.0f : -4.0f;
        return unit == 1 ? 0.0f : unit == 2 ? -0.1f : -4.0f;
    });
}

// Runs one segment over every frame with the grammars enabled in order.
struct Finished {
    // The order of handles is the enabling order, on which the results depend. EXPECT is used
    // since a constructor cannot hold gtest's ASSERT macros, which return from the function; a
    // failure here is reported but the test goes on.
    Finished(std::vector<ScriptedScoreFrame> frames, std::vector<int> handles,
             Kado::ParamSet const& params = Kado::ParamSet())
        : rig(std::move(frames), params)
    {
        for (int h : handles) {
            EXPECT_TRUE(rig.define_loop(h));
            EXPECT_TRUE(rig.enable(h));
        }
        EXPECT_TRUE(rig.search->open_segment(Kado::ParamSet()));
        rig.run_to_end();
    }
    SearchRig rig;
};

TEST(MultiTelevitResults, NothingIsReportedBeforeTheEnd)
{
    SearchRig rig(UnitFrames(Units({0, 1}, 4)));
    Kado::BasicSearchResult<float> current;
    EXPECT_EQ(rig.search->get_current_result(current), 0);
    ASSERT_TRUE(rig.define_loop(1));
    ASSERT_TRUE(rig.enable(1));
    ASSERT_TRUE(rig.search->open_segment(Kado::ParamSet()));
    EXPECT_EQ(rig.search->process_frames(5, false), 5);
    Kado::BasicSearchResult<float> r;
    // Filled beforehand to show that get_result empties the caller's object. Before the end it
    // answers true with no hypotheses, so a caller has to look at the count as well.
    r.allocate_hyp(2);
    EXPECT_TRUE(rig.search->get_result(r, 5));
    EXPECT_EQ(r.get_hyp_count(), 0);
    // The first grammar's best path so far, on request.
    EXPECT_EQ(rig.search->get_current_result(current), 1);
    ASSERT_EQ(current.get_hyp_count(), 1);
    // Four frames of a and one of b are in: b has only just begun and is not reported yet.
    EXPECT_EQ(Words(current, 0), (std::vector<std::string>{"a"}));
}

TEST(MultiTelevitResults, PartialModeReportsTheFirstGrammarsCommonThenBestPath)
{
    kado_test::LogCapture log("ERROR");
    SearchRig rig(UnitFrames(Units({0, 1, 2}, 6)), Params({{"compute_incomplete_path", "true"}}));
    Kado::BasicSearchResult<float> r;
    ASSERT_TRUE(rig.search->open_segment(Kado::ParamSet()));
    EXPECT_FALSE(rig.search->get_result(r, 1));
    EXPECT_EQ(Text(rig.error()), "No active vocabulary available to report results");

    ASSERT_TRUE(rig.define_loop(1));
    ASSERT_TRUE(rig.define_loop(2));
    // Defined as 1, 2 but enabled as 2, 1: the handle 2 in the results shows that the enabling
    // order picks the first grammar.
    ASSERT_TRUE(rig.enable(2));
    ASSERT_TRUE(rig.enable(1));
    ASSERT_TRUE(rig.search->open_segment(Kado::ParamSet()));
    // a ends at frame 6 and b at 12, so c has had two frames. What the surviving paths share is
    // settled and can be reported now.
    EXPECT_EQ(rig.search->process_frames(14, false), 14);
    ASSERT_TRUE(rig.search->get_result(r, 5));
    ASSERT_EQ(r.get_hyp_count(), 1);
    EXPECT_EQ(r.get_vocabulary_handle(0), 2);
    ASSERT_GE(r.get_tok_count(0), 1);
    EXPECT_EQ(r(0, 0)->get_spelling(), "a");
    rig.run_to_end();
    ASSERT_TRUE(rig.search->get_result(r, 5));
    // The two reports are meant to be joined: a from the first, then b c from this one. A caller
    // that keeps only the last result loses the beginning.
    ASSERT_EQ(r.get_hyp_count(), 1);
    // The words the common path reported are not reported again.
    EXPECT_EQ(Words(r, 0), (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(r.get_vocabulary_handle(0), 2);
}

TEST(MultiTelevitResults, TheAssemblyIsKeptUntilNewFrames)
{
    kado_test::LogCapture log("INFO");
    Finished f(AmbiguousFrames(), {1});
    Kado::BasicSearchResult<float> r;
    // Asking for 0 hypotheses still assembles and keeps the result, only none are handed over. The
    // two later calls with 5 and 1 are served from it, which is why the log shows one lattice.
    EXPECT_TRUE(f.rig.search->get_result(r, 0));
    EXPECT_EQ(r.get_hyp_count(), 0);
    EXPECT_TRUE(f.rig.search->resultCurrentM);
    ASSERT_TRUE(f.rig.search->get_result(r, 5));
    ASSERT_GE(r.get_hyp_count(), 2);
    EXPECT_EQ(Words(r, 0), (std::vector<std::string>{"a", "b"}));
    EXPECT_NE(Words(r, 1), Words(r, 0));
    EXPECT_LE(r.get_score(1), r.get_score(0));
    Kado::BasicSearchResult<float> again;
    ASSERT_TRUE(f.rig.search->get_result(again, 1));
    ASSERT_EQ(again.get_hyp_count(), 1);
    EXPECT_EQ(Words(again, 0), Words(r, 0));
    EXPECT_EQ(again.get_score(0), r.get_score(0));
    EXPECT_EQ(log.count("Lattice built"), 1);
    EXPECT_TRUE(r.is_spelling_valid());
    EXPECT_TRUE(r.is_conf_score_valid());
}

TEST(MultiTelevitResults, ConfidencesAreMappedAndScaledByRank)
{
    float first[2];
    // Round 0 uses the identity map, round 1 one that halves: 0 to 100 becomes 0 to 50.
    for (int mapped = 0; mapped < 2; ++mapped) {
        Kado::ParamSet params =
            mapped ? Params({{"confidence_map.input", "0+100"}, {"confidence_map.output", "0+50"}})
                   : Kado::ParamSet();
        Finished f(AmbiguousFrames(), {1}, params);
        Kado::BasicSearchResult<float> r;
        ASSERT_TRUE(f.rig.search->get_result(r, 5));
        ASSERT_GE(r.get_hyp_count(), 2);
        first[mapped] = r.get_conf_score(0);
        EXPECT_GE(first[mapped], 0.0f);
        EXPECT_LE(first[mapped], 100.0f);
        // Only the best hypothesis has its confidence mapped; the others follow from it by their
        // score distance, a factor of 10 per 50. With 80 at the top, a score 5 lower gives 80 *
        // 10^(-0.1), about 63.5.
        for (int k = 1; k < r.get_hyp_count(); ++k)
            EXPECT_FLOAT_EQ(
                r.get_conf_score(k),
                r.get_conf_score(0) * std::pow(10.0f, (r.get_score(k) - r.get_score(0)) / 50.0f));
    }
    EXPECT_FLOAT_EQ(first[1], first[0] / 2);
}

TEST(MultiTelevitResults, OneGrammarIsAssembledPlainlyEvenWithPrecedence)
{
    Finished f(AmbiguousFrames(), {4}, Params({{"use_precedence", "true"}}));
    Kado::BasicSearchResult<float> r;
    ASSERT_TRUE(f.rig.search->get_result(r, 100));
    ASSERT_GE(r.get_hyp_count(), 2);
    for (int k = 0; k < r.get_hyp_count(); ++k)
        EXPECT_EQ(r.get_vocabulary_handle(k), 4);
    for (int k = 1; k < r.get_hyp_count(); ++k)
        EXPECT_NE(Words(r, k), Words(r, 0));
}

TEST(MultiTelevitResults, APhraseOfTwoGrammarsComesOncePerGrammarInEnablingOrder)
{
    // 7 before 3, so that the enabling order cannot be mistaken for the order of the handles.
    Finished f(AmbiguousFrames(), {7, 3});
    Kado::BasicSearchResult<float> r;
    ASSERT_TRUE(f.rig.search->get_result(r, 100));
    ASSERT_GE(r.get_hyp_count(), 4);
    EXPECT_EQ(Words(r, 0), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(Words(r, 1), Words(r, 0));
    EXPECT_EQ(r.get_vocabulary_handle(0), 7);
    EXPECT_EQ(r.get_vocabulary_handle(1), 3);
    EXPECT_EQ(r.get_score(0), r.get_score(1));
    EXPECT_EQ(r.get_conf_score(0), r.get_conf_score(1));
    // Phrases come in groups, one entry per grammar, and not sorted by grammar: a b from 7 and 3,
    // then the runner-up from 7 and 3. Past these four entries neither phrase may appear again.
    EXPECT_NE(Words(r, 2), Words(r, 0));
    EXPECT_EQ(Words(r, 3), Words(r, 2));
    EXPECT_EQ(r.get_score(2), r.get_score(3));
    EXPECT_LE(r.get_score(2), r.get_score(0));
    EXPECT_EQ(r.get_vocabulary_handle(2), 7);
    EXPECT_EQ(r.get_vocabulary_handle(3), 3);
    for (int k = 2; k < r.get_hyp_count(); ++k)
        EXPECT_NE(Words(r, k), Words(r, 0)) << k;
    for (int k = 4; k < r.get_hyp_count(); ++k)
        EXPECT_NE(Words(r, k), Words(r, 2)) << k;
}

// A grammar disabled gives its search up: enabled again before the result
// of an utterance it took no (or no longer any) part in is assembled, it
// adds nothing to that result, neither the words of an earlier utterance
// nor what its new, empty lists hold.
TEST(MultiTelevitResults, AGrammarEnabledAgainAfterTheUtteranceAddsNothingToItsResult)
{
    struct Case {
        char const* name;
        bool secondUtterance;  // disabled for a whole utterance in between
    } const cases[] = {{"the same utterance", false}, {"a later utterance", true}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        kado_test::LogCapture log("ERROR");
        Finished f(AmbiguousFrames(), {1, 2});
        Kado::MultiTelevit& search = *f.rig.search;
        Kado::BasicSearchResult<float> r;
        // Grammar 2 took part in the first utterance only. Its old words must not turn up in the
        // result of the second, which it sat out.
        if (c.secondUtterance) {
            ASSERT_TRUE(search.get_result(r, 5));
            ASSERT_GE(r.get_hyp_count(), 2);
            search.close_segment();
            ASSERT_TRUE(search.disable_vocabulary(2));
            ASSERT_TRUE(search.open_segment(Kado::ParamSet()));
            f.rig.run_to_end();
        } else {
            ASSERT_TRUE(search.disable_vocabulary(2));
        }
        // Enabled after the search but before the assembly: the grammar is on the list with
        // nothing to contribute. get_result has to pass over it, neither failing nor crediting a
        // hypothesis to it.
        ASSERT_TRUE(f.rig.enable(2)) << Text(f.rig.error());
        ASSERT_TRUE(search.get_result(r, 5)) << Text(f.rig.error());
        ASSERT_GE(r.get_hyp_count(), 1);
        EXPECT_EQ(Words(r, 0), (std::vector<std::string>{"a", "b"}));
        for (int k = 0; k < r.get_hyp_count(); ++k)
            EXPECT_EQ(r.get_vocabulary_handle(k), 1) << k;
        search.close_segment();
    }
}

TEST(MultiTelevitResults, AFailedPrecedenceMatchEmptiesTheResult)
{
    kado_test::LogCapture log("ERROR");
    // The negative beam goes unnoticed through construction and the whole utterance; it fails only
    // when the results of the two grammars are matched.
    Finished f(AmbiguousFrames(), {1, 2}, Params({{"Nbest.residual_beam", "-1"}}));
    Kado::BasicSearchResult<float> r;
    EXPECT_FALSE(f.rig.search->get_result(r, 5));
    EXPECT_EQ(Text(f.rig.error()), "Precedence match failed");
    EXPECT_EQ(r.get_hyp_count(), 0);
    EXPECT_EQ(f.rig.search->resultM.get_hyp_count(), 0);
    // Not marked as current, so that a later call assembles again instead of handing out the
    // emptied result as a success.
    EXPECT_FALSE(f.rig.search->resultCurrentM);
    EXPECT_TRUE(log.contains("Precedence match failed"));
}

TEST(MultiTelevitResults, HolesMoveWordStartsOrSplitTransparentWords)
{
    kado_test::LogCapture log("WARNING");
    // a (frames 0-5) with frames 2 and 3 invalid, then b.
    std::vector<uint32_t> status(12, Kado::dataOkE);
    // Frames 2 and 3 lie inside a, which covers 0 to 5. The hole is logged as 2 4, its end being
    // the first valid frame after it, and a then starts at 4; the two valid frames before the hole
    // are given up.
    status[2] = status[3] = Kado::dataInvalidE;
    Finished holeInWord(UnitFrames(Units({0, 1}, 6), status), {1});
    Kado::BasicSearchResult<float> r;
    ASSERT_TRUE(holeInWord.rig.search->get_result(r, 1));
    ASSERT_EQ(Words(r, 0), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(r(0, 0)->get_start_frame(), 4);
    EXPECT_TRUE(log.contains("Hole found in \"a\": 2 4")) << log.text();

    // a, silence (frames 4-11) cut by frames 6 and 7, then b.
    std::vector<uint32_t> status2(16, Kado::dataOkE);
    status2[6] = status2[7] = Kado::dataInvalidE;
    // The stretches are a 0-3, silence 4-11 and b 12-15. The hole at 6 and 7 leaves the silence
    // pieces 4-6 and 8-12, ends exclusive.
    std::vector<int> units = Units({0}, 4);
    for (int u : Units({3}, 8))
        units.push_back(u);
    for (int u : Units({1}, 4))
        units.push_back(u);
    Finished split(UnitFrames(units, status2), {1});
    ASSERT_TRUE(split.rig.search->get_result(r, 1));
    ASSERT_EQ(Words(r, 0), (std::vector<std::string>{"a", "sil", "sil", "b"}));
    EXPECT_EQ(r(0, 1)->get_end_frame(), 6);
    EXPECT_EQ(r(0, 2)->get_start_frame(), 8);
    // The second piece carries no score, so that adding up the words does not count the silence
    // twice, but it keeps the token of the first.
    EXPECT_EQ(r(0, 2)->get_score(), 0.0f);
    EXPECT_EQ(r(0, 2)->get_token(), r(0, 1)->get_token());
    EXPECT_EQ(r(0, 1)->get_start_frame(), r(0, 0)->get_end_frame());
}

// ---------------------------------------------------------------- end to end

// One emitting state per unit: digits one .. five are units 0 .. 4, the
// silence 5, the loop's words 6 .. 8; the garbage units 9 and 10.
constexpr int kE2eLeaves = 11;
// The rival in these tests, enabled first. It shares call, now and the silence with the garbage
// grammar but has neither digits nor garbage, so it pays -6 instead of -1 on those frames.
char const kE2eLoop[] = "call 6\nhome 7\nnow 8\nsil * 5\n";
// Nodes 0 to 1 and 6 to 7 take an optional silence. Between them lie one to five digits: the empty
// edges from 2, 3, 4 and 5 to 6 allow leaving early. DIGIT is no word of the compiler's;
// DigitGrammar replaces it before compiling.
char const kE2eDigits[] =
    "nulls 8\n"
    "word one 0\nword two 1\nword three 2\nword four 3\nword five 4\nword sil * 5\n"
    "edge 0 1 <epsilon>\nedge 0 1 sil\n"
    "edge 1 2 DIGIT\nedge 2 3 DIGIT\nedge 3 4 DIGIT\nedge 4 5 DIGIT\nedge 5 6 DIGIT\n"
    "edge 2 6 <epsilon>\nedge 3 6 <epsilon>\nedge 4 6 <epsilon>\nedge 5 6 <epsilon>\n"
    "edge 6 7 <epsilon>\nedge 6 7 sil\n"
    "start 0\nfinal 7\n";
// call, then a stretch filled by the mini graph (2 to 3, re-entered over 3 to 4), then now.
// Silence is possible only before call: node 5 is final right after now.
char const kE2eGarbage[] =
    "nulls 6\n"
    "word call 6\nword now 8\nword sil * 5\n"
    "edge 0 1 <epsilon>\nedge 0 1 sil\n"
    "edge 1 2 call\n"
    "external 2 3 0 0\n"
    "reenter 3 4\n"
    "edge 4 5 now\n"
    "start 0\nfinal 5\n";

std::string DigitGrammar()
{
    std::string text = kE2eDigits;
    std::string out;
    size_t at = 0;
    // Relies on the text ending in a newline. Without it, find would answer npos, end + 1 would
    // wrap to 0 and the loop would start over.
    while (at < text.size()) {
        size_t const end = text.find('\n', at);
        std::string const line = text.substr(at, end - at);
        at = end + 1;
        size_t const d = line.find("DIGIT");
        if (d == std::string::npos) {
            out += line + "\n";
            continue;
        }
        // A DIGIT line becomes five parallel edges: edge 1 2 DIGIT turns into edge 1 2 one to edge
        // 1 2 five. Anything after the placeholder on the line would be dropped.
        for (char const* digit : {"one", "two", "three", "four", "five"})
            out += line.substr(0, d) + digit + "\n";
    }
    return out;
}

// Serves both as the script of the scores and as the expected result, so that words and boundaries
// cannot drift apart.
struct Stretch {
    int unit;  // -1: the garbage units, alternating
    int frames;
    char const* spelling;
};

std::vector<ScriptedScoreFrame> SentenceFrames(std::vector<Stretch> const& stretches)
{
    std::vector<int> units;
    for (Stretch const& st : stretches)
        for (int k = 0; k < st.frames; ++k)
            units.push_back(st.unit >= 0 ? st.unit : 9 + k % 2);
    // The lambda holds its own copy of units, one entry per frame. The unit spoken leads by 5 per
    // frame; a stretch of -1 alternates between leaves 9 and 10, so neither garbage unit alone
    // explains it.
    return ScoreFrames(int(units.size()), kE2eLeaves,
                       [units](int t, int id) { return id == units[size_t(t)] ? -1.0f : -6.0f; });
}

void ExpectSentence(Kado::SearchResult<float>& r, std::vector<Stretch> const& stretches, int handle)
{
    ASSERT_GE(r.get_hyp_count(), 1);
    EXPECT_EQ(r.get_vocabulary_handle(0), handle);
    EXPECT_TRUE(r.is_spelling_valid());
    EXPECT_TRUE(r.is_token_valid());
    EXPECT_TRUE(r.is_frame_valid());
    EXPECT_TRUE(r.is_score_valid());
    EXPECT_TRUE(r.is_conf_score_valid());
    EXPECT_GE(r.get_conf_score(0), 0.0f);
    EXPECT_LE(r.get_conf_score(0), 100.0f);
    // Silences and the garbage stretch count as tokens too, one per stretch. This has to hold
    // before the loop below indexes the tokens.
    ASSERT_EQ(r.get_tok_count(0), int(stretches.size())) << ::testing::PrintToString(Words(r, 0));
    int start = 0;
    for (size_t i = 0; i < stretches.size(); ++i) {
        SCOPED_TRACE(i);
        int const end = start + stretches[i].frames;
        EXPECT_EQ(r(0, int(i))->get_spelling(), stretches[i].spelling);
        // Boundaries may be off by one frame, as the best path may change words a frame early or
        // late. The expected values add up from the script, so an offset does not carry over to
        // the next word.
        EXPECT_NEAR(r(0, int(i))->get_start_frame(), start, 1);
        EXPECT_NEAR(r(0, int(i))->get_end_frame(), end, 1);
        start = end;
    }
}

void RunSentence(std::string const& grammar, std::string const& mini,
                 std::vector<Stretch> const& stretches)
{
    kado_test::LogCapture log("ERROR");
    SearchRig rig(SentenceFrames(stretches), Kado::ParamSet(), nullptr, kE2eLeaves);
    // Staying costs less than entering a word: a stretch is one word.
    for (int leaf = 0; leaf < kE2eLeaves; ++leaf) {
        // Splitting a stretch of 8 frames into two equal words would trade one self loop for one
        // forward step and cost 0.9 more.
        rig.am.trans().self_loop()[leaf] = -0.1f;
        rig.am.trans().forward()[leaf] = -1.0f;
    }
    ASSERT_TRUE(rig.define(1, compile_grammar("--words", kE2eLoop, {"--states-per-unit", "1"})));
    ASSERT_TRUE(rig.define(2, grammar, mini)) << Text(rig.error());
    ASSERT_TRUE(rig.enable(1));
    ASSERT_TRUE(rig.enable(2));
    Kado::BasicSearchResult<float> first;
    // The same sentence twice on one search: anything left over from the first segment would
    // change the second.
    for (int segment = 0; segment < 2; ++segment) {
        SCOPED_TRACE(segment);
        ASSERT_TRUE(rig.search->open_segment(Kado::ParamSet()));
        int rc = 0;
        for (int calls = 0; rc != -1 && calls < 1000; ++calls) {
            rc = rig.search->compute(false, false);
            // Stops at once with the message. run_to_end would swallow the -2, and the failure
            // would surface only as a wrong result.
            ASSERT_NE(rc, -2) << rig.error().get_message();
        }
        Kado::BasicSearchResult<float> r;
        ASSERT_TRUE(rig.search->get_result(r, 5));
        ExpectSentence(r, stretches, 2);
        rig.search->close_segment();
        // Back to 0 and not merely to an earlier position: definitions and enabling hold nothing
        // in this arena.
        EXPECT_EQ(rig.search->arenaM.peek(), 0);
        if (segment == 0) {
            first = r;
            continue;
        }
        // Compared exactly, without tolerance: equal input has to give equal scores down to the
        // last bit, for the lower ranks too.
        ASSERT_EQ(r.get_hyp_count(), first.get_hyp_count());
        for (int h = 0; h < r.get_hyp_count(); ++h) {
            EXPECT_EQ(Words(r, h), Words(first, h));
            EXPECT_EQ(r.get_score(h), first.get_score(h));
            EXPECT_EQ(r.get_conf_score(h), first.get_conf_score(h));
        }
    }
    EXPECT_EQ(log.text(), "");
}

TEST(MultiTelevitEndToEnd, ADigitStringAmongTwoGrammars)
{
    // Three of the five possible digits, so the path leaves over the empty edge from node 4 to 6,
    // with a silence at both ends.
    RunSentence(compile_grammar("--grammar", DigitGrammar(), {"--states-per-unit", "1"}), "",
                {{5, 5, "sil"}, {2, 8, "three"}, {0, 8, "one"}, {3, 8, "four"}, {5, 10, "sil"}});
}

TEST(MultiTelevitEndToEnd, AGarbageStretchThroughTheMiniGraph)
{
    // The mini graph lists leaves 9 and 10, the two the script alternates between, and the whole
    // stretch comes back as the single token $GARBAGE.
    RunSentence(compile_grammar("--grammar", kE2eGarbage, {"--states-per-unit", "1"}),
                compile_grammar("--garbage", "9\n10\n", {"--states-per-unit", "1"}),
                {{5, 4, "sil"}, {6, 8, "call"}, {-1, 8, "$GARBAGE"}, {8, 8, "now"}});
}

}  // namespace multi_televit_kado_test
}  // namespace
