// Small utilities of the engine server: the build information, the
// saturating 16-bit addition and the string hash of the decoder's start-up.
#ifndef KADO_ENGINE_UTILS_H
#define KADO_ENGINE_UTILS_H

extern "C" {

// Number of texts in the build-information table.
const int BLDDATE_TEXTS = 5;

// The build information, fixed when the program is built: 0 the time of the
// build ("hh:mm:ss"), 1 its date ("Mmm dd yyyy", a day below 10 padded with a
// blank), 2 the network domain of the build machine after an "@", 3 an empty
// text, 4 the product's short name in capitals.  The table belongs to the
// program.
const char* const* blddate(void);

// a + b limited to -32768 .. 32767.
short iadd(short a, short b);

// Hash of the first length bytes of text; start & 31 chooses the first of
// the hash's constants.  0 when length is 0 or less.  The text is read in
// groups of 7 bytes, the first group holding the first length % 7 bytes
// behind leading zeros when length is not a multiple of 7; each group gives
// two 28-bit numbers whose product, each offset by a constant, is reduced
// towards a remainder modulo 2^31 - 1 and added to the hash.
int ghashr(int length, const char* text, int start);

}  // extern "C"

#endif
