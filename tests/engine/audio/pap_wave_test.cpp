// Files of saved audio: the layouts the writer gives, read back by the
// project's readers, by an independent reader (tools/saved_audio_read.py)
// and by sox; the readers on broken files; the tag-260 variant.
#include "pap_wave.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "../log_fixture.h"
#include "../saved_audio_fixture.h"
#include "run_program.h"

using namespace saved_audio;

namespace {
namespace pap_wave_test {

// What the independent reader printed: the values of each key in order.
using Fields = std::map<std::string, std::vector<std::string>>;

// The label records after a head, linked.
struct Records {
    // Takes the list by value, so the links point into the vector held here and not into the
    // caller's. The vector must not grow or be reassigned afterwards, since that would leave the
    // links dangling.
    explicit Records(std::vector<PAP_Label> list) : records(std::move(list))
    {
        // The head is a sentinel that carries no record; the writers are handed its address. With
        // an empty list nothing gets linked behind it.
        PAP_Label* previous = &head;
        for (PAP_Label& r : records) {
            previous->next = &r;
            previous = &r;
        }
    }
    // A copied head would still point into the other object's vector.
    Records(const Records&) = delete;
    PAP_Label head;
    std::vector<PAP_Label> records;
};

// The link field keeps its default here; Records sets it later. The linear and stored positions
// are byte offsets before and after compression, and speech is 1 at the start of a segment and 0
// at its end.
PAP_Label record(int linear, int stored, int counted, int speech)
{
    PAP_Label r;
    r.linear = linear;
    r.stored = stored;
    r.counted = counted;
    r.speech = speech;
    return r;
}

class PapWaveTest : public EngineLogTest {
protected:
    // Writes a file as the audio controller does: the provisional header,
    // the stored data, the tail, the final header.  The tail's size.
    int writeWave(const std::string& path, int mode, double rate, const Bytes& data,
                  const std::vector<PAP_Label>& list, int linear, int counted)
    {
        // O_TRUNC matters because the tail is written at the end of the file: bytes left from an
        // earlier file of this name would come before it.
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        EXPECT_GE(fd, 0);
        PAP_Wave wave;
        const int headerSize = mode == PAP_WAVE_MULAW ? 46 : 60;
        // Sizes are still unknown, so zeros go in. This call reserves the header's room and leaves
        // the file position right behind it, where the data is then written.
        EXPECT_EQ(wave.Write_Header_Wave(fd, mode, rate, 0, 0, 0, 0), headerSize);
        if (!data.empty()) {
            EXPECT_EQ(write(fd, data.data(), data.size()), (ssize_t)data.size());
        }
        Records records(list);
        int tail = -1;
        // The last argument of 1 has the writer seek to the end first. The two totals, counted and
        // stored, are for the closing point that gets added when the last segment is still open.
        EXPECT_EQ(wave.Write_Tail_Wave(fd, &records.head, &tail, counted, (int)data.size(), 1), 0);
        // The last argument of 0 makes the writer seek back to the beginning, so this header
        // replaces the provisional one. It has to come after the tail, whose size goes into the
        // RIFF size: 46 + 1000 + 128 - 8 = 1166 for a mu-law file of 1000 bytes and two points.
        EXPECT_EQ(wave.Write_Header_Wave(fd, mode, rate, linear, (int)data.size(), tail, 0),
                  headerSize);
        close(fd);
        // Stays -1 if the tail writer never set it, which no size the callers expect can match.
        return tail;
    }

    // A file for the independent reader, and where it writes the decoded
    // samples (none when empty).
    struct Reading {
        std::string path, samples;
    };
    // The independent reader's fields of each file, in one run.
    std::vector<Fields> readIndependently(const std::vector<Reading>& files)
    {
        std::vector<std::string> args;
        for (const Reading& r : files) {
            args.push_back(r.path);
            // The option follows its own path, so it applies to that file alone and files with and
            // without samples can share a run.
            if (!r.samples.empty()) args.insert(args.end(), {"--samples", r.samples});
        }
        std::string out;
        EXPECT_EQ(kado_test::run_python("tools/saved_audio_read.py", args, out, true), 0) << out;
        std::vector<Fields> fields;
        std::istringstream in(out);
        std::string line;
        while (std::getline(in, line)) {
            size_t blank = line.find(' ');
            std::string key = line.substr(0, blank);
            // A "file" line opens the fields of the next file; the lines up to the next one belong
            // to it. Output before the first such line is dropped.
            if (key == "file") fields.emplace_back();
            if (fields.empty()) continue;
            // Appending keeps repeated keys such as "cue" and "label" in printed order. A key with
            // nothing after it still counts as present, with an empty value.
            fields.back()[key].push_back(blank == std::string::npos ? "" : line.substr(blank + 1));
        }
        // Callers index the result by file number, so a run that broke off early must still give
        // one entry per file. The padded entries are empty and fail the comparisons instead of
        // reading out of bounds.
        fields.resize(files.size());
        return fields;
    }

    // The first value of a key, or "(none)". It looks up without inserting, and the marker lets a
    // test demand that a field is absent, as for the fact chunk of mu-law files.
    static std::string one(const Fields& fields, const std::string& key)
    {
        auto it = fields.find(key);
        return it == fields.end() || it->second.empty() ? "(none)" : it->second[0];
    }

