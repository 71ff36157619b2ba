// Set and query requests.
#include "wsset.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "audio_library.h"
#include "deco_ses.h"
#include "defaults.h"
#include "enrollid.h"
#include "kadolx_engine_wrapper.h"
#include "locks.h"
#include "logfile.h"
#include "logger_setup.h"
#include "notify.h"
#include "pap_direct.h"
#include "server_text.h"
#include "session.h"
#include "session_pile.h"
#include "shared_file_image.h"
#include "smmsgcnv.h"
#include "spchclient.h"
#include "spchqdpi.h"
#include "sysvars.h"
#include "tracer.h"
#include "wsclient.h"
#include "wsi.h"
#include "wsutt.h"

namespace {

// Characters a directory of SM_SET_DIRECTORY or SM_AUDIO_SINK may have.
const size_t kMaxDirectory = 4096;

struct ItemName {
    int item;
    const char* name;
};

const ItemName kSetNames[] = {
    {1, "SM_SAVE_AUDIO"},
    {2, "SM_AUDIO_INPUT_MODE"},
    {3, "SM_AUDIO_INPUT_GAIN"},
    {4, "SM_AUDIO_OUTPUT_MODE"},
    {5, "SM_AUDIO_OUTPUT_GAIN"},
    {6, "SM_PM_ENABLE"},
    {7, "SM_CONNECTION_ID"},
    {8, "SM_AUDIO_DEVICE"},
    {11, "SM_REJECTION_THRESHOLD"},
    {12, "SM_NOTIFY_AUDIO_LEVEL"},
    {13, "SM_NOTIFY_COMMAND_WORD"},
    {14, "SM_NOTIFY_MIC_STATE"},
    {15, "SM_NOTIFY_FOCUS_STATE"},
    {16, "SM_NOTIFY_ENGINE_STATE"},
    {17, "SM_NOTIFY_AUDIO_ECHO"},
    {18, "SM_NOTIFY_PHONETICS"},
    {30, "SM_ENABLE_EXCLUSIVE_VOCABS"},
    {31, "SM_REDUCED_CPU_MODE"},
    {32, "SM_SAVE_ALL"},
    {33, "SM_IMMEDIATE_FIRMUP_MODE"},
    {35, "SM_UNAMBIGUOUS_COMMAND_PHRASE_TIMEOUT"},
    {36, "SM_COMMAND_PHRASE_TIMEOUT"},
    {37, "SM_OPTIMIZE_PERFORMANCE"},
    {38, "SM_RELOAD_ACOUSTICS"},
    {39, "SM_TEXT_PHRASE_TIMEOUT"},
    {40, "SM_PHRASE_ALTERNATIVES"},
    {41, "SM_SILENCE_DETECTION"},
    {42, "SM_DELAY_EXIT"},
    {43, "SM_RESET_TEMP_POOL"},
    {44, "SM_ALLOW_AUTO_ADDWORD"},
    {45, "SM_CANCEL_TRAINING"},
    {46, "SM_DYNAMIC_ADAPTATION"},
    {47, "SM_RECO_PHONETIC_PRONUNCIATIONS"},
    {48, "SM_SCORE_TO_RETURN"},
    {49, "SM_FAVOUR_COMPLETE_PATH"},
    {50, "SM_BACKGROUND_NOISE_REJECTION"},
    {51, "SM_SPEEDVSACCURACY"},
    {52, "SM_ENGINE_LOG_TYPE"},
    {53, "SM_ENGINE_LOG_LEVEL"},
};

const ItemName kSetBinaryNames[] = {
    {1, "SM_AUDIO_SOURCE"},
    {2, "SM_MNR_VALUE"},
    {3, "SM_AUDIO_SINK"},
    {4, "SM_SIGNAL_NOISE"},
    {5, "SM_VERSION_VALUE"},
    {6, "SM_AUDVID_SOURCE"},
    {7, "SM_AUDVID_DUMPPATH"},
    {8, "SM_VISUAL_FE_CONFIG"},
    {9, "SM_CALLID"},
    {10, "SM_LOGGING_ID"},
    {11, "SM_AUDIT_DATA_DIRECTORY"},
    {13, "SM_ENGINE_PARAMETER"},
};

const char* setBinaryName(int item)
{
    if (!setbinary_names || item < 0 || item >= SETBINARY_NAMES_COUNT || !setbinary_names[item])
        return "";
    return setbinary_names[item];
}

// The request as every handler reads it.
struct SetRequest {
    int item = 0;
    int value = 0;
    int appid = 0;
    short synch = 0;
    int slot = 0;
    int index = -1;  // the client record, -1 for none

