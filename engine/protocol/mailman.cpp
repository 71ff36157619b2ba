// The select loop of the engine server.
#include "mailman.h"

#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstring>

#include "logfile.h"
#include "server_core.h"
#include "server_text.h"
#include "session_log.h"
#include "smlayout.h"
#include "smmsg.h"
#include "smmsgcnv.h"
#include "spchqdpi.h"
#include "wsi.h"

namespace {

const char kDispatchRoutine[] = "Mailman::Dispatch";
const char kDispatchError[] = "Mailman::Dispatch: Error!";
const char kWarning[] = "Mailman::Dispatch: Warning!";

const char kMsgAccept[] =
    "DRQAE0104W: %s %s: Failed to accept socket connection on listen socket %d, errno %d.";
const char kMsgConnecting[] =
    "DRQAE0105W: %s %s: Failed to read socket %d of connecting client, errno %d.";
const char kMsgUnexpected[] =
    "DRQAE0106W: %s %s: Received unexpected message type %d from connecting client.";
const char kMsgClient[] =
    "DRQAE0107W: %s %s: Failed to read socket %d of connected client 0x%x, errno %d.";
const char kMsgInternal[] =
    "DRQAE0108E: %s %s: Failed to read socket %d of internal connection, errno %d.";
const char kMsgMailbox[] =
    "DRQAE0109E: %s %s: Failed to establish addressability to engine's mailbox.";
const char kMsgNoAudio[] =
    "DRQAE0318W: %s %s: No audio available after 10 seconds.  Forcing microphone off.";

// Receive buffer of an accepted socket.
const int ACCEPTED_RECEIVE_BUFFER = 16384;

// Events that make a descriptor count as ready to read: a closed or failed
// peer is found by the read.
const short READY = POLLIN | POLLPRI | POLLERR | POLLHUP | POLLNVAL;

std::atomic<int> messageBound(MailmanBounds().message_ms);
std::atomic<int> firstMessageBound(MailmanBounds().first_message_ms);
std::atomic<int> outputStallBound(MailmanBounds().output_stall_ms);
std::atomic<int> audioWatchdogBound(MailmanBounds().audio_watchdog_ms);
std::atomic<int> trainingBound(MailmanBounds().training_ms);
std::atomic<int> pendingLimit(MailmanLimits().pending);
std::atomic<int> pendingPerSourceLimit(MailmanLimits().pending_per_source);
std::atomic<size_t> partialBytesLimit(MailmanLimits().partial_bytes);

// Connections accepted in one pass at most.
const int ACCEPT_BATCH = 16;

bool engOn() { return LoggerP->IsOn(LOG_ENG, 1); }

// A report's header line, with the tag of ENG.
void header(const char* title)
{
    if (!engOn()) return;
    Logfile* log = LoggerP;
    log->Lock();
    log->tag = log->types[LOG_ENG].tag;
    log->Header(title);
    log->Unlock();
}

// A report's detail line, with the tag of ENG.
void detail(const char* format, ...) __attribute__((format(printf, 1, 2)));
void detail(const char* format, ...)
{
    if (!engOn()) return;
    va_list args;
    va_start(args, format);
    LoggerP->LogAsVA(LOG_ENG, format, args);
    va_end(args);
}

// "Select woke on ... but no data available."
void selectWoke(const char* text, int socket)
{
    header("Mailman - Socket select warning!");
    detail("    %-24s %s %d %s\n", kWarning, text, socket, "but no data available.");
    LoggerP->Flush();
}

// Whether the pending output of a client has to go: the peer is gone, the
// output reached the cap, or the peer took none of it within the bound.
bool outputStuck(const SpchEngineStream* stream, long long now)
{
    if (!stream) return false;
    if (stream->failed || stream->over_cap) return true;
    return stream->output_head < stream->output.size() &&
           now - stream->output_since >= outputStallBound.load();
}

// When the stream's partial message or its pending output runs out of time;
// -1 when neither does.
long long streamDeadline(const SpchEngineStream* stream)
{
    long long deadline = -1;
    if (!stream) return deadline;
    if (stream->input.Started()) deadline = stream->input.StartedAt() + messageBound.load();
    if (stream->output_head < stream->output.size()) {
        long long stall = stream->output_since + outputStallBound.load();
        if (deadline < 0 || stall < deadline) deadline = stall;
    }
    return deadline;
}

// The record of an attached client that the loop waits on; null otherwise.
_SPCH_CONN_INFO* clientRecord(int client)
{
    const WSI_Client& record = wsi_clients.client[client];
    if (!record.in_use) return nullptr;
    _SPCH_CONN_INFO* connection = get_tconn_ptr(record.slot);
    return connection && connection->read_socket >= 0 ? connection : nullptr;
}

// The message becomes the mailbox connection's last message, and the one
// held there before is released.
void keepLast(_SPCH_MSG* message)
{
    _SPCH_CONN_INFO* mailbox = get_tconn_ptr(wsi_current.mailbox_slot);
    if (!mailbox) {
        spch_free_msg(message);
        return;
    }
    _SPCH_MSG* previous = mailbox->current_reply;
    message->refcount = 1;
    mailbox->current_reply = message;
    SmDecrementRefCount(previous);
}

// The server core learns where the message came from: a client record, a
// connecting socket or the internal connection.
void deliver(_SPCH_MSG* message, int source)
{
    wsi_current.source = source;
    if (serverCore) serverCore->dispatch_message(message);
    wsi_current.source = WSI_SOURCE_NONE;
    keepLast(message);
}

// A request passed over for want of room: the server core answers it with
// a code, from its first 116 bytes (the message it is handed holds only
// those).
void deliverRefused(const char* head, int client)
{
    int32_t length = 0;
    std::memcpy(&length, head + 4, sizeof(length));
    header("Mailman - Message refused!");
    detail("    %-24s %s %d %s 0x%x%s\n", kWarning, "Passed over a message of", length,
           "bytes from client", static_cast<unsigned>(wsi_clients.client[client].appid),
           ": the partial messages of all clients have no room for it.");
    LoggerP->Flush();
    _SPCH_MSG* message = spch_alloc_msg(SPCH_MSG_DATA_START);
    if (!message) return;
    std::memcpy(message, head, SPCH_MSG_DATA_START);
    message->length = SPCH_MSG_DATA_START;
    message->refcount = 0;
    message->link = 0;
    wsi_current.refused = SM_RC_SERVER_MALLOC_ERROR;
    deliver(message, client);
    wsi_current.refused = 0;
}

// The no-audio watchdog ran out: DRQAE0318W, the microphone goes off and
// the recording client is told (the time-out is its own, not that of the
// request served last).
void noAudio()
{
    LoggerP->Message(155, kMsgNoAudio, LOG_ARG_TEXT, logId(), LOG_ARG_TEXT, kDispatchRoutine, 0);
    if (serverCore) serverCore->stop_microphone(0);
    const int slot = Mic_Report_Slot();
    if (slot >= 0) spch_report_engine_error(slot, SM_RC_AUDIO_TIMEOUT, 1, 1);
}

// A client that failed: DRQAE0107W, and the server core drops it.
void clientFailed(int client, int socket, int rc, int error)
{
    int32_t appid = wsi_clients.client[client].appid;
    LoggerP->Message(59, kMsgClient, LOG_ARG_TEXT, logId(), LOG_ARG_TEXT, kDispatchRoutine,
                     LOG_ARG_INT, socket, LOG_ARG_INT, appid, LOG_ARG_INT, error, 0);
    header("Mailman - Socket read error!");
    detail("    %-24s %s. %s 0x%x, %s %d, %s %d(%d).\n", kDispatchError,
           "Unable to read connected client socket.", "App_id", static_cast<unsigned>(appid),
           "socket", socket, "rc", rc, error);
    LoggerP->Flush();
    if (serverCore) serverCore->drop_failed_client(client);
}

// A client whose output is stuck: the server core drops it.  A peer found
// gone by a write is a lost connection like one found by a read, and the
// operator hears of it the same way (DRQAE0107W), whichever came first.
void clientStuck(int client, int socket, const SpchEngineStream* stream)
{
    if (stream->failed)
        LoggerP->Message(59, kMsgClient, LOG_ARG_TEXT, logId(), LOG_ARG_TEXT, kDispatchRoutine,
                         LOG_ARG_INT, socket, LOG_ARG_INT, wsi_clients.client[client].appid,
                         LOG_ARG_INT, stream->error, 0);
    header("Mailman - Socket write error!");
    detail("    %-24s %s. %s 0x%x, %s %d, %s %zu.\n", kDispatchError,
           "Connected client does not take its messages", "App_id",
           static_cast<unsigned>(wsi_clients.client[client].appid), "socket", socket, "pending",
           stream->output.size() - stream->output_head);
    LoggerP->Flush();
    if (serverCore) serverCore->drop_failed_client(client);
}

// The internal connection failed: DRQAE0108E.
void internalFailed(int socket, int rc, int error)
{
    LoggerP->Message(60, kMsgInternal, LOG_ARG_TEXT, logId(), LOG_ARG_TEXT, kDispatchRoutine,
                     LOG_ARG_INT, socket, LOG_ARG_INT, error, 0);
    header("Mailman::Dispatch - Socket read error!");
    detail("    %-24s %s %d, %s %d(%d).\n", kDispatchError,
           "Unable to read internal message on socket", socket, "rc", rc, error);
    LoggerP->Flush();
}

}  // namespace

