// Enrollment records.
#include "enrollid.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "defaults.h"
#include "filelist.h"
#include "language.h"
#include "logfile.h"
#include "records.h"
#include "script.h"
#include "server_text.h"
#include "session.h"
#include "session_log.h"
#include "shared_file_image.h"
#include "strlst.h"
#include "sysvars.h"
#include "taskid.h"
#include "userid.h"
#include "wsi.h"

namespace {

// An alias longer than 21 characters is cut by this size, one byte being the terminator.
const int kAliasBuffer = 22;

// Map_To_Edes_File answers in edesName and Map_To_Trn_File in pathName. Both are shared by every
// Enrollid and overwritten by the next call, so a method that needs a path for longer copies it
// into a local buffer first. Having two buffers lets a record path and a training path be held at
// once.
char edesName[kPathBuffer];
char pathName[kPathBuffer];
// One buffer for each text query, so the answers of different queries stay valid side by side; a
// second call of the same query, on whatever Enrollid, overwrites the first answer.
char signalNoiseValue[kValueBuffer];
char scriptValue[kValueBuffer];
char enrollLanguage[kValueBuffer];
char enrollDescription[kValueBuffer];
char enrollAlphabet[kValueBuffer];
char enrollInfo[kValueBuffer];
char aliasValue[kAliasBuffer];

// Attempts of rule R.
const int kRetriedAttempts = 3;
// In microseconds, so one second. Three attempts have two pauses between them: a missing record
// costs about two seconds before it is given up.
const unsigned int kRetryPause = 1000000;
// Signal_Noise holds at most this many characters.
const int kSignalNoiseMost = 79;

// Sets open the record for update, written back through "<record>~".
const int kUpdateMode = STANZA_MODE_TEMPFILE | O_RDWR;

// Indexed by the ENROLL_ status number. Slot 0 is null and must never reach strcmp or Set, which
// is why the loops start at ENROLL_RECORDING and the setters check the range before they index.
const char* const kStatusWords[] = {nullptr, "Recording", "Training", "Failed", "Complete"};

// Gives usleep, which returns an int, the signature that enrollRetryPause needs.
void pauseFor(unsigned int microseconds) { usleep(microseconds); }

// The limits handed to decimalValue are those of int, so the narrowing cast loses nothing of a
// number within them.
int readInt(const char* value) { return (int)decimalValue(value, INT_MIN, INT_MAX); }

// [Enroll] Sample_Rate, else [Info] samplingrate, else 11.
int16_t rateOf(Stanza& record)
{
    // Sample_Rate is the tag that Set_SamplingRate writes, so a rate set through this class wins
    // over the one in Info. A record with neither tag is no error: the callers simply go on with
    // 11.
    const char* value = record.Get("Enroll", "Sample_Rate");
    if (value == nullptr) value = record.Get("Info", "samplingrate");
    return value != nullptr ? (int16_t)decimalValue(value, INT16_MIN, INT16_MAX) : 11;
}

// The tag of a command time-out item; null for another item.
const char* timeoutTag(int16_t item)
{
    // The query and the set of a time-out both go through this table, so they always agree on the
    // tag. Items 37 and 38 lie between the known ones and give null, which both callers turn into
    // -1 before they touch the record.
    switch (item) {
        case 35:
            return "UnambigCmd-Timeout";
        case 36:
            return "Command-Timeout";
        case 39:
            return "Text-Timeout";
        default:
            return nullptr;
    }
}

// The tag of a rejection item; null for another item.
const char* rejectionTag(int16_t item)
{
    // Shared by Query_Rejection_Threshold and Set_Rejection_Threshold for the same reason as
    // timeoutTag: one place decides which item belongs to which tag.
    switch (item) {
        case SM_REJECTION_THRESHOLD:
            return "Rejection_Threshold";
        case SM_BACKGROUND_NOISE_REJECTION:
            return "Background_Noise_Rejection";
        default:
            return nullptr;
    }
}

}  // namespace

// Persistent_Open_File waits through this pointer and not through usleep directly, so the wait can
// be replaced, for example by a function that returns at once.
void (*enrollRetryPause)(unsigned int microseconds) = pauseFor;

// --- paths -------------------------------------------------------------------

int Enrollid::Map_To_Edes_File(const char* user, const char* enroll, char*& out)
{
    // The answer and its buffer are cleared before any check, so a failed call cannot leave the
    // path of an earlier enrollment behind.
    out = nullptr;
    edesName[0] = '\0';
    Userid users;
    char* dir;
    // The enrollment name is checked before it becomes part of a path; the user name is left to
    // Map_To_Directory, whose refusal also ends here.
    if (!isEntryName(enroll) || users.Map_To_Directory(user, dir) != 0) return -1;
    // With directory "/u/a" and enrollment "e1" the answer is "/u/a/e1.eid".
    if (!formatPath(edesName, sizeof(edesName), "%s/%s.eid", dir, enroll)) return -1;
    out = edesName;
    return 0;
}

// Finds the training-status file, which lies under the SPCH_USERS root and not in the directory
// that Userid answers. Userid takes no part, so the user name has to pass isEntryName here as
// well. With root "/s", user "u1" and enrollment "e1" the answer is "/s/u1/e1.sta"; an unset or
// empty root gives -1.
int Enrollid::Map_To_Trn_File(const char* user, const char* enroll, char*& out)
{
    out = nullptr;
    pathName[0] = '\0';
    const char* root = sysvget(SPCH_USERS);
    if (root == nullptr || *root == '\0' || !isEntryName(user) || !isEntryName(enroll)) return -1;
    if (!formatPath(pathName, sizeof(pathName), "%s/%s/%s.sta", root, user, enroll)) return -1;
    out = pathName;
    return 0;
}

// A name that cannot be mapped counts as an enrollment that is not there. stat follows links, so a
// link whose target is gone gives 0 too.
int Enrollid::Exists(const char* user, const char* enroll)
{
    char* path;
    if (Map_To_Edes_File(user, enroll, path) != 0) return 0;
    struct stat status;
    return stat(path, &status) == 0 ? 1 : 0;
}

// Common start of the methods that take a user and an enrollment: on failure the message is
// already logged, with the enrollment name since there is no path, and the caller only picks its
// return code. The path points into the shared edesName.
bool Enrollid::recordPath(const char* user, const char* enroll, const char* routine, char*& path)
{
    if (Map_To_Edes_File(user, enroll, path) == 0) return true;
    fileOpenMessage(routine, enroll);
    return false;
}

// --- opening -----------------------------------------------------------------

int Enrollid::Persistent_Open_File(Stanza& file, const char* path, int mode, int, int attempts)
{
    // Opens any Stanza, the object's own or a local one for a training file. A count below 1 still
    // gives one attempt. With three attempts and a file that stays missing the order is try,
    // pause, try, pause, try; the fourth parameter is not used.
    if (attempts < 1) attempts = 1;
    bool opened = false;
    for (int attempt = 1;; ++attempt) {
        if (file.open(path, mode) == 0) {
            opened = true;
            break;
        }
        // Only a record that is missing can come (a training program
        // replacing it); one that is no regular file, cannot be read or is
        // locked by another is answered at once: the server's one thread
        // never waits for it.
        if (attempt >= attempts || file.OpenError() != ENOENT) {
            // From here on the variable holds the attempts really made, which is what the trace
            // line below reports: 1 for a locked record even when three were allowed.
            attempts = attempt;
            break;
        }
        enrollRetryPause(kRetryPause);
    }
    // held_ and heldMode_ describe the object's own stanza only. Opening a training file through a
    // local Stanza must not change them, or openOnce and openRetried would misjudge whether the
    // record is held.
    if (&file == &stanza) {
        held_ = opened;
        heldMode_ = mode;
    }
    if (opened) return 0;
    // Only a trace is written here; the user-visible message is left to the callers, since List
    // passes over some records that do not open.
    engineTrace("    %-24s %s %s %s %d %s.\n", "Enrollid::Persistent_Open_File: Warning!",
                "Failed to open stanza file", escape_log_controls(path).c_str(), "after", attempts,
                "attempts");
    return RECORD_NOT_OPENED;
}

