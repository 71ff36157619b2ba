// The session's log identifier: the global one without a session, the copy
// a new session takes, and the formatted identifier with client texts in it.
#include "session_log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

class SessionLogIdTest : public ::testing::Test {
protected:
    void SetUp() override { globalLogId[0] = '\0'; }
    void TearDown() override { globalLogId[0] = '\0'; }
};

TEST_F(SessionLogIdTest, NoSessionGivesTheGlobalLogId)
{
    EXPECT_STREQ(SessionLog::getLogId(nullptr), "");
    std::snprintf(globalLogId, sizeof(globalLogId), "[pid=0x1]");
    EXPECT_STREQ(SessionLog::getLogId(nullptr), "[pid=0x1]");

    // A new session starts with a copy of the global log id.
    SessionLog session;
    EXPECT_STREQ(session.getLogId(), "[pid=0x1]");
    std::snprintf(session.log_id, sizeof(session.log_id), "[sid=a]");
    EXPECT_STREQ(SessionLog::getLogId(&session), "[sid=a]");
    EXPECT_STREQ(SessionLog::getLogId(nullptr), "[pid=0x1]");
    EXPECT_EQ(session.language, nullptr);
    EXPECT_EQ(session.client_language, nullptr);
}

TEST_F(SessionLogIdTest, SetLogIdTakesClientTextsAsDataAndCutsAt255)
{
    const char* format = "[sid=%s]%s[turn=%d][pid=0x%x]";
    SessionLog session;
    std::string longCall(300, 'c');
    struct Case {
        const char* call;
        const char* request;
        std::string expected;
    };
    const Case cases[] = {
        {"c7", "1~2~3", "[sid=c7]1~2~3[turn=12][pid=0x1f]"},
        // Conversions in a client's text stay text.
        {"%n%s%s", "%x", "[sid=%n%s%s]%x[turn=12][pid=0x1f]"},
        {longCall.c_str(), "", ("[sid=" + longCall).substr(0, 255)},
    };
    for (const Case& c : cases) {
        session.setLogId(format, c.call, c.request, 12, 0x1f);
        EXPECT_EQ(std::string(session.getLogId()), c.expected);
    }

    // Without a session the global identifier takes it.
    SessionLog::setLogId(nullptr, format, "g", "", 1, 2);
    EXPECT_STREQ(globalLogId, "[sid=g][turn=1][pid=0x2]");
    EXPECT_EQ(std::string(session.getLogId()), cases[2].expected);
}

}  // namespace
