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
            SetErrorSubG(errorInfoM,
                         "Semaphore::wait(): task " + task->nameM + " would wait for itself.", 0,
                         __FILE__, __LINE__);
            return statusErrE;
        }
    }
    task->waitingForM = ownerM;
    task->waitCountM += 1;
    waitersM.push_back(task);
    task->stateM = taskWaitingE;
    Logger& log = *getLogger();
    if (log.iflog(VERBOSE)) {
        TraceTextG(log, VERBOSE, __FILE__, __LINE__,
                   SPrintf("Semaphore::wait() on task %s") << task->nameM);
    }
    return statusWaitE;
}

void Semaphore::signal()
{
    Logger& log = *getLogger();
    for (Task* task : waitersM) {
        task->stateM = taskReadyE;
        if (log.iflog(VERBOSE)) {
            TraceTextG(log, VERBOSE, __FILE__, __LINE__,
                       SPrintf("Semaphore::signal() sent to task %s") << task->nameM);
        }
    }
    waitersM.clear();
}

}  // namespace Kado
