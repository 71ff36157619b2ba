// The check of a compiled grammar buffer and of its empty arcs.
#include "fsgram.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace Kado {

namespace {

// Stores the reason when the caller asked for one and hands the fault straight back, so each check
// can refuse in a single return.
FsgFault Fail(FsgFault fault, std::string* detail, const char* what)
{
    if (detail) *detail = what;
    return fault;
}

}  // namespace

// Checks the buffer from the outside in: header, section sizes, then the contents of A, D and B.
// Sizes and offsets are held in 64 bits, so sums of 32-bit header fields cannot wrap past a bound.
// The layout receives pointers into the buffer, not copies, so the buffer must outlive it. Fields
// are filled as the checks go, so after a fault the layout may be half set and must not be used.
FsgFault CheckGrammarBuffer(void const* buffer, int64_t length, FsgLayout& out, std::string* detail)
{
    using namespace fsg;
    auto const* b = static_cast<unsigned char const*>(buffer);
    if (!b || length < kHeaderMin) return Fail(FsgFault::size, detail, "short header");
    if (std::memcmp(b + kMagicAt, "SACOVR", 6) != 0 || ReadI32(b + kCountCAt) > 0)
        return Fail(FsgFault::magic, detail, "magic or section C");
    // Version bytes "03" select the wide arcs; every other version is read as narrow, with a tag
    // table behind the arcs.
    out.wide = b[kVersionAt] == '0' && b[kVersionAt + 1] == '3';

    int64_t const total = ReadI32(b + kTotalAt);
    int64_t const header = ReadI32(b + kHeaderAt);
    int64_t const sizes[5] = {ReadI32(b + kSizeAAt), ReadI32(b + kSizeBAt), ReadI32(b + kSizeCAt),
                              ReadI32(b + kSizeDAt), ReadI32(b + kSizeEAt)};
    for (int64_t s : sizes)
        if (s < 0) return Fail(FsgFault::structure, detail, "negative section size");
    // The buffer may be longer than the total, and the total longer than the sections, but not the
    // reverse. Every section pointer below relies on this.
    if (header < kHeaderMin || length < total ||
        total < header + sizes[0] + sizes[1] + sizes[2] + sizes[3] + sizes[4])
        return Fail(FsgFault::size, detail, "sizes");

    unsigned char const* sectionA = b + header;
    unsigned char const* sectionB = sectionA + sizes[0];
    // The sections lie in the order A, B, C, D, E, so D is reached by stepping over B and C.
    unsigned char const* sectionD = sectionB + sizes[1] + sizes[2];
    int64_t const sizeB = sizes[1];
    int64_t const sizeD = sizes[3];

    // Section A: the option word.
    out.option_count = ReadI32(b + kCountAAt);
    out.option_word = 0;
    if (out.option_count > 0) {
        if (sizes[0] < 4) return Fail(FsgFault::structure, detail, "option word outside section A");
        out.option_word = ReadI32(sectionA);
    }

    // Section D: N spellings, each ended inside the section.
    int64_t const n = ReadI32(b + kWordsDAt);
    if (n < 0) return Fail(FsgFault::structure, detail, "negative word count");
    int64_t at = 0;
    // The cursor stands one past the last terminator. With n = 2 and the bytes "a\0bc\0" it goes
    // 0, 2, 5. Each spelling takes at least its terminator, so a huge n ends at the edge of
    // section D instead of running on.
    for (int64_t k = 0; k < n; ++k) {
        void const* end = at < sizeD ? std::memchr(sectionD + at, 0, size_t(sizeD - at)) : nullptr;
        if (!end) return Fail(FsgFault::structure, detail, "spelling runs off section D");
        at = static_cast<unsigned char const*>(end) - sectionD + 1;
    }
    out.spellings = sectionD;
    out.spelling_bytes = int32_t(at);
    out.word_count = int32_t(n);

    // Section B: the graph.
    FSGram_& g = out.grammar;
    g = FSGram_();
    if (sizeB < 4) return Fail(FsgFault::structure, detail, "no state count");
    int64_t const states = ReadI32(sectionB);
    if (states < 1) return Fail(FsgFault::structure, detail, "no states");
    // The state count takes 4 bytes and the index 4 per state. With 3 states the arc count is
    // therefore at offset 16 and the arcs start at 20.
    int64_t pos = 4 + 4 * states;
    if (pos + 4 > sizeB) return Fail(FsgFault::structure, detail, "state index outside section B");
    int64_t const arcs = ReadI32(sectionB + pos);
    if (arcs < 0) return Fail(FsgFault::structure, detail, "negative arc count");
    int64_t const arcBytes = out.wide ? kWideArcBytes : kNarrowArcBytes;
    int64_t const arcsAt = pos + 4;
    pos = arcsAt + arcs * arcBytes;
    if (pos > sizeB) return Fail(FsgFault::structure, detail, "arcs outside section B");
    int64_t tagsAt = 0;
    // Stays -1 for wide arcs; LM_Caller::Define_Vocab picks the model type by this sign.
    int64_t tagCount = -1;
    if (!out.wide) {
        if (pos + 4 > sizeB) return Fail(FsgFault::structure, detail, "no tag count");
        tagCount = ReadI32(sectionB + pos);
        tagsAt = pos + 4;
        if (tagCount < 0 || tagsAt + 4 * tagCount > sizeB)
            return Fail(FsgFault::structure, detail, "tags outside section B");
    }
    int64_t previous = 0;
    // A state's arcs run from its own index entry to the next one, so entries that never fall and
    // never pass the arc count rule out negative or overlong ranges.
    for (int64_t s = 0; s < states; ++s) {
        int64_t const first = ReadI32(sectionB + 4 + 4 * s);
        if (first < previous || first > arcs)
            return Fail(FsgFault::structure, detail, "state index not monotone within the arcs");
        previous = first;
    }
    // The grammar is filled in before its arcs are checked because g.arc() reads through these
    // fields.
    g.state_count = int32_t(states);
    g.arc_count = int32_t(arcs);
    g.tag_count = int32_t(tagCount);
    g.state_index = sectionB + 4;
    g.arcs = sectionB + arcsAt;
    g.tags = out.wide ? nullptr : sectionB + tagsAt;
    g.options = 0;
    for (int64_t i = 0; i < arcs; ++i) {
        FsgArc const a = g.arc(int(i));
        if (a.next < 0 || a.next >= states)
            return Fail(FsgFault::structure, detail, "next state outside the grammar");
        // Word 0 marks an empty arc; the highest number accepted is one above the count of
        // spellings.
        if (a.word < 0 || a.word > n + 1)
            return Fail(FsgFault::structure, detail, "word outside the grammar");
    }
    return FsgFault::none;
}

