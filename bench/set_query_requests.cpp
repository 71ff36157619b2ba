// Set and query requests as a client sees them, over loopback TCP against
// the server core in a process of its own with the scripted bridge: SM_QUERY
// of item 42 (the usage time-out) and SM_SET of item 11 (the rejection
// threshold, handed to the engine and announced as engine state 9) from a
// recognition client, with 1 or 63 attached clients and the API message
// log at level 1 or off: p50 and p99 of the round trip in microseconds.
#include <benchmark/benchmark.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "latency.h"
#include "message_line.h"
#include "scratch_engine.h"
#include "server_process.h"
#include "smlayout.h"
#include "smmsg.h"
#include "spchsock.h"

namespace {

using Clock = std::chrono::steady_clock;
using kado_bench::Message;

using kado_bench::Client;

Message itemRequest(int type, int item, int32_t value)
{
    Message message(make_spch_msg_with_data_area(0));
    build_spch_msg_hdr(message.get(), nullptr, type, SPCH_MSG_DATA_START, 1);
    spch_set_body_int16(message.get(), SmSet::ITEM, static_cast<int16_t>(item));
    spch_set_body_int32(message.get(), SmSet::VALUE, value);
    return message;
}

// The engine on a scratch folder of its own, its API log at level 1 or off.
class Engine : public kado_bench::ScratchEngine {
public:
    explicit Engine(bool api_log)
        : ScratchEngine("/tmp/kado-bench-set-XXXXXX",
                        std::string("defaults:\n\tautokill_engine = false\n\tapi_log_level = ") +
                            (api_log ? "1" : "0") + "\n")
    {}
};

// Round trips of one request from a recognition client among `clients`.
void roundTrips(benchmark::State& state, int type, int item, int32_t value, int reply_type)
{
    const int count = static_cast<int>(state.range(0));
    Engine engine(state.range(1) != 0);
    if (!engine.ok()) return state.SkipWithError("the engine did not start");
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < count; ++i) {
        clients.emplace_back(new Client(engine.address(), 0x100 + i));
        if (!clients.back()->ok()) return state.SkipWithError("the clients could not attach");
    }
    Client& asking = *clients.back();
    Message init = kado_bench::InitRecognizerRequest();
    if (asking.ask(init.get(), SM_INIT_RECOGNIZER_REPLY) != 0)
        return state.SkipWithError("no recognition client");
    Message request = itemRequest(type, item, value);
    std::vector<double> times;
    for (auto _ : state) {
        Clock::time_point start = Clock::now();
        if (asking.ask(request.get(), reply_type) != 0) return state.SkipWithError("refused");
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    kado_bench::ReportLatency(state, times);
}

void BM_QueryDelayExit(benchmark::State& state)
{
    roundTrips(state, SM_QUERY, 42, 0, SM_QUERY_REPLY);
}
BENCHMARK(BM_QueryDelayExit)
    ->Apply(kado_bench::ClientsAndApiLog)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

void BM_SetRejectionThreshold(benchmark::State& state)
{
    roundTrips(state, SM_SET, 11, 60, SM_SET_REPLY);
}
BENCHMARK(BM_SetRejectionThreshold)
    ->Apply(kado_bench::ClientsAndApiLog)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
