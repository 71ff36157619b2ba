// Start-up and shut-down of the engine process.
#include "engine_main.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "catcher.h"
#include "corvane.h"
#include "dec.h"
#include "deco_clients.h"
#include "kadolx_engine_wrapper.h"
#include "locks.h"
#include "logfile.h"
#include "logger_setup.h"
#include "lxgp.h"
#include "nlsfunc.h"
#include "pap_direct.h"
#include "server_text.h"
#include "session.h"
#include "smannot.h"
#include "smmsg.h"
#include "spchclient.h"
#include "spchqdpi.h"
#include "spchsock.h"
#include "stanza.h"
#include "sysvars.h"
#include "wsi.h"
#include "wsi_direct.h"
#include "wsi_dispatch.h"
#include "wsutil.h"

char run_buff[RUN_BUFF_SIZE];
WSI* wsi = nullptr;
DEC* deco = nullptr;

namespace {

// The server's side of the engine bridge: what the bridge reports of an
// utterance reaches the server's records through it, never by name.
class BridgeServerSide final : public KadoLxServer {
public:
    void Utterance_Completed() override
    {
        deco_parms.decode_state = 0;
        WSI_Dir.Decoding_Completed(deco_parms.session_id, deco_parms.uttno);
    }
    void Speech_Started(unsigned time_ms) override
    {
        WSI_Dir.Speech_State(SM_STATE_SPEECH, time_ms);
    }
    // The error goes to the client whose utterance is being decoded,
    // whichever client was served last.
    void Report_Engine_Error(short code) override
    {
        if (CheckReplyId(deco_parms.session_id, 0, nullptr))
            spch_report_engine_error(wsi_current.current_slot, code, 1, 1);
        RestoreReplyId();
    }
    void Save_Audio(const float* samples, int count, int is_speech) override
    {
        PapSaveEngineAudio(PAP_Dir, samples, count, is_speech);
    }
    int32_t Next_Word_Tag() override
    {
        ++deco_parms.word_count;
        return static_cast<int32_t>((static_cast<uint32_t>(deco_parms.uttno) << 16) |
                                    static_cast<uint32_t>(deco_parms.word_count));
    }
    int Utterance_Number() override { return wsi_current.utterance_number; }
    void Deliver_Result(const char* request_id, int type, int phrase_count, int word_count,
                        int value, const WSI_Result& result) override
    {
        WSI_Dir.Recognize_Event_Reply(request_id, type, phrase_count, word_count, value, result);
    }
    void Decoding_Stopped(const char* request_id) override
    {
        Clients.Stop(DC_Clients::AppId(request_id));
    }
    int Requesting_Client() override { return wsi_current.current_appid; }
    bool Close_Timing(int words, float frames_per_second, int frames, double* cpu_seconds) override
    {
        if (!dc_timP) return false;
        dc_timP->dc_timeprt(words, frames_per_second, frames);
        if (cpu_seconds) {
            const Dc_Times::Amounts& total = dc_timP->slots[0].utterance[Total];
            *cpu_seconds = total.user + total.system;
        }
        dc_timP->dc_times(0, 0);
        return true;
    }
};

BridgeServerSide bridgeServerSide;

// Installed before main runs, with the other registrations of the process's
// static initialisers: every program that links the server and a bridge
// (the engine, and the tests that make bridges of their own) reaches the
// server through it from the start.
struct InstallBridgeServerSide {
    InstallBridgeServerSide() { kadolxServer = &bridgeServerSide; }
} installBridgeServerSide;

const char kMsgShuttingDown[] = "DRQAE0050I: %s ASR Engine 0x%x is shutting down!";
const char kMsgNoMemory[] = "DRQAE0414E: %s %s: Failed to allocate storage.";
const char kConfigPrefix[] = "SPCH_CFG=";
const char kAutostartPrefix[] = "SPCH_AUTOSTART_PORT=";
const char kPortPrefix[] = "SPCH_PORT=";

[[noreturn]] void severe(const char* format, const char* text, int error)
{
    std::fprintf(stderr, format, text, error);
    std::fflush(stderr);
    std::exit(255);
}

// Step 2: "SPCH_CFG=" and the configuration path in run_buff.
void configuration_path(int argc, char** argv)
{
    bool explicit_file = argc > 2 && argv[2][0] != '\0';
    std::string path = explicit_file ? argv[2] : (argc > 0 && argv[0] ? argv[0] : "");
    if (path.empty() || path[0] != '/') {
        char here[4097];
        if (!getcwd(here, sizeof(here))) here[0] = '\0';
        path = std::string(here) + "/" + path;
    }
    if (!explicit_file) path = path.substr(0, path.rfind('/')) + "/engine.cfg";
    std::string text = std::string(kConfigPrefix) + path;
    if (text.size() >= sizeof(run_buff)) {
        std::fprintf(stderr, "Severe Error! Configuration path too long (%zu bytes)\n",
                     path.size());
        std::exit(255);
    }
    std::memcpy(run_buff, text.c_str(), text.size() + 1);
    putenv(strdup(run_buff));
}

bool make_directory(const char* path)
{
    return mkdir(path, 0775) == 0 || errno == EEXIST || errno == EACCES;
}

// Step 5.
void create_run_directory()
{
    if (mkdir(run_buff, 0775) == 0 || errno == EEXIST || errno == EACCES) return;
    const char* rw = sysvget(SPCH_RW);
    if (!rw || !make_directory(rw))
        severe("Severe Error! Failed to create SPCH_RW directory %s, errno %d\n", rw ? rw : "",
               errno);
    if (!make_directory(run_buff))
        severe("Severe Error! Failed to create SPCH_RUN directory %s, errno %d\n", run_buff, errno);
}

// Step 6: the two port prefixes, the last of each winning.
void scan_ports(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], kAutostartPrefix, 20) == 0)
            wsi_parms.autostart_port = std::atoi(argv[i] + 20);
    if (wsi_parms.autostart_port != -1) return;
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], kPortPrefix, 10) == 0) wsi_parms.port = std::atoi(argv[i] + 10);
}

