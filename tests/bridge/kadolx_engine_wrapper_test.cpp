// The engine bridge: its tables and the library log levels, recognition
// set-up, and grammars defined from older grammar packages, over a scripted
// engine; then the tone language's package and grammar packages through the
// real engine.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "../engine/log_fixture.h"
#include "engine_package.h"
#include "grammar_compile.h"
#include "grammar_package.h"
#include "kado_log_capture.h"
#include "kadolx_bridge.h"
#include "kadolx_engine_wrapper.h"
#include "labeler_model.h"
#include "lxgp.h"
#include "masterlogger_kado.h"
#include "resolve.h"
#include "scripted_asr_engine.h"
#include "shared_file_image.h"
#include "test_util.h"
#include "tone_fixture.h"
#include "tone_language.h"

namespace {

using kado_test::ScriptedAsrEngine;
using kado_tools::PackageMember;

// Set by MakeScripted while a wrapper is being constructed and copied by the fixture straight
// afterwards. It is not owned here: the wrapper destroys the engine, and from then on this pointer
// must not be followed.
ScriptedAsrEngine* gEngine = nullptr;

// Stands in for kadolxEngineFactory. The wrapper's constructor calls it with its own callbacks,
// which is how a test can reach the engine that the wrapper made.
KadoLxEngineMade MakeScripted(Kado::AsrEngine::Callbacks* callbacks)
{
    gEngine = new ScriptedAsrEngine(callbacks);
    KadoLxEngineMade made;
    made.engine = gEngine;
    // The error points into the engine object itself, so it is valid only as long as that engine
    // lives.
    made.error = &gEngine->errorInfo;
    return made;
}

// Compiles a three-word grammar to a binary image. The language named in its first line is what
// the bridge later reads as the grammar's language, so tests for a mismatch need only pass another
// name here.
std::string Bgf(const std::string& language)
{
    // The check below is EXPECT because the ASSERT macros return without a value and so do not
    // compile in a function that returns a string. After a failure the caller goes on with
    // whatever the image holds.
    std::string image, error;
    EXPECT_TRUE(kado_tools::WriteBinaryGrammar(
        "language " + language + ";\n<r> = alpha | beta | gamma;\n", true, image, error))
        << error;
    return image;
}

std::string Package(const std::vector<PackageMember>& members)
{
    std::string image, error;
    EXPECT_TRUE(kado_tools::WritePackage(members, image, error)) << error;
    return image;
}

// Packs each value as two bytes in the host's byte order. Only the low 16 bits survive the cast:
// -4 is stored as 0xFFFC, and 0xFFFE stays as it is.
std::string Halves(const std::vector<int>& values)
{
    std::string out;
    for (int v : values) {
        uint16_t h = static_cast<uint16_t>(v);
        out.append(reinterpret_cast<const char*>(&h), 2);
    }
    return out;
}

// Copies the vector's memory, four bytes for each value in the host's byte order. The explicit
// size keeps the zero bytes, which a plain C string would cut at.
std::string Words(const std::vector<uint32_t>& values)
{
    return std::string(reinterpret_cast<const char*>(values.data()), values.size() * 4);
}

// A stack-vocabulary VID over the members below, with one language model;
// extra lines go into the model's stanza.
std::string VidText(const std::string& vocabulary_extra = "", const std::string& model_extra = "")
{
    // A name in brackets refers to a member of the same package, so each one here must match an
    // entry of StackMembers. The vocabulary's extra lines go in before "LM1:" because a line after
    // that heading would belong to the model. Both kinds of extra text must bring their own
    // indentation and line ends.
    return "Vocabulary:\n"
           "    Vocabulary-Type = command\n"
           "    Word-Nums = [wn]\n"
           "    Baseform-Nums = [bn]\n"
           "    Word-Flags = [wf]\n"
           "    Word-Spellings = [sp]\n"
           "    Number-Language-Models = 1\n"
           "    Language-Models = LM1\n" +
           vocabulary_extra +
           "LM1:\n"
           "    Language-Model-Type = ngram\n"
           "    LM-nGram-Index = [ni]\n"
           "    LM-nGram-Data = [nd]\n"
           "    LM-Class-of-Word = [cw]\n"
           "    LM-Class-Size = [cs]\n"
           "    LM-Lambdas = [la]\n" +
           model_extra;
}

// The members of a stack-vocabulary package (besides "bgf" and "vid").
std::vector<PackageMember> StackMembers()
{
    // The expectations in PackageTypesAndEntries are worked out from these bytes, so a change here
    // changes them too. The strings that hold zero bytes are given with their lengths, 3 for "pbc"
    // and 6 for "sp". The 24 bytes of "la" are read back as 2 entries, 12 bytes each.
    return {
        {"bof", Words({0, 3})},
        {"pbc", std::string("\x02\x05\x06", 3)},
        {"fmc", Words({7, 8})},
        {"wn", Halves({1, 0xFFFE, 3})},
        {"bn", Words({0, 1, 2})},
        {"wf", Words({0, 0, 0})},
        {"sp", std::string("a\0b\0c\0", 6)},
        {"ni", "INDEX"},
        {"nd", "DATA"},
        {"cw", Halves({1, 2, 3, 4, 5, 0xFFFF})},
        {"cs", Halves({0, 1, 2, 10, -4, 0})},
        {"la", std::string(24, '\1')},
    };
}

std::string StackPackage(const std::string& vid, const std::string& language = "EnUs")
{
    std::vector<PackageMember> members = {{"bgf", Bgf(language)}, {"vid", vid}};
    for (const PackageMember& m : StackMembers())
        members.push_back(m);
    return Package(members);
}

// A package read as the bridge reads it, in memory.
struct Read {
    // The tests follow pointers held in params after the constructor's local image is gone, so the
    // bytes must live as long as this object. Being declared first, the copy is also destroyed
    // last, after params and vid.
    std::string keep;
    bool ok = false;
    Kado::ParamSet params;
    std::unique_ptr<Resolve> vid;

    // The file name need not exist on disk. The bytes come from memory, and the name only shows up
    // in entries such as "g.file_name" and in the names of externals.
    explicit Read(const std::string& bytes, const std::string& file = "/g/a.pkg",
                  const std::string& name = "g")
        : keep(bytes)
    {
        SharedFileImage image(static_cast<int>(keep.size()), keep.data());
        ok = get_params_from_old_package(&image, params, file, name, vid);
        // The grammar-process handles are the caller's.
        std::vector<void*> handles;
        // The handles are gathered first and closed after the walk. Their entries stay in params,
        // so a test may compare such a pointer with null but must not use it. The 13 is the length
        // of "parse_handle.".
        for (Kado::ParamIter it(params); it; ++it)
            if (it.get_name().compare(0, 13, "parse_handle.") == 0)
                handles.push_back(params.find_ptr(it.get_name(), "void*", nullptr));
        for (void* h : handles)
            lxgpClose(h);
    }
};

// The engine log's lines joined, for failure messages.
std::string Joined(const std::vector<std::string>& lines)
{
    std::string out;
    for (const std::string& line : lines)
        out += line + "\n";
    return out;
}

// Gives each test a new wrapper over a new scripted engine, and a task package on disk whose
// description names one language and two loggers. State that lives outside the wrapper, such as
// the factory and the logger tables, is shared by the whole process and has to be put back by
// hand.
class BridgeTest : public EngineLogTest {
protected:
    void SetUp() override
    {
        EngineLogTest::SetUp();
        kado_test::ensure_master_logger();
        // The factory must be in place before the wrapper is constructed, since the constructor
        // makes the engine. The copy of gEngine has to come after it for the same reason.
        kadolxEngineFactory = MakeScripted;
        wrapper.reset(new KadoLxEngineWrapper());
        engine = gEngine;
        package = dir_.file("task.pkg");
        Kado::ParamSet description;
        description.insert("language", "En_US");
        // The part after "TarnLogger." is the logger's name and the value is its component, so
        // this entry ends up as search mapped to ASRSRCH in loggerComponentsM.
        description.insert("TarnLogger.search", "ASRSRCH");
        description.insert("TarnLogger.front", "ASRSIG");
        kado_test::PackageImage image = kado_test::PackageImage::Make(description, false);
        kado_test::write_file(package, std::string(image.data(), image.size()));
    }
    void TearDown() override
    {
        // The wrapper goes first, while the log set-up of the base fixture still stands. Then the
        // real factory is put back, because BridgeRealEngine builds its wrapper through the same
        // global.
        wrapper.reset();
        kadolxEngineFactory = MakeKadoLxEngine;
        // initialize writes logger names into this static table, so without the clearing they
        // would carry over into the next test.
        Kado::LoggerConfiguration::tlklog_name_array.clear();
        EngineLogTest::TearDown();
    }

