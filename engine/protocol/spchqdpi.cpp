// The connection table, message sending and the message catalogue.
#include "spchqdpi.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

#include "nlsfunc.h"
#include "smlayout.h"
#include "smmsg.h"
#include "spchclient.h"
#include "spchmutex.h"
#include "spchqlog.h"
#include "spchsock.h"
#include "wsi.h"

extern "C" {

// Indexed by message type number. spchapi_init fills it from SM_NAMED_TYPES; a type without a name
// there keeps a null entry, so a reader has to test the pointer before printing it.
const char* message_names[SM_MESSAGE_TYPES];
int api_init = 0;
// Slot number to record; a null entry means the slot is free. Entries are stored and cleared under
// tableLock, but get_tconn_ptr reads them without it. The table holds the pointer, and whoever
// empties a slot still has to delete the record.
_SPCH_CONN_INFO* tconn_info[SPCH_MAX_CONNECTIONS];

// Runs from spch_init_connect and spch_create_client while they hold tableLock, so that one thread
// fills the names. api_init is set last, after the table is complete.
void spchapi_init(void)
{
    for (const char*& name : message_names)
        name = nullptr;
// The # operator turns the macro's name argument into a string, so each entry of SM_NAMED_TYPES
// becomes one assignment of its own spelling at its own number.
#define SM_NAME_ENTRY(name, number) message_names[number] = #name;
    SM_NAMED_TYPES(SM_NAME_ENTRY)
#undef SM_NAME_ENTRY
    api_init = 1;
}

}  // extern "C"

namespace {

// Unsent output a connection may hold (spch_set_engine_output_cap).
std::atomic<size_t> engineOutputCap(SPCH_ENGINE_OUTPUT_CAP);
// Room an emptied output buffer keeps.
const size_t KEPT_OUTPUT_ROOM = 64 * 1024;

// Sends what the socket takes now of `size` bytes, counting them in *sent;
// no signal for a peer that has gone.  False when the write failed.
bool sendNow(int socket, const char* bytes, size_t size, size_t* sent)
{
    *sent = 0;
    // A closed or not yet opened socket is held as -1 in the record; it counts as a failed write,
    // with nothing sent.
    if (socket < 0) return false;
    // A stream socket may take fewer bytes than offered, so the loop offers the remainder until
    // the socket refuses or nothing is left. For 1000 bytes of which 600 are taken first, the
    // second round offers 400 from offset 600.
    while (*sent < size) {
        ssize_t n = send(socket, bytes + *sent, size - *sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            *sent += static_cast<size_t>(n);
            continue;
        }
        // A signal that interrupted the call before any byte went is no failure; the same bytes
        // are offered again.
        if (n < 0 && errno == EINTR) continue;
        // A full socket is success with *sent below size. The callers compare the two and keep the
        // remainder for a later flush, so true must not be read as "all sent".
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        return false;
    }
    return true;
}

// Posts an internal message on the record's write socket (the engine's own
// connection): sent now as far as the socket takes it, the rest kept behind
// what is kept already.  0, or -1 when it was not posted.
int mailbox_post(_SPCH_CONN_INFO* record, _SPCH_MSG* message)
{
    // The caller keeps the message here: it is freed by spch_put_msg after this returns, which is
    // why the unsent part is copied into the stream instead of being referred to.
    if (!message) return -1;
    int length = message->length;
    // The length is read from the message itself, so it is checked against the memory really
    // allocated before that many bytes are read from it.
    if (length <= 0 || static_cast<size_t>(length) > spch_msg_capacity(message)) return -1;
    const char* bytes = reinterpret_cast<const char*>(message);
    // The load is atomic because another thread may replace the descriptor with -1; the value is
    // taken once and used for the whole attempt.
    int socket = __atomic_load_n(&record->write_socket, __ATOMIC_ACQUIRE);
    SpchEngineStream* stream = record->engine_stream;
    size_t sent = 0;
    // With nothing waiting the message may go straight to the socket. Otherwise the kept bytes
    // must go first, or the reader would find this message in the middle of an earlier one. In
    // that second case the message is appended even when the flush emptied the buffer, and leaves
    // with the next post or spch_mailbox_flush.
    if (!stream || stream->posted_head == stream->posted.size()) {
        if (!sendNow(socket, bytes, static_cast<size_t>(length), &sent)) return -1;
        if (sent == static_cast<size_t>(length)) return 0;
        // The stream is created only when a remainder must be kept, so a connection whose socket
        // keeps up never needs one.
        stream = spch_engine_stream(record);
        if (!stream) return -1;
    } else if (spch_mailbox_flush(record) != 0) {
        return -1;
    }
    size_t rest = static_cast<size_t>(length) - sent;
    // Bytes before posted_head have been sent and do not count. With 100 bytes in the buffer, a
    // head of 40 and 30 new bytes, 90 is compared with the cap. The cap is the same value that
    // limits engine output, but each buffer is measured on its own.
    if (stream->posted.size() - stream->posted_head + rest > engineOutputCap.load()) {
        errno = ENOBUFS;
        return -1;
    }
    // Sent bytes are dropped from the front only once they make up half of the buffer, which keeps
    // the cost of moving the rest in proportion to what was sent. A buffer of 1000 bytes is moved
    // at head 500, not at 499. The head has to return to 0 in the same step, as it is an index
    // into the moved data.
    if (stream->posted_head > 0 && stream->posted_head * 2 >= stream->posted.size()) {
        stream->posted.erase(stream->posted.begin(),
                             stream->posted.begin() + static_cast<long>(stream->posted_head));
        stream->posted_head = 0;
    }
    // Allocation failure leaves the vector as it was, so the messages kept earlier stay whole; it
    // is reported with the same errno as a full buffer.
    try {
        stream->posted.insert(stream->posted.end(), bytes + sent, bytes + length);
    } catch (const std::bad_alloc&) {
        errno = ENOBUFS;
        return -1;
    }
    return 0;
}

// The engine's host text in the attach reply.
const char THIS_HOST[] = "KADOHOST";

// Guards the taking and emptying of slots: the threads of a client
// application open and end connections concurrently.
pthread_mutex_t tableLock = PTHREAD_MUTEX_INITIALIZER;

// Holds tableLock for a scope, so that the early returns of the slot functions release it too. The
// mutex is not recursive: code running under a guard must not call spch_empty_slot, which takes
// its own. Copying is deleted because a copy would unlock a second time.
struct TableGuard {
    TableGuard() { pthread_mutex_lock(&tableLock); }
    ~TableGuard() { pthread_mutex_unlock(&tableLock); }
    TableGuard(const TableGuard&) = delete;
    TableGuard& operator=(const TableGuard&) = delete;
};

// The caller must hold tableLock from this search until it has stored its record in the slot;
// otherwise two threads could be given the same number. -1 when the table is full.
int lowest_free_slot()
{
    for (int slot = 0; slot < SPCH_MAX_CONNECTIONS; ++slot)
        if (!tconn_info[slot]) return slot;
    return -1;
}

// Makes a record with every byte zero, which gives null pointers and cleared flags, and then sets
// the sockets to -1, since 0 is a valid descriptor and close_socket would close it. The memset
// requires that the record stays a plain structure: a member with a constructor of its own would
// be overwritten. Null when there is no memory.
_SPCH_CONN_INFO* new_record()
{
    _SPCH_CONN_INFO* record = new (std::nothrow) _SPCH_CONN_INFO;
    if (!record) return nullptr;
    std::memset(static_cast<void*>(record), 0, sizeof(*record));
    record->notify_read_socket = -1;
    record->notify_write_socket = -1;
    record->write_socket = -1;
    record->read_socket = -1;
    record->lost_socket = -1;
    return record;
}

// Frees the record and the objects it points to, and accepts a record that is only partly built,
// as delete ignores null pointers. Sockets, mutexes and the current reply are left to the callers,
// which deal with them before this call.
void delete_record(_SPCH_CONN_INFO* record)
{
    if (!record) return;
    delete record->engine_stream;
    delete record->async_queue;
    delete record->saved_replies;
    delete[] record->host_name;
    delete[] record->server_application;
    delete record;
}

// Takes the field by reference and leaves -1 in it, so closing the same field twice cannot close a
// descriptor that the system has meanwhile given to someone else.
void close_socket(int32_t& socket)
{
    if (socket != -1) spch_socket_close(socket);
    socket = -1;
}

// Gives up the record's reference and clears the field, so that the record no longer points to a
// message that may be gone.
void release(_SPCH_MSG*& message)
{
    SmDecrementRefCount(message);
    message = nullptr;
}

// Runs `use` on the record of a valid slot; -11 otherwise.
template <typename Use>
int with_record(int slot, Use use)
{
    // The result of `use` is not looked at: an accessor built on this returns 0 whenever the slot
    // holds a record, even if its output pointer was null and nothing was stored.
    _SPCH_CONN_INFO* record = get_tconn_ptr(slot);
    if (!record) return SM_RC_EBADHANDLES;
    use(*record);
    return 0;
}

}  // namespace

