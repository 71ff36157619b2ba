// Messages as the benchmarks of the server's replies see them: a
// connection slot of the engine's message layer whose socket is one end of
// a socket pair that the benchmark drains (a reply then costs its building
// and its write), and a client's sending and reading of whole messages
// over a socket.
#ifndef KADO_BENCH_MESSAGE_LINE_H
#define KADO_BENCH_MESSAGE_LINE_H

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "corvane.h"
#include "logfile.h"
#include "smlayout.h"
#include "smmsg.h"
#include "spchqdpi.h"
#include "spchsock.h"

namespace kado_bench {

class MessageLine {
public:
    MessageLine()
    {
        sink_ = std::fopen("/dev/null", "w");
        Corvane::Logger.Open("bench.log", sink_);
        slot_ = spch_init_connect("bench");
        int ends[2];
        if (slot_ < 0 || socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) std::abort();
        fcntl(ends[1], F_SETFL, O_NONBLOCK);
        peer_ = ends[1];
        get_tconn_ptr(slot_)->read_socket = ends[0];
        get_tconn_ptr(slot_)->appid = 7;
    }
    ~MessageLine()
    {
        close(get_tconn_ptr(slot_)->read_socket);
        get_tconn_ptr(slot_)->read_socket = -1;
        spch_term_connect(slot_, 0);
        close(peer_);
    }
    MessageLine(const MessageLine&) = delete;
    MessageLine& operator=(const MessageLine&) = delete;

