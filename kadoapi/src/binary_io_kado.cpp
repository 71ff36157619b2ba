// Binary values: byte order, fixed-width numbers, variable-length integers,
// strings and the older family's big-endian arrays.
#include "binary_io_kado.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <vector>

#include "printf_kado.h"

namespace Kado {

// Turns numbers, strings and arrays into stream bytes and back. Fixed-width values pass through
// one pair of templates that reverse bytes according to the flag below, while strings and signed
// integers are built on the variable-length code. The flag must be set by the first
// binary_io_kadoInit object before any multi-byte fixed-width value is handled; until then the
// host counts as little-endian. Failures follow one of two contracts chosen by the caller: a null
// ok pointer, or a true raise or fThrow, makes them exceptions, otherwise they come back as a
// false flag or result.
bool isArchBigEndianG = false;
int binary_io_kadoInit::ctyInitM = 0;

namespace {

// Looks at the lowest-addressed byte of a known integer: a big-endian host stores 0x01020304 as 01
// 02 03 04, a little-endian one as 04 03 02 01.
bool HostIsBigEndian()
{
    uint32_t const u = 0x01020304u;
    unsigned char b[sizeof u];
    std::memcpy(b, &u, sizeof u);
    return b[0] == 0x01;
}

// Takes the place from its caller, so the error carries the failing read and not this helper.
// Callers rely on it not returning: several dereference ok right after a null test that ends here.
[[noreturn]] void ThrowReadFailed(char const* file, int line)
{
    ThrowSubG(std::runtime_error("Stream read failed"), file, line);
}

[[noreturn]] void ThrowWriteFailed(char const* file, int line)
{
    ThrowSubG(std::runtime_error("Stream write failed"), file, line);
}

// Bytes are reversed exactly when the host's order is not the requested one.
inline bool MustSwap(bool little) { return isArchBigEndianG == little; }

template <size_t N>
inline void ReverseBytes(unsigned char (&b)[N])
{
    std::reverse(b, b + N);
}

// One byte has no order, so the swap is skipped for it. The value is copied to a byte buffer
// first, which leaves the caller's value untouched and works for floating types too.
template <class T>
bool WriteFixed(std::ostream& os, T value, bool raise, bool little)
{
    unsigned char b[sizeof(T)];
    std::memcpy(b, &value, sizeof(T));
    if (sizeof(T) > 1 && MustSwap(little)) ReverseBytes(b);
    os.write(reinterpret_cast<char const*>(b), sizeof(T));
    if (!os.fail() && !os.bad()) return true;
    if (raise) ThrowWriteFailed(KADO_HERE);
    return false;
}

template <class T>
T ReadFixed(std::istream& is, bool* ok, bool little)
{
    unsigned char b[sizeof(T)];
    is.read(reinterpret_cast<char*>(b), sizeof(T));
    // A short read sets the fail bit, so a partly filled buffer is never decoded. Reading exactly
    // the last bytes of a stream still leaves it good.
    if (!is.good()) {
        if (!ok) ThrowReadFailed(KADO_HERE);
        *ok = false;
        return T(0);
    }
    // The swap happens on the raw bytes, before they become a T, because a byte-reversed float
    // need not survive being held as a float.
    if (sizeof(T) > 1 && MustSwap(little)) ReverseBytes(b);
    T value;
    std::memcpy(&value, b, sizeof(T));
    if (ok) *ok = true;
    return value;
}

// Reads one variable-length code.  Returns false with bad set when the code
// carries bits beyond 32 (the stream is left after the offending byte).
bool ReadVarCode(std::istream& is, uint32_t& code, bool& fInvalid)
{
    uint32_t result = 0;
    unsigned shift = 0;
    fInvalid = false;
    for (;;) {
        int const c = is.get();
        // End of input, even in the middle of a code, returns false with fInvalid still false;
        // that is how callers tell a short stream from an oversized code.
        if (c == std::char_traits<char>::eof() || !is.good()) return false;
        uint32_t const g = static_cast<uint32_t>(c) & 0x7Fu;
        // Groups arrive lowest first, seven bits each: AC 02 gives 0x2C + (2 << 7) = 300. At the
        // fifth byte the shift is 28, so only four bits fit: 0x0F passes, 0x10 is invalid. Zero
        // groups skip the test, so zero padding is accepted at any length.
        if (g != 0) {
            // Bits that would be shifted out of 32 make the value invalid.
            if (shift >= 32 || (static_cast<uint64_t>(g) << shift) > 0xFFFFFFFFull) {
                fInvalid = true;
                return false;
            }
            result |= g << shift;
        }
        // Stops growing at 35, which keeps the shift from overflowing on long zero padding and
        // still marks every later non-zero group as out of range.
        if (shift < 32) shift += 7;
        if ((c & 0x80) == 0) break;
    }
    code = result;
    return true;
}

// Emits the low seven bits first, with the high bit set on each byte but the last: 300 becomes AC
// 02. Zero still takes one byte, and a 32-bit value at most five.
bool WriteVarCode(std::ostream& os, uint32_t v, bool raise)
{
    while (v > 0x7Fu) {
        os.put(static_cast<char>((v & 0x7Fu) | 0x80u));
        if (os.fail() || os.bad()) {
            if (raise) ThrowWriteFailed(KADO_HERE);
            return false;
        }
        v >>= 7;
    }
    os.put(static_cast<char>(v));
    if (os.fail() || os.bad()) {
        if (raise) ThrowWriteFailed(KADO_HERE);
        return false;
    }
    return true;
}

// Reads n bytes into out.  A stream whose size is unknown is read in chunks
// so that a false length never allocates more than the data that is there.
bool ReadBytesBounded(std::istream& is, size_t n, std::string& out)
{
    out.clear();
    bool const small = n <= static_cast<uint64_t>(cbReadAtOnceG);
    // The value -1 stands both for a small request, where the size is not asked for, and for a
    // stream that cannot tell its size; the test on small below separates the two.
    int64_t const left = small ? -1 : StreamBytesLeftG(is);
    if (small || left >= 0) {
        // Refused before anything is allocated or consumed, so the stream itself is not marked as
        // failed.
        if (!small && static_cast<uint64_t>(left) < n) return false;
        out.resize(n);
        if (n > 0) is.read(&out[0], static_cast<std::streamsize>(n));
        return is.good();
    }
    size_t const chunk = 1 << 16;
    // Memory grows by at most 64 KiB ahead of the data received. On failure out keeps a partly
    // filled tail, so callers must drop it.
    while (out.size() < n) {
        size_t const step = std::min(chunk, n - out.size());
        size_t const old = out.size();
        out.resize(old + step);
        is.read(&out[old], static_cast<std::streamsize>(step));
        if (!is.good()) return false;
    }
    return true;
}

}  // namespace

binary_io_kadoInit::binary_io_kadoInit()
{
    // Only the first live instance probes the host; later ones just count. The destructor lowers
    // the count but leaves the flag as it is, so it stays usable during shutdown.
    if (ctyInitM++ == 0) isArchBigEndianG = HostIsBigEndian();
}

binary_io_kadoInit::~binary_io_kadoInit() { --ctyInitM; }

bool IsBigEndian() { return isArchBigEndianG; }
bool IsLittleEndian() { return !isArchBigEndianG; }
bool IsBigEndian(EndianType endian) { return endian == endianBigE; }
// Every value other than endianBigE counts as little-endian.
bool IsLittleEndian(EndianType endian) { return endian != endianBigE; }
EndianType EvalEndian() { return isArchBigEndianG ? endianBigE : endianLittleE; }
EndianType EvalEndian(bool little) { return little ? endianLittleE : endianBigE; }

char ReadCharG(std::istream& is, bool* ok, bool little) { return ReadFixed<char>(is, ok, little); }
short ReadShortG(std::istream& is, bool* ok, bool little)
{
    return ReadFixed<short>(is, ok, little);
}
// The stream width is fixed at four bytes through int32_t, whatever the width of int.
int ReadIntG(std::istream& is, bool* ok, bool little) { return ReadFixed<int32_t>(is, ok, little); }
float ReadFloatG(std::istream& is, bool* ok, bool little)
{
    return ReadFixed<float>(is, ok, little);
}
double ReadDoubleG(std::istream& is, bool* ok, bool little)
{
    return ReadFixed<double>(is, ok, little);
}

bool WriteCharG(std::ostream& os, char value, bool raise, bool little)
{
    return WriteFixed<char>(os, value, raise, little);
}
bool WriteShortG(std::ostream& os, short value, bool raise, bool little)
{
    return WriteFixed<short>(os, value, raise, little);
}
bool WriteIntG(std::ostream& os, int value, bool raise, bool little)
{
    return WriteFixed<int32_t>(os, value, raise, little);
}
bool WriteFloatG(std::ostream& os, float value, bool raise, bool little)
{
    return WriteFixed<float>(os, value, raise, little);
}
bool WriteDoubleG(std::ostream& os, double value, bool raise, bool little)
{
    return WriteFixed<double>(os, value, raise, little);
}

// The unsigned code is reinterpreted as int, so negative numbers written by WriteIntVarG come
// back: -1 travels as FF FF FF FF 0F. That makes small negatives cost five bytes, which the signed
// variant avoids.
int ReadIntVarG(std::istream& is, bool* ok)
{
    uint32_t code = 0;
    bool fInvalid = false;
    if (!ReadVarCode(is, code, fInvalid)) {
        if (!ok) {
            if (fInvalid)
                KADO_THROW(std::runtime_error("Invalid value read from stream by 'ReadIntVarG()'"));
            ThrowReadFailed(KADO_HERE);
        }
        *ok = false;
        return 0;
    }
    if (ok) *ok = true;
    return static_cast<int>(code);
}

bool WriteIntVarG(std::ostream& os, int value, bool raise)
{
    return WriteVarCode(os, static_cast<uint32_t>(value), raise);
}

int ReadSignedIntVarG(std::istream& is, bool* ok)
{
    bool fOk = true;
    // A null ok is passed on as null, so the inner read throws and fOk stays true; otherwise the
    // failure lands in fOk and is handed to the caller below.
    uint32_t const c = static_cast<uint32_t>(ReadIntVarG(is, ok ? &fOk : nullptr));
    if (!fOk) {
        *ok = false;
        return 0;
    }
    if (ok) *ok = true;
    // The lowest bit is the sign and the rest the magnitude: 6 gives 3, 7 gives -3. Code 1 would
    // be minus zero, so it is free to stand for the smallest int, whose magnitude does not fit in
    // 31 bits.
    if (c == 1u) return std::numeric_limits<int>::min();
    if ((c & 1u) == 0) return static_cast<int>(c >> 1);
    return -static_cast<int>(c >> 1);
}

// The smallest int needs its own branch because negating it overflows. Other values keep small
// magnitudes short in both directions: -1 becomes 3, a single byte.
bool WriteSignedIntVarG(std::ostream& os, int value, bool raise)
{
    uint32_t code;
    if (value >= 0)
        code = static_cast<uint32_t>(value) << 1;
    else if (value == std::numeric_limits<int>::min())
        code = 1u;
    else
        code = (static_cast<uint32_t>(-value) << 1) | 1u;
    return WriteVarCode(os, code, raise);
}

std::string ReadStringG(std::istream& is, bool* ok)
{
    bool fOk = true;
    int const len = ReadIntVarG(is, ok ? &fOk : nullptr);
    if (!fOk) {
        *ok = false;
        return std::string();
    }
    std::string bytes;
    // Lengths of 2^31 and above arrive as negative ints and are refused before the cast to size_t
    // could turn them into huge sizes. The full length is consumed even when a NUL cuts the text,
    // so the next read starts after the string.
    if (len < 0 || !ReadBytesBounded(is, static_cast<size_t>(len), bytes)) {
        if (!ok)
            KADO_THROW(std::runtime_error("Invalid string read from stream by 'ReadStringG()'"));
        *ok = false;
        return std::string();
    }
    if (ok) *ok = true;
    // The text ends at its first NUL byte.
    return std::string(bytes.c_str());
}

bool WriteStringG(std::ostream& os, std::string const& value, bool raise)
{
    if (!WriteIntVarG(os, static_cast<int>(value.size()), raise)) return false;
    os.write(value.data(), static_cast<std::streamsize>(value.size()));
    if (!os.fail() && !os.bad()) return true;
    if (raise) ThrowWriteFailed(KADO_HERE);
    return false;
}

// Seeks on the buffer rather than the stream, so the stream's state flags stay as they were.
// Returns -1 when the size cannot be found, and 0 when the position is at or past the end.
int64_t StreamBytesLeftG(std::istream& is)
{
    std::streambuf* sb = is.rdbuf();
    if (!sb) return -1;
    typedef std::streambuf::pos_type pos_type;
    typedef std::streambuf::off_type off_type;
    pos_type const bad(off_type(-1));
    pos_type const cur = sb->pubseekoff(0, std::ios_base::cur, std::ios_base::in);
    if (cur == bad) return -1;
    pos_type const end = sb->pubseekoff(0, std::ios_base::end, std::ios_base::in);
    if (end == bad) return -1;
    if (sb->pubseekpos(cur, std::ios_base::in) == bad) return -1;
    off_type const left = off_type(end) - off_type(cur);
    return left > 0 ? static_cast<int64_t>(left) : 0;
}

// Failure to open, a bad stream and a zero count return false, with the reason in err if given; a
// file that ends early throws instead. Callers must be ready for both.
bool read_velt_file_kado(KadoLx::vector<int>& vec, std::string const& name, ErrorInfo* err)
{
    std::ifstream is(name.c_str(), std::ios::in | std::ios::binary);
    if (!is.good()) {
        if (err)
            KADO_SET_ERROR(
                *err,
                (SPrintf("Error: Status of input stream after opening (%s) is not \".good()\"")
                 << name)
                    .str(),
                errorGenericE);
        return false;
    }
    return read_velt_vector_select_kado(vec, is, err);
}

namespace {

void GrowVeltVector(KadoLx::vector<int>& vec, size_t n)
{
    // Both the result code and the size reached are checked, so the element loop never indexes
    // past what was really allocated.
    if (vec.resize(n, 0) != 0 || vec.size() != n) KADO_THROW(std::bad_alloc());
}

}  // namespace

bool read_velt_vector_select_kado(KadoLx::vector<int>& vec, std::istream& is, ErrorInfo* err)
{
    if (!is.good()) {
        if (err)
            KADO_SET_ERROR(*err, "Error: Status of input stream is not \".good()\"", errorGenericE);
        return false;
    }
    uint32_t const count = static_cast<uint32_t>(ReadIntG(is, nullptr, false));
    // Unlike ReadVelt, which accepts an empty array, this format treats a zero count as an error.
    if (count == 0) {
        if (err)
            KADO_SET_ERROR(
                *err,
                (SPrintf("Error while reading number vector element: vector element is zero (%d).")
                 << static_cast<int>(count))
                    .str(),
                errorGenericE);
        return false;
    }
    // The count comes from the file: a count the file cannot hold is a short
    // file, refused before the vector is grown.
    uint64_t const bytes = static_cast<uint64_t>(count) * 4u;
    bool const small = bytes <= static_cast<uint64_t>(cbReadAtOnceG);
    int64_t const left = small ? -1 : StreamBytesLeftG(is);
    if (left >= 0 && bytes > static_cast<uint64_t>(left)) ThrowReadFailed(KADO_HERE);
    // With an unknown size the vector grows as the elements arrive.
    size_t const first =
        (small || left >= 0) ? static_cast<size_t>(count) : std::min<size_t>(count, 4096);
    GrowVeltVector(vec, first);
    for (uint32_t i = 0; i < count; ++i) {
        // Reached only when the size was unknown and the first 4096 slots are full. The size then
        // doubles up to the count: 10000 elements grow as 4096, 8192, 10000.
        if (i == vec.size())
            GrowVeltVector(vec, std::min<size_t>(count, 2 * static_cast<size_t>(i)));
        vec[i] = ReadIntG(is, nullptr, false);
    }
    return true;
}

namespace {

// Element readers of the Velt arrays: what is stored for an array of T.
inline short ReadVeltElement(std::istream& is, bool* ok, short*)
{
    return ReadShortG(is, ok, false);
}
inline float ReadVeltElement(std::istream& is, bool* ok, float*)
{
    return ReadFloatG(is, ok, false);
}
// Doubles are stored as four-byte floats, so an array written as float can be read into either
// type. VeltWidth must agree with this, since the size check counts stored bytes: three doubles
// need 12, not 24.
inline double ReadVeltElement(std::istream& is, bool* ok, double*)
{
    return ReadFloatG(is, ok, false);
}
inline size_t VeltWidth(short*) { return 2; }
inline size_t VeltWidth(float*) { return 4; }
inline size_t VeltWidth(double*) { return 4; }

template <class T>
bool ReadVelt(std::istream& is, Array<T>& arr, bool fThrow)
{
    // Emptied first, so no old contents survive a failed read. After a failure among the elements
    // the array keeps its grown size and whatever was read, so its contents count only when the
    // result is true.
    arr.set_size(0);
    bool fOk = true;
    int const count = ReadIntG(is, fThrow ? nullptr : &fOk, false);
    if (!fOk) return false;
    if (count < 0) {
        if (fThrow)
            KADO_THROW(
                std::runtime_error("Invalid array size read from stream by 'ReadBinaryVeltG()'"));
        return false;
    }
    if (count == 0) return true;
    uint64_t const bytes = static_cast<uint64_t>(count) * VeltWidth(static_cast<T*>(nullptr));
    bool const small = bytes <= static_cast<uint64_t>(cbReadAtOnceG);
    int64_t const left = small ? -1 : StreamBytesLeftG(is);
    if ((left >= 0 && bytes > static_cast<uint64_t>(left)) ||
        static_cast<size_t>(count) > Array<T>::max_size()) {
        // The file cannot hold the elements: the read would fail.
        if (fThrow) ThrowReadFailed(KADO_HERE);
        return false;
    }
    // With an unknown size the array grows as the elements arrive.
    size_t const first =
        (small || left >= 0) ? static_cast<size_t>(count) : std::min<size_t>(count, 4096);
    arr.set_size(first);
    for (int i = 0; i < count; ++i) {
        // Doubling always makes progress here, as the array starts with at least one element; the
        // count caps the last step.
        if (static_cast<size_t>(i) == arr.size())
            arr.set_size(std::min<size_t>(count, 2 * arr.size()));
        T const v = ReadVeltElement(is, fThrow ? nullptr : &fOk, static_cast<T*>(nullptr));
        if (!fOk) return false;
        arr[i] = v;
    }
    return true;
}

template <class T, class F>
bool WriteVelt(std::ostream& os, Array<T> const& arr, bool fThrow, F writeElement)
{
    size_t const n = arr.size();
    // The count is stored as a signed 32-bit number, so a larger array is refused before a single
    // byte is written.
    if (n > static_cast<size_t>(std::numeric_limits<int>::max())) {
        if (fThrow) ThrowWriteFailed(KADO_HERE);
        return false;
    }
    if (!WriteIntG(os, static_cast<int>(n), fThrow, false)) return false;
    for (size_t i = 0; i < n; ++i)
        if (!writeElement(os, arr[static_cast<int>(i)], fThrow)) return false;
    return true;
}

}  // namespace

template <>
bool ReadBinaryVeltG<short>(std::istream& is, Array<short>& arr, bool fThrow)
{
    return ReadVelt(is, arr, fThrow);
}

template <>
bool ReadBinaryVeltG<float>(std::istream& is, Array<float>& arr, bool fThrow)
{
    return ReadVelt(is, arr, fThrow);
}

template <>
bool ReadBinaryVeltG<double>(std::istream& is, Array<double>& arr, bool fThrow)
{
    return ReadVelt(is, arr, fThrow);
}

// The lambda fixes big-endian order. The layout, a count and then four-byte integers, is the one
// read_velt_vector_select_kado reads, except that it refuses the empty array this can write.
template <>
bool WriteBinaryVeltG<int>(std::ostream& os, Array<int> const& arr, bool fThrow)
{
    return WriteVelt(os, arr, fThrow,
                     [](std::ostream& s, int v, bool t) { return WriteIntG(s, v, t, false); });
}

template <>
bool WriteBinaryVeltG<float>(std::ostream& os, Array<float> const& arr, bool fThrow)
{
    return WriteVelt(os, arr, fThrow,
                     [](std::ostream& s, float v, bool t) { return WriteFloatG(s, v, t, false); });
}

}  // namespace Kado
