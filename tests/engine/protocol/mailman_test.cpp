// The select loop over loopback TCP: one Mailman::Dispatch per pass, with
// the server core's doubles of the loopback harness.
#include "mailman.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../log_fixture.h"
#include "loopback_server.h"
#include "smlayout.h"
#include "smmsg.h"
#include "sourced_connection.h"
#include "spchqdpi.h"
#include "test_util.h"
#include "wsi.h"

namespace {

using kado_test::LoopbackClient;
using kado_test::LoopbackServer;
using kado_test::Message;
using kado_test::server_calls;

const std::vector<std::string> kNone;

class MailmanTest : public EngineLogTest {
protected:
    void SetUp() override
    {
        EngineLogTest::SetUp();
        server_ = std::make_unique<LoopbackServer>();
        ASSERT_TRUE(server_->ok());
    }
    void TearDown() override
    {
        server_.reset();
        EngineLogTest::TearDown();
    }
    LoopbackServer& server() { return *server_; }
    // A server of the case's own: the one before goes first.
    void restartServer()
    {
        server_.reset();
        server_ = std::make_unique<LoopbackServer>();
        ASSERT_TRUE(server_->ok());
    }

    // A client attached through the loop.
    std::unique_ptr<LoopbackClient> attached()
    {
        auto client = std::make_unique<LoopbackClient>(server().address());
        EXPECT_TRUE(client->attach(server()));
        return client;
    }
    // Clients A (0x51) and B (0x52) attached through the loop, A in session
    // 1 and owning the microphone from its record `owner`.
    void attachOwnerAndOther(std::unique_ptr<LoopbackClient>& a, std::unique_ptr<LoopbackClient>& b,
                             int& owner)
    {
        a = std::make_unique<LoopbackClient>(server().address());
        ASSERT_TRUE(a->attach(server(), 0x51));
        b = std::make_unique<LoopbackClient>(server().address());
        ASSERT_TRUE(b->attach(server(), 0x52));
        owner = LoopbackServer::client_of_handle(a->handle());
        ASSERT_GE(owner, 0);
        wsi_clients.client[owner].session_number = 1;
        Set_Mic_Owner(owner);
    }
    // The bounds of the loop with every time bound at `ms`.
    static void tight_bounds(int ms)
    {
        MailmanBounds bounds;
        bounds.message_ms = bounds.first_message_ms = bounds.output_stall_ms = ms;
        bounds.audio_watchdog_ms = bounds.training_ms = ms;
        Mailman::Set_Bounds(bounds);
    }
    _SPCH_CONN_INFO* mailbox() { return get_tconn_ptr(server().mailbox_slot()); }

    std::unique_ptr<LoopbackServer> server_;
};

// The SM_SET_REPLY to the request tagged `tag`, if it is the next message.
bool answered(LoopbackClient& client, int32_t tag, int timeout_ms = 1000)
{
    Message reply = client.receive(timeout_ms);
    return reply && reply->type == SM_SET_REPLY &&
           spch_body_int32(reply.get(), SmSetReply::VALUE) == tag;
}

int local_port(int socket)
{
    struct sockaddr_in address;
    socklen_t size = sizeof(address);
    std::memset(&address, 0, sizeof(address));
    getsockname(socket, reinterpret_cast<sockaddr*>(&address), &size);
    return ntohs(address.sin_port);
}

int peer_port(int socket)
{
    struct sockaddr_in address;
    socklen_t size = sizeof(address);
    std::memset(&address, 0, sizeof(address));
    getpeername(socket, reinterpret_cast<sockaddr*>(&address), &size);
    return ntohs(address.sin_port);
}

int count_lines(const std::vector<std::string>& lines, const std::string& part)
{
    int count = 0;
    for (const std::string& line : lines)
        if (line.find(part) != std::string::npos) ++count;
    return count;
}

TEST_F(MailmanTest, AttachAcceptsThenDispatchesTheFirstMessageWithItsSocket)
{
    LoopbackClient first(server().address());
    ASSERT_EQ(server().Pass(), 0);
    EXPECT_EQ(server_calls().order, kNone);
    // A second client connecting meanwhile is accepted beside the first,
    // in the pass that reads the first's message.
    LoopbackClient second(server().address());
    ASSERT_TRUE(first.send_attach(0x51));
    ASSERT_EQ(server().Pass(), 0);
    EXPECT_EQ(server_calls().order, (std::vector<std::string>{"message 2", "attach 0"}));
    int socket = server_calls().attach_socket;
    ASSERT_GE(socket, 0);
    EXPECT_EQ(peer_port(socket), local_port(first.socket()));
    Captured got = capture();
    EXPECT_EQ(count_lines(got.lines, "Accepted connection from client. Accept socket"), 2);
    EXPECT_TRUE(got.has_line("Mailman::Dispatch - Accepted socket connection. ---"));

    Message reply = first.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->type, SM_ROUTER);
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(reply.get())[SmRouter::ACCEPT], 'Y');
    EXPECT_EQ(spch_body_int32(reply.get(), SmRouter::HANDLE), 1);

    ASSERT_TRUE(second.send_attach());
    ASSERT_EQ(server().Pass(), 0);
    EXPECT_EQ(count_lines(capture().lines, "Accepted connection from client. Accept socket"), 0);
    EXPECT_EQ(server_calls().count("attach 1"), 1);
    EXPECT_TRUE(wsi_parms.clients_active);
}

TEST_F(MailmanTest, FirstMessageOfAnotherTypeClosesTheConnection)
{
    LoopbackClient client(server().address());
    ASSERT_EQ(server().Pass(), 0);
    ASSERT_TRUE(client.send_bytes(LoopbackClient::request_bytes(SM_SET, 0, 1)));
    capture();
    ASSERT_EQ(server().Pass(), 0);
    Captured got = capture();
    ASSERT_EQ(got.numbers(), std::vector<int>{58});
    EXPECT_EQ(got.messages[0].kind, "warn");
    EXPECT_EQ(got.messages[0].args[1].text, "Mailman::Dispatch");
    EXPECT_TRUE(
        got.has_line("DRQAE0106W: Warning: Mailman::Dispatch: Received unexpected message "
                     "type 3 from connecting client."));
    EXPECT_TRUE(
        got.has_line("Mailman::Dispatch: Error! Received unexpected message 3 from "
                     "connecting client on socket"));
    EXPECT_EQ(server_calls().order, kNone);
    EXPECT_TRUE(client.closed_by_server());
    // The message is kept as the last one all the same.
    ASSERT_NE(mailbox()->current_reply, nullptr);
    EXPECT_EQ(mailbox()->current_reply->type, SM_SET);
}

TEST_F(MailmanTest, ClientClosingBeforeItsFirstMessageArmsTheUsageTimeOut)
{
    wsi_parms.autokill_engine = 1;
    LoopbackClient client(server().address());
    ASSERT_EQ(server().Pass(), 0);
    client.close_now();
    capture();
    ASSERT_EQ(server().Pass(), 0);
    Captured got = capture();
    ASSERT_EQ(got.numbers(), std::vector<int>{57});
    EXPECT_TRUE(got.has_line("DRQAE0105W: Warning: Mailman::Dispatch: Failed to read socket "));
    EXPECT_TRUE(got.has_line("of connecting client, errno 0."));
    EXPECT_TRUE(got.has_line("from connecting client, rc: -3(0)"));
    EXPECT_TRUE(wsi_parms.usage_timer_armed);

    // The next pass without events ends the loop.
    int timed_out = 0;
    ASSERT_EQ(server().Pass(&timed_out), 0);
    EXPECT_EQ(timed_out, 1);
}

