// Reply builders: every builder writes to a socket pair and the bytes read
// there are checked by the independent decoder tools/spch_msg_decode.py.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "../reply_fixture.h"
#include "session_log.h"
#include "smmsg.h"
#include "smmsgcnv.h"
#include "spchqdpi.h"
#include "test_util.h"
#include "wsi.h"

using namespace reply_test;

namespace {

// The header lines every reply here carries (application id 4711, no
// session, synch 1).
std::string header(int length, int type, int rc, int synch = 1)
{
    // The text has to match the decoder's header output character for character, since check_cases
    // compares whole strings. The language line is empty because no session is set while the table
    // rows run, and length is the complete message, fixed part included.
    return "magic=Lx80\nlength=" + std::to_string(length) + "\ntype=" + std::to_string(type) +
           "\nlanguage=\nappid=4711\nhandle=0\nrefcount=0\nrc=" + std::to_string(rc) +
           "\nsynch=" + std::to_string(synch) + "\nlink=0\n";
}

// One row of the tables below: build sends one message on the given slot, and the other members
// say what must arrive. The rows are run by check_cases, which derives the expected length as 116
// + data_size, so data_size counts just the bytes after the fixed part.
struct ReplyCase {
    // Shown through SCOPED_TRACE and in the build check, so a failure names its row.
    const char* label;
    // Returns the builder's own result, which has to be 0. It gets the slot as an argument because
    // the connection is opened in check_cases, after the table was made.
    std::function<int(int slot)> build;
    int type;
    int data_size;  // by the builder's formula
    // Tells the decoder where the references are, as kind:offset with a count for arrays.
    // "strings:44:3" means that the body word at byte 44 refers to a table of three strings.
    // Offsets count from the start of the message.
    std::string items;
    std::string lines;                            // decoder lines after the header
    std::vector<std::pair<int, int32_t>> values;  // body words at offsets
};

// The middle entry has no spelling and must arrive as an empty text without shifting its
// neighbours. The flags 0x8001 are expected back as 32769, so a builder that squeezed them into a
// signed 16-bit value would be noticed.
const _SM_VOCWORD kWords[] = {{7, 3, "alpha"}, {-1, 0, nullptr}, {0x8001, -2, "be"}};
// The null in the middle must take a table entry and arrive as an empty string. Rows that pass a
// count of 2 send just "one" and the null.
const char* const kNames[] = {"one", nullptr, "three"};

std::vector<ReplyCase> reply_cases()
{
    // A template for the three entries of kWords, where % stands for the item's label. The first
    // line has no %, because the lambda below starts its result with the label. The same text can
    // then serve arrays at body offsets 48, 52 and 56.
    const char* vocword_lines =
        "[0].flags=7\n%[0].attribute=3\n%[0].zero=0\n%[0].spelling=alpha\n"
        "%[1].flags=-1\n%[1].attribute=0\n%[1].zero=0\n%[1].spelling=\n"
        "%[2].flags=32769\n%[2].attribute=-2\n%[2].zero=0\n%[2].spelling=be\n";
    auto vocwords = [vocword_lines](const std::string& label) {
        std::string out = label;
        // Each % becomes the label and other characters are copied. With the label "vocwords:48",
        // "%[1].flags=-1" turns into "vocwords:48[1].flags=-1".
        for (const char* at = vocword_lines; *at; ++at)
            out += *at == '%' ? label : std::string(1, *at);
        return out;
    };
    // The sizes are sums of their parts. "set vocabs" needs 12 for three 4-byte table entries, 3
    // for alignment, then 4, 1 and 6 for "one", the null and "three" with their NULs. Some
    // formulas reserve more than the texts use: "set vocab params" expects 12 although its texts
    // take 3 + 8. A 16-bit value is compared as a whole word, so -1 in "query" is 0xffff, and two
    // of them share a word in "set binary": item 2 and length 5 give 2 | (5 << 16).
    return {
        {"new context", [](int s) { return spch_new_context_reply(s, 0, 1); }, 70, 0, "", "", {}},
        {"terminate recognizer",
         [](int s) { return spch_terminate_recognizer_reply(s, 3, 1); },
         93,
         0,
         "",
         "",
         {}},
        {"terminate enrollment",
         [](int s) { return spch_terminate_enrollment_reply(s, 0, 123456, -7, 1); },
         95,
         0,
         "",
         "",
         {{40, 123456}, {44, -7}}},
        {"terminate database",
         [](int s) { return spch_terminate_database_reply(s, 0, 1); },
         97,
         0,
         "",
         "",
         {}},
        {"set utterance number",
         [](int s) { return spch_set_utterance_number_reply(s, 0, 42, 1); },
         141,
         0,
         "",
         "",
         {{40, 42}}},
        {"set",
         [](int s) { return spch_set_reply(s, 110, 17, -5, 1); },
         53,
         0,
         "",
         "",
         {{40, 17}, {44, -5}}},
        {"query",
         [](int s) { return spch_query_reply(s, 0, -1, 99, 1); },
         54,
         0,
         "",
         "",
         {{40, 0xffff}, {44, 99}}},
        {"set directory",
         [](int s) { return spch_set_directory_reply(s, 0, 1); },
         151,
         0,
         "",
         "",
         {}},
        {"recognize next word",
         [](int s) { return spch_recognize_next_word_reply(s, 0, 1); },
         65,
         0,
         "",
         "",
         {}},
        {"mic on", [](int s) { return spch_mic_on_reply(s, 4, 9, 1); }, 61, 0, "", "", {{40, 9}}},
        {"mic off", [](int s) { return spch_mic_off_reply(s, 0, 1); }, 62, 0, "", "", {}},
        {"event notify",
         [](int s) { return spch_event_notify_reply(s, 0, 12, 0xfffffff0u, 0x80000001u, 1); },
         71,
         0,
         "",
         "",
         {{40, 12}, {44, -16}, {48, INT32_MIN + 1}}},
        {"undefine vocab",
         [](int s) { return spch_undefine_vocab_reply(s, 0, "digits", 1); },
         86,
         7,
         "string:40",
         "string:40=digits\n",
         {}},
        {"enable vocab",
         [](int s) { return spch_enable_vocab_reply(s, 0, nullptr, 1); },
         84,
         1,
         "string:40",
         "string:40=\n",
         {}},
        {"disable vocab",
         [](int s) { return spch_disable_vocab_reply(s, 83, "", 1); },
         85,
         1,
         "string:40",
         "string:40=\n",
         {}},
        {"bind vocab",
         [](int s) { return spch_bind_vocab_reply(s, 0, 0x10, "v", nullptr, "lm.bin", 1); },
         147,
         10,
         "string:44 string:48 string:52",
         "string:44=v\nstring:48=\nstring:52=lm.bin\n",
         {{40, 16}}},
        {"set vocab params",
         [](int s) { return spch_set_vocab_params_reply(s, 0, 3, "v1", "a=1 b=2", 1); },
         154,
         12,
         "string:44 string:48",
         "string:44=v1\nstring:48=a=1 b=2\n",
         {{40, 3}}},
        {"set vocabs",
         [](int s) { return spch_set_vocabs_reply(s, 1, 3, kNames, 850, 1); },
         152,
         12 + 3 + 4 + 1 + 6,
         "strings:44:3",
         "strings:44[0]=one\nstrings:44[1]=\nstrings:44[2]=three\n",
         {{40, 3}, {48, 850}}},
        {"set vocabs, null table",
         [](int s) { return spch_set_vocabs_reply(s, 1, 5, nullptr, 437, 1); },
         152,
         3,
         "strings:44:0",
         "",
         {{40, 0}, {48, 437}}},
        {"query vocabs",
         [](int s) { return spch_query_vocabs_reply(s, 0, 2, kNames, 1); },
         87,
         8 + 3 + 4 + 1,
         "strings:44:2",
         "strings:44[0]=one\nstrings:44[1]=\n",
         {{40, 2}}},
        {"query enabled vocabs, count 0",
         [](int s) { return spch_query_enabled_vocabs_reply(s, 0, 0, kNames, 1); },
         88,
         3,
         "strings:44:0",
         "",
         {{40, 0}}},
        {"query enabled vocabs, negative count",
         [](int s) { return spch_query_enabled_vocabs_reply(s, 0, -4, kNames, 1); },
         88,
         3,
         "strings:44:0",
         "",
         {{40, 0}}},
        {"load language",
         [](int s) { return spch_load_language_reply(s, 0, "user", nullptr, "task", 1252, 1); },
         156,
         11,
         "string:40 string:44 string:48",
         "string:40=user\nstring:44=\nstring:48=task\n",
         {{52, 1252}}},
        {"init recognizer",
         [](int s) {
             // The five texts with their NULs take 5 + 6 + 2 + 2 + 2 = 17 bytes, the same as the
             // row's sum of lengths plus 5. Strings need no alignment, so nothing is added for it.
             return spch_init_recognizer_reply(s, 0, "sess", "En_US", "u", "e", "t", 1, 850, 0x21,
                                               1);
         },
         59,
         4 + 5 + 1 + 1 + 1 + 5,
         "string:40 string:44 string:48 string:52 string:56",
         "string:40=sess\nstring:44=En_US\nstring:48=u\nstring:52=e\nstring:56=t\n",
         {{60, 1}, {64, 850}, {68, 0x21}}},
        {"init recognizer refused",
         [](int s) {
             // Null texts are sent as empty ones: five references, each to a NUL of its own, hence
             // a data size of 5. The three numbers are 0 and therefore need no entry in values.
             return spch_init_recognizer_reply(s, 90, nullptr, nullptr, nullptr, nullptr, nullptr,
                                               0, 0, 0, 1);
         },
         59,
         5,
         "string:40 string:44 string:48 string:52 string:56",
         "string:40=\nstring:44=\nstring:48=\nstring:52=\nstring:56=\n",
         {}},
        {"init enrollment",
         [](int s) {
             // The texts are referred to from bytes 40, 44 and 60, with the words 48 to 56 between
             // them staying 0. Those three are listed as explicit zeros, although the stray-word
             // check would also catch a value there.
             return spch_init_enrollment_reply(s, 0, "s", "Fr_FR", "/p/e", 40, 100, 200, 300, 850,
                                               1);
         },
         94,
         1 + 5 + 4 + 3,
         "string:40 string:44 string:60",
         "string:40=s\nstring:44=Fr_FR\nstring:60=/p/e\n",
         {{48, 0}, {52, 0}, {56, 0}, {64, 40}, {68, 100}, {72, 200}, {76, 300}, {80, 850}}},
        {"init database",
         [](int s) { return spch_init_database_reply(s, 0, "joe", 1); },
         96,
         4,
         "string:40",
         "string:40=joe\n",
         {}},
        {"set binary",
         [](int s) { return spch_set_binary_reply(s, 0, 2, 5, "\x01\x02\x03\x04\x05", 1); },
         179,
         5,
         "bytes:44:5",
         "bytes:44=0102030405\n",
         {{40, 2 | (5 << 16)}, {44, 116}}},
        {"query binary, null value",
         [](int s) { return spch_query_binary_reply(s, 0, 13, 9, nullptr, 1); },
         181,
         0,
         "",
         "",
         {{40, 13}, {44, 116}}},
        {"query binary, negative length",
         [](int s) { return spch_query_binary_reply(s, 0, 13, -9, "x", 1); },
         181,
         0,
         "",
         "",
         {{40, 13}, {44, 116}}},
        {"define vocabulary",
         [](int s) {
             // The word array comes first in the data area, at byte 116, which is already a
             // multiple of 4. The 36 bytes are three records of 12, and the spellings need 6 + 1 +
             // 3. The two texts count as their lengths plus 5, here 3 + 5 + 5 = 13, written as 5 +
             // 8.
             return spch_define_vocabulary_reply(s, 0, "voc", "g.bgf", 0x20000000, 3, kWords, 2, 1);
         },
         60,
         36 + 3 + 5 + 8 + 6 + 1 + 3,
         "vocwords:56:3 string:40 string:44",
         vocwords("vocwords:56") + "string:40=voc\nstring:44=g.bgf\n",
         {{48, 0x20000000}, {52, 3}, {56, 116}, {60, 2}}},
        {"define vocab",
         [](int s) { return spch_define_vocab_reply(s, 0, "voc", 3, kWords, 1); },
         80,
         36 + 3 + 4 + 6 + 1 + 3,
         "vocwords:48:3 string:40",
         vocwords("vocwords:48") + "string:40=voc\n",
         {{44, 3}, {48, 116}}},
        {"define grammar",
         [](int s) { return spch_define_grammar_reply(s, 0, "voc", "g", 3, kWords, -3, 1); },
         150,
         36 + 3 + 1 + 8 + 6 + 1 + 3,
         "vocwords:52:3 string:40 string:44",
         vocwords("vocwords:52") + "string:40=voc\nstring:44=g\n",
         {{48, 3}, {52, 116}, {56, 0xfffd}}},
        {"define grammar refused",
         [](int s) { return spch_define_grammar_reply(s, 1, nullptr, nullptr, 0, nullptr, 0, 1); },
         150,
         8,
         "vocwords:52:0 string:40 string:44",
         "string:40=\nstring:44=\n",
         {{48, 0}}},
        {"define vocab, null array with a count",
         [](int s) { return spch_define_vocab_reply(s, 1, "v", 9, nullptr, 1); },
         80,
         5,
         "vocwords:48:0 string:40",
         "string:40=v\n",
         {{44, 0}}},
    };
}

// Sends every case on one line, then checks each message's length and
// type, the decoder's lines (after a header with `synch`) and the body
// values; a body word that neither a value nor an item names is 0.
void check_cases(const std::vector<ReplyCase>& cases, int synch)
{
    // One connection serves the whole table, so a builder that leaves bytes behind or sends too
    // many also upsets the row after it.
    ClientLine line;
    ASSERT_GE(line.slot, 0);
    std::vector<std::pair<std::string, std::string>> jobs;
    // Each message is read right after it was sent, which keeps the rows apart on the stream.
    // Decoding waits until the bytes of the whole table are collected.
    for (const ReplyCase& c : cases) {
        ASSERT_EQ(c.build(line.slot), 0) << c.label;
        jobs.emplace_back(line.received(), c.items);
    }
    std::vector<std::string> decoded = decode_many(jobs);
    // Results are matched to rows by index, so their number must agree before the loop below. An
    // ASSERT leaves just this function, not the test that called it.
    ASSERT_EQ(decoded.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const ReplyCase& c = cases[i];
        const std::string& bytes = jobs[i].first;
        SCOPED_TRACE(c.label);
        // 116 is the fixed part of a message, a 40-byte header and the body up to byte 115. The
        // data area starts right after it.
        int length = 116 + c.data_size;
        // Must stop the row on a mismatch, because the reads further down use fixed offsets up to
        // byte 115 of the message.
        ASSERT_EQ(bytes.size(), static_cast<size_t>(length));
        ASSERT_EQ(field(bytes, 8), c.type);
        // The code is taken from the message itself, as rows have no member for it. A row that
        // wants it checked lists the word at 32: "engine error" has {32, 67}, which is code 67 in
        // the low half and synch 0 in the high half.
        int16_t rc;
        std::memcpy(&rc, bytes.data() + 32, 2);
        EXPECT_EQ(decoded[i], header(length, c.type, rc, synch) + c.lines);
        // Values are compared as full 32-bit words. Where two 16-bit values share a word the row
        // has to give both, and a lone one also proves that the other half is 0.
        for (const auto& value : c.values)
            EXPECT_EQ(field(bytes, static_cast<size_t>(value.first)), value.second)
                << "at " << value.first;
        // Slack bytes and the untouched body are zero.
        bool embedded = c.items.find("word@40") != std::string::npos;
        // Walks the body words from 40 to 112 and asks for an explanation of each one that is not
        // 0, so a builder cannot write to a wrong offset unnoticed.
        for (size_t at = 40; at < 116; at += 4)
            if (field(bytes, at) != 0) {
                // An embedded word record takes the 24 bytes from 40 to 63, so one item "word@40"
                // accounts for six body words. Other items are found by their offset: ":44" is
                // part of "strings:44:3".
                bool named = (embedded && at < 64) ||
                             c.items.find(":" + std::to_string(at)) != std::string::npos;
                // A word listed in values counts as named here whatever it holds, as its content
                // was compared in the loop above.
                for (const auto& value : c.values)
                    named = named || static_cast<size_t>(value.first) == at;
                EXPECT_TRUE(named) << "stray body word at " << at;
            }
    }
}

TEST(ReplyBuildersTest, EveryBuilderSendsItsRowAsTheDecoderReadsIt)
{
    // The rows pass 1 as the builders' last argument, and the header must echo it as the synch
    // value.
    check_cases(reply_cases(), 1);
}

TEST(ReplyBuildersTest, DefinitionRepliesCarryAtMost2000WordsButTheFullListIsSentUnlimited)
{
    ClientLine line;
    std::vector<std::string> spellings;
    std::vector<_SM_VOCWORD> words;
    // The numbered spellings let the checks below tell where a list was cut: the last word sent
    // must be present and the one after it absent.
    for (int i = 0; i < 2500; ++i)
        spellings.push_back("w" + std::to_string(i));
    // The pointers are taken in a second loop because growing the spellings vector moves its
    // strings, and the characters of a short string can move with them. The vector must not change
    // again until the replies are sent.
    for (int i = 0; i < 2500; ++i)
        words.push_back({i, 0, spellings[static_cast<size_t>(i)].c_str()});
    // count_at is the byte offset of the word count, array_at that of the reference to the array,
    // and expected the number of words that should arrive out of 2500.
    struct Row {
        std::function<int()> build;
        int count_at, array_at, expected;
    };
    std::vector<Row> rows = {
        {[&] { return spch_define_vocab_reply(line.slot, 0, "v", 2500, words.data(), 1); }, 44, 48,
         2000},
        {[&] {
             return spch_define_grammar_reply(line.slot, 0, "v", "p", 2500, words.data(), 0, 1);
         },
         48, 52, 2000},
        {[&] {
             return spch_define_vocabulary_reply(line.slot, 0, "v", "p", 0, 2500, words.data(), 0,
                                                 1);
         },
         52, 56, 2500},
    };
    std::vector<std::pair<std::string, std::string>> jobs;
    for (const Row& row : rows) {
        ASSERT_EQ(row.build(), 0);
        std::string bytes = line.received();
        // The decoder is told the expected count, not the one passed in, so it reads exactly the
        // entries that the reply should hold.
        jobs.emplace_back(
            bytes, "vocwords:" + std::to_string(row.array_at) + ":" + std::to_string(row.expected));
    }
    std::vector<std::string> decoded = decode_many(jobs);
    ASSERT_EQ(decoded.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        const std::string& bytes = jobs[i].first;
        ASSERT_GE(bytes.size(), 116u);
        // The length field has to shrink along with a list that was cut, or a reader would wait
        // for bytes that never come.
        EXPECT_EQ(field(bytes, 4), static_cast<int32_t>(bytes.size()));
        // The count occupies 16 bits, so the upper half of the word read here is dropped by the
        // cast.
        EXPECT_EQ(static_cast<int16_t>(field(bytes, static_cast<size_t>(row.count_at))),
                  row.expected);
        // Spellings count from 0: for 2000 words the last one is "w1999", and "w2000" must not
        // turn up. For the full list these are "w2499" and "w2500", and the latter was not in the
        // input either.
        std::string last = std::to_string(row.expected - 1);
        const std::string& out = decoded[i];
        EXPECT_NE(out.find("].spelling=w" + last + "\n"), std::string::npos);
        EXPECT_EQ(out.find("error="), std::string::npos) << out;
        EXPECT_EQ(out.find("=w" + std::to_string(row.expected) + "\n"), std::string::npos);
    }
}

// A reply longer than a peer reads (SPCH_MSG_MAX_LENGTH) would never reach
// the client waiting for it: its header goes alone, with the code of a
// request the engine had no room for (61), the synch value echoed and an
// empty body.  One of the longest length goes whole.
TEST(ReplyBuildersTest, AReplyLongerThanAPeerReadsIsAnsweredWithItsCode)
{
    ClientLine line;
    // The names' table of one entry (4 bytes) with 3 bytes of alignment and
    // the name's NUL: a name of `text` bytes makes a reply of 124 + text.
    const size_t kLongest = static_cast<size_t>(SPCH_MSG_MAX_LENGTH) - 124;
    // The first length gives a reply of exactly SPCH_MSG_MAX_LENGTH bytes, the second is one byte
    // over. The two together pin the limit to the byte.
    for (size_t text : {kLongest, kLongest + 1}) {
        SCOPED_TRACE(text);
        const std::string name(text, 'n');
        const char* names[] = {name.c_str()};
        // The call answers 0 in both rounds: a reply that was replaced by its bare header still
        // counts as sent.
        EXPECT_EQ(spch_query_vocabs_reply(line.slot, 0, 1, names, 7), 0);
        std::string bytes;
        // A long reply may not fit into the socket at once. Reading makes room, and flushing then
        // writes more of what the connection still holds, so the two have to alternate until
        // nothing is pending. The bound on the rounds keeps a stuck connection from hanging the
        // test.
        for (int round = 0; round < 100000; ++round) {
            bytes += line.received();
            if (spch_engine_pending(line.record()) == 0) break;
            ASSERT_EQ(spch_engine_flush(line.record()), 0);
        }
        bytes += line.received();
        ASSERT_GE(bytes.size(), sizeof(_SPCH_MSG));
        _SPCH_MSG head;
        // Copied into a real struct instead of casting the string's buffer, which has no alignment
        // promised for _SPCH_MSG.
        std::memcpy(&head, bytes.data(), sizeof(head));
        EXPECT_EQ(head.length, static_cast<int32_t>(bytes.size()));
        EXPECT_EQ(head.type, SM_QUERY_VOCABS_REPLY);
        EXPECT_EQ(head.synch, 7);
        const bool whole = text == kLongest;
        EXPECT_EQ(head.rc, whole ? 0 : SM_RC_SERVER_MALLOC_ERROR);
        // For the longer name just the 116 fixed bytes may arrive, and the length field checked
        // above has to say 116 as well, not the size the full reply would have had.
        EXPECT_EQ(bytes.size(), whole ? static_cast<size_t>(SPCH_MSG_MAX_LENGTH) : 116u);
        // Built from a pointer range so that zero bytes in the body are kept. A string made from
        // the pointer alone would end at the first of them.
        const std::string body(head.body, head.body + sizeof(head.body));
        EXPECT_TRUE(whole || body == std::string(sizeof(head.body), '\0'));
    }
}

TEST(ReplyBuildersTest, BadConnectionsSendNothing)
{
    ClientLine line;
    // One slot below the range and two above it. Both a plain builder and one with a data area are
    // tried, since each has to refuse the slot with the same code.
    for (int slot : {-1, 64, 1000}) {
        EXPECT_EQ(spch_mic_off_reply(slot, 0, 1), SM_RC_EBADHANDLES);
        EXPECT_EQ(spch_define_grammar_reply(slot, 0, "v", "p", 0, nullptr, 0, 1),
                  SM_RC_EBADHANDLES);
    }
    // A slot number within the range whose connection was opened and closed again. It must be
    // refused like a number that is out of range.
    int empty = spch_init_connect("empty soon");
    ASSERT_GE(empty, 0);
    spch_term_connect(empty, 0);
    EXPECT_EQ(spch_set_reply(empty, 0, 1, 1, 1), SM_RC_EBADHANDLES);
    // The open line must have received none of the refused messages.
    EXPECT_EQ(line.received(), "");
}

TEST(ReplyBuildersTest, LanguageComesFromTheCurrentSession)
{
    ClientLine line;
    SessionLog session;
    char client_language[] = "De_DE";
    char language[] = "It_IT";
    // sessionState is global and read by the builders, so the earlier value is kept and put back
    // at the end for the tests that follow.
    SessionLog* saved = sessionState;
    sessionState = &session;
    struct Row {
        char* client;
        char* own;
        const char* expected;
    };
    char empty[] = "";
    // The client's language wins if it has any text. An empty or null one falls back to the
    // session's own, and with both null the header's language is empty.
    for (const Row& row : {Row{client_language, language, "De_DE"}, Row{empty, language, "It_IT"},
                           Row{nullptr, language, "It_IT"}, Row{nullptr, nullptr, ""}}) {
        session.client_language = row.client;
        session.language = row.own;
        ASSERT_EQ(spch_mic_off_reply(line.slot, 0, 0), 0);
        std::string bytes = line.received();
        // The language is read in place below, from byte 12 up to its NUL, so the message has to
        // be complete first.
        ASSERT_EQ(bytes.size(), 116u);
        EXPECT_STREQ(bytes.data() + 12, row.expected);
    }
    session.client_language = nullptr;
    session.language = nullptr;
    // Without a current session the builder must still send its message, with an empty language.
    sessionState = nullptr;
    ASSERT_EQ(spch_mic_off_reply(line.slot, 0, 0), 0);
    EXPECT_STREQ(line.received().data() + 12, "");
    sessionState = saved;
}

TEST(ReplyBuildersTest, CodePage850MapsTextItemsButNotNames)
{
    ClientLine line;
    line.record()->codepage = 850;
    // The same bytes are passed for both texts, so the result shows which of them is mapped. Byte
    // 0x82 is an accented e in code page 850 and 0xE9 is the same letter in Latin-1. The item at
    // 44 arrives mapped and the one at 48 as it was given.
    ASSERT_EQ(spch_set_vocab_params_reply(line.slot, 0, 0, "caf\x82", "caf\x82", 1), 0);
    std::string bytes = line.received();
    // One byte becomes one byte, so the mapping does not change the size. The two texts need 5
    // bytes each, and this reply's formula adds one more: 11 in all.
    ASSERT_EQ(bytes.size(), 116u + 4 + 4 + 3);
    // The header's text is cut off by its length, so only the items are compared. The rc and synch
    // given to header() matter here just by their number of digits.
    EXPECT_EQ(decode(bytes, "string:44 string:48").substr(header(127, 154, 0).size()),
              "string:44=caf\\xE9\nstring:48=caf\\x82\n");
}

TEST(ReplyBuildersTest, AFailedWriteStillAnswersZero)
{
    ClientLine line;
    // Replies are written to the record's read_socket, so -1 there makes the write fail. The
    // builder still answers 0. The internal messages behave differently: with write_socket at -1
    // they return SM_RC_ENOCONN.
    line.record()->read_socket = -1;
    EXPECT_EQ(spch_undefine_vocab_reply(line.slot, 0, "v", 1), 0);
}

// Texts for random arguments: null, empty, short or long.
class RandomTexts {
public:
    RandomTexts(unsigned seed, unsigned short_limit, unsigned long_limit)
        : random(seed), short_(short_limit), long_(long_limit)
    {}
    // Returns null in one case of four, a text below the short limit in two and one below the long
    // limit in the last. A length can be 0, so empty texts occur too. The characters belong to
    // storage, which must stay unchanged for as long as the pointer is used.
    const char* operator()(std::string& storage)
    {
        int kind = static_cast<int>(random() % 4);
        if (kind == 0) return nullptr;
        storage.assign(random() % (kind == 3 ? long_ : short_),
                       static_cast<char>('a' + random() % 26));
        return storage.c_str();
    }
    // Public so that a test can draw its counts and choices from the same generator, which makes
    // one seed decide the whole run.
    std::mt19937 random;

private:
    unsigned short_, long_;
};

// Every message decodes without an error.
void expect_clean(const std::vector<std::pair<std::string, std::string>>& jobs)
{
    // The decoder reports a bad reference or size with an "error=" line in its output, so
    // searching for that is enough. The contents are not compared here; the tables above do that.
    std::vector<std::string> decoded = decode_many(jobs);
    ASSERT_EQ(decoded.size(), jobs.size());
    for (size_t i = 0; i < decoded.size(); ++i)
        EXPECT_EQ(decoded[i].find("error="), std::string::npos)
            << i << ": " << jobs[i].second << "\n"
            << decoded[i];
}

// Random arguments never need more room than the row's formula gives: a
// refused item would leave a reference of 0, which the decoder refuses.
TEST(ReplyBuildersTest, RandomArgumentsFitTheComputedSize)
{
    ClientLine line;
    RandomTexts text(35, 12, 300);
    std::mt19937& random = text.random;
    std::vector<std::pair<std::string, std::string>> jobs;
    // There are 14 rows and one is sent per round, so 140 rounds give each builder ten sets of
    // random arguments.
    for (int round = 0; round < 140; ++round) {
        std::string s[6];
        // Gives -5 to 34: negative counts and 0 are included, and the upper end stays below the 40
        // entries prepared in each array.
        int count = static_cast<int>(random() % 40) - 5;
        std::vector<std::string> spellings(40);
        std::vector<_SM_VOCWORD> words(40);
        std::vector<const char*> names(40);
        for (size_t i = 0; i < 40; ++i) {
            // Words and names share the same pointers into spellings, which keeps its size of 40,
            // so they stay good for the whole round.
            words[i] = {static_cast<int32_t>(random()), 0, text(spellings[i])};
            names[i] = words[i].spelling;
        }
        // The builders treat a negative count as 0, so this is the count that the decoder has to
        // be given.
        int c = count < 0 ? 0 : count;
        // Larger than the highest count of 34, so the builder never reads past its end, even when
        // the count goes beyond the visible text.
        static const char bytes[64] = "value bytes";
        const char* value = random() % 3 ? bytes : nullptr;
        struct Row {
            std::function<int()> build;
            std::string items;
        };
        // The lambdas hold references to this round's variables, so a row must be built before the
        // round ends. The texts are drawn inside the lambdas, which means that just the row that
        // is sent uses up random numbers for them.
        std::vector<Row> rows = {
            {[&] {
                 return spch_bind_vocab_reply(line.slot, 0, 1, text(s[0]), text(s[1]), text(s[2]),
                                              1);
             },
             "string:44 string:48 string:52"},
            {[&] { return spch_set_vocabs_reply(line.slot, 0, count, names.data(), 0, 1); },
             "strings:44:" + std::to_string(c)},
            {[&] {
                 return spch_init_recognizer_reply(line.slot, 0, text(s[0]), text(s[1]), text(s[2]),
                                                   text(s[3]), text(s[4]), 0, 0, 0, 1);
             },
             "string:40 string:44 string:48 string:52 string:56"},
            {[&] {
                 return spch_init_enrollment_reply(line.slot, 0, text(s[0]), text(s[1]), text(s[2]),
                                                   0, 0, 0, 0, 0, 1);
             },
             "string:40 string:44 string:60"},
            {[&] {
                 return spch_define_vocabulary_reply(line.slot, 0, text(s[0]), text(s[1]), 0, count,
                                                     words.data(), 0, 1);
             },
             "vocwords:56:" + std::to_string(c) + " string:40 string:44"},
            {[&] {
                 return spch_define_vocab_reply(line.slot, 0, text(s[0]), count, words.data(), 1);
             },
             "vocwords:48:" + std::to_string(c) + " string:40"},
            {[&] {
                 return spch_load_language_reply(line.slot, 0, text(s[0]), text(s[1]), text(s[2]),
                                                 0, 1);
             },
             "string:40 string:44 string:48"},
            {[&] {
                 return spch_define_grammar_reply(line.slot, 0, text(s[0]), text(s[1]), count,
                                                  words.data(), 0, 1);
             },
             "vocwords:52:" + std::to_string(c) + " string:40 string:44"},
            {[&] {
                 return spch_set_vocab_params_reply(line.slot, 0, 0, text(s[0]), text(s[1]), 1);
             },
             "string:44 string:48"},
            {[&] { return spch_query_vocabs_reply(line.slot, 0, count, names.data(), 1); },
             "strings:44:" + std::to_string(c)},
            {[&] { return spch_undefine_vocab_reply(line.slot, 0, text(s[0]), 1); }, "string:40"},
            {[&] { return spch_init_database_reply(line.slot, 0, text(s[0]), 1); }, "string:40"},
            {[&] { return spch_set_binary_reply(line.slot, 0, 1, count, value, 1); },
             value && c > 0 ? "bytes:44:" + std::to_string(c) : std::string()},
            {[&] { return spch_client_reply(line.slot, 'Y', text(s[0]), 1); },
             "string:44 string:48"},
        };
        // Takes the rows in turn instead of drawing them, so that none is left out by chance.
        const Row& row = rows[static_cast<size_t>(round) % rows.size()];
        ASSERT_EQ(row.build(), 0);
        jobs.emplace_back(line.received(), row.items);
    }
    expect_clean(jobs);
}

}  // namespace

