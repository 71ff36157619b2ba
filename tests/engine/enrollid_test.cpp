// Enrollment records: the query and set family with its presets and
// failure codes, the two opening rules (retries through the pause seam, the
// kept record between Open and Close), the trained answer of the info
// query, and ids that would leave the user directory.
#include "enrollid.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "record_fixture.h"
#include "session.h"
#include "stanza.h"
#include "wsi.h"

namespace {

// The waits asked for between open attempts, in microseconds, one entry per wait. It sits at file
// level because the pause hook is a plain function pointer and can't carry a fixture with it.
std::vector<unsigned int> pauses;

void countPause(unsigned int microseconds) { pauses.push_back(microseconds); }

// Swaps the wait between open attempts for a recorder, so a retry costs no real time and the
// attempts can be counted: three attempts leave two entries in pauses, and a first-time success
// leaves none.
class EnrollidTest : public RecordTest {
protected:
    void SetUp() override
    {
        RecordTest::SetUp();
        pauses.clear();
        // The hook is process-wide, so the old pointer is kept here and put back in TearDown, also
        // after a test that installs a recorder of its own.
        savedPause_ = enrollRetryPause;
        enrollRetryPause = countPause;
        tree_.user("u1", "User:\n\tName = Ann\n");
    }
    void TearDown() override
    {
        enrollRetryPause = savedPause_;
        // The trained query's test sets this to 2 and then 1. Putting it back to 0 keeps later
        // tests from seeing an initialised recognizer.
        wsi_status.init_state = 0;
        RecordTest::TearDown();
    }

    // Writes the enrollment record e1 of u1.
    std::string record(const std::string& text) { return tree_.enrollment("u1", "e1", text); }

    void (*savedPause_)(unsigned int) = nullptr;
};

// The rate query takes the record's path, not a user and enrollment id, and answers 0 in each row
// here. Enroll's Sample_Rate wins over Info's samplingrate; with neither tag the rate is 11. Text
// that isn't a number, or a number above 32767 such as 40000, gives 0, while leading digits are
// taken and the rest dropped: "16000 Hz" gives 16000.
TEST_F(EnrollidTest, SamplingRate)
{
    struct Case {
        const char* text;
        int16_t rate;
    };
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
        // No row expects -1, so a query that left its output untouched would fail the comparison.
        int16_t rate = -1;
        EXPECT_EQ(enrollid.Query_SamplingRate(path.c_str(), rate), 0) << c.text;
        EXPECT_EQ(rate, c.rate) << c.text;
    }
    // Each record was there at the first attempt, so nothing waited.
    EXPECT_TRUE(pauses.empty());
}

TEST_F(EnrollidTest, TextQueries)
{
    record(
        "Enroll:\n\tLanguage = enu\n\tDescription = Office\n\tScript = greet\n"
        "\tAlphabet = abc\n\tSignal_Noise = 12 34\n");
    // This record opens but lacks the tags asked for. That case answers -1 and is distinct from
    // 62, the answer when the record can't be opened.
    tree_.enrollment("u1", "bare", "Enroll:\n\tVersion = 01\n");
    using Query = int (Enrollid::*)(const char*, const char*, char*&);
    // The five queries share one signature, so a member pointer per row lets one loop check them
    // all.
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
        // The same pointer is passed again on purpose: it still holds the first answer, so the
        // empty string proves that a failed query replaces it.
        EXPECT_EQ((enrollid.*c.query)("u1", "bare", out), -1) << c.value;
        EXPECT_STREQ(out, "");
    }
}

