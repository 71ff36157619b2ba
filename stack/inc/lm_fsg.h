// The language models of grammar vocabularies: LM_FSG over a compiled
// grammar of the narrow layout and LM_FSH over one of the wide layout
// (nested grammars).  The grammar's states decide which words may follow a
// path: each path fetched gets its grammar state, the words allowed there
// are switched on in the vocabulary's fast-match tree until the path's words
// have been looked up, and the end of the grammar is scored by Complete.
//
// The grammar buffer is package data, often a file mapped in place: the
// model takes a copy of the graph (state index, arcs and tags) at its
// definition, checks the copy and reads only the copy afterwards; the
// package is never written.  The narrow model's bypass of trivial states
// lives in a table of next states of its own.
#ifndef KADO_STACK_LM_FSG_H
#define KADO_STACK_LM_FSG_H

#include <cstdint>
#include <vector>

#include "fsgram.h"
#include "lm_list.h"

namespace Kado {

class LM_FSG : public LM_Base {
public:
    LM_FSG(DC_Vocab_List* list, LM_Caller* caller);

    // 0; 99 for a last state that holds arcs, or empty arcs that form a
    // cycle or too long a chain.
    int Define_Grammar(LM_List* list, int words, FSGram_& grammar, short nSpecial, int* special,
                       const int* slots) override;
    int Fetch(LM_List* list, pathx* paths, int path, int implicit) override;
    int Lookup(LM_List* list, int vocab, short path, int n, int* words, short base,
               short* out) override;
    short Complete(sel* element) override;
    void Set_StateZero(int on) override;

    int Get_State(sel* element);
    int Get_State_R(int state, sel* element);
    void Lookup_R(int state, int n, int* words, short base, short* out, int nested, int inner);
    short Complete_R(int state);
    void activateFM(int state, int nested);
    void deactivateFM(int state, int nested);

    std::vector<int32_t> table;  // per path: -1 none, -2 state 0 entered implicitly, else state
    FSGram_ grammar;
    int16_t special_score;
    int16_t special_count;
    std::vector<int32_t> special;
    int32_t final_state;
    int32_t active_count;
    DC_Vocab_List* vocab_list;
    LM_Caller* caller;

protected:
    // The model's name in its messages.
    virtual const char* label() const { return "LM_FSG"; }
    // Whether the wide model's diagnostic traces are written.
    virtual bool traces() const { return false; }
    // Steps 1 to 4 of a definition, shared by both models: 0 or 99.
    int defineCommon(int words, FSGram_& g, short nSpecial, int const* specialWords);
    // grammar := from over graph_, a copy of its state index, arcs and tags;
    // false when the copy's state index is not monotone within the arcs or
    // a next state lies outside the grammar.
    bool takeGraph(FSGram_ const& from);

    FsgArc arcAt(int i) const
    {
        FsgArc a = grammar.arc(i);
        if (!next_.empty()) a.next = next_[size_t(i)];
        return a;
    }
    int arcBegin(int state) const;
    int arcEnd(int state) const;
    DC_Vocab* vocabulary() const;
    bool nested() const;
    void switchWord(int word, bool on);
    // Switches an arc's word off after its state was looked up or left.
    // The special words stay on: they are offered in every state from the
    // definition on, also where an arc carries one.
    void switchOff(int word);
    bool isSpecial(int word) const;

    std::vector<int32_t> next_;         // next states after the bypass (narrow only)
    std::vector<unsigned char> graph_;  // the bytes grammar points into
};

class LM_FSH : public LM_FSG {
public:
    LM_FSH(DC_Vocab_List* list, LM_Caller* caller);

    // As LM_FSG, but a state whose only arc is an untagged empty arc to the
    // final state is refused (99) instead of bypassed.
    int Define_Grammar(LM_List* list, int words, FSGram_& grammar, short nSpecial, int* special,
                       const int* slots) override;
    void Set_StateZero(int) override {}

protected:
    const char* label() const override { return "LM_FSH"; }
    bool traces() const override { return true; }
};

}  // namespace Kado

#endif
