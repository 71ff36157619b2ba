// Client attach and detach.
#include "wsattach.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "deco_ses.h"
#include "focus.h"
#include "kadolx_engine_wrapper.h"
#include "logfile.h"
#include "notify.h"
#include "pap_direct.h"
#include "server_text.h"
#include "session.h"
#include "session_pile.h"
#include "smmsgcnv.h"
#include "spchqdpi.h"
#include "spchsock.h"
#include "wsclient.h"
#include "wsconfig.h"
#include "wsi.h"
#include "wsreco.h"
#include "wsset.h"
#include "wsutil.h"
#include "wsutt.h"

namespace {

const char kServerName[] = "OVR Silvanto";
const char kApiVersion[] = "10.0";

const char kMsgAttached[] = "DRQAE0304W: %s %s: Client 0x%x is already attached.";
const char kMsgVersion[] =
    "DRQAE0305W: %s %s: Current api version '%s' does not match client api version '%s'.";
const char kMsgRunDirMismatch[] =
    "DRQAE0306W: %s %s: Current run directory '%s' does not match specified run directory '%s'.";
const char kMsgServices[] =
    "DRQAE0307W: %s %s: Current services '%s' do not match requested services '%s'.";

// Answers 'N' on a socket that has no connection slot yet, then closes it.
void refuseSocket(int socket)
{
    int slot = spch_create_client(wsi_current.mailbox_slot);
    if (slot >= 0) {
        get_tconn_ptr(slot)->read_socket = socket;
        spch_client_reply(slot, 'N', kServerName, 0);
        get_tconn_ptr(slot)->read_socket = -1;
        spch_remove_client(slot);
    }
    spch_socket_close(socket);
}

// Closes the socket of a slot and gives the slot up.
void releaseSlot(int slot)
{
    _SPCH_CONN_INFO* record = get_tconn_ptr(slot);
    if (!record) return;
    if (record->read_socket >= 0) spch_socket_close(record->read_socket);
    record->read_socket = -1;
    spch_remove_client(slot);
}

}  // namespace

