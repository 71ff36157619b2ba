// The engine's start-up in a process of its own.
#include "engine_main_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "build_tree.h"
#include "child_output.h"

extern char** environ;

namespace kado_test {

namespace {

// A file that cannot be opened reads as empty text, so callers may poll before it exists.
std::string read_text(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

std::string EngineMainProcess::program() { return kado_test::binary_path("tests/server_main"); }

EngineMainProcess::EngineMainProcess(const std::string& work_dir,
                                     const std::vector<std::string>& args,
                                     const std::vector<std::string>& env,
                                     const std::vector<std::string>& wrapper)
    : work_dir_(work_dir)
{
    // The wrapper's words come first, so argv[0] is the program to spawn; posix_spawn does not
    // search PATH for it.
    std::vector<std::string> words = wrapper;
    words.push_back(program());
    words.insert(words.end(), args.begin(), args.end());
    // The pointers lead into the strings of words, which must stay unchanged until the spawn.
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(&word[0]);
    argv.push_back(nullptr);
    std::vector<std::string> variables;
    // The engine's system variables come only from `env`.
    for (char** entry = environ; *entry; ++entry)
        if (std::strncmp(*entry, "SPCH_", 5) != 0 && std::strncmp(*entry, "KADO_", 5) != 0)
            variables.push_back(*entry);
    variables.insert(variables.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (std::string& variable : variables)
        envp.push_back(&variable[0]);
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // File actions run in the order added: this file is opened before the change of directory, so
    // a relative work_dir resolves as it does later in errors().
    std::string errors = work_dir + "/stderr.txt";
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, work_dir.c_str());
    int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    started_ = rc == 0;
    // With -1 the destructor and wait() leave the process alone; kill(-1) would signal every
    // process it may.
    if (!started_) pid_ = -1;
}

EngineMainProcess::~EngineMainProcess()
{
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

int EngineMainProcess::wait(int timeout_ms)
{
    if (pid_ <= 0) return status_;
    long long deadline = monotonic_ms() + timeout_ms;
    for (;;) {
        int status = 0;
        pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            // Once reaped, the number may pass to another process, which the destructor must not
            // kill; later calls return the kept status_.
            pid_ = -1;
            // An exit with 3 gives 3, an end by SIGKILL gives -1.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return status_;
        }
        // Checked after waitpid, so a timeout of 0 still polls once; pid_ stays set and the caller
        // can wait again.
        if (monotonic_ms() >= deadline) return -1;
        usleep(2000);
    }
}

std::string EngineMainProcess::errors() const { return read_text(work_dir_ + "/stderr.txt"); }

std::string wait_for_text(const std::string& path, const std::string& part, int timeout_ms)
{
    long long deadline = monotonic_ms() + timeout_ms;
    for (;;) {
        std::string text = read_text(path);
        // The text also comes back at the deadline, so the caller must check it for the part
        // itself.
        if (text.find(part) != std::string::npos || monotonic_ms() >= deadline) return text;
        usleep(5000);
    }
}

}  // namespace kado_test
