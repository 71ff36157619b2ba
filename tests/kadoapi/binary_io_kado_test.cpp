// Byte order, fixed-width values, variable-length integers, strings and the
// older family's big-endian arrays.
#include "binary_io_kado.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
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

TEST(BinaryIoByteOrder, HostFlagAndEnumerations)
{
    // A 16-bit 1 has its low byte first in memory on a little-endian host, so the first byte alone
    // tells the host's order without using the library's own answer.
    uint16_t const probe = 1;
    unsigned char first;
    std::memcpy(&first, &probe, 1);
    EXPECT_EQ(Kado::isArchBigEndianG, first == 0);
    EXPECT_EQ(Kado::IsLittleEndian(), first == 1);
    EXPECT_EQ(Kado::IsBigEndian(), !Kado::IsLittleEndian());
    EXPECT_EQ(Kado::EvalEndian(), Kado::IsLittleEndian() ? Kado::endianLittleE : Kado::endianBigE);
    // With an argument the answer follows the flag and not the host: true means little-endian, the
    // same sense as the last argument of the fixed-width calls below.
    EXPECT_EQ(Kado::EvalEndian(true), Kado::endianLittleE);
    EXPECT_EQ(Kado::EvalEndian(false), Kado::endianBigE);
    EXPECT_TRUE(Kado::IsBigEndian(Kado::endianBigE));
    EXPECT_FALSE(Kado::IsLittleEndian(Kado::endianBigE));
    EXPECT_TRUE(Kado::IsLittleEndian(Kado::endianLittleE));
    // The default value counts as little-endian, so a caller that passes it gets the opposite of
    // the order used by the array formats below.
    EXPECT_TRUE(Kado::IsLittleEndian(Kado::endianDefaultE));
    EXPECT_GE(Kado::binary_io_kadoInit::ctyInitM, 1);
}

