// The engine process from its command line to its exit status: the
// configuration and run directory, the autostart segment and the launcher
// record, the exits, the log backups and the start-up's log lines.  Each
// test runs the start-up program (server_main, over the scripted bridge) as
// a child on a run tree of its own; what the start-up installs in the
// protocol library is seen in this process.
#include "engine_main.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "../lxgp_fixture.h"
#include "../protocol_fixture.h"
#include "../reco_fixture.h"
#include "../server_fixture.h"
#include "build_tree.h"
#include "dec.h"
#include "engine_main_process.h"
#include "locks.h"
#include "run_program.h"
#include "smannot.h"
#include "smlayout.h"
#include "smmsgcnv.h"
#include "spchclient.h"
#include "stanza.h"
#include "test_util.h"
#include "wsi.h"

namespace {

using kado_test::EngineMainProcess;
using server_test::AttachRequest;
using server_test::Message;
using server_test::RawClient;

// A listening socket on a port the system chose.
class Listener {
public:
    Listener()
    {
        socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            listen(socket_, 4) != 0 ||
            getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        port_ = ntohs(address.sin_port);
    }
    ~Listener()
    {
        if (socket_ >= 0) close(socket_);
    }
    int port() const { return port_; }
    // The bytes one connection sends before it closes (at most 5 s).
    std::string receive()
    {
        struct pollfd entry = {socket_, POLLIN, 0};
        if (poll(&entry, 1, 5000) != 1) return "";
        int peer = accept(socket_, nullptr, nullptr);
        if (peer < 0) return "";
        std::string bytes;
        char buffer[64];
        for (;;) {
            struct pollfd in = {peer, POLLIN, 0};
            if (poll(&in, 1, 5000) != 1) break;
            ssize_t n = recv(peer, buffer, sizeof(buffer), 0);
            if (n <= 0) break;
            bytes.append(buffer, static_cast<size_t>(n));
        }
        close(peer);
        return bytes;
    }

private:
    int socket_ = -1;
    int port_ = -1;
};

class EngineMainTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        bin_ = dir_.file("bin");
        mkdir(bin_.c_str(), 0775);
        kado_test::write_file(bin_ + "/asrengine_log.properties", "file = toolkit.out\n");
        run_ = dir_.file("run");
        config_ = dir_.file("engine.cfg");
    }
    void TearDown() override
    {
        // A segment left by a test that failed half-way.
        int id = segment_id();
        if (id >= 0) shmctl(id, IPC_RMID, nullptr);
    }

    std::vector<std::string> env(const std::string& extra = "") const
    {
        std::vector<std::string> out{"SPCH_BIN=" + bin_, "SPCH_RUN=" + dir_.file("run"),
                                     "KADO_BRIDGE_LOG=" + dir_.file("bridge.log")};
        if (!extra.empty()) out.push_back(extra);
        return out;
    }
    void start(const std::vector<std::string>& args, const std::string& extra = "")
    {
        engine_.reset(new EngineMainProcess(dir_.path(), args, env(extra)));
        ASSERT_TRUE(engine_->started());
    }
    std::string records() const { return kado_test::read_file(bin_ + "/toolkit.out"); }
    // Waits for `part` in the records.
    bool logged(const std::string& part, int timeout_ms = 10000) const
    {
        return kado_test::wait_for_text(bin_ + "/toolkit.out", part, timeout_ms).find(part) !=
               std::string::npos;
    }

    std::string segment_file() const { return run_ + "/.autostart_seg"; }
    int segment_key() const { return autostart_key(segment_file().c_str()); }
    int segment_id() const
    {
        if (access(segment_file().c_str(), F_OK) != 0) return -1;
        return shmget(segment_key(), 0, 0);
    }
    // The port the running engine published, waiting for the loop to start.
    int published_port()
    {
        for (int tries = 0; tries < 1000; ++tries) {
            int id = segment_id();
            if (id >= 0) {
                void* at = shmat(id, nullptr, SHM_RDONLY);
                if (at != reinterpret_cast<void*>(-1)) {
                    int32_t port = 0;
                    std::memcpy(&port, at, sizeof(port));
                    shmdt(at);
                    if (port > 0) return port;
                }
            }
            usleep(10000);
        }
        return -1;
    }
    static bool shared_memory_refused()
    {
        int id = shmget(IPC_PRIVATE, 16, IPC_CREAT | 0600);
        if (id < 0) return errno == EPERM || errno == ENOSYS;
        shmctl(id, IPC_RMID, nullptr);
        return false;
    }
    // Attaches a client and detaches it again: the usage time-out runs.
    void attach_and_leave(int port)
    {
        RawClient client(std::to_string(port) + "@localhost");
        ASSERT_TRUE(client.connected());
        AttachRequest request;
        request.appid = 0x51;
        Message reply = client.attach(request);
        ASSERT_TRUE(reply);
        EXPECT_EQ(RawClient::accept_code(reply.get()), 'Y');
        client.request(SM_CLIENT_DETACH);
        ASSERT_TRUE(logged("Detached client"));
    }

    kado_test::TempDir dir_;
    std::string bin_;
    std::string run_;
    std::string config_;
    std::unique_ptr<EngineMainProcess> engine_;
};