    explicit SetRequest(WS_Call& call)
    {
        SmGetItemValue(call.message, &item, &value);
        appid = call.appid;
        synch = call.synch;
        slot = wsi_current.current_slot;
        index = call.client();
    }
    WSI_Client* client() const { return index >= 0 ? &wsi_clients.client[index] : nullptr; }
    int mode() const { return index >= 0 ? wsi_clients.client[index].mode : -1; }
    // The client conditions of the tables.
    bool recognition() const { return mode() == 1 || mode() == 3; }
    bool recognitionOrAttached() const { return mode() == 0 || recognition(); }
    bool attached() const { return index >= 0 && mode() <= 3; }
    bool focus() const { return appid != 0 && appid == wsi_clients.focus_appid; }
};

Session* currentSession() { return getGlobalSession(); }

// The save flag of the audio itself (the session's save_flags).
const int kSaveAudioFlag = 0x2;

// Whether the engine in force hands back the end-pointed audio, without
// which no utterance's audio can be saved (every microphone request that
// asks for it fails).
bool engineSavesAudio()
{
    void* value = nullptr;
    int length = 0;
    return kadolxEngineWrapper &&
           kadolxEngineWrapper->Query_Param("endpointed-audio-interface", value, &length) &&
           value != nullptr;
}

// Whether the engine log's level word `word` has log type `type` at level 2
// or more.
bool atLevelTwo(uint32_t word, int type)
{
    const uint32_t mask = Logfile::StaticLogTypes[type].mask;
    return (LOG_LEVEL_2 & mask) <= (word & mask);
}

bool hasUser()
{
    Session* session = currentSession();
    return session && session->userid && session->userid[0];
}

// Hands a numeric engine parameter to the bridge; true when it took it.
bool setParam(const char* name, int value, const char* format = "%d")
{
    if (!kadolxEngineWrapper) return false;
    char text[32];
    int length = std::snprintf(text, sizeof(text), format, value);
    return kadolxEngineWrapper->Set_Param(name, text, length) != 0;
}

// An engine parameter's value; 0 with the trace line when the bridge does
// not answer.
bool queryParam(const char* name, const char* failure, int& value)
{
    value = 0;
    int answered = 0;
    if (kadolxEngineWrapper && kadolxEngineWrapper->Query_Param(name, answered)) {
        value = answered;
        return true;
    }
    wsiTrace(LOG_ENG, 1, "%s", failure);
    return false;
}

int clamp(int value, int low, int high) { return value < low ? low : value > high ? high : value; }

// Writes into the enrollment by the saving rule: at once for an attached
// client, else under the session lock, never while the client keeps no
// user lock.  The write's result, or -1 when it was not made.
template <typename Write>
int saveToEnrollment(const SetRequest& request, Write write)
{
    WSI_Client* client = request.client();
    if (!client) return -1;
    if (client->mode == 0) return write();
    if (client->no_user_lock) return -1;
    long token = client->lock_handle;
    if (LockSession(client->lock_dir, 1, &token, 0) != 0) return -1;
    int rc = write();
    UnlockSession(client->lock_dir, token);
    return rc;
}

void noUser(const char* routine)
{
    LoggerP->Message(135, kMsgNoUser, LOG_ARG_TEXT, wsiLogId(), LOG_ARG_TEXT, routine, 0);
}

void invalidValue()
{
    LoggerP->Message(3, kMsgInvalid, LOG_ARG_TEXT, wsiLogId(), LOG_ARG_TEXT,
                     "Set_Optimize_Performance", LOG_ARG_TEXT, "value", 0);
}

// Item 51 (and 37 after its mapping): the speed setting.
short setSpeed(const SetRequest& request, int value, bool& changed)
{
    changed = false;
    if (static_cast<unsigned>(value) > 100) {
        invalidValue();
        return SM_RC_BAD_VALUE;
    }
    if (!hasUser()) {
        noUser("Set_Optimize_Performance");
        return SM_RC_BAD_USERID;
    }
    setParam("speed-vs-accuracy", value);
    changed = true;
    Session* session = currentSession();
    saveToEnrollment(request, [&] {
        Enrollid records;
        return records.Set_Optimize(session->userid, session->enrollid, value);
    });
    return SM_RC_OK;
}

// The state a registration for engine state is told at once.
void sendEngineStates(int slot)
{
    spch_notify_engine_state(
        slot, 0, wsi_clients.reduced_cpu_appid ? SM_STATE_REDUCED_CPU : SM_STATE_FULL_CPU, 0);
    static const unsigned kExclusive[] = {SM_STATE_NOT_EXCLUSIVE, SM_STATE_EXCLUSIVE_NAVIGATOR,
                                          SM_STATE_EXCLUSIVE_OTHER};
    int state = wsi_parms.engine_state;
    spch_notify_engine_state(slot, 0, state >= 0 && state <= 2 ? kExclusive[state] : kExclusive[0],
                             0);
    spch_notify_engine_state(slot, 0, static_cast<unsigned>(wsi_parms.last_speech_event), 0);
    spch_notify_engine_state(slot, 0, static_cast<unsigned>(wsi_parms.speech_start_pending), 0);
}

// The name of the focus holder's application; null when none is attached.
const char* focusApplication()
{
    for (const WSI_Client& client : wsi_clients.client)
        if (client.in_use && client.appid == wsi_clients.focus_appid) return client.application;
    return nullptr;
}

// Items 12 to 18: registration, its reply, then what the kind tells at once.
int setNotification(const SetRequest& request)
{
    short item = static_cast<short>(request.item);
    int rc = Register_Notification(request.appid, request.slot, item, request.value);
    spch_set_reply(request.slot, static_cast<short>(rc), item, request.value, request.synch);
    int slot = request.slot;
    switch (request.item) {
        case 12:
            if (PAP_Dir) PAP_Dir->Set(12, wsi_notify.audio_level);
            break;
        case 14:
            if (wsi_status.mic_state == 0)
                spch_notify_mic_state(slot, 0, 1, static_cast<unsigned>(wsi_parms.time_offset));
            else if (wsi_status.mic_state == 2)
                spch_notify_mic_state(slot, 0, 0, static_cast<unsigned>(wsi_parms.time_offset));
            else
                spch_notify_mic_state(slot, 1, 1925, 0);
            break;
        case 15:
            if (wsi_clients.focus_appid) {
                const char* holder = focusApplication();
                spch_notify_focus_state(slot, 0, 1, holder ? holder : "Unknown Application ??");
            }
            break;
        case 16:
            sendEngineStates(slot);
            break;
        default:
            break;
    }
    return 0;
}

// Item 31: reduced CPU mode on (a non-zero value) and off.
short setReducedCpu(const SetRequest& request, bool& after_reply_on, bool& after_reply_off)
{
    after_reply_on = after_reply_off = false;
    if (!request.attached() || !request.focus()) return SM_RC_NOT_VALID_REQUEST;
    if (request.value != 0) {
        if (wsi_clients.reduced_cpu_appid != 0) return SM_RC_NOT_VALID_REQUEST;
        after_reply_on = true;
    } else {
        if (wsi_clients.reduced_cpu_appid == 0) return SM_RC_NOT_VALID_REQUEST;
        after_reply_off = true;
    }
    return SM_RC_OK;
}

// Hands "<name>=<text>" to the audio library.
void tellAudio(const char* name, const std::string& text)
{
    std::string line = std::string(name) + "=" + text;
    if (PAP_Dir && line.size() < 0x7fff)
        PAP_Dir->Set_Audio_Source(static_cast<short>(line.size() + 1), line.c_str());
}

// A session's owned string (malloc) replaced.
void replaceText(char*& kept, const std::string& text)
{
    std::free(kept);
    kept = strdup(text.c_str());
}

// The call and logging ids of the server records (new[]) replaced.
void replaceId(char*& kept, const std::string& text)
{
    char* copy = new char[text.size() + 1];
    std::memcpy(copy, text.c_str(), text.size() + 1);
    delete[] kept;
    kept = copy;
}

// Items 9 and 10: a new call id or logging id.
short setCallText(int item, const std::string& text)
{
    if (item == 9) {
        replaceId(wsi_current.call_id, text);
        tellAudio("SD:New_Call", text);
    } else {
        replaceId(wsi_current.logging_id, text);
        tellAudio("SD:Req_Id", text);
    }
    short rc = SM_RC_OK;
    if (SpreadLogId() == 0) {
        rc = SM_RC_NOT_VALID_REQUEST;
    } else if (item == 9 && kadolxEngineWrapper && kadolxEngineWrapper->Set_NewCall("ALL") == 0) {
        rc = SM_RC_NOT_VALID_REQUEST;
    }
    wsiTrace(LOG_WSI, 1, "    %-24s %s\n",
             item == 9 ? "Call id changed, new log_id" : "Req id changed, new log_id", wsiLogId());
    return rc;
}

// Whether a client's path stays below the run directory: relative, and no
// component "..".
bool staysBelow(const std::string& path)
{
    if (path.empty() || path[0] == '/') return false;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (path.compare(start, end - start, "..") == 0 && end - start == 2) return false;
        start = end + 1;
    }
    return true;
}

