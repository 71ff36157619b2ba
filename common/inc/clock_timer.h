// Profiling timers: accumulating stopwatches of real time (a fast cycle
// counter calibrated once against a monotonic clock) and, when asked, of the
// process's user and system time; a registry of timers by name with a
// summary in the log.
#ifndef KADO_CLOCK_TIMER_H
#define KADO_CLOCK_TIMER_H

#include <cstdint>
#include <cstdio>
#include <map>

// Time kinds of the triples and of ElapsedSec, LastSec and SecSinceStart:
// 0 real time in cycle-counter ticks, 1 user and 2 system time in clock
// ticks of times().
class ProfTimer {
public:
    // Unnamed timer measuring user and system times too; it reports nothing.
    ProfTimer();
    // Named timer: the name (null gives an empty one) is cut to 80 characters
    // and followed by " line %d" when line is not 0.  flags bit 0: measure
    // user and system times.
    ProfTimer(char const* name, int line, int flags);
    ProfTimer(ProfTimer const&) = delete;
    ProfTimer& operator=(ProfTimer const&) = delete;
    // A named timer writes its report line to logfile.
    ~ProfTimer();

    // The process's user and system times in clock ticks, read once for
    // timers that start or stop at the same point.  `read` false: no
    // reading was taken (nobody would see the figures).
    struct CpuTimes {
        int64_t user = 0;
        int64_t system = 0;
        bool read = true;
    };
    static CpuTimes ReadCpuTimes();
    // No reading: timers given it leave their user and system times alone.
    static CpuTimes NoCpuTimes();

    // Takes the start readings; a second Start replaces them.
    void Start();
    // Ends an interval measured from the last start and counts it.
    void Stop();
    // Start and Stop with the user and system times given (read by the
    // caller just before) instead of reading them again.  An interval whose
    // start or stop has no reading adds nothing to the user and system
    // times.
    void Start(CpuTimes const& now);
    void Stop(CpuTimes const& now);

    // Whether Start and Stop read the process times now: flags bit 0, and
    // for a registry's timer only while its summary would show them.
    // Reading them is a system call; real time is not.
    bool wants_cpu() const;

    double ElapsedSec(int i) const;
    double LastSec(int i) const;
    // Seconds since the last start; 0 for an index other than 0, 1, 2.
    double SecSinceStart(int i) const;

    int get_hits() const { return hitsM; }
    char const* get_name() const { return nameM; }

    // The process's user and system times now, in clock ticks.
    static void get_cpu_times(int64_t& user, int64_t& system);
    // What get_cpu_times reads through: times() unless a test counts the
    // readings.
    static void (*cpu_reader)(int64_t& user, int64_t& system);

    // Measures the cycle counter's rate: 0, or -1 when the clock cannot be
    // read (the rate then stays as it was).
    static int Calibrate();
    // Sets the rates and the report stream, then calibrates: 0, or -1.
    static int ClassInit();
    static void ClassCleanup();
    // Burns processor time: n rounds of 100000 steps; returns their sum.
    static int ActiveWait(int n);
    // Writes text and a newline to logfile.
    static void Log(char const* text);

    // Counts per second of the three time kinds.
    static double frequency[3];
    static int num_instances;
    // Where timers report on destruction: standard error.
    static FILE* logfile;

protected:
    void Report();

private:
    friend class ClockTimer;
    void Construct(char const* name, int line, int flags);

    int hitsM;
    int64_t startM[3];
    int64_t accumulatedM[3];
    int64_t lastM[3];
    char nameM[100];
    int lineM;
    int flagsM;
    // A registry's timer: user and system times only while the default
    // logger emits INFO (the level of the summary, their only report).
    bool cpuWhenShownM = false;
    // Whether the start readings hold user and system times.
    bool cpuStartedM = true;
};

// A timer that runs for its own lifetime, reported as "TOTAL".
class TotalProfTimer : public ProfTimer {
public:
    TotalProfTimer();
    ~TotalProfTimer();
};

typedef ProfTimer ClockTimerUnit;

// Timers by name.  The key is the name pointer itself: callers pass the same
// constant text each time.  The registry owns its timers.  Its timers are
// reported only by the summary, so they read the process times (a system
// call at every start and stop) only while the summary would be written;
// real time and the counts are always kept.
class ClockTimer {
public:
    ClockTimer() {}
    ClockTimer(ClockTimer const&) = delete;
    ClockTimer& operator=(ClockTimer const&) = delete;
    ~ClockTimer();

    // The timer registered under the pointer, created on first use.
    ClockTimerUnit* sign(char const* name);
    // Logs the timing table at INFO through the default logger.
    void summary();
    // Whether timer is one of the registry's own.
    bool owns(ClockTimerUnit const* timer) const;

private:
    std::map<char const*, ClockTimerUnit*> timersM;
};

// The library's timer registry.
extern ClockTimer kadotimer;

// Timers of the search, registered with kadotimer by the engine's
// initialisation; null until then.  Tests, benchmarks and tools run the
// search without an engine, so users test the pointer before timing.
extern ClockTimerUnit* searchTimerS;    // frame processing of the search
extern ClockTimerUnit* obsmodelTimerS;  // its observation-model part
extern ClockTimerUnit* latticeTimerS;   // lattice building for a result
extern ClockTimerUnit* nbestTimerS;     // n-best building
extern ClockTimerUnit* otherTimerS;     // confidence computation
// Timers of the engine's own operations and of the labeler's front-end
// reads, registered by the same initialisation.
extern ClockTimerUnit* audioTimerS;   // handing audio to the engine
extern ClockTimerUnit* runTimerS;     // running the engine
extern ClockTimerUnit* feTimerS;      // the labeler's front-end reads
extern ClockTimerUnit* resultTimerS;  // fetching a result

#endif
