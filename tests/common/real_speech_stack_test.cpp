// Real speech through the stack decoder, in the engine: the public model
// converted into one composition of both searches, the go-forward
// recording with the turtle language model, the cards recordings with the
// cards grammar and with the word loop over its words as finite-state
// grammars.  The grammar search's figures with the same grammars compiled
// are printed beside.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "build_tree.h"
#include "real_speech_stack.h"
#include "test_util.h"
#include "tone_language.h"

namespace {
namespace real_speech_stack_test {

struct World {
    std::string skip;
    std::string error;
    std::unique_ptr<kado_test::TempDir> dir;
    kado_tools::RealStackSetup setup;
};

World& TheWorld()
{
    static World* w = [] {
        auto* world = new World;
        std::string const missing =
            kado_tools::MissingSpeechFiles(kado_tools::kPublicModelDir, kado_tools::kPublicDataDir);
        if (!missing.empty()) {
            world->skip =
                "the public US-English model and test recordings are not installed "
                "(pocketsphinx-en-us, pocketsphinx-testdata; scripts/test installs them): "
                "missing " +
                missing;
            return world;
        }
        kado_tools::ToneToolLogger();
        world->dir.reset(new kado_test::TempDir);
        std::string const dir = world->dir->path();
        if (!kado_tools::WriteRealStackPackage(kado_tools::kPublicModelDir,
                                               kado_tools::kPublicDataDir, dir, "", world->error))
            return world;
        kado_tools::LoadRealStack(kado_tools::kPublicModelDir, kado_tools::kPublicDataDir,
                                  kado_test::binary_path("tools/grammar_compiler"), dir,
                                  kado_tools::RecordingParams(), world->setup, world->error);
        return world;
    }();
    return *w;
}

class RealSpeechStack : public testing::Test {
protected:
    void SetUp() override
    {
        World& w = TheWorld();
        if (!w.skip.empty()) GTEST_SKIP() << w.skip;
        ASSERT_EQ(w.error, "");
    }

    // The pass of the stack vocabulary id: its word errors per recording,
    // each recording's outcome of both searches printed.
    std::vector<int> Recognise(int id)
    {
        World& w = TheWorld();
        std::vector<int> errors;
        for (kado_tools::RealStackPass const& pass : kado_tools::RealStackPasses(w.setup)) {
            if (pass.stack_id != id) continue;
            std::printf("%s (stack decoder; beside: %s, grammar search)\n", pass.stack_name,
                        pass.viterbi_name);
            for (kado_tools::Recording const& r : w.setup.recordings) {
                if (r.grammar != pass.recordings) continue;
                kado_tools::RealStackOutcome stack, viterbi;
                std::string error;
                EXPECT_TRUE(kado_tools::RecogniseRecording(w.setup, id, r, stack, error))
                    << r.name << ": " << error;
                EXPECT_TRUE(
                    kado_tools::RecogniseRecording(w.setup, pass.viterbi_id, r, viterbi, error))
                    << r.name << ": " << error;
                std::printf(
                    "  %-10s %-34s stack: %-34s (%d errors, RTF %.3f)  grammar search: "
                    "%-34s (%d errors)\n",
                    r.name.c_str(), kado_tools::JoinWords(r.reference).c_str(),
                    kado_tools::JoinWords(stack.recognition.words).c_str(), stack.errors,
                    stack.cpu / stack.seconds,
                    kado_tools::JoinWords(viterbi.recognition.words).c_str(), viterbi.errors);
                errors.push_back(stack.errors);
            }
        }
        return errors;
    }
};

// The grammar search behind the wrap, over the same labeler with its list
// cut to the stack decoder's labels a frame, recognises the cards
// recordings with the cards grammar and the go-forward recording with its
// grammar file; every stack vocabulary is defined beside them.
TEST_F(RealSpeechStack, GrammarSearchInTheWrap)
{
    World& w = TheWorld();
    for (int id : {w.setup.fsg_cards, w.setup.fsg_loop, w.setup.fsg_goforward})
        EXPECT_GE(id, 0);
    // Under the sanitizers every other cards recording (and the go-forward
    // one), each recognised word for word all the same.
    int const stride = kado_test::sample_size(1, 2);
    int recordings = 0, cards = 0;
    for (kado_tools::Recording const& r : w.setup.recordings) {
        bool const is_cards = r.grammar == kado_tools::SpeechGrammar::kCards;
        if (is_cards && cards++ % stride != 0) continue;
        int const id = is_cards ? w.setup.cards : w.setup.goforward;
        kado_tools::RealStackOutcome outcome;
        std::string error;
        ASSERT_TRUE(kado_tools::RecogniseRecording(w.setup, id, r, outcome, error)) << error;
        EXPECT_EQ(outcome.recognition.words, r.reference) << r.name;
        ++recordings;
    }
    EXPECT_EQ(recordings, stride == 1 ? 6 : 4);
}

// The stack decoder's targets.  The go-forward recording with the turtle
// language model gives "go forward ten meters".
TEST_F(RealSpeechStack, GoForwardWithTheTurtleLanguageModel)
{
    World& w = TheWorld();
    ASSERT_GE(w.setup.turtle_id, 0);
    EXPECT_EQ(Recognise(w.setup.turtle_id), std::vector<int>{0});
}

// Every cards recording exactly right through the cards grammar.  The
// first frames of "ten of clubs" hold a noise that no silence or noise state
// ranks well; the package's speech detector marks them silence, and the
// decoder skips them (without it: "two clubs").  A noise after "seven of
// clubs" (003), which the word loop takes as "jack" and the energy detector
// passes as speech, leaves the best paths incomplete at the end; the
// complete one must stay within the decoder's envelope to be chosen
// (otherwise 003 gives no words).
TEST_F(RealSpeechStack, CardsWithTheCardsGrammar)
{
    EXPECT_EQ(Recognise(TheWorld().setup.fsg_cards), std::vector<int>(5, 0));
}

// At most 3 word errors in the 21 words (2 with the speech detector).
TEST_F(RealSpeechStack, CardsWordLoop)
{
    std::vector<int> const errors = Recognise(TheWorld().setup.fsg_loop);
    ASSERT_EQ(errors.size(), 5u);
    int total = 0;
    for (int e : errors)
        total += e;
    EXPECT_LE(total, 3);
}

}  // namespace real_speech_stack_test
}  // namespace
