// Audio focus: over loopback TCP as clients see it (the focus-state
// group's events), and in-process for the switch that waits for the
// decoder while an utterance is processed.
#include "focus.h"

#include <memory>
#include <string>
#include <vector>

#include "../decoder_fixture.h"
#include "../protocol_fixture.h"
#include "../reco_fixture.h"
#include "../reply_fixture.h"
#include "deco_ctl.h"
#include "notify.h"
#include "pap_direct.h"
#include "server_seams.h"
#include "stanza.h"
#include "wsattach.h"
#include "wsclient.h"
#include "wsset.h"

namespace {

using reco_test::InitRequest;
using reco_test::Message;
using reco_test::RawClient;
using reco_test::Request;

class FocusTest : public reco_test::RecoServerTest {
public:
    // The next focus-state event of the watcher: "<state in hex> <name>".
    std::string nextFocusEvent(RawClient& watcher, int timeout_ms = 3000)
    {
        Message event = receiveType(watcher, SM_FOCUS_STATE, nullptr, timeout_ms);
        if (!event) return "none";
        char state[16];
        std::snprintf(state, sizeof(state), "%x",
                      static_cast<unsigned>(spch_body_int32(event.get(), SmFocusState::STATE)));
        return std::string(state) + " " + text(event.get(), SmFocusState::APPLICATION_NAME);
    }
    static InitRequest shared()
    {
        InitRequest request;
        request.override_lock = -1;
        return request;
    }
    // The engine started; the watcher in the focus-state group; "nav"
    // initialised by `navigator`, and "beta", sharing, which takes the focus
    // from it.
    void navigatorThenBeta(const InitRequest& navigator, std::unique_ptr<RawClient>& watcher,
                           std::unique_ptr<RawClient>& nav, std::unique_ptr<RawClient>& b)
    {
        startEngine();
        watcher = named(0x300, "watcher");
        ASSERT_TRUE(joinFocusGroup(*watcher));
        nav = named(0x101, "nav");
        ASSERT_EQ(initRecognizer(*nav, navigator), 0);
        b = named(0x102, "beta");
        ASSERT_EQ(initRecognizer(*b, shared()), 0);
        EXPECT_EQ(nextFocusEvent(*watcher), "1 nav");
        EXPECT_EQ(nextFocusEvent(*watcher), "20003 nav");
        EXPECT_EQ(nextFocusEvent(*watcher), "1 beta");
    }
};

Request eventNotify(int32_t id, uint32_t time, uint32_t flags)
{
    Request request(SM_EVENT_NOTIFY);
    request.number(SmEventNotify::EVENT_ID, id)
        .number(SmEventNotify::TIME, static_cast<int32_t>(time))
        .number(SmEventNotify::FLAGS, static_cast<int32_t>(flags));
    return request;
}

TEST_F(FocusTest, AClientThatInitialisesTakesTheFocus)
{
    startEngine();
    std::unique_ptr<RawClient> watcher = named(0x300, "watcher");
    ASSERT_TRUE(joinFocusGroup(*watcher));
    std::unique_ptr<RawClient> a = named(0x101, "alpha");
    ASSERT_EQ(initRecognizer(*a), 0);
    EXPECT_EQ(nextFocusEvent(*watcher), "1 alpha");
    std::unique_ptr<RawClient> b = named(0x102, "beta");
    ASSERT_EQ(initRecognizer(*b, shared()), 0);
    EXPECT_EQ(nextFocusEvent(*watcher), "20003 alpha");
    EXPECT_EQ(nextFocusEvent(*watcher), "1 beta");
    // b gives the focus back: with no navigator nobody gets it.
    Message reply = ask(*b, Request(SM_TERMINATE_RECOGNIZER), SM_TERMINATE_RECOGNIZER_REPLY);
    ASSERT_TRUE(reply);
    EXPECT_EQ(nextFocusEvent(*watcher), "10003 beta");
    EXPECT_EQ(nextFocusEvent(*watcher, 200), "none");
    // A terminating client that does not hold the focus changes nothing.
    reply = ask(*a, Request(SM_TERMINATE_RECOGNIZER), SM_TERMINATE_RECOGNIZER_REPLY);
    ASSERT_TRUE(reply);
    EXPECT_EQ(nextFocusEvent(*watcher, 200), "none");
}

TEST_F(FocusTest, ReleasedFocusGoesToTheNavigator)
{
    InitRequest navigator;
    navigator.navigator = 1;
    std::unique_ptr<RawClient> watcher, nav, b;
    ASSERT_NO_FATAL_FAILURE(navigatorThenBeta(navigator, watcher, nav, b));
    ASSERT_TRUE(ask(*b, Request(SM_TERMINATE_RECOGNIZER), SM_TERMINATE_RECOGNIZER_REPLY));
    EXPECT_EQ(nextFocusEvent(*watcher), "10003 beta");
    EXPECT_EQ(nextFocusEvent(*watcher), "1 nav");
    // The navigator giving the focus back hands it to nobody.
    ASSERT_TRUE(ask(*nav, Request(SM_TERMINATE_RECOGNIZER), SM_TERMINATE_RECOGNIZER_REPLY));
    EXPECT_EQ(nextFocusEvent(*watcher), "10003 nav");
    EXPECT_EQ(nextFocusEvent(*watcher, 200), "none");
}

// A navigator that goes leaves the role free: the next client asking for it
// becomes the navigator, and the focus given back goes to that one.
TEST_F(FocusTest, ANavigatorThatGoesLeavesTheRoleToTheNext)
{
    InitRequest navigator = shared();
    navigator.navigator = 1;
    std::unique_ptr<RawClient> watcher, nav, b;
    ASSERT_NO_FATAL_FAILURE(navigatorThenBeta(navigator, watcher, nav, b));
    ASSERT_TRUE(nav->request(SM_CLIENT_DETACH));
    EXPECT_TRUE(nav->closed_by_server());
    std::unique_ptr<RawClient> c = named(0x103, "gamma");
    ASSERT_EQ(initRecognizer(*c, navigator), 0);
    EXPECT_EQ(nextFocusEvent(*watcher), "20003 beta");
    EXPECT_EQ(nextFocusEvent(*watcher), "1 gamma");
    std::unique_ptr<RawClient> d = named(0x104, "delta");
    ASSERT_EQ(initRecognizer(*d, shared()), 0);
    EXPECT_EQ(nextFocusEvent(*watcher), "20003 gamma");
    EXPECT_EQ(nextFocusEvent(*watcher), "1 delta");
    ASSERT_TRUE(ask(*d, Request(SM_TERMINATE_RECOGNIZER), SM_TERMINATE_RECOGNIZER_REPLY));
    EXPECT_EQ(nextFocusEvent(*watcher), "10003 delta");
    EXPECT_EQ(nextFocusEvent(*watcher), "1 gamma");
}

TEST_F(FocusTest, EventNotifyAnswersTheNavigatorAndTheOwner)
{
    startEngine();
    std::unique_ptr<RawClient> nav = named(0x101, "nav");
    InitRequest navigator;
    navigator.navigator = 1;
    ASSERT_EQ(initRecognizer(*nav, navigator), 0);
    std::unique_ptr<RawClient> b = named(0x102, "beta");
    ASSERT_EQ(initRecognizer(*b, shared()), 0);
    std::unique_ptr<RawClient> c = named(0x103, "gamma");
    struct Case {
        RawClient* sender;
        int rc;
    } cases[] = {{nav.get(), 0}, {b.get(), 0}, {c.get(), 1}};
    for (const Case& one : cases) {
        SCOPED_TRACE(one.sender->appid());
        Message reply = ask(*one.sender, eventNotify(0x4711, 1234, 0x6), SM_EVENT_NOTIFY_REPLY, 7);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->rc, one.rc);
        EXPECT_EQ(reply->synch, 7);
        EXPECT_EQ(spch_body_int32(reply.get(), SmEventNotifyReply::EVENT_ID), 0x4711);
        EXPECT_EQ(spch_body_int32(reply.get(), SmEventNotifyReply::TIME), 1234);
        EXPECT_EQ(spch_body_int32(reply.get(), SmEventNotifyReply::FLAGS), 0x6);
    }
}

