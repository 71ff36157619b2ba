// Typed object files: bodies of vectors, vectors of vectors, matrices and
// frame buffers, their checks, and an independent decoding of the files.
#include "file_io_kado.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "byte_stream_util.h"
#include "test_util.h"

using kado_test::Bytes;
using kado_test::hex;
using kado_test::PipeBuf;
using kado_test::RuntimeErrorOf;

namespace {
namespace file_io_kado_test {

std::string Text(Kado::ErrorInfo const& err)
{
    // Whatever follows " [[" in a message is cut off, so the expected texts need not contain it.
    // Without that mark find returns npos and the whole message is kept.
    std::string const m = err.get_message();
    return m.substr(0, m.find(" [["));
}

// The header of an object type, written by the library, as bytes.
std::string Header(std::string const& type, bool little)
{
    std::ostringstream os;
    EXPECT_TRUE(Kado::write_header(os, type, 1, little, nullptr, nullptr));
    return os.str();
}

template <class T>
KadoLx::vector<T> Vec(std::initializer_list<T> values)
{
    KadoLx::vector<T> v;
    for (T const& x : values)
        v.push_back(x);
    return v;
}

// The complete 24-byte header of a big-endian vector_float file without parameters. It starts with
// the magic number 0x9A (154); bytes 2 and 3 hold the header's size, 0x0018 = 24, and the type
// name with its terminating zero starts at byte 4.
std::string const kVectorFloatBig =
    "9A 30 00 18 76 65 63 74 6F 72 5F 66 6C 6F 61 74 00 01 00 00 00 00 00 00";

TEST(FileIoVector, FloatVectorBytesAndBothOrders)
{
    kado_test::TempDir dir;
    KadoLx::vector<float> const v = Vec<float>({1.0f, 2.0f});
    Kado::ErrorInfo err;
    for (bool little : {false, true}) {
        std::string const name = dir.file(little ? "little" : "big");
        ASSERT_TRUE(Kado::write_file_kado(v, name, little, nullptr, &err)) << err.get_message();
        std::string const bytes = kado_test::read_file(name);
        // The big-endian file is compared whole, the little-endian one from byte 24, where the
        // body starts. The body is the count 2 and then 1.0f (3F800000) and 2.0f (40000000), with
        // the count swapped just like the values.
        if (!little)
            EXPECT_EQ(hex(bytes), kVectorFloatBig + " 00 00 00 02 3F 80 00 00 40 00 00 00");
        else
            EXPECT_EQ(hex(bytes.substr(24)), "02 00 00 00 00 00 80 3F 00 00 00 40");

        KadoLx::vector<float> back;
        ASSERT_TRUE(Kado::read_file_kado(back, name, nullptr, &err)) << err.get_message();
        ASSERT_EQ(back.size(), 2u);
        EXPECT_EQ(back[0], 1.0f);
        EXPECT_EQ(back[1], 2.0f);
    }
}

// Writes three values in both orders, checks the body's width and reads
// them back, as a vector and as a 1 x 3 matrix.
template <class T>
void RoundTrip(char const* element, size_t width, T a, T b, T c)
{
    kado_test::TempDir dir;
    Kado::ErrorInfo err;
    KadoLx::vector<T> const v = Vec<T>({a, b, c});
    // One row of three columns: the first index is the row (x), the second the column (y).
    Kado::Matrix<T> m(1, 3, T(0));
    m(0, 0) = a;
    m(0, 1) = b;
    m(0, 2) = c;
    for (bool little : {false, true}) {
        std::string const vname = dir.file("v"), mname = dir.file("m");
        ASSERT_TRUE(Kado::write_file_kado(v, vname, little, nullptr, &err)) << element;
        ASSERT_TRUE(Kado::write_file_kado(m, mname, little, nullptr, &err)) << element;
        std::string const vbytes = kado_test::read_file(vname);
        std::string const header = Header(std::string("vector_") + element, little);
        // The type name in the header is built from the element's name, so this also pins the name
        // that the library gives to T.
        EXPECT_EQ(vbytes.substr(0, header.size()), header) << element;
        // A vector body is a 4-byte count and the elements without padding: three shorts take 4 +
        // 3 * 2 = 10 bytes. A matrix has two 4-byte dimensions in front, hence the 8 below.
        EXPECT_EQ(vbytes.size(), header.size() + 4 + 3 * width) << element;
        EXPECT_EQ(kado_test::read_file(mname).size(),
                  Header(std::string("matrix_") + element, little).size() + 8 + 3 * width)
            << element;

        KadoLx::vector<T> vback;
        ASSERT_TRUE(Kado::read_file_kado(vback, vname, nullptr, &err))
            << element << err.get_message();
        ASSERT_EQ(vback.size(), 3u);
        EXPECT_TRUE(vback[0] == a && vback[1] == b && vback[2] == c)
            << element << " little " << little;
        Kado::Matrix<T> mback;
        ASSERT_TRUE(Kado::read_file_kado(mback, mname, nullptr, &err))
            << element << err.get_message();
        // The sizes come back as written, one row and three columns, although the file stores the
        // columns first.
        ASSERT_EQ(mback.x_size(), 1u);
        ASSERT_EQ(mback.y_size(), 3u);
        EXPECT_TRUE(mback(0, 0) == a && mback(0, 1) == b && mback(0, 2) == c) << element;
    }
}

TEST(FileIoVector, EveryElementTypeInBothOrders)
{
    RoundTrip<float>("float", 4, 1.5f, -2.0f, 3e-7f);
    RoundTrip<double>("double", 8, 1.5, -2.0, 1e300);
    // A zero byte and 0xFF among the elements show that char data is handled by count and not as
    // text that ends at a zero.
    RoundTrip<char>("char", 1, 'a', '\0', '\xFF');
    RoundTrip<signed char>("signed_char", 1, -1, 0, 127);
    RoundTrip<unsigned char>("unsigned_char", 1, 0, 200, 255);
    // Values such as 0x1234 have different bytes, so a missing or doubled swap changes them. 0 or
    // 65535 alone would look the same in either order.
    RoundTrip<short>("short", 2, -32768, 0x1234, 7);
    RoundTrip<unsigned short>("unsigned_short", 2, 65535, 0x1234, 0);
    // The smallest int is written as a difference because 2147483648 does not fit into an int
    // literal.
    RoundTrip<int>("int", 4, -2147483647 - 1, 1, 0x12345678);
    RoundTrip<unsigned int>("unsigned_int", 4, 4294967295u, 1, 0x12345678);
    RoundTrip<Kado::Long32>("long", 4, -2147483647 - 1, -1, 0x12345678);
    RoundTrip<Kado::ULong32>("unsigned_long", 4, 4294967295u, 2, 0x12345678);
}

TEST(FileIoVector, LongElementsAreFourBytes)
{
    std::ostringstream os;
    KadoLx::vector<Kado::Long32> const v = Vec<Kado::Long32>({1, -1, 2});
    // The select functions handle the body alone, so the output starts with the count and not with
    // a header. FalseType stands for plain elements; TrueType is passed for elements that are read
    // and written one by one through their own functions.
    ASSERT_TRUE(Kado::write_vector_select_kado(v, Kado::FalseType(), os, false, nullptr));
    // Sixteen bytes: the count 3 and three values of four bytes each, whatever the size of long on
    // the host.
    EXPECT_EQ(hex(os.str()), "00 00 00 03 00 00 00 01 FF FF FF FF 00 00 00 02");
}

TEST(FileIoVector, OtherObjectTypeLeavesTheVectorUntouched)
{
    kado_test::TempDir dir;
    std::string const name = dir.file("d");
    ASSERT_TRUE(Kado::write_file_kado(Vec<double>({1.0, 2.0}), name, true, nullptr, nullptr));
    // The vector starts with one value so that clearing it, resizing it or reading into it before
    // the type check would be seen below.
    KadoLx::vector<float> v = Vec<float>({7.0f});
    Kado::ErrorInfo err;
    EXPECT_FALSE(Kado::read_file_kado(v, name, nullptr, &err));
    EXPECT_EQ(err.get_code(), -1);
    EXPECT_EQ(
        Text(err),
        "Object type specified (vector_float) does not match object type in file (vector_double).");
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0], 7.0f);
}

