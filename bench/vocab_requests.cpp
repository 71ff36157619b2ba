// The vocabulary requests a client sends around each grammar it uses:
// SM_DEFINE_GRAMMAR, SM_ENABLE_VOCAB, SM_DISABLE_VOCAB and
// SM_UNDEFINE_VOCAB, each handled to its reply (in-process, into a socket
// pair) over the bridge's scripted vocabulary operations; and the lookup
// by name in a list of 256 vocabularies of 16 clients.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "alloc_counter.h"
// The server's records, not the stack decoder's of the same file names.
#include "../engine/decoder/dc_vocab.h"
#include "../engine/decoder/dc_vocab_list.h"
#include "handler_client.h"
#include "kadolx_engine_wrapper.h"
#include "logfile.h"
#include "request_builder.h"
#include "session.h"
#include "smlayout.h"
#include "wsvocab.h"

namespace {

kado_test::Request named(int type, const std::string& name, const kado_test::HandlerClient& client)
{
    kado_test::RequestBuilder request(type);
    request.set32(SmEnableVocab::VOCAB, request.text(name));
    return request.build(client.appid(), client.handle());
}

// Runs one request and takes its reply.
void roundTrip(int (*handler)(_SPCH_MSG*), _SPCH_MSG* message,
               const kado_test::HandlerClient& client)
{
    client.makeCurrent();
    handler(message);
    spch_free_msg(client.reply());
}

// The benchmark programs link the bridge object, which refuses the empty
// grammar file after trying to map it (the request then drops its record
// again); enabling, disabling and undefining run the bridge's scripted
// vocabulary operations, which accept.
void BM_VocabularyRequestRoundTrips(benchmark::State& state)
{
    LoggerP->level = 0;
    Session session;
    sessionState = &session;
    KadoLxEngineWrapper bridge;
    kadolxEngineWrapper = &bridge;
    kado_test::HandlerClient client(0x61, 1);
    kado_test::RequestBuilder grammar(SM_DEFINE_GRAMMAR);
    grammar.set32(SmDefineGrammar::VOCAB, grammar.text("g"));
    grammar.set32(SmDefineGrammar::GRAMMAR, grammar.text("/dev/null"));
    kado_test::Request define = grammar.build(client.appid(), client.handle());
    kado_test::Request enable = named(SM_ENABLE_VOCAB, "g", client);
    kado_test::Request disable = named(SM_DISABLE_VOCAB, "g", client);
    kado_test::Request undefine = named(SM_UNDEFINE_VOCAB, "g", client);
    long before = kado_bench::allocations();
    for (auto _ : state) {
        roundTrip(Define_Grammar, define.get(), client);
        roundTrip(Enable_Vocab, enable.get(), client);
        roundTrip(Disable_Vocab, disable.get(), client);
        roundTrip(Undefine_Vocab, undefine.get(), client);
    }
    long after = kado_bench::allocations();
    state.counters["us_per_request"] =
        benchmark::Counter(4.0 * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["allocs_per_4_requests"] =
        benchmark::Counter(static_cast<double>(after - before) / state.iterations());
    Vocab_List.Cleanup();
    Vocab_List.slots.clear();
    kadolxEngineWrapper = nullptr;
    sessionState = nullptr;
}
BENCHMARK(BM_VocabularyRequestRoundTrips)->Unit(benchmark::kMicrosecond);

void BM_VocabListFind256(benchmark::State& state)
{
    LoggerP->level = 0;
    Session session;
    sessionState = &session;
    char name[32];
    for (int i = 0; i < 256; ++i) {
        std::snprintf(name, sizeof(name), "vocab%03d", i % 16);
        Vocab_List.Add(new DC_Vocab(name, DC_VOCAB_COMMAND), i / 16 + 1);
    }
    int client = 0;
    long before = kado_bench::allocations();
    for (auto _ : state) {
        client = client % 16 + 1;
        benchmark::DoNotOptimize(Vocab_List.Find("vocab011", client, 0));
    }
    long after = kado_bench::allocations();
    state.counters["allocs_per_find"] =
        benchmark::Counter(static_cast<double>(after - before) / state.iterations());
    Vocab_List.Cleanup();
    Vocab_List.slots.clear();
    sessionState = nullptr;
}
BENCHMARK(BM_VocabListFind256);

}  // namespace
