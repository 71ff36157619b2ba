// Request utilities.
#include "wsutil.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "corvane.h"
#include "defaults.h"
#include "enrollid.h"
#include "filelist.h"
#include "kadolx_engine_wrapper.h"
#include "logfile.h"
#include "nlsfunc.h"
#include "process_clock.h"
#include "server_text.h"
#include "session.h"
#include "session_pile.h"
#include "strlst.h"
#include "sysvars.h"
#include "taskid.h"
#include "userid.h"
#include "wsclient.h"
#include "wsi.h"
#include "wsreco.h"

namespace {

// What was current when CheckReplyId last ran.
int curr_sess = 0;
// One saved state, not a stack: a second CheckReplyId before RestoreReplyId overwrites it, so the
// two calls must come in pairs and cannot be nested.
int curr_appid = 0;
int curr_handle = 0;

// Longest id ParseRequestId reads, terminator not counted. What SetRequestId writes stays well
// below it: at most 11 + 1 + 8 + 1 + 6 = 27 characters.
const size_t REQUEST_ID_MAX = 63;

// Makes the client of a valid record index the current one. The session number is written into the
// session getGlobalSession returns; sessionState is not switched here.
void makeCurrent(int index)
{
    const WSI_Client& client = wsi_clients.client[index];
    wsi_current.current_slot = client.slot;
    wsi_current.current_appid = client.appid;
    setCurrentSessionNumber(client.session_number);
}

// A signed number in `base` up to `end`; false when none or out of range.
bool number(const char*& text, int base, long long low, long long high, long long* out)
{
    // Parsing runs on a copy, so a refused number leaves the caller's pointer where it was.
    const char* p = text;
    bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    long long value = 0;
    int digits = 0;
    for (;; ++p, ++digits) {
        int digit;
        if (*p >= '0' && *p <= '9')
            digit = *p - '0';
        else if (base == 16 && *p >= 'a' && *p <= 'f')
            digit = *p - 'a' + 10;
        else if (base == 16 && *p >= 'A' && *p <= 'F')
            digit = *p - 'A' + 10;
        else
            break;
        // Cannot overflow: the value before this step is at most 0xffffffff, and sixteen times
        // that plus 15 fits easily in 64 bits. The next line ends the loop before a longer run of
        // digits could grow it further.
        value = value * base + digit;
        if (value > 0xffffffffLL) return false;
    }
    if (digits == 0) return false;
    // The limit above applies to the magnitude; the sign is applied afterwards and the caller's
    // range decides. So "-1" in base 16 passes with a low bound of -0xffffffff.
    if (negative) value = -value;
    if (value < low || value > high) return false;
    text = p;
    *out = value;
    return true;
}

}  // namespace

// -1 stands for no session. SetRequestId writes it into the id as it is, and CheckReplyId reads it
// back as an id that names no session.
int currentSessionNumber()
{
    Session* session = getGlobalSession();
    return session ? session->session_dir_number : -1;
}

// Without a global session the number is dropped, and currentSessionNumber goes on answering -1.
void setCurrentSessionNumber(int number)
{
    if (Session* session = getGlobalSession()) session->session_dir_number = number;
}

// Stamps the connection with the id that CheckReplyId later takes apart: session 12, application
// id 255 and synch 7 give "12~ff~7". The format must stay in step with ParseRequestId.
int SetRequestId(Connection* connection, int appid, short synch)
{
    if (!connection) return 0;
    std::snprintf(connection->request_id, sizeof(connection->request_id), "%d~%x~%hd",
                  currentSessionNumber(), static_cast<unsigned>(appid), synch);
    return 0;
}

// Reads an id written by SetRequestId. The three results are written only after the whole text has
// been accepted, so a refusal leaves them unchanged.
bool ParseRequestId(const char* request_id, int* session, int* appid, short* synch)
{
    if (!request_id || std::strlen(request_id) > REQUEST_ID_MAX) return false;
    const char* p = request_id;
    long long s = 0;
    long long a = 0;
    long long y = 0;
    // The increment in the second test steps over the '~', so the next number starts right behind
    // it.
    if (!number(p, 10, INT_MIN, INT_MAX, &s) || *p++ != '~') return false;
    // The application id is written with %x; "-1" stands for no client.
    if (!number(p, 16, -0xffffffffLL, 0xffffffffLL, &a) || *p++ != '~') return false;
    // The synch value must end the text: "12~ff~7" is accepted, "12~ff~7x" is refused. The
    // application id goes through uint32_t, so both "ffffffff" and "-1" become -1.
    if (!number(p, 10, SHRT_MIN, SHRT_MAX, &y) || *p != '\0') return false;
    *session = static_cast<int>(s);
    *appid = static_cast<int>(static_cast<uint32_t>(a));
    *synch = static_cast<short>(y);
    return true;
}

