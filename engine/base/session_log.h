// The current session as far as the log and the protocol read it.
//
// A session holds what the server knows about one working context of a
// task, a user and an enrollment (Session, session.h).  The engine log, the
// stanza files and the protocol library sit below it and read only what this
// base class holds: the log identifier that stands first in every engine-log
// record and operator message, and the two language texts that reply headers
// copy.  sessionState points to the current session; in the server it is
// always a Session (getGlobalSession gives it with that type).
#ifndef KADO_ENGINE_SESSION_LOG_H
#define KADO_ENGINE_SESSION_LOG_H

#include "corvane.h"

class SessionLog : public Corvane {
public:
    SessionLog();
    ~SessionLog() override;
    SessionLog(const SessionLog&) = delete;
    SessionLog& operator=(const SessionLog&) = delete;

    // The session's log identifier.
    const char* getLogId() const;
    // The log identifier of `session`, or globalLogId when there is none.
    // Use this form wherever the session may be null (sessionState before
    // start-up, a record tied to no session).
    static const char* getLogId(const SessionLog* session);

    // Formats the log identifier; a longer result is cut to 255 characters.
    // The format is always the caller's literal: texts from clients (call
    // and request ids) go in as arguments, never as the format.
    void setLogId(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // The same for `session`, or for globalLogId when there is none.
    static void setLogId(SessionLog* session, const char* format, ...)
        __attribute__((format(printf, 2, 3)));

    // The language named by the request that last initialised the session
    // or loaded its language; null when unset.
    char* client_language = nullptr;
    // The session's own language (from its enrollment); null when unset.
    char* language = nullptr;
    // Text that engine-log lines of this session carry; a copy of
    // globalLogId at creation.  At most 255 characters.
    char log_id[256];
};

// The current session; null before start-up creates the first one and after
// the session pile is destroyed at exit.
extern SessionLog* sessionState;
// The log identifier used when there is no session; empty until set.
extern char globalLogId[256];

#endif
