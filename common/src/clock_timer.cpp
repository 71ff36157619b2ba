// Profiling timers and the library's timer registry.
#include "clock_timer.h"

#include <sys/times.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

#include "logger_kado.h"
#include "printf_kado.h"

// Measures real, user and system time between paired start and stop calls and sums them in raw
// ticks, which are divided by a frequency only when seconds are asked for. Slot 0 is real time
// from a fast counter whose rate is calibrated against the monotonic clock when the first timer is
// built; slots 1 and 2 are process CPU time at 100 ticks per second. A named timer reports itself
// when destroyed, while the registry hands out one shared, unnamed timer per key and prints them
// together as a table.
double ProfTimer::frequency[3] = {1.0, 100.0, 100.0};
int ProfTimer::num_instances = 0;
FILE* ProfTimer::logfile = nullptr;

ClockTimer kadotimer;

namespace {

// Takes the ticks of the calling process alone; times() keeps those of waited-for children in
// separate fields.
void ReadProcessTimes(int64_t& user, int64_t& system)
{
    struct tms t;
    times(&t);
    user = static_cast<int64_t>(t.tms_utime);
    system = static_cast<int64_t>(t.tms_stime);
}

}  // namespace

// All CPU readings go through this pointer. A replacement must fill both values in hundredths of a
// second, because frequency[1] and frequency[2] divide by 100.
void (*ProfTimer::cpu_reader)(int64_t& user, int64_t& system) = ReadProcessTimes;

// These pointers start out null, so one must be set before it is dereferenced.
ClockTimerUnit* searchTimerS = nullptr;
ClockTimerUnit* obsmodelTimerS = nullptr;
ClockTimerUnit* latticeTimerS = nullptr;
ClockTimerUnit* nbestTimerS = nullptr;
ClockTimerUnit* otherTimerS = nullptr;
ClockTimerUnit* audioTimerS = nullptr;
ClockTimerUnit* runTimerS = nullptr;
ClockTimerUnit* feTimerS = nullptr;
ClockTimerUnit* resultTimerS = nullptr;

namespace {

// Real time in counter ticks, read without a system call where the
// processor has a time-stamp counter.
inline int64_t ReadCycleCounter()
{
#if defined(__x86_64__) || defined(__i386__)
    return static_cast<int64_t>(__rdtsc());
#else
    return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::steady_clock::now().time_since_epoch())
                                    .count());
#endif
}

inline int64_t MonotonicMicroseconds(bool& ok)
{
    struct timespec ts;
    ok = clock_gettime(CLOCK_MONOTONIC, &ts) == 0;
    if (!ok) return 0;
    // Whole microseconds, the rest cut off: 2 s and 500900 ns give 2000500.
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Keeps the calibration loop's result alive, so the loop is not removed.
volatile int sinkS = 0;

}  // namespace

// Without a name Report() prints nothing; flag bit 0 turns CPU measurement on.
ProfTimer::ProfTimer() { Construct(nullptr, 0, 1); }

ProfTimer::ProfTimer(char const* name, int line, int flags) { Construct(name, line, flags); }

void ProfTimer::Construct(char const* name, int line, int flags)
{
    lineM = line;
    flagsM = flags;
    hitsM = 0;
    cpuWhenShownM = false;
    cpuStartedM = true;
    for (int i = 0; i < 3; ++i)
        startM[i] = accumulatedM[i] = lastM[i] = 0;
    nameM[0] = '\0';
    if (name) {
        // At most 80 characters of the name, then the line number.
        size_t const n = strnlen(name, 80);
        std::memcpy(nameM, name, n);
        nameM[n] = '\0';
        if (line != 0) std::snprintf(nameM + n, sizeof nameM - n, " line %d", line);
    }
    // The first live timer pays for the calibration loop. Once the count has dropped to zero, the
    // next timer calibrates again and logfile goes back to stderr.
    if (num_instances == 0) ClassInit();
    ++num_instances;
}

ProfTimer::~ProfTimer()
{
    Report();
    --num_instances;
}

