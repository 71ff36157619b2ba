// The compiled grammar graph: the checked reader of compiled images, and
// the writers, builders and printers of a grammar compiler.
#include "ArcGraph.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "chunkalloc.h"
#include "logger_kado.h"
#include "printf_kado.h"
#include "tehash.h"

namespace Kado {

namespace {

// The three magics are eight characters each, and the readers compare exactly eight bytes, without
// the closing NUL. A new magic has to keep that length.
char const kMagicCompressed[] = "VITIMCMP";
char const kMagicGarbage[] = "VITIMGM0";
char const kMagicExchange[] = "VITIMAGE";
char const kBadMagic[] = "Invalid graph format, \"VITIMCMP\" header not found(commpressed format)";
// The one text for every refusal in the exchange-form readers. It travels in a std::runtime_error,
// whereas the compressed reader reports through fail() with a reason of its own.
char const kInvalidStream[] = "ArcGraph:Invalid format";
// Used for the text of the epsilon lexeme, and printed by print_fsm for plain arcs between two
// null states.
char const kEpsilon[] = "<epsilon>";

// Appends native-order values to a byte buffer.
class ByteSinkS {
public:
    explicit ByteSinkS(std::vector<char>& out) : outM(out) {}
    // Appends n raw bytes in the machine's own order, with no padding or alignment between values.
    // A section's position therefore follows from the sizes written before it.
    void bytes(void const* p, size_t n)
    {
        char const* c = static_cast<char const*>(p);
        outM.insert(outM.end(), c, c + n);
    }
    void i32(int32_t v) { bytes(&v, 4); }
    void u16(uint16_t v) { bytes(&v, 2); }
    void f32(float v) { bytes(&v, 4); }
    // An integer in big-endian order.
    void be32(int32_t v)
    {
        // Shifting an unsigned copy gives the same four bytes on any host and is defined for
        // negative values too. The value 258 becomes 00 00 01 02.
        uint32_t const u = static_cast<uint32_t>(v);
        unsigned char const b[4] = {
            static_cast<unsigned char>(u >> 24), static_cast<unsigned char>(u >> 16),
            static_cast<unsigned char>(u >> 8), static_cast<unsigned char>(u)};
        bytes(b, 4);
    }
    // Fills a block of exactly kTextSize bytes: the resize pads a shorter text with NULs and would
    // cut a longer one. Readers find the header counts right behind the block, so its size may not
    // depend on the text.
    void text_block(char const* text)
    {
        size_t const start = outM.size();
        bytes(text, std::strlen(text));
        outM.resize(start + ArcGraph::kTextSize, '\0');
    }
    size_t size() const { return outM.size(); }

private:
    std::vector<char>& outM;
};

// Reads an exchange-form stream held in memory; any short read throws.
class StreamReaderS {
public:
    // Looks into the caller's bytes without copying them, so the buffer has to outlive the reader.
    StreamReaderS(unsigned char const* p, size_t n) : pM(p), endM(p + n) {}
    int64_t left() const { return endM - pM; }
    unsigned char const* take(int64_t n)
    {
        // The test comes before the position moves, so a throw leaves the reader where it was.
        // Comparing n with the bytes left avoids forming a pointer past the end.
        if (n < 0 || n > left()) throw std::runtime_error(kInvalidStream);
        unsigned char const* const p = pM;
        pM += n;
        return p;
    }
    int32_t i32() { return LoadI32(take(4)); }
    // A count of elements of size bytes each, bounded by the bytes left.
    int32_t count(int64_t size)
    {
        // The product is taken in 64 bits because size is int64_t, so a large count cannot wrap. A
        // count of 1000 with size 12 and only 500 bytes left throws here, before vec allocates
        // anything.
        int32_t const n = i32();
        if (n < 0 || n * size > left()) throw std::runtime_error(kInvalidStream);
        return n;
    }
    template <class T>
    void vec(KadoLx::vector<T>& v, int32_t n)
    {
        // The bytes are taken first, so a count beyond the stream throws while v still has its old
        // content. The elements are copied as they lie, which makes the stream's record layout
        // that of T in memory.
        unsigned char const* const p = take(static_cast<int64_t>(n) * sizeof(T));
        v.clear();
        if (n > 0) {
            // This vector reports a failed resize by a nonzero result and not by throwing. The
            // result is turned into bad_alloc so that the readers have one way of failing.
            if (v.resize(static_cast<size_t>(n)) != 0) throw std::bad_alloc();
            std::memcpy(v.data(), p, static_cast<size_t>(n) * sizeof(T));
        }
    }

private:
    unsigned char const* pM;
    unsigned char const* endM;
};

unsigned char const* BytesOfS(void const* p) { return static_cast<unsigned char const*>(p); }

}  // namespace

// Hashes a list by summing its length, the two zero words and the fields of its arcs, all wrapping
// at 32 bits. The sum ignores the order of the arcs, so reordered lists share a bucket and equal()
// tells them apart. Equal lists get equal hashes as long as their zero words agree, which is why
// build_forward_lex_hash clears them.
uint32_t LeafGraphBuildState::hash_of(LeafGraphBuildState const& r)
{
    uint32_t h = static_cast<uint32_t>(r.n) + static_cast<uint32_t>(r.zero[0]) +
                 static_cast<uint32_t>(r.zero[1]);
    for (int32_t i = 0; i < r.n; ++i) {
        uint32_t cost;
        // The cost enters by its bit pattern, matching the bytewise comparison in equal(). Costs
        // of 0.0 and -0.0 thus count as different in both places.
        std::memcpy(&cost, &r.arcs[i].cost, 4);
        h += static_cast<uint32_t>(r.arcs[i].target) + static_cast<uint32_t>(r.arcs[i].lexeme) +
             cost;
    }
    return h;
}

// Compares the arcs byte by byte and in order. Lists with the same arcs in another order stay
// separate records, which costs space but changes no result.
bool LeafGraphBuildState::equal(LeafGraphBuildState const& a, LeafGraphBuildState const& b)
{
    return a.n == b.n &&
           std::memcmp(a.arcs, b.arcs, sizeof(GraphArc) * static_cast<size_t>(a.n)) == 0;
}

// Starts without a graph: all views are null and the counts zero until init or read_raw_float
// supplies one. The value -1 in sinkStateM and garbageLexemeM means there is none, since 0 is a
// valid number for a state or a lexeme.
ArcGraph::ArcGraph()
    : nstatesM(0),
      nnullM(0),
      narcsM(0),
      narcbytesM(0),
      nfinalsM(0),
      startStateM(0),
      reservedM(0),
      flexBytesM(0),
      verboseM(0),
      arcStreamV(nullptr),
      cursorM(nullptr),
      stateOffsetsV(nullptr),
      finalsV(nullptr),
      costsV(nullptr),
      cursorStateM(0),
      sinkStateM(-1),
      nFlexArcsM(0),
      flexArcsV(nullptr),
      flexCountsV(nullptr),
      flexStartsV(nullptr),
      forwardLexAddedM(0),
      epsilonSpellingM(kEpsilon),
      epsilonLexemeM(0),
      garbageLexemeM(-1),
      arcBeginM(0, this),
      arcEndM(0, this),
      spellingBufferM(256, '\0'),
      fStreamWordExitM(false),
      nReentryStatesM(0),
      reentryStatesV(nullptr),
      nReentryOffsetsM(0),
      reentryOffsetsV(nullptr)
{}

ArcGraph::~ArcGraph() {}

// Records the reason in errorM and returns false, so that a failing step can be written as one
// return statement.
bool ArcGraph::fail(std::string const& text)
{
    KADO_SET_ERROR(errorM, text, errorGenericE);
    return false;
}

namespace {

// What the checks of an image learn on their way: the header's counts and
// where each section starts.
struct ImageLayoutS {
    // True for the garbage-model magic. Such an image carries two re-entry tables and a garbage
    // lexeme behind its vocabulary block, which LocateGarbageTablesS then reads.
    bool garbage = false;
    int32_t nstates = 0;
    int32_t nnull = 0;
    int32_t narcbytes = 0;
    int32_t nfinals = 0;
    int32_t start = 0;
    int64_t n = 0;  // all states, emitting and null
    int64_t offsetsAt = 0;
    int64_t finalsAt = 0;
    int64_t costsAt = 0;
    int32_t flexRecords = 0;
    int64_t flexAt = 0;
    int64_t flexTableAt[2] = {0, 0};  // the counts, then the starts, of each null state
    int32_t vocabLength = 0;
    int64_t vocabAt = 0;
    // Filled by validate from the vocabulary block once that block has passed its own check. The
    // range tests for labels, forward lexemes and the garbage lexeme depend on it and have to run
    // later.
    int32_t lexemes = 0;
    int32_t reentryStates = 0;
    int64_t reentryAt = 0;
    int32_t reentryOffsets = 0;
    int64_t reoffsetsAt = 0;
    int32_t garbageLexeme = -1;
    int64_t maxExternalTarget = -1;  // highest target of an external arc

