// Our microphone library: it captures from a device of the Linux sound
// interface, mono 16-bit samples at the engine's rate, one chunk a period,
// without blocking.  The options of the audio string's fourth field are
// those of alsa_options.h.  Failures answer 10 with the device's own text in
// the log handed to AudioCreate; the next recording tries again.  One
// library state a process: the server loads the library once and drives one
// source.
//
// A device polled on one descriptor hands the server that descriptor; a
// device with several (or one that waits for more than input) hands it the
// descriptor of a poll relay (poll_relay.h), whose helper thread runs with
// the recording.  `device_lock` keeps the helper's look at the device from
// racing the reads.
#include <alsa/asoundlib.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "alsa_options.h"
#include "audio_file_source.h"
#include "audio_library.h"
#include "poll_relay.h"

using kado_audio::AlsaOptions;

namespace {

// Periods in the device's buffer: room for a loop that is late by a few
// chunks before the device overruns.
const int kBufferPeriods = 8;
// Largest packet the server takes.
const int kMaxPacketBytes = 30000;

struct Library {
    FILE* log = nullptr;
    AlsaOptions options;
    std::string device;                // the device of the connection
    std::string chosen;                // chosen by AudioSetDevice, used when no device= is given
    std::vector<std::string> devices;  // the last AudioQueryDevices
    int rate = 0;
    int packet_bytes = 0;
    snd_pcm_uframes_t period = 0;  // frames of one chunk
    bool connected = false;
    bool recording = false;
    snd_pcm_t* capture = nullptr;
    snd_pcm_t* playback = nullptr;
    kado_audio::OverrunPolicy overrun;
    std::mutex device_lock;       // the capture device, between the reader and the relay
    kado_audio::PollRelay relay;  // runs while a recording's device has several descriptors
};

Library& library()
{
    static Library state;
    return state;
}

void logError(const char* what, const std::string& device, int error)
{
    FILE* log = library().log;
    if (!log) return;
    std::fprintf(log, "audalsa: %s \"%s\": %s\n", what, device.c_str(), snd_strerror(error));
    std::fflush(log);
}

// The sound interface's own error texts go to the log rather than to the
// server's standard error.
void soundError(const char* file, int line, const char* function, int error, const char* format,
                ...)
{
    (void)file;
    (void)line;
    (void)function;
    FILE* log = library().log;
    if (!log) return;
    std::fputs("audalsa: ", log);
    va_list args;
    va_start(args, format);
    std::vfprintf(log, format, args);
    va_end(args);
    if (error) std::fprintf(log, ": %s", snd_strerror(error));
    std::fputc('\n', log);
    std::fflush(log);
}

void closeCapture()
{
    Library& lib = library();
    lib.relay.Stop();
    if (lib.capture) snd_pcm_close(lib.capture);
    lib.capture = nullptr;
    lib.recording = false;
}

// Sets mono signed 16-bit little-endian at exactly `rate` (no resampling)
// with a period of `period` frames.  0 or the sound interface's error.
int configure(snd_pcm_t* pcm, int rate, snd_pcm_uframes_t* period)
{
    snd_pcm_hw_params_t* hw;
    snd_pcm_hw_params_alloca(&hw);
    int error = snd_pcm_hw_params_any(pcm, hw);
    if (error < 0) return error;
    if ((error = snd_pcm_hw_params_set_rate_resample(pcm, hw, 0)) < 0) return error;
    if ((error = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0)
        return error;
    if ((error = snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16_LE)) < 0) return error;
    if ((error = snd_pcm_hw_params_set_channels(pcm, hw, 1)) < 0) return error;
    if ((error = snd_pcm_hw_params_set_rate(pcm, hw, static_cast<unsigned>(rate), 0)) < 0)
        return error;
    int dir = 0;
    if ((error = snd_pcm_hw_params_set_period_size_near(pcm, hw, period, &dir)) < 0) return error;
    snd_pcm_uframes_t buffer = *period * kBufferPeriods;
    if ((error = snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer)) < 0) return error;
    if ((error = snd_pcm_hw_params(pcm, hw)) < 0) return error;
    return snd_pcm_hw_params_get_period_size(hw, period, &dir);
}

