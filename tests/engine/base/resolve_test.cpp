// Typed resolver: stanza variants, typed lookups, file names, item files and
// members of packed files.
#include "resolve.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cfloat>
#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "../log_fixture.h"
#include "nlsfunc.h"
#include "test_util.h"

namespace {

using kado_test::write_file;

// One above INT_MIN. INT_MIN itself, given as a default, marks an int or short tag as required, so
// "no lower limit" stays a different number from that marker.
const int kNoMin = -2147483647;
const int kNoMax = 2147483647;

// Shifts by 0, 8, 16 and 24 bits, lowest byte first, so the image does not depend on the byte
// order of the host: 40 gives 28 00 00 00 in hex.
std::string le32(uint32_t v)
{
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i)
        out[i] = (char)(v >> (8 * i));
    return out;
}

// Overwrites four bytes in place and keeps the length, provided that at + 4 lies within the image.
// Near the end the string would grow, and a position past the end throws.
void set32(std::string& image, size_t at, uint32_t v) { image.replace(at, 4, le32(v)); }

struct Member {
    std::string name;
    std::string bytes;
};

// A packed file: "PKG1", the directory size, an entry per member (name
// padded to 4 bytes, offset of the member's end), then the members.
std::string package(const std::vector<Member>& members)
{
    // Eight header bytes plus eight per member: four members give 40. The entry with zero-based
    // index i starts at 8 + 8 * i and its end offset sits at 12 + 8 * i.
    uint32_t directory = (uint32_t)(8 * (members.size() + 1));
    std::string out = "PKG1" + le32(directory);
    uint32_t end = directory;
    for (const Member& m : members) {
        // Ends are counted from the start of the file, so a member begins where the one before it
        // ends, and the first begins at the directory size. An empty member repeats the previous
        // end.
        end += (uint32_t)m.bytes.size();
        std::string name = m.name;
        // Pads with zero bytes or cuts to the field width. A four-letter name fills the field and
        // leaves no terminator, so a reader has to compare by length.
        name.resize(4, '\0');
        out += name + le32(end);
    }
    for (const Member& m : members)
        out += m.bytes;
    return out;
}

// Gives each test a fresh configuration folder and the path of a primary file in it. Relative file
// names in the tests resolve against that folder, which is why expected paths are built from cfg_.
class ResolveTest : public EngineLogTest {
protected:
    void SetUp() override
    {
        EngineLogTest::SetUp();
        cfg_ = dir_.file("cfg");
        ASSERT_EQ(mkdir(cfg_.c_str(), 0755), 0);
        primary_ = cfg_ + "/task.cfg";
    }
    void TearDown() override
    {
        // The code page is set through a free function, not on a resolver, so it would outlive a
        // test that switches it and stops early. The reset keeps the next test independent of
        // that.
        vt_set_cp(1252);
        EngineLogTest::TearDown();
    }

    // Writes the primary file and opens it with r.
    void open(Resolve& r, const std::string& text, const char* suffix = nullptr)
    {
        write_file(primary_, text);
        // A failed ASSERT returns from this helper but not from the test that called it. Callers
        // therefore wrap the call in ASSERT_NO_FATAL_FAILURE, or they would go on with an unopened
        // resolver.
        ASSERT_EQ(r.open(primary_.c_str(), 0, suffix), 0);
    }

    std::string cfg_;
    std::string primary_;
};

// --- stanza variants and the secondary file --------------------------------

TEST_F(ResolveTest, LookupOrder)
{
    // With the suffix "-Enroll" the candidates are Decoder-Enroll, then Decoder-, then Decoder.
    // Tag a stands in all three, b is missing from the first and c from the first two, so each tag
    // stops at a different candidate.
    write_file(primary_,
               "Decoder:\n  a = plain\n  b = plain\n  c = plain\n"
               "Decoder-Enroll:\n  a = enroll\n"
               "Decoder-:\n  a = short\n  b = short\n"
               "DecoderX:\n  a = x\n");
    std::string secondary = cfg_ + "/over.cfg";
    write_file(secondary, "Decoder:\n  c = second\n  s = only\nDecoderX:\n  b = second-x\n");

    struct Case {
        const char* suffix;
        const char* tag;
        short secondaryFirst;
        const char* value;  // null: not found
        int fromSecondary;
    };
    const Case cases[] = {
        {"", "a", 0, "plain", 0},
        {"X", "a", 0, "x", 0},  // the variant hides the plain stanza
        {"X", "b", 0, "plain", 0},
        {"-Enroll", "a", 0, "enroll", 0},
        {"-Enroll", "b", 0, "short", 0},  // the cut name comes in between
        {"-Enroll", "c", 0, "plain", 0},
        {"", "c", 0, "plain", 0},  // the secondary only when asked for
        {"", "c", 1, "second", 1},
        {"", "s", 0, nullptr, 0},
        {"", "s", 1, "only", 1},
        {"X", "b", 1, "second-x", 1},  // per candidate, the secondary first
        {"X", "a", 1, "x", 0},         // the variant of the primary before the plain secondary
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.suffix) + " " + c.tag + " " + std::to_string(c.secondaryFirst));
        Resolve r("Parameters", 1, 0);
        r.SetStanza("Decoder");
        // The order of the two calls gives the files their roles: the first file opened is the
        // primary, the next one the secondary. The suffix is passed to both.
        ASSERT_EQ(r.open(primary_.c_str(), 0, c.suffix), 0);
        ASSERT_EQ(r.open(secondary.c_str(), 0, c.suffix), 0);
        const char* got = r.Lookup(c.tag, c.secondaryFirst);
        if (c.value)
            EXPECT_STREQ(got, c.value);
        else
            EXPECT_EQ(got, nullptr);
        // Tells where the preceding Lookup found its value, and is 0 as well when nothing was
        // found, so it has to be read together with the result.
        EXPECT_EQ(r.FoundInSecondary(), c.fromSecondary);
    }
}

