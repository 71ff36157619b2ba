// The protocol message and its records, as they lie on the wire.
//
// A message is one contiguous block: a 40-byte header, a fixed body that
// ends at byte 116 and a data area.  Body fields and record fields that
// refer to strings, tables or records hold the byte offset of the item from
// the start of the message (never below 116).  The offsets stay offsets in
// memory too: readers resolve them against the block on every access and
// check them against the message's length (smmsg.h).  All integers are in
// the host's byte order (little-endian), with no conversion on either side.
#ifndef KADO_ENGINE_SPCHACOM_H
#define KADO_ENGINE_SPCHACOM_H

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Return codes of the protocol library: the interface and transport codes
// (-1 to -27), success, the results of requests and of the client library
// (1 to 216) and "not yet implemented".  67, 171, 173 and 214 have a
// description and no name.
enum SmReturnCode {
    SM_RC_EAPIVERSION = -1,
    SM_RC_ENOMSG = -2,
    SM_RC_ENOCONN = -3,
    SM_RC_ENOSERVER = -4,
    SM_RC_EINVAL = -5,
    SM_RC_EUNEXP = -6,
    SM_RC_ETIMEOUT = -7,
    SM_RC_EUNKMSG = -8,
    SM_RC_EMSGSIZE = -9,
    SM_RC_ENOHANDLES = -10,
    SM_RC_EBADHANDLES = -11,
    SM_RC_ENOMEM = -12,
    SM_RC_EALLOC = -13,
    SM_RC_EBADAPPNAME = -14,
    SM_RC_ENOACCEPT = -15,
    SM_RC_EALLBUSY = -16,
    SM_RC_CREATE_MBOX_FAILED = -17,
    SM_RC_CREATE_EVENT_SEM_FAILED = -18,
    SM_RC_ASSOC_EVENT_SEM_FAILED = -19,
    SM_RC_DEALLOCATING_SH_MEM = -20,
    SM_RC_QUEUE_CLOSE_ERROR = -21,
    SM_RC_FREE_MEM_ERROR = -22,
    SM_RC_CLOSE_EVENT_SEM_FAILED = -23,
    SM_RC_SUB_UNSET_ERROR = -24,
    SM_RC_OPEN_QUEUE_FAILED = -25,
    SM_RC_CREATE_MUTEX_SEM_FAILED = -26,
    SM_RC_ATTACH_MUTEX_SEM_FAILED = -27,
    SM_RC_OK = 0,
    SM_RC_NOT_VALID_REQUEST = 1,
    SM_RC_BAD_MODE = 2,
    SM_RC_NOT_WHILE_MIC_ON = 3,
    SM_RC_MIC_ALREADY_ON = 4,
    SM_RC_MIC_ALREADY_OFF = 5,
    SM_RC_MIC_ON_PENDING = 6,
    SM_RC_MIC_OFF_PENDING = 7,
    SM_RC_NOT_WHILE_PLAYING = 8,
    SM_RC_BAD_AUDIO = 10,
    SM_RC_RECORD_OPEN_ERROR = 11,
    SM_RC_PLAY_OPEN_ERROR = 12,
    SM_RC_AUDIO_IN_USE = 13,
    SM_RC_BAD_AUDIO_PROTOCOL = 14,
    SM_RC_AUDIO_TIMEOUT = 15,
    SM_RC_AUDIO_DISCONNECTED = 16,
    SM_RC_AUDIO_OVERRUN = 17,
    SM_RC_AUDIO_FORCED_MIC_OFF = 18,
    SM_RC_NO_MORE_AUDIO_FILES = 19,
    SM_RC_BAD_AP = 20,
    SM_RC_BAD_DECO = 30,
    SM_RC_BAD_ADDWORD = 40,
    SM_RC_ADDED = 41,
    SM_RC_NOT_ADDED = 42,
    SM_RC_MULTIPLE_SPELLINGS = 43,
    SM_RC_ILLEGAL_SPELLING = 44,
    SM_RC_ILLEGAL_SOUNDSLIKE = 45,
    SM_RC_MISMATCHED_ACOUSTICS = 46,
    SM_RC_BAD_ACOUSTICS = 47,
    SM_RC_SPELLING_TOO_LONG = 48,
    SM_RC_ACOUSTICS_TOO_LONG = 49,
    SM_RC_ADDWORD_LIMIT_EXCEEDED = 50,
    SM_RC_EXTENDED_VOCAB_ADD = 51,
    SM_RC_RECORDING_REQUIRED = 52,
    SM_RC_SERVER_ERROR = 60,
    SM_RC_SERVER_MALLOC_ERROR = 61,
    SM_RC_SERVER_FILE_OPEN_ERROR = 62,
    SM_RC_SERVER_FILE_WRITE_ERROR = 63,
    SM_RC_SERVER_FILE_READ_ERROR = 64,
    SM_RC_SERVER_FILE_CLOSE_ERROR = 65,
    SM_RC_SERVER_PROCESS_ERROR = 66,
    SM_RC_BAD_TAG = 70,
    SM_RC_BAD_UTTNO = 71,
    SM_RC_BAD_MESSAGE = 72,
    SM_RC_NOT_DELETED = 80,
    SM_RC_NOT_INVOCAB = 81,
    SM_RC_INVOCAB = 82,
    SM_RC_BAD_VOCAB = 83,
    SM_RC_MISSING_EXTERN = 84,
    SM_RC_BAD_USERID = 90,
    SM_RC_BAD_ENROLLID = 91,
    SM_RC_BAD_PASSWORD = 92,
    SM_RC_BAD_TASKID = 93,
    SM_RC_BAD_CLIENT = 94,
    SM_RC_USERID_EXISTS = 95,
    SM_RC_ENROLLID_EXISTS = 96,
    SM_RC_USERID_BUSY = 97,
    SM_RC_ENROLLID_BUSY = 98,
    SM_RC_BAD_SCRIPT = 99,
    SM_RC_BAD_DESCRIPTION = 100,
    SM_RC_ENROLLID_RUNNING = 101,
    SM_RC_ENROLLMENT_NOT_COMPLETE = 102,
    SM_RC_MISMATCHED_LANGUAGE = 103,
    SM_RC_MISMATCHED_ALPHABET = 104,
    SM_RC_MISMATCHED_SCRIPT = 105,
    SM_RC_BAD_LANGUAGE = 106,
    SM_RC_BAD_NAME = 107,
    SM_RC_INVALID_WINDOW_HANDLE = 108,
    SM_RC_BAD_ITEM = 110,
    SM_RC_BAD_VALUE = 111,
    SM_RC_BUSY_LAST_UTTERANCE = 120,
    SM_RC_BUSY_WORD_CORRECTION = 121,
    SM_RC_NO_SPACE = 130,
    SM_RC_NO_SPACE_INIT_RECO = 131,
    SM_RC_NO_SPACE_INIT_ENROLL = 132,
    SM_RC_NO_SPACE_TERM_ENROLL = 133,
    SM_RC_NO_SPACE_MIC_ON = 134,
    SM_RC_INVALID_PARM_MAX_LEN = 140,
    SM_RC_NO_FOCUS_APP = 170,
    SM_RC_FOCUS_REQUEST_PENDING = 172,
    SM_RC_NAV_ALREADY_DEFINED = 174,
    SM_RC_NOT_IN_NOTIFY = 175,
    SM_RC_EXISTS_IN_NOTIFY = 176,
    SM_RC_DOCUMENT_CACHED = 177,
    SM_RC_INCOMPATIBLE_ENROLLMENT = 178,
    SM_RC_SM_NOT_OPEN = 200,
    SM_RC_WRONG_SM_VERSION = 201,
    SM_RC_SM_NOT_ACTIVE_CLIENT = 202,
    SM_RC_SM_EINVAL_MSG_TYPE = 203,
    SM_RC_REPLY_NULL = 204,
    SM_RC_NO_MORE_CONNECTIONS = 205,
    SM_RC_NO_TOPLEVEL_WIDGET = 206,
    SM_RC_CONNECTION_CHANGED = 207,
    SM_RC_CALLBACK_LIST_CHANGED = 208,
    SM_RC_ASCII_ALREADY_SET = 209,
    SM_RC_NOTHING_TO_DISPATCH = 210,
    SM_RC_MAX_MSG_QUEUES_EXCEEDED = 211,
    SM_RC_ALREADY_OPENED = 215,
    SM_RC_ALREADY_CONNECTED = 216,
    SM_RC_NOT_YET = 1000
};

