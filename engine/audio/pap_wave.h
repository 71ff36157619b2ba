// Files of saved audio: their byte layouts, the writer of the WAV header and
// tail, and the readers of such files.
//
// The audio controller saves one file per utterance: a raw linear file (a
// 16-byte header, then 16-bit samples in host order), a mu-law WAV file
// (format tag 7, a 46-byte header) or an IMA ADPCM WAV file (format tag 17,
// a 60-byte header with a "fact" chunk).  Only the audio of speech is
// stored.  A WAV file ends with a tail that marks the speech segments: a
// "cue " chunk with one cue point per change of the speech state (the
// sample in the stored data where it happens) and a "LIST" chunk of type
// "adtl" with one "labl" label per cue point (the decimal byte offset in
// the linear audio the recording counted).  Every number in a WAV file is
// little-endian; the raw header's sample count is big-endian.
//
// The layouts are named once below: each states its record as a packed
// struct (`Body`) with the fields' widths in the fields' order, and a
// static_assert holds the offsets to the format's tables.
//
// PAP_Wave writes the header (twice per file: a provisional one when
// recording starts, the final one when the file is closed) and the tail.
// Its readers take any file: every chunk size, count and offset is checked
// against the file, and a file that does not hold what it claims is a
// failure (-1, traced), never a read outside it.  The readers keep what
// they read (the segments and a list of label records) until the next read
// or the next tail written.  The variant with format tag 260 has a writer
// and a reader of its own (HRL_*): its cue points carry a slope from the
// counted audio to the stored data.
//
// Failures are traced at ENG level 1 under the operation's error title;
// none emits an operator message (the controller does).
#ifndef KADO_ENGINE_PAP_WAVE_H
#define KADO_ENGINE_PAP_WAVE_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "corvane.h"

// The offset of member `member` of Body, named NAME.
#define WAVE_FIELD(NAME, member) \
    static constexpr int NAME = static_cast<int>(offsetof(Body, member))

// The header of a raw linear file ("PCM8    ").
struct RawPcmHeader {
    struct __attribute__((packed)) Body {
        char tag[8];     // the format tag, no terminator
        uint32_t count;  // samples saved, big-endian
        uint32_t zero;
    };
    static constexpr int SIZE = sizeof(Body);
    WAVE_FIELD(TAG, tag);
    WAVE_FIELD(COUNT, count);
    WAVE_FIELD(ZERO, zero);
    static_assert(SIZE == 16 && TAG == 0 && COUNT == 8 && ZERO == 12, "raw header");
};

// The header of a mu-law WAV file (format tag 7).
struct WaveMuLawHeader {
    struct __attribute__((packed)) Body {
        char riff[4];               // "RIFF"
        uint32_t riff_size;         // data + tail + 38
        char wave[4];               // "WAVE"
        char fmt[4];                // "fmt "
        uint32_t fmt_size;          // 18
        uint16_t format_tag;        // 7
        uint16_t channels;          // 1
        uint32_t rate;              // samples per second
        uint32_t bytes_per_second;  // = rate
        uint16_t block_align;       // 1
        uint16_t bits;              // 8
        uint16_t extra_size;        // 0
        char data[4];               // "data"
        uint32_t data_size;         // stored bytes
    };
    static constexpr int SIZE = sizeof(Body);
    WAVE_FIELD(RIFF, riff);
    WAVE_FIELD(RIFF_SIZE, riff_size);
    WAVE_FIELD(WAVE, wave);
    WAVE_FIELD(FMT, fmt);
    WAVE_FIELD(FMT_SIZE, fmt_size);
    WAVE_FIELD(FORMAT_TAG, format_tag);
    WAVE_FIELD(CHANNELS, channels);
    WAVE_FIELD(RATE, rate);
    WAVE_FIELD(BYTES_PER_SECOND, bytes_per_second);
    WAVE_FIELD(BLOCK_ALIGN, block_align);
    WAVE_FIELD(BITS, bits);
    WAVE_FIELD(EXTRA_SIZE, extra_size);
    WAVE_FIELD(DATA, data);
    WAVE_FIELD(DATA_SIZE, data_size);
    static_assert(SIZE == 46 && RIFF_SIZE == 4 && FMT_SIZE == 16 && FORMAT_TAG == 20 &&
                      RATE == 24 && BYTES_PER_SECOND == 28 && BLOCK_ALIGN == 32 && BITS == 34 &&
                      EXTRA_SIZE == 36 && DATA == 38 && DATA_SIZE == 42,
                  "mu-law header");
    // What the RIFF size counts besides the data and the tail.
    static constexpr int RIFF_REST = SIZE - 8;
};