TEST(BinaryIoFixed, EncodingsInBothOrdersAndBack)
{
    struct Case {
        char const* what;
        std::function<bool(std::ostream&, bool)> write;
        std::function<bool(std::istream&, bool)> read_back;
        // Handed to both the writer and the reader, so each row is decoded in the order in which
        // it was encoded.
        bool little;
        char const* bytes;
    };
    // The expected bytes are written out by hand, so a writer and reader that share the same
    // mistake still fail. For example -2.5f is -1.25 * 2^1: sign bit 1, exponent field 128 and
    // fraction 0.25 give C0 20 00 00, and the little-endian row is the same four bytes reversed.
    std::vector<Case> const cases = {
        {"int 1 big", [](std::ostream& s, bool l) { return Kado::WriteIntG(s, 1, true, l); },
         [](std::istream& s, bool l) { return Kado::ReadIntG(s, nullptr, l) == 1; }, false,
         "00 00 00 01"},
        {"int 1 little", [](std::ostream& s, bool l) { return Kado::WriteIntG(s, 1, true, l); },
         [](std::istream& s, bool l) { return Kado::ReadIntG(s, nullptr, l) == 1; }, true,
         "01 00 00 00"},
        {"int -2 big", [](std::ostream& s, bool l) { return Kado::WriteIntG(s, -2, true, l); },
         [](std::istream& s, bool l) { return Kado::ReadIntG(s, nullptr, l) == -2; }, false,
         "FF FF FF FE"},
        {"short 0x1234 big",
         [](std::ostream& s, bool l) { return Kado::WriteShortG(s, 0x1234, true, l); },
         [](std::istream& s, bool l) { return Kado::ReadShortG(s, nullptr, l) == 0x1234; }, false,
         "12 34"},
        {"short 0x1234 little",
         [](std::ostream& s, bool l) { return Kado::WriteShortG(s, 0x1234, true, l); },
         [](std::istream& s, bool l) { return Kado::ReadShortG(s, nullptr, l) == 0x1234; }, true,
         "34 12"},
        {"float 1.0 big",
         [](std::ostream& s, bool l) { return Kado::WriteFloatG(s, 1.0f, true, l); },
         [](std::istream& s, bool l) { return Kado::ReadFloatG(s, nullptr, l) == 1.0f; }, false,
         "3F 80 00 00"},
        {"float -2.5 big",
         [](std::ostream& s, bool l) { return Kado::WriteFloatG(s, -2.5f, true, l); },
         [](std::istream& s, bool l) { return Kado::ReadFloatG(s, nullptr, l) == -2.5f; }, false,
         "C0 20 00 00"},
        {"float -2.5 little",
         [](std::ostream& s, bool l) { return Kado::WriteFloatG(s, -2.5f, true, l); },
         [](std::istream& s, bool l) { return Kado::ReadFloatG(s, nullptr, l) == -2.5f; }, true,
         "00 00 20 C0"},
        {"double 1.0 big",
         [](std::ostream& s, bool l) { return Kado::WriteDoubleG(s, 1.0, true, l); },
         [](std::istream& s, bool l) { return Kado::ReadDoubleG(s, nullptr, l) == 1.0; }, false,
         "3F F0 00 00 00 00 00 00"},
        {"double 1.0 little",
         [](std::ostream& s, bool l) { return Kado::WriteDoubleG(s, 1.0, true, l); },
         [](std::istream& s, bool l) { return Kado::ReadDoubleG(s, nullptr, l) == 1.0; }, true,
         "00 00 00 00 00 00 F0 3F"},
        {"char big", [](std::ostream& s, bool l) { return Kado::WriteCharG(s, 'A', true, l); },
         [](std::istream& s, bool l) { return Kado::ReadCharG(s, nullptr, l) == 'A'; }, false,
         "41"},
        {"char little", [](std::ostream& s, bool l) { return Kado::WriteCharG(s, 'A', true, l); },
         [](std::istream& s, bool l) { return Kado::ReadCharG(s, nullptr, l) == 'A'; }, true, "41"},
    };
    for (auto const& c : cases) {
        // A stringstream keeps separate read and write positions, so the read starts at the first
        // byte written. A new stream for each case keeps the bytes of one row out of the next.
        std::stringstream ss;
        EXPECT_TRUE(c.write(ss, c.little)) << c.what;
        EXPECT_EQ(hex(ss.str()), c.bytes) << c.what;
        EXPECT_TRUE(c.read_back(ss, c.little)) << c.what;
    }
}

TEST(BinaryIoFixed, ReadOrderIsTheDataOrderOnAnyHost)
{
    // The same bytes 00 00 01 00 are 0x100 = 256 read big-endian and 0x10000 = 65536 read
    // little-endian. Neither expectation depends on the host, so a swap done on the wrong kind of
    // host shows here.
    std::istringstream big(Bytes({0, 0, 1, 0}));
    EXPECT_EQ(Kado::ReadIntG(big, nullptr, false), 256);
    std::istringstream little(Bytes({0, 0, 1, 0}));
    EXPECT_EQ(Kado::ReadIntG(little, nullptr, true), 65536);
}

TEST(BinaryIoFixed, ShortReadGivesZeroOrThrows)
{
    // The second argument selects how failure is reported. With a bool pointer the call clears the
    // flag and returns 0, dropping the bytes it did get; with a null pointer it throws.
    std::istringstream a(Bytes({1, 2, 3}));
    bool ok = true;
    EXPECT_EQ(Kado::ReadIntG(a, &ok, false), 0);
    EXPECT_FALSE(ok);

    std::istringstream b(Bytes({1}));
    EXPECT_EQ(RuntimeErrorOf([&] { Kado::ReadShortG(b, nullptr, true); }), "Stream read failed");
    std::istringstream c("");
    EXPECT_EQ(RuntimeErrorOf([&] { Kado::ReadCharG(c, nullptr, true); }), "Stream read failed");
    // Seven of the eight bytes of a double: one missing byte is enough to fail the whole value.
    std::istringstream d(Bytes({1, 2, 3, 4, 5, 6, 7}));
    ok = true;
    EXPECT_EQ(Kado::ReadDoubleG(d, &ok, false), 0.0);
    EXPECT_FALSE(ok);

    std::istringstream e(Bytes({0, 0, 0, 7}));
    // Starts false to prove that a successful read sets the flag itself and does not leave the
    // caller's old value standing.
    ok = false;
    EXPECT_EQ(Kado::ReadIntG(e, &ok, false), 7);
    EXPECT_TRUE(ok);
}

