// The client side of the protocol: synchronous replies, attaching to the
// loopback engine (a process of its own), the receiving thread, the
// autostart segment and the default user.
#include "spchclient.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../reply_fixture.h"
#include "engine_process.h"
#include "smannot.h"
#include "smlayout.h"
#include "smmsg.h"
#include "spchqdpi.h"
#include "spchsock.h"
#include "sysvars.h"
#include "test_util.h"

namespace {
namespace spchclient_test {

using kado_test::EngineProcess;

const int kServices = 0x203;
const char kApplication[] = "client test";
const char kRunDirectory[] = "/var/run/kado-test";

int usedSlots()
{
    int used = 0;
    for (int slot = 0; slot < SPCH_MAX_CONNECTIONS; ++slot)
        used += get_tconn_ptr(slot) ? 1 : 0;
    return used;
}

bool listed(const sm_connection* connection)
{
    for (const sm_connection* at = client_connections; at; at = at->next)
        if (at == connection) return true;
    return false;
}

// A message of `type`, header only, as an engine sends it.
_SPCH_MSG* engineMessage(int type, int synch, int32_t value)
{
    _SPCH_MSG* message = make_spch_msg_with_data_area(0);
    build_spch_msg_hdr(message, nullptr, type, SPCH_MSG_DATA_START, synch);
    spch_set_body_int32(message, SmSet::VALUE, value);
    return message;
}

std::string bytesOf(const _SPCH_MSG* message)
{
    return std::string(reinterpret_cast<const char*>(message),
                       static_cast<size_t>(message->length));
}

// A connection of the test application.
class Connection {
public:
    explicit Connection(int id, int32_t appid = 0x5150)
    {
        connection_.id = id;
        connection_.appid = appid;
        connection_.slot = -1;
    }
    ~Connection() { end(0); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    int attach(const std::string& address)
    {
        std::snprintf(connection_.address, sizeof(connection_.address), "%s", address.c_str());
        return spch_find_server(&connection_, kServices, kApplication, kRunDirectory);
    }
    // Over a socket connected to an engine the test plays.
    int open(int socket) { return spch_client_open(&connection_, socket); }
    int end(int detach)
    {
        if (connection_.slot < 0) return 0;
        int rc = spch_term_connect(connection_.slot, detach);
        connection_.slot = -1;
        return rc;
    }

    sm_connection& connection() { return connection_; }
    int slot() const { return connection_.slot; }
    _SPCH_CONN_INFO* record() const { return get_tconn_ptr(connection_.slot); }

    // A synchronous request of `type` carrying `tag` in the value word,
    // and the wait for its reply.
    int request(int type, int32_t tag, _SPCH_MSG** reply)
    {
        _SPCH_CONN_INFO* on = record();
        _SPCH_MSG* message = make_spch_msg_with_data_area(0);
        build_spch_msg_hdr(message, on, type, SPCH_MSG_DATA_START, 1);
        spch_set_body_int32(message, SmSet::VALUE, tag);
        return check_synch_reply(spch_put_msg(on, message, -1), on, reply, 10);
    }
    // The value word of the reply to a request with `tag` (-1 without one).
    int32_t echo(int type, int32_t tag)
    {
        _SPCH_MSG* reply = nullptr;
        if (request(type, tag, &reply) != 0 || !reply) return -1;
        return spch_body_int32(reply, SmSet::VALUE);
    }

private:
    sm_connection connection_{};
};

// Writes `message` at the engine's end of a connection and frees it.
bool sendTo(int socket, _SPCH_MSG* message)
{
    std::string bytes = bytesOf(message);
    spch_free_msg(message);
    return write(socket, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

// The connection asks SM_SET carrying `value` and the engine's end (socket)
// answers it at once: the reply comes with the value.
void expectServed(Connection& connection, int socket, int32_t value)
{
    ASSERT_EQ(spch_put_msg(connection.record(), engineMessage(SM_SET, 1, value), -1), 0);
    ASSERT_TRUE(sendTo(socket, engineMessage(SM_SET_REPLY, 1, value)));
    _SPCH_MSG* reply = nullptr;
    ASSERT_EQ(check_synch_reply(0, connection.record(), &reply, 10), 0);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->type, SM_SET_REPLY);
    EXPECT_EQ(spch_body_int32(reply, SmSet::VALUE), value);
}

class ClientSideTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_timeout_ = user_timeout;
        user_timeout = 10;
        slots_ = usedSlots();
    }
    void TearDown() override
    {
        SmTermSelect();
        user_timeout = saved_timeout_;
        EXPECT_EQ(usedSlots(), slots_);
    }

private:
    int saved_timeout_ = -1;
    int slots_ = 0;
};

// ---- Synchronous replies, on a record made by hand.

class SynchronousReplyTest : public ClientSideTest {
protected:
    void SetUp() override
    {
        ClientSideTest::SetUp();
        slot_ = spch_init_connect("by hand");
        ASSERT_GE(slot_, 0);
        record_ = get_tconn_ptr(slot_);
        record_->client = 1;
        ASSERT_EQ(spch_sync_sem_create(record_), 0);
    }
    void TearDown() override
    {
        spch_term_connect(slot_, 0);
        ClientSideTest::TearDown();
    }
    bool synchHeld()
    {
        if (pthread_mutex_trylock(&record_->synch_mutex) != 0) return true;
        pthread_mutex_unlock(&record_->synch_mutex);
        return false;
    }
    int slot_ = -1;
    _SPCH_CONN_INFO* record_ = nullptr;
};

TEST_F(SynchronousReplyTest, WaitEndsAtThePostOrAtTheTimeOut)
{
    struct Case {
        const char* what;
        int rc;  // of the send
        bool posted;
        int expected;
        bool reply;
    };
    // A wait of one second at most: a case that waited without its post
    // would answer -2.
    user_timeout = 1;
    for (const Case& c : {Case{"failed send", SM_RC_ENOCONN, false, SM_RC_ENOCONN, false},
                          Case{"posted first", 0, true, 0, true},
                          Case{"never posted", 0, false, SM_RC_ENOMSG, false}}) {
        SCOPED_TRACE(c.what);
        _SPCH_MSG* current = engineMessage(SM_SET_REPLY, 1, 7);
        current->refcount = 1;
        record_->current_reply = current;
        if (c.rc == 0) pthread_mutex_lock(&record_->synch_mutex);  // as the send leaves it
        if (c.posted) {
            ASSERT_EQ(spch_sync_sem_clear(record_), 0);
        }
        _SPCH_MSG* reply = reinterpret_cast<_SPCH_MSG*>(&record_);
        _SPCH_MSG* untouched = reply;
        EXPECT_EQ(check_synch_reply(c.rc, record_, &reply, 1), c.expected);
        EXPECT_FALSE(synchHeld());
        EXPECT_EQ(reply, c.rc != 0 ? untouched : c.reply ? current : nullptr);
        // The reply handed out keeps a reference of its own.
        EXPECT_EQ(current->refcount, c.reply ? 2 : 1);
        SmDecrementRefCount(record_->handed_reply);
        record_->handed_reply = nullptr;
        SmDecrementRefCount(current);
        record_->current_reply = nullptr;
    }
}

TEST_F(SynchronousReplyTest, PostIsKeptUntilOneWaitTakesIt)
{
    ASSERT_EQ(spch_sync_sem_clear(record_), 0);
    ASSERT_EQ(spch_sync_sem_clear(record_), 0);
    EXPECT_EQ(spch_sync_sem_wait(record_, 0), 0);
    EXPECT_EQ(spch_sync_sem_wait(record_, 0), SM_RC_ENOMSG);
}

// ---- Attaching to the loopback engine.

using AttachTest = ClientSideTest;

TEST_F(AttachTest, AcceptingReplyFillsTheRecord)
{
    EngineProcess engine;
    ASSERT_TRUE(engine.ok());
    Connection client(7);
    ASSERT_EQ(client.attach(engine.address()), 0);
    ASSERT_GE(client.slot(), 0);
    _SPCH_CONN_INFO* record = client.record();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->client, 1);
    EXPECT_EQ(record->appid, 0x5150);
    // The harness's first client record, plus 1.
    EXPECT_EQ(record->handle, 1);
    char host[257];
    get_this_hostname(host, sizeof(host));
    EXPECT_STREQ(record->host_name, host);
    char application[257];
    ASSERT_EQ(spch_query_server_application(client.slot(), application, sizeof(application)), 0);
    EXPECT_STREQ(application, "OVR Silvanto");
    EXPECT_TRUE(listed(&client.connection()));
    EXPECT_EQ(SmSelectInitialized, 1);
    int comm = -1;
    EXPECT_EQ(spch_query_comm_handle(client.slot(), &comm), 0);
    EXPECT_EQ(comm, record->notify_read_socket);
    EXPECT_GE(comm, 0);
    // Later requests carry the handle; the harness answers them.
    EXPECT_EQ(client.echo(SM_SET, 4711), 4711);
}

// Every wait for a reply is bounded: with no user time-out set (-1, as
// every client starts), an engine that stops answering ends the wait at
// the caller's time-out, and the connection is whole afterwards.
TEST_F(AttachTest, AnEngineThatStopsAnsweringEndsTheWaitAtTheCallersTimeOut)
{
    EngineProcess engine({"--silent"});
    ASSERT_TRUE(engine.ok());
    Connection client(7);
    ASSERT_EQ(client.attach(engine.address()), 0);
    user_timeout = -1;
    auto start = std::chrono::steady_clock::now();
    _SPCH_MSG* reply = reinterpret_cast<_SPCH_MSG*>(1);
    _SPCH_CONN_INFO* record = client.record();
    _SPCH_MSG* message = make_spch_msg_with_data_area(0);
    build_spch_msg_hdr(message, record, SM_SET, SPCH_MSG_DATA_START, 1);
    EXPECT_EQ(check_synch_reply(spch_put_msg(record, message, -1), record, &reply, 1),
              SM_RC_ENOMSG);
    EXPECT_EQ(reply, nullptr);
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(waited, 0.9);
    EXPECT_LT(waited, 5.0);
    EXPECT_EQ(client.end(1), 0);
}

TEST_F(AttachTest, AnyOtherAnswerReleasesTheSlot)
{
    struct Case {
        std::vector<std::string> options;
        int expected;
    };
    int port = -1;
    int listener = spch_socket_create(&port);
    ASSERT_GE(listener, 0);
    spch_socket_close(listener);  // nobody listens on the port
    for (const Case& c : {Case{{"--refuse"}, SM_RC_ENOSERVER},
                          Case{{"--wrong-reply"}, SM_RC_ENOSERVER}, Case{{}, SM_RC_ENOACCEPT}}) {
        SCOPED_TRACE(c.options.empty() ? "no listener" : c.options[0]);
        std::unique_ptr<EngineProcess> engine;
        std::string address = std::to_string(port) + "@localhost";
        if (!c.options.empty()) {
            engine.reset(new EngineProcess(c.options));
            ASSERT_TRUE(engine->ok());
            address = engine->address();
        }
        int before = usedSlots();
        Connection client(8);
        EXPECT_EQ(client.attach(address), c.expected);
        EXPECT_EQ(client.slot(), -1);
        EXPECT_EQ(usedSlots(), before);
        EXPECT_FALSE(listed(&client.connection()));
    }
}

// With every connection slot of the process taken, an attach is refused
// with -3 before it connects, and leaves nothing behind; a slot given back
// is found by the next one.
TEST_F(AttachTest, AnAttachWithEverySlotTakenIsRefusedAndLeavesNothing)
{
    EngineProcess engine;
    ASSERT_TRUE(engine.ok());
    std::vector<int> taken;
    for (int slot; (slot = spch_init_connect("filler")) >= 0;)
        taken.push_back(slot);
    ASSERT_EQ(usedSlots(), SPCH_MAX_CONNECTIONS);
    int descriptors = kado_test::open_descriptors();
    {
        Connection client(10);
        EXPECT_EQ(client.attach(engine.address()), SM_RC_ENOCONN);
        EXPECT_EQ(client.slot(), -1);
        EXPECT_FALSE(listed(&client.connection()));
        EXPECT_EQ(kado_test::open_descriptors(), descriptors);
    }
    spch_term_connect(taken.back(), 0);
    taken.pop_back();
    {
        Connection client(11);
        EXPECT_EQ(client.attach(engine.address()), 0);
        EXPECT_EQ(client.end(1), 0);
    }
    for (int slot : taken)
        spch_term_connect(slot, 0);
}

// An attach that runs out of descriptors at any step of its set-up (the
// request socket, the notification pair, the receiving thread and its
// control connection) fails, and leaves no slot, no listed connection and
// no descriptor behind; with enough of them the same attach succeeds.
TEST_F(AttachTest, AnAttachThatRunsOutOfDescriptorsLeavesNothingBehind)
{
    EngineProcess engine;
    ASSERT_TRUE(engine.ok());
    {
        // Whatever the library opens once for good is open before counting.
        Connection warm(9);
        ASSERT_EQ(warm.attach(engine.address()), 0);
        EXPECT_EQ(warm.end(1), 0);
    }
    bool attached = false;
    for (int more = 0; more < 16 && !attached; ++more) {
        SCOPED_TRACE("descriptors: " + std::to_string(more));
        // The receiving thread starts within the attach.
        SmTermSelect();
        int before = kado_test::open_descriptors();
        int slots = usedSlots();
        Connection client(9);
        int rc = 0;
        {
            kado_test::DescriptorBudget budget(more);
            ASSERT_TRUE(budget.set());
            rc = client.attach(engine.address());
        }
        if (rc == 0) {
            attached = true;
            EXPECT_EQ(client.end(1), 0);
            continue;
        }
        EXPECT_EQ(rc, SM_RC_ENOACCEPT);
        EXPECT_EQ(client.slot(), -1);
        EXPECT_EQ(usedSlots(), slots);
        EXPECT_FALSE(listed(&client.connection()));
        EXPECT_EQ(SmSelectInitialized, 0);
        EXPECT_EQ(kado_test::open_descriptors(), before);
    }
    EXPECT_TRUE(attached);
}

TEST_F(AttachTest, ClientMessageCarriesNameApplicationVersionAndRunDirectory)
{
    kado_test::TempDir dir;
    std::string dump = dir.file("received.bin");
    EngineProcess engine({"--dump", dump});
    ASSERT_TRUE(engine.ok());
    Connection client(42);
    ASSERT_EQ(client.attach(engine.address()), 0);
    ASSERT_EQ(client.end(0), 0);
    engine.stop();
    std::string received = kado_test::read_file(dump);
    ASSERT_GE(received.size(), 8u);
    std::string first = received.substr(0, static_cast<size_t>(reply_test::field(received, 4)));
    char name[32];
    std::snprintf(name, sizeof(name), "%8.8x.%d", static_cast<unsigned>(getpid()), 42);
    auto item = [](int offset) { return "string:" + std::to_string(offset); };
    std::string decoded =
        reply_test::decode(first, item(SmClient::HOST) + " " + item(SmClient::APP) + " " +
                                      item(SmClient::API) + " " + item(SmClient::SPCH_RUN));
    EXPECT_TRUE(kado_test::contains(decoded, "type=" + std::to_string(SM_CLIENT) + "\n"))
        << decoded;
    EXPECT_TRUE(kado_test::contains(decoded, "synch=1\n")) << decoded;
    EXPECT_TRUE(kado_test::contains(decoded, "appid=" + std::to_string(0x5150) + "\n"));
    EXPECT_TRUE(kado_test::contains(decoded, item(SmClient::HOST) + "=" + name + "\n")) << decoded;
    EXPECT_TRUE(kado_test::contains(decoded, item(SmClient::APP) + "=" + kApplication + "\n"));
    EXPECT_TRUE(kado_test::contains(decoded, item(SmClient::API) + "=10.0\n"));
    EXPECT_TRUE(
        kado_test::contains(decoded, item(SmClient::SPCH_RUN) + "=" + kRunDirectory + "\n"));
    EXPECT_EQ(reply_test::field(first, SmClient::SERVICES), kServices);
}

// ---- The receiving thread.

using ReceivingThreadTest = ClientSideTest;

TEST_F(ReceivingThreadTest, SavedRepliesKeepTheLimitAndReleaseTheOldest)
{
    EngineProcess engine;
    ASSERT_TRUE(engine.ok());
    setenv("SM_NUM_SAVED_MESSAGES", "2", 1);
    Connection client(1);
    int attached = client.attach(engine.address());
    unsetenv("SM_NUM_SAVED_MESSAGES");
    ASSERT_EQ(attached, 0);
    _SPCH_CONN_INFO* record = client.record();
    EXPECT_EQ(record->saved_limit, 2);

    _SPCH_MSG* first = nullptr;
    ASSERT_EQ(client.request(SM_SET, 1, &first), 0);
    SmIncrementRefCount(first);  // the test's own hold on it
    for (int32_t tag = 2; tag <= 4; ++tag) {
        _SPCH_MSG* reply = nullptr;
        ASSERT_EQ(client.request(SM_SET, tag, &reply), 0);
        EXPECT_EQ(spch_body_int32(reply, SmSet::VALUE), tag);
        // The attach reply was the first reply of the connection.
        EXPECT_EQ(record->saved_count, tag < 2 ? tag : 2);
        // Until the fourth request's reply the connection still holds the
        // first request's.
        EXPECT_EQ(first->refcount, tag < 4 ? 2 : 1) << tag;
    }
    std::vector<int32_t> saved;
    for (_SPCH_MSG* message : record->saved_replies->messages)
        saved.push_back(spch_body_int32(message, SmSet::VALUE));
    EXPECT_EQ(saved, (std::vector<int32_t>{3, 2}));
    EXPECT_EQ(spch_body_int32(record->current_reply, SmSet::VALUE), 4);
    SmDecrementRefCount(first);
}

TEST_F(ReceivingThreadTest, NotificationsArriveInOrderBetweenReplies)
{
    EngineProcess engine;
    ASSERT_TRUE(engine.ok());
    Connection client(1);
    ASSERT_EQ(client.attach(engine.address()), 0);
    // Notifications before and after each reply (hundreds: before).
    int expected = 0;
    for (int32_t tag : {3, 201, 200, 0, 102}) {
        EXPECT_EQ(client.echo(SM_EVENT_NOTIFY, tag), tag);
        expected += tag / 100 + tag % 100;
    }
    EXPECT_EQ(client.echo(SM_SET, 99), 99);
    std::vector<int32_t> numbers;
    for (int i = 0; i < expected; ++i) {
        _SPCH_MSG* message = nullptr;
        ASSERT_EQ(spch_get_async_msg(client.slot(), &message, 10000), 0) << i;
        EXPECT_EQ(message->type, SM_UTTERANCE_COMPLETED);
        numbers.push_back(spch_body_int32(message, SmUtteranceCompleted::UTTNO));
        EXPECT_EQ(message->refcount, 1);
        SmDecrementRefCount(message);
    }
    for (int i = 0; i < expected; ++i)
        EXPECT_EQ(numbers[static_cast<size_t>(i)], i + 1);
    _SPCH_MSG* none = nullptr;
    EXPECT_EQ(spch_get_async_msg(client.slot(), &none, 0), SM_RC_ENOMSG);
    EXPECT_EQ(none, nullptr);
    EXPECT_TRUE(client.record()->async_queue->messages.empty());
}

// A write bound of `ms` for one case, the one before restored after.
class WriteBound {
public:
    explicit WriteBound(int ms) : saved_(spch_socket_timeouts())
    {
        SpchSocketTimeouts tight = saved_;
        tight.write_ms = ms;
        spch_set_socket_timeouts(tight);
    }
    ~WriteBound() { spch_set_socket_timeouts(saved_); }
    WriteBound(const WriteBound&) = delete;
    WriteBound& operator=(const WriteBound&) = delete;

private:
    SpchSocketTimeouts saved_;
};

// An application that reads none of its notifications fills its own
// notification pair; the records that find no room are dropped whole, so
// what it reads later is still one whole record per message, in the order
// of arrival, and a second connection's notifications keep arriving.
TEST_F(ReceivingThreadTest, UnreadNotificationsCostOnlyTheirOwnRecords)
{
    WriteBound bound(2);
    EngineProcess engine;
    ASSERT_TRUE(engine.ok());
    Connection stalled(1);
    Connection reader(2);
    ASSERT_EQ(stalled.attach(engine.address()), 0);
    ASSERT_EQ(reader.attach(engine.address()), 0);
    const int small = 4096;
    setsockopt(stalled.record()->notify_write_socket, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    setsockopt(stalled.record()->notify_read_socket, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    const int sent = 1000;
    EXPECT_EQ(stalled.echo(SM_EVENT_NOTIFY, sent * 100), sent * 100);

    EXPECT_EQ(reader.echo(SM_EVENT_NOTIFY, 1), 1);
    _SPCH_MSG* message = nullptr;
    ASSERT_EQ(spch_get_async_msg(reader.slot(), &message, 10000), 0);
    EXPECT_EQ(message->type, SM_UTTERANCE_COMPLETED);
    EXPECT_EQ(spch_body_int32(message, SmUtteranceCompleted::UTTNO), sent + 1);
    SmDecrementRefCount(message);

    std::vector<int32_t> numbers;
    for (;;) {
        message = nullptr;
        int rc = spch_get_async_msg(stalled.slot(), &message, 0);
        if (rc == SM_RC_ENOMSG) break;
        ASSERT_EQ(rc, 0) << numbers.size();
        ASSERT_NE(message, nullptr);
        EXPECT_EQ(message->type, SM_UTTERANCE_COMPLETED);
        numbers.push_back(spch_body_int32(message, SmUtteranceCompleted::UTTNO));
        SmDecrementRefCount(message);
    }
    ASSERT_FALSE(numbers.empty());
    EXPECT_LT(numbers.size(), static_cast<size_t>(sent)) << "none was lost";
    EXPECT_EQ(numbers.front(), 1);
    for (size_t i = 1; i < numbers.size(); ++i) {
        EXPECT_GT(numbers[i], numbers[i - 1]) << i;
        EXPECT_LE(numbers[i], sent) << i;
    }
}

TEST_F(ReceivingThreadTest, EngineClosingGivesOneLostConnectionMessage)
{
    EngineProcess engine;
    ASSERT_TRUE(engine.ok());
    Connection client(1, 0x77);
    ASSERT_EQ(client.attach(engine.address()), 0);
    // The engine drops the client instead of answering.
    _SPCH_MSG* lost = nullptr;
    ASSERT_EQ(client.request(SM_MIC_OFF, 0, &lost), 0);
    ASSERT_NE(lost, nullptr);
    EXPECT_EQ(lost->type, SM_REPORT_ENGINE_ERROR);
    EXPECT_EQ(lost->length, SPCH_MSG_DATA_START);
    EXPECT_EQ(lost->rc, SM_RC_ENOCONN);  // the read's failure: the peer closed
    EXPECT_EQ(lost->synch, 0);
    EXPECT_EQ(lost->appid, 0x77);
    EXPECT_EQ(spch_body_int32(lost, SmReportEngineError::MIC_STATE), 1);
    EXPECT_EQ(spch_body_int32(lost, SmReportEngineError::SEVERITY), 3);
    // Queued, current and handed out: one reference each.
    EXPECT_EQ(lost->refcount, 3);
    _SPCH_MSG* queued = nullptr;
    ASSERT_EQ(spch_get_async_msg(client.slot(), &queued, 10000), 0);
    EXPECT_EQ(queued, lost);
    SmDecrementRefCount(queued);
    EXPECT_EQ(lost->refcount, 2);
    EXPECT_EQ(spch_get_async_msg(client.slot(), &queued, 0), SM_RC_ENOMSG);
    // The connection is closed: a request fails at once.
    EXPECT_EQ(client.record()->write_socket, -1);
    _SPCH_MSG* reply = nullptr;
    EXPECT_EQ(client.request(SM_SET, 1, &reply), SM_RC_ENOCONN);
    // Ending it releases the message once (the sanitizer build checks).
    EXPECT_EQ(client.end(1), 0);
}

TEST_F(ReceivingThreadTest, MalformedMessageEndsThatConnectionOnly)
{
    int bad[2];
    int good[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, bad), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, good), 0);
    Connection hostile(1);
    Connection other(2);
    ASSERT_EQ(hostile.open(bad[0]), 0);
    ASSERT_EQ(other.open(good[0]), 0);

    // A request whose reply comes back with a wrong magic.
    _SPCH_MSG* request = engineMessage(SM_SET, 1, 5);
    ASSERT_EQ(spch_put_msg(hostile.record(), request, -1), 0);
    _SPCH_MSG* garbled = engineMessage(SM_SET_REPLY, 1, 5);
    std::string bytes = bytesOf(garbled);
    spch_free_msg(garbled);
    bytes[0] = 'X';
    ASSERT_EQ(write(bad[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    _SPCH_MSG* reply = nullptr;
    ASSERT_EQ(check_synch_reply(0, hostile.record(), &reply, 10), 0);
    EXPECT_EQ(reply->type, SM_REPORT_ENGINE_ERROR);
    EXPECT_EQ(reply->rc, SM_RC_EUNKMSG);

    // The thread still serves the other connection.
    expectServed(other, good[1], 6);
    close(bad[1]);
    close(good[1]);
}

// A request the engine stops taking half-way fails, and the connection
// ends with it: the engine reads the cut request as a closed connection,
// never the next request's bytes as its rest, and the application gets the
// lost-connection message.  The connection beside it is still served.
TEST_F(ReceivingThreadTest, RequestCutAtTheWriteBoundEndsThatConnectionOnly)
{
    std::unique_ptr<WriteBound> bound(new WriteBound(100));
    int stalled[2];
    int good[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, stalled), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, good), 0);
    Connection cut(1, 0x61);
    Connection other(2);
    ASSERT_EQ(cut.open(stalled[0]), 0);
    ASSERT_EQ(other.open(good[0]), 0);

    const int size = 8 * 1024 * 1024;
    _SPCH_MSG* large = make_spch_msg_with_data_area(size);
    ASSERT_NE(large, nullptr);
    build_spch_msg_hdr(large, cut.record(), SM_SET, SPCH_MSG_DATA_START + size, 0);
    EXPECT_EQ(spch_put_msg(cut.record(), large, -1), SM_RC_ENOCONN);
    bound.reset();

    // What reached the engine ends with the connection.
    std::vector<char> drained(64 * 1024);
    long long total = 0;
    for (;;) {
        struct pollfd entry = {stalled[1], POLLIN, 0};
        ASSERT_EQ(poll(&entry, 1, 10000), 1) << "the cut request never ended";
        ssize_t got = read(stalled[1], drained.data(), drained.size());
        ASSERT_GE(got, 0);
        if (got == 0) break;
        total += got;
    }
    EXPECT_GT(total, 0);
    EXPECT_LT(total, SPCH_MSG_DATA_START + size);
    _SPCH_MSG* lost = nullptr;
    ASSERT_EQ(spch_get_async_msg(cut.slot(), &lost, 10000), 0);
    EXPECT_EQ(lost->type, SM_REPORT_ENGINE_ERROR);
    EXPECT_EQ(lost->appid, 0x61);
    SmDecrementRefCount(lost);
    EXPECT_EQ(spch_put_msg(cut.record(), engineMessage(SM_SET, 1, 7), -1), SM_RC_ENOCONN);

    expectServed(other, good[1], 6);
    close(stalled[1]);
    close(good[1]);
}

// A reply that the engine breaks off, or whose first words no message can
// have, ends the wait for it at once with the connection's lost-connection
// message (not at the caller's time-out or the message's bound), whose code
// is the read's failure; the connection beside it is still served, and the
// broken one ends cleanly.
TEST_F(ReceivingThreadTest, BrokenReplyEndsTheWaitAtOnceAndSparesTheOtherConnection)
{
    _SPCH_MSG* model = engineMessage(SM_SET_REPLY, 1, 5);
    const std::string whole = bytesOf(model) + std::string(84, 'x');
    spch_free_msg(model);
    auto withLength = [&whole](int32_t length) {
        std::string bytes = whole;
        std::memcpy(&bytes[4], &length, 4);
        return bytes;
    };
    struct Case {
        const char* what;
        std::string bytes;  // sent before the engine closes
        int rc;
    };
    const Case cases[] = {
        {"the header broken off", withLength(200).substr(0, 6), SM_RC_ENOCONN},
        {"the body broken off", withLength(200).substr(0, 150), SM_RC_ENOCONN},
        {"a wrong magic", "Lx81" + withLength(200).substr(4), SM_RC_EUNKMSG},
        {"a length below the header", withLength(SPCH_MSG_DATA_START - 1), SM_RC_EMSGSIZE},
        {"a length past the largest message", withLength(SPCH_MSG_MAX_LENGTH + 1), SM_RC_EMSGSIZE},
        {"a negative length", withLength(-200), SM_RC_EMSGSIZE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int broken[2];
        int good[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, broken), 0);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, good), 0);
        Connection hostile(1);
        Connection other(2);
        ASSERT_EQ(hostile.open(broken[0]), 0);
        ASSERT_EQ(other.open(good[0]), 0);

        ASSERT_EQ(spch_put_msg(hostile.record(), engineMessage(SM_SET, 1, 5), -1), 0);
        // The engine takes the request (a socket closed with bytes unread
        // would be reset instead).
        char request[SPCH_MSG_DATA_START];
        ASSERT_EQ(read(broken[1], request, sizeof(request)), SPCH_MSG_DATA_START);
        auto begin = std::chrono::steady_clock::now();
        ASSERT_EQ(write(broken[1], c.bytes.data(), c.bytes.size()),
                  static_cast<ssize_t>(c.bytes.size()));
        close(broken[1]);
        _SPCH_MSG* reply = nullptr;
        ASSERT_EQ(check_synch_reply(0, hostile.record(), &reply, 20), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
        ASSERT_NE(reply, nullptr);
        EXPECT_EQ(reply->type, SM_REPORT_ENGINE_ERROR);
        EXPECT_EQ(reply->rc, c.rc);
        EXPECT_EQ(reply->length, SPCH_MSG_DATA_START);
        EXPECT_EQ(hostile.record()->write_socket, -1);

        expectServed(other, good[1], 6);
        EXPECT_EQ(hostile.end(1), 0);
        EXPECT_EQ(other.end(0), 0);
        close(good[1]);
    }
}

// An engine that sends part of a reply and goes quiet, or sends it a few
// bytes at a time, holds up no other connection of the process: the reply
// of the connection beside it comes at once.  The quiet one's wait ends
// with its lost-connection message once the read bound has passed; the
// slow one's reply comes whole.
TEST_F(ReceivingThreadTest, AReplyHeldBackHoldsUpNoOtherConnection)
{
    SpchSocketTimeouts saved = spch_socket_timeouts();
    SpchSocketTimeouts bounds = saved;
    bounds.read_ms = 3000;
    spch_set_socket_timeouts(bounds);
    _SPCH_MSG* model = engineMessage(SM_SET_REPLY, 1, 5);
    const std::string whole = bytesOf(model);
    spch_free_msg(model);
    struct Case {
        const char* what;
        size_t sent;   // bytes sent at once
        bool trickle;  // the rest follows 4 bytes every 100 ms
    };
    const Case cases[] = {
        {"the magic", 4, false},
        {"the header and part of the body", 60, false},
        {"the magic, then the rest 4 bytes at a time", 4, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int held[2];
        int good[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, held), 0);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, good), 0);
        Connection slow(1);
        Connection other(2);
        ASSERT_EQ(slow.open(held[0]), 0);
        ASSERT_EQ(other.open(good[0]), 0);

