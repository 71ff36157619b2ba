// Recognition by the stack decoder's finite-state grammars on audio,
// through the engine alone: the tone language's stack package with an
// "fsg_stack" vocabulary of its isolated-word grammar or of its sequence
// grammar, on clean held-out utterances.  The grammar search over the
// compiled grammars of the same shapes hears the same audio and gives the
// figures the stack decoder is held against.  And a grammar embedded in a
// static vocabulary, recognised through its placeholder word.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "engine_driver.h"
#include "grammar_compile.h"
#include "grammar_package_writer.h"
#include "kado_log_capture.h"
#include "ngram_package.h"
#include "test_util.h"
#include "tone_language.h"
#include "tone_stack.h"
#include "vocabulary_package_writer.h"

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
    int const count = kado_test::sample_size(200, 100);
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

// A static vocabulary of the silence word and the first ten words, all
// equally likely, with the placeholder "num" bound to an embedded grammar
// of two further words (one of them, then the end).
struct EmbeddingPackage {
    explicit EmbeddingPackage(kado_tools::ToneLanguage const& language)
    {
        std::vector<kado_tools::VocabularyWord> words(1);
        words[0].spelling = kado_tools::kToneSilenceWord;
        words[0].pronunciations.push_back({uint8_t(kado_tools::kToneStackDDollar)});
        words[0].flags = int32_t(kado_tools::kToneSilenceWordFlags);
        for (int w = 0; w < 10; ++w)
            words.push_back({language.words[size_t(w)].spelling, {Phones(language, w)}, 0});
        words.push_back({"num", {{uint8_t(kado_tools::kToneStackDDollar)}}, kWordPlaceholder});
        kado_tools::VocabularyOptions options;
        options.phone_count = language.units + 3;
        options.silence_phone = kado_tools::kToneStackSilence;
        options.pool_prefix = "host";
        host.load(words, options);
        // The placeholder stands for the grammar: its lexeme stays out of
        // the fast-match tree.
        std::vector<kado_tools::TreeEntry> entries;
        for (size_t x = 1; x < host.lexeme_to_word.size(); ++x)
            if (!(host.word_flags[x] & kWordPlaceholder))
                entries.push_back(
                    {int(x), host.words[size_t(host.lexeme_to_word[x])].pronunciations[0]});
        host.tree = kado_tools::FmTreeWords(entries, int(host.lexeme_to_word.size()),
                                            options.phone_count, options.silence_phone);
        host.params.insert("fmc.data", "int*", host.tree.data());
        host.params.insert("fmc.length", int(host.tree.size() * 4));
        kado_test::PublishFlatWordLm(lm, int(words.size()), host.params);

        kado_tools::GrammarShape shape;
        shape.states = 2;
        for (int w : {10, 11})
            shape.arcs.push_back({0, language.words[size_t(w)].spelling, 1, -77, 0});
        grammar.load(shape,
                     {{language.words[10].spelling, {Phones(language, 10)}},
                      {language.words[11].spelling, {Phones(language, 11)}},
                      {"<silence>", {{uint8_t(kado_tools::kToneStackDDollar)}}}},
                     0, options.phone_count, options.silence_phone, "digits");
        host.params.insert("num_externals", 1);
        host.params.insert(grammar.params, "externals.num");
        host.params.insert("externals.num.file_name", "digits");
    }
    static std::vector<unsigned char> Phones(kado_tools::ToneLanguage const& language, int w)
    {
        std::vector<unsigned char> phones;
        for (int unit : language.words[size_t(w)].units)
            phones.push_back(uint8_t(kado_tools::ToneStackPhone(unit)));
        return phones;
    }
    static constexpr int32_t kWordPlaceholder = 0x00800000;
    kado_tools::StaticVocabularyPackage host;
    kado_test::NgramPackage lm;
    kado_tools::GrammarPackage grammar;
};

// The embedded grammar is entered through its placeholder and left back
// into the static vocabulary: the implicit element around the grammar's
// word is spelled "<vocabulary>.<placeholder>".
TEST(ToneStackGrammar, EmbeddedGrammarThroughItsPlaceholder)
{
    GrammarWorld& w = World();
    ASSERT_TRUE(w.ok) << w.error;
    ToneStackSystem& s = w.system;
    EmbeddingPackage package(s.language);
    EngineDriver engine;
    std::string error;
    ASSERT_TRUE(engine.initialize(s.stack_package.data(), s.stack_package.size() * 4, error))
        << error;
    int const id =
        engine.define_vocabulary("host", "Tone", package.host.params, Kado::ParamSet(), error);
    ASSERT_GE(id, 0) << error;
    ASSERT_TRUE(engine.activate({id}, error)) << error;
    // Host words around the grammar, the grammar alone, the grammar last.
    std::string const label = std::to_string(id) + ".num";
    for (std::vector<int> const& sentence : {std::vector<int>{3, 10, 5}, {11}, {7, 2, 11}}) {
        SCOPED_TRACE(kado_tools::JoinWords(Spellings(s.language, sentence)));
        ToneUtterance const utterance =
            kado_tools::GenerateToneUtterance(s.language, sentence, Clean(), kIsolatedSeed + 900);
        Recognition r;
        ASSERT_TRUE(engine.recognize(utterance.samples, kPacket, 5, r, error)) << error;
        std::vector<std::string> said;
        for (int word : sentence) {
            std::string const spelling = s.language.words[size_t(word)].spelling;
            if (word >= 10) {
                said.insert(said.end(), {label, spelling, label});
            } else {
                said.push_back(spelling);
            }
        }
        EXPECT_EQ(r.words, said);
    }
}

}  // namespace tone_stack_grammar_test
}  // namespace