extern "C" {

// Null both for a number outside the table and for a free slot, so callers need one test. No lock
// is taken and no reference counted: the caller must see to it that the connection is not ended
// while it uses the pointer.
_SPCH_CONN_INFO* get_tconn_ptr(int slot)
{
    if (slot < 0 || slot >= SPCH_MAX_CONNECTIONS) return nullptr;
    return tconn_info[slot];
}

}  // extern "C"

// Clears the table entry and nothing else. The functions here that end a connection call it before
// they delete the record, so that a lookup by slot cannot return a deleted one. It locks the table
// itself, hence must be called without a TableGuard.
void spch_empty_slot(int slot)
{
    if (slot < 0 || slot >= SPCH_MAX_CONNECTIONS) return;
    TableGuard guard;
    tconn_info[slot] = nullptr;
}

extern "C" {

// Reserves a slot with a fresh record; no socket or mutex is made yet. The result is the slot
// number, where 0 is a valid slot, or an SM_RC_ code, so success must not be tested with == 0.
int spch_init_connect(const char* name)
{
    TableGuard guard;
    if (!api_init) spchapi_init();
    int slot = lowest_free_slot();
    if (slot < 0) return SM_RC_ENOHANDLES;
    _SPCH_CONN_INFO* record = new_record();
    if (!record) return SM_RC_ENOMEM;
    // The trailing parentheses zero the arrays, so both texts are valid empty strings until
    // something is written into them.
    record->host_name = new (std::nothrow) char[SPCH_CONN_TEXT_SIZE]();
    record->server_application = new (std::nothrow) char[SPCH_CONN_TEXT_SIZE]();
    if (!record->host_name || !record->server_application) {
        delete_record(record);
        return SM_RC_ENOMEM;
    }
    if (name) {
        // A name that is too long is cut to leave room for the NUL. Without a name the field stays
        // the empty string from new_record.
        std::strncpy(record->name, name, sizeof(record->name) - 1);
        record->name[sizeof(record->name) - 1] = '\0';
    }
    // The record is stored as the last step, when nothing can fail any more, so the error returns
    // above only delete it and have no slot to give back.
    tconn_info[slot] = record;
    return slot;
}

// Adds a further record to the table, with a send mutex but without the two text buffers, which
// stay null. `slot` must name an existing connection, yet nothing is copied from it. The result is
// the new slot, or an SM_RC_ code.
int spch_create_client(int slot)
{
    TableGuard guard;
    if (!api_init) spchapi_init();
    if (!get_tconn_ptr(slot)) return SM_RC_EBADHANDLES;
    int client = lowest_free_slot();
    if (client < 0) return SM_RC_ENOHANDLES;
    _SPCH_CONN_INFO* record = new_record();
    if (!record) return SM_RC_ENOMEM;
    // The mutex is created before the slot is taken; if that fails, deleting the record undoes
    // everything done so far.
    if (spch_mutex_create(&record->send_mutex, nullptr) != 0) {
        delete_record(record);
        return SM_RC_CREATE_MUTEX_SEM_FAILED;
    }
    tconn_info[client] = record;
    return client;
}

// The counterpart of spch_create_client. The slot goes first, then the mutex, and the record that
// contains the mutex last.
int spch_remove_client(int slot)
{
    _SPCH_CONN_INFO* record = get_tconn_ptr(slot);
    if (!record) return SM_RC_EBADHANDLES;
    spch_empty_slot(slot);
    spch_mutex_uncreate(&record->send_mutex);
    delete_record(record);
    return 0;
}

// Ends either side of a connection. The client side is left to spch_end_client, which also empties
// the slot and is the only user of `detach`; the other side is taken down here. In both cases the
// slot is empty before the record is deleted at the end, and pointers from get_tconn_ptr are
// invalid afterwards.
int spch_term_connect(int slot, int detach)
{
    _SPCH_CONN_INFO* record = get_tconn_ptr(slot);
    if (!record) return SM_RC_EBADHANDLES;
    if (record->client) {
        spch_end_client(slot, record, detach);
    } else {
        release(record->current_reply);
        close_socket(record->notify_read_socket);
        close_socket(record->notify_write_socket);
        close_socket(record->write_socket);
        spch_empty_slot(slot);
    }
    delete_record(record);
    return 0;
}

// The output is set to 0 before the lookup, so a caller that ignores the return code reads 0 for a
// bad slot. The queries for API logging, application and comm handle do the same.
int spch_query_WindowSystemEnable(int slot, int* enable)
{
    if (enable) *enable = 0;
    return with_record(slot, [enable](_SPCH_CONN_INFO& r) {
        if (enable) *enable = r.window_system_enable;
    });
}

int spch_set_WindowSystemEnable(int slot, int enable)
{
    return with_record(slot, [enable](_SPCH_CONN_INFO& r) { r.window_system_enable = enable; });
}

// Unlike spch_query_WindowSystemEnable this leaves *flag as it was when the slot is bad, so the
// caller must check the return code before using it. The queries for connection id and code page
// behave alike.
int spch_navigator_flag(int slot, long* flag)
{
    return with_record(slot, [flag](_SPCH_CONN_INFO& r) {
        if (flag) *flag = r.navigator_flag;
    });
}

int spch_set_navigator_flag(int slot, int flag)
{
    return with_record(slot, [flag](_SPCH_CONN_INFO& r) { r.navigator_flag = flag; });
}

int spch_query_api_logging(int slot, int* level)
{
    if (level) *level = 0;
    return with_record(slot, [level](_SPCH_CONN_INFO& r) {
        if (level) *level = r.api_logging;
    });
}

// The record borrows the stream: delete_record does not close it, so it must stay open for as long
// as logging to it is on.
int spch_set_api_logging(int slot, int level, FILE* stream)
{
    _SPCH_CONN_INFO* record = get_tconn_ptr(slot);
    if (!record) return SM_RC_EBADHANDLES;
    // A level without a stream has nowhere to write, so logging is switched off rather than left
    // at its old level, and the call is refused. Level 0 needs no stream and passes.
    if (level != 0 && !stream) {
        record->api_logging = 0;
        return SM_RC_EBADHANDLES;
    }
    record->api_logging = level;
    record->api_stream = stream;
    return 0;
}

int spch_query_application(int slot, int* appid)
{
    if (appid) *appid = 0;
    return with_record(slot, [appid](_SPCH_CONN_INFO& r) {
        if (appid) *appid = r.appid;
    });
}

int spch_set_application(int slot, int appid)
{
    return with_record(slot, [appid](_SPCH_CONN_INFO& r) { r.appid = appid; });
}

int spch_query_connection_id(int slot, int* id)
{
    return with_record(slot, [id](_SPCH_CONN_INFO& r) {
        if (id) *id = r.connection_id;
    });
}

int spch_set_connection_id(int slot, int id)
{
    return with_record(slot, [id](_SPCH_CONN_INFO& r) { r.connection_id = id; });
}

int spch_query_codepage(int slot, unsigned long* codepage)
{
    return with_record(slot, [codepage](_SPCH_CONN_INFO& r) {
        if (codepage) *codepage = static_cast<unsigned long>(r.codepage);
    });
}

// The record keeps the code page as given, while the text functions may be given another one: for
// a client, 850 is stored and returned by spch_query_codepage, but vt_set_cp receives 1252. For a
// connection that is not a client, 850 is passed on unchanged.
int spch_set_codepage(int slot, int codepage)
{
    return with_record(slot, [codepage](_SPCH_CONN_INFO& r) {
        r.codepage = codepage;
        vt_set_cp(r.client && codepage == 850 ? 1252 : codepage);
    });
}

// Two different values mean "no handle": 0 for a bad slot, and -1 for a valid connection that has
// no notification socket, as new_record leaves it.
int spch_query_comm_handle(int slot, int* handle)
{
    if (handle) *handle = 0;
    return with_record(slot, [handle](_SPCH_CONN_INFO& r) {
        if (handle) *handle = r.notify_read_socket;
    });
}

// The text is cut to fit and terminated: with size 5 at most 4 characters are copied. A record
// from spch_create_client has no text buffer and gives an empty string. For a bad slot, a null
// buffer or a size below 1 nothing is written.
int spch_query_server_application(int slot, char* buffer, int size)
{
    return with_record(slot, [buffer, size](_SPCH_CONN_INFO& r) {
        if (!buffer || size <= 0) return;
        const char* text = r.server_application ? r.server_application : "";
        std::strncpy(buffer, text, static_cast<size_t>(size) - 1);
        buffer[size - 1] = '\0';
    });
}

int spch_query_comm(void) { return SPCH_COMM_KIND; }

// The one way out for messages, with three routes. Mode 0 writes through spch_engine_write on the
// read socket; mode 1 posts on the write socket through mailbox_post; mode -1 sends a client's
// request on the write socket under both mutexes. Modes 0 and 1 take no lock here and may keep an
// unsent remainder in the record's stream.
int spch_put_msg(_SPCH_CONN_INFO* record, _SPCH_MSG* message, int mode)
{
    if (mode != 0 && mode != -1 && mode != 1) return SM_RC_ENOCONN;
    if (!record) {
        spch_free_msg(message);
        return SM_RC_ENOCONN;
    }
    // Logged before the write, while the message is certain to exist; it is freed further down.
    if (message) spch_log_rovuv_message(record, message, 1);
    int written = -1;
    if (mode == 0) {
        written = spch_engine_write(record, message);
    } else if (mode == 1) {
        written = mailbox_post(record, message);
    } else {
        // The send mutex is taken before the synch mutex, the order every thread has to follow to
        // avoid a deadlock. A thread that waits here for another's reply also holds back later
        // senders, because it already has the send mutex.
        if (spch_mutex_wait(&record->send_mutex) != 0) return SM_RC_ATTACH_MUTEX_SEM_FAILED;
        if (spch_mutex_wait(&record->synch_mutex) != 0) {
            spch_mutex_clear(&record->send_mutex);
            return SM_RC_ATTACH_MUTEX_SEM_FAILED;
        }
        // Decides who releases the synch mutex. A null message counts as not synchronous.
        bool synch = message && message->synch != 0;
        // The receiving thread of a client may mark the socket lost meanwhile.
        written =
            spch_socket_write(__atomic_load_n(&record->write_socket, __ATOMIC_ACQUIRE), message, 0);
        int rc = 0;
        // After a synchronous request that was written, the synch mutex stays locked, and
        // check_synch_reply releases it when the wait is over; this keeps a second request from
        // going out while the connection's current reply is still awaited. A failed write or a
        // message with synch 0 brings no reply to wait for, so the mutex is released at once.
        if ((written != 0 || !synch) && spch_mutex_clear(&record->synch_mutex) != 0)
            rc = SM_RC_ATTACH_MUTEX_SEM_FAILED;
        // The send mutex guards just the writing, so it is released whether or not a reply is
        // awaited.
        if (spch_mutex_clear(&record->send_mutex) != 0) rc = SM_RC_ATTACH_MUTEX_SEM_FAILED;
        if (rc != 0) return rc;
    }
    // Reached after a good and a failed write alike: the message belongs to this function, and the
    // caller must not touch it or send it again. The finer cause of a failed write is folded into
    // SM_RC_ENOCONN.
    spch_free_msg(message);
    return written == 0 ? 0 : SM_RC_ENOCONN;
}

// Gives the fixed host text, not the system's host name, cut to the buffer: size 4 yields "KAD".
// The result is 0 even when the buffer is null or has no room, in which case nothing is written.
int get_this_hostname(char* buffer, int size)
{
    if (!buffer) return 0;
    if (size <= 0) return 0;
    std::strncpy(buffer, THIS_HOST, static_cast<size_t>(size) - 1);
    buffer[size - 1] = '\0';
    return 0;
}

// Changes the path in place, one character for one, so its length stays the same: a\b\c becomes
// a/b/c. The search resumes behind each replaced character.
int chdirsep(char* path)
{
    if (!path) return 0;
    for (char* at = vt_strchr(path, '\\'); at; at = vt_strchr(at + 1, '\\'))
        *at = '/';
    return 0;
}

// Writes without waiting, so a slow client cannot stall its caller. 0 means sent or kept for
// spch_engine_flush, not that the peer has it. The message is only read: freeing it remains the
// caller's task, here Outgoing::send or spch_put_msg.
int spch_engine_write(_SPCH_CONN_INFO* record, _SPCH_MSG* message)
{
    if (!record || !message) return -1;
    int length = message->length;
    if (length <= 0 || static_cast<size_t>(length) > spch_msg_capacity(message)) return -1;
    const char* bytes = reinterpret_cast<const char*>(message);
    SpchEngineStream* stream = record->engine_stream;
    size_t sent = 0;
    if (!stream || stream->output_head == stream->output.size()) {
        // Nothing pending: straight to the socket.
        if (!sendNow(record->read_socket, bytes, static_cast<size_t>(length), &sent)) {
            // The failure is noted in the stream only if one exists; none is made just to hold an
            // error. errno is read right after the write, before another call can change it.
            if (stream) {
                stream->failed = true;
                stream->error = errno;
            }
            return -1;
        }
        // The usual case ends here, without a stream or a copy.
        if (sent == static_cast<size_t>(length)) return 0;
        stream = spch_engine_stream(record);
        if (!stream) return -1;
        // Starts the clock for waiting output at the moment the buffer stops being empty.
        // spch_engine_flush restarts it whenever bytes go out, so its age is the time without
        // progress, not the age of the oldest message.
        stream->output_since = spch_monotonic_ms();
    }
    // Behind output already pending, or the rest of a partial write.  A
    // message whose first bytes went is kept whole, past the cap if need
    // be: the peer must never receive part of a message and then the next
    // one.  The cap refuses only messages none of whose bytes went.
    size_t rest = static_cast<size_t>(length) - sent;
    // With a cap of 100 and 80 bytes pending, a new message of 30 makes 110 and is refused,
    // leaving the 80 as they were. A message of 200 bytes of which 5 were sent directly skips the
    // test, and its 195 are kept.
    if (sent == 0 && stream->output.size() - stream->output_head + rest > engineOutputCap.load()) {
        stream->over_cap = true;
        errno = ENOBUFS;
        return -1;
    }
    // The same rule as in mailbox_post: sent bytes are removed once they fill half of the buffer,
    // and the head returns to 0 with them.
    if (stream->output_head > 0 && stream->output_head * 2 >= stream->output.size()) {
        stream->output.erase(stream->output.begin(),
                             stream->output.begin() + static_cast<long>(stream->output_head));
        stream->output_head = 0;
    }
    // Running out of memory is treated like reaching the cap, with the same flag and errno, so
    // whoever looks at the stream has one case to handle.
    try {
        stream->output.insert(stream->output.end(), bytes + sent, bytes + length);
    } catch (const std::bad_alloc&) {
        stream->over_cap = true;
        errno = ENOBUFS;
        return -1;
    }
    return 0;
}

}  // extern "C"