TEST_F(EngineMainTest, CommandLineChoosesConfigurationRunDirectoryAndPorts)
{
    if (shared_memory_refused()) GTEST_SKIP() << "System V shared memory is refused here";
    std::string program_config = EngineMainProcess::program();
    program_config = program_config.substr(0, program_config.rfind('/')) + "/engine.cfg";
    Listener busy;
    ASSERT_GT(busy.port(), 0);
    std::string busy_port = "SPCH_PORT=" + std::to_string(busy.port());
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string config_line;  // the configuration the engine read
        std::string run;          // the run directory, in the test's
        std::string run_line;     // the run directory as the engine names it
        bool launcher;            // a launcher record is expected
    };
    std::vector<Case> cases = {
        {"no arguments", {}, program_config, "run", "", false},
        {"empty first argument", {"", "@CFG"}, "@CFG", "run", "", false},
        {"ports in either order",
         {"@RUN", "@CFG", "SPCH_AUTOSTART_PORT=@L", busy_port},
         "@CFG",
         "run2",
         "",
         true},
        {"ports the other way",
         {"@RUN", "@CFG", busy_port, "SPCH_AUTOSTART_PORT=@L"},
         "@CFG",
         "run2",
         "",
         true},
        {"the later port wins",
         {"@RUN", "@CFG", busy_port, "SPCH_PORT=@F"},
         "@CFG",
         "run2",
         "",
         false},
        {"a port as the run directory",
         {"SPCH_PORT=@F"},
         program_config,
         "SPCH_PORT=@F",
         "SPCH_PORT=@F",
         false},
    };
    kado_test::write_file(config_, "defaults:\n    autokill_engine = false\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Listener launcher;
        // A port that was free a moment ago.
        int free_port = Listener().port();
        auto fill = [&](std::string text) {
            if (text == "@CFG") text = config_;
            if (text == "@RUN") text = dir_.file("run2");
            for (const char* mark : {"@L", "@F"}) {
                size_t at = text.find(mark);
                if (at != std::string::npos)
                    text.replace(at, 2,
                                 std::to_string(mark[1] == 'L' ? launcher.port() : free_port));
            }
            return text;
        };
        std::vector<std::string> args;
        for (const std::string& arg : c.args)
            args.push_back(fill(arg));
        std::remove((bin_ + "/toolkit.out").c_str());
        run_ = dir_.file(fill(c.run));
        start(args, "KADO_TEST_LOG_LEVEL=3");
        // An engine on a relative run directory is reached on the port it
        // was given.
        int port = c.run_line.empty() ? published_port() : free_port;
        if (!c.run_line.empty()) {
            ASSERT_TRUE(logged("Entering main event loop")) << records();
        }
        ASSERT_GT(port, 0) << records();
        EXPECT_NE(port, busy.port());
        if (std::string(c.name) == "the later port wins") {
            EXPECT_EQ(port, free_port);
        }
        EXPECT_TRUE(RawClient(std::to_string(port) + "@localhost").connected());
        std::string config = c.config_line == "@CFG" ? config_ : c.config_line;
        EXPECT_TRUE(logged("Configuration File       " + config + "\n")) << records();
        std::string run_line = c.run_line.empty() ? run_ : fill(c.run_line);
        EXPECT_TRUE(kado_test::contains(records(), "SPCH_RUN                 " + run_line + "\n"))
            << records();
        if (c.launcher) {
            std::string record = launcher.receive();
            ASSERT_EQ(record.size(), 28u);
            int32_t sent = 0;
            std::memcpy(&sent, record.data(), 4);
            EXPECT_EQ(sent, port);
            EXPECT_EQ(record.substr(4), std::string(24, '\0'));
        }
        kill(engine_->pid(), SIGTERM);
        EXPECT_EQ(engine_->wait(10000), 255);
        EXPECT_FALSE(kado_test::contains(records(), "DRQAE0298E"));
    }
}

// Engines started from one folder on run directories named relative to it
// each make the key file in their own run directory and publish under its
// key, and remove it at their end: the second is not refused for want of a
// key of its own.
TEST_F(EngineMainTest, EnginesOnRelativeRunDirectoriesEachPublishUnderTheirOwnKey)
{
    if (shared_memory_refused()) GTEST_SKIP() << "no shared memory here";
    kado_test::write_file(config_, "defaults:\n    autokill_engine = false\n");
    const char* runs[] = {"runA", "runB"};
    std::unique_ptr<EngineMainProcess> engines[2];
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE(runs[k]);
        engines[k].reset(new EngineMainProcess(dir_.path(), {runs[k], config_}, env()));
        ASSERT_TRUE(engines[k]->started());
        run_ = dir_.file(runs[k]);
        int port = published_port();
        ASSERT_GT(port, 0) << engines[k]->errors();
        EXPECT_TRUE(RawClient(std::to_string(port) + "@localhost").connected());
        EXPECT_EQ(engines[k]->wait(0), -1) << engines[k]->errors();
    }
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE(runs[k]);
        kill(engines[k]->pid(), SIGTERM);
        EXPECT_EQ(engines[k]->wait(10000), 255);
        EXPECT_NE(access(dir_.file(std::string(runs[k]) + "/.autostart_seg").c_str(), F_OK), 0);
    }
}

TEST_F(EngineMainTest, AutostartSegmentIsFoundAndRemovedAndAStaleOneReplaced)
{
    if (shared_memory_refused()) GTEST_SKIP() << "System V shared memory is refused here";
    // A segment an engine that died left under the same key.
    mkdir(run_.c_str(), 0775);
    kado_test::write_file(segment_file(), "");
    // A segment another run on this machine left under a key that meets
    // this file's is not the one this test leaves.
    int leftover = segment_id();
    if (leftover >= 0) shmctl(leftover, IPC_RMID, nullptr);
    // It records the run directory it served.
    int stale = shmget(segment_key(), 4104, IPC_CREAT | IPC_EXCL | 0600);
    ASSERT_GE(stale, 0) << errno;
    void* left = shmat(stale, nullptr, 0);
    ASSERT_NE(left, reinterpret_cast<void*>(-1));
    std::strcpy(static_cast<char*>(left) + 4, run_.c_str());
    shmdt(left);

    start({run_, config_});
    int port = published_port();
    ASSERT_GT(port, 0) << records();
    int id = segment_id();
    ASSERT_GE(id, 0);
    EXPECT_NE(id, stale);
    struct shmid_ds gone;
    EXPECT_NE(shmctl(stale, IPC_STAT, &gone), 0);
    struct shmid_ds status;
    ASSERT_EQ(shmctl(id, IPC_STAT, &status), 0);
    EXPECT_EQ(status.shm_segsz, 4104u);
    EXPECT_EQ(status.shm_perm.mode & 0777, 0770u);
    EXPECT_EQ(segment_key() & 0xFF000000, 0x21000000);
    void* at = shmat(id, nullptr, SHM_RDONLY);
    ASSERT_NE(at, reinterpret_cast<void*>(-1));
    EXPECT_STREQ(static_cast<const char*>(at) + 4, run_.c_str());
    shmdt(at);

    int key = segment_key();
    sm_connection connection = {};
    ASSERT_EQ(spch_query_engine(&connection, run_.c_str()), 0);
    EXPECT_STREQ(connection.address, (std::to_string(port) + "@localhost").c_str());

    kill(engine_->pid(), SIGTERM);
    EXPECT_EQ(engine_->wait(10000), 255);
    EXPECT_EQ(shmget(key, 0, 0), -1);
    EXPECT_NE(access(segment_file().c_str(), F_OK), 0);
}

