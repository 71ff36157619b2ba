// Recognition requests.
#include "wsreco.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "deco_ses.h"
#include "defaults.h"
#include "kadolx_engine_wrapper.h"
#include "language.h"
#include "locks.h"
#include "logfile.h"
#include "pap_direct.h"
#include "server_text.h"
#include "session.h"
#include "session_pile.h"
#include "smmsgcnv.h"
#include "spchqdpi.h"
#include "taskid.h"
#include "userid.h"
#include "wsclient.h"
#include "wsi.h"
#include "wsutil.h"

namespace {

const char kMsgDecoder[] = "DRQAE0280W: %s %s: Failed to initialize decoder, return code %d.";
const char kMsgAudio[] =
    "DRQAE0281W: %s %s: Failed to initialize acoustic processor, return code %d.";
const char kMsgUnlock[] =
    "DRQAE0282W: %s %s: Failed to unlock exclusive user lock in directory '%s'.";

// A value of the client's request, its control bytes escaped so that it
// cannot end the line.
void trace(const char* label, const char* value)
{
    wsiTrace(LOG_ENG, 1, "    %-24s %s\n", label, escape_log_controls(value).c_str());
}

void deleteTopicAndKnob(Session* session)
{
    if (!session) return;
    delete session->topic;
    session->topic = nullptr;
    delete session->knob;
    session->knob = nullptr;
}

// Makes `session` the connection's and the current one.
void switchTo(Connection* connection, Session* session, Session* previous)
{
    if (connection) {
        connection->session = session;
        connection->previous_session = previous;
    }
    sessionState = session;
}

// What a client's initialisation changes of the state the other clients
// rely on, put back when the initialisation fails: the clients already
// recognising keep theirs, and after a first client's failure the next
// client starts from the session in force before it, not from the failed
// client's session.
class RefusalUndo {
public:
    RefusalUndo(Connection* connection, Session* current)
        : connection_(connection), current_(current)
    {
        if (connection_) {
            session_ = connection_->session;
            previous_ = connection_->previous_session;
        }
        if (current_) currentNumber_ = current_->session_dir_number;
        copyText(lockDir_, sizeof(lockDir_), wsi_current.lock_dir);
        lockHandle_ = wsi_current.lock_handle;
    }
    ~RefusalUndo()
    {
        if (!active_) return;
        if (found_) found_->session_dir_number = foundNumber_;
        if (current_) current_->session_dir_number = currentNumber_;
        if (connection_) {
            connection_->session = session_;
            connection_->previous_session = previous_;
        }
        sessionState = current_;
        copyText(wsi_current.lock_dir, sizeof(wsi_current.lock_dir), lockDir_);
        wsi_current.lock_handle = lockHandle_;
    }
    RefusalUndo(const RefusalUndo&) = delete;
    RefusalUndo& operator=(const RefusalUndo&) = delete;

    // The session the request looks up, before it takes the client's
    // session number.
    void keepNumberOf(Session* found)
    {
        if (!found || found_) return;
        found_ = found;
        foundNumber_ = found->session_dir_number;
    }
    // The initialisation succeeded: nothing is put back.
    void dismiss() { active_ = false; }

private:
    bool active_ = true;
    Connection* connection_;
    Session* current_;
    Session* session_ = nullptr;
    Session* previous_ = nullptr;
    int currentNumber_ = -1;
    Session* found_ = nullptr;
    int foundNumber_ = -1;
    char lockDir_[sizeof(wsi_current.lock_dir)];
    long lockHandle_ = 0;
};

// The session directory that a request's checks make in the run directory
// ("./user/number", and "./user" above it): a request refused after them
// takes away again what it made and what is still empty.  A directory that
// was there before stays, and so does one that holds files (rmdir removes
// only an empty directory, and never follows a link).
class MadeDirectories {
public:
    MadeDirectories(const char* user, int number)
    {
        if (!Valid_Id(user)) return;
        int n = std::snprintf(user_, sizeof(user_), "./%s", user);
        int m = std::snprintf(session_, sizeof(session_), "./%s/%d", user, number);
        if (n < 0 || static_cast<size_t>(n) >= sizeof(user_) || m < 0 ||
            static_cast<size_t>(m) >= sizeof(session_))
            return;
        userThere_ = there(user_);
        sessionThere_ = there(session_);
        active_ = true;
    }
    ~MadeDirectories() { undo(); }
    MadeDirectories(const MadeDirectories&) = delete;
    MadeDirectories& operator=(const MadeDirectories&) = delete;

