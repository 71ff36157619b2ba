/*
 * Holds the probe names in a function-local static, built on first use, so registrars in other
 * files can add to it during static initialisation in whatever order they run.
 */
#include "link_probe.h"

namespace kado_test {

std::vector<std::string>& link_probe_names()
{
    static std::vector<std::string> names;
    return names;
}

}  // namespace kado_test
