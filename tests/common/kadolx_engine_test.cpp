// The engine facade over compositions of real front-end modules, with a
// recording search double standing in for the grammar search: operations
// before initialisation, initialisation from a package, grammar ids and
// operations, segments, run options and results, parameters and the engine
// state.
#include "kadolx_engine.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "basic_search_result.h"
#include "clock_timer.h"
#include "engine_package.h"
#include "engine_state_package_kado.h"
#include "kado_log_capture.h"
#include "param_set_kado.h"
#include "recording_search.h"
#include "scripted_callbacks.h"
#include "search_wrap_kado.h"
#include "test_util.h"

namespace {

using kado_test::message_text;

char const kSearchType[] = "Kado::SearchCtrl<float>*";
char const kFloatType[] = "Kado::FrontEndItf<float>*";

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        kado_test::ensure_master_logger();
        engine.get_shared_params().insert("search_En_US.output.primary.itf", kSearchType,
                                          static_cast<Kado::SearchCtrl<float>*>(&en));
        engine.get_shared_params().insert("search_Fr_FR.output.primary.itf", kSearchType,
                                          static_cast<Kado::SearchCtrl<float>*>(&fr));
    }

    // The audio composition of language with its search double; extra
    // entries go into the package's description.
    static Kado::ParamSet Description(std::string const& language)
    {
        Kado::ParamSet d = kado_test::AudioDescription(language, "search_" + language);
        d.insert("custom_translate.loud", "cut.gain + buffer.gain");
        d.insert("speed_params.cut.beam", 10);
        d.insert("accuracy_params.cut.beam", 20);
        return d;
    }
    bool Initialize(Kado::ParamSet const& description,
                    Kado::ParamSet const& caller = Kado::ParamSet())
    {
        images.push_back(kado_test::PackageImage::Make(description));
        return engine.initialize(images.back().data(), caller);
    }
    bool Initialize(std::string const& language) { return Initialize(Description(language)); }
    int Define(std::string const& name, std::string const& language = "En_US")
    {
        Kado::ParamSet p;
        p.insert(name + ".language", language);
        p.insert(name + ".words", "yes+no");
        return engine.defineGrammar(p, name.c_str());
    }
    std::string Error() { return message_text(engine.errorInfoM.get_message()); }
    // Hands the engine a state package as the bridge does: a published
    // pointer to its reference, under "set-state".
    bool RestoreState(char* data, int length)
    {
        Kado::StatePackageRef ref{data, length};
        Kado::PointerToken token = Kado::ParameterSet::publish_ptr("state_ref*", &ref);
        Kado::ParamSet p;
        p.insert("set-state", token.text());
        return engine.setParam(p);
    }
    Kado::ParamSet* SegmentParams(std::string const& language)
    {
        Kado::ParamSet l;
        l.insert("language", language);
        return engine.find_open_segment_paramset(l);
    }
    int SharedEntries()
    {
        int n = 0;
        for (Kado::ParamIter it(engine.get_shared_params()); it; ++it)
            ++n;
        return n;
    }
    Kado::EngineComposition* Composition(std::string const& language)
    {
        Kado::ParamSet l;
        l.insert("language", language);
        return engine.find_engine(l);
    }

    // The engine's builders need the master logger.
    bool logger_ready = (kado_test::ensure_master_logger(), true);
    kado_test::ScriptedCallbacks client;
    Kado::KadoLxEngine engine{&client, Kado::ParamSet()};
    kado_test::RecordingSearch en;
    kado_test::RecordingSearch fr;
    std::list<kado_test::PackageImage> images;
    std::vector<short> packet = std::vector<short>(80, 100);
};

TEST_F(EngineTest, OperationsBeforeInitializeFail)
{
    Kado::BasicSearchResult<float> result;
    Kado::ParamSet p;
    struct Case {
        char const* name;
        std::function<bool()> op;
        char const* message;
    };
    Case const cases[] = {
        {"addAudio", [&] { return engine.addAudio(packet.data(), 80, false); },
         "No active engine composition."},
        {"run", [&] { return engine.run(Kado::runUntilIdleE) != -2; },
         "No active engine composition."},
        {"stop", [&] { return engine.stop(Kado::stopSegmentE); }, "No active engine composition."},
        {"get_result", [&] { return engine.get_result(result, 1); },
         "No active engine composition."},
        {"deactivateGrammar", [&] { return engine.deactivateGrammar(0); },
         "No active engine composition available."},
        {"setParam", [&] { return engine.setParam(p); }, "No active engine composition available."},
        {"getParam", [&] { return engine.getParam(p); }, "No active engine composition available."},
        {"defineGrammar", [&] { return Define("digits") != -1; },
         "No engine initialized that can handle digits"},
        {"unloadGrammar", [&] { return engine.unloadGrammar(0); }, "Grammar id 0 is not defined."},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        engine.errorInfoM.clear();
        EXPECT_FALSE(c.op());
        EXPECT_EQ(Error(), c.message);
    }
    int ids[] = {0};
    EXPECT_FALSE(engine.activateGrammar(1, ids, nullptr, false));
    EXPECT_TRUE(engine.loadGrammarSource(nullptr, p));
}

TEST_F(EngineTest, InitializeBuildsTheActiveCompositionAndItsTimers)
{
    Kado::ParamSet d = Description("En_US");
    d.insert("frame_size", 10);
    Kado::ParamSet caller;
    caller.insert("frame_size", 20);
    ASSERT_TRUE(Initialize(d, caller)) << Error();
    EXPECT_TRUE(engine.is_segment_pending());
    ASSERT_NE(engine.get_active_composition(), nullptr);
    EXPECT_EQ(engine.get_active_composition()->get_search(), &en);
    // The caller's frame size beats the package's.
    Kado::ParamSet q;
    q.insert("milliseconds-per-frame", "");
    q.insert("sample-rate", "");
    ASSERT_TRUE(engine.getParam(q));
    EXPECT_EQ(q.find_int("milliseconds-per-frame", -1), 20);
    EXPECT_EQ(q.find_string("sample-rate", "unchanged"), "");
    for (ClockTimerUnit* timer : {audioTimerS, runTimerS, searchTimerS, obsmodelTimerS, feTimerS,
                                  resultTimerS, latticeTimerS, nbestTimerS, otherTimerS})
        EXPECT_NE(timer, nullptr);
    EXPECT_NE(audioTimerS, runTimerS);
    EXPECT_NE(feTimerS, resultTimerS);
}

