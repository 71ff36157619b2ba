/*
 * Opens, shares and closes the decoder session, loads its pronunciation pools, and reads and sets
 * decoder parameters. A new session goes through Initialize, which has InitTask read the task
 * files and start the engine, and is marked open only after that succeeds; later clients merely
 * join the client table. Closing works for one client, removing its vocabularies and table entry,
 * or for the whole session through Clean_Up. The state is spread over the global session, whose
 * decoder_closed tells whether it is open, and the process-wide deco_parms, Vocab_List and
 * Clients. Query and Set share one table of parameters.
 */
#include "deco_ses.h"

#include <cstdio>
#include <cstring>

#include "bsfcloud.h"
#include "dc_vocab.h"
#include "dc_vocab_list.h"
#include "dec.h"
#include "deco_clients.h"
#include "deco_ctl.h"
#include "deco_log.h"
#include "deco_speaker.h"
#include "kadolx_engine_wrapper.h"
#include "logfile.h"
#include "resolve.h"
#include "server_reports.h"
#include "server_text.h"
#include "session.h"
#include "session_pile.h"
#include "sysvars.h"
#include "wsi.h"

namespace {

DC_Direct decoder;

const char kMsgPackage[] = "DRQAE0079W: %s %s: Failed to initialize Kado package.";
const char kInitTask[] = "DC_Direct::InitTask";

void sesSequence(const char* routine) { Corvane::Sequence(Corvane::Trace, 1, routine, 0); }

void initOpenFailure(const char* path)
{
    LoggerP->Message(4, kMsgOpen, LOG_ARG_TEXT, SessionLog::getLogId(sessionState), LOG_ARG_TEXT,
                     kInitTask, LOG_ARG_TEXT, escape_log_controls(path).c_str(), 0);
}

}  // namespace

// Callers reach the decoder through this pointer to the one static instance.
DC_Direct* DC_Dir = &decoder;

Session* Decoder_Session_In_Force()
{
    Session* current = getGlobalSession();
    // The current session is preferred if its decoder is open; otherwise the first open one in the
    // pile is taken. Null means that no decoder session is open at all.
    if (current && !current->decoder_closed) return current;
    for (int i = 0; i < sessionPile.count(); ++i) {
        Session* session = sessionPile.get(i);
        if (session && !session->decoder_closed) return session;
    }
    return nullptr;
}

int DC_Direct::Initialize(const char* request_id, int share, int options)
{
    sesSequence("DC_Direct Initialize");
    int app = DC_Clients::AppId(request_id);
    if (LoggerP->IsOn(LOG_ENG, 1)) {
        deco_log(LOG_ENG, 1, "\n");
        deco_header(LOG_ENG, 1,
                    share == 0 ? "DC: New Session"
                               : (share > 0 ? "DC: Shared Session" : "DC: Recycled Session"));
        deco_log(LOG_ENG, 1, "    %-24s %s\n", "Session-Id",
                 escape_log_controls(request_id).c_str());
    }
    Session* session = getGlobalSession();
    // Any nonzero share value joins; its sign only changes the heading in the log. Joining loads
    // nothing and adds the client to the table, so the result is 0 or the table's 94.
    if (share != 0) {
        // The joining client's own session may be one no decoder session
        // was opened in (another user's): it shares the one in force.
        if (!Decoder_Session_In_Force()) {
            deco_log(LOG_ENG, 1, " >>> Not inited!\n");
            return -1;
        }
        return Clients.Add(app, options & 0xff);
    }
    if (!session) return -1;
    if (!session->decoder_closed) {
        deco_log(LOG_ENG, 1, " >>> Already inited!\n");
        return -1;
    }
    // A language loaded beside the decoder session in force: when it
    // cannot be initialised, that session stays as it was.
    const bool beside = Decoder_Session_In_Force() != nullptr;
    // These values are overwritten before InitTask runs, so they are copied here to be put back if
    // loading fails beside an open session.
    const int32_t uttno = deco_parms.uttno;
    const int32_t rejection = deco_parms.rejection_threshold;
    char session_id[sizeof(deco_parms.session_id)];
    copyText(session_id, sizeof(session_id), deco_parms.session_id);
    deco_parms.uttno = 0;
    deco_parms.rejection_threshold = 50;
    if (dc_timP) dc_timP->dc_times(1, 0);
    copyText(deco_parms.session_id, sizeof(deco_parms.session_id), request_id);
    deco_log(LOG_ENG, 1, "    %-24s %s/%s\n", "Session-Prefix",
             escape_log_controls(session->session_dir).c_str(),
             escape_log_controls(session->file_prefix).c_str());
    if (InitTask(!(options & 0x1000)) != 0) {
        // Ending it would end the vocabularies and the audio alerts of the
        // session in force, of every client.
        if (beside) {
            deco_parms.uttno = uttno;
            deco_parms.rejection_threshold = rejection;
            copyText(deco_parms.session_id, sizeof(deco_parms.session_id), session_id);
        } else {
            // No other session is open here, so the full clean-up can drop what the failed start
            // left behind. As decoder_closed is still set, it skips the queued events and the time
            // report.
            Clean_Up();
        }
        return -1;
    }
    deco_parms.decode_state = 0;
    // The session is marked open only after the engine has started, so Decoder_Session_In_Force
    // cannot return one that is half initialised.
    session->decoder_closed = 0;
    // A session with no audio set is opened without an entry in the client table.
    if (session->audio && *session->audio && Clients.Add(app, options & 0xff) != 0) return -1;
    session->attention_vocab = -1;
    session->attention_optional = 1;
    return 0;
}

