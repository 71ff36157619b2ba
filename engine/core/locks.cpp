// User and session locks between engine processes.
#include "locks.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "logfile.h"
#include "server_text.h"
#include "shared_file_image.h"
#include "smmsg.h"

namespace {

// 1 while the session lock was taken with a temporary user lock.
int temp_flag = 0;

// A null directory counts as an empty string, since building a std::string from null is undefined.
std::string lock_path(const char* directory, const char* name)
{
    std::string path = directory ? directory : "";
    path += '/';
    path += name;
    return path;
}

// Without a run directory the log is looked for in the current folder. AddLock, RemoveLock and
// DeleteLocks all take the name from here, so they work on the same file.
std::string lock_log_path()
{
    std::string path = spch_run ? spch_run : ".";
    path += '/';
    path += LOCK_LOG_FILE;
    return path;
}

// ctime's text without its newline.
std::string time_text(long token)
{
    time_t when = static_cast<time_t>(token);
    char buffer[64];
    if (!ctime_r(&when, buffer)) return "?";
    std::string text = buffer;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

void fail_trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The level is tested first, so nothing is formatted when the trace is off. An errno among the
// arguments was read by the caller before this body runs and cannot be changed by it.
void fail_trace(const char* format, ...)
{
    if (!LoggerP->IsOn(LOG_ENG, 1)) return;
    va_list args;
    va_start(args, format);
    LoggerP->LogAsVA(LOG_ENG, format, args);
    va_end(args);
}

void success_trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
void success_trace(const char* format, ...)
{
    if (!LoggerP->IsOn(LOG_WSI, 3)) return;
    va_list args;
    va_start(args, format);
    LoggerP->LogAsVA(LOG_WSI, format, args);
    va_end(args);
}

// The modification time of `path` in *time; 0, or stat's -1.
int GetLockData(const std::string& path, long* time)
{
    // The time is cut to 32 bits like the time field of a LockRecord, so tokens, file dates and
    // log records compare equal. On failure *time keeps its old value, and the trace goes to the
    // success log because a missing lock is an ordinary answer.
    struct stat status;
    int rc = stat(path.c_str(), &status);
    if (rc != 0) {
        success_trace("    GetLockData: stat failed, fn=%s, rc=%d, errno=%d.\n", path.c_str(), rc,
                      errno);
        return rc;
    }
    *time = static_cast<long>(static_cast<int32_t>(status.st_mtime));
    return 0;
}

int create_exclusive(const std::string& path)
{
    // O_EXCL makes the test and the creation one step: when two processes try at once, one gets
    // the file and the other fails with EEXIST. The file stays empty, as its existence and its
    // date are the whole lock.
    return open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
}

// Gives a lock file the mode 0644 before its removal.  Others may write
// into a user's directory: a link planted at a lock's name is not followed
// (the removal then takes the link itself), and only a regular file is
// changed.  0, or -1 with errno.
int make_removable(const std::string& path)
{
    int fd = open_regular_file(path.c_str(), O_RDONLY | O_NOFOLLOW);
    if (fd < 0) return -1;
    int rc = fchmod(fd, 0644);
    // close may overwrite errno, which the callers print after a failure.
    int error = errno;
    close(fd);
    errno = error;
    return rc;
}

// A name the lock log may make the engine remove: its last component is
// one of the two lock files.
bool is_lock_file(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    const char* name = slash ? slash + 1 : path;
    return std::strcmp(name, LOCK_USER_FILE) == 0 || std::strcmp(name, LOCK_SESSION_FILE) == 0;
}

}  // namespace

// Appends one record to the lock log, creating the log when needed. The lock file must exist
// already, because the record carries its modification time, by which RemoveLock and DeleteLocks
// recognise it.
int AddLock(const char* path, const long* time)
{
    std::string log = lock_log_path();
    int fd = open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        fail_trace("    AddLock: fopen failed, fn=%s.\n", log.c_str());
        return SM_RC_SERVER_FILE_OPEN_ERROR;
    }
    LockRecord record;
    // Clears the bytes behind the path's end too, so no leftover stack contents reach the file.
    std::memset(&record, 0, sizeof(record));
    record.time = static_cast<int32_t>(*time);
    // A longer path is recorded cut; it can then never match a lock file.
    std::snprintf(record.path, sizeof(record.path), "%s", path);
    // The record goes after the whole records, and a record that cannot be
    // written whole is taken back: the ones after it stay in step.
    struct stat status;
    bool whole = fstat(fd, &status) == 0;
    if (whole) {
        // Rounds the size down to whole records: were a record 100 bytes long, a log of 250 bytes
        // would give 200, and the 50 stray bytes would be cut off. O_APPEND then puts the new
        // record at that end.
        off_t end = status.st_size - status.st_size % static_cast<off_t>(sizeof(record));
        whole = end == status.st_size || ftruncate(fd, end) == 0;
        const char* bytes = reinterpret_cast<const char*>(&record);
        size_t left = whole ? sizeof(record) : 0;
        while (left > 0) {
            ssize_t n = write(fd, bytes, left);
            // An interrupted write has stored nothing and is simply repeated; a short one goes on
            // with the bytes left.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                whole = false;
                if (ftruncate(fd, end) != 0)
                    fail_trace("    AddLock: fwrite failed, fn=%s.\n", log.c_str());
                break;
            }
            bytes += n;
            left -= static_cast<size_t>(n);
        }
    }
    // close stands first so that the descriptor is given back even when whole is already false;
    // its own error also counts as a failed write.
    whole = close(fd) == 0 && whole;
    if (!whole) {
        fail_trace("    AddLock: fwrite failed, fn=%s.\n", log.c_str());
        return SM_RC_SERVER_FILE_WRITE_ERROR;
    }
    return 0;
}

