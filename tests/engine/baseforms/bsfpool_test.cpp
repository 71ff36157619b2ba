// The server's baseform pool: its three loads (package members, pool files,
// resolve files), their refusals, the messages, and the saving of the
// temporary pool.
#include "bsfpool.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "../log_fixture.h"
#include "../work_dir.h"
#include "baseform_pool_writer.h"
#include "grammar_package.h"
#include "krypt.h"
#include "lxgp.h"
#include "nlsfunc.h"
#include "test_util.h"

namespace {
namespace server_bsfpool_test {

constexpr int kPhones = 40;

std::string ints(std::vector<int32_t> const& v)
{
    return std::string(reinterpret_cast<char const*>(v.data()), v.size() * 4);
}

// A package image of the members given.
std::string packageOf(std::vector<kado_tools::PackageMember> const& members)
{
    std::string image, error;
    EXPECT_TRUE(kado_tools::WritePackage(members, image, error)) << error;
    return image;
}

class ServerBsfPoolTest : public EngineLogTest {
protected:
    // The pool file at path, loaded afresh, holds `records` records, the
    // spellings among them.
    static void expectFileHolds(std::string const& path, int records,
                                std::initializer_list<char const*> spellings)
    {
        char language[BsfPool::kLanguageBytes] = "En_USR";
        BsfPool pool(kPhones, nullptr);
        ASSERT_EQ(pool.Load(path.c_str(), 0, language), 0);
        EXPECT_EQ(pool.Iterate(), records);
        for (char const* spelling : spellings) {
            Word_ListIterator it;
            EXPECT_GE(pool.Find(it, spelling, 1), 0) << spelling;
        }
    }
    // A resolve file of one stanza with the lines given, beside member
    // files of the pool "a", "bb", "c" (spellings, offsets, phones).
    std::string resolvePool(std::string const& lines,
                            std::string spellings = std::string("a\0bb\0c\0", 7),
                            std::vector<int32_t> offsets = {0, 2, 5})
    {
        kado_test::write_file(dir_.file("spell.bin"), spellings);
        kado_test::write_file(dir_.file("offs.bin"), ints(offsets));
        kado_test::write_file(dir_.file("bsfs.bin"), std::string("\1\3\2\4\5\1\6", 7));
        std::string path = dir_.file("pool.res");
        kado_test::write_file(path, "Pool:\n" + lines +
                                        "  Spellings = spell.bin\n"
                                        "  Offsets = offs.bin\n"
                                        "  Baseforms = bsfs.bin\n");
        return path;
    }
};

TEST_F(ServerBsfPoolTest, PackageMembersGiveAPoolWithoutSpellings)
{
    std::string bof = ints({0, 2});
    bof += "xy";  // 10 bytes: two offsets and a remainder
    std::string const image =
        packageOf({{"fsg", "x"}, {"bof", bof}, {"pbc", std::string("\1\7\2\10\11", 5)}});
    FilePKG package(image.data(), int(image.size()), "grammar.pkg");
    BsfPool pool(kPhones, nullptr);
    char language[BsfPool::kLanguageBytes] = {};
    ASSERT_EQ(pool.Load(&package, language), 0);
    EXPECT_STREQ(language, "??_??R");
    EXPECT_STREQ(pool.fileNameM, "grammar.pkg");
    EXPECT_EQ(pool.Iterate(), 2);
    EXPECT_EQ(pool.Next(), -1);
    Word_ListIterator it;
    EXPECT_EQ(pool.Find(it, "a", 0), -1);
    ASSERT_NE(pool.Phones(1), nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char const*>(pool.Phones(1)), 3),
              std::string("\2\10\11", 3));
    EXPECT_EQ(pool.Phones(2), nullptr);
    EXPECT_EQ(pool.Load(&package, language), -2);
}

TEST_F(ServerBsfPoolTest, DamagedPackageMembersAreRefused)
{
    std::string const phones("\1\7\2\10\11", 5);
    struct Case {
        char const* name;
        std::vector<kado_tools::PackageMember> members;
    } const cases[] = {
        {"no bof", {{"pbc", phones}}},
        {"no pbc", {{"bof", ints({0})}}},
        {"offset past pbc", {{"bof", ints({0, 5})}, {"pbc", phones}}},
        {"negative offset", {{"bof", ints({-1})}, {"pbc", phones}}},
        {"phone string past pbc", {{"bof", ints({2})}, {"pbc", std::string("\1\7\4\10", 4)}}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string const image = packageOf(c.members);
        FilePKG package(image.data(), int(image.size()), "p.pkg");
        BsfPool pool(kPhones, nullptr);
        char language[BsfPool::kLanguageBytes] = {};
        EXPECT_EQ(pool.Load(&package, language), -4);
    }
    // A member whose end lies before its start: a negative size.
    std::string image = packageOf({{"pbc", phones}, {"bof", ints({0})}});
    uint32_t end = 2;  // the end offset of the second entry, below its start
    std::memcpy(&image[8 + 8 + 4], &end, 4);
    FilePKG broken(image.data(), int(image.size()), "p.pkg");
    BsfPool pool(kPhones, nullptr);
    char language[BsfPool::kLanguageBytes] = {};
    EXPECT_EQ(pool.Load(&broken, language), -4);
    // The pool keeps copies: the image may go.
    std::string const good = packageOf({{"bof", ints({0})}, {"pbc", phones}});
    BsfPool kept(kPhones, nullptr);
    {
        std::string copy = good;
        FilePKG package(copy.data(), int(copy.size()), "p.pkg");
        ASSERT_EQ(kept.Load(&package, language), 0);
        copy.assign(copy.size(), '\xff');
    }
    EXPECT_EQ(kept.Phones(0)[1], 7);
}

TEST_F(ServerBsfPoolTest, ResolveFilePools)
{
    char language[BsfPool::kLanguageBytes] = "En_USR";
    {
        BsfPool pool(kPhones, nullptr);
        ASSERT_EQ(pool.Load(resolvePool("").c_str(), language, "list"), 0);
        Word_ListIterator it;
        int const i = pool.Find(it, "bb", 1);
        ASSERT_EQ(i, 1);
        EXPECT_EQ(pool.Phones(i)[0], 2);
        EXPECT_EQ(pool.Iterate(), 3);
        EXPECT_EQ(pool.Add("d", "", reinterpret_cast<unsigned char const*>("\1"), 1, 1), -9);
    }
    struct Case {
        char const* name;
        std::string lines;
        int result;
        int message;  // catalogue number, or -1
    } const cases[] = {
        {"phone type in another case", "  Phone-Type = phonetic\n", -4, 15},
        {"another alphabet", "  Alphabet = Q\n", -6, -1},
        {"another code page", "  Codepage = 437\n", -4, -1},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        capture();
        char lang[BsfPool::kLanguageBytes] = "En_USR";
        BsfPool pool(kPhones, nullptr);
        EXPECT_EQ(pool.Load(resolvePool(c.lines).c_str(), lang, "list"), c.result);
        std::vector<int> numbers = capture().numbers();
        if (c.message >= 0) {
            EXPECT_EQ(numbers, std::vector<int>{c.message});
        }
        if (c.result == -6) {
            EXPECT_STREQ(lang, "En_USQ");
        }
    }
    // Offsets that do not match the spellings.
    capture();
    BsfPool pool(kPhones, nullptr);
    EXPECT_EQ(
        pool.Load(resolvePool("", std::string("a\0bb\0c\0", 7), {0, 2}).c_str(), language, "l"),
        -4);
    EXPECT_EQ(capture().numbers(), std::vector<int>{16});
    BsfPool missing(kPhones, nullptr);
    EXPECT_EQ(missing.Load(dir_.file("none.res").c_str(), language, "l"), -3);
    std::string const longPath(5000, 'a');
    BsfPool tooLong(kPhones, nullptr);
    EXPECT_EQ(tooLong.Load(longPath.c_str(), language, "l"), -3);
    EXPECT_EQ(capture().numbers(), std::vector<int>{4});
}

TEST_F(ServerBsfPoolTest, CodePage850TakesTheOrderCheckFromTheBuildProgram)
{
    // Spellings out of order: only a list built with the order check finds
    // "a".
    struct Case {
        char const* build;
        bool checked;
    } const cases[] = {{"x:1.40", false}, {"x:2.0", false}, {"x:1.39", true}, {"none", true}};
    vt_set_cp(850);
    for (Case const& c : cases) {
        SCOPED_TRACE(c.build);
        char language[BsfPool::kLanguageBytes] = "En_USR";
        BsfPool pool(kPhones, nullptr);
        std::string const lines =
            std::string("  Codepage = 850\n  Build-Program = ") + c.build + "\n";
        ASSERT_EQ(
            pool.Load(resolvePool(lines, std::string("c\0bb\0a\0", 7)).c_str(), language, "l"), 0);
        Word_ListIterator it;
        EXPECT_EQ(pool.Find(it, "a", 1) == 2, c.checked);
    }
    vt_set_cp(1252);
}

TEST_F(ServerBsfPoolTest, ScrambledSpellingsAreReadThroughACopy)
{
    std::string spellings("a\0bb\0c\0", 7);
    std::string scrambled = spellings.substr(0, 6);
    krypt(KRYPT_SPELLINGS_SEED);
    krypton(reinterpret_cast<unsigned char*>(&scrambled[0]), int(scrambled.size()));
    scrambled.push_back('\1');
    char language[BsfPool::kLanguageBytes] = "En_USR";
    BsfPool pool(kPhones, nullptr);
    ASSERT_EQ(pool.Load(resolvePool("", scrambled).c_str(), language, "l"), 0);
    Word_ListIterator it;
    EXPECT_EQ(pool.Find(it, "c", 1), 2);
    // The resolver's buffer still holds the scrambled bytes.
    EXPECT_EQ(std::string(pool.spellingsM, scrambled.size()), scrambled);
}

TEST_F(ServerBsfPoolTest, PoolFilesAndTheTemporaryPool)
{
    WorkIn here(dir_.path());
    char language[BsfPool::kLanguageBytes] = "En_USR";
    {
        BsfPool pool(kPhones, nullptr);
        EXPECT_EQ(pool.Load("", 0, language), -3);
    }
    {
        BsfPool pool(kPhones, nullptr);
        ASSERT_EQ(pool.Load("", 1, language), 0);
        EXPECT_STREQ(pool.fileNameM, "temp.ppl");
        unsigned char const phones[] = {3, 4};
        EXPECT_EQ(pool.Add("hello", "", phones, 1, 2), 1);
    }
    // The temporary pool was saved as it went, with its header.
    std::string const saved = kado_test::read_file(dir_.file("temp.ppl"));
    EXPECT_EQ(saved, std::string("\0000.En_USR\0hello\0\3\4\0", 19));
    // A pool file written by the library's writer reads back.
    kado_tools::PoolFileOptions v1;
    v1.version = 1;
    std::string const path = dir_.file("user.ppl");
    kado_test::write_file(
        path, kado_tools::PoolFileBytes({{"dog", "dawg", {1, 2}}, {"cat", "", {3}}}, v1));
    BsfPool pool(kPhones, nullptr);
    ASSERT_EQ(pool.Load(path.c_str(), 0, language), 0);
    Word_ListIterator it;
    int const dog = pool.Find(it, "dog", 1);
    ASSERT_GE(dog, 0);
    EXPECT_STREQ(pool.SoundsLike(dog), "dawg");
    EXPECT_EQ(pool.Iterate(), 2);
    // A language text longer than the caller's buffer refuses the load.
    kado_tools::PoolFileOptions wordy;
    wordy.language = std::string(300, 'L');
    std::string const long_path = dir_.file("long.ppl");
    kado_test::write_file(long_path, kado_tools::PoolFileBytes({{"x", "", {1}}}, wordy));
    for (char const* given : {"", "En_USR"}) {
        char buffer[BsfPool::kLanguageBytes] = {};
        std::strcpy(buffer, given);
        BsfPool refused(kPhones, nullptr);
        EXPECT_EQ(refused.Load(long_path.c_str(), 0, buffer), -4) << given;
        EXPECT_NE(std::memchr(buffer, 0, sizeof buffer), nullptr);
    }
}

// A change that the full disk kept out of the file, the append and the
// rewrite failing both, reaches the file with the next change: the next
// change rewrites the whole file instead of appending its own record only.
TEST_F(ServerBsfPoolTest, AFailedFlushIsMendedByTheNextOne)
{
    char language[BsfPool::kLanguageBytes] = "En_USR";
    std::string const path = dir_.file("user.ppl");
    {
        BsfPool pool(kPhones, nullptr);
        ASSERT_EQ(pool.Load(path.c_str(), 1, language), 0);
        unsigned char const hello[] = {3, 4};
        ASSERT_EQ(pool.Add("hello", "", hello, 1, 2), 1);
        // A spelling longer than a stream buffer, so that the rewrite meets
        // the full disk while it writes its records.
        std::string const longest(5000, 'z');
        ASSERT_EQ(pool.Add(longest.c_str(), "", hello, 1, 2), 1);
        // The file is past the limit: the append fails, and so does the
        // rewrite once its stream buffer overflows.
        unsigned char const bye[] = {5};
        int failed = 0;
        {
            kado_test::FileSizeLimit limit(1000);
            ASSERT_TRUE(limit.set());
            failed = pool.Add("bye", "", bye, 1, 1);
        }
        EXPECT_EQ(failed, -1);
        unsigned char const cat[] = {7};
        EXPECT_EQ(pool.Add("cat", "", cat, 1, 1), 1);
    }
    expectFileHolds(path, 4, {"hello", "bye", "cat"});
}

// An append that the disk cuts short, its rewrite failing too, leaves no
// part of its record in the file: the pool file, without the lost change,
// still loads whole when no later change mends it.
TEST_F(ServerBsfPoolTest, AnAppendCutShortLeavesTheFileWhole)
{
    char language[BsfPool::kLanguageBytes] = "En_USR";
    std::string const path = dir_.file("user.ppl");
    {
        BsfPool pool(kPhones, nullptr);
        ASSERT_EQ(pool.Load(path.c_str(), 1, language), 0);
        unsigned char const hello[] = {3, 4};
        ASSERT_EQ(pool.Add("hello", "", hello, 1, 2), 1);
        unsigned char const cat[] = {7};
        ASSERT_EQ(pool.Add("cat", "", cat, 1, 1), 1);
        size_t const size = kado_test::read_file(path).size();
        // Room for two bytes of the record "bye": the append writes "by",
        // and the rewrite, longer than the file, fails.
        unsigned char const bye[] = {5};
        int failed = 0;
        {
            kado_test::FileSizeLimit limit(rlim_t(size + 2));
            ASSERT_TRUE(limit.set());
            failed = pool.Add("bye", "", bye, 1, 1);
        }
        EXPECT_EQ(failed, -1);
        EXPECT_EQ(kado_test::read_file(path).size(), size);
    }
    expectFileHolds(path, 2, {"hello", "cat"});
}

// A change made while the pool file cannot be opened (here: no descriptor
// left), for its append or for the rewrite that is then pending, is
// refused and reaches the file with the next change that can write.
TEST_F(ServerBsfPoolTest, AChangeTheFileCouldNotTakeReachesItWithTheNext)
{
    char language[BsfPool::kLanguageBytes] = "En_USR";
    std::string const path = dir_.file("user.ppl");
    {
        BsfPool pool(kPhones, nullptr);
        ASSERT_EQ(pool.Load(path.c_str(), 1, language), 0);
        unsigned char const hello[] = {3, 4};
        ASSERT_EQ(pool.Add("hello", "", hello, 1, 2), 1);
        std::string const before = kado_test::read_file(path);
        struct rlimit saved;
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
        struct rlimit none = saved;
        none.rlim_cur = 0;
        unsigned char const bye[] = {5};
        unsigned char const dog[] = {6};
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
        capture();
        int const append = pool.Add("bye", "", bye, 1, 1);   // the append does not open
        int const rewrite = pool.Add("dog", "", dog, 1, 1);  // nor does the rewrite
        setrlimit(RLIMIT_NOFILE, &saved);
        EXPECT_EQ(append, -1);
        EXPECT_EQ(rewrite, -1);
        EXPECT_EQ(capture().numbers(), (std::vector<int>{4, 4}));
        EXPECT_EQ(kado_test::read_file(path), before);
        unsigned char const cat[] = {7};
        EXPECT_EQ(pool.Add("cat", "", cat, 1, 1), 1);
    }
    expectFileHolds(path, 4, {"hello", "bye", "dog", "cat"});
}

// A baseform refused for an illegal phone leaves the baseforms it would have
// replaced, in the pool and in its file: whether the spelling keeps one
// baseform (mode 1) or as many as it has (mode 2).
TEST_F(ServerBsfPoolTest, ARefusedBaseformKeepsTheOnesItWouldReplace)
{
    unsigned char const first[] = {3, 4};
    unsigned char const second[] = {5};
    unsigned char const illegal[] = {6, kPhones};
    for (int mode : {1, 2}) {
        SCOPED_TRACE(mode);
        char language[BsfPool::kLanguageBytes] = "En_USR";
        std::string const path = dir_.file("user" + std::to_string(mode) + ".ppl");
        {
            BsfPool pool(kPhones, nullptr);
            ASSERT_EQ(pool.Load(path.c_str(), 1, language), 0);
            ASSERT_EQ(pool.Add("hello", "", first, 2, 2), 1);
            ASSERT_EQ(pool.Add("hello", "", second, 2, 1), 1);
            EXPECT_EQ(pool.Add("hello", "", illegal, mode, 2), -1);
            EXPECT_EQ(pool.Iterate(), 2);
            std::vector<std::vector<unsigned char>> kept;
            Word_ListIterator it;
            for (int i = pool.Find(it, "hello", 1); i >= 0; i = pool.Find(it, nullptr, 1)) {
                unsigned char const* phones = pool.Phones(i);
                kept.emplace_back(phones + 1, phones + 1 + phones[0]);
            }
            EXPECT_EQ(kept, (std::vector<std::vector<unsigned char>>{{3, 4}, {5}}));
            // A later change writes the pool as it is.
            ASSERT_EQ(pool.Add("cat", "", second, 1, 1), 1);
        }
        expectFileHolds(path, 3, {"hello", "cat"});
    }
}

// Insert over a live baseform with an illegal phone leaves a hole, and the
// count of baseforms drops with it.
TEST_F(ServerBsfPoolTest, AnInsertRefusedOverABaseformLeavesTheCountRight)
{
    WorkIn here(dir_.path());
    char language[BsfPool::kLanguageBytes] = "En_USR";
    BsfPool pool(kPhones, nullptr);
    ASSERT_EQ(pool.Load("", 1, language), 0);
    unsigned char const good[] = {3, 4};
    unsigned char const illegal[] = {3, kPhones};
    ASSERT_EQ(pool.Insert(5, "word", 2, good), 0);
    EXPECT_EQ(pool.Iterate(), 1);
    EXPECT_EQ(pool.Insert(5, "word", 2, illegal), -1);
    EXPECT_EQ(pool.Phones(5), nullptr);
    EXPECT_EQ(pool.Iterate(), 0);
    ASSERT_EQ(pool.Insert(5, "word", 2, good), 0);
    EXPECT_EQ(pool.Iterate(), 1);
}

// The pool file ends each phone string with a NUL: a baseform with the
// phone code 0 cannot be written and is refused by a pool that keeps a
// file, which stays whole and holds everything the pool answered.
TEST_F(ServerBsfPoolTest, APoolFileTakesNoPhoneCodeZero)
{
    char language[BsfPool::kLanguageBytes] = "En_USR";
    std::string const path = dir_.file("user.ppl");
    unsigned char const hello[] = {3, 4};
    {
        BsfPool pool(kPhones, nullptr);
        ASSERT_EQ(pool.Load(path.c_str(), 1, language), 0);
        ASSERT_EQ(pool.Add("hello", "", hello, 1, 2), 1);
        for (std::vector<unsigned char> const& zero :
             {std::vector<unsigned char>{0}, {5, 0}, {0, 5, 6}}) {
            EXPECT_EQ(pool.Add("bye", "", zero.data(), 1, int(zero.size())), -1);
            // Nor does it replace the baseform of a spelling.
            EXPECT_EQ(pool.Add("hello", "", zero.data(), 1, int(zero.size())), -1);
        }
        unsigned char const cat[] = {7};
        ASSERT_EQ(pool.Add("cat", "", cat, 1, 1), 1);
        EXPECT_EQ(pool.Iterate(), 2);
    }
    expectFileHolds(path, 2, {"hello", "cat"});
}

// A pool file that is there but does not open (here: no descriptor left)
// is refused, in either mode: opened for update it is not taken for a new,
// empty pool whose next change would replace the file and all its words.
TEST_F(ServerBsfPoolTest, APoolFileThatDoesNotOpenIsNotStartedAfresh)
{
    std::string const path = dir_.file("user.ppl");
    std::string const bytes =
        kado_tools::PoolFileBytes({{"dog", "", {1, 2}}, {"cat", "", {3}}}, {});
    kado_test::write_file(path, bytes);
    for (int mode : {0, 1}) {
        SCOPED_TRACE(mode);
        char language[BsfPool::kLanguageBytes] = "En_USR";
        BsfPool pool(kPhones, nullptr);
        struct rlimit saved;
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
        struct rlimit none = saved;
        none.rlim_cur = 0;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
        int const loaded = pool.Load(path.c_str(), mode, language);
        setrlimit(RLIMIT_NOFILE, &saved);
        EXPECT_EQ(loaded, -3);
        if (loaded == 0) {
            unsigned char const bye[] = {5};
            pool.Add("bye", "", bye, 1, 1);
        }
        EXPECT_EQ(kado_test::read_file(path), bytes);
    }
    // Nor is one larger than any pool, which is not read at all.
    std::string const huge = dir_.file("huge.ppl");
    kado_test::write_file(huge, bytes);
    ASSERT_EQ(truncate(huge.c_str(), off_t(0x80000000LL)), 0);  // sparse
    for (int mode : {0, 1}) {
        SCOPED_TRACE(mode);
        char language[BsfPool::kLanguageBytes] = "En_USR";
        BsfPool pool(kPhones, nullptr);
        EXPECT_EQ(pool.Load(huge.c_str(), mode, language), -3);
        struct stat status;
        ASSERT_EQ(stat(huge.c_str(), &status), 0);
        EXPECT_EQ(status.st_size, off_t(0x80000000LL));
    }
    // A pool file that is not there is a new pool when opened for update.
    char language[BsfPool::kLanguageBytes] = "En_USR";
    BsfPool fresh(kPhones, nullptr);
    EXPECT_EQ(fresh.Load(dir_.file("new.ppl").c_str(), 1, language), 0);
}

}  // namespace server_bsfpool_test
}  // namespace
