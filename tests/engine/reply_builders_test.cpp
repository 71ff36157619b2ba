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

#include "session.h"
#include "smmsg.h"
#include "spchqdpi.h"
#include "test_util.h"

namespace {

// A client slot whose read socket is one end of a socket pair; the test
// reads what the builders send at the other end.
class ClientLine {
public:
    // Builders write their replies to the slot's read_socket, so one end of the pair goes there
    // and the test keeps the other. The application id is the one that header() expects.
    ClientLine()
    {
        slot = spch_init_connect("reply builders");
        socketpair(AF_UNIX, SOCK_STREAM, 0, ends_);
        // Without this, the last read in received() would wait for ever once the line is drained;
        // now it returns -1 and ends the loop.
        fcntl(ends_[1], F_SETFL, O_NONBLOCK);
        record()->read_socket = ends_[0];
        record()->appid = 4711;
    }
    // The pair belongs to this object. The slot lets go of its descriptor before it is ended, and
    // both ends are closed here afterwards.
    ~ClientLine()
    {
        record()->read_socket = -1;
        spch_term_connect(slot, 0);
        close(ends_[0]);
        close(ends_[1]);
    }
    _SPCH_CONN_INFO* record() { return get_tconn_ptr(slot); }
    // Every byte sent so far.
    std::string received()
    {
        // Reading consumes the bytes, so a second call returns just what was sent since the first.
        // The tests rely on this to separate one reply from the next. The builder has returned
        // before this runs, and nobody reads while it writes, so a reply has to fit into the
        // socket's buffer.
        std::string out;
        char buffer[65536];
        ssize_t n;
        while ((n = read(ends_[1], buffer, sizeof(buffer))) > 0)
            out.append(buffer, static_cast<size_t>(n));
        return out;
    }
    int slot = -1;

private:
    // The value -1 stands for no descriptor, so a failed socketpair leaves nothing that looks like
    // an open file.
    int ends_[2] = {-1, -1};
};

// The decoder's lines for each message's bytes and its items, in one run of
// the decoder.
std::vector<std::string> decode_many(const std::vector<std::pair<std::string, std::string>>& jobs)
{
    // The directory holds the message files and the list, so it has to live until the decoder has
    // finished with them.
    kado_test::TempDir dir;
    std::string list;
    // Each line of the list is a file name, a blank and the items to decode, for example "m0.bin
    // string:40" with the directory in front. The items may be empty, which leaves just the blank.
    for (size_t i = 0; i < jobs.size(); ++i) {
        std::string file = dir.file("m" + std::to_string(i) + ".bin");
        kado_test::write_file(file, jobs[i].first);
        list += file + " " + jobs[i].second + "\n";
    }
    kado_test::write_file(dir.file("list"), list);
    std::string command = "python3 '" + kado_test::source_path("tools/spch_msg_decode.py") +
                          "' --list '" + dir.file("list") + "' 2>&1";
    // If the decoder cannot be started, the result is empty. Callers therefore compare the number
    // of outputs with the number of jobs before they index into them.
    std::vector<std::string> outputs;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return outputs;
    std::string out;
    char buffer[4096];
    size_t n;
    // The output is collected up to end of file before pclose, which waits for the decoder to
    // exit; a decoder still blocked on a full pipe could not.
    while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0)
        out.append(buffer, n);
    pclose(pipe);
    // Each output starts with a line beginning "--- ", which is dropped. For "--- a\nx=1\n--- b\n"
    // the body starts at 6 and the next heading's newline is found at 9, so end is 10. That keeps
    // "x=1\n" whole and puts at on the second heading. A body needs at least one line, because the
    // search starts behind the heading's own newline.
    size_t at = 0;
    while ((at = out.find("--- ", at)) != std::string::npos) {
        size_t body = out.find('\n', at) + 1;
        size_t next = out.find("\n--- ", body);
        size_t end = next == std::string::npos ? out.size() : next + 1;
        outputs.push_back(out.substr(body, end - body));
        at = end;
    }
    return outputs;
}

std::string decode(const std::string& message, const std::string& items)
{
    // Convenience for a single message. The text returned on failure matches no expected output,
    // so the comparison fails with a readable reason.
    std::vector<std::string> out = decode_many({{message, items}});
    return out.empty() ? "decoder failed" : out[0];
}