// A number query that finds no tag answers -1 and still writes its preset: 3 for Optimize, 0 for
// Percent, Processed and Cluster, -1 for the timeouts and 5 for the rejection thresholds. Callers
// may therefore use the value without looking at the result.
TEST_F(EnrollidTest, NumberQueriesAndTheirPresets)
{
    record(
        "Enroll:\n\tOptimize = 7\n\tUnambigCmd-Timeout = 350\n\tCommand-Timeout = 360\n"
        "\tText-Timeout = 390\n\tRejection_Threshold = 11\n\tBackground_Noise_Rejection = 50\n"
        "Status:\n\tPercent = 42\nscript.greet:\n\tProcessed = 3\n\tCluster = -2\n");
    tree_.enrollment("u1", "bare", "Enroll:\n\tVersion = 01\n");
    Enrollid enrollid;
    // Runs one query on the full record and once more on the bare one, and returns result, value,
    // bare result and bare value in that order. Both values start at -99, which no case expects,
    // so a preset that isn't written shows up.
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
    // The stored timeouts are ten times their item number, so a mix-up of tags is visible: item 35
    // reads UnambigCmd-Timeout (350), 36 reads Command-Timeout (360) and 39 reads Text-Timeout
    // (390).
    for (int16_t item : {35, 36, 39})
        EXPECT_EQ(run([&](const char* e, int& v) {
                      return enrollid.Query_Command_Timeout("u1", e, item, v);
                  }),
                  (V{0, item * 10, -1, -1}));
    // Here the stored value equals the item: 11 reads Rejection_Threshold and 50 reads
    // Background_Noise_Rejection.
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
    // Item 37 on a record that doesn't exist logs nothing and never waits, which shows that the
    // item is checked before any attempt to open. The preset is written all the same.
    EXPECT_EQ(enrollid.Query_Command_Timeout("u1", "gone", 37, out), -1);
    EXPECT_EQ(out, -1);
    EXPECT_EQ(enrollid.Set_Command_Timeout("u1", "e1", 37, 1), -1);
    EXPECT_EQ(enrollid.Set_Rejection_Threshold("u1", "e1", 12, 1), -1);
    EXPECT_TRUE(capture().messages.empty());
    EXPECT_TRUE(pauses.empty());
}

// The state words map to numbers: Recording 1, Training 2, Failed 3, Complete 4. The match is
// case-sensitive, so "complete" gives status -1, while a stanza without the tag, or no such
// stanza, gives 110; the result is -1 in both cases.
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
    // When the record can't be opened the status is left as the caller had it, unlike the number
    // queries, which write a preset.
    EXPECT_EQ(enrollid.Query_Status("u1", "gone", status, "Status"), 62);
    EXPECT_EQ(status, -7);

    // Room for three characters and the terminator, so the stored "123456" has to come back as
    // "123".
    char version[4] = "xyz";
    EXPECT_EQ(enrollid.Query_Version("u1", "e1", version, sizeof(version), "Status"), 0);
    EXPECT_STREQ(version, "03");
    // A stanza without a version answers -2, not -1, and the buffer gets the preset "1".
    EXPECT_EQ(enrollid.Query_Version("u1", "e1", version, sizeof(version), "script.b"), -2);
    EXPECT_STREQ(version, "1");
    EXPECT_EQ(enrollid.Query_Version("u1", "e1", version, sizeof(version), "script.a"), 0);
    EXPECT_STREQ(version, "123");  // cut to the caller's buffer
    // The buffer holds "123" from the call before, so reading "1" afterwards shows that the preset
    // is written on a failed open too.
    EXPECT_EQ(enrollid.Query_Version("u1", "gone", version, sizeof(version), "Status"), 62);
    EXPECT_STREQ(version, "1");
}

