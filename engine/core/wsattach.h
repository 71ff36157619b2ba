// Client attach and detach: the handlers of SM_CLIENT and SM_CLIENT_DETACH,
// and the drop of a client that detached or whose socket failed.
#ifndef KADO_ENGINE_WSATTACH_H
#define KADO_ENGINE_WSATTACH_H

#include "spchacom.h"
#include "wsclient.h"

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

#endif
