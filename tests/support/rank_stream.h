// A rank-label stream for the stack decoder's tests: a FrameBuffer<short>
// of dim labels a frame, filled frame by frame with a status per frame
// (speech 2, silence 4, or any word), and ended on demand.  Frames are
// never compressed away, so every frame written stays readable, unless a
// compression lag of 0 or more is asked for: then runs of silence frames
// older than the lag are kept as statuses without values, as the labeler's
// rank buffer keeps them.
// Header only, so that fuzz targets and benchmarks can use it too.
#ifndef KADO_TESTS_RANK_STREAM_H
#define KADO_TESTS_RANK_STREAM_H

#include <cstdint>
#include <vector>

#include "error_kado.h"
#include "frame_buffer_kado.h"
#include "param_set_kado.h"
#include "quiet_master_logger.h"

namespace kado_test {

class RankStream {
public:
    explicit RankStream(int dim, int compression_lag = -1)
        : dimM(dim), bufferM(Params(dim, compression_lag))
    {}

    // One frame whose labels are top, top + 1, ... (the top label first).
    void push(int16_t top, uint32_t status)
    {
        std::vector<short> labels(static_cast<size_t>(dimM));
        for (int k = 0; k < dimM; ++k)
            labels[size_t(k)] = short(top + k);
        push_labels(labels, status);
    }
    void push_labels(std::vector<short> const& labels, uint32_t status)
    {
        bufferM.push_frame(labels.data(), dimM, Kado::DataStatus(status), false);
    }
    // n frames of one status, each with top label `top`.
    void push_run(int n, uint32_t status, int16_t top = 0)
    {
        for (int i = 0; i < n; ++i)
            push(top, status);
    }
    void speech(int n, int16_t top = 0) { push_run(n, Kado::dataOkE, top); }
    void silence(int n, int16_t top = 0) { push_run(n, Kado::dataSilenceE, top); }
    // No frame follows.
    void end() { bufferM.set_end_of_data(); }

    Kado::FrameBuffer<short>& buffer() { return bufferM; }

private:
    static Kado::ParamSet Params(int dim, int compression_lag)
    {
        // The buffer's logger needs the master logger.
        kado_test::quiet_master_logger();
        Kado::ParamSet p;
        p.insert("dimension", dim);
        p.insert("compression_lag", compression_lag);
        return p;
    }

    int dimM;
    Kado::FrameBuffer<short> bufferM;
};

}  // namespace kado_test

#endif
