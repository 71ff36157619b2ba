// Engine configuration, the exit handler and the engine-initiated
// microphone stop.
#include "wsconfig.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "../log_fixture.h"
#include "../server_fixture.h"
#include "notify.h"
#include "server_seams.h"
#include "shared_file_image.h"
#include "smmsg.h"
#include "wsclient.h"
#include "wsi.h"
#include "wsi_dispatch.h"

namespace {

using server_test::Message;
using server_test::RawClient;

// These tests read configuration texts into wsi_parms, start the connect exit, switch the
// microphone off and let WSI objects store and replay dummy results, all inside the test process.
// The settings, the exit command and the microphone state are globals, so the fixture sets most of
// them back after each test. A WSI object does its storing when it is destroyed, which is why
// several tests hold one in a block of its own and look at the file afterwards. The exit tests at
// the end need an engine that really ends, and run it as a separate process.
class ConfigurationTest : public EngineLogTest {
protected:
    void SetUp() override
    {
        EngineLogTest::SetUp();
        Corvane::Logger.Set_Log_Level(Logfile::StaticLogTypes[LOG_WSI].mask, 2);
        wsi_parms.run_dir = "/run/engine";
    }
    // Puts back the defaults that the other tests count on, such as services 0x203 and a time-out
    // of 10. The command is freed with delete[], so a test that sets connect_cmd itself must
    // allocate it with new[].
    void TearDown() override
    {
        wsi_parms.run_dir = nullptr;
        wsi_parms.services = 0x203;
        wsi_parms.autokill_engine = 10;
        wsi_parms.dummy_file[0] = '\0';
        delete[] connect_cmd;
        connect_cmd = nullptr;
        EngineLogTest::TearDown();
    }

