// The grammar, vocabulary-state and context request handlers on arbitrary
// requests, in-process for a client that initialised recognition and holds
// the focus, over the scripted bridge: sequences of SM_DEFINE_GRAMMAR,
// SM_ENABLE_VOCAB, SM_DISABLE_VOCAB, SM_UNDEFINE_VOCAB, SM_QUERY_VOCABS,
// SM_QUERY_ENABLED_VOCABS, SM_NEW_CONTEXT, SM_SET_UTTERANCE_NUMBER,
// SM_EVENT_NOTIFY and SM_RECOGNIZE_NEXT_WORD with any bodies and data
// areas, from either of two recognition clients.  Nothing crashes and
// nothing is read outside a message (the sanitizer build checks that);
// every request gets exactly one reply, of its own reply type, and only
// its sender hears anything (a third attached client, which sends nothing,
// never does); the records in the vocabulary list are numbered by their
// slots and owned by one of the senders, no client holding two of one
// name; a request never takes or changes the other sender's records; and
// every vocabulary is dropped at the end of each input (the leak check
// sees any left behind).
//
// The bridge's script lets the grammars "a" and "b" be defined.  Input:
// steps, each a byte choosing the request (modulo 10 of its low six bits;
// bit 6: the second client sends it; bit 7: the names and the grammar path
// are chosen rather than taken from the bytes), a length
// byte and that many bytes: the message from its body on (offsets in it
// count from the message's start; the data area begins at 116), or, for a
// chosen request, the choices (byte 0: the name, "a", "b", "" or the rest
// as text; byte 1: bit 0 the grammar file the script's grammars live in,
// else the rest as the path; bytes 2 to 5 the options or the utterance
// number, little-endian).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include "dc_vocab.h"
#include "dc_vocab_list.h"
#include "handler_client.h"
#include "kadolx_engine_wrapper.h"
#include "logfile.h"
#include "request_builder.h"
#include "scratch_tree.h"
#include "session.h"
#include "smlayout.h"
#include "wsclient.h"
#include "wsi.h"
#include "wsreco.h"
#include "wsutt.h"
#include "wsvocab.h"

