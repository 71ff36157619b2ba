// CallBack: the engine-side call-back between the modules of a composition
// and the client's AsrEngine::Callbacks.  Every composition holds one and
// publishes its address to the modules ("engine_callback", type text
// "Kado::CallBack*").  A module reports a speech event or an audio level with
// its frame index, a time in milliseconds when it knows one (negative
// otherwise) and the event's value; the call-back turns the frame into
// milliseconds with the composition's frame period and calls the client.
//
// A call-back without a client swallows every event and answers true.  A
// client that refuses an event makes the call-back answer false with code 13
// in its error record; the calling module decides what follows.
#ifndef KADO_CALLBACK_KADO_H
#define KADO_CALLBACK_KADO_H

#include "asr_engine_kado.h"
#include "error_kado.h"

namespace Kado {

// What the call-back needs of the composition it serves.
class CallBackEngineItf {
public:
    virtual ~CallBackEngineItf() {}
    // Milliseconds per frame.
    virtual int get_frame_period() const = 0;
};

class CallBack {
public:
    // No client, no composition.
    CallBack();
    CallBack(AsrEngine::Callbacks* client, CallBackEngineItf* engine);

    CallBack(CallBack const&) = delete;
    CallBack& operator=(CallBack const&) = delete;

    // Neither pointer is owned.  Both answer true.
    bool set_client_call_back_ptr(AsrEngine::Callbacks* client);
    bool set_engine_ptr(CallBackEngineItf* engine);

    // Passes (time, is_speech) to the client's SpeechCallBack; a negative
    // time is replaced by frame times the frame period.
    bool SpeechCallBack(int frame, int time, int is_speech);
    // Passes (time, volume cut to an integer) to the client's AudioCallBack;
    // the time as in SpeechCallBack.  A volume above INT_MAX reaches the
    // client as INT_MAX; a negative or NaN volume is refused (false, error).
    bool AudioCallBack(int frame, int time, float volume);

    AsrEngine::Callbacks* get_client_call_back_ptr() const { return clientM; }
    CallBackEngineItf* get_engine_ptr() const { return pEngineM; }
    ErrorInfo& get_error_info() { return errorInfoM; }

private:
    // The time given (0 or more) or frame times the frame period; false with
    // an error when a negative time meets a call-back without a composition.
    bool resolve_time(int frame, int time, int& out);

    AsrEngine::Callbacks* clientM;  // not owned
    CallBackEngineItf* pEngineM;    // not owned
    ErrorInfo errorInfoM;
};

}  // namespace Kado

#endif
