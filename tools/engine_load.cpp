// engine_load: puts a running engine under load.  Well-behaved clients
// attach and send, in a closed loop, requests that do not change the
// engine (SM_QUERY of two settings in turn), checking every reply; a
// recognising client (the demo client, engine_client, run again and again
// on a list) has its recordings recognised meanwhile; hostile peers of the
// kinds asked for misbehave beside them.  At the end it reports, per kind
// of client, what was sent and answered, the request-to-reply latency and
// what the engine refused or dropped.
//
// The engine is driven only through its sockets (and, for the soak's
// figures, through /proc of its process id when given).  Exit status 0
// when every check held, 1 when one failed, 2 for a wrong command line.
//
// With --streams it measures instead what a stream costs when one engine
// process serves each: it writes one run tree per stream over the converted
// public model (make_run_tree), starts one engine on each, pinned to the
// processors given, and has the demo client play the cards recordings to
// every engine at real-time pace at once; for each count of streams it
// reports the engines' processor seconds per second of audio (from
// /proc/PID/stat) and the latency from the end of each recording's audio
// to its phrase, and at the end the most streams per processor whose p99
// latency stayed under the bound with every recording recognised.  With
// --peer it runs the peer recogniser (a black box) on the same recordings
// and processors for its CPU seconds per audio second.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "smlayout.h"
#include "smmsg.h"
#include "spchacom.h"
#include "spchclient.h"
#include "spchsock.h"

namespace {

const char kUsage[] =
    "usage: engine_load [options] ENGINE\n"
    "\n"
    "  ENGINE  the engine's run directory (found through its autostart\n"
    "          segment) or its address \"port@host\"\n"
    "\n"
    "options:\n"
    "  --clients N        well-behaved clients (62)\n"
    "  --seconds S        how long the load runs (10)\n"
    "  --capacity N       after the well-behaved clients attach, more are\n"
    "                     attached until one is refused: N must be attached\n"
    "                     at once, the next refused and its socket closed;\n"
    "                     those beyond the well-behaved then detach\n"
    "  --hostile KIND=N   N hostile peers of KIND, more than once for more\n"
    "                     kinds: slowloris (one byte every --slow-ms, never a\n"
    "                     whole message, unattached), slowattached (the same\n"
    "                     after attaching), half (60 of a 116-byte request,\n"
    "                     then silence), flood (10000 requests, no reply\n"
    "                     read), garbage (a wrong magic, a length of 8, of\n"
    "                     2^31-1, a data reference past the length, in turn;\n"
    "                     the last is answered or dropped),\n"
    "                     vanish (attaches, sends half a request, and its\n"
    "                     socket is reset), deaf (sends requests until the\n"
    "                     load ends, never reading a reply)\n"
    "  --slow-ms MS       the slowloris peers' pace (2000)\n"
    "  --first-message-ms MS  the engine's bound on a connection's first\n"
    "                     message (10000): a client attaching while a\n"
    "                     slowloris peer is pending must be attached within it\n"
    "                     and a second\n"
    "  --drop-ms MS       how long a hostile peer may wait to be dropped\n"
    "                     after the load (12000)\n"
    "  --reco LIST        run the demo client on LIST again and again\n"
    "  --reco-args ARGS   its options, blank-separated (-u u1 -e e1 -t t1 -p fast)\n"
    "  --reco-client PATH the demo client (engine_client beside this program)\n"
    "  --kill-reco        kill one recognising client with SIGKILL while its\n"
    "                     microphone is on, then check the next one\n"
    "  --server-pid PID   report the engine's resident memory and open\n"
    "                     descriptors at the start, after the first half and\n"
    "                     at the end\n"
    "\n"
    "usage: engine_load --streams N[,N...] --package DIR [options]\n"
    "\n"
    "  one engine process per stream, each on a run tree of its own over the\n"
    "  converted model in DIR, all pinned to --cpus; the demo client plays the\n"
    "  cards recordings to each at real-time pace.  For each N (in turn, the\n"
    "  first N engines): the engines' CPU seconds per audio second, the\n"
    "  latency from the end of a recording's audio to its phrase (p50, p99,\n"
    "  max) and whether every recording was recognised.\n"
    "  --cpus LIST        processors of the engines, e.g. 3 or 2,3 (all)\n"
    "  --repeat R         the cards recordings R times a stream (2)\n"
    "  --bound-ms MS      the p99 latency bound of the summary (300)\n"
    "  --work DIR         where the run trees go (a new folder in /tmp)\n"
    "  --engine-program P the server (asrengine beside this program's folder)\n"
    "  --peer DIR         also run the peer recogniser (pocketsphinx_batch of\n"
    "                     Debian's pocketsphinx, a black box) on the same\n"
    "                     recordings, its model, dictionary and the cards grammar\n"
    "                     of its test data in DIR (/usr/share/pocketsphinx), on\n"
    "                     the same processors, and report its CPU seconds per\n"
    "                     audio second beside the engines'\n"
    "\n"
    "Exit status: 0 when every well-behaved request was answered once, in\n"
    "order and with code 0, every recognising run recognised its recordings,\n"
    "every refused client was refused and every hostile peer dropped; 1\n"
    "otherwise; 2 for a wrong command line.\n";

using Clock = std::chrono::steady_clock;

// The settings the well-behaved clients query in turn.
const int32_t kItems[2] = {14, 16};

long long nowUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch())
        .count();
}

// Set when the engine's process (--server-pid) has ended: every wait for
// the engine then gives up at once, since nothing more will come.
std::atomic<bool> engineGone(false);

// Polls one descriptor for up to timeout_ms in slices, giving up when the
// engine has ended: poll's result (0 for a timeout or the engine's end).
int pollWhileEngineRuns(struct pollfd& entry, int timeout_ms)
{
    long long deadline = nowUs() + 1000LL * timeout_ms;
    for (;;) {
        long long left = (deadline - nowUs()) / 1000;
        int ready = poll(&entry, 1, static_cast<int>(std::max(0LL, std::min(left, 100LL))));
        if (ready != 0 || left <= 0) return ready;
        if (engineGone.load()) return 0;
    }
}

struct Options {
    std::string engine;
    std::string address;
    std::string run;
    int clients = 62;
    double seconds = 10;
    int capacity = 0;
    std::vector<std::pair<std::string, int>> hostile;
    int slow_ms = 2000;
    int first_message_ms = 10000;
    int drop_ms = 12000;
    std::string reco_list;
    std::vector<std::string> reco_args{"-u", "u1", "-e", "e1", "-t", "t1", "-p", "fast"};
    std::string reco_client;
    bool kill_reco = false;
    int server_pid = -1;
    // --streams mode.
    std::vector<int> streams;
    std::string package;
    std::string cpus;
    int repeat = 2;
    int bound_ms = 300;
    std::string work;
    std::string engine_program;
    std::string peer;
};

