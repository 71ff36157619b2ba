// Dispatch of requests: against the server core in a process of its own
// over loopback TCP, and in-process for what no client can send (the
// engine's internal messages).
#include "wsi_dispatch.h"

#include <fcntl.h>

#include <memory>
#include <set>
#include <string>

#include "../log_fixture.h"
#include "../server_fixture.h"
#include "smlayout.h"
#include "smmsgcnv.h"
#include "wsi.h"

namespace {

using server_test::Message;
using server_test::RawClient;

class DispatchTest : public server_test::ServerTest {};

TEST_F(DispatchTest, TypesOutsideTheTableAreLoggedAndDropped)
{
    start("defaults:\n\tautokill_engine = false\n");
    std::unique_ptr<RawClient> sender = client(0x11);
    const int beyond = SM_START_ITERATION_MSG + 1;
    const int negative = SM_ROUTER - 5;
    for (int type : {beyond, negative}) {
        SCOPED_TRACE(type);
        ASSERT_TRUE(sender->request(type));
        EXPECT_TRUE(logged("exceeded message range: " + std::to_string(type)));
        EXPECT_FALSE(sender->receive(100));
    }
    EXPECT_NE(records().find("Error!"), std::string::npos);
}

TEST_F(DispatchTest, ExternalTypeWithoutHandlerWarnsAndAnswersNothing)
{
    start("defaults:\n\tautokill_engine = false\n");
    std::unique_ptr<RawClient> sender = client(0x12);
    // A reply type: no request handler serves it.
    ASSERT_TRUE(sender->request(SM_SET_REPLY));
    EXPECT_TRUE(logged("DRQAE0302W"));
    EXPECT_TRUE(logged("WSI:Dispatch_Workstation_Messages"));
    EXPECT_FALSE(sender->receive(100));
}

TEST_F(DispatchTest, RequestsNotOfTheSendingClientAreDropped)
{
    start("defaults:\n\tautokill_engine = false\n");
    std::unique_ptr<RawClient> a = client(0x21);
    std::unique_ptr<RawClient> b = client(0x22);
    struct Forged {
        const char* what;
        int32_t appid;
        int32_t handle;
    } cases[] = {
        {"another client's application id", b->appid(), a->handle()},
        {"another client's handle", a->appid(), b->handle()},
        {"a handle of no connection", a->appid(), 0x7654321},
        {"a handle of 0", a->appid(), 0},
    };
    size_t before = count("Message dropped");
    for (const Forged& forged : cases) {
        SCOPED_TRACE(forged.what);
        ASSERT_TRUE(
            a->send_bytes(RawClient::request_bytes(SM_QUERY, forged.appid, forged.handle, 16, 0)));
        EXPECT_TRUE(logged_times("Message dropped", before + 1));
        EXPECT_FALSE(a->receive(100));
        EXPECT_FALSE(b->receive(0));
        EXPECT_EQ(count("Message dropped"), ++before);
    }
    // A client cannot detach another.
    ASSERT_TRUE(
        a->send_bytes(RawClient::request_bytes(SM_CLIENT_DETACH, b->appid(), b->handle(), 0, 0)));
    EXPECT_TRUE(logged_times("Message dropped", before + 1));
    ASSERT_TRUE(b->request(SM_QUERY, 16));
    EXPECT_TRUE(b->receive());
    // An attach from an attached client is refused the same way.
    server_test::AttachRequest again;
    again.appid = 0x23;
    ASSERT_TRUE(a->send_bytes(RawClient::attach_bytes(again)));
    EXPECT_FALSE(a->receive(200));
}

// The engine's internal messages come only on its own connection: a client
// that sends one of their types, as itself, is not served, and nothing
// reaches it or the client beside it.
TEST_F(DispatchTest, InternalTypesFromAClientAreDropped)
{
    start("defaults:\n\tautokill_engine = false\n");
    std::unique_ptr<RawClient> a = client(0x31);
    std::unique_ptr<RawClient> b = client(0x32);
    size_t before = count("internal message from a client");
    for (int type :
         {SM_ALERT_MSG, SM_AUDIO_CONDITION_MSG, SM_EVENT_SYNCH_MSG, SM_START_ITERATION_MSG}) {
        SCOPED_TRACE(type);
        ASSERT_TRUE(a->request(type));
        EXPECT_TRUE(logged_times("internal message from a client", ++before));
        EXPECT_FALSE(a->receive(100));
        EXPECT_FALSE(b->receive(0));
    }
    EXPECT_FALSE(logged("Dispatching internal message", 0));
    ASSERT_TRUE(a->request(SM_QUERY, 16));
    EXPECT_TRUE(a->receive());
}

// A peer that connects to the listening socket, and goes, just before the
// engine's own internal connection is not taken for it: the engine serves
// its clients instead of ending on the internal connection's end.
TEST_F(DispatchTest, PeerConnectingBeforeTheInternalConnectionIsNotTakenForIt)
{
    setenv("KADO_TEST_EARLY_PEER", "1", 1);
    start("defaults:\n\tautokill_engine = false\n");
    unsetenv("KADO_TEST_EARLY_PEER");
    EXPECT_TRUE(logged("came before the internal one"));
    std::unique_ptr<RawClient> a = client(0x41);
    ASSERT_TRUE(a->request(SM_QUERY, 16));
    EXPECT_TRUE(a->receive());
    EXPECT_TRUE(server_->running());
    EXPECT_EQ(count("DRQAE0108E"), 0u);
}

class InProcessDispatchTest : public EngineLogTest {
protected:
    void SetUp() override
    {
        EngineLogTest::SetUp();
        Stanza empty;
        server_.reset(new WSI(empty));
        server_->LoadHandlers();
        tlk::captured(true);
    }
    void TearDown() override
    {
        server_.reset();
        wsi_current.source = WSI_SOURCE_NONE;
        EngineLogTest::TearDown();
    }

