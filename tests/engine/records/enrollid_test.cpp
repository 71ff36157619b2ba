// Enrollment records: the query and set family with its presets and
// failure codes, the two opening rules (retries through the pause seam, the
// kept record between Open and Close), the trained answer of the info
// query, and ids that would leave the user directory; the creation of an
// enrollment from its templates, its removal, the listing with the merge of
// a finished training, and the per-script training status.
#include "enrollid.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../record_fixture.h"
#include "filelist.h"
#include "krypt.h"
#include "records.h"
#include "session.h"
#include "stanza.h"
#include "strlst.h"
#include "test_util.h"
#include "wsi.h"

namespace {

// One entry for each wait between two attempts at opening a record, in microseconds. Three
// attempts therefore leave two entries and a single attempt none, which is how the tests below
// tell the opening rules apart. It is a global because enrollRetryPause is a plain function
// pointer and has no object to write to.
std::vector<unsigned int> pauses;

// Stands in for the real wait: it notes the length asked for and returns at once, so a test that
// goes through all the attempts takes no time.
void countPause(unsigned int microseconds) { pauses.push_back(microseconds); }

class EnrollidTest : public RecordTest {
protected:
    // The base set-up runs first because it installs the record tree as the users root. The pause
    // hook is saved before it is replaced, and u1 gets a user record, so that the tests can put
    // enrollments into that user's directory.
    void SetUp() override
    {
        RecordTest::SetUp();
        pauses.clear();
        savedPause_ = enrollRetryPause;
        enrollRetryPause = countPause;
        tree_.user("u1", "User:\n\tName = Ann\n");
    }
    // Puts back the hook saved in SetUp, also when a test has installed one of its own, as
    // RetriesSeeARecordThatAppears does. init_state is global too:
    // TrainedForTheAcousticIdOfTheTask leaves it at 1, and the reset keeps that from reaching the
    // next test.
    void TearDown() override
    {
        enrollRetryPause = savedPause_;
        wsi_status.init_state = 0;
        RecordTest::TearDown();
    }

    // Writes the enrollment record e1 of u1.
    std::string record(const std::string& text) { return tree_.enrollment("u1", "e1", text); }

    // The hook found in SetUp, held for the length of one test.
    void (*savedPause_)(unsigned int) = nullptr;
};

TEST_F(EnrollidTest, SamplingRate)
{
    struct Case {
        const char* text;
        int16_t rate;
    };
    // Sample_Rate in Enroll wins over samplingrate in Info, and 11 is the answer when neither is
    // there. Text without a leading number gives 0, and so does 40000, as the largest int16_t is
    // 32767. Blanks before the number and text after it do no harm: " 16000 Hz" gives 16000. All
    // of these answer 0 as the result code, so a caller has to look at the rate itself.
    const Case cases[] = {
        {"Enroll:\n\tLanguage = enu\n", 11},
        {"Info:\n\tsamplingrate = 22050\n", 22050},
        {"Enroll:\n\tSample_Rate = 8000\nInfo:\n\tsamplingrate = 22050\n", 8000},
        {"Enroll:\n\tSample_Rate = fast\n", 0},
        {"Enroll:\n\tSample_Rate = 40000\n", 0},  // beyond a 16-bit rate
        {"Enroll:\n\tSample_Rate =  16000 Hz\n", 16000},
    };
    for (const Case& c : cases) {
        const std::string path = record(c.text);
        Enrollid enrollid;
        int16_t rate = -1;
        EXPECT_EQ(enrollid.Query_SamplingRate(path.c_str(), rate), 0) << c.text;
        EXPECT_EQ(rate, c.rate) << c.text;
    }
    EXPECT_TRUE(pauses.empty());
}

TEST_F(EnrollidTest, TextQueries)
{
    record(
        "Enroll:\n\tLanguage = enu\n\tDescription = Office\n\tScript = greet\n"
        "\tAlphabet = abc\n\tSignal_Noise = 12 34\n");
    // This record exists but holds none of the tags asked for, which separates an absent tag (-1
    // and an empty string) from an absent record (62, see AMissingRecord).
    tree_.enrollment("u1", "bare", "Enroll:\n\tVersion = 01\n");
    using Query = int (Enrollid::*)(const char*, const char*, char*&);
    struct Case {
        Query query;
        const char* value;
    };
    const Case cases[] = {
        {&Enrollid::Query_Language, "enu"},      {&Enrollid::Query_Description, "Office"},
        {&Enrollid::Query_Script, "greet"},      {&Enrollid::Query_Alphabet, "abc"},
        {&Enrollid::Query_SignalNoise, "12 34"},
    };
    Enrollid enrollid;
    for (const Case& c : cases) {
        char* out = nullptr;
        EXPECT_EQ((enrollid.*c.query)("u1", "e1", out), 0) << c.value;
        EXPECT_STREQ(out, c.value);
        EXPECT_EQ((enrollid.*c.query)("u1", "bare", out), -1) << c.value;
        EXPECT_STREQ(out, "");
    }
}

TEST_F(EnrollidTest, NumberQueriesAndTheirPresets)
{
    // The values differ from tag to tag, so a query that read a neighbouring tag would be caught.
    // The timeouts are ten times the item number that selects them, and the two rejection values
    // equal theirs, which lets the loops below work out what to expect.
    record(
        "Enroll:\n\tOptimize = 7\n\tUnambigCmd-Timeout = 350\n\tCommand-Timeout = 360\n"
        "\tText-Timeout = 390\n\tRejection_Threshold = 11\n\tBackground_Noise_Rejection = 50\n"
        "Status:\n\tPercent = 42\nscript.greet:\n\tProcessed = 3\n\tCluster = -2\n");
    tree_.enrollment("u1", "bare", "Enroll:\n\tVersion = 01\n");
    Enrollid enrollid;
    // Runs one query against the full record and the bare one and packs the outcome as result,
    // value, bare result, bare value. Both values start at -99, which no case expects, so an
    // output left unset shows. For Query_Optimize {0, 7, -1, 3} means 7 was read from e1, while
    // bare answered -1 and still stored the preset 3.
    auto run = [&](auto query) {
        int value = -99;
        int result = query("e1", value);
        int bare = -99;
        int bareResult = query("bare", bare);
        return std::vector<int>{result, value, bareResult, bare};
    };
    using V = std::vector<int>;
    EXPECT_EQ(run([&](const char* e, int& v) { return enrollid.Query_Optimize("u1", e, v); }),
              (V{0, 7, -1, 3}));
    EXPECT_EQ(run([&](const char* e, int& v) { return enrollid.Query_Percent("u1", e, v); }),
              (V{0, 42, -1, 0}));
    EXPECT_EQ(run([&](const char* e, int& v) {
                  return enrollid.Query_Processed("u1", e, "script.greet", v);
              }),
              (V{0, 3, -1, 0}));
    EXPECT_EQ(run([&](const char* e, int& v) {
                  return enrollid.Query_Cluster("u1", e, "script.greet", v);
              }),
              (V{0, -2, -1, 0}));
    // The item picks the tag: 35 reads UnambigCmd-Timeout (350), 36 Command-Timeout (360) and 39
    // Text-Timeout (390). The preset for an absent tag is -1, so the result and the value are both
    // -1 there.
    for (int16_t item : {35, 36, 39})
        EXPECT_EQ(run([&](const char* e, int& v) {
                      return enrollid.Query_Command_Timeout("u1", e, item, v);
                  }),
                  (V{0, item * 10, -1, -1}));
    // Item 11 reads Rejection_Threshold and 50 reads Background_Noise_Rejection; they share the
    // preset 5.
    for (int16_t item : {11, 50})
        EXPECT_EQ(run([&](const char* e, int& v) {
                      return enrollid.Query_Rejection_Threshold("u1", e, item, v);
                  }),
                  (V{0, item, -1, 5}));

    // Items outside the tables: nothing is read, and no file is touched
    // (not even a missing one).
    capture();
    int out = 0;
    EXPECT_EQ(enrollid.Query_Rejection_Threshold("u1", "e1", 12, out), -1);
    EXPECT_EQ(out, 5);
    // The record "gone" does not exist, yet the answer is the one for an unknown item and no
    // message follows. The item is thus checked before the record is opened, and a change of that
    // order would show in the capture below.
    EXPECT_EQ(enrollid.Query_Command_Timeout("u1", "gone", 37, out), -1);
    EXPECT_EQ(out, -1);
    EXPECT_EQ(enrollid.Set_Command_Timeout("u1", "e1", 37, 1), -1);
    EXPECT_EQ(enrollid.Set_Rejection_Threshold("u1", "e1", 12, 1), -1);
    EXPECT_TRUE(capture().messages.empty());
    EXPECT_TRUE(pauses.empty());
}

// The signal-to-noise text comes from a client: whatever line breaks it
// holds, it stays one value and adds no tag or stanza to the record.
TEST_F(EnrollidTest, SignalNoiseDataNeverBreaksTheRecordsLines)
{
    const std::string path = record("Enroll:\n\tLanguage = enu\n");
    struct Case {
        const char* text;
        const char* stored;
    };
    // The text is cut at its first line feed or carriage return, so what follows is dropped and
    // not joined on: "7 8\r\nInfo:..." is stored as "7 8", and a text that begins with a break is
    // stored empty. The length passed is 70, more than any of these texts has, so the cut comes
    // from the break and not from the length.
    const Case cases[] = {
        {"12 34\nStatus:\n\tEnrollment = Complete", "12 34"},
        {"5 6\n\tDisplay = False", "5 6"},
        {"7 8\r\nInfo:\n\tsm_user_trained = TRUE", "7 8"},
        {"\rStatus:", ""},
    };
    Enrollid enrollid;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        ASSERT_EQ(enrollid.Set_SignalNoise("u1", "e1", 70, c.text), 0);
        Stanza file;
        ASSERT_EQ(file.open(path.c_str(), 0), 0);
        EXPECT_STREQ(file.Get("Enroll", "Signal_Noise"), c.stored);
        EXPECT_STREQ(file.Get("Enroll", "Language"), "enu");
        // Display, Status and Info are what the texts tried to add. Get answers null for a tag
        // that is not there and Num_Tags -1 for a stanza that is not there.
        EXPECT_EQ(file.Get("Enroll", "Display"), nullptr);
        EXPECT_EQ(file.Num_Tags("Status"), -1);
        EXPECT_EQ(file.Num_Tags("Info"), -1);
        file.close();
    }
}

