// The language-model front and the mixtures: definition of a vocabulary's
// model list, the vocabularies' shares of a fetch cycle, the pruning of the
// implicit entries, completion along the pending chain, lambda rows, the
// mixing of member scores and the zerogram.
#include "lm_caller.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dc_vocab.h"
#include "dc_vocab_list.h"
#include "decoder_params.h"
#include "kado_log_capture.h"
#include "lm_list.h"
#include "lm_zerogram.h"
#include "score_arithmetic.h"
#include "search_pools.h"

namespace {

using Kado::DC_Vocab;
using Kado::DC_Vocab_List;
using Kado::LM_Caller;
using Kado::LM_List;
using Kado::ParamSet;

// Vocabularies with a word count each, in a list, and the front over them.
struct Front {
    Front()
    {
        kado_test::ensure_master_logger();
        reco.envelope_delta = 896;
        reco.lm_weight2 = 256;
        reco.continuous_speech = 0;
    }
    ~Front()
    {
        lm.reset();
        // The vocabularies discard their lists through the front: drop them
        // before it goes.
    }
    int Add(const char* name, int words, int flags = Kado::kVocabCommand)
    {
        DC_Vocab* v = new DC_Vocab(name, nullptr, &list, nullptr, &reco, flags);
        v->word_count = words;
        return list.Add(v, 1);
    }
    Kado::reco_parms reco{};
    DC_Vocab_List list;
    std::unique_ptr<LM_Caller> lm{new LM_Caller(&list, nullptr, &reco)};
};

ParamSet Mixture(std::vector<std::pair<std::string, std::string>> const& entries)
{
    ParamSet p;
    for (auto const& e : entries)
        p.insert(e.first, e.second);
    return p;
}

TEST(LmCallerTest, StaticDefinitionRefusals)
{
    kado_test::LogCapture log("INFO");
    Front f;
    int const v = f.Add("text", 10, Kado::kVocabStatic);

    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> keys;
        int result;
        const char* message;
    } const cases[] = {
        {"no model count", {}, 3, nullptr},
        {"a row without lambdas",
         {{"number_of_language_models", "2"}, {"mixture_names", "A"}},
         3,
         nullptr},
        {"member 1 without a type",
         {{"number_of_language_models", "2"},
          {"Default-Lambdas", "0.5 0.5"},
          {"0.lm_type", "Trigram"},
          {"0.lm_model", "0-gram"}},
         4,
         "LM_Caller::Define_Vocab, found 1 vocabs, expected 2\n"},
        {"a bad type",
         {{"number_of_language_models", "1"}, {"0.lm_type", "Foo"}},
         5,
         "Bad value for lm type'Foo'."},
        // "Cache" names a type the list cannot make.
        {"the cache type",
         {{"number_of_language_models", "1"}, {"0.lm_type", "Cache"}},
         5,
         "Lm_List::Create: Invalid language model type 1 specified."},
        // Mixtures beyond any real one are refused before their tables are
        // allocated.
        {"too many models",
         {{"number_of_language_models", "70000"}},
         3,
         "Lm_List: 70000 models in 1 lambda rows are too many."},
        {"too many weights",
         {{"number_of_language_models", "60000"},
          {"mixture_names", "r0 r1 r2 r3 r4 r5 r6 r7 r8 r9 r10 r11 r12 r13 r14 r15 r16 r17"}},
         3,
         nullptr},
        // The trigram's own refusal, no store given.
        {"a trigram without store",
         {{"number_of_language_models", "1"}, {"0.lm_type", "Trigram"}},
         3,
         nullptr},
    };
    for (Case const& c : cases) {
        log.forget();
        ParamSet const p = Mixture(c.keys);
        EXPECT_EQ(f.lm->Define_Vocab(v, "text", 10, p, nullptr), c.result) << c.what;
        EXPECT_EQ(f.lm->List(v), nullptr) << c.what;
        EXPECT_EQ(f.lm->count, 0) << c.what;
        if (c.message) {
            EXPECT_TRUE(log.contains(c.message)) << c.what << "\n" << log.text();
        }
    }
    EXPECT_EQ(LM_List::tmp_nusers, 0);

