#include "tlk.h"
#include "tlk_capture.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace {

class ToolkitTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        TlkCloseToolkit();
        tlk::stop_capture();
    }
    kado_test::TempDir dir_;
};

TEST_F(ToolkitTest, WithoutPropertiesFileThereIsNoObject)
{
    TlkCloseToolkit();
    EXPECT_EQ(TlkOpenToolkit(dir_.file("missing.properties").c_str()), -1);
    EXPECT_EQ(TlkGetObject("myLog", 0), nullptr);
    EXPECT_EQ(TlkLogText(nullptr, "%s", TLK_TYPE_TEXT, "dropped", 0), -1);
}

TEST_F(ToolkitTest, TypedTextRecordBecomesOneLine)
{
    kado_test::write_file(dir_.file("log.properties"), "# toolkit\nfile = out.log\n");
    ASSERT_EQ(TlkOpenToolkit(dir_.file("log.properties").c_str()), 0);
    TlkObject object = TlkGetObject("myLog", 0);
    ASSERT_NE(object, nullptr);
    tlk::start_capture();

    TlkLogText(object, "#%s#|%s|%d|%f", TLK_TYPE_TEXT, "comp", TLK_TYPE_TEXT, "name", TLK_TYPE_INT,
               42, TLK_TYPE_DOUBLE, 2.5, 0);

    auto records = tlk::captured();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].kind, "text");
    EXPECT_EQ(records[0].format, "#%s#|%s|%d|%f");
    ASSERT_EQ(records[0].args.size(), 4u);
    EXPECT_EQ(records[0].args[2].type, TLK_TYPE_INT);
    EXPECT_EQ(records[0].args[2].int_value, 42);
    EXPECT_EQ(records[0].text, "#comp#|name|42|2.500000");
    TlkCloseToolkit();
    EXPECT_EQ(kado_test::read_file(dir_.file("out.log")), "#comp#|name|42|2.500000\n");
}

TEST_F(ToolkitTest, MessageRecordsCarryComponentAndNumber)
{
    kado_test::write_file(dir_.file("log.properties"), "file=msg.log\n");
    ASSERT_EQ(TlkOpenToolkit(dir_.file("log.properties").c_str()), 0);
    TlkObject object = TlkGetObject("myLog", 0);
    tlk::start_capture();
    TlkLogWarn(object, "asrengine_log", 1, 4, "DRQAE0004W: %s %s: Failed to open file '%s'.",
               TLK_TYPE_TEXT, "id", TLK_TYPE_TEXT, "Stanza::Open", TLK_TYPE_TEXT, "a.cfg", 0);
    auto records = tlk::captured();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].kind, "warn");
    EXPECT_EQ(records[0].component, "asrengine_log");
    EXPECT_EQ(records[0].number, 4);
    EXPECT_EQ(records[0].text, "DRQAE0004W: id Stanza::Open: Failed to open file 'a.cfg'.");
    EXPECT_EQ(
        records[0].line,
        "WARNING asrengine_log(1,4): DRQAE0004W: id Stanza::Open: Failed to open file 'a.cfg'.");
}

TEST(ToolkitFormat, FieldsFollowTheValueType)
{
    using tlk::Arg;
    struct Case {
        const char* format;
        std::vector<Arg> args;
        const char* expected;
    } cases[] = {
        {"%5d|%-4s|", {{TLK_TYPE_INT, 7, 0, ""}, {TLK_TYPE_TEXT, 0, 0, "ab"}}, "    7|ab  |"},
        {"%ld", {{TLK_TYPE_INT, -3, 0, ""}}, "-3"},
        {"%.2f", {{TLK_TYPE_DOUBLE, 0, 3.14159, ""}}, "3.14"},
        {"%d", {{TLK_TYPE_DOUBLE, 0, 1.5, ""}}, "1.5"},
        {"%s", {{TLK_TYPE_INT, 12, 0, ""}}, "12"},
        {"100%% %d", {{TLK_TYPE_INT, 1, 0, ""}}, "100% 1"},
        {"%d and %d", {{TLK_TYPE_INT, 1, 0, ""}}, "1 and %d"},
        {"tail %", {}, "tail %"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tlk::format_record(c.format, c.args), c.expected) << c.format;
    }
}

}  // namespace
