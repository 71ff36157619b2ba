// Our audio library: it plays audio files as the microphone, so that the
// server runs without a sound device (tests, demonstrations, batch runs).
// The options of the audio string's fourth field and the audio root are
// those of audio_file_source.h; AudioSetSource "file=PATH" names the file of
// the next recording.  One library state a process: the server loads the
// library once and drives one source.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "audio_file_source.h"
#include "audio_library.h"
#include "shared_file_image.h"

using kado_audio::Options;

namespace {

// This state joins the entry points: AudioCreate sets the root, AudioConnect checks the options
// and fixes rate and packet size, AudioStartRecording picks and decodes a file for the player, and
// AudioGetPCM drains it. AudioConnect discards a pending file and restarts the playlist, so
// AudioSetSource has to follow it. Nothing here takes a lock, so calls must not overlap.
struct Library {
    std::string root;
    bool connected = false;
    Options options;
    int rate = 0;
    int packet_bytes = 0;
    std::vector<std::string> playlist;
    size_t next = 0;
    std::string file;     // the option's file, resolved
    std::string pending;  // named by AudioSetSource for the next recording
    std::string source;   // the last text of AudioSetSource
    std::string playing;  // the file of the current recording
    kado_audio::Player player;
};

Library& library()
{
    static Library state;
    return state;
}

// Refuses a text above 1 MiB. The size is checked after each block, so `out` may briefly pass the
// bound by up to 4096 bytes and holds a partial text on that failure.
bool readText(const std::string& path, std::string* out)
{
    FILE* file = fopen_regular_file(path.c_str());
    if (!file) return false;
    out->clear();
    char block[4096];
    size_t got;
    while ((got = std::fread(block, 1, sizeof(block), file)) > 0) {
        out->append(block, got);
        if (out->size() > (1u << 20)) {
            std::fclose(file);
            return false;
        }
    }
    std::fclose(file);
    return true;
}

}  // namespace

