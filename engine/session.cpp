// The current session and its log identifier.
#include "session.h"

#include <cstdio>

// Holds the current session pointer and the process-wide log identifier, which each new Session
// copies when it is created.
Session* sessionState = nullptr;
char globalLogId[256] = "";

Session::Session() { std::snprintf(log_id, sizeof(log_id), "%s", globalLogId); }

Session::~Session() {}

const char* Session::getLogId() const { return log_id; }

const char* Session::getLogId(const Session* session)
{
    return session ? session->log_id : globalLogId;
}
