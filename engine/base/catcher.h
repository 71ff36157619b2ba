// The signal catcher of the engine server.
//
// The process's one Catcher is built by the server's start-up before main
// runs; its constructor sets the dispositions.  SIGHUP, SIGPIPE and SIGXFSZ
// are ignored (a write to a client that has gone fails with EPIPE, and that
// client is dropped; a write past the file-size limit fails with EFBIG, and
// its writer reports it); Signal_Handler is installed for SIGINT, SIGQUIT,
// SIGILL, SIGTRAP, SIGABRT, SIGFPE, SIGBUS, SIGSEGV, SIGTERM and SIGXCPU.
// The handler reports the signal with the program and the routine
// that was running (Corvane::Sequence), lets the start-up's on-signal
// routine shut the server's parts down, closes the engine log, and then
// either informs the clients and returns (signal numbers 3, 4, 6, 7 and
// 11: a fault or an abort, which raises its signal again, and SIGQUIT,
// after which the server runs on) or ends the process with status -1.
// The clients are informed, and client record 0 dropped before the end,
// through the server core (server_core.h).  Each handled signal gets its
// default disposition back, so a second one takes the system's default
// action.
#ifndef KADO_ENGINE_CATCHER_H
#define KADO_ENGINE_CATCHER_H

#include <pthread.h>

#include "corvane.h"

class Catcher : public Corvane {
public:
    Catcher();

    // Stores the routine that the handler calls with the signal number.
    static void Set_On_Signal(void (*routine)(int));
    static void Signal_Handler(int number);

    // Names by signal number 0 to max_signal_name, whatever the platform's
    // own numbering; a higher number is "<Unknown>".
    static const int max_signal_name = 33;
    static const char* const signal_names[max_signal_name + 1];

private:
    static void (*on_signal)(int);
    // The thread that installed the catcher: the server's loop, which takes
    // the terminating signals between its passes.
    static pthread_t loop_thread;
};

// The process's engine log (Corvane::Logger).
Logfile* getLogger();

#endif
