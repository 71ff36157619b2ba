// Annotation chain: loading vocabularies' annotation areas from files and
// mappings, removal, and the expansion of received positions.
#include "smannot.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "../lxgp_fixture.h"
#include "../protocol_fixture.h"
#include "annotation_file.h"
#include "lxgp.h"
#include "shared_file_image.h"
#include "smlayout.h"
#include "smmsgcnv.h"

namespace {
namespace smannot_test {

using protocol_test::Builder;
using protocol_test::MessagePtr;
using protocol_test::word;

// Shared by every test in this file, so SetUp zeroes it, and a test that expects pauses from
// several loads zeroes it again between them.
int pauses = 0;
// Stands in for the wait between load attempts, so ten attempts cost no real time and the count
// shows how many retries took place.
void count_pause(int) { ++pauses; }

// The grammar-process functions, counted.
int grammar_opens = 0;
// Neither grammar counter is reset between tests, so a test takes a snapshot before it loads and
// compares the difference.
int grammar_closes = 0;
int counting_open(const void* image, int length, int flags, void** handle)
{
    // A return of 0 means the image opened. Failed opens pass through uncounted, which lets opens
    // and closes balance even when a load is retried.
    int rc = lxgpOpen(image, length, flags, handle);
    grammar_opens += rc == 0;
    return rc;
}
void counting_close(void* handle)
{
    // A close with a null handle is still forwarded but not counted, so the count matches handles
    // that were really given out.
    grammar_closes += handle != nullptr;
    lxgpClose(handle);
}

// Grammar files of the package writer: a package and a bare image.
std::string grammar_package() { return lxgp_test::grammarPackage("<s> = call john;"); }
std::string bare_grammar() { return lxgp_test::grammar("<s> = call john;", false); }

// With `flag` 0 the file is one without annotations: loading it succeeds but adds no entry, as
// LoadingRulesOfTheChain checks.
std::string vocab_file(const char* mark, const std::string& area, int32_t flag = 1)
{
    return kado_test::annotation_file(mark, area, flag);
}

// The same bytes with the int32 at `offset` replaced.
std::string patched(std::string bytes, int offset, int32_t value)
{
    // Writes in the byte order of the host. The caller must leave four bytes from `offset` inside
    // the string. `bytes` is a copy, so one good file can serve as the base of many damaged ones.
    std::memcpy(&bytes[static_cast<size_t>(offset)], &value, 4);
    return bytes;
}

// A version-2 area in source form: a number, a quoted text, an unquoted
// text and an empty value.
const std::string V2_AREA("\0&123.\0&\"quoted text\".\0&plain.\0&.\0", 35);

// A position is the byte offset of an entry in the area, and byte 0 is the leading NUL. In V2_AREA
// "&123." is at 1, the quoted text at 7, "&plain." at 23 and "&." at 31. A text that isn't found
// gives npos, which becomes -1 here.
int position_of(const std::string& area, const std::string& entry)
{
    return static_cast<int>(area.find(entry));
}

// Gives each test one connection, of application 41, with an empty annotation chain, and puts it
// in the client's global connection list, where expansion looks it up by application id. The pause
// hook and the grammar functions are global as well, so SetUp replaces them and TearDown puts them
// back or clears them.
class AnnotationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_pause_ = SmAnnotationPause;
        SmAnnotationPause = count_pause;
        pauses = 0;
        connection_ = sm_connection{};
        connection_.appid = 41;
        // The global list points into the fixture itself, so TearDown must clear it before the
        // fixture is destroyed.
        client_connections = &connection_;
        nclient_connections = 1;
        SmSetGrammarFunctions(counting_open, counting_close);
    }
    void TearDown() override
    {
        // Takes the head off by its own name until the chain is empty. This has to come before the
        // grammar functions are reset, so that handles opened through counting_open are closed
        // through counting_close.
        while (connection_.annotations)
            SmRemoveVocabFromChain(&connection_.annotations, connection_.annotations->name);
        SmSetGrammarFunctions(nullptr, nullptr);
        client_connections = nullptr;
        nclient_connections = 0;
        SmAnnotationPause = saved_pause_;
    }
    std::string file(const std::string& name, const std::string& bytes)
    {
        // The refusal test writes all its cases under one name, so it relies on new bytes
        // replacing the old ones at the same path.
        std::string path = dir_.file(name);
        kado_test::write_file(path, bytes);
        return path;
    }
    // Mode 0 reads the file and mode 1 maps it. A result of 0 does not prove that an entry was
    // added: a name already in the chain, or a file without annotations, gives 0 too. Tests
    // therefore also look at entry() or at the head of the chain.
    int load(const char* vocab, const std::string& path, short mode = 0)
    {
        return SmAddVocabToChain(&connection_.annotations, vocab, path.c_str(), mode);
    }
    // The pointer leads into the chain itself and is valid until that vocabulary is removed.
    _annot_struct* entry(const char* vocab)
    {
        for (_annot_struct* e = connection_.annotations; e; e = e->next)
            if (std::strcmp(e->name, vocab) == 0) return e;
        return nullptr;
    }

