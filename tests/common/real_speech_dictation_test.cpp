// Dictation of the test data's recordings (the recorded part of the
// dictation development set: the cards, go-forward, the tidigits digit
// string, numbers.raw and something.raw) through the engine's stack
// decoder: the public model's wrap package, the vocabulary of every word of
// the public trigram that the dictionary pronounces, and the trigram as a
// version-5 store whose data file the decoder maps.  The store and the
// vocabulary are converted once per build tree (kept under a key of the
// model's files and this program).  The read sentences of the test data
// ("librivox") stay a report (real_speech_dictation_wer.py), measured by no
// test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "build_tree.h"
#include "real_speech_dictation.h"
#include "run_program.h"
#include "speech_set.h"
#include "test_util.h"
#include "tone_language.h"

namespace {
namespace real_speech_dictation_test {

struct World {
    std::string skip;
    std::string error;
    kado_tools::DictationBuild build;
    std::vector<kado_tools::DictationFile> files;
    kado_tools::Dictation dictation;
};

World& TheWorld()
{
    static World* w = [] {
        auto* world = new World;
        std::string const model = kado_tools::kPublicModelDir, data = kado_tools::kPublicDataDir;
        world->skip = kado_tools::MissingDictationFiles(model, data);
        if (!world->skip.empty()) {
            return world;
        }
        kado_tools::ToneToolLogger();
        std::string const dir = kado_test::binary_path("tests/dictation");
        if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
            world->error = "cannot make " + dir;
            return world;
        }
        if (!kado_tools::PrepareDictation(model, data, dir, world->build, world->error) ||
            !kado_tools::ListDictationDevelopment(data, world->files, world->error))
            return world;
        if (world->build.converted)
            std::printf(
                "converted: package %.1f s, store %.1f s (%ld n-grams dropped), vocabulary "
                "%.1f s (%d words, %d language-model words without a pronunciation)\n",
                world->build.package_seconds, world->build.store_seconds,
                world->build.dropped_ngrams, world->build.vocabulary_seconds,
                world->build.report.words, world->build.report.unpronounced);
        kado_tools::LoadDictation(dir, kado_tools::RecordingParams(), world->dictation,
                                  world->error);
        return world;
    }();
    return *w;
}

class RealSpeechDictation : public testing::Test {
protected:
    void SetUp() override
    {
        if (kado_test::sample_size(1, 0) == 0)
            GTEST_SKIP() << "small samples: dictation at full size runs in the plain build (its "
                            "conversion alone takes minutes under the sanitizers)";
        World& w = TheWorld();
        if (!w.skip.empty()) GTEST_SKIP() << w.skip;
        ASSERT_EQ(w.error, "");
    }
};

// The words both systems are scored by: the decoder's silence word and the
// peer's fillers are no words; a variant is its word.
TEST(RealSpeechDictationWords, FillersAndVariantsAreScoredAsTheToolScoresThem)
{
    struct Case {
        std::vector<std::string> words, scored;
    } const cases[] = {
        {{"he", "(silence)", "might"}, {"he", "might"}},
        {{"<s>", "He", "<sil>", "[NOISE]", "</s>"}, {"he"}},
        {{"read(2)", "mr."}, {"read", "mr."}},
        {{"(silence)"}, {}},
    };
    for (Case const& c : cases)
        EXPECT_EQ(kado_tools::ScoredWords(c.words), c.scored) << kado_tools::JoinWords(c.words);
}

// The nine recordings recognised once, with their figures.
struct FirstPass {
    std::vector<kado_tools::DictationOutcome> outcomes;
    int errors = 0, words = 0;
    double audio = 0.0, cpu = 0.0;
    std::string error;
};

FirstPass const& FirstRun()
{
    static FirstPass* run = [] {
        auto* r = new FirstPass;
        World& w = TheWorld();
        std::printf("vocabulary of %d words defined with its store in %.3f s, %ld major faults\n",
                    w.dictation.words, w.dictation.open_seconds, w.dictation.open_major_faults);
        for (kado_tools::DictationFile const& file : w.files) {
            kado_tools::DictationOutcome outcome;
            if (!kado_tools::RecogniseDictation(w.dictation, file, 1, outcome, r->error)) {
                r->error = file.name + ": " + r->error;
                return r;
            }
            std::printf(
                "%s\n  said: %s\n  got:  %s\n  %d errors in %zu words, confidence "
                "%.2f, RTF %.3f\n",
                file.name.c_str(), kado_tools::JoinWords(file.reference).c_str(),
                kado_tools::JoinWords(outcome.recognition.words).c_str(), outcome.errors,
                file.reference.size(), double(outcome.recognition.confidence),
                outcome.cpu / outcome.seconds);
            r->errors += outcome.errors;
            r->words += int(file.reference.size());
            r->audio += outcome.seconds;
            r->cpu += outcome.cpu;
            r->outcomes.push_back(outcome);
        }
        std::printf(
            "word error rate %.1f %% (%d errors in %d words), real-time factor %.3f, "
            "peak resident memory %ld kB\n",
            100.0 * r->errors / std::max(r->words, 1), r->errors, r->words,
            r->cpu / std::max(r->audio, 1e-9), kado_tools::PeakResidentKb());
        return r;
    }();
    return *run;
}

// Every recording gives words through the whole dictation vocabulary and
// the mapped store.  Prints per recording and in all the words, errors, the
// real-time factor of recognition alone, and the peak resident memory.
TEST_F(RealSpeechDictation, EveryRecordingGivesWords)
{
    World const& w = TheWorld();
    ASSERT_EQ(w.files.size(), 9u);
    EXPECT_EQ(w.dictation.words, w.build.converted ? w.build.report.words : w.dictation.words);
    FirstPass const& run = FirstRun();
    ASSERT_EQ(run.error, "");
    ASSERT_EQ(run.outcomes.size(), w.files.size());
    for (size_t i = 0; i < w.files.size(); ++i)
        EXPECT_FALSE(run.outcomes[i].recognition.words.empty()) << w.files[i].name;
}

// Starts argv with its standard output and error into output; the child's
// id, or -1.
pid_t StartProgram(std::vector<std::string> const& argv, std::string const& output)
{
    std::vector<char*> args;
    for (std::string const& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Two processes of the dictation program started at once on one new folder
// (the evaluation's parallel jobs) take turns: one converts and the other
// finds its key; both recognise the same words, and every file is whole,
// the same bytes as the world's own conversion, with nothing left beside.
TEST_F(RealSpeechDictation, TwoProcessesOnOneNewFolderConvertItOnce)
{
    std::string const dir = kado_test::binary_path("tests/dictation_twice");
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(std::filesystem::create_directories(dir));
    std::vector<std::string> const demo = {
        kado_test::binary_path("tools/real_speech_dictation_demo"),
        "--dir",
        dir,
        "--development",
        "--file",
        TheWorld().files.at(0).name};
    std::string const first_out = dir + ".1", second_out = dir + ".2";
    pid_t const first = StartProgram(demo, first_out);
    ASSERT_GT(first, 0);
    std::string error;
    int const second = kado_tools::RunProgramToFiles(demo, second_out, second_out, error,
                                                     std::chrono::minutes(10));
    int status = 0;
    ASSERT_EQ(waitpid(first, &status, 0), first);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << kado_test::read_file(first_out);
    ASSERT_EQ(second, 0) << error << kado_test::read_file(second_out);
    std::string const outputs[2] = {kado_test::read_file(first_out),
                                    kado_test::read_file(second_out)};
    std::string results[2];
    for (int k = 0; k < 2; ++k) {
        size_t const at = outputs[k].find("result\t");
        ASSERT_NE(at, std::string::npos) << outputs[k];
        size_t const words = outputs[k].rfind('\t', outputs[k].find('\n', at));
        results[k] = outputs[k].substr(words, outputs[k].find('\n', at) - words);
    }
    EXPECT_EQ(results[0], results[1]);
    EXPECT_NE(outputs[0].find("converted into") == std::string::npos,
              outputs[1].find("converted into") == std::string::npos)
        << outputs[0] << outputs[1];
    std::string const world = kado_test::binary_path("tests/dictation");
    for (char const* name : {"dictation.idx", "dictation.dat", "dictation.lam", "dictation.icl",
                             "dictation.vpk", "real_speech_stack.pkg", "real_speech.mel"}) {
        std::string const made = kado_test::read_file(dir + "/" + name);
        EXPECT_FALSE(made.empty()) << name;
        EXPECT_TRUE(made == kado_test::read_file(world + "/" + name)) << name;
    }
    for (auto const& entry : std::filesystem::directory_iterator(dir)) {
        std::string const name = entry.path().filename().string();
        EXPECT_EQ(name.find('.', name.find('.') + 1), std::string::npos) << name;
    }
    std::filesystem::remove_all(dir);
    std::remove(first_out.c_str());
    std::remove(second_out.c_str());
}

// The bar: at most 22 % word errors over the nine recordings (9 of 41
// words, one more than now) in one engine, where each recording has the
// last words recognised before it as its language model's context, and the
// first starts at the sentence start.  With the settings chosen on the
// dictation development set of real captures: 8 errors (19.5 %; "for queen
// of posts", "seventy of", "for of clothes", "four or six", "goes
// somewhere"); the peer's batch program makes 2 over the same recordings
// heard one by one.  The bar was 30 % (12 errors) while the figure was the
// same 19.5 %.  Until then this test measured the read sentences of the
// test data, which are now kept for a report (at most 55 %; the last
// figure there 40.8 %, whose bar let a change to 47.9 % pass).
TEST_F(RealSpeechDictation, WordErrorRateWithinTheBar)
{
    FirstPass const& run = FirstRun();
    ASSERT_EQ(run.error, "");
    ASSERT_GT(run.words, 0);
    EXPECT_LE(100.0 * run.errors / run.words, 22.0);
}

// The nine recordings a hundred times over in the one engine: every round
// from the third on gives the second round's words, and the resident
// memory after the last round is within 1 % of that after the tenth.  A
// sentence takes the last two words recognised before it as its language
// model's context, so the first round, which starts without them, may
// differ.  About a minute of processor time: run by hand
// (--gtest_also_run_disabled_tests), as the demo program's --repeat 100
// does.
TEST_F(RealSpeechDictation, DISABLED_AHundredRoundsKeepTheirWordsAndMemory)
{
    World& w = TheWorld();
    FirstPass const& first = FirstRun();
    ASSERT_EQ(first.error, "");
    long after10 = 0;
    std::vector<std::vector<std::string>> second;
    for (int round = 2; round <= 100; ++round) {
        for (size_t i = 0; i < w.files.size(); ++i) {
            kado_tools::DictationOutcome outcome;
            std::string error;
            ASSERT_TRUE(kado_tools::RecogniseDictation(w.dictation, w.files[i], 1, outcome, error))
                << w.files[i].name << ": " << error;
            if (round == 2)
                second.push_back(outcome.recognition.words);
            else
                ASSERT_EQ(outcome.recognition.words, second[i])
                    << "round " << round << ", " << w.files[i].name;
        }
        if (round == 10) after10 = kado_tools::ResidentKb();
    }
    long const after100 = kado_tools::ResidentKb();
    std::printf("resident memory %ld kB after round 10, %ld kB after round 100\n", after10,
                after100);
    ASSERT_GT(after10, 0);
    EXPECT_LE(std::labs(after100 - after10) * 100, after10) << after10 << " -> " << after100;
}

}  // namespace real_speech_dictation_test
}  // namespace
