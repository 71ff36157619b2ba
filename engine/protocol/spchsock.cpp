// Socket transport of the protocol.
#include "spchsock.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

#include "corvane.h"
#include "logfile.h"
#include "smmsg.h"

namespace {

// The bounds of the waits, in milliseconds (spch_set_socket_timeouts).
std::atomic<long long> connectBoundMs(SpchSocketTimeouts().connect_ms);
std::atomic<long long> writeBoundMs(SpchSocketTimeouts().write_ms);
std::atomic<long long> readBoundMs(SpchSocketTimeouts().read_ms);
std::atomic<long long> messageBoundMs(SpchSocketTimeouts().message_ms);

// Writes a failure line to the engine log when the API type is on.
void api_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void api_log(const char* format, ...)
{
    Logfile* log = LoggerP;
    if (!log->IsOn(LOG_API, 1)) return;
    va_list args;
    va_start(args, format);
    log->LogAsVA(LOG_API, format, args);
    va_end(args);
}

// Milliseconds of a monotonic clock.
long long now_ms()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Waits up to `timeout_ms` for `events` on the socket, restarting after a
// signal.  Returns poll's result (0 on time-out) with the events seen.
int wait_for(int socket, short events, long long timeout_ms, short* seen)
{
    long long deadline = now_ms() + timeout_ms;
    for (;;) {
        struct pollfd entry;
        entry.fd = socket;
        entry.events = events;
        entry.revents = 0;
        long long left = deadline - now_ms();
        if (left < 0) left = 0;
        int rc = poll(&entry, 1, static_cast<int>(left));
        if (rc < 0 && errno == EINTR) continue;
        if (seen) *seen = entry.revents;
        return rc;
    }
}

int set_nonblocking(int socket)
{
    int flags = fcntl(socket, F_GETFL, 0);
    if (flags < 0) return -1;
    return fcntl(socket, F_SETFL, flags | O_NONBLOCK);
}

int set_nodelay(int socket)
{
    int on = 1;
    return setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
}

// Makes a socket non-blocking; a failure is logged under the caller's name.
bool make_nonblocking(int socket, const char* caller)
{
    if (set_nonblocking(socket) == 0) return true;
    api_log("    %s: Failed to ioctl nonblocking on socket %d, errno %d.\n", caller, socket, errno);
    return false;
}

// Sends small writes at once; a failure is only logged.
void turn_off_delay(int socket, const char* caller)
{
    if (set_nodelay(socket) != 0)
        api_log("    %s: Failed to setsockopt TCP_NODELAY on socket %d, errno %d.\n", caller,
                socket, errno);
}

bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// Messages announced through notification records, by the number that the
// record carries in place of their address.
std::mutex notify_lock;
std::unordered_map<uint32_t, _SPCH_MSG*> notify_table;
uint32_t notify_next = 1;

uint32_t notify_enter(_SPCH_MSG* message)
{
    std::lock_guard<std::mutex> guard(notify_lock);
    uint32_t number = notify_next++;
    if (notify_next == 0) notify_next = 1;
    notify_table[number] = message;
    return number;
}

_SPCH_MSG* notify_take(uint32_t number)
{
    std::lock_guard<std::mutex> guard(notify_lock);
    auto found = notify_table.find(number);
    if (found == notify_table.end()) return nullptr;
    _SPCH_MSG* message = found->second;
    notify_table.erase(found);
    return message;
}

// What the reading loop met; each caller writes its own log texts for it.
enum class ReadEvent { NoMessage, TimedOut, Overdue, Closed, RecvError, SelectError, WrongSocket };
typedef void (*ReadReport)(ReadEvent event, int socket, int got, int n, int error);

// Reads exactly n bytes, counting them in *got.  With `begun` false, a
// first attempt that finds no data answers -2 ("no message"); otherwise
// missing bytes are awaited up to the read time-out between arrivals, and
// never past `deadline` (a time of now_ms).
int read_exact(int socket, char* buffer, int n, int* got, bool begun, long long deadline,
               ReadReport report)
{
    bool first = true;
    while (*got < n) {
        ssize_t rc = recv(socket, buffer + *got, static_cast<size_t>(n - *got), 0);
        if (rc > 0) {
            *got += static_cast<int>(rc);
            first = false;
            continue;
        }
        if (rc == 0) {
            report(ReadEvent::Closed, socket, *got, n, 0);
            return SM_RC_ENOCONN;
        }
        int error = errno;
        if (error == EINTR) continue;
        if (!would_block(error)) {
            report(ReadEvent::RecvError, socket, *got, n, error);
            return SPCH_RC_RECV_ERROR;
        }
        if (first && !begun) {
            report(ReadEvent::NoMessage, socket, *got, n, 0);
            return SM_RC_ENOMSG;
        }
        first = false;
        long long left = deadline - now_ms();
        if (left <= 0) {
            report(ReadEvent::Overdue, socket, *got, n, 0);
            return SM_RC_ENOMSG;
        }
        short seen = 0;
        long long bound = readBoundMs.load();
        int ready = wait_for(socket, POLLIN | POLLPRI, left < bound ? left : bound, &seen);
        if (ready == 0) {
            report(left < bound ? ReadEvent::Overdue : ReadEvent::TimedOut, socket, *got, n, 0);
            return SM_RC_ENOMSG;
        }
        if (ready < 0) {
            report(ReadEvent::SelectError, socket, *got, n, errno);
            return SPCH_RC_SELECT_ERROR;
        }
        if (!(seen & (POLLIN | POLLPRI | POLLHUP | POLLERR))) {
            report(ReadEvent::WrongSocket, socket, *got, n, 0);
            return SPCH_RC_WRONG_SOCKET;
        }
    }
    return 0;
}

// Log texts of the reads of message bytes.
void report_recv(ReadEvent event, int socket, int got, int n, int error)
{
    switch (event) {
        case ReadEvent::NoMessage:
            api_log("    recv_select: recv on socket %d would block, returning no message.\n",
                    socket);
            break;
        case ReadEvent::TimedOut:
            api_log("    recv_select: select on socket %d timed out, returning no message.\n",
                    socket);
            break;
        case ReadEvent::Overdue:
            api_log(
                "    recv_select: message on socket %d not complete within %lld ms after "
                "reading %d of %d bytes, returning no message.\n",
                socket, messageBoundMs.load(), got, n);
            break;
        case ReadEvent::Closed:
            api_log(
                "    recv_select: recv error, socket %d not connected after reading %d of %d "
                "bytes.\n",
                socket, got, n);
            break;
        case ReadEvent::RecvError:
            api_log("    recv_select: recv error %d on socket %d after reading %d of %d bytes.\n",
                    error, socket, got, n);
            break;
        case ReadEvent::SelectError:
            api_log("    recv_select: select on socket %d error %d(%d).\n", socket, -1, error);
            break;
        case ReadEvent::WrongSocket:
            api_log("    recv_select: select on socket %d woke on wrong socket.\n", socket);
            break;
    }
}

// Log texts of the read of a notification record.
void report_notify(ReadEvent event, int socket, int got, int n, int error)
{
    switch (event) {
        case ReadEvent::Closed:
            api_log(
                "    sock_read: recv error, socket %d not connected after reading %d of "
                "%d bytes for async notification.\n",
                socket, got, n);
            break;
        case ReadEvent::RecvError:
            api_log(
                "    sock_read: recv error %d on socket %d after reading %d of %d bytes for "
                "async notification.\n",
                error, socket, got, n);
            break;
        default:
            api_log(
                "    sock_read: No message when processing async notification from "
                "socket %d.\n",
                socket);
            break;
    }
}

// The deadline of a message that begins now.
long long message_deadline() { return now_ms() + messageBoundMs.load(); }

int recv_exact(int socket, char* buffer, int n, bool begun, long long deadline)
{
    int got = 0;
    return read_exact(socket, buffer, n, &got, begun, deadline, report_recv);
}

// Sends all bytes; a peer that takes nothing for the write time-out fails.
int send_all(int socket, const char* bytes, int total, int type)
{
    int sent = 0;
    // Once part of the bytes has gone, the peer cannot find the start of
    // anything written after a write that gives up: the connection is
    // shut down, and the peer sees its end instead of a stream out of step.
    auto give_up = [socket, &sent] {
        if (sent > 0) shutdown(socket, SHUT_RDWR);
        return -1;
    };
    while (sent < total) {
        short seen = 0;
        int ready = wait_for(socket, POLLOUT, writeBoundMs.load(), &seen);
        if (ready <= 0) {
            api_log("    sock_write: select error %d on socket %d for message %d.\n",
                    ready == 0 ? ETIMEDOUT : errno, socket, type);
            return give_up();
        }
        ssize_t rc = send(socket, bytes + sent, static_cast<size_t>(total - sent), MSG_NOSIGNAL);
        if (rc > 0) {
            sent += static_cast<int>(rc);
            continue;
        }
        if (rc < 0 && (errno == EINTR || would_block(errno))) continue;
        api_log(
            "    sock_write: send error %d on socket %d after sending %d of %d bytes for "
            "message %d.\n",
            rc < 0 ? errno : 0, socket, sent, total, type);
        return give_up();
    }
    return 0;
}

// Whether the first four bytes of a message are the magic; logs them when
// not.
bool magic_accepted(const char* magic, int socket)
{
    if (std::memcmp(magic, SPCH_MSG_MAGIC, 4) == 0) return true;
    char shown[5];
    for (int i = 0; i < 4; ++i) {
        unsigned char byte = static_cast<unsigned char>(magic[i]);
        shown[i] = (byte >= 0x20 && byte < 0x7f) ? static_cast<char>(byte) : '?';
    }
    shown[4] = '\0';
    api_log("    sock_read: Read invalid message id %s from socket %d.\n", shown, socket);
    return false;
}

// Whether a peer's message may have this length; logs it when not.
bool length_accepted(int32_t length, int socket)
{
    if (length >= SPCH_MSG_DATA_START && length <= SPCH_MSG_MAX_LENGTH) return true;
    api_log("    sock_read: Refused message length %d from socket %d.\n", length, socket);
    return false;
}

// The block of a message of `length` bytes read from a peer: its first
// `head_size` bytes from `head`, the rest from `tail`; null (logged)
// without memory.
_SPCH_MSG* message_block(const char* head, size_t head_size, const char* tail, int32_t length,
                         int socket)
{
    _SPCH_MSG* block = spch_alloc_msg(length);
    if (!block) {
        api_log("    sock_read: Could not allocate %d bytes for a message from socket %d.\n",
                length, socket);
        return nullptr;
    }
    char* bytes = reinterpret_cast<char*>(block);
    std::memcpy(bytes, head, head_size);
    if (static_cast<size_t>(length) > head_size)
        std::memcpy(bytes + head_size, tail, static_cast<size_t>(length) - head_size);
    // Words that only mean something in this process never come from a peer.
    block->refcount = 0;
    block->link = 0;
    return block;
}

}  // namespace