// Unlike openOnce, this opens a kept record again, so the query reads what the file holds now. The
// caller's mode is then replaced: a record kept with O_RDWR, O_CREAT and O_TRUNC is reopened with
// O_RDWR alone, and a query passing 0 does not turn a record held for update into one held for
// reading.
int Enrollid::openRetried(const char* path, int mode, const char* routine)
{
    // A kept record is opened anew in the mode it was kept in, never
    // created or emptied again.
    if (keep_open && held_ && stanza.Path() != nullptr && std::strcmp(stanza.Path(), path) == 0)
        mode = heldMode_ & ~(O_CREAT | O_TRUNC | O_EXCL);
    if (Persistent_Open_File(stanza, path, mode, 0, kRetriedAttempts) == 0) return 0;
    fileOpenMessage(routine, path);
    return RECORD_NOT_OPENED;
}

// One attempt, no waiting. When the kept record is the one asked for, nothing is opened and the
// given mode is ignored, so the record stays in the mode that Open chose. Another path goes to the
// same stanza and changes what held_ stands for.
int Enrollid::openOnce(const char* path, int mode, const char* routine)
{
    if (keep_open && held_ && stanza.Path() != nullptr && std::strcmp(stanza.Path(), path) == 0)
        return 0;
    held_ = stanza.open(path, mode) == 0;
    heldMode_ = mode;
    if (held_) return 0;
    fileOpenMessage(routine, path);
    return RECORD_NOT_OPENED;
}

// Ends an operation without ending a kept session. While keep_open is set this does nothing and
// answers 0, so a set then reports only whether the value was taken; whether the file could be
// written shows in the result of Close.
int Enrollid::release()
{
    if (keep_open) return 0;
    held_ = false;
    return stanza.close();
}

// Starts a kept session: later calls for the same record share this opening until Close. keep_open
// is cleared first and set only after success, so a failed Open leaves the object in its
// one-opening-per-call mode.
int Enrollid::Open(const char* user, const char* enroll, int mode, int attempts)
{
    keep_open = 0;
    char* path;
    if (!recordPath(user, enroll, "Enrollid::Open", path)) return RECORD_NOT_OPENED;
    if (Persistent_Open_File(stanza, path, mode, 0, attempts) != 0) {
        fileOpenMessage("Enrollid::Open", path);
        return RECORD_NOT_OPENED;
    }
    keep_open = 1;
    return 0;
}

// Ends the session that Open began. The flag has to go before the next operation, or release()
// would leave that record open too. The result is that of the final close, so this is where a
// caller learns whether its changes were written.
int Enrollid::Close()
{
    keep_open = 0;
    held_ = false;
    return stanza.close();
}

// --- the query and set family ------------------------------------------------

int Enrollid::queryText(const char* user, const char* enroll, bool retried, const char* stanza_name,
                        const char* tag, char* buffer, size_t size, char*& out, const char* routine)
{
    // The buffer is emptied and handed out before anything can fail, so the caller gets a
    // readable, empty text with every error code.
    buffer[0] = '\0';
    out = buffer;
    char* path;
    if (!recordPath(user, enroll, routine, path)) return RECORD_NOT_OPENED;
    // The caller chooses between waiting for a record that is briefly missing and answering after
    // one attempt.
    int opened = retried ? openRetried(path, 0, routine) : openOnce(path, 0, routine);
    if (opened != 0) return opened;
    const char* value = stanza.Get(stanza_name, tag);
    // The copy is taken before release() closes the record; after that, value is only compared
    // with null to tell a missing tag (-1) from a found one (0).
    copyValue(buffer, size, value);
    release();
    return value != nullptr ? 0 : -1;
}

// Numeric counterpart of queryText. The output is written only when the tag exists, so the default
// that a caller puts there first survives every failure. The code for a record that does not open
// is the caller's choice: with -1 it cannot be told from a missing tag.
int Enrollid::queryNumber(const char* user, const char* enroll, bool retried, int unopened,
                          const char* stanza_name, const char* tag, int& out, const char* routine)
{
    char* path;
    if (!recordPath(user, enroll, routine, path)) return unopened;
    int opened = retried ? openRetried(path, 0, routine) : openOnce(path, 0, routine);
    if (opened != 0) return unopened;
    const char* value = stanza.Get(stanza_name, tag);
    if (value != nullptr) out = readInt(value);
    release();
    return value != nullptr ? 0 : -1;
}

// Every single-value set ends here: one opening for update, one Set, one release. The record is
// released even when Set fails, and both results must be 0 for success. In a kept session
// release() answers 0 without writing, so several sets can be gathered and written by one Close.
int Enrollid::setValue(const char* user, const char* enroll, const char* stanza_name,
                       const char* tag, const char* value, const char* routine)
{
    char* path;
    if (!recordPath(user, enroll, routine, path)) return RECORD_NOT_OPENED;
    if (openOnce(path, kUpdateMode, routine) != 0) return RECORD_NOT_OPENED;
    int changed = stanza.Set(stanza_name, tag, value);
    int written = release();
    return changed == 0 && written == 0 ? 0 : RECORD_NOT_WRITTEN;
}

// The longest int, "-2147483648", takes 11 characters and a terminator, so 16 bytes hold any
// value.
int Enrollid::setNumber(const char* user, const char* enroll, const char* stanza_name,
                        const char* tag, int value, const char* routine)
{
    char text[16];
    std::snprintf(text, sizeof(text), "%d", value);
    return setValue(user, enroll, stanza_name, tag, text, routine);
}

// Takes the path of the record itself, so Query_Info can pass the one it has open. The rate is 11
// when the record cannot be opened and also when it has no rate tag; only the return value tells
// the two apart.
int Enrollid::Query_SamplingRate(const char* path, int16_t& rate)
{
    rate = 11;
    if (path == nullptr) path = "";
    if (openRetried(path, 0, "Enrollid::Query_SamplingRate") != 0) return RECORD_NOT_OPENED;
    rate = rateOf(stanza);
    release();
    return 0;
}

int Enrollid::Query_SignalNoise(const char* user, const char* enroll, char*& out)
{
    return queryText(user, enroll, false, "Enroll", "Signal_Noise", signalNoiseValue,
                     sizeof(signalNoiseValue), out, "Enrollid::Query_SignalNoise");
}

int Enrollid::Query_Language(const char* user, const char* enroll, char*& out)
{
    return queryText(user, enroll, true, "Enroll", "Language", enrollLanguage,
                     sizeof(enrollLanguage), out, "Enrollid::Query_Language");
}

int Enrollid::Query_Description(const char* user, const char* enroll, char*& out)
{
    return queryText(user, enroll, true, "Enroll", "Description", enrollDescription,
                     sizeof(enrollDescription), out, "Enrollid::Query_Description");
}

int Enrollid::Query_Script(const char* user, const char* enroll, char*& out)
{
    return queryText(user, enroll, true, "Enroll", "Script", scriptValue, sizeof(scriptValue), out,
                     "Enrollid::Query_Script");
}

int Enrollid::Query_Alphabet(const char* user, const char* enroll, char*& out)
{
    return queryText(user, enroll, true, "Enroll", "Alphabet", enrollAlphabet,
                     sizeof(enrollAlphabet), out, "Enrollid::Query_Alphabet");
}

// 0 stays in the output both for a record that does not open and for a missing tag; the return
// code separates them.
int Enrollid::Query_Percent(const char* user, const char* enroll, int& out)
{
    out = 0;
    return queryNumber(user, enroll, true, RECORD_NOT_OPENED, "Status", "Percent", out,
                       "Enrollid::Query_Percent");
}

// Both failures answer -1 here and leave 3 in the output, so a caller that ignores the result
// works on with 3.
int Enrollid::Query_Optimize(const char* user, const char* enroll, int& out)
{
    out = 3;
    return queryNumber(user, enroll, false, -1, "Enroll", "Optimize", out,
                       "Enrollid::Query_Optimize");
}

// An item without a tag ends here with -1, before any file is opened. The output is then -1 as
// well, as it is for a record that lacks the tag.
int Enrollid::Query_Command_Timeout(const char* user, const char* enroll, int16_t item, int& out)
{
    out = -1;
    const char* tag = timeoutTag(item);
    if (tag == nullptr) return -1;
    return queryNumber(user, enroll, false, -1, "Enroll", tag, out,
                       "Enrollid::Query_Command_Timeout");
}

// The output starts at 5 and keeps it on every failure, including an item that has no tag.
int Enrollid::Query_Rejection_Threshold(const char* user, const char* enroll, int16_t item,
                                        int& out)
{
    out = 5;
    const char* tag = rejectionTag(item);
    if (tag == nullptr) return -1;
    return queryNumber(user, enroll, true, RECORD_NOT_OPENED, "Enroll", tag, out,
                       "Enrollid::Query_Rejection_Threshold");
}

