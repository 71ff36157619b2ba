// The engine log: levels, line assembly into toolkit records, operator
// messages, the files of the run directory and the UTF-8 conversions.
#include "logfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "../log_fixture.h"
#include "corvane.h"
#include "session_log.h"
#include "test_util.h"
#include "tlk_capture.h"

namespace {

using kado_test::read_file;

// Whether text is a time stamp "Mar  4 09:05:03.007 2009": '9' in the
// pattern stands for a digit, 'd' for a digit or a blank.
bool is_timestamp(const std::string& text)
{
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::string pattern = "MMM d9 99:99:99.999 9999";
    if (text.size() != pattern.size()) return false;
    bool month = false;
    for (const char* name : months)
        month = month || text.compare(0, 3, name) == 0;
    if (!month) return false;
    for (size_t i = 3; i < pattern.size(); ++i) {
        char c = text[i];
        bool digit = c >= '0' && c <= '9';
        if (pattern[i] == '9' ? !digit : pattern[i] == 'd' ? !(digit || c == ' ') : c != pattern[i])
            return false;
    }
    return true;
}

TEST(LogLevelTest, SetUpGivesTheInitialLevelWordAndTag)
{
    // Take the log down to no reference, as in a process without server
    // objects, and set it up again.
    Logfile& log = Corvane::Logger;
    int references = Logfile::logger_initialized;
    ASSERT_GE(references, 1);
    log.level = 0;
    for (int i = 0; i < references; ++i)
        log.Destruct();
    EXPECT_EQ(Logfile::logger_initialized, 0);
    EXPECT_EQ(log.utf8_buffers[0], nullptr);
    log.Construct();
    EXPECT_EQ(log.level, 0x40000010u);
    EXPECT_STREQ(log.tag, "ENG");
    EXPECT_EQ(log.pending, 0);
    EXPECT_EQ(log.types, Logfile::StaticLogTypes);
    EXPECT_NE(log.utf8_buffers[4], nullptr);
    for (int i = 1; i < references; ++i)
        log.Construct();
    EXPECT_EQ(Logfile::logger_initialized, references);
    EXPECT_TRUE(log.IsOn(LOG_ENG, 1));
    EXPECT_TRUE(log.IsOn(LOG_API, 1));
    EXPECT_FALSE(log.IsOn(LOG_ENG, 2));
    EXPECT_FALSE(log.IsOn(LOG_SEQ, 1));
}

TEST(LogLevelTest, SetLogLevelChangesOnlyTheGivenTypes)
{
    Logfile& log = Corvane::Logger;
    uint32_t saved = log.level;
    struct Case {
        unsigned types;
        int level;
        int type;
        bool on1, on2, on3;
    };
    const Case cases[] = {
        {0x0000000c, 2, LOG_SEQ, true, true, false},
        {0x0000000c, 1, LOG_SEQ, true, false, false},
        {0x0000000c, 3, LOG_SEQ, true, true, true},
        {0x0000000c, 4, LOG_SEQ, false, false, false},
        {0x0000000c, -1, LOG_SEQ, false, false, false},
        {0x00000003, 1, LOG_RECO, true, false, false},
        {0x00000003, 2, LOG_LAT, true, true, false},
        {0x00c00000, 3, LOG_STCK, true, true, true},
    };
    for (const Case& c : cases) {
        log.level = LOG_INITIAL_LEVEL;
        log.Set_Log_Level(c.types, c.level);
        EXPECT_EQ(log.IsOn(c.type, 1), c.on1) << c.types << " level " << c.level;
        EXPECT_EQ(log.IsOn(c.type, 2), c.on2) << c.types << " level " << c.level;
        EXPECT_EQ(log.IsOn(c.type, 3), c.on3) << c.types << " level " << c.level;
        EXPECT_TRUE(log.IsOn(c.type, 0));
        // ENG and API keep their level 1.
        EXPECT_EQ(log.level & ~c.types, LOG_INITIAL_LEVEL & ~c.types);
    }
    log.level = LOG_INITIAL_LEVEL;
    log.Set_Log_Level(0x0000000c, 2);
    EXPECT_EQ(log.level, 0x40000018u);
    log.Set_Log_Level(0x00000003, 1);
    EXPECT_TRUE(log.IsOn(LOG_LAT, 1));
    EXPECT_TRUE(log.IsOn(LOG_RECO, 1));
    // Levels above 3 and negative levels are tested as level 3.
    EXPECT_FALSE(log.IsOn(LOG_SEQ, 7));
    EXPECT_FALSE(log.IsOn(LOG_SEQ, -1));
    log.Set_Log_Level(0x0000000c, 3);
    EXPECT_TRUE(log.IsOn(LOG_SEQ, -1));
    log.level = saved;
}

using LogRecordTest = EngineLogTest;

TEST_F(LogRecordTest, LinesBecomeNumberedRecordsWithPrefixTagAndLogId)
{
    Logfile& log = Corvane::Logger;
    std::snprintf(globalLogId, sizeof(globalLogId), "[sid=7]");
    log.Log("first line\n");
    SessionLog session;
    std::snprintf(session.log_id, sizeof(session.log_id), "[sid=9]");
    sessionState = &session;
    log.tag = "VOC";
    log.Log("second %d\n", 2);
    sessionState = nullptr;

    std::vector<std::string> records = texts();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0], "#ASRENG# [sid=7][seq=1] first line");
    EXPECT_EQ(records[1], "#ASRVOC# [sid=9][seq=2] second 2");
}