// A path below the run directory (the working directory of the server).
std::string belowRunDir(const std::string& path)
{
    const char* run = wsi_parms.run_dir;
    if (run && run[0] == '/') return std::string(run) + "/" + path;
    return path;
}

// Item 11: the audit data directory of every session.  A path that would
// leave the run directory is refused as a directory that cannot be made.
short setAuditDirectory(const std::string& path)
{
    std::string full = belowRunDir(path);
    int error = 0;
    if (!staysBelow(path))
        error = EPERM;
    else if (mkdir(full.c_str(), 0775) != 0 && errno != EEXIST && errno != EACCES)
        error = errno;
    if (error != 0) {
        LoggerP->Message(84, kMsgDirectory, LOG_ARG_TEXT, wsiLogId(), LOG_ARG_TEXT, "Set_Binary",
                         LOG_ARG_TEXT, LoggerP->filename_to_utf8(path.c_str()), 0);
        wsiTrace(LOG_WSI, 1, "    %-24s %s: %s, %s: %d\n", "Error!",
                 "Unable to create audit directory", path.c_str(), "errno", error);
        return SM_RC_BAD_VALUE;
    }
    for (int i = 0;; ++i) {
        Session* session = getSession(i);
        if (!session) break;
        replaceText(session->audit_dir, full);
    }
    return SM_RC_OK;
}

bool sameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether `file` is one of the server's own files: a file the process holds
// open (the other logs, mapped packages and grammars, records) other than
// the engine log itself, or a file of the run directory the server keeps
// (the lock log, the autostart segment's key file, the error log).
bool isServerFile(const struct stat& file, int except)
{
    const int engineLog = Logfile::stream ? fileno(Logfile::stream) : -1;
    bool found = false;
    if (DIR* open = opendir("/proc/self/fd")) {
        const int listing = dirfd(open);
        while (struct dirent* entry = readdir(open)) {
            char* end = nullptr;
            long fd = std::strtol(entry->d_name, &end, 10);
            if (end == entry->d_name || *end != '\0') continue;
            if (fd == except || fd == listing || fd == engineLog) continue;
            struct stat held;
            if (fstat(static_cast<int>(fd), &held) == 0 && sameFile(held, file)) {
                found = true;
                break;
            }
        }
        closedir(open);
    }
    const char* const kept[] = {LOCK_LOG_FILE, SPCH_AUTOSTART_FILE, "error.log"};
    for (const char* name : kept) {
        std::string path = std::string(wsi_parms.run_dir ? wsi_parms.run_dir : ".") + "/" + name;
        struct stat status;
        if (!found && lstat(path.c_str(), &status) == 0 && sameFile(status, file)) found = true;
    }
    return found;
}

// Whether `name` is a file another log of the server writes, moves or
// removes: an earlier file of the logging toolkit's (its file's name, "."
// and a number: the toolkit moves them on and removes the oldest), or the
// library's log (written anew when the library first logs).
bool otherLogsFile(const std::string& name)
{
    if (name == kLibraryLogFile) return true;
    char path[kPathBuffer];
    if (TlkOutputFile(path, static_cast<int>(sizeof(path))) != 0) return false;
    std::string base = path;
    base = base.substr(base.rfind('/') + 1);
    if (base.empty() || name.size() <= base.size() + 1 || name.compare(0, base.size(), base) != 0 ||
        name[base.size()] != '.')
        return false;
    return name.find_first_not_of("0123456789", base.size() + 1) == std::string::npos;
}

// Whether the engine log may continue in `name` of the run directory: a
// new file, or a regular file reached without a link that is not one of
// the server's own.  Nothing is created here.
bool redirectAllowed(const std::string& name)
{
    if (name.find('/') != std::string::npos || name == "." || name == "..") return false;
    for (const char* kept : {LOCK_LOG_FILE, SPCH_AUTOSTART_FILE, "error.log"})
        if (name == kept) return false;
    if (otherLogsFile(name)) return false;
    int fd = open_regular_file(name.c_str(), O_WRONLY | O_NOFOLLOW);
    if (fd < 0) return errno == ENOENT;
    struct stat file;
    bool allowed = fstat(fd, &file) == 0 && !isServerFile(file, fd);
    close(fd);
    return allowed;
}