// Decides whether a reply may still be delivered: 1 with the addressed client made current, 0 when
// it is refused. With `focus` set, neither the session number of the id nor `result_mode` is used.
// The caller puts the earlier state back with RestoreReplyId, after a refusal too, since the
// current client may already have been changed by then.
int CheckReplyId(const char* request_id, int focus, int* result_mode)
{
    Corvane::Sequence(Corvane::Trace, 3, "CheckReplyId", 0);
    // Saved first, so that RestoreReplyId after a refusal of any kind puts
    // back what is current now.
    curr_sess = currentSessionNumber();
    curr_appid = wsi_current.current_appid;
    curr_handle = wsi_current.current_slot;
    int s = 0;
    int a = 0;
    short synch = 0;
    if (!ParseRequestId(request_id, &s, &a, &synch)) return 0;
    // During internal dispatch the addressed client, or the holder of the focus, is made current
    // first; the session comparison further down then runs against that client's number.
    if (wsi_clients.internal_dispatch) {
        int index = Find_Client(focus ? wsi_clients.focus_appid : a);
        if (index < 0) return 0;
        makeCurrent(index);
    }
    // A focus reply is accepted whatever session its id names. Outside internal dispatch the
    // current client stays as it was.
    if (focus) return 1;
    int current = currentSessionNumber();
    // Example: the id "5~2a~9" arrives while session 7 is current. Client 0x2a = 42 must still be
    // attached with session number 5; if it has attached again as session 8, the reply is refused.
    if (s != -1 && s != current) {
        // Another client was served since, one of the same session or of a
        // session of its own: the reply still goes to its client while that
        // client is attached (its session number is its attachment's).  A
        // client gone, or an earlier attachment's reply, is refused.
        int index = Find_Client(a);
        if (index < 0 || wsi_clients.client[index].session_number != s) return 0;
        makeCurrent(index);
    } else if (s == -1 || current == -1) {
        // With no session number on one side there is nothing to compare, so the application id
        // alone decides.
        int index = Find_Client(a);
        if (index < 0) return 0;
        makeCurrent(index);
    } else {
        // A reply of the session in force goes to its own client, also when
        // another client (one without a session) was served since; never
        // to that client: a reply whose client is gone, or of an earlier
        // attachment, is refused.  So it is when the client served last
        // went: a client attached since under its application id has taken
        // its place as the current one, and often its connection slot.
        int index = Find_Client(a);
        if (index < 0 || wsi_clients.client[index].session_number != s) return 0;
        makeCurrent(index);
    }
    // The addressed client's result mode, also for an id without a session
    // number (the bridge's replies name the client by its application id).
    if (result_mode) {
        // Looked up again because the index found in each branch above is local to it.
        int index = Find_Client(a);
        if (index < 0) return 0;
        *result_mode = wsi_clients.client[index].result_mode;
    }
    return 1;
}

// Undoes the makeCurrent calls of the last CheckReplyId. Without an earlier CheckReplyId it would
// set slot, application id and session number to 0.
void RestoreReplyId()
{
    wsi_current.current_slot = curr_handle;
    wsi_current.current_appid = curr_appid;
    setCurrentSessionNumber(curr_sess);
}

// Trims blanks and tabs at both ends and lowers the case, all in place: "  Ab \t" becomes "ab".
// The text must be writable. *text may afterwards point past the start of its buffer, so a caller
// that frees the buffer must keep the first pointer.
void StripLower(char** text)
{
    if (!text || !*text) return;
    char* p = *text;
    while (*p == ' ' || *p == '\t')
        ++p;
    // A text of blanks only has length 0 here, and the result is the empty string at its
    // terminator.
    size_t length = std::strlen(p);
    while (length > 0 && (p[length - 1] == ' ' || p[length - 1] == '\t'))
        p[--length] = '\0';
    vt_strlwr(p);
    *text = p;
}

// Free bytes of the file system that holds `path`; a null path, or one that cannot be queried,
// falls back to the current directory. 0 means either that nothing is free or that both queries
// failed.
unsigned GetFreeDiskSpace(const char* path)
{
    struct statfs info;
    if (statfs(path ? path : ".", &info) != 0 && statfs(".", &info) != 0) return 0;
    // Both factors are widened before the multiplication: 4096-byte blocks times 1048576 free ones
    // make 4294967296, which would wrap to 0 in 32 bits. The return then caps the figure at
    // 4294967295.
    unsigned long long bytes = static_cast<unsigned long long>(info.f_bsize) *
                               static_cast<unsigned long long>(info.f_bfree);
    return bytes > UINT32_MAX ? UINT32_MAX : static_cast<unsigned>(bytes);
}