// An enrollment record kept scrambled takes a signal-to-noise text of
// plain characters and stays scrambled; a control byte in the text is
// refused, where it had left a record that no longer read as scrambled
// text: opened read-only as the bytes stored, its values were lost.
TEST_F(EnrollidTest, ScrambledRecordRefusesAControlByteAndStaysWhole)
{
    std::string text = "Enroll:\n\tLanguage = enu\n";
    // The seed has to be set before krypton runs, which then changes the text in place, so the
    // record is written to disk in its scrambled form.
    krypt(KRYPT_STANZA_SEED);
    krypton(reinterpret_cast<unsigned char*>(&text[0]), (int)text.size());
    const std::string path = record(text);
    Enrollid enrollid;
    EXPECT_EQ(enrollid.Set_SignalNoise("u1", "e1", 70, "12 34"), 0);
    // The refused text has the same length argument and the same target as the accepted one before
    // it, so the control byte 0x1b is the difference that matters. The value read at the end must
    // still be "12 34" from the first set.
    EXPECT_EQ(enrollid.Set_SignalNoise("u1", "e1", 70, "5\x1b[2K6"), RECORD_NOT_WRITTEN);
    const std::string stored = kado_test::read_file(path);
    ASSERT_FALSE(stored.empty());
    // A plain record would begin with the letter E, whose top bit is clear, so a set top bit in
    // the first byte shows that the set wrote the record back scrambled.
    EXPECT_TRUE((unsigned char)stored[0] & 0x80);  // still scrambled
    Stanza file;
    ASSERT_EQ(file.open(path.c_str(), O_RDWR), 0);
    EXPECT_STREQ(file.Get("Enroll", "Language"), "enu");
    EXPECT_STREQ(file.Get("Enroll", "Signal_Noise"), "12 34");
    file.close();
}

TEST_F(EnrollidTest, StatusAndVersionOfAStanza)
{
    record(
        "Status:\n\tEnrollment = Complete\n\tVersion = 03\n"
        "script.a:\n\tEnrollment = Recording\n\tVersion = 123456\n"
        "script.b:\n\tEnrollment = Training\nscript.c:\n\tEnrollment = Failed\n"
        "script.d:\n\tEnrollment = complete\nscript.e:\n\tProcessed = 1\n");
    struct Case {
        const char* stanza;
        int result, status;
    };
    // The words map to Recording 1, Training 2, Failed 3 and Complete 4. They compare exactly, so
    // "complete" is an unknown word and gives -1 as the status. A missing tag and a missing stanza
    // both give 110. The result code is -1 in all three cases, and only the status separates an
    // unknown word from a missing one.
    const Case cases[] = {
        {"Status", 0, 4},     {"script.a", 0, 1},    {"script.b", 0, 2},  {"script.c", 0, 3},
        {"script.d", -1, -1}, {"script.e", -1, 110}, {"absent", -1, 110},
    };
    Enrollid enrollid;
    for (const Case& c : cases) {
        int status = -7;
        EXPECT_EQ(enrollid.Query_Status("u1", "e1", status, c.stanza), c.result) << c.stanza;
        EXPECT_EQ(status, c.status) << c.stanza;
    }
    int status = -7;
    // Without a record the status is left alone, here at -7, unlike the cases above, which store a
    // value along with their -1. A caller must not read the status after 62.
    EXPECT_EQ(enrollid.Query_Status("u1", "gone", status, "Status"), 62);
    EXPECT_EQ(status, -7);

    // Four bytes hold three characters and the terminator, so version "123456" comes back as "123"
    // and still answers 0. A stanza without a version answers -2 and a missing record 62, and both
    // store the preset "1", so the buffer holds a string after each of these calls.
    char version[4] = "xyz";
    EXPECT_EQ(enrollid.Query_Version("u1", "e1", version, sizeof(version), "Status"), 0);
    EXPECT_STREQ(version, "03");
    EXPECT_EQ(enrollid.Query_Version("u1", "e1", version, sizeof(version), "script.b"), -2);
    EXPECT_STREQ(version, "1");
    EXPECT_EQ(enrollid.Query_Version("u1", "e1", version, sizeof(version), "script.a"), 0);
    EXPECT_STREQ(version, "123");  // cut to the caller's buffer
    EXPECT_EQ(enrollid.Query_Version("u1", "gone", version, sizeof(version), "Status"), 62);
    EXPECT_STREQ(version, "1");
}

TEST_F(EnrollidTest, SetsWriteTheRecord)
{
    const std::string path = record("Enroll:\n\tLanguage = enu\n");
    const std::string noise(200, 'n');
    Enrollid enrollid;
    EXPECT_EQ(enrollid.Set_SignalNoise("u1", "e1", 200, noise.c_str()), 0);
    EXPECT_EQ(enrollid.Set_SamplingRate("u1", "e1", 16000), 0);
    EXPECT_EQ(enrollid.Set_Optimize("u1", "e1", -4), 0);
    EXPECT_EQ(enrollid.Set_Command_Timeout("u1", "e1", 36, 1500), 0);
    EXPECT_EQ(enrollid.Set_Rejection_Threshold("u1", "e1", 50, 9), 0);
    EXPECT_EQ(enrollid.Set_Processed("u1", "e1", "a1611", 2), 0);
    EXPECT_EQ(enrollid.Set_Status("u1", "e1", 3, "script.x"), 0);
    // The status words cover 1 to 4, so 5 and 0 are the first values past each end. Both are
    // refused before anything is written: the check further down finds no stanza script.y at all.
    EXPECT_EQ(enrollid.Set_Status("u1", "e1", 5, "script.y"), -1);
    EXPECT_EQ(enrollid.Set_Status("u1", "e1", 0, "script.y"), -1);
    EXPECT_EQ(enrollid.Set_Script("u1", "e1", "greet"), 0);
    EXPECT_EQ(enrollid.Set_Language("u1", "e1", "fra"), 0);
    EXPECT_EQ(enrollid.Set_Description("u1", "e1", "Car"), 0);
    EXPECT_EQ(enrollid.Set_Alphabet("u1", "e1", "xyz"), 0);
    EXPECT_EQ(enrollid.Set_Info("u1", "e1", "sm_user_trained", "TRUE"), 0);

    Stanza file;
    ASSERT_EQ(file.open(path.c_str(), 0), 0);
    // Of the 200 characters 79 are kept, although the length passed was the full 200. The set
    // still answers 0, so the caller is not told of the cut.
    EXPECT_EQ(std::string(file.Get("Enroll", "Signal_Noise")), noise.substr(0, 79));
    EXPECT_STREQ(file.Get("Enroll", "Sample_Rate"), "16000");
    EXPECT_STREQ(file.Get("Enroll", "Optimize"), "-4");
    EXPECT_STREQ(file.Get("Enroll", "Command-Timeout"), "1500");
    EXPECT_STREQ(file.Get("Enroll", "Background_Noise_Rejection"), "9");
    EXPECT_STREQ(file.Get("a1611", "Processed"), "2");
    EXPECT_STREQ(file.Get("script.x", "Enrollment"), "Failed");
    EXPECT_EQ(file.Num_Tags("script.y"), -1);
    EXPECT_STREQ(file.Get("Enroll", "Script"), "greet");
    EXPECT_STREQ(file.Get("Enroll", "Language"), "fra");
    EXPECT_STREQ(file.Get("Enroll", "Description"), "Car");
    EXPECT_STREQ(file.Get("Enroll", "Alphabet"), "xyz");
    EXPECT_STREQ(file.Get("Info", "sm_user_trained"), "TRUE");
    file.close();

    struct Case {
        int16_t length;
        const char* text;
        const char* stored;
    };
    // The stored text ends at the length given or at the end of the text, whichever comes first:
    // length 5 cuts "abcdefgh" to "abcde", and length 40 does not read past "short". A negative
    // length and a null text both store an empty value and succeed.
    for (Case c : {Case{5, "abcdefgh", "abcde"}, Case{40, "short", "short"}, Case{-3, "abc", ""},
                   Case{10, nullptr, ""}}) {
        EXPECT_EQ(enrollid.Set_SignalNoise("u1", "e1", c.length, c.text), 0);
        char* out = nullptr;
        enrollid.Query_SignalNoise("u1", "e1", out);
        EXPECT_STREQ(out, c.stored) << c.length;
    }
}

TEST_F(EnrollidTest, AMissingRecord)
{
    Enrollid enrollid;
    char* text = nullptr;
    capture();
    // Rule R: three attempts, one second apart through the pause.
    EXPECT_EQ(enrollid.Query_Language("u1", "gone", text), 62);
    // Three attempts have two gaps, so two waits of 1000000 microseconds are noted; there is no
    // wait after the last attempt. The log likewise holds one message for the whole query and not
    // one for each attempt.
    EXPECT_EQ(pauses, (std::vector<unsigned int>{1000000, 1000000}));
    Captured got = capture();
    EXPECT_TRUE(got.has_line("Failed to open stanza file " + tree_.enrollmentRecord("u1", "gone") +
                             " after 3 attempts."));
    ASSERT_EQ(got.numbers(), std::vector<int>{4});
    EXPECT_EQ(got.messages[0].args[1].text, "Enrollid::Query_Language");

    // The enrollment's name comes from a client: a line break in it cannot
    // end the trace record.
    expectTracedEscaped(
        [&] { EXPECT_EQ(enrollid.Query_Language("u1", "gone\nFORGED record", text), 62); },
        "Failed to open stanza file " + tree_.enrollmentRecord("u1", "gone\\012FORGED record") +
            " after 3 attempts.");

    // Rule S: one attempt.
    pauses.clear();
    EXPECT_EQ(enrollid.Query_SignalNoise("u1", "gone", text), 62);
    int value = 0;
    // Query_Optimize and Query_Command_Timeout answer -1 for a missing record, as they do for a
    // missing tag, and store their presets. The sets and Query_SignalNoise answer 62, so these two
    // queries cannot be used to find out whether a record exists.
    EXPECT_EQ(enrollid.Query_Optimize("u1", "gone", value), -1);
    EXPECT_EQ(value, 3);
    EXPECT_EQ(enrollid.Query_Command_Timeout("u1", "gone", 35, value), -1);
    EXPECT_EQ(enrollid.Set_Optimize("u1", "gone", 1), 62);
    EXPECT_EQ(enrollid.Set_Info("u1", "gone", "a", "b"), 62);
    EXPECT_EQ(enrollid.Displayable("u1", "gone"), 0);
    EXPECT_TRUE(pauses.empty());
    EXPECT_EQ(enrollid.Exists("u1", "gone"), 0);
    // The last argument of Open is the number of attempts: 2 gives the one pause counted below,
    // and the 1 passed by other tests gives none. This pause is the first since the list was
    // cleared, because the calls in between are made under the rule of a single attempt.
    EXPECT_EQ(enrollid.Open("u1", "gone", 0, 2), 62);
    EXPECT_EQ(pauses.size(), 1u);
}

