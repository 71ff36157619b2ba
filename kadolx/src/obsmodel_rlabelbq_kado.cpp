// ObsModelRLabeBQ: labelling the input in blocks of four frames, the rank
// table and the per-frame leaf tables.
#include "obsmodel_rlabelbq_kado.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "clock_timer.h"
#include "printf_kado.h"

namespace Kado {

namespace {

// The frame-buffer keys of the sub-set name, with the dimension given.
ParamSet BufferParamsS(ParamSet const& params, char const* name, int dimension)
{
    ParamSet result;
    result.insert(ParamSet(params, name, false), "");
    result.insert("dimension", dimension);
    return result;
}

// The labeler's rank and score buffers: a frame holds a value per leaf (tens
// of kilobytes), so a segment of a few seconds takes megabytes.  The store
// is reserved at cKeptBytesS from the start (address space only: a page is
// mapped when a frame first reaches it), and a new segment keeps the storage
// as long as it stays within that, so that no utterance up to that length
// reallocates the store and the next one writes into pages already mapped; a
// store above it is given back as a plain frame buffer's.
//
// Every value of every frame these buffers reserve is written, either by
// push_frame's copy or by the labeler into the score rows it is handed: the
// store does not zero what it grows by first.
template <class T>
class LabelerFrameBufferS : public FrameBuffer<T> {
public:
    static constexpr size_t cKeptBytesS = size_t(32) << 20;

    explicit LabelerFrameBufferS(ParamSet const& params) : FrameBuffer<T>(params)
    {
        if (this->frameStoreM && !this->is_circular()) this->frameStoreM->set_zero_growth(false);
    }

