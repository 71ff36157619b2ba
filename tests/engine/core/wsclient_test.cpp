// Client attach, detach and loss, against the server core in a process of
// its own over loopback TCP.
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <vector>

#include "../server_fixture.h"
#include "session_pile.h"
#include "spchclient.h"
#include "spchqdpi.h"
#include "wsattach.h"
#include "wsclient.h"
#include "wsi.h"

namespace {

using server_test::AttachRequest;
using server_test::Message;
using server_test::RawClient;

// Most tests here run the server core as a process of its own, started by start(), and talk to it
// with raw socket clients that send an attach request and read the SM_ROUTER answer. Its accept
// code, 'Y' or 'N', and its handle tell how the attach ended. What the server does without a reply
// is read from its log, from the closing of the socket or from a watching client. One test goes
// through the client library's own calls instead, and the last one calls the core's client table
// directly in the test process.
class ClientAttachTest : public server_test::ServerTest {};

TEST_F(ClientAttachTest, AcceptedAttachAnswersRouterAndTellsTheEngineStateGroup)
{
    start();
    std::unique_ptr<RawClient> watcher = client(0x10);
    // Item 16 registers the watcher for engine states. The reply and the four states that follow
    // must be read off first, so that the next message the watcher receives is the one caused by
    // the attach below.
    ASSERT_TRUE(watcher->request(SM_SET, 16, 1));
    Message reply = watcher->receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->type, SM_SET_REPLY);
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(watcher->receive());

    RawClient attaching(server_->address());
    AttachRequest request;
    request.appid = 0x20;
    // An empty run directory is accepted, while one that differs from the server's is answered 'N'
    // in the refusal cases.
    request.run = "";
    request.services = 0x001;
    Message answer = attaching.attach(request);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->type, SM_ROUTER);
    EXPECT_EQ(RawClient::accept_code(answer.get()), 'Y');
    EXPECT_NE(spch_body_int32(answer.get(), SmRouter::HANDLE), 0);
    const char* name = nullptr;
    ASSERT_EQ(
        spch_convert_string(answer.get(), spch_body_int32(answer.get(), SmRouter::APP), &name), 0);
    EXPECT_STREQ(name, "OVR Silvanto");

    Message state = watcher->receive();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->type, SM_ENGINE_STATE);
    // A member of the group gets state 10 when another client attaches.
    EXPECT_EQ(spch_body_int32(state.get(), SmEngineState::ENGINE_STATE), 10);
    EXPECT_TRUE(logged("New Connection"));
}

TEST_F(ClientAttachTest, ClientSideAttachesQueriesAndDetaches)
{
    start("defaults:\n\tautokill_engine = false\n");
    sm_connection connection{};
    connection.id = 1;
    connection.appid = 0x5150;
    // The slot starts at -1 and is read back after spch_find_server, which must have filled in one
    // that get_tconn_ptr can turn into a connection record.
    connection.slot = -1;
    std::snprintf(connection.address, sizeof(connection.address), "%s", server_->address().c_str());
    ASSERT_EQ(spch_find_server(&connection, 0x001, "client side", ""), 0);
    _SPCH_CONN_INFO* record = get_tconn_ptr(connection.slot);
    ASSERT_NE(record, nullptr);
    EXPECT_STREQ(record->server_application, "OVR Silvanto");
    EXPECT_NE(record->handle, 0);

    // A query carries its item in the fixed part of the message, so the data area is empty and the
    // length is SPCH_MSG_DATA_START alone.
    _SPCH_MSG* query = make_spch_msg_with_data_area(0);
    build_spch_msg_hdr(query, record, SM_QUERY, SPCH_MSG_DATA_START, 1);
    spch_set_body_int32(query, SmSet::ITEM, 16);
    _SPCH_MSG* reply = nullptr;
    // The result of the send goes straight into check_synch_reply, so this one assertion fails
    // both for a query that was not sent and for a reply that did not come.
    ASSERT_EQ(check_synch_reply(spch_put_msg(record, query, -1), record, &reply, 10), 0);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->type, SM_QUERY_REPLY);
    EXPECT_EQ(reply->rc, 0);
    EXPECT_EQ(spch_body_int32(reply, SmSet::ITEM), 16);
    // The value is 0 because this client never registered for item 16; a member would get 1.
    EXPECT_EQ(spch_body_int32(reply, SmSet::VALUE), 0);

    EXPECT_EQ(spch_term_connect(connection.slot, 1), 0);
    EXPECT_TRUE(logged("Detached client          0x5150 detached"));
    SmTermSelect();
}