// Only a missing record is asked for again: one that is no regular file
// (a pipe) cannot become one by waiting, and is answered at once.
TEST_F(EnrollidTest, ARecordThatIsAPipeIsNotRetried)
{
    std::string path = tree_.enrollmentRecord("u1", "pipe");
    // A plain open for reading on a pipe that has no writer blocks, so a record opened that way
    // would hang this test and not merely fail it.
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    Enrollid enrollid;
    char* text = nullptr;
    EXPECT_EQ(enrollid.Query_Language("u1", "pipe", text), 62);
    EXPECT_TRUE(pauses.empty());
    int16_t rate = 0;
    EXPECT_EQ(enrollid.Query_SamplingRate(path.c_str(), rate), 62);
    EXPECT_TRUE(pauses.empty());
}

TEST_F(EnrollidTest, RetriesSeeARecordThatAppears)
{
    // The hook is a plain function pointer, and a lambda converts to one only if it captures
    // nothing, so the path has to be reachable as a static.
    static std::string late;
    late = tree_.enrollmentRecord("u1", "late");
    // The record is written during the first pause. The first attempt therefore fails, the second
    // finds the file, and one pause is noted in place of the two of a query that gives up.
    enrollRetryPause = [](unsigned int us) {
        pauses.push_back(us);
        kado_test::write_file(late, "Enroll:\n\tLanguage = enu\n");
    };
    Enrollid enrollid;
    char* text = nullptr;
    EXPECT_EQ(enrollid.Query_Language("u1", "late", text), 0);
    EXPECT_STREQ(text, "enu");
    EXPECT_EQ(pauses.size(), 1u);
}

TEST_F(EnrollidTest, AKeptRecordIsWrittenAtClose)
{
    const std::string original = "Enroll:\n\tLanguage = enu\n";
    const std::string path = record(original);
    {
        Enrollid enrollid;
        // With this mode the sets change the copy held in memory, and the file keeps its old text
        // until Close. The reads of the file between here and Close check that neither a set nor a
        // query under the single-attempt rule writes early.
        ASSERT_EQ(enrollid.Open("u1", "e1", STANZA_MODE_TEMPFILE | O_RDWR, 1), 0);
        EXPECT_EQ(enrollid.Set_Optimize("u1", "e1", 2), 0);
        EXPECT_EQ(enrollid.Set_Description("u1", "e1", "Kept"), 0);
        EXPECT_EQ(kado_test::read_file(path), original);
        // A query under rule S reads the kept record with its changes.
        char* text = nullptr;
        // The answer -1 stands for a tag that is absent from a record that was found.
        EXPECT_EQ(enrollid.Query_SignalNoise("u1", "e1", text), -1);
        int value = 0;
        EXPECT_EQ(enrollid.Query_Optimize("u1", "e1", value), 0);
        EXPECT_EQ(value, 2);
        EXPECT_EQ(kado_test::read_file(path), original);
        EXPECT_EQ(enrollid.Close(), 0);
        // The kept record has to be closed before this point: the changes reach the disk in Close,
        // and this second reader goes to the file and not to the object above.
        Stanza file;
        ASSERT_EQ(file.open(path.c_str(), 0), 0);
        EXPECT_STREQ(file.Get("Enroll", "Optimize"), "2");
        EXPECT_STREQ(file.Get("Enroll", "Description"), "Kept");
    }

    // A rule-R query writes the kept changes, reopens the record as it was
    // kept, and later sets still reach the file; the destructor writes them.
    {
        // There is no Close in this block. Script reaches the file through the query, but Alphabet
        // is set after that query and depends on the destructor at the end of the block, so the
        // file is read after the brace.
        Enrollid enrollid;
        ASSERT_EQ(enrollid.Open("u1", "e1", STANZA_MODE_TEMPFILE | O_RDWR, 1), 0);
        EXPECT_EQ(enrollid.Set_Script("u1", "e1", "one"), 0);
        char* text = nullptr;
        EXPECT_EQ(enrollid.Query_Script("u1", "e1", text), 0);
        EXPECT_STREQ(text, "one");
        EXPECT_EQ(enrollid.Set_Alphabet("u1", "e1", "two"), 0);
    }
    Stanza file;
    ASSERT_EQ(file.open(path.c_str(), 0), 0);
    EXPECT_STREQ(file.Get("Enroll", "Script"), "one");
    EXPECT_STREQ(file.Get("Enroll", "Alphabet"), "two");
    file.close();

    // Sets on a record kept read-only are refused, not lost silently.
    const std::string before = kado_test::read_file(path);
    Enrollid enrollid;
    ASSERT_EQ(enrollid.Open("u1", "e1", 0, 1), 0);
    // The same refusal answers 63 from Set_Optimize and -1 from Set_Info, and a failed write in
    // the next test gives the same pair. A caller that compares with 63 alone would take the
    // second for something else. Close still answers 0, because there is nothing to write.
    EXPECT_EQ(enrollid.Set_Optimize("u1", "e1", 9), 63);
    EXPECT_EQ(enrollid.Set_Info("u1", "e1", "a", "b"), -1);
    EXPECT_EQ(enrollid.Close(), 0);
    EXPECT_EQ(kado_test::read_file(path), before);
}

TEST_F(EnrollidTest, AFailedWriteLeavesTheRecordWhole)
{
    const std::string path = record("Enroll:\n\tLanguage = enu\n");
    // The directory takes the name of the record plus "~", which makes the write fail while the
    // record itself stays readable and writable. What is checked is that the failure leaves the
    // old text whole and not empty or cut.
    kado_test::RecordTree::makeDirectory(path + "~");
    Enrollid enrollid;
    EXPECT_EQ(enrollid.Set_Optimize("u1", "e1", 1), 63);
    EXPECT_EQ(enrollid.Set_Info("u1", "e1", "a", "b"), -1);
    EXPECT_EQ(kado_test::read_file(path), "Enroll:\n\tLanguage = enu\n");
}

// A second client beside one that keeps the record open for update: its
// set is refused at once (the record stays as it was, its read sees the
// record as written), and once the first closes, the second's set keeps
// the first's change.
TEST_F(EnrollidTest, AnotherClientsKeptRecordRefusesSetsUntilItIsClosed)
{
    const std::string original = "Enroll:\n\tLanguage = enu\n";
    const std::string path = record(original);
    // Both clients are objects in this one process, so the lock has to hold between two opens of
    // the same file and not just between processes. Record locks taken with fcntl belong to the
    // process and would let the second client through.
    Enrollid first;
    ASSERT_EQ(first.Open("u1", "e1", STANZA_MODE_TEMPFILE | O_RDWR, 1), 0);
    ASSERT_EQ(first.Set_Optimize("u1", "e1", 2), 0);

    Enrollid second;
    capture();
    EXPECT_EQ(second.Set_Rejection_Threshold("u1", "e1", 11, 7), 62);
    // A refused set leaves two messages in this order: the stanza reader names the file it could
    // not take, then the setter names itself. Two entries also show that the set was tried once
    // and not repeated.
    EXPECT_EQ(openFailures(),
              (std::vector<std::string>{"Stanza::readfile " + path,
                                        "Enrollid::Set_Rejection_Threshold " + path}));
    EXPECT_EQ(kado_test::read_file(path), original);
    char* language = nullptr;
    EXPECT_EQ(second.Query_Language("u1", "e1", language), 0);
    EXPECT_STREQ(language, "enu");
    EXPECT_TRUE(pauses.empty());

    EXPECT_EQ(first.Close(), 0);
    // The second client reads the file anew for its set. The first client's Optimize = 2 is on
    // disk by then and is carried along, so the record ends with both changes.
    EXPECT_EQ(second.Set_Rejection_Threshold("u1", "e1", 11, 7), 0);
    Stanza file;
    ASSERT_EQ(file.open(path.c_str(), 0), 0);
    EXPECT_STREQ(file.Get("Enroll", "Optimize"), "2");
    EXPECT_STREQ(file.Get("Enroll", "Rejection_Threshold"), "7");
    EXPECT_STREQ(file.Get("Enroll", "Language"), "enu");
}

// Others may write into a user directory: a record that is a link leading
// out of it is read, but a client's settings never rewrite what it leads
// to.
TEST_F(EnrollidTest, ARecordLinkedOutOfTheUserDirectoryIsNeverRewritten)
{
    const std::string outside = tree_.file("elsewhere.eid", "Enroll:\n\tOptimize = 1\n");
    // The link has the name of an ordinary record of u1, but its target lies above the users
    // directory. Following it is fine for the query, which answers 1 from the target, while each
    // set answers 62 as if there were no record to update.
    ASSERT_EQ(symlink(outside.c_str(), tree_.enrollmentRecord("u1", "e1").c_str()), 0);
    Enrollid enrollid;
    int value = 0;
    EXPECT_EQ(enrollid.Query_Optimize("u1", "e1", value), 0);
    EXPECT_EQ(value, 1);
    EXPECT_EQ(enrollid.Set_Optimize("u1", "e1", 9), 62);
    EXPECT_EQ(enrollid.Set_SignalNoise("u1", "e1", 3, "abc"), 62);
    EXPECT_EQ(enrollid.Set_Rejection_Threshold("u1", "e1", 11, 4), 62);
    EXPECT_EQ(kado_test::read_file(outside), "Enroll:\n\tOptimize = 1\n");
}

