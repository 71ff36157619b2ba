// The decoding half of the decoder facade: the decode state of deco_parms
// through microphone on and off, the next-word request, and the
// synchronisation of client events with audio time.
#include "deco_ctl.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "dec.h"
#include "deco_clients.h"
#include "deco_log.h"
#include "deco_ses.h"
#include "deco_speaker.h"
#include "kadolx_engine_wrapper.h"
#include "logfile.h"
#include "server_reports.h"
#include "server_text.h"
#include "session.h"
#include "spchacom.h"
#include "spchqdpi.h"
#include "tagmap.h"
#include "wsi.h"

namespace {

const char kMsgNotInit[] = "DRQAE0068W: %s %s: Decoded has not been initialized.";
// decode_state goes from kIdle to kDecoding at mic-on and from kDecoding to kStopRequested at
// mic-off. In this part of the decoder it returns to kIdle only through endUtterance, and there
// only when no engine wrapper exists.
const int kIdle = 0;
const int kDecoding = 2;
const int kStopRequested = 3;

void ctlSequence(const char* routine) { Corvane::Sequence(Corvane::Trace, 1, routine, 0); }

void copyRequestId(char* out, size_t size, const char* request_id)
{
    // snprintf cuts an id that is too long for the buffer and still terminates it.
    std::snprintf(out, size, "%s", orEmpty(request_id));
}

void endUtterance()
{
    // With an engine wrapper the end of the utterance is only requested, and decode_state keeps
    // its value here. Without one nobody would answer, so the state goes to idle at once.
    if (kadolxEngineWrapper)
        kadolxEngineWrapper->Send_EOUZ();
    else
        deco_parms.decode_state = kIdle;
}

void postSynch(const char* request_id, int notify_id, int flags)
{
    spch_event_synch_msg(wsi_current.mailbox_slot, request_id, 0, notify_id, flags);
}

const char* haltText(int halt) { return halt ? "Halt" : "Continue"; }
const char* flushText(int flags) { return (flags & DC_EVENT_FLUSH) ? "Flush" : "Firmup"; }
// DC_EVENT_SWITCH is INT32_MIN, the sign bit, so a negative flags value is the test for a focus
// switch wherever events are handled.
const char* switchText(int flags) { return flags < 0 ? " Switch" : ""; }

// Synchronises the queued events that the audio has reached: those of
// earlier utterances and those of this utterance up to `time`.
void checkEvents(int32_t time)
{
    ctlSequence("Check_Events");
    while (DecoEvent* event = deco_parms.event_queue) {
        // The queue is sorted by utterance and time, so the first event not yet reached ends the
        // walk. With utterance 5 at time 120, events (4, 900) and (5, 120) are taken and (5, 121)
        // stays.
        bool reached = event->uttno < deco_parms.uttno ||
                       (event->uttno == deco_parms.uttno && event->time <= time);
        if (!reached) break;
        deco_log(LOG_SRCH, 1, "Event-sync: 0x%x %s %s%s (opts: %x) at %d: %d\n",
                 static_cast<unsigned>(event->notify_id), haltText(event->halt),
                 flushText(event->flags), switchText(event->flags),
                 static_cast<unsigned>(event->flags), event->uttno, event->time);
        // The event leaves the queue before its effects run, so the calls below find a queue that
        // no longer holds it.
        deco_parms.event_queue = event->next;
        int app = DC_Clients::AppId(event->request_id);
        if (event->halt) Clients.Stop(app);
        bool stop = false;
        // A focus switch posts no synchronisation message and goes to the server reports instead.
        // A nonzero answer ends the walk once this event is freed, and the later events stay
        // queued even if the audio has reached them.
        if (event->flags >= 0)
            postSynch(event->request_id, event->notify_id, event->flags);
        else
            stop = serverReports && serverReports->focus_event(app) != 0;
        delete event;
        if (stop) break;
    }
}

}  // namespace

int32_t deco_current_frame()
{
    if (wsi_status.mic_state != 2) return 0;
    Session* session = getGlobalSession();
    // The test below is written as a negation so that a missing session, a zero frame length and a
    // NaN all give frame 0 and none reaches the division.
    double frame_ms = session ? session->msec_per_frame : 0.0;
    if (!(frame_ms > 0)) return 0;
    double now_ms =
        static_cast<double>(Dc_Times::elapsed_ticks()) * Dc_Times::tick_seconds() * 1000.0;
    // Adding 0.5 before truncation rounds to the nearest frame. With 10 ms frames, an offset of
    // 1000 ms and a clock at 1256 ms, 25.6 + 0.5 is cut to frame 26.
    double frames = std::trunc((now_ms - wsi_parms.time_offset) / frame_ms + 0.5);
    // Both limits are applied to the double, because converting a value outside the int range is
    // undefined in C++.
    if (frames < 0) return 0;
    if (frames > 2147483647.0) return INT_MAX;
    return static_cast<int32_t>(frames);
}

