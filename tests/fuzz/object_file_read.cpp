// Fuzz target: typed object file bodies behind a file header.  The first
// byte selects the container (bit 3: a vector of decision-tree nodes), the
// byte order of the body, whether the header is read first and whether the
// stream can seek; the rest is the file.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>

#include "file_io_bsftrans_kado.h"
#include "file_io_kado.h"

namespace {

// A stream buffer that cannot seek, like a pipe.
class PipeBuf : public std::streambuf {
public:
    explicit PipeBuf(std::string const& bytes) : data_(bytes)
    {
        char* p = data_.empty() ? nullptr : &data_[0];
        setg(p, p, p + data_.size());
    }

private:
    std::string data_;
};

// The bytes of the input the body stands on, when the stream can tell.
struct Source {
    std::string const& bytes;
    bool seekable;
};

// Reads the body; one that reads is written back as the very bytes it was
// read from.
template <class C>
void ReadBody(C& obj, std::istream& is, bool little, Source const& source)
{
    std::streamoff const start = source.seekable ? std::streamoff(is.tellg()) : -1;
    Kado::ErrorInfo err;
    if (!Kado::read_body_file_io_kado(obj, is, little, &err) || start < 0) return;
    std::streamoff const end = is.tellg();
    if (end < start || end > static_cast<std::streamoff>(source.bytes.size())) __builtin_trap();
    std::ostringstream os;
    Kado::ErrorInfo written;
    if (!Kado::write_body_file_io_kado(obj, os, little, &written) ||
        os.str() !=
            source.bytes.substr(static_cast<size_t>(start), static_cast<size_t>(end - start)))
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    unsigned const selector = data[0];
    std::string const bytes(reinterpret_cast<char const*>(data + 1), size - 1);
    std::istringstream plain(bytes);
    PipeBuf buf(bytes);
    std::istream piped(&buf);
    std::istream& is = (selector & 0x80) ? piped : static_cast<std::istream&>(plain);
    bool little = (selector & 0x40) != 0;
    Source const source{bytes, (selector & 0x80) == 0};
    try {
        if (selector & 0x20) {
            std::string type;
            Kado::ParamSet params;
            Kado::ErrorInfo err;
            if (!Kado::read_header(is, type, little, &params, &err)) return 0;
        }
        if (selector & 0x08) {
            KadoLx::vector<Kado::TreeNode> v;
            Kado::ErrorInfo err;
            if (Kado::read_body_file_io_kado(v, is, little, &err)) {
                // Every node was read: the packed form holds them all.
                if (v.empty() || Kado::size_memory_kado(v) != 4 + 16 * static_cast<int>(v.size()))
                    __builtin_trap();
            }
            return 0;
        }
        switch (selector & 0x07) {
            case 0: {
                KadoLx::vector<float> v;
                ReadBody(v, is, little, source);
                break;
            }
            case 1: {
                KadoLx::vector<double> v;
                ReadBody(v, is, little, source);
                break;
            }
            case 2: {
                KadoLx::vector<unsigned char> v;
                ReadBody(v, is, little, source);
                break;
            }
            case 3: {
                KadoLx::vector<Kado::Long32> v;
                ReadBody(v, is, little, source);
                break;
            }
            case 4: {
                KadoLx::vector<KadoLx::vector<float>> v;
                ReadBody(v, is, little, source);
                break;
            }
            case 5: {
                Kado::Matrix<float> m;
                ReadBody(m, is, little, source);
                break;
            }
            case 6: {
                Kado::Matrix<short> m;
                ReadBody(m, is, little, source);
                break;
            }
            default: {
                Kado::FEBuffer<float> b;
                ReadBody(b, is, little, source);
                break;
            }
        }
    } catch (std::runtime_error const&) {
        // A file that ends inside a count or inside values read one by one.
    }
    return 0;
}
