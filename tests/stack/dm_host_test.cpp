// The detailed match's scoring: stored parameters and tables, the start
// from a boundary, shared prefixes and continued matches against single
// runs, the ending rules (countdown, implicit silence, the silence
// machine), the end distribution's width, the phone loop, and the partial
// reset of the per-frame rank index against the full clear.
#include "dm_host.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "kado_log_capture.h"
#include "matcher_fixture.h"
#include "score_arithmetic.h"

namespace {

using kado_test::AlloarcsOf;
using kado_test::MatcherWorld;

// The tail factor whose score is about s a frame.
float TailOf(int s) { return float(std::pow(10.0, -(s + 0.5) / 256.0)); }

struct DmRig {
    explicit DmRig(MatcherWorld::Options const& o = MatcherWorld::Options()) : world(o) {}
    void make(Kado::Logger* logger = nullptr)
    {
        dm.reset(new Kado::DM_HOST(*world.context, &world.cloud, &world.labels, &world.ranks,
                                   &world.vocabs, world.params, &world.decoder.deco,
                                   &world.decoder.reco, logger));
    }
    Kado::DM_Shared& shared() { return world.context->dm; }
    // The batch of the strings, in order, prefixes against the one before.
    void batch(std::vector<std::vector<int16_t>> const& strings)
    {
        store.clear();
        arcStore.clear();
        for (auto const& s : strings) {
            std::vector<int16_t> a{int16_t(s.size())};
            a.insert(a.end(), s.begin(), s.end());
            std::vector<int16_t> c{int16_t(s.size())};
            for (int16_t x : s)
                c.push_back(world.transducer.trans.ArcofAlloarc(x));
            store.push_back(a);
            arcStore.push_back(c);
        }
        for (size_t i = 0; i < strings.size(); ++i) {
            Kado::dmResStruct& r = shared().res[i];
            r = Kado::dmResStruct();
            r.alloarcs = store[i].data() + 1;
            r.arcs = arcStore[i].data() + 1;
            int p = 0;
            if (i > 0)
                while (p < int(strings[i].size()) && p < int(strings[i - 1].size()) &&
                       strings[i][size_t(p)] == strings[i - 1][size_t(p)])
                    ++p;
            r.prefix = uint16_t(p);
        }
    }
    // Frames of one phone each, its three alloarcs at rank 1 in turn.
    void phones(std::vector<int> const& ps)
    {
        for (int p : ps)
            for (int16_t a : AlloarcsOf({p}))
                world.frame({a});
    }
    Kado::bndy boundary(int first = 0)
    {
        Kado::bndy b = Kado::bndy();
        b.first = first;
        b.time = first;
        b.count = 1;
        return b;
    }
    // A window of every frame pushed (the stream must have ended).
    int window(int first = 0, int frames = 1) { return dm->getLabels(first, 400, frames, frames); }

    struct Result {
        int status, score, first, end, start;
        std::vector<int16_t> values;
        bool operator==(Result const& o) const
        {
            return status == o.status && score == o.score && first == o.first && end == o.end &&
                   start == o.start && values == o.values;
        }
    };
    Result result(int i)
    {
        Kado::dmResStruct const& r = shared().res[i];
        return Result{r.status, r.score, r.first,
                      r.end,    r.start, std::vector<int16_t>(r.values, r.values + r.count)};
    }

