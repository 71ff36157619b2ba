// The decoder module's banner and the time accounting: category changes,
// the slots, the reports and the sum of the categories.
#include "dec.h"

#include <cmath>
#include <cstdlib>
#include <string>

#include "../log_fixture.h"
#include "logfile.h"
#include "process_clock.h"
#include "stanza.h"

namespace {

bool ends_with(const std::string& text, const std::string& tail)
{
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

class DecTest : public EngineLogTest {
protected:
    void TearDown() override
    {
        delete dc_timP;
        dc_timP = nullptr;
        unsetenv("SPCH_CO");
        deco_parms.trace_flags = 0;
        Corvane::Trace.Set_Log_Level(0);
        EngineLogTest::TearDown();
    }
    static std::string all(const Captured& captured)
    {
        std::string out;
        for (const std::string& line : captured.lines)
            out += line + "\n";
        return out;
    }
    // Burns a little CPU, so that charges see ticks go by.
    static void busy(double seconds)
    {
        Dc_Times::time_model start, now;
        Dc_Times::getalltimes(&start, 0);
        do {
            Dc_Times::getalltimes(&now, 0);
        } while ((now.elapsed - start.elapsed) * Dc_Times::tick_seconds() < seconds);
    }
};

TEST_F(DecTest, BannerAndServiceMode)
{
    Stanza configuration;
    {
        DEC module(configuration);
        Captured out = capture();
        EXPECT_TRUE(out.has_line("Decoder - Starting")) << all(out);
        EXPECT_TRUE(out.has_line("    Version                  11.0.0.0")) << all(out);
        EXPECT_TRUE(out.has_line("    Type                     PRODUCT 0")) << all(out);
        ASSERT_NE(dc_timP, nullptr);
        EXPECT_EQ(dc_timP->slot_count, 1);
        EXPECT_EQ(deco_parms.trace_flags & DECO_TRACE_FLAG, 0u);
    }
    EXPECT_EQ(dc_timP, nullptr);

    std::string code = std::to_string(DEC::day_code());
    setenv("SPCH_CO", code.c_str(), 1);
    DEC traced(configuration);
    EXPECT_NE(deco_parms.trace_flags & DECO_TRACE_FLAG, 0u);
    setenv("SPCH_CO", std::to_string(DEC::day_code() + 1).c_str(), 1);
    DEC plain(configuration);  // clears the flag again
    EXPECT_EQ(deco_parms.trace_flags & DECO_TRACE_FLAG, 0u);
}

TEST_F(DecTest, ReportBeforeAnyFullResetSaysSoOnly)
{
    Dc_Times times;
    times.slot_count = 1;
    times.dc_times(0, 0);
    capture();
    times.dc_timeprt(0, 100.0f, 50);
    Captured out = capture();
    ASSERT_EQ(out.lines.size(), 1u) << all(out);
    EXPECT_TRUE(ends_with(out.lines[0], "] dc_timeprt: timings were never initialized."))
        << out.lines[0];
}

TEST_F(DecTest, TotalReturnsToTheEarlierCategoryAndSlotOneFallsToSlotZero)
{
    Dc_Times times;
    times.slot_count = 1;
    times.dc_times(1, 0);
    times.dc_timechrg(KadoEngine, 1, 0);
    times.dc_timechrg(GetPCM, 1, 0);
    times.dc_timechrg(Total, 0, 0);
    EXPECT_EQ(times.slots[0].current, KadoEngine);
    capture();
    times.dc_timeprt(-99, 100.0f, 0);
    Captured out = capture();
    ASSERT_EQ(out.lines.size(), 1u);
    EXPECT_TRUE(ends_with(out.lines[0], "]  KadoEngine (KadoEngine)")) << out.lines[0];

    times.dc_timechrg(GetPCM, 3, 1);
    EXPECT_EQ(times.slots[0].current, GetPCM);
    EXPECT_EQ(times.slots[0].utterance_count[GetPCM], 4);
    EXPECT_EQ(times.slots[1].utterance_count[GetPCM], 0);

    // With two slots, slot 1 is a slot of its own.
    times.slot_count = 2;
    times.dc_times(0, 1);
    times.dc_timechrg(Label, 2, 1);
    EXPECT_EQ(times.slots[1].utterance_count[Label], 2);
    EXPECT_EQ(times.slots[0].utterance_count[Label], 0);
}

TEST_F(DecTest, CategoriesAddUpToTheUtteranceAndZeroFramesCountAsOne)
{
    Dc_Times times;
    times.slot_count = 1;
    times.dc_times(1, 0);
    const charge_timings script[] = {GetPCM, KadoEngine, Misc, GetPCM, KadoEngine, Total};
    for (charge_timings category : script) {
        times.dc_timechrg(category, 1, 0);
        busy(0.03);
    }
    deco_parms.uttno = 7;
    capture();
    times.dc_timeprt(3, 100.0f, 0);
    Captured out = capture();
    const Dc_Times::Slot& slot = times.slots[0];
    double sum = 0;
    for (int c = 0; c < Total; ++c)
        sum += slot.utterance[c].elapsed;
    EXPECT_GT(slot.utterance[Total].elapsed, 0.1);
    EXPECT_NEAR(sum, slot.utterance[Total].elapsed, Dc_Times::tick_seconds());
    EXPECT_TRUE(out.has_line("    ==>> Utterance 7  :       0.00 seconds : 0 iterations : 3 words"))
        << all(out);
    // 0 frames are taken as 1: the real-time percent is elapsed * 100 * fps.
    char line[128];
    const Dc_Times::Amounts& pcm = slot.utterance[GetPCM];
    std::snprintf(line, sizeof(line), "\t%-12s %7.2f    %5.1f%%", "GetPCM", pcm.elapsed,
                  pcm.elapsed * 100 / 1 * 100.0f);
    EXPECT_TRUE(out.has_line(line)) << all(out);
    EXPECT_FALSE(out.has_line("inf")) << all(out);
    EXPECT_EQ(times.total_utterances, 1);
    EXPECT_EQ(times.total_words, 3);

    // The session's totals keep the utterance.
    double utterance_total = slot.utterance[Total].elapsed;
    times.dc_times(0, 0);
    times.dc_timeprt(-1, 100.0f, 0);
    out = capture();
    EXPECT_TRUE(out.has_line("    ==>>>>>>>>>>>>>>  Totals for session are:")) << all(out);
    EXPECT_TRUE(out.has_line("         1 utterances :")) << all(out);
    EXPECT_NEAR(times.slots[0].utterance[Total].elapsed, utterance_total, 1e-9);
}

// Counts the readings of the process's CPU times while it lives.
class CpuReadings {
public:
    CpuReadings() : saved_(process_clock::cpu_reader)
    {
        count_ = 0;
        process_clock::cpu_reader = [](int64_t& user, int64_t& system) {
            ++count_;
            user = 3 * count_;
            system = count_;
        };
    }
    ~CpuReadings() { process_clock::cpu_reader = saved_; }
    int count() const { return count_; }

private:
    static int count_;
    void (*saved_)(int64_t&, int64_t&);
};
int CpuReadings::count_ = 0;

// The CPU times are a system call, and the audio side charges four times a
// packet: an utterance reads them at its start and end (its total), and at
// a charge only when the engine log shows the report's categories (ENG at
// level 1) and the charge changes the category.
TEST_F(DecTest, CpuTimesAreReadOnlyWhereTheReportShowsThem)
{
    struct Case {
        int level;
        int readings;  // for 10 packets
    };
    const Case cases[] = {{0, 2}, {1, 2 + 3 * 10}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        LoggerP->Set_Log_Level(Logfile::StaticLogTypes[LOG_ENG].mask, c.level);
        Dc_Times times;
        times.slot_count = 1;
        times.dc_times(1, 0);
        CpuReadings readings;
        times.dc_times(0, 0);
        for (int packet = 0; packet < 10; ++packet) {
            times.dc_timechrg(GetPCM, 1, 0);
            times.dc_timechrg(KadoEngine, 1, 0);
            times.dc_timechrg(Misc, 1, 0);
            times.dc_timechrg(Misc, 1, 0);
        }
        times.dc_timeprt(1, 100.0f, 10);
        EXPECT_EQ(readings.count(), c.readings);
        const Dc_Times::Amounts& total = times.slots[0].utterance[Total];
        // The utterance's total spans its first and last reading (each
        // reading adds 3 user and 1 system tick).
        EXPECT_NEAR(total.user + total.system, 0.04 * (c.readings - 1), 1e-9);
        EXPECT_EQ(times.slots[0].utterance_count[KadoEngine], 10);
        EXPECT_EQ(times.slots[0].utterance_count[Misc], 21);
    }
}

}  // namespace
