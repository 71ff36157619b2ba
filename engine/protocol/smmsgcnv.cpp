// Message accessors.
#include "smmsgcnv.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "smannot.h"
#include "smlayout.h"
#include "smmsg.h"

namespace {

// Stores the outcome in sm_errno and hands the same value back, so a plain "return finish(rc)"
// keeps the return code and sm_errno equal. Success stores 0 as well, which wipes the code of an
// earlier failure. Where one accessor calls another, the last finish decides what sm_errno holds.
int finish(int rc)
{
    sm_errno = rc;
    return rc;
}

// Resets an output to its zero value: 0 for numbers, nullptr for pointers. A null out is accepted,
// because callers may pass null for a result they do not want.
template <typename T>
void clear(T* out)
{
    if (out) *out = T{};
}

// Peels off one output per step and ends in the single-argument overload, which wins over this one
// when only one pointer is left. Because each pointer deduces its own type, outputs of mixed types
// can be reset in one call, such as clear(count, out).
template <typename T, typename... Rest>
void clear(T* out, Rest*... rest)
{
    clear(out);
    clear(rest...);
}

// Where a type carries a field: {type, body offset}.
struct At {
    // Compared with the raw type in the header, not with the folded class that SmGetMsgType
    // reports.
    int type;
    int offset;
};

// The field `name` of the layout `layout`, for the tables of the accessors.
#define FIELD(layout, name) (At{layout::TYPE, layout::name})

// Looks up where the message's own type keeps a field; the first entry with a matching type wins.
// The result 0 means that the type does not carry the field, so no table may list a field whose
// real offset is 0: the accessors would report it as a wrong message type.
int offset_for(const _SPCH_MSG* message, std::initializer_list<At> fields)
{
    for (const At& at : fields)
        if (at.type == message->type) return at.offset;
    return 0;
}

// These two readers take the field's width from the table that calls them, not from the message.
// Reading an int16 field through i32 would draw in the two bytes after it, so each accessor has to
// match the width of the layout.
int32_t i32(const _SPCH_MSG* message, int offset) { return spch_body_int32(message, offset); }
int16_t i16(const _SPCH_MSG* message, int offset) { return spch_body_int16(message, offset); }

// Offsets count in bytes from the start of the message object itself, header included. The pointer
// aims into the message and copies nothing, so whatever is built on it is valid only as long as
// the message is.
const unsigned char* at_byte(const _SPCH_MSG* message, int offset)
{
    return reinterpret_cast<const unsigned char*>(message) + offset;
}

// A field that does not fit its message.
const int REFUSED = SM_RC_EINVAL;

// Accessor shapes.

int int32_field(_SPCH_MSG* message, int* out, std::initializer_list<At> fields)
{
    // A null message returns before the output is touched, so the caller's variable keeps its old
    // value. A message of the wrong type, by contrast, resets the output below.
    if (!message) return finish(SM_RC_REPLY_NULL);
    int offset = offset_for(message, fields);
    if (!offset) {
        clear(out);
        return finish(SM_RC_SM_EINVAL_MSG_TYPE);
    }
    // With a null out the call still checks the type and returns 0 or 203, so it can serve as a
    // test of whether the message has the field.
    if (out) *out = i32(message, offset);
    return finish(0);
}

// Reads a 16-bit field into whatever integer type the caller's output has: short for
// SmGetMapState, int for SmGetDataLen. The value is read as signed, so stored bits FFFF arrive in
// an int as -1 and not as 65535.
template <typename T>
int int16_field(_SPCH_MSG* message, T* out, std::initializer_list<At> fields)
{
    if (!message) return finish(SM_RC_REPLY_NULL);
    int offset = offset_for(message, fields);
    if (!offset) {
        clear(out);
        return finish(SM_RC_SM_EINVAL_MSG_TYPE);
    }
    if (out) *out = i16(message, offset);
    return finish(0);
}

// The body holds an int32 reference rather than the text, and spch_convert_string turns that
// reference into a pointer. The pointer is kept in a local until the conversion has succeeded, so
// a caller never receives a half-made result.
int string_field(_SPCH_MSG* message, const char** out, std::initializer_list<At> fields)
{
    if (!message) return finish(SM_RC_REPLY_NULL);
    int offset = offset_for(message, fields);
    const char* text = nullptr;
    if (!offset) {
        clear(out);
        return finish(SM_RC_SM_EINVAL_MSG_TYPE);
    }
    // Any failure of the conversion is reported as the one code REFUSED, whatever value the
    // converter returned. SmGetData does the same for file names.
    if (spch_convert_string(message, i32(message, offset), &text) != 0) {
        clear(out);
        return finish(REFUSED);
    }
    if (out) *out = text;
    return finish(0);
}

// Presents a single string field as a list with one entry, for callers that expect a count and an
// array. The field offset itself goes to spch_side_one_string, unlike in string_field, which first
// reads the reference and passes its value.
int one_string_list(_SPCH_MSG* message, int* count, const char*** out,
                    std::initializer_list<At> fields)
{
    if (!message) return finish(SM_RC_REPLY_NULL);
    int offset = offset_for(message, fields);
    if (!offset) {
        clear(count, out);
        return finish(SM_RC_SM_EINVAL_MSG_TYPE);
    }
    const char** list = nullptr;
    // The helper's own code is passed on unchanged here, not folded into REFUSED, so a caller can
    // tell its failures apart.
    int rc = spch_side_one_string(message, offset, &list);
    if (rc != 0) {
        clear(count, out);
        return finish(rc);
    }
    // The count is fixed at 1 by the kind of field; there is no count in the message to read.
    if (count) *count = 1;
    if (out) *out = list;
    return finish(0);
}

// Outcome of an accessor that computed its outputs in `fill`: fill answers
// 0, 203, -5 or -12 and sets the outputs only on 0.
template <typename Fill, typename Clear>
int run(_SPCH_MSG* message, Fill fill, Clear clear_outputs)
{
    // The null test has to come before fill, because the lambdas passed in read m->type straight
    // away. As in the other accessor shapes, a null message leaves the outputs as they were.
    if (!message) return finish(SM_RC_REPLY_NULL);
    // Since fill writes outputs only at its very end, clear_outputs need not undo partial work; it
    // replaces stale values of the caller with zeros. The casts to int inside the lambdas matter:
    // a lambda with several returns must deduce one and the same type from all of them.
    int rc = fill();
    if (rc != 0) clear_outputs();
    return finish(rc);
}

// A table of numbers in place whose count stands in the body (int32 when
// `wide`, else int16), for one type.
template <typename T>
int counted_numbers(_SPCH_MSG* m, int type, int count_at, bool wide, int field, int* count,
                    const T** out)
{
    // The element type T follows from the caller's output pointer, and it is also the type in
    // which spch_numbers_at delivers the array. Changing the output type of a public accessor
    // therefore changes how its table is read.
    return run(
        m,
        [&] {
            if (m->type != type) return static_cast<int>(SM_RC_SM_EINVAL_MSG_TYPE);
            // The count is taken at the width the layout uses: SmGetPercentages passes false for
            // an int16 count, SmGetAudio true for an int32 count. The wrong flag would either cut
            // the count short or mix in neighbouring bytes.
            int n = wide ? i32(m, count_at) : i16(m, count_at);
            const T* values = nullptr;
            int rc = spch_numbers_at(m, field, n, &values);
            if (rc != 0) return rc;
            if (count) *count = n;
            if (out) *out = values;
            return 0;
        },
        [&] { clear(count, out); });
}

// Gives access to a time word inside the message as an array of one, which lets SmGetTimes and
// SmGetWordTimes return single values and whole tables through the same pointer type. It checks
// nothing; the caller must have matched the type first.
const uint32_t* u32_at(const _SPCH_MSG* message, int offset)
{
    return reinterpret_cast<const uint32_t*>(at_byte(message, offset));
}

}  // namespace

// Header.

int SmGetMsgLength(_SPCH_MSG* message, int* length)
{
    if (!message) return finish(SM_RC_REPLY_NULL);
    if (length) *length = message->length;
    return finish(0);
}

int SmGetMsgAppid(_SPCH_MSG* message, int* appid)
{
    if (!message) return finish(SM_RC_REPLY_NULL);
    if (appid) *appid = message->appid;
    return finish(0);
}

int SmGetMsgSynch(_SPCH_MSG* message, short* synch)
{
    if (!message) return finish(SM_RC_REPLY_NULL);
    if (synch) *synch = message->synch;
    return finish(0);
}

// Returns a pointer to the language text in the header, not a copy. The search for a terminator is
// bounded by the size of the array, so a text that fills all of it without a zero byte is refused,
// and a caller's string functions cannot run on into the fields behind it.
int SmGetMsgLanguage(_SPCH_MSG* message, const char** language)
{
    if (!message) return finish(SM_RC_REPLY_NULL);
    if (!std::memchr(message->language, '\0', sizeof(message->language))) {
        clear(language);
        return finish(REFUSED);
    }
    if (language) *language = message->language;
    return finish(0);
}

// Reports the type with the replies of the separate services folded together:
// SM_INIT_DATABASE_REPLY comes out as SM_INIT_REPLY_CLASS, SM_TERMINATE_RECOGNIZER_REPLY as
// SM_TERMINATE_REPLY_CLASS, and other types as they are. The message keeps its own type, which the
// other accessors test; SmGetService tells which service a folded reply belongs to.
int SmGetMsgType(_SPCH_MSG* message, int* type)
{
    if (!message) return finish(SM_RC_REPLY_NULL);
    int value = message->type;
    switch (value) {
        case SM_INIT_RECOGNIZER_REPLY:
        case SM_INIT_ENROLLMENT_REPLY:
        case SM_INIT_DATABASE_REPLY:
        case SM_UNNAMED_INIT_REPLY:
            value = SM_INIT_REPLY_CLASS;
            break;
        case SM_TERMINATE_RECOGNIZER_REPLY:
        case SM_TERMINATE_ENROLLMENT_REPLY:
        case SM_TERMINATE_DATABASE_REPLY:
        case SM_UNNAMED_TERMINATE_REPLY:
            value = SM_TERMINATE_REPLY_CLASS;
            break;
        default:
            break;
    }
    if (type) *type = value;
    return finish(0);
}

// The header's handle is the answer except for two types: SM_ROUTER carries the handle in its
// body, and SM_CLIENT is reported as 0 whatever its header says.
int SmGetConnectionHandle(_SPCH_MSG* message, int* handle)
{
    if (!message) return finish(SM_RC_REPLY_NULL);
    int value = message->handle;
    if (message->type == SM_ROUTER)
        value = i32(message, SmRouter::HANDLE);
    else if (message->type == SM_CLIENT)
        value = 0;
    if (handle) *handle = value;
    return finish(0);
}

