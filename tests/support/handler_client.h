// An attached client of the server core in-process: a connection slot
// whose replies go into a socket pair, a Connection and a record in the
// client table, for calling request handlers directly.
#ifndef KADO_TESTS_HANDLER_CLIENT_H
#define KADO_TESTS_HANDLER_CLIENT_H

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "session.h"
#include "session_pile.h"
#include "smmsg.h"
#include "spchqdpi.h"
#include "spchsock.h"
#include "wsclient.h"
#include "wsi.h"

namespace kado_test {

class HandlerClient {
public:
    // A client of application id `appid` in `mode` (1 recognition).
    HandlerClient(int32_t appid, int mode)
    {
        static int mailbox = spch_init_connect(".handler-mailbox");
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends_) != 0) return;
        slot_ = spch_create_client(mailbox);
        if (slot_ < 0) return;
        get_tconn_ptr(slot_)->read_socket = ends_[0];
        connection_ = getConnection();
        index_ = Add_Client(slot_, appid, "tester", "host", connection_);
        if (index_ < 0) return;
        wsi_clients.client[index_].mode = mode;
        appid_ = appid;
    }
    ~HandlerClient()
    {
        if (index_ >= 0) {
            // The record keeps its connection after the client goes, until
            // the slot is taken again; the connection ends here, so the
            // record must not point at it for whoever fakes a client in
            // that slot next.
            if (wsi_clients.client[index_].connection == connection_)
                wsi_clients.client[index_].connection = nullptr;
            Remove_Client(index_);
        }
        if (slot_ >= 0) {
            get_tconn_ptr(slot_)->read_socket = -1;
            spch_term_connect(slot_, 0);
        }
        if (connection_) deleteConnection(connection_);
        for (int end : ends_)
            if (end >= 0) close(end);
    }
    HandlerClient(const HandlerClient&) = delete;
    HandlerClient& operator=(const HandlerClient&) = delete;

    bool ok() const { return index_ >= 0; }
    int32_t appid() const { return appid_; }
    int32_t handle() const { return connection_ ? connection_->id() : 0; }
    Connection* connection() const { return connection_; }

    // Makes this client the one being served, as the dispatcher does.
    void makeCurrent() const
    {
        wsi_current.current_slot = slot_;
        wsi_current.current_appid = appid_;
    }

    // The next reply, null when none came within timeout_ms.
    _SPCH_MSG* reply(int timeout_ms = 0) const
    {
        struct pollfd entry = {ends_[1], POLLIN, 0};
        if (poll(&entry, 1, timeout_ms) != 1) return nullptr;
        _SPCH_MSG* message = nullptr;
        if (spch_socket_read(ends_[1], &message, 0) != 0) return nullptr;
        return message;
    }

private:
    int ends_[2] = {-1, -1};
    int slot_ = -1;
    int index_ = -1;
    int32_t appid_ = 0;
    Connection* connection_ = nullptr;
};

// A text of a reply: the string at the offset in `field`.
inline std::string reply_text(const _SPCH_MSG* reply, int field)
{
    int32_t at = spch_body_int32(reply, field);
    if (at < SPCH_MSG_DATA_START || at >= reply->length) return "(none)";
    return reinterpret_cast<const char*>(reply) + at;
}

// The strings of a table of `count` entries at the offset in `field`,
// blank-separated.
inline std::string reply_table(const _SPCH_MSG* reply, int field, int count)
{
    int32_t at = spch_body_int32(reply, field);
    std::string out;
    for (int k = 0; k < count; ++k) {
        int32_t entry = 0;
        std::memcpy(&entry, reinterpret_cast<const char*>(reply) + at + 4 * k, 4);
        if (k) out += ' ';
        out += reinterpret_cast<const char*>(reply) + entry;
    }
    return out;
}

}  // namespace kado_test

#endif
