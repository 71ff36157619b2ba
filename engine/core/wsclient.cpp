// The client table.
#include "wsclient.h"

#include <cstdio>
#include <cstring>

#include "logfile.h"
#include "server_text.h"
#include "session.h"
#include "smmsgcnv.h"
#include "wsi.h"

// Keeps the fixed table of client records and ties a request to the record of its sender.
// Add_Client takes the first free record and Remove_Client only marks it free, so in_use decides
// whether the rest of a record means anything, and the searches here test it. WS_Call reads the
// sender's application id from the message and finds the index through Find_Client when a handler
// first asks.
int session_number = 0;

namespace {

const char kMsgTableFull[] =
    "DRQAE0252W: %s %s: Failed to add client, exceeded maximum of %d clients.";
const char kMsgBadIndex[] =
    "DRQAE0253W: %s %s: Failed to remove client, specified handle %d is not valid.";

void copyWhole(char* to, size_t size, const char* from) { std::snprintf(to, size, "%s", from); }

}  // namespace

// A clear bit adds nothing, so Recognize alone leaves a trailing blank. The longest text is 25
// characters and fits. The next call overwrites it, so use the result before calling again.
const char* s2s(uint32_t services)
{
    static char text[30];
    std::snprintf(text, sizeof(text), "%s%s%s",
                  services & WSI_SERVICE_RECOGNIZE ? "Recognize " : "",
                  services & WSI_SERVICE_ENROLL ? "Enroll " : "",
                  services & WSI_SERVICE_DATABASE ? "Database" : "");
    return text;
}

WS_Call::WS_Call(_SPCH_MSG* request, int reply_slot, Session* sender_session, Reply code_reply)
    : message(request), slot(reply_slot), session(sender_session), reply_(code_reply)
{
    SmGetMsgAppid(message, &appid);
    short value = 0;
    SmGetMsgSynch(message, &value);
    synch = value;
}

int WS_Call::reply(short code) { return reply_ ? reply_(*this, code) : 0; }

int WS_Call::client()
{
    // The flag is needed because -1 is itself a result: an unknown sender is searched for only
    // once. A record added after the first call is not seen by this request.
    if (!looked_up_) {
        client_ = Find_Client(appid);
        looked_up_ = true;
    }
    return client_;
}

int Find_Client(int appid)
{
    Corvane::Sequence(Corvane::Trace, 3, "Find_Client", 0);
    for (int i = 0; i < WSI_MAX_CLIENTS; ++i)
        if (wsi_clients.client[i].in_use && wsi_clients.client[i].appid == appid) return i;
    return -1;
}

int Find_Client_Handle(int slot)
{
    Corvane::Sequence(Corvane::Trace, 3, "Find_Client", 0);
    for (int i = 0; i < WSI_MAX_CLIENTS; ++i)
        if (wsi_clients.client[i].in_use && wsi_clients.client[i].slot == slot) return i;
    return -1;
}

// Does not test whether the application id is already in the table. The caller must, because
// Find_Client stops at the first match.
int Add_Client(int slot, int appid, const char* application, const char* client_id,
               void* connection)
{
    Corvane::Sequence(Corvane::Trace, 3, "Add_Client", 0);
    int index = 0;
    while (index < WSI_MAX_CLIENTS && wsi_clients.client[index].in_use)
        ++index;
    if (index == WSI_MAX_CLIENTS) {
        LoggerP->Message(128, kMsgTableFull, LOG_ARG_TEXT, wsiLogId(), LOG_ARG_TEXT, "Add_Client",
                         LOG_ARG_INT, WSI_MAX_CLIENTS, 0);
        return -1;
    }
    ++wsi_clients.client_count;
    // A client has come, so the usage time-out must not run on.
    wsi_parms.usage_timer_armed = 0;
    // The record may still hold its former client's values, since Remove_Client clears nothing but
    // in_use.
    WSI_Client& record = wsi_clients.client[index];
    record.slot = slot;
    record.appid = appid;
    record.in_use = 1;
    record.connection = static_cast<Connection*>(connection);
    record.exclusive_vocabs = 0;
    record.init_failed = 0;
    record.mode = 0;
    record.no_user_lock = 0;
    record.terminated = 0;
    record.save_all = 1;
    record.result_mode = 0;
    record.lock_handle = 0;
    record.lock_dir[0] = '\0';
    copyWhole(record.application, sizeof(record.application),
              application ? application : "<Unknown Application>");
    copyWhole(record.client_id, sizeof(record.client_id),
              client_id ? client_id : "<Unknown Client>");
    return index;
}

bool Another_Recognises_In(int index, const Session* session)
{
    // A null session would otherwise match a recognising client whose connection has no session.
    if (!session) return false;
    for (int i = 0; i < WSI_MAX_CLIENTS; ++i) {
        const WSI_Client& other = wsi_clients.client[i];
        if (i != index && other.in_use && other.init_kind == 2 && !other.terminated &&
            other.connection && other.connection->session == session)
            return true;
    }
    return false;
}

// Compares the path text, not the session pointer, so separate sessions in one directory count,
// while two spellings of one path do not.
bool Another_Recognises_In_Directory(int index, const char* directory)
{
    if (!directory || !*directory) return false;
    for (int i = 0; i < WSI_MAX_CLIENTS; ++i) {
        const WSI_Client& other = wsi_clients.client[i];
        // A record no longer in use keeps the connection that went with it.
        if (i == index || !other.in_use || other.init_kind != 2 || other.terminated ||
            !other.connection)
            continue;
        const Session* session = other.connection->session;
        if (session && session->session_dir && std::strcmp(session->session_dir, directory) == 0)
            return true;
    }
    return false;
}

int Remove_Client(int index)
{
    Corvane::Sequence(Corvane::Trace, 3, "Remove_Client", 0);
    if (index < 0 || index >= WSI_MAX_CLIENTS) {
        LoggerP->Message(129, kMsgBadIndex, LOG_ARG_TEXT, wsiLogId(), LOG_ARG_TEXT, "Remove_Client",
                         LOG_ARG_INT, index, 0);
        return -1;
    }
    // Testing in_use first keeps the count right when an index is removed twice: 3 goes to 2 and
    // stays there.
    if (wsi_clients.client[index].in_use) --wsi_clients.client_count;
    wsi_clients.client[index].in_use = 0;
    return 0;
}
