// The fixed body of every protocol message, named once, and the message
// catalogue.
//
// The layout of a message type SM_X_Y is the struct SmXY: TYPE is its type
// number, and each field of the body is a constant holding its byte offset
// from the start of the message (the body lies at 40 to 115, spchacom.h).
// Writers, readers and the API message log address the body only through
// these names: `spch_body_int32(message, SmInitRecognizer::CONNECTION_ID)`.
//
// Each layout states its body as a struct (`Body`) whose members have the
// fields' widths in the fields' order; the offsets are taken from it, and a
// static_assert holds them to the numbers of the protocol's tables, so a
// wrong width, a missing field or a mistyped number does not compile.
// Kinds of field:
//   string       int32 offset of a NUL-terminated text in the data area
//   table        int32 offset of a table of string offsets
//   array        int32 offset of a packed array (element type given)
//   records      int32 offset of packed word records (spchacom.h)
//   in place     the item lies in the body itself
// LOG lists, field by field, what the API message log prints of the body
// (the fragments below).  Types whose layout is another's say so by
// deriving from it; they differ only in TYPE (and in LOG where they carry
// fewer of its fields).  The types without a body (SM_MIC_ON, SM_MIC_OFF,
// SM_RECOGNIZE_NEXT_WORD, SM_QUERY_VOCABS, SM_QUERY_ENABLED_VOCABS,
// SM_CLIENT_DETACH; SM_MIC_OFF_REPLY, SM_RECOGNIZE_NEXT_WORD_REPLY,
// SM_NEW_CONTEXT_REPLY, SM_TERMINATE_RECOGNIZER_REPLY,
// SM_TERMINATE_DATABASE_REPLY, SM_SET_DIRECTORY_REPLY; SM_FOCUS_LOST and
// SM_AUDIO_CONDITION_MSG) have no layout here.
//
// The message catalogue at the end (SM_MESSAGES) has an entry for every
// named type: its kind (request, reply, notification, internal) and its
// layout's LOG.
#ifndef KADO_ENGINE_SMLAYOUT_H
#define KADO_ENGINE_SMLAYOUT_H

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <type_traits>
#include <utility>

#include "spchacom.h"

// Bytes of the fixed body.
const int SPCH_MSG_BODY_SIZE = SPCH_MSG_DATA_START - SPCH_MSG_HEADER_SIZE;

// The offset in the message of the member `member` of Body, named NAME; the
// member must end inside the fixed body.
#define SM_FIELD(NAME, member)                                                                    \
    static constexpr int NAME = SPCH_MSG_HEADER_SIZE + static_cast<int>(offsetof(Body, member));  \
    static_assert(                                                                                \
        offsetof(Body, member) + sizeof(Body::member) <= static_cast<size_t>(SPCH_MSG_BODY_SIZE), \
        "a field ends past the fixed body")

// ---- What the API message log prints of a body.
//
// Each layout lists in LOG the fragments that the API message log
// (spchqlog.h) writes for its body, in the order written, and names in
// each fragment the fields it reads.  Every field of the body stands in
// LOG: a field that the log does not print stands there as
// silent(FIELD).  A layout that derives from another and logs the
// same fields takes its LOG.

// How a value of a fragment is read from its field.
enum class SmShow : uint8_t {
    INT32,        // int32, as int
    UINT32,       // uint32, as unsigned
    INT16,        // int16, as int
    TEXT,         // the string referenced, "" when it does not resolve
    CHAR,         // the low byte of the int32, as a character
    HIDDEN,       // "********" in place of the string
    LOW16,        // the low 16 bits of the uint32, as int
    HIGH16,       // the high 16 bits of the uint32, as int
    SET_ITEM,     // the name of the int16 item in the SM_SET item names
    BINARY_ITEM,  // the same in the SM_SET_BINARY item names
    IN_PLACE      // the text in place, `size` bytes with its terminator
};

struct SmLogValue {
    int field = 0;  // 0: no value
    SmShow show = SmShow::INT32;
    int size = 0;
};

// What a fragment is.
enum class SmLogKind : uint8_t {
    SILENT,  // nothing is printed of values[0]
    // `text` formatted with the values.
    FRAGMENT,
    // A list: `text` formatted with the values, the last of which is the
    // count; the items at the arrays of `items`, each in its form below;
    // then `close`.
    VOCWORDS,       // "<%s>" per spelling of the _SM_VOCWORD records at items[0]
    TABLE,          // "<%s>" per entry of the string table at items[0]
    WORDS,          // "<%s,%s,%d>" per _SM_WORD record at items[0]: spelling, text, tag
    TIMED_WORDS,    // "<%s,%s,%d,%u,%u,%d,%d,%s>" per _SM_WORD record at items[0]:
                    // spelling, text, tag, start time (array items[1]), end time
                    // (items[2]), value, score, pronunciation (table items[3]; none
                    // and no ",%s" without it)
    ALTERNATIVES,   // "<vocab: %s score: %hd index: %d>" per entry of the string
                    // table at items[0], with the int16 array items[1] and the
                    // int32 array items[2]
    PERCENTAGES,    // "<%s,%d>" per entry of the string table at items[0], with the
                    // int16 array items[1]
    FRAMES,         // "<%hd,%hd,%hd,%hd>" per element of the four int16 arrays
    EVENT_PHRASES,  // per entry of the string table items[0] (int32 scores
                    // items[1], start indices items[2]) the phrase and its
                    // _SM_EVENT_WORD records of the array items[3] (their count
                    // at items[4]), on lines of their own
    // The three groups of a context table: per count of values (left,
    // exclude, right) its label, the entries of the table at items[0] and " > ".
    CONTEXT,
    // The _SM_WORD record in the body at values[0] as `text` with its
    // spelling, text and tag and the values after it; `close` when its
    // spelling reference is 0.
    WORD_IN_PLACE,
    // The bytes of the array at values[0], values[1] of them (int16): for
    // item 2 (values[2]) "value: 0x" and at most 16 of them in hexadecimal,
    // else "value: %s " with them as text.
    BINARY_VALUE
};

struct SmLogField {
    SmLogKind kind = SmLogKind::SILENT;
    const char* text = nullptr;
    SmLogValue values[4] = {};
    int items[5] = {};
    const char* close = nullptr;
    // Printed only when the uint32 at `when_field` has a bit of `when_mask`
    // (always when the mask is 0).
    int when_field = 0;
    uint32_t when_mask = 0;
};

// The base of every layout: the fragments of the LOG lists.
struct SmLayout {
    static constexpr SmLogValue i32(int field) { return {field, SmShow::INT32, 0}; }
    static constexpr SmLogValue u32(int field) { return {field, SmShow::UINT32, 0}; }
    static constexpr SmLogValue i16(int field) { return {field, SmShow::INT16, 0}; }
    static constexpr SmLogValue text(int field) { return {field, SmShow::TEXT, 0}; }
    static constexpr SmLogValue character(int field) { return {field, SmShow::CHAR, 0}; }
    static constexpr SmLogValue hidden(int field) { return {field, SmShow::HIDDEN, 0}; }
    static constexpr SmLogValue low16(int field) { return {field, SmShow::LOW16, 0}; }
    static constexpr SmLogValue high16(int field) { return {field, SmShow::HIGH16, 0}; }
    static constexpr SmLogValue set_item(int field) { return {field, SmShow::SET_ITEM, 0}; }
    static constexpr SmLogValue binary_item(int field) { return {field, SmShow::BINARY_ITEM, 0}; }
    static constexpr SmLogValue in_place(int field, int size)
    {
        return {field, SmShow::IN_PLACE, size};
    }

    // `text` with the values, in order.
    static constexpr SmLogField show(const char* text, SmLogValue a, SmLogValue b = {},
                                     SmLogValue c = {}, SmLogValue d = {})
    {
        SmLogField out{};
        out.kind = SmLogKind::FRAGMENT;
        out.text = text;
        out.values[0] = a;
        out.values[1] = b;
        out.values[2] = c;
        out.values[3] = d;
        return out;
    }

    // A field the log does not print.
    static constexpr SmLogField silent(int field)
    {
        SmLogField out{};
        out.values[0] = {field, SmShow::INT32, 0};
        return out;
    }

    // A list of `kind` (SmLogKind): the opening `text` with `values` (the count
    // last), the arrays `items`, and `close`.
    static constexpr SmLogField list(SmLogKind kind, const char* text,
                                     std::initializer_list<SmLogValue> values,
                                     std::initializer_list<int> items, const char* close)
    {
        SmLogField out{};
        out.kind = kind;
        out.text = text;
        int k = 0;
        for (const SmLogValue& value : values)
            out.values[k++] = value;
        k = 0;
        for (int item : items)
            out.items[k++] = item;
        out.close = close;
        return out;
    }

    // `fragment`, printed only when the uint32 at `field` has a bit of `mask`.
    static constexpr SmLogField when(SmLogField fragment, int field, uint32_t mask)
    {
        fragment.when_field = field;
        fragment.when_mask = mask;
        return fragment;
    }
};

// The number of members of a body: the most initialisers it takes.  The
// message catalogue below keeps it beside each layout's LOG, so that a test
// can hold the two together.
namespace sm_detail {

struct AnyMember {
    template <typename T>
    constexpr operator T() const noexcept;  // only named, never called
};

template <typename T, typename Indices, typename = void>
struct Takes : std::false_type {};
template <typename T, size_t... I>
struct Takes<T, std::index_sequence<I...>,
             std::void_t<decltype(T{(static_cast<void>(I), AnyMember{})...})>> : std::true_type {};

template <typename T, size_t N = 0>
constexpr int body_members()
{
    if constexpr (Takes<T, std::make_index_sequence<N + 1>>::value)
        return body_members<T, N + 1>();
    else
        return static_cast<int>(N);
}

}  // namespace sm_detail

// ---- Attach.

