#include "ucv.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string to_utf8(const char* page, const std::string& bytes, int out_size = 64)
{
    ucv_cs_t cs = ucv_cs_new(page);
    if (!cs) return "<no converter>";
    // One guard byte past the room given.
    std::string out(static_cast<size_t>(out_size) + 1, '\x7F');
    int n = ucv_to_utf8(cs, bytes.c_str(), static_cast<int>(bytes.size()), &out[0], out_size);
    ucv_cs_free(cs);
    if (out[static_cast<size_t>(out_size)] != '\x7F') return "<written past the room>";
    if (n < 0) return "<error>";
    if (out[static_cast<size_t>(n)] != '\0') return "<no NUL>";
    out.resize(static_cast<size_t>(n));
    return out;
}

TEST(CodeSet, CodePagesConvertToUtf8)
{
    struct Case {
        const char* page;
        std::string in;
        std::string out;
    } cases[] = {
        {"1252", "\xE9", "\xC3\xA9"},        {"850", "\x82", "\xC3\xA9"},
        {"1252", "\x80", "\xE2\x82\xAC"},     // euro sign
        {"932", "\x82\xA0", "\xE3\x81\x82"},  // hiragana a
        {"936", "\xC4\xE3", "\xE4\xBD\xA0"},  // ni
        {"949", "\xB0\xA1", "\xEA\xB0\x80"},  // ga
        {"950", "\xA4\xA4", "\xE4\xB8\xAD"},  // zhong
        {"1252", "plain", "plain"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(to_utf8(c.page, c.in), c.out) << c.page;
}

TEST(CodeSet, UnknownCodeSetGivesNoConverter)
{
    EXPECT_EQ(ucv_cs_new("99999"), nullptr);
    EXPECT_EQ(ucv_cs_new(""), nullptr);
    EXPECT_EQ(ucv_cs_new(nullptr), nullptr);
}

TEST(CodeSet, OutputIsCutAtACharacterBoundary)
{
    // Four e-acute (two bytes each) into room for 5 bytes and the NUL.
    EXPECT_EQ(to_utf8("1252", "\xE9\xE9\xE9\xE9", 6), "\xC3\xA9\xC3\xA9");
    // Exactly the room with the NUL, and one byte short of it.
    struct Case {
        const char* page;
        std::string in;
        int out_size;
        std::string out;
    } cases[] = {
        {"1252", "\xE9\xE9\xE9", 7, "\xC3\xA9\xC3\xA9\xC3\xA9"},
        {"1252", "\xE9\xE9\xE9", 6, "\xC3\xA9\xC3\xA9"},
        {"1252", "\x80", 4, "\xE2\x82\xAC"},
        {"1252", "\x80", 3, ""},
        {"1252", "abc", 4, "abc"},
        {"1252", "abc", 3, "ab"},
        {"1252", "abc", 1, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(to_utf8(c.page, c.in, c.out_size), c.out) << c.in << " into " << c.out_size;
}

TEST(CodeSet, InvalidBytesBecomeQuestionMarks)
{
    EXPECT_EQ(to_utf8("932", std::string("a\x82") + "b", 64).substr(0, 1), "a");
    EXPECT_EQ(to_utf8("UTF-8", "x\xFFy"), "x?y");
}

// What comes out is UTF-8 of the Unicode range whatever the input holds:
// the old forms of five and six bytes and the values past U+10FFFF, which
// a UTF-8 input may carry, are bytes that do not convert.
TEST(CodeSet, OnlyUnicodeRangeUtf8ComesOut)
{
    struct Case {
        const char* name;
        std::string in;
        int out_size;
        std::string out;
    } cases[] = {
        {"highest character", "\xF4\x8F\xBF\xBF", 64, "\xF4\x8F\xBF\xBF"},
        {"one past it",
         "a\xF4\x90\x80\x80"
         "b",
         64, "a????b"},
        {"lead byte F5", "\xF5\x80\x80\x80", 64, "????"},
        {"five bytes", "\xF8\x88\x80\x80\x80", 64, "?????"},
        {"six bytes",
         "\xFC\x84\x80\x80\x80\x80"
         "z",
         64, "??????z"},
        // Cut where the room ends: never part of a sequence.
        {"five bytes cut", "a\xF8\x88\x80\x80\x80", 3, "a?"},
        {"six bytes cut", "\xFC\x84\x80\x80\x80\x80", 4, "???"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(to_utf8("UTF-8", c.in, c.out_size), c.out) << c.name;
}

// A character cut by the end of the input is bytes that do not convert:
// each becomes "?", and nothing is read past the length given.
TEST(CodeSet, InputCutInsideACharacter)
{
    struct Case {
        const char* name;
        const char* page;
        std::string in;
        std::string out;
    } cases[] = {
        {"double-byte lead byte", "932", "a\x82", "a?"},
        {"lead byte of 936", "936", "\xC4\xE3\xC4", "\xE4\xBD\xA0?"},
        {"three-byte UTF-8 cut after two", "UTF-8", "x\xE3\x81", "x??"},
        {"four-byte UTF-8 cut after three", "UTF-8", "\xF0\x9F\x98", "???"},
        {"shift sequence cut", "ISO-2022-JP", "ab\x1B$", "ab?$"},
        {"double-byte character after a shift, cut", "ISO-2022-JP", "\x1B$B\x30", "?"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(to_utf8(c.page, c.in), c.out) << c.name;

    // The length given ends the input, even inside a character or before a
    // NUL: the bytes after it are not looked at.
    ucv_cs_t cs = ucv_cs_new("932");
    ASSERT_NE(cs, nullptr);
    char out[16];
    EXPECT_EQ(ucv_to_utf8(cs, "a\x82\xA0", 2, out, sizeof out), 2);
    EXPECT_STREQ(out, "a?");
    EXPECT_EQ(ucv_to_utf8(cs, "abc", 0, out, sizeof out), 0);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(ucv_to_utf8(cs, "ab\0cd", -1, out, sizeof out), 2);
    ucv_cs_free(cs);
}

// Longer texts go through the converter in several rounds: nothing is lost
// or doubled where one round ends, and the room still bounds the result.
TEST(CodeSet, LongTextsConvertWhole)
{
    std::string in;
    std::string want;
    for (int i = 0; i < 400; ++i) {
        in += i % 97 == 5 ? "\x81" : "\xE9";  // 0x81 does not convert in 1252
        want += i % 97 == 5 ? "?" : "\xC3\xA9";
    }
    EXPECT_EQ(to_utf8("1252", in, 1024), want);
    EXPECT_EQ(to_utf8("1252", in, static_cast<int>(want.size()) + 1), want);
    EXPECT_EQ(to_utf8("1252", in, static_cast<int>(want.size())), want.substr(0, want.size() - 2));
    EXPECT_EQ(to_utf8("1252", in, 300), want.substr(0, 298));
}

TEST(CodeSet, BadArgumentsAreRefused)
{
    ucv_cs_t cs = ucv_cs_new("1252");
    ASSERT_NE(cs, nullptr);
    char out[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(ucv_to_utf8(nullptr, "a", -1, out, sizeof out), -1);
    EXPECT_EQ(ucv_to_utf8(cs, nullptr, -1, out, sizeof out), -1);
    EXPECT_EQ(ucv_to_utf8(cs, "a", -1, nullptr, 4), -1);
    EXPECT_EQ(ucv_to_utf8(cs, "a", -1, out, 0), -1);
    EXPECT_EQ(ucv_to_utf8(cs, "a", -1, out, -5), -1);
    EXPECT_EQ(out[0], 'x');  // nothing written
    ucv_cs_free(cs);
    ucv_cs_free(nullptr);
}

TEST(CodeSet, DefaultCodeSetIsNeverFreed)
{
    ucv_cs_t def = ucv_get_def_cs();
    ASSERT_NE(def, nullptr);
    ucv_cs_free(def);
    EXPECT_EQ(ucv_get_def_cs(), def);
    char out[16];
    EXPECT_EQ(ucv_to_utf8(def, "abc", -1, out, sizeof out), 3);
}

TEST(CodeSet, CataloguePathGrowsAtTheFront)
{
    std::string before = ucv_get_nlspath();
    ASSERT_EQ(ucv_prepend_nlspath("/opt/x/msg_cat/%L/%N.cat"), 0);
    std::string after = ucv_get_nlspath();
    EXPECT_EQ(after.rfind("/opt/x/msg_cat/%L/%N.cat", 0), 0u);
    if (!before.empty()) {
        EXPECT_EQ(after.substr(after.size() - before.size()), before);
    }
    EXPECT_EQ(ucv_set_dir("/opt/x/codeset/"), 0);
    EXPECT_STREQ(ucv_get_dir(), "/opt/x/codeset/");
}

}  // namespace
