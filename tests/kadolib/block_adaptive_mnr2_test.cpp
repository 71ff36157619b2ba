// BlockAdaptiveMnr2: the first block, the running estimates, the early
// output, carried means and the errors.
#include "block_adaptive_mnr2.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "assembly_frames.h"
#include "kado_log_capture.h"
#include "object_factory_kado.h"
#include "package_object_builder_kado.h"

namespace {

using Kado::BlockAdaptiveMnr2;
using Kado::DataStatus;
using Kado::ParamSet;
using kado_test::AssemblySource;
using ::testing::HasSubstr;

// Values 0 to 11 of a frame are the cepstra and the last one, index 12, is the energy, which is
// normalised by a different rule.
int const kDim = 13;

// Builds the byte form of a vector object: a four-byte count in native byte order, then the raw
// floats. Thirteen values give 4 + 52 = 56 bytes. An empty vector is just the count, and its copy
// is skipped because data() may then be null.
std::string packed_vector(std::vector<float> const& v)
{
    std::string bytes(4 + 4 * v.size(), '\0');
    int32_t const count = static_cast<int32_t>(v.size());
    std::memcpy(&bytes[0], &count, 4);
    if (!v.empty()) std::memcpy(&bytes[4], v.data(), 4 * v.size());
    return bytes;
}

// Parameters with a package builder serving objects from bytes.
struct MnrParams {
    MnrParams()
    {
        // The conversion to the interface comes before the one to void, since a void pointer has
        // to be turned back into the very type it was made from. The stored address is that of
        // this struct's own builder, so the struct must stay in place and outlive the modules
        // using it.
        params.insert("package.object_builder", Kado::kObjectBuilderTypeKado,
                      static_cast<void const*>(static_cast<Kado::ObjectBuilderItf*>(&builder)));
    }
    // Publishes the bytes under two keys, name.data and name.length. The target set is a parameter
    // because an object may go with the module's parameters or with a single segment, while the
    // bytes are owned here in both cases.
    void object(ParamSet& into, std::string const& name, std::string const& bytes)
    {
        // Each blob is a separate heap string, so its bytes keep their address when the vector
        // grows. Strings held directly in the vector could move and leave earlier .data pointers
        // dangling.
        blobs.push_back(std::make_unique<std::string>(bytes));
        into.insert(name + ".data", "void*", static_cast<void const*>(&(*blobs.back())[0]));
        into.insert(name + ".length", static_cast<int>(bytes.size()));
    }
    // A segment's parameters that reach the builder.
    ParamSet segment()
    {
        ParamSet s;
        s.insert("package.object_builder", Kado::kObjectBuilderTypeKado,
                 static_cast<void const*>(static_cast<Kado::ObjectBuilderItf*>(&builder)));
        return s;
    }

