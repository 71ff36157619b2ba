// What the decoder and the audio side report to the server core.
//
// The decoder's room and the audio room lie below the server core and name
// nothing of it: what they report goes to the ServerReports installed in
// serverReports, which the core installs before main runs (wsi_direct.cpp),
// as it installs its sides of the select loop and of the engine bridge.
// While none is installed, nothing is reported and no focus switch is made.
#ifndef KADO_ENGINE_SERVER_REPORTS_H
#define KADO_ENGINE_SERVER_REPORTS_H

class ServerReports {
public:
    virtual ~ServerReports() = default;

    // The decoder's reports.
    //
    // The client of `appid` takes the audio focus at a queued focus event;
    // not 0 when the focus switched (the client's decoding then stops).
    virtual int Switch_Focus(int appid) = 0;
    // Decoding of `utterance` could not start for the client of
    // request_id (engine error 30); the microphone goes off.
    virtual void Decoding_Failed(const char* request_id, int utterance, int code) = 0;
    // The decoder session ended: the audio side labels no more audio.
    virtual void Decoder_Closed() = 0;

    // The audio side's reports, each to its notification group: a speech
    // state (SM_STATE_SPEECH_PENDING, SM_STATE_SPEECH, SM_STATE_NO_SPEECH)
    // at milliseconds from the microphone's start, an audio level (time in
    // frames), the microphone state.
    virtual void Speech_State(int state, unsigned time) = 0;
    virtual void Audio_Level(short level, unsigned time) = 0;
    virtual void Mic_State(int state) = 0;
    // The audio ended or failed: the microphone goes off as a
    // microphone-off request would turn it off.
    virtual void Force_Mic_Off(int flag) = 0;
    // The audio failed while a client held reduced-CPU mode: the mode ends
    // for it (the set request's item and value).
    virtual void Exit_Reduced_CPU_Mode(int appid, short item, int value) = 0;
};

// The server core's side; null until one is installed.
extern ServerReports* serverReports;

#endif