TEST(FileIoVector, CountsBelowOneAndEmptyVectors)
{
    struct Case {
        std::string body;
        std::string message;
    };
    // The counts are given in big-endian order to match the header written below: FF FF FF FE is
    // -2.
    Case const cases[] = {
        {Bytes({0, 0, 0, 0}),
         "Error while reading number vector element: vector element is zero (0)."},
        {Bytes({0xFF, 0xFF, 0xFF, 0xFE, 0, 0, 0, 0}),
         "Error while reading number vector element: vector element is negative (-2)."},
    };
    kado_test::TempDir dir;
    for (auto const& c : cases) {
        std::string const name = dir.file("f");
        kado_test::write_file(name, Header("vector_float", false) + c.body);
        KadoLx::vector<float> v;
        Kado::ErrorInfo err;
        EXPECT_FALSE(Kado::read_file_kado(v, name, nullptr, &err));
        EXPECT_EQ(Text(err), c.message);
        EXPECT_EQ(v.size(), 0u);
    }

    std::ostringstream os;
    Kado::ErrorInfo err;
    // An empty vector is refused on writing just as a count of 0 is refused on reading, so the
    // writer does not produce a file that the reader rejects.
    EXPECT_FALSE(Kado::write_vector_select_kado(KadoLx::vector<float>(), Kado::FalseType(), os,
                                                false, &err));
    EXPECT_EQ(Text(err), "Error: vector is empty.");
    // The check comes before the count is written, so nothing has reached the stream.
    EXPECT_EQ(os.str(), "");

    std::ostringstream bad;
    bad.setstate(std::ios::badbit);
    // The vector has an element here, so the emptiness check cannot be what fails; the stream's
    // status is.
    EXPECT_FALSE(
        Kado::write_vector_select_kado(Vec<float>({1.0f}), Kado::FalseType(), bad, false, &err));
    EXPECT_EQ(Text(err), "Error: Status of output stream is not \".good()\"");
    std::istringstream badIn;
    badIn.setstate(std::ios::failbit);
    KadoLx::vector<float> v;
    EXPECT_FALSE(Kado::read_vector_select_kado(v, Kado::FalseType(), badIn, false, &err));
    EXPECT_EQ(Text(err), "Error: Status of input stream is not \".good()\"");
}