// What reaches the log of each type: with the type's level set to 2 and
// every other level 0, the lines of levels 1 and 2 come out under the
// type's tag, the line of level 3 and the lines of other types do not.
TEST_F(LogRecordTest, EachTypeLogsUnderItsTagUpToItsLevel)
{
    struct Case {
        int type;
        const char* prefix;
        int sibling;  // a type that shares the level, or -1
    };
    const Case cases[] = {
        {LOG_ENG, "#ASRENG#", -1},        {LOG_WSI, "#ASRWSI#", -1},
        {LOG_AUD, "#ASRAUD#", -1},        {LOG_SIG, "#ASRSIG#", -1},
        {LOG_CMPNTS, "#ASRCMPNTS#", -1},  {LOG_STCK, "#ASRSTCK#", -1},
        {LOG_LM, "#ASRLM#", -1},          {LOG_AW, "#ASRAW#", -1},
        {LOG_TRN, "#ASRTRN#", -1},        {LOG_NBST, "#ASRNBST#", -1},
        {LOG_CONF, "#ASRCONF#", -1},      {LOG_SRCH, "#ASRSRCH#", -1},
        {LOG_VOC, "#ASRVOC#", -1},        {LOG_API, "#ASRAPI#", -1},
        {LOG_SEQ, "#ASRSEQ#", -1},        {LOG_LAT, "#ASRLAT#", LOG_RECO},
        {LOG_RECO, "#ASRRECO#", LOG_LAT},
    };
    Logfile& log = Corvane::Logger;
    for (const Case& c : cases) {
        log.level = 0;
        log.Set_Log_Level(Logfile::StaticLogTypes[c.type].mask, 2);
        texts();
        for (int type = 0; type < LOG_TYPE_COUNT; ++type) {
            for (int level = 1; level <= 3; ++level) {
                if (log.IsOn(type, level)) log.LogAs(type, "type %d level %d\n", type, level);
            }
        }
        std::vector<std::string> records = texts();
        size_t expected = c.sibling < 0 ? 2 : 4;
        ASSERT_EQ(records.size(), expected) << c.prefix;
        for (int level = 1; level <= 2; ++level) {
            const std::string line =
                "type " + std::to_string(c.type) + " level " + std::to_string(level);
            bool found = false;
            for (const std::string& record : records) {
                found =
                    found || (record.compare(0, std::strlen(c.prefix), c.prefix) == 0 &&
                              record.size() >= line.size() &&
                              record.compare(record.size() - line.size(), line.size(), line) == 0);
            }
            EXPECT_TRUE(found) << c.prefix << " " << line;
        }
    }
    log.level = LOG_INITIAL_LEVEL;
}

TEST_F(LogRecordTest, ToolkitObjectOfAnOpenLog)
{
    Logfile& log = Corvane::Logger;
    ASSERT_NE(log.getTlkLogObj(), nullptr);
    EXPECT_EQ(log.getTlkLogObj(), &Logfile::TlkLogObj);
    EXPECT_NE(*log.getTlkLogObj(), nullptr);
}

TEST_F(LogRecordTest, PartialLinesWaitForTheirNewline)
{
    Logfile& log = Corvane::Logger;
    EXPECT_EQ(log.Log("no newline yet"), 14);
    EXPECT_TRUE(texts().empty());
    log.tag = "WSI";
    log.Log(", now done\n");
    EXPECT_EQ(texts(), std::vector<std::string>{"#ASRWSI# [seq=1] no newline yet, now done"});

    log.Log("a\nb\nc");
    EXPECT_EQ(texts(), (std::vector<std::string>{"#ASRWSI# [seq=2] a", "#ASRWSI# [seq=3] b"}));
    EXPECT_EQ(log.pending, 1);
    log.Log("\n");
    log.Log("\n");
    EXPECT_EQ(texts(), (std::vector<std::string>{"#ASRWSI# [seq=4] c", "#ASRWSI# [seq=5] "}));
    EXPECT_EQ(log.pending, 0);
}

