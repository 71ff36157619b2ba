// One grammar compiled into a finite-state network of HMM states: the
// read-only view the Viterbi search walks over a compiled image, and the
// tools that write such images (the compressed form and the uncompressed
// exchange form) and build their forward-lexeme sections.
#ifndef KADO_ARCGRAPH_H
#define KADO_ARCGRAPH_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <istream>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "error_kado.h"
#include "lexvocabapi.h"
#include "vector_kadolx.h"

namespace Kado {

class ArcGraph;
class BsfCloudApi;

typedef float vSTAT_TYPE;

// An arc of the writers and of the exchange form: arc word (target in bits
// 0-27, flags above), weight and label.
struct ArcGraphArc {
    int32_t arc;
    float weight;
    int32_t label;
};
static_assert(sizeof(ArcGraphArc) == 12, "exchange-form arcs are three 32-bit words");

// A word read next from a null state: the null state it reaches, the
// lexeme, and the cost accumulated on the way.
struct GraphArc {
    int32_t target;
    int32_t lexeme;
    float cost;
};
static_assert(sizeof(GraphArc) == 12, "list arcs are hashed word by word");

struct ArcStateCost {
    int32_t state;
    float cost;
};

// A forward-lexeme record as stored in the image: word 0 the lexeme (bits
// 0-23) and the cost code (bits 24-31), word 1 the target null state.
struct FLexArc {
    uint32_t word0;
    int32_t target;
};
static_assert(sizeof(FLexArc) == 8, "forward-lexeme records are 8 bytes in the image");

// One stored forward-lexeme list of the builder's hash table: its chain
// link, its id, its arc count, two zero words, then the arcs.
struct LeafGraphBuildState {
    LeafGraphBuildState* next;
    int32_t id;
    int32_t n;
    int32_t zero[2];
    GraphArc arcs[1];

    // Bytes of a record of n arcs.
    static size_t SizeFor(int32_t n)
    {
        return offsetof(LeafGraphBuildState, arcs) + sizeof(GraphArc) * static_cast<size_t>(n);
    }
    // The 32-bit wrapping sum of the count word, the zero words and every
    // word of the arcs.
    static uint32_t hash_of(LeafGraphBuildState const& r);
    // Same count and bytewise identical arcs.
    static bool equal(LeafGraphBuildState const& a, LeafGraphBuildState const& b);
};

// {final index, graph}: what FinalBegin and FinalEnd give.
class AGStateIterator {
public:
    AGStateIterator() : indexM(0), graphM(nullptr) {}
    AGStateIterator(int32_t index, ArcGraph* graph) : indexM(index), graphM(graph) {}
    int32_t index() const { return indexM; }
    ArcGraph* graph() const { return graphM; }
    bool operator==(AGStateIterator const& o) const
    {
        return indexM == o.indexM && graphM == o.graphM;
    }
    bool operator!=(AGStateIterator const& o) const { return !(*this == o); }
    AGStateIterator& operator++()
    {
        ++indexM;
        return *this;
    }

private:
    int32_t indexM;
    ArcGraph* graphM;
};

class ArcGraph {
public:
    // Bits of an arc word.
    static constexpr uint32_t kTargetMask = 0x0FFFFFFFu;
    static constexpr uint32_t kLastArc = 0x10000000u;
    static constexpr uint32_t kNoWeight = 0x20000000u;
    static constexpr uint32_t kWordExit = 0x40000000u;
    // The word-exit flag of arcs read from an exchange-form stream.
    static constexpr uint32_t kStreamWordExit = 0x80000000u;
    // An external label (from a null state): bits 16-29 external number,
    // bits 0-15 class value.
    static constexpr uint32_t kExternalLabel = 0x40000000u;
    // Largest lexeme a forward-lexeme record can hold, plus one.
    static constexpr int32_t kMaxFlexLexeme = 1 << 24;
    static constexpr int32_t kMaxStates = 1 << 28;

    // Image layout.
    static constexpr int32_t kTextSize = 1024;
    static constexpr int32_t kArcStreamOffset = 1060;