// The descriptors of one pass and what each stands for.  The clients are
// watched through the loop's epoll set (one descriptor in the poll set),
// or, without one, in the poll set itself; the internal connection's
// write socket is watched while posts wait for it.
struct Mailman::Pass {
    struct pollfd fds[WSI_MAX_CLIENTS + MAILMAN_ENTRIES + 5];
    int count = 0;
    int audio = -1;
    int listener = -1;
    int internal = -1;
    // Indexes into fds of the connections waiting for their first message,
    // by entry (-1 when none).
    int pending[MAILMAN_ENTRIES];
    int clients = -1;  // the epoll set
    // What each client's socket is ready for (poll's event bits).
    short client_events[WSI_MAX_CLIENTS] = {};
    // Indexes into fds of clients polled directly (no epoll set).
    int polled[WSI_MAX_CLIENTS];

    int add(int fd, short events)
    {
        fds[count].fd = fd;
        fds[count].events = events;
        fds[count].revents = 0;
        return count++;
    }
    bool ready(int index) const { return index >= 0 && (fds[index].revents & READY) != 0; }
    bool clientReady(int client) const { return (client_events[client] & READY) != 0; }
};

Mailman::Mailman()
{
    sigset_t held;
    sigemptyset(&held);
    for (int number : {SIGINT, SIGQUIT, SIGTERM, SIGXCPU})
        sigaddset(&held, number);
    pthread_sigmask(SIG_BLOCK, &held, &wait_mask_);
    signals_ = signalfd(-1, &held, SFD_NONBLOCK | SFD_CLOEXEC);
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
}