TEST_F(EngineMainTest, ExitStatuses)
{
    if (shared_memory_refused()) GTEST_SKIP() << "System V shared memory is refused here";
    Listener busy;
    // A port that was free a moment ago.
    const int free_port = Listener().port();
    kado_test::write_file(dir_.file("plain"), "");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string extra_env;
        int status;
        std::string record;  // in the engine's records
        std::string error;   // on standard error
    };
    std::vector<Case> cases = {
        {"listening port in use",
         {"", "", "SPCH_PORT=" + std::to_string(busy.port())},
         "",
         1,
         "DRQAE0298E: Error! WSI::CreateMailbox: Failed to create listening socket on port " +
             std::to_string(busy.port()) + ", errno",
         ""},
        {"listening port one past the ports",
         {"", "", "SPCH_PORT=65536"},
         "",
         1,
         "DRQAE0298E: Error! WSI::CreateMailbox: Failed to create listening socket on port "
         "65536, errno",
         ""},
        // A number past the range of an int is no port either: it is not
        // taken modulo 2^32 for the free port it would wrap to.
        {"listening port past the numbers",
         {"", "", "SPCH_PORT=" + std::to_string(free_port + (1LL << 32))},
         "",
         1,
         "DRQAE0298E: Error! WSI::CreateMailbox: Failed to create listening socket on port " +
             std::to_string(INT_MAX) + ", errno",
         ""},
        {"run directory cannot be made",
         {dir_.file("plain") + "/run"},
         "",
         255,
         "",
         "Severe Error! Failed to create SPCH_RUN directory " + dir_.file("plain") +
             "/run, errno 20\n"},
        {"allocation failure",
         {},
         "KADO_TEST_FAIL_ALLOCATION=" + std::to_string(sizeof(Dc_Times)),
         801 & 0xFF,
         "DRQAE0414E: Error! engine::OnNomemory: Failed to allocate storage.",
         ""},
        {"configuration path too long",
         {"", "/" + std::string(4100, 'c')},
         "",
         255,
         "",
         "Severe Error! Configuration path too long"},
        // A run directory the autostart segment cannot hold whole would be
        // published cut, a name clients never ask for.
        {"run directory name too long",
         {"/" + std::string(4100, 'r')},
         "",
         255,
         "",
         "Severe Error! SPCH_RUN directory name too long\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove((bin_ + "/toolkit.out").c_str());
        start(c.args, c.extra_env);
        EXPECT_EQ(engine_->wait(20000), c.status) << records();
        if (!c.record.empty()) {
            EXPECT_TRUE(kado_test::contains(records(), c.record)) << records();
        }
        if (!c.error.empty()) {
            EXPECT_TRUE(kado_test::contains(engine_->errors(), c.error)) << engine_->errors();
        }
        EXPECT_EQ(segment_id(), -1);
    }
}

TEST_F(EngineMainTest, SignalsEndTheEngineOrAreIgnored)
{
    if (shared_memory_refused()) GTEST_SKIP() << "System V shared memory is refused here";
    kado_test::write_file(config_, "defaults:\n    autokill_engine = false\n");
    start({run_, config_});
    int port = published_port();
    ASSERT_GT(port, 0) << records();
    kill(engine_->pid(), SIGPIPE);
    std::unique_ptr<RawClient> clients[2];
    for (int i = 0; i < 2; ++i) {
        clients[i].reset(new RawClient(std::to_string(port) + "@localhost"));
        AttachRequest request;
        request.appid = 0x61 + i;
        Message reply = clients[i]->attach(request);
        ASSERT_TRUE(reply) << "a SIGPIPE ended the engine";
        EXPECT_EQ(RawClient::accept_code(reply.get()), 'Y');
    }

    // The catcher drops the client of the first record before the exit;
    // the exit handler tells every other one.
    kill(engine_->pid(), SIGTERM);
    EXPECT_EQ(engine_->wait(10000), 255);
    Message report = clients[1]->receive();
    ASSERT_TRUE(report) << records();
    EXPECT_EQ(report->type, SM_REPORT_ENGINE_ERROR);
    EXPECT_EQ(report->rc, 67);
    EXPECT_TRUE(clients[0]->closed_by_server());
    EXPECT_TRUE(kado_test::contains(records(), "DRQAE0308E"));
    EXPECT_TRUE(kado_test::contains(records(), "DRQAE0031W"));
    EXPECT_TRUE(kado_test::contains(records(), "WsInt - Exiting on Signal"));
}

