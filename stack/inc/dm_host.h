// DM_HOST, the scoring of the detailed match: each alloarc string is a
// left-to-right chain of states advanced frame by frame with the rank
// scores of the frame's labels, started from the boundary's score
// distribution; the result is the word's best end, its score and the end
// distribution the next word starts from.  Words that fall behind are
// dropped, strings with a common beginning share that work, and a small
// silence model watches for the end of speech.  The same scoring serves a
// silence from a boundary, a mumble stretch and the phone loop that stands
// for the empty pronunciation.
#ifndef KADO_STACK_DM_HOST_H
#define KADO_STACK_DM_HOST_H

#include <cstdint>
#include <vector>

#include "detailed_match.h"
#include "rank_data.h"

namespace Kado {

class DM_HOST : public detailedMatch {
public:
    // Besides the base's refusals, a rank data without probabilities or
    // whose arc count differs from the transducer's is refused (ok() false).
    DM_HOST(DecoderContext& context, TelBsfCloud* cloud, LabelBuffer* labels, RankData* ranks,
            DC_Vocab_List* vocabs, ParamSet const& parms, deco_parms_struct* deco, reco_parms* reco,
            Logger* logger);
    ~DM_HOST() override;

    int getRankProb(int16_t r) override;
    int getSelfTrans(int16_t arc) override;
    int getForwardTrans(int16_t arc) override;
    int runMatch(bndy* b, int n) override;
    int continueMatch(bndy* b) override;
    int runSilenceMatch(bndy* b) override;
    int runMumbleMatch(bndy* b) override;

    // --- the steps, public for tests
    void initMatch(bndy const* b, int n);
    // Scores frames from t0: 0, or -4 when the window ran out while
    // results were still being scored (and more labels may come).
    int computeResults(int n, int t0, int flag);
    void saveResults(int n, int lb);
    void emission(int t);

    int32_t numRankProbsM;
    int32_t arcsPerFrameM;
    int32_t phoneCountM;
    int32_t alloarcCountRankM;
    int32_t minMumbleM;
    int32_t silenceBufferM;
    std::vector<int16_t> rankTableM;
    std::vector<int16_t> forwardTableM;
    std::vector<int16_t> selfTableM;
    std::vector<int16_t> phoneLoopProbsM;
    int16_t splitScaleM;
    int32_t initialScaleM, rowFactorM, relativeFactorM, rescaleM, truncM, matchCutoffM,
        silenceWordCutoffM, silenceCutoffM, mumbleCutoffM, pacedCutoffM;
    int16_t tailScaleM;
    RankData* rankDataM;

private:
    void silenceFrame(int t);
    void scoreWord(int i, int t, int32_t entry, int32_t& frameBest);
    void scorePhoneLoop(DM_MatchRecord& m, int t, int32_t entry, int32_t& frameBest);
    void rescale(int n, int t);
    int32_t emit(int16_t alloarc) const
    {
        return dm.outputProbs[dm.probIndex[size_t(uint16_t(alloarc))]];
    }
};

}  // namespace Kado

#endif
