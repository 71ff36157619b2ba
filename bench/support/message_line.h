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
#include <memory>

#include "corvane.h"
#include "logfile.h"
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

// Writes the whole message; false when the socket fails.
inline bool SendMessage(int socket, const _SPCH_MSG* message)
{
    const char* bytes = reinterpret_cast<const char*>(message);
    size_t size = static_cast<size_t>(message->length);
    size_t sent = 0;
    while (sent < size) {
        ssize_t n = send(socket, bytes + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// The next message of `type` (others are skipped); null when none comes
// within 5 seconds of the last one.
inline Message ReceiveMessage(int socket, int type)
{
    for (;;) {
        struct pollfd entry = {socket, POLLIN, 0};
        if (poll(&entry, 1, 5000) != 1) return nullptr;
        _SPCH_MSG* message = nullptr;
        if (spch_socket_read(socket, &message, 0) != 0) return nullptr;
        Message got(message);
        if (got->type == type) return got;
    }
}

}  // namespace kado_bench

#endif