    // A uniform trigram defines; a second list for the number is refused.
    ParamSet const good = Mixture(
        {{"number_of_language_models", "1"}, {"0.lm_type", "Trigram"}, {"0.lm_model", "0-gram"}});
    EXPECT_EQ(f.lm->Define_Vocab(v, "text", 10, good, nullptr), 0);
    EXPECT_EQ(f.lm->Define_Vocab(v, "text", 10, good, nullptr), 2);
    EXPECT_TRUE(log.contains("LM_Caller::Define_Vocab: Invalid vocabulary number."));
    EXPECT_EQ(f.lm->Define_Vocab(v, "cmd", 10, 0), 2);
    EXPECT_EQ(f.lm->Define_Vocab(-1, "cmd", 10, 0), 2);
    EXPECT_TRUE(log.contains("LM_Caller::Define_Vocab: Invalid vocabulary number -1 specified."));
    EXPECT_EQ(f.lm->count, 1);
    EXPECT_EQ(f.lm->Discard_Vocab(v), 0);
    EXPECT_EQ(f.lm->Discard_Vocab(v), 1);
    EXPECT_EQ(f.lm->count, 0);
}

TEST(LmCallerTest, ListsAndSharesGrowPastTheFirstStep)
{
    Front f;
    EXPECT_EQ(f.lm->Define_Vocab(700, "far", 1, 0), 0);
    EXPECT_GE(f.lm->lists.size(), 701u);
    EXPECT_EQ(f.lm->shares.size(), f.lm->lists.size());
    EXPECT_EQ(f.lm->Define_Vocab(1600, "too far", 1, 0), 2);
}

TEST(LmCallerTest, SharesOfTheMassesInAFetchCycle)
{
    Front f;
    int const a = f.Add("a", 1);
    int const b = f.Add("b", 3);
    int const c = f.Add("none", 5);
    ASSERT_EQ(f.lm->Define_Vocab(a, "a", 1, 0), 0);
    ASSERT_EQ(f.lm->Define_Vocab(b, "b", 3, 0), 0);

    Kado::sel element{};
    element.voc = int16_t(a);
    Kado::sel* paths[1] = {&element};
    Kado::pathx px{};
    px.paths = paths;
    px.count = 1;
    int vocabs[3] = {a, b, c};
    int n = 3;
    // Masses 100 and 300 (weight 100 times 1 and 3 words): sum 400.
    EXPECT_EQ(f.lm->Fetch(&px, n, vocabs, -1), 0);
    ASSERT_EQ(n, 2);
    EXPECT_EQ(vocabs[0], a);
    EXPECT_EQ(vocabs[1], b);
    EXPECT_EQ(f.lm->shares[size_t(a)], -154);
    EXPECT_EQ(f.lm->shares[size_t(b)], -32);

    // The share is added for a path whose element has extra flag 0x4.
    int words[2] = {0, 1};
    short scores[2];
    EXPECT_EQ(f.lm->Lookup(b, 0, 2, words, scores), 1);
    EXPECT_EQ(scores[0], -122);  // one of 3 words
    element.xflags = 0x4;
    EXPECT_EQ(f.lm->Lookup(b, 0, 2, words, scores), 1);
    EXPECT_EQ(scores[1], -122 - 32);
    EXPECT_EQ(f.lm->Lookup(c, 0, 2, words, scores), 0);
}

TEST(LmCallerTest, ImplicitEntriesWithinTheEnvelope)
{
    Front f;
    int const a = f.Add("a", 1);
    ASSERT_EQ(f.lm->Define_Vocab(a, "a", 1, 0), 0);
    int n = 0;
    f.lm->Fetch(nullptr, n, nullptr, -1);
    EXPECT_EQ(f.lm->ImplicitEnable(a, 0, 1, 2, 7, 0, -5, 1000), 0);
    EXPECT_EQ(f.lm->implicit_floor, 104);
    EXPECT_EQ(f.lm->ImplicitEnable(a, 1, 1, 2, 8, 0, -5, 0), 0);  // never pruned
    EXPECT_EQ(f.lm->ImplicitEnable(a, 2, 1, 2, 9, 0, -5, 2500), 0);
    EXPECT_EQ(f.lm->implicit_floor, 1604);
    EXPECT_EQ(f.lm->ImplicitEnable(a, 3, 1, 2, 10, 0, -5, 1500), 0);
    ASSERT_EQ(f.lm->implicit_count, 2);
    EXPECT_EQ(f.lm->GetImplicit(0)->word, 8);
    EXPECT_EQ(f.lm->GetImplicit(1)->word, 9);
    EXPECT_EQ(f.lm->GetImplicit(2), nullptr);
    EXPECT_EQ(f.lm->ImplicitEnable(a + 1, 0, 1, 2, 7, 0, 0, 0), -1);

    // More entries than records: the records double.
    for (int i = 0; i < 600; ++i)
        f.lm->ImplicitEnable(a, i, 0, -1, 0, 0, 0, 0);
    EXPECT_EQ(f.lm->implicit_count, 602);
    EXPECT_EQ(f.lm->GetImplicit(601)->path, 599);
}

