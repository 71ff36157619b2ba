// The n-gram store: version words, size checks, mapped files, token counts
// and the checks of untrusted indexes and blocks.
#include "lmopng.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "kado_log_capture.h"
#include "ngram_store_writer.h"
#include "test_util.h"

namespace {

using Kado::LMOPNG;
using kado_tools::NgramModel;

// Messages written to a memory stream.
struct Stream {
    // The default initializers of buffer and size have already run when open_memstream receives
    // their addresses. From then on the C library rewrites both at each flush and at close, so
    // nothing else may assign them.
    Stream() { file = open_memstream(&buffer, &size); }
    ~Stream()
    {
        // fclose has to come before free: closing writes out the remaining text and may move the
        // buffer one last time. After it the memory belongs to the caller, and buffer holds its
        // final address.
        std::fclose(file);
        std::free(buffer);
    }
    std::string text()
    {
        // buffer and size are brought up to date by a flush or a close. Without this line the
        // string could lack the latest message or be built from an outdated pointer.
        std::fflush(file);
        return std::string(buffer, size);
    }
    char* buffer = nullptr;
    size_t size = 0;
    FILE* file;
};

// Overwrites four bytes in the host's byte order. memcpy permits an unaligned offset, but the
// range is not checked here: at + 4 must not exceed bytes.size().
void Set32(std::vector<uint8_t>& bytes, size_t at, int32_t v) { std::memcpy(&bytes[at], &v, 4); }

// Three tokens of different shape: token 0 has an empty block, token 1 has bigrams without
// histories, and token 2 has one bigram and two histories, whose trigram lists hold one and two
// entries. The expected counts, keys and scores in the tests below are these numbers, so a change
// here has to be carried over to them.
NgramModel SmallModel()
{
    NgramModel m;
    m.unigrams = {-32768, -300, -200};
    m.blocks.resize(3);
    m.blocks[1].key2 = 9;
    m.blocks[1].bigrams = {{1, -10}, {2, -20}};
    m.blocks[2].key2 = 4;
    // A history is a token, its key1 and its trigram list. Looking up history 2 of this block
    // therefore yields key1 6, and score -7 for token 2.
    m.blocks[2].histories = {{1, 3, {{2, -5}}}, {2, 6, {{1, -6}, {2, -7}}}};
    m.blocks[2].bigrams = {{1, -30}};
    return m;
}

// Patches header words of one valid image and lets lmopng judge them. The first word V selects the
// version: -5, -4 and -3 give 5, 4 and 3, while 7 gives 2. The second word D is the data length
// the index expects, and the third, U, is the offset of the unigrams. No block is opened here, so
// an image written for version 5 can serve the other version words too.
TEST(LmopngTest, VersionWordsAndSizes)
{
    kado_test::ensure_master_logger();
    auto store = kado_tools::WriteNgramStore(SmallModel(), 5);
    struct Case {
        int32_t word;
        int32_t size;  // -1: the image's own
        int version;   // 0: refused
        const char* message;
    } const cases[] = {
        {-5, -1, 5, ""},
        {-3, -1, 3, ""},
        {7, -1, 2, ""},
        {-4, 0, 4, ""},  // D 0: any length
        {0, 8, 0, "ERROR: LM ngram file size is "},
    };
    for (Case const& c : cases) {
        // Each case patches its own copy of the index, so no word carries over to the next case.
        // The data image is shared because the cases leave it alone.
        std::vector<uint8_t> index = store.index;
        Set32(index, 0, c.word);
        Set32(index, 4, c.size < 0 ? int32_t(store.data.size()) : c.size);
        Stream log;
        LMOPNG* s = Kado::lmopng("i", index.data(), int(index.size()), "d", store.data.data(),
                                 int(store.data.size()), log.file);
        if (c.version == 0) {
            EXPECT_EQ(s, nullptr) << c.word;
            EXPECT_NE(log.text().find(c.message), std::string::npos) << log.text();
            continue;
        }
        ASSERT_NE(s, nullptr) << c.word << log.text();
        EXPECT_EQ(s->version, c.version);
        EXPECT_EQ(s->tokens, 3);
        EXPECT_EQ(s->Unigram(2), -200);
        Kado::lmclng(s);
    }

    // V 0 with D equal to U: version 1, obsolete.
    std::vector<uint8_t> index = store.index;
    // D is set to the true length of this image, 16 bytes, so a size mismatch cannot be the reason
    // for the refusal and the obsolete message must appear.
    std::vector<uint8_t> data(16, 0);
    Set32(index, 0, 0);
    Set32(index, 4, 16);
    Set32(index, 8, 16);
    Stream log;
    EXPECT_EQ(Kado::lmopng("i", index.data(), int(index.size()), "d", data.data(), 16, log.file),
              nullptr);
    EXPECT_EQ(log.text(), "ERROR: obsolete LM ngram file\n");

    // D mismatch message in full.
    Set32(index, 0, -5);
    // With V -5 and U 0 the header no longer has the obsolete form. D is still 16 from above while
    // the call passes a length of 12, which gives the two numbers in the message.
    Set32(index, 8, 0);
    Stream mismatch;
    EXPECT_EQ(
        Kado::lmopng("i", index.data(), int(index.size()), "d", data.data(), 12, mismatch.file),
        nullptr);
    EXPECT_EQ(mismatch.text(), "ERROR: LM ngram file size is 12 but index file expects 16\n");
}

TEST(LmopngTest, MappedFilesAndBlocks)
{
    kado_test::ensure_master_logger();
    kado_test::TempDir dir;
    auto store = kado_tools::WriteNgramStore(SmallModel(), 3);
    std::string const path = dir.path() + "/lm.dat";
    {
        // The inner scope closes the stream, and so flushes it, before lmopng maps the file.
        // Otherwise the mapping could see a file that is still too short.
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(store.data.data()),
                  std::streamsize(store.data.size()));
    }
    // A null data pointer makes lmopng open the given name as a file and map it. When an image is
    // passed, as in the other tests, nothing is opened under the name "d".
    LMOPNG* s = Kado::lmopng("i", store.index.data(), int(store.index.size()), path.c_str(),
                             nullptr, 0, nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_GE(s->image->descriptor, 0);
    int32_t h, key2;
    Kado::NgramList bigrams;
    // Token 1: no histories, its bigram list fills the block.
    ASSERT_TRUE(s->OpenBlock(1, h, key2, bigrams));
    EXPECT_EQ(h, 0);
    EXPECT_EQ(key2, 9);
    EXPECT_EQ(bigrams.count, 2);
    int16_t score;
    EXPECT_TRUE(s->Find(bigrams, 2, score));
    EXPECT_EQ(score, -20);
    // Token 0 is not in the list of tokens 1 and 2. Find reports this through its return value, so
    // score may be used only after a true result.
    EXPECT_FALSE(s->Find(bigrams, 0, score));
    // Token 2: two histories with their trigram lists.
    ASSERT_TRUE(s->OpenBlock(2, h, key2, bigrams));
    EXPECT_EQ(h, 2);
    EXPECT_EQ(bigrams.count, 1);
    // FindHistory and History take no block argument: they work on the block opened last, so
    // OpenBlock(2) has to precede them. Positions count from 1, which leaves 0 to mean that there
    // is no such history.
    int32_t i = s->FindHistory(2);
    ASSERT_EQ(i, 2);
    int32_t token, key1;
    Kado::NgramList trigrams;
    s->History(i, token, key1, trigrams);
    EXPECT_EQ(key1, 6);
    EXPECT_EQ(trigrams.count, 2);
    EXPECT_TRUE(s->Find(trigrams, 2, score));
    EXPECT_EQ(score, -7);
    EXPECT_EQ(s->FindHistory(0), 0);
    Kado::lmclng(s);

    // An empty file cannot be mapped.
    std::string const empty = dir.path() + "/empty.dat";
    // Creates a file of length zero. Opening it works, but mmap rejects a zero length, so the
    // message names the mapping step and not the open step.
    std::ofstream(empty).close();
    Stream log;
    EXPECT_EQ(Kado::lmopng("i", store.index.data(), int(store.index.size()), empty.c_str(), nullptr,
                           0, log.file),
              nullptr);
    EXPECT_NE(log.text().find("(mmap failed)"), std::string::npos) << log.text();
    Stream missing;
    EXPECT_EQ(Kado::lmopng("i", store.index.data(), int(store.index.size()),
                           (dir.path() + "/none").c_str(), nullptr, 0, missing.file),
              nullptr);
    EXPECT_NE(missing.text().find("(open failed)"), std::string::npos);

    // Z 6: three tokens.
    std::vector<uint8_t> index = store.index;
    Set32(index, 12, 6);
    s = Kado::lmopng("i", index.data(), int(index.size()), "d", store.data.data(),
                     int(store.data.size()), nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->tokens, 3);
    Kado::lmclng(s);
}

// The last trigram list of the last block may end exactly at the end of
// the data, and is read there whole; one entry more lies outside it.
TEST(LmopngTest, TrigramListAtTheEndOfTheData)
{
    kado_test::ensure_master_logger();
    for (int version : {3, 5}) {
        SCOPED_TRACE(version);
        auto const good = kado_tools::WriteNgramStore(SmallModel(), version);
        // The directory follows the 16-byte header and has 8 bytes per token, the offset first and
        // then the length. Token 2's entry thus starts at byte 32.
        size_t const dir2 = 16 + 8 * 2;
        uint32_t offset2, length2, end2;
        std::memcpy(&offset2, &good.index[dir2], 4);
        std::memcpy(&length2, &good.index[dir2 + 4], 4);
        // Token 2's second history entry ends the last trigram list.
        size_t const lastEnd = offset2 + 8 * 2;
        std::memcpy(&end2, &good.data[lastEnd], 4);
        // List ends are measured from the end of the block, which is why offset, length and end
        // add up to the data size below. Version 3 stores bytes; version 5 keeps units of 4 bytes
        // in the low 28 bits, so a stored 3 means 12 bytes.
        uint32_t const listEnd = version >= 5 ? (end2 & 0x0FFFFFFFu) * 4 : end2;
        ASSERT_EQ(size_t(offset2) + length2 + listEnd, good.data.size());
        for (int extra : {0, 1}) {
            std::vector<uint8_t> data = good.data;
            // An n-gram entry takes 4 bytes, which is 1 in the units of version 5 and 4 in those
            // of version 3. This is the smallest overrun by a whole entry.
            Set32(data, lastEnd, int32_t(end2 + uint32_t(extra) * (version >= 5 ? 1 : 4)));
            Stream log;
            std::vector<uint8_t> index = good.index;
            LMOPNG* s = Kado::lmopng("i", index.data(), int(index.size()), "d", data.data(),
                                     int(data.size()), log.file);
            ASSERT_NE(s, nullptr);
            int32_t h, key2;
            Kado::NgramList bigrams;
            if (extra) {
                // The first opening of a block checks its trigram list ends, so the overrun is
                // reported here, before History is called for that list.
                EXPECT_FALSE(s->OpenBlock(2, h, key2, bigrams));
                EXPECT_NE(log.text().find("has a trigram list outside the data"), std::string::npos)
                    << log.text();
            } else {
                ASSERT_TRUE(s->OpenBlock(2, h, key2, bigrams)) << log.text();
                int32_t token, key1;
                Kado::NgramList trigrams;
                s->History(2, token, key1, trigrams);
                EXPECT_EQ(trigrams.count, 2);
                // The comparison shows two things: the list points into the caller's image and not
                // into a copy, and its last entry touches the final byte.
                EXPECT_EQ(trigrams.data + 4 * trigrams.count, data.data() + data.size());
                int16_t score;
                EXPECT_TRUE(s->Find(trigrams, 2, score));
                EXPECT_EQ(score, -7);
            }
            Kado::lmclng(s);
        }
    }
}

// Each damage of an untrusted store: refused at opening, or the block
// treated as absent (logged once).
TEST(LmopngTest, DamagedIndexesAndBlocks)
{
    kado_test::ensure_master_logger();
    for (int version : {3, 5}) {
        auto const good = kado_tools::WriteNgramStore(SmallModel(), version);
        size_t const dir2 = 16 + 8 * 2;  // directory entry of token 2
        uint32_t offset2;
        std::memcpy(&offset2, &good.index[dir2], 4);
        // Bad header values make lmopng return null, while damage inside one token's block leaves
        // the store usable. The large values test the arithmetic as well: 0x7FFFFFF0 is positive,
        // but adding an offset of 16 would overflow int32_t. 0xFFFF histories of 8 bytes would
        // need 524280 bytes, and a version 5 list end of 0x0FFFFFF means 67108860 bytes.
        struct Case {
            const char* what;
            int indexCut;  // bytes cut from the index length
            size_t at;     // index byte to set (0: none)
            int32_t value;
            bool dataBlock;  // `at` is in the data image instead
            bool opens;
        } const cases[] = {
            {"index too short for its tokens", 1, 0, 0, false, false},
            {"unigrams beyond the data", 0, 8, int32_t(good.data.size()) - 4, false, false},
            {"negative unigram offset", 0, 8, -2, false, false},
            {"block beyond the data", 0, dir2, int32_t(good.data.size()) - 4, false, true},
            {"block length beyond the data", 0, dir2 + 4, 0x7FFFFFF0, false, true},
            {"block shorter than its header", 0, dir2 + 4, 4, false, true},
            {"more histories than bytes", 0, offset2 + 4, version >= 5 ? 0xFFFFF : 0xFFFF, true,
             true},
            {"trigram list beyond the data", 0, offset2 + 8 + 8,
             version >= 5 ? 0x0FFFFFF : 0x7FFFFFF0, true, true},
        };
        for (Case const& c : cases) {
            std::vector<uint8_t> index = good.index;
            std::vector<uint8_t> data = good.data;
            if (c.at) Set32(c.dataBlock ? data : index, c.at, c.value);
            Stream log;
            // indexCut shortens just the length passed in; the vector keeps its bytes, so the
            // refusal has to come from the length check.
            LMOPNG* s = Kado::lmopng("i", index.data(), int(index.size()) - c.indexCut, "d",
                                     data.data(), int(data.size()), log.file);
            if (!c.opens) {
                EXPECT_EQ(s, nullptr) << c.what << " v" << version;
                EXPECT_FALSE(log.text().empty());
                continue;
            }
            ASSERT_NE(s, nullptr) << c.what;
            int32_t h, key2;
            Kado::NgramList bigrams;
            EXPECT_FALSE(s->OpenBlock(2, h, key2, bigrams)) << c.what << " v" << version;
            EXPECT_FALSE(s->OpenBlock(2, h, key2, bigrams));
            EXPECT_EQ(bigrams.count, 0);
            EXPECT_TRUE(s->OpenBlock(1, h, key2, bigrams)) << c.what;
            std::string const text = log.text();
            EXPECT_NE(text.find("block of token 2"), std::string::npos) << c.what;
            // Equal first and last positions mean a single message, although the block was opened
            // twice. The check before this one is needed because two failed searches would compare
            // equal as well.
            EXPECT_EQ(text.find("block of token 2"), text.rfind("block of token 2")) << c.what;
            Kado::lmclng(s);
        }
    }
}

// A block is checked once, but a mapped file can change under the reader:
// what bounds each read is taken again at every opening, and a block whose
// directory entry, history count or trigram list end moved outside the data
// since its check is treated as absent (its list as empty), never read
// there.
TEST(LmopngTest, BlockChangedAfterItsCheck)
{
    kado_test::ensure_master_logger();
    for (int version : {3, 5}) {
        auto const good = kado_tools::WriteNgramStore(SmallModel(), version);
        size_t const dir2 = 16 + 8 * 2;
        uint32_t offset2;
        std::memcpy(&offset2, &good.index[dir2], 4);
        int32_t const tooLongList = version >= 5 ? 0x0FFFFFF : 0x7FFFFFF0;
        struct Case {
            const char* what;
            bool inIndex;  // the changed word is in the index, else in the data
            size_t at;
            int32_t value;
            bool opens;  // the block still opens (its list is the damage)
        } const cases[] = {
            {"directory entry past the data", true, dir2, int32_t(good.data.size()) - 4, false},
            {"block length past the data", true, dir2 + 4, 0x7FFFFFF0, false},
            {"block shorter than its header", true, dir2 + 4, 4, false},
            {"more histories than bytes", false, offset2 + 4, version >= 5 ? 0xFFFFF : 0xFFFF,
             false},
            {"trigram list past the data", false, offset2 + 8 * 2, tooLongList, true},
        };
        for (Case const& c : cases) {
            SCOPED_TRACE(std::string(c.what) + " v" + std::to_string(version));
            std::vector<uint8_t> index = good.index;
            std::vector<uint8_t> data = good.data;
            Stream log;
            // The store reads both vectors in place, so writing to them later acts like a file
            // changing under its mapping. They must outlive the store and must not be resized
            // while it is open.
            LMOPNG* s = Kado::lmopng("i", index.data(), int(index.size()), "d", data.data(),
                                     int(data.size()), log.file);
            ASSERT_NE(s, nullptr);
            int32_t h, key2;
            Kado::NgramList bigrams;
            // This opening passes the check and leaves h at 2 and one bigram in the list. The
            // zeros expected after the change must therefore be written by the refused opening.
            ASSERT_TRUE(s->OpenBlock(2, h, key2, bigrams)) << log.text();
            ASSERT_EQ(h, 2);

            Set32(c.inIndex ? index : data, c.at, c.value);
            bool const opened = s->OpenBlock(2, h, key2, bigrams);
            // OpenBlock takes the directory entry and the history count again, so damage there
            // refuses the block. A moved list end does not: History bounds each list when asked
            // for it and returns an empty one.
            EXPECT_EQ(opened, c.opens);
            if (opened) {
                int32_t token, key1;
                Kado::NgramList trigrams;
                s->History(2, token, key1, trigrams);
                EXPECT_EQ(trigrams.count, 0);
                // The first history's list is untouched.
                s->History(1, token, key1, trigrams);
                EXPECT_EQ(trigrams.count, 1);
            } else {
                EXPECT_EQ(bigrams.count, 0);
                EXPECT_EQ(h, 0);
                EXPECT_FALSE(s->OpenBlock(2, h, key2, bigrams));
            }
            // Other blocks are read as before.
            EXPECT_TRUE(s->OpenBlock(1, h, key2, bigrams));
            EXPECT_EQ(bigrams.count, 2);
            Kado::lmclng(s);
        }
    }
}

}  // namespace
