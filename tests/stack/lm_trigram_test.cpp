// The interpolated trigram over a small hand-made store: definition and
// its refusals, histories shared between paths, one score per order
// combination, boundaries, the lambda table's end marker and its choice;
// ARPA models through the store writer; the public English trigram,
// converted and mapped from its file, against the format's own evaluator.
#include "lm_trigram.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "arpa_lm.h"
#include "build_tree.h"
#include "dc_vocab.h"
#include "dc_vocab_list.h"
#include "kado_log_capture.h"
#include "lm_caller.h"
#include "lm_evaluator.h"
#include "ngram_package.h"
#include "public_trigram_store.h"
#include "run_program.h"
#include "score_arithmetic.h"
#include "search_pools.h"
#include "test_util.h"
#include "trie_lm.h"

namespace {

using Kado::iadd;
using Kado::LM_List;
using Kado::LM_Trigram;
using Kado::logadd;
using Kado::ParamSet;
using kado_tools::LambdaRow;

// Tokens: 0 out of vocabulary, 1 the boundary, 2 A, 3 B, 4 C; words map
// to the token of their number, word 5 to the transparent token.
kado_test::NgramPackage SmallPackage(int version, std::vector<LambdaRow> lambdas = {})
{
    kado_tools::NgramModel m;
    m.unigrams = {-32768, -300, -200, -250, -400};
    m.blocks.resize(5);
    m.blocks[1].key2 = 2;
    m.blocks[1].bigrams = {{2, -40}};
    m.blocks[2].key2 = 5;
    m.blocks[2].histories = {{3, 3, {{4, -20}}}};
    m.blocks[2].bigrams = {{1, -70}, {3, -60}, {4, -90}};
    m.blocks[4].key2 = 7;
    m.blocks[4].bigrams = {{2, 5}};  // a positive score: ignored
    if (lambdas.empty())
        lambdas = {{0, 0, {-600, -10, -32512, -32512}}, {0, 2, {-600, -15, -35, -32512}},
                   {0, 5, {-600, -30, -20, -32512}},    {0, 7, {-600, -11, -12, -32512}},
                   {3, 5, {-600, -40, -25, -5}},        {9, 9, {-600, -1, -1, -1}}};
    kado_test::NgramPackage p;
    p.store = kado_tools::WriteNgramStore(m, version);
    p.classes = {0, 1, 2, 3, 4, 0xFFFFF};
    p.lambdas = kado_tools::LambdaBytes(lambdas);
    return p;
}

// The token of word w in a converted image's vocabulary (its size when absent).
int Token(kado_tools::NgramPackageImage const& image, char const* w)
{
    return int(std::find(image.vocabulary.begin(), image.vocabulary.end(), w) -
               image.vocabulary.begin());
}

// A static vocabulary of six words with its list and the front.
struct Model {
    Model()
    {
        kado_test::ensure_master_logger();
        vocab = new Kado::DC_Vocab("text", nullptr, &list, nullptr, nullptr, Kado::kVocabStatic);
        vocab->word_count = 6;
        number = list.Add(vocab, 1);
    }
    // Defines the trigram from the package plus extra keys: its result.
    int Define(kado_test::NgramPackage const& given,
               std::vector<std::pair<std::string, std::string>> const& extra = {})
    {
        lm.reset();
        package = given;
        ParamSet p;
        package.Publish(p);
        for (auto const& e : extra)
            p.insert(e.first, e.second);
        return DefineFrom(p);
    }
    // Defines the trigram from a converted image: its store, classes and lambdas, with the
    // vocabulary's size and the image's sentence boundary; its result.
    int DefineImage(kado_tools::NgramPackageImage const& image)
    {
        kado_test::NgramPackage given;
        given.store = image.store;
        given.classes = image.classes;
        given.inclass = image.inclass;
        given.lambdas = image.lambdas;
        vocab->word_count = int(image.vocabulary.size());
        return Define(given, {{"lm_sentence_boundary_number", std::to_string(image.boundary)}});
    }
    // Defines the trigram from the keys of p: its result.
    int DefineFrom(ParamSet const& p)
    {
        lm.reset(new LM_List(1, number, ParamSet(), &list, &front, nullptr));
        lm->Create(0, Kado::LM_TYPE_TRIGRAM, 0);
        return lm->Define(6, p, nullptr, 0);
    }
    LM_Trigram& trigram() { return *static_cast<LM_Trigram*>(lm->members[0].model); }
    // One path per history (older word, last word; -1 for none).
    void Paths(std::vector<std::pair<int, int>> const& histories)
    {
        sels.assign(histories.size() * 2, Kado::sel{});
        pointers.clear();
        for (size_t k = 0; k < histories.size(); ++k) {
            Kado::sel& older = sels[2 * k];
            Kado::sel& last = sels[2 * k + 1];
            older.voc = last.voc = int16_t(number);
            older.word = histories[k].first;
            last.word = histories[k].second;
            older.mark = Kado::kRootMark;
            if (older.word < 0) older.flags = 1u << 30;
            if (last.word >= 0) last.parent = &older;
            pointers.push_back(last.word >= 0 ? &last : &older);
        }
        px = Kado::pathx{};
        px.paths = pointers.data();
        px.count = int16_t(pointers.size());
    }
    int Fetch()
    {
        lm->fetched = 0;
        int const r = lm->Fetch(&px, -1, 0);
        lm->fetched = 1;
        return r;
    }
    int16_t Score(int path, int word, short base = 0)
    {
        int w = word;
        short out = 0;
        trigram().Lookup(lm.get(), number, short(path), 1, &w, base, &out);
        return out;
    }

