// The engine bridge's decoding and parameter operations (Start_Decode,
// Send_EOUZ, Set_Param) of the scripted bridge (support/bridge_double.cpp),
// for the programs that link the server layer without the bridge object.
// Each call is appended
// to the file named by KADO_BRIDGE_LOG, as the scripted bridge's are.
#include <cstdlib>
#include <fstream>
#include <string>

#include "bridge_call_log.h"
#include "dec.h"
#include "kadolx_engine_wrapper.h"
#include "logfile.h"
#include "wsi_direct.h"

namespace {}  // namespace

void KadoLxEngineWrapper::Send_EOUZ()
{
    kado_test::log_bridge_call("Send_EOUZ");
    deco_parms.decode_state = 0;
    WSI_Dir.Decoding_Completed(deco_parms.session_id, deco_parms.uttno);
    if (LoggerP->IsOn(LOG_ENG, 1)) LoggerP->LogAs(LOG_ENG, "    Send EOUZ\n");
}

void KadoLxEngineWrapper::Start_Decode() { kado_test::log_bridge_call("Start_Decode"); }

// The names listed in KADO_BRIDGE_TAKES_PARAM (blank-separated) are the
// double's own settings.
bool KadoLxEngineWrapper::Takes_Param(const char* name)
{
    const char* names = std::getenv("KADO_BRIDGE_TAKES_PARAM");
    if (!names || !name) return false;
    std::string list = std::string(" ") + names + " ";
    return list.find(" " + std::string(name) + " ") != std::string::npos;
}

// The value is a text, but for "state" a block of `length` bytes; for
// "stack-lm-context" the length is the index of the context word, logged
// after the text, as is the length of the "stack-bind-" names.  The
// result is 1, or 0 while KADO_BRIDGE_SET_PARAM is "0" (a bridge that
// takes no setting).
int KadoLxEngineWrapper::Set_Param(const char* name, const char* value, int length)
{
    std::string key = name ? name : "(null)";
    std::string line = "Set_Param " + key + " ";
    if (!value)
        line += "(null)";
    else if (key == "state")
        line += std::string(value, length > 0 ? static_cast<size_t>(length) : 0);
    else
        line += value;
    if (key == "stack-lm-context" || key.compare(0, 11, "stack-bind-") == 0)
        line += " " + std::to_string(length);
    kado_test::log_bridge_call(line);
    const char* result = std::getenv("KADO_BRIDGE_SET_PARAM");
    return result && std::string(result) == "0" ? 0 : 1;
}