    // States are numbered with the emitting ones first and the null ones after them. With nstates
    // 3 and nnull 2, states 0 to 2 are emitting, 3 and 4 are null, and 5 is neither.
    bool is_null(int64_t s) const { return s >= nstates && s < n; }
};

// A read position in an image; each section is checked against the size
// before it is read.
class ImageCursorS {
public:
    ImageCursorS(unsigned char const* p, int64_t size, int64_t pos) : pM(p), sizeM(size), posM(pos)
    {}
    // True when bytes more lie within the image.
    bool fits(int64_t bytes) const { return bytes >= 0 && posM + bytes <= sizeM; }
    // Reads without testing the bounds; fits(4) has to have answered true at the same position.
    int32_t word() const { return LoadI32(pM + posM); }
    int64_t pos() const { return posM; }
    void skip(int64_t bytes) { posM += bytes; }

private:
    unsigned char const* pM;
    int64_t sizeM;
    int64_t posM;
};

// The steps below answer null, or why the image is refused.

// The magic and the header's counts.
char const* ReadHeaderS(unsigned char const* p, int64_t size, ImageLayoutS& image)
{
    // The length is tested before the magic is compared, and tested again for the full header
    // before the first count is loaded.
    if (size < 8) return "Invalid graph image: shorter than its magic";
    if (std::memcmp(p, kMagicCompressed, 8) == 0)
        image.garbage = false;
    else if (std::memcmp(p, kMagicGarbage, 8) == 0)
        image.garbage = true;
    else
        return kBadMagic;
    if (size < ArcGraph::kArcStreamOffset) return "Invalid graph image: header truncated";
    image.nstates = LoadI32(p + 1024);
    image.nnull = LoadI32(p + 1028);
    image.narcbytes = LoadI32(p + 1036);
    image.nfinals = LoadI32(p + 1040);
    image.start = LoadI32(p + 1044);
    if (image.nstates < 0 || image.nnull < 0 || image.nfinals < 0)
        return "Invalid graph image: negative state or final count";
    // The sum is taken in 64 bits, since two valid 32-bit counts can exceed the 32-bit range
    // together. Two counts of 1500000000 give 3000000000 here and are refused by the next test,
    // where a 32-bit sum would have wrapped.
    image.n = static_cast<int64_t>(image.nstates) + image.nnull;
    if (image.n >= ArcGraph::kMaxStates) return "Invalid graph image: too many states";
    // compress pads the arc stream to a multiple of 4. The tables behind it consist of 4-byte
    // words and so keep a common alignment within the image.
    if (image.narcbytes < 0 || image.narcbytes % 4 != 0)
        return "Invalid graph image: arc stream length not a multiple of 4";
    return nullptr;
}

// The sections from the arc stream to the lexical vocabulary's block.
char const* LocateSectionsS(unsigned char const* p, int64_t size, ImageLayoutS& image)
{
    // The image has no directory: each section starts where the one before it ends. The order of
    // the steps below is therefore the file format itself, and init and compress have to follow
    // the same order.
    ImageCursorS at(p, size, ArcGraph::kArcStreamOffset + static_cast<int64_t>(image.narcbytes));
    if (!at.fits(4)) return "Invalid graph image: arc stream past the end of the image";
    // Steps over the count word that compress writes before the state offsets. The length of the
    // table is taken from the header's state counts instead.
    at.skip(4);
    image.offsetsAt = at.pos();
    // One entry more than there are states: a state's arcs run from its own offset to the next
    // one, so the last state needs an end as well.
    if (!at.fits(4 * (image.n + 1))) return "Invalid graph image: state offsets truncated";
    at.skip(4 * (image.n + 1));
    // The leading 4 is the count word in front of the table. The final states and their costs have
    // the same size, so this length serves for both sections.
    int64_t const finalBytes = 4 + 4 * static_cast<int64_t>(image.nfinals);
    if (!at.fits(finalBytes)) return "Invalid graph image: final states truncated";
    image.finalsAt = at.pos() + 4;
    at.skip(finalBytes);
    if (!at.fits(finalBytes)) return "Invalid graph image: final costs truncated";
    image.costsAt = at.pos() + 4;
    at.skip(finalBytes);
    if (!at.fits(4)) return "Invalid graph image: forward-lexeme count truncated";
    image.flexRecords = at.word();
    at.skip(4);
    // A record has 8 bytes: a word that packs cost and lexeme, and the target state.
    if (image.flexRecords < 0 || !at.fits(8 * static_cast<int64_t>(image.flexRecords)))
        return "Invalid graph image: forward-lexeme records truncated";
    image.flexAt = at.pos();
    at.skip(8 * static_cast<int64_t>(image.flexRecords));
    for (int64_t& tableAt : image.flexTableAt) {
        if (!at.fits(4)) return "Invalid graph image: forward-lexeme table truncated";
        // Both tables are indexed by the state number less nstates, so they need exactly one entry
        // for each null state.
        if (at.word() != image.nnull)
            return "Invalid graph image: forward-lexeme table size differs from nnull";
        at.skip(4);
        if (!at.fits(4 * static_cast<int64_t>(image.nnull)))
            return "Invalid graph image: forward-lexeme table truncated";
        tableAt = at.pos();
        at.skip(4 * static_cast<int64_t>(image.nnull));
    }
    if (!at.fits(4)) return "Invalid graph image: vocabulary length truncated";
    image.vocabLength = at.word();
    at.skip(4);
    // Only the extent of the block is settled here; its content is examined in validate by
    // LexVocabAPI::check.
    if (image.vocabLength < 0 || !at.fits(image.vocabLength))
        return "Invalid graph image: vocabulary block past the end of the image";
    image.vocabAt = at.pos();
    return nullptr;
}

// The garbage model's tables after the vocabulary: the re-entry states and
// offsets, each a count word and that many 4-byte entries, and the garbage
// lexeme.
char const* LocateGarbageTablesS(unsigned char const* p, int64_t size, ImageLayoutS& image)
{
    ImageCursorS at(p, size, image.vocabAt + image.vocabLength);
    // Reads one count word and steps over its entries. The results go out through the references,
    // so the same steps serve both tables; false means that the table does not fit.
    auto table = [&at](int32_t& count, int64_t& tableAt) {
        if (!at.fits(4)) return false;
        count = at.word();
        at.skip(4);
        if (count < 0 || !at.fits(4 * static_cast<int64_t>(count))) return false;
        tableAt = at.pos();
        at.skip(4 * static_cast<int64_t>(count));
        return true;
    };
    if (!table(image.reentryStates, image.reentryAt))
        return "Invalid graph image: garbage re-entry states truncated";
    if (!table(image.reentryOffsets, image.reoffsetsAt))
        return "Invalid graph image: garbage re-entry offsets truncated";
    if (!at.fits(4)) return "Invalid graph image: garbage lexeme truncated";
    image.garbageLexeme = at.word();
    // The value -1 stands for a model without a garbage lexeme, and external labels are then
    // refused later on. Any other value has to be a lexeme number of this vocabulary.
    if (image.garbageLexeme != -1 &&
        (image.garbageLexeme < 0 || image.garbageLexeme >= image.lexemes))
        return "Invalid graph image: garbage lexeme out of range";
    return nullptr;
}

// What the check of the arcs needs of the layout, in locals of the loop
// over the arcs.  n is below kMaxStates (the header's check); saying so
// lets the compiler drop tests that cannot fail.
struct ArcRulesS {
    explicit ArcRulesS(ImageLayoutS const& image)
        : nstates(image.nstates),
          n(std::min<int64_t>(image.n, ArcGraph::kMaxStates - 1)),
          lexemes(static_cast<uint32_t>(image.lexemes)),
          externals(image.garbage && image.garbageLexeme != -1)
    {}
    bool is_null(int64_t s) const { return s >= nstates && s < n; }

