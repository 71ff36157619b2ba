// Engine-state packages carrying the per-call adaptation's entries, damaged
// at will, given with "set-state" to an initialised engine over the tone
// language's adapting package, whose transform has adapted already.  The
// next segment's opening restores them.  No crash and no leak; the
// transform stays d x (d + 1) and is either restored whole (the identity,
// or a transform found whole in the package's bytes) or left exactly as it
// was.  "new-call" then opens a segment from the identity, whatever the
// package left in the engine, so that no input leaks into the next.
//
// The engine is built once per process (the model is trained from
// generated speech); each input costs three segment openings.
//
// Layout of an input: byte 0 bits 0-1 the package damaged: a state saved
// by the control's estimator that is stochastic (0), buffering (1) or
// nothing (2), or the engine's own "state" answer while it holds the
// stochastic one (3); bit 2: the image's length is changed to bytes 1-2
// (little-endian, the package's size word following it); then patches of
// three bytes each, an offset (little-endian, modulo the image's length)
// and the byte written there.
#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine_composition_kado.h"
#include "engine_driver.h"
#include "engine_state_package_kado.h"
#include "labeler_model.h"
#include "matrix_kado.h"
#include "param_set_kado.h"
#include "quiet_master_logger.h"
#include "tone_language.h"

namespace {

int const kDim = kado_tools::kToneDim;
int const kPacket = kado_tools::kToneRate / 50;

void Check(bool condition, char const* what)
{
    if (!condition) {
        std::fprintf(stderr, "broken invariant: %s\n", what);
        std::abort();
    }
}

std::vector<float> Values(Kado::Matrix<float> const& m)
{
    std::vector<float> out;
    for (uint32_t i = 0; i < m.x_size(); ++i)
        for (uint32_t j = 0; j < m.y_size(); ++j)
            out.push_back(m(i, j));
    return out;
}

std::vector<float> Identity()
{
    std::vector<float> out(size_t(kDim) * (kDim + 1), 0.0f);
    for (int i = 0; i < kDim; ++i)
        out[size_t(i) * (kDim + 1) + size_t(i)] = 1.0f;
    return out;
}

// The package of the control's entries in state, as the engine's "state"
// answer would hold them.
std::vector<char> Package(Kado::ParamSet const& state)
{
    Kado::EngineStatePackage package;
    char* data = nullptr;
    int size = 0;
    Check(package.create(state, kado_tools::kToneLanguageName, data, size),
          "the state package is made");
    return std::vector<char>(data, data + size);
}

struct Engine {
    Engine()
    {
        kado_test::quiet_master_logger();
        openblas_set_num_threads(1);
        std::string error;
        kado_tools::ToneLanguage const language = kado_tools::MakeToneLanguage(1);
        kado_tools::LabelerModelRecipe recipe;
        kado_tools::ToneTraining training;
        training.utterances = 60;
        std::vector<float> init_mean;
        kado_tools::LabelerModel model;
        kado_tools::ToneAdaptation adaptation;
        Check(kado_tools::TrainToneModel(language, training, recipe, init_mean, error) &&
                  kado_tools::BuildLabelerModel(recipe, model, error) &&
                  kado_tools::ToneAdaptationObjects(language, recipe, init_mean, training, 10,
                                                    adaptation, error),
              "the tone model is trained");
        std::vector<uint32_t> const image = kado_tools::ToneAdaptingPackageImage(
            language, model, init_mean, adaptation,
            "adapt.fmllr_ctrl.min_num_frames_for_fmaplr_update = 150;\n");
        Check(driver.initialize(image.data(), image.size() * 4, error), "the engine initialises");
        Check(driver.engine().get_active_composition() &&
                  driver.engine().get_active_composition()->get_fmllr_matrix(),
              "the composition has a transform");

        // A transform away from the identity, and the states of the three
        // kinds the estimator saves.
        transform.AssignConst(uint32_t(kDim), uint32_t(kDim + 1), 0.0f);
        for (int i = 0; i < kDim; ++i) {
            transform(uint32_t(i), uint32_t(i)) = 1.0f + 0.01f * float(i + 1);
            transform(uint32_t(i), uint32_t((i + 1) % kDim)) = -0.02f;
            transform(uint32_t(i), uint32_t(kDim)) = 0.25f - 0.05f * float(i);
        }
        for (int i = 0; i < kDim * (kDim + 1); ++i)
            preconditioner.push_back(1.0f + 0.001f * float(i));
        for (int f = 0; f < 6; ++f)
            labels.push_back(f % 4);
        features.AssignConst(6, uint32_t(kDim), 0.0f);
        for (uint32_t f = 0; f < 6; ++f)
            for (uint32_t j = 0; j < uint32_t(kDim); ++j)
                features(f, j) = 0.1f * float(f) - 0.03f * float(j);

        Kado::ParamSet stochastic;
        stochastic.insert("fmllr_ctrl.state.int", 0);
        stochastic.insert("fmllr_ctrl.preconditioner.vector_float_ptr", "Kado::vector<float>*",
                          static_cast<void const*>(&preconditioner));
        stochastic.insert("fmllr_ctrl.fmllr_matrix.matrix_float_ptr", "Kado::Matrix<float>*",
                          static_cast<void const*>(&transform));
        Kado::ParamSet buffering;
        buffering.insert("fmllr_ctrl.state.int", 1);
        buffering.insert("fmllr_ctrl.label_buffer.vector_int_ptr", "Kado::vector<int>*",
                         static_cast<void const*>(&labels));
        buffering.insert("fmllr_ctrl.feature_buffer.matrix_float_ptr", "Kado::Matrix<float>*",
                         static_cast<void const*>(&features));
        Kado::ParamSet nothing;
        nothing.insert("fmllr_ctrl.state.int", 2);
        images[0] = Package(stochastic);
        images[1] = Package(buffering);
        images[2] = Package(nothing);

        // The engine's own answer while it holds the stochastic state.
        adapt();
        Kado::ParamSet query;
        query.insert("state", "");
        Check(driver.engine().getParam(query), "the engine answers \"state\"");
        char const* data =
            static_cast<char const*>(query.find_ptr("state.data_ptr", "char*", nullptr));
        int const length = query.find_int("state.data_length", -1);
        Check(data && length > 0, "the state answer has bytes");
        images[3].assign(data, data + length);
    }