    // The annotations the event's word records get once their positions
    // are `positions` and the event is expanded ("(none)" for a word
    // without one); empty when the expansion or the reading fails.
    static std::vector<std::string> annotationsAt(_SPCH_MSG* event,
                                                  const std::vector<int32_t>& positions)
    {
        // The WORDS field holds the offset of the word records from the start of the message. Each
        // record is 36 bytes with its position at byte 28, so the position of the second word is
        // at records + 64. There must not be more positions than records, and records beyond the
        // list keep the position they were built with.
        const int32_t records = protocol_test::get32(event, SmRecognizedEvent::WORDS);
        for (size_t k = 0; k < positions.size(); ++k)
            protocol_test::put32(event, records + 36 * static_cast<int>(k) + 28, positions[k]);
        // The positions have to be in place before this call, and the words are read after it,
        // because the expansion works on the event's own records. A failure returns an empty list,
        // which differs from a list of "(none)" entries.
        if (SmExpandAnnotations(event) != 0) return {};
        int count = 0;
        _SM_EVENT_WORD* words = nullptr;
        if (SmGetEventWords(event, &count, &words) != 0) return {};
        std::vector<std::string> out;
        for (int k = 0; k < count; ++k)
            out.push_back(words[k].annotation ? words[k].annotation : "(none)");
        return out;
    }

    // Destroyed after TearDown has run, so the files still exist while the chain entries that came
    // from them are being removed.
    kado_test::TempDir dir_;
    sm_connection connection_{};
    void (*saved_pause_)(int) = nullptr;
};

// Conversion replaces each "&" by a marker byte (2 number, 4 text, 1 empty) and drops the quotes
// and the full stop. Entries keep their offsets, so positions computed from the source form still
// fit the converted area.
TEST_F(AnnotationTest, VersionTwoAreaTakesMarkersFromFileAndMapping)
{
    std::string bytes = vocab_file("02 GB   ", V2_AREA);
    std::string path = file("v2.voc", bytes);
    for (short mode : {0, 1}) {
        // Each mode needs its own name: a second load under a name already in the chain keeps the
        // first entry, and the mapped case would go untested.
        const char* name = mode == 0 ? "read" : "mapped";
        ASSERT_EQ(load(name, path, mode), 0) << mode;
        _annot_struct* e = entry(name);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->version, 2);
        // The size is unchanged although the texts got shorter, since each entry keeps its place.
        EXPECT_EQ(e->size, static_cast<int>(V2_AREA.size()));
        EXPECT_EQ(e->image, nullptr) << "a converted area is an owned copy";
        const char* area = e->area;
        int number = position_of(V2_AREA, "&123.");
        int quoted = position_of(V2_AREA, "&\"quoted");
        int plain = position_of(V2_AREA, "&plain.");
        int empty = position_of(V2_AREA, "&.");
        EXPECT_EQ(area[number], 2);
        EXPECT_STREQ(area + number + 1, "123");
        // The marker is at 7 and the text starts at 8, where the source had its opening quote, so
        // the text moves one byte to the left.
        EXPECT_EQ(area[quoted], 4);
        EXPECT_STREQ(area + quoted + 1, "quoted text");
        EXPECT_EQ(area[plain], 4);
        EXPECT_STREQ(area + plain + 1, "plain");
        EXPECT_EQ(area[empty], 1);
        EXPECT_EQ(area[empty + 1], '\0');
    }
    // The file itself is left as it was.
    EXPECT_EQ(kado_test::read_file(path), bytes);
    // A load that succeeds at the first attempt does not pause, in either mode.
    EXPECT_EQ(pauses, 0);
}

