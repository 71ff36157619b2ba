// Loading the rank data: sizes and floors of the rank probabilities, the
// tail scales and their look-up by the top arcs of consecutive frames, the
// transition pairs, and every refusal (missing or malformed objects, sizes,
// arcs per frame, a transition model of another size).
#include "rank_data.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "kado_log_capture.h"
#include "stack_rank_fixture.h"

namespace {

using kado_test::RankFixture;

// One transducer serves all tests of the process; it is built at the first call and must not be
// changed by a test. Its 4 arcs and 7 alloarcs determine the table sizes and cells expected below.
kado_test::RankFixtureTransducer& Transducer()
{
    static kado_test::RankFixtureTransducer t;
    return t;
}

// Each test starts from a complete set of parameters and objects that Init accepts, then changes
// the part it is about.
class RankDataTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(Transducer().built);
        fixture.set("Arcs_Per_Frame", 3);
        fixture.set("Num_Rank_Probs", 10);
        // Positions below Num_Rank_Probs: no floor is taken.
        fixture.set("Min_Position_FM", 5);
        fixture.set("Min_Position_DM", 5);
        // Init wants at least one value more than Num_Rank_Probs, so 10 probabilities need 11
        // values.
        fixture.put_rank_probs(RankFixture::RankProbs(11));
        // Cell j of the tail table gets the scale j + 1.
        std::vector<float> tails(25);
        // TailScale yields 256 * log10(1/x), cut toward zero. The value written here makes that j
        // + 1.5, which is cut to j + 1; for j = 0, 1.5 becomes 1. The half keeps float rounding
        // from tipping a cell into its neighbour's value.
        for (size_t j = 0; j < tails.size(); ++j)
            tails[j] = float(std::pow(10.0, -(double(j) + 1.5) / 256.0));
        fixture.put_tails(tails);
    }
    int Init(Kado::RankData& data) { return data.Init(fixture.params, &Transducer().trans); }

    RankFixture fixture;
};

TEST_F(RankDataTest, LoadsAndHandsOutTheProbabilities)
{
    Kado::RankData data(&fixture.model);
    int count = -1;
    float* probs = nullptr;
    // Before Init the call fails and leaves its outputs alone, so the -1 preset in count survives.
    EXPECT_EQ(data.GetProbList(&count, &probs), -1);
    EXPECT_EQ(count, -1);
    ASSERT_EQ(Init(data), 0);
    EXPECT_EQ(data.arcCountM, 4);
    EXPECT_EQ(data.alloarcCountM, 7);
    // The width is the arc count plus one, because the index -1, meaning no arc, needs a place
    // too. The tail table therefore has 5 * 5 = 25 cells.
    EXPECT_EQ(data.tailWidthM, 5);
    EXPECT_EQ(data.arcsPerFrameM, 3);
    ASSERT_EQ(data.GetProbList(&count, &probs), 0);
    EXPECT_EQ(count, 10);
    // With this fixture probs[k] is 1 / (k + 2), from 1/2 at index 0 to 1/11 at index 9.
    EXPECT_FLOAT_EQ(probs[0], 0.5f);  // rank 1
    EXPECT_FLOAT_EQ(probs[9], 1.0f / 11.0f);
    // Floor positions below Num_Rank_Probs: no floor.
    EXPECT_EQ(data.fmFloorProbM, 0.0f);
    EXPECT_EQ(data.dmFloorProbM, 0.0f);

    // A second Init changes nothing.
    fixture.put_rank_probs(RankFixture::RankProbs(3));
    // Three values would be too few for ten probabilities, so a reload would fail. The result 0
    // and the unchanged count show that the objects are not read again.
    EXPECT_EQ(Init(data), 0);
    EXPECT_EQ(data.GetProbList(&count, &probs), 0);
    EXPECT_EQ(count, 10);
    // The rank probabilities and the tail table stay held after loading, one handle each.
    EXPECT_EQ(fixture.builder.live_handles(), 2);
}

