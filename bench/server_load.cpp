// The product's server program (asrengine) with the real engine on the
// tone language's run tree (generated speech of a small language, not the
// public model's real speech) answering clients over loopback: each
// iteration every client sends one header-sized request that does not
// change the engine (SM_QUERY of item 14) and the iteration ends when
// every reply is in.
//
// BM_ServerRequests/<clients>/<api level>: 1, 16 and 63 clients, the API
// log at level 1 (the default) and off.  Manual time: the iteration's wall
// time.  Counters: p50_us and p99_us of the request-to-reply time of
// single requests, requests_per_s over the whole run, and this process's
// allocations per request (the engine runs in a process of its own).
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "build_tree.h"
#include "latency.h"
#include "message_line.h"
#include "server_program.h"
#include "smlayout.h"
#include "smmsg.h"
#include "spchacom.h"
#include "spchsock.h"

namespace {

using Clock = std::chrono::steady_clock;

using kado_bench::Message;
using kado_bench::SendAll;

const kado_test::Tree& TheTree()
{
    static kado_test::Tree* made =
        kado_test::MakeToneRunTree(kado_test::binary_path("bench/server_load"));
    return *made;
}

struct Client {
    int socket = -1;
    std::string request;
};

// Attaches as appid; the client's socket and its request, socket -1 when
// refused.
Client Attach(const std::string& address, const std::string& run, int32_t appid)
{
    Client client;
    client.socket = spch_socket_connect(address.c_str());
    if (client.socket < 0) return client;
    Message reply = kado_bench::AttachToRun(client.socket, run, appid);
    if (!reply) {
        close(client.socket);
        client.socket = -1;
        return client;
    }
    Message request(make_spch_msg_with_data_area(0));
    build_spch_msg_hdr(request.get(), nullptr, SM_QUERY, SPCH_MSG_DATA_START, 1);
    request->appid = appid;
    request->handle = spch_body_int32(reply.get(), SmRouter::HANDLE);
    spch_set_body_int32(request.get(), SmSet::ITEM, 14);
    client.request = std::string(reinterpret_cast<const char*>(request.get()), SPCH_MSG_DATA_START);
    return client;
}

// One engine per API level, started at first use and kept for the run.
struct Engine {
    std::unique_ptr<kado_test::Server> server;
    std::string address;
};

Engine& EngineAt(int level)
{
    static std::map<int, Engine> engines;
    Engine& engine = engines[level];
    if (!engine.server) {
        const kado_test::Tree& tree = TheTree();
        if (!tree.error.empty()) return engine;
        // The engine of another level ends first: one engine a run directory.
        engines.clear();
        Engine& fresh = engines[level];
        fresh.server.reset(
            new kado_test::Server(tree.root, kado_test::ConfigWithApiLevel(tree, level)));
        fresh.address = kado_test::ServerAddress(*fresh.server, tree.run);
        return fresh;
    }
    return engine;
}

void BM_ServerRequests(benchmark::State& state)
{
    const int count = static_cast<int>(state.range(0));
    const int level = static_cast<int>(state.range(1));
    Engine& engine = EngineAt(level);
    if (engine.address.empty()) {
        state.SkipWithError(("no engine: " + TheTree().error).c_str());
        return;
    }
    std::vector<Client> clients;
    for (int k = 0; k < count; ++k) {
        clients.push_back(Attach(engine.address, TheTree().run, 0x2000 + k));
        if (clients.back().socket < 0) {
            state.SkipWithError("an attach was refused");
            break;
        }
    }
    std::vector<double> latencies;
    std::vector<Clock::time_point> sent(clients.size());
    std::vector<struct pollfd> fds(clients.size());
    long before = kado_bench::allocations();
    double requests = 0, seconds = 0;
    for (auto _ : state) {
        if (clients.size() != static_cast<size_t>(count)) break;
        Clock::time_point start = Clock::now();
        for (size_t k = 0; k < clients.size(); ++k) {
            sent[k] = Clock::now();
            SendAll(clients[k].socket, clients[k].request);
            fds[k] = {clients[k].socket, POLLIN, 0};
        }
        size_t answered = 0;
        bool failed = false;
        while (answered < clients.size() && !failed) {
            if (poll(fds.data(), fds.size(), 5000) <= 0) failed = true;
            for (size_t k = 0; k < fds.size() && !failed; ++k) {
                if (fds[k].fd < 0 || !(fds[k].revents & POLLIN)) continue;
                Clock::time_point at = Clock::now();
                Message reply = kado_bench::ReceiveAny(fds[k].fd);
                if (!reply || reply->type != SM_QUERY_REPLY) failed = true;
                latencies.push_back(
                    std::chrono::duration<double, std::micro>(at - sent[k]).count());
                fds[k].fd = -1;
                ++answered;
            }
        }
        if (failed) {
            state.SkipWithError("a request was not answered");
            break;
        }
        std::chrono::duration<double> took = Clock::now() - start;
        state.SetIterationTime(took.count());
        requests += static_cast<double>(clients.size());
        seconds += took.count();
    }
    long allocations = kado_bench::allocations() - before;
    kado_bench::ReportLatency(state, latencies);
    state.counters["requests_per_s"] = seconds > 0 ? requests / seconds : 0;
    state.counters["allocs_per_request"] =
        requests > 0 ? static_cast<double>(allocations) / requests : 0;
    // Detached, so that the next run finds every client record free.
    for (Client& client : clients) {
        if (client.socket < 0) continue;
        Message detach(make_spch_msg_with_data_area(0));
        build_spch_msg_hdr(detach.get(), nullptr, SM_CLIENT_DETACH, SPCH_MSG_DATA_START, 1);
        const _SPCH_MSG* request = reinterpret_cast<const _SPCH_MSG*>(client.request.data());
        detach->appid = request->appid;
        detach->handle = request->handle;
        SendAll(client.socket,
                std::string(reinterpret_cast<const char*>(detach.get()), SPCH_MSG_DATA_START));
        struct pollfd entry = {client.socket, POLLIN, 0};
        char byte;
        while (poll(&entry, 1, 2000) == 1 && recv(client.socket, &byte, 1, 0) > 0) {}
        close(client.socket);
    }
}
// The runs of one level follow one another: one engine start a level.
BENCHMARK(BM_ServerRequests)
    ->Args({1, 1})
    ->Args({16, 1})
    ->Args({63, 1})
    ->Args({1, 0})
    ->Args({16, 0})
    ->Args({63, 0})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
