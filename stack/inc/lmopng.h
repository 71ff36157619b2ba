// The n-gram store of the interpolated trigram model: an index (a 16-byte
// header of four int32 -- version word, data size, unigram offset, unigram
// bytes -- and one 8-byte directory entry per token: block offset and block
// length) and a data image (the unigram scores, and per token a block of a
// header, the history entries and the bigram list, followed by the trigram
// lists of its history entries).  Below version 5 tokens are 16-bit; from
// version 5 on records are packed with 20-bit tokens.
//
// Both parts are untrusted: lmopng checks that the directory and the
// unigram array lie inside their images, and a block is checked the first
// time it is opened (its extent, its trigram lists and its bigram count); a
// bad block is treated as absent and logged once.  A mapped file can change
// after that check: the extent and history count are checked again at each
// opening and a trigram list at each reading.  The data stay in place
// (memory of the package, or a file mapped read-only) and are read with
// unaligned loads.
#ifndef KADO_STACK_LMOPNG_H
#define KADO_STACK_LMOPNG_H

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "shared_file_image.h"

namespace Kado {

constexpr int kNgramIndexHeaderBytes = 16;
constexpr int kNgramDirectoryEntryBytes = 8;

inline uint32_t NgramLoad32(const unsigned char* p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline uint16_t NgramLoad16(const unsigned char* p)
{
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

// A list of successor entries (4 bytes each): token and score.
struct NgramList {
    const unsigned char* data = nullptr;
    int32_t count = 0;
};

class LMOPNG {
public:
    explicit LMOPNG(SharedFileImage* data_image) : image(data_image) {}
    virtual ~LMOPNG() = default;
    LMOPNG(LMOPNG const&) = delete;
    LMOPNG& operator=(LMOPNG const&) = delete;

    std::unique_ptr<SharedFileImage> image;
    int32_t version = 0;
    const unsigned char* directory = nullptr;
    uint8_t directory_owned = 0;
    const unsigned char* unigrams = nullptr;
    int32_t tokens = 0;
    // The block opened last.
    uint32_t block_end = 0;
    const unsigned char* block = nullptr;
    int32_t block_histories = 0;

    // The unigram score of token t (< tokens).
    int16_t Unigram(int32_t t) const { return int16_t(NgramLoad16(unigrams + 2 * size_t(t))); }
    bool Packed() const { return version >= 5; }
    // Successor entry k of a list: its token and score.
    void Successor(const unsigned char* list, int32_t k, int32_t& token, int16_t& score) const
    {
        uint32_t const w = NgramLoad32(list + 4 * size_t(k));
        if (Packed()) {
            token = int32_t(w & 0xFFFFF);
            score = int16_t(int32_t(w >> 20) - 4095);
        } else {
            token = int32_t(w & 0xFFFF);
            score = int16_t(w >> 16);
        }
    }
    // Bisects a list for token c: true with its score when found.
    bool Find(NgramList const& list, int32_t c, int16_t& score) const;

    // Opens token t's block (t < tokens): false when it is absent or bad.
    // Sets the current-block fields, H, K2 and the bigram list.
    bool OpenBlock(int32_t t, int32_t& histories, int32_t& key2, NgramList& bigrams);
    // History entry i (1 .. H) of the current block: its token and key, and
    // its trigram list (empty when it does not lie inside the data).
    void History(int32_t i, int32_t& token, int32_t& key1, NgramList& trigrams) const;
    // Bisects the current block's history entries for u: 0 when absent,
    // else its entry number.
    int32_t FindHistory(int32_t u) const;

    // Per token: 0 not yet checked, 1 good, 2 bad.
    std::vector<uint8_t> checked;
    FILE* log = nullptr;

private:
    uint32_t ListEnd(int32_t i) const;
    bool CheckBlock(int32_t t, uint32_t offset, uint32_t length);
    // Marks token t's block bad: it changed since its check.
    void Changed(int32_t t);
};

// Opens the store from the index block (indexLength bytes) and the data
// block (dataLength > 0) or the data file dataName (dataLength <= 0).
// Messages go to log, or to the library logger when log is null.  Null on
// failure.  indexName is not used.
LMOPNG* lmopng(const char* indexName, void* index, int indexLength, const char* dataName,
               void* data, int dataLength, FILE* log);
void lmclng(LMOPNG* store);

}  // namespace Kado

#endif
