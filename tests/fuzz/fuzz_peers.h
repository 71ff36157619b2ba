// What the fuzz targets of the server core's requests share: the server
// made in-process, clients attached to it, each over a socket pair whose
// other end the target reads, their messages dispatched, and their release
// between inputs.
#ifndef KADO_TESTS_FUZZ_FUZZ_PEERS_H
#define KADO_TESTS_FUZZ_FUZZ_PEERS_H

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include "logfile.h"
#include "session.h"
#include "session_pile.h"
#include "smmsg.h"
#include "spchqdpi.h"
#include "stanza.h"
#include "wsattach.h"
#include "wsclient.h"
#include "wsi.h"
#include "wsi_dispatch.h"

namespace kado_fuzz {

// The server with its handlers loaded, quiet, in the initial session.
inline WSI* NewServer()
{
    LoggerP->level = 0;
    static Session initial;
    sessionState = &initial;
    Stanza empty;
    WSI* object = new WSI(empty);
    object->LoadHandlers();
    return object;
}

struct Peer {
    int index = -1;
    int remote = -1;  // the client's end of its socket pair
};

// Attaches a client of `appid` in session `session`; a peer of index -1
// when no socket pair could be made.  A client the engine refuses ends the
// run.
inline Peer AttachPeer(int32_t appid, int session)
{
    Peer peer;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) return peer;
    int slot = spch_create_client(wsi_current.mailbox_slot);
    Connection* connection = getConnection();
    if (slot < 0 || !connection) __builtin_trap();
    get_tconn_ptr(slot)->read_socket = pair[0];
    int index = Add_Client(slot, appid, "fuzz", "host", connection);
    if (index < 0) __builtin_trap();
    wsi_clients.client[index].session_number = session;
    peer.index = index;
    peer.remote = pair[1];
    return peer;
}

// Dispatches the message as the peer's own.
inline void SendFrom(const Peer& peer, _SPCH_MSG* message)
{
    const WSI_Client& own = wsi_clients.client[peer.index];
    message->appid = own.appid;
    message->handle = own.connection->id();
    wsi_current.source = peer.index;
    Dispatch_Workstation_Messages(message);
    wsi_current.source = WSI_SOURCE_NONE;
}

// Drops every client and closes the peer's end.
inline void ReleaseAll(Peer& peer)
{
    for (int i = 0; i < WSI_MAX_CLIENTS; ++i) {
        WSI_Client& client = wsi_clients.client[i];
        if (!client.in_use) continue;
        Drop_Client(i, client.appid, "fuzz");
        deleteConnection(client.connection);
    }
    if (peer.remote >= 0) close(peer.remote);
    peer.remote = -1;
}

}  // namespace kado_fuzz

#endif
