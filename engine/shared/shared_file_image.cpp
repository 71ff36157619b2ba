// Read-only mapped file images.
#include "shared_file_image.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

// Opens regular files without blocking and maps a read-only range of one into memory, or wraps
// memory of the caller in the same kind of object. A mapping goes through open_regular_file, a
// range check and mmap, and its length is then added to the process-wide counter, whose peak is
// kept too; the destructor unmaps, closes and subtracts. A descriptor of -1 tells the destructor
// that there is nothing to undo.
uint32_t _CurrentSharedUsage = 0;
uint32_t _MaxSharedUsage = 0;

namespace {

// The mapping begins at the page that holds the offset; `data` points at
// the offset itself.
long page_size()
{
    long size = sysconf(_SC_PAGESIZE);
    return size > 0 ? size : 4096;
}

}  // namespace

int open_regular_file(const char* path, int flags, mode_t mode, struct stat* status)
{
    if (path == nullptr || *path == '\0') {
        errno = ENOENT;
        return -1;
    }
    int fd;
    do
        fd = open(path, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;
    struct stat own;
    struct stat* info = status ? status : &own;
    if (fstat(fd, info) != 0 || !S_ISREG(info->st_mode)) {
        int err = errno;
        // A second fstat tells the two failures apart: when it succeeds, the file is of another
        // kind and errno becomes EINVAL; otherwise the saved error stays.
        if (fstat(fd, info) == 0) err = EINVAL;
        close(fd);
        errno = err;
        return -1;
    }
    // Non-blocking mode was needed for the open alone; it is cleared unless the caller's flags
    // asked for it.
    if (!(flags & O_NONBLOCK)) {
        int now = fcntl(fd, F_GETFL);
        if (now != -1) fcntl(fd, F_SETFL, now & ~O_NONBLOCK);
    }
    return fd;
}

FILE* fopen_regular_file(const char* path, const char* mode)
{
    if (mode == nullptr) return nullptr;
    const bool update = std::strchr(mode, '+') != nullptr;
    int flags;
    switch (mode[0]) {
        case 'r':
            flags = update ? O_RDWR : O_RDONLY;
            break;
        case 'w':
            flags = (update ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
            break;
        case 'a':
            flags = (update ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
            break;
        default:
            errno = EINVAL;
            return nullptr;
    }
    int fd = open_regular_file(path, flags, 0666);
    if (fd < 0) return nullptr;
    FILE* file = fdopen(fd, mode);
    // After a failed fdopen the descriptor still belongs to this function; after success fclose
    // closes it.
    if (file == nullptr) close(fd);
    return file;
}

SharedFileImage::SharedFileImage(const char* path, int offset, int map_length)
    : descriptor(-1), length(0), data(nullptr), message(nullptr)
{
    struct stat status;
    int fd = path ? open_regular_file(path, O_RDONLY, 0, &status) : -1;
    if (fd < 0) {
        message = "open failed";
        return;
    }
    long long size = static_cast<long long>(status.st_size);
    // An empty file with offset 0 gives wanted 0 and is refused below.
    long long wanted = map_length == 0 ? size - offset : map_length;
    // Bytes past the end of the file would fault when read: a range that
    // the file does not hold is refused like a failed map.
    if (offset < 0 || wanted <= 0 || offset + wanted > size || wanted > 0x7fffffffLL) {
        close(fd);
        message = "mmap failed";
        return;
    }
    long page = page_size();
    // mmap needs a page-aligned file offset: with 4096-byte pages, offset 5000 gives base 4096 and
    // skip 904, and 100 wanted bytes map 1004.
    long long base = (offset / page) * page;
    size_t skip = static_cast<size_t>(offset - base);
    void* mapped = mmap(nullptr, static_cast<size_t>(wanted) + skip, PROT_READ, MAP_PRIVATE, fd,
                        static_cast<off_t>(base));
    if (mapped == MAP_FAILED) {
        close(fd);
        message = "mmap failed";
        return;
    }
    descriptor = fd;
    length = static_cast<int>(wanted);
    data = static_cast<const char*>(mapped) + skip;
    _CurrentSharedUsage += static_cast<uint32_t>(length);
    if (_CurrentSharedUsage > _MaxSharedUsage) _MaxSharedUsage = _CurrentSharedUsage;
}

SharedFileImage::SharedFileImage(int wrapped_length, const void* wrapped)
    : descriptor(-1),
      length(wrapped_length),
      data(static_cast<const char*>(wrapped)),
      message(nullptr)
{}

SharedFileImage::~SharedFileImage()
{
    if (descriptor == -1) return;
    long page = page_size();
    uintptr_t address = reinterpret_cast<uintptr_t>(data);
    // Rounding data down to its page recovers the address mmap returned, so data and length must
    // still hold their constructed values here.
    uintptr_t base = address - address % static_cast<uintptr_t>(page);
    munmap(reinterpret_cast<void*>(base), static_cast<size_t>(length) + (address - base));
    close(descriptor);
    _CurrentSharedUsage -= static_cast<uint32_t>(length);
    descriptor = -1;
}
