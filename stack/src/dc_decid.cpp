/*
 * Picks the partial hypotheses to extend next and hands them over in a pathx, all from one stack.
 * It finds how far the search has got, marks the stacks that still hold unextended elements and
 * moves deco->dawn to the earliest of them. It then takes either the element with the best
 * likelihood change per label or the open elements close to an envelope that later stacks project
 * onto earlier ones. If that gives no path, an unextended element is taken as a mumble. The stack
 * list must run from late to early times and each stack's elements from best to worst, because
 * loops stop at the first misfit.
 */
#include "dc_decid.h"

#include <cstdint>
#include <cstdio>
#include <string>

#include "dc_print.h"
#include "dc_vocab.h"
#include "dc_vocab_list.h"

namespace Kado {

namespace {

// A likelihood below any (envelopes of stacks that take part start here).
constexpr int32_t kFloor = 0x40000000;

// A negative nchild means not extended yet. Zero is not open, but Unextended still counts it, so
// such an element can mark a stack or serve as the mumble but is not a normal path.
bool Open(sel const* x) { return x->nchild < 0; }
bool Unextended(sel const* x) { return x->nchild <= 0; }

int32_t BoundaryOf(sel const* x) { return x->stk ? x->stk->bndy.time : x->time; }

}  // namespace

DC_Decid::DC_Decid(deco_parms_struct* decoParms, reco_parms* recoParms, Logger* log)
    : deco(decoParms), reco(recoParms), logger(log)
{}

int DC_Decid::Initialize(DC_Vocab_List* list, DC_Print* dumps)
{
    vocabs = list;
    print = dumps;
    return 0;
}

bool DC_Decid::debug() const
{
    // The level must be exactly DEBUG, so another level stays quiet even if iflog lets DEBUG
    // through.
    return logger && logger->iflog(DEBUG) && logger->get_log_level() == DEBUG;
}

// In dictation an element of a grammar vocabulary counts only when its
// pending chain ends outside the grammars.
bool DC_Decid::counts(sel const* e) const
{
    if (!deco->dictation || !vocabs) return true;
    DC_Vocab const* v = vocabs->Get(e->voc);
    if (!v || !(v->flags & kVocabGrammar)) return true;
    if (!e->pending) return false;
    sel const* last = e->pending;
    // The guard bounds the walk, so a chain that loops back on itself still ends.
    for (int guard = 0; last->pending && guard < 100000; ++guard)
        last = last->pending;
    DC_Vocab const* w = vocabs->Get(last->voc);
    return !w || !(w->flags & kVocabGrammar);
}

int32_t DC_Decid::latestExtension() const
{
    // Starts at the dawn and rises to the latest parent of a counted element with a baseform. Each
    // rise also shortens the walk: with the dawn at 100, an element at 180 whose parent is at 150
    // gives 150, and stacks at or before 150 are not visited.
    int32_t latest = deco->dawn ? deco->dawn->time : -1;
    for (stack* s = deco->stack_head; s && s->time > latest; s = s->next)
        for (sel* x = s->sels; x; x = x->next)
            if (x->bsf >= 0 && x->parent && x->parent->time > latest && counts(x))
                latest = x->parent->time;
    return latest;
}

// Walks x's words back towards the roots and raises the envelope of the stacks each word spans to
// the likelihood interpolated there, so a good later hypothesis narrows the band of earlier
// stacks.
void DC_Decid::spread(sel* x, stack* t, stack* fence)
{
    int32_t const dawnTime = deco->dawn ? deco->dawn->time : -1;
    for (sel* y = x; y && y->iter != 0; y = y->parent) {
        if (y->word == 0) continue;
        if (y->time < dawnTime) return;
        sel* o = y->parent;
        if (!o) return;
        int64_t const p = y->time;
        int64_t const r = BoundaryOf(o);
        int64_t const a = o->time;
        // The stacks before P follow y's own stack in the list.
        stack* from = y->stk && y->stk->time == y->time ? y->stk->next : t->next;
        for (stack* q = from; q && q != fence; q = q->next) {
            int64_t const s = q->time;
            if (s < a) break;  // the list runs to earlier times
            if (s >= p) continue;
            // Up to the parent's boundary r the parent's likelihood holds, then it runs linearly
            // to y's. With 1000 at r = 20 and 400 at p = 50, a stack at 35 gets 1000 - 600 * 15 /
            // 30 = 700. Here r < s < p, so the divisor is positive, and 64 bits hold the product.
            int64_t u = o->lik;
            if (s > r) u += (int64_t(y->lik) - o->lik) * (s - r) / (p - r);
            if (u > q->env) q->env = int32_t(u);
        }
    }
}

void DC_Decid::dc_decid(pathx* paths, int paced)
{
    int32_t const d = reco->envelope_delta;
    paths->count = 0;
    paths->stack = nullptr;
    paths->mumble = 0;

    // 1, 2: the earliest stack time worth extending.
    int32_t const latest = latestExtension();
    if (debug()) logger->trace(DEBUG, "\ndc_decid: latest sel xtnd at %d", latest);
    // With the latest extension at 150 and a backup of 20, the envelope search goes back to 130,
    // while the paced one starts at 151. Neither reaches behind the dawn.
    int32_t first = paced ? latest + 1 : latest - reco->extn_backup;
    if (deco->dawn && first < deco->dawn->time) first = deco->dawn->time;

    // 3: the stacks with unextended elements; the earliest is the dawn.
    int marked = 0;
    for (stack* s = deco->stack_head; s && s->time >= first; s = s->next) {
        bool any = false;
        for (sel* x = s->sels; x && !any; x = x->next)
            any = Unextended(x);
        if (any) {
            // The band's lower edge is env - d, so this start puts it at -kFloor: for d = 2560,
            // env is -1073739264 and the edge -1073741824.
            s->env = ClampToInt32(int64_t(d) - kFloor);  // d may be far below 0
            // The walk goes back in time, so the last stack marked, the earliest, stays as the
            // dawn.
            deco->dawn = s;
            ++marked;
        } else {
            s->env = kNoEnvelope;
        }
    }
    // The first stack before the dawn; loops that stop here still include the dawn itself.
    stack* const fence = deco->dawn ? deco->dawn->next : nullptr;
    if (debug())
        logger->trace(DEBUG, "dc_decid: tail at %d, dawn at %d, fence at %d",
                      deco->stack_head ? deco->stack_head->time : 0,
                      deco->dawn ? deco->dawn->time : 0, fence ? fence->time : 999);

    if (paced) {
        // 4: the slope rule.
        sel* best = nullptr;
        stack* bestStack = nullptr;
        double bestRate = 0;
        for (stack* s = deco->stack_head; s && s != fence; s = s->next) {
            for (sel* x = s->sels; x; x = x->next) {
                if (!Open(x) || !x->parent) continue;
                int32_t const labels = x->time - BoundaryOf(x->parent);
                // A word without labels has no rate, and dividing by zero labels must not happen.
                if (labels < 1) continue;
                double const rate = (double(x->lik) - double(x->parent->lik)) / labels;
                if (!best || rate > bestRate) {
                    best = x;
                    bestStack = s;
                    bestRate = rate;
                }
                // Each stack enters just its first element that can be rated. A fall of 600 over
                // 30 labels (-20) loses to one of 900 over 60 (-15); on a tie the later stack
                // stays.
                break;
            }
        }
        if (best) {
            bestStack->env = best->lik;
            deco->dawn = bestStack;
            paths->stack = bestStack;
            pathx_append(*paths, best, 0);
        }
    } else {
        // 5a: the envelope.
        for (stack* t = deco->stack_head; t && t != fence; t = t->next) {
            // Later stacks go first because spread raises just the stacks behind t, so t has its
            // projections before its own elements are tested. The edge rises with env during the
            // loop.
            for (sel* x = t->sels; x && int64_t(x->lik) >= int64_t(t->env) - d; x = x->next) {
                if (!Open(x)) continue;
                if (x->lik > t->env) t->env = x->lik;
                spread(x, t, fence);
            }
        }
        // 5b: the earliest stack with open elements in its band.
        for (stack* t = deco->stack_head; t && t != fence; t = t->next)
            for (sel* x = t->sels; x && int64_t(x->lik) >= int64_t(t->env) - d; x = x->next)
                if (Open(x)) {
                    // The break leaves the inner loop alone; each earlier stack overwrites the
                    // choice, so the earliest one wins.
                    paths->stack = t;
                    break;
                }
        // 5c: its paths.
        if (stack* t = paths->stack) {
            for (sel* x = t->sels; x && int64_t(x->lik) >= int64_t(t->env) - d; x = x->next)
                if (Open(x)) pathx_append(*paths, x, paths->count);
        }
        if (paths->count == 0 && debug()) {
            if (print) print->dc_print(static_cast<stack*>(nullptr));
            stack* h = deco->stack_head;
            logger->trace(DEBUG, "No paths at %x %d in %8.2f of envelope %8.2f %8.2f",
                          unsigned(uintptr_t(h) & 0xffffffffu), h ? h->time : 0, d / 256.0,
                          h ? h->env / 256.0 : 0.0, h ? (double(h->env) - d) / 256.0 : 0.0);
        }
    }

    // 6: the mumble fallback.
    if (paths->count == 0) {
        // This search ignores dawn and fence and takes the first unextended element from the
        // latest stack that has one.
        for (stack* s = deco->stack_head; s && paths->count == 0; s = s->next)
            for (sel* x = s->sels; x; x = x->next)
                if (Unextended(x)) {
                    paths->stack = s;
                    pathx_append(*paths, x, 0);
                    paths->mumble = 1;
                    break;
                }
    }

    // 7.
    paths->first_added = paths->after_fetch = paths->before_implicit = -1;
    paths->time = paths->stack ? paths->stack->time : 0;

    // 8.
    if (debug()) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "Envelope of %3d pts:", marked);
        std::string times = buf;
        std::string values;
        for (stack* s = deco->stack_head; s && s != fence; s = s->next) {
            if (s->env == kNoEnvelope) continue;
            std::snprintf(buf, sizeof buf, "%7ld", long(s->time));
            times += buf;
            // -25344 is -99 * 256, so lower envelopes print as -99.00 and keep the column width.
            std::snprintf(buf, sizeof buf, "%7.2f", s->env < -25344 ? -99.0 : s->env / 256.0);
            values += buf;
        }
        std::snprintf(buf, sizeof buf, "(dawn at %8ld)", long(deco->dawn ? deco->dawn->time : 0));
        logger->trace(DEBUG, "%s", (times + buf).c_str());
        logger->trace(DEBUG, "%s", values.c_str());
        logger->trace(DEBUG, "Extending %d paths at %d", paths->count, paths->time);
        if (print)
            for (int i = 0; i < paths->count; ++i)
                print->dc_print(paths->paths[i], "FND");
    }
}

}  // namespace Kado