std::string autostart_path()
{
    char path[4200];
    std::snprintf(path, sizeof(path), "%s/%s", run_buff, SPCH_AUTOSTART_FILE);
    return path;
}

// Whether this process made the key file it holds open (and may delete it
// at shut-down).
bool autostart_file_made = false;

// The run directory, locked for the life of the process; -1 when it could
// not be opened.
int run_lock = -1;

[[noreturn]] void engine_running(const char* how)
{
    std::fprintf(stderr,
                 "Severe Error! An engine is already running on run directory %s (%s); not "
                 "starting another\n",
                 run_buff, how);
    std::fflush(stderr);
    std::exit(255);
}

// Before step 7: an engine that runs on the run directory holds a lock on
// it, and its autostart segment has it attached; either refuses the start
// before anything of the running engine's is touched.  A segment nothing
// is attached to was left by an engine that ended without removing it, and
// is replaced.
void refuse_running_engine(bool in_run_directory)
{
    run_lock = open(in_run_directory ? "." : run_buff, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (run_lock >= 0 && flock(run_lock, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) engine_running("its run directory is locked");
    }
    std::string path = autostart_path();
    if (access(path.c_str(), F_OK) != 0) return;
    int id = shmget(autostart_key(path.c_str()), 0, 0);
    struct shmid_ds status;
    if (id != -1 && shmctl(id, IPC_STAT, &status) == 0 && status.shm_nattch > 0)
        engine_running("its autostart segment is attached");
}

// Step 7.
void create_autostart_segment()
{
    std::string path = autostart_path();
    // Never through a link: the key file is truncated.
    int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    wsi_parms.autostart_file = file >= 0 ? fdopen(file, "w") : nullptr;
    if (file >= 0 && !wsi_parms.autostart_file) close(file);
    autostart_file_made = wsi_parms.autostart_file != nullptr;
    key_t key = autostart_key(path.c_str());
    errno = 0;
    int id = shmget(key, SPCH_AUTOSTART_SIZE, IPC_CREAT | IPC_EXCL | 0770);
    if (id == -1 && errno == EEXIST) {
        int stale = shmget(key, 1, IPC_CREAT);
        if (stale != -1) shmctl(stale, IPC_RMID, nullptr);
        errno = 0;
        id = shmget(key, SPCH_AUTOSTART_SIZE, IPC_CREAT | IPC_EXCL | 0770);
    }
    if (id == -1) std::exit(255);
    wsi_parms.autostart_id = id;
    void* segment = shmat(id, nullptr, 0);
    if (segment == reinterpret_cast<void*>(-1)) {
        shmctl(id, IPC_RMID, nullptr);
        wsi_parms.autostart_id = -1;
        std::exit(255);
    }
    wsi_parms.autostart_seg = segment;
}

bool ends_with(const std::string& text, const char* tail)
{
    size_t n = std::strlen(tail);
    return text.size() >= n && text.compare(text.size() - n, n, tail) == 0;
}

bool starts_with(const std::string& text, const char* head)
{
    return text.compare(0, std::strlen(head), head) == 0;
}

void send_launcher_record()
{
    char address[32];
    std::snprintf(address, sizeof(address), "%d@localhost", wsi_parms.autostart_port);
    int socket = spch_socket_connect(address);
    if (socket <= 0) return;
    LauncherRecord record;
    std::memset(&record, 0, sizeof(record));
    record.port = wsi_parms.port;
    const char* next = reinterpret_cast<const char*>(&record);
    size_t left = sizeof(record);
    int budget = 15;
    while (left > 0) {
        ssize_t sent = send(socket, next, left, MSG_NOSIGNAL);
        if (sent > 0) {
            next += sent;
            left -= static_cast<size_t>(sent);
            budget = 15;
            continue;
        }
        if (sent < 0 && errno == EAGAIN && budget > 0) {
            --budget;
            usleep(static_cast<useconds_t>(exp_backoff(14 - budget)) * 1000);
            continue;
        }
        break;
    }
    spch_socket_close(socket);
}

}  // namespace

