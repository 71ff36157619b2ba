// Set and query requests.
#include "wsset.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "audio_library.h"
#include "deco_ses.h"
#include "defaults.h"
#include "enrollid.h"
#include "kadolx_engine_wrapper.h"
#include "locks.h"
#include "logfile.h"
#include "logger_setup.h"
#include "notify.h"
#include "pap_direct.h"
#include "server_text.h"
#include "session.h"
#include "session_pile.h"
#include "shared_file_image.h"
#include "smmsgcnv.h"
#include "spchclient.h"
#include "spchqdpi.h"
#include "sysvars.h"
#include "tracer.h"
#include "wsclient.h"
#include "wsi.h"
#include "wsutt.h"

// One set or query of an item: the request as the item's steps read it,
// and what they answer.
struct WS_ItemCall {
    explicit WS_ItemCall(WS_Call& call)
        : appid(call.appid),
          synch(call.synch),
          slot(call.slot),
          index(call.client()),
          session(call.session)
    {
        SmGetItemValue(call.message, &item, &value);
    }
    WSI_Client* client() const { return index >= 0 ? &wsi_clients.client[index] : nullptr; }
    int mode() const { return index >= 0 ? wsi_clients.client[index].mode : -1; }

    int item = 0;
    int value = 0;  // SM_SET: the value, answered as taken
    int appid = 0;
    short synch = 0;
    int slot = 0;
    int index = -1;  // the client's record, -1 for none
    Session* session = nullptr;
    // SM_SET_BINARY: the data, its length, and the data as text (up to
    // its first NUL, never past its length).
    const char* data = nullptr;
    int length = 0;
    std::string text;

    short rc = SM_RC_OK;
    int answer = 0;  // SM_QUERY's value
    // SM_QUERY_BINARY's answer: `blob_length` bytes at `blob`, or, with
    // `blob_length` -1, `answer_text`.
    std::string answer_text;
    const void* blob = nullptr;
    int blob_length = -1;
    // What follows the reply of SM_SET; null for nothing.
    void (*then)(const WS_ItemCall& call) = nullptr;
};

