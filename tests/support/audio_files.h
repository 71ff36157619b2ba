// Audio files for the tests of the audio library and the audio controller:
// WAV images of any layout, tones and silence.
#ifndef KADO_TESTS_SUPPORT_AUDIO_FILES_H
#define KADO_TESTS_SUPPORT_AUDIO_FILES_H

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace kado_test {

inline void put_le(std::string& out, uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// A WAV image: format tag, channels, rate and bits as given, the bytes as
// its data.
inline std::string wav_image(const std::string& data, int rate, int channels = 1, int bits = 16,
                             int tag = 1)
{
    std::string out = "RIFF";
    put_le(out, static_cast<uint32_t>(36 + data.size()), 4);
    out += "WAVEfmt ";
    put_le(out, 16, 4);
    put_le(out, static_cast<uint32_t>(tag), 2);
    put_le(out, static_cast<uint32_t>(channels), 2);
    put_le(out, static_cast<uint32_t>(rate), 4);
    put_le(out, static_cast<uint32_t>(rate * channels * bits / 8), 4);
    put_le(out, static_cast<uint32_t>(channels * bits / 8), 2);
    put_le(out, static_cast<uint32_t>(bits), 2);
    out += "data";
    put_le(out, static_cast<uint32_t>(data.size()), 4);
    return out + data;
}

// `seconds` of a tone (amplitude 8000) at `rate`, as little-endian bytes.
inline std::string tone_bytes(double seconds, int rate, double hz = 440.0)
{
    std::string out;
    int count = static_cast<int>(seconds * rate);
    for (int i = 0; i < count; ++i)
        put_le(
            out,
            static_cast<uint16_t>(static_cast<int16_t>(8000 * std::sin(2 * M_PI * hz * i / rate))),
            2);
    return out;
}

inline std::string silence_bytes(double seconds, int rate)
{
    return std::string(static_cast<size_t>(seconds * rate) * 2, '\0');
}

}  // namespace kado_test

#endif
