// A task of the cooperative runtime: computes its producers, in the order
// they were added, each time the scheduler runs it.
#ifndef KADO_TASK_KADO_H
#define KADO_TASK_KADO_H

#include <cstdint>
#include <string>
#include <vector>

#include "error_kado.h"
#include "producer_kado.h"
#include "semaphore_kado.h"

namespace Kado {

class CtrlBase;

// The state of a task, stored as a signed 32-bit value.
enum TaskState : int32_t {
    taskReadyE = 0,    // may be chosen by the scheduler
    taskWaitingE = 1,  // stands on a semaphore's wait list
    taskFinishedE = 2  // a producer reached the end of the segment's data
};

class Task {
public:
    explicit Task(char const* name);
    // Traces "Task %s waited %d times" at INFO and deletes the producers.
    virtual ~Task();

    // A new producer of ctrl under name, owned by this task; returns its
    // semaphore, whose owner is this task.
    Semaphore* addProducerComponent(CtrlBase* ctrl, char const* name);

    bool isReady() const { return stateM == taskReadyE; }
    bool isFinished() const { return stateM == taskFinishedE; }
    bool isWaiting() const { return stateM == taskWaitingE; }
    void setReady() { stateM = taskReadyE; }
    int getPriority() { return priorityM; }
    void setPriority(int priority) { priorityM = priority; }
    int getQueueUsage() { return 0; }

    // Computes every producer once: the answer of the last producer that did
    // not wait (1 or -1), 0 when all waited, -2 on an error (copied into
    // this task's error record) or when the task has no producers.
    StatusCode run(bool single);

    TaskState getState() const { return stateM; }
    std::string const& getName() const { return nameM; }
    // The owner of the semaphore on which this task last began to wait.
    Task* getWaitingFor() const { return waitingForM; }
    uint32_t getWaitCount() const { return waitCountM; }
    std::vector<Producer*> const& getProducers() const { return producersM; }
    ErrorInfo& get_error_info() { return errorInfoM; }

    Task(Task const&) = delete;
    Task& operator=(Task const&) = delete;

private:
    friend class Semaphore;

    ErrorInfo errorInfoM;
    TaskState stateM;
    std::vector<Producer*> producersM;  // owned
    std::string nameM;
    int32_t priorityM;
    Task* waitingForM;  // not owned
    uint32_t waitCountM;
};

}  // namespace Kado

#endif