void Read_Log_Defaults(Stanza& configuration)
{
    const char* backups = configuration.Get("defaults", "backup_engine_logs");
    wsi_parms.backup_engine_logs = backups ? std::atoi(backups) : -1;
    const char* append = configuration.Get("defaults", "append_engine_log");
    wsi_parms.append_engine_log = append && std::strcmp(append, "true") == 0 ? 1 : 0;
    if (const char* format = configuration.Get("defaults", "engine_log_fmt"))
        LoggerP->format = std::atoi(format);
}

int exp_backoff(int n) { return n <= 0 ? 1 : 2 * exp_backoff(n - 1); }

int autostart_key(const char* path)
{
    return static_cast<int>(
        (static_cast<unsigned>(ftok(path, SPCH_AUTOSTART_PROJECT)) & 0xFFFFFFu) |
        static_cast<unsigned>(SPCH_AUTOSTART_KEY_BASE));
}

void Remove_Autostart_Seg()
{
    if (wsi_parms.autostart_seg) shmdt(wsi_parms.autostart_seg);
    wsi_parms.autostart_seg = nullptr;
    if (wsi_parms.autostart_id != -1) shmctl(wsi_parms.autostart_id, IPC_RMID, nullptr);
    wsi_parms.autostart_id = -1;
    // Only the key file this engine made, and only while its name still
    // stands for it: never another engine's.
    if (wsi_parms.autostart_file && autostart_file_made && run_buff[0] != '\0') {
        std::string path = autostart_path();
        struct stat named;
        struct stat held;
        if (lstat(path.c_str(), &named) == 0 &&
            fstat(fileno(wsi_parms.autostart_file), &held) == 0 && named.st_dev == held.st_dev &&
            named.st_ino == held.st_ino)
            unlink(path.c_str());
    }
    if (wsi_parms.autostart_file) std::fclose(wsi_parms.autostart_file);
    wsi_parms.autostart_file = nullptr;
}

