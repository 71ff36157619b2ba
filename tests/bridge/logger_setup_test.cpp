// The library's master logger as the engine's start-up sets it up: one
// configuration for every component, errors only, into "kado.log" in the
// working directory (started anew) and into the logging toolkit of the
// directory given, whatever logger existed before.
#include "logger_setup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "masterlogger_kado.h"
#include "parameter_set_kado.h"
#include "test_util.h"

namespace {

// Runs in a directory of its own and leaves no common logger behind.
class LoggerSetupTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Kado::MasterLogger::releaseCommonLogger();
        ASSERT_NE(getcwd(home_, sizeof(home_)), nullptr);
        ASSERT_EQ(chdir(dir_.path().c_str()), 0);
        bin_ = dir_.file("bin");
        mkdir(bin_.c_str(), 0775);
        kado_test::write_file(bin_ + "/asrengine_log.properties", "file = toolkit.out\n");
    }
    void TearDown() override
    {
        Kado::MasterLogger::releaseCommonLogger();
        EXPECT_EQ(chdir(home_), 0);
    }

    kado_test::TempDir dir_;
    std::string bin_;
    char home_[4097] = {};
};

TEST_F(LoggerSetupTest, ConfiguresTheCommonLoggerWhateverExistedBefore)
{
    struct Case {
        const char* name;
        const char* earlier;  // FileName of a logger made before; null: none
    };
    const Case cases[] = {
        {"no common logger yet", nullptr},
        {"the engine's logger replaced", "earlier.log"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kado_test::write_file("kado.log", "an earlier run\n");
        Kado::ParameterSet earlier;
        if (c.earlier) {
            earlier.insert("Logger.Default.FileName", c.earlier, "");
            earlier.insert("Logger.Default.DebugLevel", "DEBUG", "");
            Kado::MasterLogger::getCommonLogger(&earlier);
        }

        configure_master_logger(bin_.c_str());

        Kado::MasterLogger* master = Kado::MasterLogger::getSingleton();
        ASSERT_NE(master, nullptr);
        Kado::LoggerConfiguration* settings = master->get_default_configuration();
        ASSERT_NE(settings, nullptr);
        EXPECT_EQ(settings->get_log_level(), Kado::ERROR);
        ASSERT_NE(settings->get_file(), nullptr);
        EXPECT_EQ(settings->get_file()->get_name(), "kado.log");
        EXPECT_TRUE(settings->get_file()->get_overwrite());
        // Opened for writing: the earlier run's lines are gone.
        EXPECT_EQ(kado_test::read_file("kado.log"), "");
        EXPECT_NE(Kado::LoggerConfiguration::tlkLogger, nullptr);

        // A component's logger takes the default's level: errors only,
        // and they reach the file.
        Kado::Logger component(*master, "ASRSRCH");
        EXPECT_TRUE(component.iflog(Kado::ERROR));
        EXPECT_FALSE(component.iflog(Kado::WARNING));
        component.trace(Kado::ERROR, "search failed %d\n", 7);
        std::fflush(settings->get_file()->get_stream());
        EXPECT_NE(kado_test::read_file("kado.log").find("search failed 7"), std::string::npos);
        Kado::MasterLogger::releaseCommonLogger();
    }
}

}  // namespace
