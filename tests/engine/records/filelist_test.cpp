// The integer lists and the directory listing by kind and extension.
#include "filelist.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "test_util.h"

namespace {

std::set<std::string> listAll(FileList& list)
{
    std::set<std::string> out;
    char* name = nullptr;
    while (list.Next(name) == 0)
        out.insert(name);
    EXPECT_EQ(name, nullptr);
    return out;
}

class FileListTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* file : {"a.eid", ".hidden.eid", "eid", "b.tid", "x.ppl", "y.pbl", "z.pl"})
            kado_test::write_file(dir_.file(file), "x");
        ASSERT_EQ(mkdir(dir_.file("c.eid").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(dir_.file(".hidden").c_str(), 0755), 0);
    }
    kado_test::TempDir dir_;
};

TEST_F(FileListTest, ListsByKindAndExtension)
{
    const std::string& d = dir_.path();
    struct Case {
        int kind;
        const char* extension;
        std::set<std::string> expected;
    };
    const Case cases[] = {
        {FILELIST_NAMES, "eid", {"a.eid"}},
        {FILELIST_FULL_PATHS, "eid", {d + "/a.eid"}},
        {FILELIST_DIRECTORIES, "*", {"c.eid"}},
        {FILELIST_DIRECTORIES, "eid", {"c.eid"}},
        {FILELIST_NAMES, "*", {"a.eid", "eid", "b.tid", "x.ppl", "y.pbl", "z.pl"}},
        // "?" stands for one character; the name must be longer than the
        // pattern, so ".pl" is not matched by ".p?l".
        {FILELIST_NAMES, "p?l", {"x.ppl", "y.pbl"}},
        {FILELIST_NAMES, "none", {}},
    };
    for (const Case& c : cases) {
        // One object per listing kind, as the kinds stay with the object.
        FileList list("test");
        ASSERT_EQ(list.Open(d.c_str(), c.kind, c.extension), 0);
        EXPECT_EQ(listAll(list), c.expected) << c.kind << " " << c.extension;
    }
}

TEST_F(FileListTest, OpenRefusesWhatIsNotADirectory)
{
    FileList list;
    EXPECT_EQ(list.Open(dir_.file("a.eid").c_str(), FILELIST_NAMES, "*"), -1);
    EXPECT_EQ(list.Open(dir_.file("missing").c_str(), FILELIST_NAMES, "*"), -1);
    char* name = reinterpret_cast<char*>(&list);
    EXPECT_EQ(list.Next(name), -1);
    EXPECT_EQ(name, nullptr);
    // The object serves again after a refusal, and after its end.
    ASSERT_EQ(list.Open(dir_.path().c_str(), FILELIST_NAMES, "tid"), 0);
    EXPECT_EQ(listAll(list), std::set<std::string>{"b.tid"});
    EXPECT_EQ(list.Next(name), -1);
    EXPECT_EQ(list.Close(), 0);
    EXPECT_EQ(list.Next(name), -1);
}

TEST_F(FileListTest, NamesAreEntriesNeverPaths)
{
    // Links are listed as what they lead to; a dangling one and anything
    // that is neither a file nor a directory are not listed.
    ASSERT_EQ(symlink("a.eid", dir_.file("l.eid").c_str()), 0);
    ASSERT_EQ(symlink("missing", dir_.file("m.eid").c_str()), 0);
    ASSERT_EQ(mkfifo(dir_.file("f.eid").c_str(), 0644), 0);
    FileList list;
    ASSERT_EQ(list.Open(dir_.path().c_str(), FILELIST_NAMES, "eid"), 0);
    EXPECT_EQ(listAll(list), (std::set<std::string>{"a.eid", "l.eid"}));

    // A full path that would not fit the name buffer is skipped, never cut.
    std::string deep = dir_.path();
    while (deep.size() + 201 <= 3900) {
        deep += "/" + std::string(200, 'd');
        ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
    }
    deep += "/" + std::string(3950 - deep.size() - 1, 'e');
    ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
    ASSERT_EQ(deep.size(), 3950u);
    kado_test::write_file(deep + "/short.eid", "x");
    // 3950 + 1 + 250 characters: longer than a path may be, made within the
    // directory.
    int folder = open(deep.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(folder, 0);
    std::string longName = std::string(246, 'n') + ".eid";
    int file = openat(folder, longName.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(file, 0);
    close(file);
    FileList full;
    ASSERT_EQ(full.Open(deep.c_str(), FILELIST_FULL_PATHS, "eid"), 0);
    EXPECT_EQ(listAll(full), std::set<std::string>{deep + "/short.eid"});
    FileList bare;
    ASSERT_EQ(bare.Open(deep.c_str(), FILELIST_NAMES, "eid"), 0);
    EXPECT_EQ(listAll(bare).size(), 2u);
    // The temporary folder's removal works by paths.
    unlinkat(folder, longName.c_str(), 0);
    close(folder);
}

TEST(EntryNameTest, OnlyNamesOfOneEntryPass)
{
    for (const char* name : {"enu", "En_US", "a.b", "..a", "..."})
        EXPECT_TRUE(isEntryName(name)) << name;
    for (const char* name :
         {"", ".", "..", "a/b", "../x", "/", "a\\b", static_cast<const char*>(nullptr)})
        EXPECT_FALSE(isEntryName(name)) << (name ? name : "null");
}

TEST(IntegerListTest, GrowthEmptyListsAndIndexes)
{
    LongLst longs;
    EXPECT_EQ(longs.Add(1), -1);  // never initialised
    EXPECT_EQ(longs.Member(0), 0);
    ASSERT_EQ(longs.Initialize(2), 0);
    const int values[] = {5, -3, 9, 0, 2};
    const int capacities[] = {2, 2, 4, 4, 8};
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(longs.Add(values[i]), 0);
        EXPECT_EQ(longs.Capacity(), capacities[i]) << i;
    }
    EXPECT_EQ(longs.Size(), 5);
    longs.Sort();
    const int sorted[] = {-3, 0, 2, 5, 9};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(longs.Member(i), sorted[i]);
    // Indexes outside the list give the empty value.
    EXPECT_EQ(longs.Member(5), 0);
    EXPECT_EQ(longs.Member(-1), 0);
    EXPECT_EQ(longs.Clear(), 0);
    EXPECT_EQ(longs.List(), nullptr);
    EXPECT_EQ(longs.Capacity(), 8);

    ShortLst shorts;
    EXPECT_EQ(shorts.Member(0), -1);
    EXPECT_EQ(shorts.List(), nullptr);
    EXPECT_EQ(shorts.Add(1), -1);
    ASSERT_EQ(shorts.Initialize(1), 0);
    ASSERT_EQ(shorts.Add(7), 0);
    ASSERT_EQ(shorts.Add(8), 0);
    EXPECT_EQ(shorts.Set(1, 80), 0);
    EXPECT_EQ(shorts.Set(2, 9), -1);
    EXPECT_EQ(shorts.Set(-1, 9), -1);
    EXPECT_EQ(shorts.Member(1), 80);
    EXPECT_EQ(shorts.Member(2), -1);
    ASSERT_NE(shorts.List(), nullptr);
    EXPECT_EQ(shorts.List()[0], 7);
    // A new Initialize empties the list.
    ASSERT_EQ(shorts.Initialize(4), 0);
    EXPECT_EQ(shorts.Size(), 0);
    EXPECT_EQ(shorts.Initialize(-1), -1);
    EXPECT_EQ(shorts.Add(1), -1);
}

}  // namespace
