// The master logger's set-up in the server's test programs: the call is
// only written to the scripted bridge's call log (KADO_BRIDGE_LOG).
#include <cstdlib>
#include <fstream>
#include <string>

#include "logger_setup.h"

void configure_master_logger(const char* toolkit_dir)
{
    const char* path = std::getenv("KADO_BRIDGE_LOG");
    if (!path || !*path) return;
    std::ofstream out(path, std::ios::app);
    out << "configure_master_logger " << (toolkit_dir ? toolkit_dir : "(null)") << '\n';
}
