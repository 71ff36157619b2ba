// The API message log: lines of messages sent and received, as the engine
// log hands them to the logging toolkit.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "../log_fixture.h"
#include "../protocol_fixture.h"
#include "../reply_fixture.h"
#include "corvane.h"
#include "logfile.h"
#include "smlayout.h"
#include "smmsg.h"
#include "spchqdpi.h"
#include "spchqlog.h"
#include "wsi.h"

namespace {
namespace spchqlog_test {

using protocol_test::MessagePtr;
using reply_test::ClientLine;

// Gives each test one client connection whose messages are logged in full. Two levels decide on a
// line: the connection's own, in api_logging, and that of the engine log's API type; both start at
// 3 here so that a test can lower one and watch the effect.
class ApiLogTest : public EngineLogTest {
protected:
    void SetUp() override
    {
        // The base class goes first, so that the levels set next are not overwritten by its own
        // set-up.
        EngineLogTest::SetUp();
        set_engine_api_level(3);
        // The connection's level sits in bits 4 and 5: 0x10, 0x20 and 0x30 are levels 1, 2 and 3.
        line_.record()->api_logging = 0x30;
        line_.record()->api_stream = stdout;
        // Called to drop what the set-up itself logged, so that the first call of lines() starts
        // clean.
        texts();
    }

    // `level` runs from 0 to 3 and is used as an index. 0 switches the API type off.
    static void set_engine_api_level(int level)
    {
        static const uint32_t masks[] = {0, LOG_LEVEL_1, LOG_LEVEL_2, LOG_LEVEL_3};
        Logfile& log = Corvane::Logger;
        uint32_t api = Logfile::StaticLogTypes[LOG_API].mask;
        // Replaces only the bits of the API type; the levels of the other log types stay as they
        // were.
        log.level = (log.level & ~api) | (masks[level] & api);
    }

    // The API-log lines written since the last call, without their record
    // prefix.
    std::vector<std::string> lines()
    {
        std::vector<std::string> out;
        for (const std::string& record : texts()) {
            EXPECT_EQ(record.rfind("#ASRAPI# ", 0), 0u) << record;
            // The prefix ends at the first "] ". A record without one is kept whole, so that it
            // shows in a failed comparison and is not lost.
            size_t at = record.find("] ");
            out.push_back(at == std::string::npos ? record : record.substr(at + 2));
        }
        line_.received();
        return out;
    }

    // A received message of `type` without data area.
    static MessagePtr plain(int type, int16_t rc = 0)
    {
        MessagePtr message(make_spch_msg_with_data_area(0));
        std::memcpy(message->magic, "Lx80", 4);
        message->length = 116;
        message->type = type;
        // The log prints the application id in hexadecimal, so this is the x2A in the lines of
        // received messages.
        message->appid = 42;
        message->rc = rc;
        message->synch = 1;
        return message;
    }

    // Passes a finished message through the receiving call, which must hand back the same pointer.
    // The caller's MessagePtr goes on owning it.
    void receive(_SPCH_MSG* message)
    {
        _SPCH_MSG* out = nullptr;
        ASSERT_EQ(spch_recv_api_msg(line_.slot, &out, message), 0);
        EXPECT_EQ(out, message);
    }

