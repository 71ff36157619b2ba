// What one peer or local user leaves behind must not stop the others: the
// server core in a process of its own over the real bridge and the tone
// language, a hostile side (connections that hold the loop's room for first
// messages or partial messages, a local user locking the records, a client
// detaching and attaching again at once) and a well-behaved client
// attaching, asking and recognising beside it.  Each case's well-behaved
// side is answered within the usual bounds; the hostile side is refused,
// dropped or bounded; the user database is left as it was.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <signal.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "smlayout.h"
#include "sourced_connection.h"
#include "spchsock.h"
#include "tone_server_fixture.h"

namespace {
namespace hostile_peers_test {

using reco_test::Message;
using reco_test::RawClient;
using reco_test::Request;
using Clock = std::chrono::steady_clock;

// Answers within this many milliseconds count as usual (a stuck server
// answers none).
const int kUsualMs = 10000;
const int kSessionMs = 3000;

long long msSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

using kado_test::ConnectFrom;

// Writes the bytes whole, waiting for room as long as the usual bounds.
bool sendAll(int fd, const std::string& bytes)
{
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            struct pollfd entry = {fd, POLLOUT, 0};
            if (poll(&entry, 1, kUsualMs) != 1) return false;
            continue;
        }
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Whether the server has closed the connection.
bool closedByServer(int fd)
{
    struct pollfd entry = {fd, POLLIN, 0};
    if (poll(&entry, 1, 0) != 1) return false;
    char byte;
    ssize_t n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN);
}

// A process of the test's: runs `body` and ends with its result (0 to
// 255); the body must use the system's calls only.
pid_t child(const std::function<int()>& body)
{
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) _exit(body());
    return pid;
}