    kado_test::NgramPackage package;
    Kado::DC_Vocab_List list;
    Kado::LM_Caller front{&list, nullptr, nullptr};
    Kado::DC_Vocab* vocab;
    int number;
    std::unique_ptr<LM_List> lm;
    std::vector<Kado::sel> sels;
    std::vector<Kado::sel*> pointers;
    Kado::pathx px{};
};

TEST(LmTrigramTest, DefinitionAndRefusals)
{
    kado_test::LogCapture log("INFO");
    Model m;
    auto const package = SmallPackage(3);
    ASSERT_EQ(m.Define(package), 0);
    LM_Trigram& t = m.trigram();
    EXPECT_EQ(t.order, '3');
    EXPECT_EQ(t.tokens, 5);
    EXPECT_EQ(t.word_score, -154);  // four tokens with a unigram
    EXPECT_EQ(t.mass, 4);
    EXPECT_EQ(t.oov_score, -333);
    EXPECT_EQ(t.transparent_score, -512);
    EXPECT_TRUE(log.contains("LM version = 3\n"));

    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> extra;
        int result;
        const char* message;
    } const cases[] = {
        {"no boundary word",
         {{"lm_sentence_boundary_number", "9"}},
         3,
         " >> LM Boundary Word 9 not in active vocab."},
        {"a version below 3", {{"lm_ngram_index.file_name", "lm.idx"}}, 3, nullptr},
    };
    for (Case const& c : cases) {
        log.forget();
        auto p = package;
        if (std::string(c.what) == "a version below 3") {
            int32_t const seven = 7;
            std::memcpy(p.store.index.data(), &seven, 4);
            c.message == nullptr ? void() : void();
        }
        EXPECT_EQ(m.Define(p, c.extra), c.result) << c.what;
        if (c.message) {
            EXPECT_TRUE(log.contains(c.message)) << c.what;
        } else {
            EXPECT_TRUE(log.contains("Unsupported language model version.")) << c.what;
        }
    }
    log.forget();
    auto badClasses = package;
    badClasses.classes.clear();
    EXPECT_EQ(m.Define(badClasses), 3);
    EXPECT_TRUE(log.contains("Bad data lm_class_of_word."));
    EXPECT_EQ(m.Define(package, {{"lm_ngram_index.length", "-1"}}), 3);
    EXPECT_EQ(m.Define(package, {{"lm_ngram_data.file_name", ""}}), 3);
    EXPECT_EQ(m.Define(package, {{"lm_lambdas.length", "0"}}), 3);
    EXPECT_EQ(m.Define(package, {{"lm_number_of_inclass_words", "-1"}}), 3);

    // The order.
    struct Order {
        const char* value;
        char order;
    } const orders[] = {{"2-gram", '2'}, {"1-gram", '1'}, {"3-gramX", '3'}, {"12-gram", '3'}};
    for (Order const& o : orders) {
        ASSERT_EQ(m.Define(package, {{"lm_model", o.value}}), 0);
        EXPECT_EQ(m.trigram().order, o.order) << o.value;
    }
    // Uniform: no store needed; 1 / M.
    ParamSet p;
    p.insert("lm_model", "0-gram");
    p.insert("lm_effective_size", 1000);
    m.lm.reset(new LM_List(1, m.number, ParamSet(), &m.list, &m.front, nullptr));
    m.lm->Create(0, Kado::LM_TYPE_TRIGRAM, 0);
    ASSERT_EQ(m.lm->Define(6, p, nullptr, 0), 0);
    EXPECT_EQ(m.trigram().word_score, -768);
    m.Paths({{-1, 2}});
    EXPECT_EQ(m.Fetch(), 1);
    EXPECT_EQ(m.Score(0, 3, 10), -758);
}

