// Code-page aware string functions of the engine server.
#include "nlsfunc.h"

#include <cstdlib>
#include <cstring>

extern "C" {

// Compares, searches, lower-cases and splits text whose characters take one or two bytes.
// vt_set_cp points the shared globals DBCS and vt_tolower_ at the lead-byte ranges and lower-case
// table of a code page, and the string functions read them at each call, so the page has to be
// chosen first. Until then text is taken as single-byte with only "A" to "Z" folded. On
// single-byte pages the searches go to the C library; on the others they step with charLength, so
// a trail byte is not mistaken for a character.
const int limits[4] = {256, 0, 0, 0};
// Two inclusive lead-byte ranges, 129-159 and 224-252, as low, high, low, high. Byte 0x83 (131)
// therefore starts a two-byte character, while 0xB1 (177) lies between them and stands alone.
const int limits932[4] = {129, 159, 224, 252};
// The second range, 256 to 0, is empty, so only 129-254 counts.
const int limits936[4] = {129, 254, 256, 0};

// 0x00 - 0x7F of every lower-case table: "A".."Z" to "a".."z", the rest unchanged.
#define VT_TOLOWER_ASCII_ROWS                                                                     \
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E,     \
        0x0F, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, \
        0x1E, 0x1F, 0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2A, 0x2B, 0x2C, \
        0x2D, 0x2E, 0x2F, 0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x3B, \
        0x3C, 0x3D, 0x3E, 0x3F, 0x40, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, \
        0x6B, 0x6C, 0x6D, 0x6E, 0x6F, 0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, \
        0x7A, 0x5B, 0x5C, 0x5D, 0x5E, 0x5F, 0x60, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, \
        0x69, 0x6A, 0x6B, 0x6C, 0x6D, 0x6E, 0x6F, 0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77, \
        0x78, 0x79, 0x7A, 0x7B, 0x7C, 0x7D, 0x7E, 0x7F

// "A" to "Z" only.
const unsigned char vt_tolower_C[256] = {
    VT_TOLOWER_ASCII_ROWS,
    0x80,
    0x81,
    0x82,
    0x83,
    0x84,
    0x85,
    0x86,
    0x87,
    0x88,
    0x89,
    0x8A,
    0x8B,
    0x8C,
    0x8D,
    0x8E,
    0x8F,
    0x90,
    0x91,
    0x92,
    0x93,
    0x94,
    0x95,
    0x96,
    0x97,
    0x98,
    0x99,
    0x9A,
    0x9B,
    0x9C,
    0x9D,
    0x9E,
    0x9F,
    0xA0,
    0xA1,
    0xA2,
    0xA3,
    0xA4,
    0xA5,
    0xA6,
    0xA7,
    0xA8,
    0xA9,
    0xAA,
    0xAB,
    0xAC,
    0xAD,
    0xAE,
    0xAF,
    0xB0,
    0xB1,
    0xB2,
    0xB3,
    0xB4,
    0xB5,
    0xB6,
    0xB7,
    0xB8,
    0xB9,
    0xBA,
    0xBB,
    0xBC,
    0xBD,
    0xBE,
    0xBF,
    0xC0,
    0xC1,
    0xC2,
    0xC3,
    0xC4,
    0xC5,
    0xC6,
    0xC7,
    0xC8,
    0xC9,
    0xCA,
    0xCB,
    0xCC,
    0xCD,
    0xCE,
    0xCF,
    0xD0,
    0xD1,
    0xD2,
    0xD3,
    0xD4,
    0xD5,
    0xD6,
    0xD7,
    0xD8,
    0xD9,
    0xDA,
    0xDB,
    0xDC,
    0xDD,
    0xDE,
    0xDF,
    0xE0,
    0xE1,
    0xE2,
    0xE3,
    0xE4,
    0xE5,
    0xE6,
    0xE7,
    0xE8,
    0xE9,
    0xEA,
    0xEB,
    0xEC,
    0xED,
    0xEE,
    0xEF,
    0xF0,
    0xF1,
    0xF2,
    0xF3,
    0xF4,
    0xF5,
    0xF6,
    0xF7,
    0xF8,
    0xF9,
    0xFA,
    0xFB,
    0xFC,
    0xFD,
    0xFE,
    0xFF,
};

// Code page 1252: ASCII letters, 0x8A, 0x8C, 0x8E, 0x9F and 0xC0-0xDE (but 0xD7).
const unsigned char vt_tolower_1252[256] = {
    VT_TOLOWER_ASCII_ROWS,
    0x80,
    0x81,
    0x82,
    0x83,
    0x84,
    0x85,
    0x86,
    0x87,
    0x88,
    0x89,
    0x9A,
    0x8B,
    0x9C,
    0x8D,
    0x9E,
    0x8F,
    0x90,
    0x91,
    0x92,
    0x93,
    0x94,
    0x95,
    0x96,
    0x97,
    0x98,
    0x99,
    0x9A,
    0x9B,
    0x9C,
    0x9D,
    0x9E,
    0xFF,
    0xA0,
    0xA1,
    0xA2,
    0xA3,
    0xA4,
    0xA5,
    0xA6,
    0xA7,
    0xA8,
    0xA9,
    0xAA,
    0xAB,
    0xAC,
    0xAD,
    0xAE,
    0xAF,
    0xB0,
    0xB1,
    0xB2,
    0xB3,
    0xB4,
    0xB5,
    0xB6,
    0xB7,
    0xB8,
    0xB9,
    0xBA,
    0xBB,
    0xBC,
    0xBD,
    0xBE,
    0xBF,
    0xE0,
    0xE1,
    0xE2,
    0xE3,
    0xE4,
    0xE5,
    0xE6,
    0xE7,
    0xE8,
    0xE9,
    0xEA,
    0xEB,
    0xEC,
    0xED,
    0xEE,
    0xEF,
    0xF0,
    0xF1,
    0xF2,
    0xF3,
    0xF4,
    0xF5,
    0xF6,
    0xD7,
    0xF8,
    0xF9,
    0xFA,
    0xFB,
    0xFC,
    0xFD,
    0xFE,
    0xDF,
    0xE0,
    0xE1,
    0xE2,
    0xE3,
    0xE4,
    0xE5,
    0xE6,
    0xE7,
    0xE8,
    0xE9,
    0xEA,
    0xEB,
    0xEC,
    0xED,
    0xEE,
    0xEF,
    0xF0,
    0xF1,
    0xF2,
    0xF3,
    0xF4,
    0xF5,
    0xF6,
    0xF7,
    0xF8,
    0xF9,
    0xFA,
    0xFB,
    0xFC,
    0xFD,
    0xFE,
    0xFF,
};

// Code page 850: ASCII letters and the 30 accented capitals.
const unsigned char vt_tolower_850[256] = {
    VT_TOLOWER_ASCII_ROWS,
    0x87,
    0x81,
    0x82,
    0x83,
    0x84,
    0x85,
    0x86,
    0x87,
    0x88,
    0x89,
    0x8A,
    0x8B,
    0x8C,
    0x8D,
    0x84,
    0x86,
    0x82,
    0x91,
    0x91,
    0x93,
    0x94,
    0x95,
    0x96,
    0x97,
    0x98,
    0x94,
    0x81,
    0x9B,
    0x9C,
    0x9B,
    0x9E,
    0x9F,
    0xA0,
    0xA1,
    0xA2,
    0xA3,
    0xA4,
    0xA4,
    0xA6,
    0xA7,
    0xA8,
    0xA9,
    0xAA,
    0xAB,
    0xAC,
    0xAD,
    0xAE,
    0xAF,
    0xB0,
    0xB1,
    0xB2,
    0xB3,
    0xB4,
    0xA0,
    0x83,
    0x85,
    0xB8,
    0xB9,
    0xBA,
    0xBB,
    0xBC,
    0xBD,
    0xBE,
    0xBF,
    0xC0,
    0xC1,
    0xC2,
    0xC3,
    0xC4,
    0xC5,
    0xC6,
    0xC6,
    0xC8,
    0xC9,
    0xCA,
    0xCB,
    0xCC,
    0xCD,
    0xCE,
    0xCF,
    0xD0,
    0xD0,
    0x88,
    0x89,
    0x8A,
    0xD5,
    0xA1,
    0x8C,
    0x8B,
    0xD9,
    0xDA,
    0xDB,
    0xDC,
    0xDD,
    0x8D,
    0xDF,
    0xA2,
    0xE1,
    0x93,
    0x95,
    0xE4,
    0xE4,
    0xE6,
    0xE7,
    0xE7,
    0xA3,
    0x96,
    0x97,
    0xEC,
    0xEC,
    0xEE,
    0xEF,
    0xF0,
    0xF1,
    0xF2,
    0xF3,
    0xF4,
    0xF5,
    0xF6,
    0xF7,
    0xF8,
    0xF9,
    0xFA,
    0xFB,
    0xFC,
    0xFD,
    0xFE,
    0xFF,
};

#undef VT_TOLOWER_ASCII_ROWS

const int* DBCS = limits;
const unsigned char* vt_tolower_ = vt_tolower_C;
// 0 means that no known page is chosen; vt_get_cp then consults the environment.
int codepage = 0;

}  // extern "C"

namespace {

struct LangCodePage {
    const char* lang;
    int codepage;
};

// Names are compared whole and with case, so "ja_JP.UTF-8" matches none and the default is used.
const LangCodePage kLangTable[] = {
    {"Ja_JP", 932}, {"Zh_CN", 936}, {"Zh_TW", 950}, {"Ko_KR", 949}, {"ja_JP.sjis", 932},
};

// The code page when the environment names none.
const int kDefaultCodePage = 1252;

// The code page named by the environment, else kDefaultCodePage.
int codePageFromEnvironment()
{
    if (const char* text = std::getenv("SPCH_CODEPAGE")) {
        // Text without a leading number gives 0 and falls through to LANG. Any other number is
        // returned, even one that vt_set_cp does not know.
        int cp = (int)std::strtol(text, nullptr, 10);
        if (cp != 0) return cp;
    }
    if (const char* lang = std::getenv("LANG")) {
        for (const LangCodePage& entry : kLangTable)
            if (std::strcmp(lang, entry.lang) == 0) return entry.codepage;
    }
    return kDefaultCodePage;
}

inline bool singleByte() { return DBCS[0] == 256; }

// The single-byte limits {256, 0, 0, 0} hold the range 0..0: the NUL is
// never a lead byte.
inline bool isLead(unsigned char c)
{
    return c != 0 && ((DBCS[0] <= c && c <= DBCS[1]) || (DBCS[2] <= c && c <= DBCS[3]));
}

// Length in bytes of the character at p: 1 or 2; 0 at the end of the text
// (the terminating NUL, or a lead byte followed by it).
inline int charLength(const unsigned char* p)
{
    if (*p == 0) return 0;
    // A lead byte cut off by the NUL counts as the end, since a step of 2 would pass the
    // terminator.
    if (isLead(*p)) return p[1] ? 2 : 0;
    return 1;
}

// Whether the character of n bytes at p is one of the characters of set.
bool inSet(const unsigned char* p, int n, const unsigned char* set)
{
    for (;;) {
        int m = charLength(set);
        if (m == 0) return false;
        // The lengths must agree: the single byte 0x5C does not match the character 0x83 0x5C.
        if (m == n && set[0] == p[0] && (n == 1 || set[1] == p[1])) return true;
        set += m;
    }
}

inline const unsigned char* bytes(const char* s)
{
    // Table indexes and range tests need 0-255; as plain char, a byte above 0x7F may be negative.
    return reinterpret_cast<const unsigned char*>(s);
}

// Where the next vt_strtok call goes on, inside the caller's own text, which must still exist
// then. Single-byte pages use strtok's own position instead, so the page must not change between
// the calls of one split.
char* tokSaved = nullptr;

}  // namespace

