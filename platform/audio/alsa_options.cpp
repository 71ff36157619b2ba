#include "alsa_options.h"

#include <cstring>

#include "audio_file_source.h"
#include "audio_library.h"

namespace kado_audio {

namespace {

const size_t kMaxAlsaOptionText = 4096;
const size_t kMaxDeviceName = 255;

// The client names the device, and a device text of the sound interface
// can build plugins from its arguments: only names and card arguments are
// taken (no paths, quotes or blocks), and none of the plugins that write to
// files or attach to shared memory, also not as the slave of another
// ("plug:file:out.raw"): no word of the text between ':', ',' and '='
// may name one.
bool validDeviceName(const std::string& name)
{
    if (name.empty() || name.size() > kMaxDeviceName) return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '-' || c == '.' || c == ':' || c == ',' || c == '=';
        if (!ok) return false;
    }
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find_first_of(":,=", start);
        if (end == std::string::npos) end = name.size();
        const std::string word = name.substr(start, end - start);
        for (const char* refused : {"file", "tee", "shm"})
            if (word == refused) return false;
        start = end + 1;
    }
    return true;
}

}  // namespace

bool ParseAlsaOptions(const char* text, AlsaOptions* out)
{
    *out = AlsaOptions();
    if (!text) return true;
    size_t length = strnlen(text, kMaxAlsaOptionText + 1);
    if (length > kMaxAlsaOptionText) return false;
    std::string all(text, length);
    size_t start = 0;
    bool in_device = false;  // the last option was device=: a comma may be its own
    while (start < all.size()) {
        size_t end = all.find(',', start);
        if (end == std::string::npos) end = all.size();
        std::string item = all.substr(start, end - start);
        start = end + 1;
        size_t equals = item.find('=');
        std::string key = equals == std::string::npos ? item : item.substr(0, equals);
        bool known = key == "device" || key == "chunk_ms" || key == "watchdog";
        if (in_device && !known && !item.empty()) {
            // Device names hold commas ("hw:1,0", "hw:CARD=PCH,DEV=0").
            out->device += "," + item;
            if (!validDeviceName(out->device)) return false;
            continue;
        }
        in_device = false;
        if (item.empty()) continue;
        if (equals == std::string::npos) return false;
        std::string value = item.substr(equals + 1);
        if (key == "device") {
            if (!validDeviceName(value)) return false;
            out->device = value;
            in_device = true;
        } else if (key == "chunk_ms") {
            if (!ParseOptionInt(value, 1, 1000, &out->chunk_ms)) return false;
        } else if (key == "watchdog") {
            if (!ParseOptionInt(value, 0, 1, &out->watchdog)) return false;
        } else {
            return false;
        }
    }
    return true;
}

std::vector<std::string> CaptureDevices(const std::vector<DeviceHint>& hints)
{
    std::vector<std::string> names;
    bool has_default = false;
    for (const DeviceHint& hint : hints) {
        if (hint.name.empty() || hint.direction == "Output") continue;
        if (hint.name == "default") {
            has_default = true;
            continue;
        }
        bool seen = false;
        for (const std::string& name : names)
            if (name == hint.name) seen = true;
        if (!seen) names.push_back(hint.name);
    }
    if (has_default) names.insert(names.begin(), "default");
    return names;
}

OverrunPolicy::Answer OverrunPolicy::OnOverrun()
{
    ++streak_;
    if (streak_ == 1) return Answer{0, AUDIO_FLAG_END};
    return Answer{AUDIO_RC_BAD_AUDIO, 0};
}

}  // namespace kado_audio