namespace {

// The internal messages go on the mailbox's write socket.
TEST(InternalMessagesTest, EventSynchCarriesTheRequestIdInline)
{
    ClientLine line;
    int ends[2];
    // The test makes its own pair for the record's write_socket: what the engine writes to ends[0]
    // is read from ends[1].
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    line.record()->write_socket = ends[0];
    std::string long_id(80, 'r');
    struct Row {
        const char* id;
        std::string expected;
    };
    // The id lies in the body itself, in the 64 bytes from 40 to 103. One of these is needed for
    // the NUL, so an id of 80 characters is cut to 63. A null id is sent as an empty one.
    for (const Row& row : {Row{"12~1f~3", "12~1f~3"}, Row{long_id.c_str(), long_id.substr(0, 63)},
                           Row{nullptr, ""}}) {
        ASSERT_EQ(spch_event_synch_msg(line.slot, row.id, 7, 33, 0x101), 0);
        char bytes[200] = {};
        // More room is offered than needed, so the result of 116 also proves that no data area
        // follows the fixed part.
        ASSERT_EQ(read(ends[1], bytes, sizeof(bytes)), 116);
        std::string message(bytes, 116);
        EXPECT_EQ(field(message, 4), 116);
        EXPECT_EQ(field(message, 8), SM_EVENT_SYNCH_MSG);
        EXPECT_EQ(bytes[12], '\0');
        EXPECT_EQ(field(message, 20), 4711);
        // The word at 32 holds the code in its low half and the synch value in its high half: code
        // 0 and synch 1 make 65536.
        EXPECT_EQ(field(message, 32), 1 << 16);  // rc 0, synch 1
        EXPECT_EQ(decode(message, "inline:40:64"),
                  "magic=Lx80\nlength=116\ntype=215\nlanguage=\nappid=4711\nhandle=0\n"
                  "refcount=0\nrc=0\nsynch=1\nlink=0\ninline:40=" +
                      row.expected + "\n");
        // The three numbers follow the id's field directly and fill the body up to its last word
        // at 112. An id written without a limit would run into them.
        EXPECT_EQ(field(message, 104), 7);
        EXPECT_EQ(field(message, 108), 33);
        EXPECT_EQ(field(message, 112), 0x101);
    }
    ASSERT_EQ(spch_start_iteration_msg_kado(line.slot, 5), 0);
    char bytes[200] = {};
    ASSERT_EQ(read(ends[1], bytes, sizeof(bytes)), 116);
    EXPECT_EQ(field(std::string(bytes, 116), 8), 222);
    EXPECT_EQ(field(std::string(bytes, 116), 40), 5);
    EXPECT_EQ(spch_alert_msg(-1, 0, 0, 0), SM_RC_EBADHANDLES);
    // With -1 here the next message has no socket to go to, and that has to be reported to the
    // caller. It also detaches the record from the pair before this test closes both ends.
    line.record()->write_socket = -1;
    EXPECT_EQ(spch_audio_condition_msg(line.slot), SM_RC_ENOCONN);
    close(ends[0]);
    close(ends[1]);
}

TEST(InternalMessagesTest, ClientReplyCarriesTheHandleInTheBody)
{
    ClientLine line;
    SessionLog session;
    char language[] = "En_US";
    // A language is set so that the test can show it is not used: the header of a client reply is
    // expected with an empty language, unlike that of the other replies.
    session.language = language;
    SessionLog* saved = sessionState;
    sessionState = &session;
    // Both replies are sent before anything is read, so they arrive back to back and are separated
    // below by the computed size of the first.
    ASSERT_EQ(spch_client_reply(line.slot, 'Y', "server one", 5), 0);
    ASSERT_EQ(spch_client_reply(line.slot, 'N', nullptr, 0), 0);
    sessionState = saved;
    std::string bytes = line.received();
    char host[257];
    get_this_hostname(host, sizeof(host));
    // The fixed part, the host name, the 10 characters of "server one" and a NUL for each of the
    // two texts.
    size_t first = 116 + std::strlen(host) + 10 + 2;
    // Without bytes beyond the first reply, taking the second one out with substr would be
    // meaningless or throw.
    ASSERT_GT(bytes.size(), first);
    std::string yes = bytes.substr(0, first), no = bytes.substr(first);
    std::vector<std::string> out =
        decode_many({{yes, "string:44 string:48"}, {no, "string:44 string:48"}});
    ASSERT_EQ(out.size(), 2u);
    std::string head =
        "magic=Lx80\nlength=" + std::to_string(first) +
        "\ntype=0\nlanguage=\nappid=4711\nhandle=0\nrefcount=0\nrc=0\nsynch=1\nlink=0\n";
    EXPECT_EQ(out[0], head + "string:44=" + host + "\nstring:48=server one\n");
    EXPECT_EQ(yes[40], 'Y');
    // The handle 5 is sent in the body at byte 52, while the header's own handle field is still
    // expected to be 0.
    EXPECT_EQ(field(yes, 52), 5);
    // The null server name still costs its NUL, so the second reply is shorter than the first by
    // exactly the 10 characters of the name.
    EXPECT_EQ(no.size(), 116 + std::strlen(host) + 2);
    EXPECT_EQ(no[40], 'N');
    EXPECT_EQ(field(no, 52), 0);
    EXPECT_EQ(spch_client_reply(64, 'Y', "s", 1), SM_RC_EBADHANDLES);
}

}  // namespace

