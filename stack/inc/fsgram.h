// The compiled grammar buffer of a grammar vocabulary ("SACOVR"): its
// header and sections, the check a buffer passes before any table in it is
// used, and Kado::FSGram_, the description of the grammar graph that the
// grammar models receive.
//
// Every integer is little-endian and read through memcpy: package members
// need not be aligned.  Layout version "03" marks the wide layout (16-byte
// arcs: word, next state, tag, spare int16, score); any other version the
// narrow one (8-byte arcs: uint16 word, uint16 next state, int16 score,
// uint16 tag index, followed by a tag table).
#ifndef KADO_STACK_FSGRAM_H
#define KADO_STACK_FSGRAM_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace Kado {

namespace fsg {

constexpr int kHeaderMin = 64;
constexpr int kNarrowArcBytes = 8;
constexpr int kWideArcBytes = 16;

// Header offsets.
constexpr size_t kTotalAt = 0;
constexpr size_t kMagicAt = 8;
constexpr size_t kVersionAt = 14;
constexpr size_t kHeaderAt = 16;
constexpr size_t kSizeAAt = 24;
constexpr size_t kCountAAt = 28;
constexpr size_t kSizeBAt = 32;
constexpr size_t kSizeCAt = 40;
constexpr size_t kCountCAt = 44;
constexpr size_t kSizeDAt = 48;
constexpr size_t kWordsDAt = 52;
constexpr size_t kSizeEAt = 56;

inline int32_t ReadI32(void const* p)
{
    int32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline int16_t ReadI16(void const* p)
{
    int16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline uint16_t ReadU16(void const* p)
{
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Longest walk through empty arcs a grammar may hold; the walks of the
// grammar models recurse along it.
constexpr int kMaxEmptyDepth = 1000;
// Most states one walk of the grammar models may visit from a state through
// empty arcs, every branch followed: the walks visit a state once for every
// way of reaching it, so empty arcs that fork and join again (a ladder of
// them) make the count, and the work of every lookup, grow exponentially.
constexpr int kMaxEmptyWalks = 10000;

}  // namespace fsg

// One arc as the models read it, from either layout.
struct FsgArc {
    int32_t word;
    int32_t next;
    int32_t tag;  // narrow: the tag index (resolved by FSGram_::arc)
    int16_t score;
};

class FSGram_ {
public:
    int32_t state_count = 0;
    int32_t arc_count = 0;
    int32_t tag_count = 0;  // -1 marks the wide layout
    unsigned char const* state_index = nullptr;
    unsigned char const* arcs = nullptr;
    unsigned char const* tags = nullptr;
    int32_t options = 0;
    int32_t spare[2] = {0, 0};

    bool wide() const { return tag_count < 0; }
    int32_t first_arc(int state) const { return fsg::ReadI32(state_index + size_t(state) * 4); }
    // Arc i with its tag resolved; next states of a narrow grammar can be
    // overridden by the caller's own table.
    FsgArc arc(int i) const
    {
        FsgArc a;
        if (wide()) {
            unsigned char const* p = arcs + size_t(i) * fsg::kWideArcBytes;
            a.word = fsg::ReadI32(p);
            a.next = fsg::ReadI32(p + 4);
            a.tag = fsg::ReadI32(p + 8);
            a.score = fsg::ReadI16(p + 14);
        } else {
            unsigned char const* p = arcs + size_t(i) * fsg::kNarrowArcBytes;
            a.word = fsg::ReadU16(p);
            a.next = fsg::ReadU16(p + 2);
            a.score = fsg::ReadI16(p + 4);
            int const index = fsg::ReadU16(p + 6);
            a.tag = index < tag_count ? fsg::ReadI32(tags + size_t(index) * 4) : index;
        }
        return a;
    }
    // The tag index of a narrow arc (the tag of a wide one).
    int32_t tag_index(int i) const
    {
        if (wide()) return fsg::ReadI32(arcs + size_t(i) * fsg::kWideArcBytes + 8);
        return fsg::ReadU16(arcs + size_t(i) * fsg::kNarrowArcBytes + 6);
    }
};

// What CheckGrammarBuffer found.
enum class FsgFault {
    none,
    magic,      // wrong magic or section C entries: "Invalid FSG/BGF file."
    size,       // "FSG data size is not as expected."
    structure,  // a section's contents break the layout: "Invalid FSG/BGF file."
};

// The parts of a checked buffer.
struct FsgLayout {
    bool wide = false;
    int32_t option_count = 0;
    int32_t option_word = 0;
    unsigned char const* spellings = nullptr;
    int32_t spelling_bytes = 0;  // through the N-th NUL
    int32_t word_count = 0;      // N
    FSGram_ grammar;
};

// Checks the buffer of length bytes (length < 0: unknown, which fails the
// size check): header, section sizes (summed in 64 bits), the graph (state
// index monotone within the arcs, next states below the state count,
// words at most N + 1, tag table inside the section) and the N spellings
// inside section D.  On success fills out; detail names the violation.
FsgFault CheckGrammarBuffer(void const* buffer, int64_t length, FsgLayout& out,
                            std::string* detail = nullptr);

// Whether the empty arcs of the grammar form a cycle, a chain longer than
// fsg::kMaxEmptyDepth, or walks from one state that visit more than
// fsg::kMaxEmptyWalks states; next, when given, replaces the arcs' next
// states.
bool EmptyArcsUnbounded(FSGram_ const& grammar, int32_t const* next = nullptr);

}  // namespace Kado

#endif
