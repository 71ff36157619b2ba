// Named loggers, the records they send and the interface of the master
// logger that receives them.
#ifndef KADO_LOGGER_KADO_H
#define KADO_LOGGER_KADO_H

#include <cstdarg>
#include <cstdint>
#include <list>
#include <string>

#include "error_kado.h"
#include "types_kado.h"

namespace Kado {

// Verbosity levels; a larger value is more verbose.  Values between the
// named ones are accepted and compared numerically.
enum LogLevelEnum : int32_t {
    UNRESOLVED = -3,  // not yet asked of the master logger
    ERROR = 3,
    WARNING = 6,
    INFO = 9,
    VERBOSE = 12,
    DEBUG = 15,
    TRACE = 18,
    MML = 21
};

// One typed value of a record.
class LogFormatItem {
public:
    enum TypeCode : int32_t {
        typeIntE = 1,
        typeFloatE = 2,
        typeDoubleE = 3,
        typeStringE = 4,  // owned copy of a text
        typeCharPtrE = 5  // character pointer, not owned
    };

    LogFormatItem() : iTypeM(typeIntE) { uValueM.d = 0.0; }
    explicit LogFormatItem(int v) : iTypeM(typeIntE)
    {
        uValueM.d = 0.0;
        uValueM.i = v;
    }
    explicit LogFormatItem(float v) : iTypeM(typeFloatE)
    {
        uValueM.d = 0.0;
        uValueM.f = v;
    }
    explicit LogFormatItem(double v) : iTypeM(typeDoubleE) { uValueM.d = v; }
    explicit LogFormatItem(std::string const& v);
    explicit LogFormatItem(char const* v) : iTypeM(typeCharPtrE)
    {
        uValueM.d = 0.0;
        uValueM.pc = v;
    }
    LogFormatItem(LogFormatItem const& other);
    LogFormatItem& operator=(LogFormatItem const& other);
    ~LogFormatItem();

    // Copies type and value; a type-4 item gets its own copy of the text.
    void copyDato(LogFormatItem const& other);

    int get_type() const { return iTypeM; }
    int get_int() const { return uValueM.i; }
    float get_float() const { return uValueM.f; }
    double get_double() const { return uValueM.d; }
    // The text of a type-4 or type-5 item (null for a null pointer).
    char const* get_text() const;

private:
    void release();

    int32_t iTypeM;
    union {
        int32_t i;
        float f;
        double d;
        std::string* ps;
        char const* pc;
    } uValueM;
};

// The record type that the master logger's interface takes.
class CommonLoggerData {
public:
    virtual ~CommonLoggerData() {}
};

// The record being built: typed items, a source file and a source line.
class LogFormat : public CommonLoggerData {
public:
    LogFormat() : iCountM(0), iLineM(-1) {}
    ~LogFormat() override {}

    LogFormat& operator<<(std::string const& v);
    LogFormat& operator<<(char const* v);
    LogFormat& operator<<(char* v) { return *this << static_cast<char const*>(v); }
    LogFormat& operator<<(double v);
    LogFormat& operator<<(float v);
    LogFormat& operator<<(int v);

    // Count 0, no items, source file "", source line -1.
    void reset();

    void set_file(std::string const& file) { szFileM = file; }
    void set_line(int line) { iLineM = line; }
    std::string const& get_file() const { return szFileM; }
    int get_line() const { return iLineM; }
    int get_count() const { return iCountM; }
    std::list<LogFormatItem> const& get_items() const { return rgItemsM; }

private:
    // Adds one item and counts it.
    template <class V>
    LogFormat& append(V const& v);

