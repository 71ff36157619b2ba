/*
 * Tests a front end module that reads frames from another source, scores them against a Gaussian
 * model and adds a correction built from the likely Gaussians and from neighbouring frames. A
 * model is packed into an object builder and its settings into a parameter set; the module is then
 * constructed, opened for a segment and read to its end. Expected values come from hand-worked
 * formulas or from a separate reference computation over the same frames. Silence frames keep
 * their place in the output and carry no values. Failures are checked by the step that reports
 * them (construction, opening or reading) and by their message text.
 */
#include "fe_fmmi_impl_kado.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "blob_object_builder.h"
#include "fmmi_model.h"
#include "kado_log_capture.h"
#include "labeler_package.h"
#include "scripted_frame_source.h"
#include "test_util.h"

namespace {

using kado_test::FmmiFrame;
using kado_test::FmmiModel;
using kado_test::ScriptedFrame;
using kado_test::ScriptedFrameSource;
using Fmmi = Kado::FMMIZ<float>;

// --- the fast posteriors ------------------------------------------------------

TEST(FmmiFastPosteriors, ZStopsAtTheFirstRepeatAndTheListAtTheThreshold)
{
    // The ids and scores are parallel, with the best entry first. The expected leaves and
    // posteriors hold just the entries that survive, so their length is also the expected return
    // value.
    struct Case {
        char const* name;
        std::vector<short> ids;
        std::vector<float> scores;
        float threshold;
        std::vector<int32_t> leaves;
        std::vector<float> posteriors;
    };
    // Weights of the scores -1, -2 and -5 relative to a best score of 0. An expected posterior is
    // such a weight over the sum of the weights that count, with 1 for the best.
    float const e1 = std::exp(-1.0f), e2 = std::exp(-2.0f), e5 = std::exp(-5.0f);
    // Two limits act separately: one decides which entries enter the sum, the other which are
    // returned. In the threshold case all four entries enter it: 1 + 0.368 + 0.007 + 0.368 =
    // 1.743. The posteriors are 0.574, 0.211, 0.004 and 0.211; the third is not above 0.1, so the
    // list ends there and the fourth is lost although it is large enough. In the repeat case the
    // second 2 ends the sum itself. A threshold of -1 can stop nothing, which leaves the end marks
    // and the leaf range as the only limits.
    std::vector<Case> const cases = {
        {"an empty frame: leaf 0 everywhere",
         {0, 0, 0, 0},
         {-400, -400, -400, -400},
         0.1f,
         {0},
         {1.0f}},
        {"a repeat after 3 entries",
         {3, 1, 2, 2},
         {0, -1, -2, -2},
         0.0f,
         {3, 1, 2},
         {1 / (1 + e1 + e2), e1 / (1 + e1 + e2), e2 / (1 + e1 + e2)}},
        {"the threshold stops at the first p <= 0.1",
         {3, 1, 2, 5},
         {0, -1, -5, -1},
         0.1f,
         {3, 1},
         {1 / (1 + e1 + e5 + e1), e1 / (1 + e1 + e5 + e1)}},
        {"the best is kept below the threshold", {4, 6}, {0, 0}, 0.9f, {4}, {0.5f}},
        {"end marks end the list", {2, -1, -1}, {0, -400, -400}, -1.0f, {2}, {1.0f}},
        {"a leaf beyond the model ends the list", {2, 9, 1}, {0, 0, 0}, -1.0f, {2}, {1.0f}},
        {"a first leaf beyond the model gives nothing", {8}, {0}, 0.1f, {}, {}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int32_t> leaves(c.ids.size(), -7);
        std::vector<float> posts(c.ids.size(), -7);
        // The 8 bounds the leaf ids, so 0 to 7 are valid and the ids 8 and 9 in the table are not.
        // Scores of -400 must still give posterior 1, although exp(-400) is zero as a float; only
        // the distance to the best score may matter.
        int const kept = Kado::FmmiFastPosteriorsG(c.ids.data(), c.scores.data(), int(c.ids.size()),
                                                   c.threshold, 8, leaves.data(), posts.data());
        // Fatal on a mismatch, because the loop below indexes the expected vectors up to kept.
        ASSERT_EQ(kept, int(c.leaves.size()));
        for (int k = 0; k < kept; ++k) {
            EXPECT_EQ(leaves[size_t(k)], c.leaves[size_t(k)]);
            EXPECT_NEAR(posts[size_t(k)], c.posteriors[size_t(k)], 1e-6);
        }
    }
}

// --- a module over a scripted source ------------------------------------------

struct Rig {
    // Members are destroyed in reverse order, so the module goes before the source whose raw
    // pointer it was given, and the parameters and the builder go last. Keep the module declared
    // last.
    kado_test::BlobObjectBuilder builder;
    Kado::ParamSet params;
    std::unique_ptr<ScriptedFrameSource> source;
    std::unique_ptr<Fmmi> module;

    Rig() { builder.attach(params); }
    void put(FmmiModel const& m, bool quantized)
    {
        // Whatever a test wants to replace, an object or a setting, has to be written after this
        // call and before make().
        kado_test::PutFmmiModel(builder, params, m, quantized);
    }
    // Frames for the source: values, and silence frames marked dataSilenceE.
    void frames(int dim, std::vector<FmmiFrame> const& in)
    {
        // Silence frames carry 99 in each value, far from the speech values used here, so that a
        // silence frame leaking into a neighbour's context would show up in the results.
        std::vector<ScriptedFrame> script;
        for (FmmiFrame const& f : in) {
            ScriptedFrame s;
            s.values = f.silence ? std::vector<float>(size_t(dim), 99.0f) : f.x;
            s.status = f.silence ? Kado::dataSilenceE : Kado::dataOkE;
            script.push_back(s);
        }
        // Replaces the source, so it must run before make(): a module made earlier would keep a
        // pointer to the destroyed one. After the last scripted frame the source answers
        // statusEofE.
        source.reset(new ScriptedFrameSource(dim, script, Kado::statusEofE));
    }
    // Passes the source as a plain pointer; the Rig keeps ownership. Construction errors do not
    // throw here but are read through get_error_info().
    void make() { module.reset(new Fmmi(params, nullptr, source.get())); }
};

// Reads the segment: the frames, and how often a non-blocking read gave 0.
struct Output {
    // Silence frames are stored too, with an empty x, so an index here is the index of the input
    // frame.
    std::vector<FmmiFrame> frames;
    int waits = 0;
    // The code that ended the reading, normally statusEofE. It stays 0 if the loop runs out of
    // turns.
    int rc = 0;
};

// Returns a value, so it can use only the EXPECT macros; gtest's ASSERT macros need a void
// function.
Output ReadAll(Fmmi& module, bool blocking)
{
    Output out;
    int const D = module.get_dim();
    // The bound keeps a module that answers statusWaitE forever from hanging the test.
    for (int guard = 0; guard < 100000; ++guard) {
        // Filled afresh for each read with a value no result comes near, which is how the silence
        // check below can tell that the buffer was left alone.
        std::vector<float> y(size_t(D), -12345.0f);
        Kado::DataStatus status;
        int const rc = module.read_frame(y.data(), blocking, &status);
        if (rc == Kado::statusWaitE) {
            ++out.waits;
            continue;
        }
        if (rc != Kado::statusOkE) {
            out.rc = rc;
            break;
        }
        FmmiFrame f;
        f.silence = status == Kado::dataSilenceE;
        // The status must be one of the two codes: if it were neither, both sides would be false
        // and the check would fail.
        EXPECT_NE(f.silence, status == Kado::dataOkE);
        if (f.silence) {
            // Nothing written into a silence frame.
            EXPECT_EQ(y, std::vector<float>(size_t(D), -12345.0f));
        } else {
            f.x = y;
        }
        out.frames.push_back(f);
        // The index counts delivered frames, silence included, and waits do not advance it. After
        // the first frame it is 1.
        EXPECT_EQ(module.get_frame_index(), int(out.frames.size()));
    }
    return out;
}

// --- shapes and failures -----------------------------------------------------

// A model of G 2, D 2 (octx 0, ictx 0) whose objects the cases spoil.
FmmiModel SmallModel()
{
    // The 12 transform values are, for each of the 2 Gaussians, 2 rows of 3: an identity and a
    // zero last column. The transform therefore passes x - mu through unchanged. As its entries
    // are only 0 and 1, the atoms 0 and 1 represent them exactly and the byte codes lose nothing.
    FmmiModel m;
    m.G = 2, m.D = 2;
    m.means = {0, 0, 10, 10};
    m.ivars = {1, 1, 1, 1};
    m.det = {0, 0};
    m.transf = {1, 0, 0, 0, 1, 0, 1, 0, 0, 0, 1, 0};
    m.atoms = {0, 1};
    m.code_from_atoms();
    m.lvl2 = {1, 1};
    return m;
}

TEST(Fmmi, HostileObjectSetsAreRefusedWithTheirMessages)
{
    kado_test::LogCapture quiet("FATAL");
    using kado_test::BlobObjectBuilder;
    using kado_test::PackFmmiMatrix;
    struct Case {
        char const* name;
        bool quantized;
        // Replaces object id (a key's "fmmi." id) by bytes of a type.
        char const* object;
        char const* type;
        std::string bytes;
        // True if the constructor must already report the error, false if the object can be read
        // and only opening a segment finds that it does not fit the model.
        bool at_construction;
        std::string message;  // the error message begins with it
    };
    // A full code object is 8 leading bytes and one code for each of the 2 * 2 * 3 transform
    // values, 20 bytes in all; this one is a byte short.
    std::vector<unsigned char> shortCodes(8 + 2 * 2 * 3 - 1, 0);
    // The right length, 8 + 12 bytes, but the sixth code is 2. With codes counted from 0 that
    // needs 3 atoms and the model has 2, so the error names the atoms and not the codes.
    std::vector<unsigned char> bigCode(8, 0);
    for (int i = 0; i < 12; ++i)
        bigCode.push_back(i == 5 ? 2 : 1);
    // The first three entries cannot be unpacked and fail construction. In the size case a 2 x 2
    // matrix takes 8 + 4 * 4 = 24 bytes and the 4 appended characters make 28. In the later
    // entries the bytes can be read but the counts disagree, which shows up only at opening.
    // Objects stored as vector_int with nothing in them are reported like empty ones, with a size
    // of 0.
    std::vector<Case> const cases = {
        {"am_det of another type", false, "am_det", "matrix_float", PackFmmiMatrix(1, 2, {0, 0}),
         true, "Error initializing AM determinant"},
        {"unpacked bytes differ from the size", false, "am_rv", "matrix_float",
         PackFmmiMatrix(2, 2, {0, 0, 10, 10}) + "xyzw", true,
         "Error: Mistmatch in number of unpacked bytes (24) and object byte size (28)."},
        {"a count past the object", false, "lvl1_transf", "matrix_float",
         BlobObjectBuilder::PackFloats({1, 2}).substr(0, 8), true,
         "Error: Mistmatch in number of unpacked bytes (-1) and object byte size (8)."},
        {"empty means", false, "am_rv", "matrix_float", PackFmmiMatrix(0, 0, {}), false,
         "Error: matrix from file/pkg is empty: means: (x_size,y_size)=(0,0)."},
        {"no means", false, "am_rv", "vector_int", PackFmmiMatrix(0, 0, {}), false,
         "Error: matrix from file/pkg is empty: means: (x_size,y_size)=(0,0)."},
        {"empty inverse variances", false, "am_cv", "matrix_float", PackFmmiMatrix(0, 0, {}), false,
         "Error: matrix from file/pkg is empty: inverse variances: (x_size,y_size)=(0,0)."},
        {"means of another dimension", false, "am_rv", "matrix_float",
         PackFmmiMatrix(2, 3, {0, 0, 0, 10, 10, 10}), false,
         "FMMI: model object am_rv holds 3 columns, the model needs 2."},
        {"inverse variances of other rows", false, "am_cv", "matrix_float",
         PackFmmiMatrix(3, 2, {1, 1, 1, 1, 1, 1}), false,
         "FMMI: model object am_cv holds 3 rows, the model needs 2."},
        {"inverse variances of other columns", false, "am_cv", "matrix_float",
         PackFmmiMatrix(2, 1, {1, 1}), false,
         "FMMI: model object am_cv holds 1 columns, the model needs 2."},
        {"constants of one Gaussian", false, "am_det", "vector_float",
         BlobObjectBuilder::PackFloats({0}), false,
         "FMMI: model object am_det holds 1 values, the model needs 2."},
        {"float transforms too short", false, "lvl1_transf", "matrix_float",
         BlobObjectBuilder::PackFloats(std::vector<float>(11, 0.0f)), false,
         "FMMI: model object lvl1_transf holds 11 values, the model needs 12."},
        {"no float transforms", false, "lvl1_transf", "vector_int", "", false,
         "FMMI: model object lvl1_transf holds 0 values, the model needs 12."},
        {"byte codes too short", true, "lvl1_transf", "matrix_float",
         BlobObjectBuilder::PackBytes(shortCodes), false,
         "FMMI: model object lvl1_transf holds 19 bytes, the model needs 20."},
        {"a code beyond the atoms", true, "lvl1_transf", "matrix_float",
         BlobObjectBuilder::PackBytes(bigCode), false,
         "FMMI: model object lvl1_atoms holds 2 values, the model needs 3."},
        {"no atoms", true, "lvl1_atoms", "vector_int", "", false,
         "FMMI: model object lvl1_atoms holds 0 values, the model needs 2."},
        {"level-2 weights of other rows", false, "lvl2_context", "matrix_float",
         PackFmmiMatrix(2, 2, {1, 1, 1, 1}), false,
         "FMMI: model object lvl2_context holds 2 rows, the model needs 1."},
        {"level-2 weights of other columns", false, "lvl2_context", "matrix_float",
         PackFmmiMatrix(1, 3, {1, 1, 1}), false,
         "FMMI: model object lvl2_context holds 3 columns, the model needs 2."},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.put(SmallModel(), c.quantized);
        // Overwrites one object of the complete model, so it has to follow put(). The rest of the
        // model stays valid and the error can come only from this object.
        rig.builder.put_bytes(std::string("fmmi.") + c.object, c.type, c.bytes);
        rig.frames(2, {{{1, 1}, false}});
        rig.make();
        // A reference, not a copy: the message checked below may be set only by the open_segment()
        // call that follows.
        Kado::ErrorInfo const& error = rig.module->get_error_info();
        if (c.at_construction) {
            ASSERT_TRUE(error.is_error());
        } else {
            ASSERT_FALSE(error.is_error()) << error.get_message();
            EXPECT_FALSE(rig.module->open_segment(Kado::ParamSet()));
        }
        // Searching backwards from position 0 can match only at the start, so this checks a prefix
        // and allows further text after it.
        EXPECT_EQ(error.get_message().rfind(c.message, 0), 0u) << error.get_message();
        // Nothing is read from a module that did not open.
        EXPECT_EQ(rig.module->read_frame(nullptr, true, nullptr), Kado::statusErrE);
    }
}

// A builder that fails one object with a code other than "absent".
class BrokenBuilder : public kado_test::BlobObjectBuilder {
public:
    Kado::ObjectBuilderHandle* create(std::string const& name, Kado::ParamSet const& params,
                                      std::string const& type, bool share) override
    {
        // All other objects come from the base class, so the failure is tied to the means alone.
        if (name != "am_rv") return BlobObjectBuilder::create(name, params, type, share);
        auto* handle = new kado_test::BlobHandle();
        handle->builderM = this;
        // The failure travels in the handle's error info; the handle itself is not null.
        handle->errorInfoM.set_error("unreadable object", Kado::errorBadContentE, "", 0);
        return handle;
    }
    bool release(Kado::ObjectBuilderHandle* handle) override
    {
        // Deletes the handle made with new in create() as well as those passed on from the base
        // class, so a handle must not be used or released again afterwards.
        delete handle;
        return true;
    }
};

TEST(Fmmi, AnObjectThatCannotBeReadAndBadSettingsFailConstruction)
{
    kado_test::LogCapture quiet("FATAL");
    {
        BrokenBuilder builder;
        Kado::ParamSet params;
        builder.attach(params);
        kado_test::PutFmmiModel(builder, params, SmallModel(), false);
        ScriptedFrameSource source(2, {}, Kado::statusEofE);
        // The builder, the parameters and the source are declared earlier, so they outlive the
        // module.
        Fmmi module(params, nullptr, &source);
        EXPECT_EQ(module.get_error_info().get_message().rfind(
                      "Error initializing fMPE AM/Transforms.", 0),
                  0u)
            << module.get_error_info().get_message();
        // A module that could not be made neither opens, keeping the reason,
        // nor reads.
        EXPECT_FALSE(module.open_segment(Kado::ParamSet()));
        // Read after the failed open: the message must now hold both the original reason and the
        // new one. Hence the searches anywhere in the text instead of at its start.
        std::string const& why = module.get_error_info().get_message();
        EXPECT_NE(why.find("Error initializing fMPE AM/Transforms."), std::string::npos) << why;
        EXPECT_NE(why.find("FMMI: the module was not initialised."), std::string::npos) << why;
        EXPECT_EQ(module.read_frame(nullptr, true, nullptr), Kado::statusErrE);
    }
    struct Setting {
        char const* key;
        int value;
        char const* message;
    } const settings[] = {
        {"max_compute_block", 0, "FMMI(): unusable sizes"},
        {"ictx", -1, "FMMI(): unusable sizes"},
        {"octx", 100000, "FMMI(): unusable sizes"},
        {"level1_featbuffer.size", 3, "FMMI(): frame buffer"},
    };
    for (Setting const& s : settings) {
        SCOPED_TRACE(s.key);
        Rig rig;
        rig.put(SmallModel(), false);
        // Inserted after put(), which is handed the same parameters, so that this value is the one
        // the constructor sees.
        rig.params.insert(s.key, s.value);
        rig.frames(2, {});
        rig.make();
        EXPECT_EQ(rig.module->get_error_info().get_message().rfind(s.message, 0), 0u)
            << rig.module->get_error_info().get_message();
    }
}

// The level-1 ring holds "max_compute_block" + 2 ictx + 3 frames of
// W_out x D values: a model and settings whose ring no machine holds are
// refused when the segment opens, before anything is allocated; the same
// model with a small block opens.
TEST(Fmmi, ALevelOneRingBeyondMemoryIsRefusedAtOpen)
{
    kado_test::LogCapture quiet("FATAL");
    struct Case {
        int block;
        bool opens;
    } const cases[] = {{100000, false}, {10, true}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.block);
        Rig rig;
        // Here ictx is 0 and octx is 1000. A ring frame holds (2 * 1000 + 1) * 2 = 4002 values,
        // and a block of 100000 needs 100000 + 0 + 3 = 100003 such frames, the two numbers in the
        // message. With a block of 10 the ring has 13 frames.
        rig.put(kado_test::RandomFmmiModel(7, 2, 2, 0, 1000), false);
        rig.params.insert("max_compute_block", c.block);
        rig.frames(2, {{{1, 1}, false}});
        rig.make();
        // Both block sizes must pass construction; the ring's size is judged only at opening.
        ASSERT_FALSE(rig.module->get_error_info().is_error())
            << rig.module->get_error_info().get_message();
        EXPECT_EQ(rig.module->open_segment(Kado::ParamSet()), c.opens)
            << rig.module->get_error_info().get_message();
        // The checks below concern the refusal, so the case that opens ends here.
        if (c.opens) continue;
        EXPECT_EQ(rig.module->get_error_info().get_code(), Kado::errorInvalidValueE);
        EXPECT_EQ(rig.module->get_error_info().get_message().rfind(
                      "FMMI: a level-1 ring of 100003 frames of 4002 values is too large.", 0),
                  0u)
            << rig.module->get_error_info().get_message();
        EXPECT_EQ(rig.module->read_frame(nullptr, true, nullptr), Kado::statusErrE);
    }
}

// --- numbers on the small model ------------------------------------------------

TEST(Fmmi, TheSmallModelGivesItsFormulas)
{
    kado_test::ensure_master_logger();
    // Frames near each mean, and silence frames: with posterior 1 for the
    // nearest Gaussian the level-1 feature is (x - mu).
    std::vector<FmmiFrame> const in = {{{1, 2}, false},     {{9, 11}, false}, {{}, true},
                                       {{-1, 0.5f}, false}, {{}, true},       {{}, true},
                                       {{12, 8}, false}};
    // The output is x + weight * (x - mu). Frame (9, 11) lies near the mean (10, 10): weight 1
    // gives (8, 12) and weight 0 gives (9, 11) back. The byte codes must give the same numbers as
    // the floats.
    struct Case {
        char const* name;
        bool quantized;
        float weight;
        bool twice;  // y = 2x - mu, else y = x
    } const cases[] = {
        {"weights 1", false, 1.0f, true},
        {"weights 0", false, 0.0f, false},
        {"weights 1, byte codes", true, 1.0f, true},
        {"weights 0, byte codes", true, 0.0f, false},
    };
    for (Case const& c : cases) {
        for (bool blocking : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (blocking ? ", blocking" : ", non-blocking"));
            FmmiModel m = SmallModel();
            m.lvl2 = {c.weight, c.weight};
            Rig rig;
            rig.put(m, c.quantized);
            rig.params.insert("post_scale", 0.0);
            // Each block holds a single frame, so speech and silence meet at block borders
            // throughout this input.
            rig.params.insert("max_compute_block", 1);
            rig.frames(2, in);
            rig.make();
            ASSERT_FALSE(rig.module->get_error_info().is_error());
            ASSERT_TRUE(rig.module->open_segment(Kado::ParamSet()));
            Output const out = ReadAll(*rig.module, blocking);
            EXPECT_EQ(out.rc, Kado::statusEofE);
            ASSERT_EQ(out.frames.size(), in.size());
            for (size_t f = 0; f < in.size(); ++f) {
                ASSERT_EQ(out.frames[f].silence, in[f].silence) << f;
                if (in[f].silence) continue;
                // The nearest mean can be told from the first value alone: the inputs near (10,
                // 10) start with 9 and 12, those near (0, 0) with 1 and -1.
                float const mu = in[f].x[0] > 5 ? 10.0f : 0.0f;
                for (int j = 0; j < 2; ++j) {
                    float const x = in[f].x[size_t(j)];
                    EXPECT_NEAR(out.frames[f].x[size_t(j)], c.twice ? 2 * x - mu : x, 1e-6)
                        << f << " " << j;
                }
            }
        }
    }
}

