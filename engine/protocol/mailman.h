// The select loop of the engine server.
//
// The server's main loop calls Mailman::Dispatch again and again; each call
// is one pass: it waits on every descriptor the server serves and handles
// one event, the first that applies in this order: audio from the audio
// library, new connections and the first messages of connections not yet
// attached, a message of an attached client, an internal message the
// engine posted to itself.  Audio does not take two passes running while
// another event waits, nor do new connections while a client or an
// internal message waits, nor do clients while an internal message waits,
// so a descriptor that is always ready cannot starve the rest.  A recording
// whose audio library asked for the no-audio watchdog and that gets no
// audio within its bound is ended (DRQAE0318W), whatever else the loop
// serves meanwhile.  Everything
// else the server does happens inside the calls a pass makes to the server
// core (server_core.h).
//
// Connections are accepted as they come, a batch per pass, and wait for
// their first message side by side, each with its own bound, so that peers
// that connect and say nothing cannot keep others out.  A first message is
// read as soon as the connection is accepted, and one that is whole then
// takes no room.  At most MailmanLimits::pending connections wait at once,
// and at most pending_per_source from one address; a first message longer
// than MAILMAN_FIRST_MESSAGE_MAX (more than any attach) closes its
// connection.  A connection beyond either count takes the place of one
// that is behind the pace that brings its message whole within its bound
// (none is in the first tenth of its bound): of the source's own when the
// source is full, else of the source that holds the most, the one furthest
// behind; when every one keeps its pace, the newcomer is put on probation:
// it may still bring its whole first message within MAILMAN_PROBATION_MS
// (a client's attach often follows its connect by a moment), after which
// it asks for room again and is closed when there is none.  Probation
// holds MAILMAN_PENDING_MAX connections at most; a newcomer beyond them
// takes the place of the one longest on probation.  A connection whose
// message comes at its pace is never dropped for another.
//
// Nothing inside a pass waits for a peer.  Every connection keeps its
// partial message in a reader of its own (SpchMessageReader), and only
// whole messages are dispatched; output the peer does not take at once is
// kept by spch_engine_write and sent as the peer becomes writable.  A
// connection that sends part of a message and stops, a connected socket
// that never sends its first message, and a client that takes none of its
// output or lets it pile up past the cap (spch_engine_output_cap) are
// dropped when their bound has passed.  The partial messages of all
// connections together hold at most MailmanLimits::partial_bytes.  The
// cap falls on the message that holds the most: when a client's message
// needs room beyond it, another client's message that holds more than that
// one asks for is passed over, else that one is; a message passed over is
// read to its end and dropped, and its request is answered with
// SM_RC_SERVER_MALLOC_ERROR (61) by the server core.  No request of an
// attached client is cut.  Clients are served in turn: the scan of the
// client records starts after the client served last.  An attach under
// the application id of an attached client has that client's whole
// messages served first (a detach sent just before comes first).
//
// The signals that end the server from outside (SIGINT, SIGQUIT, SIGTERM,
// SIGXCPU) are held on the loop's thread while a Mailman lives and taken
// only at a pass's wait: their handler logs and exits, which would
// deadlock on the log's lock or the allocator had it interrupted a handler
// holding them.  They are read from a signal descriptor the pass waits on,
// and the handler installed for one is called from the pass, outside any
// signal context; a pass that takes a signal returns 0.
#ifndef KADO_ENGINE_MAILMAN_H
#define KADO_ENGINE_MAILMAN_H

#include <signal.h>

#include <cstddef>
#include <cstdint>

#include "corvane.h"
#include "spchsock.h"
#include "wsi.h"

// The bounds of the loop, in milliseconds.
struct MailmanBounds {
    // A message from its first byte.
    int message_ms = 10000;
    // The first message of a connection from its accept.
    int first_message_ms = 10000;
    // A client that takes none of its pending output.
    int output_stall_ms = 10000;
    // A recording without audio, when the audio library asked for the
    // no-audio watchdog: from the microphone coming on or the last audio,
    // whatever else the loop serves meanwhile.
    int audio_watchdog_ms = 10000;
    // The pass while a training runs.
    int training_ms = 10000;
};