Mailman::~Mailman()
{
    for (Pending& pending : pending_)
        spch_socket_close(pending.fd);
    if (epoll_ >= 0) close(epoll_);
    if (signals_ >= 0) close(signals_);
    pthread_sigmask(SIG_SETMASK, &wait_mask_, nullptr);
}

// A held signal that came during the wait: its handler runs here, on the
// loop's thread outside any signal context (a handler that logs and exits
// runs its exit handlers as a normal exit would); a signal left to its
// default action takes it.
void Mailman::TakeSignal()
{
    struct signalfd_siginfo info;
    while (read(signals_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        int number = static_cast<int>(info.ssi_signo);
        struct sigaction current = {};
        if (sigaction(number, nullptr, &current) != 0) continue;
        if (current.sa_handler == SIG_IGN) continue;
        if (current.sa_handler != SIG_DFL) {
            if (current.sa_flags & SA_SIGINFO) {
                siginfo_t detail = {};
                detail.si_signo = number;
                detail.si_code = info.ssi_code;
                current.sa_sigaction(number, &detail, nullptr);
            } else {
                current.sa_handler(number);
            }
            continue;
        }
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, number);
        raise(number);
        pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    }
}

void Mailman::Log(int) {}

void Mailman::Display(int) {}

MailmanBounds Mailman::Get_Bounds()
{
    MailmanBounds bounds;
    bounds.message_ms = messageBound.load();
    bounds.first_message_ms = firstMessageBound.load();
    bounds.output_stall_ms = outputStallBound.load();
    bounds.audio_watchdog_ms = audioWatchdogBound.load();
    bounds.training_ms = trainingBound.load();
    return bounds;
}

MailmanLimits Mailman::Get_Limits()
{
    MailmanLimits limits;
    limits.pending = pendingLimit.load();
    limits.pending_per_source = pendingPerSourceLimit.load();
    limits.partial_bytes = partialBytesLimit.load();
    return limits;
}

void Mailman::Set_Limits(const MailmanLimits& limits)
{
    pendingLimit.store(std::min(std::max(limits.pending, 1), MAILMAN_PENDING_MAX));
    pendingPerSourceLimit.store(
        std::min(std::max(limits.pending_per_source, 1), MAILMAN_PENDING_MAX));
    partialBytesLimit.store(limits.partial_bytes);
}

void Mailman::Set_Bounds(const MailmanBounds& bounds)
{
    messageBound.store(std::max(bounds.message_ms, 1));
    firstMessageBound.store(std::max(bounds.first_message_ms, 1));
    outputStallBound.store(std::max(bounds.output_stall_ms, 1));
    audioWatchdogBound.store(std::max(bounds.audio_watchdog_ms, 1));
    trainingBound.store(std::max(bounds.training_ms, 1));
}

int Mailman::Dispatch(int* usage_timed_out)
{
    Sequence(Trace, 3, "Mailman Dispatch", 0);
    WSI_Parms& parms = wsi_parms;
    if (parms.training_active) parms.usage_timer_armed = 0;

    if (!get_tconn_ptr(wsi_current.mailbox_slot)) {
        LoggerP->Message(61, kMsgMailbox, LOG_ARG_TEXT, logId(), LOG_ARG_TEXT, "Mailman Dispatch",
                         0);
        return -1;
    }
    // Internal messages the engine's own connection did not take when they
    // were posted go on as it takes them.
    spch_mailbox_flush(get_tconn_ptr(wsi_current.mailbox_slot));
    // A bound that has run out is the pass's event.
    long long now = spch_monotonic_ms();
    int expired = ExpireBounds(now);
    if (expired != 0) return expired < 0 ? -1 : 0;
    // The no-audio watchdog counts from the microphone coming on, or from
    // the last audio, whatever else the passes serve meanwhile: another
    // client's requests are no audio, and must not keep a recording that
    // gets none going for ever.
    if (wsi_status.mic_state && parms.audio_fd != -1 && parms.audio_watchdog) {
        if (audio_since_ < 0) audio_since_ = now;
    } else {
        audio_since_ = -1;
    }
    long long audio_left = audio_since_ + audioWatchdogBound.load() - now;
    if (audio_since_ >= 0 && !parms.training_active && audio_left <= 0) {
        audio_since_ = -1;
        noAudio();
        return 0;
    }

    // The time-out of the pass.
    long long timeout = -1;
    bool usage_wait = false;
    if (wsi_status.mic_state) {
        if (parms.audio_fd == -1)
            timeout = MAILMAN_AUDIO_POLL_MS;
        else if (parms.audio_watchdog)
            timeout = parms.training_active ? audioWatchdogBound.load() : audio_left;
    } else if (parms.training_active) {
        timeout = trainingBound.load();
    } else if (parms.usage_timer_armed && parms.autokill_engine >= 0) {
        timeout = parms.autokill_engine * 1000LL;
        usage_wait = true;
    }
    // A bound that runs out first ends the wait early.
    bool bound_first = false;
    long long deadline = NextDeadline();
    if (deadline >= 0) {
        long long left = std::max(deadline - now, 0LL) + 1;
        if (timeout < 0 || left < timeout) {
            timeout = left;
            bound_first = true;
        }
    }

    // What the pass waits on: the listening socket, every connection
    // waiting for its first message, the internal connection, the audio
    // and the clients.
    Pass pass;
    if (parms.listen_socket >= 0) pass.listener = pass.add(parms.listen_socket, POLLIN | POLLPRI);
    for (int entry = 0; entry < MAILMAN_ENTRIES; ++entry)
        pass.pending[entry] =
            pending_[entry].fd >= 0 ? pass.add(pending_[entry].fd, POLLIN | POLLPRI) : -1;
    _SPCH_CONN_INFO* mailbox = get_tconn_ptr(wsi_current.mailbox_slot);
    if (mailbox->read_socket >= 0) pass.internal = pass.add(mailbox->read_socket, POLLIN | POLLPRI);
    // Posts the own connection did not take wake the pass when it takes
    // more (the next pass sends them).
    if (mailbox->write_socket >= 0 && spch_mailbox_pending(mailbox) > 0)
        pass.add(mailbox->write_socket, POLLOUT);
    if (wsi_status.mic_state && parms.audio_fd != -1)
        pass.audio = pass.add(parms.audio_fd, POLLIN | POLLPRI);
    WatchClients(pass);

    struct timespec wait = {};
    if (timeout >= 0) {
        wait.tv_sec = static_cast<time_t>(timeout / 1000);
        wait.tv_nsec = static_cast<long>(timeout % 1000) * 1000000L;
    }
    // The held signals come through their descriptor, or, without one,
    // during the wait.
    int signals = signals_ >= 0 ? pass.add(signals_, POLLIN) : -1;
    int ready = ppoll(pass.fds, static_cast<nfds_t>(pass.count), timeout >= 0 ? &wait : nullptr,
                      signals_ >= 0 ? nullptr : &wait_mask_);
    if (ready < 0 && errno == EINTR) return 0;
    if (pass.ready(signals)) {
        TakeSignal();
        return 0;
    }
    if (ready == 0 && bound_first) return ExpireBounds(spch_monotonic_ms()) < 0 ? -1 : 0;
    if (ready <= 0) {
        // Nothing came within the pass's time-out, or the wait failed.
        if (parms.usage_timer_armed && (usage_wait || ready < 0)) {
            if (usage_timed_out) *usage_timed_out = 1;
            return 0;
        }
        if (!parms.training_active && wsi_status.mic_state && parms.audio_fd != -1) {
            audio_since_ = -1;
            noAudio();
        }
        return 0;
    }
    CollectClients(pass);
    return Handle(pass);
}

