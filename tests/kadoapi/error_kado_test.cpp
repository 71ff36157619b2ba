/*
 * Pins down how errors are recorded, passed on, logged and turned into exceptions or process
 * exits, along with the status word and mutex helpers. An ErrorInfo starts empty, takes an origin
 * through set_error and gains outer context through add_info, one line per layer with the newest
 * first. The free functions do the same work on a caller's record and also log, which a LogCapture
 * created beforehand collects. DataStatus is checked bit by bit, and the mutex helpers are checked
 * for working with null.
 */
#include "error_kado.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "kado_log_capture.h"
#include "thread_kado.h"

namespace {

using Kado::DataStatus;
using Kado::ErrorInfo;

TEST(ErrorInfoTest, SetErrorBuildsOneTaggedLine)
{
    struct Case {
        char const* text;
        int code;
        char const* file;
        int line;
        // Code 0 is stored as -1, so a recorded error can't be mistaken for none.
        int expect_code;
        char const* message;
        char const* expect_file;
        int expect_line;
    };
    Case const cases[] = {
        {"cannot open", 0, "src/a", 42, -1, "cannot open [[src/a:42]]", "src/a", 42},
        {"cannot open", 5, "src/a", 0, 5, "cannot open", "<unknown>", 0},
        {"cannot open", 5, "", 42, 5, "cannot open", "<unknown>", 0},
        {"", 3, "src/a", 42, 3, "<unknown> [[src/a:42]]", "src/a", 42},
        {"a [[b:c]]", 3, "", 0, 3, "a [[b:c]]", "b", 0},
        {"x [[:7]]", 3, "", 0, 3, "x [[:7]]", "<unknown>", 0},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.message);
        ErrorInfo err;
        // Fills the record first, to show that set_error replaces all of it instead of adding to
        // it.
        err.set_error("old", 9, "old.cpp", 1);
        err.set_error(c.text, c.code, c.file, c.line);
        EXPECT_EQ(err.get_code(), c.expect_code);
        EXPECT_EQ(err.get_message(), c.message);
        EXPECT_EQ(err.get_file(), c.expect_file);
        EXPECT_EQ(err.get_line(), c.expect_line);
    }
}

TEST(ErrorInfoTest, AddInfoPrependsAndKeepsTheOrigin)
{
    ErrorInfo empty;
    // With nothing recorded yet, the context becomes the origin and gets the code -1.
    empty.add_info("context", "f.cpp", 3);
    EXPECT_EQ(empty.get_code(), -1);
    EXPECT_EQ(empty.get_message(), "context [[f.cpp:3]]");

    ErrorInfo err;
    err.set_error("origin", 7, "src/o.cpp", 10);
    err.add_info("middle", "src/m.cpp", 20);
    err.add_info("outer", "", 0);
    EXPECT_EQ(err.get_code(), 7);
    EXPECT_EQ(err.get_message(), "outer\nmiddle [[src/m.cpp:20]]\norigin [[src/o.cpp:10]]");
    // File and line still name the innermost error, which is the last line of the message.
    EXPECT_EQ(err.get_file(), "src/o.cpp");
    EXPECT_EQ(err.get_line(), 10);
}

TEST(ErrorFunctionsTest, SetAndCopyLogThroughTheDefaultLogger)
{
    kado_test::LogCapture log("DEBUG");
    ErrorInfo err;
    Kado::SetErrorSubG(err, "failed", 4, "src/f.cpp", 8);
    EXPECT_EQ(err.get_code(), 4);
    EXPECT_EQ(err.get_message(), "failed [[src/f.cpp:8]]");
    ErrorInfo copy;
    Kado::CopyErrorSubG(copy, err, "while reading", "src/g.cpp", 9);
    EXPECT_EQ(copy.get_code(), 4);
    EXPECT_EQ(copy.get_message(), "while reading [[src/g.cpp:9]]\nfailed [[src/f.cpp:8]]");
    ErrorInfo from_empty;
    Kado::CopyErrorSubG(from_empty, ErrorInfo(), "alone", "src/h.cpp", 1);
    EXPECT_EQ(from_empty.get_code(), -1);
    EXPECT_EQ(from_empty.get_message(), "alone [[src/h.cpp:1]]");
    // SetErrorSubG logs the bare text without its tag, while CopyErrorSubG logs the whole combined
    // message.
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{"failed", copy.get_message(), from_empty.get_message()}));
}

TEST(ErrorFunctionsTest, ThrowSubGLogsAndThrowsACopy)
{
    kado_test::LogCapture log;
    try {
        Kado::ThrowSubG(std::runtime_error("broken"), "src/t.cpp", 5);
        FAIL() << "no exception";
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(), "broken");
    }
    // The thrown object keeps its own type, so callers can catch the specific class.
    EXPECT_THROW(Kado::ThrowSubG(std::invalid_argument("bad"), "src/t.cpp", 6),
                 std::invalid_argument);
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"broken", "bad"}));
}

TEST(ErrorFunctionsDeathTest, ErrorSubGEndsWithStatus255)
{
    // The call ends the process, so it runs in a child; the empty pattern accepts whatever is
    // written to stderr.
    EXPECT_EXIT(Kado::ErrorSubG("fatal", "src/x.cpp", 1), ::testing::ExitedWithCode(255), "");
    EXPECT_EXIT(Kado::ExitG(3), ::testing::ExitedWithCode(3), "");
}

TEST(DataStatusTest, AssignmentKeepsModuleMarks)
{
    struct Case {
        uint32_t before;
        Kado::DataStatusValue assigned;
        uint32_t after;
    };
    // Assigning ok clears bits 1 and 4 and sets 2: 13 is 8+4+1 and becomes 8+2. Silence moves 2 to
    // 4, so 0x102 becomes 0x104. Invalid just adds bit 1, so 10 becomes 11. Higher bits such as 8
    // and 0x100 stay.
    Case const cases[] = {
        {13, Kado::dataOkE, 10}, {10, Kado::dataSilenceE, 12},       {10, Kado::dataInvalidE, 11},
        {0, Kado::dataOkE, 2},   {0x102, Kado::dataSilenceE, 0x104}, {4, Kado::dataInvalidE, 5},
    };
    for (Case const& c : cases) {
        DataStatus ds(c.before);
        ds = c.assigned;
        EXPECT_EQ(ds.get_word(), c.after) << c.before;
    }
    DataStatus ten(10);
    // The word is 8+2, so the comparison looks past the 8 that a module has set.
    EXPECT_TRUE(ten == Kado::dataOkE);
    EXPECT_FALSE(ten == Kado::dataSilenceE);
    EXPECT_TRUE(ten != Kado::dataInvalidE);
    EXPECT_EQ(sizeof(DataStatus), 4u);
}

TEST(MutexTest, LibraryMakesNoMutex)
{
    EXPECT_EQ(Kado::NewMutexG(true), nullptr);
    EXPECT_EQ(Kado::NewMutexG(false), nullptr);
    Kado::DestroyMutexG(nullptr);
    // The lock is built and destroyed around a null mutex, so code that locks needs no null check
    // of its own.
    Kado::MutexLock lock(Kado::NewMutexG(true));
}

}  // namespace
