// The vocabulary and grammar requests.
#include "voc_direct.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "corvane.h"
#include "dc_vocab.h"
#include "dc_vocab_list.h"
#include "deco_clients.h"
#include "deco_log.h"
#include "kadolx_engine_wrapper.h"
#include "server_text.h"
#include "session.h"
#include "session_pile.h"
#include "smlayout.h"

// The two data bits of the options word, as the request's layout names them.
static_assert(VOC_OPT_TEXT == static_cast<int>(SmDefineVocabulary::OPTS_FILE) &&
                  VOC_OPT_WORDS == static_cast<int>(SmDefineVocabulary::OPTS_VOCWORDS),
              "the options of SM_DEFINE_VOCABULARY");

// Serves the clients' requests to define, enable, disable, bind, discard and query vocabularies,
// and to add or remove their words. A request finds its record in Vocab_List by name and client,
// then works on that record, on the engine through kadolxEngineWrapper, or on both. A definition
// puts its new record into the list first and fills it afterwards, so a failed filling has to drop
// it again. The requests share the list with its one cursor, the current session and the clients'
// counts of global vocabularies. The engine knows grammars by name alone, which is why enabling,
// disabling and setting first ask whose grammar a name is.
VOC_Direct VOC_Dir;

namespace {

// The three text fields take the session's log id, the routine and the vocabulary name, in the
// order in which inUse and wordsFailed pass them; the two messages below add the return code as a
// number. A changed format needs the same change in the argument lists.
const char kMsgInUse[] = "DRQAE0072W: %s %s: The vocabulary name '%s' is already in use.";
const char kMsgAddFailed[] =
    "DRQAE0080W: %s %s: Failed to add words to vocabulary '%s', return code %d.";
const char kMsgRemoveFailed[] =
    "DRQAE0081W: %s %s: Failed to remove words from vocabulary '%s', return code %d.";

// The arguments after the format go as pairs of a type and a value, and the closing 0 ends the
// list.
void inUse(const char* routine, const char* name)
{
    LoggerP->Message(44, kMsgInUse, LOG_ARG_TEXT, SessionLog::getLogId(sessionState), LOG_ARG_TEXT,
                     routine, LOG_ARG_TEXT, LoggerP->text_to_utf8(name), 0);
}

void flush() { LoggerP->Flush(); }

// Makes `to` the current session and the connection's, remembering the
// one before.
void switchSession(Session* to, Connection* connection)
{
    // A null session or the current one needs no switch. The caller learns nothing of a switch
    // refused below: Enable_Vocab and Set_Vocabs return the same result either way, and only the
    // log tells.
    Session* current = getGlobalSession();
    if (!to || to == current) return;
    // Another user's session of the language is not the client's to work
    // in: its requests would change that user's session, and what it set
    // there would stay with the user's own client.
    if (current && !sessionsOfOneUser(to, current)) {
        deco_log(LOG_ENG, 1, "SetVocabs - language %s is another user's, staying in %s\n",
                 escape_log_controls(to->language).c_str(),
                 escape_log_controls(current->language).c_str());
        return;
    }
    deco_log(LOG_ENG, 1, "SetVocabs - changing to language %s\n",
             escape_log_controls(to->language).c_str());
    // Without a connection only the global session moves, and nothing here remembers the one
    // before it.
    if (connection) {
        connection->previous_session = current;
        connection->session = to;
    }
    sessionState = to;
}

// The order of the tests decides when several options are set: select wins over grammar, grammar
// over viterbi, and so on down to dictation. Options with both grammar and command, for instance,
// make a grammar. The result 0 means that no kind was asked for, which Define_Vocabulary refuses.
int vocabKindOf(int options)
{
    if (options & VOC_OPT_SELECT) return DC_VOCAB_SELECT | DC_VOCAB_GRAMMAR;
    if (options & VOC_OPT_GRAMMAR) return DC_VOCAB_GRAMMAR;
    if (options & VOC_OPT_VITERBI) return DC_VOCAB_VITERBI;
    if (options & VOC_OPT_COMMAND) return DC_VOCAB_COMMAND;
    if (options & VOC_OPT_DICTATION) return DC_VOCAB_NOHALT | DC_VOCAB_DICTATION;
    return 0;
}

// A vocabulary is found, enabled and ended by its name: a definition
// without one is refused before anything is made (a grammar of no name
// would reach the engine, where no record of its client guards it).
bool unnamed(const char* name)
{
    if (name && *name) return false;
    deco_log(LOG_ENG, 1, ">>> Failed .. a vocabulary needs a name\n");
    return true;
}

// Whether `vocab` is a grammar the engine holds (one defined from a grammar
// file), not a vocabulary of the server's alone.
bool engineGrammar(const DC_Vocab* vocab)
{
    return vocab && (vocab->vocab_flags & DC_VOCAB_VITERBI) && !vocab->file_path.empty();
}

// Whether the engine's grammar `name` is another client's than `app`'s:
// the engine keeps one list of enabled grammars for every client, by name,
// and a grammar is the client's whose list holds it as the engine's.
bool anotherClientsGrammar(const char* name, int app)
{
    // An empty or null name belongs to nobody. The slots may hold null; engineGrammar answers
    // false for those, so the later tests do not read through a null record.
    if (!name || !*name) return false;
    for (const DC_Vocab* vocab : Vocab_List.slots)
        if (engineGrammar(vocab) && vocab->vocab_name &&
            std::strcmp(vocab->vocab_name, name) == 0 && !DC_Vocab_List::VisibleTo(vocab, app))
            return true;
    return false;
}

// Whether another client than `app` has a grammar in the engine.
bool anotherClientHasGrammars(int app)
{
    for (const DC_Vocab* vocab : Vocab_List.slots)
        if (engineGrammar(vocab) && !DC_Vocab_List::VisibleTo(vocab, app)) return true;
    return false;
}

// The grammars enabled in the engine go off before `app`'s new set goes in,
// except another client's: those stay enabled for their client, which was
// told nothing of the set and would go on without them.  Without any grammar
// of another client every grammar goes off at once.
void disableBeforeSet(int app)
{
    if (!anotherClientHasGrammars(app)) {
        kadolxEngineWrapper->Disable_All();
        return;
    }
    // The whole list is read before the first grammar goes off, so disabling cannot disturb the
    // walk. The names are copied because the array is deleted in between; the strings in it are
    // not freed here. If app 5 has grammar A enabled and app 6 has B, a set by app 5 disables A
    // alone.
    int count = 0;
    char** listed = nullptr;
    kadolxEngineWrapper->Query_Enabled_Vocabs(app, &count, &listed);
    std::vector<std::string> names;
    for (int k = 0; listed && k < count; ++k)
        if (listed[k] && !anotherClientsGrammar(listed[k], app)) names.push_back(listed[k]);
    delete[] listed;
    for (const std::string& name : names)
        kadolxEngineWrapper->Disable_Vocab(name.c_str());
}

// Returns the refusal code itself, so that a caller can log and return in one statement.
int invalidOptions(int options)
{
    deco_log(LOG_ENG, 1, ">>> SmDefineVocabEx invalid options %x\n",
             static_cast<unsigned>(options));
    return SM_RC_BAD_VOCAB;
}

}  // namespace

