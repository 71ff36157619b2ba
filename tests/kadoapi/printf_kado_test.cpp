/*
 * Checks the stream-style formatter by feeding values with << into a printf-like pattern and
 * comparing the resulting text. Each value fills the next field of the pattern, and the literal
 * text between fields is copied along the way. Expected texts are either written out by hand or
 * taken from std::snprintf, where the result depends on the platform or is very long. The cursor
 * calls that split a pattern into fields and text are also tested directly, and misuse is run in
 * child processes because it ends the process.
 */
#include "printf_kado.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Kado::Printf;
using Kado::SPrintf;

// An unscoped enum local to the test, to show that a user's own enum is accepted by "%d" and
// written as its number.
enum RunOption { runStepE = 0, runIdleE = 1 };

TEST(SPrintfTest, FormatsValuesThroughTheirFields)
{
    struct Case {
        // Deferred so that each formatter is built, filled and converted to a string inside the
        // checking loop.
        std::function<std::string()> make;
        char const* expect;
    };
    // Narrow conversions keep the low bits: 321 - 256 = 65 gives "A" for "%c", and 70000 - 65536 =
    // 4464 for "%hd". "%_" follows the type of the value, so char(65) gives "A" where "%d" gives
    // "65". With too few values the text stops before the first unfilled field, hence "a=1 b=".
    Case const cases[] = {
        {[] { return std::string(SPrintf("n=%d, x=%5.2f%%") << 3 << 3.14159); }, "n=3, x= 3.14%"},
        {[] { return std::string(SPrintf("100%%")); }, "100%"},
        {[] { return std::string(SPrintf("%_") << 2.5); }, "2.5"},
        {[] { return std::string(SPrintf("%_") << 2.5f); }, "2.5"},
        {[] { return std::string(SPrintf("%_") << char(65)); }, "A"},
        {[] { return std::string(SPrintf("%_") << static_cast<unsigned char>(66)); }, "B"},
        {[] { return std::string(SPrintf("%d") << char(65)); }, "65"},
        {[] { return std::string(SPrintf("%b") << 0); }, "false"},
        {[] { return std::string(SPrintf("%-6b|") << 1); }, "true  |"},
        {[] { return std::string(SPrintf("%b") << true); }, "true"},
        {[] { return std::string(SPrintf("%lb") << 7L); }, "true"},
        {[] { return std::string(SPrintf("%c") << 321); }, "A"},
        {[] { return std::string(SPrintf("%x") << 255); }, "ff"},
        {[] { return std::string(SPrintf("%lu") << 4000000000UL); }, "4000000000"},
        {[] { return std::string(SPrintf("%ld") << LONG_MIN); }, "-9223372036854775808"},
        {[] { return std::string(SPrintf("%ld") << -5); }, "-5"},
        {[] { return std::string(SPrintf("%hd") << 70000); }, "4464"},
        {[] { return std::string(SPrintf("%u") << static_cast<unsigned short>(65535)); }, "65535"},
        {[] { return std::string(SPrintf("%d") << static_cast<signed char>(-3)); }, "-3"},
        {[] { return std::string(SPrintf("%Lf") << 1.5); }, "1.500000"},
        {[] { return std::string(SPrintf("%e") << 2.5f); }, "2.500000e+00"},
        {[] { return std::string(SPrintf("a=%d b=%d") << 1); }, "a=1 b="},
        {[] { return std::string(SPrintf("[%s|%5s|%-4s]") << "x" << std::string("ab") << "c"); },
         "[x|   ab|c   ]"},
        {[] { return std::string(SPrintf("%s") << static_cast<char const*>(nullptr)); }, "(null)"},
        {[] { return std::string(SPrintf("%d %_") << Kado::statusEofE << Kado::statusOkE); },
         "-1 1"},
        {[] { return std::string(SPrintf("%d") << runIdleE); }, "1"},
        {[] { return std::string(SPrintf("%200s") << "x").substr(195); }, "    x"},
        {[] { return std::to_string(std::string(SPrintf("%200s") << "x").size()); }, "200"},
        // A text longer than the text buffer, through a field with a width.
        {[] { return std::string(SPrintf("[%5s]") << std::string(3000, 'y')).substr(2995); },
         "yyyyyy]"},
        {[] {
             // The 3000 letters plus the two brackets make 3002; the width of 5 is a minimum and
             // cuts nothing.
             return std::to_string(std::string(SPrintf("[%5s]") << std::string(3000, 'y')).size());
         },
         "3002"},
    };
    for (Case const& c : cases)
        EXPECT_EQ(c.make(), c.expect);
}

