// Decoding control: the decode state through microphone on and off, the
// orphans of past utterances, the ordering and synchronisation of deferred
// events (with the focus switch), the clipping of a flush into the future,
// the synchronisation message, and a start without decoder session.
#include "deco_ctl.h"
#include "dec.h"

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "../decoder_fixture.h"
#include "../reply_fixture.h"
#include "focus.h"
#include "smlayout.h"
#include "tagmap.h"
#include "wsclient.h"

namespace {

class DecodingTest : public DecoderTest {
protected:
    // The queue as "uttno:time:id" entries.
    static std::string queue()
    {
        std::string out;
        for (DecoEvent* e = deco_parms.event_queue; e; e = e->next) {
            if (!out.empty()) out += ' ';
            out += std::to_string(e->uttno) + ":" + std::to_string(e->time) + ":" +
                   std::to_string(e->notify_id);
        }
        return out;
    }
    static void start(int utterance, const char* request_id = "1~a1~0")
    {
        DC_Dir->Start_Decoding(request_id, nullptr, nullptr, nullptr, utterance);
    }
};

TEST_F(DecodingTest, MicrophoneOnEndsTheUtteranceStillDecoding)
{
    openSession();
    start(1);
    EXPECT_EQ(deco_parms.decode_state, 2);
    EXPECT_EQ(deco_parms.uttno, 1);
    DC_Dir->Stop_Decoding("1~a1~0");
    EXPECT_EQ(deco_parms.decode_state, 3);
    DC_Dir->Stop_Decoding(nullptr);  // nothing more to stop
    EXPECT_EQ(deco_parms.decode_state, 3);
    std::remove(bridge_log_.c_str());
    deco_parms.word_count = 4;
    start(2, "1~a1~5");
    EXPECT_EQ(bridgeCalls(), std::vector<std::string>{"Send_EOUZ"});
    EXPECT_EQ(deco_parms.decode_state, 2);
    EXPECT_EQ(deco_parms.uttno, 2);
    EXPECT_EQ(deco_parms.word_count, 0);
    EXPECT_STREQ(deco_parms.session_id, "1~a1~5");

    // Idle: a stop changes only the request id.
    deco_parms.decode_state = 0;
    DC_Dir->Stop_Decoding("1~a1~6");
    EXPECT_EQ(deco_parms.decode_state, 0);
    EXPECT_STREQ(deco_parms.session_id, "1~a1~6");
}

// The request id of a microphone or next-word request is traced with its
// control bytes escaped: a newline in it starts no record (a record starts
// with its tag and number).
TEST_F(DecodingTest, RequestIdsAreTracedEscaped)
{
    openSession();
    raise(LOG_WSI, 1);
    struct Case {
        const char* what;
        void (*run)();
        const char* traced;
    };
    const Case cases[] = {
        {"mic-on", [] { start(1, "1~a1~0\nFORGED on"); }, "!MSG<-WS 1~a1~0\\012FORGED on mic-on 1"},
        {"mic-off", [] { DC_Dir->Stop_Decoding("1~a1~0\nFORGED off"); },
         "!MSG<-WS 1~a1~0\\012FORGED off mic-off"},
        {"next", [] { DC_Dir->Recognize_Word("1~a1~0\nFORGED next"); },
         "!MSG<-WS 1~a1~0\\012FORGED next next"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expectTracedEscaped(c.run, c.traced);
    }
}

TEST_F(DecodingTest, StartWithoutDecoderSessionFails)
{
    defineSession();
    BargeIn = 1;
    // The microphone-on that started the utterance is undone by the
    // failure report.
    wsi_status.mic_state = 2;
    wsi_current.pending_decodes = 1;
    wsi_current.decoding_active = 1;
    capture();
    start(3, "1~a1~2");
    Captured out = capture();
    EXPECT_EQ(out.numbers(), std::vector<int>{43});
    EXPECT_TRUE(out.has_line(">>> Ignoring Start_Decoding as not init'd ?"));
    EXPECT_EQ(wsi_status.mic_state, 0);
    EXPECT_EQ(wsi_current.pending_decodes, 0);
    EXPECT_EQ(wsi_current.decoding_active, 0);
    EXPECT_EQ(deco_parms.decode_state, 0);
    EXPECT_EQ(BargeIn, 1);
    openSession();
    start(4);
    EXPECT_EQ(BargeIn, 0);
}

TEST_F(DecodingTest, EventsOfPastUtterancesAreOrphanedAtTheNextMicrophoneOn)
{
    openSession();
    start(5);
    DC_Dir->Event_Notify("1~a1~0", 0x11, 5, 30, DC_EVENT_DEFERRABLE);
    DC_Dir->Event_Notify("1~a1~0", 0x12, 6, 10, DC_EVENT_DEFERRABLE);
    DC_Dir->Event_Notify("1~a1~0", 0x13, 9, 10, DC_EVENT_DEFERRABLE);
    EXPECT_EQ(queue(), "5:30:17 6:10:18 9:10:19");
    raise(LOG_ENG, 2);
    capture();
    start(7);
    Captured out = capture();
    EXPECT_TRUE(out.has_line("ORPHAN EVENT: id 0x11  uttno 5  time 30  halt 1"));
    EXPECT_FALSE(out.has_line("id 0x12"));
    EXPECT_EQ(queue(), "6:10:18 9:10:19");
}

TEST_F(DecodingTest, QueueOrderAndTheTimeOfEventsQueuedWhileIdle)
{
    openSession();
    // Idle at utterance 0: an event for utterance 1 is queued without time.
    DC_Dir->Event_Notify("1~a1~0", 1, 1, 50, DC_EVENT_DEFERRABLE);
    EXPECT_EQ(queue(), "1:2147483647:1");
    start(1);
    DC_Dir->Event_Notify("1~a1~0", 2, 1, 40, DC_EVENT_DEFERRABLE | DC_EVENT_NO_HALT);
    DC_Dir->Event_Notify("1~a1~0", 3, 1, 40, DC_EVENT_DEFERRABLE);
    DC_Dir->Event_Notify("1~a1~0", 4, 1, 20, DC_EVENT_DEFERRABLE);
    DC_Dir->Event_Notify("1~a1~0", 5, 2, 0, DC_EVENT_DEFERRABLE);
    EXPECT_EQ(queue(), "1:20:4 1:40:2 1:40:3 1:2147483647:1 2:0:5");

    // A flush at time 40 of utterance 1 synchronises those up to 40; the
    // idle-queued one waits for a later utterance's flush.
    wsi_status.mic_state = 0;  // current time 0: the flush is clipped
    ASSERT_EQ(DC_Dir->Event_Notify("1~a1~0", 6, 1, 0, DC_EVENT_NO_HALT), 0);
    EXPECT_EQ(queue(), "1:20:4 1:40:2 1:40:3 1:2147483647:1 2:0:5");
    wsi_status.mic_state = 2;
    session_->msec_per_frame = 10;
    Dc_Times::time_model now;
    Dc_Times::getalltimes(&now, 0);
    wsi_parms.time_offset =
        static_cast<int32_t>(now.elapsed * Dc_Times::tick_seconds() * 1000.0) - 100000;
    ASSERT_EQ(DC_Dir->Event_Notify("1~a1~0", 7, 1, 40, DC_EVENT_NO_HALT), 0);
    EXPECT_EQ(queue(), "1:2147483647:1 2:0:5");
    start(2);
    EXPECT_EQ(queue(), "2:0:5");  // the idle-queued one became an orphan
    ASSERT_EQ(DC_Dir->Event_Notify("1~a1~0", 8, 2, 0, DC_EVENT_NO_HALT), 0);
    EXPECT_EQ(queue(), "");
}

TEST_F(DecodingTest, FlushIntoTheFutureIsClippedToTheAudioTime)
{
    openSession();
    start(1);
    wsi_status.mic_state = 2;
    session_->msec_per_frame = 10;
    Dc_Times::time_model now;
    Dc_Times::getalltimes(&now, 0);
    wsi_parms.time_offset = static_cast<int32_t>(now.elapsed * Dc_Times::tick_seconds() * 1000.0);
    DC_Dir->Event_Notify("1~a1~0", 3, 1, 450, DC_EVENT_DEFERRABLE);
    capture();
    DC_Dir->Event_Notify("1~a1~0", 9, 1, 500, DC_EVENT_NO_HALT);
    Captured out = capture();
    EXPECT_TRUE(
        out.has_line("WARNING:  An event cannot flush into the future, id 0x9  uttno 1  "
                     "time 500  current time "));
    // The flush reached only the audio time: the event at 450 waits.
    EXPECT_EQ(queue(), "1:450:3");
    // Without a frame duration the audio time is not known: 0.
    session_->msec_per_frame = 0;
    EXPECT_EQ(deco_current_frame(), 0);
}

TEST_F(DecodingTest, AFlushWhileStopRequestedEndsTheUtterance)
{
    openSession();
    start(1);
    ASSERT_EQ(DC_Dir->Enable_Session(0xa1, 0), 0);  // focused: relevant
    ASSERT_EQ(Clients.Run(0xa1), 1);
    DC_Dir->Stop_Decoding("1~a1~0");
    std::remove(bridge_log_.c_str());
    DC_Dir->Event_Notify("1~a1~0", 1, 1, 0, 0);  // halting flush
    EXPECT_EQ(bridgeCalls(), std::vector<std::string>{"Send_EOUZ"});
    EXPECT_EQ(deco_parms.decode_state, 0);
    EXPECT_EQ(Clients.go, 0);
    // An event of an earlier or idle utterance is synchronised at once.
    ASSERT_EQ(Clients.Run(0xa1), 1);
    DC_Dir->Event_Notify("1~a1~0", 2, 1, 0, DC_EVENT_DEFERRABLE);
    EXPECT_EQ(queue(), "");
    EXPECT_EQ(Clients.go, 0);
}

TEST_F(DecodingTest, FocusSwitchEventsAndARefusal)
{
    openSession();
    start(1);
    // a1 holds the focus, b1 waits for it; b2 and b3 wait for nothing.
    for (int appid : {0xa1, 0xb1, 0xb2, 0xb3}) {
        int index = Add_Client(-1, appid, "app", "host", nullptr);
        ASSERT_GE(index, 0);
    }
    wsi_clients.focus_appid = 0xa1;
    focus_switch_pending = 0xb1;
    const int kSwitch = DC_EVENT_SWITCH | DC_EVENT_DEFERRABLE | DC_EVENT_NO_HALT;
    DC_Dir->Event_Notify("1~b1~0", 1, 1, 0, kSwitch);
    DC_Dir->Event_Notify("1~b2~0", 2, 1, 0, kSwitch);
    DC_Dir->Event_Notify("1~b3~0", 3, 1, 0, kSwitch);
    // A flush (not deferrable) with bit 31: it sends no message itself.  The
    // switch to b1 is made: the queue stops there.
    DC_Dir->Event_Notify("1~a1~0", 4, 1, 0, DC_EVENT_SWITCH | DC_EVENT_NO_HALT);
    EXPECT_EQ(wsi_clients.focus_appid, 0xb1);
    EXPECT_EQ(focus_switch_pending, 0);
    EXPECT_EQ(queue(), "1:0:2 1:0:3");
    // Switches nobody waits for are refused and the queue runs on.
    DC_Dir->Event_Notify("1~a1~0", 5, 1, 0, DC_EVENT_SWITCH | DC_EVENT_NO_HALT);
    EXPECT_EQ(wsi_clients.focus_appid, 0xb1);
    EXPECT_EQ(queue(), "");
    for (int i = 0; i < WSI_MAX_CLIENTS; ++i)
        Remove_Client(i);
    wsi_clients.focus_appid = 0;
    wsi_clients.focus_other = -1;
}

TEST_F(DecodingTest, SynchronisedEventsPostTheInternalMessage)
{
    reply_test::ClientLine line;
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    line.record()->write_socket = ends[0];
    wsi_current.mailbox_slot = line.slot;

    openSession();
    start(2);
    DC_Dir->Event_Notify("1~a1~0", 0x33, 1, 0, DC_EVENT_NO_HALT | 0x100);  // earlier: at once
    char bytes[400] = {};
    ASSERT_EQ(read(ends[1], bytes, sizeof(bytes)), 116);
    std::string message(bytes, 116);
    EXPECT_EQ(reply_test::field(message, 8), SM_EVENT_SYNCH_MSG);
    EXPECT_EQ(reply_test::decode(message, "inline:40:64"),
              "magic=Lx80\nlength=116\ntype=215\nlanguage=\nappid=4711\nhandle=0\n"
              "refcount=0\nrc=0\nsynch=1\nlink=0\ninline:40=1~a1~0\n");
    EXPECT_EQ(reply_test::field(message, SmEventSynchMsg::RC), 0);
    EXPECT_EQ(reply_test::field(message, SmEventSynchMsg::EVENT_ID), 0x33);
    EXPECT_EQ(reply_test::field(message, SmEventSynchMsg::OPTIONS), DC_EVENT_NO_HALT | 0x100);

    wsi_current.mailbox_slot = -1;
    line.record()->write_socket = -1;
    close(ends[0]);
    close(ends[1]);
}

TEST_F(DecodingTest, RequestsThatKeepNoState)
{
    openSession();
    raise(LOG_WSI, 1);
    capture();
    EXPECT_EQ(DC_Dir->Halt_Recognizer(0x2c), 0);
    EXPECT_TRUE(capture().has_line("!MSG<-WS 0x2c halt-recognizer"));
    Tag_Setter.open_utterance = 4;
    EXPECT_EQ(DC_Dir->Stop_Saving(), 0);
    EXPECT_EQ(Tag_Setter.open_utterance, -1);
    EXPECT_EQ(DC_Dir->Change_Context(0, nullptr, 0, 0, 0, nullptr), 0);
    int depth = 3;
    EXPECT_EQ(DC_Dir->Query_Nbest_Depth(&depth), 0);
    EXPECT_EQ(depth, 3);
    EXPECT_EQ(DC_Dir->Set_Nbest_Depth(5), 0);
    // The next word runs the client and, with go set, asks the engine.
    start(1);
    std::remove(bridge_log_.c_str());
    EXPECT_EQ(DC_Dir->Recognize_Word("1~a1~0"), 0);
    EXPECT_EQ(bridgeCalls(), std::vector<std::string>{"Start_Decode"});
    EXPECT_EQ(Clients.entries[0].halted, 0);
}

}  // namespace
