// The package view at the edges of its directory and member offsets: an
// image is accepted up to its last byte and refused one byte beyond.
#include "file_pkg.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

void putWord(std::string& image, size_t at, uint32_t value)
{
    if (image.size() < at + 4) image.resize(at + 4, '\0');
    std::memcpy(&image[at], &value, 4);
}

// "PKG1", the directory size and one 8-byte entry per (name, end) pair,
// then `data` bytes of member content (zeros); the words as given, so that
// a test may put any value into them.
std::string image(uint32_t directory, const std::vector<std::pair<const char*, uint32_t>>& entries,
                  size_t data)
{
    std::string out("PKG1");
    putWord(out, 4, directory);
    size_t at = 8;
    for (const auto& entry : entries) {
        out.resize(at + 8, '\0');
        std::memcpy(&out[at], entry.first, strnlen(entry.first, 4));
        putWord(out, at + 4, entry.second);
        at += 8;
    }
    out.resize(at + data, '\0');
    return out;
}

TEST(FilePkgTest, DirectoryAndEndOffsetsAtTheirBounds)
{
    struct Case {
        const char* name;
        std::string bytes;
        int count;
        bool broken;
    } cases[] = {
        {"no entries", image(8, {}, 0), 0, false},
        {"directory below its own header", image(7, {}, 1), 0, true},
        {"directory size 0", image(0, {}, 4), 0, true},
        {"directory up to the last byte", image(16, {{"bgf", 16}}, 0), 1, false},
        {"directory one past the last byte", image(17, {{"bgf", 16}}, 0), 0, true},
        {"largest directory size, past the end", image(0xFFFF, {{"bgf", 16}}, 0), 0, true},
        {"no package directory", image(0x10000, {{"bgf", 16}}, 0), 0, false},
        {"member up to the last byte", image(16, {{"bgf", 20}}, 4), 1, false},
        {"member one past the last byte", image(16, {{"bgf", 21}}, 4), 0, true},
        {"empty member", image(24, {{"bgf", 24}, {"fsm", 26}}, 2), 2, false},
        {"end below the start", image(24, {{"bgf", 23}, {"fsm", 26}}, 2), 0, true},
        {"end below the previous end", image(24, {{"bgf", 26}, {"fsm", 25}}, 2), 0, true},
        {"end word wraps", image(16, {{"bgf", 0xFFFFFFFF}}, 4), 0, true},
        {"too short for a header", std::string("PKG1\x08\0\0", 7), 0, false},
        {"other magic", std::string("PKG2\x08\0\0\0", 8), 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FilePKG view(c.bytes.data(), static_cast<int>(c.bytes.size()));
        EXPECT_EQ(view.count, c.count);
        EXPECT_EQ(view.broken, c.broken);
        const char* data = reinterpret_cast<const char*>(1);
        if (c.count == 0) {
            EXPECT_EQ(view.Find("bgf", &data), -1);
            EXPECT_EQ(data, nullptr);
        }
    }
}

TEST(FilePkgTest, MembersFollowTheDirectoryWhateverItsSize)
{
    // A directory size that is no multiple of 8: one entry, the member from
    // byte 20 on (the four bytes between are no entry).
    std::string bytes = image(20, {{"vid", 23}}, 7);
    std::memcpy(&bytes[20], "abc", 3);
    FilePKG view(bytes.data(), static_cast<int>(bytes.size()));
    ASSERT_EQ(view.count, 1);
    const char* data = nullptr;
    ASSERT_EQ(view.Find("vid", &data), 3);
    EXPECT_EQ(std::string(data, 3), "abc");

    // A name of four characters has no NUL: no name of the view matches it.
    std::string four = image(16, {{"bgfx", 16}}, 0);
    FilePKG long_name(four.data(), static_cast<int>(four.size()));
    EXPECT_EQ(long_name.count, 1);
    EXPECT_EQ(long_name.Find("bgf", nullptr), -1);
    EXPECT_EQ(long_name.Find("bgfx", nullptr), -1);

    // The image's length decides, not the bytes the buffer may hold beyond.
    std::string held = image(16, {{"bgf", 20}}, 4);
    FilePKG cut(held.data(), static_cast<int>(held.size()) - 1);
    EXPECT_TRUE(cut.broken);
    FilePKG negative(held.data(), -1);
    EXPECT_EQ(negative.count, 0);
    EXPECT_FALSE(negative.broken);
    FilePKG none(nullptr, 100, "x.pkg");
    EXPECT_EQ(none.count, 0);
    EXPECT_STREQ(none.name, "x.pkg");
}

}  // namespace
