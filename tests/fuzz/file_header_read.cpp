// Fuzz target: the library file header reader on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>

#include "file_header_kado.h"

namespace {

unsigned char const header_magic = 0x9A;

// A header that reads and whose parameters parse is written again as it
// stands and reads back with the same type, version and byte order.
void CheckRewritten(Kado::FileHeader const& header)
{
    std::string const type = header.get_type();
    if (type.empty() || type.find('\0') != std::string::npos) return;
    Kado::ParamSet params;
    try {
        params = header.get_paramSet();
    } catch (std::invalid_argument const&) {
        return;
    }
    std::ostringstream os;
    Kado::FileHeader written;
    if (!written.write(os, type, header.get_version(), header.is_little_endian(), params)) return;
    std::istringstream is(os.str());
    Kado::FileHeader back;
    if (!back.read(is) || back.get_type() != type || back.get_version() != header.get_version() ||
        back.is_little_endian() != header.is_little_endian() ||
        is.tellg() != std::streampos(os.str().size()))
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string const bytes(reinterpret_cast<char const*>(data), size);
    {
        std::istringstream is(bytes);
        Kado::FileHeader header;
        try {
            if (header.read(is)) {
                // A header that reads must describe itself consistently.
                if (header.size() != header.get_size_field()) __builtin_trap();
                if (header.get_type().size() > 256) __builtin_trap();
                // Every byte it describes was there, and the stream stands at
                // the body.
                if (!is.good() || is.tellg() != std::streampos(header.size())) __builtin_trap();
                CheckRewritten(header);
            } else if (!bytes.empty() && static_cast<unsigned char>(bytes[0]) != header_magic) {
                // A stream of another kind is left as it was.
                if (!is.good() || is.tellg() != std::streampos(0)) __builtin_trap();
            }
        } catch (std::runtime_error const&) {
            // A stream that ends inside a fixed field.
        }
    }
    {
        std::istringstream is(bytes);
        std::string type;
        bool little = false;
        Kado::ParamSet params;
        Kado::ErrorInfo err;
        try {
            Kado::read_header(is, type, little, &params, &err);
        } catch (std::runtime_error const&) {}
    }
    return 0;
}
