// Files of saved audio: the layouts the writer gives, read back by the
// project's readers, by an independent reader (tools/saved_audio_read.py)
// and by sox; the readers on broken files; the tag-260 variant.
#include "pap_wave.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "log_fixture.h"
#include "run_program.h"
#include "saved_audio_fixture.h"

using namespace saved_audio;

namespace {

// What the independent reader printed: the values of each key in order.
using Fields = std::map<std::string, std::vector<std::string>>;

// The label records after a head, linked.
struct Records {
    // Links the records in vector order behind head, which carries no data of its own, so a list
    // of two becomes head -> records[0] -> records[1]. With an empty list nothing is linked to
    // head.
    explicit Records(std::vector<PAP_Label> list) : records(std::move(list))
    {
        PAP_Label* previous = &head;
        for (PAP_Label& r : records) {
            previous->next = &r;
            previous = &r;
        }
    }
    // The next pointers lead into this object's own vector, so a copy would have links into the
    // records of the object it was copied from. Declaring this also leaves the type without a
    // move.
    Records(const Records&) = delete;
    PAP_Label head;
    std::vector<PAP_Label> records;
};

// linear and stored are byte offsets before and after compression: record(2020, 512, 2420, 0) lies
// two ADPCM blocks in, each 1010 linear bytes packed into 256. counted is the number that ends up
// in the label's text, and speech is 1 at a segment's start and 0 at its end.
PAP_Label record(int linear, int stored, int counted, int speech)
{
    PAP_Label r;
    r.linear = linear;
    r.stored = stored;
    r.counted = counted;
    r.speech = speech;
    return r;
}

// Each test runs with the engine log open and captured, as the base fixture sets it up. Tests make
// their files with writeWave, or with the writer directly, and hand them in one batch to
// readIndependently, whose fields they compare through one().
class PapWaveTest : public EngineLogTest {
protected:
    // Writes a file as the audio controller does: the provisional header,
    // the stored data, the tail, the final header.  The tail's size.
    int writeWave(const std::string& path, int mode, double rate, const Bytes& data,
                  const std::vector<PAP_Label>& list, int linear, int counted)
    {
        // Failures here are reported with EXPECT because the fatal ASSERT macros return without a
        // value and so can't be used in a function that returns int.
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        EXPECT_GE(fd, 0);
        PAP_Wave wave;
        const int headerSize = mode == PAP_WAVE_MULAW ? 46 : 60;
        EXPECT_EQ(wave.Write_Header_Wave(fd, mode, rate, 0, 0, 0, 0), headerSize);
        if (!data.empty()) {
            EXPECT_EQ(write(fd, data.data(), data.size()), (ssize_t)data.size());
        }
        Records records(list);
        // Starts at -1 so that a size the writer never sets can't pass for a real one. The final
        // header needs this value, so the tail has to be written first.
        int tail = -1;
        EXPECT_EQ(wave.Write_Tail_Wave(fd, &records.head, &tail, counted, (int)data.size(), 1), 0);
        // No seek is made before this call, so the writer itself has to go back and replace the
        // provisional header at the start. A second header appended at the end would show up in
        // the file sizes that the layout test compares.
        EXPECT_EQ(wave.Write_Header_Wave(fd, mode, rate, linear, (int)data.size(), tail, 0),
                  headerSize);
        close(fd);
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
            // The option follows the path it belongs to, so files with and without decoded samples
            // can share one command line.
            if (!r.samples.empty()) args.insert(args.end(), {"--samples", r.samples});
        }
        std::string out;
        EXPECT_EQ(kado_test::run_python("tools/saved_audio_read.py", args, out, true), 0) << out;
        std::vector<Fields> fields;
        std::istringstream in(out);
        std::string line;
        while (std::getline(in, line)) {
            // Each output line is a key, a blank and the value, and the value may hold blanks
            // itself: "cue 1 1000 1000" gives the key "cue" and the value "1 1000 1000". A line
            // without a blank is a key with an empty value.
            size_t blank = line.find(' ');
            std::string key = line.substr(0, blank);
            // A "file" line starts the fields of the next file. Anything printed before the first
            // one belongs to no file and is dropped.
            if (key == "file") fields.emplace_back();
            if (fields.empty()) continue;
            fields.back()[key].push_back(blank == std::string::npos ? "" : line.substr(blank + 1));
        }
        // Gives one entry per file even when the reader stopped early, so callers can index by
        // file number. The missing entries are empty, and one() then returns "(none)" for them.
        fields.resize(files.size());
        return fields;
    }

