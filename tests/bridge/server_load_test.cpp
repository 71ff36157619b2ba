// The product's server program under load: asrengine on the tone
// language's run tree (make_run_tree --tone), driven by the load tool
// (tools/engine_load) with well-behaved clients that check every reply, a
// recognising client (the demo client) taking turns with the microphone,
// and hostile peers of every kind at once.  The short form CI runs; the
// load tool takes the duration as an option for a long one.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "server_program.h"

namespace {

using kado_test::Children;
using kado_test::OpenDescriptors;
using kado_test::ReadText;
using kado_test::Server;
using kado_test::Tree;

const Tree& TheTree()
{
    static Tree* made =
        kado_test::MakeToneRunTree(std::string(KADO_BINARY_DIR) + "/tests/server_load");
    return *made;
}

struct LoadRun {
    int status = -1;
    std::string output;
};

// The load tool against the server (which it checks every second).
LoadRun Load(const std::vector<std::string>& arguments)
{
    std::vector<std::string> argv{std::string(KADO_BINARY_DIR) + "/tools/engine_load"};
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
    ASSERT_TRUE(server.running()) << ReadText(tree.root + "/rw/stderr.txt");
    const int descriptors = OpenDescriptors(server.pid());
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
    ASSERT_TRUE(server.running()) << ReadText(tree.root + "/rw/stderr.txt");

    // A soak at fast pace.
    LoadRun soak =
        Load({tree.run, "--clients", "20", "--seconds", "4", "--reco", tree.fast_list, "--hostile",
              "vanish=2", "--hostile", "half=1", "--drop-ms", "14000", "--server-pid", pid});
    Show("soak", soak);
    EXPECT_EQ(soak.status, 0) << soak.output;
    ASSERT_TRUE(server.running()) << ReadText(tree.root + "/rw/stderr.txt");

    // Nothing is left behind: the descriptors as after the first load (the
    // engine keeps its language's package open from the first recognizer
    // on: one more than before the first client), no child process; a
    // fresh client recognises.
    EXPECT_EQ(descriptors, before + 1);
    EXPECT_EQ(OpenDescriptors(server.pid()), descriptors);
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
    EXPECT_EQ(kado_tools::RunProgramCollect({std::string(KADO_BINARY_DIR) + "/tools/engine_client",
                                             "-p", "fast", "-w", "20", tree.run, tree.fast_list},
                                            true, output, error),
              0)
        << output;
    // The server ends on its own after its last client, with status 0.
    EXPECT_EQ(server.wait(20000), 0) << ReadText(tree.root + "/rw/stderr.txt");
}

}  // namespace
