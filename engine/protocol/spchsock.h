// Socket transport of the protocol: TCP over IPv4.
//
// Every socket handed out is non-blocking with TCP_NODELAY.  A message on
// the wire is the 4 bytes "Lx80", the int32 total length and the remaining
// bytes; nothing stands between messages.  Failures are written to the
// engine log when the API log type is at level 1 and answered with the
// negative codes of SmReturnCode (and -28 receive error, -29 select error,
// -30 woken on the wrong socket).
#ifndef KADO_ENGINE_SPCHSOCK_H
#define KADO_ENGINE_SPCHSOCK_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "spchacom.h"

// Mode of spch_socket_write and spch_socket_read for the in-process
// notification record of the client side; any other value means an
// ordinary message.
const int SPCH_NOTIFY_MODE = -2;
// Size of the notification record: the message type at bytes 4 to 7 and,
// at bytes 8 to 11, a 32-bit number that stands for the message.
const int SPCH_NOTIFY_RECORD_SIZE = 28;
// Connections a listening socket lets wait for their accept.
const int SPCH_LISTEN_BACKLOG = 128;

// Bounds of the waits of the layer, in milliseconds: a connect, the write
// of one message, each wait for more bytes of a message that has begun, and
// the whole read of a message from its first byte.
struct SpchSocketTimeouts {
    int connect_ms = 10000;
    int write_ms = 10000;
    int read_ms = 180000;
    int message_ms = 30000;
};
// The bounds in force: the defaults until set.  A bound below 1 counts as 1.
SpchSocketTimeouts spch_socket_timeouts();
void spch_set_socket_timeouts(const SpchSocketTimeouts& bounds);

// The engine side's reader of one connection: it takes the bytes of a
// message as they arrive, over as many calls as the peer needs, and hands
// the message out once it is whole, checked as spch_socket_read checks it.
// A call never waits and never reads past the end of the current message
// (its first read asks for the 116 bytes that every message has), so the
// next message stays in the socket.  The partial message is held in
// a buffer that grows with the bytes that came, never beyond the length
// the message announced.
//
// A message whose bytes need more room than the reader may have is not cut:
// the reader stops before them (SPCH_READ_WANTS_ROOM) until its owner gives
// it room or has it pass the message over (Refuse): its bytes are then read
// and dropped, and once the last has come the reader tells so
// (SPCH_READ_REFUSED) with the message's first 116 bytes, so that the
// message can be answered with a code and the stream follows on.
class SpchMessageReader {
public:
    SpchMessageReader() = default;
    ~SpchMessageReader();
    SpchMessageReader(const SpchMessageReader&) = delete;
    SpchMessageReader& operator=(const SpchMessageReader&) = delete;

    // Reads what the socket holds of the current message.  0: the message
    // is whole and handed out in *message (a new block, as spch_socket_read
    // makes it).  -2: not whole yet (Progress() tells whether bytes came).
    // SPCH_READ_WANTS_ROOM: the next bytes need room beyond the limit
    // (Wanted() tells how much in all); nothing more is read until the
    // limit is raised or the message refused.  SPCH_READ_REFUSED: a
    // refused message has passed whole (RefusedHead()).  Failures, after
    // which the reader is empty again and the stream cannot be followed: -3
    // the peer closed, -28 a receive error, -8 a wrong magic, -9 a length
    // below 116 or above the length limit, -12 no memory.  *message is null
    // whenever no message is handed out.
    int Read(int socket, _SPCH_MSG** message);