    int32_t iCountM;
    std::list<LogFormatItem> rgItemsM;
    std::string szFileM;
    int32_t iLineM;
};

class Logger;

// Interface of the master logger.
class CommonLogger {
public:
    virtual ~CommonLogger() {}
    // Enters the logger under name; returns the level of its configuration.
    virtual int registerLogger(Logger const* logger, std::string const& name) = 0;
    virtual void unregisterLogger(Logger const* logger, std::string const& name) = 0;
    virtual void trace(std::string const& name, LogLevelEnum level,
                       CommonLoggerData const& record) = 0;
    virtual void trace(std::string const& name, LogLevelEnum level, char const* fmt,
                       va_list args) = 0;
    virtual void report(std::string const& name, LogLevelEnum level,
                        CommonLoggerData const& record) = 0;
    virtual void report(std::string const& name, LogLevelEnum level, int id, char const* fmt,
                        va_list args) = 0;
    virtual void set_log_level(std::string const& name, LogLevelEnum level) = 0;
    virtual void set_logging_id(std::string id) = 0;
    virtual Logger* getDefaultLogger() = 0;
};

// A component's named logger.  It resolves its level lazily through the
// master logger and forwards what it is given; it formats nothing itself.
class Logger {
public:
    // The master is the existing master logger; without one the logger is
    // detached from the start (it logs nothing).
    explicit Logger(char const* name);
    explicit Logger(std::string const& name);
    Logger(CommonLogger& master, std::string const& name);
    Logger(CommonLogger& master, char const* name);
    Logger(Logger const&) = delete;
    Logger& operator=(Logger const&) = delete;

    // Unregisters the name from the master logger (when still attached).
    virtual ~Logger();

    // -3 stays -3; below 3 gives 3; above 21 gives 21.
    virtual void set_log_level(LogLevelEnum level);
    virtual LogLevelEnum get_log_level() const;
    // Send the record (typed) or a printf-style message; no level test.
    virtual void report(LogLevelEnum level);
    virtual void report(LogLevelEnum level, int id, char const* fmt, ...);
    virtual void trace(LogLevelEnum level);
    virtual void trace(LogLevelEnum level, char const* fmt, ...);
    // Whether a message of this level is to be emitted; resolves the level.
    virtual bool iflog(LogLevelEnum level);
    // The logger's own record, for the caller to fill.
    virtual LogFormat* get_list();

    // Applies the clamp of set_log_level to the stored level.
    void normalizeLogLevel();

    std::string const& get_name() const { return szNameM; }
    CommonLogger* get_master() const { return pMasterM; }
    // Called by a master logger that goes away: master null, level -3; the
    // logger never calls back into that master afterwards.
    void detach_master();
    // Detaches every live logger whose master is the given one.
    static void DetachAllG(CommonLogger const* master);

    // The clamp of set_log_level.
    static LogLevelEnum ClampLevelG(int level);

private:
    void enlist();

    LogFormat recordM;
    CommonLogger* pMasterM;
    std::string szNameM;
    int32_t iLevelM;
};

// The default logger of the master logger.  While no master logger exists
// this is a detached logger that never emits.
Logger* getLogger();

// Level of the default logger; set only the default logger's level.
LogLevelEnum GetLogLevelG();
void SetLogLevelG(LogLevelEnum level);

// Sends one typed trace record holding text, with the source position, when
// logger is on for level.
inline void TraceTextG(Logger& logger, LogLevelEnum level, char const* file, int line,
                       std::string const& text)
{
    if (!logger.iflog(level)) return;
    LogFormat* record = logger.get_list();
    record->reset();
    record->set_file(file);
    record->set_line(line);
    *record << text;
    logger.trace(level);
}

}  // namespace Kado

// Traces text (an expression giving a std::string, usually an SPrintf
// chain) at level with its place, when the logger is on for that level; the
// text is not even formatted otherwise.
#define KADO_TRACE(logger, level, text)                                       \
    do {                                                                      \
        ::Kado::Logger& kadoTraceLogger_ = (logger);                          \
        if (kadoTraceLogger_.iflog(level))                                    \
            ::Kado::TraceTextG(kadoTraceLogger_, (level), KADO_HERE, (text)); \
    } while (0)

// The printf-style form: logger.trace(level, fmt, ...) when on for level.
#define KADO_TRACEF(logger, level, ...)                                                  \
    do {                                                                                 \
        ::Kado::Logger& kadoTraceLogger_ = (logger);                                     \
        if (kadoTraceLogger_.iflog(level)) kadoTraceLogger_.trace((level), __VA_ARGS__); \
    } while (0)

#endif
