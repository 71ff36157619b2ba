// The loopback server harness and the server core's doubles.
#include "loopback_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "logfile.h"
#include "server_core.h"
#include "smlayout.h"
#include "smmsgcnv.h"
#include "spchsock.h"

namespace kado_test {

namespace {

// Shared by the doubles and the tests; each LoopbackServer constructed starts it afresh, which
// also turns recording back to its default.
ServerCalls calls;
// The read end of the audio pipe of the live harness.
int audioReader = -1;

void note(const char* call, int number)
{
    if (calls.record) calls.order.push_back(call + std::to_string(number));
}

void note(const char* call)
{
    if (calls.record) calls.order.push_back(call);
}

// Plays the server's part in an attach: finds the first free client entry, makes a slot for the
// connection, ties the two together and accepts with client + 1 as the handle, so entry 0 is
// answered with 1.
void attachClient(_SPCH_MSG* message, LoopbackServer* server)
{
    int socket = -1;
    SmGetSocket(message, &socket);
    calls.attach_socket = socket;
    // A hook that returns true has taken over the attach, and the socket with it; nothing below
    // may touch the socket then.
    if (server && server->on_attach && server->on_attach(message, socket)) return;
    int client = 0;
    while (client < WSI_MAX_CLIENTS && wsi_clients.client[client].in_use)
        ++client;
    int slot = spch_create_client(wsi_current.mailbox_slot);
    // Either the slots or the client table can run out. A slot made for a client that has no entry
    // is given back, and the socket is closed without a reply.
    if (slot < 0 || client == WSI_MAX_CLIENTS) {
        if (slot >= 0) spch_remove_client(slot);
        spch_socket_close(socket);
        return;
    }
    _SPCH_CONN_INFO* record = get_tconn_ptr(slot);
    record->read_socket = socket;
    record->appid = message->appid;
    WSI_Client& entry = wsi_clients.client[client];
    entry.in_use = 1;
    entry.slot = slot;
    entry.appid = message->appid;
    wsi_parms.clients_active = 1;
    wsi_parms.usage_timer_armed = 0;
    note("attach ", client);
    spch_client_reply(slot, 'Y', "OVR Silvanto", client + 1);
}

// Requests whose handle names no attached client are dropped without a reply. Otherwise a refusal
// comes first, then the test's hook, then the default: a detach ends the client, and anything else
// is echoed with its own type, value and synch.
void answerRequest(_SPCH_MSG* message, LoopbackServer* server)
{
    int client = LoopbackServer::client_of_handle(message->handle);
    if (client < 0 || client >= WSI_MAX_CLIENTS || !wsi_clients.client[client].in_use) return;
    // Set before the hook runs, because hooks take the slot to answer on from here.
    wsi_current.current_slot = wsi_clients.client[client].slot;
    if (wsi_current.refused != 0) {
        // Passed over by the loop: answered with its code, as the server
        // core answers it.
        spch_refusal_reply(wsi_current.current_slot, message->type,
                           static_cast<short>(wsi_current.refused), message->synch);
        return;
    }
    if (server && server->on_request && server->on_request(message, client)) return;
    if (message->type == SM_CLIENT_DETACH) {
        client_gone(client);
        return;
    }
    spch_set_reply(wsi_current.current_slot, 0, static_cast<short>(message->type),
                   spch_body_int32(message, SmSet::VALUE), message->synch);
}

// The harness whose hooks dispatch() consults. It is null while none exists, and a newly
// constructed one replaces the last, so only one should live at a time.
LoopbackServer* live = nullptr;

}  // namespace

// Compares whole entries, number included: "message 3" does not count "message 30".
int ServerCalls::count(const std::string& call) const
{
    return static_cast<int>(std::count(order.begin(), order.end(), call));
}

ServerCalls& server_calls() { return calls; }

// Bounds a pass by a one-shot timer whose signal interrupts a blocking poll in this thread. If the
// timer can't be created, the pass simply runs without the bound.
int LoopbackServer::PassWithin(int ms)
{
    static const int kSignal = SIGRTMIN + 1;
    static std::once_flag installed;
    // The handler does nothing but must be in place before a timer fires, since the default action
    // of a real-time signal ends the process. SA_RESTART lets calls such as read resume, while
    // poll still returns with EINTR.
    std::call_once(installed, [] {
        struct sigaction action;
        std::memset(&action, 0, sizeof(action));
        action.sa_handler = [](int) {};
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        sigaction(kSignal, &action, nullptr);
    });
    struct sigevent event;
    std::memset(&event, 0, sizeof(event));
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = kSignal;
    // Names the calling thread as the receiver; a signal sent to the process could be taken by
    // another thread and leave this one's poll waiting.
    event._sigev_un._tid = static_cast<pid_t>(syscall(SYS_gettid));
    timer_t timer;
    bool armed = timer_create(CLOCK_MONOTONIC, &event, &timer) == 0;
    if (armed) {
        struct itimerspec when = {};
        // Splits the time into seconds and nanoseconds: 1500 ms gives 1 s and 500000000 ns. With
        // ms 0 both are zero, which leaves the timer disarmed.
        when.it_value.tv_sec = ms / 1000;
        when.it_value.tv_nsec = (ms % 1000) * 1000000L;
        timer_settime(timer, 0, &when, nullptr);
    }
    int rc = Pass();
    if (armed) timer_delete(timer);
    return rc;
}

// Resets the server state that outlives a harness, then builds a mailbox connection from the
// process to itself: it listens, connects to its own port and accepts that connection. ok_ is set
// only at the end, so a failure at an earlier step shows there.
LoopbackServer::LoopbackServer()
{
    calls = ServerCalls();
    // Kept so that the destructor can put back whatever a test changes in these process-wide
    // settings.
    bounds_ = Mailman::Get_Bounds();
    output_cap_ = spch_engine_output_cap();
    wsi_status.mic_state = 0;
    wsi_parms.audio_fd = -1;
    wsi_parms.audio_watchdog = 0;
    wsi_parms.training_active = 0;
    wsi_parms.clients_active = 0;
    wsi_parms.usage_timer_armed = 0;
    // Not negative, so client_gone() arms the usage timer when the last client leaves.
    wsi_parms.autokill_engine = 10;
    for (WSI_Client& client : wsi_clients.client)
        client = WSI_Client();
    wsi_current.current_slot = -1;
    wsi_current.mic_owner_appid = wsi_current.mic_owner_number = 0;
    live = this;
    // The pipe must not block: drainAudio() reads until nothing is left and relies on the failing
    // read to stop.
    if (pipe2(audio_, O_NONBLOCK | O_CLOEXEC) != 0) return;
    audioReader = audio_[0];

    mailbox_ = spch_init_connect(".524422");
    int listener = spch_socket_create(&port_);
    if (mailbox_ < 0 || listener < 0) return;
    wsi_parms.listen_socket = listener;
    wsi_current.mailbox_slot = mailbox_;
    _SPCH_CONN_INFO* mailbox = get_tconn_ptr(mailbox_);
    mailbox->write_socket = spch_socket_connect(address().c_str());
    struct pollfd entry = {listener, POLLIN, 0};
    // Waits up to 10 seconds for the harness's own connection to arrive, so the accept below has
    // one to take.
    if (mailbox->write_socket < 0 || poll(&entry, 1, 10000) != 1) return;
    mailbox->read_socket = spch_socket_accept(listener);
    ok_ = mailbox->read_socket >= 0;
}

// Takes things down in dependency order: the clients while their slots still exist, then the
// mailbox and the listener, then the shared state and the audio pipe.
LoopbackServer::~LoopbackServer()
{
    for (int client = 0; client < WSI_MAX_CLIENTS; ++client)
        if (wsi_clients.client[client].in_use) client_gone(client);
    if (_SPCH_CONN_INFO* mailbox = get_tconn_ptr(mailbox_)) {
        spch_socket_close(mailbox->read_socket);
        mailbox->read_socket = -1;
        spch_term_connect(mailbox_, 0);
    }
    spch_socket_close(wsi_parms.listen_socket);
    wsi_parms.listen_socket = -1;
    wsi_status.mic_state = 0;
    wsi_parms.audio_fd = -1;
    // Must follow the client_gone() calls above, which arm this timer when the last client goes.
    wsi_parms.usage_timer_armed = 0;
    wsi_parms.clients_active = 0;
    wsi_current.mailbox_slot = -1;
    wsi_current.current_slot = 0;
    audioReader = -1;
    for (int end : audio_)
        if (end >= 0) close(end);
    Mailman::Set_Bounds(bounds_);
    spch_set_engine_output_cap(output_cap_);
    live = nullptr;
}

std::string LoopbackServer::address() const { return std::to_string(port_) + "@localhost"; }

// Only sets the state that a pass looks at. Without a descriptor audio_fd is -1, so bytes in the
// audio pipe do not wake the pass.
void LoopbackServer::mic_on(bool with_descriptor, bool watchdog)
{
    wsi_status.mic_state = 2;
    wsi_parms.audio_fd = with_descriptor ? audio_[0] : -1;
    wsi_parms.audio_watchdog = watchdog ? 1 : 0;
}

// Gives -1 for a free entry. The index is used as it is, so client must lie from 0 to
// WSI_MAX_CLIENTS - 1.
int LoopbackServer::client_slot(int client) const
{
    const WSI_Client& entry = wsi_clients.client[client];
    return entry.in_use ? entry.slot : -1;
}

LoopbackClient::LoopbackClient(const std::string& address)
    : socket_(spch_socket_connect(address.c_str()))
{}

LoopbackClient::~LoopbackClient() { close_now(); }

// Can be called repeatedly, and the destructor calls it too: the socket becomes -1 after the first
// close.
void LoopbackClient::close_now(bool reset)
{
    if (socket_ < 0) return;
    if (reset) {
        // Lingering switched on with a time of zero makes close() reset the connection instead of
        // ending it in order, and unsent data is discarded.
        struct linger abort = {1, 0};
        setsockopt(socket_, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
    }
    close(socket_);
    socket_ = -1;
}

// Sends everything or returns false; on false a part may already have gone out. MSG_NOSIGNAL turns
// a write to a closed connection into an error instead of a SIGPIPE that would end the test.
bool LoopbackClient::send_bytes(const std::string& bytes)
{
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = send(socket_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            // A full send buffer is given 10 seconds to make room, counted anew for each wait.
            struct pollfd entry = {socket_, POLLOUT, 0};
            if (poll(&entry, 1, 10000) != 1) return false;
            continue;
        }
        return false;
    }
    return true;
}

bool LoopbackClient::send_attach(int32_t appid)
{
    Message message(make_spch_msg_with_data_area(0));
    build_spch_msg_hdr(message.get(), nullptr, SM_CLIENT, SPCH_MSG_DATA_START, 1);
    message->appid = appid;
    return send_bytes(std::string(reinterpret_cast<const char*>(message.get()),
                                  static_cast<size_t>(message->length)));
}

// Drives the server's passes itself, so client and server can share one thread. False covers a
// failed send, no reply, a reply of another type and an accept code other than 'Y'; handle_
// changes only on success.
bool LoopbackClient::attach(LoopbackServer& server, int32_t appid)
{
    if (!send_attach(appid)) return false;
    // One pass accepts and reads what came; the message is read in the next
    // when it came later.
    for (int pass = 0; pass < 2; ++pass) {
        server.Pass();
        struct pollfd entry = {socket_, POLLIN, 0};
        if (poll(&entry, 1, 0) == 1) break;
    }
    Message reply = receive();
    if (!reply || reply->type != SM_ROUTER) return false;
    if (reinterpret_cast<const unsigned char*>(reply.get())[SmRouter::ACCEPT] != 'Y') return false;
    handle_ = spch_body_int32(reply.get(), SmRouter::HANDLE);
    return true;
}

// Returns the raw bytes instead of sending them, so a caller can alter, join or split requests.
// The default answer echoes the tag, which lets a reply be matched to its request.
std::string LoopbackClient::request_bytes(int type, int32_t handle, int32_t tag)
{
    Message message(make_spch_msg_with_data_area(0));
    build_spch_msg_hdr(message.get(), nullptr, type, SPCH_MSG_DATA_START, 1);
    message->handle = handle;
    spch_set_body_int32(message.get(), SmSet::VALUE, tag);
    return std::string(reinterpret_cast<const char*>(message.get()), SPCH_MSG_DATA_START);
}

bool LoopbackClient::send_request(int type, int32_t tag)
{
    return send_bytes(request_bytes(type, handle_, tag));
}

// Gives null when nothing arrives in time, when the client's socket is already closed or when the
// read fails; otherwise the caller owns the message.
Message LoopbackClient::receive(int timeout_ms)
{
    struct pollfd entry = {socket_, POLLIN, 0};
    if (socket_ < 0 || poll(&entry, 1, timeout_ms) != 1) return nullptr;
    _SPCH_MSG* message = nullptr;
    if (spch_socket_read(socket_, &message, 0) != 0) return nullptr;
    return Message(message);
}

bool LoopbackClient::closed_by_server(int timeout_ms)
{
    struct pollfd entry = {socket_, POLLIN, 0};
    if (socket_ < 0 || poll(&entry, 1, timeout_ms) != 1) return false;
    char byte;
    // Peeking leaves a waiting byte for receive(). Zero means an orderly close and an error such
    // as a reset also counts as closed, but unread data gives false even if the server has closed
    // behind it.
    ssize_t n = recv(socket_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN);
}

}  // namespace kado_test

