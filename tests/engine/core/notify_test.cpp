// Notification groups: membership and order in-process, and registration
// through SM_SET and SM_QUERY against the server core over loopback TCP.
#include "notify.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "../server_fixture.h"
#include "wsi.h"

namespace {

using server_test::Message;
using server_test::RawClient;

TEST(NotiGroup, MembersAddRemoveAndAnswerTheirCodes)
{
    noti_group group{0, nullptr};
    EXPECT_EQ(group.add_to_group(1, 5), 0);
    EXPECT_EQ(group.add_to_group(2, 6), 0);
    EXPECT_EQ(group.add_to_group(1, 7), 176);
    EXPECT_EQ(group.get_number_of_members(), 2);
    // The newest member stands first.
    ASSERT_NE(group.head, nullptr);
    EXPECT_EQ(group.head->key, 2);
    EXPECT_EQ(group.head->next->slot, 5);
    EXPECT_EQ(group.remove_from_group(3), 175);
    EXPECT_EQ(group.remove_from_group(1), 0);
    EXPECT_EQ(group.is_member_of_group(1), 0);
    EXPECT_EQ(group.is_member_of_group(2), 1);
    group.clear();
    EXPECT_EQ(group.get_number_of_members(), 0);
}

TEST(NotiGroup, RegistrationSetsTheKindsFlagAndQueryAnswersItemsOutsideTheKinds)
{
    EXPECT_EQ(Register_Notification(0x5, 9, 14, 1), 0);
    EXPECT_EQ(wsi_notify.mic_state, 1);
    ASSERT_NE(mic_state_group.head, nullptr);
    EXPECT_EQ(mic_state_group.head->slot, 9);
    int member = -1;
    EXPECT_EQ(Query_Notification(0x5, 14, &member), 0);
    EXPECT_EQ(member, 1);
    EXPECT_EQ(Query_Notification(0x6, 14, &member), 0);
    EXPECT_EQ(member, 0);
    EXPECT_EQ(Query_Notification(0x5, 11, &member), 1);
    EXPECT_EQ(member, 0);
    EXPECT_EQ(Register_Notification(0x5, -1, 19, 1), 1);
    EXPECT_EQ(Register_Notification(0x6, -1, 14, 0), 175);
    EXPECT_EQ(wsi_notify.mic_state, 1);
    Remove_Client_From_Notify(0x5);
    EXPECT_EQ(mic_state_group.get_number_of_members(), 0);
    EXPECT_EQ(Register_Notification(0x6, -1, 14, 0), 175);
    EXPECT_EQ(wsi_notify.mic_state, 0);
}

class NotificationTest : public server_test::ServerTest {
protected:
    // Registers item 16 and takes the registration's reply and four states.
    void registerEngineState(RawClient& member)
    {
        ASSERT_TRUE(member.request(SM_SET, 16, 1));
        Message reply = member.receive();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->type, SM_SET_REPLY);
        EXPECT_EQ(reply->rc, 0);
        std::vector<int> states;
        for (int i = 0; i < 4; ++i) {
            Message state = member.receive();
            ASSERT_TRUE(state);
            ASSERT_EQ(state->type, SM_ENGINE_STATE);
            states.push_back(spch_body_int32(state.get(), SmEngineState::ENGINE_STATE));
        }
        EXPECT_EQ(states, (std::vector<int>{2, 6, 14, 1}));
    }

    void drainStates(RawClient& member)
    {
        for (int i = 0; i < 4; ++i) {
            Message state = member.receive();
            ASSERT_TRUE(state);
            EXPECT_EQ(state->type, SM_ENGINE_STATE);
        }
    }

    int answer(RawClient& member, int type, int item, int value, int* code)
    {
        EXPECT_TRUE(member.request(type, item, value));
        Message reply = member.receive();
        EXPECT_TRUE(reply);
        if (!reply) return -1;
        *code = reply->rc;
        EXPECT_EQ(spch_body_int32(reply.get(), SmSet::ITEM), item);
        return spch_body_int32(reply.get(), SmSet::VALUE);
    }
};

