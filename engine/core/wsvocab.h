// Vocabulary and grammar requests: each handler checks that the client
// initialised recognition (else code 1, but SM_SET_VOCAB_PARAMS, which
// checks nothing), hands the work to VOC_Direct, the vocabulary list, the
// decoder or the engine bridge, and sends exactly one reply.  A word list,
// name list or data field that does not fit its message is answered 83.
#ifndef KADO_ENGINE_WSVOCAB_H
#define KADO_ENGINE_WSVOCAB_H

#include "spchacom.h"

int Define_Vocabulary(_SPCH_MSG* message);     // SM_DEFINE_VOCABULARY (10)
int Define_Vocab(_SPCH_MSG* message);          // SM_DEFINE_VOCAB (28)
int Define_Grammar(_SPCH_MSG* message);        // SM_DEFINE_GRAMMAR (143)
int Enable_Vocab(_SPCH_MSG* message);          // SM_ENABLE_VOCAB (32)
int Disable_Vocab(_SPCH_MSG* message);         // SM_DISABLE_VOCAB (33)
int Set_Vocabs(_SPCH_MSG* message);            // SM_SET_VOCABS (145)
int Undefine_Vocab(_SPCH_MSG* message);        // SM_UNDEFINE_VOCAB (34)
int Query_Vocabs(_SPCH_MSG* message);          // SM_QUERY_VOCABS (35)
int Query_Enabled_Vocabs(_SPCH_MSG* message);  // SM_QUERY_ENABLED_VOCABS (36)
int Bind_Vocab(_SPCH_MSG* message);            // SM_BIND_VOCAB (146)
int Set_Vocab_Params(_SPCH_MSG* message);      // SM_SET_VOCAB_PARAMS (153)

#endif
