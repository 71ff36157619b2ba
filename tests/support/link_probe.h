// A registry filled only by static initialisers of other source files; the
// tests use it to show that whole-archive linking keeps such objects.
#ifndef KADO_TESTS_LINK_PROBE_H
#define KADO_TESTS_LINK_PROBE_H

#include <string>
#include <vector>

namespace kado_test {

std::vector<std::string>& link_probe_names();

struct LinkProbeRegistrar {
    explicit LinkProbeRegistrar(const char* name) { link_probe_names().push_back(name); }
};

}  // namespace kado_test

#endif
