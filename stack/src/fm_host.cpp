// The fast-match search over the vocabularies' prefix trees.
#include "fm_host.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dc_vocab.h"
#include "decoder_context.h"
#include "score_arithmetic.h"

namespace Kado {

namespace {

// 127.0 in units of 1/256. Silence words carry this score during the search so that they count in
// the top histogram bin; Search_Tree replaces it at the end.
constexpr int kSilenceScore = 32512;
constexpr int kLastBin = FM_Host::kHistogramBins - 1;

// trunc(256 * log10(p)) as 16 bits; 0 for p not above 0.
int16_t Log256(double p)
{
    // As in FmLog, 0 and not a number give 0, the log of 1.
    if (!(p > 0)) return 0;
    double const v = std::trunc(256.0 * std::log10(p));
    return int16_t(std::max(-32768.0, std::min(32767.0, v)));
}

// The 16-bit path sum: saturating, and impossible stays impossible.
int16_t PathSum(int a, int b)
{
    // Tested before the addition, because a good second term could otherwise lift an impossible
    // path back above kLogZeroScore.
    if (a <= kLogZeroScore || b <= kLogZeroScore) return int16_t(kNoScore);
    int16_t const s = iadd(int16_t(std::max(-32768, std::min(32767, a))),
                           int16_t(std::max(-32768, std::min(32767, b))));
    return s <= kLogZeroScore ? int16_t(kNoScore) : s;
}

}  // namespace

// Scales the parameters once; the cutoffs that set_params can change are scaled again in
// Run_Match. If the rank probabilities are unusable it returns early with constructedM false, and
// Run_Match then answers 6.
FM_Host::FM_Host(DecoderContext& context, TelBsfCloud* cloud, LabelBuffer* labels, RankData* ranks,
                 DC_Vocab_List* vocabs, ParamSet const& parms, Logger* log)
    : FM_Class(context.fm, cloud, labels, parms),
      histogram(),
      path_cutoffs(),
      state_zero_found(0),
      state_zero_start(),
      new_cum_match(),
      arcs_per_frame(ranks ? ranks->arcsPerFrameM : 0),
      floor_log_prob(0),
      static_loop_log(FmLog(FM_Static_Loop_Cutoff)),
      dynamic_loop_log(FmLog(FM_Dynamic_Loop_Cutoff)),
      truncation_log(FmLog(FM_Output_Truncation)),
      overflow_log(FmLog(FM_Overflow_Scale)),
      tail_scale_x256(FmX256(FM_Tail_Scale_Exponent)),
      list_threshold_x256(FmX256(FM_List_Threshold)),
      bad_best_x256(FmX256(FM_Bad_Best_Score)),
      rematch_delta_x256(FmX256(FM_Rematch_Delta)),
      rank_data(ranks),
      bsf_trans(cloud ? cloud->Transducer() : nullptr),
      vocab_list(vocabs),
      logger(log ? log : getLogger()),
      work(context.fm_search)
{
    KADO_TRACEF(*logger, INFO, "    %-24s %s\n", "FM-Execution-Mode", "Log-ViterbiInteger");
    int count = 0;
    float* probs = nullptr;
    bool const listed = ranks && ranks->GetProbList(&count, &probs) == 0 && probs;
    // One log probability is read for each label rank of a frame, so a list shorter than
    // arcs_per_frame would be read past its end.
    if (!listed || arcs_per_frame < 1 || count < arcs_per_frame) {
        KADO_TRACEF(*logger, ERROR, "FM_Host: %d rank probabilities for %d labels a frame: refused",
                    count, arcs_per_frame);
        return;
    }
    if (ranks->fmFloorProbM > 0) floor_log_prob = Log256(double(ranks->fmFloorProbM));
    rank_log_probs.assign(size_t(arcs_per_frame), 0);
    for (int k = 0; k < arcs_per_frame; ++k)
        rank_log_probs[size_t(k)] = Log256(double(probs[k]));
    // The row after the last phone, index num_phones, holds the liaison score. The arrays belong
    // to the context, so they are enlarged when too small and otherwise left alone.
    int const rows = num_phones + 1;
    if (work.sizeof_out_probs < rows) {
        work.out_probs.assign(size_t(rows) * FM_SearchArrays::kRowFrames, 0);
        work.sizeof_out_probs = rows;
    }
    // No accepted vocabulary count equals -1, so a list already in the context's arrays is not
    // taken for this object's own.
    work.voc_count = -1;
    constructedM = true;
}

FM_Host::~FM_Host() {}

// Frames outside the table use its nearest entry, so callers may pass any cut_frame.
int FM_Host::cutoff(int frame) const
{
    return path_cutoffs[std::max(0, std::min(frame, kCutoffFrames - 1))];
}

bool FM_Host::liaisonPhones() const { return bsf_trans && bsf_trans->leftContextCountM > 0; }

// --- the match

int FM_Host::Run_Match(int nvocs, int* vocs, bndy* b, int paced)
{
    if (b) KADO_TRACEF(*logger, VERBOSE, "FM_Host: lb=%d, mlb=%d\n", int(b->first), int(b->time));
    if (!constructedM) return 6;
    // The base class reads the labels even when the old list is then reused, so shared.labels and
    // shared.numFrames belong to the new boundary in both cases.
    int const rc = FM_Class::Run_Match(nvocs, vocs, b, paced);
    if (rc != 0) return rc;

    // -99 marks a list that may not be reused (none yet, a new segment, a
    // list changed in place or a vocabulary gone): it is no boundary, and a
    // reuse distance reaching it must not bring the list back.
    int64_t const distance = std::llabs(int64_t(b->time) - int64_t(last_mlb));
    // The vocabularies must also be the same and in the same order, since cum_match is indexed by
    // their position. On reuse the list and cum_match stay as the last match left them.
    if (last_mlb >= 0 && distance <= FM_Reuse_Delta && nvocs == work.voc_count &&
        std::equal(vocs, vocs + nvocs, work.saveVocs)) {
        ++work.total_reused;
        KADO_TRACEF(*logger, DEBUG, "FM_Host: reuse FM list (cumulative %d)\n", work.total_reused);
        return 0;
    }
    // Cleared before the search and set again only after a reusable result, so the other exits
    // leave no list to reuse.
    last_mlb = -99;
    static_path_cutoff = FmX256(paced ? FM_Paced_Path_Cutoff : FM_Static_Path_Cutoff);
    dynamic_path_cutoff = FmX256(paced ? FM_Paced_Path_Cutoff : FM_Dynamic_Path_Cutoff);
    // The lower of the two becomes the base of the histogram, so words from both static and
    // dynamic trees fall in its range.
    min_path_cutoff = std::min(static_path_cutoff, dynamic_path_cutoff);
    relative_cutoff_delta = FmX256(FM_Relative_Cutoff_Delta);

    // A cutoff this low asks for no pruning at all, so the words are listed without any acoustic
    // scoring.
    if (FM_Static_Path_Cutoff < -127.0) {
        listAll(nvocs, vocs);
        work.voc_count = -1;
        return 0;
    }

    list_threshold = list_threshold_x256;
    bad_best_score = bad_best_x256;
    rematch_delta = rematch_delta_x256;
    tail_scale_exp = tail_scale_x256;
    static_loop_cutoff = static_loop_log;
    dynamic_loop_cutoff = dynamic_loop_log;
    output_truncation = truncation_log;
    overflow_scale = overflow_log;

    Precompute_Stats();
    Init_Stack(b);
    best_score = worst_score = min_path_cutoff;
    work.voc_count = nvocs;
    reusable = 1;
    Search_Tree(nvocs, vocs);

    // With the defaults this applies when no word scored above 0 and fewer than 25 were kept. The
    // delta of -10.0 is -2560, so a path cutoff of 0 drops to -2560 and the relative delta widens
    // from 25600 to 28160.
    if (FM_Implicit_XX && !paced && bad_best_score >= best_score && matched < FM_Bad_List_Length) {
        static_path_cutoff = clamp16(int(static_path_cutoff) + rematch_delta);
        dynamic_path_cutoff = clamp16(int(dynamic_path_cutoff) + rematch_delta);
        min_path_cutoff = clamp16(int(min_path_cutoff) + rematch_delta);
        relative_cutoff_delta = clamp16(int(relative_cutoff_delta) - rematch_delta);
        KADO_TRACEF(*logger, VERBOSE, "FM: (poor match) rematch with path cutoff lowered %f\n",
                    double(rematch_delta) / 256.0);
        Init_Stack(b);
        best_score = worst_score = min_path_cutoff;
        Search_Tree(nvocs, vocs);
        // The rematch ran with loosened cutoffs, so its list serves this boundary alone.
        // Search_Tree can clear this flag but does not set it.
        reusable = 0;
    }

    // Runs after the last search, because it rewrites the lexemes and regroups the list in place.
    if (state_zero_found) StateZero(nvocs, vocs);

    if (reusable && !(bsf_trans && bsf_trans->liaisonModeM)) {
        std::copy(vocs, vocs + nvocs, work.saveVocs);
        last_mlb = b->time;
    } else {
        work.voc_count = -1;
    }
    return 0;
}

// Puts every leaf of the vocabularies' own trees in the list with score 0, up to kMaxKept. A
// vocabulary without a tree, or reached when the list is full, gets an empty range.
void FM_Host::listAll(int nvocs, int const* vocs)
{
    int n = 0;
    for (int v = 0; v < nvocs; ++v) {
        shared.cum_match[v] = n;
        DC_Vocab const* voc = vocab_list ? vocab_list->Get(vocs[v]) : nullptr;
        FM_Item const* tree = voc ? voc->fm_tree.get() : nullptr;
        if (!tree || !tree->tree) continue;
        for (int p = 0; p < tree->num_nodes && n < kMaxKept; ++p) {
            uint32_t const w = tree->tree[p];
            if (!FM_Item::IsLeaf(w)) continue;
            shared.FM_Scores[n] = FM_ScoreStruct{FM_Item::LexemeOf(w), 0, 0, 0, 0};
            ++n;
        }
    }
    shared.cum_match[nvocs] = n;
    matched = n;
}

// --- frame scores

void FM_Host::Precompute_Stats()
{
    int const frames = shared.numFrames;
    int16_t const* labels = shared.labels;
    int const rows = num_phones;
    int32_t* probs = work.out_probs.data();
    constexpr int W = FM_SearchArrays::kRowFrames;
    rank_data->GetArcTails(-1, labels, frames, work.tails);
    bool const liaison = liaisonPhones();
    int const alloarcs = bsf_trans ? bsf_trans->alloarcCountM : 0;
    for (int f = 0; f < frames; ++f) {
        int32_t const t = int32_t(work.tails[f]) + tail_scale_exp;
        int32_t const floor = t + floor_log_prob;
        for (int p = 0; p < rows; ++p)
            probs[p * W + f] = floor;
        if (liaison) probs[rows * W + f] = floor;
        int16_t const* frame = labels + int64_t(f) * arcs_per_frame;
        // Ranks are visited from last to first, so when several labels of a frame map to the same
        // phone, the one with the lowest index is written last and stays.
        for (int k = arcs_per_frame - 1; k >= 0; --k) {
            int const a = frame[k];
            // A label that names no alloarc is not listed.
            if (a < 0 || a >= alloarcs) continue;
            int const p = bsf_trans->PhoneofAlloarc(int16_t(a));
            if (p < 0 || p >= rows) continue;
            probs[p * W + f] = t + rank_log_probs[size_t(k)];
        }
        if (liaison) {
            // The liaison score is the best frame score among the left context phones. If none of
            // them has a row, the frame is left as it is.
            int32_t m = INT32_MIN;
            for (int i = 0; i < bsf_trans->leftContextCountM && i < 8; ++i) {
                int const p = bsf_trans->leftContextPhonesM[i];
                if (p < rows) m = std::max(m, probs[p * W + f]);
            }
            if (m == INT32_MIN) continue;
            // Folding lifts the target phones to at least that score: with m = -300 a target at
            // -900 becomes -300 and one at -100 stays. Search_Tree then makes no separate liaison
            // walk. Without folding the score goes to the extra row.
            if (bsf_trans->liaisonFoldM) {
                for (int i = 0; i < bsf_trans->liaisonTargetCountM && bsf_trans->liaisonTargetsM;
                     ++i) {
                    int const p = bsf_trans->liaisonTargetsM[i];
                    if (p < rows && probs[p * W + f] < m) probs[p * W + f] = m;
                }
            } else if (probs[rows * W + f] < m) {
                probs[rows * W + f] = m;
            }
        }
    }
}

// --- the stack

void FM_Host::Init_Stack(bndy const* b)
{
    // Distributions are stored with their best value near overflow_scale, so Path_Score measures a
    // phone's gain against this offset.
    overflow_offset = int16_t(overflow_scale);
    // Each phone costs 256, and a leftover gains 256 per phone, so the two cancel. A leftover of
    // -3840 becomes -3584, and -256 - 3584 + 3840 gives a gain of 0.
    ld_comp = -256;
    leftover_comp = 256;
    // The last frame where a phone can still start, since a phone takes at least three frames.
    // With fewer than three frames it is negative, level 0 is empty, and Path_Score copies it.
    last_ext_frame = shared.numFrames - 3;
    FM_PathStruct& z = work.stk[0];
    z.score = 0;
    z.leftover = kNoScore;
    z.first = 0;
    z.last = int16_t(std::min(int(b->count) - 1, last_ext_frame));
    z.cut_frame = 0;
    z.dist_first = 0;
    z.dist_last = z.last;
    for (int i = 0; i <= z.last; ++i)
        work.dists[i] = int32_t(b->values[i]) + overflow_scale;
    // A phone that starts at z.last ends three frames later; the cutoff of level 1 is looked up at
    // that frame.
    work.stk[1].cut_frame = int16_t(z.last + 3);
}

// --- phone scoring

int FM_Host::Path_Score(int phone, int level)
{
    FM_PathStruct const& prev = work.stk[level - 1];
    FM_PathStruct& cur = work.stk[level];
    int const s = prev.first, e = prev.last;
    // A path with no start frame left, or a phone without a row, passes through at the parent's
    // score. copiedM tells Normalize that out_dist holds nothing for this level.
    if (e < s || phone < 0 || phone >= work.sizeof_out_probs) {
        cur = prev;
        copiedM = true;
        return cur.score;
    }
    copiedM = false;
    int32_t const* o = work.out_probs.data() + int64_t(phone) * FM_SearchArrays::kRowFrames;
    int32_t* out = work.out_dist;
    int32_t const* D = work.dists + prev.dist_first;  // D[k]: frame s + k
    int const frames = shared.numFrames;
    int32_t best = out[s + 3] = D[0] + o[s] + o[s + 1] + o[s + 2];
    // Each end at t + 3 takes the better of two ways: stay one more frame in the phone, or have
    // started at t. With s = 4 the earliest end is 7, after frames 4, 5 and 6.
    for (int t = s + 1; t <= e; ++t) {
        int32_t const v = std::max(out[t + 2], D[t - s] + o[t] + o[t + 1]) + o[t + 2];
        out[t + 3] = v;
        best = std::max(best, v);
    }
    int last = e + 3;
    // Past the last start the phone can only stay in its last part, for at most 50 frames beyond e
    // or to the window's end. The loop stops early once the score is below loop_cutoff.
    int const limit = std::min(frames, e + 50);
    for (int t = e + 4; t <= limit; ++t) {
        out[t] = out[t - 1] + o[t - 1];
        last = t;
        best = std::max(best, out[t]);
        if (out[t] < loop_cutoff) break;
    }
    out_sum = best;
    ++phones_extended;

    cur.first = int16_t(s + 3);
    cur.last = int16_t(last);
    cur.leftover = kNoScore;
    // Ends after last_ext_frame leave no room for another phone, so they are merged with the
    // parent's leftover into one value, stored in the slot just after last_ext_frame.
    if (last > last_ext_frame || prev.leftover != kNoScore) {
        int32_t left = prev.leftover == kNoScore ? kNoScore : prev.leftover + leftover_comp;
        for (int t = last_ext_frame + 1; t <= last; ++t)
            left = std::max(left, out[t]);
        // If the phone stopped earlier, these slots still hold values of another phone and must
        // not be read as ends.
        for (int t = last + 1; t <= last_ext_frame; ++t)
            out[t] = kNoScore;
        out[last_ext_frame + 1] = left;
        cur.last = int16_t(last_ext_frame + 1);
        cur.leftover = left;
        out_sum = std::max(out_sum, left);
    }
    // When even the earliest end lies past the merged slot, the range shrinks to that slot.
    if (cur.last < cur.first) cur.first = cur.last;
    // For example, an out_sum of -3340 against an offset of -3840 is 500, less 256 for the phone,
    // so the gain is 244.
    int const gain = out_sum < -32767 ? kNoScore : int(wrap16(ld_comp + out_sum - overflow_offset));
    cur.score = PathSum(prev.score, gain);
    return cur.score;
}

// Shifts the distribution just made by Path_Score back to the common offset, trims its weak ends
// and stores it for the next level. It reads out_dist, out_sum and copiedM, so no other Path_Score
// call may come between.
void FM_Host::Normalize(int level)
{
    FM_PathStruct& cur = work.stk[level];
    FM_PathStruct const& prev = work.stk[level - 1];
    if (copiedM) {
        // A level copied from the one before keeps its distribution and
        // leftover, and sets the next level's cutoff frame as that one did.
        work.stk[level + 1].cut_frame = int16_t(std::min(cur.last + 3, 200));
        return;
    }
    if (out_sum < -32767) {
        cur.leftover = kNoScore;
        return;
    }
    // Brings the best value back to overflow_scale, which keeps the sums from drifting as the path
    // grows. The gain is already in cur.score; an out_sum of -3340 gives a shift of -500.
    int32_t const shift = overflow_scale - out_sum;
    // With the default truncation of 1e-8 this is about 2048 below the best end. Only the two ends
    // of the range are trimmed; weak values between them stay.
    int32_t const threshold = out_sum + output_truncation;
    int32_t const* out = work.out_dist;
    if (cur.leftover != kNoScore) cur.leftover += shift;
    int first = cur.first;
    for (int t = cur.first; t <= cur.last; ++t)
        if (out[t] > threshold) {
            first = t;
            break;
        }
    // The merged slot is left out, as it lives on in cur.leftover. If nothing else remains, last
    // falls below first, and further phones pass through Path_Score at an unchanged score.
    int const top = std::min<int>(cur.last, last_ext_frame);
    int last = top;
    for (int t = top; t >= first; --t)
        if (out[t] > threshold) {
            last = t;
            break;
        }
    // The levels' distributions lie one after another in dists, so returning to a shallower level
    // frees the deeper space, and a sibling phone overwrites it.
    int const start = prev.dist_last + 1;
    int const count = std::max(0, last - first + 1);
    // Without room for the distribution the level becomes a copy of its parent, score included.
    if (start + count - 1 > FM_SearchArrays::kDists - 1) {
        cur = prev;
        work.stk[level + 1].cut_frame = int16_t(std::min(cur.last + 3, 200));
        return;
    }
    for (int i = 0; i < count; ++i)
        work.dists[start + i] = out[first + i] + shift;
    cur.first = int16_t(first);
    cur.last = int16_t(last);
    cur.dist_first = int16_t(start);
    cur.dist_last = int16_t(start + count - 1);
    work.stk[level + 1].cut_frame = int16_t(last + 3);
}

// --- the list

void FM_Host::dropBin()
{
    num_pruned += histogram[lvl_pruned];
    histogram[lvl_pruned] = 0;
    ++lvl_pruned;
}

// The histogram spans 120 bins above min_path_prob, and every word scoring
// beyond its range counts in the top bin.  When more words than the list's
// target stand there, dropping that bin would drop every word kept so far
// and every later one, however good: the list would be whichever words the
// walk met first, the start of the tree.  The range moves up instead, its
// base becoming the top bin's floor, and the words are counted again; the
// silence words' score stays above it, in the top bin.
bool FM_Host::rebaseHistogram()
{
    // At shift 6 the span is 119 * 64 = 7616. From a base of 0 the range can move to 7616, 15232
    // and 22848; the next step would put the top bin's floor at 38080, above the silence score,
    // and is refused.
    int32_t const span = int32_t(kLastBin) << hist_shift;
    int32_t const base = int32_t(min_path_prob) + span;
    if (base + span > kSilenceScore) return false;
    std::fill(histogram, histogram + kHistogramBins, int16_t(0));
    num_pruned = 0;
    for (int j = 0; j < matched; ++j) {
        int32_t const score = shared.FM_Scores[j].score;
        // Words below the new base have no bin any more, so they are counted as pruned. Bin 0 now
        // starts at the old top bin's floor, hence lvl_pruned returns to 0.
        if (score < base) {
            ++num_pruned;
            continue;
        }
        ++histogram[std::min((score - base) >> hist_shift, kLastBin)];
    }
    min_path_prob = int16_t(base);
    lvl_pruned = 0;
    return true;
}

// Gives up the lowest bins until no more than FM_Min_List_Length words still count as kept. At the
// top bin it first tries to move the range up and then goes on with the new bins.
void FM_Host::pruneBins()
{
    while (matched - num_pruned > FM_Min_List_Length && lvl_pruned < kHistogramBins) {
        if (lvl_pruned == kLastBin && rebaseHistogram()) continue;
        dropBin();
    }
}

void FM_Host::appendEntry(int lexeme, int score)
{
    shared.FM_Scores[matched] =
        FM_ScoreStruct{lexeme, int16_t(score), 0, liaisonActive, embeddedActive};
    ++matched;
    // The array has no room for the next word, so the list is compacted now. The pruned words are
    // then gone and must not be counted again, while lvl_pruned stays and keeps refusing low
    // scores.
    if (matched >= FM_Shared::kMaxScores) {
        KADO_TRACEF(*logger, VERBOSE, "FM_Host: Prune because of overflow.\n");
        PruneList();
        num_pruned = 0;
    }
}

void FM_Host::Add_Leaf(int s, int lexeme, int depth)
{
    // worst_score follows the best word at a distance of list_threshold, so it rises as better
    // words are found.
    if (s <= kLogZeroScore || s < worst_score) return;
    int bin = (s - min_path_prob) >> hist_shift;
    bin = std::min(bin, kLastBin);
    // Bins are given up only when the list length is a multiple of 512. That can move the base, so
    // the word's bin is worked out again before it is tested.
    if (matched % 512 != 0) {
        if (bin < lvl_pruned) return;
    } else {
        pruneBins();
        bin = std::min((s - min_path_prob) >> hist_shift, kLastBin);
        if (bin < lvl_pruned) return;
    }
    if (bin < 0) return;
    // Counted before the word is appended, because appendEntry may prune and recount the histogram
    // from the list, which by then holds this word.
    ++histogram[bin];
    appendEntry(lexeme, s);

    if (s > best_score) {
        best_score = int16_t(s);
        // With the default threshold a new best of 1000 sets this to 1000 - 5120 = -4120.
        worst_score = clamp16(s + list_threshold);
        if (FM_Use_Dynamic) {
            int f0 = 0;
            // Raises the cutoffs along the best path, in straight lines between its levels, to
            // relative_cutoff_delta below its scores. From -2560 at frame 0 to a level at frame 10
            // scoring 24000, the slope is (24000 - 25600 + 2560) / 10 = 96, so frame 10 gets
            // -1600. A higher cutoff already in the table stays.
            for (int k = 1; k <= depth - 1 && k < FM_SearchArrays::kLevels; ++k) {
                int const n = work.stk[k].cut_frame;
                // A level that ends no later than the one before adds no frames, and its slope
                // would divide by zero or run backward.
                if (n <= f0) continue;
                int64_t const c0 = cutoff(f0);
                int64_t const slope =
                    (int64_t(work.stk[k].score) - (int64_t(relative_cutoff_delta) + c0)) / (n - f0);
                for (int f = f0 + 1; f <= std::min(n, kCutoffFrames - 1); ++f) {
                    int64_t const v = c0 + slope * (f - f0);
                    if (v > path_cutoffs[f]) path_cutoffs[f] = clamp16(v);
                }
                f0 = n;
            }
            // Frames after the path's end get at least the cutoff reached there, so longer paths
            // are held to the same level.
            int const top =
                work.stk[std::max(0, std::min(depth - 1, FM_SearchArrays::kLevels - 1))].cut_frame;
            int const c = cutoff(top);
            for (int f = top + 1; f < kCutoffFrames; ++f)
                if (f >= 0 && path_cutoffs[f] < c) path_cutoffs[f] = int16_t(c);
        }
    }
}

// Chooses a threshold from the histogram, then compacts the list in place. If too few words would
// be left, it halves the bin width and counts again; hist_shift stops at 4, so the loop ends.
void FM_Host::PruneList()
{
    for (;;) {
        pruneBins();
        int16_t const threshold =
            wrap16(int64_t(min_path_prob) + (int64_t(lvl_pruned) << hist_shift));
        KADO_TRACEF(*logger, DEBUG, "FM_Host: Prune %d from %d matches up to %8.5f (level %d).\n",
                    num_pruned, matched, double(threshold) / 256.0, lvl_pruned);
        // With the default minimum of 400, fewer than 200 words left means that the last bin given
        // up held too many. Narrower bins let the cut fall inside it.
        if (matched - num_pruned < FM_Min_List_Length / 2 && hist_shift > 4) {
            int32_t const width = 1 << hist_shift;
            int32_t base = threshold - width;
            // Every word fell in a dropped bin, so the new range starts from the lowest score at
            // or above the last one.
            if (num_pruned >= matched) {
                int32_t lowest = kSilenceScore;
                for (int j = 0; j < matched; ++j)
                    if (shared.FM_Scores[j].score >= base)
                        lowest = std::min<int32_t>(lowest, shared.FM_Scores[j].score);
                // Rounds down for negative scores too: -100 at width 64 gives -128, where integer
                // division would give -64, above the score.
                base = int32_t(std::floor(double(lowest) / width)) * width;
                KADO_TRACEF(*logger, VERBOSE, "FM_Host: shift range above %8.5f\n",
                            double(base) / 256.0);
            }
            --hist_shift;
            std::fill(histogram, histogram + kHistogramBins, int16_t(0));
            lvl_pruned = 0;
            num_pruned = 0;
            min_path_prob = clamp16(base);
            for (int j = 0; j < matched; ++j) {
                int bin = (int(shared.FM_Scores[j].score) - min_path_prob) >> hist_shift;
                // Scores under the new base go into bin 0 here, so they can be pruned as the
                // lowest words.
                bin = std::max(0, std::min(bin, kLastBin));
                ++histogram[bin];
            }
            KADO_TRACEF(*logger, DEBUG, "FM_Host: redistributing histogram above %8.5f\n",
                        double(base) / 256.0);
            continue;
        }
        // Compact the list and move the vocabularies' starts with it.
        int kept = 0;
        int v = 0;
        int const known = std::min(voc_index, searched_vocs - 1);
        for (int j = 0; j < matched; ++j) {
            // A vocabulary's new start is the number of words kept before its old one. Reading and
            // writing can share the array because kept does not pass j, and the words keep their
            // order.
            while (v <= known && shared.cum_match[v] <= j)
                new_cum_match[v++] = kept;
            if (kept >= kMaxKept) break;
            if (shared.FM_Scores[j].score >= threshold)
                shared.FM_Scores[kept++] = shared.FM_Scores[j];
        }
        while (v <= known)
            new_cum_match[v++] = kept;
        for (int i = 0; i <= known; ++i)
            shared.cum_match[i] = new_cum_match[i];
        // Vocabularies not yet reached have no words, so they start at the end of the list.
        for (int i = known + 1; i <= searched_vocs; ++i)
            shared.cum_match[i] = kept;
        matched = kept;
        return;
    }
}

// --- the walk

int FM_Host::scanForward(FM_Item const& item, int pos, int base, int32_t& lastScore)
{
    uint32_t const* tree = item.tree;
    int const N = item.num_nodes;
    int n = pos + 1;
    while (n < N && !item.bit(n))
        ++n;
    int remembered[FM_SearchArrays::kLevels];
    std::fill(remembered, remembered + FM_SearchArrays::kLevels, -1);
    int lvl = FM_Item::ResumeOf(tree[pos]);
    // Stack levels above the shallowest one passed through still hold the right path, so only
    // levels from there down need scoring.
    int lowest = lvl;
    int p = pos + 1;
    // The last score is the last phone score computed here, or 0.
    lastScore = 0;
    while (p < n) {
        uint32_t const w = tree[p];
        if (FM_Item::IsLeaf(w)) {
            lvl = FM_Item::ResumeOf(w);
            lowest = std::min(lowest, lvl);
            // A branch that ends by n is jumped over. One that reaches beyond n leads to it, so
            // its phone is remembered for its level.
            ++p;
        } else if (p + FM_Item::SizeOf(w) <= n) {
            p += std::max(1, FM_Item::SizeOf(w));
        } else {
            if (lvl >= 0 && lvl < FM_SearchArrays::kLevels) remembered[lvl] = p;
            ++lvl;
            ++p;
        }
    }
    // The walk goes on after n at this level, so each level below it must be on the stack first.
    // At the tree's end it is 0 and nothing is scored.
    int const target = n < N ? FM_Item::ResumeOf(tree[n]) : 0;
    for (int k = std::max(lowest, 1); k < target; ++k) {
        int const L = base + k;
        int const node = k < FM_SearchArrays::kLevels ? remembered[k] : -1;
        // Deeper than a stored tree may go, or a damaged tree: not searched.
        if (L + 1 >= FM_SearchArrays::kLevels || node < 0) return n;
        if (FM_Item::PhoneOf(tree[node]) >= num_phones)
            return std::max(node + FM_Item::SizeOf(tree[node]), pos + 1);
        int32_t const s = Path_Score(FM_Item::PhoneOf(tree[node]), L);
        lastScore = s;
        // stk[L].cut_frame was written when the level above was normalized, so the cutoff is that
        // of the frame this phone can reach. The max with pos + 1 makes sure that the walk moves
        // on.
        if (s < cutoff(work.stk[L].cut_frame) || s <= kLogZeroScore)
            return std::max(node + FM_Item::SizeOf(tree[node]), pos + 1);
        Normalize(L);
    }
    return n;
}

// Walks the tree depth first from start, with its levels placed base deeper on the stack. The
// inner loop goes down until a phone fails or a run of leaves is reached; the outer loop then
// reads the bit and resume level at the new position.
void FM_Host::walkTree(FM_Item const& item, int start, int base)
{
    uint32_t const* tree = item.tree;
    int const N = item.num_nodes;
    int32_t lastScore = 0;
    int pos = start;
    for (;;) {
        // Resume at the next active leaf.
        while (pos < N && !item.bit(pos))
            pos = scanForward(item, pos, base, lastScore);
        if (pos >= N) return;
        int level = FM_Item::ResumeOf(tree[pos]);
        ++pos;
        while (pos < N) {
            uint32_t const w = tree[pos];
            int const L = base + level;
            if (L < 1 || L + 1 >= FM_SearchArrays::kLevels) {
                // Deeper than any stored tree may go: not searched.
                pos = FM_Item::IsLeaf(w) ? pos : pos + FM_Item::SizeOf(w);
                break;
            }
            if (!FM_Item::IsLeaf(w)) {
                if (FM_Item::PhoneOf(w) >= num_phones) {
                    // A phone without a frame-score row: not searched.
                    pos += std::max(1, FM_Item::SizeOf(w));
                    break;
                }
                int const units = int(w >> FM_Item::kPenaltyShift);
                int const penalty = wrap16(int64_t(units) * FM_Max_Penalty);
                FM_PathStruct const& parent = work.stk[L - 1];
                // Tested before Path_Score to spare its work. The penalty counts in this test
                // alone and is not taken off the path's score; 3 units at the default of 64 demand
                // 192 more from the parent.
                if (parent.score - penalty < cutoff(parent.cut_frame)) {
                    pos += FM_Item::SizeOf(w);
                    break;
                }
                int const s = Path_Score(FM_Item::PhoneOf(w), L);
                // Normalize runs only for a phone that survives, as only then is a deeper level
                // built on it.
                if (s > kLogZeroScore && s >= cutoff(work.stk[L].cut_frame)) {
                    Normalize(L);
                    lastScore = s;
                    ++level;
                    ++pos;
                    continue;
                }
                pos += FM_Item::SizeOf(w);
                break;
            }
            // A run of leaves.
            int lastLeaf = pos;
            // Neighbouring leaves end on the same phones, so one score serves the whole run.
            while (lastLeaf + 1 < N && FM_Item::IsLeaf(tree[lastLeaf + 1]))
                ++lastLeaf;
            int s = lastScore;
            int depth = level;
            // The word's end is scored with the tree's silence phone at level L. Nothing is built
            // on that level, so Normalize is not needed, but Add_Leaf reads its score, hence the
            // greater depth.
            if (FM_Implicit_XX) {
                s = Path_Score(item.silence_phone, L);
                depth = level + 1;
                if (s < cutoff(work.stk[L].cut_frame)) {
                    pos = lastLeaf;
                    break;
                }
            }
            Add_Leaf(s, FM_Item::LexemeOf(w), base + depth);
            // The bit that admits a leaf sits at the position before it. The run's first leaf was
            // admitted when the walk resumed, so only the later ones are tested.
            for (int q = pos + 1; q <= lastLeaf; ++q)
                if (item.bit(q - 1)) Add_Leaf(s, FM_Item::LexemeOf(tree[q]), base + depth);
            // Stops on the last leaf, not after it, because its bit and resume level decide where
            // the walk goes next.
            pos = lastLeaf;
            break;
        }
        if (pos >= N) return;
    }
}

// Searches the vocabularies in order and appends their words, so each one's words form a single
// range in the list. The cutoffs must be set and Init_Stack called before it.
void FM_Host::Search_Tree(int nvocs, int const* vocs)
{
    std::fill(histogram, histogram + kHistogramBins, int16_t(0));
    min_path_prob = min_path_cutoff;
    lvl_pruned = 0;
    num_pruned = 0;
    hist_shift = 6;
    phones_extended = 0;
    matched = 0;
    state_zero_found = 0;
    searched_vocs = nvocs;
    // One below the lower of the two base cutoffs, so the table is filled for the first vocabulary
    // searched.
    int lastFilled = min_path_cutoff - 1;
    bool const liaison = liaisonPhones() && !bsf_trans->liaisonFoldM;
    for (int v = 0; v < nvocs; ++v) {
        voc_index = v;
        shared.cum_match[v] = matched;
        DC_Vocab const* voc = vocab_list ? vocab_list->Get(vocs[v]) : nullptr;
        if (!voc) continue;
        if (voc->flags & kVocabGrammar) reusable = 0;
        FM_Item const* own = voc->fm_tree.get();
        int baseCutoff;
        // The loop cutoff is relative to the offset at which distributions are stored. With the
        // defaults it is about -3840 - 3840 = -7680 for kind 1 and -8960 otherwise.
        if (own && own->tree_kind == 1) {
            loop_cutoff = overflow_scale + static_loop_cutoff;
            baseCutoff = static_path_cutoff;
        } else {
            loop_cutoff = overflow_scale + dynamic_loop_cutoff;
            baseCutoff = dynamic_path_cutoff;
        }
        // Vocabularies in a row with the same base cutoff share the table, so the cutoffs raised
        // by good words in one also prune the next.
        if (baseCutoff != lastFilled) {
            std::fill(path_cutoffs, path_cutoffs + kCutoffFrames, int16_t(baseCutoff));
            lastFilled = baseCutoff;
        }
        if (own && own->tree) {
            liaisonActive = 0;
            embeddedActive = 0;
            // Silence words go in first, unsearched, so that they stand at the head of the
            // vocabulary's range, where the rescoring at the end looks for them.
            for (int i = 0; i < own->num_silence && i < 2; ++i) {
                ++histogram[kLastBin];
                appendEntry(own->silence_lexemes[i], kSilenceScore);
            }
        }
        // The state-zero tree comes second, so its words form the tail of the range; StateZero
        // finds them by that order and the embedded mark.
        FM_Item const* trees[2] = {own, voc->state_zero_tree.get()};
        for (int which = 0; which < 2; ++which) {
            FM_Item const* item = trees[which];
            if (!item || !item->tree || !item->active || item->num_nodes < 1) continue;
            embeddedActive = uint8_t(which);
            if (which == 1) state_zero_found = 1;
            liaisonActive = 0;
            walkTree(*item, -1, 0);
            if (liaison) {
                // Walks the tree again with the liaison row as an extra first phone. It takes
                // level 1, so the tree's own levels sit one deeper.
                Path_Score(num_phones, 1);
                Normalize(1);
                liaisonActive = 1;
                int const from = std::max(-1, std::min(item->liaisonBoundary, item->num_nodes));
                walkTree(*item, from, 1);
                liaisonActive = 0;
            }
        }
    }
    // Marks all vocabularies as reached, so that the final PruneList moves every start.
    voc_index = nvocs;
    if (matched > FM_Min_List_Length) PruneList();
    shared.cum_match[nvocs] = matched;

    int64_t sum = 0;
    for (int i = lvl_pruned; i < kLastBin; ++i)
        sum += int64_t(i) * histogram[i];
    // Leaves out the top bin, where the silence words are counted. The 1 added keeps the divisor
    // from being zero when no other words are left.
    int64_t const denominator = int64_t(matched) - histogram[kLastBin] + 1;
    int64_t const mean = denominator != 0 ? sum / denominator : 0;
    // One bin above the average word: with a base of 0, a mean bin of 10 and shift 6, silence gets
    // 11 * 64 = 704.
    int16_t const silence =
        clamp16(int64_t(min_path_prob) + (mean + 1) * (int64_t(1) << hist_shift));
    for (int v = 0; v < nvocs; ++v) {
        DC_Vocab const* voc = vocab_list ? vocab_list->Get(vocs[v]) : nullptr;
        FM_Item const* own = voc ? voc->fm_tree.get() : nullptr;
        if (!own || !own->tree) continue;
        int const end = shared.cum_match[v + 1];
        for (int j = shared.cum_match[v]; j < end && j < shared.cum_match[v] + own->num_silence;
             ++j)
            shared.FM_Scores[j].score = silence;
    }
    if (GetLogLevelG() == VERBOSE) {
        work.total_extended += phones_extended;
        KADO_TRACEF(*logger, VERBOSE, "FM_Host: visited %d phones (cumulative %d)\n",
                    phones_extended, work.total_extended);
    }
}

// --- state-zero words back to their vocabularies

void FM_Host::StateZero(int nvocs, int const* vocs)
{
    FM_ScoreStruct* list = shared.FM_Scores;
    int32_t* cum = shared.cum_match;
    int32_t* target = work.state_zero_target;
    for (int i = 0; i < nvocs; ++i) {
        int const begin = cum[i], end = cum[i + 1];
        // Searches back from the end of the range for the first embedded word, which relies on
        // Search_Tree having put those words last.
        int first = end;
        while (first > begin && list[first - 1].embedded)
            --first;
        DC_Vocab const* voc = vocab_list ? vocab_list->Get(vocs[i]) : nullptr;
        FM_Item const* sz = voc ? voc->state_zero_tree.get() : nullptr;
        for (int j = end - 1; j >= first; --j) {
            int lexeme = list[j].lexeme;
            // Without a tree to translate it the word keeps the owner -1 and goes to the new list
            // only if that number was requested.
            int owner = -1;
            if (sz) sz->Convert_StateZero_Lex(lexeme, owner);
            list[j].lexeme = lexeme;
            target[j] = owner;
        }
        if (end > first && voc)
            KADO_TRACEF(*logger, VERBOSE, "vocab V%d has %d state zero lexemes\n",
                        int(voc->number) + 1, end - first);
        state_zero_start[i] = first;
    }
    FM_ScoreStruct* out = work.score_buf;
    int n = 0;
    // Each vocabulary gets its own words, then those it owns from any range. If the first has 3
    // words plus 2 owned by the second, which has 4 of its own, the starts become 0, 3 and 9.
    // Words of an owner not in vocs are dropped.
    for (int k = 0; k < nvocs; ++k) {
        new_cum_match[k] = n;
        for (int j = cum[k]; j < state_zero_start[k]; ++j)
            out[n++] = list[j];
        for (int i = 0; i < nvocs; ++i)
            for (int j = state_zero_start[i]; j < cum[i + 1]; ++j)
                if (target[j] == vocs[k]) out[n++] = list[j];
    }
    new_cum_match[nvocs] = n;
    // The old list and starts are read until the rebuild is complete, so both are replaced only
    // here.
    std::copy(out, out + n, list);
    std::copy(new_cum_match, new_cum_match + nvocs + 1, cum);
    matched = n;
}

}  // namespace Kado