// An SM_EVENT_SYNCH_MSG carries its return code in the body, and this accessor reads it there.
// SmReturnRc, SmGetRcName and SmGetRcDescription use the header's rc for every type, so for that
// one message they can speak of a different code.
int SmGetRc(_SPCH_MSG* message, int* rc)
{
    if (!message) return finish(SM_RC_REPLY_NULL);
    int value =
        message->type == SM_EVENT_SYNCH_MSG ? i32(message, SmEventSynchMsg::RC) : message->rc;
    if (rc) *rc = value;
    return finish(0);
}

int SmGetStatus(_SPCH_MSG* message, int* status)
{
    if (!message) return finish(SM_RC_REPLY_NULL);
    if (message->type != SM_ROUTER) {
        clear(status);
        return finish(SM_RC_SM_EINVAL_MSG_TYPE);
    }
    // The field is a single byte read as unsigned, so the result lies between 0 and 255. Reading
    // it with i32 would mix in the three bytes that follow.
    if (status) *status = *at_byte(message, SmRouter::ACCEPT);
    return finish(0);
}

// Returns the code directly instead of through an output, and leaves sm_errno alone. A null
// message yields 204, which looks the same as a message whose own rc is 204; SmGetRc keeps the two
// cases apart. Both arms are cast so that the conditional has one type, int.
int SmReturnRc(_SPCH_MSG* message)
{
    return message ? static_cast<int>(message->rc) : static_cast<int>(SM_RC_REPLY_NULL);
}

// Attach and initialisation.

int SmGetServices(_SPCH_MSG* m, int* out)
{
    return int32_field(m, out, {FIELD(SmClient, SERVICES)});
}
int SmGetSocket(_SPCH_MSG* m, int* out) { return int32_field(m, out, {FIELD(SmClient, SOCKET)}); }
int SmGetHost(_SPCH_MSG* m, const char** out)
{
    return string_field(m, out,
                        {FIELD(SmRouter, HOST), FIELD(SmServer, HOST), FIELD(SmClient, HOST)});
}
// One table serves messages whose layouts name the field differently: APP in the connection
// messages, APPLICATION_NAME in the command word and the focus state. Only the type decides which
// offset is used.
int SmGetApplication(_SPCH_MSG* m, const char** out)
{
    return string_field(
        m, out,
        {FIELD(SmRouter, APP), FIELD(SmServer, APP), FIELD(SmClient, APP),
         FIELD(SmCommandWord, APPLICATION_NAME), FIELD(SmFocusState, APPLICATION_NAME)});
}
int SmGetApiVersion(_SPCH_MSG* m, const char** out)
{
    return string_field(m, out, {FIELD(SmClient, API)});
}
int SmGetSpchRun(_SPCH_MSG* m, const char** out)
{
    return string_field(m, out, {FIELD(SmClient, SPCH_RUN)});
}
// The three init requests each have a layout of their own, so the same field needs one entry per
// type. A new init request has to be added here and in the accessors for the window, navigator and
// log level fields below, or they will answer 203 for it.
int SmGetConnectionId(_SPCH_MSG* m, int* out)
{
    return int32_field(
        m, out,
        {FIELD(SmInitRecognizer, CONNECTION_ID), FIELD(SmInitEnrollment, CONNECTION_ID),
         FIELD(SmInitDatabase, CONNECTION_ID)});
}
int SmGetWindowEnable(_SPCH_MSG* m, int* out)
{
    return int32_field(
        m, out,
        {FIELD(SmInitRecognizer, WIN_SYS_ENABLE), FIELD(SmInitEnrollment, WIN_SYS_ENABLE),
         FIELD(SmInitDatabase, WIN_SYS_ENABLE)});
}
int SmGetNavFlag(_SPCH_MSG* m, int* out)
{
    return int32_field(
        m, out,
        {FIELD(SmInitRecognizer, NAVIGATOR_FLAG), FIELD(SmInitEnrollment, NAVIGATOR_FLAG),
         FIELD(SmInitDatabase, NAVIGATOR_FLAG)});
}
int SmGetLogLevel(_SPCH_MSG* m, int* out)
{
    return int32_field(m, out,
                       {FIELD(SmInitRecognizer, LOG_LEVEL), FIELD(SmInitEnrollment, LOG_LEVEL),
                        FIELD(SmInitDatabase, LOG_LEVEL)});
}
int SmGetLockOverride(_SPCH_MSG* m, int* out)
{
    return int32_field(m, out, {FIELD(SmInitRecognizer, OVERRIDE_LOCK)});
}
int SmGetResultMode(_SPCH_MSG* m, int* out)
{
    return int32_field(m, out, {FIELD(SmInitRecognizer, RESULT_MODE)});
}
// Covers requests and replies alike, so a caller can read the user from either side of an
// exchange. SmGetUserIds reads the same USER_ID fields in list form, but accepts only the
// recognizer and load-language replies.
int SmGetUserId(_SPCH_MSG* m, const char** out)
{
    return string_field(
        m, out,
        {FIELD(SmInitRecognizer, USER_ID), FIELD(SmInitEnrollment, USER_ID),
         FIELD(SmInitDatabase, USER_ID), FIELD(SmInitDatabaseReply, USER_ID),
         FIELD(SmLoadLanguage, USER_ID), FIELD(SmLoadLanguageReply, USER_ID),
         FIELD(SmInitRecognizerReply, USER_ID), FIELD(SmInitEnrollmentReply, USER_ID)});
}
int SmGetUserIds(_SPCH_MSG* m, int* count, const char*** out)
{
    return one_string_list(
        m, count, out,
        {FIELD(SmInitRecognizerReply, USER_ID), FIELD(SmLoadLanguageReply, USER_ID)});
}
int SmGetDefaultUserid(_SPCH_MSG* m, const char** out)
{
    return string_field(
        m, out,
        {FIELD(SmInitRecognizer, DEFAULT_USERID), FIELD(SmInitEnrollment, DEFAULT_USERID),
         FIELD(SmInitDatabase, DEFAULT_USERID)});
}
// SmInitEnrollmentReply is not in this table, so an enrollment reply gets 203 here even though
// SmGetUserId accepts it.
int SmGetEnrollId(_SPCH_MSG* m, const char** out)
{
    return string_field(m, out,
                        {FIELD(SmInitRecognizer, ENROLLID), FIELD(SmInitEnrollment, ENROLLID),
                         FIELD(SmInitRecognizerReply, ENROLLID), FIELD(SmLoadLanguage, ENROLLID),
                         FIELD(SmLoadLanguageReply, ENROLLID)});
}
int SmGetEnrollIds(_SPCH_MSG* m, int* count, const char*** out)
{
    return one_string_list(
        m, count, out,
        {FIELD(SmInitRecognizerReply, ENROLLID), FIELD(SmLoadLanguageReply, ENROLLID)});
}
int SmGetTask(_SPCH_MSG* m, const char** out)
{
    return string_field(m, out,
                        {FIELD(SmInitRecognizer, TASK), FIELD(SmInitRecognizerReply, TASK),
                         FIELD(SmLoadLanguage, TASK), FIELD(SmLoadLanguageReply, TASK)});
}
// Offers the TASK field of the two replies as a one-entry list; SmGetTask returns the same field
// as a plain string and takes the matching requests too.
int SmGetTasks(_SPCH_MSG* m, int* count, const char*** out)
{
    return one_string_list(m, count, out,
                           {FIELD(SmInitRecognizerReply, TASK), FIELD(SmLoadLanguageReply, TASK)});
}
// Three accessors deal with a language: this one reads it from requests, SmGetLanguages reads it
// from init replies as a list of one, and SmGetMsgLanguage reads the text in the header of any
// message.
int SmGetClientLanguage(_SPCH_MSG* m, const char** out)
{
    return string_field(m, out,
                        {FIELD(SmInitRecognizer, LANGUAGE), FIELD(SmInitEnrollment, LANGUAGE),
                         FIELD(SmLoadLanguage, LANGUAGE)});
}
int SmGetLanguages(_SPCH_MSG* m, int* count, const char*** out)
{
    return one_string_list(
        m, count, out,
        {FIELD(SmInitRecognizerReply, LANGUAGE), FIELD(SmInitEnrollmentReply, LANGUAGE)});
}
int SmGetAudioSource(_SPCH_MSG* m, const char** out)
{
    return string_field(
        m, out, {FIELD(SmInitRecognizer, AUDIO_SOURCE), FIELD(SmInitEnrollment, AUDIO_SOURCE)});
}
int SmGetPassword(_SPCH_MSG* m, const char** out)
{
    return string_field(m, out,
                        {FIELD(SmInitRecognizer, PASSWORD), FIELD(SmInitEnrollment, PASSWORD)});
}
int SmGetDirectory(_SPCH_MSG* m, const char** out)
{
    return string_field(m, out,
                        {FIELD(SmInitEnrollment, DIRECTORY), FIELD(SmSetDirectory, DIRECTORY)});
}
int SmGetScripts(_SPCH_MSG* m, int* count, const char*** out)
{
    return one_string_list(m, count, out, {FIELD(SmInitEnrollment, SCRIPTNAME)});
}
int SmGetDescriptions(_SPCH_MSG* m, int* count, const char*** out)
{
    return one_string_list(m, count, out, {FIELD(SmInitEnrollment, DESCRIPTION)});
}
int SmGetScript(_SPCH_MSG* m, const char** out)
{
    return string_field(m, out, {FIELD(SmInitEnrollmentReply, SCRIPT)});
}
// Reads the DIRECTORY field of the enrollment reply. SmGetDirectory covers the enrollment request
// and SmSetDirectory, and it answers 203 for this reply.
int SmGetEnrollPath(_SPCH_MSG* m, const char** out)
{
    return string_field(m, out, {FIELD(SmInitEnrollmentReply, DIRECTORY)});
}

int SmGetSessionId(_SPCH_MSG* m, const char** out)
{
    // A session id is stored in two ways. The event synch message has the characters themselves in
    // its body, so the pointer leads into the message; the init replies hold a string reference,
    // which string_field resolves. The test of m lets a null message fall through to string_field,
    // which answers 204.
    if (m && m->type == SM_EVENT_SYNCH_MSG) {
        // The text lies in the body and must end before the return code.
        const unsigned char* text = at_byte(m, SmEventSynchMsg::REQUEST_ID);
        // The search covers the bytes from REQUEST_ID up to RC. If RC lay 32 bytes after
        // REQUEST_ID, for example, an id could have at most 31 characters and its terminator. The
        // bound relies on RC following REQUEST_ID in the layout.
        if (!std::memchr(text, '\0', SmEventSynchMsg::RC - SmEventSynchMsg::REQUEST_ID)) {
            clear(out);
            return finish(REFUSED);
        }
        if (out) *out = reinterpret_cast<const char*>(text);
        return finish(0);
    }
    return string_field(
        m, out, {FIELD(SmInitRecognizerReply, SESSID), FIELD(SmInitEnrollmentReply, SESSID)});
}

