// Arbitrary option texts (the fourth field of the audio string, which the
// client sends) through our audio library's AudioConnect: connected, with a
// packet size the server accepts and no byte order, or refused with 10;
// whatever file or playlist a text names, nothing outside the audio root is
// read.  A connected source also starts a recording and reads it once.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "audio_library.h"
#include "audio_root.h"

namespace {

void check(bool condition)
{
    if (!condition) __builtin_trap();
}

void setUp()
{
    static const std::string root = kado_fuzz::make_audio_root("audio");
    (void)root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    setUp();
    std::string text(reinterpret_cast<const char*>(data), size);
    AudioCreate("/nonexistent/bin", nullptr, 0, "audlinux.so");
    int watchdog = -1, packet = -1, order = -1, r1 = -1, r2 = -1;
    int rate = 8000 + 8000 * static_cast<int>(size & 1);
    int rc =
        AudioConnect(text.c_str(), "client_name", &watchdog, rate, 0, &packet, &order, &r1, &r2);
    check(rc == 0 || rc == AUDIO_RC_BAD_AUDIO);
    if (rc == 0) {
        check(packet > 0 && packet <= 30000 && packet % 2 == 0);
        check(order == 0);
        check(watchdog == 0 || watchdog == 1);
        unsigned start = 1;
        int fd = -2;
        int started = AudioStartRecording(&start, &fd);
        check(started == 0 || started == AUDIO_RC_BAD_AUDIO);
        if (started == 0) {
            std::vector<char> buffer(1000);
            int bytes = -1, flags = -1;
            check(AudioGetPCM(buffer.data(), 1000, &bytes, &flags) == 0);
            check(bytes >= 0 && bytes <= 1000);
            // Only the file below the root holds bytes of 1.
            for (int i = 0; i < bytes; ++i)
                check(buffer[static_cast<size_t>(i)] != 2);
        }
        AudioStopRecording();
    }
    AudioDisconnect();
    AudioDestroy();
    return 0;
}