// Rounds a time in milliseconds and shifts it by wsi_parms.time_offset, modulo 2^32.
uint32_t ExportedMilliseconds(double milliseconds)
{
    // The offset is the start time the audio library reported, an unsigned
    // millisecond count kept in 32 bits: the times exported are on its
    // scale and wrap with it, past 2^31 as at 2^32.
    double whole = std::trunc(milliseconds + 0.5);
    // Infinity and NaN count as 0; converting them to an integer below would be undefined.
    if (!std::isfinite(whole)) whole = 0;
    // fmod brings the value within 2^32 of zero and keeps its sign, so the conversion to int64_t
    // is in range however large the time is.
    int64_t part = static_cast<int64_t>(std::fmod(whole, 4294967296.0));
    uint32_t offset = static_cast<uint32_t>(wsi_parms.time_offset);
    // The sum is cut to 32 bits, which gives the wrap: offset 4294967000 and part 500 give 204. A
    // negative part works too: offset 1000 and part -200 give 800.
    return static_cast<uint32_t>(static_cast<uint64_t>(offset) + static_cast<uint64_t>(part));
}

// Turns the words' frame numbers into exported milliseconds in place, so it must run once per
// array; a second run would take milliseconds for frames. At 10 ms a frame, frame 250 becomes 2500
// plus the offset. Without a session each time becomes the bare offset.
void ExportEventTimes(_SM_EVENT_WORD* words, int count)
{
    if (!words || count <= 0) return;
    Session* session = getGlobalSession();
    double msec = session ? session->msec_per_frame : 0.0;
    for (int i = 0; i < count; ++i) {
        words[i].start_time = ExportedMilliseconds(words[i].start_time * msec);
        words[i].end_time = ExportedMilliseconds(words[i].end_time * msec);
    }
}

// The same conversion for start and end times kept in two arrays. Both must hold `count` entries;
// if either is null, neither is touched.
void ExportTimes(uint32_t* starts, uint32_t* ends, int count)
{
    if (!starts || !ends || count <= 0) return;
    Session* session = getGlobalSession();
    double msec = session ? session->msec_per_frame : 0.0;
    for (int i = 0; i < count; ++i) {
        starts[i] = ExportedMilliseconds(starts[i] * msec);
        ends[i] = ExportedMilliseconds(ends[i] * msec);
    }
}

// Converts a length rather than a point in time, so no time offset is added. It rounds to the
// nearest millisecond: 7 frames of 12.5 ms are 87.5 and give 88. 0 without a session.
int Frames2Msec(unsigned frames)
{
    Session* session = getGlobalSession();
    double msec = session ? session->msec_per_frame : 0.0;
    return static_cast<int>(frames * msec + 0.5);
}

// Adds up the regular files directly in `path`; subdirectories are not entered. A directory that
// cannot be opened answers -1 with the size set to 0.
int Get_Directory_Size(const char* path, int64_t* size)
{
    if (size) *size = 0;
    DIR* directory = path ? opendir(path) : nullptr;
    if (!directory) return -1;
    int64_t total = 0;
    std::string name;
    while (struct dirent* entry = readdir(directory)) {
        name = std::string(path) + "/" + entry->d_name;
        struct stat status;
        // stat follows links, so a link to a regular file counts with its target's size. An entry
        // that cannot be queried, such as one removed since readdir, is passed over.
        if (stat(name.c_str(), &status) == 0 && S_ISREG(status.st_mode)) total += status.st_size;
    }
    closedir(directory);
    if (size) *size = total;
    return 0;
}

long GetCurrentTime() { return static_cast<long>(process_clock::elapsed_ms()); }

// 0 when the entry was removed, nonzero otherwise; a null path counts as a failure.
int Kill_File(const char* path) { return path ? std::remove(path) : -1; }

