// N-best lists by lattice determinisation.  DetNbest<VocabType> turns the
// word lattice of one grammar into its best distinct word sequences and
// appends them to the grammar's result, behind the Viterbi best hypothesis
// the result already holds.  The type parameter decides what one word is:
// LexVocabNorm makes every lexeme of one spelling one word and drops the
// transparent lexemes (silences, noises, the garbage model, epsilon).
//
// The search runs from the end of the utterance to its start.  Each step
// merges every lattice path that carries the same word sequence so far into
// one determinised state, a set of (lattice state, score) records, so every
// sequence comes out once with the score of its best lattice path.  Partial
// sequences are expanded best first on their score plus the exact forward
// score of their states, so complete sequences leave the heap in
// descending order of score.
//
// compute gives every partial sequence its own determinised state; compute2
// merges determinised states whose records agree (the same lattice states,
// the same relative scores at steps of 0.05), expands each once, and
// enumerates the sequences with a separate search tree over them.
#ifndef KADO_DET_NBEST_IMPL_KADO_H
#define KADO_DET_NBEST_IMPL_KADO_H

#include <cfloat>
#include <climits>
#include <cstdint>
#include <deque>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "basic_search_result.h"
#include "lexvocabapi.h"
#include "logger_kado.h"
#include "param_set_kado.h"
#include "printf_kado.h"
#include "rarray_kado.h"
#include "televit_lattice_builder.h"
#include "vector_kadolx.h"

namespace Kado {

// Word identity over one grammar's lexical vocabulary (not owned).  A word
// is the offset of its spelling in the spelling text.
class LexVocabNorm {
public:
    explicit LexVocabNorm(LexVocabAPI* vocab = nullptr) : lexvocab(vocab) {}

    // The garbage lexeme, the epsilon lexeme (the lexeme count) and the
    // words flagged transparent.  An id outside the lexeme table names no
    // word and is taken as transparent too.
    bool is_transparent(long lexeme) const
    {
        if (lexeme == lexvocab->garbage_lexeme()) return true;
        if (lexeme < 0 || lexeme >= lexvocab->lexeme_count()) return true;
        return lexvocab->is_transparent(static_cast<int32_t>(lexeme));
    }
    // The spelling offset of a lexeme of the table; -1 for any other id.
    long word(long lexeme) const
    {
        if (lexeme < 0 || lexeme >= lexvocab->lexeme_count()) return -1;
        return lexvocab->spelling_offset(static_cast<int32_t>(lexeme));
    }
    char const* spelling(long word) const
    {
        if (word < 0) return "<epsilon>";
        return lexvocab->spelling(static_cast<int32_t>(word));
    }

    LexVocabAPI* lexvocab;
};

// One arc of the search (or of the determinised lattice).
struct DetNbestArc {
    float score;     // best record score of the state it leads to
    float total;     // best record score + forward score: the heap key
    int32_t next;    // determinised (or tree) state it leads to; -1: root, final
    int32_t label;   // the word; -1: root, final
    int32_t time;    // frame of its best record's lattice state
    int32_t lexeme;  // the lexeme standing for the word
    int32_t parent;  // the arc it extends; -1: root
};
static_assert(sizeof(DetNbestArc) == 28, "a search arc is seven 32-bit fields");

// A record of a determinised state: a lattice state and the accumulated
// score from the end of the utterance back to it.
struct DetStateRecord {
    int32_t state;
    float score;
};

// Key of the expansion map, ordered by word, then state; the lexeme is the
// one of the arc that made the entry.  (-1, -1) is the final record: the
// lattice's initial state was reached.
struct DetArcRecord {
    int32_t word;
    int32_t state;
    int32_t lexeme;

    bool operator<(DetArcRecord const& other) const
    {
        return word != other.word ? word < other.word : state < other.state;
    }
};

// A state reached through transparent arcs, waiting to be expanded.
struct NbestQueRecord {
    int32_t state;
    float score;
};

// The best score with which each lattice state was queued in one walk over
// transparent arcs.  A state is queued again only with a better score:
// transparent arcs that fork and join again (a ladder of them) would
// otherwise queue every path, a number that doubles with every few rungs.
// The offers stay the same, as each is the best over the paths.
struct TransparentReach {
    std::vector<float> best;
    std::vector<int32_t> touched;

    // Forgets the walk before, for a lattice of n states.
    void start(size_t n)
    {
        if (best.size() != n) {
            best.assign(n, -FLT_MAX);
            touched.clear();
        }
        for (int32_t s : touched)
            best[size_t(s)] = -FLT_MAX;
        touched.clear();
    }
    // Whether state s is to be queued with score y.
    bool improves(int32_t s, float y)
    {
        float& b = best[size_t(s)];
        if (!(y > b)) return false;
        if (b == -FLT_MAX) touched.push_back(s);
        b = y;
        return true;
    }
};

// A determinised state of compute2: its leaving arcs [first_arc, end_arc)
// in det_arcs (end_arc -1 until expanded), the arc that made it and the
// reference score of its records.
struct TreeLatticeState {
    int32_t first_arc;
    int32_t end_arc;
    int32_t entry_arc;
    float entry_score;
};
static_assert(sizeof(TreeLatticeState) == 16, "a tree lattice state is four 32-bit fields");

// Key of the map of determinised states: the signature s0, q0, s1, q1, ...
// of a state's records, q_i being 20 * (v_0 - v_i) truncated.  Shorter
// signatures come first, equal lengths compare element by element.  state
// takes no part in the order.
struct StateArray {
    KadoLx::vector<int> signature;
    int state = -1;