    // The connection all messages of a test go through. Messages sent on it show its application
    // id as x1267.
    ClientLine line_;
};

TEST_F(ApiLogTest, UndefinedTypeGivesItsNumberOnly)
{
    // A type without a name: the header was filled in, yet no field of it is printed.
    MessagePtr message = plain(300);
    receive(message.get());
    EXPECT_EQ(lines(), std::vector<std::string>{"--> undefined api message type 300"});
}

TEST_F(ApiLogTest, NoisyTypesNeedConnectionLevel3)
{
    struct Row {
        int level;
        size_t expected;
    };
    // Level 1 and 2 leave out the audio level and keep the microphone state; level 3 prints both.
    for (const Row& row : {Row{1, 1}, Row{2, 1}, Row{3, 2}}) {
        line_.record()->api_logging = row.level << 4;
        ASSERT_EQ(spch_notify_audio_level(line_.slot, 0, 5, 10), 0);
        ASSERT_EQ(spch_notify_mic_state(line_.slot, 0, 2, 11), 0);
        std::vector<std::string> out = lines();
        ASSERT_EQ(out.size(), row.expected) << row.level;
        // The microphone state is sent second and printed at each level, so it is the last line in
        // all three rows.
        EXPECT_EQ(out.back(), "<-- SM_MIC_STATE 116 119  rc:0 x1267 0 mic_state: 2, time: 11");
        if (row.expected == 2) {
            EXPECT_EQ(out[0], "<-- SM_AUDIO_LEVEL 116 117  rc:0 x1267 0 volume: 5 time: 10");
        }
    }
    // Internal messages received on the mailbox likewise.
    line_.record()->api_logging = 0x20;
    MessagePtr alert = plain(SM_ALERT_MSG);
    receive(alert.get());
    EXPECT_TRUE(lines().empty());
    line_.record()->api_logging = 0x30;
    // The very same message again: only the connection's level has changed, from 2 to 3, and now
    // the line appears.
    receive(alert.get());
    EXPECT_EQ(lines(), std::vector<std::string>{
                           "--> SM_ALERT_MSG 116 213  x2A 1 uttno: 0 labels written: 0 flags: X0"});
}

TEST_F(ApiLogTest, ReturnCodeOnlyOnSentRepliesThatCarryOne)
{
    ASSERT_EQ(spch_mic_on_reply(line_.slot, 4, 7, 1), 0);
    // Given the return code 9, so that its absence from the line below shows it is left out for a
    // received request and not merely zero.
    MessagePtr mic_on = plain(SM_MIC_ON, 9);
    receive(mic_on.get());
    ASSERT_EQ(spch_client_reply(line_.slot, 'Y', "server", 3), 0);
    std::vector<std::string> out = lines();
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0], "<-- SM_MIC_ON_REPLY 116 61  rc:4 x1267 1 uttno: 7 ");
    EXPECT_EQ(out[1], "--> SM_MIC_ON 116 11  x2A 1 ");
    // The length and the host text are not fixed by the test, so the line is checked piece by
    // piece around them.
    EXPECT_EQ(out[2].rfind("<-- SM_ROUTER ", 0), 0u) << out[2];
    EXPECT_EQ(out[2].find("rc:"), std::string::npos) << out[2];
    EXPECT_NE(out[2].find(" x1267 1 code: Y host: <"), std::string::npos) << out[2];
    EXPECT_NE(out[2].find("app: <server> "), std::string::npos) << out[2];
}

TEST_F(ApiLogTest, BinaryValuesPrintAtMostWhatTheMessageHolds)
{
    // Only index 2 has a name. The entries not listed are null, and item 5 therefore prints as its
    // number even with this table.
    static const char* names[SETBINARY_NAMES_COUNT] = {nullptr, nullptr, "SM_ITEM_TWO"};
    // `length` is what the message claims for the value, `held` the data bytes it really carries;
    // the rows set the two against each other.
    struct Row {
        int item, length, held;
        const char** table;
        std::string expected;
    };
    std::string hex;
    // Sixteen bytes from 00 to 0F, two digits each. The rows with 20 bytes expect no more than
    // these, which is the limit for a value printed in hexadecimal.
    for (int i = 0; i < 16; ++i)
        hex += "0123456789ABCDEF"[i / 16] + std::string(1, "0123456789ABCDEF"[i % 16]);
    // The smaller number wins: 3 claimed of 20 held prints 000102, 20 claimed of 2 held prints
    // 0001, 30000 claimed of 3 held prints abc. A negative length prints nothing.
    for (const Row& row :
         {Row{2, 20, 20, nullptr, "item: 2 (2) length: 20 value: 0x" + hex},
          Row{2, 20, 20, names, "item: SM_ITEM_TWO (2) length: 20 value: 0x" + hex},
          Row{2, 3, 20, nullptr, "item: 2 (2) length: 3 value: 0x000102"},
          Row{2, 20, 2, nullptr, "item: 2 (2) length: 20 value: 0x0001"},
          Row{5, 30000, 3, names, "item: 5 (5) length: 30000 value: abc "},
          Row{5, -4, 3, nullptr, "item: 5 (5) length: -4 value:  "}}) {
        MessagePtr message(make_spch_msg_with_data_area(row.held));
        std::memcpy(message->magic, "Lx80", 4);
        message->type = SM_SET_BINARY;
        // The header tells the true size, and the log must stay within it whatever the LENGTH
        // field says.
        message->length = 116 + row.held;
        message->appid = 42;
        spch_set_body_int16(message.get(), SmSetBinary::ITEM, static_cast<int16_t>(row.item));
        spch_set_body_int16(message.get(), SmSetBinary::LENGTH, static_cast<int16_t>(row.length));
        // The value is found by its offset from the start of the message: 116 is the first byte
        // behind the header.
        spch_set_body_int32(message.get(), SmSetBinary::VALUE, 116);
        for (int i = 0; i < row.held; ++i)
            protocol_test::bytes(message.get())[116 + i] =
                static_cast<unsigned char>(row.item == 2 ? i : 'a' + i);
        setbinary_names = row.table;
        receive(message.get());
        // The table is a global, so it is taken away at once; the next row may want to run without
        // names.
        setbinary_names = nullptr;
        std::vector<std::string> out = lines();
        ASSERT_EQ(out.size(), 1u);
        std::string head = "--> SM_SET_BINARY " + std::to_string(116 + row.held) + " 178  x2A 0 ";
        EXPECT_EQ(out[0], head + row.expected);
    }
}