    Kado::Matrix<float> const& w()
    {
        return *driver.engine().get_active_composition()->get_fmllr_matrix();
    }

    // "set-state" with image, then the segment it opens: whether it opened.
    bool set_state(std::vector<char>& image)
    {
        Kado::StatePackageRef ref{image.data(), int(image.size())};
        Kado::PointerToken token = Kado::ParameterSet::publish_ptr("state_ref*", &ref);
        Kado::ParamSet set;
        set.insert("set-state", token.text());
        // A package whose header does not hold is refused here.
        if (!driver.engine().setParam(set)) return false;
        return open();
    }

    // Opens the pending segment with a packet of silence, and stops it.
    bool open()
    {
        if (!driver.engine().addAudio(silence.data(), kPacket, false)) return false;
        Check(driver.engine().stop(Kado::stopSegmentE), "the segment stops");
        return true;
    }

    // The stochastic state of the transform above, as a client would set it.
    void adapt()
    {
        std::vector<char> image = images[0];
        Check(set_state(image), "the stochastic state is restored");
        Check(Values(w()) == Values(transform), "the restored transform is the saved one");
    }

    // "new-call": the next segment opens from the identity.
    void new_call()
    {
        Kado::ParamSet call;
        call.insert("new-call", "true");
        Check(driver.engine().setParam(call), "\"new-call\" is taken");
        Check(open(), "a new call opens its segment");
        Check(Values(w()) == Identity(), "a new call starts from the identity");
    }

    kado_tools::EngineDriver driver;
    std::vector<int16_t> silence = std::vector<int16_t>(size_t(kPacket), 0);
    Kado::Matrix<float> transform;
    KadoLx::vector<float> preconditioner;
    KadoLx::vector<int> labels;
    Kado::Matrix<float> features;
    std::vector<char> images[4];
};

// Whether the bytes of values occur in image.
bool Holds(std::vector<char> const& image, std::vector<float> const& values)
{
    char const* bytes = reinterpret_cast<char const*>(values.data());
    size_t const length = values.size() * sizeof(float);
    return std::search(image.begin(), image.end(), bytes, bytes + length) != image.end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Engine engine;
    if (size < 1) return 0;
    std::vector<char> image = engine.images[data[0] & 3];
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

    // An engine that has adapted: its transform is not the identity.
    engine.adapt();
    std::vector<float> const before = Values(engine.w());
    bool const opened = engine.set_state(image);
    Kado::Matrix<float> const& w = engine.w();
    Check(w.x_size() == uint32_t(kDim) && w.y_size() == uint32_t(kDim + 1),
          "the transform is d x (d + 1)");
    std::vector<float> const after = Values(w);
    if (!opened || after != before) {
        // Bytes compared, so that a restored NaN still counts as unchanged.
        bool const same =
            std::memcmp(after.data(), before.data(), sizeof(float) * after.size()) == 0;
        Check(same || (opened && (after == Identity() || Holds(image, after))),
              "the transform is restored whole or left as it was");
        // The front end applies a restored transform to every frame.
        Check(same ||
                  std::all_of(after.begin(), after.end(), [](float v) { return std::isfinite(v); }),
              "a restored transform holds finite numbers");
    }
    engine.new_call();
    return 0;
}
