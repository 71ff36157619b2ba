// The connection table, message sending and the message catalogue.
#include "spchqdpi.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "nlsfunc.h"
#include "smmsg.h"
#include "spchmutex.h"
#include "spchqlog.h"
#include "spchsock.h"
#include "wsi.h"

extern "C" {

// Keeps a table of connection records indexed by slot number, and builds, sends and frees the
// protocol messages that go out on them. A slot comes from spch_init_connect or spch_create_client
// and is resolved through get_tconn_ptr. The reply and notification functions add up the room for
// their texts and arrays, start an Outgoing, fill its body fields and data area, and send it on
// the record's read socket. Internal messages go through post_internal and spch_put_msg to the
// write socket instead. The table, the message names and the init flag are process-wide state.
const char* message_names[SM_MESSAGE_TYPES];
int api_init = 0;
_SPCH_CONN_INFO* tconn_info[SPCH_MAX_CONNECTIONS];

// Fills the name table, which is indexed by message type, and sets api_init, which
// spch_init_connect and spch_create_client test so that the table is filled on first use. Types
// without an assignment stay null, so a reader must test the name before printing it. A reply's
// number is not at one fixed distance from its request: SM_SET has 3 and 53, but SM_NEW_CONTEXT
// has 18 and 70.
void spchapi_init(void)
{
    for (const char*& name : message_names)
        name = nullptr;
    message_names[0] = "SM_ROUTER";
    message_names[1] = "SM_SERVER";
    message_names[2] = "SM_CLIENT";
    message_names[3] = "SM_SET";
    message_names[4] = "SM_QUERY";
    message_names[9] = "SM_INIT_RECOGNIZER";
    message_names[10] = "SM_DEFINE_VOCABULARY";
    message_names[11] = "SM_MIC_ON";
    message_names[12] = "SM_MIC_OFF";
    message_names[13] = "SM_RECOGNIZE_NEXT_WORD";
    message_names[18] = "SM_NEW_CONTEXT";
    message_names[19] = "SM_EVENT_NOTIFY";
    message_names[28] = "SM_DEFINE_VOCAB";
    message_names[32] = "SM_ENABLE_VOCAB";
    message_names[33] = "SM_DISABLE_VOCAB";
    message_names[34] = "SM_UNDEFINE_VOCAB";
    message_names[35] = "SM_QUERY_VOCABS";
    message_names[36] = "SM_QUERY_ENABLED_VOCABS";
    message_names[41] = "SM_TERMINATE_RECOGNIZER";
    message_names[42] = "SM_INIT_ENROLLMENT";
    message_names[43] = "SM_TERMINATE_ENROLLMENT";
    message_names[44] = "SM_INIT_DATABASE";
    message_names[45] = "SM_TERMINATE_DATABASE";
    message_names[53] = "SM_SET_REPLY";
    message_names[54] = "SM_QUERY_REPLY";
    message_names[59] = "SM_INIT_RECOGNIZER_REPLY";
    message_names[60] = "SM_DEFINE_VOCABULARY_REPLY";
    message_names[61] = "SM_MIC_ON_REPLY";
    message_names[62] = "SM_MIC_OFF_REPLY";
    message_names[65] = "SM_RECOGNIZE_NEXT_WORD_REPLY";
    message_names[70] = "SM_NEW_CONTEXT_REPLY";
    message_names[71] = "SM_EVENT_NOTIFY_REPLY";
    message_names[80] = "SM_DEFINE_VOCAB_REPLY";
    message_names[84] = "SM_ENABLE_VOCAB_REPLY";
    message_names[85] = "SM_DISABLE_VOCAB_REPLY";
    message_names[86] = "SM_UNDEFINE_VOCAB_REPLY";
    message_names[87] = "SM_QUERY_VOCABS_REPLY";
    message_names[88] = "SM_QUERY_ENABLED_VOCABS_REPLY";
    message_names[93] = "SM_TERMINATE_RECOGNIZER_REPLY";
    message_names[94] = "SM_INIT_ENROLLMENT_REPLY";
    message_names[95] = "SM_TERMINATE_ENROLLMENT_REPLY";
    message_names[96] = "SM_INIT_DATABASE_REPLY";
    message_names[97] = "SM_TERMINATE_DATABASE_REPLY";
    message_names[105] = "SM_RECOGNIZED_TEXT";
    message_names[106] = "SM_RECOGNIZED_WORD";
    message_names[107] = "SM_UTTERANCE_COMPLETED";
    message_names[112] = "SM_EVENT_SYNCH";
    message_names[113] = "SM_REPORT_ENGINE_ERROR";
    message_names[114] = "SM_FOCUS_LOST";
    message_names[115] = "SM_FOCUS_GRANTED";
    message_names[117] = "SM_AUDIO_LEVEL";
    message_names[118] = "SM_COMMAND_WORD";
    message_names[119] = "SM_MIC_STATE";
    message_names[120] = "SM_FOCUS_STATE";
    message_names[121] = "SM_ENGINE_STATE";
    message_names[126] = "SM_CLIENT_DETACH";
    message_names[133] = "SM_SET_UTTERANCE_NUMBER";
    message_names[141] = "SM_SET_UTTERANCE_NUMBER_REPLY";
    message_names[143] = "SM_DEFINE_GRAMMAR";
    message_names[144] = "SM_SET_DIRECTORY";
    message_names[145] = "SM_SET_VOCABS";
    message_names[146] = "SM_BIND_VOCAB";
    message_names[147] = "SM_BIND_VOCAB_REPLY";
    message_names[150] = "SM_DEFINE_GRAMMAR_REPLY";
    message_names[151] = "SM_SET_DIRECTORY_REPLY";
    message_names[152] = "SM_SET_VOCABS_REPLY";
    message_names[153] = "SM_SET_VOCAB_PARAMS";
    message_names[154] = "SM_SET_VOCAB_PARAMS_REPLY";
    message_names[155] = "SM_LOAD_LANGUAGE";
    message_names[156] = "SM_LOAD_LANGUAGE_REPLY";
    message_names[175] = "SM_RECOGNIZED_PHRASE";
    message_names[178] = "SM_SET_BINARY";
    message_names[179] = "SM_SET_BINARY_REPLY";
    message_names[180] = "SM_QUERY_BINARY";
    message_names[181] = "SM_QUERY_BINARY_REPLY";
    message_names[204] = "SM_AUDIO_ECHO";
    message_names[205] = "SM_PHONETICS";
    message_names[212] = "SM_RECOGNIZED_EVENT";
    message_names[213] = "SM_ALERT_MSG";
    message_names[214] = "SM_AUDIO_CONDITION_MSG";
    message_names[215] = "SM_EVENT_SYNCH_MSG";
    message_names[220] = "SM_START_ITERATION_MSG";
    api_init = 1;
}

}  // extern "C"

