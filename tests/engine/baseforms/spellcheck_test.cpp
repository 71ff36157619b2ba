/*
 * Tests looking up spellings in a tree file whose words lead to records in a separate baseform
 * file. Word lists go through WriteSpellingTree, both results are written to disk, and SpellCheck
 * opens them and is asked through Match, RecordText, LoadSubtree and AutoComplete. Version -2 has
 * no baseforms, -3 has them, and -4 adds a text to a record. Match with a spelling sets the place
 * from which Match without one goes on to further baseforms of that spelling. An open checker must
 * be closed before other files can be opened, so tests that reuse the shared one call Close first.
 */
#include "spellcheck.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "../log_fixture.h"
#include "spelling_tree_writer.h"
#include "strlst.h"
#include "test_util.h"

namespace {

using kado_tools::SpellingTreeFiles;
using kado_tools::SpellingTreeWord;

// Leaves withBaseform at its default; tests that want a listed word without a record set it to
// false afterwards.
SpellingTreeWord treeWord(const std::string& spelling, std::vector<uint8_t> phones,
                          const std::string& text = "")
{
    SpellingTreeWord w;
    w.spelling = spelling;
    w.phones = std::move(phones);
    w.text = text;
    return w;
}

// The first byte of a record is the number of phones and the phones follow, so the bytes 2, 7, 8
// give {7, 8}. The pointer must not be null, which is why several tests assert that first.
std::vector<uint8_t> treePhones(const unsigned char* baseform)
{
    return std::vector<uint8_t>(baseform + 1, baseform + 1 + baseform[0]);
}

class SpellCheckTest : public EngineLogTest {
protected:
    // Writes the files and opens them; the writer's result.
    SpellingTreeFiles open(const std::vector<SpellingTreeWord>& words, int version, int cap = 31)
    {
        SpellingTreeFiles files = kado_tools::WriteSpellingTree(words, version, cap);
        write(files);
        EXPECT_EQ(check_.Open(treePath().c_str(), bsfPath().c_str()), 0);
        capture();
        return files;
    }
    void write(const SpellingTreeFiles& files)
    {
        kado_test::write_file(treePath(), files.tree);
        kado_test::write_file(bsfPath(), files.baseforms);
    }
    std::string treePath() const { return dir_.file("words.tre"); }
    std::string bsfPath() const { return dir_.file("words.bsf"); }

    // The list is out of order on purpose, and bat is a prefix of both bath and bats, so a word
    // ends in the middle of the path to others. Just bath has a text, which lets a test see that
    // the text does not linger for the next word.
    std::vector<SpellingTreeWord> batWords()
    {
        return {treeWord("bath", {7, 8}, "th"), treeWord("bat", {1, 2, 3}), treeWord("bats", {4}),
                treeWord("cat", {9})};
    }