extern "C" {

int spch_socket_create(int* port) { return spch_socket_create_on(port, nullptr); }

int spch_socket_create_on(int* port, const char* host)
{
    int wanted = port ? *port : -1;
    struct in_addr bound;
    bound.s_addr = htonl(INADDR_ANY);
    if (host && *host) {
        const char* numeric = std::strcmp(host, "localhost") == 0 ? "127.0.0.1" : host;
        if (inet_pton(AF_INET, numeric, &bound) != 1) {
            api_log("    socket_create: '%s' is not an IPv4 address.\n", host);
            if (port) *port = -1;
            errno = EINVAL;
            return -1;
        }
    }
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) {
        api_log("    socket_create: Failed to create listen socket, errno %d.\n", errno);
        if (port) *port = -1;
        return -1;
    }
    struct sockaddr_in address;
    std::memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_addr = bound;
    // Port 0 asks the system for a port as -1 does: the port bound is the
    // one reported (the engine's own mailbox connects to it).
    if (wanted == -1 || wanted == 0) {
        address.sin_port = 0;
        if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            api_log("    socket_create: Failed to bind dynamic port, errno %d.\n", errno);
            if (port) *port = -1;
            close(listener);
            return SM_RC_ENOMSG;
        }
        socklen_t size = sizeof(address);
        if (getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            api_log("    socket_create: Failed to getsockname, errno %d.\n", errno);
            if (port) *port = -1;
            close(listener);
            return SM_RC_ENOMSG;
        }
        if (port) *port = ntohs(address.sin_port);
    } else {
        address.sin_port = htons(static_cast<uint16_t>(wanted));
        if (wanted < 0 || wanted > 65535 ||
            bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            api_log("    socket_create: Failed to bind port %d, errno %d.\n", wanted,
                    wanted < 0 || wanted > 65535 ? EINVAL : errno);
            close(listener);
            return SM_RC_ENOMSG;
        }
    }
    if (listen(listener, SPCH_LISTEN_BACKLOG) != 0) {
        api_log("    socket_create: Failed to listen on socket %d, errno %d.\n", listener, errno);
        close(listener);
        return SM_RC_ENOCONN;
    }
    if (!make_nonblocking(listener, "socket_create")) {
        close(listener);
        return SM_RC_ENOSERVER;
    }
    turn_off_delay(listener, "socket_create");
    return listener;
}

