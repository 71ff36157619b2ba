// lxfloat feature files and rank files: the readers "lxfloat",
// "lxfloat_batch", "read_rank", "read_top_rank" and the output "lxfloat".
#include "fe_velt_kado.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "fe_output_impl_kado.h"
#include "file_util_kado.h"
#include "master_logger_test.h"
#include "object_factory_kado.h"
#include "param_set_kado.h"
#include "scripted_frame_source.h"
#include "test_util.h"
#include "velt_file_builder.h"

namespace {
namespace fe_velt_kado_test {

using Kado::ErrorInfo;
using Kado::ParamSet;
using kado_test::LxFloatFile;
using kado_test::message_text;
using kado_test::RankFile;

// Holds a front end together with one control made from it. Members are destroyed in reverse order
// of declaration, so ctrl goes before the type that created it; keep that order.
template <class T>
struct Module {
    std::unique_ptr<Kado::FrontEnd<T>> type;
    std::unique_ptr<Kado::FrontEndCtrl<T>> ctrl;
    // The arrow reaches the control, so m->open_segment() in the tests is a call on ctrl; the type
    // object has to be named as m.type.
    Kado::FrontEndCtrl<T>* operator->() const { return ctrl.get(); }
};

// Builds the module named by type through the object factory. params is taken by value, so the
// "type" entry added here does not show up in the caller's set.
template <class T>
Module<T> Make(std::string const& type, ParamSet params = ParamSet(),
               Kado::FrontEndItf<T>* input = nullptr)
{
    params.insert("type", type);
    Module<T> m;
    m.type.reset(Kado::NewFrontEndG<T>(params));
    // The control gets an empty set of its own and, by default, a null input, since the file
    // readers tested here have no front end before them.
    m.ctrl.reset(m.type->new_front_end_ctrl(ParamSet(), input));
    return m;
}

// The name may be a path or the text of a pointer token that stands for an open stream; the
// readers take both through the same "file" parameter.
ParamSet FileParams(std::string const& name)
{
    ParamSet p;
    p.insert("file", name);
    return p;
}

// Frames f of dim values f * 10 + i.
std::vector<std::vector<float>> Numbered(int count, int dim)
{
    // Numbered(2, 3) gives {0, 1, 2} and {10, 11, 12}. Up to a dim of 10 no value occurs twice, so
    // a shifted or repeated frame shows up in a comparison; a larger dim would lose that.
    std::vector<std::vector<float>> frames;
    for (int f = 0; f < count; ++f) {
        std::vector<float> v;
        for (int i = 0; i < dim; ++i)
            v.push_back(static_cast<float>(f * 10 + i));
        frames.push_back(v);
    }
    return frames;
}

// All frames of a float module from its position to the end.
std::vector<std::vector<float>> ReadAll(Kado::FrontEndCtrl<float>& m)
{
    std::vector<std::vector<float>> frames;
    // One element more than the dimension, so that data() points to real storage even when the
    // dimension is 0.
    std::vector<float> frame(static_cast<size_t>(m.get_dim()) + 1);
    // The loop ends at the first status other than ok, be it the end of the segment or an error. A
    // test that has to tell them apart must look at the error info or the next status afterwards.
    while (m.read_frame(frame.data(), true, nullptr) == Kado::statusOkE)
        frames.emplace_back(frame.begin(), frame.begin() + m.get_dim());
    return frames;
}

class VeltFileTest : public kado_test::MasterLoggerTest {
protected:
    // Writes the bytes into the test's directory and returns the full path, which the tests also
    // expect at the end of error messages. A second call with the default name replaces the first
    // file, so two files needed at the same time must have different names.
    std::string File(std::string const& bytes, std::string const& name = "f.lx")
    {
        std::string const path = dir.file(name);
        kado_test::write_file(path, bytes);
        return path;
    }