namespace kado_test {

namespace {

// The entry through which received messages reach the harness. Each one is noted before it is
// acted on, so "message N" stands ahead of the calls it causes in the recorded order; types that
// no branch takes are only recorded.
void dispatch(void* received)
{
    _SPCH_MSG* message = static_cast<_SPCH_MSG*>(received);
    _SPCH_MSG* out = nullptr;
    spch_recv_api_msg(wsi_current.mailbox_slot, &out, message);
    if (calls.record) calls.messages.push_back(message);
    int type = -1;
    SmGetMsgType(message, &type);
    note("message ", type);
    if (type == SM_CLIENT) {
        // Only a new connection attaches: an attach on an attached client's
        // socket names no socket of its own (its socket word is the
        // client's to write), and the server core drops it.
        if (wsi_current.source == WSI_SOURCE_ATTACHING) attachClient(message, live);
    } else if (type == SM_EVENT_SYNCH_MSG) {
        spch_event_synch(wsi_current.current_slot, 0,
                         spch_body_int32(message, SmEventSynchMsg::EVENT_ID),
                         spch_body_int32(message, SmEventSynchMsg::OPTIONS));
    } else if (type == SM_AUDIO_CONDITION_MSG) {
        // Goes through the installed row, as the server core's callers do, and so ends in the
        // "errors" note.
        serverCore->report_audio_errors();
    } else if (type < SM_ALERT_MSG) {
        answerRequest(message, live);
    }
}

void forceMicOff(int argument)
{
    note("mic off ", argument);
    wsi_status.mic_state = 0;
}

void drainAudio()
{
    note("audio");
    char bytes[4096];
    // Reads until the pipe is empty, so old bytes do not wake the next pass. Without a harness
    // there is no pipe and only the call is noted.
    if (audioReader >= 0)
        while (read(audioReader, bytes, sizeof(bytes)) > 0) {}
}

void informClients()
{
    note("terminate");
    for (const WSI_Client& client : wsi_clients.client)
        if (client.in_use) spch_report_engine_error(client.slot, 67, 1, 3);
}

// The server core's operations as the harness serves them.
const ServerCore loopbackRow = {
    dispatch, client_gone, forceMicOff, drainAudio, [] { note("errors"); }, informClients,
};

// Installed before main runs, as the server installs its row: the
// catcher's tests reach the doubles without a harness.
struct InstallLoopbackRow {
    InstallLoopbackRow() { serverCore = &loopbackRow; }
} installLoopbackRow;

}  // namespace

// Ends a client from either side: a detach, a hook or the harness's destructor. The call is noted
// even when the index is out of range or the entry is free, and then does nothing more, so a
// second call for the same client is harmless.
void client_gone(int client)
{
    note("gone ", client);
    if (client < 0 || client >= WSI_MAX_CLIENTS || !wsi_clients.client[client].in_use) return;
    WSI_Client& entry = wsi_clients.client[client];
    if (_SPCH_CONN_INFO* record = get_tconn_ptr(entry.slot)) {
        spch_socket_close(record->read_socket);
        // Cleared before the slot is removed, so the slot no longer names a descriptor that is
        // already closed.
        record->read_socket = -1;
        spch_remove_client(entry.slot);
    }
    // The entry is a reference into the table, so its slot had to be used before this. Emptying it
    // now keeps the leaving client out of the scan below.
    entry = WSI_Client();
    bool any = false;
    for (const WSI_Client& other : wsi_clients.client)
        any = any || other.in_use;
    if (!any) {
        wsi_parms.clients_active = 0;
        // A negative autokill_engine leaves the timer unarmed; attachClient() disarms it when a
        // new client comes.
        if (wsi_parms.autokill_engine >= 0) wsi_parms.usage_timer_armed = 1;
    }
}

}  // namespace kado_test
