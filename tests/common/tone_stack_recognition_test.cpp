// Recognition by the stack decoder on audio, through the engine alone: the
// tone language's stack package (the labeler's rank stream into the stack
// decoder), its vocabulary package defined with the trigram estimated from
// the word process's text, and held-out sentences of that process (other
// seeds than the training audio and the language model's text).  The same
// audio through the grammar search over a loop of the same words gives the
// figure the stack decoder is held against.
#include <gtest/gtest.h>

#include <algorithm>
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

kado_tools::ToneConditions Condition(double snr_db)
{
    kado_tools::ToneConditions c;
    c.snr_db = snr_db;
    c.level_range_db = 0.0;
    return c;
}

std::vector<std::string> Spellings(kado_tools::ToneLanguage const& language,
                                   std::vector<int> const& words)
{
    std::vector<std::string> out;
    for (int w : words)
        out.push_back(language.words[size_t(w)].spelling);
    return out;
}

// Held-out sentences: seeds of their own.
constexpr uint64_t kSentenceSeed = 61000000;
int const kPacket = kado_tools::kToneRate / 50;

TEST(ToneStackRecognition, TheTrigramKeepsEveryNGram)
{
    StackWorld& w = World();
    ASSERT_TRUE(w.ok) << w.error;
    kado_tools::ToneTrigram const& t = w.system.trigram;
    EXPECT_EQ(t.store.dropped, 0);
    EXPECT_GT(t.estimate.trigrams, 100);
    EXPECT_EQ(t.classes.size(), w.system.language.words.size() + 2);
    // The rank table is a distribution over the ranks and the floor (the
    // true leaf not listed) with the best rank the likeliest and the floor
    // below every rank.
    std::vector<float> const& p = w.system.rank_probabilities;
    ASSERT_EQ(int(p.size()), w.system.language.leaves() + 2);
    double sum = 0.0;
    for (size_t r = 1; r < p.size(); ++r) {
        EXPECT_GT(p[r], 0.0f);
        sum += p[r];
    }
    EXPECT_NEAR(sum, 1.0, 1e-4);
    EXPECT_GT(p[1], 0.5f);
    EXPECT_LE(p.back(), *std::min_element(p.begin() + 1, p.end() - 1));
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

// Held-out sentences, clean, through the stack decoder and through the
// grammar search over the loop of the same words.  Every utterance of
// audio without a speech detector begins with silence, pauses between some
// words and has a last word that is the vocabulary's highest lexeme in
// some sentences: the leading silence must not end the utterance, the
// words delivered before the last delivery stay in the result.  The
// figures are printed; the bounds below guard what holds today (the aim is
// a word error rate of 3 %).
TEST(ToneStackRecognition, HeldOutSentencesAgainstTheGrammarSearch)
{
    StackWorld& w = World();
    ASSERT_TRUE(w.ok) << w.error;
    StackEngine stack;
    ASSERT_TRUE(stack.start()) << stack.error;
    EngineDriver viterbi;
    std::string error;
    ASSERT_TRUE(viterbi.initialize(w.system.viterbi_package.data(),
                                   w.system.viterbi_package.size() * 4, error))
        << error;
    int const loop = viterbi.define_grammar("loop", "Tone", w.loop_grammar, error);
    ASSERT_GE(loop, 0) << error;
    ASSERT_TRUE(viterbi.activate({loop}, error)) << error;

    int const count = 40;
    int words = 0, errors = 0, viterbi_errors = 0, in_top5 = 0, agree = 0, first_right = 0;
    for (int u = 0; u < count; ++u) {
        uint64_t const seed = kSentenceSeed + uint64_t(u);
        std::vector<int> const sentence = kado_tools::DrawToneSentence(w.system.process, seed);
        ToneUtterance const utterance =
            kado_tools::GenerateToneUtterance(w.system.language, sentence, Condition(200.0), seed);
        std::vector<std::string> const said = Spellings(w.system.language, sentence);
        Recognition a, b;
        ASSERT_TRUE(stack.engine.recognize(utterance.samples, kPacket, 5, a, stack.error))
            << stack.error;
        EXPECT_EQ(a.final_run, -1);
        ASSERT_TRUE(viterbi.recognize(utterance.samples, kPacket, 1, b, error)) << error;
        words += int(said.size());
        errors += kado_tools::WordErrors(said, a.words);
        viterbi_errors += kado_tools::WordErrors(said, b.words);
        bool found = false;
        for (int h = 0; h < a.result.get_hyp_count() && !found; ++h)
            found = kado_tools::HypothesisWords(a.result, h) == said;
        in_top5 += found;
        agree += a.words == b.words;
        first_right += !a.words.empty() && a.words[0] == said[0];
        EXPECT_GE(a.confidence, 0.0f);
        EXPECT_LE(a.confidence, 100.0f);
    }
    double const wer = double(errors) / words;
    std::printf(
        "stack decoder, %d sentences, %d words: WER %.2f %% (grammar search over the word loop "
        "%.2f %%); right answer in the top 5 %.1f %%; same words as the grammar search %.1f %%; "
        "first word right %.1f %%\n",
        count, words, 100.0 * wer, 100.0 * viterbi_errors / words, 100.0 * in_top5 / count,
        100.0 * agree / count, 100.0 * first_right / count);
    EXPECT_GE(double(first_right) / count, 0.9);
    EXPECT_LE(wer, 0.3);
    EXPECT_LE(double(viterbi_errors) / words, 0.03);
}

// Two languages in one engine, each composition with its own stack
// decoder, recognise the same utterances as an engine of one language that
// hears what that composition hears (the front end adapts from utterance
// to utterance).
TEST(ToneStackRecognition, TwoLanguagesInOneEngine)
{
    StackWorld& w = World();
    ASSERT_TRUE(w.ok) << w.error;
    StackEngine alone_first, alone_second;
    ASSERT_TRUE(alone_first.start()) << alone_first.error;
    ASSERT_TRUE(alone_second.start()) << alone_second.error;
    StackEngine both;
    ASSERT_TRUE(both.start()) << both.error;
    Kado::ParamSet second;
    second.insert("language", "Tone2");
    std::string error;
    ASSERT_TRUE(both.engine.initialize(w.system.stack_package.data(),
                                       w.system.stack_package.size() * 4, error, second))
        << error;
    EXPECT_EQ(both.engine.engine().get_composition_count(), 2u);
    int const id2 = both.engine.define_vocabulary("words_Tone2", "Tone2", both.vocabulary.params,
                                                  both.lm, error);
    ASSERT_GE(id2, 0) << error;
    for (int u = 0; u < 6; ++u) {
        uint64_t const seed = kSentenceSeed + 500 + uint64_t(u);
        std::vector<int> const sentence = kado_tools::DrawToneSentence(w.system.process, seed);
        ToneUtterance const utterance =
            kado_tools::GenerateToneUtterance(w.system.language, sentence, Condition(200.0), seed);
        Recognition a, b;
        StackEngine& alone = u % 2 ? alone_second : alone_first;
        ASSERT_TRUE(alone.engine.recognize(utterance.samples, kPacket, 5, a, alone.error));
        ASSERT_TRUE(both.engine.activate({u % 2 ? id2 : both.id}, error)) << error;
        ASSERT_TRUE(both.engine.recognize(utterance.samples, kPacket, 5, b, error)) << error;
        ASSERT_EQ(a.result.get_hyp_count(), b.result.get_hyp_count()) << u;
        for (int h = 0; h < a.result.get_hyp_count(); ++h) {
            EXPECT_EQ(kado_tools::HypothesisWords(a.result, h),
                      kado_tools::HypothesisWords(b.result, h));
            EXPECT_EQ(a.result.get_score(h), b.result.get_score(h));
            EXPECT_EQ(a.result.get_conf_score(h), b.result.get_conf_score(h));
        }
    }
}

}  // namespace tone_stack_recognition_test
}  // namespace
