// ARPA back-off trigram models: a checked reader, the model's own
// probabilities, and its exact re-expression in the interpolated form of
// the stack decoder's n-gram store.
//
// The interpolated form: lambda 0 = log 0, lambda 3 = 1, lambda 2 =
// a(u,t), lambda 1 = a(u,t) a(t); the unigram list holds P1(w), the bigram
// list of t P2(w|t) - a(t) P1(w), the trigram list of (u,t) P3(w|u,t) -
// a(u,t) Pbo(w|t).  K2(t) codes a(t) and K1(u,t) codes a(u,t), from
// disjoint ranges (K1 below 0x8000, K2 from 0x8000 on; 0 is a back-off of
// 1), so that the (K2, K2) entries of tokens without bigrams are their own.
// "<s>" and "</s>" share one token, the sentence boundary.
#ifndef KADO_TOOLS_ARPA_LM_H
#define KADO_TOOLS_ARPA_LM_H

#include <array>
#include <cstdint>
#include <istream>
#include <map>
#include <string>
#include <vector>

#include "ngram_store_writer.h"

namespace kado_tools {

struct ArpaModel {
    std::vector<std::string> words;  // in the order of the unigram section
    std::map<std::string, int> ids;
    std::vector<double> p1, b1;  // log10 probability and back-off per word
    std::map<std::array<int, 2>, std::array<double, 2>> bigrams;  // (prob, back-off)
    std::map<std::array<int, 3>, double> trigrams;

    // log10 P(w | u, t) of the back-off model (u or t -1: shorter history).
    double LogProb(int u, int t, int w) const;
};

// Reads an ARPA model of order 1 to 3: false with the error and its line
// number ("line N: ...") for a malformed file (counts, sections, order of
// the entries, missing prefixes or suffixes, bad numbers).
bool ReadArpa(std::istream& in, ArpaModel& model, std::string& error);

struct NgramPackageImage {
    NgramStoreImage store;
    std::vector<int32_t> classes;  // word -> token; word 0 the unknown word
    std::vector<int16_t> inclass;  // one entry: token 0
    std::vector<uint8_t> lambdas;
    std::vector<std::string> vocabulary;  // the words of the class table
    int32_t boundary = 0;                 // the sentence-boundary token
    // The n-grams whose difference is not positive: the interpolated form
    // adds each order's difference to the lower orders' mass, so it cannot
    // hold an n-gram less likely than its backed-off estimate, and the store
    // gives that estimate instead.  Word ids of the model, oldest first; a
    // bigram's first id is -1.
    std::vector<std::array<int, 3>> dropped_ngrams;
    int dropped = 0;             // their number
    double largest_error = 0.0;  // in score units (256 per decade)
    int clamped = 0;             // scores below -4095 (version 5)
    // Blocks whose bigrams were all dropped that keep one entry of the
    // lowest score so that their trigram histories are read.
    int placeholders = 0;
};

// The store of the model in layout version 3, 4 or 5.  False with an error
// when the keys do not fit.
bool ConvertArpa(ArpaModel const& model, int version, NgramPackageImage& out, std::string& error);

}  // namespace kado_tools

#endif
