// The product's server program under load: asrengine on the tone
// language's run tree (make_run_tree --tone), driven by the load tool
// (tools/engine_load) with well-behaved clients that check every reply, a
// recognising client (the demo client) taking turns with the microphone,
// and hostile peers of every kind at once.  The short form CI runs; the
// load tool takes the duration as an option for a long one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "build_tree.h"
#include "server_program.h"
#include "test_util.h"

namespace {

using kado_test::Children;
using kado_test::OpenDescriptors;
using kado_test::ReadText;
using kado_test::Server;
using kado_test::Tree;

const Tree& TheTree()
{
    // The server must outlast the pauses between the load phases, in which
    // no client is attached, however busy the machine.
    static Tree* made = [] {
        Tree* tree = kado_test::MakeToneRunTree(kado_test::binary_path("tests/server_load"), "8");
        // The phases read the engine's log by its offset (EngineLog), and the
        // hostile peers log more than the tree's bound: this tree's log is
        // not moved aside (ServerLogBound tests the bound).
        if (tree->error.empty())
            kado_test::write_file(tree->root + "/bin/asrengine_log.properties",
                                  "file = ../rw/temp/toolkit.log\n");
        return tree;
    }();
    return *made;
}

struct LoadRun {
    int status = -1;
    std::string output;
};

// The load tool against the server (which it checks every second).
LoadRun Load(const std::vector<std::string>& arguments)
{
    std::vector<std::string> argv{kado_test::binary_path("tools/engine_load")};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    LoadRun run;
    std::string error;
    run.status = kado_tools::RunProgramCollect(argv, true, run.output, error);
    return run;
}

class ServerLoad : public ::testing::Test {
protected:
    void SetUp() override
    {
        const Tree& tree = TheTree();
        ASSERT_EQ(tree.error, "");
    }
};

// The figures the load tool printed (for the test's log).
void Show(const char* phase, const LoadRun& run)
{
    std::printf("--- %s\n%s", phase, run.output.c_str());
}

// The engine's log (its records go through the logging toolkit into
// toolkit.log of the run directory), read one phase at a time: each call
// gives the engine-log lines written since the last.
class EngineLog {
public:
    explicit EngineLog(std::string path) : path_(std::move(path)) { Next(); }
    std::vector<std::string> Next()
    {
        std::vector<std::string> lines;
        std::ifstream in(path_, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(offset_));
        std::string line;
        while (std::getline(in, line)) {
            if (in.eof()) break;  // a line not yet ended: the next call reads it
            offset_ += line.size() + 1;
            if (line.find("#ASRENG#") != std::string::npos) lines.push_back(line);
        }
        return lines;
    }

private:
    std::string path_;
    size_t offset_ = 0;
};

// What the engine logs when it closes or drops a hostile peer, by what the
// peer did (as the load tool lists its peers: the kind, a garbage peer's
// form, "@" and the application id for a peer that attached).  A peer not
// yet attached is dropped with DRQAE0105W and its reader's result in the
// detail line; an attached one with DRQAE0107W naming it and the error
// number; one that stops reading while its replies pile up has no message
// of its own: the detail line of the stuck output names it.  A slow
// peer still waiting when its probation ends, on a machine too busy for
// the engine to keep up with the others, may be dropped for want of room
// instead of at its bound.
struct PeerDrop {
    const char* form;
    const char* detail;             // unattached: a part of the detail line
    std::vector<int> errors;        // attached: the error numbers that may come
    const char* instead = nullptr;  // unattached: another detail it may have
};
const PeerDrop kPeerDrops[] = {
    {"slowloris", "from connecting client, rc: -7(110)", {}, "for want of room"},
    {"wrong-magic", "from connecting client, rc: -8(0)", {}},
    {"length-8", "from connecting client, rc: -9(0)", {}},
    {"length-max", "from connecting client, rc: -9(0)", {}},
    {"slowattached", nullptr, {110}},
    {"half", nullptr, {110}},
    // Reset: found by the read, or by a write to it.
    {"vanish", nullptr, {104, 32}},
    // Closed after its replies: found by the read, or by a write to it.
    {"flood", nullptr, {0, 104, 32}},
    {"data-reference", nullptr, {0, 104, 32}},
    {"deaf", nullptr, {}},
};

// A count of the phase's log lines that hold all parts of one of the
// forms, and how many there must be.
struct LineCount {
    std::string what;
    std::vector<std::vector<std::string>> forms;
    size_t expected;
};

size_t Count(const std::vector<std::string>& lines, const LineCount& check)
{
    size_t found = 0;
    for (const std::vector<std::string>& parts : check.forms)
        found += static_cast<size_t>(
            std::count_if(lines.begin(), lines.end(), [&parts](const std::string& l) {
                return std::all_of(parts.begin(), parts.end(), [&l](const std::string& part) {
                    return l.find(part) != std::string::npos;
                });
            }));
    return found;
}

// The lines each hostile peer the tool started leaves in the phase's log.
std::vector<LineCount> HostilePeerLines(const std::string& output)
{
    std::vector<LineCount> checks;
    std::map<std::string, size_t> unattached;    // detail line -> peers
    std::map<std::string, const char*> instead;  // detail line -> another
    size_t peers = 0, attached = 0;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, 9, "  peers: ") != 0) continue;
        std::istringstream labels(line.substr(9));
        for (std::string label; labels >> label;) {
            ++peers;
            const size_t at = label.find('@');
            const std::string form = label.substr(0, at);
            const auto drop = std::find_if(std::begin(kPeerDrops), std::end(kPeerDrops),
                                           [&form](const PeerDrop& d) { return form == d.form; });
            if (drop == std::end(kPeerDrops)) {
                ADD_FAILURE() << "a peer of no known kind: " << label;
                continue;
            }
            if (at == std::string::npos) {
                ++unattached[drop->detail];
                instead[drop->detail] = drop->instead;
                continue;
            }
            const std::string client = "client " + label.substr(at + 1);
            if (form == "deaf") {
                checks.push_back(
                    {label,
                     {{"does not take its messages. App_id " + label.substr(at + 1) + ","}},
                     1});
                checks.push_back({label + " dropped by a read", {{"DRQAE0107W", client + ","}}, 0});
                continue;
            }
            ++attached;
            LineCount check{label, {}, 1};
            for (int error : drop->errors)
                check.forms.push_back(
                    {"DRQAE0107W: Warning: Mailman::Dispatch: Failed to read",
                     "connected " + client + ", errno " + std::to_string(error) + "."});
            checks.push_back(check);
        }
    }
    EXPECT_GT(peers, 0u) << output;
    // As many DRQAE0105W lines as peers dropped before attaching, each
    // with its reader's result.
    size_t before = 0;
    for (const auto& [detail, count] : unattached) {
        LineCount check{detail, {{detail}}, count};
        if (instead[detail]) check.forms.push_back({"Dropped connecting client", instead[detail]});
        checks.push_back(check);
        before += count;
    }
    checks.push_back(
        {"peers dropped before attaching", {{"DRQAE0105W: Warning: Mailman::Dispatch"}}, before});
    // No hostile client dropped twice, nor one the tool did not start.
    checks.push_back(
        {"attached peers dropped", {{"DRQAE0107W", "of connected client 0x40"}}, attached});
    return checks;
}

