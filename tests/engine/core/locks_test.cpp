// User and session locks: two engines sharing a user's directory (two
// tokens), the lock log's records and the clean-up at start-up.
#include "locks.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "../log_fixture.h"
#include "smmsg.h"

namespace {

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

class LocksTest : public EngineLogTest {
protected:
    void SetUp() override
    {
        EngineLogTest::SetUp();
        saved_run_ = spch_run;
        run_ = dir_.path();
        spch_run = &run_[0];
        user_ = dir_.file("user");
        ASSERT_EQ(mkdir(user_.c_str(), 0755), 0);
        Corvane::Logger.Set_Log_Level(Logfile::StaticLogTypes[LOG_WSI].mask, 3);
    }
    void TearDown() override
    {
        spch_run = saved_run_;
        EngineLogTest::TearDown();
    }

    std::vector<LockRecord> records() const
    {
        std::string bytes = kado_test::read_file(dir_.file("locklog"));
        std::vector<LockRecord> out(bytes.size() / sizeof(LockRecord));
        if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(LockRecord));
        return out;
    }
    static long mtime(const std::string& path)
    {
        struct stat status;
        return stat(path.c_str(), &status) == 0 ? static_cast<long>(status.st_mtime) : -1;
    }
    // Waits until a file made now gets a modification time past token, so
    // that a new lock gets a new token.  The tokens are the lock files'
    // times, so the wait reads the clock that gives them, the file system's,
    // rather than assume the process's clock turns with it.
    void next_second(long token) const
    {
        std::string probe = dir_.file("clock_probe");
        for (;;) {
            kado_test::write_file(probe, "");
            ASSERT_EQ(utimensat(AT_FDCWD, probe.c_str(), nullptr, 0), 0);
            if (mtime(probe) > token) break;
            usleep(20000);
        }
        unlink(probe.c_str());
    }
    static void set_mtime(const std::string& path, time_t when)
    {
        struct timespec times[2] = {{when, 0}, {when, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }

    // Runs `call` in a child whose files cannot grow past `limit` bytes;
    // its result (0 to 255).
    static int with_file_limit(rlim_t limit, const std::function<int()>& call)
    {
        pid_t child = fork();
        if (child == 0) {
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit bound = {limit, limit};
            if (setrlimit(RLIMIT_FSIZE, &bound) != 0) _exit(255);
            _exit(call() & 0xff);
        }
        int status = 0;
        if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
        return WEXITSTATUS(status);
    }

    std::string run_;
    std::string user_;
    char* saved_run_ = nullptr;
};

TEST_F(LocksTest, SecondEngineIsRefusedThenOverridesAndKeepsItsLock)
{
    std::string lock = user_ + "/lockuser";
    long first = 0;
    ASSERT_EQ(LockUserid(user_.c_str(), &first, 0), 0);
    struct stat status;
    ASSERT_EQ(stat(lock.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0644u);
    EXPECT_EQ(first, mtime(lock));
    std::vector<LockRecord> log = records();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].reserved, 0);
    EXPECT_EQ(log[0].time, static_cast<int32_t>(first));
    EXPECT_STREQ(log[0].path, lock.c_str());

    long second = 0;
    EXPECT_EQ(LockUserid(user_.c_str(), &second, 0), 1);
    EXPECT_EQ(second, 0);
    EXPECT_TRUE(capture().has_line("    LockUserid: " + user_ + " already locked."));
    EXPECT_EQ(QueryUseridLock(user_.c_str(), first), 0);
    EXPECT_EQ(QueryUseridLock(user_.c_str(), first + 1), 1);

    next_second(first);
    ASSERT_EQ(LockUserid(user_.c_str(), &second, 1), 0);
    EXPECT_NE(second, first);
    EXPECT_EQ(second, mtime(lock));
    EXPECT_FALSE(exists(user_ + "/locksess"));

    // The first engine has lost the user: its release leaves the new lock,
    // and it cannot take the session lock any more.
    EXPECT_EQ(QueryUseridLock(user_.c_str(), first), 1);
    EXPECT_EQ(UnlockUserid(user_.c_str(), first), 0);
    EXPECT_EQ(mtime(lock), second);
    EXPECT_EQ(LockSession(user_.c_str(), 1, &first, 0), -1);
    EXPECT_FALSE(exists(user_ + "/locksess"));

    EXPECT_EQ(UnlockUserid(user_.c_str(), second), 0);
    EXPECT_EQ(QueryUseridLock(user_.c_str(), second), -1);
    // Only the first engine's record (its file is gone) is left.
    log = records();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].time, static_cast<int32_t>(first));
}