    // Returns a reference into the wrapper, so a state kept in a local variable shows later
    // changes and ends with the wrapper.
    KadoLxBridgeState& state() { return BridgeState(*wrapper); }
    std::string write(const std::string& name, const std::string& bytes)
    {
        kado_test::write_file(dir_.file(name), bytes);
        return dir_.file(name);
    }
    // Defines a grammar with the fixed tag 7, which comes back in grammarTagsM. The language
    // argument is a buffer of KADOLX_LANGUAGE_SIZE characters that the bridge fills, or null when
    // the test has no use for it.
    bool define(const std::string& name, const std::string& file, char* language = nullptr,
                int flag = 0)
    {
        return wrapper->Define_Grammar(name.c_str(), file.c_str(), 7, language, flag) == 1;
    }

    std::unique_ptr<KadoLxEngineWrapper> wrapper;
    // Borrowed from the wrapper, and left dangling once the wrapper is reset. That is why
    // DestructionReleasesEverythingOnce looks only at the engine's static counter afterwards.
    ScriptedAsrEngine* engine = nullptr;
    std::string package;
};

// --- the object and the log levels ---------------------------------------------

TEST_F(BridgeTest, ConstructionBuildsTheEngineAndTheComponentTables)
{
    KadoLxBridgeState& s = state();
    ASSERT_NE(s.callbackM, nullptr);
    EXPECT_EQ(engine->callbacks, s.callbackM);
    EXPECT_EQ(s.engineM, engine);
    EXPECT_EQ(s.nbestM, 100);
    EXPECT_EQ(s.rejectionThresholdM, 50);
    EXPECT_EQ(s.promptStartM, -1);
    EXPECT_EQ(s.callbackM->lastAudioTimeM, -1);
    EXPECT_EQ(s.callbackM->noSpeechTimeOutM, -1);

    // Each of the 16 components owns two neighbouring bits, and together they fill the 32-bit word
    // that Set_Log_Level takes. A component's level therefore runs from 0 to 3.
    const std::map<unsigned, std::string> masks = {
        {0xC0000000u, "ASRENG"},  {0x30000000u, "ASRWSI"},  {0x0C000000u, "ASRAUD"},
        {0x03000000u, "ASRSIG"},  {0x00C00000u, "ASRSTCK"}, {0x00300000u, "ASRDM"},
        {0x000C0000u, "ASRLM"},   {0x00030000u, "ASRAW"},   {0x0000C000u, "ASRTRN"},
        {0x00003000u, "ASRNBST"}, {0x00000C00u, "ASRCONF"}, {0x00000300u, "ASRSRCH"},
        {0x000000C0u, "ASRVOC"},  {0x00000030u, "ASRAPI"},  {0x0000000Cu, "ASRSEQ"},
        {0x00000003u, "ASRLAT"}};
    EXPECT_EQ(s.componentMasksM, masks);
    // The component's number stands above a low byte of 0xFF: 0xCFF is number 12, ASRSRCH. Numbers
    // 5 and 6 are not in the table, which the log level test uses for a number without a
    // component.
    const std::map<unsigned, std::string> numbers = {
        {0x1FF, "ASRENG"},   {0x2FF, "ASRWSI"},  {0x3FF, "ASRAUD"},  {0x4FF, "ASRSIG"},
        {0x12FF, "ASRSTCK"}, {0x11FF, "ASRDM"},  {0x7FF, "ASRLM"},   {0x8FF, "ASRAW"},
        {0x9FF, "ASRTRN"},   {0xAFF, "ASRNBST"}, {0xBFF, "ASRCONF"}, {0xCFF, "ASRSRCH"},
        {0xDFF, "ASRVOC"},   {0xEFF, "ASRAPI"},  {0xFFF, "ASRSEQ"},  {0x10FF, "ASRLAT"}};
    EXPECT_EQ(s.componentNumbersM, numbers);
}

TEST_F(BridgeTest, LogLevelsReachEveryLoggerOfAComponent)
{
    auto& levels = Kado::LoggerConfiguration::log_level_array;
    // The level table is static and the fixture does not clear it, so entries from an earlier test
    // have to go before their absence can prove anything.
    levels.erase("search");
    levels.erase("search2");
    levels.erase("front");
    // Before initialize nothing is mapped: nothing changes, the answer is 1.
    EXPECT_EQ(wrapper->Set_Log_Level(0x00000200u), 1);
    EXPECT_EQ(wrapper->Set_Log_MultiLevel(0x0C0F), 1);
    EXPECT_EQ(levels.count("search"), 0u);

    // Adds a second logger to a component that the package already maps. Entries from the
    // parameter file and from the package's description end up in the same table.
    std::string params = write("p.par", "TarnLogger.search2 = ASRSRCH;\n");
    ASSERT_TRUE(wrapper->initialize(package.c_str(), params.c_str(), "En_US", nullptr, ""));
    const std::map<std::string, std::string> mapped = {
        {"front", "ASRSIG"}, {"search", "ASRSRCH"}, {"search2", "ASRSRCH"}};
    EXPECT_EQ(state().loggerComponentsM, mapped);
    EXPECT_EQ(Kado::LoggerConfiguration::tlklog_name_array["search2"], "ASRSRCH");

    // SRCH at level 2, everything else 0.
    EXPECT_EQ(wrapper->Set_Log_Level(0x00000200u), 1);
    EXPECT_EQ(levels["search"], 9);
    EXPECT_EQ(levels["search2"], 9);
    EXPECT_EQ(levels["front"], 0);
    EXPECT_EQ(wrapper->Set_Log_Level(0xFFFFFFFFu), 1);
    EXPECT_EQ(levels["front"], 15);

    // Component 12 (SRCH) at 15: only its first logger.
    EXPECT_EQ(wrapper->Set_Log_Level(0), 1);
    // The high byte of 0x0C0F is component 12 and the low byte is level 15, stored without the
    // conversion that Set_Log_Level makes. In the order of the logger map search comes before
    // search2, so only search gets it.
    EXPECT_EQ(wrapper->Set_Log_MultiLevel(0x0C0F), 1);
    EXPECT_EQ(levels["search"], 15);
    EXPECT_EQ(levels["search2"], 0);
    EXPECT_EQ(levels["front"], 0);
    // A number without a component changes nothing.
    EXPECT_EQ(wrapper->Set_Log_MultiLevel(0x050F), 1);
    EXPECT_EQ(levels["search2"], 0);

    EXPECT_EQ(wrapper->Set_LogId(const_cast<char*>("[sid=1]")), 1);

    // Without a common logger all three answer 0.
    Kado::MasterLogger::releaseCommonLogger();
    EXPECT_EQ(wrapper->Set_Log_Level(0xFFFFFFFFu), 0);
    EXPECT_EQ(wrapper->Set_Log_MultiLevel(0x0C0F), 0);
    EXPECT_EQ(wrapper->Set_LogId(const_cast<char*>("x")), 0);
    EXPECT_EQ(levels["search"], 15);
    // The common logger belongs to the whole process, so it is made again for the tear-down and
    // for the tests that follow.
    kado_test::ensure_master_logger();
}

// --- recognition set-up ----------------------------------------------------------

TEST_F(BridgeTest, InitializeCases)
{
    // The file's single entry shows later that parameters reach the engine: "beam = 3;" comes back
    // from the recorded call as the integer 3.
    std::string params = write("p.par", "beam = 3;\n");
    std::string garbage_file = dir_.file("garbage.pkg");
    {
        Kado::ParamSet d;
        d.insert("x", 1);
        kado_test::PackageImage image = kado_test::PackageImage::Make(d, true);
        kado_test::write_file(garbage_file, std::string(image.data(), image.size()));
    }
    // All cases run on one wrapper, so images and calls are running totals and the order of the
    // rows matters. The four refusals leave both at 0, the adapted model makes them 1, and the
    // plain language makes them 2.
    struct Case {
        const char* what;
        std::string package, params;
        const char* adapted;
        std::string garbage;
        bool result;
        const char* line;
        size_t images;
        size_t calls;
    } const cases[] = {
        {"empty package", "", "", nullptr, "", false, "No package name specified", 0, 0},
        {"unreadable package", dir_.file("none.pkg"), "", nullptr, "", false,
         "Error in the package", 0, 0},
        {"not a package", params, "", nullptr, "", false, "Error in the package", 0, 0},
        {"missing parameter file", package, dir_.file("none.par"), nullptr, "", false,
         "Error in the par file:  ", 0, 0},
        {"adapted model", package, params, "T1", garbage_file, true, "loading language: En_US.T1",
         1, 1},
        {"second garbage model", package, "", nullptr, garbage_file, true,
         "Second attempt to load a garbage model for language En_US ignored", 2, 2},
    };
    for (const Case& c : cases) {
        // Throws away the lines logged so far, so that the check after the call sees only what
        // this case logged.
        capture();
        bool result = wrapper->initialize(c.package.c_str(), c.params.c_str(), "En_US", c.adapted,
                                          c.garbage.c_str());
        EXPECT_EQ(result, c.result) << c.what;
        EXPECT_TRUE(capture().has_line(c.line)) << c.what;
        // The garbage package does not count here: the adapted case loads a task package and a
        // garbage package and still gives 1. The garbage image is held in garbageModelsM instead.
        EXPECT_EQ(state().packageImagesM.size(), c.images) << c.what;
        EXPECT_EQ(engine->initializations.size(), c.calls) << c.what;
    }
    // The adapted model's call: the engine language and the garbage model.
    ASSERT_GE(engine->initializations.size(), 1u);
    // The engine's name for the language is the language, a dot and the adapted model. Without an
    // adapted model it is the plain language name.
    EXPECT_EQ(engine->initializations[0].second.find_string("language", ""), "En_US.T1");
    EXPECT_EQ(engine->initializations[0].second.find_int("beam", 0), 3);
    auto languages = state().engineLanguagesM;
    ASSERT_EQ(languages.size(), 2u);
    // Both engine languages belong to En_US, and the one made by the earlier call comes first.
    EXPECT_EQ(languages.begin()->second, "En_US.T1");
    // The garbage model was given along with T1 but is recorded under the plain language. That is
    // why the last case, which has no adapted model, is already a second attempt for En_US.
    ASSERT_EQ(state().garbageModelsM.count("En_US"), 1u);
    EXPECT_EQ(state().garbageModelsM["En_US"].name, "En_US.common");
    EXPECT_NE(state().garbageModelsM["En_US"].image, nullptr);
}

// Every session of a task initialises its language: an initialisation
// that fails keeps neither the package's mapping nor its open file, so
// that sessions opened again and again on a task that cannot be set up
// do not use up the server's files.  Only a composition the engine took
// keeps its package.
TEST_F(BridgeTest, AFailedInitializationKeepsNoPackageOpen)
{
    // Sets up En_US with this package and no parameter file. The cases that name En_US again
    // differ from it in one of the two, so the engine is asked and can refuse.
    ASSERT_TRUE(wrapper->initialize(package.c_str(), "", "En_US", nullptr, ""));
    std::string params = write("p.par", "beam = 3;\n");
    // The bytes are the same but the file is another, and it is the file that makes it another
    // package for the language.
    std::string other = write("other.pkg", kado_test::read_file(package));
    std::string not_garbage = write("garbage.pkg", "not a package");
    struct Case {
        const char* what;
        std::string package, params, garbage;
        const char* language;
        bool engineAccepts;
        const char* format;  // the audio format the engine answers
        size_t kept;         // images added
    } const cases[] = {
        {"not a package", params, "", "", "De_DE", true, "", 0},
        {"missing parameter file", package, dir_.file("none.par"), "", "De_DE", true, "", 0},
        {"broken garbage model", package, "", not_garbage, "De_DE", true, "", 0},
        {"engine refuses another package", other, "", "", "En_US", false, "", 0},
        {"engine refuses other parameters", package, params, "", "En_US", false, "", 0},
        {"audio format not fed", package, "", "", "Fr_FR", true, "mu_law", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        engine->initializeResult = c.engineAccepts;
        engine->initializeMessage = "refused";
        engine->answers["audio_format"] = c.format;
        // The three counts are taken anew for each case, because the audio format case adds images
        // that stay to the end of the test.
        const size_t images = state().packageImagesM.size();
        const uint32_t mapped = _CurrentSharedUsage;
        const int open = kado_test::open_descriptors();
        // A count of zero would make the later comparison of open descriptors prove nothing.
        ASSERT_GT(open, 0);
        // One failure could hide behind something set up once and then used again. Three in a row
        // make anything left behind by each call add up.
        for (int round = 0; round < 3; ++round)
            EXPECT_FALSE(wrapper->initialize(c.package.c_str(), c.params.c_str(), c.language,
                                             nullptr, c.garbage.c_str()));
        if (c.kept == 0) {
            EXPECT_EQ(state().packageImagesM.size(), images);
            EXPECT_EQ(_CurrentSharedUsage, mapped);
            EXPECT_EQ(kado_test::open_descriptors(), open);
        } else {
            // Since the refused language is not recorded, each round asks the engine again and
            // keeps another image: three rounds with 1 kept give 3 more.
            EXPECT_EQ(state().packageImagesM.size(), images + 3 * c.kept);
        }
        // The one entry for En_US is from the first call of the test. None of the failed calls
        // adds a language or takes that entry away.
        EXPECT_EQ(state().engineLanguagesM.count(c.language),
                  c.language == std::string("En_US") ? 1u : 0u);
    }
    // A garbage model that could not be read is not the language's.
    EXPECT_EQ(state().garbageModelsM.count("De_DE"), 0u);
}

TEST_F(BridgeTest, EngineFailureStillMapsTheLoggers)
{
    engine->initializeResult = false;
    engine->initializeMessage = "no composition";
    // The call fails because of the engine alone, as the package is sound. The logger table is
    // checked afterwards to show that the mapping does not depend on the engine's answer.
    EXPECT_FALSE(wrapper->initialize(package.c_str(), "", "En_US", nullptr, ""));
    Captured c = capture();
    EXPECT_TRUE(c.has_line("Error in kado engine initialization: no composition"));
    EXPECT_TRUE(state().engineLanguagesM.empty());
    EXPECT_EQ(state().loggerComponentsM["search"], "ASRSRCH");
}

// Every session of a language initialises it again: from the same package
// and parameter file the composition the engine holds is used again (the
// engine is asked once), from another package the engine is asked and its
// refusal answered.
TEST_F(BridgeTest, RepeatedInitializationOfALanguage)
{
    std::string params = write("p.par", "beam = 3;\n");
    std::string garbage_file = dir_.file("garbage.pkg");
    {
        Kado::ParamSet d;
        d.insert("x", 1);
        kado_test::PackageImage image = kado_test::PackageImage::Make(d, true);
        kado_test::write_file(garbage_file, std::string(image.data(), image.size()));
    }
    std::string other = dir_.file("other.pkg");
    kado_test::write_file(other, kado_test::read_file(package));
    // The same package reached through another name is the same package.
    std::string same = dir_.file("sub/../task.pkg");
    // The directory has to exist before the path is used, since "sub/.." cannot be resolved
    // through a directory that is not there.
    ASSERT_EQ(mkdir(dir_.file("sub").c_str(), 0700), 0);

    // The totals of calls and images run on from row to row. Only the first row and the two with
    // another package or other parameters reach the engine, which takes calls from 1 to 2 to 3,
    // while images stays at 1.
    struct Case {
        const char* what;
        std::string package, params, garbage;
        bool engineAccepts, result;
        const char* line;
        size_t calls, images;
    } const cases[] = {
        {"first", package, params, "", true, true, "loading language: En_US", 1, 1},
        {"second, a garbage model", package, params, garbage_file, true, true,
         "Loading garbage model", 1, 1},
        {"third, another garbage model", same, params, garbage_file, true, true,
         "Second attempt to load a garbage model for language En_US ignored", 1, 1},
        {"another package", other, params, "", false, false,
         "Error in kado engine initialization: language En_US is already initialized", 2, 1},
        {"other parameters", package, "", "", false, false,
         "Error in kado engine initialization: language En_US is already initialized", 3, 1},
        {"the first again", package, params, "", false, true, "loading language: En_US", 3, 1},
    };
    for (const Case& c : cases) {
        engine->initializeResult = c.engineAccepts;
        engine->initializeMessage = "language En_US is already initialized";
        // Emptied before each call, so that the entry found afterwards was written by this call
        // and not by an earlier one.
        state().loggerComponentsM.clear();
        capture();
        EXPECT_EQ(wrapper->initialize(c.package.c_str(), c.params.c_str(), "En_US", nullptr,
                                      c.garbage.c_str()),
                  c.result)
            << c.what;
        Captured log = capture();
        EXPECT_TRUE(log.has_line(c.line)) << c.what << "\n" << Joined(log.lines);
        EXPECT_EQ(engine->initializations.size(), c.calls) << c.what;
        EXPECT_EQ(state().packageImagesM.size(), c.images) << c.what;
        // The loggers are mapped by every call.
        EXPECT_EQ(state().loggerComponentsM["search"], "ASRSRCH") << c.what;
        // One pair for the one engine language, from the first package.
        ASSERT_EQ(state().engineLanguagesM.size(), 1u) << c.what;
        EXPECT_EQ(state().engineLanguagesM.begin()->second, "En_US") << c.what;
    }
    EXPECT_EQ(state().garbageModelsM.count("En_US"), 1u);
    // An adapted model is another engine language: the engine is asked.
    engine->initializeResult = true;
    // The first call with T1 takes the engine calls from 3 to 4. The second finds the composition
    // of En_US.T1 and leaves them at 4, so the reuse works for each engine language by itself.
    EXPECT_TRUE(wrapper->initialize(package.c_str(), params.c_str(), "En_US", "T1", ""));
    EXPECT_EQ(engine->initializations.size(), 4u);
    EXPECT_EQ(state().engineLanguagesM.size(), 2u);
    EXPECT_TRUE(wrapper->initialize(package.c_str(), params.c_str(), "En_US", "T1", ""));
    EXPECT_EQ(engine->initializations.size(), 4u);
    EXPECT_EQ(state().engineLanguagesM.size(), 2u);
}

// --- package reading ---------------------------------------------------------------

class PackageReading : public EngineLogTest {
protected:
    // Needs no wrapper and no engine, because the tests call the package reader directly through
    // Read. The logger is made because refused packages are reported through it.
    void SetUp() override
    {
        EngineLogTest::SetUp();
        kado_test::ensure_master_logger();
    }
};

TEST_F(PackageReading, PackageTypesAndEntries)
{
    // "fsm" wins over "vid" and "fsg".
    {
        Read r(Package({{"bgf", Bgf("EnUs")}, {"fsm", "GRAPH"}, {"vid", "x"}, {"fsg", "y"}}));
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.params.find_string("g.package_type", ""), "viterbi_televit");
        EXPECT_EQ(r.params.find_string("g.language", ""), "EnUs");
        EXPECT_EQ(r.params.find_string("g.file_name", ""), "/g/a.pkg");
        EXPECT_EQ(r.params.find_int("g.graph_file.length", 0), 5);
        // The member has no terminating zero, so its text must be taken with the length 5 from the
        // entry beside it.
        const char* graph =
            static_cast<const char*>(r.params.find_ptr("g.graph_file.data", "void*", nullptr));
        ASSERT_NE(graph, nullptr);
        EXPECT_EQ(std::string(graph, 5), "GRAPH");
        EXPECT_EQ(r.params.find_string("g.builder_type", ""), "package");
    }
    // An empty "fsm" with a VID: the stack vocabulary.
    {
        // Being present is not enough for "fsm" to decide the type. With a length of 0 it is
        // passed over and the VID is used.
        std::vector<PackageMember> members = {
            {"bgf", Bgf("EnUs")}, {"fsm", ""}, {"vid", VidText()}};
        for (const PackageMember& m : StackMembers())
            members.push_back(m);
        Read r(Package(members));
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.params.find_string("g.package_type", ""), "slm_stack");
        EXPECT_EQ(r.params.find_string("g.Vocabulary-Type", ""), "command");
        EXPECT_EQ(r.params.find_string("g.resolve_file_name", ""), "/g/a.pkg");
        // "Word-Nums" widened as unsigned 16-bit items.
        ASSERT_EQ(r.params.find_int("g.lexeme_to_word.length", 0), 3);
        const uint32_t* words = static_cast<const uint32_t*>(
            r.params.find_ptr("g.lexeme_to_word.data", "int*", nullptr));
        ASSERT_NE(words, nullptr);
        // Widening with the sign would give 0xFFFFFFFE here instead of 0xFFFE.
        EXPECT_EQ(words[1], 0xFFFEu);
        // This length counts bytes, 8 for the two words of "fmc", while the widened table above
        // counts its 3 items. The default of -1 differs from the expected values here and below,
        // so a missing entry cannot pass for a real one.
        EXPECT_EQ(r.params.find_int("g.fmc.length", -1), 8);
        EXPECT_EQ(r.params.find_int("g.num_externals", -1), 0);
        EXPECT_TRUE(r.params.find_bool("g.BsfPool.Standard_Baseforms.from_package", false));
        EXPECT_EQ(r.params.find_string("g.BsfPool.Standard_Baseforms.File-Prefix", ""), "/g/a.pkg");
        EXPECT_EQ(r.params.find_int("g.BsfPool.Standard_Baseforms.Baseforms.length", 0), 3);
        // The language model: classes and class sizes.
        EXPECT_EQ(r.params.find_int("g.language_model.number_of_language_models", 0), 1);
        EXPECT_EQ(r.params.find_string("g.language_model.0.lm_model", ""), "3-gram");
        EXPECT_EQ(r.params.find_int("g.language_model.0.lm_ngram_index.length", 0), 5);
        EXPECT_EQ(r.params.find_string("g.language_model.0.lm_ngram_index.file_name", ""), "[ni]");
        const uint32_t* classes = static_cast<const uint32_t*>(
            r.params.find_ptr("g.language_model.0.lm_class_of_word.data", "int*", nullptr));
        ASSERT_NE(classes, nullptr);
        // The entry for class 4 in "cs" is negative, -4, and words of that class get the bit
        // 0x100000, which makes 0x100004. The 16-bit 0xFFFF does not stay as it is but becomes
        // 0x1FFFFF.
        const std::vector<uint32_t> want_classes = {1, 2, 3, 4 | 0x100000u, 5, 0x1FFFFF};
        EXPECT_EQ(std::vector<uint32_t>(classes, classes + 6), want_classes);
        const int16_t* sizes = static_cast<const int16_t*>(
            r.params.find_ptr("g.language_model.0.lm_in_class_probs.data", "PROB_TYPE*", nullptr));
        ASSERT_NE(sizes, nullptr);
        EXPECT_EQ(r.params.find_int("g.language_model.0.lm_in_class_probs.length", 0), 6);
        // The numbers fit minus 256 times the base-10 logarithm of the size without its sign: 2
        // gives -77, 10 gives -256, -4 gives -154 and 1 gives 0. A size of 0 has no logarithm: the
        // one in first place gives 0, the one in last place -32512.
        const std::vector<int16_t> want_sizes = {0, 0, -77, -256, -154, -32512};
        EXPECT_EQ(std::vector<int16_t>(sizes, sizes + 6), want_sizes);
        EXPECT_EQ(r.params.find_int("g.language_model.0.lm_lambdas.length", 0), 2);
        // The VID text names neither this fraction nor the sentence boundary number, so 0.05 and
        // -1 are what the reader fills in by itself. The fraction is compared with a tolerance
        // because 0.05 has no exact binary form.
        EXPECT_NEAR(r.params.find_float("g.language_model.0.lm_out_of_vocab_fraction", 0), 0.05,
                    1e-6);
        EXPECT_EQ(r.params.find_int("g.language_model.0.lm_sentence_boundary_number", 0), -1);
    }
    // 32-bit classes are read in place; marking a class copies them first,
    // so the package's bytes never change.
    {
        std::string vid = VidText();
        // The 16 characters replaced are the key itself. The key with the extra L announces 32-bit
        // classes, so the "cw" member has to be written with Words instead of Halves.
        vid.replace(vid.find("LM-Class-of-Word"), 16, "LM-ClassL-of-Word");
        std::vector<PackageMember> members = {{"bgf", Bgf("EnUs")}, {"vid", vid}};
        for (const PackageMember& m : StackMembers())
            members.push_back(m.name == "cw" ? PackageMember{"cw", Words({4, 4, 2})} : m);
        const std::string bytes = Package(members);
        Read r(bytes);
        ASSERT_TRUE(r.ok);
        // Read holds its own copy of the package, so a class marked in place would make it differ
        // from the bytes kept here.
        EXPECT_EQ(r.keep, bytes);
        const uint32_t* classes = static_cast<const uint32_t*>(
            r.params.find_ptr("g.language_model.0.lm_class_of_word.data", "int*", nullptr));
        ASSERT_NE(classes, nullptr);
        // Both words of class 4 are marked and the word of class 2 is not, by the same "cs" table
        // as above, where class 4 has the size -4.
        EXPECT_EQ(std::vector<uint32_t>(classes, classes + 3),
                  (std::vector<uint32_t>{4 | 0x100000u, 4 | 0x100000u, 2}));
    }
    // A finite-state grammar: empty tables are accepted.
    {
        // Only "fsg" has to hold something: BrokenPackagesAreRefused shows the same member refused
        // when it is empty. The tables around it may have length 0 but are still present.
        Read r(Package({{"bgf", Bgf("EnUs")},
                        {"fsg", "F"},
                        {"bof", ""},
                        {"pbc", ""},
                        {"fmc", ""},
                        {"l2w", ""},
                        {"tlb", ""}}));
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.params.find_string("g.package_type", ""), "fsg_stack");
        EXPECT_EQ(r.params.find_int("g.fmc.length", -1), 0);
        EXPECT_EQ(r.params.find_int("g.tlb.length", -1), 0);
    }
}

