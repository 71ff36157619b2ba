// The audio converter: mu-law against the standard coding, IMA ADPCM blocks
// and their step index, partial blocks, the converter's own buffers and its
// refusals.
#include "aud_conv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "../log_fixture.h"
#include "../saved_audio_fixture.h"
#include "session.h"

using namespace saved_audio;

namespace {

// Each conversion needs one format bit joined with a direction bit: the traces expected in
// RefusesOptionsWithoutFormatOrDirection show that either one alone is refused.
const int kMuLawCompress = AUD_CONV_MULAW | AUD_CONV_COMPRESS;
const int kMuLawDecompress = AUD_CONV_MULAW | AUD_CONV_DECOMPRESS;
const int kAdpcmCompress = AUD_CONV_ADPCM | AUD_CONV_COMPRESS;
const int kAdpcmDecompress = AUD_CONV_ADPCM | AUD_CONV_DECOMPRESS;

// Base of the converter tests. Level 1 of the LOG_AUD traces is on, because several tests check a
// trace line as well as the converted bytes.
class AudConvTest : public EngineLogTest {
protected:
    void SetUp() override
    {
        EngineLogTest::SetUp();
        Corvane::Logger.Set_Log_Level(Logfile::StaticLogTypes[LOG_AUD].mask, 1);
    }

