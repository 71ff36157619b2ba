// Stanza files: parsing, lookups, changes and write-back.
#include "stanza.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../log_fixture.h"
#include "krypt.h"
#include "test_util.h"

namespace {

using kado_test::read_file;
using kado_test::TempDir;
using kado_test::write_file;

const int kRead = 0;
const int kUpdate = O_RDWR;

// The tree as "name:" lines for stanzas and "  tag=[value]" lines for tags
// (names of stanzas with distinct names).
std::string dump(Stanza& s)
{
    std::string out;
    for (int n = 0; n < s.Num_Stanzas(); ++n) {
        const char* name = s.Stanza_Name(n);
        out += std::string(name) + ":\n";
        for (int i = 0; s.Get(n, i) != nullptr; ++i) {
            const char* tag = s.Tag_Name(name, i);  // null for the empty name
            out += "  " + std::string(tag ? tag : "?") + "=[" + s.Get(n, i) + "]\n";
        }
    }
    return out;
}

std::string parsed(const std::string& text)
{
    Stanza s("test");
    EXPECT_EQ(s.open("buffer", (int)text.size(), text.data()), 0);
    return dump(s);
}

// The bytes of a literal, NUL bytes in it included.
template <size_t N>
std::string bytesOf(const char (&text)[N])
{
    return std::string(text, N - 1);
}

std::string scrambled(std::string text)
{
    krypt(KRYPT_STANZA_SEED);
    krypton(reinterpret_cast<unsigned char*>(&text[0]), (int)text.size());
    return text;
}

// Writes "A: x = 1" to the file rec of a new folder sub below dir and has s
// open it for update with x changed to 2.
void open_changed_record(const TempDir& dir, Stanza& s, std::string& sub, std::string& path)
{
    sub = dir.file("sub");
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    path = sub + "/rec";
    write_file(path, "A:\n\tx = 1\n");
    ASSERT_EQ(s.open(path.c_str(), kUpdate), 0);
    ASSERT_EQ(s.Set("A", "x", "2"), 0);
}

TEST(StanzaParseTest, LineKinds)
{
    struct Case {
        const char* name;
        std::string text;
        std::string tree;
    };
    const Case cases[] = {
        {"unindented line splits at its last colon", "a = b:c\n", "a = b:\n"},
        {"indented line splits at its first equals", "S:\n  a = b:c\n", "S:\n  a=[b:c]\n"},
        {"indented line without equals is a header", "S:\n  T: x\n", "S:\nT:\n"},
        {"indented colon before equals", "S:\n\tx: y = z\n", "S:\n  x: y=[z]\n"},
        {"unindented tag line", "S:\nName=a=b\n", "S:\n  Name=[a=b]\n"},
        {"empty value", "S:\nName =\n", "S:\n  Name=[]\n"},
        {"trailing blanks stay in the value", "S:\n\tName =  a  \n", "S:\n  Name=[a  ]\n"},
        {"blanks in names", "Train Pgm State :\n\tLast Run\t= 3\n",
         "Train Pgm State:\n  Last Run=[3]\n"},
        {"escaped names", "\\#S:\n\t\\\\t = 1\n\t\\#u = 2\n", "#S:\n  \\t=[1]\n  #u=[2]\n"},
        {"text after the colon is ignored", "S: rest\n", "S:\n"},
        {"empty names", ":\n\t= v\nS:\n\t= w\n", ":\n  ?=[v]\nS:\n  =[w]\n"},
        {"hash inside a value", "S:\n\tt = a # b\n", "S:\n  t=[a # b]\n"},
        {"tag line before the first header", "t = v\nS:\n", "S:\n"},
        {"comments and blank lines", "# c\n\n  # d\nS:\n#x = 1\n\tt = 1\n", "S:\n  t=[1]\n"},
        {"invalid lines are skipped", "S:\nnothing here\n\tt = 1\n", "S:\n  t=[1]\n"},
        {"no final line feed", "S:\n\tt = 1", "S:\n  t=[1]\n"},
        {"header at the very end", "S:\n\tt = 1\nT:", "S:\n  t=[1]\nT:\n"},
        {"empty value at the very end", "S:\n\tt =", "S:\n  t=[]\n"},
        {"name without equals at the very end", "S:\n\tt = 1\n\tu", "S:\n  t=[1]\n"},
        {"one-byte value at the very end", "S:\n\tt=1", "S:\n  t=[1]\n"},
        {"last byte Ctrl-Z", "S:\n\tt = 1\x1A", "S:\n  t=[1]\n"},
        {"premature Ctrl-Z line", "S:\n\x1A junk\n\tt = 1\n", "S:\n  t=[1]\n"},
        {"CR LF", "# c\r\nS:\r\n\tt = 1\r\n\r\n\tu = 2\r\n", "S:\n  t=[1]\n  u=[2]\n"},
        {"CR", "# c\rS:\r\tt = 1\r\r\tu = 2\r", "S:\n  t=[1]\n  u=[2]\n"},
        {"empty text", "", ""},
        {"only comments", "# a\n# b", ""},
        {"embedded NUL", std::string("S:\n\tt = a\0b\n\tu = 2\n", 19), "S:\n  t=[a]\n  u=[2]\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parsed(c.text), c.tree);
    }
}

TEST(StanzaParseTest, BufferIsCopiedReadOnlyAndNeverUnscrambled)
{
    std::string text = "S:\n\tt = 1\nJunk:";
    Stanza s("test");
    ASSERT_EQ(s.open("name", 9, text.data()), 0);  // only "S:\n\tt = 1"
    text.assign(text.size(), 'x');
    EXPECT_EQ(dump(s), "S:\n  t=[1]\n");
    EXPECT_EQ(s.Set("S", "t", "2"), -3);
    EXPECT_EQ(s.Delete_Stanza("S"), -3);
    EXPECT_EQ(s.Delete_Tag("S", "t"), -3);

    std::string stored = scrambled("S:\n\tt = 1\n");
    ASSERT_EQ(s.open(nullptr, (int)stored.size(), stored.data()), 0);
    EXPECT_EQ(s.Get("S", "t"), nullptr);

    ASSERT_EQ(s.open("empty", 0, ""), 0);
    EXPECT_EQ(s.Num_Stanzas(), 0);
    EXPECT_EQ(s.close(), 0);
}

TEST(StanzaLookupTest, NamesAndPositions)
{
    const std::string text =
        "A:\n\tx = 1\n\ty = 2\n\tx = 3\n"
        "Empty:\n"
        "A:\n\tx = 4\n\tz = 5\n";
    Stanza s("test");
    ASSERT_EQ(s.open("b", (int)text.size(), text.data()), 0);

    // The first stanza and the first tag of a name.
    EXPECT_STREQ(s.Get("A", "x"), "1");
    EXPECT_EQ(s.Get("A", "z"), nullptr);
    EXPECT_EQ(s.Num_Stanzas(), 3);
    EXPECT_STREQ(s.Stanza_Name(2), "A");
    EXPECT_STREQ(s.Get(2, "x"), "4");
    EXPECT_STREQ(s.Get(2, 1), "5");
    EXPECT_EQ(s.Num_Tags("A"), 3);
    EXPECT_EQ(s.Num_Tags("Empty"), 0);
    EXPECT_EQ(s.Num_Tags("Missing"), -1);
    EXPECT_EQ(s.Num_Tags(""), -1);
    EXPECT_EQ(s.Num_Tags(nullptr), -1);

    // Positions: negative counts as 0, past the end gives null.
    EXPECT_STREQ(s.Stanza_Name(-1), "A");
    EXPECT_EQ(s.Stanza_Name(3), nullptr);
    EXPECT_STREQ(s.Get("A", -1), "1");
    EXPECT_STREQ(s.Get("A", 2), "3");
    EXPECT_EQ(s.Get("A", 3), nullptr);
    EXPECT_STREQ(s.Tag_Name("A", 1), "y");
    EXPECT_EQ(s.Tag_Name("A", 3), nullptr);
    EXPECT_EQ(s.Tag_Name("Missing", 0), nullptr);
    EXPECT_STREQ(s.Get(-1, -1), "1");
    EXPECT_EQ(s.Get(1, 0), nullptr);
    EXPECT_EQ(s.Get(3, 0), nullptr);
    EXPECT_EQ(s.Get(3, "x"), nullptr);

    // Missing, null and empty names.
    EXPECT_EQ(s.Get("Missing", "x"), nullptr);
    EXPECT_EQ(s.Get(nullptr, "x"), nullptr);
    EXPECT_EQ(s.Get("A", (const char*)nullptr), nullptr);
    EXPECT_EQ(s.Get("", "x"), nullptr);
    EXPECT_EQ(s.Get("A", ""), nullptr);
    EXPECT_EQ(s.Get((const char*)nullptr, 0), nullptr);
    EXPECT_EQ(s.Get(0, (const char*)nullptr), nullptr);

    // Lookups are case-sensitive.
    EXPECT_EQ(s.Get("a", "x"), nullptr);

    s.close();
    EXPECT_EQ(s.Num_Stanzas(), 0);
    EXPECT_EQ(s.Get("A", "x"), nullptr);
    EXPECT_EQ(s.Set("A", "x", "1"), -3);  // closed
}

class StanzaFileTest : public ::testing::Test {
protected:
    std::string file(const char* name = "rec.usr") { return dir_.file(name); }
    bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }
    TempDir dir_;
};

TEST_F(StanzaFileTest, WriteLineWritesItsTextsAndALineFeed)
{
    Stanza s("test");
    FILE* out = std::fopen(file("line.txt").c_str(), "wb");
    ASSERT_NE(out, nullptr);
    s.writeLine(out, 3, "Tag", " = ", "value");
    s.writeLine(out, 0);
    std::fclose(out);
    EXPECT_EQ(read_file(file("line.txt")), "Tag = value\n\n");
}

// A record is a regular file of at most kMostFileBytes: a pipe (plain or
// through a link) is refused at once, without waiting for a writer, and so
// are a folder and a file larger than that; none is changed.
TEST_F(StanzaFileTest, OnlyRegularFilesWithinTheLimitAreRead)
{
    alarm(60);  // a reader waiting for the pipe's writer ends the test
    const std::string pipe = file("pipe.usr");
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    const std::string link = file("link.usr");
    ASSERT_EQ(symlink(pipe.c_str(), link.c_str()), 0);
    const std::string folder = file("folder.usr");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    const std::string head = "A:\n\tx = 1\n";
    const std::string most = file("most.usr");
    write_file(most, head + std::string(Stanza::kMostFileBytes - head.size(), '\n'));
    const std::string over = file("over.usr");
    write_file(over, head + std::string(Stanza::kMostFileBytes - head.size() + 1, '\n'));
    for (int mode : {kRead, kUpdate}) {
        for (const std::string& path : {pipe, link, folder, over}) {
            SCOPED_TRACE(path);
            Stanza s("test");
            EXPECT_EQ(s.open(path.c_str(), mode), -1);
            EXPECT_EQ(s.close(), 0);
        }
        Stanza s("test");
        ASSERT_EQ(s.open(most.c_str(), mode), 0);
        EXPECT_STREQ(s.Get("A", "x"), "1");
    }
    struct stat status;
    EXPECT_TRUE(lstat(pipe.c_str(), &status) == 0 && S_ISFIFO(status.st_mode));
    EXPECT_EQ(read_file(over).size(), Stanza::kMostFileBytes + 1);
    alarm(0);
}

TEST_F(StanzaFileTest, ReadAndCloseDoesNotWrite)
{
    // A rewrite would drop the trailing comment and change the layout.
    const std::string text = "Info:\n  Version = 10.0\n# trailing\n";
    write_file(file(), text);
    for (int mode : {kRead, O_WRONLY, kUpdate, STANZA_MODE_TEMPFILE | O_RDWR, O_APPEND}) {
        Stanza s("test");
        ASSERT_EQ(s.open(file().c_str(), mode), 0);
        EXPECT_STREQ(s.Get("Info", "Version"), "10.0");
        EXPECT_EQ(s.close(), 0);
        EXPECT_EQ(read_file(file()), text);
        EXPECT_FALSE(exists(file() + "~"));
    }
}

TEST_F(StanzaFileTest, SetRewritesTheWholeFile)
{
    write_file(file(),
               "# head\n"
               "Info:   \n"
               "  Version = 10.0\r\n"
               "# about the name\n"
               "\n"
               "  Name=x:y\n"
               "\\#odd = 1\n"
               "# trailing comment\n");
    Stanza s("test");
    ASSERT_EQ(s.open(file().c_str(), kUpdate), 0);
    const char* old = s.Get("Info", "Version");
    ASSERT_EQ(s.Set("Info", "Version", "10.1"), 0);
    ASSERT_EQ(s.Set("Info", "New", "a = b: c"), 0);
    ASSERT_EQ(s.Set("More", "Tag", "v"), 0);
    EXPECT_STREQ(old, "10.0");  // replaced values stay readable until close
    EXPECT_STREQ(s.Get("Info", "Version"), "10.1");
    ASSERT_EQ(s.close(), 0);
    const std::string written =
        "# head\n"
        "Info:\n"
        "\tVersion\t= 10.1\n"
        "# about the name\n"
        "\n"
        "\tName\t= x:y\n"
        "\t\\#odd\t= 1\n"
        "\tNew\t= a = b: c\n"
        "\n"
        "More:\n"
        "\tTag\t= v\n"
        "# trailing comment\n";
    EXPECT_EQ(read_file(file()), written);
    EXPECT_FALSE(exists(file() + "~"));

    // The written form reads back to the same tree.
    ASSERT_EQ(s.open(file().c_str(), kRead), 0);
    EXPECT_EQ(
        dump(s),
        "Info:\n  Version=[10.1]\n  Name=[x:y]\n  #odd=[1]\n  New=[a = b: c]\nMore:\n  Tag=[v]\n");
}

TEST_F(StanzaFileTest, TagBeforeTheFirstHeaderIsKeptAsAComment)
{
    write_file(file(), "Version = 1\nInfo:\n\tA = 1\n");
    Stanza s("test");
    ASSERT_EQ(s.open(file().c_str(), O_WRONLY), 0);  // counts as O_RDWR
    EXPECT_EQ(s.Num_Stanzas(), 1);
    ASSERT_EQ(s.Set("Info", "B", "2"), 0);
    ASSERT_EQ(s.close(), 0);
    EXPECT_EQ(read_file(file()), "Version = 1\nInfo:\n\tA\t= 1\n\tB\t= 2\n");
}

// A file without a header keeps its lines before the stanza a change adds:
// written after it, a "name = value" line would become one of its tags.
TEST_F(StanzaFileTest, LinesOfAFileWithoutAHeaderStayBeforeTheStanzasAdded)
{
    write_file(file(), "Version = 1\n# note\nbad line\n");
    Stanza s("test");
    ASSERT_EQ(s.open(file().c_str(), kUpdate), 0);
    EXPECT_EQ(s.Num_Stanzas(), 0);
    ASSERT_EQ(s.Set("Info", "B", "2"), 0);
    ASSERT_EQ(s.close(), 0);
    EXPECT_EQ(read_file(file()), "Version = 1\n# note\nbad line\n\nInfo:\n\tB\t= 2\n");

    Stanza again("test");
    ASSERT_EQ(again.open(file().c_str(), kRead), 0);
    EXPECT_EQ(dump(again), "Info:\n  B=[2]\n");
}

// Names that a rewrite would change: blanks before a NUL byte in a name, a
// name beginning with a blank (written behind "\\"), read back the same
// after the file is written again.
TEST_F(StanzaFileTest, NamesReadBackTheSameAfterARewrite)
{
    struct Case {
        const char* what;
        std::string text;
        const char* tree;
    };
    const Case cases[] = {
        {"tag name with blanks before a NUL", bytesOf("A:\n\tt \0\0= 2\n"), "A:\n  t=[2]\n"},
        {"stanza name with blanks before a NUL", bytesOf("A \0x:\n\tt = 2\n"), "A:\n  t=[2]\n"},
        {"tag name with a NUL and text after it", bytesOf("A:\n\tt\0u = 2\n"), "A:\n  t=[2]\n"},
        {"tag name beginning with a blank", "A:\n\t\\ t = 2\n", "A:\n   t=[2]\n"},
        {"stanza name beginning with a tab", "\\\tA:\n\tt = 2\n", "\tA:\n  t=[2]\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(file(), c.text);
        {
            Stanza s("test");
            ASSERT_EQ(s.open(file().c_str(), kUpdate), 0);
            EXPECT_EQ(dump(s), c.tree);
            ASSERT_EQ(s.Set("Z", "z", "1"), 0);
            ASSERT_EQ(s.close(), 0);
        }
        Stanza again("test");
        ASSERT_EQ(again.open(file().c_str(), kRead), 0);
        EXPECT_EQ(dump(again), std::string(c.tree) + "Z:\n  z=[1]\n");
    }
}

TEST_F(StanzaFileTest, Deletions)
{
    write_file(file(), "A:\n# about x\n\tx = 1\n\ty = 2\n# about B\nB:\n\tz = 3\nC:\n\tw = 4\n");
    Stanza s("test");
    ASSERT_EQ(s.open(file().c_str(), kUpdate), 0);
    EXPECT_EQ(s.Set("A", "x", nullptr), 0);  // deletes with its comment
    EXPECT_EQ(s.Set("A", "missing", nullptr), 0);
    EXPECT_EQ(s.Delete_Stanza("B"), 0);
    EXPECT_EQ(s.Delete_Stanza("Missing"), 0);
    EXPECT_EQ(s.Delete_Stanza(""), 0);
    EXPECT_EQ(s.Delete_Tag("C", "w"), 0);
    EXPECT_EQ(s.Delete_Tag("C", ""), 0);
    EXPECT_EQ(s.Delete_Tag("Missing", "w"), 0);
    EXPECT_EQ(s.Delete_Stanza(nullptr), -4);
    EXPECT_EQ(s.Delete_Tag(nullptr, "w"), -4);
    EXPECT_EQ(s.Delete_Tag("C", nullptr), -4);
    const char* badNames[][2] = {
        {nullptr, "t"}, {"", "t"}, {"A", nullptr}, {"A", ""}, {nullptr, nullptr}};
    for (const auto& names : badNames) {
        EXPECT_EQ(s.Set(names[0], names[1], "v"), -4);
        EXPECT_EQ(s.Set(names[0], names[1], nullptr), -4);
    }
    EXPECT_EQ(s.Num_Tags("C"), 0);
    ASSERT_EQ(s.close(), 0);
    EXPECT_EQ(read_file(file()), "A:\n\ty\t= 2\nC:\n");
}

// A record that holds a stanza or a tag twice (written by hand, or by
// another program): changes and deletions act on the first, and the
// rewrite keeps every other one where it was.
TEST_F(StanzaFileTest, ChangesToARecordWithDuplicatesKeepTheOthers)
{
    write_file(file(), "A:\n\tx = 1\n\tx = 2\nB:\n\ty = 1\nA:\n\tx = 3\n\tw = 4\n");
    Stanza s("test");
    ASSERT_EQ(s.open(file().c_str(), kUpdate), 0);
    ASSERT_EQ(s.Set("A", "x", "9"), 0);
    ASSERT_EQ(s.Set("A", "w", "5"), 0);  // new in the first A
    ASSERT_EQ(s.close(), 0);
    EXPECT_EQ(read_file(file()),
              "A:\n\tx\t= 9\n\tx\t= 2\n\tw\t= 5\nB:\n\ty\t= 1\n"
              "A:\n\tx\t= 3\n\tw\t= 4\n");

    // Deleting the first of a kind uncovers the next.
    ASSERT_EQ(s.open(file().c_str(), kUpdate), 0);
    ASSERT_EQ(s.Delete_Tag("A", "x"), 0);
    EXPECT_STREQ(s.Get("A", "x"), "2");
    ASSERT_EQ(s.Delete_Stanza("A"), 0);
    EXPECT_STREQ(s.Get("A", "x"), "3");
    EXPECT_STREQ(s.Stanza_Name(0), "B");
    ASSERT_EQ(s.Set("A", "v", "6"), 0);  // into the A that is left
    ASSERT_EQ(s.close(), 0);
    EXPECT_EQ(read_file(file()), "B:\n\ty\t= 1\nA:\n\tx\t= 3\n\tw\t= 4\n\tv\t= 6\n");
}

TEST_F(StanzaFileTest, ReadOnlyOpenRefusesChanges)
{
    const std::string text = "A:\n\tx = 1\n";
    write_file(file(), text);
    Stanza s("test");
    ASSERT_EQ(s.open(file().c_str(), kRead), 0);
    EXPECT_EQ(s.Set("A", "x", "2"), -3);
    EXPECT_EQ(s.Set("A", "x", nullptr), -3);
    EXPECT_EQ(s.Set(nullptr, nullptr, nullptr), -3);
    EXPECT_STREQ(s.Get("A", "x"), "1");
    EXPECT_EQ(s.close(), 0);
    EXPECT_EQ(read_file(file()), text);
}

TEST_F(StanzaFileTest, OpenFailures)
{
    Stanza s("test");
    EXPECT_EQ(s.open(file("missing").c_str(), kRead), -1);
    EXPECT_EQ(s.open(file("missing").c_str(), kUpdate), -1);
    EXPECT_EQ(s.Set("A", "x", "1"), -3);  // refused after a failed open
    EXPECT_EQ(s.close(), 0);
    EXPECT_FALSE(exists(file("missing")));
    EXPECT_EQ(s.open("", kRead), -1);
    EXPECT_EQ(s.open(nullptr, kRead), -1);
    EXPECT_EQ(s.open(dir_.path().c_str(), kRead), -1);  // a directory cannot be read
    EXPECT_EQ(s.close(), 0);
}

TEST_F(StanzaFileTest, CreateFillAndWriteAtClose)
{
    const int create = O_CREAT | O_TRUNC | O_WRONLY;  // 0x241
    Stanza s("test");
    ASSERT_EQ(s.open(file("new").c_str(), create), 0);
    EXPECT_EQ(s.Num_Stanzas(), 0);
    ASSERT_EQ(s.Set("S", "t", "v"), 0);
    ASSERT_EQ(s.close(), 0);
    EXPECT_EQ(read_file(file("new")), "\nS:\n\tt\t= v\n");
    struct stat st;
    ASSERT_EQ(stat(file("new").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u & ~(unsigned)umask(022));

    // Truncating an existing file replaces it only at close.
    write_file(file("old"), "Old:\n\ta = 1\n");
    ASSERT_EQ(s.open(file("old").c_str(), create), 0);
    EXPECT_EQ(s.Num_Stanzas(), 0);
    EXPECT_EQ(read_file(file("old")), "Old:\n\ta = 1\n");
    ASSERT_EQ(s.Set("New", "b", "2"), 0);
    ASSERT_EQ(s.close(), 0);
    EXPECT_EQ(read_file(file("old")), "\nNew:\n\tb\t= 2\n");

    // Truncated without a change: the file ends empty, as asked.
    ASSERT_EQ(s.open(file("old").c_str(), create), 0);
    ASSERT_EQ(s.close(), 0);
    EXPECT_EQ(read_file(file("old")), "");

    // A zero-byte file opened for update.
    ASSERT_EQ(s.open(file("old").c_str(), kUpdate), 0);
    ASSERT_EQ(s.Set("S", "t", "v"), 0);
    ASSERT_EQ(s.close(), 0);
    EXPECT_EQ(read_file(file("old")), "\nS:\n\tt\t= v\n");
}

TEST_F(StanzaFileTest, RewriteKeepsThePermissions)
{
    write_file(file(), "A:\n\tx = 1\n");
    ASSERT_EQ(chmod(file().c_str(), 0600), 0);
    Stanza s("test");
    ASSERT_EQ(s.open(file().c_str(), kUpdate), 0);
    ASSERT_EQ(s.Set("A", "x", "2"), 0);
    ASSERT_EQ(s.close(), 0);
    struct stat st;
    ASSERT_EQ(stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Names and values that the file could not read back as they were set are
// refused and leave the file as it was: a line end in a plain or scrambled
// file (it would start a tag or stanza of its own), an "=" in a tag's name
// (the line is cut at its first "="), and in a scrambled file
// a control byte (the file would no longer read as scrambled text, and
// everything in it would be lost).  What either file can hold is taken.
TEST_F(StanzaFileTest, SetRefusesWhatTheFileCouldNotReadBack)
{
    const std::string plain = "Info:\n\tVersion\t= 10.0\n";
    struct Case {
        const char* what;
        const char* stanza;
        const char* tag;
        const char* value;
        int plainResult;
        int scrambledResult;
    };
    const Case cases[] = {
        {"line feed in a value", "Info", "Name", "a\nVersion = 0", STANZA_NOT_STORABLE,
         STANZA_NOT_STORABLE},
        {"carriage return in a value", "Info", "Name", "a\rNew:", STANZA_NOT_STORABLE,
         STANZA_NOT_STORABLE},
        {"line feed in a tag name", "Info", "a\nb", "1", STANZA_NOT_STORABLE, STANZA_NOT_STORABLE},
        {"line feed in a stanza name", "In\nfo", "Name", "1", STANZA_NOT_STORABLE,
         STANZA_NOT_STORABLE},
        {"equals sign in a tag name", "Info", "a = b", "1", STANZA_NOT_STORABLE,
         STANZA_NOT_STORABLE},
        {"equals sign and colon in a stanza name, colon in a tag name", "a=b:c", "x:y", "1", 0, 0},
        {"escape byte in a value", "Info", "Name", "a\x1b[0m", 0, STANZA_NOT_STORABLE},
        {"control byte in a tag name", "Info", "N\x01", "1", 0, STANZA_NOT_STORABLE},
        {"cntl-Z in a value", "Info", "Name", "a\x1a", 0, STANZA_NOT_STORABLE},
        {"blanks and bytes above 0x7f", "Info", "Name", "a\tb\v\f\xc3\xa9", 0, 0},
    };
    for (const Case& c : cases) {
        for (bool isScrambled : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (isScrambled ? ", scrambled" : ", plain"));
            const std::string stored = isScrambled ? scrambled(plain) : plain;
            write_file(file(), stored);
            const int expected = isScrambled ? c.scrambledResult : c.plainResult;
            {
                Stanza s("test");
                ASSERT_EQ(s.open(file().c_str(), kUpdate), 0);
                EXPECT_EQ(s.Set(c.stanza, c.tag, c.value), expected);
                ASSERT_EQ(s.close(), 0);
            }
            if (expected != 0) {
                EXPECT_EQ(read_file(file()), stored);
                continue;
            }
            Stanza again("test");
            ASSERT_EQ(again.open(file().c_str(), kUpdate), 0);
            EXPECT_STREQ(again.Get("Info", "Version"), "10.0");
            EXPECT_STREQ(again.Get(c.stanza, c.tag), c.value);
            EXPECT_EQ(again.Set("Info", "More", "1"), 0);  // still writable
        }
    }
}

TEST_F(StanzaFileTest, ScrambledFileIsReadAndWrittenScrambled)
{
    const std::string plain = "# record\nInfo:\n\tVersion\t= 10.0\n";
    const std::string stored = scrambled(plain);
    ASSERT_TRUE((unsigned char)stored[0] & 0x80);
    write_file(file(), stored);
    write_file(file("plain"), plain);

    Stanza s("test");
    ASSERT_EQ(s.open(file("plain").c_str(), kRead), 0);
    const std::string tree = dump(s);
    ASSERT_EQ(s.open(file().c_str(), kUpdate), 0);
    EXPECT_EQ(dump(s), tree);
    ASSERT_EQ(s.Set("Info", "Name", "x"), 0);
    ASSERT_EQ(s.close(), 0);

    // Unscrambled by the independent scrambler.
    ASSERT_EQ(kado_test::run_python("tools/stanza_scramble.py",
                                    {"unscramble", "48357", file(), file("out")}),
              0);
    EXPECT_EQ(read_file(file("out")), plain + "\tName\t= x\n");

    // Taken as stored: no stanza, and written back plain.
    ASSERT_EQ(s.open(file().c_str(), kUpdate | STANZA_MODE_PLAIN), 0);
    EXPECT_EQ(s.Get("Info", "Version"), nullptr);
    ASSERT_EQ(s.Set("P", "q", "r"), 0);
    ASSERT_EQ(s.close(), 0);
    std::string after = read_file(file());
    ASSERT_GE(after.size(), 10u);
    EXPECT_EQ(after.substr(after.size() - 10), "P:\n\tq\t= r\n");
}

// A write that fails leaves the old file as it was.  The file-size limit
// makes the write fail for root too; the child process reports by its exit
// status.
TEST_F(StanzaFileTest, FailedWriteLeavesTheOldFileIntact)
{
    const std::string text = "A:\n\tx = 1\n";
    write_file(file(), text);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {64, 64};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(10);
        Stanza s("test");
        if (s.open(file().c_str(), kUpdate) != 0) _exit(11);
        if (s.Set("A", "x", std::string(4000, 'v').c_str()) != 0) _exit(12);
        int rc = s.close();
        _exit(rc == -2 ? 0 : 13);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_file(file()), text);
    EXPECT_FALSE(exists(file() + "~"));
}

TEST_F(StanzaFileTest, FailedRenameReportsAndKeepsTheChange)
{
    write_file(file(), "A:\n\tx = 1\n");
    Stanza s("test");
    ASSERT_EQ(s.open(file().c_str(), kUpdate), 0);
    ASSERT_EQ(s.Set("A", "x", "2"), 0);
    // The path is now a folder that is not empty: the rename must fail.
    ASSERT_EQ(unlink(file().c_str()), 0);
    ASSERT_EQ(mkdir(file().c_str(), 0755), 0);
    write_file(file() + "/inside", "x");
    EXPECT_EQ(s.flush(), -2);
    EXPECT_EQ(read_file(file() + "~"), "A:\n\tx\t= 2\n");
    // Still modified: once the path is free again the change is written.
    ASSERT_EQ(unlink((file() + "/inside").c_str()), 0);
    ASSERT_EQ(rmdir(file().c_str()), 0);
    EXPECT_EQ(s.close(), 0);
    EXPECT_EQ(read_file(file()), "A:\n\tx\t= 2\n");
}

TEST_F(StanzaFileTest, TemporaryFileCannotBeCreated)
{
    std::string sub, path;
    Stanza s("test");
    ASSERT_NO_FATAL_FAILURE(open_changed_record(dir_, s, sub, path));
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_EQ(rmdir(sub.c_str()), 0);
    EXPECT_EQ(s.close(), -2);
    EXPECT_FALSE(exists(sub));
}

// --- what a hostile or careless neighbour does to a record file ------------

// A link planted at the temporary name is never written through.
TEST_F(StanzaFileTest, LinkPlantedAtTheTemporaryNameIsNotWrittenThrough)
{
    write_file(file("victim"), "untouched\n");
    write_file(file(), "A:\n\tx = 1\n");
    ASSERT_EQ(symlink(file("victim").c_str(), (file() + "~").c_str()), 0);
    Stanza s("test");
    ASSERT_EQ(s.open(file().c_str(), kUpdate), 0);
    ASSERT_EQ(s.Set("A", "x", "2"), 0);
    ASSERT_EQ(s.close(), 0);
    EXPECT_EQ(read_file(file("victim")), "untouched\n");
    struct stat st;
    ASSERT_EQ(lstat(file().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(read_file(file()), "A:\n\tx\t= 2\n");
}

// A record that is a link: the target is rewritten in its own folder, the
// link stays, and so do the target's permissions.
TEST_F(StanzaFileTest, LinkedRecordRewritesItsTarget)
{
    ASSERT_EQ(mkdir(file("real").c_str(), 0755), 0);
    const std::string target = file("real") + "/rec.usr";
    write_file(target, "A:\n\tx = 1\n");
    ASSERT_EQ(chmod(target.c_str(), 0600), 0);
    ASSERT_EQ(symlink(target.c_str(), file().c_str()), 0);
    Stanza s("test");
    ASSERT_EQ(s.open(file().c_str(), kUpdate), 0);
    ASSERT_EQ(s.Set("A", "x", "2"), 0);
    ASSERT_EQ(s.close(), 0);
    struct stat st;
    ASSERT_EQ(lstat(file().c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(read_file(target), "A:\n\tx\t= 2\n");
    EXPECT_FALSE(exists(file() + "~"));
    EXPECT_FALSE(exists(target + "~"));
}

// Others may write into a record's folder: a link planted there that leads
// out of the folder (or to nothing, where a create would make the file) is
// read through but never written through, and nothing is made at its end.
TEST_F(StanzaFileTest, LinkLeadingOutOfItsFolderIsNeverWrittenThrough)
{
    ASSERT_EQ(mkdir(file("records").c_str(), 0755), 0);
    const std::string outside = file("victim");
    const std::string record = file("records") + "/rec.usr";
    const std::string hop = file("records") + "/hop";
    struct Case {
        const char* name;
        std::string target;  // the link's text
        bool targetExists;
    };
    const Case cases[] = {
        {"to a file beside the folder", outside, true},
        {"relative, climbing out", "../victim", true},
        {"through a second link inside", hop, true},
        {"to nothing", file("made"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(outside, "A:\n\tx = 1\n");
        unlink(hop.c_str());
        ASSERT_EQ(symlink(outside.c_str(), hop.c_str()), 0);
        unlink(record.c_str());
        ASSERT_EQ(symlink(c.target.c_str(), record.c_str()), 0);
        for (int mode : {kUpdate, O_WRONLY | O_CREAT | O_TRUNC}) {
            Stanza s("test");
            EXPECT_EQ(s.open(record.c_str(), mode), -1) << mode;
            EXPECT_EQ(s.OpenError(), ELOOP) << mode;
            EXPECT_EQ(s.Set("A", "x", "2"), STANZA_READ_ONLY) << mode;
            EXPECT_EQ(s.close(), 0);
        }
        EXPECT_EQ(read_file(outside), "A:\n\tx = 1\n");
        EXPECT_FALSE(exists(outside + "~"));
        EXPECT_FALSE(exists(file("made")));
        struct stat st;
        ASSERT_EQ(lstat(record.c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        // Reading through it is harmless.
        Stanza reader("test");
        EXPECT_EQ(reader.open(record.c_str(), 0), c.targetExists ? 0 : -1);
        if (c.targetExists) {
            EXPECT_STREQ(reader.Get("A", "x"), "1");
        }
    }
}

TEST_F(StanzaFileTest, TrailingCommentIsKept)
{
    write_file(file(), "A:\n\tx = 1\n\n# the end\n");
    Stanza s("test");
    ASSERT_EQ(s.open(file().c_str(), kUpdate), 0);
    ASSERT_EQ(s.Set("A", "x", "2"), 0);
    ASSERT_EQ(s.Set("B", "y", "3"), 0);
    ASSERT_EQ(s.close(), 0);
    EXPECT_EQ(read_file(file()), "A:\n\tx\t= 2\n\nB:\n\ty\t= 3\n\n# the end\n");
}

// Files whose first byte has bit 7 set but that are not scrambled lose
// nothing.
TEST_F(StanzaFileTest, FirstByteWithBit7SetDestroysNothing)
{
    const std::string bom = "\xEF\xBB\xBF";

    // A byte-order mark marks plain text, kept on rewrite.
    write_file(file(), bom + "Info:\n\tx = 1\n");
    Stanza s("test");
    ASSERT_EQ(s.open(file().c_str(), kUpdate), 0);
    EXPECT_STREQ(s.Get("Info", "x"), "1");
    ASSERT_EQ(s.Set("Info", "y", "2"), 0);
    ASSERT_EQ(s.close(), 0);
    EXPECT_EQ(read_file(file()), bom + "Info:\n\tx\t= 1\n\ty\t= 2\n");

    // A Latin-1 letter first: not stanza text once unscrambled, so read as
    // it stands and never rewritten.
    const std::string latin =
        "\xC9"
        "cole:\n\tx = 1\n";
    write_file(file("latin"), latin);
    ASSERT_EQ(s.open(file("latin").c_str(), kUpdate), 0);
    EXPECT_STREQ(s.Get("\xC9"
                       "cole",
                       "x"),
                 "1");
    EXPECT_EQ(s.Set("\xC9"
                    "cole",
                    "y", "2"),
              -3);
    EXPECT_EQ(s.close(), 0);
    EXPECT_EQ(read_file(file("latin")), latin);

    // Plain text whose rewrite would begin with such a byte gets the mark,
    // and scrambled text whose first stored byte would lose bit 7 a blank
    // line, so that both read back as they were written.
    write_file(file("utf8"),
               "\xC3\x89"
               "cole:\n\tx = 1\n");
    ASSERT_EQ(s.open(file("utf8").c_str(), kUpdate | STANZA_MODE_PLAIN), 0);
    ASSERT_EQ(s.Set("\xC3\x89"
                    "cole",
                    "x", "2"),
              0);
    ASSERT_EQ(s.close(), 0);
    EXPECT_EQ(read_file(file("utf8")), bom +
                                           "\xC3\x89"
                                           "cole:\n\tx\t= 2\n");
    write_file(file("scr"), scrambled("A:\n\tx = 1\n"));
    ASSERT_EQ(s.open(file("scr").c_str(), kUpdate), 0);
    ASSERT_EQ(s.Delete_Stanza("A"), 0);
    ASSERT_EQ(s.Set("\xC3\x89"
                    "cole",
                    "x", "2"),
              0);
    ASSERT_EQ(s.close(), 0);
    ASSERT_EQ(s.open(file("scr").c_str(), kRead), 0);
    EXPECT_STREQ(s.Get("\xC3\x89"
                       "cole",
                       "x"),
                 "2");
}

// Two threads, each on a scrambled file of its own.
TEST_F(StanzaFileTest, ThreadsOnScrambledFilesDoNotDisturbEachOther)
{
    const int kRounds = 100;
    std::vector<int> wrong(2, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        std::string path = dir_.file("scrambled" + std::to_string(t));
        write_file(path, scrambled("Info:\n\tVersion = 10.0\n"));
        threads.emplace_back([path, t, &wrong] {
            for (int i = 0; i < kRounds; ++i) {
                std::string value = "value " + std::to_string(t) + " " + std::to_string(i);
                Stanza s("thread");
                if (s.open(path.c_str(), kUpdate) != 0 ||
                    s.Set("Info", "Name", value.c_str()) != 0 || s.close() != 0 ||
                    s.open(path.c_str(), kRead) != 0) {
                    ++wrong[t];
                    continue;
                }
                const char* got = s.Get("Info", "Name");
                if (got == nullptr || value != got) ++wrong[t];
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(wrong[0], 0);
    EXPECT_EQ(wrong[1], 0);
}

// Two processes rewrite one record while a third reads it: no torn file, no
// lost tag, no empty read.
TEST_F(StanzaFileTest, ConcurrentRewritesLoseNothing)
{
    const int kRounds = 500;
    write_file(file(), "S:\n\tinit = 1\n");
    std::vector<pid_t> writers;
    for (int w = 0; w < 2; ++w) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (int i = 0; i < kRounds; ++i) {
                Stanza s("writer");
                std::string tag = "w" + std::to_string(w) + "_" + std::to_string(i);
                // An open refused while the other holds the lock past the
                // wait is asked again: refused, never lost.
                int tries = 0;
                while (s.open(file().c_str(), kUpdate) != 0)
                    if (s.OpenError() != EWOULDBLOCK || ++tries > 1000) _exit(11);
                if (s.Set("S", tag.c_str(), "v") != 0) _exit(12);
                if (s.close() != 0) _exit(13);
            }
            _exit(0);
        }
        writers.push_back(child);
    }
    pid_t reader = fork();
    ASSERT_GE(reader, 0);
    if (reader == 0) {
        int seen = 0;
        for (int i = 0; i < 2000 && seen < 2 * kRounds + 1; ++i) {
            Stanza s("reader");
            if (s.open(file().c_str(), kRead) != 0) _exit(21);
            if (s.Num_Stanzas() != 1 || s.Get("S", "init") == nullptr) _exit(22);
            int tags = s.Num_Tags("S");
            if (tags < seen) _exit(23);
            seen = tags;
        }
        _exit(0);
    }
    for (pid_t child : writers) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    int status = 0;
    ASSERT_EQ(waitpid(reader, &status, 0), reader);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    Stanza s("test");
    ASSERT_EQ(s.open(file().c_str(), kRead), 0);
    EXPECT_EQ(s.Num_Tags("S"), 2 * kRounds + 1);
}

// A lock held by another (a local user who can open the record) costs
// milliseconds: a read goes on without it, an update is refused.
TEST_F(StanzaFileTest, ALockAnotherHoldsIsWaitedForOnlyMilliseconds)
{
    write_file(file(), "S:\n\tkept = 1\n");
    int held = ::open(file().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    auto start = std::chrono::steady_clock::now();
    Stanza read("reader");
    EXPECT_EQ(read.open(file().c_str(), kRead), 0);
    EXPECT_STREQ(read.Get("S", "kept"), "1");
    Stanza update("writer");
    EXPECT_EQ(update.open(file().c_str(), kUpdate), -1);
    EXPECT_EQ(update.OpenError(), EWOULDBLOCK);
    EXPECT_EQ(update.Set("S", "lost", "1"), -3);
    update.close();
    long long waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();
    EXPECT_LT(waited, 1000);
    close(held);
    EXPECT_EQ(read_file(file()), "S:\n\tkept = 1\n");
    // Once the lock is gone the update goes through.
    ASSERT_EQ(update.open(file().c_str(), kUpdate), 0);
    EXPECT_EQ(update.OpenError(), 0);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KADO_NO_ADDRESS_LIMIT 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KADO_NO_ADDRESS_LIMIT 1
#endif
#endif

// A large value costs its size once; a value that does not fit is an error
// result, not the end of the process.
TEST_F(StanzaFileTest, LargeValuesUnderAnAddressSpaceLimit)
{
#ifdef KADO_NO_ADDRESS_LIMIT
    GTEST_SKIP() << "the sanitizers reserve more address space than the limit";
#else
    write_file(file(), "A:\n\tx = 1\n");
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        try {
            // 400 MiB beyond what the process holds already.
            unsigned long pages = 0;
            if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
                if (std::fscanf(statm, "%lu", &pages) != 1) pages = 0;
                std::fclose(statm);
            }
            rlim_t bytes = (rlim_t)pages * (rlim_t)sysconf(_SC_PAGESIZE) + (400u << 20);
            struct rlimit limit = {bytes, bytes};
            if (pages == 0 || setrlimit(RLIMIT_AS, &limit) != 0) _exit(10);
            Stanza s("test");
            if (s.open(file().c_str(), kUpdate) != 0) _exit(11);
            {
                std::string value(130u << 20, 'v');
                if (s.Set("A", "big", value.c_str()) != 0) _exit(12);
            }
            if (s.Set("A", "big", nullptr) != 0) _exit(13);
            if (s.close() != 0 || s.open(file().c_str(), kUpdate) != 0) _exit(18);
            {
                std::string value(300u << 20, 'w');
                if (s.Set("A", "huge", value.c_str()) != -5) _exit(14);
            }
            if (s.Get("A", "huge") != nullptr) _exit(15);
            _exit(s.close() == 0 ? 0 : 16);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "child: %s\n", e.what());
            _exit(17);
        }
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_file(file()), "A:\n\tx\t= 1\n");
#endif
}

// Past the file-size limit the write fails (the signal does not end the
// process), the temporary is removed and the old file stays.
TEST_F(StanzaFileTest, FileSizeLimitFailsTheWriteWithoutTheSignal)
{
    const std::string text = "A:\n\tx = 1\n";
    write_file(file(), text);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGXFSZ, SIG_DFL);
        struct rlimit limit = {64, 64};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(10);
        Stanza s("test");
        if (s.open(file().c_str(), kUpdate) != 0) _exit(11);
        if (s.Set("A", "x", std::string(4000, 'v').c_str()) != 0) _exit(12);
        _exit(s.close() == -2 ? 0 : 13);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_file(file()), text);
    EXPECT_FALSE(exists(file() + "~"));
}

// Operator messages and warnings in the engine log.
class StanzaMessageTest : public EngineLogTest {
protected:
    struct Message {
        int number;
        std::string routine;
        std::string file;
    };
    // The operator messages captured so far; the text records go to lines.
    std::vector<Message> messages(std::vector<std::string>* lines = nullptr)
    {
        std::vector<Message> out;
        for (const tlk::Record& record : tlk::captured(true)) {
            if (record.kind == "text") {
                if (lines) lines->push_back(record.text);
                continue;
            }
            EXPECT_EQ(record.kind, "warn");
            EXPECT_EQ(record.component, "asrengine_log");
            EXPECT_EQ(record.args.size(), 3u);
            if (record.args.size() == 3u)
                out.push_back({record.number, record.args[1].text, record.args[2].text});
        }
        return out;
    }
    static bool contains(const std::vector<std::string>& lines, const std::string& part)
    {
        for (const std::string& line : lines)
            if (line.find(part) != std::string::npos) return true;
        return false;
    }
};

TEST_F(StanzaMessageTest, OpenOfAMissingFile)
{
    std::string missing = dir_.file("missing.usr");
    Stanza s("test");
    EXPECT_EQ(s.open(missing.c_str(), kRead), -1);
    EXPECT_TRUE(messages().empty());  // silent

    std::vector<std::string> lines;
    EXPECT_EQ(s.open(missing.c_str(), kUpdate), -1);
    std::vector<Message> got = messages(&lines);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].number, 4);
    EXPECT_EQ(got[0].routine, "Stanza::readfile");
    EXPECT_EQ(got[0].file, missing);
    EXPECT_TRUE(contains(
        lines, "DRQAE0004W: Warning: Stanza::readfile: Failed to open file '" + missing + "'."));
    EXPECT_TRUE(contains(lines, "Unable to open " + missing + ", in mode 0x2, errno: 2."));
}

TEST_F(StanzaMessageTest, ReadFailure)
{
    Stanza s("test");
    EXPECT_EQ(s.open(dir_.path().c_str(), kRead), -1);  // a folder opens but cannot be read
    std::vector<Message> got = messages();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].number, 53);
    EXPECT_EQ(got[0].file, dir_.path());
}

TEST_F(StanzaMessageTest, WriteBackFailures)
{
    std::string sub, path;
    Stanza s("test");

    // The path is taken by a folder that is not empty: the rename fails.
    ASSERT_NO_FATAL_FAILURE(open_changed_record(dir_, s, sub, path));
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    write_file(path + "/inside", "x");
    std::vector<std::string> lines;
    EXPECT_EQ(s.flush(), -2);
    std::vector<Message> got = messages(&lines);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].number, 54);
    EXPECT_EQ(got[0].routine, "Stanza::flush");
    EXPECT_EQ(got[0].file, path + "~");
    EXPECT_TRUE(contains(lines, "Unable to rename file " + path + "~ to " + path + ", errno: "));

    // The folder is gone: the temporary file cannot be created.
    ASSERT_EQ(unlink((path + "/inside").c_str()), 0);
    ASSERT_EQ(rmdir(path.c_str()), 0);
    ASSERT_EQ(unlink((path + "~").c_str()), 0);
    ASSERT_EQ(rmdir(sub.c_str()), 0);
    EXPECT_EQ(s.close(), -2);
    got = messages();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].number, 4);
    EXPECT_EQ(got[0].routine, "Stanza::flush");
}

// A text of many invalid lines (a file, or a member of a package a client
// names) is warned about line by line only up to a bound: the log does not
// grow many times the text's size at each open.  The lines stay comments.
TEST_F(StanzaMessageTest, WarningsAboutInvalidLinesAreBounded)
{
    std::string text = "S:\n";
    for (int i = 0; i < 1000; ++i)
        text += i % 2 ? "no delimiter\n" : "\x1A tail\n";
    text += "\tt = 1\n";
    std::string path = dir_.file("bad.cfg");
    write_file(path, text);
    for (bool buffer : {false, true}) {
        SCOPED_TRACE(buffer ? "a buffer" : "a file");
        Stanza s("test");
        std::vector<std::string> lines;
        ASSERT_EQ(buffer ? s.open(path.c_str(), (int)text.size(), text.data())
                         : s.open(path.c_str(), kRead),
                  0);
        EXPECT_TRUE(messages(&lines).empty());
        size_t warned = 0;
        for (const std::string& line : lines)
            if (line.find("has invalid line") != std::string::npos ||
                line.find("has premature cntl-Z") != std::string::npos)
                ++warned;
        EXPECT_EQ(warned, 20u);
        EXPECT_TRUE(contains(lines, "File " + path + " has 980 more invalid lines, not shown."));
        EXPECT_STREQ(s.Get("S", "t"), "1");
        EXPECT_EQ(s.Num_Tags("S"), 1);
    }
}

TEST_F(StanzaMessageTest, ParseWarnings)
{
    std::string path = dir_.file("bad.cfg");
    write_file(path, "S:\nno delimiter\n\x1A tail\n\tt = 1\n");
    Stanza s("test");
    std::vector<std::string> lines;
    ASSERT_EQ(s.open(path.c_str(), kRead), 0);
    EXPECT_TRUE(messages(&lines).empty());
    EXPECT_TRUE(contains(lines, "File " + path + " has invalid line 2: no delimiter."));
    EXPECT_TRUE(contains(lines, "File " + path + " has premature cntl-Z followed by 13 bytes."));
    EXPECT_STREQ(s.Get("S", "t"), "1");
}

// A path takes a client's text (a user name), and a value set from a client
// may hold control bytes (a line end is refused): a control byte of either
// is written as an escape, so that it cannot end or rewrite the record it is
// traced in.
TEST_F(StanzaMessageTest, NamesAndValuesWithControlBytesStayInTheirRecord)
{
    LoggerP->Set_Log_Level(Logfile::StaticLogTypes[LOG_ENG].mask, 3);
    const std::string folder = dir_.file("in\nFORGED folder");
    const std::string shown = dir_.file("in\\012FORGED folder");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    const std::string path = folder + "/rec.usr";
    write_file(path, "S:\nno delimiter\n\tt = 1\n");
    Stanza s("test");

    struct Case {
        const char* name;
        std::function<void()> traces;
        std::string escaped;
    };
    const Case cases[] = {
        {"an open", [&] { ASSERT_EQ(s.open(path.c_str(), kUpdate), 0); },
         "Opening file '" + shown + "/rec.usr' in mode"},
        {"an invalid line", [&] { ASSERT_EQ(s.open(path.c_str(), kUpdate), 0); },
         "File " + shown + "/rec.usr has invalid line 2: no delimiter."},
        {"a value refused",
         [&] { ASSERT_EQ(s.Set("S", "t", "a\nFORGED value"), STANZA_NOT_STORABLE); },
         "Name or value it could not read back refused in stanza S: t = a\\012FORGED value."},
        {"a value set", [&] { ASSERT_EQ(s.Set("S", "t", "a\x1b[2KFORGED value"), 0); },
         "Setting value in stanza S: t = a\\033[2KFORGED value."},
        {"a value read", [&] { EXPECT_STREQ(s.Get("S", "t"), "a\x1b[2KFORGED value"); },
         "Getting value from stanza S: t = a\\033[2KFORGED value."},
        {"a stanza and tag asked for",
         [&] { EXPECT_EQ(s.Get("S\nFORGED stanza", "t\nFORGED tag"), nullptr); },
         "Getting value from stanza S\\012FORGED stanza: t\\012FORGED tag = (failed)."},
        {"a close", [&] { EXPECT_EQ(s.close(), 0); }, "Closing file " + shown + "/rec.usr."},
        {"an open that fails",
         [&] { EXPECT_EQ(s.open((folder + "/missing/rec.usr").c_str(), kUpdate), -1); },
         "Unable to open " + shown + "/missing/rec.usr, in mode 0x2"},
        {"a write-back that fails",
         [&] {
             ASSERT_EQ(s.open(path.c_str(), kUpdate), 0);
             ASSERT_EQ(s.Set("S", "t", "2"), 0);
             ASSERT_EQ(rename(folder.c_str(), (folder + " gone").c_str()), 0);
             EXPECT_EQ(s.close(), -2);
             ASSERT_EQ(rename((folder + " gone").c_str(), folder.c_str()), 0);
         },
         "Unable to open for write file " + shown + "/rec.usr~, errno: 2."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expectTracedEscaped(c.traces, c.escaped);
    }
}

}  // namespace
