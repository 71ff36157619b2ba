// Observation hook of the logging toolkit, for tests: every record that
// reaches an open toolkit object is also kept in memory while capturing.
#ifndef KADO_PLATFORM_TLK_CAPTURE_H
#define KADO_PLATFORM_TLK_CAPTURE_H

#include <string>
#include <vector>

namespace tlk {

struct Arg {
    int type;  // TLK_TYPE_INT, TLK_TYPE_DOUBLE or TLK_TYPE_TEXT
    long long int_value;
    double double_value;
    std::string text;  // the text of a TLK_TYPE_TEXT argument
};

struct Record {
    std::string kind;       // "text", "error", "warn" or "info"
    std::string component;  // empty for text records
    int set = 0;
    int number = 0;
    std::string format;
    std::vector<Arg> args;
    std::string text;  // the format filled with the arguments
    std::string line;  // the line as written to the output file
};

// Starts keeping records (and forgets those kept so far).
void start_capture();
// Stops keeping records.
void stop_capture();
// The records kept so far, oldest first; with clear, forgets them.
std::vector<Record> captured(bool clear = false);

// Fills a format from typed arguments as the toolkit does.
std::string format_record(const std::string& format, const std::vector<Arg>& args);

}  // namespace tlk

#endif
