// CtrlContainer: the controls of one engine composition (its connectors and
// modules), each under the name by which the composition description lists
// it, in the order of creation: task by task, within a task its connectors
// first, then its modules.  The container owns the controls and deletes them,
// first to last, when it is destroyed.
//
// open_segment and get_state visit the controls in order, close_segment in
// reverse order.  Each control sees its own part of the segment's parameters:
// the view under its name, with the wildcard ("*.") entries carried.
#ifndef KADO_CTRL_CONTAINER_KADO_H
#define KADO_CTRL_CONTAINER_KADO_H

#include <cstddef>
#include <string>
#include <vector>

#include "error_kado.h"
#include "front_end_kado.h"
#include "logger_kado.h"
#include "param_set_kado.h"
#include "printf_kado.h"

namespace Kado {

class CtrlContainer {
public:
    CtrlContainer() {}
    virtual ~CtrlContainer()
    {
        for (CtrlBase* control : controlsM)
            delete control;
    }

    CtrlContainer(CtrlContainer const&) = delete;
    CtrlContainer& operator=(CtrlContainer const&) = delete;

    // Takes control over, listed under name.
    void append(std::string const& name, CtrlBase* control)
    {
        namesM.reserve(namesM.size() + 1);
        controlsM.reserve(controlsM.size() + 1);
        namesM.push_back(name);
        controlsM.push_back(control);
    }

    // Opens every control in order.  The first one that does not answer true
    // stops the walk: its error record is copied with the context "Error for
    // module '<name>'.", the controls before it stay open and the ones after
    // it are not opened.
    bool open_segment(ParamSet const& params)
    {
        Logger& log = *getLogger();
        for (size_t i = 0; i < controlsM.size(); ++i) {
            ParamSet view(params, namesM[i], true);
            if (!controlsM[i]->open_segment(view)) {
                KADO_COPY_ERROR(errorInfoM, controlsM[i]->get_error_info(),
                                "Error for module '" + namesM[i] + "'.");
                return false;
            }
            KADO_TRACE(log, DEBUG, SPrintf("%s::open_segment") << namesM[i]);
        }
        return true;
    }

    // Closes every control, last to first; their answers are not examined.
    void close_segment()
    {
        Logger& log = *getLogger();
        for (size_t i = controlsM.size(); i-- > 0;) {
            controlsM[i]->close_segment();
            KADO_TRACE(log, DEBUG, SPrintf("%s::close_segment") << namesM[i]);
        }
    }

    // Adds the state of every control, in order, to state under the control's
    // name and a dot.  A control that fails stops the walk: its error record
    // is copied with the context "Error for module<name>".
    bool get_state(ParamSet& state)
    {
        Logger& log = *getLogger();
        for (size_t i = 0; i < controlsM.size(); ++i) {
            ParamSet own;
            if (!controlsM[i]->get_state(own)) {
                KADO_COPY_ERROR(errorInfoM, controlsM[i]->get_error_info(),
                                "Error for module" + namesM[i]);
                return false;
            }
            state.insert(own, namesM[i]);
            KADO_TRACE(log, DEBUG, SPrintf("%s::get_state") << namesM[i]);
        }
        return true;
    }

    std::vector<std::string> const& get_names() const { return namesM; }
    std::vector<CtrlBase*> const& get_controls() const { return controlsM; }
    size_t size() const { return controlsM.size(); }
    ErrorInfo& get_error_info() { return errorInfoM; }

private:
    ErrorInfo errorInfoM;
    std::vector<std::string> namesM;
    std::vector<CtrlBase*> controlsM;  // owned
};

}  // namespace Kado

#endif
