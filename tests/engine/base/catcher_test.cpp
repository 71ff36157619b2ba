// The signal catcher, each signal raised in a child process that installs
// the catcher; what the child logged is read back from the toolkit's file.
#include "catcher.h"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../log_fixture.h"
#include "loopback_server.h"
#include "test_util.h"

#if defined(__SANITIZE_THREAD__)
#define KADO_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
// Clang reports the sanitizer through __has_feature. The test stands in an #if of its own because
// a preprocessor without that operator could not parse it, even behind a defined() check on the
// same line.
#define KADO_THREAD_SANITIZER 1
#endif
#endif

namespace {

// The handler writes the engine log, as every report does, which is not
// safe in a signal handler; ThreadSanitizer ends the child at the first
// such call.
#ifdef KADO_THREAD_SANITIZER
#define SKIP_UNDER_THREAD_SANITIZER() \
    GTEST_SKIP() << "ThreadSanitizer refuses the handler's logging"
#else
// An expression that does nothing, so that the macro followed by a semicolon is a valid statement
// in either build.
#define SKIP_UNDER_THREAD_SANITIZER() (void)0
#endif

// Every call the server core's doubles saw, on standard error.
void print_calls()
{
    // The calls go out on one line in the order they were made, so a pattern such as "calls:
    // \[gone 0\]" checks both which calls were made and that none came before. With no calls the
    // line is just "calls:".
    std::string text = "calls:";
    for (const std::string& call : kado_test::server_calls().order)
        text += " [" + call + "]";
    std::fprintf(stderr, "%s\n", text.c_str());
}

// The thread that installed the catcher in the child.
pthread_t installing_thread;

// Reports twice because the parent checks two channels: the log record is found in the toolkit's
// file among the catcher's own records, and the line on standard error is matched by the death
// test's pattern.
void on_signal(int number)
{
    // Empty on the installing thread, so the line then ends right after the number. The
    // worker-thread case depends on this: its pattern wants a newline directly after "on-signal
    // 15".
    const char* where =
        pthread_equal(pthread_self(), installing_thread) ? "" : " on another thread";
    LoggerP->LogAs(LOG_ENG, "on-signal %d%s\n", number, where);
    std::fprintf(stderr, "on-signal %d%s\n", number, where);
}

// In the child: no core files, the catcher installed, its on-signal routine
// registered, the calls printed at exit.
void install(Catcher& catcher)
{
    (void)catcher;
    // Has to be set before a signal is raised, since on_signal compares against it.
    installing_thread = pthread_self();
    struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    Catcher::Set_On_Signal(on_signal);
    // A forked child inherits the calls recorded in the parent, so they are cleared to leave only
    // what the signal causes.
    kado_test::server_calls() = kado_test::ServerCalls();
    // Runs on a normal exit only. A child killed by a signal prints nothing here, which is why the
    // SIGQUIT case calls print_calls itself.
    std::atexit(print_calls);
}

class CatcherTest : public EngineLogTest {
protected:
    // The lines of the toolkit's file from byte `from` on (records of the
    // child included).
    std::vector<std::string> toolkit_lines(size_t from = 0)
    {
        std::vector<std::string> lines;
        // The whole file is read again and cut at `from`, so a size taken before a child ran
        // selects what was appended since. An offset at or past the end gives no lines.
        std::string text = kado_test::read_file(dir_.file("toolkit.out"));
        std::istringstream in(from < text.size() ? text.substr(from) : std::string());
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    // Whether `parts` appear in this order, each in a line of its own.
    static bool in_order(const std::vector<std::string>& lines,
                         const std::vector<std::string>& parts)
    {
        // `at` only moves forward and steps past each match, so one line cannot satisfy two parts,
        // while unrelated lines may lie between them. With a single part this asks whether any
        // line contains it, and with no parts it is true.
        size_t at = 0;
        for (const std::string& part : parts) {
            while (at < lines.size() && lines[at].find(part) == std::string::npos)
                ++at;
            if (at == lines.size()) return false;
            ++at;
        }
        return true;
    }
};

// The exit code has a meaning only after a normal exit, so WIFEXITED is tested first. An exit with
// -1 arrives as 255, because only the low eight bits are kept.
bool exited_with(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

bool killed_by(int status, int number) { return WIFSIGNALED(status) && WTERMSIG(status) == number; }

TEST_F(CatcherTest, SignalsInAChildProcess)
{
    SKIP_UNDER_THREAD_SANITIZER();
    struct Case {
        const char* what;
        std::function<void()> child;  // runs with the catcher installed
        std::function<bool(int)> status;
        // The ".*" in these patterns has to reach across line ends, since on_signal, the child and
        // print_calls each write lines of their own.
        const char* child_output;  // a regular expression over standard error
        std::vector<std::string> logged;
        std::vector<std::string> not_logged;
    };
    const Case cases[] = {
        {"SIGTERM: reported, the log closed, the process ends with -1",
         [] { raise(SIGTERM); },
         [](int status) { return exited_with(status, 255); },
         "on-signal 15.*calls: \\[gone 0\\]",
         {"(1,30): DRQAE0031W:  Caught signal 'SIGTERM' (15), program 'asrengine', routine "
          "'Catcher::Test'.",
          "DRQAE0031W: Warning: Caught signal 'SIGTERM' (15), program 'asrengine', routine "
          "'Catcher::Test'.",
          "Catcher - Caught Signal ----", "    Signal                   15 / SIGTERM",
          "    Program                  asrengine", "    Routine                  Catcher::Test",
          "on-signal 15", "Closing log file. ----",
          "(1,31): DRQAE0032E:  ASR Engine terminating on signal 'SIGTERM' (15).",
          "DRQAE0032E: Error! ASR Engine terminating on signal 'SIGTERM' (15)."},
         {}},
        {"SIGQUIT: the clients informed, the handler returns; a second one ends the process",
         [] {
             // The first signal must come back here for "went on" to appear. The calls are printed
             // before the second one, because death by a signal skips the exit handlers.
             raise(SIGQUIT);
             std::fprintf(stderr, "went on\n");
             print_calls();
             raise(SIGQUIT);
         },
         [](int status) { return killed_by(status, SIGQUIT); },
         "on-signal 3.*went on.*\\[terminate\\]",
         {"DRQAE0031W: Warning: Caught signal 'SIGQUIT' (3)", "on-signal 3", "Closing log file."},
         {"DRQAE0032E"}},
        {"a bus error is named by its number here, and the handler returns",
         [] {
             // The expected text rests on SIGBUS being 7 on this platform, where the catcher's
             // name table has SIGEMT.
             raise(SIGBUS);
             std::fprintf(stderr, "went on\n");
             std::exit(0);
         },
         [](int status) { return exited_with(status, 0); },
         "on-signal 7.*went on.*calls: \\[terminate\\]",
         {"DRQAE0031W: Warning: Caught signal 'SIGEMT' (7)",
          "    Signal                   7 / SIGEMT"},
         {"DRQAE0032E"}},
        {"SIGTERM taken by another thread (a library's worker): ended on the catcher's thread",
         [] {
             // raise() directs the signal at the calling thread, so the worker is the one that
             // receives it. The installing thread then waits in a loop, as pause() returns after
             // each handled signal, and the exit status 255 has to come from the catcher.
             std::thread worker([] { raise(SIGTERM); });
             worker.join();
             for (;;)
                 pause();
         },
         [](int status) { return exited_with(status, 255); },
         "on-signal 15\n.*calls: \\[gone 0\\]",
         {"DRQAE0031W: Warning: Caught signal 'SIGTERM' (15)", "on-signal 15",
          "DRQAE0032E: Error! ASR Engine terminating on signal 'SIGTERM' (15)."},
         {"on another thread"}},
        {"SIGHUP and SIGPIPE are ignored",
         [] {
             raise(SIGHUP);
             raise(SIGPIPE);
             std::fprintf(stderr, "went on\n");
             std::exit(0);
         },
         [](int status) { return exited_with(status, 0); },
         "went on\ncalls:\n",
         {},
         {"DRQAE0031W", "on-signal"}},
        {"a write past the file-size limit fails with EFBIG and the process goes on",
         [] {
             // Exit codes 2 and 3 mark a failed setup, so that it cannot pass for the expected 0.
             FILE* file = std::tmpfile();
             if (!file) std::exit(2);
             struct rlimit small = {64, RLIM_INFINITY};
             // Reads the current limits so that only the soft one is lowered and the hard one
             // stays as it was.
             getrlimit(RLIMIT_FSIZE, &small);
             small.rlim_cur = 64;
             if (setrlimit(RLIMIT_FSIZE, &small) != 0) std::exit(3);
             char bytes[256] = {};
             errno = 0;
             // The file is empty and the limit is 64, so 64 of the 256 bytes are written and errno
             // keeps its 0, printed as "other". The next write starts at the limit and returns -1
             // with EFBIG. By default SIGXFSZ would end the process at that point.
             ssize_t written = write(fileno(file), bytes, sizeof(bytes));
             int error = errno;
             std::fprintf(stderr, "wrote %zd, %s\n", written, error == EFBIG ? "EFBIG" : "other");
             written = write(fileno(file), bytes, sizeof(bytes));
             error = errno;
             std::fprintf(stderr, "then %zd, %s\n", written, error == EFBIG ? "EFBIG" : "other");
             std::exit(0);
         },
         [](int status) { return exited_with(status, 0); },
         "wrote 64, other\nthen -1, EFBIG\ncalls:\n",
         {},
         {"DRQAE0031W", "on-signal", "DRQAE0032E"}},
        {"with ENG at level 0 only the toolkit's message records",
         [] {
             // Changes the level in the child process only, so the parent's log and later cases
             // keep theirs. The expected "(1,30)" and "(1,31)" records remain, while the
             // "Warning:" and "Error!" forms must be absent.
             LoggerP->Set_Log_Level(Logfile::StaticLogTypes[LOG_ENG].mask, 0);
             raise(SIGINT);
         },
         [](int status) { return exited_with(status, 255); },
         "on-signal 2",
         {"(1,30): DRQAE0031W:  Caught signal 'SIGINT' (2)", "on-signal 2",
          "(1,31): DRQAE0032E:  ASR Engine terminating on signal 'SIGINT' (2)."},
         {"Warning: Caught signal", "Catcher - Caught Signal", "Error! ASR Engine", "    Signal"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Taken before the child starts, so that records left by earlier cases can neither satisfy
        // nor spoil the checks on this one.
        size_t from = kado_test::read_file(dir_.file("toolkit.out")).size();
        // The block runs in a child process and the parent goes on after it. A child routine that
        // returns reaches exit(1), which none of the status checks accept, so a signal that fails
        // to end the process is noticed.
        EXPECT_EXIT(
            {
                Catcher catcher;
                install(catcher);
                Corvane::CurrentProgram("asrengine");
                Corvane::Sequence(Trace, 1, "Catcher::Test", 0);
                c.child();
                std::exit(1);
            },
            c.status, c.child_output);
        std::vector<std::string> lines = toolkit_lines(from);
        EXPECT_TRUE(in_order(lines, c.logged)) << kado_test::read_file(dir_.file("toolkit.out"));
        // Each part is looked up by itself, so its place in the output does not matter.
        for (const std::string& part : c.not_logged)
            EXPECT_FALSE(in_order(lines, {part})) << part;
    }
}

// Before any routine or program was named, in a process of its own.
TEST_F(CatcherTest, BeforeAnySequenceTheRoutineIsUnknown)
{
    SKIP_UNDER_THREAD_SANITIZER();
    // The child runs this test again from its start in a new process; the
    // directory comes from the parent.
    if (!std::getenv("KADO_CATCHER_DIR")) setenv("KADO_CATCHER_DIR", dir_.path().c_str(), 1);
    // In the parent this is its own directory. The re-executed child inherits the variable and so
    // opens its log where the parent will read it, not in the directory its own fixture made.
    std::string dir = std::getenv("KADO_CATCHER_DIR");
    // The "threadsafe" style executes the test binary anew. A plain fork would carry over the
    // program and routine names that earlier tests set, and "<unknown>" would not be logged.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Logfile& log = Corvane::Logger;
            log.Close();
            char prefix[] = "ASR";
            log.Open((dir + "/engine.log").c_str(), "a", "", dir.c_str(), nullptr, prefix);
            Catcher catcher;
            install(catcher);
            raise(SIGTERM);
            std::exit(1);
        },
        [](int status) { return exited_with(status, 255); }, "");
    // Later death tests in the same process go back to plain forking.
    GTEST_FLAG_SET(death_test_style, "fast");
    // A repeated run in this process would otherwise find the variable set and use this run's
    // directory.
    unsetenv("KADO_CATCHER_DIR");
    EXPECT_TRUE(
        in_order(toolkit_lines(), {"DRQAE0031W: Warning: Caught signal 'SIGTERM' (15), program "
                                   "'<unknown>', routine '<unknown>'."}))
        << kado_test::read_file(dir_.file("toolkit.out"));
}

TEST(CatcherNamesTest, NamesFollowTheTableWhateverThePlatformCalls)
{
    // The index is the signal number, and the entries hold fixed names: 7 gives SIGEMT even where
    // the platform's SIGBUS is 7, and SIGBUS stands at 10.
    EXPECT_STREQ(Catcher::signal_names[0], "<NULL>");
    EXPECT_STREQ(Catcher::signal_names[7], "SIGEMT");
    EXPECT_STREQ(Catcher::signal_names[10], "SIGBUS");
    EXPECT_STREQ(Catcher::signal_names[26], "<Reserved>");
    // max_signal_name is itself a valid index, that of the last name checked here, so a bounds
    // check against it has to include it.
    EXPECT_STREQ(Catcher::signal_names[Catcher::max_signal_name], "SIGDANGER");
    EXPECT_EQ(getLogger(), &Corvane::Logger);
}

}  // namespace