// Reads a 32-bit word in the machine's own byte order; memcpy is used because the offset need not
// be aligned. A word that does not lie wholly inside the message reads as 0, so a test that
// expects 0 should check the size first.
int32_t field(const std::string& message, size_t offset)
{
    int32_t value = 0;
    if (offset + 4 <= message.size()) std::memcpy(&value, message.data() + offset, 4);
    return value;
}

// The header lines every reply here carries (application id 4711, no
// session, synch 1).
std::string header(int length, int type, int rc)
{
    // The length covers the whole message, the 116 fixed bytes included. The language is empty
    // because the replies checked with this are built without a session.
    return "magic=Lx80\nlength=" + std::to_string(length) + "\ntype=" + std::to_string(type) +
           "\nlanguage=\nappid=4711\nhandle=0\nrefcount=0\nrc=" + std::to_string(rc) +
           "\nsynch=1\nlink=0\n";
}

// One builder call with everything that is expected of the bytes it sends. The slot is a parameter
// of the call, so the table can be made without a connection.
struct ReplyCase {
    const char* label;
    std::function<int(int slot)> build;
    int type;
    // Bytes that follow the 116 fixed ones, so the whole message has 116 plus this many.
    int data_size;  // by the builder's formula
    // What the decoder should follow, as kind:offset or kind:offset:count, where the offset is
    // that of the body word holding the reference.
    std::string items;
    std::string lines;                            // decoder lines after the header
    // Offsets count from the start of the message, so the body begins at 40. Words are compared as
    // signed numbers: 0xfffffff0 is expected as -16.
    std::vector<std::pair<int, int32_t>> values;  // body words at offsets
};

// The middle word has no spelling and must arrive as an empty one. Each word takes 12 bytes, 36
// for the three, and the spellings with their terminators take 6, 1 and 3. The flags 0x8001 must
// come back as 32769, which shows that they are not narrowed to a signed 16-bit number.
const _SM_VOCWORD kWords[] = {{7, 3, "alpha"}, {-1, 0, nullptr}, {0x8001, -2, "be"}};
// The null name is sent as an empty string that still costs its terminator: 4, 1 and 6 bytes.
const char* const kNames[] = {"one", nullptr, "three"};

