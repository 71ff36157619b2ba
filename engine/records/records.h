// Common ground of the user database's record classes (users, per-user
// defaults, tasks, enrollments, languages).
//
// The record files are stanza files that anyone with access to the data
// tree may have written, so every value read from them is treated as
// hostile: paths are built whole or not at all (a cut path would name
// another file), values are cut to their result buffers without splitting a
// double-byte character, and numbers are read with range checks.  The
// operator messages and trace lines the classes share are here too.
#ifndef KADO_ENGINE_RECORDS_H
#define KADO_ENGINE_RECORDS_H

#include <cstddef>

// The return codes of the record classes (SM_RC_ numbers).
const int RECORD_LIST_FULL = 61;    // a list cannot grow
const int RECORD_NOT_OPENED = 62;   // the file cannot be opened
const int RECORD_NOT_WRITTEN = 63;  // the change could not be written
const int RECORD_TAG_MISSING = 64;  // the tag is absent

// Formats into buffer.  True when the whole result fits; otherwise false
// with the buffer emptied.
bool formatPath(char* buffer, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Copies value (null counts as empty) into buffer, cut to the characters
// that fit before the terminating NUL; a double-byte character of the
// process code page is kept whole or left out.
void copyValue(char* buffer, size_t size, const char* value);

// A decimal value: white space, a sign, then digits up to the first other
// character.  A text without digits reads as 0, and so does a value outside
// minimum .. maximum.  Null reads as 0.
long long decimalValue(const char* text, long long minimum, long long maximum);

// DRQAE0004W: routine failed to open the file (or the record named so).
void fileOpenMessage(const char* routine, const char* file);
// DRQAE0001W: routine failed to get storage for the list named.
void storageMessage(const char* routine, const char* list);
// DRQAE0143W: routine failed to create the directory.
void directoryMessage(const char* routine, const char* directory);

// A trace line of the ENG log type at level 1, followed by a flush of the
// engine log.
void engineTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));

#endif
