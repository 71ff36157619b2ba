// Opening files, pipes and compressed files; line reading; name resolution;
// directories.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "file_util_kado.h"
#include "run_program.h"
#include "string_util_kado.h"
#include "test_util.h"

using namespace Kado;
using kado_test::read_file;
using kado_test::TempDir;
using kado_test::write_file;

namespace {

// Stream buffer iterators bypass formatted input, so blanks, newlines and zero bytes all arrive
// unchanged.
std::string ReadAll(std::istream& is)
{
    return std::string(std::istreambuf_iterator<char>(is), std::istreambuf_iterator<char>());
}

// The whole content read through OpenInputFileG, or "<null>".
std::string ReadThrough(const std::string& name)
{
    // With false as the second argument a failed open gives a null pointer instead of an
    // exception, which the next line turns into a text the tests can compare.
    PtrAuto<std::istream> pis(OpenInputFileG(name, false));
    if (!pis) return "<null>";
    return ReadAll(*pis);
}

// Passing true makes a failed open throw, so the pointer needs no null check. The stream is
// destroyed on return, which lets callers look at the target right after the call.
void WriteThrough(const std::string& name, const std::string& bytes, bool append = false)
{
    PtrAuto<std::ostream> pos(append ? OpenAppendFileG(name, true) : OpenOutputFileG(name, true));
    // The explicit length keeps zero bytes inside the data, where a plain character pointer would
    // end the text early.
    pos->write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// What a program writes to its standard output, run without a shell, or
// the reason it failed.
std::string Output(const std::vector<std::string>& argv)
{
    std::string out, error;
    int status = kado_tools::RunProgramCollect(argv, false, out, error);
    // A failure comes back as text rather than an exception, so the comparison in the calling test
    // fails and prints the program's name, status and error output.
    if (status != 0)
        return "<" + argv[0] + " failed (" + std::to_string(status) + "): " + error + ">";
    return out;
}

// Writes `text` compressed by `program` (gzip or bzip2) into `name`.
void CompressInto(const std::string& program, const std::string& text, const std::string& name)
{
    // The program runs without a shell, so there is no redirection: the text goes into a file
    // beside the target, such as data.gz.plain, and "-c" sends the compressed bytes to standard
    // output for capture.
    const std::string plain = name + ".plain";
    write_file(plain, text);
    write_file(name, Output({program, "-c", plain}));
    std::remove(plain.c_str());
}

// Single-quoted for the shell.
std::string Q(const std::string& s)
{
    // Inside single quotes the shell takes everything literally except the quote itself. Each one
    // therefore closes the quoting, adds an escaped quote and opens it again: it's becomes
    // 'it'\''s'.
    std::string r = "'";
    for (char c : s)
        r += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return r + "'";
}

// Changes into a directory for the lifetime of the object.
class ScopedChdir {
public:
    // The current directory belongs to the whole process. Tests declare this object after their
    // TempDir, so it is destroyed first and the process moves back before the TempDir goes.
    explicit ScopedChdir(const std::string& dir)
    {
        char buf[4096];
        // If the current directory can't be read, the destructor goes to the root instead.
        old_ = getcwd(buf, sizeof buf) ? buf : "/";
        // EXPECT is needed here because the ASSERT macros contain a return statement that a
        // constructor doesn't accept.
        EXPECT_EQ(0, chdir(dir.c_str()));
    }
    // A destructor can't report a failure, so the result is dropped; the negation keeps compilers
    // quiet about an ignored return value.
    ~ScopedChdir() { (void)!chdir(old_.c_str()); }

private:
    std::string old_;
};

// Sets an environment variable, or removes it when value is null, and puts the former state back
// at the end of the scope. Child processes started in between inherit the change.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name)
    {
        const char* old = getenv(name);
        // An unset variable and one set to an empty text are different states, so the flag is kept
        // apart from the old value.
        had_ = old != nullptr;
        // The copy must be taken before setenv, which may overwrite or free the text that getenv
        // pointed to.
        if (had_) old_ = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv()
    {
        if (had_)
            setenv(name_.c_str(), old_.c_str(), 1);
        else
            unsetenv(name_.c_str());
    }

private:
    std::string name_, old_;
    bool had_ = false;
};

// A compressor stand-in that leaves a mark before running the real one.
std::string MarkingCompressor(const TempDir& dir, const std::string& real)
{
    const std::string script = dir.file("marking-" + real);
    // For gzip the mark is a file named ran-gzip in dir. The exec passes on all arguments and
    // keeps the standard streams and exit status, so the caller sees the real program's behaviour.
    write_file(script,
               "#!/bin/sh\ntouch " + Q(dir.file("ran-" + real)) + "\nexec " + real + " \"$@\"\n");
    // Without the execute permission the script could not be started as a program.
    chmod(script.c_str(), 0755);
    return script;
}

}  // namespace

TEST(FileUtilOpen, CompressedSuffixesReadThroughTheirCompressor)
{
    TempDir dir;
    struct Case {
        const char* suffix;
        const char* program;
    } cases[] = {{".gz", "gzip"},  {"-gz", "gzip"},  {".z", "gzip"},
                 {"-z", "gzip"},   {"_z", "gzip"},   {".Z", "gzip"},
                 {".tgz", "gzip"}, {".taz", "gzip"}, {".bz2", "bzip2"}};
    for (const Case& c : cases) {
        const std::string name = dir.file(std::string("data") + c.suffix);
        // The input is made by the real program and not by OpenOutputFileG, so this checks reading
        // alone. The text has no final newline, which would show one being added.
        CompressInto(c.program, "hello\nworld", name);
        EXPECT_EQ("hello\nworld", ReadThrough(name)) << c.suffix;
    }
}

TEST(FileUtilOpen, SuffixAloneIsAPlainName)
{
    TempDir dir;
    // The suffix must be the entire name passed in, without a directory before it, so the test has
    // to work from inside the directory.
    ScopedChdir cd(dir.path());
    write_file(dir.file(".gz"), "plain");
    EXPECT_EQ("plain", ReadThrough(".gz"));
    // Only the name's end counts: a plain file of another suffix is plain.
    write_file(dir.file("x.gzip"), "also plain");
    EXPECT_EQ("also plain", ReadThrough(dir.file("x.gzip")));
}

TEST(FileUtilOpen, MissingCompressedFileRunsNoCompressor)
{
    TempDir dir;
    // The script's name is a temporary string that lives until the end of this statement, long
    // enough because both the constructor and setenv copy it.
    ScopedEnv env("KADO_GZIP", MarkingCompressor(dir, "gzip").c_str());
    EXPECT_EQ(nullptr, OpenInputFileG(dir.file("missing.gz"), false));
    // A missing mark proves that the script was never started, not merely that the open failed.
    EXPECT_FALSE(ExistFileG(dir.file("ran-gzip")));
    try {
        OpenInputFileG(dir.file("missing.gz"), true);
        // FAIL leaves the test at once. An exception of another type is not caught below, and the
        // test framework reports it as a failure.
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ("Couldn't open file for reading: " + dir.file("missing.gz"), e.what());
    }
}

TEST(FileUtilOpen, CompressorFromEnvironmentWhenItExists)
{
    TempDir dir;
    const std::string name = dir.file("x.bz2");
    {
        ScopedEnv env("KADO_BZIP2", MarkingCompressor(dir, "bzip2").c_str());
        WriteThrough(name, "abc");
        EXPECT_TRUE(ExistFileG(dir.file("ran-bzip2")));
        // The file is unpacked by bzip2 directly, so a mistake shared by the writing and reading
        // functions could not hide here.
        EXPECT_EQ("abc", Output({"bzip2", "-cd", name}));
    }
    {
        // A name that is no file falls back to the program on the search path.
        ScopedEnv env("KADO_GZIP", dir.file("no-such-program").c_str());
        // The variable names a path that doesn't exist, yet both writing and reading the file
        // still work.
        WriteThrough(dir.file("y.gz"), "def");
        EXPECT_EQ("def", ReadThrough(dir.file("y.gz")));
    }
}

TEST(FileUtilOpen, WrittenGzipIsValidAndAppendAddsMembers)
{
    TempDir dir;
    const std::string name = dir.file("x.gz");
    std::string bytes;
    // As 7 and 256 have no common factor, the pattern runs through all 256 byte values before it
    // repeats, zero and newline included: 0, 7, 14 and so on, with 259 wrapping to 3 at i = 37.
    for (int i = 0; i < 50000; ++i)
        bytes += static_cast<char>(i * 7 % 256);
    WriteThrough(name, bytes);
    // The stream is complete on disk once it has been destroyed.
    std::string error;
    EXPECT_EQ(0, kado_tools::RunProgram({"gzip", "-t", name}, "", error)) << error;
    EXPECT_EQ(bytes, Output({"gzip", "-cd", name}));

    // Gzip allows several compressed members in a row and unpacks them as one text, so appending
    // needs no rewrite of the earlier data.
    WriteThrough(name, "tail", true);
    EXPECT_EQ(bytes + "tail", Output({"gzip", "-cd", name}));
    EXPECT_EQ(bytes + "tail", ReadThrough(name));
}

TEST(FileUtilOpen, ShellSpecialCharactersInCompressedNames)
{
    TempDir dir;
    // An injected touch would create its file in the current directory, and the relative checks at
    // the end look in that same place.
    ScopedChdir cd(dir.path());
    for (const std::string& name :
         {std::string("it's a $(touch pwned);x.gz"), std::string("`touch pwned2` \"q\".bz2")}) {
        // The content includes the name, so the two files differ and reading the wrong one would
        // be noticed.
        WriteThrough(name, "safe " + name);
        EXPECT_TRUE(ExistFileG(name)) << name;
        EXPECT_EQ("safe " + name, ReadThrough(name));
        WriteThrough(name, "+", true);
        EXPECT_EQ("safe " + name + "+", ReadThrough(name));
    }
    EXPECT_FALSE(ExistFileG("pwned"));
    EXPECT_FALSE(ExistFileG("pwned2"));
    // This is the part of the first name before its apostrophe, the file a command cut off at that
    // quote could leave behind.
    EXPECT_FALSE(ExistFileG("it"));
}

TEST(FileUtilOpen, Pipes)
{
    TempDir dir;
    // The doubled backslash reaches the shell as \n inside single quotes, and printf turns it into
    // the newline.
    EXPECT_EQ("a\nb", ReadThrough("printf 'a\\nb' |"));
    // Blanks and tabs after the last bar don't stop the name from being a read pipe.
    EXPECT_EQ("x", ReadThrough("printf x |  \t"));
    // Not a read pipe: text after the last "|".
    ScopedChdir cd(dir.path());
    // Inside the new directory no file called a|b exists, so treating it as a plain name must give
    // null.
    EXPECT_EQ("<null>", ReadThrough("a|b"));

    // The check follows at once, so it holds only if destroying the stream waits until the command
    // has finished.
    WriteThrough("| cat > " + Q(dir.file("out.txt")), "through cat");
    EXPECT_EQ("through cat", read_file(dir.file("out.txt")));
    // Blanks before the first bar are accepted too. The command does the compression here, and the
    // .gz suffix matters only when the file is read back.
    WriteThrough("  |gzip > " + Q(dir.file("out.gz")), "zipped");
    EXPECT_EQ("zipped", ReadThrough(dir.file("out.gz")));
    // Not a write pipe: text before the first "|".
    WriteThrough("out|x", "plain");
    EXPECT_EQ("plain", read_file(dir.file("out|x")));
}

TEST(FileUtilOpen, ConsoleNamesOnlyInTheirDirection)
{
    TempDir dir;
    ScopedChdir cd(dir.path());
    {
        PtrAuto<std::istream> pis(OpenInputFileG("-", true));
        // Equal buffers show that the opened object is a stream of its own working on the
        // console's buffer, which is why its owner may delete it.
        EXPECT_EQ(std::cin.rdbuf(), pis->rdbuf());
        PtrAuto<std::ostream> pos(OpenOutputFileG("-", true));
        EXPECT_EQ(std::cout.rdbuf(), pos->rdbuf());
        PtrAuto<std::ostream> perr(OpenAppendFileG("<stderr>", true));
        EXPECT_EQ(std::cerr.rdbuf(), perr->rdbuf());
    }
    // Deleting the borrowed streams leaves the console usable.
    EXPECT_TRUE(std::cout.good());
    // Opened for writing, the name of an input console is an ordinary file name, created in the
    // current directory.
    WriteThrough("<stdin>", "a file");
    EXPECT_EQ("a file", read_file(dir.file("<stdin>")));
    write_file(dir.file("<stdout>"), "read back");
    EXPECT_EQ("read back", ReadThrough("<stdout>"));
}

TEST(FileUtilOpen, LiveStreamsByPointerText)
{
    std::istringstream in("from memory");
    // The token is kept in a named variable for as long as the name is used, since iname may refer
    // to text inside it.
    const Kado::PointerToken itoken = GetIStreamFileNameG(in);
    const std::string& iname = itoken.text();
    EXPECT_TRUE(IsFileNameStreamG(iname));
    EXPECT_EQ("from memory", ReadThrough(iname));
    // The str call returns the whole text regardless of the read position, and shows that in
    // outlived the stream opened on it.
    EXPECT_EQ("from memory", in.str());

    std::ostringstream out;
    const Kado::PointerToken otoken = GetOStreamFileNameG(out);
    const std::string& oname = otoken.text();
    EXPECT_TRUE(IsFileNameStreamG(oname));
    WriteThrough(oname, "to memory");
    EXPECT_EQ("to memory", out.str());
    // The other direction is an ordinary (here missing) file name.
    EXPECT_EQ(nullptr, OpenInputFileG(oname, false));

    EXPECT_FALSE(IsFileNameStreamG("plain.txt"));
    // A pointer text that came from no token in this test is not accepted as a live stream.
    EXPECT_FALSE(IsFileNameStreamG("/<__ptr:0x1234:std::istream__>/"));
}

TEST(FileUtilOpen, FailuresRaiseOrReturnNull)
{
    TempDir dir;
    const std::string missing = dir.file("no/such/file");
    for (const std::string& name : {missing, missing + ".gz", missing + ".bz2"}) {
        EXPECT_EQ(nullptr, OpenInputFileG(name, false)) << name;
        // A compressed file whose directory is missing fails at once, rather
        // than later in a write into a compressor that never ran.
        EXPECT_EQ(nullptr, OpenOutputFileG(name, false)) << name;
        EXPECT_EQ(nullptr, OpenAppendFileG(name, false)) << name;
    }
    // Input and output functions have different types, so each row fills one of the two pointers
    // and leaves the other null.
    struct Case {
        std::istream* (*in)(const std::string&, bool);
        std::ostream* (*out)(const std::string&, bool);
        const char* prefix;
    } cases[] = {{OpenInputFileG, nullptr, "Couldn't open file for reading: "},
                 {nullptr, OpenOutputFileG, "Couldn't open file for writing: "},
                 {nullptr, OpenAppendFileG, "Couldn't open file for appending: "}};
    for (const Case& c : cases) {
        try {
            if (c.in) c.in(missing, true);
            if (c.out) c.out(missing, true);
            // Unlike FAIL, this records the failure without leaving the test, so the remaining
            // rows still run.
            ADD_FAILURE() << c.prefix;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(c.prefix + missing, e.what());
        }
    }
}

TEST(FileUtilOpen, PlainFilesTruncateOrAppend)
{
    TempDir dir;
    const std::string name = dir.file("p.bin");
    // The length is given because the constructor from a character pointer would stop at the zero
    // byte and keep only "a".
    WriteThrough(name, std::string("a\0b", 3));
    WriteThrough(name, "cd", true);
    EXPECT_EQ(std::string("a\0bcd", 5), read_file(name));
    // Opening without append drops the five bytes written before, leaving one.
    WriteThrough(name, "e");
    EXPECT_EQ("e", read_file(name));
}

TEST(FileUtilReadLine, LinesOfAnyLength)
{
    const std::string long_line(10000, 'x');
    std::istringstream is(long_line + "\nlast");
    std::string line;
    ASSERT_TRUE(ReadLineG(is, line, false, false, ""));
    // The line comes back whole at 10001 characters, its newline included.
    EXPECT_EQ(long_line + "\n", line);
    ASSERT_TRUE(ReadLineG(is, line, false, false, ""));
    // A last line without a newline still counts as a line; only the next call reports the end.
    EXPECT_EQ("last", line);
    EXPECT_FALSE(ReadLineG(is, line, false, false, ""));
    // At the end the string is emptied, so the previous line can't be mistaken for a new one.
    EXPECT_EQ("", line);
}

TEST(FileUtilReadLine, SkipsBlankAndCommentLinesAndStrips)
{
    // The first three lines are dropped as blank or comment. In "a # b" the mark is not the first
    // visible character, so the line is kept whole; two more are dropped before "end".
    std::istringstream is("\n \t \n   # note\na # b\n\t#x\n\nend\n");
    std::string line;
    ASSERT_TRUE(ReadLineG(is, line, true, true, "#"));
    EXPECT_EQ("a # b", line);
    ASSERT_TRUE(ReadLineG(is, line, true, true, "#"));
    EXPECT_EQ("end", line);
    EXPECT_FALSE(ReadLineG(is, line, true, true, "#"));

    // With skipping off, an empty line is a true result holding just its newline, distinct from
    // the end of input.
    std::istringstream keep("\n");
    ASSERT_TRUE(ReadLineG(keep, line, false, false, ""));
    EXPECT_EQ("\n", line);
}

TEST(FileUtilNames, NormalizeRead)
{
    // The base is a file, and its directory is what goes before the name: dir/params.txt turns
    // sub/x.txt into dir/sub/x.txt. Absolute, console, pipe and empty names, and names containing
    // a bar, stay as they are.
    struct Case {
        const char *name, *base, *out;
    } cases[] = {
        {"sub/x.txt", "dir/params.txt", "dir/sub/x.txt"},
        {"sub/x.txt", "params.txt", "sub/x.txt"},
        {"x", "/opt/p/params.par", "/opt/p/x"},
        {"x", "/dev/null", "x"},
        {"/abs/x", "dir/p", "/abs/x"},
        {"-", "dir/p", "-"},
        {"<stdin>", "dir/p", "<stdin>"},
        {"zcat a.gz |", "dir/p", "zcat a.gz |"},
        {"a|b", "dir/p", "a|b"},
        {"", "dir/p", ""},
        {"x", "", "x"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.out, NormalizeFileNameReadG(c.name, c.base)) << c.name;
}

TEST(FileUtilNames, NormalizeWrite)
{
    TempDir dir;
    ScopedChdir cd(dir.path());
    // Read after the change of directory, and with a slash at its end, so names can be added
    // directly.
    const std::string cwd = GetCurDirG();
    // The result leads from the base's directory to the name. From a/c, the name a/b/x is one step
    // up and then b/x. Three steps up are still written as ../../../x, but for the five levels of
    // a/b/c/d/e the absolute name is used. The directories a and b are never created, so the paths
    // are worked out without them.
    struct Case {
        const char* name;
        const char* base;
        std::string out;
    } cases[] = {
        {"a/b/x", "a/c/f", "../b/x"},   {"x", "f", "x"},
        {"x", "a/b/c/f", "../../../x"}, {"x", "a/b/c/d/e/f", cwd + "x"},
        {"x", "/abs/f", cwd + "x"},     {"/abs/x", "a/f", "/abs/x"},
        {"x", "/dev/null", "x"},        {"-", "a/f", "-"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.out, NormalizeFileNameWriteG(c.name, c.base)) << c.name << " in " << c.base;

    // A directory of the base that is a link makes the name absolute.
    ASSERT_EQ(0, mkdir("real", 0777));
    ASSERT_EQ(0, symlink("real", "link"));
    // After a link, ".." leads to the parent of the link's target, which need not be the directory
    // holding the link, so a relative name could point elsewhere.
    EXPECT_EQ(cwd + "x", NormalizeFileNameWriteG("x", "link/f"));
    EXPECT_EQ("../x", NormalizeFileNameWriteG("x", "real/f"));
}

TEST(FileUtilNames, CurrentDirectoryKeepsTheLinkedPath)
{
    TempDir dir;
    ASSERT_EQ(0, mkdir(dir.file("real").c_str(), 0777));
    ASSERT_EQ(0, symlink(dir.file("real").c_str(), dir.file("link").c_str()));
    ScopedChdir cd(dir.file("real"));
    {
        // The process entered through real while PWD says link. Both are the same directory, so
        // the spelling in PWD is the one returned.
        ScopedEnv env("PWD", dir.file("link").c_str());
        EXPECT_EQ(dir.file("link") + "/", GetCurDirG());
        EXPECT_EQ(dir.file("link") + "/f", GetAbsFileNameG("f"));
    }
    {
        ScopedEnv env("PWD", dir.path().c_str());  // another directory
        const std::string cur = GetCurDirG();
        // A PWD naming another directory is ignored. The exact result is not compared, because the
        // temporary directory may itself lie behind a link and so have a different real path.
        EXPECT_EQ('/', cur.back());
        EXPECT_NE(dir.path() + "/", cur);
    }
    EXPECT_EQ("/abs", GetAbsFileNameG("/abs"));
}

TEST(FileUtilDirs, MakeRemoveAndExist)
{
    TempDir dir;
    const std::string sub = dir.file("sub");
    EXPECT_TRUE(MakeDirG(sub, true));
    EXPECT_TRUE(ExistDirG(sub));
    EXPECT_FALSE(MakeDirG(sub, false));
    try {
        MakeDirG(sub, true);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        // The text in parentheses is the system's own message for the error, so it depends on the
        // platform and locale.
        EXPECT_EQ("Couldn't create directory: " + sub + " (File exists)", e.what());
    }
    EXPECT_FALSE(MakeDirG(dir.file("a/b"), false));  // no parents

    write_file(dir.file("f"), "x");
    // A relative link target is looked up from the directory that holds the link, so "sub" is
    // found without changing directory.
    ASSERT_EQ(0, symlink("sub", dir.file("l").c_str()));
    // ExistFileG is true for directories as well, and both it and ExistDirG follow links; only
    // ExistSymLinkG looks at the link itself.
    struct Case {
        std::string path;
        bool file, isdir, link;
    } cases[] = {{sub, true, true, false},
                 {dir.file("f"), true, false, false},
                 {dir.file("l"), true, true, true},
                 {dir.file("none"), false, false, false}};
    for (const Case& c : cases) {
        EXPECT_EQ(c.file, ExistFileG(c.path)) << c.path;
        EXPECT_EQ(c.isdir, ExistDirG(c.path)) << c.path;
        EXPECT_EQ(c.link, ExistSymLinkG(c.path)) << c.path;
    }

    EXPECT_TRUE(RemoveDirG(sub, true));
    EXPECT_FALSE(ExistDirG(sub));
    EXPECT_FALSE(RemoveDirG(sub, false));
    EXPECT_THROW(RemoveDirG(sub, true), std::runtime_error);
}
