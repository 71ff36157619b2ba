// String utilities: C escapes, word wrapping, trimming and splitting.
#include "string_util_kado.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <vector>

namespace Kado {

namespace {

// Terminal width for word wrapping, worked out once per process.
int CchLineWidthS()
{
    // The lambda runs once, on the first call, so a later change of COLUMNS has no effect.
    static const int cchWidth = [] {
        const char* sz = std::getenv("COLUMNS");
        if (sz == nullptr) return 80;
        char* pchEnd = nullptr;
        errno = 0;
        // Base 0 also takes hexadecimal and octal, so "0x50" and "0120" both give 80.
        long l = std::strtol(sz, &pchEnd, 0);
        if (pchEnd == sz || *pchEnd != '\0') return 80;
        if (l <= 19) return 80;
        // strtol returns LONG_MAX for a number that is too large, and the clamp keeps the cast to
        // int in range.
        if (l > INT_MAX) l = INT_MAX;
        return static_cast<int>(l);
    }();
    return cchWidth;
}

// Finds the next word (maximal run of non-white characters) at or after
// pch; false when none is left.
bool FGetWordRefS(const char*& pch, const char*& pchWord, size_t& cch)
{
    while (*pch != '\0' && IsSpaceG(*pch))
        ++pch;
    if (*pch == '\0') return false;
    // pchWord points into the caller's text and is not terminated, so it is valid only with cch
    // and only while that text lives.
    pchWord = pch;
    while (*pch != '\0' && !IsSpaceG(*pch))
        ++pch;
    cch = static_cast<size_t>(pch - pchWord);
    return true;
}

// Output adapters for the two containers.
void AssignS(Array<std::string>& out, const std::vector<std::string>& fields)
{
    out.set_size(0);
    out.set_size(static_cast<unsigned>(fields.size()));
    for (size_t i = 0; i < fields.size(); ++i)
        out[static_cast<int>(i)] = fields[i];
}

void AssignS(KadoLx::vector<std::string>& out, const std::vector<std::string>& fields)
{
    out.resize(0, std::string());
    out.resize(static_cast<unsigned>(fields.size()), std::string());
    for (size_t i = 0; i < fields.size(); ++i)
        out.at(static_cast<unsigned>(i)) = fields[i];
}

// Collects the fields in a local vector first and fills out last, so text may even be an element
// of out. Delimiter 0 splits at white space. Any other value splits at that character, trims each
// field and drops the empty ones: "a, ,b" with ',' gives "a" and "b" and returns 2.
template <class C>
int SplitStringBySpacesS(const std::string& text, C& out, int delimiter)
{
    std::vector<std::string> fields;
    const char* pch = text.c_str();
    if (delimiter == 0) {
        const char* pchWord = nullptr;
        size_t cch = 0;
        while (FGetWordRefS(pch, pchWord, cch))
            fields.emplace_back(pchWord, cch);
    } else {
        const char chDelim = static_cast<char>(delimiter);
        for (;;) {
            const char* pchField = pch;
            while (*pch != '\0' && *pch != chDelim)
                ++pch;
            std::string field = StripOuterSpacesG(std::string(pchField, pch));
            if (!field.empty()) fields.push_back(field);
            // The test for the end comes before the step over the delimiter, so pch does not pass
            // the terminator.
            if (*pch == '\0') break;
            ++pch;
        }
    }
    AssignS(out, fields);
    return static_cast<int>(fields.size());
}

// Gives -1 for the terminator too, so the decoder below can test the next character without a
// length check.
int HexValueS(char ch)
{
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}

}  // namespace

// Walks the whole std::string, so embedded zero bytes are shown as \x00 instead of ending the
// text. Bytes from 0x80 up pass unchanged, which keeps UTF-8 readable. The backslash is doubled so
// that a literal "\x1b" differs from a shown escape byte.
std::string ShownTextG(const std::string& text)
{
    static char const kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        // Where char is signed, a byte from 0x80 up would be negative, pass the test for less than
        // 0x20 and give a negative index into kHex.
        unsigned char const c = static_cast<unsigned char>(ch);
        if (c == '\\') {
            out += "\\\\";
        } else if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
        } else {
            out += ch;
        }
    }
    return out;
}

// Stops at the first zero byte. ConvertStringFromCFormatG turns the result back into the same
// text.
std::string ConvertStringToCFormatG(const std::string& text)
{
    const char* pch = text.c_str();
    std::string result;
    // Four characters per byte is the longest case, the octal escape.
    result.reserve(std::strlen(pch) * 4 + 1);
    for (; *pch != '\0'; ++pch) {
        const unsigned char ch = static_cast<unsigned char>(*pch);
        switch (ch) {
            case 7:
                result += "\\a";
                break;
            case 8:
                result += "\\b";
                break;
            case 9:
                result += "\\t";
                break;
            case 10:
                result += "\\n";
                break;
            case 11:
                result += "\\v";
                break;
            case 12:
                result += "\\f";
                break;
            case 13:
                result += "\\r";
                break;
            case '"':
                result += "\\\"";
                break;
            case '\'':
                result += "\\'";
                break;
            case '?':
                result += "\\?";
                break;
            case '\\':
                result += "\\\\";
                break;
            default:
                if (ch >= 32 && ch <= 126) {
                    result += static_cast<char>(ch);
                } else {
                    // Three octal digits are written even for small values, so a digit that
                    // follows in the text is not read as part of the escape. Byte 200 becomes
                    // \310.
                    result += '\\';
                    result += static_cast<char>('0' + ((ch >> 6) & 7));
                    result += static_cast<char>('0' + ((ch >> 3) & 7));
                    result += static_cast<char>('0' + (ch & 7));
                }
        }
    }
    return result;
}