TEST(BinaryIoFixed, FailedWriteRaisesOrReturnsFalse)
{
    std::ostringstream os;
    // With badbit set beforehand each write fails without any real device error. The bool after
    // the value chooses the outcome: true raises, false makes the call return false.
    os.setstate(std::ios::badbit);
    EXPECT_FALSE(Kado::WriteIntG(os, 1, false, false));
    EXPECT_FALSE(Kado::WriteDoubleG(os, 1.0, false, true));
    EXPECT_EQ(RuntimeErrorOf([&] { Kado::WriteFloatG(os, 1.0f, true, false); }),
              "Stream write failed");
    EXPECT_EQ(RuntimeErrorOf([&] { Kado::WriteIntVarG(os, 300, true); }), "Stream write failed");
    EXPECT_FALSE(Kado::WriteStringG(os, "abc", false));
}

// Seven bits go into each byte, lowest group first, and the top bit says that another byte
// follows. For 300 the low group is 0x2C, stored with the top bit as AC, and the rest is 300 >> 7
// = 2. Negative values are encoded as their 32-bit unsigned pattern, so -1 takes five bytes, the
// last carrying only the top four bits (0F).
TEST(BinaryIoVarInt, UnsignedEncodingsAndBack)
{
    struct Case {
        int value;
        char const* bytes;
    };
    Case const cases[] = {
        {0, "00"},
        {1, "01"},
        {127, "7F"},
        {128, "80 01"},
        {300, "AC 02"},
        {16384, "80 80 01"},
        {INT_MAX, "FF FF FF FF 07"},
        {-1, "FF FF FF FF 0F"},
    };
    for (auto const& c : cases) {
        std::stringstream ss;
        EXPECT_TRUE(Kado::WriteIntVarG(ss, c.value, true));
        EXPECT_EQ(hex(ss.str()), c.bytes) << c.value;
        bool ok = false;
        EXPECT_EQ(Kado::ReadIntVarG(ss, &ok), c.value);
        EXPECT_TRUE(ok);
    }
}

// The sign sits in bit 0 and the magnitude above it, and the result is then written as an unsigned
// value: -2 becomes 2 * 2 + 1 = 5, and -65 becomes 131, or 83 01. This is not the zigzag code,
// where -1 would be 01.
TEST(BinaryIoVarInt, SignedEncodingsAndBack)
{
    struct Case {
        int value;
        char const* bytes;
    };
    // INT_MIN has the magnitude 2^31, which shifted left by one leaves nothing in 32 bits, so only
    // the sign bit remains and it is stored as 01. That pattern would otherwise mean minus zero,
    // and the reader has to turn it back into INT_MIN.
    Case const cases[] = {
        {0, "00"},       {1, "02"},      {-1, "03"},
        {2, "04"},       {-2, "05"},     {64, "80 01"},
        {-64, "81 01"},  {-65, "83 01"}, {INT_MAX, "FE FF FF FF 0F"},
        {INT_MIN, "01"},
    };
    for (auto const& c : cases) {
        std::stringstream ss;
        EXPECT_TRUE(Kado::WriteSignedIntVarG(ss, c.value, true));
        EXPECT_EQ(hex(ss.str()), c.bytes) << c.value;
        EXPECT_EQ(Kado::ReadSignedIntVarG(ss, nullptr), c.value);
    }
}