// A second client overriding the first one's lock at once: the override
// lands in the lock's own second, and must still get a token of its own, or
// the first client's release would take the new lock away.
TEST_F(LocksTest, OverrideWithinTheLocksSecondGetsATokenOfItsOwn)
{
    std::string lock = user_ + "/lockuser";
    long first = 0;
    ASSERT_EQ(LockUserid(user_.c_str(), &first, 0), 0);
    long second = 0;
    ASSERT_EQ(LockUserid(user_.c_str(), &second, 1), 0);
    EXPECT_NE(second, first);
    EXPECT_EQ(second, mtime(lock));
    long third = 0;
    ASSERT_EQ(LockUserid(user_.c_str(), &third, 1), 0);
    EXPECT_NE(third, first);
    EXPECT_NE(third, second);
    EXPECT_EQ(third, mtime(lock));

    // The clients overridden give back nothing that is not theirs.
    EXPECT_EQ(QueryUseridLock(user_.c_str(), first), 1);
    EXPECT_EQ(UnlockUserid(user_.c_str(), first), 0);
    EXPECT_EQ(UnlockUserid(user_.c_str(), second), 0);
    EXPECT_EQ(QueryUseridLock(user_.c_str(), third), 0);
    long session = third;
    EXPECT_EQ(LockSession(user_.c_str(), 1, &session, 0), 0);
    EXPECT_EQ(UnlockSession(user_.c_str(), session), 0);
    EXPECT_EQ(UnlockUserid(user_.c_str(), third), 0);
    EXPECT_FALSE(exists(lock));
    // The record of the lock in force went with it; the overridden ones'
    // records stay for the start-up clean-up, which finds their files gone.
    std::vector<LockRecord> log = records();
    ASSERT_EQ(log.size(), 2u);
    for (const LockRecord& record : log)
        EXPECT_NE(record.time, static_cast<int32_t>(third));
}

// An engine overriding the user while the holder updates the user's files
// (its session lock held) is refused, and takes neither lock away from it.
TEST_F(LocksTest, OverrideDuringTheHoldersUpdateIsRefusedAndLeavesItsLocks)
{
    long first = 0;
    ASSERT_EQ(LockUserid(user_.c_str(), &first, 0), 0);
    ASSERT_EQ(LockSession(user_.c_str(), 1, &first, 0), 0);
    long second = 0;
    EXPECT_EQ(LockUserid(user_.c_str(), &second, 1), -1);
    EXPECT_EQ(second, 0);
    EXPECT_TRUE(capture().has_line("    LockUserid: LockSession() failed, rc = -1."));
    EXPECT_EQ(QueryUseridLock(user_.c_str(), first), 0);
    EXPECT_TRUE(exists(user_ + "/locksess"));
    EXPECT_EQ(records().size(), 2u);

    // The update ends: the holder's release finds its own session lock, and
    // the override now goes through.
    EXPECT_EQ(UnlockSession(user_.c_str(), first), 0);
    EXPECT_FALSE(exists(user_ + "/locksess"));
    next_second(first);
    ASSERT_EQ(LockUserid(user_.c_str(), &second, 1), 0);
    EXPECT_EQ(QueryUseridLock(user_.c_str(), second), 0);
    EXPECT_FALSE(exists(user_ + "/locksess"));
}