void Autostart_Complete()
{
    if (wsi_parms.autostart_seg) {
        char* segment = static_cast<char*>(wsi_parms.autostart_seg);
        int32_t port = wsi_parms.port;
        std::memcpy(segment + SPCH_AUTOSTART_PORT, &port, sizeof(port));
        // Start-up refused a run directory that does not fit.
        size_t length = strnlen(run_buff, SPCH_AUTOSTART_SIZE - SPCH_AUTOSTART_RUN - 1);
        std::memcpy(segment + SPCH_AUTOSTART_RUN, run_buff, length);
        segment[SPCH_AUTOSTART_RUN + length] = '\0';
    }
    if (wsi_parms.autostart_port != -1) send_launcher_record();
}

void Delete_Backup_Logs(int days)
{
    DIR* directory = opendir(run_buff[0] ? run_buff : ".");
    if (!directory) return;
    time_t now = std::time(nullptr);
    std::string base = std::string(run_buff[0] ? run_buff : ".") + "/";
    while (struct dirent* entry = readdir(directory)) {
        std::string name = entry->d_name;
        if (!ends_with(name, ".log") || name == "engine.log" || name == "error.log") continue;
        if (!starts_with(name, "engine") && !starts_with(name, "error") &&
            !starts_with(name, "router"))
            continue;
        std::string path = base + name;
        struct stat status;
        if (lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
        if (days > 0 && now - status.st_mtime <= static_cast<time_t>(days) * 86400) continue;
        unlink(path.c_str());
    }
    closedir(directory);
}

void Backup_Log_Files()
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    time_t seconds = now.tv_sec;
    char text[64];
    if (!ctime_r(&seconds, text)) return;
    char stamp[32];
    std::snprintf(stamp, sizeof(stamp), "%.8s.%2.3d", text + 11,
                  static_cast<int>(now.tv_usec / 1000));
    char name[64];
    std::snprintf(name, sizeof(name), "%s%s.log", "engine", stamp);
    rename("engine.log", name);
    std::snprintf(name, sizeof(name), "%s%s.log", "error", stamp);
    rename("error.log", name);
}

void OnNomemory()
{
    std::set_new_handler(nullptr);
    LoggerP->Lock();
    LoggerP->Message(176, kMsgNoMemory, LOG_ARG_TEXT, SessionLog::getLogId(sessionState),
                     LOG_ARG_TEXT, "engine::OnNomemory", 0);
    LoggerP->Unlock();
    LoggerP->Flush();
    std::exit(801);
}

void OnSignal(int signal)
{
    if (wsi) wsi->OnSignal(signal);
    PAP_Direct::OnSignal(signal);
    LoggerP->Flush();
    LoggerP->Close();
}

void Install_Grammar_Functions() { SmSetGrammarFunctions(lxgpOpen, lxgpClose); }