// One refused attach: the request, the configuration the server starts with, and the pieces of
// text that must each turn up in the log. An empty config stands for a server that merely has its
// usage time-out turned off.
struct Refusal {
    const char* what;
    AttachRequest request;
    const char* config;
    std::vector<std::string> logged;
};

TEST_F(ClientAttachTest, RefusedAttachesAnswerNAndWarn)
{
    std::vector<Refusal> cases;
    {
        Refusal refusal{"version 10.1", AttachRequest(), "", {"DRQAE0305W", "'10.0'", "'10.1'"}};
        refusal.request.version = "10.1";
        cases.push_back(refusal);
    }
    {
        // Versions are compared as text, not as numbers: "10" equals 10.0 in value and is still
        // refused, and so is "10.0 " with its trailing blank.
        Refusal refusal{"version 10", AttachRequest(), "", {"DRQAE0305W", "'10'"}};
        refusal.request.version = "10";
        cases.push_back(refusal);
    }
    {
        Refusal refusal{"version with a blank", AttachRequest(), "", {"DRQAE0305W", "'10.0 '"}};
        refusal.request.version = "10.0 ";
        cases.push_back(refusal);
    }
    {
        Refusal refusal{"other run directory", AttachRequest(), "", {"DRQAE0306W", "/elsewhere"}};
        refusal.request.run = "/elsewhere";
        cases.push_back(refusal);
    }
    {
        // Here the request is the default one and the server is what differs. The first database
        // line by itself leaves no service at all, and the second gives only that one back, so a
        // client that asks for recognition too is refused, with services named in the warning.
        Refusal refusal{"services",
                        AttachRequest(),
                        "services:\n\tdatabase = false\n\tdatabase = true\n",
                        {"DRQAE0307W", "Database", "Recognize "}};
        cases.push_back(refusal);
    }
    for (const Refusal& refusal : cases) {
        SCOPED_TRACE(refusal.what);
        // The server of the last case has to go before the next one starts, since each case needs
        // its own configuration.
        server_.reset();
        start(refusal.config[0] ? refusal.config : "defaults:\n\tautokill_engine = false\n");
        RawClient attaching(server_->address());
        Message answer = attaching.attach(refusal.request);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->type, SM_ROUTER);
        EXPECT_EQ(RawClient::accept_code(answer.get()), 'N');
        // A refused client gets handle 0, where an accepted one gets a handle other than 0.
        EXPECT_EQ(spch_body_int32(answer.get(), SmRouter::HANDLE), 0);
        for (const std::string& part : refusal.logged)
            EXPECT_TRUE(logged(part)) << part;
        // The refusal is answered first and the socket closed afterwards, so the client can still
        // read the reason code.
        EXPECT_TRUE(attaching.closed_by_server());
        // The engine serves the next client.
        client(0x77, 0);
    }
}

