// Real speech through the engine alone: the public US-English model
// converted once by the converter program, the public test recordings
// recognised with the cards grammar, the go-forward grammar file and a word
// loop over the cards words.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "build_tree.h"
#include "engine_driver.h"
#include "grammar_front.h"
#include "real_speech.h"
#include "speech_set.h"
#include "test_util.h"
#include "tone_language.h"

namespace {

using kado_tools::Recording;
using kado_tools::SpeechGrammar;

// The converted model, the compiled grammars and one engine over them,
// made once for the whole program.
struct RealSpeech {
    std::string skip;   // why the tests are skipped
    std::string error;  // why the set-up failed
    std::unique_ptr<kado_test::TempDir> dir;
    std::vector<Recording> recordings;
    kado_tools::SpeechGrammars grammars;
    kado_tools::EngineDriver engine;
    int cards = -1, goforward = -1, loop = -1;
};

RealSpeech& TheRealSpeech()
{
    static RealSpeech* s = [] {
        auto* r = new RealSpeech;
        std::string const missing =
            kado_tools::MissingSpeechFiles(kado_tools::kPublicModelDir, kado_tools::kPublicDataDir);
        if (!missing.empty()) {
            r->skip =
                "the public US-English model and test recordings are not installed (scripts/test "
                "installs them): missing " +
                missing;
            return r;
        }
        kado_tools::ToneToolLogger();
        r->dir.reset(new kado_test::TempDir);
        std::string const tools = kado_test::binary_path("tools/");
        std::string const dir = r->dir->path();
        int const status =
            kado_tools::RunProgram({tools + "real_speech_convert", dir}, dir + "/convert.errors",
                                   r->error, kado_test::kConversionDeadline);
        if (status != 0) {
            if (status > 0)
                r->error = "the converter failed: " + kado_test::read_file(dir + "/convert.errors");
            return r;
        }
        std::vector<uint32_t> package;
        size_t size = 0;
        if (!kado_tools::ReadImage(dir + "/real_speech.pkg", package, size)) {
            r->error = "no package from the converter";
            return r;
        }
        // The package names its filter file beside itself.
        Kado::ParamSet params = kado_tools::RecordingParams();
        params.insert("package_file", dir + "/real_speech.pkg");
        if (!kado_tools::BuildSpeechGrammars(kado_tools::kPublicModelDir,
                                             kado_tools::kPublicDataDir, tools + "grammar_compiler",
                                             dir, r->grammars, r->error) ||
            !kado_tools::ListRecordings(kado_tools::kPublicDataDir, r->recordings, r->error) ||
            !r->engine.initialize(package.data(), size, r->error, params))
            return r;
        std::string const language = kado_tools::kRealLanguage;
        if ((r->cards = r->engine.define_grammar("cards", language, r->grammars.cards, r->error)) <
                0 ||
            (r->goforward = r->engine.define_grammar("goforward", language, r->grammars.goforward,
                                                     r->error)) < 0 ||
            (r->loop =
                 r->engine.define_grammar("cards_loop", language, r->grammars.loop, r->error)) < 0)
            return r;
        return r;
    }();
    return *s;
}

class RealSpeechRecognition : public testing::Test {
protected:
    void SetUp() override
    {
        RealSpeech& s = TheRealSpeech();
        if (!s.skip.empty()) GTEST_SKIP() << s.skip;
        ASSERT_EQ(s.error, "");
    }

