// The FMMI feature transform over model objects of any bytes, served from a
// package image made by the package builder, with any context and block
// settings, over a scripted source of any frames and statuses.  The input
// is:
//
//   byte 0        "ictx" (0 .. 3; 255: -1)
//   byte 1        "octx" (0 .. 2)
//   byte 2        "max_compute_block" (0 .. 15)
//   byte 3        bit 0 "useQuantizedTransform", bits 1-3 the source's
//                 dimension (1 .. 8)
//   byte 4        the number of frames (0 .. 63)
//   per frame     its status (a byte: below 192 ok, below 240 silence, else
//                 the byte as the status word), dim values (signed bytes / 8)
//   then          six records of a little-endian 16-bit length and that
//                 many bytes: "am_rv", "am_cv", "am_det", "lvl1_transf",
//                 "lvl1_atoms", "lvl2_context" (a record cut short by the end
//                 of the input is cut; a missing one leaves the object out)
//
// Checked: a module either refuses (construction or open_segment, with its
// error recorded) or reads to the end: every read answers 1 until it
// answers -1 after delivering exactly the scripted frames, silence as
// silence, or -2 with the error recorded; frame indexes count the frames.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fe_fmmi_impl_kado.h"
#include "package_object_builder_kado.h"
#include "packagemngr_kado.h"
#include "param_set_kado.h"
#include "quiet_master_logger.h"
#include "scripted_frame_source.h"

namespace {

void Check(bool condition, char const* what)
{
    if (!condition) {
        std::fprintf(stderr, "broken FMMI invariant: %s\n", what);
        std::abort();
    }
}

struct Bytes {
    uint8_t const* data;
    size_t size;
    size_t at = 0;
    uint8_t next() { return at < size ? data[at++] : 0; }
};

char const* const kKeys[] = {"am_rv",       "am_cv",      "am_det",
                             "lvl1_transf", "lvl1_atoms", "lvl2_context"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    kado_test::quiet_master_logger();
    Bytes in{data, size};
    uint8_t const ictxByte = in.next();
    int const ictx = ictxByte == 255 ? -1 : ictxByte % 4;
    int const octx = in.next() % 3;
    int const block = in.next() % 16;
    uint8_t const flags = in.next();
    bool const quantized = flags & 1;
    int const dim = 1 + (flags >> 1) % 8;
    int const frames = in.next() % 64;
    std::vector<kado_test::ScriptedFrame> script;
    for (int f = 0; f < frames; ++f) {
        kado_test::ScriptedFrame frame;
        uint8_t const status = in.next();
        frame.status = status < 192   ? uint32_t(Kado::dataOkE)
                       : status < 240 ? uint32_t(Kado::dataSilenceE)
                                      : uint32_t(status);
        for (int d = 0; d < dim; ++d)
            frame.values.push_back(static_cast<int8_t>(in.next()) / 8.0f);
        script.push_back(frame);
    }

    // The package: the objects that have a record, each under its key.
    Kado::PackageBuilder package;
    for (char const* key : kKeys) {
        if (in.at + 2 > size) break;
        size_t length = in.next();
        length |= size_t(in.next()) << 8;
        length = std::min(length, size - in.at);
        package.copyComponent("LIST", data + in.at, int(length), key);
        in.at += length;
    }
    package.finalize();
    std::vector<uint32_t> image(size_t(package.size()) / 4 + 1, 0);
    package.dump(image.data(), package.size());

    Kado::ParamSet params;
    Kado::PackageMngr manager(reinterpret_cast<char*>(image.data()), package.size());
    manager.extractParam(params, "");
    Kado::PackageObjectBuilder builder;
    params.insert("package.object_builder", Kado::kObjectBuilderTypeKado,
                  static_cast<void const*>(static_cast<Kado::ObjectBuilderItf*>(&builder)));
    params.insert("ictx", ictx);
    params.insert("octx", octx);
    params.insert("max_compute_block", block);
    params.insert("useQuantizedTransform", quantized);

    kado_test::ScriptedFrameSource source(dim, script, Kado::statusEofE);
    Kado::FMMIZ<float> module(params, nullptr, &source);
    if (module.get_error_info().is_error()) return 0;
    if (!module.open_segment(Kado::ParamSet())) {
        Check(module.get_error_info().is_error(), "a refused segment says why");
        return 0;
    }
    Check(module.get_dim() == dim, "the input's dimension");
    std::vector<float> out(size_t(dim) + 1);
    int delivered = 0;
    for (;;) {
        out[size_t(dim)] = 12345.0f;
        Kado::DataStatus status;
        int const rc = module.read_frame(out.data(), true, &status);
        Check(out[size_t(dim)] == 12345.0f, "a frame stays in its dim values");
        if (rc == Kado::statusOkE) {
            Check(delivered < frames, "no more frames than came in");
            uint32_t const word = script[size_t(delivered)].status;
            bool const silence = !(word & Kado::dataOkE) && (word & Kado::dataSilenceE);
            Check((status == Kado::dataSilenceE) == silence, "silence in its place");
            ++delivered;
            Check(module.get_frame_index() == delivered, "the index counts the frames");
            continue;
        }
        if (rc == Kado::statusEofE) {
            Check(delivered == frames, "every frame comes out");
            break;
        }
        Check(rc == Kado::statusErrE, "a status code");
        Check(module.get_error_info().is_error(), "a failure says why");
        break;
    }
    module.close_segment();
    return 0;
}