int DC_Direct::Start_Decoding(const char* request_id, const char*, const char*, const char*,
                              int utterance)
{
    ctlSequence("DC_Direct Start_Decoding");
    deco_log(LOG_WSI, 1, "!MSG<-WS %s mic-on %d\n", escape_log_controls(request_id).c_str(),
             utterance);
    int32_t old = deco_parms.uttno;
    // An utterance still open is ended first, while uttno still holds its number.
    if (deco_parms.decode_state != kIdle) {
        deco_log(LOG_SRCH, 2, "Mic-on: flush previous uttn %d\n", old);
        endUtterance();
    }
    while (DecoEvent* event = deco_parms.event_queue) {
        // Events of the old utterance and earlier ones are deleted without a synchronisation
        // message. The order of the queue lets the loop stop at the first later one, so events
        // already queued for the coming utterance survive.
        if (event->uttno > old) break;
        deco_log(LOG_ENG, 2, "ORPHAN EVENT: id 0x%x  uttno %d  time %d  halt %d\n",
                 static_cast<unsigned>(event->notify_id), event->uttno, event->time, event->halt);
        deco_parms.event_queue = event->next;
        delete event;
    }
    copyRequestId(deco_parms.session_id, sizeof(deco_parms.session_id), request_id);
    deco_parms.uttno = utterance;
    deco_parms.word_count = 0;
    Session* session = getGlobalSession();
    // The request id and utterance number are stored before this test because the report of the
    // failure uses them. The caller still gets 0 and learns of the failure only through
    // decoding_not_started.
    if (!session || session->decoder_closed) {
        LoggerP->Message(43, kMsgNotInit, LOG_ARG_TEXT, SessionLog::getLogId(sessionState),
                         LOG_ARG_TEXT, "DC_Direct::Start_Decoding", 0);
        deco_log(LOG_ENG, 1, ">>> Ignoring Start_Decoding as not init'd ?\n");
        if (serverReports)
            serverReports->decoding_not_started(deco_parms.session_id, deco_parms.uttno, -1);
        return 0;
    }
    deco_parms.decode_state = kDecoding;
    if (dc_timP) dc_timP->dc_times(0, 0);
    LoggerP->Flush();
    BargeIn = 0;
    return 0;
}

int DC_Direct::Stop_Decoding(const char* request_id)
{
    ctlSequence("DC_Direct Stop_Decoding");
    // Only a running decode changes to stop requested; mic-off while idle leaves the state idle.
    // The utterance itself is ended by a later flushing event or by the next mic-on.
    if (deco_parms.decode_state == kDecoding) deco_parms.decode_state = kStopRequested;
    // With a null request id the id of the last request stays in force and is the one logged.
    if (request_id) copyRequestId(deco_parms.session_id, sizeof(deco_parms.session_id), request_id);
    deco_log(LOG_WSI, 1, "!MSG<-WS %s mic-off\n",
             escape_log_controls(deco_parms.session_id).c_str());
    return 0;
}

int DC_Direct::Recognize_Word(const char* request_id)
{
    ctlSequence("DC_Direct Recognize_Word");
    deco_log(LOG_WSI, 1, "!MSG<-WS %s next\n", escape_log_controls(request_id).c_str());
    // The client's halt is lifted even when nothing can be decoded now. The engine is started only
    // if the table lets decoding go on and an utterance is open, which includes one whose stop was
    // requested.
    int go = Clients.Run(DC_Clients::AppId(request_id));
    if (go && deco_parms.decode_state != kIdle && kadolxEngineWrapper)
        kadolxEngineWrapper->Start_Decode();
    return 0;
}

