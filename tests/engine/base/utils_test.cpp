// Build information, saturating addition and the string hash, the hash also
// against the independent reference tools/string_hash.py.
#include "utils.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

TEST(UtilsTest, BuildInformation)
{
    const char* const* info = blddate();
    ASSERT_NE(info, nullptr);
    EXPECT_THAT(info[0], ::testing::MatchesRegex("[0-2][0-9]:[0-5][0-9]:[0-6][0-9]"));
    EXPECT_THAT(info[1], ::testing::MatchesRegex(
                             "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 1-3][0-9] "
                             "[0-9][0-9][0-9][0-9]"));
    EXPECT_THAT(info[2], ::testing::MatchesRegex("@[A-Za-z0-9.-]+"));
    EXPECT_STREQ(info[3], "");
    EXPECT_STREQ(info[4], "KADO");
    EXPECT_EQ(blddate(), info);
}

TEST(UtilsTest, AdditionSaturatesAtTheShortRange)
{
    struct Case {
        short a, b, sum;
    };
    const Case cases[] = {
        {30000, 10000, 32767}, {-30000, -10000, -32768}, {-5, 3, -2},
        {32767, 1, 32767},     {-32768, -1, -32768},     {32767, -32768, -1},
        {16384, 16383, 32767}, {-16384, -16384, -32768}, {0, 0, 0},
        {32767, 32767, 32767}, {-32768, -32768, -32768}, {100, -100, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(iadd(c.a, c.b), c.sum) << c.a << " + " << c.b;
}

std::string hashText()
{
    std::string text;
    for (int i = 0; i < 100; ++i)
        text += char(i * 73 + 29);  // high bytes too
    return text;
}

struct HashCase {
    int start, length;
};

// Hashes of the first `length` bytes of text from `start`, by
// tools/string_hash.py.
std::vector<int> hashInPython(const std::string& text, const std::vector<HashCase>& cases)
{
    kado_test::TempDir dir;
    kado_test::write_file(dir.file("text"), text);
    std::vector<std::string> args{dir.file("text")};
    for (const HashCase& c : cases)
        args.push_back(std::to_string(c.start) + "," + std::to_string(c.length));
    std::vector<int> out;
    std::string printed;
    if (kado_test::run_python("tools/string_hash.py", args, printed) < 0) return out;
    std::istringstream values(printed);
    int value;
    while (values >> value)
        out.push_back(value);
    return out;
}

TEST(UtilsTest, HashAgreesWithTheIndependentHash)
{
    const std::string text = hashText();
    // 1 byte: one group padded in front; 7: one whole group; 8: a padded
    // group and a whole one; 100: the constants cycle.  Start 31 reaches the
    // last constant used.
    std::vector<HashCase> cases;
    for (int start : {0, 1, 17, 31, -3})
        for (int length : {1, 6, 7, 8, 14, 15, 100})
            cases.push_back({start, length});
    std::vector<int> expected = hashInPython(text, cases);
    ASSERT_EQ(expected.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(ghashr(cases[i].length, text.data(), cases[i].start), expected[i])
            << "start " << cases[i].start << ", length " << cases[i].length;
}

TEST(UtilsTest, HashStartAndLength)
{
    const std::string text = hashText();
    // Stored hashes depend on the constants: a known answer pins them.
    EXPECT_EQ(ghashr(11, "engine.dict", 0), 188870025);
    // Only start & 31 counts.
    for (int length : {1, 8, 100}) {
        EXPECT_EQ(ghashr(length, text.data(), 33), ghashr(length, text.data(), 1));
        EXPECT_EQ(ghashr(length, text.data(), -1), ghashr(length, text.data(), 31));
    }
    EXPECT_NE(ghashr(100, text.data(), 1), ghashr(100, text.data(), 2));
    // A short text is padded in front with zeros.
    EXPECT_EQ(ghashr(1, "x", 5), ghashr(7, std::string(6, '\0').append("x").data(), 5));
    EXPECT_EQ(ghashr(0, text.data(), 0), 0);
    EXPECT_EQ(ghashr(-7, text.data(), 0), 0);
    EXPECT_EQ(ghashr(0, nullptr, 0), 0);
}

}  // namespace
