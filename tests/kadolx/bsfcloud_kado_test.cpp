// The baseform cloud and its dictionary view over package pools and a
// small transducer: lookups, gluing, pool bookkeeping, copies, context and
// the refusals of the view.
#include "bsfcloud_kado.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "baseform_pool_writer.h"
#include "dictionary_cloud_kado.h"
#include "kado_log_capture.h"
#include "stack_package.h"

namespace {

using kado_tools::Pronunciation;

enum Phones : unsigned char { X = 0, DD = 1, BAR = 2, A = 3, B = 4, C = 5 };

// The alphabet {X, D$, |, a, b, c}, one arc per phone; arc a asks about the
// phone `left` places before it, arc b about the next one, so that the
// context widths are left and 1.
struct Transducer {
    explicit Transducer(int left = 3)
    {
        kado_tools::TransducerRecipe recipe;
        recipe.phones = {"X", "D$", "|", "a", "b", "c"};
        recipe.arcs = {{{0, 1}}, {{1, 1}}, {{2, 1}}, {{3, 1}}, {{4, 1}}, {{5, 1}}};
        auto tree = [](kado_tools::TransducerTree t) {
            return std::make_shared<kado_tools::TransducerTree const>(std::move(t));
        };
        using kado_tools::Ask;
        using kado_tools::Leaf;
        recipe.trees = {tree(Leaf()),
                        tree(Leaf()),
                        tree(Leaf()),
                        tree(Ask(-left, {"a"}, Leaf(), Leaf())),
                        tree(Ask(1, {"c"}, Leaf(), Leaf())),
                        tree(Leaf())};
        kado_tools::TransducerObjects objects;
        std::string error;
        EXPECT_TRUE(kado_tools::BuildTransducer(recipe, objects, error)) << error;
        package.load(kado_tools::PackTransducer(objects));
        EXPECT_EQ(trans.Initialize(package.params), 0);
    }
    kado_tools::TransducerPackage package;
    Kado::BsfTrans trans;
};

// A cloud with the transducer and package pools added by name.
struct Cloud {
    explicit Cloud(int left = 3) : transducer(left), packages(), cloud(nullptr)
    {
        cloud.Set_Transducer(&transducer.trans);
    }
    int add(std::string const& name, std::vector<Pronunciation> const& list)
    {
        packages.emplace_back(new kado_tools::PoolPackage);
        kado_tools::PoolPackageOptions options;
        options.file_prefix = name;
        packages.back()->load(list, options);
        return cloud.Add_Pool(packages.back()->params, 0, nullptr);
    }
    int glue(int kind)
    {
        Kado::ParamSet params;
        params.insert("BsfPool.Standard_Baseforms.File-Prefix", "user");
        return cloud.Add_Pool(params, kind, nullptr);
    }
    std::vector<short> copy(int id)
    {
        short const* out = nullptr;
        int n = cloud.Copy_Baseform(id, &out, Kado::kCopyPhones, 0);
        return std::vector<short>(out, out + n);
    }
    std::vector<unsigned char> phones(int id)
    {
        unsigned char const* p = cloud.PPhones(id);
        return p ? std::vector<unsigned char>(p + 1, p + 1 + p[0]) : std::vector<unsigned char>();
    }
    // Every id of a spelling, continuations included.
    std::vector<int> all(char const* spelling, int glue = 0)
    {
        std::vector<int> ids;
        BsfCloudIterator it;
        for (int id = cloud.Find_Baseform(it, spelling, glue, glue, 0, 0); id >= 0;
             id = cloud.Find_Baseform(it, nullptr, glue, glue, 0, 0))
            ids.push_back(id);
        return ids;
    }