// Codes the engine reports in SM_REPORT_ENGINE_ERROR that the table above
// does not name (67 has a description there; the others none).
enum SmEngineError {
    SM_ENGINE_ERROR_NO_SPEECH = 21,       // no speech within the time-out after the prompt
    SM_ENGINE_ERROR_TOO_LONG = 22,        // recognition ran past its time-out
    SM_ENGINE_ERROR_SPOKE_TOO_SOON = 23,  // speech began too soon
    SM_ENGINE_ERROR_TERMINATED = 67,      // the engine is ending
    SM_ENGINE_ERROR_AUDIO_REFUSED = 217   // the engine refused audio
};

// The codes of a recognition result, which the table does not name either.
enum SmResultCode {
    SM_RESULT_RECOGNIZED = 53,  // the best phrase's confidence reaches the threshold
    SM_RESULT_REJECTED = 54     // it does not, or there is no phrase
};

// The states SM_ENGINE_STATE reports.  The speech states also mark the
// server's speech state (wsi_parms): SM_STATE_SPEECH_PENDING
// from the start of a recording until its speech starts, then
// SM_STATE_SPEECH and SM_STATE_NO_SPEECH.
enum SmStateCode {
    SM_STATE_SPEECH_ARRIVED = 0,  // the speech awaited since the recording began has started
    SM_STATE_SPEECH_PENDING = 1,  // a recording runs and its speech has not started
    SM_STATE_FULL_CPU = 2,        // reduced-CPU mode ended (or is not held)
    SM_STATE_REDUCED_CPU = 3,
    SM_STATE_EXCLUSIVE_NAVIGATOR = 4,  // the navigator's vocabularies are exclusive
    SM_STATE_EXCLUSIVE_OTHER = 5,      // another client's vocabularies are exclusive
    SM_STATE_NOT_EXCLUSIVE = 6,
    SM_STATE_PARAMETER_CHANGED = 9,  // a recognition parameter changed
    SM_STATE_CLIENT_ATTACHED = 10,
    SM_STATE_CLIENT_DETACHED = 11,
    SM_STATE_SPEECH = 13,    // speech started
    SM_STATE_NO_SPEECH = 14  // speech ended
};