// Item 100: the engine log continues in a file of the run directory.
short redirectEngineLog(const std::string& requested)
{
    std::string name = requested.empty() ? "engine.log" : requested;
    char program[] = "asrengine";
    char prefix[] = "ASR";
    const char* bin = sysvget(SPCH_BIN);
    if (!redirectAllowed(name) ||
        LoggerP->Open(name.c_str(), wsi_parms.append_engine_log ? "a" : "w", wsi_parms.run_dir,
                      bin ? bin : "", program, prefix) != 0) {
        LoggerP->Message(4, kMsgOpen, LOG_ARG_TEXT, wsiLogId(), LOG_ARG_TEXT,
                         "Redirect_Engine_Tracing", LOG_ARG_TEXT,
                         LoggerP->filename_to_utf8(name.c_str()), 0);
        return SM_RC_SERVER_FILE_OPEN_ERROR;
    }
    if (LoggerP->IsOn(LOG_ENG, 1)) {
        LoggerP->Lock();
        LoggerP->tag = Logfile::StaticLogTypes[LOG_ENG].tag;
        LoggerP->Header("Engine logging redirected.");
        LoggerP->Log("\n");
        LoggerP->Unlock();
    }
    return SM_RC_OK;
}

// The level of a log type, 0 to 3.
int levelOf(int type)
{
    for (int level = 3; level > 0; --level)
        if (LoggerP->IsOn(type, level)) return level;
    return 0;
}

// Item 12 of the binary query: the timing report of the last utterance.
std::string timingReport()
{
    double cpu = 0, start = 0, end = 0, firmup = 0;
    float duration = 0, bytes = 0;
    if (kadolxEngineWrapper) {
        kadolxEngineWrapper->Utterance_Times(cpu, start, end, firmup);
        duration = kadolxEngineWrapper->endpointed_audio_ms;
        bytes = kadolxEngineWrapper->endpointed_audio_bytes;
    }
    char text[4400];
    int level = levelOf(LOG_RECO);
    if (level == 0) {
        std::snprintf(text, sizeof(text),
                      "start-speech-time=%.0f, end-speech-time=%.0f, firmup-speech-time=%.0f",
                      start, end, firmup);
    } else if (level == 1) {
        std::snprintf(text, sizeof(text),
                      "cpu-util=%.2f, start-speech-time=%.0f, end-speech-time=%.0f, "
                      "firmup-speech-time=%.0f",
                      cpu * 1000, start, end, firmup);
    } else {
        Session* session = currentSession();
        const char* file =
            session && session->last_audio_file ? session->last_audio_file : "(null)";
        std::snprintf(text, sizeof(text),
                      "cpu-util=%.2f, epaudio-file=%s, epaudio-duration=%.2f, epaudio-bytes=%.0f, "
                      "start-speech-time=%.0f, end-speech-time=%.0f, firmup-speech-time=%.0f",
                      cpu * 1000, file, static_cast<double>(duration), static_cast<double>(bytes),
                      start, end, firmup);
    }
    return text;
}

}  // namespace

void Build_Set_Names()
{
    Free_Set_Names();
    const char** names = new const char*[SET_NAMES_COUNT]();
    for (const ItemName& entry : kSetNames)
        names[entry.item] = entry.name;
    const char** binary = new const char*[SETBINARY_NAMES_COUNT]();
    for (const ItemName& entry : kSetBinaryNames)
        binary[entry.item] = entry.name;
    set_names = names;
    setbinary_names = binary;
}

void Free_Set_Names()
{
    delete[] set_names;
    delete[] setbinary_names;
    set_names = nullptr;
    setbinary_names = nullptr;
}

const char* Set_Item_Name(int item)
{
    if (!set_names || item < 0 || item >= SET_NAMES_COUNT || !set_names[item]) return "";
    return set_names[item];
}

