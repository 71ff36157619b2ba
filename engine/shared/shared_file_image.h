// A file opened read-only and mapped into memory, or memory of the caller
// presented the same way, with process-wide counters of the mapped bytes.
// Users read the members directly: a non-null message means failure, data
// and length give the image.  The mapped bytes must not be written.  Sizes
// are 32-bit: a range of 2 GiB or more is refused ("mmap failed").
#ifndef KADO_ENGINE_SHARED_FILE_IMAGE_H
#define KADO_ENGINE_SHARED_FILE_IMAGE_H

#include <cstdint>

class SharedFileImage {
public:
    // Maps `length` bytes from `offset` (0: the rest of the file).  On
    // failure the message is "open failed", "fstat failed" or "mmap failed"
    // and the image is empty (descriptor -1, data null).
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