    // The request succeeded: what it made stays.
    void keep() { active_ = false; }
    // The request is refused: what it made goes now (before its answer).
    void undo()
    {
        if (!active_) return;
        active_ = false;
        if (!sessionThere_) rmdir(session_);
        if (!userThere_) rmdir(user_);
    }

private:
    static bool there(const char* path)
    {
        struct stat status;
        return lstat(path, &status) == 0;
    }
    bool active_ = false;
    bool userThere_ = true;
    bool sessionThere_ = true;
    char user_[WSUTIL_PATH_SIZE] = {};
    char session_[WSUTIL_PATH_SIZE] = {};
};

const char* requestId(Connection* connection)
{
    return connection ? connection->request_id : "-1~-1~0";
}

int openAudio(const char* request_id, double* msec)
{
    if (!PAP_Dir) return -1;
    return PAP_Dir->Open_Session(request_id, msec);
}

// The session's share of the decoder session and its audio end.  The
// decoder session itself ends with the first share closed (endDecoder): the
// other sessions that shared it have nothing left to end there.
void closeDecoderAndAudio(Session* session, bool endDecoder = true)
{
    if (!session) return;
    if (!session->decoder_closed) {
        if (DC_Dir && endDecoder) DC_Dir->Close_Session();
        deleteTopicAndKnob(session);
    }
    if (!session->audio_closed && PAP_Dir) PAP_Dir->Close_Session();
    session->decoder_closed = 1;
    session->audio_closed = 1;
}

// The code page and task attributes of the current session's task, traced
// and set on the reply connection `slot`.
void taskFacts(int slot, unsigned* codepage, unsigned* attributes)
{
    Session* session = getGlobalSession();
    const char* language = session ? orEmpty(session->language) : "";
    const char* task = session ? orEmpty(session->taskid) : "";
    Taskid tasks;
    char* directory = nullptr;
    *attributes = 0;
    if (tasks.Exists(task, language, directory, 0)) {
        char copy[WSUTIL_PATH_SIZE];
        copyText(copy, sizeof(copy), directory);
        tasks.Query_Attributes(task, copy, *attributes);
    }
    Language languages;
    *codepage = 0;
    languages.Query_Codepage(language, *codepage);
    wsiTrace(LOG_ENG, 1, "    %-24s %s %s %ld\n",
             "Alphabet/Language/Codepage:", session ? orEmpty(session->alphabet) : "", language,
             static_cast<long>(*codepage));
    spch_set_codepage(slot, static_cast<int>(*codepage));
}

}  // namespace

int Release_User_Lock(int index)
{
    if (index < 0 || index >= WSI_MAX_CLIENTS) return 0;
    WSI_Client& record = wsi_clients.client[index];
    if (record.lock_handle == 0) return 0;
    int rc = UnlockUserid(record.lock_dir, record.lock_handle);
    // The lock in force at the engine's end is no longer this one: its
    // token may be another engine's by then.
    if (wsi_current.lock_handle == record.lock_handle &&
        std::strcmp(wsi_current.lock_dir, record.lock_dir) == 0)
        wsi_current.lock_handle = 0;
    record.lock_handle = 0;
    return rc;
}

