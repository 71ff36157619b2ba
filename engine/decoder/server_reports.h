// What the decoder and the audio side report to the server core.
//
// The decoder's room and the audio room lie below the server core and name
// nothing of it: what they report goes to the operations of the
// ServerReports installed in serverReports, a row of the core's own
// functions, which the core installs before main runs (server_sides.cpp),
// as it installs its rows for the select loop and the engine bridge.  While
// none is installed, nothing is reported and no focus switch is made.
#ifndef KADO_ENGINE_SERVER_REPORTS_H
#define KADO_ENGINE_SERVER_REPORTS_H

struct ServerReports {
    // The decoder's reports.
    //
    // The client of `appid` takes the audio focus at a queued focus event;
    // not 0 when the focus switched (the client's decoding then stops).
    int (*focus_event)(int appid);
    // Decoding of `utterance` could not start for the client of
    // request_id (engine error 30); the microphone goes off.
    int (*decoding_not_started)(const char* request_id, int utterance, int code);
    // The decoder session ended: the audio side labels no more audio.
    void (*decoder_closed)();

    // The audio side's reports, each to its notification group: a speech
    // state (SM_STATE_SPEECH_PENDING, SM_STATE_SPEECH, SM_STATE_NO_SPEECH)
    // at milliseconds from the microphone's start, an audio level (time in
    // frames), the microphone state.
    int (*speech_state)(int state, unsigned time);
    int (*audio_level)(short level, unsigned time);
    int (*mic_state)(int state);
    // The audio ended or failed: the microphone goes off as a
    // microphone-off request would turn it off.
    void (*audio_stopped)(int flag);
    // The audio failed while a client held reduced-CPU mode: the mode ends
    // for it (the set request's item and value).
    int (*reduced_cpu_ended)(int appid, short item, int value);
};

// The server core's row; null until one is installed.
extern const ServerReports* serverReports;

#endif
