// Running a program with a deadline: what each call returns, that a stalled
// program (or one it left behind) is ended and never holds the caller, and
// that much output on both streams is read while the program runs.
#include "run_program.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"

namespace {
namespace run_program_test {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Whether no process of that id runs any more (ended and reaped, or ended
// and waiting for a parent that does not reap).
bool Gone(long pid)
{
    if (kill(static_cast<pid_t>(pid), 0) != 0) return errno == ESRCH;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t const close = text.rfind(')');
    return close == std::string::npos || text.compare(close, 4, ") Z ") == 0;
}

// Gone within a few seconds (the process left behind is reaped by another).
bool GoneSoon(long pid)
{
    for (int k = 0; k < 500; ++k) {
        if (Gone(pid)) return true;
        std::this_thread::sleep_for(milliseconds(10));
    }
    return false;
}

// The process ids the program printed, one a line.
std::vector<long> Pids(std::string const& output)
{
    std::vector<long> pids;
    std::istringstream lines(output);
    for (long pid = 0; lines >> pid;)
        pids.push_back(pid);
    return pids;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A machine loaded by other builds may be slow to start a process: how much
// later than expected a call may return.
constexpr double kSlack = 10.0;

TEST(RunProgramCollect, StatusOutputAndTheEndOfStalledPrograms)
{
    // 20000 lines of 45 bytes on each stream, the two taking turns.
    std::string const lot =
        "for i in $(seq 20000); do echo 'out 0123456789012345678901234567890123456789'; "
        "echo 'err 0123456789012345678901234567890123456789' >&2; done";
    double const left_output_wait =
        std::chrono::duration<double>(kado_tools::kRunLeftOutputWait).count();
    int const kTimedOut = kado_tools::kRunTimedOut, kFailed = kado_tools::kRunFailed;
    struct Case {
        char const* what;
        char const* script;  // the program: a shell's
        int deadline_ms;
        int status;
        char const* error;  // a part of the reason, "" for none
        double within;      // seconds the call may take (before the slack)
        bool pids;          // the output holds process ids that must be gone
    } const cases[] = {
        {"exits at once", "exit 3", 60000, 3, "", 0, false},
        {"writes much to both streams", lot.c_str(), 120000, 0, "", 0, false},
        {"sleeps past its deadline", "echo $$; exec sleep 60", 300, kTimedOut, "300 ms", 0.3, true},
        {"with a child", "sleep 60 & echo $!; echo $$; wait", 300, kTimedOut, "300 ms", 0.3, true},
        {"writes without end", "while :; do echo line; done", 300, kTimedOut, "300 ms", 0.3, false},
        {"leaves a child holding its output", "sleep 60 & echo $!; exit 5", 60000, 5, "",
         left_output_wait, true},
        {"reads its input, which is empty", "exec cat", 60000, 0, "", 0, false},
        {"is ended by a signal", "kill -9 $$", 60000, kFailed, "by a signal", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string output, error;
        Clock::time_point const start = Clock::now();
        int const status = kado_tools::RunProgramCollect({"sh", "-c", c.script}, true, output,
                                                         error, milliseconds(c.deadline_ms));
        double const took = Seconds(Clock::now() - start);
        EXPECT_EQ(status, c.status) << error;
        if (*c.error) {
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        }
        if (status == kTimedOut) {
            EXPECT_GE(took, c.deadline_ms / 1000.0);
        }
        EXPECT_LT(took, c.within + kSlack);
        if (c.pids) {
            std::vector<long> const pids = Pids(output);
            EXPECT_FALSE(pids.empty()) << output;
            for (long pid : pids)
                EXPECT_TRUE(GoneSoon(pid)) << "process " << pid << " still runs";
        }
        if (c.script == lot.c_str()) {
            EXPECT_EQ(output.size(), 2u * 20000 * 45);
        }
    }
    // Nothing to run.
    struct Refused {
        std::vector<std::string> argv;
        char const* error;
    } const refused[] = {
        {{"/nonexistent/program"}, "cannot run /nonexistent/program"},
        {{}, "no program to run"},
    };
    for (const Refused& r : refused) {
        std::string output, error;
        EXPECT_EQ(kado_tools::RunProgramCollect(r.argv, true, output, error), kFailed);
        EXPECT_NE(error.find(r.error), std::string::npos) << error;
    }
}

// The calls that write the streams into files end a stalled program too,
// and keep the program's own status apart from theirs.
TEST(RunProgramToFiles, StatusAndDeadline)
{
    kado_test::TempDir dir;
    std::string const out = dir.file("out.txt"), err = dir.file("err.txt");
    struct Case {
        char const* what;
        std::vector<std::string> argv;
        milliseconds deadline;
        int status;
        char const* output;  // what out.txt holds afterwards
    } const cases[] = {
        {"exits with its status",
         {"sh", "-c", "echo said; exit 7"},
         milliseconds(60000),
         7,
         "said\n"},
        {"sleeps past a short deadline",
         {"sh", "-c", "echo $$; exec sleep 60"},
         milliseconds(300),
         kado_tools::kRunTimedOut,
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string error;
        Clock::time_point const start = Clock::now();
        int const status = kado_tools::RunProgramToFiles(c.argv, out, err, error, c.deadline);
        double const took = Seconds(Clock::now() - start);
        EXPECT_EQ(status, c.status) << error;
        EXPECT_LT(took, Seconds(c.deadline) + kSlack);
        std::string const written = kado_test::read_file(out);
        if (c.output) {
            EXPECT_EQ(written, c.output);
        } else {
            for (long pid : Pids(written))
                EXPECT_TRUE(GoneSoon(pid)) << "process " << pid << " still runs";
        }
    }
    std::string error;
    EXPECT_EQ(kado_tools::RunProgram({"sh", "-c", "exec sleep 60"}, err, error, milliseconds(200)),
              kado_tools::kRunTimedOut);
}

}  // namespace run_program_test
}  // namespace
