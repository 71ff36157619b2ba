// Per-call fMLLR adaptation of real speech through the engine: the public
// model's wrap package with the fMLLR control, the read sentences with the
// trigram and the cards recordings with the word loop, each set one call,
// on a speaker the model does not match (every recording read 1.1 times as
// fast) and on the recordings as they are.  The dictation files are
// converted once per build tree; the adapting package on every run.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "build_tree.h"
#include "real_speech_adapt.h"
#include "speech_set.h"
#include "test_util.h"
#include "tone_language.h"

namespace {
namespace real_speech_adapt_test {

struct World {
    std::string skip;
    std::string error;
    kado_tools::RealAdapter adapter;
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
        // A dictation folder of its own: the dictation suite may convert
        // its folder in another process at the same time.
        std::string const root = kado_test::binary_path("tests/adapt");
        std::string const dictation = root + "/dictation", adapt = root + "/package";
        for (std::string const& d : {root, dictation, adapt}) {
            if (mkdir(d.c_str(), 0755) != 0 && errno != EEXIST) {
                world->error = "cannot make " + d;
                return world;
            }
        }
        kado_tools::DictationBuild build;
        if (!kado_tools::PrepareDictation(model, data, dictation, build, world->error) ||
            !kado_tools::WriteRealAdaptPackage(model, data, dictation, adapt, "", world->error))
            return world;
        kado_tools::LoadRealAdapter(model, data, adapt, kado_tools::RecordingParams(),
                                    world->adapter, world->error);
        return world;
    }();
    return *w;
}

class RealSpeechAdapt : public testing::Test {
protected:
    void SetUp() override
    {
        if (kado_test::sample_size(1, 0) == 0)
            GTEST_SKIP() << "small samples: adaptation at full size runs in the plain build (its "
                            "conversion alone takes minutes under the sanitizers)";
        World& w = TheWorld();
        if (!w.skip.empty()) GTEST_SKIP() << w.skip;
        ASSERT_EQ(w.error, "");
    }
};

// The parameter text of a package as the engine reads it.
Kado::ParamSet Parsed(std::string const& text)
{
    std::istringstream in(text);
    return Kado::ParamSet(in, "", "package");
}

// The adapting packages give their stack decoder the settings of the
// package each stands for: the stack package's (the grammars), the
// dictation package's (the read sentences), and a caller's extra text on
// top, its decoder keys in the decoder's sub-set and the adaptation
// control's where the control reads them.  The dictation settings were
// once appended at the wrap's own level, where the decoder never reads
// them: the read sentences ran with the grammars' envelope.
TEST(RealSpeechAdaptText, TheStackDecoderReadsTheSettingsOfThePackageItStandsFor)
{
    kado_tools::StackModelObjects const objects;
    std::string const dictation = kado_tools::DictationStackText();
    std::string const extra =
        "rec.search.DC-envelope-delta = 6.5;\n"
        "adapt.fmllr_ctrl.stoch_switch_threshold = 25;\n";
    struct Case {
        char const* name;
        std::string stack_text, extra_text;
    } const cases[] = {
        {"the grammars' package", "", ""},
        {"the read sentences' package", dictation, ""},
        {"the grammars' package with extra text", "", extra},
        {"the read sentences' package with extra text", dictation, extra},
    };
    std::string const stack = std::string(kado_tools::kRealTask) + ".search.stack.";
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // What the stack package writer makes of the same settings.
        Kado::ParamSet const want =
            Parsed(kado_tools::RealSpeechWrapText(objects, c.stack_text + c.extra_text));
        Kado::ParamSet const got =
            Parsed(kado_tools::RealAdaptPackageText(objects, c.stack_text, c.extra_text));
        int compared = 0;
        for (Kado::ParamIter it = want.begin(); it != want.end(); ++it) {
            if (it.get_name().compare(0, stack.size(), stack) != 0) continue;
            EXPECT_EQ(got.find_string(it.get_name(), "(none)"), it.get_value()) << it.get_name();
            ++compared;
        }
        EXPECT_GT(compared, 10);
        // Nothing of the decoder's lies at the wrap's own level.
        for (Kado::ParamIter it = got.begin(); it != got.end(); ++it)
            EXPECT_EQ(it.get_name().find(std::string(kado_tools::kRealTask) + ".search.DC-"),
                      std::string::npos);
        if (!c.extra_text.empty()) {
            EXPECT_EQ(got.find_float(stack + "DC-envelope-delta", 0.0), 6.5);
            EXPECT_EQ(got.find_int("adapt.fmllr_ctrl.stoch_switch_threshold", 0), 25);
        }
    }
    // The read sentences' package holds every key of the dictation text,
    // and differs from the grammars' in at least one.
    Kado::ParamSet const keys = Parsed(dictation);
    ASSERT_GT(keys.size(), 0u);
    Kado::ParamSet const grammars = Parsed(kado_tools::RealAdaptPackageText(objects, "", ""));
    Kado::ParamSet const read = Parsed(kado_tools::RealAdaptPackageText(objects, dictation, ""));
    std::string const search = std::string(kado_tools::kRealTask) + ".search.";
    int differ = 0;
    for (Kado::ParamIter it = keys.begin(); it != keys.end(); ++it) {
        ASSERT_EQ(it.get_name().compare(0, search.size(), search), 0) << it.get_name();
        std::string const key = stack + it.get_name().substr(search.size());
        EXPECT_EQ(read.find_string(key, "(none)"), it.get_value()) << key;
        if (grammars.find_string(key, "(none)") != it.get_value()) ++differ;
    }
    EXPECT_GT(differ, 0);
}

