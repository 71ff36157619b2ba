// Fuzz target: the library file header reader on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>

#include "file_header_kado.h"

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
