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
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "fe_velt_kado.h"
#include "file_util_kado.h"
#include "front_end_kado.h"
#include "object_factory_kado.h"
#include "param_set_kado.h"
#include "quiet_master_logger.h"

namespace {

void Check(bool condition)
{
    if (!condition) __builtin_trap();
}

void Exercise(char const* type, int maxRank, int topRank, std::string const& file)
{
    Kado::ParamSet params;
    params.insert("type", type);
    params.insert("buffer", 100);
    params.insert("max_rank", maxRank);
    params.insert("top_rank", topRank);
    std::unique_ptr<Kado::FrontEnd<int>> fe(Kado::NewFrontEndG<int>(params));
    std::unique_ptr<Kado::FrontEndCtrl<int>> m(fe->new_front_end_ctrl(Kado::ParamSet(), nullptr));
    Kado::ParamSet segment;
    segment.insert("file", file);
    if (!m->open_segment(segment)) {
        Check(m->get_error_info().get_code() != 0);
        Check(m->read_frame(nullptr, true, nullptr) != Kado::statusOkE);
        return;
    }
    int const count = m->get_frame_count();
    int const dim = m->get_dim();
    Check(count >= 1 && dim >= 1);
    std::vector<int> frame(static_cast<size_t>(dim));
    int read = 0;
    Kado::StatusCode rc;
    while ((rc = m->read_frame(frame.data(), true, nullptr)) == Kado::statusOkE) {
        ++read;
        if (std::string(type) == "read_top_rank")
            for (int r : frame)
                Check(r >= -32768 && r <= 32767);
    }
    Check(read <= count);
    Check(rc == Kado::statusEofE ? read == count : m->get_error_info().get_code() != 0);
    for (int target : {0, count / 2}) {
        try {
            if (m->set_frame_index(target)) m->read_frame(frame.data(), true, nullptr);
        } catch (std::runtime_error const&) {
            // A stream that cannot be repositioned.
        }
    }
    m->close_segment();
    Check(m->read_frame(frame.data(), true, nullptr) == Kado::statusErrE);
}

}  // namespace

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
        Exercise(type, maxRank, topRank, path);
        std::istringstream is(bytes);
        Kado::PointerToken const token = Kado::GetIStreamFileNameG(is);
        Exercise(type, maxRank, topRank, token.text());
    }
    std::remove(path.c_str());
    return 0;
}
