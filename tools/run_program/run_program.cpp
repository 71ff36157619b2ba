#include "run_program.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace kado_tools {

int RunProgram(std::vector<std::string> const& argv, std::string const& error_file,
               std::string& error)
{
    if (argv.empty()) {
        error = "no program to run";
        return -1;
    }
    std::vector<char*> args;
    for (std::string const& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!error_file.empty())
        posix_spawn_file_actions_addopen(&actions, 2, error_file.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    int const spawned = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        error = "cannot run " + argv[0] + ": " + std::strerror(spawned);
        return -1;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) {
            error = "cannot wait for " + argv[0] + ": " + std::strerror(errno);
            return -1;
        }
    if (!WIFEXITED(status)) {
        error = argv[0] + " ended by a signal";
        return -1;
    }
    return WEXITSTATUS(status);
}

}  // namespace kado_tools
