// Engine configuration, exit handling and engine-initiated stops.
#include "wsconfig.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "deco_ses.h"
#include "enrollid.h"
#include "locks.h"
#include "logfile.h"
#include "notify.h"
#include "pap_direct.h"
#include "server_text.h"
#include "spchqdpi.h"
#include "spchsock.h"
#include "sysvars.h"
#include "wsi.h"

// Turns the configuration file into engine settings, logs them, and carries out what the engine
// does on its own account: telling clients that it ends, switching the microphone off, closing a
// finished training and starting the connect command. The functions share wsi_parms, wsi_current,
// wsi_clients and wsi_status rather than passing state to each other. Process_Config_File needs
// the run directory already set, because the lock directory and the default dummy file are built
// from it. Its results steer later calls: autokill_engine decides whether Check_On_Children may
// arm the usage time-out, and connect_cmd whether Run_Connect_Exit does anything.
extern char** environ;

// Owned here and released with delete[], so a value stored in it must come from new[]. Null or
// empty means no command.
char* connect_cmd = nullptr;
void (*autostart_publish)() = nullptr;
void (*autostart_remove)() = nullptr;

namespace {

const char kMsgRunDirAccess[] =
    "DRQAE0301E: %s %s: Current run directory '%s' is not accessible, errno %d.";
const char kMsgTerminating[] = "DRQAE0308E: %s ASR engine 0x%x is terminating.";

const uint32_t API_TYPE_MASK = 0x30;

// Only the exact lower-case word counts. Null, "True" or "1" is neither true nor false, which lets
// a caller treat such text as a third case.
bool isTrue(const char* value) { return value && std::strcmp(value, "true") == 0; }
bool isFalseOption(const char* value) { return value && std::strcmp(value, "false") == 0; }

// Edits the default word that Process_Config_File has set; without a services stanza that word
// stands.
void readServices(Stanza& configuration)
{
    if (configuration.Num_Tags("services") < 1) return;
    uint32_t& services = wsi_parms.services;
    // This clears the whole word, not just the database bit, so it must come before the lines that
    // add bits. With database "false", recognize "true" and no other service key, only the
    // recognize bit is left.
    if (isFalseOption(configuration.Get("services", "database"))) services = 0;
    if (isTrue(configuration.Get("services", "recognize"))) services |= WSI_SERVICE_RECOGNIZE;
    if (isTrue(configuration.Get("services", "enroll"))) services |= WSI_SERVICE_ENROLL;
    if (isTrue(configuration.Get("services", "database"))) services |= WSI_SERVICE_DATABASE;
    const char* dummy = configuration.Get("services", "dummy_file");
    if (dummy)
        std::snprintf(wsi_parms.dummy_file, sizeof(wsi_parms.dummy_file), "%s", dummy);
    else
        std::snprintf(wsi_parms.dummy_file, sizeof(wsi_parms.dummy_file), "%s/%s",
                      orEmpty(wsi_parms.run_dir), "engine.res");
    // The key with an empty value is refused as any other text that is no
    // address, not taken for every address.
    const char* address = configuration.Get("services", "listen_address");
    std::snprintf(wsi_parms.listen_address, sizeof(wsi_parms.listen_address), "%s",
                  address ? address : "");
    // The length is taken from the original text because the copy above may already be cut. If the
    // field held 16 bytes, 15 characters would pass and 16 be refused. A missing key leaves an
    // empty address that is not refused.
    wsi_parms.listen_address_refused =
        address && (*address == '\0' || std::strlen(address) >= sizeof(wsi_parms.listen_address));
    if (isTrue(configuration.Get("services", "dummy_data"))) services |= WSI_SERVICE_DUMMY_DATA;
    if (isTrue(configuration.Get("services", "dummy"))) services |= WSI_SERVICE_DUMMY;
}

// A decimal number, or `fallback` for text that is none.
int decimal(const char* text, int fallback)
{
    if (!text) return fallback;
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old error would make a
    // good number look bad.
    errno = 0;
    long value = std::strtol(text, &end, 10);
    // Text after the digits is ignored: "12abc" gives 12, while "abc" and "99999999999" give the
    // fallback.
    if (end == text || errno != 0 || value < INT32_MIN || value > INT32_MAX) return fallback;
    return static_cast<int>(value);
}

// A missing key keeps the default already set. For the two discard keys, a present value other
// than "true" means 0.
void readDefaults(Stanza& configuration)
{
    if (const char* value = configuration.Get("defaults", "discard_session_data"))
        wsi_parms.discard_session_data = isTrue(value) ? 1 : 0;
    if (const char* value = configuration.Get("defaults", "discard_adaptation"))
        wsi_parms.discard_adaptation = isTrue(value) ? 1 : 0;
    // "true" gives 10, "false" gives -1, "30" gives 30, and text that is no number gives 10. A
    // negative value keeps Check_On_Children from arming the usage time-out; 0 does not.
    if (const char* value = configuration.Get("defaults", "autokill_engine")) {
        if (isTrue(value))
            wsi_parms.autokill_engine = 10;
        else if (isFalseOption(value))
            wsi_parms.autokill_engine = -1;
        else
            wsi_parms.autokill_engine = decimal(value, 10);
    }
    if (const char* value = configuration.Get("defaults", "api_log_level")) {
        // Negative levels switch the type off as levels above 3 do.
        int level = decimal(value, 0);
        LoggerP->Set_Log_Level(API_TYPE_MASK, level < 0 ? 0 : level);
    }
}

}  // namespace