// In-process: the switch that waits for the decoder.
class FocusSwitchTest : public DecoderTest {
protected:
    void SetUp() override
    {
        DecoderTest::SetUp();
        for (int appid : {0xa1, 0xb1}) {
            int index = Add_Client(-1, appid, appid == 0xa1 ? "alpha" : "beta", "host", nullptr);
            ASSERT_GE(index, 0);
        }
    }
    void TearDown() override
    {
        for (int i = 0; i < WSI_MAX_CLIENTS; ++i)
            Remove_Client(i);
        wsi_clients.focus_appid = 0;
        wsi_clients.focus_other = -1;
        focus_switch_pending = 0;
        wsi_clients.reduced_cpu_appid = 0;
        wsi_current.decoding_active = 0;
        DecoderTest::TearDown();
    }
    static protocol_test::MessagePtr from(int appid)
    {
        reco_test::Request request(SM_INIT_RECOGNIZER);
        return protocol_test::from_bytes(request.bytes(appid, 0));
    }
    // a holds the focus and speaks; b asks for it and waits for the decoder.
    void bWaitsWhileASpeaks()
    {
        openSession();
        ASSERT_EQ(Request_Focus(from(0xa1).get()), 0);
        wsi_current.decoding_active = 1;
        DC_Dir->Start_Decoding("1~a1~0", nullptr, nullptr, nullptr, 1);
        Request_Focus(from(0xb1).get());
        ASSERT_EQ(focus_switch_pending, 0xb1);
    }
};