TEST_F(EngineTest, PackageTranslationNamesObjectsForTheModules)
{
    int object[3] = {1, 2, 3};
    Kado::ParamSet objects;
    objects.insert("obj.data", "void*", object);
    objects.insert("obj.length", 12);
    Kado::ParamSet table;
    table.insert("model", "obj");
    table.insert("absent", "nothing");
    Kado::ParamSet out;
    Kado::translate_pkgnames(objects, table, out);
    EXPECT_EQ(out.find_ptr("model.data", "void*", nullptr), object);
    EXPECT_EQ(out.find_int("model.length", -1), 12);
    EXPECT_FALSE(out.find("absent.data"));
    EXPECT_FALSE(out.find("absent.length"));
}

TEST_F(EngineTest, InitializeWithoutPackageUsesTheCallersParameters)
{
    // Without the model objects the composition cannot be built.
    Kado::ParamSet d = Description("En_US");
    EXPECT_FALSE(engine.initialize(nullptr, d));
    EXPECT_TRUE(kado_test::contains(engine.errorInfoM.get_message(), "Engine composition failed"));
    EXPECT_EQ(engine.get_composition_count(), 0u);
}

TEST_F(EngineTest, FailedInitializeLeavesTheFirstCompositionActive)
{
    ASSERT_TRUE(Initialize("En_US")) << Error();
    Kado::EngineComposition* first = engine.get_active_composition();
    int const shared_entries = SharedEntries();
    void* const cut =
        engine.get_shared_params().find_ptr("cut.output.primary.itf", kFloatType, nullptr);
    ASSERT_NE(cut, nullptr);
    Kado::ParamSet d = Description("Fr_FR");
    d.insert("front.buffer.type", "fe_pipeline");
    bool ok = true;
    EXPECT_NO_THROW(ok = Initialize(d));
    EXPECT_FALSE(ok);
    EXPECT_TRUE(kado_test::contains(engine.errorInfoM.get_message(), "Engine composition failed"));
    EXPECT_EQ(engine.get_active_composition(), first);
    EXPECT_EQ(engine.get_composition_count(), 1u);
    // Nothing of the failed composition stays published.
    EXPECT_EQ(SharedEntries(), shared_entries);
    EXPECT_EQ(engine.get_shared_params().find_ptr("cut.output.primary.itf", kFloatType, nullptr),
              cut);

    ASSERT_TRUE(Initialize("Fr_FR")) << Error();
    EXPECT_EQ(engine.get_composition_count(), 2u);
    EXPECT_EQ(engine.get_active_composition(), Composition("Fr_FR"));
    EXPECT_EQ(Composition("En_US"), first);
}

TEST_F(EngineTest, GrammarIdsAreHandedOutAndReused)
{
    ASSERT_TRUE(Initialize("En_US")) << Error();
    ASSERT_TRUE(Initialize("Fr_FR")) << Error();
    EXPECT_EQ(Define("a"), 0);
    EXPECT_EQ(Define("b", "Fr_FR"), 1);
    EXPECT_EQ(Define("c"), 2);
    EXPECT_EQ(en.calls, (std::vector<std::string>{"define 0", "define 2"}));
    // The search's outputs are kept with the record.
    EXPECT_EQ(engine.get_grammar_manager().find(0)->params.find_string("search.output", ""),
              "written by the search");

    ASSERT_TRUE(engine.unloadGrammar(2));
    EXPECT_EQ(Define("d"), 2);
    ASSERT_TRUE(engine.unloadGrammar(0));
    EXPECT_EQ(Define("e"), 3);
    for (int id : {1, 2, 3})
        ASSERT_TRUE(engine.unloadGrammar(id)) << id;
    EXPECT_EQ(Define("f"), 1);

    // A failed definition uses no id.
    en.define.refuse = true;
    EXPECT_EQ(Define("g"), -1);
    EXPECT_TRUE(
        kado_test::contains(engine.errorInfoM.get_message(), "grammar id assignment failed"));
    en.define.refuse = false;
    EXPECT_EQ(Define("h"), 2);

    EXPECT_EQ(Define("i", "De_DE"), -1);
    EXPECT_EQ(Error(), "No engine initialized that can handle i");
    EXPECT_FALSE(engine.unloadGrammar(42));
    EXPECT_EQ(Error(), "Grammar id 42 is not defined.");
    EXPECT_EQ(Define("j"), 3);
}

