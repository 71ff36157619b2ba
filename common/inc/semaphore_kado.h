// A wait list on which tasks wait for the output of a producer.  It has no
// counter and never blocks: wait() puts a task on the list and marks it
// waiting, signal() readies every task on the list and empties it.
#ifndef KADO_SEMAPHORE_KADO_H
#define KADO_SEMAPHORE_KADO_H

#include <vector>

#include "error_kado.h"

namespace Kado {

class Task;

class Semaphore {
public:
    Semaphore();
    // Empties the wait list without touching the waiting tasks.
    virtual ~Semaphore();

    // Puts task on the wait list and marks it waiting; its waiting-for link
    // becomes this semaphore's owner and its wait count grows by one.
    // Returns statusWaitE, which the calling module hands back as its own
    // answer.  When the owner's chain of waiting-for links leads back to
    // task, task would wait for itself: nothing changes, an error is recorded
    // in this semaphore's error record and statusErrE is returned.
    StatusCode wait(Task* task);
    // Readies every task on the wait list, in order, and empties the list.
    void signal();

    // The task that computes the data guarded here; null for a semaphore
    // that belongs to no producer.
    Task* get_owner() const { return ownerM; }
    void set_owner(Task* owner) { ownerM = owner; }
    std::vector<Task*> const& get_waiters() const { return waitersM; }
    // The error of the last refused wait().
    ErrorInfo& get_error_info() { return errorInfoM; }

    Semaphore(Semaphore const&) = delete;
    Semaphore& operator=(Semaphore const&) = delete;

private:
    std::vector<Task*> waitersM;  // not owned; a task may stand here twice
    Task* ownerM;                 // not owned
    ErrorInfo errorInfoM;
};

}  // namespace Kado

#endif