// --- context against the reference --------------------------------------------

std::vector<FmmiFrame> RandomFrames(uint32_t seed, int count, int dim, std::vector<int> silence)
{
    // A fixed seed repeats the frames from run to run, but the standard leaves the algorithm of
    // normal_distribution to the library. Expected values must therefore be computed from these
    // frames and not stored as constants.
    std::mt19937 engine(seed);
    std::normal_distribution<float> n(0.0f, 2.0f);
    std::vector<FmmiFrame> frames(static_cast<size_t>(count));
    for (int f = 0; f < count; ++f) {
        // The list holds frame indices. A silence frame draws no numbers and keeps an empty x.
        if (std::find(silence.begin(), silence.end(), f) != silence.end()) {
            frames[size_t(f)].silence = true;
            continue;
        }
        for (int j = 0; j < dim; ++j)
            frames[size_t(f)].x.push_back(n(engine));
    }
    return frames;
}

// The allowed error grows with the expected value: at tolerance 1e-4 it is 0.0001 near 0 and about
// 0.0101 at 100.
void ExpectSame(std::vector<FmmiFrame> const& got, std::vector<FmmiFrame> const& want,
                double tolerance)
{
    // A failed ASSERT returns from this helper only; the calling test goes on.
    ASSERT_EQ(got.size(), want.size());
    for (size_t f = 0; f < got.size(); ++f) {
        ASSERT_EQ(got[f].silence, want[f].silence) << f;
        for (size_t j = 0; j < want[f].x.size(); ++j)
            EXPECT_NEAR(got[f].x[j], want[f].x[j], tolerance * (1.0 + std::fabs(want[f].x[j])))
                << "frame " << f << " value " << j;
    }
}

