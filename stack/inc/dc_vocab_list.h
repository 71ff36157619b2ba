// Kado::DC_Vocab_List, the stack decoder's table of vocabularies: the slot
// of a vocabulary is its number everywhere in the decoder.  Slots are
// reused after a drop.  The list owns the vocabularies.
#ifndef KADO_STACK_DC_VOCAB_LIST_H
#define KADO_STACK_DC_VOCAB_LIST_H

#include <vector>

#include "param_set_kado.h"

namespace Kado {

class DC_Vocab;
class TelBsfCloud;

class DC_Vocab_List {
public:
    // Vocabularies that take part in one iteration at most.
    static constexpr int kMaxTakingPart = 500;

    DC_Vocab_List();
    ~DC_Vocab_List();
    DC_Vocab_List(DC_Vocab_List const&) = delete;
    DC_Vocab_List& operator=(DC_Vocab_List const&) = delete;

    // Puts v into the first free slot (appending one when none is free),
    // sets its number and client key; the slot.
    int Add(DC_Vocab* v, int key);
    DC_Vocab* Get(int n) const;
    const char* GetSpelling(int vocab, int word) const;
    // The first vocabulary of that name matching key, from slot 0 or after
    // the cursor; null (cursor kept) for no or an empty name or no match.
    DC_Vocab* Find(const char* name, int key, int next);
    // The next occupied slot after the cursor matching key (any with key
    // 0); -1 at the end.
    int Next(int key);
    // Enables (w nonzero) or disables (w 0) the vocabulary Find gives: -1
    // not found, or when enabling it would let more than kMaxTakingPart
    // vocabularies take part; 1 for a global vocabulary enabled with a w
    // other than 100 (enabled all the same); else 0.
    int SetState(const char* name, int key, short w);
    void Drop(int n);
    // The numbers of the vocabularies taking part (at most kMaxTakingPart)
    // and the union of their kinds; 0 without count_out.
    int Enabled(int* count_out, int* numbers) const;

    // Whether v matches client key.
    static bool Matches(DC_Vocab const& v, int key);

    std::vector<DC_Vocab*> slots;
    int count;
    int cursor;
    int enable_counter;
    TelBsfCloud* cloud;

private:
    // Whether v takes part; kinds gathers its kind bits.
    static bool TakesPart(DC_Vocab const& v, int& kinds);
};

}  // namespace Kado

#endif