        ASSERT_EQ(spch_put_msg(slow.record(), engineMessage(SM_SET, 1, 5), -1), 0);
        char request[SPCH_MSG_DATA_START];
        ASSERT_EQ(read(held[1], request, sizeof(request)), SPCH_MSG_DATA_START);
        ASSERT_EQ(write(held[1], whole.data(), c.sent), static_cast<ssize_t>(c.sent));
        std::thread trickler;
        if (c.trickle) {
            trickler = std::thread([&] {
                for (size_t at = c.sent; at < whole.size(); at += 4) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    size_t n = std::min<size_t>(4, whole.size() - at);
                    if (write(held[1], whole.data() + at, n) != static_cast<ssize_t>(n)) return;
                }
            });
        }
        // Let the thread meet the part that came.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));

        // A connection opened and ended meanwhile does not wait for it.
        auto begin = std::chrono::steady_clock::now();
        {
            int third[2];
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, third), 0);
            Connection opened(3);
            ASSERT_EQ(opened.open(third[0]), 0);
            EXPECT_EQ(opened.end(0), 0);
            close(third[1]);
        }
        EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(1500));

        begin = std::chrono::steady_clock::now();
        expectServed(other, good[1], 6);
        EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(1500));

        _SPCH_MSG* reply = nullptr;
        ASSERT_EQ(check_synch_reply(0, slow.record(), &reply, 20), 0);
        ASSERT_NE(reply, nullptr);
        if (c.trickle) {
            EXPECT_EQ(reply->type, SM_SET_REPLY);
            EXPECT_EQ(spch_body_int32(reply, SmSet::VALUE), 5);
            EXPECT_NE(slow.record()->write_socket, -1);
        } else {
            EXPECT_EQ(reply->type, SM_REPORT_ENGINE_ERROR);
            EXPECT_LT(reply->rc, 0);
            EXPECT_EQ(slow.record()->write_socket, -1);
        }
        if (trickler.joinable()) trickler.join();
        EXPECT_EQ(slow.end(0), 0);
        EXPECT_EQ(other.end(0), 0);
        close(held[1]);
        close(good[1]);
    }
    spch_set_socket_timeouts(saved);
}