namespace {

// An SM_INIT_RECOGNIZER request as Init_Recognizer works on it: the fields
// of the message and the names it settles, held in buffers of their own
// (the name pointers move when the names are stripped).
struct RecognizerRequest {
    explicit RecognizerRequest(_SPCH_MSG* message)
    {
        const char* user_in = nullptr;
        const char* enroll_in = nullptr;
        const char* task_in = nullptr;
        const char* password_in = nullptr;
        SmGetUserId(message, &user_in);
        SmGetDefaultUserid(message, &default_user);
        SmGetEnrollId(message, &enroll_in);
        SmGetTask(message, &task_in);
        SmGetAudioSource(message, &audio);
        SmGetPassword(message, &password_in);
        SmGetLockOverride(message, &lock_override);
        SmGetResultMode(message, &result_mode);
        SmGetMsgSynch(message, &synch);
        SmGetMsgAppid(message, &appid);
        SmGetClientLanguage(message, &client_language);
        copyText(user_buffer, sizeof(user_buffer), user_in);
        copyText(enroll_buffer, sizeof(enroll_buffer), enroll_in);
        copyText(task_buffer, sizeof(task_buffer), task_in);
        copyText(password_buffer, sizeof(password_buffer), password_in);
    }
    RecognizerRequest(const RecognizerRequest&) = delete;
    RecognizerRequest& operator=(const RecognizerRequest&) = delete;

