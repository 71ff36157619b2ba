// The connection table of the protocol, message sending and the message
// catalogue.
//
// Every protocol connection has one record in the process-wide table of 64
// slots; the slot number is the connection number of every operation here,
// and -11 (SM_RC_EBADHANDLES) answers a slot number outside 0 to 63 or an
// empty slot.  On the engine side the table holds the mailbox (the engine's
// internal connection to itself) and one slot per attached client.
#ifndef KADO_ENGINE_SPCHQDPI_H
#define KADO_ENGINE_SPCHQDPI_H

#include <cstddef>
#include <cstdio>
#include <vector>

#include "spchacom.h"
#include "spchsock.h"

const int SPCH_MAX_CONNECTIONS = 64;

// The engine side's stream of one connection: the partial message the
// select loop is reading and the bytes of messages written but not yet
// taken by the peer, in the order they were written.  On the client side
// only its reader and input_since are used, by the receiving thread.
struct SpchEngineStream {
    SpchMessageReader input;
    std::vector<char> output;
    size_t output_head = 0;      // first unsent byte of output
    long long output_since = 0;  // last time the peer took bytes, or output began
    bool over_cap = false;       // output was refused: the cap was reached
    bool failed = false;         // a write failed: the peer is gone
    int error = 0;               // the error number of the failed write
    // Internal messages posted on the engine's own connection (its write
    // socket) that the socket has not taken yet.
    std::vector<char> posted;
    size_t posted_head = 0;  // first unsent byte of posted
    // On the client side: when bytes of the partial message last came (the
    // receiving thread bounds the pause between them).
    long long input_since = 0;
};

// Unsent output a connection may hold (8 MiB unless set); a message that
// would wait whole behind it past the cap is refused and the connection is
// marked.  A message whose first bytes the socket took is kept whole, past
// the cap if need be: a peer never receives part of a message.
const size_t SPCH_ENGINE_OUTPUT_CAP = 8 * 1024 * 1024;
size_t spch_engine_output_cap();
void spch_set_engine_output_cap(size_t bytes);

// The stream of a record, made on first use; null without memory.
SpchEngineStream* spch_engine_stream(_SPCH_CONN_INFO* record);
// Bytes written to the record but not yet taken by the peer.
size_t spch_engine_pending(const _SPCH_CONN_INFO* record);
// Writes what the peer takes of the pending output, without waiting.  0,
// or -1 when the write failed (the stream is then marked failed).
int spch_engine_flush(_SPCH_CONN_INFO* record);

// The engine's internal messages (spch_put_msg mode 1) go on its mailbox's
// write socket, whose other end only the engine itself reads: a post never
// waits for room there.  What the socket does not take is kept in order, up
// to the output cap, and sent by spch_mailbox_flush, which the select loop
// calls as it reads the other end.
size_t spch_mailbox_pending(const _SPCH_CONN_INFO* record);
// Writes what the write socket takes of the kept posts, without waiting.
// 0, or -1 when the write failed (the kept posts are then dropped).
int spch_mailbox_flush(_SPCH_CONN_INFO* record);

// Empties a slot of the connection table (the record is the caller's to
// release).  Slots are taken and emptied under one lock, so that the
// threads of a client application may open and end connections at once;
// a record is used only by the one who took its slot.
void spch_empty_slot(int slot);

