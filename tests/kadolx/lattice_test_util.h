// Word lattices and a small vocabulary for the tests of the n-best search
// and of the lattice users after it.
//
// MakeLattice takes the arcs in forward time order, as one draws a lattice,
// and stores them the way the lattice builder does: in reverse order of
// time, so that scanning them from the last to the first visits every arc
// entering a state before any arc leaving it.  It checks that order (and the
// state numbers and frames) and reports a test failure when the arcs given
// break it.
//
// TestVocab compiles, with the grammar compiler, a grammar whose vocabulary
// has a word with two pronunciations ("yes"), three plain words ("no",
// "go", "stop"), a transparent silence ("sil") and the garbage word that
// an external arc brings ("$GARBAGE").
#ifndef KADO_TESTS_KADOLX_LATTICE_TEST_UTIL_H
#define KADO_TESTS_KADOLX_LATTICE_TEST_UTIL_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ArcGraph.h"
#include "televit_lattice_builder.h"

namespace kado_test {

// An arc as drawn: from state, to state, lexeme, score.
struct TestArc {
    int32_t from;
    int32_t to;
    int32_t label;
    float score;
};

// The lattice of arcs (forward time order; the first arc leaves the
// initial state), state times (one per state) and final states with their
// final scores.
Kado::BasicLattice<float> MakeLattice(std::vector<TestArc> const& arcs,
                                      std::vector<int> const& times,
                                      std::vector<std::pair<int32_t, float>> const& finals);

// Whether the stored arcs of a lattice are in reverse order of time: every
// arc that enters a state lies after (at a larger index than) every arc
// that leaves it, no arc runs backwards in time, and every state number
// lies within state_times.  why names the first fault.
bool LatticeOrderIsSound(Kado::BasicLattice<float> const& lattice, std::string& why);

struct TestVocab {
    TestVocab();
    TestVocab(TestVocab const&) = delete;
    TestVocab& operator=(TestVocab const&) = delete;

    // The first lexeme spelled s, or -2 when none is.
    int32_t lexeme(std::string const& s) const;
    // Every lexeme spelled s, in table order.
    std::vector<int32_t> lexemes(std::string const& s) const;
    LexVocabAPI* lexvocab() const { return graph.lexvocab(); }

    std::string image;
    Kado::ArcGraph graph;
    bool ok = false;
    // The lexemes of the vocabulary.
    int32_t yes1 = -2, yes2 = -2, no = -2, go = -2, stop = -2, sil = -2, garbage = -2, epsilon = -2;
};

}  // namespace kado_test

#endif