    Kado::PackageObjectBuilder builder;
    // Owns the bytes that the .data pointers refer to, so it has to live as long as any parameter
    // set filled through object().
    std::vector<std::unique_ptr<std::string>> blobs;
    ParamSet params;
};

// Gives 0, 0.5, 1.0 and so on up to 6.0, so each dimension starts from a different mean and a
// shifted index would show.
std::vector<float> init_mean()
{
    std::vector<float> m(kDim);
    for (int i = 0; i < kDim; ++i)
        m[size_t(i)] = 0.5f * float(i);
    return m;
}

// Speech frame t: cepstra wander with t, energy from the given list.
std::vector<float> speech_frame(int t, float energy)
{
    std::vector<float> x(kDim);
    // Frame 3, value 2 is (21 + 6) % 11 = 5, then 5 - 5 + 0.2 = 0.2. The last slot is left for the
    // energy.
    for (int i = 0; i + 1 < kDim; ++i)
        x[size_t(i)] = float((t * 7 + i * 3) % 11) - 5.0f + 0.1f * float(i);
    x[kDim - 1] = energy;
    return x;
}

struct Input {
    std::vector<float> values;
    // Status word of the frame. The reference model treats exactly 2 as speech and passes any
    // other word through unnormalised.
    uint32_t word;
};

// The module's released frames in double: block, then per released frame.
std::vector<std::vector<double>> reference(std::vector<Input> const& in, int block, double alpha,
                                           std::vector<float> mean)
{
    // An independent model of the module in three passes: repair speech frames of low energy,
    // adapt mean and maximum over the first block, then normalise from frame 0 while both go on
    // adapting.
    int const k = kDim - 1;
    std::vector<std::vector<double>> x;
    // Until a speech frame reaches 700, the initial mean vector itself serves as the replacement
    // frame.
    std::vector<float> good = mean;
    for (Input const& f : in) {
        std::vector<float> v = f.values;
        if (f.word == 2) {
            // A speech frame below 700 is replaced as a whole by the last good one, with the
            // energy capped at 700. The cap is applied to the copy only, so good keeps its own
            // energy for later repairs.
            if (v[k] >= 700.0f) {
                good = v;
            } else {
                v = good;
                if (v[k] > 700.0f) v[k] = 700.0f;
            }
        }
        x.push_back(std::vector<double>(v.begin(), v.end()));
    }
    // The maximum never starts below 1800, so quiet input is measured against that level and not
    // against its own loudest frame.
    float max = 1800.0f;
    int speech = 0;
    size_t end = 0;
    // The block is counted in speech frames, but the other frames between them belong to it too.
    // With every thirteenth frame non-speech, starting at frame 5, 33 speech frames are complete
    // after 36 frames.
    while (end < in.size() && speech < block) {
        if (in[end].word == 2) ++speech;
        ++end;
    }
    for (size_t t = 0; t < end; ++t) {
        if (in[t].word != 2) continue;
        // With alpha 0.995, a mean of 1.0 and a value of 3.0 give 0.015 + 0.995 = 1.01. The mean
        // is stored as float after each step, so rounding is carried along in single precision.
        for (int i = 0; i < k; ++i)
            mean[size_t(i)] = float((1.0 - alpha) * x[t][size_t(i)] + alpha * mean[size_t(i)]);
        if (x[t][k] > max) max = float(x[t][k]);
    }
    double m2 = max;
    std::vector<std::vector<double>> out;
    // Starts again at frame 0 with the mean and maximum already adapted, so frames of the first
    // block enter the mean twice.
    for (size_t t = 0; t < in.size(); ++t) {
        std::vector<double> y = x[t];
        if (in[t].word == 2) {
            for (int i = 0; i < k; ++i) {
                // The mean is updated before it is subtracted, so a frame contributes to the mean
                // taken off it.
                mean[size_t(i)] = float((1.0 - alpha) * y[size_t(i)] + alpha * mean[size_t(i)]);
                y[size_t(i)] -= mean[size_t(i)];
            }
            if (y[k] > m2) m2 = y[k];
            // An energy equal to the maximum maps to 50 * 0.04 - 1 = 1.0, one 25 below it to 0,
            // and one 50 below it to -1. There is no lower bound, so quieter frames go on falling.
            y[k] = ((y[k] - m2) + 50.0) * 0.04 - 1.0;
        }
        out.push_back(y);
    }
    return out;
}

// Queues all frames and then the end of input, which is what lets a block close before it is full.
void feed(AssemblySource& source, std::vector<Input> const& in)
{
    for (Input const& f : in)
        source.values(f.values, f.word);
    source.end();
}

// Reads with blocking calls until the end of the input. Any other status is reported as a failure
// with the module's message, but still ends the loop, so a broken module cannot make it spin.
std::vector<std::vector<float>> read_all(Kado::FrontEndItf<float>& module,
                                         std::vector<uint32_t>* words = nullptr)
{
    std::vector<std::vector<float>> out;
    std::vector<float> frame(kDim, -99.0f);
    for (;;) {
        // Refilled before each read, so a frame the module does not write comes back as -99 and
        // not as the previous frame's values.
        std::fill(frame.begin(), frame.end(), -99.0f);
        DataStatus word(0);
        int const rc = module.read_frame(frame.data(), true, &word);
        if (rc != Kado::statusOkE) {
            EXPECT_EQ(rc, Kado::statusEofE) << module.get_error_info().get_message();
            break;
        }
        if (words) words->push_back(word.get_word());
        out.push_back(frame);
    }
    return out;
}

TEST(BlockAdaptiveMnr2, ReleasedFramesFollowTheRecurrence)
{
    struct Case {
        char const* name;
        float base;     // energies base + (t % 9) * 40
        int low_frame;  // this speech frame gets energy 500 (-1: none)
    } const cases[] = {
        {"loud", 1900.0f, -1},
        {"quiet, all below 1800", 900.0f, -1},
        {"a frame below 700", 900.0f, 37},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Input> in;
        for (int t = 0; t < 60; ++t) {
            // Energies run from base to base + 320. The loud case lies wholly above the 1800
            // starting maximum, the quiet one wholly below it.
            float const e = t == c.low_frame ? 500.0f : c.base + float(t % 9) * 40.0f;
            in.push_back({speech_frame(t, e), t % 13 == 5 ? 4u : 2u});
        }
        MnrParams p;
        p.object(p.params, "init_file", packed_vector(init_mean()));
        p.params.insert("speech_size", 5);  // clamped to 33
        AssemblySource source(kDim);
        feed(source, in);
        BlockAdaptiveMnr2 module(p.params, nullptr, &source);
        ASSERT_EQ(module.get_error_info().get_code(), 0) << module.get_error_info().get_message();
        ASSERT_TRUE(module.open_segment(p.segment())) << module.get_error_info().get_message();
        std::vector<uint32_t> words;
        auto const got = read_all(module, &words);
        // No alpha is given, so the module uses its default. The float constant is widened here
        // because 0.995f and the double 0.995 differ slightly.
        auto const expect = reference(in, 33, double(0.995f), init_mean());
        ASSERT_EQ(got.size(), expect.size());
        for (size_t t = 0; t < got.size(); ++t) {
            EXPECT_EQ(words[t], in[t].word) << "frame " << t;
            if (in[t].word != 2) {
                // Silence comes back with its status only.
                EXPECT_EQ(got[t], std::vector<float>(kDim, -99.0f)) << "frame " << t;
                continue;
            }
            // The tolerance covers the difference between the module's float results and the
            // model's double arithmetic.
            for (int i = 0; i < kDim; ++i)
                EXPECT_NEAR(got[t][size_t(i)], expect[t][size_t(i)], 2e-3)
                    << "frame " << t << " value " << i;
        }
        if (c.base < 1800.0f && c.low_frame < 0) {
            // The loudest frame maps below 1.0.
            float top = 0;
            for (auto const& f : in)
                top = std::max(top, f.values[kDim - 1]);
            // The general formula with the maximum left at 1800: the top energy is 1220, so the
            // result is -580 * 0.04 + 1 = -22.2.
            double const loudest = (double(top) - 1800.0) * 0.04 + 1.0;
            double best = -1e9;
            // Non-speech frames are skipped because their slots still hold the -99 filler.
            for (size_t t = 0; t < got.size(); ++t)
                if (in[t].word == 2) best = std::max(best, double(got[t][kDim - 1]));
            EXPECT_NEAR(best, loudest, 1e-3);
        }
        // Frame 36, with energy 900, is the last good one before frame 37. Its copy is capped at
        // 700 and maps to (700 - 1800 + 50) * 0.04 - 1 = -43.
        if (c.low_frame >= 0) {
            // The low frame became the frame before it, its energy at most 700.
            EXPECT_LE(expect[size_t(c.low_frame)][kDim - 1], 1.0);
        }
    }
}

TEST(BlockAdaptiveMnr2, BlockSizeIsClampedOutsideCellMode)
{
    // The 300 frames exceed the upper limit of 200, so the block size and not the end of the input
    // decides when adaptation happens. Cell mode ignores the limits and waits for the end, here
    // after 40 frames.
    struct Case {
        int speech_size;
        bool cell;
        int frames;
        char const* message;
    } const cases[] = {
        {5, false, 300, "Mean adaptation performed at time 33, data frames: 33"},
        {500, false, 300, "Mean adaptation performed at time 200, data frames: 200"},
        {5, true, 40, "Mean adaptation performed at time 40, data frames: 40"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.speech_size);
        // Has to exist before the first read, because the adaptation message is logged while that
        // read fills the block.
        kado_test::LogCapture log("DEBUG");
        MnrParams p;
        p.object(p.params, "init_file", packed_vector(init_mean()));
        p.params.insert("cell_normalize", c.cell);
        AssemblySource source(kDim);
        for (int t = 0; t < c.frames; ++t)
            source.values(speech_frame(t, 2000.0f));
        source.end();
        BlockAdaptiveMnr2 module(p.params, nullptr, &source);
        ParamSet segment = p.segment();
        // The size arrives with the segment and not with the constructor's parameters, so the
        // limits must be applied when the segment opens.
        segment.insert("speech_size", c.speech_size);
        ASSERT_TRUE(module.open_segment(segment));
        std::vector<float> frame(kDim);
        // One read is enough: the whole block must be buffered and its mean adapted before the
        // first frame can be released.
        ASSERT_EQ(module.read_frame(frame.data(), true, nullptr), Kado::statusOkE);
        EXPECT_TRUE(log.contains(c.message)) << log.text();
    }
}

// The whole-segment mean with a bound on the speech frames held back: a
// segment of more speech frames takes the mean of its first that many (the
// frames are released once they are in, before the input ends); a shorter
// one keeps the mean of all its speech frames.
TEST(BlockAdaptiveMnr2, CellModeBoundEndsTheBlockAtItsSpeechFrames)
{
    int const k = kDim - 1;
    std::vector<Input> in;
    // Frames 3, 10, 17 and so on are not speech, which leaves 26 speech frames among the first 30
    // and 51 among all 60.
    for (int t = 0; t < 60; ++t)
        in.push_back({speech_frame(t, 2000.0f + float(t % 5)), t % 7 == 3 ? 4u : 2u});
    struct Case {
        int bound;        // "cell_max_speech_frames"; 0: not given
        // The value 1000 is simply more than the 51 speech frames available, so it means all of
        // them. A bound of 100 is not reached either and must give the same mean.
        int mean_frames;  // speech frames the mean is taken over
    } const cases[] = {{0, 1000}, {100, 1000}, {20, 20}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.bound);
        // In this mode the expected mean is a plain average; neither the initial vector nor alpha
        // enters it.
        std::vector<double> mean(size_t(k), 0.0);
        int counted = 0;
        for (Input const& f : in) {
            if (f.word != 2 || counted == c.mean_frames) continue;
            for (int i = 0; i < k; ++i)
                mean[size_t(i)] += f.values[size_t(i)];
            ++counted;
        }
        for (double& m : mean)
            m /= counted;

        MnrParams p;
        p.object(p.params, "init_file", packed_vector(init_mean()));
        p.params.insert("cell_normalize", true);
        if (c.bound > 0) p.params.insert("cell_max_speech_frames", c.bound);
        AssemblySource source(kDim);
        // The input stops (without ending) after 30 frames, then goes on.
        for (size_t t = 0; t < 30; ++t)
            source.values(in[t].values, in[t].word);
        // Splits the input so that a bound reached early can be told from the end of the input.
        // With a bound of 20 the block is complete at frame 22, well before this pause.
        source.wait();
        for (size_t t = 30; t < in.size(); ++t)
            source.values(in[t].values, in[t].word);
        source.end();
        BlockAdaptiveMnr2 module(p.params, nullptr, &source);
        ASSERT_TRUE(module.open_segment(p.segment())) << module.get_error_info().get_message();
        std::vector<float> frame(kDim);
        // Does not block, so a module that still needs input reports the wait and not an error.
        int const first = module.read_frame(frame.data(), false, nullptr);
        // Only a bound below the 26 speech frames before the pause releases
        // frames before the input ends.
        EXPECT_EQ(first, c.bound == 20 ? Kado::statusOkE : Kado::statusWaitE);
        // A second source without the pause, since the first module has already consumed part of
        // its own input.
        AssemblySource whole(kDim);
        feed(whole, in);
        BlockAdaptiveMnr2 module2(p.params, nullptr, &whole);
        ASSERT_TRUE(module2.open_segment(p.segment()));
        std::vector<uint32_t> words;
        auto const got = read_all(module2, &words);
        ASSERT_EQ(got.size(), in.size());
        for (size_t t = 0; t < got.size(); ++t) {
            if (in[t].word != 2) continue;
            // The same mean is taken off every speech frame, including those after the bound, so
            // it does not go on adapting once the block is closed.
            for (int i = 0; i < k; ++i)
                EXPECT_NEAR(got[t][size_t(i)], in[t].values[size_t(i)] - mean[size_t(i)], 1e-4)
                    << "frame " << t << " value " << i;
        }
    }
}