// Runs in stages: clear the outputs, refuse what can be refused before a record exists, turn the
// options into kind bits, make or reuse a record, fill it, and only then retire the record it
// replaces. out_index is set once the filling has succeeded, so it also holds the number when
// missing words make the result an error.
int VOC_Direct::Define_Vocabulary(int app, const char* name, const void* data, int length,
                                  int options, const char* acoustic_id, const char* pool,
                                  const char** out_data, int* out_index, int* out_count,
                                  _SM_VOCWORD** out_words, short* out_flags)
{
    Corvane::Sequence(Corvane::Trace, 3, "VOC_Direct::Define_Vocabulary", 0);
    *out_data = nullptr;
    *out_index = -1;
    *out_count = 0;
    *out_words = nullptr;
    *out_flags = 0;
    deco_log(LOG_WSI, 1, "!MSG<-WS 0x%x define-vocabulary '%s'\n", static_cast<unsigned>(app),
             escape_log_controls(name).c_str());
    deco_header(LOG_VOC, 1, "Defining a vocabulary");
    if (unnamed(name)) return SM_RC_BAD_VOCAB;
    Session* session = getGlobalSession();

    DC_Vocab* existing = Vocab_List.Find(name, app, 0);
    if (existing) {
        // Both bits together bar the replacement. A permanent vocabulary that is not for dictation
        // may be replaced, and its successor inherits the permanent bit further down.
        const int permanentDictation = DC_VOCAB_PERMANENT | DC_VOCAB_DICTATION;
        if ((existing->vocab_flags & permanentDictation) == permanentDictation) {
            inUse("VOC_Direct::Define_Vocabulary", name);
            deco_log(LOG_ENG, 1, ">>> Failed .. can't replace existing vocabulary '%s'\n",
                     escape_log_controls(name).c_str());
            return SM_RC_BAD_VOCAB;
        }
        if (!(options & VOC_OPT_REPLACE)) {
            inUse("VOC_Direct::Define_Vocabulary", name);
            deco_log(LOG_ENG, 1,
                     ">>> Use the 'replace' option to replace existing vocabulary '%s'\n",
                     escape_log_controls(name).c_str());
            return SM_RC_BAD_VOCAB;
        }
        // With no option besides replace and global, the request only changes the global flag of
        // the existing vocabulary. Replace with global sets it, replace alone clears it; the data
        // is not read, the words stay, and out_index remains -1.
        if ((options & ~(VOC_OPT_REPLACE | VOC_OPT_GLOBAL)) == 0) {
            const bool global = (options & VOC_OPT_GLOBAL) != 0;
            // An enabled vocabulary that becomes global, or stops being
            // global, moves its client's count of enabled global
            // vocabularies with it, as enabling or disabling it would.
            if (existing->enable_state > 0 &&
                global != ((existing->vocab_flags & DC_VOCAB_GLOBAL) != 0))
                Clients.UpdateGlobals(app, global ? 1 : 0);
            if (global)
                existing->vocab_flags |= DC_VOCAB_GLOBAL;
            else
                existing->vocab_flags &= ~DC_VOCAB_GLOBAL;
            return 0;
        }
    }

    // Text that is not marked as grammar text is the phrase itself. Clearing VOC_OPT_TEXT also
    // keeps the phrase from going back through out_data after the definition, where a text still
    // marked so counts as a file name.
    if ((options & VOC_OPT_TEXT) && !(options & VOC_OPT_GRAMMAR_TEXT))
        options = (options & ~VOC_OPT_TEXT) | VOC_OPT_INLINE_PHRASE;
    // An attention command is not treated as a phrase, even when the request says so. The
    // comparison with the whole mask matters: a plain bit test would already succeed with one of
    // the three options set.
    const int attentionCommand = VOC_OPT_COMMAND | VOC_OPT_PHRASE | VOC_OPT_ATTENTION;
    if ((options & attentionCommand) == attentionCommand) options &= ~VOC_OPT_PHRASE;

    // Commands and dictation vocabularies are defined by a word list and are refused without one;
    // a grammar may also come from a file or a phrase.
    int kind = vocabKindOf(options);
    if (((options & (VOC_OPT_COMMAND | VOC_OPT_DICTATION)) && !(options & VOC_OPT_WORDS)) ||
        kind == 0)
        return invalidOptions(options);
    // The global and no-halt bits join only after the test for kind 0. Added earlier, they would
    // make kind non-zero and let a request without any kind through. A dictation kind already
    // carries the no-halt bit.
    if (options & VOC_OPT_GLOBAL) kind |= DC_VOCAB_GLOBAL;
    if (options & VOC_OPT_NOHALT) kind |= DC_VOCAB_NOHALT;

    // The const is cast away because an attention vocabulary writes flags into the caller's own
    // words. The pointer means something only when the data is a word list, and length then counts
    // its entries.
    _SM_VOCWORD* words = static_cast<_SM_VOCWORD*>(const_cast<void*>(data));
    // Only a command can be an attention vocabulary. Since vocabKindOf prefers select, grammar and
    // viterbi, a request that mixes one of those with command is refused here as well.
    if ((options & VOC_OPT_ATTENTION) == VOC_OPT_ATTENTION) {
        if (!(kind & DC_VOCAB_COMMAND)) return invalidOptions(options);
        kind |= DC_VOCAB_ATTENTION;
        if (words && length > 0) {
            // Bit 0 of the first word's flags decides for the whole session, whatever the other
            // words carry. It is read before the loop changes the flags.
            if (session) session->attention_optional = words[0].flags & 1;
            for (int k = 0; k < length; ++k)
                words[k].flags |= VOC_WORD_ATTENTION;
        }
    }

    // A replacement takes over the permanent bit of the old record and skips the prototype branch.
    // A new vocabulary with an acoustic id, or from the registered client while its value is not
    // 0, needs a session whose loadProtData does not return a negative number. This is settled
    // before a record is made, so a refusal has nothing to undo.
    if (existing) {
        kind |= existing->vocab_flags & DC_VOCAB_PERMANENT;
    } else if ((acoustic_id && *acoustic_id) ||
               (app == Clients.registered_client && Clients.registered_value != 0)) {
        if (!session || session->loadProtData(0, nullptr) < 0) return SM_RC_BAD_VOCAB;
        kind |= DC_VOCAB_FIXEDPROT;
    }

    // A select vocabulary defined again is reused in place; anything else
    // is a new record.
    DC_Vocab* vocab;
    int index;
    // Both the old and the new definition must be select vocabularies. A reused record keeps its
    // number, its flags and its enabled state, so the replacement at the end does not apply to it.
    bool reused =
        existing && (existing->vocab_flags & DC_VOCAB_SELECT) && (options & VOC_OPT_SELECT);
    bool wasEnabled = false;
    if (reused) {
        vocab = existing;
        index = existing->vocab_number;
    } else {
        vocab = new DC_Vocab(name, kind);
        index = Vocab_List.Add(vocab, app);
        // A record the list did not take still belongs to this method and is deleted here. Once
        // Add has succeeded, it is removed through Vocab_List.Drop instead.
        if (index < 0) {
            delete vocab;
            return SM_RC_BAD_VOCAB;
        }
        // The pool set of a pool-set name, from the session's pool cloud.
        if (pool && *pool) vocab->SetPools(pool);
        // The state is noted now because the old record is gone by the time the new one takes it
        // over.
        if (existing) wasEnabled = existing->enable_state != 0;
    }
    if ((kind & DC_VOCAB_ATTENTION) && session) {
        session->attention_vocab = index;
        // The log counts vocabularies from 1, so index 4 appears as V5.
        deco_log(LOG_VOC, 1, "Attn voc V%d  attn_optional %d\n", index + 1,
                 session->attention_optional);
    }

    int rc;
    // The record's own flags choose the path, which also suits a reused record. Select is tested
    // first because its kind includes the grammar bit. The three DefineGrammar overloads differ in
    // their arguments: select data with options, a word list, or a text that is a file name or a
    // phrase. Only the last one reports out_flags.
    if (vocab->vocab_flags & DC_VOCAB_GRAMMAR) {
        if (options & VOC_OPT_SELECT)
            rc = vocab->DefineGrammar(length, data, options, out_count, out_words);
        else if (options & VOC_OPT_WORDS)
            rc = vocab->DefineGrammar(length, words, out_count, out_words);
        else
            rc = vocab->DefineGrammar(static_cast<const char*>(data), options, out_count, out_words,
                                      out_flags);
    } else {
        rc = vocab->DefineCommand(length, words, out_count, out_words);
    }
    // The data goes back as text only when it is the file name.
    if ((options & VOC_OPT_TEXT) && !(options & VOC_OPT_WORDS))
        *out_data = static_cast<const char*>(data);
    // The record to be replaced is still untouched in the list at this point, so a failed
    // replacement leaves the client with its old vocabulary.
    if (rc != 0) {
        // A select vocabulary defined again stays as it was.
        if (!reused) Vocab_List.Drop(index);
        deco_log(LOG_ENG, 1, ">>> DC_Vocab::DefineVocabulary failed, rc = %d\n", rc);
        flush();
        return SM_RC_BAD_VOCAB;
    }
    *out_index = index;
    // The sign of the count tells the two sorts of missing words apart. A count of 3 is returned
    // unchanged with SM_RC_NOT_INVOCAB; -3 becomes 3 with SM_RC_MISSING_EXTERN. Both are errors
    // only when the session treats missing words as fatal, and then only for permanent
    // vocabularies and for grammars that are neither select nor update vocabularies.
    if (*out_count != 0 && session && session->missing_words_fatal == 1) {
        int flags = vocab->vocab_flags;
        bool plainGrammar =
            (flags & DC_VOCAB_GRAMMAR) && !(flags & (DC_VOCAB_SELECT | DC_VOCAB_UPDATE));
        if (plainGrammar || (flags & DC_VOCAB_PERMANENT)) {
            deco_log(LOG_ENG, 1, ">>> DC_Vocab::DefineVocabulary failed, missing words\n");
            flush();
            if (*out_count > 0) return SM_RC_NOT_INVOCAB;
            *out_count = -*out_count;
            return SM_RC_MISSING_EXTERN;
        }
    }
    deco_log(LOG_VOC, 1, "\n");
    flush();
    // A reused record is its own predecessor and has nothing to retire. The order of the steps
    // matters: Replace and Undefine_Vocab read the old record's number and name, so both must come
    // before its Drop.
    if (existing && vocab != existing) {
        vocab->Replace(existing->vocab_number);
        // The new vocabulary takes over the name: the old record goes, so
        // that lookups by name find the new one.  The engine's grammar of
        // a grammar file goes with it: no record would be left to undefine
        // it, and it would hold the name in the engine for good.
        if ((existing->vocab_flags & DC_VOCAB_VITERBI) && !existing->file_path.empty() &&
            kadolxEngineWrapper)
            kadolxEngineWrapper->Undefine_Vocab(existing->vocab_name);
        Vocab_List.Drop(existing->vocab_number);
        // SetState goes by name and so has to follow the Drop; before it, the name could still
        // lead to the old record.
        if (wasEnabled) Vocab_List.SetState(name, app, -1);
    }
    return 0;
}

