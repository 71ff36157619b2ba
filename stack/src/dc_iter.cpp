// One step of the stack search: path preparation, fast match, candidate
// selection, detailed match and insertion, then the decision.
#include "dc_iter.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "bsfcloud_kado.h"
#include "bsftrans_kado.h"
#include "dc_decid.h"
#include "dc_insel.h"
#include "dc_print.h"
#include "dc_vocab.h"
#include "dc_vocab_list.h"
#include "decoder_context.h"
#include "dm_host.h"
#include "fm_host.h"
#include "lm_caller.h"
#include "lm_list.h"
#include "score_arithmetic.h"
#include "sel_flags.h"
#include "sort_family.h"

namespace Kado {

namespace {

constexpr uint32_t kMumbleLexeme = 0x20000000u;
constexpr uint32_t kCrossWord = 0x08000000u;
// As same_sil_prob this value means that silence keeps the language model's own score.
constexpr int16_t kSameSilOff = -2560;
constexpr int16_t kMumbleLm = -768;

struct LexemeKey {
    int32_t operator()(FM_ScoreStruct const& f) const { return f.lexeme; }
};
struct SelectionKey {
    int32_t operator()(WFM_ScoreStruct const& w) const { return WfmKey(w); }
};
struct FmScoreKey {
    int32_t operator()(FM_ScoreStruct const& f) const { return f.score; }
};

int16_t Cut16(int32_t v) { return wrap16(v); }

// The class sits in bits 24 to 26, so flags of 0x05000000 give class 5; 0 stands for no class.
int ContextClass(uint32_t flags) { return int((flags >> 24) & 7u); }

// The path's last element that is not silence-like (or the last one
// reached).
sel* LastSpoken(sel* e)
{
    // The walk stops at an element without a parent, so a path made up of silence gives its first
    // element, and null comes back for null alone.
    while (e && (e->flags & kSelSilenceLike) && e->parent)
        e = e->parent;
    return e;
}

}  // namespace

DM_Port::~DM_Port() = default;

DM_HostPort::DM_HostPort(std::unique_ptr<detailedMatch> h) : host(std::move(h)) {}
DM_HostPort::~DM_HostPort() = default;

int DM_HostPort::submitBaseform(sel* element, int context, TelBsfCloud* cloud)
{
    return host->submitBaseform(element, context, cloud);
}
// An end of -1 fails the comparison with the boundary time in detailedMatchPhase, so a stale end
// cannot move the boundary.
void DM_HostPort::submitMumble(sel* element)
{
    // No end until the mumble match has scored some labels.
    if (host->dm.dmState != 2) host->dm.res[0].end = -1;
    host->submitMumble(element);
}
int DM_HostPort::getResults(bndy* b, dmResultsStem*& items, int dictation)
{
    return host->getResults(b, items, dictation);
}
int DM_HostPort::abortMatch() { return host->abortMatch(); }
int DM_HostPort::labelStatus() const { return host->dm.labelStatus; }
int32_t DM_HostPort::firstResultEnd() const { return host->dm.res[0].end; }

DC_Iter::DC_Iter(DecoderContext& ctx, deco_parms_struct* decoParms, reco_parms* recoParms)
    : context(ctx), deco(decoParms), reco(recoParms), st(ctx.iter)
{}

DC_Iter::~DC_Iter() = default;

int DC_Iter::Initialize(TelBsfCloud* bsfCloud, LabelBuffer* labels, RankData* ranks,
                        DC_Vocab_List* list, LM_Caller* lmCaller, ParamSet const& parms,
                        DC_Insel* inserter, int silence, Logger* log, DC_Print* dumps)
{
    // Builds the real matches and hands them to the other overload, which takes ready-made ones.
    std::unique_ptr<detailedMatch> host(
        new DM_HOST(context, bsfCloud, labels, ranks, list, parms, deco, reco, log));
    std::unique_ptr<FM_Class> fast(new FM_Host(context, bsfCloud, labels, ranks, list, parms, log));
    return Initialize(std::move(fast), std::unique_ptr<DM_Port>(new DM_HostPort(std::move(host))),
                      bsfCloud, list, lmCaller, inserter, silence, log, dumps);
}

int DC_Iter::Initialize(std::unique_ptr<FM_Class> fast, std::unique_ptr<DM_Port> detailed,
                        TelBsfCloud* bsfCloud, DC_Vocab_List* list, LM_Caller* lmCaller,
                        DC_Insel* inserter, int silence, Logger* log, DC_Print* dumps)
{
    cloud = bsfCloud;
    vocabs = list;
    lm = lmCaller;
    insel = inserter;
    silence_vocabulary = silence;
    logger = log;
    print = dumps;
    // Both matches are moved in and belong to this object from here on, as does the decision step
    // created below.
    fmM = std::move(fast);
    dmM = std::move(detailed);
    decidM.reset(new DC_Decid(deco, reco, log));
    decidM->Initialize(list, dumps);
    return 0;
}

void DC_Iter::Start_Decoding(ParamSet const& parms)
{
    // No list of an earlier segment is reused: its labels were others.
    if (fmM) {
        fmM->last_mlb = -99;
        fmM->set_params(parms);
    }
    // A negative vocabulary resets the step whatever is enabled, so the next call begins with path
    // preparation.
    dc_iter(-1);
}

// True implies a logger, which is why code guarded by this test uses logger without checking it.
// The level must equal DEBUG exactly.
bool DC_Iter::debug() const
{
    return logger && logger->iflog(DEBUG) && logger->get_log_level() == DEBUG;
}

// Returns 0 for a null vocabulary, a missing flag table or a lexeme out of range, so callers pass
// lexemes unchecked.
uint32_t DC_Iter::lexemeFlags(DC_Vocab const* v, int lexeme) const
{
    if (!v || !v->word_flags || lexeme < 0 || lexeme >= v->flag_count) return 0;
    return uint32_t(v->word_flags[lexeme]);
}

sel* DC_Iter::newCandidate()
{
    sel* e = dc_new(*insel->pools(), static_cast<sel*>(nullptr));
    // Marks the candidate as not extended. It is counted in its parent's nchild when dc_insel
    // accepts it, so a candidate dropped earlier needs no correction there.
    e->nchild = -1;
    return e;
}

// --- the step

void DC_Iter::dc_iter(int vocabulary)
{
    if (vocabulary < 0) {
        if (deco->free_from && insel) dc_free(*insel->pools(), deco->free_from, deco, reco);
    } else {
        // The vocabulary goes: a list holding its lexemes must not be handed
        // to the vocabulary that takes its number.
        forgetFastMatchList();
        if (st.phase == 0) return;
        bool used = false;
        for (int j = 0; j < st.num_enabled && !used; ++j)
            used = st.enabled[j] == vocabulary;
        if (!used) return;
    }
    st.phase = 0;
    if (dmM) dmM->abortMatch();
}

int DC_Iter::dc_iter(pathx* paths, BsfTrans* translator)
{
    if (!paths || !fmM || !dmM || !lm || !vocabs || !insel) return kIterError;
    if (deco->free_from) dc_free(*insel->pools(), deco->free_from, deco, reco);
    st.pathxp = paths;

    int rc = 0;
    bool invalid = false;
    if (st.phase == 0) {
        // Counted when a step starts, not when it resumes, so the elements inserted over several
        // calls of one step carry the same iteration.
        ++deco->iteration;
        rc = preparePaths();
        if (rc == 0) st.phase = 1;
    }
    if (rc == 0 && st.phase == 1) {
        rc = fastMatchPhase(translator);
        if (rc == 0) st.phase = 2;
    }
    if (rc == 0 && st.phase == 2) {
        rc = detailedMatchPhase();
    } else if (rc == 0 && st.phase > 2) {
        invalid = true;
    }

    int code;
    if (invalid) {
        code = kIterMumble;
    } else if (rc == 0 || rc == 1) {
        // 1 means there is nothing to extend, which still calls for a decision; errors and waits
        // skip it.
        int const paced = st.paced_mode || (st.mumbling && !st.dict_mode && !st.nomumble_gram);
        decidM->dc_decid(paths, paced);
        if (debug() && print) print->dc_print(static_cast<stack*>(nullptr));
        code = (st.mumbling && st.num_enabled > 0) ? kIterMumble : kIterDone;
    } else {
        code = rc;
    }
    if (code != kIterWait) st.phase = 0;
    return code;
}

// Has to be asked before a vocabulary is appended to st.enabled, which holds kMaxEnabled entries.
bool DC_Iter::roomForVocabulary()
{
    if (st.num_enabled < DC_IterState::kMaxEnabled) return true;
    if (logger)
        logger->trace(WARNING, "dc_iter: more than %d vocabularies in one step",
                      DC_IterState::kMaxEnabled);
    return false;
}

// Releases the childless paths from index from onward and leaves null in their slots, so the other
// indices stay valid and loops over the paths must test for null. A negative from releases
// nothing.
void DC_Iter::releaseAdded(int from)
{
    pathx* px = st.pathxp;
    if (from < 0) return;
    // Runs backwards because a later path can be the child of an earlier one. If path 7 is the one
    // child of path 6, releasing 7 drops the count of 6 from 1 to 0, and 6 is then released too.
    for (int i = px->count - 1; i >= from; --i) {
        sel* e = px->paths[i];
        if (!e || e->nchild != 0) continue;
        // freeSel needs the link that points at the element, so the stack is searched for it. An
        // element found in no stack is uncounted from its parent and deleted directly.
        sel** link = nullptr;
        if (e->stk)
            for (sel** l = &e->stk->sels; *l; l = &(*l)->next)
                if (*l == e) {
                    link = l;
                    break;
                }
        if (link) {
            insel->freeSel(link);
        } else {
            if (e->parent) --e->parent->nchild;
            dc_delete(*insel->pools(), e);
        }
        px->paths[i] = nullptr;
    }
}

// Adds a path that takes up no labels: a new element at its parent's time, scored by the language
// model alone. Returns its index in the path list, or -1 when it was refused or could not be
// appended.
int DC_Iter::addPath(int i, int word, int voc, uint32_t flags, int32_t lik, int lmScore,
                     int32_t lmstate, sel* pending)
{
    pathx* px = st.pathxp;
    sel* parent = px->paths[i];
    sel* e = dc_new(*insel->pools(), static_cast<sel*>(nullptr));
    e->word = word;
    e->voc = int16_t(voc);
    e->flags = flags;
    e->lik = lik;
    e->lm = int16_t(lmScore);
    e->lmstate = lmstate;
    e->pending = pending;
    e->parent = parent;
    e->time = e->start = parent->time;
    e->bsf = -1;
    e->fm = 0;
    e->dm = 0;
    // With the parent's sum and no baseform the element has no match score of its own, and
    // dc_insel does not charge it against the stack depth.
    e->dmsum = parent->dmsum;
    e->wscore = 99;
    e->en = 0;
    e->aux = 0;
    e->scored = 1;
    e->nchild = -1;
    // A refused element would be extended while in no stack and uncounted
    // in its parent's nchild: it is released instead.
    if (!insel->dc_insel(e, parent)) {
        dc_delete(*insel->pools(), e);
        return -1;
    }
    int const n = pathx_append(*px, e, px->count);
    // insertAt has just set -1, which would let a later insertion prune this element while the
    // path list still refers to it; 0 prevents that.
    e->nchild = 0;
    if (n < 0) return -1;
    if (debug() && print) {
        logger->trace(DEBUG, "P%d", i + 1);
        print->dc_print(e, "IN.");
    }
    return n;
}

// --- path preparation

int DC_Iter::preparePaths()
{
    pathx* px = st.pathxp;
    st.mumbling = 0;
    int n = 0;
    int const flags = vocabs->Enabled(&n, st.enabled);
    st.num_enabled = n;
    st.dict_mode = flags & 1;
    st.nomumble_gram = flags & 0x8000;
    if (flags & 1) {
        // Bit 0 is known to be set here, so the result is nonzero: 1 or 0x41, depending on bit 6.
        st.dict_mode = flags & 0x41;
        deco->dictation = st.dict_mode;
    } else {
        deco->dictation = 0;
    }
    st.paced_mode = (!(flags & 1) && !(flags & 4) && reco->continuous_speech == 0) ? 1 : 0;
    if (px->count == 0) return 1;
    st.noVocabs = st.num_enabled == 0 ? 1 : 0;

    // In continuous speech silence is matched too. In dictation that holds just while the single
    // path is itself an element of the silence vocabulary.
    if (silence_vocabulary >= 0 && vocabs->Get(silence_vocabulary) && reco->continuous_speech &&
        (st.dict_mode == 0 ||
         (px->count == 1 && px->paths[0] && px->paths[0]->voc == silence_vocabulary))) {
        bool present = false;
        for (int j = 0; j < st.num_enabled && !present; ++j)
            present = st.enabled[j] == silence_vocabulary;
        if (!present) {
            if (!roomForVocabulary()) return kIterError;
            st.enabled[st.num_enabled++] = silence_vocabulary;
        }
    }

    // What an abandoned step added.
    if (px->first_added >= 0) {
        releaseAdded(px->first_added);
        // releaseAdded leaves null slots behind; setting the count back removes them, so this step
        // appends at the old end of the list.
        px->count = px->first_added;
        px->first_added = px->after_fetch = px->before_implicit = -1;
    }

    if (px->mumble || st.num_enabled == 0) {
        st.mumbling = 1;
        // Mumbling starts from a boundary of one frame at the stack's own time, with score 0.
        if (stack* s = px->stack) {
            s->bndy.count = 1;
            s->bndy.first = s->bndy.time;
            s->bndy.values[0] = 0;
        }
        // Fetch can change the number of enabled vocabularies, so the count goes in through m and
        // is read back.
        int m = st.num_enabled;
        lm->Fetch(px, m, st.enabled, -1);
        st.num_enabled = m;
        return 0;
    }

    // Completions of pending units.
    px->first_added = px->count;
    // The bound is taken before the loop, so a completion added here is not itself completed in
    // the same step.
    int const paths = px->count;
    for (int i = 0; i < paths; ++i) {
        sel* e = px->paths[i];
        if (!e) continue;
        // Turns -1 into 0 before any path is added. dc_insel frees elements that still hold -1,
        // and an insertion in this step could otherwise remove a path about to be extended.
        if (e->nchild <= 0) e->nchild = 0;
        if (sel* p = e->pending) {
            int const d = lm->Complete(e, 0);
            // A score at log zero means the unit cannot end here. Otherwise the completed unit
            // becomes a new path with the pending element's word and state, and inherits what that
            // element was itself waiting for.
            if (d > kLogZeroScore)
                addPath(i, p->word, p->voc, p->flags, e->lik + weighted(d, reco->lm_weight2), d,
                        p->lmstate, p->pending);
        }
    }

    int m = st.num_enabled;
    lm->Fetch(px, m, st.enabled, -1);
    st.num_enabled = m;
    // Paths from this index on exist for this step alone: once the matches are done, those that
    // gained no child are released.
    px->after_fetch = px->count;

    // Sentence boundaries.
    if (st.dict_mode) {
        int32_t bar = int32_t(0xc0000000u);
        for (int i = 0; i < px->count; ++i)
            if (px->paths[i]) {
                // A segment's envelope may be as wide as 32 bits hold.
                bar = ClampToInt32(int64_t(px->paths[i]->lik) - reco->envelope_delta);
                break;
            }
        for (int j = 0; j < st.num_enabled; ++j) {
            int const v = st.enabled[j];
            DC_Vocab* vocab = vocabs->Get(v);
            // A vocabulary that belongs to another is passed over, so its owner alone gets the
            // boundary. Both bits of 0x41 are required.
            if (!vocab || (vocab->owner && vocab->owner != vocab) || (vocab->flags & 0x41) != 0x41)
                continue;
            int e = lm->Sent_Bndy(v);
            if (e == 0 || vocab->First_Lexeme(e) <= 0) continue;
            int kept = -1;
            int32_t keptLik = 0;
            short keptScore = 0;
            // Stops at after_fetch, so a boundary path added for an earlier vocabulary is not
            // extended by a second boundary.
            for (int i = 0; i < px->after_fetch; ++i) {
                sel* x = px->paths[i];
                if (!x || (x->xflags & 0x10)) continue;
                DC_Vocab* xv = vocabs->Get(x->voc);
                if (!xv || !(xv->flags & kVocabStatic)) continue;
                bool ends = false;
                // Looks back through transparent elements for the boundary word; a path that
                // already ends in it must not get it twice. The first element that is not
                // transparent, or the root, ends the search.
                for (sel* y = x; y; y = y->parent) {
                    if (y->word == e) {
                        ends = true;
                        break;
                    }
                    if (!(y->flags & kSelTransparent) || y->mark == kRootMark) break;
                }
                if (ends) continue;
                short score = 0;
                if (lm->Lookup(v, short(i), 1, &e, &score) == 0) continue;
                int32_t const lik = x->lik + weighted(score, reco->lm_weight2);
                // Strictly greater, so of equally likely paths the one with the lowest index is
                // kept. One path per vocabulary gets the boundary.
                if (lik > bar && (kept < 0 || lik > keptLik)) {
                    kept = i;
                    keptLik = lik;
                    keptScore = score;
                }
            }
            if (kept >= 0 &&
                addPath(kept, e, v, 0x80000000u, keptLik, keptScore, -1, nullptr) >= 0) {
                m = st.num_enabled;
                // The new path was not there at the earlier fetch, so its lists are fetched now,
                // with its index as the last argument.
                lm->Fetch(px, m, st.enabled, px->count - 1);
                st.num_enabled = m;
            }
        }
    }

    // Implicit paths.
    px->before_implicit = px->count;
    // The end is tested anew in each round, so records that join the list while it is being worked
    // through are handled as well.
    for (int k = 0;; ++k) {
        implicits* rec = lm->GetImplicit(k);
        if (!rec) break;
        if (rec->kind == 1) {
            sel* pe = rec->path >= 0 && rec->path < px->count ? px->paths[rec->path] : nullptr;
            if (!pe) continue;
            DC_Vocab* fv = vocabs->Get(rec->from_vocab);
            uint32_t flags = 0x80800000u;
            if (fv && (fv->flags & kVocabStatic))
                flags = lexemeFlags(fv, fv->First_Lexeme(rec->word));
            // From an ordinary path the new one inherits the pending unit. From a path that is
            // itself implicit, that path becomes the pending unit, which lets units nest.
            sel* pending = rec->path < px->before_implicit ? pe->pending : pe;
            int const origin = rec->path;
            int const n = addPath(rec->path, rec->word, rec->from_vocab, flags,
                                  pe->lik + weighted(rec->score, reco->lm_weight2), rec->score,
                                  rec->state, pending);
            if (n < 0) continue;
            // Links the new path to the one it came from; extendPath follows these links back to
            // the ordinary path. The index was saved beforehand because rec->path is about to name
            // the new path.
            px->origin[n] = int16_t(origin);
            rec->path = n;
        }
        if (st.num_enabled >= DC_IterState::kMaxEnabled) {
            // A list already fetched needs no new slot, so a full table is an error just for one
            // that is still to come.
            LM_List* list = lm->List(rec->vocab);
            if (list && !list->fetched && !roomForVocabulary()) return kIterError;
        }
        m = st.num_enabled;
        lm->FetchImplicit(px, rec, m, st.enabled);
        st.num_enabled = m;
    }
    return st.num_enabled == 0 ? 1 : 0;
}

// --- fast match

void DC_Iter::traceCandidates()
{
    FM_ScoreStruct* list = fmM->shared.FM_Scores;
    pathx* px = st.pathxp;
    logger->trace(DEBUG, "FM results at time %d:", px->time);
    for (int j = 0; j < st.num_enabled; ++j) {
        int const v = st.enabled[j];
        int const a = st.rangeStart[j];
        int const n = st.rangeEnd[j] - a;
        logger->trace(DEBUG, "  %d (V%d)", n, v + 1);
        logger->trace(DEBUG, "  lexemes");
        logger->trace(DEBUG, " fm# lexeme   bsf#   word  fmscore    rank");
        if (n <= 0) continue;
        int rank[FM_Shared::kMaxScores];
        Qsorti<FM_ScoreStruct, ByKey<FmScoreKey, true>>(nullptr, n, list + a, rank);
        int pos[FM_Shared::kMaxScores];
        for (int r = 0; r < n; ++r)
            pos[rank[r]] = r;
        DC_Vocab* vocab = vocabs->Get(v);
        for (int k = 0; k < n; ++k) {
            FM_ScoreStruct const& f = list[a + k];
            int const lex = f.lexeme;
            bool const inTable = vocab && lex >= 0 && lex < vocab->lexeme_entries;
            int const bsf =
                inTable && vocab->lexeme_to_baseform ? vocab->lexeme_to_baseform[lex] : -1;
            int const word = inTable && vocab->lexeme_to_word ? vocab->lexeme_to_word[lex] : 0;
            const char* spelling = vocabs->GetSpelling(v, word);
            logger->trace(DEBUG, "%4d %6d %6d%c %5d %8.3f %4d-th %c%-3d%s", a + k, lex,
                          bsf & 0xfffff, f.personal ? 'P' : 'V', word, f.score / 256.0, pos[k],
                          f.liaison ? 'L' : ' ', v + 1, spelling ? spelling : "");
        }
    }
}

// Finds the likely words for the labels ahead and submits them to the detailed match. Returns 0
// when candidates are out, kIterWait to be called again, 1 when the step should go to the decision
// without a detailed match, or kIterGap or kIterError.
int DC_Iter::fastMatchPhase(BsfTrans* translator)
{
    pathx* px = st.pathxp;
    if (st.mumbling) {
        // Mumbling needs no fast match: a single candidate without a word is submitted on the
        // first path.
        sel* m = newCandidate();
        m->mark = 0;
        m->bsf = kMumbleBaseform;
        m->word = 0;
        m->flags = kMumbleLexeme;
        m->lm = kMumbleLm;
        m->fm = 0;
        m->parent = px->count > 0 ? px->paths[0] : nullptr;
        dmM->submitMumble(m);
        return 0;
    }
    if (!px->stack) return kIterError;
    bndy* b = &px->stack->bndy;

    if (translator) {
        // Cleared even if cross-word context is off, because buildCandidates and extendPath take a
        // count above 0 as the sign that left phones are in use.
        translator->leftContextCountM = 0;
        if (translator->crossWordContextM) {
            for (int i = 0; i < px->count; ++i) {
                sel* x = LastSpoken(px->paths[i]);
                if (!x) continue;
                int const c = ContextClass(x->flags);
                // Classes count from 1, so class 3 reads entry 2 of the table; class 0 has no
                // phone.
                if (c == 0 || c - 1 >= translator->contextClassCountM ||
                    !translator->contextClassPhonesM)
                    continue;
                unsigned char const phone = translator->contextClassPhonesM[c - 1];
                bool known = false;
                for (int k = 0; k < translator->leftContextCountM && !known; ++k)
                    known = translator->leftContextPhonesM[k] == phone;
                // Collects distinct phones, eight at most; further ones are dropped.
                if (!known && translator->leftContextCountM < 8)
                    translator->leftContextPhonesM[translator->leftContextCountM++] = phone;
            }
        }
    }

    int const rc = fmM->Run_Match(st.num_enabled, st.enabled, b, st.paced_mode);
    // Comes before the release below, as the paths added in this step must survive until the match
    // is resumed.
    if (rc == 2) return kIterWait;
    if (rc != 0) {
        releaseAdded(px->after_fetch);
        if (rc == 1) return kIterGap;
        if (logger)
            logger->trace(WARNING, "!! FM error %d at %d (lb %d, mlb %d, len %d)", rc, px->time,
                          b->first, b->time, int(b->count));
        if (debug() && print) print->dc_print(static_cast<stack*>(nullptr));
        return rc == 6 ? 1 : kIterError;
    }

    int32_t* cum = nullptr;
    FM_ScoreStruct* list = nullptr;
    fmM->Get_Matched(&cum, &list);
    for (int j = 0; j < st.num_enabled; ++j) {
        // Keeps each range inside the score list and its end at or after its start: bounds of 10
        // and 7 become the empty range 10 to 10.
        int32_t a = std::min(std::max(cum[j], 0), int32_t(FM_Shared::kMaxScores));
        int32_t z = std::min(std::max(cum[j + 1], a), int32_t(FM_Shared::kMaxScores));
        st.rangeStart[j] = a;
        st.rangeEnd[j] = z;
    }
    if (debug()) traceCandidates();

    // Until speech has started, continuous recognition tries silence-like words alone.
    if (reco->continuous_speech && !deco->speech_started) squeeze(0);
    // Pass 0 extends the paths without the 0x10 mark and reports whether marked ones remain.
    // Squeezing overwrites the list, so the marked paths, which may take just silence-like words
    // from static vocabularies, have to come second.
    if (buildCandidates(0, translator)) {
        squeeze(1);
        buildCandidates(1, translator);
    }
    return 0;
}

// The list is the fast match's own: once a step has dropped or replaced
// entries in place, a later match must not hand it out again as its result.
void DC_Iter::forgetFastMatchList()
{
    if (fmM) fmM->last_mlb = -99;
}

// Narrows the candidate ranges to silence-like lexemes, in pass 0 for every enabled vocabulary, in
// pass 1 for the static ones. If pass 0 leaves nothing at all, the list is rebuilt from the
// vocabularies' own silence-like lexemes.
void DC_Iter::squeeze(int pass)
{
    FM_ScoreStruct* list = fmM->shared.FM_Scores;
    bool any = false;
    for (int j = 0; j < st.num_enabled; ++j) {
        DC_Vocab* v = vocabs->Get(st.enabled[j]);
        if (pass == 0 || (v && (v->flags & kVocabStatic))) {
            int const a = st.rangeStart[j];
            int const z = st.rangeEnd[j];
            int w = a;
            // Compacts within the range; w never runs ahead of k, so no entry is overwritten
            // before it is read.
            for (int k = a; k < z; ++k)
                if (lexemeFlags(v, list[k].lexeme) & kSelSilenceLike) list[w++] = list[k];
            st.rangeEnd[j] = w;
            if (w != z) forgetFastMatchList();
            if (debug())
                logger->trace(DEBUG, "Squeezed FM list for V%d from %d to %d (%d - %d)",
                              st.enabled[j] + 1, z - a, w - a, a, w);
        }
        if (st.rangeEnd[j] > st.rangeStart[j]) any = true;
    }
    if (pass != 0 || any) return;
    forgetFastMatchList();
    // The rebuilt entries have no match scores. They are packed from index 0, and once kMaxScores
    // is reached the remaining vocabularies get empty ranges.
    int pos = 0;
    for (int j = 0; j < st.num_enabled; ++j) {
        DC_Vocab* v = vocabs->Get(st.enabled[j]);
        st.rangeStart[j] = pos;
        int const n = v ? std::min(v->lexeme_entries, v->flag_count) : 0;
        for (int lex = 0; lex < n && pos < FM_Shared::kMaxScores; ++lex)
            if (lexemeFlags(v, lex) & kSelSilenceLike) {
                list[pos] = FM_ScoreStruct();
                list[pos].lexeme = lex;
                ++pos;
            }
        st.rangeEnd[j] = pos;
    }
}

// Lays out the words for the language model, then extends the ordinary paths that belong to this
// pass. Returns true when a path was left for the other pass.
bool DC_Iter::buildCandidates(int pass, BsfTrans* translator)
{
    pathx* px = st.pathxp;
    FM_ScoreStruct* list = fmM->shared.FM_Scores;
    int b = 0;
    for (int j = 0; j < st.num_enabled; ++j) {
        DC_Vocab* v = vocabs->Get(st.enabled[j]);
        int const a = st.rangeStart[j];
        int const n = st.rangeEnd[j] - a;
        // Sorting must come before the words are copied, because word k of a block has to match
        // entry k of the range.
        if (v && (v->flags & kVocabGrammar) && n > 1)
            Qsortd<FM_ScoreStruct, ByKey<LexemeKey, false>>(nullptr, n, list + a);
        // A block has one slot more than its range, and the first holds word 0 for the mumble
        // candidate. Ranges of 3 and 2 entries give blocks at 0 and 4, with their words at 1 to 3
        // and at 5 and 6.
        st.block[j] = b;
        st.words[b] = 0;
        for (int k = 0; k < n; ++k) {
            int const lex = list[a + k].lexeme;
            bool const inTable = v && v->lexeme_to_word && lex >= 0 && lex < v->lexeme_entries;
            st.words[b + 1 + k] = inTable ? v->lexeme_to_word[lex] : 0;
            st.vocOf[a + k] = int16_t(j);
        }
        b += n + 1;
    }
    bool const leftPhones = translator && translator->leftContextCountM > 0;
    // Left phones allow an eighth more candidates: a rank of 80 becomes 90.
    int const cap = reco->fm_max_rank + (leftPhones ? reco->fm_max_rank / 8 : 0);
    if (px->before_implicit == -1) px->before_implicit = px->count;
    bool second = false;
    // Implicit paths are not extended on their own; extendPath reaches them through the ordinary
    // path they came from.
    for (int i = 0; i < px->before_implicit && i < px->count; ++i) {
        sel* e = px->paths[i];
        if (!e) continue;
        if (((e->xflags >> 4) & 1) != pass) {
            second = true;
            continue;
        }
        extendPath(i, cap, translator);
    }
    return second;
}

// Chooses the words worth a detailed match after path i and submits them. Each vocabulary takes
// its language-model scores from one path, noted in scorePath, and that path becomes the parent of
// its candidates.
void DC_Iter::extendPath(int i, int cap, BsfTrans* translator)
{
    pathx* px = st.pathxp;
    FM_ScoreStruct* list = fmM->shared.FM_Scores;

    // Language-model scores, from this path or an implicit path from it.
    for (int j = 0; j < st.num_enabled; ++j) {
        int const v = st.enabled[j];
        int const n = st.rangeEnd[j] - st.rangeStart[j] + 1;
        int32_t* words = st.words + st.block[j];
        int16_t* scores = st.lmScores + st.block[j];
        int a = lm->Lookup(v, short(i), n, words, scores);
        int used = i;
        if (a == 0) {
            // Path i has no answer for this vocabulary, so the implicit paths derived from it are
            // tried in order, and the first that answers is used.
            for (int k = px->before_implicit; k < px->count && a == 0; ++k) {
                int o = k;
                // Follows the origins down to an ordinary path. With before_implicit at 10, path
                // 12 from 10 and 10 from 4, path 12 belongs to path 4. The guard bounds the walk
                // by the number of paths.
                for (int guard = 0; o >= px->before_implicit && guard <= px->count; ++guard)
                    o = px->origin[o];
                if (o != i || !px->paths[k]) continue;
                a = lm->Lookup(v, short(k), n, words, scores);
                if (a != 0) used = k;
            }
        }
        st.answer[j] = a;
        st.scorePath[j] = used;
    }

    // Combined scores.
    int16_t best = int16_t(kLogZeroScore);
    int16_t second = int16_t(kLogZeroScore);
    for (int j = 0; j < st.num_enabled; ++j) {
        if (st.answer[j] == 0) continue;
        DC_Vocab* v = vocabs->Get(st.enabled[j]);
        int const used = st.scorePath[j];
        for (int c = st.rangeStart[j]; c < st.rangeEnd[j]; ++c) {
            int16_t& lms = st.lmScores[st.block[j] + 1 + (c - st.rangeStart[j])];
            int16_t lmv = lms;
            if (reco->same_sil_prob != kSameSilOff &&
                (lexemeFlags(v, list[c].lexeme) & kSelSilenceLike) && lmv > kLogZeroScore) {
                lmv = reco->same_sil_prob;
                // Stored back, because the selection and the candidate's lm read this slot again.
                lms = lmv;
            }
            // The implicit path's own language cost is not part of path i, so it is added here to
            // make the candidates comparable.
            if (used != i) lmv = iadd(lmv, px->paths[used]->lm);
            int16_t const comb = iadd(Cut16(weighted(list[c].score, reco->fm_weight1)),
                                      Cut16(weighted(lmv, reco->lm_weight1)));
            st.combined[c] = comb;
            if (comb > best) {
                second = best;
                best = comb;
            } else if (comb > second) {
                second = comb;
            }
        }
    }

    // Threshold.
    int16_t threshold = Cut16(int32_t(best) - reco->wfm_max_below);
    if (threshold < reco->wfm_min_score) threshold = reco->wfm_min_score;
    if (threshold > second && reco->fm_min_rank > 1) threshold = second;

    // Selection.
    int kept = 0;
    for (int j = 0; j < st.num_enabled; ++j) {
        if (st.answer[j] == 0) continue;
        DC_Vocab* v = vocabs->Get(st.enabled[j]);
        for (int c = st.rangeStart[j]; c < st.rangeEnd[j]; ++c) {
            int16_t const lms = st.lmScores[st.block[j] + 1 + (c - st.rangeStart[j])];
            int16_t const comb = st.combined[c];
            bool const silence = (lexemeFlags(v, list[c].lexeme) & kSelSilenceLike) != 0;
            // Silence is measured against the minimum alone, so it survives when strong words push
            // the threshold above it.
            if ((comb >= threshold && lms > kLogZeroScore) ||
                (silence && comb >= reco->wfm_min_score)) {
                st.selection[kept].index = int16_t(c);
                st.selection[kept].score = comb;
                ++kept;
            }
        }
    }
    if (kept > cap) {
        Nbestd<WFM_ScoreStruct, ByKey<SelectionKey, true>>(cap > 0 ? cap : 0, kept, st.selection);
        kept = cap > 0 ? cap : 0;
    }

    // Left context.
    int contextClass = 0;
    bool const leftPhones = translator && translator->leftContextCountM > 0;
    if (leftPhones) {
        sel* x = LastSpoken(px->paths[i]);
        contextClass = x ? ContextClass(x->flags) : 0;
        if (contextClass > translator->contextClassCountM) contextClass = 0;
    }
    if (reco->matcher_context != 0 && cloud) {
        int r = -1;
        // Walks back from the end of the path, passing baseforms to the cloud until it answers
        // with a value of 0 or more. Elements without a baseform and mumbles give no context and
        // are skipped.
        for (sel* x = px->paths[i]; x && r < 0; x = x->parent) {
            if (x->bsf < 0 || x->bsf == kMumbleBaseform) continue;
            r = cloud->Set_Context(r, x->bsf);
        }
    }
    bool const crossWord = translator && translator->crossWordM;

    // Candidates.
    int submitted = 0;
    for (int k = 0; k < kept; ++k) {
        int const c = st.selection[k].index;
        int const j = st.vocOf[c];
        int const voc = st.enabled[j];
        DC_Vocab* v = vocabs->Get(voc);
        FM_ScoreStruct const& f = list[c];
        int const lex = f.lexeme;
        bool const inTable = v && lex >= 0 && lex < v->lexeme_entries;
        int32_t const lexBsf = inTable && v->lexeme_to_baseform ? v->lexeme_to_baseform[lex] : -1;
        // The lexeme table holds the number within its pool; the pool bits complete it. A negative
        // entry means no baseform, and the word is passed over.
        int32_t const bsf = lexBsf < 0 ? -1 : (v->pool_bits | lexBsf);
        if (bsf < 0) continue;
        int const used = st.scorePath[j];
        sel* from = px->paths[used];
        sel* e = newCandidate();
        e->flags = lexemeFlags(v, lex);
        e->bsf = bsf;
        e->voc = int16_t(voc);
        e->word = inTable && v->lexeme_to_word ? v->lexeme_to_word[lex] : 0;
        // The index, not the pointer, is what extend uses to find the parent once the result is
        // back.
        e->mark = used;
        e->lm = st.lmScores[st.block[j] + 1 + (c - st.rangeStart[j])];
        e->fm = f.score;
        // A negative answer makes the scoring path itself the pending unit; otherwise its pending
        // unit is passed on.
        e->pending = st.answer[j] < 0 ? from : from->pending;
        e->parent = from;
        // With cross-word matching a word goes out without context and, if it is flagged for it, a
        // second time with the left context class. Each submission needs an element of its own.
        if (leftPhones && crossWord) {
            dmM->submitBaseform(e, 0, cloud);
            if ((e->flags & kCrossWord) && contextClass != 0) {
                sel* copy = newCandidate();
                // The assignment overwrites every field, so the copy's own id is saved first and
                // put back.
                int32_t const id = copy->id;
                *copy = *e;
                copy->id = id;
                dmM->submitBaseform(copy, contextClass, cloud);
            }
        } else if (!crossWord && f.liaison) {
            // A liaison form needs a left context; without a class it is dropped.
            if (contextClass == 0) {
                dc_delete(*insel->pools(), e);
                continue;
            }
            dmM->submitBaseform(e, contextClass, cloud);
        } else {
            dmM->submitBaseform(e, 0, cloud);
        }
        ++submitted;
    }

    // Mumble candidates.
    for (int j = 0; j < st.num_enabled; ++j) {
        if (st.answer[j] == 0) continue;
        int const voc = st.enabled[j];
        DC_Vocab* v = vocabs->Get(voc);
        uint32_t const f0 = lexemeFlags(v, 0);
        // Slot 0 of the block was looked up for word 0, so this is the mumble's language score.
        int16_t const lm0 = st.lmScores[st.block[j]];
        if (!(f0 & kMumbleLexeme) || lm0 <= kLogZeroScore) continue;
        int const used = st.scorePath[j];
        sel* e = newCandidate();
        e->bsf = kMumbleBaseform;
        e->word = 0;
        e->voc = int16_t(voc);
        e->flags = f0;
        e->fm = 0;
        e->mark = used;
        e->lm = reco->same_sil_prob != kSameSilOff ? reco->same_sil_prob : lm0;
        e->parent = px->paths[used];
        dmM->submitBaseform(e, 0, cloud);
        ++submitted;
    }

    if (submitted > 0 && debug() && print) {
        logger->trace(DEBUG, "\nP%-2d: Xtnd", i + 1);
        print->dc_print(px->paths[i], "EXT");
    }
}

// --- detailed match

int DC_Iter::detailedMatchPhase()
{
    pathx* px = st.pathxp;
    if (!px->stack) return kIterError;
    bndy* b = &px->stack->bndy;
    int32_t c = b->time;
    // The earliest end a result may have. Without continuous speech a word must pass the boundary
    // by 5 frames, a mumble by 1: from time 100 that is 105 or 101.
    if (reco->continuous_speech == 0) c += st.mumbling ? 1 : 5;

    dmResultsStem* items = nullptr;
    int n;
    while ((n = dmM->getResults(b, items, st.dict_mode)) > 0) {
        for (int k = 0; k < n; ++k) {
            sel* e = items[k].sel;
            // Takes the element over from the result; from here on it is either inserted or
            // deleted.
            items[k].sel = nullptr;
            if (!e) continue;
            dmResStruct const* r = static_cast<dmResStruct const*>(items[k].item);
            if (!r || r->status == kDmFailed) {
                dc_delete(*insel->pools(), e);
                continue;
            }
            extend(e, *r, c);
        }
    }
    if (n == kDmWait || n == kDmContinue) {
        // While mumbling, the boundary follows the end reached so far, and it does not move back.
        int32_t const end = dmM->firstResultEnd();
        if (st.mumbling && dmM->labelStatus() != 1 && end >= b->time) {
            b->time = end;
            b->first = end;
        }
        return kIterWait;
    }
    // Runs after the last result, because a path added for this step is still needed as long as it
    // may become a parent.
    releaseAdded(px->after_fetch);
    if (n == 0) return 0;
    dmM->abortMatch();
    if (n == kDmSpeechShort) return kIterGap;
    if (n == kDmReadFailed) return 1;
    return kIterError;
}

// Decides whether a result may extend its path. c is the earliest end allowed; a result that ends
// sooner, or that takes up no time in a way that could repeat without limit, is deleted.
void DC_Iter::extend(sel* e, dmResStruct const& r, int32_t c)
{
    pathx* px = st.pathxp;
    sel* parent = e->mark >= 0 && e->mark < px->count ? px->paths[e->mark] : nullptr;
    if (!parent) {
        dc_delete(*insel->pools(), e);
        return;
    }
    bool const silence = (e->flags & kSelSilenceLike) != 0;
    // Once speech has started a silence has to last: with c at 100 and a minimum length of 20 it
    // must reach 120. Running out of labels lifts this.
    if (silence && deco->speech_started && r.status != kDmOutOfLabels)
        c += reco->min_silence_length;

    bool reject = r.end < c;
    if (!reject && r.end == parent->time) {
        if (silence) {
            if (r.end == c) {
                // Goes back to the last element with a baseform. If that is a silence that took no
                // time either, another empty one would add nothing.
                sel* a = parent;
                while (a->bsf < 0 && a->parent)
                    a = a->parent;
                reject = (a->flags & kSelSilenceLike) && a->parent && a->time == a->parent->time;
            }
        } else {
            // A word without duration may not repeat its parent or follow a parent that has no
            // duration itself.
            reject = (e->word == parent->word && e->voc == parent->voc) ||
                     (parent->parent && parent->parent->time == r.end);
        }
    }
    if (reject) {
        dc_delete(*insel->pools(), e);
        return;
    }

    e->parent = parent;
    e->time = r.end;
    e->dm = r.score;
    place(e, r, r.status == kDmSilence ? "INS-" : "INS");

    // A word out of labels before its window's last frame also ends there.
    int32_t const last = r.first + r.count - 1;
    if (r.status == kDmOutOfLabels && r.count > 0 && r.values && r.end < last) {
        sel* f = newCandidate();
        f->word = e->word;
        f->voc = e->voc;
        f->bsf = e->bsf;
        f->flags = e->flags;
        f->lm = e->lm;
        f->fm = e->fm;
        f->start = r.start;
        f->nullmark = e->nullmark;
        f->pending = e->pending;
        f->en = e->en;
        f->aux = e->aux;
        f->scored = e->scored;
        f->parent = parent;
        f->time = last;
        // The score for ending at the last frame adds the window's final value: with 10 values,
        // that is values[9].
        f->dm = r.score + r.values[r.count - 1];
        place(f, r, "INS+");
    }
}

// Scores e against its parent, inserts it and, when it leads its stack,
// gives the stack the result's boundary.  A rejected element is released.
void DC_Iter::place(sel* e, dmResStruct const& r, const char* label)
{
    sel* parent = e->parent;
    // Likelihood and dmsum must be set before the insertion, because dc_insel orders the stack by
    // the first and detects duplicates by the second.
    e->lik = parent->lik + weighted(e->lm, reco->lm_weight2) + weighted(e->dm, reco->dm_weight2) +
             weighted(e->fm, reco->fm_weight2);
    e->dmsum = e->dm + parent->dmsum;
    if (!insel->dc_insel(e, parent)) {
        dc_delete(*insel->pools(), e);
        return;
    }
    e->start = r.start;
    // Picks the score reported for the word: the match score in units of 256, so -512 gives -2, or
    // the gain in likelihood over the parent in units of 64.
    if (reco->score_to_return2 == 1)
        e->wscore = e->dm / 256;
    else if (reco->score_to_return2 <= 0)
        e->wscore = (e->lik - parent->lik) / 64;
    else
        e->wscore = 0;
    e->scored = 1;
    e->en = 0;
    e->aux = 0;
    stack* s = e->stk;
    // Just the leader sets the boundary, since the next step matches from the stack's boundary and
    // not from one of each element.
    if (s && s->sels == e) {
        bndy& b = s->bndy;
        b.kind = r.status == kDmSilence ? 1 : 0;
        // Keeps the copy within the room of the boundary; a negative count becomes 0 and copies
        // nothing.
        int const count = std::max(0, std::min(int(r.count), kBoundaryFrames));
        b.count = int16_t(count);
        b.first = r.first;
        if (r.values && count > 0) std::memcpy(b.values, r.values, sizeof(int16_t) * size_t(count));
        b.time = e->time;
        if (debug() && label[3] == '+')
            logger->trace(DEBUG, "dc_iter: setting stk bndy at %d to (%d %d %d)", s->time, r.first,
                          e->time, r.first + r.count - 1);
    }
    if (debug() && print) print->dc_print(e, label);
}

}  // namespace Kado