TEST(BinaryIoVarInt, BitsBeyond32AreRefused)
{
    struct Case {
        std::string bytes;
        bool valid;
        int value;
    };
    // The fifth byte holds bits 28 to 34 of the value, of which only the low four fit: 0F
    // completes -1, while 1F would set bit 32. A sixth byte of 01 would set bit 35. Further groups
    // that are all zero add nothing and are accepted, even over eight bytes.
    Case const cases[] = {
        {Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x1F}), false, 0},
        {Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x0F}), true, -1},
        {Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x8F, 0x01}), false, 0},
        {Bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x00}), true, 0},
        {Bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}), true, 0},
    };
    for (auto const& c : cases) {
        std::istringstream a(c.bytes);
        // Starts as the opposite of the expected flag, so a call that never touches it fails in
        // the valid and in the invalid rows alike.
        bool ok = !c.valid;
        EXPECT_EQ(Kado::ReadIntVarG(a, &ok), c.value) << hex(c.bytes);
        EXPECT_EQ(ok, c.valid) << hex(c.bytes);
        if (!c.valid) {
            // The first read has consumed its stream, so the throwing form needs a new one. Its
            // message differs from that of a stream that ends early, which lets callers tell bad
            // data from missing data.
            std::istringstream b(c.bytes);
            EXPECT_EQ(RuntimeErrorOf([&] { Kado::ReadIntVarG(b, nullptr); }),
                      "Invalid value read from stream by 'ReadIntVarG()'");
        }
    }
}

TEST(BinaryIoVarInt, StreamEndingInsideAValueIsAReadFailure)
{
    // 0x80 and 0xAC both have the continuation bit set, so the value is unfinished when the stream
    // ends. The error is the one for a failed read, not the one for an invalid value.
    std::istringstream a(Bytes({0x80}));
    EXPECT_EQ(RuntimeErrorOf([&] { Kado::ReadIntVarG(a, nullptr); }), "Stream read failed");
    std::istringstream b(Bytes({0xAC}));
    bool ok = true;
    EXPECT_EQ(Kado::ReadSignedIntVarG(b, &ok), 0);
    EXPECT_FALSE(ok);
}

TEST(BinaryIoString, EncodingsAndBack)
{
    struct Case {
        std::string text;
        std::string prefix;
    };
    // The length goes in front as a variable-length integer, counting bytes: 200 leaves a low
    // group of 0x48, stored as C8, followed by 01.
    Case const cases[] = {
        {"abc", "03"},
        {"", "00"},
        {std::string(200, 'x'), "C8 01"},
    };
    for (auto const& c : cases) {
        std::stringstream ss;
        EXPECT_TRUE(Kado::WriteStringG(ss, c.text, true));
        EXPECT_EQ(hex(ss.str()).substr(0, c.prefix.size()), c.prefix);
        // The prefix is hex text with a space between bytes, so n bytes take 3n - 1 characters:
        // "C8 01" gives (5 + 1) / 3 = 2.
        EXPECT_EQ(ss.str().size(), c.text.size() + (c.prefix.size() + 1) / 3);
        bool ok = false;
        EXPECT_EQ(Kado::ReadStringG(ss, &ok), c.text);
        EXPECT_TRUE(ok);
    }
    std::stringstream abc;
    Kado::WriteStringG(abc, "abc", true);
    EXPECT_EQ(hex(abc.str()), "03 61 62 63");
}

TEST(BinaryIoString, EmbeddedNulCutsTheTextButConsumesAllBytes)
{
    std::stringstream ss;
    // The explicit length of 5 keeps the NUL and the letters after it in the string; built from
    // the literal alone it would end at "ab".
    Kado::WriteStringG(ss, std::string("ab\0cd", 5), true);
    Kado::WriteCharG(ss, 'Z', true, false);
    EXPECT_EQ(Kado::ReadStringG(ss, nullptr), "ab");
    // Reading Z proves that all five announced bytes were consumed. A reader that stopped at the
    // NUL would leave the stream at 'c' and misread everything that follows.
    EXPECT_EQ(Kado::ReadCharG(ss, nullptr, false), 'Z');
}