int Answer_Client_Attach(WS_Call& call)
{
    _SPCH_MSG* message = call.message;
    const char* version = nullptr;
    const char* application = nullptr;
    const char* host = nullptr;
    const char* run = nullptr;
    int services = 0;
    int socket = -1;
    int appid = 0;
    SmGetApiVersion(message, &version);
    SmGetServices(message, &services);
    SmGetSocket(message, &socket);
    SmGetApplication(message, &application);
    SmGetHost(message, &host);
    SmGetMsgAppid(message, &appid);
    SmGetSpchRun(message, &run);
    version = orEmpty(version);
    run = orEmpty(run);
    uint32_t requested = static_cast<uint32_t>(services);

    // The client's texts are shown with their control bytes escaped: a
    // newline in them would end the trace line and start a record of the
    // client's making.
    if (LoggerP->IsOn(LOG_WSI, 1)) {
        wsiTrace(LOG_WSI, 1, "\n");
        wsiTrace(LOG_WSI, 1, "    WsInt - Attach Request From Client\n");
        wsiTrace(LOG_WSI, 1, "    %-24s %s\n", "API Version", kApiVersion);
        wsiTrace(LOG_WSI, 1, "    %-24s %s\n", "Client Version",
                 escape_log_controls(version).c_str());
        wsiTrace(LOG_WSI, 1, "    %-24s %s\n", "Requested services", s2s(requested));
        wsiTrace(LOG_WSI, 1, "    %-24s %s\n", "SPCH_RUN Directory",
                 escape_log_controls(run).c_str());
        wsiTrace(LOG_WSI, 1, "    %-24s %d\n", "Initialization state", wsi_status.init_state);
        wsiFlush();
    }

    if (call.client() >= 0) {
        // The client already attached is not written to.
        LoggerP->Message(149, kMsgAttached, LOG_ARG_TEXT, wsiLogId(), LOG_ARG_TEXT, "Client_Attach",
                         LOG_ARG_INT, appid, 0);
        refuseSocket(socket);
        return 0;
    }

    Connection* connection = getConnection();
    int slot = connection ? spch_create_client(wsi_current.mailbox_slot) : -1;
    if (slot < 0) {
        LoggerP->Message(1, kMsgStorage, LOG_ARG_TEXT, wsiLogId(), LOG_ARG_TEXT, "Client_Attach",
                         LOG_ARG_TEXT, "SPCH_CONN_INFO", 0);
        wsiTrace(LOG_ENG, 1, "    %-24s %d\n", "Couldn't create connection structure. rc:", slot);
        wsiFlush();
        if (connection) deleteConnection(connection);
        spch_socket_close(socket);
        return 0;
    }
    spch_set_application(slot, appid);
    spch_set_api_logging(slot, static_cast<int>(LoggerP->level), Logfile::stream);
    get_tconn_ptr(slot)->read_socket = socket;

    bool accept = true;
    if (std::strcmp(version, kApiVersion) != 0) {
        LoggerP->Message(150, kMsgVersion, LOG_ARG_TEXT, wsiLogId(), LOG_ARG_TEXT, "Client_Attach",
                         LOG_ARG_TEXT, kApiVersion, LOG_ARG_TEXT, LoggerP->text_to_utf8(version),
                         0);
        accept = false;
    } else if (run[0] != '\0' && std::strcmp(run, orEmpty(wsi_parms.run_dir)) != 0) {
        LoggerP->Message(151, kMsgRunDirMismatch, LOG_ARG_TEXT, wsiLogId(), LOG_ARG_TEXT,
                         "Client_Attach", LOG_ARG_TEXT,
                         LoggerP->filename_to_utf8(orEmpty(wsi_parms.run_dir)), LOG_ARG_TEXT,
                         LoggerP->filename_to_utf8(run), 0);
        accept = false;
    } else {
        Check_On_Children(0);
        if ((requested & wsi_parms.available_services) != requested) {
            // s2s shares one buffer: the two texts are copied first.
            char available[30];
            std::snprintf(available, sizeof(available), "%s", s2s(wsi_parms.available_services));
            LoggerP->Message(152, kMsgServices, LOG_ARG_TEXT, wsiLogId(), LOG_ARG_TEXT,
                             "Client_Attach", LOG_ARG_TEXT, available, LOG_ARG_TEXT, s2s(requested),
                             0);
            accept = false;
        }
    }
    // The record is taken before the answer, so that a client told 'Y' is
    // always in the table.
    int index = accept ? Add_Client(slot, appid, application, host, connection) : -1;
    if (index < 0) {
        spch_client_reply(slot, 'N', kServerName, 0);
        releaseSlot(slot);
        deleteConnection(connection);
        return 0;
    }
    spch_client_reply(slot, 'Y', kServerName, connection->id());
    Corvane::Sequence(Corvane::Trace, 3, "WSI Session_Opened", 0);
    // The numbers of attaches run from 1 and start again at 1 after the
    // largest: 0 and -1 mean no session to the reply matching.
    session_number = session_number >= INT_MAX || session_number < 0 ? 1 : session_number + 1;
    ++wsi_clients.attach_count;
    wsi_parms.clients_active = 1;
    WSI_Client& record = wsi_clients.client[index];
    record.session_number = session_number;
    wsi_current.current_appid = appid;

    if (LoggerP->IsOn(LOG_WSI, 1)) {
        wsiTrace(LOG_WSI, 1, "\n");
        wsiHeader(LOG_WSI, 1, "WsInt - New Connection");
        wsiTrace(LOG_WSI, 1, "    %-24s %s\n", "Application",
                 escape_log_controls(record.application).c_str());
        wsiTrace(LOG_WSI, 1, "    %-24s %s\n", "Client Id",
                 escape_log_controls(record.client_id).c_str());
        wsiTrace(LOG_WSI, 1, "    %-24s %d\n", "client Session dir", record.session_number);
        wsiTrace(LOG_WSI, 1, "    %-24s %d\n", "current session dir", currentSessionNumber());
        wsiFlush();
    }
    Notify_Engine_State(0, SM_STATE_CLIENT_ATTACHED, 0);
    if (LoggerP->IsOn(LOG_WSI, 1)) {
        wsiTrace(LOG_WSI, 1, "    %-24s %s\n", "Available services",
                 s2s(wsi_parms.available_services));
        wsiTrace(LOG_WSI, 1, "    %-24s 0x%x\n", "Attached client", static_cast<unsigned>(appid));
        wsiTrace(LOG_WSI, 1, "    %-24s %d\n", "Number of clients", wsi_clients.client_count);
        wsiTrace(LOG_WSI, 1, "    %-24s %d\n", "Initialization state", wsi_status.init_state);
        wsiTrace(LOG_WSI, 1, "\n");
        wsiFlush();
    }
    return 0;
}

