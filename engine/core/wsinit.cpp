// Initialisation and termination requests.
#include "wsinit.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "deco_ses.h"
#include "defaults.h"
#include "focus.h"
#include "locks.h"
#include "logfile.h"
#include "notify.h"
#include "pap_direct.h"
#include "server_text.h"
#include "session.h"
#include "session_pile.h"
#include "smmsgcnv.h"
#include "spchqdpi.h"
#include "userid.h"
#include "wsclient.h"
#include "wsconfig.h"
#include "wsi.h"
#include "wsreco.h"
#include "wsset.h"
#include "wsutil.h"

int Answer_Process_Initialization_Request(WS_Call& call)
{
    _SPCH_MSG* message = call.message;
    int navigator = 0;
    int connection_id = 0;
    int window = 0;
    int appid = 0;
    short synch = 0;
    int type = -1;
    int level = 0;
    SmGetNavFlag(message, &navigator);
    SmGetConnectionId(message, &connection_id);
    SmGetWindowEnable(message, &window);
    SmGetMsgAppid(message, &appid);
    SmGetMsgSynch(message, &synch);
    SmGetMsgType(message, &type);
    SmGetLogLevel(message, &level);
    const uint32_t level_before = LoggerP->level;
    if (level != 0) LoggerP->Set_Log_Level(0xffffffffu, level);
    int index = call.client();
    if (type != SM_INIT_RECOGNIZER && type != SM_INIT_DATABASE) {
        if (level != 0) Client_Init_Log_Level(appid, level_before, level);
        LoggerP->Message(148, kMsgNoHandler, LOG_ARG_TEXT, logId(), LOG_ARG_TEXT,
                         "Process_Initialization_Request", LOG_ARG_INT, type, 0);
        return 0;
    }
    int slot = call.slot;
    spch_set_connection_id(slot, connection_id);
    spch_set_WindowSystemEnable(slot, window);
    spch_set_navigator_flag(slot, navigator);
    int rc = 0;
    if (wsi_clients.navigator_appid != 0 && navigator)
        rc = SM_RC_NAV_ALREADY_DEFINED;
    else if (type == SM_INIT_RECOGNIZER)
        rc = Init_Recognizer(call);
    else
        rc = Init_Database(call);
    // The engine in force is known once the request is served: only then
    // can the level's saving of the audio be weighed.
    if (level != 0) Client_Init_Log_Level(appid, level_before, level);
    if (rc != 0) {
        if (index >= 0) wsi_clients.client[index].init_failed = 1;
        if (type == SM_INIT_RECOGNIZER)
            spch_init_recognizer_reply(call.slot, static_cast<short>(rc), nullptr, nullptr, nullptr,
                                       nullptr, nullptr, 0, 0, 0, synch);
        else
            spch_init_database_reply(call.slot, static_cast<short>(rc), nullptr, synch);
    } else if (type == SM_INIT_RECOGNIZER) {
        ++wsi_clients.reco_count;
        if (navigator && index >= 0) {
            wsi_clients.navigator_appid = appid;
            wsi_clients.client[index].navigator = 1;
            wsiTrace(LOG_WSI, 1, "    WsInt - Client: 0x%x is defined as navigator\n",
                     static_cast<unsigned>(appid));
            if (DC_Dir) DC_Dir->Enable_Session(wsi_clients.navigator_appid, -2);
        }
        // Every recognition client asks for the focus: it gets it at once,
        // or once the utterance in progress reaches the switch.
        Request_Focus(message);
    }
    if (connect_cmd) Run_Connect_Exit();
    return 0;
}

