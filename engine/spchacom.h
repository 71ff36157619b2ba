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

// Return codes of the protocol library.  The interface and transport codes
// (-1 to -27) and success; the codes of request results are added with the
// return-code tables.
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
    SM_RC_OK = 0
};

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

// The record of one protocol connection (slot of the connection table).
struct _SPCH_CONN_INFO {
    _SPCH_MSG* current_reply;
    _SPCH_MSG* async_queue;
    _SPCH_MSG* saved_replies;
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
    int32_t appid;
    int32_t window_system_enable;
    int32_t connection_id;
    int32_t navigator_flag;
    int32_t api_logging;
    FILE* api_stream;
    char* host_name;
    char* server_application;
    int32_t terminating;
    int32_t application_owns_messages;
    pthread_mutex_t reply_mutex;
    pthread_cond_t reply_cond;
    int32_t reply_state;
    pthread_mutex_t synch_mutex;
    pthread_mutex_t list_mutex;
    pthread_mutex_t send_mutex;
    int (*logger)(const char* format, ...);
};

#endif