namespace {

// Decoder lines of a word record (sizes from the texts, 1 for none).
std::string word_lines(const std::string& label, int tag, int value, int score,
                       const char* spelling, const char* text)
{
    // Sizes include the NUL: "turn" gives 5, and a missing text gives 1 because it is sent as an
    // empty string. They are worked out from the texts, not from the size members of the record.
    auto size = [](const char* t) { return std::to_string(t ? std::strlen(t) + 1 : 1); };
    return label + ".tag=" + std::to_string(tag) + "\n" + label +
           ".value=" + std::to_string(value) + "\n" + label + ".score=" + std::to_string(score) +
           "\n" + label + ".spelling_size=" + size(spelling) + "\n" + label +
           ".spelling=" + (spelling ? spelling : "") + "\n" + label + ".text_size=" + size(text) +
           "\n" + label + ".text=" + (text ? text : "") + "\n";
}

std::string event_word_lines(const std::string& label, const _SM_EVENT_WORD& w)
{
    // A std::string must not be made from a null pointer, so missing texts are turned into empty
    // ones, which is also how they arrive.
    auto s = [](const char* t) { return std::string(t ? t : ""); };
    // The annotation line is a constant 0, so this fits just records for which the decoder prints
    // 0 there.
    return label + ".tag=" + std::to_string(w.tag) + "\n" + label +
           ".value=" + std::to_string(w.value) + "\n" + label +
           ".score=" + std::to_string(w.score) + "\n" + label +
           ".start=" + std::to_string(w.start_time) + "\n" + label +
           ".end=" + std::to_string(w.end_time) + "\n" + label + ".vocab=" + s(w.vocab) + "\n" +
           label + ".spelling=" + s(w.spelling) + "\n" + label + ".annotation=0\n" + label +
           ".soundslike=" + s(w.soundslike) + "\n";
}

// Stores the text pointers without copying, so the texts have to outlive the word. That holds for
// literals, and the random test keeps its strings in a vector for the same reason.
_SM_WORD make_word(int tag, int value, int score, const char* spelling, const char* text)
{
    // Starts from zeros so that members not set below hold no chance values.
    _SM_WORD w{};
    w.tag = tag;
    w.value = value;
    w.score = static_cast<int16_t>(score);
    w.spelling = spelling;
    w.text = text;
    w.spelling_size = 99;  // the builders set the sizes from the texts
    w.text_size = 77;
    return w;
}

const _SM_WORD kPhraseWords[] = {make_word(1, 10, -3, "turn", "cmd"),
                                 make_word(2, 20, 4, "on", "cmd")};
const _SM_WORD kAltWords[] = {make_word(7, 1, 2, "turn", "cmd"), make_word(8, 2, 3, "of", nullptr),
                              make_word(9, 3, -4, "un", "b")};
const uint32_t kEnds[] = {30, 60};
const uint32_t kStarts[] = {0, 31};
const char* const kProns[] = {"T ER N", nullptr};
const int32_t kAnnots[] = {5, -1};
// Start indices into the word list for two phrases, with one closing entry: phrase i has the words
// from kIndices[i] up to but not including kIndices[i + 1]. Here phrase 0 has words 0 and 1, and
// phrase 1 has word 2. The alternatives and the events both use it.
const int32_t kIndices[] = {0, 2, 3};
const char* const kAltVocabs[] = {"cmd", nullptr};
const uint32_t kAltStarts[] = {0, 10, 20};
const uint32_t kAltEnds[] = {9, 19, 29};
const int32_t kAltAnnots[] = {1, 2, 3};
const int16_t kAltScores[] = {-7, 8};
const _SM_EVENT_WORD kEventWords[] = {{1, 2, -5, 0, 0, 10, "g1", "a", nullptr, "ay"},
                                      {3, 4, 6, 0, 11, 20, "g1", "b", nullptr, nullptr},
                                      {5, 6, 7, 0, 21, 30, nullptr, "c", nullptr, "see"}};
const int32_t kEventScores[] = {100, -50};
const char* const kEventVocabs[] = {"g1", "g2"};
const char* const kParses[] = {"p1", nullptr};
const char* const kTexts[] = {"a b", "c"};

// A phrase with each of its arrays filled: two words and two alternatives made of three words. The
// tests for kept and replayed results use it too. The count 2 and the score -12 share the body
// word at 40, which is therefore 0xfff40002: -12 is 0xfff4 in the upper half.
int send_phrase(int slot)
{
    return spch_recognized_phrase(slot, 0, 2, kPhraseWords, -12, 0x21, "cmd", kEnds, kStarts,
                                  kProns, kAnnots, 2, kIndices, 3, kAltWords, kAltVocabs,
                                  kAltStarts, kAltEnds, kAltAnnots, kAltScores);
}

std::vector<ReplyCase> notification_cases()
{
    // These have to be static: the lambdas in the table refer to them and run in check_cases,
    // after this function has returned.
    static const _SM_WORD command = make_word(9, 3, -2, "open", "cmds");
    static const _SM_WORD recognized = make_word(11, 12, 13, "yes", "v");
    static const _SM_WORD alternates[] = {make_word(1, 0, 0, "yet", "v"),
                                          make_word(2, 0, 0, "yea", nullptr)};
    static const _SM_WORD firm[] = {make_word(1, 0, 0, "hello", "v"),
                                    make_word(2, 0, 0, "world", nullptr)};
    static const _SM_WORD infirm[] = {make_word(3, 0, 0, "x", "y")};
    static const uint32_t text_ends[] = {10, 20}, text_starts[] = {0, 11};
    static const char* const text_prons[] = {"HH", "W"};
    static const int16_t samples[] = {1, -2, 3};
    static const int16_t p1[] = {1, 2}, p2[] = {3, 4}, p3[] = {-5, 6}, p4[] = {7, -8};
    // No row passes a synch value, and the header is expected with 0. The numbers are chosen to
    // show widths and signs: 0xfffffffe must come back as -2 in a full word, while the level -3
    // fills just the low half and reads as 0xfffd.
    return {
        {"mic state",
         [](int s) { return spch_notify_mic_state(s, 0, 2, 1234); },
         119,
         0,
         "",
         "",
         {{40, 2}, {44, 1234}}},
        {"engine state",
         [](int s) { return spch_notify_engine_state(s, 0, 1, 0xfffffffeu); },
         121,
         0,
         "",
         "",
         {{40, 1}, {44, -2}}},
        {"audio level",
         [](int s) { return spch_notify_audio_level(s, 0, -3, 77); },
         117,
         0,
         "",
         "",
         {{40, 0xfffd}, {44, 77}}},
        {"focus state",
         [](int s) { return spch_notify_focus_state(s, 0, 3 | (7 << 16), "editor"); },
         120,
         7,
         "string:44",
         "string:44=editor\n",
         {{40, 3 | (7 << 16)}}},
        {"utterance completed",
         [](int s) { return spch_utterance_completed(s, 0, 17); },
         107,
         0,
         "",
         "",
         {{40, 17}}},
        {"engine error",
         [](int s) { return spch_report_engine_error(s, 67, 1, 3); },
         113,
         0,
         "",
         "",
         {{32, 67}, {40, 1}, {44, 3}}},
        {"event synch",
         [](int s) { return spch_event_synch(s, 0, 5, 0x10); },
         112,
         0,
         "",
         "",
         {{40, 5}, {44, 0x10}}},
        {"command word",
         [](int s) {
             // The word itself lies in the body, so only texts are in the data area: "open" and
             // "cmds" with their NULs take 4 + 4 + 2 bytes and the application's name 22 + 1.
             return spch_notify_command_word(s, 0, &command, "Unknown Application ??", 100, 200);
         },
         118,
         4 + 4 + 2 + 22 + 1,
         "word@40 string:64",
         word_lines("word@40", 9, 3, -2, "open", "cmds") + "string:64=Unknown Application ??\n",
         {{40, 9}, {44, 3}, {68, 100}, {72, 200}}},
        {"command word, none",
         [](int s) { return spch_notify_command_word(s, 0, nullptr, "app", 1, 2); },
         118,
         3 + 5,
         "string:64",
         "string:64=app\n",
         {{68, 1}, {72, 2}}},
        {"audio echo",
         [](int s) { return spch_audio_echo(s, 3, samples); },
         204,
         6,
         "shorts:44:3",
         "shorts:44=1 -2 3\n",
         {{40, 3}, {44, 116}}},
        {"phonetics",
         [](int s) { return spch_phonetics(s, 2, p1, p2, p3, p4); },
         205,
         24,
         "shorts:44:2 shorts:48:2 shorts:52:2 shorts:56:2",
         "shorts:44=1 2\nshorts:48=3 4\nshorts:52=-5 6\nshorts:56=7 -8\n",
         {{40, 2}}},
        {"recognized word",
         [](int s) {
             // The two alternates are records of 24 bytes, making 48, with 3 for alignment. Their
             // texts take 4 + 2 + 4 + 1 = 11, the null counting as one NUL. "yes", "v" and the
             // pronunciation take 4 + 2 + 7 = 13.
             return spch_recognized_word(s, 0, &recognized, 2, alternates, 500, 100, "Y EH S");
         },
         106,
         48 + 3 + 11 + 13,
         "word@40 words:68:2 string:80",
         word_lines("word@40", 11, 12, 13, "yes", "v") +
             word_lines("words:68[0]", 1, 0, 0, "yet", "v") +
             word_lines("words:68[1]", 2, 0, 0, "yea", nullptr) + "string:80=Y EH S\n",
         {{40, 11}, {44, 12}, {64, 2}, {68, 116}, {72, 500}, {76, 100}}},
        {"recognized text",
         [](int s) {
             // Three word records make 72 bytes, and the two time arrays and the string table 8
             // each, so 24. The texts take 15 for the firm words, 5 for the pronunciations and 4
             // for the infirm word. The two word counts share the body word at 40, as 2 | (1 <<
             // 16).
             return spch_recognized_text(s, 0, 2, firm, 1, infirm, 7, text_ends, text_starts,
                                         text_prons);
         },
         105,
         72 + 24 + 6 + 15 + 5 + 4,
         "words:44:2 words:48:1 ints:52:2 ints:56:2 strings:60:2",
         word_lines("words:44[0]", 1, 0, 0, "hello", "v") +
             word_lines("words:44[1]", 2, 0, 0, "world", nullptr) +
             word_lines("words:48[0]", 3, 0, 0, "x", "y") +
             "ints:52=10 20\nints:56=0 11\nstrings:60[0]=HH\nstrings:60[1]=W\n",
         {{40, 2 | (1 << 16)}, {64, 7}}},
        {"recognized phrase",
         [](int s) { return send_phrase(s); },
         175,
         88 + 7 + 3 + 24 + 12 + 12 + 120 + 5 + 18 + 12,
         "words:44:2 annots:68:2 string:52 ints:56:2 ints:60:2 strings:64:2 ints:88:3 "
         "words:92:3 strings:96:2 ints:100:3 ints:104:3 annots:108:3 shorts:84:2",
         word_lines("words:44[0]", 1, 10, -3, "turn", "cmd") +
             word_lines("words:44[1]", 2, 20, 4, "on", "cmd") +
             "annots:68[0]=2 5\nannots:68[1]=2 -1\nstring:52=cmd\nints:56=30 60\nints:60=0 31\n"
             "strings:64[0]=T ER N\nstrings:64[1]=\nints:88=0 2 3\n" +
             word_lines("words:92[0]", 7, 1, 2, "turn", "cmd") +
             word_lines("words:92[1]", 8, 2, 3, "of", nullptr) +
             word_lines("words:92[2]", 9, 3, -4, "un", "b") +
             "strings:96[0]=cmd\nstrings:96[1]=\nints:100=9 19 29\nints:104=0 10 20\n"
             "annots:108[0]=2 1\nannots:108[1]=2 2\nannots:108[2]=2 3\nshorts:84=-7 8\n",
         {{40, static_cast<int32_t>(0xfff40002u)}, {48, 0x21}, {72, 3}, {76, 2}, {80, 0}}},
        {"recognized event",
         [](int s) {
             // Three event words of 36 bytes make 108, three indices 12, and the four tables with
             // two entries each 32. The texts take 6 for the vocabularies, 6 for the phrase texts,
             // 4 for the parse strings and 21 inside the words. The other 9 bytes are left for
             // alignment.
             return spch_recognized_event(s, 0x44, 2, 3, kEventScores, kEventVocabs, kIndices,
                                          kEventWords, kParses, kTexts);
         },
         212,
         108 + 12 + 32 + 9 + 6 + 6 + 4 + 21,
         "ints:56:2 strings:60:2 ints:72:3 eventwords:76:3 strings:68:2 strings:64:2",
         "ints:56=100 -50\nstrings:60[0]=g1\nstrings:60[1]=g2\nints:72=0 2 3\n" +
             event_word_lines("eventwords:76[0]", kEventWords[0]) +
             event_word_lines("eventwords:76[1]", kEventWords[1]) +
             event_word_lines("eventwords:76[2]", kEventWords[2]) +
             "strings:68[0]=p1\nstrings:68[1]=\nstrings:64[0]=a b\nstrings:64[1]=c\n",
         {{40, 0}, {44, 0x44}, {48, 2}, {52, 3}}},
    };
}

TEST(NotificationBuildersTest, EveryBuilderSendsItsRowAsTheDecoderReadsIt)
{
    // The notification rows pass no synch value, so the header has to carry 0.
    check_cases(notification_cases(), 0);
}

TEST(NotificationBuildersTest, EmptyResultsStillReferToTheDataArea)
{
    ClientLine line;
    // A phrase without words or alternatives.
    ASSERT_EQ(spch_recognized_phrase(line.slot, 0, 0, nullptr, 0, 0, nullptr, nullptr, nullptr,
                                     nullptr, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr,
                                     nullptr, nullptr, nullptr),
              0);
    std::string phrase = line.received();
    ASSERT_EQ(phrase.size(), 116u + 7 + 12);
    // These words are references. Even with nothing to refer to, each must point into the message,
    // at 116 or later and before its end, since the decoder refuses a reference of 0.
    for (int at = 84; at <= 108; at += 4) {
        EXPECT_GE(field(phrase, static_cast<size_t>(at)), 116) << at;
        EXPECT_LT(field(phrase, static_cast<size_t>(at)), field(phrase, 4)) << at;
    }
    // The counts that belong to the alternatives are 0; in the full row the words at 72 and 76
    // hold 3 and 2.
    for (int at : {72, 76, 80})
        EXPECT_EQ(field(phrase, static_cast<size_t>(at)), 0) << at;
    // An event without parse strings and phrase texts.
    ASSERT_EQ(spch_recognized_event(line.slot, 0, 2, 3, kEventScores, kEventVocabs, kIndices,
                                    kEventWords, nullptr, nullptr),
              0);
    std::string event = line.received();
    // Compared with the full event row, just the 6 and 4 bytes of the phrase texts and parse
    // strings are gone. The other terms of the size stay as they are, including the 32 for the
    // tables.
    ASSERT_EQ(event.size(), 116u + 108 + 12 + 32 + 9 + 6 + 21);
    // Unlike the arrays of a phrase, these two references stay 0 when their arrays are missing,
    // and a reader has to test for that before following them.
    EXPECT_EQ(field(event, 64), 0);
    EXPECT_EQ(field(event, 68), 0);
    // A recognized word without a word: its body record stays 0 and the
    // pronunciation given is not sent.
    ASSERT_EQ(spch_recognized_word(line.slot, 0, nullptr, 0, nullptr, 5, 4, "P R AH N"), 0);
    std::string word = line.received();
    ASSERT_EQ(word.size(), 116u + 3 + 5);
    // Covers the 24 bytes of the embedded record, from 40 to 63. They include its two text
    // references, which is why the decoder is not asked for "word@40" below.
    for (int at = 40; at < 64; at += 4)
        EXPECT_EQ(field(word, static_cast<size_t>(at)), 0) << at;
    // Counts of 0 still make the decoder check each reference, which is the point of listing these
    // items for an empty phrase.
    std::vector<std::string> out = decode_many({{phrase,
                                                 "words:44:0 annots:68:0 string:52 ints:56:0 "
                                                 "ints:60:0 strings:64:0 ints:88:0 words:92:0 "
                                                 "strings:96:0 ints:100:0 ints:104:0 "
                                                 "annots:108:0 shorts:84:0"},
                                                {word, "words:68:0 string:80"}});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].find("error="), std::string::npos) << out[0];
    EXPECT_NE(out[1].find("string:80=\n"), std::string::npos) << out[1];
    // The three empty texts lie in the data area.
    EXPECT_EQ(word.substr(116, 3), std::string(3, '\0'));
}