namespace {

// The engine's host text in the attach reply.
const char THIS_HOST[] = "KADOHOST";
const int NAME_BUFFER = 257;

// Scans from 0, so a freed slot is handed out again before higher ones: with 0 and 2 in use the
// result is 1. A slot number must therefore not be used after its connection ended, since it may
// by then name another one. Nothing is reserved until the caller stores its record.
int lowest_free_slot()
{
    for (int slot = 0; slot < SPCH_MAX_CONNECTIONS; ++slot)
        if (!tconn_info[slot]) return slot;
    return -1;
}

// Sockets start at -1 because 0 is a valid descriptor and close_socket takes -1 for no socket.
// Everything else is zero, so client is 0, both name buffers are null and no mutex is created yet.
_SPCH_CONN_INFO* new_record()
{
    _SPCH_CONN_INFO* record = new (std::nothrow) _SPCH_CONN_INFO;
    if (!record) return nullptr;
    std::memset(static_cast<void*>(record), 0, sizeof(*record));
    record->notify_read_socket = -1;
    record->notify_write_socket = -1;
    record->write_socket = -1;
    record->read_socket = -1;
    return record;
}

// Frees the memory of the record alone: sockets, messages and mutexes must be dealt with before,
// and the caller clears the table entry. A record whose name buffers are null can be passed, as
// delete[] accepts null.
void delete_record(_SPCH_CONN_INFO* record)
{
    if (!record) return;
    delete[] record->host_name;
    delete[] record->server_application;
    delete record;
}

// Takes the field by reference and leaves -1 in it, so a second call on the same field does
// nothing.
void close_socket(int32_t& socket)
{
    if (socket != -1) spch_socket_close(socket);
    socket = -1;
}

// Gives up the record's reference and clears the field, so that the record no longer points at a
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
    // The small query and set functions share this slot check. Several of the query functions
    // clear the caller's result first, so that a bad slot leaves 0 there; spch_navigator_flag,
    // spch_query_connection_id and spch_query_codepage leave it unchanged.
    _SPCH_CONN_INFO* record = get_tconn_ptr(slot);
    if (!record) return SM_RC_EBADHANDLES;
    use(*record);
    return 0;
}

}  // namespace

