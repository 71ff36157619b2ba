// Result and event delivery: the result, completion, failure and event
// synchronisation reports of WSI_Direct (wsi_direct.h) and its reports of
// the audio side.
#include "wsi_direct.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "corvane.h"
#include "logfile.h"
#include "notify.h"
#include "pap_direct.h"
#include "server_text.h"
#include "session.h"
#include "smmsgcnv.h"
#include "spchqdpi.h"
#include "wsclient.h"
#include "wsi.h"
#include "wsutil.h"

// Turns what the decoder and audio sides report into messages and notifications for clients. A
// result passes from Recognize_Event_Reply through checkResult to sendResult, which converts its
// times in place and picks one message form; the reply routines then repack the event words into
// the parallel arrays the message builders take. Reports about an utterance first match their
// request id with CheckReplyId, which decides whether the client is told, while audio reports go
// straight to the notify functions. The shared state is wsi_current, wsi_parms, wsi_status and
// sessionState, and several reports update it even when no client can be told.
WSI_Direct WSI_Dir;

namespace {

const char kEventReplyRoutine[] = "WSI_Direct::Recognize_Event_Reply";

// Logs under the name of Recognize_Event_Reply whoever calls it, so it suits only the checks of
// that routine.
void invalid(const char* what)
{
    LoggerP->Message(3, kMsgInvalid, LOG_ARG_TEXT, wsiLogId(), LOG_ARG_TEXT, kEventReplyRoutine,
                     LOG_ARG_TEXT, what, 0);
}

// What a result must hold before anything of it is read beyond its counts:
// the name of the first thing wrong, or null.
const char* checkResult(int phrase_count, int word_count, const WSI_Result& r)
{
    if (phrase_count < 1) return "phrases";
    if (word_count < 1) return "words";
    if (!r.words || word_count > r.word_entries) return "words";
    if (!r.scores || phrase_count > r.score_entries) return "scores";
    if (!r.vocabs || phrase_count > r.vocab_entries) return "vocabs";
    // There is one boundary more than there are phrases, hence >= where the other arrays use >.
    // Three phrases over seven words may have boundaries 0, 3, 5, 7: phrase k runs from
    // boundaries[k] up to, but not including, boundaries[k + 1].
    if (!r.boundaries || phrase_count >= r.boundary_entries) return "boundaries";
    // Parses and texts are optional: a null array passes, but one that is present must cover all
    // phrases.
    if ((r.parses && phrase_count > r.parse_entries) || (r.texts && phrase_count > r.text_entries))
        return "strings";
    if (r.boundaries[0] != 0) return "boundaries";
    // Every phrase holds a word, and the last ends within the words.
    for (int k = 0; k < phrase_count; ++k)
        if (r.boundaries[k + 1] <= r.boundaries[k] || r.boundaries[k + 1] > word_count)
            return "boundaries";
    return nullptr;
}

// The 32-bit value the bridge keeps in a word's annotation field.
int32_t annotationValue(const _SM_EVENT_WORD& word)
{
    // The field is a pointer that holds a number and must not be dereferenced. The step through
    // intptr_t is needed because a 64-bit pointer cannot be cast directly to a 32-bit integer;
    // only the low 32 bits are kept.
    return static_cast<int32_t>(reinterpret_cast<intptr_t>(word.annotation));
}

// An event word as the word record of the word, text and phrase messages.
_SM_WORD wordRecord(const _SM_EVENT_WORD& word)
{
    // The braces zero whatever members are not set below. The record's text comes from the event
    // word's vocab member.
    _SM_WORD record{};
    record.tag = word.tag;
    record.value = word.value;
    record.score = word.score;
    record.spelling = word.spelling;
    record.text = word.vocab;
    return record;
}

// An array of the word and text replies: kept for the process, grown to
// n + n / 8 + 10 entries when a call needs more than it holds, never shrunk.
template <typename T>
T* grown(std::vector<T>& array, int n)
{
    // The spare room saves a resize when the next reply is slightly longer: 100 words give 100 +
    // 12 + 10 = 122 entries. A resize may move the array, so a pointer from an earlier call must
    // not be used after a later one on the same vector.
    size_t need = static_cast<size_t>(n);
    if (array.size() < need) array.resize(need + need / 8 + 10);
    return array.data();
}

// The arrays of one reply's words, filled from event words.
struct WordArrays {
    _SM_WORD* words;
    uint32_t* starts;
    uint32_t* ends;
    const char** soundslike;  // may be null
    int32_t* annotations;     // may be null
};

// The target arrays must already hold count entries, as nothing is checked here. A count of 0
// writes nothing, which is the case for the alternates of a result with a single phrase.
void convert(const _SM_EVENT_WORD* from, int count, const WordArrays& to)
{
    for (int i = 0; i < count; ++i) {
        to.words[i] = wordRecord(from[i]);
        to.starts[i] = from[i].start_time;
        to.ends[i] = from[i].end_time;
        if (to.soundslike) to.soundslike[i] = from[i].soundslike;
        if (to.annotations) to.annotations[i] = annotationValue(from[i]);
    }
}

// While a result is sent, the session in force is that of its client: its
// frame period turns the word times into milliseconds and its language
// heads the messages, whichever client was served last (another client of
// its session, or a database client with a session of its own).  The
// session in force before is put back.
class ResultSession {
public:
    ResultSession() : saved_(sessionState)
    {
        // If the client is not found or has no session of its own, the session in force simply
        // stays.
        int index = Find_Client(wsi_current.current_appid);
        Connection* connection = index >= 0 ? wsi_clients.client[index].connection : nullptr;
        if (connection && connection->session) sessionState = connection->session;
    }
    ~ResultSession() { sessionState = saved_; }
    // A copy would put the saved session back a second time, possibly over one set since.
    ResultSession(const ResultSession&) = delete;
    ResultSession& operator=(const ResultSession&) = delete;

private:
    SessionLog* saved_;
};

// The result in the messages its client asked for; -1 for a result type
// there is none of.
int sendResult(int type, int phrase_count, int word_count, int value, const WSI_Result& result,
               int result_mode)
{
    // Must come before ExportEventTimes, which needs the client's session for its frame period.
    // The destructor restores the old session on the failing return as well.
    ResultSession session;
    ExportEventTimes(result.words, word_count);
    int slot = wsi_current.current_slot;
    // In this mode the type is not looked at, so a type without a message of its own fails only
    // for the other clients.
    if (result_mode == 1) {
        spch_recognized_event(slot, value, phrase_count, word_count, result.scores, result.vocabs,
                              result.boundaries, result.words, result.parses, result.texts);
    } else if (type == WSI_RESULT_WORD) {
        WSI_Dir.Recognize_Word_Reply(word_count, result.words);
    } else if (type == WSI_RESULT_PHRASE || type == WSI_RESULT_PHRASE_NBEST) {
        WSI_Dir.Recognize_Phrase_Reply(phrase_count, word_count, value, result);
    } else if (type == WSI_RESULT_TEXT) {
        // Only the first phrase is sent as text: boundaries[1] is its word count, because
        // boundaries[0] is 0.
        WSI_Dir.Recognize_Text_Reply(result.boundaries[1], value, result.words);
    } else {
        return -1;
    }
    return 0;
}

// A time of the audio side on the clients' scale.
unsigned exported(double milliseconds) { return ExportedMilliseconds(milliseconds); }

}  // namespace