    ArcGraph();
    ~ArcGraph();
    ArcGraph(ArcGraph const&) = delete;
    ArcGraph& operator=(ArcGraph const&) = delete;

    // Checks the whole image, then lays the views over it; nothing is
    // copied and the image is never written.  False, with the error record
    // naming the first fault, when the image is not sound.
    bool init(char const* image, int size);

    // Index of state in the final-state list, or -1.
    int32_t find_final_state(int32_t state) const;
    // Whether null state has 1 to 10 forward lexemes of which all but the
    // last are transparent.
    bool is_complete_final(int32_t state) const;
    // 1, with the null state reached and the cost, when lexeme can be read
    // next from null state; 0 otherwise (next and cost untouched).
    int find_forward_lexeme(int32_t lexeme, int32_t state, int32_t& next, vSTAT_TYPE& cost) const;
    // "spelling(NN)" with the variant number; "<epsilon>" for the epsilon
    // lexeme; null when out of range.  Valid until the next call.
    char const* spelling_of_lexeme(int lexeme);

    // Counts of the header.
    int32_t nstates() const { return nstatesM; }
    int32_t nnull() const { return nnullM; }
    int32_t narcs() const { return narcsM; }
    int32_t narcbytes() const { return narcbytesM; }
    int32_t nfinals() const { return nfinalsM; }
    int32_t start_state() const { return startStateM; }
    int32_t reserved_word() const { return reservedM; }
    int32_t flex_bytes() const { return flexBytesM; }
    // nstates + nnull.
    int32_t state_count() const { return nstatesM + nnullM; }
    bool is_null_state(int32_t s) const { return s >= nstatesM && s < nstatesM + nnullM; }

    int32_t final_state(int32_t i) const { return LoadI32(finalsV + 4 * static_cast<int64_t>(i)); }
    float final_cost(int32_t i) const { return LoadF32(costsV + 4 * static_cast<int64_t>(i)); }
    // The final state with no arcs that readers never expand, or -1.
    int32_t sink_state() const { return sinkStateM; }
    int32_t epsilon_lexeme() const { return epsilonLexemeM; }
    int32_t garbage_lexeme() const { return garbageLexemeM; }
    char const* epsilon_spelling() const { return epsilonSpellingM; }

    // Garbage re-entry tables ("VITIMGM0"; counts 0 otherwise).
    int32_t reentry_state_count() const { return nReentryStatesM; }
    int32_t reentry_state(int32_t i) const
    {
        return LoadI32(reentryStatesV + 4 * static_cast<int64_t>(i));
    }
    int32_t reentry_offset_count() const { return nReentryOffsetsM; }
    int32_t reentry_offset(int32_t s) const
    {
        return LoadI32(reentryOffsetsV + 4 * static_cast<int64_t>(s));
    }

    // The forward-lexeme section.
    int32_t flex_record_count() const { return nFlexArcsM; }
    FLexArc flex_record(int32_t i) const
    {
        unsigned char const* p = flexArcsV + 8 * static_cast<int64_t>(i);
        return FLexArc{LoadU32(p), LoadI32(p + 4)};
    }
    int32_t flex_count(int32_t k) const
    {
        return LoadI32(flexCountsV + 4 * static_cast<int64_t>(k));
    }
    int32_t flex_start(int32_t k) const
    {
        return LoadI32(flexStartsV + 4 * static_cast<int64_t>(k));
    }
    // The cost of a record's cost code q: q * -1/32.
    static float decode_cost(uint32_t word0) { return static_cast<float>(word0 >> 24) * -0.03125f; }
    // The code of a path cost: 0 for a positive cost, else min(255, trunc(-32 c)).
    static uint32_t encode_cost(float cost);

    LexVocabAPI* lexvocab() const { return lexVocabM.get(); }
    ErrorInfo const& error_info() const { return errorM; }

