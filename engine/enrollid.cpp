// Enrollment records.
#include "enrollid.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "defaults.h"
#include "filelist.h"
#include "records.h"
#include "session.h"
#include "sysvars.h"
#include "taskid.h"
#include "userid.h"
#include "wsi.h"

namespace {

const int kPathBuffer = 4097;
const int kValueBuffer = 512;
const int kAliasBuffer = 22;

char edesName[kPathBuffer];
char pathName[kPathBuffer];
char signalNoiseValue[kValueBuffer];
char scriptValue[kValueBuffer];
char languageValue[kValueBuffer];
char descriptionValue[kValueBuffer];
char alphabetValue[kValueBuffer];
char infoValue[kValueBuffer];
char aliasValue[kAliasBuffer];

// Attempts of rule R.
const int kRetriedAttempts = 3;
const unsigned int kRetryPause = 1000000;
// Signal_Noise holds at most this many characters.
const int kSignalNoiseMost = 79;

// Sets open the record for update, written back through "<record>~".
const int kUpdateMode = STANZA_MODE_TEMPFILE | O_RDWR;

const char* const kStatusWords[] = {nullptr, "Recording", "Training", "Failed", "Complete"};

void pauseFor(unsigned int microseconds) { usleep(microseconds); }

int readInt(const char* value) { return (int)decimalValue(value, INT_MIN, INT_MAX); }

// The tag of a command time-out item; null for another item.
const char* timeoutTag(int16_t item)
{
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
    switch (item) {
        case 11:
            return "Rejection_Threshold";
        case 50:
            return "Background_Noise_Rejection";
        default:
            return nullptr;
    }
}

}  // namespace

void (*enrollRetryPause)(unsigned int microseconds) = pauseFor;

// --- paths -------------------------------------------------------------------

int Enrollid::Map_To_Edes_File(const char* user, const char* enroll, char*& out)
{
    out = nullptr;
    edesName[0] = '\0';
    Userid users;
    char* dir;
    if (!isEntryName(enroll) || users.Map_To_Directory(user, dir) != 0) return -1;
    if (!formatPath(edesName, sizeof(edesName), "%s/%s.eid", dir, enroll)) return -1;
    out = edesName;
    return 0;
}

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

int Enrollid::Exists(const char* user, const char* enroll)
{
    char* path;
    if (Map_To_Edes_File(user, enroll, path) != 0) return 0;
    struct stat status;
    return stat(path, &status) == 0 ? 1 : 0;
}

bool Enrollid::recordPath(const char* user, const char* enroll, const char* routine, char*& path)
{
    if (Map_To_Edes_File(user, enroll, path) == 0) return true;
    fileOpenMessage(routine, enroll);
    return false;
}

// --- opening -----------------------------------------------------------------

int Enrollid::Persistent_Open_File(Stanza& file, const char* path, int mode, int, int attempts)
{
    if (attempts < 1) attempts = 1;
    bool opened = false;
    for (int attempt = 1;; ++attempt) {
        if (file.open(path, mode) == 0) {
            opened = true;
            break;
        }
        if (attempt >= attempts) break;
        enrollRetryPause(kRetryPause);
    }
    if (&file == &stanza) {
        held_ = opened;
        heldMode_ = mode;
    }
    if (opened) return 0;
    engineTrace("    %-24s %s %s %s %d %s.\n", "Enrollid::Persistent_Open_File: Warning!",
                "Failed to open stanza file", path ? path : "", "after", attempts, "attempts");
    return RECORD_NOT_OPENED;
}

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

int Enrollid::release()
{
    if (keep_open) return 0;
    held_ = false;
    return stanza.close();
}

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
    buffer[0] = '\0';
    out = buffer;
    char* path;
    if (!recordPath(user, enroll, routine, path)) return RECORD_NOT_OPENED;
    int opened = retried ? openRetried(path, 0, routine) : openOnce(path, 0, routine);
    if (opened != 0) return opened;
    const char* value = stanza.Get(stanza_name, tag);
    copyValue(buffer, size, value);
    release();
    return value != nullptr ? 0 : -1;
}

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

int Enrollid::setNumber(const char* user, const char* enroll, const char* stanza_name,
                        const char* tag, int value, const char* routine)
{
    char text[16];
    std::snprintf(text, sizeof(text), "%d", value);
    return setValue(user, enroll, stanza_name, tag, text, routine);
}

int Enrollid::Query_SamplingRate(const char* path, int16_t& rate)
{
    rate = 11;
    if (path == nullptr) path = "";
    if (openRetried(path, 0, "Enrollid::Query_SamplingRate") != 0) return RECORD_NOT_OPENED;
    const char* value = stanza.Get("Enroll", "Sample_Rate");
    if (value == nullptr) value = stanza.Get("Info", "samplingrate");
    if (value != nullptr) rate = (int16_t)decimalValue(value, INT16_MIN, INT16_MAX);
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
    return queryText(user, enroll, true, "Enroll", "Language", languageValue, sizeof(languageValue),
                     out, "Enrollid::Query_Language");
}

int Enrollid::Query_Description(const char* user, const char* enroll, char*& out)
{
    return queryText(user, enroll, true, "Enroll", "Description", descriptionValue,
                     sizeof(descriptionValue), out, "Enrollid::Query_Description");
}

int Enrollid::Query_Script(const char* user, const char* enroll, char*& out)
{
    return queryText(user, enroll, true, "Enroll", "Script", scriptValue, sizeof(scriptValue), out,
                     "Enrollid::Query_Script");
}