// A real number's text grows with its value past the number buffer (a
// parameter of 1e200 logged through "%f" once ended the process).
TEST(SPrintfTest, LargeRealsAreWrittenWhole)
{
    // DBL_MAX has 309 integer digits, so with the point, six decimals and a sign its text still
    // fits in 400 bytes.
    std::vector<char> expect(400);
    // 1e127 is the shortest case: at least 127 integer digits and seven more characters, so it is
    // past the limit checked below.
    for (double value : {1e200, -1e300, 1e127, DBL_MAX}) {
        int n = std::snprintf(expect.data(), expect.size(), "%f", value);
        ASSERT_GT(n, 127);
        EXPECT_EQ(std::string(SPrintf("%f") << value), std::string(expect.data(), n));
        // Widening a double to long double is exact, so the digits must equal those of the "%f"
        // text.
        EXPECT_EQ(std::string(SPrintf("<%Lf>") << static_cast<long double>(value)),
                  "<" + std::string(expect.data(), n) + ">");
    }
    EXPECT_EQ(std::string(SPrintf("%e") << 1e200), "1.000000e+200");
}

TEST(SPrintfTest, PointersUseTheLibraryNotation)
{
    int x = 0;
    char buffer[64];
    // The notation of "%p" is left to the C library, so the expected text comes from the same
    // library and not from a literal.
    std::snprintf(buffer, sizeof(buffer), "%p", static_cast<void*>(&x));
    EXPECT_EQ(std::string(SPrintf("%p") << &x), buffer);
    EXPECT_EQ(std::string(SPrintf("%p") << static_cast<void const*>(&x)), buffer);
}

TEST(SPrintfTest, CursorParsesFieldsAndLiteralText)
{
    // The literal text before the first field is already in str() after construction, with "%%"
    // reduced to one percent sign.
    SPrintf s("ab%%c%-+ 0#12.3ld rest%_%");
    EXPECT_EQ(s.str(), "ab%c");
    int conversion = 0, size = 0;
    std::string field;
    // The field comes back whole, with flags, width and precision, while the conversion letter and
    // the size letter are also given separately.
    ASSERT_TRUE(s.FFormatNextRef(&conversion, &size, field));
    EXPECT_EQ(field, "%-+ 0#12.3ld");
    EXPECT_EQ(conversion, 'd');
    EXPECT_EQ(size, 'l');
    std::string text;
    EXPECT_TRUE(s.FScanTextRef(text));
    EXPECT_EQ(text, " rest");
    // Both number outputs may be null when the caller wants only the field's text.
    ASSERT_TRUE(s.FFormatNextRef(nullptr, nullptr, field));
    EXPECT_EQ(field, "%_");
    EXPECT_FALSE(s.FScanTextRef(text));

    SPrintf done("x");
    // The failed call must also clear the field, which still holds "%_" from the cursor above.
    EXPECT_FALSE(done.FFormatNextRef(&conversion, &size, field));
    EXPECT_EQ(field, "");
}

TEST(PrintfTest, WritesToItsStream)
{
    std::ostringstream os;
    Printf(os, "v=%d, s=%s.") << 4 << std::string("t");
    EXPECT_EQ(os.str(), "v=4, s=t.");
}

TEST(FormatStringTest, FormatsAnyLength)
{
    EXPECT_EQ(Kado::FormatStringG("%d-%s", 7, "x"), "7-x");
    std::string big(1000, 'q');
    EXPECT_EQ(Kado::FormatStringG("<%s>", big.c_str()), "<" + big + ">");
}

// Misuse ends the process with status 255.
TEST(SPrintfDeathTest, MisuseIsFatal)
{
    struct Case {
        std::function<void()> run;
        char const* name;
    };
    // A width of 200 is fatal for "%d" here, while the same width on "%s" is accepted in the table
    // of the first test.
    Case const cases[] = {
        {[] { SPrintf("no fields") << 1; }, "value without a field"},
        {[] { SPrintf("%lf") << 1.0; }, "%lf with a double"},
        {[] { SPrintf("%5") << 1; }, "trailing %5"},
        {[] { SPrintf("%d") << 1.5; }, "%d with a double"},
        {[] { SPrintf("%s") << 1; }, "%s with an int"},
        {[] { SPrintf("%d") << std::string("x"); }, "%d with a string"},
        {[] { SPrintf("%Ld") << 1; }, "%Ld with an int"},
        {[] { SPrintf("%*d") << 1; }, "asterisk"},
        {[] { SPrintf("%200d") << 1; }, "longer than the number buffer"},
        {[] { SPrintf("%n") << 1; }, "%n"},
        {[] { SPrintf("%s") << static_cast<void const*>(nullptr); }, "%s with a pointer"},
        {[] { Printf(std::cerr, "x") << 1; }, "Printf value without a field"},
    };
    for (Case const& c : cases) {
        // EXPECT_EXIT runs the call in a child process, so the loop goes on after each exit. The
        // empty pattern accepts whatever is written to the error stream.
        EXPECT_EXIT(c.run(), ::testing::ExitedWithCode(255), "") << c.name;
    }
}

}  // namespace
