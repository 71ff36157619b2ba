#include "tlk.h"
#include "tlk_capture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

class ToolkitTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        TlkCloseToolkit();
        tlk::stop_capture();
    }
    kado_test::TempDir dir_;
};

TEST_F(ToolkitTest, WithoutPropertiesFileThereIsNoObject)
{
    TlkCloseToolkit();
    EXPECT_EQ(TlkOpenToolkit(dir_.file("missing.properties").c_str()), -1);
    EXPECT_EQ(TlkGetObject("myLog", 0), nullptr);
    EXPECT_EQ(TlkLogText(nullptr, "%s", TLK_TYPE_TEXT, "dropped", 0), -1);
}

TEST_F(ToolkitTest, TypedTextRecordBecomesOneLine)
{
    kado_test::write_file(dir_.file("log.properties"), "# toolkit\nfile = out.log\n");
    ASSERT_EQ(TlkOpenToolkit(dir_.file("log.properties").c_str()), 0);
    TlkObject object = TlkGetObject("myLog", 0);
    ASSERT_NE(object, nullptr);
    tlk::start_capture();

    TlkLogText(object, "#%s#|%s|%d|%f", TLK_TYPE_TEXT, "comp", TLK_TYPE_TEXT, "name", TLK_TYPE_INT,
               42, TLK_TYPE_DOUBLE, 2.5, 0);

    auto records = tlk::captured();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].kind, "text");
    EXPECT_EQ(records[0].format, "#%s#|%s|%d|%f");
    ASSERT_EQ(records[0].args.size(), 4u);
    EXPECT_EQ(records[0].args[2].type, TLK_TYPE_INT);
    EXPECT_EQ(records[0].args[2].int_value, 42);
    EXPECT_EQ(records[0].text, "#comp#|name|42|2.500000");
    TlkCloseToolkit();
    EXPECT_EQ(kado_test::read_file(dir_.file("out.log")), "#comp#|name|42|2.500000\n");
}

TEST_F(ToolkitTest, MessageRecordsCarryComponentAndNumber)
{
    kado_test::write_file(dir_.file("log.properties"), "file=msg.log\n");
    ASSERT_EQ(TlkOpenToolkit(dir_.file("log.properties").c_str()), 0);
    TlkObject object = TlkGetObject("myLog", 0);
    tlk::start_capture();
    TlkLogWarn(object, "asrengine_log", 1, 4, "DRQAE0004W: %s %s: Failed to open file '%s'.",
               TLK_TYPE_TEXT, "id", TLK_TYPE_TEXT, "Stanza::Open", TLK_TYPE_TEXT, "a.cfg", 0);
    auto records = tlk::captured();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].kind, "warn");
    EXPECT_EQ(records[0].component, "asrengine_log");
    EXPECT_EQ(records[0].number, 4);
    EXPECT_EQ(records[0].text, "DRQAE0004W: id Stanza::Open: Failed to open file 'a.cfg'.");
    EXPECT_EQ(
        records[0].line,
        "WARNING asrengine_log(1,4): DRQAE0004W: id Stanza::Open: Failed to open file 'a.cfg'.");
}

// A text carrying line breaks or other control bytes stays one line of the
// file: what follows a line break never reads as a record of its own.  A
// tab is no line break and stays.
TEST_F(ToolkitTest, ControlBytesOfARecordStayOnItsLine)
{
    kado_test::write_file(dir_.file("log.properties"), "file=ctl.log\n");
    ASSERT_EQ(TlkOpenToolkit(dir_.file("log.properties").c_str()), 0);
    TlkObject object = TlkGetObject("myLog", 0);
    tlk::start_capture();
    TlkLogText(object, "#%s#|%s", TLK_TYPE_TEXT, "comp", TLK_TYPE_TEXT,
               "word\n#forged#|x\r\tend\x7f", 0);
    TlkLogInfo(object, "asrengine_log", 1, 7, "DRQAE0007I: %s", TLK_TYPE_TEXT, "a\nb", 0);
    TlkLogText(object, "plain %s", TLK_TYPE_TEXT, "back\\slash \xC3\xA9", 0);
    auto records = tlk::captured();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].text, "#comp#|word\n#forged#|x\r\tend\x7f");  // the filled format
    TlkCloseToolkit();
    EXPECT_EQ(kado_test::read_file(dir_.file("ctl.log")),
              "#comp#|word\\012#forged#|x\\015\tend\\177\n"
              "INFO asrengine_log(1,7): DRQAE0007I: a\\012b\n"
              "plain back\\slash \xC3\xA9\n");
    EXPECT_EQ(records[1].line, "INFO asrengine_log(1,7): DRQAE0007I: a\\012b");
}