    int64_t nstates;
    int64_t n;
    uint32_t lexemes;
    bool externals;  // external labels allowed: a garbage model with its lexeme
};

// The arcs of state s, in the stream's units [begin, end): each decoded
// within them, its target, weight and label sound, the last one ending
// them.  The highest target of an external arc goes into maxExternal.
char const* CheckArcsOfStateS(unsigned char const* stream, int64_t s, int64_t begin, int64_t end,
                              ArcRulesS const& rules, int64_t& maxExternal)
{
    // Labels are read differently for arcs that leave a null state, where they may be external
    // ones, so the kind of the source is settled once for the loop.
    bool const fromNull = rules.is_null(s);
    // Positions count 2-byte units, hence the factor 2 in each load. A state whose begin equals
    // its end has no arcs, and the loop is not entered.
    int64_t u = begin;
    while (u < end) {
        uint32_t const first = LoadU16(stream + 2 * u);
        uint32_t w;
        float weight = 0.0f;
        uint32_t label;
        // A set top bit marks the one-unit form: the state's single arc, leading to the next state
        // with weight zero and a 15-bit label. In state 7 the unit 0x8005 is an arc to state 8
        // with label 5. The full arc word is rebuilt so that the tests below serve both forms.
        if (first & 0x8000u) {
            w = static_cast<uint32_t>(s + 1) | ArcGraph::kLastArc;
            label = first & 0x7FFFu;
            u += 1;
        } else {
            if (u + 2 > end) return "Invalid graph image: arc runs past its state";
            // The high half comes first, because its top bit is what separates this form from the
            // one-unit form.
            w = (first << 16) | LoadU16(stream + 2 * (u + 1));
            u += 2;
            if (!(w & ArcGraph::kNoWeight)) {
                if (u + 2 > end) return "Invalid graph image: arc runs past its state";
                // Present only when kNoWeight is clear. The weight is stored with its low half
                // first, unlike the arc word and a long label, which is the order compress writes.
                weight = LoadF32(stream + 2 * u);
                u += 2;
            }
            if (u + 1 > end) return "Invalid graph image: arc runs past its state";
            uint32_t const l = LoadU16(stream + 2 * u);
            // A label below 32768 takes one unit with the top bit set; others take two, high half
            // first. Label 40000 is 0x9C40 and is stored as 0x0000 then 0x9C40, so the clear top
            // bit of the first unit announces the second.
            if (l & 0x8000u) {
                label = l & 0x7FFFu;
                u += 1;
            } else {
                if (u + 2 > end) return "Invalid graph image: arc runs past its state";
                label = (l << 16) | LoadU16(stream + 2 * (u + 1));
                u += 2;
            }
        }
        if (w & 0x80000000u) return "Invalid graph image: arc word with bit 31 set";
        int64_t const target = w & ArcGraph::kTargetMask;
        if (target >= rules.n) return "Invalid graph image: arc target out of range";
        if (!std::isfinite(weight)) return "Invalid graph image: arc weight not finite";
        // The external bit has a meaning only on arcs that leave null states, so the source is
        // tested along with the label.
        if (fromNull && (label & ArcGraph::kExternalLabel)) {
            if (!rules.externals)
                return "Invalid graph image: external label without a garbage model";
            // Requiring a higher null state keeps external arcs inside the same ascending order as
            // the other arcs between null states.
            if (!rules.is_null(target) || target <= s)
                return "Invalid graph image: external arc not to a higher null state";
            // Kept for CheckReentryTablesS, which must know that the offset table reaches the
            // highest of these targets.
            maxExternal = std::max(maxExternal, target);
        } else if (rules.is_null(target)) {
            // The label of an arc into a null state is a lexeme, and the value equal to the lexeme
            // count stands for epsilon. With 100 lexemes, 0 to 99 are words, 100 is epsilon and
            // 101 is refused.
            if (label > rules.lexemes) return "Invalid graph image: lexeme label out of range";
            // Arcs between null states lead strictly upwards, so no loop can consist of null
            // states alone. An arc from a null state to itself is refused as well.
            if (fromNull && target <= s)
                return "Invalid graph image: null states not in topological order";
        }
        if (w & ArcGraph::kLastArc) {
            // The walkers stop at the last-arc flag and do not look at the offsets, so the flag
            // has to fall exactly on the end that the offset table gives. This test catches a flag
            // that comes too early, and the one below catches a missing flag.
            if (u != end) return "Invalid graph image: arcs after the last arc";
            break;
        }
        if (u >= end) return "Invalid graph image: state without a last arc";
    }
    return nullptr;
}

// The start state, the state offset table and the arcs of every state.
char const* CheckStateArcsS(unsigned char const* p, ImageLayoutS& image)
{
    if (!image.is_null(image.start)) return "Invalid graph image: start state is not a null state";
    unsigned char const* const offsets = p + image.offsetsAt;
    unsigned char const* const stream = p + ArcGraph::kArcStreamOffset;
    // The offsets count 2-byte units while the header gives bytes. An arc stream of 12 bytes
    // allows offsets from 0 to 6.
    int64_t const streamUnits = image.narcbytes / 2;
    // Testing the first offset for a negative value is enough, because the loop requires every
    // later one to be no smaller than its predecessor.
    if (LoadI32(offsets) < 0) return "Invalid graph image: negative state offset";
    ArcRulesS const rules(image);
    int64_t maxExternal = -1;
    for (int64_t s = 0; s < rules.n; ++s) {
        int64_t const begin = LoadI32(offsets + 4 * s);
        int64_t const end = LoadI32(offsets + 4 * (s + 1));
        if (end < begin) return "Invalid graph image: decreasing state offsets";
        // Tested before the arcs are decoded, since CheckArcsOfStateS keeps within its end and
        // takes that end as given.
        if (end > streamUnits) return "Invalid graph image: state offset past the arc stream";
        if (char const* why = CheckArcsOfStateS(stream, s, begin, end, rules, maxExternal))
            return why;
    }
    image.maxExternalTarget = maxExternal;
    return nullptr;
}

// Final states: null states in ascending order, with finite costs.
char const* CheckFinalsS(unsigned char const* p, ImageLayoutS const& image)
{
    for (int64_t i = 0; i < image.nfinals; ++i) {
        int32_t const f = LoadI32(p + image.finalsAt + 4 * i);
        if (!image.is_null(f)) return "Invalid graph image: final state is not a null state";
        // Equal neighbours are refused too. The strict order is what lets find_final_state search
        // by halving.
        if (i > 0 && f <= LoadI32(p + image.finalsAt + 4 * (i - 1)))
            return "Invalid graph image: final states not ascending";
        if (!std::isfinite(LoadF32(p + image.costsAt + 4 * i)))
            return "Invalid graph image: final cost not finite";
    }
    return nullptr;
}

// The run of forward-lexeme records of every null state: within the
// records, sorted by lexeme, each lexeme in range and into a null state.
char const* CheckForwardLexemesS(unsigned char const* p, ImageLayoutS const& image)
{
    for (int64_t k = 0; k < image.nnull; ++k) {
        int64_t const count = LoadI32(p + image.flexTableAt[0] + 4 * k);
        int64_t const first = LoadI32(p + image.flexTableAt[1] + 4 * k);
        // A state without forward lexemes has count 0, and its start is not examined;
        // find_forward_lexeme returns before using it.
        if (count == 0) continue;
        // The sum is formed in 64 bits, so a large start and count cannot wrap to a small end.
        if (count < 0 || first < 0 || first + count > image.flexRecords)
            return "Invalid graph image: forward-lexeme run past the records";
        uint32_t previous = 0;
        for (int64_t r = first; r < first + count; ++r) {
            // The low 24 bits hold the lexeme and the top 8 the encoded cost, so only the lexeme
            // takes part in the tests of order and range.
            uint32_t const lexeme = LoadU32(p + image.flexAt + 8 * r) & 0xFFFFFFu;
            int32_t const target = LoadI32(p + image.flexAt + 8 * r + 4);
            if (lexeme >= static_cast<uint32_t>(image.lexemes))
                return "Invalid graph image: forward lexeme out of range";
            // Equal neighbours are allowed: a lexeme can leave a state by several paths and then
            // has several records in the run.
            if (r > first && lexeme < previous)
                return "Invalid graph image: forward-lexeme run not sorted";
            if (!image.is_null(target))
                return "Invalid graph image: forward lexeme into an emitting state";
            previous = lexeme;
        }
    }
    return nullptr;
}

// The garbage model's re-entry states are null states, its offsets ascend
// within the states, and every external arc's target has them.
char const* CheckReentryTablesS(unsigned char const* p, ImageLayoutS const& image)
{
    // For an image without garbage tables both counts are 0 and maxExternalTarget is -1, so all
    // the tests here pass without reading anything.
    for (int64_t i = 0; i < image.reentryStates; ++i)
        if (!image.is_null(LoadI32(p + image.reentryAt + 4 * i)))
            return "Invalid graph image: re-entry state is not a null state";
    for (int64_t i = 0; i < image.reentryOffsets; ++i) {
        int32_t const v = LoadI32(p + image.reoffsetsAt + 4 * i);
        // An offset may equal the number of re-entry states, because it can be the end of a run as
        // well as the start of one.
        if (v < 0 || v > image.reentryStates ||
            (i > 0 && v < LoadI32(p + image.reoffsetsAt + 4 * (i - 1))))
            return "Invalid graph image: re-entry offsets out of order";
    }
    // The run of a target t lies between the offsets t and t + 1, so both have to exist. An
    // external arc to state 9 needs at least 11 offsets.
    if (image.maxExternalTarget >= 0 && image.maxExternalTarget + 1 >= image.reentryOffsets)
        return "Invalid graph image: external target without re-entry offsets";
    return nullptr;
}

}  // namespace

// Every check of an image, in one pass over it; nothing is laid before all
// of them passed.
bool ArcGraph::validate(unsigned char const* p, int64_t size)
{
    ImageLayoutS image;
    char const* why = ReadHeaderS(p, size, image);
    if (!why) why = LocateSectionsS(p, size, image);
    if (why) return fail(why);
    std::string vocabulary;
    // The vocabulary has to pass before the lexeme count is read from its byte 12. That count in
    // turn has to be known before the garbage lexeme and the arc labels are tested.
    if (!LexVocabAPI::check(p + image.vocabAt, image.vocabLength, vocabulary))
        return fail("Invalid graph image: " + vocabulary);
    image.lexemes = LoadI32(p + image.vocabAt + 12);
    // The first failure ends the chain: each later step runs only while why is still null, as it
    // relies on what the earlier ones established.
    if (image.garbage) why = LocateGarbageTablesS(p, size, image);
    if (!why) why = CheckStateArcsS(p, image);
    if (!why) why = CheckFinalsS(p, image);
    if (!why) why = CheckForwardLexemesS(p, image);
    if (!why) why = CheckReentryTablesS(p, image);
    return !why || fail(why);
}

// Lets go of the image and the vocabulary but leaves the header counts and the owned vectors
// alone. Both readers overwrite the counts right after calling it.
void ArcGraph::clear_views()
{
    arcStreamV = cursorM = stateOffsetsV = finalsV = costsV = nullptr;
    flexArcsV = flexCountsV = flexStartsV = nullptr;
    reentryStatesV = reentryOffsetsV = nullptr;
    nFlexArcsM = nReentryStatesM = nReentryOffsetsM = 0;
    lexVocabM.reset();
    lexVocabImageM.reset();
    sinkStateM = -1;
    garbageLexemeM = -1;
}

// Lays the graph over a compressed image without copying it. The views point into the caller's
// memory, which has to stay in place and unchanged for as long as the graph is used.
bool ArcGraph::init(char const* image, int size)
{
    unsigned char const* const p = BytesOfS(image);
    if (p == nullptr || size < 0) return fail("Invalid graph image: no image");
    // Validation runs before clear_views, so a refused image leaves an earlier graph usable and
    // changes only the recorded error.
    if (!validate(p, size)) return false;
    clear_views();
    nstatesM = LoadI32(p + 1024);
    nnullM = LoadI32(p + 1028);
    narcsM = LoadI32(p + 1032);
    narcbytesM = LoadI32(p + 1036);
    nfinalsM = LoadI32(p + 1040);
    startStateM = LoadI32(p + 1044);
    reservedM = LoadI32(p + 1048);
    flexBytesM = LoadI32(p + 1052);
    int64_t const n = static_cast<int64_t>(nstatesM) + nnullM;

    arcStreamV = p + kArcStreamOffset;
    cursorM = arcStreamV;
    // From here q follows the layout of LocateSectionsS without testing anything again, so a
    // change to either has to be made in both. The added 4s step over the count words in front of
    // the tables.
    unsigned char const* q = arcStreamV + narcbytesM + 4;
    stateOffsetsV = q;
    q += 4 * (n + 1) + 4;
    finalsV = q;
    q += 4 * static_cast<int64_t>(nfinalsM) + 4;
    costsV = q;
    // No 4 is added this time, because the next word, the number of forward-lexeme records, is
    // read and not skipped.
    q += 4 * static_cast<int64_t>(nfinalsM);
    nFlexArcsM = LoadI32(q);
    flexArcsV = q + 4;
    q += 4 + 8 * static_cast<int64_t>(nFlexArcsM);
    flexCountsV = q + 4;
    q += 4 + 4 * static_cast<int64_t>(nnullM);
    flexStartsV = q + 4;
    q += 4 + 4 * static_cast<int64_t>(nnullM);
    int32_t const vocabLength = LoadI32(q);
    lexVocabM.reset(new LexVocabAPI(q + 4));
    q += 4 + static_cast<int64_t>(vocabLength);

    // The garbage tables exist only under this magic. In other images the counts stay 0 and the
    // lexeme -1, as clear_views set them.
    if (std::memcmp(p, kMagicGarbage, 8) == 0) {
        nReentryStatesM = LoadI32(q);
        reentryStatesV = q + 4;
        q += 4 + 4 * static_cast<int64_t>(nReentryStatesM);
        nReentryOffsetsM = LoadI32(q);
        reentryOffsetsV = q + 4;
        q += 4 + 4 * static_cast<int64_t>(nReentryOffsetsM);
        garbageLexemeM = LoadI32(q);
        lexVocabM->set_garbage_lexeme(garbageLexemeM);
    }

    sinkStateM = -1;
    // Epsilon has no entry in the vocabulary; its number is the first one after the real lexemes.
    epsilonLexemeM = lexVocabM->lexeme_count();
    // A sink is a single final state that is also the last state and has no arcs, which shows as
    // two equal offsets. With 50 states this means final state 49 and equal entries 49 and 50. The
    // test reads through the views, so they have to be laid first.
    if (nfinalsM == 1 && final_state(0) == n - 1 && state_offset(n - 1) == state_offset(n)) {
        sinkStateM = final_state(0);
        KADO_TRACE(*getLogger(), DEBUG, FormatStringG("ArcGraph: sink state: %d", sinkStateM));
    }
    return true;
}

// Returns the position of the state among the final states, which is also the index of its final
// cost, or -1 when the state is not final.
int32_t ArcGraph::find_final_state(int32_t state) const
{
    if (!is_null_state(state) || nfinalsM <= 0) return -1;
    int32_t lo = 0, hi = nfinalsM - 1;
    if (state < final_state(lo) || state > final_state(hi)) return -1;
    if (state == final_state(lo)) return lo;
    if (state == final_state(hi)) return hi;
    // Both ends are known not to match, so the state lies strictly between them, and the search
    // ends when no entry is left there. For finals 10, 14, 20 and state 16, mid is 1 and 14 is too
    // small; then mid is 2, equal to hi, and the answer is -1.
    for (;;) {
        int32_t const mid = lo + (hi - lo + 1) / 2;
        if (mid == lo || mid == hi) return -1;
        int32_t const f = final_state(mid);
        if (f == state) return mid;
        if (f > state)
            hi = mid;
        else
            lo = mid;
    }
}

// Looks up the null state reached from state by a word, searching the state's sorted run by
// halving. It returns 1 with next and cost set, or 0 with both left as they were.
int ArcGraph::find_forward_lexeme(int32_t lexeme, int32_t state, int32_t& next,
                                  vSTAT_TYPE& cost) const
{
    KADO_ASSERT(state >= nstatesM && state < nnullM + nstatesM);
    int32_t const k = state - nstatesM;
    int32_t const n = flex_count(k);
    if (n <= 0) return 0;
    int32_t lo = flex_start(k), hi = lo + n - 1;
    auto lexemeAt = [&](int32_t r) {
        return static_cast<int32_t>(flex_record(r).word0 & 0xFFFFFFu);
    };
    int32_t hit;
    // A lexeme outside the run is turned away after two reads. The ends are compared first because
    // the loop below assumes that neither of them matches.
    if (lexeme < lexemeAt(lo) || lexeme > lexemeAt(hi)) return 0;
    if (lexeme == lexemeAt(lo)) {
        hit = lo;
    } else if (lexeme == lexemeAt(hi)) {
        hit = hi;
    } else {
        for (;;) {
            int32_t const mid = lo + ((hi - lo) + 1) / 2;
            if (mid == lo || mid == hi) return 0;
            int32_t const l = lexemeAt(mid);
            // The first record hit is taken. When a lexeme has several records in the run, which
            // of them is found depends on their positions.
            if (l == lexeme) {
                hit = mid;
                break;
            }
            if (l > lexeme)
                hi = mid;
            else
                lo = mid;
        }
    }
    FLexArc const rec = flex_record(hit);
    next = rec.target;
    // The cost comes back from its 8-bit form, so it is the value encode_cost could hold and not
    // the exact sum along the path.
    cost = decode_cost(rec.word0);
    return 1;
}

bool ArcGraph::is_complete_final(int32_t state) const
{
    KADO_ASSERT(state >= nstatesM && state < nnullM + nstatesM);
    int32_t const k = state - nstatesM;
    int32_t const n = flex_count(k);
    // States without forward lexemes, or with more than ten of them, are answered with false
    // before any record is read.
    if (n <= 0 || n > 10) return false;
    int32_t const first = flex_start(k);
    for (int32_t r = first; r < first + n - 1; ++r) {
        int32_t const lexeme = static_cast<int32_t>(flex_record(r).word0 & 0xFFFFFFu);
        if (!lexVocabM->is_transparent(lexeme)) return false;
    }
    return true;
}

// Gives the spelling followed by the number of the pronunciation, as in "word(02)". The text lies
// in a buffer of the graph and lasts until the next call, so two results cannot be held at once.
// Null means the lexeme is out of range.
char const* ArcGraph::spelling_of_lexeme(int lexeme)
{
    if (lexeme == epsilonLexemeM) return epsilonSpellingM;
    int32_t const count = lexVocabM ? lexVocabM->lexeme_count() : 0;
    if (lexeme < 0 || lexeme > count || !lexVocabM) {
        KADO_TRACE(*getLogger(), ERROR, FormatStringG("Lexeme index out of range: %d", lexeme));
        return nullptr;
    }
    int v = 1;
    char const* text = epsilonSpellingM;
    if (lexeme < count) {
        int32_t const offset = lexVocabM->spelling_offset(lexeme);
        // Pronunciations of a word are neighbouring lexemes that share one spelling offset, so
        // counting back over equal offsets numbers them. If lexemes 4, 5 and 6 share an offset,
        // lexeme 6 gets the number 3.
        for (int32_t j = lexeme - 1; j >= 0 && lexVocabM->spelling_offset(j) == offset; --j)
            ++v;
        text = lexVocabM->spelling(offset);
    }
    // The first snprintf only measures. The buffer then grows when the text and its NUL need more
    // room, so long spellings are not cut.
    int const length = std::snprintf(nullptr, 0, "%s(%02d)", text, v);
    if (static_cast<size_t>(length) + 1 > spellingBufferM.size())
        spellingBufferM.resize(static_cast<size_t>(length) + 1);
    std::snprintf(&spellingBufferM[0], spellingBufferM.size(), "%s(%02d)", text, v);
    return spellingBufferM.c_str();
}

// Packs a cost into 8 bits, in steps of 1/32 and with the sign reversed. A cost of -1.5 becomes
// 48, and -10 would be 320 and is held at 255. Positive costs become 0.
uint32_t ArcGraph::encode_cost(float cost)
{
    if (cost > 0.0f) return 0;
    double const scaled = -32.0 * static_cast<double>(cost);
    // Written as a negation so that a NaN, for which every comparison is false, also ends at 255
    // and does not reach the cast.
    if (!(scaled < 255.0)) return 255;
    return static_cast<uint32_t>(scaled);
}

// Epsilon is the number after the last lexeme, so it depends on the vocabulary in use.
// read_raw_float calls this once its vocabulary is in place, while read_lexvocab leaves the number
// as it was.
void ArcGraph::set_epsilon() { epsilonLexemeM = lexVocabM ? lexVocabM->lexeme_count() : 0; }

AGStateIterator& ArcGraph::ArcBegin(int32_t)
{
    KADO_ASSERT(0);
    return arcBeginM;
}

AGStateIterator& ArcGraph::ArcEnd(int32_t)
{
    KADO_ASSERT(0);
    return arcEndM;
}

void ArcGraph::add_trans_probs(double, BsfCloudApi*) { KADO_ASSERT(0); }

int ArcGraph::init_vector(char const*& p, int32_t const*& v)
{
    // The entries are used where they lie, through an int32_t pointer, so p has to be aligned for
    // one. The count is taken as it stands, and p moves on by 4 + 4n bytes: a count of 3 moves it
    // by 16.
    KADO_ASSERT(reinterpret_cast<uintptr_t>(p) % alignof(int32_t) == 0);
    int32_t const n = LoadI32(p);
    v = reinterpret_cast<int32_t const*>(p + 4);
    p += 4 + 4 * static_cast<int64_t>(n);
    return n;
}

void ArcGraph::write_raw(char*& p, char x) { *p++ = x; }
// The overloads copy bytewise because p may have any alignment after a single char was written.
// Each one moves p past what it wrote; room in the buffer is up to the caller.
void ArcGraph::write_raw(char*& p, int16_t x)
{
    std::memcpy(p, &x, 2);
    p += 2;
}
void ArcGraph::write_raw(char*& p, int32_t x)
{
    std::memcpy(p, &x, 4);
    p += 4;
}
void ArcGraph::write_raw(char*& p, float x)
{
    std::memcpy(p, &x, 4);
    p += 4;
}

// ---- Exchange form.

void ArcGraph::read_raw_float(std::istream& in)
{
    // Arcs read from this form mark a word exit with kStreamWordExit, while the compressed form
    // uses kWordExit. compress looks at this flag to know which bit to translate.
    fStreamWordExitM = true;
    // The whole stream is read into memory first, so that every count can be compared with the
    // bytes that are really left.
    std::string const data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    StreamReaderS r(BytesOfS(data.data()), data.size());
    unsigned char const* text = r.take(kTextSize);
    if (std::memcmp(text, kMagicExchange, 8) != 0) throw std::runtime_error(kInvalidStream);
    // From here on the former graph is given up. Unlike init, a throw further down does not leave
    // it usable.
    clear_views();
    nstatesM = r.i32();
    nnullM = r.i32();
    narcsM = r.i32();
    nfinalsM = r.i32();
    startStateM = r.i32();
    reservedM = r.i32();
    flexBytesM = r.i32();
    // This form has no packed arc stream; the length is worked out when compress builds one.
    narcbytesM = 0;
    if (nstatesM < 0 || nnullM < 0 || nfinalsM < 0 ||
        static_cast<int64_t>(nstatesM) + nnullM >= kMaxStates)
        throw std::runtime_error(kInvalidStream);
    int32_t const n = nstatesM + nnullM;

    r.vec(arcsM, r.count(sizeof(ArcGraphArc)));
    if (r.count(4) != n + 1) throw std::runtime_error(kInvalidStream);
    r.vec(stateOffsetsM, n + 1);
    // Offsets count arcs here, not 2-byte units. They have to be non-negative, must not decrease,
    // and may reach the number of arcs at most, since compress uses them directly to find the arcs
    // of a state.
    for (int32_t s = 0; s <= n; ++s)
        if (stateOffsetsM[s] < (s ? stateOffsetsM[s - 1] : 0) ||
            stateOffsetsM[s] > static_cast<int32_t>(arcsM.size()))
            throw std::runtime_error(kInvalidStream);
    if (r.count(4) != nfinalsM) throw std::runtime_error(kInvalidStream);
    r.vec(finalStatesM, nfinalsM);
    if (r.count(4) != nfinalsM) throw std::runtime_error(kInvalidStream);
    r.vec(finalCostsM, nfinalsM);
    r.vec(flexArcsM, r.count(sizeof(FLexArc)));
    if (r.count(4) != nnullM) throw std::runtime_error(kInvalidStream);
    r.vec(flexCountsM, nnullM);
    if (r.count(4) != nnullM) throw std::runtime_error(kInvalidStream);
    r.vec(flexStartsM, nnullM);

    int32_t const vocabLength = r.count(1);
    std::unique_ptr<unsigned char[]> block(new unsigned char[static_cast<size_t>(vocabLength) + 1]);
    std::memcpy(block.get(), r.take(vocabLength), static_cast<size_t>(vocabLength));
    std::string why;
    if (!LexVocabAPI::check(block.get(), vocabLength, why))
        throw std::runtime_error(kInvalidStream);
    int32_t const lexemes = LoadI32(block.get() + 12);
    // This test has to wait until the vocabulary, which follows the tables in the stream, has
    // given the number of lexemes.
    for (int32_t k = 0; k < nnullM; ++k) {
        int64_t const count = flexCountsM[k], first = flexStartsM[k];
        if (count == 0) continue;
        if (count < 0 || first < 0 || first + count > static_cast<int64_t>(flexArcsM.size()))
            throw std::runtime_error(kInvalidStream);
        for (int64_t i = first; i < first + count; ++i)
            if (static_cast<int32_t>(flexArcsM[i].word0 & 0xFFFFFFu) >= lexemes)
                throw std::runtime_error(kInvalidStream);
    }
    // The graph owns this block, and the vocabulary object reads from it in place, so the two are
    // replaced together.
    lexVocabImageM = std::move(block);
    lexVocabM.reset(new LexVocabAPI(lexVocabImageM.get()));

    // The views now point into the graph's own vectors, and anything that makes those grow has to
    // set them again. arcStreamV stays null, so walk_forward, which asserts on it, needs a graph
    // laid by init.
    stateOffsetsV = BytesOfS(stateOffsetsM.data());
    finalsV = BytesOfS(finalStatesM.data());
    costsV = BytesOfS(finalCostsM.data());
    nFlexArcsM = static_cast<int32_t>(flexArcsM.size());
    flexArcsV = BytesOfS(flexArcsM.data());
    flexCountsV = BytesOfS(flexCountsM.data());
    flexStartsV = BytesOfS(flexStartsM.data());
    set_epsilon();
}

void ArcGraph::read_lexvocab(std::istream& in)
{
    char lengthBytes[4];
    if (!in.read(lengthBytes, 4)) throw std::runtime_error(kInvalidStream);
    int32_t const length = LoadI32(lengthBytes);
    if (length < 0) throw std::runtime_error(kInvalidStream);
    // Read in pieces, so that a false length never allocates more than the
    // stream holds.
    std::vector<unsigned char> data;
    while (static_cast<int32_t>(data.size()) < length) {
        // Pieces hold at most 65536 bytes, so a length of 100000 is read as 65536 and then 34464.
        size_t const piece = std::min<size_t>(65536, static_cast<size_t>(length) - data.size());
        size_t const at = data.size();
        data.resize(at + piece);
        if (!in.read(reinterpret_cast<char*>(&data[at]), static_cast<std::streamsize>(piece)))
            throw std::runtime_error(kInvalidStream);
    }
    std::unique_ptr<unsigned char[]> block(new unsigned char[static_cast<size_t>(length) + 1]);
    if (length > 0) std::memcpy(block.get(), data.data(), data.size());
    std::string why;
    // The block is examined before it is taken over, so a refused one leaves the present
    // vocabulary in place.
    if (!LexVocabAPI::check(block.get(), length, why)) throw std::runtime_error(kInvalidStream);
    lexVocabImageM = std::move(block);
    lexVocabM.reset(new LexVocabAPI(lexVocabImageM.get()));
}

// Returns the vocabulary's bytes in place, for the writers to copy out as one block. The pointer
// lasts as long as the vocabulary does.
unsigned char const* ArcGraph::vocab_block(int32_t& length) const
{
    KADO_ASSERT(lexVocabM);
    length = lexVocabM->header().blockLength;
    return lexVocabM->block();
}

// Writes from the owned vectors and not from the views, so they have to be filled, as
// read_raw_float does. Float costs have no swapped form here; write_swap_int, the one caller with
// swap set, therefore asks for integer costs too.
void ArcGraph::write_exchange(std::ostream& out, bool intCosts, bool swap, bool withFlex)
{
    std::vector<char> bytes;
    ByteSinkS o(bytes);
    auto i32 = [&](int32_t v) { swap ? o.be32(v) : o.i32(v); };
    auto cost = [&](float v) {
        // Integer costs are the value times 10000 with the fraction dropped towards zero, so
        // -1.23456 becomes -12345. The product is formed in double to keep the digits of the
        // float.
        if (intCosts)
            i32(static_cast<int32_t>(std::trunc(static_cast<double>(v) * 10000.0)));
        else
            o.f32(v);
    };
    int32_t const m = static_cast<int32_t>(flexArcsM.size());
    o.text_block(intCosts ? "VITIMAGE\ncost_format=int32\n" : "VITIMAGE\ncost_format=float\n");
    i32(nstatesM);
    i32(nnullM);
    i32(narcsM);
    i32(nfinalsM);
    i32(startStateM);
    i32(reservedM);
    // The size of the forward-lexeme section: three count words, 8 bytes a record, and a count and
    // a start of 4 bytes each for a null state. Ten records and three null states give 12 + 8 * 13
    // = 116.
    i32(swap ? flexBytesM : 12 + 8 * (m + nnullM));
    // A count word, then each element.
    auto counted = [&](auto const& v, auto put) {
        i32(static_cast<int32_t>(v.size()));
        for (auto const& x : v)
            put(x);
    };
    counted(arcsM, [&](ArcGraphArc const& a) {
        i32(a.arc);
        cost(a.weight);
        i32(a.label);
    });
    counted(stateOffsetsM, i32);
    counted(finalStatesM, i32);
    counted(finalCostsM, cost);
    if (withFlex) {
        counted(flexArcsM, [&](FLexArc const& f) {
            i32(static_cast<int32_t>(f.word0));
            i32(f.target);
        });
        counted(flexCountsM, i32);
        counted(flexStartsM, i32);
    }
    int32_t length;
    unsigned char const* block = vocab_block(length);
    i32(length);
    // The block goes out byte for byte in all forms; with swap set, only the length in front of it
    // is turned round.
    o.bytes(block, static_cast<size_t>(length));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void ArcGraph::write_raw_float(std::ostream& out)
{
    KADO_TRACE(*getLogger(), INFO, "ArcGraph: Writing float native order");
    int32_t length;
    vocab_block(length);
    KADO_TRACE(*getLogger(), INFO, FormatStringG("ArcGraph: lexvocab size %d", length));
    write_exchange(out, false, false, true);
}

// Returns the exchange form in a new array that the caller owns and frees with delete[]. It is no
// C string, so size is needed to use it.
char* ArcGraph::dump_float(int32_t& size)
{
    std::ostringstream out;
    write_exchange(out, false, false, true);
    std::string const bytes = out.str();
    char* buffer = new (std::nothrow) char[bytes.size()];
    KADO_ASSERT(buffer != 0);
    std::memcpy(buffer, bytes.data(), bytes.size());
    size = static_cast<int32_t>(bytes.size());
    KADO_TRACE(*getLogger(), INFO, FormatStringG("Binary graph size %ld", static_cast<long>(size)));
    return buffer;
}

void ArcGraph::write_raw_int(std::ostream& out)
{
    KADO_TRACE(*getLogger(), INFO,
               FormatStringG("flarc_size %d ", static_cast<int>(flexArcsM.size())));
    int32_t length;
    vocab_block(length);
    KADO_TRACE(*getLogger(), INFO, FormatStringG("ArcGraph: lexvocab size %d ", length));
    write_exchange(out, true, false, true);
}

// Big-endian integers, integer costs and no forward-lexeme tables. read_raw_float expects native
// order, float costs and those tables, so this form is output only.
void ArcGraph::write_swap_int(std::ostream& out) { write_exchange(out, true, true, false); }

// ---- Compressed form.

void ArcGraph::compress(std::vector<char>& bytes)
{
    int64_t const n = static_cast<int64_t>(nstatesM) + nnullM;
    // The second pass reads one offset past each state and so needs the closing entry. The counts
    // of final states go into the header and have to match the vectors written later.
    KADO_ASSERT(static_cast<int64_t>(stateOffsetsM.size()) == n + 1);
    KADO_ASSERT(static_cast<int64_t>(finalStatesM.size()) == nfinalsM &&
                static_cast<int64_t>(finalCostsM.size()) == nfinalsM);
    // The bit that marks a word exit in arcsM depends on where the arcs came from; the packed arc
    // carries kWordExit in either case.
    uint32_t const exitBit = fStreamWordExitM ? kStreamWordExit : kWordExit;
    int32_t leafOnly = 0, weighted = 0, shortLabels = 0;

    // Both passes: emit when out is given, else only count.
    auto pass = [&](std::vector<char>* out, std::vector<int32_t>* unitOffsets) -> int64_t {
        int64_t units = 0;
        auto unit = [&](uint32_t v) {
            if (out) {
                uint16_t const u = static_cast<uint16_t>(v);
                out->insert(out->end(), reinterpret_cast<char const*>(&u),
                            reinterpret_cast<char const*>(&u) + 2);
            }
            ++units;
        };
        if (unitOffsets) unitOffsets->push_back(0);
        for (int64_t s = 0; s < n; ++s) {
            if (out && s == nstatesM) KADO_TRACE(*getLogger(), INFO, "Processing null states");
            int32_t const first = stateOffsetsM[s], last = stateOffsetsM[s + 1];
            int32_t const k = last - first;
            ArcGraphArc const* arcs = arcsM.data() + first;
            // The one-unit form leaves out target, weight and flags, so it fits only a single arc
            // to the very next state without a word exit, without weight and with a label below
            // 32768. The reader restores the rest from the state number.
            if (k == 1 && static_cast<int64_t>(arcs[0].arc & 0x0FFFFFFF) == s + 1 &&
                !(static_cast<uint32_t>(arcs[0].arc) & exitBit) && arcs[0].weight == 0.0f &&
                arcs[0].label >= 0 && arcs[0].label < 32768) {
                unit(static_cast<uint32_t>(arcs[0].label) | 0x8000u);
                if (out) ++leafOnly;
            } else {
                // A state without arcs writes nothing and ends up with two equal offsets, which is
                // how a sink state is recognised later.
                for (int32_t i = 0; i < k; ++i) {
                    ArcGraphArc const& a = arcs[i];
                    // Only the target is kept from the source word. The flags are set afresh, as
                    // the weight, last-arc and word-exit bits belong to the packed form.
                    uint32_t u = static_cast<uint32_t>(a.arc) & kTargetMask;
                    if (static_cast<uint32_t>(a.arc) & exitBit) u |= kWordExit;
                    if (a.weight == 0.0f) u |= kNoWeight;
                    if (i == k - 1) u |= kLastArc;
                    unit(u >> 16);
                    unit(u & 0xFFFFu);
                    if (a.weight != 0.0f) {
                        uint32_t wb;
                        std::memcpy(&wb, &a.weight, 4);
                        // Low half first, unlike the other two-unit values. A weight of 1.0 has
                        // the bits 0x3F800000 and is written as 0x0000 then 0x3F80.
                        unit(wb & 0xFFFFu);
                        unit(wb >> 16);
                        if (out) ++weighted;
                    }
                    if (a.label >= 0 && a.label < 32768) {
                        unit(static_cast<uint32_t>(a.label) | 0x8000u);
                        if (out) ++shortLabels;
                    } else {
                        unit(static_cast<uint32_t>(a.label) >> 16);
                        unit(static_cast<uint32_t>(a.label) & 0xFFFFu);
                    }
                }
            }
            // The offset after state s is the end of s and the start of s + 1. Together with the
            // leading 0 this gives n + 1 entries.
            if (unitOffsets) unitOffsets->push_back(static_cast<int32_t>(units));
        }
        return units;
    };

    int64_t const planned = pass(nullptr, nullptr) * 2;
    // Rounds up to a multiple of 4: 10 bytes become 12. As units have 2 bytes, the padding is
    // either nothing or one zero unit, which no state's offsets cover.
    int64_t const narcbytes = (planned + 3) / 4 * 4;
    // Settled before the second pass, which stores its offsets as 32-bit numbers.
    KADO_ASSERT(narcbytes < INT32_MAX);
    narcbytesM = static_cast<int32_t>(narcbytes);

    int32_t const m = static_cast<int32_t>(flexArcsM.size());
    int32_t const kCount = static_cast<int32_t>(flexCountsM.size());
    flexBytesM = 12 + 8 * m + 4 * kCount + 4 * static_cast<int32_t>(flexStartsM.size());
    ByteSinkS o(bytes);
    // The header fields have to stand in this order, since the reader loads them from fixed
    // positions. With this magic the image has no garbage tables, and none are written at the end.
    o.text_block("VITIMCMP\ncost_format=float\n");
    o.i32(nstatesM);
    o.i32(nnullM);
    o.i32(narcsM);
    o.i32(narcbytesM);
    o.i32(nfinalsM);
    o.i32(startStateM);
    o.i32(reservedM);
    o.i32(flexBytesM);
    o.i32(static_cast<int32_t>(arcsM.size()));
    std::vector<int32_t> unitOffsets;
    unitOffsets.reserve(static_cast<size_t>(n) + 1);
    size_t const streamAt = bytes.size();
    int64_t const nbytes = pass(&bytes, &unitOffsets) * 2;
    int64_t const padding = narcbytes - nbytes;
    bytes.resize(bytes.size() + static_cast<size_t>(padding), '\0');
    // Confirms that the second pass wrote what the first one counted; otherwise the length in the
    // header would lead the reader to the wrong place for every later section.
    KADO_ASSERT((nbytes + padding) == narcbytes &&
                static_cast<int64_t>(bytes.size() - streamAt) == narcbytes);
    KADO_TRACE(*getLogger(), INFO,
               FormatStringG("number of arcs %d, number of leaf-only arcs %d, number with non-zero "
                             "weights %d, number with short labels %d",
                             narcsM, leafOnly, weighted, shortLabels));
    auto i32 = [&](int32_t v) { o.i32(v); };
    auto f32 = [&](float v) { o.f32(v); };
    auto counted = [&](int32_t count, auto const& v, auto put) {
        o.i32(count);
        for (auto const& x : v)
            put(x);
    };
    // From here the order matches LocateSectionsS and init: state offsets, final states, final
    // costs, forward-lexeme records, counts, starts, then the vocabulary.
    counted(static_cast<int32_t>(n + 1), unitOffsets, i32);
    counted(nfinalsM, finalStatesM, i32);
    counted(nfinalsM, finalCostsM, f32);
    counted(m, flexArcsM, [&](FLexArc const& f) {
        o.i32(static_cast<int32_t>(f.word0));
        o.i32(f.target);
    });
    counted(kCount, flexCountsM, i32);
    counted(static_cast<int32_t>(flexStartsM.size()), flexStartsM, i32);
    int32_t length;
    unsigned char const* block = vocab_block(length);
    o.i32(length);
    o.bytes(block, static_cast<size_t>(length));
}

void ArcGraph::write_raw_float_compressed(std::ostream& out)
{
    KADO_TRACE(*getLogger(), INFO, "ArcGraph: Writing float native order");
    std::vector<char> bytes;
    // Has to come before the next message, as it is compress that sets narcbytesM.
    compress(bytes);
    KADO_TRACE(*getLogger(), INFO, "Arc bytes: " + std::to_string(narcbytesM));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// As dump_float, but for the compressed form: the caller owns the array and frees it with
// delete[], and init can be laid over its bytes.
char* ArcGraph::dump_float_compressed(int32_t& size)
{
    std::vector<char> bytes;
    compress(bytes);
    char* buffer = new (std::nothrow) char[bytes.size()];
    KADO_ASSERT(buffer != 0);
    std::memcpy(buffer, bytes.data(), bytes.size());
    size = static_cast<int32_t>(bytes.size());
    KADO_TRACE(*getLogger(), INFO, FormatStringG("Binary graph size %ld", static_cast<long>(size)));
    return buffer;
}

// ---- Walkers over a graph laid by init.

template <class Add>
bool ArcGraph::walk_forward(int32_t s, Add add)
{
    // Arcs are read through the packed stream, which only init provides.
    KADO_ASSERT(arcStreamV != nullptr);
    struct Frame {
        int32_t state;
        size_t childBegin;
        size_t next;  // children still to visit: [childBegin, next), last first
    };
    // An explicit stack takes the place of recursion, so a long chain of emitting states cannot
    // exhaust the call stack. All frames share the children vector, each owning the stretch from
    // its childBegin onwards.
    std::vector<Frame> frames;
    std::vector<ArcStateCost> children;
    // Marks the emitting states between the start and the current one. A null start state needs no
    // mark, because null states are not entered as children.
    std::vector<char> onPath(static_cast<size_t>(nstatesM), 0);
    // Reads u's arcs: lexeme arcs into null states are added, emitting
    // targets become children.
    auto enter = [&](int32_t u, float c) -> bool {
        size_t const begin = children.size();
        if (first_arc(u)) {
            ArcGraphArc a;
            bool last;
            // All arcs of a state are read before any child is entered. first_arc and next_arc
            // work with one read position in the graph, which a descent in the middle of the loop
            // would move away.
            do {
                last = next_arc(a);
                // Costs add up along the path, so a lexeme is reported with the sum from the start
                // state to the end of its own arc.
                float const c2 = c + a.weight;
                int32_t const t = static_cast<int32_t>(static_cast<uint32_t>(a.arc) & kTargetMask);
                if (t < nstatesM) {
                    children.push_back(ArcStateCost{t, c2});
                } else if (is_null_state(u) && (static_cast<uint32_t>(a.label) & kExternalLabel)) {
                    // garbage entry, not a word
                } else if (a.label != epsilonLexemeM) {
                    // A forward-lexeme record keeps the lexeme in 24 bits, and a larger number
                    // would run into the cost. Epsilon arcs into null states are passed over and
                    // not followed.
                    if (a.label >= kMaxFlexLexeme)
                        return fail(FormatStringG(
                            "Forward lexeme %d too large for a forward-lexeme record", a.label));
                    add(t, a.label, c2);
                }
            } while (!last);
        }
        if (u < nstatesM) onPath[u] = 1;
        frames.push_back(Frame{u, begin, children.size()});
        return true;
    };
    if (!enter(s, 0.0f)) return false;
    while (!frames.empty()) {
        Frame& f = frames.back();
        if (f.next > f.childBegin) {
            // The child is copied out and f is not used after the call, because enter may
            // reallocate both vectors and leave references into them dangling.
            ArcStateCost const child = children[--f.next];
            // Only states on the current path count as a cycle. A state reached again by another
            // path is walked again with that path's cost, since its mark is removed when its frame
            // ends.
            if (onPath[child.state])
                return fail(FormatStringG("Cycle among emitting states at state %d", child.state));
            if (!enter(child.state, child.cost)) return false;
        } else {
            if (f.state < nstatesM) onPath[f.state] = 0;
            children.resize(f.childBegin);
            frames.pop_back();
        }
    }
    return true;
}

// Builds the tables for find_forward_lexeme. It walks from every null state, keeps one copy of
// lists that are equal, and lays the kept lists one after another. States with equal lists then
// share one run of records.
bool ArcGraph::build_forward_lex_hash()
{
    KADO_TRACE(*getLogger(), INFO, "Building forward lexeme map");
    // The table rounds the size up to a power of 4, here 1024 buckets, and grows by itself. It
    // stores pointers only; the records live in the pool below and have to outlast its use.
    TeHash<LeafGraphBuildState> hash(1000);
    std::vector<LeafGraphBuildState*> lists;  // by id
    std::vector<int32_t> listOf(static_cast<size_t>(nnullM));
    // The list records: a mark before each, released when the list is a
    // duplicate, dropped when the record stays.
    ChunkAlloc pool;
    KADO_ASSERT(pool.init(262144) == 0);
    std::vector<GraphArc> walk;
    int64_t totalArcs = 0;
    for (int32_t k = 0; k < nnullM; ++k) {
        walk.clear();
        bool const ok = walk_forward(nstatesM + k, [&](int32_t t, int32_t lexeme, float c) {
            walk.push_back(GraphArc{t, lexeme, c});
        });
        if (!ok) return false;
        totalArcs += static_cast<int64_t>(walk.size());
        pool.mark();
        size_t const bytes = LeafGraphBuildState::SizeFor(static_cast<int32_t>(walk.size()));
        size_t const align = alignof(LeafGraphBuildState);
        // At least a whole record, so that an empty list still has its header, and a multiple of
        // the alignment, so that the next record starts aligned. With an alignment of 8, 37 bytes
        // are raised to 40.
        size_t const rounded =
            std::max(sizeof(LeafGraphBuildState), (bytes + align - 1) / align * align);
        LeafGraphBuildState* rec = rounded > UINT32_MAX
                                       ? nullptr
                                       : reinterpret_cast<LeafGraphBuildState*>(
                                             pool.allocate(static_cast<unsigned>(rounded)));
        if (rec == nullptr) {
            pool.release();
            return fail(
                FormatStringG("Forward-lexeme list of null state %d too large", nstatesM + k));
        }
        rec->next = nullptr;
        rec->id = static_cast<int32_t>(lists.size());
        rec->n = static_cast<int32_t>(walk.size());
        // hash_of reads these words, so they must be equal in all records for duplicates to meet
        // in one bucket.
        rec->zero[0] = rec->zero[1] = 0;
        if (!walk.empty()) std::memcpy(rec->arcs, walk.data(), sizeof(GraphArc) * walk.size());
        // The lookup needs a complete record, which is why the list is laid in the pool first and
        // taken back when an equal one is found.
        LeafGraphBuildState* const found = hash.find(*rec);
        if (found != nullptr) {
            pool.release();
            listOf[k] = found->id;
        } else {
            pool.delete_mark();
            hash.add(rec);
            lists.push_back(rec);
            listOf[k] = rec->id;
        }
    }

    int64_t numHashArcs = 0;
    for (LeafGraphBuildState const* rec : lists)
        numHashArcs += rec->n;
    // Records take 8 bytes, so this limit of 268435455 keeps their total size within a 32-bit
    // integer.
    if (numHashArcs >= INT32_MAX / 8) return fail("Forward-lexeme section too large");
    flexArcsM.clear();
    flexCountsM.clear();
    flexStartsM.clear();
    std::vector<int32_t> startOf(lists.size());
    int64_t currArc = 0;
    for (LeafGraphBuildState const* rec : lists) {
        startOf[static_cast<size_t>(rec->id)] = static_cast<int32_t>(currArc);
        for (int32_t i = 0; i < rec->n; ++i) {
            GraphArc const& a = rec->arcs[i];
            // Cost in the top 8 bits, lexeme in the low 24. Lexeme 5 with cost -1.5 gives
            // 0x30000005, as the cost encodes to 48.
            uint32_t const word0 =
                (encode_cost(a.cost) << 24) | (static_cast<uint32_t>(a.lexeme) & 0xFFFFFFu);
            if (flexArcsM.push_back(FLexArc{word0, a.target}) != 0) throw std::bad_alloc();
            ++currArc;
        }
        // Sorts only the run just appended, which at this moment reaches to the end of the vector.
        // find_forward_lexeme relies on the order. Records with the same lexeme may come out in
        // any order among themselves.
        std::sort(flexArcsM.begin() + startOf[static_cast<size_t>(rec->id)], flexArcsM.end(),
                  [](FLexArc const& a, FLexArc const& b) {
                      return (a.word0 & 0xFFFFFFu) < (b.word0 & 0xFFFFFFu);
                  });
        KADO_ASSERT(currArc <= numHashArcs);
    }
    for (int32_t k = 0; k < nnullM; ++k) {
        size_t const id = static_cast<size_t>(listOf[static_cast<size_t>(k)]);
        // The two tables grow together, one entry for each null state in ascending order, and
        // several states may name the same start.
        if (flexCountsM.push_back(lists[id]->n) != 0 || flexStartsM.push_back(startOf[id]) != 0)
            throw std::bad_alloc();
    }
    // The views are set once all three vectors are complete, since an append may move their
    // storage. The lookups use the new tables from here on.
    nFlexArcsM = static_cast<int32_t>(flexArcsM.size());
    flexArcsV = BytesOfS(flexArcsM.data());
    flexCountsV = BytesOfS(flexCountsM.data());
    flexStartsV = BytesOfS(flexStartsM.data());
    flexBytesM = 12 + 8 * nFlexArcsM + 8 * nnullM;
    KADO_TRACE(*getLogger(), INFO, FormatStringG("Total arcs: %ld", static_cast<long>(totalArcs)));
    KADO_TRACE(*getLogger(), INFO,
               FormatStringG("Hashed arcs: %ld", static_cast<long>(numHashArcs)));
    KADO_TRACE(
        *getLogger(), INFO,
        FormatStringG("Total map memory: %ld", static_cast<long>((nnullM + numHashArcs) * 8)));
    return true;
}

// Keeps the same lists as one map per null state, with exact float costs and without sharing equal
// lists.
bool ArcGraph::build_forward_lex_graph()
{
    forwardLexGraphM.assign(static_cast<size_t>(nnullM), std::map<int32_t, ArcStateCost>());
    for (int32_t k = 0; k < nnullM; ++k) {
        std::map<int32_t, ArcStateCost>& map = forwardLexGraphM[static_cast<size_t>(k)];
        bool const ok = walk_forward(nstatesM + k, [&](int32_t t, int32_t lexeme, float c) {
            // emplace does not replace an entry, so when a lexeme is reached by several paths, the
            // first one the walk reports is kept, whatever its cost.
            map.emplace(lexeme, ArcStateCost{t, c});
        });
        if (!ok) return false;
    }
    return true;
}

// Walks from one state on demand. The map belongs to the graph and is overwritten by the next
// call, and it comes back empty when the walk fails, not with part of the words.
std::map<int32_t, ArcStateCost>& ArcGraph::get_forward_lex(int32_t state)
{
    forwardLexM.clear();
    bool const ok = walk_forward(state, [&](int32_t t, int32_t lexeme, float c) {
        // Counts only lexemes that were new to the map. The counter is not reset here and so runs
        // on over all calls.
        if (forwardLexM.emplace(lexeme, ArcStateCost{t, c}).second) ++forwardLexAddedM;
    });
    if (!ok) forwardLexM.clear();
    return forwardLexM;
}

void ArcGraph::check_topology()
{
    for (int32_t s = nstatesM; s < nstatesM + nnullM; ++s) {
        if (!first_arc(s)) continue;
        ArcGraphArc a;
        bool last;
        do {
            last = next_arc(a);
            int32_t const t = static_cast<int32_t>(static_cast<uint32_t>(a.arc) & kTargetMask);
            // The same rule that validate applies when an image is loaded: an arc between null
            // states has to lead to a higher number. The message is printed first, so that it is
            // seen even if the assertion ends the program.
            if (is_null_state(t) && t <= s) {
                std::fputs("Null states not in topological order!\n", stderr);
                KADO_ASSERT(is_null_state(t) && t > s);
            }
        } while (!last);
    }
}

void ArcGraph::count_factor_size()
{
    if (nnullM > 0) KADO_ASSERT(0);
    if (verboseM) KADO_TRACE(*getLogger(), INFO, FormatStringG("Number of factors %ld", 0L));
}

void ArcGraph::print_fsm(FILE* out)
{
    auto printState = [&](int32_t s) {
        // States without arcs are passed over, and so is the sink, which appears only in the list
        // of final states at the end.
        if (s == sinkStateM || !first_arc(s)) return;
        ArcGraphArc a;
        bool last;
        do {
            last = next_arc(a);
            int32_t const t = static_cast<int32_t>(static_cast<uint32_t>(a.arc) & kTargetMask);
            // Weights are printed with the sign reversed, so a stored -1.5 appears as 1.5000. The
            // final costs below follow the same rule.
            double const cost = -static_cast<double>(a.weight);
            uint32_t const label = static_cast<uint32_t>(a.label);
            // An external label packs two numbers, 14 bits above the low 16, and both are printed.
            // Apart from these, the kinds of the two states decide the label's form: a number in
            // brackets into an emitting state, epsilon between null states, a spelling from an
            // emitting into a null state.
            if (is_null_state(s) && (label & kExternalLabel)) {
                std::fprintf(out, "%d\t[%d]\t[ext:%d_c:%d]\t%.4f\n", s, t,
                             static_cast<int>((label >> 16) & 0x3FFFu),
                             static_cast<int>(label & 0xFFFFu), cost);
            } else if (!is_null_state(t)) {
                std::fprintf(out, "%ld\t%ld\t[%ld]\t%.4f\n", static_cast<long>(s),
                             static_cast<long>(t), static_cast<long>(a.label), cost);
            } else if (is_null_state(s)) {
                std::fprintf(out, "%ld\t%ld\t%s\t%.4f\n", static_cast<long>(s),
                             static_cast<long>(t), kEpsilon, cost);
            } else {
                char const* spelling = spelling_of_lexeme(a.label);
                std::fprintf(out, "%ld\t%ld\t%s\t%.4f\n", static_cast<long>(s),
                             static_cast<long>(t), spelling ? spelling : "", cost);
            }
        } while (!last);
    };
    // Null states are listed before the emitting ones, although their numbers are higher, and the
    // final states come last.
    for (int32_t s = nstatesM; s < nstatesM + nnullM; ++s)
        printState(s);
    for (int32_t s = 0; s < nstatesM; ++s)
        printState(s);
    for (int32_t i = 0; i < nfinalsM; ++i)
        std::fprintf(out, "%ld\t%.4f\n", static_cast<long>(final_state(i)),
                     -static_cast<double>(final_cost(i)));
}

void ArcGraph::print_lattice_info(FILE* out)
{
    std::fprintf(out, "Forward lexeme map:\n");
    for (int32_t k = 0; k < nnullM; ++k) {
        // A run shared by several null states is printed under each of them, so the listing can be
        // longer than the stored records. The costs shown are the decoded 8-bit values.
        int32_t const first = flex_start(k), n = flex_count(k);
        for (int32_t r = first; r < first + n; ++r) {
            FLexArc const f = flex_record(r);
            char const* spelling = spelling_of_lexeme(static_cast<int32_t>(f.word0 & 0xFFFFFFu));
            std::fprintf(out, "%8ld -> %8ld  %6.2f %s\n", static_cast<long>(nstatesM + k),
                         static_cast<long>(f.target), static_cast<double>(decode_cost(f.word0)),
                         spelling ? spelling : "");
        }
    }
}

}  // namespace Kado
