// Files of saved audio: the WAV header and tail, and their readers.
#include "pap_wave.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "logfile.h"

namespace {

// Titles for failure(), one per writer or reader, so that a log line names the method that gave
// up. readCues takes its title as a parameter because both Read_Tail_Wave overloads share it.
const char kWriteHeader[] = "PAP_Wave::Write_Header_Wave: Error!";
const char kWriteTail[] = "PAP_Wave::Write_Tail_Wave: Error!";
const char kReadHeader[] = "PAP_Wave::Read_Header_Wave: Error!";
const char kReadTail[] = "PAP_Wave::Read_Tail_Wave: Error!";
const char kHrlWriteHeader[] = "PAP_Wave::HRL_Write_Header_Wave: Error!";
const char kHrlWriteTail[] = "PAP_Wave::HRL_Write_Tail_Wave: Error!";
const char kHrlReadTail[] = "PAP_Wave::HRL_Read_Tail_Wave: Error!";

// Values of the format tag field. Write_Header_Wave writes 1, 7 or 17 and HRL_Write_Header_Wave
// writes 260, while Read_Header_Wave accepts 7, 17 and 260 and answers -1 for the linear tag.
const int kMuLawTag = 7;
const int kAdpcmTag = 17;
const int kLinearTag = 1;
const int kVariantTag = 260;

// The rate at which the ADPCM header names larger blocks.
const uint32_t kWideRate = 22050;

// --- engine log ------------------------------------------------------------

void failure(const char* title, const char* text)
{
    if (LoggerP->IsOn(LOG_ENG, 1)) LoggerP->LogAs(LOG_ENG, "    %-24s %s\n", title, text);
}

// Appends a number straight after the text, without a separator, so the text has to end in its own
// blank, as "rc = " does.
void failure(const char* title, const char* text, long rc)
{
    if (LoggerP->IsOn(LOG_ENG, 1)) LoggerP->LogAs(LOG_ENG, "    %-24s %s%ld\n", title, text, rc);
}

// The format attribute lets the compiler check the arguments against the format string, which it
// could not do for a plain variadic function.
void audDebug(const char* format, ...) __attribute__((format(printf, 1, 2)));
void audDebug(const char* format, ...)
{
    // Tested before the argument list is opened, so a call with the level switched off formats
    // nothing.
    if (!LoggerP->IsOn(LOG_AUD, 3)) return;
    va_list args;
    va_start(args, format);
    LoggerP->LogAsVA(LOG_AUD, format, args);
    va_end(args);
}

// --- bytes -------------------------------------------------------------------

void put16(uint8_t* at, uint32_t value)
{
    at[0] = (uint8_t)value;
    at[1] = (uint8_t)(value >> 8);
}

// Stores the low byte first by shifting, so the result depends neither on the byte order of the
// machine nor on the alignment of the address: 1000 (0x3E8) becomes E8 03 00 00.
void put32(uint8_t* at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        at[i] = (uint8_t)(value >> (8 * i));
}

// Copies exactly four characters and no NUL, so shorter names carry their blank, as in "fmt " and
// "cue ".
void putId(uint8_t* at, const char* id) { std::memcpy(at, id, 4); }

uint32_t get16(const uint8_t* at) { return at[0] | (uint32_t)at[1] << 8; }

uint32_t get32(const uint8_t* at)
{
    // Each byte is widened before its shift; without the cast, a top byte of 0x80 or more would be
    // shifted into the sign bit of an int.
    return at[0] | (uint32_t)at[1] << 8 | (uint32_t)at[2] << 16 | (uint32_t)at[3] << 24;
}

// --- files -------------------------------------------------------------------

// write(2), again when a signal interrupts it; its result.
ssize_t writeBytes(int fd, const void* bytes, size_t size)
{
    // Unlike readBytes, this does not go on after a short write. Callers compare the result with
    // the full size and treat anything less as a failure.
    ssize_t rc;
    do {
        rc = write(fd, bytes, size);
    } while (rc < 0 && errno == EINTR);
    return rc;
}

// Reads up to size bytes (fewer only at the end of the file or after an
// error); the bytes read.
size_t readBytes(int fd, void* bytes, size_t size)
{
    size_t done = 0;
    while (done < size) {
        // A read may deliver less than was asked for, so each round continues behind the bytes
        // already held.
        ssize_t rc = read(fd, static_cast<uint8_t*>(bytes) + done, size - done);
        if (rc < 0 && errno == EINTR) continue;
        // Zero is the end of the file and a negative value an error. Both end the loop, and the
        // caller notices either one by the short count.
        if (rc <= 0) break;
        done += (size_t)rc;
    }
    return done;
}

// Refuses a negative offset before the system call, and counts the seek as done only if the file
// stands exactly where it was asked to.
bool seekTo(int fd, int64_t offset)
{
    return offset >= 0 && lseek(fd, (off_t)offset, SEEK_SET) == (off_t)offset;
}

// The size of the file, -1 when it cannot be known.
int64_t fileSize(int fd)
{
    struct stat info;
    if (fstat(fd, &info) != 0) return -1;
    return (int64_t)info.st_size;
}

// --- numbers -----------------------------------------------------------------

int32_t clampInt(int64_t value)
{
    // Brings the 64-bit results of the offset arithmetic back to the int parameters of the
    // interface, holding them at the bounds instead of letting them wrap.
    return (int32_t)std::max<int64_t>(INT32_MIN, std::min<int64_t>(INT32_MAX, value));
}

// a x b, held at the bounds of int64_t.
int64_t mulSaturated(int64_t a, int64_t b)
{
    int64_t out;
    if (!__builtin_mul_overflow(a, b, &out)) return out;
    // A product that overflows has no zero operand, so the signs alone tell which bound it passed.
    return (a < 0) != (b < 0) ? INT64_MIN : INT64_MAX;
}

// a + b, held at the bounds of int64_t. Only operands of the same sign can overflow, so the sign
// of a is enough to choose the bound.
int64_t addSaturated(int64_t a, int64_t b)
{
    int64_t out;
    if (!__builtin_add_overflow(a, b, &out)) return out;
    return a < 0 ? INT64_MIN : INT64_MAX;
}

// The byte offset in the linear audio of a time in units of
// samples_per_unit samples; never below 0, and held at 2^40 (far beyond any
// counted audio), so that sums of offsets and block sizes stay exact.
int64_t linearOffset(int time, int samples_per_unit)
{
    const int64_t limit = (int64_t)1 << 40;
    // The factor 2 is the two bytes of a 16-bit sample: time 100 with 80 samples per unit gives 2
    // x 100 x 80 = 16000.
    return std::max<int64_t>(0, std::min(limit, mulSaturated(2 * (int64_t)time, samples_per_unit)));
}

// The truncated rate as a header holds it.
uint32_t rateField(double rate)
{
    // Written as a negated comparison so that NaN, which fails every comparison, becomes 0
    // together with the negative rates. Converting such a value, or one too large, to uint32_t
    // would be undefined.
    if (!(rate >= 0)) return 0;
    if (rate >= 4294967295.0) return UINT32_MAX;
    return (uint32_t)rate;
}

// a / b rounded up, for b above 0. Division truncates toward zero, which already rounds a negative
// quotient up: ceilDiv(32000, 1010) is 32 and ceilDiv(-5, 8) is 0.
int64_t ceilDiv(int64_t a, int64_t b) { return a >= 0 ? (a + b - 1) / b : -(-a / b); }

// The value of a label text: a decimal number up to the NUL (or the end of
// the text), after blanks; 0 when there is none.
int32_t labelValue(const uint8_t* text)
{
    size_t i = 0;
    const size_t n = WaveLabel::TEXT_SIZE;
    while (i < n && text[i] == ' ')
        ++i;
    bool negative = false;
    // Takes one sign at most and steps past it; without a digit behind it the value stays 0.
    if (i < n && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    int64_t value = 0;
    for (; i < n && text[i] >= '0' && text[i] <= '9'; ++i)
        value = std::min<int64_t>(value * 10 + (text[i] - '0'), (int64_t)INT32_MAX + 1);
    // The digits are held at INT32_MAX + 1 while they are read, one more than a positive result
    // can have, so that "-2147483648" still comes out exactly. The same digits without the sign
    // are clamped to INT32_MAX.
    return clampInt(negative ? -value : value);
}

}  // namespace

// Fills the header with zeros, then sets the tag and the sample count. The tag must have 8
// readable bytes, as they are copied without looking for a NUL. The count goes in with its high
// byte first, the reverse of put32: 1000 is stored as 00 00 03 E8.
void buildRawPcmHeader(uint8_t (&image)[RawPcmHeader::SIZE], const char* tag, uint32_t samples)
{
    std::memset(image, 0, sizeof(image));
    std::memcpy(image + RawPcmHeader::TAG, tag, 8);
    for (int i = 0; i < 4; ++i)
        image[RawPcmHeader::COUNT + i] = (uint8_t)(samples >> (24 - 8 * i));
}

PAP_Wave::PAP_Wave() = default;

PAP_Wave::~PAP_Wave() = default;

void PAP_Wave::Log(int) {}

// Forgets the segments of the last tail read, after which Csec_To_Previous_Silence answers -1
// until another tail has been read. The label list is left alone, so a list handed out by
// Read_Tail_Wave is still usable.
void PAP_Wave::freeTables()
{
    // Swapping with an empty temporary releases the storage, whereas clear() would keep the
    // capacity.
    std::vector<Segment>().swap(segments_);
    tables_allocated_ = false;
    cue_points_read_ = 0;
}

// --- writers -------------------------------------------------------------------

int PAP_Wave::Write_Header_Wave(int fd, int mode, double rate, int linear_bytes, int data_size,
                                int tail_size, int no_seek)
{
    // An unknown mode is turned away before the file or compression_ is touched.
    if (mode != PAP_WAVE_LINEAR && mode != PAP_WAVE_MULAW && mode != PAP_WAVE_ADPCM) return -1;
    const uint32_t samplesPerSecond = rateField(rate);
    const uint32_t data = (uint32_t)data_size;
    const uint32_t tail = (uint32_t)tail_size;
    // Zeroed and as large as the longer of the two layouts; only the first size bytes are written.
    uint8_t header[WaveFactHeader::SIZE] = {};
    int size;
    if (mode == PAP_WAVE_MULAW) {
        using H = WaveMuLawHeader;
        size = H::SIZE;
        putId(header + H::RIFF, "RIFF");
        // The RIFF size covers what follows its own field, so the data and the tail are added to
        // the constant rest of the header. The caller must therefore know the tail size when the
        // header is written.
        put32(header + H::RIFF_SIZE, data + tail + H::RIFF_REST);
        putId(header + H::WAVE, "WAVE");
        putId(header + H::FMT, "fmt ");
        // The fmt chunk is 18 bytes here, ending with an extra size of 0. The other layout has 20,
        // because two extra bytes follow an extra size of 2.
        put32(header + H::FMT_SIZE, 18);
        put16(header + H::FORMAT_TAG, kMuLawTag);
        put16(header + H::CHANNELS, 1);
        put32(header + H::RATE, samplesPerSecond);
        put32(header + H::BYTES_PER_SECOND, samplesPerSecond);
        put16(header + H::BLOCK_ALIGN, 1);
        put16(header + H::BITS, 8);
        put16(header + H::EXTRA_SIZE, 0);
        putId(header + H::DATA, "data");
        put32(header + H::DATA_SIZE, data);
        // Write_Tail_Wave derives its bits per sample from compression_, so the header has to be
        // written or read with this object before the tail. The linear mode leaves the value as it
        // was.
        compression_ = 1;
    } else {
        using H = WaveFactHeader;
        size = H::SIZE;
        putId(header + H::RIFF, "RIFF");
        put32(header + H::RIFF_SIZE, data + tail + H::RIFF_REST);
        putId(header + H::WAVE, "WAVE");
        putId(header + H::FMT, "fmt ");
        put32(header + H::FMT_SIZE, 20);
        put16(header + H::CHANNELS, 1);
        put32(header + H::RATE, samplesPerSecond);
        put16(header + H::EXTRA_SIZE, 2);
        putId(header + H::FACT, "fact");
        put32(header + H::FACT_SIZE, 4);
        // The fact chunk counts samples, and linear audio has two bytes for each.
        put32(header + H::FACT_COUNT, (uint32_t)linear_bytes / 2);
        putId(header + H::DATA, "data");
        put32(header + H::DATA_SIZE, data);
        if (mode == PAP_WAVE_ADPCM) {
            // Blocks of 256 bytes hold 505 samples, of 512 bytes 1017.
            const uint32_t align = (uint32_t)waveAdpcmBlockBytes(samplesPerSecond);
            // A block opens with 4 bytes that account for one sample, and each further byte holds
            // two: 1 + 2 x (256 - 4) = 505.
            const uint32_t samplesPerBlock = 1 + 2 * (align - 4);
            put16(header + H::FORMAT_TAG, kAdpcmTag);
            // The product is formed in 64 bits because a high rate times the block size can exceed
            // 32. At rate 8000 with blocks of 256 bytes this gives 2048000 / 505 = 4055,
            // truncated.
            put32(header + H::BYTES_PER_SECOND,
                  (uint32_t)((uint64_t)samplesPerSecond * align / samplesPerBlock));
            put16(header + H::BLOCK_ALIGN, align);
            put16(header + H::BITS, 4);
            put16(header + H::EXTRA, samplesPerBlock);
            compression_ = 0;
        } else {
            put16(header + H::FORMAT_TAG, kLinearTag);
            put32(header + H::BYTES_PER_SECOND, (uint32_t)((uint64_t)samplesPerSecond * 2));
            put16(header + H::BLOCK_ALIGN, 2);
            put16(header + H::BITS, 16);
            put16(header + H::EXTRA, 1);
        }
    }
    // With no_seek set, the header goes to wherever the file stands, which also suits a descriptor
    // that cannot seek.
    if (!no_seek && lseek(fd, 0, SEEK_SET) != 0) {
        failure(kWriteHeader, "Bad seek to beginning when writing WAV file header");
        return -1;
    }
    if (writeBytes(fd, header, (size_t)size) != size) {
        failure(kWriteHeader, mode == PAP_WAVE_MULAW ? "Bad writing of Mu-Law WAV file header"
                                                     : "Bad writing of ADPCM WAV file header");
        return -1;
    }
    return size;
}

// Writes a cue chunk with one point per record, then a LIST chunk with one label per record, both
// built in tail_ and sent in a single write. The first element of the list is only a head and its
// values are not written; a null head gives a tail without points. readCues takes the points in
// pairs, so an odd number of records is completed with one made of the two totals. tail_size is
// set only on success.
int PAP_Wave::Write_Tail_Wave(int fd, PAP_Label* head, int* tail_size, int counted_total,
                              int stored_total, int seek_to_end)
{
    // The width of a stored sample, needed to turn the byte offsets of the records into sample
    // positions.
    uint32_t bits;
    if (compression_ == 0) {
        bits = 4;
    } else if (compression_ == 1) {
        bits = 8;
    } else {
        failure(kWriteTail, "Unknown compression type: bits_per_sample=0");
        return -1;
    }
    if (seek_to_end == 1 && lseek(fd, 0, SEEK_END) < 0) {
        failure(kWriteTail, "Bad seek of end when writing WAV file tail");
        return -1;
    }

    size_t records = 0;
    for (const PAP_Label* r = head ? head->next : nullptr; r; r = r->next)
        ++records;
    const int64_t size = waveTailSize((int64_t)records);
    // The size is handed back as an int, so a longer tail is refused before anything is allocated
    // or written.
    if (size > INT_MAX) {
        failure(kWriteTail, "Bad writing of WAV file tail, rc = ", 0);
        return -1;
    }
    // Rounds the number of records up to an even one: 3 records give 4 points, 4 stay 4.
    const uint32_t n = (uint32_t)((records + 1) / 2 * 2);
    tail_.assign((size_t)size, 0);
    uint8_t* at = tail_.data();

    putId(at + WaveChunkHeader::ID, "cue ");
    put32(at + WaveChunkHeader::CHUNK_SIZE, n * WaveCuePoint::SIZE + 4);
    put32(at + WaveChunkHeader::VALUE, n);
    at += WaveChunkHeader::SIZE;
    auto cuePoint = [&](uint32_t identifier, int32_t stored) {
        // Bytes become samples: offset 256 is position 512 at 4 bits and 256 at 8 bits. The
        // multiplication is done in 64 bits so that large offsets keep their high bits. readCues
        // reverses it with position x bits / 8.
        uint32_t position = (uint32_t)((uint64_t)(uint32_t)stored * 8 / bits);
        put32(at + WaveCuePoint::IDENTIFIER, identifier);
        put32(at + WaveCuePoint::POSITION, position);
        putId(at + WaveCuePoint::CHUNK, "data");
        put32(at + WaveCuePoint::SAMPLE_OFFSET, position);
        at += WaveCuePoint::SIZE;
    };
    // Points and labels are numbered from 0 in the same order, and that shared number is what ties
    // a label to its point.
    uint32_t identifier = 0;
    for (const PAP_Label* r = head ? head->next : nullptr; r; r = r->next)
        cuePoint(identifier++, r->stored);
    if (records % 2) cuePoint(identifier, stored_total);

    putId(at + WaveChunkHeader::ID, "LIST");
    put32(at + WaveChunkHeader::CHUNK_SIZE, n * WaveLabel::SIZE + 4);
    putId(at + WaveChunkHeader::VALUE, "adtl");
    at += WaveChunkHeader::SIZE;
    auto label = [&](uint32_t cue, int32_t counted) {
        putId(at + WaveLabel::ID, "labl");
        put32(at + WaveLabel::LABEL_SIZE, 20);
        put32(at + WaveLabel::CUE, cue);
        // The text, its NUL, then blanks.
        char text[WaveLabel::TEXT_SIZE];
        // An int needs at most 11 characters and the NUL. Copying length + 1 bytes over the blanks
        // puts the NUL directly behind the digits, where labelValue stops.
        int length = std::snprintf(text, sizeof(text), "%d", (int)counted);
        std::memset(at + WaveLabel::TEXT, ' ', WaveLabel::TEXT_SIZE);
        std::memcpy(at + WaveLabel::TEXT, text, (size_t)length + 1);
        at += WaveLabel::SIZE;
    };
    identifier = 0;
    for (const PAP_Label* r = head ? head->next : nullptr; r; r = r->next)
        label(identifier++, r->counted);
    if (records % 2) label(identifier, counted_total);

    ssize_t rc = writeBytes(fd, tail_.data(), tail_.size());
    if (rc != (ssize_t)tail_.size()) {
        failure(kWriteTail, "Bad writing of WAV file tail, rc = ", (long)rc);
        return -1;
    }
    if (tail_size) *tail_size = (int)size;
    // Once the tail is out, segments from an earlier read are dropped.
    freeTables();
    return 0;
}

// --- readers -------------------------------------------------------------------

int PAP_Wave::Read_Header_Wave(int fd, int* tail_offset, int seek, int* block_align, int* rate,
                               int* extra, int* bits)
{
    if (tail_offset) *tail_offset = 0;
    off_t start = 0;
    if (seek && lseek(fd, 0, SEEK_SET) != 0) {
        failure(kReadHeader, "Bad seek to beginning when reading WAV file header");
        return -1;
    }
    if (!seek) start = lseek(fd, 0, SEEK_CUR);
    // The longer layout is read in every case, since the tag is not known yet, so a file shorter
    // than that is refused even if it is mu-law.
    uint8_t header[WaveFactHeader::SIZE];
    const int64_t size = fileSize(fd);
    if (start < 0 || size < 0 || readBytes(fd, header, sizeof(header)) != sizeof(header)) {
        failure(kReadHeader, "Bad read of WAV file header");
        return -1;
    }
    const uint32_t tag = get16(header + WaveFactHeader::FORMAT_TAG);
    int headerSize;
    int answer;
    if (tag == kMuLawTag) {
        using H = WaveMuLawHeader;
        // The same fields at the same offsets: only the data chunk differs.
        if (lseek(fd, start + H::SIZE, SEEK_SET) != start + H::SIZE) {
            failure(kReadHeader, "Bad read of WAV file header");
            return -1;
        }
        headerSize = H::SIZE;
        answer = 1;
        compression_ = 1;
    } else if (tag == kAdpcmTag || tag == kVariantTag) {
        headerSize = WaveFactHeader::SIZE;
        answer = tag == kAdpcmTag ? 0 : 2;
        if (tag == kAdpcmTag) compression_ = 0;
    } else {
        // Answers without a log entry, unlike the other failures here.
        return -1;
    }
    // In both layouts the data size is the last field of the header, hence the 4 bytes before its
    // end.
    const uint32_t dataSize = get32(header + headerSize - 4);
    const int64_t tailAt = (int64_t)start + headerSize + dataSize;
    // The data has to end within the file, and its end has to fit the int it is returned in.
    if (tailAt > size || tailAt > INT_MAX) {
        failure(kReadHeader, "Bad read of WAV file header");
        return -1;
    }
    if (tail_offset) *tail_offset = (int)tailAt;
    if (rate) *rate = (int)get32(header + WaveFactHeader::RATE);
    const uint32_t align = get16(header + WaveFactHeader::BLOCK_ALIGN);
    const uint32_t bitsField = get16(header + WaveFactHeader::BITS);
    if (bits) *bits = (int)bitsField;
    if (tag != kVariantTag) {
        if (block_align) *block_align = (int)align;
    } else if (bitsField == 0) {
        if (block_align) *block_align = (int)align;
        if (extra) *extra = (int)get32(header + WaveFactHeader::FACT_COUNT);
    } else {
        // HRL_Write_Header_Wave packs two numbers into this field as frames x 256 + bits. With 9
        // frames and 24 bits it holds 2328, which comes apart here as block_align 9 and extra 24.
        if (block_align) *block_align = (int)(bitsField >> 8);
        if (extra) *extra = (int)(bitsField & 0xff);
    }
    return answer;
}

// Reads the cue points and labels at tail_offset into segments_ and the label list. Returns 0 when
// the tables are filled, 1 when there is no cue chunk or it has fewer than two points, and -1
// after logging a failure under the given title. Points and labels are collected in local vectors
// and the members replaced only at the very end, so a return of 1 or -1 leaves the earlier tables
// in place.
int PAP_Wave::readCues(int fd, int tail_offset, int bits, const char* title)
{
    const int64_t size = fileSize(fd);
    if (size < 0 || !seekTo(fd, tail_offset)) {
        failure(title, "Bad seek of cue chunk");
        return -1;
    }
    uint8_t chunk[WaveChunkHeader::SIZE];
    if (readBytes(fd, chunk, sizeof(chunk)) != sizeof(chunk)) {
        failure(title, "Bad read of cue chunk");
        return -1;
    }
    const uint32_t count = get32(chunk + WaveChunkHeader::VALUE);
    // Three letters are compared, so the fourth byte of the id does not matter. A single point
    // cannot form a segment and counts as none.
    if (std::memcmp(chunk + WaveChunkHeader::ID, "cue", 3) != 0 || count < 2) return 1;
    // With no bits per sample every position would turn into offset 0, so this is an error rather
    // than an empty list.
    if (bits <= 0) {
        failure(title, "Invalid format in WAV file header (bits_per_sample=0)");
        return -1;
    }

    // The points, all of them, from what the file holds.
    const int64_t pointsAt = (int64_t)tail_offset + WaveChunkHeader::SIZE;
    // The count comes from the file. Holding it against the bytes really present keeps a damaged
    // count from causing a huge allocation.
    if ((int64_t)count > (size - pointsAt) / WaveCuePoint::SIZE) {
        failure(title, "Bad read of cue list");
        return -1;
    }
    std::vector<uint8_t> points((size_t)count * WaveCuePoint::SIZE);
    if (readBytes(fd, points.data(), points.size()) != points.size()) {
        failure(title, "Bad read of cue list");
        return -1;
    }
    // An even point starts a segment and the next one ends it. The last of an odd number is
    // ignored here, but its bytes still count when the LIST chunk is located.
    const size_t pairs = count / 2;
    std::vector<Segment> segments(pairs);
    for (size_t p = 0; p < 2 * pairs; ++p) {
        int64_t position = get32(points.data() + p * WaveCuePoint::SIZE + WaveCuePoint::POSITION);
        // Undoes the scaling of Write_Tail_Wave: position 512 at 4 bits is byte 256 of the stored
        // audio.
        int64_t stored = position * bits / 8;
        // A point lies in the data, which ends where the tail begins.
        if (stored > tail_offset) {
            failure(title, "Bad read of cue list");
            return -1;
        }
        (p % 2 ? segments[p / 2].end : segments[p / 2].start) = (int32_t)stored;
    }

    // The labels of the pairs' points, behind the "LIST" header.
    const int64_t listAt = pointsAt + (int64_t)count * WaveCuePoint::SIZE;
    if (!seekTo(fd, listAt)) {
        failure(title, "Bad seek of list chunk");
        return -1;
    }
    if (readBytes(fd, chunk, sizeof(chunk)) != sizeof(chunk)) {
        failure(title, "Bad read of list chunk");
        return -1;
    }
    const int64_t labelsAt = listAt + WaveChunkHeader::SIZE;
    const size_t wanted = 2 * pairs * WaveLabel::SIZE;
    // Allocates no more than the file can deliver; a LIST chunk that ends early shows up as got <
    // wanted.
    const size_t held = (size_t)std::max<int64_t>(0, std::min<int64_t>(size - labelsAt, wanted));
    std::vector<uint8_t> labels(held);
    const size_t got = readBytes(fd, labels.data(), held);
    if (got < wanted) {
        // Name the part that is missing.
        const size_t label = got / WaveLabel::SIZE;
        const bool text = got % WaveLabel::SIZE >= (size_t)WaveLabel::TEXT;
        failure(title, text             ? "Bad read of label text"
                       : label % 2 == 0 ? "Bad read of label list (start time)"
                                        : "Bad read of label list (stop time)");
        return -1;
    }
    for (size_t p = 0; p < 2 * pairs; ++p) {
        int32_t value = labelValue(labels.data() + p * WaveLabel::SIZE + WaveLabel::TEXT);
        (p % 2 ? segments[p / 2].end_label : segments[p / 2].start_label) = value;
    }

    // The label list: a zeroed head, then a start and an end per segment.
    labels_.assign(1 + 2 * pairs, PAP_Label());
    for (size_t p = 0; p < pairs; ++p) {
        PAP_Label& start = labels_[1 + 2 * p];
        PAP_Label& end = labels_[2 + 2 * p];
        start.stored = segments[p].start;
        start.counted = segments[p].start_label;
        start.speech = 1;
        end.stored = segments[p].end;
        end.counted = segments[p].end_label;
        end.speech = 0;
    }
    // Linked only after the vector has its final size, because growing it would move the records
    // and leave the links dangling. The last record keeps the null next of its zeroed state.
    for (size_t i = 0; i + 1 < labels_.size(); ++i)
        labels_[i].next = &labels_[i + 1];
    label_head_ = labels_.data();
    segments_ = std::move(segments);
    tables_allocated_ = true;
    cue_points_read_ = (int)(2 * pairs);
    return 0;
}

// Loads the tables of a whole file whose header is at offset 0, and hands out the label list. The
// list is null unless the result is 0, so both a file without segments (1) and a failure (-1)
// leave the caller with no list. The samples_per_unit given here is kept, as
// Csec_To_Previous_Silence converts its times with it.
int PAP_Wave::Read_Tail_Wave(int fd, int tail_offset, int stored_block, int samples_per_unit,
                             PAP_Label** list)
{
    if (list) *list = nullptr;
    if (lseek(fd, 0, SEEK_SET) != 0) {
        failure(kReadTail, "Bad seek of WAV file header");
        return -1;
    }
    uint8_t header[WaveFactHeader::SIZE];
    if (readBytes(fd, header, sizeof(header)) != sizeof(header)) {
        failure(kReadTail, "Bad reading of WAV file header");
        return -1;
    }
    const int bits = (int)get16(header + WaveFactHeader::BITS);
    if (bits == 0) {
        failure(kReadTail, "Invalid format in WAV file header (bits_per_sample=0)");
        return -1;
    }
    samples_per_unit_ = samples_per_unit;
    const bool wide = get32(header + WaveFactHeader::RATE) == kWideRate;
    if (get16(header + WaveFactHeader::FORMAT_TAG) == kMuLawTag) {
        // Mu-law takes one byte for a 16-bit sample, so a linear block is twice its stored one.
        // The stored_block argument is not used in this case.
        linear_block_ = wide ? 1024 : 512;
        stored_block_ = wide ? 512 : 256;
    } else {
        stored_block_ = stored_block;
        // The linear bytes of one ADPCM block: 1017 samples x 2 = 2034 for 512 bytes, 505 x 2 =
        // 1010 for the smaller one.
        linear_block_ = stored_block == 512 ? 2034 : 1010;
    }
    int rc = readCues(fd, tail_offset, bits, kReadTail);
    if (rc == 0 && list) *list = label_head_;
    return rc;
}

// Translates a span of time into whole stored blocks to read, plus the linear bytes to drop at
// each side after decoding. The start is rounded down to a block and the end up. Offsets count
// from the beginning of the audio data, not of the file. Returns 0 when segments were used, 1 when
// the audio is continuous and -1 on failure, in which case the four results are not set.
int PAP_Wave::Read_Tail_Wave(int fd, int tail_offset, int bits, int samples_per_unit,
                             int stored_block, int linear_block, int start, int end,
                             int* start_offset, int* end_offset, int* start_skip, int* end_skip)
{
    if (stored_block <= 0 || linear_block <= 0) return -1;
    samples_per_unit_ = samples_per_unit;
    stored_block_ = stored_block;
    linear_block_ = linear_block;
    const int64_t first = linearOffset(start, samples_per_unit);
    const int64_t last = linearOffset(end, samples_per_unit);
    int64_t so, eo, ss, es;
    const int rc = readCues(fd, tail_offset, bits, kReadTail);
    if (rc < 0) return -1;
    if (rc == 1) {
        // No segments: the linear audio is stored whole.
        int64_t firstBlock = first / linear_block;
        int64_t lastBlock = ceilDiv(last, linear_block);
        so = mulSaturated(firstBlock, stored_block);
        ss = first - firstBlock * linear_block;
        eo = mulSaturated(lastBlock, stored_block);
        es = mulSaturated(lastBlock, linear_block) - last;
    } else {
        // The segment whose end lies beyond the start, then the first from
        // there whose end reaches the end.
        const size_t count = segments_.size();
        size_t s = 0;
        // Both searches stop at the last segment, so a time beyond all of them is answered from
        // that one. They rely on the segments being in ascending order.
        while (s + 1 < count && segments_[s].end_label <= first)
            ++s;
        size_t e = s;
        while (e + 1 < count && segments_[e].end_label < last)
            ++e;
        // The distance of a time from the start of the segment, held between 0 and its length. A
        // time in the gap before a segment thus becomes the segment's start, and one behind it the
        // segment's end.
        auto inside = [](const Segment& g, int64_t at) {
            int64_t length = std::max<int64_t>(0, (int64_t)g.end_label - g.start_label);
            return std::max<int64_t>(0, std::min(length, at - g.start_label));
        };
        int64_t a = inside(segments_[s], first);
        int64_t b = inside(segments_[e], last);
        int64_t aBlocks = a / linear_block;
        int64_t bBlocks = ceilDiv(b, linear_block);
        // Blocks are counted from the start of the segment. If it begins at label 10000 and stored
        // byte 2560, time offset 16000 is 6000 bytes in: 5 blocks of 1010, so 2560 + 5 x 256 =
        // 3840 with 950 to skip.
        so = addSaturated(segments_[s].start, mulSaturated(aBlocks, stored_block));
        ss = a - aBlocks * linear_block;
        eo = addSaturated(segments_[e].start, mulSaturated(bBlocks, stored_block));
        es = bBlocks * linear_block - b;
        audDebug("    %-24s %s %d %d %s %d %d\n", "PAP_Wave::Read_Tail_Wave: Debug Cue Points!",
                 "start", start, clampInt(so), "end", end, clampInt(eo));
    }
    if (start_offset) *start_offset = clampInt(so);
    if (end_offset) *end_offset = clampInt(eo);
    if (start_skip) *start_skip = clampInt(ss);
    if (end_skip) *end_skip = clampInt(es);
    return rc;
}

// Finds the start record of the segment nearest to a time, which may lie after it. Needs the
// tables of an earlier tail read and the samples_per_unit given there; without them it answers -1
// and a null record. The record found belongs to the object's label list.
int PAP_Wave::Csec_To_Previous_Silence(int csec, PAP_Label** record)
{
    if (record) *record = nullptr;
    if (!tables_allocated_ || segments_.empty() || !label_head_) return -1;
    const int64_t at = linearOffset(csec, samples_per_unit_);
    size_t s = 0;
    // Takes the last segment that starts at or before the time; when the time precedes them all,
    // segment 0 stands.
    for (size_t i = 0; i < segments_.size(); ++i)
        if (segments_[i].start_label <= at) s = i;
    const int64_t distance = at - segments_[s].start_label;
    int64_t toEnd = at - segments_[s].end_label;
    if (toEnd < 0) toEnd = -toEnd;
    // Moves on when the segment's end is nearer than its start. With segments 0 to 16000 and 20000
    // to 30000, offset 15000 is 15000 from the start but 1000 from the end, so the second one is
    // chosen.
    if (s + 1 < segments_.size() && toEnd < distance) ++s;
    PAP_Label* found = label_head_->next;
    // Each segment has two records behind the head, so 2 x s steps from the first record lead to
    // the start record of segment s.
    for (size_t i = 0; i < 2 * s && found; ++i)
        found = found->next;
    audDebug("    %-24s %s %d %s %lld %s %zu %s %d\n",
             "PAP_Wave::Csec_To_Previous_Silence: Debug Cue Points!", "csec", csec, "offset",
             (long long)at, "segment", s, "label", found ? found->counted : -1);
    if (record) *record = found;
    return found ? 0 : -1;
}

// --- the variant 260 -------------------------------------------------------------

int PAP_Wave::HRL_Write_Header_Wave(int fd, int tail_size, double rate, int bits, int frames)
{
    const off_t size = lseek(fd, 0, SEEK_END);
    if (size < 0 || lseek(fd, 0, SEEK_SET) != 0) {
        // The descriptor is closed on this path, while a failed write further down leaves it open.
        close(fd);
        failure(kHrlWriteHeader, "Bad seek when writing WAV file header");
        return -1;
    }
    const int64_t b = bits;
    const int64_t c = frames;
    // The first frame takes 2 x bits + 1 bytes. Each later one takes 8 bytes and 5 bits at 24
    // bits, otherwise 5 bytes and 5 bits, with the loose bits rounded up to bytes over the block.
    // For 24 bits and 9 frames: 48 + 64 + 5 + 1 = 118.
    const int64_t align = 2 * b + (b == 24 ? 8 : 5) * (c - 1) + ceilDiv(5 * c - 5, 8) + 1;
    const uint32_t data = (uint32_t)((int64_t)size - tail_size - WaveFactHeader::SIZE);
    const uint32_t unsignedAlign = (uint32_t)align;
    // The frame count wraps like the field it goes to.
    uint64_t count = 0;
    // Guards the division, as the truncated block size can be 0 for unusual arguments.
    if (unsignedAlign != 0) {
        uint64_t whole = data / unsignedAlign;
        int64_t rest = data % unsignedAlign;
        // 69 and 45 are the bits of a later frame, 8 x 8 + 5 and 5 x 8 + 5. With blocks of 118
        // bytes and 9 frames, 176 bytes of data are one block and 58 bytes more: 9 + (58 - 49) x 8
        // / 69 + 1 = 11.
        count =
            (uint64_t)c * whole + (uint64_t)((rest - (2 * b + 1)) * 8 / (b == 24 ? 69 : 45)) + 1;
    }
    using H = WaveFactHeader;
    uint8_t header[H::SIZE] = {};
    putId(header + H::RIFF, "RIFF");
    putId(header + H::WAVE, "WAVE");
    putId(header + H::FMT, "fmt ");
    put32(header + H::FMT_SIZE, 20);
    put16(header + H::FORMAT_TAG, kVariantTag);
    put16(header + H::CHANNELS, 1);
    put32(header + H::RATE, rateField(rate));
    put16(header + H::BLOCK_ALIGN, (uint32_t)align);
    // Both numbers share one 16-bit field, so each must stay below 256 for Read_Header_Wave to
    // separate them again.
    put16(header + H::BITS, (uint32_t)(c * 256 + b));
    putId(header + H::FACT, "fact");
    put32(header + H::FACT_SIZE, 4);
    put32(header + H::FACT_COUNT, (uint32_t)count);
    putId(header + H::DATA, "data");
    put32(header + H::DATA_SIZE, data);
    if (writeBytes(fd, header, sizeof(header)) != (ssize_t)sizeof(header)) {
        failure(kHrlWriteHeader, "Bad writing of WAV file header");
        return -1;
    }
    return H::SIZE;
}

// Appends a cue chunk alone, with no labels: each point carries its record's three values itself.
// The header and the points go out in two writes, so a failure of the second leaves the chunk
// header in the file. The head of the list is skipped, as in Write_Tail_Wave.
int PAP_Wave::HRL_Write_Tail_Wave(int fd, PAP_Label* head, int* tail_size)
{
    if (lseek(fd, 0, SEEK_END) < 0) {
        failure(kHrlWriteTail, "Bad seek when writing WAV file tail");
        return -1;
    }
    size_t n = 0;
    for (const PAP_Label* r = head ? head->next : nullptr; r; r = r->next)
        ++n;
    uint8_t chunk[WaveChunkHeader::SIZE];
    putId(chunk + WaveChunkHeader::ID, "cue ");
    put32(chunk + WaveChunkHeader::CHUNK_SIZE, (uint32_t)(n * WaveCuePoint::SIZE));
    put32(chunk + WaveChunkHeader::VALUE, (uint32_t)n);
    ssize_t rc = writeBytes(fd, chunk, sizeof(chunk));
    if (rc != (ssize_t)sizeof(chunk)) {
        failure(kHrlWriteTail, "Bad write of WAV file tail, rc = ", (long)rc);
        return -1;
    }
    tail_.assign(n * WaveCuePoint::SIZE, 0);
    uint8_t* at = tail_.data();
    uint32_t identifier = 0;
    for (const PAP_Label* r = head ? head->next : nullptr; r; r = r->next) {
        put32(at + WaveCuePoint::IDENTIFIER, identifier++);
        // The fields are used in their own way here: counted is the time, speech the slope from
        // this point on and stored the offset at the point. HRL_Read_Tail_Wave reads them back
        // from the same three places.
        put32(at + WaveCuePoint::POSITION, (uint32_t)r->counted);
        putId(at + WaveCuePoint::CHUNK, "data");
        put32(at + WaveCuePoint::CHUNK_START, (uint32_t)r->speech);
        put32(at + WaveCuePoint::SAMPLE_OFFSET, (uint32_t)r->stored);
        at += WaveCuePoint::SIZE;
    }
    if (n > 0) {
        rc = writeBytes(fd, tail_.data(), tail_.size());
        if (rc != (ssize_t)tail_.size()) {
            failure(kHrlWriteTail, "Bad write of compressed WAV file tail, rc = ", (long)rc);
            return -1;
        }
    }
    if (tail_size) *tail_size = (int)(n * WaveCuePoint::SIZE + WaveChunkHeader::SIZE);
    return 0;
}

// Maps two times to stored offsets by linear interpolation over the points. Returns 0 with mapped
// values, -1 after a failure, and 1 when nothing was mapped: an empty span gives zeros, and a tail
// without points gives the times back unchanged. It keeps nothing in the object.
int PAP_Wave::HRL_Read_Tail_Wave(int fd, int tail_offset, int start, int end, int* start_out,
                                 int* end_out)
{
    if (start >= end) {
        if (start_out) *start_out = 0;
        if (end_out) *end_out = 0;
        return 1;
    }
    const int64_t size = fileSize(fd);
    if (size < 0 || !seekTo(fd, tail_offset)) {
        failure(kHrlReadTail, "Bad seek of WAV file tail (HRL) when reading cue chunk");
        return -1;
    }
    uint8_t chunk[WaveChunkHeader::SIZE];
    if (readBytes(fd, chunk, sizeof(chunk)) != sizeof(chunk)) {
        failure(kHrlReadTail, "Bad read of WAV file tail cue chunk (HRL)");
        return -1;
    }
    const uint32_t count = get32(chunk + WaveChunkHeader::VALUE);
    if (std::memcmp(chunk + WaveChunkHeader::ID, "cue", 3) != 0 || count == 0) {
        if (start_out) *start_out = start;
        if (end_out) *end_out = end;
        return 1;
    }
    const int64_t pointsAt = (int64_t)tail_offset + WaveChunkHeader::SIZE;
    std::vector<uint8_t> points;
    // The count is believed only if the file is long enough for it. Since it is at least 1 here,
    // an empty vector afterwards can only mean a failure.
    if ((int64_t)count <= (size - pointsAt) / WaveCuePoint::SIZE) {
        points.resize((size_t)count * WaveCuePoint::SIZE);
        if (readBytes(fd, points.data(), points.size()) != points.size()) points.clear();
    }
    if (points.empty()) {
        failure(kHrlReadTail, "Bad read of WAV file tail cue list");
        return -1;
    }
    auto field = [&](size_t k, int offset) {
        // The values were written from signed ints, so they go through int32_t to get their sign
        // back before they are widened.
        return (int64_t)(int32_t)get32(points.data() + k * WaveCuePoint::SIZE + offset);
    };
    // offset = (time - position) x slope + sample offset, in the segment of
    // the time; before the first point and from the last on, that point's.
    auto map = [&](int time) {
        size_t last = count - 1;
        // These two exits also cover a single point, where first and last are the same, so the
        // search below has at least two points to work with.
        if (time <= field(0, WaveCuePoint::POSITION)) return field(0, WaveCuePoint::SAMPLE_OFFSET);
        if (time >= field(last, WaveCuePoint::POSITION))
            return field(last, WaveCuePoint::SAMPLE_OFFSET);
        size_t k = 0;
        // Ends at the last point that is not later than the time, which requires ascending
        // positions. A point at position 10 with slope 30 and offset 500 maps time 14 to 4 x 30 +
        // 500 = 620.
        while (k + 1 < last && field(k + 1, WaveCuePoint::POSITION) <= time)
            ++k;
        int64_t along = mulSaturated(time - field(k, WaveCuePoint::POSITION),
                                     field(k, WaveCuePoint::CHUNK_START));
        return addSaturated(along, field(k, WaveCuePoint::SAMPLE_OFFSET));
    };
    if (start_out) *start_out = clampInt(map(start));
    if (end_out) *end_out = clampInt(map(end));
    return 0;
}

// Reverses the bytes whatever the order of the machine: 0x11223344 becomes 0x44332211. The copy
// through memcpy allows an output address without alignment.
void PAP_Wave::_swap_long(void* out, uint32_t value)
{
    uint32_t swapped = __builtin_bswap32(value);
    std::memcpy(out, &swapped, sizeof(swapped));
}

void PAP_Wave::_swap_short(void* out, uint16_t value)
{
    uint16_t swapped = __builtin_bswap16(value);
    std::memcpy(out, &swapped, sizeof(swapped));
}