// The stanza is the caller's choice. Query_Info looks for the same tag in a stanza named by
// acoustic id and rate, and takes a number above 0 as trained.
int Enrollid::Query_Processed(const char* user, const char* enroll, const char* stanza_name,
                              int& out)
{
    out = 0;
    return queryNumber(user, enroll, true, RECORD_NOT_OPENED, stanza_name, "Processed", out,
                       "Enrollid::Query_Processed");
}

int Enrollid::Query_Cluster(const char* user, const char* enroll, const char* stanza_name, int& out)
{
    out = 0;
    return queryNumber(user, enroll, false, RECORD_NOT_OPENED, stanza_name, "Cluster", out,
                       "Enrollid::Query_Cluster");
}

// There are three outcomes once the record is open: a known word gives its number and 0; a missing
// word gives ENROLL_STATUS_UNKNOWN and -1; a word not in the table gives -1 in both. When the
// record cannot be opened the output is left as the caller had it.
int Enrollid::Query_Status(const char* user, const char* enroll, int& out, const char* stanza_name)
{
    const char* routine = "Enrollid::Query_Status";
    char* path;
    if (!recordPath(user, enroll, routine, path)) return RECORD_NOT_OPENED;
    if (openRetried(path, 0, routine) != 0) return RECORD_NOT_OPENED;
    const char* word = stanza.Get(stanza_name, "Enrollment");
    int result = -1;
    if (word == nullptr) {
        out = ENROLL_STATUS_UNKNOWN;
    } else {
        out = -1;
        // The comparison is exact, case included: "Failed" stands in slot 3 and gives 3, while
        // "failed" matches nothing.
        for (int status = ENROLL_RECORDING; status <= ENROLL_COMPLETE; ++status) {
            if (std::strcmp(word, kStatusWords[status]) == 0) {
                out = status;
                result = 0;
            }
        }
    }
    release();
    return result;
}

// The text "1" goes out first, so a caller has a version even when the record is missing or has no
// such tag; Create and Remove use the same default. A null output makes this a plain test for the
// tag. A missing tag answers -2 here, not the -1 of the other queries.
int Enrollid::Query_Version(const char* user, const char* enroll, char* out, size_t size,
                            const char* stanza_name)
{
    const char* routine = "Enrollid::Query_Version";
    if (out != nullptr) copyValue(out, size, "1");
    char* path;
    if (!recordPath(user, enroll, routine, path)) return RECORD_NOT_OPENED;
    if (openOnce(path, 0, routine) != 0) return RECORD_NOT_OPENED;
    const char* value = stanza.Get(stanza_name, "Version");
    if (value != nullptr && out != nullptr) copyValue(out, size, value);
    release();
    return value != nullptr ? 0 : -2;
}

// Works on a path and not on a user and enrollment, with a single attempt at opening.
int Enrollid::Query_AliasName(const char* path, const char* stanza_name, char*& out)
{
    aliasValue[0] = '\0';
    out = aliasValue;
    if (path == nullptr) path = "";
    if (openOnce(path, 0, "Enrollid::Query_AliasName") != 0) return RECORD_NOT_OPENED;
    const char* value = stanza.Get(stanza_name, "AliasName");
    copyValue(aliasValue, sizeof(aliasValue), value);
    release();
    return value != nullptr ? 0 : -1;
}

// Stores at most the first 79 characters of the given length. A length of 200 is cut to 79; a
// negative length or a null text stores an empty value. With length 3 and the characters "a", line
// feed, "b", only "a" is stored.
int Enrollid::Set_SignalNoise(const char* user, const char* enroll, int16_t length,
                              const char* text)
{
    char value[kSignalNoiseMost + 1];
    // The smaller of the two limits keeps n at 79 or below, so the terminator lands within value.
    int most = length < kSignalNoiseMost ? length : kSignalNoiseMost;
    int n = 0;
    // The value is one line of the record: it ends at the first line break,
    // so that a client's bytes cannot start tags or stanzas of their own.
    if (text != nullptr)
        while (n < most && text[n] != '\0' && text[n] != '\n' && text[n] != '\r') {
            value[n] = text[n];
            ++n;
        }
    value[n] = '\0';
    return setValue(user, enroll, "Enroll", "Signal_Noise", value, "Enrollid::Set_SignalNoise");
}

// Written to the tag that rateOf reads first, so the new rate takes effect whatever samplingrate
// in Info says.
int Enrollid::Set_SamplingRate(const char* user, const char* enroll, int16_t rate)
{
    return setNumber(user, enroll, "Enroll", "Sample_Rate", rate, "Enrollid::Set_SamplingRate");
}

int Enrollid::Set_Optimize(const char* user, const char* enroll, int value)
{
    return setNumber(user, enroll, "Enroll", "Optimize", value, "Enrollid::Set_Optimize");
}

// An unknown item answers -1 without opening the record, so nothing is locked or rewritten for it.
int Enrollid::Set_Command_Timeout(const char* user, const char* enroll, int16_t item, int value)
{
    const char* tag = timeoutTag(item);
    if (tag == nullptr) return -1;
    return setNumber(user, enroll, "Enroll", tag, value, "Enrollid::Set_Command_Timeout");
}

int Enrollid::Set_Rejection_Threshold(const char* user, const char* enroll, int16_t item, int value)
{
    const char* tag = rejectionTag(item);
    if (tag == nullptr) return -1;
    return setNumber(user, enroll, "Enroll", tag, value, "Enrollid::Set_Rejection_Threshold");
}

int Enrollid::Set_Processed(const char* user, const char* enroll, const char* stanza_name,
                            int value)
{
    return setNumber(user, enroll, stanza_name, "Processed", value, "Enrollid::Set_Processed");
}

// The range check has to come before the table is indexed: it keeps out slot 0, which is null, and
// numbers past the last word.
int Enrollid::Set_Status(const char* user, const char* enroll, int status, const char* stanza_name)
{
    if (status < ENROLL_RECORDING || status > ENROLL_COMPLETE) return -1;
    return setValue(user, enroll, stanza_name, "Enrollment", kStatusWords[status],
                    "Enrollid::Set_Status");
}

// This and the three sets that follow pass their text on unchanged; the work and the return codes
// are those of setValue.
int Enrollid::Set_Script(const char* user, const char* enroll, const char* text)
{
    return setValue(user, enroll, "Enroll", "Script", text, "Enrollid::Set_Script");
}

int Enrollid::Set_Language(const char* user, const char* enroll, const char* text)
{
    return setValue(user, enroll, "Enroll", "Language", text, "Enrollid::Set_Language");
}

int Enrollid::Set_Description(const char* user, const char* enroll, const char* text)
{
    return setValue(user, enroll, "Enroll", "Description", text, "Enrollid::Set_Description");
}

int Enrollid::Set_Alphabet(const char* user, const char* enroll, const char* text)
{
    return setValue(user, enroll, "Enroll", "Alphabet", text, "Enrollid::Set_Alphabet");
}

// --- the others --------------------------------------------------------------

int Enrollid::Displayable(const char* user, const char* enroll)
{
    // A record that cannot be opened counts as not displayable. Once it is open, only the exact
    // value "False" hides it: a missing tag, or any other text, shows the enrollment. List applies
    // the same test.
    const char* routine = "Enrollid::Displayable";
    char* path;
    if (!recordPath(user, enroll, routine, path)) return 0;
    if (openOnce(path, 0, routine) != 0) return 0;
    const char* display = stanza.Get("Enroll", "Display");
    int shown = display != nullptr && std::strcmp(display, "False") == 0 ? 0 : 1;
    release();
    return shown;
}