// Without an Open beforehand, each set carries its change through to the file by itself. The
// results are read back through a separate Stanza, so a value that lived only inside the Enrollid
// object would not pass.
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
    // The record has no a1611 stanza yet; the set creates it.
    EXPECT_EQ(enrollid.Set_Processed("u1", "e1", "a1611", 2), 0);
    EXPECT_EQ(enrollid.Set_Status("u1", "e1", 3, "script.x"), 0);
    // Only 1 to 4 have a state word. 5 and 0 lie just outside on either side and are refused.
    EXPECT_EQ(enrollid.Set_Status("u1", "e1", 5, "script.y"), -1);
    EXPECT_EQ(enrollid.Set_Status("u1", "e1", 0, "script.y"), -1);
    EXPECT_EQ(enrollid.Set_Script("u1", "e1", "greet"), 0);
    EXPECT_EQ(enrollid.Set_Language("u1", "e1", "fra"), 0);
    EXPECT_EQ(enrollid.Set_Description("u1", "e1", "Car"), 0);
    EXPECT_EQ(enrollid.Set_Alphabet("u1", "e1", "xyz"), 0);
    EXPECT_EQ(enrollid.Set_Info("u1", "e1", "sm_user_trained", "TRUE"), 0);

    Stanza file;
    ASSERT_EQ(file.open(path.c_str(), 0), 0);
    // The caller passed a length of 200, but no more than 79 characters are stored.
    EXPECT_EQ(std::string(file.Get("Enroll", "Signal_Noise")), noise.substr(0, 79));
    EXPECT_STREQ(file.Get("Enroll", "Sample_Rate"), "16000");
    EXPECT_STREQ(file.Get("Enroll", "Optimize"), "-4");
    EXPECT_STREQ(file.Get("Enroll", "Command-Timeout"), "1500");
    EXPECT_STREQ(file.Get("Enroll", "Background_Noise_Rejection"), "9");
    EXPECT_STREQ(file.Get("a1611", "Processed"), "2");
    EXPECT_STREQ(file.Get("script.x", "Enrollment"), "Failed");
    // Num_Tags answers -1 for an absent stanza, so the two refused states did not leave an empty
    // script.y behind.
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
    // The length is an upper limit: 5 cuts "abcdefgh" to "abcde", and 40 stops at the end of
    // "short" without reading past it. A negative length or null text stores an empty value.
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
    // The pause falls between attempts, not after the last one, so three attempts make two waits.
    EXPECT_EQ(pauses, (std::vector<unsigned int>{1000000, 1000000}));
    Captured got = capture();
    EXPECT_TRUE(got.has_line("Failed to open stanza file " + tree_.enrollmentRecord("u1", "gone") +
                             " after 3 attempts."));
    ASSERT_EQ(got.numbers(), std::vector<int>{4});
    // Argument 1 of message 4 names the method whose open failed.
    EXPECT_EQ(got.messages[0].args[1].text, "Enrollid::Query_Language");

    // Rule S: one attempt.
    pauses.clear();
    EXPECT_EQ(enrollid.Query_SignalNoise("u1", "gone", text), 62);
    int value = 0;
    // On a missing record the number queries answer -1 with their preset, where the text queries
    // and the sets answer 62. A caller of a number query can't tell a missing record from a
    // missing tag.
    EXPECT_EQ(enrollid.Query_Optimize("u1", "gone", value), -1);
    EXPECT_EQ(value, 3);
    EXPECT_EQ(enrollid.Query_Command_Timeout("u1", "gone", 35, value), -1);
    EXPECT_EQ(enrollid.Set_Optimize("u1", "gone", 1), 62);
    EXPECT_EQ(enrollid.Set_Info("u1", "gone", "a", "b"), 62);
    EXPECT_EQ(enrollid.Displayable("u1", "gone"), 0);
    EXPECT_TRUE(pauses.empty());
    EXPECT_EQ(enrollid.Exists("u1", "gone"), 0);
    // The last argument of Open is the number of attempts. Two attempts make one wait, and since
    // the list was empty before, the Exists call above added none.
    EXPECT_EQ(enrollid.Open("u1", "gone", 0, 2), 62);
    EXPECT_EQ(pauses.size(), 1u);
}

// The pause itself writes the record, so the first attempt fails and the second finds the file,
// with no thread or real delay needed.
TEST_F(EnrollidTest, RetriesSeeARecordThatAppears)
{
    // Static because the lambda must convert to a plain function pointer and so can't capture. The
    // value is assigned on a line of its own because a static initialiser would run only once, and
    // a repeated test would keep the old path.
    static std::string late;
    late = tree_.enrollmentRecord("u1", "late");
    enrollRetryPause = [](unsigned int us) {
        pauses.push_back(us);
        kado_test::write_file(late, "Enroll:\n\tLanguage = enu\n");
    };
    Enrollid enrollid;
    char* text = nullptr;
    EXPECT_EQ(enrollid.Query_Language("u1", "late", text), 0);
    EXPECT_STREQ(text, "enu");
    // One wait, not two: the retries end at the first attempt that succeeds.
    EXPECT_EQ(pauses.size(), 1u);
}

