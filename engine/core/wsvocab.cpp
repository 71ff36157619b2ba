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
#include "server_text.h"
#include "session.h"
#include "session_pile.h"
#include "smmsgcnv.h"
#include "spchqdpi.h"
#include "voc_direct.h"
#include "wsclient.h"
#include "wsi.h"

namespace {

const char kMsgReserved[] =
    "DRQAE0274W: %s %s: Reserved flags have been set to 0x%x by client 0x%x.";

// What every handler reads first.
struct VocabRequest {
    explicit VocabRequest(_SPCH_MSG* message)
    {
        SmGetMsgAppid(message, &appid);
        SmGetMsgSynch(message, &synch);
    }
    int appid = 0;
    short synch = 0;
    int slot = wsi_current.current_slot;
    int client = wsi_current.current_appid;
};

// The client initialised recognition.
bool recognitionClient(int appid)
{
    int index = Find_Client(appid);
    return index >= 0 && wsi_clients.client[index].mode == 1;
}

void reservedFlags(const char* routine, int flags, int appid)
{
    LoggerP->Message(136, kMsgReserved, LOG_ARG_TEXT, wsiLogId(), LOG_ARG_TEXT, routine,
                     LOG_ARG_INT, flags, LOG_ARG_INT, appid, 0);
}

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
    unsigned codepage = 0;
    Session* session = getGlobalSession();
    if (!session) return 0;
    Language language;
    language.Query_Codepage(session->language ? session->language : "", codepage);
    spch_set_codepage(slot, static_cast<int>(codepage));
    return codepage;
}

Connection* requestConnection(_SPCH_MSG* message)
{
    int handle = 0;
    SmGetConnectionHandle(message, &handle);
    return findConnection(handle);
}

void traceInfo(const char* who, const char* what, const char* name)
{
    wsiTrace(LOG_WSI, 1, "\n");
    wsiTrace(LOG_WSI, 1, "    %-24s %s '%s'\n", who, what, name ? name : "");
    wsiTrace(LOG_WSI, 1, "\n");
}

}  // namespace

int Define_Vocabulary(_SPCH_MSG* message)
{
    Corvane::Sequence(Corvane::Trace, 3, "Define_Vocabulary", 0);
    VocabRequest request(message);
    const char* name = nullptr;
    int options = 0;
    const void* data = nullptr;
    int length = 0;
    const char* acoustic = nullptr;
    const char* pool = nullptr;
    SmGetVocabName(message, &name);
    SmGetOptions(message, &options);
    int dataRc = SmGetData(message, options, &data);
    SmGetDataLen(message, &length);
    SmGetAcousticId(message, &acoustic);
    SmGetPoolName(message, &pool);
    if (!recognitionClient(request.appid)) {
        spch_define_vocabulary_reply(request.slot, SM_RC_NOT_VALID_REQUEST, name, nullptr, options,
                                     0, nullptr, 0, request.synch);
        return 0;
    }
    if (dataRc != 0 || length < 0) {
        spch_define_vocabulary_reply(request.slot, SM_RC_BAD_VOCAB, name, nullptr, options, 0,
                                     nullptr, 0, request.synch);
        return 0;
    }
    const char* text = nullptr;
    int index = -1;
    int count = 0;
    _SM_VOCWORD* words = nullptr;
    short status = 0;
    int rc = VOC_Dir.Define_Vocabulary(request.client, name, data, length, options, acoustic, pool,
                                       &text, &index, &count, &words, &status);
    spch_define_vocabulary_reply(request.slot, static_cast<short>(rc), name, text, options, count,
                                 words, status, request.synch);
    releaseWords(words);
    if (rc == SM_RC_NOT_INVOCAB || rc == SM_RC_MISSING_EXTERN)
        VOC_Dir.Drop_Vocab(index);
    else
        keepDummyVocab(name);
    return 0;
}

