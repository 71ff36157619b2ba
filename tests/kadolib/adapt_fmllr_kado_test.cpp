// The fMLLR wrapper: buffering, batch and stochastic modes, the saved state
// and its restore, skipped frames, and an adaptation that recovers the
// likelihood of a distorted stream over a call.
#include "adapt_fmllr_kado.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "adaptation_fixtures.h"
#include "blob_object_builder.h"
#include "fmllr_fixture.h"
#include "fmllr_streams.h"
#include "kado_log_capture.h"

namespace {

using kado_test::BlobObjectBuilder;

// The expected shape is d rows by d + 1 columns, with ones where row equals column and zeros
// elsewhere, including the whole extra last column. For d = 3, w(2, 2) must be 1 and w(2, 3) must
// be 0. The comparison is exact, so it answers whether the transform was moved at all, not whether
// it is close to identity.
bool IsIdentity(Kado::Matrix<float> const& w, int d)
{
    // The shape is checked first, so the loops below never index outside a matrix that is empty or
    // of another size.
    if (int(w.x_size()) != d || int(w.y_size()) != d + 1) return false;
    for (int i = 0; i < d; ++i)
        for (int j = 0; j <= d; ++j)
            if (w(uint32_t(i), uint32_t(j)) != (i == j ? 1.0f : 0.0f)) return false;
    return true;
}

// The packed bytes of a matrix (packing takes a writable one).
std::string PackMatrix(Kado::Matrix<float> m)
{
    // The string is sized by the packer's own byte count before packing, because pack_memory_kado
    // writes straight into the string's storage.
    std::string bytes(static_cast<size_t>(Kado::size_memory_kado(m)), '\0');
    Kado::pack_memory_kado(m, &bytes[0]);
    return bytes;
}

// Returns a copy in storage order, so a snapshot taken before a call keeps its values when the
// call overwrites the matrix. The shape is lost, which is why tests that care about it check the
// sizes separately.
std::vector<float> Values(Kado::Matrix<float> const& w)
{
    return std::vector<float>(w.begin_ptr(), w.end_ptr());
}

// A wrapper over held frames, the frames through the shared transform and a
// listed alignment, with a seeded model of dim values and four classes.
struct Rig {
    // Builds a complete wrapper ready to accumulate. Pass preconditioner = false to get one whose
    // construction records an error. The same dim and seed give the same model recipe, which lets
    // a test build a second Rig as the fresh receiver of the first one's state.
    explicit Rig(int d, std::vector<std::pair<char const*, int>> const& settings = {},
                 bool preconditioner = true, uint32_t seed = 3)
        : dim(d),
          recipe(kado_tools::SeededExpModel(d, 4, 2, seed)),
          fixture(recipe),
          input(d),
          adapted(input, w),
          generator(recipe, seed + 1)
    {
        kado_test::ensure_master_logger();
        // One float for each of the d * (d + 1) transform entries, all 1. Tests that restore a
        // preconditioner of 2s rely on this value to tell the restored one from the initial one.
        if (preconditioner)
            fixture.put_preconditioner(std::vector<float>(size_t(d) * (d + 1), 1.0f));
        // The settings have to be in the parameter set before the wrapper is created below, since
        // it takes its configuration from the set passed to its constructor.
        for (auto const& s : settings)
            fixture.params.insert(s.first, s.second);
        // The wrapper is given both streams, the transformed one first and the raw one second, as
        // pointers to members of this Rig.
        wrap.reset(new Kado::FmllrWrap(fixture.params, &adapted, &input, &alignment));
        // After a failed construction the transform is left as it was default constructed, so a
        // test on the error path must not expect an identity in w.
        if (!wrap->get_error_info().is_error()) wrap->set_to_identity(w);
    }
    // One utterance: frames drawn from the model (class per frame, -1 a
    // silence frame of zeros), aligned as drawn; its first frame.
    int utterance(std::vector<int> const& classes)
    {
        // Utterances are appended to one growing stream, so the index to start from is the size
        // before anything is added. With 80 frames already held, the next utterance starts at 80.
        int const start = input.size();
        std::vector<float> x(static_cast<size_t>(dim));
        for (int c : classes) {
            // A silence frame draws nothing from the generator, but it still takes a place in the
            // stream, so frame i of the utterance stays matched to classes[i].
            if (c < 0) {
                input.add(std::vector<float>(size_t(dim), 0.0f), Kado::dataSilenceE);
                continue;
            }
            generator.next_of(c, x.data());
            input.add(x);
        }
        // The alignment covers this utterance only and replaces the previous one. Tests that need
        // a mismatch call set again after this, with the frames already in place.
        alignment.set(classes);
        return start;
    }
    // count speech frames of classes 0, 1, 2, 3 in turn.
    static std::vector<int> speech(int count)
    {
        // Taking classes in rotation gives every class nearly equal weight: speech(6) is 0, 1, 2,
        // 3, 0, 1.
        std::vector<int> classes;
        for (int i = 0; i < count; ++i)
            classes.push_back(i % 4);
        return classes;
    }
    // The inner call runs first, so frames and alignment are both in place when the wrapper starts
    // reading at the returned index.
    void accu(std::vector<int> const& classes) { wrap->accu(utterance(classes)); }

