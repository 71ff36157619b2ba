// The n-gram store writer.
#include "ngram_store_writer.h"

#include <algorithm>
#include <cstring>

namespace kado_tools {

namespace {

// Low byte first whatever the host's byte order, so the images do not depend on the machine that
// writes them.
void Put32(std::vector<uint8_t>& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(uint8_t(v >> (8 * i)));
}

void Put16(std::vector<uint8_t>& out, uint16_t v)
{
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}

void PutSuccessor(std::vector<uint8_t>& out, NgramSuccessor const& s, bool packed)
{
    if (packed) {
        // Adding 4095 maps the clamped score to 0 .. 4095, which fits the 12 bits above the token:
        // -100 is stored as 3995.
        int const score = std::max(-4095, std::min(0, int(s.score)));
        Put32(out, (uint32_t(s.token) & 0xFFFFF) | (uint32_t(score + 4095) << 20));
    } else {
        Put16(out, uint16_t(s.token));
        Put16(out, uint16_t(s.score));
    }
}

// An 8-byte record of the packed layout: the 28-bit end offset (units of 4
// bytes), a 20-bit token or count and a 16-bit key.
void PutPacked(std::vector<uint8_t>& out, uint32_t end, uint32_t low, uint16_t key)
{
    // The key is split, its top 4 bits above the end offset and its low 12 above the token or
    // count: 0x8123 puts 0x8 here and 0x123 in the second word.
    Put32(out, (end & 0x0FFFFFFF) | (uint32_t(key >> 12) << 28));
    Put32(out, (low & 0xFFFFF) | (uint32_t(key & 0xFFF) << 20));
}

}  // namespace

NgramStoreImage WriteNgramStore(NgramModel const& model, int version)
{
    bool const packed = version >= 5;
    size_t const n = model.unigrams.size();
    NgramStoreImage image;
    std::vector<uint8_t>& data = image.data;
    for (int16_t u : model.unigrams)
        Put16(data, uint16_t(u));
    // Blocks start on a 4-byte boundary: three unigrams take 6 bytes and get 2 of padding.
    while (data.size() % 4)
        data.push_back(0);
    std::vector<uint32_t> offsets(n), lengths(n);
    NgramBlock const empty;
    for (size_t t = 0; t < n; ++t) {
        NgramBlock const& b = t < model.blocks.size() ? model.blocks[t] : empty;
        offsets[t] = uint32_t(data.size());
        uint32_t const h = uint32_t(b.histories.size());
        if (packed)
            PutPacked(data, 0, h, b.key2);
        else {
            Put32(data, 0);
            Put16(data, uint16_t(h));
            Put16(data, b.key2);
        }
        // Ends add up within the block, from the start of its trigram lists, at 4 bytes a
        // successor in either layout. The header's 0 is where the first list starts, so a list
        // runs from the previous record's end to its own: sizes 2 and 3 give ends 8 and 20, or 2
        // and 5 when packed.
        uint32_t end = 0;
        for (NgramHistory const& hist : b.histories) {
            end += uint32_t(hist.trigrams.size()) * 4;
            if (packed)
                PutPacked(data, end / 4, uint32_t(hist.token), hist.key1);
            else {
                Put32(data, end);
                Put16(data, uint16_t(hist.token));
                Put16(data, hist.key1);
            }
        }
        for (NgramSuccessor const& s : b.bigrams)
            PutSuccessor(data, s, packed);
        // Taken before the trigrams are appended: the length covers header, histories and bigrams,
        // and the trigram lists begin at offset plus length.
        lengths[t] = uint32_t(data.size()) - offsets[t];
        for (NgramHistory const& hist : b.histories)
            for (NgramSuccessor const& s : hist.trigrams)
                PutSuccessor(data, s, packed);
    }
    Put32(image.index, uint32_t(-version));
    Put32(image.index, uint32_t(data.size()));
    Put32(image.index, 0);
    Put32(image.index, uint32_t(2 * n));
    for (size_t t = 0; t < n; ++t) {
        Put32(image.index, offsets[t]);
        Put32(image.index, lengths[t]);
    }
    return image;
}

std::vector<uint8_t> LambdaBytes(std::vector<LambdaRow> const& rows)
{
    std::vector<uint8_t> out;
    for (LambdaRow const& r : rows) {
        Put16(out, r.key1);
        Put16(out, r.key2);
        for (int16_t l : r.lambda)
            Put16(out, uint16_t(l));
    }
    return out;
}

}  // namespace kado_tools
