// The register of the server's vocabularies (one process-wide instance,
// Vocab_List), as far as the decoder's session and client code calls it.
// A vocabulary's number is its slot.
#ifndef KADO_ENGINE_DC_VOCAB_LIST_H
#define KADO_ENGINE_DC_VOCAB_LIST_H

#include "corvane.h"

class DC_Vocab;

class DC_Vocab_List : public Corvane {
public:
    // The vocabulary in slot n; null for a free slot or n out of range.
    DC_Vocab* Get(int n);
    // The next slot after list_cursor whose vocabulary client 0 or `client`
    // can see; -1 at the end.  A walk sets list_cursor to -1 first.
    int Next(int client);
    // Destroys vocabulary n and frees its slot.
    void Drop(int n);
    // The kind bits of the vocabularies taking part in recognition, their
    // numbers and count (both may be null).
    int Enabled(int* count, int* numbers);
    // Destroys every vocabulary.
    void Cleanup();

    int vocab_count = 0;
    int list_cursor = 0;
};

extern DC_Vocab_List Vocab_List;

#endif