TEST_F(PackageReading, ExternalsAndLanguageModelLimits)
{
    std::string external = Package({{"bgf", Bgf("EnUs")},
                                    {"fsg", "F"},
                                    {"bof", ""},
                                    {"pbc", ""},
                                    {"fmc", ""},
                                    {"l2w", ""},
                                    {"tlb", "T"}});
    // Builds a stack-vocabulary package that carries another whole package as its member "ext".
    // The lines go into the model's stanza, where "digits" becomes the name of the external in the
    // entries.
    auto withExternal = [&](const std::string& ext_bytes) {
        std::vector<PackageMember> members = {
            {"bgf", Bgf("EnUs")}, {"vid", VidText("", "Default-Externals:\n    digits = [ext]\n")}};
        for (const PackageMember& m : StackMembers())
            members.push_back(m);
        members.push_back({"ext", ext_bytes});
        return Package(members);
    };
    {
        Read r(withExternal(external));
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.params.find_int("g.num_externals", 0), 1);
        // The external's file name is the outer file followed by the member's name in brackets.
        // The length limit tested further down applies to this whole name.
        EXPECT_EQ(r.params.find_string("g.externals.digits.file_name", ""), "/g/a.pkg[ext]");
        EXPECT_EQ(r.params.find_int("g.externals.digits.tlb.length", 0), 1);
        // Read has already closed this handle. Only the fact that one was recorded can be checked,
        // not what it holds.
        EXPECT_NE(r.params.find_ptr("parse_handle.g.externals.digits", "void*", nullptr), nullptr);
    }
    // An external of another language, without "bgf", that is no package, or
    // without "fsg".
    EXPECT_FALSE(Read(withExternal(Package({{"bgf", Bgf("DeDe")},
                                            {"fsg", "F"},
                                            {"bof", ""},
                                            {"pbc", ""},
                                            {"fmc", ""},
                                            {"l2w", ""},
                                            {"tlb", ""}})))
                     .ok);
    EXPECT_FALSE(
        Read(withExternal(Package(
                 {{"fsg", "F"}, {"bof", ""}, {"pbc", ""}, {"fmc", ""}, {"l2w", ""}, {"tlb", ""}})))
            .ok);
    EXPECT_FALSE(Read(withExternal("not a package")).ok);
    EXPECT_FALSE(Read(withExternal(Package({{"bgf", Bgf("EnUs")},
                                            {"bof", ""},
                                            {"pbc", ""},
                                            {"fmc", ""},
                                            {"l2w", ""},
                                            {"tlb", ""}})))
                     .ok);
    // An external whose whole name would be longer than a file name can be.
    {
        capture();
        // The outer name has 3 + 4090 + 4 = 4097 characters and 4102 with "[ext]", which is over
        // the limit of 4096. The name with 4080 letters comes to 4092 and fits.
        const std::string longName = "/g/" + std::string(4090, 'n') + ".pkg";
        EXPECT_TRUE(Read(withExternal(external), "/g/" + std::string(4080, 'n') + ".pkg").ok);
        EXPECT_FALSE(Read(withExternal(external), longName).ok);
        EXPECT_TRUE(capture().has_line(
            "    extract_params_for_embedded_grammar: external file name longer than 4096 "
            "characters"));
    }

    // Two models announced, one named.
    {
        capture();
        std::string vid = VidText();
        // Only the announced number changes, and the list still names LM1 alone. The model that is
        // there is read under index 0 in spite of the complaint.
        vid.replace(vid.find("Number-Language-Models = 1"), 26, "Number-Language-Models = 2");
        Read r(StackPackage(vid));
        EXPECT_TRUE(r.ok);  // the language models do not decide the reading
        EXPECT_TRUE(capture().has_line("extract_params_for_lm, found 1 vocabs, expected 2"));
        EXPECT_EQ(r.params.find_string("g.language_model.0.lm_type", ""), "ngram");
    }
    // Refused, not guessed: a list over 207 characters, an index file that
    // is no member, a table outside the package.
    {
        std::string vid = VidText();
        // The search text includes "LM1" so that it does not stop at "Number-Language-Models = 1",
        // which stands earlier. The new list has 4 + 204 = 208 characters, one more than the
        // limit.
        vid.replace(vid.find("Language-Models = LM1"), 21,
                    "Language-Models = LM1 " + std::string(204, 'x'));
        capture();
        Read r(StackPackage(vid));
        EXPECT_TRUE(r.ok);
        // The package as a whole still reads, but the model has left no entry.
        EXPECT_FALSE(r.params.find("g.language_model.0.lm_type")) << Joined(capture().lines);
    }
    // A plain file name, an absolute path and a bracket that is not closed: none of them names a
    // member, so the table is not looked up on disk and the read fails.
    for (const char* table : {"    Word-Flags = wf.bin\n", "    Word-Flags = /etc/passwd\n",
                              "    Word-Flags = [wf\n"}) {
        std::string vid = VidText();
        // Replaces the whole line of 22 characters with its line end, so each of the texts above
        // has to bring its own.
        vid.replace(vid.find("    Word-Flags = [wf]\n"), 22, table);
        EXPECT_FALSE(Read(StackPackage(vid)).ok) << table;
    }
    {
        std::string vid = VidText();
        vid.replace(vid.find("    LM-nGram-Index = [ni]\n"), 26, "    LM-nGram-Index = ni.bin\n");
        // An index that is no member fails the whole read, unlike the two faults in the model list
        // above, which only cost the model.
        EXPECT_FALSE(Read(StackPackage(vid)).ok);
    }
}

