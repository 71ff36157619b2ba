// Decoder sessions: opening with the task file's keys handed to the bridge,
// the refusals of a second opening and of joins, failures of the files and
// of the bridge, and closing a client's share or the whole session.
#include "deco_ses.h"

#include <string>
#include <vector>

#include "../decoder_fixture.h"
#include "dc_vocab.h"
#include "dc_vocab_list.h"
#include "pap_direct.h"

namespace {

class SessionsTest : public DecoderTest {
protected:
    std::string tasks() const { return tree_.tasksDir("enu"); }
};

TEST_F(SessionsTest, OpeningHandsTheTaskFilesKeysToTheBridge)
{
    struct Case {
        const char* task;
        std::string call;
    };
    const Case cases[] = {
        {"Info:\n\tLanguage = enu\nFiles:\n\tKado-Package = pkg/a.lpk\n"
         "\tKado-Parameters = a.par\n\tKado-GarbageModel = /g/garbage.pkg\n",
         "initialize " + tasks() + "/pkg/a.lpk " + tasks() + "/a.par enu (null) /g/garbage.pkg"},
        {"Info:\n\tAdapted-Model = 1\nFiles:\n\tKado-Package = a.lpk\n",
         "initialize " + tasks() + "/a.lpk  enu t1 "},
        // A name that climbs out of the task's directory is no file.
        {"Files:\n\tKado-Package = ../../../etc/x\n", "initialize " + tasks() + "  enu (null) "},
    };
    for (const Case& c : cases) {
        reset_decoder_records();
        session_->decoder_closed = 1;
        std::remove(bridge_log_.c_str());
        defineSession();
        tree_.task("enu", "t1", c.task);
        tree_.enrollment("u1", "e1", "Enroll:\n");
        if (!bridge_) useBridge();
        EXPECT_EQ(DC_Dir->Initialize("3~a1~0", 0, 0), 0) << c.task;
        EXPECT_EQ(bridgeCalls(), std::vector<std::string>{c.call}) << c.task;
        EXPECT_EQ(session_->decoder_closed, 0);
        EXPECT_STREQ(deco_parms.session_id, "3~a1~0");
        EXPECT_EQ(deco_parms.rejection_threshold, 50);
        EXPECT_EQ(Clients.count, 1);
        EXPECT_EQ(Clients.entries[0].key, 0xa1);
    }
}

TEST_F(SessionsTest, SecondOpeningAndJoins)
{
    // A join before any opening.
    defineSession();
    capture();
    EXPECT_EQ(DC_Dir->Initialize("1~b2~0", 1, 0), -1);
    EXPECT_TRUE(capture().has_line(" >>> Not inited!"));

    openSession("1~a1~0");
    deco_parms.uttno = 4;
    capture();
    EXPECT_EQ(DC_Dir->Initialize("2~c3~0", 0, 0), -1);
    EXPECT_TRUE(capture().has_line(" >>> Already inited!"));
    EXPECT_STREQ(deco_parms.session_id, "1~a1~0");
    EXPECT_EQ(deco_parms.uttno, 4);
    EXPECT_EQ(session_->decoder_closed, 0);

    EXPECT_EQ(DC_Dir->Initialize("1~b2~0", 1, 0x107), 0);
    EXPECT_EQ(Clients.registered_client, 0xb2);
    EXPECT_EQ(Clients.registered_value, 7);
    EXPECT_EQ(DC_Dir->Initialize("1~b2~0", -1, 0), 94);
    EXPECT_EQ(DC_Dir->Enable_Session(0xb2, 0), 0);
    EXPECT_EQ(DC_Dir->Enable_Session(0xdd, 0), 94);
}

TEST_F(SessionsTest, FailuresCloseTheSessionAgain)
{
    // No Files stanza: the task directory is the package, which the
    // engine refuses.
    defineSession();
    tree_.task("enu", "t1", "Info:\n\tLanguage = enu\n");
    tree_.enrollment("u1", "e1", "Enroll:\n");
    useBridge("initialize 0\n");
    capture();
    EXPECT_EQ(DC_Dir->Initialize("1~a1~0", 0, 0), -1);
    Captured out = capture();
    EXPECT_EQ(bridgeCalls(), std::vector<std::string>{"initialize " + tasks() + "  enu (null) "});
    ASSERT_EQ(out.numbers(), std::vector<int>{45});
    EXPECT_EQ(out.messages[0].args[1].text, "DC_Direct::InitTask");
    EXPECT_TRUE(out.has_line("Session ended"));
    EXPECT_EQ(session_->decoder_closed, 1);
    EXPECT_STREQ(deco_parms.session_id, "");
    EXPECT_EQ(Clients.count, 0);

    // A missing enrollment file fails although none of its keys is read.
    std::remove(tree_.enrollmentRecord("u1", "e1").c_str());
    EXPECT_EQ(DC_Dir->Initialize("1~a1~0", 0, 0), -1);
    EXPECT_EQ(openFailures(), std::vector<std::string>{"DC_Direct::InitTask " +
                                                       tree_.enrollmentRecord("u1", "e1")});
    // So does a missing task file.
    std::remove(tree_.taskRecord("enu", "t1").c_str());
    EXPECT_EQ(DC_Dir->Initialize("1~a1~0", 0, 0), -1);
    EXPECT_EQ(openFailures(),
              std::vector<std::string>{"DC_Direct::InitTask " + tree_.taskRecord("enu", "t1")});
    EXPECT_EQ(bridgeCalls().size(), 1u);
    EXPECT_EQ(session_->decoder_closed, 1);
}

TEST_F(SessionsTest, ClosingAClientsShareDropsItsOwnVocabulariesOnly)
{
    openSession("1~a1~0");
    ASSERT_EQ(DC_Dir->Initialize("1~b2~0", 1, 0), 0);
    kado_test::add_vocab("mine", 0xa1, 0);
    kado_test::add_vocab("kept", 0xa1, DC_VOCAB_PERMANENT);
    kado_test::add_vocab("theirs", 0xb2, 0);
    kado_test::add_vocab("mine2", 0xa1, 0x80);

    EXPECT_EQ(DC_Dir->Close_Session(0), 0);  // drops no vocabulary
    EXPECT_EQ(kado_test::vocab_names(), "mine kept theirs mine2");
    EXPECT_EQ(DC_Dir->Close_Session(0xa1), 0);
    EXPECT_EQ(kado_test::vocab_names(), "- kept theirs -");
    EXPECT_EQ(Clients.entries[0].key, 0);
    EXPECT_EQ(Clients.entries[1].key, 0xb2);
    EXPECT_EQ(session_->decoder_closed, 0);
}

// A client that goes takes the engine's grammars of its own grammar files
// with it, and only those; the client that stays keeps its grammar, its
// enabled vocabularies and its count of enabled global vocabularies.
TEST_F(SessionsTest, ClosingAClientsShareLeavesTheOtherClientsGrammarsAndGlobals)
{
    openSession("1~a1~0");
    ASSERT_EQ(DC_Dir->Initialize("1~b2~0", 1, 0), 0);
    auto grammarFile = [](int n) {
        DC_Vocab* vocab = Vocab_List.Get(n);
        vocab->vocab_flags |= DC_VOCAB_VITERBI;
        vocab->file_path = "/grammars/" + std::string(vocab->vocab_name) + ".pkg";
    };
    grammarFile(kado_test::add_vocab("cards", 0xa1, 0, 1));
    grammarFile(kado_test::add_vocab("digits", 0xb2, 0, 2));
    kado_test::add_vocab("words", 0xa1, DC_VOCAB_COMMAND);  // no grammar of the engine
    kado_test::add_vocab("a-global", 0xa1, DC_VOCAB_GLOBAL, 3);
    kado_test::add_vocab("b-global", 0xb2, DC_VOCAB_GLOBAL, 4);
    Clients.UpdateGlobals(0xa1, 1);
    Clients.UpdateGlobals(0xb2, 1);
    size_t before = bridgeCalls().size();

    EXPECT_EQ(DC_Dir->Close_Session(0xa1), 0);
    std::vector<std::string> calls = bridgeCalls();
    EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<long>(before), calls.end()),
              std::vector<std::string>{"Undefine_Vocab cards"});
    EXPECT_EQ(kado_test::vocab_names(), "- digits - - b-global");
    EXPECT_EQ(Vocab_List.Find("digits", 0xb2, 0)->enable_state, 2);
    EXPECT_EQ(Vocab_List.Find("b-global", 0xb2, 0)->enable_state, 4);
    EXPECT_EQ(Clients.entries[1].key, 0xb2);
    EXPECT_EQ(Clients.entries[1].global_count, 1);
    EXPECT_EQ(Clients.entries[1].flags & DC_CLIENT_GLOBALS, DC_CLIENT_GLOBALS);
    EXPECT_EQ(Vocab_List.vocab_count, 2);
}

