// Start-up and shut-down of the engine process.
#include "engine_main.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <vector>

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

// The decimal number of a port argument.  A number beyond the range of an
// int stays beyond the ports (it is not wrapped into one, which would name
// a port nobody asked for), so that it is refused where the port is used.
int port_argument(const char* text)
{
    long long value = std::strtoll(text, nullptr, 10);
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

// Step 6: the two port prefixes, the last of each winning.
void scan_ports(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], kAutostartPrefix, 20) == 0)
            wsi_parms.autostart_port = port_argument(argv[i] + 20);
    if (wsi_parms.autostart_port != -1) return;
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], kPortPrefix, 10) == 0)
            wsi_parms.port = port_argument(argv[i] + 10);
}

// Whether the process works in the run directory (start-up changed into it).
bool in_run_directory = false;

// The key file: in the run directory, also when the run directory was named
// relative to where the engine started, which it no longer works in.
std::string autostart_path()
{
    if (run_buff[0] != '/' && in_run_directory) return SPCH_AUTOSTART_FILE;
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

// What start-up found and carried on past, for the engine log once it is
// open (standard error has it already).
std::vector<std::string> start_notes;

[[noreturn]] void refuse_start(const std::string& text)
{
    std::fprintf(stderr, "Severe Error! %s\n", text.c_str());
    std::fflush(stderr);
    std::exit(255);
}

void note_start(const std::string& text)
{
    std::fprintf(stderr, "Warning! %s\n", text.c_str());
    std::fflush(stderr);
    start_notes.push_back(text);
}

std::string hex_key(key_t key)
{
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08x", static_cast<unsigned>(key));
    return text;
}

std::string user_name(uid_t uid)
{
    struct passwd entry;
    struct passwd* found = nullptr;
    char buffer[1024];
    if (getpwuid_r(uid, &entry, buffer, sizeof(buffer), &found) == 0 && found)
        return std::string(found->pw_name) + " (" + std::to_string(uid) + ")";
    return "uid " + std::to_string(uid);
}

// The real user of a process; -1 when it cannot be read.
long process_user(pid_t pid)
{
    std::string path = "/proc/" + std::to_string(pid) + "/status";
    FILE* status = std::fopen(path.c_str(), "r");
    if (!status) return -1;
    long uid = -1;
    char line[256];
    while (std::fgets(line, sizeof(line), status))
        if (std::sscanf(line, "Uid: %ld", &uid) == 1) break;
    std::fclose(status);
    return uid;
}

// The process holding a lock on the file of `status`, from the system's
// list of locks; -1 when it cannot be told.
pid_t lock_holder(const struct stat& status)
{
    FILE* locks = std::fopen("/proc/locks", "r");
    if (!locks) return -1;
    pid_t holder = -1;
    char line[256];
    while (holder < 0 && std::fgets(line, sizeof(line), locks)) {
        int pid = -1;
        unsigned major = 0, minor = 0;
        unsigned long inode = 0;
        // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; a waiter's
        // line has "->" after its number and is passed by.
        if (std::sscanf(line, "%*d: %*s %*s %*s %d %x:%x:%lu", &pid, &major, &minor, &inode) != 4)
            continue;
        if (inode == static_cast<unsigned long>(status.st_ino) &&
            makedev(major, minor) == status.st_dev)
            holder = pid;
    }
    std::fclose(locks);
    return holder;
}

// A segment of the autostart key as start-up finds it.
struct FoundSegment {
    int id = -1;
    uid_t owner = 0;
    unsigned long attached = 0;
    pid_t creator = -1;
    bool readable = false;  // read by this process
    std::string run;        // the run directory it records, when readable
};

// The segment of `key`: from the system's list of segments, which names
// every one whatever its permissions, and, when this process may, from the
// segment itself.  False when there is none.
bool find_segment(key_t key, FoundSegment& found)
{
    found = FoundSegment();
    bool exists = false;
    if (FILE* list = std::fopen("/proc/sysvipc/shm", "r")) {
        char line[512];
        while (!exists && std::fgets(line, sizeof(line), list)) {
            long long listed_key = 0;
            int id = -1, creator = -1, last = -1;
            unsigned perms = 0, uid = 0;
            unsigned long size = 0, attached = 0;
            if (std::sscanf(line, "%lld %d %o %lu %d %d %lu %u", &listed_key, &id, &perms, &size,
                            &creator, &last, &attached, &uid) != 8 ||
                static_cast<key_t>(listed_key) != key)
                continue;
            exists = true;
            found.id = id;
            found.owner = uid;
            found.attached = attached;
            found.creator = creator;
        }
        std::fclose(list);
    }
    int id = shmget(key, 0, 0);
    if (id < 0) return exists || errno == EACCES;
    struct shmid_ds status;
    if (shmctl(id, IPC_STAT, &status) != 0) return true;
    found.id = id;
    found.owner = status.shm_perm.uid;
    found.attached = status.shm_nattch;
    found.creator = status.shm_cpid;
    void* at = shmat(id, nullptr, SHM_RDONLY);
    if (at != reinterpret_cast<void*>(-1)) {
        size_t size = status.shm_segsz;
        if (size > static_cast<size_t>(SPCH_AUTOSTART_RUN)) {
            const char* run = static_cast<const char*>(at) + SPCH_AUTOSTART_RUN;
            found.run.assign(run, strnlen(run, size - SPCH_AUTOSTART_RUN));
            found.readable = true;
        }
        shmdt(at);
    }
    return true;
}

// "key 0x..., id N, user U, K attached"
std::string describe(key_t key, const FoundSegment& found)
{
    return "key " + hex_key(key) + ", id " + std::to_string(found.id) + ", user " +
           user_name(found.owner) + ", " + std::to_string(found.attached) + " attached";
}

// Before step 7, refused: the run directory's lock is held.  The message
// names the process holding it, and whether it is the engine whose
// autostart segment the run directory's key names.
[[noreturn]] void refuse_locked(const struct stat& directory)
{
    pid_t holder = lock_holder(directory);
    if (holder < 0)
        refuse_start(std::string("An engine is already running on run directory ") + run_buff +
                     " (its run directory is locked); not starting another");
    long uid = process_user(holder);
    std::string who = "process " + std::to_string(holder) +
                      (uid >= 0 ? " of user " + user_name(static_cast<uid_t>(uid)) : "");
    std::string path = autostart_path();
    FoundSegment found;
    bool engine = access(path.c_str(), F_OK) == 0 &&
                  find_segment(autostart_key(path.c_str()), found) && found.creator == holder;
    if (engine)
        refuse_start(std::string("An engine is already running on run directory ") + run_buff +
                     " (" + who + " holds its lock and its autostart segment); not starting " +
                     "another");
    refuse_start(std::string("Run directory ") + run_buff + " is locked by " + who +
                 ", which holds no autostart segment of it: not an engine of this run "
                 "directory; not starting an engine on it while the lock is held");
}

// Before step 7: an engine that runs on the run directory holds a lock on
// it for its life; a start that finds it held is refused before anything
// of the running engine's is touched.  True when this process holds the
// lock (false only when the directory could not be opened).
bool lock_run_directory(bool in_run_directory)
{
    run_lock = open(in_run_directory ? "." : run_buff, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (run_lock < 0) return false;
    if (flock(run_lock, LOCK_EX | LOCK_NB) == 0) return true;
    struct stat directory;
    if (errno == EWOULDBLOCK && fstat(run_lock, &directory) == 0) refuse_locked(directory);
    return false;
}

// Opens (truncating) the key file at `path`, never through a link; null
// when it cannot be.
FILE* open_key_file(const std::string& path)
{
    int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    FILE* stream = file >= 0 ? fdopen(file, "w") : nullptr;
    if (file >= 0 && !stream) close(file);
    return stream;
}

// Whether the key of the key file is this engine's to use: no segment has
// it, or the one that has it is a stale one of this run directory, which is
// removed.  A segment is never removed unless it records this run
// directory, and then only when this engine holds the run directory's lock
// (no engine runs on it) or nothing is attached.  A segment attached and
// recording this run directory while the lock could not be taken refuses
// the start.  Otherwise (another run directory's segment whose key file
// meets this one's key, another user's segment, one this process cannot
// read) the key is left to it, and false.
bool key_is_free(key_t key, bool locked)
{
    FoundSegment found;
    if (!find_segment(key, found)) return true;
    bool ours = found.readable && found.run == run_buff;
    bool stale = ours && (locked || found.attached == 0);
    if (stale && shmctl(found.id, IPC_RMID, nullptr) == 0) return true;
    if (!locked && found.attached > 0 && (ours || !found.readable))
        refuse_start(std::string("An engine may be running on run directory ") + run_buff +
                     ": its autostart segment is attached (" + describe(key, found) +
                     ") and the run directory cannot be locked; not starting another.  When no "
                     "engine runs on it, the segment's owner or root removes it: ipcrm -M " +
                     hex_key(key));
    std::string what = !found.readable     ? "cannot be read by this engine"
                       : found.run.empty() ? "records no run directory"
                       : ours              ? "records this run directory but cannot "
                                             "be removed by this engine"
                                           : "records the run directory " + found.run;
    std::string remove =
        ours || !found.readable
            ? "  When no engine uses it, its owner or root removes it: ipcrm -M " + hex_key(key)
            : "";
    note_start("The autostart segment of run directory " + std::string(run_buff) + "'s key (" +
               describe(key, found) + ") " + what +
               "; this engine takes a new key file and a segment of its own." + remove);
    return false;
}

// Step 7's key: the key file's, or, while its key is another's, that of a
// new key file (a new file has a new inode, which the key is made of),
// which then takes the key file's name.  The key file stays open in
// wsi_parms.autostart_file.
key_t choose_autostart_key(bool locked)
{
    std::string path = autostart_path();
    wsi_parms.autostart_file = open_key_file(path);
    autostart_file_made = wsi_parms.autostart_file != nullptr;
    key_t key = autostart_key(path.c_str());
    // A key file this engine cannot write (another user's, left by a run of
    // theirs) is replaced as one whose key is taken.
    if (key_is_free(key, locked)) {
        if (autostart_file_made || access(path.c_str(), F_OK) != 0) return key;
        note_start("The autostart key file " + path +
                   " cannot be written by this engine; it takes a new key file.");
    }
    // The files tried stay until the end, so that none of their inodes
    // comes back for the next.
    const int kTries = 8;
    std::vector<std::string> tried;
    key_t chosen = -1;
    for (int attempt = 1; attempt <= kTries && chosen == -1; ++attempt) {
        std::string candidate = path + "." + std::to_string(attempt);
        unlink(candidate.c_str());
        FILE* file = open_key_file(candidate);
        if (!file) break;
        std::fclose(file);
        tried.push_back(candidate);
        key_t next = autostart_key(candidate.c_str());
        if (next == key || !key_is_free(next, locked)) continue;
        if (rename(candidate.c_str(), path.c_str()) != 0) break;
        tried.pop_back();
        chosen = next;
    }
    for (const std::string& left : tried)
        unlink(left.c_str());
    if (chosen == -1)
        refuse_start(std::string("No autostart key of its own for run directory ") + run_buff +
                     " after " + std::to_string(kTries) + " new key files; not starting");
    if (wsi_parms.autostart_file) std::fclose(wsi_parms.autostart_file);
    wsi_parms.autostart_file = open_key_file(path);
    autostart_file_made = wsi_parms.autostart_file != nullptr;
    return autostart_key(path.c_str());
}

// Step 7.
void create_autostart_segment(bool locked)
{
    key_t key = choose_autostart_key(locked);
    int id = shmget(key, SPCH_AUTOSTART_SIZE, IPC_CREAT | IPC_EXCL | 0770);
    if (id == -1) {
        int error = errno;
        FoundSegment found;
        std::string taken =
            error == EEXIST && find_segment(key, found) ? " (" + describe(key, found) + ")" : "";
        refuse_start(std::string("Failed to create the autostart segment of run directory ") +
                     run_buff + ", key " + hex_key(key) + taken + ", errno " +
                     std::to_string(error) + "; not starting");
    }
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
    // A count past the range of an int keeps its sign: a number of days
    // too large to hold keeps the backups longest, instead of turning
    // negative and removing them all.
    if (backups) {
        long days = std::strtol(backups, nullptr, 10);
        wsi_parms.backup_engine_logs =
            static_cast<int>(std::max<long>(INT_MIN, std::min<long>(INT_MAX, days)));
    } else {
        wsi_parms.backup_engine_logs = -1;
    }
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
    in_run_directory = chdir(run_buff) == 0;
    // Otherwise WSI::WSI checks the working directory.
    // A run directory named relative to the folder the engine started in no
    // longer names it from inside: the files kept there by the run
    // directory's name (the lock log that the next start cleans up after,
    // the error log) are found by its full name.
    static char run_path[RUN_BUFF_SIZE];
    if (in_run_directory && run_buff[0] != '/' && getcwd(run_path, sizeof(run_path)))
        spch_run = run_path;

    // 6, 7. Ports and the autostart segment.
    wsi_parms.port = -1;
    wsi_parms.autostart_port = -1;
    wsi_parms.autostart_seg = nullptr;
    wsi_parms.autostart_file = nullptr;
    wsi_parms.autostart_id = -1;
    scan_ports(argc, argv);
    bool locked = lock_run_directory(in_run_directory);
    create_autostart_segment(locked);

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
    for (const std::string& note : start_notes)
        eng(1, "    %-24s %s\n", "Warning!", note.c_str());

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
