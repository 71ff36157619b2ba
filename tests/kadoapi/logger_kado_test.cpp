/*
 * Checks how loggers resolve, clamp and keep their level, and how a record stores its items and
 * passes them on. A new logger has no level yet; the first iflog call looks it up in the
 * configuration, so the cases call iflog before they read a resolved level. The master logger is
 * shared by the whole process, so the logger cases either build a LogCapture ahead of their
 * loggers or release the common logger first.
 */
#include "logger_kado.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kado_log_capture.h"
#include "masterlogger_kado.h"

namespace {

using Kado::LogFormat;
using Kado::LogFormatItem;
using Kado::Logger;
using Kado::LogLevelEnum;
using Kado::MasterLogger;

TEST(LoggerTest, SetLogLevelClampsIntoTheScale)
{
    kado_test::LogCapture log;
    struct Case {
        int given;
        int stored;
    };
    // Stored levels run from 3 to 21, so 99 becomes 21 while 0, -1 and -4 become 3. Only -3 lies
    // outside that range and is still stored as given.
    Case const cases[] = {{0, 3}, {-1, 3}, {-4, 3}, {99, 21}, {-3, -3}, {3, 3}, {10, 10}, {21, 21}};
    Logger logger("Clamp");
    for (Case const& c : cases) {
        logger.set_log_level(static_cast<LogLevelEnum>(c.given));
        EXPECT_EQ(logger.get_log_level(), c.stored) << c.given;
    }
}

TEST(LoggerTest, LevelIsResolvedLazilyAndAgainAfterMinusThree)
{
    kado_test::LogCapture log("INFO");
    Logger logger("Lazy");
    // Reading the level doesn't trigger the lookup; only the iflog call on the next line does.
    EXPECT_EQ(logger.get_log_level(), Kado::UNRESOLVED);
    EXPECT_TRUE(logger.iflog(Kado::INFO));
    EXPECT_FALSE(logger.iflog(Kado::DEBUG));
    EXPECT_EQ(logger.get_log_level(), Kado::INFO);
    logger.set_log_level(Kado::MML);
    EXPECT_TRUE(logger.iflog(Kado::DEBUG));
    // This discards the level set by hand, and the next iflog looks up the configured INFO again.
    logger.set_log_level(Kado::UNRESOLVED);
    EXPECT_FALSE(logger.iflog(Kado::DEBUG));
    EXPECT_EQ(logger.get_log_level(), Kado::INFO);
}

TEST(LoggerTest, ConfigurationLevelsOutsideTheScaleAreClamped)
{
    kado_test::LogCapture log;
    MasterLogger& master = MasterLogger::getCommonLogger(nullptr);
    // The loggers are created after both entries are in place, and each resolves its own on its
    // first iflog: 25 ends as 21 and 1 as 3.
    master.set_log_level("High", static_cast<LogLevelEnum>(25));
    master.set_log_level("Low", static_cast<LogLevelEnum>(1));
    Logger high("High");
    Logger low("Low");
    EXPECT_TRUE(high.iflog(Kado::ERROR));
    EXPECT_EQ(high.get_log_level(), 21);
    EXPECT_TRUE(low.iflog(Kado::ERROR));
    EXPECT_EQ(low.get_log_level(), 3);
}

TEST(LoggerTest, UnresolvedConfigurationNeverEmits)
{
    Kado::ParameterSet extra;
    // The value is no usable level. The logger then stays unresolved and silent, instead of
    // falling back to the ERROR given to the capture.
    extra.insert("Logger.Odd.DebugLevel", "loud");
    kado_test::LogCapture log("ERROR", &extra);
    Logger logger("Odd");
    EXPECT_FALSE(logger.iflog(Kado::ERROR));
    EXPECT_EQ(logger.get_log_level(), Kado::UNRESOLVED);
    EXPECT_FALSE(logger.iflog(Kado::ERROR));
}

TEST(LogFormatTest, ItemsKeepTheirTypesAndResetEmpties)
{
    LogFormat record;
    EXPECT_EQ(record.get_line(), -1);
    char text[] = "abc";
    std::string owned = "own";
    // The five operands give the types 5, 1, 2, 3 and 4 in this order, so a float is not widened
    // to a double and a character pointer is told apart from a string.
    record << text << 5 << 2.5f << 2.5 << owned;
    EXPECT_EQ(record.get_count(), 5);
    std::vector<int> types;
    for (LogFormatItem const& item : record.get_items())
        types.push_back(item.get_type());
    EXPECT_EQ(types, (std::vector<int>{5, 1, 2, 3, 4}));

    // A streamed string is a copy; a character pointer is not.
    owned = "changed";
    text[0] = 'X';
    std::vector<std::string> texts;
    for (LogFormatItem const& item : record.get_items()) {
        // Number items have no text and return null, which must not reach the std::string
        // constructor.
        if (item.get_text()) texts.push_back(item.get_text());
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"Xbc", "own"}));

    // Copies of items own their own strings.
    std::list<LogFormatItem> copy = record.get_items();
    record.set_file("src/x.cpp");
    record.set_line(12);
    record.reset();
    EXPECT_EQ(record.get_count(), 0);
    EXPECT_TRUE(record.get_items().empty());
    EXPECT_EQ(record.get_file(), "");
    EXPECT_EQ(record.get_line(), -1);
    EXPECT_STREQ(copy.back().get_text(), "own");
}

