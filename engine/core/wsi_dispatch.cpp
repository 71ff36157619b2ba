// The server object and the dispatch of requests.
#include "wsi_dispatch.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "deco_ses.h"
#include "deco_speaker.h"
#include "enrollid.h"
#include "focus.h"
#include "logfile.h"
#include "mailman.h"
#include "pap_direct.h"
#include "server_text.h"
#include "session.h"
#include "session_pile.h"
#include "shared_file_image.h"
#include "smmsg.h"
#include "smmsgcnv.h"
#include "spchqdpi.h"
#include "spchsock.h"
#include "wsattach.h"
#include "wsclient.h"
#include "wsconfig.h"
#include "wsi_audio.h"
#include "wsi_direct.h"
#include "wsinit.h"
#include "wsmic.h"
#include "wsreco.h"
#include "wsset.h"
#include "wsutil.h"
#include "wsutt.h"
#include "wsvocab.h"

// The request table: a row for every request type the engine serves.
//
// "Every message type" is every type number from 0 to 220 (a type above 220
// is refused before the table is asked).  Each falls in one of these:
//   - the request types of the message catalogue (smlayout.h, kind REQUEST:
//     the 31 types a client sends the engine) have a row each, with the
//     routine traced first, the handler, the guard its sender must pass and
//     the reply of a code that refuses a sender that fails it;
//   - of the internal types (213 to 220), SM_AUDIO_CONDITION_MSG (214) and
//     SM_EVENT_SYNCH_MSG (215) have a row; the others, SM_ALERT_MSG (213),
//     SM_START_ITERATION_MSG (220) and 216 to 219, which carry no message,
//     have none and draw the warning of an internal message without a
//     handler;
//   - every other type, the replies, notifications and results the engine
//     sends, SM_SERVER and the numbers without a name, has no row: from a
//     client it draws the warning of a message without a handler and no
//     reply.
// What the API message log prints of each type is its layout's LOG in the
// catalogue; the log writes it before the row is looked at.
//
// Before any row, the dispatcher has made the sender the current client;
// a row's guard then checks what the sender must be (WS_Check), and its
// reply of a code answers code 1.  Initialisation, set, query and detach requests
// have no guard: their handlers look at the client item by item.
namespace {
const char kInitRoutine[] = "WSI Process_Initialization_Request";
const char kTermRoutine[] = "WSI Process_Termination_Request";

// A value that a reply of a code carries besides the code: what the reply
// echoes of the request, or the utterance number as it stands.
enum class Echo : uint8_t {
    VOCAB_NAME,
    OPTIONS,
    FLAGS,
    EVENT_ID,
    FIRST_TIME,  // the first of the request's times, 0 without one
    NAMED_ENTITY,
    LANGUAGE_MODEL,
    UTTERANCE_NUMBER
};

// A field of the request, read by its accessor (0 or null when it has
// none).
template <typename Value>
Value fieldOf(WS_Call& call, int (*read)(_SPCH_MSG*, Value*))
{
    Value value{};
    read(call.message, &value);
    return value;
}

// A value of a reply of a code: an Echo, or the constant itself (0, or
// nullptr for a text, a table or an array).
template <auto Value>
auto echoed(WS_Call& call)
{
    if constexpr (!std::is_same<decltype(Value), Echo>::value) {
        return Value;
    } else if constexpr (Value == Echo::VOCAB_NAME) {
        return fieldOf(call, SmGetVocabName);
    } else if constexpr (Value == Echo::NAMED_ENTITY) {
        return fieldOf(call, SmGetNamedEntity);
    } else if constexpr (Value == Echo::LANGUAGE_MODEL) {
        return fieldOf(call, SmGetSLM);
    } else if constexpr (Value == Echo::OPTIONS) {
        return fieldOf(call, SmGetOptions);
    } else if constexpr (Value == Echo::FLAGS) {
        return static_cast<unsigned>(fieldOf(call, SmGetFlags));
    } else if constexpr (Value == Echo::EVENT_ID) {
        return fieldOf(call, SmGetEventId);
    } else if constexpr (Value == Echo::FIRST_TIME) {
        int count = 0;
        const uint32_t* times = nullptr;
        SmGetTimes(call.message, &count, &times);
        return count > 0 && times ? static_cast<unsigned>(times[0]) : 0u;
    } else {
        static_assert(Value == Echo::UTTERANCE_NUMBER, "an echo without a value");
        return static_cast<int>(wsi_current.utterance_number);
    }
}

// The reply of a code of a request type: its reply builder `Builder` with
// the code and, between the code and the synch value, `Values`.
template <auto Builder, auto... Values>
int codeReply(WS_Call& call, short code)
{
    return Builder(call.slot, code, echoed<Values>(call)..., call.synch);
}

}  // namespace

