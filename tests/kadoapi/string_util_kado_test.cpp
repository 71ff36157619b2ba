// Escaping, word wrapping, trimming, splitting and joining.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "array_kado.h"
#include "string_util_kado.h"
#include "vector_kadolx.h"

using namespace Kado;

namespace {

// The output starts with old content, so a caller can tell a result that was cleared or replaced
// from one that was left alone or appended to.
std::string Unescape(const std::string& text, bool* ok)
{
    std::string out = "previous";
    *ok = ConvertStringFromCFormatG(text, out);
    return out;
}

}  // namespace

TEST(StringUtilEscape, EachByteClass)
{
    struct Case {
        // Strings and not char pointers, so that an entry built with an explicit length can hold a
        // byte 0.
        std::string in, out;
    } cases[] = {
        {"\a\b\t\n\v\f\r", "\\a\\b\\t\\n\\v\\f\\r"},
        {"\"'?\\", "\\\"\\'\\?\\\\"},
        {"plain text ~!", "plain text ~!"},
        {std::string(1, '\x01'), "\\001"},
        {std::string(1, '\xe9'), "\\351"},
        {std::string(1, '\x7f'), "\\177"},
        {std::string(1, '\x1f'), "\\037"},
        {std::string("ab\0cd", 5), "ab"},  // read up to the first byte 0
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.out, ConvertStringToCFormatG(c.in)) << c.out;
}

TEST(StringUtilEscape, RoundTripOfEveryNonZeroByte)
{
    std::string all;
    // The counter is an int because a char could not reach 256. It starts at 1 since a byte 0
    // would end the text being escaped.
    for (int b = 1; b < 256; ++b)
        all += static_cast<char>(b);
    bool ok = false;
    // Escaped bytes above 127 must come back as the same char values, whether or not char is
    // signed on the platform.
    EXPECT_EQ(all, Unescape(ConvertStringToCFormatG(all), &ok));
    EXPECT_TRUE(ok);
}

// A client's text shown in a log record: only what could end or garble the
// record is escaped.
TEST(StringUtilShown, ControlBytesAndTheBackslash)
{
    // The form differs from ConvertStringToCFormatG: control bytes become two hex digits, a byte 0
    // is shown as \x00 without ending the text, and quotes and bytes such as 0xe9 pass unchanged.
    // The backslash is doubled so that a real one cannot be mistaken for the start of an escape.
    struct Case {
        std::string in, out;
    } const cases[] = {
        {"g\nforged", "g\\x0aforged"},
        {"\r\t\x1b[2J", "\\x0d\\x09\\x1b[2J"},
        {std::string("a\0b", 3), "a\\x00b"},
        {"\x7f", "\\x7f"},
        {"back\\slash", "back\\\\slash"},
        {"\"quoted\" 'it' ? ~ \xe9", "\"quoted\" 'it' ? ~ \xe9"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.out, ShownTextG(c.in)) << c.out;
}

TEST(StringUtilUnescape, Decodes)
{
    // In "\1234" the digits 123 in octal are 83, the letter S, and the 4 stays as text. A hex
    // escape ends at the first character that is not a hex digit, so "\x4G" is byte 4 followed by
    // G. An unknown escape such as "\q" gives the character itself.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"\\377", "\xff"},
        {"\\1234", "S4"},  // three octal digits at most
        {"\\x41z", "Az"},
        {"\\x4G", std::string("\x04") + "G"},
        {"\\xfF", "\xff"},
        {"\\q", "q"},
        {"a\\\nb", "ab"},  // line continuation
        {"\\a\\b\\f\\n\\r\\t\\v", "\a\b\f\n\r\t\v"},
        {"\\\"\\'\\?\\\\", "\"'?\\"},
        {"ab\\0cd", "ab"},  // a decoded byte 0 ends the result
        {"", ""},
    };
    for (const Case& c : cases) {
        // Starts with the opposite of the expected result, so the call has to set it.
        bool ok = false;
        EXPECT_EQ(c.out, Unescape(c.in, &ok)) << c.in;
        EXPECT_TRUE(ok) << c.in;
    }
}