// Answers from two sources. An ordinary item is read from the Info stanza. "sm_user_trained" is
// not stored at all but worked out: find the task, read the record's language and rate, ask Taskid
// for the acoustic id, then see whether the record has been processed for that id and rate.
int Enrollid::Query_Info(const char* user, const char* enroll, const char* item, char*& out)
{
    const char* routine = "Enrollid::Query_Info";
    enrollInfo[0] = '\0';
    out = enrollInfo;
    if (item == nullptr || std::strcmp(item, "sm_user_trained") != 0) {
        char* path;
        if (!recordPath(user, enroll, routine, path)) return RECORD_NOT_OPENED;
        if (openRetried(path, 0, routine) != 0) return RECORD_NOT_OPENED;
        const char* value = stanza.Get("Info", item);
        copyValue(enrollInfo, sizeof(enrollInfo), value);
        release();
        return value != nullptr ? 0 : -1;
    }

    // The task: the session's while a recognizer is initialised, else the
    // user's default.
    char task[kValueBuffer];
    // A session without a task gives -1; the user's default is not tried in its place.
    if (wsi_status.init_state == 2 || wsi_status.init_state == 3) {
        Session* session = getGlobalSession();
        if (session == nullptr || session->taskid == nullptr || *session->taskid == '\0') return -1;
        copyValue(task, sizeof(task), session->taskid);
    } else {
        // Defaults answers in a buffer shared by all its objects, so the task is copied out before
        // anything else can ask for a default.
        Defaults defaults;
        char* taskid;
        if (defaults.Query_Taskid(user, taskid) != 0) return -1;
        copyValue(task, sizeof(task), taskid);
    }

    char record[kPathBuffer];
    char* path;
    if (!recordPath(user, enroll, routine, path)) return -1;
    // The path lies in the shared buffer that Query_Language fills again below, so the later calls
    // work from this copy.
    copyValue(record, sizeof(record), path);
    if (openRetried(record, 0, routine) != 0) return -1;
    // The record stays open for the reads that follow.
    int kept = keep_open;
    // With the flag set, release() inside the two queries leaves the record open, and the path
    // comparison in openRetried recognises it. The caller's own flag is put back afterwards, so
    // the last release() closes the record unless the caller had asked to keep it.
    keep_open = 1;
    char language[kValueBuffer] = "";
    char* text;
    if (Query_Language(user, enroll, text) == 0) copyValue(language, sizeof(language), text);
    int16_t rate = 11;
    Query_SamplingRate(record, rate);
    keep_open = kept;

    // Trained for the task's acoustic id at this rate: "<id><rate>" has a
    // Processed above 0.  A task whose record cannot be read has no
    // acoustic id, and the enrollment counts as not trained for it.
    bool trained = false;
    // Two steps, in this order: the language gives the task directory, and the task within it
    // gives the acoustic id. If either fails, trained stays false and the call still succeeds.
    Taskid tasks;
    char* dir;
    char* aid;
    if (tasks.Map_To_Directory(language, dir, 0) == 0 &&
        tasks.Query_AcousticID(task, dir, aid) == 0) {
        char name[kValueBuffer + 8];
        // The rate is part of the name, so training at one rate does not count for another: id
        // "ab" at rate 11 is looked up as "ab11". A Processed of 3 there gives TRUE; 0 or a
        // missing tag gives FALSE.
        std::snprintf(name, sizeof(name), "%s%hd", aid, rate);
        const char* processed = stanza.Get(name, "Processed");
        trained = processed != nullptr && readInt(processed) > 0;
    }
    copyValue(enrollInfo, sizeof(enrollInfo), trained ? "TRUE" : "FALSE");
    release();
    return 0;
}

// Passes on the result of setValue, except that a failed write becomes -1.
int Enrollid::Set_Info(const char* user, const char* enroll, const char* item, const char* value)
{
    int result = setValue(user, enroll, "Info", item, value, "Enrollid::Set_Info");
    return result == RECORD_NOT_WRITTEN ? -1 : result;
}

// Marks the training-status file, not the enrollment record. A Stanza of its own is used, so a
// record kept open by this object is left alone. There is one attempt at opening: without a status
// file there is nothing to mark, and the caller gets RECORD_NOT_OPENED.
int Enrollid::Set_Cancel_Training(const char* user, const char* enroll)
{
    const char* routine = "Enrollid::Set_Cancel_Training";
    char* path;
    if (Map_To_Trn_File(user, enroll, path) != 0) {
        fileOpenMessage(routine, enroll);
        return RECORD_NOT_OPENED;
    }
    Stanza status(routine);
    if (status.open(path, 1) != 0) {
        fileOpenMessage(routine, path);
        return RECORD_NOT_OPENED;
    }
    int changed = status.Set("Status", "Train Pgm State", "Cancelled");
    int written = status.close();
    return changed == 0 && written == 0 ? 0 : RECORD_NOT_WRITTEN;
}

// --- creation, removal, listing and per-script training status ---------------

namespace {

// Listing statuses.
const int kListRecording = 106;
// List answers with these numbers, which are not the ENROLL_ values that Query_Status gives; the
// two sets must not be mixed.
const int kListTraining = 107;
const int kListFailed = 108;
const int kListComplete = 109;
// Also the answer when a training-status file cannot be opened, or when a finished result could
// not be taken over into the record.
const int kListUnknown = 110;

// The acoustic-id stanza name and the extension pattern of Remove hold
// nine characters each.
const int kNameBuffer = 10;
// Versions of a user's enrollments.
const int kVersions = 99;

const char kMsgDelete[] = "DRQAE0085W: %s %s: Failed to delete file '%s'.";
const char kMsgNoLanguage[] =
    "DRQAE0086W: %s %s: No language specified in enrollid '%s' for userid '%s'.";

void deleteMessage(const char* routine, const char* path)
{
    // Arguments go in pairs, a kind and then the value, closed by 0. The pairs must follow the
    // order of the "%s" in the text: log id, routine, file.
    LoggerP->Message(50, kMsgDelete, LOG_ARG_TEXT, SessionLog::getLogId(sessionState), LOG_ARG_TEXT,
                     routine, LOG_ARG_TEXT, LoggerP->filename_to_utf8(path), 0);
}

void noLanguageMessage(const char* routine, const char* record, const char* user)
{
    char file[kPathBuffer];
    // The converted name is copied before the other arguments of the message are gathered.
    copyValue(file, sizeof(file), LoggerP->filename_to_utf8(record));
    LoggerP->Message(51, kMsgNoLanguage, LOG_ARG_TEXT, SessionLog::getLogId(sessionState),
                     LOG_ARG_TEXT, routine, LOG_ARG_TEXT, file, LOG_ARG_TEXT, user, 0);
}

// Logs and gives the code in one step, so a caller can write it as its return statement. The list
// name serves only the log.
int enrollListFull(const char* routine, const char* list)
{
    storageMessage(routine, list);
    return RECORD_LIST_FULL;
}

// Deletes a file; a file that is not there counts as deleted.  Never
// removes a directory.
bool removeFile(const char* path) { return unlink(path) == 0 || errno == ENOENT; }

// The extension (from the first ".") of a template file: a name whose part
// up to its first "." is "enrollid" or a leading part of it; null for
// another name.
const char* templateExtension(const char* name)
{
    // "enrollid.eid" and "e.eid" both give ".eid", and "enr.a.b" gives ".a.b". "enrollids.eid"
    // gives null because its first part has nine characters, one too many, and ".eid" gives null
    // because that part is empty. The answer points into name and lives no longer than it does.
    const char* dot = std::strchr(name, '.');
    if (dot == nullptr || dot == name) return nullptr;
    size_t n = (size_t)(dot - name);
    return n <= std::strlen("enrollid") && std::strncmp(name, "enrollid", n) == 0 ? dot : nullptr;
}

// Writes everything of `data` to fd.
bool writeAllTemplate(int fd, const char* data, size_t size)
{
    // write may take fewer bytes than offered, so the loop goes on from where it stopped. An
    // interrupted call is repeated; a result of 0 counts as failure, since repeating it might
    // never end.
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= (size_t)n;
    }
    return true;
}

// Copies the regular file `source` with its permissions and times to
// `temp`, a new file (whatever stood at that name is removed first, never
// written through).  A copy that cannot be made whole leaves no file at
// `temp`.
bool copyTemplateFile(const char* source, const char* temp)
{
    int in = open_regular_file(source, O_RDONLY);
    if (in < 0) return false;
    // The check is made on the open descriptor, so the file examined is the very one that is read,
    // and its mode and times can be used for the copy further down.
    struct stat status;
    if (fstat(in, &status) != 0 || !S_ISREG(status.st_mode) ||
        (unlink(temp) != 0 && errno != ENOENT)) {
        close(in);
        return false;
    }
    // O_EXCL makes the call fail if something appeared at the name after the unlink, instead of
    // writing into it. The copy is readable by its owner alone until it is complete and takes the
    // template's permissions.
    int out = open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        close(in);
        return false;
    }
    bool whole = true;
    char buffer[16384];
    for (;;) {
        ssize_t n = read(in, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) whole = false;
        // Three ways out: n is 0 at the end of the file with whole still true; n is negative and
        // whole was just cleared; or the write failed and the assignment clears it. The write is
        // not reached unless n is above 0.
        if (n <= 0 || !(whole = writeAllTemplate(out, buffer, (size_t)n))) break;
    }
    close(in);
    // The times are set after the last write, which would otherwise replace the modification time.
    // Masking with 0777 drops the set-id and sticky bits of the source.
    const struct timespec times[2] = {status.st_atim, status.st_mtim};
    whole = whole && fchmod(out, status.st_mode & 0777) == 0 && futimens(out, times) == 0;
    // close stands on the left so that it runs even when the copy has already failed. Its result
    // counts, because some write errors show only at closing.
    whole = close(out) == 0 && whole;
    if (whole) return true;
    unlink(temp);
    return false;
}

