// Profiling timers, their report lines and the timer registry's summary.
#include "clock_timer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "kado_log_capture.h"
#include "logger_kado.h"

namespace {

// Collects what timers write to their report stream while it lives.
class ReportCapture {
public:
    ReportCapture() : file_(std::tmpfile()), saved_(ProfTimer::logfile)
    {
        ProfTimer::logfile = file_;
    }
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
        while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0)
            out.append(buf, n);
        return out;
    }

private:
    FILE* file_;
    FILE* saved_;
};

std::vector<std::string> Lines(std::string const& text)
{
    std::vector<std::string> out;
    size_t start = 0, nl;
    while ((nl = text.find('\n', start)) != std::string::npos) {
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    if (start < text.size()) out.push_back(text.substr(start) + "<no newline>");
    return out;
}

// The report line that a timer of this name and hit count gives, with the
// times taken from the actual line: it differs from the actual line only
// where the layout does.
std::string FullLine(std::string const& name, int hits, std::string const& actual)
{
    double real = -1, user = -1, kernel = -1;
    size_t const at = actual.find(": elapsed: ");
    if (at == std::string::npos) return "<no elapsed field>";
    std::sscanf(actual.c_str() + at, ": elapsed: %lf sec. hits: %*d  user: %lf  kernel: %lf", &real,
                &user, &kernel);
    char buf[256];
    std::snprintf(buf, sizeof buf,
                  "ProfTimer %-60s: elapsed: %.6f sec. hits: %d  user: %.6f  kernel: %.6f",
                  name.c_str(), real, hits, user, kernel);
    return buf;
}

std::string RealOnlyLine(std::string const& name, int hits, std::string const& actual)
{
    double real = -1;
    size_t const at = actual.find(": elapsed: ");
    if (at == std::string::npos) return "<no elapsed field>";
    std::sscanf(actual.c_str() + at, ": elapsed: %lf", &real);
    char buf[256];
    std::snprintf(buf, sizeof buf, "ProfTimer %-60s: elapsed: %.6f sec. hits: %d", name.c_str(),
                  real, hits);
    return buf;
}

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

// Timers that start or stop together share one reading of the process
// times: a timer measuring them takes the given readings as its own, mixed
// with its own readings, and one measuring real time only ignores them.
TEST(ClockTimer, SharedReadingsOfTheProcessTimes)
{
    ProfTimer::CpuTimes const start{100, 50};
    ProfTimer::CpuTimes const stop{350, 60};
    struct Case {
        char const* name;
        int flags;
        bool given_start;
        bool given_stop;
    };
    Case const cases[] = {
        {"both given", 1, true, true},
        {"real time only", 0, true, true},
        {"own start, given stop", 1, false, true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        ProfTimer timer(nullptr, 0, c.flags);
        ProfTimer::CpuTimes const before = ProfTimer::ReadCpuTimes();
        if (c.given_start)
            timer.Start(start);
        else
            timer.Start();
        ProfTimer::ActiveWait(1);
        ProfTimer::CpuTimes const end = c.given_start ? stop : ProfTimer::ReadCpuTimes();
        if (c.given_stop) timer.Stop(end);
        EXPECT_EQ(timer.get_hits(), 1);
        EXPECT_GT(timer.ElapsedSec(0), 0.0);
        if (c.flags == 0) {
            EXPECT_EQ(timer.ElapsedSec(1), 0.0);
            EXPECT_EQ(timer.ElapsedSec(2), 0.0);
        } else if (c.given_start) {
            EXPECT_DOUBLE_EQ(timer.ElapsedSec(1), 2.5);
            EXPECT_DOUBLE_EQ(timer.LastSec(2), 0.1);
        } else {
            // Its own start reading, not later than the one just before it.
            EXPECT_LE(timer.ElapsedSec(1), double(end.user - before.user) / 100.0);
            EXPECT_GE(timer.ElapsedSec(1), 0.0);
            EXPECT_GE(timer.ElapsedSec(2), 0.0);
        }
    }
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
        std::vector<std::string> const lines = Lines(inner.text());
        ASSERT_EQ(lines.size(), 3u) << inner.text();
        // Destroyed in reverse order: the real-only timer first.
        EXPECT_EQ(lines[0], RealOnlyLine("real only", 2, lines[0]));
        EXPECT_EQ(lines[1], FullLine(std::string(80, 'n') + " line 12", 1, lines[1]));
        EXPECT_EQ(lines[2], FullLine("TOTAL", 1, lines[2]));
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
    std::snprintf(header, sizeof header, "%-40s  %-9s  %-9s  %-9s   %-8s", "Timing: ", "real",
                  "user", "system", "# of calls");
    EXPECT_EQ(lines[0], header);
    for (int i = 1; i <= 2; ++i) {
        float real = -1, user = -1, system = -1;
        int calls = -1;
        std::sscanf(lines[i].c_str() + 40, "%f %f %f %d", &real, &user, &system, &calls);
        char row[256];
        std::snprintf(row, sizeof row, "%-40s  %9.4f  %9.4f  %9.4f   %8d", "search.lattice", real,
                      user, system, calls);
        EXPECT_EQ(lines[i], row);
    }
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

// Counts the readings of the process times while it lives, giving each
// reading 5 user and 1 system tick more than the last.
class CpuReadings {
public:
    CpuReadings() : saved_(ProfTimer::cpu_reader)
    {
        count_ = 0;
        ProfTimer::cpu_reader = [](int64_t& user, int64_t& system) {
            ++count_;
            user = 5 * count_;
            system = count_;
        };
    }
    ~CpuReadings() { ProfTimer::cpu_reader = saved_; }
    int count() const { return count_; }

private:
    static int count_;
    void (*saved_)(int64_t&, int64_t&);
};
int CpuReadings::count_ = 0;

// The process times are a system call: a registry's timers read them only
// while the summary would show them (the default logger at INFO), and the
// search's shared reading follows its timers; timers of their own always
// read them when asked to.  Real time and counts are kept in every case.
TEST(ClockTimer, ProcessTimesAreReadOnlyWhereTheyAreShown)
{
    struct Case {
        char const* level;
        bool registry;
        int flags;
        int readings;  // for three start-stop intervals
    };
    Case const cases[] = {
        {"WARNING", true, 1, 0},
        {"INFO", true, 1, 6},
        {"WARNING", false, 1, 6},
        {"WARNING", false, 0, 0},
    };
    static char const name[] = "kadolx.run";
    for (Case const& c : cases) {
        SCOPED_TRACE(std::string(c.level) + (c.registry ? " registry" : " own"));
        kado_test::LogCapture log(c.level);
        ClockTimer registry;
        ProfTimer own(nullptr, 0, c.flags);
        ProfTimer* timer = c.registry ? registry.sign(name) : &own;
        CpuReadings readings;
        for (int i = 0; i < 3; ++i) {
            timer->Start();
            timer->Stop();
        }
        EXPECT_EQ(readings.count(), c.readings);
        EXPECT_EQ(timer->get_hits(), 3);
        EXPECT_GT(timer->ElapsedSec(0), 0.0);
        // Each interval spans one reading: 5 user and 1 system tick.
        EXPECT_DOUBLE_EQ(timer->ElapsedSec(1), c.readings ? 0.15 : 0.0);
        EXPECT_DOUBLE_EQ(timer->ElapsedSec(2), c.readings ? 0.03 : 0.0);
        EXPECT_EQ(timer->wants_cpu(), c.readings != 0);
    }
}

// A level raised between a start and its stop does not turn the stop's
// reading into the whole process's time since the timer began.
TEST(ClockTimer, AnIntervalStartedUnreadAddsNoProcessTime)
{
    kado_test::LogCapture log("WARNING");
    ClockTimer registry;
    static char const name[] = "kadolx.audio";
    ClockTimerUnit* timer = registry.sign(name);
    CpuReadings readings;
    timer->Start();
    Kado::getLogger()->set_log_level(Kado::INFO);
    timer->Stop();
    EXPECT_EQ(readings.count(), 0);
    EXPECT_EQ(timer->ElapsedSec(1), 0.0);
    timer->Start();
    timer->Stop();
    EXPECT_EQ(readings.count(), 2);
    EXPECT_DOUBLE_EQ(timer->ElapsedSec(1), 0.05);
    // A shared reading that was not taken leaves the times alone too.
    timer->Start(ProfTimer::NoCpuTimes());
    timer->Stop(ProfTimer::ReadCpuTimes());
    EXPECT_DOUBLE_EQ(timer->ElapsedSec(1), 0.05);
    EXPECT_EQ(timer->get_hits(), 3);
}

TEST(ClockTimer, GlobalRegistryHandsOutTimers)
{
    static char const name[] = "kadolx.run";
    ClockTimerUnit* t = kadotimer.sign(name);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(kadotimer.sign(name), t);
}

TEST(ClockTimer, SearchTimersAreNullUntilTheEngineSetsThem)
{
    // Nothing in this program initialises an engine.
    for (ClockTimerUnit* t :
         {searchTimerS, obsmodelTimerS, latticeTimerS, nbestTimerS, otherTimerS})
        EXPECT_EQ(t, nullptr);
}

}  // namespace