// A connection whose application owns the messages it receives counts no
// reference of them: what it handed out (the current reply, a notification,
// the lost-connection message, which is both) is the application's, and
// ending the connection leaves each as the application holds it.
TEST_F(ReceivingThreadTest, EndingAConnectionLeavesTheApplicationsMessagesAsItHoldsThem)
{
    int engine[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, engine), 0);
    Connection client(1);
    client.connection().app_owns_messages = 1;
    ASSERT_EQ(client.open(engine[0]), 0);
    ASSERT_EQ(spch_put_msg(client.record(), engineMessage(SM_SET, 1, 5), -1), 0);
    ASSERT_TRUE(sendTo(engine[1], engineMessage(SM_UTTERANCE_COMPLETED, 0, 1)));
    ASSERT_TRUE(sendTo(engine[1], engineMessage(SM_SET_REPLY, 1, 5)));
    _SPCH_MSG* reply = nullptr;
    ASSERT_EQ(check_synch_reply(0, client.record(), &reply, 10), 0);
    ASSERT_EQ(reply->type, SM_SET_REPLY);
    _SPCH_MSG* note = nullptr;
    ASSERT_EQ(spch_get_async_msg(client.slot(), &note, 10000), 0);
    ASSERT_EQ(note->type, SM_UTTERANCE_COMPLETED);
    EXPECT_EQ(reply->refcount, 0);
    EXPECT_EQ(note->refcount, 0);
    // The application keeps them with counts of its own.
    reply->refcount = 2;
    note->refcount = 2;
    EXPECT_EQ(client.end(0), 0);
    EXPECT_EQ(reply->refcount, 2);
    EXPECT_EQ(note->refcount, 2);
    spch_free_msg(reply);
    spch_free_msg(note);
    close(engine[1]);

    // The engine closes: the lost-connection message is queued and current.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, engine), 0);
    Connection lost(2);
    lost.connection().app_owns_messages = 1;
    ASSERT_EQ(lost.open(engine[0]), 0);
    close(engine[1]);
    _SPCH_MSG* report = nullptr;
    ASSERT_EQ(spch_get_async_msg(lost.slot(), &report, 10000), 0);
    ASSERT_EQ(report->type, SM_REPORT_ENGINE_ERROR);
    EXPECT_EQ(report->refcount, 0);
    report->refcount = 2;
    EXPECT_EQ(lost.end(0), 0);
    EXPECT_EQ(report->refcount, 2);
    spch_free_msg(report);
}