namespace {

// What an item of SM_SET comes to: the reply's code and value (a value
// clamped or mapped is answered as taken), and what follows the reply.
struct SetOutcome {
    explicit SetOutcome(int requested) : value(requested) {}
    short rc = SM_RC_OK;
    int value;
    unsigned announce = 0;     // an engine state announced after the reply, 0 none
    bool exclusive = false;    // the exclusive vocabularies changed for the focus holder
    bool reduced_on = false;   // reduced CPU mode starts
    bool reduced_off = false;  // reduced CPU mode ends
};

const char* phraseTimeoutName(int item)
{
    return item == 35   ? "unambiguous_command_phrase_timeout"
           : item == 36 ? "command_phrase_timeout"
                        : "text_phrase_timeout";
}

// Item 11: the rejection threshold (0 to 100).
void setRejectionThreshold(const SetRequest& request, SetOutcome& out)
{
    if (!request.recognitionOrAttached()) {
        out.rc = SM_RC_NOT_VALID_REQUEST;
    } else if (!hasUser()) {
        out.rc = SM_RC_BAD_USERID;
    } else {
        out.value = clamp(out.value, 0, 100);
        if (setParam("Rejection-Threshold", out.value))
            out.announce = SM_STATE_PARAMETER_CHANGED;
        else
            out.rc = SM_RC_NOT_VALID_REQUEST;
    }
}

// Items 35, 36 and 39: the phrase time-outs (100 to 10000 ms).
void setPhraseTimeout(const SetRequest& request, SetOutcome& out)
{
    if (!request.recognition()) {
        out.rc = SM_RC_NOT_VALID_REQUEST;
        return;
    }
    out.value = clamp(out.value, 100, 10000);
    if (setParam(phraseTimeoutName(request.item), out.value))
        out.announce = SM_STATE_PARAMETER_CHANGED;
    else
        out.rc = SM_RC_NOT_VALID_REQUEST;
}

// Items 37 (optimisation 1 to 4, mapped to a speed) and 51 (the speed).
void setOptimization(const SetRequest& request, SetOutcome& out)
{
    if (!request.recognitionOrAttached()) {
        out.rc = SM_RC_NOT_VALID_REQUEST;
        return;
    }
    int speed = out.value;
    if (request.item == 37) {
        static const int kMapped[] = {50, 100, 3, 0};
        if (out.value < 1 || out.value > 4) {
            invalidValue();
            out.rc = SM_RC_BAD_VALUE;
            return;
        }
        speed = kMapped[out.value - 1];
        out.value = speed;
    }
    bool changed = false;
    out.rc = setSpeed(request, speed, changed);
    if (changed) out.announce = SM_STATE_PARAMETER_CHANGED;
}

// Item 50: the background noise rejection (0 to 10, or -1), kept in the
// enrollment.
void setBackgroundNoise(const SetRequest& request, SetOutcome& out)
{
    if (!request.recognitionOrAttached()) {
        out.rc = SM_RC_NOT_VALID_REQUEST;
        return;
    }
    if (!hasUser()) {
        out.rc = SM_RC_BAD_USERID;
        return;
    }
    if (out.value != -1) out.value = clamp(out.value, 0, 10);
    if (!setParam("Background-Noise-Rejection", out.value)) {
        out.rc = SM_RC_NOT_VALID_REQUEST;
        return;
    }
    out.announce = SM_STATE_PARAMETER_CHANGED;
    Session* session = currentSession();
    int value = out.value;
    saveToEnrollment(request, [&] {
        Enrollid records;
        return records.Set_Rejection_Threshold(session->userid, session->enrollid, 50, value);
    });
}

// The items answered by the plain reply: what each does, before the reply.
SetOutcome setItem(const SetRequest& request)
{
    const int item = request.item;
    SetOutcome out(request.value);
    switch (item) {
        case 1: {
            Session* session = currentSession();
            if (!request.recognition() || !session)
                out.rc = SM_RC_NOT_VALID_REQUEST;
            else {
                const int flags = (out.value & 1) ? 14 : (out.value & 0xffff);
                // The flags stay on the session for the client's later
                // utterances (they end when it goes): saving the audio is
                // taken only when the engine can.
                if ((flags & kSaveAudioFlag) && !engineSavesAudio())
                    out.rc = SM_RC_NOT_VALID_REQUEST;
                else
                    session->save_flags = flags;
            }
            break;
        }
        case 2:
        case 3:
        case 4:
        case 5:
        case 8:
            if (!PAP_Dir || PAP_Dir->Set(item, out.value) != 0) out.rc = SM_RC_NOT_VALID_REQUEST;
            break;
        case 6:
            if (!request.attached())
                out.rc = SM_RC_NOT_VALID_REQUEST;
            else
                spch_set_WindowSystemEnable(request.slot, out.value);
            break;
        case 7:
            if (!request.attached())
                out.rc = SM_RC_NOT_VALID_REQUEST;
            else
                spch_set_connection_id(request.slot, out.value);
            break;
        case 11:
            setRejectionThreshold(request, out);
            break;
        case 30:
            if (!request.attached()) {
                out.rc = SM_RC_NOT_VALID_REQUEST;
            } else {
                request.client()->exclusive_vocabs = out.value;
                out.exclusive = request.focus();
            }
            break;
        case 31:
            out.rc = setReducedCpu(request, out.reduced_on, out.reduced_off);
            break;
        case 32:
            if (!request.recognition())
                out.rc = SM_RC_NOT_VALID_REQUEST;
            else
                request.client()->save_all = out.value != 0 ? 1 : 0;
            break;
        case 35:
        case 36:
        case 39:
            setPhraseTimeout(request, out);
            break;
        case 37:
        case 51:
            setOptimization(request, out);
            break;
        case 38:
        case 41:
            if (item == 41 && !request.recognition()) out.rc = SM_RC_NOT_VALID_REQUEST;
            break;
        case 40:
            if (!request.recognition()) {
                out.rc = SM_RC_NOT_VALID_REQUEST;
            } else {
                out.value = clamp(out.value, 0, 100);
                setParam("nbest", out.value);
            }
            break;
        case 42:
            wsi_parms.autokill_engine = out.value;
            break;
        case 43:
            if (!request.focus() || !kadolxEngineWrapper ||
                kadolxEngineWrapper->Set_Param("reset-temp-pool", "", 0) == 0)
                out.rc = SM_RC_NOT_VALID_REQUEST;
            break;
        case 44:
            if (!setParam("allow-addword", out.value)) out.rc = SM_RC_NOT_VALID_REQUEST;
            break;
        case 46:
            wsiTrace(LOG_ENG, 2, "    %-24s %d.\n", "wsc_set: speaker_adapt", out.value);
            if (!setParam("mllr", out.value)) out.rc = SM_RC_NOT_VALID_REQUEST;
            break;
        case 47:
            if (!request.recognitionOrAttached())
                out.rc = SM_RC_NOT_VALID_REQUEST;
            else
                setParam("reco-phonetic-prons", out.value, "%d\n");
            break;
        case 48:
            if (!request.recognitionOrAttached())
                out.rc = SM_RC_NOT_VALID_REQUEST;
            else if (setParam("score-to-return", out.value))
                out.announce = SM_STATE_PARAMETER_CHANGED;
            else
                out.rc = SM_RC_NOT_VALID_REQUEST;
            break;
        case 50:
            setBackgroundNoise(request, out);
            break;
        case 53:
            if (kadolxEngineWrapper) kadolxEngineWrapper->Set_Log_MultiLevel(out.value);
            break;
        case 104:
            LoggerP->Set_Log_Level(Logfile::StaticLogTypes[LOG_API].mask, out.value);
            break;
        case 105:
            break;
        default:
            out.rc = SM_RC_NOT_VALID_REQUEST;
            break;
    }
    return out;
}

// What follows the reply: the decoder and the engine-state group hear of
// the exclusive vocabularies, reduced CPU mode and a changed setting.
void afterSetReply(const SetRequest& request, const SetOutcome& out)
{
    if (out.exclusive) {
        if (DC_Dir) DC_Dir->Enable_Session(request.appid, out.value);
        Notify_Exclusive_Vocabs(request.appid, out.value);
    }
    if (out.reduced_on) {
        wsi_clients.reduced_cpu_appid = request.appid;
        if (PAP_Dir) PAP_Dir->Set(31, out.value);
        Notify_Engine_State(0, SM_STATE_REDUCED_CPU, 0);
        if (DC_Dir) DC_Dir->Enable_Session(request.appid, 3);
    }
    if (out.reduced_off) {
        if (request.appid == wsi_clients.reduced_cpu_appid && DC_Dir)
            DC_Dir->Enable_Session(request.appid, request.client()->exclusive_vocabs);
        wsi_clients.reduced_cpu_appid = 0;
        if (PAP_Dir) PAP_Dir->Set(31, 0);
        Notify_Engine_State(0, SM_STATE_FULL_CPU, 0);
    }
    if (out.announce) Notify_Engine_State(0, out.announce, 0);
}

}  // namespace