namespace {

// The local time as asctime writes it, without its line end.
std::string localTimeText()
{
    time_t now = time(nullptr);
    struct tm local;
    // asctime_r needs room for 26 characters, terminator included.
    char text[32];
    if (!localtime_r(&now, &local) || !asctime_r(&local, text)) return "";
    std::string out = text;
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

}  // namespace

// Starts the API log in `path`, appending or overwriting. The new file is opened before the old
// one is closed, so a failed open answers -1 and leaves the running log in use.
int Open_API_Log(const char* path, int append)
{
    Corvane::Sequence(Corvane::Trace, 3, "Open_API_Log", 0);
    FILE* file = path ? std::fopen(path, append ? "a" : "w") : nullptr;
    if (!file) {
        LoggerP->Message(4, kMsgOpen, LOG_ARG_TEXT, logId(), LOG_ARG_TEXT, "Open_API_Log",
                         LOG_ARG_TEXT, LoggerP->filename_to_utf8(orEmpty(path)), 0);
        return -1;
    }
    // A log replaced this way is closed without the "Disabled" line, which Close_API_Log writes.
    if (wsi_parms.api_log_file) std::fclose(wsi_parms.api_log_file);
    wsi_parms.api_log_file = file;
    std::fprintf(file, "---- API Logging Enabled: %s ----\n", localTimeText().c_str());
    // Flushed so that the opening line is in the file before the first message is logged.
    std::fflush(file);
    return 0;
}

// Succeeds also when no log is open, so it may be called repeatedly.
int Close_API_Log()
{
    Corvane::Sequence(Corvane::Trace, 3, "Close_API_Log", 0);
    if (!wsi_parms.api_log_file) return 0;
    std::fprintf(wsi_parms.api_log_file, "---- API Logging Disabled: %s ----\n",
                 localTimeText().c_str());
    std::fclose(wsi_parms.api_log_file);
    // Cleared so that neither a further close nor the next Open_API_Log closes the same stream
    // again.
    wsi_parms.api_log_file = nullptr;
    return 0;
}

// Hands the enrollment's recognition settings to the engine and to the session's knob. A setting
// that cannot be queried takes its default, threshold 5 or optimize 3, assigned again after the
// failure so that nothing the query left in the variable is used.
void SetRecoParms(const char* user, const char* enrollment)
{
    Enrollid enrollments;
    int threshold = 5;
    if (enrollments.Query_Rejection_Threshold(user, enrollment, SM_REJECTION_THRESHOLD,
                                              threshold) != 0)
        threshold = 5;
    int optimize = 3;
    if (enrollments.Query_Optimize(user, enrollment, optimize) != 0) optimize = 3;
    if (kadolxEngineWrapper) {
        char text[16];
        // The length passed on is that of the digits, without the terminator.
        int length = std::snprintf(text, sizeof(text), "%d", threshold);
        kadolxEngineWrapper->Set_Param("Rejection-Threshold", text, length);
    }
    Session* session = getGlobalSession();
    if (session && session->knob) session->knob->setKnob(optimize);
}

namespace {

const char kMsgUnknownUser[] = "DRQAE0087W: %s %s: Specified userid '%s' does not exist.";
const char kMsgMkdir[] = "DRQAE0143W: %s %s: Failed to create directory '%s'.";
const char kMsgNoEnroll[] =
    "DRQAE0254W: %s %s: Specified enrollid '%s' does not exist for userid '%s'.";
const char kMsgNoTask[] =
    "DRQAE0258W: %s %s: Specified taskid '%s' does not exist in language '%s'.";
const char kMsgLanguages[] =
    "DRQAE0259W: %s %s: Taskid language '%s' does not match enrollid language '%s'.";
const char kMsgAudioType[] =
    "DRQAE0263W: %s %s: Specified audio type '%s' does not match currently initialized audio type "
    "'%s'.";
const char kMsgAudioLibrary[] =
    "DRQAE0264W: %s %s: Specified audio library '%s' does not match currently initialized audio "
    "library '%s'.";

// Routine name in the messages of ValidateUser as well, so they name CheckInitRequest even when
// Create_New_Session made the call.
const char kCheck[] = "CheckInitRequest";

// The recognition list and the clean list hold the same eight types; the enrollment list has no
// "ccp". A file type missing from the clean list would stay in the session directory and keep
// Erase_Recognition_Session from removing it.
const char* const kRecognitionSuffixes[] = {"pcm", "wav", "cep", "ccp", "fes", "alt", "bsf", "tag"};
const char* const kEnrollmentSuffixes[] = {"pcm", "wav", "cep", "fes", "alt", "bsf", "tag"};
const char* const kCleanSuffixes[] = {"pcm", "wav", "fes", "alt", "tag", "cep", "ccp", "bsf"};

// Cuts a text that is too long and always ends it with a terminator. A null `out` is skipped,
// which is what lets callers of ValidateUser leave out results.
void copyOut(char* out, size_t size, const char* text)
{
    if (out) std::snprintf(out, size, "%s", orEmpty(text));
}

void rejected(const char* why)
{
    if (!LoggerP->IsOn(LOG_ENG, 1)) return;
    LoggerP->LogAs(LOG_ENG, "    %-24s %s\n", "Rejected!", why);
}

// mkdir with EEXIST and EACCES taken as success; the entry must then be a
// directory of its own (a link could lead out of the run directory).
bool makeDirectory(const char* path)
{
    // EACCES is let through because the directory may exist already; lstat below settles whether
    // it does.
    if (mkdir(path, 0775) != 0 && errno != EEXIST && errno != EACCES) return false;
    struct stat status;
    if (lstat(path, &status) != 0) return false;
    if (!S_ISDIR(status.st_mode)) {
        // lstat succeeded and left errno alone, so the reason is set here for directoryFailure to
        // log.
        errno = ENOTDIR;
        return false;
    }
    return true;
}

void directoryFailure(const char* routine, const char* what, const char* path)
{
    // Taken before anything else, as the logging calls may change errno. Callers therefore call
    // this directly after the failure, or set errno themselves first.
    int error = errno;
    LoggerP->Message(84, kMsgMkdir, LOG_ARG_TEXT, logId(), LOG_ARG_TEXT, routine, LOG_ARG_TEXT,
                     LoggerP->filename_to_utf8(path), 0);
    if (LoggerP->IsOn(LOG_ENG, 1))
        LoggerP->LogAs(LOG_ENG, "    %-24s %s: %s, %s: %d\n", "Error!", what, path, "errno", error);
    LoggerP->Flush();
}

// Whether a piled session has `directory` as its session directory.
bool sessionWorksIn(const char* directory)
{
    // The walk ends at the first index for which getSession answers null.
    for (int i = 0; Session* session = getSession(i); ++i)
        if (session->session_dir && std::strcmp(session->session_dir, directory) == 0) return true;
    return false;
}

// Whether a defined session still has its directory: the termination of
// the last client that worked in it erases it, and a later client of its
// names then works in a directory of its own.
bool sessionDirectoryExists(const Session* session)
{
    // A session that was never given a directory counts as having one, so this alone does not make
    // CheckInitRequest define it anew.
    if (!session->session_dir || !*session->session_dir) return true;
    struct stat status;
    return stat(session->session_dir, &status) == 0;
}

}  // namespace

// Tested before an id is used as a component of a path or in a look-up; a null id fails.
bool Valid_Id(const char* id) { return id && isEntryName(id); }

// Checks the names in the order they depend on each other: user, the user's enrollment, the task
// in the enrollment's language, then that both languages agree. The first failure decides the
// return code. The three results are written on success only; they need WSUTIL_NAME_SIZE,
// WSUTIL_NAME_SIZE and WSUTIL_PATH_SIZE bytes, or may be null.
int ValidateUser(const char* user, const char* enrollment, const char* task, char* language,
                 char* alphabet, char* task_dir)
{
    Corvane::Sequence(Corvane::Trace, 3, "ValidateUser", 0);
    Userid users;
    if (!Valid_Id(user) || !users.Exists(user)) {
        LoggerP->Message(52, kMsgUnknownUser, LOG_ARG_TEXT, logId(), LOG_ARG_TEXT, kCheck,
                         LOG_ARG_TEXT, LoggerP->text_to_utf8(orEmpty(user)), 0);
        rejected("User id does not exist");
        return SM_RC_BAD_USERID;
    }
    Enrollid enrollments;
    if (!Valid_Id(enrollment) || !enrollments.Exists(user, enrollment)) {
        LoggerP->Message(130, kMsgNoEnroll, LOG_ARG_TEXT, logId(), LOG_ARG_TEXT, kCheck,
                         LOG_ARG_TEXT, LoggerP->text_to_utf8(orEmpty(enrollment)), LOG_ARG_TEXT,
                         LoggerP->text_to_utf8(user), 0);
        rejected("Enrollment id does not exist");
        return SM_RC_BAD_ENROLLID;
    }
    char enroll_language[WSUTIL_NAME_SIZE] = {};
    char* answer = nullptr;
    if (enrollments.Query_Language(user, enrollment, answer) == 0)
        copyOut(enroll_language, sizeof(enroll_language), answer);
    Taskid tasks;
    char directory[WSUTIL_PATH_SIZE] = {};
    answer = nullptr;
    // An enrollment without a language would let the task be looked for in
    // every language.
    if (!Valid_Id(task) || enroll_language[0] == '\0' ||
        !tasks.Exists(task, enroll_language, answer, 0)) {
        LoggerP->Message(131, kMsgNoTask, LOG_ARG_TEXT, logId(), LOG_ARG_TEXT, kCheck, LOG_ARG_TEXT,
                         LoggerP->text_to_utf8(orEmpty(task)), LOG_ARG_TEXT,
                         LoggerP->text_to_utf8(enroll_language), 0);
        return SM_RC_BAD_TASKID;
    }
    // The directory that the task look-up answered; both task queries below work on it.
    copyOut(directory, sizeof(directory), answer);
    char task_language[WSUTIL_NAME_SIZE] = {};
    char task_alphabet[WSUTIL_NAME_SIZE] = {};
    answer = nullptr;
    if (tasks.Query_Language(task, directory, answer) == 0)
        copyOut(task_language, sizeof(task_language), answer);
    // Reset so that the language's answer cannot be taken for the alphabet. The alphabet is
    // optional: a null answer gives an empty text and no refusal.
    answer = nullptr;
    tasks.Query_Alphabet(task, directory, answer);
    copyOut(task_alphabet, sizeof(task_alphabet), answer);
    // A task whose language could not be queried has an empty one here and is refused too, since
    // the enrollment's is known not to be empty.
    if (vt_stricmp(task_language, enroll_language) != 0) {
        LoggerP->Message(132, kMsgLanguages, LOG_ARG_TEXT, logId(), LOG_ARG_TEXT, kCheck,
                         LOG_ARG_TEXT, LoggerP->text_to_utf8(task_language), LOG_ARG_TEXT,
                         LoggerP->text_to_utf8(enroll_language), 0);
        return SM_RC_MISMATCHED_LANGUAGE;
    }
    copyOut(language, WSUTIL_NAME_SIZE, enroll_language);
    copyOut(alphabet, WSUTIL_NAME_SIZE, task_alphabet);
    copyOut(task_dir, WSUTIL_PATH_SIZE, directory);
    return 0;
}

// Checks an initialisation request and prepares its session. The first client's names are
// validated and its audio type and library become the ones in force; a later client must match
// these exactly. Answers 0 or the code of the first check that failed, and in that case no
// directory is made and the session is not defined.
int CheckInitRequest(const char* user, const char* enrollment, const char* task, const char* topics,
                     const char* audio, int number, int mode, int first_client)
{
    Corvane::Sequence(Corvane::Trace, 3, "CheckInitRequest", 0);
    Session* session = getGlobalSession();
    char user_dir[WSUTIL_PATH_SIZE] = {};
    {
        Userid users;
        char* answer = nullptr;
        if (Valid_Id(user) && users.Map_To_Directory(user, answer) == 0)
            copyOut(user_dir, sizeof(user_dir), answer);
    }
    char text[16];
    std::snprintf(text, sizeof(text), "%d", number);
    setCurrentSessionNumber(number);
    char language[WSUTIL_NAME_SIZE] = {};
    char alphabet[WSUTIL_NAME_SIZE] = {};
    char task_dir[WSUTIL_PATH_SIZE] = {};
    char session_dir[WSUTIL_PATH_SIZE] = {};
    char* type = nullptr;
    char* library = nullptr;
    bool defineAnew = false;
    if (first_client) {
        int rc = ValidateUser(user, enrollment, task, language, alphabet, task_dir);
        if (rc != 0) return rc;
        if (audio) {
            ParseAudioString(audio, &type, &library, nullptr, nullptr);
            copyOut(wsi_current.audio_type, sizeof(wsi_current.audio_type), type);
            copyOut(wsi_current.audio_library, sizeof(wsi_current.audio_library), library);
        }
    } else {
        ParseAudioString(audio, &type, &library, nullptr, nullptr);
        if (std::strcmp(type, wsi_current.audio_type) != 0) {
            LoggerP->Message(133, kMsgAudioType, LOG_ARG_TEXT, logId(), LOG_ARG_TEXT, kCheck,
                             LOG_ARG_TEXT, LoggerP->text_to_utf8(type), LOG_ARG_TEXT,
                             LoggerP->text_to_utf8(wsi_current.audio_type), 0);
            return SM_RC_BAD_AUDIO_PROTOCOL;
        }
        if (std::strcmp(library, wsi_current.audio_library) != 0) {
            LoggerP->Message(134, kMsgAudioLibrary, LOG_ARG_TEXT, logId(), LOG_ARG_TEXT, kCheck,
                             LOG_ARG_TEXT, LoggerP->filename_to_utf8(library), LOG_ARG_TEXT,
                             LoggerP->filename_to_utf8(wsi_current.audio_library), 0);
            return SM_RC_BAD_AUDIO_PROTOCOL;
        }
        // A later client normally joins the session as it is defined. Only when the session has no
        // user yet, or its directory has been erased, are the client's names validated and the
        // session defined again from them.
        if (!session || !session->userid || !sessionDirectoryExists(session)) {
            int rc = ValidateUser(user, enrollment, task, language, alphabet, task_dir);
            if (rc != 0) return rc;
            defineAnew = true;
        }
    }
    // A user id that cannot name a directory never reaches this point.
    if (Valid_Id(user)) Create_Session_Directory(user, text, session_dir);
    if (first_client || defineAnew) {
        if (session)
            session->Define_Session(mode, language, user, enrollment, task, topics, alphabet,
                                    user_dir, task_dir, session_dir[0] ? session_dir : nullptr,
                                    audio);
    }
    return 0;
}

// Sets up a further session for the client record `client` and makes it sessionState. Answers -1
// for an index out of range or when getSession finds no session, else the result of creating the
// directory, so a nonzero answer can come with a session that was defined.
int Create_New_Session(const char* user, const char* enrollment, const char* task,
                       const char* topics, const char* audio, int client, int enroll,
                       const char* text, BsfCloud* cloud)
{
    Corvane::Sequence(Corvane::Trace, 3, "Create_New_Session", 0);
    if (client < 0 || client >= WSI_MAX_CLIENTS) return -1;
    WSI_Client& record = wsi_clients.client[client];
    char number[16];
    // Enrollment works in a directory of fixed name, "./user1/enroll"; recognition uses the
    // current session number, as in "./user1/12".
    if (enroll)
        std::snprintf(number, sizeof(number), "enroll");
    else
        std::snprintf(number, sizeof(number), "%d", currentSessionNumber());
    char session_dir[WSUTIL_PATH_SIZE] = {};
    int rc = Create_Session_Directory(user, number, session_dir);
    copyOut(record.session_path, sizeof(record.session_path), session_dir);
    Session* session = getSession(task, user, enrollment);
    if (!session) return -1;
    // Set before Define_Session, so the new session is already sessionState while it is being
    // defined.
    sessionState = session;
    char user_dir[WSUTIL_PATH_SIZE] = {};
    {
        Userid users;
        char* answer = nullptr;
        if (Valid_Id(user) && users.Map_To_Directory(user, answer) == 0)
            copyOut(user_dir, sizeof(user_dir), answer);
    }
    char language[WSUTIL_NAME_SIZE] = {};
    char alphabet[WSUTIL_NAME_SIZE] = {};
    char task_dir[WSUTIL_PATH_SIZE] = {};
    ValidateUser(user, enrollment, task, language, alphabet, task_dir);
    session->Define_Session(enroll ? 1 : 0, language, user, enrollment, task, topics, alphabet,
                            user_dir, task_dir, session_dir[0] ? session_dir : nullptr, audio);
    // Only the pointer is kept; nothing here frees the cloud.
    session->bsf_cloud = cloud;
    if (text) session->aid = session->Store_String(text);
    return rc;
}

// Makes "./user" and then "./user/number", one level at a time because mkdir does not create
// missing parents. `path`, if given, needs WSUTIL_PATH_SIZE bytes and is written on success only.
int Create_Session_Directory(const char* user, const char* number, char* path)
{
    Corvane::Sequence(Corvane::Trace, 3, "Create_Session_Directory", 0);
    char directory[WSUTIL_PATH_SIZE];
    if (!Valid_Id(user) || !Valid_Id(number)) {
        // No system call has failed at this point, so errno is set for the log line of
        // directoryFailure.
        errno = EINVAL;
        std::snprintf(directory, sizeof(directory), "./%s/%s", orEmpty(user), orEmpty(number));
        directoryFailure("Create_Session_Directory", "Unable to create session directory",
                         directory);
        return -1;
    }
    int n = std::snprintf(directory, sizeof(directory), "./%s", user);
    // A name that snprintf had to cut counts as a failure; otherwise a directory of a shortened
    // name would be made.
    if (n < 0 || static_cast<size_t>(n) >= sizeof(directory) || !makeDirectory(directory)) {
        directoryFailure("Create_Session_Directory", "Unable to create session directory",
                         directory);
        return -1;
    }
    n = std::snprintf(directory, sizeof(directory), "./%s/%s", user, number);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(directory) || !makeDirectory(directory)) {
        directoryFailure("Create_Session_Directory", "Unable to create session directory",
                         directory);
        return -1;
    }
    // What an earlier run left in the directory goes; the utterances of a
    // session that works in it stay (a client's further language shares
    // its directory, and so do the clients of one session).
    if (!sessionWorksIn(directory)) Clean_Session_Directory(directory);
    if (path) copyOut(path, WSUTIL_PATH_SIZE, directory);
    return 0;
}