// SM_ROUTER (0): the engine's reply to SM_CLIENT.
struct SmRouter : SmLayout {
    static constexpr int TYPE = SM_ROUTER;
    struct Body {
        uint8_t accept;  // 'Y' accepted, 'N' refused
        int32_t host;    // string: the engine's host name
        int32_t app;     // string: the server's name
        int32_t handle;  // the handle the client puts into its later headers
    };
    SM_FIELD(ACCEPT, accept);
    SM_FIELD(HOST, host);
    SM_FIELD(APP, app);
    SM_FIELD(HANDLE, handle);
    static_assert(ACCEPT == 40 && HOST == 44 && APP == 48 && HANDLE == 52, "SM_ROUTER");
    static constexpr SmLogField LOG[] = {
        show("code: %c ", character(ACCEPT)),
        show("host: <%s> ", text(HOST)),
        show("app: <%s> ", text(APP)),
        silent(HANDLE),
    };
};

// SM_SERVER (1).
struct SmServer : SmLayout {
    static constexpr int TYPE = SM_SERVER;
    struct Body {
        int32_t services;
        int32_t host;  // string
        int32_t app;   // string
        int32_t api;   // string
    };
    SM_FIELD(SERVICES, services);
    SM_FIELD(HOST, host);
    SM_FIELD(APP, app);
    SM_FIELD(API, api);
    static_assert(SERVICES == 40 && HOST == 44 && APP == 48 && API == 52, "SM_SERVER");
    static constexpr SmLogField LOG[] = {
        show("services: %d ", i32(SERVICES)),
        show("host: <%s> ", text(HOST)),
        show("app: <%s> ", text(APP)),
        show("api: <%s> ", text(API)),
    };
};

// SM_CLIENT (2), the first message on a new connection.
struct SmClient : SmLayout {
    static constexpr int TYPE = SM_CLIENT;
    struct Body {
        int32_t services;  // services the client asks for
        int32_t socket;    // the socket word
        int32_t host;      // string: the client's host name
        int32_t app;       // string: the client's application name
        int32_t api;       // string: the client's API version
        int32_t spch_run;  // string: the client's run directory
    };
    SM_FIELD(SERVICES, services);
    SM_FIELD(SOCKET, socket);
    SM_FIELD(HOST, host);
    SM_FIELD(APP, app);
    SM_FIELD(API, api);
    SM_FIELD(SPCH_RUN, spch_run);
    static_assert(SERVICES == 40 && SOCKET == 44 && HOST == 48 && APP == 52 && API == 56 &&
                      SPCH_RUN == 60,
                  "SM_CLIENT");
    static constexpr SmLogField LOG[] = {
        show("services: %d ", i32(SERVICES)), silent(SOCKET),
        show("host: <%s> ", text(HOST)),      show("app: <%s> ", text(APP)),
        show("api: <%s> ", text(API)),        show("spch_run: <%s> ", text(SPCH_RUN)),
    };
};

// ---- Settings.

// SM_SET (3): an item of the settings table and its new value.
struct SmSet : SmLayout {
    static constexpr int TYPE = SM_SET;
    struct Body {
        int16_t item;
        int32_t value;
    };
    SM_FIELD(ITEM, item);
    SM_FIELD(VALUE, value);
    static_assert(ITEM == 40 && VALUE == 44, "SM_SET");
    static constexpr SmLogField LOG[] = {
        show("item: %s (%d) ", set_item(ITEM), i16(ITEM)),
        show("value: 0x%x ", u32(VALUE)),
    };
};
// SM_QUERY (4) carries the item alone.
struct SmQuery : SmSet {
    static constexpr int TYPE = SM_QUERY;
    static constexpr SmLogField LOG[] = {
        show("item: %d ", i16(ITEM)),
        silent(VALUE),
    };
};
struct SmSetReply : SmSet {
    static constexpr int TYPE = SM_SET_REPLY;
};
struct SmQueryReply : SmSet {
    static constexpr int TYPE = SM_QUERY_REPLY;
    static constexpr SmLogField LOG[] = {
        show("item: %d ", i16(ITEM)),
        show("value: 0x%x ", u32(VALUE)),
    };
};

// SM_SET_BINARY (178): an item of the binary settings table and its value.
struct SmSetBinary : SmLayout {
    static constexpr int TYPE = SM_SET_BINARY;
    struct Body {
        int16_t item;
        int16_t length;  // bytes of the value
        int32_t value;   // array of bytes
    };
    SM_FIELD(ITEM, item);
    SM_FIELD(LENGTH, length);
    SM_FIELD(VALUE, value);
    static_assert(ITEM == 40 && LENGTH == 42 && VALUE == 44, "SM_SET_BINARY");
    static constexpr SmLogField LOG[] = {
        show("item: %s (%d) ", binary_item(ITEM), i16(ITEM)),
        show("length: %d ", i16(LENGTH)),
        list(SmLogKind::BINARY_VALUE, nullptr, {text(VALUE), i16(LENGTH), i16(ITEM)}, {}, nullptr),
    };
};
// SM_QUERY_BINARY (180) carries the item alone.
struct SmQueryBinary : SmSetBinary {
    static constexpr int TYPE = SM_QUERY_BINARY;
    static constexpr SmLogField LOG[] = {
        show("item: %d ", i16(ITEM)),
        silent(LENGTH),
        silent(VALUE),
    };
};
struct SmSetBinaryReply : SmSetBinary {
    static constexpr int TYPE = SM_SET_BINARY_REPLY;
};
struct SmQueryBinaryReply : SmSetBinary {
    static constexpr int TYPE = SM_QUERY_BINARY_REPLY;
    static constexpr SmLogField LOG[] = {
        show("item: %d ", i16(ITEM)),
        show("length: %d ", i16(LENGTH)),
        list(SmLogKind::BINARY_VALUE, nullptr, {text(VALUE), i16(LENGTH), i16(ITEM)}, {}, nullptr),
    };
};

// ---- Sessions.

// SM_INIT_RECOGNIZER (9).
struct SmInitRecognizer : SmLayout {
    static constexpr int TYPE = SM_INIT_RECOGNIZER;
    struct Body {
        int32_t user_id;         // string
        int32_t default_userid;  // string
        int32_t enrollid;        // string
        int32_t task;            // string
        int32_t audio_source;    // string
        int32_t password;        // string
        int32_t language;        // string: the client's language
        int32_t connection_id;
        int32_t win_sys_enable;
        int32_t navigator_flag;
        int32_t override_lock;
        int32_t result_mode;
        int32_t log_level;
    };
    SM_FIELD(USER_ID, user_id);
    SM_FIELD(DEFAULT_USERID, default_userid);
    SM_FIELD(ENROLLID, enrollid);
    SM_FIELD(TASK, task);
    SM_FIELD(AUDIO_SOURCE, audio_source);
    SM_FIELD(PASSWORD, password);
    SM_FIELD(LANGUAGE, language);
    SM_FIELD(CONNECTION_ID, connection_id);
    SM_FIELD(WIN_SYS_ENABLE, win_sys_enable);
    SM_FIELD(NAVIGATOR_FLAG, navigator_flag);
    SM_FIELD(OVERRIDE_LOCK, override_lock);
    SM_FIELD(RESULT_MODE, result_mode);
    SM_FIELD(LOG_LEVEL, log_level);
    static_assert(USER_ID == 40 && DEFAULT_USERID == 44 && ENROLLID == 48 && TASK == 52 &&
                      AUDIO_SOURCE == 56 && PASSWORD == 60 && LANGUAGE == 64 &&
                      CONNECTION_ID == 68 && WIN_SYS_ENABLE == 72 && NAVIGATOR_FLAG == 76 &&
                      OVERRIDE_LOCK == 80 && RESULT_MODE == 84 && LOG_LEVEL == 88,
                  "SM_INIT_RECOGNIZER");
    static constexpr SmLogField LOG[] = {
        show("connection_id: %d ", i32(CONNECTION_ID)),
        show("win_sys_enable: %d ", i32(WIN_SYS_ENABLE)),
        show("navigator_flag: %d ", i32(NAVIGATOR_FLAG)),
        show("log_level: 0x%x ", u32(LOG_LEVEL)),
        show("user_id: <%s> ", text(USER_ID)),
        show("default userid: <%s> ", text(DEFAULT_USERID)),
        show("enrollid: <%s> ", text(ENROLLID)),
        show("task: <%s> ", text(TASK)),
        show("audio_source: <%s> ", text(AUDIO_SOURCE)),
        show("password: <%s> ", hidden(PASSWORD)),
        show("language: <%s> ", text(LANGUAGE)),
        show("override_lock: %d ", i32(OVERRIDE_LOCK)),
        silent(RESULT_MODE),
    };
};

// SM_INIT_RECOGNIZER_REPLY (59).
struct SmInitRecognizerReply : SmLayout {
    static constexpr int TYPE = SM_INIT_RECOGNIZER_REPLY;
    struct Body {
        int32_t sessid;         // string: the session id
        int32_t language;       // string
        int32_t user_id;        // string
        int32_t enrollid;       // string
        int32_t task;           // string
        int32_t override_lock;  // the request's value
        uint32_t codepage;      // the language's code page
        uint32_t task_flags;    // the task's attribute flags
    };
    SM_FIELD(SESSID, sessid);
    SM_FIELD(LANGUAGE, language);
    SM_FIELD(USER_ID, user_id);
    SM_FIELD(ENROLLID, enrollid);
    SM_FIELD(TASK, task);
    SM_FIELD(OVERRIDE_LOCK, override_lock);
    SM_FIELD(CODEPAGE, codepage);
    SM_FIELD(TASK_FLAGS, task_flags);
    static_assert(SESSID == 40 && LANGUAGE == 44 && USER_ID == 48 && ENROLLID == 52 && TASK == 56 &&
                      OVERRIDE_LOCK == 60 && CODEPAGE == 64 && TASK_FLAGS == 68,
                  "SM_INIT_RECOGNIZER_REPLY");
    static constexpr SmLogField LOG[] = {
        show("sessid: <%s> ", text(SESSID)),   show("language: <%s> ", text(LANGUAGE)),
        show("user_id: <%s> ", text(USER_ID)), show("enrollid: <%s> ", text(ENROLLID)),
        show("task: <%s> ", text(TASK)),       show("override_lock: %d ", i32(OVERRIDE_LOCK)),
        show("codepage: %d ", i32(CODEPAGE)),  show("task flags: x%X ", u32(TASK_FLAGS)),
    };
};

