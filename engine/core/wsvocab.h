// Vocabulary and grammar requests: each hands the work to VOC_Direct, the
// vocabulary list, the decoder or the engine bridge, and sends exactly one
// reply.  The request table (wsi_dispatch.h) serves each of them only for a
// client that initialised recognition, but SM_SET_VOCAB_PARAMS, which
// checks nothing; any other client is answered code 1 by the request's
// reply of a code.  Each answers 0.  A word list, name list or data field
// that does not fit its message is answered 83.
#ifndef KADO_ENGINE_WSVOCAB_H
#define KADO_ENGINE_WSVOCAB_H

#include "spchacom.h"

class WS_Call;

int Answer_Define_Vocabulary(WS_Call& call);     // SM_DEFINE_VOCABULARY (10)
int Answer_Define_Vocab(WS_Call& call);          // SM_DEFINE_VOCAB (28)
int Answer_Define_Grammar(WS_Call& call);        // SM_DEFINE_GRAMMAR (143)
int Answer_Enable_Vocab(WS_Call& call);          // SM_ENABLE_VOCAB (32)
int Answer_Disable_Vocab(WS_Call& call);         // SM_DISABLE_VOCAB (33)
int Answer_Set_Vocabs(WS_Call& call);            // SM_SET_VOCABS (145)
int Answer_Undefine_Vocab(WS_Call& call);        // SM_UNDEFINE_VOCAB (34)
int Answer_Query_Vocabs(WS_Call& call);          // SM_QUERY_VOCABS (35)
int Answer_Query_Enabled_Vocabs(WS_Call& call);  // SM_QUERY_ENABLED_VOCABS (36)
int Answer_Bind_Vocab(WS_Call& call);            // SM_BIND_VOCAB (146)
int Answer_Set_Vocab_Params(WS_Call& call);      // SM_SET_VOCAB_PARAMS (153)

// The handlers themselves: each serves its message through the request
// table (wsi_dispatch.h), guard and all.
int Define_Vocabulary(_SPCH_MSG* message);
int Define_Vocab(_SPCH_MSG* message);
int Define_Grammar(_SPCH_MSG* message);
int Enable_Vocab(_SPCH_MSG* message);
int Disable_Vocab(_SPCH_MSG* message);
int Set_Vocabs(_SPCH_MSG* message);
int Undefine_Vocab(_SPCH_MSG* message);
int Query_Vocabs(_SPCH_MSG* message);
int Query_Enabled_Vocabs(_SPCH_MSG* message);
int Bind_Vocab(_SPCH_MSG* message);
int Set_Vocab_Params(_SPCH_MSG* message);

#endif