// Removes the files of the types in kCleanSuffixes, one type after another, and leaves others
// alone. It answers 0 even when files remain.
int Clean_Session_Directory(const char* path)
{
    Corvane::Sequence(Corvane::Trace, 3, "Clean_Session_Directory", 0);
    if (!path || !*path) return 0;
    for (const char* suffix : kCleanSuffixes) {
        int failures = 0;
        bool restart = true;
        // The list is opened again after each removal, since the directory has changed under it.
        // Example: of a, b and c only a cannot be removed. Pass one fails on a and removes b, pass
        // two fails on a and removes c, pass three fails on a, reaches the end and stops.
        while (restart && failures < 2) {
            restart = false;
            FileList list;
            if (list.Open(path, FILELIST_FULL_PATHS, suffix) != 0) break;
            char* entry = nullptr;
            while (list.Next(entry) == 0) {
                if (std::remove(entry) == 0) {
                    failures = 0;
                    restart = true;
                    break;
                }
                // Two failures in a row end the work on this type, so files listed behind them
                // stay.
                if (++failures >= 2) break;
            }
            list.Close();
        }
    }
    return 0;
}

int Erase_Recognition_Session()
{
    Corvane::Sequence(Corvane::Trace, 3, "Erase_Recognition_Session", 0);
    Session* session = getGlobalSession();
    if (!session || !session->session_dir || !*session->session_dir) return 0;
    Clean_Session_Directory(session->session_dir);
    // rmdir removes only an empty directory, so a file of another type keeps it in place.
    // session_dir is not cleared; sessionDirectoryExists later notices that the directory is gone.
    rmdir(session->session_dir);
    return 0;
}

