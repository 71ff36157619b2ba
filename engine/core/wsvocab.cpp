// Vocabulary and grammar request handlers.
#include "wsvocab.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "corvane.h"
#include "dc_vocab.h"
#include "dc_vocab_list.h"
#include "deco_ses.h"
#include "deco_speaker.h"
#include "kadolx_engine_wrapper.h"
#include "language.h"
#include "logfile.h"
#include "server_text.h"
#include "session.h"
#include "session_pile.h"
#include "smmsgcnv.h"
#include "spchqdpi.h"
#include "voc_direct.h"
#include "wsclient.h"
#include "wsi.h"

namespace {

// What every handler reads first.
struct VocabRequest {
    explicit VocabRequest(const WS_Call& call)
        : appid(call.appid), synch(call.synch), slot(call.slot)
    {}
    int appid = 0;
    short synch = 0;
    int slot = 0;
    // Taken from the global state when the request is built, while appid comes from the call
    // itself. The vocabulary directory is addressed with this one, whereas Answer_Undefine_Vocab
    // searches the list with appid.
    int client = wsi_current.current_appid;
};

// The vocabulary name of a request.
const char* vocabName(_SPCH_MSG* message)
{
    const char* name = nullptr;
    SmGetVocabName(message, &name);
    return name;
}

// Does nothing unless the dummy service is switched on. A name too long for the buffer is cut, and
// a null name is stored as an empty one.
void keepDummyVocab(const char* name)
{
    if (!(wsi_parms.services & WSI_SERVICE_DUMMY)) return;
    std::snprintf(wsi_current.dummy_vocab, sizeof(wsi_current.dummy_vocab), "%s", name ? name : "");
}

void releaseWords(_SM_VOCWORD* words)
{
    if (words) sm_delete(words);
}

// The code page of the current session's language, set on the reply
// connection.
unsigned replyCodepage(int slot)
{
    // Without a session the result is 0 and the connection keeps the code page it had.
    unsigned codepage = 0;
    Session* session = getGlobalSession();
    if (!session) return 0;
    Language language;
    language.Query_Codepage(session->language ? session->language : "", codepage);
    spch_set_codepage(slot, static_cast<int>(codepage));
    return codepage;
}

// Turns the connection handle carried in the message into the connection that enabling needs; the
// handle stays 0 if the message yields none.
Connection* requestConnection(_SPCH_MSG* message)
{
    int handle = 0;
    SmGetConnectionHandle(message, &handle);
    return findConnection(handle);
}

void traceInfo(const char* who, const char* what, const char* name)
{
    wsiTrace(LOG_WSI, 1, "\n");
    wsiTrace(LOG_WSI, 1, "    %-24s %s '%s'\n", who, what, escape_log_controls(name).c_str());
    wsiTrace(LOG_WSI, 1, "\n");
}

}  // namespace

// Unpacks the message, lets the vocabulary directory do the definition and sends its outcome to
// the client. The return value is 0 on every path, because success or failure travels in the
// reply.
int Answer_Define_Vocabulary(WS_Call& call)
{
    VocabRequest request(call);
    _SPCH_MSG* message = call.message;
    const char* name = nullptr;
    int options = 0;
    const void* data = nullptr;
    int length = 0;
    const char* acoustic = nullptr;
    const char* pool = nullptr;
    SmGetVocabName(message, &name);
    SmGetOptions(message, &options);
    // The options have to be read before this call, since they are an argument to fetching the
    // data.
    int dataRc = SmGetData(message, options, &data);
    SmGetDataLen(message, &length);
    SmGetAcousticId(message, &acoustic);
    SmGetPoolName(message, &pool);
    if (dataRc != 0 || length < 0) {
        call.reply(SM_RC_BAD_VOCAB);
        return 0;
    }
    const char* text = nullptr;
    int index = -1;
    int count = 0;
    _SM_VOCWORD* words = nullptr;
    short status = 0;
    int rc = VOC_Dir.Define_Vocabulary(request.client, name, data, length, options, acoustic, pool,
                                       &text, &index, &count, &words, &status);
    // The reply is built before the words are released and before the vocabulary may be dropped,
    // because it still uses the words and text that the definition handed back.
    spch_define_vocabulary_reply(request.slot, static_cast<short>(rc), name, text, options, count,
                                 words, status, request.synch);
    releaseWords(words);
    // These two codes undo the definition by the index the directory returned. A vocabulary
    // dropped this way is not remembered as the dummy one.
    if (rc == SM_RC_NOT_INVOCAB || rc == SM_RC_MISSING_EXTERN)
        VOC_Dir.Drop_Vocab(index);
    else
        keepDummyVocab(name);
    return 0;
}

