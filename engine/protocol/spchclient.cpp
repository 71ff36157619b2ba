// The client side of the protocol.
#include "spchclient.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "corvane.h"
#include "logfile.h"
#include "shared_file_image.h"
#include "smannot.h"
#include "smlayout.h"
#include "smmsg.h"
#include "spchmutex.h"
#include "spchqdpi.h"
#include "spchqlog.h"
#include "spchsock.h"
#include "sysvars.h"

extern "C" {
int user_timeout = -1;
int SmSelectSock = -1;
int SmSelectPort = -1;
int SmSelectInitialized = 0;
pthread_t SmSelectThreadHandle;
pthread_mutex_t SmSelectLock = PTHREAD_MUTEX_INITIALIZER;
}

namespace {

const char CONNECT_STEP[] = "ROVUV::SmSesConnect:";
const char THREAD_STEP[] = "ROVUV::SmSelectThread:";

// The wait for the far end of a loopback pair, and for the engine to close
// a detached connection, in seconds.
const int PAIR_WAIT_SECONDS = 10;
const int DETACH_WAIT_SECONDS = 10;
// The least wait for the reply to SM_CLIENT.
const int ATTACH_WAIT_SECONDS = 30;
// The largest default-user file that is written over in place (its content
// is kept until the new name is written whole).
const off_t DEFAULT_USER_FILE_MOST = 64 * 1024;
// The wait for another client's write of the default-user file in place, in
// milliseconds, and its step.
const int DEFAULT_USER_LOCK_WAIT_MS = 10000;
const int DEFAULT_USER_LOCK_STEP_MS = 10;
// Send buffer of a request socket.
const int REQUEST_SEND_BUFFER = 16384;
// The accept code of an attach reply that accepts the client.
const unsigned char ATTACH_ACCEPTED = 'Y';
// The local message of a lost connection: the microphone state and the
// severity it reports.
const int32_t LOST_MIC_STATE = 1;
const int32_t LOST_SEVERITY = 3;

// Bytes on the receiving thread's control connection.
const char CONTROL_CONNECT = 'C';
const char CONTROL_DISCONNECT = 'D';
const char CONTROL_TERMINATE = 'T';

// Serialises starting and ending the receiving thread and the writes on
// SmSelectSock.
pthread_mutex_t startLock = PTHREAD_MUTEX_INITIALIZER;
// Set while the receiving thread runs; cleared by the thread as it ends.
std::atomic<bool> threadAlive(false);
// The local port of the thread's end of the control connection, once it
// has connected.
std::atomic<int> controlPeerPort(-1);

void logStep(const char* who, const char* text)
{
    Logfile* log = LoggerP;
    if (!log->IsOn(LOG_API, 3)) return;
    log->LogAs(LOG_API, "    %-24s %s.\n", who, text);
}

void logStep(const char* who, const char* text, int number)
{
    Logfile* log = LoggerP;
    if (!log->IsOn(LOG_API, 3)) return;
    log->LogAs(LOG_API, "    %-24s %s %d.\n", who, text, number);
}

struct Guard {
    explicit Guard(pthread_mutex_t* mutex) : mutex_(mutex), held_(spch_mutex_wait(mutex) == 0) {}
    ~Guard()
    {
        if (held_) spch_mutex_clear(mutex_);
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    bool held() const { return held_; }

private:
    pthread_mutex_t* mutex_;
    bool held_;
};

// ---- Loopback pairs.

// The port of a socket's own end (`peer` false) or of its far end on the
// loopback address; -1 otherwise.
int portOf(int socket, bool peer)
{
    struct sockaddr_in address;
    std::memset(&address, 0, sizeof(address));
    socklen_t size = sizeof(address);
    sockaddr* at = reinterpret_cast<sockaddr*>(&address);
    int rc = peer ? getpeername(socket, at, &size) : getsockname(socket, at, &size);
    if (rc != 0 || address.sin_family != AF_INET) return -1;
    if (peer && ntohl(address.sin_addr.s_addr) != INADDR_LOOPBACK) return -1;
    return ntohs(address.sin_port);
}

// Accepts on `listener`, within `seconds`, the connection whose far end is
// the loopback socket of the port `expected()` tells (-1 while unknown);
// a connection from anywhere else is closed.  The socket, or -1.
template <typename Expected>
int acceptOwn(int listener, Expected expected, int seconds)
{
    long long deadline = spch_monotonic_ms() + seconds * 1000LL;
    for (;;) {
        long long left = deadline - spch_monotonic_ms();
        if (left < 0) return -1;
        struct pollfd entry = {listener, POLLIN, 0};
        int ready = poll(&entry, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return -1;
        int accepted = spch_socket_accept(listener);
        if (accepted < 0) continue;
        int port = portOf(accepted, true);
        int want = expected();
        while (want < 0 && spch_monotonic_ms() < deadline) {
            usleep(1000);
            want = expected();
        }
        if (port >= 0 && port == want) return accepted;
        spch_socket_close(accepted);
    }
}

std::string loopbackAddress(int port) { return std::to_string(port) + "@localhost"; }

// Closes an end of a pair inside the process at once: nothing in flight
// matters any more, and a connection that lingers in TIME_WAIT would hold
// a local port, of which a process that opens and ends many connections
// runs out.
void closeAtOnce(int32_t& socket)
{
    if (socket == -1) return;
    struct linger now = {1, 0};
    setsockopt(socket, SOL_SOCKET, SO_LINGER, &now, sizeof(now));
    spch_socket_close(socket);
    socket = -1;
}

// ---- Message lists (under the connection's list mutex).

// With `counted` false (the application owns the messages) the messages
// are only let go of: their counts are the application's.
void releaseList(SpchMessageList* list, bool forget, bool counted)
{
    if (!list) return;
    for (_SPCH_MSG* message : list->messages) {
        if (forget) spch_notify_forget(message);
        if (counted) SmDecrementRefCount(message);
    }
    list->messages.clear();
}

void releaseMessage(_SPCH_MSG*& message, bool counted)
{
    if (counted) SmDecrementRefCount(message);
    message = nullptr;
}

// Releases every message the connection holds; those of an application
// that owns its messages are let go of, as it may hold them still (or have
// freed them).
void releaseMessages(_SPCH_CONN_INFO* record)
{
    const bool counted = !record->application_owns_messages;
    releaseMessage(record->current_reply, counted);
    releaseMessage(record->handed_reply, counted);
    releaseList(record->async_queue, true, counted);
    releaseList(record->saved_replies, false, counted);
    record->saved_count = 0;
}

// Releases a message the connection no longer holds, unless the
// application owns it.
void dropMessage(_SPCH_CONN_INFO* record, _SPCH_MSG* message)
{
    if (!record->application_owns_messages) SmDecrementRefCount(message);
}

// Makes `message` the current reply; the previous one joins the saved
// replies, whose oldest is dropped past the limit, or is dropped when none
// are kept.
void replaceCurrent(_SPCH_CONN_INFO* record, _SPCH_MSG* message)
{
    _SPCH_MSG* previous = record->current_reply;
    record->current_reply = message;
    if (!previous) return;
    if (record->saved_limit <= 0 || !record->saved_replies) {
        dropMessage(record, previous);
        return;
    }
    std::deque<_SPCH_MSG*>& saved = record->saved_replies->messages;
    try {
        saved.push_front(previous);
    } catch (const std::bad_alloc&) {
        dropMessage(record, previous);
        return;
    }
    record->saved_count = static_cast<int32_t>(saved.size());
    if (record->saved_count > record->saved_limit) {
        _SPCH_MSG* oldest = saved.back();
        saved.pop_back();
        record->saved_count = static_cast<int32_t>(saved.size());
        dropMessage(record, oldest);
    }
}

// Queues a message that is not a synchronous reply and announces it on
// the notification socket.
void queueMessage(_SPCH_CONN_INFO* record, _SPCH_MSG* message)
{
    if (!record->async_queue) {
        dropMessage(record, message);
        return;
    }
    try {
        record->async_queue->messages.push_front(message);
    } catch (const std::bad_alloc&) {
        dropMessage(record, message);
        return;
    }
    // A record that cannot be written leaves the message queued until the
    // connection ends.
    spch_socket_write(record->notify_write_socket, message, SPCH_NOTIFY_MODE);
}

// ---- The list of connections (under SmSelectLock).

sm_connection* listedConnection(int slot)
{
    sm_connection* connection = client_connections;
    for (int i = 0; connection && i < nclient_connections; ++i, connection = connection->next)
        if (connection->slot == slot) return connection;
    return nullptr;
}

void linkConnection(sm_connection* connection)
{
    for (sm_connection* listed = client_connections; listed; listed = listed->next)
        if (listed == connection) return;
    connection->next = client_connections;
    client_connections = connection;
    ++nclient_connections;
}

// Unlinks every connection of the slot; their slot becomes -1.
void unlinkConnections(int slot)
{
    sm_connection** link = &client_connections;
    while (*link) {
        sm_connection* connection = *link;
        if (connection->slot == slot) {
            *link = connection->next;
            connection->next = nullptr;
            connection->slot = -1;
            if (nclient_connections > 0) --nclient_connections;
        } else {
            link = &connection->next;
        }
    }
}

// ---- The receiving thread.

// Whether the receiving thread runs.
bool threadRuns()
{
    Guard guard(&startLock);
    return SmSelectInitialized && threadAlive.load();
}

// Tells the receiving thread, when it runs, to look at its connections
// again (or to end).
void notifyThread(char byte)
{
    Guard guard(&startLock);
    if (SmSelectInitialized && SmSelectSock >= 0) send(SmSelectSock, &byte, 1, MSG_NOSIGNAL);
}

// A connection the thread waits on.
struct Watched {
    int slot;
    int socket;
    const _SPCH_CONN_INFO* record;
};

// The connection lost its socket: it is shut down and no longer read, and
// the application is told.  The socket's number stays taken until the
// connection ends, so that a request the application sends meanwhile
// fails on it instead of reaching a socket opened since.  False when a
// mutex failed.
bool connectionLost(sm_connection* connection, _SPCH_CONN_INFO* record, int rc)
{
    shutdown(record->write_socket, SHUT_RDWR);
    record->lost_socket = record->write_socket;
    __atomic_store_n(&record->write_socket, -1, __ATOMIC_RELEASE);
    if (record->terminating) return spch_sync_sem_clear(record) == 0;
    _SPCH_MSG* lost = make_spch_msg_with_data_area(0);
    if (lost) {
        std::memcpy(lost->magic, SPCH_MSG_MAGIC, sizeof(lost->magic));
        lost->length = SPCH_MSG_DATA_START;
        lost->type = SM_REPORT_ENGINE_ERROR;
        lost->appid = connection->appid;
        lost->rc = static_cast<int16_t>(rc);
        lost->synch = 0;
        // Held by the queue and as the current reply, one reference each.
        lost->refcount = record->application_owns_messages ? 0 : 2;
        spch_set_body_int32(lost, SmReportEngineError::MIC_STATE, LOST_MIC_STATE);
        spch_set_body_int32(lost, SmReportEngineError::SEVERITY, LOST_SEVERITY);
        Guard list_guard(&record->list_mutex);
        if (!list_guard.held()) return false;
        queueMessage(record, lost);
        replaceCurrent(record, lost);
    }
    return spch_sync_sem_clear(record) == 0;
}

// Files a received message.  False when a mutex failed.
bool fileMessage(_SPCH_CONN_INFO* record, _SPCH_MSG* message)
{
    if (!record->application_owns_messages) message->refcount = 1;
    bool reply = message->synch == 1;
    {
        Guard list_guard(&record->list_mutex);
        if (!list_guard.held()) return false;
        if (reply)
            replaceCurrent(record, message);
        else
            queueMessage(record, message);
    }
    return !reply || spch_sync_sem_clear(record) == 0;
}

// The connection of a watched socket, when it is still the one the thread
// began to wait on; under SmSelectLock.
_SPCH_CONN_INFO* watchedRecord(const Watched& watched, sm_connection** connection)
{
    *connection = listedConnection(watched.slot);
    _SPCH_CONN_INFO* record = get_tconn_ptr(watched.slot);
    if (!*connection || !record || record != watched.record || !record->client ||
        record->write_socket != watched.socket)
        return nullptr;
    return record;
}

// Reads what came of a message of a connection whose socket is ready,
// under SmSelectLock, without waiting: a message that is not whole yet is
// kept for the next time, so that an engine that holds back the rest of a
// message holds up no other connection.  False when a mutex failed.
bool serveConnection(const Watched& watched, long long now)
{
    sm_connection* connection = nullptr;
    // The connection may have ended since the thread began to wait.
    _SPCH_CONN_INFO* record = watchedRecord(watched, &connection);
    if (!record) return true;
    SpchEngineStream* stream = spch_engine_stream(record);
    if (!stream) return connectionLost(connection, record, SM_RC_ENOMEM);
    _SPCH_MSG* message = nullptr;
    int rc = stream->input.Read(watched.socket, &message);
    if (rc == SM_RC_ENOMSG) {
        if (stream->input.Progress() > 0) stream->input_since = now;
        return true;
    }
    if (rc != 0) return connectionLost(connection, record, rc);
    return fileMessage(record, message);
}

// Ends the partial messages whose rest did not come within the read bound
// of their last bytes or the message bound of their first, under
// SmSelectLock: the socket is shut down, and the next read finds the
// connection closed.  The earliest time another runs out; -1 when none.
long long expireMessages(const std::vector<Watched>& watched, long long now)
{
    SpchSocketTimeouts bounds = spch_socket_timeouts();
    long long earliest = -1;
    for (const Watched& entry : watched) {
        sm_connection* connection = nullptr;
        _SPCH_CONN_INFO* record = watchedRecord(entry, &connection);
        SpchEngineStream* stream = record ? record->engine_stream : nullptr;
        if (!stream || !stream->input.Started()) continue;
        long long deadline = std::min(stream->input.StartedAt() + bounds.message_ms,
                                      stream->input_since + bounds.read_ms);
        if (now < deadline) {
            if (earliest < 0 || deadline < earliest) earliest = deadline;
            continue;
        }
        logStep(THREAD_STEP, "Message not complete in time on socket", entry.socket);
        stream->input.Reset();
        shutdown(entry.socket, SHUT_RDWR);
    }
    return earliest;
}

// The control connection and the open sockets of the listed connections,
// under SmSelectLock.
void collectSockets(int control, std::vector<struct pollfd>& sockets, std::vector<Watched>& watched)
{
    sockets.clear();
    watched.clear();
    sockets.push_back(pollfd{control, POLLIN, 0});
    sm_connection* connection = client_connections;
    for (int i = 0; connection && i < nclient_connections && i < SPCH_MAX_CONNECTIONS;
         ++i, connection = connection->next) {
        _SPCH_CONN_INFO* record = get_tconn_ptr(connection->slot);
        if (!record || !record->client || record->write_socket == -1) continue;
        sockets.push_back(pollfd{record->write_socket, POLLIN, 0});
        watched.push_back(Watched{connection->slot, record->write_socket, record});
    }
}

// What the control connection said: go on, look again, or end.
enum class Control { Idle, Rebuild, End };

Control readControl(int control)
{
    char byte = 0;
    ssize_t n = recv(control, &byte, 1, 0);
    if (n == 1) {
        if (byte == CONTROL_TERMINATE) {
            logStep(THREAD_STEP, "Received termination notification");
            return Control::End;
        }
        logStep(THREAD_STEP, "Received connect/disconnect notification");
        return Control::Rebuild;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return Control::Idle;
    return Control::End;
}

// The thread's loop over the control connection `control`.
void serveConnections(int control)
{
    std::vector<struct pollfd> sockets;
    std::vector<Watched> watched;
    sockets.reserve(SPCH_MAX_CONNECTIONS + 1);
    watched.reserve(SPCH_MAX_CONNECTIONS);
    for (;;) {
        long long deadline = -1;
        {
            Guard guard(&SmSelectLock);
            if (!guard.held()) return;
            collectSockets(control, sockets, watched);
            deadline = expireMessages(watched, spch_monotonic_ms());
        }
        // The wait ends when a partial message runs out of time.
        int timeout = -1;
        if (deadline >= 0)
            timeout = static_cast<int>(
                std::min<long long>(std::max(deadline - spch_monotonic_ms(), 0LL) + 1, INT_MAX));
        int ready = poll(sockets.data(), sockets.size(), timeout);
        if (ready == 0) continue;
        if (ready < 0) {
            if (errno != EINTR) logStep(THREAD_STEP, "Select failed, errno =", errno);
            continue;
        }
        if (sockets[0].revents != 0) {
            if (readControl(control) == Control::End) return;
            continue;
        }
        for (size_t i = 1; i < sockets.size(); ++i) {
            if (!(sockets[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            Guard guard(&SmSelectLock);
            if (!guard.held() || !serveConnection(watched[i - 1], spch_monotonic_ms())) return;
        }
    }
}

// Starts the thread, under startLock.
int startThread()
{
    logStep(CONNECT_STEP, "SmInitSelect starting select thread");
    int port = -1;
    int listener = spch_socket_create(&port);
    if (listener < 0) return SM_RC_ENOACCEPT;
    SmSelectPort = port;
    controlPeerPort.store(-1);
    threadAlive.store(true);
    if (pthread_create(&SmSelectThreadHandle, nullptr, SmSelectThread, nullptr) != 0) {
        threadAlive.store(false);
        spch_socket_close(listener);
        return SM_RC_OPEN_QUEUE_FAILED;
    }
    int accepted = acceptOwn(
        listener, [] { return controlPeerPort.load(); }, PAIR_WAIT_SECONDS);
    // The thread's connection, when it was not accepted, is reset with the
    // listener, and the thread ends.
    spch_socket_close(listener);
    if (accepted < 0) {
        pthread_join(SmSelectThreadHandle, nullptr);
        return SM_RC_ENOACCEPT;
    }
    SmSelectSock = accepted;
    SmSelectInitialized = 1;
    return 0;
}

// Ends the thread, under startLock: "T", a wait of at most 10 seconds for
// it to close its end, and its join (or, when it did not end, its
// detachment).
void stopThread()
{
    char byte = CONTROL_TERMINATE;
    send(SmSelectSock, &byte, 1, MSG_NOSIGNAL);
    long long deadline = spch_monotonic_ms() + PAIR_WAIT_SECONDS * 1000LL;
    bool ended = false;
    for (;;) {
        long long left = deadline - spch_monotonic_ms();
        struct pollfd entry = {SmSelectSock, POLLIN, 0};
        int ready = poll(&entry, 1, static_cast<int>(left < 0 ? 0 : left));
        if (ready < 0 && errno == EINTR) continue;
        ended = ready > 0;
        break;
    }
    spch_socket_close(SmSelectSock);
    SmSelectSock = -1;
    SmSelectInitialized = 0;
    if (ended)
        pthread_join(SmSelectThreadHandle, nullptr);
    else
        pthread_detach(SmSelectThreadHandle);
}

// ---- Attaching.

// The wait for a reply of `seconds` (-1 without limit) after a send whose
// result is `rc`, as check_synch_reply.
int waitForReply(int rc, _SPCH_CONN_INFO* record, _SPCH_MSG** reply, int seconds)
{
    if (rc != 0 || !reply) return rc;
    int waited = spch_sync_sem_wait(record, seconds);
    if (spch_mutex_clear(&record->synch_mutex) != 0 && record->logger) {
        int error = errno;
        Guard guard(&record->list_mutex);
        int type = record->current_reply ? record->current_reply->type : -1;
        record->logger(
            "ROVUV check_synch_reply: release lock failed after receiving %d, errno %d.\n", type,
            error);
    }
    *reply = nullptr;
    if (waited != 0) return SM_RC_ENOMSG;
    _SPCH_MSG* current = nullptr;
    {
        Guard guard(&record->list_mutex);
        if (!guard.held()) return SM_RC_ENOMSG;
        current = record->current_reply;
        if (current && !record->application_owns_messages) {
            SmIncrementRefCount(current);
            SmDecrementRefCount(record->handed_reply);
            record->handed_reply = current;
        }
    }
    // Only a post without a reply: the connection ended while detaching.
    if (!current) return SM_RC_ENOMSG;
    spch_log_rovuv_message(record, current, 0);
    *reply = current;
    return 0;
}

// Ends a connection whose set-up failed; its slot becomes -1.
void endFailed(sm_connection* connection)
{
    int slot = connection->slot;
    spch_term_connect(slot, 0);
    connection->slot = -1;
}

// Steps 1 and 2 of the attach: a slot whose record takes the connection's
// settings.  The slot, or -3.
int takeSlot(sm_connection* connection)
{
    char name[32];
    std::snprintf(name, sizeof(name), "%8.8x.%d", static_cast<unsigned>(getpid()), connection->id);
    int slot = spch_init_connect(name);
    if (slot < 0) {
        connection->slot = -1;
        return SM_RC_ENOCONN;
    }
    connection->slot = slot;
    _SPCH_CONN_INFO* record = get_tconn_ptr(slot);
    record->appid = connection->appid;
    record->logger = connection->logger;
    record->application_owns_messages = connection->app_owns_messages;
    record->client = 1;
    return slot;
}

// The saved limit of "SM_NUM_SAVED_MESSAGES"; 0 when unset.
int savedLimit()
{
    const char* text = std::getenv("SM_NUM_SAVED_MESSAGES");
    if (!text) return 0;
    long value = std::strtol(text, nullptr, 10);
    if (value < 0) return 0;
    return value > SPCH_MSG_MAX_LENGTH ? SPCH_MSG_MAX_LENGTH : static_cast<int>(value);
}

// The notification pair of a connection.  0 or -15.
int makeNotificationPair(_SPCH_CONN_INFO* record)
{
    int port = -1;
    int listener = spch_socket_create(&port);
    if (listener < 0) return SM_RC_ENOACCEPT;
    int writer = spch_socket_connect(loopbackAddress(port).c_str());
    int reader = -1;
    if (writer >= 0) {
        int own = portOf(writer, false);
        reader = acceptOwn(
            listener, [own] { return own; }, PAIR_WAIT_SECONDS);
    }
    spch_socket_close(listener);
    if (reader < 0) {
        spch_socket_close(writer);
        return SM_RC_ENOACCEPT;
    }
    record->notify_write_socket = writer;
    record->notify_read_socket = reader;
    return 0;
}

// Steps 4 to 7 of the attach over the connected `socket`; on failure the
// slot is ended.  0 or the failure's code.
int openClient(sm_connection* connection, int socket)
{
    _SPCH_CONN_INFO* record = get_tconn_ptr(connection->slot);
    record->write_socket = socket;
    // The waits on the socket are the thread's and the writer's own: a
    // socket handed over blocking would hold them past their bounds.
    int flags = fcntl(socket, F_GETFL, 0);
    if (flags >= 0 && !(flags & O_NONBLOCK)) fcntl(socket, F_SETFL, flags | O_NONBLOCK);
    int buffer = REQUEST_SEND_BUFFER;
    setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof(buffer));

    logStep(CONNECT_STEP, "spch_find_server creating socket mutex");
    int rc = 0;
    if (spch_mutex_create(&record->synch_mutex, nullptr) != 0 ||
        spch_mutex_create(&record->list_mutex, nullptr) != 0 ||
        spch_mutex_create(&record->send_mutex, nullptr) != 0)
        rc = SM_RC_CREATE_MUTEX_SEM_FAILED;
    logStep(CONNECT_STEP, "spch_find_server creating sync mutex");
    if (rc == 0 && spch_sync_sem_create(record) != 0) rc = SM_RC_CREATE_MUTEX_SEM_FAILED;
    logStep(CONNECT_STEP, "spch_find_server sync mutex create rc", rc);
    if (rc == 0) {
        record->async_queue = new (std::nothrow) SpchMessageList;
        record->saved_replies = new (std::nothrow) SpchMessageList;
        if (!record->async_queue || !record->saved_replies) rc = SM_RC_ENOMEM;
    }
    if (rc != 0) {
        endFailed(connection);
        return rc;
    }

    rc = makeNotificationPair(record);
    if (rc != 0) {
        endFailed(connection);
        return rc;
    }
    logStep(CONNECT_STEP, "spch_find_server create async sock rc", 0);

    record->saved_limit = savedLimit();

    rc = SmInitSelect(connection);
    if (rc != 0) {
        logStep(CONNECT_STEP, "spch_find_server SmInitSelect failed, rc", rc);
        endFailed(connection);
        return rc;
    }
    {
        Guard guard(&SmSelectLock);
        linkConnection(connection);
    }
    logStep(CONNECT_STEP, "spch_find_server notify select thread of new socket");
    notifyThread(CONTROL_CONNECT);
    return 0;
}

size_t textSize(const char* text) { return (text ? std::strlen(text) : 0) + 1; }

// Up to `count` bytes of a file from its start into `bytes`.  False when a
// read fails.
bool readHead(int fd, size_t count, std::string& bytes)
{
    bytes.assign(count, '\0');
    size_t got = 0;
    while (got < count) {
        ssize_t n = pread(fd, &bytes[got], count - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    bytes.resize(got);
    return true;
}

// The lock of a file written over in place, which another client writing
// its name there holds for that moment: waited for up to
// DEFAULT_USER_LOCK_WAIT_MS.  False when another holds it longer; a file
// system without such locks is written without one.
bool lockInPlace(int fd)
{
    for (int waited = 0;; waited += DEFAULT_USER_LOCK_STEP_MS) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK && errno != EINTR) return true;
        if (waited >= DEFAULT_USER_LOCK_WAIT_MS) return false;
        usleep(DEFAULT_USER_LOCK_STEP_MS * 1000);
    }
}

// Writes `count` bytes at the start of a file; the bytes written.
size_t writeHead(int fd, const char* bytes, size_t count)
{
    size_t written = 0;
    while (written < count) {
        ssize_t n = pwrite(fd, bytes + written, count - written, static_cast<off_t>(written));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += static_cast<size_t>(n);
    }
    return written;
}

// A text of a reply into a record's buffer; a reference that is refused
// gives the empty text.
void copyReplyText(const _SPCH_MSG* reply, int field, char* buffer)
{
    if (!buffer) return;
    const char* text = nullptr;
    if (spch_convert_string(reply, spch_body_int32(reply, field), &text) != 0 || !text) text = "";
    std::snprintf(buffer, SPCH_CONN_TEXT_SIZE, "%s", text);
}

// Steps 8 and 9: SM_CLIENT and its reply.  0 or -4.
int sendAttach(sm_connection* connection, int services, const char* application,
               const char* run_directory)
{
    _SPCH_CONN_INFO* record = get_tconn_ptr(connection->slot);
    logStep(CONNECT_STEP, "spch_find_server sending SM_CLIENT");
    size_t size = textSize(record->name) + textSize(application) + sizeof(SPCH_API_VERSION) +
                  textSize(run_directory);
    _SPCH_MSG* request = make_spch_msg_with_data_area(static_cast<int>(size));
    _SPCH_MSG* reply = nullptr;
    int rc = SM_RC_ENOMEM;
    if (request) {
        int used = 0;
        spch_set_body_int32(request, SmClient::SERVICES, services);
        spch_set_body_int32(request, SmClient::HOST,
                            spch_copy_string(record, request, record->name, used));
        spch_set_body_int32(request, SmClient::APP,
                            spch_copy_string(record, request, application, used));
        spch_set_body_int32(request, SmClient::API,
                            spch_copy_string(record, request, SPCH_API_VERSION, used));
        spch_set_body_int32(request, SmClient::SPCH_RUN,
                            spch_copy_string(record, request, run_directory, used));
        build_spch_msg_hdr(request, record, SM_CLIENT, SPCH_MSG_DATA_START + used, 1);
        int wait = user_timeout > ATTACH_WAIT_SECONDS ? user_timeout : ATTACH_WAIT_SECONDS;
        rc = waitForReply(spch_put_msg(record, request, -1), record, &reply, wait);
    }
    logStep(CONNECT_STEP, "spch_find_server check SM_CLIENT reply rc", rc);
    if (rc == 0 && reply && reply->type == SM_ROUTER &&
        reinterpret_cast<const unsigned char*>(reply)[SmRouter::ACCEPT] == ATTACH_ACCEPTED) {
        copyReplyText(reply, SmRouter::HOST, record->host_name);
        copyReplyText(reply, SmRouter::APP, record->server_application);
        record->handle = spch_body_int32(reply, SmRouter::HANDLE);
        return 0;
    }
    endFailed(connection);
    return SM_RC_ENOSERVER;
}

}  // namespace

extern "C" {

int check_synch_reply(int rc, _SPCH_CONN_INFO* record, _SPCH_MSG** reply, int timeout)
{
    if (rc != 0 || !reply) return rc;
    if (!record) {
        *reply = nullptr;
        return SM_RC_ENOMSG;
    }
    // The caller's time-out, or user_timeout when one is set and longer.
    int seconds = timeout;
    if (user_timeout != -1 && (timeout == -1 || user_timeout > timeout)) seconds = user_timeout;
    return waitForReply(rc, record, reply, seconds);
}

int spch_query_engine(sm_connection* connection, const char* run_directory)
{
    if (!connection || !run_directory) return SM_RC_ENOCONN;
    std::string path = std::string(run_directory) + "/" + SPCH_AUTOSTART_FILE;
    // Only a regular file: a pipe named as the file would hold the search
    // until something reads it.
    int file = open_regular_file(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0660);
    if (file < 0) return SM_RC_ENOCONN;
    close(file);
    key_t key = ftok(path.c_str(), SPCH_AUTOSTART_PROJECT);
    if (key == -1) return SM_RC_ENOCONN;
    key = (key & 0xFFFFFF) | SPCH_AUTOSTART_KEY_BASE;
    int segment = shmget(key, SPCH_AUTOSTART_SIZE, 0660);
    if (segment < 0) return SM_RC_ENOCONN;
    void* attached = shmat(segment, nullptr, SHM_RDONLY);
    if (attached == reinterpret_cast<void*>(-1)) return SM_RC_ENOCONN;
    const char* bytes = static_cast<const char*>(attached);
    int32_t port = 0;
    std::memcpy(&port, bytes + SPCH_AUTOSTART_PORT, sizeof(port));
    const size_t room = SPCH_AUTOSTART_SIZE - SPCH_AUTOSTART_RUN;
    size_t length = strnlen(bytes + SPCH_AUTOSTART_RUN, room);
    bool same = length < room && std::string(bytes + SPCH_AUTOSTART_RUN, length) == run_directory;
    shmdt(attached);
    if (!same) return SM_RC_ENOCONN;
    std::snprintf(connection->address, sizeof(connection->address), "%d@%s", port, "localhost");
    return 0;
}

int spch_find_server(sm_connection* connection, int services, const char* application,
                     const char* run_directory)
{
    logStep(CONNECT_STEP, "spch_find_server entered");
    if (!connection) return SM_RC_ENOCONN;
    if (takeSlot(connection) < 0) return SM_RC_ENOCONN;
    logStep(CONNECT_STEP, "spch_find_server created conn_info");
    logStep(CONNECT_STEP, "spch_find_server connecting to request socket");
    int socket = spch_socket_connect(connection->address);
    logStep(CONNECT_STEP, "spch_find_server socket connect rc", socket);
    if (socket < 0) {
        endFailed(connection);
        return SM_RC_ENOACCEPT;
    }
    int rc = openClient(connection, socket);
    if (rc != 0) return rc;
    return sendAttach(connection, services, application, run_directory);
}

int spch_client_open(sm_connection* connection, int socket)
{
    if (!connection) {
        spch_socket_close(socket);
        return SM_RC_ENOCONN;
    }
    if (takeSlot(connection) < 0) {
        spch_socket_close(socket);
        return SM_RC_ENOCONN;
    }
    return openClient(connection, socket);
}

int SmInitSelect(sm_connection*)
{
    Guard guard(&startLock);
    // A thread that ended on its own is replaced.
    if (SmSelectInitialized && !threadAlive.load()) stopThread();
    if (SmSelectInitialized) return 0;
    return startThread();
}

void* SmSelectThread(void*)
{
    logStep(THREAD_STEP, "Entered");
    int control = spch_socket_connect(loopbackAddress(SmSelectPort).c_str());
    if (control >= 0) {
        controlPeerPort.store(portOf(control, false));
        serveConnections(control);
        spch_socket_close(control);
    }
    logStep(THREAD_STEP, "Exiting");
    threadAlive.store(false);
    return reinterpret_cast<void*>(-1);
}

int SmTermSelect(void)
{
    Guard guard(&startLock);
    if (SmSelectInitialized) stopThread();
    return 0;
}

int spch_sync_sem_create(_SPCH_CONN_INFO* record)
{
    if (!record) return SM_RC_CREATE_EVENT_SEM_FAILED;
    pthread_condattr_t attributes;
    if (pthread_condattr_init(&attributes) != 0) return SM_RC_CREATE_EVENT_SEM_FAILED;
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    int rc = SM_RC_CREATE_EVENT_SEM_FAILED;
    if (pthread_mutex_init(&record->reply_mutex, nullptr) == 0) {
        if (pthread_cond_init(&record->reply_cond, &attributes) == 0)
            rc = 0;
        else
            pthread_mutex_destroy(&record->reply_mutex);
    }
    pthread_condattr_destroy(&attributes);
    record->reply_state = -1;
    return rc;
}

int spch_sync_sem_uncreate(_SPCH_CONN_INFO* record)
{
    if (!record) return 0;
    pthread_cond_destroy(&record->reply_cond);
    pthread_mutex_destroy(&record->reply_mutex);
    return 0;
}

int spch_sync_sem_clear(_SPCH_CONN_INFO* record)
{
    if (!record || pthread_mutex_lock(&record->reply_mutex) != 0) return -1;
    record->reply_state = 1;
    pthread_cond_signal(&record->reply_cond);
    pthread_mutex_unlock(&record->reply_mutex);
    return 0;
}

int spch_sync_sem_wait(_SPCH_CONN_INFO* record, int seconds)
{
    if (!record || pthread_mutex_lock(&record->reply_mutex) != 0) return -1;
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += seconds < 0 ? 0 : seconds;
    if (record->reply_state != 1) record->reply_state = 0;
    int rc = 0;
    while (record->reply_state != 1) {
        int waited = seconds < 0 ? pthread_cond_wait(&record->reply_cond, &record->reply_mutex)
                                 : pthread_cond_timedwait(&record->reply_cond, &record->reply_mutex,
                                                          &deadline);
        if (waited == ETIMEDOUT) {
            if (record->reply_state != 1) rc = SM_RC_ENOMSG;
            break;
        }
        if (waited != 0) {
            rc = -1;
            break;
        }
    }
    record->reply_state = -1;
    pthread_mutex_unlock(&record->reply_mutex);
    return rc;
}

int spch_set_default_user(const char* name)
{
    if (!name || !*name) return 0;
    const char* path = sysvget(SPCH_DUF);
    if (!path || !*path) return SM_RC_SERVER_FILE_OPEN_ERROR;
    // The name is written to a new file beside the old one, which it then
    // replaces whole: a write that fails leaves the name before it, and
    // two clients setting a name at once leave one of the names.  A link
    // is replaced at its target.
    std::string target = path;
    struct stat held;
    bool exists = stat(path, &held) == 0;
    if (exists) {
        if (char* real = realpath(path, nullptr)) {
            target = real;
            std::free(real);
        }
        if (!S_ISREG(held.st_mode) || access(target.c_str(), W_OK) != 0)
            return SM_RC_SERVER_FILE_OPEN_ERROR;
    }
    static std::atomic<unsigned> made(0);
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        temporary = target + "." + std::to_string(getpid()) + "." + std::to_string(made++);
        fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    bool in_place = false;
    // The content of a file written over in place.
    std::string before;
    if (fd < 0 && exists && (errno == EACCES || errno == EPERM || errno == EROFS)) {
        // A file that may be written in a folder that may not: written over
        // in place, as the only way left.  Its content is kept, so that a
        // name the disk does not take whole gives way to the name before it.
        fd = open(target.c_str(), O_RDWR | O_CLOEXEC);
        in_place = true;
        struct stat opened;
        if (fd >= 0 && (!lockInPlace(fd) || fstat(fd, &opened) != 0 ||
                        opened.st_size > DEFAULT_USER_FILE_MOST ||
                        !readHead(fd, static_cast<size_t>(opened.st_size), before))) {
            close(fd);
            return SM_RC_SERVER_FILE_OPEN_ERROR;
        }
    }
    if (fd < 0) return SM_RC_SERVER_FILE_OPEN_ERROR;
    if (exists && !in_place) fchmod(fd, held.st_mode & 07777);
    const size_t length = std::strlen(name);
    bool whole = writeHead(fd, name, length) == length;
    if (in_place && whole) whole = ftruncate(fd, static_cast<off_t>(length)) == 0;
    if (whole) whole = fsync(fd) == 0;
    if (in_place && !whole) {
        // The name before it comes back, at its size.
        writeHead(fd, before.data(), before.size());
        if (ftruncate(fd, static_cast<off_t>(before.size())) == 0) fsync(fd);
    }
    if (close(fd) != 0) whole = false;
    if (in_place) return whole ? 0 : SM_RC_SERVER_FILE_WRITE_ERROR;
    if (!whole || rename(temporary.c_str(), target.c_str()) != 0) {
        unlink(temporary.c_str());
        return SM_RC_SERVER_FILE_WRITE_ERROR;
    }
    return 0;
}

int spch_query_default_user(char* buffer)
{
    if (!buffer) return SM_RC_SERVER_FILE_READ_ERROR;
    buffer[0] = '\0';
    const char* path = sysvget(SPCH_DUF);
    // Only a regular file is read: a pipe named as the file would hold the
    // query until something writes to it.
    FILE* file = path && *path ? fopen_regular_file(path, "r") : nullptr;
    if (!file) {
        const char* home = std::getenv("HOME");
        if (home && *home)
            file =
                fopen_regular_file((std::string(home) + "/" + SPCH_DEFAULT_USER_FILE).c_str(), "r");
    }
    if (!file) return SM_RC_SERVER_FILE_OPEN_ERROR;
    // The longest name and its line end, of either form: a line end that
    // follows a name of the longest length is not cut in half.
    char text[SPCH_DEFAULT_USER_SIZE + 3];
    size_t got = std::fread(text, 1, SPCH_DEFAULT_USER_SIZE + 2, file);
    std::fclose(file);
    text[got] = '\0';
    size_t length = std::strlen(text);
    // One line end, of either form.
    if (length > 0 && text[length - 1] == '\n') {
        text[--length] = '\0';
        if (length > 0 && text[length - 1] == '\r') text[--length] = '\0';
    }
    if (length > SPCH_DEFAULT_USER_SIZE) length = SPCH_DEFAULT_USER_SIZE;
    std::memcpy(buffer, text, length);
    buffer[length] = '\0';
    return length == 0 ? SM_RC_SERVER_FILE_READ_ERROR : 0;
}

int spch_get_async_msg(int slot, _SPCH_MSG** message, int timeout_ms)
{
    if (message) *message = nullptr;
    _SPCH_CONN_INFO* record = get_tconn_ptr(slot);
    if (!record || !message || record->notify_read_socket < 0) return SM_RC_EBADHANDLES;
    long long deadline = spch_monotonic_ms() + timeout_ms;
    for (;;) {
        long long left = deadline - spch_monotonic_ms();
        int wait = timeout_ms < 0 ? -1 : static_cast<int>(left < 0 ? 0 : left);
        struct pollfd entry = {record->notify_read_socket, POLLIN, 0};
        int ready = poll(&entry, 1, wait);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return SPCH_RC_SELECT_ERROR;
        if (ready == 0) return SM_RC_ENOMSG;
        break;
    }
    _SPCH_MSG* taken = nullptr;
    int rc = spch_socket_read(record->notify_read_socket, &taken, SPCH_NOTIFY_MODE);
    if (rc != 0) return rc;
    {
        Guard guard(&record->list_mutex);
        if (record->async_queue) {
            std::deque<_SPCH_MSG*>& queue = record->async_queue->messages;
            for (auto at = queue.rbegin(); at != queue.rend(); ++at) {
                if (*at != taken) continue;
                queue.erase(std::next(at).base());
                break;
            }
        }
    }
    *message = taken;
    return 0;
}

}  // extern "C"

void spch_end_client(int slot, _SPCH_CONN_INFO* record, int detach)
{
    bool served = false;
    bool sent = false;
    if (detach) {
        bool open = false;
        {
            Guard guard(&SmSelectLock);
            open = record->write_socket != -1;
            served = listedConnection(slot) != nullptr;
            if (open) record->terminating = 1;
        }
        _SPCH_MSG* request = open ? make_spch_msg_with_data_area(0) : nullptr;
        if (request) {
            build_spch_msg_hdr(request, record, SM_CLIENT_DETACH, SPCH_MSG_DATA_START, 1);
            int rc = spch_put_msg(record, request, -1);
            if (rc == SM_RC_ATTACH_MUTEX_SEM_FAILED) spch_free_msg(request);
            sent = rc == 0;
        }
    }
    {
        Guard guard(&record->list_mutex);
        releaseMessages(record);
        closeAtOnce(record->notify_read_socket);
        closeAtOnce(record->notify_write_socket);
    }
    if (sent) {
        // The receiving thread posts the semaphore when the engine closes
        // the connection.
        bool open = false;
        {
            Guard guard(&SmSelectLock);
            open = record->write_socket != -1;
        }
        if (open && served && threadRuns()) spch_sync_sem_wait(record, DETACH_WAIT_SECONDS);
        spch_mutex_clear(&record->synch_mutex);
    }
    {
        Guard guard(&SmSelectLock);
        record->terminating = 0;
        unlinkConnections(slot);
        spch_socket_close(record->write_socket);
        spch_socket_close(record->lost_socket);
        record->write_socket = -1;
        record->lost_socket = -1;
        spch_empty_slot(slot);
    }
    {
        // Whatever came until the thread could no longer reach the record.
        Guard guard(&record->list_mutex);
        releaseMessages(record);
    }
    // The thread lets go of the closed socket.
    notifyThread(CONTROL_DISCONNECT);
    spch_mutex_uncreate(&record->synch_mutex);
    spch_mutex_uncreate(&record->list_mutex);
    spch_mutex_uncreate(&record->send_mutex);
    spch_sync_sem_uncreate(record);
}