    // The members below are initialized in this order, not in the order of the constructor's list.
    // The fixture and the generator take the recipe, and the adapted stream takes input and w, so
    // those must stay declared ahead of them.
    int dim;
    kado_tools::ExpModelRecipe recipe;
    kado_test::FmllrFixture fixture;
    kado_test::HeldFrames input;
    // Shared state: the adapted stream is built on this matrix, and tests pass the same one to
    // update and put_state, so a change made there shows in the frames read afterwards.
    Kado::Matrix<float> w;
    kado_test::TransformedFrames adapted;
    kado_test::ListedAlignment alignment;
    kado_tools::FrameGenerator generator;
    // Declared last so that it is destroyed first, while the streams and the alignment it was
    // given pointers to still exist.
    std::unique_ptr<Kado::FmllrWrap> wrap;
};

// Follows one wrapper over the boundary between buffering and batch estimation. At dimension 40
// the minimum is 80 frames: exactly 80 are still buffered, and the 81st moves all of them into the
// statistics.
TEST(FmllrWrap, BuffersUntilAnUtteranceBringsEnoughFrames)
{
    Rig rig(40);
    ASSERT_FALSE(rig.wrap->get_error_info().is_error()) << rig.wrap->get_error_info().get_message();
    EXPECT_EQ(rig.wrap->get_min_frames(), 80);
    rig.accu(Rig::speech(80));
    // Buffered frames are not yet counted, so the frame count stays 0 although 80 frames have been
    // taken in.
    EXPECT_EQ(rig.wrap->get_frame_count(), 0);
    EXPECT_EQ(rig.wrap->get_label_buffer().size(), 80u);
    EXPECT_EQ(rig.wrap->get_feature_buffer().x_size(), 80u);
    EXPECT_EQ(rig.wrap->get_feature_buffer().y_size(), 40u);
    // The buffered rows are the input frames.
    EXPECT_EQ(std::vector<float>(rig.wrap->get_feature_buffer()[79],
                                 rig.wrap->get_feature_buffer()[79] + 40),
              rig.input.frame(79));

    // Buffering: update changes nothing.
    std::vector<float> const before = Values(rig.w);
    // betaM serves as a witness that the estimator ran: it must be the same after an update while
    // buffering, and larger after the first real update.
    float const beta = rig.wrap->get_batch_estimator()->betaM;
    // The return value reports whether the transform was changed, so it must agree with the
    // comparison of values that follows.
    EXPECT_FALSE(rig.wrap->update(rig.w));
    EXPECT_EQ(Values(rig.w), before);
    EXPECT_EQ(rig.wrap->get_batch_estimator()->betaM, beta);

    // One more speech frame: all 81 go to the batch statistics.
    rig.accu({2, -1});
    // 80 buffered frames plus one speech frame make 81; the silence frame is not counted.
    EXPECT_EQ(rig.wrap->get_frame_count(), 81);
    EXPECT_TRUE(rig.wrap->get_label_buffer().empty());
    EXPECT_TRUE(rig.wrap->get_feature_buffer().empty());
    EXPECT_FALSE(rig.wrap->is_stochastic());
    // The first update runs the estimator; a change switches to stochastic
    // estimation (threshold 0).
    bool const changed = rig.wrap->update(rig.w);
    EXPECT_GT(rig.wrap->get_batch_estimator()->betaM, beta);
    // The update has to use up the estimator's own sample buffer as well, leaving nothing pending
    // there.
    EXPECT_EQ(rig.wrap->get_batch_estimator()->bufferM.cur_buf_size, 0);
    EXPECT_EQ(rig.wrap->is_stochastic(), changed);
    // Needed beside the comparison above, which would also hold if nothing had changed and the
    // mode had stayed batch.
    EXPECT_TRUE(changed);
    EXPECT_FALSE(IsIdentity(rig.w, 40));
}

// Each case buffers or counts 4 frames, then runs three rounds of 30 frames with an update after
// each. The mode is checked at both ends, and in every mode the transform must have moved away
// from identity.
TEST(FmllrWrap, SwitchThresholdDecidesTheMode)
{
    struct Case {
        char const* name;
        int threshold;
        bool stochasticAtStart;
        bool stochasticAfterUpdate;
    } const cases[] = {
        {"-1: stochastic from the first utterance", -1, true, true},
        {"0: the first change switches", 0, false, true},
        {"100000: batch estimation throughout", 100000, false, false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(3, {{"stoch_switch_threshold", c.threshold}});
        EXPECT_EQ(rig.wrap->is_stochastic(), c.stochasticAtStart);
        // Four frames are below the minimum of 6 for dimension 3, so a wrapper that starts in
        // batch mode has to hold them back.
        rig.accu(Rig::speech(4));
        if (c.stochasticAtStart) {
            // Nothing is buffered; every speech frame is counted.
            EXPECT_TRUE(rig.wrap->get_label_buffer().empty());
            EXPECT_EQ(rig.wrap->get_frame_count(), 4);
        } else {
            EXPECT_EQ(rig.wrap->get_label_buffer().size(), 4u);
        }
        for (int u = 0; u < 3; ++u) {
            rig.accu(Rig::speech(30));
            rig.wrap->update(rig.w);
        }
        EXPECT_EQ(rig.wrap->is_stochastic(), c.stochasticAfterUpdate);
        EXPECT_FALSE(IsIdentity(rig.w, 3));
    }
}

// The state entries of a set: name -> value text.
std::map<std::string, std::string> Entries(Kado::ParamSet const& set)
{
    std::map<std::string, std::string> out;
    for (Kado::ParamIter it = set.begin(); it; ++it)
        out[it.get_name()] = it.get_value();
    return out;
}

// Walks one wrapper through its modes and checks what each saves. State 2 stands alone and means
// there is nothing to keep, state 1 comes with the label and feature buffers, and state 0 comes
// with the transform and the preconditioner.
TEST(FmllrWrap, GetStateByMode)
{
    Rig rig(3);
    Kado::ParamSet fresh;
    ASSERT_TRUE(rig.wrap->get_state(fresh, rig.w));
    auto entries = Entries(fresh);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries["state.int"], "2");

    rig.accu(Rig::speech(5));
    Kado::ParamSet buffering;
    rig.wrap->get_state(buffering, rig.w);
    entries = Entries(buffering);
    EXPECT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries["state.int"], "1");
    // The entries are pointers to the wrapper's live buffers, not copies, so a caller has to pack
    // them before the wrapper accumulates again or is destroyed.
    EXPECT_EQ(buffering.find_ptr("label_buffer.vector_int_ptr", "Kado::vector<int>*", nullptr),
              static_cast<void const*>(&rig.wrap->get_label_buffer()));
    EXPECT_EQ(
        buffering.find_ptr("feature_buffer.matrix_float_ptr", "Kado::Matrix<float>*", nullptr),
        static_cast<void const*>(&rig.wrap->get_feature_buffer()));

