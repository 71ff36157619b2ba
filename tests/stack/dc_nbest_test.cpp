// The n-best list of a delivered phrase and its confidences.
#include "dc_nbest.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dc_insel.h"
#include "kado_log_capture.h"
#include "param_set_kado.h"
#include "scripted_complete.h"
#include "search_scene.h"

namespace {

using Kado::sel;
using kado_test::SearchScene;

struct Nbest : SearchScene {
    Nbest()
        : log("WARNING"),
          insel(&decoder.deco, &decoder.reco, &pools),
          nbest(params, &decoder.deco, &decoder.reco)
    {
        insel.Initialize(nullptr, &vocabs);
        std::vector<std::string> spellings;
        for (int i = 1; i <= 130; ++i)
            spellings.push_back("w" + std::to_string(i));
        voc = vocabulary(spellings);
        nbest.Initialize(nullptr, &vocabs, &lm);
        decoder.reco.lm_weight2 = 256;
        decoder.reco.confidence_weight = 1.0f;
        decoder.reco.const_lmprob_dlik = -32512;
        decoder.deco.dictation = 0;
    }
    // A word ending at time after parent; a new stack's boundary is its
    // time.  Distinct language-model states keep paths apart.
    sel* word(int32_t time, int w, int32_t lik, sel* parent)
    {
        sel* e = newSel(time, w, voc, lik);
        e->lmstate = ++serial;
        e->dmsum = serial;
        EXPECT_EQ(insel.dc_insel(e, parent), 1) << "word " << w << " at " << time;
        e->stk->bndy.time = time;
        return e;
    }
    // The alternates as word lists in time order, with their scores.
    std::vector<std::vector<int>> alternates()
    {
        std::vector<std::vector<int>> out;
        int count = 0;
        short score = 0;
        nbest.altCursor = 0;
        while (sel** w = nbest.getAlt(count, score)) {
            std::vector<int> words;
            for (int i = count - 1; i >= 0; --i)
                words.push_back(w[i]->word);
            out.push_back(words);
        }
        return out;
    }
    std::vector<int32_t> liks()
    {
        std::vector<int32_t> out;
        for (uint16_t e = nbest.entries[0].next; e; e = nbest.entries[e].next)
            out.push_back(nbest.entries[e].lik);
        return out;
    }