// SM_INIT_ENROLLMENT (42).
struct SmInitEnrollment : SmLayout {
    static constexpr int TYPE = SM_INIT_ENROLLMENT;
    struct Body {
        int32_t user_id;         // string
        int32_t default_userid;  // string
        int32_t enrollid;        // string
        int32_t scriptname;      // string
        int32_t description;     // string
        int32_t directory;       // string
        int32_t audio_source;    // string
        int32_t password;        // string
        int32_t language;        // string: the client's language
        int32_t connection_id;
        int32_t win_sys_enable;
        int32_t navigator_flag;
        int32_t log_level;
    };
    SM_FIELD(USER_ID, user_id);
    SM_FIELD(DEFAULT_USERID, default_userid);
    SM_FIELD(ENROLLID, enrollid);
    SM_FIELD(SCRIPTNAME, scriptname);
    SM_FIELD(DESCRIPTION, description);
    SM_FIELD(DIRECTORY, directory);
    SM_FIELD(AUDIO_SOURCE, audio_source);
    SM_FIELD(PASSWORD, password);
    SM_FIELD(LANGUAGE, language);
    SM_FIELD(CONNECTION_ID, connection_id);
    SM_FIELD(WIN_SYS_ENABLE, win_sys_enable);
    SM_FIELD(NAVIGATOR_FLAG, navigator_flag);
    SM_FIELD(LOG_LEVEL, log_level);
    static_assert(USER_ID == 40 && DEFAULT_USERID == 44 && ENROLLID == 48 && SCRIPTNAME == 52 &&
                      DESCRIPTION == 56 && DIRECTORY == 60 && AUDIO_SOURCE == 64 &&
                      PASSWORD == 68 && LANGUAGE == 72 && CONNECTION_ID == 76 &&
                      WIN_SYS_ENABLE == 80 && NAVIGATOR_FLAG == 84 && LOG_LEVEL == 88,
                  "SM_INIT_ENROLLMENT");
    static constexpr SmLogField LOG[] = {
        show("connection_id: %d ", i32(CONNECTION_ID)),
        show("win_sys_enable: %d ", i32(WIN_SYS_ENABLE)),
        show("navigator_flag: %d ", i32(NAVIGATOR_FLAG)),
        show("log_level: 0x%x ", u32(LOG_LEVEL)),
        show("user_id: <%s> ", text(USER_ID)),
        show("default userid: <%s> ", text(DEFAULT_USERID)),
        show("enrollid: <%s> ", text(ENROLLID)),
        show("scriptname: <%s> ", text(SCRIPTNAME)),
        show("description: <%s> ", text(DESCRIPTION)),
        show("directory: <%s> ", text(DIRECTORY)),
        show("audio_source: <%s> ", text(AUDIO_SOURCE)),
        show("password: <%s> ", hidden(PASSWORD)),
        show("language: <%s> ", text(LANGUAGE)),
    };
};

// SM_INIT_ENROLLMENT_REPLY (94).
struct SmInitEnrollmentReply : SmLayout {
    static constexpr int TYPE = SM_INIT_ENROLLMENT_REPLY;
    struct Body {
        int32_t sessid;     // string: the session id
        int32_t language;   // string
        int32_t user_id;    // string; the engine leaves it 0
        int32_t enrollid;   // string; the engine leaves it 0
        int32_t script;     // string; the engine leaves it 0
        int32_t directory;  // string: the enrollment path
        int32_t nutterances;
        int32_t expected_recording_space;
        int32_t expected_training_space;
        int32_t free_space;
        uint32_t codepage;
    };
    SM_FIELD(SESSID, sessid);
    SM_FIELD(LANGUAGE, language);
    SM_FIELD(USER_ID, user_id);
    SM_FIELD(ENROLLID, enrollid);
    SM_FIELD(SCRIPT, script);
    SM_FIELD(DIRECTORY, directory);
    SM_FIELD(NUTTERANCES, nutterances);
    SM_FIELD(EXPECTED_RECORDING_SPACE, expected_recording_space);
    SM_FIELD(EXPECTED_TRAINING_SPACE, expected_training_space);
    SM_FIELD(FREE_SPACE, free_space);
    SM_FIELD(CODEPAGE, codepage);
    static_assert(SESSID == 40 && LANGUAGE == 44 && USER_ID == 48 && ENROLLID == 52 &&
                      SCRIPT == 56 && DIRECTORY == 60 && NUTTERANCES == 64 &&
                      EXPECTED_RECORDING_SPACE == 68 && EXPECTED_TRAINING_SPACE == 72 &&
                      FREE_SPACE == 76 && CODEPAGE == 80,
                  "SM_INIT_ENROLLMENT_REPLY");
    static constexpr SmLogField LOG[] = {
        show("sessid: <%s> ", text(SESSID)),
        show("language: <%s> ", text(LANGUAGE)),
        silent(USER_ID),
        silent(ENROLLID),
        silent(SCRIPT),
        show("directory: <%s> ", text(DIRECTORY)),
        show("nutterances: %d ", i32(NUTTERANCES)),
        show("expected recording space: %d ", i32(EXPECTED_RECORDING_SPACE)),
        show("expected training space: %d ", i32(EXPECTED_TRAINING_SPACE)),
        show("free space: %d ", i32(FREE_SPACE)),
        show("codepage: %d ", i32(CODEPAGE)),
    };
};

// SM_INIT_DATABASE (44).
struct SmInitDatabase : SmLayout {
    static constexpr int TYPE = SM_INIT_DATABASE;
    struct Body {
        int32_t user_id;         // string
        int32_t default_userid;  // string
        int32_t connection_id;
        int32_t win_sys_enable;
        int32_t navigator_flag;
        int32_t log_level;
    };
    SM_FIELD(USER_ID, user_id);
    SM_FIELD(DEFAULT_USERID, default_userid);
    SM_FIELD(CONNECTION_ID, connection_id);
    SM_FIELD(WIN_SYS_ENABLE, win_sys_enable);
    SM_FIELD(NAVIGATOR_FLAG, navigator_flag);
    SM_FIELD(LOG_LEVEL, log_level);
    static_assert(USER_ID == 40 && DEFAULT_USERID == 44 && CONNECTION_ID == 48 &&
                      WIN_SYS_ENABLE == 52 && NAVIGATOR_FLAG == 56 && LOG_LEVEL == 60,
                  "SM_INIT_DATABASE");
    static constexpr SmLogField LOG[] = {
        show("connection_id: %d ", i32(CONNECTION_ID)),
        show("win_sys_enable: %d ", i32(WIN_SYS_ENABLE)),
        show("navigator_flag: %d ", i32(NAVIGATOR_FLAG)),
        show("log_level: 0x%x ", u32(LOG_LEVEL)),
        show("user_id: <%s> ", text(USER_ID)),
        show("default userid: <%s> ", text(DEFAULT_USERID)),
    };
};

// SM_INIT_DATABASE_REPLY (96).
struct SmInitDatabaseReply : SmLayout {
    static constexpr int TYPE = SM_INIT_DATABASE_REPLY;
    struct Body {
        int32_t user_id;  // string
    };
    SM_FIELD(USER_ID, user_id);
    static_assert(USER_ID == 40, "SM_INIT_DATABASE_REPLY");
    static constexpr SmLogField LOG[] = {
        show("user_id: <%s> ", text(USER_ID)),
    };
};

// SM_TERMINATE_RECOGNIZER (41), SM_TERMINATE_ENROLLMENT (43),
// SM_TERMINATE_DATABASE (45).
struct SmTerminateRecognizer : SmLayout {
    static constexpr int TYPE = SM_TERMINATE_RECOGNIZER;
    struct Body {
        int32_t options;
    };
    SM_FIELD(OPTIONS, options);
    static_assert(OPTIONS == 40, "SM_TERMINATE_RECOGNIZER");
    static constexpr SmLogField LOG[] = {
        show("options: x%X ", u32(OPTIONS)),
    };
};
struct SmTerminateEnrollment : SmTerminateRecognizer {
    static constexpr int TYPE = SM_TERMINATE_ENROLLMENT;
};
struct SmTerminateDatabase : SmTerminateRecognizer {
    static constexpr int TYPE = SM_TERMINATE_DATABASE;
};

// SM_TERMINATE_ENROLLMENT_REPLY (95).
struct SmTerminateEnrollmentReply : SmLayout {
    static constexpr int TYPE = SM_TERMINATE_ENROLLMENT_REPLY;
    struct Body {
        int32_t required_training_space;
        int32_t free_space;
    };
    SM_FIELD(REQUIRED_TRAINING_SPACE, required_training_space);
    SM_FIELD(FREE_SPACE, free_space);
    static_assert(REQUIRED_TRAINING_SPACE == 40 && FREE_SPACE == 44,
                  "SM_TERMINATE_ENROLLMENT_REPLY");
    static constexpr SmLogField LOG[] = {
        show("required training space: %d ", i32(REQUIRED_TRAINING_SPACE)),
        show("free space: %d ", i32(FREE_SPACE)),
    };
};

// SM_LOAD_LANGUAGE (155).
struct SmLoadLanguage : SmLayout {
    static constexpr int TYPE = SM_LOAD_LANGUAGE;
    struct Body {
        int32_t user_id;   // string
        int32_t enrollid;  // string
        int32_t task;      // string
        int32_t language;  // string: the client's language
    };
    SM_FIELD(USER_ID, user_id);
    SM_FIELD(ENROLLID, enrollid);
    SM_FIELD(TASK, task);
    SM_FIELD(LANGUAGE, language);
    static_assert(USER_ID == 40 && ENROLLID == 44 && TASK == 48 && LANGUAGE == 52,
                  "SM_LOAD_LANGUAGE");
    static constexpr SmLogField LOG[] = {
        show("user_id: <%s> ", text(USER_ID)),
        show("enrollid: <%s> ", text(ENROLLID)),
        show("task: <%s> ", text(TASK)),
        show("language: <%s> ", text(LANGUAGE)),
    };
};

