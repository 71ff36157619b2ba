// The server's delivery facade (WSI_Dir): what the decoder side and the
// engine bridge report about an utterance goes through it to the client
// that asked for it.  Every report carries the request id "%d~%x~%hd"
// under which decoding was started; a report whose client is gone, or
// that belongs to another session, is dropped without a message.
#ifndef KADO_ENGINE_WSI_DIRECT_H
#define KADO_ENGINE_WSI_DIRECT_H

#include <cstdint>

#include "kadolx_engine_wrapper.h"
#include "spchacom.h"

class WS_Call;

// The result types (WSI_RESULT_) and the arrays of a result as the bridge
// hands them over (WSI_Result) are the seam's (kadolx_engine_wrapper.h).

class WSI_Direct {
public:
    // A result of `type` (WSI_RESULT_...) with phrase_count phrases over
    // word_count words (times in frames; they are turned into the clients'
    // milliseconds in place).  A client in result mode 1 gets every result
    // as SM_RECOGNIZED_EVENT; otherwise the type chooses the message.  A
    // result whose counts exceed its arrays, whose boundaries do not rise
    // from 0 within the word count, or that has no phrase or no word, and
    // an unknown type, are logged (DRQAE0003W) and not sent: -1.  Else 0
    // (also when the client is gone).
    int Recognize_Event_Reply(const char* request_id, int type, int phrase_count, int word_count,
                              int value, const WSI_Result& result);
    // The three forms of a checked result, sent to the current reply
    // connection.
    int Recognize_Phrase_Reply(int phrase_count, int word_count, int value,
                               const WSI_Result& result);
    int Recognize_Word_Reply(int word_count, const _SM_EVENT_WORD* words);
    int Recognize_Text_Reply(int word_count, int value, const _SM_EVENT_WORD* words);

    // The end of utterance `utterance`: SM_UTTERANCE_COMPLETED to its
    // client; one pending decode fewer.  0.
    int Decoding_Completed(const char* request_id, int utterance);
    // Tells the client of `request_id` that decoding of `utterance` could
    // not start (engine error 30); the microphone goes off.  0.
    int Decoding_Failed(const char* request_id, int utterance, int code);

    // Reports of the audio side (through server_reports.h) and the engine
    // bridge: speech states (SM_STATE_SPEECH_PENDING, SM_STATE_SPEECH,
    // SM_STATE_NO_SPEECH) and their times (milliseconds from the
    // microphone's start), audio levels (time in frames), the microphone
    // state, audio echo and phonetics.  Each notifies its group; 0.
    int Speech_State(int state, unsigned time);
    int Audio_Level(short level, unsigned time);
    int Mic_State(int state);
    int Audio_Echo(int value, short* samples);
    int Phonetics(int value, short* first, short* second, short* third, short* fourth);
};

extern WSI_Direct WSI_Dir;

// Handler of the internal message SM_EVENT_SYNCH_MSG (215) that the
// decoder posts when the audio reaches an event: SM_EVENT_SYNCH to the
// client of the request id it carries.  0.
int Answer_DC_Event_Synch(WS_Call& call);
// The handlers themselves: each serves its message through the request
// table (wsi_dispatch.h), guard and all.
int DC_Event_Synch(_SPCH_MSG* message);

#endif
