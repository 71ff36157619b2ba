// A server vocabulary record, as far as the decoder's session and client
// code reads it.  The record itself (its construction, word tables and
// grammar definition) belongs to the vocabulary code.
#ifndef KADO_ENGINE_DC_VOCAB_H
#define KADO_ENGINE_DC_VOCAB_H

#include "corvane.h"

// Bits of DC_Vocab::vocab_flags.
const int DC_VOCAB_GLOBAL = 0x80;
const int DC_VOCAB_PERMANENT = 0x4000;

class DC_Vocab : public Corvane {
public:
    // Stores the enable state (0 disabled, else the enable sequence number)
    // and, when `owner` is not 0, the owning client.  The short argument is
    // not used.
    void SetState(int state, int owner, short unused);

    char* vocab_name = nullptr;  // null when the vocabulary has no name
    int vocab_flags = 0;
    int enable_state = 0;
    int owner_client = 0;
    DC_Vocab* parent_vocab = nullptr;
    int vocab_number = -1;
};

#endif