TEST_F(EngineTest, ActivateGrammarChecksCountsLanguagesAndWeights)
{
    ASSERT_TRUE(Initialize("En_US")) << Error();
    ASSERT_TRUE(Initialize("Fr_FR")) << Error();
    int const a = Define("a");
    int const b = Define("b");
    int const f = Define("f", "Fr_FR");

    int ids[] = {a, f};
    EXPECT_FALSE(engine.activateGrammar(0, ids, nullptr, false));
    EXPECT_EQ(Error(), "Number of grammars (0) must be bigger than 0.");
    EXPECT_FALSE(engine.activateGrammar(2, ids, nullptr, true));
    EXPECT_EQ(Error(), "Grammar Id(0) and Grammar Id(2) do not correspond to the same language.");
    EXPECT_EQ(en.calls, (std::vector<std::string>{"define 0", "define 1"}));
    int unknown[] = {a, 9};
    EXPECT_FALSE(engine.activateGrammar(2, unknown, nullptr, false));
    EXPECT_EQ(Error(), "Grammar id 9 is not defined.");

    // Fr_FR is active; enabling English grammars makes En_US active.
    EXPECT_EQ(engine.get_active_composition(), Composition("Fr_FR"));
    int both[] = {a, b};
    ASSERT_TRUE(engine.activateGrammar(2, both, nullptr, true)) << Error();
    EXPECT_EQ(en.calls, (std::vector<std::string>{"define 0", "define 1", "disable_all",
                                                  "enable 0 1/1", "enable 1 1/1"}));
    EXPECT_EQ(en.lastEnableOutput, "written by the search");
    EXPECT_EQ(engine.get_active_composition(), Composition("En_US"));
    EXPECT_EQ(engine.get_active_segment_params(), SegmentParams("En_US"));
    EXPECT_TRUE(engine.is_segment_pending());

    int weights[] = {1, 3};
    ASSERT_TRUE(engine.activateGrammar(2, both, weights, false));
    EXPECT_EQ(en.calls.back(), "enable 1 3/4");

    en.disable_all_refusal.refuse = true;
    EXPECT_FALSE(engine.activateGrammar(1, both, nullptr, true));
    EXPECT_EQ(Error(), "Failed deactivation of old grammars.");
    en.disable_all_refusal.refuse = false;

    int french[] = {f};
    fr.enable.refuse = true;
    EXPECT_FALSE(engine.activateGrammar(1, french, nullptr, false));
    EXPECT_EQ(Error(), "Failed activation of grammar id 2.");
    EXPECT_EQ(engine.get_active_composition(), Composition("En_US"));
}

TEST_F(EngineTest, UnloadAndDeactivateWorkOnTheRightSearch)
{
    ASSERT_TRUE(Initialize("En_US")) << Error();
    ASSERT_TRUE(Initialize("Fr_FR")) << Error();
    int const a = Define("a");
    int const f = Define("f", "Fr_FR");
    int ids[] = {a};
    ASSERT_TRUE(engine.activateGrammar(1, ids, nullptr, false));

    // A disable of a grammar of another language reaches the active search.
    EXPECT_FALSE(engine.deactivateGrammar(f));
    EXPECT_TRUE(kado_test::contains(engine.errorInfoM.get_message(), "disable vocab failed"));
    EXPECT_EQ(engine.errorInfoM.get_code(), 7);
    ASSERT_TRUE(engine.deactivateGrammar(a));
    EXPECT_EQ(en.calls.back(), "disable 0");

    // A defined grammar that is not enabled unloads (code 7 accepted), on
    // its own composition's search.
    ASSERT_TRUE(engine.unloadGrammar(f));
    EXPECT_EQ(fr.calls.back(), "unload 1");

    // A search that keeps the grammar keeps its id taken.
    en.unload.refuse = true;
    EXPECT_FALSE(engine.unloadGrammar(a));
    EXPECT_TRUE(kado_test::contains(engine.errorInfoM.get_message(), "refused"));
    EXPECT_NE(engine.get_grammar_manager().find(a), nullptr);
    EXPECT_EQ(Define("b"), 1);
    EXPECT_NE(Define("c"), a);
}

// Refused grammar operations touch no search: an enable with no ids or with
// weights whose sum does not fit an int disables nothing (not even with the
// replace flag), and a grammar whose disable fails for another reason than
// not being enabled stays defined and enabled with its id taken.
TEST_F(EngineTest, RefusedGrammarOperationsLeaveTheSearchAsItWas)
{
    ASSERT_TRUE(Initialize("En_US")) << Error();
    int const a = Define("a");
    int const b = Define("b");
    int ids[] = {a, b};
    ASSERT_TRUE(engine.activateGrammar(1, ids, nullptr, false)) << Error();
    std::vector<std::string> const before = en.calls;

    EXPECT_FALSE(engine.activateGrammar(2, nullptr, nullptr, true));
    EXPECT_EQ(Error(), "No grammar ids given.");
    struct Case {
        char const* name;
        int first;
        int second;
    } const sums[] = {
        {"above INT_MAX", INT_MAX, 1},
        {"below INT_MIN", INT_MIN, -1},
    };
    for (Case const& c : sums) {
        SCOPED_TRACE(c.name);
        int weights[] = {c.first, c.second};
        EXPECT_FALSE(engine.activateGrammar(2, ids, weights, true));
        EXPECT_EQ(Error(), "The sum of the grammar weights does not fit an int.");
    }
    EXPECT_EQ(en.calls, before);
    EXPECT_EQ(en.enabled, (std::set<int>{a}));

    en.disable.refuse = true;
    EXPECT_FALSE(engine.unloadGrammar(a));
    EXPECT_TRUE(kado_test::contains(engine.errorInfoM.get_message(), "Error Disabling Vocab."));
    EXPECT_EQ(engine.errorInfoM.get_code(), 5);
    EXPECT_EQ(en.calls.back(), "disable 0");
    EXPECT_NE(engine.get_grammar_manager().find(a), nullptr);
    EXPECT_EQ(en.defined.count(a), 1u);
    EXPECT_EQ(en.enabled, (std::set<int>{a}));
    EXPECT_NE(Define("c"), a);
    en.disable.refuse = false;
    ASSERT_TRUE(engine.unloadGrammar(a)) << Error();
    EXPECT_EQ(en.calls.back(), "unload 0");
}

