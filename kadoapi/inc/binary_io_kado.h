// Binary values in the library's files: fixed-width numbers in a chosen byte
// order, variable-length integers in 7-bit groups, length-prefixed strings,
// and the big-endian arrays of the older model and feature files.
//
// Readers take (stream, bool* ok, ...): with ok null a failure throws a
// std::runtime_error (logged first); with ok given it receives the outcome
// and the value returned on failure is 0.  Writers take a raise flag: set,
// a failure throws; clear, it returns false.
#ifndef KADO_BINARY_IO_KADO_H
#define KADO_BINARY_IO_KADO_H

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>

#include "array_kado.h"
#include "error_kado.h"
#include "vector_kadolx.h"

namespace Kado {

// Byte order of a file: 0 big endian, 1 little endian.  The file header also
// takes 2 for its default order, the host's.
enum EndianType : int32_t { endianBigE = 0, endianLittleE = 1, endianDefaultE = 2 };

// The "long" and "unsigned long" of the library's files and packed objects:
// 32-bit integers.  They are types of their own so that object types can
// name them apart from "int" and "unsigned_int"; they convert to and from
// the 32-bit integers implicitly.
struct Long32 {
    Long32() = default;
    constexpr Long32(int32_t v) : value(v) {}
    constexpr operator int32_t() const { return value; }
    int32_t value;
};

struct ULong32 {
    ULong32() = default;
    constexpr ULong32(uint32_t v) : value(v) {}
    constexpr operator uint32_t() const { return value; }
    uint32_t value;
};

static_assert(sizeof(Long32) == 4 && sizeof(ULong32) == 4, "file longs are 4 bytes");

// True when the host stores numbers most significant byte first.  Valid
// before any static initialiser of a unit that includes this header runs.
extern bool isArchBigEndianG;

// Counter object: every source file that includes this header holds one
// file-static instance; the first construction sets isArchBigEndianG.
class binary_io_kadoInit {
public:
    binary_io_kadoInit();
    ~binary_io_kadoInit();
    static int ctyInitM;
};

static binary_io_kadoInit binary_io_kadoInitS;

bool IsBigEndian();
bool IsLittleEndian();
bool IsBigEndian(EndianType endian);
bool IsLittleEndian(EndianType endian);
// The host's byte order.
EndianType EvalEndian();
EndianType EvalEndian(bool little);

// Fixed-width values.  The byte-order argument of the character functions
// is ignored.
char ReadCharG(std::istream& is, bool* ok, bool little);
short ReadShortG(std::istream& is, bool* ok, bool little);
int ReadIntG(std::istream& is, bool* ok, bool little);
float ReadFloatG(std::istream& is, bool* ok, bool little);
double ReadDoubleG(std::istream& is, bool* ok, bool little);

bool WriteCharG(std::ostream& os, char value, bool raise, bool little);
bool WriteShortG(std::ostream& os, short value, bool raise, bool little);
bool WriteIntG(std::ostream& os, int value, bool raise, bool little);
bool WriteFloatG(std::ostream& os, float value, bool raise, bool little);
bool WriteDoubleG(std::ostream& os, double value, bool raise, bool little);

// Variable-length integers: 7 bits per byte, least significant group first,
// the top bit set on every byte but the last.  ReadIntVarG returns the
// unsigned 32-bit value as an int.  The signed forms map 0, -1, 1, -2, ...
// to the codes 0, 3, 2, 5, ...; the most negative int has the code 1.
int ReadIntVarG(std::istream& is, bool* ok);
bool WriteIntVarG(std::ostream& os, int value, bool raise);
int ReadSignedIntVarG(std::istream& is, bool* ok);
bool WriteSignedIntVarG(std::ostream& os, int value, bool raise);

// A string: its length as a variable-length int, then its bytes.  A stored
// string with NUL bytes reads back up to the first of them.
std::string ReadStringG(std::istream& is, bool* ok);
bool WriteStringG(std::ostream& os, std::string const& value, bool raise);

// Number of bytes between the read position and the end of the stream, or
// -1 when the stream cannot tell (a pipe).  The stream's state is left as it
// was.  Counts read from files are checked against it before allocating.
int64_t StreamBytesLeftG(std::istream& is);

// Data of at most this many bytes is allocated at once without asking the
// stream for its size (which costs a repositioning); larger data is checked
// against StreamBytesLeftG first, or read in growing chunks from a stream
// that cannot tell.
int64_t const cbReadAtOnceG = 1 << 20;

// Older-family int array: a big-endian int count, which must not be 0, then
// that many big-endian ints.  Errors are recorded in err (code -1) when it
// is given; a file that ends early throws "Stream read failed".
bool read_velt_file_kado(KadoLx::vector<int>& vec, std::string const& name, ErrorInfo* err);
bool read_velt_vector_select_kado(KadoLx::vector<int>& vec, std::istream& is, ErrorInfo* err);

// Velt arrays of the older file family: an int32 count, then the elements,
// all big endian; short arrays hold int16s, int arrays int32s, float and
// double arrays IEEE single-precision floats.  ReadBinaryVeltG empties the
// array first; a count of 0 gives an empty array.  A failed read or write
// gives false, or throws when fThrow is set.
template <class T>
bool ReadBinaryVeltG(std::istream& is, Array<T>& arr, bool fThrow);
template <class T>
bool WriteBinaryVeltG(std::ostream& os, Array<T> const& arr, bool fThrow);

// Instances.
template <>
bool ReadBinaryVeltG<short>(std::istream& is, Array<short>& arr, bool fThrow);
template <>
bool ReadBinaryVeltG<float>(std::istream& is, Array<float>& arr, bool fThrow);
template <>
bool ReadBinaryVeltG<double>(std::istream& is, Array<double>& arr, bool fThrow);
template <>
bool WriteBinaryVeltG<int>(std::ostream& os, Array<int> const& arr, bool fThrow);
template <>
bool WriteBinaryVeltG<float>(std::ostream& os, Array<float> const& arr, bool fThrow);

}  // namespace Kado

#endif
