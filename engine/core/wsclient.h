// The client table (wsi_clients of wsi.h) and the request being served
// (WS_Call), whose sender is looked up in it; attach and detach are
// wsattach.h's.
#ifndef KADO_ENGINE_WSCLIENT_H
#define KADO_ENGINE_WSCLIENT_H

#include <cstdint>

#include "spchacom.h"

class Session;

// A request being served (the request table, wsi_dispatch.h): its message,
// its sender's application id and synch value, where its replies go and
// the sender's session, as the dispatcher made them current, and the
// sender's record in the client table, looked up when first asked for and
// kept.  A handler answers through `slot`, and with `reply` where it has
// nothing to say but a code.
class WS_Call {
public:
    // The reply of a code alone (the row of the request's type, wsi_dispatch.h).
    using Reply = int (*)(WS_Call& call, short code);

    WS_Call(_SPCH_MSG* request, int reply_slot, Session* sender_session, Reply code_reply);
    // The record of the sender (Find_Client), -1 when it has none.
    int client();
    // Answers the request with `code` and what the reply echoes of the
    // request; the reply builder's result (0 without a reply of a code).
    int reply(short code);

    _SPCH_MSG* const message;
    int32_t appid = 0;
    int16_t synch = 0;
    // The sender's connection slot: every reply to the request goes there.
    const int slot;
    // The sender's session, or the session in force when it has none of
    // its own (a client that initialised nothing).
    Session* const session;

private:
    Reply reply_ = nullptr;
    int client_ = -1;
    bool looked_up_ = false;
};

// Index of the record in use with that application id (connection slot),
// or -1.
int Find_Client(int appid);
int Find_Client_Handle(int slot);
// Index of the record taken, or -1 when all are in use.
int Add_Client(int slot, int appid, const char* application, const char* client_id,
               void* connection);
// 0, or -1 for an index outside the table.
int Remove_Client(int index);

// Whether a client other than client `index` recognises in `session` (it
// initialised its recognizer there and has not terminated it).  Clients of
// one user, enrollment and task share one session: its directory and its
// save flags are the last such client's to end.
bool Another_Recognises_In(int index, const Session* session);
// Whether a client other than client `index` recognises in a session whose
// directory is `directory` (a client's further language works in the
// directory of its first session).
bool Another_Recognises_In_Directory(int index, const char* directory);

// "Recognize Enroll Database" by the bits of a services word (log lines
// only); a static buffer.
const char* s2s(uint32_t services);

// The number the n-th accepted attach got.
extern int session_number;

#endif
