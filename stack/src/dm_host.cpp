// The detailed match's scoring.
#include "dm_host.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "decoder_context.h"
#include "score_arithmetic.h"

namespace Kado {

namespace {

// Scores the queued strings frame by frame with integer scores of 256 x log10. runMatch,
// runSilenceMatch and runMumbleMatch start with initMatch, let computeResults walk the frames and
// turn the outcome into results with saveResults; continueMatch goes on from the saved state once
// more labels are there. In each frame emission must run first, since scoreWord and scorePhoneLoop
// read the table it fills. The scores carry a common scale that rescale lowers when they grow too
// large, and saveResults takes it out again.
constexpr int32_t kLogOfNothing = -0x7F0000;
constexpr int32_t kSilenceCap = 2560;     // 256 x log10(1e10)
constexpr int32_t kSilenceStart = -1280;  // 256 x log10(0.00001)
constexpr int32_t kHalf = -77;            // 256 x log10(0.5), truncated
constexpr int kMaxValues = 100;

int32_t Trunc32(double v)
{
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0) return INT32_MAX;
    if (v <= -2147483648.0) return INT32_MIN;
    return int32_t(v);
}

// "log": trunc(256 log10(v)) for v > 0, else none.
int32_t DmLog(double v) { return v > 0 ? Trunc32(256.0 * std::log10(v)) : kLogOfNothing; }

int16_t Sat16(int64_t v) { return int16_t(std::max<int64_t>(-32768, std::min<int64_t>(32767, v))); }

// trunc(256 x log10(p)) in single precision, saturated; 0 for p not above
// 0.  An infinite p (a float the rank file may hold) saturates as well: its
// conversion to an integer would be undefined.
int16_t RankScore(float p)
{
    if (!(p > 0)) return 0;
    return Sat16(Trunc32(double(256.0f * std::log10(p))));
}

}  // namespace

