// Mutex wrappers: the POSIX mutex calls with their results turned into
// protocol return codes.  The kind of mutex (recursive or not) is chosen by
// the caller through the attributes given to spch_mutex_create.
#ifndef KADO_ENGINE_SPCHMUTEX_H
#define KADO_ENGINE_SPCHMUTEX_H

#include <pthread.h>

extern "C" {

// pthread_mutex_init; 0, or -18 (SM_RC_CREATE_EVENT_SEM_FAILED).
int spch_mutex_create(pthread_mutex_t* mutex, const pthread_mutexattr_t* attributes);
// pthread_mutex_destroy; 0, or -23 (SM_RC_CLOSE_EVENT_SEM_FAILED).
int spch_mutex_uncreate(pthread_mutex_t* mutex);
// pthread_mutex_lock; 0, or -27 (SM_RC_ATTACH_MUTEX_SEM_FAILED).
int spch_mutex_wait(pthread_mutex_t* mutex);
// pthread_mutex_unlock; 0, or -27 (SM_RC_ATTACH_MUTEX_SEM_FAILED).
int spch_mutex_clear(pthread_mutex_t* mutex);
}

#endif