// ---- Messages.

struct Freed {
    void operator()(_SPCH_MSG* message) const { spch_free_msg(message); }
};

std::string attachBytes(int32_t appid, const std::string& run)
{
    std::string texts[] = {"loadhost", "engine_load", "10.0", run};
    int fields[] = {SmClient::HOST, SmClient::APP, SmClient::API, SmClient::SPCH_RUN};
    int size = 0;
    for (const std::string& text : texts)
        size += static_cast<int>(text.size()) + 1;
    _SPCH_MSG* message = make_spch_msg_with_data_area(size);
    int used = 0;
    char* base = reinterpret_cast<char*>(message);
    for (int i = 0; i < 4; ++i) {
        std::memcpy(base + SPCH_MSG_DATA_START + used, texts[i].c_str(), texts[i].size() + 1);
        spch_set_body_int32(message, fields[i], SPCH_MSG_DATA_START + used);
        used += static_cast<int>(texts[i].size()) + 1;
    }
    spch_set_body_int32(message, SmClient::SERVICES, 0x001);
    build_spch_msg_hdr(message, nullptr, SM_CLIENT, SPCH_MSG_DATA_START + used, 1);
    message->appid = appid;
    std::string bytes(base, static_cast<size_t>(message->length));
    spch_free_msg(message);
    return bytes;
}

// A header-sized request with an item and a value.
std::string requestBytes(int type, int32_t appid, int32_t handle, int32_t item, int32_t value)
{
    _SPCH_MSG* message = make_spch_msg_with_data_area(0);
    build_spch_msg_hdr(message, nullptr, type, SPCH_MSG_DATA_START, 1);
    message->appid = appid;
    message->handle = handle;
    spch_set_body_int32(message, SmSet::ITEM, item);
    spch_set_body_int32(message, SmSet::VALUE, value);
    std::string bytes(reinterpret_cast<const char*>(message), SPCH_MSG_DATA_START);
    spch_free_msg(message);
    return bytes;
}

