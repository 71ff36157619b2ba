// The audio files that our audio library (audlinux) plays as the
// microphone: its options, the files it may read and the pacing of their
// samples.  Kept apart from the library's entry points so that the tests and
// fuzz targets reach them directly.
#ifndef KADO_PLATFORM_AUDIO_FILE_SOURCE_H
#define KADO_PLATFORM_AUDIO_FILE_SOURCE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kado_audio {

// The options of the audio string's fourth field, comma-separated.
struct Options {
    std::string file;      // file=PATH: played by every recording
    std::string playlist;  // playlist=PATH: one file a line, one per recording
    int raw_rate = 0;      // raw_rate=N: rate of raw files (0: the engine's)
    bool fast = false;     // pace=fast: all at once; pace=realtime (default)
    int chunk_ms = 20;     // chunk_ms=N: 1 to 1000
    bool use_fd = true;    // fd=1|0: hand the server a descriptor
    int watchdog = 0;      // watchdog=0|1
    int pad_ms = 0;        // pad_ms=N: zeros after the file, 0 to 60000
};

// Parses the option text (null or empty: the defaults).  False for an
// unknown option, a value out of range or a text longer than 4096 bytes.
bool ParseOptions(const char* text, Options* out);

// A decimal option value of at most nine digits, within [low, high].
bool ParseOptionInt(const std::string& text, int low, int high, int* out);

// Bytes of one chunk of mono 16-bit samples at `rate`, an even count; 0 when
// the rate is outside 1000 to 192000 or the chunk exceeds the 30000 bytes the
// server accepts.  Both libraries' packet size.
int ChunkBytes(int rate, int chunk_ms);

// The answers of AudioConnect for packets without headers: each answer
// the caller asked for (a pointer that is not null) receives the watchdog
// flag, the packet size, byte order 0 and 0 in the reserved words.
void WriteConnectAnswers(int watchdog, int packet_bytes, int* watchdog_out, int* packet_bytes_out,
                         int* byte_order, int* reserved1, int* reserved2);

// The answer of AudioQuerySource: `value` into `text` (room for
// AUDIO_SOURCE_TEXT_SIZE bytes, cut to fit), its length with the
// terminator into `length`; no text gives the length 0.
void WriteSourceText(const std::string& value, short* length, char* text);

// The audio root: KADO_AUDIO_ROOT, else the folder "audio" beside the
// executable directory.
std::string AudioRoot(const char* executable_dir);

// The real path of `path` (relative to the root, or absolute) when it names
// an existing file below the root; empty otherwise (also for "..").
std::string ResolveInRoot(const std::string& root, const std::string& path);

// The entries of a playlist image, one a line (blank lines and lines
// starting with "#" skipped), as written: each is resolved below the root
// (ResolveInRoot) only when it is played, so that a long list costs nothing
// until then.  False when the image names none.
bool ReadPlaylist(const std::string& image, std::vector<std::string>* files);

// Decodes a file image into 16-bit host-order samples: a WAV file (RIFF,
// format tag 1, one channel, 16 bits) at `engine_rate`, or, when the image
// does not begin "RIFF", raw little-endian samples at raw_rate (0: the
// engine's).  0, or 10 for anything else (another rate included).
int DecodeAudio(const uint8_t* data, size_t size, int engine_rate, int raw_rate,
                std::vector<int16_t>* samples);

// Reads and decodes a file (at most 256 MB).  0 or 10.
int LoadAudioFile(const std::string& path, int engine_rate, int raw_rate,
                  std::vector<int16_t>* samples);

// Plays samples as the microphone, in chunks of chunk_bytes, in real time
// (a timerfd ticking every chunk) or all at once (an eventfd kept readable
// while audio remains).  A read of real-time audio takes one read of the
// timerfd, which both clears it and says whether a tick came: no read that
// finds nothing, and no second look, for each packet; a read in fast pace
// touches the eventfd only to clear it after the last bytes.
class Player {
public:
    Player() = default;
    ~Player();
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

    // Starts playing `samples` followed by pad_bytes zero bytes.  The
    // descriptor to wait on, or -1 (use_fd false, or it could not be made).
    int Start(std::vector<int16_t> samples, int pad_bytes, int chunk_bytes, int chunk_ms, bool fast,
              bool use_fd);
    // Delivers the whole chunks that are due, at most `size` bytes (an even
    // count); flags AUDIO_FLAG_MORE while more is ready in fast pace,
    // AUDIO_FLAG_END with the last bytes.  Clears the descriptor's
    // readiness.  0 bytes once stopped.
    void Read(void* buffer, int size, int* bytes, int* flags);
    void Stop();

    bool playing() const { return playing_; }
    int descriptor() const { return fd_; }
    size_t remaining() const { return total_ - position_; }

private:
    size_t due() const;

    std::vector<int16_t> samples_;
    size_t total_ = 0;     // bytes: samples and padding
    size_t position_ = 0;  // bytes delivered
    size_t chunk_bytes_ = 0;
    int chunk_ms_ = 20;
    bool fast_ = false;
    bool playing_ = false;
    int fd_ = -1;
    int64_t start_ns_ = 0;
};

// What the player reads its descriptor through: read(2) unless a test
// counts the reads.
extern long (*ReadDescriptor)(int fd, void* buffer, size_t size);

}  // namespace kado_audio

#endif
