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

void Exercise(char const* type, std::string const& file)
{
    Kado::ParamSet params;
    params.insert("type", type);
    params.insert("buffer", 100);
    std::unique_ptr<Kado::FrontEnd<float>> fe(Kado::NewFrontEndG<float>(params));
    std::unique_ptr<Kado::FrontEndCtrl<float>> m(fe->new_front_end_ctrl(Kado::ParamSet(), nullptr));
    Kado::ParamSet segment;
    segment.insert("file", file);
    if (!m->open_segment(segment)) {
        Check(m->get_error_info().get_code() != 0);
        Check(m->read_frame(nullptr, true, nullptr) != Kado::statusOkE);
        return;
    }
    int const count = m->get_frame_count();
    int const dim = m->get_dim();
    Check(count >= 1 && dim >= 0);
    std::vector<float> frame(static_cast<size_t>(dim) + 1);
    int read = 0;
    Kado::StatusCode rc;
    while ((rc = m->read_frame(frame.data(), true, nullptr)) == Kado::statusOkE)
        ++read;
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
    Check(m->read_frame(frame.data(), true, nullptr) != Kado::statusOkE ||
          std::string(type) == "lxfloat_batch");
}

}  // namespace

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
        Exercise(type, path);
        std::istringstream is(bytes);
        Kado::PointerToken const token = Kado::GetIStreamFileNameG(is);
        Exercise(type, token.text());
    }
    std::remove(path.c_str());
    return 0;
}