TEST_F(PackageReading, BrokenPackagesAreRefused)
{
    std::string good = Package({{"bgf", Bgf("EnUs")}, {"fsm", "GRAPH"}});
    // Overwrites one 32-bit word in a copy, so each case starts from the same good package. The
    // word at offset 4 is the directory's size and the one at 20 is an end offset.
    auto edit = [&](size_t offset, uint32_t value) {
        std::string bytes = good;
        std::memcpy(&bytes[offset], &value, 4);
        return bytes;
    };
    struct Case {
        const char* what;
        std::string bytes;
    } const cases[] = {
        {"directory size 4", edit(4, 4)},
        {"directory past the file", edit(4, static_cast<uint32_t>(good.size() + 8))},
        {"end offset past the file", edit(20, static_cast<uint32_t>(good.size() + 1))},
        {"decreasing offsets", edit(20, 26)},
        {"directory of 8 bytes", edit(4, 8)},
        {"not a package", "LBG2 nothing like a package"},
        {"empty", ""},
        {"empty bgf", Package({{"bgf", ""}, {"fsm", "GRAPH"}})},
        {"empty fsg", Package({{"bgf", Bgf("EnUs")}, {"fsg", ""}})},
        {"no type", Package({{"bgf", Bgf("EnUs")}, {"fmc", ""}})},
        {"stack vocabulary without pbc",
         Package({{"bgf", Bgf("EnUs")}, {"vid", VidText()}, {"bof", ""}})},
    };
    for (const Case& c : cases) {
        capture();
        EXPECT_FALSE(Read(c.bytes).ok) << c.what;
        // A directory that does not fit the file is reported with the file.
        const std::string what = c.what;
        // The case's own text decides whether the log number is checked, so rewording a case can
        // switch the check on or off. "directory of 8 bytes" is kept out by name: it is refused
        // like the rest, but its log number is not looked at.
        bool misfit = what.find("directory of") == std::string::npos &&
                      (what.find("directory") != std::string::npos ||
                       what.find("offset") != std::string::npos);
        if (misfit) {
            EXPECT_EQ(capture().numbers(), (std::vector<int>{97})) << c.what;
        }
    }
}

