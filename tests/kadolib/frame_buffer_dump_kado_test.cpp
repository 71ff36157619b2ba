// The front-end module "frame_buffer_dump": a pass-through buffer that
// writes each segment through an output writer when the segment closes.
#include "frame_buffer_dump_kado.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "file_util_kado.h"
#include "kado_log_capture.h"
#include "object_factory_kado.h"
#include "param_set_kado.h"
#include "scripted_frame_source.h"
#include "test_util.h"

namespace {
namespace frame_buffer_dump_kado_test {

using Kado::ParamSet;
using kado_test::contains;

// Keeps a front-end type together with the controller made from it. Members are destroyed in
// reverse order, so the controller goes before the type that created it.
struct Module {
    std::unique_ptr<Kado::FrontEnd<float>> type;
    std::unique_ptr<Kado::FrontEndCtrl<float>> ctrl;
    Kado::FrontEndCtrl<float>* operator->() const { return ctrl.get(); }
};

// Builds the type from the parameters and then a controller reading from the input. The parameters
// are taken by value, so adding the default type leaves the caller's set alone. The input stays
// with the caller, and each test declares it before the module so that it outlives it.
Module Make(ParamSet params, Kado::FrontEndItf<float>* input)
{
    if (!params.find("type")) params.insert("type", "frame_buffer_dump");
    Module m;
    m.type.reset(Kado::NewFrontEndG<float>(params));
    m.ctrl.reset(m.type->new_front_end_ctrl(ParamSet(), input));
    return m;
}

// Makes the parameters for one segment with a single entry. The key is an argument because the
// path to the writer's file name differs: "fe_out.file" directly, "dump.fe_out.file" through a
// pipeline.
ParamSet Segment(std::string const& key, std::string const& file)
{
    ParamSet p;
    p.insert(key, file);
    return p;
}

// A new fixture is built for each test, so neither log entries nor dump files carry over from one
// test to another.
class FrameBufferDumpTest : public ::testing::Test {
protected:
    kado_test::LogCapture log{"ERROR"};
    kado_test::TempDir dir;
};

TEST_F(FrameBufferDumpTest, TextDumpOfTheWholeSegment)
{
    // Four frames of width 2. A value is 100 times the frame number plus the column, so frame 3
    // holds 300 and 301.
    kado_test::ScriptedSegmentSource<float> input(4, 2);
    Module m = Make(ParamSet(), &input);
    ASSERT_TRUE(m->open_segment(Segment("fe_out.file", dir.file("a.txt"))));
    // The consumer reads one frame only; the dump pulls the rest.
    float frame[2] = {};
    ASSERT_EQ(Kado::statusOkE, m->read_frame(frame, true, nullptr));
    EXPECT_EQ(4, m->get_frame_count());
    m->close_segment();
    std::string const text = kado_test::read_file(dir.file("a.txt"));
    // No ID was given and the input reports no rate, so the header falls back to "<unknown>" and
    // 0.
    EXPECT_EQ(0u, text.find("id: <unknown>, frames: 4, width: 2, frames/sec: 0\n")) << text;
    EXPECT_TRUE(contains(text, "dat     3: 300.000 301.000\n")) << text;
    // A second close writes nothing again.
    kado_test::write_file(dir.file("a.txt"), "");
    // The file has just been emptied, so a repeated dump would be visible as text in it.
    m->close_segment();
    EXPECT_EQ("", kado_test::read_file(dir.file("a.txt")));
    // The buffered frames stay readable until the next segment.
    ASSERT_TRUE(m->set_frame_index(3));
    ASSERT_EQ(Kado::statusOkE, m->read_frame(frame, true, nullptr));
    EXPECT_EQ(301.0f, frame[1]);
}

TEST_F(FrameBufferDumpTest, SilenceAndSegmentParameters)
{
    // The middle frame is marked as silence. It gets a "sil" row, and its scripted values 3 and 4
    // appear there as zeros.
    kado_test::ScriptedFrameSource input(
        2, {{{1, 2}, Kado::dataOkE}, {{3, 4}, Kado::dataSilenceE}, {{5, 6}, Kado::dataOkE}},
        Kado::statusEofE, true);
    ParamSet params;
    params.insert("fe_out.line", 24);
    Module m = Make(params, &input);
    ParamSet segment = Segment("fe_out.file", dir.file("s.txt"));
    segment.insert("fe_out.ID", "utt1");
    ASSERT_TRUE(m->open_segment(segment));
    // Nothing has been read at this point, so all three frames in the file were fetched because of
    // the close.
    m->close_segment();
    std::string const text = kado_test::read_file(dir.file("s.txt"));
    EXPECT_EQ(0u, text.find("id: utt1, frames: 3, width: 2")) << text;
    EXPECT_TRUE(contains(text, "sil     1:   0.000   0.000\n")) << text;

    // Two segments, two files, each with its own frames.
    input.set_frame_index(0);
    // The wildcard key reaches the writer's file name just as "fe_out.file" does.
    ASSERT_TRUE(m->open_segment(Segment("*.file", dir.file("t.txt"))));
    m->close_segment();
    // The comparison starts at the first line break because the header carries the ID, which only
    // the first segment was given.
    EXPECT_EQ(text.substr(text.find('\n')),
              kado_test::read_file(dir.file("t.txt"))
                  .substr(kado_test::read_file(dir.file("t.txt")).find('\n')));
}

TEST_F(FrameBufferDumpTest, SoxDatWithAFixedRate)
{
    kado_test::ScriptedFrameSource input(1, kado_test::ScriptedFrameSource::numbered(3, 1),
                                         Kado::statusEofE, true);
    ParamSet params;
    // The key in capitals picks the output format here, while "fe_out.file" in the segment
    // parameters still names the file.
    params.insert("fe_out.FILE", "soxdat");
    // The time column is the frame number divided by this rate: frame 2 is written at 2 / 100 =
    // 0.02 seconds.
    params.insert("fe_out.frames_per_sec", 100);
    Module m = Make(params, &input);
    ASSERT_TRUE(m->open_segment(Segment("fe_out.file", dir.file("a.sox"))));
    m->close_segment();
    EXPECT_EQ("; Sample Rate 100\n  0.000000 0\n  0.010000 1\n  0.020000 2\n",
              kado_test::read_file(dir.file("a.sox")));
}

TEST_F(FrameBufferDumpTest, AFailedDumpIsLoggedAndKept)
{
    kado_test::ScriptedSegmentSource<float> input(3, 2);
    ParamSet params;
    params.insert("fe_out.type", "soxdat");
    params.insert("fe_out.frames_per_sec", 100);
    Module m = Make(params, &input);
    ASSERT_TRUE(m->open_segment(Segment("fe_out.file", dir.file("wide.sox"))));
    // Width 2 is accepted when the segment opens and rejected only here. The close does not throw;
    // the failure goes to the log and to the module's error info.
    m->close_segment();
    EXPECT_EQ("", kado_test::read_file(dir.file("wide.sox")));
    std::string const message = m->get_error_info().get_message();
    // Only the start of the message is compared, since more detail follows the "[[".
    EXPECT_EQ(0u, message.find("Failed to dump the buffer: FEOutputSoxDat: only supports feature "
                               "vectors of width 1. [["))
        << message;
    EXPECT_TRUE(log.contains("Failed to dump the buffer: FEOutputSoxDat: only supports"));
    // The module lives on: the next segment works as before.
    input.set_frame_index(0);
    ASSERT_TRUE(m->open_segment(Segment("fe_out.file", dir.file("again.sox"))));
}

TEST_F(FrameBufferDumpTest, WriterExceptionsReachTheCaller)
{
    kado_test::ScriptedSegmentSource<float> input(3, 2);
    Module m = Make(ParamSet(), &input);
    // Opening without a file name succeeds. The lack is noticed at the close, and unlike the width
    // error above it is thrown to the caller.
    ASSERT_TRUE(m->open_segment(ParamSet()));
    EXPECT_EQ("FEOutputFloatText: output file not specified.",
              kado_test::invalid_argument_text([&] { m->close_segment(); }));

    // An unknown writer type fails earlier, while the module is being made and before any segment
    // exists.
    ParamSet bad;
    bad.insert("fe_out.type", "nothing");
    EXPECT_EQ("FrontEndOutput: invalid front end output type: nothing",
              kado_test::invalid_argument_text([&] { Make(bad, &input); }));
}

TEST_F(FrameBufferDumpTest, InAPipelineEachSegmentIsWrittenOnce)
{
    kado_test::ScriptedSegmentSource<float> input(2, 3);
    input.set_properties_rate(100);
    ParamSet params;
    params.insert("type", "pipeline");
    // "modules" names the single stage, and that name becomes the prefix of its parameters, for
    // the segment as well as for the construction.
    params.insert("modules", "dump");
    params.insert("dump.type", "frame_buffer_dump");
    Module m = Make(params, &input);
    // Plays one whole segment and leaves it open on purpose, so that the caller decides what
    // closes it. A failed ASSERT leaves only this lambda, not the test.
    auto run = [&](std::string const& name) {
        input.set_frame_index(0);
        // The pipeline closes its modules first: nothing is open yet, or
        // the previous segment is written now.
        ASSERT_NO_THROW(m->open_segment(Segment("dump.fe_out.file", dir.file(name))));
        std::vector<float> frame(3);
        while (m->read_frame(frame.data(), true, nullptr) == Kado::statusOkE) {}
    };
    // Checks the dump and then deletes it, so that a second write of the same segment would bring
    // the file back and be caught at the end.
    auto written_once = [&](std::string const& name) {
        std::string const text = kado_test::read_file(dir.file(name));
        EXPECT_EQ(0u, text.find("id: <unknown>, frames: 2, width: 3, frames/sec: 100\n")) << text;
        std::remove(dir.file(name).c_str());
    };
    run("p1.txt");
    // Reading up to the end of the data does not write the file; only closing the segment does.
    EXPECT_FALSE(Kado::ExistFileG(dir.file("p1.txt")));
    // Opening the second segment closes the first, which is what writes p1.txt.
    run("p2.txt");
    written_once("p1.txt");
    m->close_segment();
    written_once("p2.txt");
    // This segment is already closed and written. Neither this close nor the one made by the next
    // open may dump it again.
    m->close_segment();
    run("p3.txt");
    EXPECT_FALSE(Kado::ExistFileG(dir.file("p1.txt")));
    EXPECT_FALSE(Kado::ExistFileG(dir.file("p2.txt")));
}

}  // namespace frame_buffer_dump_kado_test
}  // namespace
