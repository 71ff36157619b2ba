// Confidence of the best hypothesis refined by a background model.  The
// recognised words are force-aligned to the audio; on every aligned frame
// the background model scores the leaf that the search's own model likes
// best against the leaf the alignment assigns.  The mean difference per
// frame becomes a percentage (0 difference: 100, the normaliser or more: 0)
// that is blended with the confidence the search already computed.  Only
// the summary confidence of hypothesis 0 changes.
#ifndef KADO_BACKGROUND_CONFIDENCE_KADO_H
#define KADO_BACKGROUND_CONFIDENCE_KADO_H

#include "align_ctrl_kado.h"
#include "basic_search_result.h"
#include "dictionary_kado.h"
#include "logger_kado.h"
#include "obs_model_itf_kado.h"

namespace Kado {

class BackGroundConfidence {
public:
    // None of the three is owned; any may be null (the object then refuses
    // to compute).
    BackGroundConfidence(AlignCtrl* aligner, ObsModelItf<float>* searchModel,
                         ObsModelItf<float>* backgroundModel);
    BackGroundConfidence(BackGroundConfidence const&) = delete;
    BackGroundConfidence& operator=(BackGroundConfidence const&) = delete;

    // Blends the background confidence into hypothesis 0's confidence with
    // weight (the search's share being 1 - weight).  True when updated or
    // when weight is 0.0 (nothing to do); false when it cannot be computed,
    // the result then unchanged.  The tokens spelled "$GARBAGE" split the
    // hypothesis into runs that are aligned one by one; each run rewinds
    // both models to its first frame.  The aligner's result and dictionary
    // inputs are null again after the call.
    bool update_confidence(SearchResult<float>* result, Dictionary<short> const* dictionary,
                           float weight);

    AlignCtrl* align_ctrl;
    ObsModelItf<float>* search_model;
    ObsModelItf<float>* background_model;
    float normaliser;
    float weight;

private:
    // Aligns the local hypothesis and adds its frames to sum and count.
    bool score_run(BasicSearchResult<float>& local, Dictionary<short> const* dictionary,
                   double& sum, int& count);

    Logger loggerM;
};

}  // namespace Kado

#endif