TEST_F(EnrollidTest, TrainedForTheAcousticIdOfTheTask)
{
    tree_.language("enu", "Info:\n\tDescription = US English\n");
    // The stanza that counts is named by the task's acoustic id followed by the sampling rate.
    // Task cmd has a16, so without a Sample_Rate the name is a16 and 11, "a1611", and at 8000 it
    // is "a168000". Task dict has a8 and leads to "a811".
    tree_.task("enu", "cmd", "Info:\n\tLanguage = enu\nFiles:\n\tAcoustic-ID = a16\n");
    tree_.task("enu", "dict", "Info:\n\tLanguage = enu\nFiles:\n\tAcoustic-ID = a8\n");
    tree_.user("u1", "User:\n\tName = Ann\nDefaults:\n\tDefault_Taskid = cmd\n");
    tree_.user("u2", "User:\n\tName = Bob\n");
    tree_.enrollment("u2", "e1", "Enroll:\n\tLanguage = enu\n");
    struct Case {
        const char* text;
        const char* answer;
    };
    // The answer is TRUE when that stanza has a Processed count above 0. The third case holds
    // a1611 but runs at 8000, so a168000 is looked for and not found. An unknown task or a missing
    // language gives FALSE and not an error: the result code is 0 in each case.
    const Case cases[] = {
        {"Enroll:\n\tLanguage = enu\na1611:\n\tProcessed = 0\n", "FALSE"},
        {"Enroll:\n\tLanguage = enu\na1611:\n\tProcessed = 2\n", "TRUE"},
        {"Enroll:\n\tLanguage = enu\n\tSample_Rate = 8000\na1611:\n\tProcessed = 2\n", "FALSE"},
        {"Enroll:\n\tLanguage = enu\n\tSample_Rate = 8000\na168000:\n\tProcessed = 1\n", "TRUE"},
        {"Enroll:\n\tLanguage = fra\na1611:\n\tProcessed = 2\n", "FALSE"},  // no such task
        {"a1611:\n\tProcessed = 2\n", "FALSE"},                             // no language
    };
    Enrollid enrollid;
    for (const Case& c : cases) {
        record(c.text);
        char* out = nullptr;
        EXPECT_EQ(enrollid.Query_Info("u1", "e1", "sm_user_trained", out), 0) << c.text;
        EXPECT_STREQ(out, c.answer) << c.text;
    }

    // While a recognizer is initialised, the session's task counts.
    record("Enroll:\n\tLanguage = enu\na1611:\n\tProcessed = 2\na811:\n\tProcessed = 0\n");
    // The session names the task dict, while the default task of u1 is cmd. The record has a811 at
    // 0 and a1611 at 2, so the answer tells which task was used: FALSE for the session's task at
    // init_state 2, TRUE for the default task at init_state 1.
    Session session;
    session.Define_Session(0, "enu", "u1", "e1", "dict", nullptr, nullptr, "/u", "/t", "/s",
                           nullptr);
    sessionState = &session;
    wsi_status.init_state = 2;
    char* out = nullptr;
    EXPECT_EQ(enrollid.Query_Info("u1", "e1", "sm_user_trained", out), 0);
    EXPECT_STREQ(out, "FALSE");
    wsi_status.init_state = 1;
    EXPECT_EQ(enrollid.Query_Info("u1", "e1", "sm_user_trained", out), 0);
    EXPECT_STREQ(out, "TRUE");
    // The global pointer leads to a local object and has to be cleared before that object goes out
    // of scope; TearDown does not do it. The checks since it was set are EXPECTs, which do not
    // leave the function early.
    sessionState = nullptr;

    // Without a default task, and without a record.
    EXPECT_EQ(enrollid.Query_Info("u2", "e1", "sm_user_trained", out), -1);
    pauses.clear();
    // For this item a missing record gives -1 after the full three attempts. The plain Info tags
    // further down give 62 for the same missing record.
    EXPECT_EQ(enrollid.Query_Info("u1", "gone", "sm_user_trained", out), -1);
    EXPECT_EQ(pauses.size(), 2u);

    // Other items are [Info] tags.
    record("Info:\n\tVersion = 10.0\n");
    EXPECT_EQ(enrollid.Query_Info("u1", "e1", "Version", out), 0);
    EXPECT_STREQ(out, "10.0");
    EXPECT_EQ(enrollid.Query_Info("u1", "e1", "Other", out), -1);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(enrollid.Query_Info("u1", "gone", "Version", out), 62);
}

TEST_F(EnrollidTest, DisplayAliasAndCancelledTraining)
{
    // Display hides an enrollment when its value is exactly "False"; the lower-case "false" of the
    // second record leaves it shown. The alias has 40 characters, and the query returns the first
    // 21.
    const std::string path = record(
        "Enroll:\n\tDisplay = False\nscript.a:\n\tAliasName = " + std::string(40, 'a') + "\n");
    tree_.enrollment("u1", "shown", "Enroll:\n\tDisplay = false\n");
    Enrollid enrollid;
    EXPECT_EQ(enrollid.Displayable("u1", "e1"), 0);
    EXPECT_EQ(enrollid.Displayable("u1", "shown"), 1);
    char* out = nullptr;
    EXPECT_EQ(enrollid.Query_AliasName(path.c_str(), "script.a", out), 0);
    EXPECT_EQ(std::string(out), std::string(21, 'a'));
    EXPECT_EQ(enrollid.Query_AliasName(path.c_str(), "script.b", out), -1);
    EXPECT_STREQ(out, "");

    const std::string status = tree_.status("u1", "e1", "Status:\n\tPercent = 40\n");
    // The cancellation goes into the training-status file and not into the enrollment record, and
    // it adds its tag beside the Percent already there. If there is no such file the call answers
    // 62 and must not create one.
    EXPECT_EQ(enrollid.Set_Cancel_Training("u1", "e1"), 0);
    Stanza file;
    ASSERT_EQ(file.open(status.c_str(), 0), 0);
    EXPECT_STREQ(file.Get("Status", "Train Pgm State"), "Cancelled");
    EXPECT_STREQ(file.Get("Status", "Percent"), "40");
    file.close();
    EXPECT_EQ(enrollid.Set_Cancel_Training("u1", "none"), 62);
    struct stat st;
    EXPECT_NE(stat(tree_.trainingStatus("u1", "none").c_str(), &st), 0);

    char* trn = nullptr;
    // Map_To_Trn_File gives the path of the training-status file and Map_To_Edes_File that of the
    // enrollment record. A caller that swapped them would write training state into the record.
    ASSERT_EQ(enrollid.Map_To_Trn_File("u1", "e1", trn), 0);
    EXPECT_EQ(std::string(trn), status);
    char* edes = nullptr;
    ASSERT_EQ(enrollid.Map_To_Edes_File("u1", "e1", edes), 0);
    EXPECT_EQ(std::string(edes), path);
    EXPECT_EQ(enrollid.Exists("u1", "e1"), 1);
}

TEST_F(EnrollidTest, IdsThatWouldLeaveTheUserDirectoryAreRefused)
{
    const std::string decoy = "Enroll:\n\tLanguage = decoy\nInfo:\n\tVersion = 1\n";
    // The decoys lie where a simple joining of names would lead: "../x" from users/u1 to
    // users/x.eid, "sub/x" to users/u1/sub/x.eid, and an empty user name with enrollment "x" to
    // users/x.eid as well. An id that slipped through would thus find a file and be noticed, and
    // would not fail merely because nothing is there.
    tree_.file("users/x.eid", decoy);
    tree_.file("users/u1/sub/x.eid", decoy);
    tree_.file("users/x.sta", decoy);
    for (const char* id :
         {"", ".", "..", "../x", "sub/x", "a\\b", static_cast<const char*>(nullptr)}) {
        // A std::string must not be built from a null pointer, so the null id gets a word of its
        // own for the failure text.
        const std::string shown = id ? id : "null";
        Enrollid enrollid;
        char* out = reinterpret_cast<char*>(this);
        EXPECT_EQ(enrollid.Map_To_Edes_File("u1", id, out), -1) << shown;
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(enrollid.Map_To_Trn_File("u1", id, out), -1) << shown;
        EXPECT_EQ(enrollid.Map_To_Trn_File(id, "e1", out), -1) << shown;
        EXPECT_EQ(enrollid.Exists("u1", id), 0) << shown;
        EXPECT_EQ(enrollid.Exists(id, "x"), 0) << shown;
        EXPECT_EQ(enrollid.Query_Language("u1", id, out), 62) << shown;
        EXPECT_EQ(enrollid.Query_Language(id, "x", out), 62) << shown;
        EXPECT_EQ(enrollid.Set_Language("u1", id, "evil"), 62) << shown;
        EXPECT_EQ(enrollid.Set_Cancel_Training("u1", id), 62) << shown;
        EXPECT_EQ(enrollid.Open("u1", id, 2, 1), 62) << shown;
        EXPECT_EQ(enrollid.Query_Info("u1", id, "Version", out), 62) << shown;
    }
    // Query_Language waits between attempts when a record is missing. No waits at all means the
    // ids were turned down before any attempt to open a file.
    EXPECT_TRUE(pauses.empty());
    for (const char* path : {"users/x.eid", "users/u1/sub/x.eid", "users/x.sta"})
        EXPECT_EQ(kado_test::read_file(files_.file(path)), decoy) << path;
}

// --- creation, removal, listing and per-script training status ---------------

// A user u1 with the language enu, its new-user templates and models.
class EnrollmentLifeTest : public EnrollidTest {
protected:
    // The language has to exist before a test adds templates to it or creates an enrollment in it.
    // training(0) also clears what the global parameters may hold from elsewhere.
    void SetUp() override
    {
        EnrollidTest::SetUp();
        tree_.language("enu", "Info:\n\tDescription = US English\n");
        training(0);
    }
    void TearDown() override
    {
        training(0);
        EnrollidTest::TearDown();
    }

    // A training process recorded as running (this process) or none.
    static void training(int running)
    {
        wsi_parms.training_active = running;
        wsi_parms.training_pid = running ? getpid() : 0;
    }
    std::string newUser(const std::string& name, const std::string& text)
    {
        return tree_.file("ro/langs/enu/newuser/" + name, text);
    }
    std::string userFile(const std::string& name) const { return tree_.userDir("u1") + "/" + name; }
    // Uses lstat, so a link counts as present even if its target is gone, and a directory counts
    // as well.
    bool exists(const std::string& path) const
    {
        struct stat status;
        return lstat(path.c_str(), &status) == 0;
    }
    // The entries of the user directory, sorted.
    std::vector<std::string> userEntries() const
    {
        std::vector<std::string> out;
        FileList listing;
        listing.Open(tree_.userDir("u1").c_str(), FILELIST_NAMES, "*");
        char* name;
        while (listing.Next(name) == 0)
            out.push_back(name);
        // The order in which a directory gives its names is not fixed, so the list is sorted
        // before it is compared.
        std::sort(out.begin(), out.end());
        return out;
    }
    // Reads one value in a form that can be compared directly: "<no file>" and "<absent>" keep a
    // record that will not open and a missing tag apart from an empty value. The text is copied
    // before the close, so the result does not rest on the pointer from Get outliving the open
    // record.
    static std::string value(const std::string& path, const char* stanza, const char* tag)
    {
        Stanza file;
        if (file.open(path.c_str(), 0) != 0) return "<no file>";
        const char* text = file.Get(stanza, tag);
        std::string out = text ? text : "<absent>";
        file.close();
        return out;
    }

    // The eight lists that List fills, where one index stands for one enrollment across all of
    // them. An object may be used for several runs: ListingWithoutTraining does so and expects
    // just the rows of the latest run, so List has to empty the lists before it fills them.
    struct Listing {
        StrLst ids, languages, descriptions, scripts, alphabets;
        ShortLst statuses, percentages, rates;
        // Each list needs its storage before a run. ListingWithoutTraining passes one ShortLst
        // that was not initialised, and the listing then answers 61.
        Listing()
        {
            for (StrLst* list : {&ids, &languages, &descriptions, &scripts, &alphabets})
                list->Initialize(1, 4);
            for (ShortLst* list : {&statuses, &percentages, &rates})
                list->Initialize(1);
        }
        int run(Enrollid& enrollid, const char* enroll, const char* language)
        {
            return enrollid.List("u1", enroll, language, ids, languages, descriptions, scripts,
                                 alphabets, statuses, percentages, rates);
        }
        // "id rate language description script alphabet status percent"
        // rows, sorted.
        std::vector<std::string> rows()
        {
            // Joins the parallel lists into one line for each enrollment, for example "done 8000
            // enu Office greet abc 109 100". The rate is printed second although it is the last
            // argument of List, and the rows are sorted because the order of the listing is not
            // part of the check.
            std::vector<std::string> out;
            for (int i = 0; i < ids.Size(); ++i)
                out.push_back(std::string(ids.Member(i)) + " " + std::to_string(rates.Member(i)) +
                              " " + languages.Member(i) + " " + descriptions.Member(i) + " " +
                              scripts.Member(i) + " " + alphabets.Member(i) + " " +
                              std::to_string(statuses.Member(i)) + " " +
                              std::to_string(percentages.Member(i)));
            std::sort(out.begin(), out.end());
            return out;
        }
    };
};