namespace {

// Characters a directory of SM_SET_DIRECTORY or SM_AUDIO_SINK may have.
const size_t kMaxDirectory = 4096;
// Bytes of the longest value a binary reply carries (its length is 16 bits).
const int kMostBinaryValue = 32767;

// Whether the request meets an item's condition.
bool meets(WS_ItemCheck check, const WS_ItemCall& call)
{
    const int mode = call.mode();
    const bool attached = call.index >= 0 && mode <= 3;
    const bool focus = call.appid != 0 && call.appid == wsi_clients.focus_appid;
    switch (check) {
        case WS_ITEM_ANY:
            return true;
        case WS_ITEM_CLIENT:
            return call.index >= 0;
        case WS_ITEM_RECOGNITION:
            return mode == 1 || mode == 3;
        case WS_ITEM_RECOGNITION_OR_ATTACHED:
            return mode == 0 || mode == 1 || mode == 3;
        case WS_ITEM_ATTACHED:
            return attached;
        case WS_ITEM_FOCUS:
            return focus;
        case WS_ITEM_ATTACHED_FOCUS:
            return attached && focus;
    }
    return true;
}

// The save flag of the audio itself (the session's save_flags).
const int kSaveAudioFlag = 0x2;

// Whether the engine in force hands back the end-pointed audio, without
// which no utterance's audio can be saved (every microphone request that
// asks for it fails).
bool engineSavesAudio()
{
    void* value = nullptr;
    int length = 0;
    return kadolxEngineWrapper &&
           kadolxEngineWrapper->Query_Param("endpointed-audio-interface", value, &length) &&
           value != nullptr;
}

// Whether the engine log's level word `word` has log type `type` at level 2
// or more.
bool atLevelTwo(uint32_t word, int type)
{
    const uint32_t mask = Logfile::StaticLogTypes[type].mask;
    return (LOG_LEVEL_2 & mask) <= (word & mask);
}

bool hasUser(const WS_ItemCall& call)
{
    Session* session = call.session;
    return session && session->userid && session->userid[0];
}

// Hands a numeric engine parameter to the bridge; true when it took it.
bool setParam(const char* name, int value, const char* format = "%d")
{
    if (!kadolxEngineWrapper) return false;
    char text[32];
    int length = std::snprintf(text, sizeof(text), format, value);
    return kadolxEngineWrapper->Set_Param(name, text, length) != 0;
}

// An engine parameter's value; 0 with the trace line when the bridge does
// not answer.
bool queryParam(const char* name, const char* failure, int& value)
{
    value = 0;
    int answered = 0;
    if (kadolxEngineWrapper && kadolxEngineWrapper->Query_Param(name, answered)) {
        value = answered;
        return true;
    }
    wsiTrace(LOG_ENG, 1, "%s", failure);
    return false;
}

int clamp(int value, int low, int high) { return value < low ? low : value > high ? high : value; }

// Whether the session of the request is the client's own.  A client that
// opened none is served in the session in force, another client's: the
// user there is not the client's to write for.
bool ownSession(const WS_ItemCall& call)
{
    const WSI_Client* client = call.client();
    return client && client->connection && client->connection->session &&
           client->connection->session == call.session;
}

// Writes into the enrollment by the saving rule: at once for an attached
// client in a session of its own, else under the session lock, never while
// the client keeps no user lock.  The write's result, or -1 when it was not
// made.
template <typename Write>
int saveToEnrollment(const WS_ItemCall& call, Write write)
{
    WSI_Client* client = call.client();
    if (!client) return -1;
    if (client->mode == 0) return ownSession(call) ? write() : -1;
    if (client->no_user_lock) return -1;
    long token = client->lock_handle;
    if (LockSession(client->lock_dir, 1, &token, 0) != 0) return -1;
    int rc = write();
    UnlockSession(client->lock_dir, token);
    return rc;
}

void noUser(const char* routine)
{
    LoggerP->Message(135, kMsgNoUser, LOG_ARG_TEXT, wsiLogId(), LOG_ARG_TEXT, routine, 0);
}

void invalidValue()
{
    LoggerP->Message(3, kMsgInvalid, LOG_ARG_TEXT, wsiLogId(), LOG_ARG_TEXT,
                     "Set_Optimize_Performance", LOG_ARG_TEXT, "value", 0);
}

// ---- What follows the reply of SM_SET.

// A recognition parameter changed: the engine-state group hears of it.
void announceChanged(const WS_ItemCall&) { Notify_Engine_State(0, SM_STATE_PARAMETER_CHANGED, 0); }

// The focus holder's exclusive vocabularies changed.
void exclusiveVocabsChanged(const WS_ItemCall& call)
{
    if (DC_Dir) DC_Dir->Enable_Session(call.appid, call.value);
    Notify_Exclusive_Vocabs(call.appid, call.value);
}

void reducedCpuOn(const WS_ItemCall& call)
{
    wsi_clients.reduced_cpu_appid = call.appid;
    if (PAP_Dir) PAP_Dir->Set(SM_REDUCED_CPU_MODE, call.value);
    Notify_Engine_State(0, SM_STATE_REDUCED_CPU, 0);
    if (DC_Dir) DC_Dir->Enable_Session(call.appid, 3);
}

void reducedCpuOff(const WS_ItemCall& call)
{
    if (call.appid == wsi_clients.reduced_cpu_appid && DC_Dir)
        DC_Dir->Enable_Session(call.appid, call.client()->exclusive_vocabs);
    wsi_clients.reduced_cpu_appid = 0;
    if (PAP_Dir) PAP_Dir->Set(SM_REDUCED_CPU_MODE, 0);
    Notify_Engine_State(0, SM_STATE_FULL_CPU, 0);
}

// What a registration for a kind of notification is told at once.
void tellAudioLevel(const WS_ItemCall&)
{
    if (PAP_Dir) PAP_Dir->Set(SM_NOTIFY_AUDIO_LEVEL, wsi_notify.audio_level);
}

void tellMicState(const WS_ItemCall& call)
{
    if (wsi_status.mic_state == 0)
        spch_notify_mic_state(call.slot, 0, 1, static_cast<unsigned>(wsi_parms.time_offset));
    else if (wsi_status.mic_state == 2)
        spch_notify_mic_state(call.slot, 0, 0, static_cast<unsigned>(wsi_parms.time_offset));
    else
        spch_notify_mic_state(call.slot, 1, 1925, 0);
}

// The name of the focus holder's application; null when none is attached.
const char* focusApplication()
{
    for (const WSI_Client& client : wsi_clients.client)
        if (client.in_use && client.appid == wsi_clients.focus_appid) return client.application;
    return nullptr;
}

void tellFocusState(const WS_ItemCall& call)
{
    if (!wsi_clients.focus_appid) return;
    const char* holder = focusApplication();
    spch_notify_focus_state(call.slot, 0, 1, holder ? holder : "Unknown Application ??");
}

// The state a registration for engine state is told at once.
void tellEngineStates(const WS_ItemCall& call)
{
    spch_notify_engine_state(
        call.slot, 0, wsi_clients.reduced_cpu_appid ? SM_STATE_REDUCED_CPU : SM_STATE_FULL_CPU, 0);
    static const unsigned kExclusive[] = {SM_STATE_NOT_EXCLUSIVE, SM_STATE_EXCLUSIVE_NAVIGATOR,
                                          SM_STATE_EXCLUSIVE_OTHER};
    int state = wsi_parms.engine_state;
    spch_notify_engine_state(call.slot, 0,
                             state >= 0 && state <= 2 ? kExclusive[state] : kExclusive[0], 0);
    spch_notify_engine_state(call.slot, 0, static_cast<unsigned>(wsi_parms.last_speech_event), 0);
    spch_notify_engine_state(call.slot, 0, static_cast<unsigned>(wsi_parms.speech_start_pending),
                             0);
}

// ---- SM_SET and SM_QUERY: the items' steps, by what keeps the value.

// The audio and the client's connection.
void setSaveAudio(WS_ItemCall& call)
{
    Session* session = call.session;
    if (!session) {
        call.rc = SM_RC_NOT_VALID_REQUEST;
        return;
    }
    const int flags = (call.value & 1) ? 14 : (call.value & 0xffff);
    // The flags stay on the session for the client's later utterances (they
    // end when it goes): saving the audio is taken only when the engine can.
    if ((flags & kSaveAudioFlag) && !engineSavesAudio()) {
        call.rc = SM_RC_NOT_VALID_REQUEST;
    } else {
        session->save_flags = flags;
        Client_Saves_In(call.index, session);
    }
}

void querySaveAudio(WS_ItemCall& call)
{
    call.answer = call.session ? call.session->save_flags : 0;
}

void setAudio(WS_ItemCall& call)
{
    if (!PAP_Dir || PAP_Dir->Set(call.item, call.value) != 0) call.rc = SM_RC_NOT_VALID_REQUEST;
}

void queryAudio(WS_ItemCall& call)
{
    call.rc = PAP_Dir ? static_cast<short>(PAP_Dir->Query(call.item, &call.answer))
                      : static_cast<short>(SM_RC_NOT_VALID_REQUEST);
}

// The audio settings are answered from the user's defaults.
template <int (Defaults::*Read)(int&)>
void queryDefault(WS_ItemCall& call)
{
    Defaults defaults;
    call.rc = static_cast<short>((defaults.*Read)(call.answer));
}

void setPmEnable(WS_ItemCall& call) { spch_set_WindowSystemEnable(call.slot, call.value); }
void queryPmEnable(WS_ItemCall& call) { spch_query_WindowSystemEnable(call.slot, &call.answer); }
void setConnectionId(WS_ItemCall& call) { spch_set_connection_id(call.slot, call.value); }
void queryConnectionId(WS_ItemCall& call) { spch_query_connection_id(call.slot, &call.answer); }

// The notification groups: a registration's reply, then what its kind
// tells at once.
template <void (*Tell)(const WS_ItemCall&)>
void registerNotification(WS_ItemCall& call)
{
    call.rc = static_cast<short>(
        Register_Notification(call.appid, call.slot, static_cast<short>(call.item), call.value));
    call.then = Tell;
}

void queryNotification(WS_ItemCall& call)
{
    call.rc = static_cast<short>(
        Query_Notification(call.appid, static_cast<short>(call.item), &call.answer));
}

// The client's record and the server's records.
void setExclusiveVocabs(WS_ItemCall& call)
{
    call.client()->exclusive_vocabs = call.value;
    if (meets(WS_ITEM_FOCUS, call)) call.then = exclusiveVocabsChanged;
}

void queryExclusiveVocabs(WS_ItemCall& call) { call.answer = wsi_parms.engine_state; }

// On with a non-zero value while no client holds it, off with 0 while one
// does.
void setReducedCpu(WS_ItemCall& call)
{
    const bool held = wsi_clients.reduced_cpu_appid != 0;
    if (call.value != 0 ? held : !held)
        call.rc = SM_RC_NOT_VALID_REQUEST;
    else
        call.then = call.value != 0 ? reducedCpuOn : reducedCpuOff;
}

void setSaveAll(WS_ItemCall& call) { call.client()->save_all = call.value != 0 ? 1 : 0; }

// The requester's own; 1 for a request without a client record.
void querySaveAll(WS_ItemCall& call) { call.answer = call.client() ? call.client()->save_all : 1; }

void setDelayExit(WS_ItemCall& call) { wsi_parms.autokill_engine = call.value; }
void queryDelayExit(WS_ItemCall& call) { call.answer = wsi_parms.autokill_engine; }

// Taken, and nothing is done (or answered 0).
void takeOnly(WS_ItemCall&) {}

// The engine's parameters, by name, and the trace line of a query the
// bridge does not answer.
constexpr char kRejection[] = "Rejection-Threshold";
constexpr char kRejectionFailed[] = "  Query_Rejection_Threshold got error from kado\n";
constexpr char kUnambiguousTimeout[] = "unambiguous_command_phrase_timeout";
constexpr char kCommandTimeout[] = "command_phrase_timeout";
constexpr char kTextTimeout[] = "text_phrase_timeout";
constexpr char kSpeed[] = "speed-vs-accuracy";
constexpr char kSpeedFailed[] = "  Query_Optimize_Performance got error from kado\n";
constexpr char kNbest[] = "nbest";
constexpr char kNbestFailed[] = "  Query_NBest_Depth got error from kado\n";
constexpr char kSilenceDetection[] = "SD:Silence_Detection";
constexpr char kSilenceDetectionFailed[] = " Query_Silence_Detection failed in Kado\n";
constexpr char kAutoAddword[] = "allow-addword";
constexpr char kPhoneticProns[] = "reco-phonetic-prons";
constexpr char kPhoneticPronsFailed[] = "  Query_Reco_Phonetic_Prons got error from kado\n";
constexpr char kScoreToReturn[] = "score-to-return";
constexpr char kScoreToReturnFailed[] = " Query_Score_To_Return failed in Kado\n";

// A parameter's value, 0 when the bridge does not answer.
template <const char* Parameter, const char* Failed>
void queryEngine(WS_ItemCall& call)
{
    queryParam(Parameter, Failed, call.answer);
}

// Hands the value to the engine: a change is announced after the reply,
// a value the bridge refuses is answered code 1.
void setAnnounced(WS_ItemCall& call, const char* parameter)
{
    if (setParam(parameter, call.value))
        call.then = announceChanged;
    else
        call.rc = SM_RC_NOT_VALID_REQUEST;
}

// A value from 0 to 100.
void setRejectionThreshold(WS_ItemCall& call)
{
    if (!hasUser(call)) {
        call.rc = SM_RC_BAD_USERID;
        return;
    }
    call.value = clamp(call.value, 0, 100);
    setAnnounced(call, kRejection);
}

// Milliseconds from 100 to 10000; the engine answers frames.
template <const char* Parameter>
void setPhraseTimeout(WS_ItemCall& call)
{
    call.value = clamp(call.value, 100, 10000);
    setAnnounced(call, Parameter);
}

template <const char* Parameter>
void queryPhraseTimeout(WS_ItemCall& call)
{
    int frames = 0;
    if (!queryParam(Parameter, "  Query_Command_Timeout got error from kado\n", frames)) {
        call.rc = SM_RC_NOT_VALID_REQUEST;
        return;
    }
    double perFrame = call.session ? call.session->msec_per_frame : 0.0;
    call.answer = static_cast<int>(frames * perFrame + 0.5);
}

// The speed setting (0 to 100), kept in the enrollment as well.
void setSpeed(WS_ItemCall& call)
{
    if (static_cast<unsigned>(call.value) > 100) {
        invalidValue();
        call.rc = SM_RC_BAD_VALUE;
        return;
    }
    if (!hasUser(call)) {
        noUser("Set_Optimize_Performance");
        call.rc = SM_RC_BAD_USERID;
        return;
    }
    setParam(kSpeed, call.value);
    call.then = announceChanged;
    Session* session = call.session;
    const int value = call.value;
    saveToEnrollment(call, [&] {
        Enrollid records;
        return records.Set_Optimize(session->userid, session->enrollid, value);
    });
}

// The optimisation 1 to 4, mapped to a speed setting.
void setOptimization(WS_ItemCall& call)
{
    static const int kMapped[] = {50, 100, 3, 0};
    if (call.value < 1 || call.value > 4) {
        invalidValue();
        call.rc = SM_RC_BAD_VALUE;
        return;
    }
    call.value = kMapped[call.value - 1];
    setSpeed(call);
}

// The speed setting's bitwise complement.
void querySpeedComplement(WS_ItemCall& call)
{
    queryEngine<kSpeed, kSpeedFailed>(call);
    call.answer = ~call.answer;
}

// The n-best count, 0 to 100.
void setAlternatives(WS_ItemCall& call)
{
    call.value = clamp(call.value, 0, 100);
    setParam(kNbest, call.value);
}

void setResetTempPool(WS_ItemCall& call)
{
    if (!kadolxEngineWrapper || kadolxEngineWrapper->Set_Param("reset-temp-pool", "", 0) == 0)
        call.rc = SM_RC_NOT_VALID_REQUEST;
}

void setAutoAddword(WS_ItemCall& call)
{
    if (!setParam(kAutoAddword, call.value)) call.rc = SM_RC_NOT_VALID_REQUEST;
}

void queryAutoAddword(WS_ItemCall& call)
{
    if (!queryParam(kAutoAddword, "  Query_AutoAddword got error from kado\n", call.answer))
        call.rc = SM_RC_NOT_VALID_REQUEST;
}

void setAdaptation(WS_ItemCall& call)
{
    wsiTrace(LOG_ENG, 2, "    %-24s %d.\n", "wsc_set: speaker_adapt", call.value);
    if (!setParam("mllr", call.value)) call.rc = SM_RC_NOT_VALID_REQUEST;
}

// Written with a newline, which is part of the text.
void setPhoneticProns(WS_ItemCall& call) { setParam(kPhoneticProns, call.value, "%d\n"); }

void setScoreToReturn(WS_ItemCall& call) { setAnnounced(call, kScoreToReturn); }

// Not answered: a requester that could set it is told so in the trace.
void queryFavourCompletePath(WS_ItemCall& call)
{
    if (meets(WS_ITEM_RECOGNITION_OR_ATTACHED, call))
        wsiTrace(LOG_ENG, 1, " Query_Favour_Complete not supported \n");
    call.rc = SM_RC_NOT_VALID_REQUEST;
}

// The background noise rejection (0 to 10, or -1), kept in the enrollment
// as well.
void setBackgroundNoise(WS_ItemCall& call)
{
    if (!hasUser(call)) {
        call.rc = SM_RC_BAD_USERID;
        return;
    }
    if (call.value != -1) call.value = clamp(call.value, 0, 10);
    if (!setParam("Background-Noise-Rejection", call.value)) {
        call.rc = SM_RC_NOT_VALID_REQUEST;
        return;
    }
    call.then = announceChanged;
    Session* session = call.session;
    const int value = call.value;
    saveToEnrollment(call, [&] {
        Enrollid records;
        return records.Set_Rejection_Threshold(session->userid, session->enrollid,
                                               SM_BACKGROUND_NOISE_REJECTION, value);
    });
}

void setEngineLogLevel(WS_ItemCall& call)
{
    if (kadolxEngineWrapper) kadolxEngineWrapper->Set_Log_MultiLevel(call.value);
}

// The enrollment's training marked cancelled, under the saving rule.
void cancelTraining(WS_ItemCall& call)
{
    Corvane::Sequence(Corvane::Trace, 3, "Cancel_Training", 0);
    Session* session = call.session;
    // A client without a session of its own has no user.
    if (!hasUser(call) || !ownSession(call)) {
        noUser("Cancel_Training");
        call.rc = SM_RC_BAD_USERID;
        return;
    }
    WSI_Client& client = *call.client();
    Enrollid records;
    if (client.mode == 0) {
        records.Set_Cancel_Training(session->userid, session->enrollid);
        return;
    }
    long token = client.lock_handle;
    if (client.no_user_lock || LockSession(client.lock_dir, 1, &token, 0) != 0) {
        call.rc = SM_RC_USERID_BUSY;
        return;
    }
    records.Set_Cancel_Training(session->userid, session->enrollid);
    UnlockSession(client.lock_dir, token);
}

// The logs' levels.
// Hands "<name>=<text>" to the audio library.
void tellAudio(const char* name, const std::string& text)
{
    std::string line = std::string(name) + "=" + text;
    if (PAP_Dir && line.size() < 0x7fff)
        PAP_Dir->Set_Audio_Source(static_cast<short>(line.size() + 1), line.c_str());
}

// A setting of the whole engine as clients set it (the tracer's level, the
// audit data directory; the engine log's level word, set in parts, is
// LevelWordSetters below): a client's setting ends with the client, as its
// other settings do, so that a client that has every utterance saved
// through the log levels leaves no saving behind, and the next client's
// audio lands in no folder the one before chose.  When the client that set the value last goes, the
// value before it set it comes back (that of a client still attached, else the one before any
// client set one), unless the value changed since.
template <typename T>
class ClientSetting {
public:
    // What a going client's setting ends in: the value it set, and the one
    // to take back.
    struct Ended {
        T set{};
        T before{};
    };

