// The product's server program on the tone language's run tree, for the
// load test and the load benchmark: the tree made once by the tools
// (tone_model_gen, grammar_compiler, grammar_package, make_run_tree
// --tone) in a folder of the build tree, asrengine started on it in a
// process of its own, and what /proc shows of that process.
#ifndef KADO_TESTS_SUPPORT_SERVER_PROGRAM_H
#define KADO_TESTS_SUPPORT_SERVER_PROGRAM_H

#include <fcntl.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "build_tree.h"
#include "engine_main.h"
#include "run_program.h"
#include "spchclient.h"

extern char** environ;

namespace kado_test {

inline std::string ReadText(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline int OpenDescriptors(pid_t pid)
{
    DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!dir) return -1;
    int count = 0;
    while (struct dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.') ++count;
    closedir(dir);
    return count;
}

// The processes whose parent is pid.
inline int Children(pid_t pid)
{
    DIR* dir = opendir("/proc");
    if (!dir) return -1;
    int count = 0;
    while (struct dirent* entry = readdir(dir)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        std::string stat = ReadText(std::string("/proc/") + entry->d_name + "/stat");
        size_t paren = stat.rfind(')');
        if (paren == std::string::npos) continue;
        char state = 0;
        int parent = 0;
        if (std::sscanf(stat.c_str() + paren + 1, " %c %d", &state, &parent) == 2 && parent == pid)
            ++count;
    }
    closedir(dir);
    return count;
}

// The tone language's tree, made once a process.
struct Tree {
    std::string error;
    std::string root, run, audio, realtime_list, fast_list;
};

// Makes the tree in `folder` (emptied first); the error is empty on success.
// The server ends `autokill` seconds after its last client leaves.
inline Tree* MakeToneRunTree(const std::string& folder, const std::string& autokill = "2")
{
    {
        auto* t = new Tree;
        const std::string tools = kado_test::binary_path("tools/");
        const std::string model = folder + "/model";
        t->root = folder + "/tree";
        t->run = t->root + "/rw/temp";
        t->audio = t->root + "/audio";
        std::string output, error;
        kado_tools::RunProgramCollect({"rm", "-rf", folder}, true, output, error);
        mkdir(folder.c_str(), 0775);
        mkdir(model.c_str(), 0775);
        std::vector<std::vector<std::string>> steps{{tools + "tone_model_gen", "--out", model}};
        for (const char* grammar : {"isolated", "sequence"}) {
            const std::string base = model + "/" + grammar;
            steps.push_back({tools + "grammar_compiler", "--grammar", base + ".grammar",
                             base + ".img", "--leaf-table", model + "/leaves.txt", "--phone-table",
                             model + "/phones.txt"});
            steps.push_back({tools + "grammar_package", "--rules", base + ".rules", "--out",
                             base + ".gpk", "fsm=" + base + ".img"});
        }
        steps.push_back(
            {tools + "make_run_tree", "--out", t->root, "--tone", model, "--autokill", autokill});
        for (const auto& step : steps) {
            if (kado_tools::RunProgramCollect(step, true, output, error) != 0) {
                t->error = step[0] + " failed: " + output + error;
                return t;
            }
        }
        // The demo client's lists: the isolated words with their references.
        std::string list = "#grammar " + t->root + "/grammars/isolated.gpk\n";
        std::istringstream transcriptions(ReadText(t->audio + "/transcriptions.txt"));
        int count = 0;
        for (std::string line; std::getline(transcriptions, line);) {
            size_t tab = line.find('\t');
            if (line.compare(0, 9, "isolated_") != 0 || tab == std::string::npos) continue;
            list += "#ref " + line.substr(tab + 1) + "\n" + line.substr(0, tab) + "\n";
            if (++count == 3) {
                std::ofstream(t->audio + "/load_realtime.txt") << list;
                t->realtime_list = t->audio + "/load_realtime.txt";
            }
        }
        std::ofstream(t->audio + "/load_fast.txt") << list;
        t->fast_list = t->audio + "/load_fast.txt";
        if (count < 10) t->error = "the tree has " + std::to_string(count) + " isolated words";
        return t;
    }
}

// The config of the tree with the API log at `level` (0 off).
inline std::string ConfigWithApiLevel(const Tree& tree, int level)
{
    std::string text = ReadText(tree.root + "/bin/engine.cfg");
    size_t at = text.find("\ndefaults:\n");
    if (at == std::string::npos) return "";
    text.insert(at + 11, "\tapi_log_level = " + std::to_string(level) + "\n");
    const std::string path = tree.root + "/bin/engine_api" + std::to_string(level) + ".cfg";
    std::ofstream(path) << text;
    return path;
}

// Starts asrengine on the tree with `config` in a process of its own: the
// config's variables only (none of this process's SPCH_ or KADO_
// variables), a port the system chooses, its standard error in
// rw/stderr.txt.  The child's id (-1 when fork failed).
inline pid_t StartServerProgram(const std::string& tree, const std::string& config)
{
    const std::string program = kado_test::binary_path("asrengine");
    const std::string errors = tree + "/rw/stderr.txt";
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "SPCH_", 5) != 0 && std::strncmp(*e, "KADO_", 5) != 0)
            env.push_back(*e);
    env.push_back("OPENBLAS_NUM_THREADS=1");
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) dup2(fd, 2);
        if (chdir(tree.c_str()) != 0) _exit(126);
        std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>(""),
                                const_cast<char*>(config.c_str()), const_cast<char*>("SPCH_PORT="),
                                nullptr};
        std::vector<char*> envp;
        for (std::string& e : env)
            envp.push_back(&e[0]);
        envp.push_back(nullptr);
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    return pid;
}