TEST_F(MailmanTest, NoAudioForTheWatchdogForcesTheMicrophoneOff)
{
    auto client = attached();
    ASSERT_TRUE(client->send_request(SM_SET, 1));
    ASSERT_EQ(server().Pass(), 0);
    ASSERT_TRUE(answered(*client, 1));
    tight_bounds(100);
    server().mic_on(true, true);
    capture();
    ASSERT_EQ(server().Pass(), 0);

    Captured got = capture();
    ASSERT_EQ(got.numbers(), std::vector<int>{155});
    EXPECT_TRUE(
        got.has_line("DRQAE0318W: Warning: Mailman::Dispatch: No audio available after 10 "
                     "seconds.  Forcing microphone off."));
    EXPECT_EQ(server_calls().count("mic off 0"), 1);
    EXPECT_EQ(wsi_status.mic_state, 0);
    Message report = client->receive();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->type, SM_REPORT_ENGINE_ERROR);
    EXPECT_EQ(report->rc, SM_RC_AUDIO_TIMEOUT);
    EXPECT_EQ(spch_body_int32(report.get(), SmReportEngineError::MIC_STATE), 1);
    EXPECT_EQ(spch_body_int32(report.get(), SmReportEngineError::SEVERITY), 1);
}

// The watchdog runs out after a request of client B while client A
// records: the time-out is A's, B is told nothing; once A has gone, nobody
// is, also not a client that took A's record and connection slot since.
TEST_F(MailmanTest, TheWatchdogTellsOnlyTheClientWhoseMicrophoneItIs)
{
    std::unique_ptr<LoopbackClient> a, b;
    int owner = -1;
    ASSERT_NO_FATAL_FAILURE(attachOwnerAndOther(a, b, owner));
    tight_bounds(100);
    for (bool owner_stays : {true, false}) {
        SCOPED_TRACE(owner_stays ? "the owner is attached" : "the owner went");
        if (!owner_stays) {
            // A new attach in A's record, on A's connection slot.
            wsi_clients.client[owner].appid = 0x53;
            wsi_clients.client[owner].session_number = 3;
        }
        ASSERT_TRUE(b->send_request(SM_SET, 1));
        ASSERT_EQ(server().Pass(), 0);
        ASSERT_TRUE(answered(*b, 1));
        server().mic_on(true, true);
        ASSERT_EQ(server().Pass(), 0);
        EXPECT_EQ(wsi_status.mic_state, 0);
        Message report = a->receive(owner_stays ? 1000 : 100);
        if (owner_stays) {
            ASSERT_TRUE(report);
            EXPECT_EQ(report->type, SM_REPORT_ENGINE_ERROR);
            EXPECT_EQ(report->rc, SM_RC_AUDIO_TIMEOUT);
        } else {
            EXPECT_FALSE(report);
        }
        EXPECT_FALSE(b->receive(100));
    }
}

