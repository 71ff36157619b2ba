// The audio side's notifications: the speech, level, microphone, echo and
// phonetics reports of WSI_Direct (wsi_direct.h) and the handler of the
// internal audio-condition message.
#ifndef KADO_ENGINE_WSI_AUDIO_H
#define KADO_ENGINE_WSI_AUDIO_H

#include "spchacom.h"

// Handler of SM_AUDIO_CONDITION_MSG (214): reports what the audio side
// found (PAP_Direct::Process_Errors).
int PAP_Audio_Condition(_SPCH_MSG* message);

#endif