// Message types.  The protocol's type space is 0 to 220; the numbers not
// named here carry no message.
//
// The named types, as name and number: the enum SmMessageType and the
// name table of the API message log (message_names, spchqdpi.h) are both
// made from this list, so that a type's name is written once, here, and
// everything else names the type by its enumerator.  Every named type has
// its entry in the message catalogue (SM_MESSAGES, smlayout.h).
#define SM_NAMED_TYPES(X)                 \
    X(SM_ROUTER, 0)                       \
    X(SM_SERVER, 1)                       \
    X(SM_CLIENT, 2)                       \
    X(SM_SET, 3)                          \
    X(SM_QUERY, 4)                        \
    X(SM_INIT_RECOGNIZER, 9)              \
    X(SM_DEFINE_VOCABULARY, 10)           \
    X(SM_MIC_ON, 11)                      \
    X(SM_MIC_OFF, 12)                     \
    X(SM_RECOGNIZE_NEXT_WORD, 13)         \
    X(SM_NEW_CONTEXT, 18)                 \
    X(SM_EVENT_NOTIFY, 19)                \
    X(SM_DEFINE_VOCAB, 28)                \
    X(SM_ENABLE_VOCAB, 32)                \
    X(SM_DISABLE_VOCAB, 33)               \
    X(SM_UNDEFINE_VOCAB, 34)              \
    X(SM_QUERY_VOCABS, 35)                \
    X(SM_QUERY_ENABLED_VOCABS, 36)        \
    X(SM_TERMINATE_RECOGNIZER, 41)        \
    X(SM_INIT_ENROLLMENT, 42)             \
    X(SM_TERMINATE_ENROLLMENT, 43)        \
    X(SM_INIT_DATABASE, 44)               \
    X(SM_TERMINATE_DATABASE, 45)          \
    X(SM_SET_REPLY, 53)                   \
    X(SM_QUERY_REPLY, 54)                 \
    X(SM_INIT_RECOGNIZER_REPLY, 59)       \
    X(SM_DEFINE_VOCABULARY_REPLY, 60)     \
    X(SM_MIC_ON_REPLY, 61)                \
    X(SM_MIC_OFF_REPLY, 62)               \
    X(SM_RECOGNIZE_NEXT_WORD_REPLY, 65)   \
    X(SM_NEW_CONTEXT_REPLY, 70)           \
    X(SM_EVENT_NOTIFY_REPLY, 71)          \
    X(SM_DEFINE_VOCAB_REPLY, 80)          \
    X(SM_ENABLE_VOCAB_REPLY, 84)          \
    X(SM_DISABLE_VOCAB_REPLY, 85)         \
    X(SM_UNDEFINE_VOCAB_REPLY, 86)        \
    X(SM_QUERY_VOCABS_REPLY, 87)          \
    X(SM_QUERY_ENABLED_VOCABS_REPLY, 88)  \
    X(SM_TERMINATE_RECOGNIZER_REPLY, 93)  \
    X(SM_INIT_ENROLLMENT_REPLY, 94)       \
    X(SM_TERMINATE_ENROLLMENT_REPLY, 95)  \
    X(SM_INIT_DATABASE_REPLY, 96)         \
    X(SM_TERMINATE_DATABASE_REPLY, 97)    \
    X(SM_RECOGNIZED_TEXT, 105)            \
    X(SM_RECOGNIZED_WORD, 106)            \
    X(SM_UTTERANCE_COMPLETED, 107)        \
    X(SM_EVENT_SYNCH, 112)                \
    X(SM_REPORT_ENGINE_ERROR, 113)        \
    X(SM_FOCUS_LOST, 114)                 \
    X(SM_FOCUS_GRANTED, 115)              \
    X(SM_AUDIO_LEVEL, 117)                \
    X(SM_COMMAND_WORD, 118)               \
    X(SM_MIC_STATE, 119)                  \
    X(SM_FOCUS_STATE, 120)                \
    X(SM_ENGINE_STATE, 121)               \
    X(SM_CLIENT_DETACH, 126)              \
    X(SM_SET_UTTERANCE_NUMBER, 133)       \
    X(SM_SET_UTTERANCE_NUMBER_REPLY, 141) \
    X(SM_DEFINE_GRAMMAR, 143)             \
    X(SM_SET_DIRECTORY, 144)              \
    X(SM_SET_VOCABS, 145)                 \
    X(SM_BIND_VOCAB, 146)                 \
    X(SM_BIND_VOCAB_REPLY, 147)           \
    X(SM_DEFINE_GRAMMAR_REPLY, 150)       \
    X(SM_SET_DIRECTORY_REPLY, 151)        \
    X(SM_SET_VOCABS_REPLY, 152)           \
    X(SM_SET_VOCAB_PARAMS, 153)           \
    X(SM_SET_VOCAB_PARAMS_REPLY, 154)     \
    X(SM_LOAD_LANGUAGE, 155)              \
    X(SM_LOAD_LANGUAGE_REPLY, 156)        \
    X(SM_RECOGNIZED_PHRASE, 175)          \
    X(SM_SET_BINARY, 178)                 \
    X(SM_SET_BINARY_REPLY, 179)           \
    X(SM_QUERY_BINARY, 180)               \
    X(SM_QUERY_BINARY_REPLY, 181)         \
    X(SM_AUDIO_ECHO, 204)                 \
    X(SM_PHONETICS, 205)                  \
    X(SM_RECOGNIZED_EVENT, 212)           \
    X(SM_ALERT_MSG, 213)                  \
    X(SM_AUDIO_CONDITION_MSG, 214)        \
    X(SM_EVENT_SYNCH_MSG, 215)            \
    X(SM_START_ITERATION_MSG, 220)