    bool operator<(StateArray const& other) const
    {
        size_t const n = signature.size();
        if (n != other.signature.size()) return n < other.signature.size();
        for (size_t i = 0; i < n; ++i)
            if (signature[i] != other.signature[i]) return signature[i] < other.signature[i];
        return false;
    }
};

template <class VocabType>
class DetNbest {
public:
    // Reads "residual_beam" (5.0) from the "Nbest" view of the caller's
    // parameters.
    explicit DetNbest(ParamSet const& params)
        : logger("Nbest"),
          residual_beam(static_cast<float>(params.find_float("residual_beam", 5.0))),
          trace_arcs(1),
          vocab(nullptr)
    {}
    DetNbest(DetNbest const&) = delete;
    DetNbest& operator=(DetNbest const&) = delete;

    // The n best sequences of lattice, appended to result, whose hypothesis
    // 0 is the Viterbi best.  A negative n lists every sequence within the
    // residual beam.  Returns 1.
    int compute(BasicLattice<float>& lattice, VocabType& vocab, SearchResult<float>& result, int n);
    // The same with merged determinised states.  Returns 1.
    int compute2(BasicLattice<float>& lattice, VocabType& vocab, SearchResult<float>& result,
                 int n);
    // Appends list entries 1 onwards to result as new hypotheses (entry 0
    // stands for its hypothesis 0).  Returns 1.
    int store_nbest(SearchResult<float>& result);
    // Gives the storage of the work arrays back.
    void cleanup();
    // Matching in the merged lattice (VocabType MergeVocabNorm, defined at
    // the end of this file): whether the word sequence words (spelling
    // numbers in utterance order) runs through lattice to the end from its
    // initial state; grammars receives the handles of the grammars whose
    // sub-lattices carry it from there.
    bool match(BasicLattice<float>& lattice, VocabType& vocab, KadoLx::vector<int> words,
               KadoLx::vector<int>& grammars);

    void print_arc(DetNbestArc* arc);
    void print_det_lattice();

    Logger logger;
    float residual_beam;
    int trace_arcs;
    RArray<DetStateRecord> state_records;
    RArray<long> nbest_list;                 // final arcs in search_arcs, in rank order
    RArray<DetNbestArc> search_arcs;         // index 0: the root arc
    RArray<DetNbestArc> det_arcs;            // compute2's determinised lattice
    RArray<LatticeStateScore> state_scores;  // per lattice state
    VocabType* vocab;

private:
    static constexpr float kNoScore = -FLT_MAX;

    // The work structures of one call.
    struct Work {
        BasicLattice<float>* lattice = nullptr;
        // Arcs by target: those entering state s are entering[first[s] ..
        // first[s + 1]), in ascending index.
        std::vector<int32_t> first;
        std::vector<int32_t> entering;
        TEHeapSort<DetNbestArcPtr> heap;
        RArray<RArray<DetStateRecord>> states;
        RArray<long> best_words;
        std::map<DetArcRecord, float> expansion;
        std::deque<NbestQueRecord> queue;
        TransparentReach reach;
        float best = kNoScore;  // of the lattice's best complete path
        int32_t next_state = 1;
        bool best_found = false;
        // compute2 only.
        bool merged = false;
        std::map<StateArray, int32_t> known;
        RArray<TreeLatticeState> tree;
        RArray<float> heuristic;
        RArray<long> tree_states;
        StateArray key;
    };

