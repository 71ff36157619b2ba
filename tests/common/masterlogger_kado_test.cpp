/*
 * Drives the master logger through its public calls and checks what ends up in log files, on
 * standard error and in a captured toolkit log. A typical test fills a ParameterSet with
 * "Logger.<name>.<key>" values, hands it to getCommonLogger, makes Logger objects and calls iflog
 * on them, which registers a logger and gives it a level, before tracing and reading the output
 * back. The master, the level and name tables and the list of open files are process-wide, so the
 * fixture clears state before and after a test. Two small helpers compare text that holds changing
 * times and list the files left in a folder.
 */
#include "masterlogger_kado.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kado_log_capture.h"
#include "test_util.h"
#include "tlk.h"

namespace {

using Kado::Logger;
using Kado::LoggerConfiguration;
using Kado::LogLevelEnum;
using Kado::MasterLogger;
using Kado::ParameterSet;

// Whether text matches pattern, where '#' stands for one decimal digit.
bool like(std::string const& text, std::string const& pattern)
{
    // Equal lengths are required first, so the loop can index both strings with one counter, and a
    // text that merely begins with the pattern fails.
    if (text.size() != pattern.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        // A '#' in the pattern stands for a digit and so cannot demand a literal '#'; any other
        // pattern character must be equal.
        if (pattern[i] == '#' ? !(text[i] >= '0' && text[i] <= '9') : text[i] != pattern[i])
            return false;
    }
    return true;
}

// Returns bare names, folders included, since entries are not filtered by kind.
std::vector<std::string> files_in(std::string const& dir)
{
    std::vector<std::string> out;
    for (auto const& e : std::filesystem::directory_iterator(dir))
        out.push_back(e.path().filename().string());
    // Directory iteration has no defined order. After sorting, "kado.log" comes before
    // "kado.log_..." because a prefix sorts first, and the rotation test relies on that for
    // files[0] and files[1].
    std::sort(out.begin(), out.end());
    return out;
}

// Removes every master logger and toolkit state around a test.
class MasterLoggerTest : public ::testing::Test {
protected:
    // Resetting before the test as well covers state left by code that ran earlier in the same
    // process outside this fixture.
    void SetUp() override { reset(); }
    // Loggers and parameter sets local to a test body are already destroyed here, while dir_ still
    // exists: as a member it goes after TearDown, so its folder outlives the master.
    void TearDown() override { reset(); }
    static void reset()
    {
        MasterLogger::releaseCommonLogger();
        TlkCloseToolkit();
        // These are static members that live on without a master. A level or component name left
        // in them would leak into the next test.
        LoggerConfiguration::tlkLogger = nullptr;
        LoggerConfiguration::log_level_array.clear();
        LoggerConfiguration::tlklog_name_array.clear();
    }
    kado_test::TempDir dir_;
};

// An empty parameter set shows the built-in defaults: standard error, level ERROR, prefix up to
// WARNING, no size limit and date format 2.
TEST_F(MasterLoggerTest, WithoutKeysLinesGoToStandardErrorAtErrorLevel)
{
    ParameterSet empty;
    MasterLogger& master = MasterLogger::getCommonLogger(&empty);
    LoggerConfiguration* def = master.get_default_configuration();
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(def->get_file()->get_name(), "stderr");
    EXPECT_EQ(def->get_log_level(), Kado::ERROR);
    EXPECT_EQ(def->get_prefix_threshold(), Kado::WARNING);
    EXPECT_EQ(def->get_file()->get_max_size(), 0);
    EXPECT_EQ(def->get_date_format(), 2);
    Logger* logger = Kado::getLogger();
    EXPECT_TRUE(logger->iflog(Kado::ERROR));
    EXPECT_FALSE(logger->iflog(Kado::WARNING));

    // Both lines are written although iflog has just refused WARNING: trace does not consult the
    // level, so callers must ask iflog first. WARNING (6) is within the prefix threshold of 6 and
    // gets time, level and logger name; INFO (9) is above it and is written bare.
    testing::internal::CaptureStderr();
    logger->trace(Kado::WARNING, "warned %d", 1);
    logger->trace(Kado::INFO, "told %s", "x");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(like(err, "##:##:##.### WARNING Default: warned 1\ntold x\n")) << err;
}

TEST_F(MasterLoggerTest, LevelNamesMatchByPrefixWithCase)
{
    struct Case {
        char const* text;
        int level;  // 0: no match
    };
    // A text matches when it is a non-empty prefix of a level name padded with blanks to seven
    // characters. "ERROR" plus two blanks is exactly the padded name and matches; with three
    // blanks it has eight characters and fails, as does "WARNINGS". Lower case and digits are
    // refused.
    Case const cases[] = {{"ERROR", 3}, {"ERR", 3}, {"E", 3},  {"ERROR  ", 3},  {"W", 6},
                          {"I", 9},     {"V", 12},  {"D", 15}, {"T", 18},       {"M", 21},
                          {"error", 0}, {"3", 0},   {"", 0},   {"ERROR   ", 0}, {"WARNINGS", 0}};
    for (Case const& c : cases) {
        LogLevelEnum out = Kado::UNRESOLVED;
        EXPECT_EQ(LoggerConfiguration::mapString2Enum(c.text, out), c.level != 0) << c.text;
        // The output is checked for matches only; nothing is promised here about its value after a
        // failed match.
        if (c.level) {
            EXPECT_EQ(out, c.level) << c.text;
        }
    }
    EXPECT_EQ(LoggerConfiguration::logLevelNames.size(), 7u);
    EXPECT_EQ(LoggerConfiguration::logLevelNames.at(9), "INFO   ");
}

// FrontEnd has a level of its own, while Search has no section at all and takes INFO from Default.
TEST_F(MasterLoggerTest, NamedSectionsInheritFromDefault)
{
    ParameterSet ps;
    ps.insert("Logger.Default.DebugLevel", "INFO");
    ps.insert("Logger.Default.FileName", dir_.file("kado.log"));
    ps.insert("Logger.FrontEnd.DebugLevel", "D");
    MasterLogger::getCommonLogger(&ps);
    Logger front("FrontEnd");
    Logger other("Search");
    // The iflog calls must come before the levels are read, because the first of them ties a
    // logger to its configuration; constructing a Logger does not.
    EXPECT_TRUE(front.iflog(Kado::ERROR));
    EXPECT_TRUE(other.iflog(Kado::ERROR));
    EXPECT_EQ(front.get_log_level(), Kado::DEBUG);
    EXPECT_EQ(other.get_log_level(), Kado::INFO);
}

// X and Y name the same file, Z names the default's file explicitly, and W has no section.
// Descriptors are shared by file name, so four loggers end up on two descriptors.
TEST_F(MasterLoggerTest, FileNamesShareOneDescriptor)
{
    ParameterSet ps;
    std::string const main_file = dir_.file("kado.log");
    std::string const own_file = dir_.file("own.log");
    ps.insert("Logger.Default.FileName", main_file);
    ps.insert("Logger.Default.DebugLevel", "INFO");
    ps.insert("Logger.X.FileName", own_file);
    ps.insert("Logger.Y.FileName", own_file);
    ps.insert("Logger.Z.FileName", main_file);
    MasterLogger& master = MasterLogger::getCommonLogger(&ps);
    Logger x("X"), y("Y"), z("Z"), w("W");
    // Registers the four loggers, so that the configurations looked up below exist.
    for (Logger* l : {&x, &y, &z, &w})
        l->iflog(Kado::ERROR);
    Kado::LogFileDesc* def = master.get_default_configuration()->get_file();
    EXPECT_EQ(master.find_configuration("X")->get_file(),
              master.find_configuration("Y")->get_file());
    EXPECT_EQ(master.find_configuration("Z")->get_file(), def);
    EXPECT_EQ(master.find_configuration("W")->get_file(), def);
    // One reference for X's configuration and one for Y's.
    EXPECT_EQ(master.find_configuration("X")->get_file()->get_ref_count(), 2);
    // INFO lies above the default prefix threshold, so the lines carry no time and can be compared
    // exactly. Reading the files while the master still holds them open needs every line to be
    // flushed as it is written.
    x.trace(Kado::INFO, "from x");
    y.trace(Kado::INFO, "from y");
    z.trace(Kado::INFO, "from z");
    EXPECT_EQ(kado_test::read_file(own_file), "from x\nfrom y\n");
    EXPECT_EQ(kado_test::read_file(main_file), "from z\n");
}

// The parameters say ERROR for FrontEnd, but a level set through the master is kept under the name
// and beats them once a logger of that name registers.
TEST_F(MasterLoggerTest, LevelSetByNameBeforeTheLoggerExistsWins)
{
    ParameterSet ps;
    ps.insert("Logger.Default.FileName", dir_.file("kado.log"));
    ps.insert("Logger.FrontEnd.DebugLevel", "E");
    MasterLogger& master = MasterLogger::getCommonLogger(&ps);
    master.set_log_level("FrontEnd", Kado::TRACE);
    Logger front("FrontEnd");
    EXPECT_TRUE(front.iflog(Kado::TRACE));
    EXPECT_EQ(front.get_log_level(), Kado::TRACE);
    // Setting it again reaches the registered logger.
    master.set_log_level("FrontEnd", Kado::WARNING);
    // No further iflog is needed: the new level is pushed into the logger that is already
    // registered.
    EXPECT_EQ(front.get_log_level(), Kado::WARNING);
}

// Values streamed into a logger's list go out as one toolkit text per value, with the fields
// component tag, logger name, logging id and value.
TEST_F(MasterLoggerTest, TypedRecordsBecomeOneToolkitTextPerItem)
{
    kado_test::LogCapture log;
    // With a null parameter set this returns the master that the capture has already set up.
    MasterLogger& master = MasterLogger::getCommonLogger(nullptr);
    Logger logger("Comp");
    ASSERT_TRUE(logger.iflog(Kado::ERROR));
    // The id reaches configurations that exist now. Comp is registered by the iflog above, Later
    // only afterwards, which is why their records differ below.
    master.set_logging_id("id7");
    Logger later("Later");
    later.iflog(Kado::ERROR);
    Kado::LogFormat* record = logger.get_list();
    record->reset();
    char const* ptr = "ptr";
    *record << 5 << 2.5f << 2.5 << std::string("str") << ptr;
    // Without a format, trace and report both send the collected list. Neither empties it: five
    // values sent twice give the ten records expected below.
    logger.trace(Kado::ERROR);
    logger.report(Kado::ERROR);
    // Passing true also removes the records from the capture, so the second call further down sees
    // one record and not eleven.
    auto records = log.records(true);
    ASSERT_EQ(records.size(), 10u);
    struct Expect {
        char const* format;
        int code;
        char const* text;
    };
    // A float and a double share the argument type 505, as C promotes a float passed through
    // variable arguments to double; only the format differs, %e against %f. A std::string and a
    // char pointer are treated alike.
    Expect const expect[] = {{"#%s#|%s|%s|%d", 502, "#ASRDM#|Comp|id7|5"},
                             {"#%s#|%s|%s|%e", 505, "#ASRDM#|Comp|id7|2.500000e+00"},
                             {"#%s#|%s|%s|%f", 505, "#ASRDM#|Comp|id7|2.500000"},
                             {"#%s#|%s|%s|%s", 507, "#ASRDM#|Comp|id7|str"},
                             {"#%s#|%s|%s|%s", 507, "#ASRDM#|Comp|id7|ptr"}};
    for (size_t i = 0; i < 10; ++i) {
        // Records 0 to 4 come from trace and 5 to 9 from report in the same order, so record 7 is
        // compared with entry 2, the double.
        Expect const& e = expect[i % 5];
        EXPECT_EQ(records[i].kind, "text");
        EXPECT_EQ(records[i].format, e.format);
        // An assertion that stops the test, because args[3], the value itself, is read next.
        ASSERT_EQ(records[i].args.size(), 4u);
        EXPECT_EQ(records[i].args[3].type, e.code);
        EXPECT_EQ(records[i].text, e.text);
    }
    // A configuration made after set_logging_id starts with an empty id.
    later.get_list()->reset();
    *later.get_list() << 1;
    later.trace(Kado::ERROR);
    records = log.records(true);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text, "#ASRDM#|Later||1");
    // Nothing of a typed record reaches the file.
    EXPECT_EQ(log.log_file_text(), "");
}

