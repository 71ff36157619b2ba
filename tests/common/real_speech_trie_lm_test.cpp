// The reader of the binary trie language-model format: a small hand-made
// trigram, the same with a header that declares more n-grams than the trie
// holds, damaged copies of it, the public test model against the ARPA
// model the format's own converter writes, and the public English model's
// scores against the format's own evaluator.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "arpa_lm.h"
#include "lm_evaluator.h"
#include "run_program.h"
#include "trie_lm.h"

namespace {

using kado_tools::ReadTrieLm;
using kado_tools::TrieLm;

// A trigram of the format, written field by field so that a case can spoil
// any of them.  Probabilities and back-offs are codes into the tables
// below; unigram values are raw (base 1.0001).
struct TrieFields {
    std::string magic = "Trie Language Model";
    int order = 3;
    std::vector<uint32_t> declared;  // empty: the held counts
    std::vector<std::string> words = {"</s>", "<s>", "a", "b"};
    struct Unigram {
        float prob, backoff;
        uint32_t next;
    };
    // "b </s>" is the bigram under "</s>", "<s> a" and "b a" under "a",
    // "a b" under "b"; "a b </s>" under "b </s>", "a b a" under "b a".
    std::vector<Unigram> unigrams = {
        {-10000, -1000, 0}, {-99000, -2000, 1}, {-5000, -3000, 1}, {-6000, -4000, 3}, {0, 0, 4}};
    struct Middle {
        uint32_t word, backoff, prob, next;
    };
    std::vector<Middle> bigrams = {
        {3, 1, 2, 0}, {1, 3, 4, 1}, {3, 5, 6, 1}, {2, 7, 8, 2}, {0, 0, 0, 2}};
    struct Longest {
        uint32_t word, prob;
    };
    std::vector<Longest> trigrams = {{2, 9}, {2, 10}};
    std::vector<uint8_t> tail;  // after the words
};

// Table values: probability code c is -1000 c, back-off code c is -100 c.
float TableProb(uint32_t c) { return -1000.0f * float(c); }
float TableBackoff(uint32_t c) { return -100.0f * float(c); }
double Log10(double v) { return v * std::log10(1.0001); }

unsigned Width(uint32_t v)
{
    unsigned bits = 0;
    for (; v != 0; v >>= 1)
        ++bits;
    return bits;
}

void PutU32(std::vector<uint8_t>& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(uint8_t(v >> (8 * i)));
}
void PutF32(std::vector<uint8_t>& out, float f)
{
    uint32_t v;
    std::memcpy(&v, &f, 4);
    PutU32(out, v);
}

struct BitWriter {
    std::vector<uint8_t> bytes;
    uint64_t at = 0;
    void put(uint64_t v, unsigned width)
    {
        for (unsigned i = 0; i < width; ++i, ++at) {
            if ((at >> 3) >= bytes.size()) bytes.push_back(0);
            if ((v >> i) & 1) bytes[at >> 3] |= uint8_t(1u << (at & 7));
        }
    }
};

std::vector<uint8_t> BuildTrie(TrieFields const& s)
{
    std::vector<uint32_t> declared = s.declared;
    if (declared.empty())
        declared = {uint32_t(s.words.size()), uint32_t(s.bigrams.size() - 1),
                    uint32_t(s.trigrams.size())};
    std::vector<uint8_t> out(s.magic.begin(), s.magic.end());
    out.push_back(uint8_t(s.order));
    for (size_t n = 0; n < size_t(s.order) && n < declared.size(); ++n)
        PutU32(out, declared[n]);
    PutU32(out, 1);
    for (uint32_t c = 0; c < 65536; ++c)
        PutF32(out, TableProb(c));  // bigram probabilities
    for (uint32_t c = 0; c < 65536; ++c)
        PutF32(out, TableBackoff(c));  // bigram back-offs
    for (uint32_t c = 0; c < 65536; ++c)
        PutF32(out, TableProb(c));  // trigram probabilities
    for (TrieFields::Unigram const& u : s.unigrams) {
        PutF32(out, u.prob);
        PutF32(out, u.backoff);
        PutU32(out, u.next);
    }
    unsigned const wordBits = Width(declared[0]);
    auto padTo = [](BitWriter& w, uint64_t entries, unsigned bits) {
        uint64_t const bytes = ((1 + entries) * bits + 7) / 8 + 8;
        w.bytes.resize(bytes, 0);
    };
    BitWriter middle;
    unsigned const nextBits = Width(declared[2]);
    for (TrieFields::Middle const& m : s.bigrams) {
        middle.put(m.word, wordBits);
        middle.put(m.backoff, 16);
        middle.put(m.prob, 16);
        middle.put(m.next, nextBits);
    }
    padTo(middle, declared[1], wordBits + 32 + nextBits);
    out.insert(out.end(), middle.bytes.begin(), middle.bytes.end());
    BitWriter longest;
    for (TrieFields::Longest const& l : s.trigrams) {
        longest.put(l.word, wordBits);
        longest.put(l.prob, 16);
    }
    padTo(longest, declared[2], wordBits + 16);
    out.insert(out.end(), longest.bytes.begin(), longest.bytes.end());
    std::string text;
    for (std::string const& w : s.words)
        text += w + '\0';
    PutU32(out, uint32_t(text.size()));
    out.insert(out.end(), text.begin(), text.end());
    out.insert(out.end(), s.tail.begin(), s.tail.end());
    return out;
}

bool Read(std::vector<uint8_t> const& bytes, TrieLm& model, std::string& error)
{
    return ReadTrieLm(bytes.data(), bytes.size(), model, error);
}

std::string Arpa(TrieLm const& model)
{
    std::ostringstream out;
    kado_tools::WriteArpa(model, out);
    return out.str();
}

TEST(TrieLm, ReadsEveryOrderInWordOrder)
{
    TrieLm model;
    std::string error;
    ASSERT_TRUE(Read(BuildTrie(TrieFields()), model, error)) << error;
    EXPECT_EQ(model.order, 3);
    EXPECT_EQ(model.held, (std::vector<uint32_t>{4, 4, 2}));
    EXPECT_EQ(model.declared, model.held);
    EXPECT_EQ(model.unordered, (std::vector<uint32_t>{0, 0, 0}));
    EXPECT_EQ(model.vocabulary, (std::vector<std::string>{"</s>", "<s>", "a", "b"}));
    EXPECT_NEAR(model.orders[0].prob[2], Log10(-5000), 1e-9);
    EXPECT_NEAR(model.orders[0].backoff[3], Log10(-4000), 1e-9);
    // Bigrams in reading order, sorted: "<s> a", "a b", "b </s>", "b a".
    EXPECT_EQ(model.orders[1].words, (std::vector<uint32_t>{1, 2, 2, 3, 3, 0, 3, 2}));
    EXPECT_NEAR(model.orders[1].prob[0], Log10(TableProb(4)), 1e-9);
    EXPECT_NEAR(model.orders[1].backoff[0], Log10(TableBackoff(3)), 1e-9);
    EXPECT_NEAR(model.orders[1].prob[1], Log10(TableProb(8)), 1e-9);
    EXPECT_NEAR(model.orders[1].backoff[3], Log10(TableBackoff(5)), 1e-9);
    EXPECT_EQ(model.orders[2].words, (std::vector<uint32_t>{2, 3, 0, 2, 3, 2}));
    EXPECT_NEAR(model.orders[2].prob[0], Log10(TableProb(9)), 1e-9);
    EXPECT_NEAR(model.orders[2].prob[1], Log10(TableProb(10)), 1e-9);
    EXPECT_TRUE(model.orders[2].backoff.empty());

    // The ARPA form is one our ARPA reader takes, with the same values.
    std::istringstream arpa(Arpa(model));
    kado_tools::ArpaModel back;
    ASSERT_TRUE(kado_tools::ReadArpa(arpa, back, error)) << error << "\n" << Arpa(model);
    EXPECT_EQ(back.words, model.vocabulary);
    EXPECT_NEAR(back.LogProb(2, 3, 2), Log10(TableProb(10)), 1e-4);
    EXPECT_NEAR(back.bigrams.at({3, 0})[0], Log10(TableProb(2)), 1e-4);
}

// The header may declare more n-grams than the trie holds (the arrays are
// sized by the header): the model has the held ones.
TEST(TrieLm, TakesTheCountsTheTrieHolds)
{
    TrieFields fields;
    fields.declared = {4, 9, 5};
    TrieLm model;
    std::string error;
    ASSERT_TRUE(Read(BuildTrie(fields), model, error)) << error;
    EXPECT_EQ(model.declared, (std::vector<uint32_t>{4, 9, 5}));
    EXPECT_EQ(model.held, (std::vector<uint32_t>{4, 4, 2}));
    EXPECT_EQ(model.orders[2].words, (std::vector<uint32_t>{2, 3, 0, 2, 3, 2}));
    EXPECT_NE(Arpa(model).find("ngram 2=4\nngram 3=2\n"), std::string::npos);
}

// Children out of word order (the format's writer leaves some) are kept and
// counted; the model is in word order all the same.
TEST(TrieLm, KeepsAndCountsChildrenOutOfOrder)
{
    TrieFields fields;
    std::swap(fields.bigrams[1].word, fields.bigrams[2].word);  // "b a" before "<s> a"
    TrieLm model;
    std::string error;
    ASSERT_TRUE(Read(BuildTrie(fields), model, error)) << error;
    EXPECT_EQ(model.unordered, (std::vector<uint32_t>{0, 1, 0}));
    EXPECT_EQ(model.orders[1].words, (std::vector<uint32_t>{1, 2, 2, 3, 3, 0, 3, 2}));
    // The values went with their entries: "<s> a" is now the second child.
    EXPECT_NEAR(model.orders[1].prob[0], Log10(TableProb(6)), 1e-9);
    EXPECT_NEAR(model.orders[1].prob[3], Log10(TableProb(4)), 1e-9);
    // The trigram under the second child is now "a <s> a".
    EXPECT_EQ(model.orders[2].words, (std::vector<uint32_t>{2, 1, 2, 2, 3, 0}));
}

TEST(TrieLm, RefusesDamagedFiles)
{
    struct Case {
        char const* name;
        std::function<void(TrieFields&)> spoil;
        char const* reason;
    };
    std::vector<Case> const cases = {
        {"magic", [](TrieFields& s) { s.magic = "Trie Language Modem"; }, "no header"},
        {"order 0", [](TrieFields& s) { s.order = 0; }, "order 0"},
        {"order 9", [](TrieFields& s) { s.order = 9; }, "order 9"},
        {"no words",
         [](TrieFields& s) {
             s.declared = {0, 4, 2};
         },
         "without words"},
        {"word out of range", [](TrieFields& s) { s.bigrams[1].word = 6; }, "names word 6"},
        {"pointers decrease", [](TrieFields& s) { s.unigrams[2].next = 0; }, "decrease"},
        {"first pointer", [](TrieFields& s) { s.bigrams[0].next = 1; }, "begin at 0"},
        {"more held than declared", [](TrieFields& s) { s.unigrams[4].next = 5; },
         "more than the 4 declared"},
        {"trigrams past the declared", [](TrieFields& s) { s.bigrams[4].next = 3; },
         "more than the 2 declared"},
        {"twice the same child", [](TrieFields& s) { s.bigrams[2].word = 1; },
         "the n-gram '<s> a' twice"},
        {"fewer words",
         [](TrieFields& s) {
             s.words.pop_back(), s.declared = {4, 4, 2};
         },
         "3 words for 4 unigrams"},
        {"a word twice", [](TrieFields& s) { s.words[3] = "a"; }, "'a' twice"},
        {"an empty word", [](TrieFields& s) { s.words[3] = ""; }, "empty word"},
        {"a word with a space", [](TrieFields& s) { s.words[3] = "a b"; }, "space"},
        {"a bad unigram",
         [](TrieFields& s) { s.unigrams[3].backoff = std::numeric_limits<float>::quiet_NaN(); },
         "finite"},
        {"bytes after the words", [](TrieFields& s) { s.tail = {0}; }, "1 bytes after"},
    };
    for (Case const& c : cases) {
        TrieFields fields;
        c.spoil(fields);
        TrieLm model;
        std::string error;
        EXPECT_FALSE(Read(BuildTrie(fields), model, error)) << c.name;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
        EXPECT_EQ(model.order, 0) << c.name;
    }

    // A non-finite table entry is refused where an n-gram uses it.
    std::vector<uint8_t> bytes = BuildTrie(TrieFields());
    size_t const tables = 19 + 1 + 12 + 4;
    float const bad = std::numeric_limits<float>::quiet_NaN();
    std::memcpy(&bytes[tables + 4 * 4], &bad, 4);  // bigram probability code 4
    TrieLm model;
    std::string error;
    EXPECT_FALSE(Read(bytes, model, error));
    EXPECT_NE(error.find("probability of order 2"), std::string::npos) << error;

    // Every cut of the file is refused: a cut in each section, and the last
    // bytes.
    std::vector<uint8_t> const whole = BuildTrie(TrieFields());
    for (size_t cut : {size_t(0), size_t(10), size_t(19), size_t(20), size_t(27), size_t(33),
                       tables + 1000, tables + 3 * 262144 + 20, tables + 3 * 262144 + 70,
                       whole.size() - 12, whole.size() - 1}) {
        std::vector<uint8_t> const prefix(whole.begin(), whole.begin() + long(cut));
        EXPECT_FALSE(Read(prefix, model, error)) << cut;
        EXPECT_FALSE(error.empty());
    }
}

std::string TurtleModel() { return "/usr/share/pocketsphinx/test/data/turtle.lm.bin"; }

std::set<std::string> Lines(std::string const& text)
{
    std::set<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) lines.insert(line);
    return lines;
}

