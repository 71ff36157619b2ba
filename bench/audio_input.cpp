// The audio controller's hot path: the server's overhead per 20 ms packet
// (one read from the fault library, the checks, the timing charges; the
// tests' scripted bridge takes the samples, so no engine's work is charged
// and the microphone comes on without one), a 60 s file of our audio library in fast pace
// (seconds of audio per second), and the CPU a real-pace recording costs with the library's
// descriptor against polling without one.
#include <ftw.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include "alloc_counter.h"
#include "audio_files.h"
#include "dec.h"
#include "kadolx_engine_wrapper.h"
#include "logfile.h"
#include "pap_direct.h"
#include "session.h"
#include "sysvars.h"
#include "wsi.h"

namespace {

int removeEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

// The scratch folder, removed when the program ends.
std::string scratchRoot;

// A scratch folder with the audio root, the fault library's script and a
// 60 s and a 1 s file at 8000 Hz (the rate without an engine).
const std::string& scratch()
{
    static const std::string made = [] {
        LoggerP->level = 0;
        const char* base = std::getenv("TMPDIR");
        std::string root = std::string(base && *base ? base : "/tmp") + "/kado-bench-audio-" +
                           std::to_string(getpid());
        mkdir(root.c_str(), 0700);
        scratchRoot = root;
        std::atexit([] { nftw(scratchRoot.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS); });
        mkdir((root + "/audio").c_str(), 0700);
        auto put = [](const std::string& path, const std::string& bytes) {
            FILE* file = std::fopen(path.c_str(), "wb");
            std::fwrite(bytes.data(), 1, bytes.size(), file);
            std::fclose(file);
        };
        put(root + "/audio/long.wav",
            kado_test::wav_image(kado_test::tone_bytes(60.0, 8000), 8000));
        put(root + "/audio/second.wav",
            kado_test::wav_image(kado_test::tone_bytes(1.0, 8000), 8000));
        put(root + "/reads", "0 320 0\n");
        setenv("KADO_AUDIO_ROOT", (root + "/audio").c_str(), 1);
        unsetenv("KADO_AUDIO_FAULT_LOG");
        sysvset(SPCH_BIN, KADO_AUDIO_LIBRARY_DIR);
        sysvset(SPCH_PCMFMT, "");
        static Dc_Times times;
        times.dc_times(1, 0);
        dc_timP = &times;
        // The scripted bridge with its defaults: the microphone comes on
        // and every packet is taken.
        static KadoLxEngineWrapper bridge;
        kadolxEngineWrapper = &bridge;
        return root;
    }();
    return made;
}

// A controller with its session open over the audio string.
struct Rig {
    explicit Rig(const std::string& audio) : text(audio)
    {
        scratch();
        session.audio = &text[0];
        sessionState = &session;
        PAP_Dir = &controller;
        double factor = 0;
        rc = controller.Open_Session("1~a1~0", &factor);
        ok = rc == 0;
    }
    ~Rig()
    {
        controller.Close_Session();
        PAP_Dir = nullptr;
        session.audio = nullptr;
        sessionState = nullptr;
    }
    bool start()
    {
        unsigned time = 0;
        return controller.Start_Processing("1~a1~0", nullptr, nullptr, nullptr, 0, 1, &time) == 0;
    }
    std::string text;
    Session session;
    PAP_Direct controller;
    bool ok = false;
    int rc = -1;
};

void BM_PacketOverhead(benchmark::State& state)
{
    Rig rig("pcm;audfault.so;;packet=320,fd=none,loop=1,script=" + scratch() + "/reads");
    if (!rig.ok || !rig.start()) {
        state.SkipWithError(("no audio session: " + std::to_string(rig.rc)).c_str());
        return;
    }
    long before = kado_bench::allocations();
    for (auto _ : state) {
        rig.controller.Process_Audio();
        rig.controller.Process_Errors();
    }
    long after = kado_bench::allocations();
    state.counters["allocs_per_packet"] =
        benchmark::Counter(static_cast<double>(after - before) / state.iterations());
    rig.controller.Stop_Processing();
}
BENCHMARK(BM_PacketOverhead)->Unit(benchmark::kMicrosecond);

void BM_FastPaceFile60s(benchmark::State& state)
{
    Rig rig("pcm;audlinux.so;;file=long.wav,pace=fast");
    if (!rig.ok) {
        state.SkipWithError("no audio session");
        return;
    }
    PapState& s = pap_state(rig.controller);
    for (auto _ : state) {
        if (!rig.start()) {
            state.SkipWithError("no recording");
            return;
        }
        while (s.end_state == 0) {
            rig.controller.Process_Audio();
            rig.controller.Process_Errors();
        }
        rig.controller.Stop_Processing();
    }
    state.counters["audio_seconds_per_second"] =
        benchmark::Counter(60.0 * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FastPaceFile60s)->Unit(benchmark::kMillisecond)->UseRealTime();

double cpuSeconds()
{
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// One second of audio in real pace; the loop waits on the descriptor as the
// select loop does, or without one polls every 5 ms.
void realPace(benchmark::State& state, bool descriptor)
{
    Rig rig(std::string("pcm;audlinux.so;;file=second.wav") + (descriptor ? "" : ",fd=0"));
    if (!rig.ok) {
        state.SkipWithError("no audio session");
        return;
    }
    PapState& s = pap_state(rig.controller);
    double cpu = 0;
    for (auto _ : state) {
        double begin = cpuSeconds();
        if (!rig.start()) {
            state.SkipWithError("no recording");
            return;
        }
        while (s.end_state == 0) {
            if (wsi_parms.audio_fd >= 0) {
                pollfd entry = {wsi_parms.audio_fd, POLLIN, 0};
                poll(&entry, 1, 1000);
            } else {
                poll(nullptr, 0, 5);
            }
            rig.controller.Process_Audio();
            rig.controller.Process_Errors();
        }
        rig.controller.Stop_Processing();
        cpu += cpuSeconds() - begin;
    }
    state.counters["cpu_ms_per_audio_second"] =
        benchmark::Counter(cpu * 1000.0 / state.iterations());
}

void BM_RealPaceWithDescriptor(benchmark::State& state) { realPace(state, true); }
void BM_RealPacePolling(benchmark::State& state) { realPace(state, false); }
BENCHMARK(BM_RealPaceWithDescriptor)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_RealPacePolling)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
