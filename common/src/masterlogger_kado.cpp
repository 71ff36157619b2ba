/*
 * Routes the output of named loggers to log files and to an external logging toolkit. MasterLogger
 * is the singleton entry point: it maps a logger name to a LoggerConfiguration and falls back to
 * the default one for names it does not know. Formatted traces go to a LogFileDesc, while
 * structured records and reports go to the toolkit. File descriptors are reference counted and
 * shared by file name; the toolkit handle and the level overrides are static, so they outlive a
 * released master. Releasing the master deletes the configurations but not the Logger objects.
 */
#include "masterlogger_kado.h"

#include <sys/time.h>
#include <memory>

#include <clocale>
#include <cstdio>
#include <ctime>
#include <vector>

#include "tlk.h"
#include "ucv.h"

namespace Kado {

// ---------------------------------------------------------------------------
// Time stamps

std::string& getTimeString(int mode, std::string& out)
{
    // Seconds and milliseconds come from a single clock reading, so they belong to the same
    // instant. The microseconds are cut, not rounded: 42999 gives 42 ms, which keeps the field at
    // three digits.
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    time_t seconds = tv.tv_sec;
    struct tm local;
    localtime_r(&seconds, &local);
    int ms = static_cast<int>(tv.tv_usec / 1000);
    int year = local.tm_year + 1900;
    int month = local.tm_mon + 1;
    char buffer[64];
    switch (mode) {
        case 2:
            std::snprintf(buffer, sizeof(buffer), "%02d:%02d:%02d.%03d", local.tm_hour,
                          local.tm_min, local.tm_sec, ms);
            break;
        case 3:
            std::snprintf(buffer, sizeof(buffer), "%02d/%02d/%02d\n%02d:%02d:%02d.%03d", year,
                          month, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, ms);
            break;
        // Used by switchFile as a file name suffix, hence no slash, colon or newline. 5 March
        // 2024, 14:07:09.042 gives 20240305_140709042, so names of rotated files sort by time.
        case 4:
            std::snprintf(buffer, sizeof(buffer), "%02d%02d%02d_%02d%02d%02d%03d", year, month,
                          local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, ms);
            break;
        default:
            std::snprintf(buffer, sizeof(buffer), "%02d/%02d/%02d", year, month, local.tm_mday);
            break;
    }
    out = buffer;
    return out;
}

// ---------------------------------------------------------------------------
// LogFileDesc

LogFileDesc::LogFileDesc(std::string const& name, int max_size, bool overwrite)
    : szNameM(name), pStreamM(nullptr), iMaxSizeM(max_size), fOverwriteM(overwrite), cRefM(0)
{}

LogFileDesc::~LogFileDesc()
{
    // The standard streams belong to the process and other code may still write to them, so they
    // are left open.
    if (pStreamM && !isStdFile()) std::fclose(pStreamM);
    pStreamM = nullptr;
}

// Does nothing when a stream is already open. This matters with overwrite set: a second
// configuration naming the same file would otherwise reopen it with "w" and truncate what the
// first one wrote.
bool LogFileDesc::openLogFile()
{
    if (pStreamM) return true;
    if (szNameM == "stderr")
        pStreamM = stderr;
    else if (szNameM == "stdout")
        pStreamM = stdout;
    else
        pStreamM = std::fopen(szNameM.c_str(), fOverwriteM ? "w" : "a");
    return pStreamM != nullptr;
}

// Compares the stream, not the name, so it is false until openLogFile has succeeded.
bool LogFileDesc::isStdFile() const { return pStreamM == stderr || pStreamM == stdout; }

// Flushes after a line and, once the file has reached its maximum size, moves it aside under a
// time-stamped name and starts again under the original name. Standard streams are flushed but not
// rotated, and a maximum size of zero or less turns rotation off.
void LogFileDesc::switchFile()
{
    if (!pStreamM) return;
    std::fflush(pStreamM);
    if (isStdFile()) return;
    if (iMaxSizeM <= 0) return;
    // The check runs after a complete line was written, so a line is not split between two files
    // and a file can end up longer than the limit. With a limit of 1000, a line ending at 990
    // stays and the next one, ending at 1040, triggers the rotation.
    long position = std::ftell(pStreamM);
    if (position < iMaxSizeM) return;
    std::string stamp;
    getTimeString(4, stamp);
    std::fclose(pStreamM);
    // If the reopen below fails the stream stays null; start_line then returns null and lines are
    // dropped until a new configuration using this descriptor calls openLogFile again.
    pStreamM = nullptr;
    std::string target = szNameM + "_" + stamp;
    // Never replace an earlier rotated file of the same millisecond.
    for (int n = 1; n < 1000; ++n) {
        // Opening for reading serves as the existence test. If app.log_20240305_140709042 is
        // taken, the next candidate has _1 appended to that name, then _2 and so on.
        FILE* probe = std::fopen(target.c_str(), "r");
        if (!probe) break;
        std::fclose(probe);
        target = szNameM + "_" + stamp + "_" + std::to_string(n);
    }
    bool renamed = std::rename(szNameM.c_str(), target.c_str()) == 0;
    // When the file could not be moved aside it is continued, never truncated.
    pStreamM = std::fopen(szNameM.c_str(), (renamed && fOverwriteM) ? "w" : "a");
}

// ---------------------------------------------------------------------------
// LoggerConfiguration statics

namespace {

// Pairs a numeric level with its display name. The names are padded to seven characters, which
// lines up the columns of prefixed lines and is the length limit mapString2Enum relies on.
struct LevelNameEntry {
    int level;
    char const* name;
};

// Lower numbers are more severe. The highest level, 21, fits the 22 entries of reportTable; a
// higher level would need a larger table and a new range check in report.
LevelNameEntry const kLevelNames[] = {{3, "ERROR  "},  {6, "WARNING"},  {9, "INFO   "},
                                      {12, "VERBOSE"}, {15, "DEBUG  "}, {18, "TRACE  "},
                                      {21, "MML    "}};

// Calls an argument-list function of the toolkit with typed pairs.
int call_report(LoggerConfiguration::ReportFunction function, void* object, char const* component,
                int set, int number, char const* format, ...)
{
    // The toolkit functions in reportTable take a va_list, so this variadic wrapper exists to
    // build one from plain arguments.
    va_list args;
    va_start(args, format);
    int result = function(object, component, set, number, format, args);
    va_end(args);
    return result;
}

}  // namespace

std::map<int, std::string> LoggerConfiguration::logLevelNames;
LoggerConfiguration::ReportFunction LoggerConfiguration::reportTable[22];
void* LoggerConfiguration::tlkLogger = nullptr;
char const* const LoggerConfiguration::catalog_name = "asrengine_log";
std::map<std::string, int> LoggerConfiguration::log_level_array;
std::map<std::string, std::string> LoggerConfiguration::tlklog_name_array;
std::map<std::string, LogFileDesc*> LoggerConfiguration::logFiles;
// This initializer runs initializeLogLevels, which fills logLevelNames. Statics in one source file
// are constructed in the order of their definitions, so this line must stay below the map.
bool LoggerConfiguration::logLevelsInitialized = LoggerConfiguration::initializeLogLevels();

bool LoggerConfiguration::initializeLogLevels()
{
    logLevelNames.clear();
    for (LevelNameEntry const& e : kLevelNames)
        logLevelNames[e.level] = e.name;
    // Every slot gets the info function first, so a level between the named ones, such as 5, still
    // has a valid function to call. The error and warning slots are then replaced.
    for (int i = 0; i < 22; ++i)
        reportTable[i] = &TlkLogInfoVA;
    reportTable[ERROR] = &TlkLogErrorVA;
    reportTable[WARNING] = &TlkLogWarnVA;
    return true;
}

// Accepts any non-empty prefix of a level name, case-sensitive: "WARN" is compared with the first
// four characters of each name and gives 6. The first letters all differ, so even "W" is
// unambiguous. On failure out is left untouched.
bool LoggerConfiguration::mapString2Enum(std::string const& text, LogLevelEnum& out)
{
    // The names hold seven characters, and building a string of a longer length from one of them
    // would read past its end.
    if (text.empty() || text.size() > 7) return false;
    for (LevelNameEntry const& e : kLevelNames) {
        if (std::string(e.name, text.size()) == text) {
            out = static_cast<LogLevelEnum>(e.level);
            return true;
        }
    }
    return false;
}

std::string LoggerConfiguration::levelName(int level)
{
    for (LevelNameEntry const& e : kLevelNames) {
        if (e.level == level) return e.name;
    }
    // Unnamed levels keep the seven-character width: 5 becomes LEVEL05.
    char buffer[32];
    std::snprintf(buffer, sizeof(buffer), "LEVEL%02d", level);
    return buffer;
}

// ---------------------------------------------------------------------------
// LoggerConfiguration

LoggerConfiguration::LoggerConfiguration(std::string const& name, ParameterSet const& view)
    : eLevelM(UNRESOLVED),
      ePrefixThresholdM(WARNING),
      szNameM(name),
      szComponentM("ASRDM"),
      pFileM(nullptr),
      iDateFormatM(2)
{
    initialize(view, nullptr);
}

LoggerConfiguration::LoggerConfiguration(Logger const* logger, std::string const& name,
                                         ParameterSet const& view,
                                         LoggerConfiguration const* parent)
    : eLevelM(UNRESOLVED),
      ePrefixThresholdM(WARNING),
      szNameM(name),
      szComponentM("ASRDM"),
      pFileM(nullptr),
      iDateFormatM(2)
{
    initialize(view, parent);
    if (logger) addLogger(logger);
}

LoggerConfiguration::~LoggerConfiguration()
{
    // The loggers are not owned here, so the set is emptied without deleting them.
    setLoggersM.clear();
    // The last configuration using a descriptor removes it from logFiles before deleting it;
    // otherwise a later configuration naming the same file would find a dangling pointer.
    if (pFileM && pFileM->release_ref() <= 0) {
        for (auto it = logFiles.begin(); it != logFiles.end(); ++it) {
            if (it->second == pFileM) {
                logFiles.erase(it);
                break;
            }
        }
        delete pFileM;
    }
    pFileM = nullptr;
}

// Reads the settings of one configuration. Without a parent, missing values get fixed defaults;
// with one, they are taken from the parent. The order matters: the file is opened before the
// toolkit so that a toolkit failure can be written to it, and the override from log_level_array
// comes last so that it wins over the parameters.
void LoggerConfiguration::initialize(ParameterSet const& view, LoggerConfiguration const* parent)
{
    std::string file_name;
    bool has_file = view.find("FileName", file_name, true);
    std::string debug_level;
    bool has_level = view.find("DebugLevel", debug_level, true);
    int max_size = 0;
    view.find("MaxFileSize", max_size, true);
    bool has_date = view.find("DateFormat", iDateFormatM, true);
    bool overwrite = false;
    view.find("Overwrite", overwrite, true);
    std::string prefix_threshold;
    bool has_prefix = view.find("PrefixThreshold", prefix_threshold, true);

    if (!parent) {
        if (!has_file) file_name = "stderr";
        if (!has_level) debug_level = "ERROR  ";
        if (!has_date) iDateFormatM = 2;
    } else {
        if (!has_level) eLevelM = parent->eLevelM;
        if (!has_date) iDateFormatM = parent->iDateFormatM;
        if (!has_prefix) ePrefixThresholdM = parent->ePrefixThresholdM;
    }
    if (!parent || has_file) {
        // One descriptor per file name, shared by every configuration that
        // names it.
        auto found = logFiles.find(file_name);
        if (found != logFiles.end()) {
            // The size limit and overwrite flag of the configuration that first named the file
            // stay in force; the values read here are ignored.
            pFileM = found->second;
        } else {
            pFileM = new LogFileDesc(file_name, max_size, overwrite);
            logFiles[file_name] = pFileM;
        }
    } else {
        pFileM = parent->pFileM;
    }
    // A new descriptor starts with a count of zero, so its creator has to add a reference just
    // like those who share it. The destructor gives it back.
    pFileM->add_ref();

    LogLevelEnum level;
    // Text that matches no level name leaves the value set before it in place.
    if (!debug_level.empty() && mapString2Enum(debug_level, level)) eLevelM = level;
    if (!prefix_threshold.empty() && mapString2Enum(prefix_threshold, level))
        ePrefixThresholdM = level;

    if (!pFileM->get_stream()) pFileM->openLogFile();

    std::string dir;
    // The toolkit handle is shared by all configurations. Once it is set, later ones skip this
    // step; if opening failed, the next configuration with a toolkit directory tries again.
    if (!tlkLogger && view.find("TlkToolkitDir", dir, true)) open_toolkit(view, dir);

    auto set_level = log_level_array.find(szNameM);
    if (set_level != log_level_array.end()) eLevelM = static_cast<LogLevelEnum>(set_level->second);

    auto component = tlklog_name_array.find(szNameM);
    szComponentM = component != tlklog_name_array.end() ? component->second : std::string("ASRDM");
}

void LoggerConfiguration::open_toolkit(ParameterSet const& view, std::string const& dir)
{
    std::string properties;
    if (!view.find("TlkToolkitDirProperties", properties, true))
        properties = dir + "/asrengine_log.properties";
    ucv_set_dir((dir + "/codeset/").c_str());
    ucv_prepend_nlspath((dir + "/msg_cat/%L/%N.cat").c_str());
    TlkOpenToolkit(properties.c_str());
    tlkLogger = TlkGetObject("myLog", 0);
    // This goes to the log file because the toolkit itself is what is missing. write_line needs
    // the file, name and prefix threshold, which initialize has set by now.
    if (!tlkLogger && pFileM && pFileM->get_stream())
        write_line(ERROR, "Cannot initialize TARN Logger");
    // Keeps the decimal point a dot in numbers formatted by the C library, whatever locale is in
    // force after the toolkit has been opened.
    std::setlocale(LC_NUMERIC, "C");
}

// Pushes the level into the attached loggers as well as storing it. The trace and report methods
// here do not compare a message with eLevelM.
void LoggerConfiguration::set_log_level(LogLevelEnum level)
{
    eLevelM = level;
    for (Logger const* logger : setLoggersM)
        const_cast<Logger*>(logger)->set_log_level(level);
}

// Does not set the logger's level; MasterLogger::registerLogger returns the level to its caller
// instead.
void LoggerConfiguration::addLogger(Logger const* logger) { setLoggersM.insert(logger); }

void LoggerConfiguration::addLogger(CommonLogger& master)
{
    Logger* logger = new Logger(master, szNameM);
    setLoggersM.insert(logger);
    logger->set_log_level(eLevelM);
}

void LoggerConfiguration::removeLogger(Logger const* logger) { setLoggersM.erase(logger); }

Logger* LoggerConfiguration::getDefaultLogger() const
{
    return setLoggersM.empty() ? nullptr : const_cast<Logger*>(*setLoggersM.begin());
}

// The stream of a new line, its prefix written when the level asks for one;
// null when there is no stream.
FILE* LoggerConfiguration::start_line(LogLevelEnum level)
{
    FILE* stream = pFileM ? pFileM->get_stream() : nullptr;
    if (!stream) return nullptr;
    // Lower numbers are more severe, so a threshold of 6 puts the prefix on levels 3 and 6 but not
    // on 9.
    if (level <= ePrefixThresholdM) {
        std::string time;
        getTimeString(2, time);
        std::fprintf(stream, "%s %s %s: ", time.c_str(), levelName(level).c_str(), szNameM.c_str());
    }
    return stream;
}

void LoggerConfiguration::end_line(FILE* stream)
{
    std::fputc('\n', stream);
    // Rotation happens here, after the newline. It may close the stream, so a caller must not use
    // its stream pointer after end_line.
    pFileM->switchFile();
}

void LoggerConfiguration::write_line(LogLevelEnum level, std::string const& text)
{
    FILE* stream = start_line(level);
    if (!stream) return;
    // The text is written as it is, so percent signs in it are not treated as a format.
    std::fputs(text.c_str(), stream);
    end_line(stream);
}

void LoggerConfiguration::trace(LogLevelEnum level, char const* fmt, va_list args)
{
    FILE* stream = start_line(level);
    if (!stream) return;
    // A null format still produces a line, with the prefix if the level calls for one. The
    // argument list is used up here and must not be read again by the caller.
    if (fmt) std::vfprintf(stream, fmt, args);
    end_line(stream);
}

void LoggerConfiguration::trace(LogLevelEnum level, CommonLoggerData const& record)
{
    dotlklog(level, record);
}

void LoggerConfiguration::report(LogLevelEnum level, int /*id*/, CommonLoggerData const& record)
{
    dotlklog(level, record);
}

// Sends one toolkit message per item, so a record of three items gives three messages. Nothing is
// sent without a toolkit or when the record is not a LogFormat, and items of other types are
// skipped. The level plays no part.
void LoggerConfiguration::dotlklog(LogLevelEnum /*level*/, CommonLoggerData const& data)
{
    if (!tlkLogger) return;
    LogFormat const* record = dynamic_cast<LogFormat const*>(&data);
    if (!record) return;
    char const* component = szComponentM.c_str();
    char const* name = szNameM.c_str();
    char const* id = szLoggingIdM.c_str();
    // Numbers travel with the toolkit's code of their C type: 502 for an int,
    // 505 for a double (a float is passed widened).
    for (LogFormatItem const& item : record->get_items()) {
        switch (item.get_type()) {
            case LogFormatItem::typeIntE:
                // Each value is preceded by its type code and the list ends with 0. The four pairs
                // match the four placeholders in order: component, name, id, value. A new item
                // type needs both a fitting placeholder and the fitting code.
                TlkLogText(tlkLogger, "#%s#|%s|%s|%d", TLK_TYPE_TEXT, component, TLK_TYPE_TEXT,
                           name, TLK_TYPE_TEXT, id, TLK_TYPE_INT, item.get_int(), 0);
                break;
            case LogFormatItem::typeFloatE:
                TlkLogText(tlkLogger, "#%s#|%s|%s|%e", TLK_TYPE_TEXT, component, TLK_TYPE_TEXT,
                           name, TLK_TYPE_TEXT, id, TLK_TYPE_DOUBLE,
                           static_cast<double>(item.get_float()), 0);
                break;
            case LogFormatItem::typeDoubleE:
                TlkLogText(tlkLogger, "#%s#|%s|%s|%f", TLK_TYPE_TEXT, component, TLK_TYPE_TEXT,
                           name, TLK_TYPE_TEXT, id, TLK_TYPE_DOUBLE, item.get_double(), 0);
                break;
            case LogFormatItem::typeStringE:
            case LogFormatItem::typeCharPtrE:
                TlkLogText(tlkLogger, "#%s#|%s|%s|%s", TLK_TYPE_TEXT, component, TLK_TYPE_TEXT,
                           name, TLK_TYPE_TEXT, id, TLK_TYPE_TEXT, item.get_text(), 0);
                break;
            default:
                break;
        }
    }
}

bool LoggerConfiguration::report(LogLevelEnum level, int id, char const* fmt, va_list args)
{
    // The level indexes reportTable, which has 22 entries, so this check must come before any
    // lookup. Without a toolkit the report is dropped and still counts as handled.
    if (level < 0 || level > 21) return false;
    if (!tlkLogger) return true;
    // The toolkit reads typed pairs, not C arguments: the message is
    // formatted here by the C library's rules and handed over as one text.
    std::string text;
    if (fmt) {
        va_list copy;
        // Formatting uses up an argument list, and a long message is formatted twice. Both passes
        // work on copies, which leaves args intact for the second one.
        va_copy(copy, args);
        char buffer[256];
        int needed = std::vsnprintf(buffer, sizeof(buffer), fmt, copy);
        va_end(copy);
        // The returned length excludes the terminating null, so 255 characters still fit the
        // 256-byte buffer, while 256 go to the heap with room for 257. A negative result, meaning
        // a formatting error, leaves the text empty.
        if (needed >= 0 && static_cast<size_t>(needed) < sizeof(buffer)) {
            text = buffer;
        } else if (needed >= 0) {
            std::vector<char> big(static_cast<size_t>(needed) + 1);
            va_copy(copy, args);
            std::vsnprintf(big.data(), big.size(), fmt, copy);
            va_end(copy);
            text.assign(big.data(), static_cast<size_t>(needed));
        }
    }
    // The finished message is passed as an argument to "%s", so percent signs in it are not
    // interpreted again. The id travels as the message number in set 1 of the catalog.
    call_report(reportTable[level], tlkLogger, catalog_name, 1, id, "%s", TLK_TYPE_TEXT,
                text.c_str(), 0);
    return true;
}

// ---------------------------------------------------------------------------
// MasterLogger

char const* const MasterLogger::LOGGER = "Logger";
char const* const MasterLogger::DEFAULT = "Default";
MasterLogger* MasterLogger::psingletonM = nullptr;

namespace {

// Default loggers of released master loggers: detached, kept so that a
// pointer to one stays valid.
std::vector<Logger*>& retired_loggers()
{
    // Allocated on the heap and not destroyed, so the list remains usable while static objects are
    // torn down at exit.
    static std::vector<Logger*>* loggers = new std::vector<Logger*>();
    return *loggers;
}

}  // namespace

// Only the call that creates the master needs parameters; while it exists, parms is ignored and
// may be null. After a release the next call builds a new master.
MasterLogger& MasterLogger::getCommonLogger(ParameterSet const* parms)
{
    if (psingletonM) return *psingletonM;
    KADO_ASSERT(parms);
    MasterLogger* master = new MasterLogger(*parms);
    // Published before the default logger is made, so code reached from the Logger constructor
    // that asks for the singleton gets this object instead of building a second one.
    psingletonM = master;
    master->pDefaultM->addLogger(*master);
    master->pDefaultLoggerM = master->pDefaultM->getDefaultLogger();
    return *master;
}

MasterLogger* MasterLogger::getSingleton() { return psingletonM; }

void MasterLogger::releaseCommonLogger()
{
    if (!psingletonM) return;
    MasterLogger* master = psingletonM;
    // Cleared before the delete, so getSingleton returns null during destruction and a nested
    // release does nothing.
    psingletonM = nullptr;
    delete master;
}

MasterLogger::MasterLogger(ParameterSet const& parms)
    : fReadyM(false), ppsSectionM(nullptr), pDefaultM(nullptr), pDefaultLoggerM(nullptr)
{
    // Kept as long as the master, because registerLogger takes the settings of each new name from
    // it.
    ppsSectionM = new ParameterSet(parms, LOGGER, true);
    {
        ParameterSet view(*ppsSectionM, DEFAULT, true);
        pDefaultM = new LoggerConfiguration(DEFAULT, view);
        mapConfigurationsM[DEFAULT] = pDefaultM;
    }
    fReadyM = true;
}

MasterLogger::~MasterLogger()
{
    // Cleared first, so that trace and report calls arriving during the teardown return before
    // they touch a configuration that is being deleted.
    fReadyM = false;
    Logger::DetachAllG(this);
    if (pDefaultLoggerM) retired_loggers().push_back(pDefaultLoggerM);
    pDefaultLoggerM = nullptr;
    for (auto& entry : mapConfigurationsM)
        delete entry.second;
    mapConfigurationsM.clear();
    pDefaultM = nullptr;
    delete ppsSectionM;
    ppsSectionM = nullptr;
}

LoggerConfiguration* MasterLogger::find_configuration(std::string const& name) const
{
    auto found = mapConfigurationsM.find(name);
    return found == mapConfigurationsM.end() ? nullptr : found->second;
}

LoggerConfiguration* MasterLogger::configuration_for(std::string const& name) const
{
    LoggerConfiguration* cfg = find_configuration(name);
    return cfg ? cfg : pDefaultM;
}

// The first logger of a name creates its configuration, with the default one as parent. Later
// loggers of that name join it without the parameters being read again. Returns the level the
// logger should start with.
int MasterLogger::registerLogger(Logger const* logger, std::string const& name)
{
    LoggerConfiguration* cfg = find_configuration(name);
    if (!cfg) {
        ParameterSet view(*ppsSectionM, name, true);
        std::unique_ptr<LoggerConfiguration> made(
            new LoggerConfiguration(logger, name, view, pDefaultM));
        mapConfigurationsM[name] = made.get();  // a failure here frees it
        cfg = made.release();
    } else {
        cfg->addLogger(logger);
    }
    return cfg->get_log_level();
}

void MasterLogger::unregisterLogger(Logger const* logger, std::string const& name)
{
    // Drops the cached pointer, so getDefaultLogger does not hand out an unregistered logger and
    // the destructor does not put it on the retired list.
    if (logger == pDefaultLoggerM) pDefaultLoggerM = nullptr;
    if (name == DEFAULT) {
        // The default configuration stays as long as the master logger.
        if (pDefaultM) pDefaultM->removeLogger(logger);
        return;
    }
    auto found = mapConfigurationsM.find(name);
    if (found == mapConfigurationsM.end()) return;
    LoggerConfiguration* cfg = found->second;
    // Other loggers of the same name (another engine's modules) still log
    // through the configuration: it goes with the last of them.
    cfg->removeLogger(logger);
    // A level set through set_log_level survives the deletion in log_level_array and is applied
    // again if the name is registered later.
    if (!cfg->get_loggers().empty()) return;
    mapConfigurationsM.erase(found);
    delete cfg;
}

void MasterLogger::trace(std::string const& name, LogLevelEnum level,
                         CommonLoggerData const& record)
{
    // While the flag is set pDefaultM is not null, so configuration_for returns a usable pointer.
    // The other trace and report overloads rely on the same check.
    if (!fReadyM) return;
    configuration_for(name)->trace(level, record);
}

void MasterLogger::trace(std::string const& name, LogLevelEnum level, char const* fmt, va_list args)
{
    if (!fReadyM) return;
    configuration_for(name)->trace(level, fmt, args);
}

void MasterLogger::report(std::string const& name, LogLevelEnum level,
                          CommonLoggerData const& record)
{
    if (!fReadyM) return;
    configuration_for(name)->report(level, -1, record);
}

void MasterLogger::report(std::string const& name, LogLevelEnum level, int id, char const* fmt,
                          va_list args)
{
    if (!fReadyM) return;
    configuration_for(name)->report(level, id, fmt, args);
}

// Also works for a name that has no configuration yet: the level is recorded and initialize picks
// it up when the name is registered. It does not fall back to the default configuration, so an
// unknown name leaves that one unchanged.
void MasterLogger::set_log_level(std::string const& name, LogLevelEnum level)
{
    LoggerConfiguration* cfg = find_configuration(name);
    if (cfg) cfg->set_log_level(level);
    LoggerConfiguration::log_level_array[name] = level;
}

void MasterLogger::set_logging_id(std::string id)
{
    for (auto& entry : mapConfigurationsM)
        entry.second->set_logging_id(id);
}

Logger* MasterLogger::getDefaultLogger()
{
    // After the cached logger was unregistered, the first logger still attached to the default
    // configuration is used. The result is null when there is none.
    if (pDefaultLoggerM) return pDefaultLoggerM;
    return pDefaultM ? pDefaultM->getDefaultLogger() : nullptr;
}

}  // namespace Kado