void ProfTimer::Report()
{
    if (nameM[0] == '\0') return;
    std::string line;
    if (flagsM & 1)
        line =
            (Kado::SPrintf("ProfTimer %-60s: elapsed: %.6f sec. hits: %d  user: %.6f  kernel: %.6f")
             << std::string(nameM) << ElapsedSec(0) << hitsM << ElapsedSec(1) << ElapsedSec(2))
                .str();
    else
        line = (Kado::SPrintf("ProfTimer %-60s: elapsed: %.6f sec. hits: %d")
                << std::string(nameM) << ElapsedSec(0) << hitsM)
                   .str();
    Log(line.c_str());
}

ProfTimer::CpuTimes ProfTimer::ReadCpuTimes()
{
    CpuTimes now;
    get_cpu_times(now.user, now.system);
    return now;
}

ProfTimer::CpuTimes ProfTimer::NoCpuTimes()
{
    CpuTimes none;
    none.read = false;
    return none;
}

// With cpuWhenShownM set, the system call is spent only while the logger would print at INFO. The
// answer can therefore change between a start and its stop.
bool ProfTimer::wants_cpu() const
{
    if (!(flagsM & 1)) return false;
    if (!cpuWhenShownM) return true;
    Kado::Logger* logger = Kado::getLogger();
    return logger && logger->iflog(Kado::INFO);
}

void ProfTimer::Start()
{
    if (flagsM & 1) {
        // The CPU reading is taken before the real-time counter, so its cost stays outside the
        // measured interval.
        Start(wants_cpu() ? ReadCpuTimes() : NoCpuTimes());
        return;
    }
    startM[0] = ReadCycleCounter();
}

void ProfTimer::Start(CpuTimes const& now)
{
    startM[0] = ReadCycleCounter();
    if (flagsM & 1) {
        // Remembered for Stop(): without a CPU reading here, startM[1] and startM[2] still hold
        // values from an earlier start.
        cpuStartedM = now.read;
        if (now.read) {
            startM[1] = now.user;
            startM[2] = now.system;
        }
    }
}

void ProfTimer::Stop()
{
    if (flagsM & 1) {
        Stop(wants_cpu() && cpuStartedM ? ReadCpuTimes() : NoCpuTimes());
        return;
    }
    Stop(NoCpuTimes());
}

// Needs a start before it, since startM begins at zero and the difference would be the whole
// counter value.
void ProfTimer::Stop(CpuTimes const& now)
{
    int64_t const d0 = ReadCycleCounter() - startM[0];
    accumulatedM[0] += d0;
    lastM[0] = d0;
    ++hitsM;
    if (flagsM & 1) {
        // CPU time counts only when both ends were read. Otherwise this interval adds zero CPU
        // time, though its real time and its hit are still counted.
        bool const measured = now.read && cpuStartedM;
        int64_t const d1 = measured ? now.user - startM[1] : 0;
        int64_t const d2 = measured ? now.system - startM[2] : 0;
        accumulatedM[1] += d1;
        accumulatedM[2] += d2;
        lastM[1] = d1;
        lastM[2] = d2;
    }
}

// Covers finished intervals only; 250 user ticks give 250 / 100 = 2.5 seconds. An index outside 0
// to 2 gives 0.
double ProfTimer::ElapsedSec(int i) const
{
    if (i < 0 || i > 2) return 0.0;
    return static_cast<double>(accumulatedM[i]) / frequency[i];
}

double ProfTimer::LastSec(int i) const
{
    if (i < 0 || i > 2) return 0.0;
    return static_cast<double>(lastM[i]) / frequency[i];
}

// Reads the clock without stopping the timer or changing its sums.
double ProfTimer::SecSinceStart(int i) const
{
    int64_t now;
    if (i == 0) {
        now = ReadCycleCounter();
    } else if (i == 1 || i == 2) {
        int64_t user = 0, system = 0;
        get_cpu_times(user, system);
        now = i == 1 ? user : system;
    } else {
        return 0.0;
    }
    return static_cast<double>(now - startM[i]) / frequency[i];
}

void ProfTimer::get_cpu_times(int64_t& user, int64_t& system) { cpu_reader(user, system); }