TEST_F(EngineMainTest, UsageTimeOutShutsDownAndBacksUpTheLogs)
{
    if (shared_memory_refused()) GTEST_SKIP() << "System V shared memory is refused here";
    mkdir(run_.c_str(), 0775);
    time_t now = time(nullptr);
    struct Backup {
        const char* name;
        int age_days;
        bool kept;
    };
    const Backup backups[] = {
        {"engine10:00:00.000.log", 4, false},
        {"error10:00:00.000.log", 4, false},
        {"router.log", 5, false},
        {"engine09:00:00.000.log", 1, true},
        {"engine.log", 9, true},
        {"error.log", 9, true},
        {"other.log", 9, true},
        {"engine.txt", 9, true},
    };
    for (const Backup& backup : backups) {
        std::string path = run_ + "/" + backup.name;
        kado_test::write_file(path, "old");
        time_t when = now - backup.age_days * 86400 - 60;
        struct timespec times[2] = {{when, 0}, {when, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    kado_test::write_file(config_,
                          "defaults:\n    autokill_engine = 1\n    backup_engine_logs = 3\n"
                          "    append_engine_log = TRUE\n");
    start({run_, config_}, "KADO_TEST_LOG_LEVEL=3");
    int port = published_port();
    ASSERT_GT(port, 0) << records();
    for (const Backup& backup : backups)
        EXPECT_EQ(access((run_ + "/" + backup.name).c_str(), F_OK) == 0, backup.kept)
            << backup.name;
    // "TRUE" is not "true": the log was opened for writing, not appending.
    EXPECT_EQ(kado_test::read_file(run_ + "/engine.log"), "");

    attach_and_leave(port);
    EXPECT_EQ(engine_->wait(15000), 0) << records();
    std::string text = records();
    EXPECT_TRUE(kado_test::contains(text, "DRQAE0050I: ASR Engine 0x"));
    EXPECT_TRUE(kado_test::contains(text, " is shutting down!"));
    size_t at = 0;
    for (const char* line :
         {"Engine Starting", "    Starting WSI", "    Starting PAP", "    Starting DEC",
          "Decoder - Starting", "    Creating Mailbox", "    Entering main event loop",
          "    Deleting WSI", "    Deleting PAP", "    Deleting DEC", "DRQAE0050I"}) {
        size_t found = text.find(line, at);
        EXPECT_NE(found, std::string::npos) << line;
        if (found != std::string::npos) at = found;
    }
    // The logs got time-stamped names; the segment is gone.
    EXPECT_NE(access((run_ + "/engine.log").c_str(), F_OK), 0);
    bool stamped = false;
    DIR* listing = opendir(run_.c_str());
    ASSERT_NE(listing, nullptr);
    while (struct dirent* entry = readdir(listing)) {
        std::string name = entry->d_name;
        // "engine" "hh:mm:ss.mmm" ".log"
        if (name != "engine09:00:00.000.log" && name.size() == 22 &&
            name.compare(0, 6, "engine") == 0 && name[8] == ':' && name[11] == ':' &&
            name[14] == '.' && name.compare(18, 4, ".log") == 0)
            stamped = true;
    }
    closedir(listing);
    EXPECT_TRUE(stamped);
    EXPECT_EQ(segment_id(), -1);
    // The bridge is made first and deleted last; the library's master
    // logger is set up right after it, into the toolkit of SPCH_BIN.
    std::string calls = kado_test::read_file(dir_.file("bridge.log"));
    std::string first = "construct\nconfigure_master_logger " + bin_ + "\n";
    EXPECT_EQ(calls.compare(0, first.size(), first), 0) << calls;
    EXPECT_TRUE(calls.size() >= 8 && calls.compare(calls.size() - 8, 8, "destroy\n") == 0) << calls;
}

// An engine that crashed left u1 locked, with its record in the run
// directory's lock log; u2's lock was taken again by another engine since.
// The start removes only what the crash left, and the log with it, also
// when the run directory is named relative to the folder the engine starts
// in (the engine works in the run directory from then on).
TEST_F(EngineMainTest, StartRemovesTheLocksACrashLeft)
{
    if (shared_memory_refused()) GTEST_SKIP() << "System V shared memory is refused here";
    mkdir(dir_.file("users").c_str(), 0775);
    struct Left {
        const char* user;
        time_t file_time;
        int32_t recorded_time;
        bool kept;
    };
    const Left left[] = {{"u1", 1000000, 1000000, false}, {"u2", 2000000, 1999999, true}};
    for (const Left& l : left)
        ASSERT_EQ(mkdir(dir_.file(std::string("users/") + l.user).c_str(), 0775), 0);
    const std::string runs[] = {dir_.file("run"), "run_relative"};
    for (const std::string& run : runs) {
        SCOPED_TRACE(run);
        run_ = dir_.file(run[0] == '/' ? "run" : run);
        mkdir(run_.c_str(), 0775);
        std::string log;
        for (const Left& l : left) {
            std::string lock = dir_.file(std::string("users/") + l.user + "/lockuser");
            kado_test::write_file(lock, "");
            struct timespec times[2] = {{l.file_time, 0}, {l.file_time, 0}};
            ASSERT_EQ(utimensat(AT_FDCWD, lock.c_str(), times, 0), 0);
            LockRecord record = {};
            record.time = l.recorded_time;
            std::snprintf(record.path, sizeof(record.path), "%s", lock.c_str());
            log.append(reinterpret_cast<const char*>(&record), sizeof(record));
        }
        kado_test::write_file(run_ + "/locklog", log);
        kado_test::write_file(config_, "defaults:\n    autokill_engine = false\n");
        start({run, config_});
        ASSERT_GT(published_port(), 0) << records();
        for (const Left& l : left)
            EXPECT_EQ(
                access(dir_.file(std::string("users/") + l.user + "/lockuser").c_str(), F_OK) == 0,
                l.kept)
                << l.user;
        EXPECT_NE(access((run_ + "/locklog").c_str(), F_OK), 0);
        kill(engine_->pid(), SIGTERM);
        EXPECT_EQ(engine_->wait(10000), 255);
    }
}

// An engine on a run directory named relative to the folder it starts in
// is killed while a client recognises for u1: u1 stays locked.  The next
// engine on that run directory removes the lock at its start, and a client
// opens u1 without overriding it.
TEST_F(EngineMainTest, TheLockOfAKilledEngineGoesAtTheNextStart)
{
    if (shared_memory_refused()) GTEST_SKIP() << "System V shared memory is refused here";
    mkdir(dir_.file("db").c_str(), 0775);
    kado_test::RecordTree tree(dir_.file("db"));
    reco_test::write_user_tree(tree);
    kado_test::write_file(
        bin_ + "/audlinux.so",
        kado_test::read_file(kado_test::binary_path("audio_library/audfault.so")));
    kado_test::write_file(config_, "defaults:\n    autokill_engine = false\n");
    const std::string lock = tree.userDir("u1") + "/lockuser";
    std::vector<std::string> vars = env("SPCH_USERS=" + tree.users());
    vars.push_back("SPCH_RO=" + tree.readOnly());
    run_ = dir_.file("run_relative");
    // The client's SM_INIT_RECOGNIZER reply code, -1 without one.
    auto recognise = [&](RawClient& client) {
        AttachRequest attach;
        attach.appid = 0x101;
        Message accepted = client.attach(attach);
        if (!accepted || RawClient::accept_code(accepted.get()) != 'Y') return -1;
        reco_test::InitRequest init;
        if (!client.send_bytes(init.bytes(client.appid(), client.handle()))) return -1;
        for (;;) {
            Message reply = client.receive(10000);
            if (!reply) return -1;
            if (reply->type == SM_INIT_RECOGNIZER_REPLY) return static_cast<int>(reply->rc);
        }
    };
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start == 0 ? "the engine killed" : "the next engine");
        engine_.reset(new EngineMainProcess(dir_.path(), {"run_relative", config_}, vars));
        ASSERT_TRUE(engine_->started());
        int port = published_port();
        ASSERT_GT(port, 0) << records();
        EXPECT_NE(access(lock.c_str(), F_OK), 0);
        RawClient client(std::to_string(port) + "@localhost");
        EXPECT_EQ(recognise(client), 0) << records();
        EXPECT_EQ(access(lock.c_str(), F_OK), 0);
        if (start == 0) {
            kill(engine_->pid(), SIGKILL);
            engine_->wait(10000);
            EXPECT_EQ(access(lock.c_str(), F_OK), 0);
            // What the killed engine left of its segment goes first.
            int id = segment_id();
            if (id >= 0) shmctl(id, IPC_RMID, nullptr);
            std::remove(segment_file().c_str());
        } else {
            kill(engine_->pid(), SIGTERM);
            EXPECT_EQ(engine_->wait(10000), 255);
            EXPECT_NE(access(lock.c_str(), F_OK), 0);
        }
    }
}

TEST_F(EngineMainTest, LogsAreAppendedAndBackupsAllDeletedWithoutTheKey)
{
    if (shared_memory_refused()) GTEST_SKIP() << "System V shared memory is refused here";
    mkdir(run_.c_str(), 0775);
    kado_test::write_file(run_ + "/engine.log", "earlier run\n");
    kado_test::write_file(run_ + "/engine09:00:00.000.log", "");
    kado_test::write_file(run_ + "/router7.log", "");
    kado_test::write_file(config_,
                          "defaults:\n    autokill_engine = 1\n    append_engine_log = true\n");
    start({run_, config_}, "KADO_TEST_LOG_LEVEL=3");
    int port = published_port();
    ASSERT_GT(port, 0) << records();
    EXPECT_NE(access((run_ + "/engine09:00:00.000.log").c_str(), F_OK), 0);
    EXPECT_NE(access((run_ + "/router7.log").c_str(), F_OK), 0);
    attach_and_leave(port);
    EXPECT_EQ(engine_->wait(15000), 0) << records();
    // Appended to, and not renamed at shut-down.
    EXPECT_EQ(kado_test::read_file(run_ + "/engine.log").compare(0, 12, "earlier run\n"), 0);
}

// The demo client finds the engine by its run directory (the autostart
// segment), attaches, and reports the engine's refusal of an unknown user
// by the code's name; a wrong run directory is refused before any engine.
// The run directory may be named relative to the client's working folder,
// or with a trailing "/", "." or "..": the engine is found all the same.
TEST_F(EngineMainTest, DemoClientFindsTheEngineByItsRunDirectory)
{
    if (shared_memory_refused()) GTEST_SKIP() << "System V shared memory is refused here";
    start({run_, config_});
    ASSERT_GT(published_port(), 0) << records();
    std::string list = dir_.file("list.txt");
    kado_test::write_file(list, "#grammar " + dir_.file("g.gpk") + "\nr.wav\n");
    // The run directory relative to this process's working folder.
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    std::string relative;
    for (const char* c = here; *c; ++c)
        if (*c == '/' && c[1] != '\0') relative += "../";
    relative += run_.substr(1);
    const std::string opened = "opening the recognizer for nobody/e1/t1 refused: SM_RC_";
    const std::string last = run_.substr(run_.rfind('/') + 1);
    struct {
        std::string engine;
        std::string expected;
    } cases[] = {
        {run_, opened},
        {run_ + "/", opened},
        {run_ + "/./", opened},
        {run_ + "/../" + last, opened},
        {relative, opened},
        {dir_.file("elsewhere"), "finding the engine of the run directory " +
                                     dir_.file("elsewhere") + ": SM_RC_ENOCONN (-3)"},
    };
    mkdir(dir_.file("elsewhere").c_str(), 0775);
    for (const auto& c : cases) {
        std::string output, error;
        int status = kado_tools::RunProgramCollect({kado_test::binary_path("tools/engine_client"),
                                                    "-u", "nobody", "-w", "10", c.engine, list},
                                                   true, output, error);
        EXPECT_EQ(status, 1) << c.engine << "\n" << output << error;
        EXPECT_NE(output.find(c.expected), std::string::npos) << c.engine << "\n" << output;
    }
    // It detached after the refusal.
    EXPECT_TRUE(logged("--> SM_CLIENT_DETACH")) << records();
}

// The number of days backups are kept: a count past the largest number is
// the longest keeping, not a negative count that removes every backup and
// keeps none at the end.
TEST(EngineStartUp, BackupDaysPastTheLargestNumberKeepTheBackupsLongest)
{
    struct Case {
        const char* value;
        int days;
    };
    const Case cases[] = {
        {nullptr, -1},
        {"3", 3},
        {"-1", -1},
        {"0", 0},
        {"2147483647", 2147483647},
        {"2147483648", 2147483647},
        {"4294967295", 2147483647},
        {"99999999999999999999999", 2147483647},
        {"-99999999999999999999999", -2147483647 - 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(absent)");
        std::string text = "defaults:\n    append_engine_log = false\n";
        if (c.value) text += std::string("    backup_engine_logs = ") + c.value + "\n";
        Stanza configuration("");
        ASSERT_EQ(configuration.open("engine.cfg", static_cast<int>(text.size()), text.c_str()), 0);
        wsi_parms.backup_engine_logs = 12345;
        Read_Log_Defaults(configuration);
        EXPECT_EQ(wsi_parms.backup_engine_logs, c.days);
    }
    wsi_parms.backup_engine_logs = -1;
}

// The start-up gives the annotation chain the grammar-process functions: a
// vocabulary that is a compiled grammar file is held as its opened grammar,
// whose phrases carry no annotation positions to expand.
TEST(EngineStartUp, TheAnnotationChainOpensACompiledGrammarFile)
{
    kado_test::TempDir dir;
    std::string path = dir.file("cards.gpk");
    kado_test::write_file(path, lxgp_test::grammarPackage(
                                    "<card> = (ten {$.rank = 10} | two {$.rank = 2}) of clubs;"));
    sm_connection connection{};
    connection.appid = 0x61;
    client_connections = &connection;
    nclient_connections = 1;

    Install_Grammar_Functions();
    ASSERT_EQ(SmAddVocabToChain(&connection.annotations, "cards", path.c_str(), 1), 0);
    ASSERT_NE(connection.annotations, nullptr);
    EXPECT_EQ(connection.annotations->size, 1);
    ASSERT_NE(connection.annotations->grammar, nullptr);
    EXPECT_NE(lxgpFind(connection.annotations->grammar, "clubs"), 0);

    using protocol_test::word;
    protocol_test::MessagePtr phrase =
        protocol_test::Builder(SM_RECOGNIZED_PHRASE)
            .appid(0x61)
            .i16(SmRecognizedPhrase::WORD_COUNT, 3)
            .words(SmRecognizedPhrase::WORDS,
                   {word("ten", "cards"), word("of", "cards"), word("clubs", "cards")})
            .string(SmRecognizedPhrase::VOCAB, "cards")
            .annotations(SmRecognizedPhrase::ANNOTATIONS, {5, 0, 1})
            .done();
    int count = 0;
    _SM_ANNOTATION* annotations = nullptr;
    ASSERT_EQ(SmGetAnnotations(phrase.get(), &count, &annotations), 0);
    ASSERT_EQ(count, 3);
    for (int k = 0; k < count; ++k) {
        EXPECT_EQ(annotations[k].kind, 1) << k;
        EXPECT_EQ(annotations[k].number, 0) << k;
    }

    EXPECT_EQ(SmRemoveVocabFromChain(&connection.annotations, "cards"), 0);
    EXPECT_EQ(connection.annotations, nullptr);
    SmSetGrammarFunctions(nullptr, nullptr);
    client_connections = nullptr;
    nclient_connections = 0;
}

// ---- Hostile peers beside a well-behaved client, over the engine's own
// start-up and loop.

// Sends every byte, waiting for room; false when the peer went.
bool send_all(int socket, const std::string& bytes)
{
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = send(socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            struct pollfd entry = {socket, POLLOUT, 0};
            if (poll(&entry, 1, server_test::kPromptMs) != 1) return false;
            continue;
        }
        return false;
    }
    return true;
}

// A raw connection of a hostile peer.
class Peer {
public:
    explicit Peer(int port) : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        struct sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            close(socket_);
            socket_ = -1;
            return;
        }
        // A peer that sends as fast as the engine takes its bytes.
        int on = 1;
        setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    }
    ~Peer()
    {
        if (socket_ >= 0) close(socket_);
    }
    int socket() const { return socket_; }
    bool send(const std::string& bytes) { return send_all(socket_, bytes); }
    // Whether the engine closed the connection (within timeout_ms).
    bool dropped(int timeout_ms = 0) const
    {
        struct pollfd entry = {socket_, POLLIN, 0};
        if (socket_ < 0 || poll(&entry, 1, timeout_ms) != 1) return socket_ < 0;
        char byte;
        ssize_t n = recv(socket_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno != EAGAIN);
    }