// Makes a command vocabulary from a word list. Unlike Define_Vocabulary it has no options and
// replaces nothing: a name already in use is refused. Missing words are reported through out_count
// but do not fail the request.
int VOC_Direct::Define_Vocab(int app, const char* name, int count, _SM_VOCWORD* words,
                             int* out_count, _SM_VOCWORD** out_words)
{
    Corvane::Sequence(Corvane::Trace, 3, "VOC_Direct::Define_Vocab", 0);
    *out_count = 0;
    *out_words = nullptr;
    deco_log(LOG_WSI, 1, "!MSG<-WS 0x%x define-vocab %s\n", static_cast<unsigned>(app),
             escape_log_controls(name).c_str());
    deco_header(LOG_VOC, 1, "Defining a dynamic vocabulary");
    if (unnamed(name)) return SM_RC_BAD_VOCAB;
    if (Vocab_List.Find(name, app, 0)) {
        inUse("VOC_Direct::Define_Vocab", name);
        deco_log(LOG_ENG, 1, ">>> Failed .. can't replace existing vocabulary '%s'\n",
                 escape_log_controls(name).c_str());
        return SM_RC_BAD_VOCAB;
    }
    DC_Vocab* vocab = new DC_Vocab(name, DC_VOCAB_COMMAND);
    int index = Vocab_List.Add(vocab, app);
    if (index < 0) {
        delete vocab;
        return SM_RC_BAD_VOCAB;
    }
    // The record is already in the list while it is being filled, so a failure below has to take
    // it out by its index.
    int rc = vocab->DefineCommand(count, words, out_count, out_words);
    deco_log(LOG_VOC, 1, "\n");
    flush();
    if (rc != 0) {
        Vocab_List.Drop(index);
        deco_log(LOG_ENG, 1, ">>> DC_Vocab::Define failed, rc = %d\n", rc);
        return SM_RC_BAD_VOCAB;
    }
    return 0;
}