int spch_socket_connect(const char* path)
{
    // The port is read as a number of any size: one past the range of an
    // int is no port, not the port it would wrap to modulo 2^32.
    long long port = -1;
    char* end = nullptr;
    char host[80];
    int consumed = 0;
    if (path) port = std::strtoll(path, &end, 10);
    bool formed = path && end != path && *end == '@' &&
                  std::sscanf(end + 1, "%79s%n", host, &consumed) == 1 &&
                  end[1 + consumed] == '\0' && port >= 0 && port <= 65535;
    if (!formed) {
        api_log("    socket_connect: specified path '%s' is not of form port@host.\n",
                path ? path : "<null>");
        return SM_RC_ENOCONN;
    }
    if (std::strcmp(host, "localhost") == 0) std::strcpy(host, "127.0.0.1");

    int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        api_log("    socket_connect: Failed to create listen socket, errno %d.\n", errno);
        return SM_RC_ENOCONN;
    }

    struct sockaddr_in address;
    std::memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, host, &address.sin_addr) != 1) {
        struct addrinfo hints;
        std::memset(&hints, 0, sizeof(hints));
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        struct addrinfo* found = nullptr;
        int rc = getaddrinfo(host, nullptr, &hints, &found);
        if (rc != 0 || !found) {
            api_log("    socket_connect: Failed to gethostbyname for host %s, errno %d.\n", host,
                    rc == EAI_SYSTEM ? errno : rc);
            if (found) freeaddrinfo(found);
            close(sock);
            return -1;
        }
        address.sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
        freeaddrinfo(found);
    }

    // The connect runs non-blocking and is awaited for a bounded time.
    if (!make_nonblocking(sock, "socket_connect")) {
        close(sock);
        return -1;
    }
    int rc = connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    if (rc != 0 && errno != EINPROGRESS && errno != EINTR) {
        api_log("    socket_connect: Failed to connect on path %s, errno %d.\n", path, errno);
        close(sock);
        return SM_RC_ENOCONN;
    }
    if (rc != 0) {
        short seen = 0;
        int ready = wait_for(sock, POLLOUT, connectBoundMs.load(), &seen);
        if (ready == 0) {
            api_log("    socket_connect: Timed out in connect on path %s.\n", path);
            close(sock);
            return SM_RC_ETIMEOUT;
        }
        int error = 0;
        socklen_t size = sizeof(error);
        if (ready < 0) {
            error = errno;
        } else if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
            error = errno;
        }
        if (error != 0) {
            api_log("    socket_connect: Failed to connect on path %s, errno %d.\n", path, error);
            close(sock);
            return SM_RC_ENOCONN;
        }
    }
    turn_off_delay(sock, "socket_connect");
    return sock;
}