    kado_test::TempDir files_;
};

TEST_F(PapWaveTest, LayoutsReadBackByBothReaders)
{
    struct Recording {
        int mode;
        double rate;
        int stored;
        std::vector<PAP_Label> records;
        int linear, counted;
    };
    // Only the ADPCM cases compare samples_per_block; mu-law rows hold 0 there. For ADPCM a block
    // has a 4-byte header with one sample and then two samples a byte: (256 - 4) x 2 + 1 = 505,
    // and (512 - 4) x 2 + 1 = 1017.
    struct Format {
        int tag, bytes_per_second, block_align, bits, samples_per_block;
    };
    // A tail takes 24 bytes for its two chunk headers plus 52 a point (24 in the cue chunk, 28 for
    // the label), so 24, 128 and 232 for none, two and four points. The file is header + data +
    // tail, and the RIFF size is 8 less.
    struct Sizes {
        unsigned riff, tail, file;
    };
    struct Case {
        const char* name;
        Recording in;
        Format format;
        Sizes sizes;
        std::vector<std::string> cues;    // "<id> <position> <sample offset>"
        std::vector<std::string> labels;  // "<cue id> <text>"
    };
    const int mulaw = PAP_WAVE_MULAW;
    const int adpcm = PAP_WAVE_ADPCM;
    // The offsets follow the 256-byte ADPCM blocks of 505 samples: 512 stored bytes are two
    // blocks, 1010 samples or 2020 linear bytes. The first segment's end and the second's start
    // share one stored offset, because the gap between them (2420 to 5000) is counted but not
    // stored.
    const std::vector<PAP_Label> twoSegments{record(0, 0, 400, 1), record(2020, 512, 2420, 0),
                                             record(2020, 512, 5000, 1),
                                             record(4040, 1024, 7020, 0)};
    // Bytes a second are rate x block align / samples per block, rounded down: 8000 x 256 / 505 =
    // 4055 and 22050 x 512 / 1017 = 11100. The rows with a single record leave their segment open,
    // so they expect a second point built from the totals: stored 1000 and counted 3000 give the
    // cue "1 1000 1000" and the label "1 3000".
    const std::vector<Case> cases = {
        {"no records", {mulaw, 8000, 0, {}, 0, 0}, {7, 8000, 1, 8, 0}, {62, 24, 70}, {}, {}},
        {"one open segment",
         {mulaw, 8000, 1000, {record(0, 0, 800, 1)}, 2000, 3000},
         {7, 8000, 1, 8, 0},
         {1166, 128, 1174},
         {"0 0 0", "1 1000 1000"},
         {"0 800", "1 3000"}},
        {"two segments",
         {adpcm, 8000, 1024, twoSegments, 4040, 9000},
         {17, 4055, 256, 4, 505},
         {1308, 232, 1316},
         {"0 0 0", "1 1024 1024", "2 1024 1024", "3 2048 2048"},
         {"0 400", "1 2420", "2 5000", "3 7020"}},
        {"mu-law, 1600 bytes, one closed segment",
         {mulaw, 8000, 1600, {record(0, 0, 0, 1), record(3200, 1600, 3200, 0)}, 3200, 3200},
         {7, 8000, 1, 8, 0},
         {1766, 128, 1774},
         {"0 0 0", "1 1600 1600"},
         {"0 0", "1 3200"}},
        {"mu-law at 16000 Hz",
         {mulaw, 16000.9, 2, {record(0, 0, 0, 1)}, 4, 4},
         {7, 16000, 1, 8, 0},
         {168, 128, 176},
         {"0 0 0", "1 2 2"},
         {"0 0", "1 4"}},
        {"ADPCM at 16000 Hz",
         {adpcm, 16000, 256, {record(0, 0, 0, 1)}, 1010, 1010},
         {17, 8110, 256, 4, 505},
         {436, 128, 444},
         {"0 0 0", "1 512 512"},
         {"0 0", "1 1010"}},
        {"ADPCM at 22050 Hz",
         {adpcm, 22050, 0, {}, 0, 0},
         {17, 11100, 512, 4, 1017},
         {76, 24, 84},
         {},
         {}},
    };
    std::vector<Reading> files;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = files_.file(std::to_string(files.size()) + ".wav");
        const Recording& in = c.in;
        // The content is arbitrary, since no samples are decoded in this test.
        Bytes data((size_t)in.stored, 0x5A);
        int tail = writeWave(path, in.mode, in.rate, data, in.records, in.linear, in.counted);
        EXPECT_EQ((unsigned)tail, c.sizes.tail);
        // The empty samples path asks for the fields only. Files are pushed in the order of the
        // cases, so the same index serves both below.
        files.push_back({path, ""});
    }
    std::vector<Fields> read = readIndependently(files);

