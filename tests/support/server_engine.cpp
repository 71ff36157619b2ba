// The server core as an engine in a process of its own, for the server's
// tests: opens the engine log, builds the server object from a
// configuration, fills the handler table, creates the mailbox and runs the
// main loop on a run directory, with the test doubles of the server's
// later parts and the scripted bridge (the program server_engine_bridged:
// the real bridge and its engine, the library's master logger configured
// as the start-up does; the program server_engine_scripted: the real
// bridge over the scripted speech engine, its schedule of speech in
// KADO_SCRIPTED_SPEECH and its rate in KADO_SCRIPTED_RATE).
//
// Usage: server_engine RUN_DIR CONFIG LOG_DIR
//
// Seams for the start-up's tests: KADO_TEST_SESSION_NUMBER sets the count
// of attaches before the first client; KADO_TEST_EARLY_PEER (program
// server_engine only) has an outside peer connect to the listening socket,
// and go, just before the engine's own internal connection.
//
// The engine log and the toolkit's records ("toolkit.out", one record a
// line) go to LOG_DIR, which holds the toolkit's properties file.  Prints
// the port it listens on, on a line of its own, and serves until the loop
// ends (status 0), the mailbox cannot be made (status 1), the run directory
// is unusable (status 255), or SIGTERM ends it through exit (status 0,
// with the exit handler telling the attached clients).
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "corvane.h"
#include "kadolx_engine_wrapper.h"
#include "logfile.h"
#include "logger_setup.h"
#include "nlsfunc.h"
#include "pap_direct.h"
#include "session.h"
#include "spchsock.h"
#include "stanza.h"
#include "sysvars.h"
#include "wsclient.h"
#include "wsi.h"
#include "wsi_dispatch.h"

#ifdef KADO_SERVER_ENGINE_SCRIPTED
#include "kadolx_bridge.h"
#include "scripted_speech_engine.h"
#endif

namespace {

pthread_t loopThread;

// SIGTERM ends the process on the loop's thread.  A thread of the engine's
// libraries may take the signal; ending the process there ran the exit
// handlers (which close the listening socket and the mailbox) and the
// destructors of the program's objects while the loop went on using them.
void onTerm(int number)
{
    if (!pthread_equal(pthread_self(), loopThread)) {
        pthread_kill(loopThread, number);
        return;
    }
    std::exit(0);
}

#ifdef KADO_SERVER_ENGINE_SCRIPTED
KadoLxEngineMade makeScriptedSpeechEngine(Kado::AsrEngine::Callbacks* callbacks)
{
    const char* schedule = std::getenv("KADO_SCRIPTED_SPEECH");
    const char* rate = std::getenv("KADO_SCRIPTED_RATE");
    auto* engine = new kado_test::ScriptedSpeechEngine(callbacks, schedule ? schedule : "",
                                                       rate ? std::atoi(rate) : 16000);
    KadoLxEngineMade made;
    made.engine = engine;
    made.error = &engine->errorInfo;
    return made;
}
#endif

}  // namespace

#ifndef KADO_SERVER_ENGINE_BRIDGED
extern "C" int __real_spch_socket_connect(const char* address);

// The engine's connections (the program links with
// --wrap=spch_socket_connect): with KADO_TEST_EARLY_PEER set, the first one
// is preceded by an outside peer's connection that is closed again.
extern "C" int __wrap_spch_socket_connect(const char* address)
{
    static bool early_done = false;
    const char* early = std::getenv("KADO_TEST_EARLY_PEER");
    if (!early_done && early && *early) {
        early_done = true;
        int outside = __real_spch_socket_connect(address);
        if (outside >= 0) spch_socket_close(outside);
    }
    return __real_spch_socket_connect(address);
}
#endif

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: server_engine RUN_DIR CONFIG LOG_DIR\n");
        return 2;
    }
    std::string run = argv[1];
    std::string log_dir = argv[3];
    sysvset(SPCH_RUN, run.c_str());
    vt_set_cp(1252);
    char prefix[] = "ASR";
    std::string engine_log = log_dir + "/engine.log";
    if (LoggerP->Open(engine_log.c_str(), "w", "", log_dir.c_str(), nullptr, prefix) != 0) return 3;
    // The server core's own trace lines are what the tests read.
    LoggerP->Set_Log_Level(Logfile::StaticLogTypes[LOG_WSI].mask, 1);
    // Kept for the life of the process; requests make other sessions current.
    static Session* initial = new Session();
    sessionState = initial;
    if (chdir(run.c_str()) != 0) return 4;
    wsi_parms.run_dir = run.c_str();

    // The scripted bridge (KADO_BRIDGE_SCRIPT, KADO_BRIDGE_LOG), or the real
    // one, and the audio module, as the start-up makes them.
#ifdef KADO_SERVER_ENGINE_SCRIPTED
    kadolxEngineFactory = makeScriptedSpeechEngine;
#endif
    kadolxEngineWrapper = new KadoLxEngineWrapper();
#ifdef KADO_SERVER_ENGINE_BRIDGED
    configure_master_logger(log_dir.c_str());
#endif
    Stanza configuration;
    configuration.open(argv[2], O_RDONLY);
#ifdef KADO_SERVER_ENGINE_SCRIPTED
    // The configuration's variables (the saving of audio among them).
    sysvars(configuration);
#endif
    WSI* server = new WSI(configuration);
    PAP_Direct::Initialize(PAP_Dir, configuration);
    configuration.close();
    server->LoadHandlers();
    if (const char* count = std::getenv("KADO_TEST_SESSION_NUMBER"))
        session_number = std::atoi(count);
    if (server->CreateMailbox() != 0) std::exit(1);
    std::printf("%d\n", wsi_parms.port);
    std::fflush(stdout);
    int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (quiet >= 0) dup2(quiet, 1);
    loopThread = pthread_self();
    signal(SIGTERM, onTerm);

    server->DispatchMessages();
    delete server;
    LoggerP->Flush();
    return 0;
}