TEST(BlockAdaptiveMnr2, InputEndingBeforeSpeechReleasesFramesUnnormalised)
{
    MnrParams p;
    p.object(p.params, "init_file", packed_vector(init_mean()));
    AssemblySource source(kDim);
    std::vector<float> const odd = speech_frame(3, 1234.0f);
    // None of the three words equals 2, so the block ends without a speech frame. The middle word
    // is 1 | 8 = 9.
    source.values(odd, 4).values(odd, 1 | 8).values(odd, 4).end();
    BlockAdaptiveMnr2 module(p.params, nullptr, &source);
    ASSERT_TRUE(module.open_segment(p.segment()));
    std::vector<uint32_t> words;
    auto const got = read_all(module, &words);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(words, (std::vector<uint32_t>{4, 9, 4}));
    EXPECT_EQ(got[0], std::vector<float>(kDim, -99.0f));
    // The frame with word 9 is delivered with its values unchanged, energy included, whereas the
    // one with word 4 leaves the buffer untouched.
    EXPECT_EQ(got[1], odd);
}

TEST(BlockAdaptiveMnr2, CarriedMeansAndState)
{
    std::vector<float> other(kDim, 3.0f);
    struct Case {
        char const* name;
        bool reset;
        bool new_call;
        // At most one switch is set per case; with none set, the mean adapted in the first segment
        // must carry over.
        bool object;
    } const cases[] = {{"reset", true, false, false},
                       {"new-call", false, true, false},
                       {"carried", false, false, false},
                       {"object", false, false, true}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        MnrParams p;
        p.object(p.params, "init_file", packed_vector(init_mean()));
        p.params.insert("segment_reset", c.reset);
        AssemblySource source(kDim);
        for (int t = 0; t < 40; ++t)
            source.values(speech_frame(t, 2000.0f));
        source.end();
        BlockAdaptiveMnr2 module(p.params, nullptr, &source);
        ASSERT_TRUE(module.open_segment(p.segment()));
        // Reading to the end makes the mean adapt. Without it, the carried mean would equal the
        // initial one and the cases could not be told apart.
        read_all(module);
        ParamSet state;
        ASSERT_TRUE(module.get_state(state));
        void* published =
            state.find_ptr("current_mean.vector_float_ptr", "Kado::vector<float>*", nullptr);
        // A mean is published only when segments do not reset it, since otherwise there is nothing
        // to carry on.
        EXPECT_EQ(published != nullptr, !c.reset);
        std::vector<float> adapted;
        if (published) {
            auto const* v = static_cast<KadoLx::vector<float>*>(published);
            // The values are copied out, so the later comparison does not depend on what the next
            // segment does to the published vector.
            adapted.assign(v->begin(), v->end());
            EXPECT_NE(adapted, init_mean());
        }
        // The next segment starts from the mean chosen.
        ParamSet segment = p.segment();
        if (c.new_call) segment.insert("new-call", true);
        if (c.object) p.object(segment, "current_mean", packed_vector(other));
        ASSERT_TRUE(module.open_segment(segment)) << module.get_error_info().get_message();
        ParamSet after;
        module.get_state(after);
        void* now =
            after.find_ptr("current_mean.vector_float_ptr", "Kado::vector<float>*", nullptr);
        if (!c.reset) {
            ASSERT_NE(now, nullptr);
            auto const* v = static_cast<KadoLx::vector<float>*>(now);
            std::vector<float> const start(v->begin(), v->end());
            // Read before any frame of the second segment, so this is the starting mean itself:
            // the initial one for a new call, the given one for an object, the adapted one
            // otherwise.
            EXPECT_EQ(start, c.new_call ? init_mean() : c.object ? other : adapted);
        }
    }
}

