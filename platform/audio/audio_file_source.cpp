/*
 * Plays recorded audio in place of a live device: option text is parsed, paths are resolved under
 * a root directory, and a file or playlist is turned into mono 16-bit samples at the engine's
 * rate. LoadAudioFile reads a file whole and hands the bytes to DecodeAudio; the samples then move
 * into a Player. Start fixes the length and pace, each Read hands out what is due by then, and
 * Stop gives back the samples and the descriptor. The last helpers, for number options, chunk
 * sizes and connection answers, also serve the microphone library.
 */
#include "audio_file_source.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "audio_library.h"
#include "shared_file_image.h"

namespace kado_audio {

namespace {

const size_t kMaxFileOptionText = 4096;
const int kMaxPacketBytes = 30000;
const long long kMaxFileBytes = 256LL * 1024 * 1024;

uint32_t le32(const uint8_t* p)
{
    // The top byte is widened to unsigned before the shift, because a value of 128 or more shifted
    // by 24 would not fit a signed int.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Replaces what the vector held, despite the name. Samples are built byte by byte as
// little-endian, whatever the host's order, and an odd last byte is dropped.
void appendSamples(const uint8_t* data, size_t bytes, std::vector<int16_t>* samples)
{
    size_t count = bytes / 2;
    samples->resize(count);
    for (size_t i = 0; i < count; ++i)
        (*samples)[i] = static_cast<int16_t>(le16(data + 2 * i));
}

int64_t nowNs()
{
    // The monotonic clock keeps the pace steady when the wall clock is set.
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

}  // namespace

// Starts from the defaults, so options left out keep them; a repeated option takes its last value.
// On false, the items before the bad one have already been written to `out`.
bool ParseOptions(const char* text, Options* out)
{
    *out = Options();
    if (!text) return true;
    // Looking one byte past the limit tells a text of exactly 4096 bytes, which is taken, from a
    // longer one, without scanning the rest.
    size_t length = strnlen(text, kMaxFileOptionText + 1);
    if (length > kMaxFileOptionText) return false;
    std::string all(text, length);
    size_t start = 0;
    while (start <= all.size()) {
        // The split comes before any look at the key, so a file or playlist name cannot hold a
        // comma. It may hold '=', since only the first one ends the key.
        size_t end = all.find(',', start);
        if (end == std::string::npos) end = all.size();
        std::string item = all.substr(start, end - start);
        start = end + 1;
        if (item.empty()) {
            if (end == all.size()) break;
            continue;
        }
        size_t equals = item.find('=');
        if (equals == std::string::npos) return false;
        std::string key = item.substr(0, equals);
        std::string value = item.substr(equals + 1);
        int number = 0;
        if (key == "file") {
            if (value.empty()) return false;
            out->file = value;
        } else if (key == "playlist") {
            if (value.empty()) return false;
            out->playlist = value;
        } else if (key == "raw_rate") {
            if (!ParseOptionInt(value, 1000, 192000, &out->raw_rate)) return false;
        } else if (key == "pace") {
            if (value == "fast")
                out->fast = true;
            else if (value == "realtime")
                out->fast = false;
            else
                return false;
        } else if (key == "chunk_ms") {
            if (!ParseOptionInt(value, 1, 1000, &out->chunk_ms)) return false;
        } else if (key == "fd") {
            if (!ParseOptionInt(value, 0, 1, &number)) return false;
            out->use_fd = number != 0;
        } else if (key == "watchdog") {
            if (!ParseOptionInt(value, 0, 1, &out->watchdog)) return false;
        } else if (key == "pad_ms") {
            if (!ParseOptionInt(value, 0, 60000, &out->pad_ms)) return false;
        } else {
            return false;
        }
    }
    return true;
}

// The environment variable wins when it is set and not empty. Otherwise the answer is the "audio"
// directory beside the executable's own: "/opt/kado/bin/" gives "/opt/kado/audio", "/bin" gives
// "/audio", and a bare "bin" or null gives "./audio".
std::string AudioRoot(const char* executable_dir)
{
    const char* root = std::getenv("KADO_AUDIO_ROOT");
    if (root && *root) return root;
    std::string dir = executable_dir ? executable_dir : "";
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    size_t slash = dir.rfind('/');
    std::string parent =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : dir.substr(0, slash));
    if (parent.back() != '/') parent += '/';
    return parent + "audio";
}

// Answers the real path of a regular file below the root, or an empty string for every refusal. An
// absolute path is taken as it stands but must still lie below the root.
std::string ResolveInRoot(const std::string& root, const std::string& path)
{
    if (root.empty() || path.empty() || path.size() >= PATH_MAX) return std::string();
    char real_root[PATH_MAX];
    if (!realpath(root.c_str(), real_root)) return std::string();
    std::string candidate = path[0] == '/' ? path : root + "/" + path;
    char real_file[PATH_MAX];
    // Links and ".." are resolved before the comparison, so the prefix test sees where the file
    // really is.
    if (!realpath(candidate.c_str(), real_file)) return std::string();
    std::string base = real_root;
    // The closing slash makes the prefix end at a whole directory name: without it,
    // "/srv/audio2/a.wav" would pass for a root of "/srv/audio".
    if (base != "/") base += '/';
    std::string resolved = real_file;
    if (resolved.size() <= base.size() || resolved.compare(0, base.size(), base) != 0)
        return std::string();
    struct stat info;
    if (stat(real_file, &info) != 0 || !S_ISREG(info.st_mode)) return std::string();
    return resolved;
}

// One name a line. Blanks around a name and the '\r' of a CRLF ending are cut, blanks inside it
// stay, and lines whose first visible character is '#' are skipped. False when no name remains.
bool ReadPlaylist(const std::string& image, std::vector<std::string>* files)
{
    files->clear();
    size_t start = 0;
    while (start < image.size()) {
        size_t end = image.find('\n', start);
        if (end == std::string::npos) end = image.size();
        std::string line = image.substr(start, end - start);
        start = end + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.pop_back();
        size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#') continue;
        files->push_back(line.substr(first));
    }
    return !files->empty();
}

int DecodeAudio(const uint8_t* data, size_t size, int engine_rate, int raw_rate,
                std::vector<int16_t>* samples)
{
    samples->clear();
    if (size < 4 || std::memcmp(data, "RIFF", 4) != 0) {
        // Without a RIFF header the bytes are taken as bare samples. A raw_rate of 0 means the
        // engine's own rate; any other rate is refused, as nothing here resamples.
        if ((raw_rate ? raw_rate : engine_rate) != engine_rate) return AUDIO_RC_BAD_AUDIO;
        appendSamples(data, size, samples);
        return 0;
    }
    if (size < 12 || std::memcmp(data + 8, "WAVE", 4) != 0) return AUDIO_RC_BAD_AUDIO;
    bool have_format = false;
    size_t offset = 12;
    // `offset` never passes `size`, which the check at the loop's end ensures; otherwise this
    // unsigned subtraction would wrap and the loop would read beyond the data.
    while (size - offset >= 8) {
        const uint8_t* chunk = data + offset;
        uint32_t length = le32(chunk + 4);
        size_t body = offset + 8;
        size_t room = size - body;
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            // Both the claimed length and the bytes really present must cover the 16 bytes of
            // fields read below, the last of which ends at chunk + 24.
            if (length < 16 || room < 16) return AUDIO_RC_BAD_AUDIO;
            uint16_t tag = le16(chunk + 8);
            uint16_t channels = le16(chunk + 10);
            uint32_t rate = le32(chunk + 12);
            uint16_t bits = le16(chunk + 22);
            if (tag != 1 || channels != 1 || bits != 16) return AUDIO_RC_BAD_AUDIO;
            if (static_cast<int64_t>(rate) != engine_rate) return AUDIO_RC_BAD_AUDIO;
            have_format = true;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            if (!have_format) return AUDIO_RC_BAD_AUDIO;
            // A data chunk that claims more than the file holds is played as
            // far as the file goes.
            appendSamples(chunk + 8, length < room ? length : room, samples);
            return 0;
        }
        if (length > room) return AUDIO_RC_BAD_AUDIO;
        // Chunks start on even offsets, so an odd length is followed by one pad byte: a body at 20
        // with length 5 puts the next chunk at 26.
        offset = body + length + (length & 1);
        if (offset > size) return AUDIO_RC_BAD_AUDIO;
    }
    return AUDIO_RC_BAD_AUDIO;
}

int LoadAudioFile(const std::string& path, int engine_rate, int raw_rate,
                  std::vector<int16_t>* samples)
{
    int fd = open_regular_file(path.c_str(), O_RDONLY);
    if (fd < 0) return AUDIO_RC_BAD_AUDIO;
    struct stat info;
    // The checks look at the opened descriptor, so they hold for the very file that is read below,
    // even if the path is changed meanwhile.
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > kMaxFileBytes) {
        close(fd);
        return AUDIO_RC_BAD_AUDIO;
    }
    std::vector<uint8_t> image(static_cast<size_t>(info.st_size));
    size_t done = 0;
    while (done < image.size()) {
        ssize_t got = read(fd, image.data() + done, image.size() - done);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += static_cast<size_t>(got);
    }
    close(fd);
    // A file that became shorter after its size was taken leaves fewer bytes than planned; the
    // unread tail must not be decoded as silence.
    image.resize(done);
    return DecodeAudio(image.data(), image.size(), engine_rate, raw_rate, samples);
}

