// The "FmllrPrior" and preconditioner ("vector_float") objects come from
// packages: every shape of them must be refused or used without reading
// past them, through the construction of the two fMLLR estimators, one
// accumulated block and one update each.  A refused preconditioner is the
// stochastic estimator's documented runtime error.  Layout of an input:
// byte 0 the dimension (1 .. 12), byte 1 the class of the frames, byte 2
// the mode of the MAP update (bit 0), the block size (bits 1 .. 5, plus
// 1) and the iterations of the stochastic estimator (bits 6 and 7), bytes 3
// and 4 the length of the prior object (little-endian), the prior object,
// then the preconditioner object.  The frames' values are taken from the
// input bytes.
#include <cblas.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "adapt_fmllr_algo_kado.h"
#include "adaptation_fixtures.h"
#include "blob_object_builder.h"
#include "expmodel_kado.h"
#include "param_set_kado.h"
#include "quiet_master_logger.h"

namespace {

// The transform At, b: the same values, or reported changed.
struct TransformCheck {
    explicit TransformCheck(int d) : at(size_t(d) * size_t(d), 0.0f), b(size_t(d), 0.0f)
    {
        for (int i = 0; i < d; ++i)
            at[size_t(i) * size_t(d) + size_t(i)] = 1.0f;
        at0 = at;
        b0 = b;
    }
    void check(bool changed) const
    {
        bool const same = std::memcmp(at.data(), at0.data(), at.size() * sizeof(float)) == 0 &&
                          std::memcmp(b.data(), b0.data(), b.size() * sizeof(float)) == 0;
        if (!same && !changed) __builtin_trap();
    }
    std::vector<float> at, b, at0, b0;
};

}  // namespace

// The matrices are small: the BLAS threads would only contend with each
// other and with the fuzzer.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    openblas_set_num_threads(1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    kado_test::quiet_master_logger();
    if (size < 5) return 0;
    int const d = 1 + data[0] % 12;
    int const cls = static_cast<int8_t>(data[1]) % 4;
    bool const absolute = (data[2] & 1) == 0;
    int const U = 1 + (data[2] >> 1 & 31);
    int const iterations = data[2] >> 6;
    size_t const priorBytes = std::min(size - 5, size_t(data[3]) | size_t(data[4]) << 8);
    std::string const priorBlob(reinterpret_cast<char const*>(data) + 5, priorBytes);
    std::string const preconditionerBlob(reinterpret_cast<char const*>(data) + 5 + priorBytes,
                                         size - 5 - priorBytes);

    kado_test::BlobObjectBuilder builder;
    {
        Kado::ParamSet params;
        builder.attach(params);
        params.insert("expmodel_file", "model");
        params.insert("prior_model_file", "prior");
        params.insert("preconditioner_file", "preconditioner");
        builder.put_bytes(
            "model", "ExpModel",
            kado_tools::ExpModelBlob(kado_tools::SeededExpModel(d, 3, 2, uint32_t(d))));
        builder.put_bytes("prior", "FmllrPrior", priorBlob);
        builder.put_bytes("preconditioner", "vector_float", preconditionerBlob);
        Kado::ExpModel model(params);
        if (model.get_error_info().get_code() != 0) __builtin_trap();

        std::vector<float> x(static_cast<size_t>(d));
        auto frame = [&](int t) {
            for (int i = 0; i < d; ++i)
                x[size_t(i)] =
                    float(static_cast<int8_t>(data[size_t(t * d + i) % size])) * 0.05f + 0.1f * t;
        };

        Kado::Fmaplr<Kado::ExpModel> batch(d, &model, params, 3);
        size_t const n = size_t(d) * size_t(d + 1);
        if (batch.dPriorM.size() != n || batch.kPriorM.size() != n ||
            batch.yPriorM.size() != size_t(batch.iBasisM) * n || batch.iBasisM < 1)
            __builtin_trap();
        for (int t = 0; t < 16; ++t) {
            frame(t);
            batch.bufferM.store(x.data(), cls + t % 2, x.data());
        }
        batch.betaM += batch.bufferM.update_stats(batch.gM, batch.kM, &model, batch.thresholdM);
        TransformCheck mapTransform(d);
        bool changed = false;
        int const r =
            batch.update(absolute, mapTransform.at.data(), mapTransform.b.data(), changed);
        if (r < -1 || r > 1 || (r == 1 && changed)) __builtin_trap();
        mapTransform.check(changed);

        try {
            Kado::StochFmllr<Kado::ExpModel> stochastic(&model, params, d, U, 0.01f, 0.9f,
                                                        iterations, 1);
            stochastic.reset();
            for (int t = 0; t < U; ++t) {
                frame(t);
                stochastic.accumulate(x.data(), cls, x.data());
            }
            if (stochastic.iPosM != 0) __builtin_trap();
            TransformCheck stochTransform(d);
            changed = false;
            if (stochastic.update(true, stochTransform.at.data(), stochTransform.b.data(),
                                  changed) != 0 ||
                !changed)
                __builtin_trap();
            stochTransform.check(changed);
        } catch (std::runtime_error const& e) {
            if (std::string(e.what()) != "StochFmllr: Could not initialize preconditioner.")
                __builtin_trap();
        }
    }
    if (builder.live_handles() != 0) __builtin_trap();
    return 0;
}
