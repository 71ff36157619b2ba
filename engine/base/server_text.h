// What several of the server's units share and would otherwise each write
// out: the operator messages more than one of them writes, the sizes of a
// stanza value and a path, and small helpers for the engine log, among them
// the lines of the server core and its request handlers (wsiTrace and its
// companions).
#ifndef KADO_ENGINE_SERVER_TEXT_H
#define KADO_ENGINE_SERVER_TEXT_H

#include <cstdarg>
#include <cstddef>
#include <cstdio>

#include "logfile.h"
#include "session_log.h"

inline constexpr char kMsgStorage[] = "DRQAE0001W: %s %s: Failed to allocate storage for '%s'.";
inline constexpr char kMsgInvalid[] = "DRQAE0003W: %s %s: Received invalid parameter for '%s'.";
inline constexpr char kMsgOpen[] = "DRQAE0004W: %s %s: Failed to open file '%s'.";
inline constexpr char kMsgWrite[] = "DRQAE0019W: %s %s: Failed to write file '%s'.";
inline constexpr char kMsgRead[] = "DRQAE0088W: %s %s: Failed to read file '%s'.";
inline constexpr char kMsgRename[] = "DRQAE0097W: %s %s: Failed to rename file '%s'.";
inline constexpr char kMsgDirectory[] = "DRQAE0143W: %s %s: Failed to create directory '%s'.";
inline constexpr char kMsgNoUser[] = "DRQAE0273W: %s %s: No userid has been specified.";
inline constexpr char kMsgBusy[] =
    "DRQAE0279W: %s %s: Requested userid '%s' is currently being used exclusively by another "
    "application.";
inline constexpr char kMsgNoHandler[] = "DRQAE0302W: %s %s: No handler defined for message %d.";

// A stanza value and a path, each with room for its terminating zero.
inline constexpr int kValueBuffer = 512;
inline constexpr int kPathBuffer = 4097;

inline const char* orEmpty(const char* text) { return text ? text : ""; }

// The current session's log identifier, first in every record and message.
inline const char* logId() { return SessionLog::getLogId(sessionState); }

// Whether the engine log takes records of the level.
inline bool engOn(int level) { return LoggerP->IsOn(LOG_ENG, level); }

// An engine-log record of the level, when the log takes it.
inline void eng(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
inline void eng(int level, const char* format, ...)
{
    if (!LoggerP->IsOn(LOG_ENG, level)) return;
    va_list args;
    va_start(args, format);
    LoggerP->LogAsVA(LOG_ENG, format, args);
    va_end(args);
}

// Engine-log lines of the server core: `format` at log type `type` from
// `level` on; a header line; the flush that ends a group of lines; the
// current session's log id.
inline void wsiTrace(int type, int level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
inline void wsiTrace(int type, int level, const char* format, ...)
{
    if (!LoggerP->IsOn(type, level)) return;
    va_list args;
    va_start(args, format);
    LoggerP->LogAsVA(type, format, args);
    va_end(args);
}
inline void wsiHeader(int type, int level, const char* title)
{
    if (!LoggerP->IsOn(type, level)) return;
    Logfile* log = LoggerP;
    log->Lock();
    log->tag = log->types[type].tag;
    log->Header(title);
    log->Unlock();
}
inline void wsiFlush() { LoggerP->Flush(); }
inline const char* wsiLogId() { return logId(); }

// text (an empty one for null) into out, cut to size.
inline void copyText(char* out, size_t size, const char* text)
{
    std::snprintf(out, size, "%s", orEmpty(text));
}

#endif