// An entry in tlklog_name_array replaces the ASRDM tag that Comp got above with the tag given for
// the logger's name.
TEST_F(MasterLoggerTest, ComponentNamesComeFromTheTable)
{
    kado_test::LogCapture log;
    // The capture sets the tables up afresh: the name goes in after it, and
    // comes out again before the test ends.
    LoggerConfiguration::tlklog_name_array["Named"] = "ASRXX";
    std::vector<tlk::Record> records;
    {
        // The logger lives in a block of its own, so it is gone before its table entry is erased.
        // The records are copied out to a variable declared outside the block.
        Logger logger("Named");
        logger.iflog(Kado::ERROR);
        *logger.get_list() << "x";
        logger.trace(Kado::ERROR);
        records = log.records();
    }
    LoggerConfiguration::tlklog_name_array.erase("Named");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text, "#ASRXX#|Named||x");
}

// A report with a format is formatted and sent as a toolkit message whose kind follows the level:
// ERROR gives error, WARNING gives warn, and INFO and DEBUG both give info.
TEST_F(MasterLoggerTest, PrintfReportsGoToTheToolkitByLevel)
{
    kado_test::LogCapture log;
    Logger logger("Rep");
    logger.report(Kado::ERROR, 11, "bad %d %s", 3, "x");
    logger.report(Kado::WARNING, 12, "careful %.1f", 1.5);
    logger.report(Kado::INFO, 13, "fine");
    logger.report(Kado::DEBUG, 14, "detail");
    // Outside the table: answered as an error, nothing sent.
    MasterLogger& master = MasterLogger::getCommonLogger(nullptr);
    // This list is never started with va_start, so report has to refuse the level before it reads
    // an argument. Level 22 is one past MML (21), the highest level in the table.
    va_list none{};
    EXPECT_FALSE(
        master.get_default_configuration()->report(static_cast<LogLevelEnum>(22), 1, "x", none));
    logger.report(static_cast<LogLevelEnum>(-5), 15, "never");
    auto records = log.records();
    // The four valid reports only; the calls with levels 22 and -5 added nothing.
    ASSERT_EQ(records.size(), 4u);
    std::vector<std::string> kinds, texts;
    for (auto const& r : records) {
        kinds.push_back(r.kind);
        texts.push_back(r.text);
        EXPECT_EQ(r.component, "asrengine_log");
        EXPECT_EQ(r.set, 1);
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"error", "warn", "info", "info"}));
    EXPECT_EQ(texts, (std::vector<std::string>{"bad 3 x", "careful 1.5", "fine", "detail"}));
    EXPECT_EQ(records[0].number, 11);
    EXPECT_EQ(log.log_file_text(), "");
}