// A language whose search is the search wrap over two recording searches:
// the kind the wrap writes at definition comes back with every enable and
// unload, so grammars of either kind reach their own search.
TEST_F(EngineTest, SearchTypeTravelsWithTheGrammarThroughTheWrap)
{
    auto* viterbi = new kado_test::RecordingSearch;
    auto* stack = new kado_test::RecordingSearch;
    Kado::SearchWrap wrap;
    wrap.adopt(std::unique_ptr<Kado::SearchCtrl<float>>(viterbi),
               std::unique_ptr<Kado::SearchCtrl<float>>(stack));
    engine.get_shared_params().insert("search_De_DE.output.primary.itf", kSearchType,
                                      static_cast<Kado::SearchCtrl<float>*>(&wrap));
    ASSERT_TRUE(Initialize("De_DE")) << Error();
    auto define = [&](std::string const& name, char const* packageType) {
        Kado::ParamSet p;
        p.insert(name + ".language", "De_DE");
        if (packageType) p.insert(name + ".package_type", packageType);
        return engine.defineGrammar(p, name.c_str());
    };
    int const grammar = define("digits", nullptr);
    int const model = define("dictation", "slm_stack");
    int const fsg = define("commands", "fsg_stack");
    ASSERT_EQ(grammar, 0) << Error();
    ASSERT_EQ(model, 1) << Error();
    ASSERT_EQ(fsg, 2) << Error();
    EXPECT_EQ(define("lattice", "lattice"), -1);
    EXPECT_TRUE(kado_test::contains(engine.errorInfoM.get_message(), "Unknown search module."));
    EXPECT_EQ(engine.get_grammar_manager().find(grammar)->params.find_int("search_type", 0), 1);
    EXPECT_EQ(engine.get_grammar_manager().find(model)->params.find_int("search_type", 0), 2);

    int stackIds[] = {model, fsg};
    ASSERT_TRUE(engine.activateGrammar(2, stackIds, nullptr, true)) << Error();
    EXPECT_EQ(wrap.active_type(), Kado::SearchWrap::searchStackE);
    // The other kind waits until the first is replaced.
    int grammarIds[] = {grammar};
    EXPECT_FALSE(engine.activateGrammar(1, grammarIds, nullptr, false));
    EXPECT_EQ(message_text(wrap.get_error_info().get_message()),
              "Cannot have different kinds of grammars enabled togehter.");
    ASSERT_TRUE(engine.activateGrammar(1, grammarIds, nullptr, true)) << Error();
    EXPECT_EQ(wrap.active_type(), Kado::SearchWrap::searchViterbiE);
    EXPECT_EQ(wrap.enabled(), std::vector<int>{grammar});

    // Unloading an enabled grammar disables it first, on its own search.
    ASSERT_TRUE(engine.unloadGrammar(grammar)) << Error();
    ASSERT_TRUE(engine.unloadGrammar(model)) << Error();
    EXPECT_EQ(wrap.active_type(), Kado::SearchWrap::searchNoneE);
    EXPECT_EQ(viterbi->calls,
              (std::vector<std::string>{"define 0", "enable 0 1/1", "disable 0", "unload 0"}));
    EXPECT_EQ(stack->calls, (std::vector<std::string>{"define 1", "define 2", "enable 1 1/1",
                                                      "enable 2 1/1", "disable_all", "unload 1"}));
    EXPECT_EQ(stack->lastEnableOutput, "written by the search");
}

TEST_F(EngineTest, SegmentsOpenOnTheFirstAudioOnly)
{
    ASSERT_TRUE(Initialize("En_US")) << Error();
    kado_test::LogCapture log("INFO");
    ASSERT_TRUE(engine.addAudio(packet.data(), 80, false)) << Error();
    EXPECT_FALSE(engine.is_segment_pending());
    ASSERT_TRUE(engine.addAudio(packet.data(), 80, false)) << Error();
    EXPECT_EQ(log.count("KadoLxEngine::addAudio() call to open_segment for language En_US"), 1);
    EXPECT_EQ(log.count("KadoLxEngine:addAudio() call to open_segment finished"), 1);
    EXPECT_EQ(engine.run(Kado::runUntilIdleE), 0) << Error();
    EXPECT_EQ(engine.run(static_cast<Kado::KadoLx_RunOption>(2)), -2);
    EXPECT_EQ(Error(), "Unknown option 2.");
    ASSERT_TRUE(engine.addAudio(nullptr, 0, false)) << Error();
    EXPECT_EQ(log.count("KadoLxEngine:addAudio() received end of data"), 1);
    EXPECT_EQ(engine.run(Kado::runUntilIdleE), -1) << Error();
    ASSERT_TRUE(engine.stop(Kado::stopSegmentE));
    EXPECT_TRUE(engine.is_segment_pending());
    EXPECT_GE(audioTimerS->get_hits(), 3);
    // After stop the next audio opens a new segment.
    ASSERT_TRUE(engine.addAudio(packet.data(), 80, false)) << Error();
    EXPECT_EQ(log.count("KadoLxEngine::addAudio() call to open_segment for language En_US"), 2);
}

// Two engines taking turns on one thread: each counts its own calls, and
// the library's timer pointers never outlive the engine whose timers they
// name.
TEST_F(EngineTest, EnginesTakingTurnsCountTheirOwnTimes)
{
    ASSERT_TRUE(Initialize("En_US")) << Error();
    kado_test::ScriptedCallbacks other_client;
    std::unique_ptr<Kado::KadoLxEngine> other(
        new Kado::KadoLxEngine(&other_client, Kado::ParamSet()));
    other->get_shared_params().insert("search_En_US.output.primary.itf", kSearchType,
                                      static_cast<Kado::SearchCtrl<float>*>(&fr));
    images.push_back(kado_test::PackageImage::Make(Description("En_US")));
    ASSERT_TRUE(other->initialize(images.back().data(), Kado::ParamSet()))
        << message_text(other->errorInfoM.get_message());
    ClockTimerUnit* mine = nullptr;
    ClockTimerUnit* theirs = nullptr;
    for (int turn = 0; turn < 3; ++turn) {
        ASSERT_TRUE(engine.addAudio(packet.data(), 80, false)) << Error();
        mine = audioTimerS;
        ASSERT_TRUE(engine.addAudio(packet.data(), 80, false)) << Error();
        ASSERT_TRUE(other->addAudio(packet.data(), 80, false));
        theirs = audioTimerS;
    }
    ASSERT_NE(mine, nullptr);
    ASSERT_NE(theirs, nullptr);
    EXPECT_NE(mine, theirs);
    EXPECT_EQ(mine->get_hits(), 6);
    EXPECT_EQ(theirs->get_hits(), 3);
    EXPECT_TRUE(engine.get_timers().owns(mine));
    EXPECT_TRUE(other->get_timers().owns(theirs));
    other.reset();
    EXPECT_EQ(audioTimerS, nullptr);
    ASSERT_TRUE(engine.addAudio(packet.data(), 80, false)) << Error();
    EXPECT_EQ(audioTimerS, mine);
    EXPECT_EQ(mine->get_hits(), 7);
}

