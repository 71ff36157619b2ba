// Set and query requests.
#include "wsset.h"

#include "deco_ses.h"
#include "logfile.h"
#include "notify.h"
#include "smmsgcnv.h"
#include "spchqdpi.h"
#include "wsclient.h"
#include "wsi.h"
#include "wsi_dispatch.h"

namespace {

// Answers requests to set or query a notification item and tells clients of engine state. Set
// unpacks the message, refuses an item outside the notification range, otherwise registers the
// client and replies, then sends it the present state of some items so that it need not wait for
// the next change. Query takes the same path without changing a registration.
// Exit_Reduced_CPU_Mode and Notify_Exclusive_Vocabs update the shared state that a new
// registration is told, then announce it to the group. Build_Set_Names must run before trace lines
// can show item names.
const int RC_NOT_VALID_REQUEST = 1;

struct ItemName {
    int item;
    const char* name;
};

// Each item number is used directly as an index, so it must stay below SET_NAMES_COUNT. Numbers
// left out, such as 9 and 10, keep a null entry.
const ItemName kSetNames[] = {
    {1, "SM_SAVE_AUDIO"},
    {2, "SM_AUDIO_INPUT_MODE"},
    {3, "SM_AUDIO_INPUT_GAIN"},
    {4, "SM_AUDIO_OUTPUT_MODE"},
    {5, "SM_AUDIO_OUTPUT_GAIN"},
    {6, "SM_PM_ENABLE"},
    {7, "SM_CONNECTION_ID"},
    {8, "SM_AUDIO_DEVICE"},
    {11, "SM_REJECTION_THRESHOLD"},
    {12, "SM_NOTIFY_AUDIO_LEVEL"},
    {13, "SM_NOTIFY_COMMAND_WORD"},
    {14, "SM_NOTIFY_MIC_STATE"},
    {15, "SM_NOTIFY_FOCUS_STATE"},
    {16, "SM_NOTIFY_ENGINE_STATE"},
    {17, "SM_NOTIFY_AUDIO_ECHO"},
    {18, "SM_NOTIFY_PHONETICS"},
    {30, "SM_ENABLE_EXCLUSIVE_VOCABS"},
    {31, "SM_REDUCED_CPU_MODE"},
    {32, "SM_SAVE_ALL"},
    {33, "SM_IMMEDIATE_FIRMUP_MODE"},
    {35, "SM_UNAMBIGUOUS_COMMAND_PHRASE_TIMEOUT"},
    {36, "SM_COMMAND_PHRASE_TIMEOUT"},
    {37, "SM_OPTIMIZE_PERFORMANCE"},
    {38, "SM_RELOAD_ACOUSTICS"},
    {39, "SM_TEXT_PHRASE_TIMEOUT"},
    {40, "SM_PHRASE_ALTERNATIVES"},
    {41, "SM_SILENCE_DETECTION"},
    {42, "SM_DELAY_EXIT"},
    {43, "SM_RESET_TEMP_POOL"},
    {44, "SM_ALLOW_AUTO_ADDWORD"},
    {45, "SM_CANCEL_TRAINING"},
    {46, "SM_DYNAMIC_ADAPTATION"},
    {47, "SM_RECO_PHONETIC_PRONUNCIATIONS"},
    {48, "SM_SCORE_TO_RETURN"},
    {49, "SM_FAVOUR_COMPLETE_PATH"},
    {50, "SM_BACKGROUND_NOISE_REJECTION"},
    {51, "SM_SPEEDVSACCURACY"},
    {52, "SM_ENGINE_LOG_TYPE"},
    {53, "SM_ENGINE_LOG_LEVEL"},
};

const ItemName kSetBinaryNames[] = {
    {1, "SM_AUDIO_SOURCE"},
    {2, "SM_MNR_VALUE"},
    {3, "SM_AUDIO_SINK"},
    {4, "SM_SIGNAL_NOISE"},
    {5, "SM_VERSION_VALUE"},
    {6, "SM_AUDVID_SOURCE"},
    {7, "SM_AUDVID_DUMPPATH"},
    {8, "SM_VISUAL_FE_CONFIG"},
    {9, "SM_CALLID"},
    {10, "SM_LOGGING_ID"},
    {11, "SM_AUDIT_DATA_DIRECTORY"},
    {13, "SM_ENGINE_PARAMETER"},
};

// The state a registration for engine state is told at once.
void sendEngineStates(int slot)
{
    // 3 while some client holds reduced CPU mode, else 2, the same 2 that Exit_Reduced_CPU_Mode
    // announces.
    spch_notify_engine_state(slot, 0, wsi_clients.reduced_cpu_appid ? 3 : 2, 0);
    // Indexed by engine_state and kept in the same order as kStates in Notify_Exclusive_Vocabs, so
    // a late registrant hears the code the group was sent. A state outside 0 to 2 is reported as
    // 6.
    static const unsigned kExclusive[] = {6, 4, 5};
    int state = wsi_parms.engine_state;
    spch_notify_engine_state(slot, 0, state >= 0 && state <= 2 ? kExclusive[state] : 6, 0);
    spch_notify_engine_state(slot, 0, static_cast<unsigned>(wsi_parms.last_speech_event), 0);
    spch_notify_engine_state(slot, 0, static_cast<unsigned>(wsi_parms.speech_start_pending), 0);
}

// The name of the focus holder's application; null when none is attached.
const char* focusApplication()
{
    // The in_use test keeps a record that is no longer in use from matching by a leftover appid.
    for (const WSI_Client& client : wsi_clients.client)
        if (client.in_use && client.appid == wsi_clients.focus_appid) return client.application;
    return nullptr;
}

}  // namespace

