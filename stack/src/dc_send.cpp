/*
 * Delivers recognised words from the decoder's search tree. dc_send has dc_path pick the best path
 * and its firm point, sends the words through send_msg, marks the point as the new root and cuts
 * old ancestors with behead. send_msg fills parallel message arrays, while getTopResult traces the
 * sels new since the last delivery; getResult combines both into a SearchResult. Initialize must
 * come before the first delivery, since it creates nbest. Root marks, phrase_flags and
 * last_delivered_id carry over between calls, so deliveries depend on their order.
 */
#include "dc_send.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "bsfcloud_kado.h"
#include "dc_nbest.h"
#include "dc_print.h"
#include "dc_vocab.h"
#include "dc_vocab_list.h"
#include "sel_flags.h"

namespace Kado {

namespace {

constexpr uint32_t kSpecialBits = 0xf0000000u;

const char* const showStr[3] = {"always", "sometimes", "never"};
const char* const kindNames[8] = {"?0?", "Text", "Command", "?3?", "Grammar", "?5?", "?6", "?7?"};

bool Word(sel const* e) { return !(e->flags & kSelContext); }
const char* NameOf(DC_Vocab const* v) { return v && v->name ? v->name : ""; }
// A float truncated toward zero into 32 bits; not a number gives 0.
int32_t TruncInt(float v)
{
    if (std::isnan(v)) return 0;
    // As a float, INT32_MAX rounds up to 2147483648, so this comparison stops just the values that
    // do not fit; converting those would be undefined.
    if (v >= 2147483647.0f) return INT32_MAX;
    if (v <= -2147483648.0f) return INT32_MIN;
    return int32_t(v);
}
// Sets the count of an owned array, growing it when needed.
template <typename T>
void Resize(growable_array<T>& a, int n)
{
    // Growth leaves headroom: 80 items with a step of 10 reserve 80 + 10 + 10 = 100. New slots are
    // not filled here, so the caller has to write them.
    if (n > a.capacity) a.reserve(int64_t(n) + n / 8 + a.step);
    a.count = n;
}

}  // namespace

DC_Send::DC_Send(deco_parms_struct* decoParms, reco_parms* recoParms, SearchPools* searchPools,
                 DeliveryRecords& delivery)
    : deco(decoParms),
      reco(recoParms),
      records(delivery),
      bpath(delivery.bpath),
      phrase_flags(delivery.phrase_flags),
      pools(searchPools)
{
    hyp_vocnames.reserve(10);
    hyp_vocnums.reserve(10);
    hyp_scores.reserve(10);
    hyp_ends.reserve(10);
    msg_words.reserve(10);
    hyp_parses.reserve(10);
    spell_buf.reserve(512);
    hyp_spellings.reserve(10);
    top_words.reserve(10);
}

DC_Send::~DC_Send() = default;

int DC_Send::Initialize(TelBsfCloud* c, DC_Vocab_List* v, DC_Print* p, Logger* l, pathx* px,
                        int silenceVoc, LM_Caller* lm, ParamSet const& set)
{
    cloud = c;
    vocabs = v;
    printer = p;
    logger = l;
    paths = px;
    silence_voc = silenceVoc;
    nbest.reset(new DC_Nbest(set, deco, reco));
    nbest->Initialize(c, v, lm);
    return 0;
}

void DC_Send::Start_Decoding()
{
    first_delivery = true;
    last_delivered_id = -1;
    result_ready = false;
    phrase_complete = false;
}

// Puts the delivery state back to the start: 0x20 means that no phrase is open, so the next
// message begins one, and the zeroes clear the memory used to hold back repeats.
void DC_Send::dc_send()
{
    phrase_flags = 0x20;
    records.last_selid = 0;
    records.last_time = 0;
}

bool DC_Send::dumps() const
{
    return logger && logger->iflog(DEBUG) && logger->get_log_level() == DEBUG;
}

// Reads a vocabulary name as a number. Base 0 accepts prefixes, so "0x1f" gives 31 and "010" gives
// 8. Empty names, trailing text such as "12a" and values outside int give -1.
int DC_Send::ReadHandle(const char* name)
{
    if (!name || !*name) return -1;
    char* end = nullptr;
    errno = 0;
    long const v = std::strtol(name, &end, 0);
    if (!end || *end != '\0' || errno == ERANGE || v > INT_MAX || v < INT_MIN) return -1;
    return int(v);
}

// Delivers up to a given firm sel or, when firm is null, as much of the best path as has settled.
// The early returns come before the firm point is marked as root, so the words of a skipped
// delivery can still be found by a later call.
void DC_Send::dc_send(sel* firm, int flush, float)
{
    Logger& log = *logger;
    if (flush < 0) {
        KADO_TRACEF(log, ERROR, "dc_send: sending forced reject msg");
        return;
    }
    int const firmMode = firm ? 1 : 0;
    // Stacks noted by an earlier delivery are released before dc_path, which raises free_mark and
    // starts a new set of marks.
    if (deco->free_from) {
        KADO_TRACEF(log, ERROR,
                    "!! dc_send: freeing unmarked stacks from %d back just before re-marking!",
                    deco->free_from->time);
        dc_free(*pools, deco->free_from, deco, reco);
    }
    dc_path(firm);
    KADO_TRACEF(log, DEBUG, "dc_send: firmup %d sel %d#  %d/%d firm/infirm", firmMode,
                bpath.firm ? bpath.firm->id : 0, int(bpath.nfirm), bpath.n - bpath.nfirm);
    // Clamped to -1 to 1 because mode + 1 indexes showStr.
    int mode = reco->hide_infirm_words;
    if (mode > 1) mode = 1;
    if (mode < -1) mode = -1;
    if (mode == 1) {
        bpath.n = bpath.nfirm;
        bpath.end = bpath.firm;
        KADO_TRACEF(log, DEBUG, "dc_send: hiding infirm %s", "");
    }
    // dc_path narrows its count to 16 bits: a path of 40000 words would arrive as -25536 and is
    // refused here.
    if (bpath.n < 0) {
        KADO_TRACEF(log, ERROR, "!! dc_send: firmup %d found pathlen %d at %d in %d ??", firmMode,
                    int(bpath.n), bpath.firm ? bpath.firm->time : 0, deco->uttno);
        return;
    }
    if (!bpath.end || !bpath.firm) return;
    if (!firmMode) {
        if (bpath.end->pending) {
            KADO_TRACEF(log, DEBUG, "dc_send: Must not casually firm up a nested path! %d",
                        bpath.end->time);
            return;
        }
        // Nothing is firm yet: modes 0 and 1 wait for a firm word, and mode -1 goes on if there is
        // an infirm word to show.
        if (bpath.nfirm == 0 && (bpath.n == 0 || mode == 0)) return;
    } else if (firm->mark == kRootMark) {
        KADO_TRACEF(log, DEBUG, "dc_send: firming up already-firm path %d# at %d !", firm->id,
                    firm->time);
        if (firm->lmstate != 0 || firm->pending)
            KADO_TRACEF(log, DEBUG, " ... but it is not at state 0 !!??");
        return;
    }
    if (firmMode) {
        KADO_TRACEF(log, DEBUG, "dc_send: setting dawn stack to %d (was %d)",
                    firm->stk ? firm->stk->time : firm->time, deco->dawn ? deco->dawn->time : -1);
        // dc_path ends its stack scans at dawn, so moving it keeps the stacks behind it out of the
        // next search.
        if (firm->stk) deco->dawn = firm->stk;
    }
    if (dumps()) CheckPaths(0, firm);

    int const n = bpath.n;
    int const nfirm = bpath.nfirm;
    growable_array<sel*>& sels = records.sels;
    Resize(sels, n);
    {
        int i = n - 1;
        for (sel* e = bpath.end; e && i >= 0; e = e->parent)
            if (Word(e)) sels.items[i--] = e;
        // A path shorter than counted (never expected) leaves no hole.
        for (; i >= 0; --i)
            sels.items[i] = bpath.firm;
    }
    int nshow = n;
    // In mode 0 infirm words are shown only up to the time already reached. With 2 firm words,
    // times 10, 20, 30, 40, 50 and last_time 30, the scan starts at index 1 and stops at index 2,
    // so nshow is 3 and two words stay hidden. If no word reaches last_time, all are shown.
    if (mode == 0 && nfirm > 0) {
        for (int j = nfirm - 1; j < n; ++j)
            if (sels.items[j]->time >= records.last_time) {
                nshow = j + 1;
                break;
            }
    }
    KADO_TRACEF(log, DEBUG, "dc_send: %d %s - show %d firm & %d infirm & hid %d %s", 0,
                showStr[mode + 1], nfirm, nshow - nfirm, n - nshow, "");
    if (nshow > 0) {
        sel* L = sels.items[nshow - 1];
        // With nothing firm and the same last sel as before, the message would repeat the previous
        // one.
        if (nfirm == 0 && L->id == records.last_selid) return;
        records.last_time = L->time;
        records.last_selid = L->id;
    }
    // Here k is the start of the firm words not yet handled. At a phrase boundary the vocabularies
    // on both sides decide: if the earlier one lacks a bit of 0x41, its words are left out of the
    // messages; if just the later one does, they are sent as a phrase of their own; if neither
    // does, the text runs on. With a sent boundary at 3 of 5 words, indexes 0 to 2 go out now and
    // 3 to 4 with the final message.
    int k = 0;
    for (int i = 1; i < nfirm; ++i) {
        sel* s = sels.items[i];
        if (!s->parent || !(s->parent->xflags & 0x4)) continue;
        DC_Vocab const* before = vocabs ? vocabs->Get(sels.items[i - 1]->voc) : nullptr;
        DC_Vocab const* after = vocabs ? vocabs->Get(s->voc) : nullptr;
        if (!before || (before->flags & 0x41) != 0x41) {
            KADO_TRACEF(log, DEBUG, "dc_send: Ignoring imbedded phrase %d# %d:%d of %d",
                        sels.items[i - 1]->id, k + 1, i, nfirm);
            if (dumps() && printer)
                for (int j = k; j < i; ++j)
                    printer->dc_print(sels.items[j], "IGN");
            k = i;
        } else if (!after || (after->flags & 0x41) != 0x41) {
            KADO_TRACEF(log, DEBUG, "!! found imbedded phrase at %d of %d", i, nfirm);
            float const s2 = nbest->Compute_Alternates(s->parent);
            send_msg(sels.items + k, i - k, 0, bpath.firm, 1, 1, s2);
            k = i;
        } else {
            KADO_TRACEF(log, DEBUG, "!! ignore imbedded text phrase boundary at %d of %d", i,
                        nfirm);
        }
    }
    sel* const point = bpath.firm;
    // Computed again because an embedded phrase may have left nbest holding the alternates of
    // another sel.
    float const alt = nbest->Compute_Alternates(point);
    send_msg(sels.items + k, nshow - k, nshow - nfirm, point, flush, firmMode, alt);
    if (firmMode) {
        point->lmstate = 0;
        point->pending = nullptr;
    }
    // From now on dc_path stops at this sel, so the words up to it are not counted again.
    point->mark = kRootMark;
    if (dumps()) {
        if (nfirm < n)
            KADO_TRACEF(log, DEBUG,
                        "dc_send: have %d firm from %d# at %d and %d infirm from %d# at %d", nfirm,
                        point->id, point->time, n - nfirm, bpath.end->id, bpath.end->time);
        else
            KADO_TRACEF(log, DEBUG, "dc_send: have %d firm from %d# at %d (none infirm)", nfirm,
                        point->id, point->time);
        std::string line;
        int firmSeen = 0;
        char buf[32];
        for (sel* e = bpath.end; e; e = e->parent) {
            if (e->mark == kRootMark) {
                if (++firmSeen == 2) break;
                std::snprintf(buf, sizeof buf, " %d#", e->id);
                line += buf;
            }
            line += " ";
            line += vocabs ? vocabs->GetSpelling(e->voc, e->word) : "";
        }
        KADO_TRACEF(log, DEBUG, "%s", line.c_str());
    }
    top_words.count = 0;
    // send_msg has to run first, because the records copy the phrase_flags it leaves. behead has
    // to wait until after this trace, since it cuts off old parents.
    getTopResult(point, top_words, phrase_flags);
    // send_msg can return without filling the scores, yet getResult reads entry 0 for the first
    // hypothesis.
    if (hyp_scores.count < 1) Resize(hyp_scores, 1);
    hyp_scores.items[0] = TruncInt(alt);
    if (dumps() && printer) printer->dc_print(point, 0);
    behead(point);
    // Note where the next delivery starts freeing: at the list head after a forced firm-up,
    // otherwise at the stack behind dawn. An existing free_from gives way only to a candidate with
    // a later time.
    stack* candidate = nullptr;
    if (firmMode)
        candidate = deco->stack_head;
    else if (deco->dawn)
        candidate = deco->dawn->next;
    if (candidate && (!deco->free_from || deco->free_from->time < candidate->time))
        deco->free_from = candidate;
}

// Limits how much delivered history stays attached. It climbs kKeptAncestors parents, follows
// pending links to their end and cuts that sel from its parent; a shorter path is left whole.
void DC_Send::behead(sel* firm)
{
    sel* P = firm;
    for (int i = 0; i < kKeptAncestors && P; ++i)
        P = P->parent;
    if (!P) return;
    sel* Q = P;
    for (int guard = 0; Q->pending && guard < 1000000; ++guard)
        Q = Q->pending;
    sel* R = Q->parent;
    if (!R) return;
    // The parent loses one child, so nchild keeps matching the links. Mark 0 on it and its
    // ancestors also wipes the old root marks among them.
    Q->parent = nullptr;
    --R->nchild;
    KADO_TRACEF(*logger, DEBUG, "dc_send: behead path up to %d", R->time);
    for (sel* e = R; e; e = e->parent)
        e->mark = 0;
}

// Chooses the path to deliver and how much of it is firm, and leaves both in bpath. A given firm
// sel ends the path and makes all of it firm. Otherwise the best unextended sel ends it, and the
// firm point is sought where the other branches join.
void DC_Send::dc_path(sel* firm)
{
    Logger& log = *logger;
    sel* end = firm;
    if (!end) {
        int32_t best = -0x40000000;
        for (stack* s = deco->stack_head; s; s = s->next) {
            // Just the first unextended sel of each stack competes, from the list head down to
            // dawn.
            for (sel* x = s->sels; x; x = x->next)
                if (x->nchild < 0) {
                    if (x->lik > best) {
                        best = x->lik;
                        end = x;
                    }
                    break;
                }
            if (s == deco->dawn) break;
        }
        if (!end)
            for (stack* s = deco->stack_head; s && !end; s = s->next)
                end = s->sels;
    }
    bpath = BestPath{end, end, 0, 0};
    if (!end) return;
    // A new mark number makes the marks of earlier calls stale without clearing them.
    int32_t const M = ++deco->free_mark;
    int count = 0;
    sel* P0 = nullptr;
    for (sel* e = end; e; e = e->parent) {
        if (e->mark == kRootMark) {
            P0 = e;
            break;
        }
        e->mark = M;
        if (Word(e)) ++count;
    }
    if (!P0) {
        KADO_TRACEF(log, ERROR, "!! dc_path: never found a FIRMSEL when tracing back best path %d#",
                    end->id);
        if (dumps() && printer) printer->dc_print(static_cast<stack*>(nullptr));
    }
    bpath.n = bpath.nfirm = int16_t(count);
    if (firm) return;

    // Each leaf climbs to the first marked sel, marking its way so that later climbs end sooner.
    // The meeting point with the lowest id wins: if the best path is 3, 8, 15, 22 and leaf 20
    // joins it at 8, what follows 8 is still open and c becomes 8. This relies on parents having
    // lower ids than their children.
    sel* c = end;
    for (stack* s = deco->stack_head; s; s = s->next) {
        for (sel* x = s->sels; x; x = x->next) {
            if (x->nchild >= 1) continue;
            sel* y = x;
            while (y && y->mark != M && y->mark != kRootMark) {
                y->mark = M;
                y = y->parent;
            }
            if (y && y->id < c->id) c = y;
        }
        if (s == deco->dawn) break;
    }
    if (P0 && c->id < P0->id) c = P0;
    if (c->mark != kRootMark) {
        // Look behind trailing silence for the last real word, whose vocabulary decides whether
        // the firm point may stand.
        sel* s = c;
        while (s && (s->flags & kSelSilenceLike) && s->mark != kRootMark)
            s = s->parent;
        if (s && s->mark != kRootMark) {
            DC_Vocab const* V = vocabs ? vocabs->Get(s->voc) : nullptr;
            // A missing vocabulary, one of these bit patterns or a pending link holds a partly
            // settled command back: the firm point returns to the last root, so none of it counts
            // as firm.
            if (!V || (V->flags & 0x04) || (V->flags & 0x42) == 0x02 || (V->flags & 0x41) == 0x01 ||
                s->pending) {
                KADO_TRACEF(log, DEBUG, "dc_path: leave partially firm cmd infirm");
                c = P0;
            } else if (!(s->flags & (0x800u | 0x400u | 0x08u))) {
                if ((s->flags & kSelImplicit) && !(s->parent && s->parent->pending) && s->parent)
                    c = s->parent;
            } else {
                // Step back past sels that carry one of these bits, but not beyond a root mark.
                while (s->parent && (s->flags & 0x10000c08u) && s->mark != kRootMark)
                    s = s->parent;
                c = s;
            }
        }
    }
    bpath.firm = c;
    // c is null when a command was held back and the trace had found no root.
    if (!c) {
        bpath.nfirm = 0;
        return;
    }
    // Words behind the firm point come off the total: 5 words with 2 after c leave nfirm at 3.
    int after = 0;
    sel* e = end;
    for (; e && e != c; e = e->parent)
        if (Word(e)) ++after;
    if (e == c) {
        bpath.nfirm = int16_t(count - after);
        return;
    }
    KADO_TRACEF(log, ERROR,
                "!! dc_path: never found firmsel %d# when tracing best path %d# ... use just firm "
                "part.",
                c->id, end->id);
    if (dumps() && printer) printer->dc_print(static_cast<stack*>(nullptr));
    // The firm sel is not on the best path, so delivery falls back to the firm sel's own line,
    // with its words counted up to the root mark.
    int words = 0;
    for (sel* x = c; x && x->mark != kRootMark; x = x->parent)
        if (Word(x)) ++words;
    bpath.end = c;
    bpath.n = bpath.nfirm = int16_t(words);
}

// Fills the fields that message words and alternatives share; callers add spelling, times and
// msgid. selflags keeps the low 24 bits, the top four are reduced to special, and token -2 tells
// getResult that the sel is implicit.
_SM_EVENT_WORD DC_Send::wordRecord(sel* e, const char** vocname) const
{
    _SM_EVENT_WORD r = {};
    r.selflags = e->flags & 0xffffffu;
    r.voc = e->voc;
    r.vocname = *vocname;
    r.special = (e->flags & kSpecialBits) ? 1 : 0;
    r.token = (e->flags & kSelImplicit) ? -2 : e->bsf;
    r.word = e->word;
    r.score = int16_t(e->wscore & 0xffff);
    r.soundslike = "";
    return r;
}

// Builds one message from a words, oldest first, of which the last b are infirm. Hypothesis 0 is
// written first and alternatives are appended to the same arrays; hypothesis h covers hyp_ends[h]
// up to, but not including, hyp_ends[h + 1].
void DC_Send::send_msg(sel** words, int a, int b, sel* firm, int flush, int firmMode, float score)
{
    Logger& log = *logger;
    if (a <= 0) {
        // Without words, a forced firm-up must still end an open phrase, so an empty hypothesis
        // with both ends 0 is made ready. If 0x20 is already set, nothing happens.
        if (firmMode && !(phrase_flags & 0x20)) {
            Resize(hyp_ends, 2);
            hyp_ends.items[0] = hyp_ends.items[1] = 0;
            Resize(hyp_scores, 1);
            hyp_scores.items[0] = TruncInt(score);
            Resize(hyp_vocnums, 1);
            hyp_vocnums.items[0] = -1;
            Resize(hyp_vocnames, 1);
            hyp_vocnames.items[0] = "";
            msg_words.count = 0;
            result_ready = true;
            phrase_complete = true;
            phrase_flags |= 0x20;
        }
        return;
    }
    // The end of the pending chain, rather than the last word itself, names the vocabulary of the
    // message.
    sel* pe = words[a - 1];
    for (int guard = 0; pe->pending && guard < 1000000; ++guard)
        pe = pe->pending;
    if (pe->xflags & 0x4) {
        KADO_TRACEF(log, DEBUG, "!!Help: at start of extern-only phrase!!");
        pe = firm;
        if (firm->pending) KADO_TRACEF(log, DEBUG, "!!HELP: path end not popped!?!");
    }
    DC_Vocab const* V = vocabs ? vocabs->Get(pe->voc) : nullptr;
    if (!V) {
        KADO_TRACEF(log, DEBUG, "dc_send: lost vocab V%d?", pe->voc + 1);
        V = vocabs ? vocabs->Get(silence_voc) : nullptr;
    }
    // An infirm word makes the message kind 1; otherwise the low three vocabulary flag bits give
    // the kind.
    int const kind = b < 1 ? (V ? V->flags & 7 : 0) : 1;
    KADO_TRACEF(log, DEBUG, "Sending %d/%d sels as %s", a - b, b, kindNames[kind]);
    // The utterance number fills the upper 16 bits of msgid: in utterance 3 the second word gets
    // 0x30002.
    int32_t const base = int32_t(uint32_t(deco->uttno) << 16);
    int32_t infirmId = -1;

    sel* command[1 + kMaxCommandAlternates];
    if (kind == 2) {
        sel* C = words[0];
        int kept = 0;
        // Alternates come from the command's own stack, and their parents must share a stack with
        // its parent. altwds keeps them by falling wscore, with one entry per word and vocabulary.
        if (C->word != 0 && flush != 0 && C->stk) {
            sel** alt = records.altwds;
            for (sel* S = C->stk->sels; S; S = S->next) {
                if (!S->parent || !C->parent || S->parent->stk != C->parent->stk || S->word == 0 ||
                    (S->flags & kSelContext))
                    continue;
                if (kept == kMaxCommandAlternates &&
                    S->wscore <= alt[kMaxCommandAlternates - 1]->wscore)
                    break;
                bool skip = false;
                for (int i = 0; i < kept && !skip; ++i)
                    skip = alt[i]->word == S->word && alt[i]->voc == S->voc &&
                           alt[i]->wscore >= S->wscore;
                if (skip) continue;
                int pos = 0;
                while (pos < kept && alt[pos]->wscore >= S->wscore)
                    ++pos;
                // Insert by shifting lower entries down, and stop where an older copy of the same
                // word is overwritten. With A 90, B 70, C 50 and a new B at 80, slot 1 takes the
                // new B and the count stays 3. Without a copy the last entry moves to a new slot
                // or, in a full list, falls off.
                sel* carry = S;
                bool dropped = false;
                for (int i = pos; i < kept; ++i) {
                    sel* const old = alt[i];
                    alt[i] = carry;
                    if (old->word == S->word && old->voc == S->voc) {
                        dropped = true;
                        break;
                    }
                    carry = old;
                }
                if (!dropped && kept < kMaxCommandAlternates) alt[kept++] = carry;
            }
        } else {
            // A command without flush, stack or word is blanked. Its empty spelling later sets
            // flush to 0 and phrase flag 0x02, which getResult answers with no hypotheses.
            C->word = 0;
        }
        int m = 0;
        command[0] = C;
        for (int i = 0; i < kept && m < kMaxCommandAlternates; ++i)
            if (records.altwds[i]->word != C->word) command[1 + m++] = records.altwds[i];
        // From here on the message is the command followed by its alternates, counted as infirm;
        // infirmId gives them the command's own msgid.
        words = command;
        a = 1 + m;
        b = m;
        infirmId = base + 1;
    }

    Resize(hyp_vocnames, 1);
    Resize(hyp_vocnums, 1);
    Resize(hyp_scores, 1);
    Resize(hyp_ends, 1);
    hyp_vocnames.items[0] = NameOf(V);
    hyp_vocnums.items[0] = pe->voc;
    hyp_scores.items[0] = TruncInt(score);
    hyp_ends.items[0] = 0;
    Resize(msg_words, a);
    hyp_parses.count = 0;
    hyp_spellings.count = 0;

    for (int k = 0; k < a; ++k) {
        sel* e = words[k];
        DC_Vocab const* Vk = vocabs ? vocabs->Get(e->voc) : nullptr;
        if (!Vk) {
            Vk = V;
            if (k < a - b) e->word = 0;
        }
        const char* name = NameOf(Vk);
        _SM_EVENT_WORD r = wordRecord(e, &name);
        if (e->flags & kSelImplicit)
            r.spelling = nullptr;
        else if (e->word == 0)
            r.spelling = "";
        else
            r.spelling = Vk ? Vk->Spelling(e->word) : "";
        if (k < a - b) {
            if (e->word != 0 && e->bsf >= 0 && cloud && r.spelling) {
                const char* sl = cloud->SoundsLike(e->bsf);
                if (sl && std::strcmp(sl, r.spelling) != 0) r.soundslike = sl;
            }
            r.start = ParentBoundary(e);
            r.msgid = base + k + 1;
            r.end = e->start;
            if (Vk && (Vk->flags & 0x4)) r.gramval = e->nullmark;
        } else {
            r.msgid = infirmId;
        }
        msg_words.items[k] = r;
    }

    // Flag 0x20 left by the last message means its phrase was closed, so this one opens a phrase
    // with 0x10. Starting closed, two partial kind 1 messages and a firm one give 0x10, 0 and
    // 0x20, before 0x04 and the flush bit are added.
    if (phrase_flags & 0x20) {
        phrase_flags = 0x10;
        phrase_complete = false;
    } else {
        phrase_flags = kind == 1 ? 0 : 0x10;
    }
    if (!(kind == 1 && !firmMode)) {
        phrase_flags |= 0x20;
        if (!V || !(V->flags & 0x40)) phrase_flags |= 0x04;
    }
    Resize(hyp_ends, 2);
    if (kind == 4) {
        // Silence at the end is trimmed: for two words and a silence, last is 2. A phrase of
        // silence alone returns before result_ready is set.
        int last = 0;
        for (int k = 0; k < a; ++k)
            if (!(words[k]->flags & kSelSilenceLike)) last = k + 1;
        if (last == 0) {
            KADO_TRACEF(log, DEBUG, "BestPath: ignoring all-silence phrase at %d",
                        msg_words.items[0].end);
            return;
        }
        hyp_ends.items[1] = last;
        msg_words.count = last;
    } else if (kind == 2) {
        hyp_ends.items[1] = a;
        flush = msg_words.items[0].spelling && msg_words.items[0].spelling[0] ? 1 : 0;
    } else {
        hyp_ends.items[1] = a - b;
        msg_words.count = a - b;
    }
    phrase_flags |= flush ? 0x01 : 0x02;
    // Alternatives are appended behind hypothesis 0, so its end and msg_words.count must be set
    // before this, and phraseSpellings must come after.
    if (flush && kind != 2) {
        int nhyp = 0, nwords = 0;
        GatherAlternatives(nhyp, nwords);
    }
    phraseSpellings();
    if (dumps()) logMessage(kind, a, b, words);
    phrase_complete = (phrase_flags & 0x20) != 0;
    result_ready = true;
    hyp_parses.count = 0;
}

// Joins the spellings of each hypothesis with blanks in one shared buffer. Offsets are collected
// first and become pointers at the end, because the buffer may move while it grows. "call home"
// takes 10 characters with its terminator, so the next text starts at offset 10; a hypothesis
// without text gets -1 and a null pointer.
void DC_Send::phraseSpellings()
{
    int const H = hyp_ends.count - 1;
    for (int h = 0; h < H; ++h)
        hyp_parses.append("");
    spell_buf.count = 0;
    spellOffsets.count = 0;
    for (int h = 0; h < H; ++h) {
        int const at = spell_buf.count;
        int const from = hyp_ends.items[h];
        int const to =
            hyp_ends.items[h + 1] < msg_words.capacity ? hyp_ends.items[h + 1] : msg_words.capacity;
        for (int i = from; i < to; ++i) {
            _SM_EVENT_WORD const& r = msg_words.items[i];
            if (!r.spelling || !r.spelling[0] || r.selflags == kSelImplicit) continue;
            if (spell_buf.count > at) spell_buf.append(' ');
            for (const char* p = r.spelling; *p; ++p)
                spell_buf.append(*p);
        }
        if (spell_buf.count == at) {
            spellOffsets.append(-1);
        } else {
            spell_buf.append('\0');
            spellOffsets.append(at);
        }
    }
    for (int h = 0; h < H; ++h) {
        int32_t const o = spellOffsets.items[h];
        hyp_spellings.append(o < 0 ? nullptr : spell_buf.items + o);
    }
}

void DC_Send::logMessage(int kind, int a, int b, sel** words)
{
    Logger& log = *logger;
    // Implicit sels have a null spelling, which must not reach %s.
    auto text = [](const char* s) { return s ? s : "null"; };
    KADO_TRACEF(log, DEBUG, "    Sending recognized event to 0");
    KADO_TRACEF(log, DEBUG, "       <%s>: ", text(hyp_vocnames.items[0]));
    for (int i = hyp_ends.items[0]; i < hyp_ends.items[1]; ++i)
        KADO_TRACEF(log, DEBUG, "%s ", text(msg_words.items[i].spelling));
    KADO_TRACEF(log, DEBUG, "    Phrase spelling:");
    KADO_TRACEF(log, DEBUG, "    %s", text(hyp_spellings.count ? hyp_spellings.items[0] : nullptr));
    KADO_TRACEF(log, DEBUG, "    Logical Parse:");
    KADO_TRACEF(log, DEBUG, "    %s", text(hyp_parses.count ? hyp_parses.items[0] : nullptr));
    KADO_TRACEF(log, DEBUG, "    Phrase alternatives:");
    for (int h = 1; h + 1 < hyp_ends.count; ++h) {
        KADO_TRACEF(log, DEBUG, "       ");
        for (int i = hyp_ends.items[h]; i < hyp_ends.items[h + 1]; ++i)
            KADO_TRACEF(log, DEBUG, "%s ", text(msg_words.items[i].spelling));
        KADO_TRACEF(log, DEBUG, " Phrase spelling: %s",
                    text(h < hyp_spellings.count ? hyp_spellings.items[h] : nullptr));
        KADO_TRACEF(log, DEBUG, " Parse: %s",
                    text(h < hyp_parses.count ? hyp_parses.items[h] : ""));
    }
    if (kind == 2)
        KADO_TRACEF(log, DEBUG, "BestPath: %d alternates at %d", b, msg_words.items[0].end);
    else
        KADO_TRACEF(log, DEBUG, "BestPath: %d firm, %d infirm", a - b, b);
    for (int i = 0; i < a; ++i) {
        _SM_EVENT_WORD const& r = msg_words.items[i];
        KADO_TRACEF(log, DEBUG, " %d# %8xX (%3d) %7d %-25s (%s)", words[i]->id, r.selflags, r.score,
                    words[i]->start, text(r.spelling), text(r.vocname));
    }
}

// Appends alternatives until nbest has no more or, with rejection_type above 0, until one scores
// below min_alt_score. altCursor then goes back to 0 so that the next gathering starts at the
// first.
void DC_Send::GatherAlternatives(int& nhyp, int& nwords)
{
    int const type = reco->score_to_return2;
    // With rejection_type 0 and type 5 or 6, scores are lowered by 50, so 730 is reported as 680.
    int const offset = reco->rejection_type == 0 && (type == 5 || type == 6) ? 50 : 0;
    for (;;) {
        int count = 0;
        short score = 0;
        sel** alt = nbest->getAlt(count, score);
        if (!alt || (reco->rejection_type > 0 && score < deco->min_alt_score)) {
            nbest->altCursor = 0;
            break;
        }
        int const at = msg_words.count;
        Resize(msg_words, at + count);
        for (int i = 0; i < count; ++i) {
            sel* e = alt[count - 1 - i];
            DC_Vocab const* Vk = vocabs ? vocabs->Get(e->voc) : nullptr;
            const char* name = NameOf(Vk);
            _SM_EVENT_WORD r = wordRecord(e, &name);
            r.msgid = i + 1;
            r.score -= offset;
            if (!Vk) r.word = 0;
            if (e->flags & kSelImplicit)
                r.spelling = nullptr;
            else
                r.spelling = Vk ? Vk->Spelling(e->word) : "";
            r.start = ParentBoundary(e);
            r.end = e->time;
            if (Vk && (Vk->flags & 0x4)) r.gramval = e->nullmark;
            msg_words.items[at + i] = r;
        }
        // An alternative without words still gets its entries, with -1 and an empty name, so the
        // parallel arrays stay in step.
        hyp_vocnums.append(count > 0 ? msg_words.items[at].voc : -1);
        hyp_vocnames.append(count > 0 ? msg_words.items[at].vocname : "");
        hyp_scores.append(int32_t(score) - offset);
        hyp_ends.append(msg_words.count);
    }
    nhyp = hyp_ends.count - 1;
    nwords = msg_words.count;
}

// Lists the sels that are new since the last delivery, oldest first. The end must not be null, as
// its id becomes last_delivered_id. The trace stops at the first id at or below the last delivered
// one, which relies on ids falling towards the root.
void DC_Send::getTopResult(sel* end, growable_array<_SM_EVENT_WORD>& list, int flags)
{
    sel* stop = nullptr;
    if (!first_delivery)
        for (sel* e = end; e; e = e->parent)
            if (e->id <= last_delivered_id) {
                stop = e;
                break;
            }
    if (stop != end) {
        growable_array<sel*>& trail = records.trail;
        trail.count = 0;
        for (sel* e = end; e && e != stop; e = e->parent)
            trail.append(e);
        for (int i = trail.count - 1; i >= 0; --i) {
            sel* e = trail.items[i];
            if (first_delivery) {
                // Leading context with iter 0 is skipped in the first delivery; once another sel
                // has been seen, later ones with iter 0 are kept.
                if (e->iter == 0) continue;
                first_delivery = false;
            }
            DC_Vocab const* V = vocabs ? vocabs->Get(e->voc) : nullptr;
            // Setting word to 0 also keeps the spelling step below from calling V when it is null.
            if (!V) e->word = 0;
            _SM_EVENT_WORD r = {};
            r.phraseflags = flags;
            r.voc = e->voc;
            r.vocname = NameOf(V);
            r.token = e->bsf;
            r.word = e->word;
            r.special = (e->flags & kSpecialBits) ? 1 : 0;
            if (e->flags & kSelImplicit) {
                r.spelling = nullptr;
                r.token = -2;
            } else {
                r.spelling = e->word == 0 ? "(silence)" : V->Spelling(e->word);
            }
            r.start = ParentBoundary(e);
            r.score = e->lik / 256;
            r.end = e->time;
            list.append(r);
        }
    }
    last_delivered_id = end->id;
    first_delivery = false;
}

// Hands a result over and clears the ready flags on each return. Hypothesis 0 takes its words from
// top_words, the traced path; the others take theirs from their ranges in msg_words.
bool DC_Send::getResult(SearchResult<float>& result, int)
{
    try {
        if (top_words.count > 0 && (top_words.items[0].phraseflags & 0x02)) {
            result.allocate_hyp(0);
            result_ready = phrase_complete = false;
            return true;
        }
        int const H = hyp_ends.count - 1;
        if (!result.allocate_hyp(H) || H < 1) {
            result_ready = phrase_complete = false;
            return false;
        }
        // Declared outside the loop, so a hypothesis without words keeps the handle of the one
        // before.
        int lastHandle = -1;
        for (int h = 0; h < H; ++h) {
            _SM_EVENT_WORD const* recs;
            int n;
            if (h == 0) {
                recs = top_words.items;
                n = top_words.count;
            } else {
                int const from = hyp_ends.items[h];
                int to = hyp_ends.items[h + 1];
                if (to > msg_words.count) to = msg_words.count;
                recs = msg_words.items + from;
                n = to > from ? to - from : 0;
            }
            result.allocate_tok(h, n);
            // Implicit sels act as brackets. For tokens -2, 17, 18, -2 the flag goes on at the
            // first and off at the last; the words between get handle -1, while lastHandle keeps
            // the bracket's handle.
            bool nesting = false;
            for (int i = 0; i < n; ++i) {
                _SM_EVENT_WORD const& r = recs[i];
                SearchResult<float>::NBestIterator it = result(h, i);
                int token = r.token;
                bool const silence = r.spelling && std::strcmp(r.spelling, "(silence)") == 0;
                // In hypothesis 0 a silence is stored as token -1; in the others the token is
                // stored before the change.
                if (h == 0) {
                    if (silence) token = -1;
                    it->set_token(token);
                } else {
                    it->set_token(token);
                    if (silence) token = -1;
                }
                int handle;
                if (token == -2) {
                    DC_Vocab const* V = vocabs ? vocabs->Get(r.voc) : nullptr;
                    std::string spelling = NameOf(V);
                    spelling += ".";
                    spelling += V ? V->Spelling(r.word) : "";
                    it->set_spelling(spelling);
                    handle = lastHandle = ReadHandle(r.vocname);
                    nesting = !nesting;
                } else {
                    it->set_spelling(r.special == 1 ? "<silence>" : r.spelling ? r.spelling : "");
                    if (nesting || r.special != 0)
                        handle = -1;
                    else
                        handle = lastHandle = ReadHandle(r.vocname);
                }
                it->set_vocabulary_handle(handle);
                it->set_start_frame(r.start);
                it->set_end_frame(r.end);
                it->set_score(float(r.score));
                if (h == 0) it->set_conf_score(float(r.score));
            }
            result.set_vocabulary_handle(h, lastHandle);
            result.set_start_frame(h, n > 0 ? recs[0].start : -1);
            result.set_end_frame(h, n > 0 ? recs[n - 1].end : -1);
            result.set_conf_score(h, h < hyp_scores.count ? float(hyp_scores.items[h]) : 0.0f);
        }
    } catch (std::bad_alloc const&) {
        // Running out of memory counts as no result instead of reaching the caller; result may be
        // partly filled by then.
        result_ready = phrase_complete = false;
        return false;
    }
    result_ready = phrase_complete = false;
    return true;
}

// Checks that a lone path ending in the firm sel was marked, so it must run after dc_path. If the
// mark is older than free_mark, the stacks are dumped and the mark is brought up to date.
void DC_Send::CheckPaths(int flush, sel* firm)
{
    if (flush != 0 || !paths || paths->count >= 2 || paths->count < 1 || paths->paths[0] != firm)
        return;
    for (int i = 0; i < paths->count; ++i) {
        sel* p = paths->paths[i];
        if (!p || p->mark >= deco->free_mark) continue;
        KADO_TRACEF(*logger, DEBUG, "dc_send: (firmup %d#) Huh? %d-th path %d# at %d not marked?",
                    firm ? firm->id : 0, i + 1, p->id, paths->time);
        if (printer) printer->dc_print(static_cast<stack*>(nullptr));
        p->mark = deco->free_mark;
    }
}

}  // namespace Kado