// The lines of a file, in order.
std::vector<std::string> Lines(const std::string& path)
{
    std::vector<std::string> out;
    std::string text = kado_test::read_file(path);
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// Records of 20 bytes ("record 00000" and padding) into a file bounded at
// 100 bytes: the file moves aside after every fifth record.
TEST_F(ToolkitTest, BoundedFileKeepsItsBackupsAndLosesNoLineAcrossTheSwitch)
{
    struct Case {
        const char* properties;
        int backups;  // earlier files expected
    } cases[] = {
        {"file = api.log\nmax_size = 100\nbackups = 3\n", 3},
        {"file = api.log\nmax_size = 100\n", 1},  // one earlier file when not given
        {"file = api.log\nmax_size = 100\nbackups = 0\n", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.properties);
        for (int k = 0; k <= 5; ++k)
            std::remove(dir_.file(k ? "api.log." + std::to_string(k) : "api.log").c_str());
        kado_test::write_file(dir_.file("log.properties"), c.properties);
        ASSERT_EQ(TlkOpenToolkit(dir_.file("log.properties").c_str()), 0);
        TlkObject object = TlkGetObject("myLog", 0);
        const int total = 53;
        for (int n = 1; n <= total; ++n)
            TlkLogText(object, "record %05d       ", TLK_TYPE_INT, n, 0);
        TlkCloseToolkit();

        // Oldest first: the earlier files, then the current one.
        std::vector<std::string> lines;
        for (int k = c.backups; k >= 1; --k) {
            const std::string name = dir_.file("api.log." + std::to_string(k));
            ASSERT_EQ(access(name.c_str(), F_OK), 0) << name;
            std::vector<std::string> part = Lines(name);
            EXPECT_EQ(part.size(), 5u) << name;
            lines.insert(lines.end(), part.begin(), part.end());
        }
        EXPECT_NE(access(dir_.file("api.log." + std::to_string(c.backups + 1)).c_str(), F_OK), 0);
        std::vector<std::string> current = Lines(dir_.file("api.log"));
        EXPECT_EQ(current.size(), 3u);  // 53 = 10 x 5 + 3
        lines.insert(lines.end(), current.begin(), current.end());
        // A run of consecutive records that ends with the last one.
        ASSERT_EQ(lines.size(), size_t(5 * c.backups + 3));
        const int first = total - int(lines.size()) + 1;
        for (size_t k = 0; k < lines.size(); ++k) {
            char expected[32];
            std::snprintf(expected, sizeof expected, "record %05d       ", first + int(k));
            EXPECT_EQ(lines[k], expected) << k;
        }
    }
}

TEST_F(ToolkitTest, WithEnoughBackupsEveryRecordIsKept)
{
    kado_test::write_file(dir_.file("log.properties"),
                          "file = api.log\nmax_size = 1000\nbackups = 99\n");
    ASSERT_EQ(TlkOpenToolkit(dir_.file("log.properties").c_str()), 0);
    TlkObject object = TlkGetObject("myLog", 0);
    for (int n = 1; n <= 500; ++n)
        TlkLogText(object, "line %d", TLK_TYPE_INT, n, 0);
    TlkCloseToolkit();
    std::vector<std::string> lines;
    for (int k = 99; k >= 0; --k) {
        const std::string name = dir_.file(k ? "api.log." + std::to_string(k) : "api.log");
        if (access(name.c_str(), F_OK) != 0) continue;
        std::vector<std::string> part = Lines(name);
        EXPECT_LE(kado_test::read_file(name).size(), 1000u + 9u) << name;
        lines.insert(lines.end(), part.begin(), part.end());
    }
    ASSERT_EQ(lines.size(), 500u);
    for (int n = 1; n <= 500; ++n)
        EXPECT_EQ(lines[size_t(n - 1)], "line " + std::to_string(n));
}

// A name the file cannot be moved to (a directory that is not empty)
// stops the move there: no file is moved onto it and none is lost, the
// file continues past its bound, and the toolkit tells it once; once the
// obstacle has gone the files move again, and a new obstacle is told anew.
TEST_F(ToolkitTest, AFileThatCannotMoveAsideContinuesAndIsToldOnce)
{
    struct Case {
        int backups;
        const char* obstacle;  // the directory in the way
    } cases[] = {
        {1, "api.log.1"},  // the file itself cannot move
        {3, "api.log.3"},  // the oldest cannot be removed
        {3, "api.log.1"},  // moves back until it is the oldest
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.obstacle);
        for (int k = 0; k <= 4; ++k)
            std::remove(dir_.file(k ? "api.log." + std::to_string(k) : "api.log").c_str());
        const std::string obstacle = dir_.file(c.obstacle);
        ASSERT_EQ(mkdir(obstacle.c_str(), 0775), 0);
        kado_test::write_file(obstacle + "/inside", "x");
        kado_test::write_file(
            dir_.file("log.properties"),
            "file = api.log\nmax_size = 100\nbackups = " + std::to_string(c.backups) + "\n");
        ASSERT_EQ(TlkOpenToolkit(dir_.file("log.properties").c_str()), 0);
        TlkObject object = TlkGetObject("myLog", 0);
        const int total = 53;
        int told = 0;
        char name[256] = {};
        for (int n = 1; n <= total; ++n) {
            TlkLogText(object, "record %05d       ", TLK_TYPE_INT, n, 0);
            told += TlkTakeRotationFailure(name, static_cast<int>(sizeof(name)));
        }
        EXPECT_EQ(told, 1);
        // The name in the way: the directory where it ended up.
        struct stat status;
        EXPECT_TRUE(stat(name, &status) == 0 && S_ISDIR(status.st_mode)) << name;
        EXPECT_GT(kado_test::read_file(dir_.file("api.log")).size(), 100u);

        // Every record is in one of the files, in order, none twice.
        std::vector<std::string> lines;
        for (int k = c.backups; k >= 0; --k) {
            const std::string file = dir_.file(k ? "api.log." + std::to_string(k) : "api.log");
            if (stat(file.c_str(), &status) != 0 || S_ISDIR(status.st_mode)) continue;
            std::vector<std::string> part = Lines(file);
            lines.insert(lines.end(), part.begin(), part.end());
        }
        ASSERT_EQ(lines.size(), size_t(total));
        for (int n = 1; n <= total; ++n) {
            char expected[32];
            std::snprintf(expected, sizeof expected, "record %05d       ", n);
            EXPECT_EQ(lines[size_t(n - 1)], expected);
        }

        // The obstacle removed: the next record moves the file aside.
        std::remove((std::string(name) + "/inside").c_str());
        ASSERT_EQ(rmdir(name), 0);
        TlkLogText(object, "moved", 0);
        EXPECT_EQ(TlkTakeRotationFailure(name, static_cast<int>(sizeof(name))), 0);
        EXPECT_EQ(kado_test::read_file(dir_.file("api.log")), "");
        // A later obstacle is told again.
        std::remove(obstacle.c_str());
        ASSERT_EQ(mkdir(obstacle.c_str(), 0775), 0);
        kado_test::write_file(obstacle + "/inside", "x");
        for (int n = 0; n < 30; ++n)
            TlkLogText(object, "record %05d       ", TLK_TYPE_INT, n, 0);
        EXPECT_EQ(TlkTakeRotationFailure(name, static_cast<int>(sizeof(name))), 1);
        TlkCloseToolkit();
        for (const char* leftover : {"api.log.1", "api.log.2", "api.log.3"}) {
            std::remove((dir_.file(leftover) + "/inside").c_str());
            rmdir(dir_.file(leftover).c_str());
        }
    }
}

