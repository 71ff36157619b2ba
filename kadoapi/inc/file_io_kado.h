// Typed object files: the library file header followed by one vector or
// matrix body, and the templates that read and write whole files and bodies.
//
// Object types: "vector_" or "matrix_" followed by the element name
// ("vector_float", "matrix_unsigned_long", "vector_vector_float", ...).
// Bodies, every number in the byte order of the header:
//   vector   int32 count (at least 1), then the elements
//   matrix   int32 columns, int32 rows (product at least 1), then
//            rows x columns elements, row after row
// A vector of vectors holds each inner vector as its own body; a vector of
// records holds each record as the record's write_kado writes it.
//
// The functions return true on success.  Errors are recorded in the given
// ErrorInfo (code -1) when there is one.  Counts and values are read and
// written with the raising forms of the binary functions, so a file that
// ends inside a count, or inside elements read one by one, throws "Stream
// read failed".  Counts from a file are checked against the bytes left in
// it before anything is allocated.
//
// A record type R takes part by specialising FileIoElement<R> (kind
// TrueType and its name()) and by providing
//   bool read_kado(R&, std::istream&, bool little, ErrorInfo*);
//   bool write_kado(R const&, std::ostream&, bool little, ErrorInfo*);
// in R's own namespace, where argument-dependent lookup finds them.
#ifndef KADO_FILE_IO_KADO_H
#define KADO_FILE_IO_KADO_H

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <istream>
#include <limits>
#include <new>
#include <ostream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "binary_io_kado.h"
#include "error_kado.h"
#include "fe_buffer_kado.h"
#include "file_header_kado.h"
#include "matrix_kado.h"
#include "param_set_kado.h"
#include "printf_kado.h"
#include "types_kado.h"
#include "vector_kadolx.h"