// A text of the attach request with a newline in it is logged with the
// newline escaped, whether the attach is refused or accepted: no record of
// the log begins with what the client wrote after the newline.
TEST_F(ClientAttachTest, NewlinesInTheClientsTextsStartNoRecord)
{
    // The pointer to member picks which text of the request carries the newline. Version and run
    // directory are checked by the server, so a changed one gives 'N'; application and host are
    // accepted as they come, so they give 'Y'.
    struct Case {
        const char* what;
        std::string AttachRequest::*field;
        char accept;
    };
    const Case cases[] = {
        {"version", &AttachRequest::version, 'N'},
        {"run directory", &AttachRequest::run, 'N'},
        {"application", &AttachRequest::application, 'Y'},
        {"host", &AttachRequest::host, 'Y'},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server_.reset();
        start();
        // With this neighbour attached, an accepted attach makes two clients, which is the number
        // in the log line awaited below.
        std::unique_ptr<RawClient> neighbour = client(0x61);
        RawClient attaching(server_->address());
        AttachRequest request;
        request.appid = 0x62;
        std::string forged = std::string("FORGED ") + c.what;
        // For the version case the field becomes "10.1", a newline, "FORGED version", a carriage
        // return and a tab. The log must then show \012FORGED version\015\011, with the control
        // characters as octal escapes.
        request.*c.field = (c.field == &AttachRequest::version ? "10.1" : "x") + std::string("\n") +
                           forged + "\r\t";
        Message answer = attaching.attach(request);
        ASSERT_TRUE(answer);
        EXPECT_EQ(RawClient::accept_code(answer.get()), c.accept);
        // The last line of the attach's trace.
        ASSERT_TRUE(logged(c.accept == 'Y' ? "Number of clients        2" : "DRQAE030"));
        EXPECT_TRUE(logged("\\012" + forged + "\\015\\011"));
        std::string text = records();
        // The three searches cover the text at the start of a line, the text right after a closing
        // bracket and blank, and a carriage return that went through unescaped.
        EXPECT_EQ(text.find("\n" + forged), std::string::npos) << text;
        EXPECT_EQ(text.find("] " + forged), std::string::npos) << text;
        EXPECT_EQ(text.find(forged + "\r"), std::string::npos) << text;
    }
}

TEST_F(ClientAttachTest, EmptyRunDirectoryIsAcceptedAndTheSameOneToo)
{
    start();
    RawClient first(server_->address());
    AttachRequest request;
    request.appid = 0x31;
    // This is the server's own run directory, spelled out, so the attach passes the check that
    // "/elsewhere" fails.
    request.run = run_dir();
    Message answer = first.attach(request);
    ASSERT_TRUE(answer);
    EXPECT_EQ(RawClient::accept_code(answer.get()), 'Y');
}

TEST_F(ClientAttachTest, DuplicateApplicationIdIsRefusedOnTheNewSocketOnly)
{
    start();
    std::unique_ptr<RawClient> first = client(0x42);
    RawClient second(server_->address());
    AttachRequest request;
    request.appid = 0x42;
    Message answer = second.attach(request);
    ASSERT_TRUE(answer);
    EXPECT_EQ(RawClient::accept_code(answer.get()), 'N');
    EXPECT_TRUE(second.closed_by_server());
    EXPECT_TRUE(logged("DRQAE0304W"));
    // The client that holds the id must notice nothing: no message reaches it within 200 ms, and
    // its query is then answered as usual.
    EXPECT_FALSE(first->receive(200));
    // The first client is still served.
    ASSERT_TRUE(first->request(SM_QUERY, 16));
    Message reply = first->receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->type, SM_QUERY_REPLY);
}

TEST_F(ClientAttachTest, SixtyThirdClientAttachesAndTheSixtyFourthFindsNoSlot)
{
    start();
    std::vector<std::unique_ptr<RawClient>> clients;
    // These take the ids 0x1000 to 0x103e and fill every slot a client can have.
    for (int i = 0; i < 63; ++i)
        clients.push_back(client(0x1000 + i));
    RawClient last(server_->address());
    AttachRequest request;
    request.appid = 0x2000;
    // The test only sends the request bytes here and then looks for the close and the warnings, as
    // there is no slot from which a client could be served.
    ASSERT_TRUE(last.send_bytes(RawClient::attach_bytes(request)));
    EXPECT_TRUE(last.closed_by_server());
    EXPECT_TRUE(logged("DRQAE0001W"));
    EXPECT_TRUE(logged("SPCH_CONN_INFO"));
    // A client that goes gives its slot and its record back, and so does
    // one lost without a word: the next ones attach.
    ASSERT_TRUE(clients[0]->request(SM_CLIENT_DETACH));
    // Both drops are awaited, one by its closed socket and one by its log line. Otherwise the new
    // attaches could arrive while all 63 slots are still taken.
    EXPECT_TRUE(clients[0]->closed_by_server());
    clients[1]->close_now();
    EXPECT_TRUE(logged("terminated without disconnecting."));
    client(0x2001);
    client(0x2002);
}

