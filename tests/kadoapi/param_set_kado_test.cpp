// Parameter text: reading, writing, expansion, includes, the free helpers,
// file-name lookups and enhanced file names.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "error_kado.h"
#include "file_util_kado.h"
#include "kado_log_capture.h"
#include "param_set_kado.h"
#include "run_program.h"
#include "string_util_kado.h"
#include "test_util.h"
#include "vector_kadolx.h"

using namespace Kado;
using kado_test::read_file;
using kado_test::TempDir;
using kado_test::write_file;

namespace {

// A list of pairs, not a map, so that comparing two of them checks the order of the entries as
// well.
typedef std::vector<std::pair<std::string, std::string>> Entries;

// The iterator has run out when its pelM is null.
Entries EntriesOf(const ParameterSet& ps)
{
    Entries out;
    for (ParamIter it(ps); it.pelM != nullptr; ++it)
        out.emplace_back(it.get_name(), it.get_value());
    return out;
}

// Text read through read_stream() counts as the program's own: it may include files, and its
// values keep their meaning as file names. Text given to the stream constructor of ParamSet may
// not include files. The name serves both as the set's name and as the file the text is said to
// come from, so relative includes start from its folder.
void ReadText(ParamSet& ps, const std::string& text, const std::string& name = "t.par")
{
    std::istringstream is(text);
    ps.read_stream(is, name, name);
}

// The message of the exception that reading the text raises, or "".
std::string ReadError(const std::string& text, const std::string& name = "t.par")
{
    ParamSet ps;
    try {
        // Only std::invalid_argument becomes text; another exception leaves the helper and fails
        // the test. An empty result means the text was read without error.
        ReadText(ps, text, name);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "";
}

// The marker keeps an absent entry apart from one with an empty value.
std::string Value(const ParameterSet& ps, const std::string& key)
{
    ParamIter it = ps.find_sub(key, false, false);
    return it.pelM ? it.get_value() : "<missing>";
}

// Here "" means that the entry exists but has no defining file.
std::string FileOf(const ParameterSet& ps, const std::string& key)
{
    ParamIter it = ps.find_sub(key, false, false);
    return it.pelM ? it.get_file() : "<missing>";
}

}  // namespace

TEST(ParamSetRead, Values)
{
    struct Case {
        std::string text, key, value;
    } cases[] = {
        {"a = 1", "a", "1"},  // last statement without ";"
        {"a = 1;\n", "a", "1"},
        {"v = 0x10;", "v", "0x10"},
        {"r = -1.5e3;", "r", "-1.5e3"},
        {"w = 'a$b';", "w", "a$b"},
        {"w = \"a$$b\";", "w", "a$b"},
        {"s = \"tab\\there\";", "s", "tab\there"},
        {"s = 'it\\'s';", "s", "it's"},
        {"s = \"two\nlines\";", "s", "two\nlines"},
        {"s = \"joined \\\nline\";", "s", "joined line"},
        {"a = ( 1 2 (3 4) 'x y' );", "a", "1 2 (3 4) 'x y'"},
        {"a = (x; y = (1));", "a", "x; y = (1)"},
        {"a = (p/*c*/q);", "a", "p q"},
        {"p = /usr/lib//x;", "p", "/usr/lib//x"},
        {"q = a://b;", "q", "a:"},
        {"a = #x;", "a", "#x"},
        {"a = 1; # note\n", "a", "1"},
        {"# comment\n/* block\n comment */ a = 2; // end\n", "a", "2"},
        {"a { b { c = 1; } }", "a.b.c", "1"},
        {"x.y { z = 1; }", "x.y.z", "1"},
        {"a = 1; b = $a;", "b", "1"},
        {"a = 1; b = \"<$(a)>\";", "b", "<1>"},
        {"a = 1; b = x${a}y;", "b", "x1y"},
        {"a = 1; b = \"$()\";", "b", ""},
        {"a = 1; a = 2;", "a", "2"},
        {"#includes = 3;", "#includes", "3"},
        {"k = v;\n\x04\nignored = 1;\n", "k", "v"},
    };
    for (const Case& c : cases) {
        ParamSet ps;
        ASSERT_NO_THROW(ReadText(ps, c.text)) << c.text;
        EXPECT_EQ(c.value, Value(ps, c.key)) << c.text;
    }
}

// Parameter text is C text: a NUL byte ends what its line says, so that a
// value never holds one and what is printed reads back the same.
TEST(ParamSetRead, NulByteEndsTheTextOfItsLine)
{
    using namespace std::string_literals;
    ParamSet ps;
    // The s suffix keeps the NUL bytes in the string; without it the text would stop at the first
    // one. The second line ends after "b = x", so the ";" that closes this statement is the one at
    // the start of the third line.
    ASSERT_NO_THROW(ReadText(ps, "a = 1;\0 junk = 3;\nb = x\0y;\n;c = 2;"s));
    EXPECT_EQ("1", Value(ps, "a"));
    EXPECT_EQ("<missing>", Value(ps, "junk"));
    EXPECT_EQ("x", Value(ps, "b"));
    EXPECT_EQ("2", Value(ps, "c"));
}

TEST(ParamSetRead, EmptyValueAndOrder)
{
    ParamSet ps;
    ReadText(ps, ";;; x = ; a = 1; b = 2; a = 3; /* only comments */");
    // Setting a second time moves the entry to the end, which is why b comes before a although a
    // was written first.
    EXPECT_EQ((Entries{{"x", ""}, {"b", "2"}, {"a", "3"}}), EntriesOf(ps));
    // An entry with an empty value gets no defining file, unlike the others from the same text.
    EXPECT_EQ("", FileOf(ps, "x"));
    EXPECT_EQ("t.par", FileOf(ps, "a"));

    ParamSet none;
    ReadText(none, ";;;\n// nothing\n");
    EXPECT_TRUE(none.empty());
    EXPECT_EQ("<missing>", Value(ps, "ignored"));
}

TEST(ParamSetRead, Errors)
{
    // A message here is only the last part of what is thrown. Some rows depend on what counts as
    // one token: a quoted word is no parameter name, and octal 400 is 256, one more than a byte
    // can hold.
    struct Case {
        std::string text, message;
    } cases[] = {
        {"a { b = 1 }", "Expected a ';', not '}' (t.par)"},
        {"1 = 2;", "Expecting parameter name, not '1' (t.par)"},
        {"'a' = 2;", "Expecting parameter name, not ''a'' (t.par)"},
        {"a 1;", "Expected a '=', not '1' (t.par)"},
        {"a = = ;", "Expecting parameter value, not '=' (t.par)"},
        {"a =", "Unexpected EOF in middle of assignment: t.par"},
        {"a = (1", "Unexpected EOF in middle of parenthetical expression: t.par"},
        {"a = 1 2;", "Expected a ';', not '2' (t.par)"},
        {"q = a://b;\nc = 1;", "Expected a ';', not 'c' (t.par)"},
        {"}", "Unmatched close bracket: t.par"},
        {"a {", "Unmatched open bracket: t.par"},
        {"/* open", "File ended in middle of comment: t.par"},
        {"a = 'open", "File ended in middle of quote expression: t.par"},
        {"a = '\\400';", "Invalid quote expression: t.par"},
        {"a = \"$q\";", "Undefined parameter when expanding string (t.par): $q"},
        {"a = $q;", "Undefined parameter when expanding string (t.par): $q"},
        {"a = \"$(q\";", "ParamSet: unterminated escape sequence: $(q"},
        {"#include", "File ended in middle of include statement: t.par"},
        {"#include x.par # note\n",
         "Cannot have token following 'include' construct on same line: t.par"},
    };
    for (const Case& c : cases) {
        const std::string msg = ReadError(c.text);
        // The prefix is checked without its line number, which differs between the texts.
        EXPECT_EQ(0u, msg.find("Error in parsing ParamSet file t.par; line ")) << msg;
        EXPECT_NE(std::string::npos, msg.find(", file t.par: " + c.message)) << c.text << "\n"
                                                                             << msg;
    }
    EXPECT_EQ(
        "Error in parsing ParamSet file t.par; line 2, file t.par: "
        "Expected a ';', not 'c' (t.par)",
        ReadError("q = a://b;\nc = 1;"));
}

TEST(ParamSetRead, NothingIsRolledBack)
{
    ParamSet ps;
    ps.insert("kept", "1", "");
    EXPECT_THROW(ReadText(ps, "a = 1; b = ;\n c = (;"), std::invalid_argument);
    // What was complete before the error stays, next to what the set held earlier. "b = ;" is a
    // valid empty value, while the unclosed list of c leaves no entry.
    EXPECT_EQ((Entries{{"kept", "1"}, {"a", "1"}, {"b", ""}}), EntriesOf(ps));
}

TEST(ParamSetInclude, ResolvedAgainstTheIncludingFile)
{
    TempDir dir;
    // The files lie in a folder of their own, so the include is found only if its name is taken
    // relative to main.par and not to the working directory.
    ASSERT_EQ(0, mkdir(dir.file("d").c_str(), 0777));
    // $outer is defined by the including file before the include, so parameters already read must
    // be visible here.
    write_file(dir.file("d/sub.par"), "inner = $outer;\nblk { deep = 2; }\n");
    write_file(dir.file("d/main.par"),
               "outer = 1;\nblk {\n#include sub.par // note\n}\nafter = 3;\n");
    ParamSet ps(dir.file("d/main.par"));
    // The include stands inside a block, so its names get the prefix of that block; the file's own
    // blk then gives blk.blk.deep.
    EXPECT_EQ((Entries{{"outer", "1"}, {"blk.inner", "1"}, {"blk.blk.deep", "2"}, {"after", "3"}}),
              EntriesOf(ps));
    // An entry remembers the file it was written in, not the file that the read started with.
    EXPECT_EQ(dir.file("d/sub.par"), FileOf(ps, "blk.inner"));
    EXPECT_EQ(dir.file("d/main.par"), FileOf(ps, "after"));
    EXPECT_EQ(dir.file("d/main.par"), ps.get_name());
}

TEST(ParamSetInclude, CompressedAndPercentForm)
{
    TempDir dir;
    ASSERT_EQ(0, mkdir(dir.file("d").c_str(), 0777));
    write_file(dir.file("sub.txt"), "z = $y;");
    std::string error;
    // gzip -c writes to its standard output, which is collected as d/sub.par.gz. The uncompressed
    // file stays outside d, so the include can only find the compressed one.
    ASSERT_EQ(0, kado_tools::RunProgramToFiles({"gzip", "-c", dir.file("sub.txt")},
                                               dir.file("d/sub.par.gz"), std::string(), error))
        << error;
    // Both spellings of the directive are used: one with a bare name and a comment behind it, the
    // other with a quoted name, extra semicolons and a comment. Neither may be taken for a stray
    // token.
    write_file(dir.file("d/main.par"),
               "y = 26;\n#include sub.par.gz // note\n%include \"sub.par.gz\";; /* c */\n");
    ParamSet ps(dir.file("d/main.par"));
    EXPECT_EQ("26", Value(ps, "z"));
    EXPECT_EQ(dir.file("d/sub.par.gz"), FileOf(ps, "z"));
}

TEST(ParamSetInclude, Errors)
{
    TempDir dir;
    write_file(dir.file("loop.par"), "#include loop.par\n");
    // No main.par is written here; its path only gives the text a name and a folder for relative
    // includes.
    const std::string loop = ReadError("#include loop.par\n", dir.file("main.par"));
    EXPECT_NE(std::string::npos,
              loop.find("Include file nesting too deep: 64 levels (" + dir.file("loop.par") + ")"))
        << loop;

    const std::string missing = ReadError("#include none.par\n", dir.file("main.par"));
    EXPECT_NE(std::string::npos,
              missing.find("Couldn't open file for reading: " + dir.file("none.par")))
        << missing;

    write_file(dir.file("bad.par"), "a = 1;\nb = ;\n1 = 2;\n");
    const std::string bad = ReadError("x = 1;\n#include bad.par\n", dir.file("main.par"));
    // The message names the file where the read began first, then the line and the name of the
    // file that holds the error. The 3 therefore counts lines of bad.par, although main.par has
    // only two.
    EXPECT_EQ("Error in parsing ParamSet file " + dir.file("main.par") + "; line 3, file " +
                  dir.file("bad.par") + ": Expecting parameter name, not '1' (" +
                  dir.file("bad.par") + ")",
              bad);
    // Past the end of every level the line is "EOF".
    EXPECT_EQ("Error in parsing ParamSet file m; line EOF, file m: Unmatched open bracket: m",
              ReadError("a {", "m"));
}

TEST(ParamSetInclude, EndOfTransmissionEndsAnIncludedFile)
{
    TempDir dir;
    // The byte 4 ends only the file that holds it: b is lost, but reading goes on in main.par
    // after the include, so c is set.
    write_file(dir.file("sub.par"), "a = 1;\n\x04\nb = 2;\n");
    write_file(dir.file("main.par"), "#include sub.par\nc = 3;\n");
    ParamSet ps(dir.file("main.par"));
    EXPECT_EQ((Entries{{"a", "1"}, {"c", "3"}}), EntriesOf(ps));
}

TEST(ParamSetUntrusted, TextOfUnknownOriginCannotReachAShell)
{
    TempDir dir;
    // A command that ran would create this file, so its absence at the end shows that none did.
    const std::string mark = dir.file("ran");
    const std::string texts[] = {
        "#include \"touch '" + mark + "' |\"\n",
        "#include 'touch " + mark + " |'\n",
        "#include \"/<__ptr:0x1000:std::istream__>/\"\n",
        "p = \"/<__ptr:0x1000:Kado::ObjectBuilderItf*__>/\";",
        "#include -\n",
        "#include <stdin>\n",
    };
    for (const std::string& text : texts) {
        // The stream constructor marks the text as of unknown origin, which is why it is used here
        // in place of ReadText().
        std::istringstream is(text);
        EXPECT_THROW(ParamSet(is, "", ""), std::invalid_argument) << text;
    }
    EXPECT_FALSE(ExistFileG(mark));

    // Compressed includes of trusted text are read, with quoted file names.
    ASSERT_EQ(0, mkdir(dir.file("it's $(x); y").c_str(), 0777));
    // The folder name holds a quote, a space, "$(", and ";", which a shell would interpret if the
    // name reached it unquoted.
    const std::string gz = dir.file("it's $(x); y/in.gz");
    {
        // The inner block destroys the stream, so the compressed file is complete before it is
        // included.
        PtrAuto<std::ostream> pos(OpenOutputFileG(gz, true));
        *pos << "n = 5;";
    }
    // Two layers of escaping are needed: first C quoting for the string itself, then "$" doubled,
    // because parameter text expands "$" inside double quotes and would look for a parameter named
    // x.
    std::string quoted = "\"" + ConvertStringToCFormatG(gz) + "\"";
    std::string escaped;
    for (char c : quoted)
        escaped += c == '$' ? std::string("$$") : std::string(1, c);
    ParamSet ps;
    ReadText(ps, "#include " + escaped + "\n", dir.file("main.par"));
    EXPECT_EQ("5", Value(ps, "n"));
    EXPECT_FALSE(ExistFileG(mark));
}

// Text of unknown origin includes nothing, not even a regular file, and the
// message shows nothing of what the file holds.
TEST(ParamSetUntrusted, IncludesAreRefusedWithoutContent)
{
    TempDir dir;
    write_file(dir.file("secret"), "root:SECRET-HASH:19000\n");
    const std::string fifo = dir.file("fifo");
    // Opening a FIFO for reading waits until somebody writes to it, so the refusal has to come
    // before the open or the test would hang.
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    const std::string names[] = {"/dev/stdin", "/proc/self/fd/0", fifo, "/dev/zero",
                                 dir.file("secret")};
    for (const std::string& name : names) {
        std::istringstream is("#include \"" + name + "\"\n");
        try {
            ParamSet ps(is, "", "");
            // Reached only when the constructor did not throw.
            ADD_FAILURE() << name;
        } catch (const std::invalid_argument& e) {
            const std::string what = e.what();
            EXPECT_NE(std::string::npos, what.find("Cannot include files from this parameter text"))
                << what;
            // A parser error would quote the token it stumbled over, so the refusal must come
            // before the file is parsed.
            EXPECT_EQ(std::string::npos, what.find("SECRET")) << what;
        }
    }
    // Trusted text includes regular files only.
    for (const std::string& name : {fifo, std::string("/dev/zero")}) {
        const std::string message = ReadError("#include \"" + name + "\"\n", dir.file("m.par"));
        EXPECT_NE(std::string::npos,
                  message.find("Cannot include " + name + ": not a regular file"))
            << message;
    }
}

// Hand-made texts that once took gigabytes: "$" doubling, nested blocks and
// an include fan-out end in a clear error.
TEST(ParamSetLimits, MemoryBombsFailWithAClearError)
{
    // a0 holds 16 bytes and each later value is twice the one before, so ai has 16 * 2^i bytes.
    // a16 reaches exactly 1048576 and passes; a17 is the first that is too long, long before a40.
    std::string doubling = "a0 = \"xxxxxxxxxxxxxxxx\";\n";
    for (int i = 1; i <= 40; ++i)
        doubling += "a" + std::to_string(i) + " = \"$a" + std::to_string(i - 1) + "$a" +
                    std::to_string(i - 1) + "\";\n";
    std::string nesting;
    // Opens 32768 blocks and closes none; the depth limit must stop the read before the missing
    // brackets are noticed.
    for (int i = 0; i < 32768; ++i)
        nesting += "a{";
    TempDir dir;
    // Each file but the last includes the next one twice, so f26.par would be read 2^26 = 67108864
    // times. The chain is only 27 files deep, below the nesting limit of 64, so the count of
    // includes has to stop it.
    for (int i = 0; i < 27; ++i) {
        std::string next = "f" + std::to_string(i + 1) + ".par";
        write_file(dir.file("f" + std::to_string(i) + ".par"),
                   i == 26 ? "x = 1;\n" : "#include " + next + "\n#include " + next + "\n");
    }
    const std::string fanOut = "#include f0.par\n";
    // Items of a list are expanded only to be checked, and dropped: a short
    // text of references to a long value would expand for minutes.
    std::string listing = doubling.substr(0, doubling.find("a17 ="));
    listing += "b = (";
    // One item expands to 1048576 bytes, so sixteen of them already make 16777216 and the next one
    // passes the bound. Bare and quoted references alternate, so both ways of expanding count.
    for (int i = 0; i < 1000; ++i)
        listing += i % 2 ? "$a16 " : "\"$a16\" ";
    listing += ");\n";

    struct Case {
        std::string text;
        std::string message;
    } const cases[] = {
        {doubling, "Value of a17 longer than 1048576 bytes after expansion"},
        {nesting, "Blocks nested too deep: more than 256 levels"},
        {fanOut, "More than 1000 includes in one read of parameter text"},
        {listing, "Parameter text expands to more than 16777216 bytes, in the list of b"},
    };
    for (const Case& c : cases) {
        const std::string message = ReadError(c.text, dir.file("main.par"));
        // The output is cut to 300 characters because a failing message could carry a very long
        // value.
        EXPECT_NE(std::string::npos, message.find(c.message)) << message.substr(0, 300);
    }

    // The bounds are settings.
    ParamReadLimits saved = GetParamReadLimitsG();
    ParamReadLimits small = saved;
    small.value_bytes = 64;
    small.read_bytes = 100;
    SetParamReadLimitsG(small);
    EXPECT_NE(
        std::string::npos,
        ReadError("a = \"" + std::string(65, 'x') + "\";").find("Value of a longer than 64 bytes"));
    // A list whose items are each short is held to the same bound once joined.
    EXPECT_NE(std::string::npos,
              ReadError("a = (" + std::string(40, 'x') + " " + std::string(40, 'y') + ");")
                  .find("Value of a longer than 64 bytes"));
    // Each value of 60 bytes is below the limit of 64, but the second brings the stored total to
    // at least 120, over the 100 allowed, so the error names b.
    EXPECT_NE(std::string::npos, ReadError("a = \"" + std::string(60, 'x') + "\";\nb = \"" +
                                           std::string(60, 'x') + "\";")
                                     .find("Parameter text stores more than 100 bytes, at b"));
    SetParamReadLimitsG(saved);
    ParamSet ps;
    // The 65 bytes refused above are accepted again, which shows that the old limits are back.
    ReadText(ps, "a = \"" + std::string(65, 'x') + "\";");
    EXPECT_EQ(65u, Value(ps, "a").size());
}

// A value read from text of unknown origin, looked up as a file name and
// opened, runs no command; views and copies keep its origin.
TEST(ParamSetUntrusted, PipeValueNeverReachesAShell)
{
    TempDir dir;
    const std::string mark = dir.file("ran");
    std::istringstream is("f = \"touch " + mark + " |\";\nblk { g = \"touch " + mark +
                          " |\"; s = \"-\"; }\n");
    ParamSet ps(is, "", "");
    ParamSet view(ps, "blk", false);
    ParamSet copy;
    // The copy puts the entries under the prefix "c", so f is looked up as c.f.
    copy.insert(ps, "c");
    const std::pair<const ParamSet*, std::string> lookups[] = {
        {&ps, "f"}, {&view, "g"}, {&view, "s"}, {&copy, "c.f"}};
    for (const auto& lookup : lookups) {
        // The answer is "" and not "default": a refused name is not treated as a missing one.
        const std::string name = lookup.first->find_filename(lookup.second, "default");
        EXPECT_EQ("", name) << lookup.second;
        // Goes on as a caller would: opening the empty name gives no stream, and the mark must not
        // appear.
        PtrAuto<std::istream> pis(OpenInputFileG(name, false));
        EXPECT_EQ(nullptr, pis.get()) << lookup.second;
    }
    EXPECT_FALSE(ExistFileG(mark));

    // The same value from a trusted file keeps its meaning.
    ParamSet trusted;
    // Only the way of reading differs from above: read_stream() keeps the name with its "|".
    ReadText(trusted, "f = \"cat |\";");
    EXPECT_EQ("cat |", trusted.find_filename("f", ""));
}

// File names of unknown origin (a package's text, a client's) stay in their
// folder, beside the file that defined them when there is one, and are
// never absolute.  Text of the program's own keeps every name.
TEST(ParamSetUntrusted, NamesThatLeaveTheirFolderAreRefused)
{
    // "a/../../x" goes down one folder and up two, so it ends outside. "a..b/..c" has dots in its
    // names, but no part is exactly "..", so it stays inside.
    std::string const text =
        "up = \"../x\"; deep = \"a/../../x\"; abs = \"/etc/passwd\";\n"
        "dots = \"a..b/..c\"; rel = \"sub/x\";\n";
    std::istringstream is(text);
    ParamSet package(is, "", "");
    // Reading uses up a stream, so the second set needs its own over the same text.
    std::istringstream beside_is(text);
    // The name gives these entries a defining file, so sub/x becomes /pkgs/sub/x. The rule against
    // leaving the folder applies all the same.
    ParamSet beside(beside_is, "/pkgs/tone.pkg", "/pkgs/tone.pkg");
    ParamSet client;
    // insert_client() gives single entries the restrictions that the stream constructor gives a
    // whole text; plain insert() below does not.
    client.insert_client("abs", "/etc/passwd");
    client.insert_client("up", "../x");
    client.insert_client("rel", "sub/x");
    ParamSet own;
    own.insert("up", "../x");
    own.insert("abs", "/etc/passwd");
    struct Case {
        const ParamSet* set;
        const char* name;
        const char* expected;
    } const cases[] = {
        {&package, "up", ""},         {&package, "deep", ""},
        {&package, "abs", ""},        {&package, "dots", "a..b/..c"},
        {&package, "rel", "sub/x"},   {&beside, "rel", "/pkgs/sub/x"},
        {&beside, "abs", ""},         {&beside, "up", ""},
        {&client, "abs", ""},         {&client, "up", ""},
        {&client, "rel", "sub/x"},    {&own, "up", "../x"},
        {&own, "abs", "/etc/passwd"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, c.set->find_filename(c.name, "default")) << c.name;
}

TEST(ParamSetUntrusted, ErrorsNameUnknownFile)
{
    std::istringstream is("a = ;\n1 = 2;");
    try {
        ParamSet ps(is, "", "");
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(
            "Error in parsing ParamSet file <unknown_file>; line 2, file <unknown_file>: "
            "Expecting parameter name, not '1' (<unknown_file>)",
            std::string(e.what()));
    }
}

TEST(ParamSetReadFile, ErrorCodes)
{
    TempDir dir;
    ParamSet ps;
    // A fresh ErrorInfo for each read keeps a code left by one call from being taken for the
    // result of the next.
    ErrorInfo info;
    EXPECT_FALSE(ps.read(dir.file("none.par"), info));
    // read() reports through ErrorInfo and does not throw: 11 when the file cannot be opened, 6
    // when its text does not parse, 0 on success.
    EXPECT_EQ(11, info.get_code());
    EXPECT_EQ(0u, info.get_message().find("Unable to open file: " + dir.file("none.par")));

    write_file(dir.file("bad.par"), "a = 1;\n1 = 2;\n");
    ErrorInfo info2;
    EXPECT_FALSE(ps.read(dir.file("bad.par"), info2));
    EXPECT_EQ(6, info2.get_code());
    EXPECT_NE(std::string::npos, info2.get_message().find("Expecting parameter name"));
    // The entry before the bad line stays in the set even though read() returned false.
    EXPECT_EQ("1", Value(ps, "a"));

    write_file(dir.file("good.par"), "b = 2;");
    ErrorInfo info3;
    EXPECT_TRUE(ps.read(dir.file("good.par"), info3));
    EXPECT_EQ(0, info3.get_code());
    EXPECT_EQ(dir.file("good.par"), ps.get_name());
}

TEST(ParamSetWrite, PrintForms)
{
    ParamSet ps;
    ps.insert("s", "x y", "");
    ps.insert("n", "1e3", "");
    ps.insert("t", "true", "");
    ps.insert("e", "", "");
    ps.insert("tab", "a\tb", "");
    ps.insert("d", "a$b", "");
    ps.insert("lead", " 12", "");
    std::ostringstream os;
    ps.print(os);
    // Values that are plain numbers or words are printed bare and keep their spelling, as 1e3
    // does. Others are quoted: " 12" would lose its leading space, and "$" is doubled because
    // reading would otherwise expand it.
    EXPECT_EQ(
        "s = \"x y\";\nn = 1e3;\nt = true;\ne = \"\";\ntab = \"a\\tb\";\n"
        "d = \"a$$b\";\nlead = \" 12\";\n",
        os.str());

    // A lookup marks the entry as used, and print() with true leaves used entries out, so s
    // disappears and n stays.
    ps.find_string("s", "");
    std::ostringstream unused;
    ps.print(unused, true);
    EXPECT_EQ(std::string::npos, unused.str().find("s = "));
    EXPECT_NE(std::string::npos, unused.str().find("n = 1e3;"));
}

TEST(ParamSetWrite, PrintThenReadGivesTheSameSet)
{
    ParamSet ps;
    // These values would be read differently if printed as they are: references that would be
    // expanded, quotes, spaces at the ends, a semicolon, a comment start, parentheses and bytes
    // that are not printable.
    const Entries entries = {
        {"plain", "word"},
        {"num", "42"},
        {"hex", "0x1f"},
        {"dollar", "$a"},
        {"dollars", "$$ ${x} $(y)"},
        {"quotes", "'\"both\"'"},
        {"tab", "\t"},
        {"lead", "  12"},
        {"trail", "12 "},
        {"empty", ""},
        {"nl", "a\nb"},
        {"bytes", "\x01\xff"},
        {"semi", "a;b=c//d"},
        {"notnum", "nan"},
        {"list", "(1 2)"},
    };
    for (const auto& e : entries)
        ps.insert(e.first, e.second, "");
    std::stringstream ss;
    ps.print(ss);
    ParamSet back;
    // "$a" and "${x}" name no parameter of the set, so a "$" printed without doubling would make
    // this read throw.
    back.read_stream(ss, "", "");
    EXPECT_EQ(entries, EntriesOf(back)) << ss.str();

    TempDir dir;
    // The same trip through a file whose name ends in .gz.
    ps.write(dir.file("out.par.gz"));
    ParamSet fromFile(dir.file("out.par.gz"));
    EXPECT_EQ(entries, EntriesOf(fromFile));
}

TEST(ParamSetConstruct, FromKeyValueStrings)
{
    KadoLx::vector<std::string> items;
    items.push_back("a=1");
    // The first "=" separates key and value; later ones belong to the value, and so do the spaces
    // around it.
    items.push_back("b= x = y ");
    ParamSet ps(items);
    EXPECT_EQ((Entries{{"a", "1"}, {"b", " x = y "}}), EntriesOf(ps));

    // An array of items has no length, so it must end with a null pointer.
    const char* const arr[] = {"k=v", "e=", nullptr};
    EXPECT_EQ((Entries{{"k", "v"}, {"e", ""}}), EntriesOf(ParamSet(arr)));
    const char* const none[] = {nullptr};
    EXPECT_TRUE(ParamSet(none).empty());

    struct Case {
        const char* item;
        std::string message;
    } cases[] = {{"novalue", "ParamSet: initializer must have '=' character: novalue"},
                 {"a b=1", "ParamSet: initializer can't have space in key name: a b=1"},
                 {"a\t=1", "ParamSet: initializer can't have space in key name: a\t=1"}};
    for (const Case& c : cases) {
        // A valid item comes first, so the bad one must be found wherever it stands in the list.
        const char* const bad[] = {"ok=1", c.item, nullptr};
        try {
            ParamSet p(bad);
            ADD_FAILURE() << c.item;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(c.message, e.what());
        }
    }
}

TEST(ParamSetConstruct, ThrowErrorContext)
{
    // The arrow appears only when both names are given and differ; equal names are shown once.
    struct Case {
        const char *name, *file, *message;
    } cases[] = {{"set", "", "ParamSet (set): m"},
                 {"", "f", "ParamSet (f): m"},
                 {"set", "set", "ParamSet (set): m"},
                 {"set", "f", "ParamSet (set --> f): m"},
                 {"", "", "ParamSet: m"}};
    for (const Case& c : cases) {
        ParamSet ps;
        ps.set_name(c.name);
        try {
            ps.throw_error("m", c.file);
            ADD_FAILURE();
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(c.message, std::string(e.what()));
        }
    }
}

TEST(ParamSetExpand, References)
{
    ParamSet ps;
    ps.insert("a", "1", "");
    // The pattern needs something before the dot, so "$(m.w)" finds it and a bare "$w" does not.
    ps.insert("*.w", "W", "");
    ps.insert("b_2", "B", "");
    // A name without brackets ends at the first character that cannot belong to it, so "$a-$b_2"
    // holds two names. A "$" with no name after it stays as it is.
    struct Case {
        const char *text, *out;
        bool ok;
    } cases[] = {
        {"$a-$b_2", "1-B", true},       {"$(a)$$", "1$", true}, {"x.$w", "x.", false},
        {"$(m.w)", "W", true},          {"end$", "end$", true}, {"$-", "$-", true},
        {"$q and $a", " and 1", false}, {"$()", "", true},
    };
    for (const Case& c : cases) {
        std::string text = c.text;
        // An undefined name gives false but is still replaced by nothing, so "$q and $a" becomes "
        // and 1".
        EXPECT_EQ(c.ok, ExpandParamsInPlaceG(text, ps, '$')) << c.text;
        EXPECT_EQ(c.out, text) << c.text;
        // The copying form discards the partial result: after a failure it returns "" for the
        // whole text.
        EXPECT_EQ(c.ok ? c.out : "", ExpandParamsG(c.text, ps, '$', false)) << c.text;
    }
    // With 0 as the marker character, "@" introduces a reference.
    EXPECT_EQ("1", ExpandParamsG("@a", ps, 0, true));
    ps.set_name("S");
    try {
        ExpandParamsG("$q", ps, '$', true);
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ("ParamSet (S): undefined parameter (q) when expanding string: $q",
                  std::string(e.what()));
    }
    std::string open = "${a";
    // An unclosed bracket throws even from the form that reports undefined names by its return
    // value.
    EXPECT_THROW(ExpandParamsInPlaceG(open, ps, '$'), std::invalid_argument);
}

TEST(ParamSetHelpers, ParseParamList)
{
    // Items are split at "+" outside quotes and parentheses. Parentheses around a whole item are
    // removed, those after a name stay, and so do quotes. Empty items between two plus signs are
    // dropped.
    struct Case {
        const char* text;
        std::vector<std::string> out;
    } cases[] = {
        {"a + (b + c) + 'd+e'", {"a", "b + c", "'d+e'"}},
        {" text + soxdat(x=1) ", {"text", "soxdat(x=1)"}},
        {"a + + b", {"a", "b"}},
        {"( x )", {"x"}},
        {"\"q\\\"+\" + z", {"\"q\\\"+\"", "z"}},
        {"", {}},
    };
    for (const Case& c : cases) {
        KadoLx::vector<std::string> out;
        // Leftover content must be cleared, otherwise it would be found at index 0 in place of the
        // first item.
        out.push_back("stale");
        ASSERT_EQ(static_cast<int>(c.out.size()), ParseParamListG(c.text, "ctx", out)) << c.text;
        for (size_t i = 0; i < c.out.size(); ++i)
            EXPECT_EQ(c.out[i], out.at(static_cast<unsigned>(i))) << c.text;
    }
    struct Bad {
        const char *text, *message;
    } bad[] = {{"a)", "Unbalanced parens in ctx: a)"},
               {"(a + b", "Unbalanced parens in ctx: (a + b"},
               {"'a + b", "Unbalanced quotes in ctx: 'a + b"}};
    for (const Bad& b : bad) {
        KadoLx::vector<std::string> out;
        try {
            ParseParamListG(b.text, "ctx", out);
            ADD_FAILURE() << b.text;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(b.message, std::string(e.what()));
        }
    }
}

TEST(ParamSetHelpers, CatDirNameAndEndOfFile)
{
    // A folder that means the current one adds nothing to the name, and a slash that is already
    // there is not doubled.
    EXPECT_EQ("x", CatDirNameG("./", "x"));
    EXPECT_EQ("x", CatDirNameG(".", "x"));
    EXPECT_EQ("x", CatDirNameG("", "x"));
    EXPECT_EQ("d/x", CatDirNameG("d", "x"));
    EXPECT_EQ("d/x", CatDirNameG("d/", "x"));

    std::istringstream empty("");
    EXPECT_TRUE(EndOfFileG(empty));
    // Asking must not leave the stream in its end state, or later checks of the stream would fail.
    EXPECT_TRUE(empty.good());
    std::istringstream one("z");
    EXPECT_FALSE(EndOfFileG(one));
    // The question must not consume the character either.
    EXPECT_EQ('z', one.get());
    EXPECT_TRUE(EndOfFileG(one));
}

TEST(ParamSetFileNames, ResolvedAgainstTheDefiningFile)
{
    ParamSet ps;
    // The third argument is the file that defines the entry; a relative value is resolved against
    // its folder.
    ps.insert("model.file", "data/x.bin", "/opt/p/params.par");
    ps.insert("code", "data/x.bin", "");
    ps.insert("abs", "/abs/x.bin", "/opt/p/params.par");
    ps.insert("dash", "-", "/opt/p/params.par");
    // An entry defined in /dev/null must not turn into /dev/x.
    ps.insert("null", "x", "/dev/null");
    EXPECT_EQ("/opt/p/data/x.bin", ps.find_filename("model.file", "d"));
    EXPECT_EQ("data/x.bin", ps.find_filename("code", "d"));
    EXPECT_EQ("/abs/x.bin", ps.find_filename("abs", "d"));
    EXPECT_EQ("-", ps.find_filename("dash", "d"));
    EXPECT_EQ("x", ps.find_filename("null", "d"));
    // The default is returned as written, without being resolved against any file.
    EXPECT_EQ("rel/default", ps.find_filename("absent", "rel/default"));
    // A missing name gives "" here and no exception, despite the "must".
    EXPECT_EQ("", ps.find_filename_must("absent"));
    EXPECT_EQ("/opt/p/data/x.bin", ps.find_filename_must("model.file"));

    std::istringstream in("x");
    ps.insert("stream", "std::istream", &in);
    // An entry that points to an input stream answers with the encoded name of that stream; a
    // pointer of another type, below, gives "".
    EXPECT_EQ(GetIStreamFileNameG(in).text(), ps.find_filename("stream", "d"));
    int other = 0;
    ps.insert("other", "int*", &other);
    EXPECT_EQ("", ps.find_filename("other", "d"));
}

TEST(ParamSetFileNames, EntryInsertedWithItsDefiningFile)
{
    ParamSet ps;
    ps.insert_with_file("model", "data/x.bin", "/opt/p/base.par");
    EXPECT_EQ("/opt/p/base.par", ps.find("model").get_file());
    EXPECT_EQ("/opt/p/data/x.bin", ps.find_filename("model", "d"));
}

TEST(ParamSetEnhancedNames, Parse)
{
    ParamSet target;
    // The text before "@" is the file, the word after it the format, and the rest are settings
    // separated by "," or ";". The last argument asks for the returned name to be resolved against
    // the base path.
    EXPECT_EQ("/opt/p/out.dat", ParseEnhancedFileNameG("out.dat@text,precision=3;mode='a b'",
                                                       target, "/opt/p/params.par", true));
    // The target keeps the name as it was written; only the returned one is resolved.
    EXPECT_EQ("out.dat", Value(target, "_file"));
    EXPECT_EQ("text", Value(target, "_format"));
    EXPECT_EQ(3, target.find_int("precision", 0));
    EXPECT_EQ("a b", Value(target, "mode"));
    EXPECT_EQ("/opt/p/params.par", Value(target, "_base_path"));
    // The base path itself has no defining file, while the entries taken from the text get the
    // base path as theirs.
    EXPECT_EQ("", FileOf(target, "_base_path"));
    EXPECT_EQ("/opt/p/params.par", FileOf(target, "_file"));
    EXPECT_EQ("/opt/p/params.par", FileOf(target, "mode"));

    // Quotes keep "," and "@" as part of the name. Without them the last "@" starts the format, so
    // "a@b@fmt" is the file a@b. Spaces before the name are dropped, those after it are kept, and
    // a "_file" setting does not replace the name.
    struct Case {
        const char* text;
        const char* file;
        const char* format;  // "<missing>" when none
        const char* returned;
    } cases[] = {
        {"'a,b@c.dat'", "a,b@c.dat", "<missing>", "a,b@c.dat"},
        {"x.dat@", "x.dat", "<missing>", "x.dat"},
        {"x.dat ,k=1", "x.dat ", "<missing>", "x.dat "},
        {"  a@b@fmt", "a@b", "fmt", "a@b"},
        {"\"q\\tz\"@f;_file=ignored", "q\tz", "f", "q\tz"},
    };
    for (const Case& c : cases) {
        ParamSet t;
        EXPECT_EQ(c.returned, ParseEnhancedFileNameG(c.text, t, "/b/p.par", false)) << c.text;
        EXPECT_EQ(c.file, Value(t, "_file")) << c.text;
        EXPECT_EQ(c.format, Value(t, "_format")) << c.text;
    }

    ParamSet t;
    try {
        ParseEnhancedFileNameG("'\\400'", t, "", false);
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ("Invalid quote expression: '\\400'", std::string(e.what()));
    }
    try {
        // The settings are read as parameter text, so a key that starts with a digit fails with
        // the error of the parser.
        ParseEnhancedFileNameG("x,1=2", t, "", false);
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(0u, std::string(e.what()).find(
                          "Error in parsing ParamSet file enhanced file name: x,1=2"));
    }
}

TEST(ParamSetEnhancedNames, BasePathFromSettingsOrTarget)
{
    ParamSet t;
    // A base path among the settings wins over the one passed as argument, both for the result and
    // as the defining file.
    EXPECT_EQ("/q/o.dat", ParseEnhancedFileNameG("o.dat,_base_path=/q/b.par", t, "/p/a.par", true));
    EXPECT_EQ("/q/b.par", FileOf(t, "_file"));

    ParamSet t2;
    // One already in the target wins over the argument as well.
    t2.insert("_base_path", "/r/c.par", "");
    EXPECT_EQ("/r/o.dat", ParseEnhancedFileNameG("o.dat", t2, "/p/a.par", true));
}

TEST(ParamSetEnhancedNames, FindAttachesTheDefiningFile)
{
    ParamSet ps;
    ps.insert("out", "o.dat", "/p/a.par");
    ps.insert("own", "o.dat,_base_path=/q/b.par", "/p/a.par");
    ps.insert("empty", "", "/p/a.par");
    ps.insert("odd", "o.dat@f", "/p/$x \"q\"\\/a.par");
    // The defining file travels inside the returned text as a setting, so a later parse can
    // resolve the name without the set. A value that has its own base path is left alone, and so
    // is an empty one. A default gets an empty base path, since no file defines it.
    EXPECT_EQ("o.dat,_base_path=\"/p/a.par\"", FindEnhancedFileNameG(ps, "out", "", false));
    EXPECT_EQ("o.dat,_base_path=/q/b.par", FindEnhancedFileNameG(ps, "own", "", false));
    EXPECT_EQ("", FindEnhancedFileNameG(ps, "empty", "", false));
    EXPECT_EQ("d.dat,_base_path=\"\"", FindEnhancedFileNameG(ps, "absent", "d.dat", false));

    // A defining file holding "$", quotes and backslashes resolves as it is.
    ParamSet target;
    // The path must survive quoting on one side and expansion on the other; an unescaped "$x"
    // would be taken for an undefined parameter.
    EXPECT_EQ(
        "/p/$x \"q\"\\/o.dat",
        ParseEnhancedFileNameG(FindEnhancedFileNameG(ps, "odd", "", false), target, "", true));
    EXPECT_EQ("/p/$x \"q\"\\/a.par", Value(target, "_base_path"));

    ps.set_name("set");
    try {
        FindEnhancedFileNameG(ps, "absent", "", true);
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ("FindEnhancedFileNameG(): required parameter missing (absent): set",
                  std::string(e.what()));
    }
    // In a view the short name would be ambiguous, so the message adds the full one with its
    // prefix.
    ParamSet view(ps, "sub", true);
    try {
        FindEnhancedFileNameG(view, "x", "", true);
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ("FindEnhancedFileNameG(): required parameter missing (x, full name: sub.x): set",
                  std::string(e.what()));
    }
}

TEST(ParamSetLookupTrace, EveryTypedLookupIsTracedAtDebug)
{
    kado_test::LogCapture log("DEBUG");
    ParamSet ps;
    ps.insert("i", "5", "");
    ps.insert("b", "yes", "");
    ps.insert("d", "1.5", "");
    ps.insert("s", "text", "");
    ps.insert("f", "x.dat", "/p/a.par");
    ParamSet view(ps, "v", true);
    // Drops what was logged during the setup, so that only the lookups are compared.
    log.clear();
    ps.find_int("i", 0);
    ps.find_bool("b", false);
    ps.find_float("d", 0.0);
    std::string s;
    ps.find("s", s, false);
    ps.find_int("absent", 7);
    ps.find_filename("f", "");
    view.find_filename("g", "def");
    // The trace shows the converted value, so "yes" appears as true and 1.5 with six decimals. A
    // file name appears as stored, not resolved, and a name looked up through a view appears with
    // its full prefix.
    EXPECT_EQ((std::vector<std::string>{"i = 5", "b = true", "d = 1.500000", "s = text",
                                        "default: absent = 7", "f = x.dat", "default: v.g = def"}),
              log.messages());
}

TEST(ParamSetLookupTrace, NothingBelowDebug)
{
    kado_test::LogCapture log("INFO");
    ParamSet ps;
    ps.insert("i", "5", "");
    ps.find_int("i", 0);
    // The same lookups leave a trace at DEBUG, so an empty log shows that the level filters them.
    ps.find_filename("i", "");
    EXPECT_TRUE(log.messages().empty());
}
