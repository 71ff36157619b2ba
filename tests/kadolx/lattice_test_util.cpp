/*
 * Builds small lattices and a small compiled vocabulary for tests. MakeLattice turns arcs listed
 * from the start onwards into the reversed storage order and has LatticeOrderIsSound confirm the
 * result. TestVocab compiles a fixed grammar, lays a graph over the image and looks up lexeme
 * indices by spelling, which tests can use as arc labels.
 */
#include "lattice_test_util.h"

#include <gtest/gtest.h>

#include "grammar_test_util.h"

namespace kado_test {

Kado::BasicLattice<float> MakeLattice(std::vector<TestArc> const& arcs,
                                      std::vector<int> const& times,
                                      std::vector<std::pair<int32_t, float>> const& finals)
{
    Kado::BasicLattice<float> lattice;
    // Arcs are stored back to front, so the first arc given ends up last; its from state becomes
    // the initial state below.
    for (size_t k = arcs.size(); k-- > 0;) {
        TestArc const& a = arcs[k];
        Kado::LatticeArc<float> const arc = {a.from, a.to, a.label, a.score};
        EXPECT_EQ(lattice.arcs.push_back(arc), 0);
    }
    for (int t : times)
        EXPECT_EQ(lattice.state_times.push_back(t), 0);
    for (auto const& f : finals) {
        EXPECT_EQ(lattice.final_states.push_back(f.first), 0);
        EXPECT_EQ(lattice.final_scores.push_back(f.second), 0);
    }
    lattice.initial_state = arcs.empty() ? 0 : arcs.front().from;
    std::string why;
    EXPECT_TRUE(LatticeOrderIsSound(lattice, why)) << why;
    // LatticeOrderIsSound looks only at arcs, so final states need their own range check.
    for (auto const& f : finals)
        EXPECT_TRUE(f.first >= 0 && size_t(f.first) < times.size())
            << "final state " << f.first << " has no time";
    return lattice;
}

// Requires every arc entering a state to be stored after all arcs leaving it, which also rules out
// self-loops and cycles. Stored as 1->2, 0->1, state 1 is left at index 0 and entered at index 1,
// which passes; the reverse order fails. Equal times at both ends are allowed, and why is set only
// on failure.
bool LatticeOrderIsSound(Kado::BasicLattice<float> const& lattice, std::string& why)
{
    long const n = long(lattice.state_times.size());
    // Per state: the largest index of an arc leaving it.
    std::vector<long> lastLeaving(size_t(n), -1);
    for (size_t k = 0; k < lattice.arcs.size(); ++k) {
        Kado::LatticeArc<float> const& a = lattice.arcs[k];
        if (a.from_state < 0 || a.from_state >= n || a.to_state < 0 || a.to_state >= n) {
            why = "arc " + std::to_string(k) + " names a state without a time";
            return false;
        }
        if (lattice.state_times[size_t(a.from_state)] > lattice.state_times[size_t(a.to_state)]) {
            why = "arc " + std::to_string(k) + " runs backwards in time";
            return false;
        }
        // k rises, so the last write keeps the largest index; -1 remains for a state that no arc
        // leaves.
        lastLeaving[size_t(a.from_state)] = long(k);
    }
    for (size_t k = 0; k < lattice.arcs.size(); ++k) {
        long const leaving = lastLeaving[size_t(lattice.arcs[k].to_state)];
        if (leaving >= long(k)) {
            why = "arc " + std::to_string(k) + " enters state " +
                  std::to_string(lattice.arcs[k].to_state) + " before arc " +
                  std::to_string(leaving) + " leaves it";
            return false;
        }
    }
    if (!lattice.arcs.empty() &&
        lattice.initial_state != lattice.arcs[lattice.arcs.size() - 1].from_state) {
        why = "the initial state is not where the last arc starts";
        return false;
    }
    return true;
}

namespace {

// "yes" is listed twice on purpose: the constructor expects two lexemes with that spelling.
char const kVocabGrammar[] =
    "nulls 3\n"
    "word yes 1\n"
    "word yes 2\n"
    "word no 3\n"
    "word go 4\n"
    "word stop 5\n"
    "word sil * 6\n"
    "edge 0 1 yes\n"
    "edge 0 1 no\n"
    "edge 0 1 go\n"
    "edge 0 1 stop\n"
    "edge 0 1 sil\n"
    "external 0 1 7 2\n"
    "reenter 1 2\n"
    "edge 1 2 <epsilon>\n"
    "start 0\n"
    "final 2\n";

}  // namespace

TestVocab::TestVocab() : image(compile_grammar("--grammar", kVocabGrammar))
{
    ok = !image.empty() && graph.init(image.data(), int(image.size())) && graph.lexvocab();
    EXPECT_TRUE(ok) << "the test vocabulary did not compile";
    // The lookups below dereference the vocabulary, so a failed setup has to stop here.
    if (!ok) return;
    std::vector<int32_t> const yes = lexemes("yes");
    EXPECT_EQ(yes.size(), 2u);
    if (yes.size() == 2) {
        yes1 = yes[0];
        yes2 = yes[1];
    }
    no = lexeme("no");
    go = lexeme("go");
    stop = lexeme("stop");
    sil = lexeme("sil");
    garbage = lexeme("$GARBAGE");
    // One past the last lexeme index, so it cannot collide with a real lexeme.
    epsilon = lexvocab()->lexeme_count();
    EXPECT_EQ(garbage, lexvocab()->garbage_lexeme());
}

// Returns the lowest matching index, or -2 when the spelling is absent or there is no vocabulary.
int32_t TestVocab::lexeme(std::string const& s) const
{
    std::vector<int32_t> const all = lexemes(s);
    return all.empty() ? -2 : all.front();
}

std::vector<int32_t> TestVocab::lexemes(std::string const& s) const
{
    std::vector<int32_t> out;
    LexVocabAPI const* v = graph.lexvocab();
    if (!v) return out;
    for (int32_t j = 0; j < v->lexeme_count(); ++j)
        if (s == v->spelling_of(j)) out.push_back(j);
    return out;
}

}  // namespace kado_test
