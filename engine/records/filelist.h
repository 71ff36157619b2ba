// Small lists and the directory listing of the user database.
//
// ShortLst and LongLst are growable lists of 16-bit and 32-bit integers.
// FileList walks the entries of one directory, filtered by kind (files or
// directories) and by file extension; it serves every listing of the user
// database and the clean-up of session directories and old logs.  It never
// leads outside the directory listed: names beginning with "." (among them
// "." and "..") are skipped, and every name is taken as the directory gives
// it, as a name within the directory, never as a path.
#ifndef KADO_ENGINE_FILELIST_H
#define KADO_ENGINE_FILELIST_H

#include <dirent.h>

#include <cstdint>

#include "corvane.h"

// Whether `name` names one entry of a directory and nothing beyond it: not
// empty, not "." or "..", and without "/" or "\".
bool isEntryName(const char* name);

// The integer lists.  A new list has no storage: Add refuses until
// Initialize has given it some.
template <typename T, T kEmpty>
class IntegerList : public Corvane {
public:
    IntegerList() = default;
    ~IntegerList() override { delete[] items_; }
    IntegerList(const IntegerList&) = delete;
    IntegerList& operator=(const IntegerList&) = delete;

    // Releases any storage and takes room for n elements; the list is
    // empty.  0, or -1 when the storage cannot be had.
    int Initialize(int n);
    // Appends v, doubling a full list's room first.  0, or -1 when the list
    // was never given room or more cannot be had.
    int Add(T v);
    // Element i; kEmpty for an index outside the list.
    T Member(int i) const { return i >= 0 && i < count_ ? items_[i] : kEmpty; }
    // The elements; null when the list is empty.
    T* List() { return count_ > 0 ? items_ : nullptr; }
    int Size() const { return count_; }
    // Empties the list, keeping its storage.  0.
    int Clear()
    {
        count_ = 0;
        return 0;
    }
    int Capacity() const { return capacity_; }

protected:
    T* items_ = nullptr;
    int capacity_ = 0;
    int count_ = 0;
};

class ShortLst : public IntegerList<int16_t, -1> {
public:
    // Replaces element i: 0, or -1 when i is outside the list.
    int Set(int i, int16_t v);
};

class LongLst : public IntegerList<int32_t, 0> {
public:
    // Ascending numeric order.
    void Sort();
};

// The kind argument of FileList::Open.
enum FileListType {
    FILELIST_FULL_PATHS = 0,   // files, results as "<directory>/<name>"
    FILELIST_NAMES = 1,        // files, results as names
    FILELIST_DIRECTORIES = 2,  // directories, results as names
};

class FileList : public Corvane {
public:
    explicit FileList(const char* unused = nullptr);
    ~FileList() override;
    FileList(const FileList&) = delete;
    FileList& operator=(const FileList&) = delete;

    // Lists `path` for entries of `kind` whose names end in "." and the
    // extension, a "?" in it matching any one character ("*": every
    // name).  0 when path is an existing directory, else -1.  Kind 0 and kind
    // 2 stay in force for later Opens of the same object.
    int Open(const char* path, int kind, const char* extension);
    // 0 with the next entry in `out` (valid until the next call), or -1 at
    // the end with `out` null.  An entry whose full path would not fit the
    // name buffer is skipped.
    int Next(char*& out);
    // Releases the path and the pattern and closes the directory.  0.
    int Close();

    void Log(int level) override;
    void Display(int level);

private:
    bool matches(const char* name) const;

    char* path_ = nullptr;
    char* pattern_ = nullptr;  // "." and the extension
    int patternLength_ = 0;    // 0: everything matches
    int wantDirectories_ = 0;
    char name_[4097];
    int fullPath_ = 0;
    DIR* stream_ = nullptr;
};

#endif
