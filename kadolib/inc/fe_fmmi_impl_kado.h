// FMMIZ: a front-end module that applies a discriminatively trained feature
// transform.  Every output frame is its input frame plus a correction of the
// same dimension D, computed from the posteriors of G diagonal Gaussians in
// two levels:
//
// - level 1: for each frame, every Gaussian whose posterior is above
//   "post_threshold" maps the posterior-weighted, variance-normalised offset
//   of the frame from its mean (and the posterior times "post_scale" as a
//   last input) through its own transform of W_out·D rows by D+1 columns,
//   W_out = 2·"octx"+1; the level-1 feature is the sum over those Gaussians;
// - level 2: the correction of frame t is the element-wise weighted sum of
//   the level-1 features of frames t-"ictx" .. t+"ictx", every block with
//   its own weight row of "lvl2_context".
//
// Posteriors are exact over all Gaussians or, with "useFastScoring", taken
// from the short lists of an owned rank labeler (keys under "RLabelBQ"),
// whose leaves are then the Gaussians.  Frames are processed in blocks of
// at most "max_compute_block" input frames held in three ring buffers (input
// features, level-1 features, level-2 features; sub-sets "infeature_buffer",
// "level1_featbuffer", "level2_featbuffer").  A silence frame ends a run of
// speech frames: context never crosses it, and every frame of the run is
// delivered before it.  Within a run the output lags the input by "ictx"
// frames.
//
// Model objects (used in place, never copied): "am_det" (vector_float, G
// constants), "am_rv" and "am_cv" (matrix_float, G x D means and inverse
// variances), "lvl1_transf" (matrix_float whose memory is a vector: G float
// transforms row by row, or with "useQuantizedTransform" 8 skipped bytes
// and G byte-coded transforms column by column), "lvl1_atoms" (the code
// book of the byte codes) and "lvl2_context" (W_in·W_out rows of D weights).
// Their shapes are checked against each other and the input's dimension at
// open_segment; nothing is read outside an object.
//
// Storage is taken at construction and at open_segment only; computing a
// block allocates nothing.  Errors name this unit.
#ifndef KADO_FE_FMMI_IMPL_KADO_H
#define KADO_FE_FMMI_IMPL_KADO_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "error_kado.h"
#include "frame_buffer_kado.h"
#include "front_end_kado.h"
#include "logger_kado.h"
#include "matrix_kado.h"
#include "matrix_util_kado.h"
#include "object_builder_itf_kado.h"
#include "param_set_kado.h"
#include "printf_kado.h"
#include "rlabelbq_kado.h"
#include "vector_kadolx.h"

namespace Kado {

// The log-add floor: ln 2^-23.
constexpr float kFmmiLogAddFloorKado = -15.942385f;

// ln(e^a + e^b), dropping a term below the floor relative to the other.
inline float FmmiLogAddG(float a, float b)
{
    float const m = a > b ? a : b;
    float const d = a > b ? b - a : a - b;
    if (d >= kFmmiLogAddFloorKado) return m + std::log(1.0f + std::exp(d));
    return m;
}

// The posteriors of one labeler list: ids and scores hold count entries,
// best first.  Z sums exp(score_k - score_0) from the start up to the first
// entry that repeats the one before it; then, in list order, leaf ids[k] is
// kept with posterior exp(score_k - score_0) / Z, stopping at the first
// repeated id or at the first entry after the best whose posterior is not
// above threshold.  The best entry is always kept.  An id outside
// [0, leaf_limit) ends the list (the labeler's end marks are -1).  Writes
// the kept pairs to leaves and posteriors (room for count) and returns how
// many were kept.
inline int FmmiFastPosteriorsG(short const* ids, float const* scores, int count, float threshold,
                               int leaf_limit, int32_t* leaves, float* posteriors)
{
    if (count < 1 || ids[0] < 0 || ids[0] >= leaf_limit) return 0;
    float const best = scores[0];
    float z = 1.0f;
    for (int k = 1; k < count; ++k) {
        if (ids[k] == ids[k - 1] || ids[k] < 0 || ids[k] >= leaf_limit) break;
        z += std::exp(scores[k] - best);
    }
    leaves[0] = ids[0];
    posteriors[0] = 1.0f / z;
    int kept = 1;
    for (int k = 1; k < count; ++k) {
        if (ids[k] == ids[k - 1] || ids[k] < 0 || ids[k] >= leaf_limit) break;
        float const p = std::exp(scores[k] - best) / z;
        if (!(p > threshold)) break;
        leaves[kept] = ids[k];
        posteriors[kept] = p;
        ++kept;
    }
    return kept;
}

template <class T>
class FMMIZ : public FrontEndCtrl<T> {
public:
    // The frames the rank labeler labels together.
    static constexpr int cFastBlockM = 4;