TEST_F(LogRecordTest, HighBytesAreWrittenAsOctalEscapes)
{
    Logfile& log = Corvane::Logger;
    EXPECT_EQ(log.Log("caf\xe9\n"), 8);
    EXPECT_EQ(texts(), std::vector<std::string>{"#ASRENG# [seq=1] caf\\351"});
}

TEST_F(LogRecordTest, LongTextIsCutAndMarked)
{
    Logfile& log = Corvane::Logger;
    std::string text(3000, 'x');
    int added = log.Log("%s", text.c_str());
    std::vector<std::string> records = texts();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0], "#ASRENG# [seq=1] " + std::string(2044, 'x') + " ... (truncated)");
    EXPECT_EQ(added, 2044 + 17);
    EXPECT_EQ(log.pending, 0);
    // The next text starts a line of its own.
    log.Log("next\n");
    EXPECT_EQ(texts(), std::vector<std::string>{"#ASRENG# [seq=2] next"});
}

TEST_F(LogRecordTest, PendingBytesGoFirstWhenTheBufferWouldOverflow)
{
    Logfile& log = Corvane::Logger;
    log.Log("%s", std::string(100, 'p').c_str());
    log.Log("%s\n", std::string(1999, 'n').c_str());
    std::vector<std::string> records = texts();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0], "#ASRENG# [seq=1] " + std::string(100, 'p'));
    EXPECT_EQ(records[1], "#ASRENG# [seq=2] " + std::string(1999, 'n'));
}

TEST_F(LogRecordTest, EscapesThatOverrunTheLimitMarkTheCutLine)
{
    // 700 high bytes fit the formatting buffer but not the line as escapes:
    // the dropped rest is marked and the line closed, so the next text is
    // never glued onto it.
    Logfile& log = Corvane::Logger;
    log.Log("%s", std::string(700, '\xe9').c_str());
    log.Log("after\n");
    std::vector<std::string> records = texts();
    ASSERT_EQ(records.size(), 2u);
    std::string escapes;
    for (int i = 0; i < 511; ++i)
        escapes += "\\351";
    EXPECT_EQ(records[0], "#ASRENG# [seq=1] " + escapes + " ... (truncated)");
    EXPECT_EQ(records[1], "#ASRENG# [seq=2] after");
}

TEST_F(LogRecordTest, HeaderIsOneLineOfEightyColumns)
{
    Logfile& log = Corvane::Logger;
    log.Header("Mailman - Socket read error!");
    log.Header(std::string(90, 'T').c_str());
    std::vector<std::string> records = texts();
    ASSERT_EQ(records.size(), 2u);
    std::string title = "Mailman - Socket read error! ";
    EXPECT_EQ(records[0], "#ASRENG# [seq=1] " + title + std::string(80 - title.size(), '-'));
    EXPECT_EQ(records[1], "#ASRENG# [seq=2] " + std::string(80, 'T'));
}

TEST_F(LogRecordTest, RecordsReachTheToolkitFile)
{
    Logfile& log = Corvane::Logger;
    log.Log("to the file\n");
    TlkCloseToolkit();
    Logfile::TlkLogObj = nullptr;
    EXPECT_EQ(read_file(dir_.file("toolkit.out")), "#ASRENG# [seq=1] to the file\n");
}

using OperatorMessageTest = EngineLogTest;

TEST_F(OperatorMessageTest, WarningGoesToTheToolkitAndTheEngineLog)
{
    Logfile& log = Corvane::Logger;
    std::snprintf(globalLogId, sizeof(globalLogId), "[id]");
    log.tag = "VOC";
    log.Message(4, "DRQAE0004W: %s %s: Failed to open file '%s'.", LOG_ARG_TEXT,
                SessionLog::getLogId(sessionState), LOG_ARG_TEXT, "Stanza::Open", LOG_ARG_TEXT,
                log.filename_to_utf8("a.cfg"), 0);
    std::vector<tlk::Record> records = tlk::captured(true);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].kind, "warn");
    EXPECT_EQ(records[0].component, "asrengine_log");
    EXPECT_EQ(records[0].set, 1);
    EXPECT_EQ(records[0].number, 4);
    EXPECT_EQ(records[0].text, "DRQAE0004W: [id] Stanza::Open: Failed to open file 'a.cfg'.");
    EXPECT_EQ(records[1].kind, "text");
    EXPECT_EQ(records[1].text,
              "#ASRENG# [id][seq=1] DRQAE0004W: Warning: Stanza::Open: Failed to open file "
              "'a.cfg'.");
}