// A client's request id and the names of its vocabularies are traced with
// their control bytes escaped: a newline in them starts no record (a record
// starts with its tag and number).
TEST_F(SessionsTest, ClientTextIsTracedEscapedAtOpeningAndClosing)
{
    raise(LOG_ENG, 2);
    capture();
    openSession("1~a1~0\nFORGED id");
    Captured opened = capture();
    EXPECT_TRUE(opened.has_line("Session-Id               1~a1~0\\012FORGED id"));
    EXPECT_FALSE(opened.has_line("] FORGED"));

    kado_test::add_vocab("v\nFORGED vocabulary", 0xa1, 0);
    EXPECT_EQ(DC_Dir->Close_Session(0xa1), 0);
    Captured share = capture();
    EXPECT_EQ(kado_test::vocab_names(), "-");
    EXPECT_TRUE(share.has_line("Removing                 v\\012FORGED vocabulary"));
    EXPECT_FALSE(share.has_line("] FORGED"));

    EXPECT_EQ(DC_Dir->Close_Session(), 0);
    Captured all = capture();
    EXPECT_TRUE(all.has_line("    Ending session 1~a1~0\\012FORGED id"));
    EXPECT_FALSE(all.has_line("] FORGED"));
}

TEST_F(SessionsTest, ClosingAllEndsTheSessionAndEmptiesTheTable)
{
    openSession("1~a1~0");
    ASSERT_EQ(DC_Dir->Initialize("1~b2~0", 1, 0), 0);
    kado_test::add_vocab("v", 0xa1, 0);
    DecoEvent* event = new DecoEvent();
    event->notify_id = 12;
    event->uttno = 3;
    event->time = 40;
    event->halt = 1;
    deco_parms.event_queue = event;
    deco_parms.decode_state = 2;
    PAP_Direct audio;
    pap_state(audio).alerts = 1;
    PAP_Dir = &audio;
    capture();
    EXPECT_EQ(DC_Dir->Close_Session(), 0);
    PAP_Dir = nullptr;
    Captured out = capture();
    ASSERT_FALSE(out.lines.empty());
    EXPECT_NE(out.lines.front().find("Closing all sessions"), std::string::npos);
    EXPECT_TRUE(out.has_line("ORPHAN EVENT: id 12  uttno 3  time 40  halt 1"));
    EXPECT_TRUE(out.has_line("    Ending session 1~a1~0"));
    EXPECT_TRUE(out.has_line("Session ended"));
    EXPECT_EQ(deco_parms.event_queue, nullptr);
    EXPECT_EQ(deco_parms.decode_state, 0);
    EXPECT_EQ(session_->decoder_closed, 1);
    EXPECT_EQ(Clients.count, 0);
    EXPECT_EQ(Clients.columns, -1);
    EXPECT_EQ(kado_test::vocab_names(), "-");
    EXPECT_EQ(pap_state(audio).alerts, 0);  // Disable_Alerts was called

    // Closing a session that is not open leaves the queue alone.
    event = new DecoEvent();
    deco_parms.event_queue = event;
    DC_Dir->Clean_Up();
    EXPECT_EQ(deco_parms.event_queue, event);
}

}  // namespace