void Build_Set_Names()
{
    // Releasing the old tables first lets the build be repeated without leaking them.
    Free_Set_Names();
    // The trailing parentheses set every entry to null, which Set_Item_Name relies on to recognise
    // gaps.
    const char** names = new const char*[SET_NAMES_COUNT]();
    for (const ItemName& entry : kSetNames)
        names[entry.item] = entry.name;
    const char** binary = new const char*[SETBINARY_NAMES_COUNT]();
    for (const ItemName& entry : kSetBinaryNames)
        binary[entry.item] = entry.name;
    set_names = names;
    setbinary_names = binary;
}

void Free_Set_Names()
{
    delete[] set_names;
    delete[] setbinary_names;
    // Nulling the pointers makes a second call harmless and lets Set_Item_Name notice that the
    // tables are gone.
    set_names = nullptr;
    setbinary_names = nullptr;
}

const char* Set_Item_Name(int item)
{
    // The table and the bounds are tested before the entry is read. The result is never null, so
    // it can go straight to a %s.
    if (!set_names || item < 0 || item >= SET_NAMES_COUNT || !set_names[item]) return "";
    return set_names[item];
}

int Set(_SPCH_MSG* message)
{
    Corvane::Sequence(Corvane::Trace, 3, "Set", 0);
    int item = 0;
    int value = 0;
    int appid = 0;
    short synch = 0;
    SmGetItemValue(message, &item, &value);
    SmGetMsgAppid(message, &appid);
    SmGetMsgSynch(message, &synch);
    wsiTrace(LOG_WSI, 1, "    %-24s %s %s, value %d\n", "Set: Info!", "Request to set",
             Set_Item_Name(item), value);
    int slot = wsi_current.current_slot;
    short shortItem = static_cast<short>(item);
    // The range test uses the full int, not shortItem: 65548 would narrow to 12 and pass as a
    // notification item.
    if (item < NOTIFY_FIRST_ITEM || item > NOTIFY_LAST_ITEM) {
        spch_set_reply(slot, RC_NOT_VALID_REQUEST, shortItem, value, synch);
        return 0;
    }
    int rc = Register_Notification(appid, slot, shortItem, value);
    // The reply goes out before any state notification below, and it carries the registration's
    // own return code.
    spch_set_reply(slot, static_cast<short>(rc), shortItem, value, synch);
    switch (item) {
        case 12:
            // The audio side gets the level setting held in wsi_notify, read after the
            // registration, rather than this request's value.
            if (PAP_Dir) PAP_Dir->Set(12, wsi_notify.audio_level);
            break;
        case 14:
            // The stored state and the notified one are numbered differently: stored 0 is sent as
            // 1, stored 2 as 0, and anything else as code 1925 with no time.
            if (wsi_status.mic_state == 0)
                spch_notify_mic_state(slot, 0, 1, static_cast<unsigned>(wsi_parms.time_offset));
            else if (wsi_status.mic_state == 2)
                spch_notify_mic_state(slot, 0, 0, static_cast<unsigned>(wsi_parms.time_offset));
            else
                spch_notify_mic_state(slot, 1, 1925, 0);
            break;
        case 15:
            // With no focus holder nothing is sent. A holder without a client record is still
            // reported, under a placeholder name.
            if (wsi_clients.focus_appid) {
                const char* holder = focusApplication();
                spch_notify_focus_state(slot, 0, 1, holder ? holder : "Unknown Application ??");
            }
            break;
        case 16:
            sendEngineStates(slot);
            break;
        default:
            break;
    }
    return 0;
}

int Query(_SPCH_MSG* message)
{
    Corvane::Sequence(Corvane::Trace, 3, "Query", 0);
    int item = 0;
    int value = 0;
    int appid = 0;
    short synch = 0;
    SmGetItemValue(message, &item, &value);
    SmGetMsgAppid(message, &appid);
    SmGetMsgSynch(message, &synch);
    // Starting from the refusal means an item out of range still gets a reply, with code 1 and
    // answer 0.
    int rc = RC_NOT_VALID_REQUEST;
    int answer = 0;
    if (item >= NOTIFY_FIRST_ITEM && item <= NOTIFY_LAST_ITEM)
        rc = Query_Notification(appid, static_cast<short>(item), &answer);
    spch_query_reply(wsi_current.current_slot, static_cast<short>(rc), static_cast<short>(item),
                     answer, synch);
    return 0;
}

int Exit_Reduced_CPU_Mode(int appid, short item, int value)
{
    Corvane::Sequence(Corvane::Trace, 3, "Exit_Reduced_CPU_Mode", 0);
    // Zero in reduced_cpu_appid means nobody holds the mode, so appid 0 must be refused first or
    // it would match that.
    if (appid == 0 || appid != wsi_clients.reduced_cpu_appid) return 0;
    int index = Find_Client(appid);
    // A client without a record has no session to restore, but the mode is still ended below.
    if (index >= 0 && DC_Dir)
        DC_Dir->Enable_Session(appid, wsi_clients.client[index].exclusive_vocabs);
    wsi_clients.reduced_cpu_appid = 0;
    if (PAP_Dir) PAP_Dir->Set(item, value);
    Notify_Engine_State(0, 2, 0);
    return 0;
}

int Notify_Exclusive_Vocabs(int appid, int enabled)
{
    // Enabling for the navigator gives state 1, announced as 4; for another client it gives 2,
    // announced as 5.
    int state = enabled == 0 ? 0 : (appid == wsi_clients.navigator_appid ? 1 : 2);
    // An unchanged state ends here, so repeated requests do not notify the group again.
    if (state == wsi_parms.engine_state) return 0;
    wsi_parms.engine_state = state;
    static const unsigned kStates[] = {6, 4, 5};
    Notify_Engine_State(0, kStates[state], 0);
    return 0;
}
