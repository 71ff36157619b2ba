// The per-call fMLLR control over a real forced alignment control: set-up
// and its refusals, the segment parameters (adaptation on and off, a new
// call, a saved state), the reset rule of the distance from identity, the
// results of compute and the "fmllr" timer.
#include "fmllr_ctrl_kado.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "adaptation_fixtures.h"
#include "alignment_fixture.h"
#include "clock_timer.h"
#include "fmllr_fixture.h"
#include "fmllr_streams.h"
#include "kado_log_capture.h"
#include "scripted_ac_model.h"
#include "stack_package.h"
#include "two_phone_transducer.h"

namespace {
namespace fmllr_ctrl_kado_test {

using kado_test::OneHypothesis;
using kado_test::ScoreFrames;
using kado_test::TableDictionary;

// Packs the two-phone transducer for Rig. A packing error is recorded as a test failure with its
// text, and the result is returned all the same.
std::vector<kado_tools::PackedObject> Transducer()
{
    std::string error;
    std::vector<kado_tools::PackedObject> packed = kado_test::TwoPhoneTransducer(error);
    EXPECT_TRUE(error.empty()) << error;
    return packed;
}

// A search whose result is one hypothesis of lexemes over a frame range,
// with the table dictionary for every vocabulary.
class ResultSearch : public Kado::SearchCtrl<float> {
public:
    // The dictionary is borrowed and has to outlive the search. It answers for every handle that
    // has no entry of its own in dictionaries.
    explicit ResultSearch(Kado::Dictionary<short>* dictionary) : dictionaryM(dictionary) {}

    // Lexemes of the one hypothesis. An empty list means a successful result with zero hypotheses,
    // which the control treats differently from a refused result.
    std::vector<int> tokens{0, 1};
    int start = 0;
    int end = 0;
    // Makes get_result() fail before it touches the result.
    bool refuse = false;
    bool noDictionary = false;
    // Any distinctive number would do: compute() hands it back after an adapted utterance, so the
    // tests recognise that outcome by 17. A test sets -1 to play the search's end.
    int buffered = 17;
    // The handles the result names: of the hypothesis and of its tokens
    // (-1: none); the dictionaries of some handles, and the handles asked.
    int hypothesisHandle = -1;
    int tokenHandle = -1;
    std::map<int, Kado::Dictionary<short>*> dictionaries;
    std::vector<int> asked;

