// Audio compression: G.711 mu-law and IMA ADPCM.
#include "aud_conv.h"

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <new>

#include "logfile.h"
#include "server_text.h"
#include "session.h"

namespace {

// The three text fields are filled, in order, by the log id, the function name and the name of the
// item.
const char kMsgAllocate[] = "DRQAE0001W: %s %s: Failed to allocate storage for '%s'.";
const char kInitialize[] = "Aud_Conv::Initialize";
const char kInitializeError[] = "Aud_Conv::Initialize Error!";

// Entries of the mu-law tables.
const int kMuLawEncodeEntries = 8192;
// One entry for each value of a code byte. The encoding table has one for each step of 8 in a
// 16-bit sample, 65536 / 8 = 8192. The two sizes must differ, because the stored size tells which
// direction a table serves.
const int kMuLawDecodeEntries = 256;

// Bytes of an ADPCM block header: the first sample and the step index.
const int kAdpcmHeader = 4;
const int kMaxStepIndex = 88;

const int16_t kStepSize[kMaxStepIndex + 1] = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,   21,    23,
    25,    28,    31,    34,    37,    41,    45,    50,    55,    60,    66,   73,    80,
    88,    97,    107,   118,   130,   143,   157,   173,   190,   209,   230,  253,   279,
    307,   337,   371,   408,   449,   494,   544,   598,   658,   724,   796,  876,   963,
    1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,  2272,  2499,  2749, 3024,  3327,
    3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,  9493, 10442, 11487,
    12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};

// Change of the step index by the three magnitude bits of a code.
const int kIndexChange[8] = {-1, -1, -1, -1, 2, 4, 6, 8};

// Reports refused options as a message and, when engine tracing is on, also with the option bits
// in hex.
void invalidOptions(const char* text, int options)
{
    LoggerP->Message(3, kMsgInvalid, LOG_ARG_TEXT, SessionLog::getLogId(getGlobalSession()),
                     LOG_ARG_TEXT, kInitialize, LOG_ARG_TEXT, "options", 0);
    if (LoggerP->IsOn(LOG_ENG, 1))
        LoggerP->LogAs(LOG_ENG, "    %-24s %s0x%x.\n", kInitializeError, text, options);
}

// The G.711 mu-law byte of a 16-bit value.
uint8_t muLawByte(int value)
{
    int sign = value < 0 ? 0x80 : 0;
    int magnitude = value < 0 ? -value : value;
    // The limit keeps the biased magnitude within 15 bits (32635 + 132 = 32767), and the bias
    // ensures that bit 7 or a higher one is set, so the search below ends on a leading bit.
    magnitude = std::min(magnitude, 32635) + 132;
    int exponent = 7;
    while (exponent > 0 && (magnitude & (0x80 << exponent)) == 0)
        --exponent;
    // The four bits after the leading one. For 1000 the biased magnitude is 1132, the exponent 3
    // and the mantissa 1, so the byte is the complement of 0x31, 0xCE.
    int mantissa = (magnitude >> (exponent + 3)) & 15;
    return (uint8_t) ~(sign | exponent << 4 | mantissa);
}

// The 16-bit value of a G.711 mu-law byte.
int16_t muLawValue(uint8_t code)
{
    int w = (uint8_t)~code;
    // Adding 132 instead of 128 puts the result in the middle of the interval that shares this
    // code. 0xCE inverts to 0x31, giving (8 + 132) << 3 = 1120 and, less the bias, 988 for an
    // original 1000.
    int t = ((w & 15) * 8 + 132) << ((w >> 4) & 7);
    return (int16_t)((w & 0x80) ? 132 - t : t - 132);
}

int16_t clampSample(int value) { return (int16_t)std::max(-32768, std::min(32767, value)); }

int nextIndex(int index, int code)
{
    // The mask drops the sign bit, so rises and falls of the same size adapt the step alike. The
    // limits keep the next kStepSize lookup inside the table.
    return std::max(0, std::min(kMaxStepIndex, index + kIndexChange[code & 7]));
}

