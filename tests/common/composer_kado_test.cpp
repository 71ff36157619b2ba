/*
 * Builds modules from text descriptions and checks what the composer returns, which pointers it
 * publishes in a shared parameter set and which error it records. Modules find each other through
 * that set: a built one publishes typed pointers under names such as fb.output.primary.itf, and a
 * later one names its source and looks them up, so a source has to be published before its reader
 * is built. The fixture seeds the set with scripted sources and hands built modules to a
 * composition. The last test runs a graph of real modules over audio and then destroys it.
 */
#include "composer_kado.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "adaptation_fixtures.h"
#include "align_ctrl_kado.h"
#include "audio_graph.h"
#include "blob_object_builder.h"
#include "block_adaptive_mnr2.h"
#include "energy_silence_trace.h"
#include "energy_trace_kado.h"
#include "engine_composition_kado.h"
#include "fe_change_dim_kado.h"
#include "fe_fmmi_impl_kado.h"
#include "fe_merger_kado.h"
#include "fe_pipeline_kado.h"
#include "fe_pitch_kado.h"
#include "fe_prod_cep_kado.h"
#include "fmllr_ctrl_kado.h"
#include "fmllr_fixture.h"
#include "fmmi_model.h"
#include "frame_buffer_fe_kado.h"
#include "kado_log_capture.h"
#include "multi_televit_kado.h"
#include "object_builder_itf_kado.h"
#include "object_factory_kado.h"
#include "obsmodel_rlabelbq_kado.h"
#include "om_gmm_diag_expmodel_kado.h"
#include "package_object_builder_kado.h"
#include "parameter_set_kado.h"
#include "rank_stream.h"
#include "rlabelbq_micro_model.h"
#include "scripted_ac_model.h"
#include "scripted_callbacks.h"
#include "scripted_frame_source.h"
#include "scripted_obs_model.h"
#include "scripted_search.h"
#include "spdet_filter_impl_kado.h"
#include "test_util.h"

namespace {

using kado_test::ScriptedFrame;
using kado_test::ScriptedFrameSource;

// The type texts under which pointers are stored and looked up. A lookup with another text fails
// even when the name exists, and the tests rely on this to offer a module a stream of the wrong
// kind.
char const kFloat[] = "Kado::FrontEndItf<float>*";
char const kShort[] = "Kado::FrontEndItf<short>*";
char const kInt[] = "Kado::FrontEndItf<int>*";
char const kObs[] = "Kado::ObsModelItf<float>*";

// The entries of a set as name -> (type text, pointer), for pointer entries.
struct Entry {
    std::string type;
    // Null for an entry that was published without an object; the type text is filled in even
    // then.
    void* pointer;
};
std::map<std::string, Entry> pointer_entries(Kado::ParameterSet const& set)
{
    std::map<std::string, Entry> out;
    for (Kado::ParamIter it = set.begin(); it; ++it) {
        void* pointer = nullptr;
        std::string type;
        std::string const& text = it.get_value();
        // A null pointer does not get through parse_ptr_string, so the second branch takes such an
        // entry apart by hand. Text in neither form is an ordinary value and is skipped.
        if (Kado::ParameterSet::parse_ptr_string(text, pointer, type)) {
            out[it.get_name()] = {type, pointer};
        } else if (Kado::ParameterSet::has_ptr_string_form(text)) {
            // A null pointer: head, address, ':', type, tail.
            size_t const colon = text.find(':', text.find("ptr:") + 4);
            // The search for the colon starts behind "ptr:", which contains a colon itself. The
            // type runs from there to the four-character tail: with the colon at index 20 of a
            // text of 50 characters it starts at 21 and has 50 - 20 - 1 - 4 = 25 characters.
            out[it.get_name()] = {text.substr(colon + 1, text.size() - colon - 1 - 4), nullptr};
        }
    }
    return out;
}

// The frames are all equal, so a test that compares values does not depend on which frame it
// happens to read.
std::vector<ScriptedFrame> frames_of(int count, std::vector<float> values)
{
    return std::vector<ScriptedFrame>(static_cast<size_t>(count), {values, Kado::dataOkE});
}

// The fixture holds the shared set, the composer under test and a composition that keeps the
// modules made by build() until the test ends. The two float streams differ in width, so a module
// wired to the wrong one shows it in its dimension.
class ComposerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        kado_test::ensure_master_logger();
        // "src" publishes two float streams: primary 7 values (100..106),
        // secondary 13 values (1..13); "om" an observation model.
        std::vector<float> seven, thirteen;
        for (int i = 0; i < 7; ++i)
            seven.push_back(100.0f + i);
        for (int i = 1; i <= 13; ++i)
            thirteen.push_back(static_cast<float>(i));
        // Three frames and then the end of the stream; the energy test reads exactly three before
        // it expects the end.
        primary_.reset(new ScriptedFrameSource(7, frames_of(3, seven), Kado::statusEofE));
        secondary_.reset(new ScriptedFrameSource(13, frames_of(3, thirteen), Kado::statusEofE));
        model_.reset(new kado_test::ScriptedObsModel(4, {}));
        // The cast to the interface comes before the pointer loses its type in the set. A reader
        // casts the stored address straight back to this interface, and in a class with several
        // bases the object's own address may be a different one.
        shared_.insert("src.output.primary.itf", kFloat,
                       static_cast<Kado::FrontEndItf<float>*>(primary_.get()));
        shared_.insert("src.output.secondary.itf", kFloat,
                       static_cast<Kado::FrontEndItf<float>*>(secondary_.get()));
        // "om" has just this observation-model entry and "src" just float entries, so naming one
        // where the other is needed is how the tests provoke a failed lookup.
        shared_.insert("om.output.primary.itf", kObs,
                       static_cast<Kado::ObsModelItf<float>*>(model_.get()));
    }

    // Builds one module; the result and the module type are kept for the
    // test's lifetime.
    Kado::CtrlBase* build(std::string const& name, Kado::ParamSet const& params)
    {
        // Starts as null because not every module hands out a type: after an int module it is
        // still null.
        Kado::FrontEnd<float>* type = nullptr;
        Kado::CtrlBase* module =
            composer_.create_component(params, name, shared_, type, composition_);
        // Stored before the null checks, so type_ describes the last build that returned, null
        // included. If create_component throws, this line is not reached and type_ keeps its old
        // value.
        type_ = type;
        // The type and the module are handed over separately because either can come without the
        // other: NoControlType gives a type and no module, read_top_rank a module and no float
        // type.
        if (type) composition_.add_module_type(type);
        if (module) composition_.get_controls().append(name, module);
        return module;
    }

    // The pointer entries that building added (name -> type text).
    std::map<std::string, std::string> added(std::map<std::string, Entry> const& before) const
    {
        std::map<std::string, std::string> out;
        for (auto const& entry : pointer_entries(shared_)) {
            // Names alone are compared. A module built again under a name that is already
            // published would seem to add nothing, so a table may reuse a name after a success for
            // refused rows only.
            if (!before.count(entry.first)) out[entry.first] = entry.second.type;
        }
        return out;
    }

    // Members are destroyed in reverse order of declaration. The composition and its modules
    // therefore go before the sources and builders declared above it, which the modules may still
    // point to.
    std::unique_ptr<ScriptedFrameSource> primary_;
    std::unique_ptr<ScriptedFrameSource> secondary_;
    std::unique_ptr<kado_test::ScriptedObsModel> model_;
    // Lent by address to the block adaptive module. A local vector in the test would be gone
    // before the composition destroys that module.
    std::vector<uint32_t> mean_;
    kado_test::BlobObjectBuilder blobs_;
    Kado::PackageObjectBuilder builder_;
    kado_test::ScriptedCallbacks client_;
    Kado::EngineComposition composition_{&client_};
    Kado::Composer composer_;
    Kado::ParamSet shared_;
    Kado::FrontEnd<float>* type_ = nullptr;
};

// Values go in as text, so an output_dim of "4" reaches the module as a string that it has to read
// as a number.
Kado::ParamSet params_of(std::vector<std::pair<char const*, char const*>> const& items)
{
    Kado::ParamSet params;
    for (auto const& item : items)
        params.insert(item.first, item.second);
    return params;
}

