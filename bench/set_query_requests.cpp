// Set and query requests as clients see them, over loopback TCP against
// the product's server program (asrengine) with the real engine on the
// tone language's run tree (sending_clients.h): 1 or 63 recognition
// clients (each attached and with its recognizer initialised for user u1,
// enrollment e1 and task t1, no user lock), every one of them sending in
// each round,
// SM_QUERY of item 42 (the usage time-out) or SM_SET of item 11 (the
// rejection threshold, handed to the engine and announced as engine state
// 9), with the API message log at level 1 or off.  Manual time: the
// round's wall time; counters p50_us and p99_us of the request-to-reply
// time of single requests and requests_per_s.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "latency.h"
#include "message_line.h"
#include "sending_clients.h"
#include "smlayout.h"
#include "smmsg.h"
#include "spchsock.h"

namespace {

using kado_bench::Message;
using kado_bench::SendingClient;

Message itemRequest(int type, int item, int32_t value)
{
    Message message(make_spch_msg_with_data_area(0));
    build_spch_msg_hdr(message.get(), nullptr, type, SPCH_MSG_DATA_START, 1);
    spch_set_body_int16(message.get(), SmSet::ITEM, static_cast<int16_t>(item));
    spch_set_body_int32(message.get(), SmSet::VALUE, value);
    return message;
}

// SM_INIT_RECOGNIZER for user u1, enrollment e1 and task t1 of the tree,
// over our audio library (no recording is started), without the user's
// lock: every client is a recognition client of the same user.
Message initRecognizer()
{
    Message message(make_spch_msg_with_data_area(256));
    int used = 0;
    const int fields[] = {SmInitRecognizer::USER_ID, SmInitRecognizer::ENROLLID,
                          SmInitRecognizer::TASK, SmInitRecognizer::AUDIO_SOURCE};
    const char* texts[] = {"u1", "e1", "t1", "pcm;audlinux.so"};
    for (int i = 0; i < 4; ++i)
        spch_set_body_int32(message.get(), fields[i],
                            spch_copy_string(nullptr, message.get(), texts[i], used));
    spch_set_body_int32(message.get(), SmInitRecognizer::OVERRIDE_LOCK, -1);
    build_spch_msg_hdr(message.get(), nullptr, SM_INIT_RECOGNIZER, SPCH_MSG_DATA_START + used, 1);
    return message;
}

// Rounds of one request from each of `clients` recognition clients.
void rounds(benchmark::State& state, int type, int item, int32_t value, int reply_type)
{
    const int count = static_cast<int>(state.range(0));
    std::string address = kado_bench::ServerAt(static_cast<int>(state.range(1)));
    if (address.empty())
        return state.SkipWithError(("no engine: " + kado_bench::ToneRunTree().error).c_str());
    std::vector<SendingClient> clients;
    Message init = initRecognizer();
    for (int i = 0; i < count; ++i) {
        clients.push_back(kado_bench::AttachSending(address, 0x100 + i));
        if (clients.back().socket < 0 ||
            kado_bench::AskOnce(clients.back(), init.get(), SM_INIT_RECOGNIZER_REPLY) != 0) {
            kado_bench::DetachAll(clients);
            return state.SkipWithError("a recognition client could not be made");
        }
    }
    Message request = itemRequest(type, item, value);
    std::vector<std::string> requests;
    for (const SendingClient& client : clients)
        requests.push_back(kado_bench::RequestOf(client, request.get()));
    kado_bench::TimedRounds(state, clients, requests, reply_type,
                            "a request was not answered with code 0");
    kado_bench::DetachAll(clients);
}

void BM_QueryDelayExit(benchmark::State& state) { rounds(state, SM_QUERY, 42, 0, SM_QUERY_REPLY); }
BENCHMARK(BM_QueryDelayExit)
    ->Apply(kado_bench::ClientsAndApiLog)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

void BM_SetRejectionThreshold(benchmark::State& state)
{
    rounds(state, SM_SET, 11, 60, SM_SET_REPLY);
}
BENCHMARK(BM_SetRejectionThreshold)
    ->Apply(kado_bench::ClientsAndApiLog)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