int Mailman::Handle(Pass& pass)
{
    // Output first: whatever the writable clients take now.
    for (int client = 0; client < WSI_MAX_CLIENTS; ++client)
        if (pass.client_events[client] & (POLLOUT | POLLERR | POLLHUP))
            spch_engine_flush(clientRecord(client));

    // Audio comes first, but not twice running while anything else waits:
    // an audio descriptor that is always ready (audio played faster than
    // real time, a device with a backlog) would keep the clients unserved
    // until the microphone goes off.
    bool audio = pass.ready(pass.audio);
    if (audio && audio_since_ >= 0) audio_since_ = spch_monotonic_ms();
    if (audio && !(audio_served_last_ && OthersReady(pass))) {
        audio_served_last_ = true;
        if (wsi_status.mic_state && serverCore) {
            serverCore->serve_audio();
            serverCore->report_audio_errors();
        }
        return 0;
    }
    audio_served_last_ = false;
    // New connections and first messages, but not twice running while a
    // client or the internal connection waits: peers that keep connecting
    // would hold back the attached clients.
    bool connections = pass.ready(pass.listener);
    for (int entry = 0; entry < MAILMAN_ENTRIES && !connections; ++entry)
        connections = pass.ready(pass.pending[entry]);
    if (connections && !(connections_served_last_ && ClientsReady(pass))) {
        connections_served_last_ = true;
        for (int entry = 0; entry < MAILMAN_ENTRIES; ++entry)
            if (pass.ready(pass.pending[entry]) && pending_[entry].fd >= 0)
                ReadPending(pending_[entry], true);
        if (pass.ready(pass.listener)) Accept(spch_monotonic_ms());
        return 0;
    }
    connections_served_last_ = false;
    // The internal connection comes after the clients, but not after a
    // client twice running: clients that always have a request waiting
    // would hold back the engine's own messages (a result, the end of an
    // utterance) for as long as they keep asking.
    if (client_served_last_ && pass.ready(pass.internal)) {
        client_served_last_ = false;
        int rc = ReadInternal(pass);
        return rc == 1 ? 0 : rc;
    }
    int rc = ReadClients(pass);
    if (rc != 1) {
        client_served_last_ = true;
        return rc;
    }
    client_served_last_ = false;
    rc = ReadInternal(pass);
    return rc == 1 ? 0 : rc;
}

// Whether a descriptor other than the audio has an event for the pass.
bool Mailman::OthersReady(const Pass& pass) const
{
    if (pass.ready(pass.listener)) return true;
    for (int entry = 0; entry < MAILMAN_ENTRIES; ++entry)
        if (pass.ready(pass.pending[entry])) return true;
    return ClientsReady(pass);
}

// Whether an attached client or the internal connection has an event.
bool Mailman::ClientsReady(const Pass& pass) const
{
    if (pass.ready(pass.internal)) return true;
    for (int client = 0; client < WSI_MAX_CLIENTS; ++client)
        if (pass.clientReady(client) && clientRecord(client)) return true;
    return false;
}

// Accepts what the listening socket holds, a batch at most.
void Mailman::Accept(long long now)
{
    int listener = wsi_parms.listen_socket;
    // The receive buffer of the accepted sockets, which they take from the
    // listening socket: set on a connection already accepted, it would
    // shrink the window its peer was given, and a peer sending a long
    // message then stalls for seconds.
    int buffer = ACCEPTED_RECEIVE_BUFFER;
    if (setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer)) != 0) {
        detail("    %-24s %s %d. %s\n", kWarning,
               "Unable to increase socket buffer size, setsockopt errno:", errno,
               "Using default socket buffer size.");
        LoggerP->Flush();
    }
    for (int count = 0; count < ACCEPT_BATCH; ++count) {
        if (count > 0) {
            struct pollfd entry = {listener, POLLIN, 0};
            if (poll(&entry, 1, 0) != 1 || !(entry.revents & POLLIN)) return;
        }
        if (!AcceptOne(now)) return;
    }
}