const WS_Type WS_Types[] = {
    // type, routine traced first, handler[, guard, reply of a code][, flags]
    {SM_CLIENT, "WSI Client_Attach", Answer_Client_Attach, {}, nullptr, WS_FIRST_MESSAGE},
    {SM_CLIENT_DETACH,
     "WSI Client_Detach",
     Answer_Client_Detach,
     {},
     nullptr,
     WS_AFTER_FAILED_INIT},
    {SM_SET, "Set", Answer_Set},
    {SM_QUERY, "Query", Answer_Query},
    {SM_SET_BINARY, "Set_Binary", Answer_Set_Binary},
    {SM_QUERY_BINARY, "Query_Binary", Answer_Query_Binary},
    {SM_SET_DIRECTORY, "Set_Directory", Answer_Set_Directory},
    {SM_INIT_RECOGNIZER, kInitRoutine, Answer_Process_Initialization_Request},
    {SM_INIT_ENROLLMENT, kInitRoutine, Answer_Process_Initialization_Request},
    {SM_INIT_DATABASE, kInitRoutine, Answer_Process_Initialization_Request},
    {SM_TERMINATE_RECOGNIZER, kTermRoutine, Answer_Process_Termination_Request},
    {SM_TERMINATE_ENROLLMENT, kTermRoutine, Answer_Process_Termination_Request},
    {SM_TERMINATE_DATABASE, kTermRoutine, Answer_Process_Termination_Request},
    {SM_LOAD_LANGUAGE,
     "Load_Language",
     Answer_Load_Language,
     {WS_RECOGNITION},
     codeReply<spch_load_language_reply, nullptr, nullptr, nullptr, 0>},
    {SM_RECOGNIZE_NEXT_WORD,
     "Recognize_Next_Word",
     Answer_Recognize_Next_Word,
     {WS_RECOGNITION},
     codeReply<spch_recognize_next_word_reply>},
    {SM_NEW_CONTEXT,
     "New_Context",
     Answer_New_Context,
     {WS_CLIENT, WS_FOCUS, WS_RECOGNITION},
     codeReply<spch_new_context_reply>},
    {SM_EVENT_NOTIFY,
     "Event_Notify",
     Answer_Event_Notify,
     {WS_CLIENT, WS_NAVIGATOR_OR_FOCUS, WS_RECOGNITION},
     codeReply<spch_event_notify_reply, Echo::EVENT_ID, Echo::FIRST_TIME, Echo::FLAGS>},
    {SM_MIC_ON,
     "Mic_On",
     Answer_Mic_On,
     {WS_FOCUS, WS_RECOGNITION, WS_DECODER_OPEN},
     codeReply<spch_mic_on_reply, 0>},
    {SM_MIC_OFF,
     "Mic_Off",
     Answer_Mic_Off,
     {WS_FOCUS, WS_RECOGNITION},
     codeReply<spch_mic_off_reply>},
    {SM_SET_UTTERANCE_NUMBER,
     "Set_Utterance_Number",
     Answer_Set_Utterance_Number,
     {WS_CLIENT, WS_FOCUS_HELD, WS_RECOGNITION},
     codeReply<spch_set_utterance_number_reply, Echo::UTTERANCE_NUMBER>},
    {SM_DEFINE_VOCABULARY,
     "Define_Vocabulary",
     Answer_Define_Vocabulary,
     {WS_RECOGNITION},
     codeReply<spch_define_vocabulary_reply, Echo::VOCAB_NAME, nullptr, Echo::OPTIONS, 0, nullptr,
               0>},
    {SM_DEFINE_VOCAB,
     "Define_Vocab",
     Answer_Define_Vocab,
     {WS_RECOGNITION},
     codeReply<spch_define_vocab_reply, Echo::VOCAB_NAME, 0, nullptr>},
    {SM_DEFINE_GRAMMAR,
     "Define_Grammar",
     Answer_Define_Grammar,
     {WS_RECOGNITION},
     codeReply<spch_define_grammar_reply, Echo::VOCAB_NAME, nullptr, 0, nullptr, 0>},
    {SM_ENABLE_VOCAB,
     "Enable_Vocab",
     Answer_Enable_Vocab,
     {WS_RECOGNITION},
     codeReply<spch_enable_vocab_reply, Echo::VOCAB_NAME>},
    {SM_DISABLE_VOCAB,
     "Disable_Vocab",
     Answer_Disable_Vocab,
     {WS_RECOGNITION},
     codeReply<spch_disable_vocab_reply, Echo::VOCAB_NAME>},
    {SM_UNDEFINE_VOCAB,
     "Undefine_Vocab",
     Answer_Undefine_Vocab,
     {WS_RECOGNITION},
     codeReply<spch_undefine_vocab_reply, Echo::VOCAB_NAME>},
    {SM_QUERY_VOCABS,
     "Query_Vocabs",
     Answer_Query_Vocabs,
     {WS_RECOGNITION},
     codeReply<spch_query_vocabs_reply, 0, nullptr>},
    {SM_QUERY_ENABLED_VOCABS,
     "Query_Enabled_Vocabs",
     Answer_Query_Enabled_Vocabs,
     {WS_RECOGNITION},
     codeReply<spch_query_enabled_vocabs_reply, 0, nullptr>},
    {SM_SET_VOCABS,
     "Set_Vocabs",
     Answer_Set_Vocabs,
     {WS_RECOGNITION},
     codeReply<spch_set_vocabs_reply, 0, nullptr, 0>},
    {SM_BIND_VOCAB,
     "Bind_Vocab",
     Answer_Bind_Vocab,
     {WS_RECOGNITION},
     codeReply<spch_bind_vocab_reply, Echo::FLAGS, Echo::VOCAB_NAME, Echo::NAMED_ENTITY,
               Echo::LANGUAGE_MODEL>,
     WS_RESERVED_FLAGS},
    {SM_SET_VOCAB_PARAMS,
     "Set_Vocab_Params",
     Answer_Set_Vocab_Params,
     {},
     nullptr,
     WS_RESERVED_FLAGS},
    // The audio side's handler traces itself.
    {SM_AUDIO_CONDITION_MSG,
     nullptr,
     [](WS_Call& call) { return PAP_Audio_Condition(call.message); },
     {},
     nullptr,
     WS_INTERNAL},
    {SM_EVENT_SYNCH_MSG, "DC_Event_Synch", Answer_DC_Event_Synch, {}, nullptr, WS_INTERNAL},
};
const int WS_TYPE_COUNT = static_cast<int>(sizeof(WS_Types) / sizeof(WS_Types[0]));

