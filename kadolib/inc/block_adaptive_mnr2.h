// BlockAdaptiveMnr2: the front-end module "block_adaptive_mnr2", online mean
// normalisation of cepstral frames.  It holds back a first block of frames
// (until "speech_size" speech frames, or "min_silence_size" non-speech
// frames after speech, or the end of the input), estimates the mean of the
// block starting from the "init_file" mean, and only then releases the
// frames: coefficients 0 .. k - 1 lose the running mean, coefficient k (the
// energy, "enegry_band", -1 for the last) is mapped against the running
// maximum M as (x - M) * 0.04 + 1, coefficients above k pass unchanged.
// After the block the mean adapts frame by frame (m = (1 - a) x + a m).
// Only frames marked dataOkE are normalised and enter the estimates.
//
// "cell_normalize" turns it into a whole-segment normaliser: the block is
// the whole segment, the mean the plain average of its speech frames.  With
// "cell_max_speech_frames" N above 0 a segment that reaches N speech frames
// ends its block there: the mean of those N frames (and the non-speech
// frames among them) normalises them and every later frame, so that a
// segment of any length holds at most that block back; a shorter segment
// keeps its whole-segment mean.
//
// The early output (get_early_mnr_itf) reads the same buffered frames as
// soon as they arrive, normalised with a purely frame-by-frame running mean.
//
// With "segment_reset" false the mean carries over between segments;
// get_state publishes it as "current_mean.vector_float_ptr" and a segment's
// "current_mean" object (or "new-call") replaces it.
#ifndef KADO_BLOCK_ADAPTIVE_MNR2_H
#define KADO_BLOCK_ADAPTIVE_MNR2_H

#include "frame_buffer_kado.h"
#include "front_end_kado.h"
#include "object_builder_itf_kado.h"
#include "param_set_kado.h"
#include "vector_kadolx.h"

namespace Kado {

class BlockAdaptiveMnr2;

// The early output of BlockAdaptiveMnr2; owned by it.
class EarlyMnrItf : public FrontEndItf<float> {
public:
    explicit EarlyMnrItf(BlockAdaptiveMnr2* owner);
    ~EarlyMnrItf() override;

    int get_dim() const override;
    int get_frame_index() const override { return iFrameIndexM; }
    // Answers -2 before the owner's first segment.
    StatusCode read_frame(float* out, bool blocking, DataStatus* status) override;

private:
    friend class BlockAdaptiveMnr2;

    BlockAdaptiveMnr2* ownerM;
    int iBandM;
    double alphaM;
    double maxEnergyM;
    KadoLx::vector<float> meanM;
    int iFrameIndexM;
};

class BlockAdaptiveMnr2 : public FrontEndCtrl<float> {
public:
    // Errors of the "init_file" object are left in the error record.
    BlockAdaptiveMnr2(ParamSet const& params, FrontEnd<float> const* owner,
                      FrontEndItf<float>* input);
    ~BlockAdaptiveMnr2() override;
    BlockAdaptiveMnr2(BlockAdaptiveMnr2 const&) = delete;
    BlockAdaptiveMnr2& operator=(BlockAdaptiveMnr2 const&) = delete;

    int get_dim() const override { return iDimM; }
    int get_frame_index() const override { return iOutIndexM; }
    StatusCode read_frame(float* out, bool blocking, DataStatus* status) override;
    bool is_data_always_valid() const override { return false; }
    bool has_internal_buffer() const override { return true; }
    // Any index up to the number of buffered frames; the estimates stay.
    bool set_frame_index(int frame) override;
    bool open_segment(ParamSet const& params) override;
    void close_segment() override {}
    bool get_state(ParamSet& state) override;

    // Made at the first call, the same object afterwards.
    EarlyMnrItf* get_early_mnr_itf();

private:
    friend class EarlyMnrItf;

    // Takes in one input frame: 1, or the input's 0, -1, -2.
    int load_frame(bool blocking);
    void adapt_buffer();
    // Mean-normalises x in place with mean m and maps its energy against max.
    void normalise(float* x, float* m, double alpha, double& max) const;
    bool buffered(int frame) const { return frame <= bufferM.get_last_published_frame(); }

    ObjectBuilderHandle* initHandleM;
    int iSpeechSizeM;
    int iMaxSpeechSizeM;
    int iMinSpeechSizeM;
    int iMinSilenceSizeM;
    int iBandM;
    float alphaM;
    bool fSegmentResetM;
    bool fCellNormalizeM;
    // Whole-segment mode: speech frames that end the block (0: none).
    int iCellMaxSpeechFramesM;
    double maxEnergyFloorM;
    double c0FloorM;
    int iStateM;
    FrontEndItf<float>* inputM;
    int iDimM;
    // The energy index of the open segment.
    int iEnergyM;
    int iSpeechFramesM;
    bool fSpeechSeenM;
    int iNonSpeechRunM;
    KadoLx::vector<float> currentMeanM;
    KadoLx::vector<float> initMeanM;
    KadoLx::vector<float> lastGoodM;
    KadoLx::vector<float> inFrameM;
    FrameBuffer<float> bufferM;
    float maxEnergyM;
    int iOutIndexM;
    EarlyMnrItf* earlyM;
    // A segment has opened successfully.
    bool fOpenM;
};

}  // namespace Kado

#endif