TEST_F(RankDataTest, SizesAndFloorsOfTheRankProbabilities)
{
    // A floor position p beyond the used probabilities gives 1 / (p + 2): 260 gives 1/262 and 298
    // gives 1/300. A position equal to the number of values gives no floor, and one more is
    // refused. Arcs_Per_Frame must be at least 1 and at most Num_Rank_Probs, and 256 is refused
    // even where 290 probabilities would cover it.
    struct Case {
        char const* what;
        int values, numRankProbs, arcsPerFrame, minFM, minDM;
        int want;
        float fmFloor, dmFloor;
        char const* message;
    } const cases[] = {
        {"exactly Num_Rank_Probs + 1", 251, 250, 250, 200, 200, 0, 0.0f, 0.0f, ""},
        {"one value fewer", 250, 250, 250, 200, 200, -1, 0, 0, "Wrong size of rank_prob_file."},
        {"fast-match floor beyond the used part", 300, 250, 250, 260, 200, 0, 1.0f / 262.0f, 0.0f,
         ""},
        {"both floors", 300, 250, 250, 255, 298, 0, 1.0f / 257.0f, 1.0f / 300.0f, ""},
        {"position equal to the count: no floor", 300, 250, 250, 300, 200, 0, 0, 0, ""},
        {"position beyond the count", 300, 250, 250, 301, 200, -1, 0, 0,
         "Bad size in rank_prob_file."},
        {"Arcs_Per_Frame 256", 300, 290, 256, 200, 200, -1, 0, 0, "Arcs_Per_Frame (256)"},
        {"Arcs_Per_Frame above Num_Rank_Probs", 300, 20, 21, 200, 200, -1, 0, 0,
         "Arcs_Per_Frame (21)"},
        {"Arcs_Per_Frame 0", 300, 20, 0, 200, 200, -1, 0, 0, "Arcs_Per_Frame (0)"},
        {"negative Num_Rank_Probs", 3, -5, 1, 200, 200, -1, 0, 0, "Arcs_Per_Frame (1)"},
    };
    for (Case const& c : cases) {
        kado_test::LogCapture log;
        RankFixture f;
        f.put_rank_probs(RankFixture::RankProbs(c.values));
        f.put_tails(std::vector<float>(25, 0.1f));
        f.set("Num_Rank_Probs", c.numRankProbs);
        f.set("Arcs_Per_Frame", c.arcsPerFrame);
        f.set("Min_Position_FM", c.minFM);
        f.set("Min_Position_DM", c.minDM);
        Kado::RankData data(&f.model);
        EXPECT_EQ(data.Init(f.params, &Transducer().trans), c.want) << c.what;
        EXPECT_FLOAT_EQ(data.fmFloorProbM, c.fmFloor) << c.what;
        EXPECT_FLOAT_EQ(data.dmFloorProbM, c.dmFloor) << c.what;
        EXPECT_TRUE(log.contains(c.message)) << c.what << ": " << log.text();
        // data is still alive at this point, so a handle count of 0 means that Init itself
        // released them and did not leave it to the destructor.
        if (c.want != 0) {
            // Everything loaded is given back.
            EXPECT_EQ(f.builder.live_handles(), 0) << c.what;
            EXPECT_EQ(data.tailWidthM, 0) << c.what;
            EXPECT_EQ(data.initializedM, 0) << c.what;
        }
    }
}

TEST_F(RankDataTest, MissingAndMalformedObjects)
{
    // An object is a 4-byte count followed by its floats, here 4 + 11 * 4 = 48 bytes.
    std::string const good = kado_tools::VectorFloatBytes(RankFixture::RankProbs(11));
    std::string longer = good + std::string(4, '\0');  // a float the count does not cover
    std::string negative = good;
    int32_t const minus = -1;
    // Overwrites the leading count and keeps the floats, so the sign of the count is the single
    // thing wrong with this object.
    std::memcpy(&negative[0], &minus, 4);
    // The 9 bytes of the truncated tail file hold the count, one whole float and one stray byte,
    // while the count still announces 11 floats.
    struct Case {
        char const* what;
        char const* object;
        std::string bytes;  // empty: the object is missing
        char const* message;
    } const cases[] = {
        {"no tail file", "tail_file", "", "Failed initialization of tail scales."},
        {"no rank probabilities", "rank_prob_file", "", "Failed initialization of rank probs."},
        {"count short of the object", "rank_prob_file", longer,
         "unable to find rank_prob_file: malformed object"},
        {"negative count", "rank_prob_file", negative, "unable to find rank_prob_file"},
        {"truncated tail file", "tail_file", std::string(good, 0, 9),
         "Failed to read tail scales."},
    };
    for (Case const& c : cases) {
        kado_test::LogCapture log("WARNING");
        if (c.bytes.empty())
            fixture.builder.remove(c.object);
        else
            fixture.builder.put_bytes(c.object, "vector_float", c.bytes);
        {
            Kado::RankData data(&fixture.model);
            EXPECT_EQ(Init(data), -1) << c.what;
            EXPECT_TRUE(log.contains(c.message)) << c.what << ": " << log.text();
            EXPECT_EQ(fixture.builder.live_handles(), 0) << c.what;
            EXPECT_EQ(data.tailScalesM, nullptr) << c.what;
        }
        // Puts back the objects the case removed or replaced, so that the next one starts with a
        // single fault. The inner scope has ended data by then, before its objects are exchanged.
        SetUp();
    }
}