Player::~Player() { Stop(); }

// Answers the descriptor to wait on, or -1 when none was asked for or could be made; playing has
// begun in either case. The Player keeps ownership and closes it in Stop.
int Player::Start(std::vector<int16_t> samples, int pad_bytes, int chunk_bytes, int chunk_ms,
                  bool fast, bool use_fd)
{
    Stop();
    samples_ = std::move(samples);
    // Padding is counted in the total but never stored: 1000 samples and 641 pad bytes give 2000 +
    // 640 = 2640, and Read makes up the zeros.
    total_ = samples_.size() * 2 + static_cast<size_t>(pad_bytes > 0 ? pad_bytes & ~1 : 0);
    position_ = 0;
    chunk_bytes_ = static_cast<size_t>(chunk_bytes > 2 ? chunk_bytes & ~1 : 2);
    chunk_ms_ = chunk_ms > 0 ? chunk_ms : 20;
    fast_ = fast;
    playing_ = true;
    start_ns_ = nowNs();
    if (!use_fd) return -1;
    if (fast_) {
        // The count starts at 1, so the descriptor is readable at once and stays so until Read
        // empties it at the end.
        fd_ = eventfd(1, EFD_NONBLOCK | EFD_CLOEXEC);
    } else {
        fd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        if (fd_ >= 0) {
            itimerspec tick = {};
            tick.it_interval.tv_sec = chunk_ms_ / 1000;
            tick.it_interval.tv_nsec = (chunk_ms_ % 1000) * 1000000L;
            // The first tick comes after one whole chunk, when due() first has something to give.
            // A zero value here would leave the timer disarmed.
            tick.it_value = tick.it_interval;
            if (timerfd_settime(fd_, 0, &tick, nullptr) != 0) {
                close(fd_);
                fd_ = -1;
            }
        }
    }
    return fd_;
}