void Process_Config_File(Stanza& configuration)
{
    Corvane::Sequence(Corvane::Trace, 3, "Process_Config_File", 0);
    wsi_parms.bin_dir = sysvget(SPCH_BIN);
    wsi_parms.trn_dir = sysvget(SPCH_TRN);
    // The defaults go in before the file is read, since the readers below change only what the
    // file names.
    wsi_parms.services = 0x203;
    wsi_parms.discard_session_data = 1;
    wsi_parms.discard_adaptation = 0;
    wsi_parms.autokill_engine = 10;
    wsi_parms.listen_address[0] = '\0';
    wsi_parms.listen_address_refused = 0;
    std::snprintf(wsi_current.lock_dir, sizeof(wsi_current.lock_dir), "%s",
                  orEmpty(wsi_parms.run_dir));
    if (LoggerP->IsOn(LOG_WSI, 2)) {
        wsiHeader(LOG_WSI, 2, "WsInt - Configuration");
        wsiTrace(LOG_WSI, 2, "    %-24s %s\n", "Configuration File", orEmpty(configuration.Path()));
    }
    // Returning here keeps the defaults and leaves connect_cmd as it was.
    if (configuration.Num_Stanzas() < 1) {
        wsiTrace(LOG_WSI, 2, "    Missing or empty file ... using default configuration\n");
        wsiFlush();
        return;
    }
    readServices(configuration);
    readDefaults(configuration);
    // The old command is freed and cleared first, so a repeated call does not leak it and a file
    // without the key ends with no command.
    delete[] connect_cmd;
    connect_cmd = nullptr;
    if (const char* command = configuration.Get("exits", "connect")) {
        // An own copy does not depend on how long the configuration object lives.
        connect_cmd = new char[std::strlen(command) + 1];
        std::strcpy(connect_cmd, command);
    }
    wsiFlush();
}

// Tests the current directory, so the process must already have changed to the run directory;
// run_dir itself only appears in the message.
int Check_Constraints()
{
    if (access(".", R_OK | W_OK | X_OK) == 0) return 0;
    // Saved at once, because the logging calls that follow may change errno.
    int error = errno;
    LoggerP->Message(147, kMsgRunDirAccess, LOG_ARG_TEXT, wsiLogId(), LOG_ARG_TEXT, "WSI::WSI",
                     LOG_ARG_TEXT, LoggerP->filename_to_utf8(orEmpty(wsi_parms.run_dir)),
                     LOG_ARG_INT, error, 0);
    return -1;
}