// Removes the files of utterance `n`, one per type. Types without a file are no error, as the
// result of remove is not looked at.
int Erase_Recognition_Files(int n)
{
    Session* session = getGlobalSession();
    if (!session) return 0;
    for (const char* suffix : kRecognitionSuffixes)
        if (const char* name = session->Recognition(suffix, n, nullptr)) std::remove(name);
    return 0;
}

int Erase_Enrollment_Files(int n)
{
    Session* session = getGlobalSession();
    if (!session) return 0;
    for (const char* suffix : kEnrollmentSuffixes)
        if (const char* name = session->Enrollment(suffix, n)) std::remove(name);
    return 0;
}

// Makes the training directory, then user, enrollment and, for kind 4, `number` below it, and in
// the last of these "cep", "bsf" and "tag". The session, if there is one, is given the three
// paths. The first failure answers -1; directories made before it stay.
int Make_Enroll_Directory(const char* user, const char* enrollment, int kind, const char* number)
{
    Corvane::Sequence(Corvane::Trace, 3, "Make_Enroll_Directory", 0);
    const char* routine = "Make_Enroll_Directory";
    const char* trn = orEmpty(wsi_parms.trn_dir);
    char path[WSUTIL_PATH_SIZE];
    // Works on the shared buffer `path`, so each step formats its name there first. `fits` is
    // tested before `make`, so a cut name is never created.
    auto make = [&](const char* what) {
        if (makeDirectory(path)) return true;
        directoryFailure(routine, what, path);
        return false;
    };
    auto fits = [&](int n) { return n >= 0 && static_cast<size_t>(n) < sizeof(path); };
    // `number` matters for kind 4 alone and may be null for the others.
    if (!Valid_Id(user) || !Valid_Id(enrollment) || (kind == 4 && !Valid_Id(number))) {
        errno = EINVAL;
        std::snprintf(path, sizeof(path), "%s", trn);
        directoryFailure(routine, "Unable to create enroll directory", path);
        return -1;
    }
    std::snprintf(path, sizeof(path), "%s", trn);
    if (!*trn || !make("Unable to create $SPCH_TRN directory")) return -1;
    if (!fits(std::snprintf(path, sizeof(path), "%s/%s", trn, user)) ||
        !make("Unable to create enroll directory"))
        return -1;
    if (!fits(std::snprintf(path, sizeof(path), "%s/%s/%s", trn, user, enrollment)) ||
        !make("Unable to create enroll directory"))
        return -1;
    if (kind == 4 &&
        (!fits(std::snprintf(path, sizeof(path), "%s/%s/%s/%s", trn, user, enrollment, number)) ||
         !make("Unable to create enroll directory")))
        return -1;
    // Copied because the loop writes each subdirectory's name into `path`.
    std::string base = path;
    Session* session = getGlobalSession();
    const char* subs[] = {"cep", "bsf", "tag"};
    const char* whats[] = {"Unable to create cep directory", "Unable to create bsf directory",
                           "Unable to create tag directory"};
    for (int i = 0; i < 3; ++i) {
        if (!fits(std::snprintf(path, sizeof(path), "%s/%s", base.c_str(), subs[i])) ||
            !make(whats[i]))
            return -1;
        if (!session) continue;
        // `path` is overwritten on the next turn and gone on return, so the session must hold what
        // Store_String answers and not the buffer itself.
        char* stored = session->Store_String(path);
        if (i == 0) session->cep_dir = stored;
        if (i == 1) session->bsf_dir = stored;
        if (i == 2) session->tag_dir = stored;
    }
    return 0;
}