extern "C" {

// Null for a number outside the table as well as for an empty slot, so callers need one test for
// both. The pointer is valid until spch_remove_client or spch_term_connect deletes the record.
_SPCH_CONN_INFO* get_tconn_ptr(int slot)
{
    if (slot < 0 || slot >= SPCH_MAX_CONNECTIONS) return nullptr;
    return tconn_info[slot];
}

// Returns a slot number from 0 up, or a negative code. The record enters the table as the last
// step, so a failed allocation leaves the slot free. The name is cut to 255 bytes, and a null name
// leaves it empty.
int spch_init_connect(const char* name)
{
    if (!api_init) spchapi_init();
    int slot = lowest_free_slot();
    if (slot < 0) return SM_RC_ENOHANDLES;
    _SPCH_CONN_INFO* record = new_record();
    if (!record) return SM_RC_ENOMEM;
    // The trailing () zeroes the buffer, so both names read as empty strings until something is
    // written to them.
    record->host_name = new (std::nothrow) char[NAME_BUFFER]();
    record->server_application = new (std::nothrow) char[NAME_BUFFER]();
    if (!record->host_name || !record->server_application) {
        delete_record(record);
        return SM_RC_ENOMEM;
    }
    if (name) {
        std::strncpy(record->name, name, sizeof(record->name) - 1);
        record->name[sizeof(record->name) - 1] = '\0';
    }
    tconn_info[slot] = record;
    return slot;
}

// The given slot only has to be in use; nothing is copied from it to the new record. The new
// record gets a send mutex but no name buffers. spch_remove_client is the counterpart that
// destroys this mutex.
int spch_create_client(int slot)
{
    if (!api_init) spchapi_init();
    if (!get_tconn_ptr(slot)) return SM_RC_EBADHANDLES;
    int client = lowest_free_slot();
    if (client < 0) return SM_RC_ENOHANDLES;
    _SPCH_CONN_INFO* record = new_record();
    if (!record) return SM_RC_ENOMEM;
    if (spch_mutex_create(&record->send_mutex, nullptr) != 0) {
        delete_record(record);
        return SM_RC_CREATE_MUTEX_SEM_FAILED;
    }
    tconn_info[client] = record;
    return client;
}

int spch_remove_client(int slot)
{
    _SPCH_CONN_INFO* record = get_tconn_ptr(slot);
    if (!record) return SM_RC_EBADHANDLES;
    spch_mutex_uncreate(&record->send_mutex);
    delete_record(record);
    tconn_info[slot] = nullptr;
    return 0;
}

// Ends the connection on one of two paths. With client 0 the current reply is released and the
// notify and write sockets are closed. With client set, three mutexes, the reply mutex and the
// reply condition are destroyed too, so such a record must have had all of them initialised.
// Either way the record is deleted and its slot becomes free for reuse.
int spch_term_connect(int slot, int detach)
{
    _SPCH_CONN_INFO* record = get_tconn_ptr(slot);
    if (!record) return SM_RC_EBADHANDLES;
    if (!record->client) {
        release(record->current_reply);
        close_socket(record->notify_read_socket);
        close_socket(record->notify_write_socket);
        close_socket(record->write_socket);
    } else {
        if (detach && record->write_socket != -1) {
            record->terminating = 1;
            _SPCH_MSG* message = make_spch_msg_with_data_area(0);
            if (message) {
                build_spch_msg_hdr(message, record, SM_CLIENT_DETACH, SPCH_MSG_DATA_START, 1);
                // Mode -1 keeps the synch mutex after writing a request with synch 1, and
                // spch_put_msg frees the message, so nothing here touches it afterwards.
                spch_put_msg(record, message, -1);
            }
        }
        // The messages are released under the list mutex, which is given back before it is
        // destroyed below, since a locked mutex must not be destroyed.
        spch_mutex_wait(&record->list_mutex);
        release(record->current_reply);
        release(record->async_queue);
        release(record->saved_replies);
        spch_mutex_clear(&record->list_mutex);
        close_socket(record->notify_read_socket);
        close_socket(record->notify_write_socket);
        if (detach) {
            // The reply to the detach request is not awaited here: the
            // synch mutex the request holds is given back.
            spch_mutex_clear(&record->synch_mutex);
            record->terminating = 0;
        }
        spch_mutex_uncreate(&record->synch_mutex);
        spch_mutex_uncreate(&record->list_mutex);
        spch_mutex_uncreate(&record->send_mutex);
        pthread_mutex_destroy(&record->reply_mutex);
        pthread_cond_destroy(&record->reply_cond);
    }
    delete_record(record);
    tconn_info[slot] = nullptr;
    return 0;
}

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

// A level other than 0 needs a stream; without one logging is switched off and -11 comes back, the
// same code as for a bad slot. The stream is stored but closed neither here nor in delete_record,
// so it stays the caller's and must remain open while the level is set.
int spch_set_api_logging(int slot, int level, FILE* stream)
{
    _SPCH_CONN_INFO* record = get_tconn_ptr(slot);
    if (!record) return SM_RC_EBADHANDLES;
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

// The record keeps the number as given, while vt_set_cp changes the code page of the whole
// process, so the latest call decides for every connection. A client record set to 850 makes the
// process use 1252 but still stores 850, the value that turns on its string conversion. With 0 the
// process page comes from the environment. An unknown page is not reported: the result is 0 for
// any valid slot.
int spch_set_codepage(int slot, int codepage)
{
    return with_record(slot, [codepage](_SPCH_CONN_INFO& r) {
        r.codepage = codepage;
        vt_set_cp(r.client && codepage == 850 ? 1252 : codepage);
    });
}

int spch_query_comm_handle(int slot, int* handle)
{
    if (handle) *handle = 0;
    return with_record(slot, [handle](_SPCH_CONN_INFO& r) {
        if (handle) *handle = r.notify_read_socket;
    });
}

// Copies at most size - 1 bytes and sets the last byte itself, because strncpy writes no NUL when
// the text fills the space: size 4 and "server" give "ser". A record from spch_create_client has
// no name buffer and gives an empty text. A null buffer or a size below 1 is left alone, with
// result 0.
int spch_query_server_application(int slot, char* buffer, int size)
{
    return with_record(slot, [buffer, size](_SPCH_CONN_INFO& r) {
        if (!buffer || size <= 0) return;
        const char* text = r.server_application ? r.server_application : "";
        std::strncpy(buffer, text, static_cast<size_t>(size) - 1);
        buffer[size - 1] = '\0';
    });
}

int spch_query_comm(void) { return 3; }

// Writes a message and then frees it, so the caller must not use it after a result of 0. Mode 0
// writes to the read socket, mode 1 to the write socket without locking, and mode -1 to the write
// socket under the send and synch mutexes. Any other mode is refused before anything is done, and
// the message stays with the caller. A failed write gives SM_RC_ENOCONN.
int spch_put_msg(_SPCH_CONN_INFO* record, _SPCH_MSG* message, int mode)
{
    if (mode != 0 && mode != -1 && mode != 1) return SM_RC_ENOCONN;
    if (!record) {
        spch_free_msg(message);
        return SM_RC_ENOCONN;
    }
    if (message) spch_log_rovuv_message(record, message, 1);
    int written = -1;
    if (mode == 0) {
        written = spch_engine_write(record, message);
    } else if (mode == 1) {
        written = spch_socket_write(record->write_socket, message, 0);
    } else {
        // The send mutex is taken before the synch mutex; code that needs both must keep this
        // order or two senders can deadlock. When the second wait fails, the first mutex is given
        // back.
        if (spch_mutex_wait(&record->send_mutex) != 0) return SM_RC_ATTACH_MUTEX_SEM_FAILED;
        if (spch_mutex_wait(&record->synch_mutex) != 0) {
            spch_mutex_clear(&record->send_mutex);
            return SM_RC_ATTACH_MUTEX_SEM_FAILED;
        }
        bool synch = message && message->synch != 0;
        written = spch_socket_write(record->write_socket, message, 0);
        int rc = 0;
        // A written message with synch 1 leaves the synch mutex held for its reply, so the next
        // sender in mode -1 waits. After a failed write, or for a message without synch, there is
        // no reply to wait for and the mutex is cleared here.
        if ((written != 0 || !synch) && spch_mutex_clear(&record->synch_mutex) != 0)
            rc = SM_RC_ATTACH_MUTEX_SEM_FAILED;
        if (spch_mutex_clear(&record->send_mutex) != 0) rc = SM_RC_ATTACH_MUTEX_SEM_FAILED;
        if (rc != 0) return rc;
    }
    spch_free_msg(message);
    return written == 0 ? 0 : SM_RC_ENOCONN;
}

// Gives the fixed text above, not the name of the machine, cut to size - 1 bytes. The result is 0
// in every case, also when nothing is written.
int get_this_hostname(char* buffer, int size)
{
    if (!buffer) return 0;
    if (size <= 0) return 0;
    std::strncpy(buffer, THIS_HOST, static_cast<size_t>(size) - 1);
    buffer[size - 1] = '\0';
    return 0;
}

// Searches with vt_strchr so that a trail byte with the value of a backslash is left alone;
// replacing it would turn the character into another. In code page 932 the bytes 0x95 0x5C are one
// character and stay as they are.
int chdirsep(char* path)
{
    if (!path) return 0;
    for (char* at = vt_strchr(path, '\\'); at; at = vt_strchr(at + 1, '\\'))
        *at = '/';
    return 0;
}

// Engine-side messages go out on the record's read socket, whereas modes 1 and -1 of spch_put_msg
// use the write socket. The message is not freed here; spch_put_msg and Outgoing::send do that.
int spch_engine_write(_SPCH_CONN_INFO* record, _SPCH_MSG* message)
{
    if (!record || !message) return -1;
    return spch_socket_write(record->read_socket, message, 0);
}

}  // extern "C"

namespace {

// Counts and lengths as the wire can carry them (int16).
int bounded(int count)
{
    // A count of -5 becomes 0 and one of 40000 becomes 32767. Callers bound the count before they
    // compute the size, so that the size, the copied entries and the count sent agree.
    if (count < 0) return 0;
    return count > 32767 ? 32767 : count;
}

// The length without the NUL, 0 for null; the size sums add 1 per text because a null text is sent
// as an empty one. The 64-bit result keeps the sums from overflowing int before Outgoing::start
// checks them.
long long text_length(const char* text)
{
    return text ? static_cast<long long>(std::strlen(text)) : 0;
}

// The array may be null when count is 0, as the loop then reads nothing. The texts "ab" and null
// need 3 + 1 = 4 bytes.
long long texts_length(int count, const char* const* texts)
{
    long long total = 0;
    for (int i = 0; i < count; ++i)
        total += text_length(texts[i]) + 1;
    return total;
}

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
    // A null table with count 3 gives 3, one NUL for each empty text that Outgoing::texts makes.
    return texts ? texts_length(count, texts) : count;
}

// Bytes of the two texts of each word (with their NULs).
long long word_texts_length(int count, const _SM_WORD* words)
{
    // A spelling "cat" with a null second text adds 3 + 0 + 2 = 5 bytes.
    long long total = 0;
    for (int i = 0; i < count; ++i)
        total += text_length(words[i].spelling) + text_length(words[i].text) + 2;
    return total;
}

// The annotation of a record is not counted, because it is 0 on the wire; the other three texts
// add one NUL each.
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
        // start must have returned 0 before a filler or send is called, since those use record_
        // and message_ without testing them.
        record_ = get_tconn_ptr(connection);
        if (!record_) return SM_RC_EBADHANDLES;
        // The largest size is 16777216 - 116 = 16777100 bytes; a bigger one gives the same code as
        // a failed allocation. The test must come before the cast to int, which could lose the
        // high bits.
        if (size < 0 || size > SPCH_MSG_MAX_LENGTH - SPCH_MSG_DATA_START) return SM_RC_ENOMEM;
        size_ = static_cast<int>(size);
        message_ = make_spch_msg_with_data_area(size_);
        if (!message_) return SM_RC_ENOMEM;
        // The header length is 116 plus the whole requested size, so it also covers spare bytes
        // that the fillers leave unused. A vocabulary name of 3 characters with its NUL gives 120.
        if (with_rc)
            build_spch_msg_hdr_with_rc(message_, record_, rc, type, SPCH_MSG_DATA_START + size_,
                                       synch);
        else
            build_spch_msg_hdr(message_, record_, type, SPCH_MSG_DATA_START + size_, synch);
        return 0;
    }
    // send leaves the pointer null, so this frees a message that was started but not sent, for
    // example when an exception ends the caller.
    ~Outgoing()
    {
        if (message_ && !kept_) spch_free_msg(message_);
    }
    Outgoing() = default;
    // Two copies would both free the same message, so copying is ruled out.
    Outgoing(const Outgoing&) = delete;
    Outgoing& operator=(const Outgoing&) = delete;

    _SPCH_MSG* message() { return message_; }
    const _SPCH_CONN_INFO* record() const { return record_; }
    // Offsets count from the start of the message, so the first body field is at 40. The value is
    // cut to 16 bits, which is why counts pass through bounded first.
    void i16(int offset, int value)
    {
        spch_set_body_int16(message_, offset, static_cast<int16_t>(value));
    }
    void i32(int offset, int32_t value) { spch_set_body_int32(message_, offset, value); }
    void u32(int offset, uint32_t value) { i32(offset, static_cast<int32_t>(value)); }
    // Puts the text at the cursor and its reference into the body field. All data-area items share
    // the cursor used_, so the order of the calls decides the layout of the data area, while the
    // body offsets are fixed.
    void text(int offset, const char* value)
    {
        i32(offset, spch_copy_string(record_, message_, value, used_));
    }
    // A text written but not referenced from the body.
    void loose_text(const char* value) { spch_copy_string(record_, message_, value, used_); }
    // Differs from text in that spch_copy_name is not given the connection record, and so is not
    // told the connection's code page.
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
        // A table that does not fit is sent as reference 0, which no item can have because
        // references start at 116.
        if (table == 0) return i32(offset, 0);
        // Each entry took 5 bytes, a 4-byte offset and a NUL that is there already, so only the
        // offsets are put. With count 3 and the table at 116 they are 128, 129 and 130.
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
    // The void pointer lets callers pass signed and unsigned 32-bit arrays alike.
    void longs(int offset, int count, const void* values)
    {
        if (values || count == 0)
            i32(offset,
                spch_copy_long_array(message_, count, static_cast<const int32_t*>(values), used_));
        else
            i32(offset, reserve(4LL * count, true));
    }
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
        int32_t array = reserve(8LL * count, true);
        // Only the kind is put: the second half of the 8 bytes is 0 already and serves as the
        // value.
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
        // No body field refers to these two texts, but they take 2 bytes that the caller's size
        // must include.
        if (!word) {
            loose_text(nullptr);
            loose_text(nullptr);
            return;
        }
        i32(offset, word->tag);
        i32(offset + 4, word->value);
        i16(offset + 8, word->score);
        // The sizes come from the texts, not from the caller's size fields: "cat" gives 4, a null
        // spelling 1.
        i16(offset + 10, static_cast<int>(text_length(word->spelling) + 1));
        text(offset + 12, word->spelling);
        i16(offset + 16, static_cast<int>(text_length(word->text) + 1));
        i16(offset + 18, word->reserved);
        text(offset + 20, word->text);
    }
    // The message is not freed after sending: its new owner frees it.
    void keep() { kept_ = true; }
    // Logs the message as sent, writes it on the connection's read socket,
    // frees it unless kept and reports a failed write; 0.
    int send()
    {
        if (spch_api_log_on()) log_api_message(record_, message_, 0);
        int written = spch_engine_write(record_, message_);
        // Copied at once, because freeing the message may change errno before the error is logged.
        int error = errno;
        if (!kept_) spch_free_msg(message_);
        // Cleared so that the destructor does not free the message again.
        message_ = nullptr;
        if (written < 0) log_socket_send_error(record_, -1, error);
        return 0;
    }

