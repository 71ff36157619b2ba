// Per-user defaults: queries and sets of the three defaults in the user
// record, and the fixed audio settings.
#include "defaults.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "../record_fixture.h"
#include "stanza.h"

namespace {

using DefaultsTest = RecordTest;

using Query = int (Defaults::*)(const char*, char*&);
using Set = int (Defaults::*)(const char*, const char*);

// A row ties a record tag to the member functions that read and write it, so the tests below can
// call them through (defaults.*d.query) and (defaults.*d.set) and run the same checks over the
// whole table.
struct Default {
    const char* tag;
    Query query;
    Set set;
};

// The order counts: QueriesOfARecordWithAndWithoutDefaults pairs row i with values[i] and stops at
// 3, so a new row needs a value at the same index and a higher bound there.
const Default kDefaults[] = {
    {"Default_Topics", &Defaults::Query_Topics, &Defaults::Set_Topics},
    {"Default_Taskid", &Defaults::Query_Taskid, &Defaults::Set_Taskid},
    {"Default_Enrollid", &Defaults::Query_Enrollid, &Defaults::Set_Enrollid},
};

TEST_F(DefaultsTest, QueriesOfARecordWithAndWithoutDefaults)
{
    tree_.user("plain", "User:\n\tName = P\n");
    tree_.user("set",
               "User:\n\tName = S\nDefaults:\n\tDefault_Topics = t1 t2\n"
               "\tDefault_Taskid = cmd\n\tDefault_Enrollid = e01\n");
    const char* values[] = {"t1 t2", "cmd", "e01"};
    Defaults defaults;
    for (int i = 0; i < 3; ++i) {
        const Default& d = kDefaults[i];
        // The non-null start value makes a query that fails to store its result visible, since the
        // pointer would still lead to the fixture object and not to the expected text.
        char* out = reinterpret_cast<char*>(this);
        EXPECT_EQ((defaults.*d.query)("set", out), 0) << d.tag;
        EXPECT_STREQ(out, values[i]);
        // A record that lacks the tag answers 64 and a user without a record 62. Both give an
        // empty string, so a caller can tell them apart by the code alone.
        EXPECT_EQ((defaults.*d.query)("plain", out), 64) << d.tag;
        EXPECT_STREQ(out, "");
        EXPECT_EQ((defaults.*d.query)("ghost", out), 62) << d.tag;
        EXPECT_STREQ(out, "");
        EXPECT_EQ((defaults.*d.query)("../plain", out), 62) << d.tag;
    }
    // A query of a user without a record leaves no trace in the log.
    EXPECT_TRUE(capture().messages.empty());
}

TEST_F(DefaultsTest, SetsAppendTheStanzaAndKeepTheRest)
{
    const std::string record =
        tree_.user("u1", "# the user\nUser:\n\tName = Ann\nInfo:\n\tVersion = 10.0\n");
    Defaults defaults;
    ASSERT_EQ(defaults.Set_Taskid("u1", "dictation"), 0);
    Stanza file;
    ASSERT_EQ(file.open(record.c_str(), 0), 0);
    ASSERT_EQ(file.Num_Stanzas(), 3);
    // Stanzas count from 0: the record starts with User and Info, so the appended one has index 2
    // of 3.
    EXPECT_STREQ(file.Stanza_Name(2), "Defaults");
    EXPECT_STREQ(file.Get("Defaults", "Default_Taskid"), "dictation");
    EXPECT_STREQ(file.Get("User", "Name"), "Ann");
    EXPECT_STREQ(file.Get("Info", "Version"), "10.0");
    file.close();
    EXPECT_TRUE(kado_test::contains(kado_test::read_file(record), "# the user\n"));

    // Each tag's own name is stored as its value, so a set or query that reached for a
    // neighbouring tag would read back the wrong name.
    for (const Default& d : kDefaults) {
        ASSERT_EQ((defaults.*d.set)("u1", d.tag), 0) << d.tag;
        char* out = nullptr;
        EXPECT_EQ((defaults.*d.query)("u1", out), 0) << d.tag;
        EXPECT_STREQ(out, d.tag);
    }
    // A long default is cut to its buffer.
    const std::string topics(700, 't');
    ASSERT_EQ(defaults.Set_Topics("u1", topics.c_str()), 0);
    char* out = nullptr;
    EXPECT_EQ(defaults.Query_Topics("u1", out), 0);
    EXPECT_EQ(std::string(out), topics.substr(0, 511));
}

TEST_F(DefaultsTest, SetsOfAUserWithoutARecordCreateNothing)
{
    Defaults defaults;
    for (const Default& d : kDefaults) {
        EXPECT_EQ((defaults.*d.set)("ghost", "x"), 62) << d.tag;
        EXPECT_EQ((defaults.*d.set)("..", "x"), 62) << d.tag;
    }
    struct stat status;
    EXPECT_NE(stat(tree_.userDir("ghost").c_str(), &status), 0);
    EXPECT_NE(stat(tree_.userRecord("ghost").c_str(), &status), 0);
}

TEST_F(DefaultsTest, AFailedWriteIsReportedAndLeavesTheRecord)
{
    const std::string record = tree_.user("u1", "User:\n\tName = Ann\n");
    // A directory at the record's name plus "~" makes the set fail with 63, and the record must
    // come through byte for byte.
    kado_test::RecordTree::makeDirectory(record + "~");
    Defaults defaults;
    EXPECT_EQ(defaults.Set_Enrollid("u1", "e01"), 63);
    EXPECT_EQ(kado_test::read_file(record), "User:\n\tName = Ann\n");
}

TEST_F(DefaultsTest, FixedAudioSettings)
{
    using AudioQuery = int (Defaults::*)(int&);
    using AudioSet = int (Defaults::*)(int);
    struct Audio {
        AudioQuery query;
        AudioSet set;
        int value;
    };
    const Audio settings[] = {
        {&Defaults::Query_Audio_Device, &Defaults::Set_Audio_Device, 1},
        {&Defaults::Query_Audio_Input_Mode, &Defaults::Set_Audio_Input_Mode, 1},
        {&Defaults::Query_Audio_Input_Gain, &Defaults::Set_Audio_Input_Gain, 50},
        {&Defaults::Query_Audio_Output_Mode, &Defaults::Set_Audio_Output_Mode, 512},
        {&Defaults::Query_Audio_Output_Gain, &Defaults::Set_Audio_Output_Gain, 50},
    };
    Defaults defaults;
    for (const Audio& a : settings) {
        // The set answers 1 and changes nothing: 80 is none of the expected values, so a set that
        // took effect would show in the query after it.
        EXPECT_EQ((defaults.*a.set)(80), 1);
        int out = -7;
        EXPECT_EQ((defaults.*a.query)(out), 0);
        EXPECT_EQ(out, a.value);
    }
}

}  // namespace
