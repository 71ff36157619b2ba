// The language models of the stack decoder: LM_Base, the interface every
// model follows (with its default behaviour), and LM_List, a vocabulary's
// weighted mixture of one or more models with its lambda rows.
//
// Scores are on the integer scale of score_arithmetic.h.
#ifndef KADO_STACK_LM_LIST_H
#define KADO_STACK_LM_LIST_H

#include <cstdint>
#include <string>
#include <vector>

#include "param_set_kado.h"

namespace Kado {

class DC_Vocab;
class DC_Vocab_List;
class FSGram_;
class LM_Caller;
class LM_List;
struct pathx;
struct reco_parms;
struct sel;

// The kind of a model.  1 is what "lm_type" "Cache" names; it, 0 and 4 are
// never made.
enum LMType {
    LM_TYPE_NONE = 0,
    LM_TYPE_CACHE = 1,
    LM_TYPE_TRIGRAM = 2,
    LM_TYPE_ZEROGRAM = 3,
    LM_TYPE_FSG = 5,
    LM_TYPE_FSH = 6
};

// A path table entry of no state.
constexpr int32_t kNoLmState = 9999;

class LM_Base {
public:
    LM_Base() = default;
    virtual ~LM_Base() = default;
    LM_Base(LM_Base const&) = delete;
    LM_Base& operator=(LM_Base const&) = delete;

    virtual int Define_Static(LM_List* list, int words, ParamSet const& parms, const char* name);
    virtual int Define_Grammar(LM_List* list, int words, FSGram_& grammar, short nSpecial,
                               int* special, const int* slots);
    // Prepares the state of one path (path >= 0) or of every path (< 0); 0
    // when nothing could be prepared.
    virtual int Fetch(LM_List* list, pathx* paths, int path, int implicit) = 0;
    // Scores of n words after the path, each plus base; the path's entry in
    // the model's path table (9999 without state).
    virtual int Lookup(LM_List* list, int vocab, short path, int n, int* words, short base,
                       short* out) = 0;
    virtual int Mass();
    virtual int In_Vocab(int word);
    virtual short Complete(sel* element);
    virtual void Set_Global(int word);
    virtual void Set_StateZero(int value);
    virtual int Save();
    virtual int Reset();
    virtual int Adapt(LM_List* list, int n, DC_Vocab** vocabs, int* counts, int mode);
    virtual int Unadapt(LM_List* list);

    int32_t kind = 0;
    int16_t word_score = 0;
    int32_t mass = 0;
    int32_t path_capacity = 0;
    int32_t vocab = 0;
};

class LM_List {
public:
    struct Member {
        LM_Base* model = nullptr;
        int16_t lambda = 0;
        float weight = 0.0f;
    };

    // n models for vocabulary vocab; with n > 1 the lambda rows come from
    // "mixture_names" and "<name>-Lambdas" of parms.  users is 0 when a row
    // has no lambdas: the caller discards such a list.
    LM_List(int n, int vocab, ParamSet const& parms, DC_Vocab_List* list, LM_Caller* caller,
            reco_parms* reco);
    ~LM_List();
    LM_List(LM_List const&) = delete;
    LM_List& operator=(LM_List const&) = delete;

    // 0; -1 bad index or type 0, 1 or 4; -2 member taken; -5 nothing made.
    int Create(int index, LMType type, int flags);
    int Define(int words, ParamSet const& parms, const char* name, int index);
    int Define(int words, FSGram_& grammar, short nSpecial, int* special, const int* slots);
    void InitBaseSum();
    // 1 when a row of that name was selected, else 0.
    int Set_Lambdas(const char* name);
    void Set_Global(int word);
    // A new call: every trigram member's global context starts afresh.
    void Start_Call();
    void Set_StateZero(int value);
    // 0 on failure, else the member count.
    int Fetch(pathx* paths, int path, int implicit);
    // 1 delivered; 0 not delivered; -1 delivered with a negative marker.
    int Lookup(int vocab, short path, int n, int* words, short base, short* out, pathx* paths);
    short Complete(sel* element);
    int Mass();

    int32_t vocab_number;
    int32_t boundary_word;
    std::vector<Member> members;
    uint16_t model_count;
    uint16_t row_count;
    std::string names_text;
    std::vector<const char*> row_names;
    std::vector<float> lambda_table;  // row-major, model_count per row
    int32_t implicit_count;
    int32_t const* implicit_words;    // [0 .. implicit_count - 1]
    int32_t const* implicit_targets;  // [0 .. implicit_count - 1]
    std::vector<int16_t> implicit_scores;
    DC_Vocab_List* vocab_list;
    LM_Caller* caller;
    reco_parms* reco;
    int32_t users;
    uint8_t fetched;
    int16_t weight;

    // Scratch of the mixtures' lookups, shared by every list.
    static int16_t* tmp_score;
    static int32_t tmp_size;
    static int32_t tmp_nusers;
};

// trunc(256 * log10(p) - 0.5) in single precision; -32512 for p <= 0.
int16_t ProbabilityScore(float p);

}  // namespace Kado

#endif
