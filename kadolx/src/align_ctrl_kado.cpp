/*
 * Aligns a recognised utterance with its audio frames. After init() has built a state graph, a
 * graph builder and an aligner, the caller opens a segment, sets pResultM and pDictionaryM, and
 * calls compute(). That turns the result into a graph, aligns the frames of hypothesis 0 against
 * it and leaves the path readable through pStatePostM. The graph, builder and aligner are owned
 * here; the models, result and dictionary are not deleted. Failures and standard exceptions come
 * back as a message in errorInfoM with false or statusErrE.
 */
#include "align_ctrl_kado.h"

#include <algorithm>
#include <exception>
#include <new>

#include "logger_kado.h"
#include "printf_kado.h"

namespace Kado {

namespace {

// Type name passed to find_ptr() with the key. The answer is cast to this same type, so the text
// and the cast must change together.
char const kAcModelC[] = "Kado::AcModelItf<float>*";

}  // namespace

AlignCtrl::~AlignCtrl() { release(); }

// The aligner goes before the graph it was constructed with. pStatePostM is a second pointer to
// the aligner, so it is cleared and not deleted. With the pointers null, a repeated call does
// nothing and ready() answers false.
void AlignCtrl::release()
{
    delete pAlignerM;
    pAlignerM = nullptr;
    pStatePostM = nullptr;
    delete pGraphBuilderM;
    pGraphBuilderM = nullptr;
    delete pStateGraphM;
    pStateGraphM = nullptr;
}

bool AlignCtrl::init(ParamSet const& params, ObsModelItf<float>* obs)
{
    try {
        // A false answer or a caught exception falls through to release(), so a half-built set of
        // objects does not survive. bad_alloc has to be caught ahead of std::exception, its base
        // class, to keep its own error code.
        if (init_sub(params, obs)) return true;
    } catch (std::bad_alloc const&) {
        KADO_SET_ERROR(errorInfoM, "AlignCtrl::init(): out of memory", errorNoMemoryE);
    } catch (std::exception const& e) {
        KADO_SET_ERROR(errorInfoM, e.what(), errorGenericE);
    }
    release();
    return false;
}

bool AlignCtrl::init_sub(ParamSet const& params, ObsModelItf<float>* obs)
{
    release();
    pObsModelM = obs;
    pAcModelM =
        static_cast<AcModelItf<float>*>(params.find_ptr("acmodelitf", kAcModelC, pAcModelM));
    if (!pAcModelM) {
        KADO_SET_ERROR(errorInfoM, "Failed to get ac_model_itf.", errorInvalidValueE);
        return false;
    }
    pStateGraphM = new StateGraphKado();
    pGraphBuilderM = new StateGraphBuilder();
    // With the wildcard entries: an engine publishes its object builders,
    // through which the transducer's objects are read, only as "*." keys.
    ParamSet const builderParams(params, "StateGraphBuilder", true);
    int const answer = pGraphBuilderM->init_transducer(builderParams);
    if (answer != 0) {
        // A builder without its transducer cannot make a graph.
        KADO_SET_ERROR(errorInfoM,
                       SPrintf("Failed to load the baseform transducer of the state graph "
                               "builder (%d).")
                           << answer,
                       answer);
        return false;
    }
    ParamSet const alignerParams(params, "StatePost", false);
    // The aligner keeps working on this one graph object, which compute_sub() refills in place for
    // each utterance. Replacing pStateGraphM would therefore mean building a new aligner too.
    pAlignerM = new StatePost<StateGraphKado>(alignerParams, pStateGraphM, pObsModelM);
    pStatePostM = pAlignerM;
    startFrameM = 0;
    return true;
}

bool AlignCtrl::ready()
{
    if (pAlignerM && pGraphBuilderM && pStateGraphM) return true;
    KADO_SET_ERROR(errorInfoM, "The alignment control was not initialised.", errorStepFailedE);
    return false;
}

bool AlignCtrl::open_segment(ParamSet const& params)
{
    if (!ready()) return false;
    try {
        ParamSet copy(params);
        copy.insert("total_frame_number", "-1");
        startFrameM = 0;
        if (!pAlignerM->open_segment(copy)) {
            KADO_COPY_ERROR(errorInfoM, pAlignerM->get_error_info(),
                            "Open segment failed for state_post in align_ctrl open_segment().");
            return false;
        }
        return true;
    } catch (std::exception const& e) {
        KADO_SET_ERROR(errorInfoM, e.what(), errorGenericE);
    }
    return false;
}

void AlignCtrl::close_segment()
{
    if (pAlignerM) pAlignerM->close_segment();
}

// Both flags are ignored. Success is reported as statusEofE, so callers test for statusErrE rather
// than for an OK status.
StatusCode AlignCtrl::compute(bool, bool)
{
    if (!ready()) return statusErrE;
    try {
        StatusCode const answer = compute_sub();
        // A failed compute leaves no alignment behind: a caller that read
        // the aligner anyway would take the previous result's frames.
        if (answer == statusErrE) pAlignerM->close_segment();
        return answer;
    } catch (std::bad_alloc const&) {
        KADO_SET_ERROR(errorInfoM, "AlignCtrl::compute(): out of memory", errorNoMemoryE);
    } catch (std::exception const& e) {
        KADO_SET_ERROR(errorInfoM, e.what(), errorGenericE);
    }
    // Reached after a caught exception. ready() has already shown that the aligner exists, so no
    // null test is needed here.
    pAlignerM->close_segment();
    return statusErrE;
}

StatusCode AlignCtrl::compute_sub()
{
    if (!pResultM || !pDictionaryM) {
        KADO_SET_ERROR(errorInfoM, "Dictionary or result pointer was null.", errorNoneE);
        return statusErrE;
    }
    if (pResultM->get_hyp_count() < 1) {
        KADO_SET_ERROR(errorInfoM, "No results.", errorNoneE);
        return statusErrE;
    }
    TransModelItf<float>* trans = pAcModelM->get_trans_model();
    if (!trans) {
        KADO_SET_ERROR(errorInfoM, "Failed to get transtion model interface.", errorNoneE);
        return statusErrE;
    }
    if (!pGraphBuilderM->build_from_lexemes(pStateGraphM, pResultM, pDictionaryM, trans)) {
        // Aligning against the previous utterance's graph would give a
        // wrong alignment: the utterance is skipped.
        KADO_COPY_ERROR(errorInfoM, pGraphBuilderM->get_error_info(),
                        "State graph building failed prior to computing alignments.");
        return statusErrE;
    }
    // The aligner keeps a completed alignment of the same frames whatever
    // graph it was made on: a graph of other alloarcs must be aligned
    // afresh, not answered with the previous hypothesis's states.
    KadoLx::vector<short> const& arcs = pGraphBuilderM->alloarcsM;
    // The four-iterator form compares lengths too: arcs {3, 8} against {3, 8, 5} count as changed.
    // The new arcs are stored before the alignment has succeeded, which holds up because compute()
    // closes the segment on failure and leaves no older alignment to match them.
    if (!std::equal(alignedArcsM.begin(), alignedArcsM.end(), arcs.begin(), arcs.end())) {
        pAlignerM->close_segment();
        alignedArcsM.assign(arcs.begin(), arcs.end());
    }
    // Frame i of the alignment is frame startFrameM + i of the observation model;
    // BackGroundConfidence rewinds its models to this value.
    startFrameM = pResultM->get_start_frame(0);
    ParamSet frames;
    frames.insert("obs_model_start_frame", startFrameM);
    frames.insert("end_frame", pResultM->get_end_frame(0));
    if (!pAlignerM->set_params(frames)) {
        KADO_COPY_ERROR(errorInfoM, pAlignerM->get_error_info(),
                        "State posterior set params failed prior to computing alignments.");
        return statusErrE;
    }
    if (pAlignerM->compute(false, true) == statusErrE) {
        KADO_COPY_ERROR(errorInfoM, pAlignerM->get_error_info(),
                        "Computation of alignments failed for align_ctrl.");
        return statusErrE;
    }
    if (GetLogLevelG() == DEBUG) {
        std::string line = "State posteriors (best path) : ";
        int const n = pAlignerM->get_frame_count();
        for (int i = 0; i < n; ++i) {
            // Item 0 exists only when the frame has items, so a frame without them is printed with
            // -1 for both ids.
            bool const speech = pAlignerM->get_item_count(i) > 0;
            line += (SPrintf("(frame %d, %d, %d) ")
                     << i << (speech ? pAlignerM->get_state_id(i, 0) : -1)
                     << (speech ? pAlignerM->get_obs_id(i, 0) : -1))
                        .str();
        }
        Logger& log = *getLogger();
        KADO_TRACE(log, DEBUG, line);
    }
    return statusEofE;
}

}  // namespace Kado