TEST_F(EngineTest, FailedOpeningKeepsTheSegmentPendingWithItsParameters)
{
    ASSERT_TRUE(Initialize("En_US")) << Error();
    Kado::ParamSet p;
    p.insert("ac_weight", "-1");
    ASSERT_TRUE(engine.setParam(p));
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_FALSE(engine.addAudio(packet.data(), 80, false));
        EXPECT_TRUE(kado_test::contains(engine.errorInfoM.get_message(), "open_segment failed"));
        EXPECT_TRUE(engine.is_segment_pending());
        EXPECT_EQ(engine.get_active_segment_params()->find_string("ac_weight", ""), "-1");
    }
    // Mended, the next audio opens the segment and empties the set.
    Kado::ParamSet fix;
    fix.insert("ac_weight", "1.0");
    ASSERT_TRUE(engine.setParam(fix));
    ASSERT_TRUE(engine.addAudio(packet.data(), 80, false)) << Error();
    EXPECT_FALSE(engine.get_active_segment_params()->find("ac_weight"));
}

TEST_F(EngineTest, ResultsComeFromTheActiveSearch)
{
    ASSERT_TRUE(Initialize("En_US")) << Error();
    Kado::BasicSearchResult<float> result;
    ASSERT_TRUE(engine.get_result(result, 3)) << Error();
    EXPECT_EQ(result.get_hyp_count(), 0);
    EXPECT_EQ(en.calls.size(), 0u);
    EXPECT_EQ(en.ScriptedSearch::calls(), 1);
    en.fail_with("no result");
    EXPECT_FALSE(engine.get_result(result, 3));
}

TEST_F(EngineTest, ApiParametersReachEveryComposition)
{
    ASSERT_TRUE(Initialize("En_US")) << Error();
    ASSERT_TRUE(Initialize("Fr_FR")) << Error();
    Kado::ParamSet p;
    p.insert("speed-vs-accuracy", 50);
    p.insert("cut.output_gain", 2);
    ASSERT_TRUE(engine.setParam(p)) << Error();
    EXPECT_EQ(SegmentParams("En_US")->find_string("cut.beam", ""), "15");
    EXPECT_EQ(SegmentParams("Fr_FR")->find_string("cut.beam", ""), "15");
    // A direct name goes to the active composition only.
    EXPECT_EQ(SegmentParams("Fr_FR")->find_int("cut.output_gain", -1), 2);
    EXPECT_FALSE(SegmentParams("En_US")->find("cut.output_gain"));

    Kado::ParamSet bad;
    bad.insert("speed-vs-accuracy", 101);
    EXPECT_FALSE(engine.setParam(bad));
    EXPECT_TRUE(kado_test::contains(engine.errorInfoM.get_message(),
                                    "Speed accuracy knob must be in the range [0,100]. "
                                    "Specified 101"));
    EXPECT_TRUE(kado_test::contains(engine.errorInfoM.get_message(),
                                    "Unable to process parameter speed-vs-accuracy"));
}

TEST_F(EngineTest, CustomParametersFollowTheirLanguage)
{
    ASSERT_TRUE(Initialize("En_US")) << Error();
    ASSERT_TRUE(Initialize("Fr_FR")) << Error();
    // A name that only begins like a custom one would reach nothing: the
    // call is refused before anything of it is applied.
    Kado::ParamSet mistaken;
    mistaken.insert("custom.*.loud", 3);
    mistaken.insert("customer", "dropped");
    EXPECT_FALSE(engine.setParam(mistaken));
    EXPECT_EQ(Error(),
              "Parameter customer reaches nothing: custom parameters are named "
              "custom.<name>");
    EXPECT_FALSE(engine.get_active_segment_params()->find("customer"));
    EXPECT_FALSE(Composition("En_US")->get_pending_custom_values().find("cut.gain"));

    Kado::ParamSet all;
    all.insert("custom.*.loud", 3);
    ASSERT_TRUE(engine.setParam(all)) << Error();
    for (char const* language : {"En_US", "Fr_FR"}) {
        Kado::ParamSet& pending = Composition(language)->get_pending_custom_values();
        EXPECT_EQ(pending.find_int("cut.gain", -1), 3) << language;
        EXPECT_EQ(pending.find_int("buffer.gain", -1), 3) << language;
    }

    Kado::ParamSet one;
    one.insert("custom.En_US.loud", 5);
    one.insert("custom.En_US.module.key", 1);
    ASSERT_TRUE(engine.setParam(one)) << Error();
    EXPECT_EQ(Composition("En_US")->get_pending_custom_values().find_int("cut.gain", -1), 5);
    EXPECT_EQ(Composition("Fr_FR")->get_pending_custom_values().find_int("cut.gain", -1), 3);

    Kado::ParamSet unknown;
    unknown.insert("custom.En_US.quiet", 1);
    EXPECT_FALSE(engine.setParam(unknown));
    EXPECT_EQ(Error(),
              "Unable to locate a translation for a custom parameter \"quiet\" in composition "
              "\"En_US\"");

    // The active composition's pending values join its next segment.
    Kado::EngineComposition* fr_composition = Composition("Fr_FR");
    kado_test::LogCapture log("VERBOSE");
    ASSERT_TRUE(engine.addAudio(packet.data(), 80, false)) << Error();
    EXPECT_TRUE(log.contains("cut.gain=3;"));
    EXPECT_FALSE(Kado::ParamIter(fr_composition->get_pending_custom_values()));
}