// Accepts one connection.  Its first message is read at once (a client's
// attach is often there already): a whole one needs no room; a connection
// whose message is still to come takes an entry if there is room for it.
// False when none was accepted.
bool Mailman::AcceptOne(long long now)
{
    int listener = wsi_parms.listen_socket;
    int accepted = spch_socket_accept(listener);
    if (accepted < 0) {
        int error = errno;
        LoggerP->Message(56, kMsgAccept, LOG_ARG_TEXT, logId(), LOG_ARG_TEXT, kDispatchRoutine,
                         LOG_ARG_INT, listener, LOG_ARG_INT, error, 0);
        header("Mailman::Dispatch - Socket accept error!");
        detail("    %-24s %s %d, %s %d, %s %d\n", kDispatchError,
               "Failure accepting connection on listen socket", listener, "rc:", accepted,
               "errno:", error);
        LoggerP->Flush();
        return false;
    }
    struct sockaddr_in peer;
    std::memset(&peer, 0, sizeof(peer));
    socklen_t size = sizeof(peer);
    uint32_t source = 0;
    if (getpeername(accepted, reinterpret_cast<sockaddr*>(&peer), &size) == 0 &&
        peer.sin_family == AF_INET)
        source = peer.sin_addr.s_addr;
    Pending& newcomer = incoming_;
    newcomer.fd = accepted;
    newcomer.source = source;
    newcomer.since = now;
    newcomer.first_message.Reset();
    header("Mailman::Dispatch - Accepted socket connection.");
    detail("    %-24s %s %d\n", kDispatchRoutine, "Accepted connection from client. Accept socket",
           accepted);
    LoggerP->Flush();
    if (!ReadPending(newcomer, false)) return true;
    if (MakeRoom(source, now)) {
        Admit(newcomer, *FreeEntry(), false);
        return true;
    }
    Pending* probation = ProbationEntry();
    if (!probation) {
        DropNewcomer(newcomer);
        return true;
    }
    Admit(newcomer, *probation, true);
    return true;
}

// The connection being accepted takes its entry, on probation or not.
void Mailman::Admit(Pending& newcomer, Pending& entry, bool probation)
{
    entry.fd = newcomer.fd;
    entry.source = newcomer.source;
    entry.since = newcomer.since;
    entry.probation = probation;
    entry.first_message.Swap(newcomer.first_message);
    newcomer.fd = -1;
    newcomer.source = 0;
    newcomer.first_message.Reset();
}

// A connection that found no room: every connection that could make room
// is on its way to a whole first message within its bound.
void Mailman::DropNewcomer(Pending& newcomer)
{
    LoggerP->Message(57, kMsgConnecting, LOG_ARG_TEXT, logId(), LOG_ARG_TEXT, kDispatchRoutine,
                     LOG_ARG_INT, newcomer.fd, LOG_ARG_INT, EBUSY, 0);
    header("Mailman::Dispatch - Connection dropped!");
    detail("    %-24s %s %d %s\n", kDispatchError, "Dropped connecting client on socket",
           newcomer.fd, "for want of room: those waiting make progress within their bound.");
    LoggerP->Flush();
    ClosePending(newcomer, true);
}

// A free entry.  There is one whenever the connections waiting count
// fewer than MAILMAN_PENDING_MAX and those on probation no more.
Mailman::Pending* Mailman::FreeEntry()
{
    for (Pending& pending : pending_)
        if (pending.fd < 0) return &pending;
    return nullptr;
}

// An entry for a connection on probation: a free one while fewer than
// MAILMAN_PENDING_MAX are on probation, else the one longest on probation,
// whose connection is dropped.  Null only when no entry is left at all.
Mailman::Pending* Mailman::ProbationEntry()
{
    int on_probation = 0;
    Pending* longest = nullptr;
    for (Pending& pending : pending_) {
        if (pending.fd < 0 || !pending.probation) continue;
        ++on_probation;
        if (!longest || pending.since < longest->since) longest = &pending;
    }
    if (on_probation < MAILMAN_PENDING_MAX) return FreeEntry();
    if (longest) DropNewcomer(*longest);
    return longest;
}

// How far a connection waiting for its first message is behind the pace
// that brings the message whole within its bound: the share of the bound
// gone less the share of the message that came (its announced length, or
// the 116 bytes every message has before the length is known).  Above 0:
// behind.  In the first tenth of its bound no connection is behind: a
// client's attach may follow its connect by a moment, and a byte sent at
// once buys a peer nothing.
double Mailman::Behind(const Pending& pending, long long now)
{
    long long bound = firstMessageBound.load();
    long long age = std::max(now - pending.since, 0LL);
    if (age < bound / 10) return 0;
    double gone = static_cast<double>(age) / static_cast<double>(bound);
    size_t held = pending.first_message.Held();
    int32_t announced = pending.first_message.Announced();
    double needed = announced > 0 ? announced : SPCH_MSG_DATA_START;
    return gone - static_cast<double>(held) / needed;
}

