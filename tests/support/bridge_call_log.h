// The call log that the engine bridge's test doubles share: every call is
// appended to the file named by KADO_BRIDGE_LOG, one line each.
#ifndef KADO_TESTS_BRIDGE_CALL_LOG_H
#define KADO_TESTS_BRIDGE_CALL_LOG_H

#include <cstdlib>
#include <fstream>
#include <string>

namespace kado_test {

inline void log_bridge_call(const std::string& line)
{
    const char* path = std::getenv("KADO_BRIDGE_LOG");
    if (!path || !*path) return;
    std::ofstream out(path, std::ios::app);
    out << line << '\n';
}

// A text argument as the log shows it.
inline std::string bridge_text(const char* value) { return value ? value : "(null)"; }

}  // namespace kado_test

#endif
