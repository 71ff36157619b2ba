// The view of a package image: a "PKG1" container of named members, as the
// grammar packages and the baseform pools come.
//
// A package is a small container: the magic, a 32-bit directory size D
// (below 0x10000, also the offset of the first member's data), then D/8 - 1
// entries of 8 bytes: a member name of at most three characters NUL-padded
// to four bytes and the offset of the member's end.  Members lie back to
// back from D.  All words are little-endian and may sit at any offset.  The
// image is untrusted: a directory or an end offset that does not lie inside
// it marks the package broken, and no member of it is found.
#ifndef KADO_ENGINE_FILE_PKG_H
#define KADO_ENGINE_FILE_PKG_H

#include <cstdint>

// A directory of this size or more is no package directory.
const uint32_t FILE_PKG_DIRECTORY_LIMIT = 0x10000;

// The in-memory view of a package image, for every reader of packages (the
// grammar-process functions, the decoder's vocabularies, the baseform
// pools, the engine bridge).  It never owns the image.
class FilePKG {
public:
    // A view over `length` bytes; name (copied) is the file's name or null.
    FilePKG(const void* image, int length, const char* name = nullptr);
    ~FilePKG();
    FilePKG(const FilePKG&) = delete;
    FilePKG& operator=(const FilePKG&) = delete;

    // The member called `member` (the first entry of that name): its length
    // and, through data, its first byte; -1 when there is none.
    int Find(const char* member, const char** data) const;
    // Whether the member is there with content enough for its readers: at
    // least one byte for "bgf", "fsm", "vid" and "fsg", any length for the
    // others ("fmc", "bof", "pbc", "l2w", "tlb").
    bool Present(const char* member) const;

    const char* image;
    // Directory entries; 0 when the bytes do not start with "PKG1", when D
    // is 0x10000 or more, or when the package is broken.
    int count;
    int limit;   // the largest int: the image stays with its owner
    char* name;  // owned copy of the file name, or null
    int length;  // bytes of the image
    // The bytes start with "PKG1" and D is below 0x10000, but the directory
    // does not lie inside the image (D below 8 or past the end) or an end
    // offset lies below its member's start or past the end.
    bool broken;
};

#endif
