// The front-end output writers "text", "soxdat", "debug" and "multi", made
// through NewFrontEndOutputG.
#include "fe_output_impl_kado.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "master_logger_test.h"
#include "param_set_kado.h"
#include "scripted_frame_source.h"
#include "test_util.h"

namespace {
namespace fe_output_impl_kado_test {

using Kado::ErrorInfo;
using Kado::FrontEndOutput;
using Kado::ParamSet;
using kado_test::contains;
using kado_test::message_text;
using kado_test::ScriptedFrame;

// Scripted float frames that announce their count and can publish a rate.
class Frames : public kado_test::ScriptedFrameSource {
public:
    // The frames are copied into the base, which is initialised first, so frames.size() is still
    // right for countM. Moving the parameter into the base would leave the count unreliable.
    Frames(int dim, std::vector<ScriptedFrame> frames, bool seekable = true)
        : ScriptedFrameSource(dim, frames, Kado::statusEofE, seekable),
          countM(static_cast<int>(frames.size()))
    {}
    int get_frame_count() const override { return countM; }
    // The rate is published as a property of the input, which is where writers without a rate of
    // their own look for it.
    void set_rate(double rate) { propertiesM.insert("frames_per_sec", rate); }

private:
    int countM;
};

// Int frames of one block, frame after frame; they announce their count.
class IntFrames : public Kado::FrontEndCtrl<int> {
public:
    // dim must be positive because get_frame_count divides by it. Values that do not fill a last
    // frame are left out: 5 values with dim 2 make 2 frames.
    IntFrames(int dim, std::vector<int> values) : dimM(dim), valuesM(std::move(values)) {}
    int get_dim() const override { return dimM; }
    int get_frame_count() const override { return static_cast<int>(valuesM.size()) / dimM; }
    int get_frame_index() const override { return indexM; }
    // Frame n is the slice from n * dimM up to (n + 1) * dimM. With {5, 123, -7, 42} and dim 2,
    // frame 1 is -7, 42. Both out and status may be null, and the frame is consumed all the same.
    Kado::StatusCode read_frame(int* out, bool, Kado::DataStatus* status) override
    {
        // At the end nothing is written to out or status and the index stays, so repeated reads
        // keep answering EOF.
        if (indexM >= get_frame_count()) return Kado::statusEofE;
        if (out)
            std::copy(valuesM.begin() + indexM * dimM, valuesM.begin() + (indexM + 1) * dimM, out);
        if (status) *status = Kado::dataOkE;
        ++indexM;
        return Kado::statusOkE;
    }
    bool set_frame_index(int frame) override
    {
        indexM = frame;
        return true;
    }
    // Opening leaves indexM alone. A second pass over the same object needs set_frame_index(0)
    // first.
    bool open_segment(ParamSet const&) override { return true; }

private:
    int dimM;
    std::vector<int> valuesM;
    int indexM = 0;
};

// The values are passed as strings, numbers included, so the writers have to convert entries such
// as "80" themselves.
ParamSet Params(std::vector<std::pair<std::string, std::string>> const& entries)
{
    ParamSet p;
    for (auto const& e : entries)
        p.insert(e.first, e.second);
    return p;
}

// T appears only in the result, so callers have to name it. Bad settings throw out of
// NewFrontEndOutputG, before there is a writer to own.
template <class T>
std::unique_ptr<FrontEndOutput<T>> MakeWriter(ParamSet const& params)
{
    return std::unique_ptr<FrontEndOutput<T>>(Kado::NewFrontEndOutputG<T>(params));
}

class FrontEndOutputTest : public kado_test::MasterLoggerTest {
protected:
    // Writes input through writer to a new file; the file's text.
    template <class T>
    std::string Write(FrontEndOutput<T> const& writer, Kado::FrontEndItf<T>& input,
                      bool expected = true, ParamSet params = ParamSet())
    {
        // A new name for each call, so the text read back cannot come from an earlier write in the
        // same test.
        std::string const name = dir.file("out" + std::to_string(++files));
        // params is this function's own copy; the caller's set does not gain a "file" entry.
        params.insert("file", name);
        // A plain EXPECT, so the function goes on to read the file after a failed write. Several
        // tests check what such a write left behind.
        EXPECT_EQ(expected, writer.write_segment(input, params, &info)) << info.get_message();
        return kado_test::read_file(name);
    }

