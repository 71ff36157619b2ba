// The library's word list: search and continuation, insertion in sort
// order, case folding, the buffer form over read-only package data, the
// reserved entries, maps, the order check, growth, and spellings files.
#include "wordlst_kado.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kado_log_capture.h"
#include "nlsfunc.h"
#include "test_util.h"

namespace {

// Spellings, each followed by its NUL.
std::string Buffer(std::vector<std::string> const& spellings)
{
    // Each spelling's NUL counts in size(), so {"one", "two", "three"} gives 4 + 4 + 6 = 14 bytes,
    // the last of them a NUL. An empty vector gives an empty string.
    std::string out;
    for (std::string const& s : spellings)
        out += s + '\0';
    return out;
}

// The spellings of a walk with Iterate and Next.
std::vector<std::string> Walk(Word_List& list)
{
    std::vector<std::string> out;
    // Iterate starts the walk over and returns the number of words. Next then hands out word
    // indexes in the list's order until it returns a negative value, and the check below compares
    // the two counts.
    int n = list.Iterate();
    for (int i = list.Next(); i >= 0; i = list.Next())
        out.push_back(list.Get(i) ? list.Get(i) : "<null>");
    EXPECT_EQ(int(out.size()), n);
    return out;
}

// A sorted growable list holding a, b, b, c (added out of order).
void SortedABBC(Word_List& list)
{
    // A word's index is the order in which it was added, not its place in the sort: b = 0, c = 1,
    // a = 2, second b = 3. The sorted order is therefore 2, 3, 0, 1. A failed ASSERT leaves only
    // this helper; the calling case runs on.
    ASSERT_EQ(list.Initialize(8, 64, WL_GROWABLE | WL_SORTED), 0);
    for (char const* w : {"b", "c", "a", "b"}) {
        // A fresh iterator for each word carries no earlier search into Add. That is why the
        // second b lands in front of the first.
        Word_ListIterator it;
        ASSERT_GE(list.Add(it, w), 0);
    }
}

// A page-aligned copy of bytes made read-only: a write faults.
class ReadOnlyPage {
public:
    // The bytes must fit in one page, because data_ is counted back from the page's end.
    explicit ReadOnlyPage(std::string const& bytes)
    {
        size_ = size_t(sysconf(_SC_PAGESIZE));
        void* p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        page_ = static_cast<char*>(p);
        // The bytes end at the page's end, so that a read past them faults.
        data_ = page_ + size_ - bytes.size();
        std::memcpy(data_, bytes.data(), bytes.size());
        // This has to follow the memcpy: from here on a write into the page faults, including one
        // by the list under test.
        mprotect(page_, size_, PROT_READ);
    }
    // munmap needs the page-aligned start of the mapping, so page_ is kept beside data_, which
    // points into the page.
    ~ReadOnlyPage() { munmap(page_, size_); }
    char const* data() const { return data_; }

private:
    size_t size_;
    char* page_;
    char* data_;
};

// The name becomes the trace of a failure. The runner passes in a log capture opened for this one
// case, so a count of messages sees only what the case itself wrote.
struct EdgeCase {
    char const* name;
    std::function<void(kado_test::LogCapture&)> run;
};

EdgeCase const kEdgeCases[] = {
    {"search and continuation over a, b, b, c",
     [](kado_test::LogCapture&) {
         Word_List list("abbc");
         SortedABBC(list);
         Word_ListIterator it;
         EXPECT_EQ(list.Find(it, "b"), 3);  // the second b went in before the first
         // first is a place in the sort order, not a word index: a holds place 0 and the two b's
         // places 1 and 2.
         EXPECT_EQ(it.first, 1);
         // A null word continues the last search. The matches come in sort order, index 3 and then
         // 0; the call after the last one gives -1 and sets exhausted.
         EXPECT_EQ(list.Find(it, nullptr), 0);
         EXPECT_EQ(list.Find(it, nullptr), -1);
         EXPECT_NE(it.exhausted, 0);
         EXPECT_EQ(list.Find(it, nullptr), 3);  // starts again at the first b
         // "bb" would sort between b and c, but nearness is no match. The miss also clears first
         // to -1.
         EXPECT_EQ(list.Find(it, "bb"), -1);
         EXPECT_EQ(it.first, -1);
     }},
    {"Add after a search inserts before the matches, after a walk behind them",
     [](kado_test::LogCapture&) {
         Word_List list("abbc");
         SortedABBC(list);
         Word_ListIterator it;
         ASSERT_EQ(list.Find(it, "b"), 3);
         // The search left the iterator at the first match, so the new b (index 4) goes in front
         // of index 3. The b's now run 4, 3, 0.
         EXPECT_EQ(list.Add(it, "b"), 4);
         Word_ListIterator walk;
         std::vector<int> bs = {list.Find(walk, "b")};
         // Running the walk until it fails leaves the iterator behind the last match, which the
         // two Adds below depend on: 5 goes in after 0, and 6 after 5.
         for (int i = list.Find(walk, nullptr); i >= 0; i = list.Find(walk, nullptr))
             bs.push_back(i);
         EXPECT_EQ(bs, (std::vector<int>{4, 3, 0}));
         EXPECT_EQ(list.Add(walk, "b"), 5);
         // With a null word, Add takes the spelling the iterator last matched or added, here b.
         EXPECT_EQ(list.Add(walk, nullptr), 6);
         EXPECT_EQ(list.Get(6), list.Get(5));  // the last match's spelling, shared
         Word_ListIterator again;
         bs = {list.Find(again, "b")};
         for (int i = list.Find(again, nullptr); i >= 0; i = list.Find(again, nullptr))
             bs.push_back(i);
         EXPECT_EQ(bs, (std::vector<int>{4, 3, 0, 5, 6}));
         EXPECT_EQ(Walk(list), (std::vector<std::string>{"a", "b", "b", "b", "b", "b", "c"}));
     }},
    {"case folding: 0x19 finds Hello under any case, the prefix list compares bytes",
     [](kado_test::LogCapture&) {
         vt_set_cp(1252);
         Word_List list("fold");
         ASSERT_EQ(list.Initialize(4, 64, 0x19), 0);
         Word_ListIterator it;
         ASSERT_EQ(list.Add(it, "Hello"), 0);
         ASSERT_EQ(list.Add(it, "help"), 1);
         EXPECT_EQ(list.Find(it, "HELLO"), 0);
         EXPECT_EQ(list.Find(it, "hello"), 0);
         growable_array<int> found;
         // Unlike Find, which has just matched "HELLO", the prefix search does not fold: the E of
         // "HE" differs from the e of "Hello", so nothing is found.
         list.FindList("HE", found);
         EXPECT_EQ(found.count, 0);
         list.FindList("He", found);
         ASSERT_EQ(found.count, 1);  // "help" differs in its first byte
         EXPECT_EQ(found.items[0], 0);
     }},
    {"a last byte 1 in read-only memory counts as the final NUL",
     [](kado_test::LogCapture&) {
         std::string plain = Buffer({"one", "two", "three"});
         std::string flagged = plain;
         // Only the final byte changes from 0 to 1; the length stays 14, so both buffers should
         // give the same three words.
         flagged.back() = 1;
         ReadOnlyPage page(flagged);
         Word_List list("flagged");
         // The arguments are length, bytes, flags, count, offsets, map size in bytes and map. With
         // a count of 0 the number of words comes from the bytes themselves.
         ASSERT_EQ(list.Initialize(int(flagged.size()), page.data(), 0, 0, nullptr, 0, nullptr), 3);
         // The caller's page still ends in 1: the closing NUL is put into the list's own copy.
         // Writing it in place would fault here.
         EXPECT_EQ(std::string(page.data(), flagged.size()), flagged);
         EXPECT_STREQ(list.Get(2), "three");
         Word_List same("plain");
         ASSERT_EQ(same.Initialize(int(plain.size()), plain.data(), 0, 0, nullptr, 0, nullptr), 3);
         EXPECT_EQ(Walk(list), Walk(same));
         // With offsets: the offsets read the list's copy too.
         int const offsets[] = {8, 0};
         Word_List offset("offsets");
         // Offset 8 is where "three" starts, after two spellings of four bytes each. It is the
         // word that ends in the byte 1, so it reads back properly only from the copy. The given
         // count of 2 matches the two offsets.
         ASSERT_EQ(offset.Initialize(int(flagged.size()), page.data(), 0, 2, offsets, 0, nullptr),
                   2);
         EXPECT_STREQ(offset.Get(0), "three");
     }},
    {"a last byte 2 is refused",
     [](kado_test::LogCapture& log) {
         std::string bad = Buffer({"one"});
         bad.back() = 2;
         Word_List list("bad");
         EXPECT_EQ(list.Initialize(int(bad.size()), bad.data(), 0, 0, nullptr, 0, nullptr), -4);
         EXPECT_TRUE(log.contains("Bad data in buffer of spellings"));
         // After a refusal the list holds no words, so even index 0 gives null.
         EXPECT_EQ(list.Get(0), nullptr);
     }},
    {"0x18C: the empty spelling first, <silence> last and never found",
     [](kado_test::LogCapture&) {
         std::string words = Buffer({"alpha", "beta", "gamma"});
         Word_List list("vocab");
         // Three spellings plus the two reserved entries make 5. The empty entry in front shifts
         // the buffer's words up by one: alpha is 1, beta 2, gamma 3.
         ASSERT_EQ(list.Initialize(int(words.size()), words.data(), 0x18C, 3, nullptr, 0, nullptr),
                   5);
         EXPECT_STREQ(list.Get(0), "");
         EXPECT_STREQ(list.Get(2), "beta");
         EXPECT_STREQ(list.Get(4), "<silence>");
         Word_ListIterator it;
         // The entry can be read with Get(4), yet a search for its spelling misses.
         EXPECT_EQ(list.Find(it, "<silence>"), -1);
         EXPECT_EQ(list.Find(it, ""), 0);
         EXPECT_EQ(list.Find(it, "gamma"), 3);
         // A length of 0 leaves the count to the caller, as the grammar
         // vocabularies give it.
         Word_List counted("counted");
         // The count of 2 stops the reading after beta although gamma still follows in the buffer.
         // With the two reserved entries that makes 4, and <silence> moves down to index 3.
         ASSERT_EQ(counted.Initialize(0, words.data(), 0x18C, 2, nullptr, 0, nullptr), 4);
         EXPECT_STREQ(counted.Get(2), "beta");
         EXPECT_STREQ(counted.Get(3), "<silence>");
     }},
    {"map sizes: 3 bytes a word refused, 2 widened",
     [](kado_test::LogCapture& log) {
         std::string words = Buffer({"pear", "apple", "fig"});
         uint16_t const narrow[] = {1, 2, 0, 0};  // apple fig pear, and padding
         Word_List odd("odd");
         // Three words need 6 bytes of two-byte entries or 12 bytes of int entries. Nine fits
         // neither, so the list is refused and the message names the int size.
         EXPECT_EQ(odd.Initialize(int(words.size()), words.data(), 0, 0, nullptr, 9,
                                  reinterpret_cast<int const*>(narrow)),
                   -5);
         EXPECT_TRUE(log.contains(">> map file has 9 bytes but expected 12??"));
         EXPECT_TRUE(log.contains("Bad data found in file odd"));
         Word_List wide("wide");
         // 6 bytes for three words means two bytes an entry. The parameter is an int pointer,
         // hence the cast; the size alone tells the list how wide the entries are.
         ASSERT_EQ(wide.Initialize(int(words.size()), words.data(), 0, 0, nullptr, 6,
                                   reinterpret_cast<int const*>(narrow)),
                   3);
         EXPECT_EQ(Walk(wide), (std::vector<std::string>{"apple", "fig", "pear"}));
         Word_ListIterator it;
         // The result is the word's index in the buffer, where fig is third. Its place in the map
         // is 1.
         EXPECT_EQ(wide.Find(it, "fig"), 2);  // a binary search through the map
         EXPECT_EQ(wide.Find(it, "kiwi"), -1);
         // A miss leaves position at the place where the word would belong: kiwi sorts after fig
         // (place 1) and before pear (place 2).
         EXPECT_EQ(it.position, 2);
     }},
    {"0x20 over b, a: re-sorted once",
     [](kado_test::LogCapture& log) {
         std::string words = Buffer({"b", "a"});
         Word_List list("check");
         ASSERT_EQ(list.Initialize(int(words.size()), words.data(), 0x20, 0, nullptr, 0, nullptr),
                   2);
         EXPECT_EQ(log.count(">> Re-sorted spellings in buffer for correct case-folding"), 1);
         EXPECT_EQ(list.Iterate(), 2);
         // Re-sorting changes the order of the walk and not the indexes: a keeps index 1 and comes
         // first, b keeps index 0 and comes second.
         EXPECT_EQ(list.Next(), 1);
         EXPECT_EQ(list.Next(), 0);
         EXPECT_EQ(list.Next(), -1);
     }},
    {"growth: 522 words, then 523 + 523/8 + 512",
     [](kado_test::LogCapture&) {
         Word_List list("grow");
         ASSERT_EQ(list.Initialize(10, 100, 1), 0);
         Word_ListIterator it;
         // The 522 words fill the list exactly: its capacity is 512 more than the 10 asked for.
         // The next Add is the one that has to grow it.
         for (int i = 0; i < 522; ++i)
             ASSERT_EQ(list.Add(it, std::to_string(i).c_str()), i);
         EXPECT_EQ(list.Capacity(), 522);
         EXPECT_EQ(list.Add(it, "more"), 522);
         // The division is whole: 523 / 8 = 65, and 523 + 65 + 512 = 1100.
         EXPECT_EQ(list.Capacity(), 1100);
         // An early spelling must still be readable after the growth.
         EXPECT_STREQ(list.Get(17), "17");
     }},
    {"Get outside, Copy on a sorted list",
     [](kado_test::LogCapture& log) {
         Word_List list("abbc");
         SortedABBC(list);
         EXPECT_EQ(list.Get(-1), nullptr);
         EXPECT_EQ(list.Get(4), nullptr);
         // Copy and Replace both refuse a sorted list, where a changed spelling could break the
         // order that searches rely on. The walk at the end shows that nothing was altered.
         EXPECT_EQ(list.Copy(0, 2), -1);
         EXPECT_TRUE(log.contains("Word_List(abbc)Copy - must be unsorted."));
         EXPECT_EQ(list.Replace(0, "z"), -1);
         EXPECT_TRUE(log.contains("Word_List(abbc)Replace 'z' - must be unsorted."));
         EXPECT_EQ(Walk(list), (std::vector<std::string>{"a", "b", "b", "c"}));
     }},
    {"Add to a list that is not growable",
     [](kado_test::LogCapture& log) {
         std::string words = Buffer({"x"});
         Word_List list("fixed");
         ASSERT_EQ(list.Initialize(int(words.size()), words.data(), 0, 0, nullptr, 0, nullptr), 1);
         Word_ListIterator it;
         EXPECT_EQ(list.Add(it, "y"), -1);
         EXPECT_TRUE(log.contains(">> WARNING: Cannot add 'y' to un-extendable word-list fixed"));
     }},
    {"a sorted list without order index takes words only at its end",
     [](kado_test::LogCapture& log) {
         std::string words = Buffer({"b", "d"});
         Word_List list("nomap");
         ASSERT_EQ(list.Initialize(int(words.size()), words.data(), WL_GROWABLE | WL_SORTED, 0,
                                   nullptr, 0, nullptr),
                   2);
         Word_ListIterator it;
         // c belongs between b and d but would get index 2. Without a map, index and sorted place
         // must be the same, so the word is refused. The e below sorts last and may take index 2.
         EXPECT_EQ(list.Add(it, "c"), -1);
         EXPECT_TRUE(log.contains(">> Word_List(nomap)Add 'c' - unordered add without a map?"));
         EXPECT_EQ(list.Add(it, "e"), 2);
         EXPECT_EQ(list.Find(it, "e"), 2);
     }},
    {"AddSorted builds a command vocabulary in order",
     [](kado_test::LogCapture&) {
         Word_List list("commands");
         ASSERT_EQ(list.Initialize(3, 16, 0x0D), 0);
         std::string kept = "zulu";
         // The length includes the NUL: 1 for the empty word, 6 for "alpha", 5 for "zulu". The
         // words are handed over already in sort order.
         list.AddSorted("", 1, 0);
         list.AddSorted("alpha", 6, 0);
         // With a last argument of 1 the list keeps the caller's pointer instead of copying, as
         // the pointer comparison below shows. The string must therefore live as long as the list
         // is used.
         list.AddSorted(kept.c_str(), 5, 1);
         EXPECT_EQ(list.Get(2), kept.c_str());
         Word_ListIterator it;
         EXPECT_EQ(list.Find(it, "zulu"), 2);
         EXPECT_EQ(list.Find(it, "alpha"), 1);
         EXPECT_EQ(list.Find(it, ""), 0);
     }},
};

TEST(WordListKadoTest, EdgeCases)
{
    for (EdgeCase const& c : kEdgeCases) {
        SCOPED_TRACE(c.name);
        kado_test::LogCapture log("VERBOSE");
        // A failed ASSERT in a case returns from its lambda only, so the remaining cases still
        // run.
        c.run(log);
    }
}

// Buffers that claim more than they hold, and maps that name no word.
TEST(WordListKadoTest, HostileBuffersAreRefused)
{
    std::string const words = Buffer({"a", "b", "c"});
    // The buffer is 6 bytes long, so valid offsets are 0 to 5, and 6 is the first one outside.
    int const offsets[] = {0, 2, 6};
    // Three words allow the entries 0 to 2. Both bad maps are passed with their full 12 bytes, so
    // their size is right and the entry itself is what gets refused.
    int const badMap[] = {0, 3, 1};
    int const negativeMap[] = {2, -1, 0};
    struct Case {
        char const* name;
        std::string bytes;
        int count;
        int const* offsets;
        int mapBytes;
        int const* map;
        int result;
        char const* message;
    };
    Case const cases[] = {
        {"count beyond the spellings", words, 4, nullptr, 0, nullptr, -4,
         "Bad data in buffer of spellings"},
        {"offset past the buffer", words, 3, offsets, 0, nullptr, -4,
         "Bad data in buffer of spellings"},
        {"offsets into no bytes", "", 1, offsets, 0, nullptr, -4,
         "Bad data in buffer of spellings"},
        {"map entry past the words", words, 0, nullptr, 12, badMap, -5,
         "Bad data found in file hostile"},
        {"negative map entry", words, 0, nullptr, 12, negativeMap, -5,
         "Bad data found in file hostile"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        kado_test::LogCapture log("ERROR");
        Word_List list("hostile");
        EXPECT_EQ(list.Initialize(int(c.bytes.size()), c.bytes.data(), 0, c.count, c.offsets,
                                  c.mapBytes, c.map),
                  c.result);
        EXPECT_TRUE(log.contains(c.message)) << log.text();
        EXPECT_EQ(list.Get(0), nullptr);
        // The same object accepts a new Initialize, which shows that a refused one leaves no
        // half-built state behind.
        EXPECT_EQ(list.Initialize(4, 16, 0), 0);  // still not initialised
    }
    // One list serves both calls. A null buffer gives -2, and the buffer form does not take
    // WL_FILE, which gives -3.
    Word_List list("null");
    EXPECT_EQ(list.Initialize(4, nullptr, 0, 0, nullptr, 0, nullptr), -2);
    EXPECT_EQ(list.Initialize(int(words.size()), words.data(), WL_FILE, 0, nullptr, 0, nullptr),
              -3);
}

// Every message at its level: written at that level, not one below.
TEST(WordListKadoTest, MessagesTakeTheirLevels)
{
    std::string const ba = Buffer({"b", "a"});
    std::string const abc = Buffer({"a", "b", "c"});
    std::string const badLast = std::string("x") + char(2);
    int const map3[] = {0, 1, 2};
    kado_test::TempDir dir;
    std::string const file = dir.file("appended.spl");
    std::string const lost = dir.file("none/lost.spl");
    // The message numbers words from 1, so the word at index 0 is W1.
    std::string const appending = "Word_List: Appending W1 'x' to " + file;
    std::string const outOfStep = ">> ERROR: can't append W2 'y' as " + lost + " has only 0 ??";
    struct Case {
        // Borrowed text: for the file cases it points into the strings declared above, which must
        // outlive the table.
        char const* message;
        char const* level;
        char const* below;  // null for ERROR
        // Called twice where below is set, so each lambda builds its list anew and leaves nothing
        // behind that would change the second run.
        std::function<void()> run;
    };
    Case const cases[] = {
        {"Bad data in buffer of spellings", "ERROR", nullptr,
         [&] {
             Word_List list("l");
             list.Initialize(2, badLast.data(), 0, 0, nullptr, 0, nullptr);
         }},
        {">> map file has 9 bytes but expected 12??", "INFO", "WARNING",
         [&] {
             Word_List list("l");
             list.Initialize(int(abc.size()), abc.data(), 0, 0, nullptr, 9, map3);
         }},
        {"Bad data found in file l", "ERROR", nullptr,
         [&] {
             Word_List list("l");
             // The same call as in the case before: one refusal writes the detail at INFO and the
             // verdict at ERROR.
             list.Initialize(int(abc.size()), abc.data(), 0, 0, nullptr, 9, map3);
         }},
        {">> Re-sorted spellings in buffer for correct case-folding", "INFO", "WARNING",
         [&] {
             Word_List list("l");
             list.Initialize(int(ba.size()), ba.data(), WL_CHECK_ORDER, 0, nullptr, 0, nullptr);
         }},
        {">> WARNING: Cannot add 'x' to un-extendable word-list l", "INFO", "WARNING",
         [&] {
             Word_List list("l");
             list.Initialize(int(abc.size()), abc.data(), 0, 0, nullptr, 0, nullptr);
             Word_ListIterator it;
             list.Add(it, "x");
         }},
        {">> Word_List(l)Add 'a' - unordered add without a map?", "INFO", "WARNING",
         [&] {
             Word_List list("l");
             list.Initialize(int(abc.size()), abc.data(), WL_GROWABLE | WL_SORTED, 0, nullptr, 0,
                             nullptr);
             Word_ListIterator it;
             // The word is already in the list, but a second "a" would still go in ahead of the
             // end, which needs a map.
             list.Add(it, "a");
         }},
        {"Word_List(l)Copy - must be unsorted.", "WARNING", "ERROR",
         [&] {
             Word_List list("l");
             list.Initialize(4, 8, WL_SORTED);
             // The list is empty, so index 0 does not exist either; the message shows that the
             // sorted flag is what gets reported.
             list.Copy(0, 0);
         }},
        {"Word_List(l)Replace 'x' - must be unsorted.", "WARNING", "ERROR",
         [&] {
             Word_List list("l");
             list.Initialize(4, 8, WL_SORTED);
             list.Replace(0, "x");
         }},
    };
    Case const files[] = {
        {appending.c_str(), "VERBOSE", "INFO",
         [&] {
             // Without this the second run would load the x written by the first and number its
             // own word W2. The check that the W1 message is absent at INFO would then prove
             // nothing.
             std::remove(file.c_str());
             Word_List list("l");
             list.Initialize(file.c_str(), WL_FILE | WL_GROWABLE, nullptr);
             Word_ListIterator it;
             list.Add(it, "x");
         }},
        {outOfStep.c_str(), "ERROR", nullptr,
         [&] {
             // The folder is missing: the first append fails, the second is
             // out of step.
             Word_List list("l");
             list.Initialize(lost.c_str(), WL_FILE | WL_GROWABLE, nullptr);
             Word_ListIterator it;
             list.Add(it, "x");
             list.Add(it, "y");
         }},
    };
    std::vector<Case const*> all;
    for (Case const& c : cases)
        all.push_back(&c);
    for (Case const& c : files)
        all.push_back(&c);
    for (Case const* one : all) {
        Case const& c = *one;
        SCOPED_TRACE(c.message);
        {
            // The block ends this capture before the next one opens at the stricter level. An INFO
            // message, for example, must appear once under INFO and be absent under WARNING.
            kado_test::LogCapture log(c.level);
            c.run();
            EXPECT_EQ(log.count(c.message), 1) << log.text();
        }
        if (c.below) {
            kado_test::LogCapture log(c.below);
            c.run();
            EXPECT_FALSE(log.contains(c.message));
        }
    }
}

TEST(WordListKadoTest, SpellingsFileSurvivesARoundTripWithAppends)
{
    kado_test::TempDir dir;
    std::string const path = dir.file("pool.spl");
    kado_test::write_file(path, Buffer({"old"}));
    kado_test::LogCapture log("VERBOSE");
    {
        Word_List list("pool");
        // The reserved empty entry and "old" make 2, so the first word added gets index 2.
        ASSERT_EQ(
            list.Initialize(path.c_str(), WL_FILE | WL_GROWABLE | WL_ENTRY0 | WL_UNKNOWN, nullptr),
            2);
        Word_ListIterator it;
        EXPECT_EQ(list.Add(it, "new1"), 2);
        EXPECT_EQ(list.Add(it, "new2"), 3);
        EXPECT_EQ(list.Find(it, ""), 0);
    }
    // W3 is index 2 counted from 1, so the reserved entry is included in the number.
    EXPECT_TRUE(log.contains("Word_List: Appending W3 'new1' to " + path));
    // The reserved entry is not written to the file: it holds three spellings where the list had
    // four words. Loading it again adds the entry back, which gives the 4 below.
    EXPECT_EQ(kado_test::read_file(path), Buffer({"old", "new1", "new2"}));
    Word_List again("pool");
    ASSERT_EQ(again.Initialize(path.c_str(), WL_ENTRY0 | WL_UNKNOWN, nullptr), 4);
    EXPECT_STREQ(again.Get(3), "new2");

    // The file form's refusals.
    struct Case {
        char const* name;
        std::string file;
        int flags;
        char const* map;
        std::string message;
    };
    Case const cases[] = {
        {"map file for an existing file", path, WL_FILE | WL_GROWABLE, "m",
         ">> ERROR: map file valid only when creating new files"},
        {"missing file, not growable", dir.file("none.spl"), 0, nullptr,
         "Could not open file " + dir.file("none.spl")},
        {"a folder", dir.path(), 0, nullptr, ">> Bad data in file " + dir.path()},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Word_List list("file");
        EXPECT_EQ(list.Initialize(c.file.c_str(), c.flags, c.map), -2);
        // The log is shared by the whole test and keeps growing, so each refusal is recognised by
        // a message of its own.
        EXPECT_TRUE(log.contains(c.message));
    }
}

}  // namespace