// Connections of one process side by side: one that ends, with a
// notification still queued, takes nothing of the other's (its reply, its
// notification), and a connection opened in its place, on its slot and
// likely its socket's number, is served as its own.
TEST_F(ReceivingThreadTest, AConnectionThatEndsLeavesNothingToTheOnesBesideIt)
{
    int first[2], second[2], third[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, first), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, second), 0);
    auto going = std::make_unique<Connection>(1, 0x11);
    Connection staying(2, 0x22);
    ASSERT_EQ(going->open(first[0]), 0);
    ASSERT_EQ(staying.open(second[0]), 0);
    const int going_slot = going->slot();

    // Each connection has a notification queued and the staying one waits
    // for a reply when the other ends.
    ASSERT_TRUE(sendTo(first[1], engineMessage(SM_UTTERANCE_COMPLETED, 0, 1)));
    ASSERT_TRUE(sendTo(second[1], engineMessage(SM_UTTERANCE_COMPLETED, 0, 2)));
    ASSERT_EQ(spch_put_msg(staying.record(), engineMessage(SM_SET, 1, 7), -1), 0);
    // Both notifications are queued once both are announced.
    for (Connection* connection : {going.get(), &staying}) {
        struct pollfd announced = {connection->record()->notify_read_socket, POLLIN, 0};
        ASSERT_EQ(poll(&announced, 1, 10000), 1);
    }
    EXPECT_EQ(going->end(0), 0);
    going.reset();
    close(first[1]);

    ASSERT_TRUE(sendTo(second[1], engineMessage(SM_SET_REPLY, 1, 7)));
    _SPCH_MSG* reply = nullptr;
    ASSERT_EQ(check_synch_reply(0, staying.record(), &reply, 10), 0);
    EXPECT_EQ(reply->type, SM_SET_REPLY);
    EXPECT_EQ(spch_body_int32(reply, SmSet::VALUE), 7);
    _SPCH_MSG* note = nullptr;
    ASSERT_EQ(spch_get_async_msg(staying.slot(), &note, 10000), 0);
    EXPECT_EQ(note->type, SM_UTTERANCE_COMPLETED);
    EXPECT_EQ(spch_body_int32(note, SmSet::VALUE), 2);
    SmDecrementRefCount(note);
    EXPECT_EQ(spch_get_async_msg(staying.slot(), &note, 0), SM_RC_ENOMSG);

    // A new connection in the place of the one that went.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, third), 0);
    Connection newcomer(3, 0x33);
    ASSERT_EQ(newcomer.open(third[0]), 0);
    EXPECT_EQ(newcomer.slot(), going_slot);
    EXPECT_EQ(spch_get_async_msg(newcomer.slot(), &note, 0), SM_RC_ENOMSG);
    ASSERT_EQ(spch_put_msg(newcomer.record(), engineMessage(SM_SET, 1, 8), -1), 0);
    ASSERT_TRUE(sendTo(third[1], engineMessage(SM_SET_REPLY, 1, 8)));
    ASSERT_EQ(check_synch_reply(0, newcomer.record(), &reply, 10), 0);
    EXPECT_EQ(spch_body_int32(reply, SmSet::VALUE), 8);
    ASSERT_EQ(spch_put_msg(staying.record(), engineMessage(SM_SET, 1, 9), -1), 0);
    ASSERT_TRUE(sendTo(second[1], engineMessage(SM_SET_REPLY, 1, 9)));
    ASSERT_EQ(check_synch_reply(0, staying.record(), &reply, 10), 0);
    EXPECT_EQ(spch_body_int32(reply, SmSet::VALUE), 9);
    close(second[1]);
    close(third[1]);
}