std::vector<ReplyCase> reply_cases()
{
    // Each '%' marks a place where the label of the array is put in. The first line has none,
    // because the lambda below starts its text with the label.
    const char* vocword_lines =
        "[0].flags=7\n%[0].attribute=3\n%[0].zero=0\n%[0].spelling=alpha\n"
        "%[1].flags=-1\n%[1].attribute=0\n%[1].zero=0\n%[1].spelling=\n"
        "%[2].flags=32769\n%[2].attribute=-2\n%[2].zero=0\n%[2].spelling=be\n";
    // With the label "vocwords:56" the text begins "vocwords:56[0].flags=7", and the '%' before
    // the next line becomes "vocwords:56" again. This lets the definition rows share one text
    // although their arrays hang at different offsets.
    auto vocwords = [vocword_lines](const std::string& label) {
        std::string out = label;
        for (const char* at = vocword_lines; *at; ++at)
            out += *at == '%' ? label : std::string(1, *at);
        return out;
    };
    // A string takes its length plus a terminator, so "digits" gives 7 and a null string 1. A
    // table of strings takes 4 bytes per entry, 3 of slack and the strings: for three names 12 + 3
    // + 4 + 1 + 6 = 26. A null table, or a count of 0 or less, leaves only the 3 and is sent with
    // the count 0. Some numbers travel as 16 bits, so -1 is seen as 0xffff in its word. Binary
    // data starts right behind the fixed part, hence the reference 116.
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
             // The strings are 4, 5, 1, 1 and 1 long, and the last 5 in the size formula stands
             // for their terminators: 17 bytes in all.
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
             // Five null strings still need a terminator each, so a refusal carries 5 bytes of
             // data and five references to empty strings.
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
             // The path's reference is at 60, behind three words that stay zero, and the numbers
             // follow it in argument order from 64 to 80.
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
             // The data comes to 36 + 3 + 5 + 8 + 6 + 1 + 3 = 62 bytes, so the message has 178.
             // The 8 is the fixed share of a reply with two names, as the refused grammar row
             // shows: with nothing to carry, it still has 8 bytes. The array comes first, so its
             // reference at 56 is 116.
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

TEST(ReplyBuildersTest, EveryBuilderSendsItsRowAsTheDecoderReadsIt)
{
    ClientLine line;
    ASSERT_GE(line.slot, 0);
    std::vector<ReplyCase> cases = reply_cases();
    std::vector<std::pair<std::string, std::string>> jobs;
    for (const ReplyCase& c : cases) {
        ASSERT_EQ(c.build(line.slot), 0) << c.label;
        // The line is drained after each build, so every job holds the bytes of exactly one reply.
        jobs.emplace_back(line.received(), c.items);
    }
    std::vector<std::string> decoded = decode_many(jobs);
    // The outputs are matched to the rows by position, so a missing one has to stop the test
    // before the loop.
    ASSERT_EQ(decoded.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const ReplyCase& c = cases[i];
        const std::string& bytes = jobs[i].first;
        SCOPED_TRACE(c.label);
        int length = 116 + c.data_size;
        ASSERT_EQ(bytes.size(), static_cast<size_t>(length));
        ASSERT_EQ(field(bytes, 8), c.type);
        // The table has no column for rc, so the expected header takes it from the message, where
        // it is the 16-bit number at 32, next to synch at 34.
        int16_t rc;
        std::memcpy(&rc, bytes.data() + 32, 2);
        EXPECT_EQ(decoded[i], header(length, c.type, rc) + c.lines);
        for (const auto& value : c.values)
            EXPECT_EQ(field(bytes, static_cast<size_t>(value.first)), value.second)
                << "at " << value.first;
        // Slack bytes and the untouched body are zero.
        for (size_t at = 40; at < 116; at += 4)
            if (field(bytes, at) != 0) {
                // A word that is not zero must be accounted for, either by an entry in values or
                // as the place of an item's reference. In the row "bind vocab" 40 is in values and
                // 44, 48 and 52 are in items; anything at 60 would be reported as stray.
                bool named = false;
                for (const auto& value : c.values)
                    named = named || static_cast<size_t>(value.first) == at;
                for (size_t offset : {40, 44, 48, 52, 56, 60})
                    named =
                        named || (c.items.find(":" + std::to_string(offset)) != std::string::npos &&
                                  offset == at);
                EXPECT_TRUE(named) << "stray body word at " << at;
            }
    }
}

TEST(ReplyBuildersTest, DefinitionRepliesCarryAtMost2000WordsButTheFullListIsSentUnlimited)
{
    ClientLine line;
    std::vector<std::string> spellings;
    std::vector<_SM_VOCWORD> words;
    for (int i = 0; i < 2500; ++i)
        spellings.push_back("w" + std::to_string(i));
    // This loop must stay separate from the one above. Adding to spellings may move the strings,
    // and short ones keep their characters inside the object, so pointers taken while the vector
    // still grows would dangle.
    for (int i = 0; i < 2500; ++i)
        words.push_back({i, 0, spellings[static_cast<size_t>(i)].c_str()});
    // The same 2500 words go through three builders. The offsets say where each reply keeps its
    // count and its array, and expected is the number of words that should arrive.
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
             // This reply is the one without the limit, so all 2500 words are expected.
             return spch_define_vocabulary_reply(line.slot, 0, "v", "p", 0, 2500, words.data(), 0,
                                                 1);
         },
         52, 56, 2500},
    };
    std::vector<std::pair<std::string, std::string>> jobs;
    for (const Row& row : rows) {
        ASSERT_EQ(row.build(), 0);
        std::string bytes = line.received();
        // The decoder is told the expected count; asking for 2500 words of a reply cut to 2000
        // would take it past the end of the array.
        jobs.emplace_back(
            bytes, "vocwords:" + std::to_string(row.array_at) + ":" + std::to_string(row.expected));
    }
    std::vector<std::string> decoded = decode_many(jobs);
    ASSERT_EQ(decoded.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        const std::string& bytes = jobs[i].first;
        ASSERT_GE(bytes.size(), 116u);
        EXPECT_EQ(field(bytes, 4), static_cast<int32_t>(bytes.size()));
        // The count is checked as the low 16 bits of its word, whatever the other half holds.
        EXPECT_EQ(static_cast<int16_t>(field(bytes, static_cast<size_t>(row.count_at))),
                  row.expected);
        // For a limit of 2000 the last spelling is "w1999", which must be there, while "w2000"
        // must not. The newline in the searched text makes the whole number match, not just its
        // beginning.
        std::string last = std::to_string(row.expected - 1);
        const std::string& out = decoded[i];
        EXPECT_NE(out.find("].spelling=w" + last + "\n"), std::string::npos);
        EXPECT_EQ(out.find("error="), std::string::npos) << out;
        EXPECT_EQ(out.find("=w" + std::to_string(row.expected) + "\n"), std::string::npos);
    }
}