// With the threshold at TRACE (18), INFO (9) gets a prefix and MML (21) does not.
TEST_F(MasterLoggerTest, PrefixFollowsThePrefixThreshold)
{
    ParameterSet ps;
    std::string const file = dir_.file("kado.log");
    ps.insert("Logger.Default.FileName", file);
    ps.insert("Logger.Default.PrefixThreshold", "TRACE");
    MasterLogger::getCommonLogger(&ps);
    Logger logger("Pre");
    logger.iflog(Kado::ERROR);
    logger.trace(Kado::INFO, "line %d", 1);
    logger.trace(Kado::MML, "line %d", 2);
    std::string text = kado_test::read_file(file);
    EXPECT_TRUE(like(text, "##:##:##.### INFO    Pre: line 1\nline 2\n")) << text;
}

// The size is checked after a line is written, so a rotated file may exceed the limit by part of
// its last line, and a line is not split between files.
TEST_F(MasterLoggerTest, RotationMovesTheFileAsideOnTheLineThatReachesTheLimit)
{
    ParameterSet ps;
    std::string const file = dir_.file("kado.log");
    ps.insert("Logger.Default.FileName", file);
    ps.insert("Logger.Default.MaxFileSize", 1000);
    MasterLogger::getCommonLogger(&ps);
    Logger* logger = Kado::getLogger();
    // 299 characters plus the newline make 300 bytes. Three lines give 900, under the limit of
    // 1000; the fourth gives 1200 and triggers the rotation. INFO keeps a prefix from adding
    // bytes.
    std::string const line(299, 'a');
    for (int i = 0; i < 3; ++i)
        logger->trace(Kado::INFO, "%s", line.c_str());
    EXPECT_EQ(files_in(dir_.path()), std::vector<std::string>{"kado.log"});
    logger->trace(Kado::INFO, "%s", line.c_str());
    auto files = files_in(dir_.path());
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0], "kado.log");
    // The suffix has the form of getTimeString mode 4, tested at the end.
    EXPECT_TRUE(like(files[1], "kado.log_########_#########")) << files[1];
    EXPECT_EQ(kado_test::read_file(dir_.file(files[1])).size(), 1200u);
    // The fifth line starts the fresh file, which therefore holds 300 bytes.
    logger->trace(Kado::INFO, "%s", line.c_str());
    EXPECT_EQ(kado_test::read_file(file).size(), 300u);
}