int Answer_Set(WS_Call& call)
{
    SetRequest request(call);
    wsiTrace(LOG_WSI, 1, "    %-24s %s %s, value %d\n", "Set: Info!", "SetRequest to set",
             Set_Item_Name(request.item), request.value);
    const int item = request.item;
    if (item >= NOTIFY_FIRST_ITEM && item <= NOTIFY_LAST_ITEM) return setNotification(request);
    if (item == 45) return Cancel_Training(request.appid, 45, request.value, request.synch);
    if (item == 52 || item == 100)
        return Set_Trace_Level(request.appid, static_cast<short>(item), request.value,
                               request.synch);
    SetOutcome out = setItem(request);
    spch_set_reply(request.slot, out.rc, static_cast<short>(item), out.value, request.synch);
    afterSetReply(request, out);
    return 0;
}

int Cancel_Training(int appid, short item, int value, short synch)
{
    Corvane::Sequence(Corvane::Trace, 3, "Cancel_Training", 0);
    int slot = wsi_current.current_slot;
    int index = Find_Client(appid);
    short rc = SM_RC_OK;
    Session* session = currentSession();
    if (index < 0) {
        rc = SM_RC_NOT_VALID_REQUEST;
    } else if (!hasUser()) {
        noUser("Cancel_Training");
        rc = SM_RC_BAD_USERID;
    } else {
        WSI_Client& client = wsi_clients.client[index];
        Enrollid records;
        if (client.mode == 0) {
            records.Set_Cancel_Training(session->userid, session->enrollid);
        } else {
            long token = client.lock_handle;
            if (client.no_user_lock || LockSession(client.lock_dir, 1, &token, 0) != 0) {
                rc = SM_RC_USERID_BUSY;
            } else {
                records.Set_Cancel_Training(session->userid, session->enrollid);
                UnlockSession(client.lock_dir, token);
            }
        }
    }
    spch_set_reply(slot, rc, item, value, synch);
    return 0;
}

namespace {

// The engine log's level word as clients set it (item 52, or the log
// level of an initialisation request): a client's setting ends with the
// client, as its other settings do, so that a client that has every
// utterance saved through the log levels leaves no saving behind.  The
// word before the first client set one is taken back when the client that
// set it last goes, unless the word changed since.
struct ClientLevelWord {
    int appid = 0;        // the client that set the word last; 0: none
    uint32_t before = 0;  // the word before any client set one
    uint32_t set = 0;     // the word that client set
};
ClientLevelWord clientLevelWord;

// Makes `word` the engine log's level word, with what the word tells the
// client connections' API logging, the audio library and the bridge.
void applyLevelWord(uint32_t word)
{
    LoggerP->level = word;
    const int value = static_cast<int>(word);
    if (LoggerP->IsOn(LOG_API, 1)) {
        if (spch_set_api_logging(0, value, Logfile::stream) == 0) {
            for (const WSI_Client& client : wsi_clients.client) {
                if (!client.in_use) continue;
                if (spch_set_api_logging(client.slot, value, Logfile::stream) != 0) break;
            }
        }
    }
    if (LoggerP->IsOn(LOG_AUD, 1)) {
        char text[32];
        std::snprintf(text, sizeof(text), "SD:Log_Level=%d", static_cast<int>((word >> 26) & 3));
        if (PAP_Dir) PAP_Dir->Set_Audio_Source(static_cast<short>(std::strlen(text) + 1), text);
    }
    if (LoggerP->IsOn(LOG_API, 2)) {
        const char* log = sysvget(SPCH_LOG);
        tellAudio("SD:Save_Audio", log ? log : "");
    }
    if (kadolxEngineWrapper) kadolxEngineWrapper->Set_Log_Level(word);
}

}  // namespace

void Client_Log_Level(int appid, uint32_t before)
{
    if (clientLevelWord.appid == 0) clientLevelWord.before = before;
    clientLevelWord.appid = appid;
    clientLevelWord.set = LoggerP->level;
}

void End_Client_Log_Level(int appid)
{
    if (appid == 0 || clientLevelWord.appid != appid) return;
    const ClientLevelWord ended = clientLevelWord;
    clientLevelWord = ClientLevelWord();
    if (LoggerP->level == ended.set) applyLevelWord(ended.before);
}

int Set_Trace_Level(int appid, short item, int value, short synch)
{
    Corvane::Sequence(Corvane::Trace, 3, "Set_Trace_Level", 0);
    int slot = wsi_current.current_slot;
    if (item == 100) {
        short rc = SM_RC_NOT_VALID_REQUEST;
        if (value <= 1) {
            Corvane::Trace.Set_Log_Level(value);
            rc = SM_RC_OK;
        }
        spch_set_reply(slot, rc, item, value, synch);
        return 0;
    }
    // The audio and recognition log types at level 2 save every utterance's
    // audio: refused while the engine cannot, as every microphone request
    // would then fail.
    const uint32_t word = static_cast<uint32_t>(value);
    if ((atLevelTwo(word, LOG_AUD) || atLevelTwo(word, LOG_RECO)) && !engineSavesAudio()) {
        spch_set_reply(slot, SM_RC_NOT_VALID_REQUEST, item, value, synch);
        return 0;
    }
    const uint32_t before = LoggerP->level;
    applyLevelWord(word);
    Client_Log_Level(appid, before);
    spch_set_reply(slot, SM_RC_OK, item, value, synch);
    return 0;
}