TEST(ReplyBuildersTest, BadConnectionsSendNothing)
{
    ClientLine line;
    // None of these numbers names a connection, and builders with and without variable data must
    // refuse them alike.
    for (int slot : {-1, 64, 1000}) {
        EXPECT_EQ(spch_mic_off_reply(slot, 0, 1), SM_RC_EBADHANDLES);
        EXPECT_EQ(spch_define_grammar_reply(slot, 0, "v", "p", 0, nullptr, 0, 1),
                  SM_RC_EBADHANDLES);
    }
    // The slot was in use a moment ago and has been ended, so its number is plausible but nothing
    // is connected there.
    int empty = spch_init_connect("empty soon");
    ASSERT_GE(empty, 0);
    spch_term_connect(empty, 0);
    EXPECT_EQ(spch_set_reply(empty, 0, 1, 1, 1), SM_RC_EBADHANDLES);
    // The line is a live connection throughout, so this also shows that a refused reply was not
    // sent to another client.
    EXPECT_EQ(line.received(), "");
}

TEST(ReplyBuildersTest, LanguageComesFromTheCurrentSession)
{
    ClientLine line;
    Session session;
    char client_language[] = "De_DE";
    char language[] = "It_IT";
    // The builders find the session through this global. The session here is a local object, so
    // the old pointer has to be back in place before the function ends.
    Session* saved = sessionState;
    sessionState = &session;
    // The client's language, the session's own language and the one the reply must carry.
    struct Row {
        char* client;
        char* own;
        const char* expected;
    };
    char empty[] = "";
    // The client's language wins if it is neither null nor empty, then the session's own is taken,
    // and with neither the field stays empty.
    for (const Row& row : {Row{client_language, language, "De_DE"}, Row{empty, language, "It_IT"},
                           Row{nullptr, language, "It_IT"}, Row{nullptr, nullptr, ""}}) {
        session.client_language = row.client;
        session.language = row.own;
        ASSERT_EQ(spch_mic_off_reply(line.slot, 0, 0), 0);
        std::string bytes = line.received();
        ASSERT_EQ(bytes.size(), 116u);
        // The language is a terminated string at offset 12 of the header, so it can be compared in
        // place.
        EXPECT_STREQ(bytes.data() + 12, row.expected);
    }
    session.client_language = nullptr;
    session.language = nullptr;
    // Without any session the reply is still sent, with an empty language.
    sessionState = nullptr;
    ASSERT_EQ(spch_mic_off_reply(line.slot, 0, 0), 0);
    EXPECT_STREQ(line.received().data() + 12, "");
    sessionState = saved;
}

TEST(ReplyBuildersTest, CodePage850MapsTextItemsButNotNames)
{
    ClientLine line;
    line.record()->codepage = 850;
    // Both arguments hold the same bytes, so a difference in the reply can only come from the way
    // each one is treated. In code page 850, 0x82 is an e with an acute accent.
    ASSERT_EQ(spch_set_vocab_params_reply(line.slot, 0, 0, "caf\x82", "caf\x82", 1), 0);
    std::string bytes = line.received();
    // Each string is 4 characters long and 3 bytes are added, which makes 127 in all. The
    // conversion replaces one byte by one byte, so it does not change the size.
    ASSERT_EQ(bytes.size(), 116u + 4 + 4 + 3);
    // The header text is skipped by its length. The string at 44 arrives converted to 0xE9, while
    // the one at 48 keeps its 0x82.
    EXPECT_EQ(decode(bytes, "string:44 string:48").substr(header(127, 154, 0).size()),
              "string:44=caf\\xE9\nstring:48=caf\\x82\n");
}