// Reports code page 850 as 1252 and passes other values on unchanged, so 932 stays 932. Only the
// caller's copy is altered; the message still holds 850.
int SmGetCodepage(_SPCH_MSG* m, int* out)
{
    int rc =
        int32_field(m, out,
                    {FIELD(SmInitRecognizerReply, CODEPAGE), FIELD(SmInitEnrollmentReply, CODEPAGE),
                     FIELD(SmLoadLanguageReply, CODEPAGE)});
    // The output may be looked at only after success and only if there is one: on a null message
    // it was never written, and a null out would be dereferenced.
    if (rc == 0 && out && *out == 850) *out = 1252;
    return rc;
}

// Returns a pointer to the one flag word inside the message, with a count of 1. SmGetFlags
// delivers the same word by value, and SmGetTimes exposes it too for this message type.
int SmGetTaskFlags(_SPCH_MSG* m, int* count, const int32_t** out)
{
    if (!m) return finish(SM_RC_REPLY_NULL);
    if (m->type != SM_INIT_RECOGNIZER_REPLY) {
        clear(count, out);
        return finish(SM_RC_SM_EINVAL_MSG_TYPE);
    }
    if (count) *count = 1;
    if (out) *out = reinterpret_cast<const int32_t*>(at_byte(m, SmInitRecognizerReply::TASK_FLAGS));
    return finish(0);
}

int SmGetNumberUtterances(_SPCH_MSG* m, int* out)
{
    return int32_field(m, out, {FIELD(SmInitEnrollmentReply, NUTTERANCES)});
}
int SmGetExpectedRecordingSpace(_SPCH_MSG* m, int* out)
{
    return int32_field(m, out, {FIELD(SmInitEnrollmentReply, EXPECTED_RECORDING_SPACE)});
}
int SmGetExpectedTrainingSpace(_SPCH_MSG* m, int* out)
{
    return int32_field(m, out, {FIELD(SmInitEnrollmentReply, EXPECTED_TRAINING_SPACE)});
}
int SmGetFreeSpace(_SPCH_MSG* m, int* out)
{
    return int32_field(
        m, out,
        {FIELD(SmInitEnrollmentReply, FREE_SPACE), FIELD(SmTerminateEnrollmentReply, FREE_SPACE)});
}
int SmGetRequiredTrainingSpace(_SPCH_MSG* m, int* out)
{
    return int32_field(m, out, {FIELD(SmTerminateEnrollmentReply, REQUIRED_TRAINING_SPACE)});
}

// Derives the service name from the message type alone and reads nothing from the body. The names
// are string literals, so the pointer outlives the message and must not be freed. The unnamed init
// and terminate replies, which SmGetMsgType folds into the same classes, name no service and get
// 203.
int SmGetService(_SPCH_MSG* m, const char** out)
{
    if (!m) return finish(SM_RC_REPLY_NULL);
    const char* service = nullptr;
    switch (m->type) {
        case SM_INIT_RECOGNIZER_REPLY:
        case SM_TERMINATE_RECOGNIZER_REPLY:
            service = "recognize";
            break;
        case SM_INIT_ENROLLMENT_REPLY:
        case SM_TERMINATE_ENROLLMENT_REPLY:
            service = "enrollment";
            break;
        case SM_INIT_DATABASE_REPLY:
        case SM_TERMINATE_DATABASE_REPLY:
            service = "database";
            break;
        default:
            clear(out);
            return finish(SM_RC_SM_EINVAL_MSG_TYPE);
    }
    if (out) *out = service;
    return finish(0);
}

// Options, flags, events and settings.

int SmGetOptions(_SPCH_MSG* m, int* out)
{
    return int32_field(m, out,
                       {FIELD(SmDefineVocabulary, OPTS), FIELD(SmTerminateRecognizer, OPTIONS),
                        FIELD(SmTerminateEnrollment, OPTIONS), FIELD(SmTerminateDatabase, OPTIONS),
                        FIELD(SmDefineVocabularyReply, OPTS), FIELD(SmDefineGrammar, OPTIONS),
                        FIELD(SmEventSynchMsg, OPTIONS)});
}
// Overlaps with SmGetOptions on the vocabulary reply but differs on the event messages: this one
// takes SmEventSynch, while SmGetOptions takes SmEventSynchMsg. The two layouts are easily
// confused, and the wrong accessor answers 203.
int SmGetEventOptions(_SPCH_MSG* m, int* out)
{
    return int32_field(m, out,
                       {FIELD(SmDefineVocabularyReply, OPTS), FIELD(SmEventSynch, OPTIONS)});
}
// Collects the flag word of ten layouts. For the recognizer reply it is TASK_FLAGS, the word to
// which SmGetTaskFlags returns a pointer.
int SmGetFlags(_SPCH_MSG* m, int* out)
{
    return int32_field(m, out,
                       {FIELD(SmEventNotify, FLAGS), FIELD(SmEventNotifyReply, FLAGS),
                        FIELD(SmRecognizedPhrase, FLAGS), FIELD(SmInitRecognizerReply, TASK_FLAGS),
                        FIELD(SmRecognizedText, FLAGS), FIELD(SmBindVocab, FLAGS),
                        FIELD(SmBindVocabReply, FLAGS), FIELD(SmSetVocabParams, FLAGS),
                        FIELD(SmSetVocabParamsReply, FLAGS), FIELD(SmRecognizedEvent, FLAGS)});
}
// Shares the whole table of SmGetFlags, so it accepts every type listed there and not just
// recognized phrases. A type added to SmGetFlags is accepted here as well.
int SmGetPhraseState(_SPCH_MSG* m, int* out) { return SmGetFlags(m, out); }
int SmGetEventId(_SPCH_MSG* m, int* out)
{
    return int32_field(m, out,
                       {FIELD(SmEventNotify, EVENT_ID), FIELD(SmEventNotifyReply, EVENT_ID),
                        FIELD(SmEventSynch, EVENT_ID), FIELD(SmEventSynchMsg, EVENT_ID)});
}

// Returns times as a pointer and a count for all types. Most have a single time word, and the
// pointer leads to it inside the message with a count of 1. Recognized text has one end time for
// each firm word, so its count comes from FIRM_COUNT, the same count that SmGetFirmWords reports.
int SmGetTimes(_SPCH_MSG* m, int* count, const uint32_t** out)
{
    return run(
        m,
        [&] {
            int n = 1;
            const uint32_t* times = nullptr;
            switch (m->type) {
                case SM_EVENT_NOTIFY:
                    times = u32_at(m, SmEventNotify::TIME);
                    break;
                case SM_EVENT_NOTIFY_REPLY:
                    times = u32_at(m, SmEventNotifyReply::TIME);
                    break;
                case SM_AUDIO_LEVEL:
                    times = u32_at(m, SmAudioLevel::TIME);
                    break;
                case SM_MIC_STATE:
                    times = u32_at(m, SmMicState::TIME);
                    break;
                case SM_ENGINE_STATE:
                    times = u32_at(m, SmEngineState::TIME);
                    break;
                case SM_INIT_RECOGNIZER_REPLY:
                    times = u32_at(m, SmInitRecognizerReply::TASK_FLAGS);
                    break;
                case SM_RECOGNIZED_WORD:
                    // A single recognized word contributes its end time, in line with recognized
                    // text below; its start time is available from SmGetWordTimes.
                    times = u32_at(m, SmRecognizedWord::END_TIME);
                    break;
                // The braces give rc a scope of its own; without them the jump to default would
                // cross its initialisation, which C++ does not allow.
                case SM_RECOGNIZED_TEXT: {
                    n = i16(m, SmRecognizedText::FIRM_COUNT);
                    int rc = spch_numbers_at(m, SmRecognizedText::END_TIMES, n, &times);
                    if (rc != 0) return rc;
                    break;
                }
                default:
                    return static_cast<int>(SM_RC_SM_EINVAL_MSG_TYPE);
            }
            if (count) *count = n;
            if (out) *out = times;
            return 0;
        },
        [&] { clear(count, out); });
}

// Set messages and the plain query reply hold an item and an int32 value, read through the one
// layout SmSet. The other three types hold no int32 value, so value is reported as 0 while the
// call still succeeds. Binary replies are not accepted here; SmGetBinaryItemValue reads those.
int SmGetItemValue(_SPCH_MSG* m, int* item, int* value)
{
    if (!m) return finish(SM_RC_REPLY_NULL);
    switch (m->type) {
        case SM_SET:
        case SM_SET_REPLY:
        case SM_QUERY_REPLY:
            if (item) *item = i16(m, SmSet::ITEM);
            if (value) *value = i32(m, SmSet::VALUE);
            return finish(0);
        case SM_QUERY:
        case SM_SET_BINARY:
        case SM_QUERY_BINARY:
            // SM_SET_BINARY is read through the SmQuery layout below, which holds only while both
            // layouts keep the item at the same offset. Moving either field stops the build here
            // instead of yielding wrong items.
            static_assert(SmQuery::ITEM == SmSetBinary::ITEM, "one item field");
            if (item) *item = i16(m, SmQuery::ITEM);
            if (value) *value = 0;
            return finish(0);
        default:
            clear(item, value);
            return finish(SM_RC_SM_EINVAL_MSG_TYPE);
    }
}

// The set and query replies share one layout, L. The bytes are checked against the length before
// any output is written, so item, length and value are either all delivered or all reset.
int SmGetBinaryItemValue(_SPCH_MSG* m, int* item, int* length, const unsigned char** value)
{
    return run(
        m,
        [&] {
            using L = SmSetBinaryReply;
            if (m->type != SM_SET_BINARY_REPLY && m->type != SM_QUERY_BINARY_REPLY)
                return static_cast<int>(SM_RC_SM_EINVAL_MSG_TYPE);
            int n = i16(m, L::LENGTH);
            const unsigned char* bytes = nullptr;
            int rc = spch_numbers_at(m, L::VALUE, n, &bytes);
            if (rc != 0) return rc;
            if (item) *item = i16(m, L::ITEM);
            if (length) *length = n;
            if (value) *value = bytes;
            return 0;
        },
        [&] { clear(item, length, value); });
}

