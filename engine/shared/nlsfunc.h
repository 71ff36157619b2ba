// Code-page aware string functions of the engine server.
//
// The server handles texts in the process code page, which may be a
// double-byte code page (Japanese, Chinese, Korean): a character is one byte,
// or a lead byte followed by a trail byte, and the trail byte may have the
// value of an ASCII delimiter such as "/", "\" or ":".  The vt_ functions
// below replace the C string functions and never split a double-byte
// character.  They also keep the process code page and its lower-case table.
//
// All state is process-wide; the server runs on one thread.
#ifndef KADO_ENGINE_NLSFUNC_H
#define KADO_ENGINE_NLSFUNC_H

#include <cstddef>

extern "C" {

// Lead-byte limits {low1, high1, low2, high2}: c is a lead byte when
// low1 <= c <= high1 or low2 <= c <= high2.  low1 == 256 marks a single-byte
// code page.
extern const int limits[4];     // single-byte code pages
extern const int limits932[4];  // 0x81-0x9F, 0xE0-0xFC
extern const int limits936[4];  // 0x81-0xFE (936, 949, 950)

// Lower-case tables, one byte per byte value.
extern const unsigned char vt_tolower_C[256];     // "A".."Z" only
extern const unsigned char vt_tolower_1252[256];  // code page 1252
extern const unsigned char vt_tolower_850[256];   // code page 850

// Current state: the lead-byte limits and lower-case table of the process
// code page, and the code page itself (0 while none or an unknown one has
// been chosen).  Change them only through vt_set_cp.
extern const int* DBCS;
extern const unsigned char* vt_tolower_;
extern int codepage;

// Chooses the process code page.  0 takes it from SPCH_CODEPAGE (decimal,
// when it parses to a value other than 0), else from LANG ("Ja_JP",
// "Zh_CN", "Zh_TW", "Ko_KR", "ja_JP.sjis"), else 1252.  Returns 2 for a
// double-byte code page, 1 for a known single-byte one, 0 for an unknown one
// (which leaves the single-byte limits, the C lower-case table and
// codepage 0).
int vt_set_cp(int cp);

// The process code page; when none is chosen yet, chooses it as
// vt_set_cp(0) does and returns the result (0 for an unknown one).
int vt_get_cp(void);

// 1 when c (0..255) is a lead byte of the process code page, else 0.
int dbcsleadbyte(int c);

int vt_strcmp(const char* a, const char* b);
// Case-insensitive comparison by characters: single-byte characters are
// compared through the lower-case table, double-byte characters exactly.
// Returns the difference of the first unequal (lowered) bytes as unsigned
// values, or 0.
int vt_stricmp(const char* a, const char* b);
// The same over at most n bytes; n <= 0 gives 0.
int vt_strnicmp(const char* a, const char* b, int n);
// Lower-cases single-byte characters in place; returns s.
char* vt_strlwr(char* s);

// As the C functions, but a double-byte character is one unit that matches
// only an equal double-byte character.  c == 0 gives null.
char* vt_strchr(const char* s, int c);
char* vt_strrchr(const char* s, int c);
size_t vt_strcspn(const char* s, const char* set);
size_t vt_strspn(const char* s, const char* set);
char* vt_strpbrk(const char* s, const char* set);
// strtok with a saved position of its own in a double-byte code page
// (strtok itself in a single-byte one).  Returns null once only delimiters
// remain.
char* vt_strtok(char* s, const char* delimiters);

}  // extern "C"

#endif