TEST_F(EnrollmentLifeTest, CreationCopiesTheTemplatesAndNumbersTheEnrollment)
{
    // Both version values in the template are meant to be replaced: Enroll Version 07 becomes the
    // number chosen for the new enrollment, and Info Version 9 becomes 10.0. The language is
    // carried over as it is.
    const std::string eid = "Enroll:\n\tLanguage = enu\n\tVersion = 07\nInfo:\n\tVersion = 9\n";
    const std::string sta = "Status:\n\tEnrollment = Recording\n";
    const std::string staPath = newUser("enrollid.sta", sta);
    newUser("enrollid.eid", eid);
    // Templates named enrollid.* and enr.log take the new enrollment's name, so they become
    // e2.eid, e2.sta and e2.log. The others keep their names, and enrollment.dat shows that
    // beginning with the same letters is not enough to be renamed.
    newUser("common.dat", "template common");
    newUser("enr.log", "log template");
    newUser("enrollment.dat", "not a template");
    newUser(".hidden", "never copied");
    ASSERT_EQ(chmod(staPath.c_str(), 0640), 0);
    // The second entry is the modification time, with a nanosecond part of 500. The copy must show
    // both parts, so a copy that kept whole seconds alone would fail. The mode 0640 is checked in
    // the same way.
    const struct timespec past[2] = {{1000000000, 0}, {1200000000, 500}};
    ASSERT_EQ(utimensat(AT_FDCWD, staPath.c_str(), past, 0), 0);
    // A shared file the user already has is not replaced by the template of the same name.
    tree_.file("users/u1/common.dat", "mine");
    // Taken are 1 (e1, and e4 by default) and 3 (e3), while 250 takes no number at all. The lowest
    // free one is 2, which goes to e2, and with 1, 2 and 3 in use the next enrollment, e6, gets 4.
    // Creating e6 again gives 4 once more and not 5.
    tree_.enrollment("u1", "e1", "Enroll:\n\tVersion = 01\n");
    tree_.enrollment("u1", "e3", "Enroll:\n\tVersion = 03\n");
    tree_.enrollment("u1", "e4", "Enroll:\n\tLanguage = enu\n");  // version 1 when absent
    tree_.enrollment("u1", "e5", "Enroll:\n\tVersion = 250\n");   // outside the table

    Enrollid enrollid;
    ASSERT_EQ(enrollid.Create("u1", "e2", "enu"), 0);
    EXPECT_EQ(value(userFile("e2.eid"), "Enroll", "Version"), "02");
    EXPECT_EQ(value(userFile("e2.eid"), "Info", "Version"), "10.0");
    EXPECT_EQ(value(userFile("e2.eid"), "Enroll", "Language"), "enu");
    EXPECT_EQ(kado_test::read_file(userFile("e2.sta")), sta);
    struct stat status;
    ASSERT_EQ(stat(userFile("e2.sta").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0640u);
    EXPECT_EQ(status.st_mtim.tv_sec, 1200000000);
    EXPECT_EQ(status.st_mtim.tv_nsec, 500);
    EXPECT_EQ(kado_test::read_file(userFile("e2.log")), "log template");
    EXPECT_EQ(kado_test::read_file(userFile("common.dat")), "mine");
    EXPECT_EQ(kado_test::read_file(userFile("enrollment.dat")), "not a template");
    EXPECT_FALSE(exists(userFile(".hidden")));
    EXPECT_FALSE(exists(userFile("e2.sta~")));

    // The next one takes 04; a creation over an existing enrollment keeps
    // the number space whole (its own old record does not count).
    ASSERT_EQ(enrollid.Create("u1", "e6", "enu"), 0);
    EXPECT_EQ(value(userFile("e6.eid"), "Enroll", "Version"), "04");
    ASSERT_EQ(enrollid.Create("u1", "e6", "enu"), 0);
    EXPECT_EQ(value(userFile("e6.eid"), "Enroll", "Version"), "04");
}

TEST_F(EnrollmentLifeTest, FailedCreationsRemoveTheCopiedEnrollmentFiles)
{
    newUser("enrollid.eid", "Enroll:\n\tLanguage = enu\n");
    newUser("enrollid.sta", "Status:\n\tEnrollment = Recording\n");
    const std::vector<std::string> before = {"u1.uid"};

    // A copy that cannot be written (something that is no file stands
    // where it would be written).
    kado_test::RecordTree::makeDirectory(userFile("e2.sta~"));
    tree_.file("users/u1/e2.sta~/keep", "x");
    Enrollid enrollid;
    EXPECT_EQ(enrollid.Create("u1", "e2", "enu"), 130);
    EXPECT_EQ(userEntries(), before);
    EXPECT_EQ(kado_test::read_file(userFile("e2.sta~/keep")), "x");

    // A copy the disk cuts short leaves neither a part of it nor its
    // temporary file, and the enrollment files copied before it go again.
    newUser("enrollid.voc", std::string(200000, 'v'));
    int cut = 0;
    {
        // The limit has a block of its own so that it is lifted before the checks and the later
        // set-up write files. The template is 200000 bytes long and the limit is 100000, so the
        // copy fails partway and not at its start.
        kado_test::FileSizeLimit limit(100000);
        ASSERT_TRUE(limit.set());
        cut = enrollid.Create("u1", "e5", "enu");
    }
    EXPECT_EQ(cut, 130);
    EXPECT_EQ(userEntries(), before);

    // No version left.
    for (int v = 1; v <= 99; ++v)
        tree_.enrollment("u1", "v" + std::to_string(v),
                         "Enroll:\n\tVersion = " + std::to_string(v) + "\n");
    EXPECT_EQ(enrollid.Create("u1", "e3", "enu"), 130);
    EXPECT_FALSE(exists(userFile("e3.eid")));
    EXPECT_FALSE(exists(userFile("e3.sta")));

    // Templates that cannot be listed.
    capture();
    // An unknown language and one that climbs out of its directory are answered alike, with 61 and
    // one message of number 1 each.
    EXPECT_EQ(enrollid.Create("u1", "e4", "fra"), 61);
    EXPECT_EQ(enrollid.Create("u1", "e4", "../enu"), 61);
    EXPECT_EQ(capture().numbers(), (std::vector<int>{1, 1}));
}

// A creation over an enrollment made before that fails on the way leaves
// that enrollment's files as they were: before, the copies that had taken
// their names were removed again, record and all.
TEST_F(EnrollmentLifeTest, AFailedCreationOverAnEnrollmentKeepsItsFiles)
{
    newUser("enrollid.eid", "Enroll:\n\tLanguage = enu\n");
    newUser("enrollid.sta", "Status:\n\tEnrollment = Recording\n");
    newUser("enr.log", "log template");
    const std::string mine = "Enroll:\n\tLanguage = enu\n\tVersion = 05\n\tDescription = mine\n";
    // Fills or frees all 99 version numbers. The record of e6 has version 05, but an enrollment's
    // own old record does not count, so it is v5 that takes that number and leaves none free.
    auto versions = [&](bool make) {
        for (int v = 1; v <= 99; ++v) {
            const std::string id = "v" + std::to_string(v);
            if (make)
                tree_.enrollment("u1", id, "Enroll:\n\tVersion = " + std::to_string(v) + "\n");
            else
                unlink(userFile(id + ".eid").c_str());
        }
    };
    // Each case names one way for a creation to fail and how to undo it, so that the next case
    // meets its own obstacle alone. The undo matters to the end of the test too, where a creation
    // has to succeed and find number 1 free.
    const struct {
        const char* name;
        std::function<void(bool)> harm;  // true: do it, false: undo it
        bool cutShort;                   // the disk takes 100000 bytes a file
    } cases[] = {
        {"no version left", versions, false},
        {"a copy cut short",
         [&](bool make) {
             newUser("enrollid.voc", make ? std::string(200000, 'v') : "voc template");
         },
         true},
        {"a folder where a file goes",
         [&](bool make) {
             if (make)
                 kado_test::RecordTree::makeDirectory(userFile("e6.voc"));
             else
                 rmdir(userFile("e6.voc").c_str());
         },
         false},
    };
    newUser("enrollid.voc", "voc template");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The three files are written anew for each case and differ from the templates, so a
        // template left in their place would be seen by its text.
        tree_.enrollment("u1", "e6", mine);
        tree_.file("users/u1/e6.sta", "my status");
        tree_.file("users/u1/e6.log", "my log");
        c.harm(true);
        // Taken after the harm is done, because the files the harm adds, such as v1.eid to
        // v99.eid, belong to what must still be there afterwards.
        const std::vector<std::string> before = userEntries();
        Enrollid enrollid;
        int created = 0;
        {
            // Held by a pointer because just one case wants a limit. It is released at the end of
            // the block, before the files are compared and before the harm is undone, which writes
            // a template again.
            std::unique_ptr<kado_test::FileSizeLimit> limit;
            if (c.cutShort) {
                limit.reset(new kado_test::FileSizeLimit(100000));
                ASSERT_TRUE(limit->set());
            }
            created = enrollid.Create("u1", "e6", "enu");
        }
        EXPECT_EQ(created, 130);
        EXPECT_EQ(kado_test::read_file(userFile("e6.eid")), mine);
        EXPECT_EQ(kado_test::read_file(userFile("e6.sta")), "my status");
        EXPECT_EQ(kado_test::read_file(userFile("e6.log")), "my log");
        EXPECT_EQ(userEntries(), before);
        c.harm(false);
    }

    // With nothing in the way it is made anew, and numbered anew.
    Enrollid enrollid;
    ASSERT_EQ(enrollid.Create("u1", "e6", "enu"), 0);
    EXPECT_EQ(value(userFile("e6.eid"), "Enroll", "Description"), "<absent>");
    // The v records are gone and the old version 05 of e6 does not count, so the numbering starts
    // at 1 and the new record does not inherit its old number.
    EXPECT_EQ(value(userFile("e6.eid"), "Enroll", "Version"), "01");
    EXPECT_EQ(kado_test::read_file(userFile("e6.log")), "log template");
    EXPECT_EQ(kado_test::read_file(userFile("e6.voc")), "voc template");
}

