// Arbitrary bytes as the dummy result image through the replay walk of the
// audio controller: the message it picks lies whole inside the image, and
// the walk reads nothing outside it (the image is copied into a buffer of
// its own size, so the sanitizer build sees any read beyond).
//
// Input: byte 0 gives the length of the vocabulary name that follows; the
// rest is the image.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "pap_direct.h"

namespace {

void check(bool condition)
{
    if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    size_t name_length = data[0] % 32;
    if (name_length > size - 1) name_length = size - 1;
    std::string name(reinterpret_cast<const char*>(data + 1), name_length);
    size_t at = 1 + name_length;
    std::vector<unsigned char> image(data + at, data + size);
    long long found = PapFindDummyResult(image.empty() ? nullptr : image.data(),
                                         static_cast<long long>(image.size()), name.c_str());
    if (found < 0) {
        check(found == -1);
        return 0;
    }
    check(found + 116 <= static_cast<long long>(image.size()));
    uint32_t length;
    std::memcpy(&length, image.data() + found + 4, 4);
    check(length >= 116 && found + length <= static_cast<long long>(image.size()));
    return 0;
}