    const char* default_user = nullptr;
    const char* audio = nullptr;
    const char* client_language = nullptr;
    int lock_override = 0;
    int result_mode = 0;
    short synch = 0;
    int appid = 0;
    char user_buffer[WSUTIL_NAME_SIZE];
    char enroll_buffer[WSUTIL_NAME_SIZE];
    char task_buffer[WSUTIL_NAME_SIZE];
    char password_buffer[WSUTIL_NAME_SIZE];
    char topics[WSUTIL_NAME_SIZE] = {};
    char* user = user_buffer;
    char* enrollment = enroll_buffer;
    char* task = task_buffer;
    char* password = password_buffer;
};

// Whether the client of `record` may initialise recognition: 0, 1 when it
// recognises already (or its mode is unknown), 101 when it enrolls or the
// engine offers no recognition.
int recognizerRefusal(const WSI_Client& record)
{
    if (record.mode == 1 || record.mode < 0 || record.mode > 3) return 1;
    if (record.mode == 2 || record.mode == 3) return SM_RC_ENROLLID_RUNNING;
    if (!(wsi_parms.services & WSI_SERVICE_RECOGNIZE)) return SM_RC_ENROLLID_RUNNING;
    return 0;
}

bool sameName(const char* a, const char* b) { return a && b && std::strcmp(a, b) == 0; }

// The session of a request's names: one whose decoder session is open
// before one left of an ended recognition (the pile may hold both, as a
// first recognition client looks its session up by the names as it gave
// them), else the pile's, found or made.
Session* sessionOfNames(const char* task, const char* user, const char* enrollment)
{
    for (int i = 0; Session* session = getSession(i); ++i)
        if (!session->decoder_closed && sameName(session->taskid, task) &&
            sameName(session->userid, user) && sameName(session->enrollid, enrollment))
            return session;
    return getSession(task, user, enrollment);
}

// Whether a user name, stripped and lower-cased as the names of a
// recognition are, is the user of `session`.
bool ownUser(const char* user, const Session* session)
{
    char buffer[WSUTIL_NAME_SIZE];
    copyText(buffer, sizeof(buffer), user);
    char* name = buffer;
    StripLower(&name);
    return std::strcmp(name, orEmpty(session->userid)) == 0;
}

// Makes the session of the request's names the connection's and the current
// one.
void lookUpSession(RecognizerRequest& request, WSI_Client& record, Session* before,
                   RefusalUndo& undo)
{
    Session* found = sessionOfNames(request.task, request.user, request.enrollment);
    undo.keepNumberOf(found);
    switchTo(record.connection, found, before);
    if (found) found->session_dir_number = record.session_number;
    SetRequestId(record.connection, request.appid, request.synch);
}

// The recognition session whose names a later client's empty names take:
// the session in force while a client recognises in it.  The session in
// force may be a database client's (it names no task) or that of a client
// that went: their names are no recognition's, and the names are then
// those of the focus holder's session, or else of the first recognising
// client's.
Session* recognitionSessionOf(Session* before)
{
    if (before && before->taskid && Another_Recognises_In(-1, before)) return before;
    Session* named = nullptr;
    for (const WSI_Client& client : wsi_clients.client) {
        if (!client.in_use || client.init_kind != 2 || client.terminated || !client.connection)
            continue;
        Session* session = client.connection->session;
        if (!session || !session->taskid) continue;
        if (wsi_clients.focus_appid != 0 && client.appid == wsi_clients.focus_appid) return session;
        if (!named) named = session;
    }
    if (named) return named;
    return before && before->taskid ? before : Decoder_Session_In_Force();
}

// Settles the user, enrollment and task and the user's topics, stripped
// and lower-cased, and makes their session current.  The first recognition
// client looks its session up by the names as given and fills the empty
// ones from its defaults; a later one takes empty names from the session in
// force (`before`) and looks its session up by them.  0, or the code of a
// missing default user.
int settleNames(RecognizerRequest& request, bool first, WSI_Client& record, Session* before,
                RefusalUndo& undo)
{
    if (first) {
        lookUpSession(request, record, before, undo);
        if (!*request.user)
            copyText(request.user_buffer, sizeof(request.user_buffer), request.default_user);
        if (!*request.user) {
            int rc = Find_Default_Userid(request.user_buffer, sizeof(request.user_buffer));
            if (rc != 0) {
                LoggerP->Message(135, kMsgNoUser, LOG_ARG_TEXT, logId(), LOG_ARG_TEXT,
                                 "Init_Recognizer", 0);
                return rc;
            }
        }
        Defaults defaults;
        char* answer = nullptr;
        if (!*request.enrollment && defaults.Query_Enrollid(request.user, answer) == 0)
            copyText(request.enroll_buffer, sizeof(request.enroll_buffer), answer);
        answer = nullptr;
        if (!*request.task && defaults.Query_Taskid(request.user, answer) == 0)
            copyText(request.task_buffer, sizeof(request.task_buffer), answer);
    } else if (Session* named = recognitionSessionOf(before)) {
        if (!*request.user)
            copyText(request.user_buffer, sizeof(request.user_buffer), named->userid);
        if (!*request.enrollment)
            copyText(request.enroll_buffer, sizeof(request.enroll_buffer), named->enrollid);
        if (!*request.task)
            copyText(request.task_buffer, sizeof(request.task_buffer), named->taskid);
    }
    {
        Defaults defaults;
        char* answer = nullptr;
        if (defaults.Query_Topics(request.user, answer) == 0)
            copyText(request.topics, sizeof(request.topics), answer);
    }
    StripLower(&request.user);
    StripLower(&request.enrollment);
    StripLower(&request.task);
    StripLower(&request.password);
    if (!first) lookUpSession(request, record, before, undo);
    return 0;
}

void traceRecognitionRequest(const RecognizerRequest& request)
{
    if (!LoggerP->IsOn(LOG_ENG, 1)) return;
    wsiHeader(LOG_ENG, 1, "WsInt - Recognition Request");
    trace("Userid", request.user);
    trace("Enrollid", request.enrollment);
    trace("Taskid", request.task);
    trace("Audio Source", request.audio);
    wsiTrace(LOG_ENG, 1, "\n");
}

// The first recognition client ends what the session ran before: the
// microphone, the decoder and audio sessions, the files of the former
// recognition.
void closeFormerRecognition(Session* session, const char* request_id)
{
    if (Corvane::Trace.level > 0) {
        if (wsi_status.mic_state == 2) trace("Microphone State", "On!");
        if (!session->audio_closed) trace("PAP Session", "Active!");
        if (!session->decoder_closed) trace("Decoder Session", "Active!");
    }
    if (wsi_status.mic_state == 2) {
        if (PAP_Dir) PAP_Dir->Stop_Processing();
        if (DC_Dir) DC_Dir->Stop_Decoding(request_id);
    }
    closeDecoderAndAudio(session);
    wsi_status.decoder_open = 0;
    if (wsi_current.reco_active) {
        if (wsi_parms.discard_session_data) Erase_Recognition_Session();
        wsi_current.reco_active = 0;
    }
}

// Ids name directories: one that cannot is refused before anything is made
// or locked, and so is a user that does not exist (a lock in its directory
// would be refused as held by another engine).  0, or ValidateUser's code.
int unknownUser(const RecognizerRequest& request)
{
    if (!Valid_Id(request.user) || !Valid_Id(request.enrollment) || !Valid_Id(request.task))
        return ValidateUser(request.user, request.enrollment, request.task, nullptr, nullptr,
                            nullptr);
    Userid users;
    if (!users.Exists(request.user))
        return ValidateUser(request.user, request.enrollment, request.task, nullptr, nullptr,
                            nullptr);
    return 0;
}

// Whether a client other than `record` keeps `token` for the user lock of
// `record`'s directory.
bool tokenKeptByAnother(const WSI_Client& record, long token)
{
    for (const WSI_Client& other : wsi_clients.client)
        if (&other != &record && other.in_use && other.lock_handle == token &&
            std::strcmp(other.lock_dir, record.lock_dir) == 0)
            return true;
    return false;
}

// The user lock, kept with the client's record (none when the request
// overrides locking with -1).  0, or 97 when another engine holds it.
int takeUserLock(const RecognizerRequest& request, WSI_Client& record)
{
    if (request.lock_override == -1) return 0;
    Userid users;
    char* directory = nullptr;
    users.Map_To_Directory(request.user, directory);
    copyText(wsi_current.lock_dir, sizeof(wsi_current.lock_dir), directory);
    copyText(record.lock_dir, sizeof(record.lock_dir), directory);
    long token = 0;
    if (LockUserid(record.lock_dir, &token, request.lock_override) != 0) {
        LoggerP->Message(138, kMsgBusy, LOG_ARG_TEXT, logId(), LOG_ARG_TEXT, "Init_Recognizer",
                         LOG_ARG_TEXT, LoggerP->text_to_utf8(request.user), 0);
        return SM_RC_USERID_BUSY;
    }
    // A client whose lock was overridden keeps the token it was given; a
    // lock taken afresh within that second bears the same token, and that
    // client's release would take it away.  The new lock is dated past the
    // tokens the other clients keep for it.
    while (tokenKeptByAnother(record, token))
        if (RedateUserid(record.lock_dir, &token) != 0) break;
    record.lock_handle = token;
    wsi_current.lock_handle = token;
    return 0;
}

// The first recognition client opens the session's recognition: its
// topics and knob, the decoder session and the audio session.  0, 30 when
// the decoder fails, or the audio session's code; the user lock of client
// `index` is released on failure.
int openRecognition(Session* session, const char* request_id, int index)
{
    // The numbering starts again: a number set for the next utterance of
    // the former recognition is not this one's.
    wsi_current.utterance_number = 0;
    wsi_current.utterance_number_set = 0;
    wsi_current.reco_active = 1;
    wsi_status.mic_state = 0;
    deleteTopicAndKnob(session);
    session->topic = new TopicClass();
    session->knob = new Knob();
    int decoder = DC_Dir ? DC_Dir->Initialize(request_id, 0, 0) : -1;
    if (decoder != 0) {
        LoggerP->Message(139, kMsgDecoder, LOG_ARG_TEXT, logId(), LOG_ARG_TEXT, "Init_Recognizer",
                         LOG_ARG_INT, decoder, 0);
        // A decoder that opened before it failed is closed again: the
        // session is left as if the client had never come.
        if (!session->decoder_closed) {
            if (DC_Dir) DC_Dir->Close_Session();
            session->decoder_closed = 1;
        }
        wsi_current.reco_active = 0;
        Release_User_Lock(index);
        deleteTopicAndKnob(session);
        return SM_RC_BAD_DECO;
    }
    session->decoder_closed = 0;
    double msec = 0.0;
    int audio_rc = openAudio(request_id, &msec);
    if (audio_rc != 0) {
        if (DC_Dir) DC_Dir->Close_Session();
        session->decoder_closed = 1;
        wsi_current.reco_active = 0;
        deleteTopicAndKnob(session);
        LoggerP->Message(140, kMsgAudio, LOG_ARG_TEXT, logId(), LOG_ARG_TEXT, "Init_Recognizer",
                         LOG_ARG_INT, audio_rc, 0);
        Release_User_Lock(index);
        return audio_rc;
    }
    session->msec_per_frame = msec;
    session->audio_closed = 0;
    wsi_status.init_state = 2;
    return 0;
}

// A later recognition client joins the decoder session.  Its own session
// (another user's, where no decoder session was opened) has its share from
// then on: the client recognises there once it holds the focus, at the
// frame period of the session that opened it.  0, or 30 (its user lock
// released).
int joinRecognition(Session* session, const char* request_id, int index)
{
    Session* open = Decoder_Session_In_Force();
    int decoder = DC_Dir ? DC_Dir->Initialize(request_id, 1, 0) : -1;
    if (decoder != 0) {
        LoggerP->Message(139, kMsgDecoder, LOG_ARG_TEXT, logId(), LOG_ARG_TEXT, "Init_Recognizer",
                         LOG_ARG_INT, decoder, 0);
        Release_User_Lock(index);
        return SM_RC_BAD_DECO;
    }
    if (session->decoder_closed && open) {
        session->decoder_closed = 0;
        session->msec_per_frame = open->msec_per_frame;
    }
    return 0;
}

}  // namespace