// The rotated name is built from a time in milliseconds, so fast rotations can ask for the same
// name. On POSIX systems a rename replaces an existing target without an error, so the logger
// itself has to pick a free name.
TEST_F(MasterLoggerTest, RotationsWithinOneMillisecondKeepEveryFile)
{
    ParameterSet ps;
    ps.insert("Logger.Default.FileName", dir_.file("kado.log"));
    // A limit of one byte makes every line rotate: 20 moved files plus the new empty kado.log are
    // the 21 expected below.
    ps.insert("Logger.Default.MaxFileSize", 1);
    MasterLogger::getCommonLogger(&ps);
    for (int i = 0; i < 20; ++i)
        Kado::getLogger()->trace(Kado::INFO, "line %02d", i);
    auto files = files_in(dir_.path());
    // Every line rotated its file; none was replaced by a later rotation.
    EXPECT_EQ(files.size(), 21u);
    std::string all;
    for (std::string const& f : files)
        all += kado_test::read_file(dir_.file(f));
    EXPECT_EQ(all.size(), 20u * 8u);
}

TEST_F(MasterLoggerTest, FailedRotationContinuesTheFileWithoutTruncating)
{
    ParameterSet ps;
    // The rotated name is too long for the file system, so the rename fails.
    std::string const file = dir_.file(std::string(240, 'k'));
    ps.insert("Logger.Default.FileName", file);
    // A line is 59 digits plus a newline, so the sizes run 60, 120, 180, and the second and third
    // line each reach the limit and try to rotate.
    ps.insert("Logger.Default.MaxFileSize", 100);
    // Overwrite makes this test strict: reopening the file in that mode after the failed rename
    // would wipe the lines already written.
    ps.insert("Logger.Default.Overwrite", true);
    MasterLogger::getCommonLogger(&ps);
    Logger* logger = Kado::getLogger();
    for (int i = 0; i < 3; ++i)
        logger->trace(Kado::INFO, "%059d", i);
    EXPECT_EQ(kado_test::read_file(file).size(), 180u);
}