TEST_F(ResolveTest, NamesAreCutToTheirFields)
{
    std::string stanza(120, 'S');
    // The stanza name keeps 99 characters, the suffix 11, the combined name
    // 99 in all.
    write_file(primary_, std::string(99, 'S') + ":\n  t = cut\n");
    Resolve r("Parameters", 1, 0);
    // The 120 characters are cut to 99, which already fills the combined name. No room is left for
    // the suffix, and the lookup ends at the stanza of exactly 99 characters written above.
    r.SetStanza(stanza.c_str());
    ASSERT_EQ(r.open(primary_.c_str(), 0, "0123456789ABCDEF"), 0);
    EXPECT_STREQ(r.Lookup("t", 0), "cut");

    // Null drops the stanza set before, so the tag that was just found is out of reach although
    // the file is still open.
    r.SetStanza(nullptr);
    EXPECT_EQ(r.Lookup("t", 0), nullptr);
    // Closing twice is allowed, and the second call reports success too.
    EXPECT_EQ(r.close(), 0);
    EXPECT_EQ(r.close(), 0);
}

// --- typed lookups -----------------------------------------------------------

TEST_F(ResolveTest, IntegerParameters)
{
    Resolve r("Parameters", 1, 0);
    ASSERT_NO_FATAL_FAILURE(
        open(r,
             "Parameters:\n  sixty = 60\n  mixed = 12ab\n  letters = x1\n  signed =  -7\n"
             "  huge = 99999999999\n"));
    // Throws away what opening the file logged, so that the capture in the loop holds the records
    // of one lookup. The other tests do the same after open.
    capture();

    // One row per lookup: the limits go in, the stored value and return code come out. The field
    // named holds the number the warning must show, which is the one before clamping: 60 for a tag
    // clamped to 50.
    struct Case {
        const char* tag;
        int deflt, min, max;
        int value, rc;
        int message;  // catalogue number, 0 for none
        double named;
    };
    const Case cases[] = {
        {"missing", 25, kNoMin, kNoMax, 25, 0, 0, 0},
        {"missing", INT_MIN, kNoMin, kNoMax, INT_MIN, 1, 55, 0},
        {"sixty", 0, 1, 50, 50, 1, 79, 60},
        {"sixty", 0, 70, 80, 70, 1, 79, 60},
        {"missing", 99, 1, 50, 50, 1, 79, 99},  // the default is clamped too
        {"mixed", 0, kNoMin, kNoMax, 12, 0, 0, 0},
        {"letters", 5, kNoMin, kNoMax, 0, 0, 0, 0},
        {"signed", 0, kNoMin, kNoMax, -7, 0, 0, 0},
        {"huge", 0, kNoMin, kNoMax, kNoMax, 0, 0, 0},  // saturates, no wrap
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tag) + " " + std::to_string(c.deflt));
        // A value that no row expects, so a lookup that leaves its output untouched fails the
        // comparison.
        int out = -12345;
        EXPECT_EQ(r.Parameter(c.tag, out, c.deflt, c.min, c.max, 0), c.rc);
        EXPECT_EQ(out, c.value);
        Captured got = capture();
        if (c.message == 0) {
            EXPECT_TRUE(got.messages.empty());
            std::string tag = c.tag;
            // The trace pads the tag to 23 columns before " = ", so "mixed" is followed by 18
            // blanks of padding.
            tag.resize(23, ' ');
            EXPECT_TRUE(got.has_line("    " + tag + " = " + std::to_string(c.value)));
            continue;
        }
        // Has to be fatal: the next line reads the first message, which does not exist when the
        // list is empty.
        ASSERT_EQ(got.numbers(), std::vector<int>{c.message});
        const tlk::Record& m = got.messages[0];
        EXPECT_EQ(m.args[1].text, "Resolve::Parameter");
        // The two messages order their arguments differently: 55 has the tag and then the file, 79
        // has the value and then the tag. The missing tag with default INT_MIN gives 55 and keeps
        // INT_MIN, although that lies below kNoMin, so it is not clamped.
        if (c.message == 55) {
            EXPECT_EQ(m.args[2].text, c.tag);
            EXPECT_EQ(m.args[3].text, primary_);
            EXPECT_TRUE(got.has_line("missing                  *UNDEFINED*"));
            EXPECT_TRUE(
                got.has_line("DRQAE0099W: Warning: Resolve::Parameter: Required tag "
                             "'missing' is missing in file '" +
                             primary_ + "'."));
        } else {
            // The value travels as a double even for an int parameter, so the same message also
            // serves short, float and double lookups.
            EXPECT_EQ(m.args[2].type, LOG_ARG_DOUBLE);
            EXPECT_EQ(m.args[2].double_value, c.named);
            EXPECT_EQ(m.args[3].text, c.tag);
            EXPECT_TRUE(got.has_line("DRQAE0136W: Warning: Resolve::Parameter: Value " +
                                     std::to_string((int)c.named) + " of tag '" + c.tag +
                                     "' in file '" + primary_ + "' is out of range."));
            // The stored value tells which limit was hit: 60 in 1 to 50 is stored as 50, the upper
            // limit, while 60 in 70 to 80 is stored as 70, the lower one.
            EXPECT_TRUE(got.has_line(c.value == c.max ? "exceeds recommended value of"
                                                      : "is below recommended value of"));
        }
    }
}

TEST_F(ResolveTest, ShortDoubleFloatAndTextParameters)
{
    Resolve r("Parameters", 1, 0);
    ASSERT_NO_FATAL_FAILURE(open(r,
                                 "Parameters:\n  big = 40000\n  small = -40000\n  ok = 123\n"
                                 "  half = 0.5e0\n  nan = nan\n  word = hello\n"));
    capture();

    short s = 0;
    // The limits passed in are wider than a short, so the range of the type has to be applied as
    // well. Plain truncation of 40000 would give 40000 - 65536 = -25536.
    EXPECT_EQ(r.Parameter("big", s, 0, kNoMin, kNoMax, 0), 1);
    EXPECT_EQ(s, 32767);  // clamped, not the low 16 bits
    Captured got = capture();
    ASSERT_EQ(got.numbers(), std::vector<int>{79});
    EXPECT_EQ(got.messages[0].args[2].double_value, 40000.0);
    EXPECT_EQ(r.Parameter("small", s, 0, kNoMin, kNoMax, 0), 1);
    EXPECT_EQ(s, -32768);
    EXPECT_EQ(r.Parameter("ok", s, 0, 1, 200, 0), 0);
    EXPECT_EQ(s, 123);
    EXPECT_EQ(r.Parameter("missing", s, INT_MIN, kNoMin, kNoMax, 0), 1);
    EXPECT_EQ(s, 0);  // the required case stores 0
    capture();

    double d = 0;
    EXPECT_EQ(r.Parameter("half", d, 0.0, -DBL_MAX, DBL_MAX, 0), 0);
    EXPECT_EQ(d, 0.5);
    EXPECT_EQ(r.Parameter("half", d, 0.0, 1.0, 2.0, 0), 1);
    EXPECT_EQ(d, 1.0);
    // NaN compares false with both limits, so a plain pair of "less than" and "greater than" tests
    // would let it through. It is stored as the lower limit and reported as out of range.
    EXPECT_EQ(r.Parameter("nan", d, 0.0, -DBL_MAX, DBL_MAX, 0), 1);  // NaN counts as below
    EXPECT_EQ(d, -DBL_MAX);
    // DBL_MIN is the required marker for doubles. It is the smallest positive normal number, not
    // the most negative one, so it lies inside these limits and is recognised by its exact value.
    EXPECT_EQ(r.Parameter("missing", d, DBL_MIN, -DBL_MAX, DBL_MAX, 0), 1);
    EXPECT_EQ(d, DBL_MIN);
    // One message for each of the three lookups that returned 1. The first lookup of "half" is
    // within its limits and adds none.
    EXPECT_EQ(capture().numbers(), (std::vector<int>{79, 79, 55}));
    float f = 0;
    EXPECT_EQ(r.Parameter("half", f, 0.0, 0.0, 0.25, 0), 1);
    EXPECT_EQ(f, 0.25f);

    const char* text = nullptr;
    EXPECT_EQ(r.Parameter("word", text, "dflt", 0), 0);
    EXPECT_STREQ(text, "hello");
    const char* deflt = "dflt";
    EXPECT_EQ(r.Parameter("missing", text, deflt, 0), 0);
    // Compares pointers: the caller's default comes back itself, not a copy, so it has to live as
    // long as the result is used.
    EXPECT_EQ(text, deflt);
    capture();
    // A null default marks a text tag as required. The output is set to null too, replacing the
    // pointer left by the lookup before.
    EXPECT_EQ(r.Parameter("missing", text, nullptr, 0), 1);
    EXPECT_EQ(text, nullptr);
    got = capture();
    ASSERT_EQ(got.numbers(), std::vector<int>{55});
    EXPECT_EQ(got.messages[0].args[1].text, "Resolve::Parameter");
}

