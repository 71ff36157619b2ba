// Recognition clients of the server core in a process of its own: a user
// tree (user u1 with enrollment e1, task t1 of language En_US in code page
// 1252), the scripted bridge and the fault audio library writing one call log,
// and requests that carry strings (SM_INIT_RECOGNIZER and the like) built
// by the client-side writers.
//
//     class MyTest : public reco_test::RecoServerTest {};
//     TEST_F(MyTest, Something)
//     {
//         startEngine();
//         std::unique_ptr<RawClient> a = client(0x101);
//         ASSERT_EQ(initRecognizer(*a), 0);   // u1, e1, t1, lock override 0
//         ...
//     }
#ifndef KADO_TESTS_ENGINE_RECO_FIXTURE_H
#define KADO_TESTS_ENGINE_RECO_FIXTURE_H

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "build_tree.h"
#include "record_tree.h"
#include "server_fixture.h"
#include "smlayout.h"
#include "smmsg.h"
#include "smmsgcnv.h"
#include "spchacom.h"
#include "test_util.h"

namespace reco_test {

using server_test::Message;
using server_test::RawClient;

// A client request with strings, tables and numbers in its body.
class Request {
public:
    explicit Request(int type, int data_size = 8192)
        : type_(type), message_(make_spch_msg_with_data_area(data_size))
    {}
    Request& text(int offset, const std::string& value)
    {
        spch_set_body_int32(message_.get(), offset,
                            spch_copy_string(nullptr, message_.get(), value.c_str(), used_));
        return *this;
    }
    Request& texts(int offset, const std::vector<std::string>& values)
    {
        std::vector<const char*> pointers;
        for (const std::string& value : values)
            pointers.push_back(value.c_str());
        spch_set_body_int32(
            message_.get(), offset,
            spch_copy_array_of_strings(nullptr, message_.get(), static_cast<int>(pointers.size()),
                                       pointers.data(), used_));
        return *this;
    }
    Request& number(int offset, int32_t value)
    {
        spch_set_body_int32(message_.get(), offset, value);
        return *this;
    }
    // The message as sent by the client with this application id and handle.
    std::string bytes(int32_t appid, int32_t handle, int16_t synch = 1)
    {
        build_spch_msg_hdr(message_.get(), nullptr, type_, SPCH_MSG_DATA_START + used_, synch);
        message_->appid = appid;
        message_->handle = handle;
        return std::string(reinterpret_cast<const char*>(message_.get()),
                           static_cast<size_t>(message_->length));
    }

private:
    int type_;
    Message message_;
    int used_ = 0;
};

// What SM_INIT_RECOGNIZER carries.
struct InitRequest {
    std::string user = "u1";
    std::string default_user;
    std::string enrollment = "e1";
    std::string task = "t1";
    std::string audio;
    std::string password;
    std::string language = "En_US";
    int32_t connection_id = 0;
    int32_t window = 0;
    int32_t navigator = 0;
    int32_t override_lock = 0;
    int32_t result_mode = 0;
    int32_t log_level = 0;
    // SM_INIT_ENROLLMENT carries the same fields.
    int type = SM_INIT_RECOGNIZER;

