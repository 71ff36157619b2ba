// The baseform pool: loads of pool files, package pools and the temporary
// pool; Add, Delete and Compact with the file kept in step; the limits.
#include "bsfpool_kado.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "baseform_pool_writer.h"
#include "kado_log_capture.h"
#include "test_util.h"

namespace {

using kado_tools::PoolFileOptions;
using kado_tools::PoolPackageOptions;
using kado_tools::Pronunciation;

// Number of phones given to each pool's constructor. The value 40 itself already counts as
// illegal: the cases that use kPhones as a phone expect a refusal, and the log shows it as 0X28.
int const kPhones = 40;

// The order is part of the tests' expectations: "cat" must load at index 2, "Cat" at 3 and "dog"
// at 4. "dog" also has to stay last with two phones, because a package case below patches its
// length byte by counting back from the end of the packed bytes. The two "the" entries differ in
// sounds-like spelling as well as phones, and "cat" and "Cat" test the case handling of Find.
std::vector<Pronunciation> List()
{
    return {{"the", "", {1, 2}},
            {"the", "thee", {1, 3}},
            {"cat", "", {4, 5, 6}},
            {"Cat", "", {7}},
            {"dog", "dawg", {8, 9}}};
}

std::vector<unsigned char> PhonesOf(Kado::BsfPool const& pool, int index)
{
    // Phones points at a length byte followed by that many phones, so {4, 5, 6} is stored as 3 4 5
    // 6 and the copy runs from p + 1 to p + 4.
    unsigned char const* p = pool.Phones(index);
    // An index without a baseform gives null, which turns into an empty vector here and so fails a
    // comparison instead of crashing the test.
    if (!p) return {};
    return std::vector<unsigned char>(p + 1, p + 1 + p[0]);
}

// Every live baseform as "spelling/sounds-like/phones", sorted (the walk
// orders case variants of a spelling as they were added).
std::vector<std::string> Contents(Kado::BsfPool& pool)
{
    std::vector<std::string> out;
    // Iterate restarts the walk that Next continues until it returns a negative index. The walk
    // position lives in the pool, which is why the pool is not passed as const.
    pool.Iterate();
    for (int i = pool.Next(); i >= 0; i = pool.Next()) {
        std::string entry = std::string(pool.Spelling(i)) + "/";
        // A baseform without a sounds-like spelling returns null, which must not be appended to a
        // string. It leaves the middle part empty: "cat//4.5.6." against "the/thee/1.3.".
        if (char const* s = pool.SoundsLike(i)) entry += s;
        entry += "/";
        for (unsigned char c : PhonesOf(pool, i))
            entry += std::to_string(c) + ".";
        out.push_back(entry);
    }
    std::sort(out.begin(), out.end());
    return out;
}

bool Exists(std::string const& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Writes the given bytes to a file in its own directory and loads it into a pool, leaving the
// outcome in result for the test to check. Mode 0 gives a read-only pool, mode 1 one that can be
// changed. The member order matters: dir comes first because path is built from it, and it is
// destroyed after the pool that uses the file.
struct FilePool {
    explicit FilePool(std::string const& bytes, int mode = 1, std::string lang = "En_USR")
        : pool(kPhones), path(dir.file("user.ppl"))
    {
        kado_test::write_file(path, bytes);
        std::strcpy(language, lang.c_str());
        result = pool.Load(path.c_str(), mode, language, sizeof language);
    }
    kado_test::TempDir dir;
    Kado::BsfPool pool;
    std::string path;
    // Goes in as the language the caller wants and comes back as the one Load found, so tests read
    // it after the load. A language passed to the constructor must fit in 63 characters plus the
    // terminator.
    char language[64] = {};
    int result;
};

TEST(BsfPoolTest, Loads)
{
    kado_test::LogCapture log("ERROR");
    PoolFileOptions v1;
    v1.version = 1;
    PoolFileOptions headerless;
    headerless.header = false;
    PoolFileOptions cut = v1;
    cut.cut_last = true;
    struct Case {
        char const* name;
        std::string bytes;
        std::string language;
        int result;
        std::string languageAfter;
    } const cases[] = {
        {"version 1 with header", kado_tools::PoolFileBytes(List(), v1), "En_USR", 0, "En_USR"},
        {"empty caller language takes the header's", kado_tools::PoolFileBytes(List(), v1), "", 0,
         "En_USR"},
        {"headerless", kado_tools::PoolFileBytes(List(), headerless), "En_USR", 0, "En_USR"},
        {"headerless, other alphabet", kado_tools::PoolFileBytes(List(), headerless), "En_USQ", -6,
         "En_USR"},
        {"other language tag", kado_tools::PoolFileBytes(List(), v1), "De_DER", -5, "En_USR"},
        {"last record cut", kado_tools::PoolFileBytes(List(), cut), "En_USR", -4, "En_USR"},
        {"header without end", std::string("\0001.En_USR", 9), "En_USR", -4, "En_USR"},
        {"illegal phone", kado_tools::PoolFileBytes({{"x", "", {kPhones}}}, v1), "En_USR", -4,
         "En_USR"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        FilePool f(c.bytes, 0, c.language);
        EXPECT_EQ(f.result, c.result);
        // The buffer is checked for failed loads too: with "De_DER" the result is -5, yet the
        // buffer comes back holding the file's "En_USR".
        EXPECT_EQ(std::string(f.language), c.languageAfter);
        if (c.result == 0) {
            EXPECT_EQ(f.pool.kindM, 0);
            EXPECT_EQ(f.pool.countM, 5);
            char lang[16] = "En_USR";
            // A pool object takes one successful load. The second gives -2 and must leave the five
            // baseforms already there untouched.
            EXPECT_EQ(f.pool.Load(f.path.c_str(), 0, lang, sizeof lang), -2);
            EXPECT_EQ(f.pool.countM, 5);
        }
    }

    FilePool v1Pool(kado_tools::PoolFileBytes(List(), v1), 0);
    ASSERT_EQ(v1Pool.result, 0);
    EXPECT_EQ(v1Pool.pool.versionM, 1);
    Word_ListIterator it;
    // A call with a spelling starts a search, and later calls with null continue it through the
    // same iterator until -1. The last argument 1 asks for the identical spelling, 0 ignores case.
    int i = v1Pool.pool.Find(it, "dog", 1);
    ASSERT_GE(i, 0);
    EXPECT_STREQ(v1Pool.pool.SoundsLike(i), "dawg");
    EXPECT_EQ(PhonesOf(v1Pool.pool, i), (std::vector<unsigned char>{8, 9}));

    // The temporary pool: no file; a second load of the package form -2.
    Kado::BsfPool temp(kPhones);
    char lang[16] = "";
    // The refused load does not use up the object: the next call, in mode 1, succeeds on the same
    // pool.
    EXPECT_EQ(temp.Load("", 0, lang, sizeof lang), -3);
    EXPECT_EQ(temp.Load("", 1, lang, sizeof lang), 0);
    EXPECT_EQ(temp.kindM, 7);
    EXPECT_STREQ(temp.fileNameM, "temp.ppl");
    unsigned char const phones[] = {1, 2};
    EXPECT_EQ(temp.Add("word", "", phones, 2, 2), 1);
    // The pool carries a file name but must write nothing, even after an Add. Both names are
    // relative, so a file of that name left in the working directory would fail these checks.
    EXPECT_FALSE(Exists("temp.ppl"));
    EXPECT_FALSE(Exists("temp.pp$"));
    kado_tools::PoolPackage package;
    package.load(List());
    EXPECT_EQ(temp.Load(package.params, lang, sizeof lang), -2);

    // A language text that does not fit the caller's buffer.
    PoolFileOptions longLanguage = v1;
    // With its terminator this text needs 22 bytes and the buffer below has 8. Load must fail with
    // -4 instead of cutting the text short.
    longLanguage.language = "En_USLongAlphabetName";
    kado_test::TempDir dir;
    kado_test::write_file(dir.file("a.ppl"), kado_tools::PoolFileBytes(List(), longLanguage));
    Kado::BsfPool small(kPhones);
    char tiny[8] = "";
    EXPECT_EQ(small.Load(dir.file("a.ppl").c_str(), 0, tiny, sizeof tiny), -4);
}

TEST(BsfPoolTest, FlushRewritesAndReloadsEqual)
{
    kado_test::LogCapture log("ERROR");
    PoolFileOptions v1;
    v1.version = 1;
    FilePool f(kado_tools::PoolFileBytes(List(), v1));
    ASSERT_EQ(f.result, 0);
    EXPECT_EQ(f.pool.kindM, 3);
    // The temporary name is the pool's name with its last character replaced, so "user.ppl" gives
    // "user.pp$".
    EXPECT_STREQ(f.pool.tempFileNameM, (f.path.substr(0, f.path.size() - 1) + "$").c_str());
    // Taken before the flush, so the comparison at the end is between what was in memory and what
    // a fresh pool reads back from the rewritten file.
    std::vector<std::string> const before = Contents(f.pool);
    ASSERT_EQ(f.pool.Flush(-1), 0);
    EXPECT_FALSE(Exists(f.pool.tempFileNameM));
    std::string const bytes = kado_test::read_file(f.path);
    // The octal escape ends after three digits, so the literal is a zero byte followed by
    // "1.En_USR". The explicit length 9 keeps the string from stopping at that zero byte, and also
    // leaves the closing zero out of the comparison.
    EXPECT_EQ(bytes.substr(0, 9), std::string("\0001.En_USR\0", 9));

    FilePool again(bytes, 0);
    ASSERT_EQ(again.result, 0);
    EXPECT_EQ(again.pool.versionM, 1);
    EXPECT_EQ(Contents(again.pool), before);

    // The temporary name of a name ending in '$'.
    kado_test::TempDir dir;
    Kado::BsfPool dollar(kPhones);
    char lang[16] = "En_USR";
    // Nothing has written this file, and a mode 1 load still returns 0. Replacing the last
    // character with '$' would give the pool's own name here, so '#' has to be used instead.
    ASSERT_EQ(dollar.Load(dir.file("p.pp$").c_str(), 1, lang, sizeof lang), 0);
    EXPECT_EQ(std::string(dollar.tempFileNameM), dir.file("p.pp#"));
}

TEST(BsfPoolTest, AddAndDelete)
{
    kado_test::LogCapture log("ERROR");
    unsigned char const a[] = {1, 2}, b[] = {3}, c[] = {4, 5, 6};

    // Read-only pools refuse.
    FilePool readOnly(kado_tools::PoolFileBytes(List(), {}), 0);
    EXPECT_EQ(readOnly.pool.Add("x", "", a, 2, 2), -9);
    kado_tools::PoolPackage package;
    package.load(List());
    Kado::BsfPool packagePool(kPhones);
    char lang[16] = "En_USR";
    ASSERT_EQ(packagePool.Load(package.params, lang, sizeof lang), 0);
    EXPECT_EQ(packagePool.Add("x", "", a, 2, 2), -9);

    // Mode 2: identical strings ignored; a third drops the first, the second
    // moves into its entry.
    FilePool f("", 1);
    ASSERT_EQ(f.result, 0);
    // The last two arguments are the mode and the number of phones. Add returns 1 when it stored
    // the baseform and 0 when an identical one was already there.
    EXPECT_EQ(f.pool.Add("word", "", a, 2, 2), 1);
    int const first = 0;
    EXPECT_EQ(f.pool.Add("word", "", a, 2, 2), 0);
    EXPECT_EQ(f.pool.Add("word", "", b, 2, 1), 1);
    EXPECT_EQ(f.pool.Add("word", "", b, 2, 1), 0);
    EXPECT_EQ(f.pool.countM, 2);
    // Entry 0 holds {1, 2} and entry 1 holds {3}. The new baseform pushes out {1, 2}, {3} moves to
    // entry 0 and {4, 5, 6} takes entry 1, so the count stays 2.
    EXPECT_EQ(f.pool.Add("word", "", c, 2, 3), 1);
    EXPECT_EQ(f.pool.countM, 2);
    EXPECT_EQ(PhonesOf(f.pool, first), (std::vector<unsigned char>{3}));
    EXPECT_EQ(PhonesOf(f.pool, 1), (std::vector<unsigned char>{4, 5, 6}));
    Word_ListIterator it;
    EXPECT_EQ(f.pool.Find(it, "word", 1), 0);
    EXPECT_EQ(f.pool.Find(it, nullptr, 1), 1);
    EXPECT_EQ(f.pool.Find(it, nullptr, 1), -1);

    // Appends go to the file as records; a reload agrees.
    FilePool reread(kado_test::read_file(f.path), 0);
    // The file was read while the first pool was still open and without a Flush, so each Add must
    // have reached the disk by the time it returned.
    ASSERT_EQ(reread.result, 0);
    EXPECT_EQ(Contents(reread.pool), Contents(f.pool));

    // Mode 1 replaces every baseform of the spelling, in its first entry.
    EXPECT_EQ(f.pool.Add("word", "", a, 1, 2), 1);
    EXPECT_EQ(f.pool.countM, 1);
    EXPECT_EQ(PhonesOf(f.pool, 0), (std::vector<unsigned char>{1, 2}));
    // Entry 1 became a hole when the two baseforms were replaced by one. A hole answers null for
    // both phones and spelling.
    EXPECT_EQ(f.pool.Phones(1), nullptr);
    EXPECT_EQ(f.pool.Spelling(1), nullptr);
    // A hole first: result 2 after a delete of all.
    EXPECT_EQ(f.pool.Delete("word", nullptr, 1), 1);
    EXPECT_EQ(f.pool.Add("word", "", c, 2, 3), 2);

    // A sounds-like spelling turns the pool to version 1 and rewrites it.
    EXPECT_EQ(f.pool.versionM, 0);
    // Mode 99 is high enough that none of the "read" baseforms below is dropped to make room for
    // another.
    EXPECT_EQ(f.pool.Add("read", "reed", a, 99, 2), 1);
    EXPECT_EQ(f.pool.versionM, 1);
    // The rewrite is finished inside Add, not left pending, so the file can be read right away
    // with its new header.
    EXPECT_EQ(f.pool.rewriteM, 0);
    EXPECT_EQ(kado_test::read_file(f.path).substr(0, 9), std::string("\0001.En_USR\0", 9));
    EXPECT_EQ(f.pool.Add("read", "red", b, 99, 1), 1);
    EXPECT_EQ(f.pool.Add("read", "reed", c, 99, 3), 1);
    EXPECT_EQ(f.pool.Add("READ", "", c, 99, 3), 1);

    // Delete with a sounds-like spelling: only those, the rest compacted.
    EXPECT_EQ(f.pool.Delete("read", "reed", 1), 2);
    int r = f.pool.Find(it, "read", 1);
    ASSERT_GE(r, 0);
    EXPECT_STREQ(f.pool.SoundsLike(r), "red");
    EXPECT_EQ(f.pool.Find(it, nullptr, 1), -1);
    // Without: every baseform of the identical spelling, case variants kept.
    EXPECT_EQ(f.pool.Delete("read", nullptr, 1), 1);
    EXPECT_EQ(f.pool.Find(it, "read", 1), -1);
    // "READ" is still there. The search for the identical spelling above misses it, the one
    // ignoring case finds it.
    EXPECT_GE(f.pool.Find(it, "read", 0), 0);
    FilePool last(kado_test::read_file(f.path), 0);
    ASSERT_EQ(last.result, 0);
    EXPECT_EQ(Contents(last.pool), Contents(f.pool));

    // Emptying the temporary pool.
    Kado::BsfPool temp(kPhones);
    char none[16] = "";
    ASSERT_EQ(temp.Load("", 1, none, sizeof none), 0);
    temp.Add("a b", "", a, 5, 2);
    // A null spelling clears the whole pool and returns 0, not the number removed.
    EXPECT_EQ(temp.Delete(nullptr, nullptr, 0), 0);
    EXPECT_EQ(temp.countM, 0);
    EXPECT_EQ(temp.Find(it, "a b", 0), -1);
    // The result is 1, not the 2 seen above after "word" was deleted by name: emptying the pool
    // leaves no hole to fill.
    EXPECT_EQ(temp.Add("a b", "", a, 5, 2), 1);
}

// A mode above 2 keeps that many baseforms: the one beyond drops the first
// in search order, the others move up in their order and the new one takes
// the last entry; the file agrees after every change.  A spelling that
// holds more than the mode (added with a larger one) loses one baseform.
TEST(BsfPoolTest, AModeKeepsThatManyBaseformsOfASpelling)
{
    kado_test::LogCapture log("ERROR");
    unsigned char const a[] = {1}, b[] = {2}, c[] = {3}, d[] = {4}, e[] = {5};
    FilePool f("", 1);
    ASSERT_EQ(f.result, 0);
    // Collects the phones in search order. The tests here depend on that order, which Contents
    // would hide by sorting.
    auto phones = [&f]() {
        std::vector<std::vector<unsigned char>> out;
        Word_ListIterator it;
        for (int i = f.pool.Find(it, "word", 1); i >= 0; i = f.pool.Find(it, nullptr, 1))
            out.push_back(PhonesOf(f.pool, i));
        return out;
    };
    // Loads the file's present bytes into a second, read-only pool and compares contents. Since
    // Contents sorts, this proves the same baseforms are on disk, not their order.
    auto reloaded = [&f]() {
        FilePool again(kado_test::read_file(f.path), 0);
        return again.result == 0 && Contents(again.pool) == Contents(f.pool);
    };
    using Phones = std::vector<std::vector<unsigned char>>;
    for (unsigned char const* p : {a, b, c})
        EXPECT_EQ(f.pool.Add("word", "", p, 3, 1), 1);
    EXPECT_EQ(phones(), (Phones{{1}, {2}, {3}}));
    EXPECT_EQ(f.pool.Add("word", "", c, 3, 1), 0) << "the last one, identical";
    // The new baseform is compared with all those kept, not just the latest, and a match leaves
    // the order alone.
    EXPECT_EQ(f.pool.Add("word", "", a, 3, 1), 0) << "the first one, identical";
    EXPECT_EQ(f.pool.Add("word", "", d, 3, 1), 1);
    EXPECT_EQ(phones(), (Phones{{2}, {3}, {4}}));
    EXPECT_EQ(f.pool.countM, 3);
    EXPECT_TRUE(reloaded());

    // {1} was dropped by the Add before, so it counts as new. Mode 99 drops nothing, which leaves
    // {2}, {3}, {4}, {1}.
    EXPECT_EQ(f.pool.Add("word", "", a, 99, 1), 1);
    EXPECT_EQ(f.pool.countM, 4);
    // Four are held and the mode is 2, but just the first, {2}, is dropped for {5}. The count
    // stays 4 and is not cut down to the mode.
    EXPECT_EQ(f.pool.Add("word", "", e, 2, 1), 1);
    EXPECT_EQ(phones(), (Phones{{3}, {4}, {1}, {5}}));
    EXPECT_EQ(f.pool.countM, 4);
    EXPECT_TRUE(reloaded());
}

TEST(BsfPoolTest, Limits)
{
    kado_test::LogCapture log("INFO");
    Kado::BsfPool pool(kPhones);
    char lang[16] = "";
    ASSERT_EQ(pool.Load("", 1, lang, sizeof lang), 0);
    unsigned char const phones[] = {1, 2, 3};
    // Insert takes the index first and the phone count before the phones, the reverse of Add. The
    // limit applies to the index, so 1048575 is the last one accepted, and 1048576 is refused
    // although the pool holds a single baseform.
    EXPECT_EQ(pool.Insert(1048575, "last", 3, phones), 0);
    EXPECT_EQ(pool.Phones(1048575)[0], 3);
    EXPECT_EQ(pool.Insert(1048576, "over", 3, phones), -1);
    EXPECT_TRUE(log.contains(
        "BsfPool::Insert: [DRQAE0011W] Exceeded limit of 1048576 baseforms in a pool."));

    // One illegal phone in the middle refuses the whole baseform: entry 5 stays empty and does not
    // keep the legal part.
    unsigned char const illegal[] = {1, kPhones, 2};
    EXPECT_EQ(pool.Insert(5, "bad", 3, illegal), -1);
    EXPECT_EQ(pool.Phones(5), nullptr);
    EXPECT_TRUE(
        log.contains("BsfPool::Insert: [DRQAE0020W] Baseform for 'bad' has an illegal phone 0X28"));

    // The length is kept in one byte, so 255 phones are the most a baseform can have. Both Insert
    // and Add must refuse 256, which would wrap to 0 in that byte.
    std::vector<unsigned char> longest(255, 1), tooLong(256, 1);
    EXPECT_EQ(pool.Insert(6, "long", 255, longest.data()), 0);
    // With a null destination Copy just returns the number of phones.
    EXPECT_EQ(pool.Copy(6, nullptr), 255);
    EXPECT_EQ(pool.Insert(7, "longer", 256, tooLong.data()), -1);
    EXPECT_EQ(pool.Phones(7), nullptr);
    EXPECT_EQ(pool.Add("longer", "", tooLong.data(), 2, 256), -1);
}

TEST(BsfPoolTest, PackagePools)
{
    kado_test::LogCapture log("ERROR");
    struct Case {
        char const* name;
        PoolPackageOptions options;
        // Damages the packed objects in place before they are loaded. Null for cases that load
        // them as packed.
        std::function<void(std::vector<kado_tools::PackedObject>&)> spoil;
        std::string language;
        int result;
    };
    PoolPackageOptions plain;
    PoolPackageOptions old;
    old.old_format = true;
    PoolPackageOptions bare;
    bare.from_package = true;
    bare.old_format = true;
    PoolPackageOptions otherCodepage;
    otherCodepage.codepage = 437;
    // The explicit reference return type matters: without it the lambda would return a copy and
    // the spoilers would change nothing. An unknown name throws, so a misspelt one cannot pass as
    // an undamaged package.
    auto object = [](std::vector<kado_tools::PackedObject>& v, char const* name) -> std::string& {
        for (auto& o : v)
            if (o.name == name) return o.bytes;
        throw std::runtime_error("no object");
    };
    Case const cases[] = {
        {"packed", plain, nullptr, "En_USR", 0},
        {"old format", old, nullptr, "En_USR", 0},
        {"from package", bare, nullptr, "", 0},
        {"other alphabet", plain, nullptr, "En_USQ", -6},
        {"other code page", otherCodepage, nullptr, "En_USR", -4},
        {"offset past the baseforms", plain,
         [&](std::vector<kado_tools::PackedObject>& v) {
             // The object starts with a 32-bit count, so byte 4 is where the first offset begins
             // and byte 8 the second. 1000 lies far beyond the few bytes of packed baseforms.
             std::string& o = object(v, "Offsets");
             int32_t big = 1000;
             std::memcpy(&o[4], &big, 4);
         },
         "En_USR", -4},
        {"negative offset", plain,
         [&](std::vector<kado_tools::PackedObject>& v) {
             std::string& o = object(v, "Offsets");
             int32_t neg = -1;
             std::memcpy(&o[8], &neg, 4);
         },
         "En_USR", -4},
        {"length byte past the end", plain,
         [&](std::vector<kado_tools::PackedObject>& v) {
             std::string& b = object(v, "Baseforms");
             b.back() = 0;
             // The last three bytes are the length 2 and the two phones of "dog". A length of 9
             // claims nine phones where two bytes are left.
             b[b.size() - 3] = 9;  // the last baseform "dog": 2 phones, now 9
         },
         "En_USR", -4},
        {"offsets and spellings differ", plain,
         [&](std::vector<kado_tools::PackedObject>& v) {
             std::string& o = object(v, "Offsets");
             // Count and size are changed together, 4 offsets in 4 + 16 bytes, so the object is
             // consistent in itself. What remains wrong is that there are still five spellings.
             int32_t four = 4;
             std::memcpy(&o[0], &four, 4);
             o.resize(4 + 16);
         },
         "En_USR", -4},
        {"packed size wrong", plain,
         [&](std::vector<kado_tools::PackedObject>& v) { object(v, "Baseforms").push_back('x'); },
         "En_USR", -4},
        {"no spellings", plain,
         [&](std::vector<kado_tools::PackedObject>& v) { v.erase(v.begin()); }, "En_USR", -4},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // Packed afresh for each case, so the damage done by one spoiler does not reach the next.
        std::vector<kado_tools::PackedObject> objects = kado_tools::PackPool(List(), c.options);
        if (c.spoil) c.spoil(objects);
        kado_tools::PoolPackage package;
        package.load(objects, c.options);
        Kado::BsfPool pool(kPhones);
        char lang[16];
        std::strcpy(lang, c.language.c_str());
        EXPECT_EQ(pool.Load(package.params, lang, sizeof lang), c.result);
        // As with files, a refusal for another alphabet still puts the language found into the
        // caller's buffer.
        if (c.result == -6) {
            EXPECT_STREQ(lang, "En_USR");
        }
        if (c.result != 0) continue;
        EXPECT_EQ(pool.countM, 5);
        EXPECT_EQ(PhonesOf(pool, 2), (std::vector<unsigned char>{4, 5, 6}));
        EXPECT_EQ(pool.Copy(4, nullptr), 2);
        // Such a pool has its count and phones but no spellings to search, and its language comes
        // back with question marks. The checks below need spellings, so the case ends here.
        if (c.options.from_package) {
            Word_ListIterator it;
            EXPECT_EQ(pool.Find(it, "cat", 0), -1);
            EXPECT_STREQ(lang, "??_??R");
            continue;
        }
        EXPECT_EQ(Contents(pool).size(), 5u);
        Word_ListIterator it;
        EXPECT_EQ(pool.Find(it, "cat", 1), 2);
        EXPECT_EQ(pool.Find(it, nullptr, 1), -1);
        // Ignoring case, both "cat" and "Cat" match, so the test accepts either index.
        EXPECT_EQ(pool.Find(it, "CAT", 0) >= 0, true);
        EXPECT_STREQ(pool.SoundsLike(4), "dawg");
        // The empty sounds-like spelling in List comes back as null, not as an empty string.
        EXPECT_EQ(pool.SoundsLike(2), nullptr);
        EXPECT_STREQ(pool.Spelling(3), "Cat");
    }
}

}  // namespace