// SM_LOAD_LANGUAGE_REPLY (156).
struct SmLoadLanguageReply : SmLayout {
    static constexpr int TYPE = SM_LOAD_LANGUAGE_REPLY;
    struct Body {
        int32_t user_id;   // string
        int32_t enrollid;  // string
        int32_t task;      // string
        uint32_t codepage;
    };
    SM_FIELD(USER_ID, user_id);
    SM_FIELD(ENROLLID, enrollid);
    SM_FIELD(TASK, task);
    SM_FIELD(CODEPAGE, codepage);
    static_assert(USER_ID == 40 && ENROLLID == 44 && TASK == 48 && CODEPAGE == 52,
                  "SM_LOAD_LANGUAGE_REPLY");
    static constexpr SmLogField LOG[] = {
        show("user_id: <%s> ", text(USER_ID)),
        show("enrollid: <%s> ", text(ENROLLID)),
        show("task: <%s> ", text(TASK)),
        show("codepage: %d ", i32(CODEPAGE)),
    };
};

// SM_SET_DIRECTORY (144).
struct SmSetDirectory : SmLayout {
    static constexpr int TYPE = SM_SET_DIRECTORY;
    struct Body {
        int16_t file_class;  // the class of files the directory is for
        int32_t directory;   // string
    };
    SM_FIELD(FILE_CLASS, file_class);
    SM_FIELD(DIRECTORY, directory);
    static_assert(FILE_CLASS == 40 && DIRECTORY == 44, "SM_SET_DIRECTORY");
    static constexpr SmLogField LOG[] = {
        // The class is read as the int32 at its offset.
        show("file_class: %d ", i32(FILE_CLASS)),
        show("directory name: <%s> ", text(DIRECTORY)),
    };
};

// ---- Vocabularies and grammars.

// SM_DEFINE_VOCABULARY (10).  Bit 31 of the options says that DATA is a
// string (a file name), bit 29 that it is `_SM_VOCWORD` records (NWORDS of
// them); otherwise it is NWORDS bytes.
struct SmDefineVocabulary : SmLayout {
    static constexpr int TYPE = SM_DEFINE_VOCABULARY;
    static constexpr uint32_t OPTS_FILE = 0x80000000u;
    static constexpr uint32_t OPTS_VOCWORDS = 0x20000000u;
    struct Body {
        int32_t vocab;   // string: the vocabulary name
        int32_t data;    // string, records or array of bytes, by the options
        int32_t nwords;  // records or bytes of the data
        int32_t opts;    // options
        int32_t aid;     // string: the acoustic id
        int32_t pool;    // string: the pool name
    };
    SM_FIELD(VOCAB, vocab);
    SM_FIELD(DATA, data);
    SM_FIELD(NWORDS, nwords);
    SM_FIELD(OPTS, opts);
    SM_FIELD(AID, aid);
    SM_FIELD(POOL, pool);
    static_assert(VOCAB == 40 && DATA == 44 && NWORDS == 48 && OPTS == 52 && AID == 56 &&
                      POOL == 60,
                  "SM_DEFINE_VOCABULARY");
    static constexpr SmLogField LOG[] = {
        show("vocab: <%s> ", text(VOCAB)),
        show("opts: x%X ", u32(OPTS)),
        when(show("file: <%s> ", text(DATA)), OPTS, OPTS_FILE),
        when(list(SmLogKind::VOCWORDS, "nwords: (%d) < ", {i32(NWORDS)}, {DATA}, " > "), OPTS,
             OPTS_VOCWORDS),
        show("aid: <%s> ", text(AID)),
        show("pool: <%s> ", text(POOL)),
    };
};

// SM_DEFINE_VOCABULARY_REPLY (60).
struct SmDefineVocabularyReply : SmLayout {
    static constexpr int TYPE = SM_DEFINE_VOCABULARY_REPLY;
    struct Body {
        int32_t vocab;       // string
        int32_t path;        // string: the grammar path
        int32_t opts;        // options
        int16_t word_count;  // of WORDS
        int32_t words;       // records: _SM_VOCWORD
        int16_t map_state;
    };
    SM_FIELD(VOCAB, vocab);
    SM_FIELD(PATH, path);
    SM_FIELD(OPTS, opts);
    SM_FIELD(WORD_COUNT, word_count);
    SM_FIELD(WORDS, words);
    SM_FIELD(MAP_STATE, map_state);
    static_assert(VOCAB == 40 && PATH == 44 && OPTS == 48 && WORD_COUNT == 52 && WORDS == 56 &&
                      MAP_STATE == 60,
                  "SM_DEFINE_VOCABULARY_REPLY");
    static constexpr SmLogField LOG[] = {
        show("vocab: <%s> ", text(VOCAB)),
        show("opts: x%X ", u32(OPTS)),
        show("path: <%s> ", text(PATH)),
        list(SmLogKind::VOCWORDS, "words: (%d) < ", {i16(WORD_COUNT)}, {WORDS}, " > "),
        silent(MAP_STATE),
    };
};

// SM_DEFINE_VOCAB (28) and its reply.
struct SmDefineVocab : SmLayout {
    static constexpr int TYPE = SM_DEFINE_VOCAB;
    struct Body {
        int32_t vocab;       // string
        int16_t word_count;  // of WORDS
        int32_t words;       // records: _SM_VOCWORD
    };
    SM_FIELD(VOCAB, vocab);
    SM_FIELD(WORD_COUNT, word_count);
    SM_FIELD(WORDS, words);
    static_assert(VOCAB == 40 && WORD_COUNT == 44 && WORDS == 48, "SM_DEFINE_VOCAB");
    static constexpr SmLogField LOG[] = {
        show("vocab: <%s> ", text(VOCAB)),
        list(SmLogKind::VOCWORDS, "words: (%d) < ", {i16(WORD_COUNT)}, {WORDS}, " > "),
    };
};
struct SmDefineVocabReply : SmDefineVocab {
    static constexpr int TYPE = SM_DEFINE_VOCAB_REPLY;
};

// SM_DEFINE_GRAMMAR (143).
struct SmDefineGrammar : SmLayout {
    static constexpr int TYPE = SM_DEFINE_GRAMMAR;
    struct Body {
        int32_t vocab;    // string: the grammar's vocabulary name
        int32_t grammar;  // string: the path of the grammar file
        int32_t options;
    };
    SM_FIELD(VOCAB, vocab);
    SM_FIELD(GRAMMAR, grammar);
    SM_FIELD(OPTIONS, options);
    static_assert(VOCAB == 40 && GRAMMAR == 44 && OPTIONS == 48, "SM_DEFINE_GRAMMAR");
    static constexpr SmLogField LOG[] = {
        show("vocab: <%s> ", text(VOCAB)),
        show("grammar: <%s> ", text(GRAMMAR)),
        show("options: x%X ", u32(OPTIONS)),
    };
};

// SM_DEFINE_GRAMMAR_REPLY (150).
struct SmDefineGrammarReply : SmLayout {
    static constexpr int TYPE = SM_DEFINE_GRAMMAR_REPLY;
    struct Body {
        int32_t vocab;       // string
        int32_t path;        // string: the grammar path
        int16_t word_count;  // of WORDS
        int32_t words;       // records: _SM_VOCWORD
        int16_t map_state;
    };
    SM_FIELD(VOCAB, vocab);
    SM_FIELD(PATH, path);
    SM_FIELD(WORD_COUNT, word_count);
    SM_FIELD(WORDS, words);
    SM_FIELD(MAP_STATE, map_state);
    static_assert(VOCAB == 40 && PATH == 44 && WORD_COUNT == 48 && WORDS == 52 && MAP_STATE == 56,
                  "SM_DEFINE_GRAMMAR_REPLY");
    static constexpr SmLogField LOG[] = {
        show("vocab: <%s> ", text(VOCAB)),
        show("path:  <%s> ", text(PATH)),
        list(SmLogKind::VOCWORDS, "vocabs: (%d) < ", {i16(WORD_COUNT)}, {WORDS}, " > "),
        silent(MAP_STATE),
    };
};

// SM_ENABLE_VOCAB (32), SM_DISABLE_VOCAB (33), SM_UNDEFINE_VOCAB (34) and
// their replies: the vocabulary name.
struct SmEnableVocab : SmLayout {
    static constexpr int TYPE = SM_ENABLE_VOCAB;
    struct Body {
        int32_t vocab;  // string
    };
    SM_FIELD(VOCAB, vocab);
    static_assert(VOCAB == 40, "SM_ENABLE_VOCAB");
    static constexpr SmLogField LOG[] = {
        show("vocab: <%s> ", text(VOCAB)),
    };
};
struct SmDisableVocab : SmEnableVocab {
    static constexpr int TYPE = SM_DISABLE_VOCAB;
};
struct SmUndefineVocab : SmEnableVocab {
    static constexpr int TYPE = SM_UNDEFINE_VOCAB;
};
struct SmEnableVocabReply : SmEnableVocab {
    static constexpr int TYPE = SM_ENABLE_VOCAB_REPLY;
};
struct SmDisableVocabReply : SmEnableVocab {
    static constexpr int TYPE = SM_DISABLE_VOCAB_REPLY;
};
struct SmUndefineVocabReply : SmEnableVocab {
    static constexpr int TYPE = SM_UNDEFINE_VOCAB_REPLY;
};

// SM_QUERY_VOCABS_REPLY (87) and SM_QUERY_ENABLED_VOCABS_REPLY (88).
struct SmQueryVocabsReply : SmLayout {
    static constexpr int TYPE = SM_QUERY_VOCABS_REPLY;
    struct Body {
        int16_t vocab_count;  // of VOCABS
        int32_t vocabs;       // table: vocabulary names
    };
    SM_FIELD(VOCAB_COUNT, vocab_count);
    SM_FIELD(VOCABS, vocabs);
    static_assert(VOCAB_COUNT == 40 && VOCABS == 44, "SM_QUERY_VOCABS_REPLY");
    static constexpr SmLogField LOG[] = {
        list(SmLogKind::TABLE, "vocabs: (%d) < ", {i16(VOCAB_COUNT)}, {VOCABS}, "> "),
    };
};
struct SmQueryEnabledVocabsReply : SmQueryVocabsReply {
    static constexpr int TYPE = SM_QUERY_ENABLED_VOCABS_REPLY;
};