int DC_Direct::Event_Notify(const char* request_id, int notify_id, int utterance, int time,
                            int flags)
{
    ctlSequence("DC_Direct Event_Notify");
    // Halting is the default and DC_EVENT_HALT outweighs DC_EVENT_NO_HALT: flags 0 halt, 0x2 does
    // not, and 0x3 halts again.
    int halt = (!(flags & DC_EVENT_NO_HALT) || (flags & DC_EVENT_HALT)) ? 1 : 0;
    // The audio of an earlier utterance, or of the current one when idle, is already past. Such an
    // event is answered at once, and the queue is not looked at.
    bool immediate = utterance < deco_parms.uttno ||
                     (utterance == deco_parms.uttno && deco_parms.decode_state == kIdle);
    if (immediate) {
        deco_log(LOG_SRCH, 1, "Event-Notify: 0x%x (%x) at %d: %d ... immediate synch\n",
                 static_cast<unsigned>(notify_id), static_cast<unsigned>(flags), utterance, time);
        if (halt) Clients.Stop(DC_Clients::AppId(request_id));
    } else if ((flags & DC_EVENT_DEFERRABLE) && !(flags & DC_EVENT_FLUSH)) {
        DecoEvent* event = new DecoEvent();
        copyRequestId(event->request_id, sizeof(event->request_id), request_id);
        event->notify_id = notify_id;
        event->uttno = utterance;
        // Outside decoding the time is replaced by the largest value, which sorts the event behind
        // the timed events of its utterance.
        event->time = deco_parms.decode_state == kDecoding ? time : DC_EVENT_TIME_NONE;
        event->halt = halt;
        event->flags = flags;
        // Ordered by utterance and time; equal keys keep their arrival order.
        DecoEvent** at = &deco_parms.event_queue;
        // The walk passes equal keys, so a new (5, 100) put into (5, 100), (5, 200) lands between
        // them. Working on the address of the link makes insertion at the head, middle and end the
        // same step.
        while (*at && !((*at)->uttno > event->uttno ||
                        ((*at)->uttno == event->uttno && (*at)->time > event->time)))
            at = &(*at)->next;
        event->next = *at;
        *at = event;
        deco_log(LOG_SRCH, 1, "Event-notify: 0x%x %s %s%s (opts: %x) at %d: %d ... queued\n",
                 static_cast<unsigned>(notify_id), haltText(halt), flushText(flags),
                 switchText(flags), static_cast<unsigned>(flags), utterance, event->time);
        // No message is posted yet; checkEvents posts it when the event is taken from the queue.
        return 0;
    } else {
        deco_log(LOG_SRCH, 1, "Event-Notify: 0x%x (%x) at %d: %d ... flush\n",
                 static_cast<unsigned>(notify_id), static_cast<unsigned>(flags), utterance, time);
        int32_t now = deco_current_frame();
        // The time is limited to the current frame so that checkEvents does not release queued
        // events the audio has not reached. With the microphone off the current frame is 0.
        if (time > now) {
            deco_log(LOG_ENG, 1,
                     "WARNING:  An event cannot flush into the future, id 0x%x  uttno %d  time %d"
                     "  current time %d\n",
                     static_cast<unsigned>(notify_id), utterance, time, now);
            time = now;
        }
        // After mic-off a flush also closes the utterance. While decoding is still running it
        // stays open.
        if (deco_parms.decode_state == kStopRequested) {
            deco_log(LOG_SRCH, 2, "\t... firming up at flush ... eou\n");
            endUtterance();
        } else {
            deco_log(LOG_SRCH, 2, "\t... firming up at flush ...\n");
        }
        // The client is halted before the queue is worked off, and this event's own message
        // follows last, so messages for events queued up to this time go out before it.
        if (halt) Clients.Stop(DC_Clients::AppId(request_id));
        checkEvents(time);
    }
    if (flags >= 0) postSynch(request_id, notify_id, flags);
    return 0;
}

int DC_Direct::Halt_Recognizer(int appid)
{
    ctlSequence("DC_Direct Halt_Recognizer");
    deco_log(LOG_WSI, 1, "!MSG<-WS 0x%x halt-recognizer\n", static_cast<unsigned>(appid));
    return 0;
}

int DC_Direct::Change_Context(int, const char*, int, int, int, const char**)
{
    ctlSequence("DC_Direct Change_Context");
    return 0;
}

int DC_Direct::Stop_Saving()
{
    ctlSequence("DC_Direct Stop_Saving");
    Tag_Setter.Close_File();
    // Utterance numbers taken from a tag lie between 0 and 65535, so -1 matches none and
    // Query_Alternates then reads the tag file instead of this map.
    Tag_Setter.open_utterance = -1;
    return 0;
}

int DC_Direct::Query_Nbest_Depth(int*)
{
    ctlSequence("DC_Direct Query_Nbest_Depth");
    return 0;
}

int DC_Direct::Set_Nbest_Depth(int)
{
    ctlSequence("DC_Direct Set_Nbest_Depth");
    return 0;
}