TEST_F(EngineTest, StateQueriedAndRestoredGoesToItsLanguage)
{
    ASSERT_TRUE(Initialize("En_US")) << Error();
    ASSERT_TRUE(Initialize("Fr_FR")) << Error();
    Kado::ParamSet q;
    q.insert("state", "");
    ASSERT_TRUE(engine.getParam(q)) << Error();
    char* data = static_cast<char*>(q.find_ptr("state.data_ptr", "char*", nullptr));
    int const length = q.find_int("state.data_length", -1);
    ASSERT_NE(data, nullptr);
    ASSERT_GT(length, 8);

    Kado::StatePackageRef ref{data, length};
    Kado::PointerToken token = Kado::ParameterSet::publish_ptr("state_ref*", &ref);
    Kado::ParamSet p;
    p.insert("set-state", token.text());
    ASSERT_TRUE(engine.setParam(p)) << Error();
    Kado::ParamSet* fr_params = SegmentParams("Fr_FR");
    Kado::ParamSet* en_params = SegmentParams("En_US");
    EXPECT_EQ(fr_params->find_string("language", ""), "Fr_FR");
    EXPECT_EQ(fr_params->find_string("audio_in.new-call", ""), "false");
    EXPECT_EQ(en_params->find_string("audio_in.new-call", ""), "true");
    EXPECT_EQ(en_params->find_string("buffer.new-call", ""), "true");
    EXPECT_FALSE(en_params->find("language"));

    // A size word that differs from the length.
    std::vector<uint32_t> words(4, 0);
    std::memcpy(words.data(), "FILE", 4);
    words[1] = 12;
    Kado::StatePackageRef bad{reinterpret_cast<char*>(words.data()), 16};
    Kado::PointerToken bad_token = Kado::ParameterSet::publish_ptr("state_ref*", &bad);
    p.insert("set-state", bad_token.text());
    EXPECT_FALSE(engine.setParam(p));
    EXPECT_EQ(Error(), "Invalid package in setting engine state!");
    // A size word that fits, over a chunk of no size: refused, and no
    // composition keeps the state it had as if a call went on.
    words[1] = 16;
    words[3] = 4;
    p.insert("set-state", bad_token.text());
    EXPECT_FALSE(engine.setParam(p));
    EXPECT_EQ(Error(), "Invalid package in setting engine state!");
    EXPECT_EQ(en_params->find_string("audio_in.new-call", ""), "true");
    EXPECT_EQ(fr_params->find_string("audio_in.new-call", ""), "false");
    p.insert("set-state", "no pointer");
    EXPECT_FALSE(engine.setParam(p));
    EXPECT_EQ(Error(), "Unable to intrepret the value for package: no pointer");

    // The "state" answer handed back as it is: a pointer to the package's
    // bytes, not to a record of them.
    std::string const answer = q.find("state.data_ptr").get_value();
    ASSERT_FALSE(answer.empty());
    p.insert("set-state", answer);
    EXPECT_FALSE(engine.setParam(p));
    EXPECT_TRUE(
        kado_test::contains(engine.errorInfoM.get_message(), "of type char*, not state_ref*"))
        << Error();
}

// A state package comes back from a client: the choice of an object's
// builder in its parameter text is refused as it is from setParam, and
// nothing of the package is applied.
TEST_F(EngineTest, StatePackageCannotChooseAnObjectsBuilder)
{
    ASSERT_TRUE(Initialize("En_US")) << Error();
    ASSERT_TRUE(Initialize("Fr_FR")) << Error();
    for (char const* name : {"mnr.current_mean.builder_type", "*.builder_type",
                             "mnr.current_mean.file.object_builder"}) {
        SCOPED_TRACE(name);
        Kado::ParamSet state;
        state.insert(std::string(name) + ".char", "file");
        state.insert("mnr.current_mean.char", "means.bin");
        Kado::EngineStatePackage package;
        char* data = nullptr;
        int length = 0;
        ASSERT_TRUE(package.create(state, "Fr_FR", data, length));
        EXPECT_FALSE(RestoreState(data, length));
        EXPECT_EQ(Error(), std::string("Parameter ") + name + " cannot be set by a client");
        EXPECT_FALSE(SegmentParams("Fr_FR")->find(name));
        EXPECT_FALSE(SegmentParams("Fr_FR")->find("mnr.current_mean"));
        EXPECT_FALSE(SegmentParams("Fr_FR")->find("audio_in.new-call"));
        EXPECT_FALSE(SegmentParams("En_US")->find("audio_in.new-call"));
    }
}

// A later state replaces the one restored before it: what the earlier
// package put in the next segment's parameters goes (unless a client has
// set it since), and so do its bytes, however many states come before the
// segment opens.
TEST_F(EngineTest, StateRestoredAgainReplacesTheEarlierOne)
{
    ASSERT_TRUE(Initialize("En_US")) << Error();
    KadoLx::vector<float> mean(4, 0.5f);
    Kado::ParamSet first_state;
    first_state.insert("x.vector_float_ptr", "Kado::vector<float>*", &mean);
    first_state.insert("x.state.int", "1");
    first_state.insert("z.state.int", "1");
    Kado::ParamSet second_state;
    second_state.insert("y.state.int", "2");
    Kado::EngineStatePackage first_package;
    Kado::EngineStatePackage second_package;
    char* first = nullptr;
    char* second = nullptr;
    int first_length = 0;
    int second_length = 0;
    ASSERT_TRUE(first_package.create(first_state, "En_US", first, first_length));
    ASSERT_TRUE(second_package.create(second_state, "En_US", second, second_length));
    Kado::ParamSet* segment = SegmentParams("En_US");
    ASSERT_TRUE(RestoreState(first, first_length)) << Error();
    std::string const mean_text = segment->find("x.data").get_value();
    void* pointer = nullptr;
    std::string type;
    ASSERT_TRUE(Kado::ParameterSet::parse_ptr_string(mean_text, pointer, type)) << mean_text;
    EXPECT_EQ(segment->find_string("x.state", ""), "1");
    Kado::ParamSet mine;
    mine.insert("z.state", "7");
    ASSERT_TRUE(engine.setParam(mine)) << Error();

    for (int again = 0; again < 3; ++again) {
        SCOPED_TRACE(again);
        ASSERT_TRUE(RestoreState(second, second_length)) << Error();
        EXPECT_EQ(segment->find_string("y.state", ""), "2");
        EXPECT_FALSE(segment->find("x.state"));
        EXPECT_FALSE(segment->find("x.data"));
        EXPECT_FALSE(segment->find("x.length"));
        EXPECT_EQ(segment->find_string("z.state", ""), "7");
        EXPECT_FALSE(Kado::ParameterSet::parse_ptr_string(mean_text, pointer, type));
        EXPECT_EQ(segment->find_string("audio_in.new-call", ""), "false");
    }
    ASSERT_TRUE(engine.addAudio(packet.data(), 80, false)) << Error();
    EXPECT_FALSE(segment->find("y.state"));
}