    std::string bytes(int32_t appid, int32_t handle, int16_t synch = 1) const
    {
        return Request(type)
            .text(SmInitRecognizer::USER_ID, user)
            .text(SmInitRecognizer::DEFAULT_USERID, default_user)
            .text(SmInitRecognizer::ENROLLID, enrollment)
            .text(SmInitRecognizer::TASK, task)
            .text(SmInitRecognizer::AUDIO_SOURCE, audio)
            .text(SmInitRecognizer::PASSWORD, password)
            .text(SmInitRecognizer::LANGUAGE, language)
            .number(SmInitRecognizer::CONNECTION_ID, connection_id)
            .number(SmInitRecognizer::WIN_SYS_ENABLE, window)
            .number(SmInitRecognizer::NAVIGATOR_FLAG, navigator)
            .number(SmInitRecognizer::OVERRIDE_LOCK, override_lock)
            .number(SmInitRecognizer::RESULT_MODE, result_mode)
            .number(SmInitRecognizer::LOG_LEVEL, log_level)
            .bytes(appid, handle, synch);
    }
};

// The records of the recognition tests: users u1 (default enrollment e1,
// default task t1) and u2, enrollments e1 of En_US, task t1 of En_US, task
// t2 of De_DE (enrollment e2 of u1 is of De_DE), language records with
// code pages.
inline void write_user_tree(kado_test::RecordTree& tree)
{
    tree.language("En_US", "Info:\n\tDescription = US English\n\tCodepage = 1252\n");
    tree.language("De_DE", "Info:\n\tDescription = German\n\tCodepage = 1252\n");
    tree.task("En_US", "t1",
              "Info:\n\tLanguage = En_US\n\tAlphabet = enu\n"
              "Attributes:\n\tContinuous = 1\n\tNumber_Formatting = 1\n"
              "Files:\n\tKado-Package = t1.pkg\n\tKado-Parameters = t1.par\n"
              "\tKado-GarbageModel = garbage.pkg\n");
    tree.task("En_US", "t3", "Info:\n\tLanguage = en_us\n");
    tree.task("De_DE", "t2", "Info:\n\tLanguage = De_DE\n");
    tree.user("u1",
              "User:\n\tName = Ann\n"
              "Defaults:\n\tDefault_Enrollid = e1\n\tDefault_Taskid = t1\n");
    tree.enrollment("u1", "e1", "Enroll:\n\tLanguage = En_US\n\tSample_Rate = 8000\n");
    tree.enrollment("u1", "e2", "Enroll:\n\tLanguage = De_DE\n\tSample_Rate = 8000\n");
    tree.user("u2", "User:\n\tName = Bob\n");
    tree.enrollment("u2", "e1", "Enroll:\n\tLanguage = En_US\n\tSample_Rate = 8000\n");
}

class RecoServerTest : public server_test::ServerTest {
public:
    void SetUp() override
    {
        mkdir(dir_.file("db").c_str(), 0775);
        tree_.reset(new kado_test::RecordTree(dir_.file("db")));
        write_user_tree(*tree_);
        setenv("SPCH_USERS", tree_->users().c_str(), 1);
        setenv("SPCH_RO", tree_->readOnly().c_str(), 1);
        setenv("KADO_BRIDGE_LOG", callLog().c_str(), 1);
        // The engine's executable directory holds the fault library as the
        // default audio library, whose calls join the bridge's call log.
        std::string bin = dir_.file("bin");
        mkdir(bin.c_str(), 0775);
        kado_test::write_file(
            bin + "/audlinux.so",
            kado_test::read_file(kado_test::binary_path("audio_library/audfault.so")));
        setenv("SPCH_BIN", bin.c_str(), 1);
        setenv("KADO_AUDIO_FAULT_LOG", callLog().c_str(), 1);
        unsetenv("KADO_BRIDGE_SCRIPT");
    }
    void TearDown() override
    {
        server_.reset();
        for (const char* name : {"SPCH_USERS", "SPCH_RO", "KADO_BRIDGE_LOG", "SPCH_BIN",
                                 "KADO_AUDIO_FAULT_LOG", "KADO_BRIDGE_SCRIPT"})
            unsetenv(name);
    }

    std::string callLog() const { return dir_.file("calls.log"); }
    // The bridge script, one setting a line (support/bridge_double.cpp).
    void bridgeScript(const std::string& script)
    {
        kado_test::write_file(dir_.file("bridge.script"), script);
        setenv("KADO_BRIDGE_SCRIPT", dir_.file("bridge.script").c_str(), 1);
    }

