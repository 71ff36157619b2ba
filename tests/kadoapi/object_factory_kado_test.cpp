// Registries of named factories, the creators by "type", FrontEndTrivial and
// the frame-status conversions.
#include "object_factory_kado.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "connector_log_capture.h"

namespace {

using namespace Kado;

// Product types of registries that only these tests use.
struct RegistryProbe {
    virtual ~RegistryProbe() {}
    std::string made_by;
};
// No factory is ever made for this type, so its registry does not exist until the first lookup.
struct EmptyProbe {};

// The number tells two factories apart when they carry the same name. Constructing one enters it
// in the registry and destroying it takes it out, so a factory held in a local variable is
// findable only within its scope.
template <int N>
struct ProbeFactory : ObjectFactoryBasic<RegistryProbe, 0> {
    explicit ProbeFactory(std::string const& name) : ObjectFactoryBasic<RegistryProbe, 0>(name) {}
    // The caller owns the new object and has to delete it.
    RegistryProbe* new_object(ParamSet const&) const override
    {
        RegistryProbe* p = new RegistryProbe;
        p->made_by = "factory " + std::to_string(N);
        return p;
    }
};

typedef ObjectFactoryBase<RegistryProbe, 0> ProbeRegistry;

TEST(ObjectFactoryRegistryTest, LookupInAnUnusedRegistryCreatesItEmpty)
{
    // This has to come before the first find_type() for EmptyProbe, because a lookup, even one
    // that finds nothing, creates the registry.
    EXPECT_EQ(nullptr, ObjectFactoryBase<EmptyProbe>::prgptytM);
    EXPECT_EQ(nullptr, ObjectFactoryBase<EmptyProbe>::find_type("anything"));
    ASSERT_NE(nullptr, ObjectFactoryBase<EmptyProbe>::prgptytM);
    EXPECT_TRUE(ObjectFactoryBase<EmptyProbe>::prgptytM->empty());
    // The second lookup runs against the registry that now exists and must still miss.
    EXPECT_EQ(nullptr, ObjectFactoryBase<EmptyProbe>::find_type("anything"));
}

TEST(ObjectFactoryRegistryTest, LookupIsByWholeCaseSensitiveName)
{
    ProbeFactory<1> pipeline("pipeline");
    EXPECT_EQ(&pipeline, ProbeRegistry::find_type("pipeline"));
    // The misses are a prefix, another case, a trailing space, a longer name and the empty name.
    for (char const* miss : {"pipe", "Pipeline", "pipeline ", "pipelines", ""})
        EXPECT_EQ(nullptr, ProbeRegistry::find_type(miss)) << miss;
}

TEST(ObjectFactoryRegistryTest, SecondFactoryUnderOneNameWarnsAndFirstKeepsAnswering)
{
    // The capture has to exist before the factories, since the warning is logged while the second
    // one is constructed.
    kado_test::ConnectorLogCapture log("WARNING");
    ProbeFactory<1> first("dup");
    EXPECT_FALSE(log.contains("multiple types"));
    // Counting relative to this size keeps the check independent of what else is registered. The
    // pointer is valid here because constructing the first factory created the registry.
    size_t const before = ProbeRegistry::prgptytM->size();
    {
        ProbeFactory<2> second("dup");
        EXPECT_EQ(1, log.count("ObjectFactoryBase: multiple types with same name: dup"));
        // The duplicate is stored as well, it just does not answer: the size grows by one while
        // lookup still returns the first.
        EXPECT_EQ(before + 1, ProbeRegistry::prgptytM->size());
        EXPECT_EQ(&first, ProbeRegistry::find_type("dup"));
        std::unique_ptr<RegistryProbe> made(
            ObjectFactoryBasic<RegistryProbe, 0>::find_type("dup")->new_object(ParamSet()));
        EXPECT_EQ("factory 1", made->made_by);
    }
    // Destroying the second removes only it.
    EXPECT_EQ(before, ProbeRegistry::prgptytM->size());
    EXPECT_EQ(&first, ProbeRegistry::find_type("dup"));
}

TEST(ObjectFactoryRegistryTest, DestroyingTheFirstOfTwoLeavesTheSecondFindable)
{
    // Held by pointer so that it can go before the second one; two locals would be destroyed in
    // the opposite order.
    std::unique_ptr<ProbeFactory<1>> first(new ProbeFactory<1>("pair"));
    ProbeFactory<2> second("pair");
    first.reset();
    EXPECT_EQ(&second, ProbeRegistry::find_type("pair"));
}

// ---------------------------------------------------------------------------
// Front-end controls made by FrontEndTrivial and NewFrontEndCtrlG.

// A control that only remembers what it was made from.
template <class T>
class RecordingCtrl : public FrontEndCtrl<T> {
public:
    // Copies the parameters but only keeps the two pointers, so the module type and the input must
    // outlive any use of them through this control.
    RecordingCtrl(ParamSet const& params, FrontEnd<T> const* type, FrontEndItf<T>* input)
        : params_(params), type_(type), input_(input)
    {}
    // These four overrides give fixed answers, just enough to make the class concrete.
    int get_dim() const override { return 1; }
    int get_frame_index() const override { return 0; }
    StatusCode read_frame(T*, bool, DataStatus*) override { return statusEofE; }
    bool open_segment(ParamSet const&) override { return true; }