// One value serves the whole process. It is atomic so that it can be changed while other threads
// write; a lower cap affects later messages and drops nothing that is already kept.
size_t spch_engine_output_cap() { return engineOutputCap.load(); }

void spch_set_engine_output_cap(size_t bytes) { engineOutputCap.store(bytes); }

// Makes the stream on first need and returns the same one afterwards. The record owns it and
// delete_record frees it. Null means no record or no memory.
SpchEngineStream* spch_engine_stream(_SPCH_CONN_INFO* record)
{
    if (!record) return nullptr;
    if (!record->engine_stream) record->engine_stream = new (std::nothrow) SpchEngineStream;
    return record->engine_stream;
}

// Bytes up to output_head have gone out but may still lie in the buffer, so the unsent amount is
// the difference: size 1000 with head 400 leaves 600.
size_t spch_engine_pending(const _SPCH_CONN_INFO* record)
{
    const SpchEngineStream* stream = record ? record->engine_stream : nullptr;
    return stream ? stream->output.size() - stream->output_head : 0;
}

// Sends what the socket takes of the waiting output. 0 also covers a socket that took only a part
// or nothing, so a caller that needs to know whether all has gone asks spch_engine_pending. On
// failure the stream is marked failed with the errno of the write.
int spch_engine_flush(_SPCH_CONN_INFO* record)
{
    SpchEngineStream* stream = record ? record->engine_stream : nullptr;
    if (!stream || stream->output_head == stream->output.size()) return 0;
    size_t sent = 0;
    if (!sendNow(record->read_socket, stream->output.data() + stream->output_head,
                 stream->output.size() - stream->output_head, &sent)) {
        stream->failed = true;
        stream->error = errno;
        return -1;
    }
    // Progress alone restarts the clock; a flush that moved no byte must leave it running, or a
    // peer that has stopped reading would look alive.
    if (sent > 0) stream->output_since = spch_monotonic_ms();
    stream->output_head += sent;
    // clear() keeps the allocation, which suits small buffers. After a burst above 64 KiB, the
    // swap with an empty vector really returns the memory, so idle connections do not hold on to
    // their largest backlog.
    if (stream->output_head == stream->output.size()) {
        stream->output.clear();
        stream->output_head = 0;
        if (stream->output.capacity() > KEPT_OUTPUT_ROOM) std::vector<char>().swap(stream->output);
    }
    return 0;
}

// The counterpart of spch_engine_pending for posted messages; the two buffers of a stream are
// counted separately.
size_t spch_mailbox_pending(const _SPCH_CONN_INFO* record)
{
    const SpchEngineStream* stream = record ? record->engine_stream : nullptr;
    return stream ? stream->posted.size() - stream->posted_head : 0;
}

// Works like spch_engine_flush, but on the write socket and without a clock or failure mark: an
// error is told by the result -1 alone. mailbox_post calls it before it appends to a buffer that
// is not empty.
int spch_mailbox_flush(_SPCH_CONN_INFO* record)
{
    SpchEngineStream* stream = record ? record->engine_stream : nullptr;
    if (!stream || stream->posted_head == stream->posted.size()) return 0;
    size_t sent = 0;
    if (!sendNow(__atomic_load_n(&record->write_socket, __ATOMIC_ACQUIRE),
                 stream->posted.data() + stream->posted_head,
                 stream->posted.size() - stream->posted_head, &sent)) {
        // A connection that failed takes none of them any more.
        std::vector<char>().swap(stream->posted);
        stream->posted_head = 0;
        return -1;
    }
    stream->posted_head += sent;
    if (stream->posted_head == stream->posted.size()) {
        stream->posted.clear();
        stream->posted_head = 0;
        if (stream->posted.capacity() > KEPT_OUTPUT_ROOM) std::vector<char>().swap(stream->posted);
    }
    return 0;
}