TEST(LoggerTest, TraceSendsTheSameRecordUntilReset)
{
    kado_test::LogCapture log;
    Logger logger("Twice");
    LogFormat* record = logger.get_list();
    // The record belongs to the logger and keeps its items between calls, so it is cleared before
    // being filled.
    record->reset();
    *record << "one" << 2;
    logger.trace(Kado::ERROR);
    logger.trace(Kado::ERROR);
    // Items arrive as separate messages, and the second trace repeats both because sending doesn't
    // empty the record.
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"one", "2", "one", "2"}));
}

TEST(LoggerTest, DefaultLevelFunctionsTouchOnlyTheDefaultLogger)
{
    kado_test::LogCapture log;
    Logger other("Default");
    // This resolves the level to ERROR beforehand, so a change leaking over from the default
    // logger would show.
    EXPECT_TRUE(other.iflog(Kado::ERROR));
    Kado::SetLogLevelG(Kado::DEBUG);
    EXPECT_EQ(Kado::GetLogLevelG(), Kado::DEBUG);
    EXPECT_EQ(other.get_log_level(), Kado::ERROR);
    // A logger that merely carries the name "Default" is a different object from the default
    // logger.
    EXPECT_NE(Kado::getLogger(), &other);
}

TEST(LoggerTest, WithoutMasterLoggerTheDefaultLoggerIsSilent)
{
    MasterLogger::releaseCommonLogger();
    Logger* logger = Kado::getLogger();
    ASSERT_NE(logger, nullptr);
    EXPECT_FALSE(logger->iflog(Kado::ERROR));
    // Even the level that lets DEBUG through elsewhere doesn't make the logger speak while no
    // master logger exists.
    Kado::SetLogLevelG(Kado::MML);
    EXPECT_FALSE(Kado::getLogger()->iflog(Kado::ERROR));
    logger->trace(Kado::ERROR, "dropped %d", 1);
}

// A library used by a program that made no master logger: its named
// loggers are quiet, never an abort.
TEST(LoggerTest, NamedLoggerBeforeMasterLoggerIsQuiet)
{
    MasterLogger::releaseCommonLogger();
    Logger logger("Early");
    // Covers the constructor from std::string beside the one from a character pointer.
    Logger other(std::string("Early"));
    EXPECT_FALSE(logger.iflog(Kado::ERROR));
    logger.trace(Kado::ERROR, "dropped %d", 1);
    other.trace(Kado::ERROR, "dropped");
    // Neither creating nor using the loggers may bring a master logger into being.
    EXPECT_EQ(MasterLogger::getSingleton(), nullptr);
}

}  // namespace