// An override that cannot remove what holds the user's lock name gives up
// with the removal's error and releases the session lock it took for the
// override, with its record: the next update of the user's files is not
// refused for a session lock nobody holds.
TEST_F(LocksTest, OverrideThatCannotRemoveTheOldLockReleasesItsSessionLock)
{
    std::string lock = user_ + "/lockuser";
    ASSERT_EQ(mkdir(lock.c_str(), 0755), 0);
    kado_test::write_file(lock + "/inside", "");
    long token = 0;
    EXPECT_EQ(LockUserid(user_.c_str(), &token, 0), 1);
    EXPECT_EQ(LockUserid(user_.c_str(), &token, 1), -1);
    EXPECT_EQ(token, 0);
    EXPECT_TRUE(capture().has_line("    LockUserid: unlink failed, fn=" + lock));
    EXPECT_TRUE(exists(lock + "/inside"));
    EXPECT_FALSE(exists(user_ + "/locksess"));
    EXPECT_TRUE(records().empty());
    long other = 0;
    EXPECT_EQ(LockSession(user_.c_str(), 0, &other, 0), 0);
    EXPECT_EQ(UnlockSession(user_.c_str(), other), 0);
}

// A lock log that cannot be written (its run directory gone, or a folder in
// its place) costs only the clean-up after a crash: the user and session
// locks are taken, count as their owner's and are released as always, and
// what the log held stays.
TEST_F(LocksTest, LocksStandWhenTheLockLogCannotBeWritten)
{
    struct Case {
        const char* what;
        std::function<void(const std::string& run)> spoil;
    };
    const Case cases[] = {
        {"run directory gone", [](const std::string&) {}},
        {"folder at the log's name",
         [](const std::string& run) {
             ASSERT_EQ(mkdir(run.c_str(), 0755), 0);
             ASSERT_EQ(mkdir((run + "/locklog").c_str(), 0755), 0);
         }},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string user = dir_.file("user" + std::to_string(n));
        std::string run = dir_.file("run" + std::to_string(n++));
        ASSERT_EQ(mkdir(user.c_str(), 0755), 0);
        c.spoil(run);
        spch_run = &run[0];
        std::string lock = user + "/lockuser";

        long token = 0;
        ASSERT_EQ(LockUserid(user.c_str(), &token, 0), 0);
        EXPECT_EQ(token, mtime(lock));
        EXPECT_TRUE(
            capture().has_line("    LockUserid: Failed to add record to lock log, fn=" + lock));
        EXPECT_EQ(QueryUseridLock(user.c_str(), token), 0);
        long other = 0;
        EXPECT_EQ(LockUserid(user.c_str(), &other, 0), 1);
        ASSERT_EQ(LockSession(user.c_str(), 1, &token, 0), 0);
        EXPECT_EQ(LockSession(user.c_str(), 1, &token, 0), -1);
        EXPECT_EQ(UnlockSession(user.c_str(), token), 0);
        EXPECT_FALSE(exists(user + "/locksess"));
        EXPECT_EQ(UnlockUserid(user.c_str(), token), 0);
        EXPECT_FALSE(exists(lock));
        EXPECT_TRUE(capture().has_line(
            "    UnlockUserid: Failed to remove record from lock log, fn=" + lock));
        spch_run = &run_[0];
    }
}

