#include "run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace kado_tools {

namespace {

using Clock = std::chrono::steady_clock;

// What becomes of the child's standard streams.
struct Streams {
    std::string output_file;
    std::string error_file;
    int pipe_write = -1;  // standard output (and error when errors_too) into it
    bool errors_too = false;
};

// Spawns the program in a process group of its own, its standard input
// empty (a program that reads it finds its end at once instead of waiting
// on the caller's terminal); its process id, or -1 with the reason in error.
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
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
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
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = 0;
    int const spawned =
        posix_spawnp(&pid, argv[0].c_str(), &actions, &attributes, args.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        error = "cannot run " + argv[0] + ": " + std::strerror(spawned);
        return -1;
    }
    return pid;
}

// Whether the child has ended.  It is left unreaped, so that its process id,
// which names its process group, cannot be taken by another process yet.
bool has_ended(pid_t pid)
{
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        if (errno != EINTR) return true;  // not ours to wait for: nothing to wait on
    return info.si_pid != 0;
}

// Reads what is there, at most `reads` times (a program that writes without
// end must not keep its caller from its deadline); false at the end of the
// stream (or on an error).
bool drain(int fd, std::string& output, int reads)
{
    char buffer[65536];
    while (reads > 0) {
        ssize_t const n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            output.append(buffer, static_cast<size_t>(n));
            --reads;
        } else if (n == 0) {
            return false;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return true;
        } else if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

std::string duration_text(std::chrono::milliseconds d)
{
    if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
    return std::to_string(d.count()) + " ms";
}

// Waits for the spawned program until the deadline, reading `output_fd`
// (when not -1) into output all the while; ends the program's group when the
// deadline passes, or when processes the program left behind keep its output
// open after it ended.  The status the calls return.
int wait_for(pid_t pid, int output_fd, std::string* output, std::string const& name,
             std::chrono::milliseconds deadline, std::string& error)
{
    // Told when the program ends; without it the wait looks every 10 ms.
    int const pid_fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (output_fd >= 0) fcntl(output_fd, F_SETFL, fcntl(output_fd, F_GETFL) | O_NONBLOCK);
    Clock::time_point limit = Clock::now() + deadline;
    bool ended = false;
    bool timed_out = false;
    for (;;) {
        if (!ended && has_ended(pid)) {
            ended = true;
            limit = std::min(limit, Clock::now() + kRunLeftOutputWait);
        }
        if (ended && output_fd < 0) break;
        Clock::time_point const now = Clock::now();
        if (now >= limit) {
            timed_out = !ended;
            break;
        }
        pollfd watched[2];
        nfds_t count = 0;
        if (output_fd >= 0) watched[count++] = {output_fd, POLLIN, 0};
        if (!ended && pid_fd >= 0) watched[count++] = {pid_fd, POLLIN, 0};
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(limit - now).count();
        if (!ended && pid_fd < 0) wait = std::min<decltype(wait)>(wait, 10);
        if (poll(watched, count, static_cast<int>(wait)) > 0 && output_fd >= 0 &&
            watched[0].revents != 0 && !drain(output_fd, *output, 16)) {
            close(output_fd);
            output_fd = -1;
        }
    }
    if (pid_fd >= 0) close(pid_fd);
    if (timed_out || output_fd >= 0) {
        // The program, or what it left behind holding its output: its group
        // goes (the unreaped program keeps the group's id from being reused).
        killpg(pid, SIGKILL);
        kill(pid, SIGKILL);
    }
    if (output_fd >= 0) {
        drain(output_fd, *output, 1);  // what was written before the end
        close(output_fd);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) {
            error = "cannot wait for " + name + ": " + std::strerror(errno);
            return kRunFailed;
        }
    if (timed_out && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
        error = name + " did not end within " + duration_text(deadline) + "; it was ended";
        return kRunTimedOut;
    }
    if (!WIFEXITED(status)) {
        error = name + " ended by a signal";
        return kRunFailed;
    }
    return WEXITSTATUS(status);
}

}  // namespace

int RunProgram(std::vector<std::string> const& argv, std::string const& error_file,
               std::string& error, std::chrono::milliseconds deadline)
{
    return RunProgramToFiles(argv, std::string(), error_file, error, deadline);
}

int RunProgramToFiles(std::vector<std::string> const& argv, std::string const& output_file,
                      std::string const& error_file, std::string& error,
                      std::chrono::milliseconds deadline)
{
    Streams streams;
    streams.output_file = output_file;
    streams.error_file = error_file;
    pid_t const pid = spawn(argv, streams, error);
    return pid < 0 ? kRunFailed : wait_for(pid, -1, nullptr, argv[0], deadline, error);
}

int RunProgramCollect(std::vector<std::string> const& argv, bool errors_too, std::string& output,
                      std::string& error, std::chrono::milliseconds deadline)
{
    output.clear();
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        error = std::string("cannot make a pipe: ") + std::strerror(errno);
        return kRunFailed;
    }
    Streams streams;
    streams.pipe_write = ends[1];
    streams.errors_too = errors_too;
    pid_t const pid = spawn(argv, streams, error);
    close(ends[1]);
    if (pid < 0) {
        close(ends[0]);
        return kRunFailed;
    }
    return wait_for(pid, ends[0], &output, argv[0], deadline, error);
}

}  // namespace kado_tools
