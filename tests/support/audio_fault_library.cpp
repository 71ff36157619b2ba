// An audio library that misbehaves on request, for the audio controller's
// tests.  Its options (the audio string's fourth field, comma-separated):
//   connect_rc=N     AudioConnect answers N
//   start_rc=N       AudioStartRecording answers N
//   start_time=N     the start time AudioStartRecording reports (default 0)
//   packet=N         the packet data size reported (default 320)
//   byte_order=N     the byte order reported (0: no packet headers); with 1
//                    the samples and header fields are written high byte
//                    first
//   watchdog=N       the watchdog request
//   fd=ready|never|none   the descriptor: an eventfd that is readable, a
//                    pipe nobody writes, or -1 (default ready)
//   script=PATH      the reads, one a line: "code bytes flags [hex]"; the
//                    library reports `bytes` and `flags` and answers `code`,
//                    fills min(bytes, size) bytes with the sample series
//                    (packets with their headers when a byte order was
//                    reported), then the hex bytes over the start.  After
//                    the last line a read gives nothing.
//   loop=1           the script starts again after its last line
// Every call is appended to the file named by KADO_AUDIO_FAULT_LOG.
// Built three times: complete, without AudioStopPlayback
// (AUDFAULT_NO_STOP_PLAYBACK) and with only the ten required entry points
// (AUDFAULT_REQUIRED_ONLY).
#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "audio_library.h"

namespace {

struct Read {
    int code = 0;
    int bytes = 0;
    int flags = 0;
    std::vector<uint8_t> payload;
};

struct Fault {
    int connect_rc = 0;
    int start_rc = 0;
    unsigned start_time = 0;
    int packet = 320;
    int byte_order = 0;
    int watchdog = 0;
    int loop = 0;
    std::string fd_kind = "ready";
    std::vector<Read> reads;
    size_t next = 0;
    int fd = -1;
    int pipe_write = -1;
    uint32_t sample = 0;  // next value of the sample series
};

Fault& fault()
{
    static Fault state;
    return state;
}

void note(const std::string& line)
{
    const char* path = std::getenv("KADO_AUDIO_FAULT_LOG");
    if (!path || !*path) return;
    std::ofstream out(path, std::ios::app);
    out << line << '\n';
}

void closeDescriptors()
{
    Fault& f = fault();
    if (f.fd >= 0) close(f.fd);
    if (f.pipe_write >= 0) close(f.pipe_write);
    f.fd = f.pipe_write = -1;
}

std::vector<uint8_t> hexBytes(const std::string& text)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::strtoul(text.substr(i, 2).c_str(), nullptr, 16)));
    return out;
}

void put16(uint8_t* at, int value, bool high_first)
{
    uint16_t v = static_cast<uint16_t>(value);
    at[high_first ? 0 : 1] = static_cast<uint8_t>(v >> 8);
    at[high_first ? 1 : 0] = static_cast<uint8_t>(v & 0xFF);
}

// The value of sample k of the series.
int16_t seriesSample(uint32_t k) { return static_cast<int16_t>(k * 7919u + 13u); }

}  // namespace

extern "C" {

int AudioCreate(const char*, FILE*, int, const char*)
{
    note("AudioCreate");
    return 0;
}

int AudioDestroy(void)
{
    note("AudioDestroy");
    closeDescriptors();
    return 0;
}

int AudioConnect(const char* options, const char*, int* watchdog, int rate, int type,
                 int* packet_bytes, int* byte_order, int*, int*)
{
    note("AudioConnect " + std::string(options ? options : "(null)") + " " + std::to_string(rate) +
         " " + std::to_string(type));
    Fault& f = fault();
    f = Fault();
    std::string all = options ? options : "";
    std::stringstream items(all);
    std::string item;
    while (std::getline(items, item, ',')) {
        size_t equals = item.find('=');
        if (equals == std::string::npos) continue;
        std::string key = item.substr(0, equals), value = item.substr(equals + 1);
        if (key == "connect_rc")
            f.connect_rc = std::atoi(value.c_str());
        else if (key == "start_rc")
            f.start_rc = std::atoi(value.c_str());
        else if (key == "start_time")
            f.start_time = static_cast<unsigned>(std::strtoul(value.c_str(), nullptr, 10));
        else if (key == "packet")
            f.packet = std::atoi(value.c_str());
        else if (key == "byte_order")
            f.byte_order = std::atoi(value.c_str());
        else if (key == "watchdog")
            f.watchdog = std::atoi(value.c_str());
        else if (key == "loop")
            f.loop = std::atoi(value.c_str());
        else if (key == "fd")
            f.fd_kind = value;
        else if (key == "script") {
            std::ifstream in(value);
            std::string line;
            while (std::getline(in, line)) {
                std::istringstream words(line);
                Read read;
                std::string hex;
                if (!(words >> read.code >> read.bytes >> read.flags)) continue;
                if (words >> hex) read.payload = hexBytes(hex);
                f.reads.push_back(read);
            }
        }
    }
    if (f.connect_rc) return f.connect_rc;
    if (watchdog) *watchdog = f.watchdog;
    if (packet_bytes) *packet_bytes = f.packet;
    if (byte_order) *byte_order = f.byte_order;
    return 0;
}

int AudioDisconnect(void)
{
    note("AudioDisconnect");
    closeDescriptors();
    return 0;
}

int AudioStartRecording(unsigned* start_time, int* descriptor)
{
    note("AudioStartRecording");
    Fault& f = fault();
    if (start_time) *start_time = f.start_rc ? 0 : f.start_time;
    if (descriptor) *descriptor = -1;
    if (f.start_rc) return f.start_rc;
    closeDescriptors();
    if (f.fd_kind == "ready") {
        f.fd = eventfd(1, EFD_NONBLOCK | EFD_CLOEXEC);
    } else if (f.fd_kind == "never") {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
            f.fd = ends[0];
            f.pipe_write = ends[1];
        }
    }
    if (descriptor) *descriptor = f.fd;
    return 0;
}