bool sendAll(int socket, const std::string& bytes)
{
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = send(socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// One whole message within timeout_ms; null when none.
_SPCH_MSG* receive(int socket, int timeout_ms)
{
    struct pollfd entry = {socket, POLLIN, 0};
    if (pollWhileEngineRuns(entry, timeout_ms) != 1) return nullptr;
    _SPCH_MSG* message = nullptr;
    if (spch_socket_read(socket, &message, 0) != 0) return nullptr;
    return message;
}

// Whether the engine closed the socket within timeout_ms (whatever it
// sent before is read away).
bool closedByEngine(int socket, int timeout_ms, long long* bytes = nullptr)
{
    long long deadline = nowUs() + 1000LL * timeout_ms;
    char buffer[65536];
    for (;;) {
        long long left = (deadline - nowUs()) / 1000;
        if (left < 0 || (left > 0 && engineGone.load())) return false;
        struct pollfd entry = {socket, POLLIN, 0};
        if (poll(&entry, 1, static_cast<int>(std::min(left, 200LL))) < 0 && errno != EINTR)
            return false;
        ssize_t n = recv(socket, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0 && bytes) *bytes += n;
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            return true;
    }
}

// A socket attached as appid: its handle, or 0 with *refused set when the
// engine answered with a refusal; -1 on failure.
struct Attached {
    int socket = -1;
    int32_t handle = 0;
    bool refused = false;
};

// Connects, again and again within timeout_ms: while a connection waits
// for its first message the engine accepts no other, and connections
// beyond its listening backlog time out.
int connectWithin(const Options& options, int timeout_ms)
{
    long long deadline = nowUs() + 1000LL * timeout_ms;
    for (;;) {
        int socket = spch_socket_connect(options.address.c_str());
        if (socket >= 0 || nowUs() > deadline || engineGone.load()) return socket;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// A connection with a receive window of a few kilobytes from its first
// byte on (the engine's side of the connection then cannot grow its own
// buffer far): the engine's output to it stops moving once that little is
// in flight.  -1 on failure.
int connectSmallWindow(const Options& options, int timeout_ms)
{
    size_t at = options.address.find('@');
    int port = std::atoi(options.address.c_str());
    std::string host = at == std::string::npos ? "" : options.address.substr(at + 1);
    if (host == "localhost") host = "127.0.0.1";
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (port <= 0 || inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) return -1;
    long long deadline = nowUs() + 1000LL * timeout_ms;
    for (;;) {
        int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (socket < 0) return -1;
        int size = 4096;
        setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        if (connect(socket, reinterpret_cast<struct sockaddr*>(&address), sizeof address) == 0)
            return socket;
        close(socket);
        if (nowUs() > deadline || engineGone.load()) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

Attached attach(const Options& options, int32_t appid, int timeout_ms = 10000,
                bool small_window = false)
{
    Attached out;
    int socket =
        small_window ? connectSmallWindow(options, timeout_ms) : connectWithin(options, timeout_ms);
    if (socket < 0) return out;
    if (!sendAll(socket, attachBytes(appid, options.run))) {
        close(socket);
        return out;
    }
    std::unique_ptr<_SPCH_MSG, Freed> reply(receive(socket, timeout_ms));
    if (!reply || reply->type != SM_ROUTER) {
        // A refused attach may be answered by closing alone.
        out.refused = !reply && closedByEngine(socket, 0);
        close(socket);
        return out;
    }
    if (reinterpret_cast<const unsigned char*>(reply.get())[SmRouter::ACCEPT] != 'Y') {
        out.refused = true;
        out.socket = socket;
        return out;
    }
    out.socket = socket;
    out.handle = spch_body_int32(reply.get(), SmRouter::HANDLE);
    return out;
}

void detach(int socket, int32_t appid, int32_t handle)
{
    sendAll(socket, requestBytes(SM_CLIENT_DETACH, appid, handle, 0, 0));
    closedByEngine(socket, 2000);
    close(socket);
}

// ---- Figures.

struct Latencies {
    std::vector<long long> us;
    void add(long long value) { us.push_back(value); }
    double at(double fraction)
    {
        if (us.empty()) return 0;
        std::sort(us.begin(), us.end());
        size_t index = static_cast<size_t>(fraction * static_cast<double>(us.size() - 1) + 0.5);
        return static_cast<double>(us[std::min(index, us.size() - 1)]) / 1000.0;
    }
};

struct Procfs {
    long rss_kib = -1;
    int fds = -1;
};

Procfs sample(int pid)
{
    Procfs out;
    if (pid <= 0) return out;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 6, "VmRSS:") == 0) out.rss_kib = std::atol(line.c_str() + 6);
    DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (dir) {
        out.fds = 0;
        while (struct dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.') ++out.fds;
        closedir(dir);
    }
    return out;
}

// Whether the process runs (not ended, nor ended and unreaped).
bool alive(int pid)
{
    // A process that ends while its entry is read gives what was read.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::stringstream read;
    read << stat.rdbuf();
    std::string text = read.str();
    size_t paren = text.rfind(')');
    return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] != 'Z' &&
           text[paren + 2] != 'X';
}

std::atomic<bool> stopping(false);
std::mutex printing;

// ---- Well-behaved clients.

struct WellBehaved {
    long long sent = 0, answered = 0, wrong = 0, lost = 0;
    // Set once every client has tried to attach.
    std::atomic<bool> ready{false};
    int attached = 0, failed_attach = 0;
    Latencies latency;
    double seconds = 0;
};

void runWellBehaved(const Options& options, WellBehaved& out)
{
    struct Client {
        int socket = -1;
        int32_t appid = 0, handle = 0;
        int turn = 0;
        long long since = 0;
        bool waiting = false;
    };
    std::vector<Client> clients;
    for (int k = 0; k < options.clients; ++k) {
        if (engineGone.load()) {
            out.failed_attach += options.clients - k;
            break;
        }
        Client client;
        client.appid = 0x1000 + k;
        Attached a = attach(options, client.appid);
        if (a.socket < 0 || a.refused) {
            ++out.failed_attach;
            if (a.socket >= 0) close(a.socket);
            continue;
        }
        client.socket = a.socket;
        client.handle = a.handle;
        clients.push_back(client);
    }
    out.attached = static_cast<int>(clients.size());
    out.ready.store(true);
    auto ask = [&out](Client& client) {
        if (!sendAll(client.socket, requestBytes(SM_QUERY, client.appid, client.handle,
                                                 kItems[client.turn % 2], 0))) {
            ++out.lost;
            close(client.socket);
            client.socket = -1;
            return;
        }
        client.since = nowUs();
        client.waiting = true;
        ++out.sent;
    };
    long long start = nowUs();
    for (Client& client : clients)
        ask(client);
    std::vector<struct pollfd> fds(clients.size());
    long long grace = 0;
    for (;;) {
        bool stop = stopping.load();
        int waiting = 0;
        for (size_t k = 0; k < clients.size(); ++k) {
            fds[k] = {clients[k].socket, POLLIN, 0};
            if (clients[k].waiting) ++waiting;
        }
        if (stop && waiting == 0) break;
        int ready = poll(fds.data(), fds.size(), 100);
        if (ready < 0 && errno != EINTR) break;
        if (stop) {
            // Whatever is still awaited gets two seconds.
            if (grace == 0) grace = nowUs() + 2000000;
            if (nowUs() > grace || engineGone.load()) {
                for (Client& client : clients)
                    if (client.waiting) {
                        ++out.lost;
                        client.waiting = false;
                    }
                break;
            }
        }
        for (size_t k = 0; k < clients.size(); ++k) {
            Client& client = clients[k];
            if (client.socket < 0 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            long long at = nowUs();
            _SPCH_MSG* raw = nullptr;
            if (spch_socket_read(client.socket, &raw, 0) != 0) {
                if (client.waiting) ++out.lost;
                ++out.wrong;
                close(client.socket);
                client.socket = -1;
                client.waiting = false;
                continue;
            }
            std::unique_ptr<_SPCH_MSG, Freed> reply(raw);
            bool right =
                client.waiting && reply->type == SM_QUERY_REPLY && reply->rc == 0 &&
                spch_body_int32(reply.get(), SmQueryReply::ITEM) == kItems[client.turn % 2];
            if (!right) {
                ++out.wrong;
                std::lock_guard<std::mutex> lock(printing);
                std::fprintf(stderr,
                             "engine_load: client 0x%x: reply type %d code %d item %d, "
                             "awaited %s item %d\n",
                             static_cast<unsigned>(client.appid), reply->type, reply->rc,
                             spch_body_int32(reply.get(), SmQueryReply::ITEM),
                             client.waiting ? "one," : "none,", kItems[client.turn % 2]);
            }
            if (!client.waiting) continue;
            client.waiting = false;
            ++out.answered;
            out.latency.add(at - client.since);
            ++client.turn;
            if (!stop) ask(client);
        }
    }
    out.seconds = static_cast<double>(nowUs() - start) / 1e6;
    for (Client& client : clients)
        if (client.socket >= 0) detach(client.socket, client.appid, client.handle);
}

// ---- Recognising clients.

struct Recognising {
    int runs = 0, failed = 0, recordings = 0, exact = 0, killed = 0;
    int after_kill_ok = -1;  // the run after the killed one: 1 right, 0 not
    double after_kill_ms = 0;
    Latencies latency;  // from the audio's end, at realtime pace
    std::string last_failure;
};

// Runs the demo client; its exit status (-1 ended by a signal), its output
// in `output`.  kill_after_ms > 0: killed with SIGKILL that long after the
// first "recording" line.
int runClient(const Options& options, std::string& output, int kill_after_ms = 0)
{
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return -1;
    // One id, none of the peers', so that the engine's log names the
    // recognising client the same in every run (the client's arguments
    // given to this program may name another).
    std::vector<std::string> argv{options.reco_client, "-i", "0xc11"};
    argv.insert(argv.end(), options.reco_args.begin(), options.reco_args.end());
    argv.push_back("-w");
    argv.push_back("20");
    argv.push_back(options.address);
    argv.push_back(options.reco_list);
    std::vector<char*> args;
    for (std::string& a : argv)
        args.push_back(&a[0]);
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pipe_fds[1], 1);
        dup2(pipe_fds[1], 2);
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        execv(args[0], args.data());
        _exit(127);
    }
    close(pipe_fds[1]);
    if (pid < 0) {
        close(pipe_fds[0]);
        return -1;
    }
    char buffer[4096];
    long long kill_at = -1;
    for (;;) {
        struct pollfd entry = {pipe_fds[0], POLLIN, 0};
        poll(&entry, 1, 20);
        ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
        if (n > 0) output.append(buffer, static_cast<size_t>(n));
        if (n == 0) break;
        if (kill_after_ms > 0 && kill_at < 0 && output.find("grammar ") != std::string::npos)
            kill_at = nowUs() + 1000LL * kill_after_ms;
        if ((kill_at > 0 && nowUs() >= kill_at) || (engineGone.load() && kill_at != -2)) {
            // A client left waiting for an ended engine is ended too.
            kill(pid, SIGKILL);
            kill_at = engineGone.load() ? -2 : 0;
        }
    }
    close(pipe_fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Reads "totals: N recordings, A accepted, E recognised exactly" and the
// latencies of the demo client's output.
void tally(const std::string& output, Recognising& out)
{
    size_t at = output.find("totals: ");
    if (at != std::string::npos) {
        out.recordings += std::atoi(output.c_str() + at + 8);
        size_t exact = output.find(" recognised exactly", at);
        if (exact != std::string::npos) {
            size_t comma = output.rfind(", ", exact);
            out.exact += std::atoi(output.c_str() + comma + 2);
        }
    }
    for (size_t k = output.find(", latency "); k != std::string::npos;
         k = output.find(", latency ", k + 1)) {
        if (output.compare(k, 14, ", latency p50 ") == 0) continue;
        out.latency.add(static_cast<long long>(std::atof(output.c_str() + k + 10) * 1000));
    }
}

// Runs the demo client, again when it could not attach: while a slowloris
// peer's connection waits for its first message the engine accepts no
// other, and the demo client gives up attaching after as long.
int runAttached(const Options& options, std::string& output)
{
    int status = -1;
    for (int attempt = 0; attempt < 3 && !engineGone.load(); ++attempt) {
        output.clear();
        status = runClient(options, output);
        if (status == 0 || output.find("attaching to the engine") == std::string::npos) break;
    }
    return status;
}

void runRecognising(const Options& options, Recognising& out)
{
    bool kill_pending = options.kill_reco;
    int kill_attempts = 0;
    while ((!stopping.load() || kill_pending) && !engineGone.load()) {
        std::string output;
        if (kill_pending) {
            // A run that could not attach in time (a pending slowloris
            // peer) is tried again.
            int status = runClient(options, output, 400);
            if (engineGone.load()) break;
            if (status != -1 && ++kill_attempts < 5) continue;
            kill_pending = false;
            if (status == -1) ++out.killed;
            // The next client opens its recognizer and recognises at once.
            std::string next;
            long long start = nowUs();
            int rc = runAttached(options, next);
            out.after_kill_ms = static_cast<double>(nowUs() - start) / 1000.0;
            Recognising check;
            tally(next, check);
            out.after_kill_ok = rc == 0 && check.recordings > 0 && check.exact == check.recordings;
            if (!out.after_kill_ok) out.last_failure = next;
            ++out.runs;
            tally(next, out);
            continue;
        }
        int status = runAttached(options, output);
        ++out.runs;
        Recognising check;
        tally(output, check);
        if (status != 0 || check.recordings == 0 || check.exact != check.recordings) {
            ++out.failed;
            out.last_failure = output;
        }
        tally(output, out);
    }
}

// ---- Hostile peers.

struct Hostile {
    std::string kind;
    int started = 0, dropped = 0;
    // What each peer did, for the engine's log to be held against: the
    // kind (a garbage peer's form), with "@" and the application id for a
    // peer that attached.
    std::vector<std::string> peers;
};

const char* const kGarbageForms[4] = {"wrong-magic", "length-8", "length-max", "data-reference"};

// What a peer does, as Hostile::peers lists it.
std::string peerLabel(const std::string& kind, int number)
{
    if (kind == "slowloris") return kind;
    char appid[16];
    std::snprintf(appid, sizeof appid, "@0x%x", static_cast<unsigned>(0x4000 + number));
    if (kind == "garbage")
        return number % 4 == 3 ? std::string(kGarbageForms[3]) + appid : kGarbageForms[number % 4];
    return kind + appid;
}

// One peer of a kind: it misbehaves until the load stops (or at once), then
// waits for the engine to drop it.  True when the engine closed it.
bool runPeer(const Options& options, const std::string& kind, int number)
{
    int32_t appid = 0x4000 + number;
    int socket = -1;
    int32_t handle = 0;
    if (kind == "slowloris" || kind == "garbage") {
        socket = connectWithin(options, 30000);
    } else {
        // A pending slowloris peer delays the attach by up to the
        // engine's first-message bound.
        Attached a = attach(options, appid, 30000, kind == "deaf");
        if (a.socket < 0 || a.refused) {
            if (a.socket >= 0) close(a.socket);
            std::lock_guard<std::mutex> lock(printing);
            std::fprintf(stderr, "engine_load: %s peer 0x%x could not attach\n", kind.c_str(),
                         static_cast<unsigned>(appid));
            return false;
        }
        socket = a.socket;
        handle = a.handle;
    }
    if (socket < 0) return false;
    bool dropped = false;
    long long sent_requests = 0;
    std::string request = requestBytes(SM_QUERY, appid, handle, kItems[0], 0);
    if (kind == "slowloris" || kind == "slowattached") {
        // One byte at a time, never the whole header.
        std::string bytes = kind == "slowloris" ? attachBytes(appid, options.run) : request;
        size_t sent = 0;
        // It goes on while the load runs and then for the time a peer may
        // wait to be dropped.
        long long give_up = -1;
        auto over = [&]() {
            if (stopping.load() && give_up < 0) give_up = nowUs() + 1000LL * options.drop_ms;
            return engineGone.load() || (give_up > 0 && nowUs() > give_up);
        };
        while (!dropped && sent + 1 < bytes.size() && !over()) {
            if (send(socket, bytes.data() + sent, 1, MSG_NOSIGNAL) != 1) {
                dropped = true;
                break;
            }
            ++sent;
            dropped = closedByEngine(socket, options.slow_ms);
        }
    } else if (kind == "half") {
        sendAll(socket, request.substr(0, 60));
    } else if (kind == "flood" || kind == "deaf") {
        // A flood sends all its requests; a deaf peer sends until the
        // engine drops it or the time to be dropped has passed after the
        // load.
        int count = kind == "flood" ? 10000 : 1 << 30;
        long long give_up = -1;
        auto over = [&]() {
            if (kind == "flood") return false;
            // Its replies fill the sockets' buffers first (megabytes on
            // loopback) before the engine's output stops moving.
            if (stopping.load() && give_up < 0) give_up = nowUs() + 3000LL * options.drop_ms;
            return engineGone.load() || (give_up > 0 && nowUs() > give_up);
        };
        int flags = fcntl(socket, F_GETFL);
        fcntl(socket, F_SETFL, flags | O_NONBLOCK);
        for (int k = 0; k < count && !over(); ++k, ++sent_requests) {
            size_t sent = 0;
            while (sent < request.size()) {
                ssize_t n =
                    send(socket, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
                if (n > 0) {
                    sent += static_cast<size_t>(n);
                    continue;
                }
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                    struct pollfd entry = {socket, POLLOUT, 0};
                    poll(&entry, 1, 100);
                    if (over()) break;
                    continue;
                }
                break;
            }
            if (sent < request.size()) break;
        }
        fcntl(socket, F_SETFL, flags);
    } else if (kind == "garbage") {
        std::string bytes = attachBytes(appid, options.run);
        _SPCH_MSG* header = reinterpret_cast<_SPCH_MSG*>(&bytes[0]);
        switch (number % 4) {
            case 0:
                bytes[0] ^= 0x5a;
                bytes[1] ^= 0x5a;
                bytes[2] ^= 0x5a;
                bytes[3] ^= 0x5a;
                break;
            case 1:
                header->length = 8;
                break;
            case 2:
                header->length = 0x7fffffff;
                break;
            default:
                spch_set_body_int32(header, SmClient::SPCH_RUN, header->length + 4096);
                break;
        }
        sendAll(socket, bytes);
        if (number % 4 == 3) {
            // Whole and framed right: the engine answers it (the reference
            // is not followed) or drops it, and must not misread it.
            std::unique_ptr<_SPCH_MSG, Freed> reply(receive(socket, options.drop_ms));
            bool handled = (reply && reply->type == SM_ROUTER) || closedByEngine(socket, 0);
            close(socket);
            return handled;
        }
    } else if (kind == "vanish") {
        sendAll(socket, request.substr(0, 60));
        struct linger reset = {1, 0};
        setsockopt(socket, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        close(socket);
        return true;
    }
    if (kind == "flood") {
        // Its replies fit into the sockets' buffers and the engine's output:
        // then they are all there, in order, once it reads.
        while (!stopping.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        int replies = 0;
        while (replies < 10000) {
            std::unique_ptr<_SPCH_MSG, Freed> reply(receive(socket, options.drop_ms));
            if (!reply || reply->type != SM_QUERY_REPLY) break;
            ++replies;
        }
        dropped = replies == 10000 || closedByEngine(socket, 0);
        if (!dropped) {
            std::lock_guard<std::mutex> lock(printing);
            std::fprintf(stderr, "engine_load: flood peer 0x%x: %d replies\n",
                         static_cast<unsigned>(appid), replies);
        }
        close(socket);
        return dropped;
    }
    if (kind == "deaf") {
        // It never reads: the engine drops it when its output stays stuck.
        long long deadline = nowUs() + 1000LL * options.drop_ms;
        while (!dropped && nowUs() < deadline && !engineGone.load()) {
            struct pollfd entry = {socket, POLLRDHUP, 0};
            if (poll(&entry, 1, 200) == 1 && (entry.revents & (POLLRDHUP | POLLHUP | POLLERR)))
                dropped = true;
        }
        close(socket);
        if (!dropped) {
            std::lock_guard<std::mutex> lock(printing);
            std::fprintf(stderr, "engine_load: deaf peer 0x%x: %lld requests sent, not dropped\n",
                         static_cast<unsigned>(appid), sent_requests);
        }
        return dropped;
    }
    if (!dropped) dropped = closedByEngine(socket, options.drop_ms);
    close(socket);
    return dropped;
}

bool parseOptions(int argc, char** argv, Options& options)
{
    for (int k = 1; k < argc; ++k) {
        std::string arg = argv[k];
        auto value = [&](std::string& out) {
            if (k + 1 >= argc) return false;
            out = argv[++k];
            return true;
        };
        auto number = [&](double& out) {
            std::string text;
            if (!value(text)) return false;
            char* end = nullptr;
            out = std::strtod(text.c_str(), &end);
            return end && *end == '\0' && out >= 0;
        };
        std::string text;
        double n = 0;
        if (arg == "--clients" && number(n)) {
            options.clients = static_cast<int>(n);
        } else if (arg == "--seconds" && number(n)) {
            options.seconds = n;
        } else if (arg == "--capacity" && number(n)) {
            options.capacity = static_cast<int>(n);
        } else if (arg == "--slow-ms" && number(n)) {
            options.slow_ms = std::max(1, static_cast<int>(n));
        } else if (arg == "--first-message-ms" && number(n)) {
            options.first_message_ms = static_cast<int>(n);
        } else if (arg == "--drop-ms" && number(n)) {
            options.drop_ms = static_cast<int>(n);
        } else if (arg == "--server-pid" && number(n)) {
            options.server_pid = static_cast<int>(n);
        } else if (arg == "--reco" && value(text)) {
            options.reco_list = text;
        } else if (arg == "--reco-client" && value(text)) {
            options.reco_client = text;
        } else if (arg == "--reco-args" && value(text)) {
            std::istringstream in(text);
            options.reco_args.clear();
            for (std::string word; in >> word;)
                options.reco_args.push_back(word);
        } else if (arg == "--streams" && value(text)) {
            std::istringstream in(text);
            for (std::string item; std::getline(in, item, ',');) {
                int count = std::atoi(item.c_str());
                if (count < 1 || count > 1000) return false;
                options.streams.push_back(count);
            }
        } else if (arg == "--package" && value(text)) {
            options.package = text;
        } else if (arg == "--cpus" && value(text)) {
            options.cpus = text;
        } else if (arg == "--repeat" && number(n) && n >= 1) {
            options.repeat = static_cast<int>(n);
        } else if (arg == "--bound-ms" && number(n)) {
            options.bound_ms = static_cast<int>(n);
        } else if (arg == "--work" && value(text)) {
            options.work = text;
        } else if (arg == "--engine-program" && value(text)) {
            options.engine_program = text;
        } else if (arg == "--peer" && value(text)) {
            options.peer = text;
        } else if (arg == "--kill-reco") {
            options.kill_reco = true;
        } else if (arg == "--hostile" && value(text)) {
            size_t equal = text.find('=');
            std::string kind = text.substr(0, equal);
            int count = equal == std::string::npos ? 1 : std::atoi(text.c_str() + equal + 1);
            static const char* kinds[] = {"slowloris", "slowattached", "half", "flood",
                                          "garbage",   "vanish",       "deaf"};
            if (std::find_if(std::begin(kinds), std::end(kinds),
                             [&kind](const char* k) { return kind == k; }) == std::end(kinds) ||
                count < 1)
                return false;
            options.hostile.emplace_back(kind, count);
        } else if (!arg.empty() && arg[0] != '-' && options.engine.empty()) {
            options.engine = arg;
        } else {
            return false;
        }
    }
    if (!options.streams.empty()) return !options.package.empty() && options.engine.empty();
    return !options.engine.empty();
}

// The engine's address: "port@host" as given, or through the run
// directory's autostart segment.
bool findEngine(Options& options)
{
    if (options.engine.find('@') != std::string::npos) {
        options.address = options.engine;
        return true;
    }
    options.run = options.engine;
    sm_connection connection;
    std::memset(&connection, 0, sizeof connection);
    if (spch_query_engine(&connection, options.run.c_str()) != 0) return false;
    options.address = connection.address;
    return options.address.compare(0, 2, "0@") != 0;
}

// ---- One engine process per stream.

// The processor time of a process in seconds (user and system), -1 when
// it cannot be read.
double cpuSeconds(int pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::stringstream read;
    read << stat.rdbuf();
    std::string text = read.str();
    size_t paren = text.rfind(')');
    if (paren == std::string::npos) return -1;
    std::istringstream fields(text.substr(paren + 2));
    std::string field;
    long long user = -1, system = -1;
    // Fields from the state on: utime and stime are the 12th and 13th.
    for (int k = 1; k <= 13 && fields >> field; ++k) {
        if (k == 12) user = std::atoll(field.c_str());
        if (k == 13) system = std::atoll(field.c_str());
    }
    if (user < 0 || system < 0) return -1;
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Starts argv in folder (empty: here) with its output to out (empty: kept),
// pinned to cpus when set: the process id, or -1.
pid_t spawn(const std::vector<std::string>& argv, const std::string& folder, const std::string& out,
            const cpu_set_t* cpus)
{
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid != 0) return pid;
    if (cpus) sched_setaffinity(0, sizeof(cpu_set_t), cpus);
    if (!folder.empty() && chdir(folder.c_str()) != 0) _exit(127);
    if (!out.empty()) {
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) _exit(127);
        dup2(fd, 1);
        dup2(fd, 2);
    }
    execv(args[0], args.data());
    _exit(127);
}

int waitExit(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// A program of this build, by its path from this program's folder: an
// absolute path (the engines run in their trees' folders).
std::string besideSelf(const char* argv0, const std::string& relative)
{
    char resolved[PATH_MAX];
    std::string self = realpath("/proc/self/exe", resolved) ? resolved : argv0;
    size_t slash = self.rfind('/');
    return (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/" + relative;
}

double percentile(std::vector<double> values, double p)
{
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    size_t at = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

struct Stream {
    std::string tree;
    pid_t engine = -1;
    std::string address;
};

// The engine of a run tree, started and found through its autostart
// segment; false when it did not come up within a minute.
bool startEngine(const Options& options, Stream& stream, const cpu_set_t* cpus)
{
    stream.engine = spawn({options.engine_program, "", stream.tree + "/bin/engine.cfg"},
                          stream.tree, stream.tree + "/engine.out", cpus);
    if (stream.engine < 0) return false;
    Options find;
    find.engine = stream.tree + "/rw/temp";
    for (int wait = 0; wait < 600; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!alive(stream.engine)) return false;
        if (findEngine(find)) {
            stream.address = find.address;
            return true;
        }
    }
    return false;
}

// The peer recogniser on the cards recordings of a tree, as many times as a
// stream plays them, in one batch process: its recognition CPU seconds (its
// log's total) and its whole process's, per audio second.
bool runPeer(const Options& options, const std::string& tree, const cpu_set_t* cpus)
{
    const std::string model = options.peer + "/model/en-us";
    const std::string data = options.peer + "/test/data/cards";
    const std::string work = options.work + "/peer";
    mkdir(work.c_str(), 0775);
    {
        std::ofstream control(work + "/peer.ctl");
        for (int r = 0; r < options.repeat; ++r)
            for (const char* name : {"001", "002", "003", "004", "005"})
                control << name << "\n";
    }
    pid_t pid = spawn({"/usr/bin/pocketsphinx_batch",
                       "-hmm",
                       model + "/en-us",
                       "-dict",
                       model + "/cmudict-en-us.dict",
                       "-jsgf",
                       data + "/cards.gram",
                       "-ctl",
                       work + "/peer.ctl",
                       "-cepdir",
                       tree + "/audio",
                       "-cepext",
                       ".wav",
                       "-adcin",
                       "yes",
                       "-adchdr",
                       "44",
                       "-hyp",
                       work + "/peer.hyp",
                       "-logfn",
                       work + "/peer.log"},
                      "", work + "/peer.out", cpus);
    if (pid < 0) return false;
    int status = 0;
    struct rusage usage;
    std::memset(&usage, 0, sizeof usage);
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {}
    double whole = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                   static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    double speech = 0, cpu = 0;
    std::ifstream log(work + "/peer.log");
    for (std::string line; std::getline(log, line);) {
        size_t at = line.find("TOTAL ");
        if (at != std::string::npos && line.find("seconds CPU") != std::string::npos)
            std::sscanf(line.c_str() + at, "TOTAL %lf seconds speech, %lf seconds CPU", &speech,
                        &cpu);
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || speech <= 0) {
        std::fprintf(stderr, "engine_load: the peer recogniser failed (see %s)\n", work.c_str());
        return false;
    }
    std::printf(
        "peer (pocketsphinx_batch, one batch process, same processors): %.1f s of "
        "audio, recognition %.4f CPU s/audio s, whole process %.4f\n",
        speech, cpu / speech, whole / speech);
    return true;
}

int runStreams(const Options& given, const char* argv0)
{
    Options options = given;
    if (options.engine_program.empty()) options.engine_program = besideSelf(argv0, "../asrengine");
    if (options.reco_client.empty()) options.reco_client = besideSelf(argv0, "engine_client");
    std::string make_tree = besideSelf(argv0, "make_run_tree");
    if (options.work.empty()) {
        char pattern[] = "/tmp/engine-load-streams-XXXXXX";
        if (!mkdtemp(pattern)) return 1;
        options.work = pattern;
    } else if (mkdir(options.work.c_str(), 0775) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "engine_load: cannot make %s\n", options.work.c_str());
        return 1;
    }
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    int cores = 0;
    if (!options.cpus.empty()) {
        std::istringstream in(options.cpus);
        for (std::string item; std::getline(in, item, ',');) {
            CPU_SET(std::atoi(item.c_str()), &cpus);
            ++cores;
        }
    } else {
        sched_getaffinity(0, sizeof cpus, &cpus);
        cores = CPU_COUNT(&cpus);
    }
    // The library's matrix products are small: a pool of threads per engine
    // would only spin beside it.
    setenv("OPENBLAS_NUM_THREADS", "1", 1);
    int most = *std::max_element(options.streams.begin(), options.streams.end());
    std::vector<Stream> streams(static_cast<size_t>(most));
    bool ok = true;
    for (int i = 0; i < most && ok; ++i) {
        Stream& stream = streams[static_cast<size_t>(i)];
        stream.tree = options.work + "/s" + std::to_string(i);
        pid_t made = spawn(
            {make_tree, "--out", stream.tree, "--package", options.package, "--autokill", "false"},
            "", options.work + "/make_run_tree.out", nullptr);
        if (made < 0 || waitExit(made) != 0) {
            std::fprintf(stderr, "engine_load: make_run_tree failed for %s\n", stream.tree.c_str());
            ok = false;
            break;
        }
        std::ofstream list(stream.tree + "/audio/load.txt");
        list << "#grammar " << stream.tree << "/grammars/cards.gpk\n";
        for (int r = 0; r < options.repeat; ++r)
            for (const char* name : {"001.wav", "002.wav", "003.wav", "004.wav", "005.wav"})
                list << name << "\n";
        if (!startEngine(options, stream, &cpus)) {
            std::fprintf(stderr, "engine_load: the engine on %s did not start\n",
                         stream.tree.c_str());
            ok = false;
        }
    }
    if (!ok) {
        for (Stream& stream : streams)
            if (stream.engine > 0) {
                kill(stream.engine, SIGTERM);
                waitExit(stream.engine);
            }
        return 1;
    }
    std::printf(
        "streams: one engine process each, pinned to %d processor%s (%s); the cards "
        "recordings %d times a stream at real-time pace\n",
        cores, cores == 1 ? "" : "s", options.cpus.empty() ? "all" : options.cpus.c_str(),
        options.repeat);
    std::printf("%8s %12s %14s %10s %10s %10s %12s\n", "streams", "audio s", "CPU s/audio s",
                "p50 ms", "p99 ms", "max ms", "recognised");
    int best = 0;
    for (int count : options.streams) {
        std::vector<double> before(static_cast<size_t>(count));
        for (int i = 0; i < count; ++i)
            before[static_cast<size_t>(i)] = cpuSeconds(streams[static_cast<size_t>(i)].engine);
        std::vector<pid_t> clients;
        for (int i = 0; i < count; ++i) {
            const Stream& stream = streams[static_cast<size_t>(i)];
            // The streams' packets do not fall due together.
            std::this_thread::sleep_for(std::chrono::microseconds(20000 / count));
            clients.push_back(spawn({options.reco_client, "-p", "realtime", "-w", "120",
                                     stream.address, stream.tree + "/audio/load.txt"},
                                    "", stream.tree + "/client.out", nullptr));
        }
        int failed = 0;
        for (pid_t client : clients)
            if (client < 0 || waitExit(client) != 0) ++failed;
        double cpu = 0, audio = 0;
        std::vector<double> latencies;
        for (int i = 0; i < count; ++i) {
            const Stream& stream = streams[static_cast<size_t>(i)];
            cpu += cpuSeconds(stream.engine) - before[static_cast<size_t>(i)];
            std::ifstream out(stream.tree + "/client.out");
            for (std::string line; std::getline(out, line);) {
                double ms = 0, latency = 0;
                if (std::sscanf(line.c_str(), "  audio %lf ms, latency %lf ms", &ms, &latency) ==
                    2) {
                    audio += ms / 1000;
                    latencies.push_back(latency);
                }
            }
        }
        int expected = count * options.repeat * 5;
        bool all = failed == 0 && static_cast<int>(latencies.size()) == expected;
        double p99 = percentile(latencies, 0.99);
        std::printf(
            "%8d %12.1f %14.4f %10.0f %10.0f %10.0f %12s\n", count, audio,
            audio > 0 ? cpu / audio : 0, percentile(latencies, 0.5), p99,
            latencies.empty() ? 0 : *std::max_element(latencies.begin(), latencies.end()),
            all ? "all"
                : (std::to_string(latencies.size()) + "/" + std::to_string(expected)).c_str());
        std::fflush(stdout);
        if (all && p99 < options.bound_ms) best = std::max(best, count);
    }
    for (Stream& stream : streams)
        if (stream.engine > 0) {
            kill(stream.engine, SIGTERM);
            waitExit(stream.engine);
        }
    std::printf("streams per processor with p99 latency under %d ms: %.1f (%d streams on %d)\n",
                options.bound_ms, static_cast<double>(best) / cores, best, cores);
    if (!options.peer.empty() && !runPeer(options, streams.front().tree, &cpus)) return 1;
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!parseOptions(argc, argv, options)) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    if (!options.streams.empty()) return runStreams(options, argv[0]);
    if (options.reco_client.empty()) {
        std::string self = argv[0];
        size_t slash = self.rfind('/');
        options.reco_client =
            (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) +
            "/engine_client";
    }
    signal(SIGPIPE, SIG_IGN);
    if (!findEngine(options)) {
        std::fprintf(stderr, "engine_load: no engine at %s\n", options.engine.c_str());
        return 1;
    }
    Procfs before = sample(options.server_pid);
    // The engine's process is watched from the start: when it ends, the
    // load stops and every wait for the engine gives up.
    std::atomic<bool> finished(false);
    std::thread watcher;
    if (options.server_pid > 0)
        watcher = std::thread([&options, &finished] {
            while (!finished.load()) {
                if (!alive(options.server_pid)) {
                    engineGone.store(true);
                    stopping.store(true);
                    std::lock_guard<std::mutex> lock(printing);
                    std::fprintf(stderr, "engine_load: the engine (process %d) ended\n",
                                 options.server_pid);
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });

    WellBehaved well;
    Recognising reco;
    std::vector<Hostile> hostile;
    std::thread wellThread(runWellBehaved, std::cref(options), std::ref(well));
    // The well-behaved clients attach before anything else runs.
    for (int wait = 0; wait < 6000 && !well.ready.load() && !engineGone.load(); ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Clients beyond the others up to the capacity are attached, the next
    // refused and its socket closed.
    int filled = 0;
    bool refused = false, refusal_closed = false;
    if (options.capacity > 0) {
        std::vector<Attached> fillers;
        for (int k = 0; k <= options.capacity && !engineGone.load(); ++k) {
            Attached a = attach(options, 0x3000 + k);
            if (a.refused || a.socket < 0) {
                refused = a.refused;
                refusal_closed = a.socket < 0 || closedByEngine(a.socket, 2000);
                if (a.socket >= 0) close(a.socket);
                break;
            }
            fillers.push_back(a);
        }
        filled = static_cast<int>(fillers.size());
        for (size_t k = 0; k < fillers.size(); ++k)
            detach(fillers[k].socket, 0x3000 + static_cast<int32_t>(k), fillers[k].handle);
    }
    std::thread recoThread;
    if (!options.reco_list.empty())
        recoThread = std::thread(runRecognising, std::cref(options), std::ref(reco));
    std::vector<std::thread> peers;
    std::vector<std::atomic<int>> dropped(options.hostile.size());
    // A client attaching while a slowloris peer is pending waits for the
    // engine's first-message bound at most.
    double pending_attach_ms = -1;
    std::thread pendingThread;
    bool slowloris =
        std::any_of(options.hostile.begin(), options.hostile.end(),
                    [](const std::pair<std::string, int>& h) { return h.first == "slowloris"; });
    int number = 0;
    for (size_t k = 0; k < options.hostile.size(); ++k) {
        Hostile h;
        h.kind = options.hostile[k].first;
        h.started = options.hostile[k].second;
        hostile.push_back(h);
        for (int i = 0; i < h.started; ++i) {
            int n = number++;
            hostile.back().peers.push_back(peerLabel(h.kind, n));
            // Slowloris peers connect first: the others, and the client
            // timed beside them, find one pending.
            bool after = slowloris && options.hostile[k].first != "slowloris";
            peers.emplace_back([&options, &dropped, k, n, after] {
                if (after) std::this_thread::sleep_for(std::chrono::seconds(1));
                if (runPeer(options, options.hostile[k].first, n)) ++dropped[k];
            });
        }
    }
    if (slowloris)
        pendingThread = std::thread([&options, &pending_attach_ms] {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            long long begun = nowUs();
            Attached a = attach(options, 0x3800, 30000);
            if (a.socket < 0) return;
            if (!a.refused) pending_attach_ms = static_cast<double>(nowUs() - begun) / 1000.0;
            detach(a.socket, 0x3800, a.handle);
        });
    // The load runs its time unless the engine ends.
    Procfs half;
    long long start = nowUs();
    for (bool sampled = false; !engineGone.load();) {
        double elapsed = static_cast<double>(nowUs() - start) / 1e6;
        if (elapsed >= options.seconds) break;
        if (!sampled && elapsed >= options.seconds / 2) {
            half = sample(options.server_pid);
            sampled = true;
        }
        double next = sampled ? options.seconds : options.seconds / 2;
        std::this_thread::sleep_for(
            std::chrono::duration<double>(std::max(0.001, std::min(0.1, next - elapsed))));
    }
    stopping.store(true);
    wellThread.join();
    if (recoThread.joinable()) recoThread.join();
    for (std::thread& peer : peers)
        peer.join();
    if (pendingThread.joinable()) pendingThread.join();
    for (size_t k = 0; k < hostile.size(); ++k)
        hostile[k].dropped = dropped[k].load();
    // The engine settles: the descriptors of the last clients closed.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Procfs after = sample(options.server_pid);
    finished.store(true);
    if (watcher.joinable()) watcher.join();
    bool engine_ended = engineGone.load() || (options.server_pid > 0 && !alive(options.server_pid));

    bool ok = true;
    std::printf(
        "well-behaved: %d attached (%d failed), %lld requests, %lld answered, %lld lost, "
        "%lld wrong\n",
        well.attached, well.failed_attach, well.sent, well.answered, well.lost, well.wrong);
    std::printf("  latency p50 %.3f ms, p99 %.3f ms, max %.3f ms; %.0f requests/s\n",
                well.latency.at(0.5), well.latency.at(0.99), well.latency.at(1.0),
                well.seconds > 0 ? static_cast<double>(well.answered) / well.seconds : 0.0);
    if (well.attached != options.clients || well.lost || well.wrong || well.answered != well.sent)
        ok = false;
    if (options.capacity > 0) {
        int most = well.attached + filled;
        std::printf("capacity: %d clients attached at once, the next %s%s\n", most,
                    refused ? "refused" : "NOT refused",
                    refused ? (refusal_closed ? " and closed" : " but NOT closed") : "");
        if (most != options.capacity || !refused || !refusal_closed) ok = false;
    }
    if (!options.reco_list.empty()) {
        std::printf("recognising: %d runs (%d failed), %d recordings, %d recognised exactly",
                    reco.runs, reco.failed, reco.recordings, reco.exact);
        if (!reco.latency.us.empty())
            std::printf("; latency from the audio's end p50 %.0f ms, max %.0f ms",
                        reco.latency.at(0.5), reco.latency.at(1.0));
        std::printf("\n");
        if (options.kill_reco) {
            std::printf("  killed with the microphone on: %d; the next run %s in %.0f ms\n",
                        reco.killed, reco.after_kill_ok == 1 ? "recognised" : "FAILED",
                        reco.after_kill_ms);
            if (reco.killed != 1 || reco.after_kill_ok != 1) ok = false;
        }
        if (reco.failed || reco.runs == 0 || reco.exact != reco.recordings) ok = false;
        if (!reco.last_failure.empty())
            std::fprintf(stderr, "engine_load: a recognising run failed:\n%s\n",
                         reco.last_failure.c_str());
    }
    if (slowloris) {
        std::printf("attach beside a pending slowloris peer: %.0f ms (bound %d ms + 1 s)\n",
                    pending_attach_ms, options.first_message_ms);
        if (pending_attach_ms < 0 || pending_attach_ms > options.first_message_ms + 1000)
            ok = false;
    }
    for (const Hostile& h : hostile) {
        std::printf("hostile %s: %d started, %d dropped by the engine\n", h.kind.c_str(), h.started,
                    h.dropped);
        std::printf("  peers:");
        for (const std::string& peer : h.peers)
            std::printf(" %s", peer.c_str());
        std::printf("\n");
        if (h.dropped != h.started) ok = false;
    }
    if (options.server_pid > 0)
        std::printf(
            "engine: resident %ld KiB at the start, %ld at half time, %ld at the end; "
            "descriptors %d, %d, %d\n",
            before.rss_kib, half.rss_kib, after.rss_kib, before.fds, half.fds, after.fds);
    if (engine_ended) {
        std::printf("engine: ENDED during the run\n");
        ok = false;
    }
    std::printf("%s\n", ok ? "all checks held" : "CHECKS FAILED");
    return ok ? 0 : 1;
}
