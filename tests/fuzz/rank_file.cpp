// Rank files come from outside: every byte string, given as a file and
// through a stream pointer, must be read or refused by "read_rank" and
// "read_top_rank" without reading past the bytes.  Byte 0 chooses
// "max_rank" (1 to 16), byte 1 "top_rank" (1 to max_rank); the rest is the
// file.  The readers open it, read to the end, and seek to frame 0 and to a
// middle frame.
#include <unistd.h>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "fe_velt_kado.h"
#include "file_reader_exercise.h"
#include "file_util_kado.h"
#include "param_set_kado.h"
#include "quiet_master_logger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    kado_test::quiet_master_logger();
    if (size < 2) return 0;
    int const maxRank = 1 + data[0] % 16;
    int const topRank = 1 + data[1] % maxRank;
    std::string const bytes(reinterpret_cast<char const*>(data) + 2, size - 2);
    static std::string const path = "/tmp/kado_fuzz_rank_" + std::to_string(::getpid()) + ".rk";
    {
        std::ofstream os(path, std::ios::binary | std::ios::trunc);
        os << bytes;
    }
    for (char const* type : {"read_rank", "read_top_rank"}) {
        Kado::ParamSet params;
        params.insert("type", type);
        params.insert("buffer", 100);
        params.insert("max_rank", maxRank);
        params.insert("top_rank", topRank);
        kado_test::ExerciseFileReader<int>(params, path, false);
        std::istringstream is(bytes);
        Kado::PointerToken const token = Kado::GetIStreamFileNameG(is);
        kado_test::ExerciseFileReader<int>(params, token.text(), false);
    }
    std::remove(path.c_str());
    return 0;
}
