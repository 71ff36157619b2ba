// The matrix of "matrix_mul" and the means of "block_adaptive_mnr2"
// ("init_file", "current_mean") come from model packages: every shape and
// size of the objects must be refused or used without reading past them.  Layout of an input: byte
// 0 the frame dimension, byte 1 the context frames, byte 2 flags (1 transpose, 2 extended, 4 a
// shared matrix given too), byte 3 the silence pattern of the 20 frames, then the packed object
// (int32 rows, int32 columns, values).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "block_adaptive_mnr2.h"
#include "fe_matrix_multiply_kado.h"
#include "matrix_kado.h"
#include "package_object_builder_kado.h"
#include "parameter_set_kado.h"
#include "quiet_master_logger.h"
#include "scripted_frame_source.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    kado_test::quiet_master_logger();
    if (size < 4) return 0;
    int const dim = 1 + data[0] % 16;
    int const context = static_cast<int8_t>(data[1]) % 6;
    bool const transpose = (data[2] & 1) != 0;
    bool const extended = (data[2] & 2) != 0;
    bool const shared = (data[2] & 4) != 0;
    uint8_t const silence = data[3];

    // An aligned copy of the object, as the package hands it out.
    size_t const bytes = size - 4;
    std::vector<uint32_t> object(bytes / 4 + 1, 0);
    if (bytes) std::memcpy(object.data(), data + 4, bytes);

    Kado::PackageObjectBuilder builder;
    Kado::ParamSet params;
    params.insert("package.object_builder", Kado::kObjectBuilderTypeKado,
                  static_cast<void const*>(static_cast<Kado::ObjectBuilderItf*>(&builder)));
    params.insert("matrix_filename.data", "void*", static_cast<void const*>(object.data()));
    params.insert("matrix_filename.length", static_cast<int>(bytes));
    params.insert("number_context_frames", context);
    params.insert("transpose_matrix", transpose);
    params.insert("matrix_extended", extended);
    Kado::Matrix<float> matrix;
    Kado::ParamSet construction;
    if (shared) {
        construction.insert("matrix_pointer", "Kado::Matrix<float>*",
                            static_cast<void const*>(&matrix));
    }

    std::vector<kado_test::ScriptedFrame> frames;
    for (int t = 0; t < 20; ++t) {
        uint32_t const word = (silence >> (t % 8)) & 1 ? Kado::dataSilenceE : Kado::dataOkE;
        frames.push_back({std::vector<float>(size_t(dim), float(t)), word});
    }
    // The same bytes as both means of the normaliser.
    {
        kado_test::ScriptedFrameSource source(dim, frames, Kado::statusEofE);
        Kado::ParamSet mnr;
        mnr.insert("package.object_builder", Kado::kObjectBuilderTypeKado,
                   static_cast<void const*>(static_cast<Kado::ObjectBuilderItf*>(&builder)));
        mnr.insert("init_file.data", "void*", static_cast<void const*>(object.data()));
        mnr.insert("init_file.length", static_cast<int>(bytes));
        mnr.insert("segment_reset", false);
        mnr.insert("enegry_band", static_cast<int>(static_cast<int8_t>(data[1])) % 18 - 1);
        Kado::ParamSet segment;
        segment.insert("package.object_builder", Kado::kObjectBuilderTypeKado,
                       static_cast<void const*>(static_cast<Kado::ObjectBuilderItf*>(&builder)));
        segment.insert("current_mean.data", "void*", static_cast<void const*>(object.data()));
        segment.insert("current_mean.length", static_cast<int>(bytes));
        Kado::BlockAdaptiveMnr2 normaliser(mnr, nullptr, &source);
        Kado::EarlyMnrItf* early = normaliser.get_early_mnr_itf();
        if (normaliser.get_error_info().get_code() == 0 && normaliser.open_segment(segment)) {
            std::vector<float> frame(static_cast<size_t>(dim));
            for (int t = 0; t < 25; ++t) {
                early->read_frame(frame.data(), true, nullptr);
                if (normaliser.read_frame(frame.data(), true, nullptr) != Kado::statusOkE) break;
            }
        }
    }

    kado_test::ScriptedFrameSource source(dim, frames, Kado::statusEofE);
    Kado::MatrixMul module(construction, nullptr, &source);
    if (!module.open_segment(params)) {
        if (module.get_error_info().get_code() == 0) __builtin_trap();
        return 0;
    }
    int const out_dim = module.get_dim();
    if (out_dim < 1) __builtin_trap();
    std::vector<float> out(static_cast<size_t>(out_dim));
    int delivered = 0;
    for (;;) {
        Kado::DataStatus word(0);
        int const rc = module.read_frame(out.data(), true, &word);
        if (rc != Kado::statusOkE) {
            // Exactly one output frame per input frame, then the end.
            if (rc != Kado::statusEofE || delivered != 20) __builtin_trap();
            break;
        }
        ++delivered;
        if (delivered > 20) __builtin_trap();
    }
    return 0;
}
