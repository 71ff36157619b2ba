// Time-stamp files: the line formats, the opening rules and the failures
// of opening and writing.
#include "stamper.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "test_util.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

const char kOpenFailure[] = "Stamper: Unable to open stamping file [";

int count(const std::string& text, const std::string& part)
{
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

class StamperTest : public ::testing::Test {
protected:
    kado_test::TempDir dir_;
    std::string path_ = dir_.file("stamps.txt");
    Stamper stamper_;
};

TEST_F(StamperTest, NothingIsWrittenBeforeAFileIsNamed)
{
    CaptureStderr();
    EXPECT_EQ(stamper_.Event("start", "%d\n", 1), -1);
    EXPECT_EQ(stamper_.Time_Zero("start", 1), -1);
    EXPECT_EQ(stamper_.Open(), -1);
    EXPECT_EQ(stamper_.Continue("more\n"), -1);
    EXPECT_EQ(stamper_.Flush(), 0);
    EXPECT_EQ(stamper_.Close(), 0);
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(stamper_.state(), Stamper::NOT_OPENED);
}

TEST_F(StamperTest, LinesKeepTheirColumns)
{
    ASSERT_EQ(stamper_.Use_File(path_.c_str()), 0);
    // Continuing needs an open file; it does not open one.
    EXPECT_EQ(stamper_.Continue("early\n"), -1);
    EXPECT_EQ(stamper_.Time_Zero("start", 42), 0);
    EXPECT_EQ(stamper_.state(), Stamper::OPEN);
    EXPECT_EQ(stamper_.Event("decode", "%d words\n", 3), 8);
    EXPECT_EQ(stamper_.Continue("and %s\n", "more"), 9);
    EXPECT_EQ(stamper_.Event("a-very-long-label", "x"), 1);
    EXPECT_EQ(stamper_.Flush(), 0);
    EXPECT_EQ(stamper_.Close(), 0);
    EXPECT_EQ(stamper_.state(), Stamper::CLOSED);

    std::istringstream lines(kado_test::read_file(path_));
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(line, "          42    start   time zero");
    ASSERT_TRUE(std::getline(lines, line));
    // Ticks right-aligned in 12 columns, the label in 8, three blanks.
    ASSERT_EQ(line.size(), 12u + 1 + 8 + 3 + 7);
    EXPECT_EQ(line.substr(12), "   decode   3 words");
    unsigned long first = std::strtoul(line.substr(0, 12).c_str(), nullptr, 10);
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(line, "and more");
    ASSERT_TRUE(std::getline(lines, line));
    // A longer label widens its column.
    EXPECT_EQ(line.substr(12), " a-very-long-label   x");
    EXPECT_GE(std::strtoul(line.substr(0, 12).c_str(), nullptr, 10), first);
    EXPECT_FALSE(std::getline(lines, line));

    // A closed stamper opens the file anew, emptied.
    EXPECT_EQ(stamper_.Event("again", "\n"), 1);
    EXPECT_EQ(stamper_.Close(), 0);
    EXPECT_EQ(count(kado_test::read_file(path_), "\n"), 1);
}

TEST_F(StamperTest, AFailedOpenIsReportedAndRetried)
{
    const std::string missing = dir_.file("no/such/dir/stamps.txt");
    ASSERT_EQ(stamper_.Use_File(missing.c_str()), 0);
    CaptureStderr();
    EXPECT_EQ(stamper_.Event("start", "x\n"), -1);
    EXPECT_EQ(stamper_.state(), Stamper::FAILED);
    EXPECT_EQ(stamper_.Time_Zero("start", 1), -1);
    EXPECT_EQ(stamper_.Continue("x\n"), -1);
    std::string errors = GetCapturedStderr();
    EXPECT_EQ(count(errors, kOpenFailure + missing + "]\n"), 2) << errors;

    // Once the name can be opened the next call succeeds.
    ASSERT_EQ(stamper_.Use_File(path_.c_str()), 0);
    EXPECT_EQ(stamper_.Time_Zero("start", 7), 0);
    EXPECT_EQ(stamper_.Close(), 0);
    EXPECT_EQ(kado_test::read_file(path_), "           7    start   time zero\n");
}

TEST_F(StamperTest, AFailedFlushMarksTheStamperFailed)
{
    ASSERT_EQ(stamper_.Use_File("/dev/full"), 0);
    ASSERT_EQ(stamper_.Event("start", "text\n"), 5);
    EXPECT_NE(stamper_.Flush(), 0);
    EXPECT_EQ(stamper_.state(), Stamper::FAILED);
    EXPECT_EQ(stamper_.Continue("more\n"), -1);
    // The next event opens the file anew and writes into its buffer again.
    EXPECT_EQ(stamper_.Event("again", "text\n"), 5);
    EXPECT_EQ(stamper_.state(), Stamper::OPEN);
    EXPECT_NE(stamper_.Close(), 0);
    EXPECT_EQ(stamper_.state(), Stamper::FAILED);
}

// A write that fails for a full disk (here a file-size limit) ends the
// line in progress; the next stamp opens the file again without emptying
// it: the lines stamped before stay, the cut line goes, the new line
// follows them whole.
TEST_F(StamperTest, AFailedWriteKeepsTheLinesStampedBefore)
{
    ASSERT_EQ(stamper_.Use_File(path_.c_str()), 0);
    ASSERT_EQ(stamper_.Time_Zero("start", 1), 0);
    ASSERT_EQ(stamper_.Event("first", "kept\n"), 5);
    ASSERT_EQ(stamper_.Flush(), 0);
    const std::string before = kado_test::read_file(path_);
    ASSERT_EQ(count(before, "\n"), 2);

    const std::string longer(100, 'x');
    int flushed = 0;
    {
        kado_test::FileSizeLimit limit(before.size() + 20);
        ASSERT_TRUE(limit.set());
        stamper_.Event("cut", "%s\n", longer.c_str());
        flushed = stamper_.Flush();
    }
    EXPECT_NE(flushed, 0);
    EXPECT_EQ(stamper_.state(), Stamper::FAILED);

    EXPECT_EQ(stamper_.Event("after", "again\n"), 6);
    EXPECT_EQ(stamper_.Close(), 0);
    const std::string after = kado_test::read_file(path_);
    ASSERT_EQ(after.compare(0, before.size(), before), 0) << after;
    std::string rest = after.substr(before.size());
    EXPECT_EQ(count(rest, "\n"), 1) << rest;
    EXPECT_EQ(rest.find('x'), std::string::npos) << rest;
    EXPECT_EQ(rest.substr(12), "    after   again\n");

    // The same when the failure comes with the close, whose write is the
    // last.  (After the good close above, the next stamp opens the file
    // emptied, a new study.)
    ASSERT_EQ(stamper_.Event("again", "more\n"), 5);
    ASSERT_EQ(stamper_.Flush(), 0);
    const std::string second = kado_test::read_file(path_);
    ASSERT_EQ(count(second, "\n"), 1) << second;
    int closed = 0;
    {
        kado_test::FileSizeLimit limit(second.size() + 4);
        ASSERT_TRUE(limit.set());
        stamper_.Event("cut", "%s\n", longer.c_str());
        closed = stamper_.Close();
    }
    EXPECT_NE(closed, 0);
    EXPECT_EQ(stamper_.Event("last", "one\n"), 4);
    EXPECT_EQ(stamper_.Close(), 0);
    const std::string last = kado_test::read_file(path_);
    ASSERT_EQ(last.compare(0, second.size(), second), 0) << last;
    rest = last.substr(second.size());
    EXPECT_EQ(count(rest, "\n"), 1) << rest;
    EXPECT_EQ(rest.substr(12), "     last   one\n");
}

}  // namespace