    for (size_t k = 0; k < cases.size(); ++k) {
        const Case& c = cases[k];
        const Recording& in = c.in;
        SCOPED_TRACE(c.name);
        const unsigned header = in.mode == PAP_WAVE_MULAW ? 46 : 60;
        // Not const, because f["cue"] and f["label"] use the inserting operator: for the case
        // without records the missing keys turn into empty vectors, equal to the empty lists
        // expected.
        Fields& f = read[k];
        EXPECT_EQ(one(f, "riff_size"), std::to_string(c.sizes.riff));
        EXPECT_EQ(one(f, "file_size"), std::to_string(c.sizes.file));
        EXPECT_EQ(one(f, "format_tag"), std::to_string(c.format.tag));
        EXPECT_EQ(one(f, "channels"), "1");
        // The fraction of a rate is dropped: 16000.9 must be stored as 16000.
        EXPECT_EQ(one(f, "rate"), std::to_string((int)in.rate));
        EXPECT_EQ(one(f, "bytes_per_second"), std::to_string(c.format.bytes_per_second));
        EXPECT_EQ(one(f, "block_align"), std::to_string(c.format.block_align));
        EXPECT_EQ(one(f, "bits"), std::to_string(c.format.bits));
        if (in.mode == PAP_WAVE_ADPCM) {
            EXPECT_EQ(one(f, "extra"), std::to_string(c.format.samples_per_block));
            // The fact chunk counts samples, and a linear sample is 2 bytes: 4040 linear bytes
            // give 2020.
            EXPECT_EQ(one(f, "fact"), std::to_string(in.linear / 2));
        } else {
            EXPECT_EQ(one(f, "fact"), "(none)");
        }
        EXPECT_EQ(one(f, "data_size"), std::to_string(in.stored));
        EXPECT_EQ(one(f, "tail_offset"), std::to_string(header + in.stored));
        const size_t n = c.cues.size();
        EXPECT_EQ(one(f, "cues"), std::to_string(n));
        // A chunk's size leaves out its own 8-byte header: 4 bytes for the count and 24 a point.
        EXPECT_EQ(one(f, "cue_size"), std::to_string(24 * n + 4));
        // Positions are stored bytes with one exception: in the ADPCM case at 16000 Hz the closing
        // point holds 512 for 256 stored bytes. The mu-law case at the same rate keeps 2 for 2.
        // The project's reader is expected to give 256 back, as checked further down.
        EXPECT_EQ(f["cue"], c.cues);
        // 4 bytes for "adtl" and 28 a label: an 8-byte chunk header, the cue id and 16 bytes of
        // text.
        EXPECT_EQ(one(f, "list_size"), std::to_string(28 * n + 4));
        EXPECT_EQ(one(f, "list_type"), "adtl");
        EXPECT_EQ(f["label"], c.labels);

        // The project's readers.
        int fd = open(files[k].path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        PAP_Wave reader;
        int tailOffset = -1, align = -1, rate = -1, bits = -1;
        // The return value names the format: 1 for mu-law, 0 for ADPCM, and 2 for the tag-260
        // variant tested below. An output that is not wanted may be null.
        EXPECT_EQ(reader.Read_Header_Wave(fd, &tailOffset, 1, &align, &rate, nullptr, &bits),
                  in.mode == PAP_WAVE_MULAW ? 1 : 0);
        EXPECT_EQ(tailOffset, (int)(header + in.stored));
        EXPECT_EQ(align, c.format.block_align);
        EXPECT_EQ(rate, (int)in.rate);
        EXPECT_EQ(bits, c.format.bits);
        EXPECT_EQ(reader.compression(), in.mode == PAP_WAVE_MULAW ? 1 : 0);

        PAP_Label* list = nullptr;
        int rc = reader.Read_Tail_Wave(fd, tailOffset, 256, 8, &list);
        // The labels are held in memory by the reader, so the descriptor can go before the list is
        // walked.
        close(fd);
        if (n < 2) {
            // Fewer than two cue points: no segments.
            EXPECT_EQ(rc, 1);
            EXPECT_EQ(list, nullptr);
            continue;
        }
        ASSERT_EQ(rc, 0);
        ASSERT_NE(list, nullptr);
        // The list starts with an empty head, as the one passed to the writer does; the OR checks
        // three fields for zero at once.
        EXPECT_EQ(list->stored | list->counted | list->speech, 0);
        // A start and an end per segment: the records written, and the
        // closing point's totals.
        std::vector<PAP_Label> expected = in.records;
        // An odd count means the last segment was open and the writer closed it from the totals.
        // For the single record (0, 0, 800, 1) the pair ends at stored 1000, counted 3000. The
        // linear field is not compared, hence the 0.
        if (expected.size() % 2) expected.push_back(record(0, in.stored, in.counted, 0));
        size_t i = 0;
        for (PAP_Label* r = list->next; r; r = r->next, ++i) {
            // Fatal, because a list that is too long would index past the expected records; one
            // that is too short is caught after the loop.
            ASSERT_LT(i, expected.size());
            EXPECT_EQ(r->stored, expected[i].stored) << i;
            EXPECT_EQ(r->counted, expected[i].counted) << i;
            // Starts and ends alternate, so speech follows from the position in the list.
            EXPECT_EQ(r->speech, i % 2 == 0 ? 1 : 0) << i;
        }
        EXPECT_EQ(i, expected.size());
    }
}

TEST_F(PapWaveTest, ProvisionalHeadersAndTheRawHeader)
{
    struct Case {
        int mode;
        const char* tag;
        // With no data and no tail the file is just its header, and the RIFF size is 8 less: 46 -
        // 8 = 38 and 60 - 8 = 52.
        unsigned riff_size, file_size;
    } const cases[] = {{PAP_WAVE_MULAW, "7", 38, 46}, {PAP_WAVE_ADPCM, "17", 52, 60}};
    std::vector<Reading> files;
    for (const Case& c : cases) {
        std::string path = files_.file("provisional" + std::to_string(c.mode) + ".wav");
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        PAP_Wave wave;
        EXPECT_EQ(wave.Write_Header_Wave(fd, c.mode, 8000, 0, 0, 0, 0), (int)c.file_size);
        close(fd);
        files.push_back({path, ""});
    }

    // The raw file: its count big-endian, its samples in host order.
    uint8_t image[RawPcmHeader::SIZE];
    // Four different bytes make the order visible in the dump; a count such as 3 would not show
    // two swapped middle bytes.
    buildRawPcmHeader(image, "PCM8    ", 0x01020304);
    EXPECT_EQ(kado_test::hex(std::string(image, image + sizeof(image))),
              "50 43 4D 38 20 20 20 20 01 02 03 04 00 00 00 00");
    // Built again with the true number of samples, since this header goes in front of real data.
    buildRawPcmHeader(image, "PCM8    ", 3);
    std::vector<int16_t> samples{1, -2, 300};
    std::string raw(image, image + sizeof(image));
    // Three samples of 2 bytes each.
    raw.append(reinterpret_cast<const char*>(samples.data()), 6);
    files.push_back({files_.file("raw.pcm"), files_.file("raw.s16")});
    kado_test::write_file(files.back().path, raw);

    std::vector<Fields> read = readIndependently(files);
    // Only the first two files are WAVE files; the raw one is at index 2 and has fields of its
    // own.
    for (size_t k = 0; k < 2; ++k) {
        Fields& f = read[k];
        EXPECT_EQ(one(f, "format_tag"), cases[k].tag);
        EXPECT_EQ(one(f, "riff_size"), std::to_string(cases[k].riff_size));
        EXPECT_EQ(one(f, "data_size"), "0");
        EXPECT_EQ(one(f, "file_size"), std::to_string(cases[k].file_size));
    }
    // The tag takes 8 bytes in the file, padded with blanks, which the reader leaves out.
    EXPECT_EQ(one(read[2], "raw_tag"), "PCM8");
    EXPECT_EQ(one(read[2], "raw_count"), "3");
    EXPECT_EQ(samplesOf(kado_test::read_file(files[2].samples)), samples);
}

TEST_F(PapWaveTest, LabelPaddingIsClearedBetweenLabels)
{
    std::string path = files_.file("labels.wav");
    // One open record, so the second label comes from the counted total. A long number followed by
    // a short one is the point: a text buffer reused without clearing would leave "34567" behind
    // the NUL of "7".
    writeWave(path, PAP_WAVE_MULAW, 8000, Bytes(4, 1), {record(0, 0, 1234567, 1)}, 8, 7);
    std::string file = kado_test::read_file(path);
    // The tail: "cue " header and two points, "LIST" header, then labels.
    const size_t labels = 46 + 4 + 12 + 2 * 24 + 12;
    // With 4 bytes of data the first label is at 46 + 4 + 12 + 48 + 12 = 122, and the next one
    // follows directly.
    std::string first = file.substr(labels + WaveLabel::TEXT, 16);
    std::string second = file.substr(labels + WaveLabel::SIZE + WaveLabel::TEXT, 16);
    // The length is given because a string built from the literal alone would stop at the NUL.
    // Behind the NUL the field is filled with blanks up to 16 bytes.
    EXPECT_EQ(first, std::string("1234567\0        ", 16));
    EXPECT_EQ(second, std::string("7\0              ", 16));
}

// A 16 kHz tone through the converter into a mu-law and an ADPCM file of
// one segment each, with the samples the converter's own decoder gives
// back: the original within the codec's error.
class PapWaveToneTest : public PapWaveTest {
protected:
    static constexpr int kRate = 16000;
    struct Case {
        // Block sizes are for compressing, linear bytes in and stored bytes out; decompressing
        // swaps them.
        int mode, options, source_block, dest_block;
        // The name sox prints for the encoding, looked for in its output.
        const char* encoding;
    };
    // Mu-law turns each 2-byte sample into one byte, 512 to 256. An ADPCM block of 256 bytes holds
    // 505 samples, 1010 linear bytes.
    static constexpr Case kCases[] = {
        {PAP_WAVE_MULAW, AUD_CONV_MULAW, 512, 256, "u-law"},
        {PAP_WAVE_ADPCM, AUD_CONV_ADPCM, 1010, 256, "IMA ADPCM"},
    };