TEST(LmCallerTest, CompletionAlongThePendingChain)
{
    Front f;
    int const a = f.Add("a", 2);
    int const b = f.Add("b", 2);
    int const orphan = f.Add("c", 2);
    ASSERT_EQ(f.lm->Define_Vocab(a, "a", 2, 0), 0);
    ASSERT_EQ(f.lm->Define_Vocab(b, "b", 2, 0x100), 0);  // completes with -32512

    Kado::sel outer{}, inner{};
    outer.voc = int16_t(a);
    inner.voc = int16_t(a);
    inner.pending = &outer;
    EXPECT_EQ(f.lm->Complete(&inner, 0), 0);
    EXPECT_EQ(f.lm->Complete(&inner, 1), 0);
    outer.voc = int16_t(orphan);
    EXPECT_EQ(f.lm->Complete(&inner, 1), Kado::kLogZeroScore);
    outer.voc = int16_t(b);
    EXPECT_EQ(f.lm->Complete(&inner, 1), Kado::kLogZeroScore);
    inner.voc = int16_t(orphan);
    EXPECT_EQ(f.lm->Complete(&inner, 0), Kado::kLogZeroScore);
    EXPECT_EQ(f.lm->Sent_Bndy(a), 0);
}

// A member that answers set values and counts its calls.
class FakeModel : public Kado::LM_Base {
public:
    FakeModel(int16_t s, int16_t c) : score(s), complete(c) { mass = 7; }
    int Fetch(LM_List*, Kado::pathx*, int, int) override
    {
        ++fetches;
        return 1;
    }
    int Lookup(LM_List*, int, short path, int n, int*, short base, short* out) override
    {
        ++lookups;
        for (int k = 0; k < n; ++k)
            out[k] = Kado::iadd(score, base);
        return path;
    }
    short Complete(Kado::sel*) override { return complete; }
    int16_t score;
    int16_t complete;
    int fetches = 0;
    int lookups = 0;
};

TEST(LmListTest, LambdaRowsAndMixing)
{
    kado_test::LogCapture log("INFO");
    ParamSet const none;
    {
        LM_List single(1, 0, none, nullptr, nullptr, nullptr);
        EXPECT_EQ(single.users, 1);
        EXPECT_EQ(single.members[0].lambda, 0);
        EXPECT_EQ(single.row_count, 0);
        EXPECT_EQ(single.Create(0, Kado::LMType(1), 0), -1);
        EXPECT_TRUE(log.contains("Lm_List::Create: Invalid language model type 1 specified."));
        EXPECT_EQ(single.Create(0, Kado::LMType(7), 0), -5);
        EXPECT_EQ(single.Create(1, Kado::LM_TYPE_ZEROGRAM, 0), -1);
        EXPECT_EQ(single.Create(0, Kado::LM_TYPE_ZEROGRAM, 0x100), 0);
        EXPECT_EQ(single.Create(0, Kado::LM_TYPE_ZEROGRAM, 0), -2);
        EXPECT_EQ(single.Complete(nullptr), Kado::kLogZeroScore);  // its model's own value
    }
    {
        // No names: one row "Default"; a single row is dropped once chosen.
        ParamSet const p = Mixture({{"Default-Lambdas", "0.5,0.25"}});
        LM_List list(2, 0, p, nullptr, nullptr, nullptr);
        ASSERT_EQ(list.users, 1);
        ASSERT_EQ(list.row_count, 1);
        EXPECT_STREQ(list.row_names[0], "Default");
        list.InitBaseSum();
        EXPECT_EQ(list.row_count, 0);
        EXPECT_EQ(list.members[0].lambda, -77);
        EXPECT_EQ(list.members[1].lambda, -154);
        EXPECT_EQ(list.Set_Lambdas("Default"), 0);
    }
    {
        // Long names and texts; a missing number counts 0; the last row of
        // a name wins.
        std::string const longName(100, 'n');
        std::string longText = "1.0";
        longText += std::string(300, ' ');
        ParamSet const p = Mixture({{"mixture_names", "A\t" + longName + "\nA"},
                                    {"A-Lambdas", "1.0 0"},
                                    {longName + "-Lambdas", longText}});
        LM_List list(2, 0, p, nullptr, nullptr, nullptr);
        ASSERT_EQ(list.users, 1);
        EXPECT_EQ(list.row_count, 3);
        EXPECT_EQ(list.Set_Lambdas(longName.c_str()), 1);
        EXPECT_EQ(list.members[0].lambda, 0);
        EXPECT_EQ(list.members[1].lambda, Kado::kLogZeroScore);
        EXPECT_EQ(list.Set_Lambdas("B"), 0);
        EXPECT_EQ(list.Set_Lambdas("A"), 1);

        FakeModel* first = new FakeModel(-100, -300);
        FakeModel* second = new FakeModel(-100, 0);
        list.members[0].model = first;
        list.members[1].model = second;
        // A member of weight 0 is never fetched nor looked up.
        EXPECT_EQ(list.Fetch(nullptr, 0, 1), 2);
        int words[3] = {1, 2, 3};
        short out[3];
        EXPECT_EQ(list.Lookup(0, 0, 3, words, 10, out, nullptr), 1);
        EXPECT_EQ(out[2], -90);
        EXPECT_EQ(second->fetches + second->lookups, 0);
        EXPECT_EQ(first->fetches, 1);
        // Both weighed: the scores are added; a member completing with 0
        // makes the mixture 0.
        list.members[1].lambda = -77;
        list.members[0].lambda = -77;
        EXPECT_EQ(list.Lookup(0, 0, 3, words, 0, out, nullptr), 1);
        EXPECT_EQ(out[0], Kado::logadd(-177, -177));
        EXPECT_EQ(list.Complete(nullptr), 0);
        second->complete = -400;
        EXPECT_EQ(list.Complete(nullptr), Kado::logadd(-377, -477));
        EXPECT_EQ(list.Mass(), 700);
        // A path represented by another one is not delivered.
        EXPECT_EQ(list.Lookup(0, 0, 0, words, 0, out, nullptr), 0);
    }
    ParamSet const missing = Mixture({{"mixture_names", "A B"}, {"A-Lambdas", "1 0"}});
    LM_List incomplete(2, 0, missing, nullptr, nullptr, nullptr);
    EXPECT_EQ(incomplete.users, 0);
}