namespace {
namespace deco_alternates {

// Words of one alternates query.
const int kQueryWords = 10;

// The utterance is in the upper 16 bits and the word in the lower 16: tag 0x00030005 is word 5 of
// utterance 3. The unsigned shift keeps a set top bit from giving a negative utterance.
int utteranceOf(int tag) { return (int)((unsigned)tag >> 16); }
int wordOf(int tag) { return tag & 0xFFFF; }

// The end frame of the word or, when it has none above 0, of the nearest
// earlier word that has; false when there is none.
bool lastEnd(TagMap& map, int word, int first, int& end)
{
    // If word 7 has end 0 and word 6 ends at frame 240, the result is 240. The search does not go
    // below `first`, the first word of the query.
    for (int w = word; w >= first; --w) {
        int from = 0, to = 0;
        if (map.Get_Range(w, from, to) == 0 && to > 0) {
            end = to;
            return true;
        }
    }
    return false;
}

}  // namespace deco_alternates
}  // namespace

int DC_Direct::Query_Alternates(int count, int* tags, int* phrase_count, int** indices,
                                int* word_count, _SM_WORD** words)
{
    using namespace deco_alternates;
    ctlSequence("DC_Direct Query_Alternates");
    // The results are cleared first, so each early return below leaves an empty answer. The return
    // value is 0 in those cases too, and callers must look at the phrase count.
    if (phrase_count) *phrase_count = 0;
    if (indices) *indices = nullptr;
    if (word_count) *word_count = 0;
    if (words) *words = nullptr;
    if (count <= 0 || !tags || tags[0] == -1) return 0;
    Session* session = getGlobalSession();
    int utterance = utteranceOf(tags[0]);
    int first = wordOf(tags[0]);

    TagMap local;
    TagMap* map = &Tag_Setter;
    // The utterance still open is looked up in the live map, any other in its tag file. `local` is
    // declared outside this block because `map` may point to it until the end of the query.
    if (Tag_Setter.open_utterance != utterance) {
        const char* path = session ? session->Recognition("tag", utterance, nullptr) : nullptr;
        if (!path || local.Open_For_Query(path, 0) != 0) return 0;
        map = &local;
    }
    // Without a speaker record the window is the words' own.
    int fuzz = session && session->speaker_record ? session->speaker_record->altword_fuzziness : 0;

    int firstFrom = 0, firstTo = 0;
    if (map->Get_Range(first, firstFrom, firstTo) != 0) return 0;
    long long windowStart = (long long)firstFrom - fuzz;
    int previousFrom = 0, previousTo = 0;
    // The window may not reach back to the start of the previous word. With a start of 100 and a
    // fuzziness of 20 it opens at 80; if the previous word starts at 85, it opens at 86.
    if (first > 1 && map->Get_Range(first - 1, previousFrom, previousTo) == 0 &&
        windowStart <= previousFrom)
        windowStart = (long long)previousFrom + 1;

    int accepted = 1;
    // Tags count as long as they do not descend, stay in one utterance and lie within ten word
    // numbers. From words 5, 6, 6, 15 the first three are taken, since 15 is above 5 + 9.
    while (accepted < count && accepted < kQueryWords && tags[accepted] >= tags[accepted - 1] &&
           utteranceOf(tags[accepted]) == utterance && wordOf(tags[accepted]) <= first + 9)
        ++accepted;
    int last = wordOf(tags[accepted - 1]);
    if (accepted < count)
        deco_log(LOG_NBST, 1, "Query_Alts: using only first %d of %d tags ( %X .. %X )\n", accepted,
                 count, static_cast<unsigned>(tags[0]), static_cast<unsigned>(tags[accepted - 1]));

    int end = 0;
    if (!lastEnd(*map, last, first, end)) return 0;
    long long windowEnd = (long long)end + fuzz;
    int nextFrom = 0, nextTo = 0;
    // The window closes before the next word starts: an end of 200 with fuzziness 20 gives 220,
    // cut to 209 if the next word starts at 210. A next word starting at or before the end does
    // not narrow it.
    if (last < TAG_NUMBER_MAX && map->Get_Range(last + 1, nextFrom, nextTo) == 0 &&
        nextFrom > end && windowEnd >= nextFrom)
        windowEnd = (long long)nextFrom - 1;

    const char* altPath = session ? session->Recognition("alt", utterance, nullptr) : nullptr;
    if (!altPath) return 0;
    // The sums are made in 64 bits and limited to the int range only here, so a large fuzziness
    // cannot overflow.
    auto bounded = [](long long v) {
        return (int)(v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : v);
    };
    // Two frame ranges are passed, one around the start of the first word and one around the end
    // of the last. Their inner limits are not cut by the neighbouring words.
    alternates.Get_List(altPath, bounded(windowStart), bounded((long long)firstFrom + fuzz),
                        bounded((long long)end - fuzz), bounded(windowEnd), map, accepted, tags,
                        phrase_count, indices, word_count, words);
    return 0;
}
