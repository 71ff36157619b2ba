/*
 * Stubs for mutexes: creation returns null, and destruction asserts null.
 */
#include "thread_kado.h"

namespace Kado {

Mutex* NewMutexG(bool /*recursive*/) { return nullptr; }

void DestroyMutexG(Mutex* pmtx) { KADO_ASSERT(!pmtx); }

}  // namespace Kado
