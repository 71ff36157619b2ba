// Big-endian single values on standard byte streams.
#include "kado_bio_velt.h"

#include <algorithm>
#include <cstring>

namespace Kado {

namespace {

// One unformatted write of the value's bytes, most significant first.
template <class T>
std::ostream& WriteBig(std::ostream& os, T const& value)
{
    // The swap works on a copy, so the caller's value is left untouched.
    char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    // On a little-endian host a 4-byte 1 lies as 01 00 00 00 and is written as 00 00 00 01. For a
    // char the reversal covers one byte and changes nothing.
    if (!IsBigEndian()) std::reverse(bytes, bytes + sizeof(T));
    return os.write(bytes, sizeof(T));
}

// One unformatted read into the value, then its bytes put in host order.
template <class T>
std::istream& ReadBig(std::istream& is, T& value)
{
    char* bytes = reinterpret_cast<char*>(&value);
    // The bytes are put straight into value and swapped whatever the outcome, so after a short
    // read the value means nothing. Callers have to test the stream first.
    is.read(bytes, sizeof(T));
    if (!IsBigEndian()) std::reverse(bytes, bytes + sizeof(T));
    return is;
}

}  // namespace

// Assignment operators group from the right, so os <<= a <<= b does not write two values as <<
// would; each value needs its own statement. The overload chosen by the argument's type also fixes
// how many bytes are written.
std::ostream& operator<<=(std::ostream& os, char const& value) { return WriteBig(os, value); }
std::ostream& operator<<=(std::ostream& os, short const& value) { return WriteBig(os, value); }
std::ostream& operator<<=(std::ostream& os, unsigned short const& value)
{
    return WriteBig(os, value);
}
std::ostream& operator<<=(std::ostream& os, int const& value) { return WriteBig(os, value); }
std::ostream& operator<<=(std::ostream& os, Long32 const& value) { return WriteBig(os, value); }
std::ostream& operator<<=(std::ostream& os, ULong32 const& value) { return WriteBig(os, value); }
std::ostream& operator<<=(std::ostream& os, float const& value) { return WriteBig(os, value); }
std::ostream& operator<<=(std::ostream& os, double const& value) { return WriteBig(os, value); }

// Reading must use the same type as writing did, since no type or size is stored with the bytes.
std::istream& operator>>=(std::istream& is, char& value) { return ReadBig(is, value); }
std::istream& operator>>=(std::istream& is, short& value) { return ReadBig(is, value); }
std::istream& operator>>=(std::istream& is, unsigned short& value) { return ReadBig(is, value); }
std::istream& operator>>=(std::istream& is, int& value) { return ReadBig(is, value); }
std::istream& operator>>=(std::istream& is, Long32& value) { return ReadBig(is, value); }
std::istream& operator>>=(std::istream& is, ULong32& value) { return ReadBig(is, value); }
std::istream& operator>>=(std::istream& is, float& value) { return ReadBig(is, value); }
std::istream& operator>>=(std::istream& is, double& value) { return ReadBig(is, value); }

}  // namespace Kado