namespace {

void check(bool condition)
{
    if (!condition) __builtin_trap();
}

const int32_t APP = 0x4d;
const int32_t OTHER = 0x4f;
const int32_t QUIET = 0x4e;

// The scratch folder: the bridge's script and the grammar file.
const std::string& folder()
{
    static const std::string made = [] {
        const char* dir = std::getenv("TMPDIR");
        std::string name =
            std::string(dir && *dir ? dir : "/tmp") + "/kado-grammar-requests-XXXXXX";
        check(mkdtemp(&name[0]) != nullptr);
        kado_test::remove_at_exit(name);
        return name;
    }();
    return made;
}

const std::string& grammarFile()
{
    static const std::string path = folder() + "/grammar.pkg";
    return path;
}

struct Clients {
    kado_test::HandlerClient* senders[2];
    kado_test::HandlerClient* quiet;
};

Clients& clients()
{
    static Clients made = [] {
        LoggerP->level = 0;
        {
            std::ofstream script(folder() + "/bridge.script");
            script << "define_grammar a 1 En_US\ndefine_grammar b 1 En_US\n";
            std::ofstream grammar(grammarFile());
            grammar << "grammar";
        }
        setenv("KADO_BRIDGE_SCRIPT", (folder() + "/bridge.script").c_str(), 1);
        static Session session;
        sessionState = &session;
        kadolxEngineWrapper = new KadoLxEngineWrapper();
        Clients all{{new kado_test::HandlerClient(APP, 1), new kado_test::HandlerClient(OTHER, 1)},
                    new kado_test::HandlerClient(QUIET, 1)};
        return all;
    }();
    return made;
}

struct Request {
    int type;
    int reply;
    int (*handler)(_SPCH_MSG*);
};

const Request kRequests[] = {
    {SM_DEFINE_GRAMMAR, SM_DEFINE_GRAMMAR_REPLY, Define_Grammar},
    {SM_ENABLE_VOCAB, SM_ENABLE_VOCAB_REPLY, Enable_Vocab},
    {SM_DISABLE_VOCAB, SM_DISABLE_VOCAB_REPLY, Disable_Vocab},
    {SM_UNDEFINE_VOCAB, SM_UNDEFINE_VOCAB_REPLY, Undefine_Vocab},
    {SM_QUERY_VOCABS, SM_QUERY_VOCABS_REPLY, Query_Vocabs},
    {SM_QUERY_ENABLED_VOCABS, SM_QUERY_ENABLED_VOCABS_REPLY, Query_Enabled_Vocabs},
    {SM_NEW_CONTEXT, SM_NEW_CONTEXT_REPLY, New_Context},
    {SM_SET_UTTERANCE_NUMBER, SM_SET_UTTERANCE_NUMBER_REPLY, Set_Utterance_Number},
    {SM_EVENT_NOTIFY, SM_EVENT_NOTIFY_REPLY, Event_Notify},
    {SM_RECOGNIZE_NEXT_WORD, SM_RECOGNIZE_NEXT_WORD_REPLY, Recognize_Next_Word},
};

// A message of `type` whose body on is `bytes`.
_SPCH_MSG* rawMessage(int type, const uint8_t* bytes, size_t size, int32_t appid, int32_t handle)
{
    const size_t fixed = SPCH_MSG_DATA_START - SPCH_MSG_HEADER_SIZE;
    size_t body = size < fixed ? fixed : size;
    _SPCH_MSG* message = make_spch_msg_with_data_area(static_cast<int>(body - fixed));
    check(message != nullptr);
    std::memcpy(reinterpret_cast<char*>(message) + SPCH_MSG_HEADER_SIZE, bytes, size);
    build_spch_msg_hdr(message, nullptr, type, static_cast<int>(SPCH_MSG_HEADER_SIZE + body), 1);
    message->appid = appid;
    message->handle = handle;
    return message;
}

// A message of `type` made of the choices in `bytes`.
kado_test::Request chosenMessage(int type, const uint8_t* bytes, size_t size, int32_t appid,
                                 int32_t handle)
{
    uint8_t pick[6] = {};
    std::memcpy(pick, bytes, size < 6 ? size : 6);
    std::string rest;
    if (size > 6) rest.assign(reinterpret_cast<const char*>(bytes) + 6, size - 6);
    rest = rest.c_str();
    static const char* const kNames[] = {"a", "b", ""};
    std::string name = pick[0] % 4 < 3 ? kNames[pick[0] % 4] : rest;
    int32_t number = static_cast<int32_t>(pick[2] | pick[3] << 8 | pick[4] << 16 |
                                          static_cast<uint32_t>(pick[5]) << 24);
    kado_test::RequestBuilder builder(type);
    switch (type) {
        case SM_DEFINE_GRAMMAR:
            builder.set32(SmDefineGrammar::VOCAB, builder.text(name))
                .set32(SmDefineGrammar::GRAMMAR, builder.text((pick[1] & 1) ? grammarFile() : rest))
                .set32(SmDefineGrammar::OPTIONS, number);
            break;
        case SM_ENABLE_VOCAB:
        case SM_DISABLE_VOCAB:
        case SM_UNDEFINE_VOCAB:
            builder.set32(SmEnableVocab::VOCAB, builder.text(name));
            break;
        case SM_NEW_CONTEXT: {
            int left = pick[1] % 4;
            builder.set32(SmNewContext::VOCAB, builder.text(name))
                .set32(SmNewContext::LEFT_WORDS, left)
                .set32(SmNewContext::CONTEXT,
                       builder.table(std::vector<std::string>(static_cast<size_t>(left), rest)));
            break;
        }
        case SM_SET_UTTERANCE_NUMBER:
            builder.set32(SmSetUtteranceNumber::UTTNO, number);
            break;
        default:
            break;
    }
    kado_test::Request message = builder.build(appid, handle);
    check(message != nullptr);
    return message;
}

// The records of `owner`: slot, name and flags.
std::set<std::tuple<size_t, std::string, int>> recordsOf(int32_t owner)
{
    std::set<std::tuple<size_t, std::string, int>> records;
    for (size_t n = 0; n < Vocab_List.slots.size(); ++n) {
        DC_Vocab* vocab = Vocab_List.slots[n];
        if (vocab && vocab->owner_client == owner)
            records.insert({n, vocab->vocab_name ? vocab->vocab_name : "", vocab->vocab_flags});
    }
    return records;
}

void checkList()
{
    int held = 0;
    std::set<std::pair<int32_t, std::string>> names;
    for (size_t n = 0; n < Vocab_List.slots.size(); ++n) {
        DC_Vocab* vocab = Vocab_List.slots[n];
        if (!vocab) continue;
        ++held;
        check(vocab->vocab_number == static_cast<int>(n));
        check(vocab->owner_client == APP || vocab->owner_client == OTHER);
        check(vocab->vocab_name != nullptr);
        check(names.insert({vocab->owner_client, vocab->vocab_name}).second);
    }
    check(held == Vocab_List.vocab_count);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Clients& peers = clients();
    check(peers.senders[0]->ok() && peers.senders[1]->ok() && peers.quiet->ok());
    wsi_clients.focus_appid = APP;
    wsi_clients.navigator_appid = 0;
    size_t at = 0;
    for (int steps = 0; at + 2 <= size && steps < 32; ++steps) {
        uint8_t op = data[at];
        size_t length = data[at + 1];
        at += 2;
        if (length > size - at) length = size - at;
        const Request& request = kRequests[(op & 0x3f) % 10];
        kado_test::HandlerClient& sender = *peers.senders[(op >> 6) & 1];
        kado_test::HandlerClient& other = *peers.senders[((op >> 6) & 1) ^ 1];
        const auto othersRecords = recordsOf(other.appid());
        sender.makeCurrent();
        if (op & 0x80) {
            kado_test::Request message =
                chosenMessage(request.type, data + at, length, sender.appid(), sender.handle());
            request.handler(message.get());
        } else {
            _SPCH_MSG* message =
                rawMessage(request.type, data + at, length, sender.appid(), sender.handle());
            request.handler(message);
            spch_free_msg(message);
        }
        at += length;

        _SPCH_MSG* reply = sender.reply();
        check(reply != nullptr);
        check(reply->type == request.reply);
        check(reply->length >= SPCH_MSG_DATA_START);
        spch_free_msg(reply);
        check(sender.reply() == nullptr);
        check(other.reply() == nullptr);
        check(peers.quiet->reply() == nullptr);
        checkList();
        check(recordsOf(other.appid()) == othersRecords);
    }
    Vocab_List.Cleanup();
    Vocab_List.slots.clear();
    check(Vocab_List.vocab_count == 0);
    if (Session* session = getGlobalSession()) session->attention_vocab = -1;
    wsi_current.next_word_pending = 0;
    wsi_current.next_word_done = 0;
    return 0;
}