// Two loggers of one name (the same module in two engines): destroying one
// keeps the configuration the other still logs through; it goes with the
// last of them, and a later logger of the name falls back to the default.
// A configuration whose file cannot be opened (a folder of that name)
// loses its own lines only: the default file still gets every line of its
// loggers, and a later name that gives a file that opens logs there.
TEST_F(MasterLoggerTest, AFileThatCannotBeOpenedLosesOnlyItsOwnLines)
{
    ParameterSet ps;
    std::string const main_file = dir_.file("kado.log");
    std::string const folder = dir_.file("folder");
    // Opening a folder for writing fails whatever rights the user has, so the test does not depend
    // on file permissions.
    std::filesystem::create_directory(folder);
    ps.insert("Logger.Default.FileName", main_file);
    ps.insert("Logger.Lost.FileName", folder);
    ps.insert("Logger.Kept.FileName", dir_.file("kept.log"));
    MasterLogger& master = MasterLogger::getCommonLogger(&ps);
    Logger lost("Lost"), other("Other");
    lost.iflog(Kado::ERROR);
    other.iflog(Kado::ERROR);
    // The configuration and its descriptor exist even so; only the stream is null, and trace has
    // to cope with that without falling back to the default file.
    EXPECT_EQ(master.find_configuration("Lost")->get_file()->get_stream(), nullptr);
    lost.trace(Kado::ERROR, "from lost");
    other.trace(Kado::ERROR, "from other");
    Kado::getLogger()->trace(Kado::ERROR, "from default");
    // ERROR lines carry a time, so the text is searched and not compared whole.
    std::string const text = kado_test::read_file(main_file);
    EXPECT_EQ(text.find("from lost"), std::string::npos) << text;
    EXPECT_NE(text.find("from other"), std::string::npos) << text;
    EXPECT_NE(text.find("from default"), std::string::npos) << text;
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    Logger kept("Kept");
    kept.iflog(Kado::ERROR);
    kept.trace(Kado::ERROR, "from kept");
    EXPECT_NE(kado_test::read_file(dir_.file("kept.log")).find("from kept"), std::string::npos);
}