    // Batch mode without a change yet: nothing worth saving.
    rig.accu(Rig::speech(2));
    Kado::ParamSet batch;
    rig.wrap->get_state(batch, rig.w);
    EXPECT_EQ(Entries(batch), (std::map<std::string, std::string>{{"state.int", "2"}}));

    ASSERT_TRUE(rig.wrap->update(rig.w));
    ASSERT_TRUE(rig.wrap->is_stochastic());
    Kado::ParamSet stochastic;
    rig.wrap->get_state(stochastic, rig.w);
    EXPECT_EQ(Entries(stochastic).size(), 3u);
    // The default of -1 is not one of the states, so a missing entry cannot pass for state 0.
    EXPECT_EQ(stochastic.find_int("state.int", -1), 0);
    // The matrix entry points at the caller's transform, while the preconditioner entry points
    // into the stochastic estimator. The two therefore have different owners, and both must
    // outlive the saved set.
    EXPECT_EQ(stochastic.find_ptr("fmllr_matrix.matrix_float_ptr", "Kado::Matrix<float>*", nullptr),
              static_cast<void*>(&rig.w));
    EXPECT_EQ(
        stochastic.find_ptr("preconditioner.vector_float_ptr", "Kado::vector<float>*", nullptr),
        static_cast<void*>(&rig.wrap->get_stochastic_estimator()->pM));
}

