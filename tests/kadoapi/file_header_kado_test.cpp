// The library file header: its bytes, what the reader accepts and refuses.
#include "file_header_kado.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "byte_stream_util.h"
#include "kado_log_capture.h"
#include "test_util.h"

using kado_test::Bytes;
using kado_test::hex;

namespace {

std::string const kExample =
    "9A 30 00 18 76 65 63 74 6F 72 5F 66 6C 6F 61 74 00 01 00 00 00 00 00 00";

// A header put together by hand: magic, byte order, size (big endian), type,
// version, parameter text, padding.
std::string RawHeader(char order, int size, std::string const& type, std::string const& params,
                      int padding)
{
    std::string s = Bytes({0x9A, order, (size >> 8) & 0xFF, size & 0xFF});
    if (order == '1') std::swap(s[2], s[3]);
    s += type;
    s.push_back('\0');
    s.push_back('\1');
    s += params;
    s.push_back('\0');
    s.append(static_cast<size_t>(padding), '\0');
    return s;
}

// The first line of an error message without its location tag.
std::string Text(Kado::ErrorInfo const& err)
{
    std::string const m = err.get_message();
    return m.substr(0, m.find(" [["));
}

TEST(FileHeaderWrite, ExampleBytesInBothOrders)
{
    std::ostringstream big;
    Kado::ErrorInfo err;
    ASSERT_TRUE(Kado::write_header(big, "vector_float", 1, false, nullptr, &err));
    EXPECT_EQ(hex(big.str()), kExample);

    std::ostringstream little;
    Kado::ParamSet empty;
    ASSERT_TRUE(Kado::write_header(little, "vector_float", 1, true, &empty, &err));
    EXPECT_EQ(hex(little.str()).substr(0, 11), "9A 31 18 00");
    EXPECT_EQ(little.str().size(), 24u);

    std::istringstream back(little.str());
    std::string type;
    bool isLittle = false;
    ASSERT_TRUE(Kado::read_header(back, type, isLittle, nullptr, &err));
    EXPECT_EQ(type, "vector_float");
    EXPECT_TRUE(isLittle);
    EXPECT_EQ(back.tellg(), 24);
}

TEST(FileHeaderWrite, SizesAndPadding)
{
    struct Case {
        std::string type;
        int size;
        size_t padding;
    };
    // 1 + 1 + 1 + 5 = 8: no padding; 12 + 1 + 1 + 5 = 19: five bytes.
    Case const cases[] = {
        {"x", 8, 0}, {"vector_float", 24, 5}, {"ab", 16, 7}, {std::string(256, 't'), 264, 1}};
    for (auto const& c : cases) {
        Kado::FileHeader header;
        ASSERT_TRUE(header.build(c.type, 3, Kado::endianBigE, Kado::ParamSet()));
        EXPECT_EQ(header.size(), c.size);
        EXPECT_EQ(header.get_size_field(), c.size);
        EXPECT_EQ(header.get_padding().size(), c.padding);

        std::stringstream ss;
        ASSERT_TRUE(header.write(ss, c.type, 3, false, Kado::ParamSet()));
        EXPECT_EQ(ss.str().size(), static_cast<size_t>(c.size));
        Kado::FileHeader back;
        ASSERT_TRUE(back.read(ss)) << back.get_error_info().get_message();
        EXPECT_EQ(back.get_type(), c.type);
        EXPECT_EQ(back.get_version(), 3);
        EXPECT_EQ(back.get_size_field(), c.size);
    }
    Kado::FileHeader byDefault;
    ASSERT_TRUE(byDefault.build("x", 1, Kado::endianDefaultE, Kado::ParamSet()));
    EXPECT_EQ(byDefault.is_little_endian(), Kado::IsLittleEndian());
}

TEST(FileHeaderWrite, RefusedBuilds)
{
    struct Case {
        std::string type;
        Kado::EndianType endian;
        std::string message;
    };
    Case const cases[] = {
        {std::string(257, 't'), Kado::endianBigE,
         "Error: Object Type and Format string (" + std::string(257, 't') +
             ") is too long: (257) instead of (256) character max. "},
        {"", Kado::endianLittleE, "Error: Object Type and Format string is empty."},
        {"x", static_cast<Kado::EndianType>(3),
         "Error: File endianness specified by user is neither big endian nor little endian."},
    };
    for (auto const& c : cases) {
        Kado::FileHeader header;
        EXPECT_FALSE(header.build(c.type, 1, c.endian, Kado::ParamSet()));
        EXPECT_EQ(header.get_error_info().get_code(), -1);
        EXPECT_EQ(Text(header.get_error_info()), c.message);

        std::ostringstream os;
        Kado::FileHeader writer;
        EXPECT_FALSE(writer.write(os, c.type, 1, c.endian, Kado::ParamSet()));
        EXPECT_EQ(Text(writer.get_error_info()), c.message);
        EXPECT_EQ(os.str(), "");
    }
    std::ostringstream os;
    Kado::ErrorInfo err;
    EXPECT_FALSE(Kado::write_header(os, "", 1, true, nullptr, &err));
    EXPECT_EQ(Text(err), "Error: Object Type and Format string is empty.");
}

TEST(FileHeaderWrite, HeaderBeyond16BitsIsRefused)
{
    Kado::ParamSet params;
    params.insert("big", std::string(70000, 'v'));
    std::ostringstream os;
    Kado::ErrorInfo err;
    EXPECT_FALSE(Kado::write_header(os, "vector_float", 1, false, &params, &err));
    EXPECT_EQ(Text(err).find("Error: File header is too long:"), 0u) << err.get_message();
    EXPECT_EQ(os.str(), "");
}

TEST(FileHeaderWrite, BadStreams)
{
    std::ostringstream os;
    os.setstate(std::ios::failbit);
    Kado::ErrorInfo err;
    EXPECT_FALSE(Kado::write_header(os, "vector_float", 1, false, nullptr, &err));
    EXPECT_EQ(Text(err), "Error: Status of output stream is not \".good()\"");
    Kado::FileHeader header;
    EXPECT_FALSE(header.write(os, "vector_float", 1, false, Kado::ParamSet()));
    EXPECT_EQ(Text(header.get_error_info()), "Output stream status is not \".good()\".");
}

TEST(FileHeaderRead, ParametersRoundTrip)
{
    Kado::ParamSet params;
    params.insert("rate", "100");
    params.insert("name", "a \"quoted\" text; with = signs");
    params.insert("block.key", "x");
    std::stringstream ss;
    Kado::ErrorInfo err;
    ASSERT_TRUE(Kado::write_header(ss, "matrix_float", 1, true, &params, &err))
        << err.get_message();
    EXPECT_EQ(ss.str().size() % 8, 0u);
    ss << "BODY";

    Kado::ParamSet back;
    back.insert("stale", "1");
    std::string type;
    bool little = false;
    ASSERT_TRUE(Kado::read_header(ss, type, little, &back, &err)) << err.get_message();
    EXPECT_EQ(type, "matrix_float");
    EXPECT_TRUE(little);
    std::string value;
    EXPECT_TRUE(back.find("rate", value));
    EXPECT_EQ(value, "100");
    EXPECT_TRUE(back.find("name", value));
    EXPECT_EQ(value, "a \"quoted\" text; with = signs");
    EXPECT_TRUE(back.find("block.key", value));
    EXPECT_EQ(value, "x");
    EXPECT_FALSE(back.find("stale", value));
    std::string body;
    ss >> body;
    EXPECT_EQ(body, "BODY");
}

TEST(FileHeaderRead, RefusedHeaders)
{
    struct Case {
        char const* what;
        std::string bytes;
        std::string message;
    };
    std::string const tooLongType =
        Bytes({0x9A, '0', 0x01, 0x10}) + std::string(257, 't') + Bytes({0, 1, 0});
    Case const cases[] = {
        {"magic", Bytes({0x9B, '0', 0, 0x18}),
         "Error: Current stream is not a Kado formated stream. Magic number (155) instead of "
         "(154)."},
        {"endian tag", Bytes({0x9A, '2', 0, 0x18, 'x', 0, 1, 0}),
         "Error: Endian tag should be \"0\" or \"1\" and not (\"2\")."},
        {"type without NUL", tooLongType,
         "Read error: String for Object Type and Format cannot be read properly. The \\0 character "
         "has not "
         "occured in the first (256) characters read."},
        {"size below the fixed part", RawHeader('0', 6, "vector_float", "", 5),
         "Read error: the number of character read (18) is greater than header size (6) from file "
         "header."},
        {"parameter text without NUL",
         RawHeader('0', 24, "vector_float", "a=1;", 0).substr(0, 22) + "xyz",
         "Error: String for ParamSet cannot be read properly. The \\0 character was not found in "
         "the first (6) "
         "characters read."},
        {"parameter text cut before its NUL, no padding",
         RawHeader('0', 24, "vector_float", "a=12;", 0).substr(0, 23),
         "Error: String for ParamSet cannot be read properly. The stream ended before its \\0 "
         "character."},
        {"parameter text cut before its NUL, padding due",
         RawHeader('0', 24, "vector_float", "a=1;", 1).substr(0, 22),
         "Error: String for ParamSet cannot be read properly. The stream ended before its \\0 "
         "character."},
        {"size one block too large, no body", RawHeader('0', 32, "vector_float", "", 5),
         "Error while removing null character padding (5) out of a total of (13)."},
        {"empty stream", "", "Error: Input stream cannot be read from."},
    };
    for (auto const& c : cases) {
        std::istringstream is(c.bytes);
        Kado::FileHeader header;
        EXPECT_FALSE(header.read(is)) << c.what;
        EXPECT_EQ(header.get_error_info().get_code(), -1) << c.what;
        EXPECT_EQ(Text(header.get_error_info()), c.message) << c.what;

        std::istringstream again(c.bytes);
        Kado::ErrorInfo err;
        std::string type = "unchanged";
        bool little = false;
        EXPECT_FALSE(Kado::read_header(again, type, little, nullptr, &err)) << c.what;
        EXPECT_EQ(Text(err), c.message) << c.what;
        EXPECT_EQ(type, "unchanged") << c.what;
    }
}

TEST(FileHeaderRead, WrongMagicConsumesNothing)
{
    std::istringstream is(Bytes({0x41, 0x42}));
    Kado::FileHeader header;
    EXPECT_FALSE(header.read(is));
    EXPECT_EQ(is.tellg(), 0);
    EXPECT_EQ(is.get(), 0x41);
}

TEST(FileHeaderRead, DeclaredPaddingIsReadWhenThere)
{
    // The size claims one more block; the eight body bytes after the header
    // are taken as padding, whatever their values.
    std::string const bytes = RawHeader('0', 32, "vector_float", "", 5) + "ABCDEFGH";
    std::istringstream is(bytes);
    Kado::FileHeader header;
    ASSERT_TRUE(header.read(is)) << header.get_error_info().get_message();
    EXPECT_EQ(header.get_padding().size(), 13u);
    EXPECT_EQ(is.tellg(), 32);
}

TEST(FileHeaderRead, NulRightAfterTheRoomIsRefusedBySize)
{
    // Room for 8 characters of parameter text; the NUL comes after exactly
    // eight: both size messages are recorded, the second one stays.
    std::string const bytes = RawHeader('0', 16, "ab", "a=1;b=22", 0);
    std::istringstream is(bytes);
    Kado::FileHeader header;
    EXPECT_FALSE(header.read(is));
    EXPECT_EQ(Text(header.get_error_info()),
              "Error: Mismatch between size of header read (17) and size of header from header "
              "file (16).");
}

TEST(FileHeaderRead, StreamEndingInsideFixedFieldsThrows)
{
    std::string const cut[] = {Bytes({0x9A}), Bytes({0x9A, '0', 0}),
                               Bytes({0x9A, '0', 0, 0x18, 'v', 'e'})};
    for (std::string const& bytes : cut) {
        std::istringstream is(bytes);
        Kado::FileHeader header;
        try {
            header.read(is);
            ADD_FAILURE() << hex(bytes);
        } catch (std::runtime_error const& e) {
            EXPECT_STREQ(e.what(), "Stream read failed");
        }
    }
}

TEST(FileHeaderRead, UnparsableParameterTextIsAnError)
{
    std::string const bytes = RawHeader('0', 16, "x", "a = (;", 2);
    std::istringstream is(bytes);
    Kado::ParamSet params;
    std::string type;
    bool little = true;
    Kado::ErrorInfo err;
    EXPECT_FALSE(Kado::read_header(is, type, little, &params, &err));
    EXPECT_EQ(Text(err).find("Error: ParamSet string of file header cannot be parsed: "), 0u)
        << err.get_message();
}

TEST(FileHeaderFile, ReadFileHeaderAndOpenFile)
{
    kado_test::TempDir dir;
    std::string const name = dir.file("obj");
    std::string type;
    bool little = true;
    Kado::ParamSet params;
    Kado::ErrorInfo err;
    EXPECT_FALSE(Kado::read_file_header_kado(name, type, little, params, &err));
    EXPECT_EQ(Text(err),
              "Error: Status of input stream after opening (" + name + ") is not \".good()\"");

    {
        std::fstream fs;
        Kado::ErrorInfo openErr;
        ASSERT_TRUE(Kado::OpenFileG(fs, name, std::ios::out | std::ios::binary | std::ios::trunc,
                                    &openErr));
        Kado::ParamSet p;
        p.insert("k", "v");
        ASSERT_TRUE(Kado::write_header(fs, "vector_int", 2, false, &p, &openErr));
    }
    ASSERT_TRUE(Kado::read_file_header_kado(name, type, little, params, &err)) << err.get_message();
    EXPECT_EQ(type, "vector_int");
    EXPECT_FALSE(little);
    std::string value;
    EXPECT_TRUE(params.find("k", value));
    EXPECT_EQ(value, "v");

    std::fstream missing;
    Kado::ErrorInfo openErr;
    std::string const absent = dir.file("no/such/file");
    EXPECT_FALSE(Kado::OpenFileG(missing, absent, std::ios::in, &openErr));
    EXPECT_EQ(openErr.get_code(), 11);
    EXPECT_EQ(Text(openErr), "Failed to open file: " + absent);

    kado_test::LogCapture log("ERROR");
    std::fstream missing2;
    EXPECT_FALSE(Kado::OpenFileG(missing2, absent, std::ios::in, nullptr));
    std::vector<std::string> const lines = log.messages();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("Failed to open file: " + absent), std::string::npos);
}

}  // namespace