TEST_F(FocusSwitchTest, ARequestDuringAnUtteranceWaitsForTheDecoder)
{
    openSession();
    DC_Dir->Start_Decoding("1~a1~0", nullptr, nullptr, nullptr, 1);
    wsi_current.utterance_number = 1;
    ASSERT_EQ(Request_Focus(from(0xa1).get()), 0);
    EXPECT_EQ(wsi_clients.focus_appid, 0xa1);
    // b asks while a speaks: the decoder queues a switch event.
    wsi_current.decoding_active = 1;
    Request_Focus(from(0xb1).get());
    EXPECT_EQ(wsi_clients.focus_appid, 0xa1);
    EXPECT_EQ(focus_switch_pending, 0xb1);
    ASSERT_TRUE(deco_parms.event_queue);
    EXPECT_EQ(deco_parms.event_queue->flags, FOCUS_EVENT_SWITCH);
    EXPECT_STREQ(deco_parms.event_queue->request_id, "-1~b1~0");
    // Only the waiting client's switch is made.
    EXPECT_EQ(Switch_Focus(0xa1), 0);
    // The audio reaches the event (a flush at the current frame): the
    // focus passes to b.
    DC_Dir->Event_Notify("1~a1~0", 0, 1, 0, DC_EVENT_SWITCH | DC_EVENT_NO_HALT);
    EXPECT_EQ(wsi_clients.focus_appid, 0xb1);
    EXPECT_EQ(focus_switch_pending, 0);
    EXPECT_EQ(deco_parms.event_queue, nullptr);
}

// The owner's reduced CPU mode lasts while it keeps the focus for its
// utterance, and ends when the decoder makes the switch.
TEST_F(FocusSwitchTest, ReducedCpuModeEndsWithTheSwitch)
{
    ASSERT_NO_FATAL_FAILURE(bWaitsWhileASpeaks());
    wsi_clients.reduced_cpu_appid = 0xa1;
    EXPECT_EQ(Switch_Focus(0xa1), 0);
    EXPECT_EQ(wsi_clients.reduced_cpu_appid, 0xa1);
    DC_Dir->Event_Notify("1~a1~0", 0, 1, 0, DC_EVENT_SWITCH | DC_EVENT_NO_HALT);
    EXPECT_EQ(wsi_clients.focus_appid, 0xb1);
    EXPECT_EQ(wsi_clients.reduced_cpu_appid, 0);
}

TEST_F(FocusSwitchTest, TheOwnerReleasingDuringTheUtteranceHandsOverToTheWaitingClient)
{
    ASSERT_NO_FATAL_FAILURE(bWaitsWhileASpeaks());
    // a's release flushes the utterance to the current frame, which runs
    // the waiting switch.
    Release_Focus(from(0xa1).get());
    EXPECT_EQ(wsi_clients.focus_appid, 0xb1);
    EXPECT_EQ(focus_switch_pending, 0);
    EXPECT_EQ(deco_parms.event_queue, nullptr);
}

