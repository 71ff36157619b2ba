// Arbitrary option texts (the fourth field of the audio string, which the
// client sends) through the microphone library's option parser: accepted
// with values in range and a device text that names no file-writing plugin,
// or refused; nothing is read past the text's end.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "alsa_options.h"
#include "audio_file_source.h"

namespace {

void check(bool condition)
{
    if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // An exact-size copy, terminated, so that a read past the end shows.
    std::vector<char> text(data, data + size);
    text.push_back('\0');
    kado_audio::AlsaOptions options;
    if (kado_audio::ParseAlsaOptions(text.data(), &options)) {
        check(!options.device.empty() && options.device.size() <= 255);
        for (char c : options.device)
            check(std::strchr("/'\"{} \\$", c) == nullptr && c > 0x20 && c < 0x7f);
        std::string plugin = options.device.substr(0, options.device.find(':'));
        check(plugin != "file" && plugin != "tee" && plugin != "shm");
        check(options.chunk_ms >= 1 && options.chunk_ms <= 1000);
        check(options.watchdog == 0 || options.watchdog == 1);
        check(std::strlen(text.data()) <= 4096);
        int bytes = kado_audio::ChunkBytes(16000, options.chunk_ms);
        check(bytes >= 0 && bytes <= 30000 && bytes % 2 == 0);
    }
    return 0;
}
