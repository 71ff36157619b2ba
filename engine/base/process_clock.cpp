// The server's clocks: monotonic elapsed time and the process's times.
#include "process_clock.h"

#include <sys/times.h>
#include <time.h>
#include <unistd.h>

namespace process_clock {

namespace {

int64_t monotonic_ns()
{
    struct timespec now;
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return 0;
    return static_cast<int64_t>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// times() counts in the system's clock ticks, turned into ours.
void read_process_times(int64_t& user, int64_t& system)
{
    static const int64_t rate = [] {
        long r = sysconf(_SC_CLK_TCK);
        return static_cast<int64_t>(r > 0 ? r : TICKS_PER_SECOND);
    }();
    struct tms t;
    times(&t);
    user = static_cast<int64_t>(t.tms_utime) * TICKS_PER_SECOND / rate;
    system = static_cast<int64_t>(t.tms_stime) * TICKS_PER_SECOND / rate;
}

}  // namespace

void (*cpu_reader)(int64_t& user, int64_t& system) = read_process_times;

int64_t elapsed_ticks() { return monotonic_ns() / (1000000000LL / TICKS_PER_SECOND); }

int64_t elapsed_ms() { return monotonic_ns() / 1000000LL; }

void cpu_ticks(int64_t& user, int64_t& system) { cpu_reader(user, system); }

}  // namespace process_clock