    // Reads the keys and loads the model objects; failures go to the error
    // record (the maker checks it and discards the module).  owner is not
    // kept; input is not owned.
    FMMIZ(ParamSet const& params, FrontEnd<T> const* owner, FrontEndItf<T>* input);
    ~FMMIZ() override;
    FMMIZ(FMMIZ const&) = delete;
    FMMIZ& operator=(FMMIZ const&) = delete;

    int get_dim() const override { return dimM; }
    int get_frame_index() const override { return frameIndexM; }
    StatusCode read_frame(T* out, bool blocking, DataStatus* status) override;
    bool is_data_always_valid() const override { return false; }
    // Takes D from the input at the first call, checks the model against
    // it and starts a new segment; false with the reason in the error
    // record.
    bool open_segment(ParamSet const& params) override;
    void close_segment() override {}

    // Gaussians, and the blocks of one level-1 feature.
    int get_gaussian_count() const { return static_cast<int>(meansM.x_size()); }
    int get_output_blocks() const { return wOutM; }
    int get_context_frames() const { return wInM; }

private:
    struct Object {
        char const* key;
        char const* type;
    };

    bool load_object(ParamSet const& params, char const* key, char const* type);
    bool view_object(char const* key, ObjectBuilderHandle* handle);
    bool check_model();
    bool fail_shape(char const* object, int64_t have, char const* unit, std::string const& want);
    bool prepare_storage();
    bool take_storage();

    // The steps of a read.
    StatusCode read_block(T* out, bool blocking, DataStatus* status, bool& delivered);
    StatusCode compute_block(int n);
    StatusCode compute_level1(int n);
    StatusCode compute_level2(int n);
    // The frame f of the input-feature buffer: its values (null for
    // silence) and whether it is silence; last says whether f may be a
    // silence frame.
    StatusCode input_frame(int f, bool last, T const*& x, bool& silence);
    int exact_posteriors(T const* x);
    int fast_posteriors(int row);
    StatusCode label_group(int first, int n);
    void add_float_transforms(T const* x, int kept, T* l1);
    void add_coded_transforms(T const* x, int kept, T* l1);
    void form_z(T const* x, int g, float p);

    FrontEndItf<T>* inputM;
    std::unique_ptr<FrameBuffer<T>> inBufM, l1BufM, l2BufM;

    // The model, views of the objects' memory.
    Matrix<float> meansM, ivarsM;
    KadoLx::vector<float> detM;
    KadoLx::vector<float> transfM;
    KadoLx::vector<unsigned char> codesM;
    KadoLx::vector<float> atomsM;
    Matrix<float> lvl2M;
    std::vector<ObjectBuilderHandle*> handlesM;

    bool quantizedM;
    float postThresholdM, postScaleM;
    int32_t dimM, maxBlockM, ictxM, octxM, wInM, wOutM;
    int32_t bufferFramesM;

    bool fastM;
    int32_t rankM;
    std::vector<short> fastIdsM[cFastBlockM];
    std::vector<float> fastScoresM[cFastBlockM];
    std::unique_ptr<RLabelBQ> labelerM;

    // Frames of the current run with a level-2 feature (P), and read (Q).
    int32_t doneM, readM;
    int32_t frameIndexM;
    bool firstSegmentM;
    // Set once the model has been checked against D.
    bool modelCheckedM;

