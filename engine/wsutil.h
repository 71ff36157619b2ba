// Request utilities: the request id that ties a result to the client that
// asked for it, audio strings, names, exported times and free disk space.
#ifndef KADO_ENGINE_WSUTIL_H
#define KADO_ENGINE_WSUTIL_H

#include "spchacom.h"

class Connection;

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

// Splits an audio string "type;library;third;fourth" into its fields
// (type "pcm" and library "audlinux.so" when empty; a library not starting
// with "/" is taken from the SPCH_BIN directory).  The results stay valid
// until the next call.  -1, with every field empty, for a string of more
// than 255 characters or a library path that does not fit 4097 bytes.
int ParseAudioString(const char* audio, char** type, char** library, char** third, char** fourth);

// Cuts leading and trailing blanks and tabs and lower-cases the rest in
// place; *text points at the result.
void StripLower(char** text);

// Free bytes of the file system of `path` ("." when null or when `path`
// fails); 0 when neither can be asked; UINT32_MAX when more.
unsigned GetFreeDiskSpace(const char* path);

// Converts the start and end times of the words from frames to exported
// milliseconds (frames times the session's msec_per_frame plus time_offset).
void ExportEventTimes(_SM_EVENT_WORD* words, int count);

// Empties and removes the current session's directory.  0.
int Erase_Recognition_Session();

#endif
