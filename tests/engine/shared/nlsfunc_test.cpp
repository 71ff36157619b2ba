// Code page choice and the code-page aware string functions.
#include "nlsfunc.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "test_util.h"

namespace {

// Keeps LANG and SPCH_CODEPAGE as they were and leaves code page 1252 behind.
class CodePageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        save("LANG", lang_);
        save("SPCH_CODEPAGE", codepage_);
        unsetenv("LANG");
        unsetenv("SPCH_CODEPAGE");
    }
    void TearDown() override
    {
        restore("LANG", lang_);
        restore("SPCH_CODEPAGE", codepage_);
        vt_set_cp(1252);
    }
    static void setOrUnset(const char* name, const char* value)
    {
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }

private:
    struct Saved {
        bool set = false;
        std::string value;
    };
    static void save(const char* name, Saved& saved)
    {
        const char* value = std::getenv(name);
        saved.set = value != nullptr;
        if (value) saved.value = value;
    }
    static void restore(const char* name, const Saved& saved)
    {
        setOrUnset(name, saved.set ? saved.value.c_str() : nullptr);
    }
    Saved lang_, codepage_;
};

TEST_F(CodePageTest, ChoiceFromEnvironment)
{
    struct Case {
        const char* spchCodepage;
        const char* lang;
        int result;
        int codepage;
    };
    const Case cases[] = {
        {nullptr, nullptr, 1, 1252},     {nullptr, "Ja_JP", 2, 932},
        {nullptr, "ja_JP", 1, 1252},  // names are compared exactly
        {nullptr, "ja_JP.sjis", 2, 932}, {nullptr, "Zh_CN", 2, 936},
        {nullptr, "Zh_TW", 2, 950},      {nullptr, "Ko_KR", 2, 949},
        {"850", "Ja_JP", 1, 850},  // SPCH_CODEPAGE wins over LANG
        {"0", "Ko_KR", 2, 949},    // 0 does not count
        {"x", "Zh_TW", 2, 950},    // nor does a text that is no number
        {"437", "Ja_JP", 0, 0},    // a code page outside the table
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.spchCodepage ? c.spchCodepage : "-") + " / " +
                     (c.lang ? c.lang : "-"));
        setOrUnset("SPCH_CODEPAGE", c.spchCodepage);
        setOrUnset("LANG", c.lang);
        EXPECT_EQ(vt_set_cp(0), c.result);
        EXPECT_EQ(codepage, c.codepage);
    }
}

TEST_F(CodePageTest, LeadBytesFollowTheCodePage)
{
    setenv("LANG", "Ja_JP", 1);
    ASSERT_EQ(vt_set_cp(0), 2);
    EXPECT_EQ(dbcsleadbyte(0x82), 1);
    EXPECT_EQ(dbcsleadbyte(0xE0), 1);
    EXPECT_EQ(dbcsleadbyte(0xA0), 0);
    EXPECT_EQ(dbcsleadbyte(0x5C), 0);
    ASSERT_EQ(vt_set_cp(936), 2);
    EXPECT_EQ(dbcsleadbyte(0xA0), 1);
    EXPECT_EQ(dbcsleadbyte(0xFF), 0);
    ASSERT_EQ(vt_set_cp(1252), 1);
    EXPECT_EQ(dbcsleadbyte(0x82), 0);
    // The single-byte limits {256, 0, 0, 0} read literally would make the
    // NUL a lead byte, and every walk would step over the end of its text.
    EXPECT_EQ(dbcsleadbyte(0), 0);
    EXPECT_EQ(vt_stricmp("t", "T"), 0);
}

TEST_F(CodePageTest, UnknownCodePageIsChosenAgainOnNextQuery)
{
    EXPECT_EQ(vt_set_cp(437), 0);
    EXPECT_EQ(codepage, 0);
    EXPECT_EQ(vt_tolower_, vt_tolower_C);
    EXPECT_EQ(vt_get_cp(), 1252);
    EXPECT_EQ(vt_tolower_, vt_tolower_1252);
    setenv("SPCH_CODEPAGE", "850", 1);
    EXPECT_EQ(vt_get_cp(), 1252);  // kept once chosen
}

TEST_F(CodePageTest, CaseInsensitiveCompare)
{
    struct Case {
        int cp;
        const char* a;
        const char* b;
        bool equal;
    };
    const Case cases[] = {
        {1252, "\xC9t\xC9", "\xE9T\xE9", true},
        {1252, "\x8A\x9F", "\x9A\xFF", true},
        {1252, "\x90", "\x82", false},
        {850, "\x90", "\x82", true},
        {850, "\x8E\x99", "\x84\x94", true},
        {850, "\xC9", "\xE9", false},
        // A double-byte character is compared exactly: its trail byte "A"
        // is not lowered.
        {932,
         "\x82"
         "A",
         "\x82"
         "a",
         false},
        {1252,
         "\x82"
         "A",
         "\x82"
         "a",
         true},
        {932,
         "X\x82"
         "A",
         "x\x82"
         "A",
         true},
        {932, "abc", "abcd", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.cp) + ": " + kado_test::hex(c.a) + " / " +
                     kado_test::hex(c.b));
        vt_set_cp(c.cp);
        EXPECT_EQ(vt_stricmp(c.a, c.b) == 0, c.equal);
    }
    vt_set_cp(1252);
    EXPECT_LT(vt_stricmp("abc", "abd"), 0);
    EXPECT_GT(vt_stricmp("\xE9", "e"), 0);  // unsigned bytes
}