// A new call starts afresh: a state restored for the next segment goes,
// whether the client asks for a new call or restores a state of another
// language, and the next client's utterance gets nothing of it.
TEST_F(EngineTest, NewCallDropsARestoredState)
{
    ASSERT_TRUE(Initialize("En_US")) << Error();
    ASSERT_TRUE(Initialize("Fr_FR")) << Error();
    KadoLx::vector<float> mean(4, 0.5f);
    Kado::ParamSet en_state;
    en_state.insert("x.vector_float_ptr", "Kado::vector<float>*", &mean);
    en_state.insert("x.state.int", "1");
    Kado::EngineStatePackage en_package;
    Kado::EngineStatePackage fr_package;
    char* en = nullptr;
    char* fr = nullptr;
    int en_length = 0;
    int fr_length = 0;
    ASSERT_TRUE(en_package.create(en_state, "En_US", en, en_length));
    ASSERT_TRUE(fr_package.create(Kado::ParamSet(), "Fr_FR", fr, fr_length));
    struct Case {
        char const* what;
        std::function<bool()> new_call;
    } const cases[] = {
        {"new-call true",
         [this] {
             Kado::ParamSet p;
             p.insert("new-call", "true");
             return engine.setParam(p);
         }},
        {"a state of another language", [&] { return RestoreState(fr, fr_length); }},
    };
    Kado::ParamSet* segment = SegmentParams("En_US");
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(RestoreState(en, en_length)) << Error();
        std::string const mean_text = segment->find("x.data").get_value();
        EXPECT_EQ(segment->find_string("x.state", ""), "1");
        ASSERT_TRUE(c.new_call()) << Error();
        EXPECT_EQ(segment->find_string("audio_in.new-call", ""), "true");
        EXPECT_FALSE(segment->find("x.state"));
        EXPECT_FALSE(segment->find("x.data"));
        void* pointer = nullptr;
        std::string type;
        EXPECT_FALSE(Kado::ParameterSet::parse_ptr_string(mean_text, pointer, type));
    }
}

// The values the module parameters clients change had before any client
// changed them, by the name that reaches each reader: what the control was
// configured with, for names set directly and for the knob's translation,
// else the module's own default it took when composed (the frame buffer's
// compression lag, the acoustic model's weight); a name no reader looked up gives nothing, and a
// later change keeps the first value.
TEST_F(EngineTest, ConfiguredValuesOfWhatClientsChanged)
{
    Kado::ParamSet d = Description("En_US");
    d.insert("front.cut.beam", 3);
    ASSERT_TRUE(Initialize(d)) << Error();
    auto configured = [this] {
        Kado::ParamSet q;
        q.insert("configured-values", "");
        EXPECT_TRUE(engine.getParam(q)) << Error();
        std::string out;
        for (Kado::ParamIter it(q); it; ++it)
            if (it.get_name() != "configured-values")
                out += it.get_name() + "=" + it.get_value() + ";";
        return out;
    };
    EXPECT_EQ(configured(), "");
    Kado::ParamSet p;
    p.insert("speed-vs-accuracy", 50);
    p.insert("cut.output_dim", 40);
    p.insert("*.output_dim", 40);
    p.insert("cut.colour", "blue");
    p.insert("buffer.compression_lag", 5);
    p.insert("ac_weight", 2);
    ASSERT_TRUE(engine.setParam(p)) << Error();
    EXPECT_EQ(configured(), "ac_weight=1;cut.beam=3;cut.output_dim=80;buffer.compression_lag=0;");
    Kado::ParamSet again;
    again.insert("speed-vs-accuracy", 0);
    again.insert("cut.output_dim", 20);
    again.insert("buffer.compression_lag", 6);
    again.insert("ac_weight", 3);
    ASSERT_TRUE(engine.setParam(again)) << Error();
    EXPECT_EQ(configured(), "ac_weight=1;cut.beam=3;cut.output_dim=80;buffer.compression_lag=0;");
}

