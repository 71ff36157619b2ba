#include "wsi_audio.h"

#include <cstdio>
#include <cstring>

#include "corvane.h"
#include "notify.h"
#include "session.h"
#include "wsi.h"
#include "wsi_direct.h"

namespace {

// A time of the audio side on the clients' scale.
unsigned exported(double milliseconds)
{
    return static_cast<unsigned>(milliseconds + wsi_parms.time_offset + 0.5);
}

}  // namespace

int WSI_Direct::Speech_State(int state, unsigned time)
{
    if (state == wsi_parms.speech_start_pending || state == wsi_parms.speech_state ||
        state == wsi_parms.last_speech_event)
        return 0;
    unsigned when = exported(static_cast<double>(time));
    char command[64];
    if (state == SM_STATE_SPEECH || state == SM_STATE_NO_SPEECH) {
        wsi_parms.speech_state = state;
        std::snprintf(command, sizeof(command),
                      state == SM_STATE_SPEECH ? "SD:Speech_Start=%u" : "SD:Speech_Stop=%u", when);
        if (PAP_Dir)
            PAP_Dir->Set_Audio_Source(static_cast<short>(std::strlen(command) + 1), command);
    }
    Notify_Engine_State(0, static_cast<unsigned>(state), when);
    if (state == SM_STATE_SPEECH_PENDING) {
        wsi_parms.speech_start_pending = SM_STATE_SPEECH_PENDING;
        return 0;
    }
    wsi_parms.last_speech_event = state;
    if (state == SM_STATE_SPEECH && wsi_parms.speech_start_pending == SM_STATE_SPEECH_PENDING) {
        wsi_parms.speech_start_pending = SM_STATE_SPEECH_ARRIVED;
        Notify_Engine_State(0, SM_STATE_SPEECH_ARRIVED, when);
    }
    return 0;
}

int WSI_Direct::Audio_Level(short level, unsigned time)
{
    const Session* session = static_cast<const Session*>(sessionState);
    double frame = session ? session->msec_per_frame : 0.0;
    Notify_Audio_Level(0, level, exported(time * frame));
    return 0;
}

int WSI_Direct::Mic_State(int state)
{
    Notify_Mic_State(0, static_cast<unsigned>(state));
    return 0;
}

int WSI_Direct::Audio_Echo(int value, short* samples)
{
    Notify_Audio_Echo(value, samples);
    return 0;
}

int WSI_Direct::Phonetics(int value, short* first, short* second, short* third, short* fourth)
{
    Notify_Phonetics(value, first, second, third, fourth);
    return 0;
}

int PAP_Audio_Condition(_SPCH_MSG*)
{
    Corvane::Sequence(Corvane::Trace, 1, "PAP_Audio_Condition", 0);
    return PAP_Dir ? PAP_Dir->Process_Errors() : 0;
}