TEST(FileIoVector, ShortFilesInBothOrders)
{
    // Three floats announced, two there.
    kado_test::TempDir dir;
    for (bool little : {false, true}) {
        std::string body = little ? Bytes({3, 0, 0, 0}) : Bytes({0, 0, 0, 3});
        // Eight zero bytes are two floats, while the count asks for three, that is 12 bytes.
        body += std::string(8, '\0');
        std::string const name = dir.file("short");
        kado_test::write_file(name, Header("vector_float", little) + body);
        KadoLx::vector<float> v;
        Kado::ErrorInfo err;
        // The way a short body is reported depends on the byte order. In the host's order the
        // missing data is reported for the block as a whole, with false and a message; in the
        // other order the elements are read singly and the failing read raises an exception.
        // Callers have to be ready for both.
        if (little == Kado::IsLittleEndian()) {
            EXPECT_FALSE(Kado::read_file_kado(v, name, nullptr, &err));
            EXPECT_EQ(Text(err), "Error while reading (12) Bytes of data. i.e. (3) float values.");
        } else {
            EXPECT_EQ(RuntimeErrorOf([&] { Kado::read_file_kado(v, name, nullptr, &err); }),
                      "Stream read failed");
        }
        // The count itself cut short.
        kado_test::write_file(name, Header("vector_float", little) + Bytes({0, 0}));
        EXPECT_EQ(RuntimeErrorOf([&] { Kado::read_file_kado(v, name, nullptr, &err); }),
                  "Stream read failed");
    }
}

TEST(FileIoVector, HostileCountsAllocateNothing)
{
    // Counts far beyond the data, through seekable and non-seekable streams,
    // in the host's and in the other byte order.
    for (bool little : {false, true}) {
        for (bool pipe : {false, true}) {
            std::string body = Bytes({0x7F, 0xFF, 0xFF, 0xFF});
            // Both swaps belong to the if, joined by the comma. The bytes become FF FF FF 7F, so
            // the count is 2147483647 in either order.
            if (little) std::swap(body[0], body[3]), std::swap(body[1], body[2]);
            // Enough for eight doubles, so the reader finds some valid data before it runs out.
            body += std::string(64, '\x01');
            std::istringstream plain(body);
            PipeBuf buf(body);
            std::istream piped(&buf);
            std::istream& is = pipe ? piped : static_cast<std::istream&>(plain);
            KadoLx::vector<double> v;
            Kado::ErrorInfo err;
            if (little == Kado::IsLittleEndian()) {
                EXPECT_FALSE(Kado::read_vector_select_kado(v, Kado::FalseType(), is, little, &err));
                // 2147483647 * 8 = 17179869176 does not fit into 32 bits, so the message also
                // shows that the byte count is computed in a wider type.
                EXPECT_EQ(Text(err),
                          "Error while reading (17179869176) Bytes of data. i.e. (2147483647) "
                          "double values.");
            } else {
                EXPECT_EQ(RuntimeErrorOf([&] {
                              Kado::read_vector_select_kado(v, Kado::FalseType(), is, little, &err);
                          }),
                          "Stream read failed");
            }
            // No capacity is left behind on either path, neither for the announced count nor for
            // the eight doubles that were there.
            EXPECT_EQ(v.capacity(), 0u);
        }
    }
    // Vectors of vectors grow with what is read.
    std::string const nested = Bytes({0x7F, 0xFF, 0xFF, 0xFF, 0, 0, 0, 1, 0x3F, 0x80, 0, 0});
    std::istringstream is(nested);
    KadoLx::vector<KadoLx::vector<float>> vv;
    EXPECT_EQ(RuntimeErrorOf(
                  [&] { Kado::read_vector_select_kado(vv, Kado::TrueType(), is, false, nullptr); }),
              "Stream read failed");
    EXPECT_LE(vv.capacity(), 64u);
}

