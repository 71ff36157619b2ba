// A checked reader of the binary trie language-model format of a public
// recogniser, and its ARPA writer.
//
// The layout, all numbers little-endian:
//   "Trie Language Model" (19 bytes, no terminator), the order N (1 byte),
//   N 32-bit counts (the header's counts: they size the arrays below);
//   when N > 1: a 32-bit word (the quantiser's kind, unused), then the
//     quantisation tables, 65,536 float32 each: for every middle order
//     2..N-1 its probabilities then its back-offs, last the probabilities
//     of order N;
//   the unigrams: count[1] + 1 records of (float32 probability, float32
//     back-off, uint32 first child), the last record only closing the
//     children of the one before;
//   when N > 1: the bit-packed arrays of orders 2..N, each of
//     ((1 + count[n]) * bits + 7) / 8 + 8 bytes, where an entry of a middle
//     order holds its word (bits(count[1]) bits), its back-off code (16
//     bits), its probability code (16 bits) and its first child
//     (bits(count[n+1]) bits), and an entry of order N its word and its
//     probability code; bits(v) is the width of v in binary;
//   a 32-bit byte length, then that many bytes of the words, each ending
//     in a zero byte, in the order of the unigrams.
// The trie is keyed from the predicted word back: a unigram's children are
// the bigrams "u w" that predict it, told apart by u, and so on; the
// children of one node should be sorted by word (see `unordered`).  Values
// are logarithms in base 1.0001.
//
// The header's counts only size the arrays: the n-grams the trie holds are
// the ranges its child pointers close, which a writer's fault can leave
// shorter than the header says.  The reader takes those, checks every
// count, width, pointer and word against the bytes it was given before it
// uses them, and refuses a damaged file with the reason.
//
// Not linked into the product: the converters and their tests use it.
#ifndef KADO_TOOLS_REAL_SPEECH_TRIE_LM_H
#define KADO_TOOLS_REAL_SPEECH_TRIE_LM_H

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace kado_tools {

struct TrieLmOrder {
    // Entries of this order, each `order` word ids in reading order (the
    // history first), sorted by their words.
    std::vector<uint32_t> words;
    std::vector<double> prob;     // log10
    std::vector<double> backoff;  // log10; empty for the highest order
};

struct TrieLm {
    static constexpr int kMaxOrder = 8;

    int order = 0;
    std::vector<uint32_t> declared;  // the header's counts
    std::vector<uint32_t> held;      // the counts the trie holds
    // Per order, the entries that do not follow their elder sibling in word
    // order (a look-up that searches the siblings misses them).
    std::vector<uint32_t> unordered;
    std::vector<std::string> vocabulary;
    std::vector<TrieLmOrder> orders;  // orders[n - 1]: the n-grams
};

// Reads a model from its bytes; false with the reason (and an empty model)
// for anything but a consistent file.
bool ReadTrieLm(uint8_t const* data, size_t size, TrieLm& model, std::string& error);

// The id of a word in the vocabulary; -1 when it has none.
int64_t TrieLmWordId(TrieLm const& model, std::string const& word);

// log10 P(w | history) of the back-off model: ids holds the history (oldest
// first, at most order - 1 words are used) then w.  The longest n-gram held
// that ends in w gives the probability, plus the back-offs of the longer
// histories it skips; a word outside the vocabulary is -inf.
double TrieLmLogProb(TrieLm const& model, std::vector<uint32_t> const& ids);

// Writes the model as an ARPA back-off model, its values to four decimals.
void WriteArpa(TrieLm const& model, std::ostream& out);

}  // namespace kado_tools

#endif