using Call = std::vector<kado_tools::AdaptedUtterance>;

void Print(char const* what, std::vector<kado_tools::AdaptItem> const& items, Call const& call)
{
    int errors = 0;
    for (size_t u = 0; u < call.size(); ++u) {
        std::printf(
            "%s %s: %d errors, distance %.3f, %d aligned frames, score %.2f, fmllr %.3f s\n", what,
            items[u].name.c_str(), call[u].errors, call[u].distance, call[u].aligned_frames,
            call[u].score, call[u].fmllr_seconds);
        errors += call[u].errors;
    }
    std::printf("%s: %d errors\n", what, errors);
}

int Errors(Call const& call)
{
    int errors = 0;
    for (auto const& u : call)
        errors += u.errors;
    return errors;
}

// A call with adaptation starts from the identity: its first utterance
// gives the words it gives without adaptation; each recognised utterance
// is aligned and moves the transform, which stays finite and within the
// control's reset distance (1 by default); a second call ("new-call")
// repeats the first exactly, and adaptation switched off after it puts
// the identity back (the words without adaptation again).
TEST_F(RealSpeechAdapt, ACallStartsFromTheIdentityAndAdaptsEveryRecognisedUtterance)
{
    World& w = TheWorld();
    kado_tools::RealAdapter& a = w.adapter;
    std::string error;
    Call off, on, again, off_again;
    ASSERT_TRUE(kado_tools::RunAdaptCall(a, a.trigram, a.librivox_shifted, false, off, error))
        << error;
    ASSERT_TRUE(kado_tools::RunAdaptCall(a, a.trigram, a.librivox_shifted, true, on, error))
        << error;
    ASSERT_TRUE(kado_tools::RunAdaptCall(a, a.trigram, a.librivox_shifted, true, again, error))
        << error;
    ASSERT_TRUE(kado_tools::RunAdaptCall(a, a.trigram, a.librivox_shifted, false, off_again, error))
        << error;
    Print("shifted read sentences, adaptation off", a.librivox_shifted, off);
    Print("shifted read sentences, adaptation on", a.librivox_shifted, on);
    ASSERT_EQ(on.size(), a.librivox_shifted.size());
    EXPECT_EQ(on[0].words, off[0].words);
    bool moved = false;
    for (size_t u = 0; u < on.size(); ++u) {
        SCOPED_TRACE(a.librivox_shifted[u].name);
        EXPECT_EQ(off[u].distance, 0.0);
        EXPECT_TRUE(std::isfinite(on[u].distance));
        EXPECT_LE(on[u].distance, 1.0);
        moved = moved || on[u].distance > 0.0;
        if (!on[u].words.empty()) {
            EXPECT_GT(on[u].aligned_frames, 0);
            EXPECT_TRUE(std::isfinite(on[u].score));
        }
        EXPECT_EQ(again[u].words, on[u].words);
        EXPECT_EQ(again[u].distance, on[u].distance);
        EXPECT_EQ(off_again[u].words, off[u].words);
        EXPECT_EQ(off_again[u].distance, 0.0);
    }
    EXPECT_TRUE(moved) << "no utterance moved the transform";
}

