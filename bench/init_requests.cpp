// Recognition set-up as a client sees it, over loopback TCP against the
// server core in a process of its own with the scripted bridge and the
// audio doubles: SM_INIT_RECOGNIZER to its reply for a first recognition
// client (user lock, records, session directory, decoder and audio
// sessions) and for a later client joining it; and SM_TERMINATE_RECOGNIZER
// erasing a session directory of 100 saved utterances.  Milliseconds per
// request (it bounds how fast a client can start).
#include <benchmark/benchmark.h>
#include <ftw.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "message_line.h"
#include "scratch_engine.h"
#include "server_process.h"
#include "smlayout.h"
#include "smmsg.h"
#include "spchsock.h"

namespace {

using kado_bench::Message;

// Clients detach at the end: the engine has dropped each before the next
// benchmark starts.
class Client : public kado_bench::Client {
public:
    Client(const std::string& address, int32_t appid) : kado_bench::Client(address, appid, true) {}
    // The request's return code, or -1 without a reply.
    int ask(Message request, int reply_type)
    {
        return kado_bench::Client::ask(request.get(), reply_type);
    }
};

Message terminateRecognizer(int32_t options)
{
    Message message(make_spch_msg_with_data_area(0));
    spch_set_body_int32(message.get(), SmTerminateRecognizer::OPTIONS, options);
    build_spch_msg_hdr(message.get(), nullptr, SM_TERMINATE_RECOGNIZER, SPCH_MSG_DATA_START, 1);
    return message;
}

// The engine on a scratch folder of its own.
class Engine : public kado_bench::ScratchEngine {
public:
    Engine()
        : ScratchEngine("/tmp/kado-bench-init-XXXXXX", "defaults:\n\tautokill_engine = false\n")
    {}
};

void BM_InitRecognizerFirstClient(benchmark::State& state)
{
    Engine engine;
    if (!engine.ok()) return state.SkipWithError("the engine did not start");
    int32_t appid = 0x100;
    for (auto _ : state) {
        state.PauseTiming();
        {
            Client client(engine.address(), ++appid);
            if (!client.ok()) return state.SkipWithError("no attach");
            state.ResumeTiming();
            int rc = client.ask(kado_bench::InitRecognizerRequest(0), SM_INIT_RECOGNIZER_REPLY);
            state.PauseTiming();
            if (rc != 0) return state.SkipWithError("initialisation refused");
        }  // the client leaves: the next one is a first client again
        state.ResumeTiming();
    }
}
BENCHMARK(BM_InitRecognizerFirstClient)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_InitRecognizerLaterClient(benchmark::State& state)
{
    Engine engine;
    if (!engine.ok()) return state.SkipWithError("the engine did not start");
    Client first(engine.address(), 0x99);
    if (!first.ok() ||
        first.ask(kado_bench::InitRecognizerRequest(0), SM_INIT_RECOGNIZER_REPLY) != 0)
        return state.SkipWithError("no first client");
    int32_t appid = 0x100;
    for (auto _ : state) {
        state.PauseTiming();
        {
            Client client(engine.address(), ++appid);
            if (!client.ok()) return state.SkipWithError("no attach");
            state.ResumeTiming();
            int rc = client.ask(kado_bench::InitRecognizerRequest(-1), SM_INIT_RECOGNIZER_REPLY);
            state.PauseTiming();
            if (rc != 0) return state.SkipWithError("initialisation refused");
        }
        state.ResumeTiming();
    }
}
BENCHMARK(BM_InitRecognizerLaterClient)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TerminateErasing100Utterances(benchmark::State& state)
{
    Engine engine;
    if (!engine.ok()) return state.SkipWithError("the engine did not start");
    Client client(engine.address(), 0x100);
    if (!client.ok() ||
        client.ask(kado_bench::InitRecognizerRequest(0), SM_INIT_RECOGNIZER_REPLY) != 0)
        return state.SkipWithError("no recognition client");
    const std::string session = engine.run() + "/u1/1";
    const char* suffixes[] = {"wav", "pcm"};
    for (auto _ : state) {
        state.PauseTiming();
        mkdir((engine.run() + "/u1").c_str(), 0775);
        mkdir(session.c_str(), 0775);
        for (int n = 1; n <= 100; ++n)
            for (const char* suffix : suffixes)
                std::ofstream(session + "/" + std::to_string(n) + "." + suffix) << "RIFF";
        state.ResumeTiming();
        if (client.ask(terminateRecognizer(0x1), SM_TERMINATE_RECOGNIZER_REPLY) != 0)
            return state.SkipWithError("termination refused");
    }
    struct stat status;
    if (stat(session.c_str(), &status) == 0) state.SkipWithError("the session stayed");
}
BENCHMARK(BM_TerminateErasing100Utterances)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