int WSI_Direct::Recognize_Event_Reply(const char* request_id, int type, int phrase_count,
                                      int word_count, int value, const WSI_Result& result)
{
    Corvane::Sequence(Corvane::Trace, 3, kEventReplyRoutine, 0);
    int result_mode = 0;
    if (!CheckReplyId(request_id, 0, &result_mode)) {
        RestoreReplyId();
        return 0;
    }
    // The check has to precede sendResult, which rewrites the times of word_count words and
    // indexes the boundaries without testing them again.
    if (const char* wrong = checkResult(phrase_count, word_count, result)) {
        invalid(wrong);
        RestoreReplyId();
        return -1;
    }
    if (sendResult(type, phrase_count, word_count, value, result, result_mode) != 0) {
        invalid("vtype");
        RestoreReplyId();
        return -1;
    }
    // A word result marks the pending next-word request as done but leaves it pending; a phrase
    // result also ends it. Text results touch neither flag.
    if (type != WSI_RESULT_TEXT && wsi_current.next_word_pending) {
        wsi_current.next_word_done = 1;
        if (type == WSI_RESULT_PHRASE || type == WSI_RESULT_PHRASE_NBEST)
            wsi_current.next_word_pending = 0;
    }
    RestoreReplyId();
    return 0;
}

// Splits the result into the best phrase and its alternates, relying on checkResult having passed.
// With boundaries 0, 3, 5, 7 and seven words, best is 3, alternates is 2 and alternate_words is 4.
int WSI_Direct::Recognize_Phrase_Reply(int phrase_count, int word_count, int value,
                                       const WSI_Result& result)
{
    const _SM_EVENT_WORD* words = result.words;
    int best = result.boundaries[1];
    int alternates = phrase_count - 1;
    int alternate_words = word_count - best;

    std::vector<_SM_WORD> records(static_cast<size_t>(word_count));
    // One buffer serves both times: for seven words the starts take entries 0 to 6 and the ends 7
    // to 13.
    std::vector<uint32_t> times(2 * static_cast<size_t>(word_count));
    std::vector<int32_t> annotations(static_cast<size_t>(word_count));
    std::vector<const char*> soundslike(static_cast<size_t>(best));
    uint32_t* starts = times.data();
    uint32_t* ends = times.data() + word_count;
    convert(words, best, {records.data(), starts, ends, soundslike.data(), annotations.data()});
    convert(
        words + best, alternate_words,
        {records.data() + best, starts + best, ends + best, nullptr, annotations.data() + best});

    // The alternates' boundaries are counted from the first alternate word: 3, 5, 7 less best (3)
    // become 0, 2, 4. The extra entry is the closing boundary, so a result without alternates
    // still has the single entry 0.
    std::vector<int32_t> shifted(static_cast<size_t>(alternates) + 1);
    std::vector<int16_t> scores(static_cast<size_t>(alternates));
    for (int j = 0; j <= alternates; ++j)
        shifted[j] = result.boundaries[j + 1] - best;
    for (int j = 0; j < alternates; ++j)
        scores[j] = static_cast<int16_t>(result.scores[j + 1]);

    return spch_recognized_phrase(
        wsi_current.current_slot, 0, best, records.data(), static_cast<short>(result.scores[0]),
        value, result.vocabs[0], ends, starts, soundslike.data(), annotations.data(), alternates,
        shifted.data(), alternate_words, records.data() + best, result.vocabs + 1, starts + best,
        ends + best, annotations.data() + best, scores.data());
}

