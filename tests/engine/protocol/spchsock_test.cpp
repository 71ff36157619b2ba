// Socket transport over loopback.
#include "spchsock.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../log_fixture.h"
#include "smmsg.h"
#include "test_util.h"

namespace {
namespace spchsock_test {

struct MessageDeleter {
    void operator()(_SPCH_MSG* message) const { spch_free_msg(message); }
};
using MessagePtr = std::unique_ptr<_SPCH_MSG, MessageDeleter>;

// Waits up to 10 s for the socket to become readable.
bool readable(int sock)
{
    struct pollfd entry = {sock, POLLIN, 0};
    return poll(&entry, 1, 10000) == 1;
}

// A listening socket, a client connected to it and the accepted end.
struct Link {
    int listener = -1;
    int port = -1;
    int client = -1;
    int server = -1;

    Link()
    {
        listener = spch_socket_create(&port);
        if (listener < 0) return;
        client = spch_socket_connect((std::to_string(port) + "@localhost").c_str());
        if (client < 0 || !readable(listener)) return;
        server = spch_socket_accept(listener);
    }
    ~Link()
    {
        spch_socket_close(server);
        spch_socket_close(client);
        spch_socket_close(listener);
    }
    bool ok() const { return listener >= 0 && client >= 0 && server >= 0; }
};

// A message of the given type whose data area holds one text.
MessagePtr text_message(int type, const std::string& text)
{
    MessagePtr message(make_spch_msg_with_data_area(static_cast<int>(text.size()) + 1));
    int used = 0;
    spch_set_body_int32(message.get(), 40, spch_copy_name(message.get(), text.c_str(), used));
    build_spch_msg_hdr(message.get(), nullptr, type, SPCH_MSG_DATA_START + used, 1);
    return message;
}

std::string raw(const _SPCH_MSG* message)
{
    return std::string(reinterpret_cast<const char*>(message),
                       static_cast<size_t>(message->length));
}

void send_raw(int sock, const std::string& bytes)
{
    ASSERT_EQ(send(sock, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
}

TEST(SocketTransportTest, DynamicPortIsBoundAndReported)
{
    // -1, and 0 ("SPCH_PORT=" without a number): the system's port, which
    // is the one reported (the engine's mailbox connects to it).
    for (int wanted : {-1, 0}) {
        int port = wanted;
        int listener = spch_socket_create(&port);
        ASSERT_GE(listener, 0) << wanted;
        EXPECT_GT(port, 0) << wanted;
        struct sockaddr_in address;
        socklen_t size = sizeof(address);
        ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
        EXPECT_EQ(ntohs(address.sin_port), port);
        EXPECT_EQ(address.sin_addr.s_addr, htonl(INADDR_ANY));
        EXPECT_TRUE(fcntl(listener, F_GETFL) & O_NONBLOCK);

        // The same port again cannot be bound.
        int again = port;
        EXPECT_EQ(spch_socket_create(&again), -2);
        EXPECT_EQ(again, port);
        spch_socket_close(listener);
    }
}

TEST(SocketTransportTest, ConnectedSocketsAreNonBlockingWithoutDelay)
{
    Link link;
    ASSERT_TRUE(link.ok());
    for (int sock : {link.client, link.server}) {
        EXPECT_TRUE(fcntl(sock, F_GETFL) & O_NONBLOCK);
        int on = 0;
        socklen_t size = sizeof(on);
        ASSERT_EQ(getsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, &size), 0);
        EXPECT_NE(on, 0);
    }
}

TEST(SocketTransportTest, NothingToCloseOrWrite)
{
    EXPECT_EQ(spch_socket_close(-1), 0);
    MessagePtr message = text_message(1, "x");
    EXPECT_EQ(spch_socket_write(-1, message.get(), 0), -1);
    _SPCH_MSG* out = reinterpret_cast<_SPCH_MSG*>(1);
    EXPECT_EQ(spch_socket_read(-1, &out, 0), -3);
    EXPECT_EQ(out, nullptr);
}

TEST(SocketTransportTest, ConnectToAClosedPortFails)
{
    int port = -1;
    int listener = spch_socket_create(&port);
    ASSERT_GE(listener, 0);
    spch_socket_close(listener);
    EXPECT_EQ(spch_socket_connect((std::to_string(port) + "@127.0.0.1").c_str()), -3);
}

// A host given by name is looked up in the host database (the name
// differs from "localhost" only in case, which the database ignores).
TEST(SocketTransportTest, HostNameIsResolved)
{
    int port = -1;
    int listener = spch_socket_create(&port);
    ASSERT_GE(listener, 0);
    int client = spch_socket_connect((std::to_string(port) + "@LOCALHOST").c_str());
    EXPECT_GE(client, 0);
    ASSERT_TRUE(readable(listener));
    int server = spch_socket_accept(listener);
    EXPECT_GE(server, 0);
    spch_socket_close(server);
    spch_socket_close(client);
    spch_socket_close(listener);
}

// A port number past the range of an int names no port: it is not taken
// modulo 2^32 for the port it would wrap to (here one that listens), nor is
// a number past the range of any integer.
TEST(SocketTransportTest, PortPastTheNumbersIsNoPort)
{
    int port = -1;
    int listener = spch_socket_create(&port);
    ASSERT_GE(listener, 0);
    const long long kWrap = 1LL << 32;
    const std::string addresses[] = {
        std::to_string(port + kWrap) + "@localhost",
        std::to_string(port - kWrap) + "@localhost",
        std::to_string(port + 4 * kWrap) + "@localhost",
        "99999999999999999999999999@localhost",
        "-99999999999999999999999999@localhost",
    };
    for (const std::string& address : addresses) {
        int client = spch_socket_connect(address.c_str());
        EXPECT_EQ(client, SM_RC_ENOCONN) << address;
        spch_socket_close(client);
    }
    // The port itself is reached.
    int client = spch_socket_connect((std::to_string(port) + "@localhost").c_str());
    EXPECT_GE(client, 0);
    spch_socket_close(client);
    spch_socket_close(listener);
}

// A process that has run out of descriptors: no listening socket, no
// connection, and an accept that fails leaves the connection waiting,
// accepted once a descriptor is free again.
TEST(SocketTransportTest, RunningOutOfDescriptorsLosesNoWaitingConnection)
{
    int port = -1;
    int listener = spch_socket_create(&port);
    ASSERT_GE(listener, 0);
    int client = spch_socket_connect((std::to_string(port) + "@localhost").c_str());
    ASSERT_GE(client, 0);
    ASSERT_TRUE(readable(listener));
    int before = kado_test::open_descriptors();
    {
        kado_test::DescriptorBudget none(0);
        ASSERT_TRUE(none.set());
        int other = -1;
        EXPECT_EQ(spch_socket_create(&other), -1);
        EXPECT_EQ(other, -1);
        EXPECT_EQ(spch_socket_connect((std::to_string(port) + "@localhost").c_str()), -3);
        EXPECT_EQ(spch_socket_accept(listener), -1);
    }
    EXPECT_EQ(kado_test::open_descriptors(), before);
    ASSERT_TRUE(readable(listener));
    int server = spch_socket_accept(listener);
    ASSERT_GE(server, 0);
    MessagePtr message = text_message(7, "still here");
    ASSERT_EQ(spch_socket_write(client, message.get(), 0), 0);
    ASSERT_TRUE(readable(server));
    _SPCH_MSG* received = nullptr;
    ASSERT_EQ(spch_socket_read(server, &received, 0), 0);
    MessagePtr kept(received);
    EXPECT_EQ(raw(received), raw(message.get()));
    spch_socket_close(server);
    spch_socket_close(client);
    spch_socket_close(listener);
}

TEST(SocketTransportTest, MessageTravelsWholeBothWays)
{
    Link link;
    ASSERT_TRUE(link.ok());
    MessagePtr request = text_message(2, "request text");
    ASSERT_EQ(spch_socket_write(link.client, request.get(), 0), 0);
    ASSERT_TRUE(readable(link.server));
    _SPCH_MSG* received = nullptr;
    ASSERT_EQ(spch_socket_read(link.server, &received, 0), 0);
    MessagePtr owned(received);
    EXPECT_EQ(raw(received), raw(request.get()));
    EXPECT_EQ(spch_msg_capacity(received), static_cast<size_t>(request->length));

    MessagePtr reply = text_message(59, std::string(5000, 'r'));
    ASSERT_EQ(spch_socket_write(link.server, reply.get(), 0), 0);
    ASSERT_TRUE(readable(link.client));
    ASSERT_EQ(spch_socket_read(link.client, &received, 0), 0);
    MessagePtr owned_reply(received);
    EXPECT_EQ(raw(received), raw(reply.get()));

    // Nothing more: no message.
    EXPECT_EQ(spch_socket_read(link.server, &received, 0), -2);
    EXPECT_EQ(received, nullptr);
}

TEST(SocketTransportTest, MessageSentInThreeSendsIsReadWhole)
{
    Link link;
    ASSERT_TRUE(link.ok());
    MessagePtr message = text_message(7, std::string(300, 'p'));
    std::string bytes = raw(message.get());
    // The magic alone, then the length and part of the body, then the rest.
    std::thread writer([&] {
        send_raw(link.client, bytes.substr(0, 4));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        send_raw(link.client, bytes.substr(4, 60));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        send_raw(link.client, bytes.substr(64));
    });
    ASSERT_TRUE(readable(link.server));
    _SPCH_MSG* received = nullptr;
    int rc = spch_socket_read(link.server, &received, 0);
    writer.join();
    ASSERT_EQ(rc, 0);
    MessagePtr owned(received);
    EXPECT_EQ(raw(received), bytes);
}

TEST(SocketTransportTest, BrokenStreamsAreAnswered)
{
    MessagePtr message = text_message(7, "abc");
    std::string bytes = raw(message.get());
    std::string short_length = bytes;
    int32_t length = 100;
    std::memcpy(&short_length[4], &length, 4);
    std::string long_length = bytes;
    length = SPCH_MSG_MAX_LENGTH + 1;
    std::memcpy(&long_length[4], &length, 4);
    struct Case {
        const char* what;
        std::string sent;
        bool close_after;
        int rc;
    };
    MessagePtr bare(make_spch_msg_with_data_area(0));
    build_spch_msg_hdr(bare.get(), nullptr, 7, SPCH_MSG_DATA_START, 0);
    const Case cases[] = {
        {"wrong magic", "Lx81" + bytes.substr(4), false, -8},
        {"closed after 10 of 116 bytes", raw(bare.get()).substr(0, 10), true, -3},
        {"closed inside the magic", bytes.substr(0, 2), true, -3},
        {"length below the body", short_length, false, -9},
        {"length above the limit", long_length, false, -9},
    };
    // Sends the case's bytes on the link and closes its end when asked.
    auto feed = [](Link& link, const Case& c) {
        ASSERT_TRUE(link.ok());
        send_raw(link.client, c.sent);
        if (c.close_after) {
            spch_socket_close(link.client);
            link.client = -1;
        }
        ASSERT_TRUE(readable(link.server));
    };
    for (const Case& c : cases) {
        Link link;
        feed(link, c);
        _SPCH_MSG* received = reinterpret_cast<_SPCH_MSG*>(1);
        EXPECT_EQ(spch_socket_read(link.server, &received, 0), c.rc) << c.what;
        EXPECT_EQ(received, nullptr) << c.what;
        if (c.rc == -9 || c.rc == -8) {
            // The connection is shut down: the peer sees its end.
            char byte;
            ASSERT_TRUE(readable(link.client));
            EXPECT_EQ(recv(link.client, &byte, 1, 0), 0) << c.what;
        }

        // The engine side's incremental reader answers the same, and holds
        // nothing after it.
        Link again;
        feed(again, c);
        SpchMessageReader reader;
        EXPECT_EQ(reader.Read(again.server, &received), c.rc) << c.what;
        EXPECT_EQ(received, nullptr) << c.what;
        EXPECT_FALSE(reader.Started()) << c.what;
    }
}

TEST(SocketTransportTest, IncrementalReaderTakesAMessageAsItsBytesCome)
{
    Link link;
    ASSERT_TRUE(link.ok());
    MessagePtr first = text_message(7, std::string(300, 'p'));
    MessagePtr second = text_message(9, "next");
    std::string bytes = raw(first.get());
    SpchMessageReader reader;
    _SPCH_MSG* received = reinterpret_cast<_SPCH_MSG*>(1);
    // Nothing yet, then the magic alone, then part of the body: no message,
    // and nothing waited for.
    EXPECT_EQ(reader.Read(link.server, &received), -2);
    EXPECT_EQ(reader.Progress(), 0u);
    for (size_t cut : {size_t(4), size_t(150)}) {
        send_raw(link.client, bytes.substr(reader.Held(), cut - reader.Held()));
        ASSERT_TRUE(readable(link.server));
        EXPECT_EQ(reader.Read(link.server, &received), -2);
        EXPECT_EQ(received, nullptr);
        EXPECT_EQ(reader.Held(), cut);
        EXPECT_TRUE(reader.Started());
    }
    // The rest arrives with the whole next message behind it: the first is
    // handed out and the second stays in the socket.
    send_raw(link.client, bytes.substr(150) + raw(second.get()));
    ASSERT_TRUE(readable(link.server));
    ASSERT_EQ(reader.Read(link.server, &received), 0);
    MessagePtr got_first(received);
    EXPECT_EQ(raw(received), bytes);
    EXPECT_FALSE(reader.Started());
    ASSERT_EQ(reader.Read(link.server, &received), 0);
    MessagePtr got_second(received);
    EXPECT_EQ(raw(received), raw(second.get()));
}

TEST(SocketTransportTest, IncrementalReaderWaitsForRoomAndNeverCutsAMessage)
{
    // A message of 200 KiB under a limit of 64 KiB, then a small one.
    MessagePtr large = text_message(7, std::string(200 * 1024, 'p'));
    MessagePtr small = text_message(9, "next");
    struct Case {
        const char* what;
        bool refuse;  // pass the large one over instead of giving room
    };
    for (const Case& c : {Case{"given room", false}, Case{"passed over", true}}) {
        SCOPED_TRACE(c.what);
        Link link;
        ASSERT_TRUE(link.ok());
        SpchMessageReader reader;
        reader.SetRoomLimit(64 * 1024);
        _SPCH_MSG* received = nullptr;
        std::string bytes = raw(large.get());
        std::thread writer([&] { send_raw(link.client, bytes + raw(small.get())); });
        int rc = -2;
        for (int tries = 0; tries < 1000 && rc == -2; ++tries) {
            readable(link.server);
            rc = reader.Read(link.server, &received);
        }
        // It stops before the bytes past its room, holding what came.
        ASSERT_EQ(rc, SPCH_READ_WANTS_ROOM);
        EXPECT_EQ(received, nullptr);
        EXPECT_GT(reader.Wanted(), 64u * 1024);
        EXPECT_LE(reader.Capacity(), 64u * 1024);
        EXPECT_EQ(reader.Read(link.server, &received), SPCH_READ_WANTS_ROOM);
        if (c.refuse) {
            EXPECT_TRUE(reader.Refuse());
            EXPECT_EQ(reader.Capacity(), 0u);
        } else {
            reader.SetRoomLimit(reader.Wanted());
        }
        rc = -2;
        for (int tries = 0; tries < 1000 && (rc == -2 || rc == SPCH_READ_WANTS_ROOM); ++tries) {
            if (rc == SPCH_READ_WANTS_ROOM) reader.SetRoomLimit(reader.Wanted());
            readable(link.server);
            rc = reader.Read(link.server, &received);
        }
        if (c.refuse) {
            // Its first 116 bytes once all of it came, its in-process
            // words 0.
            ASSERT_EQ(rc, SPCH_READ_REFUSED);
            std::string head = bytes.substr(0, SPCH_MSG_DATA_START);
            std::memset(&head[offsetof(_SPCH_MSG, refcount)], 0, 4);
            std::memset(&head[offsetof(_SPCH_MSG, link)], 0, 4);
            EXPECT_EQ(std::string(reader.RefusedHead(), SPCH_MSG_DATA_START), head);
        } else {
            ASSERT_EQ(rc, 0);
            MessagePtr got(received);
            EXPECT_EQ(raw(received), bytes);
        }
        // The next message is read in step.
        EXPECT_FALSE(reader.Started());
        reader.SetRoomLimit(64 * 1024);
        writer.join();
        ASSERT_TRUE(readable(link.server));
        ASSERT_EQ(reader.Read(link.server, &received), 0);
        MessagePtr got(received);
        EXPECT_EQ(raw(received), raw(small.get()));
    }
}

TEST(SocketTransportTest, IncrementalReaderRefusesALengthPastItsLimit)
{
    Link link;
    ASSERT_TRUE(link.ok());
    SpchMessageReader reader;
    reader.SetLengthLimit(1000);
    MessagePtr message = text_message(7, std::string(2000, 'p'));
    send_raw(link.client, raw(message.get()).substr(0, 8));
    ASSERT_TRUE(readable(link.server));
    _SPCH_MSG* received = nullptr;
    EXPECT_EQ(reader.Read(link.server, &received), SM_RC_EMSGSIZE);
    EXPECT_EQ(reader.Error(), EMSGSIZE);
    EXPECT_FALSE(reader.Started());
}

// The length word at, one below and one above each of its bounds: the 116
// bytes every message has, the largest message, and a reader's own limit.
// A length taken is read on (a header-only message is handed out whole, a
// longer one waits for its bytes); one refused fails at once.
TEST(SocketTransportTest, LengthWordIsTakenUpToItsBoundsAndRefusedPastThem)
{
    const int32_t kLimit = 1000;
    struct Case {
        int32_t length;
        bool limited;  // the reader takes at most kLimit
        int rc;        // -9 refused, 0 handed out, -2 waits for the rest
    };
    const Case cases[] = {
        {SPCH_MSG_DATA_START - 1, false, SM_RC_EMSGSIZE},
        {SPCH_MSG_DATA_START, false, 0},
        {SPCH_MSG_DATA_START + 1, false, SM_RC_ENOMSG},
        {SPCH_MSG_MAX_LENGTH - 1, false, SM_RC_ENOMSG},
        {SPCH_MSG_MAX_LENGTH, false, SM_RC_ENOMSG},
        {SPCH_MSG_MAX_LENGTH + 1, false, SM_RC_EMSGSIZE},
        {kLimit - 1, true, SM_RC_ENOMSG},
        {kLimit, true, SM_RC_ENOMSG},
        {kLimit + 1, true, SM_RC_EMSGSIZE},
    };
    MessagePtr bare(make_spch_msg_with_data_area(0));
    build_spch_msg_hdr(bare.get(), nullptr, SM_SET, SPCH_MSG_DATA_START, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        std::string head = raw(bare.get());
        std::memcpy(&head[4], &c.length, 4);
        Link link;
        ASSERT_TRUE(link.ok());
        send_raw(link.client, head);
        ASSERT_TRUE(readable(link.server));
        SpchMessageReader reader;
        if (c.limited) reader.SetLengthLimit(kLimit);
        _SPCH_MSG* received = nullptr;
        int rc = reader.Read(link.server, &received);
        MessagePtr got(received);
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(received != nullptr, c.rc == 0);
        if (rc == 0) {
            EXPECT_EQ(received->length, SPCH_MSG_DATA_START);
        }
        // A length taken leaves the reader in the message, the 116 bytes
        // held; a refused one leaves it empty.
        EXPECT_EQ(reader.Held(), c.rc == SM_RC_ENOMSG ? head.size() : 0u);
        EXPECT_EQ(reader.Announced(), c.rc == SM_RC_ENOMSG ? c.length : 0);
        if (c.limited) continue;
        // The client side's read refuses the same lengths.
        Link again;
        ASSERT_TRUE(again.ok());
        send_raw(again.client, head);
        ASSERT_TRUE(readable(again.server));
        if (c.rc == SM_RC_ENOMSG) continue;  // it would wait for the rest
        EXPECT_EQ(spch_socket_read(again.server, &received, 0), c.rc);
        MessagePtr read(received);
    }
}

TEST(SocketTransportTest, WriteRefusesLengthsOutsideTheMessage)
{
    Link link;
    ASSERT_TRUE(link.ok());
    MessagePtr message = text_message(7, "abc");
    for (int32_t length : {0, -5, message->length + 1}) {
        message->length = length;
        EXPECT_EQ(spch_socket_write(link.client, message.get(), 0), -1) << length;
    }
    _SPCH_MSG* received = nullptr;
    EXPECT_EQ(spch_socket_read(link.server, &received, 0), -2);
}

// Lowers the bounds of the waits for one test and restores them after.
class TightBounds : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_ = spch_socket_timeouts();
        SpchSocketTimeouts tight;
        tight.connect_ms = 200;
        tight.write_ms = 200;
        tight.read_ms = 100;
        spch_set_socket_timeouts(tight);
    }
    void TearDown() override { spch_set_socket_timeouts(saved_); }