    void take(int client, const T& was, const T& now)
    {
        if (!setters_.empty() && setters_.back().appid == client) {
            setters_.back().set = now;
            return;
        }
        // A client that set the value before gives up its earlier place.
        drop(client);
        setters_.push_back(Setter{client, was, now});
    }
    // Whether `client` set the value last; its setting is then forgotten,
    // and `ended` holds what it set and what to take back.
    bool end(int client, Ended& ended)
    {
        if (setters_.empty()) return false;
        const bool last = setters_.back().appid == client;
        if (last) ended = Ended{setters_.back().set, setters_.back().before};
        drop(client);
        return last;
    }

private:
    struct Setter {
        int appid;
        T before;  // the value before it set it
        T set;     // the value it set
    };
    // Forgets `client`'s setting: the one who set the value after it takes
    // back what was there before it.
    void drop(int client)
    {
        for (size_t i = 0; i < setters_.size(); ++i) {
            if (setters_[i].appid != client) continue;
            if (i + 1 < setters_.size()) setters_[i + 1].before = setters_[i].before;
            setters_.erase(setters_.begin() + static_cast<long>(i));
            return;
        }
    }
    std::vector<Setter> setters_;  // in the order they set the value
};

// The engine log's level word as clients set it: the word before any
// client set one, and each client's setting in the order they were made,
// as the log types it names (its mask: the whole word, or the API type's
// bits alone) and the bits it gave them.  When a client goes, the word is
// made again from the word before and the settings of the clients that
// stay, in their order: a part of the word one client set keeps nothing of
// another's that went.  The word is made again only while it is still the
// one the clients' settings made.
class LevelWordSetters {
public:
    void take(int client, uint32_t before, uint32_t mask, uint32_t now)
    {
        if (setters_.empty()) base_ = before;
        // A client's later setting wins over its own earlier one where both
        // name a log type, whoever stays: of the earlier one only the rest
        // is kept (a client holds a setting of the whole word, of the API
        // type's bits, or both).
        for (size_t i = 0; i < setters_.size();) {
            Setter& earlier = setters_[i];
            if (earlier.appid == client) earlier.mask &= ~mask;
            if (earlier.appid == client && earlier.mask == 0)
                setters_.erase(setters_.begin() + static_cast<long>(i));
            else
                ++i;
        }
        setters_.push_back(Setter{client, mask, now & mask});
        made_ = now;
    }
    // Whether `client` had set a part of the word and the word is still the
    // one the settings made: `word` then holds the word the settings of
    // the others make.  The client's settings are forgotten either way.
    bool end(int client, uint32_t current, uint32_t& word)
    {
        const size_t count = setters_.size();
        setters_.erase(std::remove_if(setters_.begin(), setters_.end(),
                                      [client](const Setter& one) { return one.appid == client; }),
                       setters_.end());
        if (setters_.size() == count || current != made_) return false;
        word = base_;
        for (const Setter& one : setters_)
            word = (word & ~one.mask) | one.bits;
        made_ = word;
        return true;
    }

private:
    struct Setter {
        int appid;
        uint32_t mask;  // the log types it set
        uint32_t bits;  // what it gave them
    };
    uint32_t base_ = 0;  // the word before any client set one
    uint32_t made_ = 0;  // the word the settings made
    std::vector<Setter> setters_;
};
LevelWordSetters clientLevelWord;
ClientSetting<int> clientTracerLevel;
// The audit directory of the piled sessions; empty for none.
ClientSetting<std::string> clientAuditDir;

// Makes `word` the engine log's level word, with what the word tells the
// client connections' API logging, the audio library and the bridge.
void applyLevelWord(uint32_t word)
{
    LoggerP->level = word;
    const int value = static_cast<int>(word);
    if (LoggerP->IsOn(LOG_API, 1)) {
        if (spch_set_api_logging(0, value, Logfile::stream) == 0) {
            for (const WSI_Client& client : wsi_clients.client) {
                if (!client.in_use) continue;
                if (spch_set_api_logging(client.slot, value, Logfile::stream) != 0) break;
            }
        }
    }
    if (LoggerP->IsOn(LOG_AUD, 1)) {
        char text[32];
        std::snprintf(text, sizeof(text), "SD:Log_Level=%d", static_cast<int>((word >> 26) & 3));
        if (PAP_Dir) PAP_Dir->Set_Audio_Source(static_cast<short>(std::strlen(text) + 1), text);
    }
    if (LoggerP->IsOn(LOG_API, 2)) {
        const char* log = sysvget(SPCH_LOG);
        tellAudio("SD:Save_Audio", log ? log : "");
    }
    if (kadolxEngineWrapper) kadolxEngineWrapper->Set_Log_Level(word);
}

// The engine log's level word (two bits a log type).  Levels that save
// every utterance's audio (the audio or recognition log type at level 2)
// are refused while the engine cannot hand the audio back, as every
// microphone request would then fail.
void setEngineLogWord(WS_ItemCall& call)
{
    Corvane::Sequence(Corvane::Trace, 3, "Set_Trace_Level", 0);
    const uint32_t word = static_cast<uint32_t>(call.value);
    if ((atLevelTwo(word, LOG_AUD) || atLevelTwo(word, LOG_RECO)) && !engineSavesAudio()) {
        call.rc = SM_RC_NOT_VALID_REQUEST;
        return;
    }
    const uint32_t before = LoggerP->level;
    applyLevelWord(word);
    Client_Log_Level(call.appid, before);
}

void queryEngineLogWord(WS_ItemCall& call) { call.answer = static_cast<int>(LoggerP->level); }

// The routine tracer's level: 1 at most.
void setTracerLevel(WS_ItemCall& call)
{
    Corvane::Sequence(Corvane::Trace, 3, "Set_Trace_Level", 0);
    if (call.value > 1) {
        call.rc = SM_RC_NOT_VALID_REQUEST;
        return;
    }
    const int before = Corvane::Trace.level;
    Corvane::Trace.Set_Log_Level(call.value);
    clientTracerLevel.take(call.appid, before, call.value);
}

void queryTracerLevel(WS_ItemCall& call) { call.answer = Corvane::Trace.level; }

// Part of the level word: it ends with the client as the whole word does.
void setApiLogLevel(WS_ItemCall& call)
{
    const uint32_t before = LoggerP->level;
    const uint32_t mask = Logfile::StaticLogTypes[LOG_API].mask;
    LoggerP->Set_Log_Level(mask, call.value);
    Client_Log_Level(call.appid, before, mask);
}

// The API logging of the requester's connection.
void queryApiLogging(WS_ItemCall& call) { spch_query_api_logging(call.slot, &call.answer); }

// ---- SM_SET_BINARY and SM_QUERY_BINARY: the items' steps.

// A session's owned string (malloc) replaced.
void replaceText(char*& kept, const std::string& text)
{
    std::free(kept);
    kept = strdup(text.c_str());
}

// The call and logging ids of the server records (new[]) replaced.
void replaceId(char*& kept, const std::string& text)
{
    char* copy = new char[text.size() + 1];
    std::memcpy(copy, text.c_str(), text.size() + 1);
    delete[] kept;
    kept = copy;
}

// A new call id or logging id: into the server's records, the audio
// library and every log id.
short newLogText(char*& kept, const char* audio, const char* traced, bool new_call,
                 const std::string& text)
{
    replaceId(kept, text);
    tellAudio(audio, text);
    short rc = SM_RC_OK;
    if (SpreadLogId() == 0) {
        rc = SM_RC_NOT_VALID_REQUEST;
    } else if (new_call && kadolxEngineWrapper && kadolxEngineWrapper->Set_NewCall("ALL") == 0) {
        rc = SM_RC_NOT_VALID_REQUEST;
    }
    wsiTrace(LOG_WSI, 1, "    %-24s %s\n", traced, wsiLogId());
    return rc;
}

void setCallId(WS_ItemCall& call)
{
    call.rc = newLogText(wsi_current.call_id, "SD:New_Call", "Call id changed, new log_id", true,
                         call.text);
}

void queryCallId(WS_ItemCall& call) { call.answer_text = orEmpty(wsi_current.call_id); }

void setLoggingId(WS_ItemCall& call)
{
    call.rc = newLogText(wsi_current.logging_id, "SD:Req_Id", "Req id changed, new log_id", false,
                         call.text);
}

// Whether a client's path stays below the run directory: relative, and no
// component "..".
bool staysBelow(const std::string& path)
{
    if (path.empty() || path[0] == '/') return false;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (path.compare(start, end - start, "..") == 0 && end - start == 2) return false;
        start = end + 1;
    }
    return true;
}

