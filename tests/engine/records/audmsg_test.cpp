// Audio message maps: a message found, and every way of not finding one,
// with a value too long for the result taken as absent.
#include "audmsg.h"

#include <gtest/gtest.h>

#include <string>

#include "../log_fixture.h"

namespace {

class AudMsgTest : public EngineLogTest {};

TEST_F(AudMsgTest, LooksUpTheFileOfAMessage)
{
    const std::string map = dir_.file("messages.map");
    kado_test::write_file(map,
                          "welcome:\n\tpcm = /audio/welcome.pcm\n"
                          "bye:\n\tfile = bye.pcm\n"
                          "huge:\n\tpcm = " +
                              std::string(5000, 'p') + "\n");
    struct Case {
        const char* message;
        std::string map;
        int result;
        const char* file;
    };
    const Case cases[] = {
        {"welcome", map, 0, "/audio/welcome.pcm"},
        {"bye", map, -1, ""},     // no "pcm"
        {"absent", map, -1, ""},  // no stanza
        {"huge", map, -1, ""},    // does not fit the result
        {"welcome", dir_.file("missing.map"), -1, ""},
        {"Welcome", map, -1, ""},  // names compare exactly
    };
    AudMsg messages;
    for (const Case& c : cases) {
        char* out = nullptr;
        EXPECT_EQ(messages.Get_PcmFile(c.message, c.map.c_str(), out), c.result) << c.message;
        ASSERT_NE(out, nullptr);
        EXPECT_STREQ(out, c.file) << c.message;
    }
}

}  // namespace