int Init_Recognizer(WS_Call& call)
{
    Corvane::Sequence(Corvane::Trace, 3, "Init_Recognizer", 0);
    RecognizerRequest request(call.message);
    bool first = wsi_status.init_state != 2 && wsi_status.init_state != 3;

    int index = Find_Client(request.appid);
    if (index < 0) return 1;
    WSI_Client& record = wsi_clients.client[index];
    int rc = recognizerRefusal(record);
    if (rc != 0) return rc;

    Session* before = getGlobalSession();
    // A client that is refused leaves the others' state as it was: the
    // current session, the session number of a session it shares with them,
    // its own connection's sessions and the lock in force.
    RefusalUndo undo(record.connection, before);
    rc = settleNames(request, first, record, before, undo);
    if (rc != 0) return rc;
    Session* session = getGlobalSession();
    traceRecognitionRequest(request);
    const char* request_id = requestId(record.connection);
    if (first && session) closeFormerRecognition(session, request_id);

    rc = unknownUser(request);
    if (rc != 0) return rc;
    rc = takeUserLock(request, record);
    if (rc != 0) return rc;
    MadeDirectories made(request.user, record.session_number);
    rc = CheckInitRequest(request.user, request.enrollment, request.task, request.topics,
                          first && !request.audio ? "" : request.audio, record.session_number, 0,
                          first ? 1 : 0);
    if (rc != 0) {
        Release_User_Lock(index);
        if (!first && std::strcmp(request.task, "default_task") != 0 &&
            (rc == SM_RC_BAD_USERID || rc == SM_RC_BAD_ENROLLID || rc == SM_RC_BAD_TASKID))
            return SM_RC_ENROLLID_RUNNING;
        return rc;
    }
    session = getGlobalSession();
    if (!session) {
        Release_User_Lock(index);
        return 1;
    }
    // The session the names were checked and defined in is the one the
    // client works in from now on (the look-up by the names as received
    // may have made an undefined one for a new user).
    if (record.connection) record.connection->session = session;

    unsigned codepage = 0;
    unsigned attributes = 0;
    taskFacts(call.slot, &codepage, &attributes);
    rc = first ? openRecognition(session, request_id, index)
               : joinRecognition(session, request_id, index);
    if (rc != 0) return rc;

    undo.dismiss();
    made.keep();
    record.mode = 1;
    record.init_kind = 2;
    record.no_user_lock = request.lock_override == -1 ? 1 : 0;
    record.result_mode = request.result_mode;
    session->Set_Client_Language(request.client_language);

    spch_init_recognizer_reply(call.slot, 0, session->session_dir, session->language,
                               session->userid, session->enrollid, session->taskid,
                               request.lock_override, codepage, attributes, request.synch);

    if (first) {
        wsi_status.decoder_open = 1;
        wsi_current.decoding_active = 0;
        wsi_current.next_word_pending = 0;
        wsi_current.pending_decodes = 0;
        wsi_current.next_word_done = 0;
        copyText(record.session_path, sizeof(record.session_path), session->session_dir);
    }
    return 0;
}