// SM_SET_VOCABS (145).
struct SmSetVocabs : SmLayout {
    static constexpr int TYPE = SM_SET_VOCABS;
    struct Body {
        int16_t vocab_count;  // of VOCABS and PERCENTAGES
        int32_t vocabs;       // table: vocabulary names
        int32_t percentages;  // array of int16, one per vocabulary
    };
    SM_FIELD(VOCAB_COUNT, vocab_count);
    SM_FIELD(VOCABS, vocabs);
    SM_FIELD(PERCENTAGES, percentages);
    static_assert(VOCAB_COUNT == 40 && VOCABS == 44 && PERCENTAGES == 48, "SM_SET_VOCABS");
    static constexpr SmLogField LOG[] = {
        list(SmLogKind::PERCENTAGES, "words: (%d) < ", {i16(VOCAB_COUNT)}, {VOCABS, PERCENTAGES},
             " > "),
    };
};

// SM_SET_VOCABS_REPLY (152): the vocabularies that failed or stayed
// unchanged, and the session's code page.
struct SmSetVocabsReply : SmLayout {
    static constexpr int TYPE = SM_SET_VOCABS_REPLY;
    struct Body {
        int16_t vocab_count;  // of VOCABS
        int32_t vocabs;       // table: vocabulary names
        uint32_t codepage;
    };
    SM_FIELD(VOCAB_COUNT, vocab_count);
    SM_FIELD(VOCABS, vocabs);
    SM_FIELD(CODEPAGE, codepage);
    static_assert(VOCAB_COUNT == 40 && VOCABS == 44 && CODEPAGE == 48, "SM_SET_VOCABS_REPLY");
    static constexpr SmLogField LOG[] = {
        list(SmLogKind::TABLE, "vocabs: (%d) < ", {i16(VOCAB_COUNT)}, {VOCABS}, " > "),
        silent(CODEPAGE),
    };
};

// SM_BIND_VOCAB (146) and its reply.
struct SmBindVocab : SmLayout {
    static constexpr int TYPE = SM_BIND_VOCAB;
    struct Body {
        uint32_t flags;
        int32_t vocab;   // string
        int32_t entity;  // string: the named entity
        int32_t slm;     // string: the language model's name
    };
    SM_FIELD(FLAGS, flags);
    SM_FIELD(VOCAB, vocab);
    SM_FIELD(ENTITY, entity);
    SM_FIELD(SLM, slm);
    static_assert(FLAGS == 40 && VOCAB == 44 && ENTITY == 48 && SLM == 52, "SM_BIND_VOCAB");
    static constexpr SmLogField LOG[] = {
        show("flags: 0x%x ", u32(FLAGS)),
        show("vocab: <%s> ", text(VOCAB)),
        show("entity: <%s> ", text(ENTITY)),
        show("slm: <%s> ", text(SLM)),
    };
};
struct SmBindVocabReply : SmBindVocab {
    static constexpr int TYPE = SM_BIND_VOCAB_REPLY;
};

// SM_SET_VOCAB_PARAMS (153) and its reply.
struct SmSetVocabParams : SmLayout {
    static constexpr int TYPE = SM_SET_VOCAB_PARAMS;
    struct Body {
        uint32_t flags;
        int32_t vocab;   // string
        int32_t params;  // string: the parameter string
    };
    SM_FIELD(FLAGS, flags);
    SM_FIELD(VOCAB, vocab);
    SM_FIELD(PARAMS, params);
    static_assert(FLAGS == 40 && VOCAB == 44 && PARAMS == 48, "SM_SET_VOCAB_PARAMS");
    static constexpr SmLogField LOG[] = {
        show("flags: 0x%x ", u32(FLAGS)),
        show("vocab: <%s> ", text(VOCAB)),
        show("params: <%s> ", text(PARAMS)),
    };
};
struct SmSetVocabParamsReply : SmSetVocabParams {
    static constexpr int TYPE = SM_SET_VOCAB_PARAMS_REPLY;
};

// SM_NEW_CONTEXT (18): CONTEXT holds the left, exclude and right strings
// in that order, as one table.
struct SmNewContext : SmLayout {
    static constexpr int TYPE = SM_NEW_CONTEXT;
    struct Body {
        int32_t vocab;            // string
        int32_t left_words;       // count of left-context strings
        int32_t exclude_phrases;  // count of exclude strings
        int32_t right_words;      // count of right-context strings
        int32_t context;          // table
    };
    SM_FIELD(VOCAB, vocab);
    SM_FIELD(LEFT_WORDS, left_words);
    SM_FIELD(EXCLUDE_PHRASES, exclude_phrases);
    SM_FIELD(RIGHT_WORDS, right_words);
    SM_FIELD(CONTEXT, context);
    static_assert(VOCAB == 40 && LEFT_WORDS == 44 && EXCLUDE_PHRASES == 48 && RIGHT_WORDS == 52 &&
                      CONTEXT == 56,
                  "SM_NEW_CONTEXT");
    static constexpr SmLogField LOG[] = {
        show("vocab: (%s) < ", text(VOCAB)),
        list(SmLogKind::CONTEXT, nullptr, {i32(LEFT_WORDS), i32(EXCLUDE_PHRASES), i32(RIGHT_WORDS)},
             {CONTEXT}, " > "),
    };
};

// ---- Microphone, utterances and events.

// SM_MIC_ON_REPLY (61) and SM_UTTERANCE_COMPLETED (107).
struct SmMicOnReply : SmLayout {
    static constexpr int TYPE = SM_MIC_ON_REPLY;
    struct Body {
        int32_t uttno;  // the utterance number
    };
    SM_FIELD(UTTNO, uttno);
    static_assert(UTTNO == 40, "SM_MIC_ON_REPLY");
    static constexpr SmLogField LOG[] = {
        show("uttno: %d ", i32(UTTNO)),
    };
};
struct SmUtteranceCompleted : SmMicOnReply {
    static constexpr int TYPE = SM_UTTERANCE_COMPLETED;
};

// SM_SET_UTTERANCE_NUMBER (133) and its reply.
struct SmSetUtteranceNumber : SmLayout {
    static constexpr int TYPE = SM_SET_UTTERANCE_NUMBER;
    struct Body {
        int32_t uttno;  // the utterance number
    };
    SM_FIELD(UTTNO, uttno);
    static_assert(UTTNO == 40, "SM_SET_UTTERANCE_NUMBER");
    static constexpr SmLogField LOG[] = {
        show("uttno: %d ", i32(UTTNO)),
    };
};
struct SmSetUtteranceNumberReply : SmSetUtteranceNumber {
    static constexpr int TYPE = SM_SET_UTTERANCE_NUMBER_REPLY;
    static constexpr SmLogField LOG[] = {
        silent(UTTNO),
    };
};

// SM_EVENT_NOTIFY (19) and its reply.
struct SmEventNotify : SmLayout {
    static constexpr int TYPE = SM_EVENT_NOTIFY;
    struct Body {
        int32_t event_id;  // chosen by the client
        uint32_t time;
        uint32_t flags;
    };
    SM_FIELD(EVENT_ID, event_id);
    SM_FIELD(TIME, time);
    SM_FIELD(FLAGS, flags);
    static_assert(EVENT_ID == 40 && TIME == 44 && FLAGS == 48, "SM_EVENT_NOTIFY");
    static constexpr SmLogField LOG[] = {
        show("event_id: %d ", i32(EVENT_ID)),
        show("time: %u ", u32(TIME)),
        show("flags: 0x%X ", u32(FLAGS)),
    };
};
struct SmEventNotifyReply : SmEventNotify {
    static constexpr int TYPE = SM_EVENT_NOTIFY_REPLY;
};

// SM_EVENT_SYNCH (112).
struct SmEventSynch : SmLayout {
    static constexpr int TYPE = SM_EVENT_SYNCH;
    struct Body {
        int32_t event_id;
        int32_t options;
    };
    SM_FIELD(EVENT_ID, event_id);
    SM_FIELD(OPTIONS, options);
    static_assert(EVENT_ID == 40 && OPTIONS == 44, "SM_EVENT_SYNCH");
    static constexpr SmLogField LOG[] = {
        show("event_id: %d ", i32(EVENT_ID)),
        show("options: x%X ", u32(OPTIONS)),
    };
};

// ---- State notifications.

// SM_REPORT_ENGINE_ERROR (113); the error code is the header's return code.
struct SmReportEngineError : SmLayout {
    static constexpr int TYPE = SM_REPORT_ENGINE_ERROR;
    struct Body {
        int32_t mic_state;
        int32_t severity;
    };
    SM_FIELD(MIC_STATE, mic_state);
    SM_FIELD(SEVERITY, severity);
    static_assert(MIC_STATE == 40 && SEVERITY == 44, "SM_REPORT_ENGINE_ERROR");
    static constexpr SmLogField LOG[] = {
        show("mic_state: %d ", i32(MIC_STATE)),
        show("severity: %d ", i32(SEVERITY)),
    };
};

// SM_FOCUS_GRANTED (115).
struct SmFocusGranted : SmLayout {
    static constexpr int TYPE = SM_FOCUS_GRANTED;
    struct Body {
        int32_t mic_state;
    };
    SM_FIELD(MIC_STATE, mic_state);
    static_assert(MIC_STATE == 40, "SM_FOCUS_GRANTED");
    static constexpr SmLogField LOG[] = {
        show("mic_state: %d ", i32(MIC_STATE)),
    };
};

// SM_AUDIO_LEVEL (117).
struct SmAudioLevel : SmLayout {
    static constexpr int TYPE = SM_AUDIO_LEVEL;
    struct Body {
        int16_t volume;
        uint32_t time;
    };
    SM_FIELD(VOLUME, volume);
    SM_FIELD(TIME, time);
    static_assert(VOLUME == 40 && TIME == 44, "SM_AUDIO_LEVEL");
    static constexpr SmLogField LOG[] = {
        show("volume: %d time: %u", i16(VOLUME), u32(TIME)),
    };
};

