// Recognition by the stack decoder on audio, through the engine alone: the
// tone language's stack package (the labeler's rank stream into the stack
// decoder), its vocabulary package defined with the trigram estimated from
// the word process's text, and held-out sentences of that process (other
// seeds than the training audio and the language model's text).  The same
// audio through the grammar search over a loop of the same words gives the
// figure the stack decoder is held against.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "engine_driver.h"
#include "grammar_compile.h"
#include "kado_log_capture.h"
#include "test_util.h"
#include "tone_language.h"
#include "tone_stack.h"
#include "vocabulary_package.h"

namespace {
namespace tone_stack_recognition_test {

using kado_tools::EngineDriver;
using kado_tools::Recognition;
using kado_tools::ToneStackSystem;
using kado_tools::ToneUtterance;

struct StackWorld {
    ToneStackSystem system;
    std::string loop_grammar;
    std::string error;
    bool ok = false;
};

StackWorld& World()
{
    static StackWorld* world = [] {
        auto* w = new StackWorld;
        kado_test::ensure_master_logger();
        if (!kado_tools::BuildToneStackSystem(w->system, w->error)) return w;
        kado_test::TempDir dir;
        kado_test::write_file(dir.file("leaves.txt"),
                              kado_tools::ToneLeafTable(w->system.language));
        kado_test::write_file(dir.file("phones.txt"),
                              kado_tools::TonePhoneTable(w->system.language));
        w->loop_grammar = kado_test::compile_grammar(
            "--grammar",
            kado_tools::ToneSequenceGrammar(w->system.language, w->system.process.max_words),
            {"--leaf-table", dir.file("leaves.txt"), "--phone-table", dir.file("phones.txt")});
        w->ok = !w->loop_grammar.empty();
        return w;
    }();
    return *world;
}

// An engine over the stack package with the vocabulary defined from its
// package image and the trigram, and activated.
struct StackEngine {
    EngineDriver engine;
    kado_tools::VocabularyPackage vocabulary;
    Kado::ParamSet lm;
    int id = -1;
    std::string error;

    bool start(Kado::ParamSet const& params = Kado::ParamSet(),
               std::string const& language = "Tone")
    {
        ToneStackSystem& s = World().system;
        if (!engine.initialize(s.stack_package.data(), s.stack_package.size() * 4, error, params))
            return false;
        if (!vocabulary.read(s.vocabulary_image.data(), s.vocabulary_image.size() * 4, error))
            return false;
        s.trigram.publish(lm);
        id = engine.define_vocabulary("words_" + language, language, vocabulary.params, lm, error);
        return id >= 0 && engine.activate({id}, error);
    }
};

TEST(ToneStackRecognition, TheTrigramKeepsEveryNGram)
{
    StackWorld& w = World();
    ASSERT_TRUE(w.ok) << w.error;
    kado_tools::ToneTrigram const& t = w.system.trigram;
    EXPECT_EQ(t.store.dropped, 0);
    EXPECT_GT(t.estimate.trigrams, 100);
    EXPECT_EQ(t.classes.size(), w.system.language.words.size() + 2);
    // The rank table is a distribution with the best rank the likeliest.
    std::vector<float> const& p = w.system.rank_probabilities;
    ASSERT_EQ(int(p.size()), w.system.language.leaves() + 1);
    double sum = 0.0;
    for (size_t r = 1; r < p.size(); ++r) {
        EXPECT_GT(p[r], 0.0f);
        sum += p[r];
    }
    EXPECT_NEAR(sum, 1.0, 1e-4);
    EXPECT_GT(p[1], 0.5f);
}

// The stack package initialises the engine; the vocabulary package,
// defined through the engine with the trigram, can be enabled, and a
// second definition of the same package gets its own id.
TEST(ToneStackRecognition, TheVocabularyPackageReachesTheDecoder)
{
    StackWorld& w = World();
    ASSERT_TRUE(w.ok) << w.error;
    StackEngine stack;
    ASSERT_TRUE(stack.start()) << stack.error;
    int const again = stack.engine.define_vocabulary("again", "Tone", stack.vocabulary.params,
                                                     stack.lm, stack.error);
    EXPECT_GE(again, 0) << stack.error;
    EXPECT_NE(again, stack.id);
    // A package without its tables is refused with the decoder's reason.
    Kado::ParamSet broken = stack.vocabulary.params;
    broken.erase("lexeme_to_word.data");
    EXPECT_LT(stack.engine.define_vocabulary("broken", "Tone", broken, stack.lm, stack.error), 0);
    EXPECT_FALSE(stack.error.empty());
}

}  // namespace tone_stack_recognition_test
}  // namespace