int Answer_Load_Language(WS_Call& call)
{
    _SPCH_MSG* message = call.message;
    short synch = call.synch;
    const char* user_in = nullptr;
    const char* enroll_in = nullptr;
    const char* task_in = nullptr;
    const char* client_language = nullptr;
    SmGetUserId(message, &user_in);
    SmGetEnrollId(message, &enroll_in);
    SmGetTask(message, &task_in);
    SmGetClientLanguage(message, &client_language);
    int slot = call.slot;
    auto refuse = [&](int code) {
        call.reply(static_cast<short>(code));
        return 0;
    };
    int index = call.client();
    if (wsi_status.mic_state == 2) return refuse(3);
    WSI_Client& record = wsi_clients.client[index];
    Connection* connection = record.connection;
    if (!connection) return refuse(1);
    // The language is loaded from the client's own session, the one the
    // dispatcher made current for this request (the session in force when
    // the request came may be another client's).
    Session* previous = connection->session;
    sessionState = previous;
    if (!previous || previous->decoder_closed) return refuse(1);

    char user[WSUTIL_NAME_SIZE];
    char enrollment[WSUTIL_NAME_SIZE];
    char task[WSUTIL_NAME_SIZE];
    copyText(user, sizeof(user), user_in);
    copyText(enrollment, sizeof(enrollment), enroll_in);
    copyText(task, sizeof(task), task_in);
    // A further language is one of the client's own user: the lock the
    // client holds and the records its requests write are that user's.
    // Another user's names would move the client into that user's session
    // (where another client may recognise), and its settings, vocabularies
    // and writes would go there, unlocked, and stay after it went.
    if (!ownUser(user, previous)) return refuse(SM_RC_NOT_VALID_REQUEST);
    Session* found = sessionOfNames(task, user, enrollment);
    switchTo(connection, found, previous);
    if (!found) return refuse(1);
    const int foundNumber = found->session_dir_number;
    found->session_dir_number = record.session_number;
    Language languages;
    // A session defined before is a duplicate while its decoder session is
    // open; one whose recognition ended (a client that went loaded it) is
    // loaded again, as a new one would be.
    const bool defined = found->taskid != nullptr;
    if (defined && !found->decoder_closed) {
        wsiTrace(LOG_ENG, 1, "    %-24s %s (%s)\n",
                 "Load_Language: Ignored duplicate request for: ", orEmpty(found->language),
                 found->taskid);
        unsigned codepage = 0;
        languages.Query_Codepage(orEmpty(found->language), codepage);
        spch_load_language_reply(slot, 0, user, enrollment, task, codepage, synch);
        return 0;
    }
    // A refusal takes a new session out of the pile again; one defined
    // before stays there as it was found.  The session directory the
    // checks made goes before the answer.
    MadeDirectories made(user, record.session_number);
    auto restore = [&]() {
        made.undo();
        if (defined)
            found->session_dir_number = foundNumber;
        else
            deleteSession(found);
        connection->session = previous;
        sessionState = previous;
    };
    wsiTrace(LOG_ENG, 1, "    %-24s %s %s %s\n", "Load_Language: Loading",
             escape_log_controls(user).c_str(), escape_log_controls(enrollment).c_str(),
             escape_log_controls(task).c_str());
    // Ids name directories: one that cannot is refused before anything is
    // made.
    int rc = (!Valid_Id(user) || !Valid_Id(enrollment) || !Valid_Id(task))
                 ? ValidateUser(user, enrollment, task, nullptr, nullptr, nullptr)
                 : CheckInitRequest(user, enrollment, task, nullptr, nullptr, record.session_number,
                                    0, 1);
    if (rc != 0) {
        restore();
        return refuse(rc);
    }
    unsigned codepage = 0;
    unsigned attributes = 0;
    taskFacts(call.slot, &codepage, &attributes);
    wsi_current.reco_active = 1;
    const char* request_id = requestId(connection);
    int decoder = DC_Dir ? DC_Dir->Initialize(request_id, 0, 0) : -1;
    if (decoder != 0) {
        LoggerP->Message(139, kMsgDecoder, LOG_ARG_TEXT, logId(), LOG_ARG_TEXT, "Load_Language",
                         LOG_ARG_INT, decoder, 0);
        deleteTopicAndKnob(found);
        restore();
        return refuse(decoder);
    }
    found->decoder_closed = 0;
    double msec = 0.0;
    int audio_rc = openAudio(request_id, &msec);
    if (audio_rc == 13) {
        made.keep();
        found->msec_per_frame = msec;
        found->Set_Client_Language(client_language);
        spch_load_language_reply(slot, 0, user, enrollment, task, codepage, synch);
        return 0;
    }
    if (DC_Dir) DC_Dir->Close_Session();
    found->decoder_closed = 1;
    LoggerP->Message(140, kMsgAudio, LOG_ARG_TEXT, logId(), LOG_ARG_TEXT, "Load_Language",
                     LOG_ARG_INT, audio_rc, 0);
    restore();
    return refuse(13);
}