// The engine logs a peer's end when it finds it, which may be after the
// load tool has ended (a peer that closed as the load ended): the phase's
// lines are read until every count is reached, for a generous while on a
// busy machine, then each count must be exact.
std::vector<std::string> ExpectLogged(EngineLog& log, const std::vector<LineCount>& checks)
{
    std::vector<std::string> lines = log.Next();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto short_of = [&] {
        return std::any_of(checks.begin(), checks.end(), [&lines](const LineCount& check) {
            return Count(lines, check) < check.expected;
        });
    };
    while (short_of() && std::chrono::steady_clock::now() < deadline) {
        usleep(100000);
        const std::vector<std::string> more = log.Next();
        lines.insert(lines.end(), more.begin(), more.end());
    }
    bool all = true;
    for (const LineCount& check : checks) {
        EXPECT_EQ(Count(lines, check), check.expected) << check.what;
        all = all && Count(lines, check) == check.expected;
    }
    // What the engine logged of the peers it dropped, to tell why a count
    // missed.
    if (!all)
        for (const std::string& line : lines)
            if (line.find("DRQAE01") != std::string::npos ||
                line.find("Unable to read socket") != std::string::npos ||
                line.find("Dropped connecting client") != std::string::npos)
                std::printf("logged: %s\n", line.c_str());
    return lines;
}

// The engine's open descriptors once the connections of a phase's last
// clients are closed (the load tool waits a moment for it, which a busy
// machine may outlast): read until they are as many as expected, or for a
// generous while.
int SettledDescriptors(pid_t pid, int expected)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int open = OpenDescriptors(pid);
    while (open != expected && std::chrono::steady_clock::now() < deadline) {
        usleep(100000);
        open = OpenDescriptors(pid);
    }
    return open;
}