// Module description -> result, published entries and the error record.
TEST_F(ComposerTest, BuildsPublishesOrRefusesEachDescription)
{
    // One module description and its outcome. The name is more than a label: without a type entry
    // it also selects the module type, as in the change_dim and fuser rows.
    struct Case {
        char const* name;
        std::vector<std::pair<char const*, char const*>> params;
        bool built;
        // Compared as a whole map, so an extra entry fails the row just as a missing one does.
        std::map<std::string, std::string> published;
        char const* error;  // the message begins with it; null: no error recorded
    };
    // An input without a source looks up an empty module name, hence the messages with a bare
    // .output.primary.itf. Type names are case-sensitive: Averager is unknown, averager is not. A
    // missing output_dim counts as 0 and fails like an explicit 0. For spdet_filter and
    // spdet_mnr_filter input 2 defaults to the secondary output. pcm_connector is turned down
    // without any error, unlike an unknown type. Entries published by one row stay in the set for
    // the rows after it.
    std::vector<Case> cases = {
        {"pcm_connector", {}, false, {}, nullptr},
        {"x",
         {{"type", "pipeline"}},
         false,
         {},
         "No method available to create a module of type pipeline"},
        {"x",
         {{"type", "Averager"}},
         false,
         {},
         "No method available to create a module of type Averager"},
        {"change_dim", {{"output_dim", "4"}}, false, {}, "Unable to find  .output.primary.itf"},
        {"averager", {}, false, {}, "Unable to find  .output.primary.itf"},
        {"change_dim",
         {{"input.1.source", "src"}, {"output_dim", "0"}},
         false,
         {},
         "Failed to initialize change dim component: FeChangeDim: Output dimension must be > 0: "
         "0:"},
        {"change_dim",
         {{"input.1.source", "src"}},
         false,
         {},
         "Failed to initialize change dim component: FeChangeDim: Output dimension must be > 0: "
         "0:"},
        {"change_dim",
         {{"input.1.source", "src"}, {"output_dim", "4"}},
         true,
         {{"change_dim.output.primary.itf", kFloat}},
         nullptr},
        {"change_dim",
         {{"input.1.source", "om"}, {"output_dim", "4"}},
         false,
         {},
         "Unable to find  om.output.primary.itf"},
        {"fb",
         {{"type", "frame_buffer_float"}, {"input.1.source", "src"}},
         true,
         {{"fb.output.primary.itf", kFloat},
          {"fb.output.secondary.itf", kFloat},
          {"fb.output.tertiary.itf", kFloat}},
         nullptr},
        {"fbs",
         {{"type", "frame_buffer_short"}, {"input.1.source", "src"}},
         false,
         {},
         "Unable to find  src.output.primary.itf"},
        {"fuser",
         {{"input.1.source", "src"}, {"input.2.source", "src"}},
         true,
         {{"fuser.output.primary.itf", kFloat}},
         nullptr},
        {"merger",
         {{"input.1.source", "src"}, {"input.2.source", "nowhere"}},
         false,
         {},
         "Unable to find  nowhere.output.primary.itf"},
        {"fa",
         {{"type", "fuser_assist"}, {"input.1.source", "om"}, {"input.2.source", "src"}},
         true,
         {{"fa.output.primary.itf", kFloat}},
         nullptr},
        {"fa",
         {{"type", "fuser_assist"}, {"input.1.source", "src"}, {"input.2.source", "src"}},
         false,
         {},
         "Unable to find  src.output.primary.itf"},
        {"faf",
         {{"type", "fuser_assist_fe"}, {"input.1.source", "src"}, {"input.2.source", "src"}},
         true,
         {{"faf.output.primary.itf", kFloat}},
         nullptr},
        {"prod_cep",
         {{"input.1.source", "src"}, {"modules", "a"}, {"a.type", "identity"}},
         true,
         {{"prod_cep.output.primary.itf", kFloat}},
         nullptr},
        {"read_top_rank",
         {{"modules", "a"}, {"a.type", "zero"}, {"a.in", "NONE"}},
         true,
         {{"read_top_rank.output.primary.itf", kInt}},
         nullptr},
        {"bam",
         {{"type", "block_adaptive_mnr2"}},
         false,
         {},
         "Unable to find  .output.primary.itf"},
        {"bam",
         {{"type", "block_adaptive_mnr2"}, {"input.1.source", "src"}},
         false,
         {},
         "Failed to initialize block adaptive MNR: "},
        {"est",
         {{"type", "energy_silence_trace"}, {"input.1.source", "src"}},
         true,
         {{"est.output.primary.itf", kFloat},
          {"est.output.secondary.itf", kFloat},
          {"est.output.tertiary.itf", kFloat}},
         nullptr},
        // No initialisation check: refused settings show at the segment start.
        {"est2",
         {{"type", "energy_silence_trace"}, {"input.1.source", "src"}, {"speech_lag", "0"}},
         true,
         {{"est2.output.primary.itf", kFloat},
          {"est2.output.secondary.itf", kFloat},
          {"est2.output.tertiary.itf", kFloat}},
         nullptr},
        {"est",
         {{"type", "energy_silence_trace"}},
         false,
         {},
         "Unable to find  .output.primary.itf"},
        // The speech detectors read class scores: a float stream is not found.
        {"sd",
         {{"type", "spdet"}, {"input.1.source", "om"}},
         true,
         {{"sd.output.primary.itf", kFloat}},
         nullptr},
        {"sd",
         {{"type", "spdet"}, {"input.1.source", "src"}},
         false,
         {},
         "Unable to find  src.output.primary.itf"},
        {"sdb",
         {{"type", "spdet_block_avg"}, {"input.1.source", "om"}},
         true,
         {{"sdb.output.primary.itf", kFloat}},
         nullptr},
        {"sdb",
         {{"type", "spdet_block_avg"}, {"input.1.source", "src"}},
         false,
         {},
         "Unable to find  src.output.primary.itf"},
        // The speech-gated filters: data and detector stream, both float.
        {"gate",
         {{"type", "spdet_filter"}, {"input.1.source", "src"}, {"input.2.source", "src"}},
         true,
         {{"gate.output.primary.itf", kFloat}, {"gate.output.secondary.itf", kFloat}},
         nullptr},
        {"gate",
         {{"type", "spdet_filter"}, {"input.1.source", "src"}},
         false,
         {},
         "Unable to find  .output.secondary.itf"},
        {"gate",
         {{"type", "spdet_filter"}, {"input.1.source", "om"}, {"input.2.source", "src"}},
         false,
         {},
         "Unable to find  om.output.primary.itf"},
        {"mnr",
         {{"type", "spdet_mnr_filter"}, {"input.1.source", "src"}, {"input.2.source", "src"}},
         true,
         {{"mnr.output.primary.itf", kFloat}},
         nullptr},
        {"mnr",
         {{"type", "spdet_mnr_filter"}, {"input.1.source", "src"}, {"input.2.source", "om"}},
         false,
         {},
         "Unable to find  om.output.secondary.itf"},
        {"et",
         {{"type", "energy_trace"}, {"input.1.source", "src"}},
         true,
         {{"et.output.primary.itf", kFloat}, {"et.output.secondary.itf", kFloat}},
         nullptr},
        {"et",
         {{"type", "energy_trace"}, {"input.1.source", "om"}},
         false,
         {},
         "Unable to find  om.output.primary.itf"},
    };
    // The forced aligner needs its scores; a control whose set-up fails (here
    // for want of an acoustic model) is reported, published and returned.
    cases.push_back(
        {"aligner", {{"type", "align_ctrl"}}, false, {}, "Unable to find  .output.primary.itf"});
    // Here built is true although an error is expected, so a caller cannot take a non-null result
    // as proof of a working aligner and has to look at the error record too.
    cases.push_back({"aligner",
                     {{"type", "align_ctrl"}, {"input.1.source", "om"}},
                     true,
                     {{"aligner.output.primary.itf", "Kado::AlignCtrl*"}},
                     " in Composer::create_component()"});
    // The search: input 1 is looked up before the acoustic model.
    cases.push_back(
        {"search", {{"type", "ViteCore"}}, false, {}, "Unable to find  .output.primary.itf"});
    // Input 1 is found this time and the message moves on to the acoustic model. Unlike the
    // aligner, a search without one is neither returned nor published.
    cases.push_back({"search",
                     {{"type", "ViteCore"}, {"input.1.source", "om"}},
                     false,
                     {},
                     "Unable to find  \"acmodelitf\" interface"});

    for (Case const& c : cases) {
        // Several rows share a name, so the trace adds the value of the first parameter. A row
        // without parameters has none, and indexing it would read past the end.
        SCOPED_TRACE(c.name + std::string(" ") +
                     (c.params.empty() ? std::string() : c.params[0].second));
        // Cleared per row, so that an error of the row before cannot be taken for one of this row.
        composer_.get_error_info().clear();
        auto const before = pointer_entries(shared_);
        Kado::CtrlBase* module = nullptr;
        // The assignment stands inside the macro: if the build throws, the row is reported as
        // failed, module stays null and the loop goes on.
        EXPECT_NO_THROW(module = build(c.name, params_of(c.params)));
        EXPECT_EQ(module != nullptr, c.built);
        EXPECT_EQ(added(before), c.published);
        Kado::ErrorInfo const& error = composer_.get_error_info();
        // rfind from position 0 can match at the start alone, which makes this a prefix test. What
        // follows the prefix, such as a detailed reason, is left open.
        if (c.error) {
            EXPECT_EQ(error.get_message().rfind(c.error, 0), 0u) << error.get_message();
        } else {
            EXPECT_FALSE(error.is_error()) << error.get_message();
        }
    }
}