// One IMA ADPCM code for sample s; predictor and index move on.
int encodeSample(int s, int& predictor, int& index)
{
    int step = kStepSize[index];
    int d = s - predictor;
    int code = 0;
    if (d < 0) {
        code = 8;
        d = -d;
    }
    if (d >= step) {
        code |= 4;
        d -= step;
    }
    if (d >= step >> 1) {
        code |= 2;
        d -= step >> 1;
    }
    if (d >= step >> 2) {
        code |= 1;
        d -= step >> 2;
    }
    // r is the part of the difference that the code fails to express, so s less r is the value
    // decodeSample will reach. With step 50, predictor 0 and s 100 the code is 7, d ends at 13 and
    // r is 13 - 6 = 7; the predictor becomes 93, and the decoder adds 6 + 50 + 25 + 12 = 93. If
    // the two differed, the error would build up through the block.
    int r = d - (step >> 3);
    predictor = clampSample((code & 8) ? s + r : s - r);
    index = nextIndex(index, code);
    return code;
}

// The sample that an IMA ADPCM code gives; predictor and index move on.
int decodeSample(int code, int& predictor, int& index)
{
    int step = kStepSize[index];
    // This eighth of a step is added for every code, so even code 0 moves the predictor: up by 6
    // at step 50, while code 8 moves it down by 6.
    int difference = step >> 3;
    if (code & 4) difference += step;
    if (code & 2) difference += step >> 1;
    if (code & 1) difference += step >> 2;
    predictor = clampSample((code & 8) ? predictor - difference : predictor + difference);
    index = nextIndex(index, code);
    return predictor;
}

int16_t sampleAt(const uint8_t* bytes, size_t i)
{
    // Copied bytewise because the caller's buffer need not be aligned for 16-bit access.
    int16_t s;
    std::memcpy(&s, bytes + 2 * i, sizeof(s));
    return s;
}

void putSample(uint8_t* bytes, size_t i, int16_t s) { std::memcpy(bytes + 2 * i, &s, sizeof(s)); }

void putLittle16(uint8_t* bytes, unsigned value)
{
    bytes[0] = (uint8_t)value;
    bytes[1] = (uint8_t)(value >> 8);
}

// Block headers have a fixed byte order whatever the host, unlike the PCM samples, which sampleAt
// and putSample copy in host order.
unsigned little16(const uint8_t* bytes) { return bytes[0] | (unsigned)bytes[1] << 8; }

// Declared apart from the definition to carry the attribute, which lets the compiler check the
// arguments against the format.
void audTrace(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void audTrace(int level, const char* format, ...)
{
    if (!LoggerP->IsOn(LOG_AUD, level)) return;
    va_list args;
    va_start(args, format);
    LoggerP->LogAsVA(LOG_AUD, format, args);
    va_end(args);
}

}  // namespace

Aud_Conv::Aud_Conv() = default;

Aud_Conv::~Aud_Conv() = default;

void Aud_Conv::Log(int) {}

