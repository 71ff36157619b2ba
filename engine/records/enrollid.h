// Enrollment records.
//
// An enrollment is one adaptation of the recognizer to a user, kept in the
// enrollment record "<enroll>.eid" of the user directory (userid.h):
// stanza "Enroll" (language, description, script, alphabet, audio and
// recognition settings), "Info", "Status" (the training status of the whole
// enrollment) and stanzas named by callers (per script, per acoustic id and
// sample rate).  While a training program works on an enrollment it keeps
// a training-status file "<SPCH_USERS>/<user>/<enroll>.sta" beside it.
//
// Every operation reads and writes through the object's `stanza`, under
// one of two opening rules:
//  - R: up to three attempts one second apart (the training program may be
//    rewriting the file), always opening the file anew; a kept file is
//    reopened in the mode it was opened with, after its changes are written;
//  - S: one attempt, using the kept file when `keep_open` is set and it is
//    the same record.
// Queries open read-only, sets for update (written back through a
// temporary file renamed over the record, so a failed write leaves the
// record whole).  A file is closed after the operation unless `keep_open`
// is set (between Open and Close); changes then stay in memory until Close,
// the next open of another file, or the destructor.
//
// Results are SM_RC_ numbers or -1 as each operation says; every query
// first sets its out argument to the value it reports when the tag is
// absent.  Ids must name one directory entry (a refused id counts as a
// record that cannot be opened).  Texts are answered in buffers of each
// operation, shared by every Enrollid: 511 characters at most (21 for the
// alias name), longer values cut.  Numbers are decimal; a value outside the
// range of its type reads as 0.
#ifndef KADO_ENGINE_ENROLLID_H
#define KADO_ENGINE_ENROLLID_H

#include <cstddef>
#include <cstdint>

#include "corvane.h"
#include "stanza.h"

class StrLst;
class ShortLst;

// Status words of an enrollment or a script (1 to 4), and the status of a
// stanza that has none.
const int ENROLL_RECORDING = 1;
const int ENROLL_TRAINING = 2;
const int ENROLL_FAILED = 3;
const int ENROLL_COMPLETE = 4;
const int ENROLL_STATUS_UNKNOWN = 110;

// The pause between the attempts of a retried open (one second in the
// server); tests put a pause of their own here.
extern void (*enrollRetryPause)(unsigned int microseconds);

class Enrollid : public Corvane {
public:
    Enrollid() = default;
    ~Enrollid() override = default;
    Enrollid(const Enrollid&) = delete;
    Enrollid& operator=(const Enrollid&) = delete;

    // 1 when the enrollment record exists, else 0.
    int Exists(const char* user, const char* enroll);
    // The record's and the training-status file's path: 0, or -1 with `out`
    // null for a refused id.
    int Map_To_Edes_File(const char* user, const char* enroll, char*& out);
    int Map_To_Trn_File(const char* user, const char* enroll, char*& out);

    // Opens the record in `mode` with up to `attempts` attempts and keeps it
    // open: 0, or 62.
    int Open(const char* user, const char* enroll, int mode, int attempts);
    // Ends keeping the record and closes it, writing its changes: 0, or -2
    // when writing failed.
    int Close();
    // Opens path in `file` with up to `attempts` attempts one second apart
    // while the file is missing (any other failure is final at once);
    // after the last failure a trace line.  0 or 62.
    int Persistent_Open_File(Stanza& file, const char* path, int mode, int unused, int attempts);