// The exit status of a child, waiting at most timeout_ms (it is killed
// then); -1 when it ended otherwise.
int reap(pid_t pid, int timeout_ms)
{
    int status = 0;
    for (int waited = 0; waited < timeout_ms; waited += 10) {
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

// Hostile peers, in a process of their own, that keep the loop's room for
// first messages full: each holds a connection from its source that sends
// `first` and stops, and connects again as soon as the server closes it.
// The connections made are counted in memory shared with the test.
class ConnectionFlood {
public:
    ConnectionFlood(int port, const std::vector<std::string>& sources, const std::string& first)
    {
        void* shared =
            mmap(nullptr, sizeof(long), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        counter_ = shared == MAP_FAILED ? nullptr : static_cast<long*>(shared);
        if (counter_) *counter_ = 0;
        long* counter = counter_;
        pid_ = child([port, &sources, &first, counter] {
            std::vector<int> held(sources.size(), -1);
            for (;;) {
                for (size_t i = 0; i < sources.size(); ++i) {
                    if (held[i] >= 0 && !closedByServer(held[i])) continue;
                    if (held[i] >= 0) close(held[i]);
                    held[i] = ConnectFrom(port, sources[i].c_str());
                    if (held[i] < 0) continue;
                    if (counter) __atomic_add_fetch(counter, 1, __ATOMIC_RELAXED);
                    sendAll(held[i], first);
                }
                usleep(1000);
            }
            return 0;
        });
    }
    ~ConnectionFlood()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            reap(pid_, 10000);
        }
        if (counter_) munmap(counter_, sizeof(long));
    }
    ConnectionFlood(const ConnectionFlood&) = delete;
    ConnectionFlood& operator=(const ConnectionFlood&) = delete;
    long connections() const { return counter_ ? __atomic_load_n(counter_, __ATOMIC_RELAXED) : 0; }

private:
    pid_t pid_ = -1;
    long* counter_ = nullptr;
};

// The records of the user database and their contents.
std::map<std::string, std::string> snapshot(const std::string& root)
{
    std::map<std::string, std::string> files;
    std::function<void(const std::string&)> walk = [&](const std::string& folder) {
        DIR* directory = opendir(folder.c_str());
        if (!directory) return;
        while (struct dirent* entry = readdir(directory)) {
            std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            std::string path = folder + "/" + name;
            struct stat status;
            if (lstat(path.c_str(), &status) != 0) continue;
            if (S_ISDIR(status.st_mode))
                walk(path);
            else if (S_ISREG(status.st_mode) && name != "lockuser" && name != "locksess")
                files[path] = kado_test::read_file(path);
        }
        closedir(directory);
    };
    walk(root);
    return files;
}

class HostilePeersServerTest : public kado_test::ToneServerTest {
public:
    HostilePeersServerTest() : ToneServerTest("audfile.so") {}

protected:
    void SetUp() override
    {
        ToneServerTest::SetUp();
        alarm(600);
    }
    void TearDown() override
    {
        alarm(0);
        ToneServerTest::TearDown();
    }

    // A client attaching with `appid`, `gap_ms` after it connected (the
    // client side of the protocol sets up its own end between the two);
    // null when it was not accepted.
    std::unique_ptr<RawClient> attach(int32_t appid, int gap_ms = 0)
    {
        std::unique_ptr<RawClient> made(new RawClient(server_->address()));
        if (gap_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
        server_test::AttachRequest request;
        request.appid = appid;
        Message reply = made->attach(request);
        if (!reply || RawClient::accept_code(reply.get()) != 'Y') return nullptr;
        return made;
    }

    // A query of `item` by `client`: the reply's code, -1 without a reply.
    static int query(RawClient& client, int item)
    {
        if (!client.request(SM_QUERY, item, 0)) return -1;
        Message reply = receiveType(client, SM_QUERY_REPLY, nullptr, kUsualMs);
        return reply ? reply->rc : -1;
    }

    // An SM_QUERY of `item` that is `length` bytes long (its data area
    // unused), from an attached client.
    static std::string longQuery(int32_t appid, int32_t handle, int item, int length)
    {
        std::string bytes = RawClient::request_bytes(SM_QUERY, appid, handle, item, 0);
        bytes.resize(static_cast<size_t>(length), '\0');
        std::memcpy(&bytes[4], &length, 4);
        return bytes;
    }

    // The well-behaved side: attaches, asks, opens its session and
    // recognises the word, each within the usual bounds; the time it took.
    long long wellBehaved(int32_t appid)
    {
        Clock::time_point start = Clock::now();
        std::unique_ptr<RawClient> good = attach(appid);
        EXPECT_TRUE(good) << "attach\n" << records();
        if (!good) return -1;
        EXPECT_EQ(query(*good, 14), 0);
        EXPECT_TRUE(openSession(*good, kado_tools::kToneLanguageName,
                                "pcm;audfile.so;;file=word.wav,pace=fast,pad_ms=300", "isolated",
                                grammar_));
        EXPECT_EQ(utterance(*good), std::vector<std::string>{word_}) << records();
        long long took = msSince(start);
        // A session and one short utterance at fast pace take milliseconds
        // on a quiet machine; seconds are a server held up.
        EXPECT_LT(took, kSessionMs);
        good.reset();
        EXPECT_TRUE(eventually([&] { return !userLocked("u3"); }));
        return took;
    }

    std::string grammar_;
    std::string word_;
};

TEST_F(HostilePeersServerTest, OnePeerOrUserLeavesTheOthersServed)
{
    const kado_test::ToneFixture& tone = kado_test::Tone();
    ASSERT_FALSE(tone.isolated.empty()) << tone.error;
    grammar_ = toneTreeAndGrammar(tone);
    kado_tools::ToneConditions conditions;
    wav("word.wav", kado_tools::GenerateToneUtterance(tone.language, {0}, conditions, 601));
    word_ = tone.language.words[0].spelling;
    const std::string language = kado_tools::kToneLanguageName;
    tree_->user("u7", "User:\n\tName = Pia\n");
    const std::string fifo = tree_->enrollmentRecord("u7", "e7");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    startEngine();
    const int port = server_->port();
    // The first session loads the language's package: the cases then time
    // what they add.
    wellBehaved(0x100);
    const std::map<std::string, std::string> records_before = snapshot(tree_->users());

    std::vector<std::string> many;
    for (int i = 2; i < 42; ++i)
        many.push_back("127.0.0." + std::to_string(i));
    const std::vector<std::string> local(8, "127.0.0.1");
    int32_t appid = 0x300;
    struct Case {
        const char* what;
        // Starts the hostile side; what it runs stops when the returned
        // object goes.
        std::function<std::shared_ptr<void>()> hostile;
        // Checks the hostile side once the well-behaved side was served.
        std::function<void()> check;
    };
    std::vector<std::unique_ptr<RawClient>> holders;
    std::vector<int> first_messages;
    std::vector<pid_t> big_senders;
    std::vector<pid_t> first_senders;
    int release[2] = {-1, -1};
    int slow = -1;
    pid_t slow_writer = -1;
    const std::string attach_bytes = RawClient::attach_bytes([] {
        server_test::AttachRequest request;
        request.appid = 0x3ff;
        return request;
    }());
    const Case cases[] = {
        {"one-byte connections from forty loopback addresses",
         [&] { return std::make_shared<ConnectionFlood>(port, many, "L"); }, [] {}},
        {"one-byte connections from the clients' own address",
         [&] { return std::make_shared<ConnectionFlood>(port, local, "L"); }, [] {}},
        {"an attach arriving a byte at a time among newcomers",
         [&]() -> std::shared_ptr<void> {
             slow = ConnectFrom(port, "127.0.0.1");
             EXPECT_GE(slow, 0);
             int fd = slow;
             // 15 ms a byte: whole in about 2.5 s of its 10 s bound.
             slow_writer = child([fd, &attach_bytes] {
                 for (char byte : attach_bytes) {
                     if (!sendAll(fd, std::string(1, byte))) return 1;
                     usleep(15000);
                 }
                 return 0;
             });
             return std::make_shared<ConnectionFlood>(port, local, "L");
         },
         [&] {
             // It comes whole within its bound and is attached.
             EXPECT_EQ(reap(slow_writer, kUsualMs), 0);
             struct pollfd entry = {slow, POLLIN, 0};
             ASSERT_EQ(poll(&entry, 1, kUsualMs), 1);
             _SPCH_MSG* reply = nullptr;
             ASSERT_EQ(spch_socket_read(slow, &reply, 0), 0);
             Message kept(reply);
             EXPECT_EQ(reply->type, SM_ROUTER);
             EXPECT_EQ(RawClient::accept_code(reply), 'Y');
             close(slow);
         }},
        {"attached clients and connections holding 16 MiB messages",
         [&]() -> std::shared_ptr<void> {
             // The hostile side sends all but the last KiB of its messages
             // and holds them until the pipe closes.
             if (::pipe(release) != 0) return nullptr;
             auto held = [&release](int fd, const std::string& bytes, bool answered) {
                 return child([fd, &bytes, &release, answered] {
                     close(release[1]);
                     bool sent = sendAll(fd, bytes.substr(0, bytes.size() - 1024));
                     char byte;
                     while (read(release[0], &byte, 1) > 0) {}
                     if (!answered) return sent ? 1 : 0;
                     if (!sent || !sendAll(fd, bytes.substr(bytes.size() - 1024))) return 1;
                     for (;;) {
                         struct pollfd entry = {fd, POLLIN, 0};
                         if (poll(&entry, 1, kUsualMs) != 1) return 1;
                         _SPCH_MSG* reply = nullptr;
                         if (spch_socket_read(fd, &reply, 0) != 0) return 1;
                         int type = reply->type;
                         int rc = reply->rc;
                         spch_free_msg(reply);
                         if (type == SM_QUERY_REPLY) return rc;
                     }
                 });
             };
             const std::string unattached = longQuery(0, 0, 14, 13 << 20);
             for (int i = 0; i < 5; ++i) {
                 holders.push_back(attach(0x380 + i));
                 EXPECT_TRUE(holders.back());
                 if (!holders.back()) continue;
                 std::string bytes = longQuery(holders.back()->appid(), holders.back()->handle(),
                                               14, SPCH_MSG_MAX_LENGTH);
                 big_senders.push_back(held(holders.back()->socket(), bytes, true));
                 first_messages.push_back(ConnectFrom(port, "127.0.0.1"));
                 first_senders.push_back(held(first_messages.back(), unattached, false));
             }
             close(release[0]);
             return nullptr;
         },
         [&] {
             // A request of 1 MiB beside them is served.
             std::unique_ptr<RawClient> asker = attach(0x3a0);
             ASSERT_TRUE(asker);
             ASSERT_TRUE(
                 asker->send_bytes(longQuery(asker->appid(), asker->handle(), 14, 1 << 20)));
             Message reply = receiveType(*asker, SM_QUERY_REPLY, nullptr, kUsualMs);
             ASSERT_TRUE(reply);
             EXPECT_EQ(reply->rc, 0);
             close(release[1]);
             // Each of theirs was served or refused with a code; none was
             // cut.  The unattached ones were closed at their length.
             int served = 0, refused = 0;
             for (pid_t sender : big_senders) {
                 int status = reap(sender, 60000);
                 served += status == 0;
                 refused += status == SM_RC_SERVER_MALLOC_ERROR;
             }
             EXPECT_EQ(served + refused, 5) << records();
             for (auto& holder : holders)
                 EXPECT_FALSE(holder && holder->closed_by_server(0));
             for (pid_t sender : first_senders)
                 EXPECT_EQ(reap(sender, 60000), 0);
             for (int fd : first_messages)
                 close(fd);
             std::printf(
                 "[ figures  ] 16 MiB messages of attached clients: %d served, %d refused "
                 "with 61\n",
                 served, refused);
             holders.clear();
         }},
        {"a local user holding the user's records locked",
         [&]() -> std::shared_ptr<void> {
             auto locks = std::make_shared<std::vector<int>>();
             for (const std::string& path :
                  {tree_->userRecord("u3"), tree_->enrollmentRecord("u3", "e3")}) {
                 int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
                 EXPECT_GE(fd, 0) << path;
                 EXPECT_EQ(flock(fd, LOCK_EX), 0);
                 locks->push_back(fd);
             }
             return std::shared_ptr<void>(locks.get(), [locks](void*) {
                 for (int fd : *locks)
                     close(fd);
             });
         },
         [] {}},
        {"an enrollment record that is a pipe",
         [&]() -> std::shared_ptr<void> {
             auto hostile = std::shared_ptr<RawClient>(attach(0x3b0).release());
             EXPECT_TRUE(hostile);
             if (!hostile) return nullptr;
             reco_test::InitRequest init;
             init.user = "u7";
             init.enrollment = "e7";
             init.task = "tt";
             init.language = language;
             Clock::time_point start = Clock::now();
             EXPECT_TRUE(hostile->send_bytes(init.bytes(hostile->appid(), hostile->handle())));
             Message reply = receiveType(*hostile, SM_INIT_RECOGNIZER_REPLY, nullptr, kUsualMs);
             long long took = msSince(start);
             EXPECT_TRUE(reply && reply->rc != 0);
             // Refused at once, not after three opens a second apart.
             EXPECT_LT(took, 1000);
             std::printf("[ figures  ] enrollment record that is a pipe: refused in %lld ms\n",
                         took);
             return hostile;
         },
         [] {}},
        {"detaching and attaching again at once with the same application id",
         [&]() -> std::shared_ptr<void> {
             int accepted = 0;
             for (int round = 0; round < 20; ++round) {
                 std::unique_ptr<RawClient> before = attach(0x3c0);
                 if (!before) continue;
                 before->request(SM_CLIENT_DETACH);
                 if (attach(0x3c0)) ++accepted;
             }
             EXPECT_EQ(accepted, 20);
             return nullptr;
         },
         [] {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::shared_ptr<void> hostile = c.hostile();
        // A moment for the hostile side to take hold.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        int accepted = 0;
        long long longest = 0;
        for (int round = 0; round < 10; ++round) {
            Clock::time_point start = Clock::now();
            if (attach(appid++, 20)) ++accepted;
            longest = std::max(longest, msSince(start));
        }
        EXPECT_EQ(accepted, 10) << records();
        long long served = wellBehaved(appid++);
        std::printf(
            "[ figures  ] %s: 10 attaches, %d accepted, longest %lld ms; a session and "
            "an utterance in %lld ms\n",
            c.what, accepted, longest, served);
        c.check();
        hostile.reset();
        ASSERT_TRUE(server_->running()) << records();
    }
    // The user database is as it was.
    EXPECT_EQ(snapshot(tree_->users()), records_before);
}

}  // namespace hostile_peers_test
}  // namespace