extern "C" {

int AudioCreate(const char* executable_dir, FILE*, int, const char*)
{
    library().root = kado_audio::AudioRoot(executable_dir);
    return 0;
}

int AudioDestroy(void)
{
    Library& lib = library();
    lib.player.Stop();
    lib.connected = false;
    return 0;
}

int AudioConnect(const char* options, const char*, int* watchdog, int rate, int, int* packet_bytes,
                 int* byte_order, int* reserved1, int* reserved2)
{
    Library& lib = library();
    // The old connection is dropped before anything is checked, so a failed connect leaves no
    // source and AudioStartRecording then refuses.
    lib.player.Stop();
    lib.connected = false;
    lib.playlist.clear();
    lib.next = 0;
    lib.file.clear();
    lib.pending.clear();
    if (rate < 1000 || rate > 192000) return AUDIO_RC_BAD_AUDIO;
    if (!kado_audio::ParseOptions(options, &lib.options)) return AUDIO_RC_BAD_AUDIO;
    if (lib.root.empty()) lib.root = kado_audio::AudioRoot(nullptr);
    // A file option must resolve even when a playlist is also given, although the playlist then
    // takes precedence over it.
    if (!lib.options.file.empty()) {
        lib.file = kado_audio::ResolveInRoot(lib.root, lib.options.file);
        if (lib.file.empty()) return AUDIO_RC_BAD_AUDIO;
    }
    if (!lib.options.playlist.empty()) {
        std::string path = kado_audio::ResolveInRoot(lib.root, lib.options.playlist);
        std::string image;
        if (path.empty() || !readText(path, &image) ||
            !kado_audio::ReadPlaylist(image, &lib.playlist))
            return AUDIO_RC_BAD_AUDIO;
    }
    // At 8000 samples a second, a 20 ms chunk is 160 samples or 320 bytes. At 192000, 100 ms would
    // need 38400 bytes, above the 30000 allowed, so the connect fails.
    int bytes = kado_audio::ChunkBytes(rate, lib.options.chunk_ms);
    if (bytes == 0) return AUDIO_RC_BAD_AUDIO;
    lib.rate = rate;
    lib.packet_bytes = bytes;
    lib.connected = true;
    kado_audio::WriteConnectAnswers(lib.options.watchdog, bytes, watchdog, packet_bytes, byte_order,
                                    reserved1, reserved2);
    return 0;
}

int AudioDisconnect(void)
{
    Library& lib = library();
    lib.player.Stop();
    lib.connected = false;
    return 0;
}

int AudioStartRecording(unsigned* start_time, int* descriptor)
{
    Library& lib = library();
    // Both answers are set before the first check, so a failed start still reports time 0 and no
    // descriptor.
    if (start_time) *start_time = 0;
    if (descriptor) *descriptor = -1;
    if (!lib.connected) return AUDIO_RC_BAD_AUDIO;
    std::string path;
    if (!lib.pending.empty()) {
        path = lib.pending;
        // The pending name is used up even if its file then fails to load, and it does not advance
        // the playlist.
        lib.pending.clear();
    } else if (!lib.playlist.empty()) {
        // The playlist does not wrap: once its entries are used, starts fail until the next
        // AudioConnect.
        if (lib.next >= lib.playlist.size()) return AUDIO_RC_BAD_AUDIO;
        // An entry that names no file below the root fails its recording.
        path = kado_audio::ResolveInRoot(lib.root, lib.playlist[lib.next++]);
    } else {
        path = lib.file;
    }
    if (path.empty()) return AUDIO_RC_BAD_AUDIO;
    std::vector<int16_t> samples;
    int rc = kado_audio::LoadAudioFile(path, lib.rate, lib.options.raw_rate, &samples);
    if (rc != 0) return rc;
    // For example, 8000 samples a second and 250 ms give 8000 * 2 * 250 / 1000 = 4000 bytes. The
    // product is taken in 64 bits because 192000 * 2 * 60000 exceeds an int, while the quotient,
    // 23040000, fits.
    long long pad = static_cast<long long>(lib.rate) * 2 * lib.options.pad_ms / 1000;
    // Set only after a successful load, so AudioQuerySource keeps naming the previous file when a
    // start fails.
    lib.playing = path;
    int fd = lib.player.Start(std::move(samples), static_cast<int>(pad), lib.packet_bytes,
                              lib.options.chunk_ms, lib.options.fast, lib.options.use_fd);
    // A descriptor of -1 is not an error here: the recording has started and AudioGetPCM can still
    // read it.
    if (descriptor) *descriptor = fd;
    return 0;
}

int AudioGetPCM(void* buffer, int size, int* bytes, int* flags)
{
    int got = 0, got_flags = 0;
    if (buffer && size > 0) library().player.Read(buffer, size, &got, &got_flags);
    if (bytes) *bytes = got;
    if (flags) *flags = got_flags;
    return 0;
}

int AudioStopRecording(void)
{
    library().player.Stop();
    return 0;
}

int AudioStartPlayback(void) { return 1; }
int AudioPutPCM(const void*, int) { return 1; }
int AudioStopPlayback(void) { return 0; }

int AudioQueryDevices(int* value)
{
    if (value) *value = 1;
    return 0;
}
int AudioSetDevice(int) { return 0; }
int AudioQueryConfig(int* value)
{
    if (value) *value = 0;
    return 0;
}
int AudioSetInput(int) { return 0; }
int AudioSetInputGain(int) { return 0; }
int AudioSetOutput(int) { return 1; }
int AudioSetOutputGain(int) { return 1; }

int AudioSetSource(short length, const char* text)
{
    Library& lib = library();
    if (!text || length <= 0) return 1;
    // The text need not be terminated: the copy ends at `length` bytes or at an earlier zero byte.
    std::string value(text, strnlen(text, static_cast<size_t>(length)));
    if (value.compare(0, 5, "file=") == 0) {
        std::string path = kado_audio::ResolveInRoot(lib.root, value.substr(5));
        // A name that does not resolve leaves an earlier pending file in place.
        if (path.empty()) return AUDIO_RC_BAD_AUDIO;
        lib.pending = path;
        return 0;
    }
    lib.source = value;
    return 0;
}

int AudioQuerySource(short* length, char* text)
{
    Library& lib = library();
    // Gives the resolved path, not the name as the client wrote it, and still does so after the
    // recording stops. Before the first recording it is just "file=".
    std::string value = "file=" + lib.playing;
    kado_audio::WriteSourceText(value, length, text);
    return 0;
}

int AudioSetCallback(void*) { return 0; }

}  // extern "C"