    // A read bound far off, for a case whose peer acts a moment after the
    // read begins: a loaded machine can hold that peer back for longer
    // than the tight bound, which would end the read first.
    static void read_bound_far_off()
    {
        SpchSocketTimeouts bounds = spch_socket_timeouts();
        bounds.read_ms = 10000;
        spch_set_socket_timeouts(bounds);
    }

    // The margin over a bound that a loaded machine needs before a wait
    // ended by it is seen to end; far below the bounds that would end the
    // wait were the tight one ignored.
    static const long long kLateMs = 5000;

    static long long elapsed_ms(std::chrono::steady_clock::time_point start)
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - start)
            .count();
    }

private:
    SpchSocketTimeouts saved_;
};

TEST(SocketTransportTest, BoundsDefaultToTenAndHundredEightySeconds)
{
    SpchSocketTimeouts bounds = spch_socket_timeouts();
    EXPECT_EQ(bounds.connect_ms, 10000);
    EXPECT_EQ(bounds.write_ms, 10000);
    EXPECT_EQ(bounds.read_ms, 180000);
    EXPECT_EQ(bounds.message_ms, 30000);
}

TEST_F(TightBounds, PeerThatStopsReadingFailsTheWriteWithinTheBound)
{
    Link link;
    ASSERT_TRUE(link.ok());
    // Small buffers at both ends: with the system's growing ones the
    // stalled peer's end keeps making a little room now and then, each
    // time starting the bound afresh, for seconds on a loaded machine.
    const int buffer = 64 * 1024;
    ASSERT_EQ(setsockopt(link.client, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof(buffer)), 0);
    ASSERT_EQ(setsockopt(link.server, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer)), 0);
    const int size = 64 * 1024 * 1024;
    MessagePtr message(make_spch_msg_with_data_area(size));
    ASSERT_NE(message, nullptr);
    build_spch_msg_hdr(message.get(), nullptr, 7, SPCH_MSG_DATA_START + size, 0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(spch_socket_write(link.client, message.get(), 0), -1);
    EXPECT_LT(elapsed_ms(start), 200 + kLateMs);
}

