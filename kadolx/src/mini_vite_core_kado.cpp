/*
 * Runs a beam search over one arc graph, with frame scores shared through shareM so that other
 * searches can prune against them. init sets defaults, reads parameters, fetches the transition
 * scores and loads the graph, and start_utterance empties the active list. connect then puts the
 * start state on that list with a trace record to continue from, AdvanceFrame extends and prunes
 * it, and get_final looks for the exit state.
 */
#include "mini_vite_core_kado.h"

#include "printf_kado.h"

namespace Kado {

MiniViteCore::MiniViteCore() : ViteSearchBase("MiniViteCore"), miniEntryScoreM(0.0f)
{
    extendExternalArcsM = true;
    printExtensionsM = true;
}

MiniViteCore::~MiniViteCore()
{
    delete_vocab();
    if (loggerM) {
        KADO_TRACE(*loggerM, DEBUG, SPrintf("Total frames  %ld") << static_cast<long>(frameCountM));
        double const perFrame = frameCountM > 0 ? succCountSumM / frameCountM : 0.0;
        KADO_TRACE(*loggerM, DEBUG, SPrintf("Active states per frame: %.2f") << perFrame);
    }
}

int MiniViteCore::init(ParamSet const& params, AcModelItf<float>* acModel, ViteCoreShareData& share,
                       Logger& logger, ArcGraph* graph)
{
    // The defaults must come before set_params, which falls back on the current members: a
    // parameter missing from the set keeps the value given here.
    miniEntryScoreM = -1.0f;
    beamM = 6.0;
    wordBeamM = 6.0;
    maxActiveStatesM = 1000;
    debugLevelM = 0;
    set_params(params);

    shareM = &share;
    virtMapM = share.virtMap;
    arenaM = share.chunkAlloc;
    loggerM = &logger;
    frameCountM = 0;
    succCountSumM = 0.0;
    utteranceCountM = 0;

    TransModelItf<float>* trans = acModel ? acModel->get_trans_model() : nullptr;
    selfLoopLogProbM = trans ? trans->get_elem_log_probs(0) : nullptr;
    forwardLogProbM = trans ? trans->get_elem_log_probs(1) : nullptr;
    if (!selfLoopLogProbM || !forwardLogProbM) return 0;
    return load_vocab(graph);
}

int MiniViteCore::set_params(ParamSet const& params)
{
    maxActiveStatesM = params.find_int("mini_max_active_states", maxActiveStatesM);
    beamM = params.find_float("mini_max_beam_size", beamM);
    debugLevelM = params.find_int("debug_level", debugLevelM);
    wordBeamM = params.find_float("word_beam", wordBeamM);
    miniEntryScoreM = static_cast<float>(params.find_float("entry_score", miniEntryScoreM));
    beamFloatM = static_cast<float>(beamM);
    wordBeamFloatM = static_cast<float>(wordBeamM);
    // A limit below 20 is raised, so a request for 5 active states runs with 20.
    if (maxActiveStatesM < 20) maxActiveStatesM = 20;
    return 1;
}

int MiniViteCore::load_vocab(ArcGraph* graph)
{
    attach_graph(graph);
    size_search_space(false);
    allocate_search_space();
    return 1;
}

void MiniViteCore::start_utterance()
{
    listCountM = 0;
    emittingCountM = 0;
    activeCountM = 0;
    firstFrameM = -1;
    bestScoreM = kNoScore;
    bestWordEndScoreM = kNoScore;
    bestWordEndIndexM = 0;
}

// Only the last active entry is compared with the start state. If it is the start state, it takes
// the new score and record only when the score is strictly higher, so a tie keeps the older
// history. With an entry score of -1 a record at -10 enters at -11.
void MiniViteCore::connect(TraceBackStruct* record)
{
    int32_t const entry = graphM->start_state();
    float const score = miniEntryScoreM + record->score;
    int32_t const last = activeCountM - 1;
    if (last >= 0 && curStateM[last] == entry) {
        if (score > curScoreM[last]) {
            KADO_TRACE(getLogger(), DEBUG,
                       SPrintf("MiniViteCore::connect() reactivated state %d") << entry);
            curScoreM[last] = score;
            curTraceM[last] = record;
        }
        return;
    }
    KADO_TRACE(getLogger(), DEBUG, SPrintf("MiniViteCore::connect() activated state %d") << entry);
    listCountM = activeCountM;
    append_entry(entry, -1, score, record);
    activeCountM = listCountM;
}

int MiniViteCore::AdvanceFrame(ObsModelItf<float>* obs, int frame)
{
    if (activeCountM == 0) return 0;
    if (firstFrameM == -1) firstFrameM = frame;
    float best = shareM->frameBest;
    float const enterThreshold = shareM->prevFrameBest - beamFloatM;
    KADO_TRACE(getLogger(), DEBUG,
               SPrintf("MiniViteCore::Advance frame t: %d nact: %d max: %.3f")
                   << frame << activeCountM << static_cast<double>(best));
    best = extend_entries(obs, best, enterThreshold);
    // The shared best is only ever raised here, so a better score from another search in the same
    // frame survives.
    if (best > shareM->frameBest) shareM->frameBest = best;
    float const threshold = prune_successors(best, frame);
    float wordThreshold = threshold;
    // The tighter of the two limits applies to word ends: with best -100, threshold -106 and a
    // word beam of 4, the limit becomes -104.
    if (best - wordBeamFloatM > wordThreshold) wordThreshold = best - wordBeamFloatM;
    enter_word_ends(wordThreshold);
    bestWordEndScoreM = kNoScore;
    bestWordEndIndexM = 0;
    PropagateNulls(wordThreshold);
    ++frameCountM;
    if (debugLevelM > 0) print_list(frame, false);
    lastFrameM = frame;
    return 0;
}

bool MiniViteCore::get_final(float& score, TraceBackStruct*& record)
{
    if (graphM->nfinals() < 1) return false;
    int32_t const exit = graphM->final_state(0);
    // The scan covers the active entries from emittingCountM on, and masks each state first so
    // that flag bits outside kStateMask do not hide a match.
    for (int32_t i = emittingCountM; i < activeCountM; ++i) {
        if (static_cast<int32_t>(static_cast<uint32_t>(curStateM[i]) & kStateMask) != exit)
            continue;
        score = curScoreM[i];
        record = curTraceM[i];
        return true;
    }
    return false;
}

void MiniViteCore::delete_vocab()
{
    if (loggerM)
        KADO_TRACE(
            *loggerM, VERBOSE,
            SPrintf("MiniViteCore: used search space size:  current %d, succ %d , %d bytes\n")
                << capacityM << succCapacityM
                << static_cast<int>(16 * (int64_t(capacityM) + succCapacityM)));
    release_search_space();
    nStatesM = 0;
    nNullStatesM = 0;
}

}  // namespace Kado