TEST(ReplyBuildersTest, AFailedWriteStillAnswersZero)
{
    ClientLine line;
    // The slot stays connected but has no socket to write to. The builder answers 0 all the same,
    // so its result tells whether the connection was valid, not whether the reply arrived.
    line.record()->read_socket = -1;
    EXPECT_EQ(spch_undefine_vocab_reply(line.slot, 0, "v", 1), 0);
}

// Random arguments never need more room than the row's formula gives: a
// refused item would leave a reference of 0, which the decoder refuses.
TEST(ReplyBuildersTest, RandomArgumentsFitTheComputedSize)
{
    ClientLine line;
    // The fixed seed makes a failure repeatable with the same build. Another compiler may evaluate
    // the arguments of a call in another order and so hand the numbers out differently.
    std::mt19937 random(35);
    // One call in four gives a null pointer, one a string of up to 299 characters and two a string
    // of up to 11, possibly empty. The caller supplies the storage because the returned pointer
    // must stay valid until the builder has run.
    auto text = [&](std::string& storage) -> const char* {
        int kind = static_cast<int>(random() % 4);
        if (kind == 0) return nullptr;
        storage.assign(random() % (kind == 3 ? 300 : 12), static_cast<char>('a' + random() % 26));
        return storage.c_str();
    };
    std::vector<std::pair<std::string, std::string>> jobs;
    for (int round = 0; round < 140; ++round) {
        std::string s[6];
        // The count runs from -5 to 34, which covers negative and zero counts and stays inside the
        // arrays of 40.
        int count = static_cast<int>(random() % 40) - 5;
        std::vector<std::string> spellings(40);
        std::vector<_SM_VOCWORD> words(40);
        std::vector<const char*> names(40);
        // The vectors have their full size already, so the strings do not move and the pointers
        // kept in words and names stay good for the round.
        for (size_t i = 0; i < 40; ++i) {
            words[i] = {static_cast<int32_t>(random()), 0, text(spellings[i])};
            names[i] = words[i].spelling;
        }
        // A negative count is sent as 0, so the decoder must be asked for 0 entries.
        int c = count < 0 ? 0 : count;
        struct Row {
            std::function<int()> build;
            std::string items;
        };
        // Building the table calls no builder. The random texts for s are drawn when a lambda
        // runs, so only the chosen row uses up random numbers.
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
        };
        // With 7 rows and 140 rounds, each builder gets 20 rounds with different arguments.
        const Row& row = rows[static_cast<size_t>(round) % rows.size()];
        ASSERT_EQ(row.build(), 0);
        // The items are copied because the table goes away at the end of the round, while the
        // decoder runs once after the loop.
        jobs.emplace_back(line.received(), row.items);
    }
    std::vector<std::string> decoded = decode_many(jobs);
    ASSERT_EQ(decoded.size(), jobs.size());
    for (size_t i = 0; i < decoded.size(); ++i)
        EXPECT_EQ(decoded[i].find("error="), std::string::npos) << i << ": " << decoded[i];
}

}  // namespace