TEST_F(ReceivingThreadTest, DetachSendsClientDetachAndEndsAtTheClose)
{
    kado_test::TempDir dir;
    std::string dump = dir.file("received.bin");
    EngineProcess engine({"--dump", dump});
    ASSERT_TRUE(engine.ok());
    Connection client(1, 0x66);
    ASSERT_EQ(client.attach(engine.address()), 0);
    int32_t handle = client.record()->handle;
    sm_connection* connection = &client.connection();
    auto begin = std::chrono::steady_clock::now();
    ASSERT_EQ(client.end(1), 0);
    // The engine's close ended the wait, not its bound of 10 seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
    EXPECT_FALSE(listed(connection));
    engine.stop();

    std::string received = kado_test::read_file(dump);
    std::string last;
    for (size_t at = 0; at + 8 <= received.size();) {
        size_t length = static_cast<size_t>(reply_test::field(received, at + 4));
        ASSERT_GE(length, static_cast<size_t>(SPCH_MSG_DATA_START));
        last = received.substr(at, length);
        at += length;
    }
    ASSERT_EQ(last.size(), static_cast<size_t>(SPCH_MSG_DATA_START));
    const _SPCH_MSG* detach = reinterpret_cast<const _SPCH_MSG*>(last.data());
    EXPECT_EQ(detach->type, SM_CLIENT_DETACH);
    EXPECT_EQ(detach->synch, 1);
    EXPECT_EQ(detach->appid, 0x66);
    EXPECT_EQ(detach->handle, handle);
    EXPECT_EQ(detach->language[0], '\0');
}

