// A file opened read-only and mapped into memory, or memory of the caller
// presented the same way, with process-wide counters of the mapped bytes.
// Users read the members directly: a non-null message means failure, data
// and length give the image.  The mapped bytes must not be written.  Sizes
// are 32-bit: a range of 2 GiB or more is refused ("mmap failed").
#ifndef KADO_ENGINE_SHARED_FILE_IMAGE_H
#define KADO_ENGINE_SHARED_FILE_IMAGE_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdio>

// Opens a file that a client or a stored record named.  The open never
// waits (a pipe without a writer, a terminal, a device would hold the
// server's one thread) and only a regular file is answered: -1 otherwise,
// with errno EINVAL for a file of another kind.  The descriptor is
// close-on-exec and blocking as usual once open.  `status`, when given,
// receives the open file's status.
int open_regular_file(const char* path, int flags, mode_t mode = 0, struct stat* status = nullptr);
// The same as a stream, with fopen's modes "r", "w" and "a" (each also with
// "b" or "+"); null when open_regular_file refuses or the mode is another.
FILE* fopen_regular_file(const char* path, const char* mode = "rb");

class SharedFileImage {
public:
    // Maps `length` bytes from `offset` (0: the rest of the file).  On
    // failure the message is "open failed" or "mmap failed"
    // and the image is empty (descriptor -1, data null).  Only a regular
    // file is mapped (open_regular_file): any other is "open failed".
    SharedFileImage(const char* path, int offset, int length);
    // Wraps memory that the caller owns; the counters do not change.
    SharedFileImage(int length, const void* data);
    ~SharedFileImage();

    SharedFileImage(const SharedFileImage&) = delete;
    SharedFileImage& operator=(const SharedFileImage&) = delete;

    int descriptor;       // the open file; -1 for wrapped memory or a failure
    int length;           // bytes mapped
    const char* data;     // first mapped byte; null after a failure
    const char* message;  // null when usable
};

// Bytes of all currently mapped file images, and the highest value reached.
extern uint32_t _CurrentSharedUsage;
extern uint32_t _MaxSharedUsage;

// The same image under the library's namespace (the n-gram store maps its
// data through it).
namespace Kado {
using ::SharedFileImage;
}

#endif