// Each case offers a saved state to a wrapper that already has frames and a transform. A valid
// state replaces them; an invalid one must be turned down with both left exactly as they were,
// never half restored.
TEST(FmllrWrap, PutStateRestoresOrRefusesWhole)
{
    int const d = 3;
    int const E = d + 1;
    std::vector<float> saved(size_t(d) * E);
    // The twelve values run from 0.5 to 3.25 in steps of 0.25. All are exact in a float, so the
    // restored matrix can be compared for equality.
    for (size_t i = 0; i < saved.size(); ++i)
        saved[i] = 0.5f + 0.25f * float(i);
    Kado::Matrix<float> good{uint32_t(d), uint32_t(E)};
    std::copy(saved.begin(), saved.end(), good.begin_ptr());
    // Three columns instead of four: this matrix lacks the extra last column of a transform.
    Kado::Matrix<float> narrow{uint32_t(d), uint32_t(d)};
    // Buffered frames are raw features of width d, without the extra column, so two rows of 3 are
    // valid and the version of width 4 below is not.
    Kado::Matrix<float> rows2(2, uint32_t(d), 7.0f);
    Kado::Matrix<float> rows2Wide(2, uint32_t(d + 1), 7.0f);
    std::string const precond =
        BlobObjectBuilder::PackFloats(std::vector<float>(size_t(d) * E, 2.0f));
    // Five floats where d * (d + 1) = 12 are expected.
    std::string const shortPrecond = BlobObjectBuilder::PackFloats(std::vector<float>(5, 2.0f));
    // Values that are no finite numbers: the matrix is applied as it stands,
    // the preconditioner's diagonal is inverted, buffered frames go into
    // the statistics.
    Kado::Matrix<float> nanMatrix = good;
    // Row 1, column 3 is in the extra last column, so a check limited to the square part would
    // miss it.
    nanMatrix(1, d) = std::nanf("");
    Kado::Matrix<float> infMatrix = good;
    infMatrix(0, 0) = INFINITY;
    std::vector<float> zeroDiagonal(size_t(d) * E, 2.0f);
    // Index 2 * 4 + 3 = 11 is the last of the twelve entries, so the check has to run to the end
    // to find it.
    zeroDiagonal[size_t(2) * E + 3] = 0.0f;
    std::vector<float> nanPrecond(size_t(d) * E, 2.0f);
    nanPrecond[1] = std::nanf("");
    Kado::Matrix<float> rows2Inf = rows2;
    // The bad value is in the second row, so testing only the first buffered frame is not enough.
    rows2Inf(1, 1) = -INFINITY;

    // What put_state must do: unchanged_true returns true and touches nothing, identity resets the
    // transform and drops the buffers, the two restored outcomes take over the saved objects, and
    // refused returns false, logs an error and touches nothing.
    enum Outcome { unchanged_true, identity, restored_stochastic, restored_buffers, refused };
    struct Object {
        char const* name;
        char const* type;
        std::string blob;
    };
    struct Case {
        char const* name;
        char const* state;  // null: no "state" entry
        std::vector<Object> objects;
        Outcome outcome;
    } const cases[] = {
        {"no state", nullptr, {}, unchanged_true},
        {"state 2", "2", {}, identity},
        {"state 0",
         "0",
         {{"preconditioner", "vector_float", precond},
          {"fmllr_matrix", "matrix_float", PackMatrix(good)}},
         restored_stochastic},
        {"state 0, matrix of the wrong width",
         "0",
         {{"preconditioner", "vector_float", precond},
          {"fmllr_matrix", "matrix_float", PackMatrix(narrow)}},
         refused},
        {"state 0, preconditioner of the wrong size",
         "0",
         {{"preconditioner", "vector_float", shortPrecond},
          {"fmllr_matrix", "matrix_float", PackMatrix(good)}},
         refused},
        {"state 0, no matrix", "0", {{"preconditioner", "vector_float", precond}}, refused},
        {"state 0, no preconditioner",
         "0",
         {{"fmllr_matrix", "matrix_float", PackMatrix(good)}},
         refused},
        {"state 0, matrix holding no number",
         "0",
         {{"preconditioner", "vector_float", precond},
          {"fmllr_matrix", "matrix_float", PackMatrix(nanMatrix)}},
         refused},
        {"state 0, matrix holding an infinity",
         "0",
         {{"preconditioner", "vector_float", precond},
          {"fmllr_matrix", "matrix_float", PackMatrix(infMatrix)}},
         refused},
        {"state 0, preconditioner with a zero on the diagonal",
         "0",
         {{"preconditioner", "vector_float", BlobObjectBuilder::PackFloats(zeroDiagonal)},
          {"fmllr_matrix", "matrix_float", PackMatrix(good)}},
         refused},
        {"state 0, preconditioner holding no number",
         "0",
         {{"preconditioner", "vector_float", BlobObjectBuilder::PackFloats(nanPrecond)},
          {"fmllr_matrix", "matrix_float", PackMatrix(good)}},
         refused},
        {"state 1",
         "1",
         {{"label_buffer", "vector_int", BlobObjectBuilder::PackInts({1, 3})},
          {"feature_buffer", "matrix_float", PackMatrix(rows2)}},
         restored_buffers},
        {"state 1, a buffered frame holding an infinity",
         "1",
         {{"label_buffer", "vector_int", BlobObjectBuilder::PackInts({1, 3})},
          {"feature_buffer", "matrix_float", PackMatrix(rows2Inf)}},
         refused},
        {"state 1, feature buffer of the wrong width",
         "1",
         {{"label_buffer", "vector_int", BlobObjectBuilder::PackInts({1, 3})},
          {"feature_buffer", "matrix_float", PackMatrix(rows2Wide)}},
         refused},
        {"state 1, more labels than rows",
         "1",
         {{"label_buffer", "vector_int", BlobObjectBuilder::PackInts({1, 3, 0})},
          {"feature_buffer", "matrix_float", PackMatrix(rows2)}},
         refused},
        {"state 1, a truncated label buffer",
         "1",
         {{"label_buffer", "vector_int", BlobObjectBuilder::PackInts({1, 3}).substr(0, 9)},
          {"feature_buffer", "matrix_float", PackMatrix(rows2)}},
         refused},
        {"state 1, no feature buffer",
         "1",
         {{"label_buffer", "vector_int", BlobObjectBuilder::PackInts({1, 3})}},
         refused},
        {"state 7", "7", {}, refused},
        {"state not a number", "two", {}, refused},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // A new Rig for each case, so that a state restored by one case cannot influence the next.
        Rig rig(d);
        // Something to lose: a buffered utterance and a transform of its own.
        rig.accu(Rig::speech(3));
        // The values 0 to 11 differ both from the identity and from the saved matrix, so the three
        // possible results cannot be confused.
        for (size_t i = 0; i < saved.size(); ++i)
            rig.w.begin_ptr()[i] = float(i);
        std::vector<float> const before = Values(rig.w);
        // The state entries are added to a copy of the normal settings. The key here is "state",
        // whereas get_state writes "state.int".
        Kado::ParamSet in(rig.fixture.params);
        if (c.state) in.insert("state", c.state);
        for (Object const& o : c.objects) {
            // The parameter holds only an id; the bytes are stored in the builder under that id
            // and type, and the wrapper has to look them up there.
            std::string const id = std::string("saved_") + o.name;
            in.insert(o.name, id);
            rig.fixture.builder.put_bytes(id, o.type, o.blob);
        }
        // Created after the setup, so any captured error comes from put_state.
        kado_test::LogCapture capture("ERROR");
        // Taken just before the call and compared after the checks: every object handle opened
        // during a restore must be closed again, also when the state is refused halfway.
        int const handles = rig.fixture.builder.live_handles();
        bool ok = false;
        // ok starts as false, so an exception in a case that should succeed fails the next check
        // as well.
        EXPECT_NO_THROW(ok = rig.wrap->put_state(in, rig.w));
        EXPECT_EQ(ok, c.outcome != refused);
        switch (c.outcome) {
            case unchanged_true:
            case refused:
                EXPECT_EQ(Values(rig.w), before);
                // Three labels are the Rig's own buffered utterance. Finding 2 here would mean
                // that saved buffers were taken over before the whole state had been checked.
                EXPECT_EQ(rig.wrap->get_label_buffer().size(), 3u);
                EXPECT_FALSE(rig.wrap->is_stochastic());
                if (c.outcome == refused) {
                    EXPECT_FALSE(capture.text().empty());
                }
                break;
            case identity:
                EXPECT_TRUE(IsIdentity(rig.w, d));
                EXPECT_TRUE(rig.wrap->get_label_buffer().empty());
                break;
            case restored_stochastic:
                EXPECT_EQ(Values(rig.w), saved);
                EXPECT_TRUE(rig.wrap->is_stochastic());
                // The saved preconditioner is filled with 2 and the Rig's initial one with 1, so
                // this value shows which one is in use.
                EXPECT_EQ(rig.wrap->get_stochastic_estimator()->pM[0], 2.0f);
                break;
            case restored_buffers:
                // State 1 carries no transform, so restoring it also discards the one that was
                // there and starts again from identity.
                EXPECT_TRUE(IsIdentity(rig.w, d));
                EXPECT_EQ(rig.wrap->get_label_buffer().size(), 2u);
                EXPECT_EQ(rig.wrap->get_label_buffer()[1], 3);
                EXPECT_EQ(rig.wrap->get_feature_buffer().x_size(), 2u);
                EXPECT_EQ(rig.wrap->get_feature_buffer()(1, 2), 7.0f);
                break;
        }
        EXPECT_EQ(rig.fixture.builder.live_handles(), handles);
    }
}