// The client walks an event as the engine sends it: without parse strings
// or phrase texts (their references 0) each phrase has neither, and the
// rest of it is handed out; with one of them, that one.
TEST(NotificationBuildersTest, AnEventWithoutPhraseTextsIsWalkedByTheClient)
{
    // parses and texts are what the engine is given, first_text and first_parse what the client
    // should hand out for the first phrase. Null means that the phrase has none.
    struct Case {
        const char* what;
        const char* const* parses;
        const char* const* texts;
        const char* first_text;
        const char* first_parse;
    };
    const Case cases[] = {
        {"neither", nullptr, nullptr, nullptr, nullptr},
        {"texts only", nullptr, kTexts, "a b", nullptr},
        {"parses only", kParses, nullptr, nullptr, "p1"},
        {"both", kParses, kTexts, "a b", "p1"},
    };
    // Makes a null pointer comparable and printable, and keeps it apart from an empty string,
    // which would be a different answer.
    auto shown = [](const char* text) { return std::string(text ? text : "(none)"); };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ClientLine line;
        ASSERT_EQ(spch_recognized_event(line.slot, 0, 2, 3, kEventScores, kEventVocabs, kIndices,
                                        kEventWords, c.parses, c.texts),
                  0);
        std::string bytes = line.received();
        ASSERT_GE(bytes.size(), static_cast<size_t>(SPCH_MSG_DATA_START));
        // The client function works on a message from spch_alloc_msg, so the received bytes are
        // copied into one. This test owns it and frees it at the end of the round.
        _SPCH_MSG* event = spch_alloc_msg(static_cast<int>(bytes.size()));
        ASSERT_NE(event, nullptr);
        std::memcpy(event, bytes.data(), bytes.size());
        int score = 0, count = 0;
        // Filled with "junk" so that an output which the function fails to clear shows up: where
        // no text was sent, null is expected and not the old value.
        const char *vocab = nullptr, *second = "junk", *third = "junk";
        _SM_EVENT_WORD* words = nullptr;
        // The phrase text comes back in the fourth argument and the parse string in the fifth. The
        // builder takes them the other way round, parses before texts.
        EXPECT_EQ(SmGetNextEventPhrase(event, &score, &vocab, &second, &third, &count, &words), 0);
        EXPECT_EQ(score, 100);
        EXPECT_EQ(shown(vocab), "g1");
        EXPECT_EQ(shown(second), shown(c.first_text));
        EXPECT_EQ(shown(third), shown(c.first_parse));
        // From kIndices: the first phrase has the words 0 and 1, so words[1] is "b". The second
        // call on the same message moves on to the phrase "g2" with the one word left.
        EXPECT_EQ(count, 2);
        ASSERT_NE(words, nullptr);
        EXPECT_EQ(shown(words[1].spelling), "b");
        EXPECT_EQ(SmGetNextEventPhrase(event, &score, &vocab, &second, &third, &count, &words), 0);
        EXPECT_EQ(shown(vocab), "g2");
        EXPECT_EQ(count, 1);
        spch_free_msg(event);
    }
}

