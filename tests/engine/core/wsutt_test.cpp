// The utterance number request in-process: the real audio controller over
// the fault library, the scripted bridge, a recognition client holding the
// focus whose line receives the replies, and two piled sessions.
#include "wsutt.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "../audio_fixture.h"
#include "session_pile.h"
#include "smlayout.h"
#include "smmsg.h"
#include "wsattach.h"
#include "wsi.h"
#include "wsmic.h"

namespace {
namespace wsutt_test {

struct MessageDeleter {
    void operator()(_SPCH_MSG* message) const { spch_free_msg(message); }
};
using Request = std::unique_ptr<_SPCH_MSG, MessageDeleter>;

class UtteranceNumberTest : public AudioTest {
protected:
    void SetUp() override
    {
        AudioTest::SetUp();
        ASSERT_EQ(open("pcm;audfault.so;;fd=never", "mic_on 1\n"), 0);
        session_->decoder_closed = 0;
        WSI_Client& client = wsi_clients.client[0];
        client.in_use = 1;
        client.appid = kAppId;
        client.slot = line_.slot;
        client.mode = 1;
        client.connection = nullptr;  // not one an earlier client of the slot left
        wsi_clients.focus_appid = kAppId;
        wsi_current.current_appid = kAppId;
        wsi_current.utterance_number = 4;
        wsi_current.utterance_number_set = 0;
        for (Session*& session : piled_) {
            session = new Session;
            pileSession(session);
        }
        capture();
    }
    void TearDown() override
    {
        for (Session* session : piled_)
            deleteSession(session);
        wsi_clients.focus_appid = 0;
        wsi_current.current_appid = 0;
        wsi_current.utterance_number = 0;
        wsi_current.utterance_number_set = 0;
        wsi_current.pending_decodes = 0;
        wsi_current.decoding_active = 0;
        wsi_current.call_id = nullptr;
        AudioTest::TearDown();
    }
    static Request request(int type)
    {
        Request message(make_spch_msg_with_data_area(64));
        build_spch_msg_hdr(message.get(), nullptr, type, SPCH_MSG_DATA_START + 4, 5);
        message->appid = kAppId;
        return message;
    }
    // The reply's code and number; {-1, -1} when none came.
    std::pair<int, int> set(int32_t number)
    {
        Request message = request(SM_SET_UTTERANCE_NUMBER);
        spch_set_body_int32(message.get(), SmSetUtteranceNumber::UTTNO, number);
        Set_Utterance_Number(message.get());
        return reply(SM_SET_UTTERANCE_NUMBER_REPLY, SmSetUtteranceNumberReply::UTTNO);
    }
    int micOn(int32_t appid = kAppId)
    {
        Request on = request(SM_MIC_ON);
        on->appid = appid;
        Mic_On(on.get());
        int number = reply(SM_MIC_ON_REPLY, SmMicOnReply::UTTNO).second;
        Request off = request(SM_MIC_OFF);
        off->appid = appid;
        Mic_Off(off.get());
        sent();
        return number;
    }
    std::pair<int, int> reply(int type, int offset)
    {
        std::pair<int, int> out{-1, -1};
        for (const Sent& message : sent())
            if (message.type == type) out = {message.rc, message.body(offset)};
        return out;
    }
    static std::string logId(int turn, const char* call = "")
    {
        char text[300];
        std::snprintf(text, sizeof(text), "[sid=%s][turn=%d][pid=0x%x]", call, turn,
                      static_cast<unsigned>(getpid()));
        return text;
    }
    bool called(const std::vector<std::string>& calls, const std::string& call) const
    {
        return std::find(calls.begin(), calls.end(), call) != calls.end();
    }