// Defines a vocabulary from the word list in the message. A list that cannot be unpacked is
// answered with SM_RC_BAD_VOCAB before the directory is touched; otherwise the reply carries the
// words the directory hands back, which are released afterwards.
int Answer_Define_Vocab(WS_Call& call)
{
    VocabRequest request(call);
    const char* name = vocabName(call.message);
    int count = 0;
    _SM_VOCWORD* words = nullptr;
    int wordsRc = SmGetVocWords(call.message, &count, &words);
    if (wordsRc != 0) {
        call.reply(SM_RC_BAD_VOCAB);
        return 0;
    }
    int outCount = 0;
    _SM_VOCWORD* outWords = nullptr;
    int rc = VOC_Dir.Define_Vocab(request.client, name, count, words, &outCount, &outWords);
    spch_define_vocab_reply(request.slot, static_cast<short>(rc), name, outCount, outWords,
                            request.synch);
    releaseWords(outWords);
    return 0;
}

// Works like Answer_Define_Vocabulary, but the source is a grammar path instead of data in the
// message.
int Answer_Define_Grammar(WS_Call& call)
{
    VocabRequest request(call);
    const char* name = vocabName(call.message);
    const char* path = nullptr;
    int options = 0;
    SmGetGrammarPath(call.message, &path);
    SmGetOptions(call.message, &options);
    const char* text = nullptr;
    int count = 0;
    _SM_VOCWORD* words = nullptr;
    short status = 0;
    int rc =
        VOC_Dir.Define_Grammar(request.client, name, path, options, &text, &count, &words, &status);
    spch_define_grammar_reply(request.slot, static_cast<short>(rc), name, text, count, words,
                              status, request.synch);
    releaseWords(words);
    // Define_Grammar gives back no index, so the vocabulary is discarded by client and name
    // instead.
    if (rc == SM_RC_NOT_INVOCAB || rc == SM_RC_MISSING_EXTERN)
        VOC_Dir.Discard_Vocab(request.client, name);
    else
        keepDummyVocab(name);
    return 0;
}

int Answer_Enable_Vocab(WS_Call& call)
{
    VocabRequest request(call);
    const char* name = vocabName(call.message);
    Connection* connection = requestConnection(call.message);
    int rc = VOC_Dir.Enable_Vocab(request.client, name, connection);
    if (rc == 0) traceInfo("Enable_Vocab: Info!", "Enabled vocab", name);
    // Must come before the reply, so that the connection already has the code page of the
    // session's language when the answer goes out. It is done whether or not enabling succeeded.
    replyCodepage(request.slot);
    call.reply(static_cast<short>(rc));
    return 0;
}

int Answer_Disable_Vocab(WS_Call& call)
{
    VocabRequest request(call);
    const char* name = vocabName(call.message);
    int rc = VOC_Dir.Disable_Vocab(request.client, name);
    if (rc == 0) traceInfo("Disable_Vocab: Info!", "Disabled vocab", name);
    call.reply(static_cast<short>(rc));
    return 0;
}

