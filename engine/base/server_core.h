// The server core as the select loop and the signal catcher see it.
//
// The loop (mailman.h) and the catcher (catcher.h) lie below the server
// core and name nothing of it: what they hand on, they hand to the
// operations of the ServerCore installed in serverCore, a row of the
// core's own functions.  The server layer installs its row when the process
// starts (before main), as it installs its side of the engine bridge; a
// program without the server core (the loop's own tests) installs one of
// its own.  While none is installed, the loop and the catcher hand nothing
// on.
#ifndef KADO_ENGINE_SERVER_CORE_H
#define KADO_ENGINE_SERVER_CORE_H

struct ServerCore {
    // Handles one received message, request or internal message, to
    // completion; the loop keeps the message until the next one comes.
    // For SM_CLIENT the attach takes over the socket in the message's
    // socket word.
    void (*dispatch_message)(void* message);
    // Drops the client of record `client` whose socket failed (-1: only
    // logged).
    void (*drop_failed_client)(int client);
    // Turns the microphone off as a microphone-off request would.
    void (*stop_microphone)(int flag);
    // Reads and processes the audio the audio library has ready; then
    // reports the errors of those passes, or ends a recording whose audio
    // ended.
    void (*serve_audio)();
    void (*report_audio_errors)();
    // The exit routine: tells every attached client that the engine
    // terminates, releases the held locks, closes the listening socket and
    // ends the internal connection.
    void (*tell_clients_of_termination)();
};

// The server core's row; null until one is installed.
extern const ServerCore* serverCore;

#endif
