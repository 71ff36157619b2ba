/*
 * Formats values in the style of printf, but takes them one at a time through stream operators and
 * checks each field against the C++ type of its value. A cursor in the format string is the shared
 * state: construction writes the literal text before the first field, and each value then takes
 * the next field, prints itself and copies the literal text that follows. Between values the
 * cursor thus rests on a "%" or at the end. A field reaches snprintf only after its conversion and
 * size letters have passed the check for the type; a mismatch, or a value without a field, is a
 * fatal error.
 */
#include "printf_kado.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <vector>

namespace Kado {

namespace {

size_t const kNumberBuffer = 128;
size_t const kTextBuffer = 256;
// Growth of a text buffer on errors of the C library stops here.
size_t const kTextBufferLimit = size_t(1) << 26;

// Uses SPrintf to build its own message. That does not lead back here, because both arguments are
// strings and both fields are plain "%s".
[[noreturn]] void fail_field(char const* kind, std::string const& field)
{
    std::string text = SPrintf("invalid 'Printf()' format field, %s argument: %s") << kind << field;
    KADO_FATAL(text);
}

[[noreturn]] void fail_snprintf() { KADO_FATAL("Call to 'snprintf() failed in 'Printf()'"); }

bool is_flag(char c) { return c == '-' || c == '+' || c == ' ' || c == '0' || c == '#'; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The field without its size letter (the character before the conversion).
std::string strip_size(std::string const& field, int size)
{
    // Turns "%5ld" into "%5d". This relies on FFormatNextRef, which accepts at most one size
    // letter, directly before the conversion. The letter has to go where it would change the
    // argument type, as in "%lc" and "%ls".
    if (size == 0 || field.size() < 2) return field;
    std::string out = field;
    out.erase(out.size() - 2, 1);
    return out;
}

// One number or pointer through a field into the fixed buffer.
template <class V>
void print_number(std::ostream& os, std::string const& field, V value)
{
    // The type V must be the one the field names, since snprintf cannot check it. Text of 128
    // characters or more is fatal here, so a field like "%200d" ends the process.
    char buffer[kNumberBuffer];
    int n = std::snprintf(buffer, sizeof(buffer), field.c_str(), value);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(buffer)) fail_snprintf();
    os.write(buffer, n);
}

// One real number through a field: its text under "f" grows with the value's
// magnitude (1e200 takes 208 characters), so a result longer than the fixed
// buffer is formatted again into one of the needed size instead of ending
// the process over a value that came from data.
template <class V>
void print_real(std::ostream& os, std::string const& field, V value)
{
    char buffer[kNumberBuffer];
    int n = std::snprintf(buffer, sizeof(buffer), field.c_str(), value);
    if (n < 0) fail_snprintf();
    if (static_cast<size_t>(n) < sizeof(buffer)) {
        os.write(buffer, n);
        return;
    }
    // One more byte for the terminating zero, which n does not count.
    std::vector<char> large(static_cast<size_t>(n) + 1);
    int m = std::snprintf(large.data(), large.size(), field.c_str(), value);
    // The same value through the same field must give the same length again, so a difference is
    // treated as a failure.
    if (m != n) fail_snprintf();
    os.write(large.data(), m);
}

// The integer rules shared by every integer type: the value reaches the C
// library as the type that the field's size letter names.
void print_integer(std::ostream& os, bool is_signed, long long svalue, unsigned long long uvalue,
                   std::string const& field, int conversion, int size)
{
    // strchr also finds the terminating zero of its list, hence the separate test for 0. Of the
    // two value parameters just the one chosen by is_signed carries the number; the other is 0.
    bool conversion_ok = std::strchr("dioxXucb", conversion) != nullptr && conversion != 0;
    bool size_ok = size == 0 || size == 'h' || size == 'l';
    if (!conversion_ok || !size_ok) fail_field("fixed point", field);
    bool nonzero = is_signed ? svalue != 0 : uvalue != 0;
    if (conversion == 'b') {
        std::string text_field = strip_size(field, size);
        // Replaces the "b" by "s", so that flags and width still apply: 3 through "%6b" gives
        // "true" with two spaces in front.
        text_field[text_field.size() - 1] = 's';
        OsPrintFmtStringS(os, text_field, nonzero ? "true" : "false");
        return;
    }
    if (conversion == 'c') {
        // Keeps the low byte: 321 - 256 = 65 prints "A". It is passed on as an int, the type "%c"
        // takes.
        unsigned char low = static_cast<unsigned char>(
            is_signed ? static_cast<unsigned long long>(svalue) : uvalue);
        print_number(os, strip_size(field, size), static_cast<int>(low));
        return;
    }
    if (size == 'l') {
        long v = is_signed ? static_cast<long>(svalue) : static_cast<long>(uvalue);
        print_number(os, field, v);
    } else {
        // Covers "h" as well, since a short travels as an int through variable arguments. Wider
        // values are cut to the field's type: with a 32-bit int, 4294967297 through "%d" prints 1.
        int v = is_signed ? static_cast<int>(svalue)
                          : static_cast<int>(static_cast<unsigned int>(uvalue));
        print_number(os, field, v);
    }
}

// Shared streaming step of SPrintf and Printf.
template <class Out, class T, class Default>
Out const& stream_value(Out const& out, char const* who, T const& value, Default print_default)
{
    int conversion = 0;
    int size = 0;
    std::string field;
    // More values than fields is fatal. Too few is not: "a %d b %d" with the single value 1 gives
    // "a 1 b ", as the text from the open field on is not written.
    if (!out.FFormatNextRef(&conversion, &size, field)) {
        KADO_FATAL(std::string("Argument without format field with '") + who + "()'");
    }
    // A stream of its own keeps the flags and precision set on the target from changing the
    // result.
    std::ostringstream os;
    // "%_" prints the value by the default of its type. It must stand alone: "%5_" goes on to
    // OsPrintFormatG, where "_" is refused as a conversion.
    if (field == "%_")
        print_default(os, value);
    else
        OsPrintFormatG(os, value, field, conversion, size);
    out.append(os.str());
    std::string text;
    // The following literal text is written at once, so the output is complete after the last
    // value and needs no closing call.
    out.FScanTextRef(text);
    out.append(text);
    return out;
}

struct DefaultPlain {
    template <class T>
    void operator()(std::ostream& os, T const& value) const
    {
        os << value;
    }
};

struct DefaultChar {
    template <class T>
    void operator()(std::ostream& os, T const& value) const
    {
        os << static_cast<char>(value);
    }
};

struct DefaultWide {
    template <class T>
    void operator()(std::ostream& os, T const& value) const
    {
        os << static_cast<double>(value);
    }
};

// Casts before streaming, so the value prints as a number whatever stream operator its own type
// may have.
struct DefaultInteger {
    template <class T>
    void operator()(std::ostream& os, T const& value) const
    {
        os << static_cast<long long>(value);
    }
};

// Streaming a null character pointer is undefined, so it gets the same substitute text as in the
// "%s" path.
struct DefaultText {
    void operator()(std::ostream& os, char const* value) const { os << (value ? value : "(null)"); }
};

// Writes the literal text before the first field.
template <class Out>
void emit_leading(Out const& out)
{
    // Called from the constructor bodies, when the format, the cursor and the output target are
    // all initialised.
    std::string text;
    out.FScanTextRef(text);
    out.append(text);
}

}  // namespace

// ---------------------------------------------------------------------------
// Format cursor

bool PrintfBase::FScanTextRef(std::string& text) const
{
    // Copies up to the next field and turns "%%" into "%". For "100%% of %d" the text is "100% of
    // " and the cursor stops at index 9, on the "%" of the field, without consuming it.
    text.clear();
    int32_t const length = static_cast<int32_t>(szFmtM.size());
    while (ichFmtM < length) {
        char c = szFmtM[ichFmtM];
        if (c == '%') {
            if (ichFmtM + 1 < length && szFmtM[ichFmtM + 1] == '%') {
                text += '%';
                ichFmtM += 2;
                continue;
            }
            break;
        }
        text += c;
        ++ichFmtM;
    }
    return !text.empty();
}

bool PrintfBase::FFormatNextRef(int* conversion, int* size, std::string& field) const
{
    // Expects the cursor on a "%", where FScanTextRef leaves it. From "%-8.3Lf x" it takes
    // "%-8.3Lf" with the size "L" and the conversion "f", and moves the cursor to the space.
    size_t const length = szFmtM.size();
    if (static_cast<size_t>(ichFmtM) >= length) {
        field.clear();
        return false;
    }
    size_t i = static_cast<size_t>(ichFmtM) + 1;  // past the "%"
    while (i < length && is_flag(szFmtM[i]))
        ++i;
    while (i < length && is_digit(szFmtM[i]))
        ++i;
    if (i < length && szFmtM[i] == '.') {
        ++i;
        while (i < length && is_digit(szFmtM[i]))
            ++i;
    }
    int size_letter = 0;
    // Takes a single size letter, so in "%lld" the second "l" becomes the conversion and the type
    // check refuses it. The same happens to the "*" in "%*d", which keeps snprintf from reading a
    // width argument that was not passed.
    if (i < length && (szFmtM[i] == 'h' || szFmtM[i] == 'l' || szFmtM[i] == 'L')) {
        size_letter = szFmtM[i];
        ++i;
    }
    // The format ended inside a field, as in "%5" or a lone "%" at the end.
    if (i >= length) {
        std::string text = SPrintf("invalid 'Printf()' format string: %s") << szFmtM;
        KADO_FATAL(text);
    }
    // Goes through unsigned char so that a character above 127 does not turn negative.
    int conv = static_cast<unsigned char>(szFmtM[i]);
    ++i;
    field = szFmtM.substr(static_cast<size_t>(ichFmtM), i - static_cast<size_t>(ichFmtM));
    ichFmtM = static_cast<int32_t>(i);
    if (conversion) *conversion = conv;
    if (size) *size = size_letter;
    return true;
}

// ---------------------------------------------------------------------------
// Construction

SPrintf::SPrintf(char const* format) : PrintfBase(format ? format : "") { emit_leading(*this); }

SPrintf::SPrintf(std::string const& format) : PrintfBase(format) { emit_leading(*this); }

// A null format counts as an empty one, so the first value streamed into it ends in the fatal
// error for a value without a field.
Printf::Printf(char const* format) : PrintfBase(format ? format : ""), rOsM(std::cout)
{
    emit_leading(*this);
}

Printf::Printf(std::string const& format) : PrintfBase(format), rOsM(std::cout)
{
    emit_leading(*this);
}

// Keeps a reference to the stream, which must outlive this object.
Printf::Printf(std::ostream& stream, char const* format)
    : PrintfBase(format ? format : ""), rOsM(stream)
{
    emit_leading(*this);
}

Printf::Printf(std::ostream& stream, std::string const& format) : PrintfBase(format), rOsM(stream)
{
    emit_leading(*this);
}

// ---------------------------------------------------------------------------
// One value through one field

#define KADO_SIGNED_FORMAT(T)                                                                \
    void OsPrintFormatG(std::ostream& os, T value, std::string const& field, int conversion, \
                        int size)                                                            \
    {                                                                                        \
        print_integer(os, true, static_cast<long long>(value), 0, field, conversion, size);  \
    }
// Same as above for unsigned types: the value goes into the other slot and widens without a sign.
// A bool takes this way as 0 or 1, so "%b" prints a word and "%d" a digit.
#define KADO_UNSIGNED_FORMAT(T)                                                                \
    void OsPrintFormatG(std::ostream& os, T value, std::string const& field, int conversion,   \
                        int size)                                                              \
    {                                                                                          \
        print_integer(os, false, 0, static_cast<unsigned long long>(value), field, conversion, \
                      size);                                                                   \
    }
// An overload for each built-in type gives an exact match; with fewer of them a call could be
// ambiguous between conversions.
KADO_UNSIGNED_FORMAT(unsigned long)
KADO_SIGNED_FORMAT(long)
KADO_UNSIGNED_FORMAT(unsigned long long)
KADO_SIGNED_FORMAT(long long)
KADO_UNSIGNED_FORMAT(unsigned int)
KADO_SIGNED_FORMAT(int)
KADO_UNSIGNED_FORMAT(unsigned short)
KADO_SIGNED_FORMAT(short)
KADO_UNSIGNED_FORMAT(unsigned char)
KADO_SIGNED_FORMAT(signed char)
KADO_UNSIGNED_FORMAT(bool)
#undef KADO_SIGNED_FORMAT
#undef KADO_UNSIGNED_FORMAT

void OsPrintFormatG(std::ostream& os, char value, std::string const& field, int conversion,
                    int size)
{
    // A plain char widens as the machine's char does.
    if (static_cast<char>(-1) < 0)
        print_integer(os, true, static_cast<long long>(value), 0, field, conversion, size);
    else
        print_integer(os, false, 0,
                      static_cast<unsigned long long>(static_cast<unsigned char>(value)), field,
                      conversion, size);
}

void OsPrintFormatG(std::ostream& os, double value, std::string const& field, int conversion,
                    int size)
{
    bool conversion_ok = conversion != 0 && std::strchr("feEgG", conversion) != nullptr;
    // "l" is refused, so a double is written with "%f" and not "%lf".
    if (!conversion_ok || (size != 0 && size != 'L')) fail_field("floating point", field);
    // With "L" snprintf reads a long double from its arguments, so the value has to be widened
    // first.
    if (size == 'L')
        print_real(os, field, static_cast<long double>(value));
    else
        print_real(os, field, value);
}

void OsPrintFormatG(std::ostream& os, long double value, std::string const& field, int conversion,
                    int size)
{
    bool conversion_ok = conversion != 0 && std::strchr("feEgG", conversion) != nullptr;
    if (!conversion_ok || (size != 0 && size != 'L')) fail_field("floating point", field);
    // Without "L" the value is narrowed to double, which may cost digits or range.
    if (size == 'L')
        print_real(os, field, value);
    else
        print_real(os, field, static_cast<double>(value));
}

void OsPrintFormatG(std::ostream& os, char const* value, std::string const& field, int conversion,
                    int size)
{
    if ((conversion != 's' && conversion != 'p') || size != 0) fail_field("string", field);
    // "%s" prints the characters, with a substitute for null, while "%p" prints the address they
    // are stored at.
    if (conversion == 's')
        OsPrintFmtStringS(os, field, value ? value : "(null)");
    else
        print_number(os, field, static_cast<void const*>(value));
}

void OsPrintFormatG(std::ostream& os, std::string const& value, std::string const& field,
                    int conversion, int size)
{
    // Goes through the C string, so the output ends at the first zero character inside the value.
    OsPrintFormatG(os, value.c_str(), field, conversion, size);
}

void OsPrintFormatG(std::ostream& os, void const* value, std::string const& field, int conversion,
                    int size)
{
    if (conversion != 'p' || size != 0) fail_field("pointer", field);
    print_number(os, field, value);
}

void OsPrintFmtStringS(std::ostream& os, std::string const& field, char const* text)
{
    // The plain field skips the buffer and with it the size limit below.
    if (field == "%s") {
        os << text;
        return;
    }
    std::vector<char> buffer(kTextBuffer);
    for (;;) {
        int n = std::snprintf(buffer.data(), buffer.size(), field.c_str(), text);
        if (n >= 0 && static_cast<size_t>(n) < buffer.size()) {
            os.write(buffer.data(), n);
            return;
        }
        // A result that did not fit tells its length, so the second pass has just enough room.
        // After an error no length is known, and the buffer goes from 256 to 512 and then doubles
        // until the limit makes it fatal.
        size_t next =
            n >= 0 ? static_cast<size_t>(n) + 1 : (buffer.size() < 512 ? 512 : buffer.size() * 2);
        if (next > kTextBufferLimit) fail_snprintf();
        buffer.assign(next, '\0');
    }
}

// Passes its arguments to the C library unchecked, so the caller must match them to the format. A
// result beyond the limit gives an empty string instead of a fatal error.
std::string FormatStringG(char const* format, ...)
{
    std::vector<char> buffer(kTextBuffer);
    for (;;) {
        va_list args;
        // The list is started afresh in every pass, because vsnprintf uses it up.
        va_start(args, format);
        int n = std::vsnprintf(buffer.data(), buffer.size(), format, args);
        va_end(args);
        if (n >= 0 && static_cast<size_t>(n) < buffer.size())
            return std::string(buffer.data(), static_cast<size_t>(n));
        size_t next =
            n >= 0 ? static_cast<size_t>(n) + 1 : (buffer.size() < 512 ? 512 : buffer.size() * 2);
        if (next > kTextBufferLimit) return std::string();
        buffer.assign(next, '\0');
    }
}

// ---------------------------------------------------------------------------
// Streaming

#define KADO_STREAM_FUNCTIONS(T, DEFAULT)                    \
    SPrintf const& SpfPrint(SPrintf const& s, T value)       \
    {                                                        \
        return stream_value(s, "SPrintf", value, DEFAULT()); \
    }                                                        \
    Printf const& PrfPrint(Printf const& p, T value)         \
    {                                                        \
        return stream_value(p, "Printf", value, DEFAULT());  \
    }
// Each line defines the pair of functions for one type. Both return the object they were given,
// which allows chained values. The second macro argument matters only for the field "%_".
KADO_STREAM_FUNCTIONS(int, DefaultPlain)
KADO_STREAM_FUNCTIONS(unsigned int, DefaultPlain)
KADO_STREAM_FUNCTIONS(short, DefaultPlain)
KADO_STREAM_FUNCTIONS(unsigned short, DefaultPlain)
KADO_STREAM_FUNCTIONS(long, DefaultPlain)
KADO_STREAM_FUNCTIONS(unsigned long, DefaultPlain)
KADO_STREAM_FUNCTIONS(long long, DefaultPlain)
KADO_STREAM_FUNCTIONS(unsigned long long, DefaultPlain)
KADO_STREAM_FUNCTIONS(char, DefaultChar)
KADO_STREAM_FUNCTIONS(signed char, DefaultChar)
KADO_STREAM_FUNCTIONS(unsigned char, DefaultChar)
KADO_STREAM_FUNCTIONS(bool, DefaultPlain)
KADO_STREAM_FUNCTIONS(float, DefaultWide)
KADO_STREAM_FUNCTIONS(double, DefaultPlain)
KADO_STREAM_FUNCTIONS(long double, DefaultPlain)
KADO_STREAM_FUNCTIONS(char const*, DefaultText)
KADO_STREAM_FUNCTIONS(std::string const&, DefaultPlain)
KADO_STREAM_FUNCTIONS(void const*, DefaultPlain)
KADO_STREAM_FUNCTIONS(StatusCode, DefaultInteger)
#undef KADO_STREAM_FUNCTIONS

}  // namespace Kado