// The stack decoder: the rank stream (input 1, short labels) before the
// acoustic model; a decoder that cannot initialise is dropped with its
// reason and nothing is published.
TEST_F(ComposerTest, StackInputsAndInitialisation)
{
    kado_test::LogCapture log("ERROR");
    kado_test::RankStream ranks(4);
    kado_test::ScriptedAcModel acmodel(4);
    // Published by hand under the short type, the one by which the decoder looks up its input 1.
    shared_.insert("ranks.output.primary.itf", "Kado::FrontEndItf<short>*",
                   static_cast<Kado::FrontEndItf<short>*>(&ranks.buffer()));
    // The rows follow the order of the composer's checks: no source, a source of the wrong type,
    // no acoustic model, and then both present but no transducer. The error shows how far the
    // build got.
    struct Case {
        char const* what;
        char const* input1;
        bool acmodel;
        char const* error;  // the message begins with it
    } const cases[] = {
        {"no input 1", nullptr, true, "Unable to find  .output.primary.itf"},
        // Refused under its key, whatever the store's wording.
        {"a float stream", "src", true, nullptr},
        {"no acoustic model", "ranks", false, "Unable to find  \"acmodelitf\" interface"},
        {"no transducer", "ranks", true, "Failed to initialize stack decoder."},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        Kado::ParamSet params;
        params.insert("type", "stack");
        if (c.input1) params.insert("input.1.source", c.input1);
        // The acoustic model travels in the module's own parameters and not in the shared set, so
        // a row can leave it out without affecting the next one.
        if (c.acmodel)
            params.insert("acmodelitf", "Kado::AcModelItf<float>*",
                          static_cast<Kado::AcModelItf<float>*>(&acmodel));
        composer_.get_error_info().clear();
        auto const before = pointer_entries(shared_);
        Kado::CtrlBase* module = nullptr;
        EXPECT_NO_THROW(module = build("stack", params));
        EXPECT_EQ(module, nullptr);
        // A refused decoder must leave no entry, or a later reader would look up a pointer to an
        // object that was dropped.
        EXPECT_TRUE(added(before).empty());
        std::string const message = composer_.get_error_info().get_message();
        if (c.error)
            EXPECT_EQ(message.rfind(c.error, 0), 0u) << message;
        else
            EXPECT_NE(message.find("src.output.primary.itf"), std::string::npos) << message;
    }
    // The decoder's own reason follows.
    EXPECT_NE(composer_.get_error_info().get_message().find("Failed to initialize bsftrans"),
              std::string::npos);
}

// Both searches behind one: the rank stream (input 1) before the acoustic
// model; a stack decoder that cannot initialise does not stop the wrap,
// which is built and published and refuses stack vocabularies with the
// decoder's reason.
TEST_F(ComposerTest, SearchWrapInputsAndInitialisation)
{
    kado_test::LogCapture log("ERROR");
    kado_test::RankStream ranks(4);
    kado_test::ScriptedAcModel acmodel(4);
    shared_.insert("ranks.output.primary.itf", "Kado::FrontEndItf<short>*",
                   static_cast<Kado::FrontEndItf<short>*>(&ranks.buffer()));
    struct Case {
        char const* what;
        char const* input1;
        bool acmodel;
        // True in the last row, where the same missing transducer that stops a plain stack decoder
        // still gives a module.
        bool built;
        char const* error;  // the message begins with it; null: no error
    } const cases[] = {
        {"no input 1", nullptr, true, false, "Unable to find  .output.primary.itf"},
        {"a float stream", "src", true, false, "src.output.primary.itf"},
        {"no acoustic model", "ranks", false, false, "Unable to find  \"acmodelitf\" interface"},
        {"no transducer", "ranks", true, true, nullptr},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        Kado::ParamSet params;
        params.insert("type", "search_wrap");
        // The scores for input 2 are given in every row, so none of the failures can come from
        // them.
        params.insert("input.2.source", "om");
        if (c.input1) params.insert("input.1.source", c.input1);
        if (c.acmodel)
            params.insert("acmodelitf", "Kado::AcModelItf<float>*",
                          static_cast<Kado::AcModelItf<float>*>(&acmodel));
        composer_.get_error_info().clear();
        auto const before = pointer_entries(shared_);
        Kado::CtrlBase* module = nullptr;
        EXPECT_NO_THROW(module = build("wrap", params));
        EXPECT_EQ(module != nullptr, c.built);
        std::string const message = composer_.get_error_info().get_message();
        if (!c.built) {
            EXPECT_TRUE(added(before).empty());
            // An expected text that starts with Unable has to begin the message. The bare key of
            // the wrong-type row may stand anywhere in it, since the words around it are not the
            // composer's fixed ones.
            if (std::string(c.error).rfind("Unable", 0) == 0)
                EXPECT_EQ(message.rfind(c.error, 0), 0u) << message;
            else
                EXPECT_NE(message.find(c.error), std::string::npos) << message;
            // A refused row has no search to ask; the rest of the loop body needs one.
            continue;
        }
        EXPECT_FALSE(composer_.get_error_info().is_error()) << message;
        std::map<std::string, std::string> const published = {
            {"wrap.output.primary.itf", "Kado::SearchCtrl<float>*"}};
        EXPECT_EQ(added(before), published);
        // find_ptr gives back an untyped address, so the cast has to name the very type under
        // which the search was published. A cast to another class would compile and could point to
        // the wrong place in the object.
        auto* search = static_cast<Kado::SearchCtrl<float>*>(
            shared_.find_ptr("wrap.output.primary.itf", "Kado::SearchCtrl<float>*", nullptr));
        ASSERT_NE(search, nullptr);
        // Compared as CtrlBase pointers, because the SearchCtrl part and the CtrlBase part of one
        // object need not share an address.
        EXPECT_EQ(static_cast<Kado::CtrlBase*>(search), module);
        // Stack vocabularies are refused with the decoder's reason; a
        // grammar package goes to the grammar search, which reads it.
        Kado::ParamSet package;
        package.insert("package_type", "slm_stack");
        Kado::ParamSet out(package);
        // The package type slm_stack sends this to the stack decoder that failed to initialise
        // during the build. Its reason comes out of the search's own error record; the composer's
        // was empty.
        EXPECT_FALSE(search->define_vocabulary(0, package, out));
        EXPECT_NE(search->get_error_info().get_message().find("Failed to initialize bsftrans"),
                  std::string::npos)
            << search->get_error_info().get_message();
        Kado::ParamSet grammar;
        Kado::ParamSet grammarOut;
        // Without a package type the set goes to the grammar search. It fails too, as the set is
        // empty, but its message is about ArcGraph, and this tells the two paths apart.
        EXPECT_FALSE(search->define_vocabulary(1, grammar, grammarOut));
        EXPECT_NE(search->get_error_info().get_message().find("ArcGraph"), std::string::npos)
            << search->get_error_info().get_message();
    }
}