    // The arc cursor.  first_arc positions it at state's first arc and
    // answers false for a state without arcs (whose two offset entries are
    // equal); next_arc then decodes one arc and moves past it, answering
    // whether it was the state's last.  One walk at a time per graph.
    bool first_arc(int32_t state)
    {
        int32_t const begin = LoadI32(stateOffsetsV + 4 * static_cast<int64_t>(state));
        int32_t const end = LoadI32(stateOffsetsV + 4 * (static_cast<int64_t>(state) + 1));
        cursorStateM = state;
        cursorM = arcStreamV + 2 * static_cast<int64_t>(begin);
        return end != begin;
    }
    bool next_arc(ArcGraphArc& arc) { return DecodeArc(cursorM, cursorStateM, arc); }
    // The unit offset of state's first arc (entry s of the offset table).
    int32_t state_offset(int32_t s) const
    {
        return LoadI32(stateOffsetsV + 4 * static_cast<int64_t>(s));
    }
    unsigned char const* arc_stream() const { return arcStreamV; }

    // Decodes the arc at p (of state) and moves p past it; whether it was
    // the state's last.  A leaf-only arc delivers (state + 1) | kLastArc.
    static bool DecodeArc(unsigned char const*& p, int32_t state, ArcGraphArc& arc)
    {
        uint32_t const u = LoadU16(p);
        if (u & 0x8000u) {
            arc.arc = static_cast<int32_t>((static_cast<uint32_t>(state) + 1) | kLastArc);
            arc.weight = 0.0f;
            arc.label = static_cast<int32_t>(u & 0x7FFFu);
            p += 2;
            return true;
        }
        uint32_t const w = (u << 16) | LoadU16(p + 2);
        p += 4;
        if (w & kNoWeight) {
            arc.weight = 0.0f;
        } else {
            arc.weight = LoadF32(p);
            p += 4;
        }
        uint32_t const l = LoadU16(p);
        if (l & 0x8000u) {
            arc.label = static_cast<int32_t>(l & 0x7FFFu);
            p += 2;
        } else {
            arc.label = static_cast<int32_t>((l << 16) | LoadU16(p + 2));
            p += 4;
        }
        arc.arc = static_cast<int32_t>(w);
        return (w & kLastArc) != 0;
    }

    // ---- Tools of a grammar compiler; nothing in the search calls them.

    // Epsilon lexeme id := the vocabulary's lexeme count.
    void set_epsilon();
    AGStateIterator FinalBegin() { return AGStateIterator(0, this); }
    AGStateIterator FinalEnd() { return AGStateIterator(nfinalsM, this); }
    // Not implemented: stop with an assertion.
    AGStateIterator& ArcBegin(int32_t state);
    AGStateIterator& ArcEnd(int32_t state);
    void add_trans_probs(double scale, BsfCloudApi* cloud);
    // Do nothing.
    void read_old_format() {}
    void print_fst(FILE*) {}

    // Reads a count n at p (4-aligned), sets v to the n values after it,
    // moves p past them and returns n.
    static int init_vector(char const*& p, int32_t const*& v);
    // Store x at p in native order and move p past it.
    static void write_raw(char*& p, char x);
    static void write_raw(char*& p, int16_t x);
    static void write_raw(char*& p, int32_t x);
    static void write_raw(char*& p, float x);

    // Reads an exchange-form ("VITIMAGE") stream into the graph's vectors;
    // throws std::runtime_error("ArcGraph:Invalid format") on another magic
    // or any malformed content.
    void read_raw_float(std::istream& in);
    // Reads a length and a vocabulary block of that length (owned by the
    // graph) and lays the vocabulary view over it; throws as above.
    void read_lexvocab(std::istream& in);

    // Exchange-form writers, from the graph's vectors.
    void write_raw_float(std::ostream& out);
    char* dump_float(int32_t& size);  // new[] buffer of size bytes
    void write_raw_int(std::ostream& out);
    void write_swap_int(std::ostream& out);

    // Compressed ("VITIMCMP") writers, from the graph's vectors.
    void write_raw_float_compressed(std::ostream& out);
    char* dump_float_compressed(int32_t& size);  // new[] buffer of size bytes