TEST_F(AnnotationTest, LoadingRulesOfTheChain)
{
    std::string first = file("a.voc", vocab_file("04 GB   ", std::string("\0first\0", 7)));
    std::string second = file("b.voc", vocab_file("04 GB   ", std::string("\0second\0", 8)));
    ASSERT_EQ(load("v", first), 0);
    EXPECT_EQ(load("v", second), 0);
    // The second load reported 0 but changed nothing: the first area loaded under a name stays.
    // The + 1 steps over the leading NUL.
    EXPECT_STREQ(entry("v")->area + 1, "first");

    // A version-2 entry without its final full stop: 64, chain unchanged.
    _annot_struct* head = connection_.annotations;
    std::string bad = file("bad.voc", vocab_file("02 GB   ", std::string("\0&1.\0&two\0", 10)));
    // The first entry, "&1.", is well formed and the fault is in the second, so an area that is
    // partly converted must not reach the chain.
    EXPECT_EQ(load("bad", bad), 64);
    EXPECT_EQ(connection_.annotations, head);
    // Comparing the head would miss an entry added further down the chain, so the name is looked
    // up as well.
    EXPECT_EQ(entry("bad"), nullptr);

    // Modes without annotations, and files without them.
    EXPECT_EQ(load("three", second, 3), 0);
    EXPECT_EQ(load("four", second, 4), 0);
    std::string flagless = file("none.voc", vocab_file("04 GB   ", std::string("\0x\0", 3), 0));
    EXPECT_EQ(load("none", flagless), 0);
    EXPECT_EQ(load("none", flagless, 1), 0);
    EXPECT_EQ(connection_.annotations, head);

    EXPECT_EQ(load("missing", dir_.file("missing.voc")), 62);
    EXPECT_EQ(load("directory", dir_.path()), 62);
    EXPECT_EQ(connection_.annotations, head);
    // None of the failures above was retried: a malformed value (64), a missing file and a
    // directory (both 62) are reported at once. Areas that don't fit their file are handled
    // differently, with ten attempts.
    EXPECT_EQ(pauses, 0);

    EXPECT_EQ(SmRemoveVocabFromChain(&connection_.annotations, "v"), 0);
    EXPECT_EQ(entry("v"), nullptr);
    // Removing a name that isn't in the chain counts as success, so callers need not check for it
    // first.
    EXPECT_EQ(SmRemoveVocabFromChain(&connection_.annotations, "v"), 0);
}

TEST_F(AnnotationTest, AreaOutsideTheFileIsRefusedAfterTenAttempts)
{
    const std::string area("\0a\0", 3);
    struct Case {
        const char* what;
        std::string bytes;
    };
    // In this file the int32 at offset 0 is H, the one at 24 is D and the one at 28 is S. Each
    // patched case damages one of them and leaves the rest valid.
    const std::string good = vocab_file("04 GB   ", area);
    // The extreme values test the bounds arithmetic as well as the bounds: 0x7ffffff0 plus 16 is
    // already 2^31, past the largest int, so a plain 32-bit sum could wrap and look acceptable. In
    // the case without NUL the area does start with one; what it lacks is the NUL at its end.
    const std::vector<Case> cases = {
        {"H past the file", patched(good, 0, 1 << 20)},
        {"H just too far for the header", patched(good, 0, 20)},
        {"negative H", patched(good, 0, -8)},
        {"H near the largest int", patched(good, 0, 0x7ffffff0)},
        {"D past the file", patched(good, 24, 1 << 30)},
        {"negative D", patched(good, 24, -20)},
        {"S past the file", patched(good, 28, 1000)},
        {"S huge", patched(good, 28, 0x7fffffff)},
        {"negative S", patched(good, 28, -5)},
        {"area without NUL", vocab_file("04 GB   ", std::string("\0ab", 3))},
        {"unknown mark", vocab_file("05 GB   ", area)},
        {"short file", std::string("\x10\0\0\0\1\0", 6)},
    };
    for (const Case& c : cases) {
        std::string path = file("bad.voc", c.bytes);
        for (short mode : {0, 1}) {
            // Reset for each load, so that the 9 below belongs to one load alone.
            pauses = 0;
            // A mapped file of 7 bytes or fewer cannot be opened at all.
            int expected = mode == 1 && c.bytes.size() <= 7 ? 62 : 64;
            EXPECT_EQ(load("bad", path, mode), expected) << c.what << " mode " << mode;
            // Ten attempts with a pause between each two make nine pauses; the last failure is
            // returned without another wait.
            EXPECT_EQ(pauses, 9) << c.what << " mode " << mode;
            EXPECT_EQ(connection_.annotations, nullptr) << c.what;
        }
    }
}