TEST_F(ApiLogTest, EventWordsPrintTheirOwnFields)
{
    const _SM_EVENT_WORD words[] = {
        {0x1a, 0x2b, -5, 0, 100, 200, "g1", "w1", nullptr, "s1"},
        {0x1b, 0x2c, 6, 0, 201, 300, "g1", "w2", nullptr, nullptr},
        {0x1c, 0x2d, 7, 0, 301, 400, "g1", "w3", nullptr, "s3"},
        {0x3a, 0x4b, 8, 0, 100, 250, "g2", "x1", nullptr, nullptr},
        {0x3b, 0x4c, -9, 0, 251, 350, "g2", "x2", nullptr, "t2"},
        {0x3c, 0x4d, 10, 0, 351, 450, nullptr, "x3", nullptr, nullptr},
    };
    const int32_t scores[] = {-5, 40};
    const char* const vocabs[] = {"g1", "g2"};
    // One more entry than there are phrases: phrase i has the words from indices[i] up to but not
    // including indices[i + 1], here 0 to 2 and 3 to 5.
    const int32_t indices[] = {0, 3, 6};
    ASSERT_EQ(spch_recognized_event(line_.slot, 1, 2, 6, scores, vocabs, indices, words, nullptr,
                                    nullptr),
              0);
    std::vector<std::string> out = lines();
    std::string blanks17(17, ' '), blanks19(19, ' ');
    // Each phrase and each word is a line of its own, and the last word of a phrase closes it. The
    // first two numbers of a word print in hexadecimal, the others in decimal. A null text leaves
    // its place empty: the second word, without a spelling, gives "<w2,g1,,0,1b,2c,6,201,300>".
    std::vector<std::string> expected = {
        "<-- SM_RECOGNIZED_EVENT 437 212  rc:0 x1267 0 flags: x1 phrases: (2)",
        blanks17 + "<vocab: g1, score: -5, index: 0, words:",
        blanks19 + "<w1,g1,s1,0,1a,2b,-5,100,200>",
        blanks19 + "<w2,g1,,0,1b,2c,6,201,300>",
        blanks19 + "<w3,g1,s3,0,1c,2d,7,301,400> > ",
        blanks17 + "<vocab: g2, score: 40, index: 3, words:",
        blanks19 + "<x1,g2,,0,3a,4b,8,100,250>",
        blanks19 + "<x2,g2,t2,0,3b,4c,-9,251,350>",
        blanks19 + "<x3,,,0,3c,4d,10,351,450> > ",
    };
    EXPECT_EQ(out, expected);
}