    bool open_segment(ParamSet const& params) override
    {
        // Emptied here, the store keeps its allocation through the buffer's
        // own opening, which gives back only a store that holds frames.
        if (this->frameStoreM && this->frameStoreM->capacity() * sizeof(T) <= cKeptBytesS) {
            this->frameStoreM->clear();
            this->statusStoreM->clear();
        }
        bool const opened = FrameBuffer<T>::open_segment(params);
        if (this->frameStoreM && !this->is_circular() &&
            this->frameStoreM->capacity() * sizeof(T) < cKeptBytesS)
            this->frameStoreM->reserve(cKeptBytesS / sizeof(T));
        return opened;
    }
};

// Times the reads of one block from its making to stop() or its end.
class FrontEndReadsTimerS {
public:
    explicit FrontEndReadsTimerS(ClockTimerUnit* timer) : timerM(timer)
    {
        if (timerM) timerM->Start();
    }
    ~FrontEndReadsTimerS() { stop(); }
    FrontEndReadsTimerS(FrontEndReadsTimerS const&) = delete;
    FrontEndReadsTimerS& operator=(FrontEndReadsTimerS const&) = delete;
    void stop()
    {
        if (timerM) timerM->Stop();
        timerM = nullptr;
    }

private:
    ClockTimerUnit* timerM;
};

// The answer for an id outside the id count.
constexpr float kNoScoreS = -1.0e10f;

// The empty parameter set of the outputs' segment openings, made once so
// that opening a segment allocates nothing.
ParamSet const& EmptyParamsS()
{
    static ParamSet const empty;
    return empty;
}

}  // namespace

ObsModelRLabeBQ::ObsModelRLabeBQ(ParamSet const& params, FrontEndItf<float>* input)
    : ObsModelCtrl<float>(params),
      fReadyM(false),
      iFrameIndexM(0),
      iLastPreparedM(-1),
      fFinishedM(false),
      inputM(input),
      iInputDimM(0),
      iBlockFillM(0),
      iLastOkRowM(-1),
      labelerM(new RLabelBQ()),
      scoresStoredM(0),
      iLabelledM(0),
      iBestIdM(0),
      fBestScoreM(0.0f),
      dWeightM(0.26),
      iListLengthM(0),
      iRankNoThrshM(1),
      iIdCountM(0),
      iSpdetSizeM(0),
      pRankProbHandleM(nullptr)
{
    bool const ready = labelerM->init(params);
    if (ready) {
        iListLengthM = labelerM->get_list_length();
        if (labelerM->get_enable_spdet() == 1) iSpdetSizeM = labelerM->get_spdet_size();
    }
    // The list length is the buffers' dimension from the start, so that the
    // rank stream reports it from the first segment on.
    rankBufferM.reset(
        new LabelerFrameBufferS<short>(BufferParamsS(params, "rank_buffer", iListLengthM)));
    scoreBufferM.reset(
        new LabelerFrameBufferS<float>(BufferParamsS(params, "rank_buffer", iListLengthM)));
    spdetBufferM.reset(new FrameBuffer<float>(BufferParamsS(params, "spdet_buffer", iSpdetSizeM)));
    if (!ready) {
        // A labeler that failed without a reason (an unreadable gender map)
        // must still fail the model.
        if (!labelerM->get_error_info().is_error())
            KADO_SET_ERROR(errorInfoM, "ObsModelRlabelBQ(): Unable to init labeler",
                           errorStepFailedE);
        else
            KADO_COPY_ERROR(errorInfoM, labelerM->get_error_info(),
                            "ObsModelRlabelBQ(): Unable to init labeler");
        return;
    }
    blockRanksM.assign(size_t(cBlockSizeM) * size_t(iListLengthM), 0);
    blockScoresM.assign(size_t(cBlockSizeM) * size_t(iListLengthM), 0.0f);
    blockSpdetM.assign(size_t(cBlockSizeM) * size_t(iSpdetSizeM), 0.0f);

    pRankProbHandleM = ObjectBuilderCreateG("rank_prob_file", params, "vector_float", false);
    if (pRankProbHandleM->fail()) {
        KADO_COPY_ERROR(errorInfoM, pRankProbHandleM->get_error_info(),
                        "ObsModelRlabelBQ(): Unable to open rank_probs_file");
        return;
    }
    int64_t const size = pRankProbHandleM->get_size();
    if (unpack_memory_kado(rankTableM, pRankProbHandleM->get_data(), size) != size) {
        KADO_SET_ERROR(errorInfoM, "ObsModelRlabelBQ(): Size mismatch when reading rank_probs_file",
                       errorMismatchE);
        return;
    }
    int64_t const ids = int64_t(rankTableM.size()) - 1;
    if (ids < labelerM->get_num_leaves()) {
        KADO_SET_ERROR(errorInfoM,
                       "ObsModelRlabelBQ(): numLeavesM must be >= to labeler num_leaves!",
                       errorMismatchE);
        return;
    }
    iIdCountM = int(ids);
    leafTableM.assign(size_t(iIdCountM), 0.0f);
    dWeightM = params.find_float("ac_weight", 0.26);
    if (rankTableM[0] != 0.0f) {
        KADO_SET_ERROR(errorInfoM, "ObsModelRlabelBQ(): First value of rank prob file must be 0.0!",
                       errorInvalidValueE);
        return;
    }
    for (int i = 1; i <= iIdCountM; ++i) {
        float const p = rankTableM[size_t(i)];
        if (!(p > 0.0f)) {
            KADO_SET_ERROR(errorInfoM,
                           "ObsModelRlabelBQ(): Values in rank prob file must be > 0.0!",
                           errorInvalidValueE);
            return;
        }
        rankTableM[size_t(i - 1)] = static_cast<float>(std::log10(double(p)) * dWeightM);
    }
    iRankNoThrshM = params.find_int("rank_no_thrsh", 500);
    if (iRankNoThrshM >= iIdCountM) {
        KADO_TRACE(loggerM, WARNING,
                   SPrintf("Default rank %d is greater than number of leaves %d. Using %d")
                       << iRankNoThrshM << iIdCountM << iIdCountM - 1);
        iRankNoThrshM = iIdCountM - 1;
    }
    if (iRankNoThrshM < 1) {
        // Rank 0 would read before the table.
        KADO_TRACE(loggerM, WARNING,
                   SPrintf("rank_no_thrsh %d is below 1. Using 1") << iRankNoThrshM);
        iRankNoThrshM = 1;
    }
    fReadyM = true;
}

ObsModelRLabeBQ::~ObsModelRLabeBQ()
{
    labelerM.reset();
    // The table is a view of the handle's bytes.
    drop_vector_kado(rankTableM);
    if (pRankProbHandleM) ObjectBuilderReleaseG(pRankProbHandleM);
    viewM.reset();
    rankStreamM.reset();
}

ObsModelLogProbItf* ObsModelRLabeBQ::get_likelihood_itf()
{
    if (viewM) {
        KADO_SET_ERROR(errorInfoM, "Can get only one interface to likelihood labeler",
                       errorGenericE);
        return nullptr;
    }
    viewM.reset(new ObsModelLogProbItf(
        ParamSet(), *rankBufferM, *scoreBufferM, iIdCountM, iListLengthM,
        [this](int frame, bool blocking) { return compute_data(frame, blocking); }));
    return viewM.get();
}

FrontEndItf<short>* ObsModelRLabeBQ::get_rank_itf()
{
    if (rankStreamM) {
        KADO_TRACE(loggerM, WARNING, "Can get only one rank interface.");
        return nullptr;
    }
    rankStreamM.reset(new FuserAssist<short, float>(ParamSet(), this, rankBufferM.get()));
    return rankStreamM.get();
}

bool ObsModelRLabeBQ::open_segment(ParamSet const& params)
{
    iFrameIndexM = 0;
    iLastPreparedM = -1;
    fFinishedM = false;
    blockM.clear();
    // A model whose construction failed has nothing to label with.
    if (!fReadyM) return false;
    if (!labelerM->set_params(params)) {
        KADO_COPY_ERROR(errorInfoM, labelerM->get_error_info(), "ObsModelRLabeBQ::open_segment()");
        return false;
    }
    iInputDimM = inputM ? inputM->get_dim() : -1;
    if (iInputDimM != labelerM->get_dim()) {
        KADO_SET_ERROR(errorInfoM,
                       SPrintf("ObsModelRLabeBQ::open_segment(): input dimension %d, the labeler "
                               "reads %d")
                           << iInputDimM << static_cast<int>(labelerM->get_dim()),
                       errorBadArgumentE);
        return false;
    }
    blockM.assign(size_t(cBlockSizeM) * size_t(iInputDimM), 0.0f);
    for (DataStatus& status : aBlockStatusM)
        status = DataStatus();
    iLabelledM = 0;
    iBlockFillM = 0;
    iLastOkRowM = -1;
    rankBufferM->open_segment(EmptyParamsS());
    scoreBufferM->open_segment(EmptyParamsS());
    if (rankStreamM) rankStreamM->open_segment(EmptyParamsS());
    if (iSpdetSizeM > 0) spdetBufferM->open_segment(EmptyParamsS());
    double const weight = params.find_float("ac_weight", dWeightM);
    if (weight != dWeightM && dWeightM == 0.0) {
        KADO_TRACE(loggerM, WARNING,
                   SPrintf("ac_weight %g ignored: the rank table was made with weight 0")
                       << weight);
    } else if (weight != dWeightM) {
        double const ratio = weight / dWeightM;
        for (int i = 0; i < iIdCountM; ++i)
            rankTableM[size_t(i)] = static_cast<float>(rankTableM[size_t(i)] * ratio);
        dWeightM = weight;
    }
    return viewM ? viewM->open_segment(EmptyParamsS()) : true;
}

void ObsModelRLabeBQ::finish()
{
    rankBufferM->set_end_of_data();
    scoreBufferM->set_end_of_data();
    if (iSpdetSizeM > 0) spdetBufferM->set_end_of_data();
    fFinishedM = true;
}

bool ObsModelRLabeBQ::store_block(bool ended)
{
    int const fill = iBlockFillM;
    int const dim = iInputDimM;
    int const length = iListLengthM;
    scoresStoredM = 0;
    if (iLastOkRowM >= 0) {
        float const* ok = blockM.data() + int64_t(iLastOkRowM) * dim;
        for (int row = 0; row < cBlockSizeM; ++row) {
            bool const stale = row >= fill ? ended : aBlockStatusM[row] == dataSilenceE;
            if (stale && row != iLastOkRowM)
                std::copy(ok, ok + dim, blockM.data() + int64_t(row) * dim);
        }
        short* ranks[cBlockSizeM];
        float* scores[cBlockSizeM];
        float* spdet[cBlockSizeM];
        for (int row = 0; row < cBlockSizeM; ++row) {
            ranks[row] = blockRanksM.data() + int64_t(row) * length;
            scores[row] = blockScoresM.data() + int64_t(row) * length;
            spdet[row] = blockSpdetM.data() + int64_t(row) * iSpdetSizeM;
        }
        // The stored frames' scores go straight into the score buffer (a
        // growable store gives the block's frames one after another); their
        // status is always ok, so the buffer's silence compression treats
        // them as frames pushed one by one.
        if (!scoreBufferM->is_circular()) {
            float* stored = nullptr;
            DataStatus* words = nullptr;
            int const got = scoreBufferM->fetch_n_frames(stored, length, words, fill, false);
            if (got < 0) {
                KADO_COPY_ERROR(errorInfoM, scoreBufferM->get_error_info(),
                                "ObsModelRLabeBQ::compute_data()");
                return false;
            }
            for (int row = 0; row < got; ++row) {
                words[row] = dataOkE;
                scores[row] = stored + int64_t(row) * length;
            }
            scoresStoredM = got;
        }
        labelerM->compute(blockM.data(), ranks, scores, iSpdetSizeM > 0 ? spdet : nullptr);
    } else {
        // Nothing to label: the frames get the list of a frame without an
        // active leaf.
        std::fill(blockRanksM.begin(), blockRanksM.end(), short(0));
        std::fill(blockScoresM.begin(), blockScoresM.end(), RLabelBQ::cEmptyScoreM);
        std::fill(blockSpdetM.begin(), blockSpdetM.end(), 0.0f);
    }
    DataStatus ok;
    ok = dataOkE;
    for (int row = 0; row < fill; ++row) {
        bool stored = rankBufferM->push_frame(blockRanksM.data() + int64_t(row) * length, length,
                                              aBlockStatusM[row], false) &&
                      (row < scoresStoredM ||
                       scoreBufferM->push_frame(blockScoresM.data() + int64_t(row) * length, length,
                                                ok, false));
        if (stored && iSpdetSizeM > 0)
            stored = spdetBufferM->push_frame(blockSpdetM.data() + int64_t(row) * iSpdetSizeM,
                                              iSpdetSizeM, aBlockStatusM[row], false);
        if (!stored) {
            ErrorInfo const& reason =
                rankBufferM->get_error_info().is_error()    ? rankBufferM->get_error_info()
                : scoreBufferM->get_error_info().is_error() ? scoreBufferM->get_error_info()
                                                            : spdetBufferM->get_error_info();
            KADO_COPY_ERROR(errorInfoM, reason, "ObsModelRLabeBQ::compute_data()");
            return false;
        }
    }
    iLabelledM += fill;
    iBlockFillM = 0;
    iLastOkRowM = -1;
    return true;
}

StatusCode ObsModelRLabeBQ::compute_data(int frame, bool blocking)
{
    if (frame < iLabelledM) return statusOkE;
    if (fFinishedM) return statusEofE;
    for (;;) {
        bool ended = false;
        // The front end's share of the labelling, once the engine has
        // registered its timers: one interval for the reads of a block (a
        // reading of the timer costs two system calls).
        FrontEndReadsTimerS timing(feTimerS);
        while (iBlockFillM < cBlockSizeM) {
            DataStatus status;
            float* row = blockM.data() + int64_t(iBlockFillM) * iInputDimM;
            int const rc = inputM->read_frame(row, blocking, &status);
            if (rc == statusOkE) {
                aBlockStatusM[iBlockFillM] = status;
                if (status == dataOkE) iLastOkRowM = iBlockFillM;
                ++iBlockFillM;
            } else if (rc == statusWaitE) {
                return statusWaitE;
            } else if (rc == statusEofE) {
                ended = true;
                break;
            } else {
                KADO_COPY_ERROR(errorInfoM, inputM->get_error_info(),
                                "ObsModelRLabeBQ::compute_data()");
                return statusErrE;
            }
        }
        timing.stop();
        if (iBlockFillM == 0) {
            finish();
            return statusEofE;
        }
        if (!store_block(ended)) return statusErrE;
        if (ended) {
            finish();
            return frame < iLabelledM ? statusOkE : statusEofE;
        }
        if (frame < iLabelledM) return statusOkE;
    }
}

void ObsModelRLabeBQ::set_leaf_probs(int frame)
{
    if (*rankBufferM->get_n_data_status(frame) == dataSilenceE) return;
    short* ids = nullptr;
    DataStatus* words = nullptr;
    if (rankBufferM->get_n_frames_internal(frame, ids, 1, &words) <= 0 || !ids) return;
    std::fill(leafTableM.begin(), leafTableM.end(), rankTableM[size_t(iRankNoThrshM - 1)]);
    iBestIdM = ids[0];
    fBestScoreM = rankTableM[0];
    int const length = std::min(iListLengthM, iIdCountM);
    for (int i = 0; i < length; ++i) {
        int const id = ids[i];
        if (id == -1) break;
        if (id >= 0 && id < iIdCountM) leafTableM[size_t(id)] = rankTableM[size_t(i)];
    }
}

void ObsModelRLabeBQ::trace_exit(char const* what, int rc, DataStatus const* status,
                                 bool early) const
{
    Logger& log = const_cast<Logger&>(loggerM);
    if (!log.iflog(DEBUG)) return;
    if (status)
        log.trace(DEBUG,
                  early ? "RLabelBQ::%s() rc=(%d)  data_status=(%d) get_frame_index()=(%d)"
                        : "RLabelBQ::%s() rc=(%d) data_status=(%d) get_frame_index()=(%d)",
                  what, rc, static_cast<int>(status->get_word()), iFrameIndexM);
    else
        log.trace(DEBUG, "RLabelBQ::%s() rc=(%d) get_frame_index()=(%d)", what, rc, iFrameIndexM);
}

StatusCode ObsModelRLabeBQ::prep_frame(bool blocking, DataStatus* status)
{
    int const frame = iFrameIndexM;
    if (frame < 0 || !fReadyM || blockM.empty()) {
        KADO_SET_ERROR(errorInfoM,
                       SPrintf("ObsModelRLabeBQ::prep_frame(): frame %d cannot be prepared")
                           << frame,
                       errorBadArgumentE);
        trace_exit("prep_frame", statusErrE, nullptr, false);
        return statusErrE;
    }
    if (frame == iLastPreparedM || frame < iLabelledM) {
        if (frame != iLastPreparedM) {
            set_leaf_probs(frame);
            iLastPreparedM = frame;
        }
        DataStatus const* word = rankBufferM->get_n_data_status(frame);
        if (status) *status = *word;
        trace_exit("prep_frame", statusOkE, word, true);
        return statusOkE;
    }
    StatusCode rc = compute_data(frame, blocking);
    if (rc == statusOkE) {
        // Labelling ahead stops half a ring past the frame in a circular
        // buffer: the frame itself must stay readable.
        int const reach = rankBufferM->is_circular() ? rankBufferM->get_buffer_size() / 2
                                                     : std::numeric_limits<int>::max();
        StatusCode ahead = statusOkE;
        while (ahead == statusOkE && iLabelledM - frame < reach)
            ahead = compute_data(iLabelledM, blocking);
        if (ahead == statusErrE) {
            trace_exit("prep_frame", statusErrE, nullptr, false);
            return statusErrE;
        }
        KADO_TRACEF(loggerM, VERBOSE, "Current frame = %d, computed till %d.", frame, iLabelledM);
        set_leaf_probs(frame);
        iLastPreparedM = frame;
        DataStatus const* word = rankBufferM->get_n_data_status(frame);
        if (status) *status = *word;
        trace_exit("prep_frame", statusOkE, word, false);
        return statusOkE;
    }
    if (rc == statusEofE && frame != iLabelledM) rc = statusErrE;
    if (rc != statusWaitE && rc != statusEofE) rc = statusErrE;
    trace_exit("prep_frame", rc, nullptr, false);
    return rc;
}

float ObsModelRLabeBQ::get_log_prob(int id)
{
    if (id < 0 || id >= iIdCountM) return kNoScoreS;
    return leafTableM[size_t(id)];
}

bool ObsModelRLabeBQ::get_best_id(int& id, float& score)
{
    id = iBestIdM;
    score = fBestScoreM;
    return true;
}

bool ObsModelRLabeBQ::advance_frame()
{
    ++iFrameIndexM;
    return true;
}

bool ObsModelRLabeBQ::set_frame_index(int frame)
{
    iFrameIndexM = frame;
    return true;
}

StatusCode ObsModelRLabeBQ::read_frame(float* out, bool blocking, DataStatus* status)
{
    int const frame = iFrameIndexM;
    if (frame < 0 || !fReadyM || blockM.empty()) {
        KADO_SET_ERROR(errorInfoM,
                       SPrintf("ObsModelRLabeBQ::read_frame(): frame %d cannot be read") << frame,
                       errorBadArgumentE);
        trace_exit("read_frame", statusErrE, nullptr, false);
        return statusErrE;
    }
    if (frame >= iLabelledM) {
        StatusCode rc = compute_data(frame, blocking);
        if (rc != statusOkE) {
            if (rc == statusEofE && frame != iLabelledM) rc = statusErrE;
            if (rc != statusWaitE && rc != statusEofE) rc = statusErrE;
            trace_exit("read_frame", rc, nullptr, false);
            return rc;
        }
    }
    set_leaf_probs(frame);
    iLastPreparedM = frame;
    DataStatus const* word = rankBufferM->get_n_data_status(frame);
    if (status) *status = *word;
    if (out) std::copy(leafTableM.begin(), leafTableM.end(), out);
    ++iFrameIndexM;
    trace_exit("read_frame", statusOkE, word, false);
    return statusOkE;
}

int ObsModelRLabeBQ::get_frame_count() const
{
    ObsModelRLabeBQ* self = const_cast<ObsModelRLabeBQ*>(this);
    while (fReadyM && !fFinishedM && iLabelledM < 1000000 && !blockM.empty())
        if (self->compute_data(iLabelledM, true) != statusOkE) break;
    return fFinishedM ? iLabelledM : -1;
}

}  // namespace Kado