// The vocabulary's mass is its weight times the effective size the package
// gives: a size near the integer range stays the largest mass, not a
// wrapped (negative) one that would give the vocabulary no share at all.
TEST(LmTrigramTest, MassOfAHugeEffectiveSizeSaturates)
{
    Model m;
    struct Case {
        const char* size;
        int mass;
    } const cases[] = {{"1000", 100000},
                       {"21474836", 2147483600},
                       {"21474837", INT_MAX},
                       {"2147483647", INT_MAX},
                       {"-2147483647", INT_MIN}};
    for (Case const& c : cases) {
        ParamSet p;
        p.insert("lm_model", "0-gram");
        p.insert("lm_effective_size", c.size);
        m.lm.reset(new LM_List(1, m.number, ParamSet(), &m.list, &m.front, nullptr));
        m.lm->Create(0, Kado::LM_TYPE_TRIGRAM, 0);
        ASSERT_EQ(m.lm->Define(6, p, nullptr, 0), 0) << c.size;
        EXPECT_EQ(m.lm->Mass(), c.mass) << c.size;
    }
}

TEST(LmTrigramTest, OneScorePerOrderCombination)
{
    for (int version : {3, 5}) {
        Model m;
        ASSERT_EQ(m.Define(SmallPackage(version)), 0);
        // Paths: (A, B) last token without bigrams; (C, A) bigrams only;
        // (B, A) with trigrams; (A, C) a positive bigram; (-, B) shares the
        // no-block entry of the first; (B, A) again shares the third.
        m.Paths({{2, 3}, {4, 2}, {3, 2}, {2, 4}, {-1, 3}, {3, 2}});
        ASSERT_EQ(m.Fetch(), 1);
        LM_Trigram& t = m.trigram();
        int16_t const uniform = iadd(-600, -154);
        // Unigram only: lambda (0, 0).
        EXPECT_EQ(m.Score(0, 4), logadd(iadd(-10, -400), uniform)) << version;
        // Plus bigram: lambda (0, 5).
        EXPECT_EQ(m.Score(1, 3), logadd(logadd(iadd(-30, -250), iadd(-20, -60)), uniform));
        // Plus trigram: lambda (3, 5).
        EXPECT_EQ(m.Score(2, 4),
                  logadd(logadd(logadd(iadd(-40, -400), iadd(-25, -90)), iadd(-5, -20)), uniform));
        // A bigram score of 5 is ignored: lambda (0, 7).  The packed layout
        // cannot hold it (the writer clamps it to 0).
        if (version < 5) {
            EXPECT_EQ(m.Score(3, 2), logadd(iadd(-11, -200), uniform));
        }
        EXPECT_EQ(t.table[4].representative, 0);
        EXPECT_EQ(t.table[5].representative, 2);
        EXPECT_EQ(m.Score(5, 4), m.Score(2, 4));
        // The out-of-vocabulary token adds its score; the transparent token
        // scores the transparent probability whatever the history.
        EXPECT_EQ(m.Score(2, 0, 0), iadd(logadd(iadd(-40, -32768), uniform), -333));
        EXPECT_EQ(m.Score(2, 5, 7), -512 + 7);
        EXPECT_EQ(m.Score(0, 99), iadd(logadd(iadd(-10, -32768), uniform), -333));
        int w = 2;
        short out;
        EXPECT_EQ(t.Lookup(m.lm.get(), m.number, 9, 1, &w, 0, &out), Kado::kNoLmState);
    }

    // Order 2 ignores the older token: (B, A) scores like (C, A).
    Model two;
    ASSERT_EQ(two.Define(SmallPackage(3), {{"lm_model", "2-gram"}}), 0);
    two.Paths({{3, 2}});
    ASSERT_EQ(two.Fetch(), 1);
    EXPECT_EQ(two.Score(0, 3), logadd(logadd(iadd(-30, -250), iadd(-20, -60)), iadd(-600, -154)));
}

TEST(LmTrigramTest, Boundaries)
{
    Model m;
    ASSERT_EQ(m.Define(SmallPackage(5), {{"lm_sentence_boundary_number", "1"}}), 0);
    LM_Trigram& t = m.trigram();
    EXPECT_EQ(t.boundary_kind, 1);
    EXPECT_EQ(m.lm->boundary_word, 1);
    // A first word: history (boundary, boundary), the boundary state.
    m.Paths({{-1, -1}});
    m.sels[0].flags = 1u << 30;
    ASSERT_EQ(m.Fetch(), 1);
    EXPECT_EQ(t.table[0].t, 1);
    EXPECT_EQ(m.Score(0, 2), logadd(logadd(iadd(-15, -200), iadd(-35, -40)), iadd(-600, -154)));
    EXPECT_EQ(t.Complete(m.pointers[0]), 0);

    Model c;
    ASSERT_EQ(c.Define(SmallPackage(5), {{"lm_command_boundary_number", "1"}}), 0);
    EXPECT_EQ(c.trigram().boundary_kind, -1);
    c.Paths({{3, 2}, {-1, 1}});
    // After (B, A): the boundary token's trigram is absent, its bigram -70.
    EXPECT_EQ(c.trigram().Complete(c.pointers[0]),
              logadd(logadd(iadd(-600, -154), iadd(-40, -300)), iadd(-25, -70)));
    // Right after the boundary token itself: impossible.
    EXPECT_EQ(c.trigram().Complete(c.pointers[1]), Kado::kLogZeroScore);
}