DM_HOST::DM_HOST(DecoderContext& context, TelBsfCloud* cloud, LabelBuffer* labels, RankData* ranks,
                 DC_Vocab_List* vocabs, ParamSet const& parms, deco_parms_struct* deco,
                 reco_parms* reco, Logger* logger)
    : detailedMatch(context, cloud, labels, vocabs, parms, deco, reco, logger),
      numRankProbsM(0),
      arcsPerFrameM(ranks ? ranks->arcsPerFrameM : 0),
      phoneCountM(0),
      alloarcCountRankM(ranks ? ranks->alloarcCountM : 0),
      minMumbleM(0),
      silenceBufferM(0),
      splitScaleM(0),
      rankDataM(ranks)
{
    double const tail = parms.find_float("DM_Tail_Scale", 0.5);
    double const initial = parms.find_float("DM_Initial_Scale", 1e8);
    double const split = parms.find_float("DM_Split_Scale", 1e-13);
    double const row = parms.find_float("DM_Row_Factor", 1e8);
    double const relative = parms.find_float("DM_Relative_Factor", 1e70);
    double const rescaleValue = parms.find_float("DM_Rescale", 1e60);
    double const matchCut = parms.find_float("DM_Match_Cutoff", 1e50);
    double const silenceWordCut = parms.find_float("DM_Silence_Word_Cutoff", matchCut);
    double const mumbleCut = parms.find_float("DM_Mumble_Cutoff", 1e10);
    double const pacedCut = parms.find_float("DM_Paced_Cutoff", 1e25);
    double const silenceCut = parms.find_float("DM_Silence_Cutoff", 1e30);
    double const trunc = parms.find_float("DM_Trunc", 1e10);
    minMumbleM = parms.find_int("DM_Min_Mumble", 0);
    silenceBufferM = parms.find_int("DM_Silence_Buffer", 15);
    // The tail scale is not a factor but a score already, so no logarithm is taken: 0.5 gives 128.
    // The initial scale on the next line is a factor, so 1e8 gives 8 x 256 = 2048.
    tailScaleM = Sat16(Trunc32(256.0 * tail));
    initialScaleM = DmLog(initial);
    // A split of 0 or less means no split cost instead of an impossible score; the default 1e-13
    // gives -3328.
    splitScaleM = split > 0 ? Sat16(DmLog(split)) : int16_t(0);
    rowFactorM = DmLog(row);
    relativeFactorM = DmLog(relative);
    rescaleM = DmLog(rescaleValue);
    matchCutoffM = DmLog(matchCut);
    silenceWordCutoffM = DmLog(silenceWordCut);
    mumbleCutoffM = DmLog(mumbleCut);
    pacedCutoffM = DmLog(pacedCut);
    silenceCutoffM = DmLog(silenceCut);
    truncM = DmLog(trunc);
    // A rescale step that does not lower the scores would never end a
    // rescale; such a value is taken as the default.
    if (rescaleM <= 0) rescaleM = DmLog(1e60);

    int count = 0;
    float* probs = nullptr;
    bool const listed = ranks && ranks->GetProbList(&count, &probs) == 0 && probs;
    if (!okM) return;
    // The base constructor has set it; it is cleared here and comes back once the tables stand, so
    // a refusal below leaves an object that declines matches.
    okM = false;
    // The rank of a label is stored in a uint8_t with 0 for unlisted, hence 255 at most. count
    // must cover arcsPerFrameM, because each position in a frame selects a rank table entry, and
    // transPairsM needs two values per arc.
    if (!listed || count < 1 || arcsPerFrameM < 1 || arcsPerFrameM > 255 || count < arcsPerFrameM ||
        ranks->arcCountM != arcCountM || int(ranks->transPairsM.size()) < 2 * arcCountM) {
        KADO_TRACEF(*loggerM, ERROR,
                    "DM: rank data refused (%d probabilities, %d labels a frame, %d arcs)", count,
                    arcsPerFrameM, ranks ? int(ranks->arcCountM) : -1);
        return;
    }
    numRankProbsM = count;
    phoneCountM = arcCountM / 3;

    rankTableM.assign(size_t(count) + 1, 0);
    // Entry 0 is the floor for unlisted labels; rank r sits at r, one above its place in probs.
    rankTableM[0] = RankScore(ranks->dmFloorProbM);
    for (int r = 1; r <= count; ++r)
        rankTableM[size_t(r)] = RankScore(probs[r - 1]);
    selfTableM.assign(size_t(arcCountM) + 1, 0);
    forwardTableM.assign(size_t(arcCountM) + 1, 0);
    for (int i = 0; i < arcCountM; ++i) {
        // The pairs hold self and forward in turn and are scaled by 256 without a logarithm,
        // unlike the fudge value below.
        selfTableM[size_t(i)] = Sat16(Trunc32(256.0 * double(ranks->transPairsM[size_t(2 * i)])));
        forwardTableM[size_t(i)] =
            Sat16(Trunc32(256.0 * double(ranks->transPairsM[size_t(2 * i + 1)])));
    }
    double const f = fudgeTransM;
    // The extra entry at arcCountM serves the fudge arc set by buildBatch. With 0.3, self is 256 x
    // log10(0.3), cut to -133, and forward is 256 x log10(0.7), cut to -39.
    selfTableM[size_t(arcCountM)] = f > 0 ? Sat16(Trunc32(256.0 * std::log10(f))) : int16_t(0);
    forwardTableM[size_t(arcCountM)] =
        1 - f > 0 ? Sat16(Trunc32(256.0 * std::log10(1 - f))) : int16_t(0);

    // The rank index covers every alloarc a label or a string can name.
    size_t const index = size_t(std::max(alloarcCountM, alloarcCountRankM)) + 1;
    if (dm.probIndex.size() < index) dm.probIndex.assign(index, 0);
    if (dm.outputProbs.size() < size_t(count) + 1) dm.outputProbs.assign(size_t(count) + 1, 0);
    phoneLoopProbsM.assign(size_t(std::max(phoneCountM, 0)) * 3 + 1, 0);
    dm.writtenCount = 0;
    okM = true;
}