// The audit directory of the piled sessions; empty when they have none
// (as the first session has it).
std::string auditDirectory()
{
    Session* first = getSession(0);
    return first && first->audit_dir ? first->audit_dir : "";
}

// A path below the run directory (the working directory of the server).
std::string belowRunDir(const std::string& path)
{
    const char* run = wsi_parms.run_dir;
    if (run && run[0] == '/') return std::string(run) + "/" + path;
    return path;
}

// The audit data directory of every session.  A path that would leave the
// run directory is refused as a directory that cannot be made.
void setAuditDirectory(WS_ItemCall& call)
{
    const std::string& path = call.text;
    std::string full = belowRunDir(path);
    int error = 0;
    if (!staysBelow(path))
        error = EPERM;
    else if (mkdir(full.c_str(), 0775) != 0 && errno != EEXIST && errno != EACCES)
        error = errno;
    if (error != 0) {
        LoggerP->Message(84, kMsgDirectory, LOG_ARG_TEXT, wsiLogId(), LOG_ARG_TEXT, "Set_Binary",
                         LOG_ARG_TEXT, LoggerP->filename_to_utf8(path.c_str()), 0);
        wsiTrace(LOG_WSI, 1, "    %-24s %s: %s, %s: %d\n", "Error!",
                 "Unable to create audit directory", escape_log_controls(path.c_str()).c_str(),
                 "errno", error);
        call.rc = SM_RC_BAD_VALUE;
        return;
    }
    const std::string before = auditDirectory();
    for (int i = 0;; ++i) {
        Session* session = getSession(i);
        if (!session) break;
        replaceText(session->audit_dir, full);
    }
    clientAuditDir.take(call.appid, before, full);
}

bool sameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether `file` is one of the server's own files: a file the process holds
// open (the other logs, mapped packages and grammars, records) other than
// the engine log itself, or a file of the run directory the server keeps
// (the lock log, the autostart segment's key file, the error log).
bool isServerFile(const struct stat& file, int except)
{
    const int engineLog = Logfile::stream ? fileno(Logfile::stream) : -1;
    bool found = false;
    if (DIR* open = opendir("/proc/self/fd")) {
        const int listing = dirfd(open);
        while (struct dirent* entry = readdir(open)) {
            char* end = nullptr;
            long fd = std::strtol(entry->d_name, &end, 10);
            if (end == entry->d_name || *end != '\0') continue;
            if (fd == except || fd == listing || fd == engineLog) continue;
            struct stat held;
            if (fstat(static_cast<int>(fd), &held) == 0 && sameFile(held, file)) {
                found = true;
                break;
            }
        }
        closedir(open);
    }
    const char* const kept[] = {LOCK_LOG_FILE, SPCH_AUTOSTART_FILE, "error.log"};
    for (const char* name : kept) {
        std::string path = std::string(wsi_parms.run_dir ? wsi_parms.run_dir : ".") + "/" + name;
        struct stat status;
        if (!found && lstat(path.c_str(), &status) == 0 && sameFile(status, file)) found = true;
    }
    return found;
}

