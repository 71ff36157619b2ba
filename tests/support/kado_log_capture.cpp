/*
 * Points the process-wide master logger at a temporary directory and turns what it logs into
 * searchable text. A LogCapture clears the shared logger state, writes the toolkit's properties
 * file, fills the parameter set, makes the logger and only then starts capturing. Its readers draw
 * on two sources: the log file, read again on each call, and the captured records.
 */
#include "kado_log_capture.h"

#include "masterlogger_kado.h"
#include "tlk.h"

namespace kado_test {

namespace {

// The set a quiet master logger reads must outlive it: it lives to the end.
Kado::ParameterSet& QuietParams()
{
    static Kado::ParameterSet* params = new Kado::ParameterSet();
    return *params;
}

// The logger is released before the toolkit closes, and the static configuration is emptied last,
// so the next logger starts without the previous one's entries.
void release_all()
{
    tlk::stop_capture();
    Kado::MasterLogger::releaseCommonLogger();
    TlkCloseToolkit();
    Kado::LoggerConfiguration::tlkLogger = nullptr;
    Kado::LoggerConfiguration::log_level_array.clear();
    Kado::LoggerConfiguration::tlklog_name_array.clear();
}

}  // namespace

void ensure_master_logger()
{
    if (!Kado::MasterLogger::getSingleton()) Kado::MasterLogger::getCommonLogger(&QuietParams());
}

LogCapture::LogCapture(std::string const& level, Kado::ParameterSet const* extra)
{
    release_all();
    write_file(dir_.file("tlk.properties"), "file = toolkit.log\n");
    log_file_ = dir_.file("kado.log");
    params_.insert("Logger.Default.DebugLevel", level);
    params_.insert("Logger.Default.FileName", log_file_);
    params_.insert("Logger.Default.TlkToolkitDir", dir_.path());
    params_.insert("Logger.Default.TlkToolkitDirProperties", dir_.file("tlk.properties"));
    if (extra) params_.insert(*extra, "");
    Kado::MasterLogger::getCommonLogger(&params_);
    tlk::start_capture();
}

// The body runs before the members are destroyed, so the logger goes while params_ and the
// temporary directory still exist.
LogCapture::~LogCapture() { release_all(); }

std::vector<std::string> LogCapture::messages(bool clear) const
{
    std::vector<std::string> out;
    for (tlk::Record const& r : tlk::captured(clear)) {
        // A record without fields has no value text, so the result can be shorter than records().
        if (r.args.empty()) continue;
        tlk::Arg const& last = r.args.back();
        if (last.type == 507)
            out.push_back(last.text);
        else if (last.type == 502)
            out.push_back(std::to_string(last.int_value));
        else
            out.push_back(std::to_string(last.double_value));
    }
    return out;
}

std::vector<tlk::Record> LogCapture::records(bool clear) const { return tlk::captured(clear); }

void LogCapture::clear() const { tlk::captured(true); }

std::string LogCapture::log_file_text() const { return read_file(log_file_); }

std::string LogCapture::text() const
{
    std::string all = log_file_text();
    // A file no longer than offset_ adds nothing; substr would throw for an offset beyond its end.
    all = all.size() > offset_ ? all.substr(offset_) : std::string();
    for (std::string const& m : messages())
        all += m + "\n";
    return all;
}

int LogCapture::count(std::string const& part) const
{
    std::string const all = text();
    int n = 0;
    // Stepping by one character counts overlapping matches: "aa" occurs twice in "aaa".
    for (size_t at = all.find(part); at != std::string::npos; at = all.find(part, at + 1))
        ++n;
    return n;
}

void LogCapture::forget()
{
    offset_ = log_file_text().size();
    clear();
}

}  // namespace kado_test