    int process_frames(int, bool) override { return 0; }
    bool get_result(Kado::SearchResult<float>& result, int nbest) override
    {
        // The control has use for the best hypothesis only, so a request for more is a failure.
        EXPECT_EQ(nbest, 1);
        if (refuse) return false;
        auto* basic = dynamic_cast<Kado::BasicSearchResult<float>*>(&result);
        EXPECT_NE(basic, nullptr);
        if (tokens.empty()) {
            basic->allocate_hyp(0);
        } else {
            // Fills the hypothesis first; the handles are put on it and its tokens afterwards, as
            // both must exist by then.
            OneHypothesis(*basic, tokens, start, end);
            basic->set_vocabulary_handle(0, hypothesisHandle);
            for (int t = 0; t < basic->get_tok_count(0); ++t)
                (*basic)(0, t)->set_vocabulary_handle(tokenHandle);
        }
        return true;
    }
    bool get_dictionary(int handle, Kado::Dictionary<short>*& dictionary) override
    {
        // Records the handle before any lookup, so a request that fails is seen too.
        asked.push_back(handle);
        auto const own = dictionaries.find(handle);
        // noDictionary wins over everything, then the handle's own entry, then the default. With
        // entries for 3 and 7, handle 3 gets its own dictionary and handle -1 gets dictionaryM.
        dictionary = noDictionary ? nullptr : own != dictionaries.end() ? own->second : dictionaryM;
        return !noDictionary;
    }
    bool open_segment(Kado::ParamSet const&) override { return true; }
    void close_segment() override {}
    int get_buffered_frame_count() override { return buffered; }
    Kado::ParamSet* get_properties() override { return &propertiesM; }

private:
    Kado::Dictionary<short>* dictionaryM;
    Kado::ParamSet propertiesM;
};

// Shared by the scripted scores, the feature frames and the end of the hypothesis, which have to
// cover the same utterance.
int const kFramesC = 24;

// Frames 0 .. 11 favour leaf 0 ("a"), 12 .. 23 leaf 1 ("b"); the streams
// hold frames of the model's classes 0 and 1 to match.
struct Rig {
    // Sets up everything but the control itself; a test calls init() after its own changes to
    // fixture.params. The parameter d is the feature dimension, and preconditioner = false leaves
    // out an entry without which the control's init() fails.
    explicit Rig(int d = 3, bool preconditioner = true)
        : dim(d),
          recipe(kado_tools::SeededExpModel(d, 2, 1, 7)),
          fixture(recipe),
          acoustic(2),
          scores(2, Scores()),
          search(&dictionary),
          unadapted(d),
          adapted(unadapted, transform)
    {
        kado_test::ensure_master_logger();
        package.load(Transducer(), "StateGraphBuilder.BsfTrans_Files");
        // Works on a copy, so the entries added below don't show up in the package's own
        // parameters.
        alignParams = package.params;
        // Enters the builder found under the package's key a second time, beneath the key of the
        // transducer files, where the aligner's set-up looks for it.
        alignParams.insert(
            "StateGraphBuilder.BsfTrans_Files.package.object_builder", Kado::kObjectBuilderTypeKado,
            alignParams.find_ptr("package.object_builder", Kado::kObjectBuilderTypeKado, nullptr));
        // The pointer is filed under a type name, so it is cast to exactly that type first; the
        // address of a base part can differ from that of the whole object.
        alignParams.insert("acmodelitf", "Kado::AcModelItf<float>*",
                           static_cast<Kado::AcModelItf<float>*>(&acoustic));
        // Uses the parameters entered above, so it has to come after them. The aligner is real;
        // only the models behind it are scripted.
        EXPECT_TRUE(aligner.init(alignParams, &scores)) << aligner.get_error_info().get_message();
        // "a" then "b": states over alloarcs 0 and 1.
        dictionary.prons = {{0, {0, 3}}, {1, {0, 4}}, {2, {}}};
        // The hypothesis spans the whole utterance, frames 0 to 24 with the end exclusive.
        search.end = kFramesC;
        // One value per entry of the transform, which is d by d + 1: for d = 3 that is 3 * 4 = 12
        // ones.
        if (preconditioner)
            fixture.put_preconditioner(std::vector<float>(size_t(d) * (d + 1), 1.0f));
        // Control, adapted stream and tests share this one matrix. The control finds it by this
        // key, and without the entry its init() refuses.
        fixture.params.insert("matrix_pointer", "Kado::Matrix<float>*", &transform);
        kado_tools::FrameGenerator generator(recipe, 9);
        std::vector<float> x(static_cast<size_t>(d));
        // The features change class at frame 12, the same place where Scores() changes its
        // favoured leaf, so alignment and features tell the same story.
        for (int f = 0; f < kFramesC; ++f) {
            generator.next_of(f < kFramesC / 2 ? 0 : 1, x.data());
            unadapted.add(x);
        }
    }
    // Static because it is called from the initializer list, while the Rig is still being built.
    // Frame 11 gives {0, -5} and frame 12 gives {-5, 0}.
    static std::vector<kado_test::ScriptedScoreFrame> Scores()
    {
        std::vector<std::vector<float>> s;
        for (int f = 0; f < kFramesC; ++f)
            s.push_back(f < kFramesC / 2 ? std::vector<float>{0, -5} : std::vector<float>{-5, 0});
        return ScoreFrames(s);
    }
    // The search and the aligner are passed by pointer, so they must stay in place as long as the
    // control is in use.
    bool init() { return control.init(fixture.params, &unadapted, &adapted, &search, &aligner); }
    // A segment's parameters with the object builder of the fixture.
    Kado::ParamSet segment() const { return fixture.params; }

