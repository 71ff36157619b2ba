// A loopback engine in a process of its own.
#include "engine_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "build_tree.h"
#include "child_output.h"

extern char** environ;

namespace kado_test {

namespace {

// The wait for the port line and for the end after the input closes:
// generous, as both come at once but a loaded machine can hold them back.
const int WAIT_MS = 60000;

}  // namespace

std::string EngineProcess::program() { return kado_test::binary_path("tests/loopback_engine"); }

EngineProcess::EngineProcess(const std::vector<std::string>& options)
{
    int input[2];
    int output[2];
    // O_CLOEXEC keeps the parent's pipe ends out of the child; if the child held the write end of
    // its own input, closing input_ would never give it end of input.
    if (pipe2(input, O_CLOEXEC) != 0) return;
    if (pipe2(output, O_CLOEXEC) != 0) {
        close(input[0]);
        close(input[1]);
        return;
    }
    std::vector<std::string> words{program()};
    words.insert(words.end(), options.begin(), options.end());
    std::vector<char*> argv;
    // argv points into the strings of words, so words must stay unchanged until the spawn is done.
    for (std::string& word : words)
        argv.push_back(&word[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The child's ends are closed here so that the read below meets end of file if the engine dies
    // without printing a line.
    close(input[0]);
    close(output[1]);
    input_ = input[1];
    if (rc != 0) {
        pid_ = -1;
        close(output[0]);
        return;
    }
    std::string line = first_line_within(output[0], WAIT_MS);
    close(output[0]);
    // atoi gives 0 for an empty or non-numeric line, so port_ stays -1 and ok() is false; pid_ is
    // kept, and stop() still reaps the process.
    int port = std::atoi(line.c_str());
    if (port > 0) port_ = port;
}

EngineProcess::~EngineProcess() { stop(); }

std::string EngineProcess::address() const { return std::to_string(port_) + "@localhost"; }

// Can be called again: input_ and pid_ are reset, so a second call, such as the destructor's, does
// nothing.
void EngineProcess::stop()
{
    if (input_ >= 0) close(input_);
    input_ = -1;
    if (pid_ <= 0) return;
    long long deadline = monotonic_ms() + WAIT_MS;
    int status = 0;
    // waitpid gives 0 while the child runs; its pid or an error ends the loop.
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (monotonic_ms() > deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            break;
        }
        usleep(1000);
    }
    pid_ = -1;
    port_ = -1;
}

}  // namespace kado_test