int AudioGetPCM(void* buffer, int size, int* bytes, int* flags)
{
    Fault& f = fault();
    *bytes = 0;
    *flags = 0;
    if (f.loop && f.next >= f.reads.size()) f.next = 0;
    if (f.next >= f.reads.size()) return 0;
    const Read& read = f.reads[f.next++];
    if (const char* log = std::getenv("KADO_AUDIO_FAULT_LOG"); log && *log)
        note("AudioGetPCM " + std::to_string(read.code) + " " + std::to_string(read.bytes) + " " +
             std::to_string(read.flags));
    uint8_t* out = static_cast<uint8_t*>(buffer);
    int fill = read.bytes < size ? read.bytes : size;
    if (fill < 0) fill = 0;
    bool high_first = f.byte_order == 1;
    if (f.byte_order != 0) {
        int total = AUDIO_PACKET_HEADER_BYTES + f.packet;
        for (int at = 0; at < fill; at += total) {
            int room = fill - at;
            uint8_t header[AUDIO_PACKET_HEADER_BYTES] = {};
            put16(header + AUDIO_PACKET_SAMPLES, f.packet / 2, high_first);
            put16(header + AUDIO_PACKET_PROMPT_NOT_PLAYING, 1, high_first);
            put16(header + AUDIO_PACKET_PCM_BYTES, f.packet, high_first);
            put16(header + AUDIO_PACKET_DATA_BYTES, f.packet, high_first);
            std::memcpy(out + at, header,
                        room < AUDIO_PACKET_HEADER_BYTES ? room : AUDIO_PACKET_HEADER_BYTES);
            for (int k = AUDIO_PACKET_HEADER_BYTES; k + 1 < total && k + 1 < room; k += 2)
                put16(out + at + k, seriesSample(f.sample++), high_first);
        }
    } else {
        for (int k = 0; k + 1 < fill; k += 2)
            put16(out + k, seriesSample(f.sample++), false);
    }
    size_t over = read.payload.size() < static_cast<size_t>(fill) ? read.payload.size() : fill;
    if (over > 0) std::memcpy(out, read.payload.data(), over);
    *bytes = read.bytes;
    *flags = read.flags;
    return read.code;
}

int AudioStopRecording(void)
{
    note("AudioStopRecording");
    closeDescriptors();
    return 0;
}

int AudioStartPlayback(void) { return 1; }
int AudioPutPCM(const void*, int) { return 1; }
#ifndef AUDFAULT_NO_STOP_PLAYBACK
int AudioStopPlayback(void) { return 0; }
#endif

#ifndef AUDFAULT_REQUIRED_ONLY
int AudioQueryDevices(int* value)
{
    *value = 2;
    return 0;
}
int AudioSetDevice(int value)
{
    note("AudioSetDevice " + std::to_string(value));
    return 0;
}
int AudioQueryConfig(int* value)
{
    *value = 5;
    return 0;
}
int AudioSetInput(int) { return 0; }
int AudioSetInputGain(int) { return 0; }
int AudioSetOutput(int) { return 0; }
int AudioSetOutputGain(int) { return 0; }
int AudioSetSource(short length, const char* text)
{
    note("AudioSetSource " + std::string(text ? text : "", text ? strnlen(text, length) : 0));
    return 0;
}
int AudioQuerySource(short* length, char* text)
{
    std::snprintf(text, AUDIO_SOURCE_TEXT_SIZE, "fault");
    *length = 6;
    return 0;
}
int AudioSetCallback(void*) { return 0; }
#endif

}  // extern "C"