int Aud_Conv::Initialize(int options, int, int source_block, int dest_block, int, int, const char*,
                         int, int, int, int, float)
{
    options_ = options;
    source_block_ = source_block;
    dest_block_ = dest_block;
    table_.reset();
    table_size_ = 0;
    const int directions = AUD_CONV_COMPRESS | AUD_CONV_DECOMPRESS;
    if (options & AUD_CONV_MULAW) {
        if ((options & directions) == 0) {
            invalidOptions("Invalid conversion option specified: ", options);
            return -1;
        }
        // Compression comes first, so with both directions set the second pass replaces its table
        // by the decoding one.
        for (int direction : {AUD_CONV_COMPRESS, AUD_CONV_DECOMPRESS}) {
            if ((options & direction) == 0) continue;
            int entries =
                direction == AUD_CONV_COMPRESS ? kMuLawEncodeEntries : kMuLawDecodeEntries;
            table_.reset(new (std::nothrow) int16_t[entries]);
            // The reset has freed the table of an earlier pass even when the allocation failed, so
            // its size must go too; the conversion checks look at the size alone.
            table_size_ = 0;
            if (!table_) {
                LoggerP->Message(1, kMsgAllocate, LOG_ARG_TEXT,
                                 SessionLog::getLogId(getGlobalSession()), LOG_ARG_TEXT,
                                 kInitialize, LOG_ARG_TEXT, "table", 0);
                if (LoggerP->IsOn(LOG_ENG, 1))
                    LoggerP->LogAs(LOG_ENG, "    %-24s %s\n", kInitializeError,
                                   "Failed to allocate ulaw conversion table.");
                return -1;
            }
            table_size_ = entries;
            // Encoding entry i stands for the samples whose upper 13 bits are i. Entry 8191 is
            // built from 65528, which is -8 as a signed value, and serves the samples -8 to -1.
            for (int i = 0; i < entries; ++i)
                table_[i] = direction == AUD_CONV_COMPRESS ? muLawByte((int16_t)(uint16_t)(i * 8))
                                                           : muLawValue((uint8_t)i);
        }
        return 0;
    }
    if (options & AUD_CONV_ADPCM) {
        if ((options & directions) == 0) {
            invalidOptions("Invalid conversion option - ", options);
            return -1;
        }
        step_index_ = 0;
        return 0;
    }
    invalidOptions("Invalid conversion format - ", options);
    return -1;
}

bool Aud_Conv::muLawCompressing() const
{
    // The size test proves that a table exists and is the encoding one; it fails when both
    // directions were asked for, since the decoding table was then kept.
    return (options_ & AUD_CONV_MULAW) && (options_ & AUD_CONV_COMPRESS) &&
           table_size_ == kMuLawEncodeEntries;
}

bool Aud_Conv::muLawDecompressing() const
{
    return (options_ & AUD_CONV_MULAW) && (options_ & AUD_CONV_DECOMPRESS) &&
           table_size_ == kMuLawDecodeEntries;
}

int64_t Aud_Conv::outputSize(int length) const
{
    // These cases must match the choice of conversion in Convert_Audio, which relies on this size
    // for the room in its own destination buffer.
    if (muLawCompressing()) return length / 2;
    if (muLawDecompressing()) return 2 * (int64_t)length;
    if (options_ & AUD_CONV_MULAW) return 0;
    if ((options_ & AUD_CONV_ADPCM) && (options_ & AUD_CONV_COMPRESS)) {
        if (dest_block_ < kAdpcmHeader) return 0;
        // The header holds one sample and each later byte two: 1 + 2 x 252 = 505 for a block of
        // 256 bytes. Rounding up counts a block merely begun, so 506 samples give (506 + 504) /
        // 505 = 2 blocks, 512 bytes.
        int64_t perBlock = 1 + 2 * (int64_t)(dest_block_ - kAdpcmHeader);
        int64_t samples = length / 2;
        return (samples + perBlock - 1) / perBlock * dest_block_;
    }
    if ((options_ & AUD_CONV_ADPCM) && (options_ & AUD_CONV_DECOMPRESS)) {
        // The first test also keeps a zero block size out of the division below and out of those
        // in decompressAdpcm.
        if (source_block_ < kAdpcmHeader || dest_block_ <= 0) return 0;
        return (int64_t)(length / source_block_) * dest_block_;
    }
    return 0;
}

char* Aud_Conv::reserve(std::unique_ptr<char[]>& buffer, size_t& capacity, size_t size)
{
    if (buffer && capacity >= size) return buffer.get();
    // The new buffer is zeroed and the old one stays in place if the allocation fails. Growing
    // moves the data, so pointers handed out before are no longer valid.
    std::unique_ptr<char[]> grown(new (std::nothrow) char[size]());
    if (!grown) return nullptr;
    if (buffer) std::memcpy(grown.get(), buffer.get(), capacity);
    buffer = std::move(grown);
    capacity = size;
    return buffer.get();
}

