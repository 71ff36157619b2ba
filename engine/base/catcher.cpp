// The signal catcher of the engine server.
#include "catcher.h"

#include <signal.h>

#include <cstdlib>

#include "logfile.h"
#include "server_core.h"
#include "session_log.h"

const char* const Catcher::signal_names[Catcher::max_signal_name + 1] = {
    "<NULL>",   "SIGHUP",  "SIGINT",  "SIGQUIT", "SIGILL",  "SIGTRAP",    "SIGABRT",
    "SIGEMT",   "SIGFPE",  "SIGKILL", "SIGBUS",  "SIGSEGV", "SIGSYS",     "SIGPIPE",
    "SIGALRM",  "SIGTERM", "SIGURG",  "SIGSTOP", "SIGTSTP", "SIGCONT",    "SIGCHLD",
    "SIGTTIN",  "SIGTTOU", "SIGIO",   "SIGXCPU", "SIGXFSZ", "<Reserved>", "SIGMSG",
    "SIGWINCH", "SIGPWR",  "SIGUSR1", "SIGUSR2", "SIGPROF", "SIGDANGER"};

void (*Catcher::on_signal)(int) = nullptr;
pthread_t Catcher::loop_thread = pthread_self();

namespace {

const char kMsgCaught[] = "DRQAE0031W: %s Caught signal '%s' (%d), program '%s', routine '%s'.";
const char kMsgTerminating[] = "DRQAE0032E: %s ASR Engine terminating on signal '%s' (%d).";

// The signals the handler catches.
const int kCaught[] = {SIGINT, SIGQUIT, SIGILL,  SIGTRAP, SIGABRT,
                       SIGFPE, SIGBUS,  SIGSEGV, SIGTERM, SIGXCPU};

// The signals sent to the process from outside, which any of its threads
// may take: the loop holds them and takes them between its passes.
bool fromOutside(int number)
{
    return number == SIGINT || number == SIGQUIT || number == SIGTERM || number == SIGXCPU;
}

// Signal numbers after which the handler informs the clients and returns.
bool returnsAfter(int number)
{
    return number == 3 || number == 4 || number == 6 || number == 7 || number == 11;
}

void setDisposition(int number, void (*handler)(int))
{
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(number, &action, nullptr);
}

}  // namespace

Catcher::Catcher()
{
    on_signal = nullptr;
    loop_thread = pthread_self();
    setDisposition(SIGHUP, SIG_IGN);
    setDisposition(SIGPIPE, SIG_IGN);
    // A write past the file-size limit fails with EFBIG, which its writer
    // reports (the engine log, a record, a saved utterance); it does not
    // end the server.
    setDisposition(SIGXFSZ, SIG_IGN);
    for (int number : kCaught)
        setDisposition(number, Signal_Handler);
}

void Catcher::Set_On_Signal(void (*routine)(int)) { on_signal = routine; }

void Catcher::Signal_Handler(int number)
{
    // A thread the process did not start for the loop (a library's worker,
    // started before the loop held these signals) may take a signal sent to
    // the process; it goes on to the loop's thread, so that the server ends
    // there and not beside a loop that still runs.
    if (fromOutside(number) && !pthread_equal(pthread_self(), loop_thread)) {
        pthread_kill(loop_thread, number);
        return;
    }
    if (number != SIGPIPE) setDisposition(number, SIG_DFL);
    const char* name =
        number >= 0 && number <= max_signal_name ? signal_names[number] : "<Unknown>";
    Logfile* log = LoggerP;
    const char* id = SessionLog::getLogId(sessionState);

    log->Lock();
    log->Message(30, kMsgCaught, LOG_ARG_TEXT, id, LOG_ARG_TEXT, name, LOG_ARG_INT, number,
                 LOG_ARG_TEXT, current_program, LOG_ARG_TEXT, current_routine, 0);
    log->Unlock();
    if (log->IsOn(LOG_ENG, 1)) {
        log->Lock();
        log->tag = log->types[LOG_ENG].tag;
        log->Header("Catcher - Caught Signal");
        log->Unlock();
        log->LogAs(LOG_ENG, "    %-24s %d / %s\n", "Signal", number, name);
        log->LogAs(LOG_ENG, "    %-24s %s\n", "Program", current_program);
        log->LogAs(LOG_ENG, "    %-24s %s\n", "Routine", current_routine);
        log->LogAs(LOG_ENG, "\n");
    }
    log->Flush();
    if (on_signal) on_signal(number);
    log->Close();

    if (returnsAfter(number)) {
        if (serverCore) serverCore->tell_clients_of_termination();
        return;
    }
    log->Lock();
    log->Message(31, kMsgTerminating, LOG_ARG_TEXT, id, LOG_ARG_TEXT, name, LOG_ARG_INT, number, 0);
    log->Unlock();
    if (serverCore) serverCore->drop_failed_client(0);
    std::exit(-1);
}

Logfile* getLogger() { return &Corvane::Logger; }