// Vocabularies and grammars.

int SmGetDataLen(_SPCH_MSG* m, int* out)
{
    // LENGTH is 16 bits wide and NWORDS 32, so the two types cannot share one table. A null
    // message skips this line and gets its 204 from int32_field.
    if (m && m->type == SM_SET_BINARY) return int16_field(m, out, {FIELD(SmSetBinary, LENGTH)});
    return int32_field(m, out, {FIELD(SmDefineVocabulary, NWORDS)});
}

// Returns the payload of a vocabulary definition or a binary set as an untyped pointer. For a
// vocabulary the caller's options argument, not the OPTS field of the message, decides whether the
// result is an array of _SM_VOCWORD, a file name or raw bytes, so the caller must cast to the type
// that matches the bits it passed. For SM_SET_BINARY the options are ignored.
int SmGetData(_SPCH_MSG* m, int options, const void** out)
{
    return run(
        m,
        [&] {
            int rc = 0;
            const void* data = nullptr;
            if (m->type == SM_DEFINE_VOCABULARY) {
                using L = SmDefineVocabulary;
                uint32_t bits = static_cast<uint32_t>(options);
                // The word bit is tested before the file bit, so with both set the data is read as
                // word records. The test runs on unsigned bits, so the sign of options plays no
                // part.
                if (bits & L::OPTS_VOCWORDS) {
                    _SM_VOCWORD* words = nullptr;
                    rc = spch_side_vocwords(m, L::DATA, i32(m, L::NWORDS), &words);
                    data = words;
                } else if (bits & L::OPTS_FILE) {
                    const char* name = nullptr;
                    // The DATA field is a string reference in this form, and NWORDS is not
                    // consulted. The converter's result is mapped to 0 or REFUSED, so only codes
                    // that run expects leave the lambda.
                    rc = spch_convert_string(m, i32(m, L::DATA), &name) == 0 ? 0 : REFUSED;
                    data = name;
                } else {
                    const unsigned char* bytes = nullptr;
                    rc = spch_numbers_at(m, L::DATA, i32(m, L::NWORDS), &bytes);
                    data = bytes;
                }
            } else if (m->type == SM_SET_BINARY) {
                const unsigned char* bytes = nullptr;
                rc = spch_numbers_at(m, SmSetBinary::VALUE, i16(m, SmSetBinary::LENGTH), &bytes);
                data = bytes;
            } else {
                rc = SM_RC_SM_EINVAL_MSG_TYPE;
            }
            // Data is copied out only on success; on any other code run resets the output to null.
            if (rc == 0 && out) *out = data;
            return rc;
        },
        [&] { clear(out); });
}

int SmGetAcousticId(_SPCH_MSG* m, const char** out)
{
    return string_field(m, out, {FIELD(SmDefineVocabulary, AID)});
}
int SmGetPoolName(_SPCH_MSG* m, const char** out)
{
    return string_field(m, out, {FIELD(SmDefineVocabulary, POOL)});
}

// Most types hold one vocabulary name, found by the table. A recognized event holds a list with
// one name per phrase, and only the first is returned: for three phrases that is names[0], and
// SmGetVocabList gives the rest. SmGetAnnotations also calls this to learn the vocabulary of a
// phrase.
int SmGetVocabName(_SPCH_MSG* m, const char** out)
{
    if (m && m->type == SM_RECOGNIZED_EVENT) {
        // The first phrase's vocabulary; none when the event has no phrase.
        return run(
            m,
            [&] {
                const char** names = nullptr;
                int rc = spch_side_strings(m, SmRecognizedEvent::VOCABS,
                                           i32(m, SmRecognizedEvent::PHRASE_COUNT), &names);
                if (rc != 0) return rc;
                // The call succeeds with a null name when the array is null, so callers have to
                // test the pointer and not only the return code.
                if (out) *out = names ? names[0] : nullptr;
                return 0;
            },
            [&] { clear(out); });
    }
    return string_field(
        m, out,
        {FIELD(SmDefineVocabulary, VOCAB), FIELD(SmNewContext, VOCAB), FIELD(SmDefineVocab, VOCAB),
         FIELD(SmEnableVocab, VOCAB), FIELD(SmDisableVocab, VOCAB), FIELD(SmUndefineVocab, VOCAB),
         FIELD(SmDefineVocabularyReply, VOCAB), FIELD(SmDefineVocabReply, VOCAB),
         FIELD(SmEnableVocabReply, VOCAB), FIELD(SmDisableVocabReply, VOCAB),
         FIELD(SmUndefineVocabReply, VOCAB), FIELD(SmDefineGrammar, VOCAB),
         FIELD(SmDefineGrammarReply, VOCAB), FIELD(SmBindVocab, VOCAB),
         FIELD(SmBindVocabReply, VOCAB), FIELD(SmSetVocabParams, VOCAB),
         FIELD(SmSetVocabParamsReply, VOCAB), FIELD(SmRecognizedPhrase, VOCAB)});
}

int SmGetGrammarPath(_SPCH_MSG* m, const char** out)
{
    return string_field(m, out,
                        {FIELD(SmDefineVocabularyReply, PATH), FIELD(SmDefineGrammar, GRAMMAR),
                         FIELD(SmDefineGrammarReply, PATH)});
}

// Finds the word records of the four message types that have them, then reads count and array in
// the same way for all. The define request and its reply are both read through the SmDefineVocab
// layout, so those two must keep the count and the array at the same places.
int SmGetVocWords(_SPCH_MSG* m, int* count, _SM_VOCWORD** out)
{
    return run(
        m,
        [&] {
            int count_at = 0, at = 0;
            switch (m->type) {
                case SM_DEFINE_VOCAB:
                case SM_DEFINE_VOCAB_REPLY:
                    count_at = SmDefineVocab::WORD_COUNT;
                    at = SmDefineVocab::WORDS;
                    break;
                case SM_DEFINE_VOCABULARY_REPLY:
                    count_at = SmDefineVocabularyReply::WORD_COUNT;
                    at = SmDefineVocabularyReply::WORDS;
                    break;
                case SM_DEFINE_GRAMMAR_REPLY:
                    count_at = SmDefineGrammarReply::WORD_COUNT;
                    at = SmDefineGrammarReply::WORDS;
                    break;
                default:
                    return static_cast<int>(SM_RC_SM_EINVAL_MSG_TYPE);
            }
            // The count is read as int16 in all of these layouts; a new case must have a count of
            // that width too.
            int n = i16(m, count_at);
            _SM_VOCWORD* words = nullptr;
            int rc = spch_side_vocwords(m, at, n, &words);
            if (rc != 0) return rc;
            if (count) *count = n;
            if (out) *out = words;
            return 0;
        },
        [&] { clear(count, out); });
}

int SmGetMapState(_SPCH_MSG* m, short* out)
{
    return int16_field(
        m, out,
        {FIELD(SmDefineVocabularyReply, MAP_STATE), FIELD(SmDefineGrammarReply, MAP_STATE)});
}

// Lists vocabulary names from five message types. Both query replies share one layout. Each case
// reads its own count because the widths differ: int16 in the query and set messages, int32 in the
// recognized event, where the count is the number of phrases.
int SmGetVocabList(_SPCH_MSG* m, int* count, const char*** out)
{
    return run(
        m,
        [&] {
            int n = 0;
            int at = 0;
            switch (m->type) {
                case SM_QUERY_VOCABS_REPLY:
                case SM_QUERY_ENABLED_VOCABS_REPLY:
                    n = i16(m, SmQueryVocabsReply::VOCAB_COUNT);
                    at = SmQueryVocabsReply::VOCABS;
                    break;
                case SM_SET_VOCABS:
                    n = i16(m, SmSetVocabs::VOCAB_COUNT);
                    at = SmSetVocabs::VOCABS;
                    break;
                case SM_SET_VOCABS_REPLY:
                    n = i16(m, SmSetVocabsReply::VOCAB_COUNT);
                    at = SmSetVocabsReply::VOCABS;
                    break;
                case SM_RECOGNIZED_EVENT:
                    n = i32(m, SmRecognizedEvent::PHRASE_COUNT);
                    at = SmRecognizedEvent::VOCABS;
                    break;
                default:
                    return static_cast<int>(SM_RC_SM_EINVAL_MSG_TYPE);
            }
            const char** names = nullptr;
            int rc = spch_side_strings(m, at, n, &names);
            if (rc != 0) return rc;
            if (count) *count = n;
            if (out) *out = names;
            return 0;
        },
        [&] { clear(count, out); });
}

// Delivers one percentage for each vocabulary of an SM_SET_VOCABS message, since it uses the same
// VOCAB_COUNT as SmGetVocabList; entry i of one array goes with entry i of the other. The reply
// type is not accepted here.
int SmGetPercentages(_SPCH_MSG* m, int* count, const int16_t** out)
{
    using L = SmSetVocabs;
    return counted_numbers(m, L::TYPE, L::VOCAB_COUNT, false, L::PERCENTAGES, count, out);
}

int SmGetNamedEntity(_SPCH_MSG* m, const char** out)
{
    return string_field(m, out, {FIELD(SmBindVocab, ENTITY), FIELD(SmBindVocabReply, ENTITY)});
}
int SmGetSLM(_SPCH_MSG* m, const char** out)
{
    return string_field(m, out, {FIELD(SmBindVocab, SLM), FIELD(SmBindVocabReply, SLM)});
}
int SmGetParamString(_SPCH_MSG* m, const char** out)
{
    return string_field(m, out,
                        {FIELD(SmSetVocabParams, PARAMS), FIELD(SmSetVocabParamsReply, PARAMS)});
}
int SmGetNumLeftContext(_SPCH_MSG* m, int* out)
{
    return int32_field(m, out, {FIELD(SmNewContext, LEFT_WORDS)});
}
int SmGetNumExcludeContext(_SPCH_MSG* m, int* out)
{
    return int32_field(m, out, {FIELD(SmNewContext, EXCLUDE_PHRASES)});
}
int SmGetNumRightContext(_SPCH_MSG* m, int* out)
{
    return int32_field(m, out, {FIELD(SmNewContext, RIGHT_WORDS)});
}

