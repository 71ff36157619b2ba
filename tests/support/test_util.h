// Small helpers shared by the tests.
#ifndef KADO_TESTS_TEST_UTIL_H
#define KADO_TESTS_TEST_UTIL_H

#include <sys/resource.h>

#include <csignal>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kado_test {

// A fresh directory below the build's temporary folder, removed with the
// object.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);

// Path of a file in the source tree.
std::string source_path(const std::string& relative);

// Runs the Python program `script` (a path in the source tree) with the
// arguments, without a shell; its exit status, or -1 when it could not be run
// (the reason on standard error).  The second form collects its standard
// output in output, with its standard error when errors_too.
int run_python(const std::string& script, const std::vector<std::string>& args);
int run_python(const std::string& script, const std::vector<std::string>& args, std::string& output,
               bool errors_too = false);

// Bytes as "9A 30 00 18" (upper-case hex, one blank between bytes).
std::string hex(const std::string& bytes);

// The number of threads of this process, read until it holds still (a
// thread just joined can stay listed for a moment).  The first call starts
// and joins a thread before counting, so that a runtime's own helper
// thread (the thread sanitizer starts one with the program's first thread)
// is there before a test's first count as after it.
int thread_count();

// The size of a test's sample (utterances, random steps): full in the plain
// build, small where KADO_SMALL_SAMPLES is set to anything but "" or "0"
// (scripts/test --sanitize sets it: the sanitizers see every path of the
// code on fewer repetitions).  A test's bounds must hold on both samples.
int sample_size(int full, int small);

// Whether text holds part.
inline bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// An error record's message without its location tags: the text of its
// first line up to " [[".
inline std::string message_text(const std::string& message)
{
    return message.substr(0, message.find(" [["));
}

// The text of the std::invalid_argument that action throws, or
// "no exception".
inline std::string invalid_argument_text(const std::function<void()>& action)
{
    try {
        action();
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "no exception";
}

// While it lives, files this process writes are bounded to `bytes` and
// SIGXFSZ is ignored, so that a write past the bound fails with EFBIG as on
// a full disk; the bound and the signal's handling before come back at its
// end.  set() tells whether the bound took.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        if (getrlimit(RLIMIT_FSIZE, &saved_) != 0) return;
        struct rlimit small = saved_;
        small.rlim_cur = bytes;
        old_ = std::signal(SIGXFSZ, SIG_IGN);
        set_ = setrlimit(RLIMIT_FSIZE, &small) == 0;
        if (!set_) std::signal(SIGXFSZ, old_);
    }
    ~FileSizeLimit()
    {
        if (!set_) return;
        setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, old_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    bool set() const { return set_; }

private:
    struct rlimit saved_ = {};
    void (*old_)(int) = SIG_DFL;
    bool set_ = false;
};

// While it lives, the process may open `more` descriptors beyond those it
// has open (the next `more` free numbers); one more fails with EMFILE as in
// a process that has run out of them.  The bound before comes back at its
// end.  set() tells whether the bound took.
class DescriptorBudget {
public:
    explicit DescriptorBudget(int more);
    ~DescriptorBudget();
    DescriptorBudget(const DescriptorBudget&) = delete;
    DescriptorBudget& operator=(const DescriptorBudget&) = delete;
    bool set() const { return set_; }

private:
    struct rlimit saved_ = {};
    bool set_ = false;
};

// The number of descriptors this process has open.
int open_descriptors();

}  // namespace kado_test

#endif