// Bytes that may have been handed out by now, counted from the start rather than from the last
// read, so a late reader catches up. With 640-byte chunks of 20 ms and a total of 1500, 45 ms
// gives 1280 and 60 ms gives 1500.
size_t Player::due() const
{
    if (fast_) return total_;
    int64_t elapsed_ms = (nowNs() - start_ns_) / 1000000;
    size_t chunks = static_cast<size_t>(elapsed_ms / chunk_ms_);
    // The cap is enough to cover the total and keeps the product below small however long the
    // recording stays open.
    if (chunks > total_ / chunk_bytes_ + 1) chunks = total_ / chunk_bytes_ + 1;
    size_t bytes = chunks * chunk_bytes_;
    return bytes < total_ ? bytes : total_;
}

namespace {

long readDescriptor(int fd, void* buffer, size_t size)
{
    return static_cast<long>(read(fd, buffer, size));
}

}  // namespace

// Player::Read reaches its descriptor through this pointer, so assigning another function replaces
// both of its descriptor reads.
long (*ReadDescriptor)(int fd, void* buffer, size_t size) = readDescriptor;

void Player::Read(void* buffer, int size, int* bytes, int* flags)
{
    *bytes = 0;
    *flags = 0;
    // One read takes every tick of the timerfd that came since the last.
    if (fd_ >= 0 && !fast_) {
        uint64_t ticks;
        ReadDescriptor(fd_, &ticks, sizeof(ticks));
    }
    if (!playing_) return;
    size_t room = size > 0 ? static_cast<size_t>(size) & ~static_cast<size_t>(1) : 0;
    size_t ready = due() - position_;
    // With 5000 bytes ready, room for 1500 and chunks of 640, 1280 bytes are taken and the rest
    // waits for the next read.
    size_t take = ready < room ? ready : room;
    // Whole chunks only, but for the file's last bytes and a buffer smaller
    // than a chunk.
    if (take < ready && take >= chunk_bytes_) take -= take % chunk_bytes_;
    if (take < ready && take < chunk_bytes_) take = room < ready ? room : ready;
    size_t sample_bytes = samples_.size() * 2;
    uint8_t* out = static_cast<uint8_t*>(buffer);
    // Runs at most twice, once for samples and once for padding: at position 1920 of 2000 sample
    // bytes, a take of 640 copies 80 bytes and clears 560.
    for (size_t done = 0; done < take;) {
        size_t at = position_ + done;
        size_t step;
        if (at < sample_bytes) {
            step = std::min(take - done, sample_bytes - at);
            std::memcpy(out + done, reinterpret_cast<const uint8_t*>(samples_.data()) + at, step);
        } else {
            step = take - done;
            std::memset(out + done, 0, step);
        }
        done += step;
    }
    position_ += take;
    *bytes = static_cast<int>(take);
    // The end flag comes with the last bytes, not in an empty read after them. An empty source
    // ends on its first read.
    if (position_ >= total_) {
        *flags |= AUDIO_FLAG_END;
        // The eventfd stayed readable while audio remained; now it is not.
        if (fd_ >= 0 && fast_) {
            uint64_t count;
            ReadDescriptor(fd_, &count, sizeof(count));
        }
    } else if (fast_) {
        *flags |= AUDIO_FLAG_MORE;
    }
}

