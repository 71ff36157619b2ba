// The library's mutex layer.  The library runs on its caller's one thread:
// NewMutexG never creates a mutex, so every guard is inert.
#ifndef KADO_THREAD_KADO_H
#define KADO_THREAD_KADO_H

#include "types_kado.h"

namespace Kado {

// Opaque; no code of this library ever creates one.
class Mutex;

// Always null, whatever the argument.
Mutex* NewMutexG(bool recursive);
// Nothing for null; a non-null mutex stops the process ("!pmtx").
void DestroyMutexG(Mutex* pmtx);

// Scoped guard; keeps nothing.
class MutexLock {
public:
    explicit MutexLock(Mutex* pmtx) { KADO_ASSERT(!pmtx); }
    ~MutexLock() {}
    MutexLock(MutexLock const&) = delete;
    MutexLock& operator=(MutexLock const&) = delete;
};

}  // namespace Kado

#endif