private:
    // Room for `bytes` zero bytes at the cursor (aligned to 4 when asked);
    // the item's reference, or 0 when it does not fit.
    int32_t reserve(long long bytes, bool aligned)
    {
        // Rounds the cursor up to a multiple of 4: from 5 the item starts at 8. As the data area
        // begins at 116, a multiple of 4 too, the item is aligned within the message. A refused
        // request leaves the cursor where it was.
        int start = aligned ? (used_ + 3) & ~3 : used_;
        if (bytes < 0 || start + bytes > size_) return 0;
        used_ = start + static_cast<int>(bytes);
        return SPCH_MSG_DATA_START + start;
    }
    void put(int32_t position, int32_t value)
    {
        // memcpy keeps the write independent of the alignment of the position.
        std::memcpy(reinterpret_cast<char*>(message_) + position, &value, 4);
    }

    _SPCH_CONN_INFO* record_ = nullptr;
    _SPCH_MSG* message_ = nullptr;
    // Bytes of the data area in use, counted from byte 116 of the message.
    int used_ = 0;
    int size_ = 0;
    bool kept_ = false;
};

// A reply whose body holds at most fixed values and no data-area item.
template <typename Fill>
int fixed_reply(int connection, int type, short rc, short synch, Fill fill)
{
    // Size 0 makes a message of exactly 116 bytes, so fill may set body fields but has no room for
    // a text or array.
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

int vocab_name_reply(int connection, int type, short rc, const char* vocab, short synch)
{
    Outgoing out;
    // The 1 is for the NUL, which a null name needs as well.
    int result = out.start(connection, text_length(vocab) + 1, type, rc, synch);
    if (result != 0) return result;
    out.text(40, vocab);
    return out.send();
}

int vocab_list_reply(int connection, int type, short rc, int count, const char* const* vocabs,
                     bool with_codepage, unsigned codepage, short synch)
{
    // A null list becomes an empty one, which keeps texts_length from reading it. For "ab" and
    // "cde" the size is 8 for the offsets, 3 to spare for alignment and 3 + 4 for the texts, 18 in
    // all.
    count = vocabs ? bounded(count) : 0;
    Outgoing out;
    int result =
        out.start(connection, 4LL * count + 3 + texts_length(count, vocabs), type, rc, synch);
    if (result != 0) return result;
    out.i16(40, count);
    out.texts(44, count, vocabs);
    if (with_codepage) out.u32(48, codepage);
    return out.send();
}

int binary_reply(int connection, int type, short rc, short item, int length, const void* value,
                 short synch)
{
    // The length travels as an int16, so of a value of 40000 bytes the first 32767 are sent. A
    // null value is sent with length 0.
    length = value ? bounded(length) : 0;
    Outgoing out;
    int result = out.start(connection, length, type, rc, synch);
    if (result != 0) return result;
    out.i16(40, item);
    out.i16(42, length);
    out.bytes(44, length, value);
    return out.send();
}

// A notification whose body is two words at 40 and 44.
int two_word_notification(int connection, int type, short rc, uint32_t first, uint32_t second)
{
    return fixed_reply(connection, type, rc, 0, [&](Outgoing& out) {
        out.u32(40, first);
        out.u32(44, second);
    });
}

// Applied after bounded by spch_define_vocab_reply and spch_define_grammar_reply;
// spch_define_vocabulary_reply goes up to 32767 words.
const int MAX_DEFINED_WORDS = 2000;

// Posts an internal message with the body `fill` writes on the mailbox.
template <typename Fill>
int post_internal(int connection, int type, Fill fill)
{
    // The header gets synch 1, but mode 1 of spch_put_msg does not look at it and takes no mutex.
    // That call also frees the message, so fill is the last place that may change it.
    _SPCH_CONN_INFO* record = get_tconn_ptr(connection);
    if (!record) return SM_RC_EBADHANDLES;
    _SPCH_MSG* message = make_spch_msg_with_data_area(0);
    if (!message) return SM_RC_ENOMEM;
    build_spch_msg_hdr(message, record, type, SPCH_MSG_DATA_START, 1);
    fill(message);
    return spch_put_msg(record, message, 1);
}

const int REQUEST_ID_OFFSET = 40;
// The field covers bytes 40 to 103, NUL included; the next field of that message starts at 104.
const int REQUEST_ID_SIZE = 64;

}  // namespace