// --- grammar definition ---------------------------------------------------------------

TEST_F(BridgeTest, DefineGrammarRecordsHandlesPerEngineLanguage)
{
    // Two compositions for one language, known to the engine as EnUs and EnUs.T1. One definition
    // by the caller therefore turns into two in the engine.
    ASSERT_TRUE(wrapper->initialize(package.c_str(), "", "EnUs", nullptr, ""));
    ASSERT_TRUE(wrapper->initialize(package.c_str(), "", "EnUs", "T1", ""));
    std::string file = write("g.pkg", Package({{"bgf", Bgf("EnUs")}, {"fsm", "GRAPH"}}));
    char language[KADOLX_LANGUAGE_SIZE] = "";
    ASSERT_TRUE(define("g", file, language));
    // The caller gets the grammar's own language and not an engine language with an adapted model
    // behind it.
    EXPECT_STREQ(language, "EnUs");
    KadoLxBridgeState& s = state();
    ASSERT_EQ(engine->definitions.size(), 2u);
    // New handles go in at the front, so the list runs from the newest to the oldest.
    EXPECT_EQ(s.definedHandlesM, (std::list<int>{2, 1}));
    EXPECT_EQ(s.grammarNamesM[1], "g");
    EXPECT_EQ(s.grammarNamesM[2], "g");
    // Language, image and parse handle are kept once for each grammar name, while names, tags and
    // the text flag are kept for each handle. Both handles share the one image.
    EXPECT_EQ(s.grammarLanguagesM.size(), 1u);
    EXPECT_EQ(s.grammarImagesM.size(), 1u);
    EXPECT_EQ((s.grammarHandlesM[{"EnUs.T1", "g"}]), 2);
    EXPECT_EQ(s.grammarTagsM[2], 7);
    EXPECT_FALSE(s.textVocabularyM[1]);
    EXPECT_NE(s.parseHandlesM["g"], nullptr);
    // The engine got the graph in place and the engine language.
    EXPECT_EQ(engine->definitions[1].params.find_string("g.language", ""), "EnUs.T1");
    // The parse handle stays with the bridge in parseHandlesM and is taken out of what the engine
    // is given.
    EXPECT_EQ(engine->definitions[1].params.find_ptr("parse_handle.g", "void*", nullptr), nullptr);
    const char* graph = static_cast<const char*>(
        engine->definitions[0].params.find_ptr("g.graph_file.data", "void*", nullptr));
    ASSERT_NE(graph, nullptr);
    // "fsm" is the last member of the package, so its 5 bytes end exactly where the image ends.
    // This holds only if the engine was given a pointer into the mapped image and not a copy.
    EXPECT_EQ(graph + 5, s.grammarImagesM["g"]->data + s.grammarImagesM["g"]->length);

    // A name already defined: nothing changes.
    EXPECT_FALSE(define("g", file));
    EXPECT_EQ(engine->definitions.size(), 2u);
    EXPECT_EQ(s.definedHandlesM.size(), 2u);
}

