// System variables: environment, configuration and derived values.
#include "sysvars.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>

#include "stanza.h"
#include "test_util.h"

namespace {

using kado_test::TempDir;
using kado_test::write_file;

// Variables that SetUp clears and TearDown restores. HOME and TOP are here because the dollar
// cases read them. A variable that a new test sets must be listed too, or its value stays in the
// environment for later tests.
const char* const kEnvironment[] = {"SPCH_ROOT", "SPCH_BIN", "SPCH_RW",     "SPCH_USERS",
                                    "SPCH_DUF",  "SPCH_RO",  "SPCH_PATH",   "SPCH_RUN",
                                    "SPCH_TRN",  "SPCH_LOG", "SPCH_PCMFMT", "SPCH_PCMSAV",
                                    "SPCH_CFG",  "HOME",     "TOP"};

// Starts from no variables in the environment and no cached values, and puts
// both back afterwards.
class SysvarsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* name : kEnvironment) {
            // The value is copied into a string because the pointer from getenv may not survive
            // unsetenv.
            if (const char* value = std::getenv(name)) saved_[name] = value;
            unsetenv(name);
        }
        sysvend();
    }
    void TearDown() override
    {
        sysvend();
        // Clearing the whole list first means a variable that was unset before the test ends up
        // unset again; saved_ holds only those that had a value.
        for (const char* name : kEnvironment)
            unsetenv(name);
        for (const auto& entry : saved_)
            setenv(entry.first.c_str(), entry.second.c_str(), 1);
    }
    // Returns the path by value, so a c_str() taken from the call lasts only until the end of that
    // full expression.
    std::string config(const std::string& text, const char* name = "engine.cfg")
    {
        std::string path = dir_.file(name);
        write_file(path, text);
        return path;
    }
    // Turns a null result into "(null)", because building a std::string from a null pointer is
    // undefined; a null also stays distinct from an empty value.
    static std::string get(SystemVariableId id)
    {
        const char* value = sysvget(id);
        return value ? value : "(null)";
    }

    TempDir dir_;
    std::map<std::string, std::string> saved_;
};

TEST_F(SysvarsTest, EnvironmentBeatsTheConfiguration)
{
    std::string path =
        config("Variables:\n\tSPCH_RUN = /cfg/run\n\tSPCH_LOG = /cfg/log\n\tSPCH_BIN = /cfg/bin\n");
    setenv("SPCH_RUN", "/env/run", 1);
    sysvars(path.c_str());
    EXPECT_EQ(get(SPCH_RUN), "/env/run");
    EXPECT_EQ(get(SPCH_LOG), "/cfg/log");
    // Neither source sets SPCH_ROOT, so it comes from SPCH_BIN with the last component cut:
    // "/cfg/bin" gives "/cfg".
    EXPECT_EQ(get(SPCH_ROOT), "/cfg");
}

// Only a leading dollar is replaced, and the name ends at the slash. An unset variable counts as
// empty, so "$HOME/speech" becomes "/speech".
TEST_F(SysvarsTest, DollarValuesTakeTheEnvironment)
{
    struct Case {
        const char* value;
        const char* home;
        const char* want;
    };
    const Case cases[] = {
        {"$HOME/speech", "/home/a", "/home/a/speech"},
        {"$HOME/speech", nullptr, "/speech"},
        {"$HOME", "/home/a", "/home/a"},
        {"$TOP", nullptr, ""},
        {"/plain/$HOME", "/home/a", "/plain/$HOME"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        sysvend();
        if (c.home)
            setenv("HOME", c.home, 1);
        else
            unsetenv("HOME");
        sysvars(config(std::string("Variables:\n\tSPCH_RW = ") + c.value + "\n").c_str());
        EXPECT_EQ(get(SPCH_RW), c.want);
    }
}

// Cutting "/etc/eng/engine.cfg" once gives SPCH_BIN and cutting again gives SPCH_ROOT. SPCH_RW
// falls back to the root, and the users and temp paths are built below it. The two PCM values have
// no default and read as empty.
TEST_F(SysvarsTest, DerivedFromTheConfigurationDirectory)
{
    // No file there: a missing configuration acts as an empty one.
    sysvars("/etc/eng/engine.cfg");
    EXPECT_EQ(get(SPCH_BIN), "/etc/eng");
    EXPECT_EQ(get(SPCH_ROOT), "/etc");
    EXPECT_EQ(get(SPCH_RW), "/etc");
    EXPECT_EQ(get(SPCH_USERS), "/etc/users");
    EXPECT_EQ(get(SPCH_DUF), "/etc/users/client.dfl");
    EXPECT_EQ(get(SPCH_RUN), "/etc/temp");
    EXPECT_EQ(get(SPCH_TRN), "/etc/temp");
    EXPECT_EQ(get(SPCH_LOG), "/etc/temp");
    EXPECT_EQ(get(SPCH_PCMFMT), "");
    EXPECT_EQ(get(SPCH_PCMSAV), "");
    EXPECT_EQ(get(SPCH_NONE), "");
}

TEST_F(SysvarsTest, ReadOnlyDataDependsOnTheVocabsFolder)
{
    std::string root = dir_.file("inst");
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root + "/bin").c_str(), 0755), 0);
    std::string path = root + "/bin/engine.cfg";
    write_file(path, "# no variables\n");

    sysvars(path.c_str());
    EXPECT_EQ(get(SPCH_ROOT), root);
    EXPECT_EQ(get(SPCH_RO), root);
    EXPECT_EQ(get(SPCH_PATH), root + "/langs/%L/pools");

    // The folder is looked for when values are worked out, so the cached SPCH_RO must be dropped
    // before the second load can notice it.
    sysvend();
    ASSERT_EQ(mkdir((root + "/vocabs").c_str(), 0755), 0);
    sysvars(path.c_str());
    EXPECT_EQ(get(SPCH_RO), root + "/vocabs");
    EXPECT_EQ(get(SPCH_PATH), root + "/vocabs/langs/%L/pools");
}