// A saved state goes through the engine-state objects and back: the same
// transform and preconditioner, or the same buffers.
TEST(FmllrWrap, SavedStateComesBackInAFreshWrapper)
{
    for (bool stochastic : {false, true}) {
        SCOPED_TRACE(stochastic ? "stochastic" : "buffering");
        Rig rig(3);
        rig.accu(Rig::speech(5));
        if (stochastic) {
            // The second batch of 5 brings the total to 10, above the minimum of 6, so the update
            // can change the transform and switch the mode. The 30 frames after it are then
            // accumulated in stochastic mode.
            rig.accu(Rig::speech(5));
            ASSERT_TRUE(rig.wrap->update(rig.w));
            rig.accu(Rig::speech(30));
            rig.wrap->update(rig.w);
        }
        Kado::ParamSet state;
        rig.wrap->get_state(state, rig.w);
        // What the engine state keeps: each pointer entry as an object.
        Rig fresh(3);
        Kado::ParamSet in(fresh.fixture.params);
        // The number goes back in under the key "state", the name put_state reads.
        in.insert("state", state.find_int("state.int", -1));
        struct Saved {
            char const* key;
            char const* name;
            char const* type;
        } const saved[] = {
            {"preconditioner.vector_float_ptr", "preconditioner", "vector_float"},
            {"fmllr_matrix.matrix_float_ptr", "fmllr_matrix", "matrix_float"},
            {"label_buffer.vector_int_ptr", "label_buffer", "vector_int"},
            {"feature_buffer.matrix_float_ptr", "feature_buffer", "matrix_float"},
        };
        for (Saved const& s : saved) {
            // The part after the last dot names the pointer type and decides the cast:
            // "label_buffer.vector_int_ptr" gives "vector_int_ptr".
            std::string const type = std::string(s.key).substr(std::string(s.key).rfind('.') + 1);
            void* p = nullptr;
            if (type == "vector_float_ptr")
                p = state.find_ptr(s.key, "Kado::vector<float>*", nullptr);
            else if (type == "vector_int_ptr")
                p = state.find_ptr(s.key, "Kado::vector<int>*", nullptr);
            else
                p = state.find_ptr(s.key, "Kado::Matrix<float>*", nullptr);
            // Each mode saves only two of the four objects. The others come back null and are left
            // out, so the fresh wrapper sees just what was saved.
            if (!p) continue;
            std::string blob;
            if (type == "vector_float_ptr")
                blob = BlobObjectBuilder::Pack(*static_cast<KadoLx::vector<float>*>(p));
            else if (type == "vector_int_ptr")
                blob = BlobObjectBuilder::Pack(*static_cast<KadoLx::vector<int>*>(p));
            else
                blob = PackMatrix(*static_cast<Kado::Matrix<float>*>(p));
            in.insert(s.name, std::string("restored_") + s.name);
            fresh.fixture.builder.put_bytes(std::string("restored_") + s.name, s.type, blob);
        }
        ASSERT_TRUE(fresh.wrap->put_state(in, fresh.w));
        EXPECT_EQ(fresh.wrap->is_stochastic(), stochastic);
        if (stochastic) {
            // The values pass through packed bytes without arithmetic, so exact equality is the
            // right test.
            EXPECT_EQ(Values(fresh.w), Values(rig.w));
            auto const& p1 = rig.wrap->get_stochastic_estimator()->pM;
            auto const& p2 = fresh.wrap->get_stochastic_estimator()->pM;
            EXPECT_EQ(std::vector<float>(p1.begin(), p1.end()),
                      std::vector<float>(p2.begin(), p2.end()));
        } else {
            EXPECT_TRUE(IsIdentity(fresh.w, 3));
            EXPECT_EQ(Values(fresh.wrap->get_feature_buffer()),
                      Values(rig.wrap->get_feature_buffer()));
            auto const& l1 = rig.wrap->get_label_buffer();
            auto const& l2 = fresh.wrap->get_label_buffer();
            EXPECT_EQ(std::vector<int>(l1.begin(), l1.end()),
                      std::vector<int>(l2.begin(), l2.end()));
        }
    }
}