TEST(NotificationBuildersTest, EmbeddedWordSizesComeFromItsTexts)
{
    ClientLine line;
    _SM_WORD word = make_word(1, 2, 3, "abc", nullptr);
    ASSERT_EQ(spch_recognized_word(line.slot, 0, &word, 0, nullptr, 0, 0, nullptr), 0);
    ASSERT_EQ(spch_notify_command_word(line.slot, 0, &word, nullptr, 0, 0), 0);
    std::string bytes = line.received();
    // Both messages came in one read, so the first is cut off by its own length field at byte 4
    // and the rest is the second.
    std::string recognized = bytes.substr(0, static_cast<size_t>(field(bytes, 4)));
    std::string command = bytes.substr(recognized.size());
    for (const std::string& message : {recognized, command}) {
        int16_t sizes[2];
        // In the embedded record the spelling size is at byte 50 and the text size at byte 56,
        // both 16 bits wide. They must be 4 for "abc" with its NUL and 1 for the missing text, not
        // the 99 and 77 that make_word puts in.
        std::memcpy(&sizes[0], message.data() + 50, 2);
        std::memcpy(&sizes[1], message.data() + 56, 2);
        EXPECT_EQ(sizes[0], 4);
        EXPECT_EQ(sizes[1], 1);
    }
    std::vector<std::string> out =
        decode_many({{recognized, "word@40"}, {command, "word@40 string:64"}});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_NE(out[0].find("word@40.spelling=abc\n"), std::string::npos) << out[0];
    EXPECT_NE(out[1].find("word@40.text=\n"), std::string::npos) << out[1];
}

