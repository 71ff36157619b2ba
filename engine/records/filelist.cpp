// Small lists and the directory listing of the user database.
#include "filelist.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

// Checks names, keeps small integer lists and walks one directory for the record classes.
// FileList::Open stores the path and a "." pattern built from the extension. Next then opens the
// directory stream on its first call and hands out one matching entry at a time through the
// object's own name buffer, so each result must be used or copied before the next call. Close
// releases everything and also runs at the start of Open and in the destructor.
bool isEntryName(const char* name)
{
    if (name == nullptr || *name == '\0') return false;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
    return std::strpbrk(name, "/\\") == nullptr;
}

// --- integer lists ----------------------------------------------------------

template <typename T, T kEmpty>
int IntegerList<T, kEmpty>::Initialize(int n)
{
    // The old storage goes first, so after a refused or failed call the list is empty and without
    // room, and Add returns -1.
    delete[] items_;
    items_ = nullptr;
    capacity_ = 0;
    count_ = 0;
    if (n < 0) return -1;
    if (n == 0) return 0;
    items_ = new (std::nothrow) T[(size_t)n];
    if (items_ == nullptr) return -1;
    capacity_ = n;
    return 0;
}

// Grows by doubling: after Initialize(8) the ninth Add moves the elements into room for 16. A list
// given room for 0 stays refused, since doubling 0 gives nothing.
template <typename T, T kEmpty>
int IntegerList<T, kEmpty>::Add(T v)
{
    if (capacity_ <= 0) return -1;
    if (count_ == capacity_) {
        // 0x3fffffff is the largest capacity whose double (0x7ffffffe) still fits an int.
        if (capacity_ > 0x3fffffff) return -1;
        T* grown = new (std::nothrow) T[(size_t)capacity_ * 2];
        if (grown == nullptr) return -1;
        // The elements are copied before the old array is released; a failed allocation above
        // leaves the list unchanged.
        std::copy(items_, items_ + count_, grown);
        delete[] items_;
        items_ = grown;
        capacity_ *= 2;
    }
    items_[count_++] = v;
    return 0;
}

// The member definitions live in this file, so other files link against these two instantiations.
// A list of another element type needs its own line here.
template class IntegerList<int16_t, -1>;
template class IntegerList<int32_t, 0>;

int ShortLst::Set(int i, int16_t v)
{
    // The bound is the count, not the capacity: Set replaces an element and never extends the
    // list.
    if (i < 0 || i >= count_) return -1;
    items_[i] = v;
    return 0;
}

void LongLst::Sort() { std::sort(items_, items_ + count_); }

// --- directory listing ------------------------------------------------------

FileList::FileList(const char*) { name_[0] = '\0'; }

FileList::~FileList() { Close(); }

void FileList::Log(int) {}

void FileList::Display(int) {}

// May be called repeatedly, since every released pointer is set to null. The kind flags are left
// as they are.
int FileList::Close()
{
    std::free(path_);
    std::free(pattern_);
    path_ = nullptr;
    pattern_ = nullptr;
    patternLength_ = 0;
    if (stream_) closedir(stream_);
    stream_ = nullptr;
    return 0;
}

int FileList::Open(const char* path, int kind, const char* extension)
{
    if (kind == FILELIST_FULL_PATHS) fullPath_ = 1;
    if (kind == FILELIST_DIRECTORIES) wantDirectories_ = 1;
    Close();
    if (path == nullptr || extension == nullptr) return -1;
    path_ = strdup(path);
    // Two more bytes for the leading "." and the NUL: "scr" needs 5 for ".scr".
    size_t length = std::strlen(extension) + 2;
    pattern_ = static_cast<char*>(std::malloc(length));
    if (path_ == nullptr || pattern_ == nullptr) {
        Close();
        return -1;
    }
    std::snprintf(pattern_, length, ".%s", extension);
    // Length 0 switches matching off for "*". An empty extension is different: its pattern is ".",
    // which takes names ending in a dot.
    patternLength_ = std::strcmp(extension, "*") == 0 ? 0 : (int)std::strlen(pattern_);
    struct stat status;
    if (stat(path_, &status) != 0 || !S_ISDIR(status.st_mode)) return -1;
    return 0;
}

bool FileList::matches(const char* name) const
{
    if (patternLength_ == 0) return true;
    size_t length = std::strlen(name);
    size_t wanted = (size_t)patternLength_;
    // At least one character must stand before the pattern. For ".scr", "a.scr" has length 5 and
    // passes, and the comparison starts at its second character.
    if (length < wanted + 1) return false;
    const char* tail = name + length - wanted;
    for (size_t i = 0; i < wanted; ++i)
        if (pattern_[i] != '?' && pattern_[i] != tail[i]) return false;
    return true;
}

int FileList::Next(char*& out)
{
    out = nullptr;
    if (path_ == nullptr) return -1;
    // The stream opens on the first call after Open and stays open after the last entry, until
    // Close.
    if (stream_ == nullptr) {
        stream_ = opendir(path_);
        if (stream_ == nullptr) return -1;
    }
    while (struct dirent* entry = readdir(stream_)) {
        const char* name = entry->d_name;
        if (name[0] == '.') continue;
        // The status of the name within the directory: a symbolic link
        // counts as what it leads to, as the directory's own path would.
        struct stat status;
        if (fstatat(dirfd(stream_), name, &status, 0) != 0) continue;
        // Pipes, devices and sockets are neither kind, so they are passed over in both modes.
        if (wantDirectories_ ? !S_ISDIR(status.st_mode) : !S_ISREG(status.st_mode)) continue;
        if (!matches(name)) continue;
        int n = fullPath_ ? std::snprintf(name_, sizeof(name_), "%s/%s", path_, name)
                          : std::snprintf(name_, sizeof(name_), "%s", name);
        // snprintf returns the length it needed, so a result as long as the buffer was already
        // cut.
        if (n < 0 || (size_t)n >= sizeof(name_)) continue;
        out = name_;
        return 0;
    }
    return -1;
}
