// Audio for the tests of saved audio: tones as 16-bit samples, their bytes
// as the converter takes them, and conversions through Aud_Conv.
#ifndef KADO_TESTS_ENGINE_SAVED_AUDIO_FIXTURE_H
#define KADO_TESTS_ENGINE_SAVED_AUDIO_FIXTURE_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "aud_conv.h"

namespace saved_audio {

using Bytes = std::vector<uint8_t>;

// `count` samples of a sine of `hz` at `rate` with the amplitude given.
inline std::vector<int16_t> tone(int count, double hz, double rate, double amplitude)
{
    std::vector<int16_t> out((size_t)count);
    for (int i = 0; i < count; ++i)
        out[(size_t)i] = (int16_t)std::lround(amplitude * std::sin(2 * M_PI * hz * i / rate));
    return out;
}

inline Bytes bytesOf(const std::vector<int16_t>& samples)
{
    Bytes out(samples.size() * 2);
    if (!samples.empty()) std::memcpy(out.data(), samples.data(), out.size());
    return out;
}

inline std::vector<int16_t> samplesOf(const Bytes& bytes)
{
    std::vector<int16_t> out(bytes.size() / 2);
    if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * 2);
    return out;
}

inline std::vector<int16_t> samplesOf(const std::string& bytes)
{
    return samplesOf(Bytes(bytes.begin(), bytes.end()));
}

// IMA ADPCM follows a tone within a few hundredths of full scale once its
// step has grown from the first block's index 0 (some ten samples).
inline void expectCodecError(const std::vector<int16_t>& decoded,
                             const std::vector<int16_t>& original)
{
    const size_t adapting = 16;
    ASSERT_EQ(decoded.size(), original.size());
    for (size_t i = adapting; i < decoded.size(); ++i)
        ASSERT_NEAR(decoded[i], original[i], 600) << "sample " << i;
}

// A converter set up as the audio controller sets it up.
inline void initialize(Aud_Conv& conv, int options, int source_block, int dest_block)
{
    conv.Initialize(options, 8000, source_block, dest_block, 13, 36, nullptr, 220, 512, 512, 24,
                    1.0f);
}

// The bytes of one conversion into a destination of exactly the size the
// conversion promises (`expected`), so that the sanitizer build catches a
// write past it.
inline Bytes convert(Aud_Conv& conv, const Bytes& in, size_t expected)
{
    Bytes out(expected);
    int converted = -1;
    void* used = nullptr;
    conv.Convert_Audio(in.data(), (int)in.size(), out.empty() ? nullptr : out.data(), &converted,
                       &used);
    if (out.empty()) return out;
    out.resize((size_t)std::max(converted, 0));
    return out;
}

}  // namespace saved_audio

#endif