// Whether a connection from `source` may wait for its first message,
// making room when needed.  When the source, or the loop, has as many
// connections waiting as it may (those on probation not counted), room is
// made by dropping a connection that is behind the pace of its bound
// (Behind): one of the source's own when the source is full, else one of
// the source that holds the most, the one furthest behind.  A connection
// whose message comes at its pace is never dropped for another: without
// one behind there is no room.
bool Mailman::MakeRoom(uint32_t source, long long now)
{
    int limit = pendingLimit.load();
    int per_source = pendingPerSourceLimit.load();
    int in_use = 0;
    int from_source = 0;
    for (const Pending& pending : pending_) {
        if (pending.fd < 0 || pending.probation) continue;
        ++in_use;
        if (pending.source == source) ++from_source;
    }
    bool source_full = from_source >= per_source;
    if (!source_full && in_use < limit) return true;
    Pending* victim = nullptr;
    int victim_holds = 0;
    double victim_behind = 0;
    for (Pending& pending : pending_) {
        if (pending.fd < 0 || pending.probation || (source_full && pending.source != source))
            continue;
        double behind = Behind(pending, now);
        if (behind <= 0) continue;
        int holds = 0;
        for (const Pending& other : pending_)
            holds += other.fd >= 0 && !other.probation && other.source == pending.source;
        if (!victim || holds > victim_holds || (holds == victim_holds && behind > victim_behind)) {
            victim = &pending;
            victim_holds = holds;
            victim_behind = behind;
        }
    }
    if (!victim) return false;
    LoggerP->Message(57, kMsgConnecting, LOG_ARG_TEXT, logId(), LOG_ARG_TEXT, kDispatchRoutine,
                     LOG_ARG_INT, victim->fd, LOG_ARG_INT, EBUSY, 0);
    header("Mailman::Dispatch - Connection dropped!");
    detail("    %-24s %s %d %s\n", kDispatchError, "Dropped connecting client on socket",
           victim->fd,
           source_full ? "to make room for another from its address."
                       : "to make room for another connection.");
    LoggerP->Flush();
    ClosePending(*victim, true);
    return true;
}

void Mailman::ClosePending(Pending& pending, bool arm_usage_timeout)
{
    spch_socket_close(pending.fd);
    pending.fd = -1;
    pending.source = 0;
    pending.probation = false;
    pending.first_message.Reset();
    WSI_Parms& parms = wsi_parms;
    if (arm_usage_timeout && !parms.training_active && !parms.clients_active &&
        parms.autokill_engine >= 0)
        parms.usage_timer_armed = 1;
}

bool Mailman::IsPending(int fd) const
{
    if (fd < 0) return false;
    for (const Pending& pending : pending_)
        if (pending.fd == fd) return true;
    return false;
}

// The room the readers of the clients and of the connections waiting for
// their first message hold for partial messages.
size_t Mailman::PartialBytes() const
{
    size_t total = 0;
    for (const Pending& pending : pending_)
        if (pending.fd >= 0) total += pending.first_message.Capacity();
    for (int client = 0; client < WSI_MAX_CLIENTS; ++client) {
        _SPCH_CONN_INFO* record = clientRecord(client);
        if (record && record->engine_stream) total += record->engine_stream->input.Capacity();
    }
    return total;
}

// Lets the reader grow only as far as the room the others leave, but
// always as far as the room every reader may have (a small message goes
// through whatever the others hold).
void Mailman::LimitRoom(SpchMessageReader& reader) const
{
    size_t limit = partialBytesLimit.load();
    size_t total = PartialBytes();
    size_t others = total - std::min(total, reader.Capacity());
    reader.SetRoomLimit(std::max(MAILMAN_ROOM_FLOOR, others >= limit ? 0 : limit - others));
}

// Reads what came of a client's message within the room of all partial
// messages.  When the room is short the cap falls on the message that holds
// the most: another client's that holds more than this one asks for is
// passed over (it is refused with a code once it has come), else this one.
// Neither is cut.  As SpchMessageReader::Read.
int Mailman::ReadWithRoom(SpchMessageReader& reader, int socket, _SPCH_MSG** message)
{
    for (;;) {
        LimitRoom(reader);
        int rc = reader.Read(socket, message);
        if (rc != SPCH_READ_WANTS_ROOM) return rc;
        SpchMessageReader* largest = nullptr;
        for (int client = 0; client < WSI_MAX_CLIENTS; ++client) {
            _SPCH_CONN_INFO* record = clientRecord(client);
            SpchEngineStream* stream = record ? record->engine_stream : nullptr;
            if (!stream || &stream->input == &reader || stream->input.Refusing()) continue;
            if (!largest || stream->input.Capacity() > largest->Capacity())
                largest = &stream->input;
        }
        if (largest && largest->Capacity() > reader.Wanted() && largest->Refuse()) continue;
        reader.Refuse();
    }
}