// Runs a busy loop between two readings of both clocks and derives ticks per second: 60000000
// ticks in 20000 microseconds give 3000000000. Returns -1 when the monotonic clock cannot be read,
// leaving the rate as it was.
int ProfTimer::Calibrate()
{
    bool ok = false;
    int64_t const us0 = MonotonicMicroseconds(ok);
    if (!ok) {
        std::string const text =
            (Kado::SPrintf("Calibrate: clock_gettime() failed: %s\n") << std::strerror(errno))
                .str();
        Log(text.c_str());
        return -1;
    }
    int64_t const c0 = ReadCycleCounter();
    sinkS = ActiveWait(20);
    int64_t const us1 = MonotonicMicroseconds(ok);
    int64_t const c1 = ReadCycleCounter();
    if (!ok) return -1;
    int64_t const dus = us1 - us0;
    int64_t const dc = c1 - c0;
    // A clock that did not move gives no rate: keep the one there is.
    if (dus > 0 && dc > 0)
        frequency[0] = static_cast<double>(dc) * 1000000.0 / static_cast<double>(dus);
    return 0;
}

int ProfTimer::ClassInit()
{
    // Stays in force if calibration fails, and real times then come out as raw tick counts.
    frequency[0] = 1.0;
    frequency[1] = 100.0;
    frequency[2] = 100.0;
    logfile = stderr;
    return Calibrate() < 0 ? -1 : 0;
}

void ProfTimer::ClassCleanup() {}

int ProfTimer::ActiveWait(int n)
{
    // Unsigned because the sum passes 32 bits at n = 20; it wraps, where signed overflow would be
    // undefined.
    uint32_t sum = 0;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < 100000; ++j) {
            sum += static_cast<uint32_t>(i | j);
            // Keeps the compiler from folding the loop into a formula.
            __asm__ __volatile__("" : "+r"(sum));
        }
    return static_cast<int>(sum);
}

void ProfTimer::Log(char const* text)
{
    FILE* f = logfile ? logfile : stderr;
    std::fputs(text, f);
    std::fputc('\n', f);
    std::fflush(f);
}

TotalProfTimer::TotalProfTimer() : ProfTimer("TOTAL", 0, 1) { Start(); }

// Must stop here, because the base destructor that follows prints the report.
TotalProfTimer::~TotalProfTimer() { Stop(); }

ClockTimer::~ClockTimer()
{
    for (auto& entry : timersM)
        delete entry.second;
    timersM.clear();
}

// The registry keeps ownership of the timer, and the map holds the name pointer rather than a
// copy, so the text must outlive the registry.
ClockTimerUnit* ClockTimer::sign(char const* name)
{
    auto it = timersM.find(name);
    if (it != timersM.end()) return it->second;
    ClockTimerUnit* timer = new ClockTimerUnit();
    timer->cpuWhenShownM = true;
    timersM[name] = timer;
    return timer;
}

bool ClockTimer::owns(ClockTimerUnit const* timer) const
{
    // Compares addresses only and never reads through the given pointer.
    for (auto const& entry : timersM) {
        if (entry.second == timer) return true;
    }
    return false;
}

void ClockTimer::summary()
{
    Kado::Logger* logger = Kado::getLogger();
    if (!logger) return;
    if (logger->iflog(Kado::INFO)) {
        Kado::TraceTextG(*logger, Kado::INFO, KADO_HERE,
                         (Kado::SPrintf("%-40s  %-9s  %-9s  %-9s   %-8s") << "Timing: "
                                                                          << "real"
                                                                          << "user"
                                                                          << "system"
                                                                          << "# of calls")
                             .str());
    }
    for (auto const& entry : timersM) {
        if (!logger->iflog(Kado::INFO)) continue;
        // An interval still running is missing from its row, as the sums grow only in Stop().
        ClockTimerUnit const* t = entry.second;
        Kado::TraceTextG(
            *logger, Kado::INFO, KADO_HERE,
            (Kado::SPrintf("%-40s  %9.4f  %9.4f  %9.4f   %8d")
             << std::string(entry.first ? entry.first : "") << static_cast<float>(t->ElapsedSec(0))
             << static_cast<float>(t->ElapsedSec(1)) << static_cast<float>(t->ElapsedSec(2))
             << t->get_hits())
                .str());
    }
}
