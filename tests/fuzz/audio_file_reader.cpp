// Arbitrary bytes as an audio file of our audio library: decoded as a WAV
// or raw file and, when accepted, played in fast pace through reads of
// arbitrary sizes until the end.  Every read stays within its buffer and
// gives an even count, and the reads together give the samples and the
// padding exactly once.
//
// Input: byte 0 chooses the engine's rate and the raw rate, byte 1 the
// read size, byte 2 the padding; the rest is the file.
#include <cstdint>
#include <vector>

#include "audio_file_source.h"
#include "audio_library.h"

namespace {

void check(bool condition)
{
    if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3) return 0;
    const int rates[] = {8000, 16000, 11025, 22050};
    int rate = rates[data[0] & 3];
    int raw_rate = (data[0] & 4) ? rates[(data[0] >> 3) & 3] : 0;
    int read_size = 2 + data[1] * 131;
    int pad = (data[2] & 0x7f) * 2;
    std::vector<int16_t> samples;
    int rc = kado_audio::DecodeAudio(data + 3, size - 3, rate, raw_rate, &samples);
    check(rc == 0 || rc == AUDIO_RC_BAD_AUDIO);
    if (rc != 0) return 0;
    check(samples.size() <= (size - 3) / 2);
    size_t expected = samples.size() * 2 + static_cast<size_t>(pad);
    kado_audio::Player player;
    check(player.Start(std::move(samples), pad, rate * 2 * 20 / 1000, 20, true, false) == -1);
    std::vector<char> buffer(static_cast<size_t>(read_size));
    size_t total = 0;
    for (size_t reads = 0; reads <= expected + 2; ++reads) {
        int bytes = -1, flags = -1;
        player.Read(buffer.data(), read_size, &bytes, &flags);
        check(bytes >= 0 && bytes <= read_size && bytes % 2 == 0);
        total += static_cast<size_t>(bytes);
        if (flags & AUDIO_FLAG_END) break;
        check(flags == AUDIO_FLAG_MORE);
    }
    check(total == expected);
    return 0;
}
