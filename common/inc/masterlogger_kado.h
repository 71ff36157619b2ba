// The master logger: one per process.  It reads the logging configuration
// from the "Logger" section of a parameter set, keeps one configuration per
// logger name ("Default" is the parent of every named one) and routes what
// the loggers send: typed records to the logging toolkit, printf-style
// trace lines to the configured log file, printf-style reports to the
// toolkit.
#ifndef KADO_MASTERLOGGER_KADO_H
#define KADO_MASTERLOGGER_KADO_H

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <string>

#include "logger_kado.h"
#include "parameter_set_kado.h"

namespace Kado {

// Local time of the current second and millisecond:
//   2 "%02d:%02d:%02d.%03d"                 hour, minute, second, millisecond
//   3 "%02d/%02d/%02d\n%02d:%02d:%02d.%03d" year, month, day, then the time
//   4 "%02d%02d%02d_%02d%02d%02d%03d"       year, month, day, _, the time
//   any other "%02d/%02d/%02d"               year, month, day
std::string& getTimeString(int mode, std::string& out);

// One log file, shared by the configurations that name it.
class LogFileDesc {
public:
    LogFileDesc(std::string const& name, int max_size, bool overwrite);
    ~LogFileDesc();
    LogFileDesc(LogFileDesc const&) = delete;
    LogFileDesc& operator=(LogFileDesc const&) = delete;

    // "stderr" and "stdout" name the standard streams; any other name is
    // opened with mode "w" (overwrite) or "a".  True when a stream is open.
    bool openLogFile();
    // Flush, then rotation by size: the file is renamed to its name, "_" and
    // a mode-4 time stamp and started anew.  It is never truncated in place.
    void switchFile();
    bool isStdFile() const;

    std::string const& get_name() const { return szNameM; }
    FILE* get_stream() const { return pStreamM; }
    int get_max_size() const { return iMaxSizeM; }
    bool get_overwrite() const { return fOverwriteM; }
    int get_ref_count() const { return cRefM; }
    void add_ref() { ++cRefM; }
    int release_ref() { return --cRefM; }

private:
    std::string szNameM;
    FILE* pStreamM;
    int32_t iMaxSizeM;
    bool fOverwriteM;
    int32_t cRefM;
};

// The settings and outputs of one logger name.
class LoggerConfiguration {
public:
    typedef int (*ReportFunction)(void* object, char const* component, int set, int number,
                                  char const* format, va_list args);

    // The default configuration (no parent).
    LoggerConfiguration(std::string const& name, ParameterSet const& view);
    // A named configuration; logger is entered in its set.
    LoggerConfiguration(Logger const* logger, std::string const& name, ParameterSet const& view,
                        LoggerConfiguration const* parent);
    ~LoggerConfiguration();
    LoggerConfiguration(LoggerConfiguration const&) = delete;
    LoggerConfiguration& operator=(LoggerConfiguration const&) = delete;

    void initialize(ParameterSet const& view, LoggerConfiguration const* parent);

    // level = L, then set_log_level(L) on every registered logger.
    void set_log_level(LogLevelEnum level);
    void addLogger(Logger const* logger);
    // Makes a new Logger(master, name), enters it and gives it this level.
    void addLogger(CommonLogger& master);
    void removeLogger(Logger const* logger);
    // The first registered logger (null when none).
    Logger* getDefaultLogger() const;

    // A line of the log file.
    void trace(LogLevelEnum level, char const* fmt, va_list args);
    // Typed records go to the toolkit, one text record per item.
    void trace(LogLevelEnum level, CommonLoggerData const& record);
    void report(LogLevelEnum level, int id, CommonLoggerData const& record);
    // A printf-style report to the toolkit's error, warning or information
    // function by level; false (nothing sent) for a level outside 0..21.
    bool report(LogLevelEnum level, int id, char const* fmt, va_list args);