// Others may write into a user's directory: a link planted at a lock's
// name leads nowhere.  Overriding, releasing the user lock (the link's
// target dated at the holder's token) and releasing the session lock each
// remove the link itself and leave the file it points to, and its
// permissions, as they were.
TEST_F(LocksTest, LinksPlantedAtTheLockNamesAreNeverFollowed)
{
    struct Case {
        const char* what;
        const char* lock;  // the name the link is planted at
        // Takes what the case needs and plants the link at `link`, to
        // `target`; then does what is checked.
        std::function<void(const std::string& user, const std::string& link,
                           const std::string& target)>
            run;
    };
    auto plant = [](const std::string& link, const std::string& target) {
        unlink(link.c_str());
        ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    };
    const Case cases[] = {
        {"override of the user lock", "lockuser",
         [&](const std::string& user, const std::string& link, const std::string& target) {
             plant(link, target);
             long token = 0;
             EXPECT_EQ(LockUserid(user.c_str(), &token, 1), 0);
             struct stat status;
             ASSERT_EQ(lstat(link.c_str(), &status), 0);
             EXPECT_TRUE(S_ISREG(status.st_mode));
             EXPECT_EQ(UnlockUserid(user.c_str(), token), 0);
         }},
        {"release of the user lock", "lockuser",
         [&](const std::string& user, const std::string& link, const std::string& target) {
             long token = 0;
             ASSERT_EQ(LockUserid(user.c_str(), &token, 0), 0);
             set_mtime(target, static_cast<time_t>(token));
             plant(link, target);
             EXPECT_EQ(UnlockUserid(user.c_str(), token), 0);
         }},
        {"release of the session lock", "locksess",
         [&](const std::string& user, const std::string& link, const std::string& target) {
             long token = 0;
             ASSERT_EQ(LockUserid(user.c_str(), &token, 0), 0);
             ASSERT_EQ(LockSession(user.c_str(), 1, &token, 0), 0);
             plant(link, target);
             EXPECT_EQ(UnlockSession(user.c_str(), token), 0);
             EXPECT_EQ(UnlockUserid(user.c_str(), token), 0);
         }},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string user = dir_.file("linked" + std::to_string(n));
        std::string target = dir_.file("private" + std::to_string(n++));
        ASSERT_EQ(mkdir(user.c_str(), 0755), 0);
        kado_test::write_file(target, "secret");
        ASSERT_EQ(chmod(target.c_str(), 0600), 0);
        std::string link = user + "/" + c.lock;
        c.run(user, link, target);
        struct stat status;
        ASSERT_EQ(stat(target.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0600u);
        EXPECT_EQ(kado_test::read_file(target), "secret");
        EXPECT_NE(lstat(link.c_str(), &status), 0);
    }
}

// A lock dated past a token another holder keeps: only the caller's own
// lock is dated, and its record moves with it, so that the start-up
// clean-up still finds it and its release still takes the record.
TEST_F(LocksTest, RedatingMovesOnlyTheCallersLockAndItsRecord)
{
    std::string lock = user_ + "/lockuser";
    long token = 0;
    ASSERT_EQ(LockUserid(user_.c_str(), &token, 0), 0);
    const long taken = token;

    struct Case {
        const char* what;
        long token;
    };
    const Case refused[] = {{"another time", taken - 1}, {"another time past it", taken + 1}};
    for (const Case& c : refused) {
        SCOPED_TRACE(c.what);
        long other = c.token;
        EXPECT_EQ(RedateUserid(user_.c_str(), &other), -1);
        EXPECT_EQ(other, c.token);
        EXPECT_EQ(mtime(lock), taken);
    }

    ASSERT_EQ(RedateUserid(user_.c_str(), &token), 0);
    EXPECT_EQ(token, taken + 1);
    EXPECT_EQ(mtime(lock), token);
    EXPECT_EQ(QueryUseridLock(user_.c_str(), token), 0);
    EXPECT_EQ(UnlockUserid(user_.c_str(), taken), 0);
    EXPECT_TRUE(exists(lock));
    std::vector<LockRecord> log = records();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].time, static_cast<int32_t>(token));
    EXPECT_EQ(UnlockUserid(user_.c_str(), token), 0);
    EXPECT_FALSE(exists(lock));
    EXPECT_TRUE(records().empty());

    // No lock, and a link planted at its name: nothing to date, and the
    // link's target keeps its time.
    long none = taken;
    EXPECT_EQ(RedateUserid(user_.c_str(), &none), -1);
    std::string target = dir_.file("target");
    kado_test::write_file(target, "");
    set_mtime(target, static_cast<time_t>(taken));
    ASSERT_EQ(symlink(target.c_str(), lock.c_str()), 0);
    EXPECT_EQ(RedateUserid(user_.c_str(), &none), -1);
    EXPECT_EQ(none, taken);
    EXPECT_EQ(mtime(target), taken);
}

