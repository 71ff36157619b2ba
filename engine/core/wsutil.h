// Request utilities: the request id that ties a result to the client that
// asked for it, audio strings, names, exported times and free disk space.
#ifndef KADO_ENGINE_WSUTIL_H
#define KADO_ENGINE_WSUTIL_H

#include <cstddef>
#include <cstdint>

#include "spchacom.h"

class Connection;

// The session_dir_number of the global session; -1 without one.
int currentSessionNumber();
// Sets the global session's session_dir_number (nothing without one).
void setCurrentSessionNumber(int number);

// Stores "%d~%x~%hd" (the current session's session_dir_number, appid,
// synch) as the connection's request id.  0.
int SetRequestId(Connection* connection, int appid, short synch);

// Parses a request id "%d~%x~%hd" strictly (the whole text, at most 63
// characters).  False for anything else.
bool ParseRequestId(const char* request_id, int* session, int* appid, short* synch);

// Whether a result with this request id is still wanted, making its client
// current when it is (RestoreReplyId puts back what was current).  With
// `focus` set the holder of the audio focus is addressed.  A request id
// that does not parse is refused.  1 accept, 0 reject.
int CheckReplyId(const char* request_id, int focus, int* result_mode);
void RestoreReplyId();

// Cuts leading and trailing blanks and tabs and lower-cases the rest in
// place; *text points at the result.
void StripLower(char** text);

// Free bytes of the file system of `path` ("." when null or when `path`
// fails); 0 when neither can be asked; UINT32_MAX when more.
unsigned GetFreeDiskSpace(const char* path);

// A time of the audio side, in milliseconds from the microphone's start, on
// the clients' scale: plus time_offset, rounded, modulo 2^32.
uint32_t ExportedMilliseconds(double milliseconds);

// Converts the start and end times of the words from frames to exported
// milliseconds (frames times the session's msec_per_frame plus time_offset).
void ExportEventTimes(_SM_EVENT_WORD* words, int count);

// The same conversion for two parallel arrays of frame counts.
void ExportTimes(uint32_t* starts, uint32_t* ends, int count);
// A frame count in milliseconds of the current session's frames, without
// the time offset (0 without a session).
int Frames2Msec(unsigned frames);

// The bytes of the regular files of a directory (a file whose status
// cannot be read counts 0) into *size.  0, or -1 when the directory cannot
// be listed.
int Get_Directory_Size(const char* path, int64_t* size);
// Milliseconds on the process's clock (its clock ticks, 100 a second,
// times 10).
long GetCurrentTime();
// Removes a file: remove's result.
int Kill_File(const char* path);

// The API log file (wsi_parms.api_log_file): opened for appending or
// afresh, with a line that says when logging began.  0, or -1 after
// DRQAE0004W.  Close_API_Log writes when it ended and closes it: 0.
int Open_API_Log(const char* path, int append);
int Close_API_Log();

// The current session's rejection threshold (the enrollment's, 5 when it
// has none) through the engine's "Rejection-Threshold", and its speed
// setting (the enrollment's optimisation, 3 when it has none) through the
// session's knob.
void SetRecoParms(const char* user, const char* enrollment);

class BsfCloud;
// Makes (task, user, enrollment) the current session for client `client`
// (an index of the client table): its session directory ("enroll" for an
// enrollment, else the client's session number) into the client's
// session_path, the session defined with the languages, alphabet and
// directories of the user's records, `cloud` as its pronunciation cloud
// and `text`, when given, as its acoustic id.  The directory's result (0
// or -1); -1 also without a client or a session.
int Create_New_Session(const char* user, const char* enrollment, const char* task,
                       const char* topics, const char* audio, int client, int enroll,
                       const char* text, BsfCloud* cloud);

// Empties and removes the current session's directory.  0.
int Erase_Recognition_Session();

// Sizes of the answers of ValidateUser.
const int WSUTIL_NAME_SIZE = 512;
const int WSUTIL_PATH_SIZE = 4097;

// Whether `id` may name a user, enrollment or task: not empty, not "." or
// "..", without "/" or "\" (ids name directories and files).
bool Valid_Id(const char* id);

// Checks that the user, the enrollment of the user and the task of the
// enrollment's language exist, and that the task's language is the
// enrollment's (letter case aside).  0 with the enrollment's language, the
// task's alphabet and the task directory (buffers of WSUTIL_NAME_SIZE,
// WSUTIL_NAME_SIZE and WSUTIL_PATH_SIZE bytes; null ones are skipped);
// 90 unknown user, 91 unknown enrollment, 93 unknown task, 103 languages
// that differ.  Ids that cannot name a file are unknown.
int ValidateUser(const char* user, const char* enrollment, const char* task, char* language,
                 char* alphabet, char* task_dir);

// Checks a recognizer initialisation of the client with session `number`,
// creates its session directory and defines the current session.  The
// first recognition client validates the names and fixes the audio type
// and library; a later one must ask for the same audio (14 otherwise) and
// validates only when the session has no user yet.  0, 14, or a
// ValidateUser code.
int CheckInitRequest(const char* user, const char* enrollment, const char* task, const char* topics,
                     const char* audio, int number, int mode, int first_client);

// Makes the session directory "./<user>/<number>" below the run directory
// (the working directory) and empties it; `path` (WSUTIL_PATH_SIZE bytes)
// receives "./<user>/<number>".  0, or -1 (reported) when it cannot be
// made or a name is not a plain entry name.
int Create_Session_Directory(const char* user, const char* number, char* path);

// Removes the utterance files of a session directory.  0.
int Clean_Session_Directory(const char* path);

// Remove the files of utterance n for each recognition or enrollment
// suffix.  0.
int Erase_Recognition_Files(int n);
int Erase_Enrollment_Files(int n);

// Makes the enrollment directories below SPCH_TRN (kind 4: one level per
// number) with their "cep", "bsf" and "tag" folders, naming them in the
// current session.  0 or -1.
int Make_Enroll_Directory(const char* user, const char* enrollment, int kind, const char* number);

// The first user, in list order, with a default enrollment, into `user`
// (`size` bytes).  0; 90 when no user has one; 61 when the lists cannot
// be had.
int Find_Default_Userid(char* user, size_t size = WSUTIL_NAME_SIZE);

// Clears the save flags that cannot apply to the current audio type
// (features supplied by the client leave no audio to save).
void VerifyAudioSaving();

#endif