int DC_Direct::InitTask(int)
{
    Session* session = getGlobalSession();
    if (!session) return -1;
    char task_file[4097];
    char enroll_file[4097];
    // A task directory /t and a task id en give /t/en.tid. The enrolment file is formed the same
    // way from the user directory with the ending .eid.
    std::snprintf(task_file, sizeof(task_file), "%s/%s.tid", orEmpty(session->task_dir),
                  orEmpty(session->taskid));
    std::snprintf(enroll_file, sizeof(enroll_file), "%s/%s.eid", orEmpty(session->user_dir),
                  orEmpty(session->enrollid));
    deco_log(LOG_ENG, 1, "    %-24s %s\n", "User-Id", escape_log_controls(session->userid).c_str());
    deco_log(LOG_ENG, 1, "    %-24s %s\n", "Enroll-Id",
             escape_log_controls(session->enrollid).c_str());
    deco_log(LOG_ENG, 1, "    %-24s %s\n", "Task-Id", escape_log_controls(session->taskid).c_str());

    Resolve task("TaskID-File", 3, 0);
    if (task.open(task_file, 0, nullptr) != 0) {
        initOpenFailure(task_file);
        return -1;
    }
    // Nothing is read from the enrolment file here; it only has to open, and initialisation fails
    // if it does not.
    Resolve enrollment("EID-File", 1, 0);
    if (enrollment.open(enroll_file, 0, nullptr) != 0) {
        initOpenFailure(enroll_file);
        return -1;
    }
    int adapted = 0;
    task.SetStanza("Info");
    task.Parameter("Adapted-Model", adapted, 0, -2147483647, 2147483647, 0);
    // A nonzero Adapted-Model makes the task id the name of the adapted model; otherwise the
    // engine gets a null pointer.
    const char* adapted_model = adapted ? session->taskid : nullptr;
    if (!session->language || !*session->language) {
        // Every session opened for recognition names its language.
        LoggerP->Error("%s: the session has no language", kInitTask);
        return -1;
    }
    task.SetStanza("Files");
    char package[4097];
    char parameters[4097];
    char garbage[4097];
    const char* value = task.File("Kado-Package", 1);
    // A task file that names no package falls back to the task directory.
    copyText(package, sizeof(package), value ? value : session->task_dir);
    copyText(parameters, sizeof(parameters), task.File("Kado-Parameters", 1));
    copyText(garbage, sizeof(garbage), task.File("Kado-GarbageModel", 1));
    // Here nonzero means success, unlike most calls in this function. A missing engine wrapper
    // ends in the same message and the same -1 as a failed start.
    if (kadolxEngineWrapper &&
        kadolxEngineWrapper->initialize(package, parameters, session->language, adapted_model,
                                        garbage)) {
        LoggerP->Flush();
        return 0;
    }
    LoggerP->Message(45, kMsgPackage, LOG_ARG_TEXT, SessionLog::getLogId(sessionState),
                     LOG_ARG_TEXT, kInitTask, 0);
    return -1;
}