TEST_F(ServerLoad, EveryRequestAnsweredOnceInOrderBesideHostilePeersAndNothingIsLeftBehind)
{
    const Tree& tree = TheTree();
    Server server(tree.root);
    ASSERT_NE(kado_test::ServerAddress(server, tree.run), "")
        << ReadText(tree.root + "/rw/stderr.txt");
    // The loop has started.
    usleep(300000);
    const int before = OpenDescriptors(server.pid());
    const std::string pid = std::to_string(server.pid());
    EngineLog engineLog(tree.run + "/toolkit.log");

    // 62 well-behaved clients and one recognising at real-time pace: 63
    // attached, the 64th refused.
    LoadRun latency = Load({tree.run, "--clients", "62", "--capacity", "63", "--seconds", "3",
                            "--reco", tree.realtime_list, "--reco-args",
                            "-u u1 -e e1 -t t1 -p realtime -a " + tree.audio, "--server-pid", pid});
    Show("63 clients", latency);
    EXPECT_EQ(latency.status, 0) << latency.output;
    EXPECT_NE(
        latency.output.find("capacity: 63 clients attached at once, the next refused and closed"),
        std::string::npos);
    // The 64th client was refused for want of a connection record, and
    // nobody else was.
    ExpectLogged(engineLog, {{"refused client",
                              {{"DRQAE0001W: Warning: Client_Attach: Failed to allocate "
                                "storage for 'SPCH_CONN_INFO'."}},
                              1},
                             {"engine messages", {{"DRQAE0"}}, 1}});
    ASSERT_TRUE(server.running()) << ReadText(tree.root + "/rw/stderr.txt");
    const int descriptors = SettledDescriptors(server.pid(), before + 1);
    std::printf("descriptors: %d before the first client, %d after the first load\n", before,
                descriptors);

    // Every hostile kind at once beside 50 well-behaved clients and
    // recognising clients one after another, one of them killed with its
    // microphone on.
    LoadRun hostile = Load({tree.run,
                            "--clients",
                            "50",
                            "--seconds",
                            "4",
                            "--reco",
                            tree.realtime_list,
                            "--reco-args",
                            "-u u1 -e e1 -t t1 -p realtime -a " + tree.audio,
                            "--kill-reco",
                            "--hostile",
                            "slowloris=1",
                            "--hostile",
                            "slowattached=1",
                            "--hostile",
                            "half=2",
                            "--hostile",
                            "flood=1",
                            "--hostile",
                            "garbage=4",
                            "--hostile",
                            "vanish=2",
                            "--hostile",
                            "deaf=1",
                            "--slow-ms",
                            "500",
                            "--drop-ms",
                            "14000",
                            "--server-pid",
                            pid});
    Show("hostile peers", hostile);
    EXPECT_EQ(hostile.status, 0) << hostile.output;
    {
        SCOPED_TRACE("hostile peers");
        std::vector<LineCount> checks = HostilePeerLines(hostile.output);
        // The recognising client killed with its microphone on (engine_load
        // has the demo client attach as 0xc11; the others detach).
        checks.push_back({"killed recognising client",
                          {{"DRQAE0107W", "of connected client 0xc11, errno "}},
                          1});
        ExpectLogged(engineLog, checks);
    }
    ASSERT_TRUE(server.running()) << ReadText(tree.root + "/rw/stderr.txt");

    // A soak at fast pace.
    LoadRun soak =
        Load({tree.run, "--clients", "20", "--seconds", "4", "--reco", tree.fast_list, "--hostile",
              "vanish=2", "--hostile", "half=1", "--drop-ms", "14000", "--server-pid", pid});
    Show("soak", soak);
    EXPECT_EQ(soak.status, 0) << soak.output;
    {
        SCOPED_TRACE("soak");
        ExpectLogged(engineLog, HostilePeerLines(soak.output));
    }
    ASSERT_TRUE(server.running()) << ReadText(tree.root + "/rw/stderr.txt");

    // Nothing is left behind: the descriptors as after the first load (the
    // engine keeps its language's package open from the first recognizer
    // on: one more than before the first client), no child process; a
    // fresh client recognises.
    EXPECT_EQ(descriptors, before + 1);
    EXPECT_EQ(SettledDescriptors(server.pid(), descriptors), descriptors);
    EXPECT_EQ(Children(server.pid()), 0);
    // The lock log names no lock that is still held: each lock file it
    // records is gone.
    const std::string locks = ReadText(tree.run + "/locklog");
    const size_t record = 264;
    for (size_t at = 0; at + record <= locks.size(); at += record) {
        const char* field = locks.data() + at + 8;
        const std::string path(field, strnlen(field, record - 8));
        struct stat info;
        EXPECT_NE(stat(path.c_str(), &info), 0) << "a live lock: " << path;
    }
    std::string output, error;
    EXPECT_EQ(kado_tools::RunProgramCollect({kado_test::binary_path("tools/engine_client"), "-p",
                                             "fast", "-w", "20", tree.run, tree.fast_list},
                                            true, output, error),
              0)
        << output;
    // The server ends on its own after its last client, with status 0.
    EXPECT_EQ(server.wait(40000), 0) << ReadText(tree.root + "/rw/stderr.txt");
}