    void SetUp() override
    {
        // The base fixture has to be ready before this one uses it.
        PapWaveTest::SetUp();
        std::vector<int16_t> original = tone(kRate, 1000, kRate, 8000);
        Bytes linear = bytesOf(original);
        for (const Case& c : kCases) {
            SCOPED_TRACE(c.encoding);
            Aud_Conv compressor;
            initialize(compressor, c.options | AUD_CONV_COMPRESS, c.source_block, c.dest_block);
            int stored = 0;
            void* data = nullptr;
            compressor.Convert_Audio(linear.data(), (int)linear.size(), nullptr, &stored, &data);
            // Copied into a buffer of the test's own, which then feeds both the file and the
            // decompressor.
            Bytes compressed(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + stored);
            const int length = (int)linear.size();
            std::string tag = std::to_string(c.mode);
            files.push_back(
                {files_.file("tone" + tag + ".wav"), files_.file("tone" + tag + ".s16")});
            // A closed segment over the whole recording. Nothing was skipped, so the linear and
            // counted ends are the same.
            writeWave(files.back().path, c.mode, kRate, compressed,
                      {record(0, 0, 0, 1), record(length, stored, length, 0)}, length, length);

            Aud_Conv decompressor;
            initialize(decompressor, c.options | AUD_CONV_DECOMPRESS, c.dest_block, c.source_block);
            // The decoded size in bytes. Mu-law doubles; ADPCM gives 1010 bytes for each whole
            // 256-byte block, so 8192 stored bytes are 32 blocks, 32320 bytes or 16160 samples.
            int size = c.mode == PAP_WAVE_MULAW ? 2 * stored : stored / 256 * 1010;
            ours.push_back(samplesOf(convert(decompressor, compressed, (size_t)size)));
            // Must be fatal: the copy below reads kRate samples. The decoder may give more than
            // went in, as it works in whole blocks, so only the first kRate are compared with the
            // original.
            ASSERT_GE(ours.back().size(), (size_t)kRate);
            std::vector<int16_t> first(ours.back().begin(), ours.back().begin() + kRate);
            if (c.mode == PAP_WAVE_ADPCM) {
                expectCodecError(first, original);
            } else {
                // Mu-law codes each sample by itself, so a fixed bound holds sample by sample.
                // ADPCM codes differences from a running prediction and is judged by a helper
                // instead.
                for (int i = 0; i < kRate; ++i)
                    ASSERT_NEAR(first[(size_t)i], original[(size_t)i], 300) << i;
            }
        }
    }

    // Both vectors run parallel to kCases: entry k is the file, and the converter's decoding, of
    // case k.
    std::vector<Reading> files;
    std::vector<std::vector<int16_t>> ours;
};

// Before C++17 a static constexpr array that is used by reference, as in the loop of SetUp, needs
// this definition to link; since C++17 the declaration in the class is enough.
constexpr PapWaveToneTest::Case PapWaveToneTest::kCases[];

TEST_F(PapWaveToneTest, IndependentReaderDecodesWhatTheConverterDecodes)
{
    std::vector<Fields> read = readIndependently(files);
    for (size_t k = 0; k < files.size(); ++k) {
        SCOPED_TRACE(kCases[k].encoding);
        EXPECT_EQ(one(read[k], "rate"), std::to_string(kRate));
        // Equal to the last sample, including what the final block holds past the end of the tone.
        // No tolerance is needed, because both decode the same bytes by the same rules.
        EXPECT_EQ(samplesOf(kado_test::read_file(files[k].samples)), ours[k]);
    }
}

// sox is installed by scripts/test; without it there is nothing to ask.
TEST_F(PapWaveToneTest, SoxTakesTheFilesAndDecodesTheSameSamples)
{
    std::string sox, error;
    // A result other than 0 counts as not installed and skips the test, so the suite can pass on a
    // machine without sox.
    if (kado_tools::RunProgramCollect({"sox", "--version"}, true, sox, error) != 0)
        GTEST_SKIP() << "sox is not installed (scripts/test installs it)";
    for (size_t k = 0; k < files.size(); ++k) {
        SCOPED_TRACE(kCases[k].encoding);
        std::string info;
        ASSERT_EQ(kado_tools::RunProgramCollect({"sox", "--i", files[k].path}, true, info, error),
                  0)
            << info << error;
        // Tied to the column spacing of sox's report.
        EXPECT_TRUE(kado_test::contains(info, "Sample Rate    : 16000")) << info;
        EXPECT_TRUE(kado_test::contains(info, kCases[k].encoding)) << info;
        std::string decoded = files_.file("sox.s16");
        // Raw signed 16-bit little-endian output, with no header in front, so the file can be read
        // back directly as samples.
        ASSERT_EQ(kado_tools::RunProgram({"sox", "-V1", files[k].path, "-t", "raw", "-e",
                                          "signed-integer", "-b", "16", "-L", decoded},
                                         "", error),
                  0)
            << error;
        std::vector<int16_t> soxSamples = samplesOf(kado_test::read_file(decoded));
        ASSERT_GE(soxSamples.size(), (size_t)kRate);
        // sox may stop at the sample count in the file while the converter decodes whole blocks,
        // so its output may be shorter. The upper bound also keeps std::equal from reading past
        // the end of ours.
        ASSERT_LE(soxSamples.size(), ours[k].size());
        EXPECT_TRUE(std::equal(soxSamples.begin(), soxSamples.end(), ours[k].begin()));
    }
}

// A mu-law file of two segments, as the readers' cases start from: 100
// bytes of data at 46, the tail at 146 (points at 158, "LIST" at 254,
// labels at 266 to 378).
class PapWaveReaderTest : public PapWaveTest {
protected:
    // 46 + 100 = 146 for the tail, 146 + 12 + 4 x 24 = 254 for the list, and 254 + 12 = 266 for
    // the labels. Changing the data size or the number of records in twoSegments() moves them.
    static constexpr int kTail = 146;
    static constexpr int kList = 254;
    static constexpr int kLabels = 266;