TEST_F(TightBounds, MessageThatStopsHalfWayTimesOut)
{
    Link link;
    ASSERT_TRUE(link.ok());
    MessagePtr message = text_message(7, "abc");
    send_raw(link.client, raw(message.get()).substr(0, 20));
    ASSERT_TRUE(readable(link.server));
    _SPCH_MSG* received = reinterpret_cast<_SPCH_MSG*>(1);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(spch_socket_read(link.server, &received, 0), -2);
    EXPECT_EQ(received, nullptr);
    long long waited = elapsed_ms(start);
    EXPECT_GE(waited, 90);
    EXPECT_LT(waited, 100 + kLateMs);
}

TEST_F(TightBounds, PeerClosingAfterAWaitIsAnswered)
{
    read_bound_far_off();
    Link link;
    ASSERT_TRUE(link.ok());
    MessagePtr message = text_message(7, "abc");
    send_raw(link.client, raw(message.get()).substr(0, 20));
    std::thread closer([&link] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        spch_socket_close(link.client);
        link.client = -1;
    });
    ASSERT_TRUE(readable(link.server));
    _SPCH_MSG* received = reinterpret_cast<_SPCH_MSG*>(1);
    EXPECT_EQ(spch_socket_read(link.server, &received, 0), -3);
    EXPECT_EQ(received, nullptr);
    closer.join();
}

