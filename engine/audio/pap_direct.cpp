/*
 * Records speech through an audio library loaded at run time, feeds the PCM to the recognition
 * engine, and saves speech samples to a file. Opening a session loads and connects the library,
 * picks the save format and sizes the buffers; a start then opens the file and turns on library
 * and engine. Process_Audio pulls packets through Service_Recording into the engine, while
 * PapSaveEngineAudio appends speech and marks where speech and silence change. A stop turns the
 * engine off and finishes the file before the state goes idle. Short-lived Controller objects do
 * this work on the PapState their PAP_Direct owns.
 */
#include "pap_direct.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "corvane.h"
#include "dec.h"
#include "kadolx_engine_wrapper.h"
#include "logfile.h"
#include "process_clock.h"
#include "server_reports.h"
#include "server_text.h"
#include "session.h"
#include "shared_file_image.h"
#include "spchqdpi.h"
#include "stanza.h"
#include "sysvars.h"
#include "wsi.h"

PAP_Direct PAP_Process;
// Set by Initialize, to PAP_Process when the caller passes no object. Terminate and OnSignal read
// it and allow for it still being null.
PAP_Direct* PAP_Dir = nullptr;
unsigned notify_audio_start_time = 0;
// Written by a stop, and by Process_Audio when an error ends the recording; with
// zero_based_utterances set, a stop writes 0 instead of the clock.
unsigned notify_audio_stop_time = 0;