// A message naming a text a client chose (here a version with a newline in
// it) stays one catalogue record and one engine-log record, and no record
// begins with the client's text.
TEST_F(OperatorMessageTest, ClientTextWithANewlineStaysInItsRecord)
{
    Logfile& log = Corvane::Logger;
    std::snprintf(globalLogId, sizeof(globalLogId), "[id]");
    log.Message(150,
                "DRQAE0305W: %s %s: Current api version '%s' does not match client api version "
                "'%s'.",
                LOG_ARG_TEXT, SessionLog::getLogId(sessionState), LOG_ARG_TEXT, "Client_Attach",
                LOG_ARG_TEXT, "10.0", LOG_ARG_TEXT,
                log.text_to_utf8("10.1\nDRQAE0999E: [id] forged"), 0);
    std::vector<tlk::Record> records = tlk::captured(true);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].kind, "warn");
    EXPECT_EQ(records[0].text,
              "DRQAE0305W: [id] Client_Attach: Current api version '10.0' does not match client "
              "api version '10.1\\012DRQAE0999E: [id] forged'.");
    EXPECT_EQ(records[1].kind, "text");
    EXPECT_EQ(records[1].text,
              "#ASRENG# [id][seq=1] DRQAE0305W: Warning: Client_Attach: Current api version "
              "'10.0' does not match client api version '10.1\\012DRQAE0999E: [id] forged'.");
    EXPECT_EQ(read_file(dir_.file("toolkit.out")).find("\nDRQAE0999E"), std::string::npos);
}

TEST_F(OperatorMessageTest, SeverityChoosesTheRecordAndTheWord)
{
    Logfile& log = Corvane::Logger;
    struct Case {
        int number;
        const char* text;
        int value;
        const char* kind;
        const char* line;
    };
    const Case cases[] = {
        {176, "DRQAE0414E: %s %s: Bad value %d.", 7, "error",
         "#ASRENG# [seq=1] DRQAE0414E: Error! R: Bad value 7."},
        {155, "DRQAE0318W: %s %s: No audio for %d seconds.", 10, "warn",
         "#ASRENG# [seq=2] DRQAE0318W: Warning: R: No audio for 10 seconds."},
    };
    for (const Case& c : cases) {
        log.Message(c.number, c.text, LOG_ARG_TEXT, "", LOG_ARG_TEXT, "R", LOG_ARG_INT, c.value, 0);
        std::vector<tlk::Record> records = tlk::captured(true);
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(records[0].kind, c.kind);
        EXPECT_EQ(records[0].number, c.number);
        EXPECT_EQ(records[1].text, c.line);
    }
    // A message without a routine.
    log.Message(50, "DRQAE0050I: %s ASR Engine 0x%x is shutting down!", LOG_ARG_TEXT, "",
                LOG_ARG_INT, 0x1f, 0);
    std::vector<tlk::Record> records = tlk::captured(true);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].kind, "info");
    EXPECT_EQ(records[1].text, "#ASRENG# [seq=3] DRQAE0050I: ASR Engine 0x1f is shutting down!");
}

TEST_F(OperatorMessageTest, EngineLogLineNeedsEngAtLevelOne)
{
    Logfile& log = Corvane::Logger;
    log.Set_Log_Level(0xc0000000, 0);
    log.Message(1, "DRQAE0001W: %s %s: Something.", LOG_ARG_TEXT, "", LOG_ARG_TEXT, "R", 0);
    std::vector<tlk::Record> records = tlk::captured(true);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].kind, "warn");
}