TEST(BinaryIoString, BadLengthsAreInvalidWithoutAllocating)
{
    // A negative length, lengths beyond the data in a seekable and in a
    // non-seekable stream.
    std::string const negative = Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x0F});
    // The length decodes to INT_MAX while three bytes follow. The negative one above decodes to
    // -1.
    std::string const huge = Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x07}) + "abc";
    for (std::string const& bytes : {negative, huge}) {
        std::istringstream a(bytes);
        bool ok = true;
        EXPECT_EQ(Kado::ReadStringG(a, &ok), "");
        EXPECT_FALSE(ok);
        std::istringstream b(bytes);
        EXPECT_EQ(RuntimeErrorOf([&] { Kado::ReadStringG(b, nullptr); }),
                  "Invalid string read from stream by 'ReadStringG()'");
        // The pipe cannot report how many bytes are left, so here the excessive length can only be
        // found out by reading. The result must be the same as for the seekable stream.
        PipeBuf pipe(bytes);
        std::istream c(&pipe);
        ok = true;
        EXPECT_EQ(Kado::ReadStringG(c, &ok), "");
        EXPECT_FALSE(ok);
    }
    // A string through a pipe that does hold its bytes.
    PipeBuf pipe(Bytes({3}) + "xyz");
    std::istream d(&pipe);
    EXPECT_EQ(Kado::ReadStringG(d, nullptr), "xyz");
    // The length itself missing: an empty string at once.
    std::istringstream e("");
    bool ok = true;
    EXPECT_EQ(Kado::ReadStringG(e, &ok), "");
    EXPECT_FALSE(ok);
}

TEST(BinaryIoStream, BytesLeft)
{
    std::istringstream a("abcdef");
    a.get();
    // One of six characters has been taken, so five are left. The get() that follows must return
    // 'b', which shows that measuring put the read position back.
    EXPECT_EQ(Kado::StreamBytesLeftG(a), 5);
    EXPECT_EQ(a.get(), 'b');
    PipeBuf pipe("abc");
    std::istream b(&pipe);
    // -1 means that the size is unknown, which callers must keep apart from 0, nothing left.
    EXPECT_EQ(Kado::StreamBytesLeftG(b), -1);
}