// Switches "dummy_data" on for a test and frees what it kept.
class DummyData {
public:
    // Keeps the whole word of service bits, so the destructor restores the others as well and not
    // just this one.
    DummyData() : saved_(wsi_parms.services) { wsi_parms.services |= WSI_SERVICE_DUMMY_DATA; }
    ~DummyData()
    {
        wsi_parms.services = saved_;
        // The kept messages belong to wsi_parms and are freed here. Clearing the list afterwards
        // is needed so that no later test finds pointers to freed messages. This also runs when an
        // ASSERT leaves the test early.
        for (_SPCH_MSG* message : wsi_parms.dummy_results)
            spch_free_msg(message);
        wsi_parms.dummy_results.clear();
    }

private:
    uint32_t saved_;
};

TEST(NotificationBuildersTest, DummyDataKeepsEveryPhraseInOrderAlsoWhenTheWriteFails)
{
    ClientLine line;
    DummyData on;
    ASSERT_EQ(send_phrase(line.slot), 0);
    std::string first = line.received();
    int socket = line.record()->read_socket;
    // Makes the write of the second phrase fail. The builder still answers 0 and must still keep
    // the message. The socket is put back right after, so that the line has its own descriptor
    // again.
    line.record()->read_socket = -1;
    ASSERT_EQ(spch_recognized_phrase(line.slot, 0, 1, kPhraseWords + 1, 0, 0, "v", nullptr, nullptr,
                                     nullptr, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr,
                                     nullptr, nullptr, nullptr),
              0);
    line.record()->read_socket = socket;
    ASSERT_EQ(wsi_parms.dummy_results.size(), 2u);
    const _SPCH_MSG* kept = wsi_parms.dummy_results[0];
    // The kept copy has to equal the sent bytes over its full length, data area included. The
    // first phrase is at index 0, which shows that the list is in sending order.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(kept), static_cast<size_t>(kept->length)),
              first);
    EXPECT_EQ(kept->link, 0);
    const _SPCH_MSG* second = wsi_parms.dummy_results[1];
    EXPECT_EQ(second->type, SM_RECOGNIZED_PHRASE);
    // Read as 16 bits, because the upper half of this body word belongs to the score. The second
    // phrase was sent with one word.
    EXPECT_EQ(spch_body_int16(second, 40), 1);
    EXPECT_EQ(second->link, 0);
    // Other results are not kept.
    ASSERT_EQ(spch_recognized_event(line.slot, 0, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
                                    nullptr),
              0);
    EXPECT_EQ(wsi_parms.dummy_results.size(), 2u);
}