// How many connections and bytes the loop holds for peers.
struct MailmanLimits {
    // Connections accepted whose first message has not come, in all and
    // from one address.
    int pending = 32;
    int pending_per_source = 8;
    // Bytes of the partial messages of all connections together (room
    // allocated for them); four of the largest messages.  Each connection
    // may have MAILMAN_ROOM_FLOOR whatever the others hold.
    size_t partial_bytes = 4 * static_cast<size_t>(SPCH_MSG_MAX_LENGTH);
};
const size_t MAILMAN_ROOM_FLOOR = 64 * 1024;
// The longest first message a connection may send: an attach is a few
// hundred bytes, its texts at most a run directory long.
const int32_t MAILMAN_FIRST_MESSAGE_MAX = 64 * 1024;
// The most connections waiting for their first message the loop can hold,
// and as many more on probation.
const int MAILMAN_PENDING_MAX = 64;
const int MAILMAN_ENTRIES = 2 * MAILMAN_PENDING_MAX;
// How long a connection that found no room waits on probation.
const int MAILMAN_PROBATION_MS = 200;

// The pass while the microphone is on and the audio library offers no
// descriptor: the caller polls the audio after every pass.
const int MAILMAN_AUDIO_POLL_MS = 5;

class Mailman : public Corvane {
public:
    // Holds the terminating signals on the calling thread.
    Mailman();
    // Closes the sockets of connections whose first message has not come;
    // gives the thread its signal mask back.
    ~Mailman() override;
    Mailman(const Mailman&) = delete;
    Mailman& operator=(const Mailman&) = delete;

    // Does nothing.
    void Log(int level) override;
    void Display(int level);

    // One pass.  -1 when the loop must end (the mailbox connection is
    // missing, or the internal connection failed); otherwise 0.  When the
    // armed usage time-out has passed without events, stores 1 through
    // `usage_timed_out` (when not null); the flag is left alone otherwise.
    int Dispatch(int* usage_timed_out);

    // The bounds in force (the defaults until set); a bound below 1 counts
    // as 1.
    static MailmanBounds Get_Bounds();
    static void Set_Bounds(const MailmanBounds& bounds);
    // The limits in force (the defaults until set); the connection counts
    // are kept between 1 and MAILMAN_PENDING_MAX.
    static MailmanLimits Get_Limits();
    static void Set_Limits(const MailmanLimits& limits);

private:
    struct Pass;

    int Handle(Pass& pass);
    bool OthersReady(const Pass& pass) const;
    bool ClientsReady(const Pass& pass) const;
    void TakeSignal();
    int ExpireBounds(long long now);
    long long NextDeadline() const;
    struct Pending {
        int fd = -1;
        uint32_t source = 0;  // the peer's IPv4 address, network order
        long long since = 0;  // accepted at
        bool probation = false;
        SpchMessageReader first_message;
    };

    void Accept(long long now);
    bool AcceptOne(long long now);
    static double Behind(const Pending& pending, long long now);
    bool MakeRoom(uint32_t source, long long now);
    Pending* FreeEntry();
    Pending* ProbationEntry();
    void Admit(Pending& newcomer, Pending& entry, bool probation);
    void DropNewcomer(Pending& newcomer);
    bool ReadPending(Pending& pending, bool woken);
    void ServeClientOf(int32_t appid);
    int ReadClients(Pass& pass);
    int ReadClient(int client, bool woken);
    int ReadWithRoom(SpchMessageReader& reader, int socket, _SPCH_MSG** message);
    int ReadInternal(Pass& pass);
    void ClosePending(Pending& pending, bool arm_usage_timeout);
    bool IsPending(int fd) const;
    size_t PartialBytes() const;
    void LimitRoom(SpchMessageReader& reader) const;
    void WatchClients(Pass& pass);
    void CollectClients(Pass& pass);

    // The connections accepted whose first message has not come (fd -1:
    // a free entry).
    Pending pending_[MAILMAN_ENTRIES];
    // The connection being accepted, until it has an entry.
    Pending incoming_;
    // The client record the next scan starts at.
    int next_client_ = 0;
    // When the no-audio watchdog began to count: the microphone coming on
    // or the last audio; -1 while no watchdog runs.
    long long audio_since_ = -1;
    // Whether the pass before served the audio; a client.
    bool audio_served_last_ = false;
    bool client_served_last_ = false;
    bool connections_served_last_ = false;
    // The epoll set of the clients' sockets and what it holds per client
    // record (-1 when none).
    int epoll_ = -1;
    struct Watch {
        int fd = -1;
        uint32_t events = 0;
    };
    Watch watched_[WSI_MAX_CLIENTS];
    // The thread's signal mask before the Mailman: the mask of the waits
    // when the held signals have no descriptor.
    sigset_t wait_mask_;
    // The descriptor the held signals are read from; -1 when none.
    int signals_ = -1;
};

#endif
