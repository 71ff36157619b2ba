// The server core as the select loop and the signal catcher see it.
//
// The loop (mailman.h) and the catcher (catcher.h) lie below the server
// core and name nothing of it: what they hand on, they hand to the
// ServerCore installed in serverCore.  The server layer installs its side
// when the process starts (before main), as it installs its side of the
// engine bridge; a program without the server core (the loop's own tests)
// installs one of its own.  While none is installed, the loop and the
// catcher hand nothing on.
#ifndef KADO_ENGINE_SERVER_CORE_H
#define KADO_ENGINE_SERVER_CORE_H

class ServerCore {
public:
    virtual ~ServerCore() = default;
    // Handles one received message, request or internal message, to
    // completion; the loop keeps the message until the next one comes.
    // For SM_CLIENT the attach takes over the socket in the message's
    // socket word.
    virtual void Dispatch_Message(void* message) = 0;
    // Drops the client of record `client` whose socket failed (-1: only
    // logged).
    virtual void Client_Gone(int client) = 0;
    // Turns the microphone off as a microphone-off request would.
    virtual void Force_Mic_Off(int flag) = 0;
    // Reads and processes the audio the audio library has ready; then
    // reports the errors of those passes, or ends a recording whose audio
    // ended.
    virtual void Process_Audio() = 0;
    virtual void Process_Errors() = 0;
    // The exit routine: tells every attached client that the engine
    // terminates, releases the held locks, closes the listening socket and
    // ends the internal connection.
    virtual void Inform_Clients_Of_Termination() = 0;
};

// The server core's side; null until one is installed.
extern ServerCore* serverCore;

#endif