// The service flags show the configured word, wsi_parms.services, not available_services. A port
// of -1 and empty PCM settings are left out of the listing.
void Log_State()
{
    if (!LoggerP->IsOn(LOG_ENG, 1)) return;
    wsiHeader(LOG_ENG, 1, "WsInt - System Variables");
    const char* line = "    %-24s %s\n";
    wsiTrace(LOG_ENG, 1, line, "SPCH_RUN", orEmpty(wsi_parms.run_dir));
    wsiTrace(LOG_ENG, 1, line, "SPCH_ROOT", orEmpty(sysvget(SPCH_ROOT)));
    wsiTrace(LOG_ENG, 1, line, "SPCH_BIN", orEmpty(sysvget(SPCH_BIN)));
    wsiTrace(LOG_ENG, 1, line, "SPCH_USERS", orEmpty(sysvget(SPCH_USERS)));
    wsiTrace(LOG_ENG, 1, line, "SPCH_PATH", orEmpty(sysvget(SPCH_PATH)));
    wsiTrace(LOG_ENG, 1, line, "SPCH_TRN", orEmpty(sysvget(SPCH_TRN)));
    wsiTrace(LOG_ENG, 1, line, "SPCH_LOG", orEmpty(sysvget(SPCH_LOG)));
    if (wsi_parms.port != -1) wsiTrace(LOG_ENG, 1, "    %-24s %d\n", "SPCH_PORT", wsi_parms.port);
    const char* save = orEmpty(sysvget(SPCH_PCMSAV));
    if (save[0]) wsiTrace(LOG_ENG, 1, line, "SPCH_PCMSAV", save);
    const char* format = orEmpty(sysvget(SPCH_PCMFMT));
    if (format[0]) wsiTrace(LOG_ENG, 1, line, "SPCH_PCMFMT", format);
    wsiTrace(LOG_ENG, 1, "\n");
    wsiHeader(LOG_ENG, 1, "WsInt - Services");
    uint32_t services = wsi_parms.services;
    auto flag = [](uint32_t word, uint32_t bit) { return word & bit ? "True" : "False"; };
    wsiTrace(LOG_ENG, 1, line, "Recognize", flag(services, WSI_SERVICE_RECOGNIZE));
    wsiTrace(LOG_ENG, 1, line, "Enroll", flag(services, WSI_SERVICE_ENROLL));
    wsiTrace(LOG_ENG, 1, line, "Database", flag(services, WSI_SERVICE_DATABASE));
    wsiTrace(LOG_ENG, 1, line, "Dummy", flag(services, WSI_SERVICE_DUMMY));
    wsiTrace(LOG_ENG, 1, line, "Dummy Data", flag(services, WSI_SERVICE_DUMMY_DATA));
    wsiTrace(LOG_ENG, 1, "\n");
    wsiFlush();
}

// Clients are told first, while their connections still stand; locks, the listening socket and the
// mailbox connection go afterwards.
void inform_clients_of_termination()
{
    bool told = false;
    for (const WSI_Client& client : wsi_clients.client) {
        if (!client.in_use) continue;
        spch_report_engine_error(client.slot, SM_ENGINE_ERROR_TERMINATED, 1, 3);
        told = true;
    }
    // Locks are released only when the query answers 0 for this handle. The session lock goes
    // before the user lock, as in Check_On_Children.
    if (wsi_current.reco_active &&
        QueryUseridLock(wsi_current.lock_dir, wsi_current.lock_handle) == 0) {
        UnlockSession(wsi_current.lock_dir, wsi_current.lock_handle);
        UnlockUserid(wsi_current.lock_dir, wsi_current.lock_handle);
    }
    // The user locks the recognition clients hold.
    for (const WSI_Client& client : wsi_clients.client)
        if (client.in_use && client.lock_handle != 0 &&
            QueryUseridLock(client.lock_dir, client.lock_handle) == 0)
            UnlockUserid(client.lock_dir, client.lock_handle);
    // 0 is a valid descriptor, hence the test for >= 0. Setting -1 afterwards keeps a second call
    // from closing a number that may by then belong to something else.
    if (wsi_parms.listen_socket >= 0) spch_socket_close(wsi_parms.listen_socket);
    wsi_parms.listen_socket = -1;
    if (get_tconn_ptr(wsi_current.mailbox_slot)) spch_term_connect(wsi_current.mailbox_slot, 0);
    if (autostart_remove) autostart_remove();
    if (told)
        LoggerP->Message(153, kMsgTerminating, LOG_ARG_TEXT, wsiLogId(), LOG_ARG_INT,
                         static_cast<int>(getpid()), 0);
}

