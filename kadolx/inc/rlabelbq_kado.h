// RLabelBQ: the rank labeler.  For every feature frame it produces a short
// list of acoustic leaves, best first, with their scores, walking a
// three-level tree of band-quantised Gaussians ("prototypes") four frames at
// a time.  This unit holds the model data, the configuration, the work areas
// and their life cycle.
//
// The model is described by the configuration object "cnfg": N1, N2, N3
// prototypes per level, num_leaves leaves, D feature dimensions in B bands
// of A atoms each.  Every level-1 prototype owns a contiguous range of
// level-2 prototypes and every level-2 prototype a range of level-3 ones
// (the "map" objects of the child views "l1" and "l2"); every level-3
// prototype belongs to one leaf (the "map" of "l3").
#ifndef KADO_RLABELBQ_KADO_H
#define KADO_RLABELBQ_KADO_H

#include <cstdint>
#include <memory>
#include <string>

#include "Many2OneMapLite.h"
#include "Many2OneMapLiteS.h"
#include "error_kado.h"
#include "math_lookup.h"
#include "object_builder_itf_kado.h"
#include "param_set_kado.h"
#include "pqsort.h"
#include "vector_kadolx.h"

namespace Kado {

// Row length of the labeler's 4 x stride work areas.  m = the larger
// cut-off, e = the largest child count, x = m + 4e: stride = x rounded down
// to a multiple of four, plus four.  No row needs more than the largest
// level plus four, so the result is capped there; a row always holds the N1
// level-1 scores and three padding entries.  Computed in 64 bits.
int32_t RLabelBQStrideG(int64_t level1_cutoff, int64_t level2_cutoff, uint32_t largest_children,
                        int64_t n1, int64_t largest_level);

// The prototype scores of one frame: out[i] = 0.5 (prior[p] + the sum over
// the bands b of table[b x atoms + index[p x bands + b]]) for p = ids[i].
// With vector, a version that adds eight bands at a time when the processor
// has AVX2 (the sums differ only in rounding); otherwise the bands in order.
using RLabelBQBandSumsFn = void (*)(float const* table, unsigned char const* index,
                                    float const* prior, int32_t bands, int32_t atoms,
                                    uint32_t const* ids, int32_t count, float* out);
RLabelBQBandSumsFn RLabelBQBandSumsG(bool vector);

// The prototype scores of four frames at once over the consecutive
// prototypes first .. first + count - 1: out4[4 p + k] for frame k, from
// table4[4 (b x atoms + a) + k], the four frames' tables interleaved.  Each
// score is the one RLabelBQBandSumsG(vector) gives frame by frame, to the
// bit (the same additions in the same order).  Null where there is no such
// version (then the labeller scores frame by frame).
using RLabelBQBlockSumsFn = void (*)(float const* table4, unsigned char const* index,
                                     float const* prior, int32_t bands, int32_t atoms,
                                     uint32_t first, uint32_t count, float* out4);
RLabelBQBlockSumsFn RLabelBQBlockSumsG(bool vector);

class RLabelBQ {
public:
    // Blocks of frames labelled together.
    static constexpr int cFramesM = 4;
    static constexpr int cConfigSizeM = 25;
    static constexpr int cGenderBinsM = 20;
    // Ranks are 16-bit: leaf ids stay below this.
    static constexpr int32_t cLeafLimitM = 32768;
    // Score of the entries of a frame without an active leaf (leaf 0), and
    // of the end marks (leaf -1) after the active leaves when every active
    // leaf is reported.
    static constexpr float cEmptyScoreM = -400.0f;

    RLabelBQ();
    ~RLabelBQ();
    RLabelBQ(RLabelBQ const&) = delete;
    RLabelBQ& operator=(RLabelBQ const&) = delete;

    // Loads the model objects through the builders of params, checks them
    // against "cnfg" and allocates the work areas.  False with the reason in
    // the error record, except for an unreadable gender map (logged only).
    bool init(ParamSet const& params);
    // Takes a segment's cut-offs, beams and gender keys; grows the work
    // areas when the cut-offs need a longer row.  False only when an
    // allocation fails.
    bool set_params(ParamSet const& params);

