// The handler of the internal audio-condition message, which the audio
// side posts when its library reports a condition.  (The audio side's
// notifications go through the server core's reports, server_reports.h.)
#ifndef KADO_ENGINE_WSI_AUDIO_H
#define KADO_ENGINE_WSI_AUDIO_H

#include "spchacom.h"

// Handler of SM_AUDIO_CONDITION_MSG (214): reports what the audio side
// found (PAP_Direct::Process_Errors).
int PAP_Audio_Condition(_SPCH_MSG* message);

#endif