// In mode 1 the content of the file decides what the entry holds: a grammar is opened and kept as
// a handle, an annotation area stays in the mapping.
TEST_F(AnnotationTest, MappedFilesHoldGrammarsOrAreasInTheMapping)
{
    for (const std::string& bytes : {grammar_package(), bare_grammar()}) {
        std::string grammar = file("g.bin", bytes);
        int opened = grammar_opens;
        int closed = grammar_closes;
        ASSERT_EQ(load("g", grammar, 1), 0);
        _annot_struct* e = entry("g");
        ASSERT_NE(e, nullptr);
        // A grammar entry has no area to measure, and its size reads 1.
        EXPECT_EQ(e->size, 1);
        ASSERT_NE(e->grammar, nullptr);
        // Looking up a word of the grammar shows that the handle is usable, beyond being non-null.
        EXPECT_NE(lxgpFind(e->grammar, "john"), 0);
        EXPECT_EQ(grammar_opens, opened + 1);
        EXPECT_EQ(SmRemoveVocabFromChain(&connection_.annotations, "g"), 0);
        // Removing the entry closes its grammar exactly once.
        EXPECT_EQ(grammar_closes, closed + 1);
    }
    // A package whose "bgf" lacks the mark fails to open, every attempt.
    std::string unmarked =
        file("u.pkg", lxgp_test::package({{"bgf", "0123456789ABCDEF"}, {"fsm", "graph"}}));
    EXPECT_EQ(load("u", unmarked, 1), 62);
    // Nothing has reset the counter since SetUp, so 9 also shows that the two grammar loads above
    // made no pause. The code is 62, as for a missing file, yet here the load was retried.
    EXPECT_EQ(pauses, 9);
    EXPECT_EQ(entry("u"), nullptr);
    pauses = 0;

    std::string v3 = file("v3.voc", vocab_file("03 GB   ", std::string("\0\4text\0", 7)));
    // Mode 2 accepts a file that holds an area but adds no entry for it.
    EXPECT_EQ(load("two", v3, 2), 0);
    EXPECT_EQ(entry("two"), nullptr);
    ASSERT_EQ(load("three", v3, 1), 0);
    _annot_struct* e = entry("three");
    ASSERT_NE(e, nullptr);
    // A version 3 area already carries its markers (here \4 before the text), so it is used in
    // place without a copy. The entry keeps the mapping in `image`, and `area` is valid for as
    // long as that mapping is.
    ASSERT_NE(e->image, nullptr);
    EXPECT_EQ(e->version, 3);
    EXPECT_EQ(e->area, e->image->data + 16 + 24);
    EXPECT_EQ(load("tiny", file("tiny.bin", "1234567"), 1), 62);
}

// Expansion of the annotations of one phrase.

std::string text_or_null(const char* text) { return text ? text : "(null)"; }

// One word to expand and what it should become. Except for the grammar case, the first three
// members set up the input and the rest are the expected annotation.
struct PhraseCase {
    const char* what;
    int position;
    const char* word_vocab;
    int kind;
    // -1 means that the number is not checked, as for texts, so no case can use -1 as a real
    // expectation.
    int number;
    const char* text;
};

TEST_F(AnnotationTest, PhraseExpansionByPosition)
{
    ASSERT_EQ(load("v", file("v2.voc", vocab_file("02 GB   ", V2_AREA))), 0);
    ASSERT_EQ(load("g", file("g.bin", grammar_package()), 1), 0);
    // This is 35, because the area takes in the literal's own terminator. Byte 33 ends the "&."
    // entry and byte 34 is one more, empty entry, which is why position size - 1 is valid and
    // gives kind 1.
    int size = static_cast<int>(V2_AREA.size());
    const PhraseCase cases[] = {
        {"number", position_of(V2_AREA, "&123."), "v", 2, 123, nullptr},
        {"quoted text", position_of(V2_AREA, "&\"quoted"), "v", 4, -1, "quoted text"},
        {"plain text", position_of(V2_AREA, "&plain."), "v", 4, -1, "plain"},
        {"empty value", position_of(V2_AREA, "&."), "v", 1, 0, nullptr},
        {"position 0", 0, "v", 1, 0, nullptr},
        {"negative position", -7, "v", 1, 0, nullptr},
        {"past the area", size + 5, "v", 2, size + 5, nullptr},
        {"the area's final terminator", size - 1, "v", 1, 0, nullptr},
        {"word of an unknown vocabulary", 1, "other", 1, 0, nullptr},
        {"opened grammar", 5, "g", 1, 0, nullptr},
    };
    for (const PhraseCase& c : cases) {
        _SM_WORD w = word("w", c.word_vocab);
        // An annotation arrives as kind 2 with its position in `number`, and expansion overwrites
        // both. A position past the area, here 40, is left as it came and is not an error, hence
        // the expected kind 2 and number 40.
        _SM_ANNOTATION a{2, c.position, nullptr};
        EXPECT_EQ(SmExpandAnnotations(41, "v", 1, &w, &a), 0) << c.what;
        EXPECT_EQ(a.kind, c.kind) << c.what;
        if (c.number != -1) {
            EXPECT_EQ(a.number, c.number) << c.what;
        }
        // Going through text_or_null keeps a null text apart from an empty one and avoids building
        // a string from a null pointer.
        EXPECT_EQ(text_or_null(a.text), text_or_null(c.text)) << c.what;
    }
}

