// The growable array: the growth rule, and borrowed items that are never
// written until the array owns a copy.
#include "growable_array.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

std::vector<int> items(const growable_array<int>& a) { return {a.items, a.items + a.count}; }

TEST(GrowableArrayTest, FullArrayGrowsByAnEighthAndTheStep)
{
    growable_array<int> a(4);
    ASSERT_TRUE(a.reserve(2));
    a.append(1);
    a.append(2);
    EXPECT_EQ(a.capacity, 2);
    a.append(3);  // count 3: 3 + 3/8 + 4
    EXPECT_EQ(a.capacity, 7);
    for (int i = 4; i <= 8; ++i)
        a.append(i);  // the eighth item: 8 + 1 + 4
    EXPECT_EQ(a.capacity, 13);
    EXPECT_TRUE(a.insert(0, 0));
    EXPECT_FALSE(a.insert(-1, 9));
    EXPECT_FALSE(a.insert(a.count + 1, 9));
    EXPECT_EQ(items(a), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(GrowableArrayTest, BorrowedItemsChangeOnlyThroughAnOwnedCopy)
{
    const int callers[] = {5, 6, 7};
    growable_array<int> a;
    a.adopt(callers, 3);
    EXPECT_TRUE(a.borrowed());
    EXPECT_EQ(a.items, callers);
    EXPECT_FALSE(a.append(8));
    EXPECT_FALSE(a.insert(0, 4));
    EXPECT_FALSE(a.reserve(10));
    EXPECT_EQ(items(a), (std::vector<int>{5, 6, 7}));

    a.own(16);
    EXPECT_FALSE(a.borrowed());
    EXPECT_NE(a.items, callers);
    EXPECT_EQ(a.step, 16);
    EXPECT_TRUE(a.insert(1, 9));
    EXPECT_EQ(items(a), (std::vector<int>{5, 9, 6, 7}));
    EXPECT_EQ(callers[1], 6);
    a.release(0);  // frees the copy; the caller's items are never freed
    EXPECT_EQ(a.count, 0);
}

}  // namespace