    Transducer transducer;
    // The packages' builders outlive the pools' handles.
    std::vector<std::unique_ptr<kado_tools::PoolPackage>> packages;
    Kado::TelBsfCloud cloud;
};

int PoolOf(int id) { return (id >> Kado::kBaseformPoolShift) & Kado::kBaseformPoolMask; }

TEST(BsfCloudTest, Lookup)
{
    kado_test::LogCapture log("ERROR");
    Cloud c;
    std::string const s80(80, 'w'), s81(81, 'w');
    int const p0 = c.add(
        "first",
        {{"Word", "", {A}}, {s80, "", {B}}, {s81, "", {C}}, {"both", "", {A}}, {"both", "", {B}}});
    int const p1 =
        c.add("second",
              {{"word", "", {C}}, {"both", "", {C}}, {"late", "", {A, B}}, {"late", "", {B, A}}});
    ASSERT_EQ(p0, 0);
    ASSERT_EQ(p1, 1);
    struct Case {
        std::string spelling;
        std::vector<int> pools;  // the answering pool of each id
        std::vector<std::vector<unsigned char>> phones;
    } const cases[] = {
        {s80, {0}, {{B}}},
        {s81, {}, {}},
        {"", {}, {}},
        // An exact-case entry of a later pool beats a folded one earlier.
        {"word", {1}, {{C}}},
        {"WORD", {0}, {{A}}},
        // Continuations stay in the answering pool.
        {"both", {0, 0}, {{A}, {B}}},
        {"late", {1, 1}, {{A, B}, {B, A}}},
        {"nothing", {}, {}},
    };
    for (Case const& k : cases) {
        SCOPED_TRACE(k.spelling.substr(0, 12));
        std::vector<int> const ids = c.all(k.spelling.c_str());
        ASSERT_EQ(ids.size(), k.pools.size());
        for (size_t i = 0; i < ids.size(); ++i) {
            EXPECT_EQ(PoolOf(ids[i]), k.pools[i]);
            EXPECT_EQ(c.phones(ids[i]), k.phones[i]);
        }
    }
    // Through the interface: the special spellings, then a continuation.
    EXPECT_EQ(c.cloud.Find_Baseform("<silence>"), Kado::kBaseformSilence);
    EXPECT_EQ(c.cloud.Find_Baseform(static_cast<void const*>(nullptr)), -1);
    EXPECT_EQ(c.cloud.Find_Baseform("|"), Kado::kBaseformBoundary);
    EXPECT_EQ(c.cloud.Find_Baseform(static_cast<void const*>(nullptr)), -1);
    int const first = c.cloud.Find_Baseform("both");
    EXPECT_EQ(c.phones(first), std::vector<unsigned char>{A});
    EXPECT_EQ(c.phones(c.cloud.Find_Baseform(static_cast<void const*>(nullptr))),
              std::vector<unsigned char>{B});
    EXPECT_EQ(c.cloud.Find_Baseform(static_cast<void const*>(nullptr)), -1);
}

TEST(BsfCloudTest, Gluing)
{
    kado_test::LogCapture log("ERROR");
    Cloud c;
    ASSERT_GE(c.add("words", {{"hello", "", {A, B}},
                              {"world", "", {C}},
                              {"x", "", {A}},
                              {"x", "", {B}},
                              {"x", "", {C}},
                              {"y", "", {A, A}},
                              {"y", "", {B, B}},
                              {"y", "", {C, C}},
                              {"z", "", {A, A, A}},
                              {"z", "", {B, B, B}},
                              {"z", "", {C, C, C}},
                              {"sil", "", {X, A}},
                              {"long", "", std::vector<unsigned char>(200, A)},
                              {"tail", "", std::vector<unsigned char>(60, B)}}),
              0);
    int const glue = c.glue(53);
    ASSERT_GE(glue, 0);
    EXPECT_EQ(c.cloud.SegmentLimit(), 3);
    EXPECT_EQ(c.cloud.PhraseLimit(), 5);

    // Without both flags nothing is glued.
    EXPECT_TRUE(c.all("hello world", 0).empty());
    std::vector<int> ids = c.all("hello world", 1);
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(PoolOf(ids[0]), glue);
    EXPECT_EQ(c.phones(ids[0]), (std::vector<unsigned char>{A, B, BAR, C}));
    int const count = c.cloud.Pool(glue)->countM;
    EXPECT_EQ(c.all("hello world", 0), ids);
    EXPECT_EQ(c.cloud.Pool(glue)->countM, count);

    // 3 x 3 x 3 baseforms, at most 5: cap 2, the first word fastest (in
    // each word's search order).
    ids = c.all("x y z", 1);
    ASSERT_EQ(ids.size(), 5u);
    auto first2 = [&](char const* word) {
        std::vector<int> const w = c.all(word);
        return std::vector<std::vector<unsigned char>>{c.phones(w.at(0)), c.phones(w.at(1))};
    };
    auto const xs = first2("x"), ys = first2("y"), zs = first2("z");
    std::vector<std::vector<unsigned char>> expected;
    for (auto const& z : zs) {
        for (auto const& y : ys) {
            for (auto const& x : xs) {
                std::vector<unsigned char> glued = x;
                glued.push_back(BAR);
                glued.insert(glued.end(), y.begin(), y.end());
                glued.push_back(BAR);
                glued.insert(glued.end(), z.begin(), z.end());
                expected.push_back(glued);
            }
        }
    }
    for (size_t i = 0; i < ids.size(); ++i)
        EXPECT_EQ(c.phones(ids[i]), expected[i]) << i;

    // The longest known prefix first: one baseform, times the three of x.
    EXPECT_EQ(c.all("hello world x", 1).size(), 3u);
    // No blank, or an unknown word.
    EXPECT_TRUE(c.all("helloworld", 1).empty());
    EXPECT_TRUE(c.all("hello there", 1).empty());
    EXPECT_EQ(c.cloud.Glue_Baseform("hello", glue), -1);

    // Phone 0 inside a glued string is kept.
    ids = c.all("hello sil", 1);
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(c.phones(ids[0]), (std::vector<unsigned char>{A, B, BAR, X, A}));
    // 261 phones do not fit a phone string: nothing is glued.
    EXPECT_TRUE(c.all("long tail", 1).empty());
}

TEST(BsfCloudTest, Pools)
{
    struct Case {
        int kind;
        int segment;
        int phrase;
        bool phraseRecord;
    } const cases[] = {{23, 2, 2, true},
                       {32, 2, 3, true},
                       {5, 5, 0x7FFF, false},
                       {20, 2, 2, true},
                       {103, 3, 10, true}};
    for (Case const& k : cases) {
        SCOPED_TRACE(k.kind);
        kado_test::LogCapture log("WARNING");
        Cloud c;
        EXPECT_EQ(c.glue(k.kind), 0);
        EXPECT_EQ(c.cloud.SegmentLimit(), k.segment);
        EXPECT_EQ(c.cloud.PhraseLimit(), k.phrase);
        EXPECT_EQ(log.count("Maximum baseforms per glued segment"), 1);
        EXPECT_EQ(log.count("Maximum glued baseforms per phrase"), k.phraseRecord ? 1 : 0);
        EXPECT_STREQ(c.cloud.Pool(0)->fileNameM, "temp.ppl");
        EXPECT_EQ(c.cloud.Pool(0)->kindM, 7);
    }

    kado_test::LogCapture log("ERROR");
    Cloud c;
    std::vector<Pronunciation> const list = {{"one", "", {A}}};
    int const n = c.add("shared", list);
    EXPECT_EQ(c.add("shared", list), n);
    EXPECT_EQ(c.cloud.Pool(n)->usersM, 2);
    EXPECT_EQ(c.cloud.PoolSetEntry(0).pools->count, 1);
    c.cloud.Remove_Pool(n);
    EXPECT_NE(c.cloud.Pool(n), nullptr);
    c.cloud.Remove_Pool(n);
    EXPECT_EQ(c.cloud.Pool(n), nullptr);
    EXPECT_FALSE(log.contains("[DRQAE0033W]"));
    c.cloud.Remove_Pool(n);
    EXPECT_TRUE(log.contains("BsfCloud::Remove_Pool: Error! [DRQAE0033W]"));
    EXPECT_TRUE(log.contains("missing"));
    // The empty slot is taken again; lookups skip the removed pool.
    EXPECT_TRUE(c.all("one").empty());
    EXPECT_EQ(c.add("again", list), n);

    // Refused loads: another alphabet, missing data.
    c.packages.emplace_back(new kado_tools::PoolPackage);
    kado_tools::PoolPackageOptions other;
    other.file_prefix = "other";
    other.alphabet = "Q";
    c.packages.back()->load(list, other);
    Kado::TelBsfCloud english("En_USR");
    english.Set_Transducer(&c.transducer.trans);
    EXPECT_EQ(english.Add_Pool(c.packages.back()->params, 0, nullptr), -6);
    Kado::ParamSet empty;
    empty.insert("BsfPool.Standard_Baseforms.File-Prefix", "broken");
    EXPECT_EQ(english.Add_Pool(empty, 0, nullptr), -4);
}

// Two grammars defined from one package file share its pool by the file's
// name, each from an image of its own.  The pool serves the same phone
// strings after the image of the grammar that loaded it has gone (here its
// bytes are overwritten, as an unmapped image could be).
TEST(BsfCloudTest, AGrammarPackagesPoolOutlivesTheImageItCameFrom)
{
    kado_test::LogCapture log("ERROR");
    Cloud c;
    std::vector<Pronunciation> const list = {{"one", "", {A, B}}, {"two", "", {C}}};
    kado_tools::PoolPackageOptions options;
    options.file_prefix = "/grammars/g.pkg";
    options.from_package = true;
    options.old_format = true;
    int pools[2];
    for (int& pool : pools) {
        c.packages.emplace_back(new kado_tools::PoolPackage);
        c.packages.back()->load(list, options);
        pool = c.cloud.Add_Pool(c.packages.back()->params, 0, nullptr);
    }
    ASSERT_GE(pools[0], 0);
    ASSERT_EQ(pools[1], pools[0]);
    int const pool = pools[0];
    int const id = pool << Kado::kBaseformPoolShift;
    ASSERT_EQ(c.phones(id), (std::vector<unsigned char>{A, B}));
    // The first grammar goes, and its image with it.
    c.cloud.Remove_Pool(pool);
    for (kado_tools::PackedObject& object : c.packages[0]->objects)
        std::fill(object.bytes.begin(), object.bytes.end(), '\x7f');
    ASSERT_NE(c.cloud.Pool(pool), nullptr);
    EXPECT_EQ(c.phones(id), (std::vector<unsigned char>{A, B}));
    EXPECT_EQ(c.phones(id + 1), (std::vector<unsigned char>{C}));
}

// A pool that goes leaves its number in the list of the common pools, and
// the next pool placed in its slot takes that place over: grammars defined
// and dropped again and again do not grow the list every lookup walks.
TEST(BsfCloudTest, PoolsThatComeAndGoKeepTheCommonListShort)
{
    kado_test::LogCapture log("ERROR");
    Cloud c;
    std::vector<Pronunciation> const list = {{"one", "", {A}}};
    int const pool = c.add("g0", list);
    ASSERT_GE(pool, 0);
    for (int round = 1; round <= 50; ++round) {
        c.cloud.Remove_Pool(pool);
        ASSERT_EQ(c.add("g" + std::to_string(round), list), pool);
    }
    EXPECT_EQ(c.cloud.PoolSetEntry(0).pools->count, 1);
    EXPECT_EQ(c.all("one"), std::vector<int>{pool << Kado::kBaseformPoolShift});
}

TEST(BsfCloudTest, CopiesAndContext)
{
    kado_test::LogCapture log("ERROR");
    for (int left : {3, 10}) {
        SCOPED_TRACE(left);
        Cloud c(left);
        int const pool = c.add("p", {{"abc", "", {A, B, C}}, {"one", "", {C}}});
        int const abc = c.cloud.Find_Baseform("abc");
        ASSERT_GE(abc, 0);
        EXPECT_EQ(c.copy(Kado::kBaseformSilence), (std::vector<short>{BAR, X}));
        EXPECT_EQ(c.copy(Kado::kBaseformBoundary), (std::vector<short>{BAR, DD}));
        EXPECT_EQ(c.copy(abc), (std::vector<short>{BAR, A, B, C}));
        log.forget();
        EXPECT_EQ(c.copy(Kado::kBaseformMumble), (std::vector<short>{BAR}));
        EXPECT_TRUE(log.contains("Invalid pool number 2047 for baseform 2147483647"));

        int const result = c.cloud.Set_Context(-1, abc);
        if (left == 3) {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(c.cloud.ContextEntry(-1), BAR);
            EXPECT_EQ(c.cloud.ContextEntry(-2), C);
            EXPECT_EQ(c.cloud.ContextEntry(-3), B);
        } else {
            EXPECT_EQ(result, -6);
            std::vector<short> entries;
            for (int k = 1; k <= 10; ++k)
                entries.push_back(c.cloud.ContextEntry(-k));
            EXPECT_EQ(entries, (std::vector<short>{BAR, C, B, A, BAR, 0, 0, 0, 0, 0}));
        }
        EXPECT_EQ(c.cloud.Set_Context(1, abc), 0);  // one entry on the right
        EXPECT_EQ(c.cloud.ContextEntry(1), BAR);

        // The alloarcs of a copy through the work area.
        short const* phones = nullptr;
        int const n = c.cloud.Copy_Baseform(abc, &phones, Kado::kCopyPhones, 0);
        short const* alloarcs = nullptr;
        EXPECT_EQ(c.cloud.Copy_BaseformX(phones, n, &alloarcs, 0), 3);

        // A removed pool: the boundary phone alone, no invalid access.
        c.cloud.Remove_Pool(pool);
        EXPECT_EQ(c.copy(abc), (std::vector<short>{BAR}));
        EXPECT_EQ(c.cloud.PPhones(abc), nullptr);
    }

    // Without a transducer the context is refused.
    Kado::TelBsfCloud bare(nullptr);
    kado_test::LogCapture warnings("WARNING");
    EXPECT_EQ(bare.Set_Context(0, 0), 0);
    EXPECT_TRUE(
        warnings.contains("BsfCloud::Set_Context: [DRQAE0015W] No baseform translator available."));
}

// A liaison puts its phone before a word as the left context, whatever the
// phone's number: an alphabet of 256 phones, X, D$, | and a first, then
// fillers, whose phone numbered liaison is the liaison phone of class 1;
// the arc of a asks whether the phone before it is that phone.
struct LiaisonCloud {
    explicit LiaisonCloud(int liaison) : liaisonPhone(short(liaison)), cloud(nullptr)
    {
        kado_tools::TransducerRecipe recipe;
        recipe.phones = {"X", "D$", "|", "a"};
        for (int p = 4; p < 256; ++p)
            recipe.phones.push_back("f" + std::to_string(1000 + p));
        std::string const name = recipe.phones[size_t(liaison)];
        recipe.arcs = {{{0, 1}}, {{1, 1}}, {{2, 1}}, {{3, 1}}};
        auto tree = [](kado_tools::TransducerTree t) {
            return std::make_shared<kado_tools::TransducerTree const>(std::move(t));
        };
        recipe.trees = {tree(kado_tools::Leaf()), tree(kado_tools::Leaf()),
                        tree(kado_tools::Leaf()),
                        tree(kado_tools::Ask(-1, {name}, kado_tools::Leaf(), kado_tools::Leaf()))};
        kado_tools::TransducerObjects objects;
        std::string error;
        EXPECT_TRUE(kado_tools::BuildTransducer(recipe, objects, error)) << error;
        package.load(kado_tools::PackTransducer(objects));
        package.params.insert("BsfTrans_Liaisons.Number", 1);
        package.params.insert("BsfTrans_Liaisons.L1", name);
        EXPECT_EQ(trans.Initialize(package.params), 0);
        cloud.Set_Transducer(&trans);
        cloud.Set_Liaison_Context(1 << Kado::kLiaisonClassShift);
    }
    std::vector<short> alloarcs(std::vector<short> const& phones, int flags)
    {
        short const* out = nullptr;
        int const n = cloud.Copy_BaseformX(phones.data(), int(phones.size()), &out, flags);
        return std::vector<short>(out, out + n);
    }
    short const liaisonPhone;
    kado_tools::TransducerPackage package;
    Kado::BsfTrans trans;
    Kado::TelBsfCloud cloud;
};

TEST(BsfCloudTest, LiaisonPhoneIsTheLeftContextOfTheWord)
{
    for (int liaison : {4, 127, 128, 200, 255}) {
        SCOPED_TRACE(liaison);
        LiaisonCloud c(liaison);
        ASSERT_EQ(c.trans.liaisonCountM, 1);
        std::vector<short> const plain = c.alloarcs({BAR, A}, 0);
        std::vector<short> const behind = c.alloarcs({c.liaisonPhone, A}, 0);
        ASSERT_EQ(plain.size(), 1u);
        ASSERT_EQ(behind.size(), 1u);
        ASSERT_NE(plain, behind);
        // With the liaison the boundary before the word gives way to the
        // liaison phone; a word without the boundary keeps all its phones.
        EXPECT_EQ(c.alloarcs({BAR, A}, Kado::kLiaisonAccepts), behind);
        EXPECT_EQ(c.alloarcs({A}, Kado::kLiaisonAccepts), behind);
        short out[4] = {};
        short const phones[] = {BAR, A};
        EXPECT_EQ(c.cloud.CopyBaseformX(2, phones, out, Kado::kLiaisonAccepts), 1);
        EXPECT_EQ(out[0], behind[0]);
    }
}

TEST(BsfCloudTest, Misc)
{
    kado_test::LogCapture log("ERROR");
    Cloud c;
    c.add("p", {{"ab", "", {A, B}}, {"ab2", "", {A, B}}, {"c", "", {C}}});
    int const ab = c.cloud.Find_Baseform("ab"), ab2 = c.cloud.Find_Baseform("ab2"),
              cc = c.cloud.Find_Baseform("c");
    float p1 = 0, p2 = 0;
    EXPECT_EQ(c.cloud.Trans_Probs(-1, p1, p2), -1);
    EXPECT_EQ(c.cloud.Trans_Probs(short(c.transducer.trans.alloarcCountM), p1, p2), -1);
    EXPECT_EQ(c.cloud.Trans_Probs(0, p1, p2), 0);
    EXPECT_EQ(p1, 0.5f);
    EXPECT_EQ(p2, 0.5f);
    EXPECT_EQ(c.cloud.SameBaseform(-1, -1), 1);
    EXPECT_EQ(c.cloud.SameBaseform(-1, 7), 0);
    EXPECT_EQ(c.cloud.SameBaseform(ab, ab2), 1);
    EXPECT_EQ(c.cloud.SameBaseform(ab, cc), 0);
    EXPECT_EQ(c.cloud.SameBaseform(Kado::kBaseformMumble, Kado::kBaseformMumble), 1);
    EXPECT_EQ(c.cloud.Get_Liaison_Flag("ab", ab), 0);
    EXPECT_EQ(c.cloud.Liaison_Enabled(), 0);
    EXPECT_STREQ(c.cloud.PhoneString(ab), "a b");
    EXPECT_STREQ(c.cloud.PhoneString(Kado::kBaseformMumble), "");
    EXPECT_STREQ(c.cloud.Phone(short(A)), "a");
}

TEST(BsfCloudTest, BlanksAndExplicitContext)
{
    kado_test::LogCapture log("ERROR");
    Cloud c(4);
    c.add("p", {{"hello", "", {A, B}}, {"hello", "", {B}}, {"world", "", {C}}});
    int const glue = c.glue(103);
    struct Case {
        char const* spelling;
        int mode;
        char const* form;  // the blank-carrying form that becomes known
        size_t count;
    } const cases[] = {
        {" hello", 0, " hello", 2},
        {"world  ", 0, "world  ", 1},
        {" hello world ", 1, " hello world ", 2},
        {" hello world ", 0, "world ", 1},
    };
    for (Case const& k : cases) {
        SCOPED_TRACE(k.spelling);
        c.cloud.HandleBlanks(k.spelling, k.mode);
        std::vector<int> const ids = c.all(k.form);
        ASSERT_EQ(ids.size(), k.count);
        EXPECT_EQ(PoolOf(ids[0]), glue);
        EXPECT_TRUE(c.cloud.SoundsLike(ids[0]) != nullptr);
    }
    // No blank at either end: nothing is added.
    int const before = c.cloud.Pool(glue)->countM;
    c.cloud.HandleBlanks("hello world", 0);
    EXPECT_EQ(c.cloud.Pool(glue)->countM, before);

    // Explicit context phones: leftwards from the position, the rest cleared.
    short const phones[] = {A, B};
    EXPECT_EQ(c.cloud.Set_ContextX(-1, phones, 2), 0);
    std::vector<short> entries;
    for (int k = 2; k <= 4; ++k)
        entries.push_back(c.cloud.ContextEntry(-k));
    EXPECT_EQ(entries, (std::vector<short>{A, B, 0}));
    EXPECT_EQ(c.cloud.Set_Context_X(0, nullptr, 0), 0);
    EXPECT_EQ(c.cloud.ContextEntry(-2), 0);
}

TEST(DictionaryCloudTest, PronunciationsAndRefusals)
{
    kado_test::LogCapture log("ERROR");
    Cloud c;
    c.add("p", {{"one", "", {C}}, {"abc", "", {A, B, C}}});
    Kado::DictionaryCloud view(&c.cloud);
    EXPECT_FALSE(view.has_string_refs());
    short* phones = nullptr;
    EXPECT_EQ(view.get_pronunciation(c.cloud.Find_Baseform("one"), phones), 2);
    EXPECT_EQ(std::vector<short>(phones, phones + 2), (std::vector<short>{BAR, C}));
    EXPECT_EQ(view.get_pronunciation(Kado::kBaseformSilence, phones), 2);
    EXPECT_EQ(phones[1], X);

    // The pronunciation from element 1 on converts as the phones do.
    int const n = view.get_pronunciation(c.cloud.Find_Baseform("abc"), phones);
    ASSERT_EQ(n, 4);
    Kado::BsfTrans const& trans = c.transducer.trans;
    auto convert = [&](std::vector<short> const& p) {
        std::vector<short> padded(3, 0);
        padded.insert(padded.end(), p.begin(), p.end());
        padded.push_back(0);
        std::vector<short> out(16, -1);
        int k = trans.Phones2Alloarcs(int(p.size()), padded.data() + 3, out.data());
        out.resize(size_t(k));
        return out;
    };
    EXPECT_EQ(convert(std::vector<short>(phones + 1, phones + n)), convert({A, B, C}));

    struct Refusal {
        char const* name;
        std::function<void()> call;
    } const refusals[] = {
        {"count", [&] { view.get_number_of_pronunciations(); }},
        {"phone spelling", [&] { view.get_phone_spelling(short(1)); }},
        {"phone spelling string", [&] { view.get_phone_spelling_string(short(1)); }},
        {"pronunciation spelling", [&] { view.get_pronunciation_spelling(1); }},
        {"pronunciation spelling string", [&] { view.get_pronunciation_spelling_string(1); }},
        {"phone index", [&] { view.get_phone_index("a"); }},
        {"phone index string", [&] { view.get_phone_index(std::string("a")); }},
        {"pronunciation index", [&] { view.get_pronunciation_index("one"); }},
        {"pronunciation index string", [&] { view.get_pronunciation_index(std::string("one")); }},
        {"tag", [&] { view.is_tag(short(1)); }},
        {"transparent", [&] { view.is_transparent(1); }},
        {"external", [&] { view.is_external(1); }},
    };
    for (Refusal const& r : refusals) {
        SCOPED_TRACE(r.name);
        view.get_error_info().clear();
        r.call();
        EXPECT_EQ(view.get_error_info().get_code(), -1);
        EXPECT_TRUE(kado_test::contains(view.get_error_info().get_message(), "Not implemented."));
        EXPECT_FALSE(view.has_string_refs());
    }
    int dummy = 0;
    int* variants = &dummy;
    view.get_word_variants(std::string("one"), variants);
    EXPECT_EQ(variants, nullptr);
    EXPECT_TRUE(log.contains("No implementation of get_word_variants for now."));
}

}  // namespace
