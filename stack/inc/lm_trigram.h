// LM_Trigram, the interpolated class trigram of static vocabularies: words
// map to language-model tokens through the class table; a word's score
// after a two-token history mixes the uniform, unigram, bigram and trigram
// scores with the lambda entry chosen by the history's keys, plus the
// word's in-class score.  The statistics stay in the n-gram store.
#ifndef KADO_STACK_LM_TRIGRAM_H
#define KADO_STACK_LM_TRIGRAM_H

#include <cstdint>
#include <vector>

#include "lm_list.h"
#include "lmopng.h"

namespace Kado {

// One lambda entry of the package's table (12 bytes, little-endian).
struct LambdaEntry {
    uint16_t key1;
    uint16_t key2;
    int16_t lambda[4];
};
static_assert(sizeof(LambdaEntry) == 12, "a lambda entry is 12 bytes");

// The history of one path of the current path set.
struct lmadrs {
    NgramList bigrams;
    NgramList trigrams;
    int32_t lambda;  // index of the chosen lambda entry
    int32_t representative;
    int32_t u;
    int32_t t;
    int32_t done;
};

class LM_Trigram : public LM_Base {
public:
    LM_Trigram(DC_Vocab_List* list, LM_Caller* caller);
    ~LM_Trigram() override;

    int Define_Static(LM_List* list, int words, ParamSet const& parms, const char* name) override;
    int Fetch(LM_List* list, pathx* paths, int path, int implicit) override;
    int Lookup(LM_List* list, int vocab, short path, int n, int* words, short base,
               short* out) override;
    short Complete(sel* element) override;
    void Set_Global(int word) override;
    // A new call: the global context is the sentence start again, as
    // after the definition.
    void Start_Call() { global_token = boundary_token; }

    // 1 with the path's history in out, 0 when the path cannot continue
    // into this model.
    int Context(sel* element, lmadrs* out, int* implicit);
    // The lambda entry for the keys (compared unsigned): the walk's entry,
    // found by bisection over the sorted table.
    int32_t ChooseLambda(uint32_t key1, uint32_t key2) const;
    // Entry i of the lambda table; the last one is the end marker (keys
    // 0xFFFF unless both are at least 0xFFE0), kept apart from the
    // package's read-only bytes.
    LambdaEntry Lambda(int32_t i) const;

    char order;
    int32_t tokens;
    int32_t class_length;
    int32_t const* class_table;
    LMOPNG* store;
    const unsigned char* lambdas;
    int32_t lambda_count;
    LambdaEntry end_marker;
    int32_t boundary_kind;
    int32_t boundary_token;
    lmadrs boundary_state;
    int32_t inclass_length;
    int32_t inclass_words;
    int16_t const* inclass;
    int16_t transparent_score;
    int16_t oov_score;
    std::vector<lmadrs> table;
    int32_t global_context;
    int32_t global_token;
    DC_Vocab_List* vocab_list;
    LM_Caller* caller;

private:
    // The class-table token of a word (0 outside the table).
    int32_t ClassEntry(int32_t word) const;
    // A history with t's bigram list and no trigrams; false when t has no
    // usable block.
    bool BlockState(int32_t t, int32_t& histories, int32_t& key2, NgramList& bigrams);
    int16_t Mix(lmadrs const& entry, int32_t c) const;
};

}  // namespace Kado

#endif
