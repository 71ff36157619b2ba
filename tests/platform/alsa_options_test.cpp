// The microphone library's parts that need no sound device: its options,
// packet size, capture device list and the answers after an overrun.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "alsa_options.h"
#include "audio_file_source.h"
#include "audio_library.h"

namespace {

using kado_audio::AlsaOptions;
using kado_audio::ParseAlsaOptions;

TEST(AlsaOptionsTest, AcceptedTextsGiveTheirValues)
{
    struct Case {
        const char* text;
        // A null device marks a text that must be refused; the other two values are then not
        // compared.
        const char* device;
        int chunk_ms;
        int watchdog;
    };
    // A comma can belong to the device name: "hw:1,0" stays whole, and so does "hw:CARD=PCH,DEV=0"
    // until chunk_ms starts a new option. Empty items between options are skipped, options come in
    // any order, and a repeated device takes the last value.
    const Case cases[] = {
        {nullptr, "default", 20, 0},
        {"", "default", 20, 0},
        {",,", "default", 20, 0},
        {"device=hw:1,0", "hw:1,0", 20, 0},
        {"device=hw:CARD=PCH,DEV=0,chunk_ms=10", "hw:CARD=PCH,DEV=0", 10, 0},
        {"device=mic,,watchdog=1", "mic", 20, 1},
        {"watchdog=1,device=mic,", "mic", 20, 1},
        {"device=hw:1,,0", nullptr, 0, 0},  // an empty item ends the name
        {"chunk_ms=10,0", nullptr, 0, 0},   // a stray item outside a device name
        {"device=plughw:CARD=USB", "plughw:CARD=USB", 20, 0},
        {"device=filemic", "filemic", 20, 0},
        {"device=dsnoop:CARD=PCH,DEV=0", "dsnoop:CARD=PCH,DEV=0", 20, 0},
        {"chunk_ms=1", "default", 1, 0},
        {"chunk_ms=1000,watchdog=1", "default", 1000, 1},
        {"watchdog=0,device=mic,chunk_ms=10,", "mic", 10, 0},
        {"chunk_ms=10,,watchdog=1", "default", 10, 1},
        {"device=a,device=b", "b", 20, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        AlsaOptions options;
        bool ok = ParseAlsaOptions(c.text, &options);
        if (!c.device) {
            EXPECT_FALSE(ok);
            continue;
        }
        ASSERT_TRUE(ok);
        EXPECT_EQ(options.device, c.device);
        EXPECT_EQ(options.chunk_ms, c.chunk_ms);
        EXPECT_EQ(options.watchdog, c.watchdog);
    }
}

TEST(AlsaOptionsTest, RefusedTexts)
{
    // One character more than the longest accepted name, which the end of this test tries with
    // 255.
    const std::string long_name(256, 'x');
    // Empty items are harmless in themselves, as ",," shows in the test above, so this text of
    // 4106 characters is refused for its length.
    const std::string long_text = "device=mic" + std::string(4096, ',');
    // The numbers sit just outside the limits: chunk_ms runs from 1 to 1000, watchdog is 0 or 1.
    // Trailing letters, an empty value and a number too large for an int are refused too, as are
    // unknown or wrongly capitalised keys.
    const std::string refused[] = {
        "device",
        "device=",
        "chunk_ms=0",
        "chunk_ms=1001",
        "chunk_ms=-5",
        "chunk_ms=20ms",
        "chunk_ms=",
        "chunk_ms=9999999999",
        "watchdog=2",
        "watchdog=yes",
        "file=a.raw",
        "Device=mic",
        "0,device=mic",
        "device=a\tb",
        "device=a\nb",
        "=1",
        "device=" + long_name,
        long_text,
        // Device texts that would have the sound interface write files.
        "device=file:FILE=/etc/passwd",
        "device=file:out.raw",
        "device=file",
        "device=tee:'hw:0',/tmp/x",
        "device=shm:sock",
        // The same plugins as the slave of another: the sound interface
        // opens "plug:file:out.raw" as a capture that writes out.raw.
        "device=plug:file:out.raw",
        "device=plug:SLAVE=file:out.raw",
        "device=plug:plug:file:out.raw",
        "device=plug:tee:hw:0,out.raw",
        "device=asym:capture.pcm=file",
        "device=plug:shm:sock",
        "device=plug:{slave=hw}",
        "device=a b",
        "device=\"hw\"",
    };
    for (const std::string& text : refused) {
        // Cut to 40 characters so that the two very long texts do not flood a failure report.
        SCOPED_TRACE(text.substr(0, 40));
        AlsaOptions options;
        EXPECT_FALSE(ParseAlsaOptions(text.c_str(), &options));
    }
    AlsaOptions options;
    EXPECT_TRUE(ParseAlsaOptions(("device=" + std::string(255, 'x')).c_str(), &options));
}

TEST(AlsaOptionsTest, ChunkBytes)
{
    // Rate times milliseconds over 1000 gives the samples, at two bytes each: 8000 * 20 / 1000 =
    // 160 samples, or 320 bytes. A result of 0 means that the rate or the length cannot be served.
    EXPECT_EQ(kado_audio::ChunkBytes(8000, 20), 320);
    EXPECT_EQ(kado_audio::ChunkBytes(16000, 20), 640);
    EXPECT_EQ(kado_audio::ChunkBytes(11025, 1), 22);  // 22.05 rounded down, even
    EXPECT_EQ(kado_audio::ChunkBytes(44100, 340), 29988);
    EXPECT_EQ(kado_audio::ChunkBytes(48000, 1000), 0);  // more than the server takes
    EXPECT_EQ(kado_audio::ChunkBytes(999, 20), 0);
    EXPECT_EQ(kado_audio::ChunkBytes(192001, 20), 0);
    EXPECT_EQ(kado_audio::ChunkBytes(8000, 0), 0);
}

TEST(AlsaOptionsTest, CaptureDevicesSkipOutputsAndRepeatsDefaultFirst)
{
    // An empty second field does not exclude a device; only "Output" does. The entry without a
    // name is dropped, and the repeated hw device is listed once, at its first place.
    std::vector<kado_audio::DeviceHint> hints = {
        {"null", ""},    {"speaker", "Output"}, {"hw:CARD=PCH,DEV=0", ""},
        {"default", ""}, {"mic", "Input"},      {"hw:CARD=PCH,DEV=0", ""},
        {"", "Input"},
    };
    // Only "default" moves to the front; the others keep the order of the hints.
    std::vector<std::string> expected = {"default", "null", "hw:CARD=PCH,DEV=0", "mic"};
    EXPECT_EQ(kado_audio::CaptureDevices(hints), expected);
    EXPECT_TRUE(kado_audio::CaptureDevices({}).empty());
}

TEST(AlsaOptionsTest, FirstOverrunEndsTheUtteranceASecondInARowFails)
{
    kado_audio::OverrunPolicy policy;
    auto first = policy.OnOverrun();
    // The first overrun is no failure: the result is 0 and the end flag closes the utterance. The
    // second, with no audio between, turns into an error code and carries no flag.
    EXPECT_EQ(first.rc, 0);
    EXPECT_EQ(first.flags, AUDIO_FLAG_END);
    auto second = policy.OnOverrun();
    EXPECT_EQ(second.rc, AUDIO_RC_BAD_AUDIO);
    EXPECT_EQ(second.flags, 0);
    // Good audio between two overruns starts the count again.
    policy.OnAudio();
    EXPECT_EQ(policy.OnOverrun().flags, AUDIO_FLAG_END);
    // The overrun just above started a new streak, so the 0 below comes from Reset.
    policy.Reset();
    EXPECT_EQ(policy.streak(), 0);
}

}  // namespace