    void read(const std::string& text)
    {
        Stanza configuration;
        // An empty text leaves the stanza unopened, which is how a missing configuration looks to
        // Process_Config_File.
        if (!text.empty()) {
            ASSERT_EQ(configuration.open("engine.cfg", static_cast<int>(text.size()), text.c_str()),
                      0);
        }
        // Cleared so that a case expecting no file name does not see the one left by the case
        // before it.
        wsi_parms.dummy_file[0] = '\0';
        Process_Config_File(configuration);
    }
};

TEST_F(ConfigurationTest, ServicesDefaultsAndExits)
{
    // A lone "database = false" empties the service mask, while dummy_data adds 0x004 to the
    // default 0x203 and gives 0x207. The file name falls back to engine.res in the run directory
    // as soon as the stanza has an entry, but stays empty for a bare "services:". For the
    // time-out, false becomes -1, true the default 10, and a number, 0 included, is taken as it
    // is.
    struct Case {
        const char* text;
        uint32_t services;
        const char* dummy_file;
        int autokill;
    } cases[] = {
        {"services:\n\tdatabase = false\n", 0x000, "/run/engine/engine.res", 10},
        {"services:\n\trecognize = false\n", 0x203, "/run/engine/engine.res", 10},
        {"services:\n", 0x203, "", 10},
        {"services:\n\tdatabase = false\n\tenroll = true\n\tdummy = true\n\tdummy_file = "
         "/x/r.res\n",
         0x00a, "/x/r.res", 10},
        {"services:\n\tdummy_data = true\n", 0x207, "/run/engine/engine.res", 10},
        {"defaults:\n\tautokill_engine = false\n", 0x203, "", -1},
        {"defaults:\n\tautokill_engine = true\n", 0x203, "", 10},
        {"defaults:\n\tautokill_engine = 0\n", 0x203, "", 0},
        {"defaults:\n\tautokill_engine = 25\n", 0x203, "", 25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        read(c.text);
        EXPECT_EQ(wsi_parms.services, c.services);
        EXPECT_STREQ(wsi_parms.dummy_file, c.dummy_file);
        EXPECT_EQ(wsi_parms.autokill_engine, c.autokill);
    }
}

TEST_F(ConfigurationTest, ApiLogLevelAndConnectExit)
{
    read("defaults:\n\tapi_log_level = 2\nexits:\n\tconnect = /bin/true\n");
    EXPECT_TRUE(Corvane::Logger.IsOn(LOG_API, 2));
    ASSERT_NE(connect_cmd, nullptr);
    EXPECT_STREQ(connect_cmd, "/bin/true");
    // Levels outside the range do not count as the nearest valid one: after 5 or -1 the API log is
    // not on even at level 1.
    for (const char* level : {"5", "-1"}) {
        SCOPED_TRACE(level);
        Corvane::Logger.Set_Log_Level(0x30, 1);
        read(std::string("defaults:\n\tapi_log_level = ") + level + "\n");
        EXPECT_FALSE(Corvane::Logger.IsOn(LOG_API, 1));
    }
    read("defaults:\n\tdiscard_session_data = false\n");
    // A configuration without a connect exit clears the command read from the one before.
    EXPECT_EQ(connect_cmd, nullptr);
    EXPECT_EQ(wsi_parms.discard_session_data, 0);
}

// The connect exit runs as a program of its own: it gets the two counts,
// and neither the signals the server's loop holds nor those its catcher
// ignores, so that it can be ended and sees a closed pipe as any program.
TEST_F(ConfigurationTest, ConnectExitStartsWithTheCountsAndPlainSignals)
{
    const std::string done = dir_.file("exit.out");
    const std::string script = dir_.file("exit.awk");
    // Not a shell, which would unblock the signals itself: the program
    // reports the signal state it was started with, and the counts.
    std::string program = R"(#!/usr/bin/awk -f
BEGIN {
  out = "DONE.tmp"
  while ((getline line < "/proc/self/status") > 0)
    if (line ~ /^Sig(Blk|Ign):/) print line > out
  print "counts " ARGV[1] " " ARGV[2] > out
  close(out)
  system("mv '" out "' 'DONE'")
}
)";
    // Puts the real path in place of each DONE. The search starts from the beginning every time,
    // so the path itself must not contain that word. The program writes to a .tmp file and renames
    // it at the end, so the wait below never sees half a report.
    for (size_t at; (at = program.find("DONE")) != std::string::npos;)
        program.replace(at, 4, done);
    kado_test::write_file(script, program);
    ASSERT_EQ(chmod(script.c_str(), 0700), 0);
    connect_cmd = new char[script.size() + 1];
    std::strcpy(connect_cmd, script.c_str());

    // What the server's loop and catcher leave in force while it serves.
    sigset_t held, before;
    sigemptyset(&held);
    for (int number : {SIGINT, SIGQUIT, SIGTERM, SIGXCPU})
        sigaddset(&held, number);
    // Blocked signals and ignored ones are both inherited by a program that is started, unlike
    // handlers, so Run_Connect_Exit has to undo them for the child. The old mask and actions are
    // kept and put back for the tests that follow.
    pthread_sigmask(SIG_BLOCK, &held, &before);
    struct sigaction ignore = {}, pipe_before = {}, size_before = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &pipe_before);
    sigaction(SIGXFSZ, &ignore, &size_before);
    const int clients = wsi_clients.client_count;
    const int reco = wsi_clients.reco_count;
    // The two counts differ, so that passing them in the wrong order would show.
    wsi_clients.client_count = 3;
    wsi_clients.reco_count = 1;
    Run_Connect_Exit();
    wsi_clients.client_count = clients;
    wsi_clients.reco_count = reco;
    sigaction(SIGPIPE, &pipe_before, nullptr);
    sigaction(SIGXFSZ, &size_before, nullptr);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);

    // Waits up to 1000 times 10 ms, about 10 seconds, for the renamed report.
    for (int waited = 0; waited < 1000 && access(done.c_str(), F_OK) != 0; ++waited)
        usleep(10000);
    std::string text = kado_test::read_file(done);
    ASSERT_NE(text.find("counts 3 1"), std::string::npos) << text;
    // Reads the hexadecimal mask after the given name. If the name is missing, all bits come back
    // set, so the checks below fail and do not pass by accident.
    auto mask = [&](const char* name) {
        size_t at = text.find(name);
        return at == std::string::npos
                   ? ~0ull
                   : std::strtoull(text.c_str() + at + std::strlen(name), nullptr, 16);
    };
    const unsigned long long blocked = mask("SigBlk:");
    const unsigned long long ignored = mask("SigIgn:");
    for (int number : {SIGINT, SIGQUIT, SIGTERM, SIGXCPU}) {
        SCOPED_TRACE(number);
        // Signal n is bit n - 1 of the mask: SIGTERM, 15, is 0x4000.
        EXPECT_EQ(blocked & (1ull << (number - 1)), 0u) << text;
    }
    for (int number : {SIGHUP, SIGPIPE, SIGXFSZ}) {
        SCOPED_TRACE(number);
        EXPECT_EQ(ignored & (1ull << (number - 1)), 0u) << text;
    }
}

// In a child process: the connect exit started with room in the address
// space for the command's start, none for a thread's stack.  0 when the
// server goes on.
void runConnectExitWithoutRoomForAThread()
{
    // The first number in statm is the size of the process in pages. With 5000 pages of 4096 bytes
    // the limit becomes 20480000 + 1048576 = 21528576 bytes, so only 1 MiB can still be added.
    long pages = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
        std::fclose(statm);
    }
    // The statuses 3 and 4 tell a failed preparation apart from the 0 that the test expects. _Exit
    // leaves without running destructors or exit handlers.
    if (pages <= 0) std::_Exit(3);
    struct rlimit limit;
    limit.rlim_cur = static_cast<rlim_t>(pages) * static_cast<rlim_t>(getpagesize()) + (1u << 20);
    limit.rlim_max = limit.rlim_cur;
    if (setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(4);
    Run_Connect_Exit();
    std::_Exit(0);
}

