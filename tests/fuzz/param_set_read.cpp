// Parameter text of unknown origin, read as package dumps and file headers
// are read; then printed and read back.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <string>

#include "param_set_kado.h"

namespace {

// A name the printer writes bare, so that it reads back as itself.
bool is_word(const std::string& name)
{
    if (name.empty()) return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '.';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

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
        // What was printed reads back as it was.
        for (Kado::ParamIter it(ps); !it.at_end(); ++it) {
            if (!is_word(it.get_name())) continue;
            Kado::ParamIter found = back.find(it.get_name());
            if (found.at_end() || found.get_value() != it.get_value()) __builtin_trap();
        }
    } catch (const std::invalid_argument&) {}
    try {
        Kado::ParamSet target;
        Kado::ParseEnhancedFileNameG(text, target, "", false);
    } catch (const std::invalid_argument&) {}
    return 0;
}
