// Averager: block and moving means, silence groups, parameter errors.
#include "fe_average_kado.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "assembly_frames.h"
#include "kado_log_capture.h"
#include "object_factory_kado.h"

namespace {

using Kado::Averager;
using Kado::ParamSet;
using kado_test::AssemblySource;
using ::testing::HasSubstr;

// A null method leaves the key out, so the module falls back on its own choice. Nothing is checked
// here, which lets the error tests pass 0, -2 or "Block" through to the module.
ParamSet averaging(int n, char const* method)
{
    ParamSet params;
    params.insert("number_frame_averaging", n);
    if (method) params.insert("averaging_method", method);
    return params;
}

// Frame t holds t and 10 t; a word "s" marks frame t as silence.
void feed(AssemblySource& source, int frames, int silent = -1)
{
    // The second value is ten times the first, so a mean that mixes the two coefficients can't go
    // unnoticed. Word 4 marks silence and 2 an ordinary frame; the default silent = -1 matches no
    // t.
    for (int t = 0; t < frames; ++t)
        source.values({float(t), float(10 * t)}, t == silent ? 4u : 2u);
    // The end mark closes a segment, so calling this twice on one source queues two segments.
    source.end();
}

// The first values of the output frames, "sil" for a silence frame.
std::vector<std::string> read_all(Averager& module)
{
    std::vector<std::string> got;
    std::vector<float> out(2);
    for (;;) {
        // Refilled before each read, because values left from the previous frame would hide
        // whether a silence frame was written to. No fed value is negative, so -1 can't be a real
        // mean.
        out.assign(2, -1.0f);
        Kado::DataStatus word(0);
        // The end and an error both stop the loop; a failure in mid-segment therefore shows up as
        // a list shorter than the expected one.
        if (module.read_frame(out.data(), true, &word) != Kado::statusOkE) break;
        if (word.get_word() == 4) {
            got.push_back(out[0] == -1.0f ? "sil" : "sil-written");
        } else {
            char text[32];
            // %g drops trailing zeros, so whole means read "1/10" and fractional ones "0.5/5".
            std::snprintf(text, sizeof text, "%g/%g", out[0], out[1]);
            got.push_back(text);
        }
    }
    return got;
}

// With n = 3 over frames 0 to 9, block takes 0-2, 3-5 and 6-8 and drops frame 9, while moving
// advances by one and gives 10 - 3 + 1 = 8 means. One silence frame silences each group it belongs
// to: for frame 4 that is the block 3-5, but the three moving groups that start at 2, 3 and 4.
TEST(Averager, BlockAndMovingMeans)
{
    struct Case {
        int n;
        char const* method;
        int silent;
        std::vector<std::string> outputs;
    } const cases[] = {
        {3, "block", -1, {"1/10", "4/40", "7/70"}},
        {3, "moving", -1, {"1/10", "2/20", "3/30", "4/40", "5/50", "6/60", "7/70", "8/80"}},
        {1,
         "block",
         -1,
         {"0/0", "1/10", "2/20", "3/30", "4/40", "5/50", "6/60", "7/70", "8/80", "9/90"}},
        {3, "block", 4, {"1/10", "sil", "7/70"}},
        {3, "moving", 4, {"1/10", "2/20", "sil", "sil", "sil", "6/60", "7/70", "8/80"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.n));
        AssemblySource source(2);
        feed(source, 10, c.silent);
        Averager module(averaging(c.n, c.method), nullptr, &source);
        ASSERT_TRUE(module.open_segment(ParamSet())) << module.get_error_info().get_message();
        EXPECT_EQ(module.get_dim(), 2);
        EXPECT_EQ(read_all(module), c.outputs);
        // Silence outputs count as delivered frames too: the moving case with silence ends at 8,
        // not 5.
        EXPECT_EQ(module.get_frame_index(), static_cast<int>(c.outputs.size()));
    }
}

// Bad parameters don't stop construction; they surface when open_segment returns false. The method
// name is case-sensitive, hence the refusal of "Block".
TEST(Averager, ConfigurationErrors)
{
    struct Case {
        int n;
        char const* method;
        char const* message;
    } const cases[] = {
        {3, "Block",
         "Averaging method (Block) is not valid . It should be either \"moving\" or \"block\"."},
        {0, "block", "Number of frames (0) is not valid. It should be >= 1."},
        {-2, "moving", "Number of frames (-2) is not valid. It should be >= 1."},
    };
    for (auto const& c : cases) {
        AssemblySource source(2);
        feed(source, 4);
        Averager module(averaging(c.n, c.method), nullptr, &source);
        EXPECT_FALSE(module.open_segment(ParamSet()));
        EXPECT_THAT(module.get_error_info().get_message(), HasSubstr(c.message));
        // After a refused open the dimension is still 0, so a read fails on that and reports the
        // dimension, not the parameter that caused the refusal.
        EXPECT_EQ(module.read_frame(nullptr, true, nullptr), Kado::statusErrE);
        EXPECT_THAT(module.get_error_info().get_message(),
                    HasSubstr("Dimension for features from previous front end is not valid (0)."));
        EXPECT_EQ(source.reads(), 0);
    }
    // A group of more values than a frame can count, and an input without
    // values, are refused before anything is read or allocated.
    struct Shape {
        // 2 values times 2^30 frames is 2^31, one more than a 32-bit int holds, although n by
        // itself is a valid int.
        int dim;
        int n;
        char const* message;
    } const shapes[] = {
        {2, 1 << 30, "Number of frames (1073741824) is not valid for dimension (2)."},
        {0, 2, "Dimension for features from previous front end is not valid (0)."},
    };
    for (Shape const& c : shapes) {
        SCOPED_TRACE(c.message);
        AssemblySource source(c.dim);
        feed(source, 4);
        Averager module(averaging(c.n, "block"), nullptr, &source);
        EXPECT_FALSE(module.open_segment(ParamSet()));
        EXPECT_THAT(module.get_error_info().get_message(), HasSubstr(c.message));
        EXPECT_EQ(module.get_dim(), 0);
        EXPECT_EQ(module.read_frame(nullptr, true, nullptr), Kado::statusErrE);
        EXPECT_EQ(source.reads(), 0);
    }
}

TEST(Averager, DefaultMethodWarnsOnceOverSegments)
{
    // The capture starts before the module is built, so a warning from the constructor would be
    // counted as well as one from either open.
    kado_test::LogCapture log("DEBUG");
    AssemblySource source(2);
    feed(source, 3);
    feed(source, 3);
    Averager module(ParamSet(), nullptr, &source);
    // One module runs both segments, since the warning is limited per module. Frames 0, 1, 2
    // average to 1/10, which also confirms the default group of three.
    for (int segment = 0; segment < 2; ++segment) {
        ASSERT_TRUE(module.open_segment(ParamSet()));
        EXPECT_EQ(read_all(module), std::vector<std::string>{"1/10"});
    }
    std::string const text = log.text();
    std::string const warning =
        "No averaging method has been specified yet. Default to block average of (3) frames.";
    size_t const first = text.find(warning);
    EXPECT_NE(first, std::string::npos) << text;
    // The search resumes one character past the first hit, so a repeat for the second segment
    // would be found. If there was no first hit, npos + 1 wraps to 0 and the line above is the one
    // that fails.
    EXPECT_EQ(text.find(warning, first + 1), std::string::npos) << text;
}

TEST(Averager, ReadAnswersAndRegistration)
{
    {
        AssemblySource source(2);
        source.values({1, 1}).wait().values({3, 3});
        Averager module(averaging(2, "block"), nullptr, &source);
        ASSERT_TRUE(module.open_segment(ParamSet()));
        // The first read takes {1, 1} and then meets the wait; the second needs just {3, 3} to
        // fill the group, so the half-filled group must survive between calls.
        EXPECT_EQ(module.read_frame(nullptr, false, nullptr), Kado::statusWaitE);
        EXPECT_EQ(module.read_frame(nullptr, false, nullptr), Kado::statusOkE);
    }
    {
        // A blocking read has no way to pass a wait on, so a wait from the input becomes an error.
        AssemblySource source(2);
        source.wait();
        Averager module(averaging(2, "block"), nullptr, &source);
        ASSERT_TRUE(module.open_segment(ParamSet()));
        EXPECT_EQ(module.read_frame(nullptr, true, nullptr), Kado::statusErrE);
        EXPECT_THAT(module.get_error_info().get_message(),
                    HasSubstr("Received wait status on read_frame() when blocking is requested."));
    }
    {
        AssemblySource source(2);
        source.error("input broke");
        Averager module(averaging(2, "block"), nullptr, &source);
        ASSERT_TRUE(module.open_segment(ParamSet()));
        EXPECT_EQ(module.read_frame(nullptr, true, nullptr), Kado::statusErrE);
        EXPECT_THAT(module.get_error_info().get_message(),
                    HasSubstr("Error status code received while reading frame."));
    }
    // The same module built through the registry: "type" selects it, and the stored parameters
    // apply because the runtime set is empty. The mean of frames 0 and 1 is 0.5 and 5.
    ParamSet params = averaging(2, "moving");
    params.insert("type", "averager");
    std::unique_ptr<Kado::FrontEnd<float>> type(Kado::NewFrontEndG<float>(params));
    ASSERT_TRUE(type);
    AssemblySource source(2);
    feed(source, 3);
    std::unique_ptr<Kado::FrontEndCtrl<float>> module(
        type->new_front_end_ctrl(ParamSet(), &source));
    ASSERT_TRUE(module->open_segment(ParamSet()));
    std::vector<float> out(2);
    ASSERT_EQ(module->read_frame(out.data(), true, nullptr), Kado::statusOkE);
    EXPECT_EQ(out, (std::vector<float>{0.5f, 5.0f}));
}

// A frame whose word marks it neither speech nor silence fails the read
// with the buffer's reason; the next segment averages from a clean start.
TEST(Averager, AFrameNeitherSpeechNorSilenceFailsOnlyItsSegment)
{
    kado_test::LogCapture quiet("FATAL");
    for (uint32_t const word : {0u, 1u}) {
        SCOPED_TRACE(word);
        AssemblySource source(2);
        // The marked frame is the second of a group of two, so the read fails with {5, 50} already
        // taken in. No end mark follows; the next segment begins right at the first frame from
        // feed.
        source.values({5, 50}).values({7, 70}, word);
        feed(source, 4);
        Averager module(averaging(2, "block"), nullptr, &source);
        ASSERT_TRUE(module.open_segment(ParamSet()));
        EXPECT_EQ(module.read_frame(nullptr, true, nullptr), Kado::statusErrE);
        EXPECT_THAT(module.get_error_info().get_message(),
                    HasSubstr("Error while pushing frame into state machine buffer."));
        ASSERT_TRUE(module.open_segment(ParamSet()));
        // Had {5, 50} stayed in the buffer, the first mean would be (5 + 0) / 2 = 2.5 instead of
        // 0.5.
        EXPECT_EQ(read_all(module), (std::vector<std::string>{"0.5/5", "2.5/25"}));
    }
}

}  // namespace