// --- file names --------------------------------------------------------------

TEST_F(ResolveTest, FileNames)
{
    Resolve r("Parameters", 3, 0);
    ASSERT_NO_FATAL_FAILURE(
        open(r,
             "Parameters:\n  fold = sub/../x\n  dot = ./sub/./y\n  climb = ../../x\n"
             "  up = ../x\n  deep = a/b/../../c\n  trail = sub/..\n  abs = /abs/path\n"
             "  member = [vid]\n  star = *rel/z\n  starabs = */abs/z\n  broken = file]\n"
             "  plain = name\n"));
    capture();

    struct Case {
        const char* tag;
        std::string result;  // empty: refused
    };
    // Folding removes a name together with the "../" after it: a/b/../../c becomes a/../c and then
    // c. A final ".." with no slash after it stays. What still climbs out of the folder is
    // refused, and so is a "]" without "[". A leading star is dropped, and a bare member name
    // passes unchanged.
    const Case cases[] = {
        {"fold", cfg_ + "/x"},
        {"dot", cfg_ + "/sub/y"},
        {"climb", ""},
        {"up", ""},
        {"deep", cfg_ + "/c"},
        {"trail", cfg_ + "/sub/.."},
        {"abs", "/abs/path"},
        {"member", "[vid]"},
        {"star", cfg_ + "/rel/z"},
        {"starabs", "/abs/z"},
        {"broken", ""},
        {"plain", cfg_ + "/name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        const char* got = r.File(c.tag, 0);
        if (c.result.empty()) {
            EXPECT_EQ(got, nullptr);
            Captured log = capture();
            // A refused name is traced as a line but raises no numbered message, so a caller
            // learns of it by the null result.
            EXPECT_TRUE(log.messages.empty());
            EXPECT_TRUE(log.has_line(std::string(c.tag) + " = '"));
        } else {
            ASSERT_NE(got, nullptr);
            EXPECT_EQ(std::string(got), c.result);
        }
    }
    capture();
    // The second argument makes the tag optional: with 1 its absence is silent, with 0 it raises
    // message 55. The result is null both times.
    EXPECT_EQ(r.File("missing", 1), nullptr);
    EXPECT_TRUE(capture().messages.empty());
    EXPECT_EQ(r.File("missing", 0), nullptr);
    Captured got = capture();
    ASSERT_EQ(got.numbers(), std::vector<int>{55});
    EXPECT_EQ(got.messages[0].args[1].text, "Resolve::File");
}

TEST_F(ResolveTest, PathResultsRotate)
{
    // The second argument is the number of path slots, here three, so three built paths can be
    // held at the same time.
    Resolve r("Parameters", 3, 0);
    ASSERT_NO_FATAL_FAILURE(open(r,
                                 "Parameters:\n  a = 1\n  b = 2\n  c = 3\n  d = 4\n"
                                 "  abs = /abs\n  member = [m]\n"));
    const char* a = r.File("a", 0);
    const char* b = r.File("b", 0);
    EXPECT_STREQ(r.File("abs", 0), "/abs");  // takes no slot
    EXPECT_STREQ(r.File("member", 0), "[m]");
    const char* c = r.File("c", 0);
    EXPECT_EQ(std::string(a), cfg_ + "/1");
    EXPECT_EQ(std::string(b), cfg_ + "/2");
    EXPECT_EQ(std::string(c), cfg_ + "/3");
    const char* d = r.File("d", 0);
    // Compares the pointers, not the texts. The caller's old pointer a now reads as the path of d,
    // so a path that must outlast three further built paths has to be copied.
    EXPECT_EQ(d, a);  // the fourth result reuses the first slot
    EXPECT_EQ(std::string(a), cfg_ + "/4");
}

TEST_F(ResolveTest, OverlongPathIsCutFromTheFront)
{
    Resolve r("Parameters", 1, 0);
    // The marks at both ends show which part is lost: "head" goes and "tail" stays.
    std::string value = "head" + std::string(5000, 'v') + "tail";
    ASSERT_NO_FATAL_FAILURE(open(r, "Parameters:\n  long = " + value + "\n"));
    capture();
    const char* got = r.File("long", 0);
    ASSERT_NE(got, nullptr);
    // 4096 characters and the terminator make up the 4097 named in the message. The folder is kept
    // whole, so the cut falls on the front of the value.
    EXPECT_EQ(std::strlen(got), 4096u);
    EXPECT_EQ(std::string(got).compare(0, cfg_.size() + 1, cfg_ + "/"), 0);
    EXPECT_EQ(std::string(got).substr(4092), "tail");
    Captured log = capture();
    ASSERT_EQ(log.numbers(), std::vector<int>{75});
    EXPECT_EQ(log.messages[0].args[2].int_value, 4097);
    EXPECT_TRUE(log.has_line("Exceeded limit of 4097 characters in a filename."));
}

TEST_F(ResolveTest, DoubleByteCharactersNeverStartAFold)
{
    Resolve r("Parameters", 2, 0);
    // 0x81 is a lead byte in code page 932: "\x81/" is one character there.
    ASSERT_NO_FATAL_FAILURE(open(r, "Parameters:\n  v = sub\x81/../x\n"));
    vt_set_cp(932);
    // With the slash taken as the second byte of a character, "sub" and what follows it is not a
    // complete folder name, so there is nothing to fold and the text stays as it is.
    EXPECT_EQ(std::string(r.File("v", 0)), cfg_ + "/sub\x81/../x");
    // The same resolver now folds the same value, so the code page is looked at when File runs,
    // not when the file was opened.
    vt_set_cp(1252);
    EXPECT_EQ(std::string(r.File("v", 0)), cfg_ + "/x");
}

// --- loading files -----------------------------------------------------------

TEST_F(ResolveTest, ItemFiles)
{
    write_file(cfg_ + "/odd.bin", "1234567");
    write_file(cfg_ + "/even.bin", "12345678");
    write_file(cfg_ + "/empty.bin", "");
    const std::string text =
        "Parameters:\n  odd = odd.bin\n  even = even.bin\n  empty = empty.bin\n"
        "  none = none.bin\n";

    Resolve r("Parameters", 2, 0);  // keeps no buffers: the caller frees them
    ASSERT_NO_FATAL_FAILURE(open(r, text));
    capture();
    void* data = nullptr;
    int count = 0;
    // Seven bytes in items of two give 3 items and one byte over. A plain file with a remainder is
    // refused as a whole, not cut to 3 items.
    EXPECT_EQ(r.File("odd", 2, &data, &count, 0), nullptr);
    EXPECT_EQ(count, -1);
    // On this failure the output pointer is 1, neither null nor a buffer. A caller must go by the
    // returned path or the count of -1 before it reads or frees the data.
    EXPECT_EQ(data, reinterpret_cast<void*>(1));
    Captured log = capture();
    EXPECT_EQ(log.numbers(), std::vector<int>{53});
    EXPECT_TRUE(
        log.has_line("Resolve::File: Error!    Corrupted data, found 3 2-byte items in "
                     "7-byte file."));

    const char* path = r.File("even", 4, &data, &count, 0);
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(std::string(path), cfg_ + "/even.bin");
    ASSERT_EQ(count, 2);
    EXPECT_EQ(std::string(static_cast<char*>(data), 8), "12345678");
    r.Delete(data, nullptr);

    // An empty file is a success: the path is returned and the count is 0, where a failure gives
    // null and -1. The buffer is still handed to Delete.
    EXPECT_NE(r.File("empty", 1, &data, &count, 0), nullptr);
    EXPECT_EQ(count, 0);
    r.Delete(data, nullptr);

    // A size of zero would be a divisor when items are counted, and a negative one gives no
    // meaningful count. Both are refused with message 53, although the file itself is fine.
    for (int size : {0, -4}) {
        EXPECT_EQ(r.File("even", size, &data, &count, 0), nullptr);
        EXPECT_EQ(count, -1);
    }
    EXPECT_EQ(capture().numbers(), (std::vector<int>{53, 53}));

    EXPECT_EQ(r.File("none", 1, &data, &count, 0), nullptr);
    EXPECT_EQ(count, -1);
    EXPECT_EQ(capture().numbers(), std::vector<int>{4});
    // An absent optional tag is not an error: count 0 and null data, unlike the -1 for the file
    // that could not be opened above.
    EXPECT_EQ(r.File("missing", 1, &data, &count, 1), nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(data, nullptr);
}

// A file larger than any count of items is refused by its size, before a
// buffer for it is asked for.
TEST_F(ResolveTest, AFileLargerThanAnyCountIsRefused)
{
    const std::string huge = cfg_ + "/huge.bin";
    write_file(huge, "");
    // Extends the empty file to 2147483648 bytes. With one-byte items that is one more than an int
    // count can hold.
    ASSERT_EQ(truncate(huge.c_str(), (off_t)INT_MAX + 1), 0);  // sparse: no disk used
    Resolve r("Parameters", 2, 1);
    ASSERT_NO_FATAL_FAILURE(open(r, "Parameters:\n  huge = huge.bin\n"));
    capture();
    void* data = nullptr;
    int count = 0;
    EXPECT_EQ(r.File("huge", 1, &data, &count, 0), nullptr);
    EXPECT_EQ(count, -1);
    Captured log = capture();
    ASSERT_EQ(log.numbers(), std::vector<int>{53});
    EXPECT_EQ(log.messages[0].args[2].text, huge);
}

TEST_F(ResolveTest, OwnedBuffersAndDelete)
{
    write_file(cfg_ + "/even.bin", "12345678");
    // The third argument is nonzero, so the resolver keeps the buffers it loads. It starts with
    // room for one, which makes the second load below need more.
    Resolve r("Parameters", 2, 1);
    ASSERT_NO_FATAL_FAILURE(open(r, "Parameters:\n  even = even.bin\n"));
    void* first = nullptr;
    void* second = nullptr;
    int count = 0;
    ASSERT_NE(r.File("even", 2, &first, &count, 0), nullptr);
    ASSERT_NE(r.File("even", 2, &second, &count, 0), nullptr);  // the array grows
    // Widening a loaded array: the resolver owns the new one (the sanitizer
    // build sees a leak or a double free otherwise).
    char* wide = new char[16];
    // Releases the old buffer and takes over the new one in its place. The test must not free wide
    // afterwards.
    r.Delete(first, wide);
    char* other = new char[4];
    r.Delete(other, nullptr);  // not owned: freed
    char* adopted = new char[4];
    r.Delete(nullptr, adopted);  // adopted
}

// --- packed files ------------------------------------------------------------

class PackedFileTest : public ResolveTest {
protected:
    void SetUp() override
    {
        // Has to come first: it creates the folder the package is written to.
        ResolveTest::SetUp();
        // The directory takes 40 bytes and the members end at 54, 74, 74 and 78. The set covers an
        // empty member, which starts and ends at 74, and a name that fills its four-byte field.
        members_ = {{"bgf", "BINARY-GRAMMAR"},
                    {"vid", "Vocabulary:\n  v = 1\n"},
                    {"fsg", ""},
                    {"abcd", "four"}};
        write_file(cfg_ + "/gram.pkg", package(members_));
    }

    // Loads the member named by the value of tag through a resolver that
    // keeps buffers; the member's bytes, or "<null>".
    static std::string load(Resolve& r, const char* tag, int itemSize = 1, int* count = nullptr)
    {
        void* data = nullptr;
        int n = 0;
        const char* path = r.File(tag, itemSize, &data, &n, 0);
        // Stored before the path is checked, so that callers can also see the -1 of a refused
        // load.
        if (count) *count = n;
        if (!path) return "<null>";
        // The count is in items, so it is multiplied back to bytes. The length is needed because a
        // member is raw data and may hold zero bytes or end without one.
        return std::string(static_cast<const char*>(data), (size_t)n * itemSize);
    }

    std::vector<Member> members_;
};

TEST_F(PackedFileTest, MembersByNameAndNumber)
{
    // The name given here does not choose the stanza: the tags are still found under "Parameters".
    Resolve r("VID-File", 3, 5);
    ASSERT_NO_FATAL_FAILURE(
        open(r,
             "Parameters:\n  byname = gram.pkg[vid]\n  bynumber = gram.pkg[1]\n"
             "  mapped = [bgf]\n  empty = [fsg]\n  four = [abcd]\n  last = [4]\n"
             "  zero = [0]\n  past = [5]\n  unknown = [xyz]\n  longname = [abcde]\n"
             "  overlong = [" +
                 std::string(32, '1') + "]\n  other = other.pkg[vid]\n  same = gram.pkg[2]\n"));
    capture();
    // This load must come first, since it maps gram.pkg. The values without a file name, such as
    // [bgf], refer to the package already mapped.
    EXPECT_EQ(load(r, "byname"), members_[1].bytes);
    EXPECT_EQ(load(r, "bynumber"), members_[0].bytes);
    EXPECT_EQ(load(r, "mapped"), members_[0].bytes);
    EXPECT_EQ(load(r, "empty"), "");
    EXPECT_EQ(load(r, "four"), "four");
    EXPECT_EQ(load(r, "last"), "four");
    EXPECT_EQ(load(r, "same"), members_[1].bytes);
    int count = 0;
    // The member has 14 bytes: 14 / 4 = 3 items, 12 bytes, and the last two are left out. A plain
    // file with such a remainder is refused instead.
    EXPECT_EQ(load(r, "bynumber", 4, &count), "BINARY-GRAMM");
    EXPECT_EQ(count, 3);  // a remainder is ignored
    EXPECT_TRUE(capture().messages.empty());

    // Members are numbered from 1, so 0 and 5 fall outside a package of four. Five letters cannot
    // match a four-byte name, and 32 digits are far more than an int can hold.
    for (const char* tag : {"zero", "past", "unknown", "longname", "overlong"}) {
        SCOPED_TRACE(tag);
        EXPECT_EQ(load(r, tag, 1, &count), "<null>");
        EXPECT_EQ(count, -1);
        Captured log = capture();
        ASSERT_EQ(log.numbers(), std::vector<int>{78});
        EXPECT_EQ(log.messages[0].args[3].text, cfg_ + "/gram.pkg");
        EXPECT_TRUE(log.has_line("Invalid pkg file index ["));
    }

    EXPECT_EQ(load(r, "other"), "<null>");
    Captured log = capture();
    ASSERT_EQ(log.numbers(), std::vector<int>{77});
    // The message names the package that is already mapped, not the one that was asked for.
    EXPECT_EQ(log.messages[0].args[2].text, cfg_ + "/gram.pkg");
    EXPECT_TRUE(log.has_line("Only one mapped file allowed"));
}

TEST_F(PackedFileTest, BrokenFilesAreRefused)
{
    std::string good = package(members_);
    // Patches one word in a fresh copy of the good image, so a case differs from a valid package
    // in that single value.
    auto with32 = [&](size_t at, uint32_t v) {
        std::string image = good;
        set32(image, at, v);
        return image;
    };
    struct Case {
        const char* name;
        std::string image;
        const char* member;
        int message;
    };
    // Offset 4 holds the directory size and offset 20 the end of the second member, 74 in the good
    // image of 78 bytes. An end of 79 passes the file, and 10 lies before the member's own start
    // at 54. Message 76 stands for an unusable header, 78 for a member that cannot be delivered
    // and 93 for a file that cannot be mapped. A bare header is a valid package without members,
    // hence 78.
    const Case cases[] = {
        {"short", "PKG1", "1", 76},
        {"magic", "PKG2" + good.substr(4), "1", 76},
        {"directory past the end", with32(4, (uint32_t)good.size() + 8), "1", 76},
        {"directory of 0x10000", with32(4, 0x10000), "1", 76},
        {"directory below 8", with32(4, 4), "1", 76},
        {"only the header", "PKG1" + le32(8), "1", 78},
        {"offset past the end", with32(20, (uint32_t)good.size() + 1), "2", 78},
        {"offset past the end, by name", with32(20, 0xfffffff0u), "vid", 78},
        {"decreasing offsets", with32(20, 10), "2", 78},
        {"empty file", "", "1", 93},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Exactly the image's bytes are mapped: a read past them faults or
        // is seen by the sanitizer build.
        write_file(cfg_ + "/broken.pkg", c.image);
        // A new resolver per case, because one resolver accepts a single mapped package.
        Resolve r("VID-File", 3, 5);
        ASSERT_NO_FATAL_FAILURE(
            open(r, std::string("Parameters:\n  m = broken.pkg[") + c.member + "]\n"));
        capture();
        EXPECT_EQ(load(r, "m"), "<null>");
        Captured log = capture();
        EXPECT_EQ(log.numbers(), std::vector<int>{c.message});
    }

    Resolve r("VID-File", 3, 5);
    ASSERT_NO_FATAL_FAILURE(open(r, "Parameters:\n  m = missing.pkg[1]\n"));
    capture();
    EXPECT_EQ(load(r, "m"), "<null>");
    Captured log = capture();
    ASSERT_EQ(log.numbers(), std::vector<int>{93});
    EXPECT_EQ(log.messages[0].args[2].text, "open failed");
    EXPECT_TRUE(log.has_line("Invalid data in pkg file " + cfg_ + "/missing.pkg - open failed."));
}

TEST_F(PackedFileTest, ResolverOverAMappedBuffer)
{
    std::string path = cfg_ + "/gram.pkg";
    // The test never deletes the image: the resolver that accepts it takes it over. The refused
    // open below must leave it alone, since the same image is then given to the second resolver.
    auto* image = new SharedFileImage(path.c_str(), 0, 0);
    ASSERT_EQ(image->message, nullptr);
    // The "vid" member holds the stanza text.
    const char* vid = image->data + 8 * 5 + members_[0].bytes.size();

    Resolve plain("VID-File", 3, 0);  // keeps no buffers: refused
    // The length is passed with the pointer because the member has no terminator: the bytes of the
    // next members follow it directly.
    EXPECT_EQ(plain.open(path.c_str(), image, (int)members_[1].bytes.size(), vid), -1);

    Resolve r("VID-File", 3, 5);
    ASSERT_EQ(r.open(path.c_str(), image, (int)members_[1].bytes.size(), vid), 0);
    int v = 0;
    r.SetStanza("Vocabulary");
    EXPECT_EQ(r.Parameter("v", v, 0, kNoMin, kNoMax, 0), 0);
    EXPECT_EQ(v, 1);
    // The refusal leaves the resolver with its first image. The Delete below is given an address
    // inside that image, not its start, so ownership has to be judged by address range.
    EXPECT_EQ(r.open(path.c_str(), image, 1, vid), -1);  // one image only

    // Bytes of the image are not freed by Delete.
    r.Delete(const_cast<char*>(image->data) + 3, nullptr);
}

TEST_F(PackedFileTest, MemberOfTheBufferResolver)
{
    std::string path = cfg_ + "/gram.pkg";
    auto* image = new SharedFileImage(path.c_str(), 0, 0);
    ASSERT_EQ(image->message, nullptr);
    // The stanza text lies outside the image here. The image serves as the mapped package that
    // [bgf] refers to.
    std::string text = "Parameters:\n  grammar = [bgf]\n";
    Resolve r("VID-File", 3, 5);
    ASSERT_EQ(r.open(path.c_str(), image, (int)text.size(), text.c_str()), 0);
    void* data = nullptr;
    int count = 0;
    ASSERT_NE(r.File("grammar", 1, &data, &count, 0), nullptr);
    EXPECT_EQ(std::string(static_cast<char*>(data), (size_t)count), members_[0].bytes);
    r.Delete(data, nullptr);  // inside the image: kept
    // Reads the member again after Delete, which would fault or show other bytes if the image had
    // been released.
    EXPECT_EQ(std::string(static_cast<char*>(data), (size_t)count), members_[0].bytes);
}

// A record's folder takes a client's text (a user name), and a value set
// from a client may hold control bytes (a line end it may not): a control
// byte of either is written as an escape, so that it cannot end or rewrite
// the record it is traced in.
TEST_F(ResolveTest, NamesAndValuesWithControlBytesStayInTheirRecord)
{
    LoggerP->Set_Log_Level(Logfile::StaticLogTypes[LOG_ENG].mask, 2);
    const std::string folder = dir_.file("in\nFORGED folder");
    // The expected form of the same folder: the line feed, byte 10, becomes a backslash and the
    // octal digits 012. Likewise the escape byte 0x1b appears below as 033.
    const std::string shown = dir_.file("in\\012FORGED folder");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    const std::string path = folder + "/task.cfg";
    write_file(path,
               "Parameters:\n  plain = name\n  missing = missing.pkg[1]\n"
               "  index = gram.pkg[9]\n");
    write_file(folder + "/gram.pkg", package({{"bgf", "B"}}));
    Resolve r("VID-File", 3, 5);
    void* data = nullptr;
    int count = 0;
    const char* text = nullptr;

    struct Case {
        const char* name;
        // Run from the loop, not while the table is built. The lambdas share the resolver and the
        // output variables by reference, so one case works on the state left by those before it.
        std::function<void()> traces;
        std::string escaped;
    };
    // The order counts: the first case opens the file the others read. The package that cannot be
    // mapped comes before gram.pkg, which then still finds the resolver without a mapped package.
    const Case cases[] = {
        {"an open", [&] { ASSERT_EQ(r.open(path.c_str(), O_RDWR, nullptr), 0); },
         shown + "/task.cfg"},
        {"a file name", [&] { EXPECT_NE(r.File("plain", 0), nullptr); }, shown + "/name"},
        {"a text value",
         [&] {
             ASSERT_EQ(r.Set("Parameters", "text", "a\x1b[2KFORGED value"), 0);
             EXPECT_EQ(r.Parameter("text", text, nullptr, 0), 0);
         },
         "= a\\033[2KFORGED value"},
        {"a name leading outside",
         [&] {
             ASSERT_EQ(r.Set("Parameters", "up", "../x\x1b[2KFORGED value"), 0);
             EXPECT_EQ(r.File("up", 0), nullptr);
         },
         "up = '../x\\033[2KFORGED value'."},
        {"an item size refused", [&] { EXPECT_EQ(r.File("plain", 0, &data, &count, 0), nullptr); },
         "Item size 0 refused for " + shown + "/name."},
        {"a package that cannot be mapped",
         [&] { EXPECT_EQ(r.File("missing", 1, &data, &count, 0), nullptr); },
         "Invalid data in pkg file " + shown + "/missing.pkg - open failed."},
        {"an index not in the package",
         [&] { EXPECT_EQ(r.File("index", 1, &data, &count, 0), nullptr); },
         "Invalid pkg file index [9] in " + shown + "/gram.pkg."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expectTracedEscaped(c.traces, c.escaped);
    }
}

// --- strquote ----------------------------------------------------------------

TEST(StrquoteTest, Table)
{
    // The field returnsText is true where the text can stand without quotes: a quote in the middle
    // does not force them, while a blank, an empty text or a leading quote does.
    struct Case {
        const char* text;
        bool returnsText;
        const char* out;
    };
    const Case cases[] = {
        {"abc", true, "\"abc\""},     {"a b", false, "\"a b\""},     {"", false, "\"\""},
        {"a\"b", true, "\"a\"\"b\""}, {"\"ab", false, "\"\"\"ab\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Quoting can double each character and adds two quotes and the terminator, so a text of n
        // characters needs up to 2 * n + 3 bytes. The function is not told the size.
        char out[64];
        const char* got = strquote(c.text, out, '"');
        // Compares addresses: the result is either the input itself or the buffer. The quoted form
        // is written to the buffer in both cases, as the next check shows.
        EXPECT_EQ(got, c.returnsText ? c.text : out);
        EXPECT_STREQ(out, c.out);
    }
}

}  // namespace
