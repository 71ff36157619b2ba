// What the launchers of engines in processes of their own share: the
// monotonic clock in milliseconds and the first line a child writes.
#ifndef KADO_TEST_CHILD_OUTPUT_H
#define KADO_TEST_CHILD_OUTPUT_H

#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <string>

namespace kado_test {

inline long long monotonic_ms()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The first line written to `output` within wait_ms; empty when none.
inline std::string first_line_within(int output, int wait_ms)
{
    std::string line;
    long long deadline = monotonic_ms() + wait_ms;
    while (line.find('\n') == std::string::npos) {
        long long left = deadline - monotonic_ms();
        struct pollfd entry = {output, POLLIN, 0};
        if (left <= 0 || poll(&entry, 1, static_cast<int>(left)) != 1) return "";
        char buffer[64];
        ssize_t n = read(output, buffer, sizeof(buffer));
        if (n <= 0) return "";
        line.append(buffer, static_cast<size_t>(n));
    }
    return line.substr(0, line.find('\n'));
}

}  // namespace kado_test

#endif
