// The scheduler of one engine composition: holds its tasks (not owned) and,
// one step at a time, runs the earliest registered ready task.
#ifndef KADO_SCHEDULER_KADO_H
#define KADO_SCHEDULER_KADO_H

#include <vector>

#include "error_kado.h"
#include "task_kado.h"

namespace Kado {

class Scheduler {
public:
    Scheduler();
    // Empties the list; the tasks are not deleted.
    virtual ~Scheduler();

    // Appends task; no check for duplicates.
    void registerTask(Task* task);
    // The task the next step would run, or null when none is ready.
    Task* getTaskToRun();
    // Runs at most one task once.  Returns the state of the task set after
    // the step: 1 some task is ready, 0 every unfinished task waits, -1 every
    // task has finished (also without tasks), -2 the task failed (its error
    // is copied into this scheduler's error record).
    int singleStep(bool single);
    // True when no task is registered or every one has finished.
    bool tasksFinished();

    ErrorInfo& get_error_info() { return errorInfoM; }
    std::vector<Task*> const& getTasks() const { return tasksM; }

    Scheduler(Scheduler const&) = delete;
    Scheduler& operator=(Scheduler const&) = delete;

private:
    ErrorInfo errorInfoM;
    std::vector<Task*> tasksM;
};

}  // namespace Kado

#endif