// Returns the context strings as one array whose length is the sum of the three counts. The length
// is not an output: the caller gets it by adding the results of SmGetNumLeftContext,
// SmGetNumExcludeContext and SmGetNumRightContext.
int SmGetContext(_SPCH_MSG* m, const char*** out)
{
    return run(
        m,
        [&] {
            if (m->type != SM_NEW_CONTEXT) return static_cast<int>(SM_RC_SM_EINVAL_MSG_TYPE);
            using L = SmNewContext;
            // The counts are widened before they are added, because three int32 values can exceed
            // 32 bits: two counts of 2,000,000,000 already make 4,000,000,000, above the int32
            // limit of 2,147,483,647.
            long long left = i32(m, L::LEFT_WORDS), exclude = i32(m, L::EXCLUDE_PHRASES),
                      right = i32(m, L::RIGHT_WORDS);
            // Each count is tested on its own. A test of the sum would let counts of -1, 0 and 3
            // pass as 2, and a caller adding or indexing by the separate counts would go astray.
            if (left < 0 || exclude < 0 || right < 0) return REFUSED;
            const char** texts = nullptr;
            int rc = spch_side_strings(m, L::CONTEXT, left + exclude + right, &texts);
            if (rc != 0) return rc;
            if (out) *out = texts;
            return 0;
        },
        [&] { clear(out); });
}

// States and notifications.

int SmGetUtteranceNumber(_SPCH_MSG* m, int* out)
{
    if (m && m->type == SM_RECOGNIZED_PHRASE) {
        // From the first word's tag; 0 when the phrase has no word.
        return run(
            m,
            [&] {
                _SM_WORD* words = nullptr;
                int rc = spch_side_words(m, SmRecognizedPhrase::WORDS,
                                         i16(m, SmRecognizedPhrase::WORD_COUNT), &words);
                if (rc != 0) return rc;
                // The tag is made unsigned before the shift so that the top bit is not spread:
                // 0x80010000 gives 32769 and not a negative number.
                if (out)
                    *out = words ? static_cast<int>(static_cast<uint32_t>(words[0].tag) >> 16) : 0;
                return 0;
            },
            [&] { clear(out); });
    }
    return int32_field(m, out,
                       {FIELD(SmMicOnReply, UTTNO), FIELD(SmUtteranceCompleted, UTTNO),
                        FIELD(SmSetUtteranceNumber, UTTNO)});
}

int SmGetEngineState(_SPCH_MSG* m, int* out)
{
    return int32_field(m, out, {FIELD(SmEngineState, ENGINE_STATE)});
}
int SmGetMicState(_SPCH_MSG* m, int* out)
{
    return int32_field(m, out,
                       {FIELD(SmReportEngineError, MIC_STATE), FIELD(SmFocusGranted, MIC_STATE),
                        FIELD(SmMicState, MIC_STATE)});
}
int SmGetSeverity(_SPCH_MSG* m, int* out)
{
    return int32_field(m, out, {FIELD(SmReportEngineError, SEVERITY)});
}

// The STATE word holds the state in its low part and the reason for a change above it. The mask
// strips the reason, so the result can be compared directly with the state constants.
// SmGetFocusChangeReason reads the other part.
int SmGetFocusState(_SPCH_MSG* m, int* out)
{
    int rc = int32_field(m, out, {FIELD(SmFocusState, STATE)});
    if (rc == 0 && out) *out &= SmFocusState::STATE_MASK;
    return rc;
}

// Extracts the reason that shares a word with the focus state. A reason exists only when the state
// part equals STATE_CHANGED; for any other state the answer is 203, the code also used for a wrong
// message type.
int SmGetFocusChangeReason(_SPCH_MSG* m, int* out)
{
    if (!m) return finish(SM_RC_REPLY_NULL);
    if (m->type != SM_FOCUS_STATE) {
        clear(out);
        return finish(SM_RC_SM_EINVAL_MSG_TYPE);
    }
    using L = SmFocusState;
    // The word is handled as unsigned so that the shift below brings in zeros; a signed word with
    // its top bit set would give a negative reason.
    uint32_t word = static_cast<uint32_t>(i32(m, L::STATE));
    // On this path out keeps its earlier value, so a caller must look at the return code before
    // using it.
    if ((word & L::STATE_MASK) != L::STATE_CHANGED) return finish(SM_RC_SM_EINVAL_MSG_TYPE);
    if (out) *out = static_cast<int>(word >> L::CHANGE_SHIFT);
    return finish(0);
}

// For a recognized phrase this returns the same SCORE field as SmGetPhraseScore. That accessor
// accepts nothing but phrases, while this one also reads the volume of an audio level message.
int SmGetAudioLevel(_SPCH_MSG* m, short* out)
{
    return int16_field(m, out, {FIELD(SmAudioLevel, VOLUME), FIELD(SmRecognizedPhrase, SCORE)});
}

// Results.

int SmGetPhraseScore(_SPCH_MSG* m, short* out)
{
    return int16_field(m, out, {FIELD(SmRecognizedPhrase, SCORE)});
}
int SmGetNumberPhrases(_SPCH_MSG* m, int* out)
{
    return int32_field(m, out, {FIELD(SmRecognizedEvent, PHRASE_COUNT)});
}

// Returns the table that divides the words of SmGetEventWords among the phrases. Phrase i owns the
// words from indices[i] up to, but not including, indices[i + 1]. With two phrases and the table
// 0, 2, 5, the first has words 0 and 1 and the second words 2 to 4. SmGetNextEventPhrase does this
// division for the caller.
int SmGetPhraseIndices(_SPCH_MSG* m, const int32_t** out)
{
    return run(
        m,
        [&] {
            if (m->type != SM_RECOGNIZED_EVENT) return static_cast<int>(SM_RC_SM_EINVAL_MSG_TYPE);
            // The table has one entry more than there are phrases, to close the last one. The
            // count is widened so that adding 1 to the largest int32 cannot overflow, and a
            // negative count is refused because -1 would otherwise ask for an empty table.
            long long phrases = i32(m, SmRecognizedEvent::PHRASE_COUNT);
            if (phrases < 0) return REFUSED;
            const int32_t* indices = nullptr;
            int rc = spch_numbers_at(m, SmRecognizedEvent::INDICES, phrases + 1, &indices);
            if (rc != 0) return rc;
            if (out) *out = indices;
            return 0;
        },
        [&] { clear(out); });
}

// Returns the words of all phrases in one array, with no mark where one phrase ends. Use
// SmGetPhraseIndices to split it, or SmGetNextEventPhrase to walk it phrase by phrase.
int SmGetEventWords(_SPCH_MSG* m, int* count, _SM_EVENT_WORD** out)
{
    return run(
        m,
        [&] {
            if (m->type != SM_RECOGNIZED_EVENT) return static_cast<int>(SM_RC_SM_EINVAL_MSG_TYPE);
            int n = i32(m, SmRecognizedEvent::WORD_COUNT);
            _SM_EVENT_WORD* words = nullptr;
            int rc = spch_side_event_words(m, SmRecognizedEvent::WORDS, n, &words);
            if (rc != 0) return rc;
            if (count) *count = n;
            if (out) *out = words;
            return 0;
        },
        [&] { clear(count, out); });
}

namespace {

// Word records: `count_at` the int16 count, `array_at` the array.
int word_array(_SPCH_MSG* m, int count_at, int array_at, int* count, _SM_WORD** out)
{
    // Meant to be called inside run: it returns its code without finish and leaves the outputs
    // alone on failure, so run does both the reset and the store to sm_errno. The caller must have
    // checked the type, since both offsets make sense for one layout only.
    int n = i16(m, count_at);
    _SM_WORD* words = nullptr;
    int rc = spch_side_words(m, array_at, n, &words);
    if (rc != 0) return rc;
    if (count) *count = n;
    if (out) *out = words;
    return 0;
}

}  // namespace

// Returns words in one form for four message types. Text and phrases hold an array with a count; a
// recognized word or a command word holds a single record in its body, which is returned as an
// array of one.
int SmGetFirmWords(_SPCH_MSG* m, int* count, _SM_WORD** out)
{
    return run(
        m,
        [&] {
            switch (m->type) {
                case SM_RECOGNIZED_TEXT:
                    return word_array(m, SmRecognizedText::FIRM_COUNT, SmRecognizedText::FIRM_WORDS,
                                      count, out);
                case SM_RECOGNIZED_PHRASE:
                    return word_array(m, SmRecognizedPhrase::WORD_COUNT, SmRecognizedPhrase::WORDS,
                                      count, out);
                case SM_RECOGNIZED_WORD:
                case SM_COMMAND_WORD: {
                    // One offset serves both single-word types below, so the build must fail if
                    // their layouts drift apart.
                    static_assert(SmRecognizedWord::WORD == SmCommandWord::WORD, "one word field");
                    _SM_WORD* word = nullptr;
                    int rc = spch_side_word_in_place(m, SmRecognizedWord::WORD, &word);
                    if (rc != 0) return rc;
                    if (count) *count = 1;
                    if (out) *out = word;
                    return 0;
                }
                default:
                    return static_cast<int>(SM_RC_SM_EINVAL_MSG_TYPE);
            }
        },
        [&] { clear(count, out); });
}

// Only recognized text separates firm from infirm words. The infirm ones have their own count, so
// neither the times nor the pronunciations, which follow FIRM_COUNT, belong to them.
int SmGetInfirmWords(_SPCH_MSG* m, int* count, _SM_WORD** out)
{
    return run(
        m,
        [&] {
            if (m->type != SM_RECOGNIZED_TEXT) return static_cast<int>(SM_RC_SM_EINVAL_MSG_TYPE);
            return word_array(m, SmRecognizedText::INFIRM_COUNT, SmRecognizedText::INFIRM_WORDS,
                              count, out);
        },
        [&] { clear(count, out); });
}

// Alternatives for one recognized word, as an array of word records. Alternatives for a whole
// phrase are a different structure and come from SmGetNextPhraseAlt.
int SmGetAlternates(_SPCH_MSG* m, int* count, _SM_WORD** out)
{
    return run(
        m,
        [&] {
            if (m->type != SM_RECOGNIZED_WORD) return static_cast<int>(SM_RC_SM_EINVAL_MSG_TYPE);
            return word_array(m, SmRecognizedWord::ALTERNATE_COUNT, SmRecognizedWord::ALTERNATES,
                              count, out);
        },
        [&] { clear(count, out); });
}

