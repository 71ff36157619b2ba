// The handler of the internal audio-condition message.
#include "wsi_audio.h"

#include "corvane.h"
#include "pap_direct.h"

int PAP_Audio_Condition(_SPCH_MSG*)
{
    Corvane::Sequence(Corvane::Trace, 1, "PAP_Audio_Condition", 0);
    return PAP_Dir ? PAP_Dir->Process_Errors() : 0;
}