// Rewrites the log without the records that match both path and time. Both are needed, since the
// same path is recorded again each time the lock is taken. No match is no error: the log is
// rewritten and the result is 0.
int RemoveLock(const char* path, const long* time)
{
    std::string log = lock_log_path();
    FILE* file = std::fopen(log.c_str(), "rb");
    if (!file) {
        fail_trace("    RemoveLock: fopen read failed, fn=%s.\n", log.c_str());
        return SM_RC_SERVER_FILE_OPEN_ERROR;
    }
    std::vector<LockRecord> kept;
    LockRecord record;
    int32_t wanted_time = static_cast<int32_t>(*time);
    for (;;) {
        size_t got = std::fread(&record, 1, sizeof(record), file);
        // Bytes are counted, so a short read is either an error, which leaves the log untouched,
        // or the end of the file. A cut record at the end is not kept.
        if (got < sizeof(record)) {
            if (std::ferror(file)) {
                fail_trace("    RemoveLock: fread failed, fn=%s.\n", log.c_str());
                std::fclose(file);
                return SM_RC_SERVER_FILE_WRITE_ERROR;
            }
            break;
        }
        // The file's contents may lack a terminator, and strcmp needs one.
        record.path[sizeof(record.path) - 1] = '\0';
        if (record.time == wanted_time && std::strcmp(record.path, path) == 0) continue;
        kept.push_back(record);
    }
    std::fclose(file);
    // The log is written anew beside itself and replaces the old one only
    // when it is whole: a write that fails leaves every record in place.
    std::string temp = log + "~";
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    file = fd >= 0 ? fdopen(fd, "wb") : nullptr;
    if (!file) {
        // A failed fdopen leaves the descriptor with this method, so it has to be closed here.
        if (fd >= 0) close(fd);
        fail_trace("    RemoveLock: fopen write failed, fn=%s.\n", log.c_str());
        return SM_RC_SERVER_FILE_OPEN_ERROR;
    }
    bool whole = true;
    // The records go back last first, so each rewrite reverses their order; they are matched by
    // content, not by position.
    for (auto it = kept.rbegin(); whole && it != kept.rend(); ++it)
        whole = std::fwrite(&*it, sizeof(*it), 1, file) == 1 && std::fflush(file) == 0;
    // The data must reach the disk before the rename, or a crash could leave the log's name on an
    // incomplete file.
    whole = whole && fsync(fileno(file)) == 0;
    whole = std::fclose(file) == 0 && whole;
    if (!whole || std::rename(temp.c_str(), log.c_str()) != 0) {
        fail_trace("    RemoveLock: fwrite failed, fn=%s.\n", log.c_str());
        unlink(temp.c_str());
        return SM_RC_SERVER_FILE_WRITE_ERROR;
    }
    return 0;
}

