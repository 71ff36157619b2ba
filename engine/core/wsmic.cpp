// Microphone requests.
#include "wsmic.h"

#include <strings.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "deco_ses.h"
#include "kadolx_engine_wrapper.h"
#include "logfile.h"
#include "notify.h"
#include "pap_direct.h"
#include "server_text.h"
#include "session.h"
#include "smmsgcnv.h"
#include "spchqdpi.h"
#include "sysvars.h"
#include "wsclient.h"
#include "wsi.h"
#include "wsset.h"
#include "wsutil.h"

namespace {

// Bits of the session's save_flags.
const uint32_t SAVE_PCM = 0x2;
const uint32_t SAVE_ALT = 0x4;
const uint32_t SAVE_CEP = 0x8;
const uint32_t SAVE_BSF = 0x10;
const uint32_t SAVE_PCM_SWITCH = 0x10000000;
const uint32_t SAVE_FES = 0x40000000;
const uint32_t SAVE_TAG = 0x80000000;

bool logOn(int type, int level) { return LoggerP && LoggerP->IsOn(type, level); }

const char* requestIdOf(int index)
{
    const Connection* connection = wsi_clients.client[index].connection;
    return connection ? connection->request_id : "-1~-1~0";
}

// A file name of the utterance; empty when the session cannot name it.
std::string utteranceFile(Session& session, const char* kind, int utterance,
                          const char* directory = nullptr)
{
    const char* name = session.Recognition(kind, utterance, directory);
    return name ? name : "";
}

const char* orNull(const std::string& name) { return name.empty() ? nullptr : name.c_str(); }

// The file names of one utterance.
struct UtteranceFiles {
    std::string pcm, fes, cep, alt, tag, bsf;
    std::string endpointed;  // the end-pointed copy of the audio
};

void traceFiles(const UtteranceFiles& files, const char* pcm)
{
    if (logOn(LOG_API, 2)) wsiHeader(LOG_API, 2, "LogApi audio files for utterance");
    if (logOn(LOG_AUD, 2)) {
        wsiHeader(LOG_AUD, 2, "LogAud audio files for utterance");
        wsiTrace(LOG_AUD, 2, "    %-24s %s\n", "   PCM file:", pcm ? pcm : "");
    }
    if (logOn(LOG_TRN, 1)) {
        wsiHeader(LOG_TRN, 1, "LogTrain audio files for utterance");
        wsiTrace(LOG_TRN, 1, "    %-24s %s\n", "   BSF file:", files.bsf.c_str());
        wsiTrace(LOG_TRN, 1, "    %-24s %s\n", "   CEP file:", files.cep.c_str());
    }
}

// The flags that the environment and the log levels add to `flags`.
uint32_t addedFlags(uint32_t flags)
{
    if (std::getenv("SAVE_LABELS")) flags |= SAVE_FES;
    const char* pcm_switch = sysvget(SPCH_PCMSAV);
    if (pcm_switch && strcasecmp(pcm_switch, "true") == 0) flags |= SAVE_PCM_SWITCH | SAVE_PCM;
    if (logOn(LOG_API, 2)) flags |= SAVE_TAG;
    bool aud = logOn(LOG_AUD, 2);
    bool trn = logOn(LOG_TRN, 1);
    if (aud) {
        if (kadolxEngineWrapper) kadolxEngineWrapper->Set_Param("save-endpointed-audio", "1", 1);
        flags |= SAVE_TAG | SAVE_PCM;
    }
    if (trn) flags |= SAVE_TAG | SAVE_BSF | SAVE_CEP;
    if (aud && trn) flags |= SAVE_TAG | SAVE_BSF | SAVE_CEP | SAVE_PCM;
    return flags;
}

}  // namespace