    // The first value of a key, or "(none)" when the key is missing. That text lets a test also
    // demand that a field is absent, as the layout test does for "fact" in mu-law files.
    static std::string one(const Fields& fields, const std::string& key)
    {
        auto it = fields.find(key);
        return it == fields.end() || it->second.empty() ? "(none)" : it->second[0];
    }

    // Kept apart from the base fixture's dir_, which holds the engine log and its properties.
    kado_test::TempDir files_;
};

// Works in two passes: all the files are written first, so that the independent reader runs just
// once, and then each file is checked against its case, by that reader's fields and by PAP_Wave's
// own header and tail readers.
TEST_F(PapWaveTest, LayoutsReadBackByBothReaders)
{
    struct Recording {
        int mode;
        double rate;
        int stored;
        std::vector<PAP_Label> records;
        int linear, counted;
    };
    struct Format {
        int tag, bytes_per_second, block_align, bits, samples_per_block;
    };
    struct Sizes {
        unsigned riff, tail, file;
    };
    // The input of one recording and what must come out of it. The cues and labels are written out
    // as literal text instead of being computed, so they check the writer's arithmetic
    // independently.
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
    // The second segment starts at the stored byte where the first one ended (512), while the
    // count moves on from 2420 to 5000. Two cue points therefore share a position and differ only
    // in their labels.
    const std::vector<PAP_Label> twoSegments{record(0, 0, 400, 1), record(2020, 512, 2420, 0),
                                             record(2020, 512, 5000, 1),
                                             record(4040, 1024, 7020, 0)};
    // The sizes follow from the layout. A tail takes 24 bytes plus 52 per cue point (24 for the
    // point, 28 for its label), so two points give 128. With a 46-byte header and 1000 data bytes
    // the file has 1174 bytes, and the RIFF size is 8 less, 1166. Cue positions count samples,
    // stored * 8 / bits: 512 ADPCM bytes become 1024, while 1000 mu-law bytes stay 1000. ADPCM
    // bytes per second are rate * block / samples per block, rounded down: 8000 * 256 / 505 =
    // 4055.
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
        // The layout checks look at sizes and positions, not at the audio, so any filler byte
        // does.
        Bytes data((size_t)in.stored, 0x5A);
        int tail = writeWave(path, in.mode, in.rate, data, in.records, in.linear, in.counted);
        EXPECT_EQ((unsigned)tail, c.sizes.tail);
        files.push_back({path, ""});
    }
    std::vector<Fields> read = readIndependently(files);

    for (size_t k = 0; k < cases.size(); ++k) {
        const Case& c = cases[k];
        const Recording& in = c.in;
        SCOPED_TRACE(c.name);
        const unsigned header = in.mode == PAP_WAVE_MULAW ? 46 : 60;
        Fields& f = read[k];
        EXPECT_EQ(one(f, "riff_size"), std::to_string(c.sizes.riff));
        EXPECT_EQ(one(f, "file_size"), std::to_string(c.sizes.file));
        EXPECT_EQ(one(f, "format_tag"), std::to_string(c.format.tag));
        EXPECT_EQ(one(f, "channels"), "1");
        // The header holds a whole rate with the fraction cut off, not rounded: 16000.9 is stored
        // as 16000.
        EXPECT_EQ(one(f, "rate"), std::to_string((int)in.rate));
        EXPECT_EQ(one(f, "bytes_per_second"), std::to_string(c.format.bytes_per_second));
        EXPECT_EQ(one(f, "block_align"), std::to_string(c.format.block_align));
        EXPECT_EQ(one(f, "bits"), std::to_string(c.format.bits));
        if (in.mode == PAP_WAVE_ADPCM) {
            EXPECT_EQ(one(f, "extra"), std::to_string(c.format.samples_per_block));
            // The fact value counts samples, and a linear sample has two bytes: 4040 linear bytes
            // give 2020.
            EXPECT_EQ(one(f, "fact"), std::to_string(in.linear / 2));
        } else {
            EXPECT_EQ(one(f, "fact"), "(none)");
        }
        EXPECT_EQ(one(f, "data_size"), std::to_string(in.stored));
        EXPECT_EQ(one(f, "tail_offset"), std::to_string(header + in.stored));
        const size_t n = c.cues.size();
        EXPECT_EQ(one(f, "cues"), std::to_string(n));
        // A 4-byte point count and 24 bytes per point. The list below has its 4-byte type and 28
        // bytes per label. For four points that is 100 and 116, and with two 8-byte chunk headers
        // the tail comes to 232.
        EXPECT_EQ(one(f, "cue_size"), std::to_string(24 * n + 4));
        // For a file without cue points the lookup creates an empty vector, which equals the empty
        // expected list.
        EXPECT_EQ(f["cue"], c.cues);
        EXPECT_EQ(one(f, "list_size"), std::to_string(28 * n + 4));
        EXPECT_EQ(one(f, "list_type"), "adtl");
        EXPECT_EQ(f["label"], c.labels);

        // The project's readers.
        int fd = open(files[k].path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        PAP_Wave reader;
        // Preset to a value that no case expects, so an output the reader leaves unset fails the
        // checks below.
        int tailOffset = -1, align = -1, rate = -1, bits = -1;
        EXPECT_EQ(reader.Read_Header_Wave(fd, &tailOffset, 1, &align, &rate, nullptr, &bits),
                  in.mode == PAP_WAVE_MULAW ? 1 : 0);
        EXPECT_EQ(tailOffset, (int)(header + in.stored));
        EXPECT_EQ(align, c.format.block_align);
        EXPECT_EQ(rate, (int)in.rate);
        EXPECT_EQ(bits, c.format.bits);
        EXPECT_EQ(reader.compression(), in.mode == PAP_WAVE_MULAW ? 1 : 0);

        PAP_Label* list = nullptr;
        int rc = reader.Read_Tail_Wave(fd, tailOffset, 256, 8, &list);
        close(fd);
        if (n < 2) {
            // Fewer than two cue points: no segments.
            EXPECT_EQ(rc, 1);
            EXPECT_EQ(list, nullptr);
            continue;
        }
        ASSERT_EQ(rc, 0);
        ASSERT_NE(list, nullptr);
        // The returned list begins with an empty head, just like the list given to the writer. The
        // segments start at its next.
        EXPECT_EQ(list->stored | list->counted | list->speech, 0);
        // A start and an end per segment: the records written, and the
        // closing point's totals.
        std::vector<PAP_Label> expected = in.records;
        // An odd number of records means that the last segment was never closed, and the writer
        // closes it with the totals. The single record of "one open segment" is thus followed by
        // an end at stored 1000 and count 3000. The linear offset is not compared, so 0 will do.
        if (expected.size() % 2) expected.push_back(record(0, in.stored, in.counted, 0));
        size_t i = 0;
        for (PAP_Label* r = list->next; r; r = r->next, ++i) {
            // Stops before indexing past the expected records if the list is too long. The count
            // after the loop catches one that is too short.
            ASSERT_LT(i, expected.size());
            EXPECT_EQ(r->stored, expected[i].stored) << i;
            EXPECT_EQ(r->counted, expected[i].counted) << i;
            EXPECT_EQ(r->speech, i % 2 == 0 ? 1 : 0) << i;
        }
        EXPECT_EQ(i, expected.size());
    }
}