TEST_F(TightBounds, MessageCompletedWithinTheBoundIsRead)
{
    read_bound_far_off();
    Link link;
    ASSERT_TRUE(link.ok());
    MessagePtr message = text_message(7, "abc");
    std::string bytes = raw(message.get());
    send_raw(link.client, bytes.substr(0, 20));
    std::thread rest([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        send_raw(link.client, bytes.substr(20));
    });
    ASSERT_TRUE(readable(link.server));
    _SPCH_MSG* received = nullptr;
    EXPECT_EQ(spch_socket_read(link.server, &received, 0), 0);
    rest.join();
    ASSERT_NE(received, nullptr);
    EXPECT_EQ(raw(received), bytes);
    spch_free_msg(received);
}

TEST(SocketTransportTest, WritingToAClosedPeerFailsWithoutASignal)
{
    Link link;
    ASSERT_TRUE(link.ok());
    // Reset the connection from the server's end.
    struct linger hard = {1, 0};
    setsockopt(link.server, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
    spch_socket_close(link.server);
    link.server = -1;
    MessagePtr message = text_message(7, "abc");
    int rc = 0;
    for (int i = 0; i < 200 && rc == 0; ++i) {
        rc = spch_socket_write(link.client, message.get(), 0);
        if (rc == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(rc, -1);  // and the process is still here
}

// The peer's end of a shut-down connection reads as closed.
bool closed_by_peer(int sock)
{
    char byte;
    return readable(sock) && recv(sock, &byte, 1, 0) == 0;
}

TEST_F(TightBounds, ReadThatGivesUpMidHeaderClosesTheConnection)
{
    Link link;
    ASSERT_TRUE(link.ok());
    MessagePtr message = text_message(7, "abc");
    send_raw(link.client, raw(message.get()).substr(0, 6));
    ASSERT_TRUE(readable(link.server));
    _SPCH_MSG* received = reinterpret_cast<_SPCH_MSG*>(1);
    EXPECT_EQ(spch_socket_read(link.server, &received, 0), -2);
    EXPECT_EQ(received, nullptr);
    EXPECT_TRUE(closed_by_peer(link.client));
}

// A write that gives up after part of a message has gone cannot be
// followed by another message: the peer would take that one's bytes as
// the rest of the first.  The connection is ended instead, so the peer
// reads the cut message as a closed connection and later writes fail.
TEST_F(TightBounds, WriteThatGivesUpMidMessageEndsTheConnection)
{
    read_bound_far_off();
    Link link;
    ASSERT_TRUE(link.ok());
    const int buffer = 64 * 1024;
    ASSERT_EQ(setsockopt(link.client, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof(buffer)), 0);
    ASSERT_EQ(setsockopt(link.server, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer)), 0);
    const int size = 8 * 1024 * 1024;
    MessagePtr large(make_spch_msg_with_data_area(size));
    ASSERT_NE(large, nullptr);
    build_spch_msg_hdr(large.get(), nullptr, SM_SET, SPCH_MSG_DATA_START + size, 0);
    ASSERT_EQ(spch_socket_write(link.client, large.get(), 0), -1);

    // Whatever is written next never completes the cut message.
    MessagePtr next = text_message(8, "next");
    EXPECT_EQ(spch_socket_write(link.client, next.get(), 0), -1);
    _SPCH_MSG* received = reinterpret_cast<_SPCH_MSG*>(1);
    EXPECT_EQ(spch_socket_read(link.server, &received, 0), -3);
    EXPECT_EQ(received, nullptr);
}

// 9 bytes announce 16 MiB, then a byte now and then: the reader holds only
// what arrived, and the message must complete within its bound.  The bound
// between bytes is far off, so that only the message's bound can end the
// read, however late a loaded machine lets a byte come.
TEST_F(TightBounds, SlowAnnouncerHoldsLittleMemoryAndIsCutOff)
{
    SpchSocketTimeouts bounds = spch_socket_timeouts();
    bounds.read_ms = 10000;
    bounds.message_ms = 400;
    spch_set_socket_timeouts(bounds);
    Link link;
    ASSERT_TRUE(link.ok());
    std::string head = "Lx80";
    int32_t length = SPCH_MSG_MAX_LENGTH;
    head.append(reinterpret_cast<const char*>(&length), 4);
    head += 'x';
    send_raw(link.client, head);
    // The drip gives up after 20 seconds: a reader that ignored the
    // message's bound then fails the case instead of reading for ever.
    std::atomic<bool> stop(false);
    std::thread drip([&] {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!stop.load() && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (send(link.client, "y", 1, MSG_NOSIGNAL) != 1) break;
        }
    });
    const size_t before = mallinfo2().uordblks;
    size_t during = before;
    int rc = 0;
    auto start = std::chrono::steady_clock::now();
    std::thread reader([&] {
        _SPCH_MSG* received = nullptr;
        rc = spch_socket_read(link.server, &received, 0);
        spch_free_msg(received);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    during = mallinfo2().uordblks;
    reader.join();
    long long waited = elapsed_ms(start);
    stop = true;
    drip.join();
    EXPECT_EQ(rc, -2);
    EXPECT_LT(during > before ? during - before : 0, (size_t)1 << 20);
    EXPECT_GE(waited, 350);
    EXPECT_LT(waited, 400 + kLateMs);
    EXPECT_TRUE(closed_by_peer(link.client));
}

// Words that are meaningful only in the memory of a process are not taken
// from a peer.
TEST(SocketTransportTest, InProcessHeaderWordsAreClearedOnRead)
{
    Link link;
    ASSERT_TRUE(link.ok());
    MessagePtr message = text_message(7, "abc");
    message->refcount = 77;
    message->link = 0x1234;
    send_raw(link.client, raw(message.get()));
    ASSERT_TRUE(readable(link.server));
    _SPCH_MSG* received = nullptr;
    ASSERT_EQ(spch_socket_read(link.server, &received, 0), 0);
    MessagePtr owned(received);
    EXPECT_EQ(received->refcount, 0);
    EXPECT_EQ(received->link, 0);
    EXPECT_EQ(raw(received).substr(40), raw(message.get()).substr(40));
}

TEST(SocketTransportTest, NotificationRecordHandsOutTheMessage)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    fcntl(pair[1], F_SETFL, fcntl(pair[1], F_GETFL) | O_NONBLOCK);
    MessagePtr message = text_message(106, "result");
    _SPCH_MSG* out = nullptr;
    EXPECT_EQ(spch_socket_read(pair[1], &out, SPCH_NOTIFY_MODE), -2);

    ASSERT_EQ(spch_socket_write(pair[0], message.get(), SPCH_NOTIFY_MODE), 0);
    char record[SPCH_NOTIFY_RECORD_SIZE];
    ASSERT_EQ(recv(pair[1], record, sizeof(record), MSG_PEEK), SPCH_NOTIFY_RECORD_SIZE);
    int32_t type;
    std::memcpy(&type, record + 4, 4);
    EXPECT_EQ(type, 106);
    ASSERT_EQ(spch_socket_read(pair[1], &out, SPCH_NOTIFY_MODE), 0);
    EXPECT_EQ(out, message.get());

    // A record that announces no message, and one cut short.
    std::memset(record, 0, sizeof(record));
    uint32_t unknown = 0xfffffff0u;
    std::memcpy(record + 8, &unknown, 4);
    ASSERT_EQ(send(pair[0], record, sizeof(record), 0), SPCH_NOTIFY_RECORD_SIZE);
    EXPECT_EQ(spch_socket_read(pair[1], &out, SPCH_NOTIFY_MODE), -8);
    EXPECT_EQ(out, nullptr);
    ASSERT_EQ(send(pair[0], record, 10, 0), 10);
    close(pair[0]);
    EXPECT_EQ(spch_socket_read(pair[1], &out, SPCH_NOTIFY_MODE), -3);
    EXPECT_EQ(out, nullptr);
    close(pair[1]);
}

// A record read that gives up part-way ends the pair: the next read must
// not take the rest of the cut record and the start of the next one as a
// record (whose number may announce another message).
TEST_F(TightBounds, NotificationRecordCutShortEndsThePair)
{
    SpchSocketTimeouts bounds = spch_socket_timeouts();
    bounds.message_ms = 100;
    spch_set_socket_timeouts(bounds);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    fcntl(pair[1], F_SETFL, fcntl(pair[1], F_GETFL) | O_NONBLOCK);
    MessagePtr first = text_message(106, "first");
    MessagePtr second = text_message(106, "second");
    MessagePtr third = text_message(106, "third");
    // Three records; the second's bytes come in two parts with a pause
    // past the bound between them, the third's right after.
    ASSERT_EQ(spch_socket_write(pair[0], first.get(), SPCH_NOTIFY_MODE), 0);
    _SPCH_MSG* out = nullptr;
    ASSERT_EQ(spch_socket_read(pair[1], &out, SPCH_NOTIFY_MODE), 0);
    ASSERT_EQ(out, first.get());
    int held[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, held), 0);
    ASSERT_EQ(spch_socket_write(held[0], second.get(), SPCH_NOTIFY_MODE), 0);
    ASSERT_EQ(spch_socket_write(held[0], third.get(), SPCH_NOTIFY_MODE), 0);
    char records[2 * SPCH_NOTIFY_RECORD_SIZE];
    ASSERT_EQ(recv(held[1], records, sizeof(records), MSG_WAITALL),
              static_cast<ssize_t>(sizeof(records)));
    close(held[0]);
    close(held[1]);
    ASSERT_EQ(send(pair[0], records, 20, 0), 20);
    out = reinterpret_cast<_SPCH_MSG*>(1);
    EXPECT_EQ(spch_socket_read(pair[1], &out, SPCH_NOTIFY_MODE), -2);
    EXPECT_EQ(out, nullptr);
    send(pair[0], records + 20, sizeof(records) - 20, MSG_NOSIGNAL);
    out = reinterpret_cast<_SPCH_MSG*>(1);
    EXPECT_EQ(spch_socket_read(pair[1], &out, SPCH_NOTIFY_MODE), -3);
    EXPECT_EQ(out, nullptr);
    close(pair[0]);
    close(pair[1]);
}

// A notification record that could not be written announces nothing: a
// record of its number read later hands out no message (which its owner
// may have released since).
TEST(SocketTransportTest, NotificationThatCouldNotBeWrittenIsWithdrawn)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    fcntl(pair[1], F_SETFL, fcntl(pair[1], F_GETFL) | O_NONBLOCK);
    int gone[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, gone), 0);
    close(gone[1]);
    MessagePtr first = text_message(106, "first");
    MessagePtr lost = text_message(106, "lost");
    // The number of a record written, then of the one that is not.
    ASSERT_EQ(spch_socket_write(pair[0], first.get(), SPCH_NOTIFY_MODE), 0);
    char record[SPCH_NOTIFY_RECORD_SIZE];
    ASSERT_EQ(recv(pair[1], record, sizeof(record), MSG_PEEK), SPCH_NOTIFY_RECORD_SIZE);
    _SPCH_MSG* out = nullptr;
    ASSERT_EQ(spch_socket_read(pair[1], &out, SPCH_NOTIFY_MODE), 0);
    EXPECT_EQ(out, first.get());
    uint32_t number = 0;
    std::memcpy(&number, record + 8, 4);
    EXPECT_EQ(spch_socket_write(gone[0], lost.get(), SPCH_NOTIFY_MODE), -1);
    ++number;
    std::memcpy(record + 8, &number, 4);
    ASSERT_EQ(send(pair[0], record, sizeof(record), 0), SPCH_NOTIFY_RECORD_SIZE);
    out = nullptr;
    EXPECT_EQ(spch_socket_read(pair[1], &out, SPCH_NOTIFY_MODE), -8);
    EXPECT_EQ(out, nullptr);
    close(gone[0]);
    close(pair[0]);
    close(pair[1]);
}

