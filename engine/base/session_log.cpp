// The current session as far as the log and the protocol read it.
#include "session_log.h"

#include <cstdarg>
#include <cstdio>

SessionLog* sessionState = nullptr;
char globalLogId[256] = "";

namespace {

void formatInto(char (&buffer)[256], const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));

void formatInto(char (&buffer)[256], const char* format, va_list args)
{
    if (format == nullptr) {
        buffer[0] = '\0';
        return;
    }
    // vsnprintf cuts at the buffer's end and always ends the text.
    if (std::vsnprintf(buffer, sizeof(buffer), format, args) < 0) buffer[0] = '\0';
}

}  // namespace

SessionLog::SessionLog() { std::snprintf(log_id, sizeof(log_id), "%s", globalLogId); }

SessionLog::~SessionLog() {}

const char* SessionLog::getLogId() const { return log_id; }

const char* SessionLog::getLogId(const SessionLog* session)
{
    return session ? session->log_id : globalLogId;
}

void SessionLog::setLogId(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    formatInto(log_id, format, args);
    va_end(args);
}

void SessionLog::setLogId(SessionLog* session, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    formatInto(session ? session->log_id : globalLogId, format, args);
    va_end(args);
}