TEST(Fmmi, ContextAgreesWithTheReferenceAcrossSilenceAndTheEnd)
{
    kado_test::ensure_master_logger();
    FmmiModel const m = kado_test::RandomFmmiModel(11, 8, 4, 2, 1);
    std::vector<FmmiFrame> const in = RandomFrames(5, 57, 4, {20});
    // The reference sees the whole input at once, while the module works in blocks; equal results
    // show that block borders do not change the context. The 0.1 stands where the fast scoring
    // test passes its post_threshold of 0.5.
    std::vector<FmmiFrame> const want = kado_test::FmmiReference(m, in, 0.1, 5.0);
    for (bool quantized : {false, true}) {
        for (bool blocking : {true, false}) {
            SCOPED_TRACE(std::string(quantized ? "byte codes" : "floats") +
                         (blocking ? ", blocking" : ", non-blocking"));
            Rig rig;
            rig.put(m, quantized);
            rig.params.insert("max_compute_block", 7);
            rig.frames(4, in);
            rig.make();
            ASSERT_FALSE(rig.module->get_error_info().is_error())
                << rig.module->get_error_info().get_message();
            ASSERT_TRUE(rig.module->open_segment(Kado::ParamSet()));
            Output const out = ReadAll(*rig.module, blocking);
            EXPECT_EQ(out.rc, Kado::statusEofE);
            ExpectSame(out.frames, want, 1e-4);
            // Blocks: 0-6, 7-13, 14-19 and the silence; 21-27, ... 49-55, 56.
            EXPECT_EQ(out.waits, blocking ? 0 : 9);
            // The end stays the end.
            EXPECT_EQ(rig.module->read_frame(nullptr, blocking, nullptr), Kado::statusEofE);
        }
    }
}