// The text in path is a phrase when VOC_OPT_TEXT is set and a file name otherwise; out_path gives
// back only a file name. As in Define_Vocab, an existing name is refused rather than replaced.
int VOC_Direct::Define_Grammar(int app, const char* name, const char* path, int options,
                               const char** out_path, int* out_count, _SM_VOCWORD** out_words,
                               short* out_flags)
{
    Corvane::Sequence(Corvane::Trace, 3, "VOC_Direct::Define_Grammar", 0);
    *out_count = 0;
    *out_words = nullptr;
    *out_flags = 0;
    bool phrase = (options & VOC_OPT_TEXT) != 0;
    *out_path = phrase ? nullptr : path;
    deco_log(LOG_WSI, 1, "!MSG<-WS 0x%x define-grammar %s\n", static_cast<unsigned>(app),
             escape_log_controls(name).c_str());
    deco_header(LOG_VOC, 1, "Defining a grammar vocabulary");
    if (phrase)
        deco_log(LOG_VOC, 1, "Using the simple phrase: '%s'\n", escape_log_controls(path).c_str());
    else
        deco_log(LOG_VOC, 1, "Using vocabulary definition file:\t%s\n",
                 escape_log_controls(path).c_str());
    if (unnamed(name)) return SM_RC_BAD_VOCAB;
    // DefineGrammar takes a phrase and a file name through the same argument, and the option added
    // here tells it which one it gets. VOC_OPT_TEXT is removed for a phrase, as in
    // Define_Vocabulary.
    int grammarOptions = phrase ? ((options & ~VOC_OPT_TEXT) | VOC_OPT_INLINE_PHRASE)
                                : (options | VOC_OPT_GRAMMAR_FILE);
    if (Vocab_List.Find(name, app, 0)) {
        inUse("VOC_Direct::Define_Grammar", name);
        deco_log(LOG_ENG, 1, ">>> Failed .. can't replace existing vocabulary '%s'\n",
                 escape_log_controls(name).c_str());
        return SM_RC_BAD_VOCAB;
    }
    // The record starts without a kind. Nothing here has to choose a definition by its flags, as
    // DefineGrammar is called directly.
    DC_Vocab* vocab = new DC_Vocab(name, 0);
    int index = Vocab_List.Add(vocab, app);
    if (index < 0) {
        delete vocab;
        return SM_RC_BAD_VOCAB;
    }
    int rc = vocab->DefineGrammar(path, grammarOptions, out_count, out_words, out_flags);
    deco_log(LOG_VOC, 1, "\n");
    flush();
    if (rc != 0) {
        Vocab_List.Drop(index);
        deco_log(LOG_ENG, 1, ">>> DC_Vocab::DefineGrammar failed, rc = %d\n", rc);
        return SM_RC_BAD_VOCAB;
    }
    if (*out_count == 0) return 0;
    // A negative count is an error whatever the session says: -2 becomes 2 with
    // SM_RC_MISSING_EXTERN. A positive count is an error only when the session treats missing
    // words as fatal; otherwise the result is 0 and the count still tells the caller.
    if (*out_count < 0) {
        *out_count = -*out_count;
        return SM_RC_MISSING_EXTERN;
    }
    Session* session = getGlobalSession();
    return session && session->missing_words_fatal == 1 ? SM_RC_NOT_INVOCAB : 0;
}