namespace {

// Counts and lengths as the wire can carry them (int16).
int bounded(int count)
{
    // Without the limit a count of 40000 would be stored in an int16 as -25536. It becomes 32767
    // instead, and -5 becomes 0. Callers limit the count before they compute sizes, so that size,
    // count field and array agree.
    if (count < 0) return 0;
    return count > 32767 ? 32767 : count;
}

// A null text counts as empty. The result is 64 bits wide so that sums over many texts cannot
// overflow before Outgoing::start compares them with the longest message.
long long text_length(const char* text)
{
    return text ? static_cast<long long>(std::strlen(text)) : 0;
}

// Each text counts with its NUL, a null one as a lone NUL: "ab" and null make 3 + 1 = 4. The table
// itself may be null only when count is 0.
long long texts_length(int count, const char* const* texts)
{
    long long total = 0;
    for (int i = 0; i < count; ++i)
        total += text_length(texts[i]) + 1;
    return total;
}

// The same sum for vocabulary words, taken over their spellings. The 12 bytes of each word's entry
// are added by the callers.
long long spellings_length(int count, const _SM_VOCWORD* words)
{
    long long total = 0;
    for (int i = 0; i < count; ++i)
        total += text_length(words[i].spelling) + 1;
    return total;
}

// Bytes of a table's texts with their NULs; a null table is sent as empty
// texts.
long long table_texts_length(int count, const char* const* texts)
{
    return texts ? texts_length(count, texts) : count;
}

// Bytes of the two texts of each word (with their NULs).
long long word_texts_length(int count, const _SM_WORD* words)
{
    // The 2 stands for the two NULs: spelling "no" with text "No." needs 2 + 3 + 2 = 7 bytes.
    long long total = 0;
    for (int i = 0; i < count; ++i)
        total += text_length(words[i].spelling) + text_length(words[i].text) + 2;
    return total;
}

// An event word carries three texts, hence 3 NULs for each word.
long long event_word_texts_length(int count, const _SM_EVENT_WORD* words)
{
    long long total = 0;
    for (int i = 0; i < count; ++i)
        total += text_length(words[i].spelling) + text_length(words[i].vocab) +
                 text_length(words[i].soundslike) + 3;
    return total;
}

// One message being built for a connection: made by start, filled through
// the members at a forward-only cursor, then sent and freed by send.  A
// null array with a count is sent as that many zero entries (empty texts
// for a string table).
class Outgoing {
public:
    // 0, -11 or -12.  Without `with_rc` the plain header (empty language,
    // the record's handle, rc 0).
    int start(int connection, long long size, int type, int rc, int synch, bool with_rc = true)
    {
        // `size` is the room for the data area alone; header and fixed body are added through
        // SPCH_MSG_DATA_START. It has to cover everything the members will write, including up to
        // 3 bytes of padding before an aligned item. After a result other than 0 there is no
        // message, and no other member may be used.
        record_ = get_tconn_ptr(connection);
        if (!record_) return SM_RC_EBADHANDLES;
        if (size < 0 || size > SPCH_MSG_MAX_LENGTH - SPCH_MSG_DATA_START) {
            // A reply longer than a peer reads would never reach the client
            // that waits for it: its header goes alone, with the code of a
            // request the engine had no room for.
            const SmMessage* entry = sm_message_of(type);
            // Just a reply with a return code in its header can be cut down this way. A
            // notification, or a message with the plain header, has no one waiting for it and no
            // field for the code, so the caller gets SM_RC_ENOMEM.
            if (!with_rc || !entry || entry->kind != SmKind::REPLY) return SM_RC_ENOMEM;
            size = 0;
            rc = SM_RC_SERVER_MALLOC_ERROR;
            // The caller does not learn of the cut and goes on filling the body; the flag makes
            // send() wipe those fields again.
            bare_ = true;
        }
        size_ = static_cast<int>(size);
        message_ = make_spch_msg_with_data_area(size_);
        if (!message_) return SM_RC_ENOMEM;
        if (with_rc)
            build_spch_msg_hdr_with_rc(message_, record_, rc, type, SPCH_MSG_DATA_START + size_,
                                       synch);
        else
            build_spch_msg_hdr(message_, record_, type, SPCH_MSG_DATA_START + size_, synch);
        return 0;
    }
    // Frees a message that was started but not sent, as on an early return. send() sets message_
    // to null, so nothing is freed twice.
    ~Outgoing()
    {
        if (message_ && !kept_) spch_free_msg(message_);
    }
    Outgoing() = default;
    // A copy would hold the same message and free it a second time.
    Outgoing(const Outgoing&) = delete;
    Outgoing& operator=(const Outgoing&) = delete;

    _SPCH_MSG* message() { return message_; }
    const _SPCH_CONN_INFO* record() const { return record_; }
    // Narrows without a check; values that could exceed 16 bits, such as counts, must have gone
    // through bounded() first.
    void i16(int offset, int value)
    {
        spch_set_body_int16(message_, offset, static_cast<int16_t>(value));
    }
    void i32(int offset, int32_t value) { spch_set_body_int32(message_, offset, value); }
    void u32(int offset, uint32_t value) { i32(offset, static_cast<int32_t>(value)); }
    // The text itself goes to the data area at the cursor, and the body field receives its
    // position, so an item occupies two places in the message.
    void text(int offset, const char* value)
    {
        i32(offset, spch_copy_string(record_, message_, value, used_));
    }
    // A text written but not referenced from the body.
    void loose_text(const char* value) { spch_copy_string(record_, message_, value, used_); }
    void name(int offset, const char* value)
    {
        i32(offset, spch_copy_name(message_, value, used_));
    }
    void texts(int offset, int count, const char* const* values)
    {
        if (values || count == 0) {
            i32(offset, spch_copy_array_of_strings(record_, message_, count, values, used_));
            return;
        }
        // A table of empty texts.
        int32_t table = reserve(static_cast<long long>(count) * 5, true);
        // 0 serves as "no item", as a real reference is at least SPCH_MSG_DATA_START. It is stored
        // so that the reader does not follow a table that found no room.
        if (table == 0) return i32(offset, 0);
        // Each entry takes 5 bytes: a reference of 4 and a lone NUL behind the references. For
        // count 3 the references at table + 0, 4 and 8 point to the NULs at table + 12, 13 and 14,
        // which are already zero.
        for (int i = 0; i < count; ++i)
            put(table + 4 * i, table + 4 * count + i);
        i32(offset, table);
    }
    void vocwords(int offset, int count, const _SM_VOCWORD* words)
    {
        i32(offset, spch_copy_vocword_array(record_, message_, count, words, used_));
    }
    void words(int offset, int count, const _SM_WORD* words)
    {
        i32(offset, spch_copy_word_array(record_, message_, count, words, used_));
    }
    void event_words(int offset, int count, const _SM_EVENT_WORD* words)
    {
        i32(offset, spch_copy_event_word_array(record_, message_, count, words, used_));
    }
    // For a null array the zero entries still take their 4 bytes each, so the callers' sizes hold
    // whether or not the values are given.
    void longs(int offset, int count, const void* values)
    {
        if (values || count == 0)
            i32(offset,
                spch_copy_long_array(message_, count, static_cast<const int32_t*>(values), used_));
        else
            i32(offset, reserve(4LL * count, true));
    }
    // Short arrays start on a multiple of 4 as well, although their entries need only 2; sizes for
    // several of them in a row must allow for that padding.
    void shorts(int offset, int count, const int16_t* values)
    {
        if (values || count == 0)
            i32(offset, spch_copy_short_array(message_, count, values, used_));
        else
            i32(offset, reserve(2LL * count, true));
    }
    // Annotations of kind 2 with the values (0 for a null array).
    void annotations(int offset, int count, const int32_t* values)
    {
        if (values || count == 0) {
            i32(offset, spch_copy_annot_array(message_, count, values, used_));
            return;
        }
        // Each entry is 8 bytes, the kind followed by the value. For count 2 the kind 2 is stored
        // at array + 0 and + 8, and the values at + 4 and + 12 stay 0. The loop is skipped when
        // there was no room.
        int32_t array = reserve(8LL * count, true);
        for (int i = 0; array != 0 && i < count; ++i)
            put(array + 8 * i, 2);
        i32(offset, array);
    }
    void bytes(int offset, int length, const void* value)
    {
        i32(offset, spch_copy_mem(message_, length, value, used_));
    }
    // An _SM_WORD record in the body at `offset`: the caller's record with
    // its two texts written as texts and its sizes set from them; for a
    // null word the 24 bytes stay 0 and two empty texts are written.
    void embedded_word(int offset, const _SM_WORD* word)
    {
        // The two empty texts take 2 bytes of the data area, which the callers' sizes for a null
        // word include.
        if (!word) {
            loose_text(nullptr);
            loose_text(nullptr);
            return;
        }
        using W = SM_WIRE_WORD;
        // The fields are written one by one at the offsets of SM_WIRE_WORD, because _SM_WORD holds
        // its texts as pointers where the message needs 32-bit references.
        i32(offset + offsetof(W, tag), word->tag);
        i32(offset + offsetof(W, value), word->value);
        i16(offset + offsetof(W, score), word->score);
        // The sizes count the NUL: "cat" gives 4, and a null or empty spelling gives 1.
        i16(offset + offsetof(W, spelling_size), static_cast<int>(text_length(word->spelling) + 1));
        text(offset + offsetof(W, spelling), word->spelling);
        i16(offset + offsetof(W, text_size), static_cast<int>(text_length(word->text) + 1));
        i16(offset + offsetof(W, reserved), word->reserved);
        text(offset + offsetof(W, text), word->text);
    }
    // The message is not freed after sending: its new owner frees it.
    void keep() { kept_ = true; }
    // Logs the message as sent, writes it on the connection's read socket,
    // frees it unless kept and reports a failed write; 0.
    int send()
    {
        // A reply sent as its header alone carries nothing of its body.
        if (bare_)
            std::memset(reinterpret_cast<char*>(message_) + SPCH_MSG_HEADER_SIZE, 0,
                        SPCH_MSG_DATA_START - SPCH_MSG_HEADER_SIZE);
        if (spch_api_log_on()) log_api_message(record_, message_, 0);
        int written = spch_engine_write(record_, message_);
        // Saved at once, because freeing the message may change errno before the error is logged.
        int error = errno;
        if (!kept_) spch_free_msg(message_);
        // Makes the destructor leave the message alone, whether it was freed here or handed to a
        // new owner. The object cannot be used for a second message without another start().
        message_ = nullptr;
        // A failed write is logged and the result is still 0, so the callers of the reply
        // functions learn only of messages that could not be built. The state of the connection
        // has to be read from its stream.
        if (written < 0) log_socket_send_error(record_, -1, error);
        return 0;
    }

private:
    // Room for `bytes` zero bytes at the cursor (aligned to 4 when asked);
    // the item's reference, or 0 when it does not fit.
    int32_t reserve(long long bytes, bool aligned)
    {
        // Aligning rounds the cursor up to a multiple of 4: 5 becomes 8, and 8 stays 8.
        int start = aligned ? (used_ + 3) & ~3 : used_;
        // The sum is formed in 64 bits, so a large request cannot wrap around and pass. When the
        // item does not fit, the cursor is not moved: with start 8 and size 15, a request for 8
        // bytes gives 0, and a smaller item may still follow.
        if (bytes < 0 || start + bytes > size_) return 0;
        used_ = start + static_cast<int>(bytes);
        return SPCH_MSG_DATA_START + start;
    }
    void put(int32_t position, int32_t value)
    {
        // memcpy rather than an int32 store through a cast pointer, which would break the aliasing
        // rules.
        std::memcpy(reinterpret_cast<char*>(message_) + position, &value, 4);
    }