// A second client creating an enrollment that a first keeps open for
// update is refused before anything is copied, and the first's changes
// reach the record at its close.  Before, the templates replaced the record
// under the first, the creation answered success and the first's close
// wrote the old record back over the new one.
TEST_F(EnrollmentLifeTest, ACreationBesideAClientKeepingTheRecordIsRefused)
{
    newUser("enrollid.eid", "Enroll:\n\tLanguage = enu\n");
    newUser("enrollid.sta", "Status:\n\tEnrollment = Recording\n");
    const std::string mine = "Enroll:\n\tLanguage = enu\n\tVersion = 05\n";
    tree_.enrollment("u1", "e6", mine);
    const std::vector<std::string> before = userEntries();

    Enrollid first;
    ASSERT_EQ(first.Open("u1", "e6", STANZA_MODE_TEMPFILE | O_RDWR, 1), 0);
    ASSERT_EQ(first.Set_Optimize("u1", "e6", 2), 0);
    Enrollid second;
    // The answer is 62 and not the 130 of a creation that fails on the way, so a caller can tell
    // that the record was in use. The listing and the text of the record are compared while the
    // first client still holds it, since its close will change the text.
    EXPECT_EQ(second.Create("u1", "e6", "enu"), 62);
    EXPECT_EQ(userEntries(), before);
    EXPECT_EQ(kado_test::read_file(userFile("e6.eid")), mine);

    ASSERT_EQ(first.Close(), 0);
    EXPECT_EQ(value(userFile("e6.eid"), "Enroll", "Optimize"), "2");
    EXPECT_EQ(value(userFile("e6.eid"), "Enroll", "Version"), "05");

    // Once the first let it go the second makes it anew.
    ASSERT_EQ(second.Create("u1", "e6", "enu"), 0);
    EXPECT_EQ(value(userFile("e6.eid"), "Enroll", "Optimize"), "<absent>");
    EXPECT_EQ(value(userFile("e6.eid"), "Enroll", "Version"), "01");
    EXPECT_TRUE(exists(userFile("e6.sta")));
}