int VOC_Direct::Enable_Vocab(int app, const char* name, Connection* connection)
{
    Corvane::Sequence(Corvane::Trace, 3, "VOC_Direct::Enable_Vocab", 0);
    deco_log(LOG_WSI, 1, "!MSG<-WS 0x%x enable-vocab %s\n", static_cast<unsigned>(app),
             escape_log_controls(name).c_str());
    // Another client's grammar is not this client's to switch on: its
    // client would hear through a grammar it left off.
    if (anotherClientsGrammar(name, app)) {
        deco_log(LOG_ENG, 1, ">>> Failed .. vocabulary '%s' is another client's\n",
                 escape_log_controls(name).c_str());
        return SM_RC_BAD_VOCAB;
    }
    // The engine decides first, and a missing engine counts as a refusal. The session is switched
    // only after the engine has accepted, so a refused request leaves the client in the session it
    // had.
    if (!kadolxEngineWrapper || !kadolxEngineWrapper->Enable_Vocab(name)) return SM_RC_BAD_VOCAB;
    DC_Vocab* vocab = Vocab_List.Find(name, app, 0);
    // A name the engine accepts but the client's list does not hold, or a record without a
    // session, is enabled without a switch.
    if (vocab && vocab->vocab_session) switchSession(vocab->vocab_session, connection);
    return 0;
}

// Asks the engine alone and leaves the session as it is; a switch made by Enable_Vocab is not
// undone here.
int VOC_Direct::Disable_Vocab(int app, const char* name)
{
    Corvane::Sequence(Corvane::Trace, 3, "VOC_Direct::Disable_Vocab", 0);
    deco_log(LOG_WSI, 1, "!MSG<-WS 0x%x disable-vocab %s\n", static_cast<unsigned>(app),
             escape_log_controls(name).c_str());
    // Another client's grammar is not this client's to switch off: its
    // client would go on without it, told nothing.
    if (anotherClientsGrammar(name, app)) {
        deco_log(LOG_ENG, 1, ">>> Failed .. vocabulary '%s' is another client's\n",
                 escape_log_controls(name).c_str());
        return SM_RC_BAD_VOCAB;
    }
    if (kadolxEngineWrapper && kadolxEngineWrapper->Disable_Vocab(name)) return 0;
    return SM_RC_BAD_VOCAB;
}

