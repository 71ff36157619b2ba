// A master logger for tests whose typed records reach the logging-toolkit
// stand-in, where the test can read them.
#ifndef KADO_TESTS_KADO_LOG_CAPTURE_H
#define KADO_TESTS_KADO_LOG_CAPTURE_H

#include <string>
#include <vector>

#include "parameter_set_kado.h"
#include "test_util.h"
#include "tlk_capture.h"

namespace kado_test {

// Creates the master logger (releasing any earlier one) from "Logger.Default"
// keys: the given level, the toolkit opened on a properties file in a
// temporary directory and file lines going to "kado.log" there.  Records are
// captured from construction on.  The destructor releases the master logger
// and closes the toolkit.
class LogCapture {
public:
    // extra: further keys, inserted after the defaults (so they may replace
    // them) before the master logger is made.
    explicit LogCapture(std::string const& level = "ERROR", Kado::ParameterSet const* extra = nullptr);
    ~LogCapture();
    LogCapture(LogCapture const&) = delete;
    LogCapture& operator=(LogCapture const&) = delete;

    // The value texts of the typed records (their last field), oldest first.
    std::vector<std::string> messages(bool clear = false) const;
    std::vector<tlk::Record> records(bool clear = false) const;
    void clear() const;

    // Lines written to the default log file so far.
    std::string log_file_text() const;
    std::string const& log_file() const { return log_file_; }
    Kado::ParameterSet& params() { return params_; }
    TempDir const& dir() const { return dir_; }

private:
    TempDir dir_;
    std::string log_file_;
    Kado::ParameterSet params_;
};

}  // namespace kado_test

#endif
