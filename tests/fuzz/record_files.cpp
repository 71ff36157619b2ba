// The readers of record files on arbitrary bytes and on files of every
// kind a record's name can reach: a regular file (plain, through a link,
// or larger than the most a record reader reads), a pipe with no writer
// (plain or through a link), a folder and a dangling link.  Only a regular
// file within the limit is read; every other is refused at once, without
// waiting for a writer.  The first byte picks the kind, the rest is the
// file's text.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "scratch_tree.h"
#include "shared_file_image.h"
#include "stanza.h"

namespace {

enum Kind { kRegular, kPipe, kLinkToPipe, kFolder, kLinkToRegular, kDangling, kHuge, kKinds };

const std::string& scratchDir()
{
    static const std::string dir = [] {
        const char* base = std::getenv("TMPDIR");
        std::string pattern =
            std::string(base && *base ? base : "/tmp") + "/kado-fuzz-records-XXXXXX";
        char* made = mkdtemp(&pattern[0]);
        if (made) kado_test::remove_at_exit(made);
        return std::string(made ? made : "");
    }();
    return dir;
}

void removeAll(const std::string& dir)
{
    for (const char* name : {"record", "target"}) {
        std::string path = dir + "/" + name;
        if (unlink(path.c_str()) != 0) rmdir(path.c_str());
    }
}

bool writeFile(const std::string& path, const uint8_t* data, size_t size, off_t length)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return false;
    bool ok = size == 0 || write(fd, data, size) == static_cast<ssize_t>(size);
    if (ok && length > static_cast<off_t>(size)) ok = ftruncate(fd, length) == 0;
    close(fd);
    return ok;
}

// Makes the record of `kind`; false when the file system refused.
bool make(Kind kind, const std::string& dir, const uint8_t* data, size_t size)
{
    const std::string record = dir + "/record";
    const std::string target = dir + "/target";
    switch (kind) {
        case kRegular:
            return writeFile(record, data, size, 0);
        case kHuge:
            return writeFile(record, data, size,
                             static_cast<off_t>(Stanza::kMostFileBytes) + 1 + (size & 0xff));
        case kPipe:
            return mkfifo(record.c_str(), 0600) == 0;
        case kLinkToPipe:
            return mkfifo(target.c_str(), 0600) == 0 &&
                   symlink(target.c_str(), record.c_str()) == 0;
        case kFolder:
            return mkdir(record.c_str(), 0700) == 0;
        case kLinkToRegular:
            return writeFile(target, data, size, 0) && symlink(target.c_str(), record.c_str()) == 0;
        case kDangling:
            return symlink(target.c_str(), record.c_str()) == 0;
        default:
            return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > (1 << 16)) return 0;
    const std::string& dir = scratchDir();
    if (dir.empty()) return 0;
    const Kind kind = static_cast<Kind>(data[0] % kKinds);
    removeAll(dir);
    if (!make(kind, dir, data + 1, size - 1)) {
        removeAll(dir);
        return 0;
    }
    const std::string record = dir + "/record";
    const bool readable = kind == kRegular || kind == kLinkToRegular;

    int fd = open_regular_file(record.c_str(), O_RDONLY);
    if ((fd >= 0) != (readable || kind == kHuge)) __builtin_trap();
    if (fd >= 0) close(fd);
    {
        SharedFileImage image(record.c_str(), 0, 0);
        // An empty regular file maps nothing; any other kind is not opened.
        if (!readable && kind != kHuge && image.message == nullptr) __builtin_trap();
        if (image.message == nullptr && image.length != static_cast<int>(size - 1) && kind != kHuge)
            __builtin_trap();
    }
    {
        Stanza s("fuzz");
        int rc = s.open(record.c_str(), 0);
        if (!readable && rc == 0) __builtin_trap();
        if (rc == 0) (void)s.Num_Stanzas();
    }
    {
        // Opened for update: refused alike, and nothing written back.
        Stanza s("fuzz");
        int rc = s.open(record.c_str(), O_RDWR);
        if (!readable && rc == 0) __builtin_trap();
        (void)s.close();
    }
    struct stat status;
    // The pipe stays a pipe and the folder a folder: nothing replaced them.
    if ((kind == kPipe && (lstat(record.c_str(), &status) != 0 || !S_ISFIFO(status.st_mode))) ||
        (kind == kFolder && (lstat(record.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))))
        __builtin_trap();
    removeAll(dir);
    return 0;
}