// The toolkit's file cannot be moved aside (a directory that is not empty
// at its earlier file's name): the engine log says so once, with the name
// in the way, however many records follow.
TEST_F(OperatorMessageTest, AToolkitFileThatCannotMoveAsideIsToldOnce)
{
    Logfile& log = Corvane::Logger;
    kado_test::write_file(dir_.file("asrengine_log.properties"),
                          "file = toolkit.out\nmax_size = 200\nbackups = 1\n");
    const std::string obstacle = dir_.file("toolkit.out.1");
    ASSERT_EQ(mkdir(obstacle.c_str(), 0775), 0);
    kado_test::write_file(obstacle + "/inside", "x");
    char prefix[] = "ASR";
    ASSERT_EQ(
        log.Open(dir_.file("engine.log").c_str(), "w", "", dir_.path().c_str(), nullptr, prefix),
        0);
    tlk::captured(true);
    for (int n = 0; n < 40; ++n)
        log.Log("line %d of the engine log\n", n);
    int told = 0, lines = 0;
    for (const tlk::Record& record : tlk::captured(true)) {
        if (record.kind == "warn") {
            ++told;
            EXPECT_EQ(record.number, 54);
            EXPECT_EQ(record.text,
                      "DRQAE0097W:  Logfile: Failed to rename file '" + obstacle + "'.");
        } else if (record.text.find("DRQAE0097W: Warning: Logfile: Failed to rename file") !=
                   std::string::npos) {
            ++told;
        } else {
            EXPECT_NE(record.text.find("line " + std::to_string(lines++) + " of"),
                      std::string::npos)
                << record.text;
        }
    }
    EXPECT_EQ(told, 2) << "the record and the engine log's line, once";
    EXPECT_EQ(lines, 40);
    std::remove((obstacle + "/inside").c_str());
    rmdir(obstacle.c_str());
}

using RoutineTraceTest = EngineLogTest;

TEST_F(RoutineTraceTest, SequenceTracesBySeqLevelAndAlwaysRecordsTheRoutine)
{
    Logfile& log = Corvane::Logger;
    // SEQ off: nothing but level 0, and the routine is recorded anyway.
    for (int level : {1, 2, 3}) {
        Corvane::Sequence(Trace, level, "WSI LoadHandlers", 0);
        EXPECT_STREQ(Corvane::current_routine, "WSI LoadHandlers");
    }
    EXPECT_TRUE(texts().empty());
    Corvane::Sequence(Trace, 0, "Always", 0);
    EXPECT_EQ(texts(), std::vector<std::string>{"#ASRSEQ# [seq=1]  --- Sequence ---  Always"});

    log.Set_Log_Level(0x0000000c, 2);
    Corvane::Sequence(Trace, 1, "WSI Client_Attach", 0);
    Corvane::Sequence(Trace, 2, "WSI Handler", 0);
    Corvane::Sequence(Trace, 3, "Mailman Dispatch", 0);
    Corvane::Sequence(Trace, -1, "Negative", 0);
    EXPECT_EQ(texts(),
              (std::vector<std::string>{"#ASRSEQ# [seq=2]  --- Sequence ---  WSI Client_Attach",
                                        "#ASRSEQ# [seq=3]  --- Sequence ---  WSI Handler"}));
    EXPECT_STREQ(Corvane::current_routine, "Negative");
    log.Set_Log_Level(0x0000000c, 3);
    Corvane::Sequence(Trace, -1, "Negative", 0);
    EXPECT_EQ(texts(), std::vector<std::string>{"#ASRSEQ# [seq=4]  --- Sequence ---  Negative"});
}

using LogFilesTest = EngineLogTest;

TEST_F(LogFilesTest, EngineLogReceivesNoticesAndErrorsGoToErrorLog)
{
    Logfile& log = Corvane::Logger;
    EXPECT_EQ(Logfile::state, 0);
    // The name is the path up to its first ".".
    std::string path = dir_.file("engine.log");
    EXPECT_STREQ(Logfile::name, path.substr(0, path.find('.')).c_str());
    log.Print("notice %d", 1);
    log.Trace("raw");
    log.Skip(1);
    log.Error("Severe: %s", "disk full");
    log.Flush();

    std::vector<std::string> records = texts();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0], "#ASRENG# [seq=1] ");
    EXPECT_EQ(records[1], "#ASRENG# [seq=2] ERROR! " + std::string(72, '-'));
    EXPECT_EQ(read_file(dir_.file("engine.log")), "    notice 1\nraw\nSevere: disk full\n");

    std::string errors = read_file(dir_.file("error.log"));
    // "\n<name>  ===...===  [<time stamp>]\n" and the text.
    const std::string bar = "  ===================================  [";
    size_t at = errors.find(bar);
    ASSERT_NE(at, std::string::npos) << errors;
    EXPECT_EQ(errors.substr(0, at), "\n" + path.substr(0, path.find('.')));
    size_t stamp = at + bar.size();
    size_t close = errors.find("]\n", stamp);
    ASSERT_NE(close, std::string::npos) << errors;
    EXPECT_TRUE(is_timestamp(errors.substr(stamp, close - stamp))) << errors;
    EXPECT_EQ(errors.substr(close), "]\nSevere: disk full\n");

    log.Close();
    EXPECT_EQ(Logfile::state, 3);
    records = texts();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].substr(0, 35), "#ASRENG# [seq=3] Closing log file. ");
    // Closed: the file output does nothing, records still go out.
    EXPECT_EQ(log.Print("dropped"), 0);
    log.Log("still sent\n");
    EXPECT_EQ(texts().size(), 1u);
}

