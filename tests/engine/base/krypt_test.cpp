// The byte scrambler, also against an independent scrambler in tools/.
#include "krypt.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "test_util.h"

namespace {

// Works in place on its own by-value copy, so the caller's text stays as it was.
std::string scramble(int seed, std::string text)
{
    // Reseeding restarts the stream; without it the bytes would depend on how much earlier calls
    // had consumed.
    krypt(seed);
    krypton(reinterpret_cast<unsigned char*>(&text[0]), (int)text.size());
    return text;
}

std::string unscramble(int seed, std::string text)
{
    krypt(seed);
    kryptoff(reinterpret_cast<unsigned char*>(&text[0]), (int)text.size());
    return text;
}

// Runs tools/stanza_scramble.py over bytes.
std::string scrambleInPython(const char* direction, int seed, const std::string& bytes)
{
    kado_test::TempDir dir;
    kado_test::write_file(dir.file("in"), bytes);
    // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that
    // returns a value.
    EXPECT_EQ(kado_test::run_python("tools/stanza_scramble.py", {direction, std::to_string(seed),
                                                                 dir.file("in"), dir.file("out")}),
              0)
        << direction;
    return kado_test::read_file(dir.file("out"));
}

std::string sampleText()
{
    std::string text = "# user record\nInfo:\n\tVersion\t= 10.0\n";
    // 37 is odd, so the first 256 steps modulo 256 hit each value once, zero included; hence the
    // explicit lengths.
    for (int i = 0; i < 300; ++i)
        text += char(i * 37 + 11);  // every byte value
    return text;
}

TEST(KryptTest, KnownAnswer)
{
    // Fixed bytes catch a change made alike to both directions, which a round trip would pass.
    EXPECT_EQ(kado_test::hex(scramble(KRYPT_STANZA_SEED, "Info:\n\tVersion\t= 10.0\n")),
              "B5 DB C3 99 AE F9 AA C8 2E 99 36 76 C4 18 94 A0 81 8F 85 E0 FE 68");
}

TEST(KryptTest, RoundTripAndSplitCalls)
{
    const std::string text = sampleText();
    for (int seed : {KRYPT_STANZA_SEED, KRYPT_SPELLINGS_SEED, 0, -1}) {
        SCOPED_TRACE(seed);
        std::string stored = scramble(seed, text);
        EXPECT_NE(stored, text);
        EXPECT_EQ(unscramble(seed, stored), text);

        // One stream over several calls gives the same bytes as one call.
        std::string pieces = text;
        unsigned char* bytes = reinterpret_cast<unsigned char*>(&pieces[0]);
        krypt(seed);
        krypton(bytes, 1);
        // An empty call must not advance the stream, or the 40 bytes after it would differ from
        // stored.
        krypton(bytes + 1, 0);
        krypton(bytes + 1, 40);
        // The text has 36 + 300 = 336 bytes, so this last piece covers 295.
        krypton(bytes + 41, (int)pieces.size() - 41);
        EXPECT_EQ(pieces, stored);
    }
}

TEST(KryptTest, AgreesWithTheIndependentScrambler)
{
    const std::string text = sampleText();
    for (int seed : {KRYPT_STANZA_SEED, KRYPT_SPELLINGS_SEED}) {
        SCOPED_TRACE(seed);
        std::string stored = scramble(seed, text);
        EXPECT_EQ(kado_test::hex(scrambleInPython("scramble", seed, text)), kado_test::hex(stored));
        // Here the script reverses the engine's output, so both directions are cross-checked.
        EXPECT_EQ(scrambleInPython("unscramble", seed, stored), text);
    }
}

}  // namespace