// asrengine on the tree in a process of its own (StartServerProgram).
class Server {
public:
    // With the tree's own config unless `config` names another.
    explicit Server(const std::string& tree, std::string config = "")
    {
        if (config.empty()) config = tree + "/bin/engine.cfg";
        pid_ = StartServerProgram(tree, config);
    }
    // A server still running is ended by SIGTERM (its exit handlers
    // remove its autostart segment), by SIGKILL after 5 seconds.
    ~Server()
    {
        if (pid_ > 0 && status_ < 0) {
            kill(pid_, SIGTERM);
            if (wait(5000) < 0) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
            }
        }
    }
    pid_t pid() const { return pid_; }
    // Whether it still runs.
    bool running()
    {
        if (status_ >= 0) return false;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 256 + WTERMSIG(status);
            return false;
        }
        return true;
    }
    // Its exit status within timeout_ms; -1 when it still runs.
    int wait(int timeout_ms)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (running()) {
            if (std::chrono::steady_clock::now() > deadline) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return status_;
    }

private:
    pid_t pid_ = -1;
    int status_ = -1;
};

// Waits until the server's autostart segment in `run` names its port: the
// address, or "" when the server did not come up (ended, or gave no port
// within a minute: generous, as a loaded machine can hold a start back).
inline std::string ServerAddress(Server& server, const std::string& run)
{
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (server.running() && std::chrono::steady_clock::now() < give_up) {
        sm_connection connection;
        std::memset(&connection, 0, sizeof connection);
        if (spch_query_engine(&connection, run.c_str()) == 0 &&
            std::strncmp(connection.address, "0@", 2) != 0)
            return connection.address;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return "";
}

// Removes the autostart segment of the engine that served run, if one is
// still there: an engine ended by SIGKILL cannot remove its own, and a
// segment left behind holds its key on this machine until it is removed
// (the key keeps 24 bits of the file's identity, so a later run directory
// can meet it).
inline void RemoveAutostartSegment(const std::string& run)
{
    const std::string path = run + "/" + SPCH_AUTOSTART_FILE;
    const int segment = shmget(autostart_key(path.c_str()), 0, 0);
    if (segment >= 0) shmctl(segment, IPC_RMID, nullptr);
}

}  // namespace kado_test

#endif