DM_HOST::~DM_HOST() {}

int DM_HOST::getRankProb(int16_t r)
{
    if (rankTableM.empty()) return 0;
    return r > 0 && r <= numRankProbsM ? rankTableM[size_t(r)] : rankTableM[0];
}

int DM_HOST::getSelfTrans(int16_t arc)
{
    // arcCountM itself is allowed: it is the fudge arc.
    return arc >= 0 && arc <= arcCountM && !selfTableM.empty() ? selfTableM[size_t(arc)] : 0;
}

int DM_HOST::getForwardTrans(int16_t arc)
{
    return arc >= 0 && arc <= arcCountM && !forwardTableM.empty() ? forwardTableM[size_t(arc)] : 0;
}

// --- one frame's emissions

void DM_HOST::emission(int t)
{
    // Frames count from 1 here, so frame t reads labels and tail at t - 1.
    int16_t const tail = dm.tail_vec[t - 1];
    for (int r = 0; r <= numRankProbsM; ++r) {
        int16_t const base = rankTableM[size_t(r)];
        int16_t v = iadd(iadd(base, tailScaleM), tail);
        // An impossible rank score stays impossible.
        if (base <= kLogZeroScore || v <= kLogZeroScore) v = int16_t(kNoScore);
        dm.outputProbs[size_t(r)] = v;
    }
    uint8_t* index = dm.probIndex.data();
    if (dm.fullProbIndexClear) {
        std::memset(index, 0, dm.probIndex.size());
    } else {
        // Clearing just the entries of the last frame saves wiping the whole index; written must
        // therefore list each one set below.
        for (int k = 0; k < dm.writtenCount; ++k)
            index[dm.written[k]] = 0;
    }
    dm.writtenCount = 0;
    int16_t const* frame = dm.labels + int64_t(t - 1) * arcsPerFrameM;
    int const limit = int(dm.probIndex.size()) - 1;
    // Runs from the worst rank to the best, so an alloarc listed twice in the frame keeps its
    // better rank.
    for (int k = arcsPerFrameM; k >= 1; --k) {
        int const a = frame[k - 1];
        // A label that names no alloarc is not listed.
        if (a < 0 || a >= alloarcCountM || a >= limit) continue;
        index[a] = uint8_t(k);
        dm.written[dm.writtenCount++] = int16_t(a);
    }
    ++dm.framesScored;
}

// --- match start