// The header with a "fact" chunk: IMA ADPCM (format tag 17), linear (1) and
// the variant 260.
struct WaveFactHeader {
    struct __attribute__((packed)) Body {
        char riff[4];               // "RIFF"
        uint32_t riff_size;         // data + tail + 52 (0 for tag 260)
        char wave[4];               // "WAVE"
        char fmt[4];                // "fmt "
        uint32_t fmt_size;          // 20
        uint16_t format_tag;        // 17, 1 or 260
        uint16_t channels;          // 1
        uint32_t rate;              // samples per second
        uint32_t bytes_per_second;  // tag 17: rate x block align / samples per block
        uint16_t block_align;       // tag 17: 256, or 512 at 22050 Hz
        uint16_t bits;              // tag 17: 4; tag 260: frames x 256 + bits
        uint16_t extra_size;        // 2 (0 for tag 260)
        uint16_t extra;             // tag 17: samples per block; tag 1: 1
        char fact[4];               // "fact"
        uint32_t fact_size;         // 4
        uint32_t fact_count;        // linear samples (tag 260: frames)
        char data[4];               // "data"
        uint32_t data_size;         // stored bytes
    };
    static constexpr int SIZE = sizeof(Body);
    WAVE_FIELD(RIFF, riff);
    WAVE_FIELD(RIFF_SIZE, riff_size);
    WAVE_FIELD(WAVE, wave);
    WAVE_FIELD(FMT, fmt);
    WAVE_FIELD(FMT_SIZE, fmt_size);
    WAVE_FIELD(FORMAT_TAG, format_tag);
    WAVE_FIELD(CHANNELS, channels);
    WAVE_FIELD(RATE, rate);
    WAVE_FIELD(BYTES_PER_SECOND, bytes_per_second);
    WAVE_FIELD(BLOCK_ALIGN, block_align);
    WAVE_FIELD(BITS, bits);
    WAVE_FIELD(EXTRA_SIZE, extra_size);
    WAVE_FIELD(EXTRA, extra);
    WAVE_FIELD(FACT, fact);
    WAVE_FIELD(FACT_SIZE, fact_size);
    WAVE_FIELD(FACT_COUNT, fact_count);
    WAVE_FIELD(DATA, data);
    WAVE_FIELD(DATA_SIZE, data_size);
    static_assert(SIZE == 60 && RIFF_SIZE == 4 && FMT_SIZE == 16 && FORMAT_TAG == 20 &&
                      RATE == 24 && BYTES_PER_SECOND == 28 && BLOCK_ALIGN == 32 && BITS == 34 &&
                      EXTRA_SIZE == 36 && EXTRA == 38 && FACT == 40 && FACT_SIZE == 44 &&
                      FACT_COUNT == 48 && DATA == 52 && DATA_SIZE == 56,
                  "fact header");
    static constexpr int RIFF_REST = SIZE - 8;
};

// The chunk headers of the tail: "cue " (size, count of points) and "LIST"
// (size, type "adtl").
struct WaveChunkHeader {
    struct __attribute__((packed)) Body {
        char id[4];
        uint32_t size;
        uint32_t value;  // "cue ": the count of points; "LIST": "adtl"
    };
    static constexpr int SIZE = sizeof(Body);
    WAVE_FIELD(ID, id);
    WAVE_FIELD(CHUNK_SIZE, size);
    WAVE_FIELD(VALUE, value);
    static_assert(SIZE == 12 && CHUNK_SIZE == 4 && VALUE == 8, "chunk header");
};