    // Gives the file's bytes, so each test can damage a copy. Both segments are closed, so the
    // writer adds no point of its own and the tail holds exactly four.
    std::string twoSegments()
    {
        std::string path = files_.file("segments.wav");
        writeWave(path, PAP_WAVE_MULAW, 8000, Bytes(100, 0x7F),
                  {record(0, 0, 10, 1), record(20, 40, 60, 0), record(20, 40, 90, 1),
                   record(60, 100, 150, 0)},
                  200, 200);
        return kado_test::read_file(path);
    }

    // Each call overwrites the same file, so a test closes one descriptor before asking for the
    // next. The caller owns the descriptor, which is -1 when the open fails.
    int openBytes(const std::string& bytes)
    {
        std::string path = files_.file("broken.wav");
        kado_test::write_file(path, bytes);
        return open(path.c_str(), O_RDONLY);
    }

    // Overwrites four bytes in place, lowest byte first as WAVE files have them: 1000 becomes E8
    // 03 00 00. The string must already reach to at + 4.
    static void put32(std::string& bytes, size_t at, uint32_t value)
    {
        for (int i = 0; i < 4; ++i)
            bytes[at + (size_t)i] = (char)(value >> (8 * i));
    }
};

TEST_F(PapWaveReaderTest, RefuseBrokenFiles)
{
    struct Case {
        const char* name;
        std::function<void(std::string&)> change;
        // Handed to the tail reader directly, not taken from the header read before it, so the
        // tail can be tried even where the header was refused.
        int tail_offset;
        // For the header 1 is mu-law and -1 a refusal. For the tail 0 means segments were read, 1
        // that there are none to read, and -1 a refusal.
        int header_rc, tail_rc;
        // Left empty, it demands that nothing at all is logged.
        std::vector<std::string> traces;
    };
    // These helpers return the change to make, so a row of the table can give just an offset and a
    // value.
    auto cut = [](size_t size) { return [size](std::string& b) { b.resize(size); }; };
    auto set32 = [](size_t at, uint32_t value) {
        return [at, value](std::string& b) { put32(b, at, value); };
    };
    // The cuts and offsets pick one read each. The point moved to 5000 is the second, behind the
    // 12-byte chunk header and one point of 24, and the data has only 100 bytes. Labels are 28
    // bytes with the text from byte 12, so a cut at 20 falls inside the text, and one at 28 + 5
    // inside the next label's header. A refused header does not always stop the tail: with the
    // wrong data size or format tag the segments are still read.
    const std::vector<Case> cases = {
        {"the header cut short",
         cut(30),
         kTail,
         -1,
         -1,
         {"PAP_Wave::Read_Header_Wave: Error! Bad read of WAV file header",
          "PAP_Wave::Read_Tail_Wave: Error! Bad reading of WAV file header"}},
        {"a data size beyond the file",
         set32(WaveMuLawHeader::DATA_SIZE, 1000),
         kTail,
         -1,
         0,
         {"Bad read of WAV file header"}},
        {"an unknown format tag",
         [](std::string& b) { b[WaveMuLawHeader::FORMAT_TAG] = 1; },
         kTail,
         -1,
         0,
         {}},
        {"no bits per sample",
         [](std::string& b) { b[WaveMuLawHeader::BITS] = 0; },
         kTail,
         1,
         -1,
         {"PAP_Wave::Read_Tail_Wave: Error! Invalid format in WAV file header "
          "(bits_per_sample=0)"}},
        {"one cue point", set32(kTail + WaveChunkHeader::VALUE, 1), kTail, 1, 1, {}},
        {"no cue chunk", [](std::string& b) { b.replace(kTail, 4, "junk"); }, kTail, 1, 1, {}},
        {"more cue points than the file holds",
         set32(kTail + WaveChunkHeader::VALUE, 0x7fffffff),
         kTail,
         1,
         -1,
         {"Bad read of cue list"}},
        {"a cue point past the data",
         set32(kTail + 12 + 24 + WaveCuePoint::POSITION, 5000),
         kTail,
         1,
         -1,
         {"Bad read of cue list"}},
        {"cut after the points", cut(kList), kTail, 1, -1, {"Bad read of list chunk"}},
        {"cut after the list header",
         cut(kLabels),
         kTail,
         1,
         -1,
         {"Bad read of label list (start time)"}},
        {"cut in the first label's text",
         cut(kLabels + 20),
         kTail,
         1,
         -1,
         {"Bad read of label text"}},
        {"cut in the second label's header",
         cut(kLabels + 28 + 5),
         kTail,
         1,
         -1,
         {"Bad read of label list (stop time)"}},
        {"a tail offset past the file",
         [](std::string&) {},
         10000,
         1,
         -1,
         {"Bad read of cue chunk"}},
        {"a negative tail offset", [](std::string&) {}, -5, 1, -1, {"Bad seek of cue chunk"}},
    };
    const std::string good = twoSegments();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = good;
        c.change(bytes);
        int fd = openBytes(bytes);
        ASSERT_GE(fd, 0);
        // Drops what was logged before, so the capture below holds this case alone.
        capture();
        PAP_Wave reader;
        int tailOffset = -1;
        EXPECT_EQ(reader.Read_Header_Wave(fd, &tailOffset, 1, nullptr, nullptr, nullptr, nullptr),
                  c.header_rc);
        // The variable started at -1, so a 0 proves the reader sets the offset even when it
        // refuses the header.
        if (c.header_rc < 0) {
            EXPECT_EQ(tailOffset, 0);
        }
        // A pointer that is neither null nor a list; it is never followed. It shows that the
        // reader clears the result itself when it gives no segments.
        PAP_Label* list = reinterpret_cast<PAP_Label*>(&reader);
        EXPECT_EQ(reader.Read_Tail_Wave(fd, c.tail_offset, 256, 8, &list), c.tail_rc);
        EXPECT_EQ(list != nullptr, c.tail_rc == 0);
        Captured log = capture();
        for (const std::string& trace : c.traces)
            EXPECT_TRUE(log.has_line(trace)) << trace;
        if (c.traces.empty()) {
            EXPECT_TRUE(log.lines.empty());
        }
        close(fd);
    }
}

// The independent reader is the tests' judge of the files: a file whose
// chunks say more or less than they hold is refused as not following the
// layout, with its reason, not read for fields it does not have.
TEST_F(PapWaveReaderTest, TheIndependentReaderRefusesChunksThatLie)
{
    const std::string good = twoSegments();
    // "fmt " naming 4 bytes: the format tag and the channels, then the
    // data chunk (at 38 in the good file) and the tail.
    std::string shortFormat =
        good.substr(0, 16) + std::string("\x04\0\0\0\x07\0\x01\0", 8) + good.substr(38);
    // The file got shorter, so the RIFF size is set to match. The format chunk is then the only
    // thing that lies.
    put32(shortFormat, 4, (uint32_t)shortFormat.size() - 8);
    std::string noBlocks = good;
    // The low byte of the format tag, 7 for mu-law before the change.
    noBlocks[20] = 17;       // IMA ADPCM
    // Block align and bits per sample are neighbouring 2-byte fields, so one 4-byte write clears
    // both.
    put32(noBlocks, 32, 0);  // block align 0 (and bits 0)
    std::string cueBeyond = good;
    // This is the size of the cue chunk, at byte 4 of its header, not the count of points behind
    // it.
    put32(cueBeyond, kTail + 4, 0x7fffffff);
    const struct {
        const char* name;
        std::string bytes;
        const char* reason;
    } cases[] = {
        {"a format chunk shorter than its fields", shortFormat, "fmt chunk of 4 bytes"},
        {"ADPCM blocks of no bytes", noBlocks, "less than their header"},
        {"a cue chunk past the end of the file", cueBeyond, "past the end"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = files_.file("lying.wav");
        kado_test::write_file(path, c.bytes);
        std::string out;
        EXPECT_EQ(kado_test::run_python("tools/saved_audio_read.py",
                                        {path, "--samples", path + ".samples"}, out, true),
                  1);
        EXPECT_NE(out.find("malformed: "), std::string::npos) << out;
        EXPECT_NE(out.find(c.reason), std::string::npos) << out;
        // Python also exits with 1 on an uncaught exception, so the exit code alone would not tell
        // a reasoned refusal from a crash.
        EXPECT_EQ(out.find("Traceback"), std::string::npos) << out;
    }
    // The good file itself is read.
    std::string path = files_.file("good.wav");
    // Without this check a reader that refused whatever it was given would pass the cases above.
    kado_test::write_file(path, good);
    std::string out;
    EXPECT_EQ(kado_test::run_python("tools/saved_audio_read.py", {path}, out, true), 0) << out;
}

TEST_F(PapWaveReaderTest, LabelTextWithoutItsNulStopsAtItsEnd)
{
    std::string bytes = twoSegments();
    // Sixteen digits fill the field and leave no room for the NUL. The number is beyond 32 bits
    // and must come out as the largest value, not wrapped.
    bytes.replace(kLabels + WaveLabel::TEXT, 16, "9999999999999999");
    // Also fills the field to its last byte. The 42 stands at the very end, so reading one byte
    // too few would give -4.
    bytes.replace(kLabels + WaveLabel::SIZE + WaveLabel::TEXT, 16, "-000000000000042");
    int fd = openBytes(bytes);
    PAP_Wave reader;
    PAP_Label* list = nullptr;
    // No header was read first: the tail reader looks at the header itself, which is why the cases
    // of broken files see it report a bad one.
    ASSERT_EQ(reader.Read_Tail_Wave(fd, kTail, 256, 8, &list), 0);
    close(fd);
    EXPECT_EQ(list->next->counted, INT32_MAX);
    EXPECT_EQ(list->next->next->counted, -42);
}

TEST_F(PapWaveReaderTest, MapTimesToStoredOffsets)
{
    // Segments (stored, counted): 0..40 at 10..60 and 40..100 at 90..150;
    // a time unit of one sample is 2 linear bytes; blocks of 8 linear and 4
    // stored bytes.
    struct Case {
        const char* name;
        bool cues;
        // Times in units of one sample, so twice as much in linear bytes: 10 is linear byte 20.
        int start, end;
        // Offsets are whole stored blocks, the start rounded down and the end up; the skips are
        // the linear bytes to drop from the first and last decoded block. For 50 to 70: linear 100
        // is 10 past the start at 90, one block and 2 over, so 40 + 4 = 44, skip 2. Linear 140 is
        // 50 past it, seven blocks rounded up, so 40 + 28 = 68, skip 56 - 50 = 6. Times past the
        // last segment are held at its end, 150.
        int rc, start_offset, end_offset, start_skip, end_skip;
    } const cases[] = {
        {"inside the first, end in the gap", true, 10, 40, 0, 4, 40, 2, 0},
        {"inside the second", true, 50, 70, 0, 44, 68, 2, 6},
        {"past the last segment", true, 100, 200, 0, 68, 72, 4, 4},
        {"before the first segment", true, 0, 1, 0, 0, 0, 0, 0},
        {"no cue points, whole blocks", false, 10, 40, 1, 8, 40, 4, 0},
        {"no cue points, end rounded up", false, 10, 41, 1, 8, 44, 4, 6},
    };
    const std::string withCues = twoSegments();
    std::string withoutCues = withCues;
    // With the chunk's name gone the times map straight onto the data, and the return value is 1.
    // For the end 41, linear 82 needs 11 blocks: offset 44, skip 88 - 82 = 6.
    withoutCues.replace(kTail, 4, "junk");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int fd = openBytes(c.cues ? withCues : withoutCues);
        PAP_Wave reader;
        int so = -1, eo = -1, ss = -1, es = -1;
        EXPECT_EQ(reader.Read_Tail_Wave(fd, kTail, 8, 1, 4, 8, c.start, c.end, &so, &eo, &ss, &es),
                  c.rc);
        close(fd);
        EXPECT_EQ(so, c.start_offset);
        EXPECT_EQ(eo, c.end_offset);
        EXPECT_EQ(ss, c.start_skip);
        EXPECT_EQ(es, c.end_skip);
    }

    // Blocks that are not positive map nothing.
    int fd = openBytes(withCues);
    PAP_Wave reader;
    // One variable serves for the four outputs, as only the return value matters here.
    int so = 0;
    // First a stored block of 0, then a linear block of -8: zero and negative are both refused.
    EXPECT_EQ(reader.Read_Tail_Wave(fd, kTail, 8, 1, 0, 8, 1, 2, &so, &so, &so, &so), -1);
    EXPECT_EQ(reader.Read_Tail_Wave(fd, kTail, 8, 1, 4, -8, 1, 2, &so, &so, &so, &so), -1);
    close(fd);
}

TEST_F(PapWaveReaderTest, PreviousSilenceOfATime)
{
    PAP_Wave reader;
    // Not null to begin with, so the check below shows that a failed search clears it.
    PAP_Label* found = reinterpret_cast<PAP_Label*>(&reader);
    // No tail has been read yet, so there are no labels to search.
    EXPECT_EQ(reader.Csec_To_Previous_Silence(10, &found), -1);
    EXPECT_EQ(found, nullptr);

    int fd = openBytes(twoSegments());
    PAP_Label* list = nullptr;
    ASSERT_EQ(reader.Read_Tail_Wave(fd, kTail, 256, 1, &list), 0);
    // Start labels 10 and 90, end labels 60 and 150, in linear bytes
    // (2 a centisecond here): a time nearer the end of its segment than
    // its start goes on to the next segment's start.
    struct Case {
        // Time 15 is linear 30, 20 from the start at 10 and 30 from the end at 60, so it stays at
        // 10. Time 20 is linear 40, 30 from the start and 20 from the end, so it goes on to 90.
        // Time 40 lies in the gap and gives the start after it; 100 is past the end and gives the
        // last start.
        int csec, counted;
    } const cases[] = {{0, 10}, {5, 10}, {15, 10}, {20, 90}, {40, 90}, {100, 90}};
    for (const Case& c : cases) {
        EXPECT_EQ(reader.Csec_To_Previous_Silence(c.csec, &found), 0) << c.csec;
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->counted, c.counted) << c.csec;
        EXPECT_EQ(found->speech, 1) << c.csec;
    }