// Removes the lock files named in the log and then the log itself. A log that does not exist means
// there is nothing to do and gives 0; otherwise, once the log is open, the result is that of
// deleting it, even when the walk ended early.
int DeleteLocks()
{
    std::string log = lock_log_path();
    FILE* file = std::fopen(log.c_str(), "rb");
    if (!file) {
        if (errno == ENOENT) return 0;
        fail_trace("    DeleteLocks: fopen read failed, fn=%s.\n", log.c_str());
        return SM_RC_SERVER_FILE_OPEN_ERROR;
    }
    LockRecord record;
    for (;;) {
        size_t got = std::fread(&record, 1, sizeof(record), file);
        if (got < sizeof(record)) {
            // A short last record ends the walk as a read error does.
            if (got != 0 || std::ferror(file))
                fail_trace("    DeleteLocks: fread failed, fn=%s.\n", log.c_str());
            break;
        }
        record.path[sizeof(record.path) - 1] = '\0';
        // The path comes from a file's contents, so a name other than the two lock names is never
        // deleted.
        if (!is_lock_file(record.path)) continue;
        int fd = open_regular_file(record.path, O_RDONLY | O_NOFOLLOW);
        if (fd < 0) {
            // Gone, or replaced by what is no lock of this engine's (a
            // link, which is not followed, a pipe, a folder): passed over,
            // so that the stale locks recorded after it still go.
            if (errno == ENOENT || errno == ELOOP || errno == EINVAL) continue;
            fail_trace("    DeleteLocks: stat failed, fn=%s, rc=%d, errno=%d.\n", record.path, -1,
                       errno);
            break;
        }
        // The date is taken from the opened descriptor, so it belongs to the very file whose type
        // was checked.
        struct stat status;
        int rc = fstat(fd, &status);
        close(fd);
        if (rc != 0) {
            fail_trace("    DeleteLocks: stat failed, fn=%s, rc=%d, errno=%d.\n", record.path, rc,
                       errno);
            break;
        }
        // A different date means the lock was made anew after the record: recorded at 1000 and
        // found at 1005, the file belongs to a later holder and stays.
        if (!S_ISREG(status.st_mode) || static_cast<int32_t>(status.st_mtime) != record.time)
            continue;
        rc = unlink(record.path);
        if (rc != 0) {
            fail_trace("    DeleteLocks: unlink failed, fn=%s, rc=%d, errno=%d.\n", record.path, rc,
                       errno);
            break;
        }
    }
    std::fclose(file);
    return unlink(log.c_str());
}

// 0 when the lock still carries this token's date, 1 when it carries another one, -1 when it is
// missing or cannot be read.
int QueryUseridLock(const char* directory, long token)
{
    std::string path = lock_path(directory, LOCK_USER_FILE);
    long time = 0;
    int rc = GetLockData(path, &time);
    if (rc != 0) {
        success_trace("    QueryUseridLock: GetLockData failed, fn=%s, rc=%d.\n", path.c_str(), rc);
        return -1;
    }
    return time == token ? 0 : 1;
}

