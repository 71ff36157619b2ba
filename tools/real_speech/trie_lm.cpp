/*
 * Reads a binary trie language model into flat, sorted n-gram lists, looks up words and backed-off
 * probabilities in them, and writes them as ARPA text. ReadTrieLm first goes through the file
 * front to back, locating the tables, unigrams, packed arrays and words. It then expands the trie
 * from order 2 upwards, each order from the child pointers of the one below, and sorts the entries
 * last. FindNgram's binary search depends on that sort, and TrieLmLogProb depends on FindNgram.
 */
#include "trie_lm.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <numeric>
#include <set>
#include <utility>

namespace kado_tools {

namespace {

char const kTrieMagic[] = "Trie Language Model";
size_t const kTrieMagicBytes = sizeof(kTrieMagic) - 1;
// Equal to 2 to the power kCodeBits, so no code of that width can index past a table.
uint64_t const kQuantEntries = 65536;  // per quantisation table
unsigned const kCodeBits = 16;         // a probability or back-off code
// Two floats, the probability and the back-off, then the 32-bit number of the first child.
size_t const kUnigramBytes = 12;

// A little-endian reader over a bounded span: every read is checked.
class TrieBytes {
public:
    TrieBytes(uint8_t const* data, size_t size) : data_(data), size_(size) {}

    // The reads test before they move, so at_ never passes size_ and the difference cannot wrap.
    size_t left() const { return size_ - at_; }
    size_t at() const { return at_; }
    uint8_t const* here() const { return data_ + at_; }

    bool skip(uint64_t bytes)
    {
        // Compared before the cast, so that a count too large for size_t is refused instead of
        // being cut short.
        if (bytes > left()) return false;
        at_ += size_t(bytes);
        return true;
    }
    bool u8(uint8_t& v)
    {
        if (left() < 1) return false;
        v = data_[at_++];
        return true;
    }
    bool u32(uint32_t& v)
    {
        if (left() < 4) return false;
        v = LoadU32(data_ + at_);
        at_ += 4;
        return true;
    }

    // Built byte by byte, so neither the alignment of p nor the host's byte order matters. The
    // caller has to make sure of the four bytes.
    static uint32_t LoadU32(uint8_t const* p)
    {
        return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    }
    static float LoadF32(uint8_t const* p)
    {
        uint32_t const bits = LoadU32(p);
        float f;
        std::memcpy(&f, &bits, sizeof f);
        return f;
    }

private:
    uint8_t const* data_;
    size_t size_;
    size_t at_ = 0;
};

// The width of v in binary (0 for 0).
unsigned BitsFor(uint32_t v)
{
    // 5 gives 3 and 8 gives 4. A field of this width can hold v itself, not just the numbers below
    // it.
    unsigned bits = 0;
    while (v != 0) {
        ++bits;
        v >>= 1;
    }
    return bits;
}

// One order's bit-packed array: entries of fixed width, fields read with
// their bytes checked against the array's own span.
struct PackedLevel {
    // Points into the buffer given to ReadTrieLm and owns nothing.
    uint8_t const* base = nullptr;
    uint64_t bytes = 0;
    unsigned word_bits = 0;
    unsigned next_bits = 0;  // 0 at the highest order
    // Entry i starts at bit i * total_bits. It holds the word, then in middle orders the back-off
    // code, then the probability code, then in middle orders the number of the first child.
    unsigned total_bits = 0;
    bool middle = false;

