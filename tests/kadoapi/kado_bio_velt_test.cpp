// Single values in big-endian byte order on standard streams.
#include "kado_bio_velt.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>

#include "byte_stream_util.h"
#include "test_util.h"

using kado_test::Bytes;
using kado_test::hex;
using Kado::operator<<=;
using Kado::operator>>=;

namespace {

// Writes value, checks the bytes, reads them back and checks the value and
// that exactly those bytes were consumed.
template <class T>
void ExpectRoundTrip(T const& value, std::string const& bytes, char const* what)
{
    // Many calls share these checks, so the label tells which value a failure belongs to.
    SCOPED_TRACE(what);
    std::ostringstream os;
    EXPECT_TRUE((os <<= value).good());
    EXPECT_EQ(hex(os.str()), hex(bytes));

    // The extra byte is a sentinel: reading too much would swallow it, and reading too little
    // would leave a value byte in its place.
    std::istringstream is(bytes + "x");
    T back{};
    EXPECT_TRUE((is >>= back).good());
    // Comparing memory demands identical bits, stricter than == for floating point, where 0.0
    // equals -0.0.
    EXPECT_EQ(0, std::memcmp(&back, &value, sizeof(T)));
    EXPECT_EQ(is.get(), 'x');
}

TEST(KadoBioVelt, ValuesAreWrittenMostSignificantByteFirstAndReadBack)
{
    ExpectRoundTrip<char>('A', Bytes({0x41}), "char");
    ExpectRoundTrip<char>(static_cast<char>(0xFE), Bytes({0xFE}), "char high bit");
    ExpectRoundTrip<short>(0x0102, Bytes({0x01, 0x02}), "short");
    // In two's complement, -2 in 16 bits is 0x10000 - 2 = 0xFFFE.
    ExpectRoundTrip<short>(-2, Bytes({0xFF, 0xFE}), "negative short");
    ExpectRoundTrip<unsigned short>(0xFEDC, Bytes({0xFE, 0xDC}), "unsigned short");
    ExpectRoundTrip<int>(1, Bytes({0x00, 0x00, 0x00, 0x01}), "int 1");
    // Inverting 0x01020304 gives 0xFEFDFCFB, and adding one gives 0xFEFDFCFC.
    ExpectRoundTrip<int>(-0x01020304, Bytes({0xFE, 0xFD, 0xFC, 0xFC}), "negative int");
    ExpectRoundTrip<Kado::Long32>(Kado::Long32(0x01020304), Bytes({0x01, 0x02, 0x03, 0x04}),
                                  "long");
    ExpectRoundTrip<Kado::Long32>(Kado::Long32(-1), Bytes({0xFF, 0xFF, 0xFF, 0xFF}),
                                  "negative long");
    ExpectRoundTrip<Kado::ULong32>(Kado::ULong32(0xF1020304u), Bytes({0xF1, 0x02, 0x03, 0x04}),
                                   "unsigned long");
    ExpectRoundTrip<float>(1.0f, Bytes({0x3F, 0x80, 0x00, 0x00}), "float 1.0");
    // -2.5 is -1.25 times 2, so the sign bit is set, the stored exponent is 127 + 1 = 128 and the
    // fraction is .25.
    ExpectRoundTrip<float>(-2.5f, Bytes({0xC0, 0x20, 0x00, 0x00}), "float -2.5");
    ExpectRoundTrip<double>(1.0, Bytes({0x3F, 0xF0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}),
                            "double 1.0");
    ExpectRoundTrip<double>(-0.1, Bytes({0xBF, 0xB9, 0x99, 0x99, 0x99, 0x99, 0x99, 0x9A}),
                            "double -0.1");
}

TEST(KadoBioVelt, FileLongsTakeFourBytesOnTheStream)
{
    // A plain long has eight bytes on many 64-bit platforms, so the file format relies on these
    // types staying at four.
    static_assert(sizeof(Kado::Long32) == 4 && sizeof(Kado::ULong32) == 4, "file longs");
    std::ostringstream os;
    // The parentheses in the chain below are required: <<= groups from the right, so without them
    // a <<= b would be tried first.
    Kado::Long32 const a(7);
    Kado::ULong32 const b(8u);
    (os <<= a) <<= b;
    EXPECT_EQ(hex(os.str()), hex(Bytes({0, 0, 0, 7, 0, 0, 0, 8})));
}

TEST(KadoBioVelt, CallsChainInFileOrder)
{
    std::ostringstream os;
    short const s = 3;
    int const i = 4;
    double const d = 0.5;
    ((os <<= s) <<= i) <<= d;
    std::istringstream is(os.str());
    short s2 = 0;
    int i2 = 0;
    double d2 = 0;
    // Reading exactly the last byte doesn't set the end-of-file flag, so the stream is still good
    // here.
    EXPECT_TRUE((((is >>= s2) >>= i2) >>= d2).good());
    EXPECT_EQ(s2, 3);
    EXPECT_EQ(i2, 4);
    EXPECT_EQ(d2, 0.5);
}

TEST(KadoBioVelt, ShortInputSetsFailbit)
{
    // An int needs four bytes and only two are there.
    std::istringstream is(Bytes({0x00, 0x01}));
    int value = 0;
    is >>= value;
    EXPECT_TRUE(is.fail());

    std::istringstream empty("");
    double d = 0;
    empty >>= d;
    EXPECT_TRUE(empty.fail());
}

TEST(KadoBioVelt, WriteToAFailedStreamLeavesItFailed)
{
    std::ostringstream os;
    // A stream in this state refuses output, so the buffer must stay empty.
    os.setstate(std::ios::badbit);
    int const v = 1;
    EXPECT_FALSE((os <<= v).good());
    EXPECT_EQ(os.str(), "");
}

}  // namespace