    // The API log at `level` (0 off) for the engine and the connection.
    void log_level(int level)
    {
        uint32_t mask = Logfile::StaticLogTypes[LOG_API].mask;
        uint32_t word = level ? (LOG_LEVEL_1 & mask) : 0;
        Corvane::Logger.level = (Corvane::Logger.level & ~mask) | word;
        spch_set_api_logging(slot_, static_cast<int>(word), sink_);
    }
    // Reads away what the engine wrote.
    void drain()
    {
        while (read(peer_, buffer_, sizeof(buffer_)) > 0) {}
    }
    int slot() const { return slot_; }

private:
    FILE* sink_ = nullptr;
    int slot_ = -1;
    int peer_ = -1;
    char buffer_[65536];
};

struct MessageFree {
    void operator()(_SPCH_MSG* message) const { spch_free_msg(message); }
};
using Message = std::unique_ptr<_SPCH_MSG, MessageFree>;

// Writes all `size` bytes; false when the socket fails.
inline bool SendAll(int socket, const char* bytes, size_t size)
{
    size_t sent = 0;
    while (sent < size) {
        ssize_t n = send(socket, bytes + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}
inline bool SendAll(int socket, const std::string& bytes)
{
    return SendAll(socket, bytes.data(), bytes.size());
}

// Writes the whole message; false when the socket fails.
inline bool SendMessage(int socket, const _SPCH_MSG* message)
{
    return SendAll(socket, reinterpret_cast<const char*>(message),
                   static_cast<size_t>(message->length));
}

// The message's bytes, header and body.
inline std::string MessageBytes(const _SPCH_MSG* message)
{
    return std::string(reinterpret_cast<const char*>(message),
                       static_cast<size_t>(message->length));
}

// The next message whatever its type; null when none comes within 5
// seconds.
inline Message ReceiveAny(int socket)
{
    struct pollfd entry = {socket, POLLIN, 0};
    if (poll(&entry, 1, 5000) != 1) return nullptr;
    _SPCH_MSG* message = nullptr;
    if (spch_socket_read(socket, &message, 0) != 0) return nullptr;
    return Message(message);
}

// The next message of `type` (others are skipped); null when none comes
// within 5 seconds of the last one.
inline Message ReceiveMessage(int socket, int type)
{
    for (;;) {
        Message got = ReceiveAny(socket);
        if (!got || got->type == type) return got;
    }
}

// Attaches over `socket` as a recognition client ("bench" on host "bench",
// version "10.0") with this application id; the handle the engine gave,
// 0 when refused.
inline int32_t AttachClient(int socket, int32_t appid)
{
    Message message(make_spch_msg_with_data_area(64));
    int used = 0;
    const int fields[] = {SmClient::HOST, SmClient::APP, SmClient::API};
    const char* texts[] = {"bench", "bench", "10.0"};
    for (int i = 0; i < 3; ++i)
        spch_set_body_int32(message.get(), fields[i],
                            spch_copy_string(nullptr, message.get(), texts[i], used));
    spch_set_body_int32(message.get(), SmClient::SERVICES, 1);
    build_spch_msg_hdr(message.get(), nullptr, SM_CLIENT, SPCH_MSG_DATA_START + used, 1);
    message->appid = appid;
    if (!SendMessage(socket, message.get())) return 0;
    Message reply = ReceiveMessage(socket, SM_ROUTER);
    if (reply && reinterpret_cast<const unsigned char*>(reply.get())[SmRouter::ACCEPT] == 'Y')
        return spch_body_int32(reply.get(), SmRouter::HANDLE);
    return 0;
}

// Attaches over `socket` as a recognition client ("bench" on host
// "benchhost", version "10.0") of the run directory `run` with this
// application id; the engine's reply when it accepted, null otherwise
// (the first message back must be the acceptance).
inline Message AttachToRun(int socket, const std::string& run, int32_t appid)
{
    std::string texts[] = {"benchhost", "bench", "10.0", run};
    int fields[] = {SmClient::HOST, SmClient::APP, SmClient::API, SmClient::SPCH_RUN};
    Message attach(make_spch_msg_with_data_area(512));
    int used = 0;
    char* base = reinterpret_cast<char*>(attach.get());
    for (int i = 0; i < 4; ++i) {
        std::memcpy(base + SPCH_MSG_DATA_START + used, texts[i].c_str(), texts[i].size() + 1);
        spch_set_body_int32(attach.get(), fields[i], SPCH_MSG_DATA_START + used);
        used += static_cast<int>(texts[i].size()) + 1;
    }
    spch_set_body_int32(attach.get(), SmClient::SERVICES, 0x001);
    build_spch_msg_hdr(attach.get(), nullptr, SM_CLIENT, SPCH_MSG_DATA_START + used, 1);
    attach->appid = appid;
    Message reply;
    if (SendAll(socket, MessageBytes(attach.get()))) reply = ReceiveAny(socket);
    if (!reply || reply->type != SM_ROUTER ||
        reinterpret_cast<const unsigned char*>(reply.get())[SmRouter::ACCEPT] != 'Y')
        return nullptr;
    return reply;
}

// A recognition client attached over a socket of its own (AttachClient).
// The socket closes with it; with `detach` after SM_CLIENT_DETACH, once the
// engine closed its end (the engine has then dropped the client).
class Client {
public:
    Client(const std::string& address, int32_t appid, bool detach = false)
        : appid_(appid), detach_(detach)
    {
        socket_ = spch_socket_connect(address.c_str());
        if (socket_ < 0) return;
        handle_ = AttachClient(socket_, appid);
    }
    ~Client()
    {
        if (socket_ < 0) return;
        if (detach_ && handle_ != 0) {
            Message detach(make_spch_msg_with_data_area(0));
            build_spch_msg_hdr(detach.get(), nullptr, SM_CLIENT_DETACH, SPCH_MSG_DATA_START, 0);
            detach->appid = appid_;
            detach->handle = handle_;
            if (SendMessage(socket_, detach.get())) {
                struct pollfd entry = {socket_, POLLIN, 0};
                char byte;
                while (poll(&entry, 1, 5000) == 1 && recv(socket_, &byte, 1, 0) > 0) {}
            }
        }
        close(socket_);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    bool ok() const { return handle_ != 0; }

    // The reply's return code, or -1 without a reply.
    int ask(_SPCH_MSG* request, int reply_type)
    {
        request->appid = appid_;
        request->handle = handle_;
        if (!SendMessage(socket_, request)) return -1;
        Message reply = ReceiveMessage(socket_, reply_type);
        return reply ? reply->rc : -1;
    }

private:
    int socket_ = -1;
    int32_t appid_;
    bool detach_;
    int32_t handle_ = 0;
};

}  // namespace kado_bench

#endif