// A builder whose objects lie one byte off the alignment of their floats.
class MisalignedBuilder : public Kado::ObjectBuilderItf {
public:
    Kado::ObjectBuilderHandle* create(std::string const&, Kado::ParamSet const&, std::string const&,
                                      bool) override
    {
        // The arguments are ignored, so each requested object gets the same bytes. They lie in the
        // handle's own copyM, which keeps dataM valid until release deletes the handle.
        auto* handle = new kado_test::BlobHandle;
        handle->builderM = this;
        handle->copyM.assign(64, 0u);
        // The vector's storage is aligned for float, so one byte further is an odd address. The
        // floats, 4 bytes after the count, are misaligned as well.
        char* bytes = reinterpret_cast<char*>(handle->copyM.data()) + 1;
        int32_t const count = 4;
        std::memcpy(bytes, &count, 4);
        handle->dataM = bytes;
        // 20 bytes are the count and four floats, so size and count agree and the alignment
        // remains as the reason for refusal.
        handle->sizeM = 20;
        handle->failM = false;
        return handle;
    }
    bool release(Kado::ObjectBuilderHandle* handle) override
    {
        delete handle;
        return true;
    }
};

TEST_F(RankDataTest, MisalignedObjectsAreRefused)
{
    kado_test::LogCapture log("WARNING");
    MisalignedBuilder builder;
    Kado::ParamSet params;
    params.insert("package.object_builder", Kado::kObjectBuilderTypeKado,
                  static_cast<Kado::ObjectBuilderItf*>(&builder));
    Kado::RankData data(&fixture.model);
    EXPECT_EQ(data.Init(params, &Transducer().trans), -1);
    EXPECT_TRUE(log.contains("unable to find tail_file: malformed object")) << log.text();
}

TEST_F(RankDataTest, TailScales)
{
    // 0.01 gives 256 * 2 = 512, and 2.0 gives 256 * log10(0.5) = -77.06, cut to -77. Values that
    // are not positive give 0, and an infinite reciprocal is held at the largest int16_t.
    EXPECT_EQ(Kado::RankData::TailScale(0.01f), 512);
    EXPECT_EQ(Kado::RankData::TailScale(2.0f), -77);
    EXPECT_EQ(Kado::RankData::TailScale(-1.0f), 0);
    EXPECT_EQ(Kado::RankData::TailScale(0.1f), 256);
    EXPECT_EQ(Kado::RankData::TailScale(1e-38f), 9728);
    EXPECT_EQ(Kado::RankData::TailScale(1e-45f), 32767);  // 1/x is infinite

    // A file shorter than the table leaves the rest 0, as do zero values.
    std::vector<float> tails = {0.01f, 2.0f, -1.0f, 0.0f, 0.1f};
    fixture.put_tails(tails);
    Kado::RankData data(&fixture.model);
    ASSERT_EQ(Init(data), 0);
    std::vector<int16_t> want = {512, -77, 0, 0, 256};
    want.resize(25, 0);
    for (size_t j = 0; j < want.size(); ++j)
        EXPECT_EQ(data.tailScalesM[j], want[j]) << "cell " << j;
}

