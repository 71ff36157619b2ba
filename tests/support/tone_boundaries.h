// Boundaries between the tone language's sounds, for the tests that hold an
// alignment to the frames the generator put each leaf on, and the summary
// of the confidences those tests print.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <numeric>
#include <vector>

#include "tone_language.h"

namespace kado_test {

// Silence's three states are one sound, told apart only by position: its
// leaves count as one, and only its edges as boundaries.
inline int ToneSound(int leaf) { return kado_tools::ToneLanguage::IsSilenceLeaf(leaf) ? 0 : leaf; }

// The frames at which the leaf changes.
inline std::vector<int> LeafBoundaries(std::vector<int> const& leaves)
{
    std::vector<int> out;
    for (size_t f = 1; f < leaves.size(); ++f)
        if (leaves[f] != leaves[f - 1]) out.push_back(int(f));
    return out;
}

// How many boundaries of a have one of b (sorted) within two frames.
inline int MatchedWithinTwoFrames(std::vector<int> const& a, std::vector<int> const& b)
{
    int matched = 0;
    for (int x : a) {
        auto it = std::lower_bound(b.begin(), b.end(), x - 2);
        if (it != b.end() && *it <= x + 2) ++matched;
    }
    return matched;
}

// Prints the mean, the 10th and the 90th percentile of the confidences
// (one line, after name) and returns the mean.
inline double PrintConfidenceSummary(char const* name, std::vector<float> values)
{
    std::sort(values.begin(), values.end());
    double const mean = std::accumulate(values.begin(), values.end(), 0.0) / double(values.size());
    std::printf("%s: mean %.2f, 10th percentile %.2f, 90th percentile %.2f (%zu)\n", name, mean,
                double(values[values.size() / 10]), double(values[values.size() * 9 / 10]),
                values.size());
    return mean;
}

}  // namespace kado_test
