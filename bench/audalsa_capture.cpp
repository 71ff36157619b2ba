// Our microphone library's cost: per 20 ms chunk (a descriptor wait and one
// AudioGetPCM of one chunk) over a capture device of the sound interface's
// own plugins (a "file" device reading a recording over "null"), with the
// allocations per read; and the CPU of one second of real-time capture from
// a device polled on two descriptors (support/alsa_clock_device.cpp, through
// the library's poll relay and its helper thread).  The devices are defined
// in a scratch home's .asoundrc.  Skipped where audalsa.so is not built.
#include <dirent.h>
#include <dlfcn.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "alloc_counter.h"
#include "audio_library.h"

namespace {

// The library with the scratch home's devices, loaded once; null where it
// is not built.
void* library()
{
    static void* handle = [] {
        std::string path = std::string(KADO_AUDIO_LIBRARY_DIR) + "/audalsa.so";
        void* loaded = dlopen(path.c_str(), RTLD_NOW);
        if (!loaded) return loaded;
        std::string home = "/tmp/kado-bench-audalsa-" + std::to_string(getpid());
        mkdir(home.c_str(), 0700);
        std::vector<int16_t> recording(160000, 100);
        FILE* file = std::fopen((home + "/mic.raw").c_str(), "wb");
        std::fwrite(recording.data(), 2, recording.size(), file);
        std::fclose(file);
        file = std::fopen((home + "/.asoundrc").c_str(), "w");
        std::fprintf(file,
                     "pcm.kado_mic { type file slave.pcm \"null\" file \"/dev/null\" "
                     "infile \"%s/mic.raw\" format \"raw\" }\n"
                     "pcm_type.kado_clock { lib \"%s/libasound_module_pcm_kado_clock.so\" }\n"
                     "pcm.kado_two { type kado_clock infile \"%s/mic.raw\" }\n"
                     "pcm.kado_one { type kado_clock infile \"%s/mic.raw\" descriptors 1 }\n",
                     home.c_str(), KADO_AUDIO_LIBRARY_DIR, home.c_str(), home.c_str());
        std::fclose(file);
        setenv("HOME", home.c_str(), 1);
        // The sound interface reads the configuration at the library's
        // first call: the files may go once it has.
        auto create = reinterpret_cast<AudioCreate_t>(dlsym(loaded, "AudioCreate"));
        auto query = reinterpret_cast<AudioIntOut_t>(dlsym(loaded, "AudioQueryDevices"));
        create("/nonexistent/bin", nullptr, 0, "audalsa.so");
        int count = 0;
        query(&count);
        static std::string made = home;
        std::atexit([] {
            std::remove((made + "/mic.raw").c_str());
            std::remove((made + "/.asoundrc").c_str());
            rmdir(made.c_str());
        });
        return loaded;
    }();
    return handle;
}

void BM_CaptureChunk(benchmark::State& state)
{
    void* handle = library();
    if (!handle) {
        state.SkipWithError("audalsa.so is not built");
        return;
    }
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
}
BENCHMARK(BM_CaptureChunk)->Unit(benchmark::kMicrosecond);

double threadSeconds()
{
    timespec time;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &time);
    return time.tv_sec + time.tv_nsec / 1e9;
}

std::set<long> tasks()
{
    std::set<long> ids;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.') ids.insert(std::atol(entry->d_name));
        closedir(dir);
    }
    return ids;
}

// CPU seconds a thread of this process has run, from the scheduler's count.
double taskSeconds(long id)
{
    FILE* file = std::fopen(("/proc/self/task/" + std::to_string(id) + "/schedstat").c_str(), "r");
    if (!file) return 0;
    unsigned long long ns = 0;
    if (std::fscanf(file, "%llu", &ns) != 1) ns = 0;
    std::fclose(file);
    return ns / 1e9;
}

// One second of capture in real time from the device on two descriptors
// (through the relay) or on one (its own descriptor): the loop waits on the
// descriptor handed back as the server's select loop does and reads what it
// announces.  The CPU is that of the reading thread and
// of the relay's helper (not the process's: the numeric library's idle
// workers spin at times).
void realTimeSecond(benchmark::State& state, const char* options)
{
    void* handle = library();
    if (!handle) {
        state.SkipWithError("audalsa.so is not built");
        return;
    }
    auto create = reinterpret_cast<AudioCreate_t>(dlsym(handle, "AudioCreate"));
    auto connect = reinterpret_cast<AudioConnect_t>(dlsym(handle, "AudioConnect"));
    auto start = reinterpret_cast<AudioStartRecording_t>(dlsym(handle, "AudioStartRecording"));
    auto get = reinterpret_cast<AudioGetPCM_t>(dlsym(handle, "AudioGetPCM"));
    auto stop = reinterpret_cast<AudioVoid_t>(dlsym(handle, "AudioStopRecording"));
    auto destroy = reinterpret_cast<AudioVoid_t>(dlsym(handle, "AudioDestroy"));
    create("/nonexistent/bin", nullptr, 0, "audalsa.so");
    int watchdog = 0, packet = 0, order = 0, r1 = 0, r2 = 0;
    if (connect(options, "client_name", &watchdog, 8000, 0, &packet, &order, &r1, &r2) != 0) {
        state.SkipWithError("the test device could not be connected");
        return;
    }
    std::vector<char> buffer(static_cast<size_t>(packet) * 4);
    double cpu = 0, helper = 0;
    long reads = 0, allocations = 0;
    for (auto _ : state) {
        double begin = threadSeconds();
        std::set<long> before_start = tasks();
        unsigned time = 0;
        int fd = -1;
        if (start(&time, &fd) != 0 || fd < 0) {
            state.SkipWithError("no recording with a descriptor");
            return;
        }
        std::vector<long> helpers;
        for (long id : tasks())
            if (!before_start.count(id)) helpers.push_back(id);
        long before = kado_bench::allocations();
        int left = 8000 * 2;  // one second of samples
        while (left > 0) {
            pollfd wait = {fd, POLLIN, 0};
            if (poll(&wait, 1, 1000) != 1) {
                state.SkipWithError("the descriptor never became readable");
                return;
            }
            int bytes = 0, flags = 0;
            if (get(buffer.data(), static_cast<int>(buffer.size()), &bytes, &flags) != 0) {
                state.SkipWithError("a read failed");
                return;
            }
            left -= bytes;
            ++reads;
        }
        allocations += kado_bench::allocations() - before;
        for (long id : helpers)
            helper += taskSeconds(id);
        stop();
        cpu += threadSeconds() - begin;
    }
    state.counters["cpu_ms_per_audio_second"] =
        benchmark::Counter((cpu + helper) * 1000.0 / state.iterations());
    state.counters["helper_ms_per_audio_second"] =
        benchmark::Counter(helper * 1000.0 / state.iterations());
    state.counters["reads_per_audio_second"] =
        benchmark::Counter(static_cast<double>(reads) / state.iterations());
    state.counters["allocs_per_read"] =
        benchmark::Counter(static_cast<double>(allocations) / (reads ? reads : 1));
    destroy();
}
void BM_RealTimeSecondTwoDescriptors(benchmark::State& state)
{
    realTimeSecond(state, "device=kado_two,chunk_ms=20");
}
void BM_RealTimeSecondOneDescriptor(benchmark::State& state)
{
    realTimeSecond(state, "device=kado_one,chunk_ms=20");
}
BENCHMARK(BM_RealTimeSecondTwoDescriptors)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK(BM_RealTimeSecondOneDescriptor)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace
