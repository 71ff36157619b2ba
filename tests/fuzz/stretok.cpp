// Tokenizers on arbitrary texts: stretok returns exactly as many tokens as
// stretokn counts, each within the text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "nlsfunc.h"
#include "stretok.h"

// Byte 0 picks the delimiters, quotes and code page: 0x16 selects blank, tab and backslash, the
// double quote and 932. stretokn counts on the intact text, then stretok walks a separate writable
// copy and must end with a null cursor.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 1 << 16) return 0;
    static const char* const kDelims[] = {" ", ",;", " \t\\", "\x81"};
    static const char* const kQuotes[] = {nullptr, "\"", "\"'", "\x82"};
    const char* delims = kDelims[data[0] & 3];
    const char* quotes = kQuotes[(data[0] >> 2) & 3];
    vt_set_cp((data[0] & 0x10) ? 932 : 1252);

    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    text = text.c_str();  // up to the first NUL
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('\0');
    const char* begin = buffer.data();
    const char* end = begin + buffer.size();

    int expected = stretokn(text.c_str(), delims, quotes);
    int count = 0;
    char* cursor = buffer.data();
    while (char* token = stretok(&cursor, delims, quotes)) {
        if (token < begin || token >= end || std::strlen(token) > text.size()) abort();
        // A text of n characters may give at most n + 1 tokens, which also ends the loop if the
        // cursor stops advancing.
        if (++count > (int)text.size() + 1) abort();
    }
    if (count != expected) abort();
    if (cursor != nullptr) abort();
    return 0;
}
