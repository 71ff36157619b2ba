// Our audio library on its own: its options, the files it may read and what
// AudioGetPCM delivers.
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "audio_file_source.h"
#include "audio_files.h"
#include "audio_library.h"
#include "test_util.h"

namespace {

// Drives the library through its calls in the order a recording needs: create, connect with an
// option string, start, read until the end flag, stop. The fixture gives each test its own audio
// directory and a created library; put fills the directory, while connect and drain wrap the calls
// with several outputs. The answer 10 is the refusal expected from connect, start, naming a source
// or decoding. Pacing tests poll the descriptor that the start hands out, and one of them swaps in
// a counting read function. The last tests call the decoder directly, with no library state behind
// it.
class AudioLibraryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The root is a directory inside the temporary one, so a test can place a real file next
        // to the root but outside it.
        root_ = dir_.file("audio");
        std::error_code error;
        std::filesystem::create_directories(root_, error);
        ASSERT_FALSE(error) << error.message();
        // Set before AudioCreate, so the root is in place however early the library looks for it.
        setenv("KADO_AUDIO_ROOT", root_.c_str(), 1);
        AudioCreate(dir_.path().c_str(), nullptr, 0, "audlinux.so");
    }
    void TearDown() override
    {
        // Runs after a failed ASSERT too, so a recording or connection the test left open is ended
        // here, innermost first.
        AudioStopRecording();
        AudioDisconnect();
        AudioDestroy();
        unsetenv("KADO_AUDIO_ROOT");
    }
    void put(const std::string& name, const std::string& bytes)
    {
        kado_test::write_file(root_ + "/" + name, bytes);
    }
    int connect(const std::string& options, int rate = 16000)
    {
        int watchdog = -1, order = -1, r1 = 0, r2 = 0;
        // Cleared so that a packet size from an earlier connect in the same test cannot pass for
        // this one's answer.
        packet_ = 0;
        return AudioConnect(options.c_str(), "client_name", &watchdog, rate, 0, &packet_, &order,
                            &r1, &r2);
    }
    // Every byte of one recording, read until the end flag.
    std::string drain(int* reads = nullptr)
    {
        std::string out;
        std::vector<char> buffer(30080);
        int count = 0;
        // The bound keeps a missing end flag from hanging the test; the caller's comparison of the
        // audio then has to catch it.
        for (int guard = 0; guard < 100000; ++guard) {
            int bytes = 0, flags = 0;
            EXPECT_EQ(AudioGetPCM(buffer.data(), static_cast<int>(buffer.size()), &bytes, &flags),
                      0);
            // Appended before the flag is looked at, because the end flag may come together with
            // the last bytes.
            out.append(buffer.data(), static_cast<size_t>(bytes));
            ++count;
            if (flags & AUDIO_FLAG_END) break;
            // In real pace a read can find nothing due yet; the short sleep keeps such reads from
            // using up the guard.
            if (bytes == 0) usleep(2000);
        }
        if (reads) *reads = count;
        return out;
    }

    kado_test::TempDir dir_;
    std::string root_;
    int packet_ = 0;
};

bool readable(int fd)
{
    pollfd entry = {fd, POLLIN, 0};
    // The zero timeout makes this a look, not a wait. poll also counts a descriptor that has only
    // an error or hang-up event.
    return poll(&entry, 1, 0) == 1;
}