// Returns start and end times that run parallel to the words of SmGetFirmWords for the same
// message. Array types only note their offsets in the switch and are resolved after it;
// single-word types point straight at their two time words and keep the count of 1.
int SmGetWordTimes(_SPCH_MSG* m, int* count, const uint32_t** start, const uint32_t** end)
{
    return run(
        m,
        [&] {
            int n = 1;
            const uint32_t* first = nullptr;
            const uint32_t* last = nullptr;
            int count_at = 0, start_at = 0, end_at = 0;
            switch (m->type) {
                case SM_RECOGNIZED_TEXT:
                    count_at = SmRecognizedText::FIRM_COUNT;
                    start_at = SmRecognizedText::START_TIMES;
                    end_at = SmRecognizedText::END_TIMES;
                    break;
                case SM_RECOGNIZED_PHRASE:
                    count_at = SmRecognizedPhrase::WORD_COUNT;
                    start_at = SmRecognizedPhrase::START_TIMES;
                    end_at = SmRecognizedPhrase::END_TIMES;
                    break;
                case SM_RECOGNIZED_WORD:
                    first = u32_at(m, SmRecognizedWord::START_TIME);
                    last = u32_at(m, SmRecognizedWord::END_TIME);
                    break;
                case SM_COMMAND_WORD:
                    first = u32_at(m, SmCommandWord::START_TIME);
                    last = u32_at(m, SmCommandWord::END_TIME);
                    break;
                default:
                    return static_cast<int>(SM_RC_SM_EINVAL_MSG_TYPE);
            }
            // A nonzero start_at marks the types with arrays. For the single-word types it is
            // still 0, and first and last are already set, so this block must not run for them.
            if (start_at) {
                n = i16(m, count_at);
                int rc = spch_numbers_at(m, start_at, n, &first);
                // Both tables are checked with the same n, so one count is valid for start and
                // end. A failure of either one stops the call before any output is written.
                if (rc == 0) rc = spch_numbers_at(m, end_at, n, &last);
                if (rc != 0) return rc;
            }
            if (count) *count = n;
            if (start) *start = first;
            if (end) *end = last;
            return 0;
        },
        [&] { clear(count, start, end); });
}

// Returns one pronunciation per word, parallel to SmGetFirmWords. Command words are accepted there
// but not here. For a single recognized word the field is one string, wrapped as a list of one to
// match the array form.
int SmGetPronunciations(_SPCH_MSG* m, int* count, const char*** out)
{
    return run(
        m,
        [&] {
            int n = 1;
            const char** texts = nullptr;
            int rc = 0;
            switch (m->type) {
                case SM_RECOGNIZED_TEXT:
                    n = i16(m, SmRecognizedText::FIRM_COUNT);
                    rc = spch_side_strings(m, SmRecognizedText::PRONUNCIATIONS, n, &texts);
                    break;
                case SM_RECOGNIZED_PHRASE:
                    n = i16(m, SmRecognizedPhrase::WORD_COUNT);
                    rc = spch_side_strings(m, SmRecognizedPhrase::PRONUNCIATIONS, n, &texts);
                    break;
                case SM_RECOGNIZED_WORD:
                    rc = spch_side_one_string(m, SmRecognizedWord::PRONUNCIATION, &texts);
                    break;
                default:
                    return static_cast<int>(SM_RC_SM_EINVAL_MSG_TYPE);
            }
            if (rc != 0) return rc;
            if (count) *count = n;
            if (out) *out = texts;
            return 0;
        },
        [&] { clear(count, out); });
}

// The four int16 arrays have one entry per frame and share a single count. Entry k of each belongs
// to the same frame, so they are delivered together or not at all.
int SmGetPhonetics(_SPCH_MSG* m, int* count, const int16_t** first, const int16_t** second,
                   const int16_t** third, const int16_t** fourth)
{
    return run(
        m,
        [&] {
            if (m->type != SM_PHONETICS) return static_cast<int>(SM_RC_SM_EINVAL_MSG_TYPE);
            using L = SmPhonetics;
            int n = i32(m, L::FRAME_COUNT);
            const int fields[4] = {L::FIRST, L::SECOND, L::THIRD, L::FOURTH};
            const int16_t* arrays[4] = {};
            // Every array is resolved into a local first. If the third failed after the first two
            // had been handed out, the caller would hold outputs of mixed state; this way the
            // outputs are assigned only after all four have passed.
            for (int k = 0; k < 4; ++k) {
                int rc = spch_numbers_at(m, fields[k], n, &arrays[k]);
                if (rc != 0) return rc;
            }
            if (count) *count = n;
            if (first) *first = arrays[0];
            if (second) *second = arrays[1];
            if (third) *third = arrays[2];
            if (fourth) *fourth = arrays[3];
            return 0;
        },
        [&] { clear(count, first, second, third, fourth); });
}

// Hands out the samples of an audio echo message. The sample count is an int32, hence the true,
// whereas the percentages use an int16 count.
int SmGetAudio(_SPCH_MSG* m, int* count, const int16_t** out)
{
    using L = SmAudioEcho;
    return counted_numbers(m, L::TYPE, L::SAMPLE_COUNT, true, L::SAMPLES, count, out);
}

// Returns the annotations of a recognized phrase, one per word, after SmExpandAnnotations has
// worked on them. The expansion needs the words and the vocabulary name too, so all three are
// resolved first. The sequence does not use run, because the outputs are already set when the
// expansion gives the final code.
int SmGetAnnotations(_SPCH_MSG* m, int* count, _SM_ANNOTATION** out)
{
    if (!m) return finish(SM_RC_REPLY_NULL);
    if (m->type != SM_RECOGNIZED_PHRASE) {
        clear(count, out);
        return finish(SM_RC_SM_EINVAL_MSG_TYPE);
    }
    using L = SmRecognizedPhrase;
    int n = i16(m, L::WORD_COUNT);
    _SM_WORD* words = nullptr;
    _SM_ANNOTATION* annotations = nullptr;
    const char* vocab = nullptr;
    int rc = spch_side_words(m, L::WORDS, n, &words);
    // This nested accessor writes sm_errno itself; the finish at the end of this function
    // overwrites it, so the caller sees only the final outcome.
    if (rc == 0) rc = SmGetVocabName(m, &vocab);
    if (rc == 0) rc = spch_side_annotations(m, L::ANNOTATIONS, n, true, &annotations);
    if (rc != 0) {
        clear(count, out);
        return finish(rc);
    }
    if (count) *count = n;
    if (out) *out = annotations;
    // The outputs stay set even if the expansion returns a nonzero code. The annotations can thus
    // be non-null beside an error, unlike with the other failures of this function.
    return finish(SmExpandAnnotations(m->appid, vocab, n, words, annotations));
}

// Steps through the alternatives of a phrase, one per call. The position is kept in the message,
// in ALTERNATIVE_CURSOR, so everyone who reads the same message shares it, and nothing here sets
// it back. After the last alternative a call returns 0 with all outputs reset. An alternative may
// itself have no words, so a count of 0 alone does not prove the end.
int SmGetNextPhraseAlt(_SPCH_MSG* m, const char** vocab, short* score, int* count, _SM_WORD** words,
                       const uint32_t** start, const uint32_t** end, _SM_ANNOTATION** annotations)
{
    if (!m) return finish(SM_RC_REPLY_NULL);
    auto clear_all = [&] { clear(vocab, score, count, words, start, end, annotations); };
    if (m->type != SM_RECOGNIZED_PHRASE) {
        clear_all();
        return finish(SM_RC_SM_EINVAL_MSG_TYPE);
    }
    using L = SmRecognizedPhrase;
    long long alt_words = i32(m, L::ALT_WORD_COUNT);
    long long alternatives = i32(m, L::ALTERNATIVE_COUNT);
    // Both counts size the tables below, so negative values are refused before any table is read.
    // They are held in 64 bits so that alternatives + 1 cannot overflow.
    if (alternatives < 0 || alt_words < 0) {
        clear_all();
        return finish(REFUSED);
    }
    if (alternatives == 0) {
        clear_all();
        return finish(0);
    }
    const int16_t* scores = nullptr;
    const int32_t* index = nullptr;
    const char** names = nullptr;
    const uint32_t* ends = nullptr;
    const uint32_t* starts = nullptr;
    _SM_ANNOTATION* annots = nullptr;
    _SM_WORD* alt = nullptr;
    // Every table is resolved again on each call, since nothing but the cursor is kept between
    // calls. The chain stops at the first failure and keeps its code. The index table has one
    // entry more than there are alternatives, to mark the end of the last one.
    int rc = spch_numbers_at(m, L::ALTERNATIVE_SCORES, alternatives, &scores);
    if (rc == 0) rc = spch_numbers_at(m, L::ALTERNATIVE_INDICES, alternatives + 1, &index);
    if (rc == 0) rc = spch_side_strings(m, L::ALTERNATIVE_VOCABS, alternatives, &names);
    if (rc == 0) rc = spch_numbers_at(m, L::ALT_END_TIMES, alt_words, &ends);
    if (rc == 0) rc = spch_numbers_at(m, L::ALT_START_TIMES, alt_words, &starts);
    if (rc == 0) rc = spch_side_annotations(m, L::ALT_ANNOTATIONS, alt_words, false, &annots);
    if (rc == 0) rc = spch_side_words(m, L::ALT_WORDS, alt_words, &alt);
    long long i = i32(m, L::ALTERNATIVE_CURSOR);
    if (rc == 0 && i < 0) rc = REFUSED;
    if (rc != 0) {
        clear_all();
        return finish(rc);
    }
    // The cursor must be below the count before it is used: that makes both index[i] and index[i +
    // 1] fall inside the table of alternatives + 1 entries. The cursor is not moved at the end, so
    // further calls give the same empty answer.
    if (i >= alternatives) {
        clear_all();
        return finish(0);
    }
    long long first = index[i], next = index[i + 1];
    // The range must lie within the alternative words and must not run backwards. With 5 words and
    // the index 0, 2, 5, cursor 1 gives first 2 and next 5, thus 3 words. An index of 0, 4, 2
    // would be refused at cursor 1, where the length would be -2.
    if (first < 0 || next < first || next > alt_words) {
        clear_all();
        return finish(REFUSED);
    }
    int n = static_cast<int>(next - first);
    if (vocab) *vocab = names[i];
    if (score) *score = scores[i];
    if (count) *count = n;
    // The alternatives share one array for each kind of data, so the outputs are pointers to the
    // slice that starts at first. A null array stays null instead of having an offset added to it.
    if (words) *words = alt ? alt + first : nullptr;
    if (start) *start = starts ? starts + first : nullptr;
    if (end) *end = ends ? ends + first : nullptr;
    if (annotations) *annotations = annots ? annots + first : nullptr;
    // The cursor moves only after every check has passed, so a refused call leaves the position
    // alone. This write is why the accessor needs a message it may modify.
    spch_set_body_int32(m, L::ALTERNATIVE_CURSOR, static_cast<int32_t>(i + 1));
    // Only the slice of this alternative is expanded, against its own vocabulary. A count above 0
    // is required because alt and annots can be null when there are no words. The expansion's
    // result does not enter the return code here, whereas SmGetAnnotations returns it.
    if (n > 0) SmExpandAnnotations(m->appid, names[i], n, alt + first, annots + first);
    return finish(0);
}