namespace {

// A grammar vocabulary that goes takes the engine's grammar of its name
// with it, as if its client had undefined it: the engine keeps grammars by
// name, and a client that ended without undefining would otherwise hold
// the name for the life of the server.
void undefineGrammar(DC_Vocab* vocab)
{
    // The name is read from the vocabulary itself, so this must run before the vocabulary is
    // dropped from the list. A vocabulary without the Viterbi flag or without a file path is left
    // alone.
    if (vocab && (vocab->vocab_flags & DC_VOCAB_VITERBI) && !vocab->file_path.empty() &&
        kadolxEngineWrapper)
        kadolxEngineWrapper->Undefine_Vocab(vocab->vocab_name);
}

}  // namespace

int DC_Direct::Close_Session()
{
    sesSequence("DC_Direct Close_Session");
    deco_header(LOG_ENG, 1, "Closing all sessions");
    Clean_Up();
    Clients.DropAll();
    return 0;
}

int DC_Direct::Close_Session(int appid)
{
    sesSequence("DC_Direct Close_Session");
    deco_log(LOG_WSI, 1, "!MSG<-WS 0x%x close\n", static_cast<unsigned>(appid));
    deco_header(LOG_ENG, 1, "Closing a shared session");
    // Id 0 stands for no application: AppId gives it for a malformed request id and the client
    // table uses it for free entries. No vocabulary is removed for it.
    if (appid != 0) {
        // Next goes on from this cursor, so it is set back before the walk; a negative result ends
        // the walk.
        Vocab_List.list_cursor = -1;
        for (int n = Vocab_List.Next(appid); n >= 0; n = Vocab_List.Next(appid)) {
            DC_Vocab* vocab = Vocab_List.Get(n);
            // Permanent vocabularies outlive the client that is closing.
            if (!vocab || (vocab->vocab_flags & DC_VOCAB_PERMANENT)) continue;
            deco_log(LOG_ENG, 2, "%-24s %s\n", "Removing",
                     escape_log_controls(vocab->vocab_name).c_str());
            undefineGrammar(vocab);
            Vocab_List.Drop(n);
        }
    }
    // The result is ignored, so closing a client that is not in the table also returns 0.
    Clients.Drop(appid);
    return 0;
}

int DC_Direct::Enable_Session(int appid, int level)
{
    sesSequence("DC_Direct Enable_Session");
    return Clients.Enable(appid, level);
}

void DC_Direct::Clean_Up()
{
    sesSequence("DC_Direct Clean_Up");
    Session* session = getGlobalSession();
    // Only the queued events and the time report depend on an open session. The steps after this
    // block also run for a closed or missing one, which a failed Initialize relies on.
    if (session && !session->decoder_closed) {
        while (DecoEvent* event = deco_parms.event_queue) {
            deco_log(LOG_ENG, 1, "ORPHAN EVENT: id %d  uttno %d  time %d  halt %d\n",
                     event->notify_id, event->uttno, event->time, event->halt);
            deco_parms.event_queue = event->next;
            delete event;
        }
        // The frame length in milliseconds is turned into frames per second for the report: 10 ms
        // gives 100. Without an engine the rate is 0, which avoids a division by zero.
        float period = kadolxEngineWrapper
                           ? static_cast<float>(kadolxEngineWrapper->milliseconds_per_frame)
                           : 0.0f;
        if (dc_timP) dc_timP->dc_timeprt(-1, period > 0 ? 1000.0f / period : 0.0f, 0);
    }
    // The session is marked closed before its vocabularies and pools go, so a look-up of the
    // session in force no longer returns it.
    if (session) session->decoder_closed = 1;
    deco_parms.decode_state = 0;
    if (serverReports) serverReports->decoder_closed();
    if (deco_parms.session_id[0]) {
        deco_log(LOG_ENG, 1, "    Ending session %s\n",
                 escape_log_controls(deco_parms.session_id).c_str());
        // Emptying the id keeps a second clean-up from logging the end of the same session again.
        deco_parms.session_id[0] = '\0';
    }
    // A session has no pronunciation service of its own yet: nothing to
    // close before the vocabularies go.
    Vocab_List.list_cursor = -1;
    // The engine's grammars are undefined while the list still holds their names; Cleanup comes
    // after that.
    for (int n = Vocab_List.Next(0); n >= 0; n = Vocab_List.Next(0))
        undefineGrammar(Vocab_List.Get(n));
    Vocab_List.Cleanup();
    if (session) {
        session->unloadProtData(0);
        deco_log(LOG_ENG, 1, "    %s\n", "Deleting pool");
        delete session->bsf_cloud;
        // The null pointer makes InitPools build a new cloud the next time and keeps a repeated
        // clean-up from deleting it twice.
        session->bsf_cloud = nullptr;
    }
    deco_header(LOG_ENG, 1, "Session ended");
    deco_log(LOG_ENG, 1, "\n");
    LoggerP->Flush();
}