TEST(FileIoVector, ViewsAreNotReadInto)
{
    kado_test::TempDir dir;
    std::string const name = dir.file("f");
    ASSERT_TRUE(Kado::write_file_kado(Vec<float>({1.0f, 2.0f}), name, false, nullptr, nullptr));
    float block[3] = {9.0f, 9.0f, 9.0f};
    KadoLx::vector<float> view;
    // The vector now shows block instead of memory of its own. Its three places would be enough
    // for the two values in the file, yet the read is refused and not done through the view.
    view.init(3, block);
    Kado::ErrorInfo err;
    EXPECT_FALSE(Kado::read_file_kado(view, name, nullptr, &err));
    EXPECT_EQ(Text(err), "Error: Cannot allocate memory for (2) float values.");
    // The caller's memory keeps its old value: the refusal comes before any element is stored.
    EXPECT_EQ(block[0], 9.0f);
}

TEST(FileIoVector, VectorOfVectors)
{
    kado_test::TempDir dir;
    std::string const name = dir.file("vv");
    KadoLx::vector<KadoLx::vector<float>> vv;
    vv.push_back(Vec<float>({1.0f}));
    vv.push_back(Vec<float>({2.0f, 3.0f}));
    Kado::ErrorInfo err;
    ASSERT_TRUE(Kado::write_file_kado(vv, name, false, nullptr, &err)) << err.get_message();
    // The length is given explicitly so that the string includes the terminating zero: 19
    // characters and one zero byte.
    EXPECT_EQ(kado_test::read_file(name).substr(4, 20), std::string("vector_vector_float\0", 20));
    KadoLx::vector<KadoLx::vector<float>> back;
    ASSERT_TRUE(Kado::read_file_kado(back, name, nullptr, &err)) << err.get_message();
    ASSERT_EQ(back.size(), 2u);
    ASSERT_EQ(back[1].size(), 2u);
    EXPECT_EQ(back[1][1], 3.0f);

    // The second inner vector has the count 0: the first has been read.
    std::string const bad = dir.file("bad");
    // In order: the outer count 2, an inner count 1 with the value 1.0f, and an inner count 0.
    kado_test::write_file(bad, Header("vector_vector_float", false) +
                                   Bytes({0, 0, 0, 2, 0, 0, 0, 1, 0x3F, 0x80, 0, 0, 0, 0, 0, 0}));
    KadoLx::vector<KadoLx::vector<float>> part;
    EXPECT_FALSE(Kado::read_file_kado(part, bad, nullptr, &err));
    EXPECT_EQ(Text(err), "Error while reading number vector element: vector element is zero (0).");
    // Only a lower bound, because the test leaves open whether the inner vector that failed is
    // counted. After a failed read the result can hold the part read so far, so callers must go by
    // the return value.
    ASSERT_GE(part.size(), 1u);
    ASSERT_EQ(part[0].size(), 1u);
    EXPECT_EQ(part[0][0], 1.0f);

    // An empty inner vector is not written.
    vv.push_back(KadoLx::vector<float>());
    // Two good inner vectors precede the empty one; the failure of a single element still makes
    // the whole write fail.
    EXPECT_FALSE(Kado::write_file_kado(vv, name, false, nullptr, &err));
    EXPECT_EQ(Text(err), "Error: vector is empty.");
}

// A record element, as the alignment and tree-node files bring them; its
// reader and writer are found by argument-dependent lookup.
struct StatePair {
    int state;
    float weight;
};

bool read_kado(StatePair& p, std::istream& is, bool little, Kado::ErrorInfo*)
{
    // The order and widths must mirror write_kado: the int first, then the float, four bytes each.
    p.state = Kado::ReadIntG(is, nullptr, little);
    p.weight = Kado::ReadFloatG(is, nullptr, little);
    return true;
}

bool write_kado(StatePair const& p, std::ostream& os, bool little, Kado::ErrorInfo* err)
{
    // Gives the tests an element whose write can be made to fail. The check runs before the first
    // byte, so a refused record leaves nothing of itself in the stream.
    if (p.state < 0) {
        // Callers may pass no error object, in which case the return value is the only sign of
        // failure.
        if (err) Kado::SetErrorSubG(*err, "negative state", -1, __FILE__, __LINE__);
        return false;
    }
    // The && keeps the weight from being written once the state has failed.
    return Kado::WriteIntG(os, p.state, false, little) &&
           Kado::WriteFloatG(os, p.weight, false, little);
}

}  // namespace file_io_kado_test
}  // namespace

namespace Kado {

// A specialisation has to stand in the template's own namespace, so the test's namespaces are
// closed here and reopened afterwards. It must also come before the first use of a vector of
// StatePair in a file function, which would otherwise instantiate the general template.
template <>
struct FileIoElement<file_io_kado_test::StatePair> {
    // TrueType sends the elements through read_kado and write_kado above instead of treating them
    // as plain numbers.
    typedef TrueType kind;
    // Only the element's part of the type name; the file carries it with the prefix, as
    // vector_state_pair.
    static std::string name() { return "state_pair"; }
};

}  // namespace Kado

