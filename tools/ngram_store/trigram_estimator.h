// A small trigram estimator: interpolated absolute discounting over word
// sequences, written as an ARPA back-off model.  Every listed n-gram keeps
// its discounted count, so its probability exceeds the backed-off one by
// (count - D) / history count: the n-gram store's differences are all
// positive and nothing is dropped by the converter.  The back-off weight
// of a history is its interpolation weight, exact for an interpolated
// model.
//
// Not linked into the product.
#ifndef KADO_TOOLS_TRIGRAM_ESTIMATOR_H
#define KADO_TOOLS_TRIGRAM_ESTIMATOR_H

#include <string>
#include <vector>

namespace kado_tools {

struct TrigramEstimate {
    std::string arpa;
    // The discount of each order (1, 2, 3): n1 / (n1 + 2 n2) of its counts.
    double discount[3] = {0.0, 0.0, 0.0};
    long bigrams = 0, trigrams = 0;
};

// Estimates the trigram of sentences (each a sequence of indices into
// words; "<s>" and "</s>" are added around each).  Every word of the list
// gets a unigram, seen or not.  False with the reason in error (an index
// outside the list, a word spelled "<s>" or "</s>", no sentences).
bool EstimateTrigram(std::vector<std::string> const& words,
                     std::vector<std::vector<int>> const& sentences, TrigramEstimate& out,
                     std::string& error);

}  // namespace kado_tools

#endif