private:
    int socket_ = -1;
};

// The files of a folder and their sizes.
std::vector<std::pair<std::string, off_t>> sizes_in(const std::string& folder)
{
    std::vector<std::pair<std::string, off_t>> out;
    DIR* directory = opendir(folder.c_str());
    if (!directory) return out;
    while (struct dirent* entry = readdir(directory)) {
        struct stat status;
        std::string path = folder + "/" + entry->d_name;
        if (lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode))
            out.emplace_back(path, status.st_size);
    }
    closedir(directory);
    return out;
}

// The peak resident memory of a process, in KiB (VmHWM); -1 when unknown.
long peak_rss_kib(pid_t pid)
{
    std::string status = kado_test::read_file("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("VmHWM:");
    return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
}

long long now_ms()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

// A header announcing `length` bytes, and `body` bytes of the message.
std::string partial_message(int32_t length, size_t body)
{
    std::string bytes = "Lx80";
    bytes.append(reinterpret_cast<const char*>(&length), 4);
    bytes.resize(8 + body, 'p');
    return bytes;
}

TEST_F(EngineMainTest, HostilePeersDoNotKeepAWellBehavedClientOut)
{
    if (shared_memory_refused()) GTEST_SKIP() << "System V shared memory is refused here";
    kado_test::write_file(config_, "defaults:\n    autokill_engine = false\n");
    // What a case's hostile peer holds while the well-behaved client comes.
    struct Rig {
        int port = -1;
        std::vector<std::unique_ptr<Peer>> peers;
        std::vector<std::unique_ptr<RawClient>> clients;
        int dropped() const
        {
            int count = 0;
            for (const auto& peer : peers)
                count += peer->dropped();
            return count;
        }
    };
    const int32_t kLargest = SPCH_MSG_MAX_LENGTH;
    const size_t kPart = 12u << 20;
    struct Case {
        const char* what;
        std::function<void(Rig&)> attack;
        std::function<void(Rig&)> check;
    };
    const Case cases[] = {
        {"six connections that never send",
         [](Rig& rig) {
             for (int i = 0; i < 6; ++i)
                 rig.peers.emplace_back(new Peer(rig.port));
         },
         [](Rig& rig) {
             // Answered while every one of them still waits.
             EXPECT_EQ(rig.dropped(), 0);
         }},
        {"four connections sending an attach a byte at a time",
         [](Rig& rig) {
             AttachRequest request;
             std::string attach = RawClient::attach_bytes(request);
             for (int i = 0; i < 4; ++i) {
                 rig.peers.emplace_back(new Peer(rig.port));
                 ASSERT_TRUE(rig.peers.back()->send(attach.substr(0, 1)));
             }
         },
         [](Rig& rig) { EXPECT_EQ(rig.dropped(), 0); }},
        {"forty connections, more than are kept waiting",
         [](Rig& rig) {
             for (int i = 0; i < 40; ++i)
                 rig.peers.emplace_back(new Peer(rig.port));
         },
         [](Rig& rig) {
             // At most 8 from one address wait at once: the others are
             // closed once their probation is over.
             for (int tries = 0; tries < 100 && rig.dropped() < 40 - 8; ++tries)
                 usleep(50000);
             EXPECT_GE(rig.dropped(), 40 - 8);
         }},
        {"unattached connections announcing 16 MiB first messages",
         [&](Rig& rig) {
             for (int i = 0; i < 6; ++i) {
                 rig.peers.emplace_back(new Peer(rig.port));
                 rig.peers.back()->send(partial_message(kLargest, 1000));
             }
         },
         [](Rig& rig) {
             // No attach is that long: each is closed at its length.
             for (const auto& peer : rig.peers)
                 EXPECT_TRUE(peer->dropped(10000));
         }},
        {"attached clients holding 12 MiB partial messages each",
         [&](Rig& rig) {
             for (int i = 0; i < 6; ++i) {
                 rig.clients.emplace_back(new RawClient(std::to_string(rig.port) + "@localhost"));
                 AttachRequest request;
                 request.appid = 0x70 + i;
                 Message reply = rig.clients.back()->attach(request);
                 ASSERT_TRUE(reply);
                 ASSERT_EQ(RawClient::accept_code(reply.get()), 'Y');
                 rig.clients.back()->send_bytes(partial_message(kLargest, 0));
                 // The rest through a socket that waits for room.
                 send_all(rig.clients.back()->socket(), std::string(kPart, 'p'));
             }
         },
         [](Rig& rig) {
             // Those past the total are passed over, not cut: none is
             // dropped before its bound.
             int dropped = 0;
             for (const auto& client : rig.clients)
                 dropped += client->closed_by_server(0);
             EXPECT_EQ(dropped, 0);
         }},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        run_ = dir_.file("hostile" + std::to_string(index++));
        std::remove((bin_ + "/toolkit.out").c_str());
        start({run_, config_});
        Rig rig;
        rig.port = published_port();
        ASSERT_GT(rig.port, 0) << records();
        auto before = sizes_in(run_);
        long long attack = now_ms();
        c.attack(rig);
        std::printf("[ figures  ] %s: the attack took %lld ms\n", c.what, now_ms() - attack);

        long long began = now_ms();
        RawClient good(std::to_string(rig.port) + "@localhost");
        AttachRequest request;
        request.appid = 0x51;
        Message reply = good.attach(request);
        long long attached = now_ms();
        ASSERT_TRUE(reply) << records();
        EXPECT_EQ(RawClient::accept_code(reply.get()), 'Y');
        ASSERT_TRUE(good.request(SM_QUERY, 14, 0));
        Message answer = good.receive();
        long long answered = now_ms();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->type, SM_QUERY_REPLY);
        EXPECT_EQ(answer->rc, 0);
        c.check(rig);
        // The figures of the case.
        std::printf("[ figures  ] %s: attach %lld ms, answer %lld ms, engine peak %ld KiB\n",
                    c.what, attached - began, answered - attached, peak_rss_kib(engine_->pid()));
        // Nothing of the engine's was cut short.
        for (const auto& file : before) {
            struct stat status;
            ASSERT_EQ(stat(file.first.c_str(), &status), 0) << file.first;
            EXPECT_GE(status.st_size, file.second) << file.first;
        }
        rig.peers.clear();
        rig.clients.clear();
        kill(engine_->pid(), SIGTERM);
        EXPECT_EQ(engine_->wait(10000), 255);
    }
}

