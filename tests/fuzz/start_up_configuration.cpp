// Arbitrary text as the engine configuration through what the start-up
// reads of it before the server exists: the system variables (the
// Variables stanza and the values derived from it) and the keys of the
// defaults stanza that choose the log's mode and its backups.  Nothing
// crashes or ends the process; every variable is a text and the append
// flag is 0 or 1.
#include <cstdint>
#include <cstring>
#include <string>

#include "corvane.h"
#include "engine_main.h"
#include "stanza.h"
#include "sysvars.h"
#include "wsi.h"

namespace {

void check(bool condition)
{
    if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    LoggerP->level = 0;
    std::string text(reinterpret_cast<const char*>(data), size);
    Stanza configuration("");
    configuration.open("engine.cfg", static_cast<int>(text.size()), text.c_str());
    sysvars(configuration);
    for (int id = SPCH_NONE; id <= SPCH_PCMSAV; ++id) {
        const char* value = sysvget(static_cast<SystemVariableId>(id));
        if (value) check(std::strlen(value) < (1u << 20));
    }
    Read_Log_Defaults(configuration);
    check(wsi_parms.append_engine_log == 0 || wsi_parms.append_engine_log == 1);
    configuration.close();
    sysvend();
    return 0;
}
