// What a stack-decoder vocabulary asks of the language-model front: to
// define its language model under its vocabulary number (static, grammar
// and command forms), to weigh it, to mark a grammar's start state while a
// state-zero tree is built, and to discard the model again.
#ifndef KADO_STACK_LM_CALLER_H
#define KADO_STACK_LM_CALLER_H

#include "param_set_kado.h"

namespace Kado {

class FSGram_;

class LM_Caller {
public:
    virtual ~LM_Caller() = default;
    // A static vocabulary's models from the "language_model" view of its
    // package: 0, or the front's refusal.
    virtual int Define_Vocab(int vocab, const char* name, int words, ParamSet const& parms,
                             const char* personal) = 0;
    // A grammar vocabulary's model.
    virtual int Define_Vocab(int vocab, const char* name, int words, FSGram_& grammar,
                             short nSpecial, int* special, const int* slots) = 0;
    // A command vocabulary's zerogram, which receives the flag word.
    virtual int Define_Vocab(int vocab, const char* name, int words, int flags) = 0;
    // 0; 1 when the vocabulary has no model.
    virtual int Discard_Vocab(int vocab) = 0;
    // The weight of the vocabulary's model list (an enabling's w > 0).
    virtual void Set_Weight(int vocab, short weight) = 0;
    // Switches the start-state marking of the vocabulary's grammar model.
    virtual void Set_StateZero(int vocab, int on) = 0;
};

}  // namespace Kado

#endif