    // Builds the forward-lexeme section from the arc stream of a graph laid
    // by init; false, with the error record set, on a cycle among emitting
    // states or a lexeme that a record cannot hold.
    bool build_forward_lex_hash();
    // Forward-lexeme lists as ordered maps (first path wins).
    bool build_forward_lex_graph();
    std::map<int32_t, ArcStateCost>& get_forward_lex(int32_t state);
    std::vector<std::map<int32_t, ArcStateCost>> const& forward_lex_graph() const
    {
        return forwardLexGraphM;
    }
    int32_t forward_lex_added() const { return forwardLexAddedM; }

    // Stops with "Null states not in topological order!" when a null state
    // has an arc into a null state that is not above it.
    void check_topology();
    void count_factor_size();

    void print_fsm(FILE* out);
    void print_lattice_info(FILE* out);

    // The writers' vectors (filled by read_raw_float; the forward-lexeme
    // vectors also by build_forward_lex_hash).
    KadoLx::vector<ArcGraphArc> const& arc_vector() const { return arcsM; }
    KadoLx::vector<int32_t> const& state_offset_vector() const { return stateOffsetsM; }
    KadoLx::vector<int32_t> const& final_state_vector() const { return finalStatesM; }
    KadoLx::vector<float> const& final_cost_vector() const { return finalCostsM; }
    KadoLx::vector<FLexArc> const& flex_arc_vector() const { return flexArcsM; }
    KadoLx::vector<int32_t> const& flex_count_vector() const { return flexCountsM; }
    KadoLx::vector<int32_t> const& flex_start_vector() const { return flexStartsM; }

private:
    bool fail(std::string const& text);
    bool validate(unsigned char const* image, int64_t size);
    void clear_views();
    // The vocabulary block to copy and its length (header word 2).
    unsigned char const* vocab_block(int32_t& length) const;
    void write_exchange(std::ostream& out, bool intCosts, bool swap, bool withFlex);
    void compress(std::vector<char>& out);
    // Depth-first walk over emitting states from null state s; calls
    // add(target, lexeme, cost) for each lexeme arc into a null state.
    template <class Add>
    bool walk_forward(int32_t s, Add add);

    // Header words.
    int32_t nstatesM;
    int32_t nnullM;
    int32_t narcsM;
    int32_t narcbytesM;
    int32_t nfinalsM;
    int32_t startStateM;
    int32_t reservedM;
    int32_t flexBytesM;
    int32_t verboseM;

    // The writers' vectors.
    KadoLx::vector<ArcGraphArc> arcsM;
    KadoLx::vector<int32_t> stateOffsetsM;
    KadoLx::vector<int32_t> finalStatesM;
    KadoLx::vector<float> finalCostsM;

    std::unique_ptr<LexVocabAPI> lexVocabM;
    std::unique_ptr<unsigned char[]> lexVocabImageM;

    // Views into the image (or the vectors).
    unsigned char const* arcStreamV;
    unsigned char const* cursorM;
    unsigned char const* stateOffsetsV;
    unsigned char const* finalsV;
    unsigned char const* costsV;
    int32_t cursorStateM;
    int32_t sinkStateM;

    KadoLx::vector<FLexArc> flexArcsM;
    KadoLx::vector<int32_t> flexCountsM;
    KadoLx::vector<int32_t> flexStartsM;
    int32_t nFlexArcsM;
    unsigned char const* flexArcsV;
    unsigned char const* flexCountsV;
    unsigned char const* flexStartsV;

    std::vector<std::map<int32_t, ArcStateCost>> forwardLexMapsM;  // never filled
    std::vector<std::map<int32_t, ArcStateCost>> forwardLexGraphM;
    int32_t forwardLexAddedM;
    std::map<int32_t, ArcStateCost> forwardLexM;

    char const* epsilonSpellingM;
    int32_t epsilonLexemeM;
    int32_t garbageLexemeM;

    AGStateIterator arcBeginM;
    AGStateIterator arcEndM;

    std::string spellingBufferM;

    bool fStreamWordExitM;
    ErrorInfo errorM;

    int32_t nReentryStatesM;
    unsigned char const* reentryStatesV;
    int32_t nReentryOffsetsM;
    unsigned char const* reentryOffsetsV;
};

}  // namespace Kado

#endif
