// The server's delivery facade (WSI_Dir): what the decoder side and the
// engine bridge report about an utterance goes through it to the client
// that asked for it.  Every report carries the request id "%d~%x~%hd"
// under which decoding was started; a report whose client is gone, or
// that belongs to another session, is dropped without a message.
#ifndef KADO_ENGINE_WSI_DIRECT_H
#define KADO_ENGINE_WSI_DIRECT_H

#include <cstdint>

#include "spchacom.h"

class WS_Call;

// Result types of Recognize_Event_Reply.
const int WSI_RESULT_TEXT = 1;
const int WSI_RESULT_WORD = 2;
const int WSI_RESULT_PHRASE = 4;
const int WSI_RESULT_PHRASE_NBEST = 0x10000;

// The arrays of one result as the bridge hands them over, each with the
// number of entries it holds.  Phrase k (0 the best) has the vocabulary
// name vocabs[k], the score scores[k] (the phrase, word and text messages
// carry its low 16 bits) and the words boundaries[k] up to, not including,
// boundaries[k + 1]; boundaries[0] is 0.  A word's `annotation` field
// carries a 32-bit value of the bridge (the annotation's position), not a
// text.  parses and texts (one text per phrase, either may be null) go
// only into the event message.
struct WSI_Result {
    const char* const* vocabs = nullptr;
    int vocab_entries = 0;
    const int32_t* scores = nullptr;
    int score_entries = 0;
    const int32_t* boundaries = nullptr;
    int boundary_entries = 0;
    _SM_EVENT_WORD* words = nullptr;
    int word_entries = 0;
    const char* const* parses = nullptr;
    int parse_entries = 0;
    const char* const* texts = nullptr;
    int text_entries = 0;
};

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

    // Reports of the audio side and the engine bridge (engine/audio/wsi_audio):
    // speech states (1 listening, 13 speech, 14 no speech) and their times
    // (milliseconds from the microphone's start), audio levels (time in
    // frames), the microphone state, audio echo and phonetics.  Each
    // notifies its group; 0.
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