TEST(Fmmi, SilenceFirstInABlockDeliversTheWaitingFramesFirst)
{
    kado_test::ensure_master_logger();
    // With blocks of 3 and ictx 2 the run 0-5 still waits for frames 4 and
    // 5 when the silence frame 6 opens a block; runs of one frame, silence
    // after silence, and a segment opened again.
    FmmiModel const m = kado_test::RandomFmmiModel(3, 5, 3, 2, 0);
    // Silence at 6, 8, 9 and 13 leaves the runs 0-5, 7 and 10-12. Frame 7 has no speech neighbour
    // at all, and the last silence comes directly before the end of the input.
    std::vector<FmmiFrame> const in = RandomFrames(9, 14, 3, {6, 8, 9, 13});
    std::vector<FmmiFrame> const want = kado_test::FmmiReference(m, in, 0.1, 5.0);
    Rig rig;
    rig.put(m, false);
    rig.params.insert("max_compute_block", 3);
    rig.frames(3, in);
    rig.make();
    for (int segment = 0; segment < 2; ++segment) {
        SCOPED_TRACE(segment);
        // The source is opened again before the module, since the second pass expects the same
        // frames from the start. Matching results in that pass show that no context or ring
        // content is carried over from the first segment.
        rig.source->open_segment(Kado::ParamSet());
        ASSERT_TRUE(rig.module->open_segment(Kado::ParamSet()));
        Output const out = ReadAll(*rig.module, true);
        EXPECT_EQ(out.rc, Kado::statusEofE);
        ExpectSame(out.frames, want, 1e-4);
    }
}

