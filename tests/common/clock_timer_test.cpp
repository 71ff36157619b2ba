// Profiling timers, their report lines and the timer registry's summary.
#include "clock_timer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>

#include "kado_log_capture.h"

namespace {

// Collects what timers write to their report stream while it lives.
class ReportCapture {
public:
    ReportCapture() : file_(std::tmpfile()), saved_(ProfTimer::logfile) { ProfTimer::logfile = file_; }
    ~ReportCapture()
    {
        ProfTimer::logfile = saved_;
        std::fclose(file_);
    }
    std::string text() const
    {
        std::fflush(file_);
        std::rewind(file_);
        std::string out;
        char buf[512];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
        return out;
    }

private:
    FILE* file_;
    FILE* saved_;
};

TEST(ClockTimer, IntervalsAddUpAndAreCounted)
{
    ProfTimer timer(nullptr, 0, 1);
    double sum = 0.0;
    for (int i = 0; i < 3; ++i) {
        timer.Start();
        ProfTimer::ActiveWait(1);
        timer.Stop();
        EXPECT_GE(timer.LastSec(0), 0.0);
        sum += timer.LastSec(0);
    }
    EXPECT_EQ(timer.get_hits(), 3);
    EXPECT_NEAR(timer.ElapsedSec(0), sum, 1e-9 * (1.0 + sum));
    EXPECT_GT(timer.ElapsedSec(0), 0.0);
    EXPECT_GE(timer.ElapsedSec(1), 0.0);
    EXPECT_GE(timer.ElapsedSec(2), 0.0);
    EXPECT_EQ(timer.SecSinceStart(3), 0.0);
    EXPECT_GE(timer.SecSinceStart(0), 0.0);
    EXPECT_GT(ProfTimer::frequency[0], 0.0);
    EXPECT_EQ(ProfTimer::frequency[1], 100.0);
}

TEST(ClockTimer, StopWithoutNewStartMeasuresFromTheSameStart)
{
    ProfTimer timer(nullptr, 0, 0);
    timer.Start();
    ProfTimer::ActiveWait(1);
    timer.Stop();
    double const first = timer.LastSec(0);
    ProfTimer::ActiveWait(1);
    timer.Stop();
    EXPECT_GT(timer.LastSec(0), first);
    EXPECT_EQ(timer.get_hits(), 2);
}

TEST(ClockTimer, ReportLinesOnDestruction)
{
    std::string const longName(90, 'n');
    {
        ProfTimer anchor;  // keeps the class initialised, reports nothing
        ReportCapture inner;
        {
            ProfTimer withTimes(longName.c_str(), 12, 1);
            withTimes.Start();
            withTimes.Stop();
            ProfTimer onlyReal("real only", 0, 0);
            onlyReal.Start();
            onlyReal.Stop();
            onlyReal.Start();
            onlyReal.Stop();
            ProfTimer unnamed;
            unnamed.Start();
            unnamed.Stop();
        }
        {
            TotalProfTimer total;
        }
        std::string const text = inner.text();
        std::string const name80 = std::string(80, 'n') + " line 12";
        std::regex const withTimes("ProfTimer " + name80 + " *: elapsed: [0-9]+\\.[0-9]{6} sec\\. hits: 1  user: "
                                   "[0-9]+\\.[0-9]{6}  kernel: [0-9]+\\.[0-9]{6}\n");
        std::regex const onlyReal("ProfTimer real only {51}: elapsed: [0-9]+\\.[0-9]{6} sec\\. hits: 2\n");
        std::regex const total("ProfTimer TOTAL {55}: elapsed: [0-9]+\\.[0-9]{6} sec\\. hits: 1  user: "
                               "[0-9]+\\.[0-9]{6}  kernel: [0-9]+\\.[0-9]{6}\n");
        // Destroyed in reverse order: the real-only timer first.
        std::smatch m;
        std::string rest = text;
        ASSERT_TRUE(std::regex_search(rest, m, onlyReal)) << text;
        EXPECT_EQ(m.position(0), 0) << text;
        rest = m.suffix();
        ASSERT_TRUE(std::regex_search(rest, m, withTimes)) << text;
        EXPECT_EQ(m.position(0), 0) << text;
        rest = m.suffix();
        ASSERT_TRUE(std::regex_search(rest, m, total)) << text;
        EXPECT_EQ(m.position(0), 0) << text;
        EXPECT_EQ(std::string(m.suffix()), "") << text;
    }
}

TEST(ClockTimer, RegistryByPointerAndSummary)
{
    kado_test::LogCapture log("INFO");
    static char const first[] = "search.lattice";
    static char const second[] = "search.lattice";  // same text, another address
    ClockTimer registry;
    ClockTimerUnit* a = registry.sign(first);
    EXPECT_EQ(registry.sign(first), a);
    ClockTimerUnit* b = registry.sign(second);
    ASSERT_NE(b, a);
    a->Start();
    a->Stop();
    log.clear();
    registry.summary();
    std::vector<std::string> const lines = log.messages();
    ASSERT_EQ(lines.size(), 3u);
    char header[128];
    std::snprintf(header, sizeof header, "%-40s  %-9s  %-9s  %-9s   %-8s", "Timing: ", "real", "user", "system",
                  "# of calls");
    EXPECT_EQ(lines[0], header);
    std::regex const row("search\\.lattice {26}  [ 0-9]{4}\\.[0-9]{4}  [ 0-9]{4}\\.[0-9]{4}  [ 0-9]{4}\\.[0-9]{4} {10}[01]");
    EXPECT_TRUE(std::regex_match(lines[1], row)) << lines[1];
    EXPECT_TRUE(std::regex_match(lines[2], row)) << lines[2];
    // Map order is address order; the timer that was used has one call.
    int const ones = (lines[1].back() == '1') + (lines[2].back() == '1');
    EXPECT_EQ(ones, 1);
}

TEST(ClockTimer, SummaryBelowInfoWritesNothing)
{
    kado_test::LogCapture log("WARNING");
    ClockTimer registry;
    registry.sign("fmllr");
    log.clear();
    registry.summary();
    EXPECT_TRUE(log.messages().empty());
}

TEST(ClockTimer, GlobalRegistryHandsOutTimers)
{
    static char const name[] = "kadolx.run";
    ClockTimerUnit* t = kadotimer.sign(name);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(kadotimer.sign(name), t);
}

}  // namespace
