// Microphone requests: SM_MIC_ON starts an utterance of the recognition
// client that holds the audio focus (audio processing and decoding, the
// files it saves), SM_MIC_OFF stops it.  The final result and the
// completion of the utterance arrive later through the decoder.
#ifndef KADO_ENGINE_WSMIC_H
#define KADO_ENGINE_WSMIC_H

#include "spchacom.h"

class WS_Call;

// Handlers of SM_MIC_ON and SM_MIC_OFF, for a recognition client that holds
// the audio focus (SM_MIC_ON: whose session's decoder is open): each sends
// its own reply.  0.
int Answer_Mic_On(WS_Call& call);
int Answer_Mic_Off(WS_Call& call);
// The handlers themselves: each serves its message through the request
// table (wsi_dispatch.h), guard and all.
int Mic_On(_SPCH_MSG* message);
int Mic_Off(_SPCH_MSG* message);

#endif