TEST_F(ReceivingThreadTest, TermSelectEndsTheThreadAndAttachStartsItAgain)
{
    EngineProcess engine;
    ASSERT_TRUE(engine.ok());
    Connection first(1);
    ASSERT_EQ(first.attach(engine.address()), 0);
    EXPECT_EQ(SmSelectInitialized, 1);
    EXPECT_EQ(SmTermSelect(), 0);
    EXPECT_EQ(SmSelectInitialized, 0);
    EXPECT_EQ(SmSelectSock, -1);
    EXPECT_EQ(SmTermSelect(), 0);  // nothing left to end
    Connection second(2);
    ASSERT_EQ(second.attach(engine.address()), 0);
    EXPECT_EQ(SmSelectInitialized, 1);
    // The new thread serves both connections.
    EXPECT_EQ(first.echo(SM_SET, 11), 11);
    EXPECT_EQ(second.echo(SM_SET, 12), 12);
}

TEST_F(ReceivingThreadTest, ConnectionsToTwoEnginesShareTheThread)
{
    EngineProcess one;
    EngineProcess two;
    ASSERT_TRUE(one.ok() && two.ok());
    Connection a(1);
    Connection b(2);
    Connection c(3);
    ASSERT_EQ(a.attach(one.address()), 0);
    pthread_t thread = SmSelectThreadHandle;
    ASSERT_EQ(b.attach(two.address()), 0);
    ASSERT_EQ(c.attach(one.address()), 0);
    EXPECT_TRUE(pthread_equal(thread, SmSelectThreadHandle));
    // Each engine numbers its own clients.
    EXPECT_EQ(a.record()->handle, 1);
    EXPECT_EQ(b.record()->handle, 1);
    EXPECT_EQ(c.record()->handle, 2);
    for (int32_t round = 0; round < 3; ++round) {
        EXPECT_EQ(a.echo(SM_SET, 100 + round), 100 + round);
        EXPECT_EQ(b.echo(SM_QUERY, 200 + round), 200 + round);
        EXPECT_EQ(c.echo(SM_SET, 300 + round), 300 + round);
    }
}

