// Saved audio on arbitrary input: the bytes as a WAV file through every
// reader of PAP_Wave, and as audio through both directions of Aud_Conv with
// the converter's own buffers and with destinations of exactly the size the
// conversion promises.  Every call answers one of its results, the readers'
// lists and mappings hold together, and nothing is read or written outside
// a buffer (the sanitizer build checks that).
//
// Input: byte 0 chooses the converter's options (low three bits) and
// whether the destination (0x08) and the source (0x10) are the converter's
// own; bytes 1-2 and 3-4 (little-endian) the source and destination block
// sizes (modulo 4097); byte 5 the samples per time unit (signed); bytes 6-7,
// 8-9 and 10-11 a start, an end and a time in centiseconds (signed); bytes
// 12-13 the bits per sample of the mapping reader (signed); the rest is the
// file and the audio.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "aud_conv.h"
#include "logfile.h"
#include "pap_wave.h"

namespace {

const int kOptions[8] = {
    AUD_CONV_MULAW | AUD_CONV_COMPRESS,
    AUD_CONV_MULAW | AUD_CONV_DECOMPRESS,
    AUD_CONV_MULAW | 3,
    AUD_CONV_ADPCM | AUD_CONV_COMPRESS,
    AUD_CONV_ADPCM | AUD_CONV_DECOMPRESS,
    AUD_CONV_ADPCM | 3,
    AUD_CONV_MULAW,
    AUD_CONV_COMPRESS,
};

void check(bool condition)
{
    if (!condition) __builtin_trap();
}

int16_t int16At(const uint8_t* data, size_t at) { return (int16_t)(data[at] | data[at + 1] << 8); }

// The bytes a conversion of `length` bytes writes, by the converter's rules.
int64_t promised(int options, bool initialized, int source_block, int dest_block, int length)
{
    if (!initialized) return 0;
    if (options & AUD_CONV_MULAW)
        return (options & AUD_CONV_DECOMPRESS) ? 2 * (int64_t)length : length / 2;
    if (options & AUD_CONV_COMPRESS) {
        if (dest_block < 4) return 0;
        int64_t perBlock = 1 + 2 * (int64_t)(dest_block - 4);
        return (length / 2 + perBlock - 1) / perBlock * dest_block;
    }
    if (source_block < 4 || dest_block <= 0) return 0;
    return (int64_t)(length / source_block) * dest_block;
}

void convert(const uint8_t* data, const uint8_t* audio, size_t length)
{
    const int options = kOptions[data[0] & 7];
    const bool ownDest = data[0] & 0x08;
    const bool ownSource = data[0] & 0x10;
    const int sourceBlock = (data[1] | data[2] << 8) % 4097;
    const int destBlock = (data[3] | data[4] << 8) % 4097;

    Aud_Conv conv;
    const bool initialized = conv.Initialize(options, 8000, sourceBlock, destBlock, 13, 36, nullptr,
                                             220, 512, 512, 24, 1.0f) == 0;
    check(initialized == (options != AUD_CONV_MULAW && options != AUD_CONV_COMPRESS));

    int usable = (int)length;
    const void* source = audio;
    if (ownSource) {
        void* own = nullptr;
        int rc = conv.Get_Source_Buffer(&own);
        check((rc == 0) == (own != nullptr) && (own != nullptr) == (sourceBlock > 0));
        if (own) {
            usable = std::min(usable, sourceBlock);
            std::memcpy(own, audio, (size_t)usable);
        } else {
            usable = 0;
        }
        source = nullptr;
    }
    const int64_t expected = promised(options, initialized, sourceBlock, destBlock, usable);
    if (expected > (1 << 22)) return;

    std::vector<uint8_t> dest((size_t)std::max<int64_t>(expected, 0));
    int converted = -1;
    void* used = nullptr;
    void* given = ownDest || dest.empty() ? nullptr : dest.data();
    check(conv.Convert_Audio(source, (int)length, given, &converted, &used) == 0);
    check(converted == (int)expected);
    if (given) {
        check(used == given);
    } else if (expected > 0) {
        void* own = nullptr;
        check(conv.Get_Dest_Buffer(&own) == 0 && used == own);
        // Read every byte promised.
        volatile uint8_t sink = 0;
        for (int64_t i = 0; i < expected; ++i)
            sink = sink ^ static_cast<uint8_t*>(used)[i];
    }
    check(conv.step_index() >= 0 && conv.step_index() <= 88);
    check(conv.Terminate() == 0);
}

int fileDescriptor()
{
    static int fd = memfd_create("saved-audio", 0);
    return fd;
}

void read(const uint8_t* data, const uint8_t* file, size_t size)
{
    const int fd = fileDescriptor();
    check(fd >= 0);
    check(ftruncate(fd, 0) == 0);
    check(pwrite(fd, file, size, 0) == (ssize_t)size);

    const int samplesPerUnit = (int8_t)data[5];
    const int start = int16At(data, 6);
    const int end = int16At(data, 8);
    const int csec = int16At(data, 10);
    const int bits = int16At(data, 12);
    const int storedBlock = (data[1] | data[2] << 8) % 4097;
    const int linearBlock = (data[3] | data[4] << 8) % 4097;

    PAP_Wave wave;
    int tailOffset = -1, align = 0, rate = 0, extra = 0, bitsOut = 0;
    int rc = wave.Read_Header_Wave(fd, &tailOffset, 1, &align, &rate, &extra, &bitsOut);
    check(rc >= -1 && rc <= 2);
    check(tailOffset >= 0 && (size_t)tailOffset <= size);
    check(rc >= 0 || tailOffset == 0);
    if (rc < 0) tailOffset = (int)std::min<size_t>(size, (size_t)(uint16_t)end);

    PAP_Label* list = nullptr;
    rc = wave.Read_Tail_Wave(fd, tailOffset, storedBlock, samplesPerUnit, &list);
    check(rc >= -1 && rc <= 1);
    check((list != nullptr) == (rc == 0));
    if (list) {
        check(list->stored == 0 && list->counted == 0 && list->speech == 0);
        size_t records = 0;
        for (PAP_Label* r = list->next; r; r = r->next, ++records) {
            check(r->speech == (records % 2 == 0 ? 1 : 0));
            check(r->stored >= 0 && r->stored <= tailOffset);
        }
        // Every pair of records comes from two points and two labels.
        check(records >= 2 && records % 2 == 0 && records * (24 + 28) <= size);
    }
    PAP_Label* record = nullptr;
    rc = wave.Csec_To_Previous_Silence(csec, &record);
    check((rc == 0 && record && record->speech == 1) || (rc == -1 && !record));

    int so = 0, eo = 0, ss = -1, es = -1;
    rc = wave.Read_Tail_Wave(fd, tailOffset, bits, samplesPerUnit, storedBlock, linearBlock, start,
                             end, &so, &eo, &ss, &es);
    check(rc >= -1 && rc <= 1);
    if (rc >= 0) {
        check(ss >= 0 && ss < linearBlock);
        check(es >= 0 && es < linearBlock);
    }
    rc = wave.Csec_To_Previous_Silence(csec, &record);
    check((rc == 0 && record && record->speech == 1) || (rc == -1 && !record));

    int startOut = -1, endOut = -1;
    rc = wave.HRL_Read_Tail_Wave(fd, tailOffset, start, end, &startOut, &endOut);
    check(rc >= -1 && rc <= 1);
    if (start >= end) check(rc == 1 && startOut == 0 && endOut == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const size_t kParameters = 14;
    if (size < kParameters || size > (1 << 16)) return 0;
    LoggerP->level = Logfile::StaticLogTypes[LOG_AUD].mask | Logfile::StaticLogTypes[LOG_ENG].mask;
    const uint8_t* rest = data + kParameters;
    const size_t length = size - kParameters;
    read(data, rest, length);
    convert(data, rest, length);
    return 0;
}
