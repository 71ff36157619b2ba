// The select loop over loopback TCP, served by the loopback harness.
//
// BM_RequestReply/<clients>: every attached client is a thread that sends a
// header-only request and waits for its reply, again and again, while the
// loop runs on a thread of its own; an iteration lasts until as many
// replies as there are clients have come back.  Counters: the latency of a
// request to its reply (p50_us, p99_us) over all clients, and the
// allocations per request on both sides (the reader's message, the reply
// built and freed, the client's read of it).
//
// BM_IdleMicOn/<descriptor>: the loop idle with the microphone on, with an
// audio descriptor that stays silent (1) or polling without one (0).
// Counter: processor time of the loop's thread per second (cpu_per_s) and
// its passes per second.
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "alloc_counter.h"
#include "latency.h"
#include "loopback_server.h"

namespace {

using kado_test::LoopbackClient;
using kado_test::LoopbackServer;
using Clock = std::chrono::steady_clock;

double thread_cpu_seconds()
{
    struct timespec now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The loop on a thread of its own.  The microphone is on without a
// descriptor so that a pass never waits longer than the audio poll and
// the thread sees the stop flag; a pass with a request returns at once.
class LoopThread {
public:
    explicit LoopThread(LoopbackServer& server) : server_(server)
    {
        server.mic_on(false, false);
        thread_ = std::thread([this] {
            while (!stop_.load())
                server_.Pass();
        });
    }
    ~LoopThread()
    {
        stop_.store(true);
        thread_.join();
    }

private:
    LoopbackServer& server_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void BM_RequestReply(benchmark::State& state)
{
    const int count = static_cast<int>(state.range(0));
    LoopbackServer server;
    kado_test::server_calls().record = false;
    std::vector<std::unique_ptr<LoopbackClient>> clients;
    for (int i = 0; i < count; ++i) {
        clients.push_back(std::make_unique<LoopbackClient>(server.address()));
        if (!server.ok() || !clients.back()->attach(server)) {
            state.SkipWithError("the clients could not attach");
            return;
        }
    }

    std::atomic<bool> stop{false};
    std::atomic<long> replies{0};
    // The reply count an iteration waits for.
    std::atomic<long> target{-1};
    std::mutex lock;
    std::condition_variable reached;
    std::vector<std::vector<double>> latencies(static_cast<size_t>(count));
    std::vector<std::thread> senders;
    {
        LoopThread loop(server);
        for (int i = 0; i < count; ++i) {
            senders.emplace_back([&, i] {
                LoopbackClient& client = *clients[static_cast<size_t>(i)];
                std::vector<double>& mine = latencies[static_cast<size_t>(i)];
                mine.reserve(1 << 20);
                for (int32_t tag = 0; !stop.load(); ++tag) {
                    Clock::time_point start = Clock::now();
                    if (!client.send_request(SM_SET, tag) || !client.receive()) break;
                    std::chrono::duration<double, std::micro> took = Clock::now() - start;
                    if (mine.size() < mine.capacity()) mine.push_back(took.count());
                    if (replies.fetch_add(1) + 1 == target.load()) {
                        std::lock_guard<std::mutex> guard(lock);
                        reached.notify_one();
                    }
                }
            });
        }
        long before_allocations = kado_bench::allocations();
        long before_replies = replies.load();
        for (auto _ : state) {
            Clock::time_point start = Clock::now();
            std::unique_lock<std::mutex> guard(lock);
            target.store(replies.load() + count);
            reached.wait(guard, [&] { return replies.load() >= target.load(); });
            state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        }
        target.store(-1);
        long served = std::max(replies.load() - before_replies, 1L);
        state.counters["allocs_per_request"] =
            static_cast<double>(kado_bench::allocations() - before_allocations) /
            static_cast<double>(served);
        stop.store(true);
        for (std::thread& sender : senders)
            sender.join();
    }
    std::vector<double> all;
    for (std::vector<double>& mine : latencies)
        all.insert(all.end(), mine.begin(), mine.end());
    kado_bench::ReportLatency(state, all);
    kado_test::server_calls().record = true;
}
BENCHMARK(BM_RequestReply)->Arg(1)->Arg(63)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_IdleMicOn(benchmark::State& state)
{
    LoopbackServer server;
    if (!server.ok()) {
        state.SkipWithError("no server");
        return;
    }
    kado_test::server_calls().record = false;
    bool with_descriptor = state.range(0) != 0;
    std::atomic<bool> stop{false};
    std::atomic<double> cpu{0};
    std::atomic<long> passes{0};
    double wall = 0;
    for (auto _ : state) {
        stop.store(false);
        server.mic_on(with_descriptor, false);
        Clock::time_point start = Clock::now();
        std::thread loop([&] {
            double begin = thread_cpu_seconds();
            while (!stop.load()) {
                server.Pass();
                passes.fetch_add(1);
            }
            cpu.store(cpu.load() + thread_cpu_seconds() - begin);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stop.store(true);
        // A silent descriptor keeps the pass waiting: one byte ends it.
        if (with_descriptor && write(server.audio_writer(), "x", 1) != 1) std::abort();
        loop.join();
        double took = std::chrono::duration<double>(Clock::now() - start).count();
        wall += took;
        state.SetIterationTime(took);
    }
    state.counters["cpu_per_s"] = cpu.load() / wall;
    state.counters["passes_per_s"] = static_cast<double>(passes.load()) / wall;
    kado_test::server_calls().record = true;
}
BENCHMARK(BM_IdleMicOn)->Arg(1)->Arg(0)->Iterations(5)->UseManualTime();

}  // namespace
