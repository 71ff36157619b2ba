// Sample-rate conversion on arbitrary input: blocks of any lengths and any
// sample values through Aud_Res::Resample_Audio at the three rates.  Every
// block yields at most what its samples can yield, the output of the
// blocks is the output of the whole stream converted in one block, and
// nothing is written outside the output (the sanitizer build checks that).
//
// Input: byte 0 chooses the rate (mod 3), byte 1 the block size given to
// Initialize (in units of 8 bytes); then blocks, each a length byte and as
// many little-endian 16-bit samples as the input still holds.
#include <cstdint>
#include <cstring>
#include <vector>

#include "aud_res.h"

namespace {

void check(bool condition)
{
    if (!condition) __builtin_trap();
}

const int kRates[] = {8000, 8011, 11025};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) return 0;
    const int rate = kRates[data[0] % 3];
    const int blockBytes = data[1] * 8;
    size_t at = 2;

    Aud_Res converter;
    check(converter.Initialize(rate, blockBytes) == 0);
    std::vector<int16_t> stream;
    std::vector<int16_t> out;
    while (at < size) {
        size_t length = data[at++];
        length = std::min(length, (size - at) / 2);
        // Copied into a block of its own size, so that a read beyond it shows.
        std::vector<int16_t> block(length);
        if (length > 0) std::memcpy(block.data(), data + at, length * 2);
        at += length * 2;
        const int16_t* produced = nullptr;
        int count = -1;
        check(converter.Resample_Audio(block.data(), (int)length, produced, count) == 0);
        // At most 11 outputs per 4 samples and those due before the block.
        check(count >= 0 && count <= 3 * (int)length + 11);
        if (count > 0) {
            check(produced != nullptr);
            out.insert(out.end(), produced, produced + count);
        }
        stream.insert(stream.end(), block.begin(), block.end());
        if (length == 0 && at >= size) break;
    }
    check(converter.Terminate() == 0);

    Aud_Res whole;
    check(whole.Initialize(rate, 0) == 0);
    const int16_t* produced = nullptr;
    int count = -1;
    check(whole.Resample_Audio(stream.data(), (int)stream.size(), produced, count) == 0);
    check((size_t)count == out.size());
    check(count == 0 || std::memcmp(produced, out.data(), out.size() * 2) == 0);
    return 0;
}
