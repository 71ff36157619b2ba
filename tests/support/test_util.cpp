/*
 * Gives tests their scratch folders, whole-file reading and writing, Python script runs, and
 * counts or limits of the process's threads and descriptors. Both script runners build their
 * argument list through the same helper, which resolves the script against the source root, and
 * pass the status through another that prints the error text when it is negative. The thread and
 * descriptor counts come from /proc/self. Two classes tie a change to an object's lifetime: one a
 * folder on disk, the other the process-wide descriptor limit.
 */
#include "test_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "build_tree.h"
#include "run_program.h"
#include "scratch_tree.h"

namespace kado_test {

TempDir::TempDir()
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/kado-test-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs this writable string, which then
    // holds the real path.
    if (!mkdtemp(&pattern[0])) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    // A folder kept to the end of the program (a model made once for all
    // of its tests) goes when the program exits.
    remove_at_exit(path_);
}

TempDir::~TempDir()
{
    forget_at_exit(path_);
    remove_tree(path_);
}

std::string read_file(const std::string& path)
{
    // A file that cannot be opened reads as an empty string, the same as an empty file.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string source_path(const std::string& relative)
{
    const char* root = std::getenv("KADO_SOURCE_DIR");
    return std::string(root ? root : built_source_dir()) + "/" + relative;
}

int sample_size(int full, int small)
{
    const char* setting = std::getenv("KADO_SMALL_SAMPLES");
    // Unset, empty and "0" all select the full size; any other value selects the small one.
    bool const reduced = setting && *setting && std::string(setting) != "0";
    return reduced ? small : full;
}

namespace {

std::vector<std::string> python_argv(const std::string& script,
                                     const std::vector<std::string>& args)
{
    std::vector<std::string> argv{"python3", source_path(script)};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

int reported(int status, const std::string& error)
{
    if (status < 0) std::cerr << error << "\n";
    return status;
}

}  // namespace

int run_python(const std::string& script, const std::vector<std::string>& args)
{
    std::string error;
    return reported(kado_tools::RunProgram(python_argv(script, args), std::string(), error), error);
}

int run_python(const std::string& script, const std::vector<std::string>& args, std::string& output,
               bool errors_too)
{
    std::string error;
    return reported(
        kado_tools::RunProgramCollect(python_argv(script, args), errors_too, output, error), error);
}

std::string hex(const std::string& bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < bytes.size(); ++i) {
        // Without the unsigned cast, a byte from 0x80 up could be negative and index outside the
        // digits. The bytes 10 and 255 give "0A FF".
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (i) out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

namespace {

int listed_threads()
{
    int count = 0;
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return -1;
    while (dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.') ++count;
    closedir(dir);
    return count;
}

}  // namespace

int thread_count()
{
    static bool const warmed = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)warmed;
    // A joined thread can stay listed for a moment while the kernel ends
    // it (on a busy machine long enough to be counted), so the count is
    // read until it holds still over three reads, for at most a second.
    int last = listed_threads();
    for (int steady = 0, reads = 0; steady < 3 && reads < 200; ++reads) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        int now = listed_threads();
        // Any change restarts the run: readings 5, 4, 4, 4, 4 return 4 after the fourth pass.
        steady = now == last ? steady + 1 : 0;
        last = now;
    }
    return last;
}

DescriptorBudget::DescriptorBudget(int more)
{
    if (more < 0 || getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
    // The lowest free numbers, which the next descriptors take.
    std::vector<int> free;
    // Opens more + 1 descriptors and holds them all before closing any, since a closed number
    // would be handed out again. With 0 to 4 in use and more = 2 they are 5, 6 and 7.
    for (int i = 0; i <= more; ++i)
        free.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
    for (int fd : free)
        if (fd >= 0) close(fd);
    if (free.back() < 0) return;
    struct rlimit tight = saved_;
    // The limit is one above the highest number allowed, so a limit of 7 leaves just 5 and 6 to
    // open. Only the soft limit changes, so the destructor can raise it again without privileges.
    tight.rlim_cur = static_cast<rlim_t>(free.back());
    set_ = setrlimit(RLIMIT_NOFILE, &tight) == 0;
}

DescriptorBudget::~DescriptorBudget()
{
    if (set_) setrlimit(RLIMIT_NOFILE, &saved_);
}

int open_descriptors()
{
    int count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (struct dirent* entry = readdir(dir))
            count += entry->d_name[0] != '.';
        closedir(dir);
        --count;  // the folder's own
    }
    return count;
}

}  // namespace kado_test