// ---- The autostart segment.

class AutostartTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        run_ = dir_.path();
        file_ = dir_.file(SPCH_AUTOSTART_FILE);
        kado_test::write_file(file_, "");
        key_t key = ftok(file_.c_str(), SPCH_AUTOSTART_PROJECT);
        ASSERT_NE(key, -1);
        key_ = (key & 0xFFFFFF) | SPCH_AUTOSTART_KEY_BASE;
    }
    void TearDown() override
    {
        if (segment_ >= 0) shmctl(segment_, IPC_RMID, nullptr);
    }
    // The engine's segment with its port and run directory; false when the
    // machine refuses System V shared memory.
    bool publish(int32_t port, const std::string& run)
    {
        segment_ = shmget(key_, SPCH_AUTOSTART_SIZE, IPC_CREAT | IPC_EXCL | 0660);
        if (segment_ < 0 && errno == EEXIST) {
            shmctl(shmget(key_, 0, 0), IPC_RMID, nullptr);
            segment_ = shmget(key_, SPCH_AUTOSTART_SIZE, IPC_CREAT | IPC_EXCL | 0660);
        }
        if (segment_ < 0) return false;
        char* bytes = static_cast<char*>(shmat(segment_, nullptr, 0));
        if (bytes == reinterpret_cast<char*>(-1)) return false;
        std::memcpy(bytes + SPCH_AUTOSTART_PORT, &port, sizeof(port));
        std::snprintf(bytes + SPCH_AUTOSTART_RUN, SPCH_AUTOSTART_SIZE - SPCH_AUTOSTART_RUN, "%s",
                      run.c_str());
        shmdt(bytes);
        return true;
    }
    kado_test::TempDir dir_;
    std::string run_;
    std::string file_;
    key_t key_ = -1;
    int segment_ = -1;
};

TEST_F(AutostartTest, SegmentOfTheRunDirectoryGivesTheEngineAddress)
{
    sm_connection connection{};
    std::strcpy(connection.address, "unchanged");
    EXPECT_EQ(spch_query_engine(&connection, run_.c_str()), SM_RC_ENOCONN);  // no segment
    EXPECT_STREQ(connection.address, "unchanged");
    if (!publish(7123, run_)) GTEST_SKIP() << "System V shared memory refused: " << errno;
    EXPECT_EQ(spch_query_engine(&connection, run_.c_str()), 0);
    EXPECT_STREQ(connection.address, "7123@localhost");
    // The file is made anew, the key stays.
    EXPECT_EQ(kado_test::read_file(file_), "");
}

TEST_F(AutostartTest, SegmentOfAnotherRunDirectoryIsRefused)
{
    if (!publish(7124, run_ + "/other")) GTEST_SKIP() << "System V shared memory refused";
    sm_connection connection{};
    std::strcpy(connection.address, "unchanged");
    EXPECT_EQ(spch_query_engine(&connection, run_.c_str()), SM_RC_ENOCONN);
    EXPECT_STREQ(connection.address, "unchanged");
    EXPECT_EQ(spch_query_engine(&connection, (run_ + "/missing").c_str()), SM_RC_ENOCONN);
}

// A pipe in place of the file is refused at once: the search does not wait
// for a reader of it.
TEST_F(AutostartTest, APipeInPlaceOfTheFileIsRefused)
{
    ASSERT_EQ(unlink(file_.c_str()), 0);
    ASSERT_EQ(mkfifo(file_.c_str(), 0600), 0);
    std::promise<int> result;
    std::future<int> answered = result.get_future();
    sm_connection connection{};
    std::strcpy(connection.address, "unchanged");
    std::thread asking([&] { result.set_value(spch_query_engine(&connection, run_.c_str())); });
    bool in_time = answered.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (!in_time) {
        // Lets the stuck search go before the test fails.
        int reader = open(file_.c_str(), O_RDONLY | O_NONBLOCK);
        if (reader >= 0) close(reader);
    }
    asking.join();
    ASSERT_TRUE(in_time) << "the search waited on the pipe";
    EXPECT_EQ(answered.get(), SM_RC_ENOCONN);
    EXPECT_STREQ(connection.address, "unchanged");
}

// ---- The default user.

class DefaultUserTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* home = std::getenv("HOME");
        home_ = home ? home : "";
        had_home_ = home != nullptr;
        setenv("HOME", dir_.path().c_str(), 1);
        file_ = dir_.file("client.dfl");
        sysvset(SPCH_DUF, file_.c_str());
    }
    void TearDown() override
    {
        sysvend();
        if (had_home_)
            setenv("HOME", home_.c_str(), 1);
        else
            unsetenv("HOME");
    }
    std::string query(int* rc)
    {
        char buffer[SPCH_DEFAULT_USER_SIZE + 1];
        std::memset(buffer, 'x', sizeof(buffer));
        *rc = spch_query_default_user(buffer);
        return buffer;
    }
    // The names in the directory of the file, in order.
    std::vector<std::string> entries()
    {
        std::vector<std::string> names;
        if (DIR* dir = opendir(dir_.path().c_str())) {
            while (struct dirent* entry = readdir(dir)) {
                std::string name = entry->d_name;
                if (name != "." && name != "..") names.push_back(name);
            }
            closedir(dir);
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    kado_test::TempDir dir_;
    std::string file_;
    std::string home_;
    bool had_home_ = false;
};

TEST_F(DefaultUserTest, FileContentGivesTheName)
{
    struct Case {
        const char* content;
        const char* name;
        int rc;
    };
    for (const Case& c : {Case{"name\n", "name", 0}, Case{"name", "name", 0},
                          Case{"name\r\n", "name", 0}, Case{"", "", SM_RC_SERVER_FILE_READ_ERROR},
                          Case{"\n", "", SM_RC_SERVER_FILE_READ_ERROR}}) {
        SCOPED_TRACE(c.content);
        kado_test::write_file(file_, c.content);
        int rc = -1;
        EXPECT_EQ(query(&rc), c.name);
        EXPECT_EQ(rc, c.rc);
    }
    // At most 128 bytes are read.
    kado_test::write_file(file_, std::string(200, 'u'));
    int rc = -1;
    EXPECT_EQ(query(&rc), std::string(SPCH_DEFAULT_USER_SIZE, 'u'));
    EXPECT_EQ(rc, 0);
    // A name at, one below and one above the longest, with either line end:
    // the line end is never part of the name, nor is half of it.
    for (int length :
         {SPCH_DEFAULT_USER_SIZE - 1, SPCH_DEFAULT_USER_SIZE, SPCH_DEFAULT_USER_SIZE + 1}) {
        for (const char* end : {"\n", "\r\n"}) {
            SCOPED_TRACE(std::to_string(length) + (end[0] == '\r' ? " CRLF" : " LF"));
            kado_test::write_file(file_, std::string(static_cast<size_t>(length), 'u') + end);
            rc = -1;
            EXPECT_EQ(
                query(&rc),
                std::string(static_cast<size_t>(std::min(length, SPCH_DEFAULT_USER_SIZE)), 'u'));
            EXPECT_EQ(rc, 0);
        }
    }
}

TEST_F(DefaultUserTest, SetThenQueryGivesTheNameBack)
{
    kado_test::write_file(file_, "kept\n");
    EXPECT_EQ(spch_set_default_user(""), 0);
    EXPECT_EQ(kado_test::read_file(file_), "kept\n");
    EXPECT_EQ(spch_set_default_user("dora"), 0);
    EXPECT_EQ(kado_test::read_file(file_), "dora");
    int rc = -1;
    EXPECT_EQ(query(&rc), "dora");
    EXPECT_EQ(rc, 0);
    sysvset(SPCH_DUF, dir_.file("missing/client.dfl").c_str());
    EXPECT_EQ(spch_set_default_user("dora"), SM_RC_SERVER_FILE_OPEN_ERROR);
}

// A name that cannot be written whole (here: past the file-size limit)
// leaves the name before it in the file, and the failure is reported.
TEST_F(DefaultUserTest, AFailedWriteKeepsTheNameBefore)
{
    kado_test::write_file(file_, "kept\n");
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit small = saved;
    small.rlim_cur = 3;
    auto old = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    int rc = spch_set_default_user("a-name-longer-than-the-limit");
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, old);
    EXPECT_EQ(rc, SM_RC_SERVER_FILE_WRITE_ERROR);
    EXPECT_EQ(kado_test::read_file(file_), "kept\n");
    EXPECT_EQ(entries(), std::vector<std::string>{"client.dfl"});
    // Written whole, the new name replaces it.
    EXPECT_EQ(spch_set_default_user("dora"), 0);
    EXPECT_EQ(kado_test::read_file(file_), "dora");
    EXPECT_EQ(entries(), std::vector<std::string>{"client.dfl"});
}