    // Writing a tail frees what the read kept.
    std::string out = files_.file("out.wav");
    int wfd = open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    // The tail writer needs the format that writing a header sets; without it the tail is refused
    // as an unknown compression type.
    ASSERT_EQ(reader.Write_Header_Wave(wfd, PAP_WAVE_MULAW, 8000, 0, 0, 0, 0), 46);
    int tail = 0;
    // The list passed in is the reader's own. It is written first and freed by the same call, so
    // it must not be touched afterwards.
    ASSERT_EQ(reader.Write_Tail_Wave(wfd, list, &tail, 0, 0, 1), 0);
    close(wfd);
    close(fd);
    EXPECT_EQ(reader.Csec_To_Previous_Silence(40, &found), -1);
}

TEST_F(PapWaveTest, VariantWithSlopesMapsTimes)
{
    // 60 bytes for the header, 330 of data, then the tail.
    std::string path = files_.file("variant.wav");
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // Zeros stand in for header and data, so the tail can be written at the current end and the
    // header put in front later.
    Bytes room(60 + 330, 0);
    ASSERT_EQ(write(fd, room.data(), room.size()), (ssize_t)room.size());
    Records records({record(0, 0, 1000, 1), record(0, 2000, 3000, 0), record(0, 2000, 5000, 1)});
    PAP_Wave wave;
    int tail = 0;
    ASSERT_EQ(wave.HRL_Write_Tail_Wave(fd, &records.head, &tail), 0);
    // One cue chunk only: a 12-byte header and 24 bytes a point. Unlike the other tail it has no
    // label list, and the odd number of records gets no closing point.
    EXPECT_EQ(tail, 3 * 24 + 12);

    // The header of 16-bit frames of one: block align 33, frame count
    // 330 / 33 + (0 - 33) x 8 / 45 + 1 = 6.
    struct Header {
        int bits, frames;
        // The bits field packs two values, the frames in the high byte and the bits in the low
        // one: 16 + 256 = 272 and 24 + 2 x 256 = 536. In the count worked out above the division
        // drops the fraction: -264 / 45 is -5, so 10 - 5 + 1 = 6.
        unsigned align, bits_field, count;
    } const headers[] = {{16, 1, 33, 272, 6}, {24, 2, 58, 536, 10}};
    // Both headers go to the same 60 bytes, so the second, with 24 bits and 2 frames, is the one
    // read back after the loop.
    for (const Header& h : headers) {
        ASSERT_EQ(wave.HRL_Write_Header_Wave(fd, tail, 8000, h.bits, h.frames), 60);
        std::string bytes = kado_test::read_file(path);
        // Puts a little-endian field together from its highest byte down.
        auto field = [&](int at, int width) {
            unsigned v = 0;
            for (int i = width - 1; i >= 0; --i)
                v = v << 8 | (uint8_t)bytes[(size_t)(at + i)];
            return v;
        };
        // This variant leaves the RIFF size and the bytes a second at 0.
        EXPECT_EQ(field(WaveFactHeader::RIFF_SIZE, 4), 0u);
        EXPECT_EQ(field(WaveFactHeader::FORMAT_TAG, 2), 260u);
        EXPECT_EQ(field(WaveFactHeader::RATE, 4), 8000u);
        EXPECT_EQ(field(WaveFactHeader::BYTES_PER_SECOND, 4), 0u);
        EXPECT_EQ(field(WaveFactHeader::BLOCK_ALIGN, 2), h.align);
        EXPECT_EQ(field(WaveFactHeader::BITS, 2), h.bits_field);
        EXPECT_EQ(field(WaveFactHeader::FACT_COUNT, 4), h.count);
        // The data size is not passed in; it is what remains of the file: 474 - 60 - 84 = 330.
        EXPECT_EQ(field(WaveFactHeader::DATA_SIZE, 4), 330u);
    }
    int tailOffset = 0, align = 0, extra = 0;
    EXPECT_EQ(wave.Read_Header_Wave(fd, &tailOffset, 1, &align, nullptr, &extra, nullptr), 2);
    EXPECT_EQ(tailOffset, 390);
    // For this variant the align output gives the frames and the extra output the bits, unpacked
    // from the bits field, not the block align of 58.
    EXPECT_EQ(align, 2);
    EXPECT_EQ(extra, 24);

    // Points (position, slope, offset): (1000, 1, 0), (3000, 0, 2000),
    // (5000, 1, 2000).
    struct Case {
        // A time maps to the offset of the last point at or before it plus slope x distance: 2000
        // gives 0 + 1 x (2000 - 1000) = 1000, and 4000 gives 2000 because the slope is 0 there. A
        // time before the first point gives 0, and 6000, past the last, stays at 2000. An end not
        // after the start returns 1 with both outputs 0.
        int start, end, rc, start_out, end_out;
    } const cases[] = {
        {2000, 4000, 0, 1000, 2000}, {500, 6000, 0, 0, 2000}, {3500, 4500, 0, 2000, 2000},
        {1000, 2999, 0, 0, 1999},    {4000, 4000, 1, 0, 0},   {4000, 100, 1, 0, 0},
    };
    for (const Case& c : cases) {
        int so = -1, eo = -1;
        EXPECT_EQ(wave.HRL_Read_Tail_Wave(fd, tailOffset, c.start, c.end, &so, &eo), c.rc)
            << c.start;
        EXPECT_EQ(so, c.start_out) << c.start;
        EXPECT_EQ(eo, c.end_out) << c.start;
    }
    // Without a "cue" chunk the times stay.
    int so = -1, eo = -1;
    // Offset 0 is the start of the file, where the RIFF header stands and not a cue chunk.
    EXPECT_EQ(wave.HRL_Read_Tail_Wave(fd, 0, 7, 9, &so, &eo), 1);
    EXPECT_EQ(so, 7);
    EXPECT_EQ(eo, 9);
    // Past the end of the file there is nothing to read, which is an error and not a missing
    // chunk.
    EXPECT_EQ(wave.HRL_Read_Tail_Wave(fd, 100000, 7, 9, &so, &eo), -1);
    EXPECT_TRUE(capture().has_line("Bad read of WAV file tail cue chunk (HRL)"));
    close(fd);
}