// The row count is kept in 16 bits: a package with more rows is refused
// like one with too many models, not cut to the rows the count still holds.
TEST(LmListTest, LambdaRowsAtTheRowCountBound)
{
    kado_test::LogCapture log("ERROR");
    for (int rows : {65535, 65536, 65537}) {
        std::vector<std::pair<std::string, std::string>> entries;
        std::string names;
        for (int r = 0; r < rows; ++r) {
            std::string const name = "r" + std::to_string(r);
            names += name + " ";
            entries.push_back({name + "-Lambdas", r + 1 == rows ? "0.25 0.75" : "0.5 0.5"});
        }
        entries.push_back({"mixture_names", names});
        LM_List list(2, 0, Mixture(entries), nullptr, nullptr, nullptr);
        if (rows > 65535) {
            EXPECT_EQ(list.users, 0) << rows;
            EXPECT_TRUE(log.contains("2 models in " + std::to_string(rows) + " lambda rows"))
                << rows;
            continue;
        }
        ASSERT_EQ(list.users, 1);
        EXPECT_EQ(list.row_count, rows);
        EXPECT_EQ(list.Set_Lambdas(("r" + std::to_string(rows - 1)).c_str()), 1);
        EXPECT_EQ(list.members[0].lambda, Kado::ProbabilityScore(0.25f));
        EXPECT_EQ(list.members[1].lambda, Kado::ProbabilityScore(0.75f));
    }
}