int Enrollid::Query_Alphabet(const char* user, const char* enroll, char*& out)
{
    return queryText(user, enroll, true, "Enroll", "Alphabet", alphabetValue, sizeof(alphabetValue),
                     out, "Enrollid::Query_Alphabet");
}

int Enrollid::Query_Percent(const char* user, const char* enroll, int& out)
{
    out = 0;
    return queryNumber(user, enroll, true, RECORD_NOT_OPENED, "Status", "Percent", out,
                       "Enrollid::Query_Percent");
}

int Enrollid::Query_Optimize(const char* user, const char* enroll, int& out)
{
    out = 3;
    return queryNumber(user, enroll, false, -1, "Enroll", "Optimize", out,
                       "Enrollid::Query_Optimize");
}

int Enrollid::Query_Command_Timeout(const char* user, const char* enroll, int16_t item, int& out)
{
    out = -1;
    const char* tag = timeoutTag(item);
    if (tag == nullptr) return -1;
    return queryNumber(user, enroll, false, -1, "Enroll", tag, out,
                       "Enrollid::Query_Command_Timeout");
}

int Enrollid::Query_Rejection_Threshold(const char* user, const char* enroll, int16_t item,
                                        int& out)
{
    out = 5;
    const char* tag = rejectionTag(item);
    if (tag == nullptr) return -1;
    return queryNumber(user, enroll, true, RECORD_NOT_OPENED, "Enroll", tag, out,
                       "Enrollid::Query_Rejection_Threshold");
}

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

int Enrollid::Set_SignalNoise(const char* user, const char* enroll, int16_t length,
                              const char* text)
{
    char value[kSignalNoiseMost + 1];
    int most = length < kSignalNoiseMost ? length : kSignalNoiseMost;
    int n = 0;
    if (text != nullptr)
        while (n < most && text[n] != '\0') {
            value[n] = text[n];
            ++n;
        }
    value[n] = '\0';
    return setValue(user, enroll, "Enroll", "Signal_Noise", value, "Enrollid::Set_SignalNoise");
}

int Enrollid::Set_SamplingRate(const char* user, const char* enroll, int16_t rate)
{
    return setNumber(user, enroll, "Enroll", "Sample_Rate", rate, "Enrollid::Set_SamplingRate");
}

int Enrollid::Set_Optimize(const char* user, const char* enroll, int value)
{
    return setNumber(user, enroll, "Enroll", "Optimize", value, "Enrollid::Set_Optimize");
}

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

int Enrollid::Set_Status(const char* user, const char* enroll, int status, const char* stanza_name)
{
    if (status < ENROLL_RECORDING || status > ENROLL_COMPLETE) return -1;
    return setValue(user, enroll, stanza_name, "Enrollment", kStatusWords[status],
                    "Enrollid::Set_Status");
}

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
    const char* routine = "Enrollid::Displayable";
    char* path;
    if (!recordPath(user, enroll, routine, path)) return 0;
    if (openOnce(path, 0, routine) != 0) return 0;
    const char* display = stanza.Get("Enroll", "Display");
    int shown = display != nullptr && std::strcmp(display, "False") == 0 ? 0 : 1;
    release();
    return shown;
}

int Enrollid::Query_Info(const char* user, const char* enroll, const char* item, char*& out)
{
    const char* routine = "Enrollid::Query_Info";
    infoValue[0] = '\0';
    out = infoValue;
    if (item == nullptr || std::strcmp(item, "sm_user_trained") != 0) {
        char* path;
        if (!recordPath(user, enroll, routine, path)) return RECORD_NOT_OPENED;
        if (openRetried(path, 0, routine) != 0) return RECORD_NOT_OPENED;
        const char* value = stanza.Get("Info", item);
        copyValue(infoValue, sizeof(infoValue), value);
        release();
        return value != nullptr ? 0 : -1;
    }

    // The task: the session's while a recognizer is initialised, else the
    // user's default.
    char task[kValueBuffer];
    if (wsi_status.init_state == 2 || wsi_status.init_state == 3) {
        Session* session = getGlobalSession();
        if (session == nullptr || session->taskid == nullptr || *session->taskid == '\0') return -1;
        copyValue(task, sizeof(task), session->taskid);
    } else {
        Defaults defaults;
        char* taskid;
        if (defaults.Query_Taskid(user, taskid) != 0) return -1;
        copyValue(task, sizeof(task), taskid);
    }

    char record[kPathBuffer];
    char* path;
    if (!recordPath(user, enroll, routine, path)) return -1;
    copyValue(record, sizeof(record), path);
    if (openRetried(record, 0, routine) != 0) return -1;
    // The record stays open for the reads that follow.
    int kept = keep_open;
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
    Taskid tasks;
    char* dir;
    char* aid;
    if (tasks.Map_To_Directory(language, dir, 0) == 0 &&
        tasks.Query_AcousticID(task, dir, aid) == 0) {
        char name[kValueBuffer + 8];
        std::snprintf(name, sizeof(name), "%s%hd", aid, rate);
        const char* processed = stanza.Get(name, "Processed");
        trained = processed != nullptr && readInt(processed) > 0;
    }
    copyValue(infoValue, sizeof(infoValue), trained ? "TRUE" : "FALSE");
    release();
    return 0;
}

int Enrollid::Set_Info(const char* user, const char* enroll, const char* item, const char* value)
{
    int result = setValue(user, enroll, "Info", item, value, "Enrollid::Set_Info");
    return result == RECORD_NOT_WRITTEN ? -1 : result;
}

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
