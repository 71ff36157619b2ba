// The view of a package image.
#include "file_pkg.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// The copy lets a word sit at any offset, where a direct 32-bit load could be misaligned.
uint32_t wordAt(const void* p)
{
    uint32_t value;
    std::memcpy(&value, p, 4);
    return value;
}

}  // namespace

FilePKG::FilePKG(const void* bytes, int size, const char* file)
    : image(static_cast<const char*>(bytes)),
      count(0),
      limit(INT_MAX),
      name(nullptr),
      length(size),
      broken(false)
{
    if (file) {
        size_t n = std::strlen(file) + 1;
        name = static_cast<char*>(std::malloc(n));
        if (name) std::memcpy(name, file, n);
    }
    if (!image || length < 8 || std::memcmp(image, "PKG1", 4) != 0) return;
    uint32_t directory = wordAt(image + 4);
    // Such bytes count as no package at all, so broken stays false, unlike for the faults found
    // below.
    if (directory >= FILE_PKG_DIRECTORY_LIMIT) return;
    if (directory < 8 || directory > (uint32_t)length) {
        broken = true;
        return;
    }
    // The first 8 bytes are the header: a directory of 24 gives 24 / 8 - 1 = 2 entries, at offsets
    // 8 and 16.
    int entries = (int)(directory / 8) - 1;
    uint32_t start = directory;
    for (int i = 1; i <= entries; ++i) {
        // Ends may repeat, which makes an empty member, but may not go back. count is set only
        // after the last entry passes, so Find never meets an unchecked offset.
        uint32_t end = wordAt(image + 8 * i + 4);
        if (end < start || end > (uint32_t)length) {
            broken = true;
            return;
        }
        start = end;
    }
    count = entries;
}

FilePKG::~FilePKG() { std::free(name); }

int FilePKG::Find(const char* member, const char** data) const
{
    if (data) *data = nullptr;
    if (!member || count <= 0) return -1;
    size_t wanted = std::strlen(member);
    if (wanted > 3) return -1;
    for (int i = 1; i <= count; ++i) {
        const char* entry = image + 8 * i;
        if (strnlen(entry, 4) != wanted || std::memcmp(entry, member, wanted) != 0) continue;
        // A member starts where the one before it ends, and that end is the word just ahead of
        // this entry; the first starts at the directory size.
        uint32_t start = i == 1 ? wordAt(image + 4) : wordAt(entry - 4);
        uint32_t end = wordAt(entry + 4);
        if (data) *data = image + start;
        return (int)(end - start);
    }
    return -1;
}

bool FilePKG::Present(const char* member) const
{
    int size = Find(member, nullptr);
    bool needsBytes =
        member && (std::strcmp(member, "bgf") == 0 || std::strcmp(member, "fsm") == 0 ||
                   std::strcmp(member, "vid") == 0 || std::strcmp(member, "fsg") == 0);
    return needsBytes ? size >= 1 : size >= 0;
}