void DM_HOST::initMatch(bndy const* b, int n)
{
    int const len = std::max(1, std::min<int>(b->count, DM_Shared::kStartFrames));
    dm.startDistLen = len;
    for (int i = 0; i < len; ++i)
        dm.startDist[i] = int32_t(b->values[i]) - initialScaleM;
    // Holds the offset put on the scores: a start value of 0 becomes -2048 with the default
    // initial scale, and subtracting the scale at the end restores it.
    dm.logScale = -initialScaleM;
    // -1 says that no arc comes before the window; continueMatch passes the real one.
    rankDataM->GetArcTails(-1, dm.labels, dm.fen_vec_len, dm.tail_vec);
    dm.columnArea.reset();
    dm.global_max_profile = dm.startDist[0];
    int const silence = cloudM ? cloudM->Silence_Phone() : -1;
    int const ddollar = cloudM ? cloudM->DDollar_Phone() : -1;
    for (int i = 0; i < n; ++i) {
        dmResStruct& r = dm.res[i];
        DM_MatchRecord& m = dm.match[i];
        r.status = kDmActive;
        int const L = AlloarcLength(r.alloarcs);
        m.len = int16_t(L);
        // State k is column[k], and the extra entry column[L] receives the score leaving the
        // string.
        m.column = dm.columnArea.take(L + 1);
        m.column[0] = dm.startDist[0];
        for (int k = 1; k <= L; ++k)
            m.column[k] = kNoScore;
        m.bestFrameScore = dm.startDist[0];
        m.bestExit = m.maxExit = kNoScore;
        m.exit[0] = kNoScore;
        m.bestPre = kNoScore;
        m.firstActive = 0;
        m.countdown = -1;
        m.bestEnd = 0;
        m.bestPreFrame = 0;
        m.lastFrame = 0;
        m.scaleAtSave = dm.logScale;
        if (dm.mumbling) {
            m.cutoff = mumbleCutoffM;
            continue;
        }
        m.cutoff = matchCutoffM;
        // An empty string is matched as a loop over all phones with three states each. The start
        // score enters each phone's first state at the split cost.
        if (L == 0) {
            int const states = phoneCountM * 3;
            m.column = dm.columnArea.take(std::max(states, 1));
            for (int p = 0; p < phoneCountM; ++p) {
                m.column[3 * p] = dm.startDist[0] + splitScaleM;
                m.column[3 * p + 1] = kNoScore;
                m.column[3 * p + 2] = kNoScore;
            }
        } else if (r.arcs && transM) {
            // The fudge arc stands for the arc of its alloarc here.
            int16_t const arc =
                r.arcs[0] < arcCountM ? r.arcs[0] : transM->ArcofAlloarc(r.alloarcs[0]);
            int const phone = transM->PhoneofArc(arc);
            if (phone == silence || phone == ddollar) m.cutoff = silenceWordCutoffM;
        }
    }
    for (int s = 0; s < 3; ++s)
        dm.silenceMachine[s] = kSilenceStart;
    dm.silenceCount = 0;
    dm.silenceState = 0;
    dm.priorSilenceProb = 0;
    dm.priorSilenceDiff = 0;
    dm.endsInSilence = false;
}

// --- the silence machine

void DM_HOST::silenceFrame(int t)
{
    // 0 lets the machine be entered anew in each frame. old is read before the state is
    // overwritten, because the next state must build on the previous frame.
    int32_t incoming = 0;
    int const states = silenceAlloarcsM[0];
    for (int s = 0; s < states; ++s) {
        int32_t const e = emit(silenceStringM[s]);
        int16_t const arc = silenceArcsM[s];
        int32_t const old = dm.silenceMachine[s];
        int32_t const stay = e + old + selfTableM[size_t(arc)];
        dm.silenceMachine[s] = std::min(std::max(incoming, stay), kSilenceCap);
        incoming = e + old + forwardTableM[size_t(arc)];
    }
    int32_t const score = std::min(incoming, kSilenceCap);
    if (t > 3) {
        // Smooths the change of the score: from 0, a rise of 600 gives 60, which is above 51 and
        // turns the state on if the score is also above 1280. Between -76 and 51 the state stays,
        // so small swings do not flip it.
        dm.priorSilenceDiff =
            Trunc32(0.9 * dm.priorSilenceDiff + 0.1 * double(score - dm.priorSilenceProb));
        if (dm.priorSilenceDiff < -76)
            dm.silenceState = 0;
        else if (score > 1280 && dm.priorSilenceDiff > 51)
            dm.silenceState = 1;
        dm.silenceCount = dm.silenceState ? dm.silenceCount + 1 : 0;
    }
    dm.priorSilenceProb = score;
}

// --- one result in one frame

