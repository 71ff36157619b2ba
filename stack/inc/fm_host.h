// FM_Host, the stack decoder's fast matcher: for the end boundary of a
// partial path it scores every word of the enabled vocabularies with a
// cheap phone model over the rank-label window and lists the words that
// may start there.
//
// A phone's score in a frame comes from the best rank at which any of its
// alloarcs stands among the frame's labels; a phone lasts at least three
// frames and may then stay.  A word's score is the best path of its phones
// over the window, relative to the boundary, with a fixed penalty a phone.
// The vocabularies' prefix trees are walked depth first with one stack
// level a tree level; per-frame path cutoffs, the penalty look-ahead and a
// score histogram keep the list near FM_Min_List_Length words.
//
// Scores are 256 x log10 (score_arithmetic.h).  Every path sum in 16 bits
// goes through iadd, and a sum at or below the logarithm of zero stays
// impossible: it is never listed and never wraps to a good score.
#ifndef KADO_STACK_FM_HOST_H
#define KADO_STACK_FM_HOST_H

#include <cstdint>
#include <vector>

#include "dc_vocab_list.h"
#include "fm_base.h"
#include "fm_item.h"
#include "logger_kado.h"
#include "rank_data.h"

namespace Kado {

struct DecoderContext;

// One tree level of the path being scored.
struct FM_PathStruct {
    int16_t score;     // path score up to this level (16-bit sum)
    int32_t leftover;  // best normalised score of paths past the window; -32768 none
    int16_t first;     // first and last frame of the end-time distribution
    int16_t last;
    int16_t cut_frame;   // frame whose path cutoff applies to a phone at this level
    int16_t dist_first;  // where the normalised distribution lies in dists
    int16_t dist_last;
};

// The fast match's working arrays and its reuse state, one set a decoder
// (allocated with the decoder context, grown only by a larger phone set).
struct FM_SearchArrays {
    static constexpr int kLevels = 66;
    static constexpr int kDists = 4800;
    static constexpr int kOutDist = 204;
    static constexpr int kRowFrames = 200;

    FM_PathStruct stk[kLevels] = {};
    int32_t dists[kDists] = {};
    int32_t out_dist[kOutDist] = {};
    // (rows) x 200 frame scores; the last row is the liaison pseudo-phone.
    std::vector<int32_t> out_probs;
    int32_t sizeof_out_probs = 0;
    int32_t voc_count = -1;
    int32_t saveVocs[FM_Shared::kMaxVocabularies] = {};
    int32_t state_zero_target[FM_Shared::kMaxScores] = {};
    FM_ScoreStruct score_buf[FM_Shared::kMaxScores] = {};
    int16_t tails[kRowFrames] = {};
    int32_t total_extended = 0;
    int32_t total_reused = 0;
};

class FM_Host : public FM_Class {
public:
    static constexpr int kHistogramBins = 120;
    static constexpr int kCutoffFrames = 200;
    static constexpr int kMaxKept = 1500;

    // The context gives the result arrays and the working arrays.  A rank
    // data without a probability for every label position of a frame
    // (fewer than Arcs_Per_Frame, or not loaded) is refused: ok() is then
    // false and every match fails (6).
    FM_Host(DecoderContext& context, TelBsfCloud* cloud, LabelBuffer* labels, RankData* ranks,
            DC_Vocab_List* vocabs, ParamSet const& parms, Logger* logger);
    ~FM_Host() override;

    bool ok() const { return constructedM; }

    // The match (codes of FM_Class::Run_Match); 0 leaves the candidates in
    // FM_Scores and cum_match.
    int Run_Match(int nvocs, int* vocs, bndy* b, int paced) override;

    // --- the steps, public for tests and diagnostics
    void Precompute_Stats();
    void Init_Stack(bndy const* b);
    void Search_Tree(int nvocs, int const* vocs);
    int Path_Score(int phone, int level);
    void Normalize(int level);
    void Add_Leaf(int s, int lexeme, int depth);
    void PruneList();
    void StateZero(int nvocs, int const* vocs);
    // The path cutoff of a frame; frames past the last take the last one.
    int cutoff(int frame) const;

    int16_t histogram[kHistogramBins];
    int16_t path_cutoffs[kCutoffFrames];
    int32_t state_zero_found;
    int32_t state_zero_start[FM_Shared::kMaxVocabularies + 1];
    int32_t new_cum_match[FM_Shared::kMaxVocabularies + 1];
    int32_t arcs_per_frame;
    int16_t floor_log_prob;
    std::vector<int16_t> rank_log_probs;
    int32_t static_loop_log, dynamic_loop_log, truncation_log, overflow_log;
    int16_t tail_scale_x256, list_threshold_x256, bad_best_x256, rematch_delta_x256;
    RankData* rank_data;
    BsfTrans* bsf_trans;
    DC_Vocab_List* vocab_list;
    Logger* logger;

    // The per-match values of the search.
    FM_SearchArrays& work;
    int32_t out_sum = 0;
    int32_t matched = 0;
    int32_t reusable = 0;
    int16_t static_path_cutoff = 0, dynamic_path_cutoff = 0, min_path_cutoff = 0;
    int16_t relative_cutoff_delta = 0, list_threshold = 0, bad_best_score = 0, rematch_delta = 0,
            tail_scale_exp = 0;
    int32_t static_loop_cutoff = 0, dynamic_loop_cutoff = 0, loop_cutoff = 0;
    int32_t output_truncation = 0, overflow_scale = 0, overflow_offset = 0;
    int32_t ld_comp = -256, leftover_comp = 256, last_ext_frame = 0;
    int16_t best_score = 0, worst_score = 0, min_path_prob = 0;
    int32_t hist_shift = 6, lvl_pruned = 0, num_pruned = 0;
    uint8_t liaisonActive = 0, embeddedActive = 0;
    int32_t phones_extended = 0;
    // Vocabularies of the current search up to the one being walked.
    int32_t voc_index = 0;
    int32_t searched_vocs = 0;

private:
    struct Walk;
    // One pass over a tree from position start; base is the stack level
    // the tree's level 0 stands on.
    void walkTree(FM_Item const& tree, int start, int base);
    int scanForward(FM_Item const& tree, int pos, int base, int32_t& lastScore);
    bool liaisonPhones() const;
    void listAll(int nvocs, int const* vocs);
    void appendEntry(int lexeme, int score);
    void dropBin();
    // Drops the lowest bins while more than FM_Min_List_Length words are
    // kept, moving the histogram's range up rather than dropping its top.
    void pruneBins();
    bool rebaseHistogram();

    bool constructedM = false;
    // The last scored level was copied from the one before.
    bool copiedM = false;
};

}  // namespace Kado

#endif