// An output file removed while the toolkit writes it has nothing to move
// aside when it reaches its bound: a file is started anew under its name,
// rather than every later record going into a file that no name reaches.
TEST_F(ToolkitTest, AnOutputFileRemovedWhileWrittenIsStartedAnewAtItsBound)
{
    kado_test::write_file(dir_.file("log.properties"),
                          "file = api.log\nmax_size = 100\nbackups = 2\n");
    ASSERT_EQ(TlkOpenToolkit(dir_.file("log.properties").c_str()), 0);
    TlkObject object = TlkGetObject("myLog", 0);
    int told = 0;
    char name[256] = {};
    for (int n = 1; n <= 12; ++n) {
        if (n == 4) {
            ASSERT_EQ(std::remove(dir_.file("api.log").c_str()), 0);
        }
        TlkLogText(object, "record %05d       ", TLK_TYPE_INT, n, 0);
        told += TlkTakeRotationFailure(name, static_cast<int>(sizeof(name)));
    }
    TlkCloseToolkit();
    EXPECT_EQ(told, 0) << name;
    // Records 4 and 5 went with the removed file; the file started at the
    // bound holds the next five, and the current one the rest.
    std::vector<std::string> lines = Lines(dir_.file("api.log.1"));
    std::vector<std::string> current = Lines(dir_.file("api.log"));
    lines.insert(lines.end(), current.begin(), current.end());
    std::vector<std::string> expected;
    for (int n = 6; n <= 12; ++n) {
        char line[32];
        std::snprintf(line, sizeof line, "record %05d       ", n);
        expected.push_back(line);
    }
    EXPECT_EQ(lines, expected);
    EXPECT_NE(access(dir_.file("api.log.2").c_str(), F_OK), 0);
}