// Takes the user lock and returns its file date in *token, which later proves ownership. Without
// override a failed creation gives 1. With override the existing lock is replaced, and *token must
// hold a value on entry, since LockSession and UnlockSession read it before it is set here.
int LockUserid(const char* directory, long* token, int override_lock)
{
    std::string path = lock_path(directory, LOCK_USER_FILE);
    if (override_lock) {
        // Overriding needs the session lock first, so a user whose session is running cannot be
        // displaced. The check_user argument of 0 also keeps LockSession from calling back into
        // this method.
        int rc = LockSession(directory, 0, token, 0);
        if (rc != 0) {
            fail_trace("    LockUserid: LockSession() failed, rc = %d.\n", rc);
            return -1;
        }
    }
    int fd = create_exclusive(path);
    long old_time = 0;
    bool have_old = false;
    if (fd < 0) {
        int error = errno;
        if (!override_lock) {
            fail_trace("    LockUserid: %s already locked.\n", directory);
            return 1;
        }
        fail_trace("    LockUserid: open failed, fn=%s, rc=%d, errno=%d.\n", path.c_str(), fd,
                   error);
        // Only an existing file can be overridden. After another error there is nothing to
        // replace, and the session lock just taken is given back, as on each failure below.
        if (error != EEXIST) {
            UnlockSession(directory, *token);
            return -1;
        }
        fail_trace("    LockUserid: overriding lock...\n");
        // Read before the unlink, after which the old date is gone.
        have_old = GetLockData(path, &old_time) == 0;
        int rc = make_removable(path);
        if (rc != 0)
            fail_trace("    LockUserid: chmod failed, fn=%s, rc=%d, errno=%d.\n", path.c_str(), rc,
                       errno);
        rc = unlink(path.c_str());
        if (rc != 0) {
            fail_trace("    LockUserid: unlink failed, fn=%s, rc=%d, errno=%d.\n", path.c_str(), rc,
                       errno);
            UnlockSession(directory, *token);
            return rc;
        }
        // Still exclusive: another process may create the lock between the unlink and this call,
        // and then this one loses.
        fd = create_exclusive(path);
        if (fd < 0) {
            fail_trace("    LockUserid: override failed, fn=%s, rc=%d, errno=%d.\n", path.c_str(),
                       fd, errno);
            UnlockSession(directory, *token);
            return -1;
        }
        // The lock it replaces may have been made within the same second:
        // the new one is dated past it, so that its owner's token no longer
        // matches and its release leaves the new lock alone.
        struct stat status;
        if (have_old && fstat(fd, &status) == 0 &&
            static_cast<int32_t>(status.st_mtime) <= static_cast<int32_t>(old_time)) {
            // If the old lock is dated 1000 and the new one was also made at 1000, the new one
            // becomes 1001; UnlockUserid with token 1000 then finds a mismatch and does nothing.
            // UTIME_OMIT leaves the access time alone.
            const struct timespec times[2] = {{0, UTIME_OMIT},
                                              {static_cast<time_t>(old_time) + 1, 0}};
            futimens(fd, times);
        }
        fail_trace("    LockUserid: override succeeded.\n");
    }
    close(fd);
    long time = 0;
    // Read back from the file after any redating, so the token is the date that later checks will
    // see. Failing here or in the log does not undo the lock; it is only traced.
    if (GetLockData(path, &time) != 0) {
        fail_trace("    LockUserid: Unable to get lock data to update lock log, fn=%s.\n",
                   path.c_str());
    } else {
        *token = time;
        if (AddLock(path.c_str(), &time) != 0)
            fail_trace("    LockUserid: Failed to add record to lock log, fn=%s.\n", path.c_str());
    }
    success_trace("    LockUserid: succeeded, fn=%s, time=%s.\n", path.c_str(),
                  time_text(*token).c_str());
    // The session lock only guarded the replacement and is not kept.
    if (override_lock) UnlockSession(directory, *token);
    return 0;
}

// Moves the date of a held user lock on by one second and returns the new token: 1000 becomes
// 1001, and a holder of the old token no longer matches. -1 when the lock is gone, carries another
// date or cannot be dated; *token is then unchanged.
int RedateUserid(const char* directory, long* token)
{
    std::string path = lock_path(directory, LOCK_USER_FILE);
    int fd = open_regular_file(path.c_str(), O_RDONLY | O_NOFOLLOW);
    if (fd < 0) return -1;
    const long old_time = *token;
    const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(old_time) + 1, 0}};
    struct stat status;
    // The date is compared before it is changed, so a lock that has passed to another holder is
    // not redated.
    bool dated = fstat(fd, &status) == 0 &&
                 static_cast<int32_t>(status.st_mtime) == static_cast<int32_t>(old_time) &&
                 futimens(fd, times) == 0;
    int error = errno;
    close(fd);
    long time = 0;
    if (!dated || GetLockData(path, &time) != 0) {
        fail_trace("    RedateUserid: not dated, fn=%s, errno=%d.\n", path.c_str(),
                   dated ? errno : error);
        return -1;
    }
    *token = time;
    // The new record goes first: a crash between the two leaves one that
    // still names the lock.
    if (AddLock(path.c_str(), &time) != 0 || RemoveLock(path.c_str(), &old_time) != 0)
        fail_trace("    RedateUserid: Failed to update lock log, fn=%s.\n", path.c_str());
    return 0;
}

// Releases the user lock only while it still carries the token's date. A lock that is gone or was
// overridden gives 0 as well, so a holder who lost it can release without harming the new one.
int UnlockUserid(const char* directory, long token)
{
    std::string path = lock_path(directory, LOCK_USER_FILE);
    long time = 0;
    if (GetLockData(path, &time) != 0 || time != token) return 0;
    int rc = make_removable(path);
    if (rc != 0)
        fail_trace("    UnlockUserid: chmod failed, fn=%s, rc=%d, errno=%d.\n", path.c_str(), rc,
                   errno);
    // Tried even after a failed chmod, because removing a file depends on the rights to its
    // directory, not on its own mode.
    rc = unlink(path.c_str());
    if (rc != 0) {
        fail_trace("    UnlockUserid: unlink failed, fn=%s, rc=%d, errno=%d.\n", path.c_str(), rc,
                   errno);
        return rc;
    }
    // The record goes after the file: a crash between the two leaves a record without a file,
    // which DeleteLocks passes over.
    if (RemoveLock(path.c_str(), &time) != 0)
        fail_trace("    UnlockUserid: Failed to remove record from lock log, fn=%s.\n",
                   path.c_str());
    success_trace("    UnlockUserid: succeeded, fn=%s, time=%s.\n", path.c_str(),
                  time_text(token).c_str());
    return 0;
}

