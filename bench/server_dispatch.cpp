// The server core: an SM_QUERY of item 16 (is the client in the engine-state
// group) and its reply over loopback TCP against the server core in a
// process of its own, with 1 or 63 attached clients and the API message log
// at level 1 (the default) or off: p50 and p99 in microseconds.  And the
// dispatch of that request alone, in-process: time and allocations per
// message.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "latency.h"
#include "logfile.h"
#include "message_line.h"
#include "server_process.h"
#include "session.h"
#include "session_pile.h"
#include "smlayout.h"
#include "smmsg.h"
#include "spchqdpi.h"
#include "spchsock.h"
#include "stanza.h"
#include "wsclient.h"
#include "wsi.h"
#include "wsi_dispatch.h"

namespace {

using Clock = std::chrono::steady_clock;

using kado_bench::Message;
using kado_bench::SendAll;

// SM_CLIENT asking for recognition, version "10.0".
std::string attachBytes(int32_t appid)
{
    const char texts[] =
        "bench\0bench\0"
        "10.0\0";
    Message message(make_spch_msg_with_data_area(static_cast<int>(sizeof(texts))));
    char* base = reinterpret_cast<char*>(message.get());
    std::memcpy(base + SPCH_MSG_DATA_START, texts, sizeof(texts));
    spch_set_body_int32(message.get(), SmClient::HOST, SPCH_MSG_DATA_START);
    spch_set_body_int32(message.get(), SmClient::APP, SPCH_MSG_DATA_START + 6);
    spch_set_body_int32(message.get(), SmClient::API, SPCH_MSG_DATA_START + 12);
    spch_set_body_int32(message.get(), SmClient::SPCH_RUN, SPCH_MSG_DATA_START + 17);
    spch_set_body_int32(message.get(), SmClient::SERVICES, 1);
    build_spch_msg_hdr(message.get(), nullptr, SM_CLIENT,
                       SPCH_MSG_DATA_START + static_cast<int>(sizeof(texts)), 1);
    message->appid = appid;
    return kado_bench::MessageBytes(message.get());
}

std::string queryBytes(int32_t appid, int32_t handle)
{
    Message message(make_spch_msg_with_data_area(0));
    build_spch_msg_hdr(message.get(), nullptr, SM_QUERY, SPCH_MSG_DATA_START, 1);
    message->appid = appid;
    message->handle = handle;
    spch_set_body_int32(message.get(), SmSet::ITEM, 16);
    return kado_bench::MessageBytes(message.get());
}

std::string scratchDir()
{
    char pattern[] = "/tmp/kado-bench-server-XXXXXX";
    const char* made = mkdtemp(pattern);
    return made ? made : "";
}

void BM_QueryRoundTrip(benchmark::State& state)
{
    const int count = static_cast<int>(state.range(0));
    const bool api_log = state.range(1) != 0;
    std::string dir = scratchDir();
    mkdir((dir + "/run").c_str(), 0775);
    mkdir((dir + "/log").c_str(), 0775);
    {
        std::ofstream config(dir + "/engine.cfg");
        config << "defaults:\n\tautokill_engine = false\n\tapi_log_level = " << (api_log ? 1 : 0)
               << "\n";
    }
    kado_test::ServerProcess engine(dir + "/run", dir + "/engine.cfg", dir + "/log");
    std::vector<int> sockets;
    std::vector<int32_t> handles;
    for (int i = 0; engine.ok() && i < count; ++i) {
        int socket = spch_socket_connect(engine.address().c_str());
        if (socket < 0 || !SendAll(socket, attachBytes(0x100 + i))) break;
        Message reply = kado_bench::ReceiveAny(socket);
        if (!reply || reinterpret_cast<const unsigned char*>(reply.get())[SmRouter::ACCEPT] != 'Y')
            break;
        sockets.push_back(socket);
        handles.push_back(spch_body_int32(reply.get(), SmRouter::HANDLE));
    }
    if (static_cast<int>(sockets.size()) != count) {
        state.SkipWithError("the clients could not attach");
    } else {
        // The last client asks; the others stay attached.
        int socket = sockets.back();
        std::string query = queryBytes(0x100 + count - 1, handles.back());
        std::vector<double> times;
        for (auto _ : state) {
            Clock::time_point start = Clock::now();
            if (!SendAll(socket, query) || !kado_bench::ReceiveAny(socket)) {
                state.SkipWithError("no reply");
                break;
            }
            times.push_back(
                std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
        kado_bench::ReportLatency(state, times);
    }
    for (int socket : sockets)
        close(socket);
    engine.terminate();
    std::string remove = dir;
    for (const char* name : {"/log/engine.log", "/log/error.log", "/log/toolkit.out",
                             "/log/asrengine_log.properties", "/engine.cfg"})
        std::remove((remove + name).c_str());
    rmdir((dir + "/log").c_str());
    rmdir((dir + "/run").c_str());
    rmdir(dir.c_str());
}
BENCHMARK(BM_QueryRoundTrip)
    ->Apply(kado_bench::ClientsAndApiLog)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// The dispatch of the query alone: a client attached in-process over a
// socket pair whose other end takes the replies.
void BM_DispatchQuery(benchmark::State& state)
{
    LoggerP->level = 0;
    static Session initial;
    sessionState = &initial;
    Stanza empty;
    WSI server(empty);
    server.LoadHandlers();
    wsi_current.mailbox_slot = spch_init_connect(".bench-mailbox");
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) {
        state.SkipWithError("no socket pair");
        return;
    }
    int bigger = 1 << 22;
    setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &bigger, sizeof(bigger));
    int slot = spch_create_client(wsi_current.mailbox_slot);
    Connection* connection = getConnection();
    get_tconn_ptr(slot)->read_socket = pair[0];
    int index = Add_Client(slot, 0x42, "bench", "host", connection);
    std::string bytes = queryBytes(0x42, connection->id());
    Message query(make_spch_msg_with_data_area(0));
    std::memcpy(query.get(), bytes.data(), bytes.size());
    char drain[65536];
    long long allocations = 0;
    long long messages = 0;
    for (auto _ : state) {
        long before = kado_bench::allocations();
        wsi_current.source = index;
        Dispatch_Workstation_Messages(query.get());
        allocations += kado_bench::allocations() - before;
        ++messages;
        state.PauseTiming();
        while (recv(pair[1], drain, sizeof(drain), MSG_DONTWAIT) > 0) {}
        state.ResumeTiming();
    }
    wsi_current.source = WSI_SOURCE_NONE;
    state.counters["allocs_per_msg"] =
        messages ? static_cast<double>(allocations) / static_cast<double>(messages) : 0;
    Drop_Client(index, 0x42, "bench");
    deleteConnection(connection);
    close(pair[1]);
    spch_term_connect(wsi_current.mailbox_slot, 0);
    wsi_current.mailbox_slot = -1;
}
BENCHMARK(BM_DispatchQuery)->Unit(benchmark::kMicrosecond);

}  // namespace
