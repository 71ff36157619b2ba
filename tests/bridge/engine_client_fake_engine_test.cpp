// The demo client (tools/engine_client) against a fake engine (the
// loopback engine of the tests, tests/support/loopback_engine.cpp) that
// stops answering, closes the connection while the client waits for a
// reply or during an utterance, or reports an engine error during an
// utterance: every wait of the client ends within its bound, a lost
// connection is said to be lost, and what the engine reported is printed
// as the engine's, with its meaning; and its usage on request.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "build_tree.h"
#include "run_program.h"
#include "test_util.h"

namespace {
namespace fake_engine_test {

// The loopback engine in a process of its own with `options`; its port,
// read from its first line of output.
class FakeEngine {
public:
    explicit FakeEngine(const std::vector<std::string>& options)
    {
        int input[2], output[2];
        if (pipe2(input, O_CLOEXEC) != 0) return;
        if (pipe2(output, O_CLOEXEC) != 0) return;
        std::vector<std::string> words{kado_test::binary_path("tests/loopback_engine")};
        words.insert(words.end(), options.begin(), options.end());
        std::vector<char*> argv;
        for (std::string& word : words)
            argv.push_back(&word[0]);
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(input[0], 0);
            dup2(output[1], 1);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(input[0]);
        close(output[1]);
        input_ = input[1];
        FILE* lines = fdopen(output[0], "r");
        if (lines && std::fscanf(lines, "%d", &port_) != 1) port_ = -1;
        if (lines) std::fclose(lines);
    }
    ~FakeEngine()
    {
        if (input_ >= 0) close(input_);
        if (pid_ > 0) {
            int status = 0;
            for (int waited = 0; waited < 10000; waited += 10) {
                if (waitpid(pid_, &status, WNOHANG) == pid_) return;
                usleep(10000);
            }
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
    }
    FakeEngine(const FakeEngine&) = delete;
    FakeEngine& operator=(const FakeEngine&) = delete;

    bool ok() const { return port_ > 0; }
    std::string address() const { return std::to_string(port_) + "@localhost"; }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int port_ = -1;
};

struct ClientRun {
    int status = -1;
    std::string output;  // standard output and error
    double seconds = 0;
};

ClientRun client(const std::vector<std::string>& arguments)
{
    std::vector<std::string> argv{kado_test::binary_path("tools/engine_client")};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    ClientRun run;
    std::string error;
    auto start = std::chrono::steady_clock::now();
    run.status = kado_tools::RunProgramCollect(argv, true, run.output, error);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return run;
}

TEST(EngineClientFakeEngineTest, WaitsAreBoundedAndTheEnginesErrorIsPrintedAsItsOwn)
{
    kado_test::TempDir dir;
    // A list of one recording with its grammar; the fake engine reads
    // neither.
    const std::string list = dir.file("list.txt");
    kado_test::write_file(list, "#grammar " + dir.file("g.gpk") + "\nr.wav\n");
    struct Case {
        const char* what;
        std::vector<std::string> engine;
        std::string expected;  // in the client's output
        double most_seconds;
        bool lost;  // the client must say the connection was lost
    };
    const Case cases[] = {
        {"an engine that stops answering",
         {"--silent"},
         "opening the recognizer for u1/e1/t1: SM_RC_ENOMSG (-2)",
         20,
         false},
        {"an engine that closes the connection while the client waits",
         {"--drop"},
         "opening the recognizer for u1/e1/t1: the connection to the engine was lost: "
         "SM_RC_ENOCONN (-3)",
         20,
         true},
        {"an engine that ends during an utterance",
         {"--drop-after-mic-on"},
         "the connection to the engine was lost: SM_RC_ENOCONN (-3)",
         20,
         true},
        {"the recognition time-out",
         {"--engine-error", "22"},
         "the engine reported error 22: the speech went on longer than the recognition time-out",
         20,
         false},
        {"the engine's end",
         {"--engine-error", "67"},
         "the engine reported error 67: The recognition engine has terminated.",
         20,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeEngine engine(c.engine);
        ASSERT_TRUE(engine.ok());
        ClientRun run = client({"-w", "2", "-p", "fast", "-a", dir.path(), engine.address(), list});
        EXPECT_EQ(run.status, 1) << run.output;
        EXPECT_NE(run.output.find(c.expected), std::string::npos) << run.output;
        EXPECT_EQ(run.output.find("the connection to the engine was lost") != std::string::npos,
                  c.lost)
            << run.output;
        EXPECT_EQ(run.output.find("a reply of type"), std::string::npos) << run.output;
        EXPECT_LT(run.seconds, c.most_seconds) << run.output;
    }
    // The usage on request, on standard output, and nothing else.
    for (const char* help : {"--help", "-h"}) {
        SCOPED_TRACE(help);
        ClientRun run = client({help});
        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_EQ(run.output.compare(0, 20, "usage: engine_client"), 0) << run.output;
        EXPECT_EQ(run.output.find("invalid option"), std::string::npos) << run.output;
    }
}

}  // namespace fake_engine_test
}  // namespace
