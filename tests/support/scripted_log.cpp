/*
 * Replaces the process-wide master logger with one set to a given level and writing into a
 * temporary directory, and puts a quiet one back at the end. Typed records are read from the tlk
 * capture, printf-style text from the log file. Logger, directory and capture are shared by all
 * instances, so a second ScriptedLog releases the logger of one still alive.
 */
#include "scripted_log.h"

#include <cstdlib>
#include <memory>

#include "masterlogger_kado.h"
#include "parameter_set_kado.h"
#include "test_util.h"
#include "tlk_capture.h"

namespace kado_test {

namespace {

// The sets the master logger reads must outlive it: both live to the end.
Kado::ParameterSet& QuietParams()
{
    static Kado::ParameterSet* params = new Kado::ParameterSet();
    return *params;
}

TempDir& LogDir()
{
    // Kept for the whole run: the toolkit keeps its file open.
    static TempDir* dir = new TempDir();
    return *dir;
}

}  // namespace

void ensure_master_logger()
{
    if (!Kado::MasterLogger::getSingleton()) Kado::MasterLogger::getCommonLogger(&QuietParams());
}

ScriptedLog::ScriptedLog(char const* level)
{
    static Kado::ParameterSet* params = nullptr;
    TempDir& dir = LogDir();
    write_file(dir.file("asrengine_log.properties"), "file = tlk.log\n");
    write_file(dir.file("kado.log"), "");
    // The logger is released before its parameter set is deleted, because it reads that set. The
    // static pointer keeps the new set alive past this object, until the next constructor replaces
    // it.
    Kado::MasterLogger::releaseCommonLogger();
    delete params;
    params = new Kado::ParameterSet();
    params->insert("Logger.Default.DebugLevel", level);
    params->insert("Logger.Default.TlkToolkitDir", dir.path());
    params->insert("Logger.Default.FileName", dir.file("kado.log"));
    params->insert("Logger.Default.Overwrite", "1");
    Kado::MasterLogger::getCommonLogger(params);
    tlk::start_capture();
}

ScriptedLog::~ScriptedLog()
{
    tlk::stop_capture();
    Kado::MasterLogger::releaseCommonLogger();
    ensure_master_logger();
}

std::vector<std::string> ScriptedLog::records() const
{
    std::vector<std::string> texts;
    for (tlk::Record const& record : tlk::captured()) texts.push_back(record.text);
    return texts;
}

int ScriptedLog::count(std::string const& part) const
{
    int n = 0;
    // A record counts once however often it contains part, and an empty part matches every record.
    for (std::string const& text : records())
        if (text.find(part) != std::string::npos) ++n;
    return n;
}

std::string ScriptedLog::file_text() const { return read_file(LogDir().file("kado.log")); }

}  // namespace kado_test