// Whether `name` is a file another log of the server writes, moves or
// removes: an earlier file of the logging toolkit's (its file's name, "."
// and a number: the toolkit moves them on and removes the oldest), or the
// library's log (written anew when the library first logs).
bool otherLogsFile(const std::string& name)
{
    if (name == kLibraryLogFile) return true;
    char path[kPathBuffer];
    if (TlkOutputFile(path, static_cast<int>(sizeof(path))) != 0) return false;
    std::string base = path;
    base = base.substr(base.rfind('/') + 1);
    if (base.empty() || name.size() <= base.size() + 1 || name.compare(0, base.size(), base) != 0 ||
        name[base.size()] != '.')
        return false;
    return name.find_first_not_of("0123456789", base.size() + 1) == std::string::npos;
}

// Whether the engine log may continue in `name` of the run directory: a
// new file, or a regular file reached without a link that is not one of
// the server's own.  Nothing is created here.
bool redirectAllowed(const std::string& name)
{
    if (name.find('/') != std::string::npos || name == "." || name == "..") return false;
    for (const char* kept : {LOCK_LOG_FILE, SPCH_AUTOSTART_FILE, "error.log"})
        if (name == kept) return false;
    if (otherLogsFile(name)) return false;
    int fd = open_regular_file(name.c_str(), O_WRONLY | O_NOFOLLOW);
    if (fd < 0) return errno == ENOENT;
    struct stat file;
    bool allowed = fstat(fd, &file) == 0 && !isServerFile(file, fd);
    close(fd);
    return allowed;
}

// The engine log continues in a file of the run directory.
void redirectEngineLog(WS_ItemCall& call)
{
    const std::string& requested = call.text;
    std::string name = requested.empty() ? "engine.log" : requested;
    char program[] = "asrengine";
    char prefix[] = "ASR";
    const char* bin = sysvget(SPCH_BIN);
    if (!redirectAllowed(name) ||
        LoggerP->Open(name.c_str(), wsi_parms.append_engine_log ? "a" : "w", wsi_parms.run_dir,
                      bin ? bin : "", program, prefix) != 0) {
        LoggerP->Message(4, kMsgOpen, LOG_ARG_TEXT, wsiLogId(), LOG_ARG_TEXT,
                         "Redirect_Engine_Tracing", LOG_ARG_TEXT,
                         LoggerP->filename_to_utf8(name.c_str()), 0);
        call.rc = SM_RC_SERVER_FILE_OPEN_ERROR;
        return;
    }
    if (LoggerP->IsOn(LOG_ENG, 1)) {
        LoggerP->Lock();
        LoggerP->tag = Logfile::StaticLogTypes[LOG_ENG].tag;
        LoggerP->Header("Engine logging redirected.");
        LoggerP->Log("\n");
        LoggerP->Unlock();
    }
}

// The level of a log type, 0 to 3.
int levelOf(int type)
{
    for (int level = 3; level > 0; --level)
        if (LoggerP->IsOn(type, level)) return level;
    return 0;
}

// The timing report of the last utterance.
std::string timingReport(const WS_ItemCall& call)
{
    double cpu = 0, start = 0, end = 0, firmup = 0;
    float duration = 0, bytes = 0;
    if (kadolxEngineWrapper) {
        kadolxEngineWrapper->Utterance_Times(cpu, start, end, firmup);
        duration = kadolxEngineWrapper->endpointed_audio_ms;
        bytes = kadolxEngineWrapper->endpointed_audio_bytes;
    }
    char text[4400];
    int level = levelOf(LOG_RECO);
    if (level == 0) {
        std::snprintf(text, sizeof(text),
                      "start-speech-time=%.0f, end-speech-time=%.0f, firmup-speech-time=%.0f",
                      start, end, firmup);
    } else if (level == 1) {
        std::snprintf(text, sizeof(text),
                      "cpu-util=%.2f, start-speech-time=%.0f, end-speech-time=%.0f, "
                      "firmup-speech-time=%.0f",
                      cpu * 1000, start, end, firmup);
    } else {
        Session* session = call.session;
        const char* file =
            session && session->last_audio_file ? session->last_audio_file : "(null)";
        std::snprintf(text, sizeof(text),
                      "cpu-util=%.2f, epaudio-file=%s, epaudio-duration=%.2f, epaudio-bytes=%.0f, "
                      "start-speech-time=%.0f, end-speech-time=%.0f, firmup-speech-time=%.0f",
                      cpu * 1000, file, static_cast<double>(duration), static_cast<double>(bytes),
                      start, end, firmup);
    }
    return text;
}

void setAudioSource(WS_ItemCall& call)
{
    if (!PAP_Dir || PAP_Dir->Set_Audio_Source(static_cast<short>(call.length), call.data) != 0)
        call.rc = SM_RC_NOT_VALID_REQUEST;
}

void queryAudioSource(WS_ItemCall& call)
{
    char source[AUDIO_SOURCE_TEXT_SIZE] = {};
    short length = 0;
    call.rc = PAP_Dir ? static_cast<short>(PAP_Dir->Query_Audio_Source(&length, source))
                      : static_cast<short>(SM_RC_NOT_VALID_REQUEST);
    int kept = clamp(length, 0, static_cast<int>(sizeof(source)));
    call.answer_text.assign(source, static_cast<size_t>(kept));
}

// The engine's state block: not while the microphone is on; the engine
// keeps its earlier state when it refuses one, and the client is told so.
void setEngineState(WS_ItemCall& call)
{
    if (wsi_status.mic_state == 2) {
        call.rc = SM_RC_NOT_WHILE_MIC_ON;
    } else if (!kadolxEngineWrapper ||
               kadolxEngineWrapper->Set_Param("state", call.data, call.length) == 0) {
        wsiTrace(LOG_API, 1, "ERROR: SetBinary:MNR - state get error\n");
        call.rc = SM_RC_NOT_VALID_REQUEST;
    }
}

void queryEngineState(WS_ItemCall& call)
{
    void* state = nullptr;
    int length = 0;
    if (!kadolxEngineWrapper || !kadolxEngineWrapper->Query_Param("state", state, &length)) {
        call.rc = SM_RC_NOT_VALID_REQUEST;
    } else if (length > kMostBinaryValue) {
        // The reply's length is a 16-bit word: a longer block would reach
        // the client cut, answered as if it were whole, and could not be
        // handed back.
        wsiTrace(LOG_API, 1, ">> Query-MNR: state of %d bytes is longer than a reply carries\n",
                 length);
        call.rc = SM_RC_BAD_ITEM;
    } else if (length > 0 && state) {
        wsiTrace(LOG_WSI, 2, "  Query_Binary: MNR pkg size = %d\n", length);
        call.blob = state;
        call.blob_length = length;
    } else {
        wsiTrace(LOG_API, 1, ">> Query-MNR: Invalid length of state\n");
        call.rc = SM_RC_BAD_ITEM;
    }
}

// The directory of SM_AUDIO_SINK, as SM_SET_DIRECTORY sets it.
void setAudioSink(WS_ItemCall& call)
{
    if (call.text.size() > kMaxDirectory)
        call.rc = SM_RC_BAD_VALUE;
    else
        std::snprintf(wsi_current.data_dir, sizeof(wsi_current.data_dir), "%s", call.text.c_str());
}

void setSignalNoise(WS_ItemCall& call)
{
    Session* session = call.session;
    Enrollid records;
    if (!hasUser(call) ||
        records.Set_SignalNoise(session->userid, session->enrollid,
                                static_cast<int16_t>(call.text.size()), call.text.c_str()) != 0)
        call.rc = SM_RC_SERVER_FILE_OPEN_ERROR;
}