    // Rule R, 62 / -1: [Enroll] Sample_Rate, else [Info] samplingrate, else
    // 11 (the result is then still 0).  `path` is the record's.
    int Query_SamplingRate(const char* path, int16_t& rate);
    // Rule S, 62 / -1: [Enroll] Signal_Noise.
    int Query_SignalNoise(const char* user, const char* enroll, char*& out);
    // Rule R, 62 / -1: [Enroll] Language, Description, Script, Alphabet.
    int Query_Language(const char* user, const char* enroll, char*& out);
    int Query_Description(const char* user, const char* enroll, char*& out);
    int Query_Script(const char* user, const char* enroll, char*& out);
    int Query_Alphabet(const char* user, const char* enroll, char*& out);
    // Rule R, 62 / -1: [Status] Percent, else 0.
    int Query_Percent(const char* user, const char* enroll, int& out);
    // Rule S, -1 / -1: [Enroll] Optimize, else 3.
    int Query_Optimize(const char* user, const char* enroll, int& out);
    // Rule S, -1 / -1: [Enroll] UnambigCmd-Timeout (item 35),
    // Command-Timeout (36) or Text-Timeout (39), else -1; another item gives
    // -1 before any file is opened.
    int Query_Command_Timeout(const char* user, const char* enroll, int16_t item, int& out);
    // Rule R, 62 / -1: [Enroll] Rejection_Threshold (item 11) or
    // Background_Noise_Rejection (50), else 5; another item gives -1.
    int Query_Rejection_Threshold(const char* user, const char* enroll, int16_t item, int& out);
    // Rule R, 62 / -1: [stanza] Processed, else 0.
    int Query_Processed(const char* user, const char* enroll, const char* stanza_name, int& out);
    // Rule S, 62 / -1: [stanza] Cluster, else 0.
    int Query_Cluster(const char* user, const char* enroll, const char* stanza_name, int& out);
    // Rule R, 62: [stanza] Enrollment as a status 1 to 4 and 0; another
    // word gives -1 and -1; no word gives 110 and -1.  `out` is unchanged
    // when the record cannot be opened.
    int Query_Status(const char* user, const char* enroll, int& out, const char* stanza_name);
    // Rule S, 62 / -2: [stanza] Version, else "1", into the caller's buffer
    // of `size` bytes.
    int Query_Version(const char* user, const char* enroll, char* out, size_t size,
                      const char* stanza_name);
    // Rule S, 62 / -1: [stanza] AliasName of the record at `path`.
    int Query_AliasName(const char* path, const char* stanza_name, char*& out);

    // Sets, rule S in update mode: 0, 62 when the record cannot be opened,
    // or 63 when the change was refused or (without `keep_open`) could not
    // be written.
    // [Enroll] Signal_Noise = the first min(length, 79) characters of text.
    int Set_SignalNoise(const char* user, const char* enroll, int16_t length, const char* text);
    int Set_SamplingRate(const char* user, const char* enroll, int16_t rate);
    int Set_Optimize(const char* user, const char* enroll, int value);
    // Items as the queries; another item gives -1 and writes nothing.
    int Set_Command_Timeout(const char* user, const char* enroll, int16_t item, int value);
    int Set_Rejection_Threshold(const char* user, const char* enroll, int16_t item, int value);
    int Set_Processed(const char* user, const char* enroll, const char* stanza_name, int value);
    // Status 1 to 4 as its word; another gives -1 and writes nothing.
    int Set_Status(const char* user, const char* enroll, int status, const char* stanza_name);
    int Set_Script(const char* user, const char* enroll, const char* text);
    int Set_Language(const char* user, const char* enroll, const char* text);
    int Set_Description(const char* user, const char* enroll, const char* text);
    int Set_Alphabet(const char* user, const char* enroll, const char* text);

    // Rule S: 0 when the record cannot be opened (after DRQAE0004W) or
    // [Enroll] Display is exactly "False", else 1.
    int Displayable(const char* user, const char* enroll);
    // Rule R, 62 / -1: [Info] item.  "sm_user_trained" answers "TRUE" when
    // the enrollment is trained for the acoustic id and sample rate of the
    // current task (the session's while a recognizer is initialised, else
    // the user's default task), else "FALSE"; -1 when there is no task or
    // the record cannot be opened.
    int Query_Info(const char* user, const char* enroll, const char* item, char*& out);
    // Rule S: [Info] item = value; 0, 62, or -1 when the change was refused
    // or could not be written.
    int Set_Info(const char* user, const char* enroll, const char* item, const char* value);
    // [Status] "Train Pgm State" = "Cancelled" in the training-status file,
    // which must exist: 0 or 62 (63 when it could not be written).
    int Set_Cancel_Training(const char* user, const char* enroll);