// The count of attaches gives each client its session number; after the
// largest it starts again at 1, never at the negative numbers, 0 or -1
// (which the reply matching takes for no session).
TEST_F(ClientAttachTest, SessionNumbersStartAgainAtOneAfterTheLargest)
{
    // The variable sets the count the server begins with, so it must be in the environment before
    // start() and is removed right after it. From 2147483646 the first attach gets 2147483647, the
    // largest int, the second gets 1 and the third 2.
    setenv("KADO_TEST_SESSION_NUMBER", "2147483646", 1);
    start();
    unsetenv("KADO_TEST_SESSION_NUMBER");
    const char* expected[] = {"2147483647", "1", "2"};
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        clients.push_back(client(0x91 + i));
        // Waiting for one more such line per client makes sure that the last one found by rfind
        // belongs to the client just attached.
        EXPECT_TRUE(logged_times("client Session dir", static_cast<size_t>(i) + 1));
        std::string all = records();
        size_t at = all.rfind("client Session dir");
        ASSERT_NE(at, std::string::npos);
        size_t end = all.find('\n', at);
        std::string line = all.substr(at, end == std::string::npos ? end : end - at);
        // The session number is what follows the last blank of the line.
        EXPECT_EQ(line.substr(line.find_last_of(' ') + 1), expected[i]) << line;
    }
    // Each client is still served under its own number.
    for (auto& each : clients) {
        ASSERT_TRUE(each->request(SM_QUERY, 16));
        EXPECT_TRUE(each->receive());
    }
}

TEST_F(ClientAttachTest, DetachAnswersNothingAndLogsTheDrop)
{
    start();
    std::unique_ptr<RawClient> leaving = client(0x51);
    ASSERT_TRUE(leaving->request(SM_CLIENT_DETACH));
    EXPECT_TRUE(logged("Detached client"));
    EXPECT_TRUE(logged("detached"));
    EXPECT_TRUE(leaving->closed_by_server());
    // Once the socket is closed nothing is left to read: a detach gets no reply message.
    EXPECT_FALSE(leaving->receive(100));
}

TEST_F(ClientAttachTest, LostClientIsDroppedAsTerminated)
{
    start();
    std::unique_ptr<RawClient> other = client(0x61);
    std::unique_ptr<RawClient> lost = client(0x62);
    // No SM_CLIENT_DETACH is sent, so the server learns of the loss from the connection alone and
    // logs it in other words than a detach.
    lost->close_now();
    EXPECT_TRUE(logged("terminated without disconnecting."));
    EXPECT_TRUE(logged("terminated"));
    // Its application id is free again.
    client(0x62);
}

TEST_F(ClientAttachTest, UsageTimeoutEndsTheLoopAfterTheLastClient)
{
    start("defaults:\n\tautokill_engine = 1\n");
    std::unique_ptr<RawClient> only = client(0x71);
    only->request(SM_CLIENT_DETACH);
    // wait() gives the exit status once the process has ended, here 0, and -1 while it still runs.
    EXPECT_EQ(server_->wait(10000), 0);
    EXPECT_NE(records().find("    WSI:DispatchMessages - Exiting on Usage Timeout"),
              std::string::npos);
}

