/*
 * Finds alternative word sequences to a decoded path and scores the confidence of words and
 * phrases. The sources given to Initialize and the limit from setDepth have to be in place before
 * Compute_Alternates runs for a phrase; getAlt then hands out the alternates one per call. The
 * search walks parent links backwards from late elements, branches into siblings, and runs up to
 * twice: mode 0 fills a linked list of entries, mode 1 turns path likelihoods into evidence for
 * the words found. Entry 0 is the decoded path and the list head, so index 0 also ends the list.
 * Likelihoods are integers in units of 1/256.
 */
#include "dc_nbest.h"

#include <cmath>
#include <cstdio>
#include <string>

#include "bsfcloud_kado.h"
#include "dc_vocab.h"
#include "dc_vocab_list.h"
#include "lm_caller.h"
#include "score_arithmetic.h"
#include "sel_flags.h"

namespace Kado {

namespace {

// Any one of these bits is enough to put an element in the class.
constexpr uint32_t kSilenceClass = 0xb0000000u;
// Likelihood floor while the list still has room; addPath raises it once an entry has been
// evicted.
constexpr int32_t kRoomFloor = -0x40000000;
// A path more than 8.0 below the decoded one adds nothing to confidences.
constexpr int32_t kConfBand = 2048;

bool SilenceClass(sel const* e) { return (e->flags & kSilenceClass) != 0; }
// Recognizes an element that takes no time of its own: word 0, no baseform, and the same nonzero
// end time as its parent.
bool Completion(sel const* e)
{
    return e->word == 0 && e->bsf == -1 && e->nullmark == 0 && e->parent &&
           e->parent->time == e->time && e->parent->time != 0;
}
int32_t ParentLik(sel const* e) { return e->parent ? e->parent->lik : 0; }
// e stepped back over silence-like and completion elements.
sel* LastWord(sel* e, bool* passedSilence = nullptr)
{
    // Gives null when the chain runs out. The flag is set but not cleared here, so the caller has
    // to start it at false.
    while (e && (SilenceLike(e) || Completion(e))) {
        if (passedSilence && SilenceLike(e)) *passedSilence = true;
        e = e->parent;
    }
    return e;
}
// v rounded half away from zero into 16 bits; not a number gives 0.
int16_t Round16(double v)
{
    if (std::isnan(v)) return 0;
    v = v >= 0 ? v + 0.5 : v - 0.5;
    if (v >= 32767.0) return 32767;
    if (v <= -32768.0) return -32768;
    return int16_t(v);
}
// v truncated toward zero into 16 bits; not a number gives 0.
int16_t Trunc16(double v)
{
    if (std::isnan(v)) return 0;
    if (v >= 32767.0) return 32767;
    if (v <= -32768.0) return -32768;
    return int16_t(v);
}

}  // namespace

DC_Nbest::DC_Nbest(ParamSet const& set, deco_parms_struct* decoParms, reco_parms* recoParms)
    : words(512),
      path(100),
      slots(100),
      deco(decoParms),
      reco(recoParms),
      logger(set.find_string("logger", "stack.nbest"))
{}

void DC_Nbest::Initialize(TelBsfCloud* c, DC_Vocab_List* v, LM_Caller* l)
{
    cloud = c;
    vocabs = v;
    lm = l;
}

void DC_Nbest::setDepth(int n)
{
    // The limit also protects the fixed order array in computePhraseScore, which has kMaxDepth + 1
    // places.
    if (n < 0 || n > kMaxDepth) {
        int const kept = n < 0 ? 0 : kMaxDepth;
        KADO_TRACEF(logger, WARNING, "NBest: depth %d out of range, using %d", n, kept);
        n = kept;
    }
    depth = n;
}

bool DC_Nbest::debug() { return logger.iflog(DEBUG); }
bool DC_Nbest::dumps() { return logger.iflog(DEBUG) && logger.get_log_level() == DEBUG; }

void DC_Nbest::nextStamp()
{
    stamp = uint16_t(stamp + 1);
    // Zero is skipped on wrap-around, so 65535 is followed by 1 and a mark of 0 does not count as
    // visited.
    if (stamp == 0) stamp = 1;
}

// Without a language model the result is log zero, which makes phraseAlts skip every candidate.
int16_t DC_Nbest::complete(sel* e) { return lm ? lm->Complete(e, 1) : int16_t(kLogZeroScore); }

const char* DC_Nbest::spellingOf(sel const* e) const
{
    return vocabs ? vocabs->GetSpelling(e->voc, e->word) : "";
}

// Without a cloud, only identical baseform numbers match.
bool DC_Nbest::sameBaseform(int32_t a, int32_t b) const
{
    if (cloud) return cloud->SameBaseform(a, b) != 0;
    return a == b;
}

// Scales a raw score linearly into 1..99. With lo -0.5 and slope 100, raw 0 gives 50; results at
// or below 0, and not a number, give 1.
int16_t DC_Nbest::mapRaw(double raw) const
{
    int16_t const v = Trunc16((raw - double(loRaw)) * double(slope));
    if (v <= 0) return 1;
    return v > 99 ? 99 : v;
}

void DC_Nbest::setupMapping()
{
    // Only types 5 and 6 go through mapRaw, so other types leave the mapping as it is.
    int const type = reco->score_to_return2;
    if (type != 5 && type != 6) return;
    float hi = type == 5 ? reco->hi_frame_dlik : reco->hi_raw_conf_score;
    float lo = type == 5 ? reco->lo_frame_dlik : reco->lo_raw_conf_score;
    float const s = 100.0f / (hi - lo);
    if (!std::isfinite(s) || hi == lo) {
        // Equal ends leave no slope: keep the default mapping.
        KADO_TRACEF(logger, WARNING,
                    "NBest: equal hi and lo raw confidence (%f, %f) refused, defaults kept",
                    double(hi), double(lo));
        hi = type == 5 ? 0.5f : 500.0f;
        lo = type == 5 ? -0.5f : 0.0f;
    }
    hiRaw = hi;
    loRaw = lo;
    slope = 100.0f / (hiRaw - loRaw);
    KADO_TRACEF(logger, DEBUG, "NBest hiRaw %f, loRaw %f, slop %f.", double(hiRaw), double(loRaw),
                double(slope));
}

void DC_Nbest::init()
{
    // The buffers are kept from phrase to phrase; only their room is
    // ensured.
    words.count = 0;
    path.count = 0;
    words.reserve(40LL * depth);
    path.reserve(4LL * depth);
    // An index of 0 ends the list, so this empties it; resetting altCursor makes getAlt start
    // again from the head.
    entries[0].next = 0;
    altCursor = 0;
    floorLik = kRoomFloor;
    // Slot 0 belongs to the decoded path, so alternates take slots from 1 up.
    used = 1;
    int const type = reco->score_to_return2;
    constLmprob = type == 5 ? reco->const_lmprob_dlik : int16_t(kLogZeroScore);
    scoreWeight = reco->confidence_weight;
    if (type == 3) scoreWeight = 1.56f * reco->confidence_weight;
    if (type == 4 || type == 6) scoreWeight = 0.586f * reco->confidence_weight;
    KADO_TRACEF(logger, DEBUG, "Score Type %d, score weight %f", type, double(scoreWeight));
    setupMapping();
    visits = 0;
}

// Stores the decoded path in entry 0, collects alternates, optionally runs the confidence pass,
// then scores and reorders the list. The result is the phrase score of the decoded path. With a
// null best nothing is searched and the result is 1, the score of an entry without words.
float DC_Nbest::Compute_Alternates(sel* best)
{
    mode = 0;
    init();
    entry& head = entries[0];
    head.lik = best ? best->lik : 0;
    head.count = 0;
    head.first = 0;
    head.hash = 0;
    head.score = 0;
    for (sel* e = best; e; e = e->parent) {
        // The walk ends at a root or firm element, but best itself is exempt, so a firm best still
        // contributes its word.
        if (e != best && RootOrFirm(e)) break;
        if (head.count > 0 && (e->xflags & 0x4)) break;
        if (SilenceClass(e)) continue;
        // Words are stored from last to first; the time window, the dumps and users of getAlt
        // depend on that order.
        words.append(e);
        ++head.count;
        // The sum ignores word order: with voc 0, words 3 then 5 and 5 then 3 both give 8. Equal
        // hashes therefore still need sameWords. The formula must stay the same as in followPath,
        // or alternates equal to the decoded path would not be recognized.
        head.hash = wrap16(int64_t(head.hash) + e->voc + int16_t(e->word & 0xffff));
    }
    if (best) {
        if (deco->dictation == 0)
            phraseAlts(best);
        else
            stackAlts(best);
    }
    if (dumps()) spewPath(0);
    int const type = reco->score_to_return2;
    // The second pass needs the finished list, because its time window and word slots are taken
    // from the entries. Type 5 scores its words in computePhraseScore instead.
    if (best && type > 1 && type != 5) {
        setUpForConf(best);
        if (deco->dictation == 0)
            phraseAlts(best);
        else
            stackAlts(best);
        KADO_TRACEF(logger, DEBUG, "Start Time %d, End Time %d, accumulate %d paths", startTime,
                    endTime, accumulated);
        if (dumps()) logPrint();
        computeConf();
        // setUpForConf appends slots without clearing them, so leftovers would mix into the next
        // phrase.
        slots.count = 0;
    }
    computePhraseScore();
    if (dumps()) spewPath(1);
    return float(int16_t(entries[0].score));
}

// Search for dictation == 0. It starts from open elements in the stacks near the end of the
// decoded path and adds to each a weighted score for the phrase being complete there.
void DC_Nbest::phraseAlts(sel* best)
{
    sel* w = LastWord(best);
    if (!w) return;
    int16_t c = complete(w);
    if (c < reco->incomplete_command_penalty) c = reco->incomplete_command_penalty;
    // The decoded path gets the same kind of completion score as the alternates, so that the
    // likelihoods can be compared.
    entries[0].lik = w->lik + weighted(c, reco->lm_weight2);
    int32_t const T = w->time;
    // Ending the loop at the first stack that is too old relies on the stacks being linked from
    // late to early.
    for (stack* s = deco->stack_head; s && s->time > T - 10; s = s->next) {
        KADO_TRACEF(logger, DEBUG, "Consider paths at time %d", s->time);
        nextStamp();
        // Neighbouring elements that differ only in trailing silence or completions lead back to
        // the same last word; it is followed once per run of them.
        int32_t lastId = -1;
        for (sel* e = s->sels; e; e = e->next) {
            bool const open = e->nchild == -1 || (e->nchild == 0 && e->time == best->time);
            if (!open || e->pending || RootOrFirm(e)) continue;
            sel* p = LastWord(e);
            if (!p || RootOrFirm(p)) continue;
            if (p->time > T + 30 || p->id == lastId) continue;
            lastId = p->id;
            int16_t cp = complete(p);
            // This test must come before the clamp, which would otherwise lift a log-zero score to
            // the penalty and let the path through.
            if (cp <= kLogZeroScore) continue;
            if (cp < reco->incomplete_command_penalty) cp = reco->incomplete_command_penalty;
            int32_t const L = e->lik + weighted(cp, reco->lm_weight2);
            if (mode == 1 && L < bestTotal - kConfBand) continue;
            if (L <= floorLik) continue;
            KADO_TRACEF(logger, DEBUG, "Follow path %d# lik %6.2f > %6.2f complete %6.2f", p->id,
                        L / 256.0, floorLik / 256.0, cp / 256.0);
            followPath(p, L, 0, 0, 1, 0);
        }
    }
}

// Search for dictation != 0. It starts once per stack within a time window, around the end of best
// in the first pass and within 8 of endTime in the second.
void DC_Nbest::stackAlts(sel* best)
{
    int32_t const at = best->stk ? best->stk->time : best->time;
    int32_t lo = at - reco->altword_fuzziness;
    int32_t hi = at + reco->altword_fuzziness;
    if (mode == 1) {
        lo = endTime - 8;
        hi = endTime + 8;
    }
    for (stack* s = deco->stack_head; s && s->time >= lo; s = s->next) {
        if (s->time > hi) continue;
        sel* e = s->sels;
        // Only the first element that is not pending starts a path; followPath reaches the others
        // through its sibling scan.
        while (e && e->pending)
            e = e->next;
        if (!e) continue;
        KADO_TRACEF(logger, DEBUG, "Consider best path at time %d", s->time);
        nextStamp();
        if (mode == 1 && e->lik < bestTotal - kConfBand) continue;
        KADO_TRACEF(logger, DEBUG, "Follow path %d# lik %6.2f", e->id, e->lik / 256.0);
        followPath(e, e->lik, 0, 0, 1, 0);
    }
}

// Extends the path backwards by s at position d and recurses to its parent. L is the likelihood of
// the whole path and hash covers the words before position d. A nonzero same means that the
// positions before d match the path last written to the buffer; a nonzero sibling turns off the
// sibling scan. The result is nonzero when a path was accepted, and the caller uses 0 to mark a
// dead end.
int DC_Nbest::followPath(sel* s, int32_t L, int d, int16_t hash, int same, int sibling)
{
    if (!s) return 0;
    // The confidence pass drops paths outside the band and stops for good after 1001 counted
    // paths, which bounds its time.
    if (mode == 1 && (L < bestTotal - kConfBand || accumulated > 1000)) return 0;
    if (debug())
        KADO_TRACEF(logger, DEBUG, "visit sel %5d# at (%5d)  count %2d  \t%s", s->id,
                    s->stk ? s->stk->time : s->time, d, spellingOf(s));
    ++visits;
    // The mark is a signed field, so it is compared as unsigned: stamp 40000 is stored as -25536.
    if (uint16_t(s->nbmark) == stamp) {
        KADO_TRACEF(logger, DEBUG, "Loop stopper = %d", int(stamp));
        return 0;
    }
    // The buffer is not shortened between paths, so positions from d on still hold the previous
    // path, which the checks below compare against.
    if (path.count == d) {
        path.append(s);
        same = 0;
    } else if (same) {
        sel* const old = path.items[d];
        // The same element after the same words can only repeat the path just explored.
        if (old == s) {
            KADO_TRACEF(logger, DEBUG, "Prune redundant path.");
            return 0;
        }
        same =
            (old->voc == s->voc && old->word == s->word) || (SilenceClass(old) && SilenceClass(s));
        path.items[d] = s;
    } else {
        path.items[d] = s;
    }
    bool offered = false;
    int r = 0;
    if (RootOrFirm(s)) {
        if (d == 0) {
            KADO_TRACEF(logger, DEBUG, "No words.");
            return 0;
        }
        // The path consists of the d elements before s; s itself is left out.
        offered = true;
    } else if (d > 0 && (s->xflags & 0x4)) {
        offered = true;
    } else {
        int16_t const h =
            SilenceClass(s) ? hash : wrap16(int64_t(hash) + s->voc + int16_t(s->word & 0xffff));
        // If the parent is also the pending element of s, it is followed without its siblings.
        r = followPath(s->parent, L, d + 1, h, same, s->parent == s->pending);
    }
    if (offered) return mode == 0 ? addPath(L, d, hash) : accumulate(L, d);
    if (sibling == 0 && s->next) {
        int16_t const saved = s->nbmark;
        // Marking s during the scan stops a sibling's path from running back into it. The old mark
        // is restored afterwards so that s stays reachable from other paths.
        s->nbmark = int16_t(stamp);
        for (sel* t = s->next; t; t = t->next) {
            // A sibling can stand in for s only if language model state, vocabulary and pending
            // element agree, since the later part of the path is kept unchanged.
            if (t->lmstate != s->lmstate || t->voc != s->voc || t->pending != s->pending ||
                uint16_t(t->nbmark) == stamp)
                continue;
            // Replaces the share of s by that of t: with L -1000, s at -600 and t at -700, the new
            // path has -1100. The sum is 64 bits wide so that it cannot wrap before the floor
            // test.
            int64_t const L2 = int64_t(L) + t->lik - s->lik;
            // Stopping here instead of skipping relies on siblings being ordered by falling
            // likelihood.
            if (L2 <= floorLik) break;
            if (t->flags & kSelImplicit) {
                if (!(t->parent && t->pending != t->parent->pending && t->pending != t->parent))
                    continue;
            }
            // same is 1 because the buffer still holds the path through s with an identical front
            // part. A sibling that yields nothing is marked and not tried again under this stamp.
            if (followPath(t, int32_t(L2), d, hash, 1, 1) == 0) t->nbmark = int16_t(stamp);
        }
        s->nbmark = saved;
    }
    return r;
}

// Compares the buffered path with an entry, skipping silence. A path of A, silence, B equals the
// entry A B; the final count check rejects a path that is only the beginning of the entry.
bool DC_Nbest::sameWords(entry const& e, int d) const
{
    int k = 0;
    for (int i = 0; i < d; ++i) {
        sel const* p = path.items[i];
        if (SilenceClass(p)) continue;
        if (k >= e.count) return false;
        sel const* w = words.items[e.first + uint32_t(k)];
        if (w->voc != p->voc || w->word != p->word) return false;
        ++k;
    }
    return k == e.count;
}

// Offers the buffered path to the list, which is kept by falling likelihood behind the head. It
// returns 1 when the path is inserted or improves an entry with the same words, otherwise 0. The
// head stays first even if a candidate has a higher likelihood.
int DC_Nbest::addPath(int32_t L, int d, int16_t hash)
{
    if (dumps()) {
        KADO_TRACEF(logger, DEBUG,
                    "Begin with the cand path %d#, lik = %6.2f, count %d, endTime %d",
                    path.items[0]->id, L / 256.0, d, path.items[0]->time);
        for (int i = 0; i < d; ++i)
            KADO_TRACEF(logger, DEBUG, "    %d-th sel: %8d# (%d-%d)  %s", i, path.items[i]->id,
                        ParentBoundary(path.items[i]), path.items[i]->time,
                        spellingOf(path.items[i]));
    }
    if (entries[0].hash == hash && sameWords(entries[0], d)) {
        KADO_TRACEF(logger, DEBUG, "DUPLICATE");
        return 0;
    }
    uint16_t ins = 0;
    uint16_t prev = 0;
    for (uint16_t e = entries[0].next; e; prev = e, e = entries[e].next) {
        entry& x = entries[e];
        // ins ends up as the last entry not below L, so a candidate goes behind entries of equal
        // likelihood; 0 means directly after the head.
        if (x.lik >= L) ins = e;
        if (x.hash == hash && sameWords(x, d)) {
            if (x.lik >= L) {
                KADO_TRACEF(logger, DEBUG, "DUPLICATE");
                return 0;
            }
            // Found again with a better score: it moves up.
            entries[prev].next = x.next;
            // Read after the unlinking above, so the result is also right when prev and ins are
            // the same entry, which then keeps its place.
            x.next = entries[ins].next;
            entries[ins].next = e;
            x.lik = L;
            KADO_TRACEF(logger, DEBUG, "REPLACES DUPLICATE");
            return 1;
        }
    }
    int const start = words.count;
    for (int i = 0; i < d; ++i)
        if (!SilenceClass(path.items[i])) words.append(path.items[i]);
    int const n = words.count - start;
    if (n == 0) {
        KADO_TRACEF(logger, DEBUG, "NO WORDS");
        return 0;
    }
    uint16_t slot;
    bool evicted = false;
    // With depth 3, slots 1, 2 and 3 are handed out before eviction starts.
    if (used <= depth) {
        slot = uint16_t(used++);
    } else {
        // Full: the last entry makes room unless the candidate is below it.
        uint16_t last = 0, beforeLast = 0;
        for (uint16_t e = entries[0].next; e; e = entries[e].next) {
            beforeLast = last;
            last = e;
        }
        // last is 0 when depth is 0. The words appended above are taken back, as no entry will
        // refer to them.
        if (last == 0 || ins == last) {
            words.count = start;
            KADO_TRACEF(logger, DEBUG, "SCORE TOO LOW");
            return 0;
        }
        entries[beforeLast].next = 0;
        slot = last;
        evicted = true;
    }
    entry& x = entries[slot];
    x.lik = L;
    x.first = uint32_t(start);
    x.count = uint16_t(n);
    x.hash = hash;
    x.score = 0;
    x.next = entries[ins].next;
    entries[ins].next = slot;
    // With depth 2, entries at -100 and -200 and a candidate at -150, the entry at -200 is dropped
    // and the floor becomes -150. Later paths must exceed that. The words of the evicted entry
    // stay in the buffer.
    if (evicted) {
        uint16_t last = 0;
        for (uint16_t e = entries[0].next; e; e = entries[e].next)
            last = e;
        floorLik = entries[last].lik;
    }
    KADO_TRACEF(logger, DEBUG, "Visited %d sels so far", visits);
    KADO_TRACEF(logger, DEBUG, "Current best:");
    if (dumps()) spewPath(0);
    return 1;
}

// Prepares the second pass: resets the floor and totals, finds the time span covered by the
// entries, chooses the reference likelihood and opens one slot for each distinct word to be
// scored. If no usable word is found, confValid becomes 0 and accumulate and computeConf leave the
// words alone.
void DC_Nbest::setUpForConf(sel* best)
{
    floorLik = kRoomFloor;
    accumulated = 0;
    confValid = 1;
    startTime = 0x0fffffff;
    endTime = -1;
    mode = 1;
    totalLik = 0;
    // An emptied buffer keeps the last path of the first pass from pruning paths in the second.
    path.count = 0;
    for (uint16_t e = 0;;) {
        entry const& x = entries[e];
        if (x.count > 0) {
            // Words are stored last to first, so x.first refers to the latest one.
            sel const* last = words.items[x.first];
            sel const* first = words.items[x.first + x.count - 1u];
            if (last->time > endTime) endTime = last->time;
            int32_t const s = ParentBoundary(first) + 1;
            if (s < startTime) startTime = s;
        }
        e = x.next;
        if (e == 0) break;
    }
    KADO_TRACEF(logger, DEBUG, "Init %d temp paths", used);
    if (endTime < startTime) confValid = 0;
    bool passed = false;
    sel* w = LastWord(best, &passed);
    if (!w || (passed && RootOrFirm(w))) {
        confValid = 0;
        return;
    }
    bestComplete = complete(w);
    if (bestComplete <= kLogZeroScore) {
        bestTotal = w->lik;
    } else {
        if (bestComplete < reco->incomplete_command_penalty)
            bestComplete = reco->incomplete_command_penalty;
        bestTotal = w->lik + weighted(bestComplete, reco->lm_weight2);
    }
    // An element can belong to several entries. Setting every mark to 98 before the next loop
    // starts clears old values, and 99 then shows that an element already has its slot; merging
    // the loops would create duplicate slots.
    for (int i = 0; i < words.count; ++i)
        words.items[i]->wscore = 98;
    for (int i = 0; i < words.count; ++i) {
        sel* e = words.items[i];
        if (e->wscore == 99) continue;
        e->wscore = 99;
        // These elements get score 0 and no slot, so computeConf does not overwrite it.
        if ((e->word == 0 && e->time == ParentBoundary(e)) || (e->flags & kSelImplicit)) {
            e->wscore = 0;
            continue;
        }
        tempWord t;
        t.end = e->time;
        t.start = ParentBoundary(e) + 1;
        // Keeps the slot at least one unit long, because computeConf divides by its length.
        if (t.start > t.end) t.start = t.end;
        // Silences share a null spelling and so match one another in accumulateOneWord.
        t.spelling = SilenceLike(e) ? nullptr : spellingOf(e);
        t.word = e->word;
        t.confirmLik = 0;
        t.element = e;
        slots.append(t);
    }
    for (uint16_t e = entries[0].next; e; e = entries[e].next)
        if (entries[e].count > 0) {
            int32_t const l = words.items[entries[e].first]->lik;
            // The reference rises to the best alternate, so that the band is measured from the
            // strongest path found.
            if (l > bestTotal) bestTotal = l;
        }
}

// Turns a path's distance from bestTotal into a weight and credits it to each slot that one of its
// elements supports. The total of the weights later normalizes the slots.
int DC_Nbest::accumulate(int32_t L, int d)
{
    ++accumulated;
    if (!confValid) {
        KADO_TRACEF(logger, DEBUG, "  Data is not valid.");
        return 1;
    }
    int64_t const D = int64_t(L) - bestTotal;
    if (D < -kConfBand) {
        KADO_TRACEF(logger, DEBUG, "Below threshold.");
        return 0;
    }
    int64_t div = int64_t(path.items[0]->time) - startTime + 1;
    if (div < 1) div = 1;
    // Stretches the difference from the path's own length to the whole window, so that paths
    // ending at different times compare fairly. With D -256, a path of 50 units and a window of
    // 100, x is -512 and the weight is exp(-2.304), about 0.1.
    float const x = (float(D) / float(div)) * float(int64_t(endTime) - startTime + 1);
    float const w = std::exp(0.0045f * x);
    totalLik += w;
    if (dumps()) {
        KADO_TRACEF(logger, DEBUG,
                    "Begin with the cand path %d#, lik = %6.2f, likelihood %f, count %d, "
                    "endTime %d.",
                    path.items[0]->id, L / 256.0, double(w), d, path.items[0]->time);
        for (int i = 0; i < d; ++i)
            KADO_TRACEF(logger, DEBUG, "    %d-th sel: %8d# (%d-%d)  %s", i, path.items[i]->id,
                        ParentBoundary(path.items[i]), path.items[i]->time,
                        spellingOf(path.items[i]));
    }
    for (int i = 0; i < d; ++i) {
        sel const* p = path.items[i];
        accumulateOneWord(w, ParentBoundary(p) + 1, p->time,
                          SilenceClass(p) ? nullptr : spellingOf(p), p->bsf);
    }
    KADO_TRACEF(logger, DEBUG, "Total likelihood: %f", double(totalLik));
    if (dumps())
        for (int i = 0; i < slots.count; ++i)
            KADO_TRACEF(logger, DEBUG, "  %d-tempWord: (%d-%d) confirmLik %f, spPt %8p, %s", i,
                        slots.items[i].start, slots.items[i].end, double(slots.items[i].confirmLik),
                        static_cast<void const*>(slots.items[i].spelling),
                        slots.items[i].spelling ? slots.items[i].spelling : "(null)");
    return 1;
}

void DC_Nbest::accumulateOneWord(float w, int32_t start, int32_t end, const char* spelling,
                                 int32_t bsf)
{
    if (debug())
        KADO_TRACEF(logger, DEBUG, "Accum one word with likelihood %f  (%d-%d) spPt %8p  %s",
                    double(w), start, end, static_cast<void const*>(spelling),
                    spelling ? spelling : "(null)");
    if (start > end) start = end;
    for (int i = 0; i < slots.count; ++i) {
        tempWord& t = slots.items[i];
        // Spellings are compared by pointer, not by text; a different pointer can still match
        // through the baseform.
        if (t.spelling != spelling && !sameBaseform(bsf, t.element->bsf)) continue;
        // Both ends are inclusive: a slot 10-20 and a word 15-30 give 5, so six units are
        // credited.
        int32_t const overlap = (end < t.end ? end : t.end) - (start > t.start ? start : t.start);
        if (overlap >= 0) t.confirmLik += w * float(overlap + 1);
    }
}

// Sets each slot's word score from the share of path weight that supports it, averaged over the
// slot's length. If one path of weight 1 is the only one and covers 6 of 11 units, the share is
// 0.545, stored as 140 in 1/256 units when no extra term applies.
void DC_Nbest::computeConf()
{
    if (!confValid) return;
    int const type = reco->score_to_return2;
    for (int i = slots.count - 1; i >= 0; --i) {
        tempWord const& t = slots.items[i];
        sel* e = t.element;
        double const p =
            totalLik == 0 ? 0.0
                          : (double(t.confirmLik) / double(t.end - t.start + 1)) / double(totalLik);
        // The lower limit of 8 keeps very short words from getting an inflated term; it does not
        // affect the share p.
        int32_t n = e->time - ParentBoundary(e);
        if (n < 8) n = 8;
        double term = 0;
        if (type == 3)
            term = (e->lik - ParentLik(e)) / 256.0 * double(scoreWeight) / n;
        else if (type == 4 || type == 6)
            term = e->dm / 256.0 * double(scoreWeight) / n;
        int16_t const v = Round16((p + term) * 256.0);
        e->wscore = type == 6 ? mapRaw(v) : v;
        if (dumps())
            KADO_TRACEF(logger, DEBUG,
                        "    %d-tempWord\t%d# (%d-%d)\t%s \tdmconf %hd, confirm %f, tempConfirm "
                        "%f, temp %f,\tduration %d, lik %f, back lik %f, dmscore %f",
                        i, e->id, t.start, t.end, t.spelling ? t.spelling : "(null)",
                        short(e->wscore), p, double(t.confirmLik), term, n, e->lik / 256.0,
                        ParentLik(e) / 256.0, e->dm / 256.0);
    }
}

// Scores each entry from its word scores, weighted by duration, then caps and sorts the
// alternates. Type 5 computes the word scores here first; for types below 2 the scores already in
// the elements are used as they are.
void DC_Nbest::computePhraseScore()
{
    int const type = reco->score_to_return2;
    if (type == 5) {
        for (int i = 0; i < words.count; ++i) {
            sel* e = words.items[i];
            int32_t n = e->time - ParentBoundary(e);
            if (n <= 0) {
                if (e->flags & kSelImplicit) {
                    e->wscore = 0;
                    continue;
                }
                n = 1;
            }
            int64_t d;
            // Without a constant language model value the word's real likelihood gain is used;
            // otherwise the constant is combined with the weighted dm and fm scores.
            if (constLmprob == kLogZeroScore)
                d = int64_t(e->lik) - ParentLik(e);
            else
                d = int64_t(constLmprob) + weighted(e->dm, reco->dm_weight2) +
                    weighted(e->fm, reco->fm_weight2);
            e->wscore = mapRaw(double(d) / 256.0 / n);
        }
    }
    for (uint16_t k = 0;;) {
        entry& x = entries[k];
        int64_t sum = 0, nsum = 0;
        int32_t least = 0x0fffffff;
        for (uint32_t j = 0; j < x.count; ++j) {
            sel const* e = words.items[x.first + j];
            int32_t const n = e->time - ParentBoundary(e);
            // Words shorter than 7 units count neither in the average nor in the minimum.
            if (n < 7) continue;
            sum += int64_t(e->wscore) * n;
            nsum += n;
            if (e->wscore < least) least = e->wscore;
            if (dumps())
                KADO_TRACEF(logger, DEBUG,
                            "    %d-th sel: %8d# (%d-%d) \t%s \tconf %d, duration %d", int(j),
                            e->id, ParentBoundary(e), e->time, spellingOf(e), e->wscore, n);
        }
        // Nothing long enough was found, so the lowest score is given and division by zero is
        // avoided. Otherwise, 10 units at 80 and 30 units at 40 average 50 with minimum 40, giving
        // 45; type 5 without the constant keeps the 50.
        if (nsum < 7)
            x.score = 1;
        else if (type == 5 && constLmprob == kLogZeroScore)
            x.score = int32_t(sum / nsum);
        else
            x.score = int32_t((sum / nsum + least) / 2);
        KADO_TRACEF(logger, DEBUG, "Path %d: phrase_score %d", int(k), x.score);
        k = x.next;
        if (k == 0) break;
    }
    // No alternate above the decoded path; then alternates by score,
    // descending, ties in list order.
    int32_t const top = int16_t(entries[0].score);
    uint16_t order[kMaxDepth + 1];
    int n = 0;
    for (uint16_t e = entries[0].next; e && n <= kMaxDepth; e = entries[e].next) {
        if (entries[e].score > top) {
            KADO_TRACEF(logger, DEBUG, "NBest: path %d got score %d, higher than decoded score %d.",
                        int(e), entries[e].score, top);
            entries[e].score = top;
        }
        int j = n++;
        // The strict comparison keeps ties in list order. With a decoded score of 50, alternates
        // of 40, 60 and 40 become 50, 40, 40, the two 40s in their former order.
        while (j > 0 && entries[order[j - 1]].score < entries[e].score) {
            order[j] = order[j - 1];
            --j;
        }
        order[j] = e;
    }
    uint16_t link = 0;
    for (int i = 0; i < n; ++i) {
        entries[link].next = order[i];
        link = order[i];
    }
    // Ends the relinked list; without alternates this leaves the head alone.
    entries[link].next = 0;
}

// Steps to the next alternate and returns its words, last word first. At the end it returns null,
// leaves count and score untouched, and keeps doing so until the next Compute_Alternates. The
// pointer leads into the shared word buffer, so it must not be freed or used after that next call.
sel** DC_Nbest::getAlt(int& count, short& score)
{
    uint16_t const e = entries[altCursor].next;
    if (e == 0) return nullptr;
    altCursor = e;
    count = entries[e].count;
    score = int16_t(entries[e].score & 0xffff);
    if (dumps()) {
        std::string line;
        char buf[32];
        std::snprintf(buf, sizeof buf, "getAlt:  (%4d) ", int(score));
        line = buf;
        for (int i = count - 1; i >= 0; --i)
            line += std::string(" ") + spellingOf(words.items[entries[e].first + uint32_t(i)]);
        KADO_TRACEF(logger, DEBUG, "%s", line.c_str());
    }
    return words.items + entries[e].first;
}

void DC_Nbest::spewPath(int withScores)
{
    KADO_TRACEF(logger, DEBUG, "N-Best:");
    int rank = 0;
    for (uint16_t k = 0;;) {
        entry const& x = entries[k];
        char buf[64];
        std::string line;
        if (k == 0)
            line = "\tdecoded\t(";
        else {
            std::snprintf(buf, sizeof buf, "\t%2d best\t(", rank);
            line = buf;
        }
        if (withScores) {
            std::snprintf(buf, sizeof buf, "%4d, ", x.score);
            line += buf;
        }
        std::snprintf(buf, sizeof buf, "%6.2f)\t", x.lik / 256.0);
        line += buf;
        // Runs backwards to print the words in spoken order.
        for (int i = int(x.count) - 1; i >= 0; --i)
            line += std::string(" ") + spellingOf(words.items[x.first + uint32_t(i)]);
        KADO_TRACEF(logger, DEBUG, "%s", line.c_str());
        ++rank;
        k = x.next;
        if (k == 0) break;
    }
}

void DC_Nbest::logPrint()
{
    for (uint16_t k = 0;;) {
        entry const& x = entries[k];
        KADO_TRACEF(logger, DEBUG,
                    "Path %d: index %d lik %6.2f, next %d, count %d, first %d hash %d", int(k),
                    int(k), x.lik / 256.0, int(x.next), int(x.count), int(x.first), int(x.hash));
        for (uint32_t j = 0; j < x.count; ++j) {
            sel const* e = words.items[x.first + j];
            unsigned char const* phones = cloud && e->bsf >= 0 ? cloud->PPhones(e->bsf) : nullptr;
            std::string ph;
            if (phones) {
                ph = "  phones: ";
                char buf[16];
                // The first byte is the number of phones and the phones follow it: bytes 2, 7, 9
                // print as 7 9.
                for (int i = 1; i <= phones[0]; ++i) {
                    std::snprintf(buf, sizeof buf, "%d ", int(phones[i]));
                    ph += buf;
                }
            }
            KADO_TRACEF(logger, DEBUG, "    %d-th sel: %8d# (%d-%d) bsf %d, phn_p %p, %s%s", int(j),
                        e->id, ParentBoundary(e), e->time, e->bsf, static_cast<void const*>(phones),
                        spellingOf(e), ph.c_str());
        }
        k = x.next;
        if (k == 0) break;
    }
}

}  // namespace Kado