// A cue point.
struct WaveCuePoint {
    struct __attribute__((packed)) Body {
        uint32_t identifier;
        uint32_t position;     // the sample in the stored data
        char chunk[4];         // "data"
        uint32_t chunk_start;  // 0 (tag 260: the slope)
        uint32_t block_start;  // 0
        uint32_t sample_offset;
    };
    static constexpr int SIZE = sizeof(Body);
    WAVE_FIELD(IDENTIFIER, identifier);
    WAVE_FIELD(POSITION, position);
    WAVE_FIELD(CHUNK, chunk);
    WAVE_FIELD(CHUNK_START, chunk_start);
    WAVE_FIELD(BLOCK_START, block_start);
    WAVE_FIELD(SAMPLE_OFFSET, sample_offset);
    static_assert(SIZE == 24 && POSITION == 4 && CHUNK == 8 && CHUNK_START == 12 &&
                      BLOCK_START == 16 && SAMPLE_OFFSET == 20,
                  "cue point");
};

// A label of the "adtl" list.
struct WaveLabel {
    struct __attribute__((packed)) Body {
        char id[4];     // "labl"
        uint32_t size;  // 20
        uint32_t cue;   // identifier of its cue point
        char text[16];  // decimal text, NUL-terminated inside
    };
    static constexpr int SIZE = sizeof(Body);
    static constexpr int TEXT_SIZE = sizeof(Body::text);
    WAVE_FIELD(ID, id);
    WAVE_FIELD(LABEL_SIZE, size);
    WAVE_FIELD(CUE, cue);
    WAVE_FIELD(TEXT, text);
    static_assert(SIZE == 28 && LABEL_SIZE == 4 && CUE == 8 && TEXT == 12 && TEXT_SIZE == 16,
                  "label");
};

#undef WAVE_FIELD

// Bytes of the tail of a WAV file with n label records after the head.
inline int64_t waveTailSize(int64_t records)
{
    int64_t n = (records + 1) / 2 * 2;
    return WaveChunkHeader::SIZE * 2 + n * (WaveCuePoint::SIZE + WaveLabel::SIZE);
}

// The bytes of one IMA ADPCM block that the header of a file at `rate`
// names: 512 at 22050 Hz, else 256.  A block holds 1 + 2 x (bytes - 4)
// samples (1017 or 505); the data of a file must be cut into such blocks.
inline int waveAdpcmBlockBytes(uint32_t rate) { return rate == 22050 ? 512 : 256; }

// The raw header image of a linear file: the 8 characters of `tag` and the
// sample count in big-endian order.
void buildRawPcmHeader(uint8_t (&image)[RawPcmHeader::SIZE], const char* tag, uint32_t samples);

// A label record of a recording: a change of the speech state, with the
// save counters at that moment.  A list starts with a zeroed head record
// that is not written; the first record after it is a start of speech,
// then they alternate.
struct PAP_Label {
    int32_t linear = 0;   // linear bytes saved
    int32_t stored = 0;   // stored bytes (after compression)
    int32_t counted = 0;  // counted bytes (the audio the recording saw)
    int32_t speech = 0;   // 1 speech begins, 0 silence begins
    PAP_Label* next = nullptr;
};

// Save modes of Write_Header_Wave.
const int PAP_WAVE_LINEAR = 0;
const int PAP_WAVE_MULAW = 1;
const int PAP_WAVE_ADPCM = 2;

class PAP_Wave : public Corvane {
public:
    PAP_Wave();
    ~PAP_Wave() override;
    PAP_Wave(const PAP_Wave&) = delete;
    PAP_Wave& operator=(const PAP_Wave&) = delete;

    void Log(int level) override;

    // Writes the header of `mode` (PAP_WAVE_MULAW: 46 bytes; PAP_WAVE_ADPCM
    // and PAP_WAVE_LINEAR: 60) at the start of the file (at the current
    // offset when no_seek) for the rate (truncated), the linear bytes, the
    // stored data bytes and the tail bytes.  The mu-law and ADPCM modes set
    // the compression kind that Write_Tail_Wave uses.  The bytes written,
    // or -1 (also for an unknown mode, before writing).
    int Write_Header_Wave(int fd, int mode, double rate, int linear_bytes, int data_size,
                          int tail_size, int no_seek);