void DM_HOST::scoreWord(int i, int t, int32_t entry, int32_t& frameBest)
{
    dmResStruct& r = dm.res[i];
    DM_MatchRecord& m = dm.match[i];
    int const L = m.len;
    // After t frames no state beyond t can be reached.
    int const top = std::min(L, t);
    int32_t* column = m.column;
    int16_t const* alloarcs = r.alloarcs;
    int16_t const* arcs = r.arcs;
    int32_t incoming = entry;
    int32_t best = kNoScore;
    int start = m.firstActive;
    // A shared beginning has the same columns as the previous result, which has already been
    // scored in this frame. This holds while that result is active and has dropped the same
    // states; once it fails, prefix is cleared for good and the string is scored in full.
    if (r.prefix > m.firstActive) {
        DM_MatchRecord const& prev = dm.match[i > 0 ? i - 1 : 0];
        if (i > 0 && dm.res[i - 1].status == kDmActive && prev.firstActive == m.firstActive) {
            int const K = std::min<int>(top, r.prefix);
            if (K >= 1) {
                // Needs this result's old column[K - 1], so it comes before the copy overwrites
                // it.
                incoming =
                    emit(alloarcs[K - 1]) + column[K - 1] + forwardTableM[size_t(arcs[K - 1])];
                for (int k = m.firstActive; k < K; ++k) {
                    column[k] = prev.column[k];
                    best = std::max(best, column[k]);
                }
                start = std::max<int>(K, m.firstActive);
            }
        } else {
            r.prefix = 0;
        }
    }
    for (int k = start; k < top; ++k) {
        int32_t const base = emit(alloarcs[k]) + column[k];
        int32_t const stay = base + selfTableM[size_t(arcs[k])];
        column[k] = stay > incoming ? stay : incoming;
        best = std::max(best, column[k]);
        incoming = base + forwardTableM[size_t(arcs[k])];
    }
    dm.stateUpdates += std::max(0, top - start);
    column[top] = incoming;
    frameBest = std::max(incoming, best);
    m.exit[t] = column[L];
    int32_t const pre = L >= 4 ? column[L - 3] : column[L];
    if (pre >= m.bestPre) m.bestPre = pre;
    // States are dropped after the start values have run out, since until then new entries still
    // arrive at state 0.
    if (t >= dm.startDistLen) {
        int fa = m.firstActive;
        while (fa < L && column[fa] <= frameBest - rowFactorM)
            ++fa;
        // Keeps the last three states: with 10 states firstActive stops at 7, which computeResults
        // can take as a sign to end.
        if (implicitXXM && fa > L - 3) fa = L - 3 < 1 ? 1 : L - 3;
        m.firstActive = int16_t(fa);
    }
}

void DM_HOST::scorePhoneLoop(DM_MatchRecord& m, int t, int32_t entry, int32_t& frameBest)
{
    int const states = phoneCountM * 3;
    // Starts from the floor, which listed labels then replace for their arcs. Several alloarcs can
    // fall on one arc, and the backward order leaves the best rank.
    std::fill(phoneLoopProbsM.begin(), phoneLoopProbsM.begin() + states, dm.outputProbs[0]);
    int16_t const* frame = dm.labels + int64_t(t - 1) * arcsPerFrameM;
    for (int k = arcsPerFrameM; k >= 1; --k) {
        int const a = frame[k - 1];
        if (a < 0 || a >= alloarcCountM) continue;
        int const arc = transM->ArcofAlloarc(int16_t(a));
        // Arcs beyond the loop's phones are not written.
        if (arc < 0 || arc >= states) continue;
        phoneLoopProbsM[size_t(arc)] = dm.outputProbs[size_t(k)];
    }
    int32_t best = kNoScore;
    int32_t completion = kNoScore;
    int32_t* column = m.column;
    for (int p = 0; p < phoneCountM; ++p) {
        int32_t incoming = entry + splitScaleM;
        int32_t stay = kNoScore;
        for (int a = 0; a < 3; ++a) {
            int const s = 3 * p + a;
            stay = phoneLoopProbsM[size_t(s)] + column[s] + kHalf;
            column[s] = std::max(incoming, stay);
            best = std::max(best, column[s]);
            incoming = stay;
        }
        completion = std::max(completion, stay);
    }
    dm.stateUpdates += states;
    m.exit[t] = completion;
    if (completion >= m.bestPre) {
        m.bestPre = completion;
        m.bestPreFrame = int16_t(t);
    }
    frameBest = std::max(completion, best);
}