    // ADPCM blocks of 256 bytes decoded by the converter.
    static std::vector<int16_t> decodeAdpcm(const Bytes& blocks)
    {
        // A fresh converter for every call, so nothing carries over from an earlier decode.
        Aud_Conv conv;
        initialize(conv, kAdpcmDecompress, 256, 1010);
        // Whole blocks only: 1280 bytes are 5 blocks, which give 5 * 1010 = 5050 bytes, or 2525
        // samples.
        return samplesOf(convert(conv, blocks, blocks.size() / 256 * 1010));
    }
};

TEST_F(AudConvTest, MuLawCodesOfNote)
{
    struct Case {
        // 0 and 7 share a code because they differ only in the three low bits. The last two cases
        // are the ends of the 16-bit range, where the coding must clip and not wrap.
        int16_t sample;
        uint8_t code;
    } const cases[] = {{0, 0xFF}, {7, 0xFF}, {-1, 0x7E}, {32767, 0x80}, {-32768, 0x00}};
    Aud_Conv conv;
    initialize(conv, kMuLawCompress, 512, 256);
    std::vector<int16_t> samples;
    for (const Case& c : cases)
        samples.push_back(c.sample);
    Bytes codes = convert(conv, bytesOf(samples), samples.size());
    ASSERT_EQ(codes.size(), samples.size());
    for (size_t i = 0; i < samples.size(); ++i)
        EXPECT_EQ(codes[i], cases[i].code) << cases[i].sample;

    // The three low bits are dropped before coding: -1 comes back as -8.
    Aud_Conv decoder;
    initialize(decoder, kMuLawDecompress, 256, 512);
    // One code is far less than the 256-byte source block, yet it is converted: mu-law has no
    // block structure to complete.
    EXPECT_EQ(samplesOf(convert(decoder, Bytes{0x7E}, 2)), std::vector<int16_t>{-8});
}

TEST_F(AudConvTest, MuLawLengthsBothWays)
{
    Aud_Conv conv;
    initialize(conv, kMuLawCompress, 512, 256);
    // 150 samples are 300 bytes, and each becomes one code byte.
    Bytes codes = convert(conv, bytesOf(tone(150, 440, 8000, 9000)), 150);
    EXPECT_EQ(codes.size(), 150u);
    // An odd byte at the end is no sample.
    EXPECT_EQ(convert(conv, Bytes(301, 0), 150).size(), 150u);

    Aud_Conv decoder;
    initialize(decoder, kMuLawDecompress, 256, 512);
    EXPECT_EQ(convert(decoder, codes, 300).size(), 300u);

    // Both directions asked for: the decoding table is the one kept, and it
    // decodes (never indexes the small table as the large one).
    Aud_Conv both;
    initialize(both, AUD_CONV_MULAW | AUD_CONV_COMPRESS | AUD_CONV_DECOMPRESS, 256, 512);
    // Two codes give two samples, hence 4 bytes.
    EXPECT_EQ(samplesOf(convert(both, Bytes{0x7E, 0xFF}, 4)), (std::vector<int16_t>{-8, 0}));
}

TEST_F(AudConvTest, MuLawMatchesAnIndependentCoding)
{
    std::string encoded, decoded;
    // The script's answers are the reference for both directions. Its exit status is asserted
    // first, since the loops below parse what it printed.
    ASSERT_EQ(kado_test::run_python("tools/g711_decode.py", {"--encode-mulaw"}, encoded), 0);
    ASSERT_EQ(kado_test::run_python("tools/g711_decode.py", {}, decoded), 0);

    std::vector<int16_t> every(65536);
    // Samples run in the order of their unsigned bit patterns: 0 to 32767, then -32768 (u = 32768)
    // up to -1 (u = 65535). The script's output is matched by this position.
    for (size_t u = 0; u < every.size(); ++u)
        every[u] = (int16_t)(uint16_t)u;
    Aud_Conv conv;
    initialize(conv, kMuLawCompress, 512, 256);
    Bytes codes = convert(conv, bytesOf(every), every.size());
    // Two hex digits a sample and a closing newline: 2 * 65536 + 1 = 131073 characters. Checking
    // this first keeps every substr below inside the text.
    ASSERT_EQ(encoded.size(), 2 * codes.size() + 1);
    for (size_t u = 0; u < codes.size(); ++u)
        ASSERT_EQ(codes[u], (uint8_t)std::strtoul(encoded.substr(2 * u, 2).c_str(), nullptr, 16))
            << "sample " << every[u];

    std::istringstream in(decoded);
    Bytes all(256);
    // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
    for (int b = 0; b < 256; ++b)
        all[(size_t)b] = (uint8_t)b;
    Aud_Conv decoder;
    initialize(decoder, kMuLawDecompress, 256, 512);
    std::vector<int16_t> values = samplesOf(convert(decoder, all, 512));
    for (int b = 0; b < 256; ++b) {
        int expected = 0;
        // Stops the test if the script printed fewer than 256 numbers, so that a value is not
        // compared with a stale expectation.
        ASSERT_TRUE(in >> expected);
        EXPECT_EQ(values[(size_t)b], expected) << "byte " << b;
    }
}

TEST_F(AudConvTest, AdpcmBlockCarriesFirstSampleAndStartingIndex)
{
    // 1010 bytes: one block of 505 samples.
    std::vector<int16_t> samples = tone(1011, 1000, 8000, 12000);
    // 1010 samples remain, exactly two blocks of 505.
    samples.erase(samples.begin());  // a first sample that is not 0
    std::vector<int16_t> first(samples.begin(), samples.begin() + 505);
    std::vector<int16_t> second(samples.begin() + 505, samples.end());

    Aud_Conv conv;
    initialize(conv, kAdpcmCompress, 1010, 256);
    EXPECT_EQ(conv.step_index(), 0);
    Bytes block1 = convert(conv, bytesOf(first), 256);
    ASSERT_EQ(block1.size(), 256u);
    // The header is four bytes, low byte first: the first sample, then the step index. The cast to
    // int16_t restores the sign of a negative sample.
    EXPECT_EQ((int16_t)(block1[0] | block1[1] << 8), first[0]);
    EXPECT_EQ(block1[2] | block1[3] << 8, 0);
    // Kept now, because the next conversion moves the index on.
    const int carried = conv.step_index();
    EXPECT_GT(carried, 0);

    // The next call starts where the first left the index.
    Bytes block2 = convert(conv, bytesOf(second), 256);
    ASSERT_EQ(block2.size(), 256u);
    EXPECT_EQ((int16_t)(block2[0] | block2[1] << 8), second[0]);
    // The header holds the index the block starts with, not the one it ends with.
    EXPECT_EQ(block2[2] | block2[3] << 8, carried);

    // Two calls give what one call of both blocks gives.
    Aud_Conv once;
    // A new converter is needed for the comparison, as conv no longer stands at index 0.
    initialize(once, kAdpcmCompress, 1010, 256);
    Bytes both = convert(once, bytesOf(samples), 512);
    Bytes joined = block1;
    joined.insert(joined.end(), block2.begin(), block2.end());
    EXPECT_EQ(both, joined);

    // Initialize starts the index afresh.
    initialize(conv, kAdpcmCompress, 1010, 256);
    EXPECT_EQ(conv.step_index(), 0);
}

TEST_F(AudConvTest, AdpcmBlockDecodesTo505Samples)
{
    std::vector<int16_t> samples = tone(505, 300, 8000, 8000);
    Aud_Conv conv;
    initialize(conv, kAdpcmCompress, 1010, 256);
    Bytes block = convert(conv, bytesOf(samples), 256);

    Aud_Conv decoder;
    initialize(decoder, kAdpcmDecompress, 256, 1010);
    int converted = 0;
    Bytes out(1010);
    // Called directly, without the helper, to check the byte count that the converter itself
    // reports. 256 bytes are a 4-byte header and 252 bytes of two codes each: 1 + 504 = 505
    // samples, or 1010 bytes.
    decoder.Convert_Audio(block.data(), 256, out.data(), &converted, nullptr);
    EXPECT_EQ(converted, 1010);
    std::vector<int16_t> decoded = samplesOf(out);
    ASSERT_EQ(decoded.size(), 505u);
    // The first sample is exact since the header stores it uncoded; the others only come close.
    EXPECT_EQ(decoded[0], samples[0]);
    expectCodecError(decoded, samples);

    // A remainder after the whole blocks is left, with its trace.
    Bytes longer = block;
    // One whole block and 44 bytes over. Decoding drops such a remainder, while compression
    // completes it (see AdpcmCompletesAPartialBlock).
    longer.resize(300);
    EXPECT_EQ(convert(decoder, longer, 1010).size(), 1010u);
    EXPECT_TRUE(capture().has_line("decompress partial block 300 not a multiple of 256"));
}

TEST_F(AudConvTest, AdpcmHeaderIndexAbove88RestartsFromZero)
{
    // The same codes after a header of sample 0 and index 0.
    Bytes reference(256, 0x37);
    reference[0] = reference[1] = reference[2] = reference[3] = 0;
    std::vector<int16_t> expected = decodeAdpcm(reference);
    // Discards the traces so far, so that each case below sees only its own.
    capture();

    struct Case {
        // The IMA step table has 89 entries, so 88 is the last valid index and 89 the first bad
        // one. 0xFFFF must be traced as 65535, which shows that the index is read as unsigned.
        unsigned index;
        bool reset;
    } const cases[] = {{88, false}, {89, true}, {200, true}, {0xFFFF, true}};
    for (const Case& c : cases) {
        Bytes block = reference;
        block[0] = 0xD2;  // first sample 1234
        block[1] = 0x04;
        block[2] = (uint8_t)c.index;
        block[3] = (uint8_t)(c.index >> 8);
        std::vector<int16_t> decoded = decodeAdpcm(block);
        ASSERT_EQ(decoded.size(), 505u);
        EXPECT_EQ(decoded[0], 1234) << c.index;
        // The first sample is left out, being 1234 here and 0 in the reference. Equality from the
        // second on means that a bad index also restarts the prediction from 0; otherwise the
        // offset of 1234 would show in the samples that follow.
        EXPECT_EQ(std::equal(decoded.begin() + 1, decoded.end(), expected.begin() + 1), c.reset)
            << c.index;
        EXPECT_EQ(capture().has_line("ADPCM decode got bad qindex " + std::to_string(c.index) +
                                     " resetting to 0"),
                  c.reset)
            << c.index;
    }
}

TEST_F(AudConvTest, AdpcmCompletesAPartialBlock)
{
    // 5000 bytes: four blocks and part of a fifth, which holds the last
    // sample to its end.
    std::vector<int16_t> samples = tone(2500, 440, 16000, 10000);
    Aud_Conv conv;
    initialize(conv, kAdpcmCompress, 1010, 256);
    // Four blocks take 4040 bytes; the 960 left are 480 samples, 25 short of a fifth block.
    Bytes blocks = convert(conv, bytesOf(samples), 5 * 256);
    EXPECT_EQ(blocks.size(), 5u * 256);
    EXPECT_TRUE(capture().has_line(
        "Aud_Conv::Convert_Audio: compress partial block 5000 not a multiple of 1010."));

    std::vector<int16_t> decoded = decodeAdpcm(blocks);
    ASSERT_EQ(decoded.size(), 5u * 505);
    std::vector<int16_t> held = samples;
    // The expected signal repeats the last sample 25 times, from 2500 to 2525 samples.
    held.resize(decoded.size(), samples.back());
    expectCodecError(decoded, held);

    // A whole block leaves no trace.
    convert(conv, bytesOf(tone(505, 440, 16000, 10000)), 256);
    // The earlier capture() took the first trace away, so a match here could only come from the
    // whole block.
    EXPECT_FALSE(capture().has_line("partial block"));
}

TEST_F(AudConvTest, OwnDestinationGrowsWithTheInput)
{
    // Every direction given more than one destination block, into the
    // converter's own buffer (the sanitizer build checks every byte).
    struct Case {
        // 3000 bytes of PCM are two ADPCM blocks and 980 bytes over, completed to a third. 3000
        // bytes of ADPCM are 11 whole blocks, with 184 bytes dropped. A single byte holds no
        // sample, so not even a padded block comes out.
        int options, source_block, dest_block, length, converted;
    } const cases[] = {
        {kAdpcmCompress, 1010, 256, 3000, 3 * 256}, {kMuLawCompress, 512, 256, 3000, 1500},
        {kMuLawDecompress, 256, 512, 3000, 6000},   {kAdpcmDecompress, 256, 1010, 3000, 11 * 1010},
        {kAdpcmCompress, 1010, 256, 1, 0},
    };
    for (const Case& c : cases) {
        Aud_Conv conv;
        initialize(conv, c.options, c.source_block, c.dest_block);
        Bytes in = bytesOf(tone(c.length / 2, 500, 8000, 7000));
        in.resize((size_t)c.length, 0x11);
        // Starts at -1 so that the expected 0 of the last case must have been written by the call.
        int converted = -1;
        void* used = nullptr;
        // A null destination selects the converter's own buffer, whose address comes back in used.
        conv.Convert_Audio(in.data(), c.length, nullptr, &converted, &used);
        EXPECT_EQ(converted, c.converted) << c.options;
        void* own = nullptr;
        // Asked for after the conversion, since a pointer taken before the buffer grew might no
        // longer be the one in use.
        EXPECT_EQ(conv.Get_Dest_Buffer(&own), 0);
        EXPECT_EQ(used, own) << c.options;

        // The same bytes as into a destination of the caller's.
        Aud_Conv again;
        initialize(again, c.options, c.source_block, c.dest_block);
        Bytes expected = convert(again, in, (size_t)c.converted);
        EXPECT_EQ(Bytes(static_cast<uint8_t*>(own), static_cast<uint8_t*>(own) + converted),
                  expected)
            << c.options;
    }
}

TEST_F(AudConvTest, OwnSourceIsReadNoFurtherThanItsSize)
{
    Aud_Conv conv;
    initialize(conv, kMuLawCompress, 512, 256);
    int size = 0;
    EXPECT_EQ(conv.Get_Source_Size(&size), 512);
    EXPECT_EQ(conv.Get_Dest_Size(&size), 256);
    void* source = nullptr;
    ASSERT_EQ(conv.Get_Source_Buffer(&source), 0);
    // 256 samples are 512 bytes and fill the source buffer exactly.
    Bytes samples = bytesOf(tone(256, 700, 8000, 20000));
    std::memcpy(source, samples.data(), samples.size());

    int converted = 0;
    void* used = nullptr;
    // A null source selects the converter's own buffer. The claimed 100000 bytes are cut to its
    // 512, hence 256 codes and not 50000.
    conv.Convert_Audio(nullptr, 100000, nullptr, &converted, &used);
    EXPECT_EQ(converted, 256);
    Aud_Conv again;
    initialize(again, kMuLawCompress, 512, 256);
    EXPECT_EQ(Bytes(static_cast<uint8_t*>(used), static_cast<uint8_t*>(used) + 256),
              convert(again, samples, 256));
}

TEST_F(AudConvTest, RefusesOptionsWithoutFormatOrDirection)
{
    Session session;
    session.setLogId("call-7");
    // The expected message carries the log id of the session this global points to.
    sessionState = &session;
    struct Case {
        // The last case lacks both parts and is traced as a bad format, so the format is judged
        // before the direction.
        int options;
        const char* trace;
    } const cases[] = {
        {AUD_CONV_MULAW, "Invalid conversion option specified: 0x4."},
        {AUD_CONV_ADPCM, "Invalid conversion option - 0x8."},
        {AUD_CONV_COMPRESS, "Invalid conversion format - 0x1."},
        {0, "Invalid conversion format - 0x0."},
    };
    for (const Case& c : cases) {
        Aud_Conv conv;
        // A valid set-up comes first, so that there is a table for the refused call to drop.
        initialize(conv, kMuLawCompress, 512, 256);
        EXPECT_EQ(
            conv.Initialize(c.options, 8000, 512, 256, 13, 36, nullptr, 220, 512, 512, 24, 1.0f),
            -1);
        Captured log = capture();
        // An ASSERT, because messages[0] is read next.
        ASSERT_EQ(log.numbers(), std::vector<int>{3}) << c.options;
        EXPECT_EQ(log.messages[0].text,
                  "DRQAE0003W: call-7 Aud_Conv::Initialize: Received invalid parameter for "
                  "'options'.");
        EXPECT_TRUE(log.has_line(std::string("Aud_Conv::Initialize Error! ") + c.trace))
            << c.options;
        // The options are stored and no table is left: nothing is converted.
        EXPECT_EQ(conv.options(), c.options);
        EXPECT_EQ(convert(conv, Bytes(64, 0), 32).size(), 0u);
    }
    // The session is local to this test, so the global lets go of it before it is destroyed.
    sessionState = nullptr;
}

TEST_F(AudConvTest, TerminateReleasesTablesAndBuffers)
{
    Aud_Conv conv;
    initialize(conv, kMuLawCompress, 512, 256);
    void* before = nullptr;
    conv.Get_Dest_Buffer(&before);
    EXPECT_NE(before, nullptr);
    EXPECT_EQ(conv.Terminate(), 0);
    // Without its table the mu-law converter converts nothing.
    EXPECT_EQ(convert(conv, Bytes(64, 0), 32).size(), 0u);
    // ADPCM needs no table.
    initialize(conv, kAdpcmCompress, 1010, 256);
    conv.Terminate();
    // The helper brings its own source and destination, so the released buffers are not missed:
    // 1010 bytes still give one block of 256.
    EXPECT_EQ(convert(conv, Bytes(1010, 0), 256).size(), 256u);
}

}  // namespace
