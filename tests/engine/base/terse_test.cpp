// The dictionary compressor and expander: known streams, output limits, cut
// and invalid streams, and agreement with the independent reference
// tools/dictionary_compress.py on inputs that recycle dictionary entries.
#include "terse.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

struct Outcome {
    int result;
    std::string bytes;  // the bytes stored
};

Outcome run(const char* mode, const std::string& in, int limit)
{
    std::string out(limit, '\0');
    int result = terse(mode, (int)in.size(), in.data(), limit, &out[0]);
    out.resize(std::max(0, std::min(result, limit)));
    return {result, out};
}

// Large enough for any stream: one code per byte, the first and the end.
int streamRoom(size_t bytes) { return (int)((bytes + 2) * 3 / 2 + 1); }

std::string compress(const std::string& data)
{
    Outcome o = run("c", data, streamRoom(data.size()));
    EXPECT_EQ(o.result, (int)o.bytes.size());
    return o.bytes;
}

Outcome expand(const std::string& stream, int limit = 1 << 20)
{
    return run(nullptr, stream, limit);
}

// Packs 12-bit codes, filling the last byte up with zero bits.
std::string packCodes(const std::vector<int>& codes)
{
    std::string out;
    unsigned bits = 0;
    int count = 0;
    for (int code : codes) {
        bits = bits << 12 | (unsigned)code;
        for (count += 12; count >= 8; count -= 8)
            out += char(bits >> (count - 8));
    }
    if (count > 0) out += char(bits << (8 - count));
    return out;
}

// The whole 12-bit codes of a stream.
std::vector<int> unpackCodes(const std::string& stream)
{
    std::vector<int> codes;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(stream.data());
    for (size_t bit = 0; bit + 12 <= stream.size() * 8; bit += 12) {
        size_t byte = bit / 8;
        int code = bit % 8 == 0 ? (p[byte] << 4 | p[byte + 1] >> 4)
                                : ((p[byte] & 0x0f) << 8 | p[byte + 1]);
        codes.push_back(code);
    }
    return codes;
}

// Text of English words, sentences and numbers.
std::string englishText(size_t size)
{
    static const char* const kWords[] = {
        "the",     "engine",  "server", "client",  "grammar", "word",  "phrase", "of",
        "and",     "to",      "a",      "in",      "is",      "audio", "that",   "recognised",
        "speech",  "session", "user",   "with",    "for",     "on",    "it",     "vocabulary",
        "message", "returns", "when",   "enabled", "defined", "each",  "which",  "microphone"};
    std::mt19937 random(7);
    std::string text;
    while (text.size() < size) {
        int words = 4 + random() % 12;
        for (int i = 0; i < words; ++i) {
            std::string word = kWords[random() % (sizeof kWords / sizeof *kWords)];
            if (i == 0) word[0] = char(word[0] - 'a' + 'A');
            text += word;
            text += i + 1 < words ? (random() % 9 == 0 ? ", " : " ") : ".";
        }
        text += random() % 5 == 0 ? "\n\n" : " ";
        if (random() % 7 == 0) text += std::to_string(random() % 100000) + " ";
    }
    return text.substr(0, size);
}

std::string randomBytes(size_t size)
{
    std::mt19937 random(3);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = char(random());
    return bytes;
}

// Long runs (strings of up to 1597 bytes), repeated phrases with small
// changes, short runs (which define equal strings twice), every byte value,
// and random bytes of two values, long enough to recycle entries.
std::string repetitiveBytes()
{
    std::string bytes(5000, 'x');
    for (int i = 0; i < 600; ++i)
        bytes += "abcabcabd" + std::to_string(i % 17) + "abcab";
    for (int i = 0; i < 400; ++i)
        bytes += std::string(1 + i % 3, 'q') + char('r' + i % 5);
    for (int i = 0; i < 256; ++i)
        bytes += std::string(i % 5 + 1, char(i));
    bytes += std::string(3000, '\0');
    std::mt19937 random(5);
    for (int i = 0; i < 60000; ++i)
        bytes += random() % 3 == 0 ? 'b' : 'a';
    return bytes;
}

// A block of random bytes repeated: the strings double on every pass, up to
// the longest that can be matched.
std::string repeatedBlock(size_t size, int times)
{
    std::string block = randomBytes(size);
    std::string bytes;
    for (int i = 0; i < times; ++i)
        bytes += block;
    return bytes;
}