    // Starts the engine; the configuration keeps it running without
    // clients.  `defaults` are further lines of its defaults stanza
    // ("\tname = value\n"), `more` further stanzas.
    void startEngine(const std::string& defaults = "", const std::string& more = "")
    {
        start("defaults:\n\tautokill_engine = false\n" + defaults + more);
    }

    // A client attached with this application name.
    std::unique_ptr<RawClient> named(int32_t appid, const std::string& application)
    {
        std::unique_ptr<RawClient> made(new RawClient(server_->address()));
        server_test::AttachRequest request;
        request.appid = appid;
        request.application = application;
        Message reply = made->attach(request);
        EXPECT_TRUE(reply && RawClient::accept_code(reply.get()) == 'Y') << appid;
        return made;
    }

    // The calls of the bridge and the audio library so far, one a line.
    std::vector<std::string> calls() const
    {
        std::vector<std::string> out;
        std::string all = kado_test::read_file(callLog());
        size_t start = 0;
        while (start < all.size()) {
            size_t end = all.find('\n', start);
            if (end == std::string::npos) end = all.size();
            out.push_back(all.substr(start, end - start));
            start = end + 1;
        }
        return out;
    }
    // Whether a call line holding `part` was logged (waiting at most
    // timeout_ms).
    bool called(const std::string& part, int timeout_ms = server_test::kPromptMs) const
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            for (const std::string& line : calls())
                if (line.find(part) != std::string::npos) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    // The next message of `type` the client receives; others before it are
    // kept in `skipped` when given.  Null when none comes in time.
    static Message receiveType(RawClient& client, int type, std::vector<Message>* skipped = nullptr,
                               int timeout_ms = server_test::kPromptMs)
    {
        for (;;) {
            Message message = client.receive(timeout_ms);
            if (!message || message->type == type) return message;
            if (skipped) skipped->push_back(std::move(message));
        }
    }

    // The client detaches, and the engine closes its connection.
    static void detachClient(RawClient& client)
    {
        ASSERT_TRUE(client.request(SM_CLIENT_DETACH));
        EXPECT_TRUE(client.closed_by_server());
    }

    // Sends SM_MIC_ON and reads the reply; its return code, or -1 without
    // one.
    static int micOnCode(RawClient& client)
    {
        if (!client.request(SM_MIC_ON)) return -1;
        Message reply = receiveType(client, SM_MIC_ON_REPLY);
        return reply ? reply->rc : -1;
    }

    // Sets (SM_SET) or queries (SM_QUERY) the session's save flags (item 1);
    // the flags the reply gives, or -1 without a good reply.
    static int saveFlags(RawClient& client, int type, int32_t value)
    {
        if (!client.request(type, 1, value)) return -1;
        Message reply = receiveType(client, type == SM_SET ? SM_SET_REPLY : SM_QUERY_REPLY);
        if (!reply || reply->rc != 0) return -1;
        return static_cast<int>(spch_body_int32(reply.get(), SmSetReply::VALUE));
    }

    // Client 0x101 recognises as user u1 (the default request) and client
    // 0x102 as user u2 beside it.
    void twoUsersRecognise(std::unique_ptr<RawClient>& u1, std::unique_ptr<RawClient>& u2)
    {
        u1 = client(0x101);
        ASSERT_EQ(initRecognizer(*u1), 0);
        u2 = client(0x102);
        InitRequest other;
        other.user = "u2";
        ASSERT_EQ(initRecognizer(*u2, other), 0);
    }

    // A first client recognises as u1 and goes; then client 0x102 names its
    // user "U1" and so recognises in a session of its own beside the one
    // the ended recognition left.
    void capitalsAfterAnEndedRecognition(std::unique_ptr<RawClient>& later)
    {
        std::unique_ptr<RawClient> first = client(0x101);
        ASSERT_EQ(initRecognizer(*first), 0);
        detachClient(*first);
        ASSERT_TRUE(called("AudioDestroy"));
        later = client(0x102);
        InitRequest capitals;
        capitals.user = "U1";
        ASSERT_EQ(initRecognizer(*later, capitals), 0);
    }