// A log file removed while it is written is made anew when the size limit
// is next reached: the lines after that are not lost.
TEST_F(MasterLoggerTest, AFileRemovedWhileLoggingIsMadeAnewAtTheNextRotation)
{
    ParameterSet ps;
    std::string const file = dir_.file("kado.log");
    ps.insert("Logger.Default.FileName", file);
    ps.insert("Logger.Default.MaxFileSize", 100);
    MasterLogger::getCommonLogger(&ps);
    Logger* logger = Kado::getLogger();
    logger->trace(Kado::INFO, "%049d", 1);
    // On POSIX systems the open stream goes on writing to the file whose name is gone, so the line
    // before and the line after this are lost with it.
    ASSERT_TRUE(std::filesystem::remove(file));
    // Each line is 50 bytes, so this one reaches exactly 100, which is enough to rotate. There is
    // nothing to rename, but the file is still opened again under its name.
    logger->trace(Kado::INFO, "%049d", 2);  // reaches the limit in the removed file
    EXPECT_EQ(files_in(dir_.path()), std::vector<std::string>{"kado.log"});
    EXPECT_EQ(kado_test::read_file(file), "");
    logger->trace(Kado::INFO, "%049d", 3);
    // The expected text is 48 zeros, a 3 and a newline.
    EXPECT_EQ(kado_test::read_file(file), std::string(49, '0').replace(48, 1, "3") + "\n");
}