// A header written with all sizes at zero must already be readable as a file without data, its
// RIFF size being the header less 8 bytes: 46 gives 38 and 60 gives 52. The same reader run also
// takes a raw PCM file, with its header and samples.
TEST_F(PapWaveTest, ProvisionalHeadersAndTheRawHeader)
{
    struct Case {
        int mode;
        const char* tag;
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
    // Four different bytes make the order visible: a little-endian count would read 04 03 02 01.
    buildRawPcmHeader(image, "PCM8    ", 0x01020304);
    EXPECT_EQ(kado_test::hex(std::string(image, image + sizeof(image))),
              "50 43 4D 38 20 20 20 20 01 02 03 04 00 00 00 00");
    buildRawPcmHeader(image, "PCM8    ", 3);
    std::vector<int16_t> samples{1, -2, 300};
    std::string raw(image, image + sizeof(image));
    // Three samples of two bytes each, matching the count of 3 in the header.
    raw.append(reinterpret_cast<const char*>(samples.data()), 6);
    files.push_back({files_.file("raw.pcm"), files_.file("raw.s16")});
    kado_test::write_file(files.back().path, raw);

    std::vector<Fields> read = readIndependently(files);
    // Only the first two files are WAVE files. The raw one at index 2 has other keys and is
    // checked after the loop.
    for (size_t k = 0; k < 2; ++k) {
        Fields& f = read[k];
        EXPECT_EQ(one(f, "format_tag"), cases[k].tag);
        EXPECT_EQ(one(f, "riff_size"), std::to_string(cases[k].riff_size));
        EXPECT_EQ(one(f, "data_size"), "0");
        EXPECT_EQ(one(f, "file_size"), std::to_string(cases[k].file_size));
    }
    // The tag is stored padded with blanks to eight bytes, and the reader reports it without them.
    EXPECT_EQ(one(read[2], "raw_tag"), "PCM8");
    EXPECT_EQ(one(read[2], "raw_count"), "3");
    EXPECT_EQ(samplesOf(kado_test::read_file(files[2].samples)), samples);
}

// The long count goes into the first label and the short one into the label of the closing point.
// If the text area kept its old content, the second label would still show "34567" behind the 7
// and its terminator.
TEST_F(PapWaveTest, LabelPaddingIsClearedBetweenLabels)
{
    std::string path = files_.file("labels.wav");
    writeWave(path, PAP_WAVE_MULAW, 8000, Bytes(4, 1), {record(0, 0, 1234567, 1)}, 8, 7);
    std::string file = kado_test::read_file(path);
    // The tail: "cue " header and two points, "LIST" header, then labels.
    const size_t labels = 46 + 4 + 12 + 2 * 24 + 12;
    std::string first = file.substr(labels + WaveLabel::TEXT, 16);
    std::string second = file.substr(labels + WaveLabel::SIZE + WaveLabel::TEXT, 16);
    // The explicit length keeps the characters after the embedded NUL. Without it the expected
    // string would end at the digits and the padding would go unchecked.
    EXPECT_EQ(first, std::string("1234567\0        ", 16));
    EXPECT_EQ(second, std::string("7\0              ", 16));
}

// Audio through the converter into a file of one segment, read back by sox
// and by the independent reader: the samples of the project's decoder.
TEST_F(PapWaveTest, CompressedFilesDecodeAlikeEverywhere)
{
    std::string sox, error;
    if (kado_tools::RunProgramCollect({"sox", "--version"}, true, sox, error) != 0)
        GTEST_SKIP() << "sox is not installed (scripts/test installs it)";

    const int rate = 16000;
    std::vector<int16_t> original = tone(rate, 1000, rate, 8000);
    Bytes linear = bytesOf(original);
    // Block sizes in bytes, linear and compressed. Mu-law halves 512 to 256, and ADPCM packs 1010
    // bytes, 505 samples, into 256. The decompressor gets the same pair swapped.
    struct Case {
        int mode, options, source_block, dest_block;
        const char* encoding;
    } const cases[] = {
        {PAP_WAVE_MULAW, AUD_CONV_MULAW, 512, 256, "u-law"},
        {PAP_WAVE_ADPCM, AUD_CONV_ADPCM, 1010, 256, "IMA ADPCM"},
    };
    std::vector<Reading> files;
    std::vector<std::vector<int16_t>> ours;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.encoding);
        Aud_Conv compressor;
        initialize(compressor, c.options | AUD_CONV_COMPRESS, c.source_block, c.dest_block);
        int stored = 0;
        void* data = nullptr;
        compressor.Convert_Audio(linear.data(), (int)linear.size(), nullptr, &stored, &data);
        Bytes compressed(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + stored);
        const int length = (int)linear.size();
        std::string tag = std::to_string(c.mode);
        files.push_back({files_.file("tone" + tag + ".wav"), files_.file("tone" + tag + ".s16")});
        writeWave(files.back().path, c.mode, rate, compressed,
                  {record(0, 0, 0, 1), record(length, stored, length, 0)}, length, length);

        // The converter's decoder: the original within the codec's error.
        Aud_Conv decompressor;
        initialize(decompressor, c.options | AUD_CONV_DECOMPRESS, c.dest_block, c.source_block);
        // The linear size to ask for: two bytes per mu-law byte, or 1010 per whole ADPCM block.
        // For example, 8192 stored bytes are 32 blocks and give 32320 bytes, or 16160 samples.
        int size = c.mode == PAP_WAVE_MULAW ? 2 * stored : stored / 256 * 1010;
        ours.push_back(samplesOf(convert(decompressor, compressed, (size_t)size)));
        // Whole blocks can decode to more samples than the tone has, so only the first second is
        // compared with the original.
        std::vector<int16_t> first(ours.back().begin(), ours.back().begin() + rate);
        if (c.mode == PAP_WAVE_ADPCM) {
            expectCodecError(first, original);
        } else {
            for (int i = 0; i < rate; ++i)
                ASSERT_NEAR(first[(size_t)i], original[(size_t)i], 300) << i;
        }
    }

    // The independent reader decodes what the converter's decoder does.
    readIndependently(files);
    for (size_t k = 0; k < files.size(); ++k)
        EXPECT_EQ(samplesOf(kado_test::read_file(files[k].samples)), ours[k]) << k;

    // sox takes the files and decodes the same samples.
    for (size_t k = 0; k < files.size(); ++k) {
        SCOPED_TRACE(cases[k].encoding);
        std::string info;
        ASSERT_EQ(kado_tools::RunProgramCollect({"sox", "--i", files[k].path}, true, info, error),
                  0)
            << info << error;
        EXPECT_TRUE(kado_test::contains(info, "Sample Rate    : 16000")) << info;
        EXPECT_TRUE(kado_test::contains(info, cases[k].encoding)) << info;
        std::string decoded = files_.file("sox.s16");
        // Headerless signed 16-bit little-endian output, so the file's bytes can be taken directly
        // as samples.
        ASSERT_EQ(kado_tools::RunProgram({"sox", "-V1", files[k].path, "-t", "raw", "-e",
                                          "signed-integer", "-b", "16", "-L", decoded},
                                         "", error),
                  0)
            << error;
        std::vector<int16_t> soxSamples = samplesOf(kado_test::read_file(decoded));
        ASSERT_GE(soxSamples.size(), (size_t)rate);
        // sox may return fewer samples than the full blocks hold, but not fewer than the tone.
        // This upper bound also matters to std::equal below, which reads as many elements from
        // ours as sox delivered.
        ASSERT_LE(soxSamples.size(), ours[k].size());
        EXPECT_TRUE(std::equal(soxSamples.begin(), soxSamples.end(), ours[k].begin()));
    }
}

}  // namespace