    long get_num_leaves() const;
    // Labels the four frames at frames (frame k at frames + k x D): ranks[k]
    // and scores[k] receive list-length entries, best leaf first; spdet[k]
    // the speech and silence output of frame k when "enable_spdet" is 1
    // (otherwise spdet may be null).  Returns 1.  init must have succeeded.
    int compute(float const* frames, short* const* ranks, float* const* scores,
                float* const* spdet);
    // Entries per frame of the reported leaf lists, fixed by init:
    // rank_cutoff, or num_leaves when that is 0.
    int32_t get_list_length() const { return iListLengthM; }
    int32_t get_rank_cutoff() const { return iRankCutoffM; }
    int32_t get_enable_spdet() const { return iEnableSpdetM; }
    // Floats per frame of the speech and silence outputs.
    int32_t get_spdet_size() const { return iSpdetSizeM; }
    int32_t get_stride() const { return iStrideM; }
    // Feature dimension D of the frames compute reads.
    int32_t get_dim() const { return iDimM; }
    int32_t get_level1_cutoff() const { return iLevel1CutoffM; }
    int32_t get_level2_cutoff() const { return iLevel2CutoffM; }
    float get_delta_1() const { return fDelta1M; }
    float get_delta_2() const { return fDelta2M; }
    bool has_gender_map() const { return !szGenderMapM.empty(); }
    double get_gender_persistence() const { return dGenderPersistenceM; }
    double get_gender_power() const { return dGenderPowerM; }
    // The gender weight table (null without a gender map).
    double const* get_gender_weights() const { return pdGenderWeightsM.get(); }
    // Row k of the level-2 and level-3 candidate areas.
    uint32_t const* get_level2_candidates(int k) const;
    uint32_t const* get_level3_candidates(int k) const;
    ErrorInfo& get_error_info() { return errorInfoM; }
    // Level-1, level-2, level-3 prototypes scored and active leaves, summed
    // over all frames.
    int64_t get_statistic(int counter) const { return aiStatisticsM[counter]; }
    int32_t get_frames_labelled() const { return iFramesLabelledM; }
    double get_gender_prior(int gender) const { return adGenderPriorM[gender]; }
    // Candidates of row k of the last block at level 2 and level 3.
    int32_t get_level2_count(int k) const { return piLevel2CountsM[k]; }
    int32_t get_level3_count(int k) const { return piLevel3CountsM[k]; }

private:
    // Dimensions of band b: first and count, from the band layout.
    void band_dims(int32_t band, int32_t& first, int32_t& count) const;
    void compute_atoms(float const* frames);
    // Scores the candidates of the four rows (counts[k] each, padded to a
    // multiple of four in place) of one level into scores; best per frame.
    void score_sparse(KadoLx::vector<unsigned char> const& index,
                      KadoLx::vector<float> const& priors, uint32_t* candidates,
                      int32_t const* counts, float* scores);
    // The same through block_sums: the runs of consecutive ids of the four
    // rows merged, each prototype of their union scored once for all four
    // frames, the rows then read from the block scores.
    void score_block(RLabelBQBlockSumsFn block_sums, KadoLx::vector<unsigned char> const& index,
                     KadoLx::vector<float> const& priors, uint32_t* candidates,
                     int32_t const* counts, float* scores);
    // The block scores alone (4 per prototype id of the rows' union).
    void score_union(RLabelBQBlockSumsFn block_sums, KadoLx::vector<unsigned char> const& index,
                     KadoLx::vector<float> const& priors, uint32_t* candidates,
                     int32_t const* counts);
    // The level-3 candidates of frame k as runs of consecutive ids: the
    // children of the level-2 short list (ids, ascending), at most capacity
    // of them, as the expansion into the row would take them.  Sets the
    // frame's level-3 count; false when the list is not strictly ascending
    // (then the row is expanded and scored as it is).
    bool level3_runs(int k, uint32_t const* list, uint32_t selected, uint32_t capacity);
    // Level 3 and the leaf stage together, over the four frames' runs,
    // through block_sums: the prototypes of their union scored chunk by
    // chunk for all four frames and taken at once into each frame's leaf
    // scores (the chunk's scores still in the cache), in ascending id
    // order, which is the order of the frame's candidates.  The leaves of
    // frame k, in the order of their first candidate with their best
    // scores, then go to its list.
    void score_leaves(RLabelBQBlockSumsFn block_sums, short* const* ranks, float* const* scores);
    // Prototype ids the block scores hold (4 scores each).
    int32_t block_ids() const;
    void score_dense();
    void apply_gender_bias();
    // The n leaves of frame k (scores and ids) sorted into its list.
    void write_list(int k, int32_t n, float const* leaf_scores, uint32_t const* leaf_ids,
                    short* ranks, float* scores);
    void compute_spdet(float* const* spdet);

    bool read_cnfg(ParamSet const& params);
    // Takes object name of type into the handle list and lays view over it;
    // what names the object in the messages.
    template <class T>
    bool read_object(ParamSet const& params, char const* name, char const* type, char const* what,
                     KadoLx::vector<T>& view);
    bool check_model();
    bool fail_check(char const* object, std::string const& detail);
    bool allocate_work_areas();
    void free_work_areas();
    bool allocate_spdet_buckets();
    bool read_gender_map(ParamSet const& params);
    void build_gender_weights();
    bool init_SpSilDetect(ParamSet const& params);
    void log_statistics();

