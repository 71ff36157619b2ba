// The server core in a process of its own on a fresh run directory, with
// raw protocol clients over loopback TCP and the engine's toolkit records
// to assert on.
#ifndef KADO_TESTS_ENGINE_SERVER_FIXTURE_H
#define KADO_TESTS_ENGINE_SERVER_FIXTURE_H

#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "server_process.h"
#include "smlayout.h"
#include "smmsg.h"
#include "spchacom.h"
#include "spchsock.h"
#include "test_util.h"

namespace server_test {

struct MessageFree {
    void operator()(_SPCH_MSG* message) const { spch_free_msg(message); }
};
using Message = std::unique_ptr<_SPCH_MSG, MessageFree>;

// The wait for what the engine does at once (a reply, a record, a close):
// a wait that ends when the answer comes costs nothing when it is long,
// and a loaded machine (the sanitizers, the tests run in parallel) can
// hold the engine back for seconds.
const int kPromptMs = 30000;

// What SM_CLIENT carries.
struct AttachRequest {
    int32_t appid = 0x100;
    std::string version = "10.0";
    std::string run;
    int32_t services = 0x001;
    std::string application = "tester";
    std::string host = "testhost";
};

// A client speaking the protocol over a socket of its own.
class RawClient {
public:
    explicit RawClient(const std::string& address) : socket_(spch_socket_connect(address.c_str()))
    {}
    ~RawClient() { close_now(); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return socket_ >= 0; }
    int socket() const { return socket_; }
    int32_t handle() const { return handle_; }
    int32_t appid() const { return appid_; }

    bool send_bytes(const std::string& bytes)
    {
        size_t sent = 0;
        while (sent < bytes.size()) {
            ssize_t n = send(socket_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<size_t>(n);
        }
        return true;
    }

    static std::string attach_bytes(const AttachRequest& request)
    {
        std::string texts[] = {request.host, request.application, request.version, request.run};
        int fields[] = {SmClient::HOST, SmClient::APP, SmClient::API, SmClient::SPCH_RUN};
        int size = 0;
        for (const std::string& text : texts)
            size += static_cast<int>(text.size()) + 1;
        Message message(make_spch_msg_with_data_area(size));
        int used = 0;
        char* base = reinterpret_cast<char*>(message.get());
        for (int i = 0; i < 4; ++i) {
            std::memcpy(base + SPCH_MSG_DATA_START + used, texts[i].c_str(), texts[i].size() + 1);
            spch_set_body_int32(message.get(), fields[i], SPCH_MSG_DATA_START + used);
            used += static_cast<int>(texts[i].size()) + 1;
        }
        spch_set_body_int32(message.get(), SmClient::SERVICES, request.services);
        build_spch_msg_hdr(message.get(), nullptr, SM_CLIENT, SPCH_MSG_DATA_START + used, 1);
        message->appid = request.appid;
        return std::string(base, static_cast<size_t>(message->length));
    }

    // Sends SM_CLIENT and reads the reply; the reply (null when none).
    Message attach(const AttachRequest& request)
    {
        appid_ = request.appid;
        if (!send_bytes(attach_bytes(request))) return nullptr;
        Message reply = receive();
        if (reply && reply->type == SM_ROUTER && accept_code(reply.get()) == 'Y')
            handle_ = spch_body_int32(reply.get(), SmRouter::HANDLE);
        return reply;
    }

    static int accept_code(const _SPCH_MSG* reply)
    {
        return reinterpret_cast<const unsigned char*>(reply)[SmRouter::ACCEPT];
    }

    static std::string request_bytes(int type, int32_t appid, int32_t handle, int32_t item,
                                     int32_t value, int16_t synch = 1)
    {
        Message message(make_spch_msg_with_data_area(0));
        build_spch_msg_hdr(message.get(), nullptr, type, SPCH_MSG_DATA_START, synch);
        message->appid = appid;
        message->handle = handle;
        spch_set_body_int32(message.get(), SmSet::ITEM, item);
        spch_set_body_int32(message.get(), SmSet::VALUE, value);
        return std::string(reinterpret_cast<const char*>(message.get()), SPCH_MSG_DATA_START);
    }

    // A request with this client's application id and handle.
    bool request(int type, int32_t item = 0, int32_t value = 0)
    {
        return send_bytes(request_bytes(type, appid_, handle_, item, value));
    }

    Message receive(int timeout_ms = kPromptMs)
    {
        struct pollfd entry = {socket_, POLLIN, 0};
        if (socket_ < 0 || poll(&entry, 1, timeout_ms) != 1) return nullptr;
        _SPCH_MSG* message = nullptr;
        if (spch_socket_read(socket_, &message, 0) != 0) return nullptr;
        return Message(message);
    }

    // Whether the server closed the connection within timeout_ms.
    bool closed_by_server(int timeout_ms = kPromptMs)
    {
        struct pollfd entry = {socket_, POLLIN, 0};
        if (socket_ < 0 || poll(&entry, 1, timeout_ms) != 1) return false;
        char byte;
        ssize_t n = recv(socket_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno != EAGAIN);
    }

    void close_now()
    {
        if (socket_ >= 0) close(socket_);
        socket_ = -1;
    }

private:
    int socket_ = -1;
    int32_t handle_ = 0;
    int32_t appid_ = 0;
};

class ServerTest : public ::testing::Test {
protected:
    std::string run_dir() const { return dir_.file("run"); }
    std::string config_path() const { return dir_.file("engine.cfg"); }

