// The vocabulary request handlers on arbitrary requests, in-process for a
// client that initialised recognition, over the scripted bridge: arbitrary
// SM_DEFINE_VOCABULARY, SM_DEFINE_VOCAB, SM_SET_VOCABS, SM_BIND_VOCAB and
// SM_SET_VOCAB_PARAMS bodies and data areas.  Nothing crashes, nothing is
// read outside a message or a word array (the sanitizer build checks
// that), every request gets exactly one reply, the records in the list are
// numbered by their slots and owned by the client, their networks lead only
// to their own states and words, and every vocabulary is dropped at the end
// of each input (the leak check sees any left behind).
//
// Input: byte 0 chooses the request (modulo 5); the rest is the message
// from its body on (offsets in it count from the message's start; the
// data area begins at 116).
#include <cstdint>
#include <cstring>

#include "dc_vocab.h"
#include "dc_vocab_list.h"
#include "handler_client.h"
#include "kadolx_engine_wrapper.h"
#include "logfile.h"
#include "session.h"
#include "smlayout.h"
#include "wsvocab.h"

namespace {

void check(bool condition)
{
    if (!condition) __builtin_trap();
}

const int32_t APP = 0x4d;

kado_test::HandlerClient& client()
{
    static kado_test::HandlerClient* made = [] {
        LoggerP->level = 0;
        static Session session;
        sessionState = &session;
        kadolxEngineWrapper = new KadoLxEngineWrapper();
        return new kado_test::HandlerClient(APP, 1);
    }();
    return *made;
}

void checkNetwork(DC_Vocab* vocab)
{
    const int32_t* first = vocab->firstArcs();
    if (!first) return;
    int states = vocab->stateCount();
    int arcs = first[states];
    check(arcs >= 0 && static_cast<size_t>(states + 1) * 4 + static_cast<size_t>(arcs) * 8 <=
                           vocab->grammar_buffer.size());
    int words = vocab->wordCount();
    for (int s = 0; s < states; ++s)
        check(first[s] >= 0 && first[s] <= arcs);
    for (int a = 0; a < arcs; ++a) {
        check(vocab->arcs()[a].next <= states);
        check(vocab->arcs()[a].word < words + 20 + 2 || words == 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    kado_test::HandlerClient& peer = client();
    check(peer.ok());
    static const struct {
        int type;
        int (*handler)(_SPCH_MSG*);
    } requests[] = {
        {SM_DEFINE_VOCABULARY, Define_Vocabulary},
        {SM_DEFINE_VOCAB, Define_Vocab},
        {SM_SET_VOCABS, Set_Vocabs},
        {SM_BIND_VOCAB, Bind_Vocab},
        {SM_SET_VOCAB_PARAMS, Set_Vocab_Params},
    };
    const auto& request = requests[data[0] % 5];
    data += 1;
    size -= 1;
    const size_t fixed = SPCH_MSG_DATA_START - SPCH_MSG_HEADER_SIZE;
    size_t body = size < fixed ? fixed : size;
    _SPCH_MSG* message = make_spch_msg_with_data_area(static_cast<int>(body - fixed));
    check(message != nullptr);
    std::memcpy(reinterpret_cast<char*>(message) + SPCH_MSG_HEADER_SIZE, data, size);
    build_spch_msg_hdr(message, nullptr, request.type,
                       static_cast<int>(SPCH_MSG_HEADER_SIZE + body), 1);
    message->appid = APP;
    message->handle = peer.handle();
    peer.makeCurrent();
    request.handler(message);
    spch_free_msg(message);

    _SPCH_MSG* reply = peer.reply();
    check(reply != nullptr);
    spch_free_msg(reply);
    check(peer.reply() == nullptr);

    int held = 0;
    for (size_t n = 0; n < Vocab_List.slots.size(); ++n) {
        DC_Vocab* vocab = Vocab_List.slots[n];
        if (!vocab) continue;
        ++held;
        check(vocab->vocab_number == static_cast<int>(n));
        check(vocab->owner_client == APP);
        checkNetwork(vocab);
    }
    check(held == Vocab_List.vocab_count);
    Vocab_List.Cleanup();
    Vocab_List.slots.clear();
    check(Vocab_List.vocab_count == 0);
    if (Session* session = getGlobalSession()) session->attention_vocab = -1;
    return 0;
}