TEST_F(LogFilesTest, ClosedLogWritesErrorsOnlyToErrorLogAndHeldOnesShareASeparator)
{
    Logfile& log = Corvane::Logger;
    log.Close();
    tlk::captured(true);
    log.Error("alone");
    log.Error(1);
    log.Error("one");
    log.Error("two");
    log.Error(0);
    EXPECT_EQ(Logfile::ferr, nullptr);
    std::string errors = read_file(dir_.file("error.log"));
    size_t first = errors.find("  ===");
    size_t second = errors.find("  ===", first + 1);
    ASSERT_NE(second, std::string::npos) << errors;
    EXPECT_EQ(errors.find("  ===", second + 1), std::string::npos) << errors;
    EXPECT_NE(errors.find("]\nalone\n\n"), std::string::npos) << errors;
    EXPECT_EQ(errors.substr(errors.size() - 10), "]\none\ntwo\n");
    // Closed log: no banner record and nothing in engine.log.
    EXPECT_TRUE(texts().empty());
    EXPECT_EQ(read_file(dir_.file("engine.log")), "");
}

// Names of the run directory that are no files (a pipe that nothing reads)
// are not opened: a severe error goes to the standard error stream instead
// of waiting for a reader, and a log file that is a pipe is refused.
TEST_F(LogFilesTest, PipesNamedAsTheLogFilesHoldNothingUp)
{
    Logfile& log = Corvane::Logger;
    log.Close();
    std::string errors = dir_.file("error.log");
    ASSERT_EQ(mkfifo(errors.c_str(), 0600), 0);
    std::string engine = dir_.file("pipe.log");
    ASSERT_EQ(mkfifo(engine.c_str(), 0600), 0);
    struct Step {
        const char* what;
        std::string pipe;
        std::function<void()> run;
    };
    char prefix[] = "ASR";
    const Step steps[] = {
        {"a severe error", errors, [&] { log.Error("Severe: %s", "no reader"); }},
        {"an error held open", errors, [&] { log.Error(1), log.Error("held"), log.Error(0); }},
        {"the log file", engine,
         [&] {
             EXPECT_EQ(log.Open(engine.c_str(), "a", "", dir_.path().c_str(), nullptr, prefix), -1);
         }},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        std::promise<void> done;
        std::future<void> finished = done.get_future();
        std::thread running([&] {
            step.run();
            done.set_value();
        });
        bool in_time = finished.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        // A reader lets a stuck open go on before the step fails.
        int reader = in_time ? -1 : open(step.pipe.c_str(), O_RDONLY | O_NONBLOCK);
        running.join();
        if (reader >= 0) close(reader);
        EXPECT_TRUE(in_time) << "waited on the pipe";
        log.Close();
    }
}

TEST_F(LogFilesTest, OpenSetsTheCodeSetDirectoryAndTheCatalogueOnce)
{
    Logfile& log = Corvane::Logger;
    std::string entry = dir_.path() + "/msg_cat/%L/%N.cat";
    EXPECT_EQ(std::string(ucv_get_dir()), dir_.path() + "/codeset/");
    char prefix[] = "TST";
    ASSERT_EQ(
        log.Open(dir_.file("engine.log").c_str(), "a", "", dir_.path().c_str(), nullptr, prefix),
        0);
    std::string path = ucv_get_nlspath();
    size_t at = path.find(entry);
    ASSERT_NE(at, std::string::npos) << path;
    EXPECT_EQ(path.find(entry, at + 1), std::string::npos) << path;
    tlk::captured(true);
    log.Log("x\n");
    // (The reopening closed the first file with a record of its own.)
    EXPECT_EQ(texts(), std::vector<std::string>{"#TSTENG# [seq=2] x"});
}

TEST_F(LogFilesTest, StreamOfTheCallerIsUsedAndNotClosed)
{
    Logfile& log = Corvane::Logger;
    FILE* file = std::fopen(dir_.file("mine.log").c_str(), "w");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(log.Open("mine.log", file), 0);
    EXPECT_EQ(Logfile::state, 2);
    log.Print("in mine");
    log.Close();
    EXPECT_EQ(std::fputs("caller still owns it\n", file) >= 0, true);
    std::fclose(file);
    EXPECT_EQ(read_file(dir_.file("mine.log")), "    in mine\ncaller still owns it\n");
}

