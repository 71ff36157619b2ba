// The front-end module "block_adaptive_mnr2": block-adaptive mean
// normalisation with an early output.
#include "block_adaptive_mnr2.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "error_kado.h"
#include "logger_kado.h"
#include "masterlogger_kado.h"
#include "object_factory_kado.h"
#include "printf_kado.h"

namespace Kado {

namespace {

// dst becomes a copy of n values at src (its own storage); false when no
// memory.
bool assign_values(KadoLx::vector<float>& dst, float const* src, size_t n)
{
    // Clearing comes first, so src must not point into dst. With n = 0 the result is an empty
    // vector and true, and src may be null.
    dst.clear();
    if (dst.resize(n, 0.0f) != 0) return false;
    if (n) std::copy(src, src + n, &dst[0]);
    return true;
}

bool copy_vector(KadoLx::vector<float>& dst, KadoLx::vector<float> const& src)
{
    // An empty source passes null instead of taking the address of an element that does not exist.
    return assign_values(dst, src.size() ? &src[0] : nullptr, src.size());
}

ParamSet buffer_params(ParamSet const& params)
{
    ParamSet sub(params, "buffer", true);
    return sub;
}

}  // namespace

// ---------------------------------------------------------------------------
// The early output.

EarlyMnrItf::EarlyMnrItf(BlockAdaptiveMnr2* owner)
    : ownerM(owner),
      iBandM(owner->fOpenM ? owner->iEnergyM : owner->iBandM),
      alphaM(owner->alphaM),
      maxEnergyM(-1e30),
      iFrameIndexM(0)
{
    // This start lasts until the next open_segment(), which sets the mean, band, maximum and frame
    // index of an existing early output.
    copy_vector(meanM, owner->initMeanM);
}

EarlyMnrItf::~EarlyMnrItf() {}

int EarlyMnrItf::get_dim() const { return ownerM->get_dim(); }

// Delivers a frame as soon as it is buffered, without waiting for the block adaptation. It shares
// the owner's buffer and load_frame() but keeps its own mean, maximum and position, so the two
// outputs may normalise the same frame differently.
StatusCode EarlyMnrItf::read_frame(float* out, bool blocking, DataStatus* status)
{
    Logger& log = *getLogger();
    if (!ownerM->fOpenM || iBandM < 0 || meanM.size() != size_t(ownerM->iDimM)) {
        KADO_SET_ERROR(errorInfoM, "EarlyMnrItf::read_frame(): no segment has been opened.",
                       errorStepFailedE);
        return statusErrE;
    }
    int rc = statusOkE;
    // Each pass pulls one frame into the shared buffer, where the main output finds it later. A
    // wait or the end of the input leaves the loop.
    while (!ownerM->buffered(iFrameIndexM)) {
        rc = ownerM->load_frame(blocking);
        if (rc == statusErrE) {
            KADO_COPY_ERROR(errorInfoM, ownerM->get_error_info(), "EarlyMnrItf::read_frame()");
            break;
        }
        if (rc != statusOkE) break;
    }
    if (!ownerM->buffered(iFrameIndexM)) {
        // The end is reported once the buffered frames are used up, even if it was the other
        // output that met it.
        if (ownerM->bufferM.is_end_of_data()) rc = statusEofE;
        KADO_TRACE(log, DEBUG,
                   SPrintf("EarlyMnrItf::read_frame() rc=(%d) get_frame_index()=(%d)")
                       << rc << iFrameIndexM);
        return static_cast<StatusCode>(rc);
    }
    DataStatus word(dataInvalidE);
    float* x = nullptr;
    DataStatus* words = nullptr;
    if (ownerM->bufferM.get_n_frames_internal(iFrameIndexM, x, 1, &words) != 1 || !words) {
        KADO_COPY_ERROR(errorInfoM, ownerM->bufferM.get_error_info(), "EarlyMnrItf::read_frame()");
        return statusErrE;
    }
    word = *words;
    if (status) *status = word;
    if (out && x && word == dataOkE) {
        std::copy(x, x + ownerM->iDimM, out);
        int const k = iBandM;
        for (int i = 0; i < k; ++i) {
            // The mean takes in the frame before it is subtracted. With alpha 0.995, a mean of 10
            // and a value of 30, the mean becomes 10.1 and the output 19.9.
            meanM[size_t(i)] =
                static_cast<float>((1.0 - alphaM) * out[i] + alphaM * meanM[size_t(i)]);
            out[i] -= meanM[size_t(i)];
        }
        // The maximum is raised first, so the difference is at most 0 and the result at most 1. A
        // value 25 below the maximum gives 0, one 50 below gives -1, and lower ones go on falling.
        if (out[k] > maxEnergyM) maxEnergyM = out[k];
        out[k] = static_cast<float>(((out[k] - maxEnergyM) + 50.0) * 0.04 - 1.0);
    }
    ++iFrameIndexM;
    KADO_TRACE(log, DEBUG,
               SPrintf("EarlyMnrItf::read_frame() rc=(%d) data_status=(%d) get_frame_index()=(%d)")
                   << 1 << static_cast<int>(word.get_word()) << iFrameIndexM);
    return statusOkE;
}

// ---------------------------------------------------------------------------
// The module.

BlockAdaptiveMnr2::BlockAdaptiveMnr2(ParamSet const& params, FrontEnd<float> const* /*owner*/,
                                     FrontEndItf<float>* input)
    : initHandleM(nullptr),
      iSpeechSizeM(200),
      iMaxSpeechSizeM(200),
      iMinSpeechSizeM(33),
      iMinSilenceSizeM(10),
      iBandM(-1),
      alphaM(0.995f),
      fSegmentResetM(true),
      fCellNormalizeM(false),
      iCellMaxSpeechFramesM(0),
      maxEnergyFloorM(1800.0),
      c0FloorM(700.0),
      iStateM(0),
      inputM(input),
      iDimM(0),
      iEnergyM(-1),
      iSpeechFramesM(0),
      fSpeechSeenM(false),
      iNonSpeechRunM(0),
      bufferM(buffer_params(params)),
      maxEnergyM(0.0f),
      iOutIndexM(0),
      earlyM(nullptr),
      fOpenM(false)
{
    // Read before speech_size, whose default it is: a max_speech_size of 150 on its own also sets
    // the block to 150 frames.
    iMaxSpeechSizeM = params.find_int("max_speech_size", iMaxSpeechSizeM);
    iMinSpeechSizeM = params.find_int("min_speech_size", iMinSpeechSizeM);
    iSpeechSizeM = params.find_int("speech_size", iMaxSpeechSizeM);
    iMinSilenceSizeM = params.find_int("min_silence_size", iMinSilenceSizeM);
    // The default of -1 stands for the last coefficient; open_segment() resolves it, since the
    // dimension is not known yet.
    iBandM = params.find_int("enegry_band", iBandM);
    alphaM = static_cast<float>(params.find_float("alpha", alphaM));
    maxEnergyFloorM = static_cast<float>(params.find_float("max_energy_floor", 1800.0));
    c0FloorM = static_cast<float>(params.find_float("c0_floor", 700.0));

    ObjectBuilderHandle* handle = ObjectBuilderCreateG("init_file", params, "vector_float", true);
    if (handle->fail()) {
        KADO_SET_ERROR(errorInfoM,
                       SPrintf("Unable to initialze meannorm: %s.")
                           << handle->get_error_info().get_message(),
                       errorMissingObjectE);
        ObjectBuilderReleaseG(handle);
        return;
    }
    // The handle is kept for the module's lifetime and released in the destructor, after initMeanM
    // has been cleared.
    initHandleM = handle;
    if (unpack_memory_kado<float>(initMeanM, handle->get_data(), handle->get_size()) !=
        handle->get_size()) {
        // The emptied vector makes sure that the module cannot be used after this failure:
        // open_segment() compares its size with the feature dimension, which is at least 1.
        initMeanM.clear();
        KADO_SET_ERROR(errorInfoM, "BlockAdaptiveMnr2(): Unable to unpack init_file data.",
                       errorMissingObjectE);
        return;
    }
    if (!std::all_of(initMeanM.begin(), initMeanM.end(),
                     [](float v) { return std::isfinite(v); })) {
        initMeanM.clear();
        KADO_SET_ERROR(errorInfoM,
                       "BlockAdaptiveMnr2(): init_file holds a value that is no finite number.",
                       errorMissingObjectE);
        return;
    }
    fSegmentResetM = params.find_bool("segment_reset", fSegmentResetM);
    fCellNormalizeM = params.find_bool("cell_normalize", fCellNormalizeM);
    iCellMaxSpeechFramesM = params.find_int("cell_max_speech_frames", iCellMaxSpeechFramesM);
    copy_vector(currentMeanM, initMeanM);
    copy_vector(lastGoodM, initMeanM);
    if (fCellNormalizeM) {
        KADO_TRACE(loggerM, INFO,
                   std::string("BlockAdaptiveMnr2: performing cell based normalization"));
        // The cell mode does not look at the block size when it ends the filling. An alpha of 1
        // gives new frames the weight 0, so the average found by adapt_buffer() stays fixed while
        // frames are read.
        iSpeechSizeM = 10000;
        alphaM = 1.0f;
    }
}

BlockAdaptiveMnr2::~BlockAdaptiveMnr2()
{
    delete earlyM;
    initMeanM.clear();
    ObjectBuilderReleaseG(initHandleM);
}

// Built at the first request and owned by the module; later calls return the same object, which
// must not be used after the module is gone.
EarlyMnrItf* BlockAdaptiveMnr2::get_early_mnr_itf()
{
    if (!earlyM) earlyM = new EarlyMnrItf(this);
    return earlyM;
}

// fOpenM is cleared first and set as the last step, so after a failure at any check both outputs
// refuse to read.
bool BlockAdaptiveMnr2::open_segment(ParamSet const& params)
{
    fOpenM = false;
    if (!inputM) {
        KADO_SET_ERROR(errorInfoM, "BlockAdaptiveMnr: no input front end module provided",
                       errorBadArgumentE);
        return false;
    }
    // A smoothing factor or floor that is no finite number makes every
    // normalised frame no number.
    struct Setting {
        char const* name;
        double value;
    } const settings[] = {
        {"alpha", alphaM}, {"max_energy_floor", maxEnergyFloorM}, {"c0_floor", c0FloorM}};
    for (Setting const& s : settings) {
        if (!std::isfinite(s.value)) {
            KADO_SET_ERROR(errorInfoM,
                           SPrintf("BlockAdaptiveMnr: %s (%g) is not a finite number.")
                               << s.name << s.value,
                           errorBadArgumentE);
            return false;
        }
    }
    bufferM.open_segment(ParamSet());
    iSpeechFramesM = 0;
    // State 0 fills the buffer, 1 asks for the adaptation and 2 delivers frames while loading
    // further ones.
    iStateM = 0;
    iDimM = inputM->get_dim();
    if (iDimM < 1) {
        KADO_SET_ERROR(errorInfoM, "BlockAdaptiveMnr: nonpositive feature dim.", errorBadArgumentE);
        return false;
    }
    iOutIndexM = 0;
    if (initMeanM.size() != size_t(iDimM)) {
        KADO_SET_ERROR(errorInfoM,
                       SPrintf("BlockAdaptiveMnr: mismatch of feature dimension (%d) and init "
                               "vector (%d).")
                           << iDimM << static_cast<int>(initMeanM.size()),
                       errorBadArgumentE);
        return false;
    }
    if (iBandM < -1 || iBandM >= iDimM) {
        // Coefficient k of every frame is read and written.
        KADO_SET_ERROR(errorInfoM,
                       SPrintf("BlockAdaptiveMnr: energy band (%d) outside the feature dimension "
                               "(%d).")
                           << iBandM << iDimM,
                       errorBadArgumentE);
        return false;
    }
    // With 13 coefficients and the default band this is 12. Coefficients below the index are
    // mean-normalised, the one at the index is scaled against the maximum, and those above it pass
    // unchanged.
    iEnergyM = iBandM == -1 ? iDimM - 1 : iBandM;
    fSpeechSeenM = false;
    iNonSpeechRunM = 0;
    // The mean starts from init_file on a segment reset or a new call. Otherwise it comes from
    // current_mean in the parameters or, if there is none, stays as the previous segment left it.
    if (fSegmentResetM || params.find_bool("new-call", false)) {
        copy_vector(currentMeanM, initMeanM);
    } else {
        ObjectBuilderHandle* handle =
            ObjectBuilderCreateG("current_mean", params, "vector_float", true);
        if (!handle->fail()) {
            KadoLx::vector<float> view;
            int const taken =
                unpack_memory_kado<float>(view, handle->get_data(), handle->get_size());
            bool const whole = taken == handle->get_size();
            size_t const size = view.size();
            // A mean that is no number would make every frame of the call
            // no number, and be carried on to the next saved state.
            bool const finite =
                std::all_of(view.begin(), view.end(), [](float v) { return std::isfinite(v); });
            // The mean is taken over only when all three checks hold. Their results are kept in
            // locals because the view and the handle are given up before the errors are reported.
            if (whole && size == size_t(iDimM) && finite) copy_vector(currentMeanM, view);
            view.clear();
            ObjectBuilderReleaseG(handle);
            if (!whole) {
                KADO_SET_ERROR(errorInfoM,
                               "BlockAdaptiveMnr2::open_segment(): Unable to unpack current_mean "
                               "data.",
                               errorMissingObjectE);
                return false;
            }
            if (size != size_t(iDimM)) {
                KADO_SET_ERROR(errorInfoM,
                               SPrintf("BlockAdaptiveMnr: mismatch of feature dimension (%d) and "
                                       "current_mean vector (%d).")
                                   << iDimM << static_cast<int>(size),
                               errorMissingObjectE);
                return false;
            }
            if (!finite) {
                KADO_SET_ERROR(errorInfoM,
                               "BlockAdaptiveMnr: current_mean vector holds a value that is no "
                               "finite number.",
                               errorMissingObjectE);
                return false;
            }
        } else if (handle->get_error_info().get_code() != errorMissingObjectE) {
            KADO_SET_ERROR(errorInfoM,
                           SPrintf("Failed creation of mean vector: %s")
                               << handle->get_error_info().get_message(),
                           errorMissingObjectE);
            ObjectBuilderReleaseG(handle);
            return false;
        } else {
            // A missing current_mean is the ordinary case of a continuing call and no error.
            ObjectBuilderReleaseG(handle);
        }
    }
    if (currentMeanM.size() != size_t(iDimM)) {
        // A mean carried over from a segment of another dimension.
        KADO_SET_ERROR(errorInfoM,
                       SPrintf("BlockAdaptiveMnr: mismatch of feature dimension (%d) and "
                               "current_mean vector (%d).")
                           << iDimM << static_cast<int>(currentMeanM.size()),
                       errorMissingObjectE);
        return false;
    }
    // Until a loud enough speech frame arrives, lastGoodM holds the mean as a substitute frame.
    // inFrameM only gets its size here, as load_frame() overwrites its content.
    if (!copy_vector(lastGoodM, currentMeanM) ||
        !assign_values(inFrameM, &lastGoodM[0], size_t(iDimM))) {
        KADO_SET_ERROR(errorInfoM, "BlockAdaptiveMnr: no memory for the frames.", errorNoMemoryE);
        return false;
    }
    // The value is stored in the member, so it is also the default of the next segment. With
    // limits of 33 and 200, a request for 20 becomes 33 and one for 500 becomes 200; the upper
    // limit is applied last and wins.
    iSpeechSizeM = params.find_int("speech_size", iSpeechSizeM);
    if (!fCellNormalizeM) {
        if (iSpeechSizeM < iMinSpeechSizeM) iSpeechSizeM = iMinSpeechSizeM;
        if (iSpeechSizeM > iMaxSpeechSizeM) iSpeechSizeM = iMaxSpeechSizeM;
    }
    // Starting at the floor keeps a quiet segment from being scaled to its own peak: with a floor
    // of 1800, an energy of 1790 gives (-10 + 50) * 0.04 - 1 = 0.6.
    maxEnergyM = static_cast<float>(maxEnergyFloorM);
    // An early output from a former segment goes back to frame 0 with the same mean and floor as
    // the main one.
    if (earlyM) {
        earlyM->iFrameIndexM = 0;
        earlyM->iBandM = iEnergyM;
        copy_vector(earlyM->meanM, currentMeanM);
        earlyM->maxEnergyM = maxEnergyFloorM;
    }
    fOpenM = true;
    return true;
}

namespace {

// The module adds no line of its own to an input's failure once its buffer
// is filled.
FramePull const kFillingPullC{"BlockAdaptiveMnr", "Filling mnr buffer"};
FramePull const kBlockAdaptiveMnrPullC{"BlockAdaptiveMnr", ""};

}  // namespace

// Moves one frame from the input to the buffer and advances the state; both outputs call it, so
// either can complete the filling. It needs an open segment, which gives inFrameM its size.
int BlockAdaptiveMnr2::load_frame(bool blocking)
{
    // Once the end has been marked, the input is not asked again.
    if (iStateM != 0 && bufferM.is_end_of_data()) return statusEofE;
    float* x = &inFrameM[0];
    DataStatus word(dataInvalidE);
    StatusCode const rc = PullFrameG(*inputM, x, iDimM, blocking, &word, errorInfoM,
                                     iStateM == 0 ? kFillingPullC : kBlockAdaptiveMnrPullC);
    if (rc == statusErrE) return statusErrE;
    if (rc == statusEofE) {
        bufferM.set_end_of_data();
        // An input that ends during the filling is adapted on what has arrived, so a short segment
        // still gets its output.
        if (iStateM == 0) iStateM = 1;
    } else if (rc == statusOkE) {
        bool const speech = word == dataOkE;
        int const k = iEnergyM;
        if (speech) {
            // A speech frame below the floor is replaced by the last good one, with its energy
            // capped at the floor. With a floor of 700, a frame of energy 500 after a good one of
            // 900 takes over that frame's coefficients and the energy 700.
            if (x[k] >= c0FloorM) {
                std::copy(x, x + iDimM, &lastGoodM[0]);
            } else {
                std::copy(&lastGoodM[0], &lastGoodM[0] + iDimM, x);
                if (x[k] > c0FloorM) x[k] = static_cast<float>(c0FloorM);
            }
        }
        // Non-speech frames are stored as well, so a buffer index matches the position in the
        // input.
        if (!bufferM.push_frame(x, iDimM, word, false)) {
            KADO_COPY_ERROR(errorInfoM, bufferM.get_error_info(),
                            "BlockAdaptiveMnr: the frame buffer refused a frame.");
            return statusErrE;
        }
        if (iStateM == 0) {
            if (speech) {
                fSpeechSeenM = true;
                iNonSpeechRunM = 0;
                ++iSpeechFramesM;
            }
            if (!fCellNormalizeM) {
                // The block is complete at the wanted number of speech frames or, by the next
                // test, after min_silence_size non-speech frames in a row. Silence before the
                // first speech frame does not count, because fSpeechSeenM stops the test before
                // the increment.
                if (iSpeechFramesM == iSpeechSizeM) iStateM = 1;
                if (!speech && fSpeechSeenM && ++iNonSpeechRunM >= iMinSilenceSizeM) iStateM = 1;
            } else if (iCellMaxSpeechFramesM > 0 && iSpeechFramesM >= iCellMaxSpeechFramesM) {
                // With cell_max_speech_frames left at 0 this is not reached, and the filling lasts
                // until the input ends.
                iStateM = 1;
            }
        }
    }
    // The adaptation runs in the call that completed the filling, so callers see state 0 or 2 but
    // not 1.
    if (iStateM == 1) {
        adapt_buffer();
        iStateM = 2;
    }
    return rc;
}

// Runs once per segment over the buffered speech frames. The block mode continues the current mean
// with the smoothing factor; the cell mode replaces it by the plain average.
void BlockAdaptiveMnr2::adapt_buffer()
{
    int const frames = bufferM.get_last_published_frame() + 1;
    KADO_TRACE(loggerM, INFO,
               SPrintf("Mean adaptation performed at time %d, data frames: %d")
                   << frames << iSpeechFramesM);
    int const k = iEnergyM;
    maxEnergyM = static_cast<float>(maxEnergyFloorM);
    float* m = &currentMeanM[0];
    // The sums must start at 0. If no speech frame follows, they stay 0, the division below is
    // skipped and nothing is subtracted later.
    if (fCellNormalizeM) std::fill(m, m + k, 0.0f);
    double const alpha = alphaM;
    int counted = 0;
    for (int f = bufferM.get_frame_index(); f < frames; ++f) {
        float* x = nullptr;
        DataStatus* words = nullptr;
        if (bufferM.get_n_frames_internal(f, x, 1, &words) != 1 || !words || !x) continue;
        if (!(*words == dataOkE)) continue;
        for (int i = 0; i < k; ++i) {
            if (fCellNormalizeM)
                m[i] += x[i];
            else
                m[i] = static_cast<float>((1.0 - alpha) * x[i] + alpha * m[i]);
        }
        // The peak of the whole block is known before the first frame is delivered, which the
        // early output cannot offer.
        if (x[k] > maxEnergyM) maxEnergyM = x[k];
        ++counted;
    }
    if (fCellNormalizeM && counted > 0) {
        for (int i = 0; i < k; ++i)
            m[i] /= static_cast<float>(counted);
    }
    if (loggerM.iflog(DEBUG)) {
        std::string line = "Mnr vector: ";
        char number[64];
        for (int i = 0; i < k; ++i) {
            std::snprintf(number, sizeof number, " %.2f", static_cast<double>(m[i]));
            line += number;
        }
        std::snprintf(number, sizeof number, " %.2f", static_cast<double>(maxEnergyM));
        line += number;
        KADO_TRACE(loggerM, INFO, SPrintf("%s%d frames") << line << counted);
    }
    // Reading starts at the first buffered frame, in line with iOutIndexM, which is still 0 during
    // the filling.
    bufferM.set_frame_index(0);
}

// Changes x, m and max in place, so calls must follow the order of the frames. The new frame
// enters the mean and the maximum before either is applied to it.
void BlockAdaptiveMnr2::normalise(float* x, float* m, double alpha, double& max) const
{
    int const k = iEnergyM;
    for (int i = 0; i < k; ++i) {
        m[i] = static_cast<float>((1.0 - alpha) * x[i] + alpha * m[i]);
        x[i] -= m[i];
    }
    if (x[k] > max) max = x[k];
    x[k] = static_cast<float>(((x[k] - max) + 50.0) * 0.04 - 1.0);
}

// The first frame is held back until the block has been adapted; after that one frame is loaded
// whenever the buffer runs out.
StatusCode BlockAdaptiveMnr2::read_frame(float* out, bool blocking, DataStatus* status)
{
    if (!fOpenM) {
        KADO_SET_ERROR(errorInfoM, "BlockAdaptiveMnr: read_frame() without an open segment.",
                       errorStepFailedE);
        return statusErrE;
    }
    int rc = statusOkE;
    while (iStateM == 0) {
        rc = load_frame(blocking);
        if (rc != statusOkE) break;
    }
    if (rc == statusErrE) return statusErrE;
    // Still filling means that the input has nothing ready. An end met during the filling has
    // moved the state on to 2, so it passes this test and the buffered frames are still delivered.
    if (iStateM == 0) {
        KADO_TRACE(loggerM, DEBUG,
                   SPrintf("MNR2::read_frame() rc=(%d) get_frame_index()=(%d)") << 0 << iOutIndexM);
        return statusWaitE;
    }
    while (!buffered(iOutIndexM)) {
        if (bufferM.is_end_of_data()) {
            KADO_TRACE(loggerM, DEBUG,
                       SPrintf("MNR2::read_frame() rc=(%d) get_frame_index()=(%d)")
                           << -1 << iOutIndexM);
            return statusEofE;
        }
        rc = load_frame(blocking);
        // Wait, end and error rank below statusOkE, so one comparison hands all of them to the
        // caller.
        if (rc < statusOkE) {
            KADO_TRACE(loggerM, DEBUG,
                       SPrintf("MNR2::read_frame() rc=(%d) get_frame_index()=(%d)")
                           << rc << iOutIndexM);
            return static_cast<StatusCode>(rc);
        }
    }
    DataStatus word(dataInvalidE);
    if (bufferM.read_frame(out, false, &word) != statusOkE) {
        KADO_COPY_ERROR(errorInfoM, bufferM.get_error_info(),
                        "BlockAdaptiveMnr: the frame buffer lost a frame.");
        return statusErrE;
    }
    if (status) *status = word;
    // Frames that are not speech are delivered as buffered and leave the mean and the maximum
    // alone.
    if (out && word == dataOkE) {
        double max = maxEnergyM;
        normalise(out, &currentMeanM[0], alphaM, max);
        maxEnergyM = static_cast<float>(max);
    }
    ++iOutIndexM;
    KADO_TRACE(loggerM, DEBUG,
               SPrintf("MNR2::read_frame() rc=(%d) data_status=(%d) get_frame_index()=(%d)")
                   << 1 << static_cast<int>(word.get_word()) << iOutIndexM);
    return statusOkE;
}

// The frame after the last buffered one is a valid target: with 5 frames buffered, 5 is accepted
// and 6 refused. The running mean and maximum are not moved back with the position.
bool BlockAdaptiveMnr2::set_frame_index(int frame)
{
    if (frame < 0 || frame > bufferM.get_last_published_frame() + 1) return false;
    bufferM.set_frame_index(frame);
    iOutIndexM = frame;
    return true;
}

// The mean is exported only when it is carried across segments; open_segment() reads it back as
// current_mean. The state gets the address of the member, not a copy.
bool BlockAdaptiveMnr2::get_state(ParamSet& state)
{
    if (!fSegmentResetM) {
        state.insert("current_mean.vector_float_ptr", "Kado::vector<float>*",
                     static_cast<void const*>(&currentMeanM));
    }
    return true;
}

namespace {

// Module pipelines and the composer name the module "block_adaptive_mnr2".
ObjectFactory<FrontEndTrivial<BlockAdaptiveMnr2>, FrontEnd<float>, 0> fetBlockAdaptiveMnr2S(
    "block_adaptive_mnr2");

}  // namespace

}  // namespace Kado