// The engine makes a composition it sets up the active one: while a
// grammar is enabled, the composition of the one enabled last is made
// active again (also when the new composition's audio format is refused),
// so that its utterances are still searched with the enabled grammars.
// Without an enabled grammar, or with the composition already there,
// nothing is asked.
TEST_F(BridgeTest, SettingUpALanguageKeepsTheEnabledGrammarsActive)
{
    ASSERT_TRUE(wrapper->initialize(package.c_str(), "", "EnUs", nullptr, ""));
    ASSERT_TRUE(wrapper->initialize(package.c_str(), "", "EnUs", "T0", ""));
    EXPECT_TRUE(engine->activations.empty()) << "nothing enabled";
    std::string file = write("g.pkg", Package({{"bgf", Bgf("EnUs")}, {"fsm", "GRAPH"}}));
    ASSERT_TRUE(define("g", file));
    // The second grammar has the same bytes under another file and name, so that the one enabled
    // last can be told from the one enabled before it.
    ASSERT_TRUE(define("h", write("h.pkg", kado_test::read_file(file))));
    ASSERT_TRUE(wrapper->Enable_Vocab("h"));
    ASSERT_TRUE(wrapper->Enable_Vocab("g"));
    // The newest enabled handle stands at the back here, while definedHandlesM has its newest at
    // the front.
    const int last = state().enabledHandlesM.back();
    struct Case {
        const char* what;
        const char* adapted;
        const char* format;
        bool result;
        size_t activations;
    } const cases[] = {
        {"a new composition", "T1", "", true, 1},
        {"the same composition again", "T1", "", true, 0},
        {"an audio format not fed", "T2", "mulaw", false, 1},
    };
    for (const Case& c : cases) {
        engine->answers["audio_format"] = c.format;
        // Cleared for each case, so the expected numbers are counts for one call and not running
        // totals.
        engine->activations.clear();
        EXPECT_EQ(wrapper->initialize(package.c_str(), "", "EnUs", c.adapted, ""), c.result)
            << c.what;
        ASSERT_EQ(engine->activations.size(), c.activations) << c.what;
        if (c.activations) {
            // The engine is asked with this one handle and not with the list of all enabled ones.
            EXPECT_EQ(engine->activations[0].first, std::vector<int>{last}) << c.what;
        }
    }
}

