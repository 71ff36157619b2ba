// Translating API parameters into module parameters: the knobs'
// interpolation, time-outs in frames, new-call per control, the on/off
// presets, no-halt-search, the state package and every refusal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine_composition_kado.h"
#include "engine_package.h"
#include "kado_log_capture.h"
#include "param_set_kado.h"
#include "scripted_callbacks.h"
#include "scripted_control.h"
#include "test_util.h"

namespace {

// The fixture gives each test one composition with the frame period and two time-out entries
// already set. Tests write into the member set out, so entries from an earlier call are still
// there when a later call in the same test is checked.
class TranslationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        kado_test::ensure_master_logger();
        composition.set_language("En_US");
        // The divisor for the time-outs: a value of 1000 becomes 1000 / 15, 66 whole frames.
        composition.set_frame_period(15);
        // One entry joins two names with a plus sign, the other pads a single name with blanks.
        // The time-out test reads the results back as a, b and c, so the list has to be split and
        // the blanks trimmed.
        composition.get_api_translation()[Kado::speechCompleteTimeoutE] = "a+b";
        composition.get_api_translation()[Kado::speechIncompleteTimeoutE] = " c ";
    }
    // The composition's current error message as message_text returns it; the tests compare it for
    // equality with the whole expected text.
    std::string Error()
    {
        return kado_test::message_text(composition.get_error_info().get_message());
    }

    // Declared before the composition, which takes its address, so it is constructed first and
    // destroyed last.
    kado_test::ScriptedCallbacks client;
    Kado::EngineComposition composition{&client};
    Kado::ParamSet out;
};

