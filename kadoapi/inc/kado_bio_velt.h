// Stream operators for single values in big-endian byte order, the order of
// the older model and feature files: `os <<= value` writes one value, most
// significant byte first, `is >>= value` reads one.  Each returns the
// stream; compound assignments group to the right, so chain them with
// parentheses: `(is >>= a) >>= b`.  The operands are standard streams and
// plain numbers, so callers outside the namespace bring the operators in
// with `using Kado::operator<<=;` and `using Kado::operator>>=;`.
//
// Widths on the stream: char 1, short and unsigned short 2, int, the file
// longs Long32 / ULong32 and float 4, double 8.  The host's 8-byte long has
// no operator: a file "long" is 4 bytes, use Long32 / ULong32.
//
// Nothing is checked: the stream's own state tells whether the value was
// read or written; after a failed read the value is not meaningful.
#ifndef KADO_KADO_BIO_VELT_H
#define KADO_KADO_BIO_VELT_H

#include <istream>
#include <ostream>

#include "binary_io_kado.h"

namespace Kado {

std::ostream& operator<<=(std::ostream& os, char const& value);
std::ostream& operator<<=(std::ostream& os, short const& value);
std::ostream& operator<<=(std::ostream& os, unsigned short const& value);
std::ostream& operator<<=(std::ostream& os, int const& value);
std::ostream& operator<<=(std::ostream& os, Long32 const& value);
std::ostream& operator<<=(std::ostream& os, ULong32 const& value);
std::ostream& operator<<=(std::ostream& os, float const& value);
std::ostream& operator<<=(std::ostream& os, double const& value);

std::istream& operator>>=(std::istream& is, char& value);
std::istream& operator>>=(std::istream& is, short& value);
std::istream& operator>>=(std::istream& is, unsigned short& value);
std::istream& operator>>=(std::istream& is, int& value);
std::istream& operator>>=(std::istream& is, Long32& value);
std::istream& operator>>=(std::istream& is, ULong32& value);
std::istream& operator>>=(std::istream& is, float& value);
std::istream& operator>>=(std::istream& is, double& value);

}  // namespace Kado

#endif
