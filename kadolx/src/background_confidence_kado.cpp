#include "background_confidence_kado.h"

#include <cmath>
#include <cstring>

#include "printf_kado.h"

namespace Kado {

namespace {

char const kGarbageSpelling[] = "$GARBAGE";

// Sets the aligner's inputs back to null when the call leaves: the local
// result they point at dies with it.
class AlignerInputs {
public:
    explicit AlignerInputs(AlignCtrl* aligner) : alignerM(aligner) {}
    ~AlignerInputs()
    {
        alignerM->pResultM = nullptr;
        alignerM->pDictionaryM = nullptr;
    }
    AlignerInputs(AlignerInputs const&) = delete;
    AlignerInputs& operator=(AlignerInputs const&) = delete;

private:
    AlignCtrl* alignerM;
};

}  // namespace

BackGroundConfidence::BackGroundConfidence(AlignCtrl* aligner, ObsModelItf<float>* searchModel,
                                           ObsModelItf<float>* backgroundModel)
    : align_ctrl(aligner),
      search_model(searchModel),
      background_model(backgroundModel),
      normaliser(20.0f),
      weight(0.59f),
      loggerM("Conf")
{}

bool BackGroundConfidence::update_confidence(SearchResult<float>* result,
                                             Dictionary<short> const* dictionary, float w)
{
    weight = w;
    if (w == 0.0f) return true;
    if (!align_ctrl) return false;
    AlignerInputs const inputs(align_ctrl);
    if (!result || !dictionary || !search_model || !background_model) return false;
    if (result->get_hyp_count() < 1) return false;

    int const n = result->get_tok_count(0);
    BasicSearchResult<float> local;
    local.allocate_hyp(1);
    local.allocate_tok(0, n);
    double sum = 0.0;
    int count = 0;
    int run = 0;  // tokens of the pending run
    for (int j = 0; j <= n; ++j) {
        if (j < n) {
            SearchResult<float>::NBestIterator token = (*result)(0, j);
            if (std::strcmp(token->get_spelling().c_str(), kGarbageSpelling) != 0) {
                if (run == 0) local.set_start_frame(0, token->get_start_frame());
                local(0, run).copy(token);
                ++run;
                local.set_end_frame(0, token->get_end_frame());
                continue;
            }
        }
        if (run == 0) continue;
        local.allocate_tok(0, run);
        if (!score_run(local, dictionary, sum, count)) return false;
        run = 0;
        local.allocate_tok(0, n);
    }
    if (count == 0) return false;

    double raw = sum / count;
    if (raw > normaliser) raw = normaliser;
    KADO_TRACE(*getLogger(), INFO, SPrintf("Background confidence raw score: %f") << raw);
    double const background = 100.0 - 100.0 * raw / normaliser;
    KADO_TRACE(*getLogger(), INFO,
               SPrintf("Adjusted ackground confidence raw score: %f") << background);
    double const search = result->get_conf_score(0);
    double const combined = weight * background + (1.0 - weight) * search;
    // A log-probability of the background model that is no finite number
    // (a leaf it never scores, as the best or as the aligned one) can make
    // the mean no number or minus infinity: such a confidence cannot be
    // computed, and the search's stays.
    if (!std::isfinite(combined)) return false;
    KADO_TRACE(loggerM, VERBOSE,
               SPrintf("Combined  confidence    score: (%6.2f) = backg (%6.2f) * weight (%6.2f) "
                       "+ search (%6.2f) * weight (%6.2f)")
                   << combined << background << static_cast<double>(weight) << search
                   << 1.0 - weight);
    result->set_conf_score(0, static_cast<float>(combined));
    return true;
}

bool BackGroundConfidence::score_run(BasicSearchResult<float>& local,
                                     Dictionary<short> const* dictionary, double& sum, int& count)
{
    align_ctrl->pResultM = &local;
    align_ctrl->pDictionaryM = dictionary;
    if (align_ctrl->compute(true, true) == statusErrE) {
        KADO_TRACE(*getLogger(), ERROR, "BackGroundConfidence: Computation of alignments failed.");
        return false;
    }
    StatePosteriorsItf<float> const* path = align_ctrl->pStatePostM;
    if (!path) return false;
    int const f0 = align_ctrl->startFrameM;
    // A model that cannot go back to the run's first frame would score other
    // frames than the aligned ones.
    if (!search_model->set_frame_index(f0) || !background_model->set_frame_index(f0)) return false;
    for (int i = 0; i < path->get_frame_count(); ++i) {
        DataStatus status(dataInvalidE);
        if (search_model->prep_frame(false, &status) != statusOkE) return false;
        int aligned = -1;
        if (status == dataOkE) {
            int best = -1;
            float bestScore = 0.0f;
            if (!search_model->get_best_id(best, bestScore)) return false;
            DataStatus backgroundStatus(dataInvalidE);
            if (background_model->prep_frame(false, &backgroundStatus) != statusOkE) return false;
            // A frame the background model does not hold as valid, or that
            // the alignment left without an item, is skipped like a frame
            // the search model marks invalid.
            if (backgroundStatus == dataOkE && path->get_item_count(i) > 0) {
                aligned = path->get_obs_id(i, 0);
                sum += static_cast<double>(background_model->get_log_prob(best)) -
                       static_cast<double>(background_model->get_log_prob(aligned));
                ++count;
            }
        }
        KADO_TRACE(*getLogger(), DEBUG, SPrintf("f:%5d %4d") << f0 + i << aligned);
        search_model->advance_frame();
        background_model->advance_frame();
    }
    return true;
}

}  // namespace Kado
