// Arbitrary source texts (the audio source a client sets, which the server
// hands on when the bridge does not take it) through our audio library's
// AudioSetSource, between a connection and the next recording: accepted or
// refused; whatever file a text names, nothing outside the audio root is
// read, and without a file of the texts the next recording plays the
// connection's own.  The source then queried is whole and ended
// inside the room the caller gives, its length counting its end.
//
// Input: byte 0: bit 0 connects over the playlist rather than the file,
// bit 1 sets a second text (the rest again, from its middle) before the
// recording; the rest is the text, handed with its own length (no end
// byte of its own).
#include <cstdint>
#include <cstdlib>
#include <cstring>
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
    // Besides the root's file of ones, a file of threes.
    static const bool done = [] {
        kado_fuzz::put_file(kado_fuzz::make_audio_root("source") + "/b.raw",
                            std::string(6400, '\3'));
        return true;
    }();
    (void)done;
}

// AudioSetSource over exactly the bytes of text (no end byte of its own);
// whether it took a file for the next recording.
bool setSource(const std::string& text)
{
    std::vector<char> bytes(text.begin(), text.end());
    if (bytes.empty()) bytes.push_back('\0');
    short length = static_cast<short>(text.size() > 32767 ? 32767 : text.size());
    int rc = AudioSetSource(length, bytes.data());
    check(rc == 0 || rc == 1 || rc == AUDIO_RC_BAD_AUDIO);
    return rc == 0 && std::string(bytes.data(), strnlen(bytes.data(), size_t(length)))
                              .compare(0, 5, "file=") == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    setUp();
    if (size < 1) return 0;
    const bool playlist = data[0] & 1;
    const bool twice = data[0] & 2;
    std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    AudioCreate("/nonexistent/bin", nullptr, 0, "audlinux.so");
    int watchdog = -1, packet = -1, order = -1, r1 = -1, r2 = -1;
    const char* options = playlist ? "playlist=list,pace=fast" : "file=a.raw,pace=fast";
    check(AudioConnect(options, "client_name", &watchdog, 8000, 0, &packet, &order, &r1, &r2) == 0);
    bool named = setSource(text);
    if (twice && setSource(text.substr(text.size() / 2))) named = true;
    unsigned start = 1;
    int fd = -2;
    int started = AudioStartRecording(&start, &fd);
    check(started == 0 || started == AUDIO_RC_BAD_AUDIO);
    // Without a file of the texts the recording plays the connection's own.
    if (!named) check(started == 0);
    if (started == 0) {
        std::vector<char> buffer(1000);
        int bytes = -1, flags = -1;
        check(AudioGetPCM(buffer.data(), 1000, &bytes, &flags) == 0);
        check(bytes >= 0 && bytes <= 1000);
        // Only the files below the root hold bytes of 1 and 3.
        for (int i = 0; i < bytes; ++i)
            check(buffer[static_cast<size_t>(i)] != 2);
    }
    {
        std::vector<char> room(AUDIO_SOURCE_TEXT_SIZE + 16, '\x7f');
        short length = -1;
        check(AudioQuerySource(&length, room.data()) == 0);
        const char* end =
            static_cast<const char*>(std::memchr(room.data(), '\0', AUDIO_SOURCE_TEXT_SIZE));
        check(end != nullptr);
        check(length == end - room.data() + 1);
        for (size_t i = AUDIO_SOURCE_TEXT_SIZE; i < room.size(); ++i)
            check(room[i] == '\x7f');
    }
    AudioStopRecording();
    AudioDisconnect();
    AudioDestroy();
    return 0;
}