TEST_F(AudioLibraryTest, OptionsAndFilesDecideWhatIsPlayed)
{
    std::string one = kado_test::tone_bytes(0.25, 16000);
    std::string two = kado_test::tone_bytes(0.5, 16000, 1000.0);
    put("one.wav", kado_test::wav_image(one, 16000));
    put("two.wav", kado_test::wav_image(two, 16000));
    put("raw.pcm", one);
    // The comment and the blank line are not entries: two recordings start, one by relative and
    // one by absolute name, and the third start answers 10.
    put("list.txt", "# the calls\none.wav\n\n" + root_ + "/two.wav\n");
    put("gap.txt", "one.wav\nmissing.wav\n../outside.wav\ntwo.wav\n");
    // This file and the next three each depart in one respect from the 16-bit mono audio at 16000
    // Hz that the connection expects. They are found at connect and refused at start.
    put("slow.wav", kado_test::wav_image(kado_test::tone_bytes(0.25, 8000), 8000));
    put("stereo.wav", kado_test::wav_image(one, 16000, 2));
    put("bytes.wav", kado_test::wav_image(one, 16000, 1, 8));
    put("law.wav", kado_test::wav_image(one, 16000, 1, 16, 7));
    // A well-formed file that does exist, so its refusal comes from where it lies and not from a
    // failed lookup.
    kado_test::write_file(dir_.file("outside.wav"), kado_test::wav_image(one, 16000));
    // A list written with other line ends and blanks around its names.
    put("crlf.txt", "one.wav\r\n  two.wav \t\r\n");
    // A list over a megabyte, and a file over the bound of what is read (a
    // hole, which takes no room on the disk).
    put("long.txt", std::string((1u << 20) + 1, '#'));
    put("huge.wav", kado_test::wav_image(one, 16000));
    // The header stays valid and the size is one byte over 256 MiB, so only the size can be the
    // reason for the refusal.
    std::filesystem::resize_file(root_ + "/huge.wav", 256ull * 1024 * 1024 + 1);

    // One connect followed by a start for each entry of start_rc. Refused starts take no entry of
    // audio: gap.txt has the codes 0, 10, 10, 0, 10 but only two recordings to compare.
    struct Case {
        std::string options;
        int connect_rc;
        std::vector<int> start_rc;       // per recording
        std::vector<std::string> audio;  // per recording that started
    };
    // 500 ms at 16000 Hz is 8000 samples, or 16000 zero bytes of silence after the tone.
    std::string padded = one + std::string(16000, '\0');
    // Bad options, an unusable list and a single file that is missing or outside the root fail at
    // connect. A playlist entry, and the format or size of a file, are judged only at start.
    std::vector<Case> cases = {
        {"file=one.wav,pace=fast", 0, {0}, {one}},
        {"playlist=list.txt,pace=fast", 0, {0, 0, 10}, {one, two}},
        // An entry is looked for when its turn comes.
        {"playlist=gap.txt,pace=fast", 0, {0, 10, 10, 0, 10}, {one, two}},
        {"playlist=crlf.txt,pace=fast", 0, {0, 0, 10}, {one, two}},
        {"playlist=long.txt", 10, {}, {}},
        {"file=huge.wav,pace=fast", 0, {10}, {}},
        {"file=one.wav,pace=fast,pad_ms=500", 0, {0}, {padded}},
        {"file=raw.pcm,pace=fast", 0, {0}, {one}},
        {"file=raw.pcm,pace=fast,raw_rate=8000", 0, {10}, {}},
        {"file=slow.wav,pace=fast", 0, {10}, {}},
        {"file=stereo.wav,pace=fast", 0, {10}, {}},
        {"file=bytes.wav,pace=fast", 0, {10}, {}},
        {"file=law.wav,pace=fast", 0, {10}, {}},
        {"file=missing.wav", 10, {}, {}},
        {"file=../outside.wav", 10, {}, {}},
        {"file=" + dir_.file("outside.wav"), 10, {}, {}},
        {"file=one.wav,colour=blue", 10, {}, {}},
        {"file=one.wav,chunk_ms=0", 10, {}, {}},
        {"file=one.wav,pace=slow", 10, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        // No disconnect comes between the cases, so each connect must replace the options and
        // playlist position of the one before.
        ASSERT_EQ(connect(c.options), c.connect_rc);
        if (c.connect_rc != 0) continue;
        EXPECT_EQ(packet_, 640);  // 20 ms at 16000 Hz
        size_t played = 0;
        for (int rc : c.start_rc) {
            // Values a good start does not answer, so the checks below prove that both outputs
            // were written.
            unsigned start = 99;
            int fd = -2;
            ASSERT_EQ(AudioStartRecording(&start, &fd), rc);
            // A refused start is not followed by a stop, and the next start must still move on to
            // the next entry.
            if (rc != 0) continue;
            EXPECT_EQ(start, 0u);
            EXPECT_GE(fd, 0);
            std::string audio = drain();
            // An ASSERT, because the next line indexes audio with played.
            ASSERT_LT(played, c.audio.size());
            // Compared as a bool so that a failure prints the length and not thousands of raw
            // bytes.
            EXPECT_TRUE(audio == c.audio[played]) << audio.size() << " bytes";
            ++played;
            AudioStopRecording();
        }
        EXPECT_EQ(played, c.audio.size());
    }
}

// A source named by AudioSetSource replaces the option's file for one recording. Neither a refused
// name nor a string about something else may disturb the one already waiting.
TEST_F(AudioLibraryTest, SetSourceNamesTheNextFileInsideTheRootOnly)
{
    std::string one = kado_test::tone_bytes(0.1, 8000);
    std::string two = kado_test::tone_bytes(0.2, 8000);
    put("one.wav", kado_test::wav_image(one, 8000));
    put("two.wav", kado_test::wav_image(two, 8000));
    ASSERT_EQ(connect("file=one.wav,pace=fast,fd=0", 8000), 0);
    std::string next = "file=two.wav";
    // The length passed counts the terminating zero: 13 for the 12 characters of this string.
    EXPECT_EQ(AudioSetSource(static_cast<short>(next.size() + 1), next.c_str()), 0);
    std::string away = "file=../x.wav";
    EXPECT_EQ(AudioSetSource(static_cast<short>(away.size() + 1), away.c_str()), 10);
    std::string speech = "SD:Speech_Start=120";
    EXPECT_EQ(AudioSetSource(static_cast<short>(speech.size() + 1), speech.c_str()), 0);
    unsigned start = 0;
    int fd = 0;
    ASSERT_EQ(AudioStartRecording(&start, &fd), 0);
    EXPECT_EQ(fd, -1);  // fd=0
    // Audio can be read without a descriptor; this also shows that two.wav outlived the two calls
    // after it.
    EXPECT_TRUE(drain() == two);
    AudioStopRecording();
    ASSERT_EQ(AudioStartRecording(&start, &fd), 0);  // back to the option's file
    EXPECT_TRUE(drain() == one);
}

TEST_F(AudioLibraryTest, FastPaceKeepsTheDescriptorReadableWhileAudioRemains)
{
    // Two seconds are 64000 bytes, more than two full buffers, so the first read must leave audio
    // behind.
    put("one.wav", kado_test::wav_image(kado_test::tone_bytes(2.0, 16000), 16000));
    ASSERT_EQ(connect("file=one.wav,pace=fast"), 0);
    unsigned start = 0;
    int fd = -1;
    ASSERT_EQ(AudioStartRecording(&start, &fd), 0);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(readable(fd));
    std::vector<char> buffer(30080);
    int bytes = 0, flags = 0, total = 0;
    ASSERT_EQ(AudioGetPCM(buffer.data(), 30080, &bytes, &flags), 0);
    // The buffer holds exactly 47 chunks of 640 bytes. The 100 chunks of the file therefore come
    // as 47, 47 and 6.
    EXPECT_EQ(bytes, 30080 / 640 * 640);  // whole chunks
    EXPECT_EQ(flags, AUDIO_FLAG_MORE);
    EXPECT_TRUE(readable(fd));
    total += bytes;
    while (!(flags & AUDIO_FLAG_END)) {
        ASSERT_EQ(AudioGetPCM(buffer.data(), 30080, &bytes, &flags), 0);
        total += bytes;
    }
    EXPECT_EQ(total, 64000);
    EXPECT_FALSE(readable(fd));  // drained
    AudioStopRecording();
    // Reading after the stop is no error; it answers 0 and delivers no bytes.
    ASSERT_EQ(AudioGetPCM(buffer.data(), 30080, &bytes, &flags), 0);
    EXPECT_EQ(bytes, 0);
}

TEST_F(AudioLibraryTest, RealPaceDeliversChunksAsTheyFallDue)
{
    put("one.wav", kado_test::wav_image(kado_test::tone_bytes(0.3, 8000), 8000));
    // With no pace option the audio comes in real time: 4800 bytes, or 15 chunks of 320 bytes, one
    // each 20 ms.
    ASSERT_EQ(connect("file=one.wav", 8000), 0);
    unsigned start = 0;
    int fd = -1;
    ASSERT_EQ(AudioStartRecording(&start, &fd), 0);
    ASSERT_GE(fd, 0);
    std::vector<char> buffer(30080);
    int bytes = 0, flags = 0;
    ASSERT_EQ(AudioGetPCM(buffer.data(), 30080, &bytes, &flags), 0);
    EXPECT_LT(bytes, 4800);  // not all at once
    EXPECT_EQ(bytes % 320, 0);
    EXPECT_FALSE(readable(fd));  // the read cleared the tick
    pollfd entry = {fd, POLLIN, 0};
    ASSERT_EQ(poll(&entry, 1, 1000), 1);  // the next chunk's tick
    int total = bytes;
    for (int guard = 0; guard < 1000 && !(flags & AUDIO_FLAG_END); ++guard) {
        // The result is ignored on purpose: after a timeout the read may deliver nothing, and the
        // guard bounds the loop.
        poll(&entry, 1, 100);
        ASSERT_EQ(AudioGetPCM(buffer.data(), 30080, &bytes, &flags), 0);
        // The buffer could hold the whole recording, so a read takes all that is due and leaves
        // nothing to announce.
        EXPECT_EQ(flags & AUDIO_FLAG_MORE, 0);
        total += bytes;
    }
    EXPECT_EQ(total, 4800);
}

// Counts the player's reads of its descriptor, and those that found
// nothing, while it lives.
class DescriptorReads {
public:
    // Saves the current read function so that the destructor can put it back, also when a failed
    // ASSERT leaves the test early.
    DescriptorReads() : saved_(kado_audio::ReadDescriptor)
    {
        reads_ = empty_ = 0;
        // The hook is a plain function pointer, so the lambda can capture nothing and has to count
        // in static members.
        kado_audio::ReadDescriptor = [](int fd, void* buffer, size_t size) -> long {
            ++reads_;
            long got = static_cast<long>(read(fd, buffer, size));
            // A negative result is what read gives on a non-blocking descriptor with nothing in
            // it.
            if (got < 0) ++empty_;
            return got;
        };
    }
    ~DescriptorReads() { kado_audio::ReadDescriptor = saved_; }
    int reads() const { return reads_; }
    int empty() const { return empty_; }

private:
    // Shared by all instances and reset by the constructor, so only one may live at a time.
    static int reads_, empty_;
    long (*saved_)(int, void*, size_t);
};
int DescriptorReads::reads_ = 0;
int DescriptorReads::empty_ = 0;

// The server's loop as it runs a recording: wait for the descriptor, then
// take what is due.  In real time each packet costs one wake-up and one
// read of the descriptor, none of them empty; in fast pace the descriptor
// is read once, to clear it after the last bytes.
TEST_F(AudioLibraryTest, EachPacketCostsOneWakeUpAndNoEmptyRead)
{
    put("one.wav", kado_test::wav_image(kado_test::tone_bytes(0.3, 8000), 8000));
    struct Case {
        const char* options;
        int max_reads;
    };
    // 4800 bytes make 15 packets of 320, hence at most 15 descriptor reads in real time.
    const Case cases[] = {{"file=one.wav", 15}, {"file=one.wav,pace=fast", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        ASSERT_EQ(connect(c.options, 8000), 0);
        unsigned start = 0;
        int fd = -1;
        // Made before the start, so reads of the descriptor during the start count too.
        DescriptorReads reads;
        ASSERT_EQ(AudioStartRecording(&start, &fd), 0);
        ASSERT_GE(fd, 0);
        std::vector<char> buffer(30080);
        int bytes = 0, flags = 0, total = 0, wakeups = 0, packets = 0;
        while (!(flags & AUDIO_FLAG_END) && wakeups < 1000) {
            pollfd entry = {fd, POLLIN, 0};
            ASSERT_EQ(poll(&entry, 1, 1000), 1);
            ++wakeups;
            // Room for two packets, so a loop that wakes late can catch up. That is why wake-ups
            // may be fewer than packets; in fast pace 8 reads take all 15.
            ASSERT_EQ(AudioGetPCM(buffer.data(), 640, &bytes, &flags), 0);
            EXPECT_GT(bytes, 0);
            total += bytes;
            packets += bytes / 320;
        }
        EXPECT_EQ(total, 4800);
        EXPECT_LE(wakeups, packets);
        EXPECT_LE(reads.reads(), c.max_reads);
        EXPECT_EQ(reads.empty(), 0);
        AudioStopRecording();
    }
}

TEST_F(AudioLibraryTest, ConnectAnswersThePacketOfAChunkWithinTheRatesAndPacketsItTakes)
{
    struct Case {
        int rate;
        const char* options;
        int rc;
        int packet;
    };
    // The packet is the whole samples in a chunk times two bytes, with 20 ms as the default chunk.
    // 44100 Hz for 340 ms gives 14994 samples, or 29988 bytes. The rates 1000 and 192000 are the
    // outermost ones accepted.
    const Case cases[] = {
        {8000, "", 0, 320},
        {999, "", 10, 0},
        {1000, "chunk_ms=1", 0, 2},
        {192000, "", 0, 7680},
        {192001, "", 10, 0},
        {11025, "chunk_ms=1", 0, 22},  // 22.05 rounded down, even
        {44100, "chunk_ms=340", 0, 29988},
        {48000, "chunk_ms=1000", 10, 0},  // more than the server takes
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        // All start at -1, so the zeros expected below must have been written by the call.
        int watchdog = -1, packet = -1, order = -1, r1 = -1, r2 = -1;
        ASSERT_EQ(
            AudioConnect(c.options, "client_name", &watchdog, c.rate, 0, &packet, &order, &r1, &r2),
            c.rc);
        if (c.rc != 0) continue;
        EXPECT_EQ(packet, c.packet);
        EXPECT_EQ(watchdog, 0);
        EXPECT_EQ(order, 0);
        EXPECT_EQ(r1, 0);
        EXPECT_EQ(r2, 0);
    }
    // The watchdog as asked; answers the caller does not want are skipped.
    int watchdog = -1;
    ASSERT_EQ(AudioConnect("watchdog=1", "client_name", &watchdog, 8000, 0, nullptr, nullptr,
                           nullptr, nullptr),
              0);
    EXPECT_EQ(watchdog, 1);
}

TEST(AudioFileSourceTest, DecodeChecksTheImage)
{
    // Reused by the calls below: 80 samples and then 75 shows that decoding replaces the contents
    // and does not append.
    std::vector<int16_t> samples;
    std::string good = kado_test::wav_image(kado_test::tone_bytes(0.01, 8000), 8000);
    const uint8_t* data = reinterpret_cast<const uint8_t*>(good.data());
    EXPECT_EQ(kado_audio::DecodeAudio(data, good.size(), 8000, 0, &samples), 0);
    EXPECT_EQ(samples.size(), 80u);
    // A data chunk that claims more than the file plays what is there.
    EXPECT_EQ(kado_audio::DecodeAudio(data, good.size() - 10, 8000, 0, &samples), 0);
    EXPECT_EQ(samples.size(), 75u);
    // A format chunk cut short, or missing before the data.
    EXPECT_EQ(kado_audio::DecodeAudio(data, 30, 8000, 0, &samples), 10);
    std::string no_format = "RIFF" + std::string(4, '\0') + "WAVEdata" + std::string(4, '\0');
    EXPECT_EQ(kado_audio::DecodeAudio(reinterpret_cast<const uint8_t*>(no_format.data()),
                                      no_format.size(), 8000, 0, &samples),
              10);
}

// A chunk of odd size is followed by a pad byte that belongs to no chunk:
// the next chunk starts after it.
TEST(AudioFileSourceTest, AChunkOfOddSizeIsFollowedByItsPadByte)
{
    const std::string tone = kado_test::tone_bytes(0.01, 8000);
    const std::string good = kado_test::wav_image(tone, 8000);
    // 12 bytes of file header, 8 of chunk header and 16 of format make 36.
    const std::string head = good.substr(0, 36);  // up to the data chunk
    const std::string data = good.substr(36);
    auto chunk = [](const char* id, const std::string& body, bool pad) {
        std::string out = id;
        // The size field counts the body alone, so a reader has to work out the pad byte from an
        // odd size.
        kado_test::put_le(out, static_cast<uint32_t>(body.size()), 4);
        return out + body + (pad ? std::string(1, '\0') : std::string());
    };
    std::string odd_format = good.substr(0, 12) + "fmt ";
    // The size 17 covers the 16 format bytes and the extra 5; the zero after it is the pad. The
    // explicit length 2 keeps that zero in the string.
    kado_test::put_le(odd_format, 17, 4);
    odd_format += good.substr(20, 16) + std::string("\x05\0", 2) + data;
    // The chunk without its pad ends with the image, so skipping a pad there must not run past the
    // end. The odd data chunk has 161 bytes: 80 samples, with the last byte dropped.
    struct Case {
        const char* name;
        std::string image;
        int rc;
        size_t samples;
    } cases[] = {
        {"an odd chunk between format and data", head + chunk("LIST", "abc", true) + data, 0, 80},
        {"an odd chunk of one byte", head + chunk("junk", "x", true) + data, 0, 80},
        {"an even chunk", head + chunk("LIST", "ab", false) + data, 0, 80},
        {"a format chunk of odd size", odd_format, 0, 80},
        {"an odd last chunk without its pad and no data", head + chunk("LIST", "abc", false), 10,
         0},
        {"an odd data chunk", head + chunk("data", tone + "x", true), 0, 80},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int16_t> samples;
        EXPECT_EQ(kado_audio::DecodeAudio(reinterpret_cast<const uint8_t*>(c.image.data()),
                                          c.image.size(), 8000, 0, &samples),
                  c.rc);
        // Stops here on a wrong count, since memcmp below reads as many bytes as the tone has.
        ASSERT_EQ(samples.size(), c.samples);
        if (c.samples != 0) {
            EXPECT_EQ(std::memcmp(samples.data(), tone.data(), tone.size()), 0);
        }
    }
}

}  // namespace