namespace {

// The formats in this group begin with two text fields, filled from logId() and the routine name.
// papMessage adds one text field and messageCode one integer; kMsgOverflow takes two integers and
// is logged by a direct call. A changed format needs the matching argument types.
const char kMsgLoad[] = "DRQAE0110E: %s %s: Failed to load audio library '%s'.";
const char kMsgResolve[] =
    "DRQAE0111E: %s %s: Failed to resolve critical function address from library '%s'.";
const char kMsgAudioInit[] =
    "DRQAE0113E: %s %s: Failed to initialize audio source, return code %d.";
const char kMsgCompression[] =
    "DRQAE0118W: %s %s: Initialization of audio compression failed, return code %d. Continuing "
    "without audio compression.";
const char kMsgAudioStorage[] = "DRQAE0119E: %s %s: Failed to allocate storage for '%s'.";
const char kMsgRecording[] =
    "DRQAE0121E: %s %s: Failed to begin recording, audio library return code %d.";
const char kMsgOverflow[] =
    "DRQAE0125W: %s %s: Audio buffer overflow, audio buffer size %d, audio bytes returned %d.";

const char kLoadDLL[] = "PAP_Direct::LoadDLL";
const char kConnect[] = "PAP_Direct::Audio_Connect";
const char kOpenPCM[] = "PAP_Direct::Open_Session_PCM";
const char kStart[] = "PAP_Direct::Start_Processing";
const char kService[] = "PAP_Direct::Service_Recording";
const char kFinal[] = "PAP_Direct::Final_Processing";

// Same coding as the byte_order the audio library reports: 1 is high byte first, 2 is low byte
// first. It is assumed for a library that reports 0, whose reads then go to the engine unswapped.
const int kHostByteOrder = 2;
// Passes of one Process_Audio at most: a library that keeps saying "more"
// is read again at the next pass of the loop.
const int kMaxPassesPerCall = 4096;

void papMessage(int number, const char* format, const char* routine, const char* text)
{
    LoggerP->Message(number, format, LOG_ARG_TEXT, logId(), LOG_ARG_TEXT, routine, LOG_ARG_TEXT,
                     LoggerP->filename_to_utf8(text ? text : ""), 0);
}

void messageCode(int number, const char* format, const char* routine, int code)
{
    LoggerP->Message(number, format, LOG_ARG_TEXT, logId(), LOG_ARG_TEXT, routine, LOG_ARG_INT,
                     code, 0);
}

void trace(int type, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
void trace(int type, int level, const char* format, ...)
{
    if (!LoggerP->IsOn(type, level)) return;
    va_list args;
    va_start(args, format);
    LoggerP->LogAsVA(type, format, args);
    va_end(args);
}

void header(int level, const char* text)
{
    if (!LoggerP->IsOn(LOG_ENG, level)) return;
    LoggerP->Lock();
    LoggerP->tag = Logfile::StaticLogTypes[LOG_ENG].tag;
    LoggerP->Header(text);
    LoggerP->Unlock();
}

// Milliseconds on the audio side's clock: the monotonic clock, read without
// a system call (it is read for every packet).
unsigned nowMs() { return static_cast<unsigned>(process_clock::elapsed_ms()); }

void charge(charge_timings category)
{
    if (dc_timP) dc_timP->dc_timechrg(category, 1, 0);
}

const char* pcmStateName(int state)
{
    switch (state) {
        case PCM_IDLE:
            return "PCM_Idle";
        case PCM_RECORDING:
            return "PCM_Recording";
        default:
            return "PCM_Playing";
    }
}
const char* apStateName(int state) { return state == AP_IDLE ? "AP_Idle" : "AP_Labeling"; }

// Defaults of the optional entry points.
int defaultIntOut(int*) { return 1; }
int defaultInt(int) { return 1; }
int defaultSetSource(short, const char*) { return 1; }
int defaultQuerySource(short*, char*) { return 1; }

// Stores null in the slot when the name is not found, so after a false answer LoadDLL fills in a
// default, keeps null for the callback, or clears the whole table.
template <typename T>
bool resolve(void* handle, const char* name, T* slot)
{
    void* address = dlsym(handle, name);
    *slot = reinterpret_cast<T>(address);
    return address != nullptr;
}

// The library's path when it lies inside the executable directory (after
// following links); empty otherwise.
std::string libraryInsideBin(const char* path)
{
    // A bare name is looked up in the executable directory, while a name with a slash is taken as
    // it stands; both then have their links resolved before the comparison. realpath needs the
    // file to exist, so a missing library also gives the empty answer.
    const char* bin = sysvget(SPCH_BIN);
    if (!path || !*path || !bin || !*bin) return std::string();
    std::string candidate = path;
    if (candidate.find('/') == std::string::npos) candidate = std::string(bin) + "/" + candidate;
    char real_bin[PATH_MAX];
    char real_lib[PATH_MAX];
    if (!realpath(bin, real_bin) || !realpath(candidate.c_str(), real_lib)) return std::string();
    std::string base = real_bin;
    // The closing slash keeps out a sibling with the same beginning: for /opt/bin the base is
    // /opt/bin/, so /opt/bin2/lib.so does not match.
    if (base != "/") base += '/';
    std::string resolved = real_lib;
    if (resolved.size() <= base.size() || resolved.compare(0, base.size(), base) != 0)
        return std::string();
    return resolved;
}

// Copied rather than cast, because a packet header can lie at any address in the read buffer and
// reading an int16_t through a misaligned pointer is undefined.
int16_t read16(const char* at)
{
    int16_t value;
    std::memcpy(&value, at, sizeof(value));
    return value;
}

// Carries on after short and interrupted writes until everything is out. A write that returns 0
// counts as a failure, since retrying it could loop for ever.
bool writeAllAudio(int fd, const void* data, size_t length)
{
    const char* at = static_cast<const char*>(data);
    while (length > 0) {
        ssize_t wrote = write(fd, at, length);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return false;
        at += wrote;
        length -= static_cast<size_t>(wrote);
    }
    return true;
}

// Copies `from` to `to` in the process, keeping the mode and the times; the
// copy must land in `directory`.  False when it was not made; a copy that
// could not be written whole is removed.
bool copyKeepingTimes(const char* from, const char* to, const char* directory)
{
    if (!from || !to || !directory || !*directory) return false;
    std::string target = to;
    size_t slash = target.rfind('/');
    // The copy's folder has to be the given directory itself once links are followed; a folder
    // below it is refused. A name such as /x.wav has an empty folder, which is taken as the root.
    std::string folder = slash == std::string::npos ? "." : target.substr(0, slash);
    std::string leaf = slash == std::string::npos ? target : target.substr(slash + 1);
    if (leaf.empty() || leaf == "." || leaf == "..") return false;
    char real_folder[PATH_MAX];
    char real_directory[PATH_MAX];
    if (!realpath(folder.empty() ? "/" : folder.c_str(), real_folder) ||
        !realpath(directory, real_directory) || std::strcmp(real_folder, real_directory) != 0)
        return false;
    int source = open_regular_file(from, O_RDONLY);
    if (source < 0) return false;
    struct stat info;
    if (fstat(source, &info) != 0) {
        close(source);
        return false;
    }
    // O_NOFOLLOW makes the open fail when the copy's name is a symbolic link, instead of emptying
    // the file it leads to. The umask can narrow the mode given here, so fchmod sets it again
    // below.
    int dest =
        open(to, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, info.st_mode & 07777);
    if (dest < 0) {
        close(source);
        return false;
    }
    char block[65536];
    bool whole = true;
    for (;;) {
        ssize_t got = read(source, block, sizeof(block));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) whole = false;
        if (got <= 0) break;
        if (!writeAllAudio(dest, block, static_cast<size_t>(got))) {
            whole = false;
            break;
        }
    }
    bool ok = whole;
    if (fchmod(dest, info.st_mode & 07777) != 0) ok = false;
    // Set after the last write, because writing would move the modification time again.
    struct timespec stamps[2] = {info.st_atim, info.st_mtim};
    if (futimens(dest, stamps) != 0) ok = false;
    close(source);
    // close can report a write that failed late, so the copy then counts as incomplete and is
    // removed. A mode or time that could not be set makes the answer false but leaves the copy in
    // place.
    if (close(dest) != 0) ok = whole = false;
    // A copy cut short (a full disk) is not left to pass for the audio.
    if (!whole) unlink(to);
    return ok;
}

// Whether two names name one file (the same device and inode).
bool namesOneFile(const char* a, const char* b)
{
    struct stat first, second;
    return stat(a, &first) == 0 && stat(b, &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

// Deleter handed to the owning pointer with each new PapState, in pap_state and in Initialize,
// where replacing the pointer runs it on the state held before.
void destroyState(PapState* state) { delete state; }

// The session of the client whose recording it is, which names its
// end-pointed audio: none once that client went; the session in force
// while no client's request started the recording, or when the client
// works in no session of its own.
Session* recordingSession()
{
    const int owner = Mic_Owner();
    if (owner == MIC_OWNER_GONE) return nullptr;
    if (owner >= 0) {
        const Connection* connection = wsi_clients.client[owner].connection;
        if (connection && connection->session) return connection->session;
    }
    return static_cast<Session*>(sessionState);
}

// The controller's work, on its records.
class Controller {
public:
    explicit Controller(PapState& s) : s_(s) {}

    int LoadDLL(const char* path);
    void UnloadDLL();
    int Audio_Connect();
    int Open_Session_AP(const char* request_id);
    int Open_Session_PCM(const char* request_id);
    int Start_Recording(const char* save_file, int utterance, unsigned* start_time);
    int Start_Labeling();
    int Service_Recording(int* end);
    void Close_PCM_Out_File();
    // A start refused after the save file was opened: the file is closed,
    // and removed when the start made it and it is still the one at the
    // name (a file that was there before stays).
    void dropStartedSaveFile();
    void Disconnect();
    void FreeBuffers();

private:
    int allocate(char** buffer, int size, const char* name, const char* why);
    void closeSaveFile();
    // A failure to finish the save file: logged (unless it was already)
    // and the file closed.
    void saveFailed(const char* why, bool logged = false);
    void replayDummy();
    void publishDiagnostics();
    void withdrawDiagnostics();
    void fitWhatWasSaved();

    PapState& s_;
};

// The fuzzing build keeps an unloaded library mapped: libFuzzer reads the
// coverage counters of every instrumented module it has seen loaded, and
// those of an unmapped one would fault.
#ifdef KADO_KEEP_LOADED_LIBRARIES
const int kLoadFlags = RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE;
#else
const int kLoadFlags = RTLD_NOW | RTLD_LOCAL;
#endif

// Opens the library and fills the table of entry points. Ten names are required, and lacking one
// closes the library again and clears the table; the others get a default that answers 1, or null
// for the callback. On success missing holds the number of optional names not found, and the
// library stays open until it is unloaded.
int Controller::LoadDLL(const char* path)
{
    std::string resolved = libraryInsideBin(path);
    void* handle = resolved.empty() ? nullptr : dlopen(resolved.c_str(), kLoadFlags);
    if (!handle) {
        papMessage(62, kMsgLoad, kLoadDLL, path);
        const char* why = resolved.empty() ? "not inside the executable directory" : dlerror();
        trace(LOG_ENG, 1, "    %-24s %s %s\n    %-24s rc = %d %s\n", "PAP_Direct::LoadDLL: Error!",
              "Failed to load audio library", escape_log_controls(path).c_str(), "", 8,
              why ? why : "");
        return SM_RC_BAD_AUDIO;
    }
    PapLibrary& lib = s_.lib;
    lib = PapLibrary();
    s_.missing = 0;
    s_.missing += !resolve(handle, "AudioCreate", &lib.AudioCreate);
    s_.missing += !resolve(handle, "AudioDestroy", &lib.AudioDestroy);
    s_.missing += !resolve(handle, "AudioConnect", &lib.AudioConnect);
    s_.missing += !resolve(handle, "AudioDisconnect", &lib.AudioDisconnect);
    s_.missing += !resolve(handle, "AudioStartRecording", &lib.AudioStartRecording);
    s_.missing += !resolve(handle, "AudioGetPCM", &lib.AudioGetPCM);
    s_.missing += !resolve(handle, "AudioStopRecording", &lib.AudioStopRecording);
    s_.missing += !resolve(handle, "AudioStartPlayback", &lib.AudioStartPlayback);
    s_.missing += !resolve(handle, "AudioPutPCM", &lib.AudioPutPCM);
    s_.missing += !resolve(handle, "AudioStopPlayback", &lib.AudioStopPlayback);
    if (s_.missing > 0) {
        dlclose(handle);
        lib = PapLibrary();
        papMessage(63, kMsgResolve, kLoadDLL, path);
        trace(LOG_ENG, 1, "    %-24s %s\n", "PAP_Direct::LoadDLL: Error!",
              "Critical function address unresolved.");
        return SM_RC_BAD_AUDIO;
    }
    s_.handle = handle;
    s_.loaded = 1;
    s_.library_path = path;
    if (!resolve(handle, "AudioQueryDevices", &lib.AudioQueryDevices)) {
        ++s_.missing;
        lib.AudioQueryDevices = defaultIntOut;
    }
    if (!resolve(handle, "AudioSetDevice", &lib.AudioSetDevice)) {
        ++s_.missing;
        lib.AudioSetDevice = defaultInt;
    }
    if (!resolve(handle, "AudioQueryConfig", &lib.AudioQueryConfig)) {
        ++s_.missing;
        lib.AudioQueryConfig = defaultIntOut;
    }
    AudioInt_t* setters[] = {&lib.AudioSetInput, &lib.AudioSetInputGain, &lib.AudioSetOutput,
                             &lib.AudioSetOutputGain};
    const char* setter_names[] = {"AudioSetInput", "AudioSetInputGain", "AudioSetOutput",
                                  "AudioSetOutputGain"};
    for (int i = 0; i < 4; ++i)
        if (!resolve(handle, setter_names[i], setters[i])) {
            ++s_.missing;
            *setters[i] = defaultInt;
        }
    if (!resolve(handle, "AudioSetSource", &lib.AudioSetSource)) {
        ++s_.missing;
        lib.AudioSetSource = defaultSetSource;
    }
    if (!resolve(handle, "AudioQuerySource", &lib.AudioQuerySource)) {
        ++s_.missing;
        lib.AudioQuerySource = defaultQuerySource;
    }
    if (!resolve(handle, "AudioSetCallback", &lib.AudioSetCallback)) {
        ++s_.missing;
        lib.AudioSetCallback = nullptr;
    }
    trace(LOG_ENG, 1, "    %-24s %s\n", "Audio Library", escape_log_controls(path).c_str());
    if (s_.missing > 0)
        trace(LOG_ENG, 1, "    %-24s Using %d default audio handler(s)\n", kLoadDLL, s_.missing);
    return 0;
}

// AudioDestroy runs while its code is still mapped, then comes dlclose, then the table is cleared.
// With nothing loaded the call does nothing, so the opening, failing and closing paths need no
// test of their own.
void Controller::UnloadDLL()
{
    if (!s_.loaded) return;
    if (s_.lib.AudioDestroy) s_.lib.AudioDestroy();
    if (s_.handle) dlclose(s_.handle);
    s_.handle = nullptr;
    s_.loaded = 0;
    s_.lib = PapLibrary();
}

// Undoes Audio_Connect in reverse: the source is disconnected through the library before the
// library is unloaded. Open_Session_PCM uses it when a later step fails.
void Controller::Disconnect()
{
    if (s_.connected && s_.loaded) s_.lib.AudioDisconnect();
    s_.connected = 0;
    UnloadDLL();
}

// Reads the session's audio string, loads the library it names and connects the source. The
// library fills in packet_data and byte_order, which Open_Session_PCM checks before using them. If
// the connect is refused, the library stays loaded but unconnected until the next Audio_Connect or
// Close_Session unloads it.
int Controller::Audio_Connect()
{
    const Session* session = static_cast<const Session*>(sessionState);
    char *type = nullptr, *library = nullptr, *third = nullptr, *fourth = nullptr;
    if (ParseAudioString(session ? session->audio : nullptr, &type, &library, &third, &fourth) != 0)
        return SM_RC_BAD_AUDIO;
    s_.fast =
        fourth && (std::strcmp(fourth, "pcmfast") == 0 || std::strcmp(fourth, "cepfast") == 0);
    // Type 0 is the one whose samples Service_Recording gives to the engine and for which
    // Start_Recording opens a save file.
    s_.audio_type = 0;
    s_.fes = 0;
    if (std::strcmp(type, "cep") == 0) s_.audio_type = 1;
    if (std::strcmp(type, "fea") == 0) s_.audio_type = 2;
    if (std::strcmp(type, "fe2") == 0) s_.audio_type = 3;
    // This type keeps audio_type 0 and drops the fourth part, so AudioConnect is given a null
    // first argument. fast has been worked out from that part beforehand.
    if (std::strcmp(type, "fes") == 0) {
        s_.fes = 1;
        fourth = nullptr;
    }
    trace(LOG_ENG, 1, "\n");
    header(1, "PCM: New Session");
    trace(LOG_ENG, 1, "    %-24s\n    %-24s %s%s\n", kConnect, "Audio Type",
          escape_log_controls(type).c_str(), s_.fast ? " FAST" : "");
    UnloadDLL();
    int rc = LoadDLL(library);
    if (rc != 0) return rc;
    int level = s_.audio_log_level;
    // Raises the library's log level to the highest LOG_AUD level that is on and does not lower
    // it: with 1 configured and levels 1 and 2 on, 3 fails the test and 2 is taken. The result is
    // stored, so later sessions start from it.
    for (int l = 3; l > level; --l)
        if (LoggerP->IsOn(LOG_AUD, l)) {
            level = l;
            break;
        }
    s_.audio_log_level = level;
    const char* bin = sysvget(SPCH_BIN);
    s_.lib.AudioCreate(bin ? bin : "", Logfile::stream, level, library);
    if (s_.connected) s_.lib.AudioDisconnect();
    s_.connected = 0;
    int rate = kadolxEngineWrapper ? kadolxEngineWrapper->getSampleRate() : -1;
    if (rate <= 0) rate = 8000;
    s_.sample_rate = rate;
    int reserved1 = 0, reserved2 = 0;
    s_.packet_data = 0;
    s_.byte_order = 0;
    int c =
        s_.lib.AudioConnect(fourth, "client_name", &wsi_parms.audio_watchdog, rate, s_.audio_type,
                            &s_.packet_data, &s_.byte_order, &reserved1, &reserved2);
    if (c != 0) {
        messageCode(65, kMsgAudioInit, kConnect, c);
        trace(LOG_ENG, 1, "    %-24s Unable to connect audio source, rc = %d\n",
              "PAP_Direct::Audio_Connect: Error!", c);
        return c;
    }
    return 0;
}

int Controller::Open_Session_AP(const char* request_id)
{
    const Session* session = static_cast<const Session*>(sessionState);
    bool file = session && session->audio && std::strncmp(session->audio, "fes", 3) == 0;
    header(1, "AP: New Session");
    trace(LOG_ENG, 1, "    %-24s\n    %-24s %s\n    %-24s %s\n    %-24s %s\n    %-24s %s\n",
          "PAP_Direct::Open_Session_AP", "Session Id:", escape_log_controls(request_id).c_str(),
          "User Id:", escape_log_controls(session ? session->userid : nullptr).c_str(),
          "Enroll Id:", escape_log_controls(session ? session->enrollid : nullptr).c_str(),
          "Label Source:", file ? "File" : "Direct Host");
    s_.ap_open = 1;
    // A session that shares the connected source (it answers 13) changes
    // nothing: the reduced-CPU mode a client holds stays in force.
    if (!s_.connected) s_.item31 = 0;
    return 0;
}

// Frees the old buffer before asking for the new one, so a failure leaves the pointer null and the
// earlier contents gone. A null pcm_buffer makes Start_Processing refuse to start.
int Controller::allocate(char** buffer, int size, const char* name, const char* why)
{
    std::free(*buffer);
    *buffer = static_cast<char*>(std::malloc(static_cast<size_t>(size)));
    if (*buffer) return 0;
    papMessage(71, kMsgAudioStorage, kOpenPCM, name);
    trace(LOG_ENG, 1, "    %-24s %s\n", "PAP_Direct::Open_Session_PCM: Error!", why);
    return SM_RC_SERVER_MALLOC_ERROR;
}

// Connects the source, then fixes the save format, packet layout and buffer sizes for the session.
// A second open while connected answers SM_RC_AUDIO_IN_USE and leaves all of these alone. Each
// refusal after the connect goes through Disconnect, so the next open starts afresh.
int Controller::Open_Session_PCM(const char* request_id)
{
    if (s_.connected) {
        trace(LOG_ENG, 1, "\n");
        header(1, "PCM: New Session");
        trace(LOG_ENG, 1, "    %s\n", "PCM Session shared with initial language loaded");
        return SM_RC_AUDIO_IN_USE;
    }
    if (Audio_Connect() != 0) return SM_RC_BAD_AUDIO;
    s_.connected = 1;

    // Mode 0 stores linear samples, 1 mu-law and 2 ADPCM; mu-law is taken for a missing or unknown
    // setting. source_block is the linear bytes going into the converter and dest_block the stored
    // bytes coming out, and PapStoredPosition and publishDiagnostics work from their ratio.
    const char* format = sysvget(SPCH_PCMFMT);
    if (format && strcasecmp(format, "16bit") == 0) {
        s_.mode = 0;
        std::memcpy(s_.format_tag, "PCM8    ", 9);
        s_.source_block = 256;
        s_.dest_block = 256;
    } else if (format && strcasecmp(format, "adpcm") == 0) {
        s_.mode = 2;
        std::memcpy(s_.format_tag, "ADPCM8  ", 9);
        // The blocks the file's header names at the rate it is saved at
        // (256 bytes of 505 samples, or at 22050 Hz 512 of 1017).
        s_.dest_block = waveAdpcmBlockBytes(static_cast<uint32_t>(s_.sample_rate));
        // Four bytes that hold one sample are followed by two samples per byte: 256 gives 1 + 2 *
        // 252 = 505 samples or 1010 linear bytes, and 512 gives 1017 samples or 2034 bytes.
        s_.source_block = 2 * (1 + 2 * (s_.dest_block - 4));
    } else {
        s_.mode = 1;
        std::memcpy(s_.format_tag, "MULAW8  ", 9);
        s_.source_block = 512;
        s_.dest_block = 256;
    }
    if (s_.mode != 0) {
        int r = s_.conv.Initialize(s_.mode == 1 ? 5 : 9, 8000, s_.source_block, s_.dest_block, 13,
                                   36, nullptr, 220, 512, 512, 24, 1.0f);
        if (r != 0) {
            messageCode(70, kMsgCompression, kOpenPCM, r);
            trace(LOG_ENG, 1,
                  "    %-24s Initialization of audio compression failed, rc = %d "
                  "Continuing with no audio compression.\n",
                  "PAP_Direct::Open_Session_PCM: Warning", r);
            // The block sizes must fall back together with the mode, because positions and
            // durations are computed from them; equal sizes make the ratio 1.
            s_.mode = 0;
            std::memcpy(s_.format_tag, "PCM8    ", 9);
            s_.source_block = 256;
            s_.dest_block = 256;
        }
    }

    // A nonzero byte order from the library means that a header precedes each packet in a read; 0
    // means bare samples, described by the flags word instead. Service_Recording picks its path by
    // header_size.
    if (s_.byte_order != 0) {
        s_.header_size = AUDIO_PACKET_HEADER_BYTES;
    } else {
        s_.header_size = 0;
        s_.byte_order = kHostByteOrder;
    }
    trace(LOG_ENG, 1, "    %-24s\n    %-24s %s\n    %-24s %d + %d\n    %-24s %d\n",
          "PAP_Direct::Open_Session_PCM", "Session Id:", escape_log_controls(request_id).c_str(),
          "Packets:", s_.header_size, s_.packet_data, "Sampling Rate:", s_.sample_rate);
    if (s_.byte_order != 1 && s_.byte_order != 2) {
        trace(LOG_ENG, 1, "    %-24s %s\n", "Byte Order:", "INVALID!");
        Disconnect();
        return SM_RC_BAD_AUDIO;
    }
    trace(LOG_ENG, 1, "    %-24s %s\n",
          "Byte Order:", s_.byte_order == 1 ? "High Byte First" : "Low Byte First");
    // The library's count is taken on trust nowhere: a packet must fit the
    // buffer's arithmetic.
    if (s_.packet_data <= 0 || s_.packet_data > PAP_MAX_PACKET_BYTES) {
        trace(LOG_ENG, 1, "    %-24s %d\n", "Packet size INVALID!", s_.packet_data);
        Disconnect();
        return SM_RC_BAD_AUDIO;
    }

    // Adding 1 leaves room for more than PAP_MAX_PACKET_BYTES of samples. At the largest packet
    // the quotient is 1 and the buffer holds two packets; the check above rules out a zero
    // divisor.
    int per_buffer = PAP_MAX_PACKET_BYTES / s_.packet_data + 1;
    int total = s_.packet_data + s_.header_size;
    // Buffers of the right size are kept from the session before. The sizes are stored before the
    // allocations, so after a failure it is the null tests that make the next open try again.
    if (per_buffer != s_.packets_per_buffer || total != s_.packet_total || !s_.pcm_buffer ||
        !s_.swap_buffer || !s_.big_buffer) {
        s_.packets_per_buffer = per_buffer;
        s_.packet_total = total;
        s_.buffer_size = total * per_buffer;
        const char* why = "Unable to allocate storage for PCM buffers";
        int rc = allocate(&s_.pcm_buffer, s_.buffer_size, "pcm_buffer", why);
        if (rc == 0) rc = allocate(&s_.swap_buffer, s_.buffer_size, "swap_buffer", why);
        if (rc == 0) rc = allocate(&s_.big_buffer, s_.buffer_size, "big_buffer", why);
        if (rc != 0) {
            Disconnect();
            return rc;
        }
    }
    // The gathering buffer is made anew at each open in a compressed format. adpcm_size stays 0
    // until the allocation has succeeded, and PapSaveAudio refuses to gather into less than one
    // block.
    if (s_.mode != 0) {
        s_.adpcm_size = 0;
        int rc = allocate(&s_.adpcm_buffer, s_.buffer_size + 2 * s_.packet_data, "adpcm_buffer",
                          "Unable to allocate storage for ADPCM buffers");
        if (rc == 0) s_.adpcm_size = s_.buffer_size + 2 * s_.packet_data;
        if (rc != 0) {
            Disconnect();
            return rc;
        }
        s_.adpcm_fill = 0;
    }
    int rc = allocate(&s_.sil2spe_buffer, s_.buffer_size, "sil2spe_buffer",
                      "Unable to allocate storage for Sil2spe buffers");
    if (rc != 0) {
        Disconnect();
        return rc;
    }
    s_.utterance_count = 0;
    return 0;
}

void Controller::closeSaveFile()
{
    if (s_.save_fd >= 0) close(s_.save_fd);
    s_.save_fd = -1;
    s_.save_made = 0;
}

void Controller::dropStartedSaveFile()
{
    if (s_.save_fd >= 0 && s_.save_made) {
        // Compared by device and inode, with lstat so that a link since put at the name does not
        // count as the file that was opened.
        struct stat open_file;
        struct stat named;
        if (fstat(s_.save_fd, &open_file) == 0 && lstat(s_.save_path, &named) == 0 &&
            open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino)
            unlink(s_.save_path);
    }
    closeSaveFile();
}

// Prepares the save file, starts the library and then resets the state of the recording, so a file
// that cannot be opened or written refuses the start before any audio flows. On success the state
// is PCM_RECORDING, but Start_Processing still has to get the engine going and undoes this if it
// cannot.
int Controller::Start_Recording(const char* save_file, int utterance, unsigned* start_time)
{
    if (s_.pcm_state == PCM_PLAYING || s_.pcm_state == PCM_PLAYING_TOO)
        return SM_RC_NOT_WHILE_PLAYING;
    if (s_.pcm_state == PCM_RECORDING) return SM_RC_MIC_ALREADY_ON;
    if (start_time) *start_time = 0;
    s_.utterance = utterance;
    s_.linear_bytes = s_.stored_bytes = s_.counted_bytes = s_.samples_saved = 0;
    closeSaveFile();
    s_.save_path[0] = '\0';
    if (save_file) {
        std::snprintf(s_.save_path, sizeof(s_.save_path), "%s", save_file);
        if (s_.audio_type == 0) {
            void* value = nullptr;
            int length = 0;
            // The engine answers its interface as a pointer (with no
            // length): only whether there is one counts; it is never read.
            bool interface =
                kadolxEngineWrapper &&
                kadolxEngineWrapper->Query_Param("endpointed-audio-interface", value, &length) &&
                value != nullptr;
            // A link found at the name is not followed: the file it names
            // is not the utterance's to overwrite.
            // Whether this start makes the file decides whether a refusal
            // of the start takes it away again.
            if (interface) {
                // O_EXCL tells a file made here from one that was there before, and the first open
                // alone sets save_made. Just EEXIST leads to the second open, which empties the
                // existing file; other errors refuse the start.
                s_.save_fd = open_regular_file(s_.save_path, O_RDWR | O_CREAT | O_EXCL, 0644);
                if (s_.save_fd >= 0)
                    s_.save_made = 1;
                else if (errno == EEXIST)
                    s_.save_fd = open_regular_file(s_.save_path,
                                                   O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
            }
            if (s_.save_fd < 0) {
                int error = interface ? errno : 0;
                papMessage(4, kMsgOpen, kStart, s_.save_path);
                trace(LOG_ENG, 1, "    %-24s Unable to open pcm file.  Name = %s Errno = %d\n",
                      "PAP_Direct::Start_Processing: Error", s_.save_path, error);
                s_.pcm_state = PCM_IDLE;
                return SM_RC_SERVER_FILE_OPEN_ERROR;
            }
        }
    }
    if (s_.save_fd >= 0) {
        bool ok;
        if (s_.mode != 0) {
            // A placeholder with zero sizes takes up the header's room, so the data follow at
            // their final offset, and Close_PCM_Out_File rewrites it once the sizes are known.
            // Linear files get 16 zero bytes for the same purpose.
            ok = s_.wave.Write_Header_Wave(s_.save_fd, s_.mode, s_.sample_rate, 0, 0, 0, 0) >= 0;
        } else {
            char zeros[16] = {};
            ok = writeAllAudio(s_.save_fd, zeros, sizeof(zeros));
        }
        if (!ok) {
            // Saved first, because closing or unlinking the file may change errno.
            int error = errno;
            dropStartedSaveFile();
            papMessage(18, kMsgWrite, kStart, s_.save_path);
            trace(LOG_ENG, 1, "    %-24s %s %s %d\n", "PAP_Direct::Start_Processing: Error",
                  s_.mode != 0 ? "Unable to write pcm file wave header.  Name ="
                               : "Unable to write pcm file header.  Name =",
                  s_.save_path, error);
            s_.pcm_state = PCM_IDLE;
            return SM_RC_SERVER_FILE_WRITE_ERROR;
        }
    }
    s_.last_error = 0;
    s_.end_state = 0;
    s_.end_time = 0;
    s_.start_time = 0;
    // The library can fill in the start time and the descriptor in audio_fd; a refusal puts the
    // descriptor back to -1 so that no leftover one stays in use.
    int c = s_.lib.AudioStartRecording(&s_.start_time, &wsi_parms.audio_fd);
    if (c != 0) {
        messageCode(73, kMsgRecording, kStart, c);
        dropStartedSaveFile();
        wsi_parms.audio_fd = -1;
        s_.pcm_state = PCM_IDLE;
        return c;
    }
    s_.linear_bytes = s_.stored_bytes = s_.counted_bytes = s_.samples_saved = 0;
    s_.adpcm_fill = 0;
    s_.in_speech = 0;
    s_.save_failed = 0;
    s_.save_full = 0;
    s_.first_packet = 1;
    s_.pcm_state = PCM_RECORDING;
    s_.connected = 1;
    s_.utterance_data.audio_bytes = 0;
    s_.stops = 0;
    s_.barge_in = 0;
    // Restart offers the records of the last recording for reuse, so their pointers must be
    // finished with by now. The first record taken heads the list, and fitWhatWasSaved leaves it
    // out of its count. Both pointers are null if there was no memory, which PapSaveEngineAudio
    // allows for.
    s_.pool.Restart();
    s_.head_label = s_.pool.Take();
    s_.last_label = s_.head_label;
    ++s_.utterance_count;
    wsi_parms.speech_state = SM_STATE_SPEECH_PENDING;
    // The time the utterance's events are measured from, also the one the
    // microphone-state group is told.
    notify_audio_start_time = s_.start_time;
    if (start_time) *start_time = s_.start_time;
    return 0;
}

// Turns the engine on for the recording. ap_state changes after Mic_On has agreed, so a refusal
// leaves it as it was.
int Controller::Start_Labeling()
{
    if (s_.ap_state != AP_IDLE) {
        trace(LOG_ENG, 1, "    %-24s %s\n", "PAP_Direct::Start_Labeling: Warning",
              "Received Start_Labeling request but AP_State is not AP_Idle");
        return SM_RC_BAD_AP;
    }
    if (!kadolxEngineWrapper || !kadolxEngineWrapper->Mic_On()) return SM_RC_BAD_AP;
    s_.ap_state = AP_LABELING;
    s_.alerts = 1;
    return 0;
}

// Gives the recording client a stored result: the message for the current vocabulary is found in
// the image, and everything from there to the image's end is passed on. Without an image, a match
// or a client, nothing is sent.
void Controller::replayDummy()
{
    SharedFileImage* image = wsi_parms.dummy_image;
    if (!image || !image->data || image->length <= 0) return;
    const unsigned char* data = reinterpret_cast<const unsigned char*>(image->data);
    // The vocabulary named last by a vocabulary request of the dummy mode.
    const char* vocabulary = wsi_current.dummy_vocab;
    long long at = PapFindDummyResult(data, image->length, vocabulary);
    if (at < 0) {
        trace(LOG_ENG, 1, "    %-24s %s %s\n", "PAP_Direct::Service_Recording: Warning!",
              "In dummy mode and can't find dummy results for vocabulary", vocabulary);
        return;
    }
    // The result is the recording client's, whichever client was served
    // last; nobody's once that client went.
    const int slot = Mic_Report_Slot();
    if (slot >= 0) spch_recognized_dummy(slot, data + at, image->length - at);
}

// Does one read: fetches bytes from the library, interprets the flags, puts the samples in host
// order and hands them to the engine. *end becomes nonzero at the end of the audio, and more_data
// tells Process_Audio whether to read again. A nonzero answer is the library's code, speech that
// began too soon, an overfilled buffer or the engine's refusal, and the callers keep it in
// last_error. When nothing is recording it answers 0 without a read.
int Controller::Service_Recording(int* end)
{
    if (s_.pcm_state != PCM_RECORDING || !s_.loaded || !s_.pcm_buffer) {
        *end = 0;
        return 0;
    }
    int bytes = 0, flags = 0;
    int c = s_.lib.AudioGetPCM(s_.pcm_buffer, s_.buffer_size, &bytes, &flags);
    unsigned t = nowMs();
    trace(LOG_AUD, 3, "    %-24s GetPCM returned %d bytes flags: %x\n",
          "PAP_Direct::Service_Recording: Debug", bytes, static_cast<unsigned>(flags));
    int prompt_not_playing = 1;
    int silence = 0;
    if (s_.header_size != 0) {
        // The word is not decoded: any word but 0 ends the reads, and with
        // them the recording (a word kept as it came would leave the
        // microphone on with nothing read, or pass for the end already
        // acted on).
        *end = flags != 0 ? 1 : 0;
        s_.more_data = 0;
    } else {
        s_.more_data = flags & AUDIO_FLAG_MORE;
        prompt_not_playing = (flags & AUDIO_FLAG_PROMPT) ? 0 : 1;
        *end = flags & AUDIO_FLAG_END;
        silence = (flags & AUDIO_FLAG_SILENCE) ? 1 : 0;
        // The length is tested here as well, so that the times and counts below do not take in one
        // that the overflow test will reject.
        if (bytes > 0 && bytes <= s_.buffer_size) {
            if (s_.first_packet) {
                long long rate = s_.sample_rate > 0 ? s_.sample_rate : 8000;
                // Works back to when the first sample was taken: bytes / 2 samples last bytes *
                // 500 / rate milliseconds, so a read of 1600 bytes at 8000 Hz began 100 ms ago.
                // The product is made in 64 bits so that it cannot overflow.
                s_.utterance_data.audio_start = t - static_cast<unsigned>(bytes * 500LL / rate);
                s_.first_packet = 0;
            }
            if (!silence) s_.utterance_data.last_speech = t;
            s_.utterance_data.audio_bytes += bytes;
            trace(LOG_AUD, 2, "PAP_Direct::Service_Recording:Got %d samples of %s pcm %s\n",
                  bytes / 2, silence ? "silence" : "speech", prompt_not_playing ? "" : "in prompt");
        }
        if (flags & AUDIO_FLAG_EARLY_SPEECH) {
            trace(LOG_ENG, 1, "    %-24s %s\n", "PAP_Direct::Service_Recording: Error!",
                  "Audio begins in speech, speaker spoke too soon");
            // Replaces a good return from AudioGetPCM, so this packet is not handed to the engine
            // and the caller sees an error.
            c = SM_ENGINE_ERROR_SPOKE_TOO_SOON;
        }
    }
    // The library's count is checked whatever its flags: a silence packet
    // longer than the buffer would be handed on past the buffer's end.
    if (bytes > s_.buffer_size || bytes < 0) {
        LoggerP->Message(74, kMsgOverflow, LOG_ARG_TEXT, logId(), LOG_ARG_TEXT, kService,
                         LOG_ARG_INT, s_.buffer_size, LOG_ARG_INT, bytes, 0);
        trace(LOG_ENG, 1, "    %-24s Audio library overfilled audio buffer with %d bytes\n",
              "PAP_Direct::Service_Recording: Error!", bytes);
        return SM_RC_BAD_AUDIO_PROTOCOL;
    }
    // *end has been set already, so an end that comes without samples still reaches the caller.
    if (bytes == 0 && c == 0) return 0;
    if (c != 0) return c;

    if (wsi_parms.services & WSI_SERVICE_DUMMY) {
        silence = 1;
        if (*end) replayDummy();
    }
    const char* data = s_.pcm_buffer;
    // The whole read is swapped, packet headers included, so the header words read further down
    // come out in host order too: 12 34 becomes 34 12. An odd last byte has no partner and is
    // copied as it is.
    if (!silence && s_.byte_order == 1) {
        const char* from = s_.pcm_buffer;
        char* to = s_.swap_buffer;
        for (int i = 0; i + 1 < bytes; i += 2) {
            to[i] = from[i + 1];
            to[i + 1] = from[i];
        }
        if (bytes & 1) to[bytes - 1] = from[bytes - 1];
        data = s_.swap_buffer;
    }
    if (s_.audio_type != 0) return 0;

    charge(KadoEngine);
    int answer = 0;
    // Hands one run of samples to the engine. A refusal marks the recording as ended and stops the
    // packet walk. Otherwise samples handed over in the speech state while a prompt is playing,
    // which prompt_flag shows as 0, count as barge-in, once per recording.
    auto hand = [&](const char* samples, int count, int prompt_flag) -> bool {
        if (kadolxEngineWrapper && !kadolxEngineWrapper->load_pcm(samples, count, prompt_flag)) {
            s_.end_state = 1;
            *end = 1;
            if (serverReports) serverReports->audio_stopped(0);
            answer = SM_ENGINE_ERROR_AUDIO_REFUSED;
            return false;
        }
        if (wsi_parms.speech_state == SM_STATE_SPEECH && prompt_flag == 0 && !s_.barge_in) {
            s_.barge_in = 1;
            BargeIn = 1;
            trace(LOG_AUD, 1, "    %-24s %s %d\n", kService, "GetPcm barge in detected at frame",
                  0);
        }
        return true;
    };
    if (s_.header_size == 0) {
        hand(data, bytes, prompt_not_playing);
    } else {
        // Rounded up so that a short last packet is walked too: 700 bytes at 340 a packet give 3
        // passes. Each step moves by the length its header states, so the walk may end sooner.
        int packets = (bytes + s_.packet_total - 1) / s_.packet_total;
        int at = 0;
        for (int i = 0; i < packets; ++i) {
            // Bytes left after this packet's header; a negative value means the header itself is
            // cut off, and reading it would go past what the library returned.
            int remaining = bytes - at - s_.header_size;
            if (remaining < 0) break;
            const char* head = data + at;
            int samples = read16(head + AUDIO_PACKET_SAMPLES);
            int prompt_flag = read16(head + AUDIO_PACKET_PROMPT_NOT_PLAYING);
            int pcm_bytes = read16(head + AUDIO_PACKET_PCM_BYTES);
            int data_bytes = read16(head + AUDIO_PACKET_DATA_BYTES);
            // A header is believed only as far as the read goes; one that
            // cannot be walked ends the walk.
            if (pcm_bytes < 0 || data_bytes <= 0 || samples < 0) break;
            if (pcm_bytes > remaining) pcm_bytes = remaining;
            if (data_bytes > remaining) data_bytes = remaining;
            if (samples > remaining / 2) samples = remaining / 2;
            if (LoggerP->IsOn(LOG_AUD, 2) && (pcm_bytes != s_.packet_data ||
                                              data_bytes != pcm_bytes || samples * 2 != pcm_bytes))
                trace(LOG_AUD, 2,
                      "    %-24s GetPcm block %d/%d (samp pcm data) %d %d %d not %d %d %d\n",
                      "PAP_Direct::Service_Recording: Warning", i, packets, samples, pcm_bytes,
                      data_bytes, s_.packet_data / 2, s_.packet_data, s_.packet_data);
            // Hands on pcm_bytes but moves ahead by data_bytes, so whatever follows the samples in
            // a packet is stepped over.
            if (!hand(head + s_.header_size, pcm_bytes, prompt_flag)) break;
            at += s_.header_size + data_bytes;
            // data_bytes is 0 here when the read ended exactly at a header and the length was
            // clipped to nothing, so no packet can follow.
            if (data_bytes == 0) break;
        }
    }
    charge(Misc);
    return answer;
}

void Controller::saveFailed(const char* why, bool logged)
{
    if (!logged) {
        papMessage(18, kMsgWrite, kFinal, s_.save_path);
        trace(LOG_ENG, 1, "    %-24s %s\n", "PAP_Direct::Final_Processing: Error!", why);
    }
    closeSaveFile();
    if (LoggerP->IsOn(LOG_RECO, 2)) withdrawDiagnostics();
}

// A file that could not be finished is not the utterance's audio: the
// diagnostic query names no file for it and gives it no duration or size,
// rather than the name it was given and the figures of the utterance before.
void Controller::withdrawDiagnostics()
{
    if (kadolxEngineWrapper) {
        kadolxEngineWrapper->endpointed_audio_ms = 0;
        kadolxEngineWrapper->endpointed_audio_bytes = 0;
    }
    Session* session = recordingSession();
    if (!session || !session->last_audio_file) return;
    std::free(session->last_audio_file);
    session->last_audio_file = strdup("(null)");
}

// Works out the duration from the stored bytes and, when the session has a name for the audio,
// copies the saved file there and notes its size. It runs after the file is closed with its final
// header, because the copy reads it back by name.
void Controller::publishDiagnostics()
{
    Session* session = recordingSession();
    if (!session) return;
    const char* name = session->last_audio_file;
    // Frees the text that name points to, so name must not be used once this has run.
    auto forget = [&]() {
        std::free(session->last_audio_file);
        session->last_audio_file = strdup("(null)");
    };
    double rate = s_.sample_rate > 0 ? s_.sample_rate : 8000;
    // Turns stored bytes back into linear samples by the block ratio: 8000 mu-law bytes are 8000 *
    // 512 / 256 / 2 = 8000 samples, or 1000 ms at 8000 Hz. A 256-byte ADPCM block gives 505
    // samples.
    double samples = static_cast<double>(s_.stored_bytes) * s_.source_block /
                     (s_.dest_block > 0 ? s_.dest_block : 1) / 2.0;
    if (kadolxEngineWrapper)
        kadolxEngineWrapper->endpointed_audio_ms = static_cast<float>(samples * 1000.0 / rate);
    if (!name || std::strcmp(name, "(null)") == 0) return;
    // The name may be the saved file's own in another spelling: that file
    // is neither removed as a stale copy nor copied onto itself.
    const bool own = std::strcmp(name, s_.save_path) == 0 || namesOneFile(name, s_.save_path);
    if (!own) {
        // The old file is removed first, so that a copy that is refused does not leave the audio
        // of an earlier utterance under the name.
        unlink(name);
        copyKeepingTimes(s_.save_path, name, session->audit_dir);
    }
    if (s_.stored_bytes != 0) {
        int fd = open_regular_file(name, O_RDONLY);
        if (fd < 0) {
            forget();
            return;
        }
        struct stat info;
        if (fstat(fd, &info) == 0 && kadolxEngineWrapper)
            kadolxEngineWrapper->endpointed_audio_bytes = static_cast<float>(info.st_size);
        close(fd);
    } else {
        if (!own) unlink(name);
        if (kadolxEngineWrapper) kadolxEngineWrapper->endpointed_audio_bytes = 0;
        forget();
    }
}

// After a failed write the file ends where the last whole write ended,
// which may be as far as the file can grow: the data are cut back so that
// the tail fits within that size, and the counters and label records are
// brought within the data that stay.
void Controller::fitWhatWasSaved()
{
    int32_t data = s_.stored_bytes;
    if (s_.mode != 0) {
        // Reckons the room the tail needs: 52 bytes for each record after the head, with the count
        // made even, plus 24. Three records count as four and need 4 * 52 + 24 = 232 bytes.
        int records = 0;
        for (PAP_Label* label = s_.head_label ? s_.head_label->next : nullptr; label;
             label = label->next)
            ++records;
        int64_t tail = 52LL * (records + (records & 1)) + 24;
        // With 10240 ADPCM bytes and a 232-byte tail, 10008 could stay; cut to whole blocks of 256
        // that makes 9984, or 39 blocks.
        int64_t kept = data - tail;
        if (kept < 0) kept = 0;
        // ADPCM keeps whole blocks.
        if (s_.mode == 2 && s_.dest_block > 0) kept -= kept % s_.dest_block;
        data = static_cast<int32_t>(kept);
    }
    // The data begin after 16 bytes in a linear file, 46 in mu-law and 60 in ADPCM.
    // Close_PCM_Out_File uses the last two when it cuts off a torn tail, so they must change
    // together.
    int header = s_.mode == 0 ? 16 : s_.mode == 1 ? 46 : 60;
    if (ftruncate(s_.save_fd, static_cast<off_t>(header) + data) != 0) return;
    s_.stored_bytes = data;
    // Brings the linear count back in line with the stored bytes: twice as many for mu-law, and a
    // source block for each stored block of ADPCM, so 39 blocks of 1010 are 39390 bytes or 19695
    // samples.
    int64_t linear = data;
    if (s_.mode == 1) linear = 2LL * data;
    if (s_.mode == 2 && s_.dest_block > 0)
        linear = static_cast<int64_t>(data / s_.dest_block) * s_.source_block;
    s_.linear_bytes = static_cast<int32_t>(linear);
    s_.samples_saved = static_cast<int32_t>(linear / 2);
    // A run that began in the part cut away now starts at the end of the data that remain.
    for (PAP_Label* label = s_.head_label; label; label = label->next) {
        label->stored = std::min(label->stored, s_.stored_bytes);
        label->linear = std::min(label->linear, s_.linear_bytes);
    }
}

// Finishes the save file: flushes a part-filled block, writes the tail and the header with the
// final sizes, closes the file and publishes it for diagnostics. This needs the state to be
// PCM_RECORDING still, so callers set PCM_IDLE afterwards; in the idle state the file is closed
// with its placeholder header. With no file open it does nothing, which lets Stop_Saving and a
// later stop both call it.
void Controller::Close_PCM_Out_File()
{
    if (s_.save_fd < 0 || s_.pcm_state == PCM_PLAYING || s_.pcm_state == PCM_PLAYING_TOO) return;
    if (s_.pcm_state == PCM_IDLE) {
        // Nothing to finish: the file is closed as it is.
        closeSaveFile();
        return;
    }
    // Comes first, because it can add to stored_bytes or set save_failed, which the next step acts
    // on.
    if (s_.mode != 0) PapFlushSavedAudio(s_);
    if (s_.save_failed) fitWhatWasSaved();
    if (s_.mode == 0) {
        std::memcpy(s_.raw_header + RawPcmHeader::TAG, s_.format_tag, 8);
        uint32_t count = static_cast<uint32_t>(s_.samples_saved);
        // The sample count is stored high byte first whatever the host: 8000 is written as 00 00
        // 1F 40.
        unsigned char big[4] = {
            static_cast<unsigned char>(count >> 24), static_cast<unsigned char>(count >> 16),
            static_cast<unsigned char>(count >> 8), static_cast<unsigned char>(count)};
        std::memcpy(s_.raw_header + RawPcmHeader::COUNT, big, 4);
        std::memset(s_.raw_header + RawPcmHeader::ZERO, 0, 4);
    }
    if (lseek(s_.save_fd, 0, SEEK_SET) < 0) {
        closeSaveFile();
        if (LoggerP->IsOn(LOG_RECO, 2)) withdrawDiagnostics();
        return;
    }
    if (s_.mode == 0) {
        if (!writeAllAudio(s_.save_fd, s_.raw_header, sizeof(s_.raw_header))) {
            saveFailed("Unable to write linear pcm file");
            return;
        }
    } else {
        int tail = 0;
        const char* why = "Unable to write wave tail to pcm file";
        bool written = s_.wave.Write_Tail_Wave(s_.save_fd, s_.head_label, &tail, s_.counted_bytes,
                                               s_.stored_bytes, 1) == 0;
        bool logged = false;
        // The retry is for a tail that is the first thing to fail. After an earlier failed write
        // the data have been cut back already, so the file is given up instead.
        if (!written && !s_.save_failed) {
            // The disk took the data but not the tail: the torn tail goes,
            // and the data are cut back so that the tail fits, as after a
            // failed write of the audio.
            papMessage(18, kMsgWrite, kFinal, s_.save_path);
            trace(LOG_ENG, 1, "    %-24s %s\n", "PAP_Direct::Final_Processing: Error!", why);
            logged = true;
            s_.save_failed = 1;
            const off_t header = s_.mode == 1 ? 46 : 60;
            if (ftruncate(s_.save_fd, header + s_.stored_bytes) == 0) {
                fitWhatWasSaved();
                written = s_.wave.Write_Tail_Wave(s_.save_fd, s_.head_label, &tail,
                                                  s_.counted_bytes, s_.stored_bytes, 1) == 0;
            }
        }
        if (!written) {
            saveFailed(why, logged);
            return;
        }
        // Written last, because it needs the tail's length and the counters as they stand after
        // any cut.
        if (s_.wave.Write_Header_Wave(s_.save_fd, s_.mode, s_.sample_rate, s_.linear_bytes,
                                      s_.stored_bytes, tail, 0) < 0) {
            saveFailed("Unable to write wave header to pcm file");
            return;
        }
    }
    closeSaveFile();
    if (LoggerP->IsOn(LOG_RECO, 2)) publishDiagnostics();
}

// The sizes are zeroed along with the pointers, so the next Open_Session_PCM finds a mismatch and
// allocates again.
void Controller::FreeBuffers()
{
    char** buffers[] = {&s_.pcm_buffer, &s_.swap_buffer, &s_.big_buffer, &s_.adpcm_buffer,
                        &s_.sil2spe_buffer};
    for (char** buffer : buffers) {
        std::free(*buffer);
        *buffer = nullptr;
    }
    s_.adpcm_size = s_.adpcm_fill = 0;
    s_.packet_total = s_.packets_per_buffer = s_.buffer_size = 0;
}

}  // namespace

// Label pool.

PapLabelPool::PapLabelPool() {}

PapLabelPool::~PapLabelPool()
{
    Block* block = first;
    while (block) {
        Block* next = block->next;
        delete[] block->records;
        delete block;
        block = next;
    }
}

// Hands out cleared records from blocks that stay put, so a record's address holds good until the
// next Restart or the pool's end. The first block has 100 records and each later one 100 / 2 + 216
// = 266. Null means no memory; the pool keeps what it had, and a later call tries again.
PAP_Label* PapLabelPool::Take()
{
    if (!first) {
        first = new (std::nothrow) Block();
        if (!first) return nullptr;
        first->capacity = 100;
        first->records = new (std::nothrow) PAP_Label[100];
        if (!first->records) {
            delete first;
            first = nullptr;
            return nullptr;
        }
        current = first;
    }
    if (!current) current = first;
    // A block left over from an earlier recording is used again before a new one is made. Its used
    // count is reset on entry, since Restart resets just the first block's.
    if (current->used == current->capacity) {
        if (!current->next) {
            Block* block = new (std::nothrow) Block();
            if (!block) return nullptr;
            block->capacity = first->capacity / 2 + 216;
            block->records = new (std::nothrow) PAP_Label[block->capacity];
            if (!block->records) {
                delete block;
                return nullptr;
            }
            current->next = block;
        }
        current = current->next;
        current->used = 0;
    }
    PAP_Label* record = &current->records[current->used++];
    *record = PAP_Label();
    return record;
}

// Starts handing out from the first block again, so labels of the recording before must no longer
// be in use. The other blocks are kept for reuse, except when the recordings counter comes round
// to 0: then they are freed and the first remains.
void PapLabelPool::Restart()
{
    if (++recordings == 0 && first) {
        Block* block = first->next;
        while (block) {
            Block* next = block->next;
            delete[] block->records;
            delete block;
            block = next;
        }
        first->next = nullptr;
    }
    current = first;
    if (first) first->used = 0;
}

int PapLabelPool::Blocks() const
{
    int n = 0;
    for (Block* block = first; block; block = block->next)
        ++n;
    return n;
}

// Last clean-up for a state that was not closed. The library is destroyed before its code is
// unmapped, and the pool member frees the labels after this body has run.
PapState::~PapState()
{
    if (save_fd >= 0) close(save_fd);
    char* buffers[] = {pcm_buffer, swap_buffer, big_buffer, adpcm_buffer, sil2spe_buffer};
    for (char* buffer : buffers)
        std::free(buffer);
    if (loaded && handle) {
        if (lib.AudioDestroy) lib.AudioDestroy();
        dlclose(handle);
    }
}

namespace {

const char kSaveCallBack[] = "CallBack::SaveAudioCallBack";

// Writes length bytes at the end of the data; the first failure of a
// recording is logged and the data cut back to where this write began.
bool writeSaved(PapState& s, const void* data, int length)
{
    if (s.save_failed || s.save_fd < 0) return false;
    const char* at = static_cast<const char*>(data);
    int done = 0;
    int error = 0;
    while (done < length) {
        ssize_t wrote = write(s.save_fd, at + done, static_cast<size_t>(length - done));
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) {
            // A write that takes nothing and gives no error is logged as a full disk.
            error = wrote < 0 ? errno : ENOSPC;
            break;
        }
        done += static_cast<int>(wrote);
    }
    if (done == length) {
        s.stored_bytes = static_cast<int32_t>(std::min<int64_t>(
            static_cast<int64_t>(s.stored_bytes) + length, std::numeric_limits<int32_t>::max()));
        return true;
    }
    // Nothing more is written in this recording once this is set; the next successful start clears
    // it.
    s.save_failed = 1;
    off_t end = lseek(s.save_fd, 0, SEEK_CUR);
    // Takes back the part that did get written, so the file ends at the last whole write: after
    // 100 of 256 bytes, the end moves back by 100. stored_bytes was not advanced and so still
    // matches.
    if (end >= 0 && done > 0) {
        end -= done;
        if (ftruncate(s.save_fd, end) == 0) lseek(s.save_fd, end, SEEK_SET);
    }
    papMessage(18, kMsgWrite, kSaveCallBack, s.save_path);
    trace(LOG_ENG, 1, "    %-24s Unable to write pcm file.  Name = %s Errno = %d\n",
          "CallBack::SaveAudioCallBack: Error!", s.save_path, error);
    return false;
}

// Converts `length` linear bytes (at most one source block) and writes them.
bool convertAndWrite(PapState& s, const char* bytes, int length)
{
    int converted = 0;
    void* out = nullptr;
    s.conv.Convert_Audio(bytes, length, nullptr, &converted, &out);
    if (!out || converted <= 0) return length == 0;
    return writeSaved(s, out, converted);
}

}  // namespace

// Appends linear bytes to the file; the compressed modes convert them one source block at a time.
// Left-over bytes wait in adpcm_buffer for the next call or PapFlushSavedAudio. With 512-byte
// blocks and 100 bytes waiting, 1500 new ones first give 412 to fill a block, then two blocks
// directly, and leave 64 waiting. False means that saving has stopped for this recording or no
// file is open.
bool PapSaveAudio(PapState& s, const char* bytes, int length)
{
    if (s.save_fd < 0 || s.save_failed) return false;
    if (length <= 0 || !bytes) return true;
    if (s.mode == 0) return writeSaved(s, bytes, length);
    const int block = s.source_block;
    if (block <= 0 || !s.adpcm_buffer || s.adpcm_size < block) {
        // No room to gather blocks: nothing can be stored in this format.
        s.save_failed = 1;
        papMessage(18, kMsgWrite, kSaveCallBack, s.save_path);
        return false;
    }
    // A fill count outside one block would send the copy below past the block, so gathering starts
    // again from empty.
    if (s.adpcm_fill < 0 || s.adpcm_fill >= block) s.adpcm_fill = 0;
    while (length > 0) {
        if (s.adpcm_fill == 0 && length >= block) {
            // Whole blocks straight from the caller's bytes.
            if (!convertAndWrite(s, bytes, block)) return false;
            bytes += block;
            length -= block;
            continue;
        }
        int take = std::min(length, block - s.adpcm_fill);
        std::memcpy(s.adpcm_buffer + s.adpcm_fill, bytes, static_cast<size_t>(take));
        s.adpcm_fill += take;
        bytes += take;
        length -= take;
        if (s.adpcm_fill == block) {
            // Emptied before the write, so a failure cannot leave a full block behind to be
            // flushed later.
            s.adpcm_fill = 0;
            if (!convertAndWrite(s, s.adpcm_buffer, block)) return false;
        }
    }
    return true;
}

// Converts the part block left at the end of a recording, the one conversion shorter than a source
// block. The fill is cleared first, so a second call writes nothing. Having nothing to flush
// counts as success, as does a file whose saving has already failed.
bool PapFlushSavedAudio(PapState& s)
{
    int fill = s.adpcm_fill;
    s.adpcm_fill = 0;
    if (s.mode == 0 || fill <= 0 || s.save_fd < 0 || s.save_failed || !s.adpcm_buffer ||
        fill > s.adpcm_size)
        return true;
    return convertAndWrite(s, s.adpcm_buffer, fill);
}

// Maps a linear offset to its place in the stored data: 1024 becomes 512 in mu-law, and 2020
// becomes 512 in ADPCM with 256-byte blocks. An offset inside a block is scaled and rounded down,
// so 1000 becomes 253. The product is made in 64 bits, since it can exceed 32.
int32_t PapStoredPosition(const PapState& s, int32_t linear)
{
    if (s.mode == 0 || s.source_block <= 0) return linear;
    return static_cast<int32_t>(static_cast<int64_t>(linear) * s.dest_block / s.source_block);
}

namespace {

// Samples on the 16-bit scale as 16-bit integers: truncated toward zero,
// then held within the 16-bit range (NaN as 0).
int16_t toSample(float value)
{
    // NaN is the one value unequal to itself. The range tests come before the cast, because
    // converting a float that does not fit is undefined: 40000 gives 32767, while -1.9 gives -1.
    if (!(value == value)) return 0;
    if (value >= 32767.0f) return INT16_MAX;
    if (value <= -32768.0f) return INT16_MIN;
    return static_cast<int16_t>(value);
}

int32_t addCapped(int32_t position, int64_t advance)
{
    return static_cast<int32_t>(
        std::min<int64_t>(position + advance, std::numeric_limits<int32_t>::max()));
}

}  // namespace

// Takes a run of samples marked as speech or silence. A change of marking opens a new label at the
// current positions; speech is then written, while silence at most moves counted_bytes. It does
// nothing while no save file is open.
void PapSaveEngineAudio(PAP_Direct* audio, const float* samples, int count, int is_speech)
{
    if (!audio) return;
    PapState& s = pap_state(*audio);
    if (s.save_fd < 0) return;
    if (count < 0) count = 0;
    const int64_t len = 2LL * count;
    const int flag = is_speech ? 1 : 0;
    // Decides whether silence moves counted_bytes. After 8000 silent samples and 4000 of speech it
    // stands at 24000 in a compressed mode with options 0, and at 8000 otherwise; linear_bytes is
    // 8000 in both cases.
    const bool keep_silence = s.mode == 0 || s.options != 0;
    const int64_t advance = (!flag && keep_silence) ? 0 : len;

    // A label is also opened when the list has no head yet. If no record can be had, last_label
    // keeps its old marking, so the next call tries again.
    if (!s.last_label || s.last_label->speech != flag) {
        PAP_Label* label = s.pool.Take();
        if (label) {
            label->linear = s.linear_bytes;
            // Computed from the linear position rather than copied from stored_bytes, which lags
            // by whatever still waits in adpcm_buffer.
            label->stored = PapStoredPosition(s, s.linear_bytes);
            label->counted = s.counted_bytes;
            label->speech = flag;
            label->next = nullptr;
            if (s.last_label)
                s.last_label->next = label;
            else
                s.head_label = label;
            s.last_label = label;
        }
        s.in_speech = flag;
    }
    // Moved after the label is made, so that a label holds the start of its run. The count goes on
    // even when the file has failed or is full.
    s.counted_bytes = addCapped(s.counted_bytes, advance);
    if (!flag || s.save_failed || s.save_full) return;

    if (s.samples_saved == 0) {
        s.linear_bytes = 0;
        s.stored_bytes = 0;
        s.adpcm_fill = 0;
    }
    // The header, the tail and the diagnostics name the data through these
    // 32-bit counts: speech they cannot count is not written, so that the
    // file stays what they say.
    if (static_cast<int64_t>(s.linear_bytes) + len > INT32_MAX) {
        // Stops further writing but keeps what is there; unlike save_failed, it does not make
        // Close_PCM_Out_File cut the data back.
        s.save_full = 1;
        papMessage(18, kMsgWrite, kSaveCallBack, s.save_path);
        trace(LOG_ENG, 1, "    %-24s Utterance too long to save further.  Name = %s\n",
              "CallBack::SaveAudioCallBack: Error!", s.save_path);
        return;
    }
    // Counted ahead of the writes below; if one of them fails, fitWhatWasSaved reckons both counts
    // again from the bytes that stayed.
    s.samples_saved = addCapped(s.samples_saved, count);
    s.linear_bytes = addCapped(s.linear_bytes, len);

    // In pieces through a buffer of our own: nothing is allocated per call.
    const int kPiece = 2048;
    int16_t piece[kPiece];
    for (int done = 0; done < count;) {
        int n = std::min(kPiece, count - done);
        if (samples) {
            for (int k = 0; k < n; ++k)
                piece[k] = toSample(samples[done + k]);
        } else {
            std::memset(piece, 0, sizeof(int16_t) * static_cast<size_t>(n));
        }
        if (!PapSaveAudio(s, reinterpret_cast<const char*>(piece), 2 * n)) break;
        done += n;
    }
}

// Makes the state at first use, so the methods that go through here also work on an object that
// Initialize was not given.
PapState& pap_state(PAP_Direct& audio)
{
    if (!audio.state) audio.state = {new PapState(), destroyState};
    return *audio.state;
}

// Searches messages laid end to end, each with its size at offset 4 and, at 52, the offset of its
// vocabulary name. A zero at offset 36 of the first message means a single result, taken whatever
// the vocabulary. In an image of a 200-byte and a 300-byte message, a match in the second answers
// 200. -1 means no match or an unusable size.
long long PapFindDummyResult(const unsigned char* image, long long length, const char* vocabulary)
{
    const long long kMessageMin = 116;
    auto word = [&](long long at) {
        uint32_t value;
        std::memcpy(&value, image + at, sizeof(value));
        return value;
    };
    if (!image || length < kMessageMin) return -1;
    if (word(36) == 0) return word(4) >= kMessageMin && word(4) <= length ? 0 : -1;
    long long at = 0;
    while (length - at >= kMessageMin) {
        uint32_t size = word(at + 4);
        // A size of at least 116 keeps the words read here inside the message and makes each step
        // go forward. One larger than what is left ends the search, since no next message could be
        // found from it.
        if (size < kMessageMin || size > length - at) return -1;
        uint32_t name = word(at + 52);
        if (name < size) {
            const char* text = reinterpret_cast<const char*>(image + at + name);
            // The name must end inside its own message. One that does not, or an offset past the
            // message, skips this message without ending the search.
            size_t room = size - name;
            size_t len = strnlen(text, room);
            if (len < room && vocabulary && std::strcmp(text, vocabulary) == 0) return at;
        }
        at += size;
    }
    return -1;
}

// Operations.

void PAP_Direct::Initialize(PAP_Direct* audio, Stanza& configuration)
{
    if (!audio) audio = &PAP_Process;
    PAP_Dir = audio;
    trace(LOG_ENG, 1, "\n");
    header(1, "PCM-AP - Starting");
    // Replacing the pointer deletes any earlier state, with its buffers and library, so this
    // belongs before a session is opened.
    audio->state = {new PapState(), destroyState};
    PapState& s = *audio->state;
    auto number = [&](const char* key) {
        const char* text = configuration.Get("audio", key);
        return text ? static_cast<int>(std::strtol(text, nullptr, 10)) : 0;
    };
    s.audio_log_level = number("audio_log_level");
    if (s.audio_log_level < 0) s.audio_log_level = 0;
    s.compress_audio_levels = number("compress_audio_levels");
    s.zero_based_utterances = number("zero_based_utterances");
    if (s.zero_based_utterances < 0) s.zero_based_utterances = 0;
}

// Frees the audio buffers but keeps the state object and leaves the library alone; a later open
// allocates the buffers again.
void PAP_Direct::Terminate(PAP_Direct* audio)
{
    if (!audio) audio = PAP_Dir;
    if (!audio || !audio->state) return;
    Controller(*audio->state).FreeBuffers();
}

void PAP_Direct::OnSignal(int signal)
{
    if (!LoggerP->IsOn(LOG_ENG, 1)) return;
    // Looks at the state directly, not through pap_state, which would allocate one in the middle
    // of handling a signal.
    int pcm = PAP_Dir && PAP_Dir->state ? PAP_Dir->state->pcm_state : 0;
    int ap = PAP_Dir && PAP_Dir->state ? PAP_Dir->state->ap_state : 0;
    header(1, "PCM-AP - Exiting on Signal");
    trace(LOG_ENG, 1, "    %-24s %d\n    %-24s %d\n    %-24s %d\n", "PCM State", pcm, "AP State",
          ap, "Signal", signal);
}

// Opens the labelling side, then the PCM side, whose answer is returned; SM_RC_AUDIO_IN_USE tells
// the caller that it shares a source already connected. factor receives the engine's milliseconds
// per frame, or 10 when there is no positive one, and is set even if the open fails.
int PAP_Direct::Open_Session(const char* request_id, double* factor)
{
    PapState& s = pap_state(*this);
    Controller controller(s);
    if (factor) {
        double frame = kadolxEngineWrapper ? kadolxEngineWrapper->milliseconds_per_frame : 0.0;
        *factor = frame > 0 ? frame : 10.0;
    }
    int rc = controller.Open_Session_AP(request_id);
    if (rc != 0) return rc;
    return controller.Open_Session_PCM(request_id);
}

// Ends the session whatever is running. The source is disconnected first, the file is finished
// while the state is still PCM_RECORDING, and the library is unloaded last, since AudioDisconnect
// lies in it. The buffers stay for the next session.
int PAP_Direct::Close_Session()
{
    PapState& s = pap_state(*this);
    trace(LOG_ENG, 1, "\n");
    header(1, "PAP: Close Session");
    trace(LOG_ENG, 1, "    %-24s %s\n    %-24s %s\n    %-24s %d\n", "PCM State",
          pcmStateName(s.pcm_state), "AP State", apStateName(s.ap_state), "Total Utterances",
          s.utterance_count);
    Controller controller(s);
    if (s.connected && s.loaded) s.lib.AudioDisconnect();
    s.connected = 0;
    if (s.pcm_state == PCM_RECORDING) controller.Close_PCM_Out_File();
    s.pcm_state = PCM_IDLE;
    controller.UnloadDLL();
    s.ap_open = 0;
    s.ap_state = AP_IDLE;
    s.conv.Terminate();
    return 0;
}

// Starts the recording first and the engine second; if the engine refuses, the library is stopped
// again and the save file dropped. options is kept because PapSaveEngineAudio needs it to decide
// whether silence counts in a compressed file.
int PAP_Direct::Start_Processing(const char*, const char* save_file, const char*, const char*,
                                 int options, int utterance, unsigned* start_time)
{
    PapState& s = pap_state(*this);
    Controller controller(s);
    s.options = options;
    // No start can work without a library and buffers, but a playing or recording state still gets
    // the same more exact code that Start_Recording would give.
    if (!s.loaded || !s.pcm_buffer) {
        if (s.pcm_state == PCM_PLAYING || s.pcm_state == PCM_PLAYING_TOO)
            return SM_RC_NOT_WHILE_PLAYING;
        if (s.pcm_state == PCM_RECORDING) return SM_RC_MIC_ALREADY_ON;
        return SM_RC_BAD_AUDIO;
    }
    int rc = controller.Start_Recording(save_file, utterance, start_time);
    if (rc != 0) return rc;
    rc = controller.Start_Labeling();
    if (rc != 0) {
        s.lib.AudioStopRecording();
        wsi_parms.audio_fd = -1;
        controller.dropStartedSaveFile();
        s.pcm_state = PCM_IDLE;
        // The refused start made no recording.
        --s.utterance_count;
    }
    return rc;
}

// Stops the library, takes one last read for samples it may still hold, turns the engine off and
// finishes the file. The state goes idle at the end, because both Service_Recording and
// Close_PCM_Out_File need PCM_RECORDING. If the end had been seen already, no read is made and the
// answer is the last_error left from before.
int PAP_Direct::Stop_Processing(unsigned* stop_time)
{
    PapState& s = pap_state(*this);
    Controller controller(s);
    // The stop time is also the one the microphone-state group is told.
    notify_audio_stop_time = s.zero_based_utterances ? 0 : nowMs();
    if (stop_time) *stop_time = notify_audio_stop_time;
    charge(GetPCM);
    if (s.loaded) s.lib.AudioStopRecording();
    wsi_parms.audio_fd = -1;
    // A stop that runs inside the read below raises s.stops, so comparing with this copy shows
    // that the rest of the work has been done.
    const int stops = s.stops;
    if (s.end_state == 0) s.last_error = controller.Service_Recording(&s.end_state);
    // The engine refusing that last read forced the microphone off, which
    // has stopped the recording: it is not stopped twice.
    if (s.stops != stops) return s.last_error;
    charge(KadoEngine);
    ++s.stops;
    if (kadolxEngineWrapper) {
        kadolxEngineWrapper->Mic_Off();
        kadolxEngineWrapper->Send_EOUZ();
    }
    controller.Close_PCM_Out_File();
    // A negative setting sends a level that goes round with the utterance number: utterance 25
    // gives 25 % 11 = 3. Any other setting sends 0.
    short level = s.compress_audio_levels < 0 ? static_cast<short>(s.utterance % 11) : 0;
    if (serverReports) serverReports->audio_level(level, 0);
    if (wsi_parms.speech_state == SM_STATE_SPEECH) {
        trace(LOG_API, 2, "    %-24s %d\n", "Stop_Processing: End of speech:", 0);
        if (serverReports) serverReports->speech_state(SM_STATE_NO_SPEECH, 0);
    }
    s.pcm_state = PCM_IDLE;
    s.ap_state = AP_IDLE;
    return s.last_error;
}

// Reads until the library has no more, an error or the end turns up, or the pass limit is reached.
// An error stops library and engine and finishes the file here, but the state and last_error are
// left for Process_Errors, which reports the error and goes idle, so that call has to follow. Once
// the end has been seen, it just clears last_error.
int PAP_Direct::Process_Audio()
{
    PapState& s = pap_state(*this);
    Controller controller(s);
    s.last_error = 0;
    if (s.end_state != 0) return 0;
    int passes = 0;
    do {
        // Cleared for each pass, because Service_Recording leaves it untouched when nothing is
        // recording, and an old value would keep the loop going.
        s.more_data = 0;
        charge(GetPCM);
        s.last_error = controller.Service_Recording(&s.end_state);
        charge(Misc);
    } while (s.more_data && s.last_error == 0 && s.end_state == 0 && ++passes < kMaxPassesPerCall);
    if (s.last_error == 0) return 0;
    s.end_time = nowMs();
    // A pass that already forced the microphone off has stopped the
    // recording: it is not stopped twice.
    if (s.pcm_state == PCM_RECORDING) {
        ++s.stops;
        notify_audio_stop_time = s.end_time;
        if (s.loaded) s.lib.AudioStopRecording();
        wsi_parms.audio_fd = -1;
        charge(KadoEngine);
        if (kadolxEngineWrapper) {
            kadolxEngineWrapper->Mic_Off();
            kadolxEngineWrapper->Send_EOUZ();
        }
        controller.Close_PCM_Out_File();
        // The speech ends with the recording, as at a stop: a start of
        // speech left standing would make the next recording's start of
        // speech look like a repeat of it, never reported.
        if (wsi_parms.speech_state == SM_STATE_SPEECH) {
            trace(LOG_API, 2, "    %-24s %d\n", "Process_Audio: End of speech:", 0);
            if (serverReports) serverReports->speech_state(SM_STATE_NO_SPEECH, 0);
        }
    }
    return s.last_error;
}

// Reports what Process_Audio found. An error is sent to the recording client and puts both states
// to idle; a plain end is announced once, since end_state moves from 1 to 2 and the next call
// stays silent.
int PAP_Direct::Process_Errors()
{
    PapState& s = pap_state(*this);
    if (s.last_error != 0) {
        // A refusal of the engine forced the microphone off already, which
        // told the microphone-state group.
        const bool told = wsi_status.mic_state == 0;
        wsi_status.mic_state = 0;
        s.utterance_data.mic_end = s.end_time;
        const int slot = Mic_Report_Slot();
        if (slot >= 0) spch_report_engine_error(slot, static_cast<short>(s.last_error), 1, 1);
        if (serverReports && !told) serverReports->mic_state(1);
        s.pcm_state = PCM_IDLE;
        s.ap_state = AP_IDLE;
        if (wsi_clients.reduced_cpu_appid != 0 && serverReports)
            serverReports->reduced_cpu_ended(wsi_clients.reduced_cpu_appid, SM_REDUCED_CPU_MODE, 0);
    } else if (s.end_state == 1) {
        if (serverReports) serverReports->audio_stopped(1);
        s.end_state = 2;
    }
    return 0;
}

// Finishes the save file while the recording goes on; PapSaveEngineAudio then finds no open file
// and drops the rest.
int PAP_Direct::Stop_Saving()
{
    Controller(pap_state(*this)).Close_PCM_Out_File();
    return 0;
}

int PAP_Direct::Disable_Alerts()
{
    if (state) state->alerts = 0;
    return 0;
}

namespace {

// A set or query item of the audio side: the audio library's entry point
// or the controller's field that serves it; an item without a query or a
// set answers 1 to it.
struct AudioItem {
    int item;
    int (*query)(PapState& s, int* value);
    int (*set)(PapState& s, int value);
};

// Lambdas without captures convert to the plain function pointers of AudioItem. They reach the
// entry points through s.lib when called, so they use whichever library is loaded then.
const AudioItem kAudioItems[] = {
    {SM_AUDIO_INPUT_MODE, nullptr,
     [](PapState& s, int value) { return s.lib.AudioSetInput(value); }},
    {SM_AUDIO_INPUT_GAIN, nullptr,
     [](PapState& s, int value) { return s.lib.AudioSetInputGain(value); }},
    {SM_AUDIO_OUTPUT_MODE, nullptr,
     [](PapState& s, int value) { return s.lib.AudioSetOutput(value); }},
    {SM_AUDIO_OUTPUT_GAIN, nullptr,
     [](PapState& s, int value) { return s.lib.AudioSetOutputGain(value); }},
    {SM_AUDIO_DEVICE, nullptr, [](PapState& s, int value) { return s.lib.AudioSetDevice(value); }},
    {SM_ITEM_AUDIO_DEVICES, [](PapState& s, int* value) { return s.lib.AudioQueryDevices(value); },
     nullptr},
    {SM_ITEM_AUDIO_CONFIG, [](PapState& s, int* value) { return s.lib.AudioQueryConfig(value); },
     nullptr},
    // The audio-level notification word.
    {SM_NOTIFY_AUDIO_LEVEL,
     [](PapState& s, int* value) {
         *value = s.item12;
         return 0;
     },
     [](PapState& s, int value) {
         s.item12 = value;
         return 0;
     }},
    {SM_REDUCED_CPU_MODE,
     [](PapState& s, int* value) {
         *value = s.item31;
         return 0;
     },
     [](PapState& s, int value) {
         // The unsigned cast folds both limits into one test: -1 becomes a huge value, so just 0
         // to 10 pass.
         if (static_cast<unsigned>(value) > 10) return static_cast<int>(SM_RC_BAD_VALUE);
         s.item31 = value;
         return 0;
     }},
};

const AudioItem* audioItem(int item)
{
    for (const AudioItem& row : kAudioItems)
        if (row.item == item) return &row;
    return nullptr;
}

}  // namespace

// The result is set to 0 before the tests, so a caller that gets 1 from them does not read an old
// value. A null pointer is swapped for a local variable, which lets the query functions write
// without a test.
int PAP_Direct::Query(int item, int* value)
{
    PapState& s = pap_state(*this);
    int ignored = 0;
    if (!value) value = &ignored;
    *value = 0;
    if (!s.ap_open || !s.loaded) return 1;
    const AudioItem* row = audioItem(item);
    return row && row->query ? row->query(s, value) : 1;
}

int PAP_Direct::Set(int item, int value)
{
    PapState& s = pap_state(*this);
    if (!s.ap_open || !s.loaded) return 1;
    const AudioItem* row = audioItem(item);
    return row && row->set ? row->set(s, value) : 1;
}

int PAP_Direct::Query_Audio_Source(short* length, char* text)
{
    PapState& s = pap_state(*this);
    if (!s.ap_open || !s.loaded) return 1;
    return s.lib.AudioQuerySource(length, text);
}

// Text of the form name=value is offered to the engine first, so gain=5 would ask it to set gain
// to 5. A setting the engine takes but refuses is an error, and one it does not take goes to the
// library whole, as does text without an equals sign.
int PAP_Direct::Set_Audio_Source(short length, const char* text)
{
    PapState& s = pap_state(*this);
    if (!s.ap_open || !s.loaded) return 1;
    if (!text || length <= 0) return s.lib.AudioSetSource(length, text);
    // length is an upper limit: the copy stops at an earlier zero byte. The library is still given
    // the caller's own length and text.
    std::string copy(text, strnlen(text, static_cast<size_t>(length)));
    size_t equals = copy.find('=');
    if (equals != std::string::npos && kadolxEngineWrapper) {
        std::string name = copy.substr(0, equals);
        std::string value = copy.substr(equals + 1);
        if (kadolxEngineWrapper->Set_Param(name.c_str(), value.c_str(),
                                           static_cast<int>(value.size())))
            return 0;
        // A value the bridge refuses for a setting of its own is refused.
        if (kadolxEngineWrapper->Takes_Param(name.c_str())) return SM_RC_NOT_VALID_REQUEST;
    }
    return s.lib.AudioSetSource(length, text);
}
