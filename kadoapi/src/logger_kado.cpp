/*
 * Collects log records, filters them by level and hands them to a master logger. A LogFormat
 * gathers typed items; a Logger holds one such record, decides through iflog whether a level is
 * wanted, and forwards the record or a printf-style message under its own name. The level starts
 * unresolved and is asked from the master on the first iflog call. Live loggers are listed in a
 * set so that a departing master can detach them, after which they forward nothing. getLogger
 * falls back on a detached logger when there is no master.
 */
#include "logger_kado.h"

#include <set>

#include "masterlogger_kado.h"

namespace Kado {

// ---------------------------------------------------------------------------
// LogFormatItem

LogFormatItem::LogFormatItem(std::string const& v) : iTypeM(typeStringE)
{
    uValueM.d = 0.0;
    uValueM.ps = new std::string(v);
}

LogFormatItem::LogFormatItem(LogFormatItem const& other) : iTypeM(typeIntE)
{
    // The type was set to a non-string one first because copyDato releases the old value; with a
    // string type it would delete a pointer that was never set.
    uValueM.d = 0.0;
    copyDato(other);
}

LogFormatItem& LogFormatItem::operator=(LogFormatItem const& other)
{
    if (this != &other) copyDato(other);
    return *this;
}

LogFormatItem::~LogFormatItem() { release(); }

// Only typeStringE owns memory. A typeCharPtrE item merely borrows its pointer and is not freed.
void LogFormatItem::release()
{
    if (iTypeM == typeStringE) {
        delete uValueM.ps;
        uValueM.ps = nullptr;
    }
}

void LogFormatItem::copyDato(LogFormatItem const& other)
{
    if (this == &other) return;
    release();
    iTypeM = other.iTypeM;
    // A string is copied deeply, so that both items can delete their own. A null source string
    // becomes an empty one; other kinds are copied as the whole union.
    if (iTypeM == typeStringE)
        uValueM.ps = new std::string(other.uValueM.ps ? *other.uValueM.ps : std::string());
    else
        uValueM = other.uValueM;
}

char const* LogFormatItem::get_text() const
{
    if (iTypeM == typeStringE) return uValueM.ps ? uValueM.ps->c_str() : nullptr;
    // This is the caller's own pointer, so the text has to outlive the item.
    if (iTypeM == typeCharPtrE) return uValueM.pc;
    return nullptr;
}

// ---------------------------------------------------------------------------
// LogFormat

template <class V>
LogFormat& LogFormat::append(V const& v)
{
    // The item is built by the LogFormatItem constructor that fits V. iCountM is kept equal to the
    // number of items, and reset() clears both together.
    rgItemsM.emplace_back(v);
    ++iCountM;
    return *this;
}

LogFormat& LogFormat::operator<<(std::string const& v) { return append(v); }

LogFormat& LogFormat::operator<<(char const* v) { return append(v); }

LogFormat& LogFormat::operator<<(double v) { return append(v); }

LogFormat& LogFormat::operator<<(float v) { return append(v); }

LogFormat& LogFormat::operator<<(int v) { return append(v); }

void LogFormat::reset()
{
    iCountM = 0;
    rgItemsM.clear();
    iLineM = -1;
    szFileM.clear();
}

// ---------------------------------------------------------------------------
// Logger

namespace {

// Every live logger, so that a master logger that goes away can detach the
// loggers that still point to it.
std::set<Logger*>& live_loggers()
{
    // Allocated once and never freed, so that loggers destroyed during static destruction can
    // still remove themselves.
    static std::set<Logger*>* loggers = new std::set<Logger*>();
    return *loggers;
}

}  // namespace

// Without a master logger (a program that made none) the logger starts
// detached: quiet, as if its master had gone.
Logger::Logger(char const* name)
    : pMasterM(MasterLogger::getSingleton()), szNameM(name ? name : ""), iLevelM(UNRESOLVED)
{
    enlist();
}

Logger::Logger(std::string const& name)
    : pMasterM(MasterLogger::getSingleton()), szNameM(name), iLevelM(UNRESOLVED)
{
    enlist();
}

Logger::Logger(CommonLogger& master, std::string const& name)
    : pMasterM(&master), szNameM(name), iLevelM(UNRESOLVED)
{
    enlist();
}

Logger::Logger(CommonLogger& master, char const* name)
    : pMasterM(&master), szNameM(name ? name : ""), iLevelM(UNRESOLVED)
{
    enlist();
}

void Logger::enlist() { live_loggers().insert(this); }

Logger::~Logger()
{
    // Removal comes first so that DetachAllG cannot reach a dying logger. pMasterM is null when
    // the master has gone already, and then there is nobody to tell.
    live_loggers().erase(this);
    if (pMasterM) pMasterM->unregisterLogger(this, szNameM);
    recordM.reset();
}

// Keeps UNRESOLVED as its own state and forces any other number into the range from ERROR to MML.
LogLevelEnum Logger::ClampLevelG(int level)
{
    if (level == UNRESOLVED) return UNRESOLVED;
    if (level < ERROR) return ERROR;
    if (level > MML) return MML;
    return static_cast<LogLevelEnum>(level);
}

void Logger::set_log_level(LogLevelEnum level) { iLevelM = ClampLevelG(level); }

LogLevelEnum Logger::get_log_level() const { return static_cast<LogLevelEnum>(iLevelM); }

void Logger::normalizeLogLevel() { iLevelM = ClampLevelG(iLevelM); }

void Logger::report(LogLevelEnum level)
{
    if (pMasterM) pMasterM->report(szNameM, level, recordM);
}

// Without a master the arguments are not touched. The level is not tested here either; callers ask
// iflog first if they want filtering.
void Logger::report(LogLevelEnum level, int id, char const* fmt, ...)
{
    if (!pMasterM) return;
    va_list args;
    va_start(args, fmt);
    pMasterM->report(szNameM, level, id, fmt, args);
    va_end(args);
}

void Logger::trace(LogLevelEnum level)
{
    if (pMasterM) pMasterM->trace(szNameM, level, recordM);
}

void Logger::trace(LogLevelEnum level, char const* fmt, ...)
{
    if (!pMasterM) return;
    va_list args;
    va_start(args, fmt);
    pMasterM->trace(szNameM, level, fmt, args);
    va_end(args);
}

bool Logger::iflog(LogLevelEnum level)
{
    // Higher levels are more talkative: a logger set to a level accepts that one and all below it.
    if (iLevelM != UNRESOLVED) return iLevelM >= level;
    if (!pMasterM) return false;
    int r = pMasterM->registerLogger(this, szNameM);
    // Only a real answer is stored. While the master replies UNRESOLVED, the logger stays quiet
    // and asks again on the next call.
    if (r != UNRESOLVED) iLevelM = ClampLevelG(r);
    return iLevelM != UNRESOLVED && iLevelM >= level;
}

// Gives access to the logger's one record, which report(level) and trace(level) send. Neither
// empties it, so whoever fills it must reset it first.
LogFormat* Logger::get_list() { return &recordM; }

void Logger::detach_master()
{
    pMasterM = nullptr;
    // Dropping the level as well makes iflog answer false from now on, as there is neither a level
    // nor a master to ask.
    iLevelM = UNRESOLVED;
}

// Detaching changes only the loggers' fields and not the set, so the loop's iterators stay valid.
void Logger::DetachAllG(CommonLogger const* master)
{
    for (Logger* logger : live_loggers()) {
        if (logger->pMasterM == master) logger->detach_master();
    }
}

// ---------------------------------------------------------------------------
// Free functions

namespace {

// Receives nothing; only used to build the detached fallback logger.
class NullCommonLogger : public CommonLogger {
public:
    int registerLogger(Logger const*, std::string const&) override { return UNRESOLVED; }
    void unregisterLogger(Logger const*, std::string const&) override {}
    void trace(std::string const&, LogLevelEnum, CommonLoggerData const&) override {}
    void trace(std::string const&, LogLevelEnum, char const*, va_list) override {}
    void report(std::string const&, LogLevelEnum, CommonLoggerData const&) override {}
    void report(std::string const&, LogLevelEnum, int, char const*, va_list) override {}
    void set_log_level(std::string const&, LogLevelEnum) override {}
    void set_logging_id(std::string) override {}
    Logger* getDefaultLogger() override { return nullptr; }
};

}  // namespace

Logger* getLogger()
{
    MasterLogger* master = MasterLogger::getSingleton();
    Logger* logger = master ? master->getDefaultLogger() : nullptr;
    if (logger) return logger;
    // No master logger: a detached logger that never emits.  It is never
    // destroyed, so that it stays usable during static destruction.
    static Logger* detached = [] {
        static NullCommonLogger null_master;
        // The logger is given the null master only because a constructor needs one, and is
        // detached at once, so it does not refer to the static object when that is destroyed.
        Logger* l = new Logger(null_master, "Default");
        l->detach_master();
        return l;
    }();
    // Repeated on each call because SetLogLevelG may have stored a level in this logger, and iflog
    // would then answer true with no master to write to.
    detached->detach_master();
    return detached;
}

LogLevelEnum GetLogLevelG()
{
    Logger* logger = getLogger();
    return logger ? logger->get_log_level() : UNRESOLVED;
}

void SetLogLevelG(LogLevelEnum level)
{
    Logger* logger = getLogger();
    if (logger) logger->set_log_level(level);
}

}  // namespace Kado