    // The record is borrowed from the connection table; the message is owned until send() or the
    // destructor. used_ counts the bytes of the data area already taken, padding included, and
    // size_ is that area's whole length.
    _SPCH_CONN_INFO* record_ = nullptr;
    _SPCH_MSG* message_ = nullptr;
    int used_ = 0;
    int size_ = 0;
    bool kept_ = false;
    bool bare_ = false;  // a reply too long to send, sent as its header
};

// A reply whose body holds at most fixed values and no data-area item.
template <typename Fill>
int fixed_reply(int connection, int type, short rc, short synch, Fill fill)
{
    // The data area has no bytes, so `fill` may write fixed body fields but no texts or arrays. It
    // runs only when start() succeeded.
    Outgoing out;
    int result = out.start(connection, 0, type, rc, synch);
    if (result != 0) return result;
    fill(out);
    return out.send();
}

int empty_reply(int connection, int type, short rc, short synch)
{
    return fixed_reply(connection, type, rc, synch, [](Outgoing&) {});
}

// A reply of the layout of SM_ENABLE_VOCAB_REPLY.
template <typename Layout>
int vocab_name_reply(int connection, short rc, const char* vocab, short synch)
{
    // The 1 is for the NUL, which is also all that a null name needs.
    Outgoing out;
    int result = out.start(connection, text_length(vocab) + 1, Layout::TYPE, rc, synch);
    if (result != 0) return result;
    out.text(Layout::VOCAB, vocab);
    return out.send();
}

// A reply of the layout of SM_QUERY_VOCABS_REPLY, with the code page of
// SM_SET_VOCABS_REPLY when `with_codepage`.
template <typename Layout>
int vocab_list_reply(int connection, short rc, int count, const char* const* vocabs,
                     bool with_codepage, unsigned codepage, short synch)
{
    // A null list is sent as an empty one. The 4 per entry are the references and the 3 the most
    // that aligning the table can cost: for "a" and "bc" that makes 8 + 3 + 5 = 16 bytes.
    count = vocabs ? bounded(count) : 0;
    Outgoing out;
    int result = out.start(connection, 4LL * count + 3 + texts_length(count, vocabs), Layout::TYPE,
                           rc, synch);
    if (result != 0) return result;
    out.i16(Layout::VOCAB_COUNT, count);
    out.texts(Layout::VOCABS, count, vocabs);
    if (with_codepage) out.u32(SmSetVocabsReply::CODEPAGE, codepage);
    return out.send();
}

// A reply of the layout of SM_SET_BINARY.
template <typename Layout>
int binary_reply(int connection, short rc, short item, int length, const void* value, short synch)
{
    // The length travels in an int16, so a longer value is cut to its first 32767 bytes, and the
    // stored length says so. A null value is sent with length 0.
    length = value ? bounded(length) : 0;
    Outgoing out;
    int result = out.start(connection, length, Layout::TYPE, rc, synch);
    if (result != 0) return result;
    out.i16(Layout::ITEM, item);
    out.i16(Layout::LENGTH, length);
    out.bytes(Layout::VALUE, length, value);
    return out.send();
}

// The most words that the replies to defining a vocabulary by name and a grammar send back.
// spch_define_vocabulary_reply does not use it and goes up to 32767.
const int MAX_DEFINED_WORDS = 2000;

// Posts an internal message with the body `fill` writes on the mailbox.
template <typename Fill>
int post_internal(int connection, int type, Fill fill)
{
    // These messages go to the engine's own connection and have fixed body fields only, hence the
    // empty data area. spch_put_msg takes the message over in mode 1 and frees it, so `fill` must
    // not keep the pointer. In that mode synch 1 locks nothing.
    _SPCH_CONN_INFO* record = get_tconn_ptr(connection);
    if (!record) return SM_RC_EBADHANDLES;
    _SPCH_MSG* message = make_spch_msg_with_data_area(0);
    if (!message) return SM_RC_ENOMEM;
    build_spch_msg_hdr(message, record, type, SPCH_MSG_DATA_START, 1);
    fill(message);
    return spch_put_msg(record, message, 1);
}

}  // namespace

