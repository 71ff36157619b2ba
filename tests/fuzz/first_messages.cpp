// The select loop's first-message stage on arbitrary peers, in-process with
// the loopback harness: up to eight connections opening, sending arbitrary
// bytes, attaches and long partial messages, and closing, in any order,
// with small limits on waiting connections (6 in all, 3 from one address,
// all of which come from 127.0.0.1) and on partial messages (128 KiB).
// Nothing crashes or is read outside a message (the sanitizer build checks
// that), no pass waits for ever, and afterwards a well-behaved client still
// attaches within a few passes.
//
// Input: byte 0: the number of connections (1 + byte % 8); then steps of
// a byte each, its low three bits the connection (modulo the number), its
// next two bits the action:
//   0: arbitrary bytes: a length byte, then that many bytes;
//   1: an attach (SM_CLIENT);
//   2: a long message: the next 4 bytes are the length it announces, the
//      next byte the KiB of it that are sent;
//   3: the connection closes.
// A connection opens at its first step; 64 steps at most.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "loopback_server.h"
#include "mailman.h"
#include "smlayout.h"
#include "smmsg.h"

namespace {

using kado_test::LoopbackClient;
using kado_test::LoopbackServer;

const int kConnections = 8;
const int kSteps = 64;
// The longest a pass may wait when nothing came (milliseconds).
const int kGuardMs = 50;

int open_connection(int port)
{
    int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 &&
        errno != EINPROGRESS) {
        close(sock);
        return -1;
    }
    struct pollfd entry = {sock, POLLOUT, 0};
    if (poll(&entry, 1, 1000) != 1) {
        close(sock);
        return -1;
    }
    return sock;
}

// Whether the loop closed the connection; what it sent (replies) is read
// and dropped.
bool closed_by_loop(int sock)
{
    char buffer[4096];
    for (;;) {
        ssize_t n = recv(sock, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n > 0) continue;
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
    }
}

// Sends the bytes, a pass after each piece the socket takes; stops when
// the loop closed the connection.
void send_through(LoopbackServer& server, int sock, const std::string& bytes)
{
    size_t sent = 0;
    for (int round = 0; round < 256 && sent < bytes.size(); ++round) {
        ssize_t n =
            send(sock, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if ((n < 0 && errno != EAGAIN) || closed_by_loop(sock)) return;
        if (n > 0) sent += static_cast<size_t>(n);
        server.PassWithin(kGuardMs);
    }
}

std::string attach_bytes()
{
    _SPCH_MSG* message = make_spch_msg_with_data_area(0);
    build_spch_msg_hdr(message, nullptr, SM_CLIENT, SPCH_MSG_DATA_START, 1);
    message->appid = 0x99;
    std::string bytes(reinterpret_cast<const char*>(message), SPCH_MSG_DATA_START);
    spch_free_msg(message);
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    LoopbackServer server;
    if (!server.ok()) return 0;
    MailmanBounds bounds;
    bounds.message_ms = bounds.first_message_ms = bounds.output_stall_ms = 60000;
    Mailman::Set_Bounds(bounds);
    MailmanLimits kept = Mailman::Get_Limits();
    MailmanLimits limits;
    limits.pending = 6;
    limits.pending_per_source = 3;
    limits.partial_bytes = 128 * 1024;
    Mailman::Set_Limits(limits);

    int count = 1 + data[0] % kConnections;
    int sockets[kConnections];
    for (int& sock : sockets)
        sock = -1;
    size_t at = 1;
    for (int step = 0; step < kSteps && at < size; ++step) {
        uint8_t op = data[at++];
        int which = (op & 7) % count;
        int action = (op >> 3) & 3;
        if (sockets[which] < 0) {
            sockets[which] = open_connection(server.port());
            if (sockets[which] < 0) break;
            server.PassWithin(kGuardMs);
        }
        int sock = sockets[which];
        if (closed_by_loop(sock)) {
            close(sock);
            sockets[which] = -1;
            continue;
        }
        std::string bytes;
        if (action == 0 && at < size) {
            size_t length = data[at++];
            if (length > size - at) length = size - at;
            bytes.assign(reinterpret_cast<const char*>(data + at), length);
            at += length;
        } else if (action == 1) {
            bytes = attach_bytes();
        } else if (action == 2 && size - at >= 5) {
            int32_t length;
            std::memcpy(&length, data + at, 4);
            size_t kib = data[at + 4];
            at += 5;
            bytes = "Lx80";
            bytes.append(reinterpret_cast<const char*>(&length), 4);
            bytes.append(kib * 1024, 'p');
        } else if (action == 3) {
            close(sock);
            sockets[which] = -1;
            server.PassWithin(kGuardMs);
            continue;
        }
        send_through(server, sock, bytes);
    }

    // A well-behaved client gets in, with whatever the others left.
    LoopbackClient good(server.address());
    bool attached = good.send_attach(0x4711);
    int reply_passes = 0;
    while (attached && reply_passes < 16) {
        server.PassWithin(kGuardMs);
        ++reply_passes;
        struct pollfd entry = {good.socket(), POLLIN, 0};
        if (poll(&entry, 1, 0) == 1) break;
    }
    kado_test::Message reply = good.receive(0);
    if (!attached || !reply || reply->type != SM_ROUTER) __builtin_trap();

    for (int sock : sockets)
        if (sock >= 0) close(sock);
    Mailman::Set_Limits(kept);
    return 0;
}