    uint64_t field(uint64_t bit, unsigned width) const
    {
        // This also keeps bit + width - 1 from wrapping at bit 0.
        if (width == 0) return 0;
        uint64_t const first = bit >> 3;
        unsigned const shift = unsigned(bit & 7);
        uint64_t const last = (bit + width - 1) >> 3;
        uint64_t v = 0;
        // The array's size keeps a whole entry past the last one; a read
        // beyond it is a fault of the caller, refused here all the same.
        if (last >= bytes) return 0;
        // Joins the touched bytes, lowest first, then cuts the field out. Bit 13 with width 7
        // gives first 1, shift 5 and last 2: bytes 1 and 2 are joined, shifted right by 5 and
        // masked with 127. Fields are at most 32 bits wide here, so with a shift of up to 7 they
        // touch no more than five bytes and fit in v.
        for (uint64_t b = first; b <= last; ++b)
            v |= uint64_t(base[b]) << (8 * (b - first));
        return (v >> shift) & ((uint64_t(1) << width) - 1);
    }
    uint32_t word(uint64_t i) const { return uint32_t(field(i * total_bits, word_bits)); }
    // Middle orders: the back-off code, then the probability code.
    uint32_t backoff_code(uint64_t i) const
    {
        return uint32_t(field(i * total_bits + word_bits, kCodeBits));
    }
    uint32_t prob_code(uint64_t i) const
    {
        return uint32_t(field(i * total_bits + word_bits + (middle ? kCodeBits : 0), kCodeBits));
    }
    uint32_t next(uint64_t i) const
    {
        return uint32_t(field(i * total_bits + word_bits + 2 * kCodeBits, next_bits));
    }
};

// The bytes of an order's array for `entries` entries of `bits` bits.
uint64_t PackedBytes(uint64_t entries, unsigned bits) { return ((1 + entries) * bits + 7) / 8 + 8; }

// The stored values are logarithms to base 1.0001. The factor is about 0.0000434, so -10000
// becomes about -0.434.
double ToLog10(float v)
{
    static double const kLog10OfBase = std::log10(1.0001);
    return double(v) * kLog10OfBase;
}

bool Fail(std::string& error, std::string const& what)
{
    error = what;
    return false;
}

}  // namespace

// Everything is collected in m and moved to model at the very end, so after a failure model is
// empty, not half filled.
bool ReadTrieLm(uint8_t const* data, size_t size, TrieLm& model, std::string& error)
{
    model = TrieLm();
    TrieLm m;
    TrieBytes in(data, size);
    if (size < kTrieMagicBytes || std::memcmp(data, kTrieMagic, kTrieMagicBytes) != 0)
        return Fail(error, "not a trie language model (no header)");
    in.skip(kTrieMagicBytes);
    uint8_t order = 0;
    if (!in.u8(order)) return Fail(error, "the file ends before the order");
    if (order < 1 || order > TrieLm::kMaxOrder)
        return Fail(error, "order " + std::to_string(order) + " out of 1.." +
                               std::to_string(TrieLm::kMaxOrder));
    m.order = order;
    m.declared.resize(order);
    for (uint32_t& c : m.declared)
        if (!in.u32(c)) return Fail(error, "the file ends in the counts");
    // The sort further down takes words - 1 and relies on this check.
    if (m.declared[0] == 0) return Fail(error, "a model without words");

    // The quantisation tables.
    std::vector<std::vector<float>> probTable(order), backoffTable(order);
    // A model of order 1 has neither tables nor packed arrays; its unigram values are plain
    // floats.
    if (order > 1) {
        uint32_t kind = 0;
        if (!in.u32(kind)) return Fail(error, "the file ends before the quantiser");
        auto table = [&](std::vector<float>& t) {
            // Testing before the resize means a file that is too short costs no allocation.
            if (in.left() / 4 < kQuantEntries) return false;
            t.resize(kQuantEntries);
            for (uint64_t i = 0; i < kQuantEntries; ++i)
                t[i] = TrieBytes::LoadF32(in.here() + 4 * i);
            return in.skip(4 * kQuantEntries);
        };
        // For order 3 the sequence is order 2's probabilities, order 2's back-offs, then order 3's
        // probabilities. The || evaluates left to right, which keeps the reads in that sequence.
        for (int n = 2; n < order; ++n)
            if (!table(probTable[size_t(n) - 1]) || !table(backoffTable[size_t(n) - 1]))
                return Fail(error, "the file ends in the quantisation tables of order " +
                                       std::to_string(n));
        if (!table(probTable[size_t(order) - 1]))
            return Fail(
                error, "the file ends in the quantisation table of order " + std::to_string(order));
    }

    // The unigrams.
    uint64_t const words = m.declared[0];
    // There is one record more than there are words; its child number closes the range of the last
    // word.
    if (in.left() / kUnigramBytes < words + 1) return Fail(error, "the file ends in the unigrams");
    uint8_t const* unigrams = in.here();
    in.skip((words + 1) * kUnigramBytes);

    // The packed arrays, sized by the header's counts.
    std::vector<PackedLevel> levels(order);
    // The width comes from the count, not from the largest id: 8 words take 4 bits, though the ids
    // 0 to 7 would fit in 3.
    unsigned const wordBits = BitsFor(m.declared[0]);
    for (int n = 2; n <= order; ++n) {
        PackedLevel& level = levels[size_t(n) - 1];
        level.middle = n < order;
        level.word_bits = wordBits;
        // declared[n] is the count of order n + 1. A child number can equal that count, as the end
        // of the last range, so the count itself has to fit.
        level.next_bits = level.middle ? BitsFor(m.declared[size_t(n)]) : 0;
        level.total_bits = wordBits + (level.middle ? 2 * kCodeBits : kCodeBits) + level.next_bits;
        level.bytes = PackedBytes(m.declared[size_t(n) - 1], level.total_bits);
        if (level.bytes > in.left())
            return Fail(error, "the file ends in the array of order " + std::to_string(n) + " (" +
                                   std::to_string(m.declared[size_t(n) - 1]) +
                                   " entries declared)");
        level.base = in.here();
        in.skip(level.bytes);
    }

    // The words.
    uint32_t textBytes = 0;
    if (!in.u32(textBytes)) return Fail(error, "the file ends before the words");
    if (textBytes > in.left()) return Fail(error, "the words run past the end of the file");
    {
        char const* text = reinterpret_cast<char const*>(in.here());
        size_t start = 0;
        for (size_t i = 0; i < textBytes; ++i) {
            if (text[i] != '\0') continue;
            if (m.vocabulary.size() == words) return Fail(error, "more words than unigrams");
            m.vocabulary.emplace_back(text + start, i - start);
            start = i + 1;
        }
        // start stands just behind the last zero byte, so it equals textBytes only when the text
        // ends in one. The four bytes a, 0, b, 0 give two words and start 4.
        if (start != textBytes) return Fail(error, "the last word has no terminator");
        if (m.vocabulary.size() != words)
            return Fail(error, std::to_string(m.vocabulary.size()) + " words for " +
                                   std::to_string(words) + " unigrams");
        // Words have to be unique for TrieLmWordId to name a single entry, and free of white space
        // because WriteArpa separates its fields with tabs.
        std::set<std::string> seen;
        for (std::string const& w : m.vocabulary) {
            if (w.empty()) return Fail(error, "an empty word");
            for (char c : w)
                if (c == ' ' || c == '\t' || c == '\n' || c == '\r')
                    return Fail(error, "the word '" + w + "' holds a space");
            if (!seen.insert(w).second) return Fail(error, "the word '" + w + "' twice");
        }
        in.skip(textBytes);
    }
    if (in.left() != 0) return Fail(error, std::to_string(in.left()) + " bytes after the words");

    // Order 1, and the children each unigram closes.
    m.orders.resize(order);
    m.held.assign(order, 0);
    m.unordered.assign(order, 0);
    m.held[0] = uint32_t(words);
    TrieLmOrder& first = m.orders[0];
    first.words.resize(words);
    std::iota(first.words.begin(), first.words.end(), 0u);
    // childStart[i]: the first child of entry i of the order last read, for
    // i up to its held count (the last closes the one before).
    std::vector<uint32_t> childStart(words + 1);
    for (uint64_t i = 0; i <= words; ++i) {
        uint8_t const* u = unigrams + i * kUnigramBytes;
        childStart[i] = TrieBytes::LoadU32(u + 8);
        // The closing record is read for its child number only.
        if (i == words) break;
        float const p = TrieBytes::LoadF32(u), b = TrieBytes::LoadF32(u + 4);
        if (!std::isfinite(p) || !std::isfinite(b))
            return Fail(error, "the unigram '" + m.vocabulary[i] + "' has no finite value");
        first.prob.push_back(ToLog10(p));
        // An empty backoff list marks the highest order; the sort, TrieLmLogProb and WriteArpa all
        // test for it.
        if (order > 1) first.backoff.push_back(ToLog10(b));
    }

    // Each higher order: its entries are the ranges the lower order's child
    // pointers close, which must begin at 0, never decrease and end within
    // the array the header sized.  parent[j] is the lower-order entry of j.
    for (int n = 2; n <= order; ++n) {
        PackedLevel const& level = levels[size_t(n) - 1];
        uint64_t const lowerHeld = m.held[size_t(n) - 2];
        if (childStart[0] != 0)
            return Fail(error, "the children of order " + std::to_string(n) + " do not begin at 0");
        for (uint64_t i = 0; i < lowerHeld; ++i)
            if (childStart[i + 1] < childStart[i])
                return Fail(error, "the child pointers of order " + std::to_string(n - 1) +
                                       " decrease at entry " + std::to_string(i));
        uint32_t const held = childStart[lowerHeld];
        // This keeps every index up to held, the closing entry included, inside an array that has
        // room for one entry more than declared.
        if (held > m.declared[size_t(n) - 1])
            return Fail(error, "order " + std::to_string(n) + " holds " + std::to_string(held) +
                                   " entries, more than the " +
                                   std::to_string(m.declared[size_t(n) - 1]) + " declared");
        m.held[size_t(n) - 1] = held;

        // Turns the ranges round: child starts 0, 2, 2, 5 give the parents 0, 0, 2, 2, 2, and
        // entry 1 has no children.
        std::vector<uint32_t> parent(held);
        for (uint64_t i = 0; i < lowerHeld; ++i)
            for (uint32_t j = childStart[i]; j < childStart[i + 1]; ++j)
                parent[j] = uint32_t(i);

        TrieLmOrder& entries = m.orders[size_t(n) - 1];
        TrieLmOrder const& lower = m.orders[size_t(n) - 2];
        entries.words.resize(size_t(held) * size_t(n));
        entries.prob.resize(held);
        if (level.middle) entries.backoff.resize(held);
        std::vector<float> const& probs = probTable[size_t(n) - 1];
        std::vector<float> const& backoffs = backoffTable[size_t(n) - 1];
        for (uint32_t j = 0; j < held; ++j) {
            uint32_t const w = level.word(j);
            if (w >= words)
                return Fail(error, "entry " + std::to_string(j) + " of order " + std::to_string(n) +
                                       " names word " + std::to_string(w));
            // The children of one node should be sorted by word (a look-up
            // searches them so); the format's writer has left some out of
            // order, which are counted and kept.
            if (j > childStart[parent[j]] && level.word(j - 1) >= w) ++m.unordered[size_t(n) - 1];
            // The history word first, then the lower order's words.
            uint32_t* out = &entries.words[size_t(j) * size_t(n)];
            // The trie runs from the last word back to earlier ones: under the parent b c, the
            // word a makes the n-gram a b c. parent holds positions in the file's order, so no
            // order may be sorted until all of them have been expanded.
            out[0] = w;
            std::copy_n(&lower.words[size_t(parent[j]) * size_t(n - 1)], n - 1, out + 1);
            float const p = probs[level.prob_code(j)];
            if (!std::isfinite(p))
                return Fail(error,
                            "a probability of order " + std::to_string(n) + " is not finite");
            entries.prob[j] = ToLog10(p);
            if (level.middle) {
                float const b = backoffs[level.backoff_code(j)];
                if (!std::isfinite(b))
                    return Fail(error,
                                "a back-off of order " + std::to_string(n) + " is not finite");
                entries.backoff[j] = ToLog10(b);
            }
        }
        // The children of this order's entries, for the next.
        if (level.middle) {
            // The old ranges are overwritten only now because the loop above still needed them to
            // spot siblings out of order.
            childStart.resize(size_t(held) + 1);
            for (uint64_t j = 0; j <= held; ++j)
                childStart[j] = level.next(j);
        }
    }

    // Each order in the order of its words.
    for (int n = 2; n <= order; ++n) {
        TrieLmOrder& entries = m.orders[size_t(n) - 1];
        size_t const count = entries.prob.size();
        std::vector<uint32_t> rank(count);
        std::iota(rank.begin(), rank.end(), 0u);
        auto key = [&](uint32_t e) { return &entries.words[size_t(e) * size_t(n)]; };
        // Here the largest id sets the width. With 100000 words an id takes 17 bits, so three
        // words fill 51 bits and are packed, while four would need 68 and go to the comparing
        // sort.
        unsigned const idBits = BitsFor(uint32_t(words - 1));
        if (uint64_t(idBits) * uint64_t(n) <= 64) {
            // The words packed into one number keep their order.
            std::vector<std::pair<uint64_t, uint32_t>> packed(count);
            for (uint32_t e = 0; e < count; ++e) {
                uint64_t k = 0;
                for (int i = 0; i < n; ++i)
                    k = (idBits ? k << idBits : 0) | key(e)[i];
                packed[e] = {k, e};
            }
            std::sort(packed.begin(), packed.end());
            for (size_t r = 0; r < count; ++r)
                rank[r] = packed[r].second;
        } else {
            std::sort(rank.begin(), rank.end(), [&](uint32_t a, uint32_t b) {
                return std::lexicographical_compare(key(a), key(a) + n, key(b), key(b) + n);
            });
        }
        // Equal n-grams are neighbours once sorted, so comparing each with the one before finds
        // every repeat.
        for (size_t r = 1; r < count; ++r)
            if (std::equal(key(rank[r - 1]), key(rank[r - 1]) + n, key(rank[r]))) {
                std::string text;
                for (int k = 0; k < n; ++k)
                    text += (k ? " " : "") + m.vocabulary[key(rank[r])[k]];
                return Fail(error, "the n-gram '" + text + "' twice");
            }
        TrieLmOrder sorted;
        sorted.words.resize(entries.words.size());
        sorted.prob.resize(count);
        sorted.backoff.resize(entries.backoff.size());
        for (size_t r = 0; r < count; ++r) {
            // rank[r] is the old position of the entry that comes at place r. The result goes to a
            // separate list because key still reads the old one.
            uint32_t const e = rank[r];
            std::copy_n(key(e), n, &sorted.words[r * size_t(n)]);
            sorted.prob[r] = entries.prob[e];
            if (!entries.backoff.empty()) sorted.backoff[r] = entries.backoff[e];
        }
        entries = std::move(sorted);
    }
    model = std::move(m);
    return true;
}

namespace {

// The index of the n-gram ids[0 .. n) in its order; -1 when not held.
int64_t FindNgram(TrieLm const& model, uint32_t const* ids, size_t n)
{
    // Refusing 0 keeps n - 1 from wrapping and lets TrieLmLogProb ask about an empty history.
    if (n == 0 || n > size_t(model.order)) return -1;
    TrieLmOrder const& entries = model.orders[n - 1];
    // Narrows down to the first entry not below ids, then tests it for equality. This needs the
    // list sorted by words, as ReadTrieLm leaves it.
    size_t lo = 0, hi = entries.prob.size();
    while (lo < hi) {
        size_t const mid = lo + (hi - lo) / 2;
        uint32_t const* key = &entries.words[mid * n];
        if (std::lexicographical_compare(key, key + n, ids, ids + n))
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo < entries.prob.size() && std::equal(ids, ids + n, &entries.words[lo * n]))
        return int64_t(lo);
    return -1;
}

}  // namespace

// Tries the words one after another, so the cost grows with the vocabulary. The index returned is
// the id used in the n-gram lists.
int64_t TrieLmWordId(TrieLm const& model, std::string const& word)
{
    for (size_t i = 0; i < model.vocabulary.size(); ++i)
        if (model.vocabulary[i] == word) return int64_t(i);
    return -1;
}

// Gives the base 10 logarithm of the last id's probability after the ids before it. Ids further
// back than the model's order are ignored.
double TrieLmLogProb(TrieLm const& model, std::vector<uint32_t> const& ids)
{
    if (ids.empty() || model.order < 1) return -std::numeric_limits<double>::infinity();
    size_t const used = std::min(ids.size(), size_t(model.order));
    uint32_t const* const gram = ids.data() + (ids.size() - used);
    double backoff = 0.0;
    // For a b c at order 3: if a b c is not held, the back-off of a b is added and b c tried, then
    // the back-off of b is added and c tried alone. A history that is not held adds nothing. At n
    // = 1 the history is empty and h is -1, so orders[n - 2] is not touched.
    for (size_t skip = 0; skip < used; ++skip) {
        size_t const n = used - skip;
        int64_t const e = FindNgram(model, gram + skip, n);
        if (e >= 0) return backoff + model.orders[n - 1].prob[size_t(e)];
        // The history gram[skip .. used - 1) backs off.
        int64_t const h = FindNgram(model, gram + skip, n - 1);
        if (h >= 0 && !model.orders[n - 2].backoff.empty())
            backoff += model.orders[n - 2].backoff[size_t(h)];
    }
    return -std::numeric_limits<double>::infinity();
}

void WriteArpa(TrieLm const& model, std::ostream& out)
{
    char number[64];
    // Every call fills and returns the same buffer, so a result has to be written out before the
    // next call.
    auto value = [&](double v) {
        std::snprintf(number, sizeof number, "%.4f", v);
        return number;
    };
    out << "\\data\\\n";
    // These are the numbers of entries actually held, which can be lower than the counts declared
    // in the binary file.
    for (int n = 1; n <= model.order; ++n)
        out << "ngram " << n << '=' << model.orders[size_t(n) - 1].prob.size() << '\n';
    for (int n = 1; n <= model.order; ++n) {
        TrieLmOrder const& entries = model.orders[size_t(n) - 1];
        out << "\n\\" << n << "-grams:\n";
        for (size_t e = 0; e < entries.prob.size(); ++e) {
            out << value(entries.prob[e]);
            for (int k = 0; k < n; ++k)
                out << '\t' << model.vocabulary[entries.words[e * size_t(n) + size_t(k)]];
            if (!entries.backoff.empty()) out << '\t' << value(entries.backoff[e]);
            out << '\n';
        }
    }
    out << "\n\\end\\\n";
}

}  // namespace kado_tools