    static server_test::Message message(int type)
    {
        server_test::Message made(make_spch_msg_with_data_area(0));
        build_spch_msg_hdr(made.get(), nullptr, type, SPCH_MSG_DATA_START, 1);
        return made;
    }

    std::unique_ptr<WSI> server_;
};

TEST_F(InProcessDispatchTest, InternalMessageWithoutHandlerWarns)
{
    Message alert = message(SM_ALERT_MSG);
    wsi_current.source = WSI_SOURCE_INTERNAL;
    Dispatch_Workstation_Messages(alert.get());
    Captured got = capture();
    ASSERT_EQ(got.numbers(), (std::vector<int>{148}));
    EXPECT_NE(got.messages[0].text.find("Dispatch_Workstation_Messages"), std::string::npos);
    EXPECT_EQ(got.messages[0].text.find("WSI:"), std::string::npos);
    EXPECT_TRUE(got.has_line("No handler defined for internal message: 213"));
}

TEST_F(InProcessDispatchTest, ExternalMessagesOnTheInternalConnectionAndUnknownSourcesAreDropped)
{
    Message query = message(SM_QUERY);
    for (int source : {WSI_SOURCE_INTERNAL, WSI_SOURCE_NONE, 5}) {
        SCOPED_TRACE(source);
        wsi_current.source = source;
        Dispatch_Workstation_Messages(query.get());
        Captured got = capture();
        EXPECT_TRUE(got.messages.empty());
        EXPECT_TRUE(got.has_line("Message dropped"));
    }
}

// The request table walked against the message catalogue: a row for every
// request type and for the engine's two internal messages with handlers,
// none for any other type; a handler in every row, a reply of a code (the
// refusal) in every guarded one; and for every row's type a LOG that
// accounts for each member of its body.
TEST(RequestTable, HasARowForEveryRequestTypeAndNoneForAnyOther)
{
    std::set<int> rows;
    for (int k = 0; k < WS_TYPE_COUNT; ++k) {
        const WS_Type& row = WS_Types[k];
        SCOPED_TRACE(row.type);
        EXPECT_TRUE(rows.insert(row.type).second) << "two rows";
        EXPECT_NE(row.handler, nullptr);
        EXPECT_EQ(row.guard[0] != WS_NO_CHECK, row.reply != nullptr);
        EXPECT_EQ(WS_Find(row.type), &row);
        const SmMessage* message = sm_message_of(row.type);
        ASSERT_NE(message, nullptr) << "a row for a type without a name";
        EXPECT_EQ(message->kind, (row.flags & WS_INTERNAL) ? SmKind::INTERNAL : SmKind::REQUEST);
        std::set<int> fields;
        for (int f = 0; f < message->log_count; ++f) {
            const SmLogField& fragment = message->log[f];
            for (const SmLogValue& value : fragment.values)
                if (value.field != 0) fields.insert(value.field);
            for (int item : fragment.items)
                if (item != 0) fields.insert(item);
        }
        EXPECT_EQ(static_cast<int>(fields.size()), message->body_members)
            << "a field of the body the log does not account for";
    }
    const std::set<int> internal = {SM_AUDIO_CONDITION_MSG, SM_EVENT_SYNCH_MSG};
    for (int type = SM_ROUTER; type < WS_REQUEST_COUNT; ++type) {
        const SmMessage* message = sm_message_of(type);
        bool served = (message && message->kind == SmKind::REQUEST) || internal.count(type);
        EXPECT_EQ(rows.count(type), served ? 1u : 0u) << "type " << type;
    }
}

TEST_F(InProcessDispatchTest, LoadHandlersIndexesTheRowsByType)
{
    for (int type = SM_ROUTER; type < WS_REQUEST_COUNT; ++type)
        EXPECT_EQ(WS_Request[type], WS_Find(type)) << type;
}

}  // namespace