TEST(LmTrigramTest, LambdaEndMarkerInReadOnlyMemory)
{
    struct Case {
        uint16_t key1, key2;
        uint16_t marked1, marked2;
    } const cases[] = {{0xFFE0, 0xFFE0, 0xFFE0, 0xFFE0}, {0xFFE0, 0x0005, 0xFFFF, 0xFFFF}};
    for (Case const& c : cases) {
        auto package =
            SmallPackage(3, {{0, 0, {-600, -10, -1, -1}}, {c.key1, c.key2, {-1, -2, -3, -4}}});
        long const page = sysconf(_SC_PAGESIZE);
        void* mem =
            mmap(nullptr, size_t(page), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(mem, MAP_FAILED);
        std::memcpy(mem, package.lambdas.data(), package.lambdas.size());
        ASSERT_EQ(mprotect(mem, size_t(page), PROT_READ), 0);
        Model m;
        ParamSet p;
        package.Publish(p);
        p.insert("lm_lambdas.data", "lambdas*", mem);
        m.lm.reset(new LM_List(1, m.number, ParamSet(), &m.list, &m.front, nullptr));
        m.lm->Create(0, Kado::LM_TYPE_TRIGRAM, 0);
        ASSERT_EQ(m.lm->Define(6, p, nullptr, 0), 0);
        Kado::LambdaEntry const marker = m.trigram().Lambda(1);
        EXPECT_EQ(marker.key1, c.marked1);
        EXPECT_EQ(marker.key2, c.marked2);
        EXPECT_EQ(marker.lambda[3], -4);
        EXPECT_EQ(std::memcmp(mem, package.lambdas.data(), package.lambdas.size()), 0);
        m.lm.reset();
        munmap(mem, size_t(page));
    }
}

// The walk over the table, as a reference.
int32_t WalkLambda(LM_Trigram const& t, uint32_t k1, uint32_t k2)
{
    int32_t const last = t.lambda_count - 1;
    int32_t i = 0;
    while (i < last && t.Lambda(i).key1 < k1)
        ++i;
    if (i < last && t.Lambda(i).key1 == k1)
        while (i < last && t.Lambda(i).key2 < k2) {
            ++i;
            if (i >= last || t.Lambda(i).key1 != k1) break;
        }
    return i;
}

TEST(LmTrigramTest, LambdaChoiceMatchesTheWalk)
{
    std::vector<LambdaRow> rows;
    for (uint16_t k1 : {0, 1, 3, 4, 9})
        for (uint16_t k2 : {0, 2, 3, 7})
            if ((k1 + k2) % 3 != 1) rows.push_back({k1, k2, {0, 0, 0, 0}});
    rows.push_back({0xFFFF, 0xFFFF, {0, 0, 0, 0}});
    Model m;
    ASSERT_EQ(m.Define(SmallPackage(3, rows)), 0);
    LM_Trigram const& t = m.trigram();
    for (uint32_t k1 = 0; k1 <= 11; ++k1)
        for (uint32_t k2 = 0; k2 <= 9; ++k2)
            EXPECT_EQ(t.ChooseLambda(k1, k2), WalkLambda(t, k1, k2)) << k1 << " " << k2;
    EXPECT_EQ(t.ChooseLambda(0xFFFF, 0xFFFF), int32_t(rows.size()) - 1);
}

}  // namespace

