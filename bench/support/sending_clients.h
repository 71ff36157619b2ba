// Clients that all send, against the product's server program (asrengine)
// on the tone language's run tree: the real server with the real engine
// and the tone language's package (generated speech of a small language,
// not the public model's real speech).  One engine per API log level is
// started at first use and kept for the run; each round, every client
// sends its request at once and the round ends when every reply is in.
#ifndef KADO_BENCH_SENDING_CLIENTS_H
#define KADO_BENCH_SENDING_CLIENTS_H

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

#include "build_tree.h"
#include "latency.h"
#include "message_line.h"
#include "server_program.h"
#include "smlayout.h"
#include "smmsg.h"
#include "spchacom.h"
#include "spchsock.h"

namespace kado_bench {

inline const kado_test::Tree& ToneRunTree()
{
    static kado_test::Tree* made =
        kado_test::MakeToneRunTree(kado_test::binary_path("bench/sending_clients"));
    return *made;
}

// The server program on the tree with its API log at `level`: its address,
// empty when it did not start (the tree's error says why).
inline std::string ServerAt(int level)
{
    struct Engine {
        std::unique_ptr<kado_test::Server> server;
        std::string address;
    };
    static std::map<int, Engine> engines;
    Engine& engine = engines[level];
    if (engine.server) return engine.address;
    const kado_test::Tree& tree = ToneRunTree();
    if (!tree.error.empty()) return "";
    // The engine of another level ends first: one engine a run directory.
    engines.clear();
    Engine& fresh = engines[level];
    fresh.server.reset(
        new kado_test::Server(tree.root, kado_test::ConfigWithApiLevel(tree, level)));
    fresh.address = kado_test::ServerAddress(*fresh.server, tree.run);
    return fresh.address;
}

struct SendingClient {
    int socket = -1;
    int32_t appid = 0;
    int32_t handle = 0;
};

// Attaches as appid over a socket of its own (socket -1 when refused).
inline SendingClient AttachSending(const std::string& address, int32_t appid)
{
    SendingClient client;
    client.appid = appid;
    client.socket = spch_socket_connect(address.c_str());
    if (client.socket < 0) return client;
    Message reply = AttachToRun(client.socket, ToneRunTree().run, appid);
    if (!reply) {
        close(client.socket);
        client.socket = -1;
        return client;
    }
    client.handle = spch_body_int32(reply.get(), SmRouter::HANDLE);
    return client;
}

// The request's bytes as this client sends them.
inline std::string RequestOf(const SendingClient& client, _SPCH_MSG* request)
{
    request->appid = client.appid;
    request->handle = client.handle;
    return MessageBytes(request);
}

// The client's request and the reply's return code; -1 without a reply.
inline int AskOnce(const SendingClient& client, _SPCH_MSG* request, int reply_type)
{
    if (!SendAll(client.socket, RequestOf(client, request))) return -1;
    Message reply = ReceiveMessage(client.socket, reply_type);
    return reply ? reply->rc : -1;
}

// One round: every client sends its request at once; the request-to-reply
// time of each is added to latencies.  False when a reply did not come or
// was not of reply_type with code 0.
inline bool SendingRound(const std::vector<SendingClient>& clients,
                         const std::vector<std::string>& requests, int reply_type,
                         std::vector<double>& latencies)
{
    using Clock = std::chrono::steady_clock;
    std::vector<Clock::time_point> sent(clients.size());
    std::vector<struct pollfd> fds(clients.size());
    for (size_t k = 0; k < clients.size(); ++k) {
        sent[k] = Clock::now();
        if (!SendAll(clients[k].socket, requests[k])) return false;
        fds[k] = {clients[k].socket, POLLIN, 0};
    }
    size_t answered = 0;
    while (answered < clients.size()) {
        if (poll(fds.data(), fds.size(), 5000) <= 0) return false;
        for (size_t k = 0; k < fds.size(); ++k) {
            if (fds[k].fd < 0 || !(fds[k].revents & POLLIN)) continue;
            Clock::time_point at = Clock::now();
            Message reply = ReceiveAny(fds[k].fd);
            if (!reply) return false;
            // Notifications the request brings (an engine state) are read
            // on the way to the reply.
            if (reply->type != reply_type) continue;
            if (reply->rc != 0) return false;
            latencies.push_back(std::chrono::duration<double, std::micro>(at - sent[k]).count());
            fds[k].fd = -1;
            ++answered;
        }
    }
    return true;
}

// Times a round (SendingRound) per iteration of `state`, stopping at the
// first that fails with `failure`; reports the latency and the requests per
// second.
inline void TimedRounds(benchmark::State& state, const std::vector<SendingClient>& clients,
                        const std::vector<std::string>& requests, int reply_type,
                        const char* failure)
{
    using Clock = std::chrono::steady_clock;
    std::vector<double> latencies;
    double sent = 0, seconds = 0;
    for (auto _ : state) {
        Clock::time_point start = Clock::now();
        if (!SendingRound(clients, requests, reply_type, latencies)) {
            state.SkipWithError(failure);
            break;
        }
        std::chrono::duration<double> took = Clock::now() - start;
        state.SetIterationTime(took.count());
        sent += static_cast<double>(clients.size());
        seconds += took.count();
    }
    ReportLatency(state, latencies);
    state.counters["requests_per_s"] = seconds > 0 ? sent / seconds : 0;
}

// Detaches every client and closes its socket once the engine closed its
// end, so that the next run finds every client record free.
inline void DetachAll(std::vector<SendingClient>& clients)
{
    for (SendingClient& client : clients) {
        if (client.socket < 0) continue;
        Message detach(make_spch_msg_with_data_area(0));
        build_spch_msg_hdr(detach.get(), nullptr, SM_CLIENT_DETACH, SPCH_MSG_DATA_START, 1);
        SendAll(client.socket, RequestOf(client, detach.get()));
        struct pollfd entry = {client.socket, POLLIN, 0};
        char byte;
        while (poll(&entry, 1, 2000) == 1 && recv(client.socket, &byte, 1, 0) > 0) {}
        close(client.socket);
        client.socket = -1;
    }
}

}  // namespace kado_bench

#endif
