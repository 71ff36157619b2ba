// Read-only mapped file images and the counters of mapped bytes.
#include "shared_file_image.h"

#include <gtest/gtest.h>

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

}  // namespace
