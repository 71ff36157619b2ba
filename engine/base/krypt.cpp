// Byte scrambler: a linear congruential stream that reseeds itself from the
// stored bytes.
#include "krypt.h"

#include <cstdint>

namespace {

// Each thread has its own stream, so that threads reading or writing
// different scrambled files do not disturb each other.
thread_local uint32_t kState = 0;
thread_local int kCounter = 2;

// Next key byte of the stream.
inline unsigned char nextKey()
{
    kState = kState * 1103515245u + 12345u;
    return (unsigned char)(kState >> 16);
}

// After a byte: every few bytes the stream restarts from the stored byte.
inline void reseed(unsigned char stored)
{
    if (--kCounter <= 0) {
        kState = stored;
        kCounter = stored + 3;
    }
}

}  // namespace

void krypt(int seed)
{
    kState = (uint32_t)seed;
    kCounter = 2;
}

void krypton(unsigned char* bytes, int n)
{
    for (int i = 0; i < n; ++i) {
        bytes[i] ^= nextKey();
        reseed(bytes[i]);
    }
}

void kryptoff(unsigned char* bytes, int n)
{
    for (int i = 0; i < n; ++i) {
        unsigned char stored = bytes[i];
        bytes[i] ^= nextKey();
        reseed(stored);
    }
}