// Replaces the client's whole enabled set, first in the server's list, then in the engine, then
// name by name in the list again. The names array is rewritten in place, refused names first. With
// A, B and C given and only B refused, it ends as B, A, C and the result is 1, so the caller finds
// the refused names at the front.
int VOC_Direct::Set_Vocabs(int app, int count, const char** names, const short* states,
                           Connection* connection)
{
    Corvane::Sequence(Corvane::Trace, 3, "VOC_Direct::Set_Vocabs", 0);
    deco_log(LOG_WSI, 1, "!MSG<-WS 0x%x set-vocabs %d\n", static_cast<unsigned>(app), count);
    // A negative count or a null array reads as an empty set, which switches the client's
    // vocabularies off.
    if (count < 0 || !names) count = 0;
    // The client's enabled global vocabularies are switched off here and
    // their count taken down only once the new set is in: a global
    // vocabulary that stays enabled does not count twice, and one that
    // goes off counts no more.
    int globalsOff = 0;
    // Setting the cursor to -1 makes Next begin at the start of the list. The cursor is shared, so
    // nothing in the loop may search the list by name.
    Vocab_List.list_cursor = -1;
    for (int n = Vocab_List.Next(app); n >= 0; n = Vocab_List.Next(app)) {
        DC_Vocab* vocab = Vocab_List.Get(n);
        // Counted before SetState changes the state that the test reads.
        if ((vocab->vocab_flags & DC_VOCAB_GLOBAL) && vocab->enable_state > 0) ++globalsOff;
        vocab->SetState(0, 0, -1);
    }
    bool engineAccepted = true;
    // Without an engine the set changes the server's list alone, and engineAccepted stays true.
    if (kadolxEngineWrapper) {
        disableBeforeSet(app);
        // Another client's grammars are not handed over: they are not this
        // client's to switch on, and the server's list refuses them below.
        std::vector<char*> handed;
        std::vector<int> wide;
        for (int k = 0; k < count; ++k) {
            if (anotherClientsGrammar(names[k], app)) continue;
            handed.push_back(const_cast<char*>(names[k]));
            // The engine takes its states as int, so they are widened into an array of their own.
            // It grows together with handed, which keeps each state beside its name when names are
            // skipped. Without a states array each name gets state 1.
            wide.push_back(states ? states[k] : 1);
        }
        engineAccepted = kadolxEngineWrapper->Set_Vocabs(app, static_cast<int>(handed.size()),
                                                         handed.data(), wide.data()) != 0;
    }

    // The first accepted vocabulary that has a session fixes the session and the viterbi bit for
    // the whole set. A later one that differs in either is refused, while one without a session
    // fits any set. If A belongs to session 1, B to none and C to session 2, then A and B are
    // accepted and C is refused; with C listed first, A would be the one refused.
    Session* fixed = nullptr;
    bool fixedSet = false;
    int fixedViterbi = 0;
    std::vector<const char*> refused;
    std::vector<const char*> accepted;
    for (int k = 0; k < count; ++k) {
        const char* name = names[k];
        short state = states ? states[k] : 1;
        if (Vocab_List.SetState(name, app, state) != 0) {
            refused.push_back(name);
            continue;
        }
        // A successful SetState leaves the list's cursor on the record it found, so no other
        // search may come between the two calls.
        DC_Vocab* vocab = Vocab_List.Get(Vocab_List.list_cursor);
        int viterbi = vocab ? vocab->vocab_flags & DC_VOCAB_VITERBI : 0;
        if (vocab && vocab->vocab_session) {
            if (!fixedSet) {
                fixed = vocab->vocab_session;
                fixedViterbi = viterbi;
                fixedSet = true;
            } else if (vocab->vocab_session != fixed || viterbi != fixedViterbi) {
                // SetState has already switched this one on, so the refusal has to take it back.
                Vocab_List.SetState(name, app, 0);
                refused.push_back(name);
                continue;
            }
        }
        accepted.push_back(name);
    }
    // The array is written only after the loop above has read it to the end. Each name went into
    // exactly one of the two vectors, so their sizes add up to count and the writes stay inside
    // the array.
    for (size_t k = 0; k < refused.size(); ++k)
        names[k] = refused[k];
    for (size_t k = 0; k < accepted.size(); ++k)
        names[refused.size() + k] = accepted[k];
    // Each call takes one vocabulary off the client's count, hence one call for each that was
    // enabled before.
    for (int k = 0; k < globalsOff; ++k)
        Clients.UpdateGlobals(app, 0);
    // At most one switch is made for the set, after its session is settled.
    if (fixed) switchSession(fixed, connection);
    int result = static_cast<int>(refused.size());
    // One number carries both answers: how many names were refused, and whether the engine turned
    // the set down.
    if (!engineAccepted) result += VOC_ENGINE_REFUSED;
    if (result != 0)
        deco_log(LOG_ENG, 1, "SetVocabs - bad vocab ids so ignore the setting, probably error! \n");
    return result;
}

// Hands the engine the parent, the child and the rule as three separate parameters, in that order.
// An unknown parent or child is only logged and the remaining parameters still go out; the result
// is 0 in every case, also without an engine.
int VOC_Direct::Bind_Vocab(int app, int, const char* child, const char* rule, const char* parent)
{
    Corvane::Sequence(Corvane::Trace, 3, "VOC_Direct::Bind_Vocab", 0);
    deco_log(LOG_WSI, 1, "!MSG<-WS 0x%x bind-vocab %s to %s in %s\n", static_cast<unsigned>(app),
             escape_log_controls(child).c_str(), escape_log_controls(rule).c_str(),
             escape_log_controls(parent).c_str());
    if (!kadolxEngineWrapper) return 0;
    if (!kadolxEngineWrapper->Set_Param("stack-bind-parent", orEmpty(parent), 0))
        deco_log(LOG_ENG, 1, ">>> Failed .. can't find parent vocabulary '%s'\n",
                 escape_log_controls(parent).c_str());
    if (!kadolxEngineWrapper->Set_Param("stack-bind-child", orEmpty(child), 0))
        deco_log(LOG_ENG, 1, ">>> Failed .. can't find child vocabulary '%s'\n",
                 escape_log_controls(child).c_str());
    kadolxEngineWrapper->Set_Param("stack-bind-rule", orEmpty(rule), 0);
    return 0;
}

// Takes the number as given and makes none of the checks of Discard_Vocab, neither for the client
// nor for the permanent flag; those are up to the caller.
int VOC_Direct::Drop_Vocab(int index)
{
    Vocab_List.Drop(index);
    return 0;
}

