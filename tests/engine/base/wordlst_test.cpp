// Word lists: the three forms of Initialize, search, continuation, adds,
// saving added spellings, and the sort.
#include "wordlst.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "../log_fixture.h"
#include "krypt.h"
#include "nlsfunc.h"
#include "shared_file_image.h"
#include "test_util.h"

namespace {
namespace wordlst_test {

using kado_test::read_file;
using kado_test::write_file;

// A plain spellings buffer: each spelling followed by its NUL.
std::string buffer(const std::vector<std::string>& spellings)
{
    // A spelling of n bytes takes n + 1, so "one", "two", "three" start at bytes 0, 4 and 8. The
    // tests below rely on that sum for their offsets and lengths. An empty vector gives an empty
    // buffer.
    std::string out;
    for (const std::string& s : spellings)
        out += s + '\0';
    return out;
}

// The same buffer scrambled: the last NUL becomes the flag byte 1.
std::string scrambled(std::string plain)
{
    // The seed goes in before the bytes are run through krypton. The last byte is left out of the
    // scrambled length because it is replaced by the flag. The argument needs at least one byte,
    // since back() on an empty string is undefined; it is a copy, so the caller keeps the plain
    // text.
    krypt(KRYPT_SPELLINGS_SEED);
    krypton(reinterpret_cast<unsigned char*>(&plain[0]), (int)plain.size() - 1);
    plain.back() = 1;
    return plain;
}

// The spellings of a walk with Iterate and Next.
std::vector<std::string> walk(_Word_List& list)
{
    // Iterate starts the walk and returns the number of words; Next then gives word indices in the
    // list's order until a negative one. With a map that is sorted order, without one the order of
    // storage.
    std::vector<std::string> out;
    int n = list.Iterate();
    for (int i = list.Next(); i >= 0; i = list.Next()) {
        // A std::string must not be built from a null pointer, so a missing spelling becomes
        // visible text and the comparison fails instead of the test crashing.
        const char* s = list.Get(i);
        out.push_back(s ? s : "<null>");
    }
    EXPECT_EQ((int)out.size(), n);
    return out;
}

// The two pointers choose the range constructor of vector, which copies count items.
std::vector<int> indices(const growable_array<int>& a) { return {a.items, a.items + a.count}; }

// Fixture for the list tests. It adds a fixed code page to the log capture of its base class.
class WordListTest : public EngineLogTest {
protected:
    void SetUp() override
    {
        EngineLogTest::SetUp();
        // The code page is set before a test builds its list, so that spellings compare the same
        // way whatever ran before. The sort test at the end does not use this fixture and makes
        // the same call itself.
        vt_set_cp(1252);
    }
};

TEST_F(WordListTest, InitializeOnceUnlessRestarted)
{
    _Word_List list("list", nullptr);
    ASSERT_EQ(list.Initialize(4, 64, WL_GROWABLE), 0);
    Word_ListIterator it;
    EXPECT_EQ(list.Add(it, "first"), 0);
    // Once a list is initialised, each of the three forms is refused with -1, whatever its
    // arguments.
    EXPECT_EQ(list.Initialize(4, 64, WL_GROWABLE), -1);
    std::string plain = buffer({"a"});
    EXPECT_EQ(list.Initialize((int)plain.size(), plain.data(), 0, 0, nullptr, 0, nullptr, nullptr),
              -1);
    EXPECT_EQ(list.Initialize("file", 0, nullptr), -1);

    // WL_RESTART lifts that refusal and empties the list: the walk has no words and the next add
    // gets index 0 again.
    ASSERT_EQ(list.Initialize(4, 64, WL_GROWABLE | WL_RESTART), 0);
    EXPECT_EQ(list.Iterate(), 0);
    Word_ListIterator fresh;
    EXPECT_EQ(list.Add(fresh, "second"), 0);
    EXPECT_STREQ(list.Get(0), "second");
    // With one word only index 0 is valid; the indices just below and above it give null.
    EXPECT_EQ(list.Get(-1), nullptr);
    EXPECT_EQ(list.Get(1), nullptr);
}

TEST_F(WordListTest, BufferFormRefusals)
{
    std::string plain = buffer({"b", "a", "c"});
    // One refused call: its arguments, then the return code, the message number and a part of a
    // log line that must appear. The plain buffer has three words in 6 bytes, so valid offsets are
    // 0 to 5 and valid map entries 0 to 2.
    struct Case {
        const char* name;
        std::string bytes;
        int flags, count;
        std::vector<int> offsets;  // empty: none
        int mapBytes;
        std::vector<int> map;  // empty: none
        int rc;
        int message;  // catalogue number or 0
        const char* line;
    };
    std::string badLast = plain;
    // The last byte tells plain (0) from scrambled (1); 2 is neither.
    badLast.back() = 2;
    // A map must have 2 or 4 bytes a word, here 6 or 12, so 9 fits neither. Offset 6 is the first
    // one past the buffer, and in a buffer of no bytes even offset 0 is outside. The code -5
    // covers maps, offsets and counts alike, so the log line tells the cases apart.
    const Case cases[] = {
        {"bad last byte", badLast, 0, 0, {}, 0, {}, -4, 85, "Invalid last character"},
        {"file flag", plain, WL_FILE, 0, {}, 0, {}, -3, 0, nullptr},
        {"map of 3 bytes a word",
         plain,
         0,
         0,
         {},
         9,
         {0, 1, 2},
         -5,
         86,
         "Map buffer contains 9 bytes but expected 12 (4 * number of words)."},
        {"map entry past the words", plain, 0, 0, {}, 12, {0, 1, 3}, -5, 0, "map entry 3 at 2"},
        {"negative map entry", plain, 0, 0, {}, 12, {0, -1, 2}, -5, 0, "map entry -1 at 1"},
        {"offset past the buffer", plain, 0, 2, {0, 6}, 0, {}, -5, 0, "offset 6 of word 1"},
        {"negative offset", plain, 0, 1, {-1}, 0, {}, -5, 0, "offset -1 of word 0"},
        {"count past the spellings", plain, 0, 4, {}, 0, {}, -5, 0, "count 4 exceeds the 3"},
        {"offsets into no bytes", "", 0, 1, {0}, 0, {}, -5, 0, "offset 0 of word 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        _Word_List list("list", nullptr);
        // This call drops what was logged earlier, so that the next capture holds the lines of
        // this Initialize alone.
        capture();
        int rc = list.Initialize((int)c.bytes.size(), c.bytes.data(), c.flags, c.count,
                                 c.offsets.empty() ? nullptr : c.offsets.data(), c.mapBytes,
                                 c.map.empty() ? nullptr : c.map.data(), nullptr);
        EXPECT_EQ(rc, c.rc);
        Captured log = capture();
        EXPECT_EQ(log.numbers(), c.message ? std::vector<int>{c.message} : std::vector<int>{});
        if (c.message) {
            // The number in brackets names the form of Initialize: 2 for a buffer, 3 for a file,
            // as in the file tests below.
            EXPECT_EQ(log.messages[0].args[1].text, "Word_List::Initialize(2)");
        }
        if (c.line) {
            EXPECT_TRUE(log.has_line(c.line));
        }
        EXPECT_EQ(list.Get(0), nullptr);  // not initialised
        Word_ListIterator it;
        EXPECT_EQ(list.Find(it, "a"), -1);
    }
    _Word_List list("list", nullptr);
    // A length with no buffer behind it has its own code, -2.
    EXPECT_EQ(list.Initialize(4, nullptr, 0, 0, nullptr, 0, nullptr, nullptr), -2);
}

TEST_F(WordListTest, ScrambledBufferReadsLikeThePlainOne)
{
    const std::vector<std::string> words = {"delta", "alpha", "charlie", "bravo"};
    std::string plain = buffer(words);
    const std::string stored = scrambled(plain);
    // If scrambling left the text as it was, the rest of the test would pass without showing
    // anything.
    ASSERT_NE(stored.substr(0, 5), "delta");

    std::string caller = stored;
    _Word_List list("list", nullptr);
    ASSERT_EQ(
        list.Initialize((int)caller.size(), caller.data(), 0, 0, nullptr, 0, nullptr, nullptr), 4);
    EXPECT_EQ(walk(list), words);
    EXPECT_EQ(caller, stored);  // the caller's buffer is not written

    // From a read-only mapping: a write would fault.
    std::string path = dir_.file("spell.bin");
    write_file(path, stored);
    // The image is declared before the list, so it is destroyed after it and the mapping stays
    // valid as long as the list.
    SharedFileImage image(path.c_str(), 0, 0);
    ASSERT_EQ(image.message, nullptr);
    _Word_List mapped("mapped", nullptr);
    // The words are out of order, so WL_CHECK_ORDER makes the list sort them, which must also work
    // without writing to the mapping. Find still gives the place in the buffer: "charlie" is word
    // 2.
    ASSERT_EQ(mapped.Initialize(image.length, image.data, WL_CHECK_ORDER, 0, nullptr, 0, nullptr,
                                nullptr),
              4);
    Word_ListIterator it;
    EXPECT_EQ(mapped.Find(it, "charlie"), 2);
    EXPECT_EQ(read_file(path), stored);
}

// A map lists word indices in sorted order. Here {1, 3, 2, 0} means that word 1 ("apple") comes
// first and word 0 ("pear") last. The width of an entry follows from the byte count: for 4 words,
// 16 bytes mean four-byte entries and 8 bytes two-byte ones.
TEST_F(WordListTest, MapsOfTwoAndFourBytesGiveTheSameOrder)
{
    std::string plain = buffer({"pear", "apple", "fig", "apple"});
    const std::vector<int> order = {1, 3, 2, 0};
    std::vector<uint16_t> narrow(order.begin(), order.end());
    const std::vector<std::string> sorted = {"apple", "apple", "fig", "pear"};

    _Word_List wide("wide", nullptr);
    ASSERT_EQ(
        wide.Initialize((int)plain.size(), plain.data(), 0, 0, nullptr, 16, order.data(), nullptr),
        4);
    _Word_List half("half", nullptr);
    // The parameter is typed as a pointer to int for both widths, so the narrow map needs the cast
    // and its length of 8 is what marks it.
    ASSERT_EQ(half.Initialize((int)plain.size(), plain.data(), 0, 0, nullptr, 8,
                              reinterpret_cast<const int*>(narrow.data()), nullptr),
              4);
    for (_Word_List* list : {&wide, &half}) {
        EXPECT_EQ(walk(*list), sorted);
        Word_ListIterator it;
        EXPECT_EQ(list->Find(it, "fig"), 2);
        EXPECT_EQ(list->Find(it, "apple"), 1);  // the first in order
        // A null spelling continues the last search: the second "apple" is at sorted position 1,
        // and its word index is 3.
        EXPECT_EQ(list->Find(it, nullptr), 3);
        EXPECT_EQ(list->Find(it, "kiwi"), -1);
        growable_array<int> found;
        // FindList takes the beginning of a spelling and collects word indices, not sorted
        // positions.
        list->FindList("ap", found);
        EXPECT_EQ(indices(found), (std::vector<int>{1, 3}));
    }
}

TEST_F(WordListTest, CallersOffsetsAreUsedInPlace)
{
    std::string plain = buffer({"one", "two", "three"});
    // Word i is the text at offsets[i], so the order of the offsets sets the numbering, not the
    // order in the buffer. These words are not in alphabetical order; without WL_CHECK_ORDER the
    // call accepts them under WL_SORTED all the same.
    const int offsets[] = {8, 0, 4};  // "three", "one", "two"
    _Word_List list("list", nullptr);
    ASSERT_EQ(list.Initialize((int)plain.size(), plain.data(), WL_SORTED, 3, offsets, 0, nullptr,
                              nullptr),
              3);
    EXPECT_STREQ(list.Get(0), "three");
    // The spelling is not copied: Get points into the caller's buffer, which therefore has to
    // outlive the list.
    EXPECT_EQ(list.Get(0), plain.data() + 8);
    Word_ListIterator it;
    EXPECT_EQ(list.Copy(0, 1), -1);  // sorted
    // This list was not made growable, so it takes no new word.
    EXPECT_EQ(list.Add(it, "four"), -1);
}

TEST_F(WordListTest, UnknownWordAndExtraSpelling)
{
    std::string plain = buffer({"b", "c", "d"});
    _Word_List list("list", nullptr);
    // Three words from the buffer, the empty word at index 0 and the extra spelling at the end
    // make 5. The buffer's words move up by one, so "c", second in the buffer, is word 2.
    ASSERT_EQ(
        list.Initialize((int)plain.size(), plain.data(),
                        WL_ENTRY0 | WL_UNKNOWN | WL_SORTED | WL_EXTRA, 0, nullptr, 0, nullptr, "a"),
        5);
    EXPECT_STREQ(list.Get(0), "");
    EXPECT_STREQ(list.Get(4), "a");  // the extra spelling, outside the sorted range
    Word_ListIterator it;
    EXPECT_EQ(list.Find(it, ""), 0);  // entry 0 compared last
    EXPECT_EQ(it.first, 0);
    EXPECT_EQ(list.Find(it, "c"), 2);
    // The extra spelling can be read by its index but not searched for. A failed search also sets
    // first to -1, so a caller cannot take it for an earlier hit.
    EXPECT_EQ(list.Find(it, "a"), -1);
    EXPECT_EQ(it.first, -1);
}

// Adds number the words in order of arrival: "same" is 0, 2 and 4, "zeta" 1 and "alpha" 3. The
// sorted order is alpha, same, same, same, zeta.
TEST_F(WordListTest, ThreeEqualSpellingsAndTheirContinuations)
{
    _Word_List list("list", nullptr);
    ASSERT_EQ(list.Initialize(8, 256, WL_GROWABLE | WL_SORTED), 0);
    Word_ListIterator it;
    for (const char* w : {"same", "zeta", "same", "alpha", "same"})
        ASSERT_GE(list.Add(it, w), 0);
    Word_ListIterator find;
    int first = list.Find(find, "same");
    ASSERT_GE(first, 0);
    // The field first is a position in sorted order, while Find returns a word index.
    EXPECT_EQ(find.first, 1);  // after "alpha" in order
    std::vector<int> seen = {first};
    for (int i = 0; i < 2; ++i)
        seen.push_back(list.Find(find, nullptr));
    // Which of the equal words comes first is left open, so the indices are sorted before they are
    // compared.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<int>{0, 2, 4}));
    EXPECT_EQ(list.Find(find, nullptr), -1);
    EXPECT_EQ(list.Find(find, nullptr), first);  // starts over

    // FindList appends to the array and does not clear it: 3 hits, then none, then all 5 words
    // make 8.
    growable_array<int> found;
    list.FindList("sa", found);
    EXPECT_EQ(found.count, 3);
    list.FindList("q", found);
    EXPECT_EQ(found.count, 3);  // nothing begins so
    list.FindList("", found);
    EXPECT_EQ(found.count, 8);  // every word

    // Adding the spelling found last: one more equal word, in order.
    EXPECT_EQ(list.Find(find, "zeta"), 1);
    // With a null spelling, Add takes the word the iterator stands on, so it needs a position
    // inside the list. Here that is "zeta", and the copy becomes word 5; position 99 below is
    // refused.
    EXPECT_EQ(list.Add(find, nullptr), 5);
    EXPECT_EQ(walk(list),
              (std::vector<std::string>{"alpha", "same", "same", "same", "zeta", "zeta"}));
    Word_ListIterator outside;
    outside.position = 99;
    EXPECT_EQ(list.Add(outside, nullptr), -1);
}

TEST_F(WordListTest, SortedAddWithoutMap)
{
    // A growable sorted buffer without a map: words can only be appended.
    std::string plain = buffer({"b", "d"});
    _Word_List list("nomap", nullptr);
    // The words are in order already, so no map is made. Putting "c" between "b" and "d" would
    // need one, as the words themselves stay where they are; "e" sorts after the last word and can
    // simply go to the end.
    ASSERT_EQ(list.Initialize((int)plain.size(), plain.data(), WL_GROWABLE | WL_SORTED, 0, nullptr,
                              0, nullptr, nullptr),
              2);
    capture();
    Word_ListIterator it;
    EXPECT_EQ(list.Add(it, "c"), -1);
    Captured log = capture();
    ASSERT_EQ(log.numbers(), std::vector<int>{88});
    EXPECT_EQ(log.messages[0].args[1].text, "Word_List::Add");
    EXPECT_EQ(log.messages[0].args[2].text, "c");
    EXPECT_EQ(log.messages[0].args[3].text, "nomap");
    // The refused "c" used up no index: "e" becomes word 2.
    EXPECT_EQ(list.Add(it, "e"), 2);
    EXPECT_EQ(walk(list), (std::vector<std::string>{"b", "d", "e"}));
    EXPECT_EQ(list.Find(it, "e"), 2);

    // Sorted lists take no Replace or Copy.
    EXPECT_EQ(list.Replace(0, "a"), -1);
    EXPECT_EQ(list.Copy(0, 1), -1);
    EXPECT_EQ(walk(list), (std::vector<std::string>{"b", "d", "e"}));
}

// Without WL_SORTED a word can be changed in place, because no order depends on its spelling.
TEST_F(WordListTest, UnsortedListsReplaceCopyAndRefuse)
{
    _Word_List list("unsorted", nullptr);
    // Room for one word and 8 bytes is outgrown on purpose, by the second word and by the 101
    // bytes of the third spelling. The earlier words must survive the growth.
    ASSERT_EQ(list.Initialize(1, 8, WL_GROWABLE), 0);
    Word_ListIterator it;
    ASSERT_EQ(list.Add(it, "b"), 0);
    ASSERT_EQ(list.Add(it, "d"), 1);
    ASSERT_EQ(list.Add(it, std::string(100, 'x').c_str()), 2);  // past the first block
    EXPECT_EQ(list.Replace(0, "a"), 0);
    // Copy takes the target first, then the source, and returns the target: word 1, which was "d",
    // now reads "a".
    EXPECT_EQ(list.Copy(1, 0), 1);
    EXPECT_EQ(walk(list), (std::vector<std::string>{"a", "a", std::string(100, 'x')}));
    // Three words make 0 to 2 the valid range; -1 and 3 are the nearest values outside it, tried
    // as target and as source.
    for (int bad : {-1, 3}) {
        EXPECT_EQ(list.Copy(bad, 0), -1);
        EXPECT_EQ(list.Copy(0, bad), -1);
        EXPECT_EQ(list.Replace(bad, "x"), -1);
    }
    growable_array<int> found;
    list.FindList("a", found);  // no map: nothing
    EXPECT_EQ(found.count, 0);

    // Not growable: no Add; a buffer list has no arena for Replace.
    std::string plain = buffer({"p", "q"});
    _Word_List fixed("fixed", nullptr);
    ASSERT_EQ(fixed.Initialize((int)plain.size(), plain.data(), 0, 0, nullptr, 0, nullptr, nullptr),
              2);
    EXPECT_EQ(fixed.Add(it, "r"), -1);
    EXPECT_EQ(fixed.Replace(0, "r"), -1);
    // Copy needs no room for text, so it works on a buffer list. Word 0 then reads "q" while the
    // caller's buffer is unchanged.
    EXPECT_EQ(fixed.Copy(0, 1), 0);
    EXPECT_STREQ(fixed.Get(0), "q");
    EXPECT_EQ(plain, buffer({"p", "q"}));
}

// "banana" at index 2 sorts before "cherry" at index 1. Sorting builds a map and leaves the word
// indices alone, so anything that refers to a word by index stays right: Find still gives 2 for
// "banana", and only the walk shows the new order.
TEST_F(WordListTest, OutOfOrderBufferIsResorted)
{
    std::string plain = buffer({"apple", "cherry", "banana", "date"});
    _Word_List list("pool", nullptr);
    capture();
    ASSERT_EQ(list.Initialize((int)plain.size(), plain.data(), WL_CHECK_ORDER | WL_SORTED, 0,
                              nullptr, 0, nullptr, nullptr),
              4);
    Captured log = capture();
    // The lines are counted, since has_line would not notice a warning given twice.
    int warnings = 0;
    for (const std::string& line : log.lines)
        if (line.find(">> WARNING - Re-sorted old pool") != std::string::npos) ++warnings;
    EXPECT_EQ(warnings, 1);
    EXPECT_TRUE(log.has_line("as 2-th word 'banana' at 2 is out of order"));
    Word_ListIterator it;
    EXPECT_EQ(list.Find(it, "banana"), 2);
    EXPECT_EQ(list.Find(it, "cherry"), 1);
    EXPECT_EQ(walk(list), (std::vector<std::string>{"apple", "banana", "cherry", "date"}));

    // In order: no warning, no map.
    std::string ordered = buffer({"a", "b"});
    _Word_List fine("fine", nullptr);
    ASSERT_EQ(fine.Initialize((int)ordered.size(), ordered.data(), WL_CHECK_ORDER | WL_SORTED, 0,
                              nullptr, 0, nullptr, nullptr),
              2);
    EXPECT_FALSE(capture().has_line("Re-sorted"));
}

// A spelling comes from a file or a client: a control byte in it is
// written as an escape, so that it cannot end the record it is traced in.
TEST_F(WordListTest, SpellingsWithControlBytesStayInTheirRecord)
{
    // The line feed is byte 10, octal 012, hence the \012 in the expected texts. Had it been
    // written raw, "FORGED record" would begin a line of its own.
    const std::string forged = "b\nFORGED record";
    {
        SCOPED_TRACE("the warning of an out-of-order buffer");
        std::string plain = buffer({"c", forged, "d"});
        _Word_List list("pool", nullptr);
        expectTracedEscaped(
            [&] {
                // An ASSERT in a lambda returns from the lambda only, so the checks on the log
                // still run.
                ASSERT_EQ(
                    list.Initialize((int)plain.size(), plain.data(), WL_CHECK_ORDER | WL_SORTED, 0,
                                    nullptr, 0, nullptr, nullptr),
                    3);
            },
            "word 'b\\012FORGED record' at 1");
    }
    {
        SCOPED_TRACE("the list written to the log");
        // LogList writes under the LOG_VOC type, whose level is raised first so that there is
        // output to check.
        LoggerP->Set_Log_Level(Logfile::StaticLogTypes[LOG_VOC].mask, 3);
        _Word_List list("shown", nullptr);
        ASSERT_EQ(list.Initialize(4, 64, WL_GROWABLE | WL_SORTED), 0);
        Word_ListIterator it;
        list.Add(it, forged.c_str());
        expectTracedEscaped([&] { list.LogList(); }, "0: b\\012FORGED record");
    }
    {
        SCOPED_TRACE("a new spelling refused in a sorted list");
        _Word_List list("sorted", nullptr);
        ASSERT_EQ(list.Initialize(4, 64, WL_GROWABLE | WL_SORTED), 0);
        expectTracedEscaped([&] { EXPECT_EQ(list.Replace(0, forged.c_str()), -1); },
                            "Replace 'b\\012FORGED record'");
    }
    {
        SCOPED_TRACE("a spelling appended out of step, and saved at the end");
        const std::string path = dir_.file("forged.spl");
        write_file(path, buffer({"old"}));
        // The list is held by pointer so that its destructor, which saves the remaining spellings,
        // can run inside the last traced call.
        auto list = std::make_unique<_Word_List>("pool", nullptr);
        ASSERT_EQ(list->Initialize(path.c_str(), WL_FILE | WL_GROWABLE, nullptr), 1);
        Word_ListIterator it;
        {
            // The file already has 4 bytes ("old" and its NUL), so the append of "lost" fails
            // while the word still joins the list as number 1. From then on appends are held back,
            // and the next Add logs its spelling instead. The limit ends with this block, so the
            // save at the end succeeds.
            kado_test::FileSizeLimit bound(4);
            ASSERT_TRUE(bound.set());
            EXPECT_EQ(list->Add(it, "lost"), 1);
        }
        expectTracedEscaped([&] { EXPECT_EQ(list->Add(it, forged.c_str()), 2); },
                            "append W3 'b\\012FORGED record'");
        expectTracedEscaped([&] { list.reset(); }, "\t\t\tb\\012FORGED record");
        // Only the log is escaped; the file keeps the spelling byte for byte.
        EXPECT_EQ(read_file(path), buffer({"old", "lost", forged}));
    }
}

TEST_F(WordListTest, CaseInsensitiveLists)
{
    // These words are in order only when case is ignored: by byte value "CHARLIE" would come
    // before "bravo".
    std::string plain = buffer({"Alpha", "bravo", "CHARLIE"});
    _Word_List list("nocase", nullptr);
    ASSERT_EQ(list.Initialize((int)plain.size(), plain.data(), WL_SORTED | WL_NOCASE, 0, nullptr, 0,
                              nullptr, nullptr),
              3);
    Word_ListIterator it;
    EXPECT_EQ(list.Find(it, "charlie"), 2);
    EXPECT_EQ(list.Find(it, "ALPHA"), 0);
}

TEST_F(WordListTest, FileFormErrors)
{
    std::string existing = dir_.file("old.spl");
    write_file(existing, buffer({"x"}));
    struct Case {
        const char* name;
        std::string file;
        int flags;
        const char* map;
        int message;
    };
    // All three return -2, so the message number tells them apart. A map file name is accepted
    // only when the spellings file is new, and a missing file is an error unless the list may
    // grow.
    const Case cases[] = {
        {"map file for an existing file", existing, WL_FILE | WL_GROWABLE, "m", 87},
        {"missing file, not growable", dir_.file("none.spl"), 0, nullptr, 4},
        {"folder", dir_.path(), 0, nullptr, 53},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        _Word_List list("file", nullptr);
        capture();
        EXPECT_EQ(list.Initialize(c.file.c_str(), c.flags, c.map), -2);
        Captured log = capture();
        ASSERT_EQ(log.numbers(), std::vector<int>{c.message});
        EXPECT_EQ(log.messages[0].args[1].text, "Word_List::Initialize(3)");
    }
}

TEST_F(WordListTest, AddsAreAppendedToTheSpellingsFile)
{
    std::string path = dir_.file("pool.spl");
    write_file(path, buffer({"old"}));
    {
        _Word_List list("pool", nullptr);
        // The empty word at index 0 and "old" make 2, so the first add is word 2.
        ASSERT_EQ(
            list.Initialize(path.c_str(), WL_FILE | WL_GROWABLE | WL_ENTRY0 | WL_UNKNOWN, nullptr),
            2);
        Word_ListIterator it;
        EXPECT_EQ(list.Add(it, "new1"), 2);
        EXPECT_EQ(read_file(path), buffer({"old", "new1"}));  // at once
        EXPECT_EQ(list.Add(it, "new2"), 3);
        EXPECT_EQ(list.Find(it, ""), 0);
    }
    EXPECT_EQ(read_file(path), buffer({"old", "new1", "new2"}));
    _Word_List again("pool", nullptr);
    // The empty word is not stored in the file: three spellings are read and one word is added on
    // opening.
    EXPECT_EQ(again.Initialize(path.c_str(), WL_ENTRY0 | WL_UNKNOWN, nullptr), 4);
}

// An append the disk refuses, whole or in part, leaves the spellings file
// with its whole words only and is not counted: the words added after it are
// not appended under the wrong index.
TEST_F(WordListTest, AFailedAppendLeavesTheFileWhole)
{
    std::string const path = dir_.file("pool.spl");
    // "old" takes 4 bytes, so a limit of 4 leaves no room and 6 leaves room for two bytes of
    // "lost".
    for (rlim_t const limit : {4, 6}) {  // nothing written; "lo" written
        // The file is written afresh for each limit, because the list of the previous round saves
        // its held-back words when it is destroyed.
        write_file(path, buffer({"old"}));
        _Word_List list("pool", nullptr);
        ASSERT_EQ(list.Initialize(path.c_str(), WL_FILE | WL_GROWABLE, nullptr), 1);
        Word_ListIterator it;
        int lost = 0;
        {
            kado_test::FileSizeLimit bound(limit);
            ASSERT_TRUE(bound.set());
            lost = list.Add(it, "lost");
        }
        EXPECT_EQ(lost, 1) << limit;
        // Appended now, "next" would be word 1 in the file but word 2 in the list. It is held
        // back, and the file still has "old" alone while the list lives.
        EXPECT_EQ(list.Add(it, "next"), 2) << limit;
        EXPECT_EQ(read_file(path), buffer({"old"})) << limit;
    }
}

// A last spelling of the file without its NUL is no word of the list; the
// first spelling appended does not run into it, so that the file read again
// holds the list's words.
TEST_F(WordListTest, AnAppendDoesNotRunIntoAnUnendedLastSpelling)
{
    std::string const path = dir_.file("unended.spl");
    struct Case {
        const char* name;
        std::string contents;
        std::vector<std::string> words;
    };
    // The words are those expected after the add, so Initialize must find one fewer. In "old",
    // NUL, "fra" the last three bytes are cut off before "new" is written; otherwise the file
    // would read back as "old" and "franew".
    const Case cases[] = {
        {"ended", buffer({"old"}), {"old", "new"}},
        {"unended after a word", buffer({"old"}) + "fra", {"old", "new"}},
        {"nothing ended", "fra", {"new"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path, c.contents);
        {
            _Word_List list("unended", nullptr);
            int const n = list.Initialize(path.c_str(), WL_FILE | WL_GROWABLE, nullptr);
            ASSERT_EQ(n, (int)c.words.size() - 1);
            Word_ListIterator it;
            EXPECT_EQ(list.Add(it, "new"), n);
        }
        EXPECT_EQ(read_file(path), buffer(c.words));
        _Word_List again("again", nullptr);
        ASSERT_EQ(again.Initialize(path.c_str(), 0, nullptr), (int)c.words.size());
        EXPECT_STREQ(again.Get((int)c.words.size() - 1), "new");
    }
}

// The spellings saved when a list goes (all of them with a map file, the
// ones an earlier append lost without) that the disk refuses, whole or in
// part, are reported and leave the spellings file as it was.
TEST_F(WordListTest, AFailedSaveAtTheEndLeavesTheFileWhole)
{
    std::string const path = dir_.file("saved.spl");
    std::string const mapPath = dir_.file("saved.map");
    struct Case {
        const char* name;
        bool map;
        rlim_t limit;
    };
    // With a map file nothing is written before the end, so a limit of 7 lets through "pear", its
    // NUL and "ap". Without one the file starts at 4 bytes, and 6 lets through only "pe".
    const Case cases[] = {
        {"map file, nothing written", true, 0},
        {"map file, a word and a half written", true, 7},
        {"no map file, nothing written", false, 4},
        {"no map file, half a word written", false, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A map file name is refused for an existing spellings file, so both files of the previous
        // case have to go first.
        std::remove(path.c_str());
        std::remove(mapPath.c_str());
        std::string const before = c.map ? std::string() : buffer({"old"});
        if (!c.map) write_file(path, before);
        // The bound outlives the list, whose end writes what it added.
        std::optional<kado_test::FileSizeLimit> bound;
        {
            _Word_List list("saved", nullptr);
            ASSERT_EQ(list.Initialize(path.c_str(), WL_FILE | WL_GROWABLE,
                                      c.map ? mapPath.c_str() : nullptr),
                      c.map ? 0 : 1);
            Word_ListIterator it;
            // The limit starts after Initialize, so that only the adds and the save meet it.
            bound.emplace(c.limit);
            ASSERT_TRUE(bound->set());
            list.Add(it, "pear");
            list.Add(it, "apple");
            // Messages of the adds are dropped here; what is captured after the block comes from
            // the destructor.
            capture();
        }
        bound.reset();
        Captured log = capture();
        EXPECT_EQ(read_file(path), before);
        const std::vector<int> numbers = log.numbers();
        // Other messages may come with it, so number 18 is looked for among them.
        EXPECT_NE(std::find(numbers.begin(), numbers.end(), 18), numbers.end());
    }
}

TEST_F(WordListTest, NewSpellingsFileWithMapFile)
{
    std::string path = dir_.file("new.spl");
    std::string mapPath = dir_.file("new.map");
    const std::vector<std::string> added = {"pear", "apple", "fig", "banana"};
    {
        _Word_List list("new", nullptr);
        ASSERT_EQ(list.Initialize(path.c_str(), WL_FILE | WL_GROWABLE | WL_SORTED, mapPath.c_str()),
                  0);
        Word_ListIterator it;
        for (size_t i = 0; i < added.size(); ++i)
            EXPECT_EQ(list.Add(it, added[i].c_str()), (int)i);
        EXPECT_FALSE(kado_test::contains(read_file(path), "pear"));  // saved at the end
        capture();
    }
    Captured log = capture();
    EXPECT_TRUE(log.has_line("Saving Added Spellings"));
    EXPECT_TRUE(log.has_line("Number added             4"));
    // The spellings are saved in the order they were added, which keeps the saved map entries
    // valid as word indices.
    EXPECT_EQ(read_file(path), buffer(added));
    std::string map = read_file(mapPath);
    // Four words of four bytes each. The check stops the test before memcpy could read past a
    // shorter string.
    ASSERT_EQ(map.size(), 16u);
    std::vector<int32_t> order(4);
    std::memcpy(order.data(), map.data(), 16);
    EXPECT_EQ(order, (std::vector<int32_t>{1, 3, 2, 0}));  // apple banana fig pear
}

TEST_F(WordListTest, LogList)
{
    LoggerP->Set_Log_Level(Logfile::StaticLogTypes[LOG_VOC].mask, 3);
    _Word_List list("shown", nullptr);
    ASSERT_EQ(list.Initialize(4, 64, WL_GROWABLE | WL_SORTED), 0);
    Word_ListIterator it;
    list.Add(it, "zulu");
    list.Add(it, "alpha");
    capture();
    list.LogList();
    Captured log = capture();
    EXPECT_TRUE(log.has_line("Word List::Log"));
    EXPECT_TRUE(log.has_line("Number of words          2"));
    // The line shows the position in sorted order, then the word index: "alpha" sorts first but
    // was added second.
    EXPECT_TRUE(log.has_line("        0:     1 alpha"));
}

TEST(WordListSortTest, QsortdMatchesStdSort)
{
    vt_set_cp(1252);
    // A fixed seed gives the same spellings on every run. With 1 to 8 letters out of six, one word
    // in eight or so is a single letter, so long runs of equal keys are certain.
    std::mt19937 random(7);
    std::vector<std::string> spellings(100000);
    for (std::string& s : spellings) {
        s.resize(1 + random() % 8);
        for (char& c : s)
            c = (char)('a' + random() % 6);  // many equal spellings
    }
    // The pointers refer to the strings in spellings, which must not be changed or moved while the
    // order is in use.
    std::vector<const char*> addresses;
    for (const std::string& s : spellings)
        addresses.push_back(s.c_str());
    Word_ListOrder order{addresses.data(), nullptr, nullptr, vt_strcmp};
    std::vector<int> a(spellings.size());
    for (size_t i = 0; i < a.size(); ++i)
        a[i] = (int)i;
    // Qsortd rearranges the indices and leaves the spellings where they are.
    Qsortd(order, (int)a.size(), a.data());
    std::vector<std::string> got;
    // Spellings are compared, not indices, because equal ones may come out in either order.
    for (int i : a)
        got.push_back(spellings[i]);
    std::vector<std::string> expected = spellings;
    // The expected result uses the same comparison as the list, so a difference can only come from
    // the sorting itself.
    std::sort(expected.begin(), expected.end(), [](const std::string& x, const std::string& y) {
        return vt_strcmp(x.c_str(), y.c_str()) < 0;
    });
    EXPECT_EQ(got, expected);

    // Already sorted and reversed inputs.
    for (int pass = 0; pass < 2; ++pass) {
        // Each pass sorts a copy, so a stays in order as the source of both inputs. Sorted and
        // reversed data are the classic bad cases for a quicksort that picks its pivot at one end.
        std::vector<int> b(a);
        if (pass) std::reverse(b.begin(), b.end());
        Qsortd(order, (int)b.size(), b.data());
        std::vector<std::string> again;
        for (int i : b)
            again.push_back(spellings[i]);
        EXPECT_EQ(again, expected);
    }
}

}  // namespace wordlst_test
}  // namespace