int Answer_Query(WS_Call& call)
{
    SetRequest request(call);
    const int item = request.item;
    int rc = SM_RC_OK;
    int answer = 0;
    auto engine = [&](bool allowed, const char* name, const char* failure) {
        if (!allowed)
            rc = SM_RC_NOT_VALID_REQUEST;
        else
            queryParam(name, failure, answer);
    };
    switch (item) {
        case 1: {
            Session* session = currentSession();
            answer = session ? session->save_flags : 0;
            break;
        }
        case 2:
        case 3:
        case 4:
        case 5:
        case 8: {
            Defaults defaults;
            rc = item == 2   ? defaults.Query_Audio_Input_Mode(answer)
                 : item == 3 ? defaults.Query_Audio_Input_Gain(answer)
                 : item == 4 ? defaults.Query_Audio_Output_Mode(answer)
                 : item == 5 ? defaults.Query_Audio_Output_Gain(answer)
                             : defaults.Query_Audio_Device(answer);
            break;
        }
        case 6:
            spch_query_WindowSystemEnable(request.slot, &answer);
            break;
        case 7:
            spch_query_connection_id(request.slot, &answer);
            break;
        case 9:
        case 10:
        case 31:
            rc = PAP_Dir ? PAP_Dir->Query(item, &answer) : SM_RC_NOT_VALID_REQUEST;
            break;
        case 11:
        case 50:
            engine(request.recognitionOrAttached(), "Rejection-Threshold",
                   "  Query_Rejection_Threshold got error from kado\n");
            break;
        case 30:
            answer = wsi_parms.engine_state;
            break;
        case 32:
            // The requester's own; 1 for a request without a client record.
            answer = request.client() ? request.client()->save_all : 1;
            break;
        case 33:
            break;
        case 35:
        case 36:
        case 39:
            if (!request.recognition()) {
                rc = SM_RC_NOT_VALID_REQUEST;
            } else {
                const char* name = item == 35   ? "unambiguous_command_phrase_timeout"
                                   : item == 36 ? "command_phrase_timeout"
                                                : "text_phrase_timeout";
                int frames = 0;
                if (queryParam(name, "  Query_Command_Timeout got error from kado\n", frames)) {
                    Session* session = currentSession();
                    double perFrame = session ? session->msec_per_frame : 0.0;
                    answer = static_cast<int>(frames * perFrame + 0.5);
                } else {
                    rc = SM_RC_NOT_VALID_REQUEST;
                }
            }
            break;
        case 37:
        case 51:
            engine(request.recognitionOrAttached(), "speed-vs-accuracy",
                   "  Query_Optimize_Performance got error from kado\n");
            if (rc == SM_RC_OK && item == 51) answer = ~answer;
            break;
        case 40:
            engine(request.recognition(), "nbest", "  Query_NBest_Depth got error from kado\n");
            break;
        case 41:
            engine(request.recognition(), "SD:Silence_Detection",
                   " Query_Silence_Detection failed in Kado\n");
            break;
        case 42:
            answer = wsi_parms.autokill_engine;
            break;
        case 44:
            if (!queryParam("allow-addword", "  Query_AutoAddword got error from kado\n", answer))
                rc = SM_RC_NOT_VALID_REQUEST;
            break;
        case 47:
            engine(request.recognitionOrAttached(), "reco-phonetic-prons",
                   "  Query_Reco_Phonetic_Prons got error from kado\n");
            break;
        case 48:
            engine(request.recognitionOrAttached(), "score-to-return",
                   " Query_Score_To_Return failed in Kado\n");
            break;
        case 49:
            if (request.recognitionOrAttached())
                wsiTrace(LOG_ENG, 1, " Query_Favour_Complete not supported \n");
            rc = SM_RC_NOT_VALID_REQUEST;
            break;
        case 52:
            answer = static_cast<int>(LoggerP->level);
            break;
        case 100:
            answer = Corvane::Trace.level;
            break;
        case 104:
            spch_query_api_logging(request.slot, &answer);
            break;
        default:
            if (item >= NOTIFY_FIRST_ITEM && item <= NOTIFY_LAST_ITEM)
                rc = Query_Notification(request.appid, static_cast<short>(item), &answer);
            else
                rc = SM_RC_NOT_VALID_REQUEST;
            break;
    }
    spch_query_reply(request.slot, static_cast<short>(rc), static_cast<short>(item), answer,
                     request.synch);
    return 0;
}