// A carried mean given with the segment that is cut short or of another
// dimension is refused, and the module keeps the mean it had for the next
// segment.
TEST(BlockAdaptiveMnr2, DamagedCarriedMeansAreRefused)
{
    // Before, a carried mean that is no number made every frame of the call
    // no number, and the next saved mean carried it on.
    auto with_value = [](float bad) {
        std::vector<float> mean(kDim, 3.0f);
        mean[4] = bad;
        return packed_vector(mean);
    };
    std::string cut = packed_vector(std::vector<float>(kDim, 3.0f));
    // The count still says 13 but only 12 floats follow, so unpacking fails. The vector of 12
    // below has a matching count, unpacks, and is refused only by the dimension check.
    cut.resize(cut.size() - 4);
    struct Case {
        char const* name;
        std::string blob;
        char const* message;
    } const cases[] = {
        {"cut short", cut,
         "BlockAdaptiveMnr2::open_segment(): Unable to unpack current_mean data."},
        {"another dimension", packed_vector(std::vector<float>(kDim - 1, 3.0f)),
         "BlockAdaptiveMnr: mismatch of feature dimension (13) and current_mean vector (12)."},
        {"no number", with_value(std::nanf("")),
         "BlockAdaptiveMnr: current_mean vector holds a value that is no finite number."},
        {"infinite", with_value(-INFINITY),
         "BlockAdaptiveMnr: current_mean vector holds a value that is no finite number."},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        MnrParams p;
        p.object(p.params, "init_file", packed_vector(init_mean()));
        // Needed for the mean to appear in the state that is checked at the end.
        p.params.insert("segment_reset", false);
        AssemblySource source(kDim);
        BlockAdaptiveMnr2 module(p.params, nullptr, &source);
        ParamSet segment = p.segment();
        p.object(segment, "current_mean", c.blob);
        EXPECT_FALSE(module.open_segment(segment));
        EXPECT_THAT(module.get_error_info().get_message(), HasSubstr(c.message));
        EXPECT_EQ(module.get_error_info().get_code(), Kado::errorMissingObjectE);
        // A refused segment leaves the module in error, so reading fails before the null buffer
        // could matter.
        EXPECT_EQ(module.read_frame(nullptr, true, nullptr), Kado::statusErrE);

        ASSERT_TRUE(module.open_segment(p.segment())) << module.get_error_info().get_message();
        ParamSet state;
        ASSERT_TRUE(module.get_state(state));
        auto const* v = static_cast<KadoLx::vector<float>*>(
            state.find_ptr("current_mean.vector_float_ptr", "Kado::vector<float>*", nullptr));
        ASSERT_NE(v, nullptr);
        // No frame has been read, so the mean must still be the initial one; any part of the
        // refused vector kept by the module would show here.
        EXPECT_EQ(std::vector<float>(v->begin(), v->end()), init_mean());
    }
}