const WS_Type* WS_Request[WS_REQUEST_COUNT];

namespace {

const char kMsgListen[] =
    "DRQAE0298E: %s %s: Failed to create listening socket on port %d, errno %d.";
const char kMsgConnectInternal[] =
    "DRQAE0299E: %s %s: Failed to connect to listening socket for internal messages, errno %d.";
const char kMsgAccept[] =
    "DRQAE0300E: %s %s: Failed to accept connection for internal messages, errno %d.";

const char kMsgReserved[] =
    "DRQAE0274W: %s %s: Reserved flags have been set to 0x%x by client 0x%x.";

const char kMailboxName[] = ".524422";
const int INTERNAL_ACCEPT_MS = 10000;

// Whether the peer of `accepted` is the socket `own` is connected from.
bool isOwnPeer(int accepted, int own)
{
    sockaddr_storage peer;
    sockaddr_storage local;
    socklen_t peer_size = sizeof(peer);
    socklen_t local_size = sizeof(local);
    std::memset(&peer, 0, sizeof(peer));
    std::memset(&local, 0, sizeof(local));
    if (getpeername(accepted, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0 ||
        getsockname(own, reinterpret_cast<sockaddr*>(&local), &local_size) != 0)
        return false;
    if (peer.ss_family != local.ss_family) return false;
    if (peer.ss_family == AF_INET) {
        const sockaddr_in& a = reinterpret_cast<const sockaddr_in&>(peer);
        const sockaddr_in& b = reinterpret_cast<const sockaddr_in&>(local);
        return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
    }
    if (peer.ss_family == AF_INET6) {
        const sockaddr_in6& a = reinterpret_cast<const sockaddr_in6&>(peer);
        const sockaddr_in6& b = reinterpret_cast<const sockaddr_in6&>(local);
        return a.sin6_port == b.sin6_port &&
               std::memcmp(&a.sin6_addr, &b.sin6_addr, sizeof(a.sin6_addr)) == 0;
    }
    return false;
}

// Accepts the engine's own connection from `writer` on the listening
// socket as the internal one.  A connection from anyone else that came in
// before it is closed: it would otherwise be trusted as the engine's own.
// The accepted socket, or -1; `ready` is 1 when a connection came in time.
int acceptInternal(int listener, int writer, int* ready)
{
    const long long deadline = spch_monotonic_ms() + INTERNAL_ACCEPT_MS;
    *ready = 0;
    for (;;) {
        long long left = deadline - spch_monotonic_ms();
        if (left < 0) left = 0;
        struct pollfd entry = {listener, POLLIN | POLLPRI, 0};
        if (poll(&entry, 1, static_cast<int>(left)) != 1) return -1;
        *ready = 1;
        int accepted = spch_socket_accept(listener);
        if (accepted < 0) return -1;
        if (isOwnPeer(accepted, writer)) return accepted;
        wsiTrace(LOG_ENG, 1, "    %-24s %s %d.\n", "WSI::CreateMailbox: Warning!",
                 "Closed a connection that came before the internal one, socket", accepted);
        spch_socket_close(accepted);
        *ready = 0;
    }
}

void noHandler(const char* routine, int type)
{
    LoggerP->Message(148, kMsgNoHandler, LOG_ARG_TEXT, wsiLogId(), LOG_ARG_TEXT, routine,
                     LOG_ARG_INT, type, 0);
}

// A message that does not come from whom it claims: dropped unanswered.
void refuseSender(int type, int appid, int handle, const char* why)
{
    wsiTrace(LOG_ENG, 1, "    %-24s %s: %s, %s %d, %s 0x%x, %s %d\n",
             "WSI:Dispatch_Workstation_Messages: Warning!", "Message dropped", why, "type", type,
             "appid", static_cast<unsigned>(appid), "handle", handle);
    wsiFlush();
}

// A request of its sender that the select loop passed over unread (there
// was no room for it): answered with the loop's code by a reply of its
// type, or by nothing when its type has no reply.
void refuseUnread(int type, int appid, short synch, int slot)
{
    wsiTrace(LOG_ENG, 1, "    %-24s %s, %s %d, %s 0x%x, %s %d\n",
             "WSI:Dispatch_Workstation_Messages: Warning!", "Request refused unread", "type", type,
             "appid", static_cast<unsigned>(appid), "rc", wsi_current.refused);
    wsiFlush();
    spch_refusal_reply(slot, type, static_cast<short>(wsi_current.refused), synch);
}

// The record of the client that sent an external message, after checking
// that the message is its own; -1 when it is dropped.
int senderOf(int type, int appid, int handle)
{
    int source = wsi_current.source;
    if (source < 0 || source >= WSI_MAX_CLIENTS || !wsi_clients.client[source].in_use) {
        refuseSender(type, appid, handle, "not from an attached client");
        return -1;
    }
    const WSI_Client& record = wsi_clients.client[source];
    const WS_Type* row = WS_Request[type];
    if (row && (row->flags & WS_FIRST_MESSAGE)) {
        refuseSender(type, appid, handle, "attach from an attached client");
        return -1;
    }
    if (appid != record.appid) {
        refuseSender(type, appid, handle, "application id of another client");
        return -1;
    }
    if (!record.connection || handle != record.connection->id() || !findConnection(handle)) {
        refuseSender(type, appid, handle, "connection handle not the client's");
        return -1;
    }
    return source;
}

void dispatchInternal(_SPCH_MSG* message, int type)
{
    const WS_Type* row = WS_Request[type];
    if (row && (row->flags & WS_INTERNAL)) {
        wsiTrace(LOG_WSI, 3, "    Dispatching internal message type %d.\n", type);
        wsi_clients.internal_dispatch = 1;
        WS_Serve(*row, message);
        wsi_clients.internal_dispatch = 0;
        return;
    }
    noHandler("Dispatch_Workstation_Messages", type);
    wsiTrace(LOG_ENG, 1, "\n");
    wsiTrace(LOG_ENG, 1, "    %-24s %s: %d\n", "Error!", "No handler defined for internal message",
             type);
    wsiFlush();
}

// A client waiting for the focus completes its switch by its own request
// only once no utterance is in progress: the holder's utterance keeps its
// focus (and its decoding) to its end, when the decoder makes the switch.
bool switchWhenNoUtterance(int appid)
{
    return wsi_current.decoding_active == 0 && Switch_Focus(appid) != 0;
}

// Whether the sender of `call` passes `check`.
bool passes(WS_Check check, WS_Call& call)
{
    int current = wsi_current.current_appid;
    switch (check) {
        case WS_CLIENT:
            return call.client() >= 0;
        case WS_RECOGNITION:
            return call.client() >= 0 && wsi_clients.client[call.client()].mode == 1;
        case WS_FOCUS:
            return current == wsi_clients.focus_appid || switchWhenNoUtterance(current);
        case WS_FOCUS_HELD:
            return current == wsi_clients.focus_appid;
        case WS_NAVIGATOR_OR_FOCUS:
            return (current != 0 && (current == wsi_clients.navigator_appid ||
                                     current == wsi_clients.focus_appid)) ||
                   switchWhenNoUtterance(current);
        case WS_DECODER_OPEN:
            return call.session && !call.session->decoder_closed;
        case WS_NO_CHECK:
            break;
    }
    return true;
}

int serveType(int type, _SPCH_MSG* message)
{
    const WS_Type* row = WS_Find(type);
    return row ? WS_Serve(*row, message) : 0;
}

}  // namespace

const WS_Type* WS_Find(int type)
{
    for (const WS_Type& row : WS_Types)
        if (row.type == type) return &row;
    return nullptr;
}

int WS_Serve(const WS_Type& row, _SPCH_MSG* message)
{
    if (row.routine) Corvane::Sequence(Corvane::Trace, 3, row.routine, 0);
    // The sender as the dispatcher (or a caller of the handler) made it
    // current.
    WS_Call call(message, wsi_current.current_slot, getGlobalSession(), row.reply);
    if (row.flags & WS_RESERVED_FLAGS) {
        int flags = 0;
        SmGetFlags(message, &flags);
        if (flags != 0)
            LoggerP->Message(136, kMsgReserved, LOG_ARG_TEXT, wsiLogId(), LOG_ARG_TEXT, row.routine,
                             LOG_ARG_INT, flags, LOG_ARG_INT, call.appid, 0);
    }
    for (WS_Check check : row.guard) {
        if (!passes(check, call)) return call.reply(SM_RC_NOT_VALID_REQUEST);
    }
    return row.handler(call);
}

// The handlers as a caller that holds a message calls them: each serves it
// through the row of its type.
int Client_Attach(_SPCH_MSG* message) { return serveType(SM_CLIENT, message); }
int Client_Detach(_SPCH_MSG* message) { return serveType(SM_CLIENT_DETACH, message); }
int Set(_SPCH_MSG* message) { return serveType(SM_SET, message); }
int Query(_SPCH_MSG* message) { return serveType(SM_QUERY, message); }
int Set_Binary(_SPCH_MSG* message) { return serveType(SM_SET_BINARY, message); }
int Query_Binary(_SPCH_MSG* message) { return serveType(SM_QUERY_BINARY, message); }
int Set_Directory(_SPCH_MSG* message) { return serveType(SM_SET_DIRECTORY, message); }
int Process_Initialization_Request(_SPCH_MSG* message)
{
    return serveType(SM_INIT_RECOGNIZER, message);
}
int Process_Termination_Request(_SPCH_MSG* message)
{
    return serveType(SM_TERMINATE_RECOGNIZER, message);
}
int Load_Language(_SPCH_MSG* message) { return serveType(SM_LOAD_LANGUAGE, message); }
int Recognize_Next_Word(_SPCH_MSG* message) { return serveType(SM_RECOGNIZE_NEXT_WORD, message); }
int New_Context(_SPCH_MSG* message) { return serveType(SM_NEW_CONTEXT, message); }
int Event_Notify(_SPCH_MSG* message) { return serveType(SM_EVENT_NOTIFY, message); }
int Mic_On(_SPCH_MSG* message) { return serveType(SM_MIC_ON, message); }
int Mic_Off(_SPCH_MSG* message) { return serveType(SM_MIC_OFF, message); }
int Set_Utterance_Number(_SPCH_MSG* message) { return serveType(SM_SET_UTTERANCE_NUMBER, message); }
int Define_Vocabulary(_SPCH_MSG* message) { return serveType(SM_DEFINE_VOCABULARY, message); }
int Define_Vocab(_SPCH_MSG* message) { return serveType(SM_DEFINE_VOCAB, message); }
int Define_Grammar(_SPCH_MSG* message) { return serveType(SM_DEFINE_GRAMMAR, message); }
int Enable_Vocab(_SPCH_MSG* message) { return serveType(SM_ENABLE_VOCAB, message); }
int Disable_Vocab(_SPCH_MSG* message) { return serveType(SM_DISABLE_VOCAB, message); }
int Undefine_Vocab(_SPCH_MSG* message) { return serveType(SM_UNDEFINE_VOCAB, message); }
int Query_Vocabs(_SPCH_MSG* message) { return serveType(SM_QUERY_VOCABS, message); }
int Query_Enabled_Vocabs(_SPCH_MSG* message) { return serveType(SM_QUERY_ENABLED_VOCABS, message); }
int Set_Vocabs(_SPCH_MSG* message) { return serveType(SM_SET_VOCABS, message); }
int Bind_Vocab(_SPCH_MSG* message) { return serveType(SM_BIND_VOCAB, message); }
int Set_Vocab_Params(_SPCH_MSG* message) { return serveType(SM_SET_VOCAB_PARAMS, message); }
int DC_Event_Synch(_SPCH_MSG* message) { return serveType(SM_EVENT_SYNCH_MSG, message); }

WSI::WSI(Stanza& configuration)
{
    Sequence(Trace, 3, "WSI Constructor", 0);
    std::atexit(inform_clients_of_termination);
    WSI_Parms& parms = wsi_parms;
    parms.clients_active = 0;
    parms.engine_state = 0;
    parms.last_speech_event = SM_STATE_NO_SPEECH;
    parms.speech_state = SM_STATE_SPEECH_PENDING;
    parms.speech_start_pending = SM_STATE_SPEECH_PENDING;
    parms.time_offset = 0;
    parms.usage_timer_armed = 0;
    parms.training_active = 0;
    parms.training_pid = 0;
    parms.dummy_results.clear();
    parms.audio_fd = -1;
    parms.audio_watchdog = 0;
    WSI_Current& current = wsi_current;
    current.current_slot = 0;
    current.decoding_active = 0;
    current.reco_active = 0;
    current.utterance_number = 0;
    current.first_init = 1;
    current.audio_type[0] = '\0';
    current.audio_library[0] = '\0';
    current.data_dir[0] = '\0';
    delete[] current.logging_id;
    delete[] current.call_id;
    current.logging_id = new char[1]();
    current.call_id = new char[1]();
    wsi_status = WSI_Status();
    wsi_notify = WSI_Notify();
    for (WSI_Client& client : wsi_clients.client)
        client = WSI_Client();
    wsi_clients.attach_count = 0;
    wsi_clients.client_count = 0;
    wsi_clients.reco_count = 0;
    wsi_clients.focus_appid = 0;
    wsi_clients.focus_other = -1;
    wsi_clients.reduced_cpu_appid = 0;
    wsi_clients.navigator_appid = 0;
    wsi_clients.internal_dispatch = 0;
    Build_Set_Names();
    Process_Config_File(configuration);
    if (Check_Constraints() != 0) std::exit(-1);
    Log_State();
    parms.available_services = parms.services;
    if (parms.services & WSI_SERVICE_DUMMY) {
        delete parms.dummy_image;
        parms.dummy_image = new SharedFileImage(parms.dummy_file, 0, 0);
        if (parms.dummy_image->message) {
            wsiTrace(LOG_ENG, 1, "    %-24s %s %s", "Error!",
                     "WSI: Can't memory map dummy result data. Shared image error:",
                     parms.dummy_image->message);
            wsiFlush();
        }
    }
}

WSI::~WSI()
{
    Sequence(Trace, 3, "WSI Destructor", 0);
    if (PAP_Dir) PAP_Dir->Close_Session();
    if (DC_Dir) DC_Dir->Close_Session();
    sm_delete();
    Free_Set_Names();
    delete[] wsi_current.logging_id;
    delete[] wsi_current.call_id;
    wsi_current.logging_id = nullptr;
    wsi_current.call_id = nullptr;
    std::vector<_SPCH_MSG*>& kept = wsi_parms.dummy_results;
    if (wsi_parms.services & WSI_SERVICE_DUMMY_DATA) {
        FILE* file = wsi_parms.dummy_file[0] ? std::fopen(wsi_parms.dummy_file, "a+b") : nullptr;
        // Where this run's results start: a write the disk refuses cuts the
        // file back to it, so that no result is left cut short before the
        // results of a later run, which a replay finds by each one's length.
        // Unbuffered: nothing of a refused write waits to be written at the
        // close, after the cut.
        if (file) std::setvbuf(file, nullptr, _IONBF, 0);
        off_t start = file && std::fseek(file, 0, SEEK_END) == 0 ? ftello(file) : -1;
        bool written = file && start >= 0;
        // The kept results are a list linked through the header's link
        // word: a message another follows is written with a link, the last
        // without, so that a file of several results is looked up by
        // vocabulary name when it is replayed and one of a single result is
        // replayed whatever the name.
        for (size_t k = 0; k < kept.size(); ++k) {
            _SPCH_MSG* message = kept[k];
            message->link = k + 1 < kept.size() ? 1 : 0;
            if (written && message->length > 0) {
                size_t length = static_cast<size_t>(message->length);
                written = std::fwrite(message, 1, length, file) == length;
            }
        }
        if (file) {
            if (written) written = std::fflush(file) == 0;
            if (!written) {
                int error = errno;
                wsiTrace(LOG_ENG, 1, "    %-24s %s %s, errno %d\n", "Error!",
                         "WSI: Can't write dummy result data to", wsi_parms.dummy_file, error);
                wsiFlush();
                if (start >= 0 && ftruncate(fileno(file), start) != 0)
                    wsiTrace(LOG_ENG, 1, "    %-24s %s %s, errno %d\n", "Error!",
                             "WSI: Can't cut back dummy result data", wsi_parms.dummy_file, errno);
            }
            std::fclose(file);
        }
    }
    for (_SPCH_MSG* message : kept)
        spch_free_msg(message);
    kept.clear();
    if (wsi_parms.services & WSI_SERVICE_DUMMY) {
        delete wsi_parms.dummy_image;
        wsi_parms.dummy_image = nullptr;
    }
}

int WSI::LoadHandlers()
{
    Sequence(Trace, 3, "WSI LoadHandlers", 0);
    for (const WS_Type*& row : WS_Request)
        row = nullptr;
    for (const WS_Type& row : WS_Types)
        WS_Request[row.type] = &row;
    return 0;
}

int WSI::OnSignal(int signal)
{
    if (LoggerP->IsOn(LOG_ENG, 1)) {
        wsiTrace(LOG_ENG, 1, "    WsInt - Exiting on Signal\n");
        wsiTrace(LOG_ENG, 1, "    %-24s %d\n", "Signal", signal);
        wsiTrace(LOG_ENG, 1, "\n");
        wsiFlush();
    }
    return 0;
}

int WSI::CreateMailbox()
{
    Sequence(Trace, 3, "WSI CreateMailbox", 0);
    char name[4200];
    std::snprintf(name, sizeof(name), "%s/%s", wsi_parms.run_dir ? wsi_parms.run_dir : ".",
                  kMailboxName);
    int slot = spch_init_connect(name);
    wsi_current.mailbox_slot = slot;
    wsi_current.current_slot = slot;
    bool supplied = wsi_parms.port >= 0;
    int port = wsi_parms.port;
    const char* listen_on = wsi_parms.listen_address;
    int listener = -1;
    if (wsi_parms.listen_address_refused)
        errno = EINVAL;
    else
        listener = spch_socket_create_on(&port, listen_on);
    if (listener < 0) {
        int error = errno;
        if (*listen_on || wsi_parms.listen_address_refused)
            wsiTrace(LOG_ENG, 1, "    %-24s %s\n", "Listening address",
                     *listen_on ? listen_on : "(empty)");
        errno = error;
        LoggerP->Message(144, kMsgListen, LOG_ARG_TEXT, wsiLogId(), LOG_ARG_TEXT,
                         "WSI::CreateMailbox", LOG_ARG_INT, wsi_parms.port, LOG_ARG_INT, errno, 0);
        return 1;
    }
    wsi_parms.port = port;
    if (!supplied) wsiTrace(LOG_ENG, 1, "    %-24s %d\n", "SPCH_PORT", port);
    if (*listen_on) wsiTrace(LOG_ENG, 1, "    %-24s %s\n", "Listening on", listen_on);
    _SPCH_CONN_INFO* mailbox = get_tconn_ptr(slot);
    if (!mailbox) {
        wsiTrace(LOG_ENG, 1, "    %-24s\n", "Current handle invalid when storing listen socket.");
        spch_socket_close(listener);
        return 1;
    }
    wsi_parms.listen_socket = listener;
    // The internal connection comes in through the listening socket: on
    // the address listened on, or the loopback address when every address
    // is.
    char address[96];
    std::snprintf(address, sizeof(address), "%d@%s", port,
                  *listen_on && std::strcmp(listen_on, "0.0.0.0") != 0 ? listen_on : "localhost");
    int writer = spch_socket_connect(address);
    if (writer < 0) {
        LoggerP->Message(145, kMsgConnectInternal, LOG_ARG_TEXT, wsiLogId(), LOG_ARG_TEXT,
                         "WSI::CreateMailbox", LOG_ARG_INT, errno, 0);
        return 1;
    }
    mailbox->write_socket = writer;
    int ready = 0;
    int reader = acceptInternal(listener, writer, &ready);
    if (ready != 1)
        wsiTrace(
            LOG_ENG, 1, "    %-24s %s %d.\n", "WSI::CreateMailbox: Error!",
            "Select timed out waiting to accept socket connection for internal messages, errno",
            errno);
    if (reader < 0)
        LoggerP->Message(146, kMsgAccept, LOG_ARG_TEXT, wsiLogId(), LOG_ARG_TEXT,
                         "WSI::CreateMailbox", LOG_ARG_INT, errno, 0);
    else
        mailbox->read_socket = reader;
    spch_set_api_logging(slot, static_cast<int>(LoggerP->level), Logfile::stream);
    return 0;
}

int WSI::DispatchMessages()
{
    Sequence(Trace, 3, "WSI DispatchMessages", 0);
    Mailman mailman;
    if (Training_Is_Running(nullptr)) {
        wsi_parms.available_services = WSI_SERVICE_DATABASE;
        wsi_parms.training_active = 1;
    } else {
        wsi_parms.available_services = wsi_parms.services;
        wsi_parms.training_active = 0;
    }
    Sequence(Trace, 3, "WSI Autostart_Complete", 0);
    if (autostart_publish) autostart_publish();
    for (;;) {
        int timed_out = 0;
        int rc = mailman.Dispatch(&timed_out);
        if (wsi_status.mic_state != 0 && wsi_parms.audio_fd == -1 && PAP_Dir) {
            PAP_Dir->Process_Audio();
            PAP_Dir->Process_Errors();
        }
        Check_On_Children(1);
        if (rc == -1) break;
        if (timed_out) {
            wsiTrace(LOG_ENG, 1, "    WSI:DispatchMessages - Exiting on Usage Timeout\n");
            wsiFlush();
            break;
        }
    }
    return 0;
}

void Dispatch_Workstation_Messages(void* received)
{
    Corvane::Sequence(Corvane::Trace, 3, "WSI Dispatch_Workstation_Messages", 0);
    _SPCH_MSG* message = static_cast<_SPCH_MSG*>(received);
    if (!message) return;
    _SPCH_MSG* out = nullptr;
    // A request passed over holds only its first bytes: its refusal is
    // logged instead.
    if (wsi_current.refused == 0) spch_recv_api_msg(wsi_current.mailbox_slot, &out, message);
    int type = -1;
    SmGetMsgType(message, &type);
    if (type < 0 || type >= WS_REQUEST_COUNT) {
        wsiTrace(LOG_ENG, 1, "\n");
        wsiTrace(LOG_ENG, 1, "    %-24s %s: %d\n", "Error!", "exceeded message range", type);
        wsiFlush();
        return;
    }
    int appid = 0;
    short synch = 0;
    int handle = 0;
    SmGetMsgAppid(message, &appid);
    SmGetMsgSynch(message, &synch);
    if (type != SM_CLIENT) SmGetConnectionHandle(message, &handle);
    wsiTrace(LOG_WSI, 3, "    Received message type %d from client %x.\n", type,
             static_cast<unsigned>(appid));

    bool internal = type >= WS_FIRST_INTERNAL && type <= WS_LAST_INTERNAL;
    if (wsi_current.source == WSI_SOURCE_INTERNAL) {
        // The internal connection carries the engine's own messages only.
        if (internal)
            dispatchInternal(message, type);
        else
            refuseSender(type, appid, handle, "external message on the internal connection");
        return;
    }
    if (wsi_current.source == WSI_SOURCE_ATTACHING) {
        // The select loop hands over only SM_CLIENT as a first message.
        const WS_Type* row = WS_Request[type];
        if (row && (row->flags & WS_FIRST_MESSAGE)) WS_Serve(*row, message);
        return;
    }
    int index = senderOf(type, appid, handle);
    if (index < 0) return;
    WSI_Client& record = wsi_clients.client[index];
    Connection* connection = record.connection;
    // A client without a session of its own leaves the session in force
    // (another client's) its number: the engine's replies to that session
    // are matched against it.  A client's own session takes its number
    // before the request id is made of it: a reply routed to another
    // client meanwhile may have left that client's number there.
    if (connection->session) {
        connection->previous_session = getGlobalSession();
        sessionState = connection->session;
        if (Session* session = getGlobalSession())
            session->session_dir_number = record.session_number;
        SetRequestId(connection, appid, synch);
    }
    wsi_current.current_slot = record.slot;
    wsi_current.current_appid = appid;
    wsiTrace(LOG_WSI, 3, "    %-24s %s: '%d', %s: %d, %s: %d\n",
             "WSI:Dispatch_Workstation_Messages: Info", "session_dir", record.session_number,
             "client handle", index, "client_info handle", record.slot);
    wsiFlush();
    const WS_Type* row = WS_Request[type];
    if (record.init_failed && !(row && (row->flags & WS_AFTER_FAILED_INIT))) return;
    if (wsi_current.refused != 0) {
        refuseUnread(type, appid, synch, record.slot);
        return;
    }
    if (internal) {
        refuseSender(type, appid, handle, "internal message from a client");
        return;
    }
    if (row) {
        wsiTrace(LOG_WSI, 3, "    Dispatching external message type %d.\n", type);
        WS_Serve(*row, message);
        return;
    }
    noHandler("WSI:Dispatch_Workstation_Messages", type);
}
