/*
 * Keeps the search's stacks, one per end time, and decides whether a scored element joins the one
 * for its time. dc_insel finds or creates that stack, then walks its elements from best likelihood
 * to worst, noting the place for the new one while it looks for an equivalent path and counts
 * depth. A refusal returns 0 and leaves the element with the caller; an insertion returns 1, links
 * it and counts it in its parent's nchild. Initialize has to supply the vocabulary list before
 * owners can be compared, and the baseform cloud before phones can.
 */
#include "dc_insel.h"

#include <cstring>

#include "bsfcloud_kado.h"
#include "dc_vocab.h"
#include "dc_vocab_list.h"

namespace Kado {

namespace {

// What insertion needs of an element's vocabulary; a missing vocabulary
// has none of it.
struct Owner {
    bool exists = false;
    int32_t key = 0;
    int32_t seq = 0;
};

DC_Vocab const* VocabOf(DC_Vocab_List const* vocabs, sel const* x)
{
    return vocabs ? vocabs->Get(x->voc) : nullptr;
}

Owner OwnerOf(DC_Vocab_List const* vocabs, sel const* x)
{
    Owner o;
    DC_Vocab const* v = VocabOf(vocabs, x);
    if (!v) return o;
    DC_Vocab const* owner = v->owner ? v->owner : v;
    o.exists = true;
    o.key = owner->key;
    o.seq = owner->state;
    return o;
}

bool IsStatic(DC_Vocab const* v) { return v && (v->flags & kVocabStatic); }

const char* SpellingOf(DC_Vocab const* v, sel const* x) { return v ? v->Spelling(x->word) : ""; }

// The nearest element from x on that the language models do not pass over.
sel* Predecessor(sel* x)
{
    while (x && (x->flags & kSelTransparent))
        x = x->parent;
    return x;
}

sel* Pronounced(sel* x)
{
    while (x && x->bsf < 0)
        x = x->parent;
    return x;
}

}  // namespace

DC_Insel::DC_Insel(deco_parms_struct* decoParms, reco_parms* recoParms, SearchPools* pools)
    : deco(decoParms), reco(recoParms), poolsM(pools)
{}

int DC_Insel::Initialize(TelBsfCloud* bsfCloud, DC_Vocab_List* list)
{
    cloud = bsfCloud;
    vocabs = list;
    return 0;
}

stack* DC_Insel::stackOf(int32_t time)
{
    // Times fall along the list, so the walk ends at the match or where a new stack belongs: with
    // 90, 70 and 50, time 60 goes in before 50.
    stack** link = &deco->stack_head;
    while (*link && (*link)->time > time)
        link = &(*link)->next;
    if (*link && (*link)->time == time) return *link;
    stack* s = dc_new(*poolsM, static_cast<stack*>(nullptr));
    s->time = time;
    s->sels = nullptr;
    s->next = *link;
    *link = s;
    return s;
}

sel* DC_Insel::freeSel(sel** link)
{
    sel* x = *link;
    if (!x) return nullptr;
    *link = x->next;
    // x must have no children, as their parent pointers would outlive it. This can bring the
    // parent's own count to 0.
    if (x->parent) --x->parent->nchild;
    dc_delete(*poolsM, x);
    return *link;
}

void DC_Insel::insertAt(sel** link, sel* e, sel* parent, stack* s)
{
    e->mark = 0;
    e->next = *link;
    *link = e;
    e->nchild = -1;
    e->stk = s;
    e->xflags = 0;
    e->nbmark = 0;
    e->iter = deco->iteration;
    // A fresh element holds -1, so adding 1 would count its first child as 0.
    if (parent->nchild < 0)
        parent->nchild = 1;
    else
        ++parent->nchild;
}

int DC_Insel::dc_insel(sel* e, sel* parent)
{
    stack* s = stackOf(e->time);
    DC_Vocab const* ev = VocabOf(vocabs, e);
    Owner const eo = OwnerOf(vocabs, e);
    bool const eStatic = IsStatic(ev);

    // A word spelled alike in a static and a non-static vocabulary: the
    // static one gives way.
    if (reco->continuous_speech == 0) {
        const char* spelling = SpellingOf(ev, e);
        for (sel* x = s->sels; x; x = x->next) {
            if (x->voc == e->voc) continue;
            DC_Vocab const* xv = VocabOf(vocabs, x);
            if (!xv || IsStatic(xv) == eStatic) continue;
            if (std::strcmp(SpellingOf(xv, x), spelling) != 0) continue;
            if (eStatic) return 0;
            // A count of 0 instead of -1 keeps x from being freed by the pruning below.
            if (x->nchild <= 0) x->nchild = 0;
        }
    }

    e->dup = 0;
    e->parent = parent;
    int g = reco->max_stack_depth;
    sel** h = nullptr;
    sel** link = &s->sels;
    for (sel* x = *link; x; x = *link) {
        Owner const xo = OwnerOf(vocabs, x);
        if (!h) {
            // The first weaker element marks the place. On equal likelihood the new element goes
            // behind, unless x has no vocabulary or has the same owner with a lower seq.
            if (x->lik < e->lik)
                h = link;
            else if (x->lik == e->lik && (!xo.exists || (xo.key == eo.key && xo.seq < eo.seq)))
                h = link;
        }
        // Elements without a baseform or with dup set use no depth: at depth 2, dup values 0, 1, 0
        // reach the limit at the third.
        if (x->bsf >= 0 && x->dup == 0) --g;
        if (e->dup == 0 && x->dmsum == e->dmsum) e->dup = 1;
        if (g != 0) {
            if (x->word == e->word && x->voc == e->voc && x->lmstate == e->lmstate && e->bsf >= 0 &&
                equivalent(e, x)) {
                // No place found yet means the equivalent path ranks at least as high, so the new
                // one adds nothing.
                if (!h) return 0;
                if (x->nchild == -1) freeSel(link);
                insertAt(h, e, parent, s);
                return 1;
            }
        } else if (e->bsf >= 0 && e->dup == 0) {
            // The depth is reached at x.
            if (h) {
                // Unextended elements from here down are dropped to make room; h lies at or before
                // this link and stays valid.
                sel** r = link;
                while (*r) {
                    if ((*r)->nchild == -1 && (*r)->bsf >= 0)
                        freeSel(r);
                    else
                        r = &(*r)->next;
                }
                insertAt(h, e, parent, s);
                return 1;
            }
            bool const later = xo.exists && xo.key == eo.key && xo.seq > eo.seq;
            if (x->lik != e->lik || later) return 0;
            insertAt(link, e, parent, s);
            return 1;
        }
        link = &x->next;
    }
    insertAt(h ? h : link, e, parent, s);
    return 1;
}

int DC_Insel::equivalent(sel* a, sel* b)
{
    sel* pa = Predecessor(a->parent);
    sel* pb = Predecessor(b->parent);
    if (!pa || !pb) return 0;
    if (pa->word != pb->word || pa->voc != pb->voc || pa->lmstate != pb->lmstate) return 0;
    if (reco->continuous_speech == 0) return 1;

    int budget = kPhoneBudget;
    sel* x = a;
    sel* y = b;
    for (;;) {
        x = Pronounced(x);
        y = Pronounced(y);
        if (!x || !y) return 0;
        if (x == y) return 1;
        // Each baseform and each phone pair costs one; paths that agree until the budget runs out
        // count as equivalent.
        if (--budget == 0) return 1;
        unsigned char const* px = cloud ? cloud->PPhones(x->bsf) : nullptr;
        unsigned char const* py = cloud ? cloud->PPhones(y->bsf) : nullptr;
        if (!px || !py) return 0;
        // Entry 0 holds the phone count, so comparing starts at the last phone and runs backwards.
        int i = px[0];
        int j = py[0];
        while (i > 0 && j > 0) {
            if (px[i] != py[j]) return 0;
            if (--budget == 0) return 1;
            --i;
            --j;
        }
        if (px[0] != py[0]) return 0;
        x = x->parent;
        y = y->parent;
    }
}

}  // namespace Kado