namespace {

// An ARPA trigram of 20 words ("<s>", "</s>" and 18 others) with back-offs
// other than 1, written in the file's own order: deterministic values whose
// interpolated differences are all positive.
std::string SmallArpa()
{
    std::vector<std::string> words = {"</s>", "<s>"};
    for (int k = 1; k <= 18; ++k)
        words.push_back("w" + std::string(k < 10 ? "0" : "") + std::to_string(k));
    std::sort(words.begin(), words.end());
    int const n = int(words.size());
    auto id = [&](std::string const& w) {
        return int(std::find(words.begin(), words.end(), w) - words.begin());
    };
    int const start = id("<s>"), end = id("</s>");
    std::vector<std::string> uni, bi, tri;
    // Successors of history h: every third word from h, and "</s>".
    auto successors = [&](int h) {
        std::vector<int> s;
        for (int x = 0; x < n; ++x)
            if (x != start && ((x + h) % 3 == 0 || x == end)) s.push_back(x);
        return s;
    };
    char text[128];
    for (int w = 0; w < n; ++w) {
        double const p = w == start ? -99.0 : -1.2 - 0.03 * w;
        double const b = w == end ? 0.0 : -0.45 + 0.02 * w;
        std::snprintf(text, sizeof text, "%.4f %s %.4f", p, words[size_t(w)].c_str(), b);
        uni.push_back(text);
    }
    int trigrams = 0;
    for (int h = 0; h < n; ++h) {
        if (h == end) continue;
        for (int x : successors(h)) {
            double const p = -0.9 - 0.01 * ((x * 7 + h) % 11);
            double const b = -0.3 + 0.04 * ((x + 2 * h) % 9);
            std::snprintf(text, sizeof text, "%.4f %s %s %.4f", p, words[size_t(h)].c_str(),
                          words[size_t(x)].c_str(), b);
            bi.push_back(text);
        }
    }
    for (int u = 0; u < n; ++u) {
        if (u == end) continue;
        for (int t : successors(u)) {
            if (t == end || (u + t) % 2) continue;
            for (int x : successors(t)) {
                if ((x + u) % 4) continue;
                std::snprintf(text, sizeof text, "%.4f %s %s %s", -0.35 - 0.01 * (x % 5),
                              words[size_t(u)].c_str(), words[size_t(t)].c_str(),
                              words[size_t(x)].c_str());
                tri.push_back(text);
                ++trigrams;
            }
        }
    }
    std::string arpa = "some header text\n\n\\data\\\nngram 1=" + std::to_string(uni.size()) +
                       "\nngram 2=" + std::to_string(bi.size()) +
                       "\nngram 3=" + std::to_string(tri.size()) + "\n\n\\1-grams:\n";
    for (auto const& l : uni)
        arpa += l + "\n";
    arpa += "\n\\2-grams:\n";
    for (auto const& l : bi)
        arpa += l + "\n";
    arpa += "\n\\3-grams:\n";
    for (auto const& l : tri)
        arpa += l + "\n";
    return arpa + "\n\\end\\\n";
}

TEST(LmTrigramTest, ArpaModelThroughTheWriter)
{
    kado_test::ensure_master_logger();
    std::istringstream in(SmallArpa());
    kado_tools::ArpaModel arpa;
    std::string error;
    ASSERT_TRUE(kado_tools::ReadArpa(in, arpa, error)) << error;
    ASSERT_EQ(arpa.words.size(), 20u);
    ASSERT_GT(arpa.trigrams.size(), 10u);
    for (int version : {3, 5}) {
        kado_tools::NgramPackageImage image;
        ASSERT_TRUE(kado_tools::ConvertArpa(arpa, version, image, error)) << error;
        EXPECT_EQ(image.dropped, 0);
        EXPECT_EQ(image.clamped, 0);
        Model m;
        ASSERT_EQ(m.DefineImage(image), 0);
        // Every history (u, t) of the vocabulary, one path each.
        int const words = int(image.vocabulary.size());
        std::vector<std::pair<int, int>> histories;
        for (int u = 1; u < words; ++u)
            for (int t = 1; t < words; ++t)
                histories.push_back({u, t});
        m.Paths(histories);
        ASSERT_EQ(m.Fetch(), 1);
        auto historyId = [&](int token) {
            return arpa.ids.at(token == image.boundary ? "<s>" : image.vocabulary[size_t(token)]);
        };
        int worst = 0;
        for (size_t k = 0; k < histories.size(); ++k) {
            for (int w = 1; w < words; ++w) {
                double const logp =
                    arpa.LogProb(historyId(histories[k].first), historyId(histories[k].second),
                                 arpa.ids.at(image.vocabulary[size_t(w)]));
                int const expected = int(256.0 * logp - 0.5);
                int const got = m.Score(int(k), w);
                worst = std::max(worst, std::abs(got - expected));
                EXPECT_LE(std::abs(got - expected), 1)
                    << "v" << version << " " << image.vocabulary[size_t(histories[k].first)] << " "
                    << image.vocabulary[size_t(histories[k].second)] << " "
                    << image.vocabulary[size_t(w)];
            }
        }
        RecordProperty("largest_difference_v" + std::to_string(version), worst);

        // The reference reader decodes the same files and agrees exactly.
        kado_test::TempDir dir;
        auto write = [&](std::string const& name, void const* bytes, size_t size) {
            std::ofstream out(dir.file(name), std::ios::binary);
            out.write(static_cast<const char*>(bytes), std::streamsize(size));
            return dir.file(name);
        };
        std::string triples;
        std::vector<int> expected;
        for (size_t k = 0; k < histories.size(); k += 3)
            for (int w = 0; w < words; ++w) {
                triples += std::to_string(histories[k].first) + " " +
                           std::to_string(histories[k].second) + " " + std::to_string(w) + "\n";
                expected.push_back(m.Score(int(k), w));
            }
        std::vector<std::string> const args = {
            write("lm.idx", image.store.index.data(), image.store.index.size()),
            write("lm.dat", image.store.data.data(), image.store.data.size()),
            write("lm.lam", image.lambdas.data(), image.lambdas.size()),
            write("lm.cls", image.classes.data(), image.classes.size() * 4),
            write("lm.icl", image.inclass.data(), image.inclass.size() * 2),
            std::to_string(image.boundary),
            write("triples", triples.data(), triples.size())};
        std::string output;
        ASSERT_EQ(kado_test::run_python("tools/ngram_store_read.py", args, output, true), 0)
            << output;
        std::istringstream scores(output);
        std::vector<int> reference;
        for (int s; scores >> s;)
            reference.push_back(s);
        EXPECT_EQ(reference, expected) << "v" << version;
        EXPECT_GE(m.trigram().tokens, 20);
    }
}

TEST(LmTrigramTest, MalformedArpaFilesAreRefusedWithTheirLine)
{
    std::string const good = SmallArpa();
    struct Case {
        const char* what;
        std::string from, to;
        const char* error;
    } const cases[] = {
        {"no data", "\\data\\", "\\dta\\", "no \\data\\ section"},
        {"count", "ngram 2=", "ngram 2=1", "entries than counted"},
        {"section", "\\2-grams:", "\\4-grams:", "expected \\2-grams:"},
        {"order", "\\2-grams:\n", "\\2-grams:\n-0.5 w18 w03\n", "out of order"},
        {"number", "-1.2000 </s>", "-1.2x00 </s>", "bad probability"},
        {"end", "\\end\\", "\\fin\\", "expected \\end\\"},
    };
    for (Case const& c : cases) {
        std::string text = good;
        size_t const at = text.find(c.from);
        ASSERT_NE(at, std::string::npos) << c.what;
        text.replace(at, c.from.size(), c.to);
        std::istringstream in(text);
        kado_tools::ArpaModel arpa;
        std::string error;
        EXPECT_FALSE(kado_tools::ReadArpa(in, arpa, error)) << c.what;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
        EXPECT_EQ(error.compare(0, 5, "line "), 0) << error;
    }
    // A trigram whose suffix bigram is missing.
    std::string text = good;
    size_t const tri = text.find("\\3-grams:\n") + 10;
    text.insert(tri, "-0.5 <s> w01 w02\n");
    std::istringstream in(text);
    kado_tools::ArpaModel arpa;
    std::string error;
    EXPECT_FALSE(kado_tools::ReadArpa(in, arpa, error));
}

}  // namespace

