/*
 * Checks KadoLx::vector both as an owner of its elements and as a view over a packed block. The
 * owner tests insert, erase and assign, then compare contents with a std::vector given the same
 * steps and check the capacity, which tells whether storage was reused. The view tests lay out a
 * count and elements by hand, unpack them, and check that pointers lead into the block until
 * growth or a copy moves the elements to owned storage. The rest covers size checks on untrusted
 * blocks, the file reader's adapters and the assertions that stop on misuse.
 */
#include "vector_kadolx.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using KadoLx::vector;

// Copies the elements out through the iterators, so owners and views alike can be compared with a
// std::vector by value.
template <class T>
std::vector<T> items(vector<T> const& v)
{
    return std::vector<T>(v.begin(), v.end());
}

TEST(KadoLxVectorTest, AppendsGrowTheCapacityByDoubling)
{
    vector<int> v;
    std::vector<size_t> capacities;
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(v.insert(v.end(), 1, i), 0);
        capacities.push_back(v.capacity());
    }
    EXPECT_EQ(capacities, (std::vector<size_t>{1, 2, 4, 4, 8}));
    EXPECT_EQ(items(v), (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(KadoLxVectorTest, InsertionGrowthAndOrder)
{
    struct Case {
        size_t size;
        size_t at;
        size_t count;
        size_t capacity;
    };
    // When room runs out, the new capacity is the larger of twice the old one and the size needed:
    // 3 + 10 = 13 beats 6, while 3 + 2 = 5 loses to 6. From empty, doubling gives nothing and the
    // 4 needed decide.
    Case const cases[] = {{3, 3, 10, 13}, {3, 1, 2, 6}, {0, 0, 4, 4}, {4, 0, 1, 8}};
    for (Case const& c : cases) {
        vector<int> v(c.size, 0);
        for (size_t i = 0; i < c.size; ++i)
            v[i] = int(i);
        // The expected growth starts from a full vector, so a constructor that left spare room
        // would make the case meaningless.
        ASSERT_EQ(v.capacity(), c.size);
        EXPECT_EQ(v.insert(v.begin() + c.at, c.count, -1), 0);
        EXPECT_EQ(v.capacity(), c.capacity);
        std::vector<int> expect;
        for (size_t i = 0; i < c.size; ++i)
            expect.push_back(int(i));
        expect.insert(expect.begin() + long(c.at), c.count, -1);
        EXPECT_EQ(items(v), expect);
    }
}

TEST(KadoLxVectorTest, InPlaceInsertionOfStringsAndRanges)
{
    vector<std::string> v;
    v.push_back("a");
    v.push_back("b");
    v.push_back("c");
    v.push_back("d");
    v.erase(v.begin() + 3);  // spare room of one
    // Fifty characters exceed what common string implementations keep inside the object, so a
    // wrong move or a double destruction would touch heap memory.
    std::string const many(50, 'm');
    EXPECT_EQ(v.insert(v.begin() + 1, 1, many), 0);
    EXPECT_EQ(items(v), (std::vector<std::string>{"a", many, "b", "c"}));
    // A range taken from the vector itself.
    EXPECT_EQ(v.insert(v.begin(), v.begin() + 1, v.begin() + 3), 0);
    // The range held many and "b" at places 1 and 2; both must arrive intact although the
    // insertion at the front shifts their sources.
    EXPECT_EQ(items(v), (std::vector<std::string>{many, "b", "a", many, "b", "c"}));
    // A value that lies inside the vector.
    EXPECT_EQ(v.insert(v.begin(), 3, v[5]), 0);
    // v[5] was "c" before the call. The third copy at v[2] shows that the value stayed the same
    // throughout the insertion, and v[3] is the old front element.
    EXPECT_EQ(v[0], "c");
    EXPECT_EQ(v[2], "c");
    EXPECT_EQ(v[3], many);
}

// In place, the elements after the insertion point move up by the count
// and the new ones are assigned over the old places or constructed beyond
// the old end, whichever of the two is longer.
TEST(KadoLxVectorTest, InPlaceInsertionMovesTheTailOverEitherLength)
{
    struct Case {
        size_t size;
        size_t at;
        size_t count;
    } const cases[] = {
        {5, 1, 2},  // more elements after the point than new ones
        {5, 3, 2},  // as many
        {5, 4, 3},  // fewer, some
        {5, 5, 3},  // none: an append
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.at);
        vector<std::string> v;
        std::vector<std::string> expect;
        // Fills to the final size first and then erases the surplus, which leaves the capacity in
        // place. For size 5 and count 2, seven strings are added and two removed, so the insertion
        // needs no new storage.
        for (size_t i = 0; i < c.size + c.count; ++i)
            ASSERT_EQ(v.push_back(std::string(20, char('a' + i))), 0);
        v.erase(v.begin() + long(c.size), v.end());
        size_t const capacity = v.capacity();
        ASSERT_GE(capacity, c.size + c.count);
        expect.assign(v.begin(), v.end());
        std::string const added(30, '+');
        EXPECT_EQ(v.insert(v.begin() + long(c.at), c.count, added), 0);
        expect.insert(expect.begin() + long(c.at), c.count, added);
        // An unchanged capacity shows that the elements were moved in place and not into a new
        // block.
        EXPECT_EQ(v.capacity(), capacity);
        EXPECT_EQ(items(v), expect);
    }
}

TEST(KadoLxVectorTest, AssignmentKeepsOrGrowsTheCapacity)
{
    vector<float> five(5, 1.f);
    vector<float> big;
    for (int i = 0; i < 8; ++i)
        big.push_back(0.f);
    ASSERT_EQ(big.capacity(), 8u);
    big = five;
    // Enough room is already there, so assignment reuses it and only the size drops to 5.
    EXPECT_EQ(big.capacity(), 8u);
    EXPECT_EQ(big.size(), 5u);
    vector<float> small(4, 0.f);
    small = five;
    // Assignment grows to exactly the size needed, 5, and not to the doubled 8 that an insertion
    // would give.
    EXPECT_EQ(small.capacity(), 5u);
    EXPECT_EQ(items(small), (std::vector<float>(5, 1.f)));
}

TEST(KadoLxVectorTest, ViewOverAPackedBlock)
{
    unsigned char block[8] = {0};
    int32_t count = 3;
    std::memcpy(block, &count, 4);
    std::memcpy(block + 4, "abc", 3);
    vector<char> v;
    // Gives the vector an element of its own, which unpacking has to replace with the view.
    v.push_back('z');
    EXPECT_EQ(Kado::unpack_memory_kado(v, block), 7);
    EXPECT_FALSE(v.is_owner());
    EXPECT_EQ(v.size(), 3u);
    EXPECT_EQ(v.capacity(), 3u);
    EXPECT_EQ(static_cast<void*>(v.begin()), static_cast<void*>(block + 4));
    EXPECT_EQ(std::string(v.begin(), v.end()), "abc");
    // A view is fixed in size.
    EXPECT_EQ(v.resize(10, 'q'), 0);
    // The resize call reports 0 although nothing changed, so the size has to be looked at to learn
    // the outcome. Appending to a view behaves differently, as the next test shows.
    EXPECT_EQ(v.size(), 3u);

    unsigned char zero[4] = {0, 0, 0, 0};
    vector<unsigned char> e;
    EXPECT_EQ(Kado::VectorInitG(e, zero), 4);
    EXPECT_TRUE(e.empty());
}

TEST(KadoLxVectorTest, GrowingAViewCopiesAndLeavesTheBlockAlone)
{
    // A float array keeps the elements aligned; its first entry is overwritten by the count, which
    // leaves 1, 2 and 3 as the elements.
    float block_floats[4] = {0, 1, 2, 3};
    int32_t count = 3;
    std::memcpy(block_floats, &count, 4);
    vector<float> v;
    EXPECT_EQ(Kado::unpack_memory_kado(v, block_floats), 16);
    EXPECT_EQ(v.push_back(4.f), 0);
    EXPECT_TRUE(v.is_owner());
    EXPECT_EQ(items(v), (std::vector<float>{1, 2, 3, 4}));
    // The third element in the block is still 3, so the append wrote to new storage and not behind
    // or over the packed data.
    EXPECT_EQ(block_floats[3], 3.f);
    // Assigning a larger vector to a view copies into new storage too.
    vector<float> w;
    // This form of init takes the count as an argument and points straight at the elements, with
    // no count word before them.
    w.init(2, block_floats + 1);
    w = v;
    EXPECT_TRUE(w.is_owner());
    EXPECT_EQ(block_floats[1], 1.f);
    // A copy of a view owns its elements.
    vector<float> x;
    x.init(2, block_floats + 1);
    vector<float> copy(x);
    EXPECT_TRUE(copy.is_owner());
    EXPECT_NE(copy.begin(), x.begin());
}

TEST(KadoLxVectorTest, MatrixViewOverAPackedBlock)
{
    uint32_t block[8] = {2, 3};
    float values[6] = {1, 2, 3, 4, 5, 6};
    std::memcpy(block + 2, values, sizeof(values));
    Kado::Matrix<float> m;
    EXPECT_EQ(Kado::unpack_memory_kado(m, block), 32);
    EXPECT_EQ(m.x_size(), 2u);
    EXPECT_EQ(m.y_size(), 3u);
    // Row 1 begins after the 8 bytes of dimensions and one row of three floats: 8 + 12 = 20.
    EXPECT_EQ(static_cast<void const*>(m[1]),
              static_cast<void const*>(reinterpret_cast<char*>(block) + 20));
    EXPECT_EQ(m(1, 2), 6.f);
}

TEST(KadoLxVectorTest, PackedSizesOfUntrustedBlocks)
{
    struct Case {
        int32_t count;
        size_t available;
        int expect;
    };
    Case const cases[] = {
        {3, 16, 16}, {3, 15, -1}, {-1, 100, -1}, {0, 4, 4}, {0x7fffffff, 100, -1}};
    for (Case const& c : cases) {
        // Only the count is really present, whatever number of bytes the case claims, so the
        // measuring must not read any element.
        unsigned char block[4];
        std::memcpy(block, &c.count, 4);
        EXPECT_EQ(Kado::packed_vector_bytes_kado<float>(block, c.available), c.expect) << c.count;
    }
    EXPECT_EQ(Kado::packed_vector_bytes_kado<float>(nullptr, 100), -1);
    uint32_t big[2] = {0x10000, 0x10000};
    // The 2^32 elements would wrap to 0 in 32 bits and pass for an empty matrix of 8 bytes.
    EXPECT_EQ(Kado::packed_matrix_bytes_kado<float>(big, 1u << 30), -1);
    uint32_t small[2] = {2, 3};
    EXPECT_EQ(Kado::packed_matrix_bytes_kado<float>(small, 32), 32);
    EXPECT_EQ(Kado::packed_matrix_bytes_kado<float>(small, 31), -1);
    // A zero dimension does not let the other one run past the bytes.
    uint32_t flat[2] = {0xffffffffu >> 1, 0};
    EXPECT_EQ(Kado::packed_matrix_bytes_kado<float>(flat, 100), -1);
}

TEST(KadoLxVectorTest, FileReaderAdapters)
{
    vector<float> v;
    Kado::resize_data_file_io_kado(v, 3);
    // The elements added by the resize are zeroed, not left unset.
    EXPECT_EQ(items(v), (std::vector<float>{0, 0, 0}));
    EXPECT_EQ(Kado::get_data_ptr_file_io_kado(v), v.begin());
}

TEST(KadoLxVectorDeathTest, ProgrammingErrorsStop)
{
    vector<int> v(2, 0);
    // Index 2 is the first one past a vector of two. The optional spaces in the pattern accept the
    // asserted condition with or without blanks around the sign.
    EXPECT_DEATH(v.at(2), "size\\(\\) ?> ?n");
    int32_t negative = -1;
    vector<char> c;
    // This form of init reads the count from the block and stops on a negative one, where the
    // unpack functions return -1 instead.
    EXPECT_DEATH(c.init(&negative), "count >= 0");
}

}  // namespace