// After an Open in temp-file mode, sets gather in the kept record and the file stays as it was.
// The changes reach it at Close, at a rule-R query, which reopens the record, or in the
// destructor.
TEST_F(EnrollidTest, AKeptRecordIsWrittenAtClose)
{
    const std::string original = "Enroll:\n\tLanguage = enu\n";
    const std::string path = record(original);
    {
        Enrollid enrollid;
        ASSERT_EQ(enrollid.Open("u1", "e1", STANZA_MODE_TEMPFILE | O_RDWR, 1), 0);
        EXPECT_EQ(enrollid.Set_Optimize("u1", "e1", 2), 0);
        EXPECT_EQ(enrollid.Set_Description("u1", "e1", "Kept"), 0);
        EXPECT_EQ(kado_test::read_file(path), original);
        // A query under rule S reads the kept record with its changes.
        char* text = nullptr;
        // -1 and not 62: the kept record is open and merely lacks the tag.
        EXPECT_EQ(enrollid.Query_SignalNoise("u1", "e1", text), -1);
        int value = 0;
        EXPECT_EQ(enrollid.Query_Optimize("u1", "e1", value), 0);
        EXPECT_EQ(value, 2);
        // Checked again after the queries, since a rule-S query must not write the pending changes
        // out.
        EXPECT_EQ(kado_test::read_file(path), original);
        EXPECT_EQ(enrollid.Close(), 0);
        Stanza file;
        ASSERT_EQ(file.open(path.c_str(), 0), 0);
        EXPECT_STREQ(file.Get("Enroll", "Optimize"), "2");
        EXPECT_STREQ(file.Get("Enroll", "Description"), "Kept");
    }

    // A rule-R query writes the kept changes, reopens the record as it was
    // kept, and later sets still reach the file; the destructor writes them.
    {
        // The inner block matters: its end runs the destructor, the only thing here that writes
        // the Alphabet set after the reopening.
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
    // Mode 0 keeps the record for reading only.
    ASSERT_EQ(enrollid.Open("u1", "e1", 0, 1), 0);
    // A change that can't be written answers 63 from Set_Optimize but -1 from Set_Info; the next
    // test sees the same pair for a write that fails.
    EXPECT_EQ(enrollid.Set_Optimize("u1", "e1", 9), 63);
    EXPECT_EQ(enrollid.Set_Info("u1", "e1", "a", "b"), -1);
    EXPECT_EQ(enrollid.Close(), 0);
    EXPECT_EQ(kado_test::read_file(path), before);
}

TEST_F(EnrollidTest, AFailedWriteLeavesTheRecordWhole)
{
    const std::string path = record("Enroll:\n\tLanguage = enu\n");
    // A directory that holds the record's name plus a tilde makes the write fail while the record
    // itself still opens. The answers are therefore 63 and -1, not the 62 of a failed open, and
    // the old text must survive whole.
    kado_test::RecordTree::makeDirectory(path + "~");
    Enrollid enrollid;
    EXPECT_EQ(enrollid.Set_Optimize("u1", "e1", 1), 63);
    EXPECT_EQ(enrollid.Set_Info("u1", "e1", "a", "b"), -1);
    EXPECT_EQ(kado_test::read_file(path), "Enroll:\n\tLanguage = enu\n");
}

// The answer comes from the Processed count of a stanza named by the task's Acoustic-ID followed
// by the enrollment's rate. With a16 and the preset rate 11 that is a1611; with Sample_Rate 8000
// it is a168000, so the third row is FALSE although a1611 has a count of 2. The task is the user's
// default one, looked up under the enrollment's language.
TEST_F(EnrollidTest, TrainedForTheAcousticIdOfTheTask)
{
    tree_.language("enu", "Info:\n\tDescription = US English\n");
    tree_.task("enu", "cmd", "Info:\n\tLanguage = enu\nFiles:\n\tAcoustic-ID = a16\n");
    tree_.task("enu", "dict", "Info:\n\tLanguage = enu\nFiles:\n\tAcoustic-ID = a8\n");
    // Replaces the record from SetUp, which names no default task.
    tree_.user("u1", "User:\n\tName = Ann\nDefaults:\n\tDefault_Taskid = cmd\n");
    tree_.user("u2", "User:\n\tName = Bob\n");
    tree_.enrollment("u2", "e1", "Enroll:\n\tLanguage = enu\n");
    struct Case {
        const char* text;
        const char* answer;
    };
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
        // FALSE is an answer and not a failure, so the result is 0 in each row, even where the
        // language or the task is missing.
        EXPECT_EQ(enrollid.Query_Info("u1", "e1", "sm_user_trained", out), 0) << c.text;
        EXPECT_STREQ(out, c.answer) << c.text;
    }

    // While a recognizer is initialised, the session's task counts.
    record("Enroll:\n\tLanguage = enu\na1611:\n\tProcessed = 2\na811:\n\tProcessed = 0\n");
    // The session's task dict has Acoustic-ID a8, which leads to a811 with a count of 0, while the
    // user's default task cmd leads to a1611 with a count of 2. The two sources give opposite
    // answers, so the text shows which task was used.
    Session session;
    session.Define_Session(0, "enu", "u1", "e1", "dict", nullptr, nullptr, "/u", "/t", "/s",
                           nullptr);
    sessionState = &session;
    wsi_status.init_state = 2;
    char* out = nullptr;
    EXPECT_EQ(enrollid.Query_Info("u1", "e1", "sm_user_trained", out), 0);
    EXPECT_STREQ(out, "FALSE");
    // State 1 falls back to the user's default task even though sessionState still points to the
    // session.
    wsi_status.init_state = 1;
    EXPECT_EQ(enrollid.Query_Info("u1", "e1", "sm_user_trained", out), 0);
    EXPECT_STREQ(out, "TRUE");
    // The session is a local of this test, so the global pointer must be cleared before it goes
    // out of scope.
    sessionState = nullptr;

    // Without a default task, and without a record.
    EXPECT_EQ(enrollid.Query_Info("u2", "e1", "sm_user_trained", out), -1);
    pauses.clear();
    // For this item a missing record answers -1, where an ordinary Info tag answers 62 below. The
    // open is still tried three times, hence the two waits.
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
    const std::string path = record(
        "Enroll:\n\tDisplay = False\nscript.a:\n\tAliasName = " + std::string(40, 'a') + "\n");
    tree_.enrollment("u1", "shown", "Enroll:\n\tDisplay = false\n");
    Enrollid enrollid;
    EXPECT_EQ(enrollid.Displayable("u1", "e1"), 0);
    // Only the exact word "False" hides an enrollment; "false" in lower case leaves it displayed.
    EXPECT_EQ(enrollid.Displayable("u1", "shown"), 1);
    char* out = nullptr;
    EXPECT_EQ(enrollid.Query_AliasName(path.c_str(), "script.a", out), 0);
    // The stored alias has 40 characters and comes back cut to 21.
    EXPECT_EQ(std::string(out), std::string(21, 'a'));
    EXPECT_EQ(enrollid.Query_AliasName(path.c_str(), "script.b", out), -1);
    EXPECT_STREQ(out, "");

    const std::string status = tree_.status("u1", "e1", "Status:\n\tPercent = 40\n");
    // The cancel goes to the training status record, not the enrollment record, and the Percent
    // tag already there must survive it.
    EXPECT_EQ(enrollid.Set_Cancel_Training("u1", "e1"), 0);
    Stanza file;
    ASSERT_EQ(file.open(status.c_str(), 0), 0);
    EXPECT_STREQ(file.Get("Status", "Train Pgm State"), "Cancelled");
    EXPECT_STREQ(file.Get("Status", "Percent"), "40");
    file.close();
    EXPECT_EQ(enrollid.Set_Cancel_Training("u1", "none"), 62);
    struct stat st;
    // Cancelling without a status record must not create one as a side effect.
    EXPECT_NE(stat(tree_.trainingStatus("u1", "none").c_str(), &st), 0);

    char* trn = nullptr;
    ASSERT_EQ(enrollid.Map_To_Trn_File("u1", "e1", trn), 0);
    EXPECT_EQ(std::string(trn), status);
    char* edes = nullptr;
    ASSERT_EQ(enrollid.Map_To_Edes_File("u1", "e1", edes), 0);
    EXPECT_EQ(std::string(edes), path);
    EXPECT_EQ(enrollid.Exists("u1", "e1"), 1);
}