    // Forgets the partial message.
    void Reset();
    // Whether bytes of a message are held.
    bool Started() const { return have_ > 0; }
    // When the first byte of the held message came (milliseconds of the
    // monotonic clock of spch_monotonic_ms).
    long long StartedAt() const { return started_ms_; }
    // Bytes that the last Read took from the socket.
    size_t Progress() const { return progress_; }
    // The length the message announced (0 until its first 8 bytes came).
    int32_t Announced() const { return have_ >= 8 ? length_ : 0; }
    // Bytes held and bytes allocated for them.
    size_t Held() const { return have_; }
    size_t Capacity() const { return body_.capacity(); }
    // The most room the reader may allocate for a message's bytes beyond
    // its first 116 (no limit until set).  A message that needs more stops
    // its Read with SPCH_READ_WANTS_ROOM; room allocated before stays
    // usable.
    void SetRoomLimit(size_t bytes) { room_limit_ = bytes; }
    // The room the stopped message asked for, in all (0 when none asks).
    size_t Wanted() const { return wanted_; }
    // The longest message the reader takes (SPCH_MSG_MAX_LENGTH until set);
    // a longer one fails at its length word with -9 and EMSGSIZE.
    void SetLengthLimit(int32_t bytes) { length_limit_ = bytes; }
    // Passes the current message over: the room it holds is given back at
    // once and its remaining bytes are dropped as they come.  Only a
    // message whose first 116 bytes came can be refused; false otherwise.
    bool Refuse();
    // Whether the current message is being passed over.
    bool Refusing() const { return refusing_; }
    // The first 116 bytes of the message last passed over (its in-process
    // words 0, as in a block the reader hands out).
    const char* RefusedHead() const { return refused_head_; }
    // The error number of the last failure (0 when the peer closed).
    int Error() const { return error_; }
    // Trades every state with `other` (an entry taking over a reader).
    void Swap(SpchMessageReader& other) noexcept;

private:
    int Fail(int rc, int error);
    int Receive(int sock, char* into, size_t want, size_t& got);
    int Drop(int sock);

    char head_[SPCH_MSG_DATA_START] = {};  // every message has these bytes
    int32_t length_ = 0;
    size_t have_ = 0;  // bytes of the message so far, head included
    std::vector<char> body_;
    long long started_ms_ = 0;
    size_t room_limit_ = SIZE_MAX;
    size_t wanted_ = 0;
    int32_t length_limit_ = SPCH_MSG_MAX_LENGTH;
    bool refusing_ = false;
    char refused_head_[SPCH_MSG_DATA_START] = {};
    size_t progress_ = 0;
    int error_ = 0;
};

// Statuses of SpchMessageReader::Read besides 0, -2 and the failures.
const int SPCH_READ_WANTS_ROOM = -31;
const int SPCH_READ_REFUSED = -32;

// Milliseconds of the monotonic clock the transport measures its bounds on.
long long spch_monotonic_ms();

// Forgets the notification records written for a message that is being
// released unread: they no longer stand for it.
void spch_notify_forget(const _SPCH_MSG* message);

extern "C" {

// A listening socket on every local address.  With *port -1 a free port is
// bound and stored through the pointer.  -1, or SM_RC_ENOMSG (bind),
// SM_RC_ENOCONN (listen) or SM_RC_ENOSERVER (non-blocking mode).
int spch_socket_create(int* port);
// The same on one local IPv4 address ("a.b.c.d" or "localhost"); null or
// empty for every address.  -1 (errno EINVAL) for text that is no address.
int spch_socket_create_on(int* port, const char* address);
// Connects to "port@host" ("localhost" is 127.0.0.1) within the connect bound.
// -3 for a malformed address or a failed connect, -1 for an unknown host,
// -7 on time-out.
int spch_socket_connect(const char* address);
// Accepts one connection; -1, or SM_RC_ENOMSG when it cannot be made
// non-blocking.
int spch_socket_accept(int socket);
// Closes the socket unless it is -1; 0.
int spch_socket_close(int socket);
// Writes the whole message (mode -2: the notification record for it).
// A peer that does not take the bytes within the write bound, a closed peer or a
// bad length answers -1; no signal is raised.
int spch_socket_write(int socket, _SPCH_MSG* message, int mode);
// Reads one whole message into a new block (spch_free_msg releases it).
// -2 when no message has begun; once its first byte is in, the rest is
// awaited up to the read bound between bytes and the message bound in all,
// else -2.  -8 for a wrong magic, -9 for a length below 116 or above
// SPCH_MSG_MAX_LENGTH, -3 for a peer that closed, -28 to -30 as above.  A
// read that fails after the first byte of a message, or on a wrong magic,
// shuts the connection down: the stream is never read out of step.  The
// in-process words of the header (refcount, link) are 0 in the block.  Mode -2
// hands out the message of a notification record.  *message is null
// whenever no message is handed out.
int spch_socket_read(int socket, _SPCH_MSG** message, int mode);
// Reads exactly `size` bytes: -2 when the first attempt finds nothing,
// else as spch_socket_read.
int spch_recv_select(int socket, char* buffer, int size);
}

#endif
