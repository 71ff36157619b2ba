// The log capture of the tests, searched as one text: the lines of the log
// file followed by the texts of the typed records.
#ifndef KADO_TESTS_CONNECTOR_LOG_CAPTURE_H
#define KADO_TESTS_CONNECTOR_LOG_CAPTURE_H

#include <string>

#include "kado_log_capture.h"

namespace kado_test {

class ConnectorLogCapture : public LogCapture {
public:
    explicit ConnectorLogCapture(std::string const& level = "DEBUG") : LogCapture(level), offset_(0) {}

    // What was logged since construction or the last forget().
    std::string text() const
    {
        std::string all = log_file_text();
        all = all.size() > offset_ ? all.substr(offset_) : std::string();
        for (std::string const& m : messages()) all += m + "\n";
        return all;
    }
    bool contains(std::string const& piece) const { return text().find(piece) != std::string::npos; }
    int count(std::string const& piece) const
    {
        std::string const all = text();
        int n = 0;
        for (size_t at = all.find(piece); at != std::string::npos; at = all.find(piece, at + 1)) ++n;
        return n;
    }
    void forget()
    {
        offset_ = log_file_text().size();
        clear();
    }

private:
    size_t offset_;
};

}  // namespace kado_test

#endif
