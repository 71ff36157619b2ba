// What the grammar-search benchmarks share: grammar images compiled by the
// grammar compiler of the build tree, seeded leaf scores and a flat
// transition model.
#ifndef KADO_BENCH_VITE_BENCH_H
#define KADO_BENCH_VITE_BENCH_H

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "bench_grammar.h"
#include "obs_model_itf_kado.h"
#include "trans_model_itf_kado.h"

namespace kado_bench {

// The benchmark loop's words: count words of 3 to 6 units below units, drawn
// from a seeded sequence; each word as its unit list.
inline std::vector<std::vector<int>> SeededWords(int count, int units, unsigned seed)
{
    auto next = [&] { return (seed = seed * 1103515245u + 12345u) >> 16; };
    std::vector<std::vector<int>> words(static_cast<size_t>(count));
    for (std::vector<int>& w : words) {
        int const n = 3 + static_cast<int>(next() % 4);
        for (int u = 0; u < n; ++u)
            w.push_back(int(next() % unsigned(units)));
    }
    return words;
}

// The grammar benchmarks' loop of 1,000 seeded words over units units
// (seed 29), compiled under name; "" when the compiler refuses it.
inline std::string SeededWordLoop(std::string const& name, int units)
{
    std::ostringstream list;
    std::vector<std::vector<int>> const words = SeededWords(1000, units, 29);
    for (size_t w = 0; w < words.size(); ++w) {
        list << "word" << w;
        for (int u : words[w])
            list << " " << u;
        list << "\n";
    }
    return CompileWordLoop(name, list.str());
}

// Seeded scores of leaves ids, a table of frames used in turn.
class SeededScores : public Kado::ObsModelItf<float> {
public:
    SeededScores(int frames, int leaves)
        : framesM(frames), leavesM(leaves), scoresM(size_t(frames) * size_t(leaves))
    {
        unsigned seed = 7;
        for (float& v : scoresM) {
            seed = seed * 1103515245u + 12345u;
            v = -float((seed >> 16) % 1000u) * 0.008f;
        }
    }
    int get_frame_index() const override { return frameM; }
    Kado::StatusCode prep_frame(bool, Kado::DataStatus*) override { return Kado::statusOkE; }
    float get_log_prob(int id) override { return scoresM[size_t(frameM) * leavesM + size_t(id)]; }
    bool advance_frame() override
    {
        frameM = (frameM + 1) % framesM;
        return true;
    }

private:
    int framesM;
    size_t leavesM;
    std::vector<float> scoresM;
    int frameM = 0;
};

// Every leaf: self-loop -0.4, forward -1.1.
class FlatTransitions : public Kado::TransModelItf<float> {
public:
    explicit FlatTransitions(int leaves)
        : selfM(size_t(leaves), -0.4f), forwardM(size_t(leaves), -1.1f)
    {}
    float get_log_prob(int, int elem) override { return elem == 0 ? -0.4f : -1.1f; }
    float* get_elem_log_probs(int elem) override
    {
        return elem == 0 ? selfM.data() : forwardM.data();
    }

private:
    std::vector<float> selfM;
    std::vector<float> forwardM;
};

class FlatModel : public Kado::AcModelItf<float> {
public:
    explicit FlatModel(int leaves) : leavesM(leaves), transM(leaves) {}
    Kado::TransModelItf<float>* get_trans_model() override { return &transM; }
    int get_id_count() const override { return leavesM; }

private:
    int leavesM;
    FlatTransitions transM;
};

}  // namespace kado_bench

#endif