    bool prepare(BasicLattice<float>& lattice, VocabType& policy, Work& w);
    void read_best_words(SearchResult<float>& result, Work& w);
    void visit(Work& w, int32_t state, float score);
    void offer(Work& w, DetArcRecord const& record, float score);
    void expand(Work& w, int32_t detState, int32_t arc);
    void close_group(Work& w, int32_t arc, float best, float total, int32_t bestState);
    bool check_best(Work& w, long final);
    bool matches_best(Work& w, long final);
    void fix_list(Work& w);
    void print_chain(long arc, bool withArc);
    void push(Work& w, int32_t arc, float key)
    {
        DetNbestArcPtr const p = {arc, key};
        w.heap.add_to_heap(p);
    }
    float forward(int32_t state) const { return state_scores[state].score; }
    static int Step20S(float v0, float v);
};

// ---------------------------------------------------------------------------

// 20 * (v0 - v) truncated toward zero; held within the range of an int.
template <class V>
int DetNbest<V>::Step20S(float v0, float v)
{
    float const q = 20.0f * (v0 - v);
    if (!(q > -2147483520.0f)) return INT_MIN;
    if (!(q < 2147483520.0f)) return INT_MAX;
    return static_cast<int>(q);
}

template <class V>
bool DetNbest<V>::prepare(BasicLattice<float>& lattice, V& policy, Work& w)
{
    vocab = &policy;
    trace_arcs = 1;
    if (lattice.arcs.empty()) {
        nbest_list.resize(0, 0);
        return false;
    }
    w.lattice = &lattice;
    search_arcs.resize(0, 0);
    long const nstates = static_cast<long>(lattice.state_times.size());
    state_scores.resize(static_cast<unsigned long>(nstates), 1);
    for (long s = 0; s < nstates; ++s)
        state_scores[s].score = kNoScore;
    state_scores[lattice.initial_state].score = 0.0f;

    // Forward scores: the arcs from the last to the first are in
    // topological order from the initial state.
    size_t const narcs = lattice.arcs.size();
    for (size_t k = narcs; k-- > 0;) {
        LatticeArc<float> const& arc = lattice.arcs[k];
        float const v = state_scores[arc.from_state].score + arc.score;
        if (v > state_scores[arc.to_state].score) state_scores[arc.to_state].score = v;
    }

    // The arcs by target, each state's in ascending arc index.
    w.first.assign(static_cast<size_t>(nstates) + 1, 0);
    for (size_t k = 0; k < narcs; ++k)
        ++w.first[static_cast<size_t>(lattice.arcs[k].to_state) + 1];
    for (long s = 0; s < nstates; ++s)
        w.first[static_cast<size_t>(s) + 1] += w.first[static_cast<size_t>(s)];
    w.entering.resize(narcs);
    {
        std::vector<int32_t> fill(w.first.begin(), w.first.end() - 1);
        for (size_t k = 0; k < narcs; ++k)
            w.entering[static_cast<size_t>(fill[static_cast<size_t>(lattice.arcs[k].to_state)]++)] =
                static_cast<int32_t>(k);
    }
    w.heap.make_space(100);
    nbest_list.resize(0, 0);

    // The final states make determinised state 0.
    state_records.resize(0, 0);
    w.best = kNoScore;
    for (size_t j = 0; j < lattice.final_states.size(); ++j) {
        int32_t const s = lattice.final_states[j];
        float const f = lattice.final_scores[j];
        DetStateRecord const r = {s, f};
        state_records.push_back(r);
        state_scores[s].backward_score = f;
        float const complete = state_scores[s].score + f;
        if (complete > w.best) w.best = complete;
    }
    *w.states.get_item(0) = state_records;

    DetNbestArc* root = search_arcs.get_next();
    root->score = 0.0f;
    root->total = 0.0f;
    root->next = -1;
    root->label = -1;
    root->time = lattice.final_states.empty() ? 0 : lattice.state_times[lattice.final_states[0]];
    root->lexeme = -1;
    root->parent = -1;
    return true;
}

template <class V>
void DetNbest<V>::read_best_words(SearchResult<float>& result, Work& w)
{
    KADO_TRACE(logger, DEBUG, "Best words:");
    if (result.get_hyp_count() > 0) {
        for (int t = 0; t < result.get_tok_count(0); ++t) {
            long const lexeme = result(0, t)->get_token();
            if (!vocab->is_transparent(lexeme)) w.best_words.push_back(vocab->word(lexeme));
        }
    } else {
        KADO_TRACE(logger, WARNING,
                   "Unable to find the best hypothesis in the input result structure,\n"
                   "n-best consistency check not performed");
    }
    if (logger.iflog(DEBUG)) {
        for (int32_t i = 0; i < w.best_words.size(); ++i)
            KADO_TRACE(logger, DEBUG, SPrintf("%s") << vocab->spelling(w.best_words[i]));
    }
}

template <class V>
void DetNbest<V>::offer(Work& w, DetArcRecord const& record, float score)
{
    auto const found = w.expansion.find(record);
    if (found == w.expansion.end())
        w.expansion.emplace(record, score);
    else if (score > found->second)
        found->second = score;
}

template <class V>
void DetNbest<V>::visit(Work& w, int32_t state, float score)
{
    BasicLattice<float> const& lattice = *w.lattice;
    if (state == lattice.initial_state) offer(w, DetArcRecord{-1, -1, -1}, score);
    int32_t const end = w.first[static_cast<size_t>(state) + 1];
    for (int32_t k = w.first[static_cast<size_t>(state)]; k < end; ++k) {
        LatticeArc<float> const& arc = lattice.arcs[static_cast<size_t>(w.entering[size_t(k)])];
        float const y = score + arc.score;
        if (vocab->is_transparent(arc.label)) {
            if (w.reach.improves(arc.from_state, y))
                w.queue.push_back(NbestQueRecord{arc.from_state, y});
            continue;
        }
        if (w.best - y - forward(arc.from_state) > residual_beam) continue;
        DetArcRecord const r = {static_cast<int32_t>(vocab->word(arc.label)), arc.from_state,
                                arc.label};
        offer(w, r, y);
    }
}

// The determinisation step: the records of detState, reached by arc (in
// compute2 the arcs go to det_arcs and leave from the state's entry arc).
template <class V>
void DetNbest<V>::expand(Work& w, int32_t detState, int32_t arc)
{
    w.expansion.clear();
    w.queue.clear();
    w.reach.start(w.lattice->state_times.size());
    {
        RArray<DetStateRecord> const& records = w.states[detState];
        for (int32_t i = 0; i < records.size(); ++i)
            visit(w, records[i].state, records[i].score);
    }
    while (!w.queue.empty()) {
        NbestQueRecord const r = w.queue.front();
        w.queue.pop_front();
        visit(w, r.state, r.score);
    }

    RArray<DetNbestArc>& arcs = w.merged ? det_arcs : search_arcs;
    int32_t const parent = w.merged ? w.tree[detState].entry_arc : arc;
    if (w.merged) w.tree[detState].first_arc = arcs.size();
    if (w.expansion.empty()) return;

    bool const debug = logger.iflog(DEBUG);
    auto it = w.expansion.begin();
    if (it->first.word == -1) {
        int32_t const index = arcs.size();
        DetNbestArc* f = arcs.get_next();
        f->score = it->second;
        f->total = it->second;
        f->next = -1;
        f->label = -1;
        f->time = arcs[parent].time;
        f->lexeme = -1;
        f->parent = parent;
        if (!w.merged) push(w, index, f->total);
        KADO_TRACE(logger, DEBUG,
                   SPrintf(" new record: %s %5ld %8.3f\n")
                       << "_FINAL_" << static_cast<long>(it->first.state) << it->second);
        if (trace_arcs) print_arc(&arcs[index]);
        ++it;
    }

    int32_t open = -1;  // the open group's arc
    int32_t word = -1;
    float best = kNoScore;
    float total = kNoScore;
    int32_t bestState = -1;
    for (; it != w.expansion.end(); ++it) {
        int32_t const wd = it->first.word;
        int32_t const s = it->first.state;
        float const v = it->second;
        if (debug)
            KADO_TRACE(logger, DEBUG,
                       SPrintf(">>new record: %s %5ld %8.3f t:%5ld  beam: %8.3f")
                           << vocab->spelling(wd) << static_cast<long>(s) << v
                           << static_cast<long>(state_scores[s].index)
                           << (w.best - v - forward(s)));
        if (open < 0 || wd != word) {
            if (open >= 0) close_group(w, open, best, total, bestState);
            open = arcs.size();
            DetNbestArc* a = arcs.get_next();
            a->score = v;
            a->total = v;
            a->next = w.next_state;
            a->label = wd;
            a->time = -1;
            a->lexeme = it->first.lexeme;
            a->parent = parent;
            word = wd;
            best = kNoScore;
            total = kNoScore;
            state_records.resize(0, 0);
        }
        if (v > best) {
            best = v;
            bestState = s;
        }
        float const reach = v + forward(s);
        if (reach > total) total = reach;
        state_records.push_back(DetStateRecord{s, v});
    }
    if (open >= 0) close_group(w, open, best, total, bestState);
    if (w.merged) w.tree[detState].end_arc = arcs.size();
}

template <class V>
void DetNbest<V>::close_group(Work& w, int32_t index, float best, float total, int32_t bestState)
{
    RArray<DetNbestArc>& arcs = w.merged ? det_arcs : search_arcs;
    DetNbestArc& a = arcs[index];
    a.score = best;
    a.total = total;
    a.time = w.lattice->state_times[static_cast<size_t>(bestState)];
    if (!w.merged) {
        *w.states.get_item(a.next) = state_records;
        ++w.next_state;
        push(w, index, total);
        if (trace_arcs) print_arc(&a);
        return;
    }

    // The signature of the records, and the state it names.
    KadoLx::vector<int>& sig = w.key.signature;
    sig.clear();
    float const v0 = state_records.size() > 0 ? state_records[0].score : 0.0f;
    for (int32_t i = 0; i < state_records.size(); ++i) {
        if (sig.push_back(state_records[i].state) != 0 ||
            sig.push_back(Step20S(v0, state_records[i].score)) != 0)
            throw std::bad_alloc();
    }
    w.key.state = a.next;
    auto const found = w.known.find(w.key);
    if (found == w.known.end()) {
        int32_t const n = a.next;
        w.known.emplace(w.key, n);
        *w.heuristic.get_item(n) = total - best;
        *w.tree.get_item(n) = TreeLatticeState{0, -1, index, best};
        *w.states.get_item(n) = state_records;
        ++w.next_state;
    } else {
        int32_t const e = found->second;
        KADO_TRACE(logger, DEBUG, SPrintf("Nbest state equivalent to %d") << e);
        a.next = e;
        RArray<DetStateRecord>& stored = w.states[e];
        if (state_records.size() > 0 && state_records[0].score > stored[0].score) {
            for (int32_t i = 0; i < stored.size(); ++i)
                stored[i].score = state_records[i].score;
            w.tree[e].entry_score = best;
        }
    }
    if (trace_arcs) print_arc(&arcs[index]);
}

// The best-sequence check: q's words, from the first, equal the best words.
template <class V>
bool DetNbest<V>::check_best(Work& w, long final)
{
    bool const debug = logger.iflog(DEBUG);
    KADO_TRACE(logger, DEBUG, "Check for best path");
    long const g = w.best_words.size();
    long at = search_arcs[final].parent;
    long i = 0;
    while (search_arcs[at].label != -1 && i < g) {
        if (debug)
            KADO_TRACE(logger, DEBUG,
                       SPrintf("%s %s") << vocab->spelling(search_arcs[at].label)
                                        << vocab->spelling(w.best_words[i]));
        if (search_arcs[at].label != w.best_words[i]) break;
        at = search_arcs[at].parent;
        ++i;
    }
    KADO_TRACE(logger, DEBUG, SPrintf("%d %d") << static_cast<int>(i) << static_cast<int>(g));
    bool const found = search_arcs[at].label == -1 && i == g;
    KADO_TRACE(logger, DEBUG, SPrintf("Best found: %d") << static_cast<int>(found));
    return found;
}

template <class V>
bool DetNbest<V>::matches_best(Work& w, long final)
{
    long const g = w.best_words.size();
    long at = search_arcs[final].parent;
    long i = 0;
    for (; search_arcs[at].label != -1; at = search_arcs[at].parent, ++i)
        if (i >= g || search_arcs[at].label != w.best_words[i]) return false;
    return i == g;
}

// Moves the first entry that equals the best words to the front; the
// entries before it take its score.
template <class V>
void DetNbest<V>::fix_list(Work& w)
{
    for (int32_t j = 0; j < nbest_list.size(); ++j) {
        if (!matches_best(w, nbest_list[j])) continue;
        if (j == 0) return;
        KADO_TRACE(logger, DEBUG, "Fixing n-best");
        long const moved = nbest_list[j];
        float const score = search_arcs[moved].score;
        for (int32_t k = j; k > 0; --k) {
            nbest_list[k] = nbest_list[k - 1];
            search_arcs[nbest_list[k]].score = score;
        }
        nbest_list[0] = moved;
        return;
    }
}

template <class V>
void DetNbest<V>::print_chain(long arc, bool withArc)
{
    if (!logger.iflog(DEBUG) || !trace_arcs) return;
    for (long at = withArc ? arc : search_arcs[arc].parent; at > 0; at = search_arcs[at].parent)
        print_arc(&search_arcs[at]);
}

template <class V>
int DetNbest<V>::compute(BasicLattice<float>& lattice, V& policy, SearchResult<float>& result,
                         int n)
{
    Work w;
    if (!prepare(lattice, policy, w)) return 1;
    read_best_words(result, w);

    expand(w, 0, 0);
    DetNbestArcPtr q;
    while (w.heap.remove_from_heap(q)) {
        DetNbestArc const& arc = search_arcs[q.arc];
        if (arc.label != -1) {
            KADO_TRACE(logger, DEBUG, "Extending:\n");
            print_chain(q.arc, true);
            expand(w, arc.next, q.arc);
            continue;
        }
        KADO_TRACE(logger, DEBUG, SPrintf("Complete path: %8.3f") << arc.score);
        if (arc.parent != 0) nbest_list.push_back(q.arc);
        if (!w.best_found) w.best_found = check_best(w, q.arc);
        if (static_cast<unsigned long>(nbest_list.size()) >= static_cast<unsigned int>(n) &&
            w.best_found)
            break;
    }
    fix_list(w);
    store_nbest(result);
    return 1;
}

template <class V>
int DetNbest<V>::compute2(BasicLattice<float>& lattice, V& policy, SearchResult<float>& result,
                          int n)
{
    Work w;
    w.merged = true;
    if (!prepare(lattice, policy, w)) return 1;
    det_arcs.resize(0, 0);
    for (int32_t s = 0; s < state_scores.size(); ++s)
        state_scores[s].index = lattice.state_times[static_cast<size_t>(s)];
    det_arcs.push_back(search_arcs[0]);
    *w.tree.get_item(0) = TreeLatticeState{0, -1, 0, 0.0f};
    *w.heuristic.get_item(0) = 0.0f;
    *w.tree_states.get_item(0) = 0;
    read_best_words(result, w);

    long treeNext = 1;
    long treeCur = 0;
    long current = 0;  // the current search arc
    for (;;) {
        int32_t const cur = static_cast<int32_t>(w.tree_states[treeCur]);
        KADO_TRACE(logger, DEBUG,
                   SPrintf("current_state %d , tree_current_state %d , next_state_id %d , "
                           "tree_next_state_id %d")
                       << static_cast<int>(cur) << static_cast<int>(treeCur)
                       << static_cast<int>(w.next_state) << static_cast<int>(treeNext));
        if (w.tree[cur].end_arc == -1) {
            KADO_TRACE(logger, DEBUG, "Determinization step needed");
            expand(w, cur, 0);
        }
        if (w.tree[cur].end_arc == -1) w.tree[cur].end_arc = 0;

        TreeLatticeState const state = w.tree[cur];
        KADO_TRACE(logger, DEBUG,
                   SPrintf("Adding arcs %d to %d to the best tree")
                       << static_cast<int>(state.first_arc) << static_cast<int>(state.end_arc - 1));
        for (int32_t d = state.first_arc; d < state.end_arc; ++d) {
            DetNbestArc const det = det_arcs[d];
            int32_t const index = search_arcs.size();
            DetNbestArc* t = search_arcs.get_next();
            *w.tree_states.get_item(treeNext) = det.next;
            t->next = static_cast<int32_t>(treeNext++);
            // Whole-path scores through double: an unmerged state gives
            // back exactly the score compute finds.
            t->score = static_cast<float>(static_cast<double>(det.score) - state.entry_score +
                                          search_arcs[current].score);
            if (det.next == -1) {
                t->total = t->score;
                t->next = -1;
            } else {
                t->total =
                    static_cast<float>(static_cast<double>(t->score) + w.heuristic[det.next]);
            }
            t->label = det.label;
            t->time = det.time;
            t->lexeme = det.lexeme;
            t->parent = static_cast<int32_t>(current);
            KADO_TRACE(logger, DEBUG, "Nbest tree arc");
            if (trace_arcs) print_arc(&search_arcs[index]);
            push(w, index, search_arcs[index].total);
        }

        DetNbestArcPtr q;
        if (!w.heap.remove_from_heap(q)) break;
        current = q.arc;
        bool done = false;
        while (search_arcs[current].label == -1) {
            DetNbestArc const& f = search_arcs[current];
            KADO_TRACE(logger, VERBOSE, SPrintf("Complete path: %8.3f") << f.score);
            print_chain(current, false);
            if (f.parent != 0) nbest_list.push_back(current);
            if (!w.best_found) {
                w.best_found = check_best(w, current);
                if (!w.best_found && nbest_list.size() > 20) {
                    KADO_TRACE(logger, WARNING,
                               "Best path not found within the top 20, n-best may be corrupted");
                    w.best_found = true;
                }
            }
            if ((static_cast<unsigned long>(nbest_list.size()) >= static_cast<unsigned int>(n) &&
                 w.best_found) ||
                !w.heap.remove_from_heap(q)) {
                done = true;
                break;
            }
            current = q.arc;
        }
        if (done) break;
        KADO_TRACE(logger, DEBUG, "Extending:\n");
        print_chain(current, true);
        treeCur = search_arcs[current].next;
    }
    fix_list(w);
    print_det_lattice();
    store_nbest(result);
    return 1;
}

template <class V>
int DetNbest<V>::store_nbest(SearchResult<float>& result)
{
    int32_t const n = nbest_list.size();
    if (n == 0) return 1;
    // Without a hypothesis 0 there is no Viterbi best to stand behind.
    int const hyps = result.get_hyp_count();
    if (hyps <= 0) return 1;
    int const handle = result.get_tok_count(0) > 0 ? result(0, 0)->get_vocabulary_handle()
                                                   : result.get_vocabulary_handle(0);
    float const best = result.get_score(0);
    result.allocate_hyp(hyps + n - 1);
    for (int32_t i = 1; i < n; ++i) {
        int const h = hyps + i - 1;
        DetNbestArc const& f = search_arcs[nbest_list[i]];
        result.set_start_frame(h, 0);
        float s = f.score > best ? best : f.score;
        result.set_score(h, s);
        result.set_vocabulary_handle(h, handle);
        int k = 0;
        for (long at = f.parent; search_arcs[at].label != -1; at = search_arcs[at].parent)
            ++k;
        result.allocate_tok(h, k);
        int end = 0;
        int t = 0;
        for (long at = f.parent; search_arcs[at].label != -1; at = search_arcs[at].parent, ++t) {
            DetNbestArc const& a = search_arcs[at];
            DetNbestArc const& b = search_arcs[a.parent];
            float const score = s - b.score;
            s = b.score;
            int start = end;
            end = b.time;
            if (start > end) start = end;
            typename SearchResult<float>::NBestIterator tok = result(h, t);
            tok->set_vocabulary_handle(handle);
            tok->set_token(a.lexeme);
            tok->set_spelling(vocab->spelling(a.label));
            tok->set_start_frame(start);
            tok->set_end_frame(end);
            tok->set_score(score);
        }
        result.set_end_frame(h, end);
    }
    return 1;
}

template <class V>
void DetNbest<V>::cleanup()
{
    state_records.clear();
    nbest_list.clear();
    search_arcs.clear();
    det_arcs.clear();
    state_scores.clear();
}

template <class V>
void DetNbest<V>::print_arc(DetNbestArc* arc)
{
    if (!logger.iflog(DEBUG)) return;
    char const* word = arc->label < 0 ? "_FINAL_" : vocab->spelling(arc->label);
    KADO_TRACE(logger, DEBUG,
               SPrintf("%-20s next: %8ld  time: %ld %8.3f %8.3f")
                   << word << static_cast<long>(arc->next) << static_cast<long>(arc->time)
                   << arc->score << arc->total);
}

template <class V>
void DetNbest<V>::print_det_lattice()
{
    if (!logger.iflog(VERBOSE)) return;
    for (int32_t i = 0; i < search_arcs.size(); ++i) {
        DetNbestArc const& a = search_arcs[i];
        if (i == 0) {
            KADO_TRACE(logger, VERBOSE,
                       SPrintf("%d\t%d\tt:%d\t'%s'\t%.3f")
                           << 0 << static_cast<int>(a.next) << static_cast<int>(a.time)
                           << vocab->spelling(a.label < 0 ? -1 : a.label) << a.score);
            continue;
        }
        DetNbestArc const& p = search_arcs[a.parent];
        KADO_TRACE(logger, VERBOSE,
                   SPrintf("%d\t%d\tt:%d\t'%s'\t%.3f")
                       << static_cast<int>(p.next) << static_cast<int>(a.next)
                       << static_cast<int>(a.time) << vocab->spelling(a.label < 0 ? -1 : a.label)
                       << (a.score - p.score));
    }
}

}  // namespace Kado