int spch_socket_accept(int listener)
{
    unsigned char peer[110];
    socklen_t size = sizeof(peer);
    int sock = accept4(listener, reinterpret_cast<sockaddr*>(peer), &size, SOCK_CLOEXEC);
    if (sock < 0) {
        api_log("    socket_accept: Failed to accept on socket %d, errno %d.\n", listener, errno);
        return -1;
    }
    if (!make_nonblocking(sock, "socket_accept")) {
        close(sock);
        return SM_RC_ENOMSG;
    }
    turn_off_delay(sock, "socket_accept");
    return sock;
}

int spch_socket_close(int sock)
{
    if (sock >= 0) close(sock);
    return 0;
}

int spch_socket_write(int sock, _SPCH_MSG* message, int mode)
{
    if (sock < 0 || !message) return -1;
    if (mode == SPCH_NOTIFY_MODE) {
        char record[SPCH_NOTIFY_RECORD_SIZE];
        std::memset(record, 0, sizeof(record));
        int32_t type = message->type;
        uint32_t number = notify_enter(message);
        std::memcpy(record + 4, &type, 4);
        std::memcpy(record + 8, &number, 4);
        if (send_all(sock, record, sizeof(record), type) != 0) {
            notify_take(number);
            return -1;
        }
        return 0;
    }
    int length = message->length;
    if (length <= 0) return -1;
    // Never send bytes from outside the message's block.
    if (static_cast<size_t>(length) > spch_msg_capacity(message)) {
        api_log("    sock_write: message %d of %d bytes is longer than its block on socket %d.\n",
                message->type, length, sock);
        return -1;
    }
    return send_all(sock, reinterpret_cast<const char*>(message), length, message->type);
}