    MatcherWorld world;
    std::unique_ptr<Kado::DM_HOST> dm;
    std::vector<std::vector<int16_t>> store, arcStore;
};

std::ostream& operator<<(std::ostream& os, DmRig::Result const& r)
{
    return os << "{status " << r.status << " score " << r.score << " first " << r.first << " end "
              << r.end << " count " << r.values.size() << "}";
}

TEST(DmHostTest, StoredDefaultsAndTables)
{
    DmRig rig;
    rig.make();
    Kado::DM_HOST& dm = *rig.dm;
    ASSERT_TRUE(dm.ok());
    EXPECT_EQ(dm.tailScaleM, 128);
    EXPECT_EQ(dm.initialScaleM, 2048);
    EXPECT_EQ(dm.splitScaleM, -3328);
    EXPECT_EQ(dm.rowFactorM, 2048);
    EXPECT_EQ(dm.relativeFactorM, 17920);
    EXPECT_EQ(dm.rescaleM, 15360);
    EXPECT_EQ(dm.matchCutoffM, 12800);
    EXPECT_EQ(dm.silenceWordCutoffM, 12800);
    EXPECT_EQ(dm.mumbleCutoffM, 2560);
    EXPECT_EQ(dm.pacedCutoffM, 6400);
    EXPECT_EQ(dm.silenceCutoffM, 7680);
    EXPECT_EQ(dm.truncM, 2560);
    EXPECT_EQ(dm.silenceBufferM, 15);
    EXPECT_EQ(dm.phoneCountM, kado_test::kMatcherPhones);
    // The floor (0.5 / 16) for rank 0 and every rank outside 1 .. N.
    int const n = dm.numRankProbsM;
    EXPECT_EQ(n, 10);
    EXPECT_EQ(dm.getRankProb(0), int(256.0f * std::log10(0.5f / 16.0f)));
    EXPECT_EQ(dm.getRankProb(int16_t(n + 1)), dm.getRankProb(0));
    EXPECT_EQ(dm.getRankProb(-1), dm.getRankProb(0));
    EXPECT_EQ(dm.getRankProb(1), -77);
    EXPECT_EQ(dm.getSelfTrans(3), -77);
    EXPECT_EQ(dm.getForwardTrans(3), -77);
    // The fudge arc's pair: 0 without a fudge probability.
    EXPECT_EQ(dm.getSelfTrans(kado_test::kMatcherArcs), 0);
    DmRig fudged;
    fudged.world.params.insert("DM_Fudge_Trans", 0.1);
    fudged.make();
    EXPECT_EQ(fudged.dm->getSelfTrans(kado_test::kMatcherArcs), -256);
    EXPECT_EQ(fudged.dm->getForwardTrans(kado_test::kMatcherArcs), -11);
}

// From a one-frame boundary of value 0: the start is -2048, state k is
// reached at frame k and not before, the first completion comes at L.
TEST(DmHostTest, StartFromAOneFrameBoundary)
{
    DmRig rig;
    rig.make();
    rig.phones({3, 4, 5, 0, 0, 0});
    rig.world.stream.end();
    ASSERT_EQ(rig.window(), 0);
    auto const word = AlloarcsOf({3, 4});
    int const L = int(word.size());
    rig.batch({word});
    Kado::bndy b = rig.boundary();
    rig.dm->initMatch(&b, 1);
    EXPECT_EQ(rig.shared().startDist[0], -2048);
    Kado::DM_MatchRecord const& m = rig.shared().match[0];
    int16_t const frames = rig.shared().fen_vec_len;
    for (int t = 1; t <= L + 1; ++t) {
        rig.shared().fen_vec_len = int16_t(t + 1);  // one frame a call
        rig.shared().labelStatus = 0;               // more may come
        ASSERT_EQ(rig.dm->computeResults(1, t, 0), Kado::kDmContinue);
        for (int k = t + 1; k <= L; ++k)
            EXPECT_EQ(m.column[k], Kado::kNoScore) << "state " << k << " at frame " << t;
        EXPECT_GT(m.column[std::min(t, L)], Kado::kNoScore) << t;
        if (t < L)
            EXPECT_EQ(m.exit[t], Kado::kNoScore) << t;
        else
            EXPECT_GT(m.exit[t], Kado::kNoScore) << t;
    }
    rig.shared().fen_vec_len = frames;
}

// Strings sharing leading alloarcs score in one batch exactly as alone.
TEST(DmHostTest, SharedPrefixesScoreAsAlone)
{
    DmRig rig;
    rig.make();
    rig.phones({3, 4, 5, 0, 0, 0, 0, 0, 0, 0});
    rig.world.stream.end();
    ASSERT_EQ(rig.window(), 0);
    std::vector<std::vector<int16_t>> const strings = {
        AlloarcsOf({3, 4, 5, 0}), AlloarcsOf({3, 4, 6, 0}), AlloarcsOf({3, 4, 6, 0, 0}),
        AlloarcsOf({3, 5, 0}), AlloarcsOf({4, 5, 0})};
    Kado::bndy b = rig.boundary();
    std::vector<DmRig::Result> alone;
    for (auto const& s : strings) {
        rig.batch({s});
        ASSERT_EQ(rig.dm->runMatch(&b, 1), 0);
        alone.push_back(rig.result(0));
    }
    rig.batch(strings);
    ASSERT_EQ(rig.shared().res[1].prefix, 6);
    ASSERT_EQ(rig.dm->runMatch(&b, int(strings.size())), 0);
    for (size_t i = 0; i < strings.size(); ++i)
        EXPECT_EQ(rig.result(int(i)), alone[i]) << i;
}

// A match that stops for lack of labels and continues scores as one run
// over the whole window.
TEST(DmHostTest, ContinuedMatchScoresAsOneRun)
{
    std::vector<int> const script = {3, 4, 5, 6, 7, 3, 4, 5, 6, 7, 0, 0, 0, 0, 0, 0};
    auto const word = AlloarcsOf({3, 4, 5, 6, 7, 3, 4, 5, 6, 7, 0});
    std::vector<std::vector<int16_t>> const strings = {word, AlloarcsOf({3, 4, 5, 0})};
    Kado::bndy const b = Kado::bndy{0, 1, 0, 0, {0}};

    DmRig whole;
    whole.world.decoder.deco.speech_started = 0;
    whole.make();
    whole.phones(script);
    whole.world.stream.end();
    ASSERT_EQ(whole.window(), 0);
    whole.batch(strings);
    Kado::bndy wb = b;
    ASSERT_EQ(whole.dm->runMatch(&wb, 2), 0);

    DmRig parts;
    parts.world.decoder.deco.speech_started = 0;
    parts.make();
    parts.phones({3, 4, 5, 6, 7, 3, 4});  // 21 frames, the speech going on
    ASSERT_EQ(parts.window(0, 20), 0);
    parts.batch(strings);
    Kado::bndy pb = b;
    ASSERT_EQ(parts.dm->runMatch(&pb, 2), Kado::kDmContinue);
    EXPECT_EQ(parts.shared().dmState, 3);
    EXPECT_EQ(parts.dm->continueMatch(&pb), Kado::kDmWait);  // nothing new yet
    parts.phones({5, 6, 7, 0, 0, 0, 0, 0, 0});
    parts.world.stream.end();
    ASSERT_EQ(parts.dm->continueMatch(&pb), 0);
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(parts.result(i), whole.result(i)) << i;
}

// The label window holds at most 400 frames: a word still matching at its
// end is out of labels there, while a window of 399 frames of speech going
// on waits for more, and its continuation over the 400th frame scores as
// the one run; the exits are kept up to the window's last frame.
TEST(DmHostTest, AWindowOf400FramesEndsTheMatchAnd399Continue)
{
    std::vector<int> script;
    for (int k = 0; k < 26; ++k)
        script.insert(script.end(), {3, 4, 5, 6, 7});
    auto const word = AlloarcsOf(script);  // 390 alloarcs
    // The word, then its last alloarc held, the speech going on.
    auto frames = [&](DmRig& rig, int from, int to) {
        for (int t = from; t < to; ++t)
            rig.world.frame({word[size_t(std::min<int>(t, int(word.size()) - 1))]});
    };

    // A rig whose window holds the first n frames, the word batched.
    auto open = [&](DmRig& rig, int n) {
        rig.world.decoder.deco.speech_started = 0;
        rig.make();
        frames(rig, 0, n);
        ASSERT_EQ(rig.window(0, n), 0);
        ASSERT_EQ(rig.shared().fen_vec_len, n);
        rig.batch({word});
    };

    DmRig whole;
    ASSERT_NO_FATAL_FAILURE(open(whole, 400));
    Kado::bndy wb = whole.boundary();
    Kado::DM_MatchRecord const& m = whole.shared().match[0];
    EXPECT_EQ(whole.dm->runMatch(&wb, 1), 0);
    EXPECT_EQ(whole.shared().res[0].status, Kado::kDmOutOfLabels);
    EXPECT_EQ(m.lastFrame, 399);
    EXPECT_GT(m.exit[399], Kado::kNoScore);
    EXPECT_GE(m.bestEnd, int(word.size()));
    EXPECT_LE(m.bestEnd, 399);
    EXPECT_EQ(whole.shared().res[0].end, m.bestEnd);

    DmRig parts;
    ASSERT_NO_FATAL_FAILURE(open(parts, 399));
    Kado::bndy pb = parts.boundary();
    EXPECT_EQ(parts.dm->runMatch(&pb, 1), Kado::kDmContinue);
    EXPECT_EQ(parts.shared().dmState, 3);
    EXPECT_EQ(parts.shared().match[0].lastFrame, 398);
    frames(parts, 399, 401);
    ASSERT_EQ(parts.dm->continueMatch(&pb), 0);
    EXPECT_EQ(parts.shared().fen_vec_len, 400);
    EXPECT_EQ(parts.shared().match[0].lastFrame, 399);
    EXPECT_EQ(parts.result(0), whole.result(0));
}

struct Ending {
    explicit Ending(MatcherWorld::Options const& o = MatcherWorld::Options()) : rig(o) {}
    DmRig rig;
};

// Falling more than the cutoff below its best: 16 more frames, then
// finished; with dictation finished at once.
TEST(DmHostTest, CountdownAfterTheCutoff)
{
    int lastFrame[2] = {0, 0};
    for (int dictation : {0, 1}) {
        DmRig rig;
        rig.world.params.insert("DM_Implicit_XX", 0);
        rig.world.params.insert("DM_Match_Cutoff", 1e5);
        rig.world.decoder.deco.speech_started = 0;
        rig.make();
        rig.phones({3, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6});
        rig.world.stream.end();
        ASSERT_EQ(rig.window(), 0);
        rig.batch({AlloarcsOf({3})});
        rig.shared().dictation = int16_t(dictation);
        Kado::bndy b = rig.boundary();
        ASSERT_EQ(rig.dm->runMatch(&b, 1), 0);
        EXPECT_EQ(rig.shared().res[0].status, Kado::kDmFinished) << dictation;
        lastFrame[dictation] = rig.shared().match[0].lastFrame;
    }
    EXPECT_GT(lastFrame[1], 3);
    EXPECT_EQ(lastFrame[0], lastFrame[1] + 16);
}

// With the implicit silence, a completion more than DM_Paced_Cutoff above
// the best score before the silence ends the word in silence.
TEST(DmHostTest, ImplicitSilenceBeatingTheWordEnd)
{
    MatcherWorld::Options o;
    o.tail = TailOf(300);
    DmRig rig(o);
    rig.world.params.insert("DM_Row_Factor", 1e200);  // no state is cut
    rig.world.decoder.deco.speech_started = 0;
    rig.make();
    rig.phones({3, 4});
    // Only the silence's last alloarc is listed.
    for (int i = 0; i < 40; ++i)
        rig.world.frame({AlloarcsOf({0})[2]});
    rig.world.stream.end();
    ASSERT_EQ(rig.window(), 0);
    auto const word = AlloarcsOf({3, 4, 0});
    int const L = int(word.size());
    rig.batch({word});
    Kado::bndy b = rig.boundary();
    ASSERT_EQ(rig.dm->runMatch(&b, 1), 0);
    Kado::DM_MatchRecord const& m = rig.shared().match[0];
    EXPECT_EQ(rig.shared().res[0].status, Kado::kDmSilence);
    EXPECT_LT(m.firstActive, L - 3);
    EXPECT_GT(m.exit[m.lastFrame] - 6400, m.bestPre);
    EXPECT_LE(m.exit[m.lastFrame - 1] - 6400, m.bestPre);
    EXPECT_LT(m.lastFrame, rig.shared().fen_vec_len - 1);
}

// The silence machine: more than DM_Silence_Buffer frames of silence end
// every running word in silence.
TEST(DmHostTest, SilenceMachineEndsTheWords)
{
    kado_test::LogCapture log("INFO");
    MatcherWorld::Options o;
    o.tail = TailOf(300);
    DmRig rig(o);
    rig.world.params.insert("DM_Implicit_XX", 0);
    rig.world.params.insert("DM_Match_Cutoff", 1e200);
    rig.world.params.insert("DM_Row_Factor", 1e200);
    rig.world.params.insert("DM_Rescale", 1e200);
    Kado::Logger logger("stack");
    rig.make(&logger);
    logger.set_log_level(Kado::DEBUG);
    auto const silence = std::vector<int16_t>(rig.dm->silenceStringM, rig.dm->silenceStringM + 3);
    for (int i = 0; i < 60; ++i)
        rig.world.frame(silence, Kado::dataOkE);
    ASSERT_EQ(rig.window(0, 50), 0);  // the speech goes on
    ASSERT_EQ(rig.shared().labelStatus, 0);
    rig.batch({AlloarcsOf({3, 4}), AlloarcsOf({5, 6, 7})});
    Kado::bndy b = rig.boundary();
    ASSERT_EQ(rig.dm->runMatch(&b, 2), 0);
    EXPECT_EQ(rig.shared().res[0].status, Kado::kDmSilence);
    EXPECT_EQ(rig.shared().res[1].status, Kado::kDmSilence);
    EXPECT_EQ(rig.shared().silenceCount, 16);
    EXPECT_TRUE(log.contains(" ending in silence")) << log.text();
}

// An end distribution wider than 100 frames is cut to 99 around the best
// end.
TEST(DmHostTest, WideEndDistributionIsCut)
{
    MatcherWorld::Options o;
    o.tail = TailOf(26);  // a listed alloarc that stays costs nothing
    DmRig rig(o);
    rig.world.params.insert("DM_Implicit_XX", 0);
    rig.world.decoder.deco.speech_started = 0;
    rig.make();
    for (int i = 0; i < 160; ++i)
        rig.world.frame({AlloarcsOf({3})[0]});
    rig.world.stream.end();
    ASSERT_EQ(rig.window(), 0);
    rig.batch({std::vector<int16_t>{AlloarcsOf({3})[0]}});
    Kado::bndy b = rig.boundary();
    ASSERT_EQ(rig.dm->runMatch(&b, 1), 0);
    Kado::dmResStruct const& r = rig.shared().res[0];
    EXPECT_EQ(r.count, 99);
    EXPECT_LE(r.first, r.end);
    EXPECT_GE(r.first + r.count - 1, r.end);
    for (int j = 0; j < r.count; ++j)
        EXPECT_LE(r.values[j], 0);
}

// The empty string's phone loop finishes once t exceeds 100.
TEST(DmHostTest, PhoneLoopFinishesAfterFrame100)
{
    DmRig rig;
    rig.world.params.insert("DM_Match_Cutoff", 1e200);
    rig.world.params.insert("DM_Relative_Factor", 1e300);
    rig.world.decoder.deco.speech_started = 0;
    rig.make();
    for (int i = 0; i < 150; ++i)
        rig.world.frame({int16_t(4 + i % 20)});
    rig.world.stream.end();
    ASSERT_EQ(rig.window(), 0);
    rig.batch({std::vector<int16_t>{}});
    Kado::bndy b = rig.boundary();
    ASSERT_EQ(rig.dm->runMatch(&b, 1), 0);
    EXPECT_EQ(rig.shared().res[0].status, Kado::kDmFinished);
    EXPECT_EQ(rig.shared().match[0].lastFrame, 100);
    EXPECT_GE(rig.shared().match[0].bestPreFrame, 1);
}

// Resetting only the rank-index entries of the previous frame gives what
// clearing the whole index gives, over a scripted stream of 1000 frames
// with labels of every kind (out-of-range ones included).
TEST(DmHostTest, PartialRankIndexResetMatchesTheFullClear)
{
    std::mt19937 random(7);
    std::vector<std::vector<int16_t>> frames;
    for (int i = 0; i < 1000; ++i) {
        std::vector<int16_t> f;
        for (int k = 0; k < kado_test::kMatcherLabels; ++k) {
            int const pick = int(random() % 40);
            f.push_back(int16_t(pick < 30 ? pick % kado_test::kMatcherAlloarcs : -5 + pick));
        }
        frames.push_back(f);
    }
    std::vector<std::vector<int16_t>> strings;
    for (int w = 0; w < 20; ++w)
        strings.push_back(AlloarcsOf({3 + w % 5, 3 + (w / 5) % 5, 0}));
    std::sort(strings.begin(), strings.end());
    std::vector<DmRig::Result> results[2];
    for (int full : {0, 1}) {
        DmRig rig;
        rig.world.decoder.deco.speech_started = 0;
        rig.make();
        rig.shared().fullProbIndexClear = full != 0;
        for (auto const& f : frames)
            rig.world.frame(f);
        rig.world.stream.end();
        for (int first = 0; first < 1000; first += 50) {
            ASSERT_EQ(rig.window(first), 0);
            rig.batch(strings);
            Kado::bndy b = rig.boundary(first);
            ASSERT_EQ(rig.dm->runMatch(&b, int(strings.size())), 0);
            for (size_t i = 0; i < strings.size(); ++i)
                results[full].push_back(rig.result(int(i)));
        }
    }
    ASSERT_EQ(results[0].size(), results[1].size());
    for (size_t i = 0; i < results[0].size(); ++i)
        EXPECT_EQ(results[0][i], results[1][i]) << i;
}

// A rank-probability list shorter than a frame's labels is refused at
// construction: the rank index never reads past it.
TEST(DmHostTest, ShortRankListIsRefused)
{
    DmRig rig;
    rig.world.ranks.numRankProbsM = 2;  // fewer than the 4 labels a frame
    rig.make();
    EXPECT_FALSE(rig.dm->ok());
    Kado::bndy b = rig.boundary();
    EXPECT_EQ(rig.dm->runMatch(&b, 0), Kado::kDmReadFailed);
}

// The rank table takes any float the rank probability file holds: values
// outside the probabilities saturate (an infinite one at the best score,
// not wrapped to the worst), others give no score.
TEST(DmHostTest, RankScoresOfExtremeProbabilities)
{
    struct Case {
        float p;
        int score;
    } const cases[] = {
        {0.5f, -77},
        {1.0f, 0},
        {std::numeric_limits<float>::infinity(), 32767},
        {std::numeric_limits<float>::max(), int(256.0f * std::log10(FLT_MAX))},
        {std::numeric_limits<float>::denorm_min(), int(256.0f * std::log10(1.4e-45f))},
        {std::numeric_limits<float>::quiet_NaN(), 0},
        {-std::numeric_limits<float>::infinity(), 0},
        {0.0f, 0},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.p);
        DmRig rig;
        rig.world.ranks.rankProbsM[0] = c.p;  // rank 1
        rig.world.ranks.dmFloorProbM = c.p;   // rank 0
        rig.make();
        ASSERT_TRUE(rig.dm->ok());
        EXPECT_EQ(rig.dm->getRankProb(1), c.score);
        EXPECT_EQ(rig.dm->getRankProb(0), c.score);
        EXPECT_EQ(rig.dm->getRankProb(2), int(256.0f * std::log10(0.25f)));
    }
}

}  // namespace