int Answer_Mic_On(WS_Call& call)
{
    int index = call.client();
    Session* session = call.session;
    if (wsi_status.mic_state == 2) {
        call.reply(4);
        return 0;
    }
    const char* request_id = requestIdOf(index);

    uint32_t flags = static_cast<uint32_t>(session->save_flags);
    if (flags != 0) {
        flags |= SAVE_TAG;
        if (flags & SAVE_BSF) flags |= SAVE_CEP;
    }
    // What a failed start undoes.
    const int number_before = wsi_current.utterance_number;
    const int number_set_before = wsi_current.utterance_number_set;
    // After the largest number the count starts again at 1, the least a
    // client may set, instead of overflowing into negative numbers.
    if (!wsi_current.utterance_number_set)
        wsi_current.utterance_number =
            wsi_current.utterance_number == INT_MAX ? 1 : wsi_current.utterance_number + 1;
    wsi_current.utterance_number_set = 0;
    const int utterance = wsi_current.utterance_number;

    UtteranceFiles files;
    files.pcm = utteranceFile(*session, "pcm", utterance);
    files.fes = utteranceFile(*session, "fes", utterance);
    files.cep = utteranceFile(*session, "cep", utterance);
    files.alt = utteranceFile(*session, "alt", utterance);
    files.tag = utteranceFile(*session, "tag", utterance);
    files.bsf = utteranceFile(*session, "bsf", utterance);
    const bool reco_log = logOn(LOG_RECO, 2);
    if (reco_log) files.endpointed = utteranceFile(*session, "pcm", utterance, session->audit_dir);
    flags = addedFlags(flags);
    session->save_flags = static_cast<int>(flags);
    if (flags != 0) Client_Saves_In(index, session);

    VerifyAudioSaving();
    flags = static_cast<uint32_t>(session->save_flags);
    if (PAP_Dir) PAP_Dir->Set(SM_NOTIFY_AUDIO_LEVEL, wsi_notify.audio_level);

    const char* pcm = (flags & SAVE_PCM) ? orNull(files.pcm)
                      : reco_log         ? orNull(files.endpointed)
                                         : nullptr;
    const char* cep = (flags & SAVE_CEP) ? orNull(files.cep) : nullptr;
    const char* fes = (flags & SAVE_FES) ? orNull(files.fes) : nullptr;
    unsigned start_time = 0;
    int rc;
    if ((flags & SAVE_PCM) && !pcm) {
        // Saving is asked for but the file cannot be named: refused as a
        // file that cannot be opened, not recorded without it.
        wsiTrace(LOG_WSI, 1, "    %-24s %s\n", "Mic_On: Error!",
                 "Unable to name the pcm file of the utterance");
        rc = SM_RC_SERVER_FILE_OPEN_ERROR;
    } else {
        rc = PAP_Dir ? PAP_Dir->Start_Processing(request_id, pcm, cep, fes, static_cast<int>(flags),
                                                 utterance, &start_time)
                     : 10;
    }
    if (rc != 0) {
        call.reply(static_cast<short>(rc));
        wsi_status.mic_state = 0;
        wsi_current.utterance_number = number_before;
        wsi_current.utterance_number_set = number_set_before;
        return 0;
    }
    // The end-pointed audio the diagnostic query names from now on; a
    // failed start keeps the last utterance's, whose figures stay too.
    if (reco_log) {
        std::free(session->last_audio_file);
        session->last_audio_file =
            files.endpointed.empty() ? nullptr : strdup(files.endpointed.c_str());
    }

    wsi_current.decoding_active = 1;
    ++wsi_current.pending_decodes;
    wsi_status.mic_state = 2;
    // The recording's reports and its end-pointed audio are this client's,
    // whichever client's request is served when they come.
    Set_Mic_Owner(index);
    wsi_parms.time_offset = static_cast<int32_t>(start_time);
    spch_mic_on_reply(call.slot, 0, utterance, call.synch);
    Notify_Mic_State(0, 0);
    if (DC_Dir)
        DC_Dir->Start_Decoding(request_id, (flags & SAVE_BSF) ? files.bsf.c_str() : "",
                               (flags & SAVE_ALT) ? files.alt.c_str() : "",
                               (flags & SAVE_TAG) ? files.tag.c_str() : "", utterance);
    if (flags != 0) session->Define_Utterance(utterance);
    traceFiles(files, pcm);
    return 0;
}

int Answer_Mic_Off(WS_Call& call)
{
    int index = call.client();
    if (wsi_status.mic_state == 0) {
        call.reply(5);
        return 0;
    }
    const char* request_id = requestIdOf(index);
    unsigned position = 0;
    int rc = PAP_Dir ? PAP_Dir->Stop_Processing(&position) : 0;
    // The engine refusing the stop's last read forced the microphone off
    // during the stop, which told the microphone-state group already.
    const bool forced_off = wsi_status.mic_state == 0;
    if (DC_Dir) DC_Dir->Stop_Decoding(request_id);
    wsi_parms.stop_position = position;
    CheckReplyId(request_id, 0, nullptr);
    call.reply(static_cast<short>(rc));
    if (!forced_off) Notify_Mic_State(0, 1);
    wsi_status.mic_state = 0;
    return 0;
}