// Takes the session lock, with check_user only if the token still holds the user lock. If it does
// not, temporary lets this method take a user lock for the session's length; *token then becomes
// that lock's token, and UnlockSession releases it. A failure to get it returns LockUserid's
// result, 1 when the creation failed.
int LockSession(const char* directory, int check_user, long* token, int temporary)
{
    if (check_user) {
        std::string user = lock_path(directory, LOCK_USER_FILE);
        long time = 0;
        if (GetLockData(user, &time) != 0 || time != *token) {
            if (!temporary) {
                fail_trace("    LockSession: session lock failed, lost userid lock.\n");
                return -1;
            }
            int rc = LockUserid(directory, token, 0);
            if (rc != 0) {
                fail_trace("    LockSession: request for temp user lock in %s failed.\n",
                           directory);
                return rc;
            }
            // Remembered for the whole process, so that a failure below or UnlockSession knows the
            // user lock has to go too.
            temp_flag = 1;
        }
    }
    std::string path = lock_path(directory, LOCK_SESSION_FILE);
    int fd = create_exclusive(path);
    if (fd < 0) {
        fail_trace("    LockSession: open failed, fn=%s, rc=%d, errno=%d.\n", path.c_str(), fd,
                   errno);
        // Only a user lock taken for this session is given back; one the caller already held
        // stays.
        if (!temp_flag) return -1;
        int rc = UnlockUserid(directory, *token);
        temp_flag = 0;
        if (rc != 0) {
            fail_trace("    UnlockSession: request for temp unlock user in %sfailed.\n", directory);
            return rc;
        }
        return -1;
    }
    close(fd);
    long time = 0;
    // The session lock's own date goes only into the log. *token remains the user lock's, and
    // UnlockSession reads this date from the file again.
    if (GetLockData(path, &time) != 0 || AddLock(path.c_str(), &time) != 0)
        fail_trace("    LockSession: Failed to add record to lock log, fn=%s.\n", path.c_str());
    success_trace("    LockSession: succeeded, fn=%s, time=%s.\n", path.c_str(),
                  time_text(*token).c_str());
    return 0;
}

// Removes the session lock whatever its date, so it is for the lock's holder only. The token is
// not compared with the session file; it serves to release a temporary user lock.
int UnlockSession(const char* directory, long token)
{
    std::string path = lock_path(directory, LOCK_SESSION_FILE);
    int rc = make_removable(path);
    if (rc != 0)
        fail_trace("    UnlockSession: chmod failed, fn=%s, rc=%d, errno=%d.\n", path.c_str(), rc,
                   errno);
    long time = 0;
    // Read before the unlink because RemoveLock matches on it. The chmod above does not alter the
    // modification time, so it is still the recorded one.
    bool have_time = GetLockData(path, &time) == 0;
    if (!have_time)
        fail_trace("    UnlockSession: Unable to get lock data, fn=%s.\n", path.c_str());
    rc = unlink(path.c_str());
    if (rc != 0) {
        fail_trace("    UnlockSession: unlink failed, fn=%s, rc=%d, errno=%d.\n", path.c_str(), rc,
                   errno);
        // Returning here leaves temp_flag set, so the temporary user lock stays held with the
        // session lock and a later call can release both.
        return rc;
    }
    if (temp_flag) {
        rc = UnlockUserid(directory, token);
        // Cleared whatever the result, so the next session does not release a user lock it never
        // took.
        temp_flag = 0;
        if (rc != 0) {
            fail_trace("    UnlockSession: request for temp unlock user in %s failed.\n",
                       directory);
            return rc;
        }
    }
    if (have_time && RemoveLock(path.c_str(), &time) != 0)
        fail_trace("    UnlockSession: Failed to remove record from lock log, fn=%s.\n",
                   path.c_str());
    success_trace("    UnlockSession: succeeded, fn=%s, time=%s.\n", path.c_str(),
                  time_text(time).c_str());
    return 0;
}