// Adaptation through the engine, calls of five from the identity, errors
// without / with adaptation (the read sentences with the dictation
// package's search settings, the cards with the stack package's):
//   shifted read sentences with the trigram 36 / 35 (71 words): fewer;
//   shifted cards with the word loop 2 / 2 (21 words): none added;
//   read sentences as recorded 38 / 35, cards 2 / 2: none added.
// Mean aligned score per frame, first -> last utterance: shifted read
// sentences -155.0 -> -147.3, shifted cards -150.0 -> -147.7: it rises;
// the transform 0.21 to 0.40 and 0.03 to 0.18 from the identity over the
// two calls.  The shifted cards are held to no added error, not to fewer:
// the shift costs them nothing.  Their two errors, as recorded and shifted
// alike, are a word the loop adds in the noise after the speech ("four
// queen of clubs of", "seven of clubs jack"), and neither adapting each
// utterance on its reference before the next, nor the call run three
// times over without a new call (the transform 0.34 from the identity at
// the end), nor a learning rate 2.5 times the default, nor a prior from
// the development statistics removes them; no error of theirs is one the
// transform could mend.
TEST_F(RealSpeechAdapt, AdaptationHelpsTheShiftedSpeakerAndCostsTheOtherLittle)
{
    World& w = TheWorld();
    kado_tools::RealAdapter& a = w.adapter;
    std::string error;
    struct Set {
        char const* name;
        kado_tools::AdaptVocabulary id;
        std::vector<kado_tools::AdaptItem> const* items;
        bool shifted;
        bool fewer;  // fewer errors with adaptation, not only none added
    } const sets[] = {
        {"shifted read sentences", a.trigram, &a.librivox_shifted, true, true},
        {"shifted cards", a.loop, &a.cards_shifted, true, false},
        {"read sentences", a.trigram, &a.librivox, false, false},
        {"cards", a.loop, &a.cards, false, false},
    };
    int added = 0;
    for (Set const& set : sets) {
        SCOPED_TRACE(set.name);
        Call off, on;
        ASSERT_TRUE(kado_tools::RunAdaptCall(a, set.id, *set.items, false, off, error)) << error;
        ASSERT_TRUE(kado_tools::RunAdaptCall(a, set.id, *set.items, true, on, error)) << error;
        Print((std::string(set.name) + ", adaptation off").c_str(), *set.items, off);
        Print((std::string(set.name) + ", adaptation on").c_str(), *set.items, on);
        if (set.shifted) {
            if (set.fewer)
                EXPECT_LT(Errors(on), Errors(off));
            else
                EXPECT_LE(Errors(on), Errors(off));
            EXPECT_GT(on.back().score, on.front().score);
        } else {
            added += Errors(on) - Errors(off);
        }
    }
    EXPECT_LE(added, 1);
}

}  // namespace real_speech_adapt_test
}  // namespace