// Lowers the scores of the active results by one common amount, so that they cannot grow without
// end. A difference such as maxExit - scaleAtSave survives: 5000 - (-2048) is 7048, and after a
// step of 15360, -10360 - (-17408) is 7048 too. Results that have ended are skipped and keep the
// scale saved with them.
void DM_HOST::rescale(int n, int t)
{
    int32_t const R = rescaleM;
    dm.logScale -= R;
    dm.global_max_profile -= R;
    // From t, not t + 1, because results later in this frame still take their entry from
    // startDist[t].
    for (int k = t; k < dm.startDistLen; ++k)
        dm.startDist[k] -= R;
    for (int i = 0; i < n; ++i) {
        if (dm.res[i].status != kDmActive) continue;
        DM_MatchRecord& m = dm.match[i];
        m.bestExit -= R;
        m.maxExit -= R;
        m.bestFrameScore -= R;
        for (int k = 0; k <= t; ++k)
            m.exit[k] -= R;
        int const last = m.len > 0 ? m.len - 1 : phoneCountM * 3 - 1;
        for (int k = m.len > 0 ? m.firstActive : 0; k <= last; ++k)
            m.column[k] -= R;
        m.scaleAtSave = dm.logScale;
    }
}

// --- the frames

int DM_HOST::computeResults(int n, int t0, int flag)
{
    bool keep = true;
    int t = t0;
    int lastT = t0 - 1;
    for (; t < dm.fen_vec_len && keep; ++t) {
        // Tells whether a result is still active after this frame, so the loop ends with the
        // labels or with the last result.
        keep = false;
        lastT = t;
        emission(t);
        bool const entering = t < dm.startDistLen;
        if (!entering && decoParmsM && decoParmsM->speech_started && dm.labelStatus != 1)
            silenceFrame(t);
        // With a buffer of 15, the 16th silent frame in a row ends every active result that is
        // past its start frames.
        dm.endsInSilence = dm.silenceCount > silenceBufferM;
        for (int i = 0; i < n; ++i) {
            dmResStruct& r = dm.res[i];
            if (r.status != kDmActive) continue;
            DM_MatchRecord& m = dm.match[i];
            int32_t const entry = entering ? dm.startDist[t] : kNoScore;
            int32_t frameBest = kNoScore;
            if (m.len > 0) {
                scoreWord(i, t, entry, frameBest);
            } else {
                if (t > 100) {
                    r.status = kDmFinished;
                    continue;
                }
                scorePhoneLoop(m, t, entry, frameBest);
            }
            if (m.exit[t] >= m.bestExit) {
                m.bestExit = m.exit[t];
                m.bestEnd = int16_t(t);
            }
            m.lastFrame = int16_t(t);
            m.maxExit = std::max(m.maxExit, m.exit[t]);
            if (frameBest > rescaleM) {
                rescale(n, t);
                frameBest -= rescaleM;
            }
            if (frameBest >= m.bestFrameScore) {
                m.bestFrameScore = frameBest;
                if (frameBest >= dm.global_max_profile) dm.global_max_profile = frameBest;
            }
            if (entering) {
                keep = true;
                continue;
            }
            int const L = m.len;
            if (dm.endsInSilence) {
                r.status = kDmSilence;
            } else if (implicitXXM && L > 0 && flag == 0 && !dm.dictation &&
                       (int64_t(m.exit[t]) - pacedCutoffM > m.bestPre || m.firstActive >= L - 3)) {
                // The string proper is over: the exit beats the best pre score by the paced
                // cutoff, or just the last three states are left.
                r.status = kDmSilence;
            } else if (m.countdown == 0) {
                r.status = kDmFinished;
            } else if (m.countdown > 0) {
                --m.countdown;
                keep = true;
            } else if (int64_t(frameBest) < int64_t(dm.global_max_profile) - relativeFactorM) {
                // Too far behind the best of all results, by default 70 x 256 = 17920.
                r.status = kDmFailed;
            } else if (int64_t(frameBest) < int64_t(m.bestFrameScore) - m.cutoff) {
                if (dm.dictation) {
                    r.status = kDmFinished;
                } else {
                    // Outside dictation a result that fell below its own best gets a grace period:
                    // 15 is counted down to 0 over 15 frames and the result finishes on the 16th,
                    // unless one of the tests above ends it first.
                    m.countdown = 15;
                    keep = true;
                }
            } else {
                keep = true;
            }
        }
    }
    KADO_TRACEF(*loggerM, DEBUG, "DM: Used %d of %d frames%s", lastT, int(dm.fen_vec_len),
                dm.endsInSilence ? " ending in silence" : "");
    if (!keep) return 0;
    // A silence or mumble match does not wait for labels; what is unfinished counts as silence.
    if (flag) {
        dm.res[0].status = kDmSilence;
        return 0;
    }
    if (dm.fen_vec_len >= DM_Shared::kMaxWindow || dm.labelStatus == 1) {
        for (int i = 0; i < n; ++i)
            if (dm.res[i].status == kDmActive) dm.res[i].status = kDmOutOfLabels;
        return 0;
    }
    // Labels may still come: saveTime is the first frame not yet scored, and state 3 sends the
    // next getResults to continueMatch.
    dm.saveBsfs = n;
    dm.saveTime = t;
    dm.dmState = 3;
    return kDmContinue;
}