int Aud_Conv::Convert_Audio(const void* source, int length, void* dest, int* converted, void** used)
{
    if (converted) *converted = 0;
    if (length < 0) length = 0;
    if (!source) {
        void* own = nullptr;
        Get_Source_Buffer(&own);
        source = own;
        // The length is cut to the buffer's capacity, or to 0 when there is no buffer, which makes
        // the size below 0 and keeps the null source from being read.
        length = own ? (int)std::min((size_t)length, source_capacity_) : 0;
    }
    int64_t size = outputSize(length);
    // The byte count is reported as an int, so a larger result is refused whole: mu-law
    // decompression takes at most 1073741823 bytes in one call.
    if (size > INT_MAX) size = 0;
    if (!dest) {
        // At least a whole destination block is reserved, so a call that converts nothing can
        // still hand out a buffer through used.
        size_t want = (size_t)std::max<int64_t>(size, dest_block_);
        dest = want > 0 ? reserve(dest_buffer_, dest_capacity_, want) : dest_buffer_.get();
        if (!dest) size = 0;
    }
    if (used) *used = dest;
    // The conversions below rely on this exit: past it there is at least one sample or whole block
    // to convert, and a destination.
    if (size == 0) return 0;

    const uint8_t* in = static_cast<const uint8_t*>(source);
    uint8_t* out = static_cast<uint8_t*>(dest);
    int written;
    if (muLawCompressing()) {
        written = compressMuLaw(in, length, out);
    } else if (muLawDecompressing()) {
        written = decompressMuLaw(in, length, out);
    } else {
        audTrace(3, "    %-24s %d %s %d %s\n", "Aud_Conv::Convert_Audio:", options_, "Converting",
                 length, "bytes ...");
        written = (options_ & AUD_CONV_COMPRESS) ? compressAdpcm(in, length, out)
                                                 : decompressAdpcm(in, length, out);
    }
    if (converted) *converted = written;
    return 0;
}

int Aud_Conv::compressMuLaw(const uint8_t* in, int length, uint8_t* out) const
{
    int samples = length / 2;
    // The cast to unsigned before the shift sends negative samples to the upper half of the table
    // instead of to negative indexes. An odd last byte is ignored.
    for (int i = 0; i < samples; ++i)
        out[i] = (uint8_t)table_[(uint16_t)sampleAt(in, (size_t)i) >> 3];
    return samples;
}

int Aud_Conv::decompressMuLaw(const uint8_t* in, int length, uint8_t* out) const
{
    for (int i = 0; i < length; ++i)
        putSample(out, (size_t)i, table_[in[i]]);
    return 2 * length;
}

int Aud_Conv::compressAdpcm(const uint8_t* in, int length, uint8_t* out)
{
    // The source block size serves only this trace; how many samples go into a block follows from
    // the destination block size.
    if (source_block_ > 0 && length % source_block_ != 0)
        audTrace(1, "    %-24s %d %s %d.\n", "Aud_Conv::Convert_Audio: compress partial block",
                 length, "not a multiple of", source_block_);
    // At least 1 here, since Convert_Audio returns early when no output is due; with 0, the
    // samples - 1 below would wrap round.
    const size_t samples = (size_t)length / 2;
    const size_t bytesPerBlock = (size_t)(dest_block_ - kAdpcmHeader);
    const size_t perBlock = 1 + 2 * bytesPerBlock;
    // A sample past the input repeats the input's last one.
    auto sample = [&](size_t i) { return (int)sampleAt(in, std::min(i, samples - 1)); };
    int index = step_index_;
    int written = 0;
    for (size_t first = 0; first < samples; first += perBlock) {
        // The predictor starts afresh from each block's first sample, while the step index runs
        // on. The header must be written before any code is made, because encoding changes both
        // values.
        int predictor = sample(first);
        putLittle16(out, (uint16_t)predictor);
        putLittle16(out + 2, (unsigned)index);
        for (size_t k = 0; k < bytesPerBlock; ++k) {
            int low = encodeSample(sample(first + 1 + 2 * k), predictor, index);
            int high = encodeSample(sample(first + 2 + 2 * k), predictor, index);
            // The earlier sample goes into the low nibble, the order in which decompressAdpcm
            // reads them.
            out[kAdpcmHeader + k] = (uint8_t)(low | high << 4);
        }
        out += dest_block_;
        written += dest_block_;
    }
    step_index_ = (int16_t)index;
    return written;
}