int DC_Direct::InitPools(const char* path, int temporary_pool)
{
    sesSequence("DC_Direct InitPools");
    Session* session = getGlobalSession();
    if (!session) return -1;
    deco_log(LOG_ENG, 2, "\n");
    deco_header(LOG_ENG, 2, "Loading personal, temporary and application pools");
    // The cloud is made once per session and kept until Clean_Up, so a later call adds its pools
    // to the same one.
    if (!session->bsf_cloud) {
        session->bsf_cloud = new BsfCloud(session, session->language);
        session->bsf_cloud->Set_Transducer(session->bsf_trans);
    }
    BsfCloud* cloud = session->bsf_cloud;
    const char* personal = session->Find("adp", "Phonetic-Baseforms", nullptr, nullptr);
    int const number = cloud->Add_Pool(personal, 2, nullptr, nullptr);
    // The personal pool has to get number 0. Any other number counts as a failure, and the
    // temporary and application pools are then not loaded.
    if (number != 0) return -1;
    BsfPool* pool = cloud->Pool(number);
    deco_log(LOG_ENG, 1, "    Loaded personal pool     (%d) %s (%d bsfs)\n\n", number,
             escape_log_controls(personal).c_str(), pool ? pool->Iterate() : 0);
    if (temporary_pool != 0) {
        int const temporary = cloud->Add_Pool("", temporary_pool, nullptr, nullptr);
        // The temporary pool is optional: when it cannot be added, only this log line is missing
        // and loading goes on.
        if (temporary >= 0)
            deco_log(LOG_ENG, 1, "    %-24s (%d)\n\n", "Loaded temporary pool", temporary);
    }
    cloud->AddPathPools(sysvget(SPCH_PATH), path);
    return 0;
}