// Steps through the phrases of a recognized event in the way SmGetNextPhraseAlt steps through
// alternatives, with PHRASE_CURSOR in the message as the position. A return of 0 with the outputs
// reset means that no phrase is left.
int SmGetNextEventPhrase(_SPCH_MSG* m, int* score, const char** vocab, const char** second,
                         const char** third, int* count, _SM_EVENT_WORD** words)
{
    if (!m) return finish(SM_RC_REPLY_NULL);
    // Covers count, score, vocab and words. The outputs second and third are written only when a
    // phrase is delivered, so after an error or at the end they still hold what the previous call
    // left there.
    auto clear_four = [&] { clear(count, score, vocab, words); };
    if (m->type != SM_RECOGNIZED_EVENT) {
        clear_four();
        return finish(SM_RC_SM_EINVAL_MSG_TYPE);
    }
    using L = SmRecognizedEvent;
    long long phrases = i32(m, L::PHRASE_COUNT);
    long long event_words = i32(m, L::WORD_COUNT);
    if (phrases < 0 || event_words < 0) {
        clear_four();
        return finish(REFUSED);
    }
    if (phrases == 0) {
        clear_four();
        return finish(0);
    }
    const int32_t* scores = nullptr;
    const char** names = nullptr;
    const char** seconds = nullptr;
    const char** thirds = nullptr;
    const int32_t* index = nullptr;
    _SM_EVENT_WORD* records = nullptr;
    // The phrase texts and parse strings are sent only when there are any:
    // a reference of 0 stands for none.
    auto optional_strings = [&](int field, const char*** texts) {
        // Returning 0 without touching texts leaves the caller's array pointer null, which later
        // turns into a null second or third. Vocabulary names get no such exception: they go
        // through spch_side_strings even when their reference is 0.
        return i32(m, field) == 0 ? 0 : spch_side_strings(m, field, phrases, texts);
    };
    int rc = spch_numbers_at(m, L::SCORES, phrases, &scores);
    if (rc == 0) rc = spch_side_strings(m, L::VOCABS, phrases, &names);
    if (rc == 0) rc = optional_strings(L::TEXTS, &seconds);
    if (rc == 0) rc = optional_strings(L::PARSES, &thirds);
    if (rc == 0) rc = spch_numbers_at(m, L::INDICES, phrases + 1, &index);
    if (rc == 0) rc = spch_side_event_words(m, L::WORDS, event_words, &records);
    // The cursor comes from the message like any other field, so a negative one is refused before
    // it can index the tables. The test of rc first keeps an earlier failure code from being
    // replaced.
    long long i = i32(m, L::PHRASE_CURSOR);
    if (rc == 0 && i < 0) rc = REFUSED;
    if (rc != 0) {
        clear_four();
        return finish(rc);
    }
    if (i >= phrases) {
        clear_four();
        return finish(0);
    }
    long long first = index[i], next = index[i + 1];
    // Two neighbouring index entries bound the words of phrase i. With 5 words and the index 0, 2,
    // 5, cursor 0 gives words 0 and 1 and a count of 2, and the cursor then becomes 1. Equal
    // entries are allowed and mean a phrase without words.
    if (first < 0 || next < first || next > event_words) {
        clear_four();
        return finish(REFUSED);
    }
    if (score) *score = scores[i];
    if (vocab) *vocab = names[i];
    if (second) *second = seconds ? seconds[i] : nullptr;
    if (third) *third = thirds ? thirds[i] : nullptr;
    if (count) *count = static_cast<int>(next - first);
    if (words) *words = records ? records + first : nullptr;
    // Advances only when a phrase has been delivered; an error or the end leaves the cursor where
    // it was.
    spch_set_body_int32(m, L::PHRASE_CURSOR, static_cast<int32_t>(i + 1));
    return finish(0);
}

// Return codes.

namespace {

// One row for each known code. The rows are copied into tables indexed by code, so their order is
// free, but a code outside -27 to 249 would be dropped silently by slot_of.
struct RcText {
    int code;
    const char* name;  // null for a code without a name
    const char* description;
};

// The numbering has gaps, such as 9 or 68, and those slots stay null. Rows with a null name still
// have a description: SmReturnRcName gives "67" for code 67, while SmReturnRcDescription gives its
// text.
const RcText rc_texts[] = {
    {-1, "SM_RC_EAPIVERSION", "Wrong API Version."},
    {-2, "SM_RC_ENOMSG", "IPC error: no message."},
    {-3, "SM_RC_ENOCONN", "IPC error: no connection."},
    {-4, "SM_RC_ENOSERVER", "IPC error: no server."},
    {-5, "SM_RC_EINVAL", "Invalid parameter."},
    {-6, "SM_RC_EUNEXP", "Unexpected message error."},
    {-7, "SM_RC_ETIMEOUT", "IPC error: timeout."},
    {-8, "SM_RC_EUNKMSG", "Received unknown message."},
    {-9, "SM_RC_EMSGSIZE", "IPC error: message is too long."},
    {-10, "SM_RC_ENOHANDLES", "No handles available."},
    {-11, "SM_RC_EBADHANDLES", "Invalid handle used."},
    {-12, "SM_RC_ENOMEM", "No memory."},
    {-13, "SM_RC_EALLOC", "Unable to allocate memory."},
    {-14, "SM_RC_EBADAPPNAME", "Invalid application name."},
    {-15, "SM_RC_ENOACCEPT", "Recognition engine won't accept connection."},
    {-16, "SM_RC_EALLBUSY", "Recognition engine too busy."},
    {-17, "SM_RC_CREATE_MBOX_FAILED", "IPC error: unable to create mbox."},
    {-18, "SM_RC_CREATE_EVENT_SEM_FAILED", "IPC error: unable to create event semaphore."},
    {-19, "SM_RC_ASSOC_EVENT_SEM_FAILED", "IPC error: unable to associate semaphore."},
    {-20, "SM_RC_DEALLOCATING_SH_MEM", "IPC error: unable to deallocate shared memory."},
    {-21, "SM_RC_QUEUE_CLOSE_ERROR", "IPC error: error closing queue."},
    {-22, "SM_RC_FREE_MEM_ERROR", "IPC error: error freeing memory."},
    {-23, "SM_RC_CLOSE_EVENT_SEM_FAILED", "IPC error: error closing semaphore."},
    {-24, "SM_RC_SUB_UNSET_ERROR", "IPC error: error unsetting memory."},
    {-25, "SM_RC_OPEN_QUEUE_FAILED", "IPC error: unable to open queue."},
    {-26, "SM_RC_CREATE_MUTEX_SEM_FAILED", "IPC error: unable to create mutex semaphore."},
    {-27, "SM_RC_ATTACH_MUTEX_SEM_FAILED", "IPC error: unable to attach mutex semaphore."},
    {0, "SM_RC_OK", "Successful completion."},
    {1, "SM_RC_NOT_VALID_REQUEST",
     "Recognition engine not in the correct mode to accept the request."},
    {2, "SM_RC_BAD_MODE", "Request is not valid in this mode."},
    {3, "SM_RC_NOT_WHILE_MIC_ON", "The request is not valid while the microphone is on."},
    {4, "SM_RC_MIC_ALREADY_ON", "Microphone is already on."},
    {5, "SM_RC_MIC_ALREADY_OFF", "Microphone is already off."},
    {6, "SM_RC_MIC_ON_PENDING", "Microphone on request is pending."},
    {7, "SM_RC_MIC_OFF_PENDING", "Microphone off request is pending."},
    {8, "SM_RC_NOT_WHILE_PLAYING", "Request is not valid while the system is playing audio."},
    {10, "SM_RC_BAD_AUDIO", "The server detected an error with the audio source."},
    {11, "SM_RC_RECORD_OPEN_ERROR", "The server was unable to open the recording device."},
    {12, "SM_RC_PLAY_OPEN_ERROR", "The server was unable to open the play device."},
    {13, "SM_RC_AUDIO_IN_USE", "The audio server is already in use."},
    {14, "SM_RC_BAD_AUDIO_PROTOCOL", "The audio server protocol is in error."},
    {15, "SM_RC_AUDIO_TIMEOUT", "The audio server timed out."},
    {16, "SM_RC_AUDIO_DISCONNECTED", "The audio server disconnected."},
    {17, "SM_RC_AUDIO_OVERRUN", "The Audio Server has suffered an overrun."},
    {18, "SM_RC_AUDIO_FORCED_MIC_OFF", "The Audio Server has forced the microphone off."},
    {19, "SM_RC_NO_MORE_AUDIO_FILES", "The Audio Subsystem has run out of files."},
    {20, "SM_RC_BAD_AP", "The server detected an error with the acoustic processor."},
    {30, "SM_RC_BAD_DECO",
     "The server detected an error with the speech recognition decoder. Possible full disk or "
     "error initializing user or task."},
    {40, "SM_RC_BAD_ADDWORD", "The server addword process could not be initiated."},
    {41, "SM_RC_ADDED", "The specified word has been added to the vocabulary."},
    {42, "SM_RC_NOT_ADDED", "The specified word has not been added to the vocabulary."},
    {43, "SM_RC_MULTIPLE_SPELLINGS", "Multiple spellings specified."},
    {44, "SM_RC_ILLEGAL_SPELLING", "An illegal spelling has been specified."},
    {45, "SM_RC_ILLEGAL_SOUNDSLIKE", "An illegal sounds like spelling has been specified."},
    {46, "SM_RC_MISMATCHED_ACOUSTICS", "An acoustics mismatch has occurred."},
    {47, "SM_RC_BAD_ACOUSTICS", "Bad acoustic data has been found."},
    {48, "SM_RC_SPELLING_TOO_LONG", "The spelling specified is too long."},
    {49, "SM_RC_ACOUSTICS_TOO_LONG", "The acoustics specified are too long."},
    {50, "SM_RC_ADDWORD_LIMIT_EXCEEDED", "The addword limit has been reached."},
    {51, "SM_RC_EXTENDED_VOCAB_ADD", "Added word that exists in extended vocabulary."},
    {52, "SM_RC_RECORDING_REQUIRED", "Unable to construct baseform.  Record this utterance again."},
    {60, "SM_RC_SERVER_ERROR", "The recognition engine has an internal error."},
    {61, "SM_RC_SERVER_MALLOC_ERROR", "The recognition engine has an internal malloc error."},
    {62, "SM_RC_SERVER_FILE_OPEN_ERROR", "The recognition engine has an internal open error."},
    {63, "SM_RC_SERVER_FILE_WRITE_ERROR", "The recognition engine has an internal write error."},
    {64, "SM_RC_SERVER_FILE_READ_ERROR", "The recognition engine has an internal read error."},
    {65, "SM_RC_SERVER_FILE_CLOSE_ERROR", "The recognition engine has an internal close error."},
    {66, "SM_RC_SERVER_PROCESS_ERROR", "The recognition engine has an internal process error."},
    {67, nullptr, "The recognition engine has terminated."},
    {70, "SM_RC_BAD_TAG", "An bad word tag value has been specified."},
    {71, "SM_RC_BAD_UTTNO", "An bad utterance number has been specified."},
    {72, "SM_RC_BAD_MESSAGE", "An bad audio message name has been specified."},
    {80, "SM_RC_NOT_DELETED", "Unable to delete the specified added word."},
    {81, "SM_RC_NOT_INVOCAB", "The specified word is not in the vocabulary."},
    {82, "SM_RC_INVOCAB", "The specified word is in the vocabulary."},
    {83, "SM_RC_BAD_VOCAB", "The specified vocabulary is not valid."},
    {84, "SM_RC_MISSING_EXTERN", "A required external vocabulary does not exist."},
    {90, "SM_RC_BAD_USERID", "Invalid user identifier has been specified."},
    {91, "SM_RC_BAD_ENROLLID", "Incorrect enrollid has been specified."},
    {92, "SM_RC_BAD_PASSWORD",
     "Invalid user identifier - password combination has been specified."},
    {93, "SM_RC_BAD_TASKID", "The specified task identifier is invalid."},
    {94, "SM_RC_BAD_CLIENT", "Invalid client specified."},
    {95, "SM_RC_USERID_EXISTS", "User Identifier already exits."},
    {96, "SM_RC_ENROLLID_EXISTS", "The specified enrollid already exists."},
    {97, "SM_RC_USERID_BUSY", "Speaker Identifier is busy."},
    {98, "SM_RC_ENROLLID_BUSY", "Enrollment is busy."},
    {99, "SM_RC_BAD_SCRIPT", "Invalid script has been specified, or no scripts are available."},
    {100, "SM_RC_BAD_DESCRIPTION", "Invalid description has been specified."},
    {101, "SM_RC_ENROLLID_RUNNING", "The Enrollment Dataset specified is being processed."},
    {102, "SM_RC_ENROLLMENT_NOT_COMPLETE", "Enrollment has not completed for this identifier."},
    {103, "SM_RC_MISMATCHED_LANGUAGE",
     "The task and enrollid specified are in different languages."},
    {104, "SM_RC_MISMATCHED_ALPHABET",
     "The task and enrollid specified are in different alphabets."},
    {105, "SM_RC_MISMATCHED_SCRIPT",
     "The script specified does not match the previously specified script."},
    {106, "SM_RC_BAD_LANGUAGE", "An invalid language has been specified."},
    {107, "SM_RC_BAD_NAME", "Name field is invalid."},
    {108, "SM_RC_INVALID_WINDOW_HANDLE", "Client Window Handle is invalid."},
    {110, "SM_RC_BAD_ITEM", "Invalid item name specified."},
    {111, "SM_RC_BAD_VALUE", "Invalid value specified."},
    {120, "SM_RC_BUSY_LAST_UTTERANCE", "Recognition engine busy processing the last utterance."},
    {121, "SM_RC_BUSY_WORD_CORRECTION",
     "Recognition engine busy processing the last word correction."},
    {130, "SM_RC_NO_SPACE", "No space left on disk."},
    {131, "SM_RC_NO_SPACE_INIT_RECO", "No space left on disk for recognition session."},
    {132, "SM_RC_NO_SPACE_INIT_ENROLL", "No space left on disk for enrollment session."},
    {133, "SM_RC_NO_SPACE_TERM_ENROLL", "No space left on disk for complete enrollment session."},
    {134, "SM_RC_NO_SPACE_MIC_ON", "No space left on disk for PCM."},
    {140, "SM_RC_INVALID_PARM_MAX_LEN", "Invalid parameter.  Parameter exceeded maximum value."},
    {170, "SM_RC_NO_FOCUS_APP", "No application has the speech focus."},
    {171, nullptr, "The application already has the speech focus."},
    {172, "SM_RC_FOCUS_REQUEST_PENDING", "A request for the speech focus is pending."},
    {173, nullptr, "A focus request has been denied."},
    {174, "SM_RC_NAV_ALREADY_DEFINED", "Navigator application already defined."},
    {175, "SM_RC_NOT_IN_NOTIFY", "Application is not in specified group"},
    {176, "SM_RC_EXISTS_IN_NOTIFY", "Application is already in specified group"},
    {177, "SM_RC_DOCUMENT_CACHED", "All trigrams in this document are already in the cache."},
    {178, "SM_RC_INCOMPATIBLE_ENROLLMENT",
     "The enrollment files are incompatible with this engine"},
    {200, "SM_RC_SM_NOT_OPEN", "ROVUV is not open."},
    {201, "SM_RC_WRONG_SM_VERSION", "ROVUV version mismatch."},
    {202, "SM_RC_SM_NOT_ACTIVE_CLIENT", "Client application not active."},
    {203, "SM_RC_SM_EINVAL_MSG_TYPE", "Invalid value."},
    {204, "SM_RC_REPLY_NULL", "Message is null."},
    {205, "SM_RC_NO_MORE_CONNECTIONS", "No more connections."},
    {206, "SM_RC_NO_TOPLEVEL_WIDGET", "No top level widgets."},
    {207, "SM_RC_CONNECTION_CHANGED", "Connection has changed."},
    {208, "SM_RC_CALLBACK_LIST_CHANGED", "Callback list has been altered."},
    {209, "SM_RC_ASCII_ALREADY_SET", "Ascii is already set."},
    {210, "SM_RC_NOTHING_TO_DISPATCH", "No messages to dispatch."},
    {211, "SM_RC_MAX_MSG_QUEUES_EXCEEDED", "No more queues left."},
    {214, nullptr, "Unable to open ROVUV synchronous message queue."},
    {215, "SM_RC_ALREADY_OPENED", "Already opened for connection to speech engine."},
    {216, "SM_RC_ALREADY_CONNECTED", "Already connected to speech engine."},
};

}  // namespace

