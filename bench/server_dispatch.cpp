// The server's dispatch of SM_QUERY of item 16 (is the client in the
// engine-state group), two ways.
//
// BM_QueryRoundTrip/<clients>/<api_log>: over loopback TCP against the
// product's server program (asrengine) with the real engine on the tone
// language's run tree (sending_clients.h): 1 or 63 attached clients, every
// one of them sending the query in each round, the API message log at
// level 1 (the default) or off.  Manual time: the round's wall time;
// counters p50_us and p99_us of the request-to-reply time of single
// requests, and requests_per_s.
//
// BM_DispatchQuery: the dispatch of that request alone, in this process,
// over the server core with the tests' doubles of the engine's side (no
// engine is asked): time and allocations per message.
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
#include "sending_clients.h"
#include "session.h"
#include "session_pile.h"
#include "smlayout.h"
#include "smmsg.h"
#include "spchqdpi.h"
#include "spchsock.h"
#include "stanza.h"
#include "wsattach.h"
#include "wsclient.h"
#include "wsi.h"
#include "wsi_dispatch.h"

namespace {

using kado_bench::Message;
using kado_bench::SendAll;

std::string queryBytes(int32_t appid, int32_t handle)
{
    Message message(make_spch_msg_with_data_area(0));
    build_spch_msg_hdr(message.get(), nullptr, SM_QUERY, SPCH_MSG_DATA_START, 1);
    message->appid = appid;
    message->handle = handle;
    spch_set_body_int32(message.get(), SmSet::ITEM, 16);
    return kado_bench::MessageBytes(message.get());
}

// Rounds of SM_QUERY of item 16 from every one of `clients` attached
// clients at once, against the server program with the real engine.
void BM_QueryRoundTrip(benchmark::State& state)
{
    const int count = static_cast<int>(state.range(0));
    std::string address = kado_bench::ServerAt(static_cast<int>(state.range(1)));
    if (address.empty())
        return state.SkipWithError(("no engine: " + kado_bench::ToneRunTree().error).c_str());
    std::vector<kado_bench::SendingClient> clients;
    std::vector<std::string> requests;
    for (int i = 0; i < count; ++i) {
        clients.push_back(kado_bench::AttachSending(address, 0x100 + i));
        if (clients.back().socket < 0) {
            kado_bench::DetachAll(clients);
            return state.SkipWithError("the clients could not attach");
        }
        requests.push_back(queryBytes(clients.back().appid, clients.back().handle));
    }
    kado_bench::TimedRounds(state, clients, requests, SM_QUERY_REPLY, "no reply");
    kado_bench::DetachAll(clients);
}
BENCHMARK(BM_QueryRoundTrip)
    ->Apply(kado_bench::ClientsAndApiLog)
    ->UseManualTime()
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