TEST_F(PapWaveTest, WritersReportFailures)
{
    std::string path = files_.file("readonly.wav");
    kado_test::write_file(path, std::string(100, 'x'));
    int readOnly = open(path.c_str(), O_RDONLY);
    int pipeEnds[2];
    // A pipe takes writes but cannot seek, which separates the seek failures from the write
    // failures of the read-only file.
    ASSERT_EQ(pipe(pipeEnds), 0);
    Records records({record(0, 0, 0, 1)});
    int tail = 0;

    struct Case {
        const char* name;
        // Each call gets a fresh object, so a case that needs an earlier header has to write it
        // itself.
        std::function<int(PAP_Wave&)> call;
        int rc;
        // Null where the case must log nothing.
        const char* trace;
    } const cases[] = {
        {"mu-law header to a read-only file",
         [&](PAP_Wave& w) { return w.Write_Header_Wave(readOnly, 1, 8000, 0, 0, 0, 0); }, -1,
         "PAP_Wave::Write_Header_Wave: Error! Bad writing of Mu-Law WAV file header"},
        {"ADPCM header to a read-only file",
         [&](PAP_Wave& w) { return w.Write_Header_Wave(readOnly, 2, 8000, 0, 0, 0, 0); }, -1,
         "Bad writing of ADPCM WAV file header"},
        {"header to a pipe",
         [&](PAP_Wave& w) { return w.Write_Header_Wave(pipeEnds[1], 1, 8000, 0, 0, 0, 0); }, -1,
         "Bad seek to beginning when writing WAV file header"},
        {"header to a pipe without a seek",
         [&](PAP_Wave& w) { return w.Write_Header_Wave(pipeEnds[1], 1, 8000, 0, 0, 0, 1); }, 46,
         nullptr},
        {"an unknown mode",
         [&](PAP_Wave& w) { return w.Write_Header_Wave(pipeEnds[1], 3, 8000, 0, 0, 0, 1); }, -1,
         nullptr},
        {"tail before a header",
         [&](PAP_Wave& w) { return w.Write_Tail_Wave(pipeEnds[1], &records.head, &tail, 0, 0, 0); },
         -1, "PAP_Wave::Write_Tail_Wave: Error! Unknown compression type: bits_per_sample=0"},
        {"tail to the end of a pipe",
         [&](PAP_Wave& w) {
             // Sets the format without a seek. Otherwise the tail would be refused for its unknown
             // compression type before it came to the seek under test.
             w.Write_Header_Wave(pipeEnds[1], 1, 8000, 0, 0, 0, 1);
             return w.Write_Tail_Wave(pipeEnds[1], &records.head, &tail, 0, 0, 1);
         },
         -1, "Bad seek of end when writing WAV file tail"},
        {"tail to a read-only file",
         [&](PAP_Wave& w) {
             // The header goes to the pipe, where it succeeds, so that only the tail meets the
             // read-only file.
             w.Write_Header_Wave(pipeEnds[1], 2, 8000, 0, 0, 0, 1);
             return w.Write_Tail_Wave(readOnly, &records.head, &tail, 0, 0, 1);
         },
         -1, "Bad writing of WAV file tail, rc = -1"},
        {"variant tail to a read-only file",
         [&](PAP_Wave& w) { return w.HRL_Write_Tail_Wave(readOnly, &records.head, &tail); }, -1,
         "PAP_Wave::HRL_Write_Tail_Wave: Error! Bad write of WAV file tail, rc = -1"},
        {"variant header to a read-only file",
         [&](PAP_Wave& w) { return w.HRL_Write_Header_Wave(readOnly, 0, 8000, 16, 1); }, -1,
         "PAP_Wave::HRL_Write_Header_Wave: Error! Bad writing of WAV file header"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        capture();
        PAP_Wave wave;
        EXPECT_EQ(c.call(wave), c.rc);
        Captured log = capture();
        if (c.trace) {
            EXPECT_TRUE(log.has_line(c.trace));
        } else {
            EXPECT_TRUE(log.lines.empty());
        }
        // Drain the pipe.
        char drain[4096];
        // The write end is still open, so a blocking read on the empty pipe would wait forever.
        // Non-blocking, it returns -1 and ends the loop.
        fcntl(pipeEnds[0], F_SETFL, O_NONBLOCK);
        while (read(pipeEnds[0], drain, sizeof(drain)) > 0) {}
    }

    // The variant's header closes a file it cannot seek in.
    PAP_Wave wave;
    // Comes after the table because it uses up the write end: the cases above still need that
    // descriptor.
    EXPECT_EQ(wave.HRL_Write_Header_Wave(pipeEnds[1], 0, 8000, 16, 1), -1);
    EXPECT_TRUE(capture().has_line("Bad seek when writing WAV file header"));
    // F_GETFD fails on a descriptor that is not open, which proves the close. For the same reason
    // the write end is not closed again below.
    EXPECT_EQ(fcntl(pipeEnds[1], F_GETFD), -1);
    close(pipeEnds[0]);
    close(readOnly);
}

TEST(PapWaveSwapTest, ReversesBytes)
{
    uint32_t word = 0;
    // The value comes second and the result goes through the pointer. Four different bytes show a
    // misplaced one, which a value with repeated bytes could hide.
    PAP_Wave::_swap_long(&word, 0x11223344u);
    EXPECT_EQ(word, 0x44332211u);
    uint16_t half = 0;
    PAP_Wave::_swap_short(&half, 0x1122);
    EXPECT_EQ(half, 0x2211);
}

}  // namespace pap_wave_test
}  // namespace