namespace {

// The internal messages go on the mailbox's write socket.
TEST(InternalMessagesTest, EventSynchCarriesTheRequestIdInline)
{
    ClientLine line;
    // The slot needs a second pair here, since ClientLine sets up only the read socket. This one
    // is left blocking, so the reads below wait until a message has arrived.
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    line.record()->write_socket = ends[0];
    // The id has a field of 64 bytes, from 40 to 103, with the last one kept for the terminator:
    // 80 characters are cut to 63.
    std::string long_id(80, 'r');
    struct Row {
        const char* id;
        std::string expected;
    };
    for (const Row& row : {Row{"12~1f~3", "12~1f~3"}, Row{long_id.c_str(), long_id.substr(0, 63)},
                           Row{nullptr, ""}}) {
        ASSERT_EQ(spch_event_synch_msg(line.slot, row.id, 7, 33, 0x101), 0);
        // The buffer is larger than a message, so a message longer than 116 bytes would show as a
        // different count instead of being cut unnoticed.
        char bytes[200] = {};
        ASSERT_EQ(read(ends[1], bytes, sizeof(bytes)), 116);
        std::string message(bytes, 116);
        EXPECT_EQ(field(message, 4), 116);
        EXPECT_EQ(field(message, 8), SM_EVENT_SYNCH_MSG);
        EXPECT_EQ(bytes[12], '\0');
        EXPECT_EQ(field(message, 20), 4711);
        // The word at 32 holds rc in its low half and synch in its high half.
        EXPECT_EQ(field(message, 32), 1 << 16);  // rc 0, synch 1
        EXPECT_EQ(std::string(bytes + 40), row.expected);
        EXPECT_EQ(bytes[103], '\0');
        // The three numbers follow the id field directly and fill the message up to its end at
        // 116.
        EXPECT_EQ(field(message, 104), 7);
        EXPECT_EQ(field(message, 108), 33);
        EXPECT_EQ(field(message, 112), 0x101);
    }
    // Another message on the same socket; its number is the first body word, where the event
    // message has its id.
    ASSERT_EQ(spch_start_iteration_msg_kado(line.slot, 5), 0);
    char bytes[200] = {};
    ASSERT_EQ(read(ends[1], bytes, sizeof(bytes)), 116);
    EXPECT_EQ(field(std::string(bytes, 116), 8), 222);
    EXPECT_EQ(field(std::string(bytes, 116), 40), 5);
    EXPECT_EQ(spch_alert_msg(-1, 0, 0, 0), SM_RC_EBADHANDLES);
    // Without a write socket these messages report SM_RC_ENOCONN, unlike the reply builders, which
    // answer 0 when the write fails. Taking the descriptor out of the slot also leaves closing it
    // to this test.
    line.record()->write_socket = -1;
    EXPECT_EQ(spch_audio_condition_msg(line.slot), SM_RC_ENOCONN);
    close(ends[0]);
    close(ends[1]);
}

TEST(InternalMessagesTest, ClientReplyCarriesTheHandleInTheBody)
{
    ClientLine line;
    Session session;
    char language[] = "En_US";
    // The session has a language, yet the header expected below has an empty one: this reply does
    // not carry it.
    session.language = language;
    Session* saved = sessionState;
    sessionState = &session;
    ASSERT_EQ(spch_client_reply(line.slot, 'Y', "server one", 5), 0);
    ASSERT_EQ(spch_client_reply(line.slot, 'N', nullptr, 0), 0);
    // The global is put back before the checks, so a failing assertion further down cannot leave
    // it pointing at the local session.
    sessionState = saved;
    std::string bytes = line.received();
    char host[257];
    get_this_hostname(host, sizeof(host));
    // Both replies lie one behind the other in the stream. The first has 116 fixed bytes, the host
    // name, the 10 characters of "server one" and two terminators, and that length is where they
    // are split.
    size_t first = 116 + std::strlen(host) + 10 + 2;
    ASSERT_GT(bytes.size(), first);
    std::string yes = bytes.substr(0, first), no = bytes.substr(first);
    std::vector<std::string> out =
        decode_many({{yes, "string:44 string:48"}, {no, "string:44 string:48"}});
    ASSERT_EQ(out.size(), 2u);
    // The handle in the header stays 0; the 5 that was passed in is found in the body, at 52.
    std::string head =
        "magic=Lx80\nlength=" + std::to_string(first) +
        "\ntype=0\nlanguage=\nappid=4711\nhandle=0\nrefcount=0\nrc=0\nsynch=1\nlink=0\n";
    EXPECT_EQ(out[0], head + "string:44=" + host + "\nstring:48=server one\n");
    EXPECT_EQ(yes[40], 'Y');
    EXPECT_EQ(field(yes, 52), 5);
    // The null server name is sent as an empty string, so beyond the host name only the two
    // terminators are added.
    EXPECT_EQ(no.size(), 116 + std::strlen(host) + 2);
    EXPECT_EQ(no[40], 'N');
    EXPECT_EQ(field(no, 52), 0);
    EXPECT_EQ(spch_client_reply(64, 'Y', "s", 1), SM_RC_EBADHANDLES);
}

}  // namespace