namespace {
namespace file_io_kado_test {

TEST(FileIoVector, VectorOfRecords)
{
    kado_test::TempDir dir;
    std::string const name = dir.file("pairs");
    KadoLx::vector<StatePair> pairs;
    pairs.push_back(StatePair{3, 0.5f});
    pairs.push_back(StatePair{7, 1.0f});
    Kado::ErrorInfo err;
    ASSERT_TRUE(Kado::write_file_kado(pairs, name, false, nullptr, &err)) << err.get_message();
    std::string const bytes = kado_test::read_file(name);
    EXPECT_EQ(bytes.substr(4, 18), std::string("vector_state_pair\0", 18));
    // The count 2, then 8 bytes for each record: 3 and 0.5f (3F000000), 7 and 1.0f (3F800000).
    EXPECT_EQ(hex(bytes.substr(24)), "00 00 00 02 00 00 00 03 3F 00 00 00 00 00 00 07 3F 80 00 00");
    KadoLx::vector<StatePair> back;
    ASSERT_TRUE(Kado::read_file_kado(back, name, nullptr, &err)) << err.get_message();
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[1].state, 7);
    EXPECT_EQ(back[1].weight, 1.0f);

    // The first record that fails ends the write.
    pairs.push_back(StatePair{-1, 0.0f});
    EXPECT_FALSE(Kado::write_file_kado(pairs, name, false, nullptr, &err));
    EXPECT_EQ(Text(err), "negative state");
}

TEST(FileIoMatrix, ColumnsFirstThenRowsRowAfterRow)
{
    kado_test::TempDir dir;
    std::string const name = dir.file("m");
    // The file gives three columns and then two rows, the reverse of the order in which Matrix
    // takes its sizes.
    std::string body = Bytes({0, 0, 0, 3, 0, 0, 0, 2});
    for (int i = 1; i <= 6; ++i) {
        std::ostringstream os;
        Kado::WriteFloatG(os, static_cast<float>(i), true, false);
        body += os.str();
    }
    kado_test::write_file(name,
                          Header("matrix_float", false) + body + "trailing bytes are ignored");
    Kado::Matrix<float> m;
    Kado::ErrorInfo err;
    ASSERT_TRUE(Kado::read_file_kado(m, name, nullptr, &err)) << err.get_message();
    ASSERT_EQ(m.x_size(), 2u);
    ASSERT_EQ(m.y_size(), 3u);
    // The value at row x and column y is x * 3 + y + 1, so m(1, 0) is 4. Reading column by column
    // would give 2 there.
    EXPECT_EQ(m(0, 0), 1.0f);
    EXPECT_EQ(m(0, 2), 3.0f);
    EXPECT_EQ(m(1, 0), 4.0f);

    std::ostringstream again;
    ASSERT_TRUE(Kado::write_matrix_select_kado(m, Kado::FalseType(), again, false, &err));
    // Writing the matrix gives back the hand-made body byte for byte, without the header and the
    // trailing text.
    EXPECT_EQ(again.str(), body);
}

TEST(FileIoMatrix, InvalidDimensions)
{
    struct Case {
        int cols;
        int rows;
        std::string message;
    };
    // The spelling and the double slashes belong to the expected text and have to match the
    // library's message exactly.
    auto const dims = [](int c, int r) {
        return "Error: Matrix dimensions read from file are invalid: number of colums//frames (" +
               std::to_string(c) + "), number of rows//dimensions (" + std::to_string(r) + ").";
    };
    // Some pairs would slip through a check of the product alone: -1 * -1 is 1, and 65536 * 65536
    // is 2^32, which becomes 0 in 32 bits. 32768 * 32768 = 1073741824 still passes the dimension
    // check and fails later, for lack of data.
    Case const cases[] = {
        {0, 5, dims(0, 5)},
        {4, 0, dims(4, 0)},
        {-1, -1, dims(-1, -1)},
        {-2, 3, dims(-2, 3)},
        {65536, 65536, dims(65536, 65536)},
        {32768, 32768,
         "Error while reading (1073741824) Bytes of data. i.e. (1073741824) unsigned_char values."},
    };
    kado_test::TempDir dir;
    // The host's byte order is used for these files so that the last case fails as a block with a
    // message.
    bool const host = Kado::IsLittleEndian();
    for (auto const& c : cases) {
        std::ostringstream body;
        Kado::WriteIntG(body, c.cols, true, host);
        Kado::WriteIntG(body, c.rows, true, host);
        // Four bytes of data, far fewer than the last case announces.
        body << "tail";
        std::string const name = dir.file("m");
        kado_test::write_file(name, Header("matrix_unsigned_char", host) + body.str());
        Kado::Matrix<unsigned char> m;
        Kado::ErrorInfo err;
        EXPECT_FALSE(Kado::read_file_kado(m, name, nullptr, &err));
        EXPECT_EQ(Text(err), c.message);
        EXPECT_EQ(m.x_size(), 0u);
    }
    std::ostringstream os;
    Kado::ErrorInfo err;
    // A default matrix has no rows and columns. The writer words its refusal differently from the
    // reader and leaves the stream empty.
    EXPECT_FALSE(
        Kado::write_matrix_select_kado(Kado::Matrix<float>(), Kado::FalseType(), os, false, &err));
    EXPECT_EQ(Text(err),
              "Error: Matrix dimensions are invalid: number of frames//colums (0), number of "
              "dimensions//rows (0).");
    EXPECT_EQ(os.str(), "");
}

TEST(FileIoFeatures, FrameBufferFileBodyAndBack)
{
    kado_test::TempDir dir;
    Kado::FEBuffer<float> buffer;
    buffer.set_size(3, 2);
    for (int f = 0; f < 3; ++f)
        for (int d = 0; d < 2; ++d)
            buffer[f][d] = static_cast<float>(10 * f + d);
    Kado::ParamSet params;
    params.insert("frames_per_sec", "100");
    Kado::ErrorInfo err;
    for (bool little : {false, true}) {
        std::string const name = dir.file(little ? "little" : "big");
        ASSERT_TRUE(Kado::write_file_kado(buffer, name, little, &params, &err))
            << err.get_message();
        std::string const bytes = kado_test::read_file(name);
        // A frame buffer is stored under the type name of a matrix, with the dimensions as columns
        // and the frames as rows.
        EXPECT_EQ(bytes.substr(4, 13), std::string("matrix_float\0", 13));
        if (!little) {
            // The parameters make the header longer than the plain 24 bytes, so its size is taken
            // from bytes 2 and 3, high byte first. The casts keep a byte above 127 from turning
            // negative before the shift.
            size_t const header =
                (static_cast<unsigned char>(bytes[2]) << 8) | static_cast<unsigned char>(bytes[3]);
            // Two columns, three rows, and then the frames one after the other: 0, 1, 10, 11, 20,
            // 21.
            EXPECT_EQ(hex(bytes.substr(header)),
                      "00 00 00 02 00 00 00 03 00 00 00 00 3F 80 00 00 41 20 00 00 41 30 00 00 41 "
                      "A0 00 00 41 A8 00 00");
        }
        Kado::FEBuffer<float> back;
        Kado::ParamSet header;
        ASSERT_TRUE(Kado::read_file_kado(back, name, &header, &err)) << err.get_message();
        ASSERT_EQ(back.get_frame_count(), 3);
        ASSERT_EQ(back.get_dim(), 2);
        EXPECT_EQ(back[2][1], 21.0f);
        EXPECT_EQ(back[1][0], 10.0f);
        std::string value;
        // The parameter given on writing is stored in the header and handed back through the set
        // passed to the reader.
        EXPECT_TRUE(header.find("frames_per_sec", value));
        EXPECT_EQ(value, "100");
    }
    Kado::FEBuffer<float> empty;
    // A buffer without frames is refused, like an empty vector or matrix.
    EXPECT_FALSE(Kado::write_file_kado(empty, dir.file("empty"), false, nullptr, &err));
}

TEST(FileIoFeatures, FrameBufferShapes)
{
    Kado::FEBuffer<float> b;
    b.set_size(2, 3);
    b[1][2] = 5.0f;
    b.set_size(4, 3);  // same dimension: frames kept, new ones 0
    EXPECT_EQ(b[1][2], 5.0f);
    EXPECT_EQ(b[3][0], 0.0f);
    b.set_size(4, 2);  // dimension changed: overlap kept
    // The 5 was in column 2, which no longer exists. Column 1 of that frame was not set and is
    // still 0, so the values were not shifted together.
    EXPECT_EQ(b[1][1], 0.0f);
    b[1][1] = 6.0f;
    float outside[4] = {1, 2, 3, 4};
    b.set_external(2, 2, outside);
    EXPECT_TRUE(b.shows_external());
    // Frame 1, dimension 1 of a buffer two wide is the external value at 1 * 2 + 1 = 3, which is
    // 4.
    EXPECT_EQ(b[1][1], 4.0f);
    b.set_size(3, 2);  // copies out of the external values
    EXPECT_FALSE(b.shows_external());
    EXPECT_EQ(b[1][0], 3.0f);
    EXPECT_EQ(b[2][0], 0.0f);
    // The buffer owns its values since the last set_size, so this write must not show up in
    // outside.
    b[0][0] = 8.0f;
    EXPECT_EQ(outside[0], 1.0f);
    // Zero frames is a valid size and leaves no data, whereas a negative number of frames is
    // refused below.
    b.set_size(0, 5);
    EXPECT_EQ(b.get_frame_count(), 0);
    EXPECT_EQ(b.get_data(), nullptr);
    EXPECT_THROW(b.set_size(-1, 2), std::invalid_argument);
    EXPECT_THROW(b.set_external(2, 2, nullptr), std::invalid_argument);
    // 65536 * 65536 is 2^32, a number of values that would wrap to 0 in 32 bits; it has to be
    // refused and not allocated as a tiny block.
    EXPECT_THROW(b.set_size(65536, 65536), std::invalid_argument);
}

TEST(FileIoFiles, OpenFailures)
{
    kado_test::TempDir dir;
    std::string const missing = dir.file("missing");
    KadoLx::vector<float> v;
    Kado::ErrorInfo err;
    EXPECT_FALSE(Kado::read_file_kado(v, missing, nullptr, &err));
    EXPECT_EQ(Text(err),
              "Error: Status of input stream after opening (" + missing + ") is not \".good()\"");
    std::string const nowhere = dir.file("no/such/dir/f");
    EXPECT_FALSE(Kado::write_file_kado(Vec<float>({1.0f}), nowhere, false, nullptr, &err));
    EXPECT_EQ(Text(err),
              "Error: Status of output stream after opening (" + nowhere + ") is not \".good()\"");
    // A file that is not an object file.
    kado_test::write_file(missing, "plain text");
    // The first byte of the text is 'p', 112, where an object file has 0x9A, 154.
    EXPECT_FALSE(Kado::read_file_kado(v, missing, nullptr, &err));
    EXPECT_EQ(Text(err),
              "Error: Current stream is not a Kado formated stream. Magic number (112) instead of "
              "(154).");
    // The same failure without an error object: it must still return false and not touch the null
    // pointer.
    EXPECT_FALSE(Kado::read_file_kado(v, missing, nullptr, nullptr));
}

// A disk that fills up while the file is written (a file size limit) is never
// reported as a stored file: the write fails with its reason recorded, or,
// for elements written one by one in the other byte order, raises "Stream
// write failed".  The header, a small body still buffered at the end and a
// large body written through are all covered.
TEST(FileIoFiles, FullDiskIsNeverReportedAsStored)
{
    kado_test::TempDir dir;
    Kado::FEBuffer<float> small;
    small.set_size(2, 3);
    Kado::FEBuffer<float> large;
    // 4096 * 64 floats take 1048576 bytes, about ten times the limit of 100000 set for this buffer
    // below.
    large.set_size(4096, 64);
    for (int f = 0; f < 4096; ++f)
        for (int d = 0; d < 64; ++d)
            large[f][d] = static_cast<float>(f + d);
    Kado::ParamSet params;
    params.insert("frames_per_sec", "100");
    std::ostringstream head;
    ASSERT_TRUE(Kado::write_header(head, "matrix_float", 1, true, &params, nullptr));
    // The limits inside the body are counted from the real header size, parameters included. The
    // small body is 8 + 6 * 4 = 32 bytes, so header + 20 cuts it after the dimensions and three
    // values.
    rlim_t const header = head.str().size();
    struct Case {
        char const* what;
        Kado::FEBuffer<float> const* buffer;
        rlim_t limit;
    } const cases[] = {
        {"nothing fits", &small, 0},
        {"inside the header", &small, 10},
        {"inside a small body", &small, header + 20},
        {"inside a large body", &large, 100000},
    };
    for (Case const& c : cases) {
        for (bool little : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (little ? ", little endian" : ", big endian"));
            std::string const name = dir.file("out");
            // The cases share one name, so the file of the previous pass is removed first.
            std::remove(name.c_str());
            // Starts as true so that only a write that really returned false can satisfy the check
            // below. If the write raises, the value stays true and is not looked at.
            bool stored = true;
            std::string raised;
            Kado::ErrorInfo err;
            {
                // The inner block limits the lifetime of this object to the write, so it is gone
                // before the results are checked and the file is read back.
                kado_test::FileSizeLimit limit(c.limit);
                if (!limit.set()) GTEST_SKIP() << "no file size limit";
                raised = RuntimeErrorOf([&] {
                    stored = Kado::write_file_kado(*c.buffer, name, little, &params, &err);
                });
            }
            if (raised.empty()) {
                EXPECT_FALSE(stored);
                EXPECT_EQ(err.get_code(), -1);
                EXPECT_FALSE(Text(err).empty());
            } else {
                EXPECT_EQ(raised, "Stream write failed");
                // The exception is acceptable only for the byte order that is not the host's; in
                // the host's order the failure has to come back as false with a reason.
                EXPECT_NE(little, Kado::IsLittleEndian());
            }
            // What is on disk is no readable object.
            Kado::FEBuffer<float> back;
            bool readable = false;
            // The read may return false or raise, depending on where the file was cut. Either way
            // readable stays false, so the text that RuntimeErrorOf returns is not needed.
            RuntimeErrorOf([&] { readable = Kado::read_file_kado(back, name, nullptr, nullptr); });
            EXPECT_FALSE(readable);
        }
    }
}