// A frame that holds an infinity or no number turns the stochastic
// estimate into no numbers: the transform stays as it was (every later
// estimate is composed with it), the update reports no change, and the next
// block of sound frames adapts it again.
TEST(FmllrWrap, AnEstimateThatIsNoNumberIsNotApplied)
{
    struct Case {
        char const* name;
        float value;
    } const cases[] = {
        {"infinite", INFINITY},
        {"no number", std::nanf("")},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // With -1 the wrapper is stochastic from the start, so the bad frame goes straight to that
        // estimator instead of being buffered first.
        Rig rig(3, {{"stoch_switch_threshold", -1}});
        std::vector<int> const classes = Rig::speech(25);
        int const start = rig.input.size();
        std::vector<float> x(3);
        for (size_t i = 0; i < classes.size(); ++i) {
            rig.generator.next_of(classes[i], x.data());
            // A single component of one frame among 25 is enough, since an infinity or a NaN added
            // into a sum cannot be brought back to a finite value by the frames that follow.
            if (i == 10) x[1] = c.value;
            rig.input.add(x);
        }
        rig.alignment.set(classes);
        rig.wrap->accu(start);
        // Accumulating the bad frame is not an error for the wrapper. It is the update that has to
        // notice the result.
        ASSERT_FALSE(rig.wrap->get_error_info().is_error())
            << rig.wrap->get_error_info().get_message();
        kado_test::LogCapture capture("WARNING");
        EXPECT_FALSE(rig.wrap->update(rig.w));
        EXPECT_TRUE(IsIdentity(rig.w, 3)) << ::testing::PrintToString(Values(rig.w));
        EXPECT_TRUE(capture.contains("not a finite number")) << capture.text();

        // This can succeed only if the spoiled statistics were dropped with the rejected estimate;
        // if they were carried over, this estimate would not be finite either.
        rig.accu(Rig::speech(25));
        EXPECT_TRUE(rig.wrap->update(rig.w));
        std::vector<float> const after = Values(rig.w);
        EXPECT_TRUE(std::all_of(after.begin(), after.end(), [](float v) {
            return std::isfinite(v);
        })) << ::testing::PrintToString(after);
        EXPECT_FALSE(IsIdentity(rig.w, 3));
    }
}