// The word carried in the body of SM_RECOGNIZED_WORD and SM_COMMAND_WORD,
// with or without one, and the four frame arrays of SM_PHONETICS.
TEST_F(ApiLogTest, WordsInTheBodyAndFramesPrintTheirFields)
{
    _SM_WORD word = protocol_test::word("hi", "g", 4);
    // Value and score are set although no line below shows them: these two messages print a word
    // without both.
    word.value = 16;
    word.score = -2;
    const _SM_WORD alternate = protocol_test::word("high", "g", 6);
    // Each array holds one number per frame, but the log prints frame by frame: the first entries
    // of all four make <1,3,5,7>, the second ones <-2,4,6,-8>.
    const int16_t first[] = {1, -2}, second[] = {3, 4}, third[] = {5, 6}, fourth[] = {7, -8};
    struct Row {
        const char* what;
        std::function<int()> send;
        std::string head, body;
    };
    // The recognised word is sent with its end, 20, before its start, 5, while the command word
    // takes the start first. Both print start and then end, so swapped arguments would show.
    const Row rows[] = {
        {"a recognised word",
         [&] { return spch_recognized_word(line_.slot, 0, &word, 1, &alternate, 20, 5, "HH AY"); },
         "SM_RECOGNIZED_WORD", "word: <hi,g,4,5,20,HH AY> alternates: (1) < <high,g,6> > "},
        {"no recognised word",
         [&] { return spch_recognized_word(line_.slot, 0, nullptr, 0, nullptr, 0, 0, nullptr); },
         "SM_RECOGNIZED_WORD", "word: < NULL > alternates: (0) <  > "},
        {"a command word",
         [&] { return spch_notify_command_word(line_.slot, 0, &word, "app", 5, 20); },
         "SM_COMMAND_WORD", "word: <hi,g,4,5,20> application_name: <app> "},
        {"no command word",
         [&] { return spch_notify_command_word(line_.slot, 0, nullptr, "app", 5, 20); },
         "SM_COMMAND_WORD", "word: < NULL >application_name: <app> "},
        {"frames", [&] { return spch_phonetics(line_.slot, 2, first, second, third, fourth); },
         "SM_PHONETICS", "frames: 2 < <1,3,5,7><-2,4,6,-8> > "},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_EQ(row.send(), 0);
        std::vector<std::string> out = lines();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].rfind("<-- " + row.head + " ", 0), 0u) << out[0];
        size_t body = out[0].find(" x1267 0 ");
        ASSERT_NE(body, std::string::npos) << out[0];
        // The searched text is nine characters long, so the body begins nine further on. The part
        // before it holds the message length, which is not checked here.
        EXPECT_EQ(out[0].substr(body + 9), row.body);
    }
}

TEST_F(ApiLogTest, SlotAttachedWithApiOffStaysSilentUntilRefreshed)
{
    // The engine's level without the connection's bits, as for a connection made while the API log
    // was off.
    line_.record()->api_logging = Corvane::Logger.level & ~0x30u;
    ASSERT_EQ(spch_notify_mic_state(line_.slot, 0, 0, 1), 0);
    EXPECT_TRUE(lines().empty());
    // The connection keeps its own copy of the level. Raising the engine's does not reach it until
    // it is set again, as here.
    ASSERT_EQ(spch_set_api_logging(line_.slot, static_cast<int>(Corvane::Logger.level), stdout), 0);
    ASSERT_EQ(spch_notify_mic_state(line_.slot, 0, 0, 1), 0);
    EXPECT_EQ(lines().size(), 1u);
    // The engine log's API type off silences every connection.
    set_engine_api_level(0);
    ASSERT_EQ(spch_notify_mic_state(line_.slot, 0, 0, 1), 0);
    EXPECT_TRUE(lines().empty());
}

TEST_F(ApiLogTest, ShortLinesOnlyAtEngineLevel3)
{
    MessagePtr request = plain(SM_MIC_ON);
    MessagePtr reply = plain(SM_MIC_ON_REPLY, 5);
    MessagePtr level = plain(SM_AUDIO_LEVEL);
    // At level 2 even an ordinary request gives no short line.
    set_engine_api_level(2);
    spch_log_rovuv_message(line_.record(), request.get(), 1);
    EXPECT_TRUE(lines().empty());
    set_engine_api_level(3);
    spch_log_rovuv_message(line_.record(), request.get(), 1);
    spch_log_rovuv_message(line_.record(), reply.get(), 0);
    // Logs nothing even at level 3: four calls are made here and three lines are expected. The
    // last argument chooses the arrow, 1 for received and 0 for sent.
    spch_log_rovuv_message(line_.record(), level.get(), 1);
    MessagePtr undefined = plain(250);
    spch_log_rovuv_message(line_.record(), undefined.get(), 0);
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "ROVUV: -->  SM_MIC_ON  116 11  x2A 1 ",
                           "ROVUV: <--  SM_MIC_ON_REPLY  116 61 rc:5  x2A 1 ",
                           "ROVUV: <--  Undefined message type: 250 ",
                       }));
}