    // Appends the tail for the records after `head` (at the end of the file
    // when seek_to_end is 1), with a closing cue point and label at the
    // totals when the number of records is odd; the tail's size goes to
    // tail_size.  0, or -1 (also before a header set the compression kind).
    // Clears what the readers kept of the segments.
    int Write_Tail_Wave(int fd, PAP_Label* head, int* tail_size, int counted_total,
                        int stored_total, int seek_to_end);

    // Reads the header (from the start when seek): 1 for mu-law (tag 7,
    // 46-byte header), 0 for IMA ADPCM (tag 17), 2 for tag 260, -1 for any
    // other tag (tail offset 0) or a failure.  Gives the tail offset (the
    // header and the data), the block align, the rate and the bits per
    // sample; for tag 260 `extra` gets the "fact" count (bits field 0) or the
    // low byte of the bits field (block align: its high byte).  A data size
    // beyond the file is a failure.
    int Read_Header_Wave(int fd, int* tail_offset, int seek, int* block_align, int* rate,
                         int* extra, int* bits);

    // Reads the tail at tail_offset into a new list of label records (a
    // zeroed head, then a start and an end record per segment with its
    // stored bytes and its label's value), valid until the next read.  0;
    // 1 without a "cue" chunk of 2 points or more (list null); -1 after a
    // failure.
    int Read_Tail_Wave(int fd, int tail_offset, int stored_block, int samples_per_unit,
                       PAP_Label** list);

    // Maps a start and an end time (units of samples_per_unit samples) to
    // offsets in the stored data: start_offset and end_offset on block
    // bounds (the start rounded down, the end up), start_skip and end_skip
    // the linear bytes to leave at the two ends.  Through the segments of
    // the tail's cue points (0), or by scaling the linear offset when the
    // file has none (1); -1 after a failure or for block sizes that are not
    // positive.
    int Read_Tail_Wave(int fd, int tail_offset, int bits, int samples_per_unit, int stored_block,
                       int linear_block, int start, int end, int* start_offset, int* end_offset,
                       int* start_skip, int* end_skip);

    // The start record of the segment whose preceding silence lies nearest
    // before the time (centiseconds), from the last read; 0, or -1 (record
    // null) when no read left segments.
    int Csec_To_Previous_Silence(int csec, PAP_Label** record);

    // The tag-260 header over the file as it is (the data is the file less
    // the header and the tail).  A failed seek closes the file.  60, or -1.
    int HRL_Write_Header_Wave(int fd, int tail_size, double rate, int bits, int frames);
    // Appends a "cue " chunk of one point per record (position the counted
    // bytes, slope the speech flag, sample offset the stored bytes).  0, or
    // -1.
    int HRL_Write_Tail_Wave(int fd, PAP_Label* head, int* tail_size);
    // Maps a start and an end time through the points of that chunk.  0;
    // 1 when start >= end (0 and 0) or without such a chunk (the times
    // unchanged); -1 after a failure.
    int HRL_Read_Tail_Wave(int fd, int tail_offset, int start, int end, int* start_out,
                           int* end_out);

    // The value with its bytes reversed, stored at `out`.
    static void _swap_long(void* out, uint32_t value);
    static void _swap_short(void* out, uint16_t value);

    // -1 before a header was written, 1 mu-law, 0 IMA ADPCM.
    int compression() const { return compression_; }
    // The block sizes the last tail read used.
    int linearBlock() const { return linear_block_; }
    int storedBlock() const { return stored_block_; }

private:
    struct Segment {
        int32_t start;        // stored bytes
        int32_t start_label;  // counted bytes
        int32_t end;
        int32_t end_label;
    };
    // Reads the "cue " chunk at tail_offset and its labels into the
    // segments and a new list: 0; 1 without a usable chunk; -1 after a
    // failure, traced under `title`.
    int readCues(int fd, int tail_offset, int bits, const char* title);
    void freeTables();

    int compression_ = -1;
    int samples_per_unit_ = 0;
    int linear_block_ = 0;
    int stored_block_ = 0;
    // What the last read kept: the segments (the four tables) and the
    // label list's records (the head first).
    std::vector<Segment> segments_;
    bool tables_allocated_ = false;
    int cue_points_read_ = 0;
    std::vector<PAP_Label> labels_;
    PAP_Label* label_head_ = nullptr;
    // The tail being written.
    std::vector<uint8_t> tail_;
};

#endif