// The per-call adaptation: four required inputs in order, the shared
// matrix, and a control whose set-up fails returned with the reason;
// nothing is ever published.
TEST_F(ComposerTest, FmllrCtrlInputsAndSetUp)
{
    kado_test::ScriptedSearch search;
    Kado::AlignCtrl aligner;
    shared_.insert("search.output.primary.itf", "Kado::SearchCtrl<float>*",
                   static_cast<Kado::SearchCtrl<float>*>(&search));
    // An aligner without any set-up is enough: the lookup of input 4 needs an entry of the right
    // type, and no alignment is run here.
    shared_.insert("aligner.output.primary.itf", "Kado::AlignCtrl*", &aligner);
    Kado::Matrix<float> matrix;

    // What the module's own parameters lack. Rows with too few inputs use complete, so that the
    // lookup is the one thing that can fail; rows with a gap in the set-up have four inputs.
    enum Setup { no_matrix, no_preconditioner, complete };
    struct Case {
        char const* name;
        int inputs;  // inputs 1 .. inputs given
        Setup setup;
        bool built;
        char const* error;   // the message begins with it; null: no error
        char const* reason;  // also in the message
    } const cases[] = {
        {"no input 1", 0, complete, false, "Unable to find  .output.primary.itf", nullptr},
        {"no input 2", 1, complete, false, "Unable to find  .output.primary.itf", nullptr},
        {"no input 3", 2, complete, false, "Unable to find  .output.primary.itf", nullptr},
        {"no input 4", 3, complete, false, "Unable to find  .output.primary.itf", nullptr},
        {"no matrix", 4, no_matrix, true, " in Composer::create_component()",
         "Fmllr matrix not found"},
        {"no preconditioner", 4, no_preconditioner, true, " in Composer::create_component()",
         "Failed to initialize FMLLR estimator: "},
        {"complete", 4, complete, true, nullptr, nullptr},
    };
    // The sources of inputs 1 to 4, found at index n - 1. With inputs = 2, inputs 1 and 2 both
    // name src and the lookup fails at input 3, which has no source.
    char const* const sources[] = {"src", "src", "search", "aligner"};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture per row, so a preconditioner put in for one row is not there in the next.
        // The 7 matches the width of src's primary stream and is the dimension the estimator
        // reports at the end.
        kado_test::FmllrFixture own(kado_tools::SeededExpModel(7, 2, 1, 3));
        // 7 * 8 = 56 ones. Leaving this object out is the sole difference between the "no
        // preconditioner" row and the complete one.
        if (c.setup != no_preconditioner) own.put_preconditioner(std::vector<float>(7 * 8, 1.0f));
        Kado::ParamSet params(own.params);
        params.insert("type", "fmllr_ctrl");
        if (c.setup != no_matrix) params.insert("matrix_pointer", "Kado::Matrix<float>*", &matrix);
        for (int n = 1; n <= c.inputs; ++n)
            params.insert("input." + std::to_string(n) + ".source", sources[n - 1]);
        composer_.get_error_info().clear();
        auto const before = pointer_entries(shared_);
        kado_test::LogCapture capture("ERROR");
        Kado::CtrlBase* module = nullptr;
        EXPECT_NO_THROW(module = build("fmllr_ctrl", params));
        EXPECT_EQ(module != nullptr, c.built);
        // This holds for the built rows as well: the control reaches the caller through the return
        // value and cannot be found by name in the shared set.
        EXPECT_TRUE(added(before).empty());
        std::string const message = composer_.get_error_info().get_message();
        if (c.error) {
            EXPECT_EQ(message.rfind(c.error, 0), 0u) << message;
        } else {
            EXPECT_FALSE(composer_.get_error_info().is_error()) << message;
        }
        if (c.reason) {
            EXPECT_NE(message.find(c.reason), std::string::npos) << message;
        }
        // Rows that lack an input end here. The two with a failed set-up go on, since their
        // control exists and its refusals are checked below.
        if (!module) continue;
        auto* control = dynamic_cast<Kado::FmllrCtrl*>(module);
        ASSERT_NE(control, nullptr);
        if (c.setup == complete) {
            // The address is compared, not the contents: the control holds the caller's matrix
            // itself and not a copy, so the matrix has to outlive its use.
            EXPECT_EQ(control->get_transform(), &matrix);
            EXPECT_EQ(control->get_estimator()->get_dim(), 7);
        } else {
            // Kept by the composition; it refuses its calls.
            EXPECT_FALSE(control->open_segment(params));
            EXPECT_EQ(control->compute(true, true), Kado::statusErrE);
        }
    }
}

// A forced aligner whose transducer does not load is reported, yet
// published and returned: the composition keeps it, and it refuses calls.
TEST_F(ComposerTest, AlignCtrlWhoseSetUpFailsIsStillPublished)
{
    kado_test::ScriptedAcModel acoustic(4);
    auto const before = pointer_entries(shared_);
    Kado::ParamSet params;
    params.insert("acmodelitf", "Kado::AcModelItf<float>*",
                  static_cast<Kado::AcModelItf<float>*>(&acoustic));
    params.insert("type", "align_ctrl");
    // With the scores and the acoustic model both given, the build gets past its lookups and fails
    // at the transducer, which no parameter here supplies.
    params.insert("input.1.source", "om");
    Kado::CtrlBase* module = build("aligner", params);
    ASSERT_NE(module, nullptr);
    std::string const message = composer_.get_error_info().get_message();
    EXPECT_EQ(message.find(" in Composer::create_component()"), 0u) << message;
    EXPECT_NE(message.find("Failed to load the baseform transducer"), std::string::npos);
    auto const now = added(before);
    // An assertion and not an expectation, because the next lines dereference begin(), which is
    // not allowed on an empty map.
    ASSERT_EQ(now.size(), 1u);
    EXPECT_EQ(now.begin()->first, "aligner.output.primary.itf");
    EXPECT_EQ(now.begin()->second, "Kado::AlignCtrl*");
    auto* control = dynamic_cast<Kado::AlignCtrl*>(module);
    ASSERT_NE(control, nullptr);
    // The aligner is published as a pointer to its own class and not to an interface, so the
    // stored address is compared with the AlignCtrl pointer directly.
    EXPECT_EQ(static_cast<void*>(control),
              shared_.find_ptr("aligner.output.primary.itf", "Kado::AlignCtrl*", nullptr));
    EXPECT_EQ(control->compute(true, true), Kado::statusErrE);
}

// With only its scores and the composition's acoustic model the search is
// built without alignment, background model or speech detector, and found
// by a reader of its primary output.
TEST_F(ComposerTest, ViteCoreBuildsTheGrammarSearchOverItsInputs)
{
    kado_test::ScriptedAcModel acoustic(4);
    auto const before = pointer_entries(shared_);
    Kado::ParamSet params;
    params.insert("acmodelitf", "Kado::AcModelItf<float>*",
                  static_cast<Kado::AcModelItf<float>*>(&acoustic));
    params.insert("type", "ViteCore");
    params.insert("input.1.source", "om");
    // Optional inputs that name nothing are passed on as null.
    params.insert("input.2.source", "nowhere");
    Kado::CtrlBase* module = build("search", params);
    ASSERT_NE(module, nullptr) << composer_.get_error_info().get_message();
    EXPECT_FALSE(composer_.get_error_info().is_error());
    // The published entry tells a reader no more than the SearchCtrl interface; the dynamic cast
    // checks which class was built behind it.
    auto* search = dynamic_cast<Kado::MultiTelevit*>(module);
    ASSERT_NE(search, nullptr);
    auto const now = added(before);
    ASSERT_EQ(now.size(), 1u);
    EXPECT_EQ(now.begin()->first, "search.output.primary.itf");
    EXPECT_EQ(now.begin()->second, "Kado::SearchCtrl<float>*");
    // The entry holds the address of the SearchCtrl part, so the search is converted to that type
    // before the comparison.
    EXPECT_EQ(shared_.find_ptr("search.output.primary.itf", "Kado::SearchCtrl<float>*", nullptr),
              static_cast<Kado::SearchCtrl<float>*>(search));
    // The search has an error record of its own beside the composer's, and an optional input that
    // is not found must leave no error in either.
    EXPECT_FALSE(search->get_error_info().is_error());
}

// The same word can mean different things as a module name and as a type entry. prod_cep is a
// pipeline by name and the cepstrum module by type; audio_file is a pipeline by name and an
// invalid type for the registry.
TEST_F(ComposerTest, RegistryTypesFollowTheTypeEntry)
{
    {
        SCOPED_TRACE("named prod_cep, no type: a pipeline");
        Kado::CtrlBase* module =
            build("prod_cep",
                  params_of({{"input.1.source", "src"}, {"modules", "a"}, {"a.type", "identity"}}));
        ASSERT_NE(module, nullptr);
        // The module type and not the module is checked, since the type is the object whose class
        // is FEPipeline; the module is the running control that came with it.
        EXPECT_NE(dynamic_cast<Kado::FEPipeline<float>*>(type_), nullptr);
        EXPECT_EQ(dynamic_cast<Kado::ProdCep*>(module), nullptr);
    }
    {
        SCOPED_TRACE("type prod_cep: the cepstrum module");
        Kado::CtrlBase* module =
            build("cep", params_of({{"type", "prod_cep"}, {"input.1.source", "src"}}));
        ASSERT_NE(module, nullptr);
        EXPECT_NE(dynamic_cast<Kado::ProdCep*>(module), nullptr);
        void* published = shared_.find_ptr("cep.output.primary.itf", kFloat, nullptr);
        EXPECT_EQ(published,
                  static_cast<Kado::FrontEndItf<float>*>(dynamic_cast<Kado::ProdCep*>(module)));
    }
    for (char const* type : {"fe_pipeline", "emb_sigproc", "audio_file"}) {
        SCOPED_TRACE(type);
        // create_component is called directly because build() copies the type into type_ after the
        // call, a step that an exception skips. This local pointer shows what the composer did to
        // its argument before throwing.
        Kado::FrontEnd<float>* module_type = nullptr;
        try {
            composer_.create_component(params_of({{"type", type}, {"input.1.source", "src"}}), type,
                                       shared_, module_type, composition_);
            // Reached when the call returns normally; without it a composer that accepts the type
            // would pass the test unnoticed.
            ADD_FAILURE() << "no exception";
        } catch (std::invalid_argument const& e) {
            EXPECT_EQ(std::string(e.what()),
                      std::string("FrontEnd: invalid front end type: ") + type);
        }
        EXPECT_EQ(module_type, nullptr);
    }
    {
        SCOPED_TRACE("audio_file by name: a pipeline without input");
        auto const before = pointer_entries(shared_);
        Kado::CtrlBase* module = build(
            "audio_file", params_of({{"modules", "a"}, {"a.type", "zero"}, {"a.in", "NONE"}}));
        EXPECT_NE(dynamic_cast<Kado::FEPipeline<float>*>(type_), nullptr);
        EXPECT_NE(module, nullptr);
        EXPECT_EQ(added(before).size(), 1u);
    }
}