    std::string szGenderMapM;
    int32_t fInitializedM;
    int32_t aiConfigM[cConfigSizeM];
    KadoLx::vector<unsigned char> level1IndexM, level2IndexM, level3IndexM;
    std::unique_ptr<float[]> apfAtomsM[cFramesM];
    // The four frames' atom tables interleaved (entry e of frame k at
    // 4 e + k), the block scores by prototype id (4 per id below block_ids())
    // and the runs of the four rows (4 x stride).
    std::unique_ptr<float[]> pfAtoms4M;
    std::unique_ptr<float[]> pfBlockScoresM;
    std::unique_ptr<uint64_t[]> puRunsM;
    // The fused level-3 leaf stage: per leaf the four frames' best scores
    // (4 per leaf) and which frames have seen it, the four frames' leaves
    // in order (4 x num_leaves) and one chunk's block scores.
    std::unique_ptr<float[]> pfLeafBest4M;
    std::unique_ptr<unsigned char[]> pucLeafSeenM;
    std::unique_ptr<uint32_t[]> puLeafLists4M;
    std::unique_ptr<float[]> pfChunk4M;
    // The pieces of the level-3 union, in order.
    std::unique_ptr<uint64_t[]> puPiecesM;
    int32_t piRunCountsM[cFramesM] = {};
    KadoLx::vector<float> atomConstM, atomCoefM, atomOffsetM;
    KadoLx::vector<float> level1PriorsM, level2PriorsM, level3PriorsM;
    int32_t iAtomsM, iBandsM;
    int32_t iN1M, iN2M, iN3M;
    int32_t iStrideM;
    std::unique_ptr<float[]> pfLevel3ScoresM;
    std::unique_ptr<uint32_t[]> puLevel3CandidatesM;
    std::unique_ptr<uint32_t[]> puLevel2CandidatesM;
    int32_t iNumLeavesM;
    int32_t iDimM;
    int32_t iLevel1CutoffM, iLevel2CutoffM;
    int32_t iRankCutoffM;
    int32_t iListLengthM;
    // The leaves of a frame and their scores (four rows of num_leaves + 1,
    // one per frame of the block).
    std::unique_ptr<float[]> pfLeafScoresM;
    std::unique_ptr<uint32_t[]> puLeafIdsM;
    std::unique_ptr<uint32_t[]> puLeafOrderM;
    std::unique_ptr<float[]> pfLevel1ScoresM, pfLevel2ScoresM;
    std::unique_ptr<uint32_t[]> puLevel1ShortListM, puLevel2ShortListM;
    pqsort sorterM;
    std::unique_ptr<int32_t[]> piLevel3CountsM, piLevel2CountsM;
    Velt::Many2OneMapLite level1MapM, level2MapM;
    Velt::Many2OneMapLiteS level3MapM;
    std::unique_ptr<uint32_t[]> puLevel1IdsM;
    float fDelta1M, fDelta2M;
    std::unique_ptr<float[]> pfBestM;
    // Level-1, level-2, level-3 prototypes scored and active leaves, summed
    // over all frames; 64-bit so that a long-running server never wraps.
    int64_t aiStatisticsM[4];
    int32_t iFramesLabelledM;
    KadoLx::vector<int> genderMapM;
    double adGenderPriorM[3];
    double dGenderPersistenceM, dGenderPowerM;
    std::unique_ptr<double[]> pdGenderWeightsM;
    // The biases of the last frame that had a winner (progress log).
    double dLastBiasM[2];
    Math_Lookup lookupM;
    KadoLx::vector<unsigned char> prot2classM;
    // Speech and silence work areas: class buckets (nclasses x stride), one
    // write position per class, per-frame class counts and log sums
    // (4 x nclasses), per-frame list length and worst score.
    std::unique_ptr<float[]> pfClassBucketsM;
    std::unique_ptr<int32_t[]> piClassFillM;
    int32_t iClassesM;
    std::unique_ptr<float[]> pfClassCountsM, pfClassLogSumsM;
    std::unique_ptr<int32_t[]> piListLengthsM;
    std::unique_ptr<float[]> pfWorstScoresM;
    int32_t iSpdetSizeM;
    int32_t iEnableSpdetM;
    KadoLx::vector<ObjectBuilderHandle*> handlesM;
    ErrorInfo errorInfoM;
};

}  // namespace Kado

#endif
