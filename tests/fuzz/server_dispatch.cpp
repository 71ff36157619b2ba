// The server core on arbitrary input, in-process with the doubles of the
// server's later parts: arbitrary messages dispatched as if they came from
// an attached client, from a connecting socket or on the internal
// connection, and arbitrary text as a request id, an audio string and an
// engine configuration.  Nothing crashes, nothing is read outside a message
// (the sanitizer build checks that), and no client receives anything for a
// message it did not send.
//
// Input: byte 0 chooses the case (modulo 6):
//   0, 1, 2: a message from client A, from a connecting socket, on the
//      internal connection.  Byte 1: bit 0 carries client B's application
//      id, bit 1 client B's handle, bit 2 a handle of nobody, bit 3 makes
//      it a request the select loop passed over unread for want of room
//      (its first 116 bytes, to be answered with a code); bytes 2 and 3
//      the type (little-endian, signed); the rest is the message from its
//      body on (at least the fixed body).
//   3: a request id (CheckReplyId, RestoreReplyId);
//   4: an audio string (ParseAudioString);
//   5: engine configuration text (Process_Config_File; its connect exit is
//      never run).
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_peers.h"
#include "logfile.h"
#include "notify.h"
#include "session.h"
#include "session_pile.h"
#include "smlayout.h"
#include "smmsg.h"
#include "spchqdpi.h"
#include "stanza.h"
#include "wsclient.h"
#include "wsconfig.h"
#include "wsi.h"
#include "wsi_dispatch.h"
#include "wsutil.h"

namespace {

void check(bool condition)
{
    if (!condition) __builtin_trap();
}

using kado_fuzz::Peer;

WSI* server()
{
    static WSI* made = [] {
        WSI* object = kado_fuzz::NewServer();
        wsi_current.mailbox_slot = spch_init_connect(".fuzz-mailbox");
        return object;
    }();
    return made;
}

// Whether anything arrived for the peer.
bool received(const Peer& peer)
{
    char byte;
    return recv(peer.remote, &byte, 1, MSG_DONTWAIT) > 0;
}

void dispatch(int source, const uint8_t* data, size_t size)
{
    if (size < 3) return;
    Peer a = kado_fuzz::AttachPeer(0x1a, 1);
    Peer b = kado_fuzz::AttachPeer(0x2b, 2);
    uint8_t forge = data[0];
    int16_t type = static_cast<int16_t>(data[1] | (data[2] << 8));
    data += 3;
    size -= 3;
    size_t body = size < SPCH_MSG_DATA_START - SPCH_MSG_HEADER_SIZE
                      ? SPCH_MSG_DATA_START - SPCH_MSG_HEADER_SIZE
                      : size;
    _SPCH_MSG* message = make_spch_msg_with_data_area(
        static_cast<int>(body - (SPCH_MSG_DATA_START - SPCH_MSG_HEADER_SIZE)));
    check(message != nullptr);
    std::memcpy(reinterpret_cast<char*>(message) + SPCH_MSG_HEADER_SIZE, data, size);
    build_spch_msg_hdr(message, nullptr, type, static_cast<int>(SPCH_MSG_HEADER_SIZE + body), 1);
    const WSI_Client& own = wsi_clients.client[a.index];
    message->appid = (forge & 1) ? wsi_clients.client[b.index].appid : own.appid;
    message->handle =
        (forge & 2) ? wsi_clients.client[b.index].connection->id() : own.connection->id();
    if (forge & 4) message->handle = 0x7ffffff0;
    int attaching[2] = {-1, -1};
    if (source == WSI_SOURCE_ATTACHING) {
        // The attach takes the socket over.
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, attaching) != 0)
            return;
        spch_set_body_int32(message, SmClient::SOCKET, attaching[0]);
        message->type = SM_CLIENT;
    }
    wsi_current.source = source == 0 ? a.index : source;
    if (forge & 8) {
        message->length = SPCH_MSG_DATA_START;
        wsi_current.refused = SM_RC_SERVER_MALLOC_ERROR;
    }
    Dispatch_Workstation_Messages(message);
    wsi_current.source = WSI_SOURCE_NONE;
    wsi_current.refused = 0;
    // Nobody hears of a message it did not send; B never sends.
    check(!received(b));
    if (source != 0) check(!received(a));
    spch_free_msg(message);
    if (attaching[1] >= 0) close(attaching[1]);
    kado_fuzz::ReleaseAll(a);
    kado_fuzz::ReleaseAll(b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    server();
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 6) {
        case 0:
            dispatch(0, data + 1, size - 1);
            break;
        case 1:
            dispatch(WSI_SOURCE_ATTACHING, data + 1, size - 1);
            break;
        case 2:
            dispatch(WSI_SOURCE_INTERNAL, data + 1, size - 1);
            break;
        case 3: {
            int session = 0;
            int appid = 0;
            short synch = 0;
            if (ParseRequestId(text.c_str(), &session, &appid, &synch))
                check(std::strlen(text.c_str()) <= 63);
            int mode = 0;
            CheckReplyId(text.c_str(), data[0] & 0x40, &mode);
            RestoreReplyId();
            break;
        }
        case 4: {
            char* fields[4] = {};
            if (ParseAudioString(text.c_str(), &fields[0], &fields[1], &fields[2], &fields[3]) ==
                0) {
                check(std::strlen(fields[0]) < 256 && std::strlen(fields[1]) < 4098);
            }
            break;
        }
        case 5: {
            Stanza configuration;
            if (configuration.open("engine.cfg", static_cast<int>(text.size()), text.c_str()) ==
                0) {
                Process_Config_File(configuration);
                check(std::strlen(wsi_parms.dummy_file) < sizeof(wsi_parms.dummy_file));
            }
            delete[] connect_cmd;
            connect_cmd = nullptr;
            LoggerP->level = 0;
            break;
        }
    }
    return 0;
}
