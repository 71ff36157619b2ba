// The parts of our microphone library (audalsa, over the Linux sound
// interface) that need no sound device: its options, its packet size, the
// choice of capture devices among the device hints, and what a read answers
// after the device overran.  Kept apart from the library's entry points so
// that the tests and fuzz targets reach them on a machine without sound.
#ifndef KADO_PLATFORM_ALSA_OPTIONS_H
#define KADO_PLATFORM_ALSA_OPTIONS_H

#include <string>
#include <vector>

namespace kado_audio {

// The options of the audio string's fourth field, comma-separated.
struct AlsaOptions {
    std::string device = "default";  // device=NAME: the capture device
    int chunk_ms = 20;               // chunk_ms=N: 1 to 1000, one period
    int watchdog = 0;                // watchdog=0|1
};

// Parses the option text (null or empty: the defaults).  After device=,
// the items up to the next known option belong to the name, commas
// included ("device=hw:1,0,chunk_ms=10").  False for an
// unknown option, a value out of range, a device name that is empty, longer
// than 255 bytes, holds a character other than letters, digits and
// "_-.:,=", or names the plugins "file", "tee" or "shm" anywhere (also as
// the slave of another plugin: a word between ':', ',' and '='), or a text
// longer than 4096 bytes.
bool ParseAlsaOptions(const char* text, AlsaOptions* out);

// One entry of the sound interface's device hints: its name and its
// direction ("Input", "Output", or empty for both).
struct DeviceHint {
    std::string name;
    std::string direction;
};

// The names of the hints that can capture, in their order, without
// repeats; "default" first when it is among them.
std::vector<std::string> CaptureDevices(const std::vector<DeviceHint>& hints);

// What a read answers once the device has overrun and been recovered: the
// first overrun after good audio ends the utterance (the end flag, no
// bytes), so that the samples after the gap are never joined to those
// before it; a second one with no good read between answers the code of
// audio that cannot be had.
class OverrunPolicy {
public:
    struct Answer {
        int rc;
        int flags;
    };
    Answer OnOverrun();
    void OnAudio() { streak_ = 0; }
    void Reset() { streak_ = 0; }
    int streak() const { return streak_; }

private:
    int streak_ = 0;
};

}  // namespace kado_audio

#endif