TEST_F(FocusSwitchTest, AWaitingClientThatTerminatesOnlyStopsWaiting)
{
    ASSERT_NO_FATAL_FAILURE(bWaitsWhileASpeaks());
    Release_Focus(from(0xb1).get());
    EXPECT_EQ(focus_switch_pending, 0);
    EXPECT_EQ(wsi_clients.focus_appid, 0xa1);
    EXPECT_EQ(Switch_Focus(0xb1), 0);
}

// A waiting client that leaves stops waiting: the switch queued for it,
// reached by the decoder, leaves the holder its focus.
TEST_F(FocusSwitchTest, AWaitingClientThatLeavesOnlyStopsWaiting)
{
    ASSERT_NO_FATAL_FAILURE(bWaitsWhileASpeaks());
    Drop_Client(Find_Client(0xb1), 0xb1, "detached");
    EXPECT_EQ(focus_switch_pending, 0);
    DC_Dir->Event_Notify("1~a1~0", 0, 1, 0, DC_EVENT_SWITCH | DC_EVENT_NO_HALT);
    EXPECT_EQ(wsi_clients.focus_appid, 0xa1);
}

}  // namespace

namespace {

// The engine-state group, heard on a client line.
class ExclusiveVocabsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        engine_state_group.clear();
        ASSERT_EQ(engine_state_group.add_to_group(0x77, line_.slot), 0);
        wsi_notify.engine_state = 1;
        wsi_parms.engine_state = 0;
        wsi_clients.navigator_appid = 0x11;
    }
    void TearDown() override
    {
        engine_state_group.clear();
        wsi_notify.engine_state = 0;
        wsi_parms.engine_state = 0;
        wsi_clients.navigator_appid = 0;
        wsi_clients.reduced_cpu_appid = 0;
    }
    // The engine states sent since the last call.
    std::vector<uint32_t> states()
    {
        std::vector<uint32_t> out;
        std::string bytes = line_.received();
        size_t at = 0;
        while (at + SPCH_MSG_DATA_START <= bytes.size()) {
            protocol_test::MessagePtr message = protocol_test::from_bytes(bytes.substr(at));
            if (!message || message->length < SPCH_MSG_DATA_START) break;
            if (message->type == SM_ENGINE_STATE)
                out.push_back(static_cast<uint32_t>(
                    spch_body_int32(message.get(), SmEngineState::ENGINE_STATE)));
            at += static_cast<size_t>(message->length);
        }
        return out;
    }
    reply_test::ClientLine line_;
};

TEST_F(ExclusiveVocabsTest, EachChangeIsAnnouncedOnce)
{
    struct Case {
        int appid;
        int enabled;
        std::vector<uint32_t> sent;
    } cases[] = {
        {0x11, 1, {4}}, {0x11, 1, {}}, {0x22, 1, {5}}, {0x22, 0, {6}}, {0x11, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.appid) + " " + std::to_string(c.enabled));
        EXPECT_EQ(Notify_Exclusive_Vocabs(c.appid, c.enabled), 0);
        EXPECT_EQ(states(), c.sent);
    }
}

TEST_F(ExclusiveVocabsTest, LeavingReducedCpuModeIsForItsHolderOnly)
{
    kado_test::seam_calls().clear();
    PAP_Direct* saved = PAP_Dir;
    Stanza none;
    PAP_Direct::Initialize(PAP_Dir, none);
    // An open audio session keeps item 31, which leaving the mode resets.
    PapState& audio = pap_state(*PAP_Dir);
    audio.ap_open = 1;
    audio.loaded = 1;
    audio.item31 = 7;
    wsi_clients.reduced_cpu_appid = 0x22;
    EXPECT_EQ(Exit_Reduced_CPU_Mode(0x33, 31, 0), 0);
    EXPECT_EQ(wsi_clients.reduced_cpu_appid, 0x22);
    EXPECT_TRUE(states().empty());
    EXPECT_EQ(audio.item31, 7);
    EXPECT_EQ(Exit_Reduced_CPU_Mode(0x22, 31, 0), 0);
    EXPECT_EQ(wsi_clients.reduced_cpu_appid, 0);
    EXPECT_EQ(audio.item31, 0);
    EXPECT_EQ(states(), std::vector<uint32_t>{2});
    audio.ap_open = 0;
    audio.loaded = 0;
    PAP_Dir = saved;
}

}  // namespace