TEST_F(NotificationTest, EngineStateGoesToTheNewestMemberFirst)
{
    start("defaults:\n\tautokill_engine = false\n");
    std::unique_ptr<RawClient> a = client(0xa);
    std::unique_ptr<RawClient> b = client(0xb);
    registerEngineState(*a);
    registerEngineState(*b);
    std::unique_ptr<RawClient> third = client(0xc);
    Message to_b = b->receive();
    ASSERT_TRUE(to_b);
    EXPECT_EQ(spch_body_int32(to_b.get(), SmEngineState::ENGINE_STATE), 10);
    Message to_a = a->receive();
    ASSERT_TRUE(to_a);
    EXPECT_EQ(spch_body_int32(to_a.get(), SmEngineState::ENGINE_STATE), 10);
    // The third client is no member.
    EXPECT_FALSE(third->receive(100));
}

TEST_F(NotificationTest, RegistrationCodesAndQueries)
{
    start("defaults:\n\tautokill_engine = false\n");
    std::unique_ptr<RawClient> member = client(0xd);
    std::unique_ptr<RawClient> other = client(0xe);
    registerEngineState(*member);
    int code = -1;
    // Every set request of item 16 is answered with the four states, the
    // refused ones too.
    answer(*member, SM_SET, 16, 1, &code);
    EXPECT_EQ(code, 176);
    drainStates(*member);
    answer(*other, SM_SET, 16, 0, &code);
    EXPECT_EQ(code, 175);
    drainStates(*other);
    EXPECT_EQ(answer(*member, SM_QUERY, 16, 0, &code), 1);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(answer(*other, SM_QUERY, 16, 0, &code), 0);
    EXPECT_EQ(code, 0);
    // Items outside the notification kinds are served by their own rules:
    // a threshold needs a user, the usage time-out is answered.
    answer(*member, SM_SET, 11, 50, &code);
    EXPECT_EQ(code, 90);
    answer(*member, SM_QUERY, 42, 0, &code);
    EXPECT_EQ(code, 0);
    // Registration for microphone state is answered with the state: off.
    EXPECT_EQ(answer(*member, SM_SET, 14, 1, &code), 1);
    EXPECT_EQ(code, 0);
    Message state = member->receive();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->type, SM_MIC_STATE);
}

TEST_F(NotificationTest, DroppedClientLeavesEveryGroup)
{
    start("defaults:\n\tautokill_engine = false\n");
    std::unique_ptr<RawClient> watcher = client(0x1);
    std::unique_ptr<RawClient> leaving = client(0x2);
    registerEngineState(*watcher);
    registerEngineState(*leaving);
    int code = -1;
    answer(*leaving, SM_SET, 14, 1, &code);
    ASSERT_TRUE(leaving->receive());
    leaving->close_now();
    Message state = watcher->receive();
    ASSERT_TRUE(state);
    EXPECT_EQ(spch_body_int32(state.get(), SmEngineState::ENGINE_STATE), 11);
    // A new client with the same application id is in no group.
    std::unique_ptr<RawClient> again = client(0x2);
    ASSERT_TRUE(watcher->receive());
    EXPECT_EQ(answer(*again, SM_QUERY, 16, 0, &code), 0);
    EXPECT_EQ(answer(*again, SM_QUERY, 14, 0, &code), 0);
}

TEST_F(NotificationTest, MemberThatStopsReadingDoesNotDelayTheOthers)
{
    start("defaults:\n\tautokill_engine = false\n");
    std::unique_ptr<RawClient> sleeper = client(0x3);
    std::unique_ptr<RawClient> reader = client(0x4);
    registerEngineState(*sleeper);
    registerEngineState(*reader);
    // Many attaches and detaches: the sleeper reads none of its states.
    // Each of the reader's comes within 5 s: half the 10 s an engine held
    // up by the sleeper would take, and room for a loaded machine.
    for (int i = 0; i < 300; ++i) {
        std::unique_ptr<RawClient> passing = client(0x100 + i);
        passing->request(SM_CLIENT_DETACH);
        Message attached = reader->receive(5000);
        ASSERT_TRUE(attached) << i;
        Message detached = reader->receive(5000);
        ASSERT_TRUE(detached) << i;
    }
}

}  // namespace
