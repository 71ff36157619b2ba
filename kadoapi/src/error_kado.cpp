/*
 * Keeps an error code together with a message whose lines can carry a [[file:line]] tag, and
 * provides the functions that log an error, record it or end the process on it. A new error
 * replaces the message, while added context goes on top of it. The tag lookups search from the
 * end, so they report the place of the oldest tagged line. Logging happens only when a logger
 * exists and its level admits the message.
 */
#include "error_kado.h"

#include <unistd.h>

#include <cstdlib>

#include "logger_kado.h"

namespace Kado {

std::string ErrorInfo::format_line(std::string const& text, std::string const& file, int line)
{
    std::string out = text.empty() ? std::string("<unknown>") : text;
    if (!file.empty() && line > 0) {
        out += " [[";
        out += file;
        out += ":" + std::to_string(line) + "]]";
    }
    return out;
}

void ErrorInfo::set_error(std::string const& text, int code, std::string const& file, int line)
{
    // Zero means "no error" to add_info, so an error set with code 0 is stored as -1.
    iCodeM = code == 0 ? -1 : code;
    szMessageM = format_line(text, file, line);
}

void ErrorInfo::add_info(std::string const& text, std::string const& file, int line)
{
    if (iCodeM == 0) {
        set_error(text, -1, file, line);
        return;
    }
    // Newest context first: "open failed" followed by "load failed" reads "load failed", newline,
    // "open failed". The code of the first error is kept.
    szMessageM = format_line(text, file, line) + "\n" + szMessageM;
}

namespace {

// Positions of the last location tag: o at "[[", c at ":"; false when the
// message holds no usable tag.
bool find_last_tag(std::string const& msg, size_t& o, size_t& c)
{
    size_t e = msg.rfind("]]");
    if (e == std::string::npos) return false;
    o = msg.rfind("[[", e);
    // Searching backwards finds the colon before the line number, so the tag [[C:/a.cpp:12]]
    // splits into C:/a.cpp and 12 despite the drive colon.
    c = msg.rfind(':', e);
    if (o == std::string::npos || c == std::string::npos) return false;
    // The file name starts at o + 2; a colon there or earlier means the name is empty or the colon
    // lies outside the tag.
    if (c <= o + 2) return false;
    return true;
}

}  // namespace

std::string ErrorInfo::get_file() const
{
    size_t o, c;
    if (!find_last_tag(szMessageM, o, c)) return "<unknown>";
    return szMessageM.substr(o + 2, c - (o + 2));
}

int ErrorInfo::get_line() const
{
    size_t o, c;
    if (!find_last_tag(szMessageM, o, c)) return 0;
    char const* start = szMessageM.c_str() + c + 1;
    char* end = nullptr;
    long v = std::strtol(start, &end, 10);
    if (end == start || end[-1] < '0' || end[-1] > '9') return 0;
    return static_cast<int>(v);
}

// Assigning dataInvalidE adds to the bits already set; any other value removes it. dataOkE and
// dataSilenceE displace each other, and the remaining bits stay as they were.
DataStatus& DataStatus::operator=(DataStatusValue v)
{
    if (v == dataInvalidE) {
        uWordM |= dataInvalidE;
        return *this;
    }
    uWordM &= ~static_cast<uint32_t>(dataInvalidE);
    if (v == dataOkE)
        uWordM &= ~static_cast<uint32_t>(dataSilenceE);
    else if (v == dataSilenceE)
        uWordM &= ~static_cast<uint32_t>(dataOkE);
    uWordM |= v;
    return *this;
}

namespace {

void log_text(LogLevelEnum level, std::string const& text, char const* file, int line)
{
    Logger* logger = getLogger();
    if (logger && logger->iflog(level)) {
        LogFormat* record = logger->get_list();
        record->reset();
        record->set_file(file ? file : "");
        record->set_line(line);
        *record << text;
        logger->trace(level);
    }
}

}  // namespace

void SetErrorSubG(ErrorInfo& err, std::string const& text, int code, char const* file, int line)
{
    log_text(ERROR, text, file, line);
    err.set_error(text, code, file ? file : "", line);
}

void CopyErrorSubG(ErrorInfo& dst, ErrorInfo const& src, std::string const& text, char const* file,
                   int line)
{
    // When both are the same object there is nothing to copy, and only the context line is added.
    if (&dst != &src) dst = src;
    dst.add_info(text, file ? file : "", line);
    log_text(DEBUG, dst.get_message(), "error_kado", 297);
}

void ErrorSubG(std::string const& text, char const* file, int line)
{
    log_text(ERROR, text, file, line);
    // _exit runs no atexit handlers or static destructors, so the text must be logged before it.
    _exit(-1);
}

void ExitG(int status) { _exit(status); }

void ErrorBreakpointG() {}

void ExceptionBreakpointG() {}

void LogExceptionSubG(char const* text, char const* file, int line)
{
    Logger* logger = getLogger();
    if (logger && logger->iflog(ERROR)) {
        LogFormat* record = logger->get_list();
        record->reset();
        record->set_file(file ? file : "");
        record->set_line(line);
        *record << text;
        logger->trace(ERROR);
    }
}

}  // namespace Kado
