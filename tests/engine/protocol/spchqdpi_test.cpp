// Connection table, per-connection settings, message sending and the two
// small path and host helpers.
#include "spchqdpi.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "nlsfunc.h"
#include "smmsg.h"
#include "spchsock.h"

namespace {

// Takes slots for a test and ends them afterwards.
class Slots {
public:
    // A slot the test has already ended has no record any more, so it is skipped and not ended
    // twice. The second argument 0 asks for a plain end, where the detach test passes 1.
    ~Slots()
    {
        for (int slot : taken_)
            if (get_tconn_ptr(slot)) spch_term_connect(slot, 0);
    }
    // Only a slot number that is not negative is remembered. An error code goes straight back to
    // the caller, which lets a test call this until the table is full.
    int connect(const char* name)
    {
        int slot = spch_init_connect(name);
        if (slot >= 0) taken_.push_back(slot);
        return slot;
    }
    int client(int mailbox)
    {
        int slot = spch_create_client(mailbox);
        if (slot >= 0) taken_.push_back(slot);
        return slot;
    }

private:
    // May still list slots that the test ended itself; the destructor sorts those out.
    std::vector<int> taken_;
};

// A connected pair of stream sockets.
struct SocketPair {
    // -1 marks an end that the destructor must not close. A test that closes an end, or has it
    // closed by the code under test, sets it to -1, since the system may already have given the
    // number to another file.
    int ends[2] = {-1, -1};
    SocketPair() { socketpair(AF_UNIX, SOCK_STREAM, 0, ends); }
    ~SocketPair()
    {
        for (int end : ends)
            if (end != -1) close(end);
    }
    // Asks without waiting, as the poll timeout is 0. A closed peer counts as readable too,
    // because poll reports the hang-up.
    bool readable(int end) const
    {
        struct pollfd p = {ends[end], POLLIN, 0};
        return poll(&p, 1, 0) == 1;
    }
};

// A message of the header alone, 116 bytes long. Tests pass it straight into spch_put_msg and keep
// no pointer, so the send has to release it; the refused modes are the exception, and there the
// test frees it.
_SPCH_MSG* request(int synch)
{
    _SPCH_MSG* message = make_spch_msg_with_data_area(0);
    build_spch_msg_hdr(message, nullptr, SM_MIC_ON, 116, synch);
    return message;
}

TEST(ConnectionTableTest, FullTableAnswersMinus10)
{
    Slots slots;
    int mailbox = slots.connect("mailbox");
    ASSERT_GE(mailbox, 0);
    // Runs until the first negative answer. The slots taken here go back when the test ends;
    // without that, the tests after it would find no room.
    while (slots.connect("filler") >= 0) {}
    EXPECT_EQ(spch_init_connect("one more"), SM_RC_ENOHANDLES);
    // The mailbox slot is a good one, so the refusal can come only from the full table, as for a
    // plain connect.
    EXPECT_EQ(spch_create_client(mailbox), SM_RC_ENOHANDLES);
    for (int slot = 0; slot < SPCH_MAX_CONNECTIONS; ++slot)
        EXPECT_NE(get_tconn_ptr(slot), nullptr) << slot;
}

TEST(ConnectionTableTest, NewRecordsAndTheCatalogue)
{
    Slots slots;
    // 300 characters go in and 255 are kept, so the longer name is cut and not refused.
    std::string name(300, 'n');
    int slot = slots.connect(name.c_str());
    ASSERT_GE(slot, 0);
    EXPECT_EQ(api_init, 1);
    _SPCH_CONN_INFO* record = get_tconn_ptr(slot);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(std::string(record->name), std::string(255, 'n'));
    EXPECT_EQ(record->write_socket, -1);
    EXPECT_EQ(record->read_socket, -1);
    EXPECT_EQ(record->notify_read_socket, -1);
    EXPECT_EQ(record->notify_write_socket, -1);
    EXPECT_EQ(record->client, 0);
    EXPECT_EQ(record->codepage, 0);
    int client = slots.client(slot);
    ASSERT_GE(client, 0);
    EXPECT_NE(client, slot);
    // Filled beforehand so that the empty string read below must have been written by the query: a
    // record without an application name answers 0 and an empty text.
    char buffer[16] = "untouched";
    EXPECT_EQ(spch_query_server_application(client, buffer, sizeof(buffer)), 0);
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(spch_remove_client(client), 0);
    EXPECT_EQ(get_tconn_ptr(client), nullptr);
    // The removed client's number is a bad handle from now on, also when it is given as the
    // mailbox of a new client.
    EXPECT_EQ(spch_create_client(client), SM_RC_EBADHANDLES);
}

TEST(ConnectionTableTest, BadSlotsAnswerMinus11Everywhere)
{
    Slots slots;
    int used = slots.connect("used");
    int empty = slots.connect("empty");
    ASSERT_GE(empty, 0);
    ASSERT_EQ(spch_term_connect(empty, 0), 0);
    // Negative numbers, high numbers and a slot whose connection has just ended must all be
    // answered alike.
    for (int slot : {64, 65, -1, -64, empty}) {
        // 77 stands in each output before the calls, so a call that writes where it should not is
        // noticed.
        int result = 77;
        long flag = 77;
        unsigned long page = 77;
        char buffer[8] = "x";
        // One call and what it does to `result` on a bad slot: some queries clear it to 0 as well
        // as answering the error, the others do not touch it.
        struct Call {
            const char* name;
            std::function<int()> call;
            int expected_result;  // -1: left as it was
        };
        // Built anew for each slot, because the lambdas refer to the slot and the output variables
        // of this round of the loop.
        const std::vector<Call> calls = {
            {"query window", [&] { return spch_query_WindowSystemEnable(slot, &result); }, 0},
            {"set window", [&] { return spch_set_WindowSystemEnable(slot, 1); }, -1},
            {"navigator", [&] { return spch_navigator_flag(slot, &flag); }, -1},
            {"set navigator", [&] { return spch_set_navigator_flag(slot, 1); }, -1},
            {"query logging", [&] { return spch_query_api_logging(slot, &result); }, 0},
            {"set logging", [&] { return spch_set_api_logging(slot, 0, nullptr); }, -1},
            {"query application", [&] { return spch_query_application(slot, &result); }, 0},
            {"set application", [&] { return spch_set_application(slot, 1); }, -1},
            {"query connection id", [&] { return spch_query_connection_id(slot, &result); }, -1},
            {"set connection id", [&] { return spch_set_connection_id(slot, 1); }, -1},
            {"query codepage", [&] { return spch_query_codepage(slot, &page); }, -1},
            {"set codepage", [&] { return spch_set_codepage(slot, 437); }, -1},
            {"comm handle", [&] { return spch_query_comm_handle(slot, &result); }, 0},
            {"server application",
             [&] { return spch_query_server_application(slot, buffer, sizeof(buffer)); }, -1},
            {"create client", [&] { return spch_create_client(slot); }, -1},
            {"remove client", [&] { return spch_remove_client(slot); }, -1},
            {"term connect", [&] { return spch_term_connect(slot, 0); }, -1},
        };
        for (const Call& c : calls) {
            // An earlier query may have cleared it to 0, so the mark is set again before each
            // call.
            result = 77;
            EXPECT_EQ(c.call(), SM_RC_EBADHANDLES) << c.name << " slot " << slot;
            EXPECT_EQ(result, c.expected_result == 0 ? 0 : 77) << c.name << " slot " << slot;
        }
        // No call in the table may write these on a bad slot, so one check after all of them is
        // enough.
        EXPECT_EQ(flag, 77);
        EXPECT_EQ(page, 77u);
        EXPECT_STREQ(buffer, "x");
        EXPECT_EQ(get_tconn_ptr(slot), nullptr);
    }
    // The bad calls, among them the ends and removals, have left the neighbouring good slot alone.
    EXPECT_NE(get_tconn_ptr(used), nullptr);
    EXPECT_EQ(spch_query_comm(), 3);
}

TEST(ConnectionTableTest, SettingsAreKeptPerSlot)
{
    Slots slots;
    int slot = slots.connect("settings");
    ASSERT_GE(slot, 0);
    // A level other than 0 needs a stream. 5 without one is refused with the bad-handle code
    // although the slot is good, and the query shows the level still at 0; level 0 itself is
    // accepted without a stream.
    EXPECT_EQ(spch_set_api_logging(slot, 5, nullptr), SM_RC_EBADHANDLES);
    int level = -1;
    EXPECT_EQ(spch_query_api_logging(slot, &level), 0);
    EXPECT_EQ(level, 0);
    EXPECT_EQ(spch_set_api_logging(slot, 0, nullptr), 0);
    EXPECT_EQ(spch_set_api_logging(slot, 0x55, stderr), 0);
    EXPECT_EQ(spch_query_api_logging(slot, &level), 0);
    EXPECT_EQ(level, 0x55);
    EXPECT_EQ(get_tconn_ptr(slot)->api_stream, stderr);

    // Four different values, so that a setter or query working on a neighbour's field would give a
    // wrong number below.
    EXPECT_EQ(spch_set_WindowSystemEnable(slot, 3), 0);
    EXPECT_EQ(spch_set_navigator_flag(slot, 4), 0);
    EXPECT_EQ(spch_set_application(slot, 5), 0);
    EXPECT_EQ(spch_set_connection_id(slot, 6), 0);
    int value = 0;
    long flag = 0;
    EXPECT_EQ(spch_query_WindowSystemEnable(slot, &value), 0);
    EXPECT_EQ(value, 3);
    EXPECT_EQ(spch_navigator_flag(slot, &flag), 0);
    EXPECT_EQ(flag, 4);
    EXPECT_EQ(spch_query_application(slot, &value), 0);
    EXPECT_EQ(value, 5);
    EXPECT_EQ(spch_query_connection_id(slot, &value), 0);
    EXPECT_EQ(value, 6);
    EXPECT_EQ(spch_query_comm_handle(slot, &value), 0);
    // No socket has been put into this record, so the handle is still -1.
    EXPECT_EQ(value, -1);
    std::strcpy(get_tconn_ptr(slot)->server_application, "engine-app");
    // Room for four characters and the terminator: "engine-app" comes back as "engi", and the cut
    // still answers 0.
    char small[5];
    EXPECT_EQ(spch_query_server_application(slot, small, sizeof(small)), 0);
    EXPECT_STREQ(small, "engi");
}

TEST(ConnectionTableTest, CodepageBecomesTheProcessCodepage)
{
    // The code page is shared by the whole process, so it is noted here and put back at the end;
    // otherwise later tests would run under 932. 1252 serves where vt_get_cp answers 0.
    int saved = vt_get_cp() ? codepage : 1252;
    Slots slots;
    int engine_side = slots.connect("engine");
    int client_side = slots.connect("client");
    ASSERT_GE(client_side, 0);
    // Marks the record as the client side, which is what makes 850 come out differently below.
    get_tconn_ptr(client_side)->client = 1;
    struct Case {
        int slot;
        int set;
        int process;
    };
    // The order matters. The engine side sets 850 and the process follows; the client side then
    // also sets 850 and the process goes to 1252, which shows as a change; 1252 stays 1252; at
    // last the engine side's 932 is taken over as it is.
    for (const Case& c : {Case{engine_side, 850, 850}, Case{client_side, 850, 1252},
                          Case{client_side, 1252, 1252}, Case{engine_side, 932, 932}}) {
        EXPECT_EQ(spch_set_codepage(c.slot, c.set), 0);
        EXPECT_EQ(codepage, c.process) << c.slot << " " << c.set;
        // The record keeps the value it was given even where the process got another one: the
        // client's 850 is read back as 850 while the process runs on 1252.
        unsigned long stored = 0;
        EXPECT_EQ(spch_query_codepage(c.slot, &stored), 0);
        EXPECT_EQ(stored, static_cast<unsigned long>(c.set));
    }
    vt_set_cp(saved);
}

TEST(MessageSendingTest, UnknownModesSendNothing)
{
    Slots slots;
    int slot = slots.connect("sender");
    SocketPair pair;
    _SPCH_CONN_INFO* record = get_tconn_ptr(slot);
    // Both sockets are the same end, so whichever one an unknown mode might pick, its bytes would
    // show at the other end.
    record->write_socket = pair.ends[0];
    record->read_socket = pair.ends[0];
    for (int mode : {2, -5}) {
        _SPCH_MSG* message = request(1);
        EXPECT_EQ(spch_put_msg(record, message, mode), SM_RC_ENOCONN) << mode;
        EXPECT_FALSE(pair.readable(1)) << mode;
        spch_free_msg(message);  // not released by the refused send
    }
    // The pair is destroyed before the slots, and ending a connection closes its write socket. The
    // record therefore gives the number up first, or it would be closed a second time.
    record->write_socket = -1;
    record->read_socket = -1;
}

TEST(MessageSendingTest, ModesWriteOnTheirSockets)
{
    Slots slots;
    int slot = slots.connect("sender");
    SocketPair to_client, internal;
    _SPCH_CONN_INFO* record = get_tconn_ptr(slot);
    // Two separate pairs tell the sockets apart: mode 0 must arrive through the read socket, mode
    // 1 through the write socket.
    record->read_socket = to_client.ends[0];
    record->write_socket = internal.ends[0];
    EXPECT_EQ(spch_put_msg(record, request(0), 0), 0);
    EXPECT_TRUE(to_client.readable(1));
    EXPECT_FALSE(internal.readable(1));
    _SPCH_MSG* received = nullptr;
    // Reading the message back also empties the pair, and the type shows that a whole message came
    // and not just some bytes.
    EXPECT_EQ(spch_socket_read(to_client.ends[1], &received, 0), 0);
    ASSERT_NE(received, nullptr);
    EXPECT_EQ(received->type, SM_MIC_ON);
    spch_free_msg(received);
    EXPECT_EQ(spch_put_msg(record, request(0), 1), 0);
    EXPECT_TRUE(internal.readable(1));
    // A failed write answers -3.
    record->read_socket = -1;
    EXPECT_EQ(spch_put_msg(record, request(0), 0), SM_RC_ENOCONN);
    record->write_socket = -1;
}

// A message of `size` data bytes whose data area is filled with `fill`.
_SPCH_MSG* filled(int size, char fill)
{
    _SPCH_MSG* message = make_spch_msg_with_data_area(size);
    // The header's length covers header and data, and it is the number of bytes the tests expect
    // on the wire. The caller owns the message: spch_engine_write leaves it alone, while
    // spch_put_msg takes it over.
    build_spch_msg_hdr(message, nullptr, SM_AUDIO_ECHO, SPCH_MSG_DATA_START + size, 0);
    std::memset(reinterpret_cast<char*>(message) + SPCH_MSG_DATA_START, fill,
                static_cast<size_t>(size));
    return message;
}

// The record of a client whose peer reads the other end of `pair`, the
// engine's end holding far less than a message of 60000 bytes.
_SPCH_CONN_INFO* smallBufferedClient(Slots& slots, SocketPair& pair)
{
    int slot = slots.connect("client");
    int small = 4096;
    // The system may adjust the size asked for, so the tests rely only on the socket taking far
    // less than one large message, not on an exact amount.
    setsockopt(pair.ends[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    _SPCH_CONN_INFO* record = get_tconn_ptr(slot);
    // Engine writes go out through the read socket, so this is the end whose send buffer was made
    // small.
    record->read_socket = pair.ends[0];
    return record;
}

TEST(MessageSendingTest, EngineWritesKeepWhatThePeerDoesNotTakeInOrder)
{
    Slots slots;
    SocketPair pair;
    _SPCH_CONN_INFO* record = smallBufferedClient(slots, pair);
    // Far more than the socket takes: nothing waits, the rest is kept.
    std::string sent;
    for (char fill = 'a'; fill <= 'h'; ++fill) {
        _SPCH_MSG* message = filled(60000, fill);
        ASSERT_EQ(spch_engine_write(record, message), 0);
        // The wire form is the message itself from its first byte on, `length` bytes long, so the
        // copy for the comparison is made from the same memory. It is made after the write, which
        // must not have changed or freed the message.
        sent.append(reinterpret_cast<const char*>(message), static_cast<size_t>(message->length));
        spch_free_msg(message);
    }
    size_t pending = spch_engine_pending(record);
    EXPECT_GT(pending, 0u);
    // The socket took at least some bytes, so less than everything is left waiting.
    EXPECT_LT(pending, sent.size());
    // The peer reads; every flush sends what it takes, the bytes in order.
    std::string received;
    // Without this the inner loop would block once the socket is empty; now the read fails, the
    // loop ends and the flush can send the next part.
    fcntl(pair.ends[1], F_SETFL, O_NONBLOCK);
    // The limit on rounds turns a flush that makes no progress into a failed comparison and not an
    // endless loop.
    for (int round = 0; round < 10000 && received.size() < sent.size(); ++round) {
        char buffer[65536];
        ssize_t n;
        while ((n = read(pair.ends[1], buffer, sizeof(buffer))) > 0)
            received.append(buffer, static_cast<size_t>(n));
        ASSERT_EQ(spch_engine_flush(record), 0);
    }
    EXPECT_EQ(spch_engine_pending(record), 0u);
    EXPECT_TRUE(received == sent);

    // Past the cap a message is refused whole and the record marked.
    size_t cap = spch_engine_output_cap();
    // The cap is a process-wide setting, which is why the old value is saved and put back. With
    // 100000, the rest of the first message of 60000 fits, and a second one behind it soon passes
    // the cap.
    spch_set_engine_output_cap(100000);
    for (int i = 0; i < 8; ++i) {
        _SPCH_MSG* message = filled(60000, 'z');
        int rc = spch_engine_write(record, message);
        spch_free_msg(message);
        if (rc != 0) {
            EXPECT_EQ(errno, ENOBUFS);
            break;
        }
    }
    spch_set_engine_output_cap(cap);
    // The mark stays after the refusal, and what is kept has not grown past the cap.
    EXPECT_TRUE(record->engine_stream->over_cap);
    EXPECT_LE(spch_engine_pending(record), 100000u);

    record->read_socket = -1;

    // A peer that has gone: the write fails, without a signal.
    SocketPair gone;
    // Closed before the write, so that the very first send meets a missing peer.
    close(gone.ends[1]);
    gone.ends[1] = -1;
    _SPCH_CONN_INFO* other = get_tconn_ptr(slots.connect("gone"));
    other->read_socket = gone.ends[0];
    _SPCH_MSG* message = filled(10, 'x');
    // By default SIGPIPE would end the whole test process, so reaching the checks already proves
    // that it was held off.
    EXPECT_EQ(spch_engine_write(other, message), -1);
    EXPECT_EQ(errno, EPIPE);
    spch_free_msg(message);
    other->read_socket = -1;
}

// A message whose first bytes the socket took goes whole, however far past
// the cap its rest is: the peer never receives the start of a message
// whose rest will not come followed by the next message.  A message that
// would wait whole behind pending output past the cap is refused before
// any of its bytes go, and the stream stays in step.
TEST(MessageSendingTest, AMessageIsNeverSentInPart)
{
    // Small enough that one or two messages meet it.
    const size_t kCap = 100000;
    struct Case {
        const char* what;
        int before;  // data bytes of a message written first (0: none)
        int large;   // data bytes of the message that meets the cap
        bool sent;
        bool small_sent;  // a short message written after it
    };
    // First case: of 200000 bytes the socket takes the start, so the rest is kept although it
    // exceeds the cap, and the short message behind it is refused. Second case: nearly 60000 bytes
    // are waiting, 100000 more would pass the cap and are refused whole, yet the short message
    // still fits.
    const Case cases[] = {
        {"twice the cap, nothing pending", 0, 2 * static_cast<int>(kCap), true, false},
        {"past the cap behind pending output", 60000, static_cast<int>(kCap), false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Slots slots;
        SocketPair pair;
        _SPCH_CONN_INFO* record = smallBufferedClient(slots, pair);
        size_t cap = spch_engine_output_cap();
        spch_set_engine_output_cap(kCap);
        std::string expected;
        // Only accepted messages are added to `expected`, so a single byte of a refused one
        // reaching the peer spoils the comparison. errno is cleared first so that ENOBUFS must
        // come from this very call.
        auto write = [&](int data, char fill, int rc) {
            _SPCH_MSG* message = filled(data, fill);
            errno = 0;
            EXPECT_EQ(spch_engine_write(record, message), rc) << fill;
            if (rc == 0)
                expected.append(reinterpret_cast<const char*>(message),
                                static_cast<size_t>(message->length));
            else
                EXPECT_EQ(errno, ENOBUFS);
            spch_free_msg(message);
        };
        if (c.before > 0) write(c.before, 'b', 0);
        write(c.large, 'L', c.sent ? 0 : -1);
        write(8, 's', c.small_sent ? 0 : -1);
        // Each case has one refusal, so the mark is set in both. It does not block later writes:
        // in the second case the short message was accepted after it was set.
        EXPECT_TRUE(record->engine_stream && record->engine_stream->over_cap);
        // The peer reads all that comes.
        std::string received;
        fcntl(pair.ends[1], F_SETFL, O_NONBLOCK);
        for (int round = 0; round < 10000 && received.size() < expected.size(); ++round) {
            char buffer[65536];
            ssize_t n;
            while ((n = read(pair.ends[1], buffer, sizeof(buffer))) > 0)
                received.append(buffer, static_cast<size_t>(n));
            ASSERT_EQ(spch_engine_flush(record), 0);
        }
        spch_set_engine_output_cap(cap);
        EXPECT_EQ(received.size(), expected.size());
        EXPECT_TRUE(received == expected);
        record->read_socket = -1;
    }
}

// A peer that takes most of what is kept before the next message comes:
// the bytes it has taken make room for the next message's, and it receives
// every message whole and in order.
TEST(MessageSendingTest, EngineWritesBetweenPartialReadsKeepTheBytesInOrder)
{
    Slots slots;
    SocketPair pair;
    _SPCH_CONN_INFO* record = smallBufferedClient(slots, pair);
    fcntl(pair.ends[1], F_SETFL, O_NONBLOCK);
    std::string sent, received;
    // One turn of the peer: take all that has arrived, then let the engine send more into the room
    // made. Returns the flush's answer.
    auto take = [&] {
        char buffer[65536];
        ssize_t n;
        while ((n = read(pair.ends[1], buffer, sizeof(buffer))) > 0)
            received.append(buffer, static_cast<size_t>(n));
        return spch_engine_flush(record);
    };
    for (char fill = 'a'; fill <= 'h'; ++fill) {
        _SPCH_MSG* message = filled(60000, fill);
        ASSERT_EQ(spch_engine_write(record, message), 0);
        sent.append(reinterpret_cast<const char*>(message), static_cast<size_t>(message->length));
        spch_free_msg(message);
        // The peer takes all but the last few kilobytes.
        for (int round = 0; round < 10000 && spch_engine_pending(record) > 8192; ++round)
            ASSERT_EQ(take(), 0);
        ASSERT_LE(spch_engine_pending(record), 8192u);
    }
    for (int round = 0; round < 10000 && received.size() < sent.size(); ++round)
        ASSERT_EQ(take(), 0);
    EXPECT_EQ(spch_engine_pending(record), 0u);
    EXPECT_EQ(received.size(), sent.size());
    EXPECT_TRUE(received == sent);
    record->read_socket = -1;
}

// The engine's internal messages go on its own connection, whose other end
// only the engine reads: posts past what the socket takes are kept in order
// instead of waiting for room that only the waiting thread could make, and
// reach the other end as the reader makes room; past the output cap a post
// is refused at once.
TEST(MessageSendingTest, InternalPostsKeepWhatTheOwnConnectionDoesNotTakeInOrder)
{
    Slots slots;
    int slot = slots.connect("mailbox");
    SocketPair internal;
    int small = 4096;
    setsockopt(internal.ends[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    // The reader's buffer is made small as well; otherwise it could swallow many of these short
    // messages before any had to be kept.
    setsockopt(internal.ends[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    _SPCH_CONN_INFO* record = get_tconn_ptr(slot);
    record->write_socket = internal.ends[0];
    SpchSocketTimeouts bounds = spch_socket_timeouts();
    SpchSocketTimeouts quick = bounds;
    // A post that waited for room could take up to 2000 ms, clearly above the 1000 ms allowed
    // below, so waiting cannot pass for a quick answer.
    quick.write_ms = 2000;
    spch_set_socket_timeouts(quick);

    // Far more than the socket takes, each post answered at once.
    std::string sent;
    for (int i = 0; i < 2000; ++i) {
        _SPCH_MSG* message = filled(200, static_cast<char>('a' + i % 26));
        // Copied before the send, because spch_put_msg takes the message over and it may not be
        // touched afterwards.
        sent.append(reinterpret_cast<const char*>(message), static_cast<size_t>(message->length));
        long long start = spch_monotonic_ms();
        int rc = spch_put_msg(record, message, 1);
        long long took = spch_monotonic_ms() - start;
        ASSERT_EQ(rc, 0) << "post " << i << " after " << took << " ms";
        ASSERT_LT(took, 1000) << "post " << i << " waited for room";
    }
    // A record keeps two separate outputs: this one for the write socket, and the engine's for the
    // read socket, which must stay empty here.
    EXPECT_GT(spch_mailbox_pending(record), 0u);
    EXPECT_EQ(spch_engine_pending(record), 0u);  // nothing for the read socket

    // The reader takes; every flush sends what the socket takes, in order.
    std::string received;
    fcntl(internal.ends[1], F_SETFL, O_NONBLOCK);
    for (int round = 0; round < 100000 && received.size() < sent.size(); ++round) {
        // Much smaller than what is kept, so the flushes send in many small steps and often stop
        // inside a message.
        char buffer[1024];
        ssize_t n = read(internal.ends[1], buffer, sizeof(buffer));
        if (n > 0) received.append(buffer, static_cast<size_t>(n));
        ASSERT_EQ(spch_mailbox_flush(record), 0);
    }
    EXPECT_EQ(spch_mailbox_pending(record), 0u);
    EXPECT_TRUE(received == sent) << received.size() << " of " << sent.size() << " bytes";

    // Past the cap: refused at once, what is kept stays within it.
    size_t cap = spch_engine_output_cap();
    spch_set_engine_output_cap(20000);
    int refused = 0;
    // Ends at the first refusal. If none came within 2000 posts, `refused` would still be 0 and
    // the check below would fail.
    for (int i = 0; i < 2000 && refused == 0; ++i) {
        long long start = spch_monotonic_ms();
        if (spch_put_msg(record, filled(200, 'z'), 1) != 0) ++refused;
        EXPECT_LT(spch_monotonic_ms() - start, 1000);
    }
    spch_set_engine_output_cap(cap);
    spch_set_socket_timeouts(bounds);
    EXPECT_EQ(refused, 1);
    EXPECT_LE(spch_mailbox_pending(record), 20000u);

    // A connection that failed drops what was kept for it.
    EXPECT_GT(spch_mailbox_pending(record), 0u);
    // With the reader gone the flush answers -1 and empties what was kept. A later post is then
    // answered as having no connection and is not stored for it.
    close(internal.ends[1]);
    internal.ends[1] = -1;
    EXPECT_EQ(spch_mailbox_flush(record), -1);
    EXPECT_EQ(spch_mailbox_pending(record), 0u);
    EXPECT_EQ(spch_put_msg(record, filled(200, 'y'), 1), SM_RC_ENOCONN);
    record->write_socket = -1;
}

TEST(MessageSendingTest, SynchronousSendKeepsTheSynchMutexOnlyForSynchRequests)
{
    Slots slots;
    int slot = slots.connect("client");
    SocketPair pair;
    _SPCH_CONN_INFO* record = get_tconn_ptr(slot);
    record->client = 1;
    record->write_socket = pair.ends[0];
    EXPECT_EQ(spch_put_msg(record, request(0), -1), 0);
    // 0 means that the mutex was free. A successful try also takes it, so it is given back before
    // the next send, which needs it itself.
    EXPECT_EQ(pthread_mutex_trylock(&record->synch_mutex), 0);
    pthread_mutex_unlock(&record->synch_mutex);
    EXPECT_EQ(spch_put_msg(record, request(1), -1), 0);
    // With synch 1 the send returns still holding the synch mutex, and EBUSY shows it. The send
    // mutex is free again in both cases, and the test releases the synch mutex in place of the
    // caller.
    EXPECT_EQ(pthread_mutex_trylock(&record->synch_mutex), EBUSY);
    EXPECT_EQ(pthread_mutex_trylock(&record->send_mutex), 0);
    pthread_mutex_unlock(&record->send_mutex);
    pthread_mutex_unlock(&record->synch_mutex);
    // A failed write gives the synch mutex back as well.
    record->write_socket = -1;
    EXPECT_EQ(spch_put_msg(record, request(1), -1), SM_RC_ENOCONN);
    EXPECT_EQ(pthread_mutex_trylock(&record->synch_mutex), 0);
    pthread_mutex_unlock(&record->synch_mutex);
}

TEST(ConnectionTableTest, EndingAnEngineSideConnectionKeepsTheReadSocket)
{
    Slots slots;
    int slot = slots.connect("mailbox");
    SocketPair read_pair, write_pair;
    _SPCH_CONN_INFO* record = get_tconn_ptr(slot);
    record->read_socket = read_pair.ends[0];
    record->write_socket = write_pair.ends[0];
    EXPECT_EQ(spch_term_connect(slot, 0), 0);
    EXPECT_EQ(get_tconn_ptr(slot), nullptr);
    // F_GETFD answers -1 for a closed number and 0 for an open one without the close-on-exec flag.
    // So the read socket is still open and the write socket has been closed by the end of the
    // connection.
    EXPECT_EQ(fcntl(read_pair.ends[0], F_GETFD), 0);
    EXPECT_EQ(fcntl(write_pair.ends[0], F_GETFD), -1);
    // The number is already closed; the pair must not close it again.
    write_pair.ends[0] = -1;
}

TEST(ConnectionTableTest, DetachingClientSendsClientDetach)
{
    Slots slots;
    int slot = slots.connect("client");
    SocketPair pair;
    _SPCH_CONN_INFO* record = get_tconn_ptr(slot);
    record->client = 1;
    record->appid = 17;
    record->handle = 23;
    record->write_socket = pair.ends[0];
    // The 1 asks for the detach message, which goes out on the write socket. The bytes remain
    // readable at the other end although the slot is gone.
    EXPECT_EQ(spch_term_connect(slot, 1), 0);
    _SPCH_MSG* detach = nullptr;
    ASSERT_EQ(spch_socket_read(pair.ends[1], &detach, 0), 0);
    ASSERT_NE(detach, nullptr);
    EXPECT_EQ(detach->type, SM_CLIENT_DETACH);
    EXPECT_EQ(detach->length, 116);
    // The application and handle are those of the record, so they have to be taken from it before
    // it is released.
    EXPECT_EQ(detach->appid, 17);
    EXPECT_EQ(detach->handle, 23);
    EXPECT_EQ(detach->synch, 1);
    spch_free_msg(detach);
}

TEST(PathHelperTest, ChdirsepKeepsTrailBytesOfDoubleByteCharacters)
{
    int saved = vt_get_cp() ? codepage : 1252;
    vt_set_cp(1252);
    char plain[] = "C:\\run\\engine.log";
    EXPECT_EQ(chdirsep(plain), 0);
    EXPECT_STREQ(plain, "C:/run/engine.log");
    vt_set_cp(932);
    // 0x95 0x5C is one character of code page 932 whose trail byte is 0x5C.
    char japanese[] = "a\\\x95\x5C\\b";
    EXPECT_EQ(chdirsep(japanese), 0);
    // Of the bytes a, 5C, 95, 5C, 5C, b the first and the last 5C are separators and become
    // slashes. The middle one belongs to 95, and replacing it would turn the character into
    // another one.
    EXPECT_STREQ(japanese, "a/\x95\x5C/b");
    vt_set_cp(saved);
}

TEST(PathHelperTest, HostNameIsCutToTheBuffer)
{
    char buffer[16];
    EXPECT_EQ(get_this_hostname(buffer, sizeof(buffer)), 0);
    EXPECT_STREQ(buffer, "KADOHOST");
    EXPECT_EQ(std::strlen(buffer), 8u);
    // Three characters and the terminator fit, so the name is cut and the answer is still 0.
    char small[4];
    EXPECT_EQ(get_this_hostname(small, sizeof(small)), 0);
    EXPECT_STREQ(small, "KAD");
    char none[2] = {'z', 'z'};
    // With size 0 not even a terminator is written, and a null buffer is accepted whatever size is
    // given with it.
    EXPECT_EQ(get_this_hostname(none, 0), 0);
    EXPECT_EQ(none[0], 'z');
    EXPECT_EQ(get_this_hostname(nullptr, 8), 0);
}

}  // namespace