// A file of a new enrollment, made whole beside its place before it takes
// its name.
struct StagedFile {
    std::string temp;    // "<target>~"
    std::string target;  // the name it takes
    // Decides two things in Create: such a file may replace one already there, and it takes its
    // name after the user's general files.
    bool isTemplate;     // a file of the enrollment itself
};

// "script.<script>" in lower case; false for a script name that is empty
// or holds a control character (it would break the record's lines).
bool scriptStanza(const char* script, std::string& name)
{
    // "Intro-A" gives "script.intro-a". Bytes from 0x80 up are kept as they are, so the letters of
    // a UTF-8 name are not damaged. On false, name may hold a partly built text and must not be
    // used.
    if (script == nullptr || *script == '\0') return false;
    name = "script.";
    for (const char* c = script; *c != '\0'; ++c) {
        unsigned char byte = (unsigned char)*c;
        if (byte < 0x20 || byte == 0x7f) return false;
        name += (char)(byte < 0x80 ? std::tolower(byte) : byte);
    }
    return true;
}

// Follows the same letter rule as scriptStanza, so Convert_to_SIP arrives at the stanza names
// under which Set_Script_Status stored its values.
std::string lowerCase(const char* text)
{
    std::string out(text);
    for (char& c : out)
        if ((unsigned char)c < 0x80) c = (char)std::tolower((unsigned char)c);
    return out;
}

// Limited to 16 bits because the percentages of List travel in a ShortLst.
int16_t percentOf(const char* text) { return (int16_t)decimalValue(text, INT16_MIN, INT16_MAX); }

// Whether the recorded training process still runs.
bool trainingRunning() { return Training_Is_Running(nullptr) != 0; }

}  // namespace

// Signal 0 delivers nothing and only asks whether the process could be signalled. The test for 0
// must come first: kill with process id 0 addresses the caller's own group and would succeed with
// no training recorded.
int Training_Is_Running(const char* /*unused*/)
{
    return wsi_parms.training_pid != 0 && kill(wsi_parms.training_pid, 0) == 0 ? 1 : 0;
}

// Works in stages: resolve the directories, lock a record that is already there, copy the
// templates to names ending in "~", number the new record in its copy, and rename everything into
// place. Up to the renaming, no file under its final name is touched.
int Enrollid::Create(const char* user, const char* enroll, const char* language)
{
    const char* routine = "Enrollid::Create";
    char userDir[kPathBuffer];
    char record[kPathBuffer];
    Userid users;
    char* dir;
    // The directory is copied into userDir because dir is used again below for the template
    // directory.
    if (!isEntryName(enroll) || users.Map_To_Directory(user, dir) != 0 ||
        !formatPath(userDir, sizeof(userDir), "%s", dir) ||
        !formatPath(record, sizeof(record), "%s/%s.eid", userDir, enroll)) {
        fileOpenMessage(routine, enroll ? enroll : "");
        return RECORD_NOT_OPENED;
    }

    char templateDir[kPathBuffer] = "";
    Language languages;
    FileList templates(routine);
    // The three steps depend on one another and stop at the first failure; an unknown language
    // therefore gives the same RECORD_LIST_FULL as a directory that cannot be listed.
    if (languages.Map_To_New_User(language, dir) != 0 ||
        !formatPath(templateDir, sizeof(templateDir), "%s", dir) ||
        templates.Open(templateDir, FILELIST_NAMES, "*") != 0)
        return enrollListFull(routine, "files");

    // An enrollment that is there already is made anew only while nobody
    // else holds its record: its update lock is held until the new files
    // have taken their names, so that another's write of the old record
    // cannot overwrite the new one, nor the new one another's changes.  A
    // record that cannot be taken for update for another reason (a link
    // out of the user directory, a record too large to read) is replaced
    // as before.
    Stanza existing(routine);
    struct stat status;
    // lstat looks at the name itself, so even a link pointing nowhere counts as an enrollment made
    // before. The flag is needed again when a renaming fails, to decide whether files already
    // placed are removed.
    const bool existed = lstat(record, &status) == 0;
    if (existed && existing.open(record, kUpdateMode) != 0 && existing.OpenError() == EWOULDBLOCK) {
        fileOpenMessage(routine, record);
        return RECORD_NOT_OPENED;
    }

    // Every file is first copied whole beside its place and the new record
    // numbered there; only then do they take their names.  A creation that
    // fails on the way removes what it staged and leaves the user
    // directory as it was: an enrollment made before keeps its files.
    std::vector<StagedFile> staged;
    // Serves every failure before the renaming starts. Results of unlink are ignored, as the
    // creation has failed already and nothing further could be done.
    auto unstage = [&staged]() {
        for (const StagedFile& file : staged)
            unlink(file.temp.c_str());
        staged.clear();
    };
    bool failed = false;
    char* name;
    // For enrollment "e1" the template "enrollid.eid" is staged as "e1.eid~" and will become
    // "e1.eid"; "words.txt" is not of the enrollment, keeps its name and is staged as
    // "words.txt~".
    while (!failed && templates.Next(name) == 0) {
        char source[kPathBuffer];
        char target[kPathBuffer];
        // One byte longer than target, for the added "~".
        char temp[kPathBuffer + 1];
        const char* extension = templateExtension(name);
        if (!formatPath(source, sizeof(source), "%s/%s", templateDir, name) ||
            !(extension ? formatPath(target, sizeof(target), "%s/%s%s", userDir, enroll, extension)
                        : formatPath(target, sizeof(target), "%s/%s", userDir, name)) ||
            !formatPath(temp, sizeof(temp), "%s~", target)) {
            failed = true;
            break;
        }
        bool there = lstat(target, &status) == 0;
        // A general file the user already has, perhaps with changes of its own, is never replaced;
        // it is copied for the first enrollment that finds it missing.
        if (extension == nullptr && there) continue;
        // A folder where a file of the enrollment goes would refuse it only
        // once others had taken their names.
        if (there && S_ISDIR(status.st_mode)) {
            failed = true;
            break;
        }
        if (!copyTemplateFile(source, temp)) {
            failed = true;
            break;
        }
        // Templates of one extension ("e.eid", "enrollid.eid") go to one
        // place: the one listed last stands, as its copy replaced the
        // earlier one's.
        bool again = false;
        for (const StagedFile& file : staged)
            again = again || file.temp == temp;
        // One entry for each staged name. A second entry would try to rename a file that the first
        // had already moved, and the creation would fail.
        if (!again) staged.push_back({temp, target, extension != nullptr});
    }
    templates.Close();

    if (!failed) {
        // The smallest version no other record of the user holds.
        bool used[kVersions + 1] = {};
        FileList records(routine);
        bool listed = records.Open(userDir, FILELIST_FULL_PATHS, "eid") == 0;
        char* path;
        while (listed && records.Next(path) == 0) {
            // The record being replaced does not count, so an enrollment made anew can get its old
            // number back. The comparison works because both paths start with the same userDir.
            if (std::strcmp(path, record) == 0) continue;
            Stanza other(routine);
            if (other.open(path, 0) != 0) continue;
            const char* text = other.Get("Enroll", "Version");
            // A record without a version counts as 1, the same default as in Query_Version.
            // Versions index the table directly, so slot 0 stays unused and the test below keeps
            // lower results out.
            long long version = text != nullptr ? decimalValue(text, 1, kVersions) : 1;
            if (version >= 1) used[version] = true;
            other.close();
        }
        if (listed) {
            // Numbered in its staged copy: the record takes its name whole.
            int version = 1;
            // With records holding 01 and 03, and one without a version, slots 1 and 3 are taken
            // and the new record gets 2, written as "02". With all of 1 to 99 taken the loop ends
            // at 100 and the creation fails.
            while (version <= kVersions && used[version])
                ++version;
            char stagedRecord[kPathBuffer + 1];
            failed = version > kVersions ||
                     !formatPath(stagedRecord, sizeof(stagedRecord), "%s~", record);
            // Without a template of the record, one made before is
            // numbered anew in a copy of its own.
            bool recordStaged = false;
            for (const StagedFile& file : staged)
                recordStaged = recordStaged || file.temp == stagedRecord;
            if (!failed && !recordStaged && existed) {
                failed = !copyTemplateFile(record, stagedRecord);
                if (!failed) staged.push_back({stagedRecord, record, true});
            }
            // The number goes into the staged copy, never into the record under its final name, so
            // no reader can meet a new record with the template's version.
            Stanza fresh(routine);
            failed = failed || fresh.open(stagedRecord, kUpdateMode) != 0;
            if (!failed) {
                char text[8];
                // Two digits, with a leading zero below 10. Remove builds its file pattern from
                // this text and its length.
                std::snprintf(text, sizeof(text), "%02d", version);
                bool set = fresh.Set("Enroll", "Version", text) == 0 &&
                           fresh.Set("Info", "Version", "10.0") == 0;
                // close comes first in the condition so that the record is closed even when a
                // value could not be set.
                failed = fresh.close() != 0 || !set;
            }
        }
    }

    // Whatever went wrong while staging, be it a path, a copy or the numbering, gives this one
    // code.
    if (failed) {
        unstage();
        return SM_RC_NO_SPACE;
    }
    // The enrollment's own files take their names last but one, the record
    // last: a record is never there without its files.
    std::stable_partition(staged.begin(), staged.end(),
                          [](const StagedFile& file) { return !file.isTemplate; });
    // Suppose the order is e1.eid, words.txt, e1.mnr. The first partition gives words.txt, e1.eid,
    // e1.mnr; this second one moves the record to the end: words.txt, e1.mnr, e1.eid. Being
    // stable, they leave the remaining files in their listed order.
    std::string recordTemp = std::string(record) + "~";
    std::stable_partition(staged.begin(), staged.end(), [&recordTemp](const StagedFile& file) {
        return file.temp != recordTemp;
    });
    std::vector<std::string> placed;
    for (size_t i = 0; i < staged.size(); ++i) {
        // Source and target are in the same directory, so rename replaces the target in one step:
        // a reader finds either the old file or the new one, never a part.
        if (rename(staged[i].temp.c_str(), staged[i].target.c_str()) == 0) {
            // Only files of the enrollment are remembered for undoing. General user files already
            // placed stay, as they are of use to other enrollments too.
            if (staged[i].isTemplate) placed.push_back(staged[i].target);
            continue;
        }
        // Starts at i and not at i + 1, because the copy whose renaming failed still lies under
        // its staged name.
        for (size_t j = i; j < staged.size(); ++j)
            unlink(staged[j].temp.c_str());
        // The record never took its name.  The files of a new enrollment
        // placed already go again; those of an enrollment made before stay
        // beside its record.
        if (existed) placed.clear();
        for (const std::string& path : placed) {
            if (!removeFile(path.c_str())) {
                deleteMessage(routine, path.c_str());
                return SM_RC_SERVER_FILE_CLOSE_ERROR;
            }
        }
        return SM_RC_NO_SPACE;
    }
    existing.close();
    // With keep_open set, the creation ends by asking for the new record for update. The result
    // does not change the answer: the enrollment is in place by now.
    if (keep_open) openOnce(record, kUpdateMode, routine);
    return 0;
}