// ---------------------------------------------------------------------------
// Matching hypotheses in the merged lattice of all grammars.  A word of the
// matcher is a spelling number: the same spelling from any grammar is one
// word.

#include <set>

#include "mergelattice.h"

namespace Kado {

// Word identity over the merged lattice (not owned): its arcs carry merged
// word numbers.
class MergeVocabNorm {
public:
    explicit MergeVocabNorm(MergeLattice* lattice = nullptr) : merge_lattice(lattice) {}

    bool is_transparent(long word) const { return merge_lattice->words[word].transparent != 0; }
    // The spelling number of a merged word.
    long word(long word) const { return merge_lattice->words[word].spelling; }
    // The grammar vocabulary handle of a merged word.
    long grammar(long word) const { return merge_lattice->words[word].grammar; }
    char const* spelling(long spelling) const
    {
        if (spelling < 0) return "<epsilon>";
        return merge_lattice->spellings[spelling];
    }

    MergeLattice* merge_lattice;
};

// A record of a determinised state of the matcher: a lattice state, the
// accumulated score back to it, and the grammar of the word that led to it
// (-1 in determinised state 0).
struct DetStateRecordVoc {
    int32_t state;
    float score;
    int32_t grammar;
};

// Key of the matcher's expansion map, ordered by word, state and grammar:
// records of one word that reach one state from different grammars stay
// apart.  lexeme (the merged word) takes no part in the order.  Word -1 and
// grammar -1: the final record.
struct DetArcRecordVoc {
    int32_t word;
    int32_t state;
    int32_t lexeme;
    int32_t grammar;

