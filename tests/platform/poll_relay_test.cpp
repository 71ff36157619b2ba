// The poll relay over pipes standing in for a device's descriptors: its
// descriptor is readable exactly while the device has audio the reader has
// not consumed, and its helper lives from Start to Stop.
#include "poll_relay.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

using kado_audio::PollRelay;

bool readable(int fd, int timeout_ms)
{
    pollfd wait = {fd, POLLIN, 0};
    return poll(&wait, 1, timeout_ms) == 1 && (wait.revents & POLLIN);
}

class PollRelayTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (int* pipe_fds : {a_, b_})
            ASSERT_EQ(pipe2(pipe_fds, O_NONBLOCK | O_CLOEXEC), 0);
    }
    void TearDown() override
    {
        relay_.Stop();
        for (int fd : {a_[0], a_[1], b_[0], b_[1]})
            if (fd >= 0) close(fd);
    }

    // The device is ready when one of its descriptors is readable.
    int start()
    {
        return relay_.Start({{a_[0], POLLIN, 0}, {b_[0], POLLIN, 0}},
                            [this](pollfd* fds, unsigned count) {
                                ++looks_;
                                for (unsigned i = 0; i < count; ++i)
                                    if (fds[i].revents & (POLLIN | POLLHUP)) return true;
                                return false;
                            });
    }
    // One sample arrives on a descriptor of the device; the reader takes one.
    static void arrive(int* pipe_fds) { ASSERT_EQ(write(pipe_fds[1], "x", 1), 1); }
    static void take(int* pipe_fds)
    {
        char c;
        ASSERT_EQ(read(pipe_fds[0], &c, 1), 1);
    }

    int a_[2] = {-1, -1};
    int b_[2] = {-1, -1};
    std::atomic<int> looks_{0};
    PollRelay relay_;
};

TEST_F(PollRelayTest, ReadableExactlyWhileAudioWaitsOnAnyDescriptor)
{
    int fd = start();
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(relay_.running());
    EXPECT_FALSE(readable(fd, 20));
    // Audio on the second descriptor wakes the server's one.
    arrive(b_);
    ASSERT_TRUE(readable(fd, 2000));
    take(b_);
    relay_.Consumed();
    EXPECT_FALSE(readable(fd, 20)) << "set with nothing left to read";
    // The first descriptor too.
    arrive(a_);
    ASSERT_TRUE(readable(fd, 2000));
    take(a_);
    relay_.Consumed();
    EXPECT_FALSE(readable(fd, 20));
}

TEST_F(PollRelayTest, SetAgainAfterAReadThatLeftAudioWaiting)
{
    int fd = start();
    ASSERT_GE(fd, 0);
    arrive(a_);
    arrive(a_);
    ASSERT_TRUE(readable(fd, 2000));
    take(a_);
    relay_.Consumed();
    EXPECT_TRUE(readable(fd, 2000)) << "a sample still waits";
    take(a_);
    relay_.Consumed();
    EXPECT_FALSE(readable(fd, 20));
    // A read when the descriptor was never set changes nothing.
    relay_.Consumed();
    EXPECT_FALSE(readable(fd, 20));
}

TEST_F(PollRelayTest, TheHelperWaitsForTheReaderInsteadOfSpinning)
{
    int fd = start();
    ASSERT_GE(fd, 0);
    arrive(a_);
    ASSERT_TRUE(readable(fd, 2000));
    int looks = looks_;
    // The device stays ready while the reader is busy elsewhere.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(looks_, looks);
    EXPECT_TRUE(readable(fd, 0));
}

TEST_F(PollRelayTest, AClosedDescriptorIsHandedToTheReader)
{
    int fd = start();
    ASSERT_GE(fd, 0);
    close(b_[1]);
    b_[1] = -1;
    EXPECT_TRUE(readable(fd, 2000));
}

TEST_F(PollRelayTest, StopEndsTheHelperAndClosesTheDescriptorAndStartRestarts)
{
    int fd = start();
    ASSERT_GE(fd, 0);
    arrive(a_);
    ASSERT_TRUE(readable(fd, 2000));
    relay_.Stop();
    EXPECT_FALSE(relay_.running());
    EXPECT_EQ(relay_.descriptor(), -1);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    relay_.Consumed();  // after the recording: nothing
    relay_.Stop();      // twice: nothing
    // The next recording: the audio still waiting sets the new descriptor.
    fd = start();
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(readable(fd, 2000));
    // Starting over a running relay replaces it.
    take(a_);
    int again = start();
    ASSERT_GE(again, 0);
    EXPECT_FALSE(readable(again, 20));
}

std::set<std::string> tasks()
{
    std::set<std::string> ids;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.') ids.insert(entry->d_name);
        closedir(dir);
    }
    return ids;
}

// The signals a thread blocks, from its status.
unsigned long long blocked(const std::string& task)
{
    std::ifstream status("/proc/self/task/" + task + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 7, "SigBlk:") == 0) return std::strtoull(line.c_str() + 7, nullptr, 16);
    return 0;
}

TEST_F(PollRelayTest, TheHelperLeavesTheProcesssSignalsToTheProgramsThreads)
{
    std::set<std::string> before = tasks();
    ASSERT_GE(start(), 0);
    std::string helper;
    for (const std::string& task : tasks())
        if (!before.count(task)) helper = task;
    ASSERT_FALSE(helper.empty());
    for (int number : {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGCHLD, SIGUSR1})
        EXPECT_NE(blocked(helper) & (1ULL << (number - 1)), 0u) << number;
    // The caller's own mask is as it was.
    sigset_t mine;
    pthread_sigmask(SIG_SETMASK, nullptr, &mine);
    EXPECT_FALSE(sigismember(&mine, SIGTERM));
    EXPECT_FALSE(sigismember(&mine, SIGINT));
}

TEST_F(PollRelayTest, NoDescriptorsNoRelay)
{
    EXPECT_EQ(relay_.Start({}, [](pollfd*, unsigned) { return true; }), -1);
    EXPECT_FALSE(relay_.running());
    EXPECT_EQ(relay_.Start({{a_[0], POLLIN, 0}}, nullptr), -1);
    EXPECT_FALSE(relay_.running());
}

}  // namespace
