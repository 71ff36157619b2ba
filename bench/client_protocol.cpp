// The client side of the protocol against the loopback engine, which runs
// in a process of its own: a synchronous header-only request and its reply.
//
// BM_SynchronousReply: the request sent with spch_put_msg mode -1, its reply
// read by the receiving thread and taken with check_synch_reply.
// BM_BareSocket: the same exchange on a socket attached by hand, the reply
// read on the sending thread (poll and spch_socket_read).
//
// Counters: the time of a round trip (p50_us, p99_us) and the allocations
// per round trip in this process.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "engine_process.h"
#include "latency.h"
#include "loopback_server.h"
#include "smlayout.h"
#include "smmsg.h"
#include "spchclient.h"
#include "spchqdpi.h"

namespace {

using Clock = std::chrono::steady_clock;

const size_t kKept = 1 << 20;

// Times `exchange(tag)` once per iteration, with a new tag each time; it
// answers whether the reply carried the tag.
template <typename Exchange>
void roundTrips(benchmark::State& state, Exchange exchange)
{
    std::vector<double> latencies;
    latencies.reserve(kKept);
    long before = kado_bench::allocations();
    int32_t tag = 0;
    for (auto _ : state) {
        Clock::time_point start = Clock::now();
        if (!exchange(++tag)) {
            state.SkipWithError("no reply");
            break;
        }
        std::chrono::duration<double, std::micro> took = Clock::now() - start;
        if (latencies.size() < kKept) latencies.push_back(took.count());
    }
    long allocations = kado_bench::allocations() - before;
    kado_bench::ReportLatency(state, latencies);
    double trips = static_cast<double>(state.iterations());
    state.counters["allocs_per_trip"] = trips > 0 ? static_cast<double>(allocations) / trips : 0;
}

void BM_SynchronousReply(benchmark::State& state)
{
    kado_test::EngineProcess engine;
    sm_connection connection{};
    connection.id = 1;
    connection.appid = 0x4711;
    std::snprintf(connection.address, sizeof(connection.address), "%s", engine.address().c_str());
    if (!engine.ok() || spch_find_server(&connection, 0x203, "bench", "/tmp") != 0) {
        state.SkipWithError("could not attach to the loopback engine");
        return;
    }
    _SPCH_CONN_INFO* record = get_tconn_ptr(connection.slot);
    roundTrips(state, [record](int32_t tag) {
        _SPCH_MSG* request = make_spch_msg_with_data_area(0);
        build_spch_msg_hdr(request, record, SM_SET, SPCH_MSG_DATA_START, 1);
        spch_set_body_int32(request, SmSet::VALUE, tag);
        _SPCH_MSG* reply = nullptr;
        int rc = check_synch_reply(spch_put_msg(record, request, -1), record, &reply, 10);
        return rc == 0 && spch_body_int32(reply, SmSet::VALUE) == tag;
    });
    spch_term_connect(connection.slot, 1);
    SmTermSelect();
}
BENCHMARK(BM_SynchronousReply)->Unit(benchmark::kMicrosecond);

void BM_BareSocket(benchmark::State& state)
{
    kado_test::EngineProcess engine;
    kado_test::LoopbackClient client(engine.address());
    kado_test::Message attached;
    if (engine.ok() && client.send_attach()) attached = client.receive();
    if (!attached || attached->type != SM_ROUTER) {
        state.SkipWithError("could not attach to the loopback engine");
        return;
    }
    int32_t handle = spch_body_int32(attached.get(), SmRouter::HANDLE);
    roundTrips(state, [&client, handle](int32_t tag) {
        if (!client.send_bytes(kado_test::LoopbackClient::request_bytes(SM_SET, handle, tag)))
            return false;
        kado_test::Message reply = client.receive();
        return reply && spch_body_int32(reply.get(), SmSet::VALUE) == tag;
    });
}
BENCHMARK(BM_BareSocket)->Unit(benchmark::kMicrosecond);

}  // namespace