extern "C" {

// Message names by type number (null for a number without a name); filled
// by spchapi_init, which sets api_init.
extern const char* message_names[SM_MESSAGE_TYPES];
extern int api_init;
void spchapi_init(void);

extern _SPCH_CONN_INFO* tconn_info[SPCH_MAX_CONNECTIONS];

// The record of a slot number 0 to 63 (null for an empty slot), else null.
_SPCH_CONN_INFO* get_tconn_ptr(int slot);

// Takes the lowest free slot for a connection named `name` (at most 255
// characters kept); the four sockets are -1.  The slot, -10 when the table
// is full, -12 without memory.
int spch_init_connect(const char* name);
// Takes a slot for a client attaching through the mailbox `slot`, with its
// send mutex.  The new slot, -11, -10, -12 or -26.
int spch_create_client(int slot);
// Releases a client slot taken by spch_create_client; 0 or -11.
int spch_remove_client(int slot);
// Ends a connection and empties its slot; 0 or -11.  An engine-side
// record keeps its read socket open (the caller closes it).  A client-side
// record with `detach` set first sends SM_CLIENT_DETACH and waits at most
// 10 seconds for the engine to close the connection (spchclient.h).
int spch_term_connect(int slot, int detach);

// Per-connection settings: 0, or -11 for a bad slot (a query then sets its
// result to 0 where noted, else leaves it alone).
int spch_query_WindowSystemEnable(int slot, int* enable);  // result 0
int spch_set_WindowSystemEnable(int slot, int enable);
int spch_navigator_flag(int slot, long* flag);
int spch_set_navigator_flag(int slot, int flag);
int spch_query_api_logging(int slot, int* level);  // result 0
// A level other than 0 needs a stream: without one the level becomes 0
// and -11 is answered.
int spch_set_api_logging(int slot, int level, FILE* stream);
int spch_query_application(int slot, int* appid);  // result 0
int spch_set_application(int slot, int appid);
int spch_query_connection_id(int slot, int* id);
int spch_set_connection_id(int slot, int id);
int spch_query_codepage(int slot, unsigned long* codepage);
// Also makes the code page the process code page; a client-side connection
// set to 850 makes it 1252.
int spch_set_codepage(int slot, int codepage);
int spch_query_comm_handle(int slot, int* handle);  // result 0
// Copies the engine's application text, cut to size - 1 characters (the
// empty text for an engine-side record).
int spch_query_server_application(int slot, char* buffer, int size);
// The kind of transport: always SPCH_COMM_KIND.
const int SPCH_COMM_KIND = 3;
int spch_query_comm(void);

// Sends a message and releases it.  Mode 0 writes on the record's read
// socket; mode -1 (a request whose reply the sender awaits) takes the send
// mutex and the synch mutex and writes on the write socket, keeping the
// synch mutex when the write succeeded and the message's synch flag is
// set; mode 1 writes on the write socket.  0, -3 for a failed write, a
// missing record or another mode (which sends and releases nothing), -27
// when a mutex operation failed (the message is then kept).
int spch_put_msg(_SPCH_CONN_INFO* record, _SPCH_MSG* message, int mode);

// The engine's host text, cut to size - 1 characters; 0.
int get_this_hostname(char* buffer, int size);
// Turns every backslash of the path into "/", never the trail byte of a
// double-byte character; 0.
int chdirsep(char* path);
// The one engine-side write: the whole message on the record's read
// socket (the write of mode 0 of spch_put_msg), without waiting: what the
// socket does not take now is kept, after any output already pending, and
// sent by spch_engine_flush.  0 when the message was written or kept; -1
// for a failed write (a peer that is gone), a message longer than its
// block, or output refused at the cap (errno ENOBUFS; none of its bytes
// went).  The message stays the caller's.
int spch_engine_write(_SPCH_CONN_INFO* record, _SPCH_MSG* message);

// Reply builders: one per reply type.  Each sizes the data area from its
// arguments, makes the message once, fills header (the current session's
// language, the connection's application id, rc, synch), body and data
// area, writes it on the connection's read socket and frees it.  0 once
// the write has been tried (also when it failed), -11 for a connection
// outside 0 to 63 or an empty slot, -12 when no message could be made; in
// both cases nothing is sent.  A null text is sent as an empty one; a null
// table or array as an empty one.  Negative counts and lengths count as 0,
// counts above 32767 as 32767; a null array counts as empty.  The length
// field is 116 plus the computed size, whatever the items take.  A reply
// that would be longer than a peer reads (SPCH_MSG_MAX_LENGTH) is sent as
// its header alone with SM_RC_SERVER_MALLOC_ERROR (61), the synch value
// echoed and an empty body, so that its requester is not left waiting; a
// notification that long is not sent (-12).
int spch_new_context_reply(int connection, short rc, short synch);
int spch_terminate_recognizer_reply(int connection, short rc, short synch);
int spch_terminate_enrollment_reply(int connection, short rc, int required_space, int free_space,
                                    short synch);
int spch_terminate_database_reply(int connection, short rc, short synch);
int spch_set_utterance_number_reply(int connection, short rc, int utterance, short synch);
int spch_set_reply(int connection, short rc, short item, int value, short synch);
int spch_query_reply(int connection, short rc, short item, int value, short synch);
int spch_set_directory_reply(int connection, short rc, short synch);
int spch_recognize_next_word_reply(int connection, short rc, short synch);
int spch_mic_on_reply(int connection, short rc, int utterance, short synch);
int spch_mic_off_reply(int connection, short rc, short synch);
int spch_event_notify_reply(int connection, short rc, int event_id, unsigned time, unsigned flags,
                            short synch);
int spch_undefine_vocab_reply(int connection, short rc, const char* vocab, short synch);
int spch_enable_vocab_reply(int connection, short rc, const char* vocab, short synch);
int spch_disable_vocab_reply(int connection, short rc, const char* vocab, short synch);
int spch_bind_vocab_reply(int connection, short rc, unsigned flags, const char* vocab,
                          const char* entity, const char* language_model, short synch);
int spch_set_vocab_params_reply(int connection, short rc, unsigned flags, const char* vocab,
                                const char* parameters, short synch);
int spch_set_vocabs_reply(int connection, short rc, int count, const char* const* vocabs,
                          unsigned codepage, short synch);
int spch_query_vocabs_reply(int connection, short rc, int count, const char* const* vocabs,
                            short synch);
int spch_query_enabled_vocabs_reply(int connection, short rc, int count, const char* const* vocabs,
                                    short synch);
int spch_load_language_reply(int connection, short rc, const char* user, const char* enrollment,
                             const char* task, unsigned codepage, short synch);
int spch_init_recognizer_reply(int connection, short rc, const char* session, const char* language,
                               const char* user, const char* enrollment, const char* task,
                               int lock_override, unsigned codepage, unsigned task_flags,
                               short synch);
int spch_init_enrollment_reply(int connection, short rc, const char* session, const char* language,
                               const char* enrollment_path, int utterances, int recording_space,
                               int training_space, int free_space, unsigned codepage, short synch);
int spch_init_database_reply(int connection, short rc, const char* user, short synch);
int spch_set_binary_reply(int connection, short rc, short item, int length, const void* value,
                          short synch);
int spch_query_binary_reply(int connection, short rc, short item, int length, const void* value,
                            short synch);
// Sends all count words.
int spch_define_vocabulary_reply(int connection, short rc, const char* vocab, const char* path,
                                 int options, int count, const _SM_VOCWORD* words, short map_state,
                                 short synch);
// These two send at most the first 2000 words.
int spch_define_vocab_reply(int connection, short rc, const char* vocab, int count,
                            const _SM_VOCWORD* words, short synch);
int spch_define_grammar_reply(int connection, short rc, const char* vocab, const char* path,
                              int count, const _SM_VOCWORD* words, short map_state, short synch);
// Notifications and results: built like the replies (the same results),
// with synch 0.  Times and states are the caller's values.
int spch_notify_mic_state(int connection, short rc, unsigned state, unsigned time);
int spch_notify_engine_state(int connection, short rc, unsigned state, unsigned time);
int spch_notify_audio_level(int connection, short rc, short level, unsigned time);
// The low 16 bits of `state` are the focus state; for state 3 the high 16
// bits carry the reason of the change.
int spch_notify_focus_state(int connection, short rc, unsigned state, const char* application);
int spch_utterance_completed(int connection, short rc, int utterance);
// `rc` is the error code.
int spch_report_engine_error(int connection, short rc, int mic_state, int severity);
int spch_event_synch(int connection, short rc, int event_id, int options);
// A word given (else null) is embedded in the body (SmCommandWord::WORD):
// the caller's record with its texts written as texts and its two sizes set
// from them; for a null word those 24 bytes stay 0.
int spch_notify_command_word(int connection, short rc, const _SM_WORD* word,
                             const char* application, unsigned start_time, unsigned end_time);
int spch_audio_echo(int connection, int count, const int16_t* samples);
int spch_phonetics(int connection, int count, const int16_t* first, const int16_t* second,
                   const int16_t* third, const int16_t* fourth);
// Without a word the spelling, sounds-like and pronunciation are empty
// (the pronunciation given is not used).
int spch_recognized_word(int connection, short rc, const _SM_WORD* word, int alternate_count,
                         const _SM_WORD* alternates, unsigned end_time, unsigned start_time,
                         const char* pronunciation);
// The time arrays and the pronunciation table have one entry per firm
// word; a null one is sent as zeros or empty texts.
int spch_recognized_text(int connection, short rc, int firm_count, const _SM_WORD* firm,
                         int infirm_count, const _SM_WORD* infirm, int flags,
                         const uint32_t* end_times, const uint32_t* start_times,
                         const char* const* pronunciations);
// The best phrase (word_count words with their times, pronunciations and
// annotation values) and phrase_count alternatives: the word-index array
// (phrase_count + 1 entries), alternative_count words with their times and
// annotation values, and per alternative its vocabulary name and score.  A
// null array beside a count is sent as zeros or empty texts; a null word
// array counts as empty.  With "dummy_data" on the message is kept on the
// saved-results list (in sending order) instead of being freed.
int spch_recognized_phrase(int connection, short rc, int word_count, const _SM_WORD* words,
                           short score, int flags, const char* vocab, const uint32_t* end_times,
                           const uint32_t* start_times, const char* const* pronunciations,
                           const int32_t* annotations, int phrase_count, const int32_t* indices,
                           int alternative_count, const _SM_WORD* alternative_words,
                           const char* const* alternative_vocabs,
                           const uint32_t* alternative_start_times,
                           const uint32_t* alternative_end_times,
                           const int32_t* alternative_annotations,
                           const int16_t* alternative_scores);
// phrase_count phrases (score, vocabulary name, first word in the index
// array of phrase_count + 1 entries) over word_count event words; parse
// strings and phrase texts are optional (null: their references stay 0).
// Return code 0.
int spch_recognized_event(int connection, int flags, int phrase_count, int word_count,
                          const int32_t* scores, const char* const* vocabs, const int32_t* indices,
                          const _SM_EVENT_WORD* words, const char* const* parses,
                          const char* const* texts);
// Sends a copy of a stored message (of a read-only image, where `available`
// bytes are left from `stored` on) with the connection's application id;
// every other byte as stored.  -5 when the stored length is below 116 or
// past the image (nothing sent), else as the builders.
int spch_recognized_dummy(int connection, const void* stored, long long available);

// Internal messages, posted on the mailbox's connection `connection` (its
// write socket, mode 1 of spch_put_msg): 116 bytes, empty language, synch
// 1, the record's application id and handle.  0 when written, -3 when the
// write failed, -11 for a connection without record, -12 without memory.
int spch_alert_msg(int connection, int utterance, int labels, int flags);
int spch_audio_condition_msg(int connection);
// The request id is kept in place (SmEventSynchMsg::REQUEST_ID): a longer
// one is cut to its first 63 characters; null is sent as the empty text.
int spch_event_synch_msg(int connection, const char* request_id, int rc, int event_id, int options);
int spch_start_iteration_msg(int connection, int time);
// Type 222, which the dispatcher refuses as out of range.
int spch_start_iteration_msg_kado(int connection, int time);

// Hands a received message over: stores it (not a copy) in *out and
// writes it to the API message log as received.  0, or -11 for a
// connection without record (*out is then left alone).
int spch_recv_api_msg(int connection, _SPCH_MSG** out, _SPCH_MSG* message);

// The reply to SM_CLIENT (SM_ROUTER, layout SmRouter) on the new client's
// read socket: the accept code ('Y' or 'N'), the engine's host name and the
// server name as texts and the connection handle the client puts into its
// later messages (an id of the server's connection records; 0 when
// refused).  Empty language, rc 0, synch 1.
// 0, -11 or -12 as the reply builders.
int spch_client_reply(int connection, char accept, const char* server_name, int32_t handle);
// The reply of a request of type `request` that is refused before its
// handler: the request's reply type (smlayout.h sm_reply_type) with `rc`,
// the echoed synch value and an empty body.  0, -11, -12, or SM_RC_EINVAL
// for a type answered by no reply.
int spch_refusal_reply(int connection, int request, short rc, short synch);
}

#endif