// "bin" has no slash to cut at, so its parent is written as "bin/..". With only SPCH_ROOT set,
// SPCH_BIN is "/r/bin" and the configuration's directory "/x" is not used. A bare file name stands
// for the current directory.
TEST_F(SysvarsTest, StartingPoints)
{
    struct Case {
        const char* name;
        const char* bin;
        const char* root;
        const char* cfg;
        std::string wantBin;
        std::string wantRoot;
    };
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    const Case cases[] = {
        {"SPCH_BIN without a slash", "bin", nullptr, "/x/engine.cfg", "bin", "bin/.."},
        {"SPCH_ROOT alone", nullptr, "/r", "/x/engine.cfg", "/r/bin", "/r"},
        {"configuration without a slash", nullptr, nullptr, "engine.cfg", cwd,
         std::string(cwd).substr(0, std::string(cwd).rfind('/'))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sysvend();
        // Both variables are set or unset in each case, as a value left from the case before would
        // change the starting point.
        if (c.bin)
            setenv("SPCH_BIN", c.bin, 1);
        else
            unsetenv("SPCH_BIN");
        if (c.root)
            setenv("SPCH_ROOT", c.root, 1);
        else
            unsetenv("SPCH_ROOT");
        sysvars(c.cfg);
        EXPECT_EQ(get(SPCH_BIN), c.wantBin);
        EXPECT_EQ(get(SPCH_ROOT), c.wantRoot);
    }
}

// By name, the lookup is case-sensitive and gives null for unknown names and for SPCH_NONE, even
// though the configuration defines it; by id, SPCH_NONE gives an empty string.
TEST_F(SysvarsTest, LookupByName)
{
    sysvars(config("Variables:\n\tSPCH_RUN = /run\n\tSPCH_NONE = x\n\tOTHER = y\n").c_str());
    EXPECT_STREQ(sysvget("SPCH_RUN"), "/run");
    EXPECT_EQ(sysvget("SPCH_NONE"), nullptr);
    EXPECT_EQ(sysvget("OTHER"), nullptr);
    EXPECT_EQ(sysvget("spch_run"), nullptr);
    EXPECT_EQ(sysvget((const char*)nullptr), nullptr);
    EXPECT_STREQ(sysvget(SPCH_NONE), "");
}

TEST_F(SysvarsTest, LoadedOnFirstUseAndAgainAfterEnd)
{
    // With no earlier call to sysvars, SPCH_CFG names the file to load.
    setenv("SPCH_CFG", config("Variables:\n\tSPCH_RUN = /a\n", "a.cfg").c_str(), 1);
    EXPECT_EQ(get(SPCH_RUN), "/a");  // sysvars runs on first use
    setenv("SPCH_CFG", config("Variables:\n\tSPCH_RUN = /b\n", "b.cfg").c_str(), 1);
    setenv("SPCH_RUN", "/env", 1);
    EXPECT_EQ(get(SPCH_RUN), "/a");  // cached
    // Removed before the reload, since the environment would otherwise win over "/b" from the
    // file.
    unsetenv("SPCH_RUN");
    sysvend();
    EXPECT_EQ(get(SPCH_RUN), "/b");
}

// The order of reads matters: a derived value is worked out when first read and then kept.
// SPCH_USERS is read before the change and stays "/rw/users", while SPCH_RUN is first read after
// it and becomes "/other/temp".
TEST_F(SysvarsTest, SetReplacesOneValue)
{
    sysvars(config("Variables:\n\tSPCH_RW = /rw\n").c_str());
    EXPECT_EQ(get(SPCH_USERS), "/rw/users");
    const char* copy = sysvset(SPCH_RW, "/other");
    EXPECT_STREQ(copy, "/other");
    EXPECT_EQ(get(SPCH_RW), "/other");
    EXPECT_EQ(get(SPCH_USERS), "/rw/users");  // derived before the change
    EXPECT_EQ(get(SPCH_RUN), "/other/temp");
    EXPECT_STREQ(sysvset(SPCH_BIN, nullptr), "");  // never null: SPCH_ROOT must end
    // First read of SPCH_ROOT: the empty SPCH_BIN has no slash, so "/.." is appended to nothing.
    EXPECT_EQ(get(SPCH_ROOT), "/..");
    EXPECT_EQ(sysvset(SPCH_NONE, "x"), nullptr);
    EXPECT_STREQ(sysvget(SPCH_NONE), "");
}

TEST_F(SysvarsTest, FromAnOpenConfiguration)
{
    Stanza cfg("test");
    ASSERT_EQ(cfg.open(config("Variables:\n\tSPCH_LOG = /log\n", "dir.cfg").c_str(), O_RDWR), 0);
    sysvars(cfg);
    EXPECT_EQ(get(SPCH_LOG), "/log");
    // The directory comes from the path the stanza was opened with, as no path is passed to
    // sysvars here.
    EXPECT_EQ(get(SPCH_BIN), dir_.path());
    EXPECT_EQ(cfg.close(), 0);
}

}  // namespace
