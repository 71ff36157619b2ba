// The baseform transducer on objects of the stack package writer: loading,
// conversion by tree walks, liaisons, alphabets, the refusals, and hostile
// node tables.
#include "bsftrans_kado.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "file_object_builder_kado.h"
#include "kado_log_capture.h"
#include "stack_package.h"
#include "test_util.h"

namespace {
namespace bsftrans_kado_test {

using kado_tools::Ask;
using kado_tools::Leaf;
using kado_tools::PackedObject;
using kado_tools::TransducerObjects;
using kado_tools::TransducerRecipe;

// The values are the positions of the names in the phones list of Recipe(), so both must keep the
// same order. A test that orders its phones differently, like the one without a spell map, has to
// spell out its own numbers.
enum Phones : short { X = 0, DD = 1, BAR = 2, A = 3, B = 4, C = 5 };

// The alphabet {X, D$, |, a, b, c} with two questions ({a, b} and {c}):
//   arc 0, depth 1: left phone in {a, b}?  alloarc 0 : 1
//   arc 1, depth 2: right phone c?  (left in {a, b}?  2 : 3) : 4
//   arc 2, depth 1: right phone c?  5 : 6
//   arc 3: no tree
// Arc lists: X none, D$ arc 3, | none, a [0, 0, 1, 2, 2, 2], b [0],
// c [1, 2].
TransducerRecipe Recipe()
{
    TransducerRecipe recipe;
    recipe.phones = {"X", "D$", "|", "a", "b", "c"};
    // One list a phone, in the order of the names; each pair is an arc and how often it is
    // repeated. The lists of a, {0, 2}, {1, 1}, {2, 3}, thus unroll to 0, 0, 1, 2, 2, 2.
    recipe.arcs = {{}, {{3, 1}}, {}, {{0, 2}, {1, 1}, {2, 3}}, {{0, 1}}, {{1, 1}, {2, 1}}};
    auto tree = [](kado_tools::TransducerTree t) {
        return std::make_shared<kado_tools::TransducerTree const>(std::move(t));
    };
    // The trees stand in arc order and the yes branch comes first. Leaves take their alloarc
    // numbers in that order across all trees: 0 and 1, then 2 to 4, then 5 and 6. The set {"b",
    // "a"} is the same question as {"a", "b"}, so the four Ask nodes need only two questions.
    // Tests that edit nodes by index rely on this layout.
    recipe.trees = {tree(Ask(-1, {"a", "b"}, Leaf(), Leaf())),
                    tree(Ask(1, {"c"}, Ask(-1, {"b", "a"}, Leaf(), Leaf()), Leaf())),
                    tree(Ask(1, {"c"}, Leaf(), Leaf())), nullptr};
    return recipe;
}

// A failed build is reported but does not stop the test: a helper that returns a value cannot use
// the ASSERT macros, so the caller goes on with whatever was built.
TransducerObjects Objects(TransducerRecipe const& recipe = Recipe())
{
    TransducerObjects objects;
    std::string error;
    EXPECT_TRUE(kado_tools::BuildTransducer(recipe, objects, error)) << error;
    return objects;
}

// A transducer loaded from packed objects through a package.
struct Loaded {
    // Nothing is asserted here; a test reads result, as many of them expect a refusal. Do not swap
    // the steps: extra has to run after the load and before Initialize, so that the keys it adds
    // are among the parameters Initialize gets.
    explicit Loaded(std::vector<PackedObject> const& packed,
                    std::function<void(Kado::ParamSet&)> const& extra = nullptr)
    {
        package.load(packed);
        if (extra) extra(package.params);
        result = trans.Initialize(package.params);
    }
    // Packing happens only here, so a test can change single fields of the built tables first and
    // have them loaded as changed.
    explicit Loaded(TransducerObjects const& objects,
                    std::function<void(Kado::ParamSet&)> const& extra = nullptr)
        : Loaded(kado_tools::PackTransducer(objects), extra)
    {}

