// Arbitrary option texts (the fourth field of the audio string, which the
// client sends) through the microphone library's AudioConnect, with a test
// capture devices (a "file" device reading a recording over "null", and one
// paced in real time on two descriptors, tests/support/alsa_clock_device.cpp)
// defined in a scratch home: connected with a packet size the server accepts
// and no byte order, or refused with 10; nothing is read past the text's
// end.  A connected source starts a recording and reads it once; once
// disconnected, no descriptor of the recording is left open.  Does nothing
// where audalsa.so is not built.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "audio_library.h"

namespace {

void check(bool condition)
{
    if (!condition) __builtin_trap();
}

struct Library {
    AudioCreate_t create = nullptr;
    AudioConnect_t connect = nullptr;
    AudioStartRecording_t start = nullptr;
    AudioGetPCM_t get = nullptr;
    AudioVoid_t stop = nullptr;
    AudioVoid_t disconnect = nullptr;
    AudioQuerySource_t query_source = nullptr;
};

std::string& scratchHome()
{
    static std::string home;
    return home;
}

void removeScratchHome()
{
    const std::string& home = scratchHome();
    std::remove((home + "/mic.raw").c_str());
    std::remove((home + "/.asoundrc").c_str());
    rmdir(home.c_str());
}

const Library* setUp()
{
    static Library library;
    static bool loaded = [] {
        void* handle =
            dlopen((std::string(KADO_AUDIO_LIBRARY_DIR) + "/audalsa.so").c_str(), RTLD_NOW);
        if (!handle) return false;
        const char* base = std::getenv("TMPDIR");
        std::string home = std::string(base && *base ? base : "/tmp") + "/kado-fuzz-audalsa-" +
                           std::to_string(getpid());
        mkdir(home.c_str(), 0700);
        scratchHome() = home;
        std::atexit(removeScratchHome);
        FILE* file = std::fopen((home + "/mic.raw").c_str(), "wb");
        if (!file) return false;
        std::vector<int16_t> samples(8000, 7);
        std::fwrite(samples.data(), 2, samples.size(), file);
        std::fclose(file);
        file = std::fopen((home + "/.asoundrc").c_str(), "w");
        if (!file) return false;
        std::fprintf(file,
                     "pcm.kado_mic { type file slave.pcm \"null\" file \"/dev/null\" "
                     "infile \"%s/mic.raw\" format \"raw\" }\n"
                     "pcm_type.kado_clock { lib \"%s/libasound_module_pcm_kado_clock.so\" }\n"
                     "pcm.kado_two { type kado_clock infile \"%s/mic.raw\" }\n",
                     home.c_str(), KADO_AUDIO_LIBRARY_DIR, home.c_str());
        std::fclose(file);
        setenv("HOME", home.c_str(), 1);
        library.create = reinterpret_cast<AudioCreate_t>(dlsym(handle, "AudioCreate"));
        library.connect = reinterpret_cast<AudioConnect_t>(dlsym(handle, "AudioConnect"));
        library.start =
            reinterpret_cast<AudioStartRecording_t>(dlsym(handle, "AudioStartRecording"));
        library.get = reinterpret_cast<AudioGetPCM_t>(dlsym(handle, "AudioGetPCM"));
        library.stop = reinterpret_cast<AudioVoid_t>(dlsym(handle, "AudioStopRecording"));
        library.disconnect = reinterpret_cast<AudioVoid_t>(dlsym(handle, "AudioDisconnect"));
        library.query_source =
            reinterpret_cast<AudioQuerySource_t>(dlsym(handle, "AudioQuerySource"));
        return library.create && library.connect && library.start && library.get && library.stop &&
               library.disconnect && library.query_source;
    }();
    return loaded ? &library : nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const Library* lib = setUp();
    if (!lib) return 0;
    // An exact-size copy, terminated, so that a read past the end shows.
    std::vector<char> text(data, data + size);
    text.push_back('\0');
    lib->create("/nonexistent/bin", nullptr, 0, "audalsa.so");
    int fd = -2;
    int watchdog = -1, packet = -1, order = -1, r1 = -1, r2 = -1;
    int rate = 8000 + 8000 * static_cast<int>(size & 1);
    int rc =
        lib->connect(text.data(), "client_name", &watchdog, rate, 0, &packet, &order, &r1, &r2);
    check(rc == 0 || rc == AUDIO_RC_BAD_AUDIO);
    if (rc == 0) {
        check(packet > 0 && packet <= 30000 && packet % 2 == 0);
        check(order == 0);
        check(watchdog == 0 || watchdog == 1);
        short length = 0;
        char source[AUDIO_SOURCE_TEXT_SIZE];
        check(lib->query_source(&length, source) == 0);
        check(std::string(source).compare(0, 7, "device=") == 0);
        unsigned start = 1;
        int started = lib->start(&start, &fd);
        check(started == 0 || started == AUDIO_RC_BAD_AUDIO);
        if (started == 0) {
            std::vector<char> buffer(4000);
            int bytes = -1, flags = -1;
            int got = lib->get(buffer.data(), 4000, &bytes, &flags);
            check(got == 0 || got == AUDIO_RC_BAD_AUDIO);
            check(bytes >= 0 && bytes <= 4000 && bytes % packet == 0);
        }
        lib->stop();
    }
    lib->disconnect();
    check(fd < 0 || fcntl(fd, F_GETFD) == -1);
    return 0;
}