// Records beyond the size read at once, through a stream that cannot tell
// its size (a pipe): they are read in growing pieces and arrive whole, every
// value in its place.
TEST(BinaryIoStream, LargeRecordsThroughAPipeArriveWhole)
{
    // This makes 787666 elements, or 3150664 bytes at four bytes each, a little over 3 MiB. The
    // odd remainder keeps the last piece from ending on a round boundary.
    int const n = 3 * (1 << 20) / 4 + 1234;
    std::string text;
    // The pattern repeats every 23 characters, which divides no power of two, so a piece of such a
    // size put in the wrong place changes the text.
    for (int i = 0; i < 4 * n; ++i)
        text.push_back(static_cast<char>('a' + i % 23));
    std::ostringstream strings;
    Kado::WriteStringG(strings, text, true);
    // A marker after the string, to show that the read stops exactly at its end.
    Kado::WriteCharG(strings, 'Z', true, false);

    std::ostringstream ints;
    Kado::WriteIntG(ints, n, true, false);
    for (int i = 0; i < n; ++i)
        Kado::WriteIntG(ints, 7 * i - 3, true, false);

    Kado::Array<float> floats;
    floats.set_size(n);
    // Quarters of integers below 2^24 are exact in a float, so the comparison after reading can
    // ask for equality.
    for (int i = 0; i < n; ++i)
        floats[i] = static_cast<float>(i) / 4.0f;
    std::ostringstream floatBytes;
    ASSERT_TRUE(Kado::WriteBinaryVeltG(floatBytes, floats, true));

    {
        PipeBuf pipe(strings.str());
        std::istream is(&pipe);
        bool ok = false;
        // Compared inside EXPECT_TRUE, so a mismatch does not print two strings of 3 MB each.
        EXPECT_TRUE(Kado::ReadStringG(is, &ok) == text);
        EXPECT_TRUE(ok);
        EXPECT_EQ(Kado::ReadCharG(is, nullptr, false), 'Z');
    }
    {
        PipeBuf pipe(ints.str());
        std::istream is(&pipe);
        KadoLx::vector<int> vec;
        ASSERT_TRUE(Kado::read_velt_vector_select_kado(vec, is, nullptr));
        ASSERT_EQ(vec.size(), static_cast<size_t>(n));
        // Mismatches are counted and checked once; an expectation for each element could report
        // hundreds of thousands of failures.
        int wrong = 0;
        for (int i = 0; i < n; ++i)
            wrong += vec[i] != 7 * i - 3;
        EXPECT_EQ(wrong, 0);
    }
    // Both ways of reporting errors must give the same array when the data is sound.
    for (bool fThrow : {false, true}) {
        PipeBuf pipe(floatBytes.str());
        std::istream is(&pipe);
        Kado::Array<float> back;
        ASSERT_TRUE(Kado::ReadBinaryVeltG(is, back, fThrow));
        ASSERT_EQ(back.size(), static_cast<size_t>(n));
        int wrong = 0;
        for (int i = 0; i < n; ++i)
            wrong += back[i] != floats[i];
        EXPECT_EQ(wrong, 0);
    }
}

// ---------------------------------------------------------------------------
// Older-family int arrays.

TEST(BinaryIoVelt, IntArrayFile)
{
    kado_test::TempDir dir;
    std::string const three = dir.file("three");
    // A big-endian count of 3, then three big-endian ints: 1, 256 and -1.
    kado_test::write_file(three,
                          Bytes({0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 1, 0, 0xFF, 0xFF, 0xFF, 0xFF}));
    KadoLx::vector<int> vec;
    Kado::ErrorInfo err;
    ASSERT_TRUE(Kado::read_velt_file_kado(vec, three, &err));
    ASSERT_EQ(vec.size(), 3u);
    EXPECT_EQ(vec[0], 1);
    EXPECT_EQ(vec[1], 256);
    EXPECT_EQ(vec[2], -1);

    std::string const zero = dir.file("zero");
    kado_test::write_file(zero, Bytes({0, 0, 0, 0}));
    // Another name for the vector that still holds the three values read above, so its size
    // afterwards shows that a refused file leaves it alone.
    KadoLx::vector<int>& untouched = vec;
    // A count of zero is an error for this reader, reported as false with code -1. The array
    // reader ReadBinaryVeltG, tested further down, accepts it and empties its array.
    EXPECT_FALSE(Kado::read_velt_file_kado(untouched, zero, &err));
    EXPECT_EQ(err.get_code(), -1);
    // Finding the text at position 0 asks only that the message begins with it, leaving room for
    // details after it.
    EXPECT_EQ(err.get_message().find(
                  "Error while reading number vector element: vector element is zero (0)."),
              0u);
    EXPECT_EQ(untouched.size(), 3u);
    // The error record is optional: without one the call still returns false and does not throw.
    EXPECT_FALSE(Kado::read_velt_file_kado(untouched, zero, nullptr));

    std::string const short_file = dir.file("short");
    kado_test::write_file(short_file, Bytes({0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0, 2}));
    // A file that ends inside its elements throws even though an error record is passed, unlike
    // the zero count and the file that cannot be opened. Callers have to handle both kinds of
    // failure.
    EXPECT_EQ(RuntimeErrorOf([&] { Kado::read_velt_file_kado(vec, short_file, &err); }),
              "Stream read failed");

    Kado::ErrorInfo missing;
    EXPECT_FALSE(Kado::read_velt_file_kado(vec, dir.file("missing"), &missing));
    EXPECT_EQ(missing.get_message().find("Error: Status of input stream after opening (" +
                                         dir.file("missing") + ") is not \".good()\""),
              0u);
}