    // Members are destroyed in reverse order, so trans goes before the package whose parameters it
    // was initialized from. Keep package declared first. The -1 in result is none of the codes 0,
    // 4 and 5 the tests expect.
    kado_tools::TransducerPackage package;
    Kado::BsfTrans trans;
    int result = -1;
};

// Converts phones with left and right context around them.
std::vector<short> Convert(Kado::BsfTrans const& trans, std::vector<short> const& left,
                           std::vector<short> const& phones, std::vector<short> const& right)
{
    // Phones2Alloarcs gets only a pointer to the first phone, and the trees read their context
    // before and after it. All three parts therefore lie in one array: left {B}, phones {A} and
    // right {C} give {4, 3, 5} with the pointer at index 1. Left and right must be as long as the
    // furthest positions the trees ask, one phone each for Recipe().
    std::vector<short> all = left;
    all.insert(all.end(), phones.begin(), phones.end());
    all.insert(all.end(), right.begin(), right.end());
    // Room for one alloarc an entry of the phones' arc lists.
    size_t room = 0;
    // Two neighbouring starts enclose the list of one phone, so the table has an entry after the
    // last phone too. The sum is an upper bound: D$ has an entry for arc 3, yet gives no alloarc
    // because that arc has no tree.
    for (short p : phones)
        room += size_t(trans.phoneArcStartM[p + 1] - trans.phoneArcStartM[p]);
    // No alloarc has the number -7, so a returned count that is higher than the entries really
    // written shows up in the comparison.
    std::vector<short> out(room, -7);
    int n = trans.Phones2Alloarcs(int(phones.size()), all.data() + left.size(), out.data());
    EXPECT_GE(n, 0);
    out.resize(size_t(n));
    return out;
}

TEST(BsfTransTest, LoadsTheModelAndAnswersItsQueries)
{
    // The capture must exist before the load, because the counts checked below are logged while
    // Initialize runs.
    kado_test::LogCapture log("INFO");
    Loaded loaded(Objects());
    ASSERT_EQ(loaded.result, 0);
    Kado::BsfTrans& t = loaded.trans;
    EXPECT_EQ(t.phoneCountM, 6);
    EXPECT_EQ(t.arcCountM, 4);
    EXPECT_EQ(t.alloarcCountM, 7);
    EXPECT_TRUE(log.contains("Num Phonetic Phones     = 6"));
    EXPECT_TRUE(log.contains("Num SubPhonetic Phones  = 4"));
    EXPECT_TRUE(log.contains("Num Fenemic Phones      = 7"));
    EXPECT_EQ(t.silencePhoneM, X);
    EXPECT_EQ(t.ddollarPhoneM, DD);
    EXPECT_EQ(t.boundaryPhoneM, BAR);
    EXPECT_EQ(t.liaisonEnabledM, 0);
    EXPECT_EQ(t.acceptorFlagsM, nullptr);
    EXPECT_EQ(t.neverPatternsM, nullptr);

    // One overload turns a name into a number and answers -1 for an unknown or null name; the
    // other turns a number into a name and answers null outside 0 to 5. 6 and -1 are the nearest
    // numbers outside on either side, and the casts choose the overload.
    EXPECT_EQ(t.Phone("c"), C);
    EXPECT_EQ(t.Phone("d"), -1);
    EXPECT_EQ(t.Phone(static_cast<char const*>(nullptr)), -1);
    EXPECT_STREQ(t.Phone(short(A)), "a");
    EXPECT_EQ(t.Phone(short(6)), nullptr);
    EXPECT_EQ(t.Phone(short(-1)), nullptr);
    EXPECT_STREQ(t.get_external_name(DD), "D$");
    EXPECT_EQ(t.PhoneofArc(2), C);  // the last phone naming arc 2
    EXPECT_EQ(t.PhoneofArc(3), DD);
    EXPECT_EQ(t.ArcofAlloarc(4), 1);
    // Goes from the alloarc to its arc and from there to a phone. Alloarc 0 belongs to arc 0,
    // which both a and b list; the last one counts, so the answer is b although conversions of a
    // yield alloarc 0 as well.
    EXPECT_EQ(t.PhoneofAlloarc(0), B);
    int left = -1, right = -1;
    EXPECT_EQ(t.ContextBounds(left, right), 0);
    EXPECT_EQ(left, 1);
    EXPECT_EQ(right, 1);
    for (int cls = 0; cls < 4; ++cls) {
        EXPECT_EQ(t.TPhone(Kado::PhoneClass_t(cls)), 0);
        EXPECT_EQ(t.TPhone(Kado::PhoneClass_t(cls), A), 0);
    }
    EXPECT_STREQ(t.PersonalAlphabet(), "R");
    EXPECT_STREQ(t.LanguageAlphabet(), "R");
    EXPECT_EQ(t.MigratibleAlphabet(""), 1);
    EXPECT_EQ(t.MigratibleAlphabet("R"), 0);
    // The stack decoder's own fields are off.
    EXPECT_EQ(t.crossWordM, 0);
    EXPECT_EQ(t.liaisonModeM, 0);
    EXPECT_EQ(t.liaisonTargetCountM, 0);
    EXPECT_EQ(t.phoneClassesM, nullptr);
}

TEST(BsfTransTest, ConvertsByTreeWalks)
{
    Loaded loaded(Objects());
    ASSERT_EQ(loaded.result, 0);
    Kado::BsfTrans const& t = loaded.trans;
    struct Case {
        char const* name;
        std::vector<short> left, phones, right, alloarcs;
    };
    // In the first case arc 0 finds b on the left and gives 0, twice; arc 1 finds c on the right
    // and b on the left and gives 2; arc 2 finds c on the right and gives 5, three times. In the
    // word b c a, the middle c sees b and a, so arc 1 gives 4 and arc 2 gives 6; only the outer
    // phones look at the boundary and the c outside the word.
    Case const cases[] = {
        {"a between b and c: runs of 2, 1 and 3", {B}, {A}, {C}, {0, 0, 2, 5, 5, 5}},
        {"a between c and c", {C}, {A}, {C}, {1, 1, 3, 5, 5, 5}},
        {"a between a and b", {A}, {A}, {B}, {0, 0, 4, 6, 6, 6}},
        {"a list starting with -1 gives nothing", {A}, {X}, {A}, {}},
        {"an arc without tree gives nothing", {A}, {DD}, {A}, {}},
        {"a word reads its own phones as context",
         {BAR},
         {B, C, A},
         {C},
         {1, 4, 6, 1, 1, 3, 5, 5, 5}},
        {"no phones", {X}, {}, {X}, {}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Convert(t, c.left, c.phones, c.right), c.alloarcs);
    }
}

// The objects are checked once, at loading, and read at every conversion: a
// package file rewritten under its mapping afterwards changes no answer (a
// changed arc or map entry could as well lie outside every table it
// indexes).
TEST(BsfTransTest, ObjectsChangedAfterLoadingAreNotRead)
{
    Loaded loaded(Objects());
    ASSERT_EQ(loaded.result, 0);
    Kado::BsfTrans const& t = loaded.trans;
    // Both sets of answers have to be taken before the objects are rewritten, as they are what the
    // later answers are compared with.
    std::vector<short> const converted = Convert(t, {BAR}, {B, C, A}, {C});
    std::vector<short> arcs;
    for (short a = 0; a < t.alloarcCountM; ++a)
        arcs.push_back(t.ArcofAlloarc(a));

    // In the package image: every arc and answer 0, the phone name "c" "d".
    Kado::ParamSet const files(loaded.package.params, "BsfTrans_Files", true);
    struct Object {
        char const* name;
        char const* type;
        size_t item;  // bytes an element
    } const objects[] = {{"Alloarc2Arc", "vector_short", 2},
                         {"Phone2Arcs", "vector_short", 2},
                         {"Questions", "vector_char", 1},
                         {"Phone_Spellings", "vector_char", 1}};
    // An object starts with a 4-byte count, and its values follow. Filling Phone2Arcs with 0 also
    // wipes out each -1 that ends a list, so a conversion that still read the package would find
    // no end where it did before.
    for (Object const& o : objects) {
        Kado::ObjectBuilderHandle* h = Kado::ObjectBuilderCreateG(o.name, files, o.type, true);
        ASSERT_FALSE(h->fail()) << o.name;
        char* values = h->get_data() + 4;
        int32_t count;
        std::memcpy(&count, h->get_data(), 4);
        if (o.item == 2 || std::string(o.name) == "Questions") {
            std::memset(values, 0, size_t(count) * o.item);
        } else {
            // No other phone name has a small c, so the first match is the phone c itself. Once it
            // reads d, a lookup of "c" can succeed only from what was kept at loading.
            char* c = std::find(values, values + count, 'c');
            ASSERT_NE(c, values + count);
            *c = 'd';
        }
        Kado::ObjectBuilderReleaseG(h);
    }

    EXPECT_EQ(Convert(t, {BAR}, {B, C, A}, {C}), converted);
    for (short a = 0; a < t.alloarcCountM; ++a)
        EXPECT_EQ(t.ArcofAlloarc(a), arcs[size_t(a)]) << a;
    EXPECT_EQ(loaded.trans.Phone("c"), C);
    EXPECT_STREQ(t.Phone(short(C)), "c");
}

TEST(BsfTransTest, ContextBoundsComeFromTheHeader)
{
    TransducerObjects objects = Objects();
    // Node 0 is the header: iNoM holds the lowest context position the trees may ask and iYesM the
    // highest. The left bound is the lowest position negated, so -2 gives 2. The header may allow
    // more than the trees use, which here is -1 to 1; a question outside its range is refused, as
    // the hostile tables show.
    objects.nodes[0].iNoM = -2;
    objects.nodes[0].iYesM = 1;
    Loaded loaded(objects);
    ASSERT_EQ(loaded.result, 0);
    int left = 0, right = 0;
    loaded.trans.ContextBounds(left, right);
    EXPECT_EQ(left, 2);
    EXPECT_EQ(right, 1);
}

TEST(BsfTransTest, ObjectFilesOfBothByteOrdersConvertAsThePackage)
{
    TransducerObjects const objects = Objects();
    std::vector<PackedObject> const packed = kado_tools::PackTransducer(objects);
    Loaded reference(packed);
    ASSERT_EQ(reference.result, 0);
    // The first and last phone of each string serve only as context, and what lies between is
    // converted. {B, A, C} converts a alone, {A, B, C, A, B} the word b c a.
    std::vector<std::vector<short>> strings = {
        {B, A, C}, {C, A, C}, {A, B, C, A, B}, {BAR, C, C, B, X}, {X, A, A, A, X}};
    for (bool little : {true, false}) {
        SCOPED_TRACE(little ? "little" : "big");
        kado_test::TempDir dir;
        Kado::FileObjectBuilder builder;
        Kado::ParamSet params;
        std::string error;
        ASSERT_TRUE(kado_tools::WriteTransducerFiles(packed, dir.path(), little, params,
                                                     "BsfTrans_Files", error))
            << error;
        params.insert("BsfTrans_Files.builder_type", "file");
        // The pointer travels as void, which forgets its type, so it has to be cast to the
        // interface first: code that turns it back into an ObjectBuilderItf pointer then gets the
        // right address even if that base does not lie at the start of the builder. The parameters
        // hold just this address, so the builder must live as long as they are used.
        params.insert("file.object_builder", Kado::kObjectBuilderTypeKado,
                      static_cast<void const*>(static_cast<Kado::ObjectBuilderItf*>(&builder)));
        params.insert("*.file.object_builder", Kado::kObjectBuilderTypeKado,
                      static_cast<void const*>(static_cast<Kado::ObjectBuilderItf*>(&builder)));
        Kado::BsfTrans trans;
        ASSERT_EQ(trans.Initialize(params), 0);
        EXPECT_EQ(trans.alloarcCountM, reference.trans.alloarcCountM);
        for (std::vector<short> const& s : strings) {
            std::vector<short> inner(s.begin() + 1, s.end() - 1);
            EXPECT_EQ(Convert(trans, {s.front()}, inner, {s.back()}),
                      Convert(reference.trans, {s.front()}, inner, {s.back()}));
        }
        for (short a = 0; a < trans.alloarcCountM; ++a)
            EXPECT_EQ(trans.PhoneofAlloarc(a), reference.trans.PhoneofAlloarc(a));

        // A file that ends inside a count: refused, nothing thrown.
        std::string const path = dir.file("Phone2Arcs.obj");
        std::string const whole = kado_test::read_file(path);
        kado_test::write_file(path, whole.substr(0, whole.size() - 4 - 42 + 2));  // 21 shorts
        // A second builder makes sure that the shortened file is really opened, whatever the first
        // builder may still hold of the full one.
        Kado::FileObjectBuilder fresh;
        params.insert("file.object_builder", Kado::kObjectBuilderTypeKado,
                      static_cast<void const*>(static_cast<Kado::ObjectBuilderItf*>(&fresh)));
        params.insert("*.file.object_builder", Kado::kObjectBuilderTypeKado,
                      static_cast<void const*>(static_cast<Kado::ObjectBuilderItf*>(&fresh)));
        kado_test::LogCapture log("ERROR");
        Kado::BsfTrans truncated;
        EXPECT_EQ(truncated.Initialize(params), 4);
        EXPECT_TRUE(log.contains("BsfTrans::Initialize: Stream read failed")) << log.text();
    }
}

TEST(BsfTransTest, PhoneListWithoutMapIsTakenAsSorted)
{
    TransducerRecipe recipe = Recipe();
    // Without a map the position of a name is also its place in the sort order: D is 0x44, X 0x58,
    // a 0x61 and the bar 0x7c. The arc lists below move along with their names, so D$ is now phone
    // 0 and still has arc 3.
    recipe.phones = {"D$", "X", "a", "b", "c", "|"};  // in byte order
    recipe.arcs = {{{3, 1}}, {}, {{0, 2}, {1, 1}, {2, 3}}, {{0, 1}}, {{1, 1}, {2, 1}}, {}};
    recipe.spell_map = false;
    // The absent map is only worth a warning, and loading still returns 0. A map that is present
    // but wrong is refused with 4 in HostileObjectsAreRefused.
    kado_test::LogCapture log("WARNING");
    Loaded loaded(Objects(recipe));
    ASSERT_EQ(loaded.result, 0);
    EXPECT_TRUE(log.contains("Failed to initialize phone spellmap: "));
    // Going from number to name and back must return the same number for each phone, which would
    // fail for a list that is not sorted.
    for (short p = 0; p < 6; ++p)
        EXPECT_EQ(loaded.trans.Phone(loaded.trans.Phone(p)), p);
    // These are found by name and not by a fixed number: X has moved from 0 to 1 and the bar from
    // 2 to 5.
    EXPECT_EQ(loaded.trans.silencePhoneM, 1);
    EXPECT_EQ(loaded.trans.boundaryPhoneM, 5);
}

TEST(BsfTransTest, AlphabetTags)
{
    struct Case {
        char const* name;
        std::vector<std::pair<char const*, char const*>> keys;
        char const* personal;
        char const* language;
        char const* migratible;
    };
    // The part after the slash is the personal alphabet, and the part before it is appended to the
    // language. A/B with En thus gives B and EnA. Without a slash the whole tag serves for both,
    // and without a tag R does. The last case shows that each alphabet is cut to three characters,
    // while the eight letters of the language stay whole.
    Case const cases[] = {
        {"absent", {}, "R", "R", ""},
        {"A/B", {{"Alphabet", "A/B"}, {"Language", "En"}}, "B", "EnA", ""},
        {"plain",
         {{"Alphabet", "Q"}, {"Language", "Fr"}, {"Migratible-Alphabet", "RQ"}},
         "Q",
         "FrQ",
         "RQ"},
        {"cut to the fields",
         {{"Alphabet", "LONGALPHA/PERSONAL"},
          {"Language", "Language"},
          {"Migratible-Alphabet", "ABCDEF"}},
         "PER",
         "LanguageLON",
         "ABC"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Loaded loaded(Objects(), [&](Kado::ParamSet& params) {
            for (auto const& key : c.keys)
                params.insert(std::string("BsfTrans_Prototypes.") + key.first, key.second);
        });
        ASSERT_EQ(loaded.result, 0);
        EXPECT_STREQ(loaded.trans.PersonalAlphabet(), c.personal);
        EXPECT_STREQ(loaded.trans.LanguageAlphabet(), c.language);
        EXPECT_STREQ(loaded.trans.migratibleAlphabetM, c.migratible);
    }
    Loaded loaded(Objects(), [](Kado::ParamSet& params) {
        params.insert("BsfTrans_Prototypes.Migratible-Alphabet", "RS");
    });
    // The first letter is enough: S is in RS, and the x after it, which is not, changes nothing.
    EXPECT_EQ(loaded.trans.MigratibleAlphabet("Sx"), 1);
    EXPECT_EQ(loaded.trans.MigratibleAlphabet("T"), 0);
}

TEST(BsfTransTest, LiaisonTables)
{
    // L1 and L2 name the phones of the two classes, and the same labels inside other keys choose
    // the class that a pattern list belongs to. Class L1 is stored at index 0. The double blanks
    // in the values check that a run of blanks separates words just like a single one.
    Loaded loaded(Objects(), [](Kado::ParamSet& params) {
        params.insert("BsfTrans_Liaisons.Number", 2);
        params.insert("BsfTrans_Liaisons.L1", "b");
        params.insert("BsfTrans_Liaisons.L2", "c");
        params.insert("BsfTrans_Liaisons.Number_of_Acceptors", 2);
        params.insert("BsfTrans_Liaisons.Acceptors", "a  c");
        params.insert("BsfTrans_Liaisons.Generate_Never", "x.  .y");
        params.insert("BsfTrans_Liaisons.Generate_Always_L2", "ab");
        params.insert("BsfTrans_Liaisons.Generate_Terms__L1S", "s t u");
        params.insert("BsfTrans_Liaisons.Generate_Terms__L1P", "a. b");
        params.insert("BsfTrans_Liaisons.Accept_Never", ".h.");
    });
    ASSERT_EQ(loaded.result, 0);
    Kado::BsfTrans& t = loaded.trans;
    EXPECT_EQ(t.liaisonEnabledM, 1);
    EXPECT_EQ(t.liaisonCountM, 2);
    EXPECT_EQ(t.liaisonPhonesM[0], B);
    EXPECT_EQ(t.liaisonPhonesM[1], C);
    ASSERT_EQ(t.acceptorCountM, 2);
    EXPECT_EQ(t.acceptorsM[0], A);
    EXPECT_EQ(t.acceptorsM[1], C);
    // The flags have one entry a phone and are indexed by phone number, so the acceptors a and c
    // set entries 3 and 5.
    std::vector<int> flags(t.acceptorFlagsM, t.acceptorFlagsM + 6);
    EXPECT_EQ(flags, (std::vector<int>{0, 0, 0, 1, 0, 1}));
    ASSERT_EQ(t.neverCountM, 2);
    // A pattern gets a blank on both sides, and a dot at an end takes away the blank there. So
    // "x." becomes " x", ".y" becomes "y " and, further down, ".h." becomes plain "h".
    EXPECT_STREQ(t.neverPatternsM[0], " x");
    EXPECT_STREQ(t.neverPatternsM[1], "y ");
    // A class without a key still has a list, with count 0 and a null as its first entry, so it
    // can be read without asking first whether the key was given.
    EXPECT_EQ(t.alwaysCountsM[0], 0);
    EXPECT_EQ(t.alwaysPatternsM[0][0], nullptr);
    ASSERT_EQ(t.alwaysCountsM[1], 1);
    EXPECT_STREQ(t.alwaysPatternsM[1][0], " ab ");
    // Two phone names: the third spelling has no partner.
    ASSERT_EQ(t.termCountsM[0], 2);
    EXPECT_STREQ(t.termSpellingsM[0][1], " t ");
    // The phone names of the terms are loaded raw: the dot of "a." stays and no blanks are added,
    // unlike the spelling " t " at the same index as "b".
    EXPECT_STREQ(t.termPhonesM[0][0], "a.");
    EXPECT_STREQ(t.termPhonesM[0][1], "b");
    EXPECT_EQ(t.termCountsM[1], 0);
    ASSERT_EQ(t.acceptNeverCountM, 1);
    EXPECT_STREQ(t.acceptNeverPatternsM[0], "h");
}

TEST(BsfTransTest, LoadLiaisonSplitsPatterns)
{
    // Load_Liaison needs no loaded model, so the object is used here without Initialize.
    Kado::BsfTrans trans;
    struct Case {
        char const* text;
        int raw;
        std::vector<std::string> words;
    };
    Case const cases[] = {
        {"abc .de f.", 0, {" abc ", "de ", " f"}},
        {"abc .de f.", 1, {"abc", ".de", "f."}},
        {".abc.", 0, {"abc"}},
        {"  two   spaces  ", 0, {" two ", " spaces "}},
        {"", 0, {}},
        {"   ", 0, {}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.text);
        // One slot more than there are blanks is enough for any text, since n blanks separate at
        // most n + 1 words. "  two   spaces  " has 7 blanks and so gets 8 slots for its 2 words.
        // The slots start out non-null, so the null expected for a text without words must have
        // been written by the call.
        std::vector<char*> out(size_t(Kado::BsfTrans::Number_of_Blank(c.text)) + 1,
                               reinterpret_cast<char*>(1));
        short count = -1;
        EXPECT_EQ(trans.Load_Liaison(c.text, &count, out.data(), c.raw), 0);
        ASSERT_EQ(count, short(c.words.size()));
        for (size_t i = 0; i < c.words.size(); ++i)
            EXPECT_STREQ(out[i], c.words[i].c_str());
        if (c.words.empty()) {
            EXPECT_EQ(out[0], nullptr);
        }
    }
    EXPECT_EQ(Kado::BsfTrans::Number_of_Blank(" a b "), 3);
}

TEST(BsfTransTest, ParametersThatAreRefused)
{
    struct Case {
        char const* name;
        std::vector<std::pair<char const*, std::string>> keys;
        int result;
        char const* message;
    };
    // A liaison phone that cannot be used is refused with 5, the other cases with 4. When fewer
    // acceptors are listed than counted, the first one lacking is looked up as an empty name,
    // which explains the empty quotes in that message.
    Case const cases[] = {
        {"Number 8", {{"Number", "8"}}, 4, "Error: Found more than 7 liaison clinkcounts."},
        {"L3 names no phone",
         {{"Number", "3"}, {"L1", "a"}, {"L2", "b"}, {"L3", "q"}},
         5,
         "Error: Invalid liaison phone 'q'"},
        {"negative Number",
         {{"Number", "-1"}},
         4,
         "Error: Invalid number of liaison clinkcounts -1"},
        {"an acceptor that is no phone",
         {{"Number", "1"}, {"L1", "a"}, {"Number_of_Acceptors", "2"}, {"Acceptors", "a z"}},
         4,
         "Error: Invalid acceptor phone 'z'"},
        {"fewer acceptors than counted",
         {{"Number", "1"}, {"L1", "a"}, {"Number_of_Acceptors", "3"}, {"Acceptors", "a b"}},
         4,
         "Error: Invalid acceptor phone ''"},
        {"negative acceptor count",
         {{"Number", "1"}, {"L1", "a"}, {"Number_of_Acceptors", "-2"}},
         4,
         "Error: Invalid number of acceptors -2"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        kado_test::LogCapture log("ERROR");
        Loaded loaded(Objects(), [&](Kado::ParamSet& params) {
            for (auto const& key : c.keys)
                params.insert(std::string("BsfTrans_Liaisons.") + key.first, key.second);
        });
        EXPECT_EQ(loaded.result, c.result);
        EXPECT_TRUE(log.contains(c.message)) << log.text();
    }
    // Seven classes load.
    Loaded seven(Objects(), [](Kado::ParamSet& params) {
        // Seven is the highest number accepted, as 8 is refused above. All seven classes name the
        // same phone, so duplicates are no reason to refuse.
        params.insert("BsfTrans_Liaisons.Number", 7);
        for (int k = 1; k <= 7; ++k)
            params.insert("BsfTrans_Liaisons.L" + std::to_string(k), "c");
    });
    EXPECT_EQ(seven.result, 0);
    EXPECT_EQ(seven.trans.Initialize(seven.package.params), 4);  // once only

    // A liaison phone is kept in a byte: one numbered past 255 is refused,
    // not cut to another phone.
    TransducerRecipe many = Recipe();
    // The name carries the number, so phone 255 is f1255. These phones get no arc lists of their
    // own in the recipe.
    for (int p = 6; p < 300; ++p)
        many.phones.push_back("f" + std::to_string(1000 + p));
    struct Numbered {
        int phone;
        // 255 is the last number a byte can hold. Cut to a byte, 256 would become 0 and 259 would
        // become 3, that is X and a, both valid phones, so the mistake would go unnoticed later.
        int result;
    } const numbered[] = {{255, 0}, {256, 5}, {259, 5}, {299, 5}};
    for (Numbered const& n : numbered) {
        std::string const name = many.phones[size_t(n.phone)];
        SCOPED_TRACE(name);
        kado_test::LogCapture log("ERROR");
        Loaded loaded(Objects(many), [&](Kado::ParamSet& params) {
            params.insert("BsfTrans_Liaisons.Number", 2);
            params.insert("BsfTrans_Liaisons.L1", "a");
            params.insert("BsfTrans_Liaisons.L2", name);
        });
        EXPECT_EQ(loaded.result, n.result);
        if (n.result == 0) {
            // Where plain char is signed, the stored byte reads as -1; the cast brings back 255.
            EXPECT_EQ((unsigned char)loaded.trans.liaisonPhonesM[1], n.phone);
        } else {
            EXPECT_TRUE(log.contains("Error: Invalid liaison phone '" + name + "'")) << log.text();
        }
    }
}

// A model of 50 phones whose trees ask 10 questions.
TransducerRecipe FiftyPhones()
{
    TransducerRecipe recipe;
    for (int p = 0; p < 50; ++p)
        recipe.phones.push_back("p" + std::to_string(p));
    // The tree is built from the bottom up: each step puts the tree so far on the no side of a new
    // question with a leaf on its yes side. The result is a chain with p9 at the root and p0 asked
    // last, and ten different sets make ten questions. Even numbers ask the left phone, odd ones
    // the right phone.
    kado_tools::TransducerTree tree = Leaf();
    for (int q = 0; q < 10; ++q)
        tree = Ask(q % 2 ? 1 : -1, {"p" + std::to_string(q)}, Leaf(), tree);
    recipe.trees = {std::make_shared<kado_tools::TransducerTree const>(tree)};
    recipe.arcs = {{{0, 1}}};
    return recipe;
}

TEST(BsfTransTest, QuestionsMustFillPhonesTimesQuestions)
{
    TransducerObjects const objects = Objects(FiftyPhones());
    // The table has one byte for each pair of phone and question, 50 * 10 = 500, and the header's
    // iQuestionM holds the number of questions.
    ASSERT_EQ(objects.questions.size(), 500u);
    ASSERT_EQ(objects.nodes[0].iQuestionM, 10);
    EXPECT_EQ(Loaded(objects).result, 0);
    struct Case {
        char const* name;
        int questions;  // in the header
        size_t bytes;   // of the table
        char const* message;
    };
    // The first three lengths are multiples of 50 but not 50 times the header's count: 9 questions
    // would need 450 bytes, 11 would need 550, and 10 need 500 where 550 are given. 499 is no
    // multiple of 50 and is reported by a message of its own.
    Case const cases[] = {
        {"9 questions in the header", 9, 500,
         ">> Questions file length 500 is not product of 50 (#phones) & 9 (#questions)"},
        {"11 questions in the header", 11, 500,
         ">> Questions file length 500 is not product of 50 (#phones) & 11 (#questions)"},
        {"550 bytes", 10, 550,
         ">> Questions file length 550 is not product of 50 (#phones) & 10 (#questions)"},
        {"499 bytes", 10, 499, ">> Questions file length 499 is not a multiple of 50 (num phones)"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        TransducerObjects changed = objects;
        changed.nodes[0].iQuestionM = c.questions;
        changed.questions.resize(c.bytes);
        kado_test::LogCapture log("INFO");
        EXPECT_EQ(Loaded(changed).result, 4);
        EXPECT_TRUE(log.contains(c.message)) << log.text();
    }
}

// Hostile tables: each refused with 4, nothing read outside the tables.
TEST(BsfTransTest, HostileObjectsAreRefused)
{
    using Change = std::function<void(TransducerObjects&)>;
    struct Case {
        char const* name;
        // Edits tables that are valid otherwise, so a refusal can only come from the one change
        // made.
        Change change;
        char const* message;  // null: refused without one
    };
    char const* const bad = "Error: Bad data in Decision-Tree file!";
    // There are 12 nodes: the header at 0, then each tree with a question before its yes and no
    // branches. Arc 0 has nodes 1 to 3, arc 1 has 4 to 8 and arc 2 has 9 to 11. Node 2 is a leaf,
    // whose iPositionM is its alloarc. In the cycle case the no-child of node 5 is its parent 4,
    // so with c on the right and neither a nor b on the left a walk would go 4, 5, 4, 5 without
    // end.
    Case const cases[] = {
        {"no-child past the table", [](TransducerObjects& o) { o.nodes[1].iNoM = 99; }, bad},
        {"negative no-child", [](TransducerObjects& o) { o.nodes[1].iNoM = -3; }, bad},
        {"yes-child 0", [](TransducerObjects& o) { o.nodes[1].iYesM = 0; }, bad},
        {"yes-child past the table", [](TransducerObjects& o) { o.nodes[1].iYesM = 12; }, bad},
        {"negative question", [](TransducerObjects& o) { o.nodes[1].iQuestionM = -1; }, bad},
        {"question past the count", [](TransducerObjects& o) { o.nodes[1].iQuestionM = 2; }, bad},
        {"position left of the header's", [](TransducerObjects& o) { o.nodes[1].iPositionM = -2; },
         bad},
        {"position right of the header's", [](TransducerObjects& o) { o.nodes[1].iPositionM = 2; },
         bad},
        {"header lowest above 0", [](TransducerObjects& o) { o.nodes[0].iNoM = 1; }, bad},
        {"header highest below 0", [](TransducerObjects& o) { o.nodes[0].iYesM = -1; }, bad},
        {"negative alloarc", [](TransducerObjects& o) { o.nodes[2].iPositionM = -1; },
         "Error: Bad data in Decision-Tree file, node.offset = -1 but nAlloarcs = 7"},
        {"alloarc past the count", [](TransducerObjects& o) { o.nodes[2].iPositionM = 7; },
         "Error: Bad data in Decision-Tree file, node.offset = 7 but nAlloarcs = 7"},
        {"a cycle", [](TransducerObjects& o) { o.nodes[5].iNoM = 4; }, bad},
        {"a node that is its own child", [](TransducerObjects& o) { o.nodes[1].iYesM = 1; }, bad},
        {"no nodes at all", [](TransducerObjects& o) { o.nodes.clear(); }, bad},
        {"root past the table", [](TransducerObjects& o) { o.roots[0] = 12; },
         ">> Exceeded number of arcs (>= 12)"},
        {"negative root", [](TransducerObjects& o) { o.roots[1] = -1; },
         ">> Exceeded number of arcs (>= 12)"},
        {"a root missing", [](TransducerObjects& o) { o.roots.pop_back(); },
         "Number of trees doesn't match, nTrees=3, HdrP->nTrees=4"},
        {"arc past the count in Phone2Arcs", [](TransducerObjects& o) { o.phone_to_arcs[3] = 4; },
         nullptr},
        {"arc below -1 in Phone2Arcs", [](TransducerObjects& o) { o.phone_to_arcs[0] = -2; },
         nullptr},
        {"arc past the count in Alloarc2Arc", [](TransducerObjects& o) { o.alloarc_to_arc[6] = 4; },
         nullptr},
        {"negative arc in Alloarc2Arc", [](TransducerObjects& o) { o.alloarc_to_arc[0] = -1; },
         nullptr},
        {"a phone without its list", [](TransducerObjects& o) { o.phone_to_arcs.resize(15); },
         nullptr},
        {"a list more than the phones", [](TransducerObjects& o) { o.phone_to_arcs.push_back(-1); },
         nullptr},
        {"map entry past the phones", [](TransducerObjects& o) { o.spell_map[2] = 6; },
         "Unable to initialize Phone-Spellings file"},
        {"map of the wrong length", [](TransducerObjects& o) { o.spell_map.pop_back(); },
         "Unable to initialize Phone-Spellings file"},
        {"no phone names", [](TransducerObjects& o) { o.spellings.clear(); },
         "Unable to initialize Phone-Spellings file"},
        {"names not ended by 0 or 1", [](TransducerObjects& o) { o.spellings.back() = 'z'; },
         "Unable to initialize Phone-Spellings file"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, so that no change carries over into the next one.
        TransducerObjects objects = Objects();
        c.change(objects);
        kado_test::LogCapture log("INFO");
        Loaded loaded(objects);
        EXPECT_EQ(loaded.result, 4);
        if (c.message) {
            EXPECT_TRUE(log.contains(c.message)) << log.text();
        }
    }

    // Blobs whose counts run past their bytes, and missing objects.
    struct Blob {
        char const* name;
        std::string bytes;  // empty: the object is missing
        char const* message;
    };
    // The first four bytes are the count, lowest byte first: 64 spelling bytes are announced but
    // two follow, and 2 nodes or 9 roots are announced with nothing behind them. Four bytes of
    // 0xff read as -1 in a signed count. The lengths are passed along because a string made from
    // the bare literal would end at its first 0 byte.
    Blob const blobs[] = {
        {"Phone_Spellings", std::string("\x40\0\0\0ab", 6), "Failed to initialize phone spellings"},
        {"Alloarc2Arc", std::string("\x40\0\0\0", 4), "Unable to load Alloarc-to-arc file"},
        {"Alloarc2Arc", "", "Unable to load Alloarc-to-arc file"},
        {"Questions", std::string("\xff\xff\xff\xff", 4), "Unable to load Questions file"},
        {"Decision_Tree", std::string("\x02\0\0\0", 4), "Unable to load Decision-Tree file"},
        {"Tree_Roots", std::string("\x09\0\0\0", 4), "Unable to load Tree-Roots file"},
        {"Phone2Arcs", "", "Unable to load Phone->Arcs file"},
    };
    for (Blob const& b : blobs) {
        SCOPED_TRACE(b.name);
        std::vector<PackedObject> packed = kado_tools::PackTransducer(Objects());
        // Erasing invalidates the iterator, so the loop has to end right after the change and must
        // not step on.
        for (auto it = packed.begin(); it != packed.end(); ++it) {
            if (it->name != b.name) continue;
            if (b.bytes.empty())
                packed.erase(it);
            else
                it->bytes = b.bytes;
            break;
        }
        kado_test::LogCapture log("ERROR");
        Loaded loaded(packed);
        EXPECT_EQ(loaded.result, 4);
        EXPECT_TRUE(log.contains(b.message)) << log.text();
    }
}

}  // namespace bsftrans_kado_test
}  // namespace