TEST_F(EngineMainTest, ASecondEngineOnTheRunTreeIsRefusedAndTheFirstServesOn)
{
    if (shared_memory_refused()) GTEST_SKIP() << "System V shared memory is refused here";
    kado_test::write_file(config_, "defaults:\n    autokill_engine = false\n");
    start({run_, config_}, "KADO_TEST_LOG_LEVEL=3");
    int port = published_port();
    ASSERT_GT(port, 0) << records();
    RawClient good(std::to_string(port) + "@localhost");
    AttachRequest request;
    request.appid = 0x51;
    Message reply = good.attach(request);
    ASSERT_TRUE(reply);
    ASSERT_EQ(RawClient::accept_code(reply.get()), 'Y');
    auto before = sizes_in(run_);
    auto toolkit_before = sizes_in(bin_);
    int id = segment_id();
    ASSERT_GE(id, 0);

    // Refused while the first holds its run directory.
    mkdir(dir_.file("second").c_str(), 0775);
    EngineMainProcess second(dir_.file("second"), {run_, config_}, env("KADO_TEST_LOG_LEVEL=3"));
    ASSERT_TRUE(second.started());
    EXPECT_EQ(second.wait(20000), 255);
    EXPECT_TRUE(kado_test::contains(second.errors(),
                                    "Severe Error! An engine is already running on run "
                                    "directory " +
                                        run_))
        << second.errors();

    // The first is still found through its segment, and serves.
    EXPECT_EQ(segment_id(), id);
    sm_connection connection = {};
    ASSERT_EQ(spch_query_engine(&connection, run_.c_str()), 0);
    EXPECT_STREQ(connection.address, (std::to_string(port) + "@localhost").c_str());
    ASSERT_TRUE(good.request(SM_QUERY, 14, 0));
    Message answer = good.receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->type, SM_QUERY_REPLY);
    // Nothing of the first's was truncated or removed.
    for (const auto& files : {before, toolkit_before})
        for (const auto& file : files) {
            struct stat status;
            ASSERT_EQ(stat(file.first.c_str(), &status), 0) << file.first;
            EXPECT_GE(status.st_size, file.second) << file.first;
        }
    EXPECT_TRUE(kado_test::contains(records(), "Engine Starting"));

    // An engine killed outright leaves its segment.  A process holding it
    // attached does not keep the next engine off: the run directory's lock
    // is free, so no engine uses the segment, and the next start replaces
    // it (the holder keeps what it attached).
    kill(engine_->pid(), SIGKILL);
    engine_->wait(10000);
    EXPECT_EQ(segment_id(), id);
    void* held = shmat(id, nullptr, SHM_RDONLY);
    ASSERT_NE(held, reinterpret_cast<void*>(-1));
    start({run_, config_});
    for (int tries = 0; tries < 1000 && segment_id() == id; ++tries)
        usleep(10000);
    EXPECT_NE(segment_id(), id);
    int next = published_port();
    ASSERT_GT(next, 0) << engine_->errors();
    EXPECT_TRUE(RawClient(std::to_string(next) + "@localhost").connected());
    EXPECT_STREQ(static_cast<const char*>(held) + 4, run_.c_str());
    shmdt(held);
    kill(engine_->pid(), SIGTERM);
    EXPECT_EQ(engine_->wait(10000), 255);
    EXPECT_EQ(segment_id(), -1);
}

