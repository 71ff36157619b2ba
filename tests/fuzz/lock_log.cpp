// Arbitrary bytes as the lock log through the start-up's clean-up
// (DeleteLocks), in a scratch run directory that holds two lock files and
// decoys.  Only a lock file whose time a whole record before the end of the
// walk names exactly is removed; a decoy (a file of another name, even with
// a matching time) never is; the log itself is always gone afterwards.
//
// A record's path that begins with "@" names a file of the scratch run
// directory, whose name differs from run to run: the "@" stands for that
// directory, so that inputs can name the lock files and the decoys.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "corvane.h"
#include "locks.h"
#include "scratch_tree.h"
#include "smmsg.h"

namespace {

void check(bool condition)
{
    if (!condition) __builtin_trap();
}

const int32_t kTime = 1000000;

struct Scratch {
    std::string run;
    std::string user_lock;
    std::string session_lock;
    std::string decoy;
    std::string decoy_link;
};

const Scratch& scratch()
{
    static const Scratch made = [] {
        LoggerP->level = 0;
        const char* base = std::getenv("TMPDIR");
        Scratch s;
        s.run = std::string(base && *base ? base : "/tmp") + "/kado-fuzz-locks-" +
                std::to_string(getpid());
        mkdir(s.run.c_str(), 0700);
        kado_test::remove_at_exit(s.run);
        mkdir((s.run + "/u").c_str(), 0700);
        s.user_lock = s.run + "/u/lockuser";
        s.session_lock = s.run + "/u/locksess";
        s.decoy = s.run + "/u/precious";
        s.decoy_link = s.run + "/lockuser";
        return s;
    }();
    return made;
}

void make_file(const std::string& path)
{
    FILE* file = std::fopen(path.c_str(), "w");
    if (file) std::fclose(file);
    struct timespec times[2] = {{kTime, 0}, {kTime, 0}};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
}

bool exists(const std::string& path)
{
    struct stat status;
    return lstat(path.c_str(), &status) == 0;
}

// Whether a whole record of the input names the file at `path` with the
// files' time.  The file is known by its identity, not by the spelling of
// its path: "//tmp/x" and "/tmp/./x" name the same file.  Called before the
// clean-up, while the file is there.
bool named(const uint8_t* data, size_t size, const std::string& path)
{
    struct stat target;
    if (lstat(path.c_str(), &target) != 0) return false;
    for (size_t at = 0; at + sizeof(LockRecord) <= size; at += sizeof(LockRecord)) {
        LockRecord record;
        std::memcpy(&record, data + at, sizeof(record));
        record.path[sizeof(record.path) - 1] = '\0';
        struct stat file;
        if (record.time == kTime && lstat(record.path, &file) == 0 &&
            file.st_dev == target.st_dev && file.st_ino == target.st_ino)
            return true;
    }
    return false;
}

// The input with "@" at the start of a whole record's path put for the
// run directory, where the path still fits its field.
std::string with_run_directory(const uint8_t* data, size_t size, const std::string& run)
{
    std::string bytes(reinterpret_cast<const char*>(data), size);
    for (size_t at = 0; at + sizeof(LockRecord) <= size; at += sizeof(LockRecord)) {
        char* path = &bytes[at + offsetof(LockRecord, path)];
        if (path[0] != '@') continue;
        const size_t rest = strnlen(path + 1, sizeof(LockRecord::path) - 1);
        if (run.size() + rest >= sizeof(LockRecord::path)) continue;
        std::memmove(path + run.size(), path + 1, rest);
        std::memcpy(path, run.data(), run.size());
        path[run.size() + rest] = '\0';
    }
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* raw, size_t size)
{
    const Scratch& s = scratch();
    const std::string input = with_run_directory(raw, size, s.run);
    const uint8_t* data = reinterpret_cast<const uint8_t*>(input.data());
    static std::string run_text = s.run;
    spch_run = &run_text[0];
    make_file(s.user_lock);
    make_file(s.session_lock);
    make_file(s.decoy);
    unlink(s.decoy_link.c_str());
    if (symlink(s.decoy.c_str(), s.decoy_link.c_str()) != 0) return 0;

    std::string log = s.run + "/locklog";
    FILE* file = std::fopen(log.c_str(), "wb");
    if (!file) return 0;
    if (size) std::fwrite(data, 1, size, file);
    std::fclose(file);

    const bool user_named = named(data, size, s.user_lock);
    const bool session_named = named(data, size, s.session_lock);
    DeleteLocks();
    check(!exists(log));
    check(exists(s.decoy));
    check(exists(s.decoy_link));
    if (!user_named) check(exists(s.user_lock));
    if (!session_named) check(exists(s.session_lock));
    return 0;
}