using SocketLogTest = EngineLogTest;

TEST_F(SocketLogTest, MalformedAddressesAreRefusedAndLogged)
{
    const char* addresses[] = {"7000",  "@localhost",  "x@localhost", "70000@localhost",
                               "7000@", "-1@localhost"};
    for (const char* address : addresses)
        EXPECT_EQ(spch_socket_connect(address), -3) << address;
    EXPECT_EQ(spch_socket_connect(nullptr), -3);
    std::vector<std::string> records = texts();
    ASSERT_EQ(records.size(), 7u);
    EXPECT_EQ(records[0],
              "#ASRAPI# [seq=1]     socket_connect: specified path '7000' is not of form "
              "port@host.");
    EXPECT_EQ(records[6],
              "#ASRAPI# [seq=7]     socket_connect: specified path '<null>' is not of form "
              "port@host.");
    // With API off nothing is written.
    Corvane::Logger.Set_Log_Level(0x00000030, 0);
    EXPECT_EQ(spch_socket_connect("7000"), -3);
    EXPECT_TRUE(texts().empty());
}

TEST_F(SocketLogTest, RefusedLengthAndClosedPeerAreLogged)
{
    Link link;
    ASSERT_TRUE(link.ok());
    send_raw(link.client, std::string("Lx80\x10\x00\x00\x00", 8));
    ASSERT_TRUE(readable(link.server));
    _SPCH_MSG* received = nullptr;
    EXPECT_EQ(spch_socket_read(link.server, &received, 0), -9);
    std::vector<std::string> records = texts();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_NE(records[0].find("sock_read: Refused message length 16 from socket"),
              std::string::npos);
}

}  // namespace spchsock_test
}  // namespace