// The log's stream is handed to others (the audio library writes into it)
// who keep it while the log is opened on another file or closed: what they
// write then goes where the log writes, or nowhere, and never into a stream
// the log has freed.
TEST_F(LogFilesTest, StreamHandedOutStaysUsableWhenTheLogMovesOrCloses)
{
    Logfile& log = Corvane::Logger;
    ASSERT_EQ(Logfile::state, 0);
    FILE* held = Logfile::stream;
    ASSERT_NE(held, nullptr);
    char prefix[] = "ASR";
    const std::string other = dir_.file("other.log");
    ASSERT_EQ(log.Open(other.c_str(), "w", "", dir_.path().c_str(), nullptr, prefix), 0);
    ASSERT_GE(std::fputs("held after the move\n", held), 0);
    EXPECT_EQ(std::fflush(held), 0);
    log.Print("the log's own");
    log.Flush();
    EXPECT_EQ(read_file(other), "held after the move\n    the log's own\n");
    EXPECT_EQ(read_file(dir_.file("engine.log")), "");

    log.Close();
    ASSERT_GE(std::fputs("held after the close\n", held), 0);
    EXPECT_EQ(std::fflush(held), 0);
    EXPECT_EQ(read_file(other), "held after the move\n    the log's own\n");

    // The log opened again takes the held stream's writes once more.
    ASSERT_EQ(log.Open(other.c_str(), "a", "", dir_.path().c_str(), nullptr, prefix), 0);
    ASSERT_GE(std::fputs("held again\n", held), 0);
    EXPECT_EQ(std::fflush(held), 0);
    EXPECT_EQ(read_file(other), "held after the move\n    the log's own\nheld again\n");
}

// A log file that can take no more (the file-size limit reached) moves the
// output to the console once, without a loop of switches, and a log opened
// afterwards on another file writes there as before.
TEST_F(LogFilesTest, AFullLogFileMovesTheOutputToTheConsoleOnce)
{
    Logfile& log = Corvane::Logger;
    const std::string engine = dir_.file("engine.log");
    log.Print("first");
    ASSERT_EQ(log.Flush(), 0);
    ASSERT_EQ(read_file(engine), "    first\n");

    // Past the limit a write fails with EFBIG instead of a signal.
    struct sigaction ignore = {};
    struct sigaction before_signal;
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &before_signal), 0);
    struct rlimit before;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    struct rlimit full = before;
    full.rlim_cur = 10;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &full), 0);
    log.Print("does not fit");
    int flushed = log.Flush();
    int state = Logfile::state;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &before), 0);
    ASSERT_EQ(sigaction(SIGXFSZ, &before_signal, nullptr), 0);

    EXPECT_NE(flushed, 0);
    EXPECT_EQ(state, 1);
    EXPECT_EQ(read_file(engine), "    first\n");
    // The output stays on the console: the next failure-free write does not
    // switch again.
    EXPECT_GE(log.Print("on the console"), 0);
    EXPECT_EQ(Logfile::state, 1);

    const std::string other = dir_.file("other.log");
    char prefix[] = "ASR";
    ASSERT_EQ(log.Open(other.c_str(), "w", "", dir_.path().c_str(), nullptr, prefix), 0);
    EXPECT_EQ(Logfile::state, 0);
    log.Print("after");
    EXPECT_EQ(log.Flush(), 0);
    EXPECT_EQ(read_file(other), "    after\n");
    EXPECT_EQ(read_file(engine), "    first\n");
}

TEST_F(LogFilesTest, OpenWithoutToolkitPropertiesFails)
{
    Logfile& log = Corvane::Logger;
    log.Close();
    TlkCloseToolkit();
    kado_test::TempDir empty;
    char prefix[] = "ASR";
    // No properties file: no toolkit object, and the log file is not opened.
    // (The console output that follows goes to the test's standard error or
    // the console; the state is what matters here.)
    EXPECT_EQ(
        log.Open(empty.file("engine.log").c_str(), "w", "", empty.path().c_str(), nullptr, prefix),
        -1);
    EXPECT_EQ(Logfile::TlkLogObj, nullptr);
    EXPECT_EQ(Logfile::state, 1);
    log.Close();
}

using ConversionTest = EngineLogTest;

TEST_F(ConversionTest, TextsAreConvertedIntoFiveRotatingBuffers)
{
    Logfile& log = Corvane::Logger;
    const char* first = log.text_to_utf8("caf\xe9");
    EXPECT_STREQ(first, "caf\xc3\xa9");
    const char* returned[5] = {first};
    for (int i = 1; i < 5; ++i) {
        returned[i] = i % 2 ? log.filename_to_utf8("name") : log.text_to_utf8("text");
        for (int j = 0; j < i; ++j)
            EXPECT_NE(returned[i], returned[j]);
    }
    EXPECT_EQ(log.text_to_utf8("sixth"), first);
}