TEST_F(EngineMainTest, TheListeningAddressComesFromTheConfiguration)
{
    if (shared_memory_refused()) GTEST_SKIP() << "System V shared memory is refused here";
    // Another loopback address than clients use by default.
    kado_test::write_file(config_,
                          "services:\n    listen_address = 127.0.0.2\n"
                          "defaults:\n    autokill_engine = false\n");
    start({run_, config_}, "KADO_TEST_LOG_LEVEL=3");
    int port = published_port();
    ASSERT_GT(port, 0) << records();
    EXPECT_FALSE(RawClient(std::to_string(port) + "@127.0.0.1").connected());
    RawClient client(std::to_string(port) + "@127.0.0.2");
    AttachRequest request;
    request.appid = 0x51;
    Message reply = client.attach(request);
    ASSERT_TRUE(reply) << records();
    EXPECT_EQ(RawClient::accept_code(reply.get()), 'Y');
    EXPECT_TRUE(kado_test::contains(records(), "Listening on             127.0.0.2\n"))
        << records();
    kill(engine_->pid(), SIGTERM);
    EXPECT_EQ(engine_->wait(10000), 255);

    // Text that is no address, an empty value included (not every
    // address): no mailbox.
    for (const char* address : {" 127.0.0.999", ""}) {
        SCOPED_TRACE(address);
        kado_test::write_file(config_,
                              std::string("services:\n    listen_address =") + address + "\n");
        std::remove((bin_ + "/toolkit.out").c_str());
        start({run_, config_}, "KADO_TEST_LOG_LEVEL=3");
        EXPECT_EQ(engine_->wait(20000), 1);
        EXPECT_TRUE(kado_test::contains(records(), "DRQAE0298E")) << records();
        EXPECT_TRUE(kado_test::contains(records(), "Failed to Create Mailbox")) << records();
    }
    EXPECT_TRUE(kado_test::contains(records(), "Listening address        (empty)")) << records();
}

namespace start_up_test {

const uid_t kNobody = 65534;

// A segment of `key` made by this process (root) with `mode`, recording
// `run` as an engine's does; its id, or -1.
int made_segment(int key, int mode, const std::string& run)
{
    int id = shmget(key, 4104, IPC_CREAT | IPC_EXCL | mode);
    if (id < 0) return -1;
    void* at = shmat(id, nullptr, 0);
    if (at == reinterpret_cast<void*>(-1)) return id;
    std::memcpy(static_cast<char*>(at) + 4, run.c_str(), run.size() + 1);
    shmdt(at);
    return id;
}

// The bytes a segment holds, or "" when it is gone.
std::string segment_bytes(int id)
{
    void* at = shmat(id, nullptr, SHM_RDONLY);
    if (at == reinterpret_cast<void*>(-1)) return "";
    std::string bytes(static_cast<const char*>(at), 4104);
    shmdt(at);
    return bytes;
}

std::string hex(int key)
{
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08x", static_cast<unsigned>(key));
    return text;
}

// A process of another user holding a lock on `path` until it is ended.
pid_t lock_as_nobody(const std::string& path)
{
    int ready[2];
    if (pipe(ready) != 0) return -1;
    pid_t child = fork();
    if (child == 0) {
        close(ready[0]);
        if (setresgid(kNobody, kNobody, kNobody) != 0 || setresuid(kNobody, kNobody, kNobody) != 0)
            _exit(1);
        int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY);
        if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(2);
        if (write(ready[1], "L", 1) != 1) _exit(3);
        pause();
        _exit(0);
    }
    close(ready[1]);
    char byte = 0;
    bool locked = read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    if (!locked) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        return -1;
    }
    return child;
}

}  // namespace start_up_test

