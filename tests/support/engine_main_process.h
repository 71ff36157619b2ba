// The engine's start-up (the build tree's server_main program) in a process
// of its own, for the tests and the benchmark of start-up and shut-down.
#ifndef KADO_TESTS_ENGINE_MAIN_PROCESS_H
#define KADO_TESTS_ENGINE_MAIN_PROCESS_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace kado_test {

class EngineMainProcess {
public:
    // Starts server_main with `args` (the engine's arguments, not the
    // program) and `env` ("NAME=value", added to this process's
    // environment, whose SPCH_ and KADO_ variables the engine does not see)
    // in `work_dir`; its standard error goes to a file there
    // ("stderr.txt").  `wrapper`, when given, is a command the program runs
    // under (its words come before the program's path: setpriv with the
    // user to run as, say).
    EngineMainProcess(const std::string& work_dir, const std::vector<std::string>& args,
                      const std::vector<std::string>& env,
                      const std::vector<std::string>& wrapper = {});
    // Kills the engine when it still runs.
    ~EngineMainProcess();
    EngineMainProcess(const EngineMainProcess&) = delete;
    EngineMainProcess& operator=(const EngineMainProcess&) = delete;

    bool started() const { return started_; }
    pid_t pid() const { return pid_; }
    // Waits at most timeout_ms for the end; the exit status (0 to 255), or
    // -1 when it still runs or ended by a signal.
    int wait(int timeout_ms);
    // What the engine wrote to standard error so far.
    std::string errors() const;

    static std::string program();

private:
    std::string work_dir_;
    pid_t pid_ = -1;
    bool started_ = false;
    int status_ = -1;
};

// Waits at most timeout_ms for `path` to hold a line with `part`; the
// file's text.
std::string wait_for_text(const std::string& path, const std::string& part, int timeout_ms);

}  // namespace kado_test

#endif