// Threads converting at once each get their own results back.
TEST_F(ConversionTest, ThreadsDoNotShareResults)
{
    Logfile& log = Corvane::Logger;
    std::vector<int> wrong(2, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                std::string text = "thread " + std::to_string(t) + " text " + std::to_string(i);
                const char* got =
                    i % 2 ? log.filename_to_utf8(text.c_str()) : log.text_to_utf8(text.c_str());
                if (text != got) ++wrong[t];
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(wrong[0], 0);
    EXPECT_EQ(wrong[1], 0);
}

// A control byte of a converted name comes out as a backslash and three
// octal digits, so that a name cannot end the record it is written into;
// other bytes convert as before.
TEST_F(ConversionTest, ControlBytesComeOutAsOctalEscapes)
{
    Logfile& log = Corvane::Logger;
    struct Case {
        const char* text;
        const char* converted;
    };
    const Case cases[] = {
        {"10.1\nDRQAE0999E: forged", "10.1\\012DRQAE0999E: forged"},
        {"a\rb\tc\x7f"
         "d\x1b",
         "a\\015b\\011c\\177d\\033"},
        {"/run dir/back\\slash", "/run dir/back\\slash"},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_STREQ(log.text_to_utf8(c.text), c.converted);
        EXPECT_STREQ(log.filename_to_utf8(c.text), c.converted);
    }
    EXPECT_STREQ(log.text_to_utf8("caf\xe9\n"), "caf\xc3\xa9\\012");
    // A text whose escapes outgrow the buffer is cut between two escapes.
    std::string lines(400, '\n');
    std::string converted = log.text_to_utf8(lines.c_str());
    EXPECT_EQ(converted.size(), 996u);
    EXPECT_EQ(converted.substr(converted.size() - 8), "\\012\\012");
    EXPECT_EQ(converted.find('\n'), std::string::npos);
}

// Whether text is whole UTF-8: every sequence complete.
bool whole_utf8(const std::string& text)
{
    for (size_t i = 0; i < text.size();) {
        unsigned char lead = static_cast<unsigned char>(text[i]);
        size_t length = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : 0;
        if (length == 0 || i + length > text.size()) return false;
        for (size_t k = 1; k < length; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        i += length;
    }
    return true;
}

// A text whose escapes outgrow the buffer is cut between two characters,
// never inside a character of two or three bytes.
TEST_F(ConversionTest, EscapedTextIsCutAtAWholeCharacter)
{
    Logfile& log = Corvane::Logger;
    struct Case {
        const char* name;
        std::string text;    // code page 1252
        size_t length;       // of the converted text
        std::string ending;  // its last bytes
    };
    const std::string e_acute(600, '\xe9');  // two bytes each in UTF-8
    const std::string euro(400, '\x80');     // three bytes each
    const Case cases[] = {
        // 4 + 2 * 497 = 998: a 498th character would end past 999.
        {"one newline, two-byte characters", "\n" + e_acute, 998, "\xc3\xa9"},
        // 8 + 2 * 495 = 998.
        {"two newlines, two-byte characters", "\n\n" + e_acute, 998, "\xc3\xa9"},
        // 4 + 3 * 331 = 997.
        {"one newline, three-byte characters", "\n" + euro, 997, "\xe2\x82\xac"},
        // 8 + 3 * 330 = 998.
        {"two newlines, three-byte characters", "\n\n" + euro, 998, "\xe2\x82\xac"},
        // 12 + 3 * 329 = 999: the buffer is full to its last byte.
        {"three newlines, three-byte characters", "\n\n\n" + euro, 999, "\xe2\x82\xac"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string converted = log.text_to_utf8(c.text.c_str());
        EXPECT_TRUE(whole_utf8(converted));
        EXPECT_EQ(converted.size(), c.length);
        EXPECT_EQ(converted.substr(converted.size() - c.ending.size()), c.ending);
    }
}

TEST_F(ConversionTest, ConverterFollowsTheProcessCodePage)
{
    Logfile& log = Corvane::Logger;
    vt_set_cp(850);
    EXPECT_STREQ(log.text_to_utf8("\x82"), "\xc3\xa9");
    vt_set_cp(1252);
    EXPECT_STREQ(log.text_to_utf8("\xe9"), "\xc3\xa9");
}

TEST(LogTimestampTest, HasMonthDayTimeWithMillisecondsAndYear)
{
    std::string stamp = Logfile::Timestamp();
    EXPECT_TRUE(is_timestamp(stamp)) << stamp;
}

}  // namespace
