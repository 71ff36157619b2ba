// Audio compression of saved utterances: 16-bit linear PCM (host order) to
// and from G.711 mu-law (one byte a sample) and IMA ADPCM in the block
// layout of WAV format tag 17 (four bits a sample).
//
// The converter works on blocks: Initialize gives the options and the
// source and destination block sizes in bytes.  The audio controller uses
// mu-law compression with blocks of 512 and 256 bytes and ADPCM compression
// with 1010 and 256 (505 samples to one block of 256 bytes: the first
// sample and the step index in a 4-byte header, then two samples a byte,
// the earlier in the low nibble).  The ADPCM step index is carried from
// block to block and from call to call; Initialize resets it.
//
// Convert_Audio never reads outside its input nor writes outside its
// output: an ADPCM block that a call brings only part of is completed by
// holding its last sample (a call of 5000 bytes gives five blocks), and the
// converter's own destination buffer grows to what a call writes.
#ifndef KADO_ENGINE_AUD_CONV_H
#define KADO_ENGINE_AUD_CONV_H

#include <cstddef>
#include <cstdint>
#include <memory>

#include "corvane.h"

// Option bits of Initialize.
const int AUD_CONV_COMPRESS = 0x1;
const int AUD_CONV_DECOMPRESS = 0x2;
const int AUD_CONV_MULAW = 0x4;
const int AUD_CONV_ADPCM = 0x8;

class Aud_Conv : public Corvane {
public:
    Aud_Conv();
    ~Aud_Conv() override;
    Aud_Conv(const Aud_Conv&) = delete;
    Aud_Conv& operator=(const Aud_Conv&) = delete;

    void Log(int level) override;

    // Stores the options and block sizes and builds the mu-law table of the
    // direction (or resets the ADPCM step index).  The rate and the eight
    // values after the block sizes are not used.  0, or -1 (DRQAE0003W)
    // when the options name no format or no direction, or (DRQAE0001W) when
    // the table cannot be allocated; the options and sizes stay stored, with
    // no table.  With both directions mu-law keeps the decoding table (and
    // decodes); ADPCM compresses.
    int Initialize(int options, int rate, int source_block, int dest_block, int, int, const char*,
                   int, int, int, int, float);

    // Converts `length` bytes of `source` into `dest`.  A null source is the
    // converter's source buffer (at most its size is read), a null
    // destination its destination buffer, grown to what the call writes.
    // `converted` (when given) receives the bytes written: mu-law
    // compression length / 2, decompression 2 x length; ADPCM compression a
    // destination block for every block of samples begun, decompression a
    // destination block for every whole source block (a remainder is
    // ignored).  `used` (when given) receives the destination written to.
    // A converter without a usable table or block sizes converts nothing.
    // Always 0.
    int Convert_Audio(const void* source, int length, void* dest, int* converted, void** used);

    // Frees the buffers and the table; 0.
    int Terminate();

    // The block sizes; the result is the size too.
    int Get_Source_Size(int* size);
    int Get_Dest_Size(int* size);
    // The converter's buffers, allocated with the block size on first use
    // (null when the size is not positive or memory is short); 0, or -1
    // without a buffer.  The destination buffer may move when a conversion
    // grows it: ask again after Convert_Audio.
    int Get_Source_Buffer(void** buffer);
    int Get_Dest_Buffer(void** buffer);

    // The ADPCM step index that the next block starts with (0 to 88).
    int16_t step_index() const { return step_index_; }
    int options() const { return options_; }

private:
    bool muLawCompressing() const;
    bool muLawDecompressing() const;
    // A buffer of at least `size` bytes (its contents kept); null when
    // memory is short.
    static char* reserve(std::unique_ptr<char[]>& buffer, size_t& capacity, size_t size);
    // The conversions; each answers the bytes written.
    int compressMuLaw(const uint8_t* in, int length, uint8_t* out) const;
    int decompressMuLaw(const uint8_t* in, int length, uint8_t* out) const;
    int compressAdpcm(const uint8_t* in, int length, uint8_t* out);
    int decompressAdpcm(const uint8_t* in, int length, uint8_t* out) const;
    // The bytes the call will write (0 when nothing is converted).
    int64_t outputSize(int length) const;

    std::unique_ptr<int16_t[]> table_;
    int table_size_ = 0;
    int options_ = 0;
    int source_block_ = 0;
    int dest_block_ = 0;
    std::unique_ptr<char[]> source_buffer_;
    size_t source_capacity_ = 0;
    std::unique_ptr<char[]> dest_buffer_;
    size_t dest_capacity_ = 0;
    int16_t step_index_ = 0;
};

#endif
