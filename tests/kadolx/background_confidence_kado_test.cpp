#include "background_confidence_kado.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "dictionary_lexeme_kado.h"
#include "kado_log_capture.h"
#include "scripted_obs_model.h"

namespace {
namespace background_confidence_kado_test {

using kado_test::ScriptedObsModel;
using kado_test::ScriptedScoreFrame;

constexpr int kIds = 4;

// The alignment of the scripted aligner: frame f of the run is frame
// start + f of the utterance, its leaf taken from the aligner's script.
class ScriptedPath : public Kado::StatePosteriorsItf<float> {
public:
    int get_frame_count() const override { return frames; }
    int get_item_count(int frame) const override
    {
        return leaves.at(size_t(start + frame)) < 0 ? 0 : 1;
    }
    int get_obs_id(int frame, int /*item*/) const override
    {
        return leaves.at(size_t(start + frame));
    }
    float get_prob(int, int) const override { return 1.0f; }
    Kado::DataStatus get_data_status(int frame) const override
    {
        return Kado::DataStatus(get_item_count(frame) > 0 ? Kado::dataOkE : Kado::dataSilenceE);
    }

    int start = 0;
    int frames = 0;
    std::vector<int> leaves;  // per utterance frame; -1: silence
};

// The aligner as the confidence uses it: aligns the frames of hypothesis 0
// of its input result, each to the leaf its script gives; answers
// `answer` and records every call.
class ScriptedAligner : public Kado::AlignCtrl {
public:
    explicit ScriptedAligner(std::vector<int> leaves) { path.leaves = std::move(leaves); }

    bool open_segment(Kado::ParamSet const&) override { return true; }
    void close_segment() override {}
    int get_buffered_frame_count() override { return 0; }
    Kado::ParamSet* get_properties() override { return &properties; }
    Kado::ErrorInfo& get_error_info() override { return error; }

    Kado::StatusCode compute(bool, bool) override
    {
        Call call;
        call.dictionary = pDictionaryM;
        if (pResultM) {
            call.start = pResultM->get_start_frame(0);
            call.end = pResultM->get_end_frame(0);
            for (int t = 0; t < pResultM->get_tok_count(0); ++t)
                call.words.push_back((*pResultM)(0, t)->get_spelling());
        }
        calls.push_back(call);
        if (answer == Kado::statusErrE) return answer;
        startFrameM = call.start;
        path.start = call.start;
        path.frames = frameCount >= 0 ? frameCount : call.end - call.start;
        pStatePostM = &path;
        return answer;
    }

    struct Call {
        int start = -1;
        int end = -1;
        std::vector<std::string> words;
        Kado::Dictionary<short> const* dictionary = nullptr;
    };
    std::vector<Call> calls;
    Kado::StatusCode answer = Kado::statusEofE;
    int frameCount = -1;  // when not negative, the frame count of every run
    ScriptedPath path;
    Kado::ParamSet properties;
    Kado::ErrorInfo error;
};

// A scripted model that names its best id: the first id of the highest
// score.
class BestIdModel : public ScriptedObsModel {
public:
    BestIdModel(std::vector<ScriptedScoreFrame> frames)
        : ScriptedObsModel(kIds, frames), script(frames)
    {}
    bool get_best_id(int& id, float& score) override
    {
        if (failBest) return false;
        std::vector<float> const& s = script.at(size_t(get_frame_index())).scores;
        id = 0;
        for (int i = 1; i < kIds; ++i)
            if (s[size_t(i)] > s[size_t(id)]) id = i;
        score = s[size_t(id)];
        return true;
    }
    std::vector<ScriptedScoreFrame> script;
    bool failBest = false;
};

// Frame f's scores: the search model's best leaf is best[f]; the background
// model scores leaf i with -i * step[f], so that the best leaf (0 or 1)
// against the aligned leaf gives the wanted difference.
struct Rig {
    // frames of the utterance; the search model's best leaf is 0 everywhere.
    // diff[f]: the background difference wanted at frame f, through aligned
    // leaf 1 scored -diff[f] and leaf 0 scored 0.
    // backgroundFrames: frames the background model holds (all when
    // negative).
    explicit Rig(std::vector<float> const& diff, std::vector<uint32_t> searchStatus = {},
                 std::vector<uint32_t> backgroundStatus = {}, int backgroundFrames = -1,
                 bool backgroundSeekable = true)
        : aligner(std::vector<int>(diff.size(), 1)),
          search(Frames(diff.size(), searchStatus, {1.0f, 0.0f, 0.0f, 0.0f}, diff, false)),
          background(kIds,
                     Frames(backgroundFrames < 0 ? diff.size() : size_t(backgroundFrames),
                            backgroundStatus, {}, diff, true),
                     backgroundSeekable),
          dictionary(nullptr),
          confidence(&aligner, &search, &background)
    {
        result.allocate_hyp(1);
        result.set_conf_score(0, 60.0f);
    }