int Init_Database(WS_Call& call)
{
    Corvane::Sequence(Corvane::Trace, 3, "Init_Database", 0);
    _SPCH_MSG* message = call.message;
    const char* user_in = nullptr;
    const char* default_user = nullptr;
    int appid = 0;
    short synch = 0;
    SmGetUserId(message, &user_in);
    SmGetDefaultUserid(message, &default_user);
    SmGetMsgAppid(message, &appid);
    SmGetMsgSynch(message, &synch);
    int state = wsi_status.init_state;
    int index = Find_Client(appid);
    if (index < 0 || wsi_clients.client[index].mode != 0 ||
        !(wsi_parms.services & WSI_SERVICE_DATABASE))
        return 1;
    WSI_Client& record = wsi_clients.client[index];
    Connection* connection = record.connection;
    // A client that asks again keeps the session its first request got:
    // a session asked for anew would stay piled for the life of the engine,
    // one more for each request.
    Session* session =
        record.init_kind == 1 && connection && connection->session && !connection->session->taskid
            ? connection->session
            : getSession("", "", "");
    if (wsi_status.init_state == 0) wsi_status.init_state = 1;
    record.init_kind = 1;
    if (connection) {
        connection->session = session;
        connection->previous_session = getGlobalSession();
    }
    sessionState = session;
    char user[WSUTIL_NAME_SIZE];
    std::snprintf(user, sizeof(user), "%s", orEmpty(user_in));
    if (state != 2 && state != 3) {
        if (!*user) std::snprintf(user, sizeof(user), "%s", orEmpty(default_user));
        if (!*user && Find_Default_Userid(user, sizeof(user)) != 0) user[0] = '\0';
        Defaults defaults;
        char* enrollment = nullptr;
        // Only a user id that names a directory is taken.
        if (*user && Valid_Id(user) && defaults.Query_Enrollid(user, enrollment) == 0 && session) {
            char enroll[WSUTIL_NAME_SIZE];
            std::snprintf(enroll, sizeof(enroll), "%s", orEmpty(enrollment));
            bool differs = !session->userid || std::strcmp(session->userid, user) != 0 ||
                           !session->enrollid || std::strcmp(session->enrollid, enroll) != 0;
            if (differs) {
                if (!session->decoder_closed && DC_Dir) DC_Dir->Close_Session();
                if (!session->audio_closed && PAP_Dir) PAP_Dir->Close_Session();
                session->decoder_closed = 1;
                session->audio_closed = 1;
                // Names the session holds already are not stored again.
                // Other names replace them: the database session holds no
                // other strings, and its strings start afresh, so that a
                // client naming one user after another does not add to
                // what the session keeps.  It stays without a language.
                const bool unnamed = session->language == nullptr;
                session->Define_Session(session->enrollment_mode, session->language, user, enroll,
                                        nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
                if (unnamed) session->language = nullptr;
            }
            Userid users;
            char* directory = nullptr;
            if (users.Map_To_Directory(user, directory) == 0)
                std::snprintf(wsi_current.lock_dir, sizeof(wsi_current.lock_dir), "%s",
                              orEmpty(directory));
        }
    } else {
        std::snprintf(user, sizeof(user), "%s", orEmpty(user_in));
    }
    spch_init_database_reply(call.slot, 0, user, synch);
    return 0;
}

int Answer_Process_Termination_Request(WS_Call& call)
{
    _SPCH_MSG* message = call.message;
    int appid = 0;
    short synch = 0;
    int type = -1;
    int options = 0;
    SmGetMsgAppid(message, &appid);
    SmGetMsgSynch(message, &synch);
    SmGetMsgType(message, &type);
    SmGetOptions(message, &options);
    if (options & (0x4 | 0x8)) {
        wsiHeader(LOG_ENG, 1, "Rovuv disconnect!");
        wsiTrace(LOG_ENG, 1, "    %-24s 0x%x.\n",
                 "Rovuv disconnected client due to transport error, App_id:",
                 static_cast<unsigned>(appid));
        wsiFlush();
    }
    int index = call.client();
    Release_Focus(message);
    if (type == SM_TERMINATE_DATABASE) {
        spch_terminate_database_reply(call.slot, 0, synch);
        return 0;
    }
    if (type == SM_TERMINATE_ENROLLMENT) return 0;
    // Only a client that holds a user lock can have lost it.
    if (index >= 0 && !wsi_clients.client[index].no_user_lock &&
        wsi_clients.client[index].lock_handle != 0) {
        WSI_Client& record = wsi_clients.client[index];
        long token = record.lock_handle;
        if (LockSession(record.lock_dir, 1, &token, 0) != 0) {
            Session* session = getGlobalSession();
            LoggerP->Message(138, kMsgBusy, LOG_ARG_TEXT, logId(), LOG_ARG_TEXT,
                             "Process_Termination_Request", LOG_ARG_TEXT,
                             LoggerP->text_to_utf8(session ? orEmpty(session->userid) : ""), 0);
            spch_terminate_recognizer_reply(call.slot, SM_RC_USERID_BUSY, synch);
            return 0;
        }
        UnlockSession(record.lock_dir, token);
    }
    // Only a client that opened a recognizer has a recognition session to
    // erase: the session in force for any other is a recognising client's.
    // A session that another client still recognises in (one user,
    // enrollment and task share one session and its directory) keeps its
    // files until the last of them terminates.
    const bool recognising = index >= 0 && wsi_clients.client[index].init_kind == 2;
    Session* session = getGlobalSession();
    if (recognising &&
        !Another_Recognises_In_Directory(index, session ? session->session_dir : nullptr) &&
        ((options & 0x1) || (!(options & 0x4) && wsi_parms.discard_session_data)))
        Erase_Recognition_Session();
    if (recognising) {
        WSI_Client& record = wsi_clients.client[index];
        record.terminated = 1;
        // The save flags of the recognition end with it, as when the client
        // goes: the next client of the session saves nothing this one asked
        // for, unless another client still recognises there.
        Session* own = record.connection ? record.connection->session : nullptr;
        if (own && !Another_Recognises_In(index, own)) own->save_flags = 0;
        End_Client_Save_Flags(index);
    }
    spch_terminate_recognizer_reply(call.slot, 0, synch);
    return 0;
}

int Terminate_Database(WS_Call& call)
{
    Corvane::Sequence(Corvane::Trace, 3, "Terminate_Database", 0);
    _SPCH_MSG* message = call.message;
    int appid = 0;
    short synch = 0;
    SmGetMsgAppid(message, &appid);
    SmGetMsgSynch(message, &synch);
    int index = Find_Client(appid);
    if (index >= 0 && wsi_clients.client[index].mode == 0) {
        Remove_Client_From_Notify(appid);
        spch_terminate_database_reply(call.slot, 0, synch);
    } else {
        spch_terminate_database_reply(call.slot, 1, synch);
    }
    return 0;
}