// A module type whose running control is null.
class NoControlType : public Kado::FrontEnd<float> {
public:
    // The registry creates a type from a parameter set, so the constructor has to take one even
    // though it uses nothing from it.
    explicit NoControlType(Kado::ParamSet const&) {}
    Kado::FrontEndCtrl<float>* new_front_end_ctrl(Kado::ParamSet const&,
                                                  Kado::FrontEndItf<float>*) const override
    {
        return nullptr;
    }
};

TEST_F(ComposerTest, ATypeWithoutControlPublishesNullAndRecordsNothing)
{
    // Constructing the factory makes emb_sigproc known to the front-end registry. The test of the
    // registry types expects the same name to be invalid, as no factory for it exists there.
    Kado::ObjectFactory<NoControlType, Kado::FrontEnd<float>, 0> factory("emb_sigproc");
    auto const before = pointer_entries(shared_);
    Kado::CtrlBase* module =
        build("no_ctrl", params_of({{"type", "emb_sigproc"}, {"input.1.source", "src"}}));
    EXPECT_EQ(module, nullptr);
    EXPECT_NE(dynamic_cast<NoControlType*>(type_), nullptr) << "the type is handed out";
    EXPECT_FALSE(composer_.get_error_info().is_error());
    // The full entries are needed here: added() keeps type texts alone and could not tell a null
    // pointer from a real one.
    auto const now = pointer_entries(shared_);
    ASSERT_EQ(now.count("no_ctrl.output.primary.itf"), 1u);
    // A reader that names this module would find the entry and get a null pointer, so the presence
    // of a name does not prove that there is a stream.
    EXPECT_EQ(now.at("no_ctrl.output.primary.itf").pointer, nullptr);
    EXPECT_EQ(now.size(), before.size() + 1);
}

// The front-end group builds "pitch_det" through the registry: after the
// PCM connector it publishes a stream of one value per frame.
TEST_F(ComposerTest, PitchModuleFollowsThePcmConnector)
{
    // Publishes pcm_connector in the shared set. The composer does not build that module itself,
    // as the first table shows, so this call has to come before the pitch module names it as its
    // source.
    kado_test::BuildAudioGraph(composition_, shared_, 80, 80);
    Kado::CtrlBase* module =
        build("pitch", params_of({{"type", "pitch_det"}, {"input.1.source", "pcm_connector"}}));
    ASSERT_NE(module, nullptr) << composer_.get_error_info().get_message();
    auto* pitch = dynamic_cast<Kado::PitchDet*>(module);
    ASSERT_NE(pitch, nullptr);
    auto const entries = pointer_entries(shared_);
    ASSERT_EQ(entries.at("pitch.output.primary.itf").type, kFloat);
    EXPECT_EQ(entries.at("pitch.output.primary.itf").pointer,
              static_cast<Kado::FrontEndItf<float>*>(pitch));
    // An empty parameter set is enough to open the segment. The width is asked for afterwards,
    // when the module is open.
    ASSERT_TRUE(pitch->open_segment(Kado::ParamSet())) << pitch->get_error_info().get_message();
    EXPECT_EQ(pitch->get_dim(), 1);
}

TEST_F(ComposerTest, FrameBufferPublishesItselfAndTwoReaders)
{
    Kado::CtrlBase* module =
        build("fb", params_of({{"type", "frame_buffer_float"}, {"input.1.source", "src"}}));
    ASSERT_NE(module, nullptr);
    auto const entries = pointer_entries(shared_);
    void* primary = entries.at("fb.output.primary.itf").pointer;
    void* secondary = entries.at("fb.output.secondary.itf").pointer;
    void* tertiary = entries.at("fb.output.tertiary.itf").pointer;
    // The primary entry is the buffer itself, converted to the interface type so that the
    // addresses can be compared.
    EXPECT_EQ(primary, static_cast<Kado::FrontEndItf<float>*>(
                           dynamic_cast<Kado::FrameBufferFe<float>*>(module)));
    EXPECT_NE(secondary, nullptr);
    EXPECT_NE(tertiary, nullptr);
    // Addresses that differ pairwise show that the other two outputs are objects of their own and
    // not further names for the buffer.
    EXPECT_NE(primary, secondary);
    EXPECT_NE(secondary, tertiary);
    EXPECT_NE(primary, tertiary);

    // A reader of the buffer may name its tertiary output.
    Kado::CtrlBase* reader = build(
        "change_dim",
        params_of({{"input.1.source", "fb"}, {"input.1.name", "tertiary"}, {"output_dim", "7"}}));
    // Built only if the tertiary entry was found: input.1.name replaces the default primary in the
    // key, which becomes fb.output.tertiary.itf.
    ASSERT_NE(reader, nullptr);
}

// "spdet_filter" publishes its detector-frame buffer as its second output
// when it stores the detector's frames, a null entry otherwise; both inputs
// are logged as primary inputs.
TEST_F(ComposerTest, SpeechGatedFilterPublishesItsDetectorFrames)
{
    kado_test::LogCapture capture("DEBUG");
    // input.2.name overrides the secondary default, so both inputs of this filter read the primary
    // stream of src. The second filter below leaves the name out and gets the default.
    Kado::CtrlBase* plain = build("gate", params_of({{"type", "spdet_filter"},
                                                     {"input.1.source", "src"},
                                                     {"input.2.source", "src"},
                                                     {"input.2.name", "primary"}}));
    ASSERT_NE(plain, nullptr);
    auto* filter = dynamic_cast<Kado::SpdetFilter<float>*>(plain);
    ASSERT_NE(filter, nullptr);
    Kado::CtrlBase* storing = build("store", params_of({{"type", "spdet_filter"},
                                                        {"input.1.source", "src"},
                                                        {"input.2.source", "src"},
                                                        {"store_spdet_features", "true"}}));
    ASSERT_NE(storing, nullptr);
    auto* store = dynamic_cast<Kado::SpdetFilter<float>*>(storing);
    ASSERT_NE(store, nullptr);
    auto const entries = pointer_entries(shared_);
    EXPECT_EQ(entries.at("gate.output.primary.itf").pointer,
              static_cast<Kado::FrontEndItf<float>*>(filter));
    // at() throws for a missing name, so this line checks two things: the entry exists, and its
    // pointer is null.
    EXPECT_EQ(entries.at("gate.output.secondary.itf").pointer, nullptr);
    EXPECT_EQ(entries.at("gate.output.secondary.itf").type, kFloat);
    EXPECT_EQ(entries.at("store.output.secondary.itf").pointer,
              static_cast<Kado::FrontEndItf<float>*>(store->get_spdet_buffer()));
    EXPECT_TRUE(capture.contains("Primary Input module: src interface secondary"));
    // Two lines come from gate, whose inputs are both primary, and one from input 1 of store.
    // Input 2 of store keeps its default and accounts for the secondary line checked above.
    EXPECT_EQ(capture.count("Primary Input module: src interface primary"), 3);
    // The width of the data stream is known right after the build, with no segment opened yet.
    EXPECT_EQ(filter->get_dim(), 7);
}

