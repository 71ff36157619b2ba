// The Viterbi aligner: assigns the frames of one utterance to the states of
// a state graph by a frame-synchronous Viterbi search over the observation
// model's leaf scores, with an optional log beam and top-N pruning, then a
// back-trace from the best final state.  Silence frames are kept in the
// frame count but take no state.  Instead of aligning, it can read an
// alignment from a file, and it can write the one it computed.
//
// Parameters ("alignment_algorithm" "viterbi", "fwbw"/"fwdbwd", "uniform" or
// "fromfile"; "viterbi_log_beam", "viterbi_top_N", "obs_model_start_frame",
// "end_frame" (the frame after the last one), "begin_state", "end_state",
// "alignment_input_file", "force_state_graph_realign",
// "alignment_output_file").  Forward-backward and uniform alignment are
// names only: selecting them fails.
#ifndef KADO_STATE_POSTERIORS_ALPHA_IMPL_KADO_H
#define KADO_STATE_POSTERIORS_ALPHA_IMPL_KADO_H

#include <cfloat>
#include <string>
#include <vector>

#include "binary_io_kado.h"
#include "obs_model_itf_kado.h"
#include "state_graph_builder_kado.h"
#include "state_posteriors_kado.h"
#include "vector_kadolx.h"

namespace Kado {

// One Viterbi hypothesis at a speech frame.
template <class I, class S>
struct BackPtr {
    I state = -1;
    I prev = -1;  // index in the previous speech frame's list; -1 at the first
    S score = -FLT_MAX;
};

// Descending score.
template <class I, class S>
struct bpCmp {
    bool operator()(BackPtr<I, S> const& a, BackPtr<I, S> const& b) const
    {
        return a.score > b.score;
    }
};

template <class G>
class StatePost : public StatePosteriorsCtrl<float> {
public:
    // One item of a speech frame.
    struct AlignElem {
        int state = -1;
        int obs = -1;
        float unused1 = 0.0f;
        float unused2 = 0.0f;
        float prob = 0.0f;
        float score = -FLT_MAX;
    };
    // The items of one speech frame.
    struct AlignList {
        KadoLx::vector<AlignElem> items;
        int frame = -1;  // observation-model frame of the speech frame
    };
    typedef BackPtr<int, float> BP;

    // Neither the graph nor the model is owned.
    StatePost(ParamSet const& params, G* graph, ObsModelItf<float>* obsModel);
    ~StatePost() override;

    // The read face; 0 <= frame < get_frame_count(), 0 <= item < that
    // frame's item count.
    int get_frame_count() const override;
    int get_item_count(int frame) const override;
    int get_obs_id(int frame, int item) const override;
    int get_state_id(int frame, int item) const override;
    float get_prob(int frame, int item) const override;
    DataStatus get_data_status(int frame) const override;

    bool open_segment(ParamSet const& params) override;
    void close_segment() override;
    StatusCode compute(bool oneStep, bool blocking) override;

    // Reads the keys at construction (never fails).
    bool set_params_construct(ParamSet const& params);
    // Reads the keys for the next compute; false when "fromfile" lacks its
    // input file.  Keeps a completed alignment of the same frame range.
    bool set_params(ParamSet const& params);

    bool viterbi_step(bool blocking, StatusCode& status, DataStatus* word);
    bool viterbi_forward_step();
    bool viterbi_backtrace_step();
    bool fwbw();
    bool state_graph_realign();

    // Alignment files.  The writer stores the current alignment in the given
    // byte order with header's entries; the reader replaces the alignment by
    // the file's.  Both answer false with the reason in info; neither throws.
    bool write_file_kado(std::string const& path, EndianType endian, ParamSet const* header,
                         ErrorInfo* info);
    bool read_file_kado(std::string const& path, ParamSet* header, ErrorInfo* info);

    // Bytes of back-pointer storage held for the current alignment.
    size_t get_backpointer_bytes() const;

    // --- members
    G* pStateGraphM;
    ObsModelItf<float>* pObsModelM;
    int algorithmM;  // -1 unknown, 0 uniform, 1 forward-backward, 2 Viterbi, 3 file
    std::string algorithmNameM;
    float viterbiLogBeamM;
    int viterbiTopNM;
    int fwbwForwardTopNM;
    int fwbwBackwardTopNM;
    int obsFrameM;
    int endFrameM;
    int beginStateM;
    int endStateM;
    int stateCountM;
    int rangeStateCountM;
    int leafCountM;
    int numFrameM;
    std::vector<int> real2spM;
    std::vector<int> sp2realM;
    std::vector<AlignList> pathM;
    std::vector<std::vector<BP>> bpArrayM;  // first bpUsedM lists are in use
    std::vector<int> stateToBpM;
    std::vector<float> leafLogProbM;
    std::vector<char> leafScoredM;
    float bestScoreM;
    float pathScoreM;
    std::string alignmentTypeM;
    bool pathRealignedM;
    std::string inputFileM;
    std::string outputFileM;
    bool forceRealignM;
    bool writeOutputM;
    bool validM;
    bool checkPendingM;
    bool resetPendingM;
    bool firstSpeechFrameM;
    bool endFrameReachedM;
    bool endOfDataM;
    // The stored alignment ran to its end: only then may it be reused.
    bool completeM;
    ErrorInfo fileErrorM;

private:
    void reset_alignment();
    void read_algorithm(ParamSet const& params);
    bool check_graph();
    void mark_invalid(DataStatus* word) const;
    bool read_file_sub(std::string const& path, ParamSet* header, ErrorInfo* info);
    bool write_file_sub(std::string const& path, EndianType endian, ParamSet const* header,
                        ErrorInfo* info);

    size_t bpUsedM;                     // lists of bpArrayM in use (the others keep their storage)
    std::vector<AlignList> pathSpareM;  // lists of earlier paths, for their storage
};

}  // namespace Kado

#endif
