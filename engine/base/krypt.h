// Byte scrambler of stored stanza files and word-list spellings.
//
// One stream per thread: krypt starts it from a seed, krypton scrambles
// and kryptoff unscrambles bytes in place, each continuing the stream.  Both
// directions reseed from the stored (scrambled) byte, so a stream scrambled
// with krypton is unscrambled by kryptoff from the same seed.
#ifndef KADO_ENGINE_KRYPT_H
#define KADO_ENGINE_KRYPT_H

// Seed of scrambled stanza files.
const int KRYPT_STANZA_SEED = 48357;
// Seed of the spellings buffers of word lists.
const int KRYPT_SPELLINGS_SEED = 51946;

void krypt(int seed);
void krypton(unsigned char* bytes, int n);
void kryptoff(unsigned char* bytes, int n);

#endif
