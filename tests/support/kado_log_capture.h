// The master logger of the tests: typed records reach the logging-toolkit
// stand-in, where the test can read them, and file lines go to a temporary
// log file.  Loggers can only be made while a master logger exists;
// ensure_master_logger() makes a quiet one when none does.
#ifndef KADO_TESTS_KADO_LOG_CAPTURE_H
#define KADO_TESTS_KADO_LOG_CAPTURE_H

#include <string>
#include <vector>

#include "parameter_set_kado.h"
#include "test_util.h"
#include "tlk_capture.h"

namespace kado_test {

void ensure_master_logger();

// Creates the master logger (releasing any earlier one) from "Logger.Default"
// keys: the given level, the toolkit opened on a properties file in a
// temporary directory and file lines going to "kado.log" there.  Records are
// captured from construction on.  The destructor releases the master logger
// and closes the toolkit.
class LogCapture {
public:
    // extra: further keys, inserted after the defaults (so they may replace
    // them) before the master logger is made.
    explicit LogCapture(std::string const& level = "ERROR",
                        Kado::ParameterSet const* extra = nullptr);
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

    // What was logged since construction or the last forget(), searched as
    // one text: the new lines of the log file, then the value texts of the
    // typed records, one a line.
    std::string text() const;
    bool contains(std::string const& part) const { return text().find(part) != std::string::npos; }
    // Occurrences of part in text().
    int count(std::string const& part) const;
    void forget();

private:
    TempDir dir_;
    std::string log_file_;
    Kado::ParameterSet params_;
    size_t offset_ = 0;
};

}  // namespace kado_test

#endif