// Client A records with the watchdog while client B keeps asking, a
// request every 50 ms: B's requests are no audio, and the watchdog runs out
// for A at its bound all the same, B served throughout.  Audio that keeps
// coming at that pace keeps the microphone on past the bound.
TEST_F(MailmanTest, AnotherClientsRequestsDoNotHoldOffTheNoAudioWatchdog)
{
    const int kBound = 1000;
    const auto kRun = std::chrono::milliseconds(3 * kBound);
    for (bool audio_comes : {false, true}) {
        SCOPED_TRACE(audio_comes ? "audio comes" : "another client asks");
        ASSERT_NO_FATAL_FAILURE(restartServer());
        std::unique_ptr<LoopbackClient> a, b;
        int owner = -1;
        ASSERT_NO_FATAL_FAILURE(attachOwnerAndOther(a, b, owner));
        MailmanBounds bounds;
        bounds.audio_watchdog_ms = kBound;
        Mailman::Set_Bounds(bounds);
        server().mic_on(true, true);
        capture();
        const auto start = std::chrono::steady_clock::now();
        int32_t tag = 100;
        while (wsi_status.mic_state != 0 && std::chrono::steady_clock::now() - start < kRun) {
            if (audio_comes) {
                ASSERT_EQ(write(server().audio_writer(), "pcm", 3), 3);
                ASSERT_EQ(server().PassWithin(5000), 0);
            } else {
                ASSERT_TRUE(b->send_request(SM_SET, ++tag));
                // The watchdog may take the pass before the request's.
                bool served = false;
                for (int pass = 0; pass < 2 && !served; ++pass) {
                    ASSERT_EQ(server().PassWithin(5000), 0);
                    served = answered(*b, tag, 100);
                }
                EXPECT_TRUE(served) << tag;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        Captured got = capture();
        if (audio_comes) {
            EXPECT_EQ(wsi_status.mic_state, 2);
            EXPECT_EQ(got.numbers(), std::vector<int>{});
            EXPECT_FALSE(a->receive(50));
            continue;
        }
        EXPECT_EQ(wsi_status.mic_state, 0);
        EXPECT_EQ(got.numbers(), std::vector<int>{155});
        EXPECT_EQ(server_calls().count("mic off 0"), 1);
        Message report = a->receive();
        ASSERT_TRUE(report);
        EXPECT_EQ(report->type, SM_REPORT_ENGINE_ERROR);
        EXPECT_EQ(report->rc, SM_RC_AUDIO_TIMEOUT);
        EXPECT_FALSE(b->receive(50));
    }
}

// While a training runs the watchdog ends no recording, and a pass still
// waits its bound rather than returning at once.
TEST_F(MailmanTest, WhileATrainingRunsTheWatchdogEndsNoRecording)
{
    auto client = attached();
    tight_bounds(100);
    wsi_parms.training_active = 1;
    server().mic_on(true, true);
    capture();
    const auto start = std::chrono::steady_clock::now();
    for (int pass = 0; pass < 3; ++pass)
        ASSERT_EQ(server().PassWithin(5000), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
    wsi_parms.training_active = 0;
    EXPECT_EQ(wsi_status.mic_state, 2);
    EXPECT_EQ(capture().numbers(), std::vector<int>{});
    EXPECT_FALSE(client->receive(50));
}

TEST_F(MailmanTest, AudioIsServedBeforeAReadyClient)
{
    auto client = attached();
    server().mic_on(true, false);
    server_calls().order.clear();
    ASSERT_TRUE(client->send_request(SM_SET, 2));
    ASSERT_EQ(write(server().audio_writer(), "pcm", 3), 3);
    ASSERT_EQ(server().Pass(), 0);
    EXPECT_EQ(server_calls().order, (std::vector<std::string>{"audio", "errors"}));
    EXPECT_FALSE(client->receive(50));
    ASSERT_EQ(server().Pass(), 0);
    EXPECT_TRUE(answered(*client, 2));
    EXPECT_EQ(server_calls().order, (std::vector<std::string>{"audio", "errors", "message 3"}));
}

// Audio that is ready at every pass (played faster than real time) still
// leaves every other pass to a waiting client.
TEST_F(MailmanTest, AudioReadyAtEveryPassDoesNotStarveAClient)
{
    auto client = attached();
    server().mic_on(true, false);
    server_calls().order.clear();
    ASSERT_TRUE(client->send_request(SM_SET, 2));
    ASSERT_TRUE(client->send_request(SM_SET, 3));
    std::vector<std::string> expected;
    for (int pass = 0; pass < 6; ++pass) {
        ASSERT_EQ(write(server().audio_writer(), "pcm", 3), 3);
        ASSERT_EQ(server().Pass(), 0);
        if (pass % 2 == 0) {
            expected.push_back("audio");
            expected.push_back("errors");
        } else if (pass < 4) {
            expected.push_back("message 3");
        } else {
            // Nothing else waits: the audio again.
            expected.push_back("audio");
            expected.push_back("errors");
        }
    }
    EXPECT_EQ(server_calls().order, expected);
    EXPECT_TRUE(answered(*client, 2));
    EXPECT_TRUE(answered(*client, 3));
}

TEST_F(MailmanTest, MicrophoneOnWithoutDescriptorPollsEveryPass)
{
    server().mic_on(false, false);
    for (int pass = 0; pass < 20; ++pass) {
        auto start = std::chrono::steady_clock::now();
        // A pass that waited for an event would wait for ever: the limit
        // ends it, and the bar below fails it.
        ASSERT_EQ(server().PassWithin(20000), 0);
        // 5 ms by the loop; the margin keeps a loaded machine quiet and
        // is half the bounds a pass could otherwise wait for.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    }
    EXPECT_EQ(server_calls().order, kNone);
    EXPECT_EQ(capture().numbers(), std::vector<int>{});
}

volatile sig_atomic_t signals_taken = 0;
void take_signal(int) { signals_taken = signals_taken + 1; }

TEST_F(MailmanTest, TerminatingSignalsAreTakenOnlyInThePassesWait)
{
    // A handler that exits must not interrupt the server inside the log or
    // the allocator: the signal waits for the pass's wait.
    server().mic_on(false, false);
    for (int number : {SIGINT, SIGQUIT, SIGTERM, SIGXCPU}) {
        SCOPED_TRACE(number);
        struct sigaction counting = {}, saved = {};
        counting.sa_handler = take_signal;
        sigemptyset(&counting.sa_mask);
        ASSERT_EQ(sigaction(number, &counting, &saved), 0);
        signals_taken = 0;
        ASSERT_EQ(raise(number), 0);
        EXPECT_EQ(signals_taken, 0);
        EXPECT_EQ(server().Pass(), 0);
        EXPECT_EQ(signals_taken, 1);
        sigaction(number, &saved, nullptr);
    }
    // Outside the loop the thread's mask is what it was.
    sigset_t now;
    server_.reset();
    pthread_sigmask(SIG_SETMASK, nullptr, &now);
    EXPECT_FALSE(sigismember(&now, SIGTERM));
}

volatile sig_atomic_t info_signal = 0;
volatile sig_atomic_t info_code = 0;
void take_signal_with_info(int number, siginfo_t* info, void*)
{
    info_signal = number;
    info_code = info ? info->si_code : -1;
}

// A handler that asks for the signal's details gets them; a signal left
// to its default action takes it (the process ends by the signal, here in
// a child of the test).
TEST_F(MailmanTest, HeldSignalsReachInfoHandlersAndDefaultActions)
{
    struct sigaction with_info = {}, saved = {};
    with_info.sa_sigaction = take_signal_with_info;
    with_info.sa_flags = SA_SIGINFO;
    sigemptyset(&with_info.sa_mask);
    ASSERT_EQ(sigaction(SIGTERM, &with_info, &saved), 0);
    info_signal = 0;
    ASSERT_EQ(raise(SIGTERM), 0);
    EXPECT_EQ(info_signal, 0);
    EXPECT_EQ(server().Pass(), 0);
    sigaction(SIGTERM, &saved, nullptr);
    EXPECT_EQ(info_signal, SIGTERM);
    EXPECT_EQ(info_code, SI_TKILL);

    for (int number : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(number);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            signal(number, SIG_DFL);
            raise(number);
            server().Pass();
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status));
        if (WIFSIGNALED(status)) {
            EXPECT_EQ(WTERMSIG(status), number);
        }
    }
}

TEST_F(MailmanTest, TwoReadyClientsAreServedOnePerPassLowerRecordFirst)
{
    auto low = attached();
    auto high = attached();
    ASSERT_TRUE(high->send_request(SM_SET, 20));
    ASSERT_TRUE(low->send_request(SM_SET, 10));
    ASSERT_EQ(server().Pass(), 0);
    EXPECT_TRUE(answered(*low, 10));
    EXPECT_FALSE(high->receive(50));
    ASSERT_EQ(server().Pass(), 0);
    EXPECT_TRUE(answered(*high, 20));
}

// An urgent byte of a client is no message and no reason to wake: once it
// was seen, a pass with nothing to serve waits again, and the client's
// next request is served as usual.
TEST_F(MailmanTest, UrgentByteOfAClientDoesNotKeepTheLoopAwake)
{
    auto quiet = attached();
    auto urgent = attached();
    ASSERT_EQ(send(urgent->socket(), "!", 1, MSG_OOB | MSG_NOSIGNAL), 1);
    // Passes that return at once, out of 10 of at most 100 ms each.
    int quick = 0;
    for (int pass = 0; pass < 10; ++pass) {
        auto begun = std::chrono::steady_clock::now();
        ASSERT_EQ(server().PassWithin(100), 0);
        if (std::chrono::steady_clock::now() - begun < std::chrono::milliseconds(50)) ++quick;
    }
    EXPECT_LE(quick, 2);
    ASSERT_TRUE(urgent->send_request(SM_SET, 7));
    ASSERT_EQ(server().Pass(), 0);
    EXPECT_TRUE(answered(*urgent, 7));
    // One inside a request is not part of it.
    std::string request = LoopbackClient::request_bytes(SM_SET, 2, 9);
    ASSERT_TRUE(urgent->send_bytes(request.substr(0, 60)));
    ASSERT_EQ(send(urgent->socket(), "!", 1, MSG_OOB | MSG_NOSIGNAL), 1);
    ASSERT_TRUE(urgent->send_bytes(request.substr(60)));
    bool served = false;
    for (int pass = 0; pass < 3 && !served; ++pass) {
        ASSERT_EQ(server().PassWithin(1000), 0);
        served = answered(*urgent, 9, 200);
    }
    EXPECT_TRUE(served);
    ASSERT_TRUE(quiet->send_request(SM_SET, 8));
    ASSERT_EQ(server().Pass(), 0);
    EXPECT_TRUE(answered(*quiet, 8));
}

TEST_F(MailmanTest, ReceivedMessageLivesUntilTheNextOneArrives)
{
    auto client = attached();
    ASSERT_TRUE(client->send_request(SM_SET, 1));
    ASSERT_EQ(server().Pass(), 0);
    const void* first = server_calls().messages.back();
    EXPECT_EQ(mailbox()->current_reply, first);
    ASSERT_TRUE(client->send_request(SM_SET, 2));
    ASSERT_EQ(server().Pass(), 0);
    const void* second = server_calls().messages.back();
    EXPECT_NE(second, first);
    EXPECT_EQ(mailbox()->current_reply, second);
    EXPECT_EQ(mailbox()->current_reply->refcount, 1);
}

TEST_F(MailmanTest, InternalMessagePostedByAHandlerFollowsItsReply)
{
    auto client = attached();
    int mailbox_slot = server().mailbox_slot();
    server().on_request = [mailbox_slot](_SPCH_MSG* request, int) {
        if (request->type == SM_EVENT_NOTIFY)
            spch_event_synch_msg(mailbox_slot, "7~1f~3", 0, 77, 5);
        return false;
    };
    ASSERT_TRUE(client->send_request(SM_EVENT_NOTIFY, 9));
    ASSERT_EQ(server().Pass(), 0);
    ASSERT_EQ(server().Pass(), 0);
    EXPECT_EQ(server_calls().count("message 215"), 1);
    Message reply = client->receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->type, SM_SET_REPLY);
    Message synch = client->receive();
    ASSERT_TRUE(synch);
    EXPECT_EQ(synch->type, SM_EVENT_SYNCH);
    EXPECT_EQ(spch_body_int32(synch.get(), SmEventSynch::EVENT_ID), 77);
}

// A client that always has a request waiting does not hold back the
// engine's own messages: an internal message follows at most one client
// request.
TEST_F(MailmanTest, InternalMessagesAreNotStarvedByAClientThatKeepsAsking)
{
    auto client = attached();
    int mailbox_slot = server().mailbox_slot();
    server().on_request = [mailbox_slot](_SPCH_MSG* request, int) {
        if (request->type == SM_EVENT_NOTIFY)
            spch_event_synch_msg(mailbox_slot, "7~1f~3", 0, 77, 5);
        return false;
    };
    server_calls().order.clear();
    ASSERT_TRUE(client->send_request(SM_EVENT_NOTIFY, 9));
    ASSERT_TRUE(client->send_request(SM_SET, 10));
    ASSERT_TRUE(client->send_request(SM_SET, 11));
    for (int pass = 0; pass < 4; ++pass)
        ASSERT_EQ(server().Pass(), 0);
    // The request, the internal message it posted, the other requests.
    EXPECT_EQ(server_calls().order,
              (std::vector<std::string>{"message 19", "message 215", "message 3", "message 3"}));
    std::vector<int> types;
    for (int k = 0; k < 4; ++k) {
        Message message = client->receive();
        ASSERT_TRUE(message) << k;
        types.push_back(message->type);
    }
    // The internal message's synch went out before the second request was
    // answered.
    EXPECT_EQ(types, (std::vector<int>{SM_SET_REPLY, SM_EVENT_SYNCH, SM_SET_REPLY, SM_SET_REPLY}));
}

// A handler that posts more internal messages than the engine's own
// connection takes (a long queue of events reached at once) does not wait
// for room that only the loop it holds up could make: the posts are kept,
// a client beside is answered while they are read, and every post reaches
// the loop.
TEST_F(MailmanTest, InternalMessagesPastWhatTheOwnConnectionTakesHoldNoOneUp)
{
    auto poster = attached();
    auto other = attached();
    int small = 4096;
    setsockopt(mailbox()->write_socket, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    int mailbox_slot = server().mailbox_slot();
    const int kPosts = 3000;
    int posted = 0;
    long long took = 0;
    server().on_request = [&](_SPCH_MSG* request, int) {
        if (request->type != SM_EVENT_NOTIFY) return false;
        long long start = spch_monotonic_ms();
        for (; posted < kPosts && spch_monotonic_ms() - start < 3000; ++posted)
            if (spch_alert_msg(mailbox_slot, posted, 0, 0) != 0) break;
        took = spch_monotonic_ms() - start;
        return false;
    };
    server_calls().order.clear();
    ASSERT_TRUE(poster->send_request(SM_EVENT_NOTIFY, 9));
    ASSERT_EQ(server().Pass(), 0);
    ASSERT_EQ(posted, kPosts) << "after " << took << " ms";
    EXPECT_GT(spch_mailbox_pending(mailbox()), 0u);

    ASSERT_TRUE(other->send_request(SM_SET, 10));
    for (int pass = 0; pass < 4; ++pass)
        ASSERT_EQ(server().Pass(), 0);
    EXPECT_EQ(server_calls().count("message 3"), 1);
    EXPECT_TRUE(answered(*other, 10));

    for (int pass = 0; pass < 4 * kPosts && server_calls().count("message 213") < kPosts; ++pass)
        ASSERT_EQ(server().Pass(), 0);
    EXPECT_EQ(server_calls().count("message 213"), kPosts);
    EXPECT_EQ(spch_mailbox_pending(mailbox()), 0u);
}

// A client that goes and a newcomer that takes its record and its socket's
// number in one pass: the loop waits on the newcomer's socket, not on the
// number it knew for the client that went.  Here the client detaches while
// its successor's attach is read (its messages come first), the successor
// is refused, and a third peer accepted in the same batch gets the freed
// record and the freed socket number.
TEST_F(MailmanTest, NewcomerOnTheSocketNumberOfAClientGoneInThePassIsServed)
{
    auto gone = attached();
    int gone_socket = server_calls().attach_socket;
    ASSERT_TRUE(gone->send_request(SM_SET, 1));
    ASSERT_EQ(server().Pass(), 0);
    ASSERT_TRUE(answered(*gone, 1));

    server().on_attach = [](_SPCH_MSG* request, int socket) {
        if (request->appid != 0x4711) return false;
        spch_socket_close(socket);
        return true;
    };
    ASSERT_TRUE(gone->send_request(SM_CLIENT_DETACH, 0));
    LoopbackClient successor(server().address());
    ASSERT_TRUE(successor.send_attach(0x4711));
    LoopbackClient newcomer(server().address());
    ASSERT_TRUE(newcomer.send_attach(0x4712));
    ASSERT_EQ(server().PassWithin(5000), 0);
    ASSERT_EQ(server_calls().count("gone 0"), 1);
    ASSERT_EQ(server_calls().count("attach 0"), 2);
    // The case needs the number again; the lowest free one is it.
    ASSERT_EQ(server_calls().attach_socket, gone_socket);
    Message reply = newcomer.receive();
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->type, SM_ROUTER);

    ASSERT_TRUE(newcomer.send_bytes(
        LoopbackClient::request_bytes(SM_SET, spch_body_int32(reply.get(), SmRouter::HANDLE), 2)));
    ASSERT_EQ(server().PassWithin(5000), 0);
    EXPECT_TRUE(answered(newcomer, 2));
}

// A process out of descriptors cannot accept: the failure is reported,
// the attached client beside is served all the same, and the connection
// waits in the listening socket's queue until a descriptor is free again.
TEST_F(MailmanTest, AcceptThatFailsKeepsTheNewcomerWaitingAndServesTheClients)
{
    auto good = attached();
    LoopbackClient newcomer(server().address());
    capture();
    bool served = false;
    {
        kado_test::DescriptorBudget none(0);
        ASSERT_TRUE(none.set());
        ASSERT_EQ(server().PassWithin(5000), 0);
        ASSERT_TRUE(good->send_request(SM_SET, 77));
        for (int pass = 0; pass < 4; ++pass)
            ASSERT_EQ(server().PassWithin(5000), 0);
        served = answered(*good, 77, 10000);
    }
    EXPECT_TRUE(served);
    Captured got = capture();
    const std::vector<int> numbers = got.numbers();
    EXPECT_GE(std::count(numbers.begin(), numbers.end(), 56), 1);
    EXPECT_EQ(std::count(numbers.begin(), numbers.end(), 57), 0);
    EXPECT_TRUE(got.has_line("Failure accepting connection on listen socket"));
    EXPECT_TRUE(newcomer.attach(server()));
}

TEST_F(MailmanTest, MissingMailboxEndsTheLoop)
{
    int saved = wsi_current.mailbox_slot;
    int missing = SPCH_MAX_CONNECTIONS - 1;
    ASSERT_EQ(get_tconn_ptr(missing), nullptr);
    wsi_current.mailbox_slot = missing;
    capture();
    EXPECT_EQ(server().Pass(), -1);
    wsi_current.mailbox_slot = saved;
    Captured got = capture();
    ASSERT_EQ(got.numbers(), std::vector<int>{61});
    EXPECT_EQ(got.messages[0].kind, "error");
    EXPECT_EQ(got.messages[0].args[1].text, "Mailman Dispatch");
    EXPECT_TRUE(
        got.has_line("DRQAE0109E: Error! Mailman Dispatch: Failed to establish "
                     "addressability to engine's mailbox."));
}

TEST_F(MailmanTest, BrokenInternalConnectionEndsTheLoop)
{
    const char garbage[8] = {'X', 'x', '8', '0', 116, 0, 0, 0};
    ASSERT_EQ(write(mailbox()->write_socket, garbage, sizeof(garbage)), 8);
    capture();
    EXPECT_EQ(server().Pass(), -1);
    Captured got = capture();
    ASSERT_EQ(got.numbers(), std::vector<int>{60});
    EXPECT_TRUE(got.has_line("Unable to read internal message on socket"));
}

// Hostile peers, each beside a well-behaved client whose requests must be
// answered within two passes while the other misbehaves.  Every pass is
// limited, so that a peer dropped earlier than a case expects (a loaded
// machine) fails the case rather than leaving the loop waiting for ever.
class HostilePeer {
public:
    HostilePeer(LoopbackServer& server, bool attach)
        : server_(server), good_(server.address()), bad_(new LoopbackClient(server.address()))
    {
        EXPECT_TRUE(good_.attach(server));
        if (attach) {
            EXPECT_TRUE(bad_->attach(server));
        }
        server.on_request = [this](_SPCH_MSG*, int client) {
            served_.push_back(client);
            return false;
        };
    }
    ~HostilePeer() { server_.on_request = nullptr; }

    LoopbackServer& server() { return server_; }
    LoopbackClient& bad() { return *bad_; }
    // The record of the hostile client once attached.
    static constexpr int kGood = 0;
    static constexpr int kBad = 1;
    _SPCH_CONN_INFO* bad_record() { return get_tconn_ptr(server_.client_slot(kBad)); }
    bool bad_gone() { return server_.client_slot(kBad) == -1; }
    const std::vector<int>& served() const { return served_; }

    // One pass, at most 5 seconds long.
    int pass() { return server_.PassWithin(5000); }

    // A new request of the good client is served within two passes, and
    // its reply comes.
    bool good_served()
    {
        int32_t tag = next_tag_++;
        if (!good_.send_request(SM_SET, tag)) return false;
        size_t before = std::count(served_.begin(), served_.end(), kGood);
        for (int pass = 0; pass < 2; ++pass) {
            if (this->pass() != 0) return false;
            if (static_cast<size_t>(std::count(served_.begin(), served_.end(), kGood)) > before)
                return answered(good_, tag, 10000);
        }
        return false;
    }
    // Runs passes until `done`, `limit` passes or 30 seconds.
    bool pass_until(const std::function<bool()>& done, int limit = 5000)
    {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (int pass = 0; pass < limit && !done(); ++pass) {
            if (std::chrono::steady_clock::now() > give_up) break;
            if (server_.PassWithin(1000) != 0) return false;
        }
        return done();
    }

private:
    LoopbackServer& server_;
    LoopbackClient good_;
    std::unique_ptr<LoopbackClient> bad_;
    std::vector<int> served_;
    int32_t next_tag_ = 1000;
};

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::string header_with_length(int32_t length)
{
    std::string bytes = "Lx80";
    bytes.append(reinterpret_cast<const char*>(&length), 4);
    return bytes;
}

// Fills the hostile client's way until the engine keeps output for it:
// audio echoes of 32767 samples; stops once `until` bytes are pending, or
// after `total` bytes were written.  The most output pending seen.
size_t flood_output(HostilePeer& rig, size_t until, size_t total)
{
    std::vector<int16_t> samples(32767, 3);
    size_t most = 0;
    int slot = rig.server().client_slot(HostilePeer::kBad);
    for (size_t written = 0; written < total; written += samples.size() * 2) {
        EXPECT_EQ(spch_audio_echo(slot, static_cast<int>(samples.size()), samples.data()), 0);
        size_t pending = spch_engine_pending(rig.bad_record());
        most = std::max(most, pending);
        if (pending >= until) break;
    }
    return most;
}

TEST_F(MailmanTest, HostilePeersDoNotHoldUpOthers)
{
    // A case runs with its connection bounds far off, so that no peer goes
    // before the case is ready for it however slow the machine, and brings
    // them to kBound where it waits for one to run out.
    const int kBound = 400;
    const int kFarOff = 60000;
    const size_t kCap = 1 << 20;
    auto bounds_at = [](int ms) {
        MailmanBounds bounds;
        bounds.message_ms = bounds.first_message_ms = bounds.output_stall_ms = ms;
        Mailman::Set_Bounds(bounds);
    };
    std::string request = LoopbackClient::request_bytes(SM_SET, 2, 55);
    struct Case {
        const char* what;
        bool attach;
        std::function<void(HostilePeer&)> start;
        std::function<void(HostilePeer&)> finish;
    };
    auto dropped_after_bound = [&](HostilePeer& rig) {
        bounds_at(kBound);
        sleep_ms(kBound + 100);
        ASSERT_EQ(rig.pass(), 0);
        EXPECT_TRUE(rig.bad_gone());
        EXPECT_EQ(server_calls().count("gone 1"), 1);
    };
    auto read_failure_dropped = [](HostilePeer& rig) {
        EXPECT_TRUE(rig.pass_until([&] { return rig.bad_gone(); }, 2));
        EXPECT_EQ(capture().numbers(), std::vector<int>{59});
        EXPECT_TRUE(rig.bad().closed_by_server());
    };
    std::thread writer;
    const Case cases[] = {
        {"sends 60 of 116 bytes and stops", true,
         [&](HostilePeer& rig) { ASSERT_TRUE(rig.bad().send_bytes(request.substr(0, 60))); },
         [&](HostilePeer& rig) {
             // The rest completes the request.
             ASSERT_TRUE(rig.bad().send_bytes(request.substr(60)));
             ASSERT_TRUE(rig.pass_until([&] { return rig.served().size() == 2; }, 2));
             EXPECT_TRUE(answered(rig.bad(), 55));
             // Another that stops half-way goes at the bound.
             ASSERT_TRUE(rig.bad().send_bytes(request.substr(0, 60)));
             ASSERT_EQ(rig.pass(), 0);
             capture();
             bounds_at(kBound);
             sleep_ms(kBound + 100);
             ASSERT_EQ(rig.pass(), 0);
             EXPECT_TRUE(rig.bad_gone());
             Captured got = capture();
             EXPECT_EQ(got.numbers(), std::vector<int>{59});
             EXPECT_TRUE(
                 got.has_line("DRQAE0107W: Warning: Mailman::Dispatch: Failed to read "
                              "socket"));
             EXPECT_TRUE(got.has_line("of connected client 0x4711, errno 110."));
         }},
        {"writes its header a byte at a time", true,
         [&](HostilePeer& rig) {
             writer = std::thread([&rig, &request] {
                 for (int i = 0; i < SPCH_MSG_HEADER_SIZE; ++i) {
                     rig.bad().send_bytes(request.substr(static_cast<size_t>(i), 1));
                     sleep_ms(50);
                 }
                 rig.bad().send_bytes(request.substr(SPCH_MSG_HEADER_SIZE));
             });
         },
         [&](HostilePeer& rig) {
             EXPECT_TRUE(rig.pass_until([&] { return rig.served().size() == 2; }));
             writer.join();
             EXPECT_TRUE(answered(rig.bad(), 55));
             EXPECT_FALSE(rig.bad_gone());
             EXPECT_EQ(capture().numbers(), std::vector<int>{});
         }},
        {"announces a length of 8", true,
         [&](HostilePeer& rig) { ASSERT_TRUE(rig.bad().send_bytes(header_with_length(8))); },
         read_failure_dropped},
        {"announces a length of 2^31 - 1", true,
         [&](HostilePeer& rig) {
             ASSERT_TRUE(rig.bad().send_bytes(header_with_length(0x7fffffff)));
         },
         read_failure_dropped},
        {"announces the largest length and sends 1000 bytes", true,
         [&](HostilePeer& rig) {
             ASSERT_TRUE(rig.bad().send_bytes(header_with_length(SPCH_MSG_MAX_LENGTH) +
                                              std::string(1000, 'b')));
         },
         [&](HostilePeer& rig) {
             // Room grows with the bytes that came, not with the length.
             ASSERT_NE(rig.bad_record(), nullptr);
             auto held = [&rig] {
                 const SpchEngineStream* stream = rig.bad_record()->engine_stream;
                 return stream ? stream->input.Held() : 0;
             };
             ASSERT_TRUE(rig.pass_until([&] { return held() == 1008; }, 2));
             const SpchMessageReader& input = rig.bad_record()->engine_stream->input;
             EXPECT_LE(input.Capacity(), 64u * 1024);
             dropped_after_bound(rig);
         }},
        {"stops reading while 20 MB go to it", true,
         [&](HostilePeer& rig) {
             EXPECT_LE(flood_output(rig, kCap + 1, 20 << 20), kCap);
             EXPECT_TRUE(rig.bad_record()->engine_stream->over_cap);
         },
         [&](HostilePeer& rig) {
             EXPECT_TRUE(rig.bad_gone());
             EXPECT_EQ(server_calls().count("gone 1"), 1);
         }},
        {"stops reading with output under the cap", true,
         [&](HostilePeer& rig) { EXPECT_GT(flood_output(rig, 1, 20 << 20), 0u); },
         dropped_after_bound},
        {"floods 1000 requests", true,
         [&](HostilePeer& rig) {
             writer = std::thread([&rig] {
                 std::string flood;
                 for (int32_t tag = 0; tag < 1000; ++tag)
                     flood += LoopbackClient::request_bytes(SM_SET, rig.bad().handle(), tag);
                 rig.bad().send_bytes(flood);
             });
             // Let the flood begin.
             sleep_ms(50);
         },
         [&](HostilePeer& rig) {
             // Served one per round: the good client keeps its turn.
             for (int round = 0; round < 5; ++round)
                 EXPECT_TRUE(rig.good_served());
             ASSERT_TRUE(rig.pass_until([&] {
                 int bad = 0;
                 for (int client : rig.served())
                     bad += client == HostilePeer::kBad;
                 return bad == 1000;
             }));
             writer.join();
             for (int32_t tag = 0; tag < 1000; ++tag)
                 ASSERT_TRUE(answered(rig.bad(), tag)) << tag;
         }},
        {"connects and never sends", false,
         [](HostilePeer& rig) {
             ASSERT_EQ(rig.pass(), 0);  // accepted
         },
         [&](HostilePeer& rig) {
             capture();
             bounds_at(kBound);
             sleep_ms(kBound + 100);
             ASSERT_EQ(rig.pass(), 0);
             Captured got = capture();
             EXPECT_EQ(got.numbers(), std::vector<int>{57});
             EXPECT_TRUE(rig.bad().closed_by_server());
             LoopbackClient next(rig.server().address());
             EXPECT_TRUE(next.attach(rig.server()));
         }},
        {"resets its connection while output waits", true,
         [&](HostilePeer& rig) {
             EXPECT_GT(flood_output(rig, 1, 20 << 20), 0u);
             rig.bad().close_now(true);
             // Output written after the reset waits with the rest, and
             // its write fails in the next pass, without a signal.
             EXPECT_EQ(
                 spch_notify_audio_level(rig.server().client_slot(HostilePeer::kBad), 0, 3, 0), 0);
         },
         [&](HostilePeer& rig) {
             capture();
             EXPECT_TRUE(rig.pass_until([&] { return rig.bad_gone(); }, 2));
             EXPECT_EQ(server_calls().count("gone 1"), 1);
             // The lost connection is reported as one found by a read.
             Captured got = capture();
             EXPECT_EQ(got.numbers(), std::vector<int>{59});
             EXPECT_TRUE(got.has_line("of connected client 0x4711, errno "));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(restartServer());
        bounds_at(kFarOff);
        spch_set_engine_output_cap(kCap);
        HostilePeer rig(server(), c.attach);
        capture();
        c.start(rig);
        EXPECT_TRUE(rig.good_served());
        c.finish(rig);
        if (writer.joinable()) writer.join();
        // The server goes on.
        EXPECT_TRUE(rig.good_served());
    }
}

// A client that goes in the middle of a message is dropped in the pass that
// finds it gone, without waiting for its bound; the client beside it is
// served all the while, and a newcomer that takes the record it left has
// its requests read from their first byte, with nothing of the message cut
// short before it.
TEST_F(MailmanTest, ClientGoneInTheMiddleOfAMessageLeavesNothingToItsSuccessor)
{
    MailmanLimits kept = Mailman::Get_Limits();
    const int kFarOff = 60000;
    std::string request = LoopbackClient::request_bytes(SM_SET, 2, 55);
    // A request of `length` bytes (its data area unused) of client handle 2.
    auto long_request = [](int32_t tag, int32_t length) {
        std::string bytes = LoopbackClient::request_bytes(SM_SET, 2, tag);
        bytes.resize(static_cast<size_t>(length), 'q');
        std::memcpy(&bytes[4], &length, 4);
        return bytes;
    };
    struct Case {
        const char* what;
        std::string sent;  // before the client goes
        bool passed_over;  // the message is passed over for want of room first
        bool output;       // output waits for it when it goes
    };
    const Case cases[] = {
        {"in its magic", request.substr(0, 2), false, false},
        {"in its length word", request.substr(0, 6), false, false},
        {"in its header", request.substr(0, 60), false, false},
        {"in its body", long_request(56, 4000).substr(0, 3000), false, false},
        {"while its message is passed over", long_request(57, 300 * 1024).substr(0, 200 * 1024),
         true, false},
        {"in its header with output waiting for it", request.substr(0, 60), false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(restartServer());
        MailmanBounds bounds;
        bounds.message_ms = bounds.first_message_ms = bounds.output_stall_ms = kFarOff;
        Mailman::Set_Bounds(bounds);
        MailmanLimits limits;
        limits.partial_bytes = 256 * 1024;
        Mailman::Set_Limits(limits);
        HostilePeer rig(server(), true);
        ASSERT_TRUE(rig.bad().send_bytes(c.sent));
        auto held = [&rig] {
            _SPCH_CONN_INFO* record = rig.bad_record();
            return record && record->engine_stream ? record->engine_stream->input.Held() : 0;
        };
        ASSERT_TRUE(rig.pass_until([&] { return held() == c.sent.size(); }, 50));
        // A third client, attached after the one that goes.
        std::unique_ptr<LoopbackClient> other;
        if (c.passed_over) {
            // It asks for room past the total: the larger message is
            // passed over.
            other = attached();
            std::string asks = long_request(58, 128 * 1024);
            int32_t handle = other->handle();
            std::memcpy(&asks[offsetof(_SPCH_MSG, handle)], &handle, 4);
            ASSERT_TRUE(other->send_bytes(asks));
            Message reply;
            for (int pass = 0; pass < 50 && !reply; ++pass) {
                ASSERT_EQ(server().PassWithin(1000), 0);
                reply = other->receive(0);
            }
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->rc, 0);
            ASSERT_TRUE(rig.bad_record()->engine_stream->input.Refusing());
        }
        if (c.output) {
            ASSERT_GT(flood_output(rig, 1, 20 << 20), 0u);
        }
        EXPECT_TRUE(rig.good_served());
        capture();
        rig.bad().close_now();
        ASSERT_TRUE(rig.pass_until([&] { return rig.bad_gone(); }, 2));
        EXPECT_EQ(capture().numbers(), std::vector<int>{59});
        EXPECT_EQ(server_calls().count("gone 1"), 1);
        EXPECT_TRUE(rig.good_served());
        // The newcomer takes the record the client left.
        LoopbackClient next(server().address());
        ASSERT_TRUE(next.attach(server()));
        ASSERT_NE(rig.bad_record(), nullptr);
        EXPECT_EQ(spch_engine_pending(rig.bad_record()), 0u);
        ASSERT_TRUE(next.send_bytes(request.substr(0, 30)));
        ASSERT_EQ(rig.pass(), 0);
        ASSERT_TRUE(next.send_bytes(request.substr(30)));
        bool got = false;
        ASSERT_TRUE(rig.pass_until([&] { return got = got || answered(next, 55, 0); }, 5));
        EXPECT_EQ(capture().numbers(), std::vector<int>{});
        EXPECT_TRUE(rig.good_served());
    }
    Mailman::Set_Limits(kept);
}

// A connection that goes with part of its first message, in whichever way,
// leaves the entry it waited in empty: the next connection, which takes
// that entry, has its attach read from its own first byte, over two passes.
TEST_F(MailmanTest, ConnectionGoneWithPartOfItsAttachLeavesNothingToTheNext)
{
    const int kBound = 300;
    Message attach(make_spch_msg_with_data_area(0));
    build_spch_msg_hdr(attach.get(), nullptr, SM_CLIENT, SPCH_MSG_DATA_START, 1);
    attach->appid = 0x4711;
    const std::string first(reinterpret_cast<const char*>(attach.get()), SPCH_MSG_DATA_START);
    struct Case {
        const char* what;
        std::string sent;
        enum { CLOSES, STALLS, REFUSED } end;
        int errno_logged;  // of DRQAE0105W
    };
    const Case cases[] = {
        {"closes after 60 bytes", first.substr(0, 60), Case::CLOSES, 0},
        {"closes after its header and a body byte", first.substr(0, 41), Case::CLOSES, 0},
        {"stalls after 60 bytes", first.substr(0, 60), Case::STALLS, ETIMEDOUT},
        {"announces more than any attach", header_with_length(MAILMAN_FIRST_MESSAGE_MAX + 1),
         Case::REFUSED, EMSGSIZE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(restartServer());
        MailmanBounds bounds;
        bounds.first_message_ms = c.end == Case::STALLS ? kBound : 60000;
        Mailman::Set_Bounds(bounds);
        {
            LoopbackClient gone(server().address());
            ASSERT_TRUE(gone.send_bytes(c.sent));
            capture();
            ASSERT_EQ(server().PassWithin(5000), 0);  // accepted, its bytes read
            if (c.end == Case::CLOSES) {
                gone.close_now();
                ASSERT_EQ(server().PassWithin(5000), 0);
            } else if (c.end == Case::STALLS) {
                sleep_ms(kBound + 100);
                ASSERT_EQ(server().PassWithin(5000), 0);
            }
            EXPECT_TRUE(c.end == Case::CLOSES || gone.closed_by_server());
            Captured got = capture();
            EXPECT_EQ(got.numbers(), std::vector<int>{57});
            EXPECT_TRUE(
                got.has_line("of connecting client, errno " + std::to_string(c.errno_logged)));
        }
        EXPECT_EQ(server_calls().count("attach 0"), 0);
        Mailman::Set_Bounds(MailmanBounds());
        LoopbackClient next(server().address());
        ASSERT_TRUE(next.send_bytes(first.substr(0, 30)));
        ASSERT_EQ(server().PassWithin(5000), 0);
        EXPECT_EQ(server_calls().count("attach 0"), 0);
        ASSERT_TRUE(next.send_bytes(first.substr(30)));
        ASSERT_EQ(server().PassWithin(5000), 0);
        EXPECT_EQ(server_calls().count("attach 0"), 1);
        EXPECT_EQ(wsi_clients.client[0].appid, 0x4711);
        Message reply = next.receive();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->type, SM_ROUTER);
        EXPECT_EQ(capture().numbers(), std::vector<int>{});
    }
}

// A connection's attach with more of the stream behind it in the same
// write, or one that comes a byte at a time: the attach is served alone, and
// what follows is read as the client's own messages from their first byte,
// whole ones in order; a request left half-way then goes with its bound or
// its close, while the client beside it is served all the while, and a
// newcomer on the record it left reads from its own first byte.
TEST_F(MailmanTest, AttachWithMoreBehindItIsServedAloneAndTheRestInStep)
{
    const int kBound = 400;
    const int kFarOff = 60000;
    Message attach(make_spch_msg_with_data_area(0));
    build_spch_msg_hdr(attach.get(), nullptr, SM_CLIENT, SPCH_MSG_DATA_START, 1);
    attach->appid = 0x4711;
    const std::string first(reinterpret_cast<const char*>(attach.get()), SPCH_MSG_DATA_START);
    // The longest first message a connection may send.
    std::string longest = first + std::string(MAILMAN_FIRST_MESSAGE_MAX - first.size(), 'a');
    std::memcpy(&longest[4], &MAILMAN_FIRST_MESSAGE_MAX, 4);
    // The hostile client attaches second: its record is 1, its handle 2.
    auto request = [](int32_t tag) { return LoopbackClient::request_bytes(SM_SET, 2, tag); };
    enum End { SERVED, STALLS, CLOSES };
    struct Case {
        const char* what;
        std::string sent;
        bool byte_by_byte;
        std::vector<int32_t> answered;  // the tags answered, in order
        End end;
    };
    const Case cases[] = {
        {"attach and a request in one write", first + request(55), false, {55}, SERVED},
        {"attach and two requests in one write",
         first + request(55) + request(56),
         false,
         {55, 56},
         SERVED},
        {"attach, a request and 60 bytes of the next, then silence",
         first + request(55) + request(56).substr(0, 60),
         false,
         {55},
         STALLS},
        {"attach and 60 bytes of a request, then a close",
         first + request(55).substr(0, 60),
         false,
         {},
         CLOSES},
        {"attach and its request a byte at a time", first + request(55), true, {55}, SERVED},
        {"the longest attach and a request in one write",
         longest + request(55),
         false,
         {55},
         SERVED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(restartServer());
        tight_bounds(kFarOff);
        HostilePeer rig(server(), false);
        capture();
        std::thread writer;
        if (c.byte_by_byte) {
            writer = std::thread([&rig, &c] {
                for (char byte : c.sent) {
                    rig.bad().send_bytes(std::string(1, byte));
                    sleep_ms(2);
                }
            });
        } else {
            ASSERT_TRUE(rig.bad().send_bytes(c.sent));
        }
        // Attached: its reply comes first, alone.
        ASSERT_TRUE(rig.pass_until([&] { return server_calls().count("attach 1") == 1; }, 500));
        Message reply = rig.bad().receive();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->type, SM_ROUTER);
        EXPECT_EQ(spch_body_int32(reply.get(), SmRouter::HANDLE), 2);
        EXPECT_TRUE(rig.good_served());
        auto bad_served = [&rig] {
            return std::count(rig.served().begin(), rig.served().end(), HostilePeer::kBad);
        };
        ASSERT_TRUE(rig.pass_until(
            [&] { return bad_served() == static_cast<long>(c.answered.size()); }, 500));
        if (writer.joinable()) writer.join();
        for (int32_t tag : c.answered)
            EXPECT_TRUE(answered(rig.bad(), tag)) << tag;
        EXPECT_TRUE(rig.good_served());
        if (c.end == SERVED) {
            EXPECT_FALSE(rig.bad_gone());
            EXPECT_EQ(capture().numbers(), std::vector<int>{});
            continue;
        }
        capture();
        if (c.end == STALLS) {
            // Once the loop holds the part that came, its bound runs.
            auto held = [&rig] {
                _SPCH_CONN_INFO* record = rig.bad_record();
                return record && record->engine_stream ? record->engine_stream->input.Held() : 0;
            };
            ASSERT_TRUE(rig.pass_until([&] { return held() == 60; }, 50));
            tight_bounds(kBound);
            sleep_ms(kBound + 100);
            ASSERT_EQ(rig.pass(), 0);
            EXPECT_TRUE(rig.bad().closed_by_server());
        } else {
            rig.bad().close_now();
            ASSERT_TRUE(rig.pass_until([&] { return rig.bad_gone(); }, 2));
        }
        EXPECT_TRUE(rig.bad_gone());
        EXPECT_EQ(capture().numbers(), std::vector<int>{59});
        EXPECT_EQ(server_calls().count("gone 1"), 1);
        tight_bounds(kFarOff);
        EXPECT_TRUE(rig.good_served());
        // A newcomer on the record it left: its request, in two parts, is
        // read from its own first byte.
        LoopbackClient next(server().address());
        ASSERT_TRUE(next.attach(server()));
        ASSERT_NE(rig.bad_record(), nullptr);
        ASSERT_TRUE(next.send_bytes(request(57).substr(0, 30)));
        ASSERT_EQ(rig.pass(), 0);
        ASSERT_TRUE(next.send_bytes(request(57).substr(30)));
        bool got = false;
        ASSERT_TRUE(rig.pass_until([&] { return got = got || answered(next, 57, 0); }, 5));
        EXPECT_EQ(capture().numbers(), std::vector<int>{});
        EXPECT_TRUE(rig.good_served());
    }
}

TEST_F(MailmanTest, PartialMessagesPastTheirTotalPassOverTheLargestAndCutNone)
{
    MailmanLimits kept = Mailman::Get_Limits();
    MailmanLimits limits;
    limits.partial_bytes = 256 * 1024;
    Mailman::Set_Limits(limits);
    std::unique_ptr<LoopbackClient> large = attached();
    std::unique_ptr<LoopbackClient> small = attached();
    // A request of `length` bytes (its data area unused) with `tag`.
    auto request = [](const LoopbackClient& client, int32_t tag, int32_t length) {
        std::string bytes = LoopbackClient::request_bytes(SM_SET, client.handle(), tag);
        bytes.resize(static_cast<size_t>(length), '\0');
        std::memcpy(&bytes[4], &length, 4);
        return bytes;
    };
    // The large client holds 200 KiB of a 1 MiB request.
    std::string held = request(*large, 71, 1 << 20);
    ASSERT_TRUE(large->send_bytes(held.substr(0, 200 * 1024)));
    auto holds = [&] {
        _SPCH_CONN_INFO* record = get_tconn_ptr(server().client_slot(0));
        return record && record->engine_stream ? record->engine_stream->input.Held() : 0;
    };
    for (int pass = 0; pass < 50 && holds() < 200 * 1024; ++pass)
        ASSERT_EQ(server().PassWithin(1000), 0);
    ASSERT_EQ(holds(), 200u * 1024);
    // A request of 128 KiB from the other asks for room past the total:
    // the larger partial message is passed over, this one served.
    ASSERT_TRUE(small->send_bytes(request(*small, 72, 128 * 1024)));
    Message reply;
    for (int pass = 0; pass < 50 && !reply; ++pass) {
        ASSERT_EQ(server().PassWithin(1000), 0);
        reply = small->receive(0);
    }
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->type, SM_SET_REPLY);
    EXPECT_EQ(reply->rc, 0);
    EXPECT_EQ(spch_body_int32(reply.get(), SmSetReply::VALUE), 72);
    // The rest of the large one is read and dropped; its request is
    // answered with a code, and its connection stays.
    bool sent = false;
    std::thread rest([&] { sent = large->send_bytes(held.substr(200 * 1024)); });
    Message refused;
    for (int pass = 0; pass < 200 && !refused; ++pass) {
        ASSERT_EQ(server().PassWithin(1000), 0);
        refused = large->receive(0);
    }
    rest.join();
    EXPECT_TRUE(sent);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->type, SM_SET_REPLY);
    EXPECT_EQ(refused->rc, SM_RC_SERVER_MALLOC_ERROR);
    EXPECT_EQ(server().client_slot(0) >= 0, true);
    EXPECT_EQ(server_calls().count("gone 0"), 0);
    // Both go on.
    ASSERT_TRUE(large->send_request(SM_SET, 73));
    ASSERT_EQ(server().PassWithin(1000), 0);
    EXPECT_TRUE(answered(*large, 73));
    Mailman::Set_Limits(kept);
}

// A connection to the loop from a local address of the loopback network.
class SourcedPeer {
public:
    SourcedPeer(int port, const char* source) : socket_(kado_test::ConnectFrom(port, source)) {}
    ~SourcedPeer()
    {
        if (socket_ >= 0) close(socket_);
    }
    bool ok() const { return socket_ >= 0; }
    bool send(const std::string& bytes)
    {
        return ::send(socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }
    // Whether the loop closed the connection (seen within timeout_ms).
    bool dropped(int timeout_ms) const
    {
        struct pollfd entry = {socket_, POLLIN, 0};
        if (poll(&entry, 1, timeout_ms) != 1) return false;
        char byte;
        return recv(socket_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
    }

private:
    int socket_ = -1;
};

TEST_F(MailmanTest, ConnectionsWaitingAndPartialMessagesAreLimited)
{
    MailmanLimits kept = Mailman::Get_Limits();
    MailmanLimits limits;
    limits.pending = 4;
    limits.pending_per_source = 2;
    limits.partial_bytes = 256 * 1024;
    // A bound of one second: no connection is behind its pace in its first
    // 100 ms.
    MailmanBounds bounds;
    bounds.first_message_ms = 1000;
    const int kPastGrace = 150;
    // Half of a message of 200 bytes: at its pace for half a second.
    const std::string half = header_with_length(200) + std::string(92, 'p');
    using Peers = std::vector<std::unique_ptr<SourcedPeer>>;
    struct Connection {
        const char* source;
        std::string bytes;  // sent once accepted
        int pause_ms;       // before the next connects
    };
    struct Case {
        const char* what;
        std::vector<Connection> connections;
        // Which are dropped at the end.
        std::vector<bool> dropped;
        int errno_logged;  // of DRQAE0105W
    };
    const Case cases[] = {
        {"a third from one address drops the first behind its pace",
         {{"127.0.0.1", "", 0}, {"127.0.0.1", "", kPastGrace}, {"127.0.0.1", "", 0}},
         {true, false, false},
         EBUSY},
        {"one that has begun its message stays before a silent one",
         {{"127.0.0.1", "Lx", 0}, {"127.0.0.1", "", kPastGrace}, {"127.0.0.1", "", 0}},
         {false, true, false},
         EBUSY},
        {"other addresses count towards the total",
         {{"127.0.0.1", "", 0},
          {"127.0.0.1", "", 0},
          {"127.0.0.2", "", 0},
          {"127.0.0.2", "Lx", kPastGrace},
          {"127.0.0.3", "", 0}},
         {true, false, false, false, false},
         EBUSY},
        {"a first message longer than any attach",
         {{"127.0.0.1", header_with_length(MAILMAN_FIRST_MESSAGE_MAX + 1), 0},
          {"127.0.0.2", header_with_length(MAILMAN_FIRST_MESSAGE_MAX) + std::string(1000, 'p'), 0}},
         {true, false},
         EMSGSIZE},
        {"those at their pace stay, the newcomer goes after its probation",
         {{"127.0.0.1", half, 0}, {"127.0.0.1", half, kPastGrace}, {"127.0.0.1", "", 0}},
         {false, false, true},
         EBUSY},
        {"a newcomer on probation that brings its message is served",
         {{"127.0.0.1", half, 0}, {"127.0.0.1", half, 0}, {"127.0.0.1", "", 0}},
         {false, false, false},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(restartServer());
        Mailman::Set_Limits(limits);
        Mailman::Set_Bounds(bounds);
        Peers peers;
        capture();
        for (const Connection& connection : c.connections) {
            peers.emplace_back(new SourcedPeer(server().port(), connection.source));
            ASSERT_TRUE(peers.back()->ok());
            ASSERT_EQ(server().Pass(), 0);  // accepted
            if (!connection.bytes.empty()) {
                ASSERT_TRUE(peers.back()->send(connection.bytes));
                ASSERT_EQ(server().Pass(), 0);  // read
            }
            sleep_ms(connection.pause_ms);
        }
        if (c.errno_logged == 0) {
            // The newcomer's attach comes while it is on probation.
            Message attach(make_spch_msg_with_data_area(0));
            build_spch_msg_hdr(attach.get(), nullptr, SM_CLIENT, SPCH_MSG_DATA_START, 1);
            ASSERT_TRUE(peers.back()->send(
                std::string(reinterpret_cast<const char*>(attach.get()), SPCH_MSG_DATA_START)));
        }
        // Past the probation of a newcomer.
        auto until = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(MAILMAN_PROBATION_MS + 100);
        while (std::chrono::steady_clock::now() < until)
            ASSERT_EQ(server().PassWithin(20), 0);
        for (size_t i = 0; i < peers.size(); ++i)
            EXPECT_EQ(peers[i]->dropped(c.dropped[i] ? 10000 : 0), c.dropped[i]) << i;
        Captured got = capture();
        if (c.errno_logged == 0) {
            EXPECT_EQ(got.numbers(), std::vector<int>{});
            EXPECT_EQ(server_calls().count("attach 0"), 1);
        } else {
            ASSERT_EQ(got.numbers(), std::vector<int>{57});
            EXPECT_TRUE(
                got.has_line("of connecting client, errno " + std::to_string(c.errno_logged)));
        }
        // A well-behaved client still gets in.
        LoopbackClient next(server().address());
        EXPECT_TRUE(next.attach(server()));
    }
    Mailman::Set_Limits(kept);
}

}  // namespace