TEST_F(LocksTest, SessionLockIsExclusiveAndLeavesNoRecord)
{
    long token = 0;
    ASSERT_EQ(LockUserid(user_.c_str(), &token, 0), 0);
    ASSERT_EQ(LockSession(user_.c_str(), 1, &token, 0), 0);
    EXPECT_TRUE(exists(user_ + "/locksess"));
    EXPECT_EQ(records().size(), 2u);
    EXPECT_EQ(LockSession(user_.c_str(), 1, &token, 0), -1);
    EXPECT_EQ(UnlockSession(user_.c_str(), token), 0);
    EXPECT_FALSE(exists(user_ + "/locksess"));
    EXPECT_EQ(records().size(), 1u);
    EXPECT_NE(UnlockSession(user_.c_str(), token), 0);
    EXPECT_EQ(UnlockUserid(user_.c_str(), token), 0);
    EXPECT_TRUE(records().empty());
}

TEST_F(LocksTest, RemovingARecordRewritesTheRestReversed)
{
    long a = 100, b = 200, c = 300;
    ASSERT_EQ(AddLock("/u/a/lockuser", &a), 0);
    ASSERT_EQ(AddLock("/u/b/lockuser", &b), 0);
    ASSERT_EQ(AddLock("/u/c/lockuser", &c), 0);
    ASSERT_EQ(RemoveLock("/u/b/lockuser", &b), 0);
    std::vector<LockRecord> log = records();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_STREQ(log[0].path, "/u/c/lockuser");
    EXPECT_EQ(log[0].time, 300);
    EXPECT_STREQ(log[1].path, "/u/a/lockuser");
    EXPECT_EQ(log[1].time, 100);
    // A record is dropped only when its time matches too.
    long wrong_time = 301;
    ASSERT_EQ(RemoveLock("/u/c/lockuser", &wrong_time), 0);
    log = records();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_STREQ(log[0].path, "/u/a/lockuser");
    EXPECT_STREQ(log[1].path, "/u/c/lockuser");
}

// A lock log that cannot be written whole (a full disk) keeps every record
// it held: the locks they name are still cleaned up after a crash, and the
// records appended later stay whole and in step.
TEST_F(LocksTest, FailedWriteOfTheLockLogLosesNoRecord)
{
    long a = 100, b = 200, c = 300, d = 400;
    ASSERT_EQ(AddLock("/u/a/lockuser", &a), 0);
    ASSERT_EQ(AddLock("/u/b/lockuser", &b), 0);
    ASSERT_EQ(AddLock("/u/c/lockuser", &c), 0);
    const rlim_t record = sizeof(LockRecord);

    // Written back, the two records left do not fit.
    EXPECT_EQ(with_file_limit(record, [&] { return RemoveLock("/u/a/lockuser", &a); }),
              SM_RC_SERVER_FILE_WRITE_ERROR);
    std::vector<LockRecord> log = records();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_STREQ(log[1].path, "/u/b/lockuser");
    EXPECT_STREQ(log[2].path, "/u/c/lockuser");
    EXPECT_FALSE(exists(dir_.file("locklog~")));

    // An appended record that fits only in part leaves none of itself.
    EXPECT_EQ(with_file_limit(3 * record + 100, [&] { return AddLock("/u/d/lockuser", &d); }),
              SM_RC_SERVER_FILE_WRITE_ERROR);
    EXPECT_EQ(kado_test::read_file(dir_.file("locklog")).size(), 3 * sizeof(LockRecord));
    ASSERT_EQ(AddLock("/u/d/lockuser", &d), 0);
    ASSERT_EQ(RemoveLock("/u/a/lockuser", &a), 0);
    log = records();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_STREQ(log[0].path, "/u/d/lockuser");
    EXPECT_EQ(log[0].time, 400);
    EXPECT_STREQ(log[1].path, "/u/c/lockuser");
    EXPECT_STREQ(log[2].path, "/u/b/lockuser");
}