    // "key=value" for every entry, in insertion order.
    std::vector<std::string> entries() const
    {
        std::vector<std::string> out;
        for (ParamIter it = params_.begin(); it != params_.end(); ++it)
            out.push_back(it.get_name() + "=" + it.get_value());
        return out;
    }

    // A copy, so entries() does not depend on the set that the caller passed.
    ParamSet params_;
    FrontEnd<T> const* type_;
    FrontEndItf<T>* input_;
};

// Adds nothing but a type of its own, which lets dynamic_cast tell a control made through the
// registry from the plain recording one.
class AltCtrl : public RecordingCtrl<float> {
public:
    using RecordingCtrl<float>::RecordingCtrl;
};

// Registered while the program starts, before any test runs, and for float only.
FECtrlFactory<AltCtrl> altCtrlF("object_factory_test_alt");

// Takes a vector, not a map, because the expected lists further down depend on the order of
// insertion.
ParamSet MakeParams(std::vector<std::pair<std::string, std::string>> const& entries)
{
    ParamSet ps;
    for (auto const& e : entries)
        ps.insert(e.first, e.second);
    return ps;
}

// Returns a marker that equals none of the expected messages when nothing is thrown. An exception
// other than std::invalid_argument passes through and fails the test.
std::string ThrownMessage(std::function<void()> const& f)
{
    try {
        f();
    } catch (std::invalid_argument const& e) {
        return e.what();
    }
    return "<nothing thrown>";
}

TEST(NewFrontEndCtrlTest, TypeIsRequiredAndMustBeRegistered)
{
    kado_test::ConnectorLogCapture log("ERROR");
    // The braces matter: with ParamSet() in their place this line would declare a function.
    FrontEndTrivial<RecordingCtrl<float>> type(ParamSet{});
    struct Case {
        char const* type;
        // Tells a set without a "type" entry from one whose entry is empty; both must give the
        // same message.
        bool given;
        char const* message;
    } const cases[] = {
        {"", false, "FrontEndCtrl: empty front end ctrl type: "},
        {"", true, "FrontEndCtrl: empty front end ctrl type: "},
        {"identity", true, "FrontEndCtrl: invalid front end ctrl type: identity"},
        {"object_factory_test_ALT", true,
         "FrontEndCtrl: invalid front end ctrl type: object_factory_test_ALT"},
    };
    for (Case const& c : cases) {
        ParamSet ps;
        if (c.given) ps.insert("type", c.type);
        EXPECT_EQ(c.message, ThrownMessage([&] { NewFrontEndCtrlG<float>(ps, &type, nullptr); }))
            << c.type;
    }
    // The int registry holds nothing.
    FrontEndTrivial<RecordingCtrl<int>> int_type(ParamSet{});
    // The name is registered for float, so the refusal shows that lookup is separate for each
    // element type.
    ParamSet ps = MakeParams({{"type", "object_factory_test_alt"}});
    EXPECT_EQ("FrontEndCtrl: invalid front end ctrl type: object_factory_test_alt",
              ThrownMessage([&] { NewFrontEndCtrlG<int>(ps, &int_type, nullptr); }));
}

TEST(NewFrontEndCtrlTest, RegisteredTypeMakesItsControl)
{
    kado_test::ConnectorLogCapture log("ERROR");
    FrontEndTrivial<RecordingCtrl<float>> type(ParamSet{});
    // Only its address matters; it gives the control a non-null input to be compared with.
    RecordingCtrl<float> input(ParamSet(), nullptr, nullptr);
    ParamSet ps = MakeParams({{"type", "object_factory_test_alt"}, {"gain", "2"}});
    std::unique_ptr<FrontEndCtrl<float>> ctrl(NewFrontEndCtrlG<float>(ps, &type, &input));
    AltCtrl* alt = dynamic_cast<AltCtrl*>(ctrl.get());
    // ASSERT, because the pointer is dereferenced in the lines that follow.
    ASSERT_NE(nullptr, alt);
    EXPECT_EQ(&type, alt->type_);
    EXPECT_EQ(&input, alt->input_);
    EXPECT_EQ("2", alt->params_.find_string("gain", ""));
}

TEST(FrontEndTrivialTest, RuntimeParametersOverrideConstructionParameters)
{
    kado_test::ConnectorLogCapture log("ERROR");
    FrontEndTrivial<RecordingCtrl<float>> type(
        MakeParams({{"dimension", "13"}, {"scale", "1"}, {"name", "a"}}));
    RecordingCtrl<float> input(ParamSet(), nullptr, nullptr);
    // A missing "type" and an empty one both have to select the module's own control.
    for (bool empty_type : {false, true}) {
        ParamSet runtime = MakeParams({{"scale", "3"}});
        if (empty_type) runtime.insert("type", "");
        std::unique_ptr<FrontEndCtrl<float>> ctrl(type.new_front_end_ctrl(runtime, &input));
        auto* made = dynamic_cast<RecordingCtrl<float>*>(ctrl.get());
        ASSERT_NE(nullptr, made);
        // AltCtrl derives from RecordingCtrl<float>, so the cast above would accept it too; this
        // check rules it out.
        EXPECT_EQ(nullptr, dynamic_cast<AltCtrl*>(ctrl.get()));
        EXPECT_EQ(&type, made->type_);
        EXPECT_EQ(&input, made->input_);
        // An overridden entry moves to the end: dimension, scale, name merged with scale=3 gives
        // dimension, name, scale. An empty "type" is still handed on as an entry.
        std::vector<std::string> expected = {"dimension=13", "name=a", "scale=3"};
        if (empty_type) expected.push_back("type=");
        EXPECT_EQ(expected, made->entries());
    }
    // The stored parameters are not changed by a call.
    EXPECT_EQ("1", type.get_params().find_string("scale", ""));
}

TEST(FrontEndTrivialTest, RuntimeTypeChoosesAnAlternativeControlWithPrefixedConstruction)
{
    kado_test::ConnectorLogCapture log("ERROR");
    FrontEndTrivial<RecordingCtrl<float>> type(MakeParams({{"dimension", "13"}, {"scale", "1"}}));
    ParamSet runtime = MakeParams({{"type", "object_factory_test_alt"}, {"scale", "3"}});
    std::unique_ptr<FrontEndCtrl<float>> ctrl(type.new_front_end_ctrl(runtime, nullptr));
    AltCtrl* alt = dynamic_cast<AltCtrl*>(ctrl.get());
    ASSERT_NE(nullptr, alt);
    EXPECT_EQ(&type, alt->type_);
    // Nothing is overridden on this path. The construction parameters come first under "const.",
    // then the runtime ones in their order, so const.scale=1 and scale=3 stand side by side.
    EXPECT_EQ((std::vector<std::string>{"const.dimension=13", "const.scale=1",
                                        "type=object_factory_test_alt", "scale=3"}),
              alt->entries());
}

TEST(FrontEndTrivialTest, RuntimeTypeNamingAModuleTypeIsRefused)
{
    kado_test::ConnectorLogCapture log("ERROR");
    FrontEndTrivial<RecordingCtrl<float>> type(ParamSet{});
    ParamSet runtime = MakeParams({{"type", "identity"}});
    // The message is the one NewFrontEndCtrlG gives for an unregistered name. The delete frees the
    // control if the call should return one after all.
    EXPECT_EQ("FrontEndCtrl: invalid front end ctrl type: identity",
              ThrownMessage([&] { delete type.new_front_end_ctrl(runtime, nullptr); }));
}

// Module types made by name.
ObjectFactory<FrontEndTrivial<RecordingCtrl<float>>, FrontEnd<float>, 0> recordingF(
    "object_factory_test_recording");

TEST(NewFrontEndTest, MakesRegisteredModuleTypesAndRefusesOthers)
{
    kado_test::ConnectorLogCapture log("ERROR");
    // The set is used twice: here the name is found for float, and at the end the same set must
    // fail for int.
    ParamSet ps = MakeParams({{"type", "object_factory_test_recording"}, {"dimension", "4"}});
    std::unique_ptr<FrontEnd<float>> fe(NewFrontEndG<float>(ps));
    auto* trivial = dynamic_cast<FrontEndTrivial<RecordingCtrl<float>>*>(fe.get());
    ASSERT_NE(nullptr, trivial);
    EXPECT_EQ("4", trivial->get_params().find_string("dimension", ""));

    ParamSet bad = MakeParams({{"type", "fe_pipeline"}});
    EXPECT_EQ("FrontEnd: invalid front end type: fe_pipeline",
              ThrownMessage([&] { delete NewFrontEndG<float>(bad); }));
    // Registered for float module types only.
    EXPECT_EQ("FrontEnd: invalid front end type: object_factory_test_recording",
              ThrownMessage([&] { delete NewFrontEndG<int>(ps); }));
}

TEST(NewObsModelTest, EveryRequestFails)
{
    // Without a "type" entry the message names "uniform", so that is the default, and it is
    // refused like a name given by the caller.
    EXPECT_EQ("ObsModel: invalid observation model type: uniform",
              ThrownMessage([&] { NewObsModelG<float>(ParamSet()); }));
    ParamSet ps = MakeParams({{"type", "rank"}});
    EXPECT_EQ("ObsModel: invalid observation model type: rank",
              ThrownMessage([&] { NewObsModelG<float>(ps); }));
}

// ---------------------------------------------------------------------------
// Frame-status conversions.

TEST(FrameStatusConversionTest, StatusPairToFrameStatus)
{
    struct Case {
        StatusCode code;
        uint32_t word;
        FrameStatus expected;
    } const cases[] = {
        {statusOkE, 2, frameSpeechE},    {statusOkE, 6, frameSpeechE},
        {statusOkE, 0x0B, frameSpeechE}, {statusOkE, 4, frameSilenceE},
        {statusOkE, 5, frameSilenceE},   {statusOkE, 1, frameInvalidE},
        {statusOkE, 9, frameInvalidE},   {statusOkE, 8, frameUndefinedE},
        {statusOkE, 0, frameUndefinedE}, {statusEofE, 0, frameEofE},
        {statusEofE, 2, frameEofE},      {statusEofE, 0xFFFFFFFF, frameEofE},
    };
    // For statusOkE, bit 2 decides before bit 4, and bit 4 before bit 1: 6 = 4 + 2 is speech, 5 =
    // 4 + 1 is silence, 9 = 8 + 1 is invalid. Bit 8 alone leaves the frame undefined. For
    // statusEofE the word is ignored, even when it is full of ones.
    for (Case const& c : cases) {
        FrameStatus out = frameInvalidE;
        EXPECT_TRUE(ConvertStatusCodeDataStatusToFrameStatusG(c.code, DataStatus(c.word), out))
            << c.code << " " << c.word;
        EXPECT_EQ(c.expected, out) << c.code << " " << c.word;
    }
}

TEST(FrameStatusConversionTest, CodesWithoutFrameStatusChangeNothing)
{
    // The word 2 means speech together with statusOkE, so only the code can be the reason for the
    // refusal. The output starts as silence to make a stray write visible.
    for (int code : {int(statusWaitE), int(statusErrE), 2, -3}) {
        FrameStatus out = frameSilenceE;
        EXPECT_FALSE(ConvertStatusCodeDataStatusToFrameStatusG(static_cast<StatusCode>(code),
                                                               DataStatus(2), out));
        EXPECT_EQ(frameSilenceE, out);
    }
}

TEST(FrameStatusConversionTest, FrameStatusToStatusPair)
{
    struct Case {
        FrameStatus status;
        uint32_t word_in;
        StatusCode code;
        uint32_t word_out;
    } const cases[] = {
        {frameSpeechE, 0x0D, statusOkE, 0x0A},  // prompt mark kept
        {frameSpeechE, 0, statusOkE, 2},
        {frameSpeechE, 0x104, statusOkE, 0x102},  // module mark kept
        {frameSilenceE, 0x0B, statusOkE, 0x0C},
        {frameSilenceE, 0, statusOkE, 4},
        {frameEofE, 2, statusEofE, 3},
        {frameEofE, 0x0C, statusEofE, 0x0D},
    };
    // Speech clears bits 1 and 4 and sets bit 2, keeping the rest: 0x0D = 8 + 4 + 1 becomes 8 + 2
    // = 0x0A. Silence clears bits 1 and 2 and sets bit 4, so 0x0B becomes 0x0C. End of file only
    // adds bit 1, so 2 becomes 3.
    for (Case const& c : cases) {
        StatusCode code = statusErrE;
        DataStatus word(c.word_in);
        EXPECT_TRUE(ConvertFrameStatusToStatusCodeDataStatusG(c.status, code, word)) << c.status;
        EXPECT_EQ(c.code, code) << c.status;
        EXPECT_EQ(c.word_out, word.get_word()) << c.status << " " << c.word_in;
    }
}

TEST(FrameStatusConversionTest, FrameStatusesWithoutPairChangeNothing)
{
    for (int status : {int(frameUndefinedE), int(frameInvalidE), 3, -3}) {
        StatusCode code = statusWaitE;
        // Speech would turn this word into 0x0A, so an unchanged 0x0D shows that the refusal comes
        // before any write.
        DataStatus word(0x0D);
        EXPECT_FALSE(ConvertFrameStatusToStatusCodeDataStatusG(static_cast<FrameStatus>(status),
                                                               code, word));
        EXPECT_EQ(statusWaitE, code);
        EXPECT_EQ(0x0Du, word.get_word());
    }
}

TEST(FrameStatusConversionTest, StoredStatusesRoundTrip)
{
    for (FrameStatus status : {frameSpeechE, frameSilenceE, frameEofE}) {
        StatusCode code = statusErrE;
        // Starts with bits 4 and 1 set, so speech survives the way back only if the first
        // conversion clears the old marks.
        DataStatus word(0x0D);
        ASSERT_TRUE(ConvertFrameStatusToStatusCodeDataStatusG(status, code, word));
        FrameStatus back = frameUndefinedE;
        ASSERT_TRUE(ConvertStatusCodeDataStatusToFrameStatusG(code, word, back));
        EXPECT_EQ(status, back);
    }
}

}  // namespace