namespace {

TEST(LmTrigramTest, ArpaLossesAreCountedAndClamped)
{
    // "a b" is less likely than a's back-off to b's unigram: its difference
    // is not positive and the bigram cannot be stored.  "b c" (10^-17, b's
    // back-off 10^-30) scores below -4095, where the packed layout clamps.
    std::string const arpa =
        "\\data\\\nngram 1=4\nngram 2=2\n\n\\1-grams:\n-0.5 </s>\n-0.6 a -0.1\n-0.7 b -30.0\n"
        "-0.8 c\n\n\\2-grams:\n-1.0 a b\n-17.0 b c\n\n\\end\\\n";
    std::istringstream in(arpa);
    kado_tools::ArpaModel model;
    std::string error;
    ASSERT_TRUE(kado_tools::ReadArpa(in, model, error)) << error;
    kado_tools::NgramPackageImage image;
    ASSERT_TRUE(kado_tools::ConvertArpa(model, 5, image, error)) << error;
    EXPECT_EQ(image.dropped, 1);
    ASSERT_EQ(image.dropped_ngrams.size(), 1u);
    EXPECT_EQ(image.dropped_ngrams[0],
              (std::array<int, 3>{-1, model.ids.at("a"), model.ids.at("b")}));
    EXPECT_NEAR(image.largest_error, 256.0 * 0.2, 0.01);
    EXPECT_EQ(image.clamped, 1);
    ASSERT_TRUE(kado_tools::ConvertArpa(model, 3, image, error)) << error;
    EXPECT_EQ(image.clamped, 0);
}

// A trigram over a dropped bigram: the store gives the bigram's backed-off
// estimate after its last word, and the trigram's difference is taken over
// that, so the trigram itself still scores as the model says ("a c" keeps
// a's bigram list).
TEST(LmTrigramTest, ATrigramOverADroppedBigramKeepsItsProbability)
{
    kado_test::ensure_master_logger();
    std::string const arpa =
        "\\data\\\nngram 1=4\nngram 2=3\nngram 3=1\n\n\\1-grams:\n-0.5 </s>\n"
        "-0.6 a -0.1\n-0.7 b -0.2\n-0.8 c -0.3\n\n\\2-grams:\n-1.0 a b\n-0.2 a c\n"
        "-0.4 c a -0.25\n\n"
        "\\3-grams:\n-0.3 c a b\n\n\\end\\\n";
    std::istringstream in(arpa);
    kado_tools::ArpaModel model;
    std::string error;
    ASSERT_TRUE(kado_tools::ReadArpa(in, model, error)) << error;
    kado_tools::NgramPackageImage image;
    ASSERT_TRUE(kado_tools::ConvertArpa(model, 5, image, error)) << error;
    ASSERT_EQ(image.dropped, 1) << "only the bigram 'a b'";
    Model m;
    ASSERT_EQ(m.DefineImage(image), 0);
    auto token = [&](char const* w) { return Token(image, w); };
    m.Paths({{token("c"), token("a")}, {token("b"), token("a")}});
    ASSERT_EQ(m.Fetch(), 1);
    int const a = model.ids.at("a"), b = model.ids.at("b"), c = model.ids.at("c");
    EXPECT_NEAR(m.Score(0, token("b")), 256.0 * model.LogProb(c, a, b), 1.0) << "c a b";
    // After "b a" the bigram's estimate: a's back-off and b's unigram.
    EXPECT_NEAR(m.Score(1, token("b")), 256.0 * (-0.1 - 0.7), 1.0) << "b a b";
}

}  // namespace