// A connect exit started when no thread can be had to wait for it does not
// end the server.
TEST_F(ConfigurationTest, ConnectExitWithoutAThreadToWaitForItLeavesTheServerRunning)
{
    // The sizeof of the literal counts its closing null, 10 bytes in all, so the copy fits
    // exactly.
    connect_cmd = new char[sizeof "/bin/true"];
    std::strcpy(connect_cmd, "/bin/true");
    // A process of its own, whose threads' stacks are not kept for reuse.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // In the threadsafe style the child runs this test again from its beginning, so connect_cmd is
    // set there too before the statement is reached.
    EXPECT_EXIT(runConnectExitWithoutRoomForAThread(), ::testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, "fast");
}

TEST_F(ConfigurationTest, MissingConfigurationUsesTheDefaults)
{
    // A value other than the default, so that the 10 below must come from reading the
    // configuration.
    wsi_parms.autokill_engine = 3;
    read("");
    EXPECT_EQ(wsi_parms.services, 0x203u);
    EXPECT_EQ(wsi_parms.autokill_engine, 10);
    EXPECT_STREQ(wsi_parms.dummy_file, "");
    EXPECT_TRUE(capture().has_line("    Missing or empty file ... using default configuration"));
}

TEST_F(ConfigurationTest, ForcedMicrophoneOffDoesNothingWhileTheMicrophoneIsOff)
{
    kado_test::seam_calls().clear();
    wsi_status.mic_state = 0;
    Force_Mic_Off(0);
    EXPECT_EQ(wsi_status.mic_state, 0);
    EXPECT_TRUE(kado_test::seam_calls().empty());
    // On, without a recognition client: only the state is cleared.
    wsi_status.mic_state = 2;
    Force_Mic_Off(0);
    EXPECT_EQ(wsi_status.mic_state, 0);
    EXPECT_EQ(kado_test::seam_count("PAP_Direct::Stop_Processing"), 0);
}

TEST_F(ConfigurationTest, DummyResultsAreKeptAtDestructionAndMappedInDummyMode)
{
    std::string file = dir_.file("kept.res");
    std::string text = "services:\n\tdummy_data = true\n\tdummy_file = " + file + "\n";
    std::string stored;
    {
        Stanza configuration;
        ASSERT_EQ(configuration.open("engine.cfg", static_cast<int>(text.size()), text.c_str()), 0);
        WSI server(configuration);
        _SPCH_MSG* kept = make_spch_msg_with_data_area(4);
        build_spch_msg_hdr(kept, nullptr, SM_RECOGNIZED_PHRASE, SPCH_MSG_DATA_START + 4, 1);
        // The bytes are copied before the message goes into the list, because the end of the
        // server empties that list.
        stored.assign(reinterpret_cast<const char*>(kept), SPCH_MSG_DATA_START + 4);
        wsi_parms.dummy_results.push_back(kept);
    }
    EXPECT_TRUE(wsi_parms.dummy_results.empty());
    EXPECT_EQ(kado_test::read_file(file), stored);

    for (bool present : {true, false}) {
        SCOPED_TRACE(present);
        // The first round replays the file written above, the second names one that does not
        // exist.
        std::string replayed = present ? file : dir_.file("none.res");
        std::string dummy = "services:\n\tdummy = true\n\tdummy_file = " + replayed + "\n";
        Stanza configuration;
        ASSERT_EQ(configuration.open("engine.cfg", static_cast<int>(dummy.size()), dummy.c_str()),
                  0);
        capture();
        WSI server(configuration);
        ASSERT_NE(wsi_parms.dummy_image, nullptr);
        // The image object exists in both rounds; its message is null when the file was mapped and
        // set when that failed.
        EXPECT_EQ(wsi_parms.dummy_image->message == nullptr, present);
        // The line has no newline of its own: it may still wait in the log.
        std::string pending(Corvane::Logger.line, static_cast<size_t>(Corvane::Logger.pending));
        bool reported = capture().has_line("Can't memory map dummy result data") ||
                        pending.find("Can't memory map dummy result data") != std::string::npos;
        EXPECT_EQ(reported, !present);
        // Drops the unfinished line, so that it does not run into whatever is logged next.
        Corvane::Logger.pending = 0;
    }
    // The server of each round is gone at the end of the loop body and has taken its image with
    // it.
    EXPECT_EQ(wsi_parms.dummy_image, nullptr);
}