int Answer_Set_Binary(WS_Call& call)
{
    _SPCH_MSG* message = call.message;
    SetRequest request(call);
    const int item = request.item;
    int length = 0;
    const void* raw = nullptr;
    SmGetDataLen(message, &length);
    if (SmGetData(message, 0, &raw) != 0 || length < 0) {
        // The length does not fit the message: nothing of it is read.
        spch_set_binary_reply(request.slot, SM_RC_BAD_VALUE, static_cast<short>(item), 0, nullptr,
                              request.synch);
        return 0;
    }
    const char* data = static_cast<const char*>(raw);
    // The data as text: up to its first NUL, never past its length.
    std::string text = data ? std::string(data, strnlen(data, static_cast<size_t>(length))) : "";
    if (item == 2)
        wsiTrace(LOG_WSI, 1, "    %-24s %s, length %d\n", "Set_Binary: ", "SM_MNR_VALUE", length);
    else
        wsiTrace(LOG_WSI, 1, "    %-24s %s, value %s\n", "Set_Binary: ", setBinaryName(item),
                 text.c_str());

    short rc = SM_RC_OK;
    switch (item) {
        case 1:
            if (!PAP_Dir || PAP_Dir->Set_Audio_Source(static_cast<short>(length), data) != 0)
                rc = SM_RC_NOT_VALID_REQUEST;
            break;
        case 2:
            if (wsi_status.mic_state == 2) {
                rc = SM_RC_NOT_WHILE_MIC_ON;
            } else if (!kadolxEngineWrapper ||
                       kadolxEngineWrapper->Set_Param("state", data, length) == 0) {
                // The engine keeps its earlier state: the client is told so.
                wsiTrace(LOG_API, 1, "ERROR: SetBinary:MNR - state get error\n");
                rc = SM_RC_NOT_VALID_REQUEST;
            }
            break;
        case 3:
            if (text.size() > kMaxDirectory)
                rc = SM_RC_BAD_VALUE;
            else
                std::snprintf(wsi_current.data_dir, sizeof(wsi_current.data_dir), "%s",
                              text.c_str());
            break;
        case 4: {
            Session* session = currentSession();
            if (!request.recognition()) {
                rc = SM_RC_NOT_VALID_REQUEST;
            } else {
                Enrollid records;
                if (!hasUser() ||
                    records.Set_SignalNoise(session->userid, session->enrollid,
                                            static_cast<int16_t>(text.size()), text.c_str()) != 0)
                    rc = SM_RC_SERVER_FILE_OPEN_ERROR;
            }
            break;
        }
        case 9:
        case 10:
            rc = setCallText(item, text);
            break;
        case 11:
            rc = setAuditDirectory(text);
            break;
        case 13:
            if (!kadolxEngineWrapper ||
                kadolxEngineWrapper->Set_Param("vendor-specific-parameter", text.c_str(),
                                               static_cast<int>(text.size())) == 0)
                rc = SM_RC_NOT_VALID_REQUEST;
            break;
        case 100:
            rc = redirectEngineLog(text);
            break;
        default:
            rc = SM_RC_NOT_VALID_REQUEST;
            break;
    }
    spch_set_binary_reply(request.slot, rc, static_cast<short>(item), length, data, request.synch);
    return 0;
}

int Answer_Query_Binary(WS_Call& call)
{
    SetRequest request(call);
    const int item = request.item;
    short rc = SM_RC_OK;
    std::string answer;
    const void* blob = nullptr;
    int blobLength = -1;  // -1: the answer is `answer`
    switch (item) {
        case 1: {
            char source[AUDIO_SOURCE_TEXT_SIZE] = {};
            short length = 0;
            rc = PAP_Dir ? static_cast<short>(PAP_Dir->Query_Audio_Source(&length, source))
                         : static_cast<short>(SM_RC_NOT_VALID_REQUEST);
            int kept = clamp(length, 0, static_cast<int>(sizeof(source)));
            answer.assign(source, static_cast<size_t>(kept));
            break;
        }
        case 2: {
            void* state = nullptr;
            int length = 0;
            if (!kadolxEngineWrapper ||
                !kadolxEngineWrapper->Query_Param("state", state, &length)) {
                rc = SM_RC_NOT_VALID_REQUEST;
            } else if (length > 0 && state) {
                wsiTrace(LOG_WSI, 2, "  Query_Binary: MNR pkg size = %d\n", length);
                blob = state;
                blobLength = length;
            } else {
                wsiTrace(LOG_API, 1, ">> Query-MNR: Invalid length of state\n");
                rc = SM_RC_BAD_ITEM;
            }
            break;
        }
        case 4: {
            Session* session = currentSession();
            Enrollid records;
            char* noise = nullptr;
            if (!request.recognition() || !hasUser() ||
                records.Query_SignalNoise(session->userid, session->enrollid, noise) != 0 || !noise)
                rc = SM_RC_NOT_VALID_REQUEST;
            else
                answer = noise;
            break;
        }
        case 5: {
            char version[32];
            std::snprintf(version, sizeof(version), "%s %s", "11.0", "10.0");
            answer = version;
            break;
        }
        case 9:
            answer = orEmpty(wsi_current.call_id);
            break;
        case 12:
            answer = timingReport();
            break;
        default:
            rc = SM_RC_NOT_VALID_REQUEST;
            break;
    }
    if (blobLength < 0) {
        blob = answer.c_str();
        blobLength = static_cast<int>(answer.size());
    }
    spch_query_binary_reply(request.slot, rc, static_cast<short>(item), blobLength, blob,
                            request.synch);
    return 0;
}

int Answer_Set_Directory(WS_Call& call)
{
    const char* directory = nullptr;
    short synch = call.synch;
    _SPCH_MSG* message = call.message;
    short rc = SM_RC_OK;
    if (SmGetDirectory(message, &directory) != 0 ||
        (directory && std::strlen(directory) > kMaxDirectory))
        rc = SM_RC_BAD_VALUE;
    else
        std::snprintf(wsi_current.data_dir, sizeof(wsi_current.data_dir), "%s", orEmpty(directory));
    spch_set_directory_reply(wsi_current.current_slot, rc, synch);
    return 0;
}

int Exit_Reduced_CPU_Mode(int appid, short item, int value)
{
    Corvane::Sequence(Corvane::Trace, 3, "Exit_Reduced_CPU_Mode", 0);
    if (appid == 0 || appid != wsi_clients.reduced_cpu_appid) return 0;
    int index = Find_Client(appid);
    if (index >= 0 && DC_Dir)
        DC_Dir->Enable_Session(appid, wsi_clients.client[index].exclusive_vocabs);
    wsi_clients.reduced_cpu_appid = 0;
    if (PAP_Dir) PAP_Dir->Set(item, value);
    Notify_Engine_State(0, SM_STATE_FULL_CPU, 0);
    return 0;
}

int Notify_Exclusive_Vocabs(int appid, int enabled)
{
    int state = enabled == 0 ? 0 : (appid == wsi_clients.navigator_appid ? 1 : 2);
    if (state == wsi_parms.engine_state) return 0;
    wsi_parms.engine_state = state;
    static const unsigned kStates[] = {SM_STATE_NOT_EXCLUSIVE, SM_STATE_EXCLUSIVE_NAVIGATOR,
                                       SM_STATE_EXCLUSIVE_OTHER};
    Notify_Engine_State(0, kStates[state], 0);
    return 0;
}