extern "C" {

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
    return fixed_reply(connection, SM_TERMINATE_ENROLLMENT_REPLY, rc, synch, [&](Outgoing& out) {
        out.i32(40, required_space);
        out.i32(44, free_space);
    });
}

int spch_terminate_database_reply(int connection, short rc, short synch)
{
    return empty_reply(connection, SM_TERMINATE_DATABASE_REPLY, rc, synch);
}

int spch_set_utterance_number_reply(int connection, short rc, int utterance, short synch)
{
    return fixed_reply(connection, SM_SET_UTTERANCE_NUMBER_REPLY, rc, synch,
                       [&](Outgoing& out) { out.i32(40, utterance); });
}

// The item is an int16 at 40 and the value an int32 at 44. Bytes 42 and 43 stay unused here, while
// binary_reply keeps its length there.
int spch_set_reply(int connection, short rc, short item, int value, short synch)
{
    return fixed_reply(connection, SM_SET_REPLY, rc, synch, [&](Outgoing& out) {
        out.i16(40, item);
        out.i32(44, value);
    });
}

int spch_query_reply(int connection, short rc, short item, int value, short synch)
{
    return fixed_reply(connection, SM_QUERY_REPLY, rc, synch, [&](Outgoing& out) {
        out.i16(40, item);
        out.i32(44, value);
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
    return fixed_reply(connection, SM_MIC_ON_REPLY, rc, synch,
                       [&](Outgoing& out) { out.i32(40, utterance); });
}

int spch_mic_off_reply(int connection, short rc, short synch)
{
    return empty_reply(connection, SM_MIC_OFF_REPLY, rc, synch);
}

int spch_event_notify_reply(int connection, short rc, int event_id, unsigned time, unsigned flags,
                            short synch)
{
    return fixed_reply(connection, SM_EVENT_NOTIFY_REPLY, rc, synch, [&](Outgoing& out) {
        out.i32(40, event_id);
        out.u32(44, time);
        out.u32(48, flags);
    });
}

// The replies for undefine, enable and disable share one body, the name at 40, and differ in the
// message type alone.
int spch_undefine_vocab_reply(int connection, short rc, const char* vocab, short synch)
{
    return vocab_name_reply(connection, SM_UNDEFINE_VOCAB_REPLY, rc, vocab, synch);
}

int spch_enable_vocab_reply(int connection, short rc, const char* vocab, short synch)
{
    return vocab_name_reply(connection, SM_ENABLE_VOCAB_REPLY, rc, vocab, synch);
}

int spch_disable_vocab_reply(int connection, short rc, const char* vocab, short synch)
{
    return vocab_name_reply(connection, SM_DISABLE_VOCAB_REPLY, rc, vocab, synch);
}

int spch_bind_vocab_reply(int connection, short rc, unsigned flags, const char* vocab,
                          const char* entity, const char* language_model, short synch)
{
    Outgoing out;
    // Three texts need 3 NULs and no padding, since texts are not aligned.
    int result = out.start(
        connection, text_length(vocab) + text_length(entity) + text_length(language_model) + 3,
        SM_BIND_VOCAB_REPLY, rc, synch);
    if (result != 0) return result;
    out.u32(40, flags);
    out.text(44, vocab);
    out.text(48, entity);
    out.text(52, language_model);
    return out.send();
}

int spch_set_vocab_params_reply(int connection, short rc, unsigned flags, const char* vocab,
                                const char* parameters, short synch)
{
    Outgoing out;
    int result = out.start(connection, text_length(vocab) + text_length(parameters) + 3,
                           SM_SET_VOCAB_PARAMS_REPLY, rc, synch);
    if (result != 0) return result;
    out.u32(40, flags);
    out.text(44, vocab);
    out.name(48, parameters);
    return out.send();
}

int spch_set_vocabs_reply(int connection, short rc, int count, const char* const* vocabs,
                          unsigned codepage, short synch)
{
    // Of the three list replies this one alone carries a code page, at 48.
    return vocab_list_reply(connection, SM_SET_VOCABS_REPLY, rc, count, vocabs, true, codepage,
                            synch);
}

int spch_query_vocabs_reply(int connection, short rc, int count, const char* const* vocabs,
                            short synch)
{
    return vocab_list_reply(connection, SM_QUERY_VOCABS_REPLY, rc, count, vocabs, false, 0, synch);
}

int spch_query_enabled_vocabs_reply(int connection, short rc, int count, const char* const* vocabs,
                                    short synch)
{
    return vocab_list_reply(connection, SM_QUERY_ENABLED_VOCABS_REPLY, rc, count, vocabs, false, 0,
                            synch);
}

int spch_load_language_reply(int connection, short rc, const char* user, const char* enrollment,
                             const char* task, unsigned codepage, short synch)
{
    Outgoing out;
    int result =
        out.start(connection, text_length(user) + text_length(enrollment) + text_length(task) + 3,
                  SM_LOAD_LANGUAGE_REPLY, rc, synch);
    if (result != 0) return result;
    out.name(40, user);
    out.name(44, enrollment);
    out.name(48, task);
    out.u32(52, codepage);
    return out.send();
}

int spch_init_recognizer_reply(int connection, short rc, const char* session, const char* language,
                               const char* user, const char* enrollment, const char* task,
                               int lock_override, unsigned codepage, unsigned task_flags,
                               short synch)
{
    Outgoing out;
    // The 5 is for the NULs of the five texts. The session goes through text, which is given the
    // connection record, and the other four through name.
    int result = out.start(connection,
                           text_length(session) + text_length(language) + text_length(user) +
                               text_length(enrollment) + text_length(task) + 5,
                           SM_INIT_RECOGNIZER_REPLY, rc, synch);
    if (result != 0) return result;
    out.text(40, session);
    out.name(44, language);
    out.name(48, user);
    out.name(52, enrollment);
    out.name(56, task);
    out.i32(60, lock_override);
    out.u32(64, codepage);
    out.u32(68, task_flags);
    return out.send();
}

int spch_init_enrollment_reply(int connection, short rc, const char* session, const char* language,
                               const char* enrollment_path, int utterances, int recording_space,
                               int training_space, int free_space, unsigned codepage, short synch)
{
    Outgoing out;
    int result = out.start(
        connection, text_length(session) + text_length(language) + text_length(enrollment_path) + 3,
        SM_INIT_ENROLLMENT_REPLY, rc, synch);
    if (result != 0) return result;
    out.text(40, session);
    out.name(44, language);
    // The path sits at 60, so bytes 48 to 59 are not set in this reply; the layout of
    // spch_init_recognizer_reply, with names at 48, 52 and 56, does not apply.
    out.name(60, enrollment_path);
    out.i32(64, utterances);
    out.i32(68, recording_space);
    out.i32(72, training_space);
    out.i32(76, free_space);
    out.u32(80, codepage);
    return out.send();
}

int spch_init_database_reply(int connection, short rc, const char* user, short synch)
{
    Outgoing out;
    int result = out.start(connection, text_length(user) + 1, SM_INIT_DATABASE_REPLY, rc, synch);
    if (result != 0) return result;
    out.name(40, user);
    return out.send();
}

int spch_set_binary_reply(int connection, short rc, short item, int length, const void* value,
                          short synch)
{
    return binary_reply(connection, SM_SET_BINARY_REPLY, rc, item, length, value, synch);
}

int spch_query_binary_reply(int connection, short rc, short item, int length, const void* value,
                            short synch)
{
    return binary_reply(connection, SM_QUERY_BINARY_REPLY, rc, item, length, value, synch);
}

int spch_define_vocabulary_reply(int connection, short rc, const char* vocab, const char* path,
                                 int options, int count, const _SM_VOCWORD* words, short map_state,
                                 short synch)
{
    count = words ? bounded(count) : 0;
    Outgoing out;
    // A record takes 12 bytes; the 8 is for the NULs of vocab and path and 6 bytes to spare.
    int result = out.start(
        connection,
        12LL * count + text_length(vocab) + text_length(path) + 8 + spellings_length(count, words),
        SM_DEFINE_VOCABULARY_REPLY, rc, synch);
    if (result != 0) return result;
    // The records are written first, while the cursor is 0 and thus aligned, so the array needs no
    // padding before it.
    out.vocwords(56, count, words);
    out.text(40, vocab);
    out.name(44, path);
    out.i32(48, options);
    out.i16(52, count);
    out.i16(60, map_state);
    return out.send();
}

int spch_define_vocab_reply(int connection, short rc, const char* vocab, int count,
                            const _SM_VOCWORD* words, short synch)
{
    count = words ? bounded(count) : 0;
    // A longer list is cut to its first 2000 words without an error; the count sent is the cut
    // one.
    if (count > MAX_DEFINED_WORDS) count = MAX_DEFINED_WORDS;
    Outgoing out;
    int result = out.start(connection,
                           12LL * count + text_length(vocab) + 4 + spellings_length(count, words),
                           SM_DEFINE_VOCAB_REPLY, rc, synch);
    if (result != 0) return result;
    out.vocwords(48, count, words);
    out.text(40, vocab);
    out.i16(44, count);
    return out.send();
}

int spch_define_grammar_reply(int connection, short rc, const char* vocab, const char* path,
                              int count, const _SM_VOCWORD* words, short map_state, short synch)
{
    // Follows spch_define_vocabulary_reply but has no options field, so count, words and map state
    // sit 4 bytes lower, at 48, 52 and 56.
    count = words ? bounded(count) : 0;
    if (count > MAX_DEFINED_WORDS) count = MAX_DEFINED_WORDS;
    Outgoing out;
    int result = out.start(
        connection,
        12LL * count + text_length(vocab) + text_length(path) + 8 + spellings_length(count, words),
        SM_DEFINE_GRAMMAR_REPLY, rc, synch);
    if (result != 0) return result;
    out.vocwords(52, count, words);
    out.text(40, vocab);
    out.name(44, path);
    out.i16(48, count);
    out.i16(56, map_state);
    return out.send();
}

// Notifications: synch 0.

int spch_notify_mic_state(int connection, short rc, unsigned state, unsigned time)
{
    return two_word_notification(connection, SM_MIC_STATE, rc, state, time);
}

int spch_notify_engine_state(int connection, short rc, unsigned state, unsigned time)
{
    return two_word_notification(connection, SM_ENGINE_STATE, rc, state, time);
}

int spch_notify_audio_level(int connection, short rc, short level, unsigned time)
{
    return fixed_reply(connection, SM_AUDIO_LEVEL, rc, 0, [&](Outgoing& out) {
        out.i16(40, level);
        out.u32(44, time);
    });
}

int spch_notify_focus_state(int connection, short rc, unsigned state, const char* application)
{
    Outgoing out;
    int result = out.start(connection, text_length(application) + 1, SM_FOCUS_STATE, rc, 0);
    if (result != 0) return result;
    out.u32(40, state);
    out.text(44, application);
    return out.send();
}

int spch_utterance_completed(int connection, short rc, int utterance)
{
    return fixed_reply(connection, SM_UTTERANCE_COMPLETED, rc, 0,
                       [&](Outgoing& out) { out.i32(40, utterance); });
}

int spch_report_engine_error(int connection, short rc, int mic_state, int severity)
{
    // The casts keep the bits: -1 goes out as 0xFFFFFFFF, which a reader of an int32 sees as -1
    // again.
    return two_word_notification(connection, SM_REPORT_ENGINE_ERROR, rc,
                                 static_cast<uint32_t>(mic_state), static_cast<uint32_t>(severity));
}

int spch_event_synch(int connection, short rc, int event_id, int options)
{
    return two_word_notification(connection, SM_EVENT_SYNCH, rc, static_cast<uint32_t>(event_id),
                                 static_cast<uint32_t>(options));
}

int spch_notify_command_word(int connection, short rc, const _SM_WORD* word,
                             const char* application, unsigned start_time, unsigned end_time)
{
    // With a word there are three texts and 3 NULs. With a null word embedded_word still writes
    // two empty texts and the application needs its NUL, so the 5 leaves 2 bytes over.
    long long size = word ? text_length(word->spelling) + text_length(word->text) + 2 +
                                text_length(application) + 1
                          : text_length(application) + 5;
    Outgoing out;
    int result = out.start(connection, size, SM_COMMAND_WORD, rc, 0);
    if (result != 0) return result;
    out.embedded_word(40, word);
    // The embedded record fills bytes 40 to 63, so the next field is at 64.
    out.text(64, application);
    out.u32(68, start_time);
    out.u32(72, end_time);
    return out.send();
}

int spch_audio_echo(int connection, int count, const int16_t* samples)
{
    // At most 32767 samples, 65534 bytes, go out in one message; a caller with more has to split
    // them.
    count = samples ? bounded(count) : 0;
    Outgoing out;
    int result = out.start(connection, 2LL * count, SM_AUDIO_ECHO, 0, 0);
    if (result != 0) return result;
    out.i32(40, count);
    out.shorts(44, count, samples);
    return out.send();
}

int spch_phonetics(int connection, int count, const int16_t* first, const int16_t* second,
                   const int16_t* third, const int16_t* fourth)
{
    // A null array does not make the count 0, unlike in spch_audio_echo: it is sent as zeros, so
    // the four arrays keep one length. The 8 spare bytes allow for alignment. With count 3 an
    // array takes 6 bytes, and a null one after it is moved on by 2.
    count = bounded(count);
    Outgoing out;
    int result = out.start(connection, 8LL * count + 8, SM_PHONETICS, 0, 0);
    if (result != 0) return result;
    out.i32(40, count);
    out.shorts(44, count, first);
    out.shorts(48, count, second);
    out.shorts(52, count, third);
    out.shorts(56, count, fourth);
    return out.send();
}

int spch_recognized_word(int connection, short rc, const _SM_WORD* word, int alternate_count,
                         const _SM_WORD* alternates, unsigned end_time, unsigned start_time,
                         const char* pronunciation)
{
    alternate_count = alternates ? bounded(alternate_count) : 0;
    // For a null word the 5 covers the two loose texts and the empty pronunciation, with 2 bytes
    // to spare. The 3 after the alternates is room for alignment.
    long long size = 24LL * alternate_count + 3 + word_texts_length(alternate_count, alternates) +
                     (word ? text_length(word->spelling) + text_length(word->text) +
                                 text_length(pronunciation) + 3
                           : 5);
    Outgoing out;
    int result = out.start(connection, size, SM_RECOGNIZED_WORD, rc, 0);
    if (result != 0) return result;
    out.words(68, alternate_count, alternates);
    out.embedded_word(40, word);
    // The size counts the pronunciation only when there is a word, so it must be left out here in
    // the other case.
    out.text(80, word ? pronunciation : nullptr);
    out.i16(64, alternate_count);
    out.u32(72, end_time);
    out.u32(76, start_time);
    return out.send();
}

int spch_recognized_text(int connection, short rc, int firm_count, const _SM_WORD* firm,
                         int infirm_count, const _SM_WORD* infirm, int flags,
                         const uint32_t* end_times, const uint32_t* start_times,
                         const char* const* pronunciations)
{
    firm_count = firm ? bounded(firm_count) : 0;
    infirm_count = infirm ? bounded(infirm_count) : 0;
    // A firm word takes 36 bytes: 24 for the record and 4 each for end time, start time and
    // pronunciation offset. An infirm word has the record alone, 24. The 6 is room for alignment
    // where an array follows texts of odd length.
    long long size =
        36LL * firm_count + 24LL * infirm_count + 6 + word_texts_length(firm_count, firm) +
        table_texts_length(firm_count, pronunciations) + word_texts_length(infirm_count, infirm);
    Outgoing out;
    int result = out.start(connection, size, SM_RECOGNIZED_TEXT, rc, 0);
    if (result != 0) return result;
    out.i16(40, firm_count);
    out.i16(42, infirm_count);
    out.words(44, firm_count, firm);
    out.words(48, infirm_count, infirm);
    out.longs(52, firm_count, end_times);
    out.longs(56, firm_count, start_times);
    out.texts(60, firm_count, pronunciations);
    out.i32(64, flags);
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
    // A null word array makes its count 0, and the arrays that run parallel to it are then empty
    // too. The phrase count does not depend on a pointer: null tables for it are sent as empty
    // texts or zeros.
    int n = words ? bounded(word_count) : 0;
    int k = bounded(phrase_count);
    int m = alternative_words ? bounded(alternative_count) : 0;
    // One entry more than there are phrases, 4 for 3 phrases, but none for 0. Indices that are not
    // null must hold that many values.
    int index_entries = k > 0 ? k + 1 : 0;
    // A word takes 44 bytes: record 24, annotation 8, two times 8 and pronunciation offset 4. An
    // alternative takes 40, the same without the pronunciation offset. A phrase takes 6, a
    // vocabulary offset of 4 and a score of 2.
    long long size = 44LL * n + 7 + text_length(vocab) + word_texts_length(n, words) +
                     table_texts_length(n, pronunciations) + 6LL * k + 4LL * index_entries +
                     40LL * m + table_texts_length(k, alternative_vocabs) +
                     word_texts_length(m, alternative_words) + 12;
    Outgoing out;
    int result = out.start(connection, size, SM_RECOGNIZED_PHRASE, rc, 0);
    if (result != 0) return result;
    out.i16(40, n);
    out.i16(42, score);
    out.words(44, n, words);
    out.i32(48, flags);
    out.annotations(68, n, annotations);
    out.text(52, vocab);
    out.longs(56, n, end_times);
    out.longs(60, n, start_times);
    out.texts(64, n, pronunciations);
    out.i32(72, m);
    out.i32(76, k);
    out.longs(88, index_entries, indices);
    out.words(92, m, alternative_words);
    out.texts(96, k, alternative_vocabs);
    out.longs(100, m, alternative_end_times);
    out.longs(104, m, alternative_start_times);
    out.annotations(108, m, alternative_annotations);
    // The 2-byte scores come last, so they cannot put a 4-byte array after them out of alignment.
    out.shorts(84, k, alternative_scores);
    if (wsi_parms.services & WSI_SERVICE_DUMMY_DATA) {
        try {
            // The message enters the list before keep is called: if push_back throws, send still
            // frees it. Once kept it outlives this call, so the list must not be emptied without
            // freeing its messages.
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
    int k = bounded(phrase_count);
    int m = words ? bounded(word_count) : 0;
    int index_entries = k > 0 ? k + 1 : 0;
    // The 16 bytes per phrase are the score and the offsets of vocabulary, parse and text, 4 each.
    // The offsets are counted even when parses or texts is null, which then leaves room unused.
    long long size = 36LL * m + 4LL * index_entries + 16LL * k + 9 + table_texts_length(k, vocabs) +
                     (texts ? texts_length(k, texts) : 0) + (parses ? texts_length(k, parses) : 0) +
                     event_word_texts_length(m, words);
    Outgoing out;
    int result = out.start(connection, size, SM_RECOGNIZED_EVENT, 0, 0);
    if (result != 0) return result;
    out.i32(44, flags);
    out.i32(48, k);
    out.i32(52, m);
    out.longs(56, k, scores);
    out.texts(60, k, vocabs);
    out.longs(72, index_entries, indices);
    out.event_words(76, m, words);
    // A null parses or texts table leaves its body field without a reference, so a reader can tell
    // it from a table of empty texts; null vocabs are sent as such a table instead.
    if (parses) out.texts(68, k, parses);
    if (texts) out.texts(64, k, texts);
    return out.send();
}

int spch_recognized_dummy(int connection, const void* stored, long long available)
{
    if (!get_tconn_ptr(connection)) return SM_RC_EBADHANDLES;
    int32_t length = 0;
    if (!stored || available < SPCH_MSG_DATA_START) return SM_RC_EINVAL;
    // The length is the int32 at byte 4 of the stored message; memcpy reads it even when stored is
    // not aligned. With available 200 a length of 120 is taken, while 201 or 115 is refused, so
    // the copy below stays within both blocks.
    std::memcpy(&length, static_cast<const char*>(stored) + 4, 4);
    if (length < SPCH_MSG_DATA_START || length > available) return SM_RC_EINVAL;
    Outgoing out;
    // The type and the zeros are placeholders, since the copy replaces the whole header. Only the
    // appid is then set to this connection's own; the other header fields go out as stored.
    int result = out.start(connection, length - SPCH_MSG_DATA_START, 0, 0, 0);
    if (result != 0) return result;
    std::memcpy(out.message(), stored, static_cast<size_t>(length));
    out.message()->appid = out.record()->appid;
    return out.send();
}

int spch_alert_msg(int connection, int utterance, int labels, int flags)
{
    return post_internal(connection, SM_ALERT_MSG, [&](_SPCH_MSG* message) {
        spch_set_body_int32(message, 40, utterance);
        spch_set_body_int32(message, 44, labels);
        spch_set_body_int32(message, 48, flags);
    });
}

int spch_audio_condition_msg(int connection)
{
    return post_internal(connection, SM_AUDIO_CONDITION_MSG, [](_SPCH_MSG*) {});
}

int spch_event_synch_msg(int connection, const char* request_id, int rc, int event_id, int options)
{
    return post_internal(connection, SM_EVENT_SYNCH_MSG, [&](_SPCH_MSG* message) {
        if (request_id) {
            // At most 63 bytes are copied, so that byte 103 is left as the terminator of the
            // field.
            size_t length = strnlen(request_id, REQUEST_ID_SIZE - 1);
            std::memcpy(reinterpret_cast<char*>(message) + REQUEST_ID_OFFSET, request_id, length);
        }
        // These three fields fill bytes 104 to 115, the end of the fixed body.
        spch_set_body_int32(message, 104, rc);
        spch_set_body_int32(message, 108, event_id);
        spch_set_body_int32(message, 112, options);
    });
}

int spch_start_iteration_msg(int connection, int time)
{
    return post_internal(connection, SM_START_ITERATION_MSG,
                         [&](_SPCH_MSG* message) { spch_set_body_int32(message, 40, time); });
}

// Has the same body as spch_start_iteration_msg, the time at 40, under a message type of its own.
int spch_start_iteration_msg_kado(int connection, int time)
{
    return post_internal(connection, SM_START_ITERATION_MSG_KADO,
                         [&](_SPCH_MSG* message) { spch_set_body_int32(message, 40, time); });
}

// Reads no socket: it hands the given message back through out and logs it with 1 as the last
// argument, where Outgoing::send passes 0. Either pointer may be null, and the message is not
// freed here.
int spch_recv_api_msg(int connection, _SPCH_MSG** out, _SPCH_MSG* message)
{
    _SPCH_CONN_INFO* record = get_tconn_ptr(connection);
    if (!record) return SM_RC_EBADHANDLES;
    if (out) *out = message;
    if (message && spch_api_log_on()) log_api_message(record, message, 1);
    return 0;
}

int spch_client_reply(int connection, char accept, const char* server_name, int32_t handle)
{
    char host[257];
    get_this_hostname(host, sizeof(host));
    Outgoing out;
    // The last argument asks for the plain header, with an empty language and the record's handle.
    // The 2 is for the NULs of host and server name.
    int result = out.start(connection, text_length(host) + text_length(server_name) + 2, SM_ROUTER,
                           0, 1, false);
    if (result != 0) return result;
    // Written directly because accept takes a single byte, while the body helpers write 2 or 4.
    reinterpret_cast<unsigned char*>(out.message())[40] = static_cast<unsigned char>(accept);
    out.i32(52, handle);
    out.text(44, host);
    out.text(48, server_name);
    return out.send();
}

}  // extern "C"