// SM_MIC_STATE (119).
struct SmMicState : SmLayout {
    static constexpr int TYPE = SM_MIC_STATE;
    struct Body {
        uint32_t mic_state;
        uint32_t time;
    };
    SM_FIELD(MIC_STATE, mic_state);
    SM_FIELD(TIME, time);
    static_assert(MIC_STATE == 40 && TIME == 44, "SM_MIC_STATE");
    static constexpr SmLogField LOG[] = {
        show("mic_state: %d, time: %u", i32(MIC_STATE), u32(TIME)),
    };
};

// SM_FOCUS_STATE (120): the low 16 bits of the state word are the focus
// state; when that is STATE_CHANGED the high 16 bits carry the reason of
// the change.
struct SmFocusState : SmLayout {
    static constexpr int TYPE = SM_FOCUS_STATE;
    static constexpr uint32_t STATE_MASK = 0xffffu;
    static constexpr int CHANGE_SHIFT = 16;
    static constexpr uint32_t STATE_CHANGED = 3;
    struct Body {
        uint32_t state;            // the state word
        int32_t application_name;  // string
    };
    SM_FIELD(STATE, state);
    SM_FIELD(APPLICATION_NAME, application_name);
    static_assert(STATE == 40 && APPLICATION_NAME == 44, "SM_FOCUS_STATE");
    static constexpr SmLogField LOG[] = {
        show("state: %d ", low16(STATE)),
        show("change: %d ", high16(STATE)),
        show("application_name: <%s> ", text(APPLICATION_NAME)),
    };
};

// SM_ENGINE_STATE (121).
struct SmEngineState : SmLayout {
    static constexpr int TYPE = SM_ENGINE_STATE;
    struct Body {
        uint32_t engine_state;
        uint32_t time;
    };
    SM_FIELD(ENGINE_STATE, engine_state);
    SM_FIELD(TIME, time);
    static_assert(ENGINE_STATE == 40 && TIME == 44, "SM_ENGINE_STATE");
    static constexpr SmLogField LOG[] = {
        show("engine_state: %d time: %u", i32(ENGINE_STATE), u32(TIME)),
    };
};

// ---- Words, audio and results.  WORD_SPELLING and WORD_TEXT are the two
// text references of a word record that lies in the body.

// SM_COMMAND_WORD (118).
struct SmCommandWord : SmLayout {
    static constexpr int TYPE = SM_COMMAND_WORD;
    struct Body {
        SM_WIRE_WORD word;         // in place
        int32_t application_name;  // string
        uint32_t start_time;
        uint32_t end_time;
    };
    SM_FIELD(WORD, word);
    static constexpr int WORD_SPELLING = WORD + static_cast<int>(offsetof(SM_WIRE_WORD, spelling));
    static constexpr int WORD_TEXT = WORD + static_cast<int>(offsetof(SM_WIRE_WORD, text));
    SM_FIELD(APPLICATION_NAME, application_name);
    SM_FIELD(START_TIME, start_time);
    SM_FIELD(END_TIME, end_time);
    static_assert(WORD == 40 && WORD_SPELLING == 52 && WORD_TEXT == 60 && APPLICATION_NAME == 64 &&
                      START_TIME == 68 && END_TIME == 72,
                  "SM_COMMAND_WORD");
    static constexpr SmLogField LOG[] = {
        list(SmLogKind::WORD_IN_PLACE, "word: <%s,%s,%d,%u,%u> ",
             {text(WORD), u32(START_TIME), u32(END_TIME)}, {}, "word: < NULL >"),
        show("application_name: <%s> ", text(APPLICATION_NAME)),
    };
};

// SM_RECOGNIZED_WORD (106): the end time lies before the start time.
struct SmRecognizedWord : SmLayout {
    static constexpr int TYPE = SM_RECOGNIZED_WORD;
    struct Body {
        SM_WIRE_WORD word;        // in place
        int16_t alternate_count;  // of ALTERNATES
        int32_t alternates;       // records: _SM_WORD
        uint32_t end_time;
        uint32_t start_time;
        int32_t pronunciation;  // string
    };
    SM_FIELD(WORD, word);
    static constexpr int WORD_SPELLING = WORD + static_cast<int>(offsetof(SM_WIRE_WORD, spelling));
    static constexpr int WORD_TEXT = WORD + static_cast<int>(offsetof(SM_WIRE_WORD, text));
    SM_FIELD(ALTERNATE_COUNT, alternate_count);
    SM_FIELD(ALTERNATES, alternates);
    SM_FIELD(END_TIME, end_time);
    SM_FIELD(START_TIME, start_time);
    SM_FIELD(PRONUNCIATION, pronunciation);
    static_assert(WORD == 40 && WORD_SPELLING == 52 && WORD_TEXT == 60 && ALTERNATE_COUNT == 64 &&
                      ALTERNATES == 68 && END_TIME == 72 && START_TIME == 76 && PRONUNCIATION == 80,
                  "SM_RECOGNIZED_WORD");
    static constexpr SmLogField LOG[] = {
        list(SmLogKind::WORD_IN_PLACE, "word: <%s,%s,%d,%u,%u,%s> ",
             {text(WORD), u32(START_TIME), u32(END_TIME), text(PRONUNCIATION)}, {},
             "word: < NULL > "),
        list(SmLogKind::WORDS, "alternates: (%d) < ", {i16(ALTERNATE_COUNT)}, {ALTERNATES}, " > "),
    };
};

// SM_RECOGNIZED_TEXT (105): the time arrays and the pronunciation table
// have one entry per firm word.
struct SmRecognizedText : SmLayout {
    static constexpr int TYPE = SM_RECOGNIZED_TEXT;
    struct Body {
        int16_t firm_count;      // of FIRM_WORDS
        int16_t infirm_count;    // of INFIRM_WORDS
        int32_t firm_words;      // records: _SM_WORD
        int32_t infirm_words;    // records: _SM_WORD
        int32_t end_times;       // array of uint32
        int32_t start_times;     // array of uint32
        int32_t pronunciations;  // table
        int32_t flags;
    };
    SM_FIELD(FIRM_COUNT, firm_count);
    SM_FIELD(INFIRM_COUNT, infirm_count);
    SM_FIELD(FIRM_WORDS, firm_words);
    SM_FIELD(INFIRM_WORDS, infirm_words);
    SM_FIELD(END_TIMES, end_times);
    SM_FIELD(START_TIMES, start_times);
    SM_FIELD(PRONUNCIATIONS, pronunciations);
    SM_FIELD(FLAGS, flags);
    static_assert(FIRM_COUNT == 40 && INFIRM_COUNT == 42 && FIRM_WORDS == 44 &&
                      INFIRM_WORDS == 48 && END_TIMES == 52 && START_TIMES == 56 &&
                      PRONUNCIATIONS == 60 && FLAGS == 64,
                  "SM_RECOGNIZED_TEXT");
    static constexpr SmLogField LOG[] = {
        list(SmLogKind::TIMED_WORDS, "flags: x%X fw: (%d) < ", {u32(FLAGS), i16(FIRM_COUNT)},
             {FIRM_WORDS, START_TIMES, END_TIMES, PRONUNCIATIONS}, " > "),
        list(SmLogKind::WORDS, "iw: (%d) < ", {i16(INFIRM_COUNT)}, {INFIRM_WORDS}, " > "),
    };
};

// SM_RECOGNIZED_PHRASE (175): the best phrase (WORD_COUNT words with their
// times, pronunciations and annotations) and ALTERNATIVE_COUNT
// alternatives over ALT_WORD_COUNT words; ALTERNATIVE_INDICES has one
// entry more than there are alternatives (none without one): alternative i
// owns words index[i] up to index[i + 1].
struct SmRecognizedPhrase : SmLayout {
    static constexpr int TYPE = SM_RECOGNIZED_PHRASE;
    struct Body {
        int16_t word_count;           // of WORDS
        int16_t score;                // of the best phrase
        int32_t words;                // records: _SM_WORD
        int32_t flags;                // the phrase state
        int32_t vocab;                // string: the best phrase's vocabulary
        int32_t end_times;            // array of uint32
        int32_t start_times;          // array of uint32
        int32_t pronunciations;       // table
        int32_t annotations;          // records: _SM_ANNOTATION
        int32_t alt_word_count;       // of ALT_WORDS
        int32_t alternative_count;    // alternative phrases
        int32_t alternative_cursor;   // kept by the reader's iteration; 0 as sent
        int32_t alternative_scores;   // array of int16
        int32_t alternative_indices;  // array of int32
        int32_t alt_words;            // records: _SM_WORD
        int32_t alternative_vocabs;   // table
        int32_t alt_end_times;        // array of uint32
        int32_t alt_start_times;      // array of uint32
        int32_t alt_annotations;      // records: _SM_ANNOTATION
    };
    SM_FIELD(WORD_COUNT, word_count);
    SM_FIELD(SCORE, score);
    SM_FIELD(WORDS, words);
    SM_FIELD(FLAGS, flags);
    SM_FIELD(VOCAB, vocab);
    SM_FIELD(END_TIMES, end_times);
    SM_FIELD(START_TIMES, start_times);
    SM_FIELD(PRONUNCIATIONS, pronunciations);
    SM_FIELD(ANNOTATIONS, annotations);
    SM_FIELD(ALT_WORD_COUNT, alt_word_count);
    SM_FIELD(ALTERNATIVE_COUNT, alternative_count);
    SM_FIELD(ALTERNATIVE_CURSOR, alternative_cursor);
    SM_FIELD(ALTERNATIVE_SCORES, alternative_scores);
    SM_FIELD(ALTERNATIVE_INDICES, alternative_indices);
    SM_FIELD(ALT_WORDS, alt_words);
    SM_FIELD(ALTERNATIVE_VOCABS, alternative_vocabs);
    SM_FIELD(ALT_END_TIMES, alt_end_times);
    SM_FIELD(ALT_START_TIMES, alt_start_times);
    SM_FIELD(ALT_ANNOTATIONS, alt_annotations);
    static_assert(WORD_COUNT == 40 && SCORE == 42 && WORDS == 44 && FLAGS == 48 && VOCAB == 52 &&
                      END_TIMES == 56 && START_TIMES == 60 && PRONUNCIATIONS == 64 &&
                      ANNOTATIONS == 68 && ALT_WORD_COUNT == 72 && ALTERNATIVE_COUNT == 76 &&
                      ALTERNATIVE_CURSOR == 80 && ALTERNATIVE_SCORES == 84 &&
                      ALTERNATIVE_INDICES == 88 && ALT_WORDS == 92 && ALTERNATIVE_VOCABS == 96 &&
                      ALT_END_TIMES == 100 && ALT_START_TIMES == 104 && ALT_ANNOTATIONS == 108,
                  "SM_RECOGNIZED_PHRASE");
    static constexpr SmLogField LOG[] = {
        list(SmLogKind::TIMED_WORDS, "vocab: <%s>  words: (%d) < ", {text(VOCAB), i16(WORD_COUNT)},
             {WORDS, START_TIMES, END_TIMES, PRONUNCIATIONS}, " > "),
        show("flags: x%X score: (%hd) ", u32(FLAGS), i16(SCORE)),
        list(SmLogKind::ALTERNATIVES, "alternatives: (%d) < ", {i32(ALTERNATIVE_COUNT)},
             {ALTERNATIVE_VOCABS, ALTERNATIVE_SCORES, ALTERNATIVE_INDICES}, " > "),
        list(SmLogKind::TIMED_WORDS, "alt words: (%d) < ", {i32(ALT_WORD_COUNT)},
             {ALT_WORDS, ALT_START_TIMES, ALT_END_TIMES}, " > "),
        silent(ANNOTATIONS),
        silent(ALTERNATIVE_CURSOR),
        silent(ALT_ANNOTATIONS),
    };
};

