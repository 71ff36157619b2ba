/*
 * Drives Kado::CallBack between a scripted client, which records the calls it gets, and a fixed
 * frame period. A call carries a frame, a time and a value; a negative time is replaced by frame
 * times period, and the client then receives a time and an int. The checks read both ends: what
 * the client recorded, and the return value with the error record kept in the CallBack. Further
 * tests take away the client or the period, or make the client refuse, to show which failures are
 * reported and which calls pass silently.
 */
#include "callback_kado.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "kado_log_capture.h"
#include "scripted_callbacks.h"

namespace {

using kado_test::FixedFramePeriod;
using kado_test::ScriptedCallbacks;
using Call = ScriptedCallbacks::Call;

class CallBackTest : public ::testing::Test {
protected:
    void SetUp() override { kado_test::ensure_master_logger(); }
};

// Each event reaches the client with its time in milliseconds.
TEST_F(CallBackTest, EventsReachTheClientInMilliseconds)
{
    struct Case {
        char const* what;
        int period;
        bool speech;  // SpeechCallBack, else AudioCallBack
        int frame;
        // A value of -1 asks for the time to be worked out from the frame: frame 40 at period 15
        // gives 600. Zero counts as a given time and is kept.
        int time;
        // Serves both callbacks: a 0 or 1 flag for speech, a volume for audio. The volume loses
        // its fraction, so 3.99 arrives as 3, and is held at INT_MAX when too large for an int.
        float value;
        Call expect;
    };
    Case const cases[] = {
        {"speech, time from the frame", 15, true, 40, -1, 1.0f, {600, 1}},
        {"speech, given time kept", 15, true, 40, 1234, 0.0f, {1234, 0}},
        {"speech, time 0 kept", 15, true, 40, 0, 1.0f, {0, 1}},
        {"audio, time from the frame, volume cut", 10, false, 7, -1, 3.99f, {70, 3}},
        {"audio, given time kept", 10, false, 7, 5, 12.9f, {5, 12}},
        {"audio, time 0 kept", 10, false, 7, 0, 0.0f, {0, 0}},
        {"audio, volume saturates", 10, false, 1, -1, 3.0e9f, {10, INT_MAX}},
        {"audio, infinite volume saturates",
         10,
         false,
         1,
         -1,
         std::numeric_limits<float>::infinity(),
         {10, INT_MAX}},
        {"speech, frame product saturates", 1000, true, INT_MAX / 10, -1, 1.0f, {INT_MAX, 1}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedCallbacks client;
        FixedFramePeriod period(c.period);
        Kado::CallBack cb(&client, &period);
        // Just the chosen branch runs, so the infinite and 3.0e9 volumes never meet the cast to
        // int, where they would be undefined behaviour.
        bool const ok = c.speech ? cb.SpeechCallBack(c.frame, c.time, static_cast<int>(c.value))
                                 : cb.AudioCallBack(c.frame, c.time, c.value);
        EXPECT_TRUE(ok);
        EXPECT_FALSE(cb.get_error_info().is_error());
        std::vector<Call> const& calls = c.speech ? client.speech : client.audio;
        // Must stop the test on failure, since calls[0] is read next.
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].time, c.expect.time);
        EXPECT_EQ(calls[0].value, c.expect.value);
        EXPECT_TRUE((c.speech ? client.audio : client.speech).empty());
    }
}

TEST_F(CallBackTest, RefusalsAndMissingPartners)
{
    FixedFramePeriod period(10);
    {
        SCOPED_TRACE("a refusing client");
        ScriptedCallbacks client(false);
        Kado::CallBack cb(&client, &period);
        EXPECT_FALSE(cb.SpeechCallBack(1, -1, 1));
        EXPECT_EQ(cb.get_error_info().get_code(), 13);
        EXPECT_NE(cb.get_error_info().get_message().find(
                      "Error returned from client's speech callback call"),
                  std::string::npos);
        // The record already holds code 13 from the speech call, so the message text is what
        // proves that this failure was recorded too.
        EXPECT_FALSE(cb.AudioCallBack(1, -1, 2.0f));
        EXPECT_EQ(cb.get_error_info().get_code(), 13);
        EXPECT_NE(cb.get_error_info().get_message().find(
                      "Error returned from client's audio callback call"),
                  std::string::npos);
        // The client was reached once per callback: the refusal is its answer, not a check made
        // ahead of it.
        EXPECT_EQ(client.speech.size(), 1u);
        EXPECT_EQ(client.audio.size(), 1u);
    }
    {
        SCOPED_TRACE("no client: everything swallowed, even a negative volume");
        Kado::CallBack cb;
        cb.set_engine_ptr(&period);
        EXPECT_TRUE(cb.SpeechCallBack(1, -1, 1));
        EXPECT_TRUE(cb.AudioCallBack(1, -1, -5.0f));
        EXPECT_TRUE(cb.AudioCallBack(1, -1, std::nanf("")));
        EXPECT_FALSE(cb.get_error_info().is_error());
    }
    {
        SCOPED_TRACE("negative and NaN volumes are refused");
        for (float volume : {-0.5f, std::nanf("")}) {
            ScriptedCallbacks client;
            Kado::CallBack cb(&client, &period);
            // The time is given as 3, so the volume is the sole cause of the refusal.
            EXPECT_FALSE(cb.AudioCallBack(1, 3, volume));
            EXPECT_TRUE(cb.get_error_info().is_error());
            EXPECT_NE(cb.get_error_info().get_code(), 13);
            EXPECT_TRUE(client.audio.empty());
        }
    }
    {
        SCOPED_TRACE("no composition: a given time passes, a negative one is refused");
        ScriptedCallbacks client;
        Kado::CallBack cb;
        EXPECT_TRUE(cb.set_client_call_back_ptr(&client));
        EXPECT_TRUE(cb.SpeechCallBack(4, 80, 1));
        // Has to come before the two refused calls below, which leave an error in the record.
        EXPECT_FALSE(cb.get_error_info().is_error());
        EXPECT_FALSE(cb.SpeechCallBack(4, -1, 1));
        EXPECT_FALSE(cb.AudioCallBack(4, -1, 1.0f));
        EXPECT_TRUE(cb.get_error_info().is_error());
        ASSERT_EQ(client.speech.size(), 1u);
        EXPECT_EQ(client.speech[0], (Call{80, 1}));
        EXPECT_TRUE(client.audio.empty());
    }
}

TEST_F(CallBackTest, TracesEachCallAtDebug)
{
    kado_test::LogCapture capture("DEBUG");
    ScriptedCallbacks client;
    FixedFramePeriod period(10);
    Kado::CallBack cb(&client, &period);
    cb.SpeechCallBack(3, -1, 1);
    cb.AudioCallBack(4, -1, 2.5f);
    EXPECT_TRUE(capture.contains("Engine speech callback called: frame (3), isSpeech (1)"));
    // The trace prints the volume as it came in, with its fraction, not the int handed to the
    // client.
    EXPECT_TRUE(capture.contains("Engine audio callback called: frame (4), volume (2.500000)."));
}

}  // namespace