TEST(TerseTest, KnownStreams)
{
    struct Case {
        std::string data;
        std::string stream;
    };
    const Case cases[] = {
        {"", "00 00 00"},       // the first code and the end code are both 0
        {"A", "04 20 00"},      // codes 66 and 0
        {"AB", "04 20 43 00"},  // codes 66, 67 and 0: the last half byte is not written
        {"ABA", "04 20 43 04 20 00"},
        {std::string(1, '\0'), "00 10 00"},
        {"\xff\xff", "10 01 00 00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(kado_test::hex(c.data));
        std::string stream = compress(c.data);
        EXPECT_EQ(kado_test::hex(stream), c.stream);
        Outcome back = expand(stream);
        EXPECT_EQ(back.result, (int)c.data.size());
        EXPECT_EQ(back.bytes, c.data);
    }
}

TEST(TerseTest, RunOfOneByteJoinsTheLastTwoStrings)
{
    const std::string data(100, 'a');
    std::string stream = compress(data);
    // 1, 1, 2, 3, 5, 8, 13, 21 and 34 bytes (88 in all), then the longest
    // strings that fit in the 12 left: 8, 3 and 1; then the end code, of
    // which only the first 8 bits are written.
    EXPECT_EQ(unpackCodes(stream),
              (std::vector<int>{98, 98, 258, 259, 260, 261, 262, 263, 264, 261, 259, 98}));
    EXPECT_EQ(stream.size(), 19u);
    EXPECT_EQ(expand(stream).bytes, data);
}

TEST(TerseTest, OutputLimitStoresAPrefixAndCountsTheRest)
{
    const std::string data = englishText(3000);
    const std::string stream = compress(data);
    struct Case {
        const char* mode;
        const std::string& in;
        const std::string& out;
    };
    for (const Case& c : {Case{"c", data, stream}, Case{nullptr, stream, data}}) {
        const int size = (int)c.out.size();
        for (int limit : {0, 1, 100, size - 1, size, size + 5}) {
            SCOPED_TRACE(std::string(c.mode ? "compress, limit " : "expand, limit ") +
                         std::to_string(limit));
            std::string out(limit + 8, '#');
            int result = terse(c.mode, (int)c.in.size(), c.in.data(), limit, &out[0]);
            int stored = std::min(limit, size);
            EXPECT_EQ(result, limit >= size ? size : limit - size);
            EXPECT_EQ(out.substr(0, stored), c.out.substr(0, stored));
            EXPECT_EQ(out.substr(stored), std::string(limit + 8 - stored, '#'));
        }
        // No buffer stores nothing.
        EXPECT_EQ(terse(c.mode, (int)c.in.size(), c.in.data(), 0, nullptr), -size);
    }
}

TEST(TerseTest, CutStreams)
{
    struct Case {
        const char* name;
        std::string stream;
        std::string data;
    };
    const Case cases[] = {
        {"nothing", "", ""},
        {"cut after a code", packCodes({66, 67}), "AB"},
        {"cut after a code, explicit end", packCodes({66, 67, 0}) + '\0', "AB"},
        {"cut inside a code, 8 bits left", std::string("\x04\x20\x43\x5a", 4), "ABY"},
        {"cut inside a code, 4 bits left", std::string("\x04\x2f", 2), "A\x0e"},
        {"one byte", "\x04", std::string(1, '\x03')},
        {"code 257 is the byte 0", packCodes({257, 257, 0}), std::string(2, '\0')},
        {"bytes after the end code", packCodes({66, 0, 67, 68}), "A"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome o = expand(c.stream);
        EXPECT_EQ(o.result, (int)c.data.size());
        EXPECT_EQ(o.bytes, c.data);
    }
    // A compressed stream of an odd number of codes lacks the last half
    // byte; without its last byte it ends right after a code.
    std::string stream = compress("AB");
    ASSERT_EQ(stream.size(), 4u);
    EXPECT_EQ(expand(stream.substr(0, 3)).bytes, "AB");
}

// Codes 98 ("a"), 98, then each code the entry the step before defined: the
// strings grow as 2, 3, 5, 8, ... bytes; the code at index k + 1 stands for
// fibonacci(k + 1) bytes.
std::vector<int> growingCodes(int count)
{
    std::vector<int> codes = {98, 98};
    for (int code = 258; (int)codes.size() < count; ++code)
        codes.push_back(code);
    return codes;
}

TEST(TerseTest, InvalidStreamsAreRefused)
{
    // 17 codes: the last stands for 1597 bytes; an 18th would stand for 2584.
    std::vector<int> longest = growingCodes(17);
    std::vector<int> tooLong = growingCodes(18);
    // 3839 codes define every entry, the oldest unnamed first; the next
    // step recycles entry 258.
    std::vector<int> full(3839, 67);
    full[0] = 66;
    std::vector<int> recycledNamed = full;
    recycledNamed.push_back(258);
    std::vector<int> nextNamed = full;
    nextNamed.push_back(259);

    struct Case {
        const char* name;
        std::vector<int> codes;
        int result;
    };
    const Case cases[] = {
        {"first code names an entry", {258, 0}, TERSE_INVALID},
        {"entry not yet defined", {66, 259, 0}, TERSE_INVALID},
        {"entry its own step defines", {66, 258, 0}, TERSE_INVALID},
        {"last code of an entry", {66, 4095, 0}, TERSE_INVALID},
        {"strings up to the longest", longest, 4180},  // 1 + the first 17 Fibonacci numbers
        {"a string longer than the longest", tooLong, TERSE_INVALID},
        {"all entries in use", full, 3839},
        {"a recycled entry", recycledNamed, TERSE_INVALID},
        {"the oldest entry left", nextNamed, 3841},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(expand(packCodes(c.codes)).result, c.result);
        EXPECT_EQ(expand(packCodes(c.codes), 0).result,
                  c.result == TERSE_INVALID ? TERSE_INVALID : -c.result);
    }
    // A code too large cut short: 8 bits of 0x5a0 make the byte 89.
    EXPECT_EQ(expand(std::string("\x04\x20\x43\x5a\x00", 5)).result, TERSE_INVALID);
}

TEST(TerseTest, RecycledStringIsNotMatchedInItsStep)
{
    // 3839 bytes without a repeated pair: every code is a literal and
    // defines a pair; the first, "AB", is the oldest unnamed entry when the
    // step after the last of them recycles it, and "AB" follows.
    std::string data = "AB";
    std::set<std::pair<int, int>> used = {{'A', 'B'}};
    while (data.size() < 3839) {
        int last = (unsigned char)data.back();
        int next = 0;
        while (used.count({last, next}) || (data.size() == 3838 && used.count({next, 'A'})))
            ++next;
        used.insert({last, next});
        data += char(next);
    }
    data += "AB";
    std::string stream = compress(data);
    std::vector<int> codes = unpackCodes(stream);
    ASSERT_EQ(codes.size(), 3842u);
    EXPECT_EQ(codes[3838], (unsigned char)data[3838] + 1);
    EXPECT_EQ(std::vector<int>(codes.begin() + 3839, codes.end()),
              (std::vector<int>{'A' + 1, 'B' + 1, 0}));
    EXPECT_EQ(expand(stream).bytes, data);
}

TEST(TerseTest, RecyclingFreesThePrefixBeforeTheSuffix)
{
    // Entry 262 is "ab" (258) followed by "bc" (259), the last entry to
    // name either once the entries defined around them are recycled; when
    // 262 is recycled, 258 and 259 join the recycling list in that order,
    // so 258 is recycled (and redefined) one step before 259.
    auto literal = [](char c) { return (unsigned char)c + 1; };
    std::vector<int> codes = {literal('a'), literal('b'), literal('c'), literal('d'), 258,
                              259,          literal('e'), 262,          literal('f')};
    // 262 becomes unnamed at step 3843, and is recycled at step 7678; 258
    // at step 11514, 259 at step 11515.
    while (codes.size() < 11513)
        codes.push_back(literal('k'));
    for (int code : {literal('x'), literal('y'), literal('z'), 258, 0})
        codes.push_back(code);
    Outcome o = expand(packCodes(codes));
    ASSERT_EQ(o.result, 11523);
    EXPECT_EQ(o.bytes.substr(0, 14), "abcdabbceabbcf");
    EXPECT_EQ(o.bytes.substr(o.bytes.size() - 6), "kxyzxy");
}

TEST(TerseTest, RecyclingRoundTrips)
{
    for (const std::string& data :
         {randomBytes(12000), englishText(60000), repetitiveBytes(), repeatedBlock(2047, 14)}) {
        std::string stream = compress(data);
        Outcome back = expand(stream, (int)data.size());
        EXPECT_EQ(back.result, (int)data.size());
        EXPECT_TRUE(back.bytes == data);
    }
    // Every code but the first and the last defines an entry: more than
    // 3838 of them recycle.
    EXPECT_GT(unpackCodes(compress(randomBytes(12000))).size(), 3840u + 1000u);
    EXPECT_GT(unpackCodes(compress(englishText(60000))).size(), 3840u);
}

// Runs tools/dictionary_compress.py over each input; "" for an input it
// refuses.
std::vector<std::string> inPython(const char* direction, const std::vector<std::string>& inputs)
{
    kado_test::TempDir dir;
    std::vector<std::string> args{direction};
    for (size_t i = 0; i < inputs.size(); ++i) {
        std::string in = dir.file("in" + std::to_string(i));
        kado_test::write_file(in, inputs[i]);
        args.push_back(in);
        args.push_back(dir.file("out" + std::to_string(i)));
    }
    EXPECT_EQ(kado_test::run_python("tools/dictionary_compress.py", args), 0) << direction;
    std::vector<std::string> outputs;
    for (size_t i = 0; i < inputs.size(); ++i)
        outputs.push_back(kado_test::read_file(dir.file("out" + std::to_string(i))));
    return outputs;
}

TEST(TerseTest, AgreesWithTheIndependentCompressor)
{
    // The repeated blocks of 2047 and of 1024 bytes give the same codes only
    // with a look-ahead of exactly 2047 bytes.
    const std::vector<std::string> inputs = {englishText(60000),
                                             randomBytes(12000),
                                             repetitiveBytes(),
                                             repeatedBlock(2047, 14),
                                             repeatedBlock(1024, 14),
                                             std::string(100, 'a'),
                                             "A",
                                             ""};
    std::vector<std::string> streams;
    for (const std::string& data : inputs)
        streams.push_back(compress(data));
    std::vector<std::string> reference = inPython("compress", inputs);
    std::vector<std::string> expanded = inPython("expand", streams);
    ASSERT_EQ(reference.size(), inputs.size());
    for (size_t i = 0; i < inputs.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(reference[i].size(), streams[i].size());
        EXPECT_TRUE(reference[i] == streams[i]);
        EXPECT_TRUE(expanded[i] == inputs[i]);
    }
}

}  // namespace
