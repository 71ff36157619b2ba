// The readers of a public model's phone definition file and pronunciation
// dictionary, against small hand-made files in both byte orders and
// damaged copies of them.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "model_files.h"
#include "phone_set_file.h"
#include "phonetic.h"
#include "speech_set.h"
#include "test_util.h"

namespace {

using kado_test::BuildPhoneSetFile;
using kado_test::PatchWord;
using kado_test::PhoneSetLayout;
using kado_test::PhoneSetOffsets;
using kado_tools::PhoneSet;
using kado_tools::PronunciationDictionary;
using kado_tools::TiedStatePlace;
using kado_tools::WordPosition;

// Checks that a phone definition parses, that damaged input is refused with a telling message, and
// that tied states map to one place each. Most tests build a small file in memory from a
// PhoneSetLayout, read it into a PhoneSet, then query it or pass it to TiedStatePlaces. A refusal
// is judged by a false result and a fragment of the error text, so changing a message in the
// readers can fail a test here. The last test runs the same calls on an installed model and skips
// itself when the files are absent. The bool parameter of this fixture is true for big-endian
// input.
class PhoneSetByteOrder : public testing::TestWithParam<bool> {};

TEST_P(PhoneSetByteOrder, ReadsEveryPart)
{
    PhoneSet phones;
    std::string error;
    ASSERT_TRUE(phones.read(BuildPhoneSetFile(PhoneSetLayout(), GetParam()), error)) << error;
    EXPECT_EQ(phones.base_count(), 3);
    EXPECT_EQ(phones.phone_count(), 7);
    EXPECT_EQ(phones.states_per_phone(), 3);
    EXPECT_EQ(phones.tied_state_count(), 12);
    EXPECT_EQ(phones.base_tied_state_count(), 9);
    EXPECT_EQ(phones.tmat_count(), 3);
    EXPECT_EQ(phones.silence(), 0);
    EXPECT_EQ(phones.base_name(2), "B");
    EXPECT_EQ(phones.base_id("A"), 1);
    // An unknown name gives -1, which cannot be mistaken for a phone, since ids start at 0.
    EXPECT_EQ(phones.base_id("C"), -1);

    // Each triphone is found under its own word position and contexts only.
    EXPECT_EQ(phones.triphone(1, 0, 2, WordPosition::kBegin), 3);
    EXPECT_EQ(phones.triphone(2, 1, 0, WordPosition::kEnd), 4);
    EXPECT_EQ(phones.triphone(1, 0, 0, WordPosition::kSingle), 5);
    EXPECT_EQ(phones.triphone(1, 2, 2, WordPosition::kInternal), 6);
    // Near misses of phone 3, which is base 1 with left 0 and right 2 at a word's beginning: first
    // the same contexts at another position, then left and right exchanged. Neither may fall back
    // to a similar triphone.
    EXPECT_EQ(phones.triphone(1, 0, 2, WordPosition::kInternal), -1);
    EXPECT_EQ(phones.triphone(1, 2, 0, WordPosition::kBegin), -1);
    EXPECT_EQ(phones.phone(4).base, 2);
    EXPECT_EQ(phones.phone(4).left, 1);
    EXPECT_EQ(phones.phone(4).right, 0);
    EXPECT_EQ(phones.phone(4).tmat, 2);
    EXPECT_EQ(phones.tied_states(3), (std::vector<int32_t>{9, 10, 5}));
    // Phones 3 and 6 give the same three tied states, so one state sequence can serve several
    // phones.
    EXPECT_EQ(phones.tied_states(6), (std::vector<int32_t>{9, 10, 5}));
    EXPECT_EQ(phones.tied_states(2), (std::vector<int32_t>{6, 7, 8}));

    std::vector<TiedStatePlace> places;
    ASSERT_TRUE(kado_tools::TiedStatePlaces(phones, places, error)) << error;
    ASSERT_EQ(places.size(), 12u);
    // Each row is a transition matrix and a position in the phone, indexed by tied state. States 0
    // to 8 belong to the three base phones, three each. States 9 and 10 open the sequence of
    // phones 3 and 6, so they stand at positions 0 and 1 of matrix 1. State 5 ends that sequence
    // and also base phone 1, which is allowed because both uses are position 2 of matrix 1.
    int32_t const expected[12][2] = {{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 2},
                                     {2, 0}, {2, 1}, {2, 2}, {1, 0}, {1, 1}, {2, 1}};
    for (size_t s = 0; s < 12; ++s) {
        EXPECT_EQ(places[s].tmat, expected[s][0]) << "tied state " << s;
        EXPECT_EQ(places[s].state, expected[s][1]) << "tied state " << s;
    }
}

INSTANTIATE_TEST_SUITE_P(Both, PhoneSetByteOrder, testing::Values(false, true),
                         [](testing::TestParamInfo<bool> const& info) {
                             return info.param ? "BigEndian" : "LittleEndian";
                         });

TEST(PhoneSetRead, EveryTruncationIsRefused)
{
    std::string const file = BuildPhoneSetFile(PhoneSetLayout(), false);
    PhoneSet phones;
    std::string error;
    // The bound leaves out the full length, which would be read successfully. Length 0 covers an
    // empty file.
    for (size_t n = 0; n < file.size(); ++n) {
        EXPECT_FALSE(phones.read(file.substr(0, n), error)) << "length " << n;
        EXPECT_FALSE(error.empty());
    }
    // The same object took every failed read, so a count of 0 shows that no partly read phones
    // stay behind.
    EXPECT_EQ(phones.phone_count(), 0);
}

TEST(PhoneSetRead, DamagedFilesAreRefusedWithTheirReason)
{
    PhoneSetOffsets at;
    // Built big-endian, so every PatchWord call below passes true as well. The builder also fills
    // in the section offsets that the patches are relative to.
    std::string const good = BuildPhoneSetFile(PhoneSetLayout(), true, &at);
    size_t const tree = at.tree;
    // Node 4 is the first base under word position "internal"; its left
    // children start at the first triphone level.
    struct Case {
        char const* name;
        // Edits the bytes in place, so it must be given a copy of the good file.
        std::function<void(std::string&)> damage;
        char const* reason;
    };
    // Most patched values lie just past a limit: the three base phones and three matrices end at
    // 2, the five sequences at 4, the tied states at 11 and the word positions at 3. The entry
    // count should be 5 sequences times 3 states, 15, so 14 disagrees. A tree node takes 8 bytes:
    // a 2-byte context, a 2-byte child count and a 4-byte first child, or the phone id when there
    // are no children. Setting node 0's first child to 0 therefore makes it its own child.
    Case const cases[] = {
        {"magic", [](std::string& f) { f[0] = 'X'; }, "magic"},
        {"version", [](std::string& f) { PatchWord(f, 4, 2, 4, true); }, "version"},
        {"description length", [](std::string& f) { PatchWord(f, 8, 0x7fffffff, 4, true); },
         "description"},
        {"base count", [&](std::string& f) { PatchWord(f, at.counts, 0, 4, true); },
         "base phone count"},
        {"variable states", [&](std::string& f) { PatchWord(f, at.counts + 8, 0, 4, true); },
         "different state counts"},
        {"context size", [&](std::string& f) { PatchWord(f, at.counts + 28, 5, 4, true); },
         "only triphones"},
        {"silence", [&](std::string& f) { PatchWord(f, at.counts + 36, 3, 4, true); },
         "silence phone"},
        {"tmat of a phone", [&](std::string& f) { PatchWord(f, at.phones + 12 + 4, 3, 4, true); },
         "transition matrix 3 out of range"},
        {"sequence of a phone", [&](std::string& f) { PatchWord(f, at.phones, 5, 4, true); },
         "state sequence 5 out of range"},
        {"entry count", [&](std::string& f) { PatchWord(f, at.entries, 14, 4, true); }, "entries"},
        {"tied state", [&](std::string& f) { PatchWord(f, at.entries + 4, 12, 2, true); },
         "tied state 12 out of range"},
        {"trailing bytes", [](std::string& f) { f += "xx"; }, "bytes after"},
        {"tree loops", [&](std::string& f) { PatchWord(f, tree + 4, 0, 4, true); },
         "reached twice"},
        {"children out of range", [&](std::string& f) { PatchWord(f, tree + 4, 0x10000, 4, true); },
         "out of range"},
        {"word position", [&](std::string& f) { PatchWord(f, tree, 4, 2, true); },
         "context 4 out of range"},
        {"triphone lost",
         [&](std::string& f) {
             // Root "single" loses its children: the single triphone is missing.
             PatchWord(f, tree + 3 * 8 + 2, 0, 2, true);
         },
         "1 triphones not in the context tree"},
        {"two triphones of one context",
         [&](std::string& f) {
             // Root "single" read as "begin", and the single triphone's
             // right context made the begin triphone's: both phones then
             // stand for one triphone.
             PatchWord(f, tree + 3 * 8, 1, 2, true);
             // Steps through the nodes up to the phone section, looking for a leaf: child count 0
             // followed by phone id 5 in big-endian order. The string needs its explicit length
             // because it starts with zero bytes. The leaf's context becomes 2, so phone 5 is now
             // reached by the same path as phone 3: begin, base 1, left 0, right 2.
             for (size_t n = tree; n + 8 <= at.phones; n += 8)
                 if (f.compare(n + 2, 6, std::string("\0\0\0\0\0\5", 6)) == 0)
                     PatchWord(f, n, 2, 2, true);
         },
         "phone 3 has the contexts of phone 5"},
    };
    for (Case const& c : cases) {
        std::string file = good;
        c.damage(file);
        PhoneSet phones;
        std::string error;
        EXPECT_FALSE(phones.read(file, error)) << c.name;
        EXPECT_TRUE(kado_test::contains(error, c.reason)) << c.name << ": " << error;
    }
}

TEST(PhoneSetRead, TiedStatesAtTwoPlacesOrUnusedAreRefused)
{
    struct Case {
        char const* name;
        std::vector<std::vector<int16_t>> sequences;
        char const* reason;
    };
    // Only the last sequence varies. {6, 11, 11} puts state 11 at positions 1 and 2. {6, 4, 8}
    // uses state 4 under matrix 2, though base phone 1 already has it under matrix 1. {6, 7, 8}
    // leaves state 11 without any phone.
    Case const cases[] = {
        {"two positions",
         {{0, 1, 2}, {3, 4, 5}, {6, 7, 8}, {9, 10, 5}, {6, 11, 11}},
         "tied state 11 is used by two"},
        {"two matrices", {{0, 1, 2}, {3, 4, 5}, {6, 7, 8}, {9, 10, 5}, {6, 4, 8}}, "tied state 4"},
        {"unused", {{0, 1, 2}, {3, 4, 5}, {6, 7, 8}, {9, 10, 5}, {6, 7, 8}}, "11 is unused"},
    };
    for (Case const& c : cases) {
        PhoneSetLayout layout;
        layout.sequences = c.sequences;
        PhoneSet phones;
        std::string error;
        // Reading must succeed here: these sequences hold valid state numbers, and it is
        // TiedStatePlaces that refuses them.
        ASSERT_TRUE(phones.read(BuildPhoneSetFile(layout, false), error)) << error;
        std::vector<TiedStatePlace> places;
        EXPECT_FALSE(kado_tools::TiedStatePlaces(phones, places, error)) << c.name;
        EXPECT_TRUE(kado_test::contains(error, c.reason)) << c.name << ": " << error;
    }
}

TEST(PronunciationDictionaryRead, WordsVariantsAndDamagedLines)
{
    PronunciationDictionary dictionary;
    std::string error;
    ASSERT_TRUE(
        dictionary.read("two T UW\n\nten(2) T IH N\nten T EH N\nten(3) T AH N\n"
                        "o'clock AH K L AA K\r\n",
                        error))
        << error;
    EXPECT_EQ(dictionary.size(), 3u);
    ASSERT_NE(dictionary.find("ten"), nullptr);
    // Pronunciations are ordered by variant number, not by line: the text gives 2, 1, 3, and the
    // unmarked line is variant 1.
    EXPECT_EQ(*dictionary.find("ten"), (std::vector<std::vector<std::string>>{
                                           {"T", "EH", "N"}, {"T", "IH", "N"}, {"T", "AH", "N"}}));
    ASSERT_NE(dictionary.find("o'clock"), nullptr);
    // The line ends in a carriage return and a newline, so this would be "K\r" if the carriage
    // return were kept.
    EXPECT_EQ(dictionary.find("o'clock")->at(0).back(), "K");
    EXPECT_EQ(dictionary.find("tens"), nullptr);

    struct Case {
        char const* text;
        char const* reason;
    };
    // An unmarked word is variant 1, so explicit numbers start at 2 and a(1) is refused. The
    // eleven-digit number does not fit in 32 bits. Line numbers in the messages count from 1.
    Case const cases[] = {
        {"a AH\nb\n", "line 2: \"b\" has no phones"},
        {"a(1) AH\n", "bad variant number"},
        {"a(0) AH\n", "bad variant number"},
        {"(2) AH\n", "bad variant number"},
        {"a() AH\n", "bad variant number"},
        {"x(y) EH K S\n", "bad variant number"},
        {"a(99999999999) AH\n", "bad variant number"},
        {"a AH\na EY\n", "line 2: \"a\" variant 1 given twice"},
        {"a(2) AH\na(2) EY\n", "variant 2 given twice"},
    };
    for (Case const& c : cases) {
        EXPECT_FALSE(dictionary.read(c.text, error)) << c.text;
        EXPECT_TRUE(kado_test::contains(error, c.reason)) << c.text << ": " << error;
        // The dictionary held three words before this loop, so a failed read drops the old content
        // as well as any good lines ahead of the bad one.
        EXPECT_EQ(dictionary.size(), 0u);
    }
}

TEST(PhoneSetRead, ThePublicModelWhenInstalled)
{
    std::string const dir = std::string(kado_tools::kPublicModelDir) + "/";
    std::string bytes, text, error;
    if (!kado_tools::ReadModelFile(dir + "en-us/mdef", bytes, error) ||
        !kado_tools::ReadModelFile(dir + "cmudict-en-us.dict", text, error))
        GTEST_SKIP() << "the public US-English model is not installed (scripts/test installs it)";
    PhoneSet phones;
    ASSERT_TRUE(phones.read(bytes, error)) << error;
    EXPECT_EQ(phones.base_name(phones.silence()), "SIL");
    std::vector<TiedStatePlace> places;
    ASSERT_TRUE(kado_tools::TiedStatePlaces(phones, places, error)) << error;
    // There is exactly one place for each tied state, so the vector can be indexed by tied state
    // number.
    EXPECT_EQ(int32_t(places.size()), phones.tied_state_count());
    // Every phone of the dictionary is a base phone of the model.
    PronunciationDictionary dictionary;
    ASSERT_TRUE(dictionary.read(text, error)) << error;
    // Four words serve as a sample, each checked by its first pronunciation only. The null check
    // has to come before the lookup is dereferenced.
    for (char const* word : {"ace", "diamonds", "meters", "queen"}) {
        ASSERT_NE(dictionary.find(word), nullptr) << word;
        for (std::string const& phone : dictionary.find(word)->at(0))
            EXPECT_GE(phones.base_id(phone), 0) << word << ": " << phone;
    }
}

}  // namespace