void querySignalNoise(WS_ItemCall& call)
{
    Session* session = call.session;
    Enrollid records;
    char* noise = nullptr;
    if (!hasUser(call) ||
        records.Query_SignalNoise(session->userid, session->enrollid, noise) != 0 || !noise)
        call.rc = SM_RC_NOT_VALID_REQUEST;
    else
        call.answer_text = noise;
}

void queryVersion(WS_ItemCall& call)
{
    char version[32];
    std::snprintf(version, sizeof(version), "%s %s", "11.0", "10.0");
    call.answer_text = version;
}

void setEngineParameter(WS_ItemCall& call)
{
    if (!kadolxEngineWrapper ||
        kadolxEngineWrapper->Set_Param("vendor-specific-parameter", call.text.c_str(),
                                       static_cast<int>(call.text.size())) == 0)
        call.rc = SM_RC_NOT_VALID_REQUEST;
}

void queryTimingReport(WS_ItemCall& call) { call.answer_text = timingReport(call); }

// ---- The item table.

// An item whose name in the log is its enumerator's.
#define NAMED(item) item, #item

}  // namespace

// number and name, binary, owner, condition and step of the set, condition
// and step of the query.
const WS_Item WS_Items[] = {
    // SM_SET and SM_QUERY.
    {NAMED(SM_SAVE_AUDIO), false, WS_OWNER_SESSION, WS_ITEM_RECOGNITION, setSaveAudio, WS_ITEM_ANY,
     querySaveAudio},
    {NAMED(SM_AUDIO_INPUT_MODE), false, WS_OWNER_AUDIO, WS_ITEM_ANY, setAudio, WS_ITEM_ANY,
     queryDefault<&Defaults::Query_Audio_Input_Mode>},
    {NAMED(SM_AUDIO_INPUT_GAIN), false, WS_OWNER_AUDIO, WS_ITEM_ANY, setAudio, WS_ITEM_ANY,
     queryDefault<&Defaults::Query_Audio_Input_Gain>},
    {NAMED(SM_AUDIO_OUTPUT_MODE), false, WS_OWNER_AUDIO, WS_ITEM_ANY, setAudio, WS_ITEM_ANY,
     queryDefault<&Defaults::Query_Audio_Output_Mode>},
    {NAMED(SM_AUDIO_OUTPUT_GAIN), false, WS_OWNER_AUDIO, WS_ITEM_ANY, setAudio, WS_ITEM_ANY,
     queryDefault<&Defaults::Query_Audio_Output_Gain>},
    {NAMED(SM_PM_ENABLE), false, WS_OWNER_CONNECTION, WS_ITEM_ATTACHED, setPmEnable, WS_ITEM_ANY,
     queryPmEnable},
    {NAMED(SM_CONNECTION_ID), false, WS_OWNER_CONNECTION, WS_ITEM_ATTACHED, setConnectionId,
     WS_ITEM_ANY, queryConnectionId},
    {NAMED(SM_AUDIO_DEVICE), false, WS_OWNER_AUDIO, WS_ITEM_ANY, setAudio, WS_ITEM_ANY,
     queryDefault<&Defaults::Query_Audio_Device>},
    {SM_ITEM_AUDIO_DEVICES, nullptr, false, WS_OWNER_AUDIO, WS_ITEM_ANY, nullptr, WS_ITEM_ANY,
     queryAudio},
    {SM_ITEM_AUDIO_CONFIG, nullptr, false, WS_OWNER_AUDIO, WS_ITEM_ANY, nullptr, WS_ITEM_ANY,
     queryAudio},
    {NAMED(SM_REJECTION_THRESHOLD), false, WS_OWNER_ENGINE, WS_ITEM_RECOGNITION_OR_ATTACHED,
     setRejectionThreshold, WS_ITEM_RECOGNITION_OR_ATTACHED,
     queryEngine<kRejection, kRejectionFailed>},
    {NAMED(SM_NOTIFY_AUDIO_LEVEL), false, WS_OWNER_NOTIFY, WS_ITEM_ANY,
     registerNotification<tellAudioLevel>, WS_ITEM_ANY, queryNotification},
    {NAMED(SM_NOTIFY_COMMAND_WORD), false, WS_OWNER_NOTIFY, WS_ITEM_ANY,
     registerNotification<nullptr>, WS_ITEM_ANY, queryNotification},
    {NAMED(SM_NOTIFY_MIC_STATE), false, WS_OWNER_NOTIFY, WS_ITEM_ANY,
     registerNotification<tellMicState>, WS_ITEM_ANY, queryNotification},
    {NAMED(SM_NOTIFY_FOCUS_STATE), false, WS_OWNER_NOTIFY, WS_ITEM_ANY,
     registerNotification<tellFocusState>, WS_ITEM_ANY, queryNotification},
    {NAMED(SM_NOTIFY_ENGINE_STATE), false, WS_OWNER_NOTIFY, WS_ITEM_ANY,
     registerNotification<tellEngineStates>, WS_ITEM_ANY, queryNotification},
    {NAMED(SM_NOTIFY_AUDIO_ECHO), false, WS_OWNER_NOTIFY, WS_ITEM_ANY,
     registerNotification<nullptr>, WS_ITEM_ANY, queryNotification},
    {NAMED(SM_NOTIFY_PHONETICS), false, WS_OWNER_NOTIFY, WS_ITEM_ANY, registerNotification<nullptr>,
     WS_ITEM_ANY, queryNotification},
    {NAMED(SM_ENABLE_EXCLUSIVE_VOCABS), false, WS_OWNER_CLIENT, WS_ITEM_ATTACHED,
     setExclusiveVocabs, WS_ITEM_ANY, queryExclusiveVocabs},
    {NAMED(SM_REDUCED_CPU_MODE), false, WS_OWNER_SERVER, WS_ITEM_ATTACHED_FOCUS, setReducedCpu,
     WS_ITEM_ANY, queryAudio},
    {NAMED(SM_SAVE_ALL), false, WS_OWNER_CLIENT, WS_ITEM_RECOGNITION, setSaveAll, WS_ITEM_ANY,
     querySaveAll},
    {NAMED(SM_IMMEDIATE_FIRMUP_MODE), false, WS_OWNER_NONE, WS_ITEM_ANY, nullptr, WS_ITEM_ANY,
     takeOnly},
    {NAMED(SM_UNAMBIGUOUS_COMMAND_PHRASE_TIMEOUT), false, WS_OWNER_ENGINE, WS_ITEM_RECOGNITION,
     setPhraseTimeout<kUnambiguousTimeout>, WS_ITEM_RECOGNITION,
     queryPhraseTimeout<kUnambiguousTimeout>},
    {NAMED(SM_COMMAND_PHRASE_TIMEOUT), false, WS_OWNER_ENGINE, WS_ITEM_RECOGNITION,
     setPhraseTimeout<kCommandTimeout>, WS_ITEM_RECOGNITION, queryPhraseTimeout<kCommandTimeout>},
    {NAMED(SM_OPTIMIZE_PERFORMANCE), false, WS_OWNER_ENGINE, WS_ITEM_RECOGNITION_OR_ATTACHED,
     setOptimization, WS_ITEM_RECOGNITION_OR_ATTACHED, queryEngine<kSpeed, kSpeedFailed>},
    {NAMED(SM_RELOAD_ACOUSTICS), false, WS_OWNER_NONE, WS_ITEM_ANY, takeOnly, WS_ITEM_ANY, nullptr},
    {NAMED(SM_TEXT_PHRASE_TIMEOUT), false, WS_OWNER_ENGINE, WS_ITEM_RECOGNITION,
     setPhraseTimeout<kTextTimeout>, WS_ITEM_RECOGNITION, queryPhraseTimeout<kTextTimeout>},
    {NAMED(SM_PHRASE_ALTERNATIVES), false, WS_OWNER_ENGINE, WS_ITEM_RECOGNITION, setAlternatives,
     WS_ITEM_RECOGNITION, queryEngine<kNbest, kNbestFailed>},
    {NAMED(SM_SILENCE_DETECTION), false, WS_OWNER_ENGINE, WS_ITEM_RECOGNITION, takeOnly,
     WS_ITEM_RECOGNITION, queryEngine<kSilenceDetection, kSilenceDetectionFailed>},
    {NAMED(SM_DELAY_EXIT), false, WS_OWNER_SERVER, WS_ITEM_ANY, setDelayExit, WS_ITEM_ANY,
     queryDelayExit},
    {NAMED(SM_RESET_TEMP_POOL), false, WS_OWNER_ENGINE, WS_ITEM_FOCUS, setResetTempPool,
     WS_ITEM_ANY, nullptr},
    {NAMED(SM_ALLOW_AUTO_ADDWORD), false, WS_OWNER_ENGINE, WS_ITEM_ANY, setAutoAddword, WS_ITEM_ANY,
     queryAutoAddword},
    {NAMED(SM_CANCEL_TRAINING), false, WS_OWNER_ENROLLMENT, WS_ITEM_CLIENT, cancelTraining,
     WS_ITEM_ANY, nullptr},
    {NAMED(SM_DYNAMIC_ADAPTATION), false, WS_OWNER_ENGINE, WS_ITEM_ANY, setAdaptation, WS_ITEM_ANY,
     nullptr},
    {NAMED(SM_RECO_PHONETIC_PRONUNCIATIONS), false, WS_OWNER_ENGINE,
     WS_ITEM_RECOGNITION_OR_ATTACHED, setPhoneticProns, WS_ITEM_RECOGNITION_OR_ATTACHED,
     queryEngine<kPhoneticProns, kPhoneticPronsFailed>},
    {NAMED(SM_SCORE_TO_RETURN), false, WS_OWNER_ENGINE, WS_ITEM_RECOGNITION_OR_ATTACHED,
     setScoreToReturn, WS_ITEM_RECOGNITION_OR_ATTACHED,
     queryEngine<kScoreToReturn, kScoreToReturnFailed>},
    {NAMED(SM_FAVOUR_COMPLETE_PATH), false, WS_OWNER_NONE, WS_ITEM_ANY, nullptr, WS_ITEM_ANY,
     queryFavourCompletePath},
    {NAMED(SM_BACKGROUND_NOISE_REJECTION), false, WS_OWNER_ENGINE, WS_ITEM_RECOGNITION_OR_ATTACHED,
     setBackgroundNoise, WS_ITEM_RECOGNITION_OR_ATTACHED,
     queryEngine<kRejection, kRejectionFailed>},
    {NAMED(SM_SPEEDVSACCURACY), false, WS_OWNER_ENGINE, WS_ITEM_RECOGNITION_OR_ATTACHED, setSpeed,
     WS_ITEM_RECOGNITION_OR_ATTACHED, querySpeedComplement},
    {NAMED(SM_ENGINE_LOG_TYPE), false, WS_OWNER_SERVER, WS_ITEM_ANY, setEngineLogWord, WS_ITEM_ANY,
     queryEngineLogWord},
    {NAMED(SM_ENGINE_LOG_LEVEL), false, WS_OWNER_ENGINE, WS_ITEM_ANY, setEngineLogLevel,
     WS_ITEM_ANY, nullptr},
    {SM_ITEM_TRACER_LEVEL, nullptr, false, WS_OWNER_SERVER, WS_ITEM_ANY, setTracerLevel,
     WS_ITEM_ANY, queryTracerLevel},
    {SM_ITEM_API_LOG_LEVEL, nullptr, false, WS_OWNER_SERVER, WS_ITEM_ANY, setApiLogLevel,
     WS_ITEM_ANY, queryApiLogging},
    {SM_ITEM_NO_EFFECT, nullptr, false, WS_OWNER_NONE, WS_ITEM_ANY, takeOnly, WS_ITEM_ANY, nullptr},
    // SM_SET_BINARY and SM_QUERY_BINARY.
    {NAMED(SM_AUDIO_SOURCE), true, WS_OWNER_AUDIO, WS_ITEM_ANY, setAudioSource, WS_ITEM_ANY,
     queryAudioSource},
    {NAMED(SM_MNR_VALUE), true, WS_OWNER_ENGINE, WS_ITEM_ANY, setEngineState, WS_ITEM_ANY,
     queryEngineState},
    {NAMED(SM_AUDIO_SINK), true, WS_OWNER_SERVER, WS_ITEM_ANY, setAudioSink, WS_ITEM_ANY, nullptr},
    {NAMED(SM_SIGNAL_NOISE), true, WS_OWNER_ENROLLMENT, WS_ITEM_RECOGNITION, setSignalNoise,
     WS_ITEM_RECOGNITION, querySignalNoise},
    {NAMED(SM_VERSION_VALUE), true, WS_OWNER_NONE, WS_ITEM_ANY, nullptr, WS_ITEM_ANY, queryVersion},
    {NAMED(SM_AUDVID_SOURCE), true, WS_OWNER_NONE, WS_ITEM_ANY, nullptr, WS_ITEM_ANY, nullptr},
    {NAMED(SM_AUDVID_DUMPPATH), true, WS_OWNER_NONE, WS_ITEM_ANY, nullptr, WS_ITEM_ANY, nullptr},
    {NAMED(SM_VISUAL_FE_CONFIG), true, WS_OWNER_NONE, WS_ITEM_ANY, nullptr, WS_ITEM_ANY, nullptr},
    {NAMED(SM_CALLID), true, WS_OWNER_SERVER, WS_ITEM_ANY, setCallId, WS_ITEM_ANY, queryCallId},
    {NAMED(SM_LOGGING_ID), true, WS_OWNER_SERVER, WS_ITEM_ANY, setLoggingId, WS_ITEM_ANY, nullptr},
    {NAMED(SM_AUDIT_DATA_DIRECTORY), true, WS_OWNER_SESSION, WS_ITEM_ANY, setAuditDirectory,
     WS_ITEM_ANY, nullptr},
    {SM_ITEM_TIMING_REPORT, nullptr, true, WS_OWNER_ENGINE, WS_ITEM_ANY, nullptr, WS_ITEM_ANY,
     queryTimingReport},
    {NAMED(SM_ENGINE_PARAMETER), true, WS_OWNER_ENGINE, WS_ITEM_ANY, setEngineParameter,
     WS_ITEM_ANY, nullptr},
    {SM_ITEM_ENGINE_LOG_FILE, nullptr, true, WS_OWNER_SERVER, WS_ITEM_ANY, redirectEngineLog,
     WS_ITEM_ANY, nullptr},
};
const int WS_ITEM_COUNT = static_cast<int>(sizeof(WS_Items) / sizeof(WS_Items[0]));

