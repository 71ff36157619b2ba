// The merged lattice: the word lattices of every grammar searched in one
// utterance joined into one union lattice that shares only its initial
// state 0.  Forward-backward over the union gives the base-10 posterior of
// each link (a word over a time span); the links give the confidence of the
// best hypothesis's words, blended with a score-per-frame confidence into
// the utterance confidence.
//
// Every word of every grammar gets a merged word number; merged words are
// grouped by spelling and by baseform, so that words of different grammars
// with the same spelling and baseform pool their posteriors in one link.
// Spelling and baseform numbers are dense from 0 in order of first
// appearance within a result.  The spelling texts and baseform phones
// belong to the grammars' vocabularies and must outlive the result.
//
// Per result: reset, add_lattice for each grammar, forward_backward, the
// lookups (map_words, the matcher), confidence_score, cleanup.
#ifndef KADO_MERGELATTICE_H
#define KADO_MERGELATTICE_H

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <utility>

#include "basic_search_result.h"
#include "logger_kado.h"
#include "param_set_kado.h"
#include "rarray_kado.h"
#include "televit_lattice_builder.h"
#include "trace_container.h"
#include "vector_kadolx.h"

namespace Kado {

// Orders C texts by strcmp.
struct charCmp {
    bool operator()(char const* a, char const* b) const { return std::strcmp(a, b) < 0; }
};

// One merged word.
struct MergeLatLexStruct {
    int32_t grammar;      // grammar vocabulary handle
    int32_t lexeme;       // the grammar's lexeme id
    int32_t spelling;     // spelling number
    int32_t baseform;     // baseform number
    int32_t transparent;  // nonzero for a transparent lexeme
};

// A baseform key: its phones (not owned).  Shorter first; equal lengths
// compare phone by phone.
struct BsfArray {
    int32_t size;
    short const* phones;

    bool operator<(BsfArray const& other) const
    {
        if (size != other.size) return size < other.size;
        for (int32_t i = 0; i < size; ++i)
            if (phones[i] != other.phones[i]) return phones[i] < other.phones[i];
        return false;
    }
};

// A link: a word identity (spelling and baseform) over the times of an
// arc's two states.  Ordered field by field.
struct MergeLatLink {
    int32_t spelling;
    int32_t baseform;
    int32_t start;
    int32_t end;

    bool operator<(MergeLatLink const& other) const
    {
        if (spelling != other.spelling) return spelling < other.spelling;
        if (baseform != other.baseform) return baseform < other.baseform;
        if (start != other.start) return start < other.start;
        return end < other.end;
    }
};

// Empties v and gives its storage back: it becomes an owning vector without
// storage.  Instances for int, float and LatticeArc<float>.
template <class T>
void VectorClearG(KadoLx::vector<T>& v);

class MergeLattice {
public:
    // Reads "logger" ("Lattice"), "apost_weight" (0.5),
    // "confidence_aposterior_weight" (0.11) and "confidence_score_weight"
    // (0.3).  reset must run before the first add_lattice.
    explicit MergeLattice(ParamSet const& params);
    MergeLattice(MergeLattice const&) = delete;
    MergeLattice& operator=(MergeLattice const&) = delete;

    // Reads the three weights again, each with its current value as the
    // default.
    void set_params(ParamSet const& params);
    // Prepares for a new result: a union with state 0 only, empty tables.
    void reset();
    // Appends one grammar's lattice; grammar is its vocabulary handle, the
    // container answers for its lexemes.  Always true.
    bool add_lattice(BasicLattice<float>& lattice, TraceRecordContainer& container, int grammar);
    // State scores, the total and the link posteriors.
    void forward_backward();
    // Appends to out the spelling numbers of the non-transparent words among
    // lexemes of grammar; the number of input lexemes.
    int map_words(KadoLx::vector<int>& lexemes, KadoLx::vector<int>& out, int grammar);
    // Confidence of every token of hypothesis 0 and of hypothesis 0.
    void confidence_score(SearchResult<float>& result);
    // Releases the work tables; the union stays until the next reset.
    void cleanup();
    // A text dump of the union.
    void print_lattice(FILE* file);

    Logger& lattice_logger() { return latticeLoggerM; }
    Logger& confidence_logger() { return confLoggerM; }

    // The union; its arcs carry merged word numbers.
    BasicLattice<float> lattice;
    RArray<LatticeStateScore> state_scores;  // forward in score, backward in backward_score
    RArray<MergeLatLexStruct> words;         // by merged word number
    std::map<char const*, int, charCmp> spelling_index;
    RArray<char*> spellings;  // spelling number to text (not owned)
    std::map<BsfArray, int> baseform_index;
    std::map<MergeLatLink, double> links;         // link posteriors
    std::map<std::pair<int, int>, int> word_map;  // (grammar, lexeme) to merged word
    int32_t word_count = 0;
    int32_t spelling_count = 0;
    int32_t baseform_count = 0;
    int32_t state_count = 1;
    float apost_weight;
    float total = 0.0f;  // base-10 log-likelihood of the union
    float confidence_aposterior_weight;
    float confidence_score_weight;

private:
    // The merged word of a (grammar, lexeme) pair; -1 when not entered.
    int find_word(int grammar, int lexeme) const;

    Logger latticeLoggerM;
    Logger confLoggerM;
};

}  // namespace Kado

#endif
