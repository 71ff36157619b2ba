// Gender maps come from the files a package's "bqmapg" names: every byte
// string, as a file on disk, as a stream that can seek and as one that
// cannot (a pipe), is read or refused by the integer-vector reader of the
// labeler.  A read that succeeds holds exactly the count the file begins
// with, a count the file's bytes cover, and the big-endian numbers that
// follow it; a refusal is a zero count or a file too short for its count.
// All three forms answer the same.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <istream>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>

#include "binary_io_kado.h"
#include "error_kado.h"
#include "scratch_tree.h"
#include "vector_kadolx.h"

namespace {

void Check(bool ok)
{
    if (!ok) __builtin_trap();
}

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

// The file the inputs are written to; removed at exit.
std::string const& InputFile()
{
    static std::string const name = [] {
        char const* dir = std::getenv("TMPDIR");
        std::string n = std::string(dir && *dir ? dir : "/tmp") + "/fuzz_gender_map_file." +
                        std::to_string(getpid());
        kado_test::remove_at_exit(n);
        return n;
    }();
    return name;
}

uint32_t BigEndianAt(std::string const& bytes, size_t at)
{
    return uint32_t(uint8_t(bytes[at])) << 24 | uint32_t(uint8_t(bytes[at + 1])) << 16 |
           uint32_t(uint8_t(bytes[at + 2])) << 8 | uint32_t(uint8_t(bytes[at + 3]));
}

// 1 read, 0 refused with its reason, -1 refused by an exception.
template <class Read>
int Outcome(KadoLx::vector<int>& vec, Read read)
{
    Kado::ErrorInfo err;
    try {
        if (read(vec, &err)) return 1;
    } catch (std::runtime_error const&) {
        return -1;
    }
    Check(!err.get_message().empty());
    return 0;
}

// What every form must answer for `bytes`.
void CheckAnswer(std::string const& bytes, int outcome, KadoLx::vector<int> const& vec)
{
    uint64_t const count = bytes.size() >= 4 ? BigEndianAt(bytes, 0) : 0;
    bool const whole = bytes.size() >= 4 && count > 0 && 4 + 4 * count <= bytes.size();
    Check((outcome == 1) == whole);
    if (bytes.size() >= 4 && count == 0) Check(outcome == 0);
    if (outcome != 1) return;
    Check(vec.size() == count);
    for (size_t i = 0; i < vec.size(); ++i)
        Check(uint32_t(vec[i]) == BigEndianAt(bytes, 4 + 4 * i));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string const bytes(reinterpret_cast<char const*>(data), size);
    {
        std::istringstream is(bytes);
        KadoLx::vector<int> vec;
        int const outcome = Outcome(vec, [&](KadoLx::vector<int>& v, Kado::ErrorInfo* err) {
            return Kado::read_velt_vector_select_kado(v, is, err);
        });
        CheckAnswer(bytes, outcome, vec);
    }
    {
        PipeBuf buf(bytes);
        std::istream is(&buf);
        KadoLx::vector<int> vec;
        int const outcome = Outcome(vec, [&](KadoLx::vector<int>& v, Kado::ErrorInfo* err) {
            return Kado::read_velt_vector_select_kado(v, is, err);
        });
        CheckAnswer(bytes, outcome, vec);
    }
    {
        {
            std::ofstream os(InputFile(), std::ios::binary | std::ios::trunc);
            os << bytes;
        }
        KadoLx::vector<int> vec;
        int const outcome = Outcome(vec, [&](KadoLx::vector<int>& v, Kado::ErrorInfo* err) {
            return Kado::read_velt_file_kado(v, InputFile(), err);
        });
        CheckAnswer(bytes, outcome, vec);
    }
    return 0;
}