TEST(FmllrWrap, SkipsFramesThatAreNotSpeech)
{
    Rig rig(3, {{"stoch_switch_threshold", 100000}});
    // Silence stands at the start, in the middle and at the end. The speech frames are at indices
    // 1, 2, 5 and 6.
    std::vector<int> const classes = {-1, 0, 1, -1, -1, 2, 3, -1};
    EXPECT_EQ(rig.utterance(classes), 0);
    EXPECT_EQ(rig.wrap->num_speech_frames(), 4);
    rig.wrap->accu(0);
    EXPECT_FALSE(rig.wrap->get_error_info().is_error());
    EXPECT_EQ(rig.wrap->get_label_buffer().size(), 4u);
    // Rows are packed without gaps: row 0 holds frame 1 and row 1 holds frame 2.
    EXPECT_EQ(std::vector<float>(rig.wrap->get_feature_buffer()[1],
                                 rig.wrap->get_feature_buffer()[1] + 3),
              rig.input.frame(2));
    // Into the batch statistics: only the speech frames count.
    rig.accu({-1, 0, 1, -1, 2, 3, -1});
    // Four buffered and four new speech frames make 8, above the minimum of 6, so both utterances
    // now count. The next one adds 2 more.
    EXPECT_EQ(rig.wrap->get_frame_count(), 8);
    rig.accu({0, -1, 1});
    EXPECT_EQ(rig.wrap->get_frame_count(), 10);
}