TEST(Fmmi, InputFailuresAreReported)
{
    kado_test::LogCapture quiet("FATAL");
    // The answer is the code the source returns from its read, the status is the mark on the frame
    // itself. The first three cases fail by the code; the last has a good code and fails by the
    // mark.
    struct Case {
        char const* name;
        int answer;
        bool blocking;
        uint32_t status;
        char const* message;
    } const cases[] = {
        {"an input error", Kado::statusErrE, true, Kado::dataOkE,
         "Received status error code when reading from previous front end."},
        {"a wait while blocking", Kado::statusWaitE, true, Kado::dataOkE,
         "Received wait status on read_frame() when blocking is requested."},
        {"a code of no meaning", 7, true, Kado::dataOkE, "Status code not supported."},
        {"neither ok nor silence", Kado::statusOkE, true, Kado::dataInvalidE,
         "Received unknown status on read_frame()."},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.put(SmallModel(), false);
        rig.frames(2, {});
        // The source starts empty, so the first read meets this single frame and the scripted
        // answer.
        rig.source->add_frame({{1, 1}, c.status});
        rig.source->script_answers({c.answer});
        rig.make();
        ASSERT_TRUE(rig.module->open_segment(Kado::ParamSet()));
        // Whatever the source answered, the caller sees statusErrE; the cause can be told only
        // from the message.
        EXPECT_EQ(rig.module->read_frame(nullptr, c.blocking, nullptr), Kado::statusErrE);
        EXPECT_NE(rig.module->get_error_info().get_message().find(c.message), std::string::npos)
            << rig.module->get_error_info().get_message();
    }
}