    // --- creation, removal, listing and per-script training status ---------
    //
    // Creates the enrollment from the language's new-user templates
    // (language.h): a file whose name up to its first "." is "enrollid" or
    // a leading part of it is copied as "<enroll>" and its extension
    // (replacing what stood there), every other file under its own name
    // unless the user already has one.  Files are copied by the process
    // (bytes, mode and times), each written whole beside its target; the
    // new record gets there the smallest [Enroll] Version (1 to 99, "%02d")
    // no other record of the user holds, and [Info] Version "10.0"; only
    // then do the copies take their names, the record last.  An enrollment
    // made before is made anew while its record is held for update, so
    // that nobody else's write of it crosses the creation.  0; 61 when the
    // templates cannot be listed; 62 for a refused id or a record another
    // holds for update (nothing is created); 130 when a copy fails, no version is free
    // or the record cannot be written (nothing takes its name: an
    // enrollment made before keeps its files); 65 when a copy of a new
    // enrollment that took its name cannot be removed again after a later
    // one could not.
    int Create(const char* user, const char* enroll, const char* language);
    // Removes the enrollment: for every acoustic id of the language's
    // models directory whose "<id><rate>" stanza says "Complete", the
    // acoustic files of the user directory whose extension matches "??<v>"
    // (one-character version v) or "?<v>"; then "<enroll>" .mnr, .nnq, .log
    // and .eid.  The training-status file stays.  0; 62 when the record
    // cannot be opened or another holds it for update (nothing is
    // deleted); 106 without [Enroll] Language (nothing is deleted);
    // 61 when a listing fails; 65 at the first file that cannot be deleted.
    int Remove(const char* user, const char* enroll);
    // Lists the user's enrollments (an empty filter lets every value pass)
    // with rate, id, language, description, script, alphabet, status (106
    // recording, 107 training, 108 failed, 109 complete, 110 unknown) and
    // percentage.  A record in training takes the training program's
    // result from the training-status file: a completed training is merged
    // into the record (the stanzas its [ChangeEID] names), and the
    // training-status file is deleted once the record is written.  0; 98
    // when the filtered record cannot be opened; 61 when a list cannot
    // grow.
    int List(const char* user, const char* enroll_filter, const char* language_filter, StrLst& ids,
             StrLst& languages, StrLst& descriptions, StrLst& scripts, StrLst& alphabets,
             ShortLst& statuses, ShortLst& percentages, ShortLst& rates);
    // Deletes the stanza `stanza_name` and the per-script stanzas and
    // [Info] marks of the language's scripts, and marks the enrollment
    // complete.  0; 62 when the record cannot be opened; -1 otherwise.
    int Convert_to_SIP(const char* user, const char* enroll, const char* stanza_name);
    // ["script.<script>" in lower case] Enrollment, Processed, Percent,
    // and Recorded and Iterations unless -1.  0; 62; -1 for a status
    // outside 1 to 4, a script name with control characters, or a change
    // that could not be written.
    int Set_Script_Status(const char* user, const char* enroll, const char* script, int status,
                          int processed, int percent, int recorded, int iterations);
    // Reads them back (recorded and iterations may be null); a script in
    // training takes Percent, Processed and a confirmed "Failed" from the
    // training-status file into the record.  0; 62; -1 when the status or
    // a count is missing.
    int Query_Script_Status(const char* user, const char* enroll, const char* script, int& status,
                            int& processed, int& percent, int* recorded, int* iterations);

    // The opening rules, for the operations of this class.  Each opens
    // `path` in `stanza` and answers 0, or the failure after DRQAE0004W of
    // routine; release() then closes the file unless `keep_open` is set.
    int openRetried(const char* path, int mode, const char* routine);
    int openOnce(const char* path, int mode, const char* routine);
    // Closes the file unless `keep_open` is set; the result of the close
    // (0 while kept).
    int release();

    Stanza stanza;
    int keep_open = 0;

private:
    // The record's path into the class's buffer; false after DRQAE0004W of
    // routine for a refused id.
    bool recordPath(const char* user, const char* enroll, const char* routine, char*& path);
    int queryText(const char* user, const char* enroll, bool retried, const char* stanza_name,
                  const char* tag, char* buffer, size_t size, char*& out, const char* routine);
    int queryNumber(const char* user, const char* enroll, bool retried, int unopened,
                    const char* stanza_name, const char* tag, int& out, const char* routine);
    int setValue(const char* user, const char* enroll, const char* stanza_name, const char* tag,
                 const char* value, const char* routine);
    int setNumber(const char* user, const char* enroll, const char* stanza_name, const char* tag,
                  int value, const char* routine);

    // Whether `stanza` holds a file that opened, and the mode it opened in.
    bool held_ = false;
    int heldMode_ = 0;
};

// Training: 1 when the recorded training process (wsi_parms.training_pid)
// still runs.
int Training_Is_Running(const char* unused);

#endif
