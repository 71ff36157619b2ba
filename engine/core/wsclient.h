// Client attach and detach, and the client table (wsi_clients of wsi.h).
#ifndef KADO_ENGINE_WSCLIENT_H
#define KADO_ENGINE_WSCLIENT_H

#include <cstdint>

#include "spchacom.h"

// A request being served (the request table, wsi_dispatch.h): its message,
// its sender's application id and synch value, and the sender's record in
// the client table, looked up when first asked for and kept.
class WS_Call {
public:
    explicit WS_Call(_SPCH_MSG* request);
    // The record of the sender (Find_Client), -1 when it has none.
    int client();

    _SPCH_MSG* const message;
    int32_t appid = 0;
    int16_t synch = 0;

private:
    int client_ = -1;
    bool looked_up_ = false;
};

// Handler of SM_CLIENT: checks the version, run directory and services,
// and answers 'Y' with the client's connection handle or 'N'.  A refused
// or duplicate attach has its socket closed.  0.
int Answer_Client_Attach(WS_Call& call);
// Handler of SM_CLIENT_DETACH: drops the client without a reply.  -1 for an
// application id not in the table.
int Answer_Client_Detach(WS_Call& call);
// The handlers themselves: each serves its message through the request
// table (wsi_dispatch.h), guard and all.
int Client_Attach(_SPCH_MSG* message);
int Client_Detach(_SPCH_MSG* message);
// Drops the client of record `client` whose socket failed (-1: only
// logged); the select loop and the signal catcher call it through the
// server core (server_core.h).
void client_gone(int client);

// Removes a client: closes its socket, leaves its groups, undoes its
// initialisation, runs the connect exit and, when it was the last, resets
// the engine for the next one and arms the usage time-out.
void Drop_Client(int index, int appid, const char* reason);

// Index of the record in use with that application id (connection slot),
// or -1.
int Find_Client(int appid);
int Find_Client_Handle(int slot);
// Index of the record taken, or -1 when all are in use.
int Add_Client(int slot, int appid, const char* application, const char* client_id,
               void* connection);
// 0, or -1 for an index outside the table.
int Remove_Client(int index);

// "Recognize Enroll Database" by the bits of a services word (log lines
// only); a static buffer.
const char* s2s(uint32_t services);

// The connect exit of the exits stanza; null for none.
extern char* connect_cmd;
// Starts the connect exit with the number of clients and of recognition
// clients, without a shell and without waiting; the child is reaped.
void Run_Connect_Exit();

// The number the n-th accepted attach got.
extern int session_number;

#endif