TEST(NotificationBuildersTest, ReplayedResultCarriesTheReplayingApplicationId)
{
    ClientLine line;
    // The result is stored under application id 99 and replayed under 4711, so an id copied from
    // the stored message would be noticed.
    line.record()->appid = 99;
    ASSERT_EQ(send_phrase(line.slot), 0);
    std::string stored = line.received();
    line.record()->appid = 4711;
    // The image holds the stored message and some bytes after it.
    std::string image = stored + std::string(8, '\x7f');
    ASSERT_EQ(spch_recognized_dummy(line.slot, image.data(), static_cast<long long>(image.size())),
              0);
    std::string replayed = line.received();
    ASSERT_EQ(replayed.size(), stored.size());
    EXPECT_EQ(field(replayed, 20), 4711);
    // Takes the id over from the replayed message and then compares the rest, which proves that
    // the four bytes at 20 are the only difference.
    std::string expected = stored;
    std::memcpy(&expected[20], &replayed[20], 4);
    EXPECT_EQ(replayed, expected);

    struct Row {
        int32_t length;
        long long available;
    };
    // The lengths are 115, one byte too short for the fixed part, a negative one, one that needs a
    // byte more than is available, and a correct 116 with just 100 bytes at hand. Each must be
    // refused before anything is sent.
    for (const Row& row :
         {Row{115, 1000}, Row{-1, 1000},
          Row{static_cast<int32_t>(stored.size()), static_cast<long long>(stored.size()) - 1},
          Row{116, 100}}) {
        std::string bad = image;
        // Overwrites the length field at byte 4 in a copy, so the image stays good for the other
        // rows.
        std::memcpy(&bad[4], &row.length, 4);
        EXPECT_EQ(spch_recognized_dummy(line.slot, bad.data(), row.available), SM_RC_EINVAL)
            << row.length << " " << row.available;
    }
    EXPECT_EQ(spch_recognized_dummy(line.slot, nullptr, 1000), SM_RC_EINVAL);
    EXPECT_EQ(spch_recognized_dummy(64, image.data(), 1000), SM_RC_EBADHANDLES);
    EXPECT_EQ(line.received(), "");
}

