// The utterance number request.
#include "wsutt.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "kadolx_engine_wrapper.h"
#include "logfile.h"
#include "pap_direct.h"
#include "server_text.h"
#include "session.h"
#include "session_pile.h"
#include "smmsgcnv.h"
#include "spchqdpi.h"
#include "wsclient.h"
#include "wsi.h"

namespace {

const char kMsgBadNumber[] = "DRQAE0317W: %s %s: Specified utterance number %d is invalid.";

// What a session keeps of a log id, with its terminating NUL.
const size_t kLogIdSize = 256;

// The client whose number waits for the next utterance, and the number
// before it set one.
int32_t pending_setter = 0;
int32_t number_before_pending = 0;

}  // namespace

int SpreadLogId()
{
    // The ids are the client's texts and the log id heads every record:
    // their control bytes are escaped, so that none can end a record.
    char log_id[kLogIdSize];
    std::snprintf(log_id, sizeof(log_id), "[sid=%s]%s[turn=%d][pid=0x%x]",
                  escape_log_controls(wsi_current.call_id).c_str(),
                  escape_log_controls(wsi_current.logging_id).c_str(), wsi_current.utterance_number,
                  static_cast<unsigned>(getpid()));
    for (int i = 0;; ++i) {
        Session* session = getSession(i);
        if (!session) break;
        session->setLogId("%s", log_id);
    }
    return kadolxEngineWrapper ? kadolxEngineWrapper->Set_LogId(log_id) : 0;
}

int Answer_Set_Utterance_Number(WS_Call& call)
{
    int number = 0;
    SmGetUtteranceNumber(call.message, &number);
    if (number <= 0) {
        LoggerP->Message(154, kMsgBadNumber, LOG_ARG_TEXT, wsiLogId(), LOG_ARG_TEXT,
                         "Set_Utterance_Number", LOG_ARG_INT, number, 0);
        return call.reply(71);
    }
    if (!wsi_current.utterance_number_set) number_before_pending = wsi_current.utterance_number;
    pending_setter = call.appid;
    wsi_current.utterance_number = number;

    SpreadLogId();
    wsiTrace(LOG_WSI, 1, "    %-24s %s\n", "Utterance number changed, new log_id", wsiLogId());

    char turn[32];
    std::snprintf(turn, sizeof(turn), "SD:New_Turn=%d", wsi_current.utterance_number);
    if (PAP_Dir) PAP_Dir->Set_Audio_Source(static_cast<short>(std::strlen(turn) + 1), turn);
    if (kadolxEngineWrapper) kadolxEngineWrapper->Set_NewUtterance(nullptr);
    int result = call.reply(0);
    wsi_current.utterance_number_set = 1;
    return result;
}

void End_Utterance_Number_Of(int appid)
{
    if (appid == 0 || pending_setter != appid) return;
    pending_setter = 0;
    if (!wsi_current.utterance_number_set) return;
    // The number was the client's own numbering of its next utterance:
    // the next client's utterance follows the numbers given before it.
    wsi_current.utterance_number = number_before_pending;
    wsi_current.utterance_number_set = 0;
    SpreadLogId();
}
