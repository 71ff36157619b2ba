// The server core in a process of its own.
#include "server_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "build_tree.h"
#include "child_output.h"

// Runs a server program as a child process for the life of one object and learns its port from the
// first line it prints. The constructor spawns the child and blocks for that line; the destructor
// ends it. A positive pid_ means a child not yet reaped: wait and terminate set it to -1 on
// reaping, and later calls then answer from status_.
extern char** environ;

namespace kado_test {

std::string ServerProcess::program()
{
    // The program over the real bridge, for the tests that name it.
    const char* chosen = std::getenv("KADO_SERVER_PROGRAM");
    if (chosen && *chosen) return chosen;
    return kado_test::binary_path("tests/server_engine");
}

ServerProcess::ServerProcess(const std::string& run_dir, const std::string& config,
                             const std::string& log_dir)
    : log_dir_(log_dir)
{
    {
        // The inner block closes the stream, so the properties are on disk before the child
        // starts.
        std::ofstream properties(log_dir + "/asrengine_log.properties");
        properties << "file = toolkit.out\n";
    }
    int output[2];
    if (pipe2(output, O_CLOEXEC) != 0) return;
    std::vector<std::string> words{program(), run_dir, config, log_dir};
    std::vector<char*> argv;
    // These pointers lead into the strings of words, which must stay unchanged until the spawn.
    for (std::string& word : words)
        argv.push_back(&word[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // With the write end still open here, a child dying before it prints would never show as end
    // of file.
    close(output[1]);
    if (rc != 0) {
        pid_ = -1;
        close(output[0]);
        return;
    }
    // Generous: the port comes as soon as the engine listens, which a
    // loaded machine can hold back for many seconds.
    std::string line = first_line_within(output[0], 60000);
    close(output[0]);
    int port = std::atoi(line.c_str());
    if (port > 0) port_ = port;
}

ServerProcess::~ServerProcess() { terminate(); }

std::string ServerProcess::address() const { return std::to_string(port_) + "@localhost"; }

// wait must run first: it reaps an ended child and clears pid_. Its -1 alone is ambiguous, as a
// child killed by a signal gives -1 too.
bool ServerProcess::running() { return wait(0) == -1 && pid_ > 0; }

int ServerProcess::wait(int timeout_ms)
{
    if (pid_ <= 0) return status_;
    long long deadline = monotonic_ms() + timeout_ms;
    for (;;) {
        int status = 0;
        pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            pid_ = -1;
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return status_;
        }
        if (monotonic_ms() >= deadline) return -1;
        usleep(2000);
    }
}

int ServerProcess::terminate()
{
    if (pid_ <= 0) return status_;
    kill(pid_, SIGTERM);
    if (wait(10000) == -1 && pid_ > 0) {
        // After ten seconds without an exit the child is killed; status_ then keeps its earlier
        // value.
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    return status_;
}

std::string ServerProcess::records() const
{
    std::ifstream in(log_dir_ + "/toolkit.out");
    std::stringstream text;
    // A log that does not exist yet reads as empty text.
    text << in.rdbuf();
    return text.str();
}

}  // namespace kado_test