int Terminate_Recognizer(int index)
{
    Corvane::Sequence(Corvane::Trace, 3, "Terminate_Recognizer", 0);
    if (index < 0 || index >= WSI_MAX_CLIENTS) return 0;
    WSI_Client& record = wsi_clients.client[index];
    if (!record.no_user_lock && record.lock_handle != 0) {
        char directory[WSUTIL_PATH_SIZE];
        copyText(directory, sizeof(directory), record.lock_dir);
        if (Release_User_Lock(index) != 0)
            LoggerP->Message(141, kMsgUnlock, LOG_ARG_TEXT, logId(), LOG_ARG_TEXT,
                             "Terminate_Recognizer", LOG_ARG_TEXT,
                             LoggerP->filename_to_utf8(directory), 0);
    }
    if (wsi_status.mic_state == 2) {
        if (PAP_Dir) PAP_Dir->Stop_Processing();
        if (DC_Dir) DC_Dir->Stop_Decoding(requestId(record.connection));
        wsi_status.mic_state = 0;
    }
    // The recognition ends in the last client's session and in every other
    // session that had a share in it: the one that opened it, and those of
    // other users that joined it.
    // The decoder session itself ends once.
    Session* current = getGlobalSession();
    bool ended = current && !current->decoder_closed;
    closeDecoderAndAudio(current);
    while (Session* open = Decoder_Session_In_Force()) {
        sessionState = open;
        closeDecoderAndAudio(open, !ended);
        ended = true;
        sessionState = current;
    }
    wsi_status.decoder_open = 0;
    // The recognition's files go with it, as when the client ends it: once
    // the recognizer is terminated, the session's end finds nothing active.
    if (wsi_current.reco_active && wsi_parms.discard_session_data) Erase_Recognition_Session();
    wsi_current.reco_active = 0;
    return 0;
}