int openDevice(const std::string& device, snd_pcm_stream_t stream, int mode, int rate,
               snd_pcm_uframes_t* period, snd_pcm_t** out)
{
    snd_pcm_t* pcm = nullptr;
    int error = snd_pcm_open(&pcm, device.c_str(), stream, mode);
    if (error < 0) {
        logError("cannot open", device, error);
        return AUDIO_RC_BAD_AUDIO;
    }
    error = configure(pcm, rate, period);
    if (error < 0) {
        logError("cannot capture mono 16-bit audio at the engine's rate from", device, error);
        snd_pcm_close(pcm);
        return AUDIO_RC_BAD_AUDIO;
    }
    *out = pcm;
    return 0;
}

// A read that failed with `error`: an overrun is recovered and answered by
// the overrun policy (the audio after the gap is never joined to the audio
// before it); anything else (the device gone) answers 10 and sets `lost`:
// the caller closes the device, and the next recording opens it again.
int failedRead(int error, int* flags, bool* lost)
{
    Library& lib = library();
    if (error == -EPIPE) {
        logError("audio lost: the capture buffer overran on", lib.device, error);
        kado_audio::OverrunPolicy::Answer answer = lib.overrun.OnOverrun();
        int recovered = snd_pcm_recover(lib.capture, error, 1);
        if (recovered >= 0) recovered = snd_pcm_start(lib.capture);
        if (recovered >= 0) {
            *flags = answer.flags;
            return answer.rc;
        }
        error = recovered;
    }
    logError("capture failed on", lib.device, error);
    *lost = true;
    return AUDIO_RC_BAD_AUDIO;
}

// The relay's look at the device: ready when it has input or an error.
bool deviceReady(pollfd* fds, unsigned count)
{
    Library& lib = library();
    std::lock_guard<std::mutex> guard(lib.device_lock);
    unsigned short revents = 0;
    if (!lib.capture || snd_pcm_poll_descriptors_revents(lib.capture, fds, count, &revents) < 0)
        return true;
    return (revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) != 0;
}

// The descriptor the server waits on for a recording just started: the
// device's own when it polls for input on one, else the relay's (-1 when
// the device has none or the relay cannot start: the server then polls).
int recordingDescriptor()
{
    Library& lib = library();
    int count = snd_pcm_poll_descriptors_count(lib.capture);
    if (count <= 0) return -1;
    std::vector<pollfd> fds(static_cast<size_t>(count));
    count = snd_pcm_poll_descriptors(lib.capture, fds.data(), static_cast<unsigned>(count));
    if (count <= 0) return -1;
    fds.resize(static_cast<size_t>(count));
    if (count == 1 && (fds[0].events & ~POLLIN) == 0) return fds[0].fd;
    return lib.relay.Start(std::move(fds), deviceReady);
}

}  // namespace

