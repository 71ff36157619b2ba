// The deferred events of the decoding control: events that a client asked
// to be synchronised with audio time, queued (deco_parms.event_queue) in
// the order of their utterance and time until the audio reaches them.
#ifndef KADO_ENGINE_DECO_CTL_H
#define KADO_ENGINE_DECO_CTL_H

#include <cstdint>

// Option flags of DC_Direct::Event_Notify.
const int DC_EVENT_HALT = 0x1;          // halt the client even with NO_HALT
const int DC_EVENT_NO_HALT = 0x2;       // do not halt the client
const int DC_EVENT_DEFERRABLE = 0x4;    // wait until the audio reaches the time
const int DC_EVENT_FLUSH = 0x8;         // flush now, even when deferrable
const int DC_EVENT_SWITCH = INT32_MIN;  // focus switch: no synchronisation message

// Time of an event queued while nothing is decoded.
const int32_t DC_EVENT_TIME_NONE = 2147483647;

struct DecoEvent {
    DecoEvent* next = nullptr;
    char request_id[64] = {};
    int32_t notify_id = 0;
    int32_t uttno = 0;
    int32_t time = 0;  // frames from the start of the utterance
    int32_t halt = 0;
    int32_t flags = 0;
};

// The current audio time in frames of the utterance: 0 while the
// microphone is off.
int32_t deco_current_frame();

#endif