    // Level-name match: the first name (ascending level) that begins with
    // the text; case-sensitive; an empty text matches nothing.
    static bool mapString2Enum(std::string const& text, LogLevelEnum& out);
    // Fills the level names and the toolkit report table.
    static bool initializeLogLevels();
    // The 7-character name of a level, or "LEVEL??" for an unnamed one.
    static std::string levelName(int level);

    LogLevelEnum get_log_level() const { return eLevelM; }
    LogLevelEnum get_prefix_threshold() const { return ePrefixThresholdM; }
    std::string const& get_name() const { return szNameM; }
    std::string const& get_component() const { return szComponentM; }
    std::string const& get_logging_id() const { return szLoggingIdM; }
    void set_logging_id(std::string const& id) { szLoggingIdM = id; }
    LogFileDesc* get_file() const { return pFileM; }
    int get_date_format() const { return iDateFormatM; }
    std::set<Logger const*> const& get_loggers() const { return setLoggersM; }

    // Process-wide state.
    static std::map<int, std::string> logLevelNames;
    static ReportFunction reportTable[22];
    static void* tlkLogger;
    static char const* const catalog_name;
    static std::map<std::string, int> log_level_array;
    static std::map<std::string, std::string> tlklog_name_array;
    static std::map<std::string, LogFileDesc*> logFiles;
    static bool logLevelsInitialized;

private:
    void dotlklog(LogLevelEnum level, CommonLoggerData const& record);
    void write_line(LogLevelEnum level, std::string const& text);
    FILE* start_line(LogLevelEnum level);
    void end_line(FILE* stream);
    void open_toolkit(ParameterSet const& view, std::string const& dir);

    LogLevelEnum eLevelM;
    LogLevelEnum ePrefixThresholdM;
    std::string szNameM;
    std::string szComponentM;
    std::string szLoggingIdM;
    LogFileDesc* pFileM;
    int32_t iDateFormatM;
    std::set<Logger const*> setLoggersM;
};

class MasterLogger : public CommonLogger {
public:
    // The singleton, created on the first call from parms (which must then
    // be given and must outlive the master logger); later calls ignore it.
    static MasterLogger& getCommonLogger(ParameterSet const* parms);
    static MasterLogger* getSingleton();
    // Destroys the singleton: every configuration (and so every file of its
    // own) goes, and every logger made under it is detached.
    static void releaseCommonLogger();

    ~MasterLogger() override;

    int registerLogger(Logger const* logger, std::string const& name) override;
    // Drops the configuration of name; the default configuration is kept
    // (only the logger is removed from it).
    void unregisterLogger(Logger const* logger, std::string const& name) override;
    void trace(std::string const& name, LogLevelEnum level,
               CommonLoggerData const& record) override;
    void trace(std::string const& name, LogLevelEnum level, char const* fmt, va_list args) override;
    void report(std::string const& name, LogLevelEnum level,
                CommonLoggerData const& record) override;
    void report(std::string const& name, LogLevelEnum level, int id, char const* fmt,
                va_list args) override;
    void set_log_level(std::string const& name, LogLevelEnum level) override;
    void set_logging_id(std::string id) override;
    Logger* getDefaultLogger() override;

    bool is_ready() const { return fReadyM; }
    // The configuration of name, or null.
    LoggerConfiguration* find_configuration(std::string const& name) const;
    LoggerConfiguration* get_default_configuration() const { return pDefaultM; }

    static char const* const LOGGER;   // "Logger"
    static char const* const DEFAULT;  // "Default"

private:
    explicit MasterLogger(ParameterSet const& parms);
    MasterLogger(MasterLogger const&) = delete;
    MasterLogger& operator=(MasterLogger const&) = delete;

    LoggerConfiguration* configuration_for(std::string const& name) const;

    bool fReadyM;
    ParameterSet* ppsSectionM;
    LoggerConfiguration* pDefaultM;
    std::map<std::string, LoggerConfiguration*> mapConfigurationsM;
    Logger* pDefaultLoggerM;

    static MasterLogger* psingletonM;
};

}  // namespace Kado

#endif