// Enables a set of vocabularies, each with its percentage. The names array is both input and
// output: after the directory call its leading entries are the ones that failed, and the trace and
// the reply both read them from there.
int Answer_Set_Vocabs(WS_Call& call)
{
    VocabRequest request(call);
    _SPCH_MSG* message = call.message;
    int count = 0;
    const char** names = nullptr;
    int weights = 0;
    const int16_t* percentages = nullptr;
    int namesRc = SmGetVocabList(message, &count, &names);
    int weightsRc = SmGetPercentages(message, &weights, &percentages);
    Connection* connection = requestConnection(message);
    // Every name needs its percentage.
    if (namesRc != 0 || weightsRc != 0 ||
        (count > 0 && (!names || !percentages || weights < count))) {
        // Refused before anything is traced or enabled, because the loops below index both arrays
        // up to count. Three names with two percentages end here; three names with four
        // percentages pass, and the fourth is not read.
        call.reply(SM_RC_BAD_VOCAB);
        return 0;
    }
    wsiTrace(LOG_WSI, 1, "\n");
    wsiTrace(LOG_WSI, 1, "    %-24s %s %d %s.\n", "Set_Vocabs: Info!", "Enabling", count,
             "vocab(s)");
    // The names are the client's texts: their control bytes are escaped, so
    // that none can end the trace line and start a record of its making.
    for (int k = 0; k < count; ++k)
        wsiTrace(LOG_WSI, 1, "      %-24s %d\n", escape_log_controls(names[k]).c_str(),
                 percentages[k]);
    // The percentages are traced before this call, while each name still stands beside its own.
    int result = VOC_Dir.Set_Vocabs(request.client, count, names, percentages, connection);
    // A set the engine refused enabled none of its names: every one failed
    // (the names the server's list refused stay first).
    int failed = (result & VOC_ENGINE_REFUSED) != 0 ? count : result;
    // The result is a number of failures unless the VOC_ENGINE_REFUSED bit is set. With five
    // names, a result of 2 reports the first two, and a result with that bit reports all five.
    if (result != 0) {
        wsiTrace(LOG_WSI, 1, "    %-24s %s %d %s.\n", "Set_Vocabs: Info!", "Failed or unchanged",
                 failed, "vocab(s)");
        for (int k = 0; k < failed; ++k)
            wsiTrace(LOG_WSI, 1, "      %-24s\n", escape_log_controls(names[k]).c_str());
    }
    wsiTrace(LOG_WSI, 1, "\n");
    unsigned codepage = replyCodepage(request.slot);
    // The code sent is 0 even when names failed; the client learns of failures from the count and
    // the names.
    spch_set_vocabs_reply(request.slot, 0, failed, names, codepage, request.synch);
    return 0;
}

namespace {

// Whether a vocabulary of that name is another client's and not `appid`'s
// to see: the engine's grammar of the name is then that client's.
bool anotherClientsVocab(const char* name, int appid)
{
    // A null or empty name belongs to nobody. Otherwise the whole list is walked, empty slots
    // skipped, with an exact, case-sensitive comparison.
    if (!name || !*name) return false;
    for (const DC_Vocab* vocab : Vocab_List.slots)
        if (vocab && vocab->vocab_name && std::strcmp(vocab->vocab_name, name) == 0 &&
            !DC_Vocab_List::VisibleTo(vocab, appid))
            return true;
    return false;
}

}  // namespace

// Removes a grammar from the engine and then the client's record of it. The order of the checks
// matters, because the engine knows only the name and not the owner.
int Answer_Undefine_Vocab(WS_Call& call)
{
    VocabRequest request(call);
    const char* name = vocabName(call.message);
    // Stays the answer unless the engine undefines the name and the client also has a record of
    // it. Without an engine every request is therefore answered with this code.
    short rc = SM_RC_BAD_VOCAB;
    // The engine keeps grammars by name, whoever defined them: unless the
    // client's own vocabulary of the name is a grammar the engine holds, a
    // name that another client's list holds is refused before the engine
    // removes that client's grammar.
    const DC_Vocab* own = Vocab_List.Find(name, request.appid, 0);
    const bool ownGrammar = own && (own->vocab_flags & DC_VOCAB_VITERBI);
    if (!ownGrammar && anotherClientsVocab(name, request.appid)) {
        call.reply(rc);
        return 0;
    }
    if (kadolxEngineWrapper) {
        const bool undefined = kadolxEngineWrapper->Undefine_Vocab(name) != 0;
        // The engine lets a grammar go even when it refuses to disable it
        // (its answer is then a failure): the client's record of that
        // grammar goes too, or the client's end would undefine the name
        // again, by then perhaps another client's grammar.
        DC_Vocab* vocab = Vocab_List.Find(name, request.appid, 0);
        // If the engine succeeded, the record goes and the answer is 0. If it failed on a grammar,
        // the record goes but the failure is still reported. If it failed on a vocabulary without
        // the Viterbi flag, the record stays.
        if (vocab && (undefined || (vocab->vocab_flags & DC_VOCAB_VITERBI))) {
            Vocab_List.Drop(vocab->vocab_number);
            if (undefined) rc = 0;
        }
    }
    call.reply(rc);
    return 0;
}