TEST_F(BridgeTest, DefineGrammarFailures)
{
    ASSERT_TRUE(wrapper->initialize(package.c_str(), "", "EnUs", nullptr, ""));
    ASSERT_TRUE(wrapper->initialize(package.c_str(), "", "EnUs", "T1", ""));
    KadoLxBridgeState& s = state();
    // Taken after both initialisations, whose package stays mapped. Each failed definition has to
    // bring the shared usage back to exactly this value.
    uint32_t mapped = _CurrentSharedUsage;

    // The second engine language refuses: the first handle is unloaded.
    engine->refuseLanguages = {"EnUs.T1"};
    std::string file = write("g.pkg", Package({{"bgf", Bgf("EnUs")}, {"fsm", "GRAPH"}}));
    capture();
    EXPECT_FALSE(define("g", file));
    Captured c = capture();
    EXPECT_TRUE(c.has_line("Unabled to define grammar \"g\" with language \"EnUs.T1\""));
    EXPECT_EQ(c.numbers(), (std::vector<int>{179}));
    EXPECT_EQ(engine->unloaded, (std::vector<int>{1}));
    EXPECT_TRUE(s.definedHandlesM.empty());
    EXPECT_TRUE(s.grammarNamesM.empty());
    EXPECT_TRUE(s.grammarImagesM.empty());
    EXPECT_TRUE(s.grammarLanguagesM.empty());
    EXPECT_TRUE(s.parseHandlesM.empty());
    EXPECT_EQ(_CurrentSharedUsage, mapped);
    // The refusal is lifted, so that the failures that follow have only their own causes.
    engine->refuseLanguages.clear();

    // No engine language for the grammar's: the language is given all the same.
    std::string other = write("o.pkg", Package({{"bgf", Bgf("DeDe")}, {"fsm", "GRAPH"}}));
    char language[KADOLX_LANGUAGE_SIZE] = "";
    // Both engine languages belong to EnUs, so none is left for a DeDe grammar. The buffer is
    // filled before that is found out, which lets the caller name the language that did not fit.
    EXPECT_FALSE(define("o", other, language));
    EXPECT_STREQ(language, "DeDe");
    c = capture();
    EXPECT_TRUE(c.has_line("Define_Grammar: Grammar language MISMATCH!"));
    EXPECT_EQ(c.numbers(), (std::vector<int>{179}));

    // A package that cannot be read never reaches the engine.
    size_t calls = engine->definitions.size();
    std::string broken = write("b.pkg", Package({{"bgf", ""}, {"fsm", "GRAPH"}}));
    EXPECT_FALSE(define("b", broken));
    EXPECT_TRUE(capture().has_line("No BGF found in grammar package!"));
    std::string no_type = write("n.pkg", Package({{"bgf", Bgf("EnUs")}, {"fmc", ""}}));
    EXPECT_FALSE(define("n", no_type));
    // A package without a usable type is logged as 97, the number for trouble with the file. The
    // two failures above, which concern the engine and the language, are logged as 179.
    EXPECT_EQ(capture().numbers(), (std::vector<int>{97}));
    EXPECT_FALSE(define("m", dir_.file("missing.pkg")));
    EXPECT_TRUE(capture().has_line("Define_Grammar: Shared file image FAILED due to open failed!"));
    EXPECT_EQ(engine->definitions.size(), calls);
    EXPECT_EQ(_CurrentSharedUsage, mapped);
    EXPECT_TRUE(s.parseHandlesM.empty());
}

TEST_F(BridgeTest, StackVocabularyOptionsAndGarbageModel)
{
    // A garbage package whose graph lies below "EnUs.common".
    std::string garbage_file = dir_.file("garbage.pkg");
    {
        Kado::PackageBuilder root;
        Kado::PackageBuilder* file = root._addComponent("FILE", nullptr, 0, true, true);
        // The component must be named after the language with ".common" behind it, since that is
        // the name under which the bridge looks for a garbage model.
        file->copyComponent("AAAA", "MINI", 4, "EnUs.common");
        // The size is asked for only after the last component has been added, because the buffer
        // has to hold the finished tree.
        std::vector<char> bytes(static_cast<size_t>(root.size()));
        root.dump(bytes.data(), root.size());
        kado_test::write_file(garbage_file, std::string(bytes.data(), bytes.size()));
    }
    ASSERT_TRUE(wrapper->initialize(package.c_str(), "", "EnUs", nullptr, garbage_file.c_str()));
    std::string file = write("s.pkg", StackPackage(VidText()));
    // The VID says "command", and the flag turns that into "text" for this definition. The package
    // file is not touched.
    ASSERT_TRUE(define("s", file, nullptr, KADOLX_DEFINE_FLAG));
    ASSERT_EQ(engine->definitions.size(), 1u);
    const Kado::ParamSet& p = engine->definitions[0].params;
    EXPECT_EQ(p.find_string("s.Vocabulary-Type", ""), "text");
    EXPECT_TRUE(state().textVocabularyM[1]);
    EXPECT_EQ(state().vidResolversM.count("s"), 1u);
    // The garbage model's entries below the grammar's name.
    bool below = false;
    // The walk looks for any entry with this prefix of 18 characters. The garbage model is found
    // under the grammar's name "s" and not under its own name EnUs.common.
    for (Kado::ParamIter it(p); it; ++it)
        below = below || it.get_name().compare(0, 18, "s.mini_graph_file.") == 0;
    // The lambda runs only when the check fails, and then lists the names of all entries.
    EXPECT_TRUE(below) << [&] {
        std::string names;
        for (Kado::ParamIter it(p); it; ++it)
            names += it.get_name() + "\n";
        return names;
    }();
    EXPECT_TRUE(capture().has_line("Using garbage model EnUs.common for grammar s"));

    // A graph grammar ignores the option.
    std::string graph = write("v.pkg", Package({{"bgf", Bgf("EnUs")}, {"fsm", "GRAPH"}}));
    ASSERT_TRUE(define("v", graph, nullptr, KADOLX_DEFINE_FLAG));
    // There is one engine language here, so the second definition received handle 2.
    EXPECT_FALSE(state().textVocabularyM[2]);
}

