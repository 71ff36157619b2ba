// User and session locks between engine processes.
//
// "lockuser" in a user's directory marks the user as taken by an engine,
// from recognition initialisation to termination; "locksess" is a short lock
// around each update of the user's files.  Both are created exclusively
// (mode 0644); before its removal a lock is given that mode again, without
// following a link found at its name.  A lock file's modification time in
// whole seconds is its owner's token: a process counts a lock as its own
// only while the file's time still equals the token it was given.  Other
// engines may share the directories, so the token stays whole seconds; a
// lock that overrides one made within the same second is dated a second
// past it.
//
// Every lock taken is recorded in "locklog" in the run directory (spch_run):
// 264-byte records {reserved int32, lock time int32, path NUL-terminated in
// 256 bytes}, so that the next start (DeleteLocks) removes what a crash left.
#ifndef KADO_ENGINE_LOCKS_H
#define KADO_ENGINE_LOCKS_H

#include <cstdint>

const char LOCK_USER_FILE[] = "lockuser";
const char LOCK_SESSION_FILE[] = "locksess";
const char LOCK_LOG_FILE[] = "locklog";

// One record of the lock log.
struct LockRecord {
    int32_t reserved;
    int32_t time;
    char path[256];
};
static_assert(sizeof(LockRecord) == 264, "a lock-log record is 264 bytes");

// Takes the user lock of `directory`; *token receives its time.  0 locked;
// 1 already locked (no override); -1 the session lock or the lock itself
// could not be had; with override, the error of removing the old lock.
int LockUserid(const char* directory, long* token, int override_lock);
// Releases the user lock when it is the caller's (time equals `token`).  0,
// or the error of the removal.
int UnlockUserid(const char* directory, long token);
// Dates the caller's user lock of `directory` (its time equals *token) a
// second past *token, its lock-log record with it: a lock taken afresh
// within the second of a token that an overridden holder still keeps gets
// one of its own.  0 with *token the new time; -1 when the lock is not the
// caller's or cannot be dated.
int RedateUserid(const char* directory, long* token);
// 0 when the user lock of `directory` is the caller's, 1 when it has
// another time, -1 when there is none.
int QueryUseridLock(const char* directory, long token);
// Takes the session lock; with check_user only while the caller holds the
// user lock (with `temporary`, a temporary user lock is taken instead).
// 0 locked, -1 failed, or the result of a failed temporary lock.
int LockSession(const char* directory, int check_user, long* token, int temporary);
// Releases the session lock.  0, or the error of the removal.
int UnlockSession(const char* directory, long token);

// Appends {0, *time, path} to the lock log, after its whole records; a
// record written in part is taken back.  0; 62 the log cannot be opened; 63
// the record cannot be written.
int AddLock(const char* path, const long* time);
// Drops every record of `path` and *time; the rest is written back in the
// reverse of its order, beside the log, and replaces it only when whole.
// 0; 61 no memory; 62 the log cannot be opened; 63 a read or write error.
int RemoveLock(const char* path, const long* time);
// Start-up: removes every recorded lock file whose time still equals its
// record, then the log.  Only regular files named "lockuser" or "locksess"
// are ever removed; anything else at a recorded name (a link is not
// followed) is passed over.  0; 62 the log exists but cannot be opened;
// else the error of the log's removal.
int DeleteLocks();

#endif