// Start-up beside what other users and other run trees leave: a segment of
// the run directory's key that another user's run left (a run as root that
// was killed), with or without a process attached; a segment of the key
// that records another run directory (two key files meeting in one key) or
// none (an engine starting); another user's lock on the run directory.
// The engine names what it found: it is refused only by a lock, and
// otherwise serves under a key file and segment of its own, leaving what it
// found as it was.
TEST_F(EngineMainTest, WhatOthersLeaveIsNamedAndLeftAsItWas)
{
    using namespace start_up_test;
    if (shared_memory_refused()) GTEST_SKIP() << "System V shared memory is refused here";
    if (geteuid() != 0) GTEST_SKIP() << "runs the engine as another user: needs root";
    kado_test::write_file(config_, "defaults:\n    autokill_engine = false\n");
    const std::vector<std::string> as_nobody = {"/usr/bin/setpriv", "--reuid=65534",
                                                "--regid=65534", "--clear-groups", "--"};
    struct Case {
        const char* what;
        bool engine_as_nobody;
        int mode;                       // of the segment found; 0: none
        std::string recorded;           // the run directory it records ("@RUN": this one)
        bool attached;                  // a process holds it attached
        bool locked;                    // another user holds the run directory's lock
        std::vector<std::string> said;  // on standard error
    };
    const std::vector<Case> cases = {
        {"another user's segment of this run directory, nothing attached",
         true,
         0600,
         "@RUN",
         false,
         false,
         {"~user root \\(0\\), [0-9]+ attached", "cannot be read by this engine", "ipcrm -M @KEY",
          "key file"}},
        {"another user's segment of this run directory, held attached",
         true,
         0600,
         "@RUN",
         true,
         false,
         {"~user root \\(0\\), [1-9][0-9]* attached", "ipcrm -M @KEY"}},
        {"the segment of another run directory whose key file meets this one's key",
         false,
         0660,
         "/elsewhere/run",
         true,
         false,
         {"records the run directory /elsewhere/run", "takes a new key file"}},
        {"a segment that records no run directory yet",
         false,
         0660,
         "",
         true,
         false,
         {"records no run directory", "takes a new key file"}},
        {"another user's lock on the run directory",
         false,
         0,
         "",
         false,
         true,
         {"is locked by process @PID of user nobody (65534)", "holds no autostart segment"}},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        run_ = dir_.file("others" + std::to_string(index++));
        // The engine's user owns its tree: the run directory, the folder
        // of its toolkit records, the test's folder.
        ASSERT_EQ(mkdir(run_.c_str(), 0775), 0);
        chmod(dir_.path().c_str(), 0755);
        for (const std::string& path : {dir_.path(), run_, bin_, bin_ + "/toolkit.out"})
            if (c.engine_as_nobody) chown(path.c_str(), kNobody, kNobody);
        // The key file of a run as root, and the segment found under its
        // key (a new key file while another test of the machine has a
        // segment under the key).
        int found = -1;
        for (int tries = 0; tries < 8 && found < 0; ++tries) {
            std::remove(segment_file().c_str());
            kado_test::write_file(segment_file(), "");
            if (!c.mode) break;
            found = made_segment(segment_key(), c.mode, c.recorded == "@RUN" ? run_ : c.recorded);
        }
        const int key = segment_key();
        std::string before;
        void* holder = nullptr;
        if (c.mode) {
            ASSERT_GE(found, 0) << errno;
            if (c.attached) holder = shmat(found, nullptr, SHM_RDONLY);
            before = segment_bytes(found);
        }
        pid_t locker = c.locked ? lock_as_nobody(run_) : -1;
        if (c.locked) {
            ASSERT_GT(locker, 0);
        }
        std::remove((bin_ + "/toolkit.out").c_str());
        engine_.reset(
            new EngineMainProcess(dir_.path(), {run_, config_}, env(),
                                  c.engine_as_nobody ? as_nobody : std::vector<std::string>{}));
        ASSERT_TRUE(engine_->started());
        std::string errors;
        if (c.locked) {
            EXPECT_EQ(engine_->wait(20000), 255);
            errors = engine_->errors();
        } else {
            // It serves, found through its own segment.
            int port = published_port();
            ASSERT_GT(port, 0) << engine_->errors() << records();
            EXPECT_NE(segment_key(), key);
            sm_connection connection = {};
            ASSERT_EQ(spch_query_engine(&connection, run_.c_str()), 0);
            EXPECT_STREQ(connection.address, (std::to_string(port) + "@localhost").c_str());
            errors = engine_->errors();
            // Its log says the same.
            EXPECT_TRUE(kado_test::contains(records(), "Warning!")) << records();
            kill(engine_->pid(), SIGTERM);
            EXPECT_EQ(engine_->wait(10000), 255);
        }
        for (std::string said : c.said) {
            size_t at = said.find("@KEY");
            if (at != std::string::npos) said.replace(at, 4, hex(key));
            at = said.find("@PID");
            if (at != std::string::npos) said.replace(at, 4, std::to_string(locker));
            // A text after "~" is a pattern: the attach count named is at
            // least the test's own, as another engine of the machine whose
            // key meets this one may be reading the segment at that moment.
            const bool found_said = said[0] == '~'
                                        ? std::regex_search(errors, std::regex(said.substr(1)))
                                        : kado_test::contains(errors, said);
            EXPECT_TRUE(found_said) << said << "\n" << errors;
        }
        // What it found is as it was.
        if (found >= 0) {
            EXPECT_EQ(segment_bytes(found), before);
            if (holder) shmdt(holder);
            shmctl(found, IPC_RMID, nullptr);
        }
        if (locker > 0) {
            kill(locker, SIGKILL);
            waitpid(locker, nullptr, 0);
        }
        if (c.engine_as_nobody)
            for (const std::string& path : {dir_.path(), bin_})
                chown(path.c_str(), 0, 0);
    }
}

}  // namespace