// The descriptor through which this process has `path` open; -1 when none.
int DescriptorOf(const std::string& path)
{
    for (int fd = 0; fd < 1024; ++fd) {
        char link[64];
        char target[4096];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        ssize_t n = readlink(link, target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        if (path == target) return fd;
    }
    return -1;
}

// The server's two logs open the one toolkit each (the engine log and the
// library's master logger), the engine log again when it is opened anew:
// the same output file goes on where it was, another one takes the place
// of the first, which is closed, and the bound is the last properties'.
TEST_F(ToolkitTest, OpeningAgainKeepsOrReplacesTheOutputFile)
{
    kado_test::write_file(dir_.file("a.properties"), "file = a.log\n");
    kado_test::write_file(dir_.file("b.properties"), "file = b.log\nmax_size = 4\nbackups = 1\n");
    ASSERT_EQ(TlkOpenToolkit(dir_.file("a.properties").c_str()), 0);
    TlkObject object = TlkGetObject("myLog", 0);
    TlkLogText(object, "one", 0);
    const int first = DescriptorOf(dir_.file("a.log"));
    ASSERT_GE(first, 0);
    ASSERT_EQ(TlkOpenToolkit(dir_.file("a.properties").c_str()), 0);
    EXPECT_EQ(TlkGetObject("myLog", 0), object);
    EXPECT_EQ(DescriptorOf(dir_.file("a.log")), first);  // not opened twice
    TlkLogText(object, "two", 0);

    ASSERT_EQ(TlkOpenToolkit(dir_.file("b.properties").c_str()), 0);
    EXPECT_EQ(DescriptorOf(dir_.file("a.log")), -1);
    TlkLogText(object, "three", 0);
    TlkLogText(object, "four", 0);
    char path[4096];
    ASSERT_EQ(TlkOutputFile(path, sizeof path), 0);
    EXPECT_EQ(std::string(path), dir_.file("b.log"));
    TlkCloseToolkit();
    EXPECT_EQ(TlkOutputFile(path, sizeof path), -1);
    EXPECT_EQ(kado_test::read_file(dir_.file("a.log")), "one\ntwo\n");
    EXPECT_EQ(kado_test::read_file(dir_.file("b.log.1")), "four\n");
    EXPECT_EQ(kado_test::read_file(dir_.file("b.log")), "");
}

// An output file that cannot be opened when the toolkit opens, or started
// anew when it has reached its bound, is tried again with the next record:
// the records after the failure are not all lost.
TEST_F(ToolkitTest, AnOutputFileThatFailedToOpenIsTriedAgainWithTheNextRecord)
{
    {
        SCOPED_TRACE("its folder is made after the toolkit opened");
        kado_test::write_file(dir_.file("log.properties"), "file = later/api.log\n");
        ASSERT_EQ(TlkOpenToolkit(dir_.file("log.properties").c_str()), 0);
        TlkObject object = TlkGetObject("myLog", 0);
        ASSERT_NE(object, nullptr);
        TlkLogText(object, "lost", 0);
        ASSERT_EQ(mkdir(dir_.file("later").c_str(), 0775), 0);
        TlkLogText(object, "kept", 0);
        TlkCloseToolkit();
        EXPECT_EQ(kado_test::read_file(dir_.file("later/api.log")), "kept\n");
    }
    {
        SCOPED_TRACE("no descriptor is left when the full file is started anew");
        kado_test::write_file(dir_.file("log.properties"),
                              "file = api.log\nmax_size = 13\nbackups = 1\n");
        ASSERT_EQ(TlkOpenToolkit(dir_.file("log.properties").c_str()), 0);
        TlkObject object = TlkGetObject("myLog", 0);
        // Every descriptor below the output file's in use, and none above it
        // to be had: the file moves aside, but no new one opens.
        const int output = DescriptorOf(dir_.file("api.log"));
        ASSERT_GT(output, 2);
        std::vector<int> fillers;
        for (int fd = 0; fd < output; ++fd) {
            if (fcntl(fd, F_GETFD) != -1) continue;
            int filler = open("/dev/null", O_RDONLY);
            ASSERT_GE(filler, 0);
            fillers.push_back(filler);
        }
        struct rlimit before;
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
        struct rlimit tight = before;
        tight.rlim_cur = static_cast<rlim_t>(output);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
        TlkLogText(object, "first record", 0);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &before), 0);
        for (int filler : fillers)
            close(filler);
        TlkLogText(object, "second", 0);
        TlkCloseToolkit();
        EXPECT_EQ(kado_test::read_file(dir_.file("api.log.1")), "first record\n");
        EXPECT_EQ(kado_test::read_file(dir_.file("api.log")), "second\n");
    }
}