    kado_test::LogCapture log;
    Kado::ParamSet params;
    Kado::DC_Insel insel;
    kado_test::ScriptedComplete lm;
    Kado::DC_Nbest nbest;
    int voc = 0;
    int serial = 0;
};

using V = std::vector<std::vector<int>>;

TEST(DcNbestTest, DecodedSequenceIsNeverAnAlternate)
{
    Nbest s;
    sel* a = s.word(10, 1, -100, s.root);
    sel* best = s.word(20, 2, -200, a);
    // The same words on another path, and again with a silence between.
    sel* a2 = s.word(10, 1, -150, s.root);
    s.word(20, 2, -210, a2);
    sel* a3 = s.word(8, 1, -160, s.root);
    sel* sil = s.word(15, 0, -170, a3);
    sil->flags = 0x10000000u;
    s.word(20, 2, -230, sil);
    // A different second word.
    s.word(20, 3, -220, a);
    s.check();
    s.nbest.Compute_Alternates(best);
    EXPECT_EQ(s.alternates(), (V{{1, 3}}));
    EXPECT_EQ(s.nbest.entries[0].count, 2);
}

TEST(DcNbestTest, RepeatedSequenceMovesUpOnlyWithABetterScore)
{
    Nbest s;
    sel* best = s.word(20, 1, -100, s.root);
    // Stacks are walked latest first: at 20 the sequence (2 3) with -400,
    // and (4) and (5) with equal scores found in that order; at 15 (2 3)
    // again with -300, at 12 with -450 and at 11 with -300.
    sel* x = s.word(10, 2, -350, s.root);
    s.word(20, 3, -400, x);
    s.word(20, 4, -500, s.root);
    s.word(19, 5, -500, s.root);
    sel* y = s.word(5, 2, -250, s.root);
    s.word(15, 3, -300, y);
    sel* z = s.word(4, 2, -200, s.root);
    s.word(12, 3, -450, z);
    sel* z2 = s.word(3, 2, -200, s.root);
    s.word(11, 3, -300, z2);  // equal to the moved entry: dropped
    s.nbest.Compute_Alternates(best);
    EXPECT_EQ(s.alternates(), (V{{2, 3}, {4}, {5}}));
    EXPECT_EQ(s.liks(), (std::vector<int32_t>{-300, -500, -500}));
}

TEST(DcNbestTest, FullListTakesOnlyBetterCandidates)
{
    Nbest s;
    s.nbest.setDepth(2);
    sel* best = s.word(20, 1, -100, s.root);
    s.word(20, 2, -300, s.root);
    s.word(19, 3, -400, s.root);
    s.word(18, 4, -400, s.root);  // equal to the last entry: stays out
    s.word(17, 5, -350, s.root);  // evicts the last entry
    s.nbest.Compute_Alternates(best);
    EXPECT_EQ(s.alternates(), (V{{2}, {5}}));
    EXPECT_EQ(s.nbest.floorLik, -350);
}

TEST(DcNbestTest, DepthIsBoundedByTheTable)
{
    Nbest s;
    s.nbest.setDepth(0);
    sel* best = s.word(20, 1, -100, s.root);
    for (int i = 0; i < 120; ++i)
        s.word(11 + i % 10, 2 + i, -200 - i, s.root);
    s.nbest.Compute_Alternates(best);
    int count = 7;
    short score = 9;
    EXPECT_EQ(s.nbest.getAlt(count, score), nullptr);
    EXPECT_EQ(count, 7);
    EXPECT_EQ(score, 9);

    s.log.clear();
    s.nbest.setDepth(500);
    int depth = 0;
    s.nbest.queryDepth(&depth);
    EXPECT_EQ(depth, 100);
    EXPECT_TRUE(s.log.contains("depth 500")) << s.log.text();
    s.nbest.Compute_Alternates(best);
    EXPECT_EQ(s.alternates().size(), 100u);
}

TEST(DcNbestTest, GetAltBeforeAnyListGivesNothing)
{
    Nbest s;
    int count = 0;
    short score = 0;
    EXPECT_EQ(s.nbest.getAlt(count, score), nullptr);
}

TEST(DcNbestTest, PhraseScoreFromWordScores)
{
    struct Case {
        const char* name;
        int type;
        int32_t t1, t2;
        int32_t lik1, lik2;
        int32_t ws1, ws2;
        int expected;
    };
    Case const cases[] = {
        {"weighted mean and minimum", 0, 10, 30, -100, -200, 80, 50, 55},
        {"type 5, plain mean", 5, 10, 30, 768, 768, 0, 0, 60},
        {"counted words under 7 labels", 0, 5, 11, -100, -200, 80, 50, 1},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Nbest s;
        s.decoder.reco.score_to_return2 = int16_t(c.type);
        sel* a = s.word(c.t1, 1, c.lik1, s.root);
        sel* b = s.word(c.t2, 2, c.lik2, a);
        a->wscore = c.ws1;
        b->wscore = c.ws2;
        EXPECT_EQ(s.nbest.Compute_Alternates(b), float(c.expected));
    }
}

TEST(DcNbestTest, RawScoresMapToPercent)
{
    struct Case {
        int type;
        double raw;
        int expected;
    };
    Case const cases[] = {{6, 256, 51},   {6, 500, 99}, {6, 0, 1},   {5, 0.25, 75},
                          {5, -0.25, 25}, {5, 0.5, 99}, {5, -0.5, 1}};
    for (Case const& c : cases) {
        Nbest s;
        s.decoder.reco.score_to_return2 = int16_t(c.type);
        s.decoder.reco.lo_frame_dlik = -0.5f;
        s.decoder.reco.hi_frame_dlik = 0.5f;
        s.decoder.reco.lo_raw_conf_score = 0.0f;
        s.decoder.reco.hi_raw_conf_score = 500.0f;
        s.nbest.Compute_Alternates(s.word(10, 1, -100, s.root));
        EXPECT_EQ(s.nbest.mapRaw(c.raw), c.expected) << "type " << c.type << " raw " << c.raw;
    }
}

TEST(DcNbestTest, EqualRawConfidenceEndsAreRefused)
{
    Nbest s;
    s.decoder.reco.score_to_return2 = 6;
    s.decoder.reco.lo_raw_conf_score = 50.0f;
    s.decoder.reco.hi_raw_conf_score = 50.0f;
    s.nbest.Compute_Alternates(s.word(10, 1, -100, s.root));
    EXPECT_EQ(s.nbest.hiRaw, 500.0f);
    EXPECT_EQ(s.nbest.loRaw, 0.0f);
    EXPECT_EQ(s.nbest.mapRaw(256), 51);
    EXPECT_TRUE(s.log.contains("refused")) << s.log.text();
}

TEST(DcNbestTest, WordHeldByEveryPathHasFullPosterior)
{
    Nbest s;
    s.decoder.reco.score_to_return2 = 2;
    sel* a = s.word(10, 1, -100, s.root);
    sel* b = s.word(20, 2, -200, a);
    s.nbest.Compute_Alternates(b);
    EXPECT_EQ(a->wscore, 256);
    EXPECT_EQ(b->wscore, 256);
    EXPECT_EQ(s.nbest.accumulated, 1);
}

TEST(DcNbestTest, ShortWordCountsAsEightLabels)
{
    Nbest s;
    s.decoder.reco.score_to_return2 = 4;
    sel* a = s.word(5, 1, -100, s.root);
    a->dm = 2048;
    s.nbest.Compute_Alternates(a);
    // Posterior 1 plus 2048 / 256 * 0.586 / 8.
    EXPECT_EQ(a->wscore, 406);
}

TEST(DcNbestTest, StampWrapsToOne)
{
    Nbest s;
    sel* best = s.word(20, 1, -100, s.root);
    s.word(20, 2, -300, s.root);
    s.nbest.stamp = 65535;
    s.nbest.Compute_Alternates(best);
    EXPECT_EQ(s.nbest.stamp, 1);
    EXPECT_EQ(s.alternates(), (V{{2}}));
}

TEST(DcNbestTest, AlternateNeverScoresAboveTheDecodedPhrase)
{
    Nbest s;
    sel* best = s.word(10, 1, -100, s.root);
    sel* x = s.word(10, 2, -300, s.root);
    sel* y = s.word(10, 3, -400, s.root);
    best->wscore = 40;
    x->wscore = 30;
    y->wscore = 90;
    s.nbest.Compute_Alternates(best);
    EXPECT_EQ(s.alternates(), (V{{3}, {2}}));
    int count = 0;
    short score = 0;
    s.nbest.altCursor = 0;
    ASSERT_NE(s.nbest.getAlt(count, score), nullptr);
    EXPECT_EQ(score, 40);
}

}  // namespace