    SpellCheck check_;
};

TEST_F(SpellCheckTest, MatchGivesTheRecordOfAListedSpellingOnly)
{
    for (int version : {-3, -4}) {
        SCOPED_TRACE(version);
        check_.Close();
        SpellingTreeFiles files = open(batWords(), version);
        const unsigned char* bath = check_.Match("bath");
        ASSERT_NE(bath, nullptr);
        EXPECT_EQ(treePhones(bath), (std::vector<uint8_t>{7, 8}));
        if (version == -4) {
            ASSERT_NE(check_.RecordText(), nullptr);
            EXPECT_STREQ(check_.RecordText(), "th");
        }
        ASSERT_NE(check_.Match("bat"), nullptr);
        EXPECT_EQ(treePhones(check_.Match("bat")), (std::vector<uint8_t>{1, 2, 3}));
        // bath was matched before with the text "th", so null here shows that a new match clears
        // the text of the last one.
        EXPECT_EQ(check_.RecordText(), nullptr);
        EXPECT_EQ(treePhones(check_.Match("bats")), (std::vector<uint8_t>{4}));
        EXPECT_EQ(treePhones(check_.Match("cat")), (std::vector<uint8_t>{9}));
        // These leave the tree in different ways: a prefix that is no word (ba), a listed word run
        // on (batter, batsy), a wrong letter (bass, cab), first letters below and above those
        // listed (a, d), another case (B), and the empty spelling.
        for (const char* unlisted :
             {"ba", "b", "batter", "bass", "batsy", "ca", "cab", "a", "d", "B", ""})
            EXPECT_EQ(check_.Match(unlisted), nullptr) << unlisted;
        EXPECT_EQ(check_.Match(nullptr), nullptr);
        EXPECT_TRUE(capture().messages.empty());
    }
}

// Match without an argument goes on from the last match and gives the next entry with the same
// spelling, in the order the words were listed. Null ends the series, whether the next entry is a
// longer word, another word or nothing at all.
TEST_F(SpellCheckTest, FurtherBaseformsOfADuplicateSpelling)
{
    open(
        {treeWord("dog", {1}), treeWord("dog", {2, 2}), treeWord("dogs", {3}), treeWord("do", {4})},
        -3);
    EXPECT_EQ(treePhones(check_.Match("dog")), (std::vector<uint8_t>{1}));
    const unsigned char* second = check_.Match();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(treePhones(second), (std::vector<uint8_t>{2, 2}));
    EXPECT_EQ(check_.Match(), nullptr);  // the next entry is a longer word
    EXPECT_EQ(treePhones(check_.Match("do")), (std::vector<uint8_t>{4}));
    EXPECT_EQ(check_.Match(), nullptr);
    EXPECT_EQ(treePhones(check_.Match("dogs")), (std::vector<uint8_t>{3}));
    EXPECT_EQ(check_.Match(), nullptr);

    // A duplicate at the end of the subtree.
    check_.Close();
    // These three entries are the whole subtree, so the search for a further one must stop at its
    // end instead of reading on.
    open({treeWord("ox", {5}), treeWord("ox", {6}), treeWord("ox", {7})}, -3);
    EXPECT_EQ(treePhones(check_.Match("ox")), (std::vector<uint8_t>{5}));
    EXPECT_EQ(treePhones(check_.Match()), (std::vector<uint8_t>{6}));
    EXPECT_EQ(treePhones(check_.Match()), (std::vector<uint8_t>{7}));
    EXPECT_EQ(check_.Match(), nullptr);
}

// Without baseforms a listed word still gets a record, one with a phone count of 0. Null therefore
// keeps its meaning of not listed, and duplicates can still be counted through Match without an
// argument.
TEST_F(SpellCheckTest, TreeWithoutBaseformsGivesEmptyBaseforms)
{
    open({treeWord("ox", {}), treeWord("ox", {}), treeWord("oxen", {}), treeWord("pan", {})}, -2);
    const unsigned char* ox = check_.Match("ox");
    ASSERT_NE(ox, nullptr);
    EXPECT_EQ(ox[0], 0);
    const unsigned char* again = check_.Match();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again[0], 0);
    EXPECT_EQ(check_.Match(), nullptr);
    ASSERT_NE(check_.Match("pan"), nullptr);
    EXPECT_EQ(check_.Match(), nullptr);
    EXPECT_EQ(check_.Match("oxe"), nullptr);
}

// A word written without a baseform has record offset 0, which is answered with an empty record
// and no file access. kite has a real offset, so its read fails on the emptied file; the word
// still counts as listed, but a message is logged.
TEST_F(SpellCheckTest, RecordOffsetZeroGivesTheEmptyBaseformWithoutARead)
{
    std::vector<SpellingTreeWord> words = {treeWord("kit", {1}), treeWord("kite", {2})};
    words[0].withBaseform = false;
    SpellingTreeFiles files = kado_tools::WriteSpellingTree(words, -3);
    files.baseforms.clear();  // any read would now fail and be reported
    write(files);
    ASSERT_EQ(check_.Open(treePath().c_str(), bsfPath().c_str()), 0);
    const unsigned char* kit = check_.Match("kit");
    ASSERT_NE(kit, nullptr);
    EXPECT_EQ(kit[0], 0);
    EXPECT_TRUE(capture().messages.empty());
    // A record that cannot be read: listed, empty, DRQAE0088W.
    const unsigned char* kite = check_.Match("kite");
    ASSERT_NE(kite, nullptr);
    EXPECT_EQ(kite[0], 0);
    EXPECT_EQ(capture().numbers(), std::vector<int>{53});
}

