// The sorting family: orders, the placement of equal keys against hand
// traces of the partition and the insertion sort, views that leave the
// array alone, the selection of the k best, and the decoder's instances.
#include "sort_family.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

#include "fm_base.h"

namespace {

// An element with a key and a tag that tells equal keys apart.
struct Item {
    int key;
    int tag;
};
struct ItemKey {
    int operator()(Item const& x) const { return x.key; }
};
using Ascending = Kado::ByKey<ItemKey, false>;
using Descending = Kado::ByKey<ItemKey, true>;

std::vector<Item> Equal(int n)
{
    std::vector<Item> items;
    for (int i = 0; i < n; ++i)
        items.push_back(Item{7, i});
    return items;
}

std::vector<int> Tags(std::vector<Item> const& items)
{
    std::vector<int> tags;
    for (Item const& x : items)
        tags.push_back(x.tag);
    return tags;
}

TEST(SortFamilyTest, EqualKeysLandWhereTheStepsPutThem)
{
    // Nine elements: insertion alone, which keeps equal keys in order.
    std::vector<Item> nine = Equal(9);
    Kado::Qsortd<Item, Ascending>(nullptr, 9, nine.data());
    EXPECT_EQ(Tags(nine), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8}));

    // Ten elements: one partition.  Hand trace: the middle (tag 4) is the
    // pivot, position 4 takes tag 0, the scans exchange 2/8, 3/7 and 4/6 and
    // meet at 5; position 0 takes tag 5 and the pivot goes to 5; both parts
    // are then finished by insertion, which keeps them.
    std::vector<Item> ten = Equal(10);
    Kado::Qsortd<Item, Ascending>(nullptr, 10, ten.data());
    EXPECT_EQ(Tags(ten), (std::vector<int>{5, 1, 8, 7, 6, 4, 0, 3, 2, 9}));

    // One partition by hand on distinct keys with a repeated pivot value.
    std::vector<Item> a = {{5, 0}, {1, 1}, {5, 2}, {9, 3}, {5, 4}, {0, 5}, {5, 6}};
    int const p = Kado::Qpart<Item, Ascending>(nullptr, 0, 6, a.data());
    // m = 3 (key 9) leaves, position 3 takes {5,0}; a[6] {5,6} is not before
    // a[1] {1,1}; M 9 is not before {1,1}, but a[6] 5 is before 9: the pivot
    // is {5,6} and a[6] = {9,3}.  Scans: i stops at 2 ({5,2}), j at 5
    // ({0,5}): exchanged; i stops at 3 ({5,0}), j at 4 ({5,4}): exchanged;
    // i 4, j 3: stop.  a[0] = a[3], a[3] = pivot.
    EXPECT_EQ(p, 3);
    EXPECT_EQ(Tags(a), (std::vector<int>{4, 1, 5, 6, 0, 2, 3}));
}

TEST(SortFamilyTest, SortsIntoTheOrderAndKeepsEveryElement)
{
    std::mt19937 random(7);
    for (int n : {0, 1, 2, 3, 9, 10, 11, 64, 1000, 6000}) {
        for (int distinct : {1, 3, 1000000}) {
            std::vector<Item> items(static_cast<size_t>(n));
            for (int i = 0; i < n; ++i)
                items[size_t(i)] = Item{int(random() % unsigned(distinct)), i};
            std::vector<Item> down = items;
            Kado::Qsortd<Item, Descending>(nullptr, n, down.data());
            for (int i = 1; i < n; ++i)
                ASSERT_GE(down[size_t(i - 1)].key, down[size_t(i)].key) << n;
            std::vector<int> tags = Tags(down);
            std::sort(tags.begin(), tags.end());
            std::vector<int> all(static_cast<size_t>(n));
            std::iota(all.begin(), all.end(), 0);
            EXPECT_EQ(tags, all) << "a permutation, n = " << n;
        }
    }
    // An already sorted and a reversed array of the largest lists.
    std::vector<Item> sorted(6000);
    for (int i = 0; i < 6000; ++i)
        sorted[size_t(i)] = Item{i, i};
    std::vector<Item> reversed(sorted.rbegin(), sorted.rend());
    Kado::Qsortd<Item, Ascending>(nullptr, 6000, sorted.data());
    Kado::Qsortd<Item, Ascending>(nullptr, 6000, reversed.data());
    for (int i = 0; i < 6000; ++i) {
        ASSERT_EQ(sorted[size_t(i)].key, i);
        ASSERT_EQ(reversed[size_t(i)].key, i);
    }
}

