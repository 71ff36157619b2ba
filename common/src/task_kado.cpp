/*
 * Drives a task's producers in the order they were added: run asks each one's control to compute,
 * signals that producer's semaphore on output or end, which makes the tasks waiting there ready,
 * and folds the answers into one status. The task creates its producers and deletes them in its
 * destructor.
 */
#include "task_kado.h"

#include "front_end_kado.h"

namespace Kado {

Task::Task(char const* name)
    : stateM(taskReadyE), nameM(name ? name : ""), priorityM(0), waitingForM(nullptr), waitCountM(0)
{}

Task::~Task()
{
    Logger* log = getLogger();
    if (log && log->iflog(INFO)) {
        TraceTextG(*log, INFO, KADO_HERE,
                   SPrintf("Task %s waited %d times") << nameM << static_cast<int>(waitCountM));
    }
    for (Producer* producer : producersM)
        delete producer;
    producersM.clear();
}

Semaphore* Task::addProducerComponent(CtrlBase* ctrl, char const* name)
{
    Producer* producer = new Producer(ctrl, name);
    producersM.push_back(producer);
    producer->semaphoreM.set_owner(this);
    // The semaphore lives inside the producer, so this pointer must not be used after the task is
    // destroyed.
    return &producer->semaphoreM;
}

StatusCode Task::run(bool single)
{
    Logger& log = *getLogger();
    StatusCode result = statusErrE;  // no answer yet
    for (Producer* producer : producersM) {
        CtrlBase* ctrl = producer->ctrlM;
        // A missing control takes the same path as a failed or unknown status: the error is
        // recorded and the later producers are not run.
        int const rc = ctrl ? static_cast<int>(ctrl->compute(single, false)) : statusErrE;
        if (rc == statusErrE || !IsStatusCodeG(rc)) {
            if (!ctrl) {
                KADO_SET_ERROR(errorInfoM,
                               "Task::run(): producer " + producer->nameM + " has no control.",
                               errorGenericE);
            } else if (rc != statusErrE) {
                KADO_SET_ERROR(errorInfoM,
                               "Task::run(): producer " + producer->nameM +
                                   " answered an invalid status: " + std::to_string(rc),
                               errorGenericE);
            } else {
                KADO_COPY_ERROR(errorInfoM, ctrl->get_error_info(), "Task::run()");
            }
            return statusErrE;
        }
        if (rc == statusWaitE) {
            // Waiting replaces only the initial value, so it does not hide progress: the answers
            // wait, ok, wait give ok.
            if (result == statusErrE) result = statusWaitE;
        } else if (rc == statusOkE) {
            producer->semaphoreM.signal();
            result = statusOkE;
        } else {  // statusEofE
            producer->semaphoreM.signal();
            // The loop goes on after this, so the remaining producers still compute in the same
            // run.
            stateM = taskFinishedE;
            result = statusEofE;
        }
        KADO_TRACE(log, VERBOSE,
                   SPrintf("Task::run() producer (%s)  task (%s) rc=(%d)")
                       << producer->nameM << nameM << rc);
    }
    KADO_TRACE(log, VERBOSE, SPrintf("Task::run() rc=(%d)") << static_cast<int>(result));
    return result;
}

}  // namespace Kado
