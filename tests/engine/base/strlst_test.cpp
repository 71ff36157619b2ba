// String lists and the tokenizers.
#include "strlst.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "nlsfunc.h"
#include "stretok.h"

namespace {

TEST(StrLstTest, AddBeforeInitializeIsRefused)
{
    StrLst list;
    EXPECT_EQ(list.Add("a"), -1);
    EXPECT_EQ(list.Size(), 0);
    EXPECT_EQ(list.Member(0), nullptr);
    EXPECT_EQ(list.List(), nullptr);
    ASSERT_EQ(list.Initialize(0, 8), 0);
    EXPECT_EQ(list.Add("a"), -1);  // no pointer slots
}

TEST(StrLstTest, GrowsKeepingEveryString)
{
    StrLst list;
    ASSERT_EQ(list.Initialize(2, 4), 0);
    const std::string longer(40, 'L');  // longer than the whole pool
    const std::vector<std::string> texts = {"one", "", "three", longer, "five"};
    for (const std::string& text : texts)
        ASSERT_EQ(list.Add(text.c_str()), 0);
    ASSERT_EQ(list.Size(), (int)texts.size());
    char** all = list.List();
    ASSERT_NE(all, nullptr);
    for (size_t i = 0; i < texts.size(); ++i) {
        EXPECT_STREQ(list.Member((int)i), texts[i].c_str());
        EXPECT_EQ(all[i], list.Member((int)i));
    }
    EXPECT_EQ(list.Member((int)texts.size()), nullptr);
    EXPECT_EQ(list.Member(-1), nullptr);

    EXPECT_EQ(list.Clear(), 0);
    EXPECT_EQ(list.List(), nullptr);
    ASSERT_EQ(list.Add("again"), 0);
    EXPECT_EQ(list.Size(), 1);
    EXPECT_STREQ(list.Member(0), "again");

    ASSERT_EQ(list.Initialize(1, 1), 0);  // starts over
    EXPECT_EQ(list.Size(), 0);
    ASSERT_EQ(list.Add("x"), 0);
    EXPECT_STREQ(list.Member(0), "x");
}

// Every token stretok returns for text, and checks that stretokn counts
// the same number.
std::vector<std::string> tokens(const std::string& text, const char* delims, const char* quotes)
{
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('\0');
    std::vector<std::string> out;
    char* cursor = buffer.data();
    while (char* token = stretok(&cursor, delims, quotes)) {
        out.push_back(token);
        if (out.size() > text.size()) break;
    }
    EXPECT_EQ(cursor, nullptr);
    EXPECT_EQ(stretokn(text.c_str(), delims, quotes), (int)out.size()) << text;
    return out;
}

TEST(StretokTest, Table)
{
    vt_set_cp(1252);
    struct Case {
        const char* text;
        const char* quotes;
        std::vector<std::string> tokens;
    };
    const Case cases[] = {
        {"a,,b", nullptr, {"a", "b"}},
        {" a b ", nullptr, {"a", "b"}},
        {",, ,", nullptr, {}},
        {"", nullptr, {}},
        {"\"a,b\",c", "\"", {"a,b", "c"}},                    // delimiters kept inside quotes
        {"\"say \"\"hi\"\"\" x", "\"", {"say \"hi\"", "x"}},  // doubled quotes made single
        {"\"\"", "\"", {""}},                                 // an empty quoted token
        {"\"open,b", "\"", {"\"open", "b"}},                  // never closed
        {"\"ab\"c,d", "\"", {"\"ab\"c", "d"}},                // closing quote followed by a letter
        {"\"a,b\"c", "\"", {"\"a", "b\"c"}},
        {"'x' \"y\"", "'\"", {"x", "y"}},
        {"\"a\"b", nullptr, {"\"a\"b"}},  // no quotes given
        // Doubled quotes after a token that is not quoted whole stay as they
        // are: they belong to later tokens.
        {"\"x,\"\"y,\"\"", "\"", {"\"x", "\"\"y", ""}},
        {"\"a\"\"b\"c,\"d\"", "\"", {"\"a\"\"b\"c", "d"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(tokens(c.text, ", ", c.quotes), c.tokens);
    }
    EXPECT_EQ(stretokn(nullptr, ",", nullptr), 0);
    char* none = nullptr;
    EXPECT_EQ(stretok(&none, ",", nullptr), nullptr);
}

TEST(StretokTest, CursorAfterEachToken)
{
    char text[] = "ab,,cd";
    char* cursor = text;
    EXPECT_STREQ(stretok(&cursor, ",", nullptr), "ab");
    EXPECT_EQ(cursor, text + 3);
    EXPECT_STREQ(stretok(&cursor, ",", nullptr), "cd");
    EXPECT_EQ(cursor, nullptr);
    EXPECT_EQ(stretok(&cursor, ",", nullptr), nullptr);

    char only[] = ",,,";
    cursor = only;
    EXPECT_EQ(stretok(&cursor, ",", nullptr), nullptr);
    EXPECT_EQ(cursor, nullptr);
}

TEST(StretokTest, TrailBytesDoNotSplit)
{
    // In code page 932, "\x81\x5c" is one character whose trail byte is "\".
    vt_set_cp(932);
    EXPECT_EQ(tokens("a\x81\x5c"
                     "b\\c",
                     "\\", "\""),
              (std::vector<std::string>{"a\x81\x5c"
                                        "b",
                                        "c"}));
    vt_set_cp(1252);
    EXPECT_EQ(tokens("a\x81\x5c"
                     "b\\c",
                     "\\", "\""),
              (std::vector<std::string>{"a\x81", "b", "c"}));
}

}  // namespace