#undef NAMED

const WS_Item* WS_Find_Item(bool binary, int item)
{
    for (const WS_Item& row : WS_Items)
        if (row.binary == binary && row.item == item) return &row;
    return nullptr;
}

void Build_Set_Names()
{
    Free_Set_Names();
    const char** names = new const char*[SET_NAMES_COUNT]();
    const char** binary = new const char*[SETBINARY_NAMES_COUNT]();
    for (const WS_Item& row : WS_Items) {
        const int size = row.binary ? SETBINARY_NAMES_COUNT : SET_NAMES_COUNT;
        if (!row.name || row.item < 0 || row.item >= size) continue;
        (row.binary ? binary : names)[row.item] = row.name;
    }
    set_names = names;
    setbinary_names = binary;
}

void Free_Set_Names()
{
    delete[] set_names;
    delete[] setbinary_names;
    set_names = nullptr;
    setbinary_names = nullptr;
}

namespace {

const char* nameOf(const WS_Item* row) { return row && row->name ? row->name : ""; }

// Runs an item's step when it has one and the request meets its
// condition; the request is refused otherwise.
void serve(WS_ItemStep step, WS_ItemCheck check, WS_ItemCall& call)
{
    if (step && meets(check, call))
        step(call);
    else
        call.rc = SM_RC_NOT_VALID_REQUEST;
}

void serveSet(const WS_Item* row, WS_ItemCall& call)
{
    serve(row ? row->set : nullptr, row ? row->set_check : WS_ITEM_ANY, call);
}

void serveQuery(const WS_Item* row, WS_ItemCall& call)
{
    serve(row ? row->query : nullptr, row ? row->query_check : WS_ITEM_ANY, call);
}

}  // namespace

int Answer_Set(WS_Call& call)
{
    WS_ItemCall item(call);
    const WS_Item* row = WS_Find_Item(false, item.item);
    wsiTrace(LOG_WSI, 1, "    %-24s %s %s, value %d\n", "Set: Info!", "SetRequest to set",
             nameOf(row), item.value);
    serveSet(row, item);
    spch_set_reply(item.slot, item.rc, static_cast<short>(item.item), item.value, item.synch);
    if (item.then) item.then(item);
    return 0;
}