// Reads from the record what was trained, deletes the files of those trainings, then the
// enrollment's own files. Everything it needs is read before the first deletion. A failure on the
// way leaves the record in place, so the removal can be started again.
int Enrollid::Remove(const char* user, const char* enroll)
{
    const char* routine = "Enrollid::Remove";
    char* path;
    if (!recordPath(user, enroll, routine, path)) return RECORD_NOT_OPENED;
    char record[kPathBuffer];
    copyValue(record, sizeof(record), path);
    Userid users;
    char* dir;
    char userDir[kPathBuffer];
    if (users.Map_To_Directory(user, dir) != 0 || !formatPath(userDir, sizeof(userDir), "%s", dir))
        return RECORD_NOT_OPENED;

    // A kept session would make release() do nothing and would let openOnce skip the opening, so
    // it is ended here for good.
    keep_open = 0;
    if (openOnce(record, 0, routine) != 0) return RECORD_NOT_OPENED;
    // Nothing is deleted while another holds the record for update (its
    // close would write the record of a half-removed enrollment back), and
    // nobody takes it for update until the removal is done.  A record that
    // cannot be taken for update for another reason (a link out of the
    // user directory) is removed as before.
    Stanza guard(routine);
    if (guard.open(record, kUpdateMode) != 0 && guard.OpenError() == EWOULDBLOCK) {
        release();
        fileOpenMessage(routine, record);
        return RECORD_NOT_OPENED;
    }
    // The object's stanza supplies the values while guard only holds the lock; guard stays in
    // being until the method returns, past the deletion of the record itself.
    int16_t rate = rateOf(stanza);
    const char* text = stanza.Get("Enroll", "Language");
    // Without a language the models directory, and with it the list of acoustic ids, cannot be
    // found. The method stops before anything is deleted.
    if (text == nullptr) {
        release();
        noLanguageMessage(routine, record, user);
        return SM_RC_BAD_LANGUAGE;
    }
    char language[kValueBuffer];
    copyValue(language, sizeof(language), text);
    text = stanza.Get("Enroll", "Version");
    char version[kValueBuffer];
    // Kept as text and not as a number, since "5" and "05" lead to different patterns below.
    copyValue(version, sizeof(version), text != nullptr ? text : "1");

    Language languages;
    char models[kPathBuffer] = "";
    FileList acousticIds(routine);
    if (languages.Map_To_Models(language, dir) != 0 ||
        !formatPath(models, sizeof(models), "%s", dir) ||
        acousticIds.Open(models, FILELIST_NAMES, "aid") != 0) {
        release();
        return enrollListFull(routine, "AID_files");
    }
    char* aidFile;
    while (acousticIds.Next(aidFile) == 0) {
        // Names and patterns that do not fit their tables are never formed
        // cut: such an acoustic id is passed over.
        size_t idLength = std::strcspn(aidFile, ".");
        char acoustid_name[kNameBuffer];
        // "ab.aid" at rate 11 gives "ab11", the stanza name that Query_Info also builds.
        // "abcdefgh.aid" would give ten characters, one more than fits, and is passed over.
        int n = std::snprintf(acoustid_name, sizeof(acoustid_name), "%.*s%d", (int)idLength,
                              aidFile, rate);
        if (n < 0 || n >= kNameBuffer) continue;
        const char* done = stanza.Get(acoustid_name, "Enrollment");
        // An acoustic id whose training was never completed for this enrollment is left alone.
        if (done == nullptr || std::strcmp(done, "Complete") != 0) continue;
        char suffix[kNameBuffer];
        n = std::snprintf(suffix, sizeof(suffix), std::strlen(version) == 1 ? "??%s" : "?%s",
                          version);
        if (n < 0 || n >= kNameBuffer) continue;

        FileList files(routine);
        if (files.Open(userDir, FILELIST_NAMES, suffix) != 0) {
            release();
            return enrollListFull(routine, "Stat_files");
        }
        char* file;
        while (files.Next(file) == 0) {
            // The listed name supplies the extension; the file deleted is named after the acoustic
            // id and rate. For "ab11" both "ab.x05" and "ab11.x05" lead to "ab11.x05", because the
            // part before the dot has to be a leading part of "ab11". A target that does not exist
            // counts as deleted.
            size_t stem = std::strcspn(file, ".");
            if (file[stem] != '.' || stem > std::strlen(acoustid_name) ||
                std::strncmp(file, acoustid_name, stem) != 0)
                continue;
            char target[kPathBuffer];
            if (!formatPath(target, sizeof(target), "%s/%s%s", userDir, acoustid_name, file + stem))
                continue;
            if (!removeFile(target)) {
                release();
                deleteMessage(routine, target);
                return SM_RC_SERVER_FILE_CLOSE_ERROR;
            }
        }
    }
    acousticIds.Close();
    release();

    // The record goes last. List finds enrollments by their "eid" file, so until that step the
    // enrollment stays visible and can be removed again after a failure. An enrollment without
    // some of these files is no error.
    for (const char* extension : {"mnr", "nnq", "log", "eid"}) {
        char target[kPathBuffer];
        if (!formatPath(target, sizeof(target), "%s/%s.%s", userDir, enroll, extension)) continue;
        if (!removeFile(target)) {
            deleteMessage(routine, target);
            return SM_RC_SERVER_FILE_CLOSE_ERROR;
        }
    }
    return 0;
}