extern "C" {
// Lookup tables with C linkage, indexed by code: 0 to 249 in the first pair, and the negated code
// 1 to 27 in the api pair, whose entry 0 is not used. All entries are null until the matching
// SmInitRcNames or SmInitRcDescriptions has run, and entries for unknown codes stay null after it.
const char* sm_rc_names[250];
const char* sm_rc_descriptions[250];
const char* sm_api_rc_names[28];
const char* sm_api_rc_descriptions[28];
}

namespace {

// The decimal form of a code without a name; shared by every lookup.
char rc_number_text[24];

// Maps a code to its table entry: 203 to positive[203], -5 to negative[5]. Codes outside both
// ranges give nullptr, so callers must test the slot before they read or write it. The limits
// repeat the array sizes 250 and 28 and have to change with them.
const char** slot_of(const char** positive, const char** negative, int code)
{
    if (code >= 0 && code < 250) return &positive[code];
    if (code >= -27 && code <= -1) return &negative[-code];
    return nullptr;
}

}  // namespace

// Fills the two name tables once; later calls return at once. The first call resets every entry
// before it copies the rows, so anything stored in the tables earlier is lost, while changes made
// after it are kept. Code that reads the tables directly has to call this first; SmReturnRcName
// does so itself.
void SmInitRcNames(void)
{
    static bool filled = false;
    if (filled) return;
    for (const char*& name : sm_rc_names)
        name = nullptr;
    for (const char*& name : sm_api_rc_names)
        name = nullptr;
    for (const RcText& rc : rc_texts)
        if (const char** slot = slot_of(sm_rc_names, sm_api_rc_names, rc.code)) *slot = rc.name;
    filled = true;
}

// Does for the descriptions what SmInitRcNames does for the names, with a flag of its own, so
// either pair of tables can be filled without the other.
void SmInitRcDescriptions(void)
{
    static bool filled = false;
    if (filled) return;
    for (const char*& text : sm_rc_descriptions)
        text = nullptr;
    for (const char*& text : sm_api_rc_descriptions)
        text = nullptr;
    for (const RcText& rc : rc_texts)
        if (const char** slot = slot_of(sm_rc_descriptions, sm_api_rc_descriptions, rc.code))
            *slot = rc.description;
    filled = true;
}

// Gives the symbolic name of a code, or its decimal digits when there is none: 203 gives
// "SM_RC_SM_EINVAL_MSG_TYPE", 9 gives "9". The result is never null. Names are literals from the
// table, but digits lie in the shared buffer and last only until the next lookup of that kind.
const char* SmReturnRcName(int rc)
{
    // This code is answered before the tables are consulted, because rc_texts has no row for it.
    if (rc == SM_RC_NOT_YET) return "SM_RC_NOT_YET";
    SmInitRcNames();
    const char** slot = slot_of(sm_rc_names, sm_api_rc_names, rc);
    if (slot && *slot) return *slot;
    std::snprintf(rc_number_text, sizeof(rc_number_text), "%d", rc);
    return rc_number_text;
}

const char* SmReturnRcDescription(int rc)
{
    if (rc == SM_RC_NOT_YET) return "This feature is not yet implemented.";
    SmInitRcDescriptions();
    // Codes beyond these limits return early, without the fallback text. The limits are one wider
    // at each end than the tables, so -28 and 250 pass this test, get no slot and end as "Unknown
    // error.", just as the gap at 9 does.
    if (rc < -28 || rc > 250) return "";
    const char** slot = slot_of(sm_rc_descriptions, sm_api_rc_descriptions, rc);
    if (slot && *slot) return *slot;
    return "Unknown error.";
}

// Names the code in the message's header. The return value tells only whether there was a message:
// it is 0 even when the name describes an error. Unlike most accessors here, a null message also
// resets the output.
int SmGetRcName(_SPCH_MSG* message, const char** name)
{
    if (!message) {
        clear(name);
        return finish(SM_RC_REPLY_NULL);
    }
    if (name) *name = SmReturnRcName(message->rc);
    return finish(0);
}

// Works like SmGetRcName, but the text comes from a literal in every case, so it stays valid after
// later lookups.
int SmGetRcDescription(_SPCH_MSG* message, const char** description)
{
    if (!message) {
        clear(description);
        return finish(SM_RC_REPLY_NULL);
    }
    if (description) *description = SmReturnRcDescription(message->rc);
    return finish(0);
}

#undef FIELD
