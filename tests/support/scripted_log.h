// A LogCapture at one level for the runtime tests, searched record by record;
// when it ends, a quiet master logger (ensure_master_logger) takes its place.
#ifndef KADO_TESTS_SCRIPTED_LOG_H
#define KADO_TESTS_SCRIPTED_LOG_H

#include <memory>
#include <string>
#include <vector>

#include "kado_log_capture.h"

namespace kado_test {

class ScriptedLog {
public:
    // level: a level name such as "VERBOSE" or "DEBUG".  Loggers made
    // before the ScriptedLog are not heard.
    explicit ScriptedLog(char const* level = "DEBUG") : capture_(new LogCapture(level)) {}
    // Back to a quiet master logger.
    ~ScriptedLog()
    {
        capture_.reset();
        ensure_master_logger();
    }
    ScriptedLog(ScriptedLog const&) = delete;
    ScriptedLog& operator=(ScriptedLog const&) = delete;

    // The texts of the typed records sent so far, oldest first.
    std::vector<std::string> records() const
    {
        std::vector<std::string> texts;
        for (tlk::Record const& record : capture_->records())
            texts.push_back(record.text);
        return texts;
    }
    // Typed records whose text contains part.
    int count(std::string const& part) const
    {
        int n = 0;
        for (std::string const& text : records())
            if (text.find(part) != std::string::npos) ++n;
        return n;
    }
    // The log file written by printf-style traces.
    std::string file_text() const { return capture_->log_file_text(); }

private:
    std::unique_ptr<LogCapture> capture_;
};

}  // namespace kado_test

#endif
