/*
 * Runs cooperative tasks one step at a time: singleStep picks a ready task, runs it and reports
 * whether another can run now, must wait or all are finished. Tasks are held by pointer and not
 * deleted here, so a registered task must outlive its use by the scheduler.
 */
#include "scheduler_kado.h"

#include "front_end_kado.h"

namespace Kado {

Scheduler::Scheduler() {}

Scheduler::~Scheduler() { tasksM.clear(); }

void Scheduler::registerTask(Task* task) { tasksM.push_back(task); }

Task* Scheduler::getTaskToRun()
{
    Task* candidate = nullptr;
    for (Task* task : tasksM) {
        if (!task->isReady()) continue;
        // Equal priority falls to the larger queue usage; on a full tie the earlier registered
        // task stays.
        if (!candidate) {
            candidate = task;
        } else if (task->getPriority() > candidate->getPriority() ||
                   (task->getPriority() == candidate->getPriority() &&
                    task->getQueueUsage() > candidate->getQueueUsage())) {
            candidate = task;
        }
    }
    return candidate;
}

bool Scheduler::tasksFinished()
{
    for (Task* task : tasksM) {
        if (!task->isFinished()) return false;
    }
    return true;
}

int Scheduler::singleStep(bool single)
{
    // An empty task list counts as finished.
    if (tasksFinished()) return statusEofE;
    Task* task = getTaskToRun();
    if (!task) return statusWaitE;
    int const rc = task->run(single);
    Logger& log = *getLogger();
    KADO_TRACE(log, VERBOSE, SPrintf("Scheduler::single_step() rc=(%d)") << rc);
    if (rc == statusErrE) {
        KADO_COPY_ERROR(errorInfoM, task->get_error_info(), "Scheduler::singleStep()");
        return statusErrE;
    }
    // The run may have changed task states, so readiness is asked again.
    if (getTaskToRun()) return statusOkE;
    if (tasksFinished()) return statusEofE;
    return statusWaitE;
}

}  // namespace Kado