int engine_main(int argc, char** argv)
{
    // The catcher sets the signal dispositions before anything else runs.
    static Catcher Handler;

    // 1. The bridge, the initial session and the code page.
    kadolxEngineWrapper = new KadoLxEngineWrapper();
    Session* initial = new Session();
    sessionState = initial;
    vt_set_cp(0);
    Install_Grammar_Functions();

    // 2, 3. The configuration and the system variables.
    configuration_path(argc, argv);
    Stanza configuration("");
    configuration.open(run_buff + std::strlen(kConfigPrefix), O_RDONLY);
    sysvars(configuration);
    if (argc > 1 && argv[1][0] != '\0') sysvset(SPCH_RUN, argv[1]);

    // 4, 5. The run directory.
    const char* run = sysvget(SPCH_RUN);
    if (!run || !*run) std::exit(255);
    if (std::strlen(run) >= SPCH_AUTOSTART_SIZE - SPCH_AUTOSTART_RUN) {
        std::fprintf(stderr, "Severe Error! SPCH_RUN directory name too long\n");
        std::exit(255);
    }
    std::snprintf(run_buff, sizeof(run_buff), "%s", run);
    spch_run = run_buff;
    wsi_parms.run_dir = run_buff;
    chdirsep(run_buff);
    create_run_directory();
    bool in_run_directory = chdir(run_buff) == 0;
    // Otherwise WSI::WSI checks the working directory.

    // 6, 7. Ports and the autostart segment.
    wsi_parms.port = -1;
    wsi_parms.autostart_port = -1;
    wsi_parms.autostart_seg = nullptr;
    wsi_parms.autostart_file = nullptr;
    wsi_parms.autostart_id = -1;
    scan_ports(argc, argv);
    refuse_running_engine(in_run_directory);
    create_autostart_segment();

    // 8. Program name, signal routine, new-handler.
    Corvane::CurrentProgram(argc > 0 ? argv[0] : "asrengine");
    Catcher::Set_On_Signal(OnSignal);
    std::set_new_handler(OnNomemory);

    // 9, 10. Log settings and old backups.
    Read_Log_Defaults(configuration);
    Delete_Backup_Logs(wsi_parms.backup_engine_logs);

    // 11. The library's master logger, into the same toolkit.
    const char* bin = sysvget(SPCH_BIN);
    configure_master_logger(bin ? bin : "");

    // 12, 13. The engine log and its header.
    char program[] = "asrengine";
    char prefix[] = "ASR";
    LoggerP->Open("engine.log", wsi_parms.append_engine_log ? "a" : "w", run_buff, bin ? bin : "",
                  program, prefix);
    if (LoggerP->IsOn(LOG_ENG, 1)) {
        LoggerP->Lock();
        LoggerP->tag = Logfile::StaticLogTypes[LOG_ENG].tag;
        LoggerP->Header("Engine Starting");
        LoggerP->Unlock();
        eng(1, "    %-24s %s\n", "Module", argc > 0 ? argv[0] : "");
        if (argc > 1 && argv[1][0] != '\0') eng(1, "    %-24s %s\n", "", argv[1]);
        if (argc > 2 && argv[2][0] != '\0') eng(1, "    %-24s %s\n", "", argv[2]);
        eng(1, "\n");
    }

    // 14-17. Stale locks, the server, the audio and the decoder modules.
    DeleteLocks();
    eng(3, "    Starting WSI\n");
    wsi = new WSI(configuration);
    eng(3, "    Starting PAP\n");
    PAP_Direct::Initialize(PAP_Dir, configuration);
    eng(3, "    Starting DEC\n");
    deco = new DEC(configuration);
    configuration.close();

    // 19, 20. The mailbox and the main loop.
    wsi->LoadHandlers();
    eng(3, "    Creating Mailbox\n");
    if (wsi->CreateMailbox() != 0) {
        eng(1, "    Failed to Create Mailbox, Exiting\n");
        LoggerP->Flush();
        std::exit(1);
    }
    eng(3, "    Entering main event loop\n");
    LoggerP->Flush();
    wsi->DispatchMessages();

    // Shut-down.
    Remove_Autostart_Seg();
    eng(3, "    Deleting WSI\n");
    delete wsi;
    wsi = nullptr;
    eng(3, "    Deleting PAP\n");
    PAP_Direct::Terminate(PAP_Dir);
    eng(3, "    Deleting DEC\n");
    delete deco;
    deco = nullptr;
    sysvend();
    LoggerP->Lock();
    LoggerP->Message(39, kMsgShuttingDown, LOG_ARG_TEXT, SessionLog::getLogId(sessionState),
                     LOG_ARG_INT, static_cast<int>(getpid()), 0);
    LoggerP->Unlock();
    LoggerP->Flush();
    LoggerP->Close();
    if (wsi_parms.backup_engine_logs > 0) Backup_Log_Files();
    if (sessionState == initial) sessionState = nullptr;
    delete initial;
    delete kadolxEngineWrapper;
    kadolxEngineWrapper = nullptr;
    return 0;
}