TEST_F(RankDataTest, ArcTailsFollowTheTopArcsOfConsecutiveFrames)
{
    Kado::RankData data(&fixture.model);
    std::vector<int16_t> out(6, -1);
    // Before Init every frame takes 0.
    std::vector<int16_t> labels = {3, 0, 0, 0, 0, 0, 6, 0, 0, 99, 0, 0, -2, 0, 0, 5, 0, 0};
    // The labels come three to a frame, as Arcs_Per_Frame says, and the first of each three
    // counts. The -1 preset in out shows that the zeros are really written.
    data.GetArcTails(-1, labels.data(), 6, out.data());
    EXPECT_EQ(out, std::vector<int16_t>(6, 0));

    ASSERT_EQ(Init(data), 0);
    // Top alloarcs 3 (arc 1), 0 (arc 0), 6 (arc 2), 99 and -2 (no alloarcs),
    // 5 (arc 2); the cell (p + 1) * 5 + a + 1 holds its index + 1.
    EXPECT_EQ(data.GetArcTails(-1, labels.data(), 6, out.data()), 0);
    // Frame 0 has p = -1 and a = 1, so cell 2 with value 3. Frame 1 has p = 1 and a = 0, so cell
    // 11 with value 12. Frame 2 has p = 0 and a = 2, so cell 8 with value 9. Frames without an arc
    // take 0 and count as no previous arc, so frame 5 reads cell 3.
    EXPECT_EQ(out, (std::vector<int16_t>{3, 12, 9, 0, 0, 4}));
    // A continued window starts from the previous frame's arc; an arc that
    // is none starts as no previous frame.
    data.GetArcTails(3, labels.data(), 1, out.data());
    // The first argument is an arc and not an alloarc: arc 3 selects row 4, hence cell 22 with
    // value 23. Taken as alloarc 3 it would mean arc 1 and give 13.
    EXPECT_EQ(out[0], 4 * 5 + 2 + 1);
    // There are four arcs, so 7 is out of range and row 0 is used, as for -1.
    data.GetArcTails(7, labels.data(), 1, out.data());
    EXPECT_EQ(out[0], 3);
}

// A transition model with a scale factor of its own.
class ScaledTransModel : public kado_test::ScriptedTransModel {
public:
    // The base gets constant values, then the self loops become -1, -2, -3 and so on. Distinct
    // values make a mix-up of distributions visible.
    ScaledTransModel(int distributions, double scale)
        : ScriptedTransModel(std::vector<float>(size_t(distributions), -0.5f),
                             std::vector<float>(size_t(distributions), -1.5f)),
          scaleM(scale)
    {
        for (int i = 0; i < distributions; ++i)
            self_loop()[size_t(i)] = -float(i + 1);
    }
    double get_scale_factor() const override { return scaleM; }
    double scaleM;
};

// Owns its transition model, so the pointer it hands out lasts as long as this object, which has
// to outlive the RankData using it.
class ScaledAcModel : public Kado::AcModelItf<float> {
public:
    ScaledAcModel(int distributions, double scale) : transM(distributions, scale) {}
    Kado::TransModelItf<float>* get_trans_model() override { return &transM; }
    ScaledTransModel transM;
};

TEST_F(RankDataTest, TransitionPairs)
{
    // Both values of a pair are divided by the scale: -1 / 2 = -0.5 and -1.5 / 2 = -0.75. A scale
    // of 0 leaves them as they are. The number of distributions must match the transducer, so 3
    // and 5 are refused where 4 is accepted.
    struct Case {
        int distributions;
        double scale;
        int want;
        float first_stay, first_move, last_stay;
    } const cases[] = {
        {4, 0.0, 0, -1.0f, -1.5f, -4.0f},
        {4, 2.0, 0, -0.5f, -0.75f, -2.0f},
        {5, 1.0, -1, 0, 0, 0},
        {3, 1.0, -1, 0, 0, 0},
    };
    for (auto const& c : cases) {
        kado_test::LogCapture log;
        ScaledAcModel model(c.distributions, c.scale);
        Kado::RankData data(&model);
        EXPECT_EQ(data.Init(fixture.params, &Transducer().trans), c.want);
        if (c.want != 0) {
            EXPECT_TRUE(log.contains("size mismatch between transition model and bsf trans."));
            EXPECT_EQ(data.initializedM, 0);
            continue;
        }
        // Stay and move values alternate, two per distribution, so index 6 is the stay value of
        // the fourth one.
        ASSERT_EQ(data.transPairsM.size(), 8u);
        EXPECT_FLOAT_EQ(data.transPairsM[0], c.first_stay);
        EXPECT_FLOAT_EQ(data.transPairsM[1], c.first_move);
        EXPECT_FLOAT_EQ(data.transPairsM[6], c.last_stay);
    }
}

}  // namespace
