// The server's clocks for time stamps and its timing report: elapsed time
// in clock ticks (100 a second) and milliseconds from the monotonic clock,
// which is read without a system call, and the process's user and system
// processor time in clock ticks, which is a system call and so is read only
// where a report shows it.  The processor-time reading goes through a
// replaceable reader, so that a test can count the readings.
#ifndef KADO_ENGINE_PROCESS_CLOCK_H
#define KADO_ENGINE_PROCESS_CLOCK_H

#include <cstdint>

namespace process_clock {

// Clock ticks per second of every tick figure here.
const int TICKS_PER_SECOND = 100;

// Monotonic time in clock ticks and in milliseconds since an arbitrary
// point fixed for the machine's uptime.
int64_t elapsed_ticks();
int64_t elapsed_ms();

// The process's user and system time now, in clock ticks.
void cpu_ticks(int64_t& user, int64_t& system);

// What cpu_ticks reads through: times() unless a test counts the readings.
extern void (*cpu_reader)(int64_t& user, int64_t& system);

}  // namespace process_clock

#endif