// The log's own functions when it cannot be read or rewritten: each says
// so with its code, and no record is lost.
TEST_F(LocksTest, LockLogThatCannotBeOpenedIsReportedAndKeepsItsRecords)
{
    long a = 100, b = 200;
    // A folder at the name the log is rewritten under.
    ASSERT_EQ(AddLock("/u/a/lockuser", &a), 0);
    ASSERT_EQ(AddLock("/u/b/lockuser", &b), 0);
    ASSERT_EQ(mkdir(dir_.file("locklog~").c_str(), 0755), 0);
    EXPECT_EQ(RemoveLock("/u/a/lockuser", &a), SM_RC_SERVER_FILE_OPEN_ERROR);
    ASSERT_EQ(records().size(), 2u);
    ASSERT_EQ(rmdir(dir_.file("locklog~").c_str()), 0);

    // A folder at the log's own name: nothing can be read from it nor
    // appended to it, and start-up cannot remove it.
    std::string log = dir_.file("locklog");
    ASSERT_EQ(rename(log.c_str(), dir_.file("kept").c_str()), 0);
    ASSERT_EQ(mkdir(log.c_str(), 0755), 0);
    EXPECT_EQ(AddLock("/u/c/lockuser", &a), SM_RC_SERVER_FILE_OPEN_ERROR);
    EXPECT_EQ(RemoveLock("/u/a/lockuser", &a), SM_RC_SERVER_FILE_WRITE_ERROR);
    EXPECT_NE(DeleteLocks(), 0);
    EXPECT_TRUE(exists(log));
    ASSERT_EQ(rmdir(log.c_str()), 0);

    // No log at all: nothing to remove a record from.
    EXPECT_EQ(RemoveLock("/u/a/lockuser", &a), SM_RC_SERVER_FILE_OPEN_ERROR);
    EXPECT_FALSE(exists(log));
}

TEST_F(LocksTest, StartUpRemovesOnlyStaleLockFiles)
{
    // A crash left a user lock; another engine re-created a second one
    // since; the log also names a file that is no lock file at all.
    std::string stale = user_ + "/lockuser";
    std::string other_user = dir_.file("other");
    ASSERT_EQ(mkdir(other_user.c_str(), 0755), 0);
    std::string renewed = other_user + "/locksess";
    std::string decoy = dir_.file("precious");
    for (const std::string& path : {stale, renewed, decoy})
        kado_test::write_file(path, "");
    set_mtime(stale, 1000000);
    set_mtime(renewed, 2000000);
    set_mtime(decoy, 3000000);
    long stale_time = 1000000, old_time = 1999999, decoy_time = 3000000;
    ASSERT_EQ(AddLock(decoy.c_str(), &decoy_time), 0);
    ASSERT_EQ(AddLock(renewed.c_str(), &old_time), 0);
    ASSERT_EQ(AddLock((dir_.file("gone") + "/lockuser").c_str(), &stale_time), 0);
    ASSERT_EQ(AddLock(stale.c_str(), &stale_time), 0);

    EXPECT_EQ(DeleteLocks(), 0);
    EXPECT_FALSE(exists(stale));
    EXPECT_TRUE(exists(renewed));
    EXPECT_TRUE(exists(decoy));
    EXPECT_FALSE(exists(dir_.file("locklog")));
    EXPECT_EQ(DeleteLocks(), 0);  // no log: nothing to do
}

