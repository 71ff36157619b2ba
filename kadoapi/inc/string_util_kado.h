// String utilities of the recognition library: C-style escaping and its
// reverse, word wrapping, trimming, splitting and joining, and the owning
// pointer PtrAuto.
#ifndef KADO_STRING_UTIL_KADO_H
#define KADO_STRING_UTIL_KADO_H

#include <iosfwd>
#include <string>

#include "array_kado.h"
#include "types_kado.h"
#include "vector_kadolx.h"

namespace Kado {

// White space as the "C" locale knows it: blank, tab, newline, carriage
// return, vertical tab and form feed; any byte may be passed.
bool IsSpaceG(char ch);

// The text with every byte written as a C escape where needed: the named
// control escapes, \" \' \? \\, graphic characters and the blank as they are,
// every other byte as a backslash and three octal digits. No quotes are added.
// The input is read up to its first byte 0.
std::string ConvertStringToCFormatG(const std::string& text);

// A client's text for a trace or an error message: control bytes (below
// 0x20 and 0x7f) as "\xNN" and the backslash doubled, every other byte as
// it is, so that a line break in it cannot end a log record and forge
// another.
std::string ShownTextG(const std::string& text);

// Decodes C escapes. On success the output is replaced by the decoded text
// (up to the first decoded byte 0) and true is returned; on failure the
// output is emptied and false is returned.
bool ConvertStringFromCFormatG(const std::string& text, std::string& out);

// Writes the words of text to os, wrapping before a word that would pass
// the width: a break writes the line-end text, a newline and indent blanks.
// A width of 0 or less is relative to the terminal width (COLUMNS, read once
// per process; 80 when absent, not a number or below 20). Returns the column
// after the last character written.
int PrintLinesG(std::ostream& os, const std::string& text, int indent, int column,
                bool blank_before, bool end_last_line, const std::string& line_end, int width);

// The text without leading and trailing white space.
std::string StripOuterSpacesG(const std::string& text);

// Splits text into words (delimiter 0) or into trimmed, non-empty fields cut
// at every delimiter character. The output is emptied first; returns the
// number of elements.
int SplitStringBySpacesG(const std::string& text, Array<std::string>& out, int delimiter);
int SplitStringBySpacesG(const std::string& text, KadoLx::vector<std::string>& out, int delimiter);

// The strings of [first, last) with separator between neighbours.
template <class It>
std::string JoinStringsG(It first, It last, const std::string& separator)
{
    std::string result;
    for (It it = first; it != last; ++it) {
        if (it != first) result += separator;
        result += *it;
    }
    return result;
}

// Owning pointer of one object: storing a different pointer deletes the old
// object; destruction deletes the object.
template <class T>
class PtrAuto {
public:
    PtrAuto() : ptyM(nullptr) {}
    explicit PtrAuto(T* pty) : ptyM(pty) {}
    ~PtrAuto() { delete ptyM; }
    PtrAuto(const PtrAuto&) = delete;
    PtrAuto& operator=(const PtrAuto&) = delete;
    PtrAuto(PtrAuto&& other) noexcept : ptyM(other.ptyM) { other.ptyM = nullptr; }
    PtrAuto& operator=(PtrAuto&& other) noexcept
    {
        if (this != &other) reset(other.release());
        return *this;
    }
    PtrAuto& operator=(T* pty)
    {
        reset(pty);
        return *this;
    }

    void reset(T* pty = nullptr)
    {
        if (pty != ptyM) {
            T* old = ptyM;
            ptyM = pty;
            delete old;
        }
    }
    T* release()
    {
        T* pty = ptyM;
        ptyM = nullptr;
        return pty;
    }
    T* get() const { return ptyM; }
    T& operator*() const
    {
        KADO_ASSERT(ptyM);
        return *ptyM;
    }
    T* operator->() const
    {
        KADO_ASSERT(ptyM);
        return ptyM;
    }
    explicit operator bool() const { return ptyM != nullptr; }

private:
    T* ptyM;
};

}  // namespace Kado

#endif