// SM_RECOGNIZED_EVENT (212): PHRASE_COUNT phrases over WORD_COUNT event
// words; INDICES has one entry more than there are phrases (none without
// one); TEXTS and PARSES are 0 when the engine was given none.
struct SmRecognizedEvent : SmLayout {
    static constexpr int TYPE = SM_RECOGNIZED_EVENT;
    struct Body {
        int32_t phrase_cursor;  // kept by the reader's iteration; 0 as sent
        int32_t flags;          // the result state
        int32_t phrase_count;
        int32_t word_count;  // of WORDS
        int32_t scores;      // array of int32, one per phrase
        int32_t vocabs;      // table, one per phrase
        int32_t texts;       // table, one per phrase
        int32_t parses;      // table, one per phrase
        int32_t indices;     // array of int32
        int32_t words;       // records: _SM_EVENT_WORD
    };
    SM_FIELD(PHRASE_CURSOR, phrase_cursor);
    SM_FIELD(FLAGS, flags);
    SM_FIELD(PHRASE_COUNT, phrase_count);
    SM_FIELD(WORD_COUNT, word_count);
    SM_FIELD(SCORES, scores);
    SM_FIELD(VOCABS, vocabs);
    SM_FIELD(TEXTS, texts);
    SM_FIELD(PARSES, parses);
    SM_FIELD(INDICES, indices);
    SM_FIELD(WORDS, words);
    static_assert(PHRASE_CURSOR == 40 && FLAGS == 44 && PHRASE_COUNT == 48 && WORD_COUNT == 52 &&
                      SCORES == 56 && VOCABS == 60 && TEXTS == 64 && PARSES == 68 &&
                      INDICES == 72 && WORDS == 76,
                  "SM_RECOGNIZED_EVENT");
    static constexpr SmLogField LOG[] = {
        list(SmLogKind::EVENT_PHRASES, "flags: x%X phrases: (%d)", {u32(FLAGS), i32(PHRASE_COUNT)},
             {VOCABS, SCORES, INDICES, WORDS, WORD_COUNT}, nullptr),
        silent(PHRASE_CURSOR),
        silent(TEXTS),
        silent(PARSES),
    };
};

// SM_AUDIO_ECHO (204).
struct SmAudioEcho : SmLayout {
    static constexpr int TYPE = SM_AUDIO_ECHO;
    struct Body {
        int32_t sample_count;  // of SAMPLES
        int32_t samples;       // array of int16
    };
    SM_FIELD(SAMPLE_COUNT, sample_count);
    SM_FIELD(SAMPLES, samples);
    static_assert(SAMPLE_COUNT == 40 && SAMPLES == 44, "SM_AUDIO_ECHO");
    static constexpr SmLogField LOG[] = {
        show("samples: %d", i32(SAMPLE_COUNT)),
        silent(SAMPLES),
    };
};

// SM_PHONETICS (205): four arrays of int16, one value per frame each.
struct SmPhonetics : SmLayout {
    static constexpr int TYPE = SM_PHONETICS;
    struct Body {
        int32_t frame_count;
        int32_t first;   // array of int16
        int32_t second;  // array of int16
        int32_t third;   // array of int16
        int32_t fourth;  // array of int16
    };
    SM_FIELD(FRAME_COUNT, frame_count);
    SM_FIELD(FIRST, first);
    SM_FIELD(SECOND, second);
    SM_FIELD(THIRD, third);
    SM_FIELD(FOURTH, fourth);
    static_assert(FRAME_COUNT == 40 && FIRST == 44 && SECOND == 48 && THIRD == 52 && FOURTH == 56,
                  "SM_PHONETICS");
    static constexpr SmLogField LOG[] = {
        list(SmLogKind::FRAMES, "frames: %d < ", {i32(FRAME_COUNT)}, {FIRST, SECOND, THIRD, FOURTH},
             " > "),
    };
};

// ---- Internal messages.

// SM_ALERT_MSG (213).
struct SmAlertMsg : SmLayout {
    static constexpr int TYPE = SM_ALERT_MSG;
    struct Body {
        int32_t uttno;
        int32_t labels_written;
        int32_t flags;
    };
    SM_FIELD(UTTNO, uttno);
    SM_FIELD(LABELS_WRITTEN, labels_written);
    SM_FIELD(FLAGS, flags);
    static_assert(UTTNO == 40 && LABELS_WRITTEN == 44 && FLAGS == 48, "SM_ALERT_MSG");
    static constexpr SmLogField LOG[] = {
        show("uttno: %d labels written: %d flags: X%x", i32(UTTNO), i32(LABELS_WRITTEN),
             u32(FLAGS)),
    };
};

// SM_EVENT_SYNCH_MSG (215): the id of the request being handled, a text in
// place that ends before RC (the session id of SmGetSessionId and the log).
struct SmEventSynchMsg : SmLayout {
    static constexpr int TYPE = SM_EVENT_SYNCH_MSG;
    static constexpr int REQUEST_ID_SIZE = 64;
    struct Body {
        struct {
            char text[REQUEST_ID_SIZE];
        } request_id;  // in place, NUL-terminated
        int32_t rc;
        int32_t event_id;
        int32_t options;
    };
    SM_FIELD(REQUEST_ID, request_id);
    SM_FIELD(RC, rc);
    SM_FIELD(EVENT_ID, event_id);
    SM_FIELD(OPTIONS, options);
    static_assert(REQUEST_ID == 40 && RC == 104 && EVENT_ID == 108 && OPTIONS == 112,
                  "SM_EVENT_SYNCH_MSG");
    static constexpr SmLogField LOG[] = {
        show("session_id: %s event_id: %d rc: %d flags: X%x", in_place(REQUEST_ID, REQUEST_ID_SIZE),
             i32(EVENT_ID), i32(RC), u32(OPTIONS)),
    };
};

// SM_START_ITERATION_MSG (220), and the same body under type 222.
struct SmStartIterationMsg : SmLayout {
    static constexpr int TYPE = SM_START_ITERATION_MSG;
    struct Body {
        int32_t time;
    };
    SM_FIELD(TIME, time);
    static_assert(TIME == 40, "SM_START_ITERATION_MSG");
    static constexpr SmLogField LOG[] = {
        show("time: %d", i32(TIME)),
    };
};
struct SmStartIterationMsgKado : SmStartIterationMsg {
    static constexpr int TYPE = SM_START_ITERATION_MSG_KADO;
};

// ---- The message catalogue.
//
// Every named message type with the kind of message it is and what the API
// message log prints of its body: its layout's LOG, with the number of
// members and the size of its body (none for the types without a body).

enum class SmKind : uint8_t {
    REQUEST,       // from a client to the engine, over the client's connection
    REPLY,         // from the engine to the client that asked
    NOTIFICATION,  // from the engine to a client, not tied to one request
    INTERNAL,      // from the engine to itself, over its internal connection
    OTHER          // none of these: read by the accessors and the log only
};

struct SmMessage {
    int type;
    SmKind kind;
    const SmLogField* log;  // null: no body
    int log_count;
    int body_members;
    int body_size;
};

template <typename Layout>
constexpr SmMessage sm_message(SmKind kind)
{
    return {Layout::TYPE,
            kind,
            Layout::LOG,
            static_cast<int>(sizeof(Layout::LOG) / sizeof(Layout::LOG[0])),
            sm_detail::body_members<typename Layout::Body>(),
            static_cast<int>(sizeof(typename Layout::Body))};
}
constexpr SmMessage sm_bodyless(int type, SmKind kind) { return {type, kind, nullptr, 0, 0, 0}; }

