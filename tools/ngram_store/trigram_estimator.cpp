/*
 * Turns sentences of word indices into the text of an ARPA trigram model. One pass counts
 * unigrams, bigrams and trigrams in ordered maps; each order's discount comes from its own counts.
 * The probabilities are then built from the bottom up: a bigram adds its discounted share to the
 * weighted unigram, a trigram its share to the weighted bigram. The same interpolation weights are
 * printed as back-offs, and the maps' order gives the order of the entries.
 */
#include "trigram_estimator.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <map>
#include <vector>

namespace kado_tools {

namespace {
namespace trigram_estimator {

// Counts of n-grams and, per history, its total and its distinct
// successors.
struct HistoryTotals {
    double count = 0.0;
    double types = 0.0;
};

// n1 / (n1 + 2 n2), kept inside (0.05, 0.95).
template <class Map>
double Discount(Map const& counts)
{
    // Six n-grams seen once and two seen twice give 6 / (6 + 4) = 0.6. Without any seen twice the
    // ratio is 1 and the upper bound makes it 0.95, so that a count of 1 keeps a positive share
    // and its logarithm stays finite.
    double n1 = 0.0, n2 = 0.0;
    for (auto const& e : counts) {
        n1 += e.second == 1 ? 1.0 : 0.0;
        n2 += e.second == 2 ? 1.0 : 0.0;
    }
    if (n1 + 2.0 * n2 <= 0.0) return 0.5;
    return std::min(0.95, std::max(0.05, n1 / (n1 + 2.0 * n2)));
}

std::string Number(double log10value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.7f", log10value);
    return text;
}

}  // namespace trigram_estimator
}  // namespace

bool EstimateTrigram(std::vector<std::string> const& words,
                     std::vector<std::vector<int>> const& sentences, TrigramEstimate& out,
                     std::string& error)
{
    namespace te = trigram_estimator;
    // Reset before the checks, which all come before the first result is stored: a failed call
    // leaves an empty estimate.
    out = TrigramEstimate();
    int const v = int(words.size());
    if (sentences.empty()) {
        error = "no sentences";
        return false;
    }
    for (std::string const& w : words) {
        if (w == "<s>" || w == "</s>" || w.empty()) {
            error = "the word list holds '" + w + "'";
            return false;
        }
    }
    // Ids: the words, then "<s>" (v) and "</s>" (v + 1); -1 pads the
    // shorter n-grams' keys.
    int const bos = v, eos = v + 1;
    std::map<int, long> c1;
    std::map<std::array<int, 2>, long> c2;
    std::map<std::array<int, 3>, long> c3;
    for (auto const& sentence : sentences) {
        std::vector<int> s{bos};
        for (int w : sentence) {
            if (w < 0 || w >= v) {
                error = "a sentence holds the word index " + std::to_string(w);
                return false;
            }
            s.push_back(w);
        }
        s.push_back(eos);
        // Starting at 1 keeps "<s>" out of the unigram counts; it occurs only as history. The
        // sentence {4, 7} counts the unigrams 4, 7, </s>, the bigrams (<s>, 4), (4, 7), (7, </s>)
        // and the trigrams (<s>, 4, 7), (4, 7, </s>). An empty sentence still counts </s>, so the
        // total below is not zero.
        for (size_t i = 1; i < s.size(); ++i) {
            ++c1[s[i]];
            ++c2[{s[i - 1], s[i]}];
            if (i >= 2) ++c3[{s[i - 2], s[i - 1], s[i]}];
        }
    }
    double const d1 = te::Discount(c1), d2 = te::Discount(c2), d3 = te::Discount(c3);
    out.discount[0] = d1;
    out.discount[1] = d2;
    out.discount[2] = d3;

    // Unigrams: over the words and "</s>", the discounted mass spread
    // evenly over all of them.
    double total = 0.0;
    for (auto const& e : c1)
        total += double(e.second);
    // The mass the discount takes from the seen unigrams. Shared over v + 1 entries it gives an
    // unseen word a probability above zero, and the unigrams sum to 1.
    double const gamma0 = d1 * double(c1.size()) / total;
    std::vector<double> p1(size_t(v) + 2, 0.0);
    for (int w = 0; w < v + 2; ++w) {
        if (w == bos) continue;
        auto it = c1.find(w);
        double const seen = it == c1.end() ? 0.0 : (double(it->second) - d1) / total;
        p1[size_t(w)] = seen + gamma0 / double(v + 1);
    }
    // Bigram histories.
    std::map<int, te::HistoryTotals> h2;
    for (auto const& e : c2) {
        h2[e.first[0]].count += double(e.second);
        h2[e.first[0]].types += 1.0;
    }
    // The share of a history's mass left to the lower order: 4 occurrences with 3 distinct
    // successors and a discount of 0.6 leave 0.6 * 3 / 4 = 0.45. An unseen history leaves all of
    // it.
    auto gamma2 = [&](int t) {
        auto it = h2.find(t);
        return it == h2.end() ? 1.0 : d2 * it->second.types / it->second.count;
    };
    auto p2 = [&](int t, int w) {
        auto it = c2.find({t, w});
        // A counted bigram has its history in h2, so at() is reached only where the entry exists.
        double const seen = it == c2.end() ? 0.0 : (double(it->second) - d2) / h2.at(t).count;
        return seen + gamma2(t) * p1[size_t(w)];
    };
    std::map<std::array<int, 2>, te::HistoryTotals> h3;
    for (auto const& e : c3) {
        h3[{e.first[0], e.first[1]}].count += double(e.second);
        h3[{e.first[0], e.first[1]}].types += 1.0;
    }
    auto gamma3 = [&](int u, int t) {
        auto it = h3.find({u, t});
        return it == h3.end() ? 1.0 : d3 * it->second.types / it->second.count;
    };

    // The ARPA text: entries in id order (the unigram section's order).
    std::string const bosText = "<s>", eosText = "</s>";
    auto spelling = [&](int w) -> std::string const& {
        return w == bos ? bosText : w == eos ? eosText : words[size_t(w)];
    };
    std::string text = "\\data\\\n";
    text += "ngram 1=" + std::to_string(v + 2) + "\n";
    text += "ngram 2=" + std::to_string(c2.size()) + "\n";
    text += "ngram 3=" + std::to_string(c3.size()) + "\n\n\\1-grams:\n";
    for (int w = 0; w < v + 2; ++w) {
        // p1 of "<s>" stays 0 and has no logarithm, hence the fixed -99.
        text += (w == bos ? std::string("-99") : te::Number(std::log10(p1[size_t(w)]))) + ' ' +
                spelling(w);
        if (h2.count(w)) text += ' ' + te::Number(std::log10(gamma2(w)));
        text += '\n';
    }
    text += "\n\\2-grams:\n";
    for (auto const& e : c2) {
        int const t = e.first[0], w = e.first[1];
        text += te::Number(std::log10(p2(t, w))) + ' ' + spelling(t) + ' ' + spelling(w);
        // Only a bigram that is itself a history gets a back-off; one ending in "</s>" has no
        // successor and goes without.
        if (h3.count({t, w})) text += ' ' + te::Number(std::log10(gamma3(t, w)));
        text += '\n';
    }
    text += "\n\\3-grams:\n";
    for (auto const& e : c3) {
        int const u = e.first[0], t = e.first[1], w = e.first[2];
        double const p = (double(e.second) - d3) / h3.at({u, t}).count + gamma3(u, t) * p2(t, w);
        text += te::Number(std::log10(p)) + ' ' + spelling(u) + ' ' + spelling(t) + ' ' +
                spelling(w) + '\n';
    }
    text += "\n\\end\\\n";
    out.arpa = std::move(text);
    out.bigrams = long(c2.size());
    out.trigrams = long(c3.size());
    error.clear();
    return true;
}

}  // namespace kado_tools