    bool operator<(DetArcRecordVoc const& other) const
    {
        if (word != other.word) return word < other.word;
        if (state != other.state) return state < other.state;
        return grammar < other.grammar;
    }
};

// The search runs from the end of the utterance backwards and follows only
// the word expected next (the sequence read from its last word), so the
// heap never holds more than one arc.  A record of a determinised state at
// the initial state marks that state complete; the grammars of the records
// of the first word's determinised state at a complete state are the
// answer.  The initial state reached through transparent arcs only (a
// sentence after a leading silence) completes the sequence without marking
// a state: the match succeeds with no grammar listed.
template <class V>
bool DetNbest<V>::match(BasicLattice<float>& lattice, V& policy, KadoLx::vector<int> words,
                        KadoLx::vector<int>& grammars)
{
    if (words.empty()) {
        grammars.clear();
        return true;
    }
    Work w;
    if (!prepare(lattice, policy, w)) {
        grammars.clear();
        return true;
    }
    RArray<RArray<DetStateRecordVoc>> states;
    RArray<DetStateRecordVoc> records;
    for (int32_t i = 0; i < state_records.size(); ++i)
        records.push_back(DetStateRecordVoc{state_records[i].state, state_records[i].score, -1});
    *states.get_item(0) = records;
    std::set<int32_t> complete;
    std::map<DetArcRecordVoc, float> expansion;
    std::deque<NbestQueRecord> queue;
    TransparentReach reach;

    KADO_TRACE(logger, DEBUG, "Matching words:");
    if (logger.iflog(DEBUG)) {
        for (size_t i = 0; i < words.size(); ++i)
            KADO_TRACE(logger, DEBUG, SPrintf("%s") << vocab->spelling(words[i]));
    }
    int32_t expected = words.back();
    words.pop_back();

    auto const offer = [&expansion](DetArcRecordVoc const& record, float score) {
        auto const found = expansion.find(record);
        if (found == expansion.end())
            expansion.emplace(record, score);
        else if (score > found->second)
            found->second = score;
    };
    auto const visit = [&](int32_t state, float score, bool record) {
        if (state == lattice.initial_state) {
            if (record) complete.insert(state);
            offer(DetArcRecordVoc{-1, -1, -1, -1}, score);
        }
        int32_t const end = w.first[static_cast<size_t>(state) + 1];
        for (int32_t k = w.first[static_cast<size_t>(state)]; k < end; ++k) {
            LatticeArc<float> const& arc = lattice.arcs[static_cast<size_t>(w.entering[size_t(k)])];
            float const y = score + arc.score;
            if (vocab->is_transparent(arc.label)) {
                if (reach.improves(arc.from_state, y))
                    queue.push_back(NbestQueRecord{arc.from_state, y});
                continue;
            }
            if (w.best - y - forward(arc.from_state) > residual_beam) continue;
            offer(DetArcRecordVoc{static_cast<int32_t>(vocab->word(arc.label)), arc.from_state,
                                  arc.label, static_cast<int32_t>(vocab->grammar(arc.label))},
                  y);
        }
    };
    // The determinisation step for determinised state detState, reached by
    // search arc a; only the group of the expected word is pushed.
    auto const expand = [&](int32_t detState, int32_t a) {
        expansion.clear();
        queue.clear();
        reach.start(lattice.state_times.size());
        {
            RArray<DetStateRecordVoc> const& from = states[detState];
            for (int32_t i = 0; i < from.size(); ++i)
                visit(from[i].state, from[i].score, true);
        }
        while (!queue.empty()) {
            NbestQueRecord const r = queue.front();
            queue.pop_front();
            visit(r.state, r.score, false);
        }
        if (expansion.empty()) return;

        auto it = expansion.begin();
        if (it->first.word == -1) {
            if (expected == -1) {
                int32_t const index = search_arcs.size();
                DetNbestArc const f = {it->second, it->second, -1, -1, search_arcs[a].time, -1, a};
                search_arcs.push_back(f);
                KADO_TRACE(logger, DEBUG,
                           SPrintf(" new record: %s %5ld %8.3f\n")
                               << "_FINAL_" << -1L << it->second);
                push(w, index, f.total);
                if (trace_arcs) print_arc(&search_arcs[index]);
                return;
            }
            ++it;
        }

        bool const debug = logger.iflog(DEBUG);
        int32_t open = -1;  // the open group's arc
        int32_t word = -1;
        float best = kNoScore;
        float total = kNoScore;
        int32_t bestState = -1;
        // Closes the open group; true when it carried the expected word.
        auto const close = [&]() {
            DetNbestArc& g = search_arcs[open];
            g.score = best;
            g.total = total;
            g.time = lattice.state_times[static_cast<size_t>(bestState)];
            *states.get_item(g.next) = records;
            ++w.next_state;
            if (word != expected) return false;
            push(w, open, total);
            if (trace_arcs) print_arc(&search_arcs[open]);
            if (words.empty()) {
                expected = -1;
            } else {
                expected = words.back();
                words.pop_back();
            }
            return true;
        };
        for (; it != expansion.end(); ++it) {
            DetArcRecordVoc const& key = it->first;
            float const v = it->second;
            if (debug)
                KADO_TRACE(logger, DEBUG,
                           SPrintf(">>new record: %s voc:%2d unif lex: %5d  old state:%5ld %8.3f "
                                   "t:%5ld  beam: %8.3f")
                               << vocab->spelling(key.word) << key.grammar << key.lexeme
                               << static_cast<long>(key.state) << v
                               << static_cast<long>(state_scores[key.state].index)
                               << (w.best - v - forward(key.state)));
            if (open < 0 || key.word != word) {
                if (open >= 0 && close()) return;
                open = search_arcs.size();
                search_arcs.push_back(DetNbestArc{v, v, w.next_state, key.word, -1, key.lexeme, a});
                word = key.word;
                best = kNoScore;
                total = kNoScore;
                records.resize(0, 0);
            }
            if (v > best) {
                best = v;
                bestState = key.state;
            }
            float const reach = v + forward(key.state);
            if (reach > total) total = reach;
            records.push_back(DetStateRecordVoc{key.state, v, key.grammar});
        }
        if (open >= 0) close();
    };

    expand(0, 0);
    DetNbestArcPtr q;
    while (w.heap.remove_from_heap(q)) {
        DetNbestArc const& arc = search_arcs[q.arc];
        if (arc.label != -1) {
            KADO_TRACE(logger, DEBUG, "Extending:\n");
            print_chain(q.arc, true);
            expand(arc.next, q.arc);
            continue;
        }
        KADO_TRACE(logger, DEBUG, SPrintf("Complete path: %8.3f") << arc.score);
        if (arc.parent != 0) nbest_list.push_back(q.arc);
    }

    if (nbest_list.size() != 1) {
        KADO_TRACE(logger, WARNING, "DetNbestImpl::match() failed");
        return false;
    }
    DetNbestArc const& f = search_arcs[nbest_list[0]];
    KADO_ASSERT(f.label == -1 && f.parent > 0);
    DetNbestArc const& first = search_arcs[f.parent];
    KADO_ASSERT(first.label >= 0 && first.next > 0 && first.next < states.size());
    grammars.clear();
    KADO_TRACE(logger, VERBOSE, SPrintf("Start state: %d") << lattice.initial_state);
    for (int32_t s : complete)
        KADO_TRACE(logger, VERBOSE, SPrintf("complete state %d") << s);
    RArray<DetStateRecordVoc> const& d = states[first.next];
    for (int32_t i = 0; i < d.size(); ++i) {
        if (complete.count(d[i].state) == 0) continue;
        KADO_TRACE(logger, VERBOSE,
                   SPrintf("matched:  old_id %d vocab %d") << d[i].state << d[i].grammar);
        if (grammars.push_back(d[i].grammar) != 0) throw std::bad_alloc();
    }
    return true;
}

}  // namespace Kado

#endif
