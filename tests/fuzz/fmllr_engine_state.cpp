// Engine-state packages carrying the per-call adaptation's entries, damaged
// at will, restored the way "set-state" restores them (the package read
// back into the scalars of its parameter text and the objects of its
// components, the language's view, then the control's own view) into a
// wrapper that has adapted already.  No crash and no leak; the transform is
// either restored whole (d x d + 1, and the wrapper's state usable for one
// more utterance) or left exactly as it was.
//
// Layout of an input: byte 0 bits 0-1 the kind of state saved (stochastic,
// buffering, nothing; 3 is buffering too), bit 2: the image's length is
// changed to bytes 1-2 (little-endian, the package's size word following
// it); then patches of three bytes each, an offset (little-endian, modulo
// the image's length) and the byte written there.
#include <cblas.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "adapt_fmllr_kado.h"
#include "adaptation_fixtures.h"
#include "blob_object_builder.h"
#include "engine_state_package_kado.h"
#include "fmllr_streams.h"
#include "package_object_builder_kado.h"
#include "packagemngr_kado.h"
#include "param_set_kado.h"
#include "quiet_master_logger.h"

namespace {

int const kDimC = 3;

// A wrapper over a seeded model, its streams and its transform.
struct Adapter {
    Adapter(kado_test::BlobObjectBuilder& builder, int min_frames) : input(kDimC), adapted(input, w)
    {
        builder.attach(params, "blob");
        params.insert("builder_type", "blob");
        params.insert("expmodel_file", "model");
        params.insert("preconditioner_file", "preconditioner");
        params.insert("min_num_frames_for_fmaplr_update", min_frames);
        wrap.reset(new Kado::FmllrWrap(params, &adapted, &input, &alignment));
        if (wrap->get_error_info().is_error()) __builtin_trap();
        wrap->set_to_identity(w);
        kado_tools::FrameGenerator generator(kado_tools::SeededExpModel(kDimC, 4, 1, 5), 6);
        std::vector<float> x(static_cast<size_t>(kDimC));
        for (int f = 0; f < 8; ++f) {
            generator.next_of(f % 4, x.data());
            input.add(x);
            classes.push_back(f % 4);
        }
        alignment.set(classes);
    }
    // One utterance of the held frames, then an update.
    void adapt()
    {
        wrap->accu(0);
        wrap->update(w);
    }

    Kado::ParamSet params;
    kado_test::HeldFrames input;
    Kado::Matrix<float> w;
    kado_test::TransformedFrames adapted;
    kado_test::ListedAlignment alignment;
    std::vector<int> classes;
    std::unique_ptr<Kado::FmllrWrap> wrap;
};

struct Objects {
    Objects()
    {
        kado_test::quiet_master_logger();
        openblas_set_num_threads(1);
        builder.put_bytes("model", "ExpModel",
                          kado_tools::ExpModelBlob(kado_tools::SeededExpModel(kDimC, 4, 1, 5)));
        builder.put_bytes("preconditioner", "vector_float",
                          kado_test::BlobObjectBuilder::PackFloats(
                              std::vector<float>(size_t(kDimC) * (kDimC + 1), 1.0f)));
    }
    kado_test::BlobObjectBuilder builder;
};

// The state image of a wrapper brought into the given kind.
std::vector<char> StateImage(Objects& objects, int kind)
{
    // Buffering keeps an utterance of 8 frames; a minimum of 4 does not.
    Adapter source(objects.builder, kind == 1 ? 100 : 4);
    if (kind != 2) source.wrap->accu(0);  // buffered
    if (kind == 0) {
        source.adapt();  // into batch: the first change switches
        source.adapt();
    }
    Kado::ParamSet own;
    source.wrap->get_state(own, source.w);
    Kado::ParamSet state;
    state.insert(own, "fmllr_ctrl");
    Kado::EngineStatePackage package;
    char* data = nullptr;
    int size = 0;
    if (!package.create(state, "Tone", data, size)) __builtin_trap();
    return std::vector<char>(data, data + size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Objects objects;
    if (size < 1) return 0;
    int const kind = data[0] & 3;
    std::vector<char> image = StateImage(objects, kind == 3 ? 1 : kind);
    size_t at = 1;
    if ((data[0] & 4) && size >= 3) {
        size_t const length = size_t(data[1]) | size_t(data[2]) << 8;
        image.resize(length, '\0');
        uint32_t const word = uint32_t(length);
        if (image.size() >= 8) std::memcpy(image.data() + 4, &word, sizeof(word));
        at = 3;
    }
    for (; at + 3 <= size && !image.empty(); at += 3) {
        size_t const offset = (size_t(data[at]) | size_t(data[at + 1]) << 8) % image.size();
        image[offset] = static_cast<char>(data[at + 2]);
    }

    // What "set-state" does with the image.
    uint32_t word = 0;
    if (image.size() >= 8) std::memcpy(&word, image.data() + 4, sizeof(word));
    if (image.size() < 8 || (word & ~1u) != image.size()) return 0;
    // The package manager reads 4-byte aligned images.
    std::vector<uint32_t> aligned((image.size() + 3) / 4, 0u);
    std::memcpy(aligned.data(), image.data(), image.size());
    Kado::PackageMngr package(aligned.data(), image.size());
    Kado::ParamSet state;
    try {
        package.extractParamDump(state, std::string(), std::string());
    } catch (std::invalid_argument const&) {
        return 0;
    }
    std::string const language = state.find_string("language", "En_US");
    Kado::ParamSet extracted;
    package.extractParam(extracted, std::string());
    state.insert(Kado::ParamSet(extracted, language, true), std::string());
    Kado::PackageObjectBuilder packageBuilder;
    state.insert("*.package.object_builder", Kado::kObjectBuilderTypeKado,
                 static_cast<Kado::ObjectBuilderItf*>(&packageBuilder));
    Kado::ParamSet const view(state, "fmllr_ctrl", true);

    // A wrapper that has adapted already, with a transform of its own.
    Adapter target(objects.builder, 4);
    target.adapt();
    target.adapt();
    target.w(0, kDimC) = 0.75f;
    Kado::Matrix<float> const before = target.w;
    bool restored = false;
    try {
        restored = target.wrap->put_state(view, target.w);
    } catch (std::bad_alloc const&) {
        return 0;
    }
    Kado::Matrix<float> const& w = target.w;
    if (w.x_size() != uint32_t(kDimC) || w.y_size() != uint32_t(kDimC + 1)) __builtin_trap();
    if (!restored &&
        std::memcmp(w.begin_ptr(), before.begin_ptr(), sizeof(float) * kDimC * (kDimC + 1)) != 0)
        __builtin_trap();
    // Whatever was restored carries one more utterance.
    if (restored) target.adapt();
    return 0;
}
