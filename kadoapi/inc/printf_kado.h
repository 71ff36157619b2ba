// Type-safe formatter: a printf-style format into which values are streamed
// one by one, each filling the next "%" field.  SPrintf builds a string,
// Printf writes to an output stream.  Misuse ends the process (ErrorSubG).
#ifndef KADO_PRINTF_KADO_H
#define KADO_PRINTF_KADO_H

#include <cstdint>
#include <iostream>
#include <ostream>
#include <string>

#include "error_kado.h"
#include "types_kado.h"

namespace Kado {

// The format and its cursor.  The cursor only moves forward; the object is
// used through const references (temporaries), so the cursor is mutable.
class PrintfBase {
public:
    explicit PrintfBase(std::string const& format) : szFmtM(format), ichFmtM(0) {}
    virtual ~PrintfBase() {}

    // Copies the literal text from the cursor to the next field or the end,
    // "%%" giving "%"; moves the cursor past it; true when it is not empty.
    bool FScanTextRef(std::string& text) const;
    // Parses the field at the cursor: its conversion character, size letter
    // (0 when absent) and whole text; false (and an empty field) at the end
    // of the format.
    bool FFormatNextRef(int* conversion, int* size, std::string& field) const;

    std::string const& get_format() const { return szFmtM; }

protected:
    std::string szFmtM;
    mutable int32_t ichFmtM;
};

// Builds a string.
class SPrintf : public PrintfBase {
public:
    explicit SPrintf(char const* format);
    explicit SPrintf(std::string const& format);

    std::string const& str() const { return szOutM; }
    char const* c_str() const { return szOutM.c_str(); }
    operator std::string const&() const { return szOutM; }

    // Appends formatted text (used by the streaming functions).
    void append(std::string const& text) const { szOutM += text; }

private:
    mutable std::string szOutM;
};

// Writes to an output stream (standard output when none is given).
class Printf : public PrintfBase {
public:
    explicit Printf(char const* format);
    explicit Printf(std::string const& format);
    Printf(std::ostream& stream, char const* format);
    Printf(std::ostream& stream, std::string const& format);

    std::ostream& stream() const { return rOsM; }
    void append(std::string const& text) const { rOsM << text; }

private:
    std::ostream& rOsM;
};

// Formatting of one value through one field (conversion character and size
// letter as FFormatNextRef gives them).  Misfits end the process.
void OsPrintFormatG(std::ostream& os, unsigned long value, std::string const& field, int conversion,
                    int size);
void OsPrintFormatG(std::ostream& os, long value, std::string const& field, int conversion,
                    int size);
void OsPrintFormatG(std::ostream& os, unsigned long long value, std::string const& field,
                    int conversion, int size);
void OsPrintFormatG(std::ostream& os, long long value, std::string const& field, int conversion,
                    int size);
void OsPrintFormatG(std::ostream& os, unsigned int value, std::string const& field, int conversion,
                    int size);
void OsPrintFormatG(std::ostream& os, int value, std::string const& field, int conversion,
                    int size);
void OsPrintFormatG(std::ostream& os, unsigned short value, std::string const& field,
                    int conversion, int size);
void OsPrintFormatG(std::ostream& os, short value, std::string const& field, int conversion,
                    int size);
void OsPrintFormatG(std::ostream& os, unsigned char value, std::string const& field, int conversion,
                    int size);
void OsPrintFormatG(std::ostream& os, signed char value, std::string const& field, int conversion,
                    int size);
void OsPrintFormatG(std::ostream& os, char value, std::string const& field, int conversion,
                    int size);
void OsPrintFormatG(std::ostream& os, bool value, std::string const& field, int conversion,
                    int size);
void OsPrintFormatG(std::ostream& os, double value, std::string const& field, int conversion,
                    int size);
void OsPrintFormatG(std::ostream& os, long double value, std::string const& field, int conversion,
                    int size);
void OsPrintFormatG(std::ostream& os, char const* value, std::string const& field, int conversion,
                    int size);
void OsPrintFormatG(std::ostream& os, std::string const& value, std::string const& field,
                    int conversion, int size);
void OsPrintFormatG(std::ostream& os, void const* value, std::string const& field, int conversion,
                    int size);

// Writes text through a string field ("%s" writes it unchanged).
void OsPrintFmtStringS(std::ostream& os, std::string const& field, char const* text);

// The C library's formatting of the arguments, into a string of any length.
std::string FormatStringG(char const* format, ...) __attribute__((format(printf, 1, 2)));

// The value types SPrintf and Printf stream, listed once for the functions
// and operators below.
#define KADO_PRINTF_VALUE_TYPES(X) \
    X(int)                         \
    X(unsigned int)                \
    X(short)                       \
    X(unsigned short)              \
    X(long)                        \
    X(unsigned long)               \
    X(long long)                   \
    X(unsigned long long)          \
    X(char)                        \
    X(signed char)                 \
    X(unsigned char)               \
    X(bool)                        \
    X(float)                       \
    X(double)                      \
    X(long double)                 \
    X(char const*)                 \
    X(std::string const&)          \
    X(void const*)                 \
    X(StatusCode)

// Streaming one value: the next field is formatted with the value and the
// literal text after it is appended.
#define KADO_PRINTF_DECLARE(T)                          \
    SPrintf const& SpfPrint(SPrintf const& s, T value); \
    Printf const& PrfPrint(Printf const& p, T value);
KADO_PRINTF_VALUE_TYPES(KADO_PRINTF_DECLARE)
#undef KADO_PRINTF_DECLARE

// operator<< for every type above; enumerations without an overload of
// their own (such as run options) print as their integer value.
#define KADO_PRINTF_STREAM_OP(T)                                                               \
    inline SPrintf const& operator<<(SPrintf const& s, T value) { return SpfPrint(s, value); } \
    inline Printf const& operator<<(Printf const& p, T value) { return PrfPrint(p, value); }
KADO_PRINTF_VALUE_TYPES(KADO_PRINTF_STREAM_OP)
#undef KADO_PRINTF_STREAM_OP
#undef KADO_PRINTF_VALUE_TYPES

inline SPrintf const& operator<<(SPrintf const& s, char* value)
{
    return SpfPrint(s, static_cast<char const*>(value));
}
inline Printf const& operator<<(Printf const& p, char* value)
{
    return PrfPrint(p, static_cast<char const*>(value));
}

// Any other object pointer prints as an untyped pointer.
template <class T>
inline SPrintf const& operator<<(SPrintf const& s, T* value)
{
    return SpfPrint(s, static_cast<void const*>(value));
}
template <class T>
inline Printf const& operator<<(Printf const& p, T* value)
{
    return PrfPrint(p, static_cast<void const*>(value));
}

}  // namespace Kado

#endif
