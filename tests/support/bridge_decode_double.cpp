// The engine bridge's decoding operations (Start_Decode, Send_EOUZ), which
// the bridge object does not build yet: scripted for every program that
// links the server layer, whether over the scripted bridge
// (support/bridge_double.cpp) or the bridge object.  Each call is appended
// to the file named by KADO_BRIDGE_LOG, as the scripted bridge's are.
#include <cstdlib>
#include <fstream>
#include <string>

#include "dec.h"
#include "kadolx_engine_wrapper.h"
#include "logfile.h"

namespace {

void log_call(const std::string& line)
{
    const char* path = std::getenv("KADO_BRIDGE_LOG");
    if (!path || !*path) return;
    std::ofstream out(path, std::ios::app);
    out << line << '\n';
}

}  // namespace

void KadoLxEngineWrapper::Send_EOUZ()
{
    log_call("Send_EOUZ");
    deco_parms.decode_state = 0;
    if (LoggerP->IsOn(LOG_ENG, 1)) LoggerP->LogAs(LOG_ENG, "    Send EOUZ\n");
}

void KadoLxEngineWrapper::Start_Decode() { log_call("Start_Decode"); }
