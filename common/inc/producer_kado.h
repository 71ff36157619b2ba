// A control computed by a task, together with the semaphore on which the
// consumers of the control's output wait.
#ifndef KADO_PRODUCER_KADO_H
#define KADO_PRODUCER_KADO_H

#include <string>

#include "semaphore_kado.h"

namespace Kado {

class CtrlBase;

class Producer {
public:
    // Keeps ctrl (not owned) and a copy of name; the semaphore has no owner.
    Producer(CtrlBase* ctrl, char const* name);
    virtual ~Producer();

    Producer(Producer const&) = delete;
    Producer& operator=(Producer const&) = delete;

    std::string nameM;
    CtrlBase* ctrlM;
    Semaphore semaphoreM;
};

}  // namespace Kado

#endif