// The first word is the recognized one and the rest follow as a separate array: three words give
// word 0 and two more from index 1, a single word gives a null array. The static arrays are shared
// by successive calls, so calls must not overlap.
int WSI_Direct::Recognize_Word_Reply(int word_count, const _SM_EVENT_WORD* words)
{
    static std::vector<_SM_WORD> records;
    static std::vector<uint32_t> starts;
    static std::vector<uint32_t> ends;
    if (word_count < 1 || !words) return 0;
    WordArrays to{grown(records, word_count), grown(starts, word_count), grown(ends, word_count),
                  nullptr, nullptr};
    convert(words, word_count, to);
    return spch_recognized_word(wsi_current.current_slot, 0, &to.words[0], word_count - 1,
                                word_count > 1 ? to.words + 1 : nullptr, to.ends[0], to.starts[0],
                                words[0].soundslike);
}

// Unlike the word reply, a count of 0 is still sent, as an empty text; only a negative count or
// missing words send nothing.
int WSI_Direct::Recognize_Text_Reply(int word_count, int value, const _SM_EVENT_WORD* words)
{
    static std::vector<_SM_WORD> records;
    static std::vector<uint32_t> starts;
    static std::vector<uint32_t> ends;
    static std::vector<const char*> soundslike;
    if (word_count < 0 || (word_count > 0 && !words)) return 0;
    WordArrays to{grown(records, word_count), grown(starts, word_count), grown(ends, word_count),
                  grown(soundslike, word_count), nullptr};
    convert(words, word_count, to);
    return spch_recognized_text(wsi_current.current_slot, 0, word_count, to.words, 0, nullptr,
                                value, to.ends, to.starts, to.soundslike);
}

int WSI_Direct::Decoding_Completed(const char* request_id, int utterance)
{
    Corvane::Sequence(Corvane::Trace, 3, "WSI_Direct::Decoding_Completed", 0);
    if (CheckReplyId(request_id, 0, nullptr))
        spch_utterance_completed(wsi_current.current_slot, 0, utterance);
    // Counted down even when the client is gone, since decoding_active would otherwise stay set
    // and block the focus switch that wsi_dispatch.cpp allows only when it is 0. With two decodes
    // pending, the first completion leaves it set and the second clears it.
    if (wsi_current.pending_decodes > 0) --wsi_current.pending_decodes;
    if (wsi_current.pending_decodes == 0) wsi_current.decoding_active = 0;
    if (wsi_status.decoder_open == 1) wsi_current.next_word_pending = 0;
    return 0;
}