volatile sig_atomic_t alarm_rang = 0;

// A pipe or another file that is no regular file, named as the output file,
// is not written: opening it never waits for a reader, neither when the
// toolkit opens nor when a record tries again nor when a full file is
// started anew, and once the name is free a file is made there.
TEST_F(ToolkitTest, APipeNamedAsTheOutputFileHoldsNothingUp)
{
    const std::string output = dir_.file("api.log");
    kado_test::write_file(dir_.file("log.properties"),
                          "file = api.log\nmax_size = 13\nbackups = 0\n");
    // As in the server, a write into a pipe nobody reads fails instead of
    // ending the process.
    struct sigaction ignore = {};
    struct sigaction before;
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGPIPE, &ignore, &before), 0);
    struct Step {
        const char* what;
        std::function<void()> run;
    };
    TlkObject object = nullptr;
    const Step steps[] = {
        {"the toolkit opens",
         [&] {
             ASSERT_EQ(mkfifo(output.c_str(), 0600), 0);
             EXPECT_EQ(TlkOpenToolkit(dir_.file("log.properties").c_str()), 0);
             object = TlkGetObject("myLog", 0);
         }},
        {"a record tries again", [&] { EXPECT_EQ(TlkLogText(object, "lost", 0), 0); }},
        {"a full file is started anew",
         [&] {
             // A file again, then the pipe in its place while the file is
             // still written.
             ASSERT_EQ(std::remove(output.c_str()), 0);
             EXPECT_EQ(TlkLogText(object, "short", 0), 0);
             ASSERT_EQ(std::remove(output.c_str()), 0);
             ASSERT_EQ(mkfifo(output.c_str(), 0600), 0);
             EXPECT_EQ(TlkLogText(object, "past the bound", 0), 0);
             EXPECT_EQ(TlkLogText(object, "lost", 0), 0);
         }},
    };
    // An open that waits on the pipe is interrupted by the alarm, which
    // marks the step and rings again for the next such open.
    struct sigaction ring = {};
    struct sigaction before_alarm;
    ring.sa_handler = [](int) {
        alarm_rang = 1;
        alarm(1);
    };
    ASSERT_EQ(sigaction(SIGALRM, &ring, &before_alarm), 0);
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        alarm_rang = 0;
        alarm(5);
        step.run();
        alarm(0);
        EXPECT_EQ(alarm_rang, 0) << "waited on the pipe";
    }
    sigaction(SIGALRM, &before_alarm, nullptr);
    ASSERT_EQ(std::remove(output.c_str()), 0);
    EXPECT_EQ(TlkLogText(object, "kept", 0), 0);
    TlkCloseToolkit();
    EXPECT_EQ(kado_test::read_file(output), "kept\n");
    sigaction(SIGPIPE, &before, nullptr);
}