// What others planted at a recorded lock's name since (a link, a pipe, a
// folder) is no lock this engine made: it is left alone, and the clean-up
// goes on to the stale locks of the other users recorded after it.
TEST_F(LocksTest, StartUpPassesOverWhatIsNoLockFile)
{
    struct Case {
        const char* what;
        std::function<void(const std::string& lock, const std::string& target)> plant;
    };
    const Case cases[] = {
        {"a link to a file of the lock's time",
         [](const std::string& lock, const std::string& target) {
             ASSERT_EQ(symlink(target.c_str(), lock.c_str()), 0);
         }},
        {"a pipe", [](const std::string& lock,
                      const std::string&) { ASSERT_EQ(mkfifo(lock.c_str(), 0644), 0); }},
        {"a folder", [](const std::string& lock,
                        const std::string&) { ASSERT_EQ(mkdir(lock.c_str(), 0755), 0); }},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string planted_user = dir_.file("planted" + std::to_string(n));
        std::string crashed_user = dir_.file("crashed" + std::to_string(n));
        std::string target = dir_.file("kept" + std::to_string(n++));
        ASSERT_EQ(mkdir(planted_user.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(crashed_user.c_str(), 0755), 0);
        kado_test::write_file(target, "");
        set_mtime(target, 1000000);
        std::string planted = planted_user + "/lockuser";
        c.plant(planted, target);
        set_mtime(planted, 1000000);
        std::string stale = crashed_user + "/lockuser";
        kado_test::write_file(stale, "");
        set_mtime(stale, 1000000);
        long time = 1000000;
        ASSERT_EQ(AddLock(planted.c_str(), &time), 0);
        ASSERT_EQ(AddLock(stale.c_str(), &time), 0);

        EXPECT_EQ(DeleteLocks(), 0);
        EXPECT_FALSE(exists(stale));
        struct stat status;
        EXPECT_EQ(lstat(planted.c_str(), &status), 0);
        EXPECT_TRUE(exists(target));
        EXPECT_FALSE(exists(dir_.file("locklog")));
    }
}

// A lock's full name fills the record's 255 characters at most: one that
// fits is cleaned up after a crash; a longer one is recorded cut, and the
// cut name, no lock file's, makes the start remove nothing.
TEST_F(LocksTest, LockNamesAtTheRecordsLengthAreCleanedUpAndLongerOnesRemoveNothing)
{
    struct Case {
        size_t length;  // of the lock file's full name
        bool removed;
    };
    const Case cases[] = {{254, true}, {255, true}, {256, false}};
    const std::string tail = "/lockuser";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        std::string user = dir_.file("long");
        ASSERT_LT(user.size() + 1 + tail.size(), c.length);
        user += "/" + std::string(c.length - user.size() - 1 - tail.size(), 'u');
        ASSERT_EQ(mkdir(dir_.file("long").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(user.c_str(), 0755), 0);
        long token = 0;
        ASSERT_EQ(LockUserid(user.c_str(), &token, 0), 0);
        std::string lock = user + tail;
        ASSERT_EQ(lock.size(), c.length);
        // The engine is killed holding it: the next start cleans up.
        EXPECT_EQ(DeleteLocks(), 0);
        EXPECT_EQ(exists(lock), !c.removed);
        unlink(lock.c_str());
        ASSERT_EQ(rmdir(user.c_str()), 0);
        ASSERT_EQ(rmdir(dir_.file("long").c_str()), 0);
    }
}

TEST_F(LocksTest, ShortRecordEndsTheWalk)
{
    std::string first = user_ + "/lockuser";
    kado_test::write_file(first, "");
    set_mtime(first, 1000000);
    long time = 1000000;
    ASSERT_EQ(AddLock(first.c_str(), &time), 0);
    std::string bytes = kado_test::read_file(dir_.file("locklog"));
    kado_test::write_file(dir_.file("locklog"), bytes + bytes.substr(0, 100));
    EXPECT_EQ(DeleteLocks(), 0);
    EXPECT_FALSE(exists(first));
    EXPECT_FALSE(exists(dir_.file("locklog")));
}

}  // namespace
