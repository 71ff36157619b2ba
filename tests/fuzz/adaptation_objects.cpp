// The "ExpModel" and "FmllrStats" objects come from packages: every shape of
// them must be refused or used without reading past them, and the
// statistics must then accumulate frames.  Layout of an input: byte 0 the
// dimension of the stand-in model (1 .. 64, used when the input's model is
// refused or larger), byte 1 the class of the frames, bytes 2 and 3 the
// length of the model object (little-endian), the model object, then the
// statistics object.  The frames' values are taken from the input bytes.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "adapt_fmllr_algo_kado.h"
#include "adaptation_fixtures.h"
#include "blob_object_builder.h"
#include "expmodel_kado.h"
#include "param_set_kado.h"
#include "quiet_master_logger.h"

namespace {

// The posteriors of a class: as many as its rows, summing to 1 when finite.
void check_posteriors(Kado::ExpModel& model, float const* x, int cls)
{
    float* post = nullptr;
    int n = -1;
    float const score = model.calc_posteriors(x, cls, post, n);
    if (cls < 0 || cls >= model.get_class_count()) {
        if (n != 0 || post != nullptr) __builtin_trap();
        return;
    }
    KadoLx::vector<int> const& map = model.get_class_map();
    if (n != map[size_t(cls) + 1] - map[size_t(cls)] || n < 1 || post == nullptr) __builtin_trap();
    double sum = 0.0;
    bool finite = std::isfinite(score);
    for (int g = 0; g < n; ++g) {
        finite = finite && std::isfinite(post[g]);
        sum += post[g];
    }
    if (finite && std::fabs(sum - 1.0) > 1e-3) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    kado_test::quiet_master_logger();
    if (size < 4) return 0;
    int const fallbackDim = 1 + data[0] % 64;
    int const cls = static_cast<int8_t>(data[1]) % 8;
    size_t const modelBytes = std::min(size - 4, size_t(data[2]) | size_t(data[3]) << 8);
    std::string const modelBlob(reinterpret_cast<char const*>(data) + 4, modelBytes);
    std::string const statsBlob(reinterpret_cast<char const*>(data) + 4 + modelBytes,
                                size - 4 - modelBytes);

    kado_test::BlobObjectBuilder builder;
    Kado::ParamSet params;
    builder.attach(params);
    params.insert("expmodel_file", "model");
    params.insert("stats_file", "stats");
    builder.put_bytes("model", "ExpModel", modelBlob);
    builder.put_bytes("stats", "FmllrStats", statsBlob);

    {
        Kado::ExpModel given(params);
        bool const usable = given.get_error_info().get_code() == 0;
        if (usable != (given.get_class_count() > 0 || given.get_class_map().size() == 1))
            __builtin_trap();
        int const dim = usable ? given.get_dim() : fallbackDim;
        // The statistics take d (d + 1)^2 floats: the stand-in model serves
        // large dimensions.
        bool const own = usable && dim <= 64;
        Kado::ParamSet standInParams;
        builder.attach(standInParams);
        standInParams.insert("expmodel_file", "stand_in");
        builder.put_bytes("stand_in", "ExpModel",
                          kado_tools::ExpModelBlob(kado_tools::SeededExpModel(
                              own ? 1 : fallbackDim, 2, 3, uint32_t(fallbackDim))));
        Kado::ExpModel standIn(standInParams);
        Kado::ExpModel& model = own ? given : standIn;
        int const d = model.get_dim();

        std::vector<float> x(static_cast<size_t>(d));
        for (int i = 0; i < d; ++i)
            x[size_t(i)] = float(static_cast<int8_t>(data[size_t(i) % size])) * 0.05f;
        check_posteriors(model, x.data(), cls);

        Kado::Fmllr<Kado::ExpModel> stats(d, &model, params, 3);
        float const prior = stats.betaM;
        if (stats.g_stats.x_size() != uint32_t(d) || stats.k_stats.x_size() != uint32_t(d))
            __builtin_trap();
        // One frame through the general path, a block through the full one.
        stats.bufferM.store(x.data(), cls, x.data());
        stats.betaM += stats.bufferM.update_stats(stats.gM, stats.kM, &model, stats.thresholdM);
        for (int t = 0; t < 16; ++t) {
            if (d > 0) x[size_t(t) % size_t(d)] += 0.25f;
            stats.bufferM.store(x.data(), cls + t % 2, x.data());
        }
        stats.betaM += stats.bufferM.update_stats(stats.gM, stats.kM, &model, stats.thresholdM);
        if (stats.bufferM.cur_buf_size != 0) __builtin_trap();
        stats.reset();
        if (!(stats.betaM == prior || (std::isnan(stats.betaM) && std::isnan(prior))))
            __builtin_trap();
    }
    if (builder.live_handles() != 0) __builtin_trap();
    return 0;
}