namespace {

// A decoder parameter that a set or query item names: its name in the log
// line of a change, where its value is kept, and how a value is taken
// (a time-out keeps the order of the three time-outs).
struct DecoderItem {
    int item;
    const char* name;
    // Both functions get the speaker record, but some rows ignore it and work on deco_parms, which
    // is process-wide. Those values are not tied to one speaker.
    int (*query)(const SpeakerRecord& speaker);
    void (*set)(SpeakerRecord& speaker, int value);
};

// Sets time-out `which` of the three in their order (unambiguous command,
// command, text: each at most the next); the others move as far as the
// order needs.
void setTimeout(int which, int value)
{
    // The position in this array is the `which` of the callers, and the order of the array is the
    // order that the values must keep.
    int32_t* const order[] = {&deco_parms.unambig_cmd_timeout, &deco_parms.command_timeout,
                              &deco_parms.text_timeout};
    // From 300, 500, 1000, setting the command time-out to 1200 gives 300, 1200, 1200, and setting
    // it to 200 gives 200, 200, 1000. A neighbour that was moved does not return to its old value
    // when this one is changed back.
    for (int k = 0; k < 3; ++k) {
        int32_t& timeout = *order[k];
        if (k == which)
            timeout = value;
        else if (k < which && timeout > value)
            timeout = value;
        else if (k > which && timeout < value)
            timeout = value;
    }
}

// Query and Set find an item only through this table, so a new parameter needs just a row here.
// The lambdas capture nothing, which lets them convert to plain function pointers.
const DecoderItem kDecoderItems[] = {
    {SM_REJECTION_THRESHOLD, "Rejection-Threshold",
     [](const SpeakerRecord& speaker) {
         // The rejection type decides where the threshold is kept, so the value read can change
         // when the type does, without any Set.
         return speaker.rejection_type == 0 ? speaker.threshold : deco_parms.rejection_threshold;
     },
     [](SpeakerRecord& speaker, int value) {
         // The two thresholds have different upper limits: a value of 50 is stored as 10 for type
         // 0 and as 50 otherwise. Neither has a lower limit here.
         if (speaker.rejection_type == 0)
             speaker.threshold = value < 10 ? value : 10;
         else
             deco_parms.rejection_threshold = value < 100 ? value : 100;
     }},
    {SM_UNAMBIGUOUS_COMMAND_PHRASE_TIMEOUT, "UnambigCmd-Timeout",
     [](const SpeakerRecord&) { return deco_parms.unambig_cmd_timeout; },
     [](SpeakerRecord&, int value) { setTimeout(0, value); }},
    {SM_COMMAND_PHRASE_TIMEOUT, "Command-Timeout",
     [](const SpeakerRecord&) { return deco_parms.command_timeout; },
     [](SpeakerRecord&, int value) { setTimeout(1, value); }},
    {SM_TEXT_PHRASE_TIMEOUT, "Text-Timeout",
     [](const SpeakerRecord&) { return deco_parms.text_timeout; },
     [](SpeakerRecord&, int value) { setTimeout(2, value); }},
    {SM_RECO_PHONETIC_PRONUNCIATIONS, "Reco-Phonetic",
     [](const SpeakerRecord&) { return deco_parms.reco_phonetic; },
     [](SpeakerRecord&, int value) { deco_parms.reco_phonetic = value; }},
    {SM_SCORE_TO_RETURN, "Score-To-Return",
     [](const SpeakerRecord& speaker) { return static_cast<int>(speaker.score_to_return); },
     [](SpeakerRecord& speaker, int value) {
         speaker.score_to_return = static_cast<int16_t>(value);
     }},
    {SM_FAVOUR_COMPLETE_PATH, "Favour-Complete-Path",
     [](const SpeakerRecord& speaker) { return speaker.favour_complete_path; },
     [](SpeakerRecord& speaker, int value) { speaker.favour_complete_path = value; }},
    {SM_BACKGROUND_NOISE_REJECTION, "Background-Noise-Rejection",
     [](const SpeakerRecord& speaker) { return speaker.background_noise_rejection; },
     [](SpeakerRecord& speaker, int value) { speaker.background_noise_rejection = value; }},
};

const DecoderItem* decoderItem(int item)
{
    for (const DecoderItem& row : kDecoderItems)
        if (row.item == item) return &row;
    // Null marks an unknown item, and both callers turn it into the return value 1.
    return nullptr;
}

}  // namespace

int DC_Direct::Query(int item, int* value)
{
    Session* session = getGlobalSession();
    SpeakerRecord* speaker = session ? session->speaker_record : nullptr;
    // Without a speaker record nothing is written to the caller's value. An unknown item also
    // returns 1, but sets the value to 0.
    if (!speaker || !value) return 1;
    const DecoderItem* row = decoderItem(item);
    *value = row ? row->query(*speaker) : 0;
    return row ? 0 : 1;
}

int DC_Direct::Set(int item, int value)
{
    Session* session = getGlobalSession();
    SpeakerRecord* speaker = session ? session->speaker_record : nullptr;
    if (!speaker) return 1;
    const DecoderItem* row = decoderItem(item);
    deco_header(LOG_ENG, 2, "Set decoder parameters");
    // The line shows the value as requested, before the row limits it, so it can differ from what
    // Query returns afterwards. For an unknown item the item number is shown in place of the
    // value.
    deco_log(LOG_ENG, 1, "    %-23s = %d\n", row ? row->name : "*Invalid SPCH_SET flag*",
             row ? value : item);
    if (!row) return 1;
    row->set(*speaker, value);
    return 0;
}