int spch_recv_select(int sock, char* buffer, int size)
{
    return recv_exact(sock, buffer, size, false, message_deadline());
}

int spch_socket_read(int sock, _SPCH_MSG** message, int mode)
{
    if (message) *message = nullptr;
    if (sock < 0 || !message) return SM_RC_ENOCONN;

    if (mode == SPCH_NOTIFY_MODE) {
        // A record that has begun is read whole.
        char record[SPCH_NOTIFY_RECORD_SIZE];
        int got = 0;
        int rc = read_exact(sock, record, SPCH_NOTIFY_RECORD_SIZE, &got, false, message_deadline(),
                            report_notify);
        if (rc != 0) {
            // Past a record cut short the next one's start is not known:
            // the pair ends rather than take another record's bytes.
            if (got > 0) shutdown(sock, SHUT_RDWR);
            return rc;
        }
        uint32_t number = 0;
        std::memcpy(&number, record + 8, 4);
        _SPCH_MSG* found = notify_take(number);
        if (!found) {
            api_log("    sock_read: Unknown async notification %u from socket %d.\n", number, sock);
            return SM_RC_EUNKMSG;
        }
        *message = found;
        return 0;
    }

    // Once a message has begun, the stream cannot be followed past a read
    // that gives up: the connection is shut down, and the peer sees its end.
    char magic[4];
    int got = 0;
    long long deadline = message_deadline();
    int rc = read_exact(sock, magic, 4, &got, false, deadline, report_recv);
    if (rc != 0) {
        api_log("    sock_read: Unable to read valid message id from socket %d.\n", sock);
        if (got > 0) shutdown(sock, SHUT_RDWR);
        return rc;
    }
    if (!magic_accepted(magic, sock)) {
        shutdown(sock, SHUT_RDWR);
        return SM_RC_EUNKMSG;
    }
    int32_t length = 0;
    rc = recv_exact(sock, reinterpret_cast<char*>(&length), 4, true, deadline);
    if (rc != 0) {
        api_log("    sock_read: Unable to read message length from socket %d.\n", sock);
        shutdown(sock, SHUT_RDWR);
        return rc;
    }
    if (!length_accepted(length, sock)) {
        shutdown(sock, SHUT_RDWR);
        return SM_RC_EMSGSIZE;
    }
    // The bytes are gathered in a buffer that grows as they arrive, so that
    // an announced length costs nothing until the peer sends it.
    std::vector<char> bytes;
    const int rest = length - 8;
    int have = 0;
    try {
        while (have < rest) {
            int step = std::max(have, 64 * 1024);
            int want = std::min(rest, have + step);
            bytes.resize(static_cast<size_t>(want));
            rc = read_exact(sock, bytes.data(), want, &have, true, deadline, report_recv);
            if (rc != 0) break;
        }
    } catch (const std::bad_alloc&) {
        rc = SM_RC_ENOMEM;
    }
    if (rc != 0) {
        api_log("    sock_read: Unable to read rest of message from socket %d.\n", sock);
        shutdown(sock, SHUT_RDWR);
        return rc;
    }
    char head[8];
    std::memcpy(head, magic, 4);
    std::memcpy(head + 4, &length, 4);
    _SPCH_MSG* block = message_block(head, sizeof(head), bytes.data(), length, sock);
    if (!block) {
        shutdown(sock, SHUT_RDWR);
        return SM_RC_ENOMEM;
    }
    *message = block;
    return 0;
}

}  // extern "C"