namespace {

TEST(DcNbestTest, TextAlternatesComeFromTheStacksAroundTheEnd)
{
    for (int fuzziness : {0, 3}) {
        SCOPED_TRACE(fuzziness);
        Nbest s;
        s.decoder.deco.dictation = 0x41;
        s.decoder.reco.altword_fuzziness = int16_t(fuzziness);
        sel* a = s.word(10, 1, -100, s.root);
        sel* best = s.word(20, 2, -200, a);
        sel* c = s.word(8, 3, -150, s.root);
        s.word(18, 4, -250, c);
        s.nbest.Compute_Alternates(best);
        EXPECT_EQ(s.alternates(), (fuzziness ? V{{3, 4}} : V{}));
    }
}

TEST(DcNbestTest, PosteriorSplitsBetweenEqualPaths)
{
    Nbest s;
    s.decoder.reco.score_to_return2 = 2;
    sel* a = s.word(10, 1, -100, s.root);
    sel* b = s.word(20, 2, -200, a);
    sel* a2 = s.word(10, 3, -100, s.root);
    sel* b2 = s.word(20, 2, -200, a2);
    s.nbest.Compute_Alternates(b);
    EXPECT_EQ(s.nbest.accumulated, 2);
    EXPECT_EQ(a->wscore, 128);
    EXPECT_EQ(a2->wscore, 128);
    EXPECT_EQ(b->wscore, 256);
    EXPECT_EQ(b2->wscore, 256);
}

TEST(DcNbestTest, DumpsAtDebugLevel)
{
    Nbest s;
    s.nbest.logger.set_log_level(Kado::DEBUG);
    s.decoder.reco.score_to_return2 = 6;
    sel* a = s.word(10, 1, -100, s.root);
    sel* b = s.word(20, 2, -200, a);
    s.word(20, 3, -300, a);
    s.nbest.Compute_Alternates(b);
    int count = 0;
    short score = 0;
    s.nbest.getAlt(count, score);
    for (const char* line : {"N-Best:", "Score Type 6", "NBest hiRaw 500.000000", "Path 0: index 0",
                             "Start Time 1, End Time 20, accumulate 2 paths", "getAlt:"})
        EXPECT_TRUE(s.log.contains(line)) << line << "\n" << s.log.text();
}

}  // namespace

namespace {

TEST(DcNbestTest, PathEndingBeforeThePhraseStartsKeepsAFiniteWeight)
{
    Nbest s;
    s.decoder.deco.dictation = 0x41;
    s.decoder.reco.score_to_return2 = 2;
    sel* y = s.word(38, 1, -500, s.root);
    y->mark = Kado::kRootMark;  // the previous phrase's firm end
    sel* b = s.word(40, 2, -200, y);
    // A path ending at 38, one label before the phrase's first word
    // starts: the per-label difference divides by 1, not by 0.
    s.word(38, 3, -200, s.root);
    s.nbest.Compute_Alternates(b);
    EXPECT_EQ(s.nbest.startTime, 39);
    EXPECT_EQ(s.nbest.accumulated, 2);
    EXPECT_EQ(s.nbest.totalLik, 2.0f);
    EXPECT_EQ(b->wscore, 128);
}

}  // namespace