TEST(BinaryIoVelt, CountBeyondTheDataAllocatesNothing)
{
    // The count says 2^32 - 1 elements; two are there.
    std::string const bytes = Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 1, 0, 0, 0, 2});
    std::istringstream a(bytes);
    KadoLx::vector<int> vec;
    EXPECT_EQ(RuntimeErrorOf([&] { Kado::read_velt_vector_select_kado(vec, a, nullptr); }),
              "Stream read failed");
    // A seekable stream can be measured before anything is reserved, so the capacity must stay
    // small. Reserving for the stated count would ask for almost 16 GiB.
    EXPECT_LT(vec.capacity(), 1024u);
    PipeBuf pipe(bytes);
    std::istream b(&pipe);
    EXPECT_EQ(RuntimeErrorOf([&] { Kado::read_velt_vector_select_kado(vec, b, nullptr); }),
              "Stream read failed");
    // Through a pipe the shortage shows only once the data runs out, so a first piece may already
    // have been reserved. The bound is therefore looser, but still far below the stated count.
    EXPECT_LT(vec.capacity(), 1u << 20);

    // Through a pipe a sound array still reads.
    PipeBuf good(Bytes({0, 0, 0, 2, 0, 0, 0, 5, 0, 0, 0, 6}));
    std::istream c(&good);
    ASSERT_TRUE(Kado::read_velt_vector_select_kado(vec, c, nullptr));
    ASSERT_EQ(vec.size(), 2u);
    EXPECT_EQ(vec[1], 6);

    std::istringstream bad;
    // A stream that has failed before the call is reported through the return value and the
    // record, not by the exception used for data that ends early.
    bad.setstate(std::ios::failbit);
    Kado::ErrorInfo err;
    EXPECT_FALSE(Kado::read_velt_vector_select_kado(vec, bad, &err));
    EXPECT_EQ(err.get_message().find("Error: Status of input stream is not \".good()\""), 0u);
}

// ---------------------------------------------------------------------------
// Velt arrays of short, int, float and double.

TEST(BinaryIoVeltArray, WriteIntAndFloatArrays)
{
    Kado::Array<int> ints;
    ints.set_size(2);
    ints[0] = 1;
    ints[1] = -2;
    std::ostringstream a;
    EXPECT_TRUE(Kado::WriteBinaryVeltG(a, ints, true));
    // The count comes first and everything is big-endian whatever the host, with -2 as FF FF FF
    // FE. The last argument of the call only selects throwing.
    EXPECT_EQ(hex(a.str()), "00 00 00 02 00 00 00 01 FF FF FF FE");

    Kado::Array<float> floats;
    floats.set_size(1);
    floats[0] = -2.5f;
    std::ostringstream b;
    EXPECT_TRUE(Kado::WriteBinaryVeltG(b, floats, false));
    EXPECT_EQ(hex(b.str()), "00 00 00 01 C0 20 00 00");

    // An empty array is written as its count alone, and ReadBinaryVeltG takes that back as an
    // empty array.
    Kado::Array<float> none;
    std::ostringstream c;
    EXPECT_TRUE(Kado::WriteBinaryVeltG(c, none, true));
    EXPECT_EQ(hex(c.str()), "00 00 00 00");

    std::ostringstream broken;
    broken.setstate(std::ios::badbit);
    EXPECT_FALSE(Kado::WriteBinaryVeltG(broken, floats, false));
    EXPECT_EQ(RuntimeErrorOf([&] { Kado::WriteBinaryVeltG(broken, ints, true); }),
              "Stream write failed");
}