// The energy modules publish themselves and their streams, each asked for
// once: the energy tracks (and the filtered audio) kept in step with them.
TEST_F(ComposerTest, EnergyModulesPublishTheirStreams)
{
    Kado::CtrlBase* est =
        build("est", params_of({{"type", "energy_silence_trace"}, {"input.1.source", "src"}}));
    ASSERT_NE(est, nullptr);
    auto* silence = dynamic_cast<Kado::EnergySilenceTrace*>(est);
    ASSERT_NE(silence, nullptr);
    EXPECT_EQ(silence->get_input(), primary_.get());
    auto entries = pointer_entries(shared_);
    EXPECT_EQ(entries.at("est.output.primary.itf").pointer,
              static_cast<Kado::FrontEndItf<float>*>(silence));
    for (char const* name : {"est.output.secondary.itf", "est.output.tertiary.itf"}) {
        // Two casts are needed. The address was stored as a FrontEndItf pointer and has to be read
        // back as one; the second cast then moves from that base to the derived class. Casting the
        // void pointer straight to FuserAssistFe could give a wrong address.
        auto* stream = static_cast<Kado::FuserAssistFe<float>*>(
            static_cast<Kado::FrontEndItf<float>*>(entries.at(name).pointer));
        ASSERT_NE(stream, nullptr) << name;
        EXPECT_EQ(stream->get_primary(), silence) << name;
    }
    // The getters have been used up by the factory.
    kado_test::LogCapture log("WARNING");
    // Each getter hands out its stream once and then returns null. Code that needs a stream after
    // the build has to take it from the shared set.
    EXPECT_EQ(silence->get_energy_tracks(), nullptr);
    EXPECT_EQ(silence->get_filtered_audio(), nullptr);

    // The energy trace passes the 7-value frames through and tracks them.
    Kado::CtrlBase* et =
        build("et", params_of({{"type", "energy_trace"}, {"input.1.source", "src"}}));
    ASSERT_NE(et, nullptr);
    auto* trace = dynamic_cast<Kado::EnergyTrace*>(et);
    ASSERT_NE(trace, nullptr);
    entries = pointer_entries(shared_);
    auto* tracks = static_cast<Kado::FuserAssistFe<float>*>(
        static_cast<Kado::FrontEndItf<float>*>(entries.at("et.output.secondary.itf").pointer));
    // The test opens the segments itself, from the source outwards: first the scripted source,
    // then the trace that reads it, then the tracks that hang on the trace.
    primary_->open_segment(Kado::ParamSet());
    ASSERT_TRUE(et->open_segment(Kado::ParamSet()));
    ASSERT_TRUE(tracks->open_segment(Kado::ParamSet()));
    EXPECT_EQ(trace->get_dim(), 7);
    // A record of the tracks has 9 values although the frames passed through have 7, so the buffer
    // below is sized for 9.
    EXPECT_EQ(tracks->get_dim(), 9);
    std::vector<float> record(9);
    // The source was scripted with three frames, so three reads succeed and the fourth reports the
    // end of the stream.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(tracks->read_frame(record.data(), true, nullptr), Kado::statusOkE) << i;
    EXPECT_EQ(tracks->read_frame(record.data(), true, nullptr), Kado::statusEofE);
}

// "fuser" and "merger" read the source's secondary output as input 1.
TEST_F(ComposerTest, FuserAndMergerTakeTheSecondaryOutputFirst)
{
    // The expected frame: the 13 values of the secondary output first, then the 7 of the primary,
    // 20 in all.
    std::vector<float> expect;
    for (int i = 1; i <= 13; ++i)
        expect.push_back(static_cast<float>(i));
    for (int i = 0; i < 7; ++i)
        expect.push_back(100.0f + i);

    for (char const* type : {"fuser", "merger"}) {
        SCOPED_TRACE(type);
        Kado::CtrlBase* module =
            build(type, params_of({{"input.1.source", "src"}, {"input.2.source", "src"}}));
        ASSERT_NE(module, nullptr);
        if (std::string(type) == "merger") {
            auto* merger = dynamic_cast<Kado::FeMerger<float>*>(module);
            ASSERT_NE(merger, nullptr);
            // Each figure is one more than the width of its input, 13 + 1 and 7 + 1, which also
            // confirms that the wider secondary stream came in as the first input.
            EXPECT_EQ(merger->get_overlap(0), 14);
            EXPECT_EQ(merger->get_overlap(1), 8);
        }
        // Both module types read the same two sources. The pass with the fuser has already moved
        // them on, so they are set back to frame 0 before the merger starts.
        primary_->set_frame_index(0);
        secondary_->set_frame_index(0);
        ASSERT_TRUE(module->open_segment(Kado::ParamSet()));
        auto* stream = dynamic_cast<Kado::FrontEndItf<float>*>(module);
        ASSERT_NE(stream, nullptr);
        ASSERT_EQ(stream->get_dim(), 20);
        std::vector<float> frame(20);
        Kado::DataStatus status;
        ASSERT_EQ(stream->read_frame(frame.data(), true, &status), Kado::statusOkE);
        // The width of 20 would be the same with the inputs swapped; comparing the values is what
        // checks their order.
        EXPECT_EQ(frame, expect);
    }
}

TEST_F(ComposerTest, IntModuleTypesBelongToTheComposition)
{
    Kado::CtrlBase* module =
        build("read_top_rank", params_of({{"modules", "a"}, {"a.type", "zero"}, {"a.in", "NONE"}}));
    ASSERT_NE(module, nullptr) << composer_.get_error_info().get_message();
    // An int type cannot go out through the FrontEnd<float> reference, so build() has nothing to
    // pass to add_module_type. The composer gets the composition as an argument and has to give it
    // the type itself.
    EXPECT_EQ(type_, nullptr) << "only float module types are handed out";
    void* published = shared_.find_ptr("read_top_rank.output.primary.itf", kInt, nullptr);
    EXPECT_EQ(published,
              static_cast<Kado::FrontEndItf<int>*>(dynamic_cast<Kado::FrontEndCtrl<int>*>(module)));
}

TEST_F(ComposerTest, RankModelsComeFromTheObservationModelRegistry)
{
    // Publishes the int stream that the rank model reads further down under the source name
    // read_top_rank.
    ASSERT_NE(
        build("read_top_rank", params_of({{"modules", "a"}, {"a.type", "zero"}, {"a.in", "NONE"}})),
        nullptr);
    // The input is looked up before the model type: a float source gives a lookup error, while the
    // exception about the type shows once the input is right.
    EXPECT_EQ(build("rank", params_of({{"input.1.source", "src"}})), nullptr)
        << "a float stream is no rank stream";
    EXPECT_EQ(
        composer_.get_error_info().get_message().rfind("Unable to find  src.output.primary.itf", 0),
        0u);

    Kado::ParamSet const params = params_of({{"input.1.source", "read_top_rank"}});
    // The parameters have no type entry, and the composer asks the observation-model registry for
    // uniform by default. The exception comes from that registry, which has no such type at this
    // point.
    try {
        build("rank", params);
        ADD_FAILURE() << "no exception";
    } catch (std::invalid_argument const& e) {
        EXPECT_EQ(std::string(e.what()), "ObsModel: invalid observation model type: uniform");
    }
    // The failed attempt must not leave an entry under the name that the second attempt publishes.
    EXPECT_FALSE(shared_.find("rank.output.primary.itf"));

    // A model type registered for the test under the default name.
    Kado::ObjectFactory<kado_test::ScriptedObsModelType, Kado::ObsModel<float>, 0> factory(
        "uniform");
    // The same name and parameters as in the attempt that threw; what changed is that the default
    // type is now registered.
    Kado::CtrlBase* module = build("rank", params);
    ASSERT_NE(module, nullptr);
    void* published = shared_.find_ptr("rank.output.primary.itf", kObs, nullptr);
    EXPECT_EQ(published, static_cast<Kado::ObsModelItf<float>*>(
                             dynamic_cast<kado_test::ScriptedObsModel*>(module)));
}

