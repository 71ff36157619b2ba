// The server's delivery facade (WSI_Dir), as far as the decoder and the
// audio side call it.
#ifndef KADO_ENGINE_WSI_DIRECT_H
#define KADO_ENGINE_WSI_DIRECT_H

struct _SM_EVENT_WORD;

class WSI_Direct {
public:
    // Tells the client of `request_id` that decoding of `utterance` could
    // not start, with `code`.  0.
    int Decoding_Failed(const char* request_id, int utterance, int code);
    // A recognition result for the client of `request_id`: `phrases`
    // phrases whose words start at starts[0..phrases] in `records`.  0.
    int Recognize_Event_Reply(const char* request_id, int type, int phrases, int words, int rc,
                              char** names, int* values, int* starts, _SM_EVENT_WORD* records,
                              char** annotations, char** texts);
    // The end of utterance `utterance` for the client of `request_id`.
    int Decoding_Completed(const char* request_id, unsigned long utterance);

    // Reports of the audio side and the engine bridge (engine/wsi_audio):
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

#endif