extern "C" {

// Like the other replies, this returns 0 once the message was built and handed on, even if writing
// it failed, and -11 or -12 when the slot is bad or there is no memory. `synch` is copied to the
// header and must be that of the request, as a client files only messages with 1 as its awaited
// reply.
int spch_new_context_reply(int connection, short rc, short synch)
{
    return empty_reply(connection, SM_NEW_CONTEXT_REPLY, rc, synch);
}

int spch_terminate_recognizer_reply(int connection, short rc, short synch)
{
    return empty_reply(connection, SM_TERMINATE_RECOGNIZER_REPLY, rc, synch);
}

int spch_terminate_enrollment_reply(int connection, short rc, int required_space, int free_space,
                                    short synch)
{
    using L = SmTerminateEnrollmentReply;
    return fixed_reply(connection, L::TYPE, rc, synch, [&](Outgoing& out) {
        out.i32(L::REQUIRED_TRAINING_SPACE, required_space);
        out.i32(L::FREE_SPACE, free_space);
    });
}

int spch_terminate_database_reply(int connection, short rc, short synch)
{
    return empty_reply(connection, SM_TERMINATE_DATABASE_REPLY, rc, synch);
}

int spch_set_utterance_number_reply(int connection, short rc, int utterance, short synch)
{
    using L = SmSetUtteranceNumberReply;
    return fixed_reply(connection, L::TYPE, rc, synch,
                       [&](Outgoing& out) { out.i32(L::UTTNO, utterance); });
}

// The item goes out as 16 bits and the value as 32, the same shape spch_query_reply uses, so a
// client can read both answers alike.
int spch_set_reply(int connection, short rc, short item, int value, short synch)
{
    using L = SmSetReply;
    return fixed_reply(connection, L::TYPE, rc, synch, [&](Outgoing& out) {
        out.i16(L::ITEM, item);
        out.i32(L::VALUE, value);
    });
}

int spch_query_reply(int connection, short rc, short item, int value, short synch)
{
    using L = SmQueryReply;
    return fixed_reply(connection, L::TYPE, rc, synch, [&](Outgoing& out) {
        out.i16(L::ITEM, item);
        out.i32(L::VALUE, value);
    });
}

int spch_set_directory_reply(int connection, short rc, short synch)
{
    return empty_reply(connection, SM_SET_DIRECTORY_REPLY, rc, synch);
}

int spch_recognize_next_word_reply(int connection, short rc, short synch)
{
    return empty_reply(connection, SM_RECOGNIZE_NEXT_WORD_REPLY, rc, synch);
}

int spch_mic_on_reply(int connection, short rc, int utterance, short synch)
{
    using L = SmMicOnReply;
    return fixed_reply(connection, L::TYPE, rc, synch,
                       [&](Outgoing& out) { out.i32(L::UTTNO, utterance); });
}

int spch_mic_off_reply(int connection, short rc, short synch)
{
    return empty_reply(connection, SM_MIC_OFF_REPLY, rc, synch);
}

int spch_event_notify_reply(int connection, short rc, int event_id, unsigned time, unsigned flags,
                            short synch)
{
    using L = SmEventNotifyReply;
    return fixed_reply(connection, L::TYPE, rc, synch, [&](Outgoing& out) {
        out.i32(L::EVENT_ID, event_id);
        out.u32(L::TIME, time);
        out.u32(L::FLAGS, flags);
    });
}

int spch_undefine_vocab_reply(int connection, short rc, const char* vocab, short synch)
{
    return vocab_name_reply<SmUndefineVocabReply>(connection, rc, vocab, synch);
}

int spch_enable_vocab_reply(int connection, short rc, const char* vocab, short synch)
{
    return vocab_name_reply<SmEnableVocabReply>(connection, rc, vocab, synch);
}

int spch_disable_vocab_reply(int connection, short rc, const char* vocab, short synch)
{
    return vocab_name_reply<SmDisableVocabReply>(connection, rc, vocab, synch);
}

// The size counts the three texts and their NULs. The texts are laid down in the order of the
// calls, but a reader finds them through the references in the body, so that order carries no
// meaning.
int spch_bind_vocab_reply(int connection, short rc, unsigned flags, const char* vocab,
                          const char* entity, const char* language_model, short synch)
{
    using L = SmBindVocabReply;
    Outgoing out;
    int result = out.start(
        connection, text_length(vocab) + text_length(entity) + text_length(language_model) + 3,
        L::TYPE, rc, synch);
    if (result != 0) return result;
    out.u32(L::FLAGS, flags);
    out.text(L::VOCAB, vocab);
    out.text(L::ENTITY, entity);
    out.text(L::SLM, language_model);
    return out.send();
}

// The two texts need 2 NULs; the third extra byte is spare.
int spch_set_vocab_params_reply(int connection, short rc, unsigned flags, const char* vocab,
                                const char* parameters, short synch)
{
    using L = SmSetVocabParamsReply;
    Outgoing out;
    int result =
        out.start(connection, text_length(vocab) + text_length(parameters) + 3, L::TYPE, rc, synch);
    if (result != 0) return result;
    out.u32(L::FLAGS, flags);
    out.text(L::VOCAB, vocab);
    out.name(L::PARAMS, parameters);
    return out.send();
}

int spch_set_vocabs_reply(int connection, short rc, int count, const char* const* vocabs,
                          unsigned codepage, short synch)
{
    return vocab_list_reply<SmSetVocabsReply>(connection, rc, count, vocabs, true, codepage, synch);
}

int spch_query_vocabs_reply(int connection, short rc, int count, const char* const* vocabs,
                            short synch)
{
    return vocab_list_reply<SmQueryVocabsReply>(connection, rc, count, vocabs, false, 0, synch);
}

int spch_query_enabled_vocabs_reply(int connection, short rc, int count, const char* const* vocabs,
                                    short synch)
{
    return vocab_list_reply<SmQueryEnabledVocabsReply>(connection, rc, count, vocabs, false, 0,
                                                       synch);
}

int spch_load_language_reply(int connection, short rc, const char* user, const char* enrollment,
                             const char* task, unsigned codepage, short synch)
{
    using L = SmLoadLanguageReply;
    Outgoing out;
    int result =
        out.start(connection, text_length(user) + text_length(enrollment) + text_length(task) + 3,
                  L::TYPE, rc, synch);
    if (result != 0) return result;
    out.name(L::USER_ID, user);
    out.name(L::ENROLLID, enrollment);
    out.name(L::TASK, task);
    out.u32(L::CODEPAGE, codepage);
    return out.send();
}

// Five texts, five NULs. The numeric fields lie in the fixed body and are not part of the size, so
// adding a text here means enlarging the sum, while adding a number does not.
int spch_init_recognizer_reply(int connection, short rc, const char* session, const char* language,
                               const char* user, const char* enrollment, const char* task,
                               int lock_override, unsigned codepage, unsigned task_flags,
                               short synch)
{
    using L = SmInitRecognizerReply;
    Outgoing out;
    int result = out.start(connection,
                           text_length(session) + text_length(language) + text_length(user) +
                               text_length(enrollment) + text_length(task) + 5,
                           L::TYPE, rc, synch);
    if (result != 0) return result;
    out.text(L::SESSID, session);
    out.name(L::LANGUAGE, language);
    out.name(L::USER_ID, user);
    out.name(L::ENROLLID, enrollment);
    out.name(L::TASK, task);
    out.i32(L::OVERRIDE_LOCK, lock_override);
    out.u32(L::CODEPAGE, codepage);
    out.u32(L::TASK_FLAGS, task_flags);
    return out.send();
}

int spch_init_enrollment_reply(int connection, short rc, const char* session, const char* language,
                               const char* enrollment_path, int utterances, int recording_space,
                               int training_space, int free_space, unsigned codepage, short synch)
{
    using L = SmInitEnrollmentReply;
    Outgoing out;
    int result = out.start(
        connection, text_length(session) + text_length(language) + text_length(enrollment_path) + 3,
        L::TYPE, rc, synch);
    if (result != 0) return result;
    out.text(L::SESSID, session);
    out.name(L::LANGUAGE, language);
    out.name(L::DIRECTORY, enrollment_path);
    out.i32(L::NUTTERANCES, utterances);
    out.i32(L::EXPECTED_RECORDING_SPACE, recording_space);
    out.i32(L::EXPECTED_TRAINING_SPACE, training_space);
    out.i32(L::FREE_SPACE, free_space);
    out.u32(L::CODEPAGE, codepage);
    return out.send();
}

int spch_init_database_reply(int connection, short rc, const char* user, short synch)
{
    using L = SmInitDatabaseReply;
    Outgoing out;
    int result = out.start(connection, text_length(user) + 1, L::TYPE, rc, synch);
    if (result != 0) return result;
    out.name(L::USER_ID, user);
    return out.send();
}

int spch_set_binary_reply(int connection, short rc, short item, int length, const void* value,
                          short synch)
{
    return binary_reply<SmSetBinaryReply>(connection, rc, item, length, value, synch);
}

int spch_query_binary_reply(int connection, short rc, short item, int length, const void* value,
                            short synch)
{
    return binary_reply<SmQueryBinaryReply>(connection, rc, item, length, value, synch);
}

// Each word takes 12 bytes for its entry plus its spelling with NUL; the 8 covers the NULs of the
// two names and the padding. The words are written first, while the cursor is at 0 and needs no
// alignment.
int spch_define_vocabulary_reply(int connection, short rc, const char* vocab, const char* path,
                                 int options, int count, const _SM_VOCWORD* words, short map_state,
                                 short synch)
{
    using L = SmDefineVocabularyReply;
    count = words ? bounded(count) : 0;
    Outgoing out;
    int result = out.start(
        connection,
        12LL * count + text_length(vocab) + text_length(path) + 8 + spellings_length(count, words),
        L::TYPE, rc, synch);
    if (result != 0) return result;
    out.vocwords(L::WORDS, count, words);
    out.text(L::VOCAB, vocab);
    out.name(L::PATH, path);
    out.i32(L::OPTS, options);
    out.i16(L::WORD_COUNT, count);
    out.i16(L::MAP_STATE, map_state);
    return out.send();
}

int spch_define_vocab_reply(int connection, short rc, const char* vocab, int count,
                            const _SM_VOCWORD* words, short synch)
{
    using L = SmDefineVocabReply;
    count = words ? bounded(count) : 0;
    // Limited before the size is computed: of 2500 words the first 2000 are sent, the size is made
    // for 2000, and WORD_COUNT says 2000, so a client can tell from the count that its list was
    // cut.
    if (count > MAX_DEFINED_WORDS) count = MAX_DEFINED_WORDS;
    Outgoing out;
    int result = out.start(connection,
                           12LL * count + text_length(vocab) + 4 + spellings_length(count, words),
                           L::TYPE, rc, synch);
    if (result != 0) return result;
    out.vocwords(L::WORDS, count, words);
    out.text(L::VOCAB, vocab);
    out.i16(L::WORD_COUNT, count);
    return out.send();
}

int spch_define_grammar_reply(int connection, short rc, const char* vocab, const char* path,
                              int count, const _SM_VOCWORD* words, short map_state, short synch)
{
    using L = SmDefineGrammarReply;
    // The steps are those of spch_define_vocab_reply, limit included, with a path and the map
    // state added.
    count = words ? bounded(count) : 0;
    if (count > MAX_DEFINED_WORDS) count = MAX_DEFINED_WORDS;
    Outgoing out;
    int result = out.start(
        connection,
        12LL * count + text_length(vocab) + text_length(path) + 8 + spellings_length(count, words),
        L::TYPE, rc, synch);
    if (result != 0) return result;
    out.vocwords(L::WORDS, count, words);
    out.text(L::VOCAB, vocab);
    out.name(L::PATH, path);
    out.i16(L::WORD_COUNT, count);
    out.i16(L::MAP_STATE, map_state);
    return out.send();
}

// Notifications: synch 0.

int spch_notify_mic_state(int connection, short rc, unsigned state, unsigned time)
{
    using L = SmMicState;
    // Synch 0 makes the client's receiving thread queue the message with a notification record
    // instead of taking it for the reply a request is waiting for. The notifications below rely on
    // this in the same way.
    return fixed_reply(connection, L::TYPE, rc, 0, [&](Outgoing& out) {
        out.u32(L::MIC_STATE, state);
        out.u32(L::TIME, time);
    });
}

int spch_notify_engine_state(int connection, short rc, unsigned state, unsigned time)
{
    using L = SmEngineState;
    return fixed_reply(connection, L::TYPE, rc, 0, [&](Outgoing& out) {
        out.u32(L::ENGINE_STATE, state);
        out.u32(L::TIME, time);
    });
}

int spch_notify_audio_level(int connection, short rc, short level, unsigned time)
{
    using L = SmAudioLevel;
    return fixed_reply(connection, L::TYPE, rc, 0, [&](Outgoing& out) {
        out.i16(L::VOLUME, level);
        out.u32(L::TIME, time);
    });
}

int spch_notify_focus_state(int connection, short rc, unsigned state, const char* application)
{
    using L = SmFocusState;
    Outgoing out;
    int result = out.start(connection, text_length(application) + 1, L::TYPE, rc, 0);
    if (result != 0) return result;
    out.u32(L::STATE, state);
    out.text(L::APPLICATION_NAME, application);
    return out.send();
}

int spch_utterance_completed(int connection, short rc, int utterance)
{
    using L = SmUtteranceCompleted;
    return fixed_reply(connection, L::TYPE, rc, 0,
                       [&](Outgoing& out) { out.i32(L::UTTNO, utterance); });
}

int spch_report_engine_error(int connection, short rc, int mic_state, int severity)
{
    using L = SmReportEngineError;
    return fixed_reply(connection, L::TYPE, rc, 0, [&](Outgoing& out) {
        out.i32(L::MIC_STATE, mic_state);
        out.i32(L::SEVERITY, severity);
    });
}

int spch_event_synch(int connection, short rc, int event_id, int options)
{
    using L = SmEventSynch;
    return fixed_reply(connection, L::TYPE, rc, 0, [&](Outgoing& out) {
        out.i32(L::EVENT_ID, event_id);
        out.i32(L::OPTIONS, options);
    });
}

int spch_notify_command_word(int connection, short rc, const _SM_WORD* word,
                             const char* application, unsigned start_time, unsigned end_time)
{
    using L = SmCommandWord;
    // With spelling "go", text "Go" and application "ed" the size is 2 + 2 + 2 + 2 + 1 = 9.
    // Without a word, the 5 holds the application's NUL and the two empty texts of embedded_word,
    // with 2 bytes to spare.
    long long size = word ? text_length(word->spelling) + text_length(word->text) + 2 +
                                text_length(application) + 1
                          : text_length(application) + 5;
    Outgoing out;
    int result = out.start(connection, size, L::TYPE, rc, 0);
    if (result != 0) return result;
    out.embedded_word(L::WORD, word);
    out.text(L::APPLICATION_NAME, application);
    out.u32(L::START_TIME, start_time);
    out.u32(L::END_TIME, end_time);
    return out.send();
}

int spch_audio_echo(int connection, int count, const int16_t* samples)
{
    using L = SmAudioEcho;
    // Null samples give an empty echo, and more than 32767 samples are cut, so a longer stretch
    // has to be sent in several calls.
    count = samples ? bounded(count) : 0;
    Outgoing out;
    int result = out.start(connection, 2LL * count, L::TYPE, 0, 0);
    if (result != 0) return result;
    out.i32(L::SAMPLE_COUNT, count);
    out.shorts(L::SAMPLES, count, samples);
    return out.send();
}

int spch_phonetics(int connection, int count, const int16_t* first, const int16_t* second,
                   const int16_t* third, const int16_t* fourth)
{
    using L = SmPhonetics;
    // A null array does not lower the count here; it is sent as zeros, so the four arrays have
    // equal length for the reader. Four shorts make 8 bytes a frame, and the extra 8 allow for
    // alignment: four null arrays of 3 frames start at 0, 8, 16 and 24 and end at 30, within 32.
    count = bounded(count);
    Outgoing out;
    int result = out.start(connection, 8LL * count + 8, L::TYPE, 0, 0);
    if (result != 0) return result;
    out.i32(L::FRAME_COUNT, count);
    out.shorts(L::FIRST, count, first);
    out.shorts(L::SECOND, count, second);
    out.shorts(L::THIRD, count, third);
    out.shorts(L::FOURTH, count, fourth);
    return out.send();
}

int spch_recognized_word(int connection, short rc, const _SM_WORD* word, int alternate_count,
                         const _SM_WORD* alternates, unsigned end_time, unsigned start_time,
                         const char* pronunciation)
{
    using L = SmRecognizedWord;
    // The size has two forms that must match the writes below: with a word, its two texts and the
    // pronunciation with 3 NULs; without one, 5 bytes for three empty texts.
    alternate_count = alternates ? bounded(alternate_count) : 0;
    long long size = 24LL * alternate_count + 3 + word_texts_length(alternate_count, alternates) +
                     (word ? text_length(word->spelling) + text_length(word->text) +
                                 text_length(pronunciation) + 3
                           : 5);
    Outgoing out;
    int result = out.start(connection, size, L::TYPE, rc, 0);
    if (result != 0) return result;
    out.words(L::ALTERNATES, alternate_count, alternates);
    out.embedded_word(L::WORD, word);
    // Without a word the pronunciation is dropped, because its length was not counted in the size.
    out.text(L::PRONUNCIATION, word ? pronunciation : nullptr);
    out.i16(L::ALTERNATE_COUNT, alternate_count);
    out.u32(L::END_TIME, end_time);
    out.u32(L::START_TIME, start_time);
    return out.send();
}

int spch_recognized_text(int connection, short rc, int firm_count, const _SM_WORD* firm,
                         int infirm_count, const _SM_WORD* infirm, int flags,
                         const uint32_t* end_times, const uint32_t* start_times,
                         const char* const* pronunciations)
{
    using L = SmRecognizedText;
    firm_count = firm ? bounded(firm_count) : 0;
    infirm_count = infirm ? bounded(infirm_count) : 0;
    // The 36 bytes of a firm word are 24 for its entry and 4 each for end time, start time and
    // pronunciation reference; an infirm word has its entry alone. The 6 is room for alignment.
    // Null times and pronunciations still take their place, as zeros and empty texts.
    long long size =
        36LL * firm_count + 24LL * infirm_count + 6 + word_texts_length(firm_count, firm) +
        table_texts_length(firm_count, pronunciations) + word_texts_length(infirm_count, infirm);
    Outgoing out;
    int result = out.start(connection, size, L::TYPE, rc, 0);
    if (result != 0) return result;
    out.i16(L::FIRM_COUNT, firm_count);
    out.i16(L::INFIRM_COUNT, infirm_count);
    out.words(L::FIRM_WORDS, firm_count, firm);
    out.words(L::INFIRM_WORDS, infirm_count, infirm);
    out.longs(L::END_TIMES, firm_count, end_times);
    out.longs(L::START_TIMES, firm_count, start_times);
    out.texts(L::PRONUNCIATIONS, firm_count, pronunciations);
    out.i32(L::FLAGS, flags);
    return out.send();
}

int spch_recognized_phrase(int connection, short rc, int word_count, const _SM_WORD* words,
                           short score, int flags, const char* vocab, const uint32_t* end_times,
                           const uint32_t* start_times, const char* const* pronunciations,
                           const int32_t* annotations, int phrase_count, const int32_t* indices,
                           int alternative_count, const _SM_WORD* alternative_words,
                           const char* const* alternative_vocabs,
                           const uint32_t* alternative_start_times,
                           const uint32_t* alternative_end_times,
                           const int32_t* alternative_annotations,
                           const int16_t* alternative_scores)
{
    using L = SmRecognizedPhrase;
    // The three counts are independent: n words, k phrases and m words of the alternatives. A null
    // word array forces its own count to 0, whereas k holds even if the arrays sized by it are
    // null.
    int n = words ? bounded(word_count) : 0;
    int k = bounded(phrase_count);
    int m = alternative_words ? bounded(alternative_count) : 0;
    // k phrases carry k + 1 indices, so `indices`, when given, must hold one more entry than there
    // are phrases: 3 phrases need 4 entries. With no phrase there is no index either.
    int index_entries = k > 0 ? k + 1 : 0;
    // For each of the n words: 24 for the entry, 8 for the annotation, 8 for the two times and 4
    // for the pronunciation reference, together 44. The 40 of an alternative word is the same
    // without the pronunciation. The 6 for each phrase is a vocabulary reference and a 2-byte
    // score. The constants cover NULs and padding, so a new array needs its own share here.
    long long size = 44LL * n + 7 + text_length(vocab) + word_texts_length(n, words) +
                     table_texts_length(n, pronunciations) + 6LL * k + 4LL * index_entries +
                     40LL * m + table_texts_length(k, alternative_vocabs) +
                     word_texts_length(m, alternative_words) + 12;
    Outgoing out;
    int result = out.start(connection, size, L::TYPE, rc, 0);
    if (result != 0) return result;
    out.i16(L::WORD_COUNT, n);
    out.i16(L::SCORE, score);
    out.words(L::WORDS, n, words);
    out.i32(L::FLAGS, flags);
    out.annotations(L::ANNOTATIONS, n, annotations);
    out.text(L::VOCAB, vocab);
    out.longs(L::END_TIMES, n, end_times);
    out.longs(L::START_TIMES, n, start_times);
    out.texts(L::PRONUNCIATIONS, n, pronunciations);
    out.i32(L::ALT_WORD_COUNT, m);
    out.i32(L::ALTERNATIVE_COUNT, k);
    out.longs(L::ALTERNATIVE_INDICES, index_entries, indices);
    out.words(L::ALT_WORDS, m, alternative_words);
    out.texts(L::ALTERNATIVE_VOCABS, k, alternative_vocabs);
    out.longs(L::ALT_END_TIMES, m, alternative_end_times);
    out.longs(L::ALT_START_TIMES, m, alternative_start_times);
    out.annotations(L::ALT_ANNOTATIONS, m, alternative_annotations);
    out.shorts(L::ALTERNATIVE_SCORES, k, alternative_scores);
    if (wsi_parms.services & WSI_SERVICE_DUMMY_DATA) {
        try {
            // The list takes the message over, and only after it has been stored is keep() called.
            // If push_back throws, the message is still owned by `out` and freed by send(); the
            // other order would leave it without an owner.
            wsi_parms.dummy_results.push_back(out.message());
            out.keep();
        } catch (const std::bad_alloc&) {
            // Not kept: sent and freed like any other result.
        }
    }
    return out.send();
}

int spch_recognized_event(int connection, int flags, int phrase_count, int word_count,
                          const int32_t* scores, const char* const* vocabs, const int32_t* indices,
                          const _SM_EVENT_WORD* words, const char* const* parses,
                          const char* const* texts)
{
    using L = SmRecognizedEvent;
    int k = bounded(phrase_count);
    int m = words ? bounded(word_count) : 0;
    int index_entries = k > 0 ? k + 1 : 0;
    // The 16 for each phrase is a score and the references to vocabulary, parse and text, 4 bytes
    // each. The last two are counted even when their tables are missing, which merely leaves some
    // room unused.
    long long size = 36LL * m + 4LL * index_entries + 16LL * k + 9 + table_texts_length(k, vocabs) +
                     (texts ? texts_length(k, texts) : 0) + (parses ? texts_length(k, parses) : 0) +
                     event_word_texts_length(m, words);
    Outgoing out;
    int result = out.start(connection, size, L::TYPE, 0, 0);
    if (result != 0) return result;
    out.i32(L::FLAGS, flags);
    out.i32(L::PHRASE_COUNT, k);
    out.i32(L::WORD_COUNT, m);
    out.longs(L::SCORES, k, scores);
    out.texts(L::VOCABS, k, vocabs);
    out.longs(L::INDICES, index_entries, indices);
    out.event_words(L::WORDS, m, words);
    // A missing table of parses or texts is left out altogether, unlike a null `vocabs`, which is
    // sent as k empty texts.
    if (parses) out.texts(L::PARSES, k, parses);
    if (texts) out.texts(L::TEXTS, k, texts);
    return out.send();
}

// Sends a stored message again on this connection. `stored` must have `available` readable bytes;
// its own length field decides how many are used, and the bytes behind it are ignored.
// SM_RC_EINVAL when the two do not agree.
int spch_recognized_dummy(int connection, const void* stored, long long available)
{
    if (!get_tconn_ptr(connection)) return SM_RC_EBADHANDLES;
    int32_t length = 0;
    if (!stored || available < SPCH_MSG_DATA_START) return SM_RC_EINVAL;
    // The length is copied out byte by byte because the stored bytes need not be aligned for an
    // int32.
    std::memcpy(&length, static_cast<const char*>(stored) + offsetof(_SPCH_MSG, length),
                sizeof(length));
    // The lower bound keeps the data area size below from becoming negative, the upper one keeps
    // the copy within the stored bytes.
    if (length < SPCH_MSG_DATA_START || length > available) return SM_RC_EINVAL;
    Outgoing out;
    // The header is the stored one: the type given here is overwritten.
    int result = out.start(connection, length - SPCH_MSG_DATA_START, SM_RECOGNIZED_PHRASE, 0, 0);
    if (result != 0) return result;
    // The copy fills the new message exactly, since start() was given the length without the
    // header and body part. Header fields set by start() are lost, so the appid of the receiving
    // connection is put back afterwards; the others stay as stored.
    std::memcpy(out.message(), stored, static_cast<size_t>(length));
    out.message()->appid = out.record()->appid;
    return out.send();
}

// An internal message: it goes through post_internal to the mailbox, not to the client, and a
// failed post is reported to the caller, unlike a failed reply.
int spch_alert_msg(int connection, int utterance, int labels, int flags)
{
    using L = SmAlertMsg;
    return post_internal(connection, L::TYPE, [&](_SPCH_MSG* message) {
        spch_set_body_int32(message, L::UTTNO, utterance);
        spch_set_body_int32(message, L::LABELS_WRITTEN, labels);
        spch_set_body_int32(message, L::FLAGS, flags);
    });
}

int spch_audio_condition_msg(int connection)
{
    return post_internal(connection, SM_AUDIO_CONDITION_MSG, [](_SPCH_MSG*) {});
}

// The request's return code travels in the body, as the plain header of internal messages is built
// without one.
int spch_event_synch_msg(int connection, const char* request_id, int rc, int event_id, int options)
{
    using L = SmEventSynchMsg;
    return post_internal(connection, L::TYPE, [&](_SPCH_MSG* message) {
        if (request_id) {
            // At most REQUEST_ID_SIZE - 1 bytes are taken, and strnlen does not read beyond that.
            // No NUL is written here: the end of the text relies on the body bytes being zero
            // beforehand.
            size_t length = strnlen(request_id, L::REQUEST_ID_SIZE - 1);
            std::memcpy(reinterpret_cast<char*>(message) + L::REQUEST_ID, request_id, length);
        }
        spch_set_body_int32(message, L::RC, rc);
        spch_set_body_int32(message, L::EVENT_ID, event_id);
        spch_set_body_int32(message, L::OPTIONS, options);
    });
}

int spch_start_iteration_msg(int connection, int time)
{
    using L = SmStartIterationMsg;
    return post_internal(connection, L::TYPE,
                         [&](_SPCH_MSG* message) { spch_set_body_int32(message, L::TIME, time); });
}

// Differs from spch_start_iteration_msg in the message type and its layout only.
int spch_start_iteration_msg_kado(int connection, int time)
{
    using L = SmStartIterationMsgKado;
    return post_internal(connection, L::TYPE,
                         [&](_SPCH_MSG* message) { spch_set_body_int32(message, L::TIME, time); });
}

// Hands a received message through to *out and logs it as received; the mark is 1 here and 0 in
// Outgoing::send. Nothing is copied or freed, so ownership stays as it was. A bad slot leaves *out
// unchanged.
int spch_recv_api_msg(int connection, _SPCH_MSG** out, _SPCH_MSG* message)
{
    _SPCH_CONN_INFO* record = get_tconn_ptr(connection);
    if (!record) return SM_RC_EBADHANDLES;
    if (out) *out = message;
    if (message && spch_api_log_on()) log_api_message(record, message, 1);
    return 0;
}

// Answers a request that was not carried out with the reply type belonging to it, so that a
// waiting client is released. Only the return code is filled in, no body field. A request without
// a reply type gives SM_RC_EINVAL and sends nothing.
int spch_refusal_reply(int connection, int request, short rc, short synch)
{
    int type = sm_reply_type(request);
    if (type < 0) return SM_RC_EINVAL;
    Outgoing out;
    int result = out.start(connection, 0, type, rc, synch);
    if (result != 0) return result;
    return out.send();
}

// The answer to an attach. It uses the plain header, so the verdict is the accept byte in the body
// rather than a return code. Synch 1 is fixed, because the attaching client waits for it as a
// synchronous reply. A server name too long for a message gives SM_RC_ENOMEM, not a bare header.
int spch_client_reply(int connection, char accept, const char* server_name, int32_t handle)
{
    using L = SmRouter;
    char host[257];
    get_this_hostname(host, sizeof(host));
    Outgoing out;
    int result = out.start(connection, text_length(host) + text_length(server_name) + 2, L::TYPE, 0,
                           1, false);
    if (result != 0) return result;
    reinterpret_cast<unsigned char*>(out.message())[L::ACCEPT] = static_cast<unsigned char>(accept);
    out.i32(L::HANDLE, handle);
    out.text(L::HOST, host);
    out.text(L::APP, server_name);
    return out.send();
}

}  // extern "C"
