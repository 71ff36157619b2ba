// ObsModelRLabeBQ: the rank observation model.  It pulls feature frames from
// its input, has its own rank labeler label them four at a time, keeps every
// frame's ranked leaf list (ids and the labeler's scores) in frame buffers
// and answers the searches frame by frame: a leaf at rank r of the frame's
// list gets w log10 P[r + 1] from the rank probabilities P of
// "rank_prob_file", every other leaf the value of rank rank_no_thrsh - 1.
//
// Outputs beside the model itself: the speech-score buffer (empty unless the
// labeler's speech detection is on), the log-probability view of the
// labeler's own scores (get_likelihood_itf) and the rank stream of 16-bit
// leaf ids (get_rank_itf).
//
// A frame the search asks for has every frame its input holds labelled
// with it.  With a circular rank buffer ("rank_buffer.circular" and
// ".size"), which keeps the memory of a segment of any length bounded, the
// labelling runs at most half the ring ahead of the frame asked for, so
// that the frame stays in the ring; the log-probability view and a search
// that goes back (background confidence) then reach only the frames the
// ring still holds.
//
// Keys: "logger" ("ObsModel"), "rank_buffer" and "spdet_buffer" (frame
// buffer keys), "rank_prob_file" (model object, required), "ac_weight"
// (0.26, re-read at every segment), "rank_no_thrsh" (500), and the
// labeler's own keys.
#ifndef KADO_OBSMODEL_RLABELBQ_KADO_H
#define KADO_OBSMODEL_RLABELBQ_KADO_H

#include <memory>
#include <vector>

#include "fe_fuser_assist_impl_kado.h"
#include "frame_buffer_kado.h"
#include "obs_model_itf_kado.h"
#include "obsmodel_logprob_itf_kado.h"
#include "param_set_kado.h"
#include "rlabelbq_kado.h"
#include "vector_kadolx.h"

namespace Kado {

class ObsModelRLabeBQ : public ObsModelCtrl<float> {
public:
    static constexpr int cBlockSizeM = 4;

    // Errors of construction go to the error record; the maker checks its
    // code and discards the model when it is set.
    ObsModelRLabeBQ(ParamSet const& params, FrontEndItf<float>* input);
    ~ObsModelRLabeBQ() override;
    ObsModelRLabeBQ(ObsModelRLabeBQ const&) = delete;
    ObsModelRLabeBQ& operator=(ObsModelRLabeBQ const&) = delete;

    // The view of the labeler's scores; the first call makes it (owned
    // here), later ones give null with an error.
    ObsModelLogProbItf* get_likelihood_itf();
    // The rank stream; the first call makes it (owned here), later ones give
    // null with a WARNING.
    FrontEndItf<short>* get_rank_itf();
    // The speech-score frames (3 x classes values each).
    FrameBuffer<float>* get_spdet_buffer() { return spdetBufferM.get(); }

    int get_frame_count() const override;
    int get_id_count() const override { return iIdCountM; }
    int get_frame_index() const override { return iFrameIndexM; }
    StatusCode prep_frame(bool blocking, DataStatus* status) override;
    // The leaf table entry of id; -1.0e10 for an id outside the id count.
    float get_log_prob(int id) override;
    bool get_best_id(int& id, float& score) override;
    bool advance_frame() override;
    StatusCode read_frame(float* out, bool blocking, DataStatus* status) override;
    bool is_data_always_valid() const override { return false; }
    bool has_internal_buffer() const override { return false; }
    void release_frames_internal(int /*count*/) override {}
    bool set_frame_index(int frame) override;
    bool open_segment(ParamSet const& params) override;
    void close_segment() override {}

    RLabelBQ& get_labeler() { return *labelerM; }
    FrameBuffer<short>& get_rank_buffer() { return *rankBufferM; }
    FrameBuffer<float>& get_score_buffer() { return *scoreBufferM; }
    int get_labelled_frames() const { return iLabelledM; }
    int get_list_length() const { return iListLengthM; }
    int get_rank_no_thrsh() const { return iRankNoThrshM; }
    double get_ac_weight() const { return dWeightM; }
    // The log-probability of rank r (r < id count).
    float get_rank_log_prob(int r) const { return rankTableM[size_t(r)]; }

private:
    // Labels input frames until frame is labelled: 1 when it is, 0 when the
    // input has to wait, -1 at the end of the input, -2 on an error.
    StatusCode compute_data(int frame, bool blocking);
    // Labels the frames of the current block and stores them.
    bool store_block(bool ended);
    // Loads the leaf table of a labelled frame.
    void set_leaf_probs(int frame);
    // Marks the buffers finished.
    void finish();
    void trace_exit(char const* what, int rc, DataStatus const* status, bool early) const;

    // Construction succeeded.
    bool fReadyM;
    int iFrameIndexM;
    int iLastPreparedM;
    bool fFinishedM;
    FrontEndItf<float>* inputM;
    int iInputDimM;
    // The frames of the current block, row after row, and their statuses.
    std::vector<float> blockM;
    DataStatus aBlockStatusM[cBlockSizeM];
    int iBlockFillM;
    int iLastOkRowM;
    std::unique_ptr<RLabelBQ> labelerM;
    std::unique_ptr<FrameBuffer<short>> rankBufferM;
    std::unique_ptr<FuserAssist<short, float>> rankStreamM;
    std::unique_ptr<FrameBuffer<float>> scoreBufferM;
    std::unique_ptr<ObsModelLogProbItf> viewM;
    // The labeler's output for a block: list-length ids and scores and the
    // speech and silence values of each frame.
    std::vector<short> blockRanksM;
    std::vector<float> blockScoresM;
    std::vector<float> blockSpdetM;
    // Rows of the current block whose scores the labeler wrote straight
    // into the score buffer.
    int scoresStoredM;
    int iLabelledM;
    // A view of "rank_prob_file", turned into log-probabilities in place.
    KadoLx::vector<float> rankTableM;
    std::vector<float> leafTableM;
    int iBestIdM;
    float fBestScoreM;
    double dWeightM;
    int iListLengthM;
    int iRankNoThrshM;
    int iIdCountM;
    int iSpdetSizeM;
    ObjectBuilderHandle* pRankProbHandleM;
    std::unique_ptr<FrameBuffer<float>> spdetBufferM;
};

}  // namespace Kado

#endif
