// Recognition by the stack decoder's finite-state grammars on audio,
// through the engine alone: the tone language's stack package with an
// "fsg_stack" vocabulary of its isolated-word grammar or of its sequence
// grammar, on clean held-out utterances.  The grammar search over the
// compiled grammars of the same shapes hears the same audio and gives the
// figures the stack decoder is held against.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "engine_driver.h"
#include "grammar_compile.h"
#include "grammar_package_writer.h"
#include "test_util.h"
#include "tone_language.h"
#include "tone_stack.h"

namespace {
namespace tone_stack_grammar_test {

using kado_tools::EngineDriver;
using kado_tools::Recognition;
using kado_tools::ToneStackSystem;
using kado_tools::ToneUtterance;

struct GrammarWorld {
    ToneStackSystem system;
    kado_tools::GrammarPackage isolated, sequences;
    std::string isolated_image, sequence_image;
    std::vector<uint32_t> grammar_package;
    std::string error;
    bool ok = false;
};

GrammarWorld& World()
{
    static GrammarWorld* world = [] {
        auto* w = new GrammarWorld;
        kado_test::ensure_master_logger();
        if (!kado_tools::BuildToneStackSystem(w->system, w->error)) return w;
        ToneStackSystem const& s = w->system;
        w->grammar_package = kado_tools::ToneStackPackageImage(s.language, s.model, s.init_mean,
                                                               s.rank_probabilities,
                                                               kado_tools::kToneStackGrammarText);
        kado_tools::ToneStackIsolatedGrammar(s.language, w->isolated);
        kado_tools::ToneStackSequenceGrammar(s.language, s.process.max_words, w->sequences);
        kado_test::TempDir dir;
        kado_test::write_file(dir.file("leaves.txt"), kado_tools::ToneLeafTable(s.language));
        kado_test::write_file(dir.file("phones.txt"), kado_tools::TonePhoneTable(s.language));
        std::vector<std::string> const tables = {"--leaf-table", dir.file("leaves.txt"),
                                                 "--phone-table", dir.file("phones.txt")};
        w->isolated_image = kado_test::compile_grammar(
            "--grammar", kado_tools::ToneIsolatedGrammar(s.language), tables);
        w->sequence_image = kado_test::compile_grammar(
            "--grammar", kado_tools::ToneSequenceGrammar(s.language, s.process.max_words), tables);
        w->ok = !w->isolated_image.empty() && !w->sequence_image.empty();
        if (!w->ok) w->error = "the grammar compiler failed";
        return w;
    }();
    return *world;
}

kado_tools::ToneConditions Clean()
{
    kado_tools::ToneConditions c;
    c.snr_db = 200.0;
    c.level_range_db = 0.0;
    return c;
}

int const kPacket = kado_tools::kToneRate / 50;
constexpr uint64_t kIsolatedSeed = 63000000;
constexpr uint64_t kSequenceSeed = 64000000;

// Both engines over the same audio, each with its grammar active.
struct Pair {
    EngineDriver stack, viterbi;
    int fsg = -1, grammar = -1;
    std::string error;

    bool start(kado_tools::GrammarPackage const& grammarPackage, std::string const& image)
    {
        ToneStackSystem& s = World().system;
        std::vector<uint32_t> const& package = World().grammar_package;
        if (!stack.initialize(package.data(), package.size() * 4, error)) return false;
        fsg =
            stack.define_vocabulary("fsg", "Tone", grammarPackage.params, Kado::ParamSet(), error);
        if (fsg < 0 || !stack.activate({fsg}, error)) return false;
        if (!viterbi.initialize(s.viterbi_package.data(), s.viterbi_package.size() * 4, error))
            return false;
        grammar = viterbi.define_grammar("grammar", "Tone", image, error);
        return grammar >= 0 && viterbi.activate({grammar}, error);
    }
};

struct Score {
    int words = 0, errors = 0, viterbi_errors = 0, right = 0, viterbi_right = 0;
};

std::vector<std::string> Spellings(kado_tools::ToneLanguage const& language,
                                   std::vector<int> const& words)
{
    std::vector<std::string> out;
    for (int w : words)
        out.push_back(language.words[size_t(w)].spelling);
    return out;
}

void Hear(Pair& pair, std::vector<int> const& sentence, uint64_t seed, Score& score)
{
    GrammarWorld& w = World();
    ToneUtterance const utterance =
        kado_tools::GenerateToneUtterance(w.system.language, sentence, Clean(), seed);
    std::vector<std::string> const said = Spellings(w.system.language, sentence);
    Recognition a, b;
    std::string error;
    ASSERT_TRUE(pair.stack.recognize(utterance.samples, kPacket, 5, a, error)) << error;
    ASSERT_TRUE(pair.viterbi.recognize(utterance.samples, kPacket, 1, b, error)) << error;
    score.words += int(said.size());
    score.errors += kado_tools::WordErrors(said, a.words);
    score.viterbi_errors += kado_tools::WordErrors(said, b.words);
    score.right += a.words == said;
    score.viterbi_right += b.words == said;
    if (a.words != said)
        std::printf("said \"%s\" stack \"%s\" grammar search \"%s\"\n",
                    kado_tools::JoinWords(said).c_str(), kado_tools::JoinWords(a.words).c_str(),
                    kado_tools::JoinWords(b.words).c_str());
}

// One word an utterance, every word in turn, with silence before and after
// it: the grammar's silence arc takes the leading silence, its special
// silence word the trailing one.
TEST(ToneStackGrammar, IsolatedWords)
{
    GrammarWorld& w = World();
    ASSERT_TRUE(w.ok) << w.error;
    Pair pair;
    ASSERT_TRUE(pair.start(w.isolated, w.isolated_image)) << pair.error;
    int const count = 200;
    int const words = int(w.system.language.words.size());
    Score score;
    for (int u = 0; u < count; ++u) {
        Hear(pair, {u % words}, kIsolatedSeed + uint64_t(u), score);
        if (HasFatalFailure()) return;
    }
    std::printf(
        "isolated words, %d utterances: stack decoder %.1f %% right (grammar search %.1f %%)\n",
        count, 100.0 * score.right / count, 100.0 * score.viterbi_right / count);
    EXPECT_GE(score.right, count * 99 / 100);
    EXPECT_GE(score.viterbi_right, count * 99 / 100);
}

// Sentences of the word process (one to six words, a pause between some of
// them): the pauses go to the special silence word, the end of the
// sentence to the empty arcs into the final state.
TEST(ToneStackGrammar, Sequences)
{
    GrammarWorld& w = World();
    ASSERT_TRUE(w.ok) << w.error;
    Pair pair;
    ASSERT_TRUE(pair.start(w.sequences, w.sequence_image)) << pair.error;
    int const count = 200;
    Score score;
    for (int u = 0; u < count; ++u) {
        uint64_t const seed = kSequenceSeed + uint64_t(u);
        Hear(pair, kado_tools::DrawToneSentence(w.system.process, seed), seed, score);
        if (HasFatalFailure()) return;
    }
    double const wer = double(score.errors) / score.words;
    std::printf(
        "sequences, %d utterances, %d words: stack decoder WER %.2f %% (grammar search %.2f "
        "%%)\n",
        count, score.words, 100.0 * wer, 100.0 * score.viterbi_errors / score.words);
    EXPECT_LE(wer, 0.02);
    EXPECT_LE(double(score.viterbi_errors) / score.words, 0.02);
}

}  // namespace tone_stack_grammar_test
}  // namespace