extern "C" {

int AudioCreate(const char*, FILE* log, int, const char*)
{
    library().log = log;
    snd_lib_error_set_handler(soundError);
    return 0;
}

int AudioDestroy(void)
{
    Library& lib = library();
    closeCapture();
    if (lib.playback) snd_pcm_close(lib.playback);
    lib.playback = nullptr;
    lib.connected = false;
    lib.chosen.clear();
    lib.devices.clear();
    snd_lib_error_set_handler(nullptr);
    lib.log = nullptr;
    return 0;
}

int AudioConnect(const char* options, const char*, int* watchdog, int rate, int, int* packet_bytes,
                 int* byte_order, int* reserved1, int* reserved2)
{
    Library& lib = library();
    closeCapture();
    lib.connected = false;
    if (!kado_audio::ParseAlsaOptions(options, &lib.options)) return AUDIO_RC_BAD_AUDIO;
    int bytes = kado_audio::ChunkBytes(rate, lib.options.chunk_ms);
    if (bytes == 0) return AUDIO_RC_BAD_AUDIO;
    lib.device = lib.options.device;
    if (lib.device == "default" && !lib.chosen.empty()) lib.device = lib.chosen;
    // The device is opened here, so that a missing device or a refused rate
    // fails the connection rather than the first recording.
    snd_pcm_uframes_t period = static_cast<snd_pcm_uframes_t>(bytes / 2);
    int rc = openDevice(lib.device, SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK, rate, &period,
                        &lib.capture);
    if (rc != 0) return rc;
    // A device may round the period: the packet is the period it chose,
    // within what the server takes.
    if (period == 0 || period > static_cast<snd_pcm_uframes_t>(kMaxPacketBytes / 2)) {
        if (lib.log) {
            std::fprintf(lib.log, "audalsa: \"%s\" chose a period of %lu frames\n",
                         lib.device.c_str(), static_cast<unsigned long>(period));
            std::fflush(lib.log);
        }
        closeCapture();
        return AUDIO_RC_BAD_AUDIO;
    }
    bytes = static_cast<int>(period * 2);
    lib.rate = rate;
    lib.period = period;
    lib.packet_bytes = bytes;
    lib.connected = true;
    kado_audio::WriteConnectAnswers(lib.options.watchdog, bytes, watchdog, packet_bytes, byte_order,
                                    reserved1, reserved2);
    return 0;
}

int AudioDisconnect(void)
{
    Library& lib = library();
    closeCapture();
    lib.connected = false;
    return 0;
}

int AudioStartRecording(unsigned* start_time, int* descriptor)
{
    Library& lib = library();
    if (start_time) *start_time = 0;
    if (descriptor) *descriptor = -1;
    lib.relay.Stop();
    if (!lib.connected) return AUDIO_RC_BAD_AUDIO;
    if (!lib.capture) {
        // A device lost by an earlier recording: try it again.
        snd_pcm_uframes_t period = lib.period;
        int rc = openDevice(lib.device, SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK, lib.rate, &period,
                            &lib.capture);
        if (rc != 0) return rc;
        if (period != lib.period) {
            // The packet size the server holds no longer fits the device.
            closeCapture();
            return AUDIO_RC_BAD_AUDIO;
        }
    }
    snd_pcm_drop(lib.capture);
    int error = snd_pcm_prepare(lib.capture);
    if (error >= 0) error = snd_pcm_start(lib.capture);
    if (error < 0) {
        logError("cannot start capture on", lib.device, error);
        closeCapture();
        return AUDIO_RC_BAD_AUDIO;
    }
    lib.overrun.Reset();
    lib.recording = true;
    int fd = recordingDescriptor();
    if (descriptor) *descriptor = fd;
    return 0;
}

int AudioGetPCM(void* buffer, int size, int* bytes, int* flags)
{
    Library& lib = library();
    int got = 0, got_flags = 0, rc = 0;
    bool lost = false;
    std::unique_lock<std::mutex> guard(lib.device_lock);
    if (lib.recording && lib.capture && buffer && size > 0) {
        snd_pcm_sframes_t avail = snd_pcm_avail_update(lib.capture);
        snd_pcm_sframes_t read = 0;
        if (avail >= 0) {
            snd_pcm_uframes_t room = static_cast<snd_pcm_uframes_t>(size / 2);
            snd_pcm_uframes_t want =
                std::min<snd_pcm_uframes_t>(static_cast<snd_pcm_uframes_t>(avail), room);
            want -= want % lib.period;  // whole chunks only
            if (want > 0) read = snd_pcm_readi(lib.capture, buffer, want);
            if (read == -EAGAIN) read = 0;
        } else {
            read = avail;
        }
        if (read > 0) {
            got = static_cast<int>(read) * 2;
            lib.overrun.OnAudio();
            if (avail - read >= static_cast<snd_pcm_sframes_t>(lib.period))
                got_flags |= AUDIO_FLAG_MORE;
        } else if (read < 0) {
            rc = failedRead(static_cast<int>(read), &got_flags, &lost);
        }
    }
    guard.unlock();
    // The relay's helper may wait for the lock: it is stopped only after.
    if (lost)
        closeCapture();
    else
        lib.relay.Consumed();
    if (bytes) *bytes = got;
    if (flags) *flags = got_flags;
    return rc;
}

int AudioStopRecording(void)
{
    Library& lib = library();
    lib.relay.Stop();
    if (lib.capture) snd_pcm_drop(lib.capture);
    lib.recording = false;
    return 0;
}

int AudioStartPlayback(void)
{
    Library& lib = library();
    if (!lib.connected) return AUDIO_RC_BAD_AUDIO;
    if (lib.playback) return 0;
    snd_pcm_uframes_t period = lib.period;
    return openDevice(lib.device, SND_PCM_STREAM_PLAYBACK, 0, lib.rate, &period, &lib.playback);
}

int AudioPutPCM(const void* buffer, int bytes)
{
    Library& lib = library();
    if (!lib.playback || !buffer || bytes < 0) return AUDIO_RC_BAD_AUDIO;
    const char* data = static_cast<const char*>(buffer);
    snd_pcm_uframes_t left = static_cast<snd_pcm_uframes_t>(bytes / 2);
    while (left > 0) {
        snd_pcm_sframes_t written = snd_pcm_writei(lib.playback, data, left);
        if (written < 0) {
            if (snd_pcm_recover(lib.playback, static_cast<int>(written), 1) < 0) {
                logError("playback failed on", lib.device, static_cast<int>(written));
                return AUDIO_RC_BAD_AUDIO;
            }
            continue;
        }
        left -= static_cast<snd_pcm_uframes_t>(written);
        data += written * 2;
    }
    return 0;
}

int AudioStopPlayback(void)
{
    Library& lib = library();
    if (lib.playback) {
        snd_pcm_drain(lib.playback);
        snd_pcm_close(lib.playback);
    }
    lib.playback = nullptr;
    return 0;
}

int AudioQueryDevices(int* value)
{
    Library& lib = library();
    std::vector<kado_audio::DeviceHint> hints;
    void** list = nullptr;
    if (snd_device_name_hint(-1, "pcm", &list) == 0 && list) {
        for (void** hint = list; *hint; ++hint) {
            char* name = snd_device_name_get_hint(*hint, "NAME");
            char* direction = snd_device_name_get_hint(*hint, "IOID");
            hints.push_back({name ? name : "", direction ? direction : ""});
            free(name);
            free(direction);
        }
        snd_device_name_free_hint(list);
    }
    lib.devices = kado_audio::CaptureDevices(hints);
    if (value) *value = static_cast<int>(lib.devices.size());
    return 0;
}

int AudioSetDevice(int value)
{
    Library& lib = library();
    if (value < 0 || static_cast<size_t>(value) >= lib.devices.size()) return 1;
    lib.chosen = lib.devices[static_cast<size_t>(value)];
    return 0;
}

int AudioQueryConfig(int* value)
{
    if (value) *value = 0;
    return 0;
}
int AudioSetInput(int) { return 0; }
int AudioSetInputGain(int) { return 1; }
int AudioSetOutput(int) { return 1; }
int AudioSetOutputGain(int) { return 1; }
int AudioSetSource(short, const char*) { return 1; }

int AudioQuerySource(short* length, char* text)
{
    Library& lib = library();
    std::string value = "device=" + lib.device;
    kado_audio::WriteSourceText(value, length, text);
    return 0;
}

int AudioSetCallback(void*) { return 0; }

}  // extern "C"
