// The library's master logger, configured for the engine process.
#include "logger_setup.h"

#include "masterlogger_kado.h"
#include "param_set_kado.h"
#include "parameter_set_kado.h"

void configure_master_logger(const char* toolkit_dir)
{
    // A logger made before (the engine's own, at its construction) is
    // replaced: getCommonLogger ignores the set while one exists.
    Kado::ParameterSet empty;
    Kado::MasterLogger::getCommonLogger(&empty);

    Kado::ParamSet settings;
    settings.insert("Logger.Default.DebugLevel", "ERROR", "");
    settings.insert("Logger.Default.Overwrite", "1", "");
    settings.insert("Logger.Default.FileName", kLibraryLogFile, "");
    settings.insert("Logger.Default.TlkToolkitDir", toolkit_dir ? toolkit_dir : "", "");
    Kado::MasterLogger::releaseCommonLogger();
    // The logger keeps a copy of the "Logger" section: the sets may go.
    Kado::MasterLogger::getCommonLogger(&settings);
}
