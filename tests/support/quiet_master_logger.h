// A master logger writing nowhere, made when none exists (modules cannot
// make their loggers without one).  Header-only, so that fuzz targets, which
// link no test support library, can use it too.
#ifndef KADO_TESTS_QUIET_MASTER_LOGGER_H
#define KADO_TESTS_QUIET_MASTER_LOGGER_H

#include "masterlogger_kado.h"
#include "parameter_set_kado.h"

namespace kado_test {

inline void quiet_master_logger()
{
    if (Kado::MasterLogger::getSingleton()) return;
    // The master logger keeps the set: it lives to the end of the run.
    static Kado::ParameterSet* params = [] {
        Kado::ParameterSet* p = new Kado::ParameterSet();
        p->insert("Logger.Default.FileName", "/dev/null");
        return p;
    }();
    Kado::MasterLogger::getCommonLogger(params);
}

}  // namespace kado_test

#endif