TEST(SortFamilyTest, ViewsLeaveTheArrayAlone)
{
    std::vector<Item> items = {{4, 0}, {2, 1}, {9, 2}, {2, 3}, {7, 4},  {0, 5},
                               {3, 6}, {8, 7}, {1, 8}, {6, 9}, {5, 10}, {2, 11}};
    std::vector<Item> const before = items;
    std::vector<int> index(items.size(), -1);
    std::vector<Item*> view(items.size(), nullptr);
    int const n = int(items.size());
    Kado::Qsorti<Item, Ascending>(nullptr, n, items.data(), index.data());
    Kado::Qsorti<Item, Ascending>(nullptr, n, items.data(), view.data());
    EXPECT_EQ(Tags(items), Tags(before));
    std::vector<int> seen = index;
    std::sort(seen.begin(), seen.end());
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(seen[size_t(i)], i);
        // Both views take the same steps.
        EXPECT_EQ(view[size_t(i)], &items[size_t(index[size_t(i)])]);
        if (i > 0) {
            EXPECT_LE(items[size_t(index[size_t(i - 1)])].key, items[size_t(index[size_t(i)])].key);
        }
    }
}

TEST(SortFamilyTest, NbestdBringsTheFirstKToTheFront)
{
    std::mt19937 random(3);
    for (int k : {1, 2, 5, 10, 40}) {
        std::vector<Item> items(200);
        for (int i = 0; i < 200; ++i)
            items[size_t(i)] = Item{int(random() % 50u), i};
        Kado::Nbestd<Item, Descending>(k, 200, items.data());
        int lowest_front = 1 << 30;
        for (int i = 0; i < k; ++i)
            lowest_front = std::min(lowest_front, items[size_t(i)].key);
        for (int i = k; i < 200; ++i)
            ASSERT_LE(items[size_t(i)].key, lowest_front) << "k = " << k;
    }
    // n not above k: nothing moves.
    std::vector<Item> few = {{1, 0}, {3, 1}, {2, 2}};
    Kado::Nbestd<Item, Descending>(3, 3, few.data());
    EXPECT_EQ(Tags(few), (std::vector<int>{0, 1, 2}));
}

// The decoder's instances: candidates by lexeme, selection entries by the
// 32-bit word whose high half is the score.
struct Lexeme {
    int32_t operator()(FM_ScoreStruct const& x) const { return x.lexeme; }
};
struct WfmWord {
    int32_t operator()(WFM_ScoreStruct const& x) const { return WfmKey(x); }
};

TEST(SortFamilyTest, DecoderInstances)
{
    std::vector<FM_ScoreStruct> candidates;
    for (int32_t lexeme : {40, 3, 17, 3, 99, 0, 25, 8, 61, 12, 5})
        candidates.push_back(FM_ScoreStruct{lexeme, int16_t(-lexeme), 0, 0, 0});
    Kado::Qsortd<FM_ScoreStruct, Kado::ByKey<Lexeme, false>>(nullptr, int(candidates.size()),
                                                             candidates.data());
    for (size_t i = 1; i < candidates.size(); ++i)
        EXPECT_LE(candidates[i - 1].lexeme, candidates[i].lexeme);

    // Equal scores are ordered by their index through the low half.
    std::vector<WFM_ScoreStruct> entries;
    for (int i = 0; i < 6000; ++i)
        entries.push_back(WFM_ScoreStruct{int16_t(i), int16_t((i * 7919) % 300 - 150)});
    Kado::Nbestd<WFM_ScoreStruct, Kado::ByKey<WfmWord, true>>(10, 6000, entries.data());
    std::vector<int32_t> front;
    for (int i = 0; i < 10; ++i)
        front.push_back(WfmKey(entries[size_t(i)]));
    std::sort(front.rbegin(), front.rend());
    std::vector<int32_t> all;
    for (auto const& e : entries)
        all.push_back(WfmKey(e));
    std::sort(all.rbegin(), all.rend());
    EXPECT_EQ(front, std::vector<int32_t>(all.begin(), all.begin() + 10));
}

}  // namespace
