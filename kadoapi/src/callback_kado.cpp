/*
 * Passes the engine's speech and audio events on to a client, turning frame numbers into times on
 * the way. Both event methods trace the call, succeed at once when no client is set, and otherwise
 * go through resolve_time before calling the client. The engine pointer is needed only for events
 * whose own time is negative. On failure they return false and leave the reason in errorInfoM.
 */
#include "callback_kado.h"

#include <climits>
#include <cmath>
#include <cstdint>

#include "logger_kado.h"
#include "printf_kado.h"

namespace Kado {

CallBack::CallBack() : clientM(nullptr), pEngineM(nullptr) {}

CallBack::CallBack(AsrEngine::Callbacks* client, CallBackEngineItf* engine)
    : clientM(client), pEngineM(engine)
{}

bool CallBack::set_client_call_back_ptr(AsrEngine::Callbacks* client)
{
    clientM = client;
    return true;
}

bool CallBack::set_engine_ptr(CallBackEngineItf* engine)
{
    pEngineM = engine;
    return true;
}

// A time of zero or more is taken as it is; a negative one means it must be computed from the
// frame. With a frame period of 10, frame 25 gives 250, while frame 300000000 would give
// 3000000000 and is held at INT_MAX. On failure out is left untouched.
bool CallBack::resolve_time(int frame, int time, int& out)
{
    if (time >= 0) {
        out = time;
        return true;
    }
    if (!pEngineM) {
        KADO_SET_ERROR(errorInfoM,
                       SPrintf("CallBack: no composition to convert frame %d into a time.")
                           << frame,
                       errorGenericE);
        return false;
    }
    // The product of two ints may exceed int: saturate rather than overflow.
    int64_t const ms = int64_t(frame) * int64_t(pEngineM->get_frame_period());
    out = ms > INT_MAX ? INT_MAX : ms < INT_MIN ? INT_MIN : static_cast<int>(ms);
    return true;
}

bool CallBack::SpeechCallBack(int frame, int time, int is_speech)
{
    Logger& log = *getLogger();
    KADO_TRACE(log, DEBUG,
               SPrintf("Engine speech callback called: frame (%d), isSpeech (%d)")
                   << frame << is_speech);
    if (!clientM) return true;
    int ms = 0;
    if (!resolve_time(frame, time, ms)) return false;
    if (!clientM->SpeechCallBack(ms, is_speech)) {
        KADO_SET_ERROR(errorInfoM, "Error returned from client's speech callback call",
                       errorStepFailedE);
        return false;
    }
    return true;
}

bool CallBack::AudioCallBack(int frame, int time, float volume)
{
    Logger& log = *getLogger();
    KADO_TRACE(log, DEBUG,
               SPrintf("Engine audio callback called: frame (%d), volume (%f).")
                   << frame << volume);
    if (!clientM) return true;
    // Written as a negation so that NaN is refused too: a test for volume < 0 would let it through
    // to the int conversion.
    if (!(volume >= 0.0f)) {
        KADO_SET_ERROR(errorInfoM,
                       SPrintf("CallBack: invalid volume %f at frame %d.") << volume << frame,
                       errorGenericE);
        return false;
    }
    // Converting a float beyond the range of int is undefined: saturate.
    int const level = volume >= static_cast<float>(INT_MAX) ? INT_MAX : static_cast<int>(volume);
    int ms = 0;
    if (!resolve_time(frame, time, ms)) return false;
    if (!clientM->AudioCallBack(ms, level)) {
        KADO_SET_ERROR(errorInfoM, "Error returned from client's audio callback call",
                       errorStepFailedE);
        return false;
    }
    return true;
}

}  // namespace Kado