// Results the disk takes only in part are not left cut short in the file:
// the file keeps the whole results of earlier runs, which a replay walks by
// each one's length.
TEST_F(ConfigurationTest, DummyResultsTheDiskRefusesLeaveTheFileAsItWas)
{
    std::string file = dir_.file("kept.res");
    std::string text = "services:\n\tdummy_data = true\n\tdummy_file = " + file + "\n";
    const int body = 64;
    // The synch number makes the results differ, so a result of the second run left in the file
    // could not pass for the first one.
    auto result = [&](int synch) {
        _SPCH_MSG* kept = make_spch_msg_with_data_area(body);
        build_spch_msg_hdr(kept, nullptr, SM_RECOGNIZED_PHRASE, SPCH_MSG_DATA_START + body,
                           static_cast<short>(synch));
        return kept;
    };
    const size_t whole = SPCH_MSG_DATA_START + body;
    // The first run's result, whole.
    {
        Stanza configuration;
        ASSERT_EQ(configuration.open("engine.cfg", static_cast<int>(text.size()), text.c_str()), 0);
        WSI server(configuration);
        wsi_parms.dummy_results.push_back(result(1));
    }
    std::string before = kado_test::read_file(file);
    ASSERT_EQ(before.size(), whole);
    // A second run whose two results find room for one and a half.
    for (size_t room : {whole / 2, whole + whole / 2}) {
        SCOPED_TRACE(room);
        Stanza configuration;
        ASSERT_EQ(configuration.open("engine.cfg", static_cast<int>(text.size()), text.c_str()), 0);
        // Held by pointer so that the destructor, which writes the results, runs exactly while the
        // limit is in force.
        std::unique_ptr<WSI> server(new WSI(configuration));
        wsi_parms.dummy_results.push_back(result(2));
        wsi_parms.dummy_results.push_back(result(3));
        {
            // The limit applies to the size of the whole file, so the bytes already there are
            // added to the room. It ends with this block, before the file is read back.
            kado_test::FileSizeLimit limit(before.size() + room);
            ASSERT_TRUE(limit.set());
            server.reset();
        }
        EXPECT_TRUE(wsi_parms.dummy_results.empty());
        EXPECT_EQ(kado_test::read_file(file), before);
    }
}

class ExitTest : public server_test::ServerTest {};

TEST_F(ExitTest, ExitTellsEveryAttachedClient)
{
    start("defaults:\n\tautokill_engine = false\n");
    std::unique_ptr<RawClient> first = client(0x91);
    std::unique_ptr<RawClient> second = client(0x92);
    // The engine has already ended when the clients read; its reports wait in their sockets.
    EXPECT_EQ(server_->terminate(), 0);
    for (RawClient* told : {first.get(), second.get()}) {
        Message report = told->receive();
        ASSERT_TRUE(report);
        EXPECT_EQ(report->type, SM_REPORT_ENGINE_ERROR);
        EXPECT_EQ(report->rc, 67);
        EXPECT_EQ(spch_body_int32(report.get(), SmReportEngineError::MIC_STATE), 1);
        EXPECT_EQ(spch_body_int32(report.get(), SmReportEngineError::SEVERITY), 3);
    }
    EXPECT_NE(records().find("DRQAE0308E"), std::string::npos);
    EXPECT_NE(records().find("is terminating."), std::string::npos);
}

TEST_F(ExitTest, ExitWithoutClientsReportsNothing)
{
    start("defaults:\n\tautokill_engine = false\n");
    std::unique_ptr<RawClient> gone = client(0x93);
    gone->request(SM_CLIENT_DETACH);
    // The detach must have been handled before the engine is told to end, or the client would
    // still count as attached and get a report.
    ASSERT_TRUE(logged("Detached client"));
    EXPECT_EQ(server_->terminate(), 0);
    EXPECT_EQ(records().find("DRQAE0308E"), std::string::npos);
}

TEST_F(ExitTest, UnusableRunDirectoryEndsWithStatus255)
{
    // A directory without write permission; permissions do not stop the
    // super-user, a directory of the process table does.
    std::string run = dir_.file("closed");
    ASSERT_EQ(mkdir(run.c_str(), 0500), 0);
    if (geteuid() == 0) run = "/proc/1";
    mkdir(dir_.file("log").c_str(), 0775);
    // The process is started directly and not through start(), since this engine is expected not
    // to come up. The configuration file does not exist, so only the run directory is at fault.
    kado_test::ServerProcess engine(run, dir_.file("none.cfg"), dir_.file("log"));
    EXPECT_FALSE(engine.ok());
    EXPECT_EQ(engine.wait(10000), 255);
    EXPECT_NE(engine.records().find("DRQAE0301E"), std::string::npos);
}

}  // namespace
