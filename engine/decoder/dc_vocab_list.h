// The register of the server's vocabularies (one process-wide instance,
// Vocab_List): numbered slots holding DC_Vocab records of every client and
// session.  A vocabulary's number, which clients see, is its slot.
//
// A vocabulary is visible to client c when it is Permanent or when the
// owner of its parent is c.  The list hands out the enable sequence numbers
// that order enabled vocabularies, and destroys the records it holds.
#ifndef KADO_ENGINE_DC_VOCAB_LIST_H
#define KADO_ENGINE_DC_VOCAB_LIST_H

#include <vector>

#include "corvane.h"

class DC_Vocab;

class DC_Vocab_List : public Corvane {
public:
    DC_Vocab_List() = default;
    ~DC_Vocab_List() override;
    DC_Vocab_List(const DC_Vocab_List&) = delete;
    DC_Vocab_List& operator=(const DC_Vocab_List&) = delete;

    // The vocabulary in slot n; null for a free slot or n out of range.
    DC_Vocab* Get(int n);
    // The next slot after list_cursor whose vocabulary client 0 or `client`
    // can see; -1 at the end.  A walk sets list_cursor to -1 first.
    int Next(int client);
    // The first vocabulary of that name visible to `client`, from slot 0
    // (next 0) or after list_cursor; its slot becomes list_cursor.  Null
    // for a null or empty name or when there is none.
    DC_Vocab* Find(const char* name, int client, int next);
    // Puts the vocabulary into the lowest free slot, numbers it and makes
    // `client` its owner.  The slot.
    int Add(DC_Vocab* vocab, int client);
    // Destroys vocabulary n and frees its slot.
    void Drop(int n);
    // Enables (state not 0) or disables the named vocabulary.  -1 not
    // found; a Permanent one answers 1 when state > 0 and state != 100.
    int SetState(const char* name, int client, short state);
    // The kind bits of the vocabularies taking part in recognition, their
    // numbers and count (null count: 0, nothing done).
    int Enabled(int* count, int* numbers);
    // The index of `word` in the first vocabulary of that name visible to
    // `client` that holds it with a live pronunciation (vocab: that
    // vocabulary).  0 when none does, with vocab the first visible
    // vocabulary of that name (null when there is none).
    int FindWord(const char* name, int client, const char* word, DC_Vocab*& vocab);
    // The spelling of word `word` of vocabulary n; "<undefined>" when there
    // is no such vocabulary.
    const char* GetSpelling(int n, int word);
    // Moves vocabulary `from` into the free slot `to`.
    void Move(int to, int from);
    // Destroys every vocabulary.
    void Cleanup();

    static bool VisibleTo(const DC_Vocab* vocab, int client);

    std::vector<DC_Vocab*> slots;
    int vocab_count = 0;
    int list_cursor = 0;
    int enable_sequence = 0;
};

extern DC_Vocab_List Vocab_List;

#endif
