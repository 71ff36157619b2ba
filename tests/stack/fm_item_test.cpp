// The fast-match tree: the build's words, splits and refusals, package
// trees and their checks, activation and state-zero merging.
#include "fm_item.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kado_log_capture.h"
#include "stack_lexicon_fixture.h"
#include "vocabulary_package_writer.h"

namespace {
namespace fm_item_test {

using kado_test::StackLexicon;
using Pron = kado_tools::Pronunciation;

// A phone's number is its index here, so the pronunciation {1, 2} below is a then b. Index 0 is a
// valid place in this list, but the tree build and the package check both refuse it as a phone.
std::vector<std::string> const kPhones = {"X", "a", "b", "c", "|", "D$"};

std::vector<uint32_t> Words(FM_Item const& item)
{
    // Copies the nodes only; the word before the tree (index -1) and the end word after it are
    // left out, so tests check those separately.
    return std::vector<uint32_t>(item.tree, item.tree + item.num_nodes);
}

// The package form of a tree: header, words and end word.
std::vector<int32_t> PackageTree(FM_Item const& item, int version = 5, int guard = 1)
{
    // Eight header words come first, so tree[i] lands at index 8 + i of the result. The damage
    // cases further down rely on that offset.
    std::vector<int32_t> words = {item.num_lexemes,
                                  item.num_nodes,
                                  item.num_phones,
                                  item.silence_phone,
                                  item.liaisonBoundary,
                                  0,
                                  version,
                                  guard};
    // The bound is inclusive so that the end word at tree[num_nodes] is copied along with the
    // nodes.
    for (int p = 0; p <= item.num_nodes; ++p)
        words.push_back(int32_t(item.tree[p]));
    return words;
}

// Defines the item from package words. The length is in bytes, and any negative lengthBytes stands
// for the true size, so a negative length itself cannot be passed through here.
int Adopt(FM_Item& item, std::vector<int32_t> const& words, int lengthBytes = -1)
{
    Kado::ParamSet params;
    params.insert("fmc.data", "int*", words.data());
    params.insert("fmc.length", lengthBytes < 0 ? int(words.size() * 4) : lengthBytes);
    return item.Define_Vocab(params, nullptr);
}

// The word "cx" carries phone 0 on purpose, for the refusal test. The constructor checks with
// EXPECT because gtest's ASSERT macros return from the function and do not compile in a
// constructor.
struct Built {
    Built() : lexicon(kPhones)
    {
        EXPECT_TRUE(lexicon.built);
        lexicon.add("p", {{"ab", "", {1, 2}}, {"abc", "", {1, 2, 3}}, {"cx", "", {3, 0}}});
    }
    StackLexicon lexicon;
};

TEST(FmItemTest, BuildWritesSharedPrefixes)
{
    kado_test::ensure_master_logger();
    Built b;
    FM_Item item(0, "v");
    // The position in this list is the lexeme number and -1 means no baseform, so "ab" becomes
    // lexeme 1 and "abc" lexeme 2.
    std::vector<int> bsfs = {-1, b.lexicon.id("ab"), b.lexicon.id("abc")};
    ASSERT_EQ(item.Define_Vocab(3, bsfs.data(), 0, &b.lexicon.cloud), 0);
    // A phone node holds its subtree size above bit 9 and the phone in the low byte: 0x801 is 4
    // nodes below phone 1. A leaf has bit 0x100 set, its lexeme above it and the resume position
    // in the low byte: 0x303 is lexeme 1, with the next word going on at its third phone.
    EXPECT_EQ(Words(item), (std::vector<uint32_t>{0x801, 0x602, 0x303, 0x203, 0x501}));
    EXPECT_EQ(item.tree[-1], 1u);
    EXPECT_EQ(item.tree[item.num_nodes], 0u);
    EXPECT_EQ(item.num_lexemes, 3);
    EXPECT_EQ(item.complete, 1);
    EXPECT_EQ(item.version, 4);

    // The same phones twice: consecutive leaves, the first resuming past
    // its phones.
    std::vector<int> twice = {-1, b.lexicon.id("ab"), b.lexicon.id("ab")};
    ASSERT_EQ(item.Define_Vocab(3, twice.data(), 0, &b.lexicon.cloud), 0);
    ASSERT_EQ(item.num_nodes, 4);
    EXPECT_TRUE(FM_Item::IsLeaf(item.tree[2]) && FM_Item::IsLeaf(item.tree[3]));
    EXPECT_EQ(FM_Item::ResumeOf(item.tree[2]), 3);
    // The last leaf resumes at 1, the first phone, because no later word shares a prefix with it.
    EXPECT_EQ(FM_Item::ResumeOf(item.tree[3]), 1);

    // Missing baseforms leave the tree incomplete; none at all, no nodes.
    std::vector<int> none = {-1, -1, -1};
    ASSERT_EQ(item.Define_Vocab(3, none.data(), 0, &b.lexicon.cloud), 0);
    EXPECT_EQ(item.num_nodes, 0);
    EXPECT_EQ(item.complete, 0);
}

TEST(FmItemTest, BuildRefusesPhoneOutsideSet)
{
    kado_test::LogCapture log("WARNING");
    Built b;
    FM_Item item(0, "cmd");
    std::vector<int> bsfs = {-1, b.lexicon.id("ab"), b.lexicon.id("cx")};
    // One bad pronunciation refuses the whole vocabulary: "ab" alone would build, yet no tree is
    // left behind.
    EXPECT_EQ(item.Define_Vocab(3, bsfs.data(), 0, &b.lexicon.cloud), 8);
    EXPECT_TRUE(log.contains("FM_Item [DRQAE0089W]: ERROR defining 3 lexs for vocab 'cmd'"));
    EXPECT_EQ(item.tree, nullptr);
}

TEST(FmItemTest, LargeTopLevelSubtreeSplits)
{
    kado_test::ensure_master_logger();
    Built b;
    int const n = 131075;
    // Every lexeme has the same phones, so without a size limit all leaves would hang under a
    // single a and b.
    std::vector<int> bsfs(size_t(n), b.lexicon.id("ab"));
    FM_Item item(0, "big");
    ASSERT_EQ(item.Define_Vocab(n, bsfs.data(), 0, &b.lexicon.cloud), 0);
    // a at 0, b at 1, leaves from 2; the leaf that would reach 131071
    // words starts a new top-level a.
    int const split = 131069;
    EXPECT_EQ(FM_Item::PhoneOf(item.tree[split]), 1);
    EXPECT_FALSE(FM_Item::IsLeaf(item.tree[split]));
    // The leaf before the split resumes at 1 although the next word also starts with a and b,
    // since that word now begins again from the root. The first subtree holds b and 131067 leaves,
    // which makes its size 131068, or split - 1.
    EXPECT_EQ(FM_Item::ResumeOf(item.tree[split - 1]), 1);
    EXPECT_EQ(FM_Item::SizeOf(item.tree[0]), split - 1);
    EXPECT_EQ(FM_Item::SizeOf(item.tree[split]), item.num_nodes - split - 1);
}

TEST(FmItemTest, PackageTrees)
{
    kado_test::LogCapture log("WARNING");
    Built b;
    FM_Item built(0, "v");
    std::vector<int> bsfs = {-1, b.lexicon.id("ab"), b.lexicon.id("abc")};
    ASSERT_EQ(built.Define_Vocab(3, bsfs.data(), 0, &b.lexicon.cloud), 0);

    FM_Item item(0, "v");
    auto v5 = PackageTree(built);
    ASSERT_EQ(Adopt(item, v5), 0);
    EXPECT_EQ(Words(item), Words(built));
    EXPECT_EQ(item.tree_kind, 1);
    // Adoption alone leaves the words switched on; the clear bits of the activation test come from
    // initActive.
    EXPECT_TRUE(item.bit(-1) && item.bit(2) && item.bit(4) && item.bit(item.num_nodes));

    // Version 3 is taken only with its guard word set, and version 1 is refused with a code and
    // message of its own.
    EXPECT_EQ(Adopt(item, PackageTree(built, 3, 1)), 0);
    EXPECT_EQ(Adopt(item, PackageTree(built, 3, 0)), 11);
    EXPECT_EQ(Adopt(item, PackageTree(built, 1, 1)), 7);
    EXPECT_TRUE(log.contains("FM_Item: Old format FM Tree not supported in PKG file.\n"));
    Kado::ParamSet empty;
    EXPECT_EQ(item.Define_Vocab(empty, nullptr), 10);

    // Each damage is refused before the tree is used.
    struct Case {
        char const* what;
        // With 8 header words and 5 nodes, index 8 is the top node a, 10 is the leaf of "ab" and
        // 13 is the end word.
        int word;  // index into the package words; -1 for the length
        int32_t value;
    } const cases[] = {
        {"phone at the phone count", 8, int32_t((4u << 9) | 6u)},
        {"phone 0", 8, int32_t(4u << 9)},
        {"leaf lexeme at the lexeme count", 10, int32_t((3u << 9) | 0x100u | 3u)},
        {"subtree past its parent", 8, int32_t((2u << 9) | 1u)},
        {"subtree past the tree", 8, int32_t((9u << 9) | 1u)},
        {"end word not 0", 13, 7},
        {"node count past the length", 1, 6},
        {"negative node count", 1, -1},
        {"boundary outside the tree", 4, 9},
        {"short header", -1, 32},
        {"length below the nodes", -1, 12 * 4},
    };
    // Each case damages a fresh copy of the good words, so a refusal can come only from that one
    // change. For example, a size of 2 on the top node ends it at node 2, while its child b still
    // reaches node 4.
    for (Case const& c : cases) {
        auto words = v5;
        int length = -1;
        if (c.word < 0)
            length = c.value;
        else
            words[size_t(c.word)] = c.value;
        EXPECT_EQ(Adopt(item, words, length), 11) << c.what;
        EXPECT_EQ(item.tree, nullptr) << c.what;
    }

    // A chain deeper than 62 phones.
    std::vector<int32_t> deep = {2, 64, 6, 0, 0, 0, 5, 1};
    for (int d = 0; d < 63; ++d)
        deep.push_back(int32_t(((63u - d) << 9) | 1u));
    deep.push_back(int32_t((1u << 9) | 0x100u | 1u));
    deep.push_back(0);
    EXPECT_EQ(Adopt(item, deep), 11);
    deep.erase(deep.begin() + 8);  // 62 phones are fine
    // The node count has to follow the erased phone: 62 phones and the leaf make 63 nodes, with
    // the end word right behind them.
    deep[1] = 63;
    for (int d = 0; d < 62; ++d)
        deep[size_t(8 + d)] = int32_t(((62u - d) << 9) | 1u);
    EXPECT_EQ(Adopt(item, deep), 0);
}

TEST(FmItemTest, ActivationAndStateZero)
{
    kado_test::ensure_master_logger();
    Built b;
    FM_Item item(3, "g");
    std::vector<int> bsfs = {-1, b.lexicon.id("ab"), b.lexicon.id("abc")};
    ASSERT_EQ(item.Define_Vocab(3, bsfs.data(), 0, &b.lexicon.cloud), 0);
    // Maps each lexeme to its word, here one to one, so setWord(2) acts on lexeme 2.
    int const wordOf[] = {0, 1, 2};
    ASSERT_EQ(item.initActive(wordOf), 0);
    // Leaves at 2 and 4: nothing active (bit -1 and the first leaf's bit
    // are clear) until a word is switched on.
    EXPECT_FALSE(item.bit(-1));
    EXPECT_FALSE(item.bit(2));
    // A word's bit sits at the leaf before its own, or at -1 for the first leaf. Word 2 has its
    // leaf at node 4 and therefore its bit at 2, while bit -1 belongs to word 1 and stays clear.
    item.setWord(2, true);
    EXPECT_TRUE(item.bit(2));
    EXPECT_FALSE(item.bit(-1));

    // Merging: the active word only, shifted; an empty tree still takes
    // one lexeme number.
    FM_Item zero(0, "A");
    // Room is made for two trees, which is why the third Merge_Tree below returns -1.
    zero.Init_Merge(2, &b.lexicon.trans);
    ASSERT_EQ(zero.Merge_Tree(item, 5, &b.lexicon.trans), 0);
    FM_Item empty(9, "");
    ASSERT_EQ(zero.Merge_Tree(empty, 7, &b.lexicon.trans), 0);
    EXPECT_EQ(zero.Merge_Tree(empty, 8, &b.lexicon.trans), -1);
    ASSERT_EQ(zero.num_nodes, 4);  // a b c leaf
    EXPECT_EQ(FM_Item::LexemeOf(zero.tree[3]), 2);
    // Offsets are running lexeme totals: the first tree takes 0 to 2, so the next starts at 3, and
    // the empty tree's single number brings the end to 4.
    EXPECT_EQ(zero.state_zero_offsets[1], 3u);
    EXPECT_EQ(zero.state_zero_offsets[2], 4u);

    struct Case {
        int lexeme, wantLexeme, wantVocab;
    } const cases[] = {{2, 2, 5}, {3, 0, 7}, {4, 4, -1}, {100, 100, -1}};
    // Lexeme 3 lies in the second tree, so it becomes 3 - 3 = 0 of vocabulary 7. Numbers from 4 up
    // belong to no tree and stay as they are. Starting vocab at 99 shows that the -1 is really
    // written.
    for (Case const& c : cases) {
        int lexeme = c.lexeme;
        int vocab = 99;
        zero.Convert_StateZero_Lex(lexeme, vocab);
        EXPECT_EQ(lexeme, c.wantLexeme) << c.lexeme;
        EXPECT_EQ(vocab, c.wantVocab) << c.lexeme;
    }
}

// Words whose leaves hang at the root have no phone path: merging them
// compares empty paths (over an arena that holds nothing) and keeps them in
// their order.
TEST(FmItemTest, MergeOfLeavesAtTheRoot)
{
    kado_test::ensure_master_logger();
    Built b;
    FM_Item item(3, "r");
    // Two nodes, both leaves without a phone above them, with lexeme 2 ahead of lexeme 1. The
    // reversed order lets the checks at the end tell keeping the order from sorting by lexeme.
    std::vector<int32_t> const words = {
        3, 2, 6, 0, 0, 0, 5, 1, int32_t((2u << 9) | 0x100u), int32_t((1u << 9) | 0x100u), 0};
    ASSERT_EQ(Adopt(item, words), 0);
    int const wordOf[] = {0, 1, 2};
    ASSERT_EQ(item.initActive(wordOf), 0);
    item.setWord(1, true);
    item.setWord(2, true);

    FM_Item zero(0, "A");
    zero.Init_Merge(2, &b.lexicon.trans);
    ASSERT_EQ(zero.Merge_Tree(item, 5, &b.lexicon.trans), 0);
    ASSERT_EQ(zero.num_nodes, 2);
    EXPECT_EQ(FM_Item::LexemeOf(zero.tree[0]), 2);
    EXPECT_EQ(FM_Item::LexemeOf(zero.tree[1]), 1);
}

TEST(FmItemTest, PhonesAbove128KeepOneOrder)
{
    kado_test::ensure_master_logger();
    std::vector<std::string> phones;
    for (int i = 0; i < 140; ++i)
        phones.push_back(i == 0 ? "X" : "p" + std::to_string(i));
    StackLexicon lexicon(phones);
    ASSERT_TRUE(lexicon.built);
    // Phones 129 and 130 turn negative in a signed char and would then sort before 5. The expected
    // order 5, 129, 130 holds only for unsigned comparison.
    lexicon.add("q", {{"w130", "", {130}}, {"w5", "", {5}}, {"w129", "", {129, 1}}});
    std::vector<int> bsfs = {-1, lexicon.id("w130"), lexicon.id("w5"), lexicon.id("w129")};
    FM_Item built(0, "hi");
    ASSERT_EQ(built.Define_Vocab(4, bsfs.data(), 0, &lexicon.cloud), 0);
    // Walks the top level only: a phone node is skipped together with its whole subtree, a leaf
    // counts as one word.
    auto topPhones = [](FM_Item const& t) {
        std::vector<int> out;
        for (int p = 0; p < t.num_nodes;
             p += 1 + (FM_Item::IsLeaf(t.tree[p]) ? 0 : FM_Item::SizeOf(t.tree[p])))
            out.push_back(FM_Item::PhoneOf(t.tree[p]));
        return out;
    };
    EXPECT_EQ(topPhones(built), (std::vector<int>{5, 129, 130}));
    FM_Item merged(0, "z");
    merged.Init_Merge(1, &lexicon.trans);
    ASSERT_EQ(merged.Merge_Tree(built, 0, &lexicon.trans), 0);
    // The first merged tree has lexeme offset 0, so merging it alone must give back the same
    // words, in the same phone order as the build.
    EXPECT_EQ(Words(merged), Words(built));
}

// The package writer's trees: pinned by hand, and equal to the build's.
TEST(FmItemTest, PackageWriterMatchesBuild)
{
    kado_test::ensure_master_logger();
    // The longer word is passed first, yet its leaf comes out last: the writer orders entries by
    // their phones, not by their place in the list.
    auto words = kado_tools::FmTreeWords({{2, {1, 2, 3}}, {1, {1, 2}}}, 3, 6, 0);
    EXPECT_EQ(words,
              (std::vector<int32_t>{3, 5, 6, 0, 4, 0, 5, 1, 0x801, 0x602, 0x303, 0x203, 0x501, 0}));

    std::vector<std::string> phones;
    for (int i = 0; i < 200; ++i)
        phones.push_back(i == 0 ? "X" : "p" + std::to_string(i));
    StackLexicon lexicon(phones);
    ASSERT_TRUE(lexicon.built);
    std::vector<Pron> list;
    std::vector<kado_tools::TreeEntry> entries;
    // A fixed seed with unsigned wraparound gives the same 300 words on every run.
    uint32_t seed = 7;
    for (int i = 0; i < 300; ++i) {
        Pron p;
        p.spelling = "w" + std::to_string(i);
        int const n = 1 + int((seed >> 8) % 5);
        for (int k = 0; k < n; ++k) {
            seed = seed * 1103515245u + 12345u;
            // The first phone ranges over 1 to 199 and later ones over 1 to 3, so words reach
            // above 128 while those with the same first phone often share longer prefixes. Phone 0
            // never occurs.
            p.phones.push_back((unsigned char)(1 + (seed >> 16) % (k == 0 ? 199 : 3)));
        }
        list.push_back(p);
        // Lexeme numbers start at 1 because the build's list below keeps slot 0 for the missing
        // baseform.
        entries.push_back({i + 1, p.phones});
    }
    list.push_back(list[5]);  // the same phones twice
    list.back().spelling = "again";
    entries.push_back({301, list[5].phones});
    int const pool = lexicon.add("r", list);
    std::vector<int> bsfs = {-1};
    // A baseform id is the pool number above bit 20 and the word's index in that pool below it.
    for (size_t i = 0; i < list.size(); ++i)
        bsfs.push_back((pool << 20) | int(i));
    FM_Item built(0, "r");
    ASSERT_EQ(built.Define_Vocab(int(bsfs.size()), bsfs.data(), 0, &lexicon.cloud), 0);
    // The lexeme count is 302: 301 words and the unused lexeme 0.
    auto written = kado_tools::FmTreeWords(entries, 302, 200, 0);
    // The 9 extra words are the 8 of the header and the end word, which the next comparison strips
    // off.
    ASSERT_EQ(written.size(), size_t(built.num_nodes) + 9);
    EXPECT_EQ(std::vector<uint32_t>(written.begin() + 8, written.end() - 1), Words(built));
    FM_Item adopted(0, "r");
    EXPECT_EQ(Adopt(adopted, written), 0);
}

}  // namespace fm_item_test
}  // namespace
