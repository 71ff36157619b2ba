// Audio focus.
#include "focus.h"

#include <climits>
#include <cmath>
#include <string>

#include "deco_clients.h"
#include "deco_ses.h"
#include "logfile.h"
#include "notify.h"
#include "pap_direct.h"
#include "process_clock.h"
#include "server_text.h"
#include "session.h"
#include "smmsgcnv.h"
#include "wsclient.h"
#include "wsconfig.h"
#include "wsi.h"
#include "wsset.h"

// Moves the audio focus between clients, with wsi_clients.focus_appid holding the owner, 0 for
// nobody. A change takes two steps: Remove_Focus takes the focus from the owner, then giveFocus
// hands it to the next client. Between utterances both run at once; during one, Request_Focus only
// notes the client in focus_switch_pending and posts a decoder event, and Switch_Focus completes
// the change later. Posting a release event can itself set off that switch before the call
// returns, so the shared state is looked at again after it.
int focus_switch_pending = 0;

namespace {

void focusSequence(const char* routine) { Corvane::Sequence(Corvane::Trace, 3, routine, 0); }

// The frame of the current utterance the audio has reached: the process
// time in milliseconds since the audio start, in frames, rounded half up.
int currentFrame()
{
    double now = static_cast<double>(process_clock::elapsed_ms());
    Session* session = getGlobalSession();
    double frame = session ? session->msec_per_frame : 0.0;
    // Written as a negation so that a NaN frame length is caught as well as zero and negative
    // ones, before the division.
    if (!(frame > 0)) return 0;
    // With 10 ms frames, 1234 ms since the offset give floor(123.9) = 123 and 1235 ms give
    // floor(124.0) = 124.
    double frames = std::floor((now - wsi_parms.time_offset) / frame + 0.5);
    if (frames < 0) return 0;
    // Converting a double beyond the int range is undefined, so the value is capped before the
    // cast.
    if (frames > 2147483647.0) return INT_MAX;
    return static_cast<int>(frames);
}

bool utteranceInProgress() { return wsi_current.decoding_active != 0; }

// The application name of a client's record; empty when it has none.
std::string applicationOf(int appid)
{
    int index = Find_Client(appid);
    return index < 0 ? std::string() : std::string(wsi_clients.client[index].application);
}

void announce(unsigned state, const std::string& application)
{
    focus_state_group.notify_focus_state(0, state, application.c_str());
}

// Gives the focus to `appid` when it has a client record; otherwise nobody
// gets it: the microphone goes off and the exclusive vocabularies end.
int giveFocus(int appid)
{
    int index = Find_Client(appid);
    if (index < 0) {
        // focus_appid is not written on this path; it stays 0 because the callers have taken the
        // focus from the old owner first.
        Force_Mic_Off(0);
        return Notify_Exclusive_Vocabs(0, 0);
    }
    const WSI_Client& record = wsi_clients.client[index];
    wsi_clients.focus_appid = appid;
    wsi_clients.focus_other = record.slot;
    announce(FOCUS_GAINED, record.application);
    int exclusive = record.exclusive_vocabs;
    if (DC_Dir) DC_Dir->Enable_Session(appid, exclusive);
    return Notify_Exclusive_Vocabs(appid, exclusive);
}

int postEvent(int appid, int flags, int frame)
{
    if (!DC_Dir) return 0;
    return DC_Dir->Event_Notify(Clients.SessId(appid), 0, wsi_current.utterance_number, frame,
                                flags);
}

}  // namespace

int Request_Focus(_SPCH_MSG* message)
{
    focusSequence("Request_Focus");
    int appid = 0;
    SmGetMsgAppid(message, &appid);
    if (wsi_clients.reduced_cpu_appid != 0) Exit_Reduced_CPU_Mode(appid, SM_REDUCED_CPU_MODE, 0);
    int owner = wsi_clients.focus_appid;
    if (owner != 0) {
        if (utteranceInProgress()) {
            int frame = currentFrame();
            wsiHeader(LOG_ENG, 2, "Request focus - queued");
            wsiTrace(LOG_ENG, 2, "    %-24s %s %d %s 0x%x to 0x%x.\n", "Request_Focus: Debug",
                     "Pending switch at", frame, "from app", static_cast<unsigned>(owner),
                     static_cast<unsigned>(appid));
            // Set before the event is posted, because Switch_Focus refuses a client that is not
            // the pending one. There is a single slot, so a later request takes the place of an
            // earlier one.
            focus_switch_pending = appid;
            return postEvent(appid, FOCUS_EVENT_SWITCH, frame);
        }
        Remove_Focus(1);
    }
    // A client served directly must not stay queued, or a later switch would hand it the focus a
    // second time.
    if (focus_switch_pending == appid) focus_switch_pending = 0;
    return giveFocus(appid);
}