TEST(BinaryIoVeltArray, ReadShortFloatAndDoubleArrays)
{
    Kado::Array<short> shorts;
    std::istringstream a(Bytes({0, 0, 0, 2, 0x12, 0x34, 0xFF, 0xFE}));
    ASSERT_TRUE(Kado::ReadBinaryVeltG(a, shorts, true));
    ASSERT_EQ(shorts.size(), 2u);
    EXPECT_EQ(shorts[0], 0x1234);
    // FF FE must be sign-extended from 16 bits; taken as unsigned it would be 65534.
    EXPECT_EQ(shorts[1], -2);

    // A double array is stored as floats.
    Kado::Array<double> doubles;
    // Two elements of four bytes each, widened on reading. A reader that expected eight bytes for
    // a double would run out of data after the first.
    std::istringstream b(Bytes({0, 0, 0, 2, 0x3F, 0x80, 0, 0, 0xC0, 0x20, 0, 0}));
    ASSERT_TRUE(Kado::ReadBinaryVeltG(b, doubles, false));
    ASSERT_EQ(doubles.size(), 2u);
    EXPECT_EQ(doubles[0], 1.0);
    EXPECT_EQ(doubles[1], -2.5);

    // A count of 0 empties the array.
    Kado::Array<float> floats;
    // Filled beforehand, so the size of 0 afterwards comes from the read and not from a new array.
    floats.set_size(3);
    std::istringstream c(Bytes({0, 0, 0, 0}));
    EXPECT_TRUE(Kado::ReadBinaryVeltG(c, floats, true));
    EXPECT_EQ(floats.size(), 0u);

    // Through a pipe.
    PipeBuf pipe(Bytes({0, 0, 0, 1, 0x40, 0, 0, 0}));
    std::istream d(&pipe);
    ASSERT_TRUE(Kado::ReadBinaryVeltG(d, floats, true));
    ASSERT_EQ(floats.size(), 1u);
    EXPECT_EQ(floats[0], 2.0f);
}

TEST(BinaryIoVeltArray, BadCountsAndShortArrays)
{
    struct Case {
        char const* what;
        std::string bytes;
    };
    // In order: two of the four count bytes, a count of -2, five of the eight element bytes, and a
    // count of 2147483632 with a single element present.
    Case const cases[] = {
        {"no count", Bytes({0, 0})},
        {"negative count", Bytes({0xFF, 0xFF, 0xFF, 0xFE, 0, 0, 0, 0})},
        {"short elements", Bytes({0, 0, 0, 2, 0x3F, 0x80, 0, 0, 0xC0})},
        {"count far beyond the data", Bytes({0x7F, 0xFF, 0xFF, 0xF0, 0x3F, 0x80, 0, 0})},
    };
    for (auto const& c : cases) {
        // Each row runs over a stream that can be measured and one that cannot, since a bad count
        // may be noticed at different points in the two.
        for (bool pipe : {false, true}) {
            std::istringstream plain(c.bytes);
            PipeBuf buf(c.bytes);
            std::istream piped(&buf);
            std::istream& is = pipe ? piped : static_cast<std::istream&>(plain);
            Kado::Array<float> floats;
            EXPECT_FALSE(Kado::ReadBinaryVeltG(is, floats, false)) << c.what;
            // The last row would need about 8 GiB if its count were believed. Staying under 2^20
            // floats, or 4 MiB, shows that storage follows the data that arrives.
            EXPECT_LT(floats.capacity(), 1u << 20) << c.what;

            // New streams over the same bytes, because the first read has used up the others and
            // left them failed.
            std::istringstream plain2(c.bytes);
            PipeBuf buf2(c.bytes);
            std::istream piped2(&buf2);
            std::istream& is2 = pipe ? piped2 : static_cast<std::istream&>(plain2);
            // Only the presence of an error is asked for, not its wording, as the rows fail for
            // different reasons.
            EXPECT_NE(RuntimeErrorOf([&] { Kado::ReadBinaryVeltG(is2, floats, true); }), "")
                << c.what;
        }
    }
}

}  // namespace