// Sizes and counts out of range, or not numbers: no bound, one earlier file.
TEST_F(ToolkitTest, PropertiesOutOfRangeLeaveTheFileUnbounded)
{
    kado_test::write_file(dir_.file("log.properties"),
                          "file = api.log\nmax_size = 99999999999999999999\nbackups = -1\n");
    ASSERT_EQ(TlkOpenToolkit(dir_.file("log.properties").c_str()), 0);
    TlkObject object = TlkGetObject("myLog", 0);
    for (int n = 1; n <= 100; ++n)
        TlkLogText(object, "line %d", TLK_TYPE_INT, n, 0);
    TlkCloseToolkit();
    EXPECT_EQ(Lines(dir_.file("api.log")).size(), 100u);
    EXPECT_NE(access(dir_.file("api.log.1").c_str(), F_OK), 0);
}

TEST(ToolkitFormat, FieldsFollowTheValueType)
{
    using tlk::Arg;
    struct Case {
        const char* format;
        std::vector<Arg> args;
        const char* expected;
    } cases[] = {
        {"%5d|%-4s|", {{TLK_TYPE_INT, 7, 0, ""}, {TLK_TYPE_TEXT, 0, 0, "ab"}}, "    7|ab  |"},
        {"%ld", {{TLK_TYPE_INT, -3, 0, ""}}, "-3"},
        {"%.2f", {{TLK_TYPE_DOUBLE, 0, 3.14159, ""}}, "3.14"},
        {"%d", {{TLK_TYPE_DOUBLE, 0, 1.5, ""}}, "1.5"},
        {"%s", {{TLK_TYPE_INT, 12, 0, ""}}, "12"},
        {"100%% %d", {{TLK_TYPE_INT, 1, 0, ""}}, "100% 1"},
        {"%d and %d", {{TLK_TYPE_INT, 1, 0, ""}}, "1 and %d"},
        {"tail %", {}, "tail %"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tlk::format_record(c.format, c.args), c.expected) << c.format;
    }
}

}  // namespace
