// The client table (wsi_clients of wsi.h) and the request being served
// (WS_Call), whose sender is looked up in it; attach and detach are
// wsattach.h's.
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

// The number the n-th accepted attach got.
extern int session_number;

#endif