int WSI_Direct::Decoding_Failed(const char* request_id, int, int)
{
    Corvane::Sequence(Corvane::Trace, 3, "WSI_Direct::Decoding_Failed", 0);
    int accepted = CheckReplyId(request_id, 1, nullptr);
    // Stays 0 when there is no audio side to report where it stopped.
    unsigned position = 0;
    if (PAP_Dir) PAP_Dir->Stop_Processing(&position);
    wsi_parms.stop_position = position;
    wsi_status.mic_state = 0;
    wsi_current.decoding_active = 0;
    wsi_current.next_word_pending = 0;
    if (wsi_current.pending_decodes > 0) --wsi_current.pending_decodes;
    // The state above is reset whether or not the client can be told; only the messages depend on
    // it.
    if (accepted) {
        spch_report_engine_error(wsi_current.current_slot, SM_RC_BAD_DECO, 1, 1);
        Notify_Mic_State(0, 1);
    }
    // The files go when the utterance's client asked for that.
    int session = 0, appid = 0;
    short synch = 0;
    const int client =
        ParseRequestId(request_id, &session, &appid, &synch) ? Find_Client(appid) : -1;
    // A client that can no longer be found gives -1, and the files are then kept.
    if (client >= 0 && wsi_clients.client[client].save_all == 0 && wsi_current.utterance_number > 0)
        Erase_Recognition_Files(wsi_current.utterance_number);
    return 0;
}

// The audio side's reports (engine/audio).

int WSI_Direct::Speech_State(int state, unsigned time)
{
    // Drops repeated states. From the values the WSI constructor sets, a first
    // SM_STATE_SPEECH_PENDING is dropped as already in force, while SM_STATE_SPEECH passes.
    if (state == wsi_parms.speech_start_pending || state == wsi_parms.speech_state ||
        state == wsi_parms.last_speech_event)
        return 0;
    unsigned when = exported(static_cast<double>(time));
    char command[64];
    if (state == SM_STATE_SPEECH || state == SM_STATE_NO_SPEECH) {
        wsi_parms.speech_state = state;
        std::snprintf(command, sizeof(command),
                      state == SM_STATE_SPEECH ? "SD:Speech_Start=%u" : "SD:Speech_Stop=%u", when);
        // The length includes the terminating null: "SD:Speech_Start=1500" has 20 characters and
        // is passed as 21.
        if (PAP_Dir)
            PAP_Dir->Set_Audio_Source(static_cast<short>(std::strlen(command) + 1), command);
    }
    Notify_Engine_State(0, static_cast<unsigned>(state), when);
    if (state == SM_STATE_SPEECH_PENDING) {
        // Arms the extra notice below and returns without touching last_speech_event, so the last
        // start or stop is still remembered.
        wsi_parms.speech_start_pending = SM_STATE_SPEECH_PENDING;
        return 0;
    }
    wsi_parms.last_speech_event = state;
    // Only the first speech after a pending state also reports SM_STATE_SPEECH_ARRIVED. A later
    // stop and start without a new pending state in between sends the plain speech notice alone.
    if (state == SM_STATE_SPEECH && wsi_parms.speech_start_pending == SM_STATE_SPEECH_PENDING) {
        wsi_parms.speech_start_pending = SM_STATE_SPEECH_ARRIVED;
        Notify_Engine_State(0, SM_STATE_SPEECH_ARRIVED, when);
    }
    return 0;
}

int WSI_Direct::Audio_Level(short level, unsigned time)
{
    // The level's time is in frames and needs the frame period of the session in force: frame 150
    // at 10 ms is 1500 ms before export. Without a session the period is 0, and so is the time.
    const Session* session = static_cast<const Session*>(sessionState);
    double frame = session ? session->msec_per_frame : 0.0;
    Notify_Audio_Level(0, level, exported(time * frame));
    return 0;
}

// Only tells the clients; wsi_status.mic_state is not changed here.
int WSI_Direct::Mic_State(int state)
{
    Notify_Mic_State(0, static_cast<unsigned>(state));
    return 0;
}

int WSI_Direct::Audio_Echo(int value, short* samples)
{
    Notify_Audio_Echo(value, samples);
    return 0;
}

int WSI_Direct::Phonetics(int value, short* first, short* second, short* third, short* fourth)
{
    Notify_Phonetics(value, first, second, third, fourth);
    return 0;
}

// The message comes from the engine itself and its table row has no guard, so the client is found
// by the request id it carries, not by a sender. Without an id it is dropped; an event id or
// options that cannot be read stay 0.
int Answer_DC_Event_Synch(WS_Call& call)
{
    _SPCH_MSG* message = call.message;
    const char* request_id = nullptr;
    int event_id = 0;
    int options = 0;
    if (SmGetSessionId(message, &request_id) != 0 || !request_id) return 0;
    SmGetEventId(message, &event_id);
    SmGetOptions(message, &options);
    return WSI_Dir.Event_Synch(request_id, event_id, options);
}

int WSI_Direct::Event_Synch(const char* request_id, int event_id, int options)
{
    if (CheckReplyId(request_id, 0, nullptr))
        spch_event_synch(wsi_current.current_slot, 0, event_id, options);
    return 0;
}
