// Arbitrary sequences of save call-back calls into a recording of each save
// format, then the end of the recording: any counts, speech flags, null
// pointers and values beyond the 16-bit range.  Nothing is read or written
// outside a buffer (the sanitizer build checks that), and the file always
// holds together: its header counts what follows it, and the WAV readers
// take its header and tail.
//
// Input: byte 0 chooses the format (modulo 3) and whether the recording's
// option word is set (0x4); then calls of four bytes each: a flag byte
// (0x1 speech, 0x2 null pointer, 0x4 values scaled by 8), a count of two
// bytes (little-endian, modulo 6000), and a byte that seeds the values.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kadolx_bridge.h"
#include "pap_direct.h"
#include "pap_wave.h"
#include "scratch_tree.h"

namespace {

void check(bool condition)
{
    if (!condition) __builtin_trap();
}

const std::string& savePath()
{
    static std::string path = [] {
        char name[] = "/tmp/kado_fuzz_save_XXXXXX";
        int fd = mkstemp(name);
        if (fd >= 0) close(fd);
        kado_test::remove_at_exit(name);
        return std::string(name);
    }();
    return path;
}

uint32_t little32(const std::string& bytes, size_t at)
{
    uint32_t v = 0;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
}

std::string readAll(const std::string& path)
{
    std::string out;
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return out;
    char buffer[65536];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof(buffer))) > 0)
        out.append(buffer, static_cast<size_t>(got));
    close(fd);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    static PAP_Direct audio;
    static CallBack callback;
    PAP_Dir = &audio;
    PapState& s = pap_state(audio);
    const int mode = data[0] % 3;
    s.mode = mode;
    s.sample_rate = 16000;
    s.source_block = mode == 0 ? 256 : mode == 1 ? 512 : 1010;
    s.dest_block = 256;
    std::memcpy(s.format_tag, mode == 0 ? "PCM8    " : mode == 1 ? "MULAW8  " : "ADPCM8  ", 9);
    if (mode != 0)
        s.conv.Initialize(mode == 1 ? 5 : 9, 8000, s.source_block, 256, 13, 36, nullptr, 220, 512,
                          512, 24, 1.0f);
    if (!s.adpcm_buffer) {
        s.adpcm_size = 2048;
        s.adpcm_buffer = static_cast<char*>(std::malloc(2048));
    }
    s.adpcm_fill = 0;
    std::snprintf(s.save_path, sizeof(s.save_path), "%s", savePath().c_str());
    s.save_fd = ::open(s.save_path, O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (s.save_fd < 0) return 0;
    if (mode != 0) {
        check(s.wave.Write_Header_Wave(s.save_fd, mode, 16000, 0, 0, 0, 0) > 0);
    } else {
        char zeros[16] = {};
        check(write(s.save_fd, zeros, 16) == 16);
    }
    s.linear_bytes = s.stored_bytes = s.counted_bytes = s.samples_saved = 0;
    s.save_failed = s.save_full = 0;
    s.options = (data[0] & 4) ? 1 : 0;
    s.pool.Restart();
    s.head_label = s.last_label = s.pool.Take();
    s.pcm_state = PCM_RECORDING;

    std::vector<float> values;
    int speech_samples = 0;
    for (size_t at = 1; at + 4 <= size; at += 4) {
        const uint8_t flags = data[at];
        const int count = (data[at + 1] | data[at + 2] << 8) % 6000;
        const uint8_t seed = data[at + 3];
        values.resize(static_cast<size_t>(count));
        for (int k = 0; k < count; ++k) {
            uint32_t series = static_cast<uint32_t>(k + 1) * 7919u * (seed + 1u);
            float v = static_cast<float>(static_cast<int16_t>(series & 0xFFFF));
            values[static_cast<size_t>(k)] = (flags & 4) ? v * 8.0f : v;
        }
        check(callback.SaveAudioCallBack((flags & 2) ? nullptr : values.data(), count, flags & 1));
        if (flags & 1) speech_samples += count;
    }
    check(s.samples_saved == speech_samples);
    audio.Stop_Saving();
    s.pcm_state = PCM_IDLE;
    check(s.save_fd == -1);

    std::string file = readAll(savePath());
    if (mode == 0) {
        check(file.size() == 16 + 2 * static_cast<size_t>(speech_samples));
        check(__builtin_bswap32(little32(file, 8)) == static_cast<uint32_t>(speech_samples));
        return 0;
    }
    const size_t header = mode == 1 ? 46 : 60;
    check(file.size() >= header + 24);
    check(little32(file, 4) == file.size() - 8);
    const uint32_t stored = little32(file, header - 4);
    // Mu-law stores a byte a sample; ADPCM whole blocks of 505 samples.
    if (mode == 1) check(stored == static_cast<uint32_t>(speech_samples));
    if (mode == 2) check(stored == 256u * static_cast<uint32_t>((speech_samples + 504) / 505));
    PAP_Wave reader;
    int fd = ::open(savePath().c_str(), O_RDONLY);
    check(fd >= 0);
    int tail = 0, align = 0, rate = 0, extra = 0, bits = 0;
    check(reader.Read_Header_Wave(fd, &tail, 1, &align, &rate, &extra, &bits) >= 0);
    check(tail == static_cast<int>(header + stored));
    PAP_Label* labels = nullptr;
    check(reader.Read_Tail_Wave(fd, tail, 256, 1, &labels) != -1);
    close(fd);
    return 0;
}
