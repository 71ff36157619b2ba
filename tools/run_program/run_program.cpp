#include "run_program.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace kado_tools {

namespace {

// What becomes of the child's standard streams.
struct Streams {
    std::string output_file;
    std::string error_file;
    int pipe_write = -1;  // standard output (and error when errors_too) into it
    bool errors_too = false;
};

// Spawns the program; its process id, or -1 with the reason in error.
pid_t spawn(std::vector<std::string> const& argv, Streams const& streams, std::string& error)
{
    if (argv.empty()) {
        error = "no program to run";
        return -1;
    }
    std::vector<char*> args;
    for (std::string const& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int const flags = O_WRONLY | O_CREAT | O_TRUNC;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (streams.pipe_write >= 0) {
        posix_spawn_file_actions_adddup2(&actions, streams.pipe_write, 1);
        if (streams.errors_too) posix_spawn_file_actions_adddup2(&actions, streams.pipe_write, 2);
    }
    if (!streams.output_file.empty())
        posix_spawn_file_actions_addopen(&actions, 1, streams.output_file.c_str(), flags, 0644);
    if (!streams.error_file.empty()) {
        if (streams.error_file == streams.output_file)
            posix_spawn_file_actions_adddup2(&actions, 1, 2);
        else
            posix_spawn_file_actions_addopen(&actions, 2, streams.error_file.c_str(), flags, 0644);
    }
    pid_t pid = 0;
    int const spawned =
        posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        error = "cannot run " + argv[0] + ": " + std::strerror(spawned);
        return -1;
    }
    return pid;
}

// Waits for the program; its exit status, or -1 with the reason in error.
int wait_for(pid_t pid, std::string const& name, std::string& error)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) {
            error = "cannot wait for " + name + ": " + std::strerror(errno);
            return -1;
        }
    if (!WIFEXITED(status)) {
        error = name + " ended by a signal";
        return -1;
    }
    return WEXITSTATUS(status);
}

}  // namespace

int RunProgram(std::vector<std::string> const& argv, std::string const& error_file,
               std::string& error)
{
    return RunProgramToFiles(argv, std::string(), error_file, error);
}

int RunProgramToFiles(std::vector<std::string> const& argv, std::string const& output_file,
                      std::string const& error_file, std::string& error)
{
    Streams streams;
    streams.output_file = output_file;
    streams.error_file = error_file;
    pid_t const pid = spawn(argv, streams, error);
    return pid < 0 ? -1 : wait_for(pid, argv[0], error);
}

int RunProgramCollect(std::vector<std::string> const& argv, bool errors_too, std::string& output,
                      std::string& error)
{
    output.clear();
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        error = std::string("cannot make a pipe: ") + std::strerror(errno);
        return -1;
    }
    Streams streams;
    streams.pipe_write = ends[1];
    streams.errors_too = errors_too;
    pid_t const pid = spawn(argv, streams, error);
    close(ends[1]);
    if (pid < 0) {
        close(ends[0]);
        return -1;
    }
    char buffer[4096];
    for (;;) {
        ssize_t const n = read(ends[0], buffer, sizeof buffer);
        if (n > 0)
            output.append(buffer, static_cast<size_t>(n));
        else if (n == 0 || errno != EINTR)
            break;
    }
    close(ends[0]);
    return wait_for(pid, argv[0], error);
}

}  // namespace kado_tools