// A file that may be written in a folder that may not is still set.
TEST_F(DefaultUserTest, AFileInAFolderThatMayNotBeWrittenIsStillSet)
{
    kado_test::TempDir folder;
    std::string file = folder.file("client.dfl");
    kado_test::write_file(file, "kept\n");
    sysvset(SPCH_DUF, file.c_str());
    ASSERT_EQ(chmod(folder.path().c_str(), 0555), 0);
    int rc = spch_set_default_user("dora");
    chmod(folder.path().c_str(), 0755);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(kado_test::read_file(file), "dora");
}

// A writer of the default user in a process of its own, that may write
// the file but not its folder: root may write any folder, so the writer is
// then a process of another user.  The child's process id; its exit status
// is the answer of `set`, 200 when it could not become another user.
pid_t startWriterInPlace(const std::function<int()>& set)
{
    pid_t child = fork();
    if (child != 0) return child;
    if (geteuid() == 0) {
        gid_t none[1] = {65534};
        if (setgroups(1, none) != 0 || setresgid(65534, 65534, 65534) != 0 ||
            setresuid(65534, 65534, 65534) != 0)
            _exit(200);
    }
    _exit(set() & 0xff);
}

// The answer of a writer started by startWriterInPlace; -1 when it did not
// exit, 200 when it could not become another user.
int writerAnswer(pid_t child)
{
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// A default-user file in a folder of its own that its writer may not write.
struct FileInPlace {
    explicit FileInPlace(const std::string& content)
    {
        kado_test::write_file(file, content);
        chmod(file.c_str(), 0666);
        chmod(folder.path().c_str(), geteuid() == 0 ? 0755 : 0555);
        sysvset(SPCH_DUF, file.c_str());
    }
    ~FileInPlace() { chmod(folder.path().c_str(), 0755); }
    kado_test::TempDir folder;
    std::string file = folder.file("client.dfl");
};

// A file that may be written in a folder that may not is written over in
// place: a name written whole takes the whole file, and a name the disk
// does not take whole (here: past the file-size limit) leaves the name
// before it, as a failed write does beside a folder that may be written.
TEST_F(DefaultUserTest, AFileWrittenInPlaceKeepsTheNameBeforeWhenTheWriteFails)
{
    struct Case {
        const char* before;
        const char* name;
        rlim_t limit;  // of the file size; 0: none
        int rc;
        const char* after;
    };
    const Case cases[] = {
        {"kept\n", "dora", 0, 0, "dora"},
        {"ab", "dora", 0, 0, "dora"},
        {"kept\n", "a-name-longer-than-the-limit", 3, SM_RC_SERVER_FILE_WRITE_ERROR, "kept\n"},
        {"ab", "a-name-longer-than-the-limit", 3, SM_RC_SERVER_FILE_WRITE_ERROR, "ab"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.before) + " -> " + c.name);
        FileInPlace in_place(c.before);
        pid_t child = startWriterInPlace([&c] {
            std::unique_ptr<kado_test::FileSizeLimit> limit;
            if (c.limit) limit.reset(new kado_test::FileSizeLimit(c.limit));
            return spch_set_default_user(c.name);
        });
        ASSERT_GE(child, 0);
        int rc = writerAnswer(child);
        ASSERT_NE(rc, 200) << "could not become another user";
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(kado_test::read_file(in_place.file), c.after);
    }
}

// Two clients that write the file in place take turns: one waits while
// the other holds the file, and then writes its name whole.
TEST_F(DefaultUserTest, WritersInPlaceTakeTurns)
{
    FileInPlace in_place("a-longer-name-before\n");
    int held = open(in_place.file.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    pid_t child = startWriterInPlace([] { return spch_set_default_user("dora"); });
    ASSERT_GE(child, 0);
    // While the other holds it the file stays as it was.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::string meanwhile = kado_test::read_file(in_place.file);
    flock(held, LOCK_UN);
    close(held);
    int rc = writerAnswer(child);
    ASSERT_NE(rc, 200) << "could not become another user";
    EXPECT_EQ(meanwhile, "a-longer-name-before\n");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(kado_test::read_file(in_place.file), "dora");
}

// A pipe (or a folder) named as the file is no file: the query does not
// wait for a writer, and the home file stands in.
TEST_F(DefaultUserTest, APipeInPlaceOfTheFileIsPassedOver)
{
    ASSERT_EQ(mkfifo(file_.c_str(), 0600), 0);
    kado_test::write_file(dir_.file(SPCH_DEFAULT_USER_FILE), "home user\n");
    std::promise<std::pair<std::string, int>> result;
    std::future<std::pair<std::string, int>> answered = result.get_future();
    std::thread asking([this, &result] {
        int rc = -1;
        std::string name = query(&rc);
        result.set_value({name, rc});
    });
    bool in_time = answered.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (!in_time) {
        // Lets the stuck query go before the test fails.
        int writer = open(file_.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) close(writer);
    }
    asking.join();
    ASSERT_TRUE(in_time) << "the query waited on the pipe";
    EXPECT_EQ(answered.get(), std::make_pair(std::string("home user"), 0));
    EXPECT_EQ(spch_set_default_user("dora"), SM_RC_SERVER_FILE_OPEN_ERROR);
}

TEST_F(DefaultUserTest, HomeFileStandsInForAMissingFile)
{
    sysvset(SPCH_DUF, dir_.file("missing").c_str());
    int rc = -1;
    EXPECT_EQ(query(&rc), "");
    EXPECT_EQ(rc, SM_RC_SERVER_FILE_OPEN_ERROR);
    kado_test::write_file(dir_.file(SPCH_DEFAULT_USER_FILE), "home user\n");
    EXPECT_EQ(query(&rc), "home user");
    EXPECT_EQ(rc, 0);
}

}  // namespace spchclient_test
}  // namespace
