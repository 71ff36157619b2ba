// Read-only mapped file images and the counters of mapped bytes.
#include "shared_file_image.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "test_util.h"

namespace {

class SharedFileImageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        _CurrentSharedUsage = 0;
        _MaxSharedUsage = 0;
    }
    kado_test::TempDir dir_;
};

TEST_F(SharedFileImageTest, MapsTheRestOfTheFileOrAGivenRange)
{
    std::string bytes;
    for (int i = 0; i < 10000; ++i)
        bytes += static_cast<char>('a' + i % 26);
    kado_test::write_file(dir_.file("image"), bytes);

    SharedFileImage whole(dir_.file("image").c_str(), 0, 0);
    ASSERT_EQ(whole.message, nullptr);
    EXPECT_NE(whole.descriptor, -1);
    EXPECT_EQ(whole.length, 10000);
    EXPECT_EQ(std::string(whole.data, 10000), bytes);

    // An offset that is not on a page boundary.
    SharedFileImage range(dir_.file("image").c_str(), 4099, 10);
    ASSERT_EQ(range.message, nullptr);
    EXPECT_EQ(std::string(range.data, 10), bytes.substr(4099, 10));
    SharedFileImage tail(dir_.file("image").c_str(), 9990, 0);
    ASSERT_EQ(tail.message, nullptr);
    EXPECT_EQ(std::string(tail.data, static_cast<size_t>(tail.length)), bytes.substr(9990));
    EXPECT_EQ(_CurrentSharedUsage, 10020u);
}

TEST_F(SharedFileImageTest, FailuresLeaveAnEmptyImage)
{
    kado_test::write_file(dir_.file("empty"), "");
    kado_test::write_file(dir_.file("small"), "0123456789");
    struct Case {
        std::string path;
        int offset;
        int length;
        const char* message;
    };
    const Case cases[] = {
        {dir_.file("missing"), 0, 0, "open failed"},
        {dir_.file("empty"), 0, 0, "mmap failed"},
        // Bytes the file does not hold would fault when read: refused.
        {dir_.file("small"), 0, 4096, "mmap failed"},
        {dir_.file("small"), 8, 5, "mmap failed"},
        {dir_.file("small"), 20, 0, "mmap failed"},
        {dir_.file("small"), -4, 2, "mmap failed"},
    };
    for (const Case& c : cases) {
        SharedFileImage image(c.path.c_str(), c.offset, c.length);
        EXPECT_STREQ(image.message, c.message) << c.path << " " << c.offset << " " << c.length;
        EXPECT_EQ(image.descriptor, -1);
        EXPECT_EQ(image.data, nullptr);
    }
    EXPECT_EQ(_CurrentSharedUsage, 0u);
    EXPECT_EQ(_MaxSharedUsage, 0u);
}

TEST_F(SharedFileImageTest, CountersFollowTheMappedBytes)
{
    kado_test::write_file(dir_.file("a"), std::string(100, 'a'));
    kado_test::write_file(dir_.file("b"), std::string(50, 'b'));
    auto* first = new SharedFileImage(dir_.file("a").c_str(), 0, 0);
    SharedFileImage second(dir_.file("b").c_str(), 0, 0);
    delete first;
    EXPECT_EQ(_CurrentSharedUsage, 50u);
    EXPECT_EQ(_MaxSharedUsage, 150u);

    // Wrapped memory changes no counter.
    static const char memory[] = "wrapped";
    {
        SharedFileImage wrapped(7, memory);
        EXPECT_EQ(wrapped.descriptor, -1);
        EXPECT_EQ(wrapped.message, nullptr);
        EXPECT_EQ(wrapped.data, memory);
    }
    EXPECT_EQ(_CurrentSharedUsage, 50u);
}

// Files a client or a stored record names: only a regular file is opened,
// whatever the mode, and a pipe without a writer or a reader, a folder or a
// device is refused at once instead of holding the server.
TEST_F(SharedFileImageTest, OnlyARegularFileIsOpened)
{
    kado_test::write_file(dir_.file("plain"), "text");
    ASSERT_EQ(symlink(dir_.file("plain").c_str(), dir_.file("link").c_str()), 0);
    ASSERT_EQ(mkfifo(dir_.file("pipe").c_str(), 0600), 0);
    ASSERT_EQ(mkdir(dir_.file("folder").c_str(), 0700), 0);
    struct Case {
        std::string path;
        bool opened;
    };
    const Case cases[] = {
        {dir_.file("plain"), true},
        {dir_.file("link"), true},
        {dir_.file("pipe"), false},
        {dir_.file("folder"), false},
        {"/dev/null", false},
        {dir_.file("missing"), false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        struct stat status = {};
        int fd = open_regular_file(c.path.c_str(), O_RDONLY, 0, &status);
        EXPECT_EQ(fd >= 0, c.opened);
        if (fd >= 0) {
            EXPECT_TRUE(S_ISREG(status.st_mode));
            EXPECT_EQ(status.st_size, 4);
            // Close-on-exec, and blocking as an open without O_NONBLOCK is.
            EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
            EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
            close(fd);
        }
        FILE* file = fopen_regular_file(c.path.c_str(), "rb");
        EXPECT_EQ(file != nullptr, c.opened);
        if (file) std::fclose(file);
        SharedFileImage image(c.path.c_str(), 0, 0);
        EXPECT_EQ(image.message == nullptr, c.opened);
    }
    EXPECT_EQ(open_regular_file(nullptr, O_RDONLY), -1);
    EXPECT_EQ(fopen_regular_file(dir_.file("plain").c_str(), nullptr), nullptr);

    // Written: a pipe without a reader or with one, a folder or a device is
    // refused; a mode other than r, w and a is refused before any open.
    for (const char* mode : {"w", "a", "r+"})
        EXPECT_EQ(fopen_regular_file(dir_.file("pipe").c_str(), mode), nullptr) << mode;
    int reader = open(dir_.file("pipe").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    for (const char* mode : {"w", "a", "r+"}) {
        SCOPED_TRACE(mode);
        for (const char* name : {"pipe", "folder"})
            EXPECT_EQ(fopen_regular_file(dir_.file(name).c_str(), mode), nullptr) << name;
        EXPECT_EQ(fopen_regular_file("/dev/null", mode), nullptr);
    }
    close(reader);
    errno = 0;
    EXPECT_EQ(fopen_regular_file(dir_.file("made").c_str(), "x"), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_NE(access(dir_.file("made").c_str(), F_OK), 0);
    // "w" makes a missing file and empties a present one; "a" appends.
    FILE* made = fopen_regular_file(dir_.file("made").c_str(), "w");
    ASSERT_NE(made, nullptr);
    std::fputs("one", made);
    std::fclose(made);
    FILE* added = fopen_regular_file(dir_.file("made").c_str(), "a");
    ASSERT_NE(added, nullptr);
    std::fputs("two", added);
    std::fclose(added);
    EXPECT_EQ(kado_test::read_file(dir_.file("made")), "onetwo");
    FILE* emptied = fopen_regular_file(dir_.file("link").c_str(), "w");
    ASSERT_NE(emptied, nullptr);
    std::fclose(emptied);
    EXPECT_EQ(kado_test::read_file(dir_.file("plain")), "");
}

}  // namespace
