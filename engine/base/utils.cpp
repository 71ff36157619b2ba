// Build information, saturating addition and string hash.
#include "utils.h"

#include <cstdint>
#include <cstring>

// The build machine's domain comes from the build; a machine without one
// gets the conventional name.
#ifndef KADO_BUILD_DOMAIN
#define KADO_BUILD_DOMAIN "localdomain"
#endif

namespace {

const char* const kBuildInfo[BLDDATE_TEXTS] = {__TIME__, __DATE__, ("@" KADO_BUILD_DOMAIN), "",
                                               "KADO"};

// The hash's constants: the first 64 values of the linear congruential
// sequence x' = x * 1664525 + 1013904223 (mod 2^32) from x = 1.  Stored
// hashes depend on them: never change them.
const uint32_t randnums[64] = {
    0x3c88596c, 0x5e8885db, 0x8116017e, 0xb4733ac5, 0x0cf06d60, 0x5e98c13f, 0xc656dd92, 0x8e625fc9,
    0x0438e694, 0xa3a5a0e3, 0x401d90e6, 0x6c20f30d, 0x97377908, 0xd64148c7, 0x3c2def7a, 0xfb18b891,
    0xdc6318bc, 0x53ae1ceb, 0xaebf0d4e, 0x880db455, 0x3747f9b0, 0x1ac2c14f, 0x120f3e62, 0x51a22a59,
    0x213b8fe4, 0xb50e19f3, 0x953816b6, 0x611a9e9d, 0x43508f58, 0xc03b4ad7, 0xee426a4a, 0x2d61d521,
    0x558aec0c, 0xfbb5b7fb, 0x637a4d1e, 0x8c4cd1e5, 0x7753da00, 0xfe8d055f, 0xe0031332, 0xb61ed8e9,
    0xf52dcd34, 0xf9991703, 0x27ab5086, 0x5f4d6e2d, 0xafa879a8, 0x29de10e7, 0x7e00d91a, 0x2c8455b1,
    0x9794d35c, 0xdf30570b, 0x54a4c0ee, 0x04e99375, 0xf3790e50, 0x3b188d6f, 0xd4df5c02, 0x06a16b79,
    0x62449e84, 0x0bf79813, 0x58743e56, 0x219261bd, 0xcf4437f8, 0x686a9af7, 0x25b63bea, 0x9c693a41,
};

const int kGroup = 7;  // bytes of text per term of the hash

// A value with bit 31 set becomes its low 31 bits plus 1, which keeps it
// congruent modulo 2^31 - 1.
inline uint32_t fold(uint32_t value)
{
    return (value & 0x80000000u) ? (value & 0x7fffffffu) + 1 : value;
}

// x * y reduced towards a remainder modulo 2^31 - 1, from 16-bit halves, in
// 32-bit arithmetic that wraps.
inline uint32_t foldedProduct(uint32_t x, uint32_t y)
{
    uint32_t lo = (x & 0xffff) * (y & 0xffff);
    uint32_t mid = (x & 0xffff) * (y >> 16) + (y & 0xffff) * (x >> 16) + (lo >> 16);
    uint32_t term =
        ((mid & 0x7fff) << 16) + (lo & 0xffff) + (mid >> 15) + 2 * (x >> 16) * (y >> 16);
    return fold(term);
}

// The term of one group of 7 bytes, with the constants first and first + 1.
uint32_t groupTerm(const unsigned char* b, int first)
{
    uint32_t u = (uint32_t)(b[0] >> 4) << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[3] << 8 | b[5];
    uint32_t g = (uint32_t)(b[0] & 0x0f) << 24 | (uint32_t)b[2] << 16 | (uint32_t)b[4] << 8 | b[6];
    return foldedProduct(u + randnums[first], g + randnums[first + 1]);
}

}  // namespace

extern "C" {

const char* const* blddate(void) { return kBuildInfo; }

short iadd(short a, short b)
{
    int sum = (int)a + (int)b;
    if (sum > INT16_MAX) return INT16_MAX;
    if (sum < INT16_MIN) return INT16_MIN;
    return (short)sum;
}

int ghashr(int length, const char* text, int start)
{
    if (length <= 0 || text == nullptr) return 0;
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text);
    const int first = start & 31;
    uint32_t hash = 0;
    int offset = 0;
    for (int k = 0; offset < length; ++k) {
        unsigned char group[kGroup] = {0};
        int take = (k == 0 && length % kGroup != 0) ? length % kGroup : kGroup;
        std::memcpy(group + kGroup - take, bytes + offset, take);
        offset += take;
        hash = fold(hash + groupTerm(group, first + (2 * k) % 16));
    }
    return (int)hash;
}

}  // extern "C"

#undef KADO_BUILD_DOMAIN
