// TaskConnector<T>: the reader through which a module of one task reads the
// output of a module driven by another task.  It never pulls the producer:
// it reads what the producer has already buffered, and otherwise puts its
// own task on the producer's semaphore and answers 0 (wait).  The
// producer's signal readies the task again.
//
// Several connectors (and other readers) may share one source, so each keeps
// its own position and puts the source there before every read.
#ifndef KADO_TASK_CONNECTOR_KADO_H
#define KADO_TASK_CONNECTOR_KADO_H

#include "error_kado.h"
#include "front_end_itf_kado.h"
#include "front_end_kado.h"
#include "logger_kado.h"
#include "param_set_kado.h"
#include "semaphore_kado.h"
#include "task_kado.h"

namespace Kado {

template <class T = float>
class TaskConnector : public FrontEndCtrl<T> {
public:
    // source: the producer's output reader; task: the task that runs the
    // connector's consumer; semaphore: the producer's, may be null.  None is
    // owned.
    TaskConnector(FrontEndItf<T>* source, Task* task, Semaphore* semaphore);
    ~TaskConnector() override {}

    int get_dim() const override { return sourceM->get_dim(); }
    int get_frame_index() const override { return positionM; }
    StatusCode read_frame(T* out, bool blocking, DataStatus* status) override;
    // Reads what is buffered, up to n frames; the source is never asked to
    // block.
    int read_n_frames(int n, T* out, bool blocking, DataStatus* status) override;
    bool has_internal_buffer() const override { return false; }
    // Position 0; true.
    bool open_segment(ParamSet const& params) override;

    FrontEndItf<T>* get_source() const { return sourceM; }
    Task* get_task() const { return taskM; }
    Semaphore* get_semaphore() const { return semaphoreM; }

private:
    // Puts the source on the connector's position; false after an error.
    bool position_source();
    // The source's buffered-frame count of 0: the task waits on the
    // semaphore; 0, or -2 when the semaphore refuses the wait.
    int wait_for_producer();

    FrontEndItf<T>* sourceM;  // not owned
    Task* taskM;              // not owned
    Semaphore* semaphoreM;    // not owned; may be null
    int positionM;
};

template <class T>
TaskConnector<T>::TaskConnector(FrontEndItf<T>* source, Task* task, Semaphore* semaphore)
    : sourceM(source), taskM(task), semaphoreM(semaphore), positionM(0)
{}

template <class T>
bool TaskConnector<T>::open_segment(ParamSet const& /*params*/)
{
    positionM = 0;
    return true;
}

template <class T>
bool TaskConnector<T>::position_source()
{
    if (sourceM->get_frame_index() == positionM) return true;
    if (sourceM->set_frame_index(positionM)) return true;
    ErrorInfo const& err = sourceM->get_error_info();
    KADO_SET_ERROR(this->errorInfoM, err.get_message(), err.get_code());
    return false;
}

template <class T>
int TaskConnector<T>::wait_for_producer()
{
    if (semaphoreM && taskM && semaphoreM->wait(taskM) == statusErrE) {
        KADO_COPY_ERROR(this->errorInfoM, semaphoreM->get_error_info(), "TaskConnector::wait()");
        return statusErrE;
    }
    KADO_TRACEF(this->loggerM, VERBOSE, "TaksConnector of %s waits at time %d",
                taskM ? taskM->getName().c_str() : "", positionM);
    return statusWaitE;
}

template <class T>
StatusCode TaskConnector<T>::read_frame(T* out, bool blocking, DataStatus* status)
{
    if (!position_source()) return statusErrE;
    if (sourceM->get_buffered_frame_count() == 0)
        return static_cast<StatusCode>(wait_for_producer());
    StatusCode const r = sourceM->read_frame(out, blocking, status);
    if (r == statusOkE) ++positionM;
    return r;
}

template <class T>
int TaskConnector<T>::read_n_frames(int n, T* out, bool /*blocking*/, DataStatus* status)
{
    if (!position_source()) return statusErrE;
    if (sourceM->get_buffered_frame_count() == 0) return wait_for_producer();
    int const r = sourceM->read_n_frames(n, out, false, status);
    if (r > 0) positionM += r;
    return r;
}

}  // namespace Kado

#endif
