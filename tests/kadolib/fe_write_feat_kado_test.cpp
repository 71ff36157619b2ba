// The batch modules "write_feat" and "read_feat": matrix feature files
// written from a segment and read back.
#include "fe_write_feat_kado.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "binary_io_kado.h"
#include "fe_read_feat_kado.h"
#include "kado_log_capture.h"
#include "master_logger_test.h"
#include "object_factory_kado.h"
#include "param_set_kado.h"
#include "scripted_frame_source.h"
#include "test_util.h"

namespace {
namespace fe_write_feat_kado_test {

using Kado::ParamSet;
using kado_test::message_text;
using Source = kado_test::ScriptedSegmentSource<float>;

// The front end and the controller it made, kept together because the tests work through the
// controller. ctrl is declared after type, so it is destroyed first, while the front end that
// created it still exists.
struct Module {
    std::unique_ptr<Kado::FrontEnd<float>> type;
    std::unique_ptr<Kado::FrontEndCtrl<float>> ctrl;
    Kado::FrontEndCtrl<float>* operator->() const { return ctrl.get(); }
};

// Builds a module by its registered type name. The input is passed on as a raw pointer and stays
// with the caller, so the tests declare each source before the module that reads from it. A null
// input is accepted here.
Module Make(std::string const& type, Kado::FrontEndItf<float>* input)
{
    ParamSet params;
    params.insert("type", type);
    Module m;
    m.type.reset(Kado::NewFrontEndG<float>(params));
    m.ctrl.reset(m.type->new_front_end_ctrl(ParamSet(), input));
    return m;
}

// Flattens the rest of the segment into one list, get_dim() values per frame. Any status other
// than OK ends the loop, so an error shows up only as missing values. The segment must be open
// first.
std::vector<float> ReadAll(Kado::FrontEndCtrl<float>& m)
{
    std::vector<float> values(static_cast<size_t>(m.get_dim()));
    std::vector<float> all;
    while (m.read_frame(values.data(), true, nullptr) == Kado::statusOkE)
        all.insert(all.end(), values.begin(), values.end());
    return all;
}

// Reads four bytes as a 32-bit integer in the given byte order, whatever the order of the machine.
// The most significant byte is taken first: for little endian 02 00 00 00 the loop reads offsets
// 3, 2, 1, 0 and ends with 2.
int32_t IntAt(std::string const& bytes, size_t at, bool little)
{
    uint32_t u = 0;
    for (size_t i = 0; i < 4; ++i) {
        // Without the cast to unsigned char a byte such as 0xC8 could be sign-extended and set the
        // upper bits of the result.
        unsigned char const b = static_cast<unsigned char>(bytes[at + (little ? 3 - i : i)]);
        u = (u << 8) | b;
    }
    return static_cast<int32_t>(u);
}

class FeatFileTest : public kado_test::MasterLoggerTest {
protected:
    kado_test::TempDir dir;
};

TEST_F(FeatFileTest, WrittenSegmentsReadBackInEitherByteOrder)
{
    for (bool little : {true, false}) {
        SCOPED_TRACE(little);
        Source input(3, 2);
        input.set_properties_rate(100);
        Module writer = Make("write_feat", &input);
        std::string const name = dir.file(little ? "le.feat" : "be.feat");
        ParamSet segment;
        segment.insert("output_filename", name);
        segment.insert("little_endian_file", little);
        ASSERT_TRUE(writer->open_segment(segment)) << writer->get_error_info().get_message();
        // Each value is frame * 100 + dimension, so a lost, repeated or swapped frame is visible:
        // frame 2 gives 200 and 201.
        std::vector<float> const expected = {0, 1, 100, 101, 200, 201};
        EXPECT_EQ(expected, ReadAll(*writer.ctrl));
        EXPECT_EQ(100, writer->get_properties()->find_float("frames_per_sec", 0));

        // Header, then dimension 2, frame count 3 and frame 0's values first.
        std::string const bytes = kado_test::read_file(name);
        EXPECT_EQ(little ? '1' : '0', bytes[1]);
        // The body is found from the end, which avoids depending on the header's length: two
        // 4-byte counts and 3 * 2 floats make 32 bytes.
        size_t const body = bytes.size() - 8 - 6 * 4;
        EXPECT_EQ(2, IntAt(bytes, body, little));
        EXPECT_EQ(3, IntAt(bytes, body + 4, little));
        // Value 2 is the first one of frame 1, since frame 0 holds two. Compared as bits: 100 is
        // 1.5625 * 2^6, so the exponent field is 127 + 6 = 133.
        EXPECT_EQ(0x42C80000, IntAt(bytes, body + 8 + 2 * 4, little));  // 100.0f

        // The reader ignores its input and gives no properties.
        Source other(5, 2);
        Module reader = Make("read_feat", &other);
        ParamSet read;
        read.insert("input_filename", name);
        ASSERT_TRUE(reader->open_segment(read)) << reader->get_error_info().get_message();
        EXPECT_EQ(3, reader->get_frame_count());
        EXPECT_EQ(2, reader->get_dim());
        EXPECT_EQ(expected, ReadAll(*reader.ctrl));
        EXPECT_EQ(0, reader->get_properties()->find_float("frames_per_sec", 0));
        // Still at its start after an open and a complete read, so no frame was drawn from it.
        EXPECT_EQ(0, other.get_frame_index());
    }
}

TEST_F(FeatFileTest, ByteOrderCarriesOverToTheNextSegment)
{
    Source input(2, 3);
    // One source feeds four segments in a row, so it has to start over between them.
    input.set_rewind_on_close(true);
    Module writer = Make("write_feat", &input);
    // A null little leaves the key out of the segment's parameters, which is different from
    // passing "false".
    auto write = [&](std::string const& file, char const* little) {
        ParamSet segment;
        segment.insert("output_filename", dir.file(file));
        if (little) segment.insert("little_endian_file", little);
        EXPECT_TRUE(writer->open_segment(segment)) << writer->get_error_info().get_message();
        // No frame has been read from the writer at this point: opening the segment is enough to
        // put the header on disk. Byte 1 holds the order flag.
        return kado_test::read_file(dir.file(file))[1];
    };
    EXPECT_EQ(Kado::IsLittleEndian() ? '1' : '0', write("a", nullptr));
    EXPECT_EQ('0', write("b", "false"));
    // On a little-endian machine this tells a remembered setting from the default: the default
    // would give '1', as for "a", but "b" left '0' behind.
    EXPECT_EQ('0', write("c", nullptr));
    EXPECT_EQ('1', write("d", "true"));
}

TEST_F(FeatFileTest, WithoutFileNamesFramesPassThrough)
{
    kado_test::LogCapture log("WARNING");
    Source input(4, 2);
    input.set_properties_rate(50);
    Module writer = Make("write_feat", &input);
    ASSERT_TRUE(writer->open_segment(ParamSet()));
    EXPECT_EQ(8u, ReadAll(*writer.ctrl).size());
    EXPECT_TRUE(
        log.contains("No file name was provided (). No writing will be performed. Ouput "
                     "data will still be available."));

    Source again(4, 2);
    again.set_properties_rate(50);
    Module reader = Make("read_feat", &again);
    ASSERT_TRUE(reader->open_segment(ParamSet()));
    EXPECT_EQ(8u, ReadAll(*reader.ctrl).size());
    // With no file to read, the input's properties come through as well, unlike the 0 found after
    // reading from a file.
    EXPECT_EQ(50, reader->get_properties()->find_float("frames_per_sec", 0));
    EXPECT_TRUE(log.contains("No feature will be read from file."));

    // A missing input is noticed when the segment is opened, not when the module is made, and is
    // thrown instead of returned as an error.
    Module orphan = Make("read_feat", nullptr);
    EXPECT_EQ("ConvertFEToBufferG: null front end supplied.",
              kado_test::invalid_argument_text([&] { orphan->open_segment(ParamSet()); }));
}

// Empty input and file trouble make open_segment return false with the details in the error info.
// An input that reports a read error causes an exception instead.
TEST_F(FeatFileTest, FailuresOfInputsAndFiles)
{
    std::string const noData =
        "Error: No data to read from previous module. Number of frames "
        "(0). Number of dimensions (2).";
    for (char const* type : {"write_feat", "read_feat"}) {
        SCOPED_TRACE(type);
        Source empty(0, 2);
        Module m = Make(type, &empty);
        EXPECT_FALSE(m->open_segment(ParamSet()));
        EXPECT_EQ(-1, m->get_error_info().get_code());
        EXPECT_EQ(noData, message_text(m->get_error_info().get_message()));
        EXPECT_EQ(0, m->get_frame_count());
    }

    Source failing(3, 2);
    // An error status, as opposed to the end of the data that an empty source reports.
    failing.script_reads({Kado::statusErrE});
    Module writer = Make("write_feat", &failing);
    std::string const thrown =
        kado_test::invalid_argument_text([&] { writer->open_segment(ParamSet()); });
    EXPECT_EQ("Error in transferring features from front end to buffer: scripted segment failure",
              message_text(thrown));

    Source input(3, 2);
    Module unwritable = Make("write_feat", &input);
    ParamSet segment;
    segment.insert("output_filename", dir.file("no/such/dir/x.feat"));
    EXPECT_FALSE(unwritable->open_segment(segment));
    EXPECT_TRUE(kado_test::contains(unwritable->get_error_info().get_message(), "x.feat"));
    EXPECT_EQ(0, unwritable->get_frame_count());

    Module reader = Make("read_feat", nullptr);
    ParamSet missing;
    missing.insert("input_filename", dir.file("none.feat"));
    EXPECT_FALSE(reader->open_segment(missing));
    // This file exists, so the refusal comes from its content and not from opening it.
    kado_test::write_file(dir.file("text.feat"), "not a feature file");
    missing.insert("input_filename", dir.file("text.feat"));
    EXPECT_FALSE(reader->open_segment(missing));
    EXPECT_EQ(0, reader->get_frame_count());
}

}  // namespace fe_write_feat_kado_test
}  // namespace
