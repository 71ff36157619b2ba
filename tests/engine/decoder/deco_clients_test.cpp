// The decoder's client table: the limit and reuse of entries, the go rule
// with its threshold, the transitions Stop reports, the restart through the
// next-word call, saving and restoring of vocabulary states, and the
// request-id texts.
#include "deco_clients.h"

#include <string>

#include "../decoder_fixture.h"
#include "dc_vocab.h"
#include "dc_vocab_list.h"

namespace {

class ClientsTest : public DecoderTest {};

TEST_F(ClientsTest, The65thClientIsRefusedAndAFreedEntryIsReused)
{
    for (int key = 1; key <= DC_CLIENT_LIMIT; ++key)
        ASSERT_EQ(Clients.Add(key, 0), 0) << key;
    capture();
    EXPECT_EQ(Clients.Add(0x100, 0), 94);
    Captured out = capture();
    ASSERT_EQ(out.numbers(), std::vector<int>{33});
    EXPECT_EQ(out.messages[0].args[1].text, "DC_Clients::Add");
    EXPECT_EQ(out.messages[0].args[2].int_value, 64);
    EXPECT_TRUE(out.has_line("Failed to add session 0x100, too many clients."));

    EXPECT_EQ(Clients.Add(5, 0), 94);  // already there
    EXPECT_EQ(capture().numbers(), std::vector<int>{34});

    ASSERT_EQ(Clients.Drop(7), 0);
    EXPECT_EQ(Clients.Add(0x100, 0), 0);
    EXPECT_EQ(Clients.count, DC_CLIENT_LIMIT);
    EXPECT_EQ(Clients.entries[6].key, 0x100);
    EXPECT_EQ(Clients.Drop(0x999), 94);
    // A request id without an application id names no client.
    EXPECT_EQ(Clients.Drop(0), 94);
}

// A client taking the entry of one that went starts afresh: none of the
// saved vocabulary states, running state, focus or global count of the
// client before it is its own, and its focus restores no state of that
// client's into the permanent vocabularies.
TEST_F(ClientsTest, AReusedEntryKeepsNothingOfTheClientThatWent)
{
    kado_test::add_vocab("p", 0, DC_VOCAB_PERMANENT, 0);
    kado_test::add_vocab("q", 0, DC_VOCAB_PERMANENT, 0);
    ASSERT_EQ(Clients.Add(0x10, 0), 0);
    ASSERT_EQ(Clients.Enable(0x10, 0), 0);
    Vocab_List.Get(0)->enable_state = 4;
    Vocab_List.Get(1)->enable_state = 5;
    ASSERT_EQ(Clients.Enable(0x10, -2), 0);
    Clients.Run(0x10);
    Clients.UpdateGlobals(0x10, 1);
    ASSERT_EQ(Clients.Drop(0x10), 0);

    ASSERT_EQ(Clients.Add(0x20, 0), 0);
    const DC_Clients::Entry& entry = Clients.entries[0];
    ASSERT_EQ(entry.key, 0x20);
    EXPECT_EQ(entry.flags, 0);
    EXPECT_EQ(entry.halted, 1);
    EXPECT_EQ(entry.global_count, 0);
    EXPECT_EQ(entry.states[0], 0);
    EXPECT_EQ(entry.states[1], 0);
    ASSERT_EQ(Clients.Enable(0x20, 0), 0);
    EXPECT_EQ(Vocab_List.Get(0)->enable_state, 0);
    EXPECT_EQ(Vocab_List.Get(1)->enable_state, 0);
}

TEST_F(ClientsTest, GoFollowsTheHaltedRelevantClientsUnderTheThreshold)
{
    ASSERT_EQ(Clients.Add(0x10, 0), 0);
    ASSERT_EQ(Clients.Add(0x20, 0), 0);
    // Level 1: threshold 7.  A navigator with global vocabularies (6) is
    // below it; a focused client (8) is not.
    ASSERT_EQ(Clients.Enable(0x10, 1), 0);  // focused
    EXPECT_EQ(Clients.threshold, 7);
    Clients.entries[1].flags = DC_CLIENT_NAVIGATOR | DC_CLIENT_GLOBALS;

    struct Step {
        const char* what;
        bool stop;
        int key;
        int result;
        int go;
    };
    const Step steps[] = {
        {"run the focused client", false, 0x10, 1, 1},
        {"halt the navigator (6 < 7)", true, 0x20, 0, 1},
        {"halt the focused client", true, 0x10, 1, 0},
        {"halt it again", true, 0x10, 0, 0},
        {"run the navigator", false, 0x20, 0, 0},
        {"run the focused client", false, 0x10, 1, 1},
        {"stop an unknown client", true, 0x77, 0, 1},
    };
    for (const Step& step : steps) {
        int result = step.stop ? Clients.Stop(step.key) : Clients.Run(step.key);
        EXPECT_EQ(result, step.result) << step.what;
        EXPECT_EQ(Clients.go, step.go) << step.what;
    }
    EXPECT_EQ(Clients.Enable(0, 1), 94);
    EXPECT_EQ(Clients.Enable(0x55, 1), 94);
}

TEST_F(ClientsTest, DroppingTheLastHaltedRelevantClientKicksTheEngine)
{
    useBridge();
    deco_parms.decode_state = 2;
    ASSERT_EQ(Clients.Add(0x10, 0), 0);
    ASSERT_EQ(Clients.Enable(0x10, 0), 0);
    EXPECT_EQ(Clients.go, 0);  // focused and still halted since its Add
    ASSERT_EQ(Clients.Run(0x10), 1);
    ASSERT_EQ(Clients.Stop(0x10), 1);
    capture();
    ASSERT_EQ(Clients.Drop(0x10), 0);
    EXPECT_EQ(Clients.go, 1);
    Captured out = capture();
    EXPECT_TRUE(out.has_line("\tKicking engine with fake reco-next msg"));
    EXPECT_EQ(bridgeCalls(), std::vector<std::string>{"Start_Decode"});

    // Go already set: no kick.
    ASSERT_EQ(Clients.Add(0x20, 0), 0);
    ASSERT_EQ(Clients.Drop(0x20), 0);
    EXPECT_EQ(bridgeCalls().size(), 1u);
}

TEST_F(ClientsTest, UpdateGlobalsKicksOnlyAHaltedClientWhoseFlagChanged)
{
    useBridge();
    deco_parms.decode_state = 2;
    ASSERT_EQ(Clients.Add(0x10, 0), 0);  // halted
    capture();
    Clients.UpdateGlobals(0x10, 1);
    EXPECT_EQ(Clients.entries[0].flags, DC_CLIENT_GLOBALS);
    Clients.UpdateGlobals(0x10, 1);  // count 2: no change of the flag
    Clients.UpdateGlobals(0x10, 0);
    EXPECT_EQ(Clients.entries[0].flags, DC_CLIENT_GLOBALS);
    Clients.UpdateGlobals(0x10, 0);
    EXPECT_EQ(Clients.entries[0].flags, 0);
    // Two kicks: the flag set, then cleared.
    int kicks = 0;
    for (const std::string& line : capture().lines)
        kicks +=
            line.find("Update_Globals - Kick engine with fake reco-next msg") != std::string::npos;
    EXPECT_EQ(kicks, 2);
    // At the first kick the halted client with global vocabularies had
    // become relevant (go 0: the engine is not asked to decode); at the
    // second it no longer was.
    EXPECT_EQ(bridgeCalls(), std::vector<std::string>{"Start_Decode"});
    EXPECT_EQ(Clients.go, 1);
}

TEST_F(ClientsTest, FocusSavesAndRestoresTheStatesOfTheFirstVocabularies)
{
    kado_test::add_vocab("a", 0x10, 0, 3);
    kado_test::add_vocab("b", 0x10, 0, 0);
    ASSERT_EQ(Clients.Add(0x10, 0), 0);
    EXPECT_EQ(Clients.columns, 2);
    kado_test::add_vocab("late", 0x10, 0, 9);  // not covered

    ASSERT_EQ(Clients.Enable(0x10, 0), 0);  // focus: restores zeros
    EXPECT_EQ(Vocab_List.Get(0)->enable_state, 0);
    Vocab_List.Get(0)->enable_state = 4;
    Vocab_List.Get(1)->enable_state = 5;
    ASSERT_EQ(Clients.Enable(0x10, -1), 0);  // focus lost: saved
    EXPECT_EQ(Clients.entries[0].states[0], 4);
    EXPECT_EQ(Clients.entries[0].states[1], 5);

    Vocab_List.Get(0)->enable_state = 0;
    Vocab_List.Drop(1);
    raise(LOG_VOC, 1);
    capture();
    ASSERT_EQ(Clients.Enable(0x10, 2), 0);
    EXPECT_EQ(Vocab_List.Get(0)->enable_state, 4);
    EXPECT_EQ(Vocab_List.Get(2)->enable_state, 9);
    EXPECT_TRUE(capture().has_line("DC_Clients::Restore: Warning! HUH? vocab V 2 has gone?"));

    // Saving over a freed slot stores 0 there.
    ASSERT_EQ(Clients.Enable(0x10, -2), 0);
    EXPECT_EQ(Clients.entries[0].states[1], 0);
    EXPECT_EQ(Clients.entries[0].flags, DC_CLIENT_NAVIGATOR);
}

// A global vocabulary that the focus's restore switches back on or off
// counts for its client as one that the client enables or disables: the
// count stays that of the client's enabled global vocabularies.
TEST_F(ClientsTest, RestoringAGlobalVocabularyMovesTheClientsCount)
{
    kado_test::add_vocab("g", 0x10, DC_VOCAB_GLOBAL, 0);
    ASSERT_EQ(Clients.Add(0x10, 0), 0);
    ASSERT_EQ(Clients.Add(0x20, 0), 0);
    ASSERT_EQ(Clients.Enable(0x10, 0), 0);
    // The focus saves the vocabulary enabled, then disabled; the client
    // switches it the other way before the focus restores it.
    struct Case {
        const char* what;
        int saved;  // the state saved, and the client's count with it
        int16_t flags;
    } cases[] = {
        {"saved enabled", 1, DC_CLIENT_FOCUSED | DC_CLIENT_GLOBALS},
        {"saved disabled", 0, DC_CLIENT_FOCUSED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(Vocab_List.SetState("g", 0x10, c.saved), 0);
        EXPECT_EQ(Clients.entries[0].global_count, c.saved);
        ASSERT_EQ(Clients.Enable(0x10, -1), 0);  // saved
        ASSERT_EQ(Vocab_List.SetState("g", 0x10, 1 - c.saved), 0);
        EXPECT_EQ(Clients.entries[0].global_count, 1 - c.saved);
        ASSERT_EQ(Clients.Enable(0x10, 0), 0);  // restored
        if (c.saved)
            EXPECT_GT(Vocab_List.Get(0)->enable_state, 0);
        else
            EXPECT_EQ(Vocab_List.Get(0)->enable_state, 0);
        EXPECT_EQ(Clients.entries[0].global_count, c.saved);
        EXPECT_EQ(Clients.entries[0].flags, c.flags);
    }
    // The other client's count is its own.
    EXPECT_EQ(Clients.entries[1].global_count, 0);
}

TEST_F(ClientsTest, FocusLeavesAnotherClientsVocabulariesAlone)
{
    kado_test::add_vocab("mine", 0x10, 0, 3);
    kado_test::add_vocab("theirs", 0x20, 0, 7);
    kado_test::add_vocab("everyone's", 0x20, DC_VOCAB_PERMANENT, 5);
    ASSERT_EQ(Clients.Add(0x10, 0), 0);
    ASSERT_EQ(Clients.Enable(0x10, 0), 0);  // focus: restores zeros
    EXPECT_EQ(Vocab_List.Get(0)->enable_state, 0);
    EXPECT_EQ(Vocab_List.Get(2)->enable_state, 0);
    // The other client's own vocabulary stays its own, as it was.
    EXPECT_EQ(Vocab_List.Get(1)->enable_state, 7);
    EXPECT_EQ(Vocab_List.Get(1)->owner_client, 0x20);
    EXPECT_EQ(Vocab_List.Find("theirs", 0x20, 0), Vocab_List.Get(1));
    EXPECT_EQ(Vocab_List.Find("theirs", 0x10, 0), nullptr);
}

TEST_F(ClientsTest, WalksAndTheCursor)
{
    ASSERT_EQ(Clients.Add(0x10, 0), 0);
    ASSERT_EQ(Clients.Add(0x20, 5), 0);
    ASSERT_EQ(Clients.Add(0x30, 0), 0);
    EXPECT_EQ(Clients.registered_client, 0x20);
    EXPECT_EQ(Clients.registered_value, 5);
    Clients.entries[0].flags = 2;
    Clients.entries[2].flags = DC_CLIENT_FOCUSED;

    EXPECT_EQ(Clients.Iterate(), 3);
    int above = -1;
    EXPECT_EQ(Clients.Next(&above), 0x10);
    EXPECT_EQ(above, 0);
    EXPECT_EQ(Clients.Next(&above), 0x30);
    EXPECT_EQ(above, 1);
    EXPECT_EQ(Clients.Next(&above), 0);

    EXPECT_EQ(Clients.Is_Active(0x30), 1);
    EXPECT_EQ(Clients.Is_Active(0x10), -1);
    EXPECT_EQ(Clients.Is_Active(0x20), 0);
    raise(LOG_WSI, 1);
    capture();
    EXPECT_EQ(Clients.Is_Active(0x99), 0);
    EXPECT_TRUE(capture().has_line("Client 0x99 not one of the 3 connected:"));
    EXPECT_EQ(Clients.Is_Active(0x99), 0);  // warned once
    EXPECT_FALSE(capture().has_line("not one of the"));
}

TEST_F(ClientsTest, RequestIdTexts)
{
    EXPECT_STREQ(Clients.SessId(0x1a2b), "-1~1a2b~0");
    struct Case {
        const char* text;
        int app;
    };
    const Case cases[] = {
        {"7~1a2b~3", 0x1a2b},
        {"-1~FF~0", 0xff},
        {"*~0~0", 0},
        {"junk", 0},
        {"7~", 0},
        {"7~zz~1", 0},
        {"", 0},
        {"1~123456789~0", 0},
        {"1~ffffffff~0", -1},
        {"1~a1", 0xa1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DC_Clients::AppId(c.text), c.app) << c.text;
    EXPECT_EQ(DC_Clients::AppId(nullptr), 0);
    // An unparsable request id is the unknown client 0 for every operation.
    EXPECT_EQ(Clients.Add(DC_Clients::AppId("junk"), 0), 94);
}

}  // namespace