TEST_F(ComposerTest, BlockAdaptiveMnrPublishesItsEarlyOutput)
{
    // The initial means of the 13 values, served by a package builder; both
    // outlive the module, which keeps its object until it is destroyed.
    std::vector<uint32_t>& mean = mean_;
    // One word for the count and 13 words for the means, 14 in all. The means stay zero.
    mean.assign(1 + 13, 0);
    // The count has to agree with input 1, which is the secondary stream of src with its 13
    // values.
    mean[0] = 13;
    Kado::PackageObjectBuilder& builder = builder_;
    Kado::ParamSet params;
    params.insert("type", "block_adaptive_mnr2");
    params.insert("input.1.source", "src");
    params.insert("input.1.name", "secondary");
    // Cast to the interface first and to void second, because the address is read back as an
    // ObjectBuilderItf pointer under the matching type text.
    params.insert("package.object_builder", Kado::kObjectBuilderTypeKado,
                  static_cast<void const*>(static_cast<Kado::ObjectBuilderItf*>(&builder)));
    params.insert("init_file.data", "void*", static_cast<void const*>(mean.data()));
    // The length is in bytes: 4 * 14 = 56.
    params.insert("init_file.length", static_cast<int>(4 * mean.size()));
    auto const before = pointer_entries(shared_);
    Kado::CtrlBase* module = build("mnr", params);
    ASSERT_NE(module, nullptr) << composer_.get_error_info().get_message();
    auto* mnr = dynamic_cast<Kado::BlockAdaptiveMnr2*>(module);
    ASSERT_NE(mnr, nullptr);
    EXPECT_EQ(added(before),
              (std::map<std::string, std::string>{{"mnr.output.primary.itf", kFloat},
                                                  {"mnr.output.secondary.itf", kFloat}}));
    auto const entries = pointer_entries(shared_);
    EXPECT_EQ(entries.at("mnr.output.primary.itf").pointer,
              static_cast<Kado::FrontEndItf<float>*>(mnr));
    // The second output is the object behind get_early_mnr_itf and not the module again under
    // another name.
    EXPECT_EQ(entries.at("mnr.output.secondary.itf").pointer,
              static_cast<Kado::FrontEndItf<float>*>(mnr->get_early_mnr_itf()));
}

// The rank labeler over a micro model of ten leaves reading 2-value frames.
TEST_F(ComposerTest, LabelerPublishesItsFourOutputs)
{
    // Two values wide and without frames, which is enough because this test builds the labeler and
    // reads nothing from it.
    kado_test::ScriptedFrameSource features(2, {}, Kado::statusEofE);
    shared_.insert("feat.output.primary.itf", kFloat,
                   static_cast<Kado::FrontEndItf<float>*>(&features));
    Kado::ParamSet params = params_of({{"input.1.source", "feat"}});
    {
        SCOPED_TRACE("no model objects");
        // The source is found, so the failure comes from the labeler's own initialisation, which
        // has no model to read.
        EXPECT_EQ(build("RLabelBQ", params), nullptr);
        EXPECT_EQ(
            composer_.get_error_info().get_message().rfind("Failed to initialize labeler: ", 0), 0u)
            << composer_.get_error_info().get_message();
        EXPECT_FALSE(shared_.find("RLabelBQ.output.primary.itf"));
    }
    kado_test::RLabelBQMicroModel model;
    // The first size matches the width of the feature stream and the last is the number of leaves;
    // the probability table below has to fit that last one.
    model.set_sizes(2, 4, 8, 10);
    model.install(blobs_, params);
    params.insert("rank_prob_file", "rank_prob_file");
    // Eleven floats for ten leaves: a leading 0 and then ten falling values that add up to 1.
    blobs_.put_bytes("rank_prob_file", "vector_float",
                     kado_test::BlobObjectBuilder::PackFloats({0.0f, 0.3f, 0.2f, 0.15f, 0.1f, 0.08f,
                                                               0.06f, 0.05f, 0.03f, 0.02f, 0.01f}));
    // The build without a model has left its error behind. It is cleared so that the check at the
    // end speaks for the second build.
    composer_.get_error_info().clear();
    auto const before = pointer_entries(shared_);
    Kado::CtrlBase* module = build("RLabelBQ", params);
    ASSERT_NE(module, nullptr) << composer_.get_error_info().get_message();
    EXPECT_EQ(added(before),
              (std::map<std::string, std::string>{{"RLabelBQ.output.primary.itf", kObs},
                                                  {"RLabelBQ.output.secondary.itf", kFloat},
                                                  {"RLabelBQ.output.tertiary.itf", kObs},
                                                  {"RLabelBQ.output.quaternary.itf", kShort}}));
    auto* labeler = dynamic_cast<Kado::ObsModelRLabeBQ*>(module);
    ASSERT_NE(labeler, nullptr);
    auto const entries = pointer_entries(shared_);
    EXPECT_EQ(entries.at("RLabelBQ.output.primary.itf").pointer,
              static_cast<Kado::ObsModelItf<float>*>(labeler));
    EXPECT_NE(entries.at("RLabelBQ.output.tertiary.itf").pointer, nullptr);
    EXPECT_NE(entries.at("RLabelBQ.output.quaternary.itf").pointer, nullptr);
    EXPECT_FALSE(composer_.get_error_info().is_error());
}

// The feature transform over input 1: published as a float stream, or its
// failure in the composer's words with nothing published.
TEST_F(ComposerTest, FmmiPublishesItsStreamOrRefusesItsModel)
{
    // The 7 matches the width of src's primary stream. The same model serves all rows, and a row
    // spoils one object or one setting at most.
    kado_test::FmmiModel const model = kado_test::RandomFmmiModel(2, 3, 7, 1, 0);
    // The byte counts of the third row: 3 * 7 floats take 84 bytes and packing adds 8, which makes
    // the 92 that are unpacked. The four letters appended bring the object to 96.
    struct Case {
        char const* name;
        char const* object;  // replaced by bytes, or null
        std::string bytes;
        char const* key;  // a setting, or null
        int value;
        char const* message;  // after "Failed to initialize FMMIZ: "; null: built
    } const cases[] = {
        {"the model", nullptr, "", nullptr, 0, nullptr},
        {"constants of another type", "am_det", "", nullptr, 0,
         "Error initializing AM determinant"},
        {"bytes beyond the means", "am_rv", kado_test::PackFmmiMatrix(3, 7, model.means) + "abcd",
         nullptr, 0,
         "Error: Mistmatch in number of unpacked bytes (92) and object byte size (96)."},
        {"no block", nullptr, "", "max_compute_block", 0, "FMMI(): unusable sizes"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture's builder outlives the modules the composition keeps.
        Kado::ParamSet params = params_of({{"type", "fmmi"}, {"input.1.source", "src"}});
        // Attaches the fixture's blob store to this row's parameters, through which the module
        // gets at the model objects.
        blobs_.attach(params);
        kado_test::PutFmmiModel(blobs_, params, model, false);
        // Put in after the complete model, so it takes the place of the good object of the same
        // name. Empty bytes get the type vector_int to fail the type check; the longer object
        // keeps matrix_float so that it reaches the length check.
        if (c.object) {
            blobs_.put_bytes(std::string("fmmi.") + c.object,
                             c.bytes.empty() ? "vector_int" : "matrix_float", c.bytes);
        }
        if (c.key) params.insert(c.key, c.value);
        composer_.get_error_info().clear();
        auto const before = pointer_entries(shared_);
        Kado::CtrlBase* module = build("fmmi", params);
        if (!c.message) {
            ASSERT_NE(module, nullptr) << composer_.get_error_info().get_message();
            EXPECT_EQ(added(before),
                      (std::map<std::string, std::string>{{"fmmi.output.primary.itf", kFloat}}));
            auto* stream = static_cast<Kado::FrontEndItf<float>*>(
                shared_.find_ptr("fmmi.output.primary.itf", kFloat, nullptr));
            EXPECT_EQ(stream, dynamic_cast<Kado::FMMIZ<float>*>(module));
            // One frame is read through the published pointer to show that the entry leads to a
            // working stream and not merely to the right address.
            ASSERT_TRUE(module->open_segment(Kado::ParamSet()));
            std::vector<float> frame(7);
            Kado::DataStatus status;
            EXPECT_EQ(stream->read_frame(frame.data(), true, &status), Kado::statusOkE);
            EXPECT_EQ(stream->get_dim(), 7);
            continue;
        }
        EXPECT_EQ(module, nullptr);
        EXPECT_TRUE(added(before).empty());
        std::string const message = composer_.get_error_info().get_message();
        EXPECT_EQ(message.rfind(std::string("Failed to initialize FMMIZ: ") + c.message, 0), 0u)
            << message;
    }
}

// The class scores of the speech detectors over the cepstra: one
// observation-model entry, or the model's failure in the composer's words.
TEST_F(ComposerTest, ExpModelScoresTheCepstra)
{
    Kado::CtrlBase* cep =
        build("cep", params_of({{"type", "prod_cep"}, {"input.1.source", "src"}}));
    ASSERT_NE(cep, nullptr);
    auto* cepstra = static_cast<Kado::FrontEndItf<float>*>(
        shared_.find_ptr("cep.output.primary.itf", kFloat, nullptr));
    ASSERT_NE(cepstra, nullptr);
    // The module may not report a width before a segment is open. 13 is used in that case, and the
    // model made below has to be generated with the same width.
    int const dim = cepstra->get_dim() > 0 ? cepstra->get_dim() : 13;
    Kado::ParamSet params =
        params_of({{"type", "exp_model"}, {"input.1.source", "cep"}, {"expmodel_file", "em"}});
    // Attached once, before the model exists. The object put in later is found with the same
    // parameters, so they refer to the store and not to a copy of its contents.
    blobs_.attach(params);
    {
        SCOPED_TRACE("no model object");
        auto const before = pointer_entries(shared_);
        // The cepstra are found, so this refusal is about the missing model object.
        EXPECT_EQ(build("em", params), nullptr);
        std::string const message = composer_.get_error_info().get_message();
        EXPECT_EQ(message.rfind("Failed to initialize exp model: Failed to initialize model: "
                                "ExpModel:: init failed.",
                                0),
                  0u)
            << message;
        EXPECT_TRUE(added(before).empty());
    }
    // The object is stored as em, the value of expmodel_file. The 3 passed to the generator is the
    // number of ids that the built model reports below.
    blobs_.put_bytes("em", "ExpModel",
                     kado_tools::ExpModelBlob(kado_tools::SeededExpModel(dim, 3, 2, 9)));
    composer_.get_error_info().clear();
    auto const before = pointer_entries(shared_);
    Kado::CtrlBase* module = build("em", params);
    ASSERT_NE(module, nullptr) << composer_.get_error_info().get_message();
    EXPECT_EQ(added(before), (std::map<std::string, std::string>{{"em.output.primary.itf", kObs}}));
    auto* model = dynamic_cast<Kado::OMCtrlGmmDiagExpmodel*>(module);
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(shared_.find_ptr("em.output.primary.itf", kObs, nullptr),
              static_cast<Kado::ObsModelItf<float>*>(model));
    EXPECT_EQ(model->get_id_count(), 3);
    EXPECT_FALSE(composer_.get_error_info().is_error());

    // Either detector reads the scores: one stream entry each.
    for (char const* type : {"spdet", "spdet_block_avg"}) {
        SCOPED_TRACE(type);
        auto const ahead = pointer_entries(shared_);
        // The type also serves as the module name here, so each detector publishes under its own
        // key and the two do not collide.
        Kado::CtrlBase* detector =
            build(type, params_of({{"type", type}, {"input.1.source", "em"}}));
        ASSERT_NE(detector, nullptr) << composer_.get_error_info().get_message();
        std::string const entry = std::string(type) + ".output.primary.itf";
        EXPECT_EQ(added(ahead), (std::map<std::string, std::string>{{entry, kFloat}}));
        auto* stream = dynamic_cast<Kado::FrontEndCtrl<float>*>(detector);
        ASSERT_NE(stream, nullptr);
        EXPECT_EQ(shared_.find_ptr(entry, kFloat, nullptr),
                  static_cast<Kado::FrontEndItf<float>*>(stream));
        // A detector reports no width until a segment is opened, so code that sizes a buffer right
        // after the build would get 0.
        EXPECT_EQ(stream->get_dim(), 0);
    }
}

TEST_F(ComposerTest, LogsEachModuleAndInput)
{
    kado_test::LogCapture capture("DEBUG");
    build("merger", params_of({{"input.1.source", "src"}, {"input.2.source", "src"}}));
    build("change_dim", params_of({{"input.1.source", "src"}, {"output_dim", "3"}}));
    EXPECT_TRUE(capture.contains("Building module: merger of type merger"));
    // A module with several inputs logs the number of each; the single input of change_dim is
    // logged without one. The merger's input 1 takes the secondary output unless a name says
    // otherwise.
    EXPECT_TRUE(capture.contains("Input module(1): src interface secondary"));
    EXPECT_TRUE(capture.contains("Input module(2): src interface primary"));
    EXPECT_TRUE(capture.contains("Input module: src interface primary"));
}

}  // namespace