int Answer_New_Context(WS_Call& call)
{
    _SPCH_MSG* message = call.message;
    const char* vocab = nullptr;
    int left = 0;
    const char** context = nullptr;
    SmGetVocabName(message, &vocab);
    SmGetNumLeftContext(message, &left);
    SmGetContext(message, &context);
    if (!context) left = 0;
    if (KadoLxEngineWrapper* bridge = kadolxEngineWrapper) {
        bridge->Set_Param("stack-lm-context-vocab", orEmpty(vocab), 0);
        char count[16];
        std::snprintf(count, sizeof(count), "%d", left < 0 ? 0 : left);
        bridge->Set_Param("stack-lm-context-sz", count, 0);
        for (int i = 0; i < left; ++i)
            bridge->Set_Param("stack-lm-context", orEmpty(context[i]), i);
    }
    call.reply(0);
    return 0;
}

int Answer_Event_Notify(WS_Call& call)
{
    call.reply(0);
    return 0;
}

int Answer_Recognize_Next_Word(WS_Call& call)
{
    int index = call.client();
    call.reply(0);
    if (DC_Dir) DC_Dir->Recognize_Word(requestId(wsi_clients.client[index].connection));
    wsi_current.next_word_pending = 1;
    wsi_current.next_word_done = 0;
    return 0;
}