// Walks the empty arcs depth first on its own stack, so a long chain costs heap rather than call
// stack. True means a cycle, a chain that is too long or too many visits from one state. The
// recursive walks of LM_FSG keep no visited marks and rely on this answer to end in reasonable
// time. When next is given, it replaces the arc targets, indexed by arc.
bool EmptyArcsUnbounded(FSGram_ const& g, int32_t const* next)
{
    int const states = g.state_count;
    if (states <= 0) return false;
    // depth[s]: 0 unvisited, -1 on the walk, else 1 + the longest empty
    // chain from s.
    std::vector<int32_t> depth(size_t(states), 0);
    // walks[s]: the states a walk from s visits, s included, saturated just
    // above the bound.
    std::vector<int32_t> walks(size_t(states), 0);
    std::vector<std::pair<int32_t, int32_t>> walk;  // state, next arc to try
    // The last state has no following index entry, so its arcs end at the arc count.
    auto arcEnd = [&](int s) { return s + 1 < states ? g.first_arc(s + 1) : g.arc_count; };
    for (int root = 0; root < states; ++root) {
        if (depth[size_t(root)] != 0) continue;
        depth[size_t(root)] = -1;
        walk.push_back({root, g.first_arc(root)});
        while (!walk.empty()) {
            auto& top = walk.back();
            int const s = top.first;
            int const end = arcEnd(s);
            bool descended = false;
            while (top.second < end) {
                // The cursor moves on before any descent, so the walk resumes at the following arc
                // when it comes back to this state.
                int const i = top.second++;
                FsgArc const a = g.arc(i);
                if (a.word != 0) continue;
                int const to = next ? next[i] : a.next;
                if (to < 0 || to >= states) continue;
                int32_t const d = depth[size_t(to)];
                if (d == -1) return true;  // a cycle
                if (d == 0) {
                    depth[size_t(to)] = -1;
                    // The push may move the stack's storage and leave top dangling, so the loop is
                    // left at once and top is fetched anew.
                    walk.push_back({to, g.first_arc(to)});
                    descended = true;
                    break;
                }
            }
            if (descended) continue;
            // Every empty arc of s is done: its depth and its walks.
            int32_t best = 0;
            int64_t visited = 1;
            for (int i = g.first_arc(s); i < end; ++i) {
                FsgArc const a = g.arc(i);
                if (a.word != 0) continue;
                int const to = next ? next[i] : a.next;
                if (to < 0 || to >= states) continue;
                if (depth[size_t(to)] > best) best = depth[size_t(to)];
                // Shared targets count once per route, so a row of diamonds doubles the count at
                // each layer; the cap keeps it from overflowing. A state with two empty arcs to
                // two plain states gets 1 + 1 + 1 = 3 walks and depth 2.
                visited = std::min<int64_t>(visited + walks[size_t(to)], fsg::kMaxEmptyWalks + 1);
            }
            depth[size_t(s)] = best + 1;
            walks[size_t(s)] = int32_t(visited);
            if (best + 1 > fsg::kMaxEmptyDepth || visited > fsg::kMaxEmptyWalks) return true;
            walk.pop_back();
        }
    }
    return false;
}

}  // namespace Kado