namespace {

// A composition of real modules made by the factory, run over some audio and
// destroyed: under the sanitizers nothing may leak or be freed twice.
TEST(ComposedGraphTest, RunsAndIsDestroyedClean)
{
    kado_test::ensure_master_logger();
    kado_test::ScriptedCallbacks client;
    // Held by a unique_ptr so that the test can destroy it at a chosen point, while the callbacks
    // and the shared set that it was used with still exist.
    std::unique_ptr<Kado::EngineComposition> composition(new Kado::EngineComposition(&client));
    Kado::ParamSet shared;
    kado_test::AudioGraph graph = kado_test::BuildAudioGraph(*composition, shared, 80, 13, false);

    Kado::Composer composer;
    // Follows the steps of the fixture's build(): the type and the module both go to the
    // composition, which has to destroy them later.
    auto build = [&](std::string const& name,
                     std::vector<std::pair<char const*, char const*>> const& items) {
        Kado::FrontEnd<float>* type = nullptr;
        Kado::CtrlBase* module =
            composer.create_component(params_of(items), name, shared, type, *composition);
        if (type) composition->add_module_type(type);
        if (module) composition->get_controls().append(name, module);
        return module;
    };
    // buffer (the task's producer) -> avg (its second reader) -> fuser (with
    // the buffer's third reader), a producer too; the merger is only opened.
    ASSERT_NE(
        build("avg",
              {{"type", "averager"}, {"input.1.source", "buffer"}, {"input.1.name", "secondary"}}),
        nullptr)
        << composer.get_error_info().get_message();
    // Both output names are given because the defaults, secondary for input 1 and primary for
    // input 2, would select other streams. avg has to be built before this line, since its entry
    // is looked up here.
    Kado::CtrlBase* fuser = build("fuser", {{"input.1.source", "avg"},
                                            {"input.1.name", "primary"},
                                            {"input.2.source", "buffer"},
                                            {"input.2.name", "tertiary"}});
    ASSERT_NE(fuser, nullptr);
    ASSERT_NE(build("merger", {{"input.1.source", "change_dim"},
                               {"input.1.name", "primary"},
                               {"input.2.source", "avg"}}),
              nullptr);
    // The top-rank reader over a rank file of two frames (big-endian: the
    // frame count, then per frame a skipped word and a list of 3 leaves).
    kado_test::TempDir dir;
    std::string const ranks = dir.file("ranks.bin");
    // The length is passed explicitly because the literal contains zero bytes and would otherwise
    // end at the first one. It is 4 bytes for the count plus 12 per frame: 4 skipped, 2 for the
    // list length 3 and 3 * 2 for the leaves. The frames list 1, 2, 3 and then 3, 1, 2.
    kado_test::write_file(ranks, std::string("\0\0\0\2"
                                             "\0\0\0\0\0\3\0\1\0\2\0\3"
                                             "\0\0\0\0\0\3\0\3\0\1\0\2",
                                             4 + 2 * 12));
    // max_rank equals the list length in the file, and the buffer for a frame further down holds
    // three ints to match.
    ASSERT_NE(build("read_top_rank", {{"type", "read_top_rank"}, {"max_rank", "3"}}), nullptr);
    // Makes the task drive the fuser as well; the frame index checked after the run shows whether
    // it did.
    graph.task->addProducerComponent(fuser, "fuser");

    Kado::ParamSet segment;
    // The file name is a segment parameter, prefixed with the module's name, so it is given when
    // the segment is opened and not when the module is built.
    segment.insert("read_top_rank.file", ranks);
    ASSERT_TRUE(composition->open_segment(segment)) << composition->get_error_info().get_message();
    // 480 samples, six frames of 80, in one packet.
    std::vector<int16_t> samples(80 * 6);
    // A repeatable sawtooth between -1000 and 999, which fits 16 bits: index 0 gives -1000, index
    // 1 gives -963.
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<int16_t>((i * 37) % 2000 - 1000);
    // Running after each packet makes the modules carry their state across calls: four packets of
    // 480 samples are 24 frames of 80.
    for (int packet = 0; packet < 4; ++packet) {
        ASSERT_EQ(composition->load_data(samples.data(), static_cast<int>(samples.size()), false),
                  1);
        ASSERT_GE(composition->run(false), 0) << composition->get_error_info().get_message();
    }
    EXPECT_GT(dynamic_cast<Kado::FrontEndItf<float>*>(fuser)->get_frame_index(), 0);
    // The rank reader is not among the task's producers, so the test looks up its stream and reads
    // the first frame itself.
    auto* top_rank = static_cast<Kado::FrontEndItf<int>*>(
        shared.find_ptr("read_top_rank.output.primary.itf", "Kado::FrontEndItf<int>*", nullptr));
    ASSERT_NE(top_rank, nullptr);
    std::vector<int> ranks_of_frame(3);
    Kado::DataStatus status;
    EXPECT_EQ(top_rank->read_frame(ranks_of_frame.data(), true, &status), Kado::statusOkE);
    composition->close_segment();
    // The composition is destroyed here, after its segment is closed, and with it the modules and
    // types handed to it. The shared set still holds their addresses, so nothing may be looked up
    // in it from here on.
    composition.reset();
}

}  // namespace