    Session* piled_[2] = {};
};

TEST_F(UtteranceNumberTest, RefusedRequestsChangeNothing)
{
    struct Case {
        const char* what;
        int32_t number;
        void (*arrange)();
        int code;
        bool warned;
    };
    const Case cases[] = {
        {"zero", 0, [] {}, 71, true},
        {"negative", -5, [] {}, 71, true},
        {"not the focus holder", 7, [] { wsi_clients.focus_appid = kAppId + 1; }, 1, false},
        {"database client", 7, [] { wsi_clients.client[0].mode = 0; }, 1, false},
        {"no client record", 7, [] { wsi_clients.client[0].in_use = 0; }, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        EXPECT_EQ(set(c.number), std::make_pair(c.code, 4));
        EXPECT_EQ(wsi_current.utterance_number, 4);
        EXPECT_EQ(wsi_current.utterance_number_set, 0);
        Captured log = capture();
        EXPECT_EQ(log.numbers(), c.warned ? std::vector<int>{154} : std::vector<int>{});
        if (c.warned) {
            ASSERT_FALSE(log.messages.empty());
            EXPECT_NE(log.messages[0].text.find("DRQAE0317W"), std::string::npos);
        }
        EXPECT_NE(piled_[0]->getLogId(), logId(c.number));
        wsi_clients.focus_appid = kAppId;
        wsi_clients.client[0].mode = 1;
        wsi_clients.client[0].in_use = 1;
    }
    EXPECT_EQ(count(faultCalls(), "AudioSetSource"), 0);
}

TEST_F(UtteranceNumberTest, ANewNumberReachesTheLogIdsTheEngineAndTheAudioLibrary)
{
    EXPECT_EQ(set(1000000), std::make_pair(0, 1000000));
    EXPECT_EQ(wsi_current.utterance_number, 1000000);
    EXPECT_EQ(wsi_current.utterance_number_set, 1);
    for (Session* session : piled_)
        EXPECT_EQ(session->getLogId(), logId(1000000));
    std::vector<std::string> calls = bridgeCalls();
    EXPECT_TRUE(called(calls, "Set_LogId " + logId(1000000)));
    EXPECT_TRUE(called(calls, "Set_NewUtterance"));
    // The audio side hands the turn to the engine, which takes it.
    EXPECT_TRUE(called(calls, "Set_Param SD:New_Turn 1000000"));
}

TEST_F(UtteranceNumberTest, TheCallIdIsTakenLiterally)
{
    char call[] = "%s%n";
    wsi_current.call_id = call;
    EXPECT_EQ(set(9).first, 0);
    for (Session* session : piled_)
        EXPECT_EQ(session->getLogId(), logId(9, "%s%n"));
}

TEST_F(UtteranceNumberTest, TheLastNumberSetNumbersTheNextUtterance)
{
    EXPECT_EQ(set(7).first, 0);
    EXPECT_EQ(set(9).first, 0);
    EXPECT_EQ(micOn(), 9);
    EXPECT_EQ(micOn(), 10);
    EXPECT_EQ(wsi_current.utterance_number_set, 0);
}

// A number set for the next utterance is the setting client's own: when
// it goes unused with its client, a client staying beside numbers its next
// utterance on from the number before, not with the number (and over the
// saved files) of another's choosing.  A number already used, or set by
// the client that stays, is kept.
TEST_F(UtteranceNumberTest, ANumberSetEndsWithItsClientUnlessUsed)
{
    struct Case {
        const char* what;
        bool used;    // the setter spoke under the number before going
        bool stayer;  // the client that stays set it, not the one going
        int next;     // the staying client's next utterance
    };
    const Case cases[] = {
        {"unused, setter goes", false, false, 5},
        {"used, setter goes", true, false, 3},
        {"unused, set by the client that stays", false, true, 2},
    };
    const int32_t kStayer = kAppId + 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        wsi_current.utterance_number = 4;
        wsi_current.utterance_number_set = 0;
        // The replies of both come on the fixture's line; the one going has
        // no line of its own to give up.
        WSI_Client& stays = wsi_clients.client[1];
        stays = wsi_clients.client[0];
        stays.appid = kStayer;
        WSI_Client& going = wsi_clients.client[0];
        going.in_use = 1;
        going.appid = kAppId;
        going.slot = -1;
        going.mode = 1;
        going.connection = nullptr;
        wsi_clients.client_count = 2;
        wsi_clients.focus_appid = c.stayer ? kStayer : kAppId;
        wsi_current.current_appid = wsi_clients.focus_appid;
        Request message = request(SM_SET_UTTERANCE_NUMBER);
        message->appid = wsi_clients.focus_appid;
        spch_set_body_int32(message.get(), SmSetUtteranceNumber::UTTNO, 2);
        Set_Utterance_Number(message.get());
        ASSERT_EQ(reply(SM_SET_UTTERANCE_NUMBER_REPLY, SmSetUtteranceNumberReply::UTTNO).first, 0);
        if (c.used) {
            EXPECT_EQ(micOn(), 2);
        }
        Drop_Client(0, kAppId, "detached");
        sent();
        if (!c.used && !c.stayer) {
            for (Session* session : piled_)
                EXPECT_EQ(session->getLogId(), logId(4));
        }
        wsi_clients.focus_appid = kStayer;
        wsi_current.current_appid = kStayer;
        wsi_current.current_slot = line_.slot;
        EXPECT_EQ(micOn(kStayer), c.next);
        wsi_clients.client[0] = wsi_clients.client[1];
        wsi_clients.client[0].appid = kAppId;
        wsi_clients.client[1] = WSI_Client();
    }
}

}  // namespace wsutt_test
}  // namespace
