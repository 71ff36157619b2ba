#include "semaphore_kado.h"

#include "front_end_kado.h"
#include "task_kado.h"

namespace Kado {

Semaphore::Semaphore() : ownerM(nullptr) {}

Semaphore::~Semaphore() { waitersM.clear(); }

StatusCode Semaphore::wait(Task* task)
{
    // Follow the waiting-for links from the owner: meeting task means it
    // would wait, directly or through other tasks, for itself.
    for (Task* link = ownerM; link; link = link->waitingForM) {
        if (link == task) {
            KADO_SET_ERROR(errorInfoM,
                           "Semaphore::wait(): task " + task->nameM + " would wait for itself.",
                           errorGenericE);
            return statusErrE;
        }
    }
    task->waitingForM = ownerM;
    task->waitCountM += 1;
    waitersM.push_back(task);
    task->stateM = taskWaitingE;
    Logger& log = *getLogger();
    KADO_TRACE(log, VERBOSE, SPrintf("Semaphore::wait() on task %s") << task->nameM);
    return statusWaitE;
}

void Semaphore::signal()
{
    Logger& log = *getLogger();
    for (Task* task : waitersM) {
        task->stateM = taskReadyE;
        KADO_TRACE(log, VERBOSE, SPrintf("Semaphore::signal() sent to task %s") << task->nameM);
    }
    waitersM.clear();
}

}  // namespace Kado