// A row puts one value under module.beam into the low preset and, unless null, one into the high
// preset, then translates the knob and checks either the written text or the refusal.
TEST_F(TranslationTest, KnobsInterpolateBetweenThePresets)
{
    struct Case {
        char const* name;
        Kado::KadoLxParamName param;
        char const* low;
        char const* high;  // null: the name is only in the low preset
        char const* knob;
        bool ok;
        char const* expected;  // the value written, or the error text
    };
    // The low preset decides the number type: a float low takes an integer high (1.5 and 3 give
    // 2.25), an integer low refuses a float high. An integer result is low plus the truncated
    // step. For 0 and -7 at 50 the step -3.5 is cut to -3. For the two 64-bit ends the step is
    // 9223372036854775807, which from -9223372036854775808 gives -1, where truncating the exact
    // midpoint -0.5 would give 0. The distance between those ends does not fit a signed 64-bit
    // number, so plain signed subtraction would overflow.
    Case const cases[] = {
        {"integers", Kado::speedVsAccuracyE, "10", "20", "50", true, "15"},
        {"floats", Kado::speedVsAccuracyE, "2.0", "3.0", "50", true, "2.500000"},
        {"float low, integer high", Kado::speedVsAccuracyE, "1.5", "3", "50", true, "2.250000"},
        {"integer low, float high", Kado::speedVsAccuracyE, "10", "2.5", "50", false,
         "Inconsistent parameter value type for interpolation, must be both int or float"},
        {"text low", Kado::speedVsAccuracyE, "wide", "2", "50", false,
         "Unable to determine the parameter value type for interpolation, must be both int or "
         "float"},
        {"float low, text high", Kado::speedVsAccuracyE, "1.5", "wide", "50", false,
         "Inconsitent parameter value type for interpolation, must be both int or float"},
        {"truncates toward zero", Kado::speedVsAccuracyE, "0", "-7", "50", true, "-3"},
        {"presets beyond int, knob 100 gives high", Kado::speedVsAccuracyE, "0", "10000000000",
         "100", true, "10000000000"},
        {"presets beyond int, half way", Kado::speedVsAccuracyE, "-10000000000", "0", "50", true,
         "-5000000000"},
        {"presets at both ends of 64 bits", Kado::speedVsAccuracyE, "-9223372036854775808",
         "9223372036854775807", "50", true, "-1"},
        {"presets at both ends of 64 bits, downwards", Kado::speedVsAccuracyE,
         "9223372036854775807", "-9223372036854775808", "100", true, "-9223372036854775808"},
        {"knob 0 gives low", Kado::speedVsAccuracyE, "10", "20", "0", true, "10"},
        {"knob 100 gives high", Kado::speedVsAccuracyE, "10", "20", "100", true, "20"},
        {"hexadecimal knob", Kado::speedVsAccuracyE, "0", "100", "0x32", true, "50"},
        {"only in low", Kado::speedVsAccuracyE, "10", nullptr, "50", true, "10"},
        {"knob -1", Kado::speedVsAccuracyE, "10", "20", "-1", false,
         "Speed accuracy knob must be in the range [0,100]. Specified -1"},
        {"knob 101", Kado::speedVsAccuracyE, "10", "20", "101", false,
         "Speed accuracy knob must be in the range [0,100]. Specified 101"},
        {"knob text", Kado::speedVsAccuracyE, "10", "20", "fast", false,
         "Unable to intrepret the value for speed-vs-accuracy: fast"},
        {"sensitivity", Kado::sensitivityLevelE, "100", "200", "25", true, "125"},
        {"sensitivity 101", Kado::sensitivityLevelE, "1", "2", "101", false,
         "Sensitivity level must be in the range [0,100]. Specified 101"},
        {"sensitivity text", Kado::sensitivityLevelE, "1", "2", "x", false,
         "Unable to intrepret the value for sensitivity-level: x"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        kado_test::ScriptedCallbacks callbacks;
        // A new composition per row keeps the presets and the recorded error of one row out of the
        // next.
        Kado::EngineComposition fresh(&callbacks);
        // The sensitivity rows use the other pair of presets, with low and high sensitivity in the
        // places of speed and accuracy.
        bool const speed = c.param == Kado::speedVsAccuracyE;
        (speed ? fresh.get_speed_params() : fresh.get_low_sensitivity_params())
            .insert("module.beam", c.low);
        // A null high leaves the name out of the second preset. The low value is then taken over
        // unchanged: 10 at knob 50 stays 10.
        if (c.high)
            (speed ? fresh.get_accuracy_params() : fresh.get_high_sensitivity_params())
                .insert("module.beam", c.high);
        Kado::ParamSet result;
        EXPECT_EQ(fresh.translate_api_param(c.param, c.knob, result), c.ok);
        // Results are compared as text, which also pins the format: six decimals for floats, none
        // for integers.
        if (c.ok)
            EXPECT_EQ(result.find_string("module.beam", "<none>"), c.expected);
        else
            EXPECT_EQ(kado_test::message_text(fresh.get_error_info().get_message()), c.expected);
    }
}

// With nothing to tune the value is still checked: a value the knob cannot
// take is refused, not reported as set; a good one adds nothing.
TEST_F(TranslationTest, EmptySpeedPresetStillChecksTheValue)
{
    EXPECT_FALSE(composition.translate_api_param(Kado::speedVsAccuracyE, "not a number", out));
    EXPECT_EQ(kado_test::message_text(composition.get_error_info().get_message()),
              "Unable to intrepret the value for speed-vs-accuracy: not a number");
    // 1e308 is a readable double far outside [0,100]. Just the refusal is checked here, not its
    // wording.
    EXPECT_FALSE(composition.translate_api_param(Kado::speedVsAccuracyE, "1e308", out));
    EXPECT_TRUE(composition.translate_api_param(Kado::speedVsAccuracyE, "50", out));
    // An iterator that starts out false means an empty set, so neither the two refusals nor the
    // accepted 50 wrote an entry.
    EXPECT_FALSE(Kado::ParamIter(out));
}

// The count is the time-out divided by the frame period of 15 and rounded down: 1000 gives 66
// under both a and b, 14 gives 0, and 2147483647, the largest 32-bit int, gives 143165576.
TEST_F(TranslationTest, TimeoutsBecomeFrameCountsUnderEveryListedName)
{
    ASSERT_TRUE(composition.translate_api_param(Kado::speechCompleteTimeoutE, "1000", out));
    EXPECT_EQ(out.find_int("a", -1), 66);
    EXPECT_EQ(out.find_int("b", -1), 66);
    // Zero is a legal time-out and is written as zero frames. The default of -1 passed to find_int
    // tells a missing entry from a zero.
    ASSERT_TRUE(composition.translate_api_param(Kado::speechIncompleteTimeoutE, "0", out));
    EXPECT_EQ(out.find_int("c", -1), 0);
    // Below one frame, and the largest value taken.
    ASSERT_TRUE(composition.translate_api_param(Kado::speechIncompleteTimeoutE, "14", out));
    EXPECT_EQ(out.find_int("c", -1), 0);
    ASSERT_TRUE(composition.translate_api_param(Kado::speechIncompleteTimeoutE, "2147483647", out));
    EXPECT_EQ(out.find_int("c", -1), 143165576);

    struct Case {
        Kado::KadoLxParamName param;
        char const* value;
        char const* message;
    };
    // The two ends of the int range are refused differently. 2147483648, one too large, counts as
    // unreadable, while -99999999999 is read as -2147483647 and refused for its sign, so the
    // message shows another number than the input. Trailing letters, as in 1000ms, are refused and
    // not cut off.
    Case const refusals[] = {
        {Kado::speechCompleteTimeoutE, "-5", "Cannot specify negative value for timeout: -5"},
        {Kado::speechCompleteTimeoutE, "soon", "Unable to intrepret the value for timeout: soon"},
        {Kado::speechCompleteTimeoutE, "", "Unable to intrepret the value for timeout: "},
        {Kado::speechCompleteTimeoutE, "2147483648",
         "Unable to intrepret the value for timeout: 2147483648"},
        {Kado::speechCompleteTimeoutE, "1000ms",
         "Unable to intrepret the value for timeout: 1000ms"},
        {Kado::speechCompleteTimeoutE, "-99999999999",
         "Cannot specify negative value for timeout: -2147483647"},
    };
    for (Case const& c : refusals) {
        SCOPED_TRACE(c.value);
        EXPECT_FALSE(composition.translate_api_param(c.param, c.value, out));
        EXPECT_EQ(Error(), c.message);
    }
    // The value 10 is a good one, so the refusal that follows comes from the erased name list.
    composition.get_api_translation().erase(Kado::speechIncompleteTimeoutE);
    EXPECT_FALSE(composition.translate_api_param(Kado::speechIncompleteTimeoutE, "10", out));
    EXPECT_EQ(Error(),
              "Unable to locate the component responsible for timeout, check "
              "\"params_translate.speech-incomplete-timeout\"");
}

TEST_F(TranslationTest, TimeoutWithoutPositiveFramePeriodFailsInsteadOfDividing)
{
    // A period of 0 would divide by zero, and -15 would turn 1000 into a negative count of -66
    // frames.
    for (int period : {0, -15}) {
        composition.set_frame_period(period);
        EXPECT_FALSE(composition.translate_api_param(Kado::speechCompleteTimeoutE, "1000", out));
        EXPECT_TRUE(composition.get_error_info().is_error());
    }
}

TEST_F(TranslationTest, NewCallReachesEveryControl)
{
    for (char const* name : {"audio_in", "cut", "search"})
        composition.get_controls().append(name, new kado_test::ScriptedControl({0}));
    // The comparison is case-sensitive, so TRUE is refused although true is accepted.
    EXPECT_FALSE(composition.translate_api_param(Kado::newCallE, "TRUE", out));
    EXPECT_EQ(Error(), "Invalid parameter value for new-call TRUE, allowed values true/false.");
    ASSERT_TRUE(composition.translate_api_param(Kado::newCallE, "true", out));
    EXPECT_EQ(out.find_string("audio_in.new-call", ""), "true");
    EXPECT_EQ(out.find_string("cut.new-call", ""), "true");
    EXPECT_EQ(out.find_string("search.new-call", ""), "true");
    // The refused call used the same set, so a count of exactly three also shows that it left
    // nothing behind.
    int entries = 0;
    for (Kado::ParamIter it(out); it; ++it)
        ++entries;
    EXPECT_EQ(entries, 3);
}

TEST_F(TranslationTest, SwitchesCopyTheirPresets)
{
    // Three of the four switch presets are filled. The one for speech detection on stays empty for
    // the check of an empty preset further down.
    composition.get_silence_detection_on_params().insert("detector.silence", 1);
    composition.get_silence_detection_off_params().insert("detector.silence", 0);
    composition.get_speech_detection_off_params().insert("detector.speech", 0);
    ASSERT_TRUE(composition.translate_api_param(Kado::silenceDetectionE, "on", out));
    EXPECT_EQ(out.find_int("detector.silence", -1), 1);
    // The same name is written into the same set again, so reading 0 shows that the later preset
    // wins over the 1 from before.
    ASSERT_TRUE(composition.translate_api_param(Kado::silenceDetectionE, "off", out));
    EXPECT_EQ(out.find_int("detector.silence", -1), 0);
    ASSERT_TRUE(composition.translate_api_param(Kado::speechDetectionE, "off", out));
    EXPECT_EQ(out.find_int("detector.speech", -1), 0);
    // An empty preset adds nothing and succeeds.
    Kado::ParamSet empty;
    EXPECT_TRUE(composition.translate_api_param(Kado::speechDetectionE, "on", empty));
    EXPECT_FALSE(Kado::ParamIter(empty));

    EXPECT_FALSE(composition.translate_api_param(Kado::silenceDetectionE, "ON", out));
    EXPECT_EQ(Error(), "Invalid value for silence-detection (on/off): ON");
    EXPECT_FALSE(composition.translate_api_param(Kado::speechDetectionE, "", out));
    EXPECT_EQ(Error(), "Invalid value for speech-detection (on/off): ");
}

TEST_F(TranslationTest, NoHaltSearchNeedsItsTranslationEntry)
{
    // SetUp makes no entry for this parameter, so there is no name yet under which the value could
    // be written.
    EXPECT_FALSE(composition.translate_api_param(Kado::noHaltSearchE, "yes", out));
    EXPECT_EQ(Error(), "Unable to locate translation entry  for no-halt-search");
    // The blanks around the plus sign are dropped, and the value is copied as text under both
    // names.
    composition.get_api_translation()[Kado::noHaltSearchE] = "search.no_halt + other";
    ASSERT_TRUE(composition.translate_api_param(Kado::noHaltSearchE, "yes", out));
    EXPECT_EQ(out.find_string("search.no_halt", ""), "yes");
    EXPECT_EQ(out.find_string("other", ""), "yes");
    // A number cast to the enum that matches no translation is reported as an error instead of
    // being ignored.
    EXPECT_FALSE(
        composition.translate_api_param(static_cast<Kado::KadoLxParamName>(42), "yes", out));
    EXPECT_EQ(Error(), "Unknow KadoLx parameter");
}

TEST_F(TranslationTest, StatePackageEntriesOfTheLanguageAreCopied)
{
    Kado::ParamSet d;
    d.insert("frames", 120);
    kado_test::PackageImage image = kado_test::PackageImage::Make(d);
    // The reference holds a pointer into image and a length, and the token below carries the
    // address of ref, so image and ref both have to live until the translation has read them.
    Kado::StatePackageRef ref{image.data(), static_cast<int>(image.size())};
    Kado::PointerToken token = Kado::ParameterSet::publish_ptr(Kado::kStatePackageRefTypeC, &ref);
    ASSERT_TRUE(composition.translate_api_param(Kado::setStateE, token.text(), out)) << Error();
    EXPECT_EQ(out.find_int("frames", -1), 120);
    // Besides copying the entries, the composition keeps the image itself, checked here by its
    // size.
    EXPECT_EQ(composition.get_state_image().size(), image.size());

    EXPECT_FALSE(composition.translate_api_param(Kado::setStateE, "not a pointer", out));
    EXPECT_EQ(Error(), "Unable to intrepret the value for package: not a pointer");
}

}  // namespace