    // Work areas sized at open_segment.
    std::vector<T> frameM;
    std::vector<float> gaussScoresM;
    std::vector<int32_t> keptLeavesM;
    std::vector<float> keptPostsM;
    std::vector<float> zM;
    std::vector<float> groupM;
};

// ---------------------------------------------------------------------------

namespace fmmi_detail {

// The frame-buffer parameters of sub-set name: a ring of frames frames
// without silence compression unless the sub-set says otherwise.
inline ParamSet BufferParams(ParamSet const& params, char const* name, int frames)
{
    ParamSet sub(params, name, true);
    bool circular = true;
    if (!sub.find("circular", circular)) sub.insert("circular", true);
    int value = 0;
    if (!sub.find("size", value)) sub.insert("size", frames);
    if (!sub.find("compression_lag", value)) sub.insert("compression_lag", -1);
    return sub;
}

// The bytes a packed vector view takes, or -1.
template <class V>
int Unpack(V& view, ObjectBuilderHandle const* handle)
{
    return unpack_memory_kado(view, handle->get_data(), handle->get_size());
}

}  // namespace fmmi_detail

template <class T>
FMMIZ<T>::FMMIZ(ParamSet const& params, FrontEnd<T> const* /*owner*/, FrontEndItf<T>* input)
    : inputM(input),
      quantizedM(false),
      postThresholdM(0.1f),
      postScaleM(5.0f),
      dimM(0),
      maxBlockM(100),
      ictxM(0),
      octxM(0),
      wInM(1),
      wOutM(1),
      bufferFramesM(0),
      fastM(false),
      rankM(0),
      doneM(0),
      readM(0),
      frameIndexM(0),
      firstSegmentM(true),
      modelCheckedM(false)
{
    maxBlockM = params.find_int("max_compute_block", maxBlockM);
    ictxM = params.find_int("ictx", ictxM);
    octxM = params.find_int("octx", octxM);
    postThresholdM = static_cast<float>(params.find_float("post_threshold", postThresholdM));
    postScaleM = static_cast<float>(params.find_float("post_scale", postScaleM));
    quantizedM = params.find_bool("useQuantizedTransform", quantizedM);
    fastM = params.find_bool("useFastScoring", fastM);

    // Sizes beyond these make no sense and would overflow the shapes.
    int const cMaxContext = 1000, cMaxBlock = 100000;
    bool const sane = maxBlockM >= 1 && maxBlockM <= cMaxBlock && ictxM >= 0 &&
                      ictxM <= cMaxContext && octxM >= 0 && octxM <= cMaxContext;
    if (!sane) {
        KADO_SET_ERROR(this->errorInfoM,
                       SPrintf("FMMI(): unusable sizes: max_compute_block=%d, ictx=%d, octx=%d.")
                           << maxBlockM << ictxM << octxM,
                       errorInvalidValueE);
        maxBlockM = 1;
        ictxM = octxM = 0;
    }
    wInM = 2 * ictxM + 1;
    wOutM = 2 * octxM + 1;
    // A block of n frames, the frames waiting for their right context and
    // the silence frame that ends a run; the ring keeps size - 1 frames.
    bufferFramesM = maxBlockM + 2 * ictxM + 3;
    inBufM.reset(
        new FrameBuffer<T>(fmmi_detail::BufferParams(params, "infeature_buffer", bufferFramesM)));
    l1BufM.reset(
        new FrameBuffer<T>(fmmi_detail::BufferParams(params, "level1_featbuffer", bufferFramesM)));
    l2BufM.reset(
        new FrameBuffer<T>(fmmi_detail::BufferParams(params, "level2_featbuffer", bufferFramesM)));
    for (FrameBuffer<T>* buffer : {inBufM.get(), l1BufM.get(), l2BufM.get()}) {
        if (buffer->get_error_info().is_error()) {
            KADO_COPY_ERROR(this->errorInfoM, buffer->get_error_info(),
                            "FMMI(): unusable frame buffer.");
        } else if (buffer->is_circular() && buffer->get_buffer_size() < bufferFramesM) {
            KADO_SET_ERROR(this->errorInfoM,
                           SPrintf("FMMI(): frame buffer %s holds %d frames, a block needs %d.")
                               << buffer->get_name() << buffer->get_buffer_size() << bufferFramesM,
                           errorInvalidValueE);
        }
    }
    if (!inputM) KADO_SET_ERROR(this->errorInfoM, "FMMI(): no input front end.", errorBadArgumentE);

    Object const objects[] = {{"am_rv", "matrix_float"},      {"am_cv", "matrix_float"},
                              {"am_det", "vector_float"},     {"lvl1_transf", "matrix_float"},
                              {"lvl1_atoms", "matrix_float"}, {"lvl2_context", "matrix_float"}};
    for (Object const& object : objects)
        load_object(params, object.key, object.type);

    if (fastM) {
        labelerM.reset(new RLabelBQ());
        if (!labelerM->init(ParamSet(params, "RLabelBQ", true))) {
            KADO_COPY_ERROR(this->errorInfoM, labelerM->get_error_info(),
                            "FMMI(): Unable to init fast BQ scorer");
            return;
        }
        rankM = labelerM->get_list_length();
        for (int k = 0; k < cFastBlockM; ++k) {
            fastIdsM[k].assign(static_cast<size_t>(std::max(rankM, 1)), 0);
            fastScoresM[k].assign(static_cast<size_t>(std::max(rankM, 1)), 0.0f);
        }
    }
}

template <class T>
FMMIZ<T>::~FMMIZ()
{
    // The views are never read again once their memory goes back.
    meansM.set_external(0, 0, nullptr);
    ivarsM.set_external(0, 0, nullptr);
    lvl2M.set_external(0, 0, nullptr);
    for (ObjectBuilderHandle* handle : handlesM)
        ObjectBuilderReleaseG(handle);
}

template <class T>
bool FMMIZ<T>::load_object(ParamSet const& params, char const* key, char const* type)
{
    ObjectBuilderHandle* handle = ObjectBuilderCreateG(key, params, type, true);
    if (handle->fail()) {
        bool const determinant = std::string(key) == "am_det";
        if (determinant) {
            KADO_COPY_ERROR(this->errorInfoM, handle->get_error_info(),
                            "Error initializing AM determinant");
        } else if (handle->get_error_info().get_code() != errorMissingObjectE) {
            KADO_COPY_ERROR(this->errorInfoM, handle->get_error_info(),
                            "Error initializing fMPE AM/Transforms.");
        }
        ObjectBuilderReleaseG(handle);
        return false;
    }
    handlesM.push_back(handle);
    return view_object(key, handle);
}

template <class T>
bool FMMIZ<T>::view_object(char const* key, ObjectBuilderHandle* handle)
{
    std::string const name(key);
    int bytes = 0;
    if (name == "am_rv") {
        bytes = fmmi_detail::Unpack(meansM, handle);
    } else if (name == "am_cv") {
        bytes = fmmi_detail::Unpack(ivarsM, handle);
    } else if (name == "am_det") {
        bytes = fmmi_detail::Unpack(detM, handle);
    } else if (name == "lvl1_transf") {
        bytes =
            quantizedM ? fmmi_detail::Unpack(codesM, handle) : fmmi_detail::Unpack(transfM, handle);
    } else if (name == "lvl1_atoms") {
        if (!quantizedM) return true;
        bytes = fmmi_detail::Unpack(atomsM, handle);
    } else {
        bytes = fmmi_detail::Unpack(lvl2M, handle);
    }
    if (bytes != handle->get_size()) {
        KADO_SET_ERROR(this->errorInfoM,
                       SPrintf("Error: Mistmatch in number of unpacked bytes (%d) and object byte "
                               "size (%d).")
                           << bytes << handle->get_size(),
                       errorGenericE);
        return false;
    }
    return true;
}

template <class T>
bool FMMIZ<T>::fail_shape(char const* object, int64_t have, char const* unit,
                          std::string const& want)
{
    KADO_SET_ERROR(this->errorInfoM,
                   SPrintf("FMMI: model object %s holds %s %s, the model needs %s.")
                       << object << std::to_string(have) << unit << want,
                   errorMismatchE);
    return false;
}

template <class T>
bool FMMIZ<T>::check_model()
{
    auto n = [](int64_t v) { return std::to_string(v); };
    int64_t const G = meansM.x_size(), D = dimM;
    if (D < 1) {
        KADO_SET_ERROR(this->errorInfoM,
                       SPrintf("FMMI: the input has no usable dimension (%d).") << dimM,
                       errorBadSetupE);
        return false;
    }
    if (int64_t(meansM.y_size()) != D) return fail_shape("am_rv", meansM.y_size(), "columns", n(D));
    if (int64_t(ivarsM.x_size()) != G) return fail_shape("am_cv", ivarsM.x_size(), "rows", n(G));
    if (int64_t(ivarsM.y_size()) != D) return fail_shape("am_cv", ivarsM.y_size(), "columns", n(D));
    if (int64_t(detM.size()) != G) return fail_shape("am_det", detM.size(), "values", n(G));
    int64_t const per = int64_t(wOutM) * D * (D + 1);
    if (quantizedM) {
        if (int64_t(codesM.size()) != 8 + G * per)
            return fail_shape("lvl1_transf", codesM.size(), "bytes", n(8 + G * per));
        int top = -1;
        for (size_t i = 8; i < codesM.size(); ++i)
            top = std::max<int>(top, codesM[i]);
        if (int64_t(atomsM.size()) <= top)
            return fail_shape("lvl1_atoms", atomsM.size(), "values", n(top + 1));
    } else if (int64_t(transfM.size()) != G * per) {
        return fail_shape("lvl1_transf", transfM.size(), "values", n(G * per));
    }
    int64_t const rows = int64_t(wInM) * wOutM;
    if (int64_t(lvl2M.x_size()) != rows)
        return fail_shape("lvl2_context", lvl2M.x_size(), "rows", n(rows));
    if (int64_t(lvl2M.y_size()) != D)
        return fail_shape("lvl2_context", lvl2M.y_size(), "columns", n(D));
    if (fastM) {
        if (int64_t(labelerM->get_num_leaves()) > G)
            return fail_shape("RLabelBQ", labelerM->get_num_leaves(), "leaves", "at most " + n(G));
        if (labelerM->get_dim() != dimM)
            return fail_shape("RLabelBQ", labelerM->get_dim(), "dimensions", n(D));
    }
    // The level-1 ring is the largest store: refuse what no machine holds.
    int64_t const cMaxRingValues = int64_t(1) << 27;
    if (int64_t(bufferFramesM) * wOutM * D > cMaxRingValues) {
        KADO_SET_ERROR(this->errorInfoM,
                       SPrintf("FMMI: a level-1 ring of %d frames of %s values is too large.")
                           << bufferFramesM << n(int64_t(wOutM) * D),
                       errorInvalidValueE);
        return false;
    }
    return true;
}

template <class T>
bool FMMIZ<T>::prepare_storage()
{
    try {
        return take_storage();
    } catch (std::bad_alloc const&) {
        KADO_SET_ERROR(this->errorInfoM, "FMMI: unable to allocate the work areas.",
                       errorNoMemoryE);
        return false;
    }
}

template <class T>
bool FMMIZ<T>::take_storage()
{
    size_t const G = meansM.x_size(), D = size_t(dimM);
    frameM.assign(D, T());
    gaussScoresM.assign(G, 0.0f);
    size_t const kept = std::max<size_t>(G, size_t(std::max(rankM, 1)));
    keptLeavesM.assign(kept, 0);
    keptPostsM.assign(kept, 0.0f);
    zM.assign(D + 1, 0.0f);
    groupM.assign(cFastBlockM * D, 0.0f);
    // The rings take their storage at the first frame of a segment: take it
    // now, so that no block allocates.
    int const dims[3] = {dimM, wOutM * dimM, dimM};
    FrameBuffer<T>* buffers[3] = {inBufM.get(), l1BufM.get(), l2BufM.get()};
    for (int b = 0; b < 3; ++b) {
        buffers[b]->set_dim(dims[b]);
        T* data = nullptr;
        DataStatus* word = nullptr;
        if (!buffers[b]->fetch_frame(data, dims[b], word, false)) {
            KADO_COPY_ERROR(this->errorInfoM, buffers[b]->get_error_info(),
                            "FMMI: unable to prepare the frame buffers.");
            return false;
        }
        buffers[b]->open_segment(ParamSet());
    }
    return true;
}

template <class T>
bool FMMIZ<T>::open_segment(ParamSet const& params)
{
    if (this->errorInfoM.is_error() && !modelCheckedM) {
        KADO_ADD_INFO(this->errorInfoM, "FMMI: the module was not initialised.");
        return false;
    }
    if (firstSegmentM) {
        dimM = inputM->get_dim();
        firstSegmentM = false;
    }
    if (meansM.empty()) {
        KADO_SET_ERROR(this->errorInfoM,
                       SPrintf("Error: matrix from file/pkg is empty: means: "
                               "(x_size,y_size)=(%d,%d).")
                           << static_cast<int>(meansM.x_size())
                           << static_cast<int>(meansM.y_size()),
                       errorGenericE);
        return false;
    }
    if (ivarsM.empty()) {
        KADO_SET_ERROR(this->errorInfoM,
                       SPrintf("Error: matrix from file/pkg is empty: inverse variances: "
                               "(x_size,y_size)=(%d,%d).")
                           << static_cast<int>(ivarsM.x_size())
                           << static_cast<int>(ivarsM.y_size()),
                       errorGenericE);
        return false;
    }
    if (!modelCheckedM) {
        if (!check_model() || !prepare_storage()) return false;
        modelCheckedM = true;
    }
    inBufM->open_segment(params);
    l1BufM->open_segment(params);
    l2BufM->open_segment(params);
    doneM = readM = frameIndexM = 0;
    if (fastM) {
        // The labeler's lists were sized by init: a longer one is refused.
        int cutoff = 0;
        if (params.find("rank_cutoff", cutoff)) {
            int64_t const reported = cutoff != 0 ? cutoff : labelerM->get_num_leaves();
            if (reported > rankM) {
                KADO_SET_ERROR(this->errorInfoM,
                               SPrintf("FMMI: rank_cutoff %d asks for lists longer than the %d "
                                       "entries of the fast scorer.")
                                   << cutoff << rankM,
                               errorInvalidValueE);
                return false;
            }
        }
        labelerM->set_params(params);
    }
    return true;
}

// ---------------------------------------------------------------------------
// Reading

template <class T>
StatusCode FMMIZ<T>::read_frame(T* out, bool blocking, DataStatus* status)
{
    if (!modelCheckedM) {
        KADO_SET_ERROR(this->errorInfoM, "FMMI: read_frame() before a successful open_segment().",
                       errorStepFailedE);
        return statusErrE;
    }
    for (;;) {
        DataStatus word(dataOkE);
        StatusCode const rc = l2BufM->read_frame(out, blocking, &word);
        if (rc == statusOkE) {
            if (status) *status = word;
            ++frameIndexM;
            KADO_TRACE(this->loggerM, DEBUG,
                       SPrintf("fe_fmmi::read_frame() rc=(%d) data_status=(%d) "
                               "get_frame_index()=(%d)")
                           << static_cast<int>(rc) << static_cast<int>(word.get_word())
                           << frameIndexM);
            return statusOkE;
        }
        if (rc == statusErrE) {
            KADO_COPY_ERROR(this->errorInfoM, l2BufM->get_error_info(),
                            "Received status error code when pulling data from level 2 buffer.");
            return statusErrE;
        }
        if (rc == statusEofE) return statusEofE;
        l2BufM->open_segment(ParamSet());
        bool delivered = false;
        StatusCode const block = read_block(out, blocking, status, delivered);
        if (block == statusErrE || delivered) return block;
        if (!blocking) return statusWaitE;
    }
}

template <class T>
StatusCode FMMIZ<T>::read_block(T* /*out*/, bool blocking, DataStatus* status, bool& delivered)
{
    FramePull const pull{"FMMI", "Received status error code when reading from previous front end.",
                         "Status code not supported.", errorStepFailedE, 0};
    int n = 0;
    while (n < maxBlockM) {
        DataStatus word(dataOkE);
        StatusCode const rc =
            PullFrameG(*inputM, frameM.data(), dimM, blocking, &word, this->errorInfoM, pull);
        if (rc == statusEofE) {
            inBufM->set_end_of_data();
            break;
        }
        if (rc == statusWaitE) break;
        if (rc != statusOkE) return statusErrE;
        if (word == dataOkE) {
            if (!inBufM->push_frame(frameM.data(), dimM, word, false)) {
                KADO_COPY_ERROR(this->errorInfoM, inBufM->get_error_info(),
                                "FMMI: input-feature buffer refused a frame.");
                return statusErrE;
            }
            ++n;
            continue;
        }
        if (word == dataSilenceE) {
            DataStatus marked = word;
            marked = dataSilenceE;
            if (n == 0 && doneM == readM) {
                // Nothing of a run waits: the silence frame goes out at once.
                if (status) *status = marked;
                ++frameIndexM;
                delivered = true;
                return statusOkE;
            }
            // The run ends here: its waiting frames go out before it.
            T* data = nullptr;
            DataStatus* slot = nullptr;
            if (!inBufM->fetch_frame(data, dimM, slot, false)) {
                KADO_COPY_ERROR(this->errorInfoM, inBufM->get_error_info(),
                                "FMMI: input-feature buffer refused a frame.");
                return statusErrE;
            }
            *slot = marked;
            ++n;
            break;
        }
        KADO_COPY_ERROR(this->errorInfoM, inputM->get_error_info(),
                        "Received unknown status on read_frame().");
        return statusErrE;
    }
    return compute_block(n);
}

template <class T>
StatusCode FMMIZ<T>::input_frame(int f, bool last, T const*& x, bool& silence)
{
    T* data = nullptr;
    DataStatus* word = nullptr;
    int const rc = inBufM->get_n_frames_internal(f, data, 1, &word);
    if (rc < 1 || !word) {
        KADO_SET_ERROR(this->errorInfoM,
                       SPrintf("Unexpected Status code from inFeatBuf (%d) (must be statusOkE), "
                               "frame (%d)")
                           << rc << f,
                       errorStepFailedE);
        return statusErrE;
    }
    silence = !(*word == dataOkE);
    if (silence && !last) {
        KADO_SET_ERROR(this->errorInfoM,
                       SPrintf("Speech to silence transition frameX=%d, should be frameX=%d")
                           << f << inBufM->get_last_written_frame(),
                       errorStepFailedE);
        return statusErrE;
    }
    x = silence ? nullptr : data;
    return statusOkE;
}

template <class T>
StatusCode FMMIZ<T>::compute_block(int n)
{
    if (compute_level1(n) == statusErrE) return statusErrE;
    return compute_level2(n);
}

// ---------------------------------------------------------------------------
// Posteriors and level 1

template <class T>
int FMMIZ<T>::exact_posteriors(T const* x)
{
    int const G = static_cast<int>(meansM.x_size()), D = dimM;
    float* s = gaussScoresM.data();
    float const* det = detM.data();
    float total = -3.4028235e38f;
    for (int g = 0; g < G; ++g) {
        float const* mu = meansM[uint32_t(g)];
        float const* lambda = ivarsM[uint32_t(g)];
        float sum = 0.0f;
        for (int j = 0; j < D; ++j) {
            float const d = float(x[j]) - mu[j];
            sum += lambda[j] * d * d;
        }
        s[g] = -0.5f * (det[g] + sum);
        total = FmmiLogAddG(total, s[g]);
    }
    int kept = 0;
    for (int g = 0; g < G; ++g) {
        float const p = std::exp(s[g] - total);
        if (p > postThresholdM) {
            keptLeavesM[size_t(kept)] = g;
            keptPostsM[size_t(kept)] = p;
            ++kept;
        }
    }
    return kept;
}

template <class T>
StatusCode FMMIZ<T>::label_group(int first, int n)
{
    // Rows of the real frames, then copies of the group's first frame.
    int const D = dimM;
    int real = 0;
    for (int k = 0; k < cFastBlockM && first + k < n; ++k) {
        T const* x = nullptr;
        bool silence = false;
        if (input_frame(readM + first + k, first + k == n - 1, x, silence) == statusErrE)
            return statusErrE;
        if (silence) break;
        std::copy(x, x + D, groupM.begin() + size_t(k) * size_t(D));
        ++real;
    }
    if (real == 0) return statusOkE;
    for (int k = real; k < cFastBlockM; ++k)
        std::copy(groupM.begin(), groupM.begin() + D, groupM.begin() + size_t(k) * size_t(D));
    short* ranks[cFastBlockM];
    float* scores[cFastBlockM];
    for (int k = 0; k < cFastBlockM; ++k) {
        ranks[k] = fastIdsM[k].data();
        scores[k] = fastScoresM[k].data();
    }
    labelerM->compute(groupM.data(), ranks, scores, nullptr);
    return statusOkE;
}

template <class T>
int FMMIZ<T>::fast_posteriors(int row)
{
    return FmmiFastPosteriorsG(fastIdsM[row].data(), fastScoresM[row].data(), rankM, postThresholdM,
                               static_cast<int>(meansM.x_size()), keptLeavesM.data(),
                               keptPostsM.data());
}

template <class T>
void FMMIZ<T>::form_z(T const* x, int g, float p)
{
    float const* mu = meansM[uint32_t(g)];
    float const* lambda = ivarsM[uint32_t(g)];
    for (int j = 0; j < dimM; ++j)
        zM[size_t(j)] = p * lambda[j] * (float(x[j]) - mu[j]);
    zM[size_t(dimM)] = p * postScaleM;
}

template <class T>
void FMMIZ<T>::add_float_transforms(T const* x, int kept, T* l1)
{
    int const rows = wOutM * dimM, cols = dimM + 1;
    size_t const per = size_t(rows) * size_t(cols);
    for (int k = 0; k < kept; ++k) {
        int const g = keptLeavesM[size_t(k)];
        form_z(x, g, keptPostsM[size_t(k)]);
        matrix_vec_gen(rows, cols, 1.0f, transfM.data() + size_t(g) * per, zM.data(), 1.0f, l1);
    }
}

template <class T>
void FMMIZ<T>::add_coded_transforms(T const* x, int kept, T* l1)
{
    int const rows = wOutM * dimM, cols = dimM + 1;
    size_t const per = size_t(rows) * size_t(cols);
    float const* atoms = atomsM.data();
    for (int k = 0; k < kept; ++k) {
        int const g = keptLeavesM[size_t(k)];
        form_z(x, g, keptPostsM[size_t(k)]);
        unsigned char const* base = codesM.data() + 8 + size_t(g) * per;
        for (int c = 0; c < cols; ++c) {
            unsigned char const* code = base + size_t(c) * size_t(rows);
            float const zc = zM[size_t(c)];
            int r = 0;
            for (; r + 4 <= rows; r += 4) {
                l1[r] += atoms[code[r]] * zc;
                l1[r + 1] += atoms[code[r + 1]] * zc;
                l1[r + 2] += atoms[code[r + 2]] * zc;
                l1[r + 3] += atoms[code[r + 3]] * zc;
            }
            for (; r < rows; ++r)
                l1[r] += atoms[code[r]] * zc;
        }
    }
}

template <class T>
StatusCode FMMIZ<T>::compute_level1(int n)
{
    int const width = wOutM * dimM;
    for (int i = 0; i < n; ++i) {
        T const* x = nullptr;
        bool silence = false;
        if (input_frame(readM + i, i == n - 1, x, silence) == statusErrE) return statusErrE;
        if (fastM && i % cFastBlockM == 0 && label_group(i, n) == statusErrE) return statusErrE;
        T* l1 = nullptr;
        DataStatus* word = nullptr;
        if (!l1BufM->fetch_frame(l1, width, word, false)) {
            KADO_COPY_ERROR(this->errorInfoM, l1BufM->get_error_info(),
                            "FMMI: level-1 buffer refused a frame.");
            return statusErrE;
        }
        if (silence) {
            *word = dataSilenceE;
            break;
        }
        *word = dataOkE;
        std::fill(l1, l1 + width, T());
        int const kept = fastM ? fast_posteriors(i % cFastBlockM) : exact_posteriors(x);
        if (quantizedM)
            add_coded_transforms(x, kept, l1);
        else
            add_float_transforms(x, kept, l1);
    }
    if (inBufM->is_end_of_data()) l1BufM->set_end_of_data();
    return statusOkE;
}

// ---------------------------------------------------------------------------
// Level 2

template <class T>
StatusCode FMMIZ<T>::compute_level2(int n)
{
    bool const ended = inBufM->is_end_of_data();
    if (n < 1 && doneM == readM) {
        if (ended) l2BufM->set_end_of_data();
        return statusOkE;
    }
    int const last = readM + n;
    bool silenceEnd = false;
    if (n > 0) {
        DataStatus const* word = inBufM->get_n_data_status(last - 1);
        silenceEnd = !(*word == dataOkE);
    }
    int bound = last;
    bool cut = true;
    if (silenceEnd) {
        bound = last - 1;
    } else if (!ended) {
        bound = last - ictxM;
        cut = false;
    }
    KADO_TRACE(this->loggerM, VERBOSE,
               SPrintf("FMMI level2: inputFrameM=%d, compensatedFrameM=%d") << readM << doneM);
    KADO_TRACE(this->loggerM, VERBOSE, SPrintf("FMMI level2: lastAvailable=%d") << bound);
    int const D = dimM;
    for (int t = doneM; t < bound; ++t) {
        T* x = nullptr;
        DataStatus* word = nullptr;
        int const rc = inBufM->get_n_frames_internal(t, x, 1, &word);
        if (rc < 1 || !word || !(*word == dataOkE)) {
            KADO_SET_ERROR(this->errorInfoM,
                           SPrintf("HIT SILENCE: inputFrameM=%d, compensatedFrameM=%d")
                               << readM << doneM,
                           errorStepFailedE);
            return statusErrE;
        }
        T* y = nullptr;
        DataStatus* out = nullptr;
        if (!l2BufM->fetch_frame(y, D, out, false)) {
            KADO_COPY_ERROR(this->errorInfoM, l2BufM->get_error_info(),
                            "FMMI: level-2 buffer refused a frame.");
            return statusErrE;
        }
        std::copy(x, x + D, y);
        for (int k = 0; k < wInM; ++k) {
            int i = std::max(t + k - ictxM, 0);
            if (cut) i = std::min(i, bound - 1);
            T* l1 = nullptr;
            DataStatus* l1word = nullptr;
            int const got = l1BufM->get_n_frames_internal(i, l1, 1, &l1word);
            if (got < 1 || !l1word || !(*l1word == dataOkE) || !l1) {
                l2BufM->pop_frame();
                KADO_SET_ERROR(this->errorInfoM,
                               SPrintf("Inconsistent: status (%d) frX %d") << got << i,
                               errorStepFailedE);
                return statusErrE;
            }
            for (int m = 0; m < wOutM; ++m) {
                float const* w = lvl2M[uint32_t(k * wOutM + m)];
                T const* block = l1 + size_t(m) * size_t(D);
                for (int j = 0; j < D; ++j)
                    y[j] += block[j] * w[j];
            }
        }
        *out = dataOkE;
        ++doneM;
    }
    readM += n;
    if (silenceEnd) {
        DataStatus const word = *inBufM->get_n_data_status(last - 1);
        T* y = nullptr;
        DataStatus* out = nullptr;
        if (!l2BufM->fetch_frame(y, D, out, false)) {
            KADO_COPY_ERROR(this->errorInfoM, l2BufM->get_error_info(),
                            "FMMI: level-2 buffer refused a frame.");
            return statusErrE;
        }
        *out = word;
        if (doneM + 1 != readM)
            KADO_TRACE(this->loggerM, ERROR,
                       SPrintf("UNEXPECTED: inputFrameM=%d, compensatedFrameM=%d, (should be "
                               "equal)")
                           << readM << doneM + 1);
        doneM = readM = 0;
        inBufM->open_segment(ParamSet());
        l1BufM->open_segment(ParamSet());
    }
    if (ended) l2BufM->set_end_of_data();
    return statusOkE;
}

}  // namespace Kado

#endif