// --- fast scoring --------------------------------------------------------------

TEST(Fmmi, FastScoringFollowsTheExactPathWhenOnlyTheBestIsKept)
{
    kado_test::LogCapture quiet("ERROR");
    int const G = 8, D = 4;
    FmmiModel m = kado_test::RandomFmmiModel(21, G, D, 1, 1);
    // Gaussians far apart, each its own leaf; the constants make the
    // labeler's scores and the module's exact scores the same.
    kado_tools::LabelerModelRecipe recipe;
    recipe.dim = D;
    recipe.bands = D;
    recipe.atoms = 256;
    for (int g = 0; g < G; ++g) {
        kado_tools::LabelerGaussian gaussian;
        // Leaf g is Gaussian g, because the module takes the labeler's leaf ids as indices into
        // its own Gaussians.
        gaussian.leaf = g;
        gaussian.cls = g == 0 ? 0 : 1;
        double det = 0;
        for (int j = 0; j < D; ++j) {
            // The first three values spell the bits of g, 0 or 8 each, so two Gaussians differ by
            // 8 in at least one of them. For g = 5 the mean is (8, 0, 8, 2.5).
            double const mean = j < 3 ? 8.0 * ((g >> j) & 1) : 0.5 * g;
            // The model stores inverse variances and the recipe takes variances. The means and
            // constants of the model are overwritten below so that both sides describe the same
            // Gaussians.
            double const var = 1.0 / m.ivars[size_t(g * D + j)];
            gaussian.mean.push_back(mean);
            gaussian.var.push_back(var);
            m.means[size_t(g * D + j)] = float(mean);
            det += std::log(2 * M_PI * var);
        }
        m.det[size_t(g)] = float(det);
        recipe.gaussians.push_back(gaussian);
    }
    kado_test::LabelerPackage package;
    ASSERT_TRUE(package.build(recipe, "RLabelBQ")) << package.error;
    kado_test::BlobObjectBuilder blobs;
    blobs.attach(package.params, "blob");
    package.params.insert("builder_type", "blob");

    // Frames near the means.
    std::mt19937 engine(4);
    std::normal_distribution<float> noise(0.0f, 0.7f);
    std::vector<FmmiFrame> in;
    for (int f = 0; f < 41; ++f) {
        FmmiFrame frame;
        if (f == 17) {
            frame.silence = true;
        } else {
            int const g = int(engine() % G);
            for (int j = 0; j < D; ++j)
                frame.x.push_back(m.means[size_t(g * D + j)] + noise(engine));
        }
        in.push_back(frame);
    }
    std::vector<FmmiFrame> outputs[2];
    for (bool fast : {false, true}) {
        SCOPED_TRACE(fast ? "fast" : "exact");
        // A fresh copy for each round, taken after the builder was attached and its type set, so
        // that one round's settings do not reach the next.
        Kado::ParamSet params = package.params;
        kado_test::PutFmmiModel(blobs, params, m, false);
        params.insert("useFastScoring", fast);
        // Posteriors sum to 1, so at most one can exceed 0.5, and the best is kept in any case.
        // Both paths thus use exactly one Gaussian per frame and can be compared.
        params.insert("post_threshold", 0.5);
        params.insert("max_compute_block", 10);
        ScriptedFrameSource source(D, {}, Kado::statusEofE);
        for (FmmiFrame const& f : in)
            source.add_frame({f.silence ? std::vector<float>(size_t(D), 0.0f) : f.x,
                              f.silence ? uint32_t(Kado::dataSilenceE) : uint32_t(Kado::dataOkE)});
        Fmmi module(params, nullptr, &source);
        ASSERT_FALSE(module.get_error_info().is_error()) << module.get_error_info().get_message();
        ASSERT_TRUE(module.open_segment(Kado::ParamSet())) << module.get_error_info().get_message();
        Output const out = ReadAll(module, true);
        EXPECT_EQ(out.rc, Kado::statusEofE);
        // The flag is the index: 0 holds the exact output and 1 the fast one.
        outputs[fast] = out.frames;
        if (fast) {
            // A segment may not ask for longer lists than the module holds.
            Kado::ParamSet longer;
            longer.insert("rank_cutoff", 1000);
            EXPECT_FALSE(module.open_segment(longer));
            EXPECT_NE(module.get_error_info().get_message().find("rank_cutoff 1000"),
                      std::string::npos);
            Kado::ParamSet shorter;
            shorter.insert("rank_cutoff", 2);
            // A refused opening does not spoil the module: with a cutoff it can hold, the same
            // object opens again. This differs from a failed construction, after which no segment
            // opens.
            EXPECT_TRUE(module.open_segment(shorter));
        }
    }
    // The fast path is held to the exact one at 1e-3, ten times looser than the exact path against
    // the reference.
    ExpectSame(outputs[1], outputs[0], 1e-3);
    ExpectSame(outputs[0], kado_test::FmmiReference(m, in, 0.5, 5.0), 1e-4);
}