int Answer_Client_Detach(WS_Call& call)
{
    _SPCH_MSG* message = call.message;
    int appid = 0;
    int handle = 0;
    SmGetMsgAppid(message, &appid);
    SmGetConnectionHandle(message, &handle);
    if (LoggerP->IsOn(LOG_WSI, 1)) {
        wsiTrace(LOG_WSI, 1, "\n");
        wsiTrace(LOG_WSI, 1, "    WsInt - Client Detach From Client\n");
        wsiTrace(LOG_WSI, 1, "    %-24s %d", "Initialization state", wsi_status.init_state);
        wsiFlush();
    }
    int index = call.client();
    if (index < 0) return -1;
    Drop_Client(index, appid, "detached");
    return deleteConnection(handle);
}

void client_gone(int index)
{
    Corvane::Sequence(Corvane::Trace, 3, "WSI Client_Detach", 0);
    if (index == -1) {
        wsiTrace(LOG_WSI, 2, "    Client-gone notification ignored\n ");
        wsiFlush();
        return;
    }
    // The signal catcher asks for record 0 whether or not it is in use.
    if (index < 0 || index >= WSI_MAX_CLIENTS || !wsi_clients.client[index].in_use) return;
    // The record's application id stands when its slot has none to tell
    // (the query answers 0 then, which may be another client's id).
    int appid = wsi_clients.client[index].appid;
    int slot_appid = 0;
    if (spch_query_application(wsi_clients.client[index].slot, &slot_appid) == 0)
        appid = slot_appid;
    if (LoggerP->IsOn(LOG_WSI, 1)) {
        wsiTrace(LOG_WSI, 1, "\n");
        wsiTrace(LOG_WSI, 1, "    WsInt - Termination Of Client\n");
        wsiTrace(LOG_WSI, 1, "    %-24s 0x%x %s\n", "Client", static_cast<unsigned>(appid),
                 "terminated without disconnecting.");
        wsiTrace(LOG_WSI, 1, "    %-24s %d.\n", "Initialization state", wsi_status.init_state);
        wsiFlush();
    }
    // The connection ends with its client, as at a detach: a long-lived
    // server that loses many clients must not run out of connections.
    Connection* connection = wsi_clients.client[index].connection;
    Drop_Client(index, appid, "terminated");
    if (connection) {
        if (wsi_clients.client[index].connection == connection)
            wsi_clients.client[index].connection = nullptr;
        deleteConnection(connection);
    }
}

