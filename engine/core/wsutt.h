// The utterance number request (SM_SET_UTTERANCE_NUMBER): a recognition
// client numbers its utterances itself.  The number becomes the current
// utterance number, goes into the log id of every session, the engine's and
// the audio library's, and is kept by the next SM_MIC_ON.
#ifndef KADO_ENGINE_WSUTT_H
#define KADO_ENGINE_WSUTT_H

#include "spchacom.h"

class WS_Call;

// Handler of SM_SET_UTTERANCE_NUMBER, for a recognition client that holds
// the audio focus: answers SM_SET_UTTERANCE_NUMBER_REPLY with the number as
// it stands afterwards (a request of any other client too, with code 1);
// returns the reply builder's result.
int Answer_Set_Utterance_Number(WS_Call& call);
// The handlers themselves: each serves its message through the request
// table (wsi_dispatch.h), guard and all.
int Set_Utterance_Number(_SPCH_MSG* message);

// A client that goes: a number it set that no utterance has used yet ends
// with it, and the number before it set one comes back.
void End_Utterance_Number_Of(int appid);

// Puts the log id made of the call id, the logging id, the utterance number
// and the process into every piled session and the engine, cut (never
// overrun) when an id is long; returns the bridge's answer (0 without an
// engine).
int SpreadLogId();

#endif