// The public test model, read and written as ARPA, against the ARPA model
// the format's own converter writes: the same n-grams with the same values
// as printed (the converter lists the n-grams in another order).
TEST(TrieLm, PublicTestModelMatchesTheFormatsConverter)
{
    std::ifstream in(TurtleModel(), std::ios::binary);
    if (!in) GTEST_SKIP() << "the public test data is not installed: no " << TurtleModel();
    std::vector<uint8_t> const bytes((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
    TrieLm model;
    std::string error;
    ASSERT_TRUE(Read(bytes, model, error)) << error;
    EXPECT_EQ(model.held, (std::vector<uint32_t>{91, 212, 177}));
    std::string const ours = Arpa(model);
    std::istringstream arpa(ours);
    kado_tools::ArpaModel back;
    EXPECT_TRUE(kado_tools::ReadArpa(arpa, back, error)) << error;

    std::string const converter = kado_test::ProgramInPath("sphinx_lm_convert");
    if (converter.empty())
        GTEST_SKIP() << "the format's converter sphinx_lm_convert is not installed (package "
                        "sphinxbase-utils; scripts/test installs it)";
    std::string const output = testing::TempDir() + "trie_lm_turtle.arpa";
    ASSERT_EQ(
        kado_tools::RunProgram({converter, "-i", TurtleModel(), "-o", output, "-ofmt", "arpa"},
                               testing::TempDir() + "trie_lm_turtle.log", error),
        0)
        << error;
    std::ifstream theirs(output);
    std::string const text((std::istreambuf_iterator<char>(theirs)),
                           std::istreambuf_iterator<char>());
    std::set<std::string> expected = Lines(text);
    // Its first line names its writer.
    expected.erase(text.substr(0, text.find('\n')));
    EXPECT_EQ(Lines(ours), expected);
    std::remove(output.c_str());
}

std::string EnUsModel() { return "/usr/share/pocketsphinx/model/en-us/en-us.lm.bin"; }
std::string LibriVoxText() { return "/usr/share/pocketsphinx/test/data/librivox/transcription"; }

// The public US-English model (its header declares more bigrams than the
// trie holds) scores every word of the five LibriVox transcriptions as the
// peer's own evaluator does: 71 words and five sentence ends.
TEST(TrieLm, PublicEnglishModelScoresAsThePeersEvaluator)
{
    std::ifstream in(EnUsModel(), std::ios::binary);
    if (!in) GTEST_SKIP() << "the public model is not installed: no " << EnUsModel();
    if (!std::ifstream(LibriVoxText()))
        GTEST_SKIP() << "the public test data is not installed: no " << LibriVoxText();
    std::string const evaluator = kado_test::ProgramInPath("sphinx_lm_eval");
    if (evaluator.empty())
        GTEST_SKIP() << "the format's evaluator sphinx_lm_eval is not installed (package "
                        "sphinxbase-utils; scripts/test installs it)";
    std::string output, error;
    ASSERT_EQ(kado_tools::RunProgramCollect(
                  {evaluator, "-lm", EnUsModel(), "-lsn", LibriVoxText(), "-verbose", "yes"}, true,
                  output, error),
              0)
        << error;
    std::vector<kado_test::EvaluatorLine> const peer = kado_test::EvaluatorLines(output);
    ASSERT_EQ(peer.size(), 76u) << output;

    std::vector<uint8_t> const bytes((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
    TrieLm model;
    ASSERT_TRUE(Read(bytes, model, error)) << error;
    EXPECT_EQ(model.declared, (std::vector<uint32_t>{72547, 2051547, 1669625}));
    EXPECT_EQ(model.held, (std::vector<uint32_t>{72547, 2051541, 1669625}));
    double const per_unit = std::log10(1.0001);
    int ends = 0;
    for (kado_test::EvaluatorLine const& p : peer) {
        std::vector<uint32_t> ids;
        std::string text;
        for (std::string const& w : p.words) {
            int64_t const id = kado_tools::TrieLmWordId(model, w);
            ASSERT_GE(id, 0) << w;
            ids.push_back(uint32_t(id));
            text += w + " ";
        }
        ends += p.words.back() == "</s>" ? 1 : 0;
        EXPECT_NEAR(kado_tools::TrieLmLogProb(model, ids), double(p.score) * per_unit, 0.001)
            << text;
    }
    EXPECT_EQ(ends, 5);
}

}  // namespace