TEST_F(CodePageTest, CaseInsensitiveCompareOfAPrefix)
{
    vt_set_cp(1252);
    EXPECT_EQ(vt_strnicmp("ABCx", "abcy", 3), 0);
    EXPECT_NE(vt_strnicmp("ABCx", "abcy", 4), 0);
    EXPECT_EQ(vt_strnicmp("a", "b", 0), 0);
    EXPECT_EQ(vt_strnicmp("a", "b", -1), 0);
    EXPECT_EQ(vt_strnicmp("AB", "ab", 10), 0);  // stops at the end
    vt_set_cp(932);
    // The double-byte character that straddles n is compared by its lead.
    EXPECT_EQ(vt_strnicmp("a\x82"
                          "A",
                          "a\x82"
                          "B",
                          2),
              0);
    EXPECT_NE(vt_strnicmp("a\x82"
                          "A",
                          "a\x82"
                          "B",
                          3),
              0);
}

TEST_F(CodePageTest, TrailBytesAreNotDelimiters)
{
    vt_set_cp(932);
    // 0x95 0x5C is one character whose trail byte is a backslash.
    char text[] = "\x95\x5C/x\\y";
    EXPECT_EQ(vt_strchr(text, '\\'), text + 4);
    EXPECT_EQ(vt_strchr(text, '/'), text + 2);
    EXPECT_EQ(vt_strchr(text, 'z'), nullptr);
    EXPECT_EQ(vt_strchr(text, 0), nullptr);

    char tail[] = "a\\b/\x95\x5C";
    EXPECT_EQ(vt_strrchr(tail, '\\'), tail + 1);  // forward walk
    EXPECT_EQ(vt_strrchr(tail, '/'), tail + 3);   // backward scan
    EXPECT_EQ(vt_strrchr(tail, 0), nullptr);

    EXPECT_EQ(vt_strcspn(text, "\\"), 4u);
    EXPECT_EQ(vt_strpbrk(text, "y\\"), text + 4);
    EXPECT_EQ(vt_strpbrk(text, "\x95\x5C"), text);  // a double-byte set character
    EXPECT_EQ(vt_strspn(text, "\x95\x5C/"), 3u);
    EXPECT_EQ(vt_strspn(text, "\\"), 0u);

    vt_set_cp(1252);  // single-byte: the C functions
    EXPECT_EQ(vt_strchr(text, '\\'), text + 1);
    EXPECT_EQ(vt_strrchr(tail, '\\'), tail + 5);
}

TEST_F(CodePageTest, LoneLeadByteEndsTheText)
{
    vt_set_cp(932);
    char text[] = "AB\x82";
    EXPECT_EQ(vt_strlwr(text), text);
    EXPECT_EQ(std::string(text), "ab\x82");
    EXPECT_EQ(vt_strcspn(text, "z"), 2u);
    EXPECT_EQ(vt_strchr(text, 0x82), nullptr);

    char mixed[] =
        "A\x82"
        "Bc";
    vt_strlwr(mixed);
    EXPECT_EQ(std::string(mixed),
              "a\x82"
              "Bc");  // the trail byte stays
}

TEST_F(CodePageTest, TokensInADoubleByteCodePage)
{
    vt_set_cp(936);
    char delimiters[] = ",,,";
    EXPECT_EQ(vt_strtok(delimiters, ","), nullptr);  // only delimiters
    EXPECT_EQ(vt_strtok(nullptr, ","), nullptr);

    // 0x81 0x2C is one character whose trail byte is a comma.
    char text[] =
        ",a,\x81\x2C,,b\xA1\xA1"
        "c,";
    const char* tokens[] = {"a", "\x81\x2C", "b", "c"};
    char* token = vt_strtok(text, ",\xA1\xA1");
    for (const char* want : tokens) {
        ASSERT_NE(token, nullptr) << want;
        EXPECT_EQ(std::string(token), want);
        token = vt_strtok(nullptr, ",\xA1\xA1");
    }
    EXPECT_EQ(token, nullptr);
    EXPECT_EQ(vt_strtok(nullptr, ","), nullptr);

    char empty[] = "";
    EXPECT_EQ(vt_strtok(empty, ","), nullptr);
}

// The code-page tables against the codecs of an independent checker.
TEST_F(CodePageTest, TablesMatchTheCodecs)
{
    kado_test::TempDir dir;
    struct Case {
        const char* kind;
        const unsigned char* table;
    };
    const Case cases[] = {{"tolower1252", vt_tolower_1252}, {"tolower850", vt_tolower_850}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        std::string file = dir.file(c.kind);
        kado_test::write_file(file, std::string(reinterpret_cast<const char*>(c.table), 256));
        EXPECT_EQ(kado_test::run_python("tools/codepage_tables.py", {c.kind, file}), 0);
    }

    for (int c = 0; c < 256; ++c) {
        int want = (c >= 'A' && c <= 'Z') ? c + 0x20 : c;
        EXPECT_EQ(vt_tolower_C[c], want) << c;
    }
}

}  // namespace