// ---------------------------------------------------------------------------
// The same files decoded by an independent reader.

// Decodes the files with one run of the decoder (the interpreter starts
// slowly); the output per file, keyed by the file's name.
std::map<std::string, std::string> Dump(std::vector<std::string> const& files)
{
    std::map<std::string, std::string> out;
    std::string text;
    int const status = kado_test::run_python("tools/object_file_dump.py", files, text);
    if (status < 0) return out;
    EXPECT_EQ(status, 0) << text;
    std::istringstream lines(text);
    std::string line, current;
    while (std::getline(lines, line)) {
        // A line starting with "file=" opens the section of the file named after it; the lines up
        // to the next such line are collected under that name. getline drops the line end, so it
        // is added again.
        if (line.compare(0, 5, "file=") == 0)
            current = line.substr(5);
        else
            out[current] += line + "\n";
    }
    return out;
}

TEST(FileIoCrossCheck, IndependentDecoderAgrees)
{
    kado_test::TempDir dir;
    Kado::ErrorInfo err;
    std::map<std::string, std::string> expected;

    Kado::ParamSet params;
    params.insert("source", "test");
    std::string const vf = dir.file("vector_float");
    ASSERT_TRUE(Kado::write_file_kado(Vec<float>({1.0f, 2.0f}), vf, false, &params, &err));
    // The header has 40 bytes, against 24 for the same type without parameters. The decoder prints
    // the line end in the parameters as a backslash and an n, which keeps the entry on one line.
    expected[vf] =
        "type=vector_float\nlittle=0\nversion=1\nparams='source = \"test\";\\n'\nheader_size=40\n"
        "count=2\nvalues=1 2\ntrailing=0\n";

    std::string const vl = dir.file("vector_long");
    ASSERT_TRUE(Kado::write_file_kado(Vec<Kado::Long32>({1, -1, 2}), vl, true, nullptr, &err));
    expected[vl] =
        "type=vector_long\nlittle=1\nversion=1\nparams=''\nheader_size=24\ncount=3\nvalues=1 -1 2\n"
        "trailing=0\n";

    std::string const vv = dir.file("vector_vector_float");
    KadoLx::vector<KadoLx::vector<float>> nested;
    nested.push_back(Vec<float>({0.5f}));
    nested.push_back(Vec<float>({-1.0f, 3.25f}));
    ASSERT_TRUE(Kado::write_file_kado(nested, vv, false, nullptr, &err));
    // The longer type name takes the header to 32 bytes. Each inner vector gets a line of its own
    // with its index.
    expected[vv] =
        "type=vector_vector_float\nlittle=0\nversion=1\nparams=''\nheader_size=32\ncount=2\n"
        "values[0]=0.5\nvalues[1]=-1 3.25\ntrailing=0\n";

    std::string const md = dir.file("matrix_double");
    Kado::Matrix<double> m(2, 3, 0.0);
    for (uint32_t x = 0; x < 2; ++x)
        for (uint32_t y = 0; y < 3; ++y)
            m(x, y) = x * 10 + y + 0.25;
    ASSERT_TRUE(Kado::write_file_kado(m, md, true, nullptr, &err));
    expected[md] =
        "type=matrix_double\nlittle=1\nversion=1\nparams=''\nheader_size=24\ncols=3\nrows=2\n"
        "values=0.25 1.25 2.25 10.25 11.25 12.25\ntrailing=0\n";

    std::string const fb = dir.file("features");
    Kado::FEBuffer<float> buffer;
    buffer.set_size(3, 2);
    for (int f = 0; f < 3; ++f)
        for (int d = 0; d < 2; ++d)
            buffer[f][d] = static_cast<float>(f) + 0.5f * d;
    ASSERT_TRUE(Kado::write_file_kado(buffer, fb, false, nullptr, &err));
    expected[fb] =
        "type=matrix_float\nlittle=0\nversion=1\nparams=''\nheader_size=24\ncols=2\nrows=3\n"
        "values=0 0.5 1 1.5 2 2.5\ntrailing=0\n";

    // The decoder runs once for the five files. Comparing the maps as a whole also catches a file
    // that is missing from its output or that was not asked for.
    std::map<std::string, std::string> const got = Dump({vf, vl, vv, md, fb});
    EXPECT_EQ(got, expected);
}

}  // namespace file_io_kado_test
}  // namespace