    // Recognises the recordings of a kind with grammar id active, each
    // with `silence` samples of silence before and after it: exact zeros
    // (digital silence), or with `floor` a real capture's quiet, white
    // noise that many decibels below the recording's mean power over the
    // whole recording; the word errors in all, each recording's outcome
    // printed.
    int Recognise(int id, SpeechGrammar kind, int& recordings, size_t silence = 0,
                  double floor = 0.0)
    {
        RealSpeech& s = TheRealSpeech();
        std::string error;
        EXPECT_TRUE(s.engine.activate({id}, error)) << error;
        int errors = 0;
        recordings = 0;
        for (Recording const& r : s.recordings) {
            if (r.grammar != kind) continue;
            std::vector<int16_t> samples;
            kado_tools::Recognition recognition;
            EXPECT_TRUE(kado_tools::ReadRecording(r.path, samples, error)) << error;
            if (silence > 0) {
                samples.insert(samples.begin(), silence, int16_t(0));
                samples.insert(samples.end(), silence, int16_t(0));
            }
            if (floor > 0.0) {
                double power = 0.0;
                for (int16_t x : samples)
                    power += double(x) * x;
                power /= double(std::max<size_t>(samples.size(), 1));
                std::mt19937 random(7);
                std::normal_distribution<double> noise(
                    0.0, std::sqrt(power * std::pow(10.0, -floor / 10.0)));
                for (int16_t& x : samples)
                    x = int16_t(
                        std::max(-32768.0, std::min(32767.0, std::round(x + noise(random)))));
            }
            EXPECT_TRUE(s.engine.recognize(samples, 320, 1, recognition, error))
                << r.name << ": " << error;
            int const e = kado_tools::WordErrors(r.reference, recognition.words);
            std::printf("%-10s %-45s -> %s (%d errors)\n", r.name.c_str(),
                        kado_tools::JoinWords(r.reference).c_str(),
                        kado_tools::JoinWords(recognition.words).c_str(), e);
            errors += e;
            ++recordings;
        }
        return errors;
    }
};

// One test, so that the model is converted once per test program: ctest
// runs every test in a process of its own.
TEST_F(RealSpeechRecognition, EveryGrammarOverItsRecordings)
{
    RealSpeech const& s = TheRealSpeech();
    int recordings = 0;
    EXPECT_EQ(Recognise(s.goforward, SpeechGrammar::kGoForward, recordings), 0)
        << "go-forward grammar file";
    EXPECT_EQ(recordings, 1);
    EXPECT_EQ(Recognise(s.cards, SpeechGrammar::kCards, recordings), 0) << "cards grammar";
    EXPECT_EQ(recordings, 5);
    EXPECT_LE(Recognise(s.loop, SpeechGrammar::kCards, recordings), 3) << "cards word loop";
    EXPECT_EQ(recordings, 5);
    // Half a second of digital silence on either side, as a muted input or
    // a synthesiser's pauses give: every filter of those frames reads the
    // cepstrum module's floor, far below any recording's noise.  While such
    // frames entered the normaliser's mean the cards came out as "eight
    // eight" and the like (13 of 21 words wrong).
    EXPECT_EQ(Recognise(s.cards, SpeechGrammar::kCards, recordings, 8000), 0)
        << "cards grammar, digital silence around";
    EXPECT_EQ(recordings, 5);
    // The same as a real capture gives it: 0.4 s of quiet on either side,
    // a floor of noise 50 dB below the speech over the whole recording, as
    // the development set's padded conditions (make_dev_set.py).
    EXPECT_EQ(Recognise(s.cards, SpeechGrammar::kCards, recordings, 6400, 50.0), 0)
        << "cards grammar, quiet with a noise floor around";
    EXPECT_EQ(Recognise(s.goforward, SpeechGrammar::kGoForward, recordings, 6400, 50.0), 0)
        << "go-forward grammar file, quiet with a noise floor around";
}

// A conversion is keyed on its labeler settings: every setting, the rank
// table included, changes the text; bad names and values are refused.
TEST(RealSpeechSettings, EverySettingChangesTheConversionKey)
{
    using kado_tools::RouteOneSettings;
    std::string const plain = kado_tools::RouteOneSettingsText(RouteOneSettings());
    std::vector<std::string> seen = {plain};
    struct Case {
        char const* name;
        char const* value;
        bool accepted;
    } const cases[] = {
        {"best", "4", true},
        {"silence_best", "16", true},
        {"bands", "13", true},
        {"atoms", "128", true},
        {"n1", "32", true},
        {"n2", "2048", true},
        {"level1_cutoff", "768", true},
        {"level2_cutoff", "69216", true},
        {"codebook_iterations", "4", true},
        {"merge_iterations", "0", true},
        {"codebook_by_weight", "0", true},
        {"unlisted_rank", "1000", true},
        {"upper_moment", "0", true},
        {"merge_spread", "150", true},
        {"best_dynamic", "2", true},
        {"prior_fit", "3", true},
        {"state_shift", "1", true},
        {"state_shift", "3", false},
        {"shift_share", "50", true},
        {"shift_share", "101", false},
        {"hard_fit", "4", true},
        {"frame_fit", "2", true},
        {"frame_fit_pull", "4", true},
        {"frame_fit_limit", "4", true},
        {"frame_fit_centre", "1", true},
        {"frame_fit_rivals", "8", true},
        {"frame_fit_second", "5", true},
        {"silence_upper_cost", "20", true},
        {"best", "0", false},
        {"level2_cutoff", "-1", false},
        {"level2_cutoff", "12x", false},
        {"unlisted_rank", "", false},
        {"rank_knots", "1", false},
    };
    for (Case const& c : cases) {
        RouteOneSettings settings;
        EXPECT_EQ(kado_tools::SetRouteOneSetting(settings, c.name, c.value), c.accepted)
            << c.name << "=" << c.value;
        std::string const text = kado_tools::RouteOneSettingsText(settings);
        if (!c.accepted) {
            EXPECT_EQ(text, plain) << c.name << "=" << c.value;
            continue;
        }
        for (std::string const& other : seen)
            EXPECT_NE(text, other) << c.name << "=" << c.value;
        seen.push_back(text);
    }
    RouteOneSettings table;
    table.rank_knots.back().second -= 0.001;
    EXPECT_NE(kado_tools::RouteOneSettingsText(table), plain);
}

}  // namespace
