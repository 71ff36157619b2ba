// Mutex wrappers.
#include "spchmutex.h"

#include "spchacom.h"

extern "C" {

// Null attributes give the platform's default kind of mutex.
int spch_mutex_create(pthread_mutex_t* mutex, const pthread_mutexattr_t* attributes)
{
    return pthread_mutex_init(mutex, attributes) == 0 ? 0 : SM_RC_CREATE_EVENT_SEM_FAILED;
}

int spch_mutex_uncreate(pthread_mutex_t* mutex)
{
    // POSIX requires the mutex to be unlocked here.
    return pthread_mutex_destroy(mutex) == 0 ? 0 : SM_RC_CLOSE_EVENT_SEM_FAILED;
}

int spch_mutex_wait(pthread_mutex_t* mutex)
{
    // Blocks without a time limit; the error number is dropped, so EDEADLK from an error-checking
    // mutex also becomes -27.
    return pthread_mutex_lock(mutex) == 0 ? 0 : SM_RC_ATTACH_MUTEX_SEM_FAILED;
}

int spch_mutex_clear(pthread_mutex_t* mutex)
{
    // Shares its failure code with spch_mutex_wait, so the code alone does not tell which call
    // failed.
    return pthread_mutex_unlock(mutex) == 0 ? 0 : SM_RC_ATTACH_MUTEX_SEM_FAILED;
}
}