// Reads what came of a connection's first message; `woken`: the pass found
// the socket ready.  True while the connection waits for the rest of it;
// false once it was handed on (SM_CLIENT) or closed.
bool Mailman::ReadPending(Pending& pending, bool woken)
{
    _SPCH_MSG* message = nullptr;
    int socket = pending.fd;
    pending.first_message.SetLengthLimit(MAILMAN_FIRST_MESSAGE_MAX);
    LimitRoom(pending.first_message);
    int rc = pending.first_message.Read(socket, &message);
    if (rc == SM_RC_ENOMSG) {
        if (woken && pending.first_message.Progress() == 0)
            selectWoke("Select woke on connecting socket", socket);
        return true;
    }
    if (rc != 0) {
        int error = rc == SPCH_READ_WANTS_ROOM ? ENOBUFS : pending.first_message.Error();
        LoggerP->Message(57, kMsgConnecting, LOG_ARG_TEXT, logId(), LOG_ARG_TEXT, kDispatchRoutine,
                         LOG_ARG_INT, socket, LOG_ARG_INT, error, 0);
        header("Mailman::Dispatch - Socket read error!");
        detail("    %-24s %s %d %s %d(%d)\n", kDispatchError, "Unable to read socket", socket,
               error == EMSGSIZE
                   ? "from connecting client (first message longer than an attach), rc:"
                   : "from connecting client, rc:",
               rc, error);
        LoggerP->Flush();
        ClosePending(pending, true);
        return false;
    }
    int type = -1;
    SmGetMsgType(message, &type);
    if (type == SM_CLIENT) {
        // The attach takes the socket over.
        spch_set_body_int32(message, SmClient::SOCKET, socket);
        pending.fd = -1;
        pending.source = 0;
        pending.probation = false;
        pending.first_message.Reset();
        int32_t appid = 0;
        SmGetMsgAppid(message, &appid);
        ServeClientOf(appid);
        // The socket may have the number of a client's socket closed in this
        // pass, before the watches were looked at again: the epoll set let
        // go of that one when it was closed, so its watch is forgotten and
        // the client that attaches here is watched afresh.
        for (Watch& watch : watched_)
            if (watch.fd == socket) watch = Watch();
        deliver(message, WSI_SOURCE_ATTACHING);
        return false;
    }
    LoggerP->Message(58, kMsgUnexpected, LOG_ARG_TEXT, logId(), LOG_ARG_TEXT, kDispatchRoutine,
                     LOG_ARG_INT, type, 0);
    header("Mailman::Dispatch - Unexpected message!");
    detail("    %-24s %s %d %s %d\n", kDispatchError, "Received unexpected message", type,
           "from connecting client on socket", socket);
    LoggerP->Flush();
    ClosePending(pending, false);
    keepLast(message);
    return false;
}

// An attach under the application id of an attached client: what that
// client has sent whole is served first, so that a detach it sent before
// attaching again on a new connection is not overtaken by the new attach.
void Mailman::ServeClientOf(int32_t appid)
{
    const int kMostServed = 16;
    for (int client = 0; client < WSI_MAX_CLIENTS; ++client) {
        const WSI_Client& record = wsi_clients.client[client];
        if (!record.in_use || record.appid != appid) continue;
        for (int served = 0; served < kMostServed; ++served) {
            if (!record.in_use || record.appid != appid) return;
            if (ReadClient(client, false) != 1) return;
        }
        return;
    }
}

// 1 when no client was ready.
int Mailman::ReadClients(Pass& pass)
{
    for (int step = 0; step < WSI_MAX_CLIENTS; ++step) {
        int client = (next_client_ + step) % WSI_MAX_CLIENTS;
        if (!pass.clientReady(client)) continue;
        if (!clientRecord(client)) continue;
        next_client_ = (client + 1) % WSI_MAX_CLIENTS;
        ReadClient(client, true);
        return 0;
    }
    return 1;
}

// Reads what came of one client's message and serves it once whole; a
// message passed over for want of room is answered with a code instead.
// 1 when a message was served, 0 when none is whole yet, -1 when the
// client failed (it is dropped).
int Mailman::ReadClient(int client, bool woken)
{
    _SPCH_CONN_INFO* record = clientRecord(client);
    if (!record) return -1;
    int socket = record->read_socket;
    SpchEngineStream* stream = spch_engine_stream(record);
    if (!stream) {
        clientFailed(client, socket, SM_RC_ENOMEM, ENOMEM);
        return -1;
    }
    _SPCH_MSG* message = nullptr;
    int rc = ReadWithRoom(stream->input, socket, &message);
    if (rc == 0) {
        deliver(message, client);
        return 1;
    }
    if (rc == SPCH_READ_REFUSED) {
        deliverRefused(stream->input.RefusedHead(), client);
        return 1;
    }
    if (rc == SM_RC_ENOMSG) {
        if (woken && stream->input.Progress() == 0)
            selectWoke("Select woke on connected socket", socket);
        return 0;
    }
    clientFailed(client, socket, rc, stream->input.Error());
    return -1;
}

// 1 when the internal connection was not ready.
int Mailman::ReadInternal(Pass& pass)
{
    if (!pass.ready(pass.internal)) return 1;
    _SPCH_CONN_INFO* mailbox = get_tconn_ptr(wsi_current.mailbox_slot);
    if (!mailbox) return 1;
    SpchEngineStream* stream = spch_engine_stream(mailbox);
    int socket = mailbox->read_socket;
    if (!stream) {
        internalFailed(socket, SM_RC_ENOMEM, ENOMEM);
        return -1;
    }
    _SPCH_MSG* message = nullptr;
    int rc = stream->input.Read(socket, &message);
    if (rc == 0) {
        deliver(message, WSI_SOURCE_INTERNAL);
        spch_mailbox_flush(get_tconn_ptr(wsi_current.mailbox_slot));
        return 0;
    }
    if (rc == SM_RC_ENOMSG) {
        if (stream->input.Progress() == 0) selectWoke("Select woke on internal socket", socket);
        return 0;
    }
    internalFailed(socket, rc, stream->input.Error());
    return -1;
}

