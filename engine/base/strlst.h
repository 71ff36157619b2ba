// A growable list of owned string copies (users, enrollments, tasks,
// languages, directory entries ...).
//
// The strings are packed one after the other, each with its NUL, in one
// pool; a pointer array gives them in the order of addition.  A pointer
// handed out stays valid until the next Add (which may move the pool and
// the array), Clear, Initialize or the destruction of the list.
#ifndef KADO_ENGINE_STRLST_H
#define KADO_ENGINE_STRLST_H

#include "corvane.h"

class StrLst : public Corvane {
public:
    // Empty list without storage: Add refuses until Initialize has run.
    StrLst() = default;
    ~StrLst() override;
    StrLst(const StrLst&) = delete;
    StrLst& operator=(const StrLst&) = delete;

    // Frees any storage, then takes n pointer slots and a pool of n * avg
    // bytes; the list is empty.  0, or -1 when the storage cannot be had.
    int Initialize(int n, int avg);
    // Appends a copy of text.  0; -1 when the list has no pointer slots or
    // the storage cannot be had.
    int Add(const char* text);
    // The i-th string (from 0); null when i is not below Size().
    char* Member(int i);
    // The pointer array; null when the list is empty.
    char** List();
    int Size() const { return count_; }
    // Empties the list, keeping its storage.  0.
    int Clear();

private:
    void release();

    char** pointers_ = nullptr;
    char* pool_ = nullptr;
    int capacity_ = 0;
    int poolSize_ = 0;
    int count_ = 0;
    int used_ = 0;
};

#endif