    static std::vector<ScriptedScoreFrame> Frames(size_t n, std::vector<uint32_t> const& status,
                                                  std::vector<float> const& fixed,
                                                  std::vector<float> const& diff, bool bg)
    {
        std::vector<ScriptedScoreFrame> frames;
        for (size_t f = 0; f < n; ++f) {
            uint32_t const st = f < status.size() ? status[f] : uint32_t(Kado::dataOkE);
            std::vector<float> scores =
                bg ? std::vector<float>{0.0f, -diff[f], -1000.0f, -1000.0f} : fixed;
            frames.push_back(ScriptedScoreFrame{1, st, scores});
        }
        return frames;
    }

    // Appends a token spelled word over frames [start, end).
    void token(std::string const& word, int start, int end)
    {
        int const n = result.get_tok_count(0);
        result.allocate_tok(0, n + 1);
        Kado::SearchResult<float>::NBestIterator t = result(0, n);
        t->set_spelling(word);
        t->set_start_frame(start);
        t->set_end_frame(end);
        t->set_token(n);
    }

    bool update(float weight = 0.59f)
    {
        return confidence.update_confidence(&result, &dictionary, weight);
    }

    ScriptedAligner aligner;
    BestIdModel search;
    ScriptedObsModel background;
    Kado::DictionaryLexeme<short> dictionary;
    Kado::BasicSearchResult<float> result;
    Kado::BackGroundConfidence confidence;
};

TEST(BackGroundConfidenceTest, ConstructionStoresTheModelsAndTheDefaults)
{
    kado_test::ensure_master_logger();
    Rig rig({});
    EXPECT_EQ(&rig.aligner, rig.confidence.align_ctrl);
    EXPECT_EQ(&rig.search, rig.confidence.search_model);
    EXPECT_EQ(&rig.background, rig.confidence.background_model);
    EXPECT_EQ(20.0f, rig.confidence.normaliser);
    EXPECT_EQ(0.59f, rig.confidence.weight);
}

TEST(BackGroundConfidenceTest, WeightZeroChangesNothingEvenWithoutAnAligner)
{
    kado_test::ensure_master_logger();
    Kado::BackGroundConfidence bare(nullptr, nullptr, nullptr);
    EXPECT_TRUE(bare.update_confidence(nullptr, nullptr, 0.0f));
    EXPECT_EQ(0.0f, bare.weight);

    Rig rig(std::vector<float>(8, 5.0f));
    rig.token("one", 0, 8);
    EXPECT_TRUE(rig.update(0.0f));
    EXPECT_EQ(60.0f, rig.result.get_conf_score(0));
    EXPECT_TRUE(rig.aligner.calls.empty());
    EXPECT_EQ(0, rig.search.preps());
}

TEST(BackGroundConfidenceTest, AnyOtherMissingInputRefuses)
{
    kado_test::ensure_master_logger();
    enum Missing { kAligner, kResult, kDictionary, kSearch, kBackground, kHypothesis };
    for (int m = kAligner; m <= kHypothesis; ++m) {
        Rig rig(std::vector<float>(8, 5.0f));
        rig.token("one", 0, 8);
        Kado::BasicSearchResult<float> empty;
        rig.aligner.pResultM = &empty;  // left over from an earlier user
        Kado::BackGroundConfidence c(m == kAligner ? nullptr : &rig.aligner,
                                     m == kSearch ? nullptr : &rig.search,
                                     m == kBackground ? nullptr : &rig.background);
        Kado::SearchResult<float>* result =
            m == kResult ? nullptr : (m == kHypothesis ? &empty : &rig.result);
        EXPECT_FALSE(
            c.update_confidence(result, m == kDictionary ? nullptr : &rig.dictionary, 0.5f))
            << m;
        EXPECT_EQ(0.5f, c.weight) << m;
        EXPECT_EQ(60.0f, rig.result.get_conf_score(0)) << m;
        EXPECT_TRUE(rig.aligner.calls.empty()) << m;
        if (m != kAligner) {
            EXPECT_EQ(nullptr, rig.aligner.pResultM) << m;
        }
    }
}

TEST(BackGroundConfidenceTest, MeanDifferenceBecomesAPercentageBlendedWithTheSearch)
{
    struct Case {
        float diff;
        float background;
        float combined;  // search 60, weight 0.59
    };
    Case const cases[] = {
        {5.0f, 75.0f, 68.85f},  // 0.59 * 75 + 0.41 * 60
        {30.0f, 0.0f, 24.6f},   // capped at the normaliser
        {20.0f, 0.0f, 24.6f},  {0.0f, 100.0f, 83.6f}, {-4.0f, 120.0f, 95.4f},  // no lower bound
    };
    for (Case const& c : cases) {
        kado_test::LogCapture log("VERBOSE");
        Rig rig(std::vector<float>(10, c.diff));
        rig.token("one", 2, 10);
        EXPECT_TRUE(rig.update());
        EXPECT_NEAR(c.combined, rig.result.get_conf_score(0), 1e-4) << c.diff;
        ASSERT_EQ(1u, rig.aligner.calls.size());
        EXPECT_EQ(2, rig.aligner.calls[0].start);
        EXPECT_EQ(10, rig.aligner.calls[0].end);
        EXPECT_EQ(&rig.dictionary, rig.aligner.calls[0].dictionary);
        EXPECT_EQ(nullptr, rig.aligner.pResultM);
        EXPECT_EQ(nullptr, rig.aligner.pDictionaryM);
        float const raw = c.diff > 20.0f ? 20.0f : c.diff;
        EXPECT_TRUE(log.contains(
            (Kado::SPrintf("Background confidence raw score: %f") << double(raw)).str()))
            << log.text();
        EXPECT_TRUE(log.contains(
            (Kado::SPrintf("Adjusted ackground confidence raw score: %f") << double(c.background))
                .str()))
            << log.text();
        // Both models stand after the last aligned frame.
        EXPECT_EQ(10, rig.search.get_frame_index());
        EXPECT_EQ(10, rig.background.get_frame_index());
    }
    kado_test::LogCapture log("VERBOSE");
    Rig rig(std::vector<float>(10, 5.0f));
    rig.token("one", 0, 10);
    EXPECT_TRUE(rig.update());
    EXPECT_TRUE(
        log.contains("Combined  confidence    score: ( 68.85) = backg ( 75.00) * weight "
                     "(  0.59) + search ( 60.00) * weight (  0.41)"))
        << log.text();
}

// A background log-probability that is no finite number at one frame: an
// aligned leaf the model never scores is as far as the cap; a best leaf it
// never scores, or a score that is no number, leaves no confidence to
// compute, and the search's stays as it was.
TEST(BackGroundConfidenceTest, NoFiniteMeanLeavesTheSearchConfidence)
{
    float const inf = std::numeric_limits<float>::infinity();
    struct Case {
        float diff;  // at frame 4; 5.0 elsewhere
        bool updated;
        float confidence;
    } const cases[] = {
        {inf, true, 24.6f},  // the mean is capped: background 0
        {-inf, false, 60.0f},
        {std::numeric_limits<float>::quiet_NaN(), false, 60.0f},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.diff);
        std::vector<float> diff(10, 5.0f);
        diff[4] = c.diff;
        Rig rig(diff);
        rig.token("one", 0, 10);
        EXPECT_EQ(rig.update(), c.updated);
        EXPECT_NEAR(rig.result.get_conf_score(0), c.confidence, 1e-4);
        EXPECT_EQ(nullptr, rig.aligner.pResultM);
    }
    // With the weight that is no number as well.
    Rig rig(std::vector<float>(10, 5.0f));
    rig.token("one", 0, 10);
    EXPECT_FALSE(rig.update(std::numeric_limits<float>::quiet_NaN()));
    EXPECT_EQ(60.0f, rig.result.get_conf_score(0));
}

TEST(BackGroundConfidenceTest, GarbageTokensSplitTheHypothesisIntoRuns)
{
    kado_test::ensure_master_logger();
    {
        // Only garbage: nothing aligned, no frame scored.
        Rig rig(std::vector<float>(10, 5.0f));
        rig.token("$GARBAGE", 0, 4);
        rig.token("$GARBAGE", 4, 10);
        EXPECT_FALSE(rig.update());
        EXPECT_TRUE(rig.aligner.calls.empty());
        EXPECT_EQ(60.0f, rig.result.get_conf_score(0));
    }
    {
        // Two words around garbage: two alignments; the mean over the frames
        // of both runs (3 x 2 and 1 x 10: 4, not the mean of the run means).
        Rig rig({2, 2, 2, 99, 99, 10});
        rig.token("one", 0, 2);
        rig.token("two", 2, 3);
        rig.token("$GARBAGE", 3, 5);
        rig.token("three", 5, 6);
        EXPECT_TRUE(rig.update(1.0f));
        ASSERT_EQ(2u, rig.aligner.calls.size());
        EXPECT_EQ((std::vector<std::string>{"one", "two"}), rig.aligner.calls[0].words);
        EXPECT_EQ(0, rig.aligner.calls[0].start);
        EXPECT_EQ(3, rig.aligner.calls[0].end);
        EXPECT_EQ((std::vector<std::string>{"three"}), rig.aligner.calls[1].words);
        EXPECT_EQ(5, rig.aligner.calls[1].start);
        EXPECT_EQ(6, rig.aligner.calls[1].end);
        EXPECT_NEAR(80.0f, rig.result.get_conf_score(0), 1e-4);  // raw 4
        EXPECT_EQ(nullptr, rig.aligner.pResultM);
    }
    {
        // Leading and trailing garbage around one word.
        Rig rig({99, 1, 1, 99});
        rig.token("$GARBAGE", 0, 1);
        rig.token("one", 1, 3);
        rig.token("$GARBAGE", 3, 4);
        EXPECT_TRUE(rig.update(1.0f));
        ASSERT_EQ(1u, rig.aligner.calls.size());
        EXPECT_NEAR(95.0f, rig.result.get_conf_score(0), 1e-4);
    }
}

TEST(BackGroundConfidenceTest, InvalidFramesAreNeitherScoredNorCounted)
{
    kado_test::ensure_master_logger();
    uint32_t const ok = Kado::dataOkE;
    uint32_t const silence = Kado::dataSilenceE;
    uint32_t const invalid = Kado::dataInvalidE;
    {
        // Frames 1 and 2 invalid in the search model: the mean of frames 0
        // and 3 only.
        Rig rig({4, 50, 50, 6}, {ok, invalid, silence, ok});
        rig.token("one", 0, 4);
        EXPECT_TRUE(rig.update(1.0f));
        EXPECT_NEAR(75.0f, rig.result.get_conf_score(0), 1e-4);
        EXPECT_EQ(4, rig.background.get_frame_index());
    }
    {
        // The background model does not hold frame 2 as valid: skipped.
        Rig rig({4, 6, 50, 5}, {}, {ok, ok, invalid, ok});
        rig.token("one", 0, 4);
        EXPECT_TRUE(rig.update(1.0f));
        EXPECT_NEAR(75.0f, rig.result.get_conf_score(0), 1e-4);
        EXPECT_EQ(4, rig.search.get_frame_index());
    }
    {
        // Nothing valid: no frame scored.
        Rig rig({4, 6}, {invalid, silence});
        rig.token("one", 0, 2);
        EXPECT_FALSE(rig.update(1.0f));
        EXPECT_EQ(60.0f, rig.result.get_conf_score(0));
        EXPECT_EQ(nullptr, rig.aligner.pResultM);
    }
}

TEST(BackGroundConfidenceTest, FailuresLeaveTheConfidenceAndTheAlignerClear)
{
    enum Fault { kAlignment, kSearchPrep, kBackgroundPrep, kBestId, kNoFrames, kNoSeek };
    for (int f = kAlignment; f <= kNoSeek; ++f) {
        kado_test::LogCapture log("ERROR");
        Rig rig(std::vector<float>(6, 5.0f), {}, {}, f == kBackgroundPrep ? 5 : -1, f != kNoSeek);
        rig.token("one", 0, 3);
        rig.token("$GARBAGE", 3, 4);
        rig.token("two", 4, 6);
        if (f == kAlignment) rig.aligner.answer = Kado::statusErrE;
        if (f == kSearchPrep) rig.aligner.frameCount = 10;  // runs past the model's frames
        if (f == kBestId) rig.search.failBest = true;
        if (f == kNoFrames) rig.aligner.frameCount = 0;
        EXPECT_FALSE(rig.update()) << f;
        EXPECT_EQ(60.0f, rig.result.get_conf_score(0)) << f;
        EXPECT_EQ(nullptr, rig.aligner.pResultM) << f;
        EXPECT_EQ(nullptr, rig.aligner.pDictionaryM) << f;
        EXPECT_EQ(f == kAlignment,
                  log.contains("BackGroundConfidence: Computation of alignments failed."))
            << f << log.text();
        // The first failing run stops the call.
        EXPECT_EQ(f == kBackgroundPrep || f == kNoFrames ? 2u : 1u, rig.aligner.calls.size()) << f;
    }
}

}  // namespace background_confidence_kado_test
}  // namespace
