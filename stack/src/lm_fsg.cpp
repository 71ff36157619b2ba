// The finite-state grammar models of grammar vocabularies.
#include "lm_fsg.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dc_vocab.h"
#include "dc_vocab_list.h"
#include "fm_item.h"
#include "logger_kado.h"
#include "score_arithmetic.h"
#include "search_pools.h"
#include "sel_flags.h"
#include "stack_log.h"

namespace Kado {

namespace {

constexpr uint32_t kMumble = 1u << 29;
constexpr uint32_t kTransparent = 1u << 30;

// Both markers are negative, so neither can be mistaken for a state number in the table.
constexpr int32_t kNoState = -1;
// State 0 entered by an implicit fetch. It is kept apart from a plain 0 so that Lookup can tell
// its caller.
constexpr int32_t kImplicitZero = -2;

}  // namespace

LM_FSG::LM_FSG(DC_Vocab_List* list, LM_Caller* lmCaller)
    : table(12, kNoState),
      special_score(0),
      special_count(0),
      final_state(0),
      active_count(0),
      vocab_list(list),
      caller(lmCaller)
{
    kind = LM_TYPE_FSG;
    path_capacity = 12;
}

// Shares the walks of LM_FSG and differs in its definition, which refuses trivial states where
// LM_FSG bypasses them.
LM_FSH::LM_FSH(DC_Vocab_List* list, LM_Caller* lmCaller) : LM_FSG(list, lmCaller)
{
    kind = LM_TYPE_FSH;
}

DC_Vocab* LM_FSG::vocabulary() const { return vocab_list ? vocab_list->Get(vocab) : nullptr; }

// True for a vocabulary with an owner other than itself that has a state-zero tree. The words of
// state 0 are then left alone by activation, deactivation and lookup.
bool LM_FSG::nested() const
{
    DC_Vocab const* v = vocabulary();
    return v && v->owner && v->owner != v && v->owner->state_zero_tree;
}

void LM_FSG::switchWord(int word, bool on)
{
    DC_Vocab* v = vocabulary();
    if (v && v->fm_tree) v->fm_tree->setWord(word, on);
}

// Special words were switched on by the definition and are to stay on whatever grammar state comes
// and goes, so this is the call for undoing an activation.
void LM_FSG::switchOff(int word)
{
    if (!isSpecial(word)) switchWord(word, false);
}

bool LM_FSG::isSpecial(int word) const
{
    return std::find(special.begin(), special.end(), word) != special.end();
}

// For the final state, or one out of range, both arcBegin and arcEnd give 0. The range is then
// empty and loops over it need no check of their own.
int LM_FSG::arcBegin(int state) const
{
    if (state < 0 || state >= final_state || !grammar.state_index) return 0;
    return grammar.first_arc(state);
}

int LM_FSG::arcEnd(int state) const
{
    if (state < 0 || state >= final_state || !grammar.state_index) return 0;
    // The entry at state + 1 exists because state is below the final one, which is the last.
    return grammar.first_arc(state + 1);
}

// Copies index, arcs and tags into one block owned by the model, so the grammar no longer depends
// on the caller's buffer. False means the copied numbers do not fit together. A grammar without
// usable tables returns true with a null state index, which defineCommon then refuses.
bool LM_FSG::takeGraph(FSGram_ const& from)
{
    FSGram_ const g = from;  // from may be the model's own grammar
    std::vector<unsigned char> copy;
    grammar = g;
    if (!g.state_index || g.state_count < 1 || g.arc_count < 0 || (g.arc_count > 0 && !g.arcs)) {
        graph_.clear();
        grammar.state_index = nullptr;  // refused by the definition's own checks
        return true;
    }
    size_t const indexBytes = 4 * size_t(g.state_count);
    size_t const arcBytes =
        size_t(g.arc_count) * size_t(g.wide() ? fsg::kWideArcBytes : fsg::kNarrowArcBytes);
    size_t const tagBytes = !g.wide() && g.tags ? 4 * size_t(g.tag_count) : 0;
    // One block in the order index, arcs, tags; with 3 states the arcs start at byte 12.
    copy.resize(indexBytes + arcBytes + tagBytes);
    std::memcpy(copy.data(), g.state_index, indexBytes);
    if (arcBytes > 0) std::memcpy(copy.data() + indexBytes, g.arcs, arcBytes);
    if (tagBytes > 0) std::memcpy(copy.data() + indexBytes + arcBytes, g.tags, tagBytes);
    // The old block stays alive in copy until the return, after the last read from the source,
    // which may have pointed into it.
    graph_.swap(copy);
    grammar.state_index = graph_.data();
    grammar.arcs = graph_.data() + indexBytes;
    grammar.tags = tagBytes > 0 ? graph_.data() + indexBytes + arcBytes : nullptr;
    if (!g.wide() && !grammar.tags) grammar.tag_count = 0;
    // The copy is checked again: the buffer's check read the package, which
    // may have changed since.
    int32_t previous = 0;
    for (int s = 0; s < grammar.state_count; ++s) {
        int32_t const first = grammar.first_arc(s);
        if (first < previous || first > grammar.arc_count) return false;
        previous = first;
    }
    for (int i = 0; i < grammar.arc_count; ++i) {
        int32_t const next = grammar.arc(i).next;
        if (next < 0 || next >= grammar.state_count) return false;
    }
    return true;
}

// The part of the definition both grammar models share: takes the graph, checks its shape, then
// switches on the special words. Returns 99 for a refused grammar. The checks come before any word
// is switched, so a refusal leaves the tree as it was.
int LM_FSG::defineCommon(int words, FSGram_& g, short nSpecial, int const* specialWords)
{
    special.clear();
    next_.clear();
    if (!takeGraph(g)) {
        KADO_TRACEF(Log(), WARNING, "%s: state index or next states outside the grammar\n",
                    label());
        return 99;
    }
    special_count = nSpecial > 0 && specialWords ? nSpecial : 0;
    special.assign(specialWords, specialWords + special_count);
    final_state = grammar.state_count - 1;
    if (grammar.state_index && final_state >= 0) {
        // The final state must own no arcs, because arcEnd reports none for it and any there would
        // be lost. Its index entry must therefore equal the arc count.
        int const last = grammar.first_arc(final_state);
        if (last != grammar.arc_count) {
            KADO_TRACEF(Log(), WARNING, "%s: last state is not final one (narcs == %d)\n", label(),
                        grammar.arc_count - last);
            return 99;
        }
    }
    // The recursions over empty arcs below have no guard of their own, so a graph with unbounded
    // ones must be stopped here.
    if (!grammar.state_index || final_state < 0 || EmptyArcsUnbounded(grammar)) {
        KADO_TRACEF(Log(), WARNING,
                    "%s: empty arcs form a cycle, too long a chain or too many walks\n", label());
        return 99;
    }
    for (int w : special)
        switchWord(w, true);
    active_count = 0;
    // A special word scores as one among words + 1 equally likely ones, in 1/256 decades. Taking
    // off 0.5 before the truncation rounds a negative value to the nearest: 999 words give -768.5
    // and so -768.
    special_score = int16_t(std::trunc(256.0 * std::log10(1.0 / double(words + 1)) - 0.5));
    // The mass is the number of arcs leaving state 0; LM_Caller::Fetch turns it into the
    // vocabulary's share.
    mass = arcEnd(0) - arcBegin(0);
    return 0;
}

// Arcs into a trivial state, one whose single arc is empty, untagged and leads to the final state,
// are redirected to the final state. The targets live in next_, leaving the copied graph
// unchanged.
int LM_FSG::Define_Grammar(LM_List*, int words, FSGram_& g, short nSpecial, int* specialWords,
                           const int*)
{
    int const r = defineCommon(words, g, nSpecial, specialWords);
    if (r != 0) return r;
    // Bypass of trivial states, in the model's own table of next states.
    next_.resize(size_t(grammar.arc_count));
    for (int i = 0; i < grammar.arc_count; ++i)
        next_[size_t(i)] = grammar.arc(i).next;
    // In state order, as if every arc into a trivial state were redirected
    // when that state is met: one pass, whatever the number of such states.
    std::vector<char> bypassed(size_t(grammar.state_count), 0);
    for (int s = 0; s < final_state; ++s) {
        int const b = arcBegin(s);
        if (arcEnd(s) - b != 1) continue;
        FsgArc const a = arcAt(b);
        // A target bypassed earlier counts as final, so a chain collapses when it runs to lower
        // numbers. With 5 -> 3 -> final both are bypassed. With 3 -> 5 -> final only 5 is, since 3
        // is met first, though the arc of 3 then leads straight to the final state.
        int const next = bypassed[size_t(a.next)] ? final_state : a.next;
        if (a.word == 0 && next == final_state && grammar.tag_index(b) == 0)
            bypassed[size_t(s)] = 1;
    }
    for (int32_t& n : next_)
        if (bypassed[size_t(n)]) n = final_state;
    return 0;
}

// Makes the common checks and then refuses a grammar that has a trivial state, so no table of
// redirected arcs is needed.
int LM_FSH::Define_Grammar(LM_List*, int words, FSGram_& g, short nSpecial, int* specialWords,
                           const int*)
{
    int const r = defineCommon(words, g, nSpecial, specialWords);
    if (r != 0) return r;
    for (int s = 0; s < final_state; ++s) {
        int const b = arcBegin(s);
        if (arcEnd(s) - b != 1) continue;
        FsgArc const a = arcAt(b);
        if (a.word == 0 && a.next == final_state && a.tag == 0) {
            KADO_TRACEF(Log(), WARNING, "LM_FSH: ERROR - state %d only goes to final state\n", s);
            return 99;
        }
    }
    return 0;
}

// Switches the tree between the words that leave state 0 (on) and the special words (off).
void LM_FSG::Set_StateZero(int on)
{
    DC_Vocab* v = vocabulary();
    // Live paths may have switched on words of other states, so every word is cleared first. Table
    // entries may remain, but with the count at 0 the next Fetch drops them without deactivating
    // anything.
    if (active_count > 0) {
        if (v && v->fm_tree)
            for (int w = 0; w < v->word_count; ++w)
                v->fm_tree->setWord(w, false);
        active_count = 0;
    }
    int const b = arcBegin(0);
    int const e = arcEnd(0);
    if (on) {
        // The outgoing set goes off before the incoming one goes on, so a word that belongs to
        // both ends up on. The other branch keeps the same order.
        for (int w : special)
            switchWord(w, false);
        for (int i = b; i < e; ++i)
            switchWord(arcAt(i).word, true);
    } else {
        for (int i = b; i < e; ++i)
            switchWord(arcAt(i).word, false);
        for (int w : special)
            switchWord(w, true);
    }
}

// Switches on the words that can follow state, passing through empty arcs to the states behind
// them. If state 2 has word 7 and an empty arc to state 5, word 7 and the words of state 5 all go
// on. A state reached by two routes is simply done twice.
void LM_FSG::activateFM(int state, int isNested)
{
    for (int i = arcBegin(state), e = arcEnd(state); i < e; ++i) {
        FsgArc const a = arcAt(i);
        if (a.word == 0)
            activateFM(a.next, isNested);
        else if (!(state == 0 && isNested))
            switchWord(a.word, true);
    }
}

// Follows the same arcs as activateFM, but leaves the special words on.
void LM_FSG::deactivateFM(int state, int isNested)
{
    for (int i = arcBegin(state), e = arcEnd(state); i < e; ++i) {
        FsgArc const a = arcAt(i);
        if (a.word == 0)
            deactivateFM(a.next, isNested);
        else if (!(state == 0 && isNested))
            switchOff(a.word);
    }
}

// Gives each path a grammar state in table and activates the words that may follow. A path of -1
// means all of them, otherwise just that one. The entries wait for Lookup, which releases them one
// by one. Returns 1 if at least one path found a state.
int LM_FSG::Fetch(LM_List* list, pathx* paths, int path, int implicit)
{
    bool const isNested = nested();
    // At the start of a cycle, the states that no Lookup consumed are released first. The final
    // state had no activation, so it is left out of the count here as it was when entered.
    if (!list || !list->fetched) {
        for (int32_t& entry : table) {
            if (entry == kNoState) continue;
            int const s = entry == kImplicitZero ? 0 : entry;
            if (active_count > 0 && s != final_state) {
                deactivateFM(s, isNested);
                --active_count;
            }
            entry = kNoState;
        }
        // Each activation should have been matched by one release. Any difference is reported and
        // reset so that it does not carry over into this cycle.
        if (active_count != 0) {
            KADO_TRACEF(Log(), WARNING, "Huh?? activeCount %d in V%d ??\n", active_count,
                        vocab + 1);
            active_count = 0;
        }
    }
    int const count = paths ? paths->count : 0;
    int first = 0;
    int last = count;
    if (path >= 0) {
        if (path >= count)
            KADO_TRACEF(Log(), WARNING, "%s:Fetch Huh?  Extra path P%d is not less than %d\n",
                        label(), path + 1, count);
        first = path;
        last = path + 1;
    }
    if (last > int(table.size())) table.resize(size_t(last), kNoState);
    path_capacity = int32_t(table.size());
    auto elementOf = [&](int k) -> sel* {
        return paths && paths->paths && k < paths->count ? paths->paths[k] : nullptr;
    };

    int result = 0;
    for (int k = first; k < last; ++k) {
        int32_t& entry = table[size_t(k)];
        if (entry != kNoState)
            KADO_TRACEF(Log(), WARNING, "%s:Fetch Huh? V%d fetching path P%d already in state %d\n",
                        label(), vocab + 1, k + 1, entry);
        sel* e = elementOf(k);
        if (!e) continue;
        // An element still inside a nested phrase can go on by an implicit fetch only.
        if (implicit == 0 && e->pending) {
            if (traces())
                KADO_TRACEF(Log(), DEBUG,
                            "LM_FSH: can't extend nested path %d V%d into explicit V%d\n", k + 1,
                            e->voc + 1, vocab + 1);
            continue;
        }
        int s = kNoState;
        // A path within this vocabulary goes on from its own state. One from another vocabulary
        // enters at state 0, and needs the flag or an implicit fetch for that.
        if (e->voc == vocab) {
            s = Get_State(e);
        } else if ((e->xflags & 0x4) || implicit) {
            s = 0;
        }
        if (s < 0) {
            if (traces())
                KADO_TRACEF(Log(), DEBUG, "LM_FSH: can't extend path %d V%d into V%d\n", k + 1,
                            e->voc + 1, vocab + 1);
            continue;
        }
        // Of earlier and current paths that agree in state, pending phrase and bsf, or are both
        // silence-like, one survives: the more likely, and on a tie the earlier. If path 0 has lik
        // -40 and path 2 has -35, path 0 loses its entry. An implicit state 0 is stored as -2 and
        // so does not match here.
        if (e->bsf != -1) {
            for (int i = 0; i < k && s >= 0; ++i) {
                sel* other = elementOf(i);
                if (!other || table[size_t(i)] != s || other->pending != e->pending) continue;
                bool const same = other->bsf == e->bsf || ((other->flags & kSelSilenceLike) &&
                                                           (e->flags & kSelSilenceLike));
                if (!same) continue;
                if (e->lik <= other->lik) {
                    if (traces())
                        KADO_TRACEF(Log(), DEBUG,
                                    "LM_FSH: ignoring path %d as identical to path %d\n", k + 1,
                                    i + 1);
                    s = kNoState;
                } else {
                    if (traces())
                        KADO_TRACEF(Log(), DEBUG,
                                    "LM_FSH: ignoring path %d as identical to path %d\n", i + 1,
                                    k + 1);
                    // The words stay on, because the current path is in the same state and needs
                    // the same ones.
                    table[size_t(i)] = kNoState;
                    // Only a state below the final one counted an
                    // activation: the final state made none to undo.
                    if (s != final_state) --active_count;
                }
            }
        }
        // A path flagged as too long may still start a grammar at state 0 but not continue inside
        // one.
        if (s > 0 && (e->xflags & 0x1)) {
            if (traces())
                KADO_TRACEF(Log(), DEBUG, "LM_FSH: can't extend too-long path %d %d# V%d\n", k + 1,
                            e->id, vocab + 1);
            s = kNoState;
        }
        if (s < 0) continue;
        entry = implicit && s == 0 ? kImplicitZero : s;
        result = 1;
        if (s != final_state) {
            activateFM(s, isNested);
            ++active_count;
        }
        if (traces())
            KADO_TRACEF(Log(), DEBUG,
                        "LM_FSH: fetched path %d in V%d - wrd %d, state %d, active %d\n", k + 1,
                        vocab + 1, e->word, s, active_count);
    }
    return result;
}

// Finds the state reached from state by the element's word, directly or behind empty arcs, and
// notes the tag of the arc taken in nullmark. Arcs of a state must be in ascending word order,
// which puts the empty ones, word 0, first.
int LM_FSG::Get_State_R(int state, sel* e)
{
    if (state < 0 || state >= final_state) return kNoState;
    int const b = arcBegin(state);
    // Scans from the highest word down and gives up at the first smaller one. With arc words 0, 4,
    // 9 a search for 4 passes 9 and matches, while a search for 6 stops at 4.
    for (int i = arcEnd(state) - 1; i >= b; --i) {
        FsgArc const a = arcAt(i);
        if (a.word < e->word) break;
        if (a.word == e->word) {
            e->nullmark = a.tag;
            if (traces())
                KADO_TRACEF(Log(), DEBUG, "LM_FSG: Set V%d wrd %d [%d] S%d -> S%d prob %7.3f\n",
                            vocab + 1, e->word, a.tag, state, a.next, decades(e->lm));
            return a.next;
        }
    }
    // Tries the empty arcs in order, depth first; the first that leads to the word wins, whatever
    // its score.
    for (int i = b, end = arcEnd(state); i < end; ++i) {
        FsgArc const a = arcAt(i);
        if (a.word != 0) break;
        int const s = Get_State_R(a.next, e);
        if (s >= 0) {
            if (traces())
                KADO_TRACEF(Log(), DEBUG, "LM_FSH: Implicit null arc S%d -> S%d prob %7.3f\n",
                            state, a.next, decades(a.score));
            return s;
        }
    }
    return kNoState;
}

// Works out the element's state from its parent's and keeps it in lmstate, so repeated calls are
// cheap. A failure stays negative and is tried again on the next call.
int LM_FSG::Get_State(sel* e)
{
    if (e->lmstate >= 0) return e->lmstate;
    int s = kNoState;
    if (!e->parent) {
        if (traces()) KADO_TRACEF(Log(), DEBUG, "LM_FSH: Set mic-on context state to 0\n");
        s = 0;
    } else {
        sel* const parent = e->parent;
        int p = kNoState;
        // The parent's state is read, not computed, so elements have to be resolved in the order
        // they were spoken.
        if (parent->voc == e->voc) {
            p = parent->lmstate;
            if (p < 0) {
                if (traces())
                    KADO_TRACEF(Log(), DEBUG, "LM_FSH: Can't get prev state for %d# V%d\n", e->id,
                                vocab + 1);
                return kNoState;
            }
        } else if ((parent->xflags & 0x4) || parent == e->pending) {
            if (traces() && parent == e->pending)
                KADO_TRACEF(Log(), DEBUG, "LM_FSH: first sel %d# in nested vocab V%d\n", e->id,
                            vocab + 1);
            // The first element of a phrase, whether it follows a flagged parent or opens a nested
            // phrase, starts from state 0.
            p = 0;
        } else {
            if (traces())
                KADO_TRACEF(Log(), DEBUG, "LM_FSH: Can't get prev state for %d# V%d\n", e->id,
                            vocab + 1);
            return kNoState;
        }
        // A transparent word uses up no arc, so the state carries over unchanged.
        if (e->flags & kTransparent) {
            e->nullmark = 0;
            s = p;
            if (traces())
                KADO_TRACEF(Log(), DEBUG, "LM_FSH: Set V%d wrd %d [%d] S%d (transparent)\n",
                            vocab + 1, e->word, 0, s);
        } else {
            s = Get_State_R(p, e);
            if (s < 0)
                KADO_TRACEF(Log(), WARNING, "LM_FSG: Huh? unknown word %d after S%d in V%d ??\n",
                            e->word, p, vocab + 1);
        }
    }
    e->lmstate = s;
    return s;
}

// Scores ascending words against the ascending arcs of a state in one merge from the top end, and
// at the same time undoes the activation by switching off the arc words it passes. With arc words
// 0, 3, 8 and words 3, 5: 8 goes off, 5 finds no arc, 3 matches, and 3 goes off in the closing
// loop. States behind empty arcs are handled by recursion with inner set.
void LM_FSG::Lookup_R(int state, int n, int* words, short base, short* out, int isNested, int inner)
{
    int const b = arcBegin(state);
    int j = arcEnd(state) - 1;
    bool const keep = state == 0 && isNested;
    for (int k = n - 1; k >= 0; --k) {
        int const w = words[k];
        for (; j >= b; --j) {
            FsgArc const a = arcAt(j);
            if (a.word <= w) break;
            if (!keep && a.word != 0) switchOff(a.word);
        }
        if (j >= b) {
            FsgArc const a = arcAt(j);
            if (a.word == w) {
                out[k] = iadd(a.score, base);
                if (traces())
                    KADO_TRACEF(Log(), DEBUG, "LM_FSH: state %d Word %d prob %7.3f\n", state, w,
                                decades(out[k]));
                // The arc cursor stays put after a match, so a repeated word matches again; the
                // arc's word goes off when the cursor later moves past it.
                continue;
            }
        }
        // An inner call writes matches only. The outer call has already filled every slot, and a
        // miss behind an empty arc must not erase that.
        if (inner) continue;
        // A special word that is not on an arc may still end the phrase, but not from state 0,
        // where nothing has been said yet.
        if (state != 0 && isSpecial(w)) {
            out[k] = iadd(special_score, base);
            if (traces())
                KADO_TRACEF(Log(), DEBUG, "LM_FSH: state %d TransWord %d prob %7.3f\n", state, w,
                            decades(out[k]));
        } else {
            out[k] = iadd(int16_t(kLogZeroScore), base);
        }
    }
    for (; j >= b; --j) {
        FsgArc const a = arcAt(j);
        if (!keep && a.word != 0) switchOff(a.word);
    }
    // The empty arcs, from the last one down.
    int lastEmpty = b - 1;
    for (int i = b, e = arcEnd(state); i < e && arcAt(i).word == 0; ++i)
        lastEmpty = i;
    // Later calls overwrite earlier ones, so going downwards lets the lowest empty arc win, the
    // one Get_State_R tries first.
    for (int i = lastEmpty; i >= b; --i) {
        FsgArc const a = arcAt(i);
        if (a.next == final_state) break;
        Lookup_R(a.next, n, words, iadd(base, a.score), out, isNested, 1);
    }
}

// Scores the words for one fetched path and gives back the path number, or kNoLmState if the path
// holds no state. Below the final state the entry is used up by the call, since Lookup_R has
// switched its words off; a second lookup needs a new Fetch.
int LM_FSG::Lookup(LM_List*, int, short path, int n, int* words, short base, short* out)
{
    if (path < 0 || path >= int(table.size()) || table[size_t(path)] == kNoState) return kNoLmState;
    int32_t const entry = table[size_t(path)];
    int const s = entry == kImplicitZero ? 0 : entry;
    if (s < final_state) {
        Lookup_R(s, n, words, base, out, nested() ? 1 : 0, 0);
        --active_count;
        table[size_t(path)] = kNoState;
    } else {
        // Only the special words end the grammar; a leading word 0 is not one.
        size_t const from = !special.empty() && special[0] == 0 ? 1 : 0;
        for (int k = 0; k < n; ++k) {
            bool const isSp =
                std::find(special.begin() + long(from), special.end(), words[k]) != special.end();
            out[k] = isSp ? iadd(special_score, base) : int16_t(kLogZeroScore);
            if (isSp && traces())
                KADO_TRACEF(Log(), DEBUG, "LM_FSH: TransWord %d prob %7.3f\n", words[k],
                            decades(out[k]));
        }
    }
    // An implicit entry is marked by setting the upper 16 bits: path 5 comes back as 0xFFFF0005,
    // which is -65531.
    return entry == kImplicitZero ? int(uint32_t(uint16_t(path)) | 0xFFFF0000u) : path;
}

// Gives the score of reaching the final state over empty arcs alone, or kLogZeroScore if there is
// no such route. It takes the first route found, not the best. Two arcs of -10 and -20 in a row
// give -30.
short LM_FSG::Complete_R(int state)
{
    if (state == final_state) return 0;
    int const b = arcBegin(state);
    int const e = arcEnd(state);
    // Empty arcs come first, so a state whose first arc carries a word has none.
    if (b >= e || arcAt(b).word != 0) return int16_t(kLogZeroScore);
    for (int i = b; i < e; ++i) {
        FsgArc const a = arcAt(i);
        if (a.word != 0) break;
        if (a.next == final_state) return a.score;
        int16_t const r = Complete_R(a.next);
        // A saturating sum: improbable chains stay improbable.
        if (r != kLogZeroScore) return iadd(r, a.score);
    }
    return int16_t(kLogZeroScore);
}

// Tells how well the phrase could end at this element: 0 at the final state or before any word was
// taken, the score of the empty arcs to the end in between, and kLogZeroScore when it cannot end.
short LM_FSG::Complete(sel* element)
{
    if (!element) return int16_t(kLogZeroScore);
    int const s = Get_State(element);
    if (s < 0) return int16_t(kLogZeroScore);
    sel* e = element;
    // Steps back over trailing silence to the last element that counts, because a mumble before a
    // pause leaves the phrase just as incomplete as one at the very end.
    while (e && (e->flags & kSelSilenceLike) && e->lmstate > 0)
        e = e->parent;
    if (e && (e->flags & kMumble)) {
        if (traces())
            KADO_TRACEF(Log(), DEBUG, "LM_FSH: incomplete phrase (ends with mumble) %d#\n",
                        element->id);
        return int16_t(kLogZeroScore);
    }
    int16_t const r = s == final_state || s == 0 ? int16_t(0) : Complete_R(s);
    if (traces())
        KADO_TRACEF(Log(), DEBUG, "LM_FSH: sel %d# accept-prob[ %d ] = %7.3f\n", element->id, s,
                    decades(r));
    return r;
}

}  // namespace Kado