enum SmMessageType {
#define SM_NAMED_TYPE_ENUMERATOR(name, number) name = number,
    SM_NAMED_TYPES(SM_NAMED_TYPE_ENUMERATOR)
#undef SM_NAMED_TYPE_ENUMERATOR
    // Numbers without a name: 124 and 125 are the classes that
    // SmGetMsgType reports for the initialisation and termination replies,
    // 167 and 168 an initialisation and a termination reply that nothing
    // builds.
    SM_INIT_REPLY_CLASS = 124,
    SM_TERMINATE_REPLY_CLASS = 125,
    SM_UNNAMED_INIT_REPLY = 167,
    SM_UNNAMED_TERMINATE_REPLY = 168
};
// Entries of the message-name table: type numbers 0 to 220.
const int SM_MESSAGE_TYPES = 221;
// The named types.
#define SM_NAMED_TYPE_ONE(name, number) +1
const int SM_NAMED_TYPE_COUNT = 0 SM_NAMED_TYPES(SM_NAMED_TYPE_ONE);
#undef SM_NAMED_TYPE_ONE
// The type of spch_start_iteration_msg_kado, outside the type space: the
// dispatcher refuses it.
const int SM_START_ITERATION_MSG_KADO = 222;

// Codes of the socket layer that have no name.
const int SPCH_RC_RECV_ERROR = -28;
const int SPCH_RC_SELECT_ERROR = -29;
const int SPCH_RC_WRONG_SOCKET = -30;

