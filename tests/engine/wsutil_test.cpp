// Request utilities.
#include "wsutil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "session.h"
#include "sysvars.h"
#include "wsi.h"

namespace {

// Each test runs against a private session and may overwrite client entry 3 of the process-wide
// table. SetUp keeps the old session pointer and a copy of the entry, and TearDown puts both back,
// so no later test sees a pointer to the destroyed session_.
class RequestUtilities : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_ = sessionState;
        sessionState = &session_;
        saved_clients_ = wsi_clients.client[3];
    }
    void TearDown() override
    {
        sessionState = saved_;
        wsi_clients.client[3] = saved_clients_;
        wsi_parms.time_offset = 0;
    }

    Session session_;
    SessionLog* saved_ = nullptr;
    WSI_Client saved_clients_;
};

TEST_F(RequestUtilities, ReplyIdsOfTheCurrentSessionAreAccepted)
{
    WSI_Client& client = wsi_clients.client[3];
    client.in_use = 1;
    client.appid = 0x1f;
    client.slot = 7;
    client.session_number = 12;
    client.result_mode = 4;
    // The id reads session~appid~client with the appid in hex: 12~1f~3 names session 12, appid
    // 0x1f and entry 3, and is refused while session 13 is current. With session -1 the client is
    // found by its appid, since the third field is 0 there and the client sits in entry 3.
    struct Case {
        const char* id;
        int session;
        int accepted;
    } cases[] = {
        {"12~1f~3", 12, 1},  {"12~1f~3", 13, 0},  {"-1~-1~0", 12, 0},
        {"-1~1f~0", 5, 1},   {"", 12, 0},         {"12~zz", 12, 0},
        {"12~1f", 12, 0},    {"12~1f~3x", 12, 0}, {"12~1f~99999", 12, 0},
        {"12~1f~3~", 12, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        session_.session_dir_number = c.session;
        int mode = -1;
        EXPECT_EQ(CheckReplyId(c.id, 0, &mode), c.accepted);
        // The result mode is given only for a request id of a session.
        if (c.accepted) {
            EXPECT_EQ(mode, c.id[0] == '-' ? -1 : 4);
        }
        // Called after refused ids too, so it must leave the session alone when nothing was
        // switched.
        RestoreReplyId();
        EXPECT_EQ(session_.session_dir_number, c.session);
    }
    std::string long_id = "12~1f~3" + std::string(63, '0');
    EXPECT_EQ(CheckReplyId(long_id.c_str(), 0, nullptr), 0);
    // A client of session -1 is made current.
    session_.session_dir_number = 5;
    wsi_current.current_slot = 0;
    EXPECT_EQ(CheckReplyId("-1~1f~0", 0, nullptr), 1);
    // The value is the client's slot field, 7, not its index 3 in the table.
    EXPECT_EQ(wsi_current.current_slot, 7);
    EXPECT_EQ(session_.session_dir_number, 12);
    RestoreReplyId();
    EXPECT_EQ(wsi_current.current_slot, 0);
    EXPECT_EQ(session_.session_dir_number, 5);
}

TEST_F(RequestUtilities, RequestIdIsStoredInTheConnection)
{
    Connection connection;
    session_.session_dir_number = 12;
    SetRequestId(&connection, 0x1f, 3);
    EXPECT_STREQ(connection.request_id, "12~1f~3");
    // The appid prints as unsigned hex, so -1 becomes ffffffff, while the last field stays signed
    // decimal.
    SetRequestId(&connection, -1, -2);
    EXPECT_STREQ(connection.request_id, "12~ffffffff~-2");
}

TEST_F(RequestUtilities, AudioStrings)
{
    // The expected paths follow the configured directory, with a slash added only where it is
    // wanting. A bare library name gets this prefix, /opt/a.so keeps its own path, and empty
    // fields fall back to pcm and audlinux.so.
    std::string bin = sysvget(SPCH_BIN);
    if (!bin.empty() && bin.back() != '/') bin += "/";
    struct Case {
        const char* audio;
        const char* type;
        std::string library;
        const char* third;
        const char* fourth;
        int rc;
    } cases[] = {
        {"", "pcm", bin + "audlinux.so", "", "", 0},
        {nullptr, "pcm", bin + "audlinux.so", "", "", 0},
        {"mulaw;/opt/a.so;x;y", "mulaw", "/opt/a.so", "x", "y", 0},
        {"pcm;b.so", "pcm", bin + "b.so", "", "", 0},
        {";;;", "pcm", bin + "audlinux.so", "", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.audio ? c.audio : "(null)");
        char* type = nullptr;
        char* library = nullptr;
        char* third = nullptr;
        char* fourth = nullptr;
        EXPECT_EQ(ParseAudioString(c.audio, &type, &library, &third, &fourth), c.rc);
        EXPECT_STREQ(type, c.type);
        EXPECT_EQ(library, c.library);
        EXPECT_STREQ(third, c.third);
        EXPECT_STREQ(fourth, c.fourth);
    }
    char* type = nullptr;
    char* library = nullptr;
    std::string long_audio(256, 'a');
    // Both pointers start null, so the empty strings below show that a refused text still sets
    // them.
    EXPECT_EQ(ParseAudioString(long_audio.c_str(), &type, &library, nullptr, nullptr), -1);
    EXPECT_STREQ(type, "");
    EXPECT_STREQ(library, "");
}

TEST_F(RequestUtilities, StripLowerAndExportedTimes)
{
    char name[] = "  Ab\t";
    char* text = name;
    StripLower(&text);
    EXPECT_STREQ(text, "ab");

    session_.msec_per_frame = 10.0;
    wsi_parms.time_offset = 1000;
    _SM_EVENT_WORD words[2] = {};
    words[0].start_time = 25;
    words[0].end_time = 30;
    words[1].start_time = 0;
    // Frames become milliseconds plus the offset: 25 * 10 + 1000 = 1250, and frame 0 gives 1000.
    ExportEventTimes(words, 2);
    EXPECT_EQ(words[0].start_time, 1250u);
    EXPECT_EQ(words[0].end_time, 1300u);
    EXPECT_EQ(words[1].start_time, 1000u);
    // A count of 0 must convert nothing; a second pass over the first word would give 1250 * 10 +
    // 1000 = 13500.
    ExportEventTimes(words, 0);
    EXPECT_EQ(words[0].start_time, 1250u);
}

TEST_F(RequestUtilities, FreeDiskSpaceFallsBackToTheWorkingDirectory)
{
    EXPECT_GT(GetFreeDiskSpace("."), 0u);
    EXPECT_EQ(GetFreeDiskSpace("/no/such/place"), GetFreeDiskSpace(nullptr));
}

}  // namespace
