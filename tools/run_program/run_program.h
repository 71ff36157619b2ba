// Running a program without a shell: its arguments go to it as they are, so
// no file name is ever parsed by a shell.
//
// Every call waits for the program at most until a deadline: a program that
// has not ended by then is ended, with every process of its process group
// (it runs in a group of its own), so that a stalled program cannot hold its
// caller for ever.  Its standard input is empty: a program that reads it
// finds its end at once.
//
// What the calls return:
//   0 ... 255        the program's own exit status;
//   kRunFailed       (-1) it could not be run, could not be waited for, or
//                    was ended by a signal (not ours); the reason in error;
//   kRunTimedOut     (-2) it had not ended by the deadline and was ended;
//                    the reason in error.
//
// Not linked into the product: the tools, the tests and the benchmarks use
// it.
#ifndef KADO_TOOLS_RUN_PROGRAM_H
#define KADO_TOOLS_RUN_PROGRAM_H

#include <chrono>
#include <string>
#include <vector>

namespace kado_tools {

constexpr int kRunFailed = -1;
constexpr int kRunTimedOut = -2;

// Far beyond the runs of the programs the tests start, on a loaded machine
// under the sanitizers too, and short of the test runner's own limit; a
// caller whose program takes minutes there gives its own deadline.
constexpr std::chrono::milliseconds kRunDeadline = std::chrono::seconds(120);

// Once the program has ended, how long its output is still read while a
// process it left behind keeps the output open; then that process's group
// is ended too and the program's own status returned.
constexpr std::chrono::milliseconds kRunLeftOutputWait = std::chrono::seconds(1);

// Runs a program (argv[0] is its path, or a name looked up in PATH) with
// its standard error written to error_file (left alone when error_file is
// empty), and waits for it, at most `deadline`.
int RunProgram(std::vector<std::string> const& argv, std::string const& error_file,
               std::string& error, std::chrono::milliseconds deadline = kRunDeadline);

// The same with its standard output written to output_file as well (left
// alone when empty; the same name for both files puts both streams into it).
int RunProgramToFiles(std::vector<std::string> const& argv, std::string const& output_file,
                      std::string const& error_file, std::string& error,
                      std::chrono::milliseconds deadline = kRunDeadline);

// The same with what the program writes to its standard output collected in
// output, and what it writes to its standard error too when errors_too (the
// two in the order written; else its standard error is left alone).  The
// output is read while the program runs, so a program that writes much never
// waits on a full pipe; after a deadline, output holds what came before it.
int RunProgramCollect(std::vector<std::string> const& argv, bool errors_too, std::string& output,
                      std::string& error, std::chrono::milliseconds deadline = kRunDeadline);

}  // namespace kado_tools

#endif