// Fills eight parallel lists: entry i of each belongs to the same enrollment. It is more than a
// query: for an enrollment in training it consults the training-status file and takes a finished
// result over into the record.
int Enrollid::List(const char* user, const char* enroll_filter, const char* language_filter,
                   StrLst& ids, StrLst& languages, StrLst& descriptions, StrLst& scripts,
                   StrLst& alphabets, ShortLst& statuses, ShortLst& percentages, ShortLst& rates)
{
    const char* routine = "Enrollid::List";
    for (StrLst* list : {&ids, &languages, &descriptions, &scripts, &alphabets})
        list->Clear();
    for (ShortLst* list : {&statuses, &percentages, &rates})
        list->Clear();
    // A null or empty filter lets everything through; otherwise the comparison is exact.
    bool enrollFilter = enroll_filter != nullptr && *enroll_filter != '\0';
    bool languageFilter = language_filter != nullptr && *language_filter != '\0';

    Userid users;
    char* dir;
    char userDir[kPathBuffer];
    // A user without a directory, like one without records, gives empty lists and 0, not an error.
    if (users.Map_To_Directory(user, dir) != 0 || !formatPath(userDir, sizeof(userDir), "%s", dir))
        return 0;
    FileList listing(routine);
    if (listing.Open(userDir, FILELIST_NAMES, "eid") != 0) return 0;

    char* name;
    while (listing.Next(name) == 0) {
        char enroll[kValueBuffer];
        copyValue(enroll, sizeof(enroll), name);
        // The listing gives names with their extension: "e1.eid" becomes "e1", which is what the
        // filter and the ids list use.
        enroll[std::strcspn(enroll, ".")] = '\0';
        if (enrollFilter && std::strcmp(enroll_filter, enroll) != 0) continue;
        char record[kPathBuffer];
        if (!formatPath(record, sizeof(record), "%s/%s.eid", userDir, enroll)) continue;

        // Each record must really be closed by release() before the next is opened, so a session
        // kept by an earlier Open ends here.
        keep_open = 0;
        if (Persistent_Open_File(stanza, record, 0, 0, kRetriedAttempts) != 0) {
            // In a full listing one record that does not open is left out. When a single
            // enrollment was asked for, the caller has to learn that it is there but could not be
            // read.
            if (!enrollFilter) continue;
            fileOpenMessage(routine, record);
            return SM_RC_ENROLLID_BUSY;
        }
        const char* display = stanza.Get("Enroll", "Display");
        const char* text = stanza.Get("Enroll", "Language");
        char language[kValueBuffer];
        // "?" stands for a missing value in the text lists. A record without a language is
        // therefore dropped by a language filter, unless the filter is "?" itself.
        copyValue(language, sizeof(language), text != nullptr ? text : "?");
        if ((display != nullptr && std::strcmp(display, "False") == 0) ||
            (languageFilter && std::strcmp(language_filter, language) != 0)) {
            release();
            continue;
        }
        char description[kValueBuffer];
        char script[kValueBuffer];
        char alphabet[kValueBuffer];
        char word[kValueBuffer];
        text = stanza.Get("Enroll", "Description");
        copyValue(description, sizeof(description), text != nullptr ? text : "?");
        text = stanza.Get("Enroll", "Script");
        copyValue(script, sizeof(script), text != nullptr ? text : "?");
        text = stanza.Get("Enroll", "Alphabet");
        copyValue(alphabet, sizeof(alphabet), text != nullptr ? text : "?");
        text = stanza.Get("Status", "Enrollment");
        copyValue(word, sizeof(word), text != nullptr ? text : "?");
        int16_t rate = rateOf(stanza);
        int16_t percentage = percentOf(stanza.Get("Status", "Percent"));
        // All values are copied by now. The record is given back before the training-status file
        // is examined, because it may have to be opened anew for update further down.
        release();

        // The lists are filled one after another, so when an Add fails the earlier ones already
        // hold an entry that the later ones lack. After RECORD_LIST_FULL the caller must not match
        // entries by position.
        if (rates.Add(rate) != 0) return enrollListFull(routine, "rate_list");
        if (ids.Add(enroll) != 0) return enrollListFull(routine, "id_list");
        if (languages.Add(language) != 0) return enrollListFull(routine, "lang_list");
        if (descriptions.Add(description) != 0) return enrollListFull(routine, "desc_list");
        if (scripts.Add(script) != 0) return enrollListFull(routine, "script_list");
        if (alphabets.Add(alphabet) != 0) return enrollListFull(routine, "alphabet_list");

        int status;
        // With no training active, the record's own word settles it: "Complete" gives 109 and 100
        // percent, "Recording" 106 and 0, anything else 110 and 0. "Training" and "Failed" lead to
        // the training-status file, and so does every word while training_active is 1, since the
        // record may be behind.
        if (std::strcmp(word, "Training") != 0 && std::strcmp(word, "Failed") != 0 &&
            wsi_parms.training_active != 1) {
            if (std::strcmp(word, "Complete") == 0) {
                status = kListComplete;
                percentage = 100;
            } else {
                status = std::strcmp(word, "Recording") == 0 ? kListRecording : kListUnknown;
                percentage = 0;
            }
        } else {
            // Training is the answer until the status file says something else; the percentage
            // read from the record likewise stands unless that file has one.
            status = kListTraining;
            char* trnPath = nullptr;
            Stanza training(routine);
            if (Map_To_Trn_File(user, enroll, trnPath) != 0 ||
                Persistent_Open_File(training, trnPath, 0, 0, kRetriedAttempts) != 0) {
                fileOpenMessage(routine, trnPath != nullptr ? trnPath : enroll);
                status = kListUnknown;
            } else {
                char trainingFile[kPathBuffer];
                // trnPath points into a shared buffer, and the name is needed again at the end for
                // the unlink.
                copyValue(trainingFile, sizeof(trainingFile), trnPath);
                const char* result = training.Get("Status", "Enrollment");
                if (result != nullptr && std::strcmp(result, "Failed") == 0) status = kListFailed;
                if (result != nullptr && std::strcmp(result, "Complete") == 0)
                    status = kListComplete;
                const char* percentText = training.Get("Status", "Percent");
                if (percentText != nullptr) percentage = percentOf(percentText);

                // A failure reported while the training process still runs is not taken as final:
                // the enrollment is listed as unknown and the record is not changed.
                if (status == kListFailed && trainingRunning()) {
                    status = kListUnknown;
                } else if (status == kListFailed || status == kListComplete) {
                    keep_open = 0;
                    // The first opening was for reading only. If the record cannot be had for
                    // update, the result is not taken over and the listing says unknown, so it
                    // never shows a completion that the record was not offered.
                    if (Persistent_Open_File(stanza, record, kUpdateMode, 0, kRetriedAttempts) !=
                        0) {
                        status = kListUnknown;
                    } else if (status == kListFailed) {
                        // A failure copies just the percentage and the word; the training-status
                        // file stays where it is.
                        if (percentText != nullptr) stanza.Set("Status", "Percent", percentText);
                        stanza.Set("Status", "Enrollment", "Failed");
                        release();
                    } else {
                        // The training program's results join the record;
                        // the training-status file goes only once the
                        // record holds them.
                        bool merged = stanza.Set("Status", "Percent", "0.0") == 0;
                        // Values under ChangeEID name stanzas of the training-status file, and
                        // each tag of such a stanza is copied to the stanza of the same name in
                        // the record. If ChangeEID names "ab11" and [ab11] holds Processed 3, the
                        // record gets Processed 3 in [ab11], which Query_Info then reads as
                        // trained.
                        int changes = training.Num_Tags("ChangeEID");
                        for (int i = 0; i < changes; ++i) {
                            const char* target = training.Get("ChangeEID", i);
                            // A missing name gives -1, so the inner loop does not run for it.
                            int tags = target != nullptr ? training.Num_Tags(target) : -1;
                            for (int j = 0; j < tags; ++j) {
                                const char* tag = training.Tag_Name(target, j);
                                const char* value = training.Get(target, j);
                                if (tag != nullptr && value != nullptr &&
                                    stanza.Set(target, tag, value) != 0)
                                    merged = false;
                            }
                        }
                        // Set after the copied stanzas, so that none of them can leave another
                        // word here. Set stands before merged in the condition so that it is tried
                        // even after an earlier failure.
                        merged = stanza.Set("Status", "Enrollment", "Complete") == 0 && merged;
                        // release() stands first for the same reason: the record has to be closed
                        // in any case, and this is where its changes are written.
                        merged = release() == 0 && merged;
                        training.close();
                        // When anything failed the file is kept, because it is then still the full
                        // source of the results.
                        if (merged) unlink(trainingFile);
                    }
                }
            }
        }
        // These two come last because the branches above may still change them. Every path that
        // reaches this point adds one entry to each, which keeps all eight lists in step.
        if (statuses.Add((int16_t)status) != 0) return enrollListFull(routine, "status_list");
        if (percentages.Add(percentage) != 0) return enrollListFull(routine, "percent_list");
    }
    return 0;
}