namespace {

// Serves both name queries, which differ only in the engine call and the reply sent. Without an
// engine the client gets code 0 and an empty list.
int queryNames(WS_Call& call, bool enabled)
{
    VocabRequest request(call);
    int count = 0;
    char** names = nullptr;
    int rc = 0;
    if (kadolxEngineWrapper)
        rc = enabled ? kadolxEngineWrapper->Query_Enabled_Vocabs(request.client, &count, &names)
                     : kadolxEngineWrapper->Query_Vocabs(request.client, &count, &names);
    // Keeps the count in step with the array, so that the reply is never told of names that are
    // not there.
    if (!names) count = 0;
    if (enabled)
        spch_query_enabled_vocabs_reply(request.slot, static_cast<short>(rc), count, names,
                                        request.synch);
    else
        spch_query_vocabs_reply(request.slot, static_cast<short>(rc), count, names, request.synch);
    // Releases the array of pointers only, not the strings, and only after the reply has used
    // them. A null array is harmless here.
    delete[] names;
    return 0;
}

}  // namespace

int Answer_Query_Vocabs(WS_Call& call) { return queryNames(call, false); }

int Answer_Query_Enabled_Vocabs(WS_Call& call) { return queryNames(call, true); }

// Answers the binding's code with the flags, vocabulary, entity and model
// back.
int Answer_Bind_Vocab(WS_Call& call)
{
    int flags = 0;
    const char* entity = nullptr;
    const char* model = nullptr;
    SmGetFlags(call.message, &flags);
    const char* name = vocabName(call.message);
    SmGetNamedEntity(call.message, &entity);
    SmGetSLM(call.message, &model);
    // The binding is made for the current client as the global state has it, and its code is
    // narrowed to the short that the reply takes.
    call.reply(static_cast<short>(
        VOC_Dir.Bind_Vocab(wsi_current.current_appid, flags, name, entity, model)));
    return 0;
}

// Understands one parameter, a context of up to two words. For example "Parm=context+new+york,x"
// is cut at the comma to "new+york" and gives the words "new" and "york" with a count of 2.
int Answer_Set_Vocab_Params(WS_Call& call)
{
    VocabRequest request(call);
    int flags = 0;
    const char* name = vocabName(call.message);
    const char* params = nullptr;
    SmGetFlags(call.message, &flags);
    SmGetParamString(call.message, &params);
    static const char kPrefix[] = "Parm=context+";
    const size_t prefixLength = sizeof(kPrefix) - 1;
    if (params && std::strncmp(params, kPrefix, prefixLength) == 0) {
        std::string rest(params + prefixLength);
        // Without a comma, find returns npos and substr keeps the whole text.
        rest = rest.substr(0, rest.find(','));
        std::string word[2];
        int count = 0;
        size_t at = 0;
        // Splits at each plus sign. Empty pieces are skipped, so "a++b" gives "a" and "b"; a third
        // word is ignored, and an empty text leaves the count at 0.
        while (count < 2 && at <= rest.size()) {
            size_t end = rest.find('+', at);
            if (end == std::string::npos) end = rest.size();
            if (end > at) word[count++] = rest.substr(at, end - at);
            at = end + 1;
        }
        // These pointers lead into the word strings, which must stay unchanged until
        // Change_Context has returned. Missing words are null.
        const char* words[2] = {count > 0 ? word[0].c_str() : nullptr,
                                count > 1 ? word[1].c_str() : nullptr};
        const char* vocab = name ? name : "";
        std::string shown = escape_log_controls(vocab);
        if (count == 2)
            wsiTrace(LOG_WSI, 1, "SetVocabParam: setting context for vocab %s to %d: '%s' '%s'\n",
                     shown.c_str(), count, escape_log_controls(words[0]).c_str(),
                     escape_log_controls(words[1]).c_str());
        else
            wsiTrace(LOG_WSI, 1, "SetVocabParam: setting context for vocab %s to %d: '%s'\n",
                     shown.c_str(), count,
                     words[0] ? escape_log_controls(words[0]).c_str() : "(null)");
        // Receives the name as the message gave it, possibly null; the empty text substituted
        // above serves the trace only.
        if (DC_Dir) DC_Dir->Change_Context(request.client, name, count, 0, 0, words);
    } else {
        wsiTrace(LOG_WSI, 1, "SetVocabParam: unknown parameter ignored '%s'\n",
                 escape_log_controls(params).c_str());
    }
    // Sends code 0 in every case, including for a parameter that was ignored, and returns the
    // flags, name and parameter text as they were received.
    spch_set_vocab_params_reply(request.slot, 0, static_cast<unsigned>(flags), name, params,
                                request.synch);
    return 0;
}