// The configuration of a name is kept as long as a registered logger uses it. The loggers are made
// with new so that the test can choose when each one goes.
TEST_F(MasterLoggerTest, ConfigurationStaysWhileALoggerOfItsNameLives)
{
    ParameterSet ps;
    std::string const file = dir_.file("kado.log");
    ps.insert("Logger.Default.FileName", file);
    ps.insert("Logger.Twin.FileName", dir_.file("twin.log"));
    MasterLogger& master = MasterLogger::getCommonLogger(&ps);
    Logger* first = new Logger("Twin");
    Logger* second = new Logger("Twin");
    first->iflog(Kado::ERROR);
    second->iflog(Kado::ERROR);
    delete first;
    // Dropping the configuration with the first logger would leave the second one tracing through
    // a dead object.
    EXPECT_NE(master.find_configuration("Twin"), nullptr);
    second->trace(Kado::ERROR, "after");
    std::string const twin = kado_test::read_file(dir_.file("twin.log"));
    EXPECT_TRUE(like(twin, "##:##:##.### ERROR   Twin: after\n")) << twin;
    delete second;
    EXPECT_EQ(master.find_configuration("Twin"), nullptr);
    // Closing twin.log with the last Twin must leave the default's file open and usable.
    Kado::getLogger()->trace(Kado::ERROR, "default");
    std::string const text = kado_test::read_file(file);
    EXPECT_NE(text.find("default"), std::string::npos) << text;
}

// A logger named "Default" uses the default configuration itself. When it is destroyed at the end
// of the block, that configuration must not go as a named one would, because other loggers fall
// back to it.
TEST_F(MasterLoggerTest, DefaultConfigurationSurvivesUnregisteringDefault)
{
    ParameterSet ps;
    ps.insert("Logger.Default.FileName", dir_.file("kado.log"));
    MasterLogger& master = MasterLogger::getCommonLogger(&ps);
    {
        Logger named_default("Default");
        EXPECT_TRUE(named_default.iflog(Kado::ERROR));
    }
    ASSERT_NE(master.get_default_configuration(), nullptr);
    EXPECT_EQ(master.find_configuration("Default"), master.get_default_configuration());
    EXPECT_TRUE(Kado::getLogger()->iflog(Kado::ERROR));
    Kado::getLogger()->trace(Kado::ERROR, "still here");
    EXPECT_NE(kado_test::read_file(dir_.file("kado.log")).find("still here"), std::string::npos);
}

// Covers a registered logger, one that never called iflog and the common one. All three objects
// outlive the master, so releasing it must clear their pointers to it.
TEST_F(MasterLoggerTest, ReleasingDetachesEveryLogger)
{
    ParameterSet ps;
    ps.insert("Logger.Default.FileName", dir_.file("kado.log"));
    MasterLogger::getCommonLogger(&ps);
    Logger* registered = new Logger("Reg");
    Logger* unregistered = new Logger("Unreg");
    registered->iflog(Kado::ERROR);
    Logger* def = Kado::getLogger();
    MasterLogger::releaseCommonLogger();
    for (Logger* l : {registered, unregistered, def}) {
        EXPECT_EQ(l->get_master(), nullptr);
        EXPECT_EQ(l->get_log_level(), Kado::UNRESOLVED);
        EXPECT_FALSE(l->iflog(Kado::ERROR));
        // With no master this has to return quietly instead of following a null pointer.
        l->trace(Kado::ERROR, "dropped");
    }
    // Destroyed after the master: no call back into it (the sanitizer
    // build would see one).
    delete registered;
    delete unregistered;
}

