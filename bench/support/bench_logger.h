// The master logger of the benchmarks: loggers can only be made while one
// exists; this one reports errors only, to standard error.
#ifndef KADO_BENCH_BENCH_LOGGER_H
#define KADO_BENCH_BENCH_LOGGER_H

#include "masterlogger_kado.h"
#include "parameter_set_kado.h"

namespace kado_bench {

inline void EnsureMasterLogger()
{
    if (Kado::MasterLogger::getSingleton()) return;
    static Kado::ParameterSet params;
    params.insert("Logger.Default.DebugLevel", "ERROR");
    params.insert("Logger.Default.FileName", "stderr");
    Kado::MasterLogger::getCommonLogger(&params);
}

}  // namespace kado_bench

#endif
