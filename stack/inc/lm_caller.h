// Kado::LM_Caller, the stack decoder's language-model front: for every
// vocabulary number the vocabulary's model list.  It creates and defines
// the lists when vocabularies are defined, and serves the search: once per
// iteration it fetches the language-model state of the path set, computes
// each vocabulary's share of the total language-model mass, collects the
// implicit entries (the ways a path can enter another vocabulary or go on
// in its own) and answers word-score lookups and completion queries.
//
// The vocabulary-facing operations are virtual so that the vocabulary tests
// can record them.
#ifndef KADO_STACK_LM_CALLER_H
#define KADO_STACK_LM_CALLER_H

#include <cstdint>
#include <memory>
#include <vector>

#include "param_set_kado.h"

namespace Kado {

class FSGram_;
class DC_Vocab_List;
class LM_List;
struct deco_parms_struct;
struct reco_parms;
struct pathx;
struct sel;

// One implicit entry of a fetch cycle.
struct implicits {
    int32_t vocab;       // the vocabulary to enter or continue
    int32_t path;        // index of the path in the current path set
    int32_t kind;        // 1 enter through `word` of `from_vocab`; 0 continue
    int32_t from_vocab;  // -1 for kind 0
    int32_t word;        // the implicit word; 0 for kind 0
    int32_t state;       // the model state the entered vocabulary starts in
    int16_t score;       // the implicit word's score after the path
    int32_t total;       // likelihood plus weighted score; 0 never pruned
};

class LM_Caller {
public:
    LM_Caller(DC_Vocab_List* list, deco_parms_struct* deco, reco_parms* reco);
    virtual ~LM_Caller();
    LM_Caller(LM_Caller const&) = delete;
    LM_Caller& operator=(LM_Caller const&) = delete;

    // A static vocabulary's models from the "language_model" view of its
    // package: 0; 2 bad number; 3 no model count or incomplete mixture; 4 a
    // member without "lm_type"; 5 a bad "lm_type"; else the definition's
    // result.
    virtual int Define_Vocab(int vocab, const char* name, int words, ParamSet const& parms,
                             const char* personal);
    // A grammar vocabulary's model: 0; 2 bad number; else the model's
    // creation or definition result.
    virtual int Define_Vocab(int vocab, const char* name, int words, FSGram_& grammar,
                             short nSpecial, int* special, const int* slots);
    // A command vocabulary's zerogram, which receives the flag word: 0; 2.
    virtual int Define_Vocab(int vocab, const char* name, int words, int flags);
    // 0; 1 when the vocabulary has no model.
    virtual int Discard_Vocab(int vocab);
    // The weight of the vocabulary's model list (an enabling's w > 0).
    virtual void Set_Weight(int vocab, short weight);
    // Switches the start-state marking of the vocabulary's grammar model.
    virtual void Set_StateZero(int vocab, int on);

    // The list's boundary word; 0 without a list.
    int Sent_Bndy(int vocab) const;
    // A new cycle (mode < 0) over the n vocabularies, which keeps those
    // whose lists fetched; or the fetch of one new path (mode >= 0).  0.
    int Fetch(pathx* paths, int& n, int* vocabs, int mode);
    implicits* GetImplicit(int i);
    int FetchImplicit(pathx* paths, implicits* entry, int& n, int* vocabs);
    // Records an implicit entry within the envelope of the best total: 0;
    // -1 when vocab has no list.
    int ImplicitEnable(int vocab, int path, int kind, int fromVocab, int word, int state,
                       short score, int total);
    // Scores of n words of vocab after path `path` of the current set.
    int Lookup(int vocab, short path, int n, int* words, short* scores);
    // The score of ending the element's unit, with all nonzero also of every
    // enclosing unit; -32512 when impossible.  Virtual so that the tests of
    // firm-up and delivery can script it.
    virtual short Complete(sel* element, int all);

    // The list of a vocabulary, null for none.
    LM_List* List(int vocab) const;

    int32_t step;
    int32_t count;
    std::vector<LM_List*> lists;
    std::vector<int16_t> shares;
    int32_t implicit_count;
    int32_t implicit_floor;
    std::vector<std::unique_ptr<implicits>> implicit_entries;
    pathx* current_paths;
    DC_Vocab_List* vocab_list;
    deco_parms_struct* deco;
    reco_parms* reco;

private:
    // Grows lists (and shares) once when vocab lies beyond them; whether
    // vocab is then a free element.
    bool FreeSlot(int vocab);
};

}  // namespace Kado

#endif