void Player::Stop()
{
    playing_ = false;
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    samples_.clear();
    samples_.shrink_to_fit();
    total_ = position_ = 0;
}

// Takes digits only, so no sign or blank passes, and leaves `out` untouched on false. Nine digits
// at most keep the sum within a 32-bit long; leading zeros are fine.
bool ParseOptionInt(const std::string& text, int low, int high, int* out)
{
    if (text.empty() || text.size() > 9) return false;
    long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    if (value < low || value > high) return false;
    *out = static_cast<int>(value);
    return true;
}

// Bytes of one chunk, or 0 when it cannot be used. 16000 at 20 ms gives 640; 11025 at 20 ms gives
// 441, cut to 440 to keep whole samples; 16000 at 1000 ms gives 32000, over the packet limit, so
// 0.
int ChunkBytes(int rate, int chunk_ms)
{
    if (rate < 1000 || rate > 192000 || chunk_ms < 1) return 0;
    long long bytes = static_cast<long long>(rate) * 2 * chunk_ms / 1000;
    bytes &= ~1LL;
    if (bytes <= 0 || bytes > kMaxPacketBytes) return 0;
    return static_cast<int>(bytes);
}

void WriteConnectAnswers(int watchdog, int packet_bytes, int* watchdog_out, int* packet_bytes_out,
                         int* byte_order, int* reserved1, int* reserved2)
{
    if (watchdog_out) *watchdog_out = watchdog;
    if (packet_bytes_out) *packet_bytes_out = packet_bytes;
    if (byte_order) *byte_order = 0;
    if (reserved1) *reserved1 = 0;
    if (reserved2) *reserved2 = 0;
}

// `text` must have room for AUDIO_SOURCE_TEXT_SIZE bytes; a longer value is cut. The length is
// taken from the written text, so it fits a cut value too, and counts the closing zero:
// "device=default" answers 15.
void WriteSourceText(const std::string& value, short* length, char* text)
{
    if (text) {
        std::snprintf(text, AUDIO_SOURCE_TEXT_SIZE, "%s", value.c_str());
        if (length) *length = static_cast<short>(std::strlen(text) + 1);
    } else if (length) {
        *length = 0;
    }
}

}  // namespace kado_audio