    // The order of the members matters: they are built in this order, and later ones refer to
    // earlier ones (fixture to recipe, search to dictionary, adapted to unadapted and transform).
    // Moving one can leave a reference to something not yet built.
    int dim;
    kado_tools::ExpModelRecipe recipe;
    kado_test::FmllrFixture fixture;
    kado_test::ScriptedAcModel acoustic;
    kado_test::ScriptedObsModel scores;
    kado_tools::TransducerPackage package;
    Kado::ParamSet alignParams;
    TableDictionary dictionary;
    Kado::AlignCtrl aligner;
    ResultSearch search;
    // Empty until the first enabled segment gives it its size. Tests also write into it directly
    // to imitate an estimate.
    Kado::Matrix<float> transform;
    kado_test::HeldFrames unadapted;
    kado_test::TransformedFrames adapted;
    // Declared last, so it is destroyed first, while the streams, search, aligner and matrix it
    // was given still exist.
    Kado::FmllrCtrl control;
};

// Exact test for a d by d + 1 matrix with ones on the diagonal and a zero offset column. An empty
// matrix fails on its size, and a NaN fails because it compares unequal to everything.
bool IsIdentity(Kado::Matrix<float> const& w, int d)
{
    // Checked before the elements, as the loops below would read outside a smaller matrix.
    if (int(w.x_size()) != d || int(w.y_size()) != d + 1) return false;
    for (int i = 0; i < d; ++i)
        for (int j = 0; j <= d; ++j)
            if (w(uint32_t(i), uint32_t(j)) != (i == j ? 1.0f : 0.0f)) return false;
    return true;
}

// The timer is global and counts across tests, so callers compare with a count taken earlier and
// not with a fixed number. Before the timer exists the count is 0.
int FmllrHits() { return Kado::fmllrTimerS ? Kado::fmllrTimerS->get_hits() : 0; }

// Takes away one requirement at a time and checks that init() fails with its reason, and that
// later calls repeat the reason and do no work.
TEST(FmllrCtrl, AFailedSetUpRefusesEveryCall)
{
    struct Case {
        char const* name;
        bool matrix;
        bool aligner;
        bool preconditioner;
        char const* message;
    } const cases[] = {
        {"no matrix", false, true, true, "Fmllr matrix not found"},
        {"no aligner", true, false, true, "Pointer to Alignment control module is null."},
        {"no preconditioner", true, true, false, "Failed to initialize FMLLR estimator: "},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(3, c.preconditioner);
        // Has to happen before init(), which reads the pointer from these parameters.
        if (!c.matrix) rig.fixture.params.erase("matrix_pointer");
        kado_test::LogCapture capture("ERROR");
        // Starts as true, so the check below passes only if init() really returned false; had it
        // thrown, the value would still be true.
        bool ok = true;
        EXPECT_NO_THROW(ok = rig.control.init(rig.fixture.params, &rig.unadapted, &rig.adapted,
                                              &rig.search, c.aligner ? &rig.aligner : nullptr));
        EXPECT_FALSE(ok);
        std::string const message = rig.control.get_error_info().get_message();
        EXPECT_EQ(message.find(c.message), 0u) << message;
        EXPECT_EQ(rig.control.get_estimator(), nullptr);
        // Every refusal keeps the reason.
        EXPECT_FALSE(rig.control.open_segment(rig.segment()));
        // Searched for anywhere in the text, as the refusal may put words of its own in front of
        // the reason.
        std::string const refused = rig.control.get_error_info().get_message();
        EXPECT_NE(refused.find(c.message), std::string::npos) << refused;
        EXPECT_EQ(rig.control.compute(true, true), Kado::statusErrE);
        EXPECT_NE(rig.control.get_error_info().get_message().find(c.message), std::string::npos);
        Kado::ParamSet state;
        // Saving the state is no error on a control that failed to set up; it succeeds and writes
        // nothing.
        EXPECT_TRUE(rig.control.get_state(state));
        EXPECT_TRUE(state.empty());
        EXPECT_TRUE(rig.transform.empty());
    }
}

TEST(FmllrCtrl, FirstEnabledSegmentFixesTheDimensionAndTheIdentity)
{
    // A dimension other than the Rig's default of 3 shows that the size comes from the streams:
    // the transform becomes 39 by 40.
    Rig rig(39);
    ASSERT_TRUE(rig.init()) << rig.control.get_error_info().get_message();
    // init() leaves the dimension open; the first enabled segment fixes it.
    EXPECT_EQ(rig.control.get_dimension(), 0);
    ASSERT_TRUE(rig.control.open_segment(rig.segment()))
        << rig.control.get_error_info().get_message();
    EXPECT_EQ(rig.control.get_dimension(), 39);
    EXPECT_TRUE(IsIdentity(rig.transform, 39));
    EXPECT_TRUE(rig.control.get_properties()->empty());
    EXPECT_EQ(rig.control.get_buffered_frame_count(), 0);
}

TEST(FmllrCtrl, StreamsOfAnotherDimensionAreRefused)
{
    for (int width : {0, 4}) {
        SCOPED_TRACE(width);
        Rig rig(3);
        ASSERT_TRUE(rig.init());
        // Changed after init(), which succeeds regardless: the width is checked when the segment
        // opens.
        rig.unadapted.set_dim(width);
        kado_test::LogCapture capture("ERROR");
        EXPECT_FALSE(rig.control.open_segment(rig.segment()));
        std::string const message = rig.control.get_error_info().get_message();
        EXPECT_EQ(message.find(width == 0 ? "Feature dimension cannot be 0"
                                          : "Feature dimension (4) differs"),
                  0u)
            << message;
        // The check comes before the transform is given its size, so a refused segment leaves no
        // half-made state behind and the next one can start normally.
        EXPECT_TRUE(rig.transform.empty());
        // Right again: the next segment goes on.
        rig.unadapted.set_dim(3);
        EXPECT_TRUE(rig.control.open_segment(rig.segment()));
        EXPECT_TRUE(IsIdentity(rig.transform, 3));
    }
}

TEST(FmllrCtrl, EnableAdaptationHoldsUntilAsegmentGivesItAgain)
{
    Rig rig;
    ASSERT_TRUE(rig.init());
    // A copy, so the switch stays out of fixture.params and the next rig.segment() comes without
    // it.
    Kado::ParamSet off = rig.segment();
    off.insert("enable-adaptation", false);
    ASSERT_TRUE(rig.control.open_segment(off));
    int const hits = FmllrHits();
    for (int segment = 0; segment < 2; ++segment) {
        SCOPED_TRACE(segment);
        // The second round opens a segment that says nothing about adaptation, and the control has
        // to stay off.
        if (segment == 1) {
            ASSERT_TRUE(rig.control.open_segment(rig.segment()));
        }
        EXPECT_FALSE(rig.control.is_enabled());
        // While disabled, compute() answers plain success and not the frame count 17. It leaves
        // the transform without a size and the timer without a hit.
        EXPECT_EQ(rig.control.compute(true, true), Kado::statusOkE);
        EXPECT_TRUE(rig.transform.empty());
        Kado::ParamSet state;
        EXPECT_TRUE(rig.control.get_state(state));
        EXPECT_TRUE(state.empty());
    }
    EXPECT_EQ(FmllrHits(), hits);
    // Turning adaptation on again takes an explicit true; the very next utterance is adapted and
    // counted.
    Kado::ParamSet on = rig.segment();
    on.insert("enable-adaptation", true);
    ASSERT_TRUE(rig.control.open_segment(on));
    EXPECT_EQ(rig.control.compute(true, true), 17);
    EXPECT_EQ(FmllrHits(), hits + 1);
}

// The transform as the test leaves it, while the wrapper is still buffering
// (no update), meets the distance rule at the end of compute.
TEST(FmllrCtrl, AnEstimateTooFarFromTheIdentityIsThrownAway)
{
    // Each row sets one entry of the 3 by 4 transform. Entry (0,0) = 2 is 1.0 away from the
    // identity, which is still allowed. Entry (1,2) = 1.0001 is 1.0001 away from 0 and is too far.
    // Column 3 is the offset and does not count, so 100 is kept. A NaN has to be thrown away
    // although every ordering comparison with it is false, so a bare "distance > 1" would keep it.
    struct Case {
        char const* name;
        int row;
        int column;
        float value;
        bool kept;
    } const cases[] = {
        {"deviation exactly 1.0", 0, 0, 2.0f, true},
        {"deviation just above 1.0", 1, 2, 1.0001f, false},
        {"a large offset alone", 2, 3, 100.0f, true},
        {"not a number", 1, 1, std::nanf(""), false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        // The wrapper keeps buffering.
        rig.fixture.params.insert("min_num_frames_for_fmaplr_update", 1000);
        ASSERT_TRUE(rig.init());
        ASSERT_TRUE(rig.control.open_segment(rig.segment()));
        // Written after open_segment(), which sets the transform to the identity.
        rig.transform(uint32_t(c.row), uint32_t(c.column)) = c.value;
        kado_test::LogCapture capture("INFO");
        ASSERT_EQ(rig.control.compute(true, true), 17)
            << rig.control.get_error_info().get_message();
        EXPECT_TRUE(capture.contains("No fmllr update"));
        EXPECT_TRUE(capture.contains("FmllrCtrl: Difference from identity: "));
        // The distance is logged in every case, the reset only where the value is refused.
        EXPECT_EQ(capture.contains("FmllrCtrl: Resetting fmllr due to large difference from "
                                   "identity: "),
                  !c.kept);
        if (c.kept) {
            // A kept transform keeps the buffered utterance as well: one label for each of the 24
            // frames.
            EXPECT_EQ(rig.transform(uint32_t(c.row), uint32_t(c.column)), c.value);
            EXPECT_EQ(rig.control.get_estimator()->get_label_buffer().size(), size_t(kFramesC));
        } else {
            // A reset covers both halves, the matrix and the estimator's buffer. If the labels
            // stayed, the next update would still build on the discarded utterance.
            EXPECT_TRUE(IsIdentity(rig.transform, 3));
            EXPECT_TRUE(rig.control.get_estimator()->get_label_buffer().empty());
        }
    }
}

TEST(FmllrCtrl, ComputeResults)
{
    // Expected outcome by kind of failure. The sign of the result does not tell success from
    // failure: without a dictionary the answer is 1, yet an error is recorded, while 0 for no
    // hypothesis is no error. The timer counts from the alignment on, so a failed alignment is a
    // hit and the earlier exits are not. Lexeme 2 fails to align because its pronunciation is
    // empty.
    struct Case {
        char const* name;
        // A lambda without captures converts to a plain function pointer, which lets the cases
        // stay a simple constant array.
        void (*set)(ResultSearch&, TableDictionary&);
        int result;
        char const* message;  // start of the error record, or null
        int hits;
    } const cases[] = {
        {"adapted", [](ResultSearch&, TableDictionary&) {}, 17, nullptr, 1},
        {"no hypothesis", [](ResultSearch& s, TableDictionary&) { s.tokens.clear(); }, 0, nullptr,
         0},
        {"no result", [](ResultSearch& s, TableDictionary&) { s.refuse = true; }, -2,
         "Failed to get search result", 0},
        {"no dictionary", [](ResultSearch& s, TableDictionary&) { s.noDictionary = true; }, 1,
         "Failed to get search dictionary.", 0},
        {"alignment fails", [](ResultSearch& s, TableDictionary&) { s.tokens = {2}; }, -1,
         "Computation of alignments failed for fmllr_ctrl.", 1},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        ASSERT_TRUE(rig.init());
        ASSERT_TRUE(rig.control.open_segment(rig.segment()));
        c.set(rig.search, rig.dictionary);
        // Makes the transform differ from the identity, so "left alone" can be told from "reset".
        // It sits in the offset column, which the distance rule ignores.
        rig.transform(0, 3) = 0.5f;
        Kado::Matrix<float> const before = rig.transform;
        kado_test::LogCapture capture("ERROR");
        int const hits = FmllrHits();
        EXPECT_EQ(rig.control.compute(true, true), c.result);
        EXPECT_EQ(FmllrHits(), hits + c.hits);
        std::string const message = rig.control.get_error_info().get_message();
        if (c.message) {
            EXPECT_EQ(message.find(c.message), 0u) << message;
        } else {
            EXPECT_FALSE(rig.control.get_error_info().is_error()) << message;
        }
        // Every outcome but the adapted one must leave the transform bit for bit as it was and
        // buffer no labels.
        if (c.result != 17) {
            EXPECT_EQ(std::vector<float>(rig.transform.begin_ptr(), rig.transform.end_ptr()),
                      std::vector<float>(before.begin_ptr(), before.end_ptr()));
            EXPECT_TRUE(rig.control.get_estimator()->get_label_buffer().empty());
        }
        // The aligner keeps no pointer into the control's result.
        EXPECT_EQ(rig.aligner.pResultM, nullptr);
    }
}

// A hypothesis listed once per grammar that carries its phrase names that
// grammar, while its tokens keep the lexemes (and the handle) of the grammar
// that found them: the alignment reads their pronunciations in that
// grammar's dictionary.  A result whose tokens name no grammar goes by the
// hypothesis's.
TEST(FmllrCtrl, PronunciationsComeFromTheGrammarOfTheTokens)
{
    // The column asked is the handle whose dictionary the control must request. With hypothesis 7
    // and tokens 3 it is 3; with tokens -1 it falls back to the hypothesis's handle.
    struct Case {
        char const* name;
        int hypothesis;
        int tokens;
        int asked;
    } const cases[] = {
        {"tokens of another grammar", 7, 3, 3},
        {"tokens of the same grammar", 3, 3, 3},
        {"tokens without a grammar", 3, -1, 3},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        // The other grammar's lexemes 0 and 1 are other words.
        TableDictionary other;
        // Empty pronunciations can't be aligned, so asking the wrong grammar would show up as a
        // failed compute() and not just as a wrong handle.
        other.prons = {{0, {}}, {1, {}}};
        rig.search.dictionaries = {{3, &rig.dictionary}, {7, &other}};
        rig.search.hypothesisHandle = c.hypothesis;
        rig.search.tokenHandle = c.tokens;
        ASSERT_TRUE(rig.init());
        ASSERT_TRUE(rig.control.open_segment(rig.segment()));
        kado_test::LogCapture capture("ERROR");
        EXPECT_EQ(rig.control.compute(true, true), 17)
            << rig.control.get_error_info().get_message();
        // Compares the whole list, so a second request, even for the right handle, would fail too.
        EXPECT_EQ(rig.search.asked, std::vector<int>{c.asked});
    }
}

// Every adapted utterance is one hit of the timer; enough of them move the
// wrapper out of buffering and change the transform.
TEST(FmllrCtrl, AdaptsOverACall)
{
    Rig rig;
    ASSERT_TRUE(rig.init());
    ASSERT_TRUE(rig.control.open_segment(rig.segment()));
    // Taken after the set-up, so only the three utterances below count.
    int const hits = FmllrHits();
    // Feeds the same 24 frames three times, 72 in all, which is enough for the estimator to leave
    // buffering.
    for (int u = 0; u < 3; ++u)
        ASSERT_EQ(rig.control.compute(true, true), 17);
    EXPECT_EQ(FmllrHits(), hits + 3);
    EXPECT_FALSE(IsIdentity(rig.transform, 3));
    // Together with the changed transform this shows an update from gathered statistics; the
    // distance check below confirms that the result lies within the limit of the reset rule.
    EXPECT_GT(rig.control.get_estimator()->get_frame_count(), 0);
    EXPECT_LE(rig.control.distance_from_identity(), 1.0f);
}

TEST(FmllrCtrl, NewCallWinsOverASavedState)
{
    Rig rig;
    ASSERT_TRUE(rig.init());
    ASSERT_TRUE(rig.control.open_segment(rig.segment()));
    // Adapts first, so that there is a changed transform and gathered frames for the new call to
    // wipe out.
    for (int u = 0; u < 3; ++u)
        ASSERT_EQ(rig.control.compute(true, true), 17);
    ASSERT_FALSE(IsIdentity(rig.transform, 3));

    // A saved state of the buffering kind: two frames.
    Kado::ParamSet saved = rig.segment();
    // The two buffer entries are only names; the fixture's object builder resolves them to the
    // bytes stored below, so the names must match those given to put_bytes().
    saved.insert("state", 1);
    saved.insert("label_buffer", "labels");
    saved.insert("feature_buffer", "features");
    rig.fixture.builder.put_bytes("labels", "vector_int",
                                  kado_test::BlobObjectBuilder::PackInts({0, 1}));
    // One row per label and one column per feature: 2 rows for the labels {0, 1}, 3 columns for
    // the Rig's dimension.
    Kado::Matrix<float> features(2, 3, 0.5f);
    // pack_memory_kado() writes straight into the string's storage, so the string has to have its
    // full size beforehand.
    std::string bytes(static_cast<size_t>(Kado::size_memory_kado(features)), '\0');
    Kado::pack_memory_kado(features, &bytes[0]);
    rig.fixture.builder.put_bytes("features", "matrix_float", bytes);

    // Carries the complete saved state as well as the new-call flag, so the two compete within one
    // segment.
    Kado::ParamSet newCall = saved;
    newCall.insert("new-call", true);
    kado_test::LogCapture capture("DEBUG");
    ASSERT_TRUE(rig.control.open_segment(newCall));
    EXPECT_TRUE(capture.contains("FmllrCtrl: new call."));
    EXPECT_TRUE(IsIdentity(rig.transform, 3));
    // The saved state held two labels; none of them may arrive when the flag is set.
    EXPECT_TRUE(rig.control.get_estimator()->get_label_buffer().empty());
    EXPECT_EQ(rig.control.get_estimator()->get_frame_count(), 0);

    // Without "new-call" the state is restored.
    ASSERT_TRUE(rig.control.open_segment(saved));
    // The same parameters without the flag bring back the two saved labels, which also proves that
    // the saved state itself was valid above.
    EXPECT_EQ(rig.control.get_estimator()->get_label_buffer().size(), 2u);

    // A state the wrapper refuses fails the segment; the transform stays.
    rig.transform(0, 3) = 0.25f;
    // The 0.25 planted in the transform is a marker that neither a reset to the identity nor a
    // restored state would leave in place.
    Kado::ParamSet broken = rig.segment();
    broken.insert("state", 7);
    EXPECT_FALSE(rig.control.open_segment(broken));
    EXPECT_EQ(rig.transform(0, 3), 0.25f);
}

// A producer whose compute answers the next value of a script.
class ScriptedProducer : public Kado::CtrlBase {
public:
    // Used up from the front, one per call. Once the list is empty the producer keeps answering
    // statusEofE, so a script needs to name only the steps before the end.
    std::vector<Kado::StatusCode> answers;
    bool open_segment(Kado::ParamSet const&) override { return true; }
    void close_segment() override {}
    Kado::StatusCode compute(bool, bool) override
    {
        // Copied out before the erase, which would destroy the element.
        Kado::StatusCode const answer = answers.empty() ? Kado::statusEofE : answers.front();
        if (!answers.empty()) answers.erase(answers.begin());
        return answer;
    }
    int get_buffered_frame_count() override { return 0; }
    Kado::ParamSet* get_properties() override { return &propertiesM; }
    Kado::ErrorInfo& get_error_info() override { return errorM; }

private:
    Kado::ParamSet propertiesM;
    Kado::ErrorInfo errorM;
};

// The control as the producer of a task of its own: it waits for the
// search's task, runs the control once when that task has finished,
// answers in the task's terms, then ends its task until the next segment.
TEST(FmllrCtrlProducer, RunsTheControlOnceAfterTheSearchsTaskHasFinished)
{
    // How the control's result turns into a task answer: 17 frames become statusOkE, and -1 from
    // the search becomes statusEofE. No hypothesis (0) becomes statusWaitE, and a failed alignment
    // (-1) ends the task without an error. Only the failed result (-2) is statusErrE and leaves a
    // message.
    struct Case {
        char const* name;
        void (*set)(ResultSearch&);
        int first;            // the task's answer when the control runs
        char const* message;  // start of the task's error record, or null
        int hits;
    } const cases[] = {
        {"a frame count", [](ResultSearch&) {}, Kado::statusOkE, nullptr, 1},
        {"the search's end", [](ResultSearch& s) { s.buffered = -1; }, Kado::statusEofE, nullptr,
         1},
        {"no hypothesis", [](ResultSearch& s) { s.tokens.clear(); }, Kado::statusWaitE, nullptr, 0},
        {"alignment fails", [](ResultSearch& s) { s.tokens = {2}; }, Kado::statusEofE, nullptr, 1},
        {"no result", [](ResultSearch& s) { s.refuse = true; }, Kado::statusErrE,
         "Failed to get search result", 0},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        ASSERT_TRUE(rig.init());
        c.set(rig.search);
        ScriptedProducer search;
        Kado::Task rec("rec"), adapt("adapt");
        // The search's task hands out the semaphore it signals; attaching the control's producer
        // to it is what makes the second task wait for the first.
        Kado::Semaphore* searched = rec.addProducerComponent(&search, "search");
        rig.control.get_producer().attach(&adapt, searched);
        adapt.addProducerComponent(&rig.control.get_producer(), "fmllr_ctrl");
        kado_test::LogCapture capture("ERROR");
        // The second round shows that opening a segment arms the producer again, even after a
        // round that ended in an error.
        for (int segment = 0; segment < 2; ++segment) {
            SCOPED_TRACE(segment);
            ASSERT_TRUE(rig.control.open_segment(rig.segment()));
            rec.setReady();
            adapt.setReady();
            // Two answers for the two steps below: the first keeps the search's task going, the
            // second finishes it.
            search.answers = {Kado::statusOkE, Kado::statusEofE};
            int const hits = FmllrHits();
            // The search's task goes on: the control's task waits for it.
            for (int step = 0; step < 2; ++step) {
                // The control's task runs first in both steps and finds the search unfinished.
                // Running the search's task then signals the semaphore and makes the waiting task
                // ready, but being ready is not enough: after the first signal the search has not
                // ended, so the control waits once more and does no work.
                EXPECT_EQ(adapt.run(false), Kado::statusWaitE);
                EXPECT_TRUE(adapt.isWaiting());
                EXPECT_EQ(FmllrHits(), hits);
                EXPECT_NE(rec.run(false), Kado::statusErrE);
                EXPECT_TRUE(adapt.isReady());
            }
            ASSERT_TRUE(rec.isFinished());
            // The search has finished, so this run is the one that calls the control.
            EXPECT_EQ(adapt.run(false), c.first);
            EXPECT_EQ(FmllrHits(), hits + c.hits);
            if (c.message) {
                std::string const message = adapt.get_error_info().get_message();
                // Looked for anywhere in the task's record, which need not begin with the
                // control's own text.
                EXPECT_NE(message.find(c.message), std::string::npos) << message;
                // After an error the task is not run to its end; the next round starts it afresh.
                continue;
            }
            // Once a segment: then the end of its task's data.
            if (!adapt.isFinished()) {
                EXPECT_EQ(adapt.run(false), Kado::statusEofE);
            }
            EXPECT_TRUE(adapt.isFinished());
            // Still the same count: the extra run only reported the end and did not adapt a second
            // time.
            EXPECT_EQ(FmllrHits(), hits + c.hits);
        }
    }
}

TEST(FmllrCtrlProducer, AProducerInTheSearchsOwnTaskIsAnError)
{
    Rig rig;
    ASSERT_TRUE(rig.init());
    ASSERT_TRUE(rig.control.open_segment(rig.segment()));
    ScriptedProducer search;
    Kado::Task rec("rec");
    Kado::Semaphore* searched = rec.addProducerComponent(&search, "search");
    // Attached to the very task that signals the semaphore. That task can't finish while one of
    // its own producers waits for it to finish, so compute() has to answer with an error and not
    // wait.
    rig.control.get_producer().attach(&rec, searched);
    EXPECT_EQ(rig.control.get_producer().compute(false, false), Kado::statusErrE);
    // The reason is kept in the control's error record, which the producer shares.
    EXPECT_NE(rig.control.get_error_info().get_message().find("would wait for itself"),
              std::string::npos);
}

}  // namespace fmllr_ctrl_kado_test
}  // namespace