const char SPCH_MSG_MAGIC[4] = {'L', 'x', '8', '0'};
const int SPCH_MSG_HEADER_SIZE = 40;
// First byte of the data area; the smallest valid message length.
const int SPCH_MSG_DATA_START = 116;
// Largest message length accepted from a peer.
const int SPCH_MSG_MAX_LENGTH = 16 * 1024 * 1024;
// Size of the language field of the header (7 characters and a NUL).
const int SPCH_MSG_LANGUAGE_SIZE = 8;

// The message as it lies in memory and on the wire.
struct _SPCH_MSG {
    char magic[4];     //  0 "Lx80", no terminator
    int32_t length;    //  4 header, body and used data area
    int32_t type;      //  8 message type
    char language[8];  // 12 NUL-terminated, at most 7 characters
    int32_t appid;     // 20 application id of the connection
    int32_t handle;    // 24 connection handle
    int32_t refcount;  // 28 meaningful in memory only; 0 as built
    int16_t rc;        // 32 return code
    int16_t synch;     // 34 1: the sender waits for the reply
    int32_t link;      // 36 0 on the wire
    unsigned char body[SPCH_MSG_DATA_START - SPCH_MSG_HEADER_SIZE];  // 40..115
                                                                     // the data area follows
};
static_assert(sizeof(_SPCH_MSG) == 116, "message header and body are 116 bytes");
static_assert(offsetof(_SPCH_MSG, rc) == 32 && offsetof(_SPCH_MSG, link) == 36, "header layout");

// Word records as they lie in a message: text fields are offsets.

// A recognised word (24 bytes).
struct SM_WIRE_WORD {
    int32_t tag;
    int32_t value;
    int16_t score;
    int16_t spelling_size;  // bytes of the spelling with its NUL (1 when absent)
    int32_t spelling;       // offset
    int16_t text_size;      // bytes of the second text with its NUL
    int16_t reserved;       // carried unchanged
    int32_t text;           // offset; the vocabulary name in the engine's results
};
static_assert(sizeof(SM_WIRE_WORD) == 24, "_SM_WORD is 24 bytes on the wire");

// A word of a vocabulary list (12 bytes).
struct SM_WIRE_VOCWORD {
    int32_t flags;
    int16_t attribute;  // carried unchanged
    int16_t zero;
    int32_t spelling;  // offset
};
static_assert(sizeof(SM_WIRE_VOCWORD) == 12, "_SM_VOCWORD is 12 bytes on the wire");

// A word of a recognised phrase or event (36 bytes).
struct SM_WIRE_EVENT_WORD {
    int32_t tag;
    int32_t value;
    int16_t score;
    int16_t reserved;  // carried unchanged
    uint32_t start_time;
    uint32_t end_time;
    int32_t vocab;       // offset: vocabulary name
    int32_t spelling;    // offset
    int32_t annotation;  // 0 on the wire
    int32_t soundslike;  // offset: sounds-like spelling
};
static_assert(sizeof(SM_WIRE_EVENT_WORD) == 36, "_SM_EVENT_WORD is 36 bytes on the wire");

