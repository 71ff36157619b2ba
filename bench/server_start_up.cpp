// The engine's start-up and its time accounting:
// - BM_DcTimeCharge: one Dc_Times::dc_timechrg (it runs twice per audio
//   packet), alternating two categories;
// - BM_StartToFirstAttach: from starting the engine program (server_main,
//   over the scripted bridge) on a fresh run directory to the reply of the
//   first accepted attach, in milliseconds (counter "ms").
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ftw.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "child_output.h"
#include "dec.h"
#include "engine_main.h"
#include "engine_main_process.h"
#include "smlayout.h"
#include "smmsg.h"
#include "spchsock.h"

namespace {

// Measures two unrelated costs: one accounting call inside this process, and the whole path from
// launching the engine as a child process to its first reply on a socket. Each start has a scratch
// tree of its own with a log configuration and a run directory. The parent then polls the run
// directory's autostart segment until a port appears, connects to that port and exchanges one
// message. The order matters, because there is no port to connect to until the engine has
// published it. The child is stopped before its directory goes away.
void BM_DcTimeCharge(benchmark::State& state)
{
    Dc_Times times;
    times.slot_count = 1;
    times.dc_times(1, 0);
    int i = 0;
    for (auto _ : state) {
        // The counter is raised before the test, so the first charge goes to KadoEngine, the
        // second to GetPCM, and so on in turn.
        times.dc_timechrg((++i & 1) ? KadoEngine : GetPCM, 1, 0);
        benchmark::DoNotOptimize(times.slots[0].current);
    }
}
BENCHMARK(BM_DcTimeCharge);

// A scratch directory, removed with what it holds.
class Scratch {
public:
    Scratch()
    {
        // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
        // pointer to a literal. If it fails, path_ stays empty and the destructor removes nothing.
        char name[] = "/tmp/kado-bench-start-XXXXXX";
        if (mkdtemp(name)) path_ = name;
    }
    ~Scratch()
    {
        if (path_.empty()) return;
        // FTW_DEPTH visits the contents before their directory, which remove() needs because it
        // deletes only empty directories. FTW_PHYS keeps the walk from following symbolic links
        // out of the tree.
        nftw(
            path_.c_str(),
            [](const char* path, const struct stat*, int, struct FTW*) { return remove(path); }, 16,
            FTW_DEPTH | FTW_PHYS);
    }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// The port the engine publishes in its autostart segment, or -1.
int published_port(const std::string& run, int wait_ms)
{
    std::string file = run + "/.autostart_seg";
    long long deadline = kado_test::monotonic_ms() + wait_ms;
    while (kado_test::monotonic_ms() < deadline) {
        // With size 0 and no creation flag, shmget can only find a segment that the engine has
        // already made. A missing file or segment just means another round.
        int id = access(file.c_str(), F_OK) == 0 ? shmget(autostart_key(file.c_str()), 0, 0) : -1;
        if (id >= 0) {
            void* at = shmat(id, nullptr, SHM_RDONLY);
            // shmat reports failure as the address -1, not as a null pointer.
            if (at != reinterpret_cast<void*>(-1)) {
                int32_t port = 0;
                // The port is the first four bytes of the segment. It is copied out before the
                // detach, and a value that is not positive counts as not yet published, so polling
                // goes on.
                std::memcpy(&port, at, sizeof(port));
                shmdt(at);
                if (port > 0) return port;
            }
        }
        // This pause bounds the polling delay that gets into the measured start time, so a longer
        // one would coarsen the result.
        usleep(500);
    }
    return -1;
}

// Sends SM_CLIENT and waits for the reply; whether one came.
bool attach(int port)
{
    int socket = spch_socket_connect((std::to_string(port) + "@localhost").c_str());
    if (socket < 0) return false;
    std::string texts[] = {"benchhost", "bench", "10.0", ""};
    // Runs parallel to texts: entry i is the body field that receives the offset of text i.
    int fields[] = {SmClient::HOST, SmClient::APP, SmClient::API, SmClient::SPCH_RUN};
    int size = 0;
    for (const std::string& text : texts)
        size += static_cast<int>(text.size()) + 1;
    _SPCH_MSG* message = make_spch_msg_with_data_area(size);
    char* base = reinterpret_cast<char*>(message);
    int used = 0;
    // Packs the strings one after another with their terminators, so the four start at 0, 10, 16
    // and 21 within the data area. The fields hold offsets from the start of the message, hence
    // the added SPCH_MSG_DATA_START.
    for (int i = 0; i < 4; ++i) {
        std::memcpy(base + SPCH_MSG_DATA_START + used, texts[i].c_str(), texts[i].size() + 1);
        spch_set_body_int32(message, fields[i], SPCH_MSG_DATA_START + used);
        used += static_cast<int>(texts[i].size()) + 1;
    }
    spch_set_body_int32(message, SmClient::SERVICES, 1);
    build_spch_msg_hdr(message, nullptr, SM_CLIENT, SPCH_MSG_DATA_START + used, 1);
    message->appid = 0x77;
    bool sent =
        send(socket, base, static_cast<size_t>(message->length), MSG_NOSIGNAL) == message->length;
    spch_free_msg(message);
    _SPCH_MSG* reply = nullptr;
    struct pollfd entry = {socket, POLLIN, 0};
    // The order of the tests matters: the read is tried only after poll has seen the socket ready
    // within ten seconds, so a silent engine cannot block the benchmark.
    bool ok =
        sent && poll(&entry, 1, 10000) == 1 && spch_socket_read(socket, &reply, 0) == 0 && reply;
    if (reply) spch_free_msg(reply);
    close(socket);
    return ok;
}

void BM_StartToFirstAttach(benchmark::State& state)
{
    double total_ms = 0;
    int runs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Declared before the engine, so on each way out of the iteration, the early break
        // included, the engine object is destroyed first and the directory after it.
        Scratch dir;
        std::string bin = dir.file("bin");
        mkdir(bin.c_str(), 0775);
        std::ofstream(bin + "/asrengine_log.properties") << "file = toolkit.out\n";
        std::string run = dir.file("run");
        state.ResumeTiming();
        long long start = kado_test::monotonic_ms();
        kado_test::EngineMainProcess engine(dir.path(), {run},
                                            {"SPCH_BIN=" + bin, "SPCH_RUN=" + run});
        int port = published_port(run, 10000);
        if (port <= 0 || !attach(port)) {
            state.SkipWithError("the engine did not start");
            break;
        }
        // Only completed starts are added, and the stop below comes after this reading, so
        // shutdown time does not enter the "ms" counter.
        total_ms += static_cast<double>(kado_test::monotonic_ms() - start);
        ++runs;
        state.PauseTiming();
        kill(engine.pid(), SIGTERM);
        engine.wait(10000);
        state.ResumeTiming();
    }
    if (runs) state.counters["ms"] = total_ms / runs;
}
// The count is fixed because each iteration launches a whole process; otherwise the library would
// choose the number of starts itself.
BENCHMARK(BM_StartToFirstAttach)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