// Rewrites a record as a completed one without per-script data: it deletes the given stanza, then
// everything stored for the scripts of the record's language, and sets the final status. All of it
// happens within one opening for update.
int Enrollid::Convert_to_SIP(const char* user, const char* enroll, const char* stanza_name)
{
    const char* routine = "Enrollid::Convert_to_SIP";
    char* path;
    if (!recordPath(user, enroll, routine, path)) return RECORD_NOT_OPENED;
    char record[kPathBuffer];
    copyValue(record, sizeof(record), path);
    if (openRetried(record, kUpdateMode, routine) != 0) return RECORD_NOT_OPENED;
    // A stanza that is not named or cannot be deleted ends the conversion before the scripts are
    // touched.
    if (stanza_name == nullptr || stanza.Delete_Stanza(stanza_name) != 0) {
        release();
        return -1;
    }
    const char* text = stanza.Get("Enroll", "Language");
    if (text == nullptr) {
        release();
        return -1;
    }
    char language[kValueBuffer];
    copyValue(language, sizeof(language), text);

    // Script::List fills seven lists, but only the names are used below. Each list has to be
    // initialised first, and every early return must release the record.
    StrLst names, descriptions, languages, tasks;
    ShortLst flags, sizes, increments;
    for (StrLst* list : {&names, &descriptions, &languages, &tasks})
        if (list->Initialize(16, 16) != 0) {
            release();
            return -1;
        }
    for (ShortLst* list : {&flags, &sizes, &increments})
        if (list->Initialize(16) != 0) {
            release();
            return -1;
        }
    Script scripts;
    scripts.List(language, "", names, descriptions, languages, tasks, flags, sizes, increments);
    for (int i = 0; i < names.Size(); ++i) {
        // For a script "Intro" this removes the stanza "script.intro" and the tags
        // "recorded.intro" and "trained.intro" of Info. The results are ignored, since an
        // enrollment need not have data for every script of its language.
        const std::string script = lowerCase(names.Member(i));
        stanza.Delete_Stanza(("script." + script).c_str());
        stanza.Delete_Tag("Info", ("recorded." + script).c_str());
        stanza.Delete_Tag("Info", ("trained." + script).c_str());
    }
    bool set = stanza.Set("Info", "Version", "10.0") == 0 &&
               stanza.Set("Status", "Enrollment", "Complete") == 0 &&
               stanza.Set("Info", "quicktrainingcompletions", "0") == 0;
    // The record is released whether or not the values were set; success needs both.
    int written = release();
    return set && written == 0 ? 0 : -1;
}

// Writes the state of one script into its own stanza in a single update. For recorded and
// iterations, -1 means leave the stored value alone; processed and percent are always written,
// whatever their value.
int Enrollid::Set_Script_Status(const char* user, const char* enroll, const char* script,
                                int status, int processed, int percent, int recorded,
                                int iterations)
{
    const char* routine = "Enrollid::Set_Script_Status";
    char* path;
    if (!recordPath(user, enroll, routine, path)) return RECORD_NOT_OPENED;
    char record[kPathBuffer];
    copyValue(record, sizeof(record), path);
    if (openOnce(record, kUpdateMode, routine) != 0) return RECORD_NOT_OPENED;
    std::string name;
    // Checked after the opening, so a record that does not open is reported before a bad status or
    // script name. The range check also protects the table index below.
    if (status < ENROLL_RECORDING || status > ENROLL_COMPLETE || !scriptStanza(script, name)) {
        release();
        return -1;
    }
    const char* stanza_name = name.c_str();
    bool set = stanza.Set(stanza_name, "Enrollment", kStatusWords[status]) == 0;
    const struct {
        const char* tag;
        int value;
        bool wanted;
    } numbers[] = {{"Processed", processed, true},
                   {"Percent", percent, true},
                   {"Recorded", recorded, recorded != -1},
                   {"Iterations", iterations, iterations != -1}};
    for (const auto& number : numbers) {
        if (!number.wanted) continue;
        char text[16];
        std::snprintf(text, sizeof(text), "%d", number.value);
        // Set comes before set in the condition, so the remaining numbers are still tried after
        // one has failed, and the failure is remembered.
        set = stanza.Set(stanza_name, number.tag, text) == 0 && set;
    }
    int written = release();
    return set && written == 0 ? 0 : -1;
}

// Reads one script's state. While it is in training, the fresher figures come from the
// training-status file and are copied into the record on the way, which is why a query opens the
// record for update.
int Enrollid::Query_Script_Status(const char* user, const char* enroll, const char* script,
                                  int& status, int& processed, int& percent, int* recorded,
                                  int* iterations)
{
    const char* routine = "Enrollid::Query_Script_Status";
    char* path;
    if (!recordPath(user, enroll, routine, path)) return RECORD_NOT_OPENED;
    char record[kPathBuffer];
    copyValue(record, sizeof(record), path);
    if (openRetried(record, kUpdateMode, routine) != 0) return RECORD_NOT_OPENED;
    std::string name;
    // A script name that cannot form a stanza is treated like a script without a status: both give
    // -1.
    const char* word =
        scriptStanza(script, name) ? stanza.Get(name.c_str(), "Enrollment") : nullptr;
    if (word == nullptr) {
        release();
        return -1;
    }
    const char* stanza_name = name.c_str();
    status = -1;
    // A word outside the table leaves -1, and the call fails before processed and percent are
    // touched.
    for (int s = ENROLL_RECORDING; s <= ENROLL_COMPLETE; ++s)
        if (std::strcmp(word, kStatusWords[s]) == 0) status = s;
    if (status == -1) {
        release();
        return -1;
    }

    if (status == ENROLL_TRAINING) {
        char* trnPath = nullptr;
        // A separate Stanza, because the object's own still holds the enrollment record that the
        // figures are copied to.
        Stanza training(routine);
        if (Map_To_Trn_File(user, enroll, trnPath) != 0 ||
            Persistent_Open_File(training, trnPath, 0, 0, kRetriedAttempts) != 0) {
            fileOpenMessage(routine, trnPath != nullptr ? trnPath : enroll);
            release();
            return -1;
        }
        char trainingFile[kPathBuffer];
        copyValue(trainingFile, sizeof(trainingFile), trnPath);
        const char* text = training.Get(stanza_name, "Percent");
        percent = readInt(text);
        // Only a value that is really there is copied, so a tag missing from the training-status
        // file does not wipe out the one in the record.
        if (text != nullptr) stanza.Set(stanza_name, "Percent", text);
        text = training.Get(stanza_name, "Enrollment");
        if (text != nullptr && std::strcmp(text, "Failed") == 0) {
            // The training program may be rewriting the file: a failure is
            // believed when a second reading still says so.
            training.close();
            // If the file cannot be opened again, or no longer says "Failed", the status stays
            // ENROLL_TRAINING and the record's word is not changed.
            if (Persistent_Open_File(training, trainingFile, 0, 0, kRetriedAttempts) == 0) {
                text = training.Get(stanza_name, "Enrollment");
                if (text != nullptr && std::strcmp(text, "Failed") == 0) {
                    status = ENROLL_FAILED;
                    stanza.Set(stanza_name, "Enrollment", "Failed");
                }
            }
        }
        text = training.Get(stanza_name, "Processed");
        processed = readInt(text);
        if (text != nullptr) stanza.Set(stanza_name, "Processed", text);
        training.close();
    } else {
        // Outside training the record is the only source, and both tags are required;
        // Set_Script_Status always writes them together.
        const char* processedText = stanza.Get(stanza_name, "Processed");
        const char* percentText = stanza.Get(stanza_name, "Percent");
        if (processedText == nullptr || percentText == nullptr) {
            release();
            return -1;
        }
        processed = readInt(processedText);
        percent = readInt(percentText);
    }
    // Null pointers mark values the caller does not want.
    if (recorded != nullptr) *recorded = readInt(stanza.Get(stanza_name, "Recorded"));
    if (iterations != nullptr) {
        // A missing count answers -1, the same number with which Set_Script_Status is told not to
        // store one.
        const char* text = stanza.Get(stanza_name, "Iterations");
        *iterations = text != nullptr ? readInt(text) : -1;
    }
    // This is also where figures copied from the training-status file are written back, unless the
    // caller keeps the record open.
    release();
    return 0;
}