inline constexpr SmMessage SM_MESSAGES[] = {
    sm_message<SmRouter>(SmKind::REPLY),
    sm_message<SmServer>(SmKind::OTHER),
    sm_message<SmClient>(SmKind::REQUEST),
    sm_message<SmSet>(SmKind::REQUEST),
    sm_message<SmQuery>(SmKind::REQUEST),
    sm_message<SmInitRecognizer>(SmKind::REQUEST),
    sm_message<SmDefineVocabulary>(SmKind::REQUEST),
    sm_bodyless(SM_MIC_ON, SmKind::REQUEST),
    sm_bodyless(SM_MIC_OFF, SmKind::REQUEST),
    sm_bodyless(SM_RECOGNIZE_NEXT_WORD, SmKind::REQUEST),
    sm_message<SmNewContext>(SmKind::REQUEST),
    sm_message<SmEventNotify>(SmKind::REQUEST),
    sm_message<SmDefineVocab>(SmKind::REQUEST),
    sm_message<SmEnableVocab>(SmKind::REQUEST),
    sm_message<SmDisableVocab>(SmKind::REQUEST),
    sm_message<SmUndefineVocab>(SmKind::REQUEST),
    sm_bodyless(SM_QUERY_VOCABS, SmKind::REQUEST),
    sm_bodyless(SM_QUERY_ENABLED_VOCABS, SmKind::REQUEST),
    sm_message<SmTerminateRecognizer>(SmKind::REQUEST),
    sm_message<SmInitEnrollment>(SmKind::REQUEST),
    sm_message<SmTerminateEnrollment>(SmKind::REQUEST),
    sm_message<SmInitDatabase>(SmKind::REQUEST),
    sm_message<SmTerminateDatabase>(SmKind::REQUEST),
    sm_message<SmSetReply>(SmKind::REPLY),
    sm_message<SmQueryReply>(SmKind::REPLY),
    sm_message<SmInitRecognizerReply>(SmKind::REPLY),
    sm_message<SmDefineVocabularyReply>(SmKind::REPLY),
    sm_message<SmMicOnReply>(SmKind::REPLY),
    sm_bodyless(SM_MIC_OFF_REPLY, SmKind::REPLY),
    sm_bodyless(SM_RECOGNIZE_NEXT_WORD_REPLY, SmKind::REPLY),
    sm_bodyless(SM_NEW_CONTEXT_REPLY, SmKind::REPLY),
    sm_message<SmEventNotifyReply>(SmKind::REPLY),
    sm_message<SmDefineVocabReply>(SmKind::REPLY),
    sm_message<SmEnableVocabReply>(SmKind::REPLY),
    sm_message<SmDisableVocabReply>(SmKind::REPLY),
    sm_message<SmUndefineVocabReply>(SmKind::REPLY),
    sm_message<SmQueryVocabsReply>(SmKind::REPLY),
    sm_message<SmQueryEnabledVocabsReply>(SmKind::REPLY),
    sm_bodyless(SM_TERMINATE_RECOGNIZER_REPLY, SmKind::REPLY),
    sm_message<SmInitEnrollmentReply>(SmKind::REPLY),
    sm_message<SmTerminateEnrollmentReply>(SmKind::REPLY),
    sm_message<SmInitDatabaseReply>(SmKind::REPLY),
    sm_bodyless(SM_TERMINATE_DATABASE_REPLY, SmKind::REPLY),
    sm_message<SmRecognizedText>(SmKind::NOTIFICATION),
    sm_message<SmRecognizedWord>(SmKind::NOTIFICATION),
    sm_message<SmUtteranceCompleted>(SmKind::NOTIFICATION),
    sm_message<SmEventSynch>(SmKind::NOTIFICATION),
    sm_message<SmReportEngineError>(SmKind::NOTIFICATION),
    sm_bodyless(SM_FOCUS_LOST, SmKind::NOTIFICATION),
    sm_message<SmFocusGranted>(SmKind::NOTIFICATION),
    sm_message<SmAudioLevel>(SmKind::NOTIFICATION),
    sm_message<SmCommandWord>(SmKind::NOTIFICATION),
    sm_message<SmMicState>(SmKind::NOTIFICATION),
    sm_message<SmFocusState>(SmKind::NOTIFICATION),
    sm_message<SmEngineState>(SmKind::NOTIFICATION),
    sm_bodyless(SM_CLIENT_DETACH, SmKind::REQUEST),
    sm_message<SmSetUtteranceNumber>(SmKind::REQUEST),
    sm_message<SmSetUtteranceNumberReply>(SmKind::REPLY),
    sm_message<SmDefineGrammar>(SmKind::REQUEST),
    sm_message<SmSetDirectory>(SmKind::REQUEST),
    sm_message<SmSetVocabs>(SmKind::REQUEST),
    sm_message<SmBindVocab>(SmKind::REQUEST),
    sm_message<SmBindVocabReply>(SmKind::REPLY),
    sm_message<SmDefineGrammarReply>(SmKind::REPLY),
    sm_bodyless(SM_SET_DIRECTORY_REPLY, SmKind::REPLY),
    sm_message<SmSetVocabsReply>(SmKind::REPLY),
    sm_message<SmSetVocabParams>(SmKind::REQUEST),
    sm_message<SmSetVocabParamsReply>(SmKind::REPLY),
    sm_message<SmLoadLanguage>(SmKind::REQUEST),
    sm_message<SmLoadLanguageReply>(SmKind::REPLY),
    sm_message<SmRecognizedPhrase>(SmKind::NOTIFICATION),
    sm_message<SmSetBinary>(SmKind::REQUEST),
    sm_message<SmSetBinaryReply>(SmKind::REPLY),
    sm_message<SmQueryBinary>(SmKind::REQUEST),
    sm_message<SmQueryBinaryReply>(SmKind::REPLY),
    sm_message<SmAudioEcho>(SmKind::NOTIFICATION),
    sm_message<SmPhonetics>(SmKind::NOTIFICATION),
    sm_message<SmRecognizedEvent>(SmKind::NOTIFICATION),
    sm_message<SmAlertMsg>(SmKind::INTERNAL),
    sm_bodyless(SM_AUDIO_CONDITION_MSG, SmKind::INTERNAL),
    sm_message<SmEventSynchMsg>(SmKind::INTERNAL),
    sm_message<SmStartIterationMsg>(SmKind::INTERNAL),
};
const int SM_MESSAGE_COUNT = static_cast<int>(sizeof(SM_MESSAGES) / sizeof(SM_MESSAGES[0]));

// The catalogue's entry of `type`; null for a type without a name.
constexpr const SmMessage* sm_message_of(int type)
{
    for (const SmMessage& message : SM_MESSAGES)
        if (message.type == type) return &message;
    return nullptr;
}

// The type of the reply the engine answers a request of type `request`
// with; -1 for a type that is no request or is answered by none
// (SM_CLIENT_DETACH), or whose answer is not a reply (SM_CLIENT's SM_ROUTER).
constexpr int sm_reply_type(int request)
{
    constexpr int pairs[][2] = {
        {SM_SET, SM_SET_REPLY},
        {SM_QUERY, SM_QUERY_REPLY},
        {SM_INIT_RECOGNIZER, SM_INIT_RECOGNIZER_REPLY},
        {SM_DEFINE_VOCABULARY, SM_DEFINE_VOCABULARY_REPLY},
        {SM_MIC_ON, SM_MIC_ON_REPLY},
        {SM_MIC_OFF, SM_MIC_OFF_REPLY},
        {SM_RECOGNIZE_NEXT_WORD, SM_RECOGNIZE_NEXT_WORD_REPLY},
        {SM_NEW_CONTEXT, SM_NEW_CONTEXT_REPLY},
        {SM_EVENT_NOTIFY, SM_EVENT_NOTIFY_REPLY},
        {SM_DEFINE_VOCAB, SM_DEFINE_VOCAB_REPLY},
        {SM_ENABLE_VOCAB, SM_ENABLE_VOCAB_REPLY},
        {SM_DISABLE_VOCAB, SM_DISABLE_VOCAB_REPLY},
        {SM_UNDEFINE_VOCAB, SM_UNDEFINE_VOCAB_REPLY},
        {SM_QUERY_VOCABS, SM_QUERY_VOCABS_REPLY},
        {SM_QUERY_ENABLED_VOCABS, SM_QUERY_ENABLED_VOCABS_REPLY},
        {SM_TERMINATE_RECOGNIZER, SM_TERMINATE_RECOGNIZER_REPLY},
        {SM_INIT_ENROLLMENT, SM_INIT_ENROLLMENT_REPLY},
        {SM_TERMINATE_ENROLLMENT, SM_TERMINATE_ENROLLMENT_REPLY},
        {SM_INIT_DATABASE, SM_INIT_DATABASE_REPLY},
        {SM_TERMINATE_DATABASE, SM_TERMINATE_DATABASE_REPLY},
        {SM_SET_UTTERANCE_NUMBER, SM_SET_UTTERANCE_NUMBER_REPLY},
        {SM_DEFINE_GRAMMAR, SM_DEFINE_GRAMMAR_REPLY},
        {SM_SET_DIRECTORY, SM_SET_DIRECTORY_REPLY},
        {SM_SET_VOCABS, SM_SET_VOCABS_REPLY},
        {SM_BIND_VOCAB, SM_BIND_VOCAB_REPLY},
        {SM_SET_VOCAB_PARAMS, SM_SET_VOCAB_PARAMS_REPLY},
        {SM_LOAD_LANGUAGE, SM_LOAD_LANGUAGE_REPLY},
        {SM_SET_BINARY, SM_SET_BINARY_REPLY},
        {SM_QUERY_BINARY, SM_QUERY_BINARY_REPLY},
    };
    for (const auto& pair : pairs)
        if (pair[0] == request) return pair[1];
    return -1;
}
constexpr bool sm_every_request_has_its_reply()
{
    for (const SmMessage& message : SM_MESSAGES) {
        if (message.kind != SmKind::REQUEST) continue;
        bool none = message.type == SM_CLIENT || message.type == SM_CLIENT_DETACH;
        const SmMessage* reply = sm_message_of(sm_reply_type(message.type));
        if (none != (reply == nullptr)) return false;
        if (reply && reply->kind != SmKind::REPLY) return false;
    }
    return true;
}
static_assert(sm_every_request_has_its_reply(), "every request with a reply has its reply type");
// Every named type of spchacom.h has its entry, and the catalogue holds
// no other.
#define SM_CATALOGUED(name, number) \
    static_assert(sm_message_of(name) != nullptr, #name " has no entry in the message catalogue");
SM_NAMED_TYPES(SM_CATALOGUED)
#undef SM_CATALOGUED
static_assert(SM_MESSAGE_COUNT == SM_NAMED_TYPE_COUNT, "the catalogue holds only the named types");

#undef SM_FIELD

#endif