SpchSocketTimeouts spch_socket_timeouts()
{
    SpchSocketTimeouts bounds;
    bounds.connect_ms = static_cast<int>(connectBoundMs.load());
    bounds.write_ms = static_cast<int>(writeBoundMs.load());
    bounds.read_ms = static_cast<int>(readBoundMs.load());
    bounds.message_ms = static_cast<int>(messageBoundMs.load());
    return bounds;
}

void spch_set_socket_timeouts(const SpchSocketTimeouts& bounds)
{
    connectBoundMs.store(std::max(bounds.connect_ms, 1));
    writeBoundMs.store(std::max(bounds.write_ms, 1));
    readBoundMs.store(std::max(bounds.read_ms, 1));
    messageBoundMs.store(std::max(bounds.message_ms, 1));
}

long long spch_monotonic_ms() { return now_ms(); }

void spch_notify_forget(const _SPCH_MSG* message)
{
    if (!message) return;
    std::lock_guard<std::mutex> guard(notify_lock);
    for (auto entry = notify_table.begin(); entry != notify_table.end();) {
        if (entry->second == message)
            entry = notify_table.erase(entry);
        else
            ++entry;
    }
}

namespace {

// A reader keeps at most this much room between messages.
const size_t READER_KEPT_ROOM = 64 * 1024;

}  // namespace

SpchMessageReader::~SpchMessageReader() {}

void SpchMessageReader::Reset()
{
    have_ = 0;
    length_ = 0;
    started_ms_ = 0;
    wanted_ = 0;
    refusing_ = false;
    body_.clear();
    if (body_.capacity() > READER_KEPT_ROOM) std::vector<char>().swap(body_);
}

int SpchMessageReader::Fail(int rc, int error)
{
    error_ = error;
    Reset();
    return rc;
}

bool SpchMessageReader::Refuse()
{
    if (refusing_) return true;
    if (have_ < sizeof(head_)) return false;
    refusing_ = true;
    wanted_ = 0;
    std::vector<char>().swap(body_);
    return true;
}

void SpchMessageReader::Swap(SpchMessageReader& other) noexcept
{
    std::swap(head_, other.head_);
    std::swap(length_, other.length_);
    std::swap(have_, other.have_);
    body_.swap(other.body_);
    std::swap(started_ms_, other.started_ms_);
    std::swap(room_limit_, other.room_limit_);
    std::swap(wanted_, other.wanted_);
    std::swap(length_limit_, other.length_limit_);
    std::swap(refusing_, other.refusing_);
    std::swap(refused_head_, other.refused_head_);
    std::swap(progress_, other.progress_);
    std::swap(error_, other.error_);
}

// One receive of at most `want` bytes into `into`: 0 with the bytes taken
// in `got`, SM_RC_ENOMSG when none are there, else the failure (the reader
// is emptied).
int SpchMessageReader::Receive(int sock, char* into, size_t want, size_t& got)
{
    for (;;) {
        ssize_t n = recv(sock, into, want, MSG_DONTWAIT);
        if (n > 0) {
            got = static_cast<size_t>(n);
            return 0;
        }
        if (n == 0) return Fail(SM_RC_ENOCONN, 0);
        int error = errno;
        if (error == EINTR) continue;
        if (would_block(error)) return SM_RC_ENOMSG;
        api_log("    sock_read: recv error %d on socket %d after reading %zu bytes.\n", error, sock,
                have_);
        return Fail(SPCH_RC_RECV_ERROR, error);
    }
}

