// The base of the stack decoder's fast match: its tuning parameters, the
// fetch of the rank-label window a match looks at, and the result arrays
// (the candidate list FM_Scores and the per-vocabulary index cum_match),
// which live in the decoder's FM_Shared so that two decoders never share
// them.  FM_Class is abstract; the concrete matcher searches the
// vocabularies' phonetic prefix trees.
#ifndef KADO_STACK_FM_BASE_H
#define KADO_STACK_FM_BASE_H

#include <cstdint>

#include "bsfcloud_kado.h"
#include "label_buffer.h"
#include "param_set_kado.h"
#include "search_pools.h"

// One candidate of the fast-match list.
struct FM_ScoreStruct {
    int32_t lexeme;    // lexeme number within its vocabulary
    int16_t score;     // fast-match score
    uint8_t personal;  // 0 in every entry the fast match makes
    uint8_t liaison;   // 1 when found with a liaison phone before it
    uint8_t embedded;  // 1 when found in the vocabulary's state-zero tree
};
static_assert(sizeof(FM_ScoreStruct) == 12, "FM_ScoreStruct layout");

// One entry of the iteration's selection over the candidates: the
// candidate's position in FM_Scores and its combined score.
struct WFM_ScoreStruct {
    int16_t index;
    int16_t score;
};
static_assert(sizeof(WFM_ScoreStruct) == 4, "WFM_ScoreStruct layout");

// The entry as one 32-bit word with the score in the high half and the
// index in the low half, compared as a signed number: (score << 16) | index.
inline int32_t WfmKey(WFM_ScoreStruct const& w)
{
    return int32_t(w.score) * 65536 + int32_t(uint16_t(w.index));
}

namespace Kado {

// The fast match's shared arrays of one decoder.
struct FM_Shared {
    static constexpr int kMaxScores = 6000;
    static constexpr int kMaxVocabularies = 500;

    FM_ScoreStruct FM_Scores[kMaxScores] = {};
    // Start of each matched vocabulary's candidates; entry n the total.
    int32_t cum_match[kMaxVocabularies + 1] = {};
    int16_t* labels = nullptr;  // the last window: numFrames label frames
    int16_t numFrames = 0;      // at most 200
    bndy* start = nullptr;      // the boundary of the current match
    int32_t paced_mode = 0;
};

// Parameters applied "x256": the value times 256 truncated toward zero, as
// a 16-bit integer.
int16_t FmX256(double value);
// Parameters applied "log": trunc(256 * log10(value)), 0 when the value is
// not above 0.
int32_t FmLog(double value);

class FM_Class {
public:
    // The label window at most fetched.
    static constexpr int kMaxWindow = 200;

    // Reads the parameters, clamps FM_Max_Penalty to at most 16 and keeps it
    // times 4, takes the phone count from the cloud's baseform transducer
    // (0 without a cloud or a transducer) and sets last_mlb to -99.
    FM_Class(FM_Shared& shared, TelBsfCloud* cloud, LabelBuffer* labels, ParamSet const& parms);
    virtual ~FM_Class() = 0;
    FM_Class(FM_Class const&) = delete;
    FM_Class& operator=(FM_Class const&) = delete;

    // Fetches the label window for boundary b: 0 labels fetched; 1 no
    // speech at the boundary, or a run that ended short; 2 too few labels
    // yet; 3 no vocabulary (or more than 500: refused); 5 a boundary count
    // outside 1 to 100; 6 a label read failure.
    virtual int Run_Match(int nvocs, int* vocs, bndy* b, int paced);
    // Hands out cum_match and FM_Scores, valid until the next match: 0.
    int Get_Matched(int32_t** cum, FM_ScoreStruct** list);
    // Re-reads FM_Relative_Cutoff_Delta, FM_Dynamic_Path_Cutoff and
    // FM_Reuse_Delta, each defaulting to its value in force: 1.
    int set_params(ParamSet const& parms);

    FM_Shared& shared;
    LabelBuffer* label_buffer;
    double FM_Static_Path_Cutoff;
    double FM_Dynamic_Path_Cutoff;
    double FM_Relative_Cutoff_Delta;
    double FM_Paced_Path_Cutoff;
    double FM_Tail_Scale_Exponent;
    double FM_List_Threshold;
    double FM_Bad_Best_Score;
    double FM_Rematch_Delta;
    double FM_Static_Loop_Cutoff;
    double FM_Dynamic_Loop_Cutoff;
    double FM_Output_Truncation;
    double FM_Overflow_Scale;
    int32_t num_phones;
    int32_t FM_Bad_List_Length;
    int32_t FM_Min_List_Length;
    int32_t FM_Max_Extendable;
    int32_t FM_Min_Extendable;
    int32_t FM_Implicit_XX;
    int32_t FM_Use_Dynamic;
    int32_t last_mlb;
    int32_t FM_Reuse_Delta;
    int32_t FM_Max_Penalty;
};

}  // namespace Kado

#endif