extern "C" {

// Returns the most bytes a character can take, 1 or 2, or 0 for an unknown page.
int vt_set_cp(int cp)
{
    if (cp == 0) cp = codePageFromEnvironment();
    int result;
    switch (cp) {
        case 850:
            DBCS = limits;
            vt_tolower_ = vt_tolower_850;
            result = 1;
            break;
        case 932:
            DBCS = limits932;
            vt_tolower_ = vt_tolower_C;
            result = 2;
            break;
        case 936:
        case 949:
        case 950:
            DBCS = limits936;
            vt_tolower_ = vt_tolower_C;
            result = 2;
            break;
        case 1252:
            DBCS = limits;
            vt_tolower_ = vt_tolower_1252;
            result = 1;
            break;
        default:
            DBCS = limits;
            vt_tolower_ = vt_tolower_C;
            // An unknown page is stored as 0, so the next vt_get_cp reads the environment again.
            cp = 0;
            result = 0;
            break;
    }
    codepage = cp;
    return result;
}

int vt_get_cp(void)
{
    // The first query can thus change the tables too: with neither variable set it selects 1252
    // and its accented letters. The answer is still 0 when the environment names an unknown page.
    if (codepage == 0) vt_set_cp(0);
    return codepage;
}

// The range is checked before the cast, which would otherwise turn 0x183 into the lead byte 0x83.
int dbcsleadbyte(int c) { return (c >= 0 && c <= 255 && isLead((unsigned char)c)) ? 1 : 0; }

int vt_strcmp(const char* a, const char* b) { return std::strcmp(a, b); }

int vt_stricmp(const char* a, const char* b)
{
    const unsigned char* p = bytes(a);
    const unsigned char* q = bytes(b);
    for (;;) {
        // Two-byte characters are compared as they are: folding the trail byte would make 0x83
        // 0x41 equal to 0x83 0x61. When the lead bytes agree, q[1] can be read, and a NUL there
        // differs from p[1] and ends the comparison.
        if (isLead(*p) && p[1]) {
            if (p[0] != q[0]) return (int)p[0] - (int)q[0];
            if (p[1] != q[1]) return (int)p[1] - (int)q[1];
            p += 2;
            q += 2;
            continue;
        }
        int x = vt_tolower_[*p];
        int y = vt_tolower_[*q];
        // Order follows the lower-case values: "Z" against "_" gives 0x7A - 0x5F = 27, although
        // 0x5A is below 0x5F.
        if (x != y) return x - y;
        // Only NUL folds to NUL, so both texts end here.
        if (*p == 0) return 0;
        ++p;
        ++q;
    }
}

int vt_strnicmp(const char* a, const char* b, int n)
{
    const unsigned char* p = bytes(a);
    const unsigned char* q = bytes(b);
    int i = 0;
    // n counts bytes, not characters, and 0 makes any two texts equal; Is_Sys_Admin rules out an
    // empty value for that reason.
    while (i < n) {
        if (isLead(p[i]) && p[i + 1]) {
            if (p[i] != q[i]) return (int)p[i] - (int)q[i];
            if (i + 1 >= n) return 0;  // only the lead byte is within n
            if (p[i + 1] != q[i + 1]) return (int)p[i + 1] - (int)q[i + 1];
            i += 2;
            continue;
        }
        int x = vt_tolower_[p[i]];
        int y = vt_tolower_[q[i]];
        if (x != y) return x - y;
        if (p[i] == 0) return 0;
        ++i;
    }
    return 0;
}

char* vt_strlwr(char* s)
{
    unsigned char* p = reinterpret_cast<unsigned char*>(s);
    for (;;) {
        int n = charLength(p);
        if (n == 0) break;
        // Trail bytes are stepped over, since one such as 0x41 would look like "A" and folding it
        // would change the character.
        if (n == 1) *p = vt_tolower_[*p];
        p += n;
    }
    return s;
}

char* vt_strchr(const char* s, int c)
{
    if (singleByte()) return const_cast<char*>(std::strchr(s, c));
    unsigned char want = (unsigned char)c;
    // Here a search for NUL finds nothing, unlike strchr on single-byte pages, which gives the
    // terminator.
    if (want == 0) return nullptr;
    const unsigned char* p = bytes(s);
    for (;;) {
        int n = charLength(p);
        if (n == 0) return nullptr;
        // A 0x5C that is the second byte of 0x83 0x5C is not taken for "\".
        if (n == 1 && *p == want) return const_cast<char*>(reinterpret_cast<const char*>(p));
        p += n;
    }
}

char* vt_strrchr(const char* s, int c)
{
    if (singleByte()) return const_cast<char*>(std::strrchr(s, c));
    unsigned char want = (unsigned char)c;
    if (want == 0) return nullptr;
    const unsigned char* p = bytes(s);
    const unsigned char* found = nullptr;
    // "/" (0x2F) takes the short way; "\" (0x5C) may be a trail byte and does not.
    if (want < 0x40) {
        // No trail byte is below 0x40: a byte scan from the end is safe.
        for (const unsigned char* q = p + std::strlen(s); q > p;) {
            if (*--q == want) {
                found = q;
                break;
            }
        }
    } else {
        // A byte seen from the end may be a lead or a trail byte, so the text is walked from the
        // start and the last match kept.
        for (;;) {
            int n = charLength(p);
            if (n == 0) break;
            if (n == 1 && *p == want) found = p;
            p += n;
        }
    }
    return const_cast<char*>(reinterpret_cast<const char*>(found));
}

size_t vt_strcspn(const char* s, const char* set)
{
    if (singleByte()) return std::strcspn(s, set);
    const unsigned char* p = bytes(s);
    for (;;) {
        int n = charLength(p);
        if (n == 0 || inSet(p, n, bytes(set))) break;
        p += n;
    }
    // Bytes, not characters. A lone lead byte at the end is not counted: "ab" followed by one
    // gives 2.
    return (size_t)(p - bytes(s));
}

size_t vt_strspn(const char* s, const char* set)
{
    if (singleByte()) return std::strspn(s, set);
    const unsigned char* p = bytes(s);
    for (;;) {
        int n = charLength(p);
        if (n == 0 || !inSet(p, n, bytes(set))) break;
        p += n;
    }
    return (size_t)(p - bytes(s));
}

char* vt_strpbrk(const char* s, const char* set)
{
    if (singleByte()) return const_cast<char*>(std::strpbrk(s, set));
    // The first character of s that is in the set is the earliest of the
    // set characters' first occurrences.
    const unsigned char* p = bytes(s);
    for (;;) {
        int n = charLength(p);
        if (n == 0) return nullptr;
        if (inSet(p, n, bytes(set))) return const_cast<char*>(reinterpret_cast<const char*>(p));
        p += n;
    }
}

char* vt_strtok(char* s, const char* delimiters)
{
    if (singleByte()) return std::strtok(s, delimiters);
    if (s == nullptr) s = tokSaved;
    // A position at the NUL means the text is used up; clearing it makes later calls with null
    // return null as well.
    if (s == nullptr || *s == 0) {
        tokSaved = nullptr;
        return nullptr;
    }
    unsigned char* p = reinterpret_cast<unsigned char*>(s);
    const unsigned char* set = bytes(delimiters);
    int n;
    while ((n = charLength(p)) != 0 && inSet(p, n, set))
        p += n;
    if (n == 0) {
        // Only delimiters were left: no token, as strtok.
        tokSaved = nullptr;
        return nullptr;
    }
    unsigned char* token = p;
    while ((n = charLength(p)) != 0 && !inSet(p, n, set))
        p += n;
    if (n == 0) {
        // Moves to the NUL, over a lone lead byte if there is one, so that the next call finds no
        // text. The token keeps that byte.
        tokSaved = reinterpret_cast<char*>(p + std::strlen(reinterpret_cast<char*>(p)));
    } else {
        *p = 0;
        // Only the first byte of the delimiter is overwritten, but all n are passed, so the next
        // token does not start with a trail byte. "a;b" split at ";" gives "a" and goes on at "b".
        tokSaved = reinterpret_cast<char*>(p + n);
    }
    return reinterpret_cast<char*>(token);
}

}  // extern "C"