int Answer_Query(WS_Call& call)
{
    WS_ItemCall item(call);
    serveQuery(WS_Find_Item(false, item.item), item);
    spch_query_reply(item.slot, item.rc, static_cast<short>(item.item), item.answer, item.synch);
    return 0;
}

int Answer_Set_Binary(WS_Call& call)
{
    WS_ItemCall item(call);
    const void* raw = nullptr;
    SmGetDataLen(call.message, &item.length);
    if (SmGetData(call.message, 0, &raw) != 0 || item.length < 0) {
        // The length does not fit the message: nothing of it is read.
        spch_set_binary_reply(item.slot, SM_RC_BAD_VALUE, static_cast<short>(item.item), 0, nullptr,
                              item.synch);
        return 0;
    }
    item.data = static_cast<const char*>(raw);
    if (item.data)
        item.text.assign(item.data, strnlen(item.data, static_cast<size_t>(item.length)));
    const WS_Item* row = WS_Find_Item(true, item.item);
    // The engine's state block is bytes, traced by its length.
    if (item.item == SM_MNR_VALUE)
        wsiTrace(LOG_WSI, 1, "    %-24s %s, length %d\n", "Set_Binary: ", nameOf(row), item.length);
    else
        wsiTrace(LOG_WSI, 1, "    %-24s %s, value %s\n", "Set_Binary: ", nameOf(row),
                 escape_log_controls(item.text.c_str()).c_str());
    serveSet(row, item);
    spch_set_binary_reply(item.slot, item.rc, static_cast<short>(item.item), item.length, item.data,
                          item.synch);
    return 0;
}

int Answer_Query_Binary(WS_Call& call)
{
    WS_ItemCall item(call);
    serveQuery(WS_Find_Item(true, item.item), item);
    if (item.blob_length < 0) {
        item.blob = item.answer_text.c_str();
        item.blob_length = static_cast<int>(item.answer_text.size());
    }
    spch_query_binary_reply(item.slot, item.rc, static_cast<short>(item.item), item.blob_length,
                            item.blob, item.synch);
    return 0;
}

namespace {

// The sessions each client (by record) wrote save flags into, with the
// number of the attachment that wrote them: what an earlier owner of the
// record left is not the present client's.
struct SavedIn {
    int number = 0;
    std::vector<Session*> sessions;
};
SavedIn savedIn[WSI_MAX_CLIENTS];

// The sessions the present client of record `index` wrote flags into.
const std::vector<Session*>* sessionsOf(int index)
{
    const WSI_Client& client = wsi_clients.client[index];
    const SavedIn& kept = savedIn[index];
    return client.in_use && kept.number == client.session_number ? &kept.sessions : nullptr;
}

bool piled(const Session* session)
{
    for (int i = 0; Session* one = getSession(i); ++i)
        if (one == session) return true;
    return false;
}

// Whether a client other than record `index`, still recognising, wrote
// save flags into `session`.
bool anotherSavesIn(int index, const Session* session)
{
    for (int i = 0; i < WSI_MAX_CLIENTS; ++i) {
        const WSI_Client& other = wsi_clients.client[i];
        if (i == index || other.init_kind != 2 || other.terminated) continue;
        const std::vector<Session*>* kept = sessionsOf(i);
        if (kept && std::find(kept->begin(), kept->end(), session) != kept->end()) return true;
    }
    return false;
}

}  // namespace

void Client_Saves_In(int index, Session* session)
{
    if (index < 0 || index >= WSI_MAX_CLIENTS || !session) return;
    SavedIn& kept = savedIn[index];
    if (!sessionsOf(index)) {
        kept.number = wsi_clients.client[index].session_number;
        kept.sessions.clear();
    }
    if (std::find(kept.sessions.begin(), kept.sessions.end(), session) == kept.sessions.end())
        kept.sessions.push_back(session);
}

void End_Client_Save_Flags(int index)
{
    if (index < 0 || index >= WSI_MAX_CLIENTS) return;
    const std::vector<Session*>* own = sessionsOf(index);
    std::vector<Session*> kept;
    if (own) kept = *own;
    savedIn[index] = SavedIn();
    // A client that went on to a further language leaves the flags of the
    // session it worked in before: they end with it all the same, and the
    // next client of that session saves nothing this one asked for.
    for (Session* session : kept)
        if (piled(session) && !Another_Recognises_In(index, session) &&
            !anotherSavesIn(index, session))
            session->save_flags = 0;
}

void Client_Log_Level(int appid, uint32_t before, uint32_t mask)
{
    clientLevelWord.take(appid, before, mask, LoggerP->level);
}

void Client_Init_Log_Level(int appid, uint32_t before, int level)
{
    // The word the level makes (1: 01 in each log type's two bits, 2: 10,
    // 3: 11).
    static const uint32_t kPatterns[] = {0, 0x55555555u, 0xAAAAAAAAu, 0xFFFFFFFFu};
    const uint32_t pattern = level >= 1 && level <= 3 ? kPatterns[level] : 0;
    uint32_t saving = 0;
    for (int type : {LOG_AUD, LOG_RECO}) {
        const uint32_t mask = Logfile::StaticLogTypes[type].mask;
        // Only what the level set and nothing changed since.
        if (atLevelTwo(pattern, type) && (LoggerP->level & mask) == (pattern & mask))
            saving |= mask;
    }
    uint32_t set = 0xffffffffu;
    if (saving != 0 && !engineSavesAudio()) {
        LoggerP->level = (LoggerP->level & ~saving) | (before & saving);
        set = ~saving;
    }
    Client_Log_Level(appid, before, set);
}

void End_Client_Settings(int appid)
{
    uint32_t word = 0;
    if (clientLevelWord.end(appid, LoggerP->level, word) && word != LoggerP->level)
        applyLevelWord(word);
    ClientSetting<int>::Ended tracer;
    if (clientTracerLevel.end(appid, tracer) && Corvane::Trace.level == tracer.set)
        Corvane::Trace.Set_Log_Level(tracer.before);
    ClientSetting<std::string>::Ended audit;
    if (clientAuditDir.end(appid, audit)) {
        // Sessions piled since have no directory or the one set; a session
        // still in the one the client set goes back to the one before.
        for (int i = 0; Session* session = getSession(i); ++i) {
            if (!session->audit_dir || audit.set != session->audit_dir) continue;
            std::free(session->audit_dir);
            session->audit_dir = audit.before.empty() ? nullptr : strdup(audit.before.c_str());
        }
    }
}

int Answer_Set_Directory(WS_Call& call)
{
    const char* directory = nullptr;
    short synch = call.synch;
    _SPCH_MSG* message = call.message;
    short rc = SM_RC_OK;
    if (SmGetDirectory(message, &directory) != 0 ||
        (directory && std::strlen(directory) > kMaxDirectory))
        rc = SM_RC_BAD_VALUE;
    else
        std::snprintf(wsi_current.data_dir, sizeof(wsi_current.data_dir), "%s", orEmpty(directory));
    spch_set_directory_reply(call.slot, rc, synch);
    return 0;
}

int Exit_Reduced_CPU_Mode(int appid, short item, int value)
{
    Corvane::Sequence(Corvane::Trace, 3, "Exit_Reduced_CPU_Mode", 0);
    if (appid == 0 || appid != wsi_clients.reduced_cpu_appid) return 0;
    int index = Find_Client(appid);
    if (index >= 0 && DC_Dir)
        DC_Dir->Enable_Session(appid, wsi_clients.client[index].exclusive_vocabs);
    wsi_clients.reduced_cpu_appid = 0;
    if (PAP_Dir) PAP_Dir->Set(item, value);
    Notify_Engine_State(0, SM_STATE_FULL_CPU, 0);
    return 0;
}

int Notify_Exclusive_Vocabs(int appid, int enabled)
{
    int state = enabled == 0 ? 0 : (appid == wsi_clients.navigator_appid ? 1 : 2);
    if (state == wsi_parms.engine_state) return 0;
    wsi_parms.engine_state = state;
    static const unsigned kStates[] = {SM_STATE_NOT_EXCLUSIVE, SM_STATE_EXCLUSIVE_NAVIGATOR,
                                       SM_STATE_EXCLUSIVE_OTHER};
    Notify_Engine_State(0, kStates[state], 0);
    return 0;
}