    // How many of the calls so far are exactly `line`.
    size_t callsOf(const std::string& line) const
    {
        size_t count = 0;
        for (const std::string& call : calls())
            count += call == line;
        return count;
    }

    // Sends SM_INIT_RECOGNIZER and reads the reply; its return code, or -1
    // without one.
    int initRecognizer(RawClient& client, const InitRequest& request = InitRequest(),
                       Message* reply_out = nullptr)
    {
        if (!client.send_bytes(request.bytes(client.appid(), client.handle()))) return -1;
        Message reply = receiveType(client, SM_INIT_RECOGNIZER_REPLY);
        if (!reply) return -1;
        int rc = reply->rc;
        if (reply_out) *reply_out = std::move(reply);
        return rc;
    }

    // Sends a request of this client built by `request`; the reply of
    // `reply_type` (null without one).
    static Message ask(RawClient& client, Request request, int reply_type, int16_t synch = 1)
    {
        if (!client.send_bytes(request.bytes(client.appid(), client.handle(), synch)))
            return nullptr;
        return receiveType(client, reply_type);
    }

    // The length field of a binary request that holds its data's size.
    static const int kDataSize = -0x10000;
    // The bytes of an SM_SET_BINARY or SM_QUERY_BINARY request (`type`) of
    // `item` with `data` from `client`; its length field is `length` when
    // given, else the data's size.
    static std::string binaryRequest(const RawClient& client, int type, int item,
                                     const std::string& data, int length = kDataSize)
    {
        Message message(make_spch_msg_with_data_area(static_cast<int>(data.size()) + 8));
        char* base = reinterpret_cast<char*>(message.get());
        std::memcpy(base + SPCH_MSG_DATA_START, data.data(), data.size());
        spch_set_body_int16(message.get(), SmSetBinary::ITEM, static_cast<int16_t>(item));
        spch_set_body_int16(
            message.get(), SmSetBinary::LENGTH,
            static_cast<int16_t>(length == kDataSize ? static_cast<int>(data.size()) : length));
        spch_set_body_int32(message.get(), SmSetBinary::VALUE,
                            data.empty() ? 0 : SPCH_MSG_DATA_START);
        build_spch_msg_hdr(message.get(), nullptr, type,
                           SPCH_MSG_DATA_START + static_cast<int>(data.size()), 1);
        message->appid = client.appid();
        message->handle = client.handle();
        return std::string(base, static_cast<size_t>(message->length));
    }
    // SM_SET_BINARY or SM_QUERY_BINARY (`type`) of `item` with `data` from
    // this client; the reply's code and data (-1 without a reply of
    // `reply_type`).
    static std::pair<int, std::string> binary(RawClient& client, int type, int reply_type, int item,
                                              const std::string& data)
    {
        if (!client.send_bytes(binaryRequest(client, type, item, data))) return {-1, ""};
        Message reply = receiveType(client, reply_type);
        if (!reply) return {-1, ""};
        int length = spch_body_int16(reply.get(), SmSetBinaryReply::LENGTH);
        int32_t at = spch_body_int32(reply.get(), SmSetBinaryReply::VALUE);
        std::string out;
        if (length > 0 && at >= SPCH_MSG_DATA_START && at + length <= reply->length)
            out.assign(reinterpret_cast<const char*>(reply.get()) + at,
                       static_cast<size_t>(length));
        return {reply->rc, out};
    }