// Finds the first user in the list's order that has a default enrollment. SM_RC_BAD_USERID when
// there is none; `user` is then left unchanged.
int Find_Default_Userid(char* user, size_t size)
{
    Corvane::Sequence(Corvane::Trace, 3, "Find_Default_Userid", 0);
    static bool first_time = true;
    static StrLst id_list;
    static StrLst name_list;
    static StrLst desc_list;
    if (first_time) {
        if (id_list.Initialize(10, 40) != 0 || name_list.Initialize(10, 80) != 0 ||
            desc_list.Initialize(10, 100) != 0)
            return SM_RC_SERVER_MALLOC_ERROR;
        // Cleared only after all three lists are initialised, so a failed attempt is made again on
        // the next call.
        first_time = false;
    }
    Userid users;
    if (users.List(id_list, name_list, desc_list) != 0) return SM_RC_SERVER_MALLOC_ERROR;
    Defaults defaults;
    for (int i = 0; i < id_list.Size(); ++i) {
        const char* id = id_list.Member(i);
        char* enrollment = nullptr;
        if (id && defaults.Query_Enrollid(id, enrollment) == 0) {
            if (user && size > 0) std::snprintf(user, size, "%s", id);
            return 0;
        }
    }
    return SM_RC_BAD_USERID;
}

// Takes back save flags that do not go with the current audio type. Only the first three letters
// are compared, and bits are cleared, never set: flags 0xb become 0x9 for "cep" and 0x1 for "fes".
void VerifyAudioSaving()
{
    Session* session = getGlobalSession();
    if (!session) return;
    if (std::strncmp(wsi_current.audio_type, "cep", 3) == 0) session->save_flags &= ~0x2;
    if (std::strncmp(wsi_current.audio_type, "fes", 3) == 0) session->save_flags &= ~(0x2 | 0x8);
}
