// A loopback server harness: the engine's mailbox, listening socket and
// internal connection over loopback TCP, served by a Mailman one pass at a
// time, with the operations of the server core that the select loop and
// the signal catcher call (server_core.h) as test doubles, installed in
// serverCore before main runs:
//
// - the dispatch writes the API-log line of the message,
//   attaches a client on SM_CLIENT (a connection slot, a client record,
//   spch_client_reply with accept code 'Y' and the client record's number
//   plus 1 as handle), answers the internal SM_EVENT_SYNCH_MSG with
//   SM_EVENT_SYNCH to the current client and SM_AUDIO_CONDITION_MSG with
//   the audio errors' report, and answers every request of an attached client with
//   SM_SET_REPLY (116 bytes: item = the request's type, value = its value
//   word, SmSet::VALUE) unless a test's hook answered it, and drops a
//   client that sends SM_CLIENT_DETACH, without a reply, as the engine
//   does; a request the loop passed over for want of room is answered
//   with the loop's code by a reply of its type (spch_refusal_reply);
// - the drop of a failed client drops the client (socket closed, slot released, record
//   freed; the usage time-out armed when the last one went);
// - the microphone's stop clears the microphone flag; the audio's service
//   drains the harness's audio pipe;
// - the exit report sends SM_REPORT_ENGINE_ERROR 67 to every
//   attached client.
// Every call is counted (ServerCalls).
#ifndef KADO_TESTS_LOOPBACK_SERVER_H
#define KADO_TESTS_LOOPBACK_SERVER_H

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mailman.h"
#include "smmsg.h"
#include "spchqdpi.h"
#include "wsi.h"

namespace kado_test {

// What the server core's doubles were asked to do, in order.
struct ServerCalls {
    // "message <type>", "attach <client>", "gone <client>", "mic off <arg>",
    // "audio", "errors", "terminate".
    std::vector<std::string> order;
    // The socket word of the last SM_CLIENT.
    int attach_socket = -1;
    // The messages dispatched, as they were handed over.
    std::vector<const void*> messages;
    // Off: nothing is kept (for the benchmarks).
    bool record = true;

    int count(const std::string& call) const;
};

// The calls since the last harness was built.
ServerCalls& server_calls();

// The double of the drop of a failed client, as the harness's hooks call
// it.
void client_gone(int client);

class LoopbackServer {
public:
    LoopbackServer();
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    // Whether the mailbox, the listening socket and the internal
    // connection were made.
    bool ok() const { return ok_; }
    int port() const { return port_; }
    // "<port>@localhost".
    std::string address() const;

    // One Mailman::Dispatch.
    int Pass(int* usage_timed_out = nullptr) { return mailman_.Dispatch(usage_timed_out); }
    // A pass that ends after `ms` even when nothing comes: a timer signal
    // of the calling thread interrupts the loop's wait, which the loop
    // takes as a pass with nothing to do.  A peer the loop has already
    // dropped then fails the caller's check instead of holding it for
    // ever.  The handler restarts any other call it interrupts.
    int PassWithin(int ms);

    // The write end of the audio pipe, whose read end the microphone
    // settings below hand to the loop.
    int audio_writer() const { return audio_[1]; }
    // Turns the microphone on: with the audio pipe as descriptor or with
    // none, with or without the no-audio watchdog.
    void mic_on(bool with_descriptor, bool watchdog);

    // The connection slot of a client record (-1 when not in use).
    int client_slot(int client) const;
    // The client record of a handle given at attach.
    static int client_of_handle(int32_t handle) { return handle - 1; }

    // Runs before the default reply of every request with the client
    // record's number; returns true when it answered.
    std::function<bool(_SPCH_MSG* request, int client)> on_request;
    // Runs before the default attach with SM_CLIENT and the socket of its
    // connection; returns true when it answered (the socket is then the
    // hook's).
    std::function<bool(_SPCH_MSG* request, int socket)> on_attach;

    int mailbox_slot() const { return mailbox_; }

private:
    Mailman mailman_;
    bool ok_ = false;
    int mailbox_ = -1;
    int port_ = -1;
    int audio_[2] = {-1, -1};
    MailmanBounds bounds_;
    size_t output_cap_ = 0;
};

struct MessageFree {
    void operator()(_SPCH_MSG* message) const { spch_free_msg(message); }
};
using Message = std::unique_ptr<_SPCH_MSG, MessageFree>;

// A client of the harness speaking the protocol over its own socket.
class LoopbackClient {
public:
    explicit LoopbackClient(const std::string& address);
    ~LoopbackClient();
    LoopbackClient(const LoopbackClient&) = delete;
    LoopbackClient& operator=(const LoopbackClient&) = delete;

    int socket() const { return socket_; }
    // The handle of the attach reply (0 until attached).
    int32_t handle() const { return handle_; }

    // Writes raw bytes whole (waiting for room); false when the peer failed.
    bool send_bytes(const std::string& bytes);
    // SM_CLIENT with this application id.
    bool send_attach(int32_t appid = 0x4711);
    // Sends SM_CLIENT and reads the attach reply; true when accepted.
    bool attach(LoopbackServer& server, int32_t appid = 0x4711);
    // A request of `type` carrying the handle, synch 1 and `tag` in the
    // value word of SM_SET (SmSet::VALUE).
    static std::string request_bytes(int type, int32_t handle, int32_t tag);
    bool send_request(int type, int32_t tag);

    // The next message within timeout_ms, else null.
    Message receive(int timeout_ms = 10000);
    // Whether the server closed the connection (seen within timeout_ms).
    bool closed_by_server(int timeout_ms = 10000);

    // Closes the socket now (with a reset when `reset`).
    void close_now(bool reset = false);

private:
    int socket_ = -1;
    int32_t handle_ = 0;
};

}  // namespace kado_test

#endif