// --- the results

void DM_HOST::saveResults(int n, int lb)
{
    dm.probArea.reset();
    for (int i = 0; i < n; ++i) {
        dmResStruct& r = dm.res[i];
        DM_MatchRecord const& m = dm.match[i];
        int const c = std::max(0, std::min<int>(m.bestEnd, DM_MatchRecord::kFrames - 1));
        int const lastFrame = std::max(0, std::min<int>(m.lastFrame, DM_MatchRecord::kFrames - 1));
        int32_t const d = m.exit[c];
        if (d <= kNoScore) r.status = kDmFailed;
        // Takes out the scale that was in force while this result was last active.
        int64_t const score = int64_t(m.maxExit) - m.scaleAtSave;
        if (score < kLogZeroScore) r.status = kDmFailed;
        // Exits within truncM of the best end are kept, by default 10 x 256 = 2560, looking back
        // at most 100 frames.
        int64_t const threshold = int64_t(d) - truncM;
        int g = c >= kMaxValues ? c - kMaxValues : 0;
        while (g < lastFrame && m.exit[g] <= threshold)
            ++g;
        int h = lastFrame;
        while (h > g && m.exit[h] <= threshold)
            --h;
        int count = h - g + 1;
        // Too many values are cut to 99 around the best end c. With c 150, g 60 and h 260, g
        // becomes 101 and the last kept frame is 199; with h 170 the window ends at h and starts
        // at 72.
        if (count > kMaxValues) {
            count = kMaxValues - 1;
            if (h < c + 49)
                g = h - 98;
            else if (g > c - 49)
                ;  // [g, g + 98]
            else
                g = c - 49;
        }
        count = std::max(count, 1);
        r.first = lb + g;
        r.end = lb + c;
        r.start = implicitXXM ? lb + std::min<int>(m.bestPreFrame, c) : lb + c;
        r.count = int16_t(count);
        r.score = int32_t(std::max<int64_t>(INT32_MIN, std::min<int64_t>(INT32_MAX, score)));
        r.values = dm.probArea.take(count);
        for (int j = 0; j < count; ++j) {
            int const f = g + j;
            int64_t const v =
                f >= 0 && f < DM_MatchRecord::kFrames ? int64_t(m.exit[f]) - d : kNoScore;
            // Values are relative to the best end, whose own value is 0.
            r.values[j] = Sat16(v);
        }
    }
}

// --- the operations

int DM_HOST::runMatch(bndy* b, int n)
{
    if (!okM) return kDmReadFailed;
    initMatch(b, n);
    int const rc = computeResults(n, 1, 0);
    if (rc < 0) return rc;
    saveResults(n, b->first);
    return 0;
}