namespace {

// Every bigram of "b" is dropped ("b c" is less likely than b's back-off to
// c's unigram), yet "a b" has a trigram and a back-off of its own.  A block
// without bigram entries is read as a unigram history, its history entries
// unread: the writer keeps one entry of the lowest score there, so that
// after "a b" the trigram and the back-off a(a b) still count.
TEST(LmTrigramTest, HistoriesOfAWordWhoseBigramsAreAllDroppedAreKept)
{
    kado_test::ensure_master_logger();
    std::string const arpa =
        "\\data\\\nngram 1=5\nngram 2=2\nngram 3=1\n\n\\1-grams:\n-0.5 </s>\n"
        "-0.6 a -0.1\n-0.7 b -0.2\n-0.8 c -0.3\n-0.9 d\n\n\\2-grams:\n-0.4 a b -0.3\n"
        "-1.5 b c\n\n\\3-grams:\n-0.2 a b c\n\n\\end\\\n";
    std::istringstream in(arpa);
    kado_tools::ArpaModel model;
    std::string error;
    ASSERT_TRUE(kado_tools::ReadArpa(in, model, error)) << error;
    int const a = model.ids.at("a"), b = model.ids.at("b"), c = model.ids.at("c"),
              d = model.ids.at("d");
    for (int version : {3, 5}) {
        kado_tools::NgramPackageImage image;
        ASSERT_TRUE(kado_tools::ConvertArpa(model, version, image, error)) << error;
        ASSERT_EQ(image.dropped, 1) << "only the bigram 'b c'";
        EXPECT_EQ(image.placeholders, 1);
        Model m;
        ASSERT_EQ(m.DefineImage(image), 0);
        auto token = [&](char const* w) { return Token(image, w); };
        m.Paths({{token("a"), token("b")}, {token("c"), token("b")}});
        ASSERT_EQ(m.Fetch(), 1);
        struct Case {
            int path;
            char const* word;
            double logp;
        } const cases[] = {
            {0, "c", model.LogProb(a, b, c)},  // the trigram
            {0, "d", model.LogProb(a, b, d)},  // a(a b) a(b) P(d)
            {0, "a", model.LogProb(a, b, a)},
            {1, "d", model.LogProb(c, b, d)},  // "c b" has no back-off: a(b) P(d)
            {1, "c", -0.2 - 0.8},              // the dropped bigram's estimate
        };
        for (Case const& k : cases)
            EXPECT_NEAR(m.Score(k.path, token(k.word)), 256.0 * k.logp, 1.0)
                << "v" << version << " path " << k.path << " " << k.word;
    }
}

}  // namespace

