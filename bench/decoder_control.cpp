// The decoder's bookkeeping of one utterance: microphone on (which drops
// the previous utterance's events as orphans), 20 deferred events queued
// in time order, microphone off; and the client table's Run and Stop with
// 63 clients, which run per next-word request and per result.
#include <benchmark/benchmark.h>

#include "alloc_counter.h"
#include "deco_clients.h"
#include "deco_ctl.h"
#include "deco_ses.h"
#include "logfile.h"
#include "session.h"

namespace {

const char kRequest[] = "1~a1~0";

void BM_UtteranceBookkeeping(benchmark::State& state)
{
    LoggerP->level = 0;
    Session session;
    session.decoder_closed = 0;
    sessionState = &session;
    int utterance = 0;
    long before = kado_bench::allocations();
    for (auto _ : state) {
        ++utterance;
        DC_Dir->Start_Decoding(kRequest, nullptr, nullptr, nullptr, utterance);
        for (int i = 0; i < 20; ++i)
            DC_Dir->Event_Notify(kRequest, i, utterance, i * 5,
                                 DC_EVENT_DEFERRABLE | DC_EVENT_NO_HALT);
        DC_Dir->Stop_Decoding(kRequest);
    }
    long after = kado_bench::allocations();
    state.counters["allocs_per_utterance"] =
        benchmark::Counter(static_cast<double>(after - before) / state.iterations());
    DC_Dir->Close_Session();
    sessionState = nullptr;
}
BENCHMARK(BM_UtteranceBookkeeping)->Unit(benchmark::kMicrosecond);

void BM_ClientsRunStop63(benchmark::State& state)
{
    LoggerP->level = 0;
    for (int key = 1; key <= 63; ++key) {
        Clients.Add(key, 0);
        Clients.Enable(key, -1);
    }
    Clients.Enable(32, 0);  // one focused client
    int key = 0;
    long before = kado_bench::allocations();
    for (auto _ : state) {
        key = key % 63 + 1;
        benchmark::DoNotOptimize(Clients.Run(key));
        benchmark::DoNotOptimize(Clients.Stop(key));
    }
    long after = kado_bench::allocations();
    state.counters["allocs_per_pair"] =
        benchmark::Counter(static_cast<double>(after - before) / state.iterations());
    Clients.DropAll();
}
BENCHMARK(BM_ClientsRunStop63);

}  // namespace
