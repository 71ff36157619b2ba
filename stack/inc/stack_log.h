// The logger the stack decoder's units write to.
#pragma once

#include <string>

#include "logger_kado.h"

namespace Kado {

inline Logger& Log() { return *getLogger(); }

// A client's text (a name, a file name, a word) for a trace: control bytes
// and the backslash written as escapes, so that a line break in it cannot
// end the record and forge another.
inline std::string ShownText(char const* text)
{
    std::string out;
    for (char const* p = text ? text : ""; *p; ++p) {
        unsigned char const c = static_cast<unsigned char>(*p);
        if (c == '\\') {
            out += "\\\\";
        } else if (c < 0x20 || c == 0x7f) {
            static char const kHex[] = "0123456789abcdef";
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
        } else {
            out += char(c);
        }
    }
    return out;
}

}  // namespace Kado