TEST(BlockAdaptiveMnr2, RewindAndTheEarlyOutput)
{
    std::vector<Input> in;
    // The energy rises with each frame, so the running maximum keeps changing and a frame
    // normalised with the wrong state would differ.
    for (int t = 0; t < 45; ++t)
        in.push_back({speech_frame(t, 2000.0f + float(t)), t == 10 ? 4u : 2u});
    // Parameters and source come in by reference because the module works on the caller's objects.
    // Callers declare them before the module, so the module is destroyed first.
    auto make = [&](MnrParams& p, AssemblySource& source) {
        p.object(p.params, "init_file", packed_vector(init_mean()));
        feed(source, in);
        return std::make_unique<BlockAdaptiveMnr2>(p.params, nullptr, &source);
    };
    // Alone.
    MnrParams p1;
    AssemblySource s1(kDim);
    auto primary_alone = make(p1, s1);
    ASSERT_TRUE(primary_alone->open_segment(p1.segment()));
    auto const primary = read_all(*primary_alone);
    MnrParams p2;
    AssemblySource s2(kDim);
    auto early_owner = make(p2, s2);
    Kado::EarlyMnrItf* early_alone = early_owner->get_early_mnr_itf();
    // The segment is opened through the owning module; the early output has no opening step of its
    // own here.
    ASSERT_TRUE(early_owner->open_segment(p2.segment()));
    std::vector<float> frame(kDim);
    // The early output delivers each frame as soon as it is buffered.
    ASSERT_EQ(early_alone->read_frame(frame.data(), true, nullptr), Kado::statusOkE);
    // One input frame is enough for the early output, while the primary one would have to wait for
    // its whole block.
    EXPECT_EQ(s2.reads(), 1);
    auto early = read_all(*early_alone);
    // Puts the frame read separately above back in front, so the sequence covers the input from
    // frame 0.
    early.insert(early.begin(), frame);
    ASSERT_EQ(early.size(), in.size());

    // Interleaved: each output gives what it gives alone.
    MnrParams p3;
    AssemblySource s3(kDim);
    auto both = make(p3, s3);
    Kado::EarlyMnrItf* e3 = both->get_early_mnr_itf();
    ASSERT_TRUE(both->open_segment(p3.segment()));
    std::vector<std::vector<float>> got_primary, got_early;
    // The early output is read every round and the primary one every second round, so they stand
    // at different positions in the same input. Even 100 primary attempts are more than the 45
    // frames, and reads past the end add nothing.
    for (int round = 0; round < 200; ++round) {
        std::vector<float> a(kDim, -99.0f), b(kDim, -99.0f);
        if (e3->read_frame(a.data(), true, nullptr) == Kado::statusOkE) got_early.push_back(a);
        if (round % 2 && both->read_frame(b.data(), true, nullptr) == Kado::statusOkE)
            got_primary.push_back(b);
    }
    std::vector<float> rest(kDim, -99.0f);
    while (both->read_frame(rest.data(), true, nullptr) == Kado::statusOkE) {
        got_primary.push_back(rest);
        std::fill(rest.begin(), rest.end(), -99.0f);
    }
    EXPECT_EQ(got_primary, primary);
    EXPECT_EQ(got_early.size(), early.size());
    for (size_t t = 0; t < early.size() && t < got_early.size(); ++t)
        EXPECT_EQ(got_early[t], early[t]) << "frame " << t;

    // Rewind: to the buffered count succeeds, one beyond fails.
    EXPECT_TRUE(both->set_frame_index(45));
    // Index 45 is the position just after the last buffered frame, 44, and so the highest one that
    // is accepted.
    EXPECT_FALSE(both->set_frame_index(46));
    EXPECT_TRUE(both->set_frame_index(3));
    EXPECT_EQ(both->get_frame_index(), 3);
}