void Drop_Client(int index, int appid, const char* reason)
{
    Corvane::Sequence(Corvane::Trace, 3, "WSI Drop_Client", 0);
    if (index < 0 || index >= WSI_MAX_CLIENTS) return;
    WSI_Client& record = wsi_clients.client[index];
    // The dropped client's session is current while its work is undone.
    SessionLog* previous = sessionState;
    if (record.connection && record.connection->session) sessionState = record.connection->session;

    if (appid == wsi_clients.reduced_cpu_appid && appid != 0)
        Exit_Reduced_CPU_Mode(appid, SM_REDUCED_CPU_MODE, 0);
    End_Client_Settings(appid);
    End_Utterance_Number_Of(appid);
    releaseSlot(record.slot);
    Remove_Client_From_Notify(appid);
    // A client waiting for the focus stops waiting when it goes: the switch
    // queued for it must not take the focus from its holder.
    if (appid != 0 && focus_switch_pending == appid) focus_switch_pending = 0;
    // A holder of the focus gives it up as its termination would, while
    // others stay to take it over: to the waiting client, else to the
    // navigator, else to nobody, its microphone going off.  (The last
    // client's going ends the focus and the microphone below.)
    if (appid != 0 && appid == wsi_clients.focus_appid && wsi_clients.client_count > 1)
        Release_Focus_Of(appid);
    if (record.navigator) {
        wsi_clients.navigator_appid = 0;
        record.navigator = 0;
        wsiTrace(LOG_WSI, 1, "    WsInt - Client: 0x%x undefined as navigator\n",
                 static_cast<unsigned>(appid));
    }
    bool initialised = record.init_kind != 0;
    // What the client set ends with it: the save flags of the session its
    // recognition held (unless another client still recognises there), and
    // what the bridge kept of its settings.
    if (record.init_kind == 2 && record.connection && record.connection->session &&
        !Another_Recognises_In(index, record.connection->session))
        record.connection->session->save_flags = 0;
    End_Client_Save_Flags(index);
    if (kadolxEngineWrapper) kadolxEngineWrapper->Client_Gone(appid);
    if (record.init_kind == 2) {
        record.init_kind = 0;
        if (--wsi_clients.reco_count == 0) {
            Terminate_Recognizer(index);
            record.mode = 0;
            if (wsi_clients.client_count > 1) wsi_status.init_state = 1;
        }
        // The client's own user lock ends with its recognition.
        if (!record.no_user_lock) Release_User_Lock(index);
    }
    // Only a client of the decoder has a decoder client to close.
    if (initialised && DC_Dir) DC_Dir->Close_Session(appid);
    Remove_Client(index);
    Notify_Engine_State(0, SM_STATE_CLIENT_DETACHED, 0);
    if (connect_cmd) Run_Connect_Exit();

    if (wsi_clients.client_count < 1) {
        Corvane::Sequence(Corvane::Trace, 3, "WSI Session_Dropped", 0);
        int mode = -1;
        for (const WSI_Client& client : wsi_clients.client)
            if (client.mode == 1 || client.mode == 3) mode = client.mode;
        wsiTrace(LOG_WSI, 1, "\n");
        wsiTrace(LOG_WSI, 1, "    WsInt - Connection Dropped\n");
        wsiFlush();
        if (mode != -1) {
            if (wsi_status.mic_state == 2) {
                if (PAP_Dir) PAP_Dir->Stop_Processing();
                if (DC_Dir) DC_Dir->Stop_Decoding("-1~-1~0");
            }
            if (mode == 1 && wsi_current.reco_active) {
                if (wsi_parms.discard_session_data) Erase_Recognition_Session();
                wsi_current.reco_active = 0;
            }
        }
        // The slot of the client served last is the dropped client's own,
        // released above, or the internal connection's, which stays.
        wsi_parms.available_services = wsi_parms.services;
        wsi_parms.clients_active = 0;
        setCurrentSessionNumber(-1);
        wsi_status.init_state = 0;
        wsi_clients.focus_appid = 0;
        wsi_clients.focus_other = -1;
        // Exclusive vocabularies end with the focus that held them: the next
        // client starts from an engine that is not exclusive.
        Notify_Exclusive_Vocabs(0, 0);
        if (wsi_parms.autokill_engine >= 0) wsi_parms.usage_timer_armed = 1;
    }
    if (LoggerP->IsOn(LOG_WSI, 1)) {
        wsiTrace(LOG_WSI, 1, "    %-24s 0x%x %s\n", "Detached client", static_cast<unsigned>(appid),
                 reason ? reason : "");
        wsiTrace(LOG_WSI, 1, "    %-24s %d\n", "Number of clients", wsi_clients.client_count);
        wsiTrace(LOG_WSI, 1, "    %-24s %d\n", "Initialization state", wsi_status.init_state);
        wsiFlush();
    }
    sessionState = previous;
}