TEST(StringUtilUnescape, FailuresEmptyTheOutput)
{
    // Octal 400 is 256, one more than a byte holds. The others end after a lone backslash or have
    // no hex digit after \x. In the last one the bad escape follows a decoded byte 0, which shows
    // that the rest of the input is still checked.
    for (const char* in : {"\\400", "abc\\", "\\x", "\\xg", "ok\\0\\400"}) {
        bool ok = true;
        EXPECT_EQ("", Unescape(in, &ok)) << in;
        EXPECT_FALSE(ok) << in;
    }
}

TEST(StringUtilPrintLines, WrapsWithLineEndAndIndent)
{
    std::ostringstream os;
    // The line end " \" is written before the break and three spaces of indent after it. The
    // returned value is the column reached: 3 of indent plus 2 letters is 5.
    const int col = PrintLinesG(os, "aa bb", 3, 0, false, false, " \\", 4);
    EXPECT_EQ("aa \\\n   bb", os.str());
    EXPECT_EQ(5, col);
}

TEST(StringUtilPrintLines, LongWordGoesOnItsOwnLine)
{
    std::ostringstream os;
    // Without an indent and with the last line ended, the returned column is 0. Runs of spaces in
    // the input are not copied.
    const int col = PrintLinesG(os, "  abcdefgh  x ", 0, 0, false, true, "", 4);
    // The break comes before the long word although the line is empty.
    EXPECT_EQ("\nabcdefgh\nx\n", os.str());
    EXPECT_EQ(0, col);
}

TEST(StringUtilPrintLines, ContinuesFromColumnAndEndsLastLine)
{
    std::ostringstream os;
    // Output continues at column 5, so a space separates the first word from what is already
    // there. The six characters reach column 11, well within 20, and no break is needed.
    EXPECT_EQ(0, PrintLinesG(os, "ab cd", 0, 5, true, true, "", 20));
    EXPECT_EQ(" ab cd\n", os.str());

    std::ostringstream empty;
    // A text without words writes nothing at all, not even the line end that was asked for.
    EXPECT_EQ(0, PrintLinesG(empty, " \t ", 2, 0, false, true, "", 20));
    EXPECT_EQ("", empty.str());
}

namespace {

// Length of the first line written when wrapping many 9-character words
// under the given COLUMNS value and width; used as an exit code so that
// each case runs in a fresh process (the terminal width is read once).
int FirstLineUnder(const char* columns, int width)
{
    if (columns)
        setenv("COLUMNS", columns, 1);
    else
        unsetenv("COLUMNS");
    std::string text;
    // The 300 characters are longer than every width tested, so the first line end found is a wrap
    // and not the end of the text.
    for (int i = 0; i < 30; ++i)
        text += "123456789 ";
    std::ostringstream os;
    PrintLinesG(os, text, 0, 0, false, true, "", width);
    // The position must stay below 256 to survive as an exit code; the largest one expected is 99.
    return static_cast<int>(os.str().find('\n'));
}

}  // namespace

TEST(StringUtilPrintLinesDeathTest, TerminalWidthFromColumns)
{
    // This style starts the test program anew for each child, so the terminal width has not been
    // read yet when the case runs.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A line of k words takes 10k - 1 characters: width 80 holds 8 words (79), 98 holds 9 (89),
    // 100 holds 10 (99) and 30 holds 3 (29). A width of zero or less is added to the terminal's
    // columns, so 100 with -2 gives 98.
    struct Case {
        const char* columns;
        int width;
        int first_line;
    } cases[] = {
        {nullptr, 0, 79},                   // 80 columns: 8 words
        {"100", -2, 89},                    // 98
        {"100", 0, 99},                     // 100
        {"12", 0, 79},                      // below 20: 80
        {"abc", 0, 79},   {"100x", 0, 79},  // characters after the number
        {"0x64", 0, 99},                    // C integer syntax
        {"100", 30, 29},                    // a positive width is used as it is
    };
    for (const Case& c : cases) {
        EXPECT_EXIT(std::_Exit(FirstLineUnder(c.columns, c.width)),
                    ::testing::ExitedWithCode(c.first_line), "")
            << (c.columns ? c.columns : "(unset)") << " width " << c.width;
    }
}

