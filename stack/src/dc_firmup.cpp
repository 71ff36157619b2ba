/*
 * Decides whether enough silence has followed the best recognition paths to end a phrase, then
 * commits one text or command path and restarts the search from it. dc_firmup drives the steps:
 * pick a time window, score the path ends, test silence and confidence, choose a winner, append
 * closing elements and cut the path set down to the result. The best candidates and the last
 * padded-silence result are shared through cand, so scoring has to come before the tests that read
 * them. Initialize must run before dc_firmup. Scores are integers that the traces divide by 256.
 */
#include "dc_firmup.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "dc_insel.h"
#include "dc_print.h"
#include "dc_send.h"
#include "dc_vocab.h"
#include "dc_vocab_list.h"
#include "detailed_match.h"
#include "dm_host.h"
#include "lm_caller.h"
#include "score_arithmetic.h"
#include "sel_flags.h"

// Traces written only while the logger stands at DEBUG exactly.
#define FIRMUP_TRACE(...)                                      \
    do {                                                       \
        if (dumps()) KADO_TRACEF(*logger, DEBUG, __VA_ARGS__); \
    } while (0)

namespace Kado {

namespace {

constexpr uint32_t kMumbleOrSilence = kSelMumble | kSelSilenceLike;

// Both bits, 0x40 and 0x01, must be set. A vocabulary with 0x40 alone is handled as a command, and
// check_sel records that bit in bestNoH.
bool Text(DC_Vocab const* v) { return (v->flags & 0x41) == 0x41; }
// e stepped back over trailing silence-like elements.
sel* SkipSilence(sel* e)
{
    // Stops at a root or firm element even if that is silence-like, so callers must still test the
    // result with RootOrFirm. An element that is not silence-like comes back unchanged.
    while (SilenceLike(e) && !RootOrFirm(e) && e->parent)
        e = e->parent;
    return e;
}
// f * 256 rounded half away from zero, as int16.
int16_t Fraction256(double f)
{
    // One third gives 85.33, then 85.83 after adding a half, and truncates to 85. A 0/0 quotient
    // arrives as NaN and yields 0, so it takes nothing off a score.
    double const v = f * 256.0;
    if (std::isnan(v)) return 0;
    return clamp16(int64_t(v >= 0 ? v + 0.5 : v - 0.5));
}

}  // namespace

DC_Firmup::DC_Firmup(deco_parms_struct* decoParms, reco_parms* recoParms, SearchPools* searchPools,
                     FirmupCandidates& candidates)
    : deco(decoParms), reco(recoParms), cand(candidates), pools(searchPools)
{}

DC_Firmup::~DC_Firmup() = default;

// Must run before dc_firmup, because the KADO_TRACEF calls dereference logger without a null test.
// The other pointers are tested before use, and a null one only turns off its part of the work.
void DC_Firmup::Initialize(DC_Vocab_List* v, LM_Caller* l, DM_HOST* d, DC_Insel* i, DC_Send* s,
                           Logger* log, DC_Print* p)
{
    vocabs = v;
    lm = l;
    dm = d;
    insel = i;
    send = s;
    logger = log;
    printer = p;
}

bool DC_Firmup::debug() const { return logger && logger->iflog(DEBUG); }
bool DC_Firmup::dumps() const { return debug() && logger->get_log_level() == DEBUG; }

int DC_Firmup::getSilence(bndy* b, dmResStruct*& result)
{
    // Cleared first so that the caller can test the pointer even when the read fails.
    result = nullptr;
    return dm ? dm->getSilence(b, result) : kDmReadFailed;
}

DC_Vocab* DC_Firmup::phraseVocab(sel const* e) const
{
    // Follows pending out to the outermost unit, whose vocabulary decides whether the phrase is
    // text or command. The guard ends the loop should the chain ever form a cycle.
    for (int guard = 0; e->pending && guard < 1000000; ++guard)
        e = e->pending;
    return vocabs ? vocabs->Get(e->voc) : nullptr;
}

int16_t DC_Firmup::complete(sel* e, int all)
{
    // Without a language model each phrase counts as impossible to complete, so callers fall back
    // to their penalty floors.
    return lm ? lm->Complete(e, all) : int16_t(kLogZeroScore);
}

// Builds an element that carries no word (bsf is -1, so the backward walks pass over it) and
// inserts it after s. It starts with the dmsum and voc of s; callers overwrite flags, lm or voc
// after the insertion. Returns null on refusal, and s is then still the end of the path.
sel* DC_Firmup::addAfter(sel* s, int32_t time, int32_t lik)
{
    sel* n = dc_new(*pools, static_cast<sel*>(nullptr));
    n->time = n->start = time;
    n->word = 0;
    n->bsf = -1;
    n->flags = 0;
    n->lm = 0;
    n->dm = 0;
    n->fm = 0;
    n->dmsum = s->dmsum;
    n->voc = s->voc;
    n->wscore = 99;
    n->en = 0;
    n->aux = 0;
    n->scored = 1;
    n->nchild = -1;
    n->lik = lik;
    if (!insel || !insel->dc_insel(n, s)) {
        // Refused: an equivalent element as good stands there already.
        dc_delete(*pools, n);
        return nullptr;
    }
    // Only done once the insertion has succeeded: s is no longer the path end, and restart_from
    // marks the final element instead.
    s->xflags = 0;
    if (dumps() && printer) printer->dc_print(n, "IN.");
    return n;
}

// Returns 1 when a phrase was committed, 0 when nothing was, and -1 when the paths hold no element
// that is neither root nor firm. On 1, px has been reduced to a single path ending at the
// committed element.
int DC_Firmup::dc_firmup(pathx* px, int forced, int upto)
{
    if (px->stack)
        FIRMUP_TRACE("firmup:%s at %d - %d (%d %d %d)", forced ? " forced" : "", px->time, upto,
                     px->stack->bndy.first, px->stack->bndy.time,
                     px->stack->bndy.first + px->stack->bndy.count - 1);
    Window w;
    if (!find_window(px, forced, upto, w)) return 0;
    pad_window(px, w);
    // check_sel compares each element with the incumbents held here, so leftovers from an earlier
    // call would compete with the new paths.
    cand.bestTselP = cand.bestCselP = cand.bestselP = nullptr;
    cand.bestTlik = cand.bestClik = cand.bestflgs = cand.bestNoH = 0;
    if (!score_path_ends(px, w)) {
        if (w.upto != px->time) jump_bndy(w.context, w.upto);
        return -1;
    }
    if (w.to != px->time) score_later_stacks(px, w);
    // Has to come before check_readiness, because a replacement rewrites bestflgs, whose 0x8 bit
    // decides how much silence the command needs.
    if (cand.bestCselP) cand.bestCselP = check_grammar_priority(cand.bestCselP);
    bool const textConsidered = check_readiness(px, forced, w);
    Choice c;
    c.accept = reject_command(px, w, textConsidered, c.score);
    if (!choose(px, forced, c)) return nothing_committed(px, forced, w);
    cand.bestselP = c.s;
    if (dumps()) trace_choice(px, forced, c);
    bool refused = false;
    sel* s = leave_nested_units(c.s, c.floor, refused);
    if (forced) s->xflags = int16_t(s->xflags | 0xb);
    // After a refused insertion no further element is appended, but restart_from still commits the
    // last element that was reached.
    if (!refused) s = end_phrase(s, c.floor, refused);
    if (!refused && s->stk) s = add_trailing_silence(s, w.to);
    restart_from(px, s, w, c);
    return 1;
}

// Sets the range of stack times to search. An upto beyond px->time forces a wide search with no
// silence test; otherwise compute_silence must flag at least one path, or the call ends here
// unless it is forced or px->mumble is set. In those two cases only the current time is searched
// and context stays null, which turns off silence padding.
bool DC_Firmup::find_window(pathx* px, int forced, int upto, Window& w)
{
    w.upto = upto;
    w.context = nullptr;
    if (upto > px->time) {
        w.to = upto;
        w.context = px->stack;
        KADO_TRACEF(*logger, DEBUG, "firmup: wide search from %d to %d", px->time, w.to);
        return true;
    }
    w.upto = px->time;
    int const reached = compute_silence(px->count, px->paths, px->time);
    if (reached == 0) {
        if (!forced && !px->mumble) {
            if (deco->dictation == 0x41 && send) send->dc_send(nullptr, 1, 0.0f);
            return false;
        }
        w.to = px->time;
        return true;
    }
    w.context = px->stack;
    w.to = deco->stack_head ? deco->stack_head->time : px->time;
    if (w.to != px->time)
        KADO_TRACEF(*logger, DEBUG, "firmup: found silence, searching from %d to %d", px->time,
                    w.to);
    return true;
}

// Sets mlb, the common time to which check_sel brings the path scores, so that paths ending at
// different times can be compared.
void DC_Firmup::pad_window(pathx* px, Window& w)
{
    // Drops the cached result of an earlier call, which could otherwise be returned for an equal
    // boundary time.
    score_silence(nullptr, nullptr);
    w.mlb = px->time;
    if (!w.context) return;
    int32_t E = 0;
    score_silence(w.context, &E);
    // score_silence hands back the boundary's own time when it found no usable padding. With no
    // later stacks to search either, the context serves no purpose and is dropped.
    if (E == w.context->bndy.time) {
        if (w.to == px->time) {
            w.context = nullptr;
            KADO_TRACEF(*logger, DEBUG, "firmup: cancelling wide search at %d", px->time);
        }
    } else {
        KADO_TRACEF(*logger, DEBUG, "firmup: padded silence from %d to %d", px->time, E);
    }
    w.mlb = E;
}

bool DC_Firmup::score_path_ends(pathx* px, Window const& w)
{
    int scored = 0, firm = 0;
    for (int i = 0; i < px->count; ++i) {
        sel* p = px->paths[i];
        if (!p) continue;
        ++scored;
        if (RootOrFirm(p)) ++firm;
        check_sel(p, w.context, w.mlb);
    }
    // Also false when there is no path at all, since both counts are then 0. Firm ends are still
    // scored, and check_readiness discards them later unless the call is forced or px->mumble is
    // set.
    if (firm != scored) return true;
    if (scored > 1) KADO_TRACEF(*logger, DEBUG, "firmup: ??Huh?? found %d all-firm paths?", scored);
    return false;
}

void DC_Firmup::score_later_stacks(pathx* px, Window const& w)
{
    // Stacks are linked newest first, so the loop can end at the first one not later than
    // px->time. Those newer than w.to are passed over.
    for (stack* S = deco->stack_head; S && S->time > px->time; S = S->next) {
        if (S->time > w.to) continue;
        int64_t const floor = int64_t(S->env) - reco->envelope_delta;
        // Ends at the first element below the floor, which relies on each stack being ordered by
        // falling lik. The floor is computed in 64 bits so that the subtraction cannot wrap.
        for (sel* e = S->sels; e && e->lik >= floor; e = e->next)
            if (e->nchild == 0 || e->nchild == -1) check_sel(e, w.context ? S : nullptr, w.mlb);
    }
}

void DC_Firmup::command_joins_text()
{
    // Needs a non-null bestCselP. The contest is on raw lik, but the winner brings its adjusted
    // total along, because choose compares totals.
    if (!cand.bestTselP || cand.bestTselP->lik < cand.bestCselP->lik) {
        cand.bestTselP = cand.bestCselP;
        cand.bestTlik = cand.bestClik;
    }
}

// Drops candidates not yet followed by enough silence. The result tells whether a live text
// candidate existed, even if it is dropped here; reject_command uses that to decide if a weak
// command may be discarded.
bool DC_Firmup::check_readiness(pathx* px, int forced, Window const& w)
{
    // A forced end or a mumble does not wait for silence, so no timing is checked. A command with
    // bestNoH set still competes as text.
    if (forced || px->mumble) {
        bool const textConsidered = cand.bestTselP != nullptr;
        if (cand.bestCselP && cand.bestNoH) {
            command_joins_text();
            cand.bestCselP = nullptr;
        }
        return textConsidered;
    }
    bool textConsidered = false;
    if (sel* t = cand.bestTselP) {
        if (RootOrFirm(t)) {
            KADO_TRACEF(*logger, DEBUG, "firmup: ignoring best text %d# at %d", t->id, t->time);
            cand.bestTselP = nullptr;
        } else {
            textConsidered = true;
            // Silence is measured up to the latest of the element's end, the requested time and
            // the padded end, so padding counts towards the timeout.
            int32_t now = t->time > w.upto ? t->time : w.upto;
            if (w.mlb > now) now = w.mlb;
            compute_silence(1, &cand.bestTselP, now);
            // compute_silence has just rewritten xflags. Of its values only 7 contains 0x2, so
            // text has to wait for the longest step.
            if (!(t->xflags & 0x2)) cand.bestTselP = nullptr;
        }
    }
    if (sel* c = cand.bestCselP) {
        if (RootOrFirm(c)) {
            KADO_TRACEF(*logger, DEBUG, "firmup: ignoring best cmd %d# at %d", c->id, c->time);
            cand.bestCselP = nullptr;
        } else {
            int32_t now = c->time > w.upto ? c->time : w.upto;
            if (w.mlb > now) now = w.mlb;
            compute_silence(1, &cand.bestCselP, now);
            // A command that completes at no cost (0x8) may go with any nonzero result: 8, 5 or 7
            // each share a bit with 0x9. Others need bit 0x1, which rules out 8 and so makes them
            // wait for command_timeout.
            int const required = (cand.bestflgs & 0x8) ? 0x9 : 0x1;
            if (!(c->xflags & required)) {
                cand.bestCselP = nullptr;
            } else if (cand.bestNoH) {
                // Joins the text contest only after the full text silence; with less it is dropped
                // altogether.
                if (c->xflags & 0x2) command_joins_text();
                cand.bestCselP = nullptr;
            }
        }
    }
    return textConsidered;
}

int DC_Firmup::reject_command(pathx* px, Window const& w, bool textConsidered, int& score)
{
    int accept = 0, attn = 0;
    score = 0;
    sel* c = cand.bestCselP;
    if (!c) return accept;
    // Passes 0 or 2, and an accepted command gets that 2 back as its accept value, whereas choose
    // uses 1 for text.
    accept = check_scores(c, cand.bestflgs & 0x2, &score, &attn);
    if (!accept && !attn && textConsidered) {
        FIRMUP_TRACE("firmup: ignoring best %s non-attn cmd %d# at %d  lik %6.2f",
                     (cand.bestflgs & 0x2) ? "" : "incomp ", c->id, c->time, c->lik / 256.0);
        if (dumps() && printer)
            for (sel* e = c; e && !RootOrFirm(e); e = e->parent)
                printer->dc_print(e, "Ign");
        cand.bestCselP = nullptr;
        // With the text gone as well nothing is left to commit, so the commands in the window are
        // retired to keep them from being picked again.
        if (!cand.bestTselP) zap_cmds(px->time, w.to);
    }
    return accept;
}

bool DC_Firmup::choose(pathx* px, int forced, Choice& c)
{
    // Text has to beat the command by command_advantage. With an advantage of 512 and a command
    // total of 1000, text wins from 1512 upwards.
    if (cand.bestCselP &&
        !(cand.bestTselP &&
          int64_t(cand.bestTlik) >= int64_t(cand.bestClik) + reco->command_advantage)) {
        c.s = cand.bestCselP;
        // The lowest lik that the closing elements may reach, so an incomplete phrase costs at
        // most the penalty.
        c.floor = int64_t(c.s->lik) + reco->incomplete_command_penalty;
        if (forced && px->mumble) c.accept = 0;
    } else if (cand.bestTselP) {
        c.s = cand.bestTselP;
        c.floor = int64_t(c.s->lik) + reco->incomplete_text_penalty;
        c.accept = 1;
        c.text = true;
    }
    return c.s != nullptr;
}

int DC_Firmup::nothing_committed(pathx* px, int forced, Window const& w)
{
    // Does nothing when pad_window cleared the context.
    if (w.upto != px->time) jump_bndy(w.context, w.upto);
    if (!forced && !px->mumble) {
        if (deco->dictation == 0x41) {
            if (send) send->dc_send(nullptr, 1, 0.0f);
        } else {
            check_multiple_silences(px);
        }
        return 0;
    }
    FIRMUP_TRACE("firmup: Huh? found nothing to force at %d%s??", px->time,
                 px->mumble ? " before mumbling" : "");
    return 0;
}

void DC_Firmup::trace_choice(pathx* px, int forced, Choice const& c)
{
    sel* const s = c.s;
    sel* first = nullptr;
    for (int i = 0; i < px->count && !first; ++i)
        first = px->paths[i];
    if (first && first->id != s->id) {
        FIRMUP_TRACE(
            "firmup: at %s changed to best path %d# at %d lik %6.2f (was %d# at %d lik %6.2f)",
            forced ? "EOU" : "silence", s->id, s->time, s->lik / 256.0, first->id, px->time,
            first->lik / 256.0);
        if (printer) {
            printer->dc_print(s, "");
            printer->dc_print(first, "");
        }
    }
    FIRMUP_TRACE("firmup: %s best %s%s path %d# at %d  silflag %x  bndy %d",
                 c.accept ? "ACCEPT" : "REJECT", forced ? "(forced) " : "", c.text ? "text" : "cmd",
                 s->id, s->time, int(s->xflags), s->stk ? s->stk->bndy.time : 0);
    if (!c.text && cand.bestTselP && cand.bestClik < cand.bestTlik)
        FIRMUP_TRACE("firmup:  best cmd is %6.2f below best text",
                     (cand.bestTlik - cand.bestClik) / 256.0);
}

// Closes one nested unit per turn by appending an element that takes over the state of the
// enclosing one, until pending is null. On refusal it sets refused and returns the last element
// inserted, or the s it was given.
sel* DC_Firmup::leave_nested_units(sel* s, int64_t floor, bool& refused)
{
    while (s->pending) {
        sel* w = SkipSilence(s);
        int16_t const c = complete(w, 0);
        int64_t lik = floor;
        if (c > kLogZeroScore) {
            int64_t const l = int64_t(s->lik) + weighted(c, reco->lm_weight2);
            // The completion cost is capped by the floor. With lik -5000 and a penalty of -800 the
            // floor is -5800, so a completion that would give -6200 is entered as -5800.
            if (l > lik) lik = l;
        }
        sel* q = s->pending;
        sel* n = addAfter(s, s->time, clamp32(lik));
        if (!n) {
            refused = true;
            break;
        }
        n->lm = c;
        n->voc = q->voc;
        n->flags = q->flags;
        n->word = q->word;
        n->lmstate = q->lmstate;
        n->pending = q->pending;
        KADO_TRACEF(*logger, DEBUG, "firmup: added pop sel %d# from %d# V%d to state %d in V%d",
                    n->id, s->id, s->voc + 1, n->lmstate, q->voc + 1);
        s = cand.bestselP = n;
    }
    return s;
}

sel* DC_Firmup::end_phrase(sel* s, int64_t floor, bool& refused)
{
    sel* w = SkipSilence(s);
    int16_t const c = complete(w, 0);
    // A completion score of 0 costs nothing and needs no extra element. Once lik is down at the
    // floor, the penalty has been used up.
    if (c == 0 || int64_t(s->lik) <= floor) return s;
    int64_t lik = floor;
    if (c > kLogZeroScore) {
        int64_t const l = int64_t(s->lik) + weighted(c, reco->lm_weight2);
        if (l > lik) lik = l;
    }
    sel* n = addAfter(s, s->time, clamp32(lik));
    if (!n) {
        refused = true;
        return s;
    }
    n->flags = 0xc0000000u;
    n->lm = c;
    KADO_TRACEF(*logger, DEBUG, "firmup: added completion sel %d# from %d# V%d", n->id, s->id,
                s->voc + 1);
    return cand.bestselP = n;
}

sel* DC_Firmup::add_trailing_silence(sel* s, int32_t to)
{
    // Looks through the wordless elements added by the previous steps to find what the phrase
    // really ended on.
    sel* a = s;
    while (a->bsf == -1 && !RootOrFirm(a) && a->parent)
        a = a->parent;
    bool const aSilence = SilenceLike(a);
    bool add = true;
    int32_t E = s->stk->bndy.time;
    int32_t G = 0;
    // Splits three cases: a path at the window's end without silence gets nothing; one at the
    // window's end with silence, or not at its stack's boundary time, keeps that boundary; the
    // rest ask score_silence how far the silence can be stretched.
    if (s->time == to && !aSilence)
        add = false;
    else if (s->time == to || s->time != s->stk->bndy.time)
        E = s->stk->bndy.time;
    else
        G = score_silence(s->stk, &E);
    // Gives back the language-model score of the closing silence, as check_sel does when it ranks
    // the candidates.
    int32_t const R = aSilence && a->bsf != -1 ? -int32_t(a->lm) : 0;
    int64_t const lik =
        int64_t(s->lik) + weighted(G, reco->dm_weight2) + weighted(R, reco->lm_weight2);
    sel* n = nullptr;
    if (add) {
        if (E == s->stk->bndy.time) {
            if (aSilence) n = addAfter(s, s->time, clamp32(lik));
        } else {
            n = addAfter(s, E, clamp32(lik));
            // The boundary belongs to the whole stack, so it is set only when the new element
            // heads it. E can differ from the boundary time only after score_silence found
            // padding, so cand.res then describes this same silence.
            if (n && n->stk && n->stk->sels == n && cand.res) set_silence_bndy(n->stk, *cand.res);
        }
    }
    if (!n) return s;
    n->flags = 0xd0000000u;
    n->dm = G;
    n->lm = clamp16(R);
    KADO_TRACEF(*logger, DEBUG, "firmup: added silence sel %d# from %d# V%d at %d (%d %d %d)",
                n->id, s->id, s->voc + 1, n->time, n->stk ? n->stk->bndy.first : 0,
                n->stk ? n->stk->bndy.time : 0,
                n->stk ? n->stk->bndy.first + n->stk->bndy.count - 1 : 0);
    return cand.bestselP = n;
}

void DC_Firmup::set_silence_bndy(stack* stk, dmResStruct const& r)
{
    KADO_TRACEF(*logger, DEBUG, "firmup: setting stk bndy at %d to (%d %d %d)", stk->time, r.first,
                r.end, r.first + r.count - 1);
    bndy& b = stk->bndy;
    // Clamped to 0..kBoundaryFrames so that the copy below stays inside b.values and b.count
    // agrees with what was copied.
    int const count = r.count < 0 ? 0 : r.count > kBoundaryFrames ? kBoundaryFrames : r.count;
    b.kind = r.status == kDmSilence ? 1 : 0;
    b.count = int16_t(count);
    b.first = r.first;
    b.time = r.end;
    if (r.values && count > 0) std::memcpy(b.values, r.values, sizeof(int16_t) * size_t(count));
}

// Makes s the only path. Its xflags of 7 matter later: bit 0x2 stops compute_silence from walking
// back past it, and bit 0x4 ends the backward walk of check_scores at the start of the next
// command.
void DC_Firmup::restart_from(pathx* px, sel* s, Window const& w, Choice const& c)
{
    if (w.upto != px->time) jump_bndy(s->stk, w.upto);
    px->paths[0] = s;
    if (px->origin) px->origin[0] = 0;
    px->count = 1;
    px->stack = s->stk;
    px->time = s->time;
    px->first_added = px->after_fetch = px->before_implicit = -1;
    s->xflags = 7;
    if (send) send->dc_send(s, c.accept, float(c.score));
}

// Scores e as a possible phrase end and keeps it in cand if it beats the best text or command so
// far. The total is its lik brought to the common time mlb, less the language-model score of
// trailing silence, plus a completion score that is limited by the incomplete penalty. Without stk
// the time adjustment is left out.
void DC_Firmup::check_sel(sel* e, stack* stk, int32_t mlb)
{
    sel* w = e;
    if (e->parent && e->bsf == -1 && !RootOrFirm(e)) {
        w = e->parent;
        while (w->bsf == -1 && w->parent && !RootOrFirm(w))
            w = w->parent;
    }
    int32_t const S = SilenceLike(w) && w->bsf != -1 ? w->lm : 0;
    w = SkipSilence(w);
    DC_Vocab const* V = phraseVocab(w);
    if (!V) return;
    int64_t L = e->lik;
    if (stk) {
        int32_t G = 0;
        int32_t T = e->time;
        // A path that ends before mlb is first charged for the silence up to T, the padded end. If
        // T passes mlb, the surplus is taken off again below.
        if (e->time < mlb) {
            G = score_silence(stk, &T);
            L = int64_t(e->lik) + weighted(G, reco->dm_weight2);
        }
        if (T > mlb) {
            int64_t const old = L;
            if (T != e->time) {
                // The share of the silence lying beyond mlb. For an element ending at 100 with mlb
                // 110 and T 120, half the silence is surplus and x is 128.
                int16_t const x = Fraction256(double(T - mlb) / double(T - e->time));
                int16_t const k = clamp16(weighted(x, reco->dm_weight2));
                L -= weighted(G, k);
                FIRMUP_TRACE("firmup: at %d interpolated %d# lik from %d to %d (%6.2f -> %6.2f)",
                             e->time, e->id, T, mlb, old / 256.0, L / 256.0);
            } else {
                sel* a = e;
                while (a->bsf == -1 && a->parent)
                    a = a->parent;
                // Here the path itself runs past mlb. If it closes with mumble or silence, the
                // part of that element's own dm beyond mlb is removed: from 90 to 120 with mlb
                // 110, the share is 10/30 and x is 85.
                if ((a->flags & kMumbleOrSilence) && a->parent && a->parent->time != a->time) {
                    int16_t const x =
                        Fraction256(double(a->time - mlb) / double(a->time - a->parent->time));
                    int16_t const k = clamp16(weighted(x, reco->dm_weight2));
                    L -= weighted(a->dm, k);
                    FIRMUP_TRACE(
                        "firmup: at %d interpolated %d# lik from %d to %d (%6.2f -> %6.2f)",
                        e->time, e->id, T, mlb, old / 256.0, L / 256.0);
                }
            }
        } else if (G != 0) {
            FIRMUP_TRACE("firmup: at %d changed %d# lik for %d (%6.2f -> %6.2f)", e->time, e->id, T,
                         e->lik / 256.0, L / 256.0);
        }
    }
    if (S != 0) {
        int64_t const old = L;
        L -= weighted(S, reco->lm_weight2);
        FIRMUP_TRACE("firmup: at %d restored %d# lik for silence (%6.2f -> %6.2f)", e->time, e->id,
                     old / 256.0, L / 256.0);
    }
    int16_t c = complete(w, 1);
    if (Text(V)) {
        if (c < reco->incomplete_text_penalty) c = reco->incomplete_text_penalty;
        int32_t const total = clamp32(L + weighted(c, reco->lm_weight2));
        // Strict comparison, so the first of two equal text candidates stays.
        if (!cand.bestTselP || cand.bestTlik < total) {
            cand.bestTselP = e;
            cand.bestTlik = total;
        }
        return;
    }
    // 0x8 means complete at no cost, 0x2 completable at all, 0x1 a vocabulary without flag 0x80.
    // It is worked out before c is raised to the penalty, which would hide an impossible
    // completion. Ties between totals go to the larger value of the low two bits.
    int32_t g = (c == 0 ? 0x8 : 0) | (c > kLogZeroScore ? 0x2 : 0) | ((V->flags & 0x80) ? 0 : 0x1);
    if (c < reco->incomplete_command_penalty) c = reco->incomplete_command_penalty;
    int32_t const total = clamp32(L + weighted(c, reco->lm_weight2));
    bool replace = !cand.bestCselP;
    if (!replace) {
        bool const better =
            total > cand.bestClik || (total == cand.bestClik && (g & 3) > (cand.bestflgs & 3));
        if (reco->favour_complete_path == 0) {
            // A completable path also replaces an incomplete one with the same dmsum and
            // vocabulary, even at a lower total.
            replace =
                better || (!(cand.bestflgs & 0x2) && (g & 0x2) &&
                           cand.bestCselP->dmsum == e->dmsum && cand.bestCselP->voc == e->voc);
        } else {
            bool const incumbentComplete = (cand.bestflgs & 0x2) != 0;
            bool const complete = (g & 0x2) != 0;
            // With favour_complete_path set, being completable outranks any difference in total;
            // totals only decide between two of the same sort.
            if (complete != incumbentComplete)
                replace = complete;
            else
                replace = better;
        }
    }
    if (replace) {
        cand.bestCselP = e;
        cand.bestClik = total;
        cand.bestflgs = g;
        cand.bestNoH = V->flags & 0x40;
    }
}

// Returns the score of the silence after a stack's boundary and puts its padded end in *end. A
// null stk resets the cache. One result is kept, keyed by boundary time, so repeated calls for the
// same boundary do not read it again; cand.res keeps the matching details.
int32_t DC_Firmup::score_silence(stack* stk, int32_t* end)
{
    if (!stk) {
        cand.siltime = -1;
        cand.mlbtime = 0;
        KADO_TRACEF(*logger, DEBUG, "firmup: reset silence_score routine");
        return 0;
    }
    if (stk->bndy.time == cand.siltime) {
        if (end) *end = cand.mlbtime;
        return cand.silscore;
    }
    bndy& b = stk->bndy;
    // These defaults remain when the read fails or gains too little: score 0 and an end equal to
    // the boundary time, which callers take as no padding.
    cand.siltime = cand.mlbtime = b.time;
    cand.silscore = 0;
    dmResStruct* r = nullptr;
    int const rc = getSilence(&b, r);
    cand.res = r;
    // The silence has to reach more than 3 past the boundary. From 200, an end of 203 is ignored
    // and 204 is used.
    if (rc == 0 && r && (r->status == kDmFinished || r->status == kDmSilence) &&
        int64_t(r->end) > int64_t(b.time) + 3) {
        KADO_TRACEF(*logger, DEBUG, "firmup: Padded silence from (%d %d %d) to (%d %d %d)   %6.2f",
                    b.first, b.time, b.first + b.count - 1, r->first, r->end,
                    r->first + r->count - 1, r->score / 256.0);
        cand.silscore = r->score;
        cand.mlbtime = r->end;
    } else {
        KADO_TRACEF(*logger, DEBUG,
                    "firmup: getSilence failed rc %d state %d mlb %d -> %d (retn %d)", rc,
                    r ? r->status : -1, b.time, r ? r->end : -1, cand.mlbtime);
    }
    if (end) *end = cand.mlbtime;
    return cand.silscore;
}

// Measures the silence behind each path and writes the result into its xflags, returning how many
// paths got a nonzero value. Null entries are skipped.
int DC_Firmup::compute_silence(int n, sel** sels, int32_t now)
{
    int reached = 0;
    for (int i = 0; i < n; ++i) {
        sel* p = sels[i];
        if (!p) continue;
        sel* r = p;
        // Walks back over the closing silence to the last element before it, whose end time starts
        // the measurement. Elements already holding bit 0x2 end the walk and count as having
        // reached text_timeout.
        if (SilenceLike(p) && p->parent && !(p->xflags & 0x2)) {
            r = p->parent;
            while (SilenceLike(r) && r->parent && !(r->xflags & 0x2))
                r = r->parent;
        }
        int64_t const h = (r->xflags & 0x2) ? int64_t(deco->text_timeout) : int64_t(now) - r->time;
        // Given rising timeouts of 30, 50 and 80, a silence of 20 yields 0, 40 yields 8, 60 yields
        // 5 and 80 yields 7.
        int16_t f = 7;
        // Silence straight after the root or a firm point follows no word:
        // there is no phrase to firm up, only more waiting (otherwise the
        // leading silence of an utterance is delivered as its phrase).
        if (h < deco->unambiguous_timeout || (r != p && RootOrFirm(r)))
            f = 0;
        else if (h < deco->command_timeout)
            f = 8;
        else if (h < deco->text_timeout)
            f = 5;
        p->xflags = f;
        if (f != 0) ++reached;
        KADO_TRACEF(*logger, DEBUG, "firmup: P%d %d# from V%d at %d   sillen %d   silflag %d",
                    i + 1, p->id, r->voc + 1, p->time, int(h), int(f));
    }
    return reached;
}

// Looks in the same stack for a completable path that matches cmd element by element but belongs
// to a vocabulary with a higher state value, and returns it in place of cmd. With equal values the
// current choice stays.
sel* DC_Firmup::check_grammar_priority(sel* cmd)
{
    sel* l = SkipSilence(cmd);
    if (!l || RootOrFirm(l)) return cmd;
    sel const* lv = l;
    for (int guard = 0; lv->pending && guard < 1000000; ++guard)
        lv = lv->pending;
    DC_Vocab const* V = vocabs ? vocabs->Get(lv->voc) : nullptr;
    if (!V) return cmd;
    int const v = lv->voc;
    int32_t const P = V->state;
    KADO_TRACEF(*logger, DEBUG,
                "dc_firmup: Check for duplicate phrase in vocab higher-ranked than V%d /%d/ @%d",
                v + 1, P, l->time);
    sel* best = l;
    int32_t bestP = P;
    int16_t bestc = 0;
    int bestv = v;
    for (sel* u = l->stk ? l->stk->sels : nullptr; u; u = u->next) {
        sel const* uv = u;
        for (int guard = 0; uv->pending && guard < 1000000; ++guard)
            uv = uv->pending;
        DC_Vocab const* Vu = vocabs->Get(uv->voc);
        if (!Vu) continue;
        int16_t const cu = complete(u, 1);
        // Tested against the best value found so far, so the highest one wins whatever the order
        // of the stack.
        if (cu <= kLogZeroScore || Vu->state <= bestP) continue;
        sel* f = l;
        sel* g = u;
        bool ranOut = false;
        // Steps both paths back together, passing over context elements. A pair matches when
        // either bsf or dmsum agrees; the walk ends at a root or firm element or at the first
        // mismatch. Only when both then stand on the same element do they cover the same phrase.
        for (;;) {
            if (!f || !g) {
                ranOut = true;
                break;
            }
            if ((f->flags & kSelContext) && !RootOrFirm(f)) {
                f = f->parent;
                continue;
            }
            if ((g->flags & kSelContext) && !RootOrFirm(g)) {
                g = g->parent;
                continue;
            }
            if (RootOrFirm(f) || RootOrFirm(g) || (f->bsf != g->bsf && f->dmsum != g->dmsum)) break;
            f = f->parent;
            g = g->parent;
        }
        if (ranOut) {
            KADO_TRACEF(*logger, DEBUG, "dc_firmup: ignore too-long hi-priority path %d# in V%d",
                        u->id, uv->voc + 1);
        } else if (f == g) {
            best = u;
            bestP = Vu->state;
            bestc = cu;
            bestv = uv->voc;
        }
    }
    if (best == l) return cmd;
    FIRMUP_TRACE("Replacing best path in V%d /%d/", v + 1, P);
    if (dumps() && printer) printer->dc_print(cmd, "");
    FIRMUP_TRACE("... by higher priority one in V%d /%d/", bestv + 1, bestP);
    if (dumps() && printer) printer->dc_print(best, "");
    // 10 is 0x8 plus 0x2, for a completion without cost; otherwise just 0x2. check_readiness and
    // reject_command read these bits next.
    cand.bestflgs = bestc == 0 ? 10 : 2;
    return best;
}

// Judges how well a command was recognised. Returns complete if accepted, else 0, and sets *attn
// when the element before the command has xflags bit 0x4 but not 0x1. *score is written only at
// the end, so the early returns leave the 0 that reject_command stored.
int DC_Firmup::check_scores(sel* c, int complete, int* score, int* attn)
{
    // The offset of rejection level 0: (0 - 5) * 6.0 * 256.
    double const offset = (double(reco->rejection_level) - 5.0) * 6.0 * 256.0;
    // Level 5 gives 0 and each level adds 1536, so level 7 raises the thresholds by 3072, which is
    // 12.00 in the traces.
    int64_t const A = int64_t(offset >= 0 ? offset + 0.5 : offset - 0.5);
    DC_Vocab const* V = vocabs ? vocabs->Get(c->voc) : nullptr;
    int accept = 0;
    int64_t base = 0;
    if (reco->continuous_speech == 0 && (!V || (V->flags & 0x02))) {
        if (!V) FIRMUP_TRACE("firmup: assume discarded isol vocab V%d is CMD", c->voc + 1);
        bool reject = c->dm < A + reco->firmup_k1;
        // A score between the two thresholds is rejected only if the element before has word 0 and
        // its stack's boundary lies at most 24 after that element's time.
        if (!reject && c->dm < A + reco->firmup_k2 && c->parent && c->parent->word == 0) {
            int32_t const b = c->parent->stk ? c->parent->stk->bndy.time : c->parent->time;
            reject = int64_t(b) - c->parent->time <= 24;
        }
        accept = reject ? 0 : complete;
        FIRMUP_TRACE("%s@%6d: (isol cmd) %d#", reject ? "REJECT" : "ACCEPT", c->time, c->id);
        *attn = 0;
        base = c->dm;
    } else {
        int64_t D = 0, N = 0;
        int W = 0;
        sel* e = c;
        sel* stoppedOn = nullptr;
        bool fellOff = false;
        for (;;) {
            DC_Vocab const* Ve = vocabs ? vocabs->Get(e->voc) : nullptr;
            // Counts only real words: wordless elements, those with any of these top flag bits,
            // and nested ones whose vocabulary has flag 0x01 add neither score nor time.
            if (!(e->flags & 0xb0000000u) && e->bsf != -1 && Ve &&
                !(e->pending && (Ve->flags & 0x01))) {
                D += e->dm;
                N += int64_t(e->time) - (e->parent ? e->parent->time : 0);
                ++W;
            }
            // The walk ends one short of the root; getting there means that no earlier element
            // carried the 0x4 mark.
            if (!e->parent || !e->parent->parent) {
                fellOff = true;
                break;
            }
            e = e->parent;
            if ((e->xflags & 0x4) && !e->pending) {
                stoppedOn = e;
                break;
            }
        }
        *attn = stoppedOn && !(stoppedOn->xflags & 0x1) ? 1 : 0;
        if (fellOff && dumps()) {
            FIRMUP_TRACE("Command doesn't start with cmd flag?");
            if (printer) {
                char label[16];
                for (sel* x = c; x; x = x->parent) {
                    std::snprintf(label, sizeof label, "F%d", int(x->xflags));
                    printer->dc_print(x, label);
                }
                printer->dc_print(static_cast<stack*>(nullptr));
            }
        }
        if (W == 0) {
            FIRMUP_TRACE("REJECT@%6d: no real words (mumble)", c->time);
            return 0;
        }
        if (!complete) {
            FIRMUP_TRACE("REJECT@%6d: %2d words (incomplete) V%d %d#%s", c->time, W, c->voc + 1,
                         c->id, *attn ? " attn" : "");
            return 0;
        }
        // With a positive rejection_type a complete command passes without any score test.
        if (reco->rejection_type > 0) return complete;
        // Two measures are tested, score per word and score per 1000 time units. D 2560 over 2
        // words and N 200 gives 1280 per word and a rate of 12800. W is nonzero here because of
        // the earlier return.
        int64_t const perWord = D / W;
        // 64 bits: a long command's dm sum times 1000 passes the 32-bit range.
        int64_t const rate = N != 0 ? D * 1000 / N : 0;
        // Commands with fewer than 100 time units of counted words are rejected whatever their
        // score; this also covers N of 0, where rate was set to 0.
        bool const reject =
            N <= 99 || perWord < A / 2 + reco->firmup_k3 || rate < A + reco->firmup_k1;
        FIRMUP_TRACE(
            "%s@%6d: %2d words, %3d (100) msec, dm/w %6.2f (%6.2f) dm/t %6.3f (%6.2f) V%d %d#%s",
            reject ? "REJECT" : "ACCEPT", c->time, W, int(N), perWord / 256.0,
            (A / 2 + reco->firmup_k3) / 256.0, rate / 256.0, (A + reco->firmup_k1) / 256.0,
            c->voc + 1, c->id, *attn ? " attn" : "");
        accept = reject ? 0 : complete;
        base = rate;
    }
    // Brings the base to a whole number from 0 to 100: a rate of 12800 becomes 50.5 and then 50.
    double const s = double(base) / 256.0 + 0.5;
    int64_t v = int64_t(s);
    *score = int(v < 0 ? 0 : v > 100 ? 100 : v);
    return accept;
}

// Changes nchild from -1 to 0 on command ends in stacks timed from..to, both included. Like
// score_later_stacks, it relies on the newest-first order to stop early.
void DC_Firmup::zap_cmds(int32_t from, int32_t to)
{
    KADO_TRACEF(*logger, DEBUG, "firmup: zap all cmds from %d to %d", from, to);
    for (stack* S = deco->stack_head; S && S->time >= from; S = S->next) {
        if (S->time > to) continue;
        for (sel* e = S->sels; e; e = e->next) {
            if (e->nchild != -1) continue;
            sel* l = SkipSilence(e);
            // Leaves alone ends with nothing but silence since the root or a firm point, and those
            // still inside a nested unit.
            if (RootOrFirm(l) || l->pending) continue;
            DC_Vocab const* V = vocabs ? vocabs->Get(l->voc) : nullptr;
            if (V && (V->flags & 0x40)) continue;
            e->nchild = 0;
            KADO_TRACEF(*logger, DEBUG, "firmup: zap %d# at %d", e->id, e->time);
        }
    }
}

// Replaces the stack's boundary with a single zero frame at t, so that it agrees with the time a
// wide search was asked to reach.
void DC_Firmup::jump_bndy(stack* stk, int32_t t)
{
    if (!stk) return;
    stk->bndy.kind = 1;
    stk->bndy.count = 1;
    stk->bndy.first = stk->bndy.time = t;
    stk->bndy.values[0] = 0;
}

// Drops paths that end in a run of very short, poorly scoring silences. A dropped path leaves a
// null slot and px->count stays as it was, so loops over px->paths have to skip nulls.
void DC_Firmup::check_multiple_silences(pathx* px)
{
    if (px->mumble) return;
    int left = 0;
    for (int i = 0; i < px->count; ++i) {
        sel* p = px->paths[i];
        if (!p) continue;
        if (SilenceLike(p) && p->parent && !RootOrFirm(p)) {
            int k = 0;
            int64_t D = 0;
            sel* b = p;
            while (SilenceLike(b) && !RootOrFirm(b) && b->parent) {
                ++k;
                D += b->dm;
                b = b->parent;
            }
            int64_t const length = int64_t(p->time) - b->time;
            int64_t const ratio = length > 0 ? D * 100 / length : 0;
            // Needs at least two silences averaging under 6 time units: three lasting 15 in all
            // qualify, three lasting 18 do not. The score per 100 units must also be below
            // firmup_k1, unless the run has no length.
            if (k >= 2 && length < 6 * k && (length <= 0 || ratio < reco->firmup_k1)) {
                FIRMUP_TRACE(
                    "firmup: Drop %d-th path %d# at %d as has %d sils of avg len %d score %6.2f",
                    i + 1, p->id, p->time, k, int(length / k), ratio / 256.0);
                if (p->nchild == -1) p->nchild = 0;
                px->paths[i] = nullptr;
                continue;
            }
        }
        ++left;
    }
    if (left == 0)
        FIRMUP_TRACE("firmup: Removing multiple silences killed all paths at %d", px->time);
}

}  // namespace Kado

#undef FIRMUP_TRACE
