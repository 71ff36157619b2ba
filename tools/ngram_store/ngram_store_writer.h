// Writer of the stack decoder's n-gram store: from a model already in the
// interpolated form (unigram scores, and per token its bigram-history key,
// its bigram successors and its trigram histories), the index and data
// images in the 16-bit layouts (versions 3 and 4) or the packed one
// (version 5, 20-bit tokens), and the lambda table.
#ifndef KADO_TOOLS_NGRAM_STORE_WRITER_H
#define KADO_TOOLS_NGRAM_STORE_WRITER_H

#include <cstdint>
#include <vector>

namespace kado_tools {

struct NgramSuccessor {
    int32_t token;
    int16_t score;
};

struct NgramHistory {
    int32_t token;  // the older word u
    uint16_t key1;
    std::vector<NgramSuccessor> trigrams;  // sorted by token
};

struct NgramBlock {
    uint16_t key2 = 0;
    std::vector<NgramHistory> histories;  // sorted by token
    std::vector<NgramSuccessor> bigrams;  // sorted by token
};

struct NgramModel {
    std::vector<int16_t> unigrams;   // one per token; -32768 for no word
    std::vector<NgramBlock> blocks;  // one per token (may be shorter)
};

struct NgramStoreImage {
    std::vector<uint8_t> index;
    std::vector<uint8_t> data;
};

// The store in layout version 3, 4 or 5 (written as version word -version).
// Every token gets a block, at least its 8-byte header.  Version 5 clamps
// scores to -4095 .. 0.
NgramStoreImage WriteNgramStore(NgramModel const& model, int version);

struct LambdaRow {
    uint16_t key1;
    uint16_t key2;
    int16_t lambda[4];
};

// The lambda table's bytes (12 per entry, in the given order).
std::vector<uint8_t> LambdaBytes(std::vector<LambdaRow> const& rows);

}  // namespace kado_tools

#endif