    kado_test::TempDir dir;
    // Shared by the writes of one test. It holds the record of a failed write for the checks that
    // follow it.
    ErrorInfo info;
    int files = 0;
};

// Value i of frame f is start + f * 100 + i, so a printed number tells where it came from: 102 is
// value 2 of frame 1. This holds as long as dim stays within 100.
std::vector<ScriptedFrame> OkFrames(int count, int dim, float start = 0.0f)
{
    std::vector<ScriptedFrame> frames;
    for (int f = 0; f < count; ++f) {
        std::vector<float> v;
        for (int i = 0; i < dim; ++i)
            v.push_back(start + f * 100 + i);
        frames.push_back({v, Kado::dataOkE});
    }
    return frames;
}

// "type" decides when it is present. Otherwise the type is taken from "FILE": the part after "@"
// and before the first comma, or the whole entry when there is no "@". That is why "out.txt" is
// rejected as a type and not used as a file name. Type names are case sensitive.
TEST_F(FrontEndOutputTest, TypeFromTypeOrFileEntry)
{
    struct Case {
        std::vector<std::pair<std::string, std::string>> params;
        char const* kind;  // "text", "soxdat", "debug" or an expected exception
    } const cases[] = {
        {{}, "text"},
        {{{"FILE", "x@soxdat"}}, "soxdat"},
        {{{"FILE", "soxdat"}}, "soxdat"},
        {{{"FILE", "dir/x@soxdat,frames_per_sec=100"}}, "soxdat"},
        {{{"type", "debug"}, {"FILE", "x@soxdat"}}, "debug"},
        {{{"FILE", "out.txt"}}, "FrontEndOutput: invalid front end output type: out.txt"},
        {{{"type", "Text"}}, "FrontEndOutput: invalid front end output type: Text"},
    };
    for (Case const& c : cases) {
        ParamSet const params = Params(c.params);
        std::string const kind = c.kind;
        if (kind == "text" || kind == "soxdat" || kind == "debug") {
            auto writer = MakeWriter<float>(params);
            // The casts look at the class that was really built; a non-null pointer from
            // MakeWriter would not tell one writer from another.
            bool const right =
                kind == "text"     ? !!dynamic_cast<Kado::FEOutputFloatText*>(writer.get())
                : kind == "soxdat" ? !!dynamic_cast<Kado::FEOutputSoxDat*>(writer.get())
                                   : !!dynamic_cast<Kado::FEOutputDebug<float>*>(writer.get());
            EXPECT_TRUE(right) << kind;
        } else {
            EXPECT_EQ(kind, kado_test::invalid_argument_text([&] { MakeWriter<float>(params); }));
        }
    }
    auto intText = MakeWriter<int>(ParamSet());
    EXPECT_NE(nullptr, dynamic_cast<Kado::FEOutputIntText*>(intText.get()));
    // The set of types depends on the value type: "soxdat" exists for float but is unknown for
    // int.
    EXPECT_EQ("FrontEndOutput: invalid front end output type: soxdat",
              kado_test::invalid_argument_text([] {
                  MakeWriter<int>(Params({{"type", "soxdat"}}));
              }));
}

TEST_F(FrontEndOutputTest, SettingsInsideFileReplaceDirectOnes)
{
    // "line" 24 gives 2 values per output line, 80 gives 9.
    auto writer = MakeWriter<float>(Params({{"line", "80"}, {"FILE", "text,line=24"}}));
    Frames input(5, OkFrames(1, 5));
    std::string const text = Write(*writer, input);
    // Five values at 2 per line take lines of 2, 2 and 1. Had the direct "line" of 80 won, all
    // five would stand on one line.
    EXPECT_EQ(
        "id: <unknown>, frames: 1, width: 5, frames/sec: 0\n"
        "dat     0:   0.000   1.000\n"
        "             2.000   3.000\n"
        "             4.000\n\n",
        text);
}

// Twelve values wrap into 9 and 3. Each value is right-aligned in 8 columns, and a continuation
// line is indented by the 10 columns of the "dat     0:" label, so the columns stay aligned. One
// empty line closes the segment, not each frame.
TEST_F(FrontEndOutputTest, FloatTextGolden)
{
    auto writer = MakeWriter<float>(ParamSet());
    Frames input(12, OkFrames(2, 12));
    std::string const text = Write(*writer, input);
    std::string const expected =
        "id: <unknown>, frames: 2, width: 12, frames/sec: 0\n"
        "dat     0:   0.000   1.000   2.000   3.000   4.000   5.000   6.000   7.000   8.000\n"
        "             9.000  10.000  11.000\n"
        "dat     1: 100.000 101.000 102.000 103.000 104.000 105.000 106.000 107.000 108.000\n"
        "           109.000 110.000 111.000\n"
        "\n";
    EXPECT_EQ(expected, text);
}

TEST_F(FrontEndOutputTest, FloatTextIdRateAndWrapOnLastValue)
{
    auto writer = MakeWriter<float>(ParamSet());
    // Nine values fill a default line exactly. This is the edge where a wrap and the end of the
    // frame could each add a newline and leave an empty line.
    Frames input(9, OkFrames(1, 9));
    input.set_rate(100);
    // The id comes from the segment's parameters, the rate from the input's properties; both end
    // up in the header.
    std::string const text = Write(*writer, input, true, Params({{"ID", "utt7"}}));
    // The wrap falls on the last value: one newline ends the block.
    EXPECT_EQ(
        "id: utt7, frames: 1, width: 9, frames/sec: 100\n"
        "dat     0:   0.000   1.000   2.000   3.000   4.000   5.000   6.000   7.000   8.000\n"
        "\n",
        text);
}

// Each value takes 8 columns, and decimals give way as the number grows: three below 1000, two
// below 10000, one below 100000, then an exponent. The minus sign costs a column, so negative
// values step down ten times earlier: -99.5 keeps three decimals, -100 has two, -1000 one, and
// -10000 switches to the exponent.
TEST_F(FrontEndOutputTest, FloatTextValueFormats)
{
    struct Case {
        float value;
        char const* text;
    } const cases[] = {
        {100000.0f, " 1.0e+05"},
        {99999.0f, " 99999.0"},
        {10000.0f, " 10000.0"},
        {9999.5f, " 9999.50"},
        {1000.0f, " 1000.00"},
        {999.5f, " 999.500"},
        {0.0f, "   0.000"},
        {-99.5f, " -99.500"},
        {-100.0f, " -100.00"},
        {-1000.0f, " -1000.0"},
        {-9999.0f, " -9999.0"},
        {-10000.0f, " -1.0e+04"},
        {std::numeric_limits<float>::quiet_NaN(), "     nan"},
    };
    auto writer = MakeWriter<float>(ParamSet());
    for (Case const& c : cases) {
        // One-dimensional: the value follows the frame number.
        Frames input(1, {{{c.value}, Kado::dataOkE}});
        std::string const text = Write(*writer, input);
        // Cuts off the header, so that only the frame number, the value and the two closing
        // newlines are compared.
        size_t const at = text.find("    0:");
        ASSERT_NE(std::string::npos, at) << text;
        EXPECT_EQ(std::string("    0:") + c.text + "\n\n", text.substr(at)) << c.text;
    }
}

TEST_F(FrontEndOutputTest, FloatTextStatusLabels)
{
    auto writer = MakeWriter<float>(ParamSet());
    // The three frames hold the same 1.5 and 2.5, so the zeros expected under "sil" and "inv" can
    // only be due to the status. The third adds a further bit to dataOkE and must still be listed
    // as "dat" with its values.
    Frames input(2, {{{1.5f, 2.5f}, Kado::dataSilenceE},
                     {{1.5f, 2.5f}, Kado::dataInvalidE},
                     {{1.5f, 2.5f}, Kado::dataOkE | 8u}});
    std::string const text = Write(*writer, input);
    EXPECT_TRUE(contains(text, "sil     0:   0.000   0.000\n")) << text;
    EXPECT_TRUE(contains(text, "inv     1:   0.000   0.000\n")) << text;
    EXPECT_TRUE(contains(text, "dat     2:   1.500   2.500\n")) << text;
}

// Frames of one value are packed 9 to a line, and each line is labelled with the number of its
// first frame. Twenty frames give lines starting at 0, 9 and 18, followed by the closing empty
// line.
TEST_F(FrontEndOutputTest, OneDimensionalFramesShareLines)
{
    auto writer = MakeWriter<float>(ParamSet());
    std::vector<ScriptedFrame> frames;
    for (int f = 0; f < 20; ++f)
        // Silence frames keep their values in this layout.
        frames.push_back({{static_cast<float>(f)}, f == 3 ? Kado::dataSilenceE : Kado::dataOkE});
    Frames input(1, frames);
    std::istringstream lines(Write(*writer, input));
    std::string line;
    // Drops the header line; what follows is collected in body.
    std::getline(lines, line);
    std::vector<std::string> body;
    while (std::getline(lines, line))
        body.push_back(line);
    // An ASSERT, because the checks below index body up to 3.
    ASSERT_EQ(4u, body.size());
    EXPECT_EQ("    0:   0.000   1.000   2.000   3.000   4.000   5.000   6.000   7.000   8.000",
              body[0]);
    EXPECT_EQ(0u, body[1].find("    9:   9.000"));
    EXPECT_EQ("   18:  18.000  19.000", body[2]);
    EXPECT_EQ("", body[3]);
}

TEST_F(FrontEndOutputTest, IntTextWidthAndLimits)
{
    // "width" is the whole column, with no separator added. In 3 columns 5 becomes two spaces and
    // a 5, while 123 fills its column, so the first frame reads "  5123".
    auto writer = MakeWriter<int>(Params({{"width", "3"}}));
    IntFrames input(2, {5, 123, -7, 42});
    EXPECT_EQ(
        "id: <unknown>, frames: 2, width: 2, frames/sec: 0\n"
        "    0:  5123\n"
        "    1: -7 42\n"
        "\n",
        Write(*writer, input));

    // "line" 10 with "width" 3: 2 values per line, so one per output line.
    auto narrow = MakeWriter<int>(Params({{"width", "3"}, {"line", "10"}}));
    IntFrames wrapped(3, {1, 2, 3});
    EXPECT_EQ(
        "id: <unknown>, frames: 1, width: 3, frames/sec: 0\n"
        "    0:  1\n"
        "        2\n"
        "        3\n"
        "\n",
        Write(*narrow, wrapped));

    EXPECT_EQ("FEOutputIntText: 'width' parameter is too large.",
              kado_test::invalid_argument_text([] {
                  MakeWriter<int>(Params({{"width", "129"}}));
              }));
    EXPECT_EQ("FEOutputIntText: 'width' parameter is negative.",
              kado_test::invalid_argument_text([] {
                  MakeWriter<int>(Params({{"width", "-1"}}));
              }));
    // 128 is the largest width accepted; 129 above is already refused.
    EXPECT_NO_THROW(MakeWriter<int>(Params({{"width", "128"}})));
}

TEST_F(FrontEndOutputTest, SoxDat)
{
    // Each line holds a time and a value, the time being the frame number divided by the rate:
    // frame 2 at 100 frames per second stands at 0.020000. With the input's 8000 the times would
    // differ, so the text also shows which rate was used.
    auto fixed = MakeWriter<float>(Params({{"FILE", "soxdat"}, {"frames_per_sec", "100"}}));
    Frames input(1, {{{0.5f}, Kado::dataOkE}, {{-2.0f}, Kado::dataOkE}, {{3.0f}, Kado::dataOkE}});
    input.set_rate(8000);  // the writer's own rate wins
    EXPECT_EQ("; Sample Rate 100\n  0.000000 0.5\n  0.010000 -2\n  0.020000 3\n",
              Write(*fixed, input));

    auto fromInput = MakeWriter<float>(Params({{"type", "soxdat"}}));
    // The first write read the input to its end. A writer refuses an input that is not at frame 0,
    // so it has to be rewound.
    input.set_frame_index(0);
    EXPECT_EQ(0u, Write(*fromInput, input).find("; Sample Rate 8000\n"));

    Frames noRate(1, OkFrames(2, 1));
    // Without a rate no time can be worked out. The refusal comes before the header, so the file
    // text is empty.
    EXPECT_EQ("", Write(*fromInput, noRate, false));
    EXPECT_EQ(3, info.get_code());
    EXPECT_EQ("FEOutputSoxDat: negative or unknown frame rate.", message_text(info.get_message()));

    Frames wide(2, OkFrames(2, 2));
    EXPECT_EQ("", Write(*fixed, wide, false));
    EXPECT_EQ(1, info.get_code());
    EXPECT_EQ("FEOutputSoxDat: only supports feature vectors of width 1.",
              message_text(info.get_message()));
}

// A frame of dim values, then frames of `wide` values; the source says dim
// until its first frame was read, and `wide` from then on.
std::vector<ScriptedFrame> GrowingScript(int dim, int wide)
{
    // The frames are made at full width and then the first is cut to dim. For 2 and 5 the script
    // is {0, 1}, then {100, ..., 104}, then {200, ..., 204}.
    std::vector<ScriptedFrame> frames = OkFrames(3, wide);
    frames[0].values.resize(size_t(dim));
    return frames;
}

class GrowingFrames : public Frames {
public:
    GrowingFrames(int dim, int wide) : Frames(dim, GrowingScript(dim, wide)), wideM(wide) {}
    Kado::StatusCode read_frame(float* out, bool blocking, Kado::DataStatus* status) override
    {
        // The base call comes first, so that the first frame is still delivered under the old
        // dimension. Later calls set the same width again, which changes nothing.
        Kado::StatusCode const rc = Frames::read_frame(out, blocking, status);
        set_dim(wideM);
        return rc;
    }

private:
    int wideM;
};

// A frame is read into room for the dimension the input had at the start:
// an input that grew since is refused before it writes past that room.
TEST_F(FrontEndOutputTest, AnInputThatGrowsInMidSegmentIsRefused)
{
    struct Case {
        std::vector<std::pair<std::string, std::string>> params;
        int dim;
        char const* reason;
    } const cases[] = {
        {{}, 2, "FEOutputFloatText: input dimension changed from 2 to 5."},
        {{{"type", "debug"}}, 2, "FEOutputDebug: input dimension changed from 2 to 5."},
        {{{"type", "soxdat"}, {"frames_per_sec", "100"}},
         1,
         "FEOutputSoxDat: input dimension changed from 1 to 5."},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.reason);
        auto writer = MakeWriter<float>(Params(c.params));
        // The soxdat row starts at 1 because that writer takes no wider input. At 2 it would be
        // refused for its width, and the change would not be reached.
        GrowingFrames input(c.dim, 5);
        // info outlives a row, so it is cleared; otherwise the previous row's record could still
        // be standing there.
        info = ErrorInfo();
        Write(*writer, input, false);
        EXPECT_TRUE(contains(info.get_message(), c.reason)) << info.get_message();
        // Only the first frame was consumed: the writer noticed the new dimension before asking
        // for the second.
        EXPECT_EQ(1, input.get_frame_index());
    }
}

TEST_F(FrontEndOutputTest, DebugFormats)
{
    auto writer = MakeWriter<float>(Params({{"type", "debug"}, {"format", "%5.1f"}}));
    Frames input(2, {{{1.0f, 2.25f}, Kado::dataOkE}, {{-3.0f, 4.0f}, Kado::dataSilenceE}});
    // 2.25 is exact in binary and lies halfway, so it rounds to the even digit and prints as 2.2.
    // The silence frame keeps its values, unlike in the text layout for wider frames.
    EXPECT_EQ("  1.0   2.2\n -3.0   4.0\n", Write(*writer, input));

    auto plain = MakeWriter<int>(Params({{"type", "debug"}}));
    IntFrames ints(3, {1, -2, 3});
    // Without "format" the values of a frame are separated by single spaces, and each frame ends
    // its line.
    EXPECT_EQ("1 -2 3\n", Write(*plain, ints));

    // "%%" is a literal percent sign and not a second field, so this format still takes exactly
    // one value. The text around the field is repeated for each value.
    auto literal = MakeWriter<int>(Params({{"type", "debug"}, {"format", "<%d>%%"}}));
    ints.set_frame_index(0);
    EXPECT_EQ("<1>% <-2>% <3>%\n", Write(*literal, ints));

    // A format the formatter cannot apply to every value is refused here,
    // before any frame is written.
    for (char const* bad : {"%d", "%s", "%5.1f %f", "no field", "%", "%5_", "%Lf", "%*d"}) {
        // A usable format has exactly one field, and it fits the value type. "%d" and "%s" do not
        // take a floating value, "%5.1f %f" has two fields and "no field" has none, "%" and "%5_"
        // lack a valid conversion, "%Lf" wants a long double, and "%*d" would take an extra
        // argument for its width.
        std::string const text = kado_test::invalid_argument_text([&] {
            MakeWriter<float>(Params({{"type", "debug"}, {"format", bad}}));
        });
        EXPECT_TRUE(contains(text, "FEOutputDebug: 'format'")) << bad << ": " << text;
    }
    // The rule depends on the value type: "%g" suits float but is refused for int.
    EXPECT_TRUE(contains(kado_test::invalid_argument_text([] {
                             MakeWriter<int>(Params({{"type", "debug"}, {"format", "%g"}}));
                         }),
                         "FEOutputDebug: 'format'"));
}

// A listing the disk does not take whole is a failure, whether the refused
// bytes are the last ones, written out when the file closes, or fall in the
// middle of the segment; a listing that fits the same bound succeeds.
TEST_F(FrontEndOutputTest, AListingTheDiskRefusesIsAFailure)
{
    struct Case {
        char const* type;
        int dim;
    } const cases[] = {{"text", 3}, {"text", 1}, {"soxdat", 1}, {"debug", 3}};
    for (Case const& c : cases) {
        // Even the short run is too long for the 64 bytes allowed below. A soxdat listing of 20
        // frames has an 18-byte header and at least 13 bytes per line, so 278 or more.
        for (int const frames : {20, 5000}) {
            SCOPED_TRACE(std::string(c.type) + " dim " + std::to_string(c.dim) + ", " +
                         std::to_string(frames) + " frames");
            auto writer = MakeWriter<float>(Params({{"type", c.type}}));
            std::string const name = dir.file("cut" + std::to_string(++files));
            ParamSet params;
            params.insert("file", name);
            Frames input(c.dim, OkFrames(frames, c.dim));
            input.set_rate(100);
            ErrorInfo cut;
            // Starts as true, so the check after the block passes only if write_segment really
            // answered false.
            bool written = true;
            {
                // The limit lives only as long as this block. It has to be gone before the second
                // write, which uses the same file name and must get past 64 bytes.
                kado_test::FileSizeLimit limit(64);
                ASSERT_TRUE(limit.set());
                written = writer->write_segment(input, params, &cut);
            }
            EXPECT_FALSE(written);
            EXPECT_TRUE(cut.is_error());
            EXPECT_LE(kado_test::read_file(name).size(), 64u);

            // A new input instead of a rewound one, since the failed write may have stopped at
            // some frame in the middle.
            Frames again(c.dim, OkFrames(frames, c.dim));
            again.set_rate(100);
            ErrorInfo whole;
            EXPECT_TRUE(writer->write_segment(again, params, &whole)) << whole.get_message();
            EXPECT_GT(kado_test::read_file(name).size(), 64u);
        }
    }
    // 4000 values with dim 2 make 2000 frames, so the int writer meets the same limit with a long
    // listing.
    IntFrames ints(2, std::vector<int>(4000, 7));
    auto writer = MakeWriter<int>(ParamSet());
    ParamSet params;
    params.insert("file", dir.file("ints"));
    ErrorInfo cut;
    {
        kado_test::FileSizeLimit limit(64);
        ASSERT_TRUE(limit.set());
        EXPECT_FALSE(writer->write_segment(ints, params, &cut));
    }
    EXPECT_TRUE(cut.is_error());
}

// An input that fails mid-segment: every writer answers false with the
// input's own code and reason, and keeps what it wrote before.
TEST_F(FrontEndOutputTest, AFailingInputFailsEveryWriterWithItsReason)
{
    for (char const* type : {"text", "soxdat", "debug"}) {
        SCOPED_TRACE(type);
        // Only soxdat needs the rate; without it that writer would fail over the missing rate and
        // not over the input. The dimension of 1 below is likewise chosen to suit it.
        auto writer = MakeWriter<float>(Params({{"type", type}, {"frames_per_sec", "100"}}));
        kado_test::ScriptedFrameSource failing(1, kado_test::ScriptedFrameSource::numbered(2, 1),
                                               Kado::statusErrE);
        std::string const text = Write(*writer, failing, false);
        // The expected code and text come from the input itself, so a writer that put its own
        // error in their place would be noticed.
        EXPECT_EQ(failing.get_error_info().get_code(), info.get_code());
        EXPECT_EQ(failing.get_error_info().get_message(), info.get_message());
        EXPECT_FALSE(text.empty());
    }
}

TEST_F(FrontEndOutputTest, MultiWritesEachListedWriterUnderItsPrefix)
{
    // "+" separates the writers and parentheses may enclose one. They are numbered from 1 in list
    // order, and each gets the segment parameters under its prefix: "sub1." for text, "sub2." for
    // soxdat.
    auto writer = MakeWriter<float>(Params({{"type", "multi"}, {"list", "text + (soxdat)"}}));
    Frames input(1, OkFrames(3, 1));
    input.set_rate(100);
    ParamSet params;
    params.insert("sub1.file", dir.file("a.txt"));
    params.insert("sub2.file", dir.file("a.sox"));
    ASSERT_TRUE(writer->write_segment(input, params, &info)) << info.get_message();
    EXPECT_EQ(0u, kado_test::read_file(dir.file("a.txt")).find("id: <unknown>, frames: 3"));
    // The input was rewound for the second writer: all three frames again.
    EXPECT_EQ("; Sample Rate 100\n  0.000000 0\n  0.010000 100\n  0.020000 200\n",
              kado_test::read_file(dir.file("a.sox")));

    // Without the second name the first file is complete before the throw.
    ParamSet half;
    half.insert("sub1.file", dir.file("b.txt"));
    // The call above left the input at its end after the second writer's pass.
    input.set_frame_index(0);
    EXPECT_EQ("FEOutputSoxDat: output file not specified.",
              kado_test::invalid_argument_text([&] { writer->write_segment(input, half, &info); }));
    // The writers run one after another, each to completion. The missing second name is noticed
    // only when soxdat's turn comes, so the first listing is already whole.
    EXPECT_EQ(kado_test::read_file(dir.file("a.txt")), kado_test::read_file(dir.file("b.txt")));

    EXPECT_EQ("'multi' output type must have non-empty 'list' param.",
              kado_test::invalid_argument_text([] {
                  MakeWriter<int>(Params({{"type", "multi"}}));
              }));
    // " + " is not an empty string, but it names no writer, so it is refused like a missing list.
    EXPECT_EQ("'multi' output type must have non-empty 'list' param.",
              kado_test::invalid_argument_text([] {
                  MakeWriter<int>(Params({{"type", "multi"}, {"list", " + "}}));
              }));
    EXPECT_TRUE(contains(kado_test::invalid_argument_text([] {
                             MakeWriter<int>(Params({{"type", "multi"}, {"list", "(text"}}));
                         }),
                         "'multi' outtype list"));
}

TEST_F(FrontEndOutputTest, MultiStopsWhenTheInputCannotBeRewound)
{
    auto writer = MakeWriter<float>(Params({{"type", "multi"}, {"list", "text + text"}}));
    // The last argument makes the input unable to seek. The first writer can read it from frame 0,
    // but the return to frame 0 for the second one fails.
    Frames input(1, OkFrames(2, 1), false);
    ParamSet params;
    // The "*" stands for each writer's prefix, so neither of them lacks a file name. The failure
    // can then only come from the rewind.
    params.insert("*.file", dir.file("both.txt"));
    EXPECT_FALSE(writer->write_segment(input, params, &info));
    EXPECT_EQ(110, info.get_code());
}

TEST_F(FrontEndOutputTest, RewindEmptySegmentAndReadErrors)
{
    auto text = MakeWriter<float>(ParamSet());
    auto sox = MakeWriter<float>(Params({{"FILE", "soxdat,frames_per_sec=10"}}));
    auto debug = MakeWriter<float>(Params({{"type", "debug"}}));

    Frames moved(1, OkFrames(2, 1));
    moved.set_frame_index(1);
    // This overload checks the position itself before the writer starts, which is why the message
    // names FrontEndOutput and the text is empty.
    EXPECT_EQ("", Write(*text, moved, false));
    EXPECT_EQ("FrontEndOutput: front end not rewound.", message_text(info.get_message()));
    // The writer's own check comes after its header.
    std::string const name = dir.file("moved.txt");
    // The overload that takes a file name goes straight to the writer. It puts out its header
    // first and then looks at the position, so the file holds one line although the call fails.
    EXPECT_FALSE(text->write_segment(name, moved, ParamSet(), info));
    EXPECT_EQ("id: <unknown>, frames: 2, width: 1, frames/sec: 0\n", kado_test::read_file(name));
    EXPECT_EQ("FEOutputFloatText: front end not rewound.", message_text(info.get_message()));
    EXPECT_FALSE(sox->write_segment(name, moved, ParamSet(), info));
    EXPECT_EQ("; Sample Rate 10\n", kado_test::read_file(name));
    EXPECT_FALSE(debug->write_segment(name, moved, ParamSet(), info));
    // The debug writer has no header, so its file stays empty here.
    EXPECT_EQ("", kado_test::read_file(name));
    EXPECT_EQ("FEOutputDebug: front end not rewound.", message_text(info.get_message()));

    Frames empty(3, {});
    // An empty segment is a success. Text still writes its header and closing empty line, soxdat
    // only its header, and debug nothing.
    EXPECT_EQ("id: <unknown>, frames: 0, width: 3, frames/sec: 0\n\n", Write(*text, empty));
    Frames emptyOne(1, {});
    EXPECT_EQ("; Sample Rate 10\n", Write(*sox, emptyOne));
    EXPECT_EQ("", Write(*debug, emptyOne));

    Frames noDim(0, {});
    // A dimension of 0 is refused before the header, even though there are no frames to write.
    EXPECT_EQ("", Write(*text, noDim, false));
    EXPECT_EQ("FEOutputFloatText: nonpositive feature dim.", message_text(info.get_message()));

    // A read error keeps what was written and passes the input's record on.
    Frames failing(2, OkFrames(1, 2));
    // Replaces the EOF that Frames passes to its base: after its one frame the input now answers
    // with an error.
    failing.set_after(Kado::statusErrE);
    std::string const partial = Write(*text, failing, false);
    EXPECT_TRUE(contains(partial, "dat     0:")) << partial;
    // Code and text are those of the scripted source, not of the writer, so a caller sees the real
    // cause.
    EXPECT_EQ(7, info.get_code());
    EXPECT_EQ("scripted source failure", message_text(info.get_message()));

    // A missing file name throws instead of returning false, and so does a path that cannot be
    // opened, as below. Trouble with the input is reported through info; callers have to be ready
    // for both.
    EXPECT_EQ(
        "FEOutputFloatText: output file not specified.",
        kado_test::invalid_argument_text([&] { text->write_segment(empty, ParamSet(), &info); }));
    EXPECT_TRUE(contains(kado_test::invalid_argument_text([&] {
                             text->write_segment(dir.file("no/such/dir/x"), empty, ParamSet(),
                                                 info);
                         }),
                         "Couldn't open file for writing: "));
}

}  // namespace fe_output_impl_kado_test
}  // namespace
