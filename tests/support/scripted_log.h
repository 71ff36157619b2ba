// The master logger for tests.  Loggers can only be made while a master
// logger exists; ensure_master_logger() makes a quiet one when none does.
// A ScriptedLog configures every logger at one level and keeps what they
// send: typed records (through the toolkit's capture hook) and the lines of
// the log file.
#ifndef KADO_TESTS_SCRIPTED_LOG_H
#define KADO_TESTS_SCRIPTED_LOG_H

#include <string>
#include <vector>

namespace kado_test {

void ensure_master_logger();

class ScriptedLog {
public:
    // level: a level name such as "VERBOSE" or "DEBUG".  Loggers made
    // before the ScriptedLog are not heard.
    explicit ScriptedLog(char const* level = "DEBUG");
    // Back to a quiet master logger.
    ~ScriptedLog();
    ScriptedLog(ScriptedLog const&) = delete;
    ScriptedLog& operator=(ScriptedLog const&) = delete;

    // The texts of the typed records sent so far, oldest first.
    std::vector<std::string> records() const;
    // Typed records whose text contains part.
    int count(std::string const& part) const;
    // The log file written by printf-style traces.
    std::string file_text() const;
};

}  // namespace kado_test

#endif