void Force_Mic_Off(int /*flag*/)
{
    Corvane::Sequence(Corvane::Trace, 3, "WSI Force_Mic_Off", 0);
    int mode = -1;
    for (const WSI_Client& client : wsi_clients.client)
        if (client.mode == 1 || client.mode == 3) mode = client.mode;
    // In any state but 2 nothing is stopped and nobody is notified.
    if (wsi_status.mic_state != 2) return;
    // Without a client in mode 1 or 3 there is no processing to stop, but the microphone state is
    // still reset and reported.
    if (mode != -1) {
        if (PAP_Dir) PAP_Dir->Stop_Processing(&wsi_parms.stop_position);
        if (DC_Dir) DC_Dir->Stop_Decoding(nullptr);
    }
    // Set before the notification, so that code run by it sees the new state and a nested call
    // returns early.
    wsi_status.mic_state = 0;
    Notify_Mic_State(0, 1);
}

// Acts once for each training: it returns early while training runs, and clearing training_active
// makes later calls return at once. The result is 0 either way.
int Check_On_Children(int arm)
{
    Corvane::Sequence(Corvane::Trace, 3, "WSI Check_On_Children", 0);
    if (!wsi_parms.training_active || Training_Is_Running(nullptr)) return 0;
    if (LoggerP->IsOn(LOG_ENG, 1)) {
        wsiTrace(LOG_ENG, 1, "\n");
        wsiHeader(LOG_ENG, 1, "WsInt - Enrollment Completed");
        wsiTrace(LOG_ENG, 1, "\n");
    }
    wsi_parms.available_services = wsi_parms.services;
    wsi_parms.training_active = 0;
    wsi_parms.training_pid = 0;
    UnlockSession(wsi_current.lock_dir, wsi_current.lock_handle);
    UnlockUserid(wsi_current.lock_dir, wsi_current.lock_handle);
    // Arming needs the caller's consent, no active clients and a time-out not switched off; with
    // autokill_engine at -1 the engine stays up.
    if (arm && !wsi_parms.clients_active && wsi_parms.autokill_engine >= 0)
        wsi_parms.usage_timer_armed = 1;
    return 0;
}

// Passes the two counts as decimal text: with 3 clients, 1 of them counted in reco_count, the
// command gets "3" and "1". No shell is involved, so connect_cmd is one program name, looked up in
// PATH if it has no slash, and a blank in it is part of the name.
void Run_Connect_Exit()
{
    if (!connect_cmd || connect_cmd[0] == '\0') return;
    char clients[16];
    char reco[16];
    std::snprintf(clients, sizeof(clients), "%d", wsi_clients.client_count);
    std::snprintf(reco, sizeof(reco), "%d", wsi_clients.reco_count);
    char* argv[] = {connect_cmd, clients, reco, nullptr};
    // The command starts as any program would: the server's own signal
    // handling (the signals its loop holds, those its catcher ignores) is
    // not passed on, so that the command can be ended and sees a closed
    // pipe as usual.
    posix_spawnattr_t attributes;
    if (posix_spawnattr_init(&attributes) != 0) return;
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    // A caught signal returns to its default when a program starts, but an ignored one stays
    // ignored, so these must be reset by name.
    for (int number : {SIGHUP, SIGPIPE, SIGXFSZ})
        sigaddset(&defaults, number);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // Without these flags the mask and the defaults set above would not be applied.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    // posix_spawnp returns the error number itself, and pid is meaningful only when that is 0.
    int spawned = posix_spawnp(&pid, connect_cmd, nullptr, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) return;
    // The engine does not wait for the exit; a thread of its own reaps it.
    // Without a thread to be had the child is left unreaped rather than the
    // server ended.
    try {
        // pid is captured by value because this function returns while the thread still waits.
        // Waiting for that one process leaves the status of other children alone, and detaching is
        // needed because destroying a joinable thread ends the program.
        std::thread([pid] {
            int status = 0;
            waitpid(pid, &status, 0);
        }).detach();
    } catch (const std::system_error&) {
        eng(1, "    %-24s %s %d.\n", "Run_Connect_Exit: Error!", "No thread to wait for process",
            static_cast<int>(pid));
    }
}
