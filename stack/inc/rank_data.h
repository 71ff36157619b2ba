// The tables that turn rank labels into scores for the stack decoder's
// matchers: the rank probabilities with the two floors for alloarcs outside
// a frame's list ("rank_prob_file"), the tail scales chosen by the top arcs
// of consecutive frames ("tail_file"), and the self-loop and forward
// log-probabilities of every arc from the acoustic model's transition
// model.  Both files are "vector_float" objects used in place in the
// builders' memory; only the tail table and the pairs are allocated.
//
// An alloarc is a leaf of the transducer (the rank labels are alloarc
// numbers); its arc is its transition class.  A label frame holds
// Arcs_Per_Frame alloarcs, best first.
#ifndef KADO_STACK_RANK_DATA_H
#define KADO_STACK_RANK_DATA_H

#include <cstdint>
#include <list>
#include <memory>

#include "bsftrans_kado.h"
#include "object_builder_itf_kado.h"
#include "param_set_kado.h"
#include "trans_model_itf_kado.h"
#include "vector_kadolx.h"

namespace Kado {

class RankData {
public:
    // Keeps the model (not owned); nothing loaded.
    explicit RankData(AcModelItf<float>* model);
    ~RankData();
    RankData(RankData const&) = delete;
    RankData& operator=(RankData const&) = delete;

    // Loads the tables: 0, or -1 after logging why.  Does nothing and
    // returns 0 once initialised.  Refuses Arcs_Per_Frame outside 1 to 255
    // or above Num_Rank_Probs (ranks are kept in 8 bits and index the rank
    // probabilities).
    int Init(ParamSet const& params, BsfTrans* trans);
    // Loads "tail_file" into the tail table: 0, or 1 when it cannot be had.
    int ReadTails(ParamSet const& params);
    // Loads "rank_prob_file" and takes the floors: 0 or -1.
    int ReadRankProbs(ParamSet const& params);
    // Makes vec a view of the model object key of the given type: the bytes
    // taken, or -1 when the object cannot be had or its count does not fill
    // it exactly.
    int initializeVector(KadoLx::vector<float>& vec, ParamSet const& params, char const* key,
                         char const* type);
    // The tail scale of each of n label frames at labels into out, the
    // previous frame's top arc starting as prevArc (-1: none).  A top label
    // that is no alloarc of the transducer takes 0 (and no previous arc for
    // the next frame); so does every frame before Init.  0.
    int GetArcTails(int16_t prevArc, int16_t const* labels, int n, int16_t* out) const;
    // Hands out Num_Rank_Probs and the rank probabilities (entry r-1 for
    // rank r): 0, or -1 with the outputs untouched when not initialised.
    int GetProbList(int* count, float** probs) const;

    // The tail scale of a tail value x: trunc(256 * log10(1/x)) in single
    // precision, 0 for a negative x (x must not be 0).
    static int16_t TailScale(float x);

    // --- read directly by the matchers
    int32_t arcsPerFrameM;
    KadoLx::vector<float> transPairsM;  // self-loop, forward per arc
    int32_t arcCountM;
    int32_t alloarcCountM;
    float dmFloorProbM;
    float fmFloorProbM;
    int16_t initializedM;
    KadoLx::vector<float> tailVectorM;
    std::unique_ptr<int16_t[]> tailScalesM;  // tailWidthM x tailWidthM
    int32_t tailWidthM;                      // arcs + 1
    KadoLx::vector<float> rankProbVectorM;
    float* rankProbsM;
    int32_t minPositionFMM;
    int32_t minPositionDMM;
    int32_t numRankProbsM;
    BsfTrans* bsfTransM;
    std::list<ObjectBuilderHandle*> handlesM;
    AcModelItf<float>* acModelM;

private:
    void release_handles();
    void drop_tail_table();
};

}  // namespace Kado

#endif