// The common logger has to follow from the first master to the second, and a file used under the
// first must be opened again under the second.
TEST_F(MasterLoggerTest, RecreatingTheMasterReopensFiles)
{
    std::string const first = dir_.file("first.log");
    std::string const second = dir_.file("second.log");
    ParameterSet ps1;
    ps1.insert("Logger.Default.FileName", first);
    MasterLogger::getCommonLogger(&ps1);
    Kado::getLogger()->trace(Kado::INFO, "one");
    MasterLogger::releaseCommonLogger();
    // The list of open files is static. A descriptor left in it would be found by name when the
    // second master asks for first.log.
    EXPECT_TRUE(LoggerConfiguration::logFiles.empty());
    ParameterSet ps2;
    ps2.insert("Logger.Default.FileName", second);
    ps2.insert("Logger.Old.FileName", first);
    MasterLogger::getCommonLogger(&ps2);
    Kado::getLogger()->trace(Kado::INFO, "two");
    Logger old("Old");
    old.iflog(Kado::ERROR);
    old.trace(Kado::INFO, "three");
    // Without Overwrite an existing file is continued, so "one" is still there ahead of "three".
    EXPECT_EQ(kado_test::read_file(first), "one\nthree\n");
    EXPECT_EQ(kado_test::read_file(second), "two\n");
}

// The failure shows up during getCommonLogger, before any logger is used: tlkLogger stays null and
// the default file gets one ERROR line with the usual prefix.
TEST_F(MasterLoggerTest, ToolkitThatCannotOpenIsNotedInTheFile)
{
    ParameterSet ps;
    std::string const file = dir_.file("kado.log");
    ps.insert("Logger.Default.FileName", file);
    ps.insert("Logger.Default.TlkToolkitDir", dir_.file("nowhere"));
    MasterLogger::getCommonLogger(&ps);
    EXPECT_EQ(LoggerConfiguration::tlkLogger, nullptr);
    std::string text = kado_test::read_file(file);
    EXPECT_TRUE(like(text, "##:##:##.### ERROR   Default: Cannot initialize TARN Logger\n"))
        << text;
}

// Each bad value is reported through the toolkit when X registers, so the capture has to be in
// place first. The reported full name leaves out the leading "Logger.".
TEST_F(MasterLoggerTest, BadValuesAreReportedAndCountAsAbsent)
{
    ParameterSet extra;
    extra.insert("Logger.X.FileName", dir_.file("x.log"));
    extra.insert("Logger.X.MaxFileSize", "12abc");
    extra.insert("Logger.X.DateFormat", "soon");
    extra.insert("Logger.X.Overwrite", "maybe");
    kado_test::LogCapture log("ERROR", &extra);
    Logger x("X");
    x.iflog(Kado::ERROR);
    LoggerConfiguration* cfg = MasterLogger::getCommonLogger(nullptr).find_configuration("X");
    ASSERT_NE(cfg, nullptr);
    // "12abc" is reported, yet its leading digits are used and give 12. "soon" has no digits to
    // use and leaves the format at 2, and "maybe" leaves Overwrite false.
    EXPECT_EQ(cfg->get_file()->get_max_size(), 12);
    EXPECT_FALSE(cfg->get_file()->get_overwrite());
    EXPECT_EQ(cfg->get_date_format(), 2);
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{"value of wrong type: MaxFileSize (full name: "
                                        "X.MaxFileSize); requested type: int, actual value: 12abc",
                                        "value of wrong type: DateFormat (full name: "
                                        "X.DateFormat); requested type: int, actual value: soon",
                                        "value of wrong type: Overwrite (full name: X.Overwrite); "
                                        "requested type: bool, actual value: maybe"}));
}

TEST_F(MasterLoggerTest, TimeStringsHaveTheirForms)
{
    // One string serves all the cases, so getTimeString must replace its content: appended text
    // would fail the length check in like().
    std::string out;
    struct Case {
        int mode;
        char const* pattern;
    };
    // Mode 2 is the form seen in line prefixes, mode 3 puts the date on a line of its own before
    // the time, mode 4 has no characters awkward in a file name, and mode 0 is the date alone.
    Case const cases[] = {{2, "##:##:##.###"},
                          {3, "####/##/##\n##:##:##.###"},
                          {4, "########_#########"},
                          {0, "####/##/##"}};
    for (Case const& c : cases) {
        Kado::getTimeString(c.mode, out);
        EXPECT_TRUE(like(out, c.pattern)) << c.mode << " " << out;
    }
}

}  // namespace