TEST_F(ApiLogTest, GoldenLines)
{
    // Fields left unset, such as the navigator flag, print as 0, and the null default user id
    // prints as an empty text.
    protocol_test::Builder builder(SM_INIT_RECOGNIZER);
    using L = SmInitRecognizer;
    builder.string(L::USER_ID, "joe")
        .string(L::DEFAULT_USERID, nullptr)
        .string(L::ENROLLID, "e1")
        .string(L::TASK, "dictation")
        .string(L::AUDIO_SOURCE, "mic")
        .string(L::PASSWORD, "secret")
        .string(L::LANGUAGE, "En_US")
        .i32(L::CONNECTION_ID, 3)
        .i32(L::WIN_SYS_ENABLE, 1)
        .i32(L::OVERRIDE_LOCK, 1)
        .i32(L::LOG_LEVEL, 0x30)
        .appid(42);
    MessagePtr init = builder.done();
    // Six bytes are the five characters and the terminator. This is the language in the header,
    // printed before the application id, and is separate from the LANGUAGE field of the body.
    std::memcpy(init->language, "En_US", 6);
    init->synch = 1;
    receive(init.get());

    const _SM_WORD word = protocol_test::word("hi", "g", 4);
    _SM_WORD best = word;
    best.value = 16;
    best.score = -2;
    _SM_WORD alternative = protocol_test::word("high", "g", 6);
    alternative.value = 7;
    alternative.score = 8;
    // Ends are passed before starts, for the phrase's own words; the alternatives take starts
    // first.
    const uint32_t ends[] = {20}, starts[] = {5}, alt_starts[] = {5}, alt_ends[] = {21};
    const char* const prons[] = {"HH AY"};
    const char* const alt_vocabs[] = {"g"};
    const int32_t annotations[] = {0}, indices[] = {0, 1}, alt_annotations[] = {1};
    const int16_t alt_scores[] = {-5};
    ASSERT_EQ(spch_recognized_phrase(line_.slot, 0, 1, &best, -9, 3, "g", ends, starts, prons,
                                     annotations, 1, indices, 1, &alternative, alt_vocabs,
                                     alt_starts, alt_ends, alt_annotations, alt_scores),
              0);
    // A reference that leaves the message prints as an empty text.
    protocol_test::Builder database(SM_INIT_DATABASE);
    MessagePtr bad = database.string(SmInitDatabase::USER_ID, "u")
                         .i32(SmInitDatabase::DEFAULT_USERID, 99999)
                         .appid(42)
                         .done();
    receive(bad.get());

    std::vector<std::string> out = lines();
    ASSERT_EQ(out.size(), 3u);
    // The password never appears: the six characters of "secret" print as eight asterisks, so not
    // even the length shows.
    EXPECT_EQ(out[0], "--> SM_INIT_RECOGNIZER " + std::to_string(init->length) +
                          " 9 En_US x2A 1 connection_id: 3 win_sys_enable: 1 navigator_flag: 0 "
                          "log_level: 0x30 user_id: <joe> default userid: <> enrollid: <e1> "
                          "task: <dictation> audio_source: <mic> password: <********> "
                          "language: <En_US> override_lock: 1 ");
    // The recognised word gives its start 5, end 20, value 16 and score -2 before the
    // pronunciation. Its alternative has none, so its entry ends with the value 7 and the score 8.
    EXPECT_EQ(out[1],
              "<-- SM_RECOGNIZED_PHRASE 254 175  rc:0 x1267 0 vocab: <g>  words: (1) < "
              "<hi,g,4,5,20,16,-2,HH AY> > flags: x3 score: (-9) alternatives: (1) < "
              "<vocab: g score: -5 index: 0> > alt words: (1) < <high,g,6,5,21,7,8> > ");
    EXPECT_EQ(out[2], "--> SM_INIT_DATABASE " + std::to_string(bad->length) +
                          " 44  x2A 0 connection_id: 0 win_sys_enable: 0 navigator_flag: 0 "
                          "log_level: 0x0 user_id: <u> default userid: <> ");
}