    // Writes the configuration (none when empty) and starts the engine.
    void start(const std::string& config = "")
    {
        mkdir(run_dir().c_str(), 0775);
        mkdir(dir_.file("log").c_str(), 0775);
        if (!config.empty()) kado_test::write_file(config_path(), config);
        server_.reset(new kado_test::ServerProcess(run_dir(), config_path(), dir_.file("log")));
        ASSERT_TRUE(server_->ok());
    }

    std::unique_ptr<RawClient> client(int32_t appid, int32_t services = 0x001)
    {
        std::unique_ptr<RawClient> made(new RawClient(server_->address()));
        {
            AttachRequest request;
            request.appid = appid;
            request.services = services;
            Message reply = made->attach(request);
            EXPECT_TRUE(reply && RawClient::accept_code(reply.get()) == 'Y') << appid;
        }
        return made;
    }

    // The toolkit's records so far.
    std::string records() const { return server_->records(); }

    // Waits until the records hold `part` (at most timeout_ms).
    bool logged(const std::string& part, int timeout_ms = kPromptMs) const
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (records().find(part) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    // Children of the engine that ended and were not reaped.
    int zombie_children() const
    {
        int found = 0;
        DIR* proc = opendir("/proc");
        if (!proc) return -1;
        while (struct dirent* entry = readdir(proc)) {
            if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
            // A process that ends while its entry is read gives what was
            // read (the insertion stops there; an iterator would throw).
            std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
            std::stringstream read;
            read << stat.rdbuf();
            std::string text = read.str();
            size_t close = text.rfind(')');
            if (close == std::string::npos) continue;
            char state = 0;
            int parent = 0;
            if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &parent) != 2) continue;
            if (parent == server_->pid() && state == 'Z') ++found;
        }
        closedir(proc);
        return found;
    }

    size_t count(const std::string& part) const
    {
        std::string text = records();
        size_t n = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
            ++n;
        return n;
    }

    // Waits until the records hold `part` at least `times` times (at most
    // timeout_ms): a record the test asked for again, where logged() would
    // be answered by the earlier one before the engine has written it.
    bool logged_times(const std::string& part, size_t times, int timeout_ms = kPromptMs) const
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (count(part) < times) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    kado_test::TempDir dir_;
    std::unique_ptr<kado_test::ServerProcess> server_;
};

}  // namespace server_test

#endif
