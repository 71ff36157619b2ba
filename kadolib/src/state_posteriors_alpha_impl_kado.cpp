/*
 * Aligns the frames of an utterance to the states of a graph with a Viterbi search, or takes the
 * alignment from a file. open_segment reads the parameters and resets, compute drives viterbi_step
 * frame by frame, and the back-trace at the end fills the path that the read methods serve.
 * Forward steps leave one list of back pointers per speech frame, and two maps translate between
 * observed frames and speech frames, because silence takes no part in the search. Resets are lazy:
 * flags request the graph check and the clearing of tables, and the next compute carries them out.
 * The read methods give real answers once validM is set.
 */
#include "state_posteriors_alpha_impl_kado.h"

#include <algorithm>
#include <cctype>

#include "logger_kado.h"
#include "printf_kado.h"

namespace Kado {

namespace {

// The names are compared in lower case, so the caller lowers them first. An unknown name gives -1,
// which is stored without complaint and refused later by open_segment or compute.
int AlgorithmCode(std::string const& name)
{
    if (name == "viterbi") return 2;
    if (name == "fwbw" || name == "fwdbwd") return 1;
    if (name == "uniform") return 0;
    if (name == "fromfile") return 3;
    return -1;
}

std::string Lower(std::string text)
{
    for (char& c : text)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The first speech frame's list, one hypothesis per initial state, in the
// graph's order among equal scores.  A short list (a graph of the builder
// has one initial state) is sorted in place: the library's stable sort
// takes a buffer from the heap at every utterance.
void SortFirstList(std::vector<BackPtr<int, float>>& list)
{
    bpCmp<int, float> const before;
    if (list.size() > 32) {
        std::stable_sort(list.begin(), list.end(), before);
        return;
    }
    for (auto it = list.begin(); it != list.end(); ++it)
        std::rotate(std::upper_bound(list.begin(), it, *it, before), it, it + 1);
}

}  // namespace

// The defaults describe a Viterbi search without beam or top-N cut, and the parameters then
// override them. algorithmM and algorithmNameM must name the same algorithm. The pending flags
// start as true, so the first compute checks the graph and sizes the tables.
template <class G>
StatePost<G>::StatePost(ParamSet const& params, G* graph, ObsModelItf<float>* obsModel)
    : pStateGraphM(graph),
      pObsModelM(obsModel),
      algorithmM(2),
      algorithmNameM("viterbi"),
      viterbiLogBeamM(0.0f),
      viterbiTopNM(0),
      fwbwForwardTopNM(200),
      fwbwBackwardTopNM(20),
      obsFrameM(0),
      endFrameM(-1),
      beginStateM(0),
      endStateM(-1),
      stateCountM(0),
      rangeStateCountM(0),
      leafCountM(0),
      numFrameM(0),
      bestScoreM(-FLT_MAX),
      pathScoreM(-FLT_MAX),
      alignmentTypeM("not_defined"),
      pathRealignedM(false),
      forceRealignM(false),
      writeOutputM(false),
      validM(false),
      checkPendingM(true),
      resetPendingM(true),
      firstSpeechFrameM(true),
      endFrameReachedM(false),
      endOfDataM(false),
      completeM(false),
      bpUsedM(0)
{
    set_params_construct(params);
}

// The graph and the observation model belong to the caller and are not freed here; they must
// outlive their use by this object.
template <class G>
StatePost<G>::~StatePost()
{}

// --- the read face

template <class G>
int StatePost<G>::get_frame_count() const
{
    // While no alignment is valid the count is -1, so a caller that computes step by step can tell
    // from it whether the alignment has finished.
    return validM ? numFrameM : -1;
}

// Answers -2 without a valid alignment and -1 for a silence frame; otherwise real2spM leads to the
// frame's entry in the path. With real2spM holding -1, 0, 1, frame 0 answers -1 and frame 2 reads
// path entry 1. The frame counts from the first observed one and must lie below get_frame_count().
// The other item getters follow the same scheme.
template <class G>
int StatePost<G>::get_item_count(int frame) const
{
    if (!validM) return -2;
    int const sp = real2spM[size_t(frame)];
    if (sp < 0) return sp;
    return int(pathM[size_t(sp)].items.size());
}

template <class G>
int StatePost<G>::get_obs_id(int frame, int item) const
{
    if (!validM) return -2;
    int const sp = real2spM[size_t(frame)];
    if (sp < 0) return sp;
    return pathM[size_t(sp)].items[size_t(item)].obs;
}

template <class G>
int StatePost<G>::get_state_id(int frame, int item) const
{
    if (!validM) return -2;
    int const sp = real2spM[size_t(frame)];
    if (sp < 0) return sp;
    return pathM[size_t(sp)].items[size_t(item)].state;
}

template <class G>
float StatePost<G>::get_prob(int frame, int item) const
{
    if (!validM) return -2.0f;
    int const sp = real2spM[size_t(frame)];
    // The codes -1 and -2 come back as floats and cannot be confused with the 1.0 that the
    // back-trace stores.
    if (sp < 0) return float(sp);
    return pathM[size_t(sp)].items[size_t(item)].prob;
}

template <class G>
DataStatus StatePost<G>::get_data_status(int frame) const
{
    if (!validM) return DataStatus(dataInvalidE);
    int const sp = real2spM[size_t(frame)];
    if (sp == -1) return DataStatus(dataSilenceE);
    if (sp >= 0) return DataStatus(dataOkE);
    return DataStatus(dataInvalidE);
}

// --- parameters

template <class G>
void StatePost<G>::read_algorithm(ParamSet const& params)
{
    algorithmNameM = Lower(params.find_string("alignment_algorithm", algorithmNameM));
    algorithmM = AlgorithmCode(algorithmNameM);
    // The settings of the chosen algorithm alone are read; those of the other one keep their
    // values. A beam or a top N of 0 switches that cut off.
    if (algorithmM == 2) {
        viterbiLogBeamM = float(params.find_float("viterbi_log_beam", viterbiLogBeamM));
        viterbiTopNM = params.find_int("viterbi_top_N", viterbiTopNM);
    } else if (algorithmM == 1) {
        fwbwForwardTopNM = params.find_int("fwbw_forward_topN", fwbwForwardTopNM);
        fwbwBackwardTopNM = params.find_int("fwbw_backward_topN", fwbwForwardTopNM);
    }
}

// Needs no reset at its end, because the constructor has already set the flags that request one.
template <class G>
bool StatePost<G>::set_params_construct(ParamSet const& params)
{
    read_algorithm(params);
    obsFrameM = params.find_int("obs_model_start_frame", 0);
    endFrameM = params.find_int("end_frame", -1);
    beginStateM = params.find_int("begin_state", 0);
    endStateM = params.find_int("end_state", -1);
    return true;
}

// Sets flags and leaves the tables alone. Their sizes depend on the state range and the number of
// leaves, which check_graph determines later, so viterbi_step clears them at the first frame.
template <class G>
void StatePost<G>::reset_alignment()
{
    bestScoreM = -FLT_MAX;
    checkPendingM = resetPendingM = firstSpeechFrameM = true;
    endFrameReachedM = endOfDataM = false;
    validM = false;
    completeM = false;
}

// Reads the settings of a segment and decides whether the finished alignment can answer again or
// has to be given up. obsFrameM is also the running frame position of the search, so this call
// moves it back to the start.
template <class G>
bool StatePost<G>::set_params(ParamSet const& params)
{
    read_algorithm(params);
    if (algorithmM == 3) {
        inputFileM = params.find_string("alignment_input_file", std::string());
        forceRealignM = params.find_bool("force_state_graph_realign", false);
        if (inputFileM.empty()) {
            KADO_SET_ERROR(this->errorInfoM,
                           SPrintf("Input alignment filename is empty (%s) while reading "
                                   "alignment from file is required.")
                               << inputFileM,
                           errorStepFailedE);
            return false;
        }
    } else {
        inputFileM.clear();
    }
    outputFileM = params.find_string("alignment_output_file", std::string());
    writeOutputM = !outputFileM.empty();
    beginStateM = 0;
    endStateM = -1;
    obsFrameM = params.find_int("obs_model_start_frame", 0);
    int e = params.find_int("end_frame", -1);
    // Turns a positive end, which is exclusive, into the index of the last frame: 100 becomes 99.
    // The values 0 and -1 stay as they are, and -1 means to run to the end of the data.
    if (e > 0) e = e - 1;
    // The first speech frame stands in for the start of the old range, so an alignment that began
    // with silence does not match and is computed again.
    int const firstSpeech = sp2realM.empty() ? -1 : sp2realM.front();
    // Only an alignment that ran to its end answers again.
    if (completeM && e == endFrameM && firstSpeech == obsFrameM) {
        validM = true;
    } else {
        reset_alignment();
    }
    endFrameM = e;
    beginStateM = params.find_int("begin_state", 0);
    // Read anew at each call because check_graph overwrites -1 with the last state's number; a
    // graph of another size must get its own end.
    endStateM = params.find_int("end_state", -1);
    return true;
}

// --- module operations

template <class G>
bool StatePost<G>::open_segment(ParamSet const& params)
{
    if (!set_params(params)) {
        KADO_SET_ERROR(this->errorInfoM, "Error in set_params()", errorGenericE);
        return false;
    }
    if (algorithmM < 0) {
        KADO_SET_ERROR(this->errorInfoM,
                       SPrintf("Error: invalid alignment algorithm specified (%s).valid "
                               "algorithms are \"viterbi\", \"fwdbwd\", \"uniform\" and "
                               "\"fromfile\".")
                           << algorithmNameM,
                       errorGenericE);
        return false;
    }
    if (algorithmM == 0) {
        KADO_SET_ERROR(this->errorInfoM, "Error: uniform alignments not implemented yet.)",
                       errorGenericE);
        return false;
    }
    // Reading from a file works without graph and model, so the pointers are required for the
    // searching algorithms alone.
    if (algorithmM == 1 || algorithmM == 2) {
        if (!pStateGraphM) {
            KADO_SET_ERROR(this->errorInfoM,
                           "Error: pointer to state graph object is invalid (null)", errorGenericE);
            return false;
        }
        if (!pObsModelM) {
            KADO_SET_ERROR(this->errorInfoM,
                           "Error: pointer to observation model object is invalid (null)",
                           errorGenericE);
            return false;
        }
    }
    reset_alignment();
    return true;
}

template <class G>
void StatePost<G>::close_segment()
{
    // A closed alignment is given up: the next compute of the same range
    // aligns again instead of reviving it.
    validM = false;
    completeM = false;
}

// Adds the invalid bit and leaves the other bits as they are; a null word means the caller does
// not want the status.
template <class G>
void StatePost<G>::mark_invalid(DataStatus* word) const
{
    if (word) word->set_word(word->get_word() | dataInvalidE);
}

// Verifies the graph, the model and the settings against each other and derives the state range
// and the leaf count. It runs once after each reset, and checkPendingM stays set on failure, so
// the next compute checks again. The search indexes its tables on the strength of these checks.
template <class G>
bool StatePost<G>::check_graph()
{
    ErrorInfo& err = this->errorInfoM;
    if (!pStateGraphM) {
        KADO_SET_ERROR(err, "Error: pointer to state graph object is invalid (null)",
                       errorGenericE);
        return false;
    }
    if (!pObsModelM) {
        KADO_SET_ERROR(err, "Error: pointer to observation model object is invalid (null)",
                       errorGenericE);
        return false;
    }
    stateCountM = int(pStateGraphM->statesM.size());
    if (stateCountM < 1) {
        KADO_SET_ERROR(err,
                       SPrintf("Error: number of states from state graph (%d) should be > 0.")
                           << stateCountM,
                       errorGenericE);
        return false;
    }
    KadoLx::vector<int> const& initial = pStateGraphM->get_initial_states();
    if (initial.size() < 1) {
        KADO_SET_ERROR(err,
                       SPrintf("Error: number of initial state (%d) is invalid ( i.e. < 1).")
                           << int(initial.size()),
                       errorGenericE);
        return false;
    }
    for (int s : initial) {
        if (s < 0 || s > stateCountM - 1) {
            KADO_SET_ERROR(err,
                           SPrintf("Error: initial state (%d) is invalid ( i.e. <0 or >%d).")
                               << s << (stateCountM - 1),
                           errorGenericE);
            return false;
        }
    }
    if (viterbiLogBeamM < 0) {
        KADO_SET_ERROR(err,
                       SPrintf("Viterbi log beam (%.3f) needs to be specified as an absolute "
                               "value (positive).")
                           << double(viterbiLogBeamM),
                       errorInvalidValueE);
        return false;
    }
    // Settled before the comparisons below, which need a real state number.
    if (endStateM == -1) endStateM = stateCountM - 1;
    if (endStateM > stateCountM - 1) {
        KADO_SET_ERROR(err,
                       SPrintf("Error: Ending state  (%d) is invalid ( i.e. >%d).")
                           << endStateM << (stateCountM - 1),
                       errorGenericE);
        return false;
    }
    // The range must span at least two states. A graph with a single state gets end state 0, and
    // begin state 0 then fails with 0 >= 0. An end below -1 is refused here too, unless the begin
    // state is lower still, which the next check catches.
    if (beginStateM >= endStateM) {
        KADO_SET_ERROR(err,
                       SPrintf("Error: Begin state (%d) is invalid ( i.e. >= end state (%d) ).")
                           << beginStateM << endStateM,
                       errorInvalidValueE);
        return false;
    }
    if (beginStateM < 0) {
        // The range would reach past the graph's last state: the exit of the
        // final state would count as a state of the graph.
        KADO_SET_ERROR(err,
                       SPrintf("Error: Begin state (%d) is invalid ( i.e. <0 ).") << beginStateM,
                       errorInvalidValueE);
        return false;
    }
    // Both ends count, so states 0 to 9 give 10. The search takes this number as the first
    // destination that lies outside the range.
    rangeStateCountM = endStateM - beginStateM + 1;
    leafCountM = pObsModelM->get_id_count();
    if (leafCountM < 1) {
        KADO_SET_ERROR(err,
                       SPrintf("Error: Number of leaves (%d) in observation model is invalid "
                               "(i.e. <=0).")
                           << leafCountM,
                       errorGenericE);
        return false;
    }
    // Every observation id indexes the per-leaf caches.
    for (int s = 0; s < stateCountM; ++s) {
        int const o = pStateGraphM->get_obs_id(s);
        if (o < 0 || o >= leafCountM) {
            KADO_SET_ERROR(err,
                           SPrintf("Error: observation id (%d) of state (%d) is outside the "
                                   "observation model's ids (0 .. %d).")
                               << o << s << (leafCountM - 1),
                           errorInvalidValueE);
            return false;
        }
    }
    checkPendingM = false;
    return true;
}

// Runs the alignment to its end, or for one frame when oneStep is set. A valid alignment is
// answered at once without touching the model. Reaching the end frame returns statusOkE, as an
// ordinary step does, while the end of the data returns statusEofE, so get_frame_count() is the
// better sign that a stepwise run is done.
template <class G>
StatusCode StatePost<G>::compute(bool oneStep, bool blocking)
{
    if (validM) return statusOkE;
    ErrorInfo& err = this->errorInfoM;
    if (algorithmM == 3) {
        Logger& log = *getLogger();
        KADO_TRACE(log, INFO, SPrintf("Reading alignment from file (%s)") << inputFileM);
        ParamSet header;
        fileErrorM.clear();
        if (!read_file_kado(inputFileM, &header, &fileErrorM)) {
            KADO_COPY_ERROR(err, fileErrorM,
                            SPrintf("Error while reading alignment file (%s)") << inputFileM);
            return statusErrE;
        }
        // The file's path can be used without a graph; just the forced realignment needs one,
        // which is why the pointer is tested here and not in open_segment.
        if (forceRealignM) {
            if (!pStateGraphM) {
                KADO_SET_ERROR(err, "Error: pointer to state graph object is invalid (null)",
                               errorGenericE);
                return statusErrE;
            }
            if (!state_graph_realign()) {
                KADO_ADD_INFO(err, "Realignment of state graph has failed.");
                return statusErrE;
            }
        }
        validM = true;
        return statusOkE;
    }
    if (algorithmM == 0) {
        KADO_SET_ERROR(err, "Error: uniform alignments not implemented yet.)", errorGenericE);
        return statusErrE;
    }
    if (algorithmM != 1 && algorithmM != 2) {
        KADO_SET_ERROR(err,
                       SPrintf("Error: invalid alignment algorithm specified (%s).valid "
                               "algorithms are \"viterbi\", \"fwdbwd\", \"uniform\" and "
                               "\"fromfile\".")
                           << algorithmNameM,
                       errorGenericE);
        return statusErrE;
    }
    // Has to come before the first viterbi_step, which sizes its tables from the range and the
    // leaf count found here.
    if (checkPendingM && !check_graph()) {
        completeM = false;
        return statusErrE;
    }
    if (algorithmM == 1) {
        if (!fwbw()) {
            KADO_ADD_INFO(err, "Forward-Backward failed.");
            validM = false;
            completeM = false;
            return statusErrE;
        }
    }
    StatusCode status = statusOkE;
    DataStatus word(dataInvalidE);
    for (;;) {
        if (!viterbi_step(blocking, status, &word)) {
            KADO_ADD_INFO(err, "Viterbi step failed.");
            validM = false;
            completeM = false;
            return statusErrE;
        }
        if (status == statusEofE) {
            validM = true;
            break;
        }
        if (status == statusWaitE && blocking) {
            KADO_SET_ERROR(err,
                           "Viterbi step returns statusWaitE while called with blocking option.",
                           errorStepFailedE);
            validM = false;
            completeM = false;
            return statusErrE;
        }
        if (validM || oneStep) break;
    }
    // Lets a later set_params with the same range revive this alignment; an unfinished one stays
    // excluded.
    completeM = validM;
    alignmentTypeM = algorithmNameM;
    // Without frames nothing is written. This includes the utterance for which no exit state was
    // found, because the back-trace empties real2spM then.
    if (writeOutputM && !real2spM.empty()) {
        ParamSet header;
        header.insert("alignment_algorithm", algorithmNameM);
        if (algorithmM == 2) {
            header.insert("viterbi_log_beam", double(viterbiLogBeamM));
            header.insert("viterbi_top_N", viterbiTopNM);
        } else {
            header.insert("fwbw_forward_topN", fwbwForwardTopNM);
            header.insert("fwbw_backward_topN", fwbwBackwardTopNM);
        }
        header.insert("num_frames", numFrameM);
        header.insert("num_sp_frames", int(pathM.size()));
        fileErrorM.clear();
        if (!write_file_kado(outputFileM, EvalEndian(), &header, &fileErrorM)) {
            KADO_COPY_ERROR(err, fileErrorM, "Error while writing alignments to file.");
            // The alignment in memory stays readable, but the next set_params will not revive it,
            // so the following compute aligns and writes again.
            completeM = false;
            return statusErrE;
        }
        Logger& log = *getLogger();
        KADO_TRACE(log, INFO, SPrintf(" -> Writing alignment file (%s)") << outputFileM);
    }
    return status;
}

// --- one frame

template <class G>
bool StatePost<G>::viterbi_step(bool blocking, StatusCode& status, DataStatus* word)
{
    ErrorInfo& err = this->errorInfoM;
    if (resetPendingM) {
        // The lists' item storage is kept for the next back-trace.
        for (AlignList& list : pathM) {
            pathSpareM.emplace_back();
            pathSpareM.back().items.swap(list.items);
        }
        pathM.clear();
        // Just the count goes back to 0; the lists in bpArrayM keep their memory for the next
        // utterance.
        bpUsedM = 0;
        real2spM.clear();
        sp2realM.clear();
        // An entry of -1 means that the state has no hypothesis in the current frame yet.
        stateToBpM.assign(size_t(rangeStateCountM) + 1, -1);
        leafLogProbM.assign(size_t(leafCountM), 0.0f);
        leafScoredM.assign(size_t(leafCountM), 0);
        resetPendingM = false;
    }
    if (!pObsModelM->set_frame_index(obsFrameM)) {
        status = statusErrE;
        mark_invalid(word);
        return false;
    }
    DataStatus local(dataInvalidE);
    status = pObsModelM->prep_frame(blocking, &local);
    switch (status) {
        // obsFrameM is not advanced, so the next call asks for the same frame again.
        case statusWaitE:
            mark_invalid(word);
            return true;
        case statusOkE: {
            uint32_t const bits = local.get_word();
            // Silence is tested first, so a frame that carries both bits counts as silence. It
            // gets -1 in the map and the hypotheses stay as they are; the next speech frame
            // continues from the last one.
            if (bits & dataSilenceE) {
                mark_invalid(word);
                real2spM.push_back(-1);
            } else if (!(bits & dataOkE)) {
                KADO_SET_ERROR(err,
                               SPrintf("Observed data status (%d) is not supported.") << int(bits),
                               errorStepFailedE);
                return false;
            } else {
                if (word)
                    word->set_word((word->get_word() & ~uint32_t(dataInvalidE | dataSilenceE)) |
                                   dataOkE);
                // Must precede the forward step, which takes its position from the size of
                // sp2realM. sp2realM stores the model's frame number, whereas real2spM counts from
                // the start frame. Starting at frame 10 with speech, silence, speech gives
                // sp2realM 10, 12 and real2spM 0, -1, 1.
                sp2realM.push_back(obsFrameM);
                real2spM.push_back(int(sp2realM.size()) - 1);
                if (!viterbi_forward_step()) {
                    mark_invalid(word);
                    KADO_ADD_INFO(err, "Viterbi step call to forawrd step is not sucessful.");
                    return false;
                }
                if (word) word->set_word(bits);
            }
            obsFrameM += 1;
            // endFrameM is the last frame to use: with 99, frame 99 is processed, obsFrameM
            // becomes 100 and the back-trace starts.
            if (endFrameM != -1 && obsFrameM > endFrameM) endFrameReachedM = true;
            if (endFrameReachedM) {
                if (!viterbi_backtrace_step()) {
                    KADO_ADD_INFO(err, "Viterbi backtrace step failed.");
                    mark_invalid(word);
                    return false;
                }
                mark_invalid(word);
                validM = true;
            }
            numFrameM = int(real2spM.size());
            return true;
        }
        case statusEofE:
            // Data that stop before the requested end are a failure. With endFrameM 99, an end
            // reported at frame 98 fails and one at frame 99 is accepted.
            if (endFrameM != -1 && obsFrameM < endFrameM) return false;
            endOfDataM = true;
            // Pure silence is a valid result with an empty path: the frame count is that of the
            // observed frames, and each of them answers -1.
            if (sp2realM.empty()) {
                Logger& log = *getLogger();
                KADO_TRACE(log, WARNING,
                           SPrintf("No speech frame observed among (%d) frames in utterance")
                               << int(real2spM.size()));
                mark_invalid(word);
                validM = true;
                numFrameM = int(real2spM.size());
                return true;
            }
            if (!viterbi_backtrace_step()) {
                KADO_ADD_INFO(err, "Viterbi backtrace step failed.");
                mark_invalid(word);
                return false;
            }
            mark_invalid(word);
            validM = true;
            numFrameM = int(real2spM.size());
            return true;
        case statusErrE:
            KADO_COPY_ERROR(err, pObsModelM->get_error_info(),
                            SPrintf("Viterbi step called prep_frame for frame (%d) which was not "
                                    "succesfull.")
                                << obsFrameM);
            mark_invalid(word);
            return false;
        default:
            KADO_SET_ERROR(err, "Status code not supported.", errorStepFailedE);
            return false;
    }
}

// --- the recursion

template <class G>
bool StatePost<G>::viterbi_forward_step()
{
    ErrorInfo& err = this->errorInfoM;
    size_t const n = sp2realM.size();
    if (n == 0) {
        KADO_SET_ERROR(err, "No speech frame has been observed yet", errorInvalidValueE);
        return false;
    }
    G const& graph = *pStateGraphM;
    if (firstSpeechFrameM) {
        if (n != 1) {
            KADO_SET_ERROR(err, "We should have seen only one speech frame.", errorInvalidValueE);
            return false;
        }
        bestScoreM = -FLT_MAX;
        if (bpArrayM.empty()) bpArrayM.resize(1);
        bpUsedM = 1;
        std::vector<BP>& list = bpArrayM[0];
        list.clear();
        auto add = [&](int s) {
            BP bp;
            bp.state = s;
            bp.prev = -1;
            bp.score = pObsModelM->get_log_prob(graph.get_obs_id(s));
            list.push_back(bp);
            bestScoreM = std::max(bestScoreM, bp.score);
        };
        // A positive begin state replaces the graph's initial states as the single start.
        if (beginStateM <= 0) {
            for (int s : graph.get_initial_states())
                add(s);
        } else {
            add(beginStateM);
        }
        // The order is needed just for the top-N cut at the next frame, so without that cut the
        // sort is saved.
        if (viterbiTopNM > 0) SortFirstList(list);
        firstSpeechFrameM = false;
        return true;
    }

    size_t const p = n - 2;
    size_t const c = n - 1;
    // Growing bpArrayM can move the lists, so it has to happen before the references prev and cur
    // are taken.
    if (bpArrayM.size() < n) bpArrayM.resize(n);
    bpUsedM = n;
    std::vector<BP>& prev = bpArrayM[p];
    std::vector<BP>& cur = bpArrayM[c];
    cur.clear();
    // The entries the previous frame set go back to none: they are those of
    // its list's states (the tables are cleared whole with the alignment),
    // so a frame costs its hypotheses, not the graph's states.  Before the
    // top-N cut, which drops some of them.
    for (BP const& h : prev) {
        // The first list may hold an initial state beyond the range, since check_graph compares
        // those with the whole graph; it has no entry in the table.
        if (h.state < 0 || size_t(h.state) >= stateToBpM.size()) continue;
        stateToBpM[size_t(h.state)] = -1;
        leafScoredM[size_t(graph.get_obs_id(h.state))] = 0;
    }
    // The cut comes one frame late on purpose of use: the list of the last frame stays whole, and
    // the back-trace can find an exit among all its hypotheses.
    if (viterbiTopNM > 0 && size_t(viterbiTopNM) < prev.size()) prev.resize(size_t(viterbiTopNM));
    int count = 0;
    for (size_t j = 0; j < prev.size(); ++j) {
        int const s = prev[j].state;
        float const x = prev[j].score;
        // bestScoreM is still the best score of the previous frame here. With a best of -100 and a
        // beam of 20, a hypothesis at -119 is extended and one at -121 is not.
        if (viterbiLogBeamM > 0 && x < bestScoreM - viterbiLogBeamM) continue;
        for (auto a = graph.arc_begin(s); a != graph.arc_end(s); ++a) {
            int const t = a->get_dest();
            // An arc out of the range leaves the graph and cannot carry a hypothesis into another
            // frame; the back-trace looks at such arcs once the utterance ends.
            if (t < 0 || t >= rangeStateCountM) continue;
            int& index = stateToBpM[size_t(t)];
            float const candidate = x + a->get_weight();
            if (index < 0) {
                index = count++;
                // Grows with 100 spare entries to save repeated resizing; the surplus is cut off
                // after the loop. The reference h is taken afterwards because the resize may move
                // the elements.
                if (size_t(count) > cur.size()) cur.resize(size_t(count) + 100);
                // The first arc into t makes its hypothesis whatever its
                // score: an infinite log weight or score must not leave a
                // hypothesis without a state.
                BP& h = cur[size_t(index)];
                h.state = t;
                h.prev = int(j);
                h.score = candidate;
                continue;
            }
            BP& h = cur[size_t(index)];
            // Keeps the better way into t, and on a tie the one found first. A hypothesis at -10
            // over weight -1 gives -11, so a second at -9.5 over weight -2 with -11.5 loses.
            if (candidate > h.score) {
                h.state = t;
                h.prev = int(j);
                h.score = candidate;
            }
        }
    }
    // Happens when the beam drops all hypotheses or the remaining ones have no arc inside the
    // range.
    if (count == 0) {
        KADO_SET_ERROR(err, SPrintf("No backpointer for viterbi at frame (%d).") << int(p),
                       errorInvalidValueE);
        return false;
    }
    cur.resize(size_t(count));
    float best = -FLT_MAX;
    for (BP& h : cur) {
        int const o = graph.get_obs_id(h.state);
        // States can share an observation id, so the model is asked once per id and frame. The
        // flag goes back to 0 at the start of the next step.
        if (!leafScoredM[size_t(o)]) {
            leafLogProbM[size_t(o)] = pObsModelM->get_log_prob(o);
            leafScoredM[size_t(o)] = 1;
        }
        h.score += leafLogProbM[size_t(o)];
        best = std::max(best, h.score);
    }
    // Sorting is possible here because no later frame points into cur yet. It makes the indices in
    // stateToBpM stale, but the next step resets those entries without using them.
    if (viterbiTopNM > 0) std::sort(cur.begin(), cur.end(), bpCmp<int, float>());
    bestScoreM = best;
    return true;
}

// Picks the best hypothesis of the last speech frame that can leave the graph and follows its prev
// indices back to the first frame. Finding no exit is not an error: the result is then an empty
// alignment.
template <class G>
bool StatePost<G>::viterbi_backtrace_step()
{
    ErrorInfo& err = this->errorInfoM;
    G const& graph = *pStateGraphM;
    bestScoreM = -FLT_MAX;
    size_t const n = sp2realM.size();
    // bpArrayM can still hold lists of an earlier, longer utterance, so bpUsedM and not its size
    // tells how many belong to this one.
    if (n == 0 || bpUsedM < n) {
        KADO_SET_ERROR(err,
                       SPrintf("Viterbi back trace fails because no frame was observed.  Number "
                               "of observed frames : (%d).")
                           << int(n),
                       errorInvalidValueE);
        return false;
    }
    std::vector<BP> const& last = bpArrayM[n - 1];
    int chosen = -1;
    float best = -FLT_MAX;
    for (size_t i = 0; i < last.size(); ++i) {
        int const s = last[i].state;
        for (auto a = graph.arc_begin(s); a != graph.arc_end(s); ++a) {
            int const t = a->get_dest();
            // Just a state with an arc out of the range may end the path, even if another scores
            // higher. In a chain of 3 states with scores -50 for state 1 and -60 for state 2,
            // state 2 is chosen, since its forward arc leads to 3. The weight of that arc is not
            // added.
            if (t >= 0 && t < rangeStateCountM) continue;
            if (!graph.is_state_final(s)) {
                KADO_SET_ERROR(err,
                               SPrintf("State (%d) for back pointer (%d) at frame (%d) is "
                                       "considered as a final state from transition (%d) but not "
                                       "set as final state in state graph as final state flag "
                                       "(%d) instead of true(1).")
                                   << s << int(i) << int(n - 1) << t << 0,
                               errorInvalidValueE);
                return false;
            }
            // The first candidate is taken whatever its score, so a score of minus infinity still
            // yields a path.
            if (chosen < 0 || last[i].score > best) {
                chosen = int(i);
                best = last[i].score;
            }
        }
    }
    Logger& log = *getLogger();
    if (chosen < 0) {
        pathM.clear();
        KADO_TRACE(log, WARNING,
                   SPrintf("Viterbi could not find an exit state at frame (%d).") << int(n - 1));
        KADO_TRACE(log, WARNING, std::string("Alignment will be empty for current utterance."));
        bestScoreM = -FLT_MAX;
        // With both maps empty the caller of this step sets numFrameM to 0, and no frame remains
        // that could index the empty path.
        real2spM.clear();
        sp2realM.clear();
        return true;
    }
    pathM.clear();
    pathM.reserve(n);
    for (size_t h = 0; h < n; ++h) {
        pathM.emplace_back();
        // Takes over item storage set aside at the reset, which saves an allocation per frame from
        // the second utterance on.
        if (!pathSpareM.empty()) {
            pathM.back().items.swap(pathSpareM.back().items);
            pathSpareM.pop_back();
        }
    }
    int index = chosen;
    // The test comes before the decrement, so h runs from n - 1 to 0 without wrapping below zero.
    // The first frame's prev of -1 lands in index after the last access and is never used.
    for (size_t h = n; h-- > 0;) {
        BP const& bp = bpArrayM[h][size_t(index)];
        AlignList& list = pathM[h];
        list.frame = sp2realM[h];
        list.items.resize(1);
        AlignElem& item = list.items[0];
        item = AlignElem();
        item.state = bp.state;
        item.obs = graph.get_obs_id(bp.state);
        // The path holds exactly one state per speech frame, which therefore gets the full
        // probability. The score beside it is the sum up to this frame and not the frame's own
        // share.
        item.prob = 1.0f;
        item.score = bp.score;
        index = bp.prev;
    }
    pathScoreM = best;
    KADO_TRACE(log, INFO, SPrintf("Aligned path score: (%f)") << double(pathScoreM));
    return true;
}

template <class G>
bool StatePost<G>::fwbw()
{
    KADO_SET_ERROR(this->errorInfoM, "Forward-Backward alignment not implemented yet.",
                   errorStepFailedE);
    return false;
}

// Replaces the observation ids of the read path by those the graph gives for the same states; the
// states themselves stay.
template <class G>
bool StatePost<G>::state_graph_realign()
{
    if (!pStateGraphM) return false;
    int const states = int(pStateGraphM->statesM.size());
    // All states are checked before the first id changes, so a failure leaves the path as it was
    // read. The graph's size is taken directly, because check_graph does not run for an alignment
    // from a file.
    for (AlignList& list : pathM) {
        for (AlignElem& item : list.items) {
            if (item.state < 0 || item.state >= states) {
                KADO_SET_ERROR(this->errorInfoM,
                               SPrintf("State (%d) of the read path is outside the state graph "
                                       "(%d states).")
                                   << item.state << states,
                               errorInvalidValueE);
                return false;
            }
        }
    }
    for (AlignList& list : pathM)
        for (AlignElem& item : list.items)
            item.obs = pStateGraphM->get_obs_id(item.state);
    pathRealignedM = true;
    return true;
}

template <class G>
size_t StatePost<G>::get_backpointer_bytes() const
{
    size_t bytes = 0;
    // Counts the hypotheses of the current utterance and neither spare capacity nor lists left
    // from a longer one. Lists of 5 and 7 entries give 12 times the size of BP.
    for (size_t i = 0; i < bpUsedM && i < bpArrayM.size(); ++i)
        bytes += bpArrayM[i].size() * sizeof(BP);
    return bytes;
}

// The method bodies live in this source file, so a graph type can be used elsewhere just if it is
// instantiated here.
template class StatePost<StateGraphKado>;

}  // namespace Kado