TEST(LmZerogramTest, UniformScoresAndEntries)
{
    Front f;
    int const big = f.Add("big", 1000);
    int const empty = f.Add("empty", 0);
    Kado::sel element{};
    element.voc = int16_t(big);
    Kado::sel* paths[2] = {&element, nullptr};
    Kado::pathx px{};
    px.paths = paths;
    px.count = 2;
    int words[2] = {0, 5};
    short out[2];
    struct Case {
        int vocab;
        int flags;
        int16_t expected;
    } const cases[] = {{big, 0, -768 + 20}, {empty, 0, 20}};
    for (Case const& c : cases) {
        LM_List list(1, c.vocab, ParamSet(), &f.list, f.lm.get(), &f.reco);
        ASSERT_EQ(list.Create(0, Kado::LM_TYPE_ZEROGRAM, c.flags), 0);
        EXPECT_EQ(list.Fetch(&px, -1, 0), 1);
        list.fetched = 1;
        EXPECT_EQ(list.Lookup(c.vocab, 0, 2, words, 20, out, &px), 1);
        EXPECT_EQ(out[0], c.expected);
        EXPECT_EQ(out[1], c.expected);
        EXPECT_EQ(list.Lookup(c.vocab, 5, 2, words, 20, out, &px), 0);  // beyond the table
    }

    // Command entry (flag 0x100): a path from another vocabulary that can
    // complete gets -2, and word 0 is impossible after it.
    f.reco.continuous_speech = 1;
    int const other = f.Add("other", 4);
    ASSERT_EQ(f.lm->Define_Vocab(other, "other", 4, 0), 0);
    element.voc = int16_t(other);
    LM_List list(1, big, ParamSet(), &f.list, f.lm.get(), &f.reco);
    ASSERT_EQ(list.Create(0, Kado::LM_TYPE_ZEROGRAM, 0x100), 0);
    EXPECT_EQ(list.Fetch(&px, -1, 0), 1);
    auto* zero = static_cast<Kado::LM_Zerogram*>(list.members[0].model);
    EXPECT_EQ(zero->table[0], -2);
    EXPECT_EQ(zero->table[1], Kado::kNoLmState);
    EXPECT_EQ(list.Lookup(big, 0, 2, words, 0, out, &px), 1);
    EXPECT_EQ(out[0], Kado::kLogZeroScore);
    EXPECT_EQ(out[1], -768);
    EXPECT_EQ(list.Complete(&element), Kado::kLogZeroScore);

    // Entered as an implicit entry: the entry is -1 and the state is
    // inherited through transparent elements.
    Kado::sel parent{}, child{};
    parent.lmstate = 4;
    child.parent = &parent;
    child.flags = 1u << 30;
    child.lmstate = -1;
    Kado::sel* implicitPaths[1] = {&child};
    Kado::pathx ipx{};
    ipx.paths = implicitPaths;
    ipx.count = 1;
    EXPECT_EQ(list.Fetch(&ipx, 0, 1), 1);
    EXPECT_EQ(child.lmstate, 4);
    EXPECT_EQ(list.Lookup(big, 0, 1, words, 0, out, &ipx), -1);
}

}  // namespace

namespace {

// A static vocabulary with one embedded vocabulary: the list scores the
// placeholder word after each path and records an implicit entry into the
// embedded vocabulary, which FetchImplicit then adds to the cycle.
TEST(LmCallerTest, ImplicitEntriesOfEmbeddedVocabularies)
{
    Front f;
    f.reco.continuous_speech = 1;
    int const outer = f.Add("outer", 10, Kado::kVocabStatic);
    int const inner = f.Add("inner", 4);
    DC_Vocab* v = f.list.Get(outer);
    int32_t slots[2] = {1, inner};
    int32_t slotWords[2] = {0, 3};
    v->slots = slots;
    v->slot_words = slotWords;
    ParamSet const p = Mixture({{"number_of_language_models", "1"},
                                {"0.lm_type", "Trigram"},
                                {"0.lm_model", "0-gram"},
                                {"0.lm_effective_size", "100"}});
    ASSERT_EQ(f.lm->Define_Vocab(outer, "outer", 10, p, nullptr), 0);
    ASSERT_EQ(f.lm->Define_Vocab(inner, "inner", 4, 0), 0);
    ASSERT_EQ(f.lm->List(outer)->implicit_count, 1);

    Kado::sel element{};
    element.voc = int16_t(outer);
    element.lik = 1000;
    Kado::sel* paths[1] = {&element};
    Kado::pathx px{};
    px.paths = paths;
    px.count = 1;
    int vocabs[2] = {outer, -1};
    int n = 1;
    f.lm->Fetch(&px, n, vocabs, -1);
    ASSERT_EQ(n, 1);
    ASSERT_EQ(f.lm->implicit_count, 1);
    Kado::implicits* e = f.lm->GetImplicit(0);
    EXPECT_EQ(e->vocab, inner);
    EXPECT_EQ(e->kind, 1);
    EXPECT_EQ(e->from_vocab, outer);
    EXPECT_EQ(e->word, 3);
    EXPECT_EQ(e->score, -512);  // one of 100
    EXPECT_EQ(e->total, 1000 - 512);

    // The entered vocabulary joins the cycle with share 0.
    element.xflags = 0x4;
    EXPECT_EQ(f.lm->FetchImplicit(&px, e, n, vocabs), 1);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(vocabs[1], inner);
    EXPECT_EQ(f.lm->shares[size_t(inner)], 0);
    v->slots = nullptr;
    v->slot_words = nullptr;
}

}  // namespace