    kado_test::TempDir dir;
};

// ---------------------------------------------------------------------------
// lxfloat readers: one table for both.

TEST_F(VeltFileTest, LxFloatReadersRefuseBadFilesAlike)
{
    std::vector<int32_t> const trailer = {2, 2};
    // A frame count of a million frames of a million values, with the bytes
    // of the first frame only.
    kado_test::VeltBytes huge;
    // These two words are the frame count and the length of the first frame. The 4000000 zero
    // bytes added below are that frame's million floats at 4 bytes each, so the data ends exactly
    // where the second frame's length should stand.
    huge.i32(1000000).i32(1000000);
    std::string big = huge.str();
    big.resize(big.size() + 4000000, '\0');

    // Each row is run against both readers and must give the same message. For "cut frame" the
    // whole file has 4 + 2 x (4 + 3 x 4) = 36 bytes; keeping 30 leaves the first frame whole and
    // the second 6 bytes short.
    struct Case {
        char const* what;
        std::string bytes;
        char const* message;  // empty: accepted
    } const cases[] = {
        {"count 0", LxFloatFile({}, 0), "File has non-positive number of frames: "},
        {"count -5", LxFloatFile(Numbered(2, 3), -5), "File has non-positive number of frames: "},
        {"no count", "\x00\x00", "Unexpected EOF in file: "},
        {"trailer", LxFloatFile(Numbered(2, 3), -1, &trailer), "Unexpected data after EOF: "},
        {"long frame", LxFloatFile({{1, 2, 3}, {1, 2, 3, 4}}), "Unexpected vector size in file: "},
        {"missing frame", LxFloatFile(Numbered(2, 3), 3), "Unexpected EOF in file: "},
        {"cut frame", LxFloatFile(Numbered(2, 3)).substr(0, 30), "Unexpected EOF in file: "},
        {"negative length", kado_test::VeltBytes().i32(1).i32(-4).str(),
         "Unexpected EOF in file: "},
        {"huge", big, "Unexpected EOF in file: "},
        {"good", LxFloatFile(Numbered(3, 2)), ""},
    };
    for (char const* type : {"lxfloat", "lxfloat_batch"}) {
        for (Case const& c : cases) {
            SCOPED_TRACE(std::string(type) + ": " + c.what);
            std::string const name = File(c.bytes);
            Module<float> m = Make<float>(type);
            bool const ok = m->open_segment(FileParams(name));
            // The empty message marks the row that must open, so the comparison checks success and
            // failure alike and prints the reader's own message when they differ.
            EXPECT_EQ(*c.message == '\0', ok) << m->get_error_info().get_message();
            if (ok) {
                // The fixed expectation works because "good" is the one accepted row; a further
                // accepted row would need its frames in the table.
                EXPECT_EQ(Numbered(3, 2), ReadAll(*m.ctrl));
                continue;
            }
            EXPECT_EQ(6, m->get_error_info().get_code());
            EXPECT_EQ(c.message + name, message_text(m->get_error_info().get_message()));
            // After a failed open no frame may be delivered, so a null buffer will do here.
            EXPECT_NE(Kado::statusOkE, m->read_frame(nullptr, true, nullptr));
        }
    }
}

// The counterpart of the "trailer" row above: words after the last frame make a named file fail,
// but must not disturb a segment read from a caller's stream, where more data may follow.
TEST_F(VeltFileTest, LxFloatReadersAcceptATrailerThroughAStreamPointer)
{
    std::vector<int32_t> const trailer = {2, 6, 2};
    for (char const* type : {"lxfloat", "lxfloat_batch"}) {
        SCOPED_TRACE(type);
        // The stream and the token are declared before the module and so outlive it. The name
        // passed to the reader merely refers to this stream, so the order matters.
        std::istringstream is(LxFloatFile(Numbered(3, 4), -1, &trailer));
        Kado::PointerToken const token = Kado::GetIStreamFileNameG(is);
        Module<float> m = Make<float>(type);
        ASSERT_TRUE(m->open_segment(FileParams(token.text()))) << m->get_error_info().get_message();
        EXPECT_EQ(3, m->get_frame_count());
        EXPECT_EQ(4, m->get_dim());
        EXPECT_EQ(Numbered(3, 4), ReadAll(*m.ctrl));
    }
}

// A stream that cannot tell its size nor seek, as a pipe or a decompressor.
class UnseekableBuf : public std::streambuf {
public:
    // No virtual function is overridden. The seekoff() and seekpos() of std::streambuf report
    // failure, and its underflow() reports the end once the get area set here is used up, which
    // gives a readable stream without size or position.
    explicit UnseekableBuf(std::string bytes) : bytesM(std::move(bytes))
    {
        setg(&bytesM[0], &bytesM[0], &bytesM[0] + bytesM.size());
    }

private:
    // The get area holds raw pointers into this string. It must not be changed after construction,
    // nor the buffer copied, or the pointers would refer to other storage.
    std::string bytesM;
};

// With no size to check the header against, the readers have to find out from the data itself
// whether the announced count is true. Short files must still come out whole, and false counts
// must end in an error.
TEST_F(VeltFileTest, LxFloatReadersTakeEveryFrameFromAStreamThatCannotSeek)
{
    struct Case {
        char const* name;
        std::string bytes;
        bool ok;
    };
    std::vector<std::vector<float>> const frames = Numbered(5, 3);
    std::vector<std::vector<float>> ragged = frames;
    // Frame 3, the fourth, now has two values where the frames before it have three, so the fault
    // lies behind several good frames.
    ragged[3].pop_back();
    Case const cases[] = {
        {"five frames", LxFloatFile(frames), true},
        {"one frame", LxFloatFile(Numbered(1, 3)), true},
        {"a count beyond the frames", LxFloatFile(frames, 1000000), false},
        {"a shorter frame after the growth", LxFloatFile(ragged), false},
    };
    for (char const* type : {"lxfloat", "lxfloat_batch"}) {
        for (Case const& c : cases) {
            SCOPED_TRACE(std::string(type) + ": " + c.name);
            UnseekableBuf buf(c.bytes);
            std::istream is(&buf);
            Kado::PointerToken const token = Kado::GetIStreamFileNameG(is);
            Module<float> m = Make<float>(type);
            bool const opened = m->open_segment(FileParams(token.text()));
            if (!c.ok) {
                // The online reader meets a fault of a later block when it
                // reads it.
                if (opened) {
                    // When the open succeeds, reading must stop before the five frames are
                    // complete; the error is then checked for both ways of failing.
                    EXPECT_LT(ReadAll(*m.ctrl).size(), frames.size());
                }
                EXPECT_TRUE(m->get_error_info().is_error());
                continue;
            }
            ASSERT_TRUE(opened) << m->get_error_info().get_message();
            // A frame of three values takes 4 + 3 x 4 = 16 bytes. The 84 bytes of the first row
            // give 84 / 16 = 5 and the 20 bytes of the second give 1; the 4 bytes of the count
            // vanish in the integer division.
            std::vector<std::vector<float>> const expected =
                Numbered(static_cast<int>(c.bytes.size() / (4 + 3 * 4)), 3);
            EXPECT_EQ(static_cast<int>(expected.size()), m->get_frame_count());
            EXPECT_EQ(expected, ReadAll(*m.ctrl));
        }
    }
}

TEST_F(VeltFileTest, LxFloatReadersOpenFailuresAndRate)
{
    for (char const* type : {"lxfloat", "lxfloat_batch"}) {
        SCOPED_TRACE(type);
        ParamSet params;
        params.insert("frames_per_sec", 100.0);
        Module<float> m = Make<float>(type, params);
        EXPECT_EQ(100, m->get_properties()->find_float("frames_per_sec", 0));
        std::string const missing = dir.file("missing.lx");
        // A file that cannot be opened is an ordinary failure, with false and code 1, whereas the
        // missing "file" parameter below is a caller's mistake and throws std::invalid_argument.
        EXPECT_FALSE(m->open_segment(FileParams(missing)));
        EXPECT_EQ(1, m->get_error_info().get_code());
        EXPECT_EQ("Couldn't open file for reading: " + missing,
                  message_text(m->get_error_info().get_message()));
        std::string const thrown =
            kado_test::invalid_argument_text([&] { m->open_segment(ParamSet()); });
        EXPECT_TRUE(kado_test::contains(thrown, "No input filename supplied for '")) << thrown;
    }
    // Zero-length frames: refused online, accepted in batch.
    std::string const empty = File(LxFloatFile({{}, {}}));
    Module<float> online = Make<float>("lxfloat");
    EXPECT_FALSE(online->open_segment(FileParams(empty)));
    // The online reader reports a frame length of 0 with its end-of-file message, although both
    // length words are present in the file.
    EXPECT_EQ("Unexpected EOF in file: " + empty,
              message_text(online->get_error_info().get_message()));
    Module<float> batch = Make<float>("lxfloat_batch");
    ASSERT_TRUE(batch->open_segment(FileParams(empty)));
    EXPECT_EQ(2, batch->get_frame_count());
    EXPECT_EQ(0, batch->get_dim());
}

TEST_F(VeltFileTest, LxFloatOnlineBlocksAndSeeks)
{
    // A buffer of zero or less selects the default of 10000 frames, and a positive one is raised
    // to at least 100: "50" gives 100 while "150" stays as it is.
    struct BufferCase {
        char const* buffer;
        int frames;
    } const sizes[] = {{"0", 10000}, {"-3", 10000}, {"50", 100}, {"150", 150}};
    for (BufferCase const& c : sizes) {
        ParamSet params;
        params.insert("buffer", c.buffer);
        Module<float> m = Make<float>("lxfloat", params);
        // The cast to a reference throws std::bad_cast if the factory returns another class, so
        // the test fails there instead of using a null pointer.
        EXPECT_EQ(c.frames, dynamic_cast<Kado::FECtrlLxFloat&>(*m.ctrl).get_block_frames())
            << c.buffer;
    }

    // With blocks of 100 frames, 250 frames take three loads, the last one partly filled, so
    // reading to the end crosses two block borders.
    int const n = 250;
    std::string const name = File(LxFloatFile(Numbered(n, 3)));
    ParamSet small;
    small.insert("buffer", 100);
    Module<float> m = Make<float>("lxfloat", small);
    ASSERT_TRUE(m->open_segment(FileParams(name)));
    EXPECT_EQ(n, m->get_frame_count());
    // Before the first read the buffered count is the whole segment, not the 100 frames of a
    // block; after the end it becomes -1.
    EXPECT_EQ(n, m->get_buffered_frame_count());
    // Here -1 goes with free seeking, as the loop below shows. The top-rank reader, which can go
    // back to the start but not to other frames, returns 0 instead.
    EXPECT_EQ(-1, m->get_seek_range());
    EXPECT_EQ(Numbered(n, 3), ReadAll(*m.ctrl));
    EXPECT_EQ(-1, m->get_buffered_frame_count());

    float frame[3] = {};
    // The targets jump backwards and forwards, take the last and the first frame, and hit 100 and
    // 99, the two sides of the first block border in sequential reading.
    for (int target : {170, 5, 249, 100, 99, 0}) {
        SCOPED_TRACE(target);
        ASSERT_TRUE(m->set_frame_index(target));
        EXPECT_EQ(target, m->get_frame_index());
        // The word starts with the mark 8 and two stale states. The read must replace the states
        // by ok and leave the mark alone, which gives 2 | 8 = 10.
        Kado::DataStatus status(8 | Kado::dataInvalidE | Kado::dataSilenceE);
        ASSERT_EQ(Kado::statusOkE, m->read_frame(frame, true, &status));
        EXPECT_EQ(target * 10.0f + 2, frame[2]);
        EXPECT_EQ(8u | Kado::dataOkE, status.get_word());
    }
    // The index just past the last frame is a valid position whose read gives the end of the
    // segment; -1 and n + 1 lie outside and are refused.
    ASSERT_TRUE(m->set_frame_index(n));
    EXPECT_EQ(Kado::statusEofE, m->read_frame(frame, true, nullptr));
    for (int bad : {-1, n + 1}) {
        EXPECT_FALSE(m->set_frame_index(bad));
        EXPECT_EQ(111, m->get_error_info().get_code());
        EXPECT_EQ("Out-of-bounds seek in front end.",
                  message_text(m->get_error_info().get_message()));
    }
}

TEST_F(VeltFileTest, LxFloatOnlineServesNothingStale)
{
    // 150 frames announced, 120 present: the second block fails.
    std::string const name = File(LxFloatFile(Numbered(120, 2), 150));
    ParamSet small;
    small.insert("buffer", 100);
    Module<float> m = Make<float>("lxfloat", small);
    ASSERT_TRUE(m->open_segment(FileParams(name)));
    // The first block of 100 frames is delivered. The second would need 50 more but finds 20, and
    // those 20 are withheld along with the rest of the block.
    EXPECT_EQ(100u, ReadAll(*m.ctrl).size());
    EXPECT_EQ("Unexpected EOF in file: " + name, message_text(m->get_error_info().get_message()));
    // Read twice on purpose: the error has to persist, and a further call must not fall back to
    // the frames of the first block or report a normal end.
    EXPECT_EQ(Kado::statusErrE, m->read_frame(nullptr, true, nullptr));
    EXPECT_EQ(Kado::statusErrE, m->read_frame(nullptr, true, nullptr));

    // Closed: the block in memory is not served any more.
    std::string const good = File(LxFloatFile(Numbered(3, 2)), "good.lx");
    // The same control is used after its failure, so opening a segment also has to clear the
    // earlier error.
    ASSERT_TRUE(m->open_segment(FileParams(good)));
    m->close_segment();
    EXPECT_EQ(Kado::statusErrE, m->read_frame(nullptr, true, nullptr));
    EXPECT_NE(0, m->get_error_info().get_code());
    EXPECT_FALSE(m->set_frame_index(1));
    // A new segment starts afresh.
    ASSERT_TRUE(m->open_segment(FileParams(good)));
    EXPECT_EQ(Numbered(3, 2), ReadAll(*m.ctrl));
}

// A header that announces far more frames than the file holds: the reader
// announces the header's count until it meets the end, and a whole-segment
// read of it fails with the reader's error instead of sizing a matrix by
// the header (which throws past the matrix bound, or takes the memory).
TEST_F(VeltFileTest, LxFloatOverstatedCountFailsAWholeRead)
{
    // Both counts pass the open because the first block of 100 frames is complete; the shortage
    // appears in the next one. 2147483647 is the largest int32, where storage sized by the header
    // would be out of reach.
    for (int announced : {150, 2147483647}) {
        SCOPED_TRACE(announced);
        std::string const name = File(LxFloatFile(Numbered(120, 2), announced));
        ParamSet small;
        small.insert("buffer", 100);
        Module<float> m = Make<float>("lxfloat", small);
        ASSERT_TRUE(m->open_segment(FileParams(name)));
        EXPECT_EQ(announced, m->get_frame_count());
        Kado::FEBuffer<float> buffer;
        ErrorInfo error;
        EXPECT_FALSE(Kado::ConvertFEToBufferG<float>(m.ctrl.get(), buffer, &error));
        // Code 6 and the reader's text must arrive in the caller's ErrorInfo, which shows that the
        // conversion passes on the reason and not a general failure of its own.
        EXPECT_EQ(6, error.get_code());
        EXPECT_EQ("Unexpected EOF in file: " + name, message_text(error.get_message()));
    }
}

// ---------------------------------------------------------------------------
// lxfloat output.

// Frames that mark their status words in place (as a frame buffer does):
// frames 2, 5 and 8 are silence, frame 3 carries the prompt mark 8.
class MarkingFrames : public kado_test::ScriptedFrameSource {
public:
    // count is the number of frames really supplied and announced is what get_frame_count()
    // returns. Keeping them apart lets a test announce too many frames, or -1 for an unknown
    // count.
    MarkingFrames(int count, int announced)
        : ScriptedFrameSource(2, ScriptedFrameSource::numbered(count, 2), Kado::statusEofE, true),
          announcedM(announced)
    {}
    int get_frame_count() const override { return announcedM; }
    Kado::StatusCode read_frame(float* out, bool blocking, Kado::DataStatus* status) override
    {
        // The index is taken before the base class reads, because reading moves it on; taken
        // afterwards, the marks would land one frame off.
        int const f = get_frame_index();
        // The base class writes its status here, so the caller's word is touched only by the marks
        // below, and only for a frame that was read.
        Kado::DataStatus ignored;
        Kado::StatusCode const rc = ScriptedFrameSource::read_frame(out, blocking, &ignored);
        if (rc == Kado::statusOkE && status) {
            *status = (f == 2 || f == 5 || f == 8) ? Kado::dataSilenceE : Kado::dataOkE;
            // The mark is or-ed in after the state has been set, so frame 3 stays an ok frame: 2 |
            // 8 = 10.
            if (f == 3) status->set_word(status->get_word() | 8);
        }
        return rc;
    }

private:
    int announcedM;
};

// Decodes by shifting, so the result does not depend on the byte order of the machine. The cast to
// unsigned char stops bytes above 127 from being sign-extended into the higher bits. The caller
// must make sure that four bytes exist from at onwards.
int32_t BigEndianAt(std::string const& bytes, size_t at)
{
    uint32_t u = 0;
    for (size_t i = 0; i < 4; ++i)
        u = (u << 8) | static_cast<unsigned char>(bytes[at + i]);
    return static_cast<int32_t>(u);
}

std::unique_ptr<Kado::FrontEndOutput<float>> LxFloatWriter()
{
    ParamSet p;
    p.insert("type", "lxfloat");
    return std::unique_ptr<Kado::FrontEndOutput<float>>(Kado::NewFrontEndOutputG<float>(p));
}

// Silence frames are dropped from the data but still have a status word in the trailer, so the two
// parts of the file have different counts.
TEST_F(VeltFileTest, LxFloatOutputKeepsOkFramesAndEveryStatusWord)
{
    auto writer = LxFloatWriter();
    MarkingFrames input(10, 10);
    std::string const name = dir.file("out.lx");
    ParamSet params;
    params.insert("file", name);
    params.insert("save_data_status", true);
    ErrorInfo info;
    ASSERT_TRUE(writer->write_segment(input, params, &info)) << info.get_message();

    std::string const bytes = kado_test::read_file(name);
    // Ten frames less the silent ones 2, 5 and 8 leave 7, although the input announced 10.
    EXPECT_EQ(7, BigEndianAt(bytes, 0));
    // The count takes 4 bytes and each kept frame 4 + 2 x 4 = 12, so the trailer starts at 4 + 84
    // = 88. With its own count and ten words the file has 88 + 4 + 40 = 132 bytes.
    size_t const trailer = 4 + 7 * (4 + 2 * 4);
    ASSERT_EQ(trailer + 4 + 10 * 4, bytes.size());
    EXPECT_EQ(10, BigEndianAt(bytes, trailer));
    for (int f = 0; f < 10; ++f) {
        // In the file ok is 2, silence is 4, and frame 3 has 2 | 8 = 10, so the mark survives the
        // writing.
        int32_t const expected = (f == 2 || f == 5 || f == 8) ? 4 : (f == 3 ? 10 : 2);
        EXPECT_EQ(expected, BigEndianAt(bytes, trailer + 4 + 4 * f)) << f;
    }

    // The trailer is refused in a file, read past through a stream pointer.
    Module<float> reader = Make<float>("lxfloat");
    EXPECT_FALSE(reader->open_segment(FileParams(name)));
    std::istringstream is(bytes);
    Kado::PointerToken const token = Kado::GetIStreamFileNameG(is);
    ASSERT_TRUE(reader->open_segment(FileParams(token.text())));
    std::vector<std::vector<float>> const frames = ReadAll(*reader.ctrl);
    ASSERT_EQ(7u, frames.size());
    // The frames kept are 0, 1, 3, 4, 6, 7 and 9, so index 2 holds input frame 3. The scripted
    // source puts the frame number in both values, unlike Numbered above.
    EXPECT_EQ((std::vector<float>{3, 3}), frames[2]);  // frame 3 of the input
}

TEST_F(VeltFileTest, LxFloatOutputFailures)
{
    auto writer = LxFloatWriter();
    ErrorInfo info;
    ParamSet params;
    params.insert("file", dir.file("bad.lx"));

    // Twelve frames are announced and ten delivered. The mismatch is an error in itself; the
    // frames dropped as silence are not what causes it, as the test before this one shows.
    MarkingFrames overAnnounced(10, 12);
    EXPECT_FALSE(writer->write_segment(overAnnounced, params, &info));
    EXPECT_EQ(8, info.get_code());
    EXPECT_EQ("FEOutputLxFloat: 'get_frame_count()' returned bad value.",
              message_text(info.get_message()));

    // An unknown count is written as the number of frames kept.
    MarkingFrames unknown(4, -1);
    ASSERT_TRUE(writer->write_segment(unknown, params, &info));
    // The input has four frames and frame 2 is silence, so 3 is written. The file is the one the
    // refused segment used, now replaced.
    EXPECT_EQ(3, BigEndianAt(kado_test::read_file(dir.file("bad.lx")), 0));

    MarkingFrames moved(4, 4);
    moved.set_frame_index(2);
    // This overload takes the file name directly. It goes before the "file" entry still in params,
    // since the output is found under moved.lx.
    EXPECT_FALSE(writer->write_segment(dir.file("moved.lx"), moved, params, info));
    EXPECT_EQ(1, info.get_code());
    EXPECT_EQ("FEOutputLxFloat: front end not rewound.", message_text(info.get_message()));
    // The file holds just the 4 bytes of the count: the check for a rewound input fails before any
    // frame is written.
    EXPECT_EQ(4u, kado_test::read_file(dir.file("moved.lx")).size());

    // An input that fails: its own code and reason reach the caller.
    kado_test::ScriptedFrameSource failing(2, kado_test::ScriptedFrameSource::numbered(2, 2),
                                           Kado::statusErrE);
    params.insert("file", dir.file("failing.lx"));
    EXPECT_FALSE(writer->write_segment(failing, params, &info));
    EXPECT_EQ(failing.get_error_info().get_code(), info.get_code());
    EXPECT_EQ(failing.get_error_info().get_message(), info.get_message());

    // An input that grew after its first frame: refused before its next frame
    // overruns the room of the first one.
    {
        struct Growing : kado_test::ScriptedFrameSource {
            Growing() : ScriptedFrameSource(2, numbered(1, 2), Kado::statusEofE)
            {
                // The second frame has six values while the first has two, so a buffer sized once
                // for the first frame would be overrun by four floats.
                add_frame({std::vector<float>(6, 1.0f), Kado::dataOkE});
            }
            Kado::StatusCode read_frame(float* out, bool blocking,
                                        Kado::DataStatus* status) override
            {
                Kado::StatusCode const rc = ScriptedFrameSource::read_frame(out, blocking, status);
                // The dimension changes after the frame has been read, so the first frame is still
                // delivered with two values and the writer can notice the change before it asks
                // for the next.
                set_dim(6);
                return rc;
            }
        } growing;
        params.insert("file", dir.file("growing.lx"));
        EXPECT_FALSE(writer->write_segment(growing, params, &info));
        EXPECT_EQ("FEOutputLxFloat: input dimension changed from 2 to 6.",
                  message_text(info.get_message()));
        // The index of 1 proves that the second frame was never requested; a check made after that
        // read would come too late for the buffer.
        EXPECT_EQ(1, growing.get_frame_index());
    }

    // A disk that does not take the whole file: a failure, whether the bytes
    // refused are held until the count is rewritten or fall mid-segment.
    for (int const frames : {20, 5000}) {
        SCOPED_TRACE(frames);
        kado_test::ScriptedFrameSource big(2, kado_test::ScriptedFrameSource::numbered(frames, 2),
                                           Kado::statusEofE);
        params.insert("file", dir.file("cut" + std::to_string(frames) + ".lx"));
        // Starts as true, so the test passes only if the writer returns false or throws; both
        // count as reporting the failure.
        bool written = true;
        {
            // At 12 bytes a frame the files would need 244 and 60004 bytes, far above the limit of
            // 64. The limit is kept to this inner block so that it does not outlast the write.
            kado_test::FileSizeLimit limit(64);
            ASSERT_TRUE(limit.set());
            try {
                written = writer->write_segment(big, params, &info);
            } catch (std::runtime_error const&) {
                written = false;
            }
        }
        EXPECT_FALSE(written);
    }

    // Through the compressor the count cannot be rewritten at the end.
    MarkingFrames compressed(4, 4);
    params.insert("file", dir.file("c.lx.gz"));
    // Frame 2 is silence, so the count has to change from the announced 4 to 3 at the end, which
    // needs a seek that the compressor cannot do.
    EXPECT_FALSE(writer->write_segment(compressed, params, &info));
    EXPECT_EQ(9, info.get_code());
    EXPECT_EQ("FEOutputLxFloat: 'seek()' failed.", message_text(info.get_message()));
}

TEST_F(VeltFileTest, CompressedNamesNeverReachTheShellAsCommands)
{
    std::string const probe = "kado_velt_shell_probe";
    // The name holds a quote, blanks and both forms of command substitution. If a shell
    // interpreted it, touch would create the probe file that the end of the test looks for.
    std::string const name = dir.file("a'b c $(touch " + probe + ") `touch " + probe + "`.lx.gz");
    kado_test::ScriptedFrameSource input(3, kado_test::ScriptedFrameSource::numbered(4, 3),
                                         Kado::statusEofE, true);
    // Every frame is ok and the count is announced: the count written first
    // stays right although it cannot be rewritten.
    class Counted : public kado_test::ScriptedFrameSource {
    public:
        using ScriptedFrameSource::ScriptedFrameSource;
        int get_frame_count() const override { return 4; }
    } counted(3, kado_test::ScriptedFrameSource::numbered(4, 3), Kado::statusEofE, true);
    ParamSet params;
    params.insert("file", name);
    ErrorInfo info;
    // The write still returns false with code 9, since the seek fails even when the count needs no
    // change. The file is nevertheless complete, so the reader can check that the odd name led to
    // the right file.
    EXPECT_FALSE(LxFloatWriter()->write_segment(counted, params, &info));
    EXPECT_EQ(9, info.get_code());
    Module<float> reader = Make<float>("lxfloat");
    ASSERT_TRUE(reader->open_segment(FileParams(name))) << reader->get_error_info().get_message();
    EXPECT_EQ(4u, ReadAll(*reader.ctrl).size());

    ParamSet text;
    text.insert("type", "text");
    std::unique_ptr<Kado::FrontEndOutput<float>> dump(Kado::NewFrontEndOutputG<float>(text));
    std::string const textName = dir.file("x'y $(touch " + probe + ").txt.gz");
    // The text output succeeds through the compressor where lxfloat fails. It runs the same kind
    // of name through a second writer.
    ASSERT_TRUE(dump->write_segment(textName, input, ParamSet(), info));
    EXPECT_TRUE(Kado::ExistFileG(textName));

    // Looks in the working directory, where a relative touch would leave the file, and then in the
    // test's own directory.
    EXPECT_FALSE(Kado::ExistFileG(probe));
    EXPECT_FALSE(Kado::ExistFileG(dir.file(probe)));
}

// ---------------------------------------------------------------------------
// Rank files.

std::vector<int> ReadInts(Kado::FrontEndCtrl<int>& m)
{
    // Reads exactly one frame and moves the position on by one. A failed read is recorded without
    // ending the test, and the frame returned then may still hold its initial zeros.
    std::vector<int> frame(static_cast<size_t>(m.get_dim()));
    EXPECT_EQ(Kado::statusOkE, m.read_frame(frame.data(), true, nullptr));
    return frame;
}

// A top or def of 0 leaves the parameter unset, so the tests reach the defaults this way and
// cannot pass an explicit 0. Negative values are passed on.
Module<int> TopRank(int max, int top, int def)
{
    ParamSet p;
    p.insert("max_rank", max);
    if (top) p.insert("top_rank", top);
    if (def) p.insert("default_rank", def);
    return Make<int>("read_top_rank", p);
}

TEST_F(VeltFileTest, TopRankListsBecomeRankFrames)
{
    // The entry at position p of a list gives its leaf, counted from 1, the rank p + 1. {4, 2}
    // puts 1 in the fourth slot and 2 in the second; the others get 3, the next rank. With {4, 2,
    // 5, 1} and top 3, leaf 1 is beyond the top and gets the default 7. Leaf 0 uses up a rank
    // without a slot, and a leaf listed twice keeps the later rank.
    struct Case {
        int max, top, def;
        std::vector<int16_t> list;
        std::vector<int> frame;
    } const cases[] = {
        {5, 3, 7, {4, 2}, {3, 2, 3, 1, 3}}, {5, 3, 7, {4, 2, 5, 1}, {7, 2, 7, 1, 3}},
        {3, 3, 0, {0, 3}, {3, 3, 2}},       {3, 0, 0, {2}, {2, 1, 2}},
        {4, 2, 0, {1, 1}, {2, 3, 3, 3}},    {4, 4, -9, {1, 2, 3, 4, 4}, {1, 2, 3, 4}},
    };
    for (Case const& c : cases) {
        Module<int> m = TopRank(c.max, c.top, c.def);
        EXPECT_EQ(c.max, m->get_dim());
        ASSERT_TRUE(m->open_segment(FileParams(File(RankFile({c.list})))))
            << m->get_error_info().get_message();
        Kado::DataStatus status(Kado::dataInvalidE);
        std::vector<int> frame(static_cast<size_t>(c.max));
        ASSERT_EQ(Kado::statusOkE, m->read_frame(frame.data(), true, &status));
        EXPECT_EQ(c.frame, frame);
        EXPECT_EQ(static_cast<uint32_t>(Kado::dataOkE), status.get_word());
        EXPECT_EQ(Kado::statusEofE, m->read_frame(frame.data(), true, nullptr));
    }
}

TEST_F(VeltFileTest, TopRankRefusals)
{
    std::string const bad =
        "FECtrlReadTopRank: 'read_top_rank' front end has invalid/missing "
        "'max_rank' and/or 'top_rank' params.";
    std::string const range = "FECtrlReadTopRank: 'default_rank' param does not fit in 16 bits.";
    // Without a default_rank the default is one above the top rank, which itself falls back to
    // max_rank. So 32766 gives 32767, which fits in 16 bits, and 32767 gives 32768, which does not
    // unless a default is supplied.
    struct Case {
        int max, top, def;
        bool refused;
        bool for_range;
    } const cases[] = {
        {0, 0, 0, true, false},      {3, 5, 0, true, false},    {40000, 0, 0, true, false},
        {5, 40000, 0, true, false},  {5, -1, 0, true, false},   {32767, 0, 32767, false, false},
        {32766, 0, 0, false, false}, {32767, 0, 0, true, true}, {5, 3, 70000, true, true},
        {5, 3, -40000, true, true},
    };
    for (Case const& c : cases) {
        std::string const text =
            kado_test::invalid_argument_text([&] { TopRank(c.max, c.top, c.def); });
        std::string const expected = !c.refused ? "no exception" : c.for_range ? range : bad;
        EXPECT_EQ(expected, text) << c.max << " " << c.top << " " << c.def;
    }

    // With max_rank 5 the accepted leaves run from 0 to 5, so 6 and -1 are the nearest values
    // outside. They stand in the second frame, yet the open itself must fail.
    for (int16_t leaf : {6, -1}) {
        Module<int> m = TopRank(5, 3, 0);
        std::string const name = File(RankFile({{1}, {2, leaf}}));
        EXPECT_FALSE(m->open_segment(FileParams(name)));
        EXPECT_EQ(6, m->get_error_info().get_code());
        EXPECT_EQ("Out-of-bounds leaf index: " + name,
                  message_text(m->get_error_info().get_message()));
    }
    // An empty list, and a file that ends before a frame's int16 word.
    for (std::string const& bytes : {RankFile({{1}, {}}), RankFile({{1}}, 2)}) {
        Module<int> m = TopRank(5, 3, 0);
        std::string const name = File(bytes);
        EXPECT_FALSE(m->open_segment(FileParams(name)));
        EXPECT_EQ("Unexpected EOF in file: " + name,
                  message_text(m->get_error_info().get_message()));
    }
    // For this reader a missing file throws std::invalid_argument, while read_rank returns false
    // with code 1 for the same fault.
    Module<int> m = TopRank(5, 3, 0);
    EXPECT_EQ(
        "Couldn't open file for reading: " + dir.file("none"),
        kado_test::invalid_argument_text([&] { m->open_segment(FileParams(dir.file("none"))); }));
}

// The lists may differ in length, so the offset of a frame cannot be computed from its index;
// going back means reading again from the first one.
TEST_F(VeltFileTest, TopRankSeeksOnlyToTheStart)
{
    std::vector<std::vector<int16_t>> lists;
    for (int f = 0; f < 150; ++f)
        lists.push_back({static_cast<int16_t>(1 + f % 3)});
    ParamSet p;
    p.insert("max_rank", 3);
    p.insert("buffer", 100);
    Module<int> m = Make<int>("read_top_rank", p);
    ASSERT_TRUE(m->open_segment(FileParams(File(RankFile(lists)))));
    EXPECT_EQ(0, m->get_seek_range());
    EXPECT_EQ((std::vector<int>{1, 2, 2}), ReadInts(*m.ctrl));
    // Seeking to the current position succeeds because nothing has to move; index 3 lies within
    // the file but is refused with code 112.
    EXPECT_TRUE(m->set_frame_index(1));  // the current frame
    EXPECT_FALSE(m->set_frame_index(3));
    EXPECT_EQ(112, m->get_error_info().get_code());
    EXPECT_EQ("Only seek to beginning of file supported.",
              message_text(m->get_error_info().get_message()));
    EXPECT_TRUE(m->set_frame_index(0));  // frame 0 still buffered
    EXPECT_EQ((std::vector<int>{1, 2, 2}), ReadInts(*m.ctrl));
    // Frame 0 has just been read, so these calls take frames 1 to 119. That passes the block of
    // 100, so the next return to the start must go to the file and not to memory.
    for (int f = 1; f < 120; ++f)
        ReadInts(*m.ctrl);
    EXPECT_TRUE(m->set_frame_index(0));  // back to byte 4 of the file
    EXPECT_EQ((std::vector<int>{1, 2, 2}), ReadInts(*m.ctrl));
    EXPECT_EQ((std::vector<int>{2, 1, 2}), ReadInts(*m.ctrl));
    // The bounds come before the rule about the start: 151 is past the end of 150 frames and gives
    // code 111, not 112.
    EXPECT_FALSE(m->set_frame_index(151));
    EXPECT_EQ(111, m->get_error_info().get_code());

    // Closed: going back to the start finds no file to read again.
    m->close_segment();
    EXPECT_FALSE(m->set_frame_index(0));
    EXPECT_EQ(2, m->get_error_info().get_code());
    EXPECT_EQ("FECtrlReadTopRank: no segment open for reading.",
              message_text(m->get_error_info().get_message()));
    EXPECT_EQ(Kado::statusErrE, m->read_frame(nullptr, true, nullptr));
}

TEST_F(VeltFileTest, RankFramesSeekByTheirFixedSize)
{
    std::vector<std::vector<int16_t>> lists;
    for (int f = 0; f < 250; ++f)
        lists.push_back({static_cast<int16_t>(f), static_cast<int16_t>(-f), 7, -32768});
    std::string const bytes = RankFile(lists);
    // Frame 2 of D = 4 starts at byte 4 + 2 x 14: its word, then its count.
    EXPECT_EQ(4, BigEndianAt(bytes, 32 + 2));
    ParamSet p;
    p.insert("buffer", 100);
    Module<int> m = Make<int>("read_rank", p);
    std::string const name = File(bytes);
    ASSERT_TRUE(m->open_segment(FileParams(name)));
    EXPECT_EQ(4, m->get_dim());
    EXPECT_EQ(-1, m->get_seek_range());
    // Each frame takes 2 + 4 + 4 x 2 = 14 bytes, so frame 202 starts at 4 + 202 x 14 = 2832 and
    // can be reached directly. The targets lie in different blocks of 100 and include the last
    // frame.
    for (int target : {202, 2, 249, 100}) {
        ASSERT_TRUE(m->set_frame_index(target));
        EXPECT_EQ((std::vector<int>{target, -target, 7, -32768}), ReadInts(*m.ctrl)) << target;
    }
    ASSERT_TRUE(m->set_frame_index(250));
    EXPECT_EQ(Kado::statusEofE, m->read_frame(nullptr, true, nullptr));
    EXPECT_FALSE(m->set_frame_index(251));
    EXPECT_EQ(111, m->get_error_info().get_code());

    Module<int> unequal = Make<int>("read_rank");
    std::string const mixed = File(RankFile({{1, 2}, {1, 2, 3}}));
    // Frames of two and three values break the fixed size on which seeking rests, so the file is
    // refused at the open.
    EXPECT_FALSE(unequal->open_segment(FileParams(mixed)));
    EXPECT_EQ("Unexpected vector size in file: " + mixed,
              message_text(unequal->get_error_info().get_message()));
    EXPECT_FALSE(unequal->open_segment(FileParams(dir.file("none"))));
    EXPECT_EQ(1, unequal->get_error_info().get_code());
    // Closing after a failed open must be harmless, and the read that follows reports an error,
    // not the end of a segment.
    unequal->close_segment();
    EXPECT_EQ(Kado::statusErrE, unequal->read_frame(nullptr, true, nullptr));
}

}  // namespace fe_velt_kado_test
}  // namespace