TEST(StringUtilPrintLinesDeathTest, ColumnsIsReadOncePerProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Both calls run in one child. If COLUMNS were read again, the second would give 39, four
    // words in 40 columns, and not 99.
    EXPECT_EXIT(
        {
            FirstLineUnder("100", 0);
            std::_Exit(FirstLineUnder("40", 0));
        },
        ::testing::ExitedWithCode(99), "");
}

TEST(StringUtilStrip, OuterWhiteSpaceOnly)
{
    EXPECT_EQ("a \t b", StripOuterSpacesG(" \t\n\v\f\ra \t b\r\n "));
    EXPECT_EQ("", StripOuterSpacesG(" \t\n"));
    EXPECT_EQ("", StripOuterSpacesG(""));
    // Reading stops at the byte 0, and the space before it then counts as outer space and is
    // removed.
    EXPECT_EQ("x", StripOuterSpacesG(std::string(" x \0 y", 6)));
}

TEST(StringUtilSplit, BothContainers)
{
    // Delimiter 0 splits at white space. Any other delimiter splits at that character, strips each
    // piece and drops the empty ones: "a + + b" has a blank middle piece and gives just a and b,
    // while "a b" keeps its inner space.
    struct Case {
        std::string text;
        int delimiter;
        std::vector<std::string> out;
    } cases[] = {
        {"  one\ttwo  ", 0, {"one", "two"}},
        {"", 0, {}},
        {" ", 0, {}},
        {"a + + b", '+', {"a", "b"}},
        {" + ", '+', {}},
        {"x+", '+', {"x"}},
        {" a b + c ", '+', {"a b", "c"}},
        {std::string("a b\0c", 5), 0, {"a", "b"}},
    };
    for (const Case& c : cases) {
        Array<std::string> arr;
        arr.set_size(1);
        // The old element must disappear, even for inputs that give no pieces: the output is
        // replaced, not extended.
        arr[0] = "stale";
        ASSERT_EQ(static_cast<int>(c.out.size()), SplitStringBySpacesG(c.text, arr, c.delimiter))
            << c.text;
        // An assertion and not an expectation, because the loop below indexes the array by the
        // expected size.
        ASSERT_EQ(c.out.size(), static_cast<size_t>(arr.size()));
        for (size_t i = 0; i < c.out.size(); ++i)
            EXPECT_EQ(c.out[i], arr[static_cast<int>(i)]);

        // The same contract for the other container type, again starting with a stale element.
        KadoLx::vector<std::string> vec;
        vec.push_back("stale");
        ASSERT_EQ(static_cast<int>(c.out.size()), SplitStringBySpacesG(c.text, vec, c.delimiter));
        ASSERT_EQ(c.out.size(), static_cast<size_t>(vec.size()));
        for (size_t i = 0; i < c.out.size(); ++i)
            EXPECT_EQ(c.out[i], vec.at(static_cast<unsigned>(i)));
    }
}

TEST(StringUtilJoin, SeparatorBetweenNeighboursOnly)
{
    std::vector<std::string> v = {"a", "b", "c"};
    EXPECT_EQ("a+b+c", JoinStringsG(v.begin(), v.end(), "+"));
    EXPECT_EQ("a", JoinStringsG(v.begin(), v.begin() + 1, "+"));
    // An empty range gives an empty text, without a separator.
    EXPECT_EQ("", JoinStringsG(v.begin(), v.begin(), "+"));
}

namespace {

// Counts its own destructions through a counter owned by the caller, which must outlive the
// object.
struct Counted {
    explicit Counted(int* p) : pcount(p) {}
    ~Counted() { ++*pcount; }
    int* pcount;
};

}  // namespace

TEST(PtrAuto, OwnsOneObject)
{
    int deleted = 0;
    {
        PtrAuto<Counted> p(new Counted(&deleted));
        // Deleting the old object first would leave p with a dangling pointer here.
        p = p.get();  // storing the same pointer keeps it
        EXPECT_EQ(0, deleted);
        // Storing a different pointer deletes the first object at once; the second goes when p
        // leaves the scope, which makes two.
        p = new Counted(&deleted);
        EXPECT_EQ(1, deleted);
        EXPECT_TRUE(static_cast<bool>(p));
    }
    EXPECT_EQ(2, deleted);

    PtrAuto<Counted> empty;
    EXPECT_FALSE(static_cast<bool>(empty));
    EXPECT_DEATH((void)*empty, "ptyM");
}
