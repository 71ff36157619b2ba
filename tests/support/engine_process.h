// A loopback engine in a process of its own (the build tree's
// loopback_engine program, over the loopback harness), for the tests and
// benchmarks of the client side of the protocol.
#ifndef KADO_TESTS_ENGINE_PROCESS_H
#define KADO_TESTS_ENGINE_PROCESS_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace kado_test {

class EngineProcess {
public:
    // Starts the engine with the program's options (see
    // loopback_engine.cpp) and waits at most 10 seconds for its port.
    explicit EngineProcess(const std::vector<std::string>& options = {});
    // Ends the engine (stop).
    ~EngineProcess();
    EngineProcess(const EngineProcess&) = delete;
    EngineProcess& operator=(const EngineProcess&) = delete;

    // Whether the engine runs and told its port.
    bool ok() const { return port_ > 0; }
    int port() const { return port_; }
    // "<port>@localhost".
    std::string address() const;

    // Ends the engine: its input is closed, and the process is waited for
    // (killed after 10 seconds).  Every connection to it ends.
    void stop();

    // The path of the program.
    static std::string program();

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int port_ = -1;
};

}  // namespace kado_test

#endif