// A number of the area past the range of the annotation's 32-bit value is
// held at the bound it passed, not taken modulo 2^32 for a small number of
// the same low bits; those within the range are read as they are.
TEST_F(AnnotationTest, NumbersPastTheRangeOfTheValueAreHeldAtItsBounds)
{
    // 4294967301 is 2^32 + 5, so keeping only the low 32 bits would give 5. 2147483647 is the
    // bound itself and is read exactly.
    const std::string area("\0&2147483647.\0&4294967301.\0&99999999999999999999999.\0", 53);
    ASSERT_EQ(load("v", file("v2.voc", vocab_file("02 GB   ", area))), 0);
    // In marker form a negative number comes from a version 3 area.
    const std::string signed_area("\0\x02-2147483648\0\x02-4294967301\0", 27);
    // The same on the negative side: -2147483648 is the lowest value that fits, while -4294967301
    // would turn into -5 if it were taken modulo 2^32.
    ASSERT_EQ(load("s", file("v3.voc", vocab_file("03 GB   ", signed_area))), 0);
    struct Case {
        const char* vocab;
        const std::string& area;
        const char* entry;
        int32_t number;
    };
    const Case cases[] = {
        {"v", area, "&2147483647.", INT32_MAX},
        {"v", area, "&4294967301.", INT32_MAX},
        {"v", area, "&99999999999999999999999.", INT32_MAX},
        {"s", signed_area, "\x02-2147483648", INT32_MIN},
        {"s", signed_area, "\x02-4294967301", INT32_MIN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        _SM_WORD w = word("w", c.vocab);
        _SM_ANNOTATION a{2, position_of(c.area, c.entry), nullptr};
        // Guards the table: position_of gives -1 for a missing entry, and a position of 0 or less
        // expands to kind 1 without reading any number.
        ASSERT_GT(a.number, 0);
        EXPECT_EQ(SmExpandAnnotations(41, c.vocab, 1, &w, &a), 0);
        EXPECT_EQ(a.kind, 2);
        EXPECT_EQ(a.number, c.number);
    }
}

TEST_F(AnnotationTest, PhraseExpansionFailuresAndMissingVocabulary)
{
    ASSERT_EQ(load("v", file("v2.voc", vocab_file("02 GB   ", V2_AREA))), 0);
    std::vector<_SM_WORD> words = {word("a", "v"), word("b", "v"), word("c", "v")};
    int number = position_of(V2_AREA, "&123.");
    // Inside an entry: 64; the annotations before it stay expanded.
    std::vector<_SM_ANNOTATION> annotations = {
        {2, number, nullptr}, {2, number + 1, nullptr}, {2, number, nullptr}};
    // Words are expanded in order and the first bad position ends the call. Position 2 lies inside
    // "&123.", so the third word still holds its position, 1, although that one is valid.
    EXPECT_EQ(SmExpandAnnotations(41, "v", 3, words.data(), annotations.data()), 64);
    EXPECT_EQ(annotations[0].number, 123);
    EXPECT_EQ(annotations[2].number, number);
    // A phrase vocabulary without an entry: every word kind 1, value 0.
    annotations = {{2, number, nullptr}, {2, 3, nullptr}, {2, 9, nullptr}};
    // Position 3 is inside an entry of "v" and the words do name "v", but the phrase's vocabulary
    // is not in the chain, so the positions are not looked at and the call succeeds.
    EXPECT_EQ(SmExpandAnnotations(41, "elsewhere", 3, words.data(), annotations.data()), 0);
    for (const _SM_ANNOTATION& a : annotations) {
        EXPECT_EQ(a.kind, 1);
        EXPECT_EQ(a.number, 0);
    }
    // No connection of that application.
    EXPECT_EQ(SmExpandAnnotations(42, "v", 3, words.data(), annotations.data()), 64);
}

TEST_F(AnnotationTest, AnnotationsOfARecognisedPhrase)
{
    ASSERT_EQ(
        load("v", file("v4.voc", vocab_file("04 GB   ", std::string("\0first\0second\0", 14)))), 0);
    // In this area "first" starts at 1 and "second" at 7. Giving the positions as {7, 1} makes the
    // results come out in the opposite order to the area, so a mix-up of words and entries would
    // show.
    MessagePtr phrase = Builder(SM_RECOGNIZED_PHRASE)
                            .appid(41)
                            .i16(SmRecognizedPhrase::WORD_COUNT, 2)
                            .words(SmRecognizedPhrase::WORDS, {word("x", "v"), word("y", "v")})
                            .string(SmRecognizedPhrase::VOCAB, "v")
                            .annotations(SmRecognizedPhrase::ANNOTATIONS, {7, 1})
                            .done();
    // The second round reads the same message again. It would fail if the first had written its
    // results over the positions.
    for (int round = 0; round < 2; ++round) {
        int count = 0;
        _SM_ANNOTATION* annotations = nullptr;
        ASSERT_EQ(SmGetAnnotations(phrase.get(), &count, &annotations), 0);
        ASSERT_EQ(count, 2);
        EXPECT_EQ(annotations[0].kind, 4);
        EXPECT_STREQ(annotations[0].text, "second");
        EXPECT_EQ(annotations[1].kind, 4);
        EXPECT_STREQ(annotations[1].text, "first");
    }
    // The positions in the message are untouched.
    EXPECT_EQ(
        protocol_test::get32(
            phrase.get(), protocol_test::get32(phrase.get(), SmRecognizedPhrase::ANNOTATIONS) + 4),
        7);
    // No connection belongs to application 5. Through the message call the failure is also left in
    // sm_errno.
    phrase->appid = 5;
    int count = 0;
    _SM_ANNOTATION* annotations = nullptr;
    EXPECT_EQ(SmGetAnnotations(phrase.get(), &count, &annotations), 64);
    EXPECT_EQ(sm_errno, 64);
}

// Two connections of one process, of two applications, each load a
// vocabulary of the same name with an area of its own: a phrase or an event
// is expanded from the chain of the connection of its application id, and
// the one application's removal leaves the other's entry whole.
TEST_F(AnnotationTest, EachApplicationsResultsAreExpandedFromItsOwnChain)
{
    const std::string first_area("\0first\0", 7);
    // Position 1 is an empty entry between two NULs and "second one" starts at 2, so each position
    // means something different in the two areas.
    const std::string second_area("\0\0second one\0", 13);
    sm_connection second{};
    second.appid = 42;
    // Expansion reaches the second connection through `next`. It is a local variable, so its chain
    // must be emptied and the link cut before the test ends; TearDown clears the chain of
    // connection_ alone.
    connection_.next = &second;
    nclient_connections = 2;
    ASSERT_EQ(load("v", file("first.voc", vocab_file("04 GB   ", first_area))), 0);
    ASSERT_EQ(SmAddVocabToChain(&second.annotations, "v",
                                file("second.voc", vocab_file("04 GB   ", second_area)).c_str(), 0),
              0);
    // Keeps three outcomes apart: "(failed)" for a non-zero return, "(null)" for a success without
    // a text, and the text itself, which may be empty.
    auto phrase_text = [](int appid, int position) {
        _SM_WORD w = word("w", "v");
        _SM_ANNOTATION a{2, position, nullptr};
        if (SmExpandAnnotations(appid, "v", 1, &w, &a) != 0) return std::string("(failed)");
        return text_or_null(a.text);
    };
    EXPECT_EQ(phrase_text(41, 1), "first");
    EXPECT_EQ(phrase_text(42, 2), "second one");
    // A position is read in the area of the phrase's own application: 2
    // lies inside the first's entry, 1 is the second's empty entry.
    EXPECT_EQ(phrase_text(41, 2), "(failed)");
    // An empty entry of a version 4 area gives an empty text, whereas an empty value of a version
    // 2 area gives no text at all.
    EXPECT_EQ(phrase_text(42, 1), "");

    _SM_EVENT_WORD w{};
    w.vocab = "v";
    w.spelling = "s";
    w.soundslike = "";
    auto event_of = [&w](int appid) {
        return Builder(SM_RECOGNIZED_EVENT)
            .appid(appid)
            .i32(SmRecognizedEvent::PHRASE_COUNT, 1)
            .i32(SmRecognizedEvent::WORD_COUNT, 1)
            .ints(SmRecognizedEvent::SCORES, {1})
            .strings(SmRecognizedEvent::VOCABS, {"v"})
            .strings(SmRecognizedEvent::TEXTS, {""})
            .strings(SmRecognizedEvent::PARSES, {""})
            .ints(SmRecognizedEvent::INDICES, {0, 1})
            .event_words(SmRecognizedEvent::WORDS, {w})
            .done();
    };
    MessagePtr of_second = event_of(42);
    EXPECT_EQ(annotationsAt(of_second.get(), {2}), (std::vector<std::string>{"second one"}));
    MessagePtr of_first = event_of(41);
    EXPECT_EQ(annotationsAt(of_first.get(), {1}), (std::vector<std::string>{"first"}));

    EXPECT_EQ(SmRemoveVocabFromChain(&second.annotations, "v"), 0);
    EXPECT_EQ(second.annotations, nullptr);
    // With its entry gone, application 42 gets a success without a text and does not fall back on
    // the "v" of application 41.
    EXPECT_EQ(phrase_text(42, 2), "(null)");
    EXPECT_EQ(phrase_text(41, 1), "first");
    // `second` is about to go out of scope, and the list must not lead to it when TearDown runs.
    connection_.next = nullptr;
    nclient_connections = 1;
}

// The alternatives of a phrase are expanded as they are walked, each word
// from its own vocabulary's area, beside the best phrase's annotations,
// which they leave as they are.
TEST_F(AnnotationTest, AlternativesAreExpandedAsTheyAreWalked)
{
    const std::string area("\0first\0second\0", 14);
    ASSERT_EQ(load("v", file("v4.voc", vocab_file("04 GB   ", area))), 0);
    ASSERT_EQ(load("w", file("v2.voc", vocab_file("02 GB   ", V2_AREA))), 0);
    // The indices {0, 2, 3} split the three alternative words: words 0 and 1 belong to the first
    // alternative, word 2 to the second. Words "a" and "b" both have position 1, which is "first"
    // in "v" but 123 in "w", so the result depends on using each word's own vocabulary.
    MessagePtr phrase =
        Builder(SM_RECOGNIZED_PHRASE)
            .appid(41)
            .i16(SmRecognizedPhrase::WORD_COUNT, 2)
            .words(SmRecognizedPhrase::WORDS, {word("x", "v"), word("y", "v")})
            .string(SmRecognizedPhrase::VOCAB, "v")
            .annotations(SmRecognizedPhrase::ANNOTATIONS, {7, 1})
            .i32(SmRecognizedPhrase::ALT_WORD_COUNT, 3)
            .i32(SmRecognizedPhrase::ALTERNATIVE_COUNT, 2)
            .shorts(SmRecognizedPhrase::ALTERNATIVE_SCORES, {-40, -50})
            .ints(SmRecognizedPhrase::ALTERNATIVE_INDICES, {0, 2, 3})
            .words(SmRecognizedPhrase::ALT_WORDS, {word("a", "v"), word("b", "w"), word("c", "w")})
            .strings(SmRecognizedPhrase::ALTERNATIVE_VOCABS, {"v", "w"})
            .ints(SmRecognizedPhrase::ALT_END_TIMES, {1, 2, 3})
            .ints(SmRecognizedPhrase::ALT_START_TIMES, {0, 1, 2})
            .annotations(SmRecognizedPhrase::ALT_ANNOTATIONS,
                         {1, position_of(V2_AREA, "&123."), position_of(V2_AREA, "&plain.")})
            .done();
    // The number is shown for kind 2 alone. A number has no text, so 123 appears as "2:123(null)".
    auto shown = [](const _SM_ANNOTATION& a) {
        return std::to_string(a.kind) + ":" + (a.kind == 2 ? std::to_string(a.number) : "") +
               text_or_null(a.text);
    };
    // Asks the message afresh at each call, so the comparison after the walk would show any change
    // the walk made. A failed call gives an empty list, which matches nothing expected.
    auto best = [&] {
        int count = 0;
        _SM_ANNOTATION* annotations = nullptr;
        std::vector<std::string> out;
        if (SmGetAnnotations(phrase.get(), &count, &annotations) != 0) return out;
        for (int k = 0; k < count; ++k)
            out.push_back(shown(annotations[k]));
        return out;
    };
    const std::vector<std::string> expected_best = {"4:second", "4:first"};
    EXPECT_EQ(best(), expected_best);
    std::vector<std::vector<std::string>> walked;
    for (;;) {
        const char* vocab = nullptr;
        short score = 0;
        int count = 0;
        _SM_WORD* words = nullptr;
        const uint32_t *start = nullptr, *end = nullptr;
        _SM_ANNOTATION* annotations = nullptr;
        ASSERT_EQ(SmGetNextPhraseAlt(phrase.get(), &vocab, &score, &count, &words, &start, &end,
                                     &annotations),
                  0);
        // The end of the alternatives is a successful call that leaves `vocab` null, not an error
        // code. An error leaves the loop through the ASSERT above.
        if (!vocab) break;
        walked.emplace_back();
        for (int k = 0; k < count; ++k)
            walked.back().push_back(shown(annotations[k]));
    }
    EXPECT_EQ(walked,
              (std::vector<std::vector<std::string>>{{"4:first", "2:123(null)"}, {"4:plain"}}));
    EXPECT_EQ(best(), expected_best);
}

TEST_F(AnnotationTest, EventExpansionFillsTheWordRecords)
{
    ASSERT_EQ(load("v", file("v2.voc", vocab_file("02 GB   ", V2_AREA))), 0);
    ASSERT_EQ(load("g", file("g.bin", bare_grammar()), 1), 0);
    _SM_EVENT_WORD w{};
    w.vocab = "v";
    w.spelling = "s";
    w.soundslike = "";
    _SM_EVENT_WORD in_grammar = w;
    in_grammar.vocab = "g";
    MessagePtr event = Builder(SM_RECOGNIZED_EVENT)
                           .appid(41)
                           .i32(SmRecognizedEvent::PHRASE_COUNT, 2)
                           .i32(SmRecognizedEvent::WORD_COUNT, 4)
                           .ints(SmRecognizedEvent::SCORES, {1, 2})
                           .strings(SmRecognizedEvent::VOCABS, {"v", "g"})
                           .strings(SmRecognizedEvent::TEXTS, {"", ""})
                           .strings(SmRecognizedEvent::PARSES, {"", ""})
                           .ints(SmRecognizedEvent::INDICES, {0, 3, 4})
                           .event_words(SmRecognizedEvent::WORDS, {w, w, w, in_grammar})
                           .done();
    // Only the quoted text yields an annotation. An empty value, position 0 and a word from an
    // opened grammar all give none, and none of them makes the expansion fail.
    EXPECT_EQ(annotationsAt(event.get(),
                            {position_of(V2_AREA, "&\"quoted"), position_of(V2_AREA, "&."), 0, 1}),
              (std::vector<std::string>{"quoted text", "(none)", "(none)", "(none)"}));
    // A position inside an entry.
    int32_t records = protocol_test::get32(event.get(), SmRecognizedEvent::WORDS);
    // Changes the first word alone, to position 2, one byte past the "&" of the number entry. That
    // single bad position fails the whole event.
    protocol_test::put32(event.get(), records + 28, position_of(V2_AREA, "123."));
    EXPECT_EQ(SmExpandAnnotations(event.get()), 64);
}

// A version-4 area holds the texts themselves: an event word's annotation
// is the entry at its position; no position, or one past the area, none.
TEST_F(AnnotationTest, EventExpansionOfAVersionFourAreaGivesTheEntries)
{
    const std::string area("\0first\0second\0", 14);
    ASSERT_EQ(load("v", file("v4.voc", vocab_file("04 GB   ", area))), 0);
    _SM_EVENT_WORD w{};
    w.vocab = "v";
    w.spelling = "s";
    w.soundslike = "";
    MessagePtr event = Builder(SM_RECOGNIZED_EVENT)
                           .appid(41)
                           .i32(SmRecognizedEvent::PHRASE_COUNT, 1)
                           .i32(SmRecognizedEvent::WORD_COUNT, 4)
                           .ints(SmRecognizedEvent::SCORES, {1})
                           .strings(SmRecognizedEvent::VOCABS, {"v"})
                           .strings(SmRecognizedEvent::TEXTS, {""})
                           .strings(SmRecognizedEvent::PARSES, {""})
                           .ints(SmRecognizedEvent::INDICES, {0, 4})
                           .event_words(SmRecognizedEvent::WORDS, {w, w, w, w})
                           .done();
    // The area's last byte is at 13, so position 14 is the first one outside it. It gives no
    // annotation and does not fail the event.
    EXPECT_EQ(annotationsAt(event.get(),
                            {position_of(area, "second"), position_of(area, "first"), 0, 14}),
              (std::vector<std::string>{"second", "first", "(none)", "(none)"}));
}

}  // namespace smannot_test
}  // namespace

namespace {
namespace smannot_test {

TEST(DefaultLoggerTest, WritesOneLineOfAtMost1023Characters)
{
    // Starts from a non-zero value, so the check for 0 at the end shows that the logger clears
    // sm_errno.
    sm_errno = 55;
    testing::internal::CaptureStderr();
    EXPECT_EQ(SmDefaultLogger("lost after %d, errno %d.", 113, 4), 0);
    std::string long_text(2000, 'x');
    EXPECT_EQ(SmDefaultLogger("%s", long_text.c_str()), 0);
    std::string out = testing::internal::GetCapturedStderr();
    // The logger adds the newline itself, after cutting the text: 2000 characters come out as 1023
    // followed by a newline, 1024 in all.
    EXPECT_EQ(out, "lost after 113, errno 4.\n" + std::string(1023, 'x') + "\n");
    EXPECT_EQ(sm_errno, 0);
}

}  // namespace smannot_test
}  // namespace
