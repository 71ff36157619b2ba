// Packed objects: measuring, packing and unpacking vectors, nested vectors,
// matrices and tree-node vectors, and the bounded unpack of hostile blobs.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "binary_io_kado.h"
#include "bsftrans_treenode_kado.h"
#include "vector_kadolx.h"

namespace {

using KadoLx::vector;

// An aligned block of bytes, as builders hand out.
struct Blob {
    // Rounds the byte count up to whole words and adds a spare one: 7 bytes give (7 + 3) / 4 + 1 =
    // 3 words. The nonzero fill makes a byte that packing leaves unwritten show up as something
    // other than a zero count, while size keeps the exact number of bytes asked for.
    explicit Blob(size_t n) : words((n + 3) / 4 + 1, 0xA5A5A5A5u), size(n) {}
    char* data() { return reinterpret_cast<char*>(words.data()); }
    int32_t word(size_t i) const
    {
        int32_t w;
        std::memcpy(&w, reinterpret_cast<char const*>(words.data()) + 4 * i, 4);
        return w;
    }
    // Storage in 32-bit words puts the leading count and 4-byte elements on their natural
    // alignment. Views made by unpacking point into this buffer, so the blob has to outlive them.
    std::vector<uint32_t> words;
    size_t size;
};

// Measures first, packs into a block of just that size, and checks that the packer reports the
// same number of bytes. A mismatch is recorded but does not stop the test, so callers still check
// blob.size where they index into it.
template <class C>
Blob pack(C& container)
{
    Blob blob(static_cast<size_t>(Kado::size_memory_kado(container)));
    EXPECT_EQ(Kado::pack_memory_kado(container, blob.data()), static_cast<int>(blob.size));
    return blob;
}

// Appending one at a time can leave spare capacity behind the elements, so the packed sizes
// expected below also show that size, not capacity, is what counts.
template <class T>
vector<T> make(std::vector<T> const& items)
{
    vector<T> v;
    for (T const& t : items)
        v.push_back(t);
    return v;
}

TEST(PackedObjectTest, ScalarVectorSizes)
{
    struct Case {
        std::string what;
        std::function<int()> size;
        int expect;
    };
    // Each size is a 4-byte count plus the elements, with no padding after the count or at the
    // end: 3 doubles give 4 + 24 = 28 and 3 shorts give 4 + 6 = 10.
    Case const cases[] = {
        {"empty float", [] { return Kado::size_memory_kado(vector<float>()); }, 4},
        {"3 chars", [] { return Kado::size_memory_kado(vector<char>(3, 'x')); }, 7},
        {"3 doubles", [] { return Kado::size_memory_kado(vector<double>(3, 1.0)); }, 28},
        {"3 shorts",
         [] {
             return Kado::size_memory_kado(make<short>({1, 2, 3}));
         },
         10},
        {"3 signed chars",
         [] {
             return Kado::size_memory_kado(make<signed char>({1, 2, 3}));
         },
         7},
        {"3 file longs",
         [] {
             // The file's long takes four bytes whatever the platform's own long is, hence 4 + 3 *
             // 4 = 16.
             return Kado::size_memory_kado(make<Kado::Long32>({1, 2, 3}));
         },
         16},
        {"3 file unsigned longs",
         [] {
             return Kado::size_memory_kado(make<Kado::ULong32>({1u, 2u, 3u}));
         },
         16},
        {"3 unsigned ints",
         [] {
             return Kado::size_memory_kado(make<unsigned>({1u, 2u, 3u}));
         },
         16},
    };
    for (Case const& c : cases)
        EXPECT_EQ(c.size(), c.expect) << c.what;
}

TEST(PackedObjectTest, EmptyFloatVectorRoundTrip)
{
    vector<float> empty;
    Blob blob = pack(empty);
    ASSERT_EQ(blob.size, 4u);
    EXPECT_EQ(blob.word(0), 0);
    // Starts with two elements so that the empty result can only come from the unpacking.
    vector<float> view(2, 1.f);
    EXPECT_EQ(Kado::unpack_memory_kado(view, blob.data()), 4);
    EXPECT_TRUE(view.empty());
    // Even with no elements the vector counts as a view after unpacking, and the bounded call
    // below unpacks over that view again.
    EXPECT_FALSE(view.is_owner());
    EXPECT_EQ(Kado::unpack_memory_kado(view, blob.data(), 4), 4);
}

TEST(PackedObjectTest, ScalarVectorsPackTheirElementsAndUnpackAsWritableViews)
{
    vector<char> chars = make<char>({'a', 'b', 'c'});
    Blob c = pack(chars);
    EXPECT_EQ(c.word(0), 3);
    EXPECT_EQ(std::string(c.data() + 4, 3), "abc");

    vector<double> doubles = make<double>({1.5, -2.0, 3.25});
    Blob d = pack(doubles);
    EXPECT_EQ(d.size, 28u);
    double second;
    // The second double lies at 4 + 8 = 12, which is not a multiple of 8, so it is copied out
    // instead of being read through a double pointer.
    std::memcpy(&second, d.data() + 12, 8);
    EXPECT_EQ(second, -2.0);

    vector<Kado::Long32> longs = make<Kado::Long32>({-1, 7});
    Blob l = pack(longs);
    EXPECT_EQ(l.size, 12u);
    EXPECT_EQ(l.word(1), -1);
    EXPECT_EQ(l.word(2), 7);

    // Unpacking into an owning vector frees its elements and shows the blob.
    vector<char> view(100, 'q');
    EXPECT_EQ(Kado::unpack_memory_kado(view, c.data(), 7), 7);
    EXPECT_FALSE(view.is_owner());
    EXPECT_EQ(static_cast<void*>(view.begin()), static_cast<void*>(c.data() + 4));
    // The view shares the blob's bytes, so a write through it changes the packed data itself.
    view[1] = 'Z';
    EXPECT_EQ(std::string(c.data() + 4, 3), "aZc");
}

TEST(PackedObjectTest, NestedFloatVectors)
{
    vector<vector<float>> outer;
    outer.push_back(make<float>({1.f, 2.f}));
    outer.push_back(vector<float>());
    Blob blob = pack(outer);
    // The outer count is followed by each inner vector with a count of its own: 4 + (4 + 2 * 4) +
    // 4 = 20. Word 1 is therefore the first inner count, words 2 and 3 its floats, and word 4 the
    // count of the empty one.
    ASSERT_EQ(blob.size, 20u);
    EXPECT_EQ(blob.word(0), 2);
    EXPECT_EQ(blob.word(1), 2);
    EXPECT_EQ(blob.word(4), 0);

    // The target starts longer than the packed data, with owned inner vectors, so unpacking has to
    // drop old elements as well as fill new ones.
    vector<vector<float>> back(5, vector<float>(3, 9.f));
    EXPECT_EQ(Kado::unpack_memory_kado(back, blob.data()), 20);
    ASSERT_EQ(back.size(), 2u);
    // The inner vector objects do not exist in the blob, so the outer vector has to own them; only
    // their floats are shown in place.
    EXPECT_TRUE(back.is_owner());
    EXPECT_FALSE(back[0].is_owner());
    EXPECT_EQ(back[0][1], 2.f);
    EXPECT_TRUE(back[1].empty());
    EXPECT_EQ(Kado::unpack_memory_kado(back, blob.data(), 20), 20);

    // A count of 0 consumes 4 bytes and leaves the outer vector empty.
    Blob none(4);
    // The blob is filled with a nonzero pattern, so the zero count must be written explicitly.
    std::memset(none.data(), 0, 4);
    EXPECT_EQ(Kado::unpack_memory_kado(back, none.data(), 4), 4);
    EXPECT_TRUE(back.empty());
}

TEST(PackedObjectTest, FloatMatrix)
{
    Kado::Matrix<float> m(2, 3);
    float value = 1.f;
    for (uint32_t x = 0; x < 2; ++x)
        for (uint32_t y = 0; y < 3; ++y)
            m(x, y) = value++;
    Blob blob = pack(m);
    // Two 4-byte dimensions come before the elements: 8 + 2 * 3 * 4 = 32.
    ASSERT_EQ(blob.size, 32u);
    EXPECT_EQ(blob.word(0), 2);
    EXPECT_EQ(blob.word(1), 3);
    float stored[6];
    std::memcpy(stored, blob.data() + 8, sizeof(stored));
    EXPECT_EQ(std::vector<float>(stored, stored + 6), (std::vector<float>{1, 2, 3, 4, 5, 6}));

    Kado::Matrix<float> view;
    EXPECT_EQ(Kado::unpack_memory_kado(view, blob.data(), 32), 32);
    EXPECT_TRUE(view.shows_external());
    // Elements are stored with the second index running fastest, so (1, 0) is element 1 * 3 + 0 =
    // 3, the fourth value. The write below is looked for at that same place.
    EXPECT_EQ(view(1, 0), 4.f);
    view(1, 0) = 40.f;
    std::memcpy(stored, blob.data() + 8, sizeof(stored));
    EXPECT_EQ(stored[3], 40.f);

    Kado::Matrix<short> shorts(1, 3, 7);
    EXPECT_EQ(Kado::size_memory_kado(shorts), 14);
}

TEST(PackedObjectTest, ReadOnlyMatrixIsNotPacked)
{
    Kado::Matrix<float> m(1, 1, 1.f);
    m.set_read_only(true);
    // Large enough for the 8 + 4 bytes this matrix would need, so the stop comes from the
    // read-only flag and not from lack of room.
    char out[16];
    EXPECT_DEATH(Kado::pack_memory_kado(m, out), "!fReadOnlyM");
}

TEST(PackedObjectTest, TreeNodesAreCopiedIntoAnOwningVector)
{
    vector<Kado::TreeNode> nodes;
    nodes.push_back(Kado::TreeNode{-1, 2, 3, 4});
    nodes.push_back(Kado::TreeNode{0, 0, 0, 0x12345});
    nodes.push_back(Kado::TreeNode{5, 6, 7, -8});
    Blob blob = pack(nodes);
    // Each node takes four 32-bit words, so field f of node i is at word 1 + 4 * i + f; the last
    // field of node 2 is at 1 + 8 + 3 = 12.
    ASSERT_EQ(blob.size, 4u + 16u * 3u);
    EXPECT_EQ(blob.word(0), 3);
    EXPECT_EQ(blob.word(1), -1);
    EXPECT_EQ(blob.word(8), 0x12345);
    EXPECT_EQ(blob.word(12), -8);

    vector<Kado::TreeNode> back;
    EXPECT_EQ(Kado::unpack_memory_kado(back, blob.data(), static_cast<int64_t>(blob.size)), 52);
    ASSERT_EQ(back.size(), 3u);
    EXPECT_TRUE(back.is_owner());
    // Unlike scalar vectors, nodes are copied out, so the result does not depend on the blob's
    // lifetime.
    EXPECT_NE(static_cast<void*>(back.begin()), static_cast<void*>(blob.data() + 4));
    EXPECT_EQ(back[2].iNoM, 5);
    EXPECT_EQ(back[2].iYesM, 6);
    EXPECT_EQ(back[2].iQuestionM, 7);
    EXPECT_EQ(back[2].iPositionM, -8);
    // The position keeps its bits above the low 16: 0x12345 comes back whole, and masking leaves
    // 0x2345.
    EXPECT_EQ(back[1].iPositionM & 0xFFFF, 0x2345);
}

// Each hostile blob gives -1 and an empty container, never an assertion.
TEST(PackedObjectTest, HostileBlobsAreRefused)
{
    struct Case {
        std::string what;
        std::vector<int32_t> words;
        int64_t size;  // bytes the bounded form may read
        std::function<int(void const*, int64_t)> unpack;
    };
    auto floats = [](void const* p, int64_t n) {
        // The containers handed to the bounded calls start filled, so the emptiness check shows
        // that a refusal also discards the old contents.
        vector<float> v(3, 1.f);
        int r = Kado::unpack_memory_kado(v, p, n);
        EXPECT_TRUE(v.empty());
        return r;
    };
    // Without a size only the count itself can be judged, so this form is tried with a negative
    // count alone.
    auto floats_unbounded = [](void const* p, int64_t) {
        vector<float> v(3, 1.f);
        int r = Kado::unpack_memory_kado(v, p);
        EXPECT_TRUE(v.empty());
        return r;
    };
    auto nested = [](void const* p, int64_t n) {
        vector<vector<float>> v(2, vector<float>(2, 1.f));
        int r = Kado::unpack_memory_kado(v, p, n);
        EXPECT_TRUE(v.empty());
        return r;
    };
    auto matrix = [](void const* p, int64_t n) {
        Kado::Matrix<float> m(2, 2, 1.f);
        int r = Kado::unpack_memory_kado(m, p, n);
        EXPECT_TRUE(m.empty());
        return r;
    };
    // Starts from an empty matrix and checks just the return value.
    auto matrix_unbounded = [](void const* p, int64_t) {
        Kado::Matrix<float> m;
        return Kado::unpack_memory_kado(m, p);
    };
    auto nodes = [](void const* p, int64_t n) {
        vector<Kado::TreeNode> v(2, Kado::TreeNode());
        int r = Kado::unpack_memory_kado(v, p, n);
        EXPECT_TRUE(v.empty());
        return r;
    };
    // The sizes fall just short where a bound is tested: 3 floats need 16 bytes and get 12, a 2 by
    // 3 matrix needs 32 and gets 28. In the second inner case 4 + 8 + 12 = 24 bytes are needed and
    // 20 given, so the first inner vector fits before the failure. The 0x10000 square has 2^32
    // elements, a product that would wrap to 0 in 32 bits.
    Case const cases[] = {
        {"vector count -1", {-1, 0, 0}, 12, floats},
        {"vector count -1, unbounded", {-1, 0, 0}, 12, floats_unbounded},
        {"vector past size", {3, 0, 0}, 12, floats},
        {"vector size below 4", {0}, 3, floats},
        {"vector negative size", {0}, -4, floats},
        {"nested count -1", {-1}, 4, nested},
        {"nested inner count -1", {1, -1}, 8, nested},
        {"nested second inner past size", {2, 1, 0, 2, 0}, 20, nested},
        {"nested count beyond the blob", {0x7fffffff, 0}, 8, nested},
        {"matrix past size", {2, 3, 0, 0, 0, 0, 0}, 28, matrix},
        {"matrix rows -1", {-1, 0}, 8, matrix},
        {"matrix columns -1", {2, -1}, 8, matrix},
        {"matrix beyond the int range", {0x10000, 0x10000}, 8, matrix_unbounded},
        {"matrix rows -1, unbounded", {-1, 1, 0}, 12, matrix_unbounded},
        {"tree nodes count -1", {-1}, 4, nodes},
        {"tree nodes past size", {2, 1, 2, 3, 4, 5}, 24, nodes},
    };
    for (Case const& c : cases) {
        std::vector<int32_t> words = c.words;
        words.resize(words.size() + 8, 0);  // readable beyond size: the bound must hold
        EXPECT_EQ(c.unpack(words.data(), c.size), -1) << c.what;
    }
}

TEST(PackedObjectTest, UntrustedMatrixCountsAreSigned)
{
    int32_t negative[2] = {-1, 0};
    EXPECT_EQ(Kado::packed_matrix_bytes_kado<float>(negative, 8), -1);
    // No elements means only the 8 bytes of dimensions are used, and the other dimension of 5 is
    // accepted.
    int32_t empty[2] = {0, 5};
    EXPECT_EQ(Kado::packed_matrix_bytes_kado<float>(empty, 8), 8);
    // An empty shape with a dimension the block could never hold.
    int32_t wide[2] = {0x40000008, 0};
    EXPECT_EQ(Kado::packed_matrix_bytes_kado<float>(wide, 8), -1);
    int32_t tall[2] = {0, 9};
    EXPECT_EQ(Kado::packed_matrix_bytes_kado<float>(tall, 8), -1);
}

}  // namespace
