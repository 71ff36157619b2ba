// Per-call adaptation through the engine: the tone language's package whose
// second task runs the fMLLR control once per utterance after the search,
// the front end's "fmllr_mul" applying the shared transform to the
// following utterances, the adaptation state through "state" and
// "set-state" into a fresh engine, and "new-call".
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "engine_composition_kado.h"
#include "engine_driver.h"
#include "engine_state_package_kado.h"
#include "fmllr_ctrl_kado.h"
#include "grammar_compile.h"
#include "kado_log_capture.h"
#include "labeler_model.h"
#include "test_util.h"
#include "tone_language.h"

namespace {
namespace tone_adaptation_test {

using kado_tools::EngineDriver;
using kado_tools::Recognition;
using kado_tools::ToneLanguage;
using kado_tools::ToneUtterance;

// Trains a small tone-language recognizer once and runs whole engines on it, to check the
// transform that the fMLLR control leaves in the active composition. System() builds the shared
// objects on its first call, Start() sets up an engine over them and Word() generates the audio.
// Control(), Fmllr() and Frames() look inside the running composition, while Values() and
// DistanceFromIdentity() make its matrices comparable. A failed build is kept in ok and error, so
// each test checks ok before it starts an engine.
struct AdaptingSystem {
    ToneLanguage language;
    kado_tools::LabelerModel model;
    std::vector<float> init_mean;
    kado_tools::ToneAdaptation adaptation;
    std::string isolated;  // the isolated-word grammar, compiled
    std::string error;
    bool ok = false;
};

AdaptingSystem& System()
{
    // The static local runs the lambda once, on the first call, and all tests share the result. A
    // build that fails is not tried again: later calls get the same object with ok false and the
    // first error.
    static AdaptingSystem* system = [] {
        auto* s = new AdaptingSystem;
        kado_test::ensure_master_logger();
        s->language = kado_tools::MakeToneLanguage(1);
        kado_tools::LabelerModelRecipe recipe;
        kado_tools::ToneTraining const training;
        // The order matters: training fills the recipe and the initial means, the labeler model is
        // built from that recipe, and the adaptation objects need both. The || chain stops at the
        // first failure, so its error text is not overwritten.
        if (!kado_tools::TrainToneModel(s->language, training, recipe, s->init_mean, s->error) ||
            !kado_tools::BuildLabelerModel(recipe, s->model, s->error) ||
            !kado_tools::ToneAdaptationObjects(s->language, recipe, s->init_mean, training, 100,
                                               s->adaptation, s->error))
            return s;
        // The grammar compiler takes the two tables as files. They are needed just for this call,
        // since the compiled grammar is kept as a string.
        kado_test::TempDir dir;
        kado_test::write_file(dir.file("leaves.txt"), kado_tools::ToneLeafTable(s->language));
        kado_test::write_file(dir.file("phones.txt"), kado_tools::TonePhoneTable(s->language));
        s->isolated = kado_test::compile_grammar(
            "--grammar", kado_tools::ToneIsolatedGrammar(s->language),
            {"--leaf-table", dir.file("leaves.txt"), "--phone-table", dir.file("phones.txt")});
        // An empty result is how a failed compilation shows.
        s->ok = !s->isolated.empty();
        if (!s->ok) s->error = "the grammar was not compiled";
        return s;
    }();
    return *system;
}

// One fiftieth of a second of samples, so audio is fed in 20 ms packets.
int const kPacket = kado_tools::kToneRate / 50;

// Noise is the same for all utterances at 20 dB, so the resonance factor is the one condition that
// tests vary; 1.0 leaves the resonances where they are.
kado_tools::ToneConditions Conditions(double resonance_factor = 1.0)
{
    kado_tools::ToneConditions c;
    c.snr_db = 20.0;
    c.resonance_factor = resonance_factor;
    return c;
}

// An engine over the adapting package (with extra_text), the isolated-word
// grammar active.
bool Start(EngineDriver& engine, std::string const& extra_text, std::string& error)
{
    AdaptingSystem& system = System();
    std::vector<uint32_t> const package = kado_tools::ToneAdaptingPackageImage(
        system.language, system.model, system.init_mean, system.adaptation, extra_text);
    // The image is a vector of 32-bit words while the engine takes its size in bytes, hence the
    // factor 4.
    if (!engine.initialize(package.data(), package.size() * 4, error)) return false;
    int const id = engine.define_grammar("isolated", "Tone", system.isolated, error);
    // A negative id means the grammar was refused; the && then skips the activation and keeps that
    // error.
    return id >= 0 && engine.activate({id}, error);
}

// Finds a control by name, relying on names and controls standing at the same index in the
// container. Gives null when no composition is active or no name matches; the control stays the
// property of the composition.
Kado::CtrlBase* Control(Kado::KadoLxEngine& engine, std::string const& name)
{
    Kado::EngineComposition* composition = engine.get_active_composition();
    if (!composition) return nullptr;
    Kado::CtrlContainer& controls = composition->get_controls();
    for (size_t i = 0; i < controls.size(); ++i)
        if (controls.get_names()[i] == name) return controls.get_controls()[i];
    return nullptr;
}

// Null also when the control exists under that name but has another type.
Kado::FmllrCtrl* Fmllr(Kado::KadoLxEngine& engine)
{
    return dynamic_cast<Kado::FmllrCtrl*>(Control(engine, "fmllr_ctrl"));
}

// Every frame of a frame buffer of the composition, read from its start.
std::vector<std::vector<float>> Frames(Kado::KadoLxEngine& engine, std::string const& name)
{
    std::vector<std::vector<float>> frames;
    auto* stream = dynamic_cast<Kado::FrontEndItf<float>*>(Control(engine, name));
    // A missing control, one that is no float stream and one that cannot be set back to its start
    // all give an empty list, so callers check for that before comparing.
    if (!stream || !stream->set_frame_index(0)) return frames;
    std::vector<float> frame(size_t(stream->get_dim()));
    // Stops at the first status other than statusOkE, be it the end of the frames or an error.
    while (stream->read_frame(frame.data(), false, nullptr) == Kado::statusOkE)
        frames.push_back(frame);
    return frames;
}

// Copies a matrix row by row so that two of them can be compared exactly with ==. The shape is
// lost, and an empty matrix gives an empty vector.
std::vector<float> Values(Kado::Matrix<float> const& m)
{
    std::vector<float> out;
    for (uint32_t i = 0; i < m.x_size(); ++i)
        for (uint32_t j = 0; j < m.y_size(); ++j)
            out.push_back(m(i, j));
    return out;
}

// The largest deviation of the square part from the identity. The offset column is left out: for
// the rows (1, 0, 5) and (0, 1.25, 0) the result is 0.25, and the 5 does not count. An empty
// matrix gives 0.0.
double DistanceFromIdentity(Kado::Matrix<float> const& w)
{
    double d = 0.0;
    for (uint32_t i = 0; i < w.x_size(); ++i)
        for (uint32_t j = 0; j < w.x_size() && j < w.y_size(); ++j)
            d = std::max(d, std::fabs(double(w(i, j)) - (i == j ? 1.0 : 0.0)));
    return d;
}

// Counts the runs of the control through its shared timer, with 0 while there is no timer. The
// timer is global, so tests compare differences and not totals.
int Hits() { return Kado::fmllrTimerS ? Kado::fmllrTimerS->get_hits() : 0; }

// One utterance of a single word, given as its index in the language's word list. Different seeds
// keep the adaptation and test material apart.
ToneUtterance Word(int word, uint64_t seed, double resonance_factor = 1.0)
{
    return kado_tools::GenerateToneUtterance(System().language, {word},
                                             Conditions(resonance_factor), seed);
}

TEST(ToneAdaptation, TheControlAdaptsOncePerUtteranceAndTheFollowingFeaturesAreTransformed)
{
    AdaptingSystem& system = System();
    ASSERT_TRUE(system.ok) << system.error;
    EngineDriver engine;
    std::string error;
    // The threshold of 150 frames is low enough for the first few utterances to trigger an update.
    ASSERT_TRUE(Start(engine, "adapt.fmllr_ctrl.min_num_frames_for_fmaplr_update = 150;\n", error))
        << error;

    std::vector<std::vector<float>> features, adapted;
    // Copies the frames on both sides of the transform while the result is delivered; they are
    // compared after recognize() has returned.
    engine.on_result = [&](Kado::KadoLxEngine& e) {
        features = Frames(e, "features");
        adapted = Frames(e, "adapted");
    };
    bool changed = false;
    for (int u = 0; u < 4; ++u) {
        // A copy on purpose: the control may change the matrix in place during the utterance, and
        // the check below needs the transform as it was.
        Kado::Matrix<float> const before =
            *engine.engine().get_active_composition()->get_fmllr_matrix();
        int const hits = Hits();
        Recognition recognition;
        ASSERT_TRUE(engine.recognize(Word(u % 15, 4400000 + uint64_t(u)).samples, kPacket, 1,
                                     recognition, error))
            << error;
        EXPECT_EQ(recognition.final_run, Kado::statusEofE);
        // Exactly one more hit: the control runs after the utterance, not once per packet or
        // frame.
        EXPECT_EQ(Hits(), hits + 1) << "utterance " << u;
        Kado::Matrix<float> const& after =
            *engine.engine().get_active_composition()->get_fmllr_matrix();
        ASSERT_EQ(after.x_size(), uint32_t(kado_tools::kToneDim));
        // One column more than rows, the last one being the offset added to each feature value.
        ASSERT_EQ(after.y_size(), uint32_t(kado_tools::kToneDim + 1));
        // Collected over all utterances, because a single one may leave the transform as it was
        // while frames are still being gathered.
        changed = changed || Values(after) != Values(before);

        // The utterance went through the transform the previous one left.
        ASSERT_FALSE(features.empty());
        ASSERT_EQ(features.size(), adapted.size());
        // No transform was there before this utterance, so there is nothing to recompute.
        if (before.empty()) continue;
        double worst = 0.0;
        for (size_t f = 0; f < features.size(); ++f) {
            for (int i = 0; i < kado_tools::kToneDim; ++i) {
                // Recomputes the transform by hand: the sum starts with the offset of row i, then
                // adds each matrix value times its feature.
                double y = before(uint32_t(i), uint32_t(kado_tools::kToneDim));
                for (int j = 0; j < kado_tools::kToneDim; ++j)
                    y += double(before(uint32_t(i), uint32_t(j))) * features[f][size_t(j)];
                // Dividing by 1 + |y| makes the error relative for large values and nearly
                // absolute around zero: a difference of 0.005 at y = 99 counts as 0.00005 and
                // passes the limit of 0.0001.
                worst =
                    std::max(worst, std::fabs(y - adapted[f][size_t(i)]) / (1.0 + std::fabs(y)));
            }
        }
        EXPECT_LT(worst, 1e-4) << "utterance " << u;
    }
    EXPECT_TRUE(changed) << "no utterance changed the transform";
}

// The control's task waits for the search's producer: a search that is
// no producer leaves it nothing to wait for, and the composition fails.
TEST(ToneAdaptation, AControlWhoseSearchIsNoProducerIsRefused)
{
    AdaptingSystem& system = System();
    ASSERT_TRUE(system.ok) << system.error;
    EngineDriver engine;
    std::string error;
    // Leaves just the labeler among the producers, so the search has no semaphore and Start() must
    // fail.
    EXPECT_FALSE(Start(engine, "rec.producers = labeler;\n", error));
    EXPECT_NE(error.find("Unable to find semaphore for fmllr_ctrl"), std::string::npos) << error;
}

// The adaptation state after three utterances, as "state" gives it, set
// with "set-state" into a fresh engine: its next segment starts with the
// same transform (stochastic state) or the same buffers (buffering state).
TEST(ToneAdaptation, TheStateOfThreeUtterancesGoesIntoAFreshEngine)
{
    AdaptingSystem& system = System();
    ASSERT_TRUE(system.ok) << system.error;
    // The threshold decides the state reached after three utterances: 150 frames are soon
    // gathered, 100000 are not. State 0 stands for stochastic and 1 for buffering.
    struct Case {
        char const* name;
        std::string extra_text;
        int state;
    } const cases[] = {
        {"stochastic", "adapt.fmllr_ctrl.min_num_frames_for_fmaplr_update = 150;\n", 0},
        {"buffering", "adapt.fmllr_ctrl.min_num_frames_for_fmaplr_update = 100000;\n", 1},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        EngineDriver first;
        std::string error;
        ASSERT_TRUE(Start(first, c.extra_text, error)) << error;
        for (int u = 0; u < 3; ++u) {
            Recognition recognition;
            ASSERT_TRUE(first.recognize(Word(u, 5500000 + uint64_t(u)).samples, kPacket, 1,
                                        recognition, error))
                << error;
        }
        Kado::FmllrWrap* const adapted = Fmllr(first.engine())->get_estimator();
        EXPECT_EQ(adapted->is_stochastic(), c.state == 0);
        std::vector<float> const transform =
            Values(*first.engine().get_active_composition()->get_fmllr_matrix());
        // Buffer and labels are copied so that they can be compared with those of the other engine
        // later on.
        Kado::Matrix<float> const buffer = adapted->get_feature_buffer();
        std::vector<int> const labels(adapted->get_label_buffer().begin(),
                                      adapted->get_label_buffer().end());
        if (c.state == 1) {
            EXPECT_GT(buffer.x_size(), 0u);
            // Each buffered row of features has its own label, so the two sizes must agree.
            EXPECT_EQ(buffer.x_size(), uint32_t(labels.size()));
        } else {
            EXPECT_GT(
                DistanceFromIdentity(*first.engine().get_active_composition()->get_fmllr_matrix()),
                0.0);
        }

        Kado::ParamSet query;
        // The empty value asks for the state; getParam() answers in the same set, with the address
        // under "state.data_ptr" and the size under "state.data_length".
        query.insert("state", "");
        ASSERT_TRUE(first.engine().getParam(query)) << first.engine().errorInfoM.get_message();
        char* data = static_cast<char*>(query.find_ptr("state.data_ptr", "char*", nullptr));
        int const length = query.find_int("state.data_length", -1);
        ASSERT_NE(data, nullptr);
        // The bytes are copied into memory the test owns, so what the fresh engine gets does not
        // depend on the first engine's buffer.
        std::vector<char> const package(data, data + length);

        EngineDriver fresh;
        ASSERT_TRUE(Start(fresh, c.extra_text, error)) << error;
        Kado::StatePackageRef ref{const_cast<char*>(package.data()), int(package.size())};
        // Parameter values are text, so the address of ref is published under its type name and
        // the token's text is passed instead. Bytes, ref and token stay in scope until the segment
        // has opened, since the state is restored there.
        Kado::PointerToken token = Kado::ParameterSet::publish_ptr("state_ref*", &ref);
        Kado::ParamSet set;
        set.insert("set-state", token.text());
        ASSERT_TRUE(fresh.engine().setParam(set));

        // The first audio opens the segment, which restores the state.
        std::vector<int16_t> samples = Word(3, 5500003).samples;
        ASSERT_TRUE(fresh.engine().addAudio(samples.data(), kPacket, false));
        Kado::FmllrWrap* const restored = Fmllr(fresh.engine())->get_estimator();
        EXPECT_EQ(restored->is_stochastic(), c.state == 0);
        // Compared exactly, without a tolerance: the way through the package must not change a
        // value. One packet has been fed and no utterance completed, so no new update can have
        // moved the transform.
        EXPECT_EQ(Values(*fresh.engine().get_active_composition()->get_fmllr_matrix()), transform);
        if (c.state == 1) {
            EXPECT_EQ(Values(restored->get_feature_buffer()), Values(buffer));
            EXPECT_EQ(std::vector<int>(restored->get_label_buffer().begin(),
                                       restored->get_label_buffer().end()),
                      labels);
        }
        ASSERT_TRUE(fresh.engine().stop(Kado::stopSegmentE));
    }
}

// A package of another dimension's objects, given with "set-state" to an
// engine that has adapted: the segment does not open and the transform
// stays as it was; "new-call" true then opens it from the identity.
TEST(ToneAdaptation, AStateOfTheWrongShapeLeavesTheTransformAlone)
{
    AdaptingSystem& system = System();
    ASSERT_TRUE(system.ok) << system.error;
    int const d = kado_tools::kToneDim;
    KadoLx::vector<int> labels;
    // Two labels for the two rows of the narrow buffer, so the row count fits and its width of d -
    // 1 is the one thing wrong.
    labels.push_back(0);
    labels.push_back(1);
    Kado::Matrix<float> narrow(2, uint32_t(d - 1), 0.5f);
    KadoLx::vector<float> preconditioner;
    // Has d * (d + 1) values, as many as a proper transform, which leaves the matrix as the part
    // with the wrong shape.
    for (int i = 0; i < d * (d + 1); ++i)
        preconditioner.push_back(1.0f);
    // Lacks the offset column: d by d where d by d + 1 is expected.
    Kado::Matrix<float> square(static_cast<uint32_t>(d), static_cast<uint32_t>(d), 0.0f);
    // Lambdas without captures convert to this function pointer. Both take all the objects, used
    // or not, so that they fit one type, and the set they fill holds pointers to those objects
    // rather than copies.
    struct Case {
        char const* name;
        void (*fill)(Kado::ParamSet&, KadoLx::vector<int>&, Kado::Matrix<float>&,
                     KadoLx::vector<float>&, Kado::Matrix<float>&);
    } const cases[] = {
        {"a feature buffer one value narrow",
         [](Kado::ParamSet& state, KadoLx::vector<int>& l, Kado::Matrix<float>& n,
            KadoLx::vector<float>&, Kado::Matrix<float>&) {
             state.insert("fmllr_ctrl.state.int", 1);
             state.insert("fmllr_ctrl.label_buffer.vector_int_ptr", "Kado::vector<int>*", &l);
             state.insert("fmllr_ctrl.feature_buffer.matrix_float_ptr", "Kado::Matrix<float>*", &n);
         }},
        {"a square transform",
         [](Kado::ParamSet& state, KadoLx::vector<int>&, Kado::Matrix<float>&,
            KadoLx::vector<float>& p, Kado::Matrix<float>& w) {
             state.insert("fmllr_ctrl.state.int", 0);
             state.insert("fmllr_ctrl.preconditioner.vector_float_ptr", "Kado::vector<float>*", &p);
             state.insert("fmllr_ctrl.fmllr_matrix.matrix_float_ptr", "Kado::Matrix<float>*", &w);
         }},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        EngineDriver engine;
        std::string error;
        ASSERT_TRUE(
            Start(engine, "adapt.fmllr_ctrl.min_num_frames_for_fmaplr_update = 150;\n", error))
            << error;
        for (int u = 0; u < 3; ++u) {
            Recognition recognition;
            ASSERT_TRUE(engine.recognize(Word(u, 6600000 + uint64_t(u)).samples, kPacket, 1,
                                         recognition, error))
                << error;
        }
        // A reference to the engine's live matrix, so the later checks see each change, while the
        // copy in before holds the adapted values.
        Kado::Matrix<float> const& w =
            *engine.engine().get_active_composition()->get_fmllr_matrix();
        std::vector<float> const before = Values(w);
        // The transform must have left the identity first; otherwise neither the unchanged values
        // nor the reset below would prove anything.
        ASSERT_GT(DistanceFromIdentity(w), 0.0);

        Kado::ParamSet state;
        c.fill(state, labels, narrow, preconditioner, square);
        Kado::EngineStatePackage package;
        char* data = nullptr;
        int size = 0;
        ASSERT_TRUE(package.create(state, "Tone", data, size));
        Kado::StatePackageRef ref{data, size};
        Kado::PointerToken token = Kado::ParameterSet::publish_ptr("state_ref*", &ref);
        Kado::ParamSet set;
        set.insert("set-state", token.text());
        // The state is accepted here whatever its shape; the mismatch shows when the first audio
        // tries to open the segment.
        ASSERT_TRUE(engine.engine().setParam(set));
        std::vector<int16_t> samples = Word(4, 6600003).samples;
        {
            // The failure is expected, so its messages are kept out of the test output for this
            // one call.
            kado_test::LogCapture quiet("FATAL");
            EXPECT_FALSE(engine.engine().addAudio(samples.data(), kPacket, false));
        }
        EXPECT_EQ(Values(w), before);

        Kado::ParamSet call;
        call.insert("new-call", "true");
        ASSERT_TRUE(engine.engine().setParam(call));
        // The packet refused a moment ago is now taken, so neither the rejected state nor the
        // failed opening keeps the engine from going on.
        ASSERT_TRUE(engine.engine().addAudio(samples.data(), kPacket, false))
            << engine.engine().errorInfoM.get_message();
        EXPECT_EQ(DistanceFromIdentity(w), 0.0);
        ASSERT_TRUE(engine.engine().stop(Kado::stopSegmentE));
    }
}

// "new-call" true: the next segment starts from the identity.
TEST(ToneAdaptation, ANewCallStartsFromTheIdentity)
{
    AdaptingSystem& system = System();
    ASSERT_TRUE(system.ok) << system.error;
    EngineDriver engine;
    std::string error;
    ASSERT_TRUE(Start(engine, "adapt.fmllr_ctrl.min_num_frames_for_fmaplr_update = 150;\n", error))
        << error;
    for (int u = 0; u < 3; ++u) {
        Recognition recognition;
        ASSERT_TRUE(engine.recognize(Word(u, 6600000 + uint64_t(u)).samples, kPacket, 1,
                                     recognition, error))
            << error;
    }
    Kado::Matrix<float> const& w = *engine.engine().get_active_composition()->get_fmllr_matrix();
    // Makes sure there is an adapted transform to throw away.
    ASSERT_GT(DistanceFromIdentity(w), 0.0);

    Kado::ParamSet call;
    call.insert("new-call", "true");
    ASSERT_TRUE(engine.engine().setParam(call));
    std::vector<int16_t> samples = Word(4, 6600003).samples;
    ASSERT_TRUE(engine.engine().addAudio(samples.data(), kPacket, false));
    EXPECT_EQ(DistanceFromIdentity(w), 0.0);
    // DistanceFromIdentity() skips the offset column, so the offsets are checked here.
    for (uint32_t i = 0; i < w.x_size(); ++i)
        EXPECT_EQ(w(i, w.y_size() - 1), 0.0f);
    // The estimator is back to gathering frames, as at the start of a call.
    EXPECT_FALSE(Fmllr(engine.engine())->get_estimator()->is_stochastic());
    ASSERT_TRUE(engine.engine().stop(Kado::stopSegmentE));
}

// A new speaker: every resonance moved by one factor, the first of a
// scan where unadapted isolated-word accuracy at 20 dB falls below 90 %.
// Adaptation over 20 utterances of other seeds (then frozen) must recover
// at least half of the accuracy lost on 200 test utterances, and
// adaptation left on over the speaker the model knows may cost at most one
// point.
TEST(ToneAdaptation, ANewSpeakerGetsBackAtLeastHalfTheLostAccuracy)
{
    AdaptingSystem& system = System();
    ASSERT_TRUE(system.ok) << system.error;
    // The number of test utterances comes from sample_size(), so the limits below are computed
    // from kTest rather than written as fixed counts.
    int const kTest = kado_test::sample_size(200, 100), kAdapt = 20;
    uint64_t const kTestSeed = 9900000, kAdaptSeed = 8800000;

    // Adaptation off from the first segment on ("enable-adaptation" false
    // stays until a segment gives it again).
    auto switch_off = [](EngineDriver& engine) {
        Kado::ParamSet off;
        off.insert("fmllr_ctrl.enable-adaptation", "false");
        return engine.engine().setParam(off);
    };
    // Correct words of count utterances of factor from seed on.
    auto accuracy = [&](EngineDriver& engine, double factor, int count, uint64_t seed,
                        std::vector<double>* distances) {
        int right = 0;
        std::string error;
        for (int u = 0; u < count; ++u) {
            // Goes through the vocabulary in order and starts again at its end, so the words are
            // tested about equally often.
            int const word = u % int(system.language.words.size());
            Recognition recognition;
            if (!engine.recognize(Word(word, seed + uint64_t(u), factor).samples, kPacket, 1,
                                  recognition, error)) {
                // The ASSERT macros return without a value and cannot be used in a lambda that
                // returns int, so the failure is recorded and -1 returned.
                ADD_FAILURE() << error;
                return -1;
            }
            // An utterance counts only if the result is exactly the one spoken word; an extra or
            // missing word makes it wrong.
            right += recognition.words ==
                     std::vector<std::string>{system.language.words[size_t(word)].spelling};
            if (distances)
                distances->push_back(DistanceFromIdentity(
                    *engine.engine().get_active_composition()->get_fmllr_matrix()));
        }
        return right;
    };
    // Takes a new engine for each factor and switches adaptation off before any audio, so no
    // measurement is coloured by an earlier one.
    auto unadapted = [&](double factor) {
        EngineDriver engine;
        std::string error;
        if (!Start(engine, "", error) || !switch_off(engine)) {
            ADD_FAILURE() << error;
            return -1;
        }
        return accuracy(engine, factor, kTest, kTestSeed, nullptr);
    };

    // The same seeds are used for all test runs, so the differences between the counts come from
    // the factor and the adaptation, not from other material.
    int const base = unadapted(1.0);
    std::printf("unshifted, unadapted: %d of %d\n", base, kTest);
    double factor = 0.0;
    int lost = 0;
    // Goes from the mildest shift to the strongest and stops at the first that hurts enough, so
    // the adaptation is tried on a speaker just beyond the model's reach.
    for (double f : {0.98, 0.96, 0.94, 0.92, 0.90, 0.88}) {
        int const right = unadapted(f);
        std::printf("resonances x %.2f, unadapted: %d of %d\n", f, right, kTest);
        // With 200 utterances the limit is 180, so 179 correct is the highest count that ends the
        // scan.
        if (right < kTest * 9 / 10) {
            factor = f;
            lost = right;
            break;
        }
    }
    // The factor is still 0.0 if the scan ran through without finding one.
    ASSERT_GT(factor, 0.0) << "no factor of the scan brings accuracy below 90 %";

    EngineDriver engine;
    std::string error;
    ASSERT_TRUE(Start(engine, "", error)) << error;
    std::vector<double> distances;
    accuracy(engine, factor, kAdapt, kAdaptSeed, &distances);
    std::printf("distance from identity after each adaptation utterance:");
    for (double d : distances)
        std::printf(" %.2f", d);
    std::printf("\n");
    // Freezes the adaptation but keeps the transform gained so far, so the test utterances are all
    // recognized with the same one.
    ASSERT_TRUE(switch_off(engine));
    int const adapted = accuracy(engine, factor, kTest, kTestSeed, nullptr);
    std::printf("resonances x %.2f, adapted over %d utterances: %d of %d (lost %d, got back %d)\n",
                factor, kAdapt, adapted, kTest, base - lost, adapted - lost);
    // Multiplied by 2 instead of dividing, so that an odd loss is not rounded down. With 190
    // correct before the shift and 170 after it, at least 180 are needed.
    EXPECT_GE(2 * (adapted - lost), base - lost);

    EngineDriver same;
    ASSERT_TRUE(Start(same, "", error)) << error;
    distances.clear();
    accuracy(same, 1.0, kAdapt, kAdaptSeed, &distances);
    // Adaptation stays on here, so the transform may go on moving during the test itself; the
    // distances of both runs are collected to show how far it went.
    int const kept = accuracy(same, 1.0, kTest, kTestSeed, &distances);
    std::printf("unshifted, adaptation on: %d of %d; largest distance from identity %.2f\n", kept,
                kTest, *std::max_element(distances.begin(), distances.end()));
    // One hundredth of the utterances is one point of accuracy: 2 words of 200, or 1 of 100.
    EXPECT_GE(kept, base - kTest / 100);
}

}  // namespace tone_adaptation_test
}  // namespace