namespace Kado {

// ---------------------------------------------------------------------------
// Elements.

// What the files know of an element type: its name, its kind (FalseType for
// plain numbers, TrueType for vectors and records) and, for plain numbers,
// the functions that read and write one element.
template <class T>
struct FileIoElement;

#define KADO_FILE_IO_SCALAR(T, NAME, FILE_T, READ, WRITE)                          \
    template <>                                                                    \
    struct FileIoElement<T> {                                                      \
        typedef FalseType kind;                                                    \
        static_assert(sizeof(T) == sizeof(FILE_T), "element width");               \
        static char const* name() { return NAME; }                                 \
        static T read(std::istream& is, bool little)                               \
        {                                                                          \
            return static_cast<T>(static_cast<FILE_T>(READ(is, nullptr, little))); \
        }                                                                          \
        static bool write(std::ostream& os, T value, bool little)                  \
        {                                                                          \
            return WRITE(os, static_cast<FILE_T>(value), true, little);            \
        }                                                                          \
    };

KADO_FILE_IO_SCALAR(float, "float", float, ReadFloatG, WriteFloatG)
KADO_FILE_IO_SCALAR(double, "double", double, ReadDoubleG, WriteDoubleG)
KADO_FILE_IO_SCALAR(char, "char", char, ReadCharG, WriteCharG)
KADO_FILE_IO_SCALAR(signed char, "signed_char", char, ReadCharG, WriteCharG)
KADO_FILE_IO_SCALAR(unsigned char, "unsigned_char", char, ReadCharG, WriteCharG)
KADO_FILE_IO_SCALAR(short, "short", short, ReadShortG, WriteShortG)
KADO_FILE_IO_SCALAR(unsigned short, "unsigned_short", short, ReadShortG, WriteShortG)
KADO_FILE_IO_SCALAR(int, "int", int, ReadIntG, WriteIntG)
KADO_FILE_IO_SCALAR(unsigned int, "unsigned_int", int, ReadIntG, WriteIntG)
KADO_FILE_IO_SCALAR(Long32, "long", int, ReadIntG, WriteIntG)
KADO_FILE_IO_SCALAR(ULong32, "unsigned_long", int, ReadIntG, WriteIntG)

#undef KADO_FILE_IO_SCALAR

// A vector as the element of a vector: "vector_" and its element's name.
template <class T, class A>
struct FileIoElement<KadoLx::vector<T, A>> {
    typedef TrueType kind;
    static std::string name() { return std::string("vector_") + FileIoElement<T>::name(); }
};

// ---------------------------------------------------------------------------
// Object type strings.

template <class T, class A>
std::string file_io_type_name_kado(KadoLx::vector<T, A> const*)
{
    return std::string("vector_") + FileIoElement<T>::name();
}

template <class T>
std::string file_io_type_name_kado(Matrix<T> const*)
{
    return std::string("matrix_") + FileIoElement<T>::name();
}

template <class T>
std::string file_io_type_name_kado(FEBuffer<T> const*)
{
    return std::string("matrix_") + FileIoElement<T>::name();
}

// ---------------------------------------------------------------------------
// Accessors through which the templates reach a container.  The vector's
// get_data_ptr_file_io_kado and resize_data_file_io_kado (owning vectors
// only) come with the vector.

template <class T, class A>
size_t get_length_file_io_kado(KadoLx::vector<T, A> const& v)
{
    return v.size();
}

template <class T, class A>
T const* get_data_ptr_file_io_kado(KadoLx::vector<T, A> const& v)
{
    return v.begin();
}

template <class T>
T* get_data_ptr_file_io_kado(Matrix<T>& m)
{
    return m.begin_ptr();
}

template <class T>
T const* get_data_ptr_file_io_kado(Matrix<T> const& m)
{
    return m.begin_ptr();
}

// rows x columns, new elements 0.
template <class T>
void resize_data_file_io_kado(Matrix<T>& m, size_t rows, size_t cols)
{
    m.resize(static_cast<uint32_t>(rows), static_cast<uint32_t>(cols), T(0));
}

template <class T>
size_t get_row_size_file_io_kado(Matrix<T> const& m)
{
    return m.x_size();
}

template <class T>
size_t get_col_size_file_io_kado(Matrix<T> const& m)
{
    return m.y_size();
}

// A frame buffer's rows are its frames, its row length the dimension.
template <class T>
T* get_data_ptr_file_io_kado(FEBuffer<T>& b)
{
    return b.get_data();
}

template <class T>
T const* get_data_ptr_file_io_kado(FEBuffer<T> const& b)
{
    return b.get_data();
}

template <class T>
void resize_data_file_io_kado(FEBuffer<T>& b, size_t rows, size_t cols)
{
    b.set_size(static_cast<int>(rows), static_cast<int>(cols));
}

template <class T>
size_t get_row_size_file_io_kado(FEBuffer<T> const& b)
{
    return static_cast<size_t>(b.get_frame_count());
}

template <class T>
size_t get_col_size_file_io_kado(FEBuffer<T> const& b)
{
    return static_cast<size_t>(b.get_dim());
}

// ---------------------------------------------------------------------------
// Helpers of the templates below.  Counts in messages are printed as texts:
// byte counts can pass the range of the formatter's integers.

namespace file_io_detail {

inline void Record(ErrorInfo* err, std::string const& text, char const* file, int line)
{
    if (err) SetErrorSubG(*err, text, errorGenericE, file, line);
}

inline void RecordStreamNotGood(ErrorInfo* err, bool input, char const* file, int line)
{
    Record(err,
           input ? "Error: Status of input stream is not \".good()\""
                 : "Error: Status of output stream is not \".good()\"",
           file, line);
}

inline void RecordShortBlock(ErrorInfo* err, uint64_t bytes, uint64_t count, char const* name,
                             char const* file, int line)
{
    if (err)
        Record(err,
               (SPrintf("Error while reading (%s) Bytes of data. i.e. (%s) %s values.")
                << std::to_string(bytes) << std::to_string(count) << name)
                   .str(),
               file, line);
}

inline void RecordNoMemory(ErrorInfo* err, uint64_t count, char const* name, char const* file,
                           int line)
{
    if (err)
        Record(err,
               (SPrintf("Error: Cannot allocate memory for (%s) %s values.")
                << std::to_string(count) << name)
                   .str(),
               file, line);
}

// Reads the count of a vector body; false (recorded) for a count below 1.
inline bool ReadCount(std::istream& is, bool little, ErrorInfo* err, int32_t& count)
{
    count = ReadIntG(is, nullptr, little);
    if (count == 0) {
        if (err)
            Record(
                err,
                (SPrintf("Error while reading number vector element: vector element is zero (%d).")
                 << count)
                    .str(),
                KADO_HERE);
        return false;
    }
    if (count < 0) {
        if (err)
            Record(
                err,
                (SPrintf(
                     "Error while reading number vector element: vector element is negative (%d).")
                 << count)
                    .str(),
                KADO_HERE);
        return false;
    }
    return true;
}

// Reads n plain elements of T.  sizeTo() gives the container n elements and
// returns their storage, or null when it cannot.  In the host's byte order
// the elements are read as one block (a short block is recorded), else one
// by one (a short file throws).  Beyond cbReadAtOnceG bytes the container
// is sized only after the stream is known to hold the elements: at once
// when the stream tells its size, else after they have been read into a
// staging buffer that grows with the data.
template <class T, class SizeTo>
bool ReadScalars(std::istream& is, uint64_t n, bool little, ErrorInfo* err, SizeTo sizeTo)
{
    typedef FileIoElement<T> E;
    bool const block = little == IsLittleEndian();
    uint64_t const bytes = n * sizeof(T);
    bool const small = bytes <= static_cast<uint64_t>(cbReadAtOnceG);
    int64_t const left = small ? -1 : StreamBytesLeftG(is);
    if (small || left >= 0) {
        if (!small && bytes > static_cast<uint64_t>(left)) {
            if (!block) KADO_THROW(std::runtime_error("Stream read failed"));
            RecordShortBlock(err, bytes, n, E::name(), KADO_HERE);
            return false;
        }
        T* p = sizeTo();
        if (!p) {
            RecordNoMemory(err, n, E::name(), KADO_HERE);
            return false;
        }
        if (block) {
            is.read(reinterpret_cast<char*>(p), static_cast<std::streamsize>(bytes));
            if (!is.good()) {
                RecordShortBlock(err, bytes, n, E::name(), KADO_HERE);
                return false;
            }
        } else {
            for (uint64_t i = 0; i < n; ++i)
                p[i] = E::read(is, little);
        }
        return true;
    }
    std::vector<T> staged;
    uint64_t chunk = 1 << 16;
    while (staged.size() < n) {
        size_t const old = staged.size();
        size_t const step = static_cast<size_t>(std::min<uint64_t>(chunk, n - old));
        staged.resize(old + step);
        if (block) {
            is.read(reinterpret_cast<char*>(&staged[old]),
                    static_cast<std::streamsize>(step * sizeof(T)));
            if (!is.good()) {
                RecordShortBlock(err, bytes, n, E::name(), KADO_HERE);
                return false;
            }
        } else {
            for (size_t i = 0; i < step; ++i)
                staged[old + i] = E::read(is, little);
        }
        chunk = std::min<uint64_t>(2 * chunk, 1 << 24);
    }
    T* p = sizeTo();
    if (!p) {
        RecordNoMemory(err, n, E::name(), KADO_HERE);
        return false;
    }
    std::copy(staged.begin(), staged.end(), p);
    return true;
}

// Writes n plain elements: one block in the host's byte order (a failed
// block is recorded), else one by one (a failed write throws).
template <class T>
bool WriteScalars(std::ostream& os, T const* p, uint64_t n, bool little, ErrorInfo* err)
{
    typedef FileIoElement<T> E;
    if (little == IsLittleEndian()) {
        uint64_t const bytes = n * sizeof(T);
        os.write(reinterpret_cast<char const*>(p), static_cast<std::streamsize>(bytes));
        if (!os.good()) {
            if (err)
                Record(err,
                       (SPrintf("Error while writing (%s) Bytes of data. i.e. (%s) %s values.")
                        << std::to_string(bytes) << std::to_string(n) << E::name())
                           .str(),
                       KADO_HERE);
            return false;
        }
        return true;
    }
    for (uint64_t i = 0; i < n; ++i)
        E::write(os, p[i], little);
    return true;
}

// Gives the vector n elements, new ones value-initialised (zero numbers,
// zeroed records, empty inner vectors); null when it cannot (a view, no
// memory).
template <class T, class A>
T* SizeVector(KadoLx::vector<T, A>& v, size_t n)
{
    try {
        if (v.resize(n, T()) != 0) return nullptr;
    } catch (std::bad_alloc const&) {
        return nullptr;
    }
    if (v.size() != n) return nullptr;
    return get_data_ptr_file_io_kado(v);
}

// The head of a vector body on input: the stream is good and holds a count
// of at least 1, returned in n.
inline bool ReadVectorHead(std::istream& is, bool little, ErrorInfo* err, size_t& n)
{
    if (!is.good()) {
        RecordStreamNotGood(err, true, KADO_HERE);
        return false;
    }
    int32_t count = 0;
    if (!ReadCount(is, little, err, count)) return false;
    n = static_cast<size_t>(count);
    return true;
}

// The head of a vector body on output: refuses a bad stream, an empty vector
// and one too long for its count, else writes the count n.
inline bool WriteVectorHead(std::ostream& os, size_t n, bool little, ErrorInfo* err)
{
    if (!os.good()) {
        RecordStreamNotGood(err, false, KADO_HERE);
        return false;
    }
    if (n == 0) {
        Record(err, "Error: vector is empty.", KADO_HERE);
        return false;
    }
    if (n > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
        Record(err, "Error: vector is too long for its count.", KADO_HERE);
        return false;
    }
    WriteIntG(os, static_cast<int>(n), true, little);
    return true;
}

}  // namespace file_io_detail

// ---------------------------------------------------------------------------
// Vector bodies.

template <class T, class A>
bool read_vector_select_kado(KadoLx::vector<T, A>& v, FalseType, std::istream& is, bool little,
                             ErrorInfo* err)
{
    size_t n = 0;
    if (!file_io_detail::ReadVectorHead(is, little, err, n)) return false;
    return file_io_detail::ReadScalars<T>(is, n, little, err,
                                          [&v, n]() { return file_io_detail::SizeVector(v, n); });
}

// An inner vector read as an element of a vector of vectors.
template <class T, class A>
bool read_kado(KadoLx::vector<T, A>& v, std::istream& is, bool little, ErrorInfo* err)
{
    return read_vector_select_kado(v, typename FileIoElement<T>::kind(), is, little, err);
}

template <class T, class A>
bool read_vector_select_kado(KadoLx::vector<T, A>& v, TrueType, std::istream& is, bool little,
                             ErrorInfo* err)
{
    size_t n = 0;
    if (!file_io_detail::ReadVectorHead(is, little, err, n)) return false;
    // The vector grows with the elements read, so that a false count costs
    // no more memory than the data that is there.
    size_t have = 0;
    for (size_t i = 0; i < n; ++i) {
        if (i == have) {
            have = std::min(n, std::max<size_t>(16, 2 * have));
            if (!file_io_detail::SizeVector(v, have)) {
                file_io_detail::RecordNoMemory(
                    err, n, std::string(FileIoElement<T>::name()).c_str(), KADO_HERE);
                return false;
            }
        }
        if (!read_kado(v[i], is, little, err)) return false;
    }
    return true;
}

template <class T, class A>
bool write_vector_select_kado(KadoLx::vector<T, A> const& v, FalseType, std::ostream& os,
                              bool little, ErrorInfo* err)
{
    size_t const n = get_length_file_io_kado(v);
    if (!file_io_detail::WriteVectorHead(os, n, little, err)) return false;
    return file_io_detail::WriteScalars(os, get_data_ptr_file_io_kado(v), n, little, err);
}

template <class T, class A>
bool write_kado(KadoLx::vector<T, A> const& v, std::ostream& os, bool little, ErrorInfo* err)
{
    return write_vector_select_kado(v, typename FileIoElement<T>::kind(), os, little, err);
}

template <class T, class A>
bool write_vector_select_kado(KadoLx::vector<T, A> const& v, TrueType, std::ostream& os,
                              bool little, ErrorInfo* err)
{
    size_t const n = get_length_file_io_kado(v);
    if (!file_io_detail::WriteVectorHead(os, n, little, err)) return false;
    for (size_t i = 0; i < n; ++i)
        if (!write_kado(v[i], os, little, err)) return false;
    return true;
}

// ---------------------------------------------------------------------------
// Matrix bodies (Matrix and FEBuffer).

template <class M>
bool read_matrix_select_kado(M& m, FalseType, std::istream& is, bool little, ErrorInfo* err)
{
    typedef typename std::remove_pointer<decltype(get_data_ptr_file_io_kado(m))>::type T;
    if (!is.good()) {
        file_io_detail::RecordStreamNotGood(err, true, KADO_HERE);
        return false;
    }
    int32_t const cols = ReadIntG(is, nullptr, little);
    int32_t const rows = ReadIntG(is, nullptr, little);
    int64_t const n = int64_t(cols) * int64_t(rows);
    // A product of 0, a negative size and a shape beyond the 32-bit range
    // are all refused.
    if (n <= 0 || cols < 0 || rows < 0 || n > std::numeric_limits<int32_t>::max()) {
        if (err)
            file_io_detail::Record(
                err,
                (SPrintf("Error: Matrix dimensions read from file are invalid: number of "
                         "colums//frames (%d), number of rows//dimensions (%d).")
                 << cols << rows)
                    .str(),
                KADO_HERE);
        return false;
    }
    return file_io_detail::ReadScalars<T>(
        is, static_cast<uint64_t>(n), little, err, [&m, rows, cols]() -> T* {
            try {
                resize_data_file_io_kado(m, static_cast<size_t>(rows), static_cast<size_t>(cols));
            } catch (std::bad_alloc const&) {
                return nullptr;
            }
            if (get_row_size_file_io_kado(m) != static_cast<size_t>(rows) ||
                get_col_size_file_io_kado(m) != static_cast<size_t>(cols))
                return nullptr;
            return get_data_ptr_file_io_kado(m);
        });
}

template <class M>
bool write_matrix_select_kado(M const& m, FalseType, std::ostream& os, bool little, ErrorInfo* err)
{
    if (!os.good()) {
        file_io_detail::RecordStreamNotGood(err, false, KADO_HERE);
        return false;
    }
    size_t const cols = get_col_size_file_io_kado(m);
    size_t const rows = get_row_size_file_io_kado(m);
    uint64_t const n = uint64_t(cols) * uint64_t(rows);
    if (n == 0 || cols > static_cast<size_t>(std::numeric_limits<int32_t>::max()) ||
        rows > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
        if (err)
            file_io_detail::Record(
                err,
                (SPrintf("Error: Matrix dimensions are invalid: number of frames//colums (%s), "
                         "number of dimensions//rows (%s).")
                 << std::to_string(cols) << std::to_string(rows))
                    .str(),
                KADO_HERE);
        return false;
    }
    WriteIntG(os, static_cast<int>(cols), true, little);
    WriteIntG(os, static_cast<int>(rows), true, little);
    return file_io_detail::WriteScalars(os, get_data_ptr_file_io_kado(m), n, little, err);
}

// ---------------------------------------------------------------------------
// Whole files.

template <class T, class A>
bool read_body_file_io_kado(KadoLx::vector<T, A>& v, std::istream& is, bool little, ErrorInfo* err)
{
    return read_vector_select_kado(v, typename FileIoElement<T>::kind(), is, little, err);
}

template <class T>
bool read_body_file_io_kado(Matrix<T>& m, std::istream& is, bool little, ErrorInfo* err)
{
    return read_matrix_select_kado(m, FalseType(), is, little, err);
}

template <class T>
bool read_body_file_io_kado(FEBuffer<T>& b, std::istream& is, bool little, ErrorInfo* err)
{
    return read_matrix_select_kado(b, FalseType(), is, little, err);
}

template <class T, class A>
bool write_body_file_io_kado(KadoLx::vector<T, A> const& v, std::ostream& os, bool little,
                             ErrorInfo* err)
{
    return write_vector_select_kado(v, typename FileIoElement<T>::kind(), os, little, err);
}

template <class T>
bool write_body_file_io_kado(Matrix<T> const& m, std::ostream& os, bool little, ErrorInfo* err)
{
    return write_matrix_select_kado(m, FalseType(), os, little, err);
}

template <class T>
bool write_body_file_io_kado(FEBuffer<T> const& b, std::ostream& os, bool little, ErrorInfo* err)
{
    return write_matrix_select_kado(b, FalseType(), os, little, err);
}

// Reads the object file into obj: header, type check, body.  params, when
// given, receives the header's parameters.  A file of another object type
// leaves obj untouched.
template <class C>
bool read_file_kado(C& obj, std::string const& name, ParamSet* params, ErrorInfo* err)
{
    std::ifstream is(name.c_str(), std::ios::in | std::ios::binary);
    if (!is.good()) {
        if (err)
            file_io_detail::Record(
                err,
                (SPrintf("Error: Status of input stream after opening (%s) is not \".good()\"")
                 << name)
                    .str(),
                KADO_HERE);
        return false;
    }
    std::string type;
    bool little = false;
    if (!read_header(is, type, little, params, err)) return false;
    std::string const expected = file_io_type_name_kado(static_cast<C const*>(&obj));
    if (type != expected) {
        if (err)
            file_io_detail::Record(
                err,
                (SPrintf("Object type specified (%s) does not match object type in file (%s).")
                 << expected << type)
                    .str(),
                KADO_HERE);
        return false;
    }
    return read_body_file_io_kado(obj, is, little, err);
}

// Writes obj as an object file: header (version 1, the given byte order and
// parameters), then the body.
template <class C>
bool write_file_kado(C const& obj, std::string const& name, bool little, ParamSet const* params,
                     ErrorInfo* err)
{
    std::ofstream os(name.c_str(), std::ios::out | std::ios::binary | std::ios::trunc);
    if (!os.good()) {
        if (err)
            file_io_detail::Record(
                err,
                (SPrintf("Error: Status of output stream after opening (%s) is not \".good()\"")
                 << name)
                    .str(),
                KADO_HERE);
        return false;
    }
    if (!write_header(os, file_io_type_name_kado(&obj), 1, little, params, err)) return false;
    if (!write_body_file_io_kado(obj, os, little, err)) return false;
    // The body is still buffered: a failure to store it is a failure.
    os.flush();
    if (!os.good()) {
        if (err)
            file_io_detail::Record(
                err,
                (SPrintf("Error: Status of output stream after writing (%s) is not \".good()\"")
                 << name)
                    .str(),
                KADO_HERE);
        return false;
    }
    return true;
}

}  // namespace Kado

#endif
