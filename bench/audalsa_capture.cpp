// Our microphone library's cost per 20 ms chunk: a descriptor wait and one
// AudioGetPCM of one chunk, over a capture device of the sound interface's
// own plugins (a "file" device reading a recording over "null", defined in a
// scratch home's .asoundrc), with the allocations per read.  The share of a
// core that real-time capture takes is the time per read × 50 reads a
// second.  Skipped where audalsa.so is not built.
#include <dlfcn.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "alloc_counter.h"
#include "audio_library.h"

namespace {

void BM_CaptureChunk(benchmark::State& state)
{
    std::string path = std::string(KADO_AUDIO_LIBRARY_DIR) + "/audalsa.so";
    void* handle = dlopen(path.c_str(), RTLD_NOW);
    if (!handle) {
        state.SkipWithError("audalsa.so is not built");
        return;
    }
    std::string home = "/tmp/kado-bench-audalsa-" + std::to_string(getpid());
    mkdir(home.c_str(), 0700);
    std::vector<int16_t> recording(160000, 100);
    FILE* file = std::fopen((home + "/mic.raw").c_str(), "wb");
    std::fwrite(recording.data(), 2, recording.size(), file);
    std::fclose(file);
    file = std::fopen((home + "/.asoundrc").c_str(), "w");
    std::fprintf(file,
                 "pcm.kado_mic { type file slave.pcm \"null\" file \"/dev/null\" "
                 "infile \"%s/mic.raw\" format \"raw\" }\n",
                 home.c_str());
    std::fclose(file);
    setenv("HOME", home.c_str(), 1);

    auto create = reinterpret_cast<AudioCreate_t>(dlsym(handle, "AudioCreate"));
    auto connect = reinterpret_cast<AudioConnect_t>(dlsym(handle, "AudioConnect"));
    auto start = reinterpret_cast<AudioStartRecording_t>(dlsym(handle, "AudioStartRecording"));
    auto get = reinterpret_cast<AudioGetPCM_t>(dlsym(handle, "AudioGetPCM"));
    auto stop = reinterpret_cast<AudioVoid_t>(dlsym(handle, "AudioStopRecording"));
    auto destroy = reinterpret_cast<AudioVoid_t>(dlsym(handle, "AudioDestroy"));
    create("/nonexistent/bin", nullptr, 0, "audalsa.so");
    int watchdog = 0, packet = 0, order = 0, r1 = 0, r2 = 0;
    if (connect("device=kado_mic,chunk_ms=20", "client_name", &watchdog, 8000, 0, &packet, &order,
                &r1, &r2) != 0) {
        state.SkipWithError("the test device could not be connected");
        return;
    }
    unsigned time = 0;
    int fd = -1;
    start(&time, &fd);
    std::vector<char> buffer(static_cast<size_t>(packet));
    long before = kado_bench::allocations();
    for (auto _ : state) {
        if (fd >= 0) {
            pollfd wait = {fd, POLLIN, 0};
            poll(&wait, 1, 100);
        }
        int bytes = 0, flags = 0;
        get(buffer.data(), packet, &bytes, &flags);
        benchmark::DoNotOptimize(bytes);
    }
    long after = kado_bench::allocations();
    state.counters["allocs_per_read"] =
        benchmark::Counter(static_cast<double>(after - before) / state.iterations());
    stop();
    destroy();
    std::remove((home + "/mic.raw").c_str());
    std::remove((home + "/.asoundrc").c_str());
    rmdir(home.c_str());
}
BENCHMARK(BM_CaptureChunk)->Unit(benchmark::kMicrosecond);

}  // namespace