// The usage time-out runs only while no client is attached: not after a
// client leaves beside one that stays, and not once a client attaches
// again before it runs out.
TEST_F(ClientAttachTest, UsageTimeoutWaitsForEveryClientToGo)
{
    // Taken in seconds, a time-out of 2 would run out within each wait of 2500 ms below, so a
    // server still running after it shows that the time-out was not counting.
    start("defaults:\n\tautokill_engine = 2\n");
    std::unique_ptr<RawClient> first = client(0x71);
    std::unique_ptr<RawClient> second = client(0x72);
    first->request(SM_CLIENT_DETACH);
    EXPECT_TRUE(first->closed_by_server());
    EXPECT_EQ(server_->wait(2500), -1);
    second->request(SM_CLIENT_DETACH);
    EXPECT_TRUE(second->closed_by_server());
    // This attach has to come before the time-out started by the second detach runs out.
    std::unique_ptr<RawClient> again = client(0x73);
    EXPECT_EQ(server_->wait(2500), -1);
    EXPECT_TRUE(server_->running());
    again->request(SM_CLIENT_DETACH);
    EXPECT_EQ(server_->wait(10000), 0);
}

TEST_F(ClientAttachTest, AutokillFalseNeverEndsTheLoop)
{
    start("defaults:\n\tautokill_engine = false\n");
    std::unique_ptr<RawClient> only = client(0x72);
    only->request(SM_CLIENT_DETACH);
    EXPECT_TRUE(logged("Detached client"));
    EXPECT_EQ(server_->wait(1500), -1);
    EXPECT_TRUE(server_->running());
}

TEST_F(ClientAttachTest, ConnectExitRunsAfterEveryDropAndLeavesNoZombie)
{
    std::string script = dir_.file("exit.sh");
    std::string out = dir_.file("exit.out");
    // Each run appends its two arguments as one line of four bytes, such as "1 0" and a newline,
    // which is why the waits below ask for 4 and then 8 bytes.
    kado_test::write_file(script, "#!/bin/sh\necho \"$1 $2\" >> " + out + "\n");
    chmod(script.c_str(), 0755);
    start("defaults:\n\tautokill_engine = false\nexits:\n\tconnect = " + script + "\n");
    std::unique_ptr<RawClient> first = client(0x81);
    std::unique_ptr<RawClient> second = client(0x82);
    // The exits run unawaited: each drop waits for the line of the last
    // (generously: a loaded machine can hold the exit back for seconds).
    auto lines = [&out](size_t size) {
        std::string text;
        const auto give_up =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(server_test::kPromptMs);
        while (text.size() < size && std::chrono::steady_clock::now() < give_up) {
            // The file does not exist until the first exit has written to it.
            if (access(out.c_str(), R_OK) == 0) text = kado_test::read_file(out);
            usleep(10000);
        }
        return text;
    };
    first->request(SM_CLIENT_DETACH);
    // The first number counts the clients still attached after the drop and the second those
    // recognizing: one client is left here, and none after the second drop.
    EXPECT_EQ(lines(4), "1 0\n");
    second->close_now();
    EXPECT_EQ(lines(8), "1 0\n0 0\n");
    // No child of the engine is left unreaped.
    int zombies = -1;
    const auto give_up =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(server_test::kPromptMs);
    // An exit writes its line before it ends, so a zombie may be seen for a moment; only one that
    // stays until the time is up fails the test. Starting from -1 makes the loop look at least
    // once.
    while (zombies != 0 && std::chrono::steady_clock::now() < give_up) {
        zombies = zombie_children();
        usleep(10000);
    }
    EXPECT_EQ(zombies, 0);
}

// In-process: a client lost without detaching gives its connection back,
// as one that detaches does, and its record no longer names it; a server
// that loses clients for long would otherwise run out of connections.
TEST(ClientLossTest, ALostClientGivesItsConnectionBack)
{
    // The pile is shared by the whole process, so the test compares with the count found here and
    // not with zero.
    const int before = connectionPile.count();
    Connection* connection = getConnection();
    ASSERT_NE(connection, nullptr);
    // The client has no real socket, hence -1; the table entry and the connection are all this
    // test needs.
    const int index = Add_Client(-1, 0x77, "lost", "host", connection);
    ASSERT_GE(index, 0);
    ASSERT_EQ(connectionPile.count(), before + 1);
    client_gone(index);
    EXPECT_FALSE(wsi_clients.client[index].in_use);
    EXPECT_EQ(wsi_clients.client[index].connection, nullptr);
    EXPECT_EQ(connectionPile.count(), before);
}

}  // namespace