int Aud_Conv::decompressAdpcm(const uint8_t* in, int length, uint8_t* out) const
{
    if (length % source_block_ != 0)
        audTrace(1, "    %-24s %d %s %d.\n", "Aud_Conv::Convert_Audio: decompress partial block",
                 length, "not a multiple of", source_block_);
    const int blocks = length / source_block_;
    // Limits the output when a source block holds more samples than fit. Blocks of 256 and 1010
    // bytes match exactly, at 505 samples.
    const size_t room = (size_t)dest_block_ / 2;  // samples a destination block holds
    for (int b = 0; b < blocks; ++b, in += source_block_, out += dest_block_) {
        size_t n = 0;
        int first = (int16_t)little16(in);
        unsigned header = little16(in + 2);
        int predictor = first;
        // Each block brings its own step index, so decoding leaves step_index_ alone and blocks
        // can be decoded independently.
        int index = (int)header;
        // The unsigned comparison also catches a header such as 0xFFFF, which as a signed 16-bit
        // value would be -1. An index above 88 would read past the end of kStepSize.
        if (header > kMaxStepIndex) {
            if (LoggerP->IsOn(LOG_ENG, 1))
                LoggerP->LogAs(LOG_ENG, "    %-24s %s %u %s.\n",
                               "Aud_Conv::Convert_Audio: Warning!", "ADPCM decode got bad qindex",
                               header, "resetting to 0");
            predictor = 0;
            index = 0;
        }
        if (n < room) putSample(out, n++, (int16_t)first);
        for (int k = kAdpcmHeader; k < source_block_ && n < room; ++k) {
            putSample(out, n++, (int16_t)decodeSample(in[k] & 15, predictor, index));
            if (n < room) putSample(out, n++, (int16_t)decodeSample(in[k] >> 4, predictor, index));
        }
        // Clears what the samples leave over: with a destination block of 1024 bytes, 505 samples
        // fill 1010 and the last 14 become zero.
        std::memset(out + 2 * n, 0, (size_t)dest_block_ - 2 * n);
    }
    return blocks * dest_block_;
}

int Aud_Conv::Terminate()
{
    // Options and block sizes stay, so asking for a buffer later allocates it again, whereas
    // mu-law converts nothing until Initialize builds a table.
    source_buffer_.reset();
    source_capacity_ = 0;
    dest_buffer_.reset();
    dest_capacity_ = 0;
    table_.reset();
    table_size_ = 0;
    return 0;
}

int Aud_Conv::Get_Source_Size(int* size)
{
    if (size) *size = source_block_;
    return source_block_;
}

int Aud_Conv::Get_Dest_Size(int* size)
{
    if (size) *size = dest_block_;
    return dest_block_;
}

int Aud_Conv::Get_Source_Buffer(void** buffer)
{
    char* own = source_buffer_.get();
    if (!own && source_block_ > 0)
        own = reserve(source_buffer_, source_capacity_, (size_t)source_block_);
    if (buffer) *buffer = own;
    return own ? 0 : -1;
}

int Aud_Conv::Get_Dest_Buffer(void** buffer)
{
    // A buffer that Convert_Audio has grown is returned as it is, so it can be larger than the
    // block size.
    char* own = dest_buffer_.get();
    if (!own && dest_block_ > 0) own = reserve(dest_buffer_, dest_capacity_, (size_t)dest_block_);
    if (buffer) *buffer = own;
    return own ? 0 : -1;
}