// Puts the attached clients into the pass: their sockets for reading, and
// for writing while output waits.  The epoll set follows the client records
// from pass to pass; a client's socket only ever comes from a connection
// accepted in an earlier pass, so a socket number that stays in a record
// from one pass to the next is the same socket.
void Mailman::WatchClients(Pass& pass)
{
    bool any = false;
    for (int client = 0; client < WSI_MAX_CLIENTS; ++client) {
        pass.polled[client] = -1;
        _SPCH_CONN_INFO* record = clientRecord(client);
        int fd = record && !IsPending(record->read_socket) ? record->read_socket : -1;
        uint32_t events = EPOLLIN | EPOLLPRI;
        if (fd >= 0 && spch_engine_pending(record) > 0) events |= EPOLLOUT;
        if (epoll_ < 0) {
            if (fd >= 0) pass.polled[client] = pass.add(fd, static_cast<short>(events));
            continue;
        }
        Watch& watch = watched_[client];
        if (watch.fd != fd && watch.fd >= 0) {
            epoll_ctl(epoll_, EPOLL_CTL_DEL, watch.fd, nullptr);
            watch = Watch();
        }
        if (fd < 0) continue;
        any = true;
        if (watch.fd == fd && watch.events == events) continue;
        struct epoll_event entry = {};
        entry.events = events;
        entry.data.u32 = static_cast<uint32_t>(client);
        int op = watch.fd == fd ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
        if (epoll_ctl(epoll_, op, fd, &entry) != 0)
            epoll_ctl(epoll_, op == EPOLL_CTL_ADD ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &entry);
        watch.fd = fd;
        watch.events = events;
    }
    if (any) pass.clients = pass.add(epoll_, POLLIN);
}

// What each client's socket is ready for, after the wait.
void Mailman::CollectClients(Pass& pass)
{
    for (int client = 0; client < WSI_MAX_CLIENTS; ++client)
        if (pass.polled[client] >= 0)
            pass.client_events[client] = pass.fds[pass.polled[client]].revents;
    if (!pass.ready(pass.clients)) return;
    struct epoll_event events[WSI_MAX_CLIENTS];
    int count = epoll_wait(epoll_, events, WSI_MAX_CLIENTS, 0);
    for (int i = 0; i < count; ++i) {
        uint32_t client = events[i].data.u32;
        if (client < static_cast<uint32_t>(WSI_MAX_CLIENTS))
            pass.client_events[client] = static_cast<short>(events[i].events);
    }
}

// Ends whatever has run out of time: a connection whose first message has
// not come, a client's partial message or stuck output, the internal
// connection's partial message.  1 when something was ended, 0 when nothing
// was, -1 when the internal connection failed and the loop must end.
int Mailman::ExpireBounds(long long now)
{
    int expired = 0;
    for (Pending& pending : pending_) {
        if (pending.fd < 0 || !pending.probation || now - pending.since < MAILMAN_PROBATION_MS)
            continue;
        // Its probation is over: it waits on when there is room now, else
        // it goes (not the pass's event: the pass goes on to serve).
        if (MakeRoom(pending.source, now))
            pending.probation = false;
        else
            DropNewcomer(pending);
    }
    for (Pending& pending : pending_) {
        if (pending.fd < 0 || now - pending.since < firstMessageBound.load()) continue;
        expired = 1;
        LoggerP->Message(57, kMsgConnecting, LOG_ARG_TEXT, logId(), LOG_ARG_TEXT, kDispatchRoutine,
                         LOG_ARG_INT, pending.fd, LOG_ARG_INT, ETIMEDOUT, 0);
        header("Mailman::Dispatch - Socket read error!");
        detail("    %-24s %s %d %s %d(%d)\n", kDispatchError, "Unable to read socket", pending.fd,
               "from connecting client, rc:", SM_RC_ETIMEOUT, ETIMEDOUT);
        LoggerP->Flush();
        ClosePending(pending, true);
    }
    for (int client = 0; client < WSI_MAX_CLIENTS; ++client) {
        _SPCH_CONN_INFO* record = clientRecord(client);
        SpchEngineStream* stream = record ? record->engine_stream : nullptr;
        if (!stream) continue;
        if (stream->input.Started() && now - stream->input.StartedAt() >= messageBound.load()) {
            clientFailed(client, record->read_socket, SM_RC_ETIMEOUT, ETIMEDOUT);
            expired = 1;
        } else if (outputStuck(stream, now)) {
            clientStuck(client, record->read_socket, stream);
            expired = 1;
        }
    }
    _SPCH_CONN_INFO* mailbox = get_tconn_ptr(wsi_current.mailbox_slot);
    SpchEngineStream* stream = mailbox ? mailbox->engine_stream : nullptr;
    if (stream && stream->input.Started() &&
        now - stream->input.StartedAt() >= messageBound.load()) {
        internalFailed(mailbox->read_socket, SM_RC_ETIMEOUT, ETIMEDOUT);
        return -1;
    }
    return expired;
}

// The earliest time a bound runs out; -1 when none runs.
long long Mailman::NextDeadline() const
{
    long long deadline = -1;
    auto earliest = [&deadline](long long when) {
        if (when >= 0 && (deadline < 0 || when < deadline)) deadline = when;
    };
    for (const Pending& pending : pending_)
        if (pending.fd >= 0)
            earliest(pending.since +
                     (pending.probation ? MAILMAN_PROBATION_MS : firstMessageBound.load()));
    for (int client = 0; client < WSI_MAX_CLIENTS; ++client) {
        _SPCH_CONN_INFO* record = clientRecord(client);
        if (record) earliest(streamDeadline(record->engine_stream));
    }
    _SPCH_CONN_INFO* mailbox = get_tconn_ptr(wsi_current.mailbox_slot);
    if (mailbox && mailbox->engine_stream && mailbox->engine_stream->input.Started())
        earliest(mailbox->engine_stream->input.StartedAt() + messageBound.load());
    return deadline;
}