// Builds the result locally and assigns out only on success. A lone backslash at the end, \x
// without a hex digit or an octal value above 255 clears out and returns false.
bool ConvertStringFromCFormatG(const std::string& text, std::string& out)
{
    const char* pch = text.c_str();
    std::string result;
    bool fEnded = false;  // a decoded byte 0 ends the result
    // After a decoded zero the scan goes on without adding, so a malformed escape further on still
    // makes the call fail.
    auto add = [&](int ch) {
        if (fEnded) return;
        if (ch == 0) {
            fEnded = true;
            return;
        }
        result += static_cast<char>(ch);
    };
    while (*pch != '\0') {
        if (*pch != '\\') {
            add(static_cast<unsigned char>(*pch++));
            continue;
        }
        ++pch;
        const char ch = *pch;
        switch (ch) {
            case '\0':
                out.clear();
                return false;
            case 'a':
                add(7);
                ++pch;
                break;
            case 'b':
                add(8);
                ++pch;
                break;
            case 'f':
                add(12);
                ++pch;
                break;
            case 'n':
                add(10);
                ++pch;
                break;
            case 'r':
                add(13);
                ++pch;
                break;
            case 't':
                add(9);
                ++pch;
                break;
            case 'v':
                add(11);
                ++pch;
                break;
            // A backslash before a newline joins the lines: both characters vanish.
            case '\n':
                ++pch;
                break;
            // Takes at most two hex digits, where C takes as many as follow: "\x414" gives 'A' and
            // then '4'.
            case 'x': {
                ++pch;
                int value = HexValueS(*pch);
                if (value < 0) {
                    out.clear();
                    return false;
                }
                ++pch;
                const int second = HexValueS(*pch);
                if (second >= 0) {
                    value = value * 16 + second;
                    ++pch;
                }
                add(value);
                break;
            }
            default:
                if (ch >= '0' && ch <= '7') {
                    int value = 0;
                    for (int i = 0; i < 3 && *pch >= '0' && *pch <= '7'; ++i, ++pch)
                        value = value * 8 + (*pch - '0');
                    // Three octal digits reach 511, but a byte ends at \377, so \400 is refused.
                    if (value >= 256) {
                        out.clear();
                        return false;
                    }
                    add(value);
                } else {
                    // \" \' \? \\ and any other character stand for themselves.
                    add(static_cast<unsigned char>(ch));
                    ++pch;
                }
        }
    }
    out = result;
    return true;
}

// Starts at the given column and returns the column reached, so that calls can be chained on one
// line. Runs of white space, newlines included, shrink to one blank. A word wider than the line is
// written whole.
int PrintLinesG(std::ostream& os, const std::string& text, int indent, int column,
                bool blank_before, bool end_last_line, const std::string& line_end, int width)
{
    long cchWidth = width;
    // Zero or a negative width counts from the terminal width: -2 on an 80 column terminal gives
    // 78.
    if (cchWidth <= 0) cchWidth += CchLineWidthS();
    const char* pch = text.c_str();
    const char* pchWord = nullptr;
    size_t cch = 0;
    while (FGetWordRefS(pch, pchWord, cch)) {
        // The sum includes the blank before the word. At column 75 with width 80, a word of 4
        // still fits and a word of 5 wraps.
        if (static_cast<long long>(column) + static_cast<long long>(cch) + (blank_before ? 1 : 0) >
            cchWidth) {
            // line_end goes out only at a wrap, not at the final newline, and the width test does
            // not count it.
            os << line_end << '\n';
            if (indent > 0) os << std::string(static_cast<size_t>(indent), ' ');
            column = indent;
            blank_before = false;
        }
        if (blank_before) os << ' ';
        os.write(pchWord, static_cast<std::streamsize>(cch));
        column += static_cast<int>(cch) + (blank_before ? 1 : 0);
        blank_before = true;
    }
    // Column 0 means that nothing stands on the line, so no empty line is added.
    if (end_last_line && column > 0) {
        os << '\n';
        column = 0;
    }
    return column;
}

std::string StripOuterSpacesG(const std::string& text)
{
    const char* pch = text.c_str();
    while (*pch != '\0' && IsSpaceG(*pch))
        ++pch;
    const char* pchEnd = pch + std::strlen(pch);
    // The lower bound matters for text that is all white space: the first loop has then reached
    // the end, and the result is empty.
    while (pchEnd > pch && IsSpaceG(pchEnd[-1]))
        --pchEnd;
    return std::string(pch, pchEnd);
}

int SplitStringBySpacesG(const std::string& text, Array<std::string>& out, int delimiter)
{
    return SplitStringBySpacesS(text, out, delimiter);
}

int SplitStringBySpacesG(const std::string& text, KadoLx::vector<std::string>& out, int delimiter)
{
    return SplitStringBySpacesS(text, out, delimiter);
}

// A fixed set that does not depend on the locale. It also takes negative char values, which
// std::isspace does not allow.
bool IsSpaceG(char ch)
{
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f';
}

}  // namespace Kado
