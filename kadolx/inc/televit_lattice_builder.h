// Word lattices of the grammar search and the builder that makes them from
// one Viterbi core's trace records.
//
// A lattice state is a (frame, graph state) pair that lies on a path within
// a beam of the best complete path; an arc carries a lexeme and the score of
// that word between its start and its end.  Arcs are stored in reverse
// order of time: scanning them from the last to the first visits every arc
// that enters a state before any arc that leaves it.
#ifndef KADO_TELEVIT_LATTICE_BUILDER_H
#define KADO_TELEVIT_LATTICE_BUILDER_H

#include <cstdint>

#include "logger_kado.h"
#include "param_set_kado.h"
#include "vector_kadolx.h"

namespace Kado {

class TraceRecordContainer;

// One lattice arc: lattice state numbers at both ends, the lexeme id of the
// word and its score (the trace score at its end minus that at its start).
template <class S>
struct LatticeArc {
    int32_t from_state;
    int32_t to_state;
    int32_t label;
    S score;
};
static_assert(sizeof(LatticeArc<float>) == 16, "a lattice arc is four 32-bit fields");

// The word lattice of one grammar.  States are numbered 0 to N - 1 in order
// of creation, N being the size of state_times; final states come first.
// initial_state is the from_state of the last arc; it means nothing in a
// lattice without arcs, which stands for "no lattice".
template <class S>
struct BasicLattice {
    BasicLattice() : initial_state(0) {}

    // Empties the four vectors; their storage stays.
    void clear()
    {
        arcs.clear();
        state_times.clear();
        final_states.clear();
        final_scores.clear();
    }
    bool empty() const { return arcs.empty() && state_times.empty(); }

    KadoLx::vector<LatticeArc<S>> arcs;
    KadoLx::vector<int> state_times;   // frame of each state
    KadoLx::vector<int> final_states;  // state numbers of the final states
    KadoLx::vector<S> final_scores;    // final score of each of them
    int32_t initial_state;
};

// Three scores of a state.  In the builder: the forward score of the trace
// that created the state, the best score from the state to the end of the
// utterance (final score included), and the state's number in the per-frame
// maps or its frame in the state table.
struct LatticeStateScore {
    float score;
    float backward_score;
    int32_t index;
};

// A word arc set aside for the forward map, filed under its lexeme in the
// map of the frame where the word starts: the graph states where the word
// starts and ends, the lattice state of its end, and its score less the
// cost of the graph's lexeme arc from from_state.
struct MapLexemeArc {
    int32_t from_state;
    int32_t to_state;
    int32_t end_state;
    float score;
};

class TelevitLatticeBuilder {
public:
    // Reads "logger" ("Lattice"), "apply_final_scores" (true),
    // "add_incomplete_to_lattice" (false), "debug_lat" (1), "lattice_beam"
    // (5.0), "max_time_arcs" (400) and "safety_prune" (true).
    explicit TelevitLatticeBuilder(ParamSet const& params);
    TelevitLatticeBuilder(TelevitLatticeBuilder const&) = delete;
    TelevitLatticeBuilder& operator=(TelevitLatticeBuilder const&) = delete;

    // Replaces lattice by the lattice of the traces.  A lattice left without
    // states and arcs means there is none.
    void build_lattice(TraceRecordContainer& traces, BasicLattice<float>& lattice);

    Logger& logger() { return loggerM; }
    bool apply_final_scores() const { return applyFinalScoresM; }
    bool add_incomplete_to_lattice() const { return addIncompleteM; }
    int debug_lat() const { return debugLatM; }
    float lattice_beam() const { return latticeBeamM; }
    int max_time_arcs() const { return maxTimeArcsM; }
    bool safety_prune() const { return safetyPruneM; }

private:
    Logger loggerM;
    bool applyFinalScoresM;
    bool addIncompleteM;
    int32_t debugLatM;
    float latticeBeamM;
    int32_t maxTimeArcsM;
    bool safetyPruneM;
};

}  // namespace Kado

#endif