int VOC_Direct::Discard_Vocab(int app, const char* name)
{
    Corvane::Sequence(Corvane::Trace, 3, "VOC_Direct::Discard_Vocab", 0);
    deco_header(LOG_VOC, 1, "Dropping a vocabulary");
    deco_log(LOG_WSI, 1, "!MSG<-WS 0x%x discard-vocab %s\n", static_cast<unsigned>(app),
             escape_log_controls(name).c_str());
    DC_Vocab* vocab = Vocab_List.Find(name, app, 0);
    if (!vocab) {
        deco_log(LOG_ENG, 1, ">>> Failed .. can't discard unknown vocabulary '%s'\n",
                 escape_log_controls(name).c_str());
        return SM_RC_BAD_VOCAB;
    }
    if (vocab->vocab_flags & DC_VOCAB_PERMANENT) {
        deco_log(LOG_ENG, 1, ">>> Failed .. can't discard permanent vocabulary '%s'\n",
                 escape_log_controls(name).c_str());
        return SM_RC_BAD_VOCAB;
    }
    Vocab_List.Drop(vocab->vocab_number);
    // The total is read after the Drop and so no longer includes the dropped vocabulary. The name
    // comes from the request, not from the record, which is no longer the list's.
    deco_log(LOG_VOC, 1, "\t%-24s %d\n\t%-24s %s\n", "Total vocabularies", Vocab_List.vocab_count,
             "Dropped vocabulary", escape_log_controls(name).c_str());
    return 0;
}

// Looks at the appendix flag of the record's personal words, not at DC_VOCAB_PERMANENT, the flag
// that Discard_Vocab goes by. An unknown name or a record without personal words gives 0.
int VOC_Direct::Vocab_Is_Permanent(int app, const char* name)
{
    DC_Vocab* vocab = Vocab_List.Find(name, app, 0);
    return vocab && vocab->personal_words &&
                   (vocab->personal_words->vocab_flags & DC_VOCAB_APPENDIX)
               ? 1
               : 0;
}

namespace {

// The array is allocated here and handed to the caller, while the names in it still belong to the
// records or to orEmpty. It has at least one element, so names is not null even when count is 0.
int listNames(int app, int* count, const char*** names, bool enabledOnly)
{
    int room = Vocab_List.vocab_count > 0 ? Vocab_List.vocab_count : 1;
    const char** array = new const char*[static_cast<size_t>(room)];
    int n = 0;
    for (DC_Vocab* vocab : Vocab_List.slots) {
        // The check against room keeps the writes inside the array, should the slots hold more
        // records than vocab_count says.
        if (!vocab || n >= room || !DC_Vocab_List::VisibleTo(vocab, app)) continue;
        // System vocabularies are left out of the full list, but an enabled one does appear in the
        // list of enabled vocabularies.
        bool wanted =
            enabledOnly ? vocab->enable_state != 0 : !(vocab->vocab_flags & DC_VOCAB_SYSTEM);
        if (wanted) array[n++] = orEmpty(vocab->vocab_name);
    }
    *count = n;
    *names = array;
    return 0;
}

}  // namespace

int VOC_Direct::Query_Vocabs(int app, int* count, const char*** names)
{
    return listNames(app, count, names, false);
}

int VOC_Direct::Query_Enabled_Vocabs(int app, int* count, const char*** names)
{
    return listNames(app, count, names, true);
}

namespace {

// The Update vocabulary `name` of app, or null after the refusal line.
DC_Vocab* updateVocab(int app, const char* name, const char* routine)
{
    // Adding and removing words both pass through here, so a vocabulary without DC_VOCAB_UPDATE is
    // refused in the same way as an unknown one.
    DC_Vocab* vocab = Vocab_List.Find(name, app, 0);
    if (vocab && (vocab->vocab_flags & DC_VOCAB_UPDATE)) return vocab;
    deco_log(LOG_ENG, 1, ">>> %s: Missing or invalid vocabulary '%s'\n", routine,
             escape_log_controls(name).c_str());
    return nullptr;
}

void wordsFailed(int number, const char* message, const char* routine, const char* name, int rc)
{
    LoggerP->Message(number, message, LOG_ARG_TEXT, SessionLog::getLogId(sessionState),
                     LOG_ARG_TEXT, routine, LOG_ARG_TEXT, LoggerP->text_to_utf8(name), LOG_ARG_INT,
                     rc, 0);
}

// The largest active lexeme of word `index` in the vocabulary; -1 none.
int largestLexeme(DC_Vocab* vocab, int index)
{
    // The lexemes of a word lie side by side, so the walk starts at the first and stops at one of
    // another word. Those with a negative baseform are inactive and skipped. If word 7 has lexemes
    // 1, 2 and 3 with baseforms 40, 41 and -1, the result is 2. The total is capped at the size of
    // lexeme_words, which keeps the walk from reading past its end.
    if (index <= 0 || !vocab->In_Vocab(index)) return -1;
    int best = -1;
    int total = vocab->lexeme_total;
    if (total > static_cast<int>(vocab->lexeme_words.size()))
        total = static_cast<int>(vocab->lexeme_words.size());
    for (int l = vocab->First_Lexeme(index);
         l > 0 && l < total && vocab->lexeme_words[static_cast<size_t>(l)] == index; ++l)
        if (vocab->lexeme_baseforms[static_cast<size_t>(l)] >= 0) best = l & 0xFFFFFF;
    return best;
}

// Backs the array that Query_Word gives out. It is one buffer for all clients, so a result is good
// only until the next Query_Word and, unlike the arrays of listNames, must not be freed by the
// caller.
std::vector<const char*> queryWordNames;

}  // namespace