// "configured-values" puts back in every language's open segment what its
// modules were configured with: a value a client set while another language
// was active, and the knob's translation into each composition.  A client's
// value set afterwards wins over the values put back that it reaches.
TEST_F(EngineTest, ConfiguredValuesGoBackInEveryLanguage)
{
    Kado::ParamSet en_description = Description("En_US");
    en_description.insert("front.cut.beam", 3);
    ASSERT_TRUE(Initialize(en_description)) << Error();
    Kado::ParamSet fr_description = Description("Fr_FR");
    fr_description.insert("front.cut.beam", 4);
    ASSERT_TRUE(Initialize(fr_description)) << Error();
    Kado::ParamSet p;
    p.insert("speed-vs-accuracy", 50);
    p.insert("cut.output_dim", 40);
    ASSERT_TRUE(engine.setParam(p)) << Error();
    int ids[] = {Define("a")};
    ASSERT_TRUE(engine.activateGrammar(1, ids, nullptr, true)) << Error();
    ASSERT_EQ(engine.get_active_composition(), Composition("En_US"));
    Kado::ParamSet en_value;
    en_value.insert("cut.output_dim", 20);
    ASSERT_TRUE(engine.setParam(en_value)) << Error();

    Kado::ParamSet back;
    back.insert("configured-values", "");
    ASSERT_TRUE(engine.setParam(back)) << Error();
    auto value = [this](char const* language, char const* name) {
        return SegmentParams(language)->find_sub(name, true, false).get_value();
    };
    for (char const* language : {"En_US", "Fr_FR"})
        EXPECT_EQ(value(language, "cut.output_dim"), "80") << language;
    EXPECT_EQ(value("En_US", "cut.beam"), "3");
    EXPECT_EQ(value("Fr_FR", "cut.beam"), "4");

    Kado::ParamSet mine;
    mine.insert("*.output_dim", 60);
    ASSERT_TRUE(engine.setParam(mine)) << Error();
    EXPECT_EQ(value("En_US", "cut.output_dim"), "60");
    EXPECT_EQ(value("Fr_FR", "cut.output_dim"), "80");
}

// A custom parameter is a client's value like a module parameter set by
// name: "configured-values" puts back what its targets were configured
// with, so that a custom value waiting for the next segment does not reach
// the segment of another client's utterance, nor stays in force after the
// segment that took it.  A custom value set afterwards wins.
TEST_F(EngineTest, ConfiguredValuesGoBackForCustomTargets)
{
    Kado::ParamSet d = Description("En_US");
    d.insert("custom_translate.dim", "cut.output_dim");
    ASSERT_TRUE(Initialize(d)) << Error();
    // What the next segment opens with: the open-segment set and then the
    // pending custom values.
    auto next_segment = [this](char const* name) {
        Kado::ParamSet params = *SegmentParams("En_US");
        params.insert(Composition("En_US")->get_pending_custom_values(), std::string());
        return params.find_sub(name, true, false).get_value();
    };
    auto set = [this](char const* name, int value) {
        Kado::ParamSet p;
        p.insert(name, value);
        return engine.setParam(p);
    };
    ASSERT_TRUE(set("custom.*.dim", 40)) << Error();
    EXPECT_EQ(next_segment("cut.output_dim"), "40");
    Kado::ParamSet back;
    back.insert("configured-values", "");
    ASSERT_TRUE(engine.setParam(back)) << Error();
    EXPECT_EQ(next_segment("cut.output_dim"), "80");
    ASSERT_TRUE(set("custom.*.dim", 60)) << Error();
    EXPECT_EQ(next_segment("cut.output_dim"), "60");
}

TEST_F(EngineTest, GetParamAnswersTheFirstKnownQuery)
{
    ASSERT_TRUE(Initialize("En_US")) << Error();
    Kado::ParamSet q;
    q.insert("endpointed-audio-interface", "");
    ASSERT_TRUE(engine.getParam(q));
    EXPECT_EQ(q.find_ptr("endpointed-audio-interface", "FrontEndItf<float>*", nullptr),
              engine.get_active_composition()->get_endpointed_audio());
    Kado::ParamSet rate;
    rate.insert("sample-rate", "");
    ASSERT_TRUE(engine.getParam(rate));
    EXPECT_EQ(rate.find_int("sample-rate", -1), 8000);
    Kado::ParamSet none;
    none.insert("colour", "blue");
    ASSERT_TRUE(engine.getParam(none));
    EXPECT_EQ(none.find_string("colour", ""), "blue");
    EXPECT_NE(engine.find_fe_float_itf("buffer", "primary"), nullptr);
    EXPECT_EQ(engine.find_fe_float_itf("buffer", "quaternary"), nullptr);
    EXPECT_EQ(Error(), "Unable to find  buffer.output.quaternary.itf");
}

// A client's text (a grammar name, a parameter's name or value) reaches the
// library's log records and the error record with its control bytes as
// escapes: a line break in it cannot end a record and forge another.
TEST_F(EngineTest, ClientTextIsLoggedWithItsControlBytesEscaped)
{
    ASSERT_TRUE(Initialize("En_US")) << Error();
    kado_test::LogCapture log("VERBOSE");
    std::string const forged = "\n2026-01-01 ERROR Default: forged";
    std::string const shown = "\\x0a2026-01-01 ERROR Default: forged";
    int const id = Define("g" + forged);
    ASSERT_GE(id, 0) << Error();
    int ids[] = {id};
    ASSERT_TRUE(engine.activateGrammar(1, ids, nullptr, false)) << Error();
    struct Case {
        std::string name, value;
        bool taken;
    } const cases[] = {
        {"speed-vs-accuracy", "5" + forged, false},
        {"speech-complete-timeout", forged, false},
        {"new-call", "true" + forged, false},
        {"silence-detection", "on" + forged, false},
        {"set-state", forged, false},
        {"custom", forged, false},
        {"customer" + forged, "1", false},
        {"custom.En_US.loud" + forged, "1", false},
        {"object_builder" + forged, "1", true},
        {"nobody" + forged, "x" + forged, true},
        {"custom.En_US.loud", "3" + forged, true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(message_text(c.name));
        Kado::ParamSet p;
        p.insert(c.name, c.value);
        EXPECT_EQ(engine.setParam(p), c.taken) << Error();
        if (!c.taken) {
            EXPECT_EQ(Error().find(forged), std::string::npos) << Error();
        }
    }
    // The segment's parameters are traced as it opens.
    ASSERT_TRUE(engine.addAudio(packet.data(), 80, false)) << Error();
    EXPECT_FALSE(log.contains(forged)) << log.text();
    EXPECT_TRUE(log.contains("name: \"g" + shown + "\"")) << log.text();
    EXPECT_TRUE(log.contains("nobody" + shown + "=x" + shown)) << log.text();
    EXPECT_TRUE(log.contains("for speed-vs-accuracy: 5" + shown)) << log.text();
}

}  // namespace
