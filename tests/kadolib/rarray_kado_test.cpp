/*
 * Checks a growable array and the heap built on it, mostly by comparing exact sizes, capacities
 * and storage addresses after each operation. The array cases fix when storage is kept, replaced
 * or freed, and what the slots hold afterwards, first for plain numbers and then for elements that
 * own memory themselves. The heap cases fix how its array grows and in which order items leave it.
 * Because capacities are compared exactly, a change of the growth rule has to be carried through
 * the expected numbers here.
 */
#include "rarray_kado.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "kado_log_capture.h"

#if defined(__SANITIZE_ADDRESS__)
// GCC announces the address sanitizer by a predefined macro, Clang through __has_feature. The
// latter is tested in a nested condition because a preprocessor without it could not parse the
// call. The result decides whether the failed growth test is built.
#define KADO_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KADO_TEST_ASAN 1
#endif
#endif

namespace {

using Kado::RArray;

// Copies the elements in use, not the whole capacity. For an empty array with a null pointer the
// range is empty as well.
std::vector<long> Items(RArray<long> const& a)
{
    return std::vector<long>(a.data(), a.data() + a.size());
}

// Leaves the array exactly full, with capacity n, so that one more element forces a growth. With n
// = 0 a new array stays without storage.
void FillCounting(RArray<long>& a, int n)
{
    a.resize(static_cast<unsigned long>(n), 0);
    for (int i = 0; i < n; ++i)
        a[i] = i + 1;
}

TEST(RArrayTest, SizesCapacitiesAndKeptData)
{
    struct Case {
        char const* name;
        int filled;  // elements 1, 2, ... before the step
        std::function<void(RArray<long>&)> step;
        int capacity;
        int size;
        std::vector<long> items;  // the elements in use afterwards, when checked
        bool check_items;
        bool same_storage;
    };
    // push_back, get_item, getNext and advance_grow reserve twice the size needed when they run
    // out of room: a fifth element at capacity 4 gives 10, and item 7 on an empty array needs 8
    // slots and gives 16. resize reserves just what is asked for, so 5 gives 5.
    Case const cases[] = {
        {"resize(0,0) keeps the storage",
         3,
         [](RArray<long>& a) { a.resize(0, 0); },
         3,
         0,
         {},
         true,
         true},
        {"clear frees", 3, [](RArray<long>& a) { a.clear(); }, 0, 0, {}, true, false},
        {"resize(-1,0) empties and frees",
         3,
         [](RArray<long>& a) { a.resize(-1, 0); },
         0,
         0,
         {},
         true,
         false},
        {"shrinking keeps the storage and the slots",
         3,
         [](RArray<long>& a) {
             // Shrinking changes only the size. The slots of 2 and 3 are not cleared, so growing
             // back within the capacity brings the old values into view again.
             a.resize(1, 0);
             a.resize(3, 0);
         },
         3,
         3,
         {1, 2, 3},
         true,
         true},
        {"resize(5,0) at capacity 3 loses the data",
         3,
         [](RArray<long>& a) { a.resize(5, 0); },
         5,
         5,
         {0, 0, 0, 0, 0},
         true,
         false},
        {"resize(5,1) at capacity 3 keeps it",
         3,
         [](RArray<long>& a) { a.resize(5, 1); },
         5,
         5,
         {1, 2, 3, 0, 0},
         true,
         false},
        {"advance_grow(1) on empty",
         0,
         [](RArray<long>& a) { a.advance_grow(1); },
         2,
         1,
         {},
         false,
         false},
        {"advance_grow(1), (2)",
         0,
         [](RArray<long>& a) {
             // The argument is the size wanted, not a number of elements to add: after 1 and 2 the
             // size is 2. The first call reserves 2 slots, so the second fits.
             a.advance_grow(1);
             a.advance_grow(2);
         },
         2,
         2,
         {},
         false,
         false},
        {"advance_grow(1), (2), (3)",
         0,
         [](RArray<long>& a) {
             a.advance_grow(1);
             a.advance_grow(2);
             // Three slots do not fit into two, so the capacity becomes 2 * 3 = 6.
             a.advance_grow(3);
         },
         6,
         3,
         {},
         false,
         false},
        {"push_back at size 4 and capacity 4",
         4,
         [](RArray<long>& a) { a.push_back(9); },
         10,
         5,
         {1, 2, 3, 4, 9},
         true,
         false},
        {"get_item(7) on empty",
         0,
         [](RArray<long>& a) { *a.get_item(7) = 0; },
         16,
         8,
         {0, 0, 0, 0, 0, 0, 0, 0},
         true,
         false},
        {"get_item below the size",
         3,
         [](RArray<long>& a) { *a.get_item(1) = 7; },
         3,
         3,
         {1, 7, 3},
         true,
         true},
        {"getNext(3) appends three",
         2,
         [](RArray<long>& a) { EXPECT_EQ(a.getNext(3), 2); },
         10,
         5,
         {},
         false,
         false},
        {"zero", 3, [](RArray<long>& a) { a.zero(); }, 3, 3, {0, 0, 0}, true, true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        RArray<long> a;
        FillCounting(a, c.filled);
        long const* before = a.data();
        c.step(a);
        EXPECT_EQ(a.capacity(), c.capacity);
        EXPECT_EQ(a.size(), c.size);
        if (c.check_items) {
            EXPECT_EQ(Items(a), c.items);
        }
        // Checked in one direction only: false means that nothing is claimed about the address,
        // since an allocator may hand out the same block again.
        if (c.same_storage) {
            EXPECT_EQ(a.data(), before);
        }
        // An array without capacity must have a null pointer, not the address of freed storage.
        if (c.capacity == 0) {
            EXPECT_EQ(a.data(), nullptr);
        }
    }
}

TEST(RArrayTest, NegativeSizeWithKeepIsAnInvalidArgument)
{
    kado_test::LogCapture log("ERROR");
    RArray<long> a;
    FillCounting(a, 3);
    long const* before = a.data();
    try {
        // The same size without keep simply frees the array, as in the table above. With keep
        // there is nothing sensible to preserve, so the call logs and throws before it changes
        // anything, which the checks after the catch confirm.
        a.resize(-1, 1);
        FAIL() << "no exception";
    } catch (std::invalid_argument const& e) {
        EXPECT_STREQ(e.what(), "RArray::resize: negative size");
    }
    EXPECT_TRUE(log.contains("RArray::resize: negative size"));
    EXPECT_EQ(a.data(), before);
    EXPECT_EQ(a.capacity(), 3);
    EXPECT_EQ(Items(a), (std::vector<long>{1, 2, 3}));
}

TEST(RArrayTest, GetItemExposesSlotsWithinTheCapacityAsTheyAre)
{
    RArray<long> a;
    *a.get_item(7) = 70;
    // get_item(7) has made the size 8 and the capacity 16, so slot 9 exists but is not in use yet.
    // get_item(9) then raises the size to 10 without clearing it, and callers must not expect
    // zeros there.
    a.data()[9] = 99;  // a slot beyond the size, within the capacity
    EXPECT_EQ(*a.get_item(9), 99);
    EXPECT_EQ(a.size(), 10);
    EXPECT_EQ(a[7], 70);

    // A slot exposed again within the capacity keeps what it held.
    RArray<float> f;
    *f.get_item(2) = 1.5f;
    // Size 0 with the storage kept; the slot still holds 1.5 when it is exposed again.
    f.resize(0, 0);
    EXPECT_EQ(*f.get_item(2), 1.5f);
}

TEST(RArrayTest, AssignmentTakesSizeAndElements)
{
    RArray<long> a;
    FillCounting(a, 4);
    RArray<long> b;
    FillCounting(b, 9);
    b = a;
    // Four elements fit, so the target keeps its larger storage. The empty target below gets
    // exactly 4 slots, without the doubling used for appending.
    EXPECT_EQ(b.capacity(), 9);
    EXPECT_EQ(Items(b), Items(a));
    RArray<long> c;
    c = a;
    EXPECT_EQ(c.capacity(), 4);
    EXPECT_EQ(Items(c), Items(a));
}

TEST(RArrayTest, CountConstructorAndPointerElements)
{
    RArray<double> d(4);
    EXPECT_EQ(d.capacity(), 4);
    EXPECT_EQ(d.size(), 4);
    RArray<int> none(0);
    EXPECT_EQ(none.data(), nullptr);

    char text[] = "abcdef";
    RArray<char*> p;
    for (int i = 0; i < 6; ++i)
        p.push_back(text + i);
    // The array has to be exactly full here, or the next push_back would not move the storage its
    // argument is read from. Capacity goes from 2 to 6 at the third element and to 14 at the
    // seventh.
    ASSERT_EQ(p.capacity(), 6);
    // A value that lies in the array's own storage survives the growth.
    p.push_back(p[5]);
    EXPECT_EQ(p.capacity(), 14);
    EXPECT_EQ(p[6], text + 5);
}

struct Record {
    int index;
    float score;
};

TEST(RArrayTest, GetNextAppendsOneRecord)
{
    RArray<Record> a;
    for (int i = 0; i < 5; ++i)
        *a.get_next() = Record{i, float(i)};
    EXPECT_EQ(a.size(), 5);
    // Room for 2 after the first record and for 6 after the third; the last two fit.
    EXPECT_EQ(a.capacity(), 6);
    EXPECT_EQ(a[4].index, 4);
}

TEST(RArrayTest, NestedArraysKeepTheirContentsWhenTheOuterGrows)
{
    RArray<RArray<Record>> outer;
    for (int i = 0; i < 40; ++i) {
        // The pointer holds only until the outer array grows again, so each inner array is filled
        // within its own round.
        RArray<Record>* inner = outer.get_item(i);
        ASSERT_EQ(inner->size(), 0);
        // Between one and five records, depending on i: item 30 gets 1 and item 34 gets 5.
        for (int k = 0; k <= i % 5; ++k)
            *inner->get_next() = Record{i, float(k)};
    }
    EXPECT_EQ(outer.size(), 40);
    for (int i = 0; i < 40; ++i) {
        RArray<Record> const& inner = outer[i];
        ASSERT_EQ(inner.size(), i % 5 + 1) << i;
        // An inner array kept through the last growth (to 62 slots at
        // item 30) has exactly its size as capacity.
        if (i < 30) {
            // Item 2, for instance, reserves 6 slots while its three records are appended and is
            // down to 3 after being carried over.
            EXPECT_EQ(inner.capacity(), inner.size()) << i;
        }
        EXPECT_EQ(inner[inner.size() - 1].index, i);
    }
    // Shrinking and growing within the capacity keeps what the slots held.
    outer.resize(2, 1);
    // Item 30 was beyond the size of 2 but was not destroyed, so it still has its single record.
    EXPECT_EQ(outer.get_item(30)->size(), 1);

    // Without keep the inner arrays are released and fresh ones made.
    outer.resize(1000, 0);
    EXPECT_EQ(outer[0].size(), 0);
    EXPECT_EQ(outer[0].data(), nullptr);
    outer.clear();
    EXPECT_EQ(outer.capacity(), 0);
}

TEST(RArrayTest, ArraysOfMapsAreConstructedAndDestroyed)
{
    RArray<std::map<long, std::string>> maps(3);
    maps[2][7] = "seven";
    // Growing from 3 to 10 must carry the maps over as objects and construct the new slots;
    // copying raw bytes or leaving slots unconstructed would break them.
    maps.resize(10, 1);
    EXPECT_EQ(maps[2].at(7), "seven");
    EXPECT_TRUE(maps[9].empty());
}

#ifndef KADO_TEST_ASAN
// The sanitizer's allocator ends the process instead of refusing a request.
TEST(RArrayTest, FailedGrowthWithoutKeepLeavesTheArrayEmpty)
{
    // One element takes 1 MiB, so the count requested below comes to about 2^51 bytes, which the
    // allocator cannot supply.
    struct Huge {
        char bytes[1 << 20];
    };
    RArray<Huge> a(2);
    EXPECT_THROW(a.resize(0x7fffffffUL, 0), std::bad_alloc);
    // Without keep the old storage is given up before the new is requested, so after the failure
    // the array must be consistently empty and not point to freed memory.
    EXPECT_EQ(a.capacity(), 0);
    EXPECT_EQ(a.size(), 0);
    EXPECT_EQ(a.data(), nullptr);

    RArray<Huge> b(2);
    Huge const* before = b.data();
    EXPECT_THROW(b.resize(0x7fffffffUL, 1), std::bad_alloc);
    // With keep the old storage is released only once the new is there, so the failure leaves the
    // array as it was.
    EXPECT_EQ(b.data(), before);
    EXPECT_EQ(b.capacity(), 2);
}
#endif

// Heap.

TEST(TEHeapSortTest, GrowthOfTheHeapArray)
{
    Kado::TEHeapSort<Kado::DetNbestArcPtr> heap;
    EXPECT_EQ(heap.make_space(2), 0);
    std::vector<std::pair<int, int>> shape = {{heap.get_array().size(), heap.get_limit()}};
    for (int i = 0; i < 5; ++i) {
        Kado::DetNbestArcPtr item{i, float(i)};
        heap.add_to_heap(item);
        shape.push_back({heap.get_array().size(), heap.get_limit()});
    }
    // Each pair is array size and limit, first after make_space and then after each item. Items
    // start at slot 1, so the array has one slot more than the limit. Growth comes as soon as an
    // item takes the last slot: the second item reaches limit 2, which becomes 3, the third makes
    // it 5, and the fifth makes it 9.
    EXPECT_EQ(shape,
              (std::vector<std::pair<int, int>>{{3, 2}, {3, 2}, {4, 3}, {6, 5}, {6, 5}, {10, 9}}));

    // make_space within the capacity empties the heap without allocating.
    Kado::DetNbestArcPtr const* storage = heap.get_array().data();
    heap.make_space(4);
    EXPECT_EQ(heap.get_next_slot(), 1);
    EXPECT_EQ(heap.get_array().data(), storage);
}

// Takes items out until the heap reports none left, so the heap is empty afterwards and can be
// filled again.
std::vector<float> Drain(Kado::TEHeapSort<Kado::NbestSortStruct>& heap)
{
    std::vector<float> out;
    Kado::NbestSortStruct item{};
    while (heap.remove_from_heap(item) == 1)
        out.push_back(item.score);
    return out;
}

TEST(TEHeapSortTest, ComesOutByDescendingScore)
{
    Kado::TEHeapSort<Kado::NbestSortStruct> heap;
    heap.make_space(100);
    Kado::NbestSortStruct out{nullptr, 42, 4.0f};
    // An empty heap returns 0 and leaves the caller's item untouched, hence the 42 still in place
    // below.
    EXPECT_EQ(heap.remove_from_heap(out), 0);
    EXPECT_EQ(out.hyp, 42);

    for (float s : {1.0f, 3.0f, 2.0f})
        heap.add_to_heap(Kado::NbestSortStruct{nullptr, 0, s});
    EXPECT_EQ(Drain(heap), (std::vector<float>{3.0f, 2.0f, 1.0f}));

    // A longer mixed sequence, with repeats, through a heap that grows.
    heap.make_space(1);
    std::vector<float> in;
    // Multiplying by 37 modulo 11 gives 0, 4, 8, 1 and so on: out of order, and with every value
    // from 0 to 10 several times among the 50.
    for (int i = 0; i < 50; ++i)
        in.push_back(float((i * 37) % 11));
    for (float s : in)
        heap.add_to_heap(Kado::NbestSortStruct{nullptr, 0, s});
    std::vector<float> sorted = in;
    // Sorting through reverse iterators puts the largest value first, the order in which the heap
    // gives up its items.
    std::sort(sorted.rbegin(), sorted.rend());
    EXPECT_EQ(Drain(heap), sorted);
}

TEST(TEHeapSortTest, EqualScoresComeOutByDescendingArcIndex)
{
    Kado::TEHeapSort<Kado::DetNbestArcPtr> heap;
    heap.make_space(2);
    // Only arc 2 has the higher score and leads for that reason. The other five tie, and the arc
    // index settles their order, so the result does not depend on the order of insertion.
    int const arcs[] = {4, 9, 1, 7, 2, 8};
    for (int arc : arcs)
        heap.add_to_heap(Kado::DetNbestArcPtr{arc, arc == 2 ? 5.0f : 1.0f});
    std::vector<int> order;
    Kado::DetNbestArcPtr item{};
    while (heap.remove_from_heap(item))
        order.push_back(item.arc);
    EXPECT_EQ(order, (std::vector<int>{2, 9, 8, 7, 4, 1}));
}

}  // namespace
