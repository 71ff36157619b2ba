// The dictionary compressor on arbitrary bytes.  As a code stream: the
// expander answers the same with output limits 0, 64 and 1 MiB (the bytes
// produced, or how many did not fit, or the refusal of an invalid stream)
// and stores the same bytes.  As data: compressing and expanding gives it
// back.
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "terse.h"

namespace {

// What a call with the given limit answers when `produced` bytes come out.
int expected(long long produced, int limit)
{
    if (produced <= limit) return (int)produced;
    long long r = limit - produced;
    return r < INT_MIN + 1 ? INT_MIN + 1 : (int)r;
}

void expandAtLimits(const char* in, int size)
{
    const int kLarge = 1 << 20;
    static std::vector<char> large(kLarge);
    char small[64 + 1];
    small[64] = '#';
    int big = terse(nullptr, size, in, kLarge, large.data());
    int none = terse(nullptr, size, in, 0, nullptr);
    int some = terse(nullptr, size, in, 64, small);
    if (big == TERSE_INVALID) {
        if (none != TERSE_INVALID || some != TERSE_INVALID) abort();
        return;
    }
    // Past the large limit the count comes from the result.
    long long produced = big >= 0 ? big : (long long)kLarge - big;
    if (none != expected(produced, 0) || some != expected(produced, 64)) abort();
    long long stored = produced < 64 ? produced : 64;
    if (std::memcmp(small, large.data(), stored) != 0 || small[64] != '#') abort();
}

void roundTrip(const char* data, int size)
{
    std::vector<char> stream((size + 2) * 3 / 2 + 1);
    int length = terse("c", size, data, (int)stream.size(), stream.data());
    if (length < 3 || length > (int)stream.size()) abort();
    if (terse("c", size, data, 0, nullptr) != -length) abort();
    std::vector<char> back(size + 1);
    if (terse(nullptr, length, stream.data(), size, back.data()) != size) abort();
    if (std::memcmp(back.data(), data, size) != 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1 << 20) return 0;
    const char* bytes = reinterpret_cast<const char*>(data);
    expandAtLimits(bytes, (int)size);
    roundTrip(bytes, (int)size);
    return 0;
}
