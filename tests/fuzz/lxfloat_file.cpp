// lxfloat feature files come from outside: every byte string, given as a
// file and through a stream pointer, must be read or refused by both readers
// without reading past the bytes or allocating more than they can hold.  The
// readers open it, read to the end, and seek to frame 0 and to a middle
// frame.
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
    std::string const bytes(reinterpret_cast<char const*>(data), size);
    static std::string const path = "/tmp/kado_fuzz_lxfloat_" + std::to_string(::getpid()) + ".lx";
    {
        std::ofstream os(path, std::ios::binary | std::ios::trunc);
        os << bytes;
    }
    for (char const* type : {"lxfloat", "lxfloat_batch"}) {
        Kado::ParamSet params;
        params.insert("type", type);
        params.insert("buffer", 100);
        bool const batch = std::string(type) == "lxfloat_batch";
        kado_test::ExerciseFileReader<float>(params, path, batch);
        std::istringstream is(bytes);
        Kado::PointerToken const token = Kado::GetIStreamFileNameG(is);
        kado_test::ExerciseFileReader<float>(params, token.text(), batch);
    }
    std::remove(path.c_str());
    return 0;
}