TEST_F(BridgeTest, DestructionReleasesEverythingOnce)
{
    // Taken before anything is mapped, so the final comparison covers the task package as well as
    // both grammars.
    uint32_t before = _CurrentSharedUsage;
    ASSERT_TRUE(wrapper->initialize(package.c_str(), "", "EnUs", nullptr, ""));
    ASSERT_TRUE(define("a", write("a.pkg", Package({{"bgf", Bgf("EnUs")}, {"fsm", "G"}}))));
    std::string stack = dir_.file("s.pkg");
    // The stack package with an external.
    {
        // The external gives the grammar a second parse handle, which is kept in
        // externalParseHandlesM apart from the grammar's own and has to be released too.
        std::vector<PackageMember> members = {
            {"bgf", Bgf("EnUs")}, {"vid", VidText("", "Default-Externals:\n    e = [ext]\n")}};
        for (const PackageMember& m : StackMembers())
            members.push_back(m);
        members.push_back({"ext", Package({{"bgf", Bgf("EnUs")},
                                           {"fsg", "F"},
                                           {"bof", ""},
                                           {"pbc", ""},
                                           {"fmc", ""},
                                           {"l2w", ""},
                                           {"tlb", ""}})});
        kado_test::write_file(stack, Package(members));
    }
    ASSERT_TRUE(define("s", stack));
    EXPECT_EQ(state().externalParseHandlesM["s"].size(), 1u);
    // Makes sure that something was mapped. Without it the equality after the reset could hold for
    // a wrapper that had mapped nothing.
    EXPECT_GT(_CurrentSharedUsage, before);
    int destroyed = ScriptedAsrEngine::destroyed;
    // The tear-down resets the same pointer again, which then does nothing, as it is already
    // empty.
    wrapper.reset();
    EXPECT_EQ(ScriptedAsrEngine::destroyed, destroyed + 1);
    EXPECT_EQ(_CurrentSharedUsage, before);
}

// --- the real engine ---------------------------------------------------------------

using kado_test::Tone;
using kado_test::ToneFixture;

// Does not set the engine factory, so a wrapper built here gets the real engine. This depends on
// BridgeTest putting MakeKadoLxEngine back after each of its tests.
class BridgeRealEngine : public EngineLogTest {};

TEST_F(BridgeRealEngine, ToneGrammarPackagesThroughTheEngine)
{
    const ToneFixture& tone = Tone();
    // A failure in building the shared tone packages shows up as empty strings, and the fixture's
    // error text tells why.
    ASSERT_FALSE(tone.isolated.empty()) << tone.error;
    ASSERT_FALSE(tone.sequence.empty()) << tone.error;
    std::string task = dir_.file("tone.pkg");
    // The package is held as 32-bit words, so its size in bytes is four times the number of
    // elements.
    kado_test::write_file(task, std::string(reinterpret_cast<const char*>(tone.package.data()),
                                            tone.package.size() * 4));
    std::string isolated = dir_.file("isolated.gpk");
    std::string sequence = dir_.file("sequence.gpk");
    kado_test::write_file(isolated, tone.isolated);
    kado_test::write_file(sequence, tone.sequence);
    // A graph member whose bytes are not a graph.
    std::string corrupt_bytes = tone.isolated;
    {
        // The view points into the good bytes, and the offset worked out from it also holds for
        // the copy, which has the same layout.
        FilePKG view(tone.isolated.data(), static_cast<int>(tone.isolated.size()));
        const char* fsm = nullptr;
        int length = view.Find("fsm", &fsm);
        // The member must be longer than the 16 bytes that are overwritten, or the damage would
        // reach past it and spoil the package itself.
        ASSERT_GT(length, 16);
        size_t at = static_cast<size_t>(fsm - tone.isolated.data());
        // The directory and the other members stay whole. The package therefore reads without
        // trouble and it is the engine that has to refuse the graph, which gives the number 179
        // and not 97.
        for (size_t i = at; i < at + 16; ++i)
            corrupt_bytes[i] = '\x5A';
    }
    std::string corrupt = dir_.file("corrupt.gpk");
    kado_test::write_file(corrupt, corrupt_bytes);

    KadoLxEngineWrapper wrapper;
    ASSERT_TRUE(wrapper.initialize(task.c_str(), "", kado_tools::kToneLanguageName, nullptr, ""))
        << Joined(capture().lines);
    char language[KADOLX_LANGUAGE_SIZE] = "";
    ASSERT_EQ(wrapper.Define_Grammar("isolated", isolated.c_str(), 3, language, 0), 1);
    EXPECT_STREQ(language, kado_tools::kToneLanguageName);
    ASSERT_EQ(wrapper.Define_Grammar("sequence", sequence.c_str(), 3, language, 0), 1);
    KadoLxBridgeState& s = BridgeState(wrapper);
    EXPECT_EQ(s.definedHandlesM.size(), 2u);
    EXPECT_EQ(s.grammarNamesM[s.definedHandlesM.front()], "sequence");
    EXPECT_EQ(s.grammarLanguagesM["isolated"], kado_tools::kToneLanguageName);

    // A second session of the language from the same package: the engine
    // keeps its composition and the grammars stay defined; another package
    // for the language is the engine's to refuse.
    capture();
    EXPECT_TRUE(wrapper.initialize(task.c_str(), "", kado_tools::kToneLanguageName, nullptr, ""))
        << Joined(capture().lines);
    std::string copy = dir_.file("copy.pkg");
    // Same bytes, another file: as with the scripted engine, the bridge takes it for another
    // package and asks, and here the real engine gives the refusal.
    kado_test::write_file(copy, kado_test::read_file(task));
    capture();
    EXPECT_FALSE(wrapper.initialize(copy.c_str(), "", kado_tools::kToneLanguageName, nullptr, ""));
    Captured refused = capture();
    EXPECT_TRUE(refused.has_line("Error in kado engine initialization: ")) << Joined(refused.lines);
    EXPECT_TRUE(refused.has_line("already initialized")) << Joined(refused.lines);
    EXPECT_EQ(s.engineLanguagesM.size(), 1u);
    EXPECT_EQ(s.definedHandlesM.size(), 2u);

    capture();
    // The failed definition must leave nothing under its name, neither image nor parse handle, and
    // the two grammars defined before it must keep their handles.
    EXPECT_EQ(wrapper.Define_Grammar("corrupt", corrupt.c_str(), 3, language, 0), 0);
    Captured c = capture();
    EXPECT_TRUE(c.has_line("Unabled to define grammar \"corrupt\" with language \"Tone\""));
    EXPECT_EQ(c.numbers(), (std::vector<int>{179}));
    EXPECT_EQ(s.grammarImagesM.count("corrupt"), 0u);
    EXPECT_EQ(s.parseHandlesM.count("corrupt"), 0u);
    EXPECT_EQ(s.definedHandlesM.size(), 2u);
}

}  // namespace
