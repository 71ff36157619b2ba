// Dictionary compressor: a block of bytes into a stream of 12-bit codes, and
// such a stream back into the bytes.
//
// Codes are packed most significant bit first without gaps across bytes:
// 0 ends the data, 1 to 256 stand for the byte of value code - 1 (257 for
// the byte 0 as well, which the compressor never writes), 258 to 4095 for
// strings of the dictionary.  Both directions build the dictionary in the
// same way: every code after the first defines an entry, the string of the
// code before followed by the string of this code; when all 3838 entries
// are in use, the least recently used entry that no other entry refers to
// is recycled.  The compressor writes at each step the longest string it
// knows that the remaining input begins with.
#ifndef KADO_ENGINE_TERSE_H
#define KADO_ENGINE_TERSE_H

#include <climits>

extern "C" {

// Longest string one code stands for: the compressor matches strings over
// this many bytes of look-ahead.
const int TERSE_MAX_STRING = 2047;

// Result of expanding an invalid stream, which no valid stream gives: a code
// naming an entry not in use (the entry its own step defines included), or a
// string longer than TERSE_MAX_STRING.
const int TERSE_INVALID = INT_MIN;

// mode not null: compresses the inlen bytes at inbuf into outbuf; mode null:
// expands the code stream of inlen bytes at inbuf into outbuf.  A stream that
// ends inside a code ends with that code, made of the bits left; one that
// ends after a code ends as if the code 0 followed.  The compressor writes
// whole bytes only, so an odd number of codes loses the last four bits of
// its end code.
//
// At most outlen bytes are stored; bytes produced beyond them are counted
// and dropped.  Returns the number of bytes produced when it is at most
// outlen, else outlen minus that number (how many did not fit, negative, and
// never below INT_MIN + 1), or TERSE_INVALID.  A negative length counts as
// 0, and so does the length of a null buffer.
int terse(const char* mode, int inlen, const char* inbuf, int outlen, char* outbuf);

}  // extern "C"

#endif