int DM_HOST::continueMatch(bndy* b)
{
    if (!okM) return kDmReadFailed;
    int const current = dm.fen_vec_len;
    int const wanted = int(std::min<int64_t>(int64_t(current) + fesLowLimitM, 400));
    int const rc = getLabels(b->first, 400, wanted, current + 1);
    if (rc == kDmSpeechShort) {
        for (int i = 0; i < dm.saveBsfs; ++i)
            if (dm.res[i].status == kDmActive) dm.res[i].status = kDmOutOfLabels;
    } else if (rc < 0) {
        return rc;
    } else {
        int const from = dm.saveTime;
        // Tails of the earlier frames are kept. The new ones need the arc of the frame before
        // them, taken from the top label of the last frame that already has a tail.
        int16_t prevArc = -1;
        if (from >= 1 && from <= dm.fen_vec_len) {
            int const top = dm.labels[int64_t(from - 1) * arcsPerFrameM];
            if (top >= 0 && top < alloarcCountM) prevArc = transM->ArcofAlloarc(int16_t(top));
        }
        if (dm.fen_vec_len > from)
            rankDataM->GetArcTails(prevArc, dm.labels + int64_t(from) * arcsPerFrameM,
                                   dm.fen_vec_len - from, dm.tail_vec + from);
        int const c = computeResults(dm.saveBsfs, from, 0);
        if (c < 0) return c;
    }
    saveResults(dm.saveBsfs, b->first);
    return 0;
}

int DM_HOST::runSilenceMatch(bndy* b)
{
    if (!okM) return kDmReadFailed;
    // Switches off silenceFrame for this match, so it cannot be ended by its own silence.
    if (decoParmsM) decoParmsM->speech_started = 0;
    initMatch(b, 1);
    // Has to follow initMatch, which sets the cutoff itself.
    dm.match[0].cutoff = silenceCutoffM;
    computeResults(1, 1, 1);
    saveResults(1, b->first);
    return 0;
}

int DM_HOST::runMumbleMatch(bndy* b)
{
    if (!okM) return kDmReadFailed;
    int n = dm.fen_vec_len;
    int budget = std::min(n, minMumbleM);
    dm.dictation = 1;
    int lb = b->first;
    bool previousSilence = false;
    bool stopped = false;
    int pass = 0;
    // Each pass starts a fresh match where the last one stopped. A silent first pass or two silent
    // passes in a row end the mumble.
    while (n > 19) {
        dm.mumbling = 1;
        bndy one = bndy();
        one.count = 1;
        one.first = lb;
        one.time = lb;
        one.values[0] = 0;
        initMatch(&one, 1);
        computeResults(1, 1, 1);
        ++pass;
        bool const silence = dm.res[0].status == kDmSilence;
        if (silence && (pass == 1 || previousSilence)) {
            stopped = true;
            break;
        }
        previousSilence = silence;
        int const d = std::max<int>(1, dm.match[0].lastFrame);
        budget -= d;
        lb += d;
        n -= d;
        dm.labels += int64_t(d) * arcsPerFrameM;
        // Later passes see at most the remaining budget, but no fewer than 20 frames unless fewer
        // are left: with 100 frames, a budget of 0 and a first pass of 30, the next window is 20
        // frames.
        dm.fen_vec_len = int16_t(std::min(std::max(budget, 20), std::max(n, 0)));
    }
    dm.mumbling = 0;
    if (stopped) {
        saveResults(1, lb);
        return 0;
    }
    if (dm.labelStatus != 1) {
        // Speech may go on; state 2 remains, and the next getResults starts over from b->first.
        dm.res[0].end = lb;
        return kDmWait;
    }
    dmResStruct& r = dm.res[0];
    dm.probArea.reset();
    // No labels are left: the last frame is given as the end with a single value of 0.
    r.first = r.end = r.start = lb + n - 1;
    r.count = 1;
    r.status = kDmSilence;
    r.score = 0;
    r.values = dm.probArea.take(1);
    r.values[0] = 0;
    return 0;
}

}  // namespace Kado