    // Starts the client's session for user u3 (enrollment e3, task tt) of
    // `language` on `audio`, defines the grammar file `grammar` as `vocab`
    // and enables it, and has the microphone's state notified to the
    // client.  Stops at the first step that fails and says which.
    testing::AssertionResult openSession(RawClient& client, const std::string& language,
                                         const std::string& audio, const std::string& vocab,
                                         const std::string& grammar)
    {
        InitRequest init;
        init.user = "u3";
        init.enrollment = "e3";
        init.task = "tt";
        init.language = language;
        init.audio = audio;
        int rc = initRecognizer(client, init);
        if (rc != 0)
            return testing::AssertionFailure() << "initialization: " << rc << "\n" << records();
        Request define(SM_DEFINE_GRAMMAR);
        define.text(SmDefineGrammar::VOCAB, vocab)
            .text(SmDefineGrammar::GRAMMAR, grammar)
            .number(SmDefineGrammar::OPTIONS, 0);
        Message defined = ask(client, std::move(define), SM_DEFINE_GRAMMAR_REPLY);
        if (!defined) return testing::AssertionFailure() << "no definition reply\n" << records();
        if (defined->rc != 0)
            return testing::AssertionFailure() << "definition: " << defined->rc << "\n"
                                               << records();
        Request enable(SM_ENABLE_VOCAB);
        enable.text(SmEnableVocab::VOCAB, vocab);
        Message enabled = ask(client, std::move(enable), SM_ENABLE_VOCAB_REPLY);
        if (!enabled) return testing::AssertionFailure() << "no enabling reply\n" << records();
        if (enabled->rc != 0)
            return testing::AssertionFailure() << "enabling: " << enabled->rc << "\n" << records();
        if (!client.request(SM_SET, 14, 1)) return testing::AssertionFailure() << "SM_SET not sent";
        if (!receiveType(client, SM_SET_REPLY))
            return testing::AssertionFailure() << "no SM_SET reply";
        if (!receiveType(client, SM_MIC_STATE))
            return testing::AssertionFailure() << "no microphone state";
        return testing::AssertionSuccess();
    }

    // The bytes of an SM_SET_BINARY or SM_QUERY_BINARY request (`type`) of
    // `item` with a text, from `client`.
    static std::string binaryRequest(RawClient& client, int type, int item, const std::string& text)
    {
        Message message(make_spch_msg_with_data_area(static_cast<int>(text.size()) + 8));
        char* base = reinterpret_cast<char*>(message.get());
        std::memcpy(base + SPCH_MSG_DATA_START, text.data(), text.size());
        spch_set_body_int16(message.get(), SmSetBinary::ITEM, static_cast<int16_t>(item));
        spch_set_body_int16(message.get(), SmSetBinary::LENGTH, static_cast<int16_t>(text.size()));
        spch_set_body_int32(message.get(), SmSetBinary::VALUE, SPCH_MSG_DATA_START);
        build_spch_msg_hdr(message.get(), nullptr, type,
                           SPCH_MSG_DATA_START + static_cast<int>(text.size()), 1);
        message->appid = client.appid();
        message->handle = client.handle();
        return std::string(base, static_cast<size_t>(message->length));
    }

    // Registers the client for focus-state events (SM_SET item 15).
    static bool joinFocusGroup(RawClient& client)
    {
        if (!client.request(SM_SET, 15, 1)) return false;
        Message reply = receiveType(client, SM_SET_REPLY);
        return reply && reply->rc == 0;
    }

    static std::string text(_SPCH_MSG* message, int offset)
    {
        int32_t at = spch_body_int32(message, offset);
        if (at <= 0 || at >= message->length) return "(none)";
        return std::string(reinterpret_cast<const char*>(message) + at);
    }

    std::string userDir(const std::string& user) const { return tree_->userDir(user); }
    bool exists(const std::string& path) const
    {
        struct stat status;
        return stat(path.c_str(), &status) == 0;
    }
    bool userLocked(const std::string& user) const { return exists(userDir(user) + "/lockuser"); }
    // Whether `condition` holds within timeout_ms (the engine works on
    // after it closed a client's socket).
    template <typename Condition>
    static bool eventually(Condition condition, int timeout_ms = server_test::kPromptMs)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    std::unique_ptr<kado_test::RecordTree> tree_;
};

}  // namespace reco_test

#endif