TEST_F(SpellCheckTest, OpenResults)
{
    // One good pair of files from which the damaged trees are derived. The header is 6 bytes: the
    // version in bytes 0 and 1, the index count in 2 and 3, the first letter in 4 and the marker
    // cap in 5. So 5 bytes cut into the header, and 8 leave 2 bytes of the first 4-byte index
    // entry.
    SpellingTreeFiles files = kado_tools::WriteSpellingTree(batWords(), -3);
    struct Case {
        const char* name;
        std::string tree;
        bool baseforms;
        int result;
        std::vector<int> numbers;
    };
    std::string version1 = files.tree;
    // The low byte comes first, so 1 and 0 make version 1.
    version1[0] = 1;
    version1[1] = 0;
    std::string negative = files.tree;
    // Both bytes set to 0xff make the signed 16-bit count -1.
    negative[2] = '\xff';
    negative[3] = '\xff';
    const Case cases[] = {
        {"tree missing", "", false, 2, {4}},
        {"short header", files.tree.substr(0, 5), true, 3, {53}},
        {"short index", files.tree.substr(0, 8), true, 4, {53}},
        {"negative count", negative, true, 4, {8}},
        {"baseform file missing", files.tree, false, 5, {4}},
        {"version 1", version1, true, 99, {81}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Files left by the case before would otherwise hide a missing one.
        std::remove(treePath().c_str());
        std::remove(bsfPath().c_str());
        // The name decides this, not the empty tree text: writing an empty file would test a short
        // header instead of a file that is not there.
        if (std::string(c.name) != "tree missing") kado_test::write_file(treePath(), c.tree);
        if (c.baseforms) kado_test::write_file(bsfPath(), files.baseforms);
        SpellCheck check;
        EXPECT_EQ(check.Open(treePath().c_str(), bsfPath().c_str()), c.result);
        Captured got = capture();
        EXPECT_EQ(got.numbers(), c.numbers);
        // A failed Open must leave the checker closed for lookups, at whatever stage it failed.
        EXPECT_FALSE(check.IsOpen());
        EXPECT_EQ(check.Match("bat"), nullptr);
    }
    // The version message names the version before the path.
    kado_test::write_file(treePath(), version1);
    SpellCheck check;
    EXPECT_EQ(check.Open(treePath().c_str(), bsfPath().c_str()), 99);
    Captured got = capture();
    ASSERT_EQ(got.messages.size(), 1u);
    EXPECT_NE(got.messages[0].text.find("Invalid spellcheck version 1 specified in file"),
              std::string::npos)
        << got.messages[0].text;

    // Open twice: 1, nothing done; Close, then open again.
    write(files);
    SpellCheck twice;
    EXPECT_EQ(twice.Open(treePath().c_str(), bsfPath().c_str()), 0);
    // The refusal comes before the new paths are looked at, and the files already open go on
    // serving, as the next lookup shows.
    EXPECT_EQ(twice.Open("/nonexistent", "/nonexistent"), 1);
    EXPECT_NE(twice.Match("bat"), nullptr);
    twice.Close();
    EXPECT_EQ(twice.Match("bat"), nullptr);
    EXPECT_EQ(twice.Open(treePath().c_str(), bsfPath().c_str()), 0);
    EXPECT_NE(twice.Match("bat"), nullptr);
    // A tree without baseforms needs no baseform file.
    kado_test::write_file(treePath(), kado_tools::WriteSpellingTree(batWords(), -2).tree);
    SpellCheck plain;
    // Version -2 is known from the tree's header, so the second path is not opened and may name
    // nothing.
    EXPECT_EQ(plain.Open(treePath().c_str(), "/nonexistent"), 0);
}

// Files a failed Open left open are closed by the next Open, not dropped:
// opening again and again, as when the baseform file is still missing,
// holds one set of files at most.
TEST_F(SpellCheckTest, OpeningAgainAfterAFailureHoldsNoFileOfTheFailure)
{
    SpellingTreeFiles files = kado_tools::WriteSpellingTree(batWords(), -3);
    kado_test::write_file(treePath(), files.tree);
    std::remove(bsfPath().c_str());
    SpellCheck check;
    // Counted before the first Open, so the checks below measure just what this checker holds.
    int const before = kado_test::open_descriptors();
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(check.Open(treePath().c_str(), bsfPath().c_str()), 5);
    // Each round opens the tree and then fails on the baseform file with 5. One descriptor may
    // remain from the last round; if failures piled up, eight rounds would leave eight.
    EXPECT_LE(kado_test::open_descriptors(), before + 1);
    kado_test::write_file(bsfPath(), files.baseforms);
    EXPECT_EQ(check.Open(treePath().c_str(), bsfPath().c_str()), 0);
    EXPECT_NE(check.Match("bat"), nullptr);
    check.Close();
    EXPECT_EQ(kado_test::open_descriptors(), before);
}

// The results are those of a file that cannot be opened, 2 for the tree and 5 for the baseforms,
// but the message is number 75 instead of 4. The tree has to exist for the second call, or Open
// would not get as far as the baseform path.
TEST_F(SpellCheckTest, PathsLongerThanTheLimitAreRefused)
{
    std::string longPath(SpellCheck::kPathLimit + 1, 'a');
    write(kado_tools::WriteSpellingTree(batWords(), -3));
    SpellCheck check;
    EXPECT_EQ(check.Open(longPath.c_str(), bsfPath().c_str()), 2);
    EXPECT_EQ(capture().numbers(), std::vector<int>{75});
    EXPECT_EQ(check.Open(treePath().c_str(), longPath.c_str()), 5);
    EXPECT_EQ(capture().numbers(), std::vector<int>{75});
}

// The index runs from the first letter listed, with one more entry at the end: b, c, d and the end
// of d. A letter's subtree lies between its own entry and the next, so c, which has no words, has
// two equal offsets, and e would need an entry beyond the last. None of this is an error, so no
// message is logged.
TEST_F(SpellCheckTest, LettersWithoutASubtree)
{
    open({treeWord("bee", {1}), treeWord("dee", {2})}, -3);
    EXPECT_EQ(check_.LoadSubtree('a'), 0);  // below the first letter
    EXPECT_EQ(check_.LoadSubtree('c'), 0);  // equal offsets
    EXPECT_EQ(check_.LoadSubtree('e'), 0);  // beyond the index
    EXPECT_EQ(check_.LoadSubtree('b'), 1);
    EXPECT_EQ(check_.LoadSubtree('c'), 0);
    // The failed request for c in between must not upset the answer for b.
    EXPECT_EQ(check_.LoadSubtree('b'), 1);  // still loaded
    StrLst out;
    ASSERT_EQ(out.Initialize(8, 16), 0);
    growable_array<char const*> known;
    EXPECT_EQ(check_.AutoComplete("cx", 3, known, out), 0);
    EXPECT_EQ(check_.AutoComplete("a", 3, known, out), 0);
    EXPECT_EQ(out.Size(), 0);
    EXPECT_TRUE(capture().messages.empty());
}

std::vector<std::string> completions(StrLst& out)
{
    std::vector<std::string> words;
    for (int i = 0; i < out.Size(); ++i)
        words.push_back(out.Member(i));
    return words;
}

// The result is 1 when the letter's subtree could be searched, even if no word fits, and 0 when
// the output list refuses an entry. Words in the known list are left out. The order is that of the
// sorted tree: te is listed last here but comes first.
TEST_F(SpellCheckTest, AutoCompleteGivesTheListedWordsInOrder)
{
    for (int version : {-2, -3, -4}) {
        SCOPED_TRACE(version);
        check_.Close();
        open({treeWord("tea", {1}), treeWord("team", {2}), treeWord("team", {3}),
              treeWord("tear", {4}), treeWord("teeth", {5}), treeWord("ten", {6}),
              treeWord("to", {7}), treeWord("te", {8})},
             version);
        growable_array<char const*> known;
        StrLst out;
        ASSERT_EQ(out.Initialize(16, 16), 0);
        EXPECT_EQ(check_.AutoComplete("tea", 3, known, out), 1);
        // Four entries start with tea, but team is there twice and is given once, so three words
        // come back.
        EXPECT_EQ(completions(out), (std::vector<std::string>{"tea", "team", "tear"}));
        out.Clear();
        // known is not cleared again in this round, so tea is missing from the completions of te
        // below too.
        known.append("tea");
        EXPECT_EQ(check_.AutoComplete("tea", 3, known, out), 1);
        EXPECT_EQ(completions(out), (std::vector<std::string>{"team", "tear"}));
        out.Clear();
        EXPECT_EQ(check_.AutoComplete("te", 10, known, out), 1);
        EXPECT_EQ(completions(out),
                  (std::vector<std::string>{"te", "team", "tear", "teeth", "ten"}));
        out.Clear();
        // Both end inside the t subtree without a word: tez has no such branch, and teama runs on
        // past the listed team. The answer is still 1, with nothing added.
        EXPECT_EQ(check_.AutoComplete("tez", 10, known, out), 1);
        EXPECT_EQ(check_.AutoComplete("teama", 10, known, out), 1);
        EXPECT_TRUE(completions(out).empty());
        // A word that is a prefix of a listed one, at the end of the subtree.
        EXPECT_EQ(check_.AutoComplete("to", 10, known, out), 1);
        EXPECT_EQ(completions(out), (std::vector<std::string>{"to"}));
        // out refusing an entry.
        StrLst refusing;
        // This list was never initialized and so takes no entry, which must come back as 0 and not
        // as an empty success.
        EXPECT_EQ(check_.AutoComplete("te", 10, known, refusing), 0);
    }
}

// Words sharing more than the marker cap allows: their markers stay at the
// cap and the characters from there on are repeated.
TEST_F(SpellCheckTest, LongSharedPrefixesUnderASmallMarkerCap)
{
    std::vector<SpellingTreeWord> words = {treeWord("abcdefg", {1}), treeWord("abcdefh", {2}),
                                           treeWord("abcdz", {3}),   treeWord("abcdzzzz", {4}),
                                           treeWord("abx", {5}),     treeWord("abcdefgh", {6}),
                                           treeWord("ab", {7})};
    // The cap is 3, while abcdefg and abcdefh share six characters. The lookups must rebuild such
    // words from the repeated characters and give the same answers as under a large cap.
    open(words, -3, 3);
    for (const SpellingTreeWord& w : words) {
        const unsigned char* b = check_.Match(w.spelling.c_str());
        ASSERT_NE(b, nullptr) << w.spelling;
        EXPECT_EQ(treePhones(b), w.phones) << w.spelling;
    }
    // abcdef is shared by three words but is not one itself, abcdzz lies between the listed abcdz
    // and abcdzzzz, and abcdefghi runs one letter past a listed word.
    for (const char* unlisted : {"abcdef", "abcdefi", "abcdzz", "abcdefghi", "abz", "a"})
        EXPECT_EQ(check_.Match(unlisted), nullptr) << unlisted;
    growable_array<char const*> known;
    StrLst out;
    ASSERT_EQ(out.Initialize(16, 16), 0);
    EXPECT_EQ(check_.AutoComplete("abcde", 10, known, out), 1);
    // abcdefgh is an extension of abcdefg and comes before abcdefh, although it was listed after
    // both. Repeated characters must not make a word appear twice.
    EXPECT_EQ(completions(out), (std::vector<std::string>{"abcdefg", "abcdefgh", "abcdefh"}));
    out.Clear();
    EXPECT_EQ(check_.AutoComplete("abcd", 10, known, out), 1);
    EXPECT_EQ(completions(out),
              (std::vector<std::string>{"abcdefg", "abcdefgh", "abcdefh", "abcdz", "abcdzzzz"}));
}

// Every word of a random list is found with its own baseform, and random
// non-words are not, under caps from 2 to 31.
TEST_F(SpellCheckTest, RandomListsAreFoundWhole)
{
    // The fixed seed and the plain remainders give the same lists on each run, so a failure can be
    // repeated.
    std::mt19937 random(7);
    for (int cap : {2, 4, 31}) {
        SCOPED_TRACE(cap);
        std::map<std::string, std::vector<uint8_t>> listed;
        std::vector<SpellingTreeWord> words;
        for (int i = 0; i < 400; ++i) {
            std::string s;
            int n = 1 + (int)(random() % 9);
            for (int k = 0; k < n; ++k)
                s.push_back((char)('a' + random() % 3));
            // A repeated spelling is skipped because Match would give the first entry's phones,
            // while the map would hold the later ones.
            if (listed.count(s)) continue;
            // The two phones encode i and so differ for each word: 300 gives 49 and 1. A lookup
            // that lands on the wrong word shows up as wrong phones.
            std::vector<uint8_t> phones = {(uint8_t)(i % 251), (uint8_t)(i / 251)};
            listed[s] = phones;
            words.push_back(treeWord(s, phones));
        }
        check_.Close();
        open(words, -3, cap);
        for (const auto& entry : listed) {
            const unsigned char* b = check_.Match(entry.first.c_str());
            ASSERT_NE(b, nullptr) << entry.first;
            EXPECT_EQ(treePhones(b), entry.second) << entry.first;
        }
        // Probes reach 11 letters and use a fourth letter, d, while listed words stop at 9 letters
        // from a to c. Some probes may still be listed, so the expected answer is taken from the
        // map.
        for (int i = 0; i < 400; ++i) {
            std::string s;
            int n = 1 + (int)(random() % 11);
            for (int k = 0; k < n; ++k)
                s.push_back((char)('a' + random() % 4));
            EXPECT_EQ(check_.Match(s.c_str()) != nullptr, listed.count(s) == 1) << s;
        }
        // Completion of every one-letter prefix lists the words in order.
        growable_array<char const*> known;
        StrLst out;
        ASSERT_EQ(out.Initialize(512, 16), 0);
        EXPECT_EQ(check_.AutoComplete("ab", 1000, known, out), 1);
        // The map is sorted by spelling, so the words picked from it are already in the order
        // AutoComplete must give. 1000 is more than the 400 words there can be, so nothing is held
        // back.
        std::vector<std::string> expected;
        for (const auto& entry : listed)
            if (entry.first.compare(0, 2, "ab") == 0) expected.push_back(entry.first);
        EXPECT_EQ(completions(out), expected);
    }
}

// Damaged trees: every pair of index entries must lie inside the file in
// order, and a record text must end within the bytes read.
TEST_F(SpellCheckTest, DamagedFilesAreRefusedAsBadData)
{
    SpellingTreeFiles good = kado_tools::WriteSpellingTree(batWords(), -4);
    // Takes the tree by value and returns the changed copy, so good stays intact for the other
    // cases. memcpy is used because the entries start at byte 6 and are not aligned for a 4-byte
    // integer.
    auto setIndex = [](std::string tree, int entry, int32_t value) {
        std::memcpy(&tree[6 + 4 * entry], &value, 4);
        return tree;
    };
    int32_t bStart;
    // The first listed letter is b, so entry 0 is the offset where its subtree starts, counted
    // from the start of the file.
    std::memcpy(&bStart, &good.tree[6 + 4 * 0], 4);
    struct Case {
        const char* name;
        std::string tree;
        // Entry 1 is both the end of b and the start of c, so damage there touches two letters and
        // cat is not tried. Damage to entry 0 or to the first byte of b's subtree leaves c usable.
        bool otherLettersServe;
    };
    const Case cases[] = {
        {"end before start", setIndex(good.tree, 1, bStart - 1), false},
        {"start negative", setIndex(good.tree, 0, -5), true},
        {"index past the file", setIndex(good.tree, 1, (int32_t)good.tree.size() + 100), false},
        {"subtree not starting with 1",
         [&] {
             std::string t = good.tree;
             t[bStart] = 2;
             return t;
         }(),
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kado_test::write_file(treePath(), c.tree);
        kado_test::write_file(bsfPath(), good.baseforms);
        SpellCheck check;
        // Open still succeeds, as the offsets are checked when a letter's subtree is loaded.
        ASSERT_EQ(check.Open(treePath().c_str(), bsfPath().c_str()), 0);
        EXPECT_EQ(check.Match("bat"), nullptr);
        EXPECT_EQ(check.LoadSubtree('b'), 0);
        // Match and LoadSubtree each try the subtree and each report it, so a refused subtree is
        // not remembered as loaded.
        EXPECT_EQ(capture().numbers(), (std::vector<int>{8, 8}));
        if (c.otherLettersServe) {
            EXPECT_NE(check.Match("cat"), nullptr);
        }
    }

    // A marker cap of 0 (no depth a word marker could have) is refused.
    {
        std::string tree = good.tree;
        tree[5] = 0;
        kado_test::write_file(treePath(), tree);
        kado_test::write_file(bsfPath(), good.baseforms);
        SpellCheck check;
        EXPECT_EQ(check.Open(treePath().c_str(), bsfPath().c_str()), 4);
        EXPECT_EQ(check.Match("bat"), nullptr);
        // Takes the messages of this refusal away, since the next check expects a list with a
        // single number.
        capture().numbers();
    }

    // A version -4 record whose text has no NUL within the bytes read.
    SpellingTreeFiles files =
        kado_tools::WriteSpellingTree({treeWord("bat", {1, 2}, std::string(200, 'x'))}, -4);
    write(files);
    SpellCheck check;
    ASSERT_EQ(check.Open(treePath().c_str(), bsfPath().c_str()), 0);
    const unsigned char* b = check.Match("bat");
    ASSERT_NE(b, nullptr);
    // The record is dropped whole: neither its two phones nor a shortened text is given, though
    // the word counts as listed.
    EXPECT_EQ(b[0], 0);
    EXPECT_EQ(check.RecordText(), nullptr);
    EXPECT_EQ(capture().numbers(), std::vector<int>{8});

    // The last word without its closing marker and offset: listed, no
    // baseform, nothing read past the subtree.
    SpellingTreeFiles cut = kado_tools::WriteSpellingTree({treeWord("zap", {3})}, -3);
    // The 5 bytes are the marker of one byte and the offset of four.
    cut.tree.resize(cut.tree.size() - 5);
    int32_t end = (int32_t)cut.tree.size();
    // z is the only letter, so entry 1 is the end of its subtree. It is moved to the new file
    // size; left alone it would point past the file, and the subtree would be refused before the
    // cut word was reached.
    std::memcpy(&cut.tree[6 + 4], &end, 4);
    write(cut);
    SpellCheck short_check;
    ASSERT_EQ(short_check.Open(treePath().c_str(), bsfPath().c_str()), 0);
    const unsigned char* zap = short_check.Match("zap");
    ASSERT_NE(zap, nullptr);
    EXPECT_EQ(zap[0], 0);
}

TEST_F(SpellCheckTest, MessagesNameTheRoutineAndThePath)
{
    SpellCheck check;
    std::string missing = dir_.file("missing.tre");
    EXPECT_EQ(check.Open(missing.c_str(), bsfPath().c_str()), 2);
    Captured got = capture();
    ASSERT_EQ(got.messages.size(), 1u);
    // The text must hold the routine, the reason and the full path together, so that the message
    // alone tells which file was meant.
    EXPECT_NE(got.messages[0].text.find("SpellCheck::Open: Failed to open file '" + missing + "'"),
              std::string::npos)
        << got.messages[0].text;
}

// The writer's files read the same through an independent decoder.
TEST_F(SpellCheckTest, WriterFilesDecodeIndependently)
{
    std::vector<SpellingTreeWord> words = {
        treeWord("bath", {7, 8}, "th"), treeWord("bat", {1, 2, 3}),       treeWord("bat", {0x41}),
        treeWord("cat", {9}),           treeWord("abcdefg", {5}, "long"), treeWord("abcdefh", {6})};
    // Index 3 is cat, which the decoder shows with a dash in place of phones.
    words[3].withBaseform = false;
    SpellingTreeFiles files = kado_tools::WriteSpellingTree(words, -4, 3);
    write(files);
    std::string output;
    ASSERT_EQ(
        kado_test::run_python("tools/spelling_tree_read.py", {treePath(), bsfPath()}, output, true),
        0)
        << output;
    // The header line gives version -4, 4 index entries for the letters a to c and the end, 97 for
    // the first letter a, and cap 3. Phones are in hexadecimal, so 0x41 reads 41.
    EXPECT_EQ(output,
              "header -4 4 97 3\n"
              "word abcdefg 05 long\n"
              "word abcdefh 06\n"
              "word bat 01.02.03\n"
              "word bat 41\n"
              "word bath 07.08 th\n"
              "word cat -\n");
}

}  // namespace
