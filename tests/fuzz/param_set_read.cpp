// Parameter text of unknown origin, read as package dumps and file headers
// are read; then printed and read back.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <string>

#include "param_set_kado.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // An include of standard input must not wait for a terminal.
    static FILE* const pfStdin = std::freopen("/dev/null", "r", stdin);
    (void)pfStdin;
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        std::istringstream is(text);
        Kado::ParamSet ps(is, "", "");
        std::ostringstream os;
        ps.print(os);
        std::istringstream again(os.str());
        Kado::ParamSet back(again, "", "");
    } catch (const std::invalid_argument&) {}
    try {
        Kado::ParamSet target;
        Kado::ParseEnhancedFileNameG(text, target, "", false);
    } catch (const std::invalid_argument&) {}
    return 0;
}