TEST(Fmmi, ALabelerWithMoreLeavesThanGaussiansIsRefused)
{
    kado_test::LogCapture quiet("FATAL");
    kado_test::LabelerPackage package;
    ASSERT_TRUE(package.build(kado_test::DrawnRecipe(3, 12, 6, 2, 2), "RLabelBQ")) << package.error;
    kado_test::BlobObjectBuilder blobs;
    blobs.attach(package.params, "blob");
    package.params.insert("builder_type", "blob");
    Kado::ParamSet params = package.params;
    kado_test::PutFmmiModel(blobs, params, SmallModel(), false);
    params.insert("useFastScoring", true);
    ScriptedFrameSource source(2, {}, Kado::statusEofE);
    Fmmi module(params, nullptr, &source);
    // Construction accepts the pair; the leaf count is compared with the model only at opening.
    // With 2 Gaussians the leaves 2 to 5 would have nothing to point to.
    ASSERT_FALSE(module.get_error_info().is_error()) << module.get_error_info().get_message();
    EXPECT_FALSE(module.open_segment(Kado::ParamSet()));
    EXPECT_EQ(module.get_error_info().get_message().rfind(
                  "FMMI: model object RLabelBQ holds 6 leaves, the model needs at most 2.", 0),
              0u)
        << module.get_error_info().get_message();

    // Changes the builder type for the labeler alone, in a copy. The model objects can still be
    // read, so the constructor fails at the scorer and not earlier.
    Kado::ParamSet broken = params;
    broken.insert("RLabelBQ.builder_type", "nowhere");
    Fmmi refused(broken, nullptr, &source);
    EXPECT_EQ(
        refused.get_error_info().get_message().rfind("FMMI(): Unable to init fast BQ scorer", 0),
        0u)
        << refused.get_error_info().get_message();
}

}  // namespace