int Define_Vocab(_SPCH_MSG* message)
{
    Corvane::Sequence(Corvane::Trace, 3, "Define_Vocab", 0);
    VocabRequest request(message);
    const char* name = nullptr;
    int count = 0;
    _SM_VOCWORD* words = nullptr;
    SmGetVocabName(message, &name);
    int wordsRc = SmGetVocWords(message, &count, &words);
    if (!recognitionClient(request.appid)) {
        spch_define_vocab_reply(request.slot, SM_RC_NOT_VALID_REQUEST, name, 0, nullptr,
                                request.synch);
        return 0;
    }
    if (wordsRc != 0) {
        spch_define_vocab_reply(request.slot, SM_RC_BAD_VOCAB, name, 0, nullptr, request.synch);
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

int Define_Grammar(_SPCH_MSG* message)
{
    Corvane::Sequence(Corvane::Trace, 3, "Define_Grammar", 0);
    VocabRequest request(message);
    const char* name = nullptr;
    const char* path = nullptr;
    int options = 0;
    SmGetVocabName(message, &name);
    SmGetGrammarPath(message, &path);
    SmGetOptions(message, &options);
    if (!recognitionClient(request.appid)) {
        spch_define_grammar_reply(request.slot, SM_RC_NOT_VALID_REQUEST, name, nullptr, 0, nullptr,
                                  0, request.synch);
        return 0;
    }
    const char* text = nullptr;
    int count = 0;
    _SM_VOCWORD* words = nullptr;
    short status = 0;
    int rc =
        VOC_Dir.Define_Grammar(request.client, name, path, options, &text, &count, &words, &status);
    spch_define_grammar_reply(request.slot, static_cast<short>(rc), name, text, count, words,
                              status, request.synch);
    releaseWords(words);
    if (rc == SM_RC_NOT_INVOCAB || rc == SM_RC_MISSING_EXTERN)
        VOC_Dir.Discard_Vocab(request.client, name);
    else
        keepDummyVocab(name);
    return 0;
}

int Enable_Vocab(_SPCH_MSG* message)
{
    Corvane::Sequence(Corvane::Trace, 3, "Enable_Vocab", 0);
    VocabRequest request(message);
    const char* name = nullptr;
    SmGetVocabName(message, &name);
    Connection* connection = requestConnection(message);
    if (!recognitionClient(request.appid)) {
        spch_enable_vocab_reply(request.slot, SM_RC_NOT_VALID_REQUEST, name, request.synch);
        return 0;
    }
    int rc = VOC_Dir.Enable_Vocab(request.client, name, connection);
    if (rc == 0) traceInfo("Enable_Vocab: Info!", "Enabled vocab", name);
    replyCodepage(request.slot);
    spch_enable_vocab_reply(request.slot, static_cast<short>(rc), name, request.synch);
    return 0;
}

int Disable_Vocab(_SPCH_MSG* message)
{
    Corvane::Sequence(Corvane::Trace, 3, "Disable_Vocab", 0);
    VocabRequest request(message);
    const char* name = nullptr;
    SmGetVocabName(message, &name);
    if (!recognitionClient(request.appid)) {
        spch_disable_vocab_reply(request.slot, SM_RC_NOT_VALID_REQUEST, name, request.synch);
        return 0;
    }
    int rc = VOC_Dir.Disable_Vocab(request.client, name);
    if (rc == 0) traceInfo("Disable_Vocab: Info!", "Disabled vocab", name);
    spch_disable_vocab_reply(request.slot, static_cast<short>(rc), name, request.synch);
    return 0;
}

int Set_Vocabs(_SPCH_MSG* message)
{
    Corvane::Sequence(Corvane::Trace, 3, "Set_Vocabs", 0);
    VocabRequest request(message);
    int count = 0;
    const char** names = nullptr;
    int weights = 0;
    const int16_t* percentages = nullptr;
    int namesRc = SmGetVocabList(message, &count, &names);
    int weightsRc = SmGetPercentages(message, &weights, &percentages);
    Connection* connection = requestConnection(message);
    if (!recognitionClient(request.appid)) {
        spch_set_vocabs_reply(request.slot, SM_RC_NOT_VALID_REQUEST, 0, nullptr, 0, request.synch);
        return 0;
    }
    // Every name needs its percentage.
    if (namesRc != 0 || weightsRc != 0 ||
        (count > 0 && (!names || !percentages || weights < count))) {
        spch_set_vocabs_reply(request.slot, SM_RC_BAD_VOCAB, 0, nullptr, 0, request.synch);
        return 0;
    }
    wsiTrace(LOG_WSI, 1, "\n");
    wsiTrace(LOG_WSI, 1, "    %-24s %s %d %s.\n", "Set_Vocabs: Info!", "Enabling", count,
             "vocab(s)");
    for (int k = 0; k < count; ++k)
        wsiTrace(LOG_WSI, 1, "      %-24s %d\n", names[k] ? names[k] : "", percentages[k]);
    int result = VOC_Dir.Set_Vocabs(request.client, count, names, percentages, connection);
    int failed = result & ~VOC_ENGINE_REFUSED;
    if (result != 0) {
        wsiTrace(LOG_WSI, 1, "    %-24s %s %d %s.\n", "Set_Vocabs: Info!", "Failed or unchanged",
                 failed, "vocab(s)");
        for (int k = 0; k < failed; ++k)
            wsiTrace(LOG_WSI, 1, "      %-24s\n", names[k] ? names[k] : "");
    }
    wsiTrace(LOG_WSI, 1, "\n");
    unsigned codepage = replyCodepage(request.slot);
    spch_set_vocabs_reply(request.slot, 0, failed, names, codepage, request.synch);
    return 0;
}

int Undefine_Vocab(_SPCH_MSG* message)
{
    Corvane::Sequence(Corvane::Trace, 3, "Undefine_Vocab", 0);
    VocabRequest request(message);
    const char* name = nullptr;
    SmGetVocabName(message, &name);
    if (!recognitionClient(request.appid)) {
        spch_undefine_vocab_reply(request.slot, SM_RC_NOT_VALID_REQUEST, name, request.synch);
        return 0;
    }
    short rc = SM_RC_BAD_VOCAB;
    if (kadolxEngineWrapper && kadolxEngineWrapper->Undefine_Vocab(name)) {
        if (DC_Vocab* vocab = Vocab_List.Find(name, request.appid, 0)) {
            Vocab_List.Drop(vocab->vocab_number);
            rc = 0;
        }
    }
    spch_undefine_vocab_reply(request.slot, rc, name, request.synch);
    return 0;
}

namespace {

int queryNames(_SPCH_MSG* message, bool enabled)
{
    VocabRequest request(message);
    if (!recognitionClient(request.appid)) {
        if (enabled)
            spch_query_enabled_vocabs_reply(request.slot, SM_RC_NOT_VALID_REQUEST, 0, nullptr,
                                            request.synch);
        else
            spch_query_vocabs_reply(request.slot, SM_RC_NOT_VALID_REQUEST, 0, nullptr,
                                    request.synch);
        return 0;
    }
    int count = 0;
    char** names = nullptr;
    int rc = 0;
    if (kadolxEngineWrapper)
        rc = enabled ? kadolxEngineWrapper->Query_Enabled_Vocabs(request.client, &count, &names)
                     : kadolxEngineWrapper->Query_Vocabs(request.client, &count, &names);
    if (!names) count = 0;
    if (enabled)
        spch_query_enabled_vocabs_reply(request.slot, static_cast<short>(rc), count, names,
                                        request.synch);
    else
        spch_query_vocabs_reply(request.slot, static_cast<short>(rc), count, names, request.synch);
    delete[] names;
    return 0;
}

}  // namespace

int Query_Vocabs(_SPCH_MSG* message)
{
    Corvane::Sequence(Corvane::Trace, 3, "Query_Vocabs", 0);
    return queryNames(message, false);
}

int Query_Enabled_Vocabs(_SPCH_MSG* message)
{
    Corvane::Sequence(Corvane::Trace, 3, "Query_Enabled_Vocabs", 0);
    return queryNames(message, true);
}

int Bind_Vocab(_SPCH_MSG* message)
{
    Corvane::Sequence(Corvane::Trace, 3, "Bind_Vocab", 0);
    VocabRequest request(message);
    int flags = 0;
    const char* name = nullptr;
    const char* entity = nullptr;
    const char* model = nullptr;
    SmGetFlags(message, &flags);
    SmGetVocabName(message, &name);
    SmGetNamedEntity(message, &entity);
    SmGetSLM(message, &model);
    if (flags != 0) reservedFlags("Bind_Vocab", flags, request.appid);
    short rc = SM_RC_NOT_VALID_REQUEST;
    if (recognitionClient(request.appid))
        rc = static_cast<short>(VOC_Dir.Bind_Vocab(request.client, flags, name, entity, model));
    spch_bind_vocab_reply(request.slot, rc, static_cast<unsigned>(flags), name, entity, model,
                          request.synch);
    return 0;
}

int Set_Vocab_Params(_SPCH_MSG* message)
{
    Corvane::Sequence(Corvane::Trace, 3, "Set_Vocab_Params", 0);
    VocabRequest request(message);
    int flags = 0;
    const char* name = nullptr;
    const char* params = nullptr;
    SmGetFlags(message, &flags);
    SmGetVocabName(message, &name);
    SmGetParamString(message, &params);
    if (flags != 0) reservedFlags("Set_Vocab_Params", flags, request.appid);
    static const char kPrefix[] = "Parm=context+";
    const size_t prefixLength = sizeof(kPrefix) - 1;
    if (params && std::strncmp(params, kPrefix, prefixLength) == 0) {
        std::string rest(params + prefixLength);
        rest = rest.substr(0, rest.find(','));
        std::string word[2];
        int count = 0;
        size_t at = 0;
        while (count < 2 && at <= rest.size()) {
            size_t end = rest.find('+', at);
            if (end == std::string::npos) end = rest.size();
            if (end > at) word[count++] = rest.substr(at, end - at);
            at = end + 1;
        }
        const char* words[2] = {count > 0 ? word[0].c_str() : nullptr,
                                count > 1 ? word[1].c_str() : nullptr};
        const char* vocab = name ? name : "";
        if (count == 2)
            wsiTrace(LOG_WSI, 1, "SetVocabParam: setting context for vocab %s to %d: '%s' '%s'\n",
                     vocab, count, words[0], words[1]);
        else
            wsiTrace(LOG_WSI, 1, "SetVocabParam: setting context for vocab %s to %d: '%s'\n", vocab,
                     count, words[0] ? words[0] : "(null)");
        if (DC_Dir) DC_Dir->Change_Context(request.client, name, count, 0, 0, words);
    } else {
        wsiTrace(LOG_WSI, 1, "SetVocabParam: unknown parameter ignored '%s'\n",
                 params ? params : "");
    }
    spch_set_vocab_params_reply(request.slot, 0, static_cast<unsigned>(flags), name, params,
                                request.synch);
    return 0;
}