TEST(BlockAdaptiveMnr2, Errors)
{
    {
        MnrParams p;
        // Twelve values unpack without trouble, so the constructor cannot object. The mismatch
        // appears when the segment opens and the input's dimension of 13 is compared.
        p.object(p.params, "init_file", packed_vector(std::vector<float>(12, 0.0f)));
        AssemblySource source(kDim);
        BlockAdaptiveMnr2 module(p.params, nullptr, &source);
        EXPECT_FALSE(module.open_segment(p.segment()));
        EXPECT_THAT(module.get_error_info().get_message(),
                    HasSubstr("BlockAdaptiveMnr: mismatch of feature dimension (13) and init "
                              "vector (12)."));
        EXPECT_EQ(module.get_error_info().get_code(), 1);
    }
    {
        MnrParams p;
        // Without an init_file the constructor itself records the error, with code 3; no segment
        // and no input are needed.
        BlockAdaptiveMnr2 module(p.params, nullptr, nullptr);
        EXPECT_THAT(module.get_error_info().get_message(),
                    HasSubstr("Unable to initialze meannorm: "));
        EXPECT_EQ(module.get_error_info().get_code(), 3);
    }
    {
        MnrParams p;
        std::string blob = packed_vector(init_mean());
        blob.resize(blob.size() - 4);
        p.object(p.params, "init_file", blob);
        BlockAdaptiveMnr2 module(p.params, nullptr, nullptr);
        EXPECT_THAT(module.get_error_info().get_message(),
                    HasSubstr("BlockAdaptiveMnr2(): Unable to unpack init_file data."));
        EXPECT_EQ(module.get_error_info().get_code(), 3);
    }
    for (char const* key : {"alpha", "max_energy_floor", "c0_floor"}) {
        // Before, every normalised frame was no number.
        SCOPED_TRACE(key);
        MnrParams p;
        p.object(p.params, "init_file", packed_vector(init_mean()));
        // The values are given as text, so this also depends on the parameter set turning "nan"
        // and "inf" into numbers.
        p.params.insert(key, std::string(key) == "alpha" ? "nan" : "inf");
        AssemblySource source(kDim);
        BlockAdaptiveMnr2 module(p.params, nullptr, &source);
        EXPECT_FALSE(module.open_segment(p.segment()));
        EXPECT_THAT(module.get_error_info().get_message(),
                    HasSubstr(std::string("BlockAdaptiveMnr: ") + key));
        EXPECT_THAT(module.get_error_info().get_message(), HasSubstr("is not a finite number."));
        EXPECT_EQ(module.read_frame(nullptr, true, nullptr), Kado::statusErrE);
    }
    {
        // An initial mean that is no number would make every frame no number.
        MnrParams p;
        std::vector<float> mean = init_mean();
        mean[0] = std::nanf("");
        p.object(p.params, "init_file", packed_vector(mean));
        AssemblySource source(kDim);
        BlockAdaptiveMnr2 module(p.params, nullptr, &source);
        // The message is checked before any segment is opened, so the constructor must have found
        // the value. Opening a segment afterwards does not clear that error.
        EXPECT_THAT(module.get_error_info().get_message(),
                    HasSubstr("BlockAdaptiveMnr2(): init_file holds a value that is no finite "
                              "number."));
        EXPECT_EQ(module.get_error_info().get_code(), 3);
        EXPECT_FALSE(module.open_segment(p.segment()));
    }
    {
        MnrParams p;
        p.object(p.params, "init_file", packed_vector(init_mean()));
        // The value equals the frame dimension. Opening the segment fails with code 1, the same
        // code as the dimension mismatch above.
        p.params.insert("enegry_band", 13);
        AssemblySource source(kDim);
        BlockAdaptiveMnr2 module(p.params, nullptr, &source);
        EXPECT_FALSE(module.open_segment(p.segment()));
        EXPECT_EQ(module.get_error_info().get_code(), 1);
    }
    {
        MnrParams p;
        p.object(p.params, "init_file", packed_vector(init_mean()));
        AssemblySource source(kDim);
        // The input fails inside the first block, so the one good frame is never released. The
        // message must hold both the module's own context and the text from the source.
        source.values(speech_frame(0, 2000.0f)).error("input broke");
        BlockAdaptiveMnr2 module(p.params, nullptr, &source);
        ASSERT_TRUE(module.open_segment(p.segment()));
        EXPECT_EQ(module.read_frame(nullptr, true, nullptr), Kado::statusErrE);
        EXPECT_THAT(module.get_error_info().get_message(), HasSubstr("Filling mnr buffer"));
        EXPECT_THAT(module.get_error_info().get_message(), HasSubstr("input broke"));
    }
    {
        // The early output before any segment: an error, no access.
        MnrParams p;
        p.object(p.params, "init_file", packed_vector(init_mean()));
        AssemblySource source(kDim);
        source.values(speech_frame(0, 2000.0f));
        BlockAdaptiveMnr2 module(p.params, nullptr, &source);
        std::vector<float> frame(kDim);
        EXPECT_EQ(module.get_early_mnr_itf()->read_frame(frame.data(), true, nullptr),
                  Kado::statusErrE);
        // The refusal comes before the input is touched, so the queued frame has not been
        // consumed.
        EXPECT_EQ(source.reads(), 0);
    }
    {
        // A blocking read whose input waits.
        MnrParams p;
        p.object(p.params, "init_file", packed_vector(init_mean()));
        AssemblySource source(kDim);
        source.wait();
        BlockAdaptiveMnr2 module(p.params, nullptr, &source);
        ASSERT_TRUE(module.open_segment(p.segment()));
        // A wait in answer to a blocking request is an error, unlike the wait status that a
        // non-blocking read passes on. The check below shows that the blocking flag reached the
        // source.
        EXPECT_EQ(module.read_frame(nullptr, true, nullptr), Kado::statusErrE);
        EXPECT_TRUE(source.last_blocking());
    }
}

TEST(BlockAdaptiveMnr2, RegisteredAsBlockAdaptiveMnr2)
{
    MnrParams p;
    p.object(p.params, "init_file", packed_vector(init_mean()));
    p.params.insert("type", "block_adaptive_mnr2");
    // The type string picks the class, and the object returned here then creates the module that
    // works on the source. Both are owned by the test, and the module, declared last, is destroyed
    // first.
    std::unique_ptr<Kado::FrontEnd<float>> type(Kado::NewFrontEndG<float>(p.params));
    ASSERT_TRUE(type);
    AssemblySource source(kDim);
    source.values(speech_frame(0, 2000.0f)).end();
    std::unique_ptr<Kado::FrontEndCtrl<float>> module(
        type->new_front_end_ctrl(ParamSet(), &source));
    ASSERT_TRUE(module);
    EXPECT_EQ(module->get_error_info().get_code(), 0);
    EXPECT_TRUE(module->open_segment(p.segment()));
}

}  // namespace
