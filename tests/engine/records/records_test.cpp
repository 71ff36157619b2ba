// The common ground of the record classes at the bounds of their buffers
// and ranges: paths built whole or not at all, values cut to their buffers
// without splitting a double-byte character, and numbers read with range
// checks.
#include "records.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>

#include "nlsfunc.h"

namespace {
namespace records_bounds {

TEST(RecordsTest, PathsAreBuiltWholeOrNotAtAll)
{
    struct Case {
        size_t size;
        bool whole;
    };
    // "ab/cd" takes five characters and the NUL.
    for (Case c : {Case{7, true}, Case{6, true}, Case{5, false}, Case{1, false}}) {
        char buffer[8];
        std::memset(buffer, 'x', sizeof(buffer));
        EXPECT_EQ(formatPath(buffer, c.size, "%s/%s", "ab", "cd"), c.whole) << c.size;
        // A cut path would name another file: the buffer is emptied.
        EXPECT_STREQ(buffer, c.whole ? "ab/cd" : "") << c.size;
    }
    EXPECT_FALSE(formatPath(nullptr, 0, "%s", "a"));
}

class CopyValueTest : public ::testing::Test {
protected:
    void TearDown() override { vt_set_cp(1252); }
};

TEST_F(CopyValueTest, ValuesAreCutToTheirBufferWithoutSplittingACharacter)
{
    // In code page 932 0x82 leads a double-byte character.
    const std::string pair = "\x82\xa0";
    struct Case {
        int codepage;
        std::string value;
        size_t size;
        std::string copied;
    };
    const Case cases[] = {
        {1252, "abcd", 5, "abcd"},
        {1252, "abcde", 5, "abcd"},
        {1252, "abc", 1, ""},
        {1252, "a\x82\xa0", 3, "a\x82"},  // single-byte: any byte may end it
        {932, "ab" + pair, 5, "ab" + pair},
        {932, "abc" + pair, 5, "abc"},  // the pair would end one past the room
        {932, "ab" + pair + "c", 5, "ab" + pair},
        {932, pair, 2, ""},
        {932, "a\x82", 5, "a\x82"},  // a lead byte at the end stands alone
    };
    for (const Case& c : cases) {
        vt_set_cp(c.codepage);
        char buffer[16];
        std::memset(buffer, 'x', sizeof(buffer));
        copyValue(buffer, c.size, c.value.c_str());
        EXPECT_EQ(std::string(buffer), c.copied) << c.codepage << " " << c.size;
    }
    char buffer[4] = "xyz";
    copyValue(buffer, sizeof(buffer), nullptr);
    EXPECT_STREQ(buffer, "");
    copyValue(buffer, 0, "a");  // no room at all: nothing is written
    EXPECT_STREQ(buffer, "");
}

TEST(RecordsTest, NumbersOutsideTheirRangeReadAsZero)
{
    struct Case {
        const char* text;
        long long minimum, maximum;
        long long value;
    };
    const Case cases[] = {
        {"32767", INT16_MIN, INT16_MAX, 32767},
        {"32768", INT16_MIN, INT16_MAX, 0},
        {"-32768", INT16_MIN, INT16_MAX, -32768},
        {"-32769", INT16_MIN, INT16_MAX, 0},
        {"2147483647", INT_MIN, INT_MAX, INT_MAX},
        {"2147483648", INT_MIN, INT_MAX, 0},
        {"-2147483648", INT_MIN, INT_MAX, INT_MIN},
        {"  +12abc", 0, 99, 12},
        {"\t-3", -5, 5, -3},
        {"99", 1, 99, 99},
        {"100", 1, 99, 0},
        {"0", 1, 99, 0},
        {"abc", -5, 5, 0},
        {"-", -5, 5, 0},
        {"", -5, 5, 0},
        {nullptr, -5, 5, 0},
        // Digits beyond any record's range never wrap into it.
        {"18446744073709551617", INT_MIN, INT_MAX, 0},
        {"99999999999999999999999999999999999999", 0, 99, 0},
        {"4294967295", 0, 0xffffffffLL, 0xffffffffLL},
        {"4294967296", 0, 0xffffffffLL, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(decimalValue(c.text, c.minimum, c.maximum), c.value)
            << (c.text ? c.text : "null");
}

}  // namespace records_bounds
}  // namespace