TEST(NotificationBuildersTest, RandomArgumentsFitTheComputedSize)
{
    ClientLine line;
    RandomTexts text(121, 9, 200);
    std::mt19937& random = text.random;
    std::vector<std::pair<std::string, std::string>> jobs;
    // Eight rows taken in turn, so each builder is sent 15 times.
    for (int round = 0; round < 120; ++round) {
        const size_t N = 24;
        // Four texts for each index, namely spelling, text, name and pronunciation, and a few more
        // behind them, of which the one at 4 * N serves as the phrase's vocabulary. The vector is
        // never resized, so the pointers taken from it stay good.
        std::vector<std::string> storage(4 * N + 4);
        std::vector<_SM_WORD> words(N);
        std::vector<_SM_EVENT_WORD> event_words(N);
        std::vector<const char*> names(N), prons(N);
        // One entry more than there are words, because an index array ends with a closing entry.
        std::vector<int32_t> indices(N + 1);
        for (size_t i = 0; i < N; ++i) {
            words[i] = make_word(static_cast<int>(random()), 0, 0, text(storage[4 * i]),
                                 text(storage[4 * i + 1]));
            names[i] = text(storage[4 * i + 2]);
            prons[i] = text(storage[4 * i + 3]);
            // The event words borrow the texts already drawn, so they need no storage of their
            // own.
            event_words[i] = {
                0, 0, 0, 0, 0, 0, names[i], words[i].spelling, nullptr, words[i].text};
            // Phrase i starts at word i, so each phrase has one word and no index goes past the
            // arrays.
            indices[i] = static_cast<int32_t>(i);
        }
        indices[N] = static_cast<int32_t>(N);
        // n and m run from -3 to 20 and k from -3 to 19, so the counts include negative ones and 0
        // and stay below the 24 entries prepared.
        int n = static_cast<int>(random() % N) - 3, k = static_cast<int>(random() % (N - 1)) - 3,
            m = static_cast<int>(random() % N) - 3;
        // The counts as the decoder should see them, with negative ones as 0. An index array has k
        // + 1 entries because of the closing one, but none when there are no phrases: k = 2 gives
        // 3 and k = 0 gives 0.
        std::string c_n = std::to_string(n < 0 ? 0 : n), c_k = std::to_string(k < 0 ? 0 : k),
                    c_m = std::to_string(m < 0 ? 0 : m), c_k1 = std::to_string(k <= 0 ? 0 : k + 1);
        // In about half of the rounds the optional arrays are null while the counts stay as drawn.
        // For a phrase or a text the items still ask for the full count, so the builder has to
        // send entries for a missing array too.
        bool with_arrays = random() % 2 == 0;
        const uint32_t* times =
            with_arrays ? reinterpret_cast<const uint32_t*>(indices.data()) : nullptr;
        const int32_t* values = with_arrays ? indices.data() : nullptr;
        const char* const* table = with_arrays ? prons.data() : nullptr;
        struct Row {
            std::function<int()> build;
            std::string items;
        };
        std::vector<Row> rows = {
            {[&] {
                 // The scores are null in each round, yet the items expect k of them at 84. The
                 // size formula must therefore not depend on whether an array was given.
                 return spch_recognized_phrase(
                     line.slot, 0, n, words.data(), 1, 2, text(storage[4 * N]), times, times, table,
                     values, k, values, m, words.data(), table, times, times, values, nullptr);
             },
             "words:44:" + c_n + " annots:68:" + c_n + " string:52 ints:56:" + c_n +
                 " ints:60:" + c_n + " strings:64:" + c_n + " ints:88:" + c_k1 +
                 " words:92:" + c_m + " strings:96:" + c_k + " ints:100:" + c_m +
                 " ints:104:" + c_m + " annots:108:" + c_m + " shorts:84:" + c_k},
            {[&] {
                 // Parse strings and phrase texts are given or left out together. Without them
                 // their references are 0, so the items leave them out as well.
                 return spch_recognized_event(line.slot, 0, k, m, values, table, indices.data(),
                                              event_words.data(),
                                              with_arrays ? names.data() : nullptr, table);
             },
             "ints:56:" + c_k + " strings:60:" + c_k + " ints:72:" + c_k1 + " eventwords:76:" +
                 c_m + (with_arrays ? " strings:68:" + c_k + " strings:64:" + c_k : "")},
            {[&] {
                 return spch_recognized_text(line.slot, 0, n, words.data(), m, words.data(), 0,
                                             times, times, table);
             },
             "words:44:" + c_n + " words:48:" + c_m + " ints:52:" + c_n + " ints:56:" + c_n +
                 " strings:60:" + c_n},
            {[&] {
                 // A missing word leaves its body record 0, and the decoder would refuse the 0
                 // references in it. "word@40" is therefore asked for only when a word was passed.
                 return spch_recognized_word(line.slot, 0, with_arrays ? &words[0] : nullptr, m,
                                             words.data(), 0, 0, prons[0]);
             },
             std::string(with_arrays ? "word@40 " : "") + "words:68:" + c_m + " string:80"},
            {[&] {
                 return spch_notify_command_word(line.slot, 0, with_arrays ? &words[1] : nullptr,
                                                 names[1], 0, 0);
             },
             std::string(with_arrays ? "word@40 " : "") + "string:64"},
            {[&] { return spch_notify_focus_state(line.slot, 0, 1, names[2]); }, "string:44"},
            {[&] {
                 return spch_audio_echo(
                     line.slot, m, with_arrays ? reinterpret_cast<const int16_t*>(times) : nullptr);
             },
             (with_arrays && m > 0) ? "shorts:44:" + c_m : std::string()},
            {[&] {
                 const int16_t* a = reinterpret_cast<const int16_t*>(indices.data());
                 return spch_phonetics(line.slot, n, a, with_arrays ? a : nullptr, a, nullptr);
             },
             n > 0 ? "shorts:44:" + c_n + " shorts:48:" + c_n + " shorts:52:" + c_n +
                         " shorts:56:" + c_n
                   : std::string()},
        };
        const Row& row = rows[static_cast<size_t>(round) % rows.size()];
        ASSERT_EQ(row.build(), 0);
        // Read in the same round, so the bytes of one message are paired with the items worked out
        // from the same random counts.
        jobs.emplace_back(line.received(), row.items);
    }
    expect_clean(jobs);
}

}  // namespace