// The engine ending in the middle of a load ends the load at once, as a
// failure naming it: no client or hostile peer goes on waiting for it
// (the load would otherwise run its 30 seconds and more).
TEST_F(ServerLoad, AnEngineEndingMidLoadEndsTheLoadAtOnceAsAFailure)
{
    const Tree& tree = TheTree();
    Server server(tree.root);
    ASSERT_NE(kado_test::ServerAddress(server, tree.run), "")
        << ReadText(tree.root + "/rw/stderr.txt");
    const std::string pid = std::to_string(server.pid());
    // A child process ends the engine a second into the load (no thread in
    // this test: its work is in other processes).
    const pid_t killer = fork();
    ASSERT_GE(killer, 0);
    if (killer == 0) {
        sleep(1);
        kill(server.pid(), SIGKILL);
        _exit(0);
    }
    const auto begun = std::chrono::steady_clock::now();
    const LoadRun run =
        Load({tree.run,    "--clients",   "20",        "--seconds",      "30",
              "--hostile", "slowloris=1", "--hostile", "slowattached=1", "--hostile",
              "half=1",    "--hostile",   "flood=1",   "--hostile",      "deaf=1",
              "--slow-ms", "500",         "--drop-ms", "14000",          "--server-pid",
              pid});
    waitpid(killer, nullptr, 0);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    Show("engine killed", run);
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("engine: ENDED during the run"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("CHECKS FAILED"), std::string::npos) << run.output;
    EXPECT_LT(seconds, 10.0) << run.output;
    server.wait(5000);
    kado_test::RemoveAutostartSegment(tree.run);
}

// Hostile clients cannot fill the disk through the API log: with the
// toolkit's file bounded at 256 KiB and two earlier files kept, flooding
// peers (each 10,000 requests, every one and its reply logged) beside
// well-behaved clients leave three files, each within its bound, the
// current one ending with the engine's last message.
TEST(ServerLogBound, FloodingClientsLeaveTheLogFilesWithinTheirBound)
{
    static Tree* tree =
        kado_test::MakeToneRunTree(kado_test::binary_path("tests/server_log_bound"), "2");
    ASSERT_EQ(tree->error, "");
    const long bound = 262144;
    kado_test::write_file(
        tree->root + "/bin/asrengine_log.properties",
        "file = ../rw/temp/toolkit.log\nmax_size = " + std::to_string(bound) + "\nbackups = 2\n");
    Server server(tree->root);
    ASSERT_NE(kado_test::ServerAddress(server, tree->run), "")
        << ReadText(tree->root + "/rw/stderr.txt");
    const LoadRun run = Load({tree->run, "--clients", "10", "--seconds", "3", "--hostile",
                              "flood=3", "--server-pid", std::to_string(server.pid())});
    Show("flooding peers", run);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(server.wait(30000), 0) << ReadText(tree->root + "/rw/stderr.txt");

    const std::string log = tree->run + "/toolkit.log";
    long total = 0;
    for (const std::string& name : {log, log + ".1", log + ".2"}) {
        struct stat status;
        ASSERT_EQ(stat(name.c_str(), &status), 0) << name;
        // A file moves aside at the first record that reaches the bound.
        EXPECT_LT(status.st_size, bound + 4096) << name;
        total += long(status.st_size);
    }
    EXPECT_NE(access((log + ".3").c_str(), F_OK), 0);
    EXPECT_NE(ReadText(log).find("DRQAE0050I"), std::string::npos);
    std::printf("the log files: %ld bytes in all, bound %ld\n", total, 3 * (bound + 4096));
}

}  // namespace