namespace {

using kado_test::LibriVoxTranscription;
using kado_test::PublicTrigramModel;

using kado_test::EvaluatorLine;
using kado_test::EvaluatorLines;
using kado_test::ProgramInPath;

// Whether the trie holds the n-gram of these ids (oldest first).
bool Holds(kado_tools::TrieLm const& trie, std::vector<uint32_t> const& ids)
{
    size_t const n = ids.size();
    if (n < 2 || int(n) > trie.order) return n == 1;
    std::vector<uint32_t> const& words = trie.orders[n - 1].words;
    size_t lo = 0, hi = words.size() / n;
    while (lo < hi) {
        size_t const mid = lo + (hi - lo) / 2;
        if (std::lexicographical_compare(words.begin() + long(mid * n),
                                         words.begin() + long(mid * n + n), ids.begin(), ids.end()))
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo < words.size() / n &&
           std::equal(ids.begin(), ids.end(), words.begin() + long(lo * n));
}

// The public US-English trigram, converted into a version-5 store and
// mapped from its data file ("lm_ngram_data.length" 0, as at dictation
// size), scores the 71 words and five sentence ends of the five LibriVox
// transcriptions as the format's own evaluator does, within one score unit
// (256 per decade); a word whose n-gram the writer could not hold (its
// dropped list) is named and skipped.
TEST(LmTrigramPublicModel, MappedStoreScoresTheTranscriptionsAsTheFormatsEvaluator)
{
    kado_test::ensure_master_logger();
    if (kado_test::sample_size(1, 0) == 0)
        GTEST_SKIP() << "small samples: the full-size model is checked in the plain build (the "
                        "smaller models take the same paths here)";
    if (!std::ifstream(PublicTrigramModel()))
        GTEST_SKIP() << "the public model is not installed: no " << PublicTrigramModel();
    if (!std::ifstream(LibriVoxTranscription()))
        GTEST_SKIP() << "the public test data is not installed: no " << LibriVoxTranscription();
    std::string const evaluator = ProgramInPath("sphinx_lm_eval");
    if (evaluator.empty())
        GTEST_SKIP() << "the format's evaluator sphinx_lm_eval is not installed (package "
                        "sphinxbase-utils; scripts/test installs it)";
    std::string output, error;
    ASSERT_EQ(kado_tools::RunProgramCollect({evaluator, "-lm", PublicTrigramModel(), "-lsn",
                                             LibriVoxTranscription(), "-verbose", "yes"},
                                            true, output, error),
              0)
        << error;
    std::vector<EvaluatorLine> const lines = EvaluatorLines(output);
    ASSERT_EQ(lines.size(), 76u) << output;

    std::string const dir = kado_test::binary_path("tests/public_lm");
    mkdir(dir.c_str(), 0755);
    std::string const stem = dir + "/en-us";
    double seconds = 0.0;
    ASSERT_TRUE(kado_test::PublicTrigramStore(stem, seconds, error)) << error;
    if (seconds > 0) {
        std::cout << "converted the public model into " << stem << ".* in " << seconds << " s\n";
        RecordProperty("conversion_seconds", std::to_string(seconds));
    }
    kado_test::PublicTrigramTables tables;
    ASSERT_TRUE(tables.Load(stem)) << stem;
    ParamSet p;
    tables.Publish(p);
    Model m;
    m.vocab->word_count = int(tables.vocabulary.size());
    ASSERT_EQ(m.DefineFrom(p), 0);
    EXPECT_EQ(m.trigram().store->version, 5);
    EXPECT_EQ(m.trigram().tokens, int(tables.vocabulary.size()));

    // Which n-gram of the model gives each word its probability.
    kado_tools::TrieLm trie;
    {
        std::string const bytes = kado_test::WholeFile(PublicTrigramModel());
        ASSERT_TRUE(kado_tools::ReadTrieLm(reinterpret_cast<uint8_t const*>(bytes.data()),
                                           bytes.size(), trie, error))
            << error;
    }
    // Paths name "<s>" by no word.
    auto token = [&](std::string const& w) { return w == "<s>" ? -1 : tables.Token(w); };
    std::vector<std::pair<int, int>> histories;
    std::vector<std::string> used(lines.size());
    for (size_t k = 0; k < lines.size(); ++k) {
        std::vector<std::string> const& w = lines[k].words;
        ASSERT_GE(w.size(), 2u);
        ASSERT_LE(w.size(), 3u);
        for (std::string const& word : w)
            ASSERT_GE(tables.Token(word), 0) << word;
        histories.push_back({w.size() == 3 ? token(w[0]) : -1, token(w[w.size() - 2])});
        std::vector<uint32_t> ids;
        for (std::string const& word : w)
            ids.push_back(uint32_t(kado_tools::TrieLmWordId(trie, word)));
        for (size_t first = 0; first + 1 < w.size() && used[k].empty(); ++first)
            if (Holds(trie, std::vector<uint32_t>(ids.begin() + long(first), ids.end())))
                for (size_t j = first; j < w.size(); ++j)
                    used[k] += (j == first ? "" : " ") + w[j];
    }
    m.Paths(histories);
    ASSERT_EQ(m.Fetch(), 1);
    double const unitsPerStep = 256.0 * std::log10(1.0001);
    std::string skipped;
    int compared = 0;
    double worst = 0.0;
    for (size_t k = 0; k < lines.size(); ++k) {
        std::string text;
        for (std::string const& word : lines[k].words)
            text += (text.empty() ? "" : " ") + word;
        double const expected = double(lines[k].score) * unitsPerStep;
        int const got = m.Score(int(k), tables.Token(lines[k].words.back()));
        if (!used[k].empty() && tables.dropped.count(used[k])) {
            // The store gives the backed-off estimate instead.
            skipped += "'" + text + "' (dropped '" + used[k] + "': " + std::to_string(got) +
                       " for " + std::to_string(int(std::lround(expected))) + "); ";
            continue;
        }
        worst = std::max(worst, std::fabs(got - expected));
        EXPECT_NEAR(got, expected, 1.0) << text << " (by '" << used[k] << "')";
        ++compared;
    }
    std::cout << compared << " of 76 compared, largest difference " << worst
              << " score units; skipped: " << (skipped.empty() ? "none" : skipped) << "\n";
    RecordProperty("compared", compared);
    RecordProperty("skipped", skipped);
    EXPECT_GE(compared, 70);
}

}  // namespace
