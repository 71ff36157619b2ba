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
#include "record_tree.h"
#include "server_process.h"
#include "smlayout.h"
#include "smmsg.h"
#include "spchsock.h"

namespace {

using kado_bench::Message;

class Client {
public:
    Client(const std::string& address, int32_t appid) : appid_(appid)
    {
        socket_ = spch_socket_connect(address.c_str());
        if (socket_ < 0) return;
        Message message(make_spch_msg_with_data_area(64));
        int used = 0;
        const int fields[] = {SmClient::HOST, SmClient::APP, SmClient::API};
        const char* texts[] = {"bench", "bench", "10.0"};
        for (int i = 0; i < 3; ++i)
            spch_set_body_int32(message.get(), fields[i],
                                spch_copy_string(nullptr, message.get(), texts[i], used));
        spch_set_body_int32(message.get(), SmClient::SERVICES, 1);
        build_spch_msg_hdr(message.get(), nullptr, SM_CLIENT, SPCH_MSG_DATA_START + used, 1);
        message->appid = appid;
        if (!kado_bench::SendMessage(socket_, message.get())) return;
        Message reply = kado_bench::ReceiveMessage(socket_, SM_ROUTER);
        if (reply && reinterpret_cast<const unsigned char*>(reply.get())[SmRouter::ACCEPT] == 'Y')
            handle_ = spch_body_int32(reply.get(), SmRouter::HANDLE);
    }
    ~Client()
    {
        if (socket_ < 0) return;
        // Detached, and gone from the engine once it closed the socket.
        if (handle_ != 0) {
            Message detach(make_spch_msg_with_data_area(0));
            build_spch_msg_hdr(detach.get(), nullptr, SM_CLIENT_DETACH, SPCH_MSG_DATA_START, 0);
            detach->appid = appid_;
            detach->handle = handle_;
            if (kado_bench::SendMessage(socket_, detach.get())) {
                struct pollfd entry = {socket_, POLLIN, 0};
                char byte;
                while (poll(&entry, 1, 5000) == 1 && recv(socket_, &byte, 1, 0) > 0) {}
            }
        }
        close(socket_);
    }
    bool ok() const { return handle_ != 0; }

    // The request's return code, or -1 without a reply.
    int ask(Message request, int reply_type)
    {
        request->appid = appid_;
        request->handle = handle_;
        if (!kado_bench::SendMessage(socket_, request.get())) return -1;
        Message reply = kado_bench::ReceiveMessage(socket_, reply_type);
        return reply ? reply->rc : -1;
    }

private:
    int socket_ = -1;
    int32_t appid_;
    int32_t handle_ = 0;
};

Message initRecognizer(int32_t override_lock)
{
    Message message(make_spch_msg_with_data_area(256));
    int used = 0;
    // The audio session over the tests' fault library, whose descriptor
    // never becomes ready.
    const int fields[] = {SmInitRecognizer::USER_ID, SmInitRecognizer::ENROLLID,
                          SmInitRecognizer::TASK, SmInitRecognizer::AUDIO_SOURCE};
    const char* texts[] = {"u1", "e1", "t1", "pcm;audlinux.so;;fd=never"};
    for (int i = 0; i < 4; ++i)
        spch_set_body_int32(message.get(), fields[i],
                            spch_copy_string(nullptr, message.get(), texts[i], used));
    spch_set_body_int32(message.get(), SmInitRecognizer::OVERRIDE_LOCK, override_lock);
    build_spch_msg_hdr(message.get(), nullptr, SM_INIT_RECOGNIZER, SPCH_MSG_DATA_START + used, 1);
    return message;
}

Message terminateRecognizer(int32_t options)
{
    Message message(make_spch_msg_with_data_area(0));
    spch_set_body_int32(message.get(), SmTerminateRecognizer::OPTIONS, options);
    build_spch_msg_hdr(message.get(), nullptr, SM_TERMINATE_RECOGNIZER, SPCH_MSG_DATA_START, 1);
    return message;
}

int removeEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

// A run directory, a user tree and the engine on them; everything is
// removed afterwards.
class Engine {
public:
    Engine()
    {
        char pattern[] = "/tmp/kado-bench-init-XXXXXX";
        const char* made = mkdtemp(pattern);
        if (!made) return;
        dir_ = made;
        for (const char* sub : {"/run", "/log", "/db", "/bin"})
            mkdir((dir_ + sub).c_str(), 0775);
        // The engine's default audio library: the tests' fault library of
        // the build tree (beside the engine's folder).
        std::string engine = kado_test::ServerProcess::program();
        std::ifstream library(
            engine.substr(0, engine.rfind("/tests/")) + "/audio_library/audfault.so",
            std::ios::binary);
        std::ofstream(dir_ + "/bin/audlinux.so", std::ios::binary) << library.rdbuf();
        setenv("SPCH_BIN", (dir_ + "/bin").c_str(), 1);
        kado_test::RecordTree tree(dir_ + "/db");
        tree.language("En_US", "Info:\n\tCodepage = 1252\n");
        tree.task("En_US", "t1", "Info:\n\tLanguage = En_US\nFiles:\n\tKado-Package = t1.pkg\n");
        tree.user("u1", "User:\n\tName = Ann\n");
        tree.enrollment("u1", "e1", "Enroll:\n\tLanguage = En_US\n");
        std::ofstream(dir_ + "/engine.cfg") << "defaults:\n\tautokill_engine = false\n";
        setenv("SPCH_USERS", tree.users().c_str(), 1);
        setenv("SPCH_RO", tree.readOnly().c_str(), 1);
        unsetenv("KADO_BRIDGE_LOG");
        unsetenv("KADO_SEAM_LOG");
        unsetenv("KADO_BRIDGE_SCRIPT");
        process_.reset(
            new kado_test::ServerProcess(dir_ + "/run", dir_ + "/engine.cfg", dir_ + "/log"));
    }
    ~Engine()
    {
        process_.reset();
        unsetenv("SPCH_BIN");
        if (!dir_.empty()) nftw(dir_.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    }
    bool ok() const { return process_ && process_->ok(); }
    std::string address() const { return process_->address(); }
    std::string run() const { return dir_ + "/run"; }

private:
    std::string dir_;
    std::unique_ptr<kado_test::ServerProcess> process_;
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
            int rc = client.ask(initRecognizer(0), SM_INIT_RECOGNIZER_REPLY);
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
    if (!first.ok() || first.ask(initRecognizer(0), SM_INIT_RECOGNIZER_REPLY) != 0)
        return state.SkipWithError("no first client");
    int32_t appid = 0x100;
    for (auto _ : state) {
        state.PauseTiming();
        {
            Client client(engine.address(), ++appid);
            if (!client.ok()) return state.SkipWithError("no attach");
            state.ResumeTiming();
            int rc = client.ask(initRecognizer(-1), SM_INIT_RECOGNIZER_REPLY);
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
    if (!client.ok() || client.ask(initRecognizer(0), SM_INIT_RECOGNIZER_REPLY) != 0)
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
