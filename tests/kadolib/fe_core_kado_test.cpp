// The built-in modules: sub-range (streaming and batch), fusion, zero and
// identity, and the names they and the pipeline are registered under.
#include "fe_core_kado.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "fe_pipeline_kado.h"
#include "kado_log_capture.h"
#include "master_logger_test.h"
#include "object_factory_kado.h"
#include "scripted_frame_source.h"
#include "test_util.h"

namespace {

using namespace Kado;
using kado_test::invalid_argument_text;
using kado_test::message_text;
using kado_test::PlainFrameSource;
using kado_test::ScriptedSegmentSource;

// The fixture adds nothing to its base, so each test builds its own modules and sources. Modules
// come from MakeModule, which looks them up by registered name and hands them a scripted source.
// That source fills element e of frame f with f * 100 + e, which lets a test tell from a value
// alone which frame and element were delivered. The source also counts its reads and closes, so
// tests can check how a module treats its input.
class FeCoreTest : public kado_test::MasterLoggerTest {};

// params is taken by value, so adding "type" leaves the caller's set alone. The caller owns the
// returned type object, and a module made from it should not outlive it; MakeModule arranges that.
template <class T>
std::unique_ptr<FrontEnd<T>> MakeType(std::string const& type, ParamSet params = ParamSet())
{
    params.insert("type", type);
    return std::unique_ptr<FrontEnd<T>>(NewFrontEndG<T>(params));
}

// The parameters go to the type object, and the module itself is created with an empty set, so
// these tests exercise construction parameters. The input stays owned by the test and must live as
// long as the module uses it.
template <class T>
std::unique_ptr<FrontEndCtrl<T>> MakeModule(std::string const& type, ParamSet const& params,
                                            FrontEndItf<T>* input)
{
    // There is one list per T, and it lives until the program ends. It keeps each type object
    // alive behind the modules made from it, so a test can hold just the module.
    static std::vector<std::unique_ptr<FrontEnd<T>>> types;
    types.push_back(MakeType<T>(type, params));
    // If creation throws, as the refusal tests expect, the type object is already in the list and
    // the exception passes on to the caller.
    return std::unique_ptr<FrontEndCtrl<T>>(types.back()->new_front_end_ctrl(ParamSet(), input));
}

// Both bounds are inserted even when max is -1, the value the tests use for "up to the input's
// last element". The range is half open: 2, 5 selects elements 2, 3 and 4.
ParamSet Range(int min, int max)
{
    ParamSet params;
    params.insert("min", min);
    params.insert("max", max);
    return params;
}

// Reads from the current position, so a module must be opened first and is not rewound. The frames
// are joined end to end: three frames of two elements give six values.
template <class T>
std::vector<T> ReadAll(FrontEndItf<T>& itf)
{
    std::vector<T> all;
    // The buffer is sized once from the dimension at this moment; the dimension must not grow
    // while the loop runs.
    std::vector<T> frame(itf.get_dim());
    // A status other than statusOkE ends the loop, an error as well as the end of the data.
    // Callers notice an early stop by comparing the number of values.
    while (itf.read_frame(frame.data(), true, nullptr) == statusOkE)
        all.insert(all.end(), frame.begin(), frame.end());
    return all;
}

// Frame f of a ScriptedSegmentSource, elements [first, end).
std::vector<float> Elements(int f, int first, int end)
{
    // Elements(7, 2, 5) gives 702, 703, 704. Up to 100 elements a frame, no two frames share a
    // value.
    std::vector<float> v;
    for (int e = first; e < end; ++e)
        v.push_back(static_cast<float>(f * 100 + e));
    return v;
}

// ---------------------------------------------------------------------------
// Registries

template <class X, class T>
bool Makes(char const* name, ParamSet params = ParamSet())
{
    // The lookup goes through the registry of FrontEnd<T>, so the same name can be found for float
    // and be absent for int.
    ObjectFactoryBasic<FrontEnd<T>, 0>* factory =
        ObjectFactoryBasic<FrontEnd<T>, 0>::find_type(name);
    // An unknown name is reported as a plain false, which lets the table below print the name
    // instead of crashing.
    if (!factory) return false;
    std::unique_ptr<FrontEnd<T>> made(factory->new_object(params));
    // The cast checks the dynamic type of the object: a name registered for the wrong module class
    // yields null here, and so false.
    return dynamic_cast<X*>(made.get()) != nullptr;
}

// Each registered name must produce its own class, and the names that exist for float alone must
// stay absent from the int registry.
TEST_F(FeCoreTest, EveryNameMakesItsModuleType)
{
    // The pipeline cases pass a module list; a single "identity" is enough because that name is
    // registered for both float and int.
    ParamSet one_module;
    one_module.insert("modules", "identity");
    struct Case {
        char const* name;
        // Each case tests a different template instance, so the check is wrapped in a callable;
        // this lets one loop run them and name the one that failed.
        std::function<bool()> makes;
    };
    Case const cases[] = {
        {"float subrange_online",
         [] {
             return Makes<FrontEndTrivial<FECtrlSubRangeOnline<float>>, float>("subrange_online");
         }},
        {"float subrange",
         [] { return Makes<FrontEndTrivial<FECtrlSubRangeBatch<float>>, float>("subrange"); }},
        {"float fusion",
         [] { return Makes<FrontEndTrivial<FECtrlFusion<float>>, float>("fusion"); }},
        {"float zero", [] { return Makes<FrontEndTrivial<FECtrlZero<float>>, float>("zero"); }},
        {"float identity",
         [] { return Makes<FrontEndTrivial<FECtrlIdentity<float>>, float>("identity"); }},
        {"float pipeline", [&] { return Makes<FEPipeline<float>, float>("pipeline", one_module); }},
        {"int zero", [] { return Makes<FrontEndTrivial<FECtrlZero<int>>, int>("zero"); }},
        {"int identity",
         [] { return Makes<FrontEndTrivial<FECtrlIdentity<int>>, int>("identity"); }},
        {"int pipeline", [&] { return Makes<FEPipeline<int>, int>("pipeline", one_module); }},
    };
    for (Case const& c : cases)
        EXPECT_TRUE(c.makes()) << c.name;
    // Sub-range and fusion are float modules here. Registering them for int would make these two
    // lookups succeed and fail the test.
    EXPECT_EQ(nullptr, (ObjectFactoryBase<FrontEnd<int>, 0>::find_type("subrange")));
    EXPECT_EQ(nullptr, (ObjectFactoryBase<FrontEnd<int>, 0>::find_type("fusion")));
}

// Returns the repeated names instead of a flag, so a failed comparison prints which ones clash. A
// name held three times appears twice in the result.
template <class P>
std::vector<std::string> Duplicates()
{
    std::set<std::string> seen;
    std::vector<std::string> twice;
    // The result is not used. Keep the lookup ahead of the loop, which dereferences the registry
    // pointer.
    ObjectFactoryBase<P, 0>::find_type("");
    for (ObjectFactoryBase<P, 0> const* entry : *ObjectFactoryBase<P, 0>::prgptytM) {
        // insert reports false in its second member when the name is already in the set, which
        // marks this entry as a repeat.
        if (!seen.insert(entry->get_name()).second) twice.push_back(entry->get_name());
    }
    return twice;
}

// A lookup by name can give back one entry, so a second entry under the same name would be
// ambiguous. The four registries are checked separately, since a name may well occur in several of
// them.
TEST_F(FeCoreTest, NoRegistryHoldsANameTwice)
{
    EXPECT_EQ(std::vector<std::string>(), Duplicates<FrontEnd<float>>());
    EXPECT_EQ(std::vector<std::string>(), Duplicates<FrontEnd<int>>());
    EXPECT_EQ(std::vector<std::string>(), Duplicates<FrontEndCtrl<float>>());
    EXPECT_EQ(std::vector<std::string>(), Duplicates<FrontEndCtrl<int>>());
}

// ---------------------------------------------------------------------------
// "subrange_online" and "subrange"

TEST_F(FeCoreTest, SubRangeKeepsElementsOfEveryFrame)
{
    // min and max are what the module is given; first and end are the half-open element range it
    // should resolve them to for 13 elements.
    struct Case {
        int min;
        int max;
        int first;
        int end;
    };
    for (char const* type : {"subrange_online", "subrange"}) {
        // With max -1 the end becomes the input's dimension: 0, -1 keeps the 13 elements and 12,
        // -1 keeps just the last one.
        for (Case const& c : {Case{2, 5, 2, 5}, Case{0, -1, 0, 13}, Case{12, -1, 12, 13}}) {
            SCOPED_TRACE(std::string(type) + " " + std::to_string(c.min) + ".." +
                         std::to_string(c.max));
            // A new source for each case, because reading moves its position and the next case
            // must start at frame 0.
            ScriptedSegmentSource<float> source(4, 13);
            std::unique_ptr<FrontEndCtrl<float>> module =
                MakeModule<float>(type, Range(c.min, c.max), &source);
            // The order matters: the module learns the input's dimension at open, and get_dim is
            // checked after that.
            ASSERT_TRUE(module->open_segment(ParamSet()));
            EXPECT_EQ(c.end - c.first, module->get_dim());
            std::vector<float> expected;
            for (int f = 0; f < 4; ++f) {
                std::vector<float> part = Elements(f, c.first, c.end);
                expected.insert(expected.end(), part.begin(), part.end());
            }
            EXPECT_EQ(expected, ReadAll(*module));
        }
    }
}

// A range that is wrong for whatever input must fail when the module is made; one that is wrong
// just for this input's 13 elements must fail at open.
TEST_F(FeCoreTest, SubRangeRefusesBadRanges)
{
    struct Case {
        int min;
        int max;
        bool at_construction;
    };
    // The first four are bad by themselves: an empty range, a max below -1, a negative min. The
    // other three need the dimension: 14 exceeds 13, and 13, -1 would start right behind the last
    // element.
    Case const cases[] = {{0, 0, true},   {0, -2, true},   {-1, 5, true},  {4, 4, true},
                          {0, 14, false}, {13, -1, false}, {12, 14, false}};
    for (Case const& c : cases) {
        for (auto const& prefix :
             {std::string("FECtrlSubRangeOnline"), std::string("FECtrlSubRangeBatch")}) {
            char const* type = prefix == "FECtrlSubRangeOnline" ? "subrange_online" : "subrange";
            SCOPED_TRACE(std::string(type) + " " + std::to_string(c.min) + ".." +
                         std::to_string(c.max));
            ScriptedSegmentSource<float> source(3, 13);
            std::unique_ptr<FrontEndCtrl<float>> module;
            // The module is assigned inside the lambda, so it stays null when construction throws.
            // The helper returns the exception's text, or "no exception" when nothing was thrown.
            std::string const made = invalid_argument_text(
                [&] { module = MakeModule<float>(type, Range(c.min, c.max), &source); });
            if (c.at_construction) {
                EXPECT_EQ(prefix + ": invalid/missing values for 'min'/'max' params.", made);
                continue;
            }
            // An assertion, not an expectation: past this point the module is used, and it would
            // be null if construction had thrown.
            ASSERT_EQ("no exception", made);
            EXPECT_EQ(prefix + ": invalid value for 'min'/'max' param.",
                      invalid_argument_text([&] { module->open_segment(ParamSet()); }));
            // The batch module drains its input first; the streaming one reads nothing.
            EXPECT_EQ(type == std::string("subrange") ? 3 : 0, source.get_frame_index());
        }
    }
    // The bounds are left out here, and the message names the input, not 'min'/'max'. The batch
    // variant accepts a null input at this stage and refuses it at open.
    EXPECT_EQ("FECtrlSubRangeOnline: no input front end supplied.", invalid_argument_text([] {
                  MakeModule<float>("subrange_online", ParamSet(), nullptr);
              }));
}

// The streaming module keeps its own frame position and moves the shared input to it before
// reading. Several readers of one seekable source can therefore take turns without losing their
// places.
TEST_F(FeCoreTest, SubRangeOnlinePositionsItsInput)
{
    ScriptedSegmentSource<float> source(10, 13);
    std::unique_ptr<FrontEndCtrl<float>> module =
        MakeModule<float>("subrange_online", Range(2, 5), &source);
    ASSERT_TRUE(module->open_segment(ParamSet()));
    std::vector<float> frame(3);
    // get_frame fetches frame 7 and leaves the position on it, not behind it, so the read that
    // follows delivers frame 7 a second time and then moves to 8.
    EXPECT_EQ(statusOkE, module->get_frame(7, frame.data(), nullptr));
    EXPECT_EQ(Elements(7, 2, 5), frame);
    EXPECT_EQ(7, module->get_frame_index());
    EXPECT_EQ(statusOkE, module->read_frame(frame.data(), true, nullptr));
    EXPECT_EQ(Elements(7, 2, 5), frame);
    // A null output skips a frame and still advances.
    EXPECT_EQ(statusOkE, module->read_frame(nullptr, true, nullptr));
    // One read took frame 7 and the skip took frame 8, so module and source both stand at 9.
    EXPECT_EQ(9, module->get_frame_index());
    EXPECT_EQ(9, source.get_frame_index());
    // The seekable source gives -1 here, while the same module over a plain source gives 0.
    EXPECT_EQ(-1, module->get_seek_range());

    // Two readers of one seekable input each get their own next frame.
    std::unique_ptr<FrontEndCtrl<float>> other =
        MakeModule<float>("subrange_online", Range(0, 1), &source);
    ASSERT_TRUE(other->open_segment(ParamSet()));
    std::vector<float> first(1);
    EXPECT_EQ(statusOkE, other->read_frame(first.data(), true, nullptr));
    // The source stood at frame 9, yet the new reader starts at its own frame 0.
    EXPECT_EQ(0.0f, first[0]);
    // The other reader has left the source at frame 1. The module must seek back to 9 first;
    // without that it would deliver frame 1.
    EXPECT_EQ(statusOkE, module->read_frame(frame.data(), true, nullptr));
    EXPECT_EQ(Elements(9, 2, 5), frame);
    EXPECT_EQ(statusOkE, other->read_frame(first.data(), true, nullptr));
    EXPECT_EQ(100.0f, first[0]);
    // Frame 9 was the last of ten, so the position is now 10 and the read ends the data.
    EXPECT_EQ(statusEofE, module->read_frame(frame.data(), true, nullptr));

    // A seek moves the input and this reader's own position alike.
    ASSERT_TRUE(module->set_frame_index(3));
    EXPECT_EQ(3, module->get_frame_index());
    // The other reader had taken frames 0 and 1, so it goes on with frame 2 although the source
    // was just moved to 3.
    EXPECT_EQ(statusOkE, other->read_frame(first.data(), true, nullptr));
    EXPECT_EQ(200.0f, first[0]);
    EXPECT_EQ(statusOkE, module->read_frame(frame.data(), true, nullptr));
    EXPECT_EQ(Elements(3, 2, 5), frame);
    EXPECT_EQ(4, module->get_frame_index());
}

// Properties, frame count, statuses and errors come from the input unchanged; the module adds no
// answers of its own.
TEST_F(FeCoreTest, SubRangeOnlinePassesOnItsInputsAnswers)
{
    ScriptedSegmentSource<float> source(5, 4);
    source.set_properties_rate(100.0);
    std::unique_ptr<FrontEndCtrl<float>> module =
        MakeModule<float>("subrange_online", Range(1, -1), &source);
    ASSERT_TRUE(module->open_segment(ParamSet()));
    EXPECT_EQ("100", module->get_properties()->find_string("frames_per_sec", ""));
    EXPECT_EQ(5, module->get_frame_count());
    // The addresses are compared, not the contents: the module exposes the input's own error
    // object, so an error raised on either side is seen on both.
    EXPECT_EQ(&source.get_error_info(), &module->get_error_info());
    std::vector<float> frame(3);
    // The scripted status must reach the caller as it is, and a read that delivered no frame must
    // not advance the position.
    for (int answer : {0, -2}) {
        source.script_reads({answer});
        EXPECT_EQ(answer, module->read_frame(frame.data(), false, nullptr));
        EXPECT_EQ(0, module->get_frame_index());
    }
    EXPECT_EQ(7, module->get_error_info().get_code());
    // A seek the input refuses.
    source.set_seekable(false);
    EXPECT_FALSE(module->set_frame_index(2));
    EXPECT_EQ(110, module->get_error_info().get_code());
    // A refused seek leaves the reader where it was, so the next read would still ask for frame 0.
    EXPECT_EQ(0, module->get_frame_index());
}

// The wrapper takes away seeking and input replacement, leaving plain forward reading. The module
// has to work without positioning such an input.
TEST_F(FeCoreTest, SubRangeOnlineOverAPlainSource)
{
    ScriptedSegmentSource<float> inner(3, 4);
    PlainFrameSource<float> source(inner);
    std::unique_ptr<FrontEndCtrl<float>> module =
        MakeModule<float>("subrange_online", Range(1, 3), &source);
    ASSERT_TRUE(module->open_segment(ParamSet()));
    EXPECT_EQ(0, module->get_seek_range());
    // The request is handed to the input, which refuses it; the refusal is found in the input's
    // error object.
    EXPECT_FALSE(module->set_input_front_end(&inner));
    EXPECT_EQ(2, source.get_error_info().get_code());
    EXPECT_EQ("'set_input_front_end()' not supported for this front end.",
              message_text(source.get_error_info().get_message()));
    std::vector<float> const all = ReadAll(*module);
    // Three frames of two elements. The assertion guards the iterator arithmetic below, which
    // skips the first two frames (four values) and leaves 201, 202.
    ASSERT_EQ(6u, all.size());
    EXPECT_EQ(Elements(2, 1, 3), std::vector<float>(all.begin() + 4, all.end()));
}

// The caller sizes its buffer from get_dim, so the module must refuse to copy whenever its range
// or frame size is not settled or no longer matches the input.
TEST_F(FeCoreTest, SubRangeOnlineNeverWritesPastItsFrame)
{
    ScriptedSegmentSource<float> source(5, 4);
    std::unique_ptr<FrontEndCtrl<float>> module =
        MakeModule<float>("subrange_online", Range(0, 2), &source);
    std::vector<float> frame(2);
    // Before the first open.
    EXPECT_EQ(statusErrE, module->read_frame(frame.data(), true, nullptr));
    EXPECT_EQ(statusErrE, module->get_frame(1, frame.data(), nullptr));
    EXPECT_EQ(2, source.get_error_info().get_code());
    // The refused calls took nothing from the source, so the first read after opening still gets
    // frame 0.
    EXPECT_EQ(0, source.get_frame_index());
    ASSERT_TRUE(module->open_segment(ParamSet()));
    EXPECT_EQ(statusOkE, module->read_frame(frame.data(), true, nullptr));
    // The input's frames grew wider than the frame taken at open.
    source.set_dim(6);
    // The frame taken at open holds 4 values and the input would now write 6. The read must be
    // refused before the input writes into it.
    EXPECT_EQ(statusErrE, module->read_frame(frame.data(), true, nullptr));
    EXPECT_EQ(statusErrE, module->get_frame(0, frame.data(), nullptr));
    EXPECT_EQ(8, source.get_error_info().get_code());
    // Just the one good read has advanced the source; the two refused calls left it alone.
    EXPECT_EQ(1, source.get_frame_index());
    // A failed re-open keeps the range the frame was sized for.
    EXPECT_EQ("FECtrlSubRangeOnline: invalid value for 'min'/'max' param.",
              invalid_argument_text([&] {
                  // One element cannot satisfy the range 0 to 2, so the open throws after the
                  // module had already been opened with a valid range.
                  source.set_dim(1);
                  module->open_segment(ParamSet());
              }));
    // The old range of two elements still stands, so a caller's buffer sized earlier remains large
    // enough.
    EXPECT_EQ(2, module->get_dim());
}

// The batch variant reads its input to the end at open, closes it and serves frames from its own
// copy. The properties of the input are not carried over.
TEST_F(FeCoreTest, SubRangeBatchDropsTheInputsProperties)
{
    ScriptedSegmentSource<float> source(4, 13);
    source.set_properties_rate(100.0);
    std::unique_ptr<FrontEndCtrl<float>> module =
        MakeModule<float>("subrange", Range(2, 5), &source);
    ASSERT_TRUE(module->open_segment(ParamSet()));
    EXPECT_EQ("", module->get_properties()->find_string("frames_per_sec", ""));
    // The close belongs to the open call: the input is finished with before the first frame is
    // asked for.
    EXPECT_EQ(1, source.closes());
    std::vector<float> frame(3);
    // Random access works after the input was closed, because frame 3 comes from the copy.
    EXPECT_EQ(statusOkE, module->get_frame(3, frame.data(), nullptr));
    EXPECT_EQ(Elements(3, 2, 5), frame);

    // Construction accepts the null input and the missing bounds; the error appears at open, where
    // the input is first converted.
    std::unique_ptr<FrontEndCtrl<float>> unfed = MakeModule<float>("subrange", ParamSet(), nullptr);
    EXPECT_EQ("ConvertFEToBufferG: null front end supplied.",
              invalid_argument_text([&] { unfed->open_segment(ParamSet()); }));
}

// ---------------------------------------------------------------------------
// "fusion"

ParamSet Inputs(std::vector<std::pair<std::string, FrontEndItfBase*>> const& inputs)
{
    // The set carries bare pointers to sources that live in the calling test, so they must outlive
    // the module built from it.
    ParamSet params;
    // Each pointer is stored with its type name as text, and as a pointer to the common base. That
    // is why an int source can be passed in and has to be rejected by the module.
    for (auto const& in : inputs)
        params.insert(in.first, "Kado::FrontEndItfBase", in.second);
    return params;
}

// Frame f of the result is frame f of in.1 followed by frame f of in.2, so the dimension is the
// sum, 13 + 3 = 16, and the frame count is the common one.
TEST_F(FeCoreTest, FusionConcatenatesItsInputs)
{
    ScriptedSegmentSource<float> a(6, 13);
    ScriptedSegmentSource<float> b(6, 3);
    b.set_internal(true);
    // The primary input differs in both length and width, so if it took part the frame count or
    // the dimension would come out wrong.
    ScriptedSegmentSource<float> primary(2, 1);
    std::unique_ptr<FrontEndCtrl<float>> module =
        MakeModule<float>("fusion", Inputs({{"in.1", &a}, {"in.2", &b}}), &primary);
    ASSERT_TRUE(module->open_segment(ParamSet()));
    EXPECT_EQ(16, module->get_dim());
    EXPECT_EQ(6, module->get_frame_count());
    std::vector<float> frame(16);
    EXPECT_EQ(statusOkE, module->get_frame(4, frame.data(), nullptr));
    // The expected frame 4 is 400 to 412 from the first input, then 400 to 402 from the second.
    std::vector<float> expected = Elements(4, 0, 13);
    std::vector<float> tail = Elements(4, 0, 3);
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(expected, frame);
    // Each input is closed once copied; the primary input contributes nothing
    // and is closed by the batch base.
    EXPECT_EQ(1, a.closes());
    EXPECT_EQ(1, b.closes());
    EXPECT_EQ(0, primary.get_frame_index());
    EXPECT_EQ(1, primary.closes());
    EXPECT_TRUE(module->get_properties()->empty());
}

// Numbering must run without gaps from in.1. With in.2 absent the search ends, and in.3 is left
// out without an error and without being read.
TEST_F(FeCoreTest, FusionStopsAtTheFirstMissingInput)
{
    ScriptedSegmentSource<float> a(2, 2);
    ScriptedSegmentSource<float> c(2, 5);
    std::unique_ptr<FrontEndCtrl<float>> module =
        MakeModule<float>("fusion", Inputs({{"in.1", &a}, {"in.3", &c}}), nullptr);
    ASSERT_TRUE(module->open_segment(ParamSet()));
    EXPECT_EQ(2, module->get_dim());
    EXPECT_EQ(0, c.get_frame_index());
}

// The inputs must agree in length, and in frame rate where both state one. A single stated rate is
// enough and is published for the result.
TEST_F(FeCoreTest, FusionChecksLengthsAndRates)
{
    // A rate of 0 means the property is not set on that source; published is the text expected on
    // the module, empty when there is none.
    struct Case {
        char const* name;
        int frames2;
        double rate1;
        double rate2;
        int code;
        char const* message;
        char const* published;
    };
    Case const cases[] = {
        {"100 vs 101 frames", 101, 0, 0, 5,
         "Mismatch in utterance length between submodules in 'fusion' front end module.", ""},
        {"rates 100 and 0", 100, 100, 0, 0, "", "100"},
        {"rates 0 and 100", 100, 0, 100, 0, "", "100"},
        {"rates 100 and 100", 100, 100, 100, 0, "", "100"},
        {"rates 100 and 50", 100, 100, 50, 5,
         "Mismatch in frame rate between submodules in 'fusion' front end module.", ""},
        {"no rates", 100, 0, 0, 0, "", ""},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSegmentSource<float> a(100, 2);
        ScriptedSegmentSource<float> b(c.frames2, 1);
        if (c.rate1 != 0) a.set_properties_rate(c.rate1);
        if (c.rate2 != 0) b.set_properties_rate(c.rate2);
        std::unique_ptr<FrontEndCtrl<float>> module =
            MakeModule<float>("fusion", Inputs({{"in.1", &a}, {"in.2", &b}}), nullptr);
        // A mismatch makes open return false with code 5 and does not throw, so the checks below
        // can still read the module's error and properties.
        EXPECT_EQ(c.code == 0, module->open_segment(ParamSet()));
        EXPECT_EQ(c.code, module->get_error_info().get_code());
        EXPECT_EQ(c.message, message_text(module->get_error_info().get_message()));
        // A failed open publishes no rate, even if the first input stated one.
        EXPECT_EQ(c.published, module->get_properties()->find_string("frames_per_sec", ""));
        // The first input is closed once in each case, including those where the open fails.
        EXPECT_EQ(1, a.closes());
    }
}

// An input whose close_segment makes another input's frames narrower.
class NarrowingSource : public ScriptedSegmentSource<float> {
public:
    // Three frames of two values, the same shape as the source it alters, so the two inputs agree
    // until the first close.
    NarrowingSource(ScriptedSegmentSource<float>& other)
        : ScriptedSegmentSource<float>(3, 2), otherM(other)
    {}
    void close_segment() override
    {
        // Its own close finishes first; the other source is changed afterwards, between the
        // copying of the two inputs.
        ScriptedSegmentSource<float>::close_segment();
        otherM.set_dim(1);
    }

private:
    // Not owned: the other source has to be declared earlier in the test so that it is destroyed
    // later.
    ScriptedSegmentSource<float>& otherM;
};

// Fusion closes each input once it is copied. Closing in.1 shrinks in.2 from 2 values to 1 before
// in.2 is copied, so its frames no longer fit the dimension it had at the start, and the open must
// fail.
TEST_F(FeCoreTest, FusionRefusesAnInputThatChangedItsDimension)
{
    ScriptedSegmentSource<float> second(3, 2);
    NarrowingSource first(second);
    std::unique_ptr<FrontEndCtrl<float>> module =
        MakeModule<float>("fusion", Inputs({{"in.1", &first}, {"in.2", &second}}), nullptr);
    EXPECT_FALSE(module->open_segment(ParamSet()));
    EXPECT_EQ(5, module->get_error_info().get_code());
}

// Both faults belong to the configuration, so they throw while the module is being made, before
// there is a segment to open.
TEST_F(FeCoreTest, FusionRefusesMissingOrForeignInputs)
{
    EXPECT_EQ("FECtrlFusion: No input modules specified via 'in.<idx>' params.",
              invalid_argument_text([] { MakeModule<float>("fusion", ParamSet(), nullptr); }));
    ScriptedSegmentSource<float> a(2, 2);
    // An int source shares the base class and so passes through Inputs; the module must find out
    // for itself that it does not deliver floats.
    ScriptedSegmentSource<int> ranks(2, 2);
    EXPECT_EQ("FECtrlFusion: Input module of invalid type specified: in.2",
              invalid_argument_text([&] {
                  MakeModule<float>("fusion", Inputs({{"in.1", &a}, {"in.2", &ranks}}), nullptr);
              }));
}

// ---------------------------------------------------------------------------
// "zero" and "identity"

TEST_F(FeCoreTest, ZeroMakesZeroFramesOfTheOpenedSize)
{
    // This module makes its own data, so a null input is fine. Opened without parameters it gives
    // 100 frames of 10 values at rate 100, which is why 1000 zeros are expected below.
    std::unique_ptr<FrontEndCtrl<float>> module = MakeModule<float>("zero", ParamSet(), nullptr);
    ASSERT_TRUE(module->open_segment(ParamSet()));
    EXPECT_EQ(100, module->get_frame_count());
    EXPECT_EQ(10, module->get_dim());
    EXPECT_EQ(std::vector<float>(1000, 0.0f), ReadAll(*module));
    EXPECT_EQ("100", module->get_properties()->find_string("frames_per_sec", ""));

    // Construction parameters do not size it; the open parameters do.
    ParamSet constructed;
    // If this value were used, the int module would deliver 3 frames; the expected 6 values are 2
    // frames of 3.
    constructed.insert("frames", 3);
    std::unique_ptr<FrontEndCtrl<int>> ints = MakeModule<int>("zero", constructed, nullptr);
    ParamSet open;
    open.insert("frames", 2);
    open.insert("dim", 3);
    open.insert("frames_per_sec", 12.5);
    ASSERT_TRUE(ints->open_segment(open));
    EXPECT_EQ(std::vector<int>(6, 0), ReadAll(*ints));
    EXPECT_EQ("12.5", ints->get_properties()->find_string("frames_per_sec", ""));

    // Each case sets one parameter and leaves the other at its default, so one bad value is enough
    // to be refused. The module is the one opened successfully above, so a re-open is checked too.
    for (auto const& bad :
         {std::make_pair("frames", 0), std::make_pair("dim", 0), std::make_pair("dim", -4)}) {
        ParamSet params;
        params.insert(bad.first, bad.second);
        EXPECT_EQ("FECtrlZero: invalid/missing values for 'frames'/'dim' params.",
                  invalid_argument_text([&] { module->open_segment(params); }));
    }
}

// An input is tolerated but not used: its presence gives a warning when the module is made, and no
// frame is taken from it later.
TEST_F(FeCoreTest, ZeroWarnsAboutAnInput)
{
    // The capture has to exist before MakeModule runs, because the warning is logged during
    // construction.
    kado_test::LogCapture log("WARNING");
    ScriptedSegmentSource<float> source(2, 2);
    std::unique_ptr<FrontEndCtrl<float>> module = MakeModule<float>("zero", ParamSet(), &source);
    bool warned = false;
    // The loop looks for one exact message among those captured, so other warnings do not disturb
    // the test.
    for (std::string const& m : log.messages())
        warned = warned || m == "Input module for 'zero' front end ignored.";
    EXPECT_TRUE(warned);
    ASSERT_TRUE(module->open_segment(ParamSet()));
    EXPECT_EQ(0, source.get_frame_index());
}

// The identity module passes on the input's own storage where the input offers it, without
// copying.
TEST_F(FeCoreTest, IdentityTakesOverItsInput)
{
    ScriptedSegmentSource<int> ranks(3, 2);
    ranks.set_internal(true);
    std::unique_ptr<FrontEndCtrl<int>> module = MakeModule<int>("identity", ParamSet(), &ranks);
    ASSERT_TRUE(module->open_segment(ParamSet()));
    int* data = nullptr;
    // The call sets data to the frames themselves. A count of 0 brings back the three frames at
    // once.
    EXPECT_EQ(3, module->read_n_frames_internal(data, 0, true, nullptr));
    EXPECT_EQ(ranks.data(), data);
    // The data pointer still refers to the source's storage, so the source must not have been
    // closed at open.
    EXPECT_EQ(0, ranks.closes());

    // No frames, yet a width of 7: the dimension must come from the input itself and not from the
    // first frame.
    ScriptedSegmentSource<float> empty(0, 7);
    std::unique_ptr<FrontEndCtrl<float>> idle = MakeModule<float>("identity", ParamSet(), &empty);
    ASSERT_TRUE(idle->open_segment(ParamSet()));
    EXPECT_EQ(0, idle->get_frame_count());
    EXPECT_EQ(7, idle->get_dim());
    // A null output is accepted for skipping, and the end of the data is still reported.
    EXPECT_EQ(statusEofE, idle->read_frame(nullptr, true, nullptr));
}

}  // namespace
