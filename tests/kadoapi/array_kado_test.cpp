/*
 * Checks the growable array through its public calls: how capacity follows a request, what new
 * elements hold, whether contents outlive relocation, and which misuses stop the process. Size and
 * capacity are followed separately, since shrinking the size keeps the storage.
 */
#include "array_kado.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using Kado::Array;

TEST(ArrayTest, CapacityGrowsAsAsked)
{
    struct Case {
        size_t start;
        size_t asked;
        bool grow;
        size_t capacity;
    };
    // A growing request takes the larger of the asked capacity and twice the old one: 4 to 5 gives
    // 8, 4 to 20 gives 20. From 0 doubling gives nothing, so 1 stays 1, and a smaller request is
    // met exactly.
    Case const cases[] = {
        {4, 5, true, 8}, {4, 5, false, 5}, {0, 1, true, 1}, {4, 3, true, 3}, {4, 20, true, 20}};
    for (Case const& c : cases) {
        Array<double> a;
        if (c.start) a.set_capacity(c.start, false);
        a.set_capacity(c.asked, c.grow);
        EXPECT_EQ(a.capacity(), c.capacity) << c.start << " " << c.asked << " " << c.grow;
    }
    Array<char> empty;
    empty.set_capacity(3, false);
    empty.set_capacity(0, false);
    EXPECT_EQ(empty.begin(), nullptr);
    // The limit is (2^32 - 1) / element size, capped at 2^31 - 1, which only char reaches here.
    EXPECT_EQ(Array<char>::max_size(), 2147483647u);
    EXPECT_EQ(Array<int>::max_size(), 1073741823u);
    EXPECT_EQ(Array<double>::max_size(), 536870911u);
}

TEST(ArrayTest, SetSizeValueInitialisesAndAtLeastDoubles)
{
    Array<int*> a;
    a.set_size(3);
    EXPECT_EQ(a.size(), 3u);
    EXPECT_EQ(a.capacity(), 3u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(a[i], nullptr);
    a.set_size(4);
    EXPECT_EQ(a.capacity(), 6u);
    a.set_size(1);
    EXPECT_EQ(a.capacity(), 6u);
    EXPECT_EQ(a.size(), 1u);
}

TEST(ArrayTest, StringsSurviveRepeatedGrowth)
{
    // Long strings live on the heap and short ones inside the object: both
    // must survive relocation (the sanitizer build checks the memory).
    Array<std::string> a;
    for (int i = 0; i < 200; ++i) {
        a.set_size(a.size() + 1);
        a.back() = (i % 2 ? std::string(40, char('a' + i % 26)) : std::to_string(i));
    }
    for (int i = 0; i < 200; ++i)
        EXPECT_EQ(a[i], (i % 2 ? std::string(40, char('a' + i % 26)) : std::to_string(i)));
    Array<std::string> copy(a);
    a.set_size(0);
    EXPECT_EQ(copy.size(), 200u);
    EXPECT_EQ(copy[199], std::string(40, char('a' + 199 % 26)));
}

TEST(ArrayDeathTest, ProgrammingErrorsStop)
{
    Array<int> a;
    a.set_size(2);
    EXPECT_DEATH(a[2], "i < ptyEndM - ptyBeginM");
    EXPECT_DEATH(a[-1], "i >= 0");
    // Two elements are held, so a capacity of 1 would cut one off.
    EXPECT_DEATH(a.set_capacity(1, false), "newSize");
    Array<int> empty;
    EXPECT_DEATH(empty.back(), "ptyEndM > ptyBeginM");
}

}  // namespace