// The rest of a refused message, read and dropped.
int SpchMessageReader::Drop(int sock)
{
    char scratch[16 * 1024];
    while (have_ < static_cast<size_t>(length_)) {
        size_t want = std::min(sizeof(scratch), static_cast<size_t>(length_) - have_);
        size_t got = 0;
        int rc = Receive(sock, scratch, want, got);
        if (rc != 0) return rc;
        have_ += got;
        progress_ += got;
    }
    api_log("    sock_read: Passed over a message of %d bytes from socket %d: no room for it.\n",
            length_, sock);
    std::memcpy(refused_head_, head_, sizeof(head_));
    // As a message block from a peer: the words that mean something only
    // in this process are 0.
    std::memset(refused_head_ + offsetof(_SPCH_MSG, refcount), 0, sizeof(int32_t));
    std::memset(refused_head_ + offsetof(_SPCH_MSG, link), 0, sizeof(int32_t));
    Reset();
    return SPCH_READ_REFUSED;
}

int SpchMessageReader::Read(int sock, _SPCH_MSG** message)
{
    if (message) *message = nullptr;
    progress_ = 0;
    if (sock < 0 || !message) return SM_RC_ENOCONN;
    if (refusing_) return Drop(sock);
    for (;;) {
        // The first 116 bytes, which every message has, then the rest into
        // room that grows with what came: as much again as is held, at least
        // 64 KiB, never past the announced length.
        char* into;
        size_t want;
        if (have_ < sizeof(head_)) {
            into = head_ + have_;
            want = sizeof(head_) - have_;
        } else {
            size_t rest = static_cast<size_t>(length_) - sizeof(head_);
            size_t got = have_ - sizeof(head_);
            if (body_.size() == got) {
                size_t room = std::min(rest, got + std::max(got, READER_KEPT_ROOM));
                // Room beyond what is allocated already stays within the
                // reader's limit; a message that needs more waits for it.
                if (room > body_.capacity() && room > room_limit_) {
                    size_t allowed = std::max(room_limit_, body_.capacity());
                    if (allowed <= got) {
                        wanted_ = room;
                        return SPCH_READ_WANTS_ROOM;
                    }
                    room = allowed;
                }
                wanted_ = 0;
                try {
                    body_.reserve(room);
                    body_.resize(room);
                } catch (const std::bad_alloc&) {
                    api_log(
                        "    sock_read: Could not allocate %zu bytes for a message from "
                        "socket %d.\n",
                        room, sock);
                    return Fail(SM_RC_ENOMEM, ENOMEM);
                }
            }
            into = body_.data() + got;
            want = body_.size() - got;
        }
        size_t n = 0;
        int rc = Receive(sock, into, want, n);
        if (rc != 0) return rc;
        size_t before = have_;
        if (before == 0) started_ms_ = now_ms();
        have_ += n;
        progress_ += n;
        if (before < 4 && have_ >= 4 && !magic_accepted(head_, sock)) return Fail(SM_RC_EUNKMSG, 0);
        if (before < 8 && have_ >= 8) {
            std::memcpy(&length_, head_ + 4, 4);
            if (!length_accepted(length_, sock)) return Fail(SM_RC_EMSGSIZE, 0);
            if (length_ > length_limit_) {
                api_log("    sock_read: Refused message length %d from socket %d: at most %d.\n",
                        length_, sock, length_limit_);
                return Fail(SM_RC_EMSGSIZE, EMSGSIZE);
            }
        }
        if (have_ >= sizeof(head_) && have_ == static_cast<size_t>(length_)) {
            _SPCH_MSG* block = message_block(head_, sizeof(head_), body_.data(), length_, sock);
            if (!block) return Fail(SM_RC_ENOMEM, ENOMEM);
            Reset();
            *message = block;
            return 0;
        }
    }
}