// A record that cannot be taken for update only because it is a link out
// of the user directory does not stop a creation: the new record takes
// the link's place and what the link led to stays as it was.
TEST_F(EnrollmentLifeTest, ACreationOverARecordLinkedOutOfTheUserDirectoryReplacesTheLink)
{
    newUser("enrollid.eid", "Enroll:\n\tLanguage = enu\n");
    const std::string outside = tree_.file("elsewhere.eid", "Enroll:\n\tOptimize = 1\n");
    ASSERT_EQ(symlink(outside.c_str(), userFile("e6.eid").c_str()), 0);
    Enrollid enrollid;
    ASSERT_EQ(enrollid.Create("u1", "e6", "enu"), 0);
    struct stat status;
    // lstat looks at the entry itself. With stat a link left in place would be followed, and its
    // target, a regular file, would pass the next check.
    ASSERT_EQ(lstat(userFile("e6.eid").c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    // The file behind the link has no Version, which would count as 1 if it were taken into
    // account. The new record still gets 01, so the record being replaced is left out here too.
    EXPECT_EQ(value(userFile("e6.eid"), "Enroll", "Version"), "01");
    EXPECT_EQ(kado_test::read_file(outside), "Enroll:\n\tOptimize = 1\n");
}

TEST_F(EnrollmentLifeTest, CreationRefusesNamesThatClimbAndStartsNoShell)
{
    newUser("enrollid.eid", "Enroll:\n\tLanguage = enu\n");
    // If the name were put between single quotes in a shell command, its first quote would close
    // them and "touch x" would run as a command. The name is legal for a file, so it must simply
    // be copied as it is.
    const std::string odd = "'; touch x; '";
    newUser(odd, "quoted");
    tree_.file("users/x.eid", "decoy");
    Enrollid enrollid;
    // Each id is tried as the enrollment and as the user. The language is valid and has a
    // template, so the refusal can come from the id alone.
    for (const char* id : {"", ".", "..", "../x", "sub/x", "a\\b"}) {
        EXPECT_EQ(enrollid.Create("u1", id, "enu"), 62) << id;
        EXPECT_EQ(enrollid.Create(id, "e1", "enu"), 62) << id;
    }
    EXPECT_EQ(userEntries(), (std::vector<std::string>{"u1.uid"}));
    EXPECT_EQ(kado_test::read_file(tree_.users() + "/x.eid"), "decoy");

    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    // A stray "touch x" would create its file in the current directory, so the creation runs in
    // the test's own directory, where the file can be looked for. The result is kept in a variable
    // and checked after the old directory is restored, so that a failure does not leave later
    // tests elsewhere.
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    int created = enrollid.Create("u1", "e1", "enu");
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(created, 0);
    EXPECT_EQ(kado_test::read_file(userFile(odd)), "quoted");
    EXPECT_FALSE(exists(dir_.file("x")));
    EXPECT_FALSE(exists(userFile("x")));
    EXPECT_FALSE(exists(tree_.readOnly() + "/langs/enu/newuser/x"));
}

TEST_F(EnrollmentLifeTest, RemovalDeletesTheFilesOfItsVersion)
{
    tree_.acousticId("enu", "enu", "Info:\n\tLanguage = enu\n");
    tree_.acousticId("enu", "other", "Info:\n\tLanguage = enu\n");
    tree_.acousticId("enu", "averyverylongid", "Info:\n\tLanguage = enu\n");
    struct Case {
        const char* version;
        std::vector<std::string> left;
    };
    // The files of an acoustic id go by the version in their extension: version 1, given or
    // implied, takes enu8000.a01 and enu8000.b11 but not a02, and version 02 takes a02 alone.
    // enu8000.x has no version and stays. other8000.a01 stays as well, its stanza being at
    // Training where enu8000 is Complete.
    const Case cases[] = {
        {"\tVersion = 1\n", {"enu8000.a02", "enu8000.x", "other8000.a01", "u1.uid"}},
        {"", {"enu8000.a02", "enu8000.x", "other8000.a01", "u1.uid"}},  // 1 when absent
        {"\tVersion = 02\n",
         {"enu8000.a01", "enu8000.b11", "enu8000.x", "other8000.a01", "u1.uid"}},
    };
    for (const Case& c : cases) {
        // All the files are written again for each case, as the removal before deleted some of
        // them. The three that begin with "e1." belong to the enrollment itself and go whatever
        // its version is.
        for (const char* name : {"enu8000.a01", "enu8000.b11", "enu8000.a02", "enu8000.x",
                                 "other8000.a01", "e1.mnr", "e1.nnq", "e1.log"})
            tree_.file(std::string("users/u1/") + name, "data");
        tree_.status("u1", "e1", "Status:\n\tEnrollment = Training\n");
        record(std::string("Enroll:\n\tLanguage = enu\n\tSample_Rate = 8000\n") + c.version +
               "enu8000:\n\tEnrollment = Complete\nother8000:\n\tEnrollment = Training\n");
        Enrollid enrollid;
        ASSERT_EQ(enrollid.Remove("u1", "e1"), 0) << c.version;
        std::vector<std::string> left = c.left;
        left.push_back("e1.sta");  // the training-status file stays
        std::sort(left.begin(), left.end());
        EXPECT_EQ(userEntries(), left) << c.version;
        // Clears what this case left, so that the next one starts with the user record alone and
        // its expected list stays exact.
        for (const std::string& name : userEntries())
            if (name != "u1.uid") std::remove(userFile(name).c_str());
    }
}

// The stanza name and the extension pattern are held in ten bytes: an
// acoustic id whose stanza name takes nine characters is still removed at
// the highest version, one character more is passed over.
TEST_F(EnrollmentLifeTest, RemovalAtTheLimitsOfTheNamesItForms)
{
    // "abcde8000" has nine characters and fills ten bytes with its terminator; "abcdef8000" would
    // need eleven. Both stanzas are Complete and both have a file of version 99, so the length of
    // the name is what decides. abcde8000.a98 shows that the match takes both digits into account.
    tree_.acousticId("enu", "abcde", "Info:\n\tLanguage = enu\n");
    tree_.acousticId("enu", "abcdef", "Info:\n\tLanguage = enu\n");
    for (const char* name : {"abcde8000.a99", "abcde8000.a98", "abcdef8000.a99"})
        tree_.file(std::string("users/u1/") + name, "data");
    record(
        "Enroll:\n\tLanguage = enu\n\tSample_Rate = 8000\n\tVersion = 99\n"
        "abcde8000:\n\tEnrollment = Complete\nabcdef8000:\n\tEnrollment = Complete\n");
    Enrollid enrollid;
    ASSERT_EQ(enrollid.Remove("u1", "e1"), 0);
    EXPECT_EQ(userEntries(),
              (std::vector<std::string>{"abcde8000.a98", "abcdef8000.a99", "u1.uid"}));
}

TEST_F(EnrollmentLifeTest, RemovalRefusals)
{
    tree_.acousticId("enu", "enu", "Info:\n\tLanguage = enu\n");
    tree_.file("users/u1/enu8000.a01", "data");
    tree_.file("users/u1/e1.mnr", "data");
    // Without a language the models to remove cannot be worked out. The removal stops with 106
    // before it deletes anything, so even e1.mnr, which does not depend on the language, is still
    // there. The message names the routine, the record and the user in that order.
    const std::string path =
        record("Enroll:\n\tSample_Rate = 8000\nenu8000:\n\tEnrollment = Complete\n");
    Enrollid enrollid;
    capture();
    EXPECT_EQ(enrollid.Remove("u1", "e1"), 106);
    Captured got = capture();
    ASSERT_EQ(got.numbers(), (std::vector<int>{51}));
    EXPECT_EQ(got.messages[0].args[1].text, "Enrollid::Remove");
    EXPECT_EQ(got.messages[0].args[2].text, path);
    EXPECT_EQ(got.messages[0].args[3].text, "u1");
    EXPECT_EQ(userEntries(),
              (std::vector<std::string>{"e1.eid", "e1.mnr", "enu8000.a01", "u1.uid"}));

    // A language whose models cannot be listed.
    record("Enroll:\n\tLanguage = fra\n");
    EXPECT_EQ(enrollid.Remove("u1", "e1"), 61);
    EXPECT_EQ(enrollid.Remove("u1", "absent"), 62);
    // Joined to the user directory this id would lead back to the very record that exists, so the
    // 62 comes from the form of the id and not from a missing file.
    EXPECT_EQ(enrollid.Remove("u1", "../u1/e1"), 62);
    EXPECT_EQ(capture().numbers(), (std::vector<int>{1, 4, 4}));
    EXPECT_TRUE(exists(path));

    // A file that cannot be deleted stops the removal.
    record("Enroll:\n\tLanguage = enu\n");
    // A directory cannot be unlinked like a file, so the removal fails at e1.nnq with 65. By then
    // e1.mnr has been deleted, but the record is still there. The record has to go after these
    // files: while it remains, the enrollment is still known and the removal can be asked for
    // again.
    kado_test::RecordTree::makeDirectory(userFile("e1.nnq"));
    EXPECT_EQ(enrollid.Remove("u1", "e1"), 65);
    EXPECT_EQ(capture().numbers(), (std::vector<int>{50}));
    EXPECT_FALSE(exists(userFile("e1.mnr")));
    EXPECT_TRUE(exists(path));
}

// A second client removing an enrollment that a first keeps open for
// update is refused before anything is deleted.  Before, the removal
// deleted the acoustic files and the record and answered success, and the
// first's close wrote the record back: an enrollment without its files.
TEST_F(EnrollmentLifeTest, ARemovalBesideAClientKeepingTheRecordIsRefused)
{
    tree_.acousticId("enu", "enu", "Info:\n\tLanguage = enu\n");
    tree_.file("users/u1/enu8000.a01", "data");
    tree_.file("users/u1/e1.mnr", "data");
    const std::string original =
        "Enroll:\n\tLanguage = enu\n\tSample_Rate = 8000\nenu8000:\n\tEnrollment = Complete\n";
    const std::string path = record(original);
    const std::vector<std::string> before = userEntries();

    Enrollid first;
    ASSERT_EQ(first.Open("u1", "e1", STANZA_MODE_TEMPFILE | O_RDWR, 1), 0);
    ASSERT_EQ(first.Set_Optimize("u1", "e1", 2), 0);
    Enrollid second;
    capture();
    EXPECT_EQ(second.Remove("u1", "e1"), 62);
    const std::vector<int> numbers = capture().numbers();
    // The messages of number 4 are counted and the list is not compared as a whole, so messages of
    // other numbers do not matter here.
    EXPECT_EQ(std::count(numbers.begin(), numbers.end(), 4), 2);  // the lock, the removal
    EXPECT_EQ(userEntries(), before);
    EXPECT_EQ(kado_test::read_file(path), original);

    ASSERT_EQ(first.Close(), 0);
    EXPECT_EQ(value(path, "Enroll", "Optimize"), "2");
    // The same call succeeds as soon as the first client has closed, so the refusal leaves nothing
    // behind in the second object that would block it.
    EXPECT_EQ(second.Remove("u1", "e1"), 0);
    EXPECT_EQ(userEntries(), (std::vector<std::string>{"u1.uid"}));
    // Nothing brings it back: a client that keeps a record it no longer
    // finds has nothing to write.
    EXPECT_EQ(first.Open("u1", "e1", STANZA_MODE_TEMPFILE | O_RDWR, 1), 62);
    EXPECT_EQ(first.Close(), 0);
    EXPECT_FALSE(exists(path));
}

TEST_F(EnrollmentLifeTest, ListingWithoutTraining)
{
    tree_.enrollment("u1", "done",
                     "Enroll:\n\tLanguage = enu\n\tDescription = Office\n"
                     "\tScript = greet\n\tAlphabet = abc\n\tSample_Rate = 8000\n"
                     "Status:\n\tEnrollment = Complete\n\tPercent = 40\n");
    // A training-status file that would be refused if it were read.
    kado_test::RecordTree::makeDirectory(tree_.trainingStatus("u1", "done"));
    tree_.enrollment("u1", "rec",
                     "Enroll:\n\tLanguage = deu\nStatus:\n\tEnrollment = Recording\n"
                     "\tPercent = 40\n");
    tree_.enrollment("u1", "odd", "Status:\n\tEnrollment = complete\n");
    tree_.enrollment("u1", "none", "Info:\n\tsamplingrate = 22050\n");
    tree_.enrollment("u1", "hid", "Enroll:\n\tDisplay = False\nStatus:\n\tEnrollment = Complete\n");
    Enrollid enrollid;
    Listing listing;
    capture();
    ASSERT_EQ(listing.run(enrollid, "", ""), 0);
    // Complete is listed as 109 with 100 percent whatever the record says, and Recording as 106
    // with 0, so the stored 40 appears in neither row. An unknown or missing status gives 110.
    // Empty texts are shown as "?", the rate follows the rules of the SamplingRate test, and "hid"
    // is missing because its Display is False.
    EXPECT_EQ(listing.rows(), (std::vector<std::string>{
                                  "done 8000 enu Office greet abc 109 100",
                                  "none 22050 ? ? ? ? 110 0",
                                  "odd 11 ? ? ? ? 110 0",
                                  "rec 11 deu ? ? ? 106 0",
                              }));
    EXPECT_TRUE(capture().messages.empty());
    EXPECT_TRUE(pauses.empty());

    // The second and third arguments narrow the listing to one language or one enrollment; an
    // empty string or null sets no limit. An enrollment that does not exist gives an empty list
    // and 0, not an error.
    ASSERT_EQ(listing.run(enrollid, "", "deu"), 0);
    EXPECT_EQ(listing.rows(), (std::vector<std::string>{"rec 11 deu ? ? ? 106 0"}));
    ASSERT_EQ(listing.run(enrollid, "odd", nullptr), 0);
    EXPECT_EQ(listing.rows(), (std::vector<std::string>{"odd 11 ? ? ? ? 110 0"}));
    ASSERT_EQ(listing.run(enrollid, "gone", ""), 0);
    EXPECT_TRUE(listing.rows().empty());

    // Lists without storage cannot grow.
    Listing bare;
    ShortLst none;
    EXPECT_EQ(enrollid.List("u1", "", "", bare.ids, bare.languages, bare.descriptions, bare.scripts,
                            bare.alphabets, bare.statuses, bare.percentages, none),
              61);
    EXPECT_EQ(capture().numbers(), (std::vector<int>{1}));
    EXPECT_EQ(listing.run(enrollid, "", ""), 0);  // a user without a directory: 0
    EXPECT_EQ(
        enrollid.List("../u1", "", "", bare.ids, bare.languages, bare.descriptions, bare.scripts,
                      bare.alphabets, bare.statuses, bare.percentages, bare.rates),
        0);
    EXPECT_EQ(bare.ids.Size(), 0);
}

TEST_F(EnrollmentLifeTest, ListingMergesTheResultOfTraining)
{
    const std::string record = tree_.enrollment(
        "u1", "e1",
        "Enroll:\n\tLanguage = enu\nStatus:\n\tEnrollment = Training\n\tPercent = 10\n"
        "enu8000:\n\tEnrollment = Training\n\tOld = kept\n");
    // The values under ChangeEID name the stanzas to take over, while the tags a, b and c do not
    // matter. enu8000 is merged tag by tag, so Old survives beside the new Processed. Trained is
    // added whole, Missing has no stanza and is passed over, and Unnamed is not on the list and
    // stays out.
    const std::string status =
        tree_.status("u1", "e1",
                     "Status:\n\tEnrollment = Complete\n\tPercent = 95\n"
                     "ChangeEID:\n\ta = enu8000\n\tb = Trained\n\tc = Missing\n"
                     "enu8000:\n\tEnrollment = Complete\n\tProcessed = 12\n"
                     "Trained:\n\tWhen = today\n\tBy = trainer\n"
                     "Unnamed:\n\tNot = copied\n");
    Enrollid enrollid;
    Listing listing;
    ASSERT_EQ(listing.run(enrollid, "e1", ""), 0);
    // The row shows the 95 percent of the status file, but the record itself gets "0.0". The next
    // listing finds the enrollment Complete and reports 100.
    EXPECT_EQ(listing.rows(), (std::vector<std::string>{"e1 11 enu ? ? ? 109 95"}));
    EXPECT_FALSE(exists(status));
    EXPECT_EQ(value(record, "Status", "Enrollment"), "Complete");
    EXPECT_EQ(value(record, "Status", "Percent"), "0.0");
    EXPECT_EQ(value(record, "enu8000", "Enrollment"), "Complete");
    EXPECT_EQ(value(record, "enu8000", "Processed"), "12");
    EXPECT_EQ(value(record, "enu8000", "Old"), "kept");
    EXPECT_EQ(value(record, "Trained", "When"), "today");
    EXPECT_EQ(value(record, "Trained", "By"), "trainer");
    EXPECT_EQ(value(record, "Unnamed", "Not"), "<absent>");
    // Now complete: the next listing reads the record alone.
    ASSERT_EQ(listing.run(enrollid, "", ""), 0);
    EXPECT_EQ(listing.rows(), (std::vector<std::string>{"e1 11 enu ? ? ? 109 100"}));
}

// A merge the disk refuses leaves the record as it was and keeps the
// training-status file, so that a later listing merges it again.
TEST_F(EnrollmentLifeTest, ListingKeepsTheTrainingResultWhenTheMergeIsRefused)
{
    const std::string before =
        "Enroll:\n\tLanguage = enu\nStatus:\n\tEnrollment = Training\n\tPercent = 10\n";
    const std::string record = tree_.enrollment("u1", "e1", before);
    const std::string status =
        tree_.status("u1", "e1",
                     "Status:\n\tEnrollment = Complete\n\tPercent = 95\nChangeEID:\n\ta = Trained\n"
                     "Trained:\n\tBlob = " +
                         std::string(2000, 'x') + "\n");
    Enrollid enrollid;
    {
        // The limit leaves 100 bytes beyond the present record, and the Blob to be merged has
        // 2000, so writing the merged record has to fail. The listing itself still answers 0, so
        // the caller does not learn of the refusal from its result.
        kado_test::FileSizeLimit limit(before.size() + 100);
        ASSERT_TRUE(limit.set());
        Listing listing;
        ASSERT_EQ(listing.run(enrollid, "e1", ""), 0);
    }
    EXPECT_TRUE(exists(status));
    EXPECT_EQ(kado_test::read_file(record), before);
    // Run after the limit is lifted. The same row and the full Blob show that nothing of the
    // training result was lost in the first try, and now the status file goes.
    Listing again;
    ASSERT_EQ(again.run(enrollid, "e1", ""), 0);
    EXPECT_EQ(again.rows(), (std::vector<std::string>{"e1 11 enu ? ? ? 109 95"}));
    EXPECT_FALSE(exists(status));
    EXPECT_EQ(value(record, "Trained", "Blob"), std::string(2000, 'x'));
}

TEST_F(EnrollmentLifeTest, ListingWhileTrainingRunsOrFailed)
{
    struct Case {
        const char* status;  // the training-status file; null: none
        int training;        // a training process runs
        std::string row;
        const char* enrollment;  // [Status] Enrollment afterwards
        const char* percent;
    };
    // Running gives 107 with the live percentage and leaves the record alone. Failed gives 108 and
    // is written to the record, with the record's own 10 percent if the file has none. Failed
    // while a training process is active is not taken as final: 110, record unchanged. Without a
    // status file the answer is 110 with the record's percentage.
    const Case cases[] = {
        {"Status:\n\tEnrollment = Running\n\tPercent = 30\n", 0, "e1 11 ? ? ? ? 107 30", "Training",
         "10"},
        {"Status:\n\tEnrollment = Failed\n\tPercent = 30\n", 0, "e1 11 ? ? ? ? 108 30", "Failed",
         "30"},
        {"Status:\n\tEnrollment = Failed\n", 0, "e1 11 ? ? ? ? 108 10", "Failed", "10"},
        {"Status:\n\tEnrollment = Failed\n\tPercent = 30\n", 1, "e1 11 ? ? ? ? 110 30", "Training",
         "10"},
        {nullptr, 0, "e1 11 ? ? ? ? 110 10", "Training", "10"},
    };
    for (const Case& c : cases) {
        const std::string record =
            tree_.enrollment("u1", "e1", "Status:\n\tEnrollment = Training\n\tPercent = 10\n");
        // The status file of a failed training is kept, unlike that of a completed one, so the
        // file of the case before has to be removed here.
        std::remove(tree_.trainingStatus("u1", "e1").c_str());
        if (c.status) tree_.status("u1", "e1", c.status);
        training(c.training);
        pauses.clear();
        capture();
        Enrollid enrollid;
        Listing listing;
        ASSERT_EQ(listing.run(enrollid, "", ""), 0);
        EXPECT_EQ(listing.rows(), (std::vector<std::string>{c.row})) << c.row;
        EXPECT_EQ(value(record, "Status", "Enrollment"), c.enrollment) << c.row;
        EXPECT_EQ(value(record, "Status", "Percent"), c.percent) << c.row;
        EXPECT_EQ(exists(tree_.trainingStatus("u1", "e1")), c.status != nullptr);
        if (!c.status) {
            // The missing status file is asked for three times, hence the two pauses, and is
            // reported once.
            EXPECT_EQ(capture().numbers(), (std::vector<int>{4}));
            EXPECT_EQ(pauses.size(), 2u);
        }
    }
}

TEST_F(EnrollmentLifeTest, ScriptStatusWrittenAndReadBack)
{
    const std::string path = record("Enroll:\n\tLanguage = enu\n");
    Enrollid enrollid;
    // The name is turned to lower case and gets the prefix "script.", so "Greeting" is stored
    // under script.greeting and is found again as "GREETING". The numbers are status, processed,
    // percent, recorded and iterations. The -1 for the last means that no tag is written, and the
    // query gives -1 back for it.
    ASSERT_EQ(enrollid.Set_Script_Status("u1", "e1", "Greeting", 4, 12, 80, 30, -1), 0);
    EXPECT_EQ(value(path, "script.greeting", "Enrollment"), "Complete");
    EXPECT_EQ(value(path, "script.greeting", "Processed"), "12");
    EXPECT_EQ(value(path, "script.greeting", "Percent"), "80");
    EXPECT_EQ(value(path, "script.greeting", "Recorded"), "30");
    EXPECT_EQ(value(path, "script.greeting", "Iterations"), "<absent>");

    int status = 0, processed = 0, percent = 0, recorded = 0, iterations = 0;
    ASSERT_EQ(enrollid.Query_Script_Status("u1", "e1", "GREETING", status, processed, percent,
                                           &recorded, &iterations),
              0);
    EXPECT_EQ(std::vector<int>({status, processed, percent, recorded, iterations}),
              std::vector<int>({4, 12, 80, 30, -1}));
    // Set back to 0 so that the values below must come from the second query. The last two results
    // are optional, and null is accepted for them.
    status = processed = percent = 0;
    ASSERT_EQ(enrollid.Query_Script_Status("u1", "e1", "Greeting", status, processed, percent,
                                           nullptr, nullptr),
              0);
    EXPECT_EQ(std::vector<int>({status, processed, percent}), std::vector<int>({4, 12, 80}));

    // Refusals write nothing.
    const std::string before = kado_test::read_file(path);
    EXPECT_EQ(enrollid.Set_Script_Status("u1", "e1", "Greeting", 5, 1, 1, 1, 1), -1);
    EXPECT_EQ(enrollid.Set_Script_Status("u1", "e1", "Greeting", 0, 1, 1, 1, 1), -1);
    // The line break would end the stanza name and let the rest start a stanza of its own, so the
    // name is refused and not cut as the signal-to-noise text is.
    EXPECT_EQ(enrollid.Set_Script_Status("u1", "e1", "a\nInjected:", 1, 1, 1, 1, 1), -1);
    EXPECT_EQ(enrollid.Set_Script_Status("u1", "e1", "", 1, 1, 1, 1, 1), -1);
    EXPECT_EQ(enrollid.Set_Script_Status("u1", "../e1", "Greeting", 1, 1, 1, 1, 1), 62);
    EXPECT_EQ(kado_test::read_file(path), before);

    struct Case {
        const char* stanza;
        int result;
    };
    record(
        "script.a:\n\tProcessed = 1\n\tPercent = 2\n"
        "script.b:\n\tEnrollment = Recording\n\tPercent = 2\n"
        "script.c:\n\tEnrollment = Done\n\tProcessed = 1\n\tPercent = 2\n"
        "script.d:\n\tEnrollment = Recording\n\tProcessed = 1\n\tPercent = 2\n");
    // Enrollment and Processed are both needed: a lacks the first and b the second. c has a word
    // that is no status, and e has no stanza at all. They share the answer -1, while a missing
    // record gives 62.
    const Case cases[] = {{"a", -1}, {"b", -1}, {"c", -1}, {"d", 0}, {"e", -1}};
    for (const Case& c : cases)
        EXPECT_EQ(enrollid.Query_Script_Status("u1", "e1", c.stanza, status, processed, percent,
                                               nullptr, nullptr),
                  c.result)
            << c.stanza;
    EXPECT_EQ(enrollid.Query_Script_Status("u1", "gone", "d", status, processed, percent, nullptr,
                                           nullptr),
              62);
}

TEST_F(EnrollmentLifeTest, ScriptStatusInTraining)
{
    const std::string path = record(
        "script.greet:\n\tEnrollment = Training\n\tProcessed = 1\n\tPercent = 2\n"
        "\tRecorded = 7\n\tIterations = 3\n"
        "script.other:\n\tEnrollment = Training\n");
    tree_.status("u1", "e1",
                 "script.greet:\n\tEnrollment = Failed\n\tProcessed = 9\n\tPercent = 55\n"
                 "script.other:\n\tEnrollment = Training\n");
    Enrollid enrollid;
    int status = 0, processed = 0, percent = 0, recorded = 0, iterations = 0;
    ASSERT_EQ(enrollid.Query_Script_Status("u1", "e1", "Greet", status, processed, percent,
                                           &recorded, &iterations),
              0);
    // While the record says Training, the status file is consulted as well. Status 3, processed 9
    // and percent 55 come from there, while recorded 7 and iterations 3 come from the record. The
    // finished result is also written to the record, so the query changes the file.
    EXPECT_EQ(std::vector<int>({status, processed, percent, recorded, iterations}),
              std::vector<int>({3, 9, 55, 7, 3}));
    EXPECT_EQ(value(path, "script.greet", "Enrollment"), "Failed");
    EXPECT_EQ(value(path, "script.greet", "Processed"), "9");
    EXPECT_EQ(value(path, "script.greet", "Percent"), "55");

    ASSERT_EQ(enrollid.Query_Script_Status("u1", "e1", "other", status, processed, percent,
                                           &recorded, &iterations),
              0);
    // Both files say Training, so the answer is 2, and the tags that neither file has are 0, or -1
    // for the iterations. As nothing has finished, the record is not written and gets no Percent.
    EXPECT_EQ(std::vector<int>({status, processed, percent, recorded, iterations}),
              std::vector<int>({2, 0, 0, 0, -1}));
    EXPECT_EQ(value(path, "script.other", "Percent"), "<absent>");

    std::remove(tree_.trainingStatus("u1", "e1").c_str());
    capture();
    // The record still says Training, so the status file is needed, and its absence makes the
    // query fail with -1 and one message instead of falling back on the record.
    EXPECT_EQ(enrollid.Query_Script_Status("u1", "e1", "other", status, processed, percent, nullptr,
                                           nullptr),
              -1);
    EXPECT_EQ(capture().numbers(), (std::vector<int>{4}));
}

TEST_F(EnrollmentLifeTest, ConversionStripsThePerScriptRecords)
{
    // The two scripts differ in their version, 1 and 0, and the second is the one whose records
    // stay. The file is named Greet while the record uses "greet", so the names are matched in
    // lower case.
    tree_.file("ro/langs/enu/scripts/Greet.scr", "script:\n\tversion = 1\n");
    tree_.file("ro/langs/enu/scripts/hidden.scr", "script:\n\tversion = 0\n");
    const std::string path = record(
        "Enroll:\n\tLanguage = enu\n"
        "Info:\n\tVersion = 9\n\trecorded.greet = 1\n\ttrained.greet = 1\n"
        "\trecorded.hidden = 1\n\tkept = yes\n"
        "script.greet:\n\tEnrollment = Complete\n"
        "script.hidden:\n\tEnrollment = Complete\n"
        "Old:\n\tGone = 1\n"
        "Status:\n\tEnrollment = Training\n");
    Enrollid enrollid;
    // The last argument names one more stanza to drop, here Old. The conversion also rewrites what
    // it keeps: Info gets version 10.0 and a quicktrainingcompletions of 0, and the status goes
    // from Training to Complete.
    ASSERT_EQ(enrollid.Convert_to_SIP("u1", "e1", "Old"), 0);
    EXPECT_EQ(value(path, "Old", "Gone"), "<absent>");
    EXPECT_EQ(value(path, "script.greet", "Enrollment"), "<absent>");
    EXPECT_EQ(value(path, "Info", "recorded.greet"), "<absent>");
    EXPECT_EQ(value(path, "Info", "trained.greet"), "<absent>");
    // Only the scripts the listing shows are stripped.
    EXPECT_EQ(value(path, "script.hidden", "Enrollment"), "Complete");
    EXPECT_EQ(value(path, "Info", "recorded.hidden"), "1");
    EXPECT_EQ(value(path, "Info", "kept"), "yes");
    EXPECT_EQ(value(path, "Info", "Version"), "10.0");
    EXPECT_EQ(value(path, "Info", "quicktrainingcompletions"), "0");
    EXPECT_EQ(value(path, "Status", "Enrollment"), "Complete");

    // Without a language; a named stanza that is absent changes nothing
    // by itself.
    record("Old:\n\tGone = 1\n");
    EXPECT_EQ(enrollid.Convert_to_SIP("u1", "e1", "Absent"), -1);
    EXPECT_EQ(enrollid.Convert_to_SIP("u1", "e1", "Enroll"), -1);
    EXPECT_EQ(enrollid.Convert_to_SIP("u1", "gone", "Old"), 62);
    EXPECT_EQ(enrollid.Convert_to_SIP("u1", "../u1/e1", "Old"), 62);
}

}  // namespace