// Each case makes streams and alignment disagree in one way. The wrapper must record an error and
// must not count more than the six frames held.
TEST(FmllrWrap, StreamsThatDisagreeStopTheAccumulation)
{
    struct Case {
        char const* name;
        // Frames held beyond the alignment's, the width of the stream, a
        // speech frame aligned as silence and a silence frame aligned as
        // speech.
        int missing;
        int width;
        bool speechAsSilence;
        bool silenceAsSpeech;
    } const cases[] = {
        {"streams end before the alignment", 2, 3, false, false},
        {"a stream of another width", 0, 5, false, false},
        {"speech aligned as silence", 0, 3, true, false},
        {"silence aligned as speech", 0, 3, false, true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // Stochastic from the start, so frames go directly to the statistics and the frame count
        // shows how many were accepted.
        Rig rig(3, {{"stoch_switch_threshold", -1}});
        std::vector<int> classes = Rig::speech(6);
        // The frame has to be added as silence first. Its label is turned into class 2 only after
        // the utterance is in the stream, which creates the mismatch.
        if (c.silenceAsSpeech) classes[2] = -1;
        int const start = rig.utterance(classes);
        // Two labels are added without frames behind them, so the alignment is longer than the
        // streams.
        if (c.missing) classes.insert(classes.end(), size_t(c.missing), 0);
        if (c.speechAsSilence) classes[2] = -1;
        if (c.silenceAsSpeech) classes[2] = 2;
        rig.alignment.set(classes);
        rig.input.set_dim(c.width);
        kado_test::LogCapture capture("ERROR");
        rig.wrap->accu(start);
        EXPECT_TRUE(rig.wrap->get_error_info().is_error());
        EXPECT_LE(rig.wrap->get_frame_count(), 6);
        if (c.silenceAsSpeech) {
            EXPECT_NE(rig.wrap->get_error_info().get_message().find(
                          "FmllrWrap::accu: a non-speech frame is not aligned as silence."),
                      std::string::npos)
                << rig.wrap->get_error_info().get_message();
        }
        if (c.width != 3) {
            // A wrong width must be found before the first read, because a frame of 5 values would
            // not fit where 3 are expected.
            EXPECT_EQ(rig.input.reads(), 0);
        }
    }
}

// A buffered utterance that the streams stop part way keeps one buffered
// row per label: the rows made room for beyond the frames read would be
// saved with fewer labels, and that state is refused when restored.
TEST(FmllrWrap, AStoppedBufferedUtteranceLeavesAStateThatRestores)
{
    Rig rig(3);
    // One frame is already buffered, so the stopped utterance has to extend existing rows and keep
    // them.
    rig.accu(Rig::speech(1));
    std::vector<int> classes = Rig::speech(2);
    int const start = rig.utterance(classes);
    // The alignment counts a speech frame more than the streams hold; the
    // frames stay below the batch estimate's minimum of 6.
    classes.push_back(0);
    rig.alignment.set(classes);
    {
        kado_test::LogCapture capture("ERROR");
        rig.wrap->accu(start);
    }
    EXPECT_TRUE(rig.wrap->get_error_info().is_error());
    // One earlier frame plus the two that could be read make 3, although the alignment announced 1
    // + 3 = 4.
    ASSERT_EQ(rig.wrap->get_label_buffer().size(), 3u);
    EXPECT_EQ(rig.wrap->get_feature_buffer().x_size(), 3u);

    Kado::ParamSet state;
    rig.wrap->get_state(state, rig.w);
    ASSERT_EQ(state.find_int("state.int", -1), 1);
    Rig fresh(3);
    Kado::ParamSet in(fresh.fixture.params);
    // Saving and restoring is the real check here: put_state refuses a state whose label count and
    // row count differ.
    in.insert("state", 1);
    in.insert("label_buffer", "saved_labels");
    in.insert("feature_buffer", "saved_features");
    fresh.fixture.builder.put_bytes(
        "saved_labels", "vector_int",
        BlobObjectBuilder::Pack(*static_cast<KadoLx::vector<int>*>(
            state.find_ptr("label_buffer.vector_int_ptr", "Kado::vector<int>*", nullptr))));
    fresh.fixture.builder.put_bytes(
        "saved_features", "matrix_float",
        PackMatrix(*static_cast<Kado::Matrix<float>*>(
            state.find_ptr("feature_buffer.matrix_float_ptr", "Kado::Matrix<float>*", nullptr))));
    EXPECT_TRUE(fresh.wrap->put_state(in, fresh.w));
    EXPECT_EQ(Values(fresh.wrap->get_feature_buffer()), Values(rig.wrap->get_feature_buffer()));
}

TEST(FmllrWrap, MissingObjectsLeaveAnErrorRecordNotAnException)
{
    {
        kado_test::LogCapture capture("ERROR");
        std::unique_ptr<Rig> rig;
        EXPECT_NO_THROW(rig.reset(new Rig(3, {}, false)));
        Kado::ErrorInfo const& error = rig->wrap->get_error_info();
        EXPECT_TRUE(error.is_error());
        EXPECT_NE(error.get_message().find("StochFmllr: Could not initialize preconditioner."),
                  std::string::npos)
            << error.get_message();
        // An unusable wrapper changes nothing.
        rig->accu(Rig::speech(10));
        EXPECT_FALSE(rig->wrap->update(rig->w));
    }
    {
        kado_test::LogCapture capture("ERROR");
        Kado::ParamSet params;
        kado_test::HeldFrames input(3);
        kado_test::ListedAlignment alignment;
        // The parameter set is empty, so the model cannot be loaded and construction stops with
        // code 3. The raw stream is passed for both stream arguments.
        Kado::FmllrWrap wrap(params, &input, &input, &alignment);
        EXPECT_EQ(wrap.get_error_info().get_code(), 3);
        EXPECT_NE(wrap.get_error_info().get_message().find("FmllrWrap:: expmodel init failed."),
                  std::string::npos);
    }
}

// Mean log-likelihood of frames under their classes.
double MeanLogLikelihood(Kado::ExpModel& model, std::vector<std::vector<float>> const& frames,
                         std::vector<int> const& classes)
{
    double sum = 0.0;
    for (size_t i = 0; i < frames.size(); ++i) {
        float* post = nullptr;
        int n = 0;
        // Only the returned value is used; the posteriors and their count are outputs the call
        // requires.
        sum += model.calc_posteriors(frames[i].data(), classes[i], post, n);
    }
    return sum / double(frames.size());
}

// A speaker whose features are scaled and shifted: over a call the
// transform brings the adapted frames back towards the model.
TEST(FmllrWrap, AdaptationRaisesTheLikelihoodOfADistortedStream)
{
    int const d = 4;
    // 100000 keeps batch estimation throughout and 0 switches to stochastic estimation at the
    // first change, so both estimators have to pass the same test.
    for (int threshold : {100000, 0}) {
        SCOPED_TRACE(threshold);
        Rig rig(d, {{"stoch_switch_threshold", threshold}}, true, 11);
        kado_tools::AffineDistortion distortion = kado_tools::SeededDistortion(d, 0.3, 1.5, 5);
        // Set before any frame is drawn, so the held-out utterance and the adaptation utterances
        // share one distortion. The seeds are fixed, which makes the run repeatable.
        rig.generator.set_distortion(distortion);
        auto adaptedFrames = [&](int start, int count, std::vector<std::vector<float>>& frames) {
            frames.clear();
            // Moves the stream back to the utterance's first frame. The same input is read again
            // after every update, so differences between the readings come from the transform
            // alone.
            rig.adapted.set_frame_index(start);
            std::vector<float> y(static_cast<size_t>(d));
            for (int i = 0; i < count; ++i) {
                rig.adapted.read_frame(y.data(), true, nullptr);
                frames.push_back(y);
            }
        };
        // A held-out utterance measured before and after.
        std::vector<int> const test = Rig::speech(200);
        // Added to the stream but never accumulated, so the gain is measured on frames the
        // estimator has not used.
        int const testStart = rig.utterance(test);
        std::vector<std::vector<float>> frames;
        adaptedFrames(testStart, 200, frames);
        // The transform is still the identity here, which makes this the baseline for the
        // distorted frames.
        double const unadapted = MeanLogLikelihood(rig.fixture.model, frames, test);
        std::vector<double> perUtterance;
        for (int u = 0; u < 8; ++u) {
            std::vector<int> const classes = Rig::speech(60);
            rig.accu(classes);
            rig.wrap->update(rig.w);
            adaptedFrames(testStart, 200, frames);
            perUtterance.push_back(MeanLogLikelihood(rig.fixture.model, frames, test));
        }
        double const adapted = perUtterance.back();
        // The gain must exceed 1.0 per frame on average after 8 * 60 = 480 adaptation frames, so a
        // tiny rise does not pass.
        EXPECT_GT(adapted, unadapted + 1.0) << unadapted << " -> " << adapted;
    }
}

}  // namespace
