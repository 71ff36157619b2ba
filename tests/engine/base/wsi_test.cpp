// The client whose recording it is, and where the reports on it go.
#include "wsi.h"

#include <gtest/gtest.h>

namespace {

// Two attached clients on slots 7 and 9; the request served last is the
// second one's.  The records are put back afterwards.
class MicOwnerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        clients_ = wsi_clients;
        current_ = wsi_current;
        wsi_clients = WSI_Clients();
        wsi_current.mic_owner_appid = 0;
        wsi_current.mic_owner_number = 0;
        attach(2, 7, 1);
        attach(5, 9, 2);
        wsi_current.current_slot = 9;
    }
    void TearDown() override
    {
        wsi_clients = clients_;
        wsi_current = current_;
    }
    static void attach(int index, int slot, int number)
    {
        WSI_Client& client = wsi_clients.client[index];
        client.in_use = 1;
        client.slot = slot;
        client.appid = 0x51 + index;
        client.session_number = number;
    }

    WSI_Clients clients_;
    WSI_Current current_;
};

TEST_F(MicOwnerTest, ReportsGoToTheRecordingClientUntilItGoes)
{
    // Before any client's request started a recording: the client served.
    EXPECT_EQ(Mic_Owner(), MIC_OWNER_NONE);
    EXPECT_EQ(Mic_Report_Slot(), 9);

    // Any application id is the client's own, 0 included: the owner is
    // found by it and its attach, whoever is served meanwhile.
    for (int appid : {0x53, 0, -1}) {
        SCOPED_TRACE(appid);
        wsi_clients.client[2].in_use = 1;
        wsi_clients.client[2].appid = appid;
        Set_Mic_Owner(2);
        EXPECT_EQ(Mic_Owner(), 2);
        EXPECT_EQ(Mic_Report_Slot(), 7);

        // Once it went, nobody is told: neither the client served nor one
        // that took its record with the same application id since.
        wsi_clients.client[2].in_use = 0;
        EXPECT_EQ(Mic_Owner(), MIC_OWNER_GONE);
        EXPECT_EQ(Mic_Report_Slot(), -1);
        wsi_clients.client[2].in_use = 1;
        wsi_clients.client[2].session_number = 3;
        EXPECT_EQ(Mic_Owner(), MIC_OWNER_GONE);
        EXPECT_EQ(Mic_Report_Slot(), -1);
        wsi_clients.client[2].session_number = 1;
    }

    // A record outside the table changes nothing.
    for (int index : {-1, WSI_MAX_CLIENTS}) {
        Set_Mic_Owner(index);
        EXPECT_EQ(Mic_Owner(), 2);
    }
}

}  // namespace
