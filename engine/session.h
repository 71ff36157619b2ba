// The current session and its log identifier.
//
// A Session holds what the server knows about one working context of a
// task, a user and an enrollment.  Here it carries the members the log and
// the protocol read: the log identifier that stands first in every engine
// log record and operator message, and the two language texts that reply
// headers copy.
#ifndef KADO_ENGINE_SESSION_H
#define KADO_ENGINE_SESSION_H

#include "corvane.h"

class Session : public Corvane {
public:
    Session();
    ~Session() override;

    // The session's log identifier.
    const char* getLogId() const;
    // The log identifier of `session`, or globalLogId when there is none.
    // Use this form wherever the session may be null (sessionState before
    // start-up, a record tied to no session).
    static const char* getLogId(const Session* session);

    // The language named by the request that last initialised the session
    // or loaded its language; null when unset.
    char* client_language = nullptr;
    // The session's own language (from its enrollment); null when unset.
    char* language = nullptr;
    // Text that engine-log lines of this session carry; a copy of
    // globalLogId at creation.  At most 255 characters.
    char log_id[256];
};

// The current session; null before start-up creates the first one.
extern Session* sessionState;
// The log identifier used when there is no session; empty until set.
extern char globalLogId[256];

#endif
