// Microphone requests: SM_MIC_ON starts an utterance of the recognition
// client that holds the audio focus (audio processing and decoding, the
// files it saves), SM_MIC_OFF stops it.  The final result and the
// completion of the utterance arrive later through the decoder.
#ifndef KADO_ENGINE_WSMIC_H
#define KADO_ENGINE_WSMIC_H

#include "spchacom.h"

// Handlers of SM_MIC_ON and SM_MIC_OFF: each sends its own reply.  0.
int Mic_On(_SPCH_MSG* message);
int Mic_Off(_SPCH_MSG* message);

#endif