// A client's text is its own: a line end or other control byte in it is
// written escaped, so that it can neither end the message's line early nor
// start a record of the client's making.
TEST_F(ApiLogTest, ControlBytesInMessageTextsAreEscaped)
{
    struct Row {
        MessagePtr message;
        std::string expected;
    };
    std::vector<Row> rows;
    // Each control byte becomes a backslash and three octal digits: line feed 012, carriage return
    // 015, tab 011, delete 177. The forged arrow stays readable, but within the same line.
    rows.push_back(Row{protocol_test::Builder(SM_ENABLE_VOCAB)
                           .string(SmEnableVocab::VOCAB, "v\n--> SM_CLIENT forged\r\t\x7f")
                           .appid(42)
                           .done(),
                       "vocab: <v\\012--> SM_CLIENT forged\\015\\011\\177> "});
    rows.push_back(Row{protocol_test::Builder(SM_SET_VOCABS)
                           .i16(SmSetVocabs::VOCAB_COUNT, 2)
                           .strings(SmSetVocabs::VOCABS, {"a", "b\nc"})
                           .shorts(SmSetVocabs::PERCENTAGES, {10, 90})
                           .appid(42)
                           .done(),
                       "words: (2) < <a,10><b\\012c,90> > "});
    rows.push_back(Row{protocol_test::Builder(SM_SET_BINARY)
                           .i16(SmSetBinary::ITEM, 5)
                           .i16(SmSetBinary::LENGTH, 4)
                           .string(SmSetBinary::VALUE, "x\ny")
                           .appid(42)
                           .done(),
                       "item: 5 (5) length: 4 value: x\\012y "});
    // The header's language too.
    rows.push_back(Row{protocol_test::Builder(SM_MIC_ON).appid(42).done(),
                       "--> SM_MIC_ON 116 11 En\\012US x2A 0 "});
    // Overwritten after the message is built, again five characters and the terminator, the third
    // of them a line feed.
    std::memcpy(rows.back().message->language, "En\nUS", 6);
    for (Row& row : rows) {
        receive(row.message.get());
        std::vector<std::string> out = lines();
        // One message, one record: a line feed let through could split the text and is ruled out
        // here as well as by the comparison.
        ASSERT_EQ(out.size(), 1u) << row.expected;
        EXPECT_NE(out[0].find(row.expected), std::string::npos) << out[0];
    }
}

TEST_F(ApiLogTest, FailedWriteIsReported)
{
    // Takes the socket away so that the write must fail, while the other socket of the record gets
    // the number 8, which is the one the report names.
    line_.record()->read_socket = -1;
    line_.record()->notify_read_socket = 8;
    // The failure is not passed on: the call still answers 0, and the log is where it shows.
    ASSERT_EQ(spch_mic_off_reply(line_.slot, 0, 1), 0);
    std::vector<std::string> out = lines();
    // The message's own line comes first and the report of the failed write second. The errno
    // value is not fixed, so the check stops in front of it.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1].rfind("Unix Domain Stream Socket write error. File handle is: 8 rc is: -1 "
                           "errno is: ",
                           0),
              0u)
        << out[1];
    EXPECT_NE(out[1].find(" tp->current_app_id: x1267"), std::string::npos) << out[1];
}

}  // namespace spchqlog_test
}  // namespace

namespace {
namespace spchqlog_test {

TEST_F(ApiLogTest, HeaderOnlyReplySummary)
{
    // No message is handed over, just the return code, the type and the synch flag; the rest of
    // the line comes from the record. Length 116 is that of a header alone.
    log_all_reply(line_.record(), 3, SM_MIC_OFF_REPLY, 1);
    // The return code 9 must not appear, since this type carries none.
    log_all_reply(line_.record(), 9, SM_ROUTER, 0);
    // At connection level 1 the audio level is a noisy type here too, so the third call adds no
    // line.
    line_.record()->api_logging = 0x10;
    log_all_reply(line_.record(), 0, SM_AUDIO_LEVEL, 0);
    EXPECT_EQ(lines(), (std::vector<std::string>{"116 62 rc:3 x1267 1 ", "116 0 x1267 0 "}));
}

}  // namespace spchqlog_test
}  // namespace