// The annotation of one word (8 bytes).
struct SM_WIRE_ANNOTATION {
    int32_t kind;   // 1 none, 2 number, 4 text, 8 other text
    int32_t value;  // kind 2: the number
};
static_assert(sizeof(SM_WIRE_ANNOTATION) == 8, "_SM_ANNOTATION is 8 bytes on the wire");

// The same records in memory, as callers fill them for the writers and as
// the readers hand them out: text fields are addresses.

struct _SM_WORD {
    int32_t tag;
    int32_t value;
    int16_t score;
    int16_t spelling_size;
    const char* spelling;
    int16_t text_size;
    int16_t reserved;
    const char* text;
};

struct _SM_VOCWORD {
    int32_t flags;
    int16_t attribute;
    const char* spelling;
};

struct _SM_EVENT_WORD {
    int32_t tag;
    int32_t value;
    int16_t score;
    int16_t reserved;
    uint32_t start_time;
    uint32_t end_time;
    const char* vocab;
    const char* spelling;
    const char* annotation;  // set by annotation expansion on the client side
    const char* soundslike;
};

struct _SM_ANNOTATION {
    int32_t kind;
    int32_t number;    // kind 2
    const char* text;  // kinds 4 and 8, after expansion
};

class SharedFileImage;

// One vocabulary of an annotation chain (smannot.h).
struct _annot_struct {
    _annot_struct* next;
    int32_t size;     // bytes of the area; 1 for an opened grammar
    int32_t version;  // 2, 3 or 4
    char* name;       // owned; a copied area shares its allocation
    const char* area;
    SharedFileImage* image;  // the mapped file, or null
    void* grammar;           // the opened grammar, or null
};

// An application's connection on the client side of the protocol.
struct sm_connection {
    sm_connection* next;
    int32_t slot;  // of the connection table
    int32_t id;
    char address[264];  // "port@host"
    int32_t appid;
    int32_t app_owns_messages;
    _annot_struct* annotations;
    int (*logger)(const char* format, ...);
};

// Received messages of a client-side connection, newest first
// (spchclient.h).
struct SpchMessageList;

// Bytes of a record's buffers of the engine's host and application texts.
const int SPCH_CONN_TEXT_SIZE = 257;

// The record of one protocol connection (slot of the connection table).
struct _SPCH_CONN_INFO {
    _SPCH_MSG* current_reply;
    // Client side: messages that are not synchronous replies, and earlier
    // synchronous replies; null until the connection is opened.
    SpchMessageList* async_queue;
    SpchMessageList* saved_replies;
    int32_t saved_count;
    int32_t saved_limit;
    int32_t codepage;  // 850 turns on the string conversion
    char name[256];
    int32_t handle;  // 0 on the engine side
    int32_t client;  // 1 for a client-side connection
    int32_t notify_read_socket;
    int32_t notify_write_socket;
    int32_t write_socket;
    int32_t read_socket;
    // Client side: the write socket the receiving thread shut down when the
    // connection was lost, closed when the connection ends; -1 when none.
    int32_t lost_socket;
    int32_t appid;
    int32_t window_system_enable;
    int32_t connection_id;
    int32_t navigator_flag;
    int32_t api_logging;
    FILE* api_stream;
    char* host_name;           // SPCH_CONN_TEXT_SIZE bytes
    char* server_application;  // SPCH_CONN_TEXT_SIZE bytes
    int32_t terminating;
    int32_t application_owns_messages;
    pthread_mutex_t reply_mutex;
    pthread_cond_t reply_cond;
    int32_t reply_state;
    pthread_mutex_t synch_mutex;
    pthread_mutex_t list_mutex;
    pthread_mutex_t send_mutex;
    int (*logger)(const char* format, ...);
    // Client side: the reply check_synch_reply handed out last, with a
    // reference of its own, so that it stays whole until the next wait on
    // the connection whatever the receiving thread replaces meanwhile.
    _SPCH_MSG* handed_reply;
    // Engine side: the partial message being read and the output the peer
    // has not taken yet (spchqdpi.h); null until first used, released with
    // the record.
    struct SpchEngineStream* engine_stream;
};

#endif