void Release_Focus(_SPCH_MSG* message)
{
    focusSequence("Release_Focus");
    int appid = 0;
    SmGetMsgAppid(message, &appid);
    Release_Focus_Of(appid);
}

void Release_Focus_Of(int appid)
{
    // Done even when the client is not the owner: one that gives up while still waiting must not
    // receive the focus afterwards.
    if (focus_switch_pending == appid) focus_switch_pending = 0;
    if (appid == 0 || appid != wsi_clients.focus_appid) return;
    if (wsi_clients.reduced_cpu_appid == appid)
        Exit_Reduced_CPU_Mode(appid, SM_REDUCED_CPU_MODE, 0);
    Remove_Focus(0);
    // A non-zero owner here means the release event already ran the delayed switch, and the new
    // owner keeps the focus.
    if (wsi_clients.focus_appid != 0) return;
    int next = 0;
    if (focus_switch_pending != 0) {
        next = focus_switch_pending;
        focus_switch_pending = 0;
    } else if (wsi_clients.navigator_appid != 0 && wsi_clients.navigator_appid != appid) {
        next = wsi_clients.navigator_appid;
    }
    // The candidate may have lost its client record by now; the focus then goes to nobody, with
    // the microphone off.
    if (next != 0 && Find_Client(next) >= 0) {
        giveFocus(next);
    } else {
        Force_Mic_Off(0);
        Notify_Exclusive_Vocabs(0, 0);
    }
}

void Remove_Focus(int reason)
{
    focusSequence("Remove_Focus");
    int owner = wsi_clients.focus_appid;
    // Without an owner there is nothing to take.
    if (owner == 0) return;
    if (utteranceInProgress()) {
        postEvent(owner, FOCUS_EVENT_RELEASE, currentFrame());
        // The nested switch has already taken the focus from this owner and given it on; going
        // further would clear the new owner's focus.
        if (wsi_clients.focus_appid != owner) {
            wsiTrace(LOG_ENG, 2, "    %-24s %s.\n", "Remove_Focus: Debug",
                     "Release-flush has triggered a delayed focus-switch\n");
            return;
        }
    }
    // Reduced CPU mode is its holder's while it holds the focus: the client
    // that takes the focus over recognises at full CPU.
    if (owner == wsi_clients.reduced_cpu_appid)
        Exit_Reduced_CPU_Mode(owner, SM_REDUCED_CPU_MODE, 0);
    Session* session = getGlobalSession();
    // Saving is stopped only when some save flag is set and the 0x10000000 bit is not.
    if (session && session->save_flags != 0 && !(session->save_flags & 0x10000000)) {
        if (PAP_Dir) PAP_Dir->Stop_Saving();
        if (DC_Dir) DC_Dir->Stop_Saving();
    }
    if (DC_Dir) DC_Dir->Enable_Session(owner, -1);
    wsi_clients.focus_appid = 0;
    wsi_clients.focus_other = -1;
    // The name is looked up by the saved owner, as focus_appid is already 0; an owner without a
    // record is announced with an empty name.
    announce(reason ? FOCUS_TAKEN : FOCUS_RELEASED, applicationOf(owner));
}

int Switch_Focus(int appid)
{
    focusSequence("Switch_Focus");
    // Turns away an event whose client has withdrawn or been replaced in the slot since it was
    // posted.
    if (appid == 0 || appid != focus_switch_pending) return 0;
    wsiTrace(LOG_ENG, 2, "    %-24s %s 0x%x.\n", "Switch_Focus: Debug",
             "Flush audio & switch focus to app", static_cast<unsigned>(appid));
    // Cleared before Remove_Focus, whose release event may call this method again: the nested call
    // then finds nothing pending and returns 0 instead of switching twice.
    focus_switch_pending = 0;
    Remove_Focus(1);
    if (focus_switch_pending == appid) focus_switch_pending = 0;
    giveFocus(appid);
    return 1;
}
