// The server core in a process of its own (the build tree's server_engine
// program), on a fresh run directory, for the server's tests and
// benchmarks.
#ifndef KADO_TESTS_SERVER_PROCESS_H
#define KADO_TESTS_SERVER_PROCESS_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace kado_test {

class ServerProcess {
public:
    // Starts the engine on `run_dir` with the configuration file `config`
    // (it need not exist); its engine log and toolkit records go to
    // `log_dir`, which gets the toolkit's properties file.  Waits at most
    // 10 seconds for the port.
    ServerProcess(const std::string& run_dir, const std::string& config,
                  const std::string& log_dir);
    // Ends the engine (terminate).
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    bool ok() const { return port_ > 0; }
    pid_t pid() const { return pid_; }
    int port() const { return port_; }
    // "<port>@localhost".
    std::string address() const;

    // Sends SIGTERM (the engine ends through exit) and waits for the end;
    // the exit status, or -1.
    int terminate();
    // Waits at most timeout_ms for the engine to end by itself; its exit
    // status, or -1 when it still runs (or ended by a signal).
    int wait(int timeout_ms);
    bool running();

    // The toolkit's records so far, one a line.
    std::string records() const;

    // The build tree's server_engine, or the program KADO_SERVER_PROGRAM
    // names.
    static std::string program();

private:
    std::string log_dir_;
    pid_t pid_ = -1;
    int port_ = -1;
    int status_ = -1;
};

}  // namespace kado_test

#endif