int VOC_Direct::Add_To_Vocab(int app, const char* name, int count, _SM_VOCWORD* words,
                             int* out_count, _SM_VOCWORD** out_words)
{
    Corvane::Sequence(Corvane::Trace, 3, "VOC_Direct::Add_To_Vocab", 0);
    deco_header(LOG_VOC, 1, "Adding words to a command or appendix vocabulary");
    deco_log(LOG_WSI, 1, "!MSG<-WS 0x%x add-to %s\n", static_cast<unsigned>(app),
             escape_log_controls(name).c_str());
    DC_Vocab* vocab = updateVocab(app, name, "Add_To_Vocab");
    if (!vocab) return SM_RC_BAD_VOCAB;
    int rc = vocab->Add(count, words, out_count, out_words);
    if (rc != 0) {
        wordsFailed(46, kMsgAddFailed, "VOC_Direct::Add_To_Vocab", name, rc);
        return SM_RC_BAD_VOCAB;
    }
    return 0;
}

int VOC_Direct::Remove_From_Vocab(int app, const char* name, int count, _SM_VOCWORD* words)
{
    Corvane::Sequence(Corvane::Trace, 3, "VOC_Direct::Remove_From_Vocab", 0);
    deco_header(LOG_VOC, 1, "Removing words from a command or appendix vocabulary");
    deco_log(LOG_WSI, 1, "!MSG<-WS 0x%x remove-from %s\n", static_cast<unsigned>(app),
             escape_log_controls(name).c_str());
    DC_Vocab* vocab = updateVocab(app, name, "Remove_From_Vocab");
    if (!vocab) return SM_RC_BAD_VOCAB;
    int rc = vocab->Remove(count, words);
    if (rc != 0) {
        wordsFailed(47, kMsgRemoveFailed, "VOC_Direct::Remove_From_Vocab", name, rc);
        return SM_RC_BAD_VOCAB;
    }
    return 0;
}

// Answers one of two questions. When word->text names a vocabulary, it looks for the spelling
// there and puts the largest lexeme into word->value; otherwise it lists the client's vocabularies
// that contain the spelling. The result is 0 either way, and a word not found shows only as a
// count of 0.
int VOC_Direct::Query_Word(int app, _SM_WORD* word, int* count, const char*** names)
{
    queryWordNames.clear();
    if (count) *count = 0;
    if (names) *names = nullptr;
    if (!word) return 0;
    const char* spelling = orEmpty(word->spelling);
    if (word->text && *word->text) {
        int best = -1;
        bool hit = false;
        // The last argument 0 begins the search and 1 goes on from the previous hit, so several
        // vocabularies of the same name are all visited. Largest lexemes of 12 and 30 in two of
        // them give 30.
        for (DC_Vocab* vocab = Vocab_List.Find(word->text, app, 0); vocab;
             vocab = Vocab_List.Find(word->text, app, 1)) {
            // A vocabulary without a word list is searched only as long as nothing has been found.
            if (hit && (vocab->vocab_flags & DC_VOCAB_NO_WORD_LIST)) continue;
            int index = -1;
            vocab->whichVocab(spelling, index);
            int lexeme = largestLexeme(vocab, index);
            if (lexeme < 0) continue;
            hit = true;
            if (lexeme > best) best = lexeme;
        }
        // word->value is written only on a hit and otherwise keeps what the caller had in it. The
        // name returned is the caller's own text pointer, so it lasts no longer than that text.
        if (hit) {
            word->value = best;
            queryWordNames.push_back(word->text);
            if (count) *count = 1;
        }
    } else {
        Vocab_List.list_cursor = -1;
        for (int n = Vocab_List.Next(app); n >= 0; n = Vocab_List.Next(app)) {
            DC_Vocab* vocab = Vocab_List.Get(n);
            // Only vocabularies owned by the client itself count here, going by the owner in the
            // parent record. System vocabularies and those without a word list are passed over.
            if (!vocab || vocab->parent_vocab->owner_client != app ||
                (vocab->vocab_flags & (DC_VOCAB_SYSTEM | DC_VOCAB_NO_WORD_LIST)))
                continue;
            // Starting at -1 lets a spelling for which whichVocab sets no index read as not found.
            int index = -1;
            vocab->whichVocab(spelling, index);
            if (index > 0 && vocab->In_Vocab(index))
                queryWordNames.push_back(orEmpty(vocab->vocab_name));
        }
        if (count) *count = static_cast<int>(queryWordNames.size());
    }
    // An empty vector's data pointer need not be null, so the empty case is given out as null
    // explicitly.
    if (names) *names = queryWordNames.empty() ? nullptr : queryWordNames.data();
    return 0;
}

// An unknown vocabulary is not an error: the result is 0 and the count 0. Otherwise Contents fills
// the caller's array, with max as its limit, and its return value becomes the count.
int VOC_Direct::Query_Added_Words(int app, const char* name, int* count, _SM_WORD* words, int max,
                                  int)
{
    if (count) *count = 0;
    DC_Vocab* vocab = Vocab_List.Find(name, app, 0);
    if (!vocab) return 0;
    int skip = 0;
    int filled = vocab->Contents(words, skip, max);
    if (count) *count = filled;
    return 0;
}