// The decoys lie where the refused ids would lead. From the directory of u1, "../x" reaches
// users/x.eid and "sub/x" reaches users/u1/sub/x.eid, and the user id "." with enrollment x
// reaches users/x.eid as well. An id that slipped through would find a real record and answer 0,
// so a failure can't be put down to a missing file.
TEST_F(EnrollidTest, IdsThatWouldLeaveTheUserDirectoryAreRefused)
{
    const std::string decoy = "Enroll:\n\tLanguage = decoy\nInfo:\n\tVersion = 1\n";
    tree_.file("users/x.eid", decoy);
    tree_.file("users/u1/sub/x.eid", decoy);
    tree_.file("users/x.sta", decoy);
    for (const char* id :
         {"", ".", "..", "../x", "sub/x", "a\\b", static_cast<const char*>(nullptr)}) {
        // Building a std::string from a null pointer is undefined, so the null id gets a printable
        // name for the messages.
        const std::string shown = id ? id : "null";
        Enrollid enrollid;
        // Any non-null address will do, as it is never dereferenced. It shows that a refused
        // mapping sets the pointer to null and doesn't just leave it alone.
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
    // Query_Language would wait twice for a record that is merely missing. No waits here means the
    // ids are refused without retrying.
    EXPECT_TRUE(pauses.empty());
    // The sets and the cancel were refused as well, so each decoy must still hold its first text.
    for (const char* path : {"users/x.eid", "users/u1/sub/x.eid", "users/x.sta"})
        EXPECT_EQ(kado_test::read_file(files_.file(path)), decoy) << path;
}

}  // namespace
