// The fast-match search: converted parameters, the list-everything mode,
// list reuse, the boundary stack, leftovers past the window, the path
// cutoffs, the list's pruning and histogram, and impossible path sums.
#include "fm_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "matcher_fixture.h"
#include "score_arithmetic.h"

namespace {

using kado_test::AlloarcsOf;
using kado_test::MatcherWorld;

struct FmRig {
    FmRig()
    {
        world.params.insert("FM_Static_Path_Cutoff", -40.0);
        world.params.insert("FM_Dynamic_Path_Cutoff", -40.0);
    }
    void make()
    {
        fm.reset(new Kado::FM_Host(*world.context, &world.cloud, &world.labels, &world.ranks,
                                   &world.vocabs, world.params, nullptr));
    }
    int run(std::vector<int> vocs, int first = 0, int time = 0, int count = 1)
    {
        boundary = Kado::bndy();
        boundary.first = first;
        boundary.time = time;
        boundary.count = int16_t(count);
        return fm->Run_Match(int(vocs.size()), vocs.data(), &boundary, 0);
    }
    std::vector<FM_ScoreStruct> list() const
    {
        auto const& s = world.context->fm;
        return std::vector<FM_ScoreStruct>(s.FM_Scores, s.FM_Scores + fm->matched);
    }
    // Frames of one phone each (its three arcs' alloarcs at rank 1).
    void phones(std::vector<int> const& ps)
    {
        for (int p : ps)
            for (int16_t a : AlloarcsOf({p}))
                world.frame({a});
    }

    MatcherWorld world;
    std::unique_ptr<Kado::FM_Host> fm;
    Kado::bndy boundary;
};

TEST(FmHostTest, ConvertedDefaults)
{
    MatcherWorld world;
    ASSERT_TRUE(world.rankOk);
    Kado::FM_Host fm(*world.context, &world.cloud, &world.labels, &world.ranks, &world.vocabs,
                     world.params, nullptr);
    EXPECT_TRUE(fm.ok());
    EXPECT_EQ(fm.static_loop_log, -3840);
    EXPECT_EQ(fm.dynamic_loop_log, -5120);
    EXPECT_EQ(fm.truncation_log, -2048);
    EXPECT_EQ(fm.overflow_log, -3840);
    EXPECT_EQ(fm.tail_scale_x256, 76);
    EXPECT_EQ(fm.list_threshold_x256, -5120);
    EXPECT_EQ(fm.rematch_delta_x256, -2560);
    EXPECT_EQ(fm.bad_best_x256, 0);
    ASSERT_EQ(fm.rank_log_probs.size(), 4u);
    EXPECT_EQ(fm.rank_log_probs[0], -77);  // log10(0.5) x 256, truncated
    EXPECT_EQ(fm.work.sizeof_out_probs, kado_test::kMatcherPhones + 1);
}

// A rank-probability list shorter than a frame's labels is refused: the
// matcher never reads past it.
TEST(FmHostTest, ShortRankListIsRefused)
{
    MatcherWorld world;
    world.ranks.numRankProbsM = 2;  // fewer than the 4 labels a frame
    Kado::FM_Host fm(*world.context, &world.cloud, &world.labels, &world.ranks, &world.vocabs,
                     world.params, nullptr);
    EXPECT_FALSE(fm.ok());
    Kado::bndy b = Kado::bndy();
    b.count = 1;
    int vocs[1] = {0};
    EXPECT_EQ(fm.Run_Match(1, vocs, &b, 0), 6);
}

TEST(FmHostTest, ListEverythingInTreeOrder)
{
    FmRig rig;
    auto const words = kado_test::Words(1000, 5);
    rig.world.addPool("p", words);
    int const v0 = rig.world.addVocabulary(kado_test::Spellings(words));
    int const v1 = rig.world.addVocabulary(kado_test::Spellings(words));
    rig.world.params.insert("FM_Static_Path_Cutoff", -200.0);
    rig.make();
    rig.phones({3, 4});
    rig.world.stream.end();
    ASSERT_EQ(rig.run({v0, v1}), 0);
    int32_t const* cum = rig.world.context->fm.cum_match;
    EXPECT_EQ(cum[0], 0);
    EXPECT_EQ(cum[1], 1000);
    EXPECT_EQ(cum[2], 1500);
    std::vector<int> leaves;
    FM_Item const& tree = *rig.world.vocabs.Get(v0)->fm_tree;
    for (int p = 0; p < tree.num_nodes; ++p)
        if (FM_Item::IsLeaf(tree.tree[p])) leaves.push_back(FM_Item::LexemeOf(tree.tree[p]));
    auto const list = rig.list();
    ASSERT_EQ(list.size(), 1500u);
    for (int i = 0; i < 1500; ++i) {
        EXPECT_EQ(list[size_t(i)].lexeme, leaves[size_t(i % 1000)]) << i;
        EXPECT_EQ(list[size_t(i)].score, 0);
    }
}

// A word whose alloarcs stand at rank 1 through the window is listed with
// the best score of the list.
TEST(FmHostTest, BestWordIsListedWithTheBestScore)
{
    FmRig rig;
    auto const words = kado_test::Words(25, 2);
    rig.world.addPool("p", words);
    int const v = rig.world.addVocabulary(kado_test::Spellings(words));
    rig.make();
    // w7: phones 3 + 7 % 5 = 5 and 3 + 1 = 4; then silence.
    rig.phones({5, 4, 0, 0});
    rig.world.stream.end();
    ASSERT_EQ(rig.run({v}), 0);
    auto const list = rig.list();
    ASSERT_FALSE(list.empty());
    auto best = std::max_element(list.begin(), list.end(),
                                 [](auto const& a, auto const& b) { return a.score < b.score; });
    EXPECT_EQ(best->lexeme, 8);  // lexeme i + 1 for word i
    for (auto const& e : list)
        if (e.lexeme != 8) {
            EXPECT_LT(e.score, best->score);
        }
}

TEST(FmHostTest, ReuseOfTheLastList)
{
    FmRig rig;
    auto const words = kado_test::Words(25, 2);
    rig.world.addPool("p", words);
    int const v = rig.world.addVocabulary(kado_test::Spellings(words));
    int const g = rig.world.addVocabulary(kado_test::Spellings(words));
    rig.world.vocabs.Get(g)->flags |= Kado::kVocabGrammar;
    rig.world.params.insert("FM_Bad_List_Length", 0);  // no rematch
    rig.make();
    rig.phones({5, 4, 0, 0, 0, 0, 0});
    rig.world.stream.end();
    ASSERT_EQ(rig.run({v}, 0, 0), 0);
    auto const first = rig.list();
    int const reused = rig.fm->work.total_reused;
    ASSERT_EQ(rig.run({v}, 0, 5), 0);
    EXPECT_EQ(rig.fm->work.total_reused, reused + 1);
    auto const second = rig.list();
    ASSERT_EQ(first.size(), second.size());
    EXPECT_TRUE(std::equal(
        first.begin(), first.end(), second.begin(),
        [](auto const& a, auto const& b) { return a.lexeme == b.lexeme && a.score == b.score; }));
    ASSERT_EQ(rig.run({v}, 0, 11), 0);
    EXPECT_EQ(rig.fm->work.total_reused, reused + 1);
    // Another vocabulary list is no reuse either.
    ASSERT_EQ(rig.run({v, g}, 0, 11), 0);
    EXPECT_EQ(rig.fm->work.total_reused, reused + 1);
    // A grammar vocabulary among them: the next match searches again.
    ASSERT_EQ(rig.run({v, g}, 0, 12), 0);
    EXPECT_EQ(rig.fm->work.total_reused, reused + 1);
}

TEST(FmHostTest, BoundaryLevelAndFirstCutFrame)
{
    FmRig rig;
    auto const words = kado_test::Words(5, 1);
    rig.world.addPool("p", words);
    int const v = rig.world.addVocabulary(kado_test::Spellings(words));
    rig.make();
    for (int i = 0; i < 10; ++i)
        rig.world.frame({4});
    rig.world.stream.end();
    ASSERT_EQ(rig.run({v}, 0, 2, 3), 0);
    Kado::FM_PathStruct const* stk = rig.fm->work.stk;
    rig.fm->Init_Stack(&rig.boundary);
    EXPECT_EQ(stk[0].first, 0);
    EXPECT_EQ(stk[0].last, 2);
    EXPECT_EQ(stk[0].dist_last, 2);
    EXPECT_EQ(stk[1].cut_frame, 5);
}

// Past numFrames - 3 a path keeps its best score as a leftover, which
// grows by 256 a phone: the per-phone penalty is cancelled, so further
// phones leave the score as it is.
TEST(FmHostTest, LeftoverPastTheWindow)
{
    FmRig rig;
    auto const words = kado_test::Words(5, 1);
    rig.world.addPool("p", words);
    int const v = rig.world.addVocabulary(kado_test::Spellings(words));
    rig.make();
    for (int i = 0; i < 6; ++i)
        rig.world.frame({4});
    rig.world.stream.end();
    ASSERT_EQ(rig.run({v}), 0);
    Kado::FM_Host& fm = *rig.fm;
    fm.Init_Stack(&rig.boundary);
    fm.loop_cutoff = fm.overflow_scale + fm.dynamic_loop_cutoff;
    Kado::FM_PathStruct const* stk = fm.work.stk;
    std::vector<int> scores{0};
    for (int L = 1; L <= 5; ++L) {
        int32_t const before = stk[L - 1].leftover;
        scores.push_back(fm.Path_Score(3, L));
        if (L >= 2 && before != Kado::kNoScore && stk[L - 1].first <= stk[L - 1].last) {
            EXPECT_GE(stk[L].leftover, before + 256) << L;
        }
        EXPECT_NE(stk[L].leftover, Kado::kNoScore) << L;
        fm.Normalize(L);
    }
    EXPECT_EQ(scores[4], scores[3]);
    EXPECT_EQ(scores[5], scores[4]);
}

TEST(FmHostTest, PathCutoffsStayAtTheBaseWithoutDynamicRaising)
{
    for (int dynamic : {0, 1}) {
        FmRig rig;
        auto const words = kado_test::Words(25, 2);
        rig.world.addPool("p", words);
        int const v = rig.world.addVocabulary(kado_test::Spellings(words));
        rig.world.params.insert("FM_Use_Dynamic", dynamic);
        rig.world.params.insert("FM_Relative_Cutoff_Delta", 5.0);
        rig.world.params.insert("FM_Bad_List_Length", 0);  // no rematch
        rig.make();
        rig.phones({5, 4, 0, 0, 0, 0});
        rig.world.stream.end();
        ASSERT_EQ(rig.run({v}), 0);
        ASSERT_GT(rig.fm->matched, 0);
        int16_t const base = Kado::FmX256(-40.0);
        int raised = 0;
        for (int16_t c : rig.fm->path_cutoffs) {
            EXPECT_GE(c, base);
            raised += c != base;
        }
        if (dynamic)
            EXPECT_GT(raised, 0);
        else
            EXPECT_EQ(raised, 0);
    }
}

// Drives the list directly.
struct ListRig {
    ListRig()
    {
        rig.make();
        Kado::FM_Host& fm = *rig.fm;
        fm.matched = 0;
        fm.min_path_prob = -10000;
        fm.hist_shift = 6;
        fm.lvl_pruned = 0;
        fm.num_pruned = 0;
        fm.worst_score = -32000;
        fm.best_score = 32000;
        std::fill(fm.histogram, fm.histogram + Kado::FM_Host::kHistogramBins, int16_t(0));
        fm.voc_index = 0;
        fm.searched_vocs = 1;
        rig.world.context->fm.cum_match[0] = 0;
    }
    FmRig rig;
};

TEST(FmHostTest, OverflowPrunesAtOnceAndListingGoesOn)
{
    ListRig l;
    Kado::FM_Host& fm = *l.rig.fm;
    bool pruned = false;
    int peak = 0;
    for (int i = 0; i < 7000; ++i) {
        int const before = fm.matched;
        fm.Add_Leaf(-10000 + i, i, 1);
        peak = std::max(peak, fm.matched);
        if (before == Kado::FM_Shared::kMaxScores - 1 && fm.matched <= Kado::FM_Host::kMaxKept)
            pruned = true;
    }
    EXPECT_TRUE(pruned);
    EXPECT_LT(peak, Kado::FM_Shared::kMaxScores);
    EXPECT_GT(fm.matched, 0);
    // Listing went on after the prune, in ascending order of score.
    EXPECT_EQ(l.rig.world.context->fm.FM_Scores[fm.matched - 1].lexeme, 6999);
}

TEST(FmHostTest, HistogramIsRefinedAtMostTwice)
{
    ListRig l;
    Kado::FM_Host& fm = *l.rig.fm;
    // Every entry in one bin: refining cannot separate them.
    for (int i = 0; i < 3000; ++i) {
        fm.histogram[0]++;
        l.rig.world.context->fm.FM_Scores[i] = FM_ScoreStruct{i, -10000, 0, 0, 0};
    }
    fm.matched = 3000;
    fm.PruneList();
    EXPECT_EQ(fm.hist_shift, 4);
    fm.PruneList();
    EXPECT_EQ(fm.hist_shift, 4);
    EXPECT_LE(fm.matched, Kado::FM_Host::kMaxKept);
    // A new search starts again at 64.
    std::vector<int> none;
    fm.Search_Tree(0, none.data());
    EXPECT_EQ(fm.hist_shift, 6);
}

// Every word of a large tree scores far above the histogram's range (a
// frame constant larger than the floor's cost makes every phone gain); the
// spoken word is the tree's last.  The list must hold it with the best
// score: dropping the top bin, where all those words stand, would keep only
// the words the walk met first.
TEST(FmHostTest, WordsAboveTheHistogramsRangeKeepTheBestLateInTheTree)
{
    FmRig rig;
    auto const words = kado_test::Words(625, 4);  // every string of 4 phones
    rig.world.addPool("p", words);
    int const v = rig.world.addVocabulary(kado_test::Spellings(words));
    // 1.2 decades a frame: a phone listed first gains 0.9, one not listed
    // loses 0.3; the path cutoff lies 40 decades below the boundary, so
    // nearly every word stands beyond the histogram's 30 decades.
    rig.world.params.insert("FM_Tail_Scale_Exponent", 1.2);
    rig.make();
    // w624, "e e e e", the last word in the tree; the silence phone's
    // alloarcs fill the rest of every frame.
    for (int16_t a : AlloarcsOf({7, 7, 7, 7}))
        rig.world.frame({a, 1, 2, 3});
    for (int i = 0; i < 40; ++i)
        rig.world.frame({1, 2, 3, 24});
    rig.world.stream.end();
    ASSERT_EQ(rig.run({v}), 0);
    auto const list = rig.list();
    ASSERT_FALSE(list.empty());
    EXPECT_LE(list.size(), size_t(rig.fm->FM_Min_List_Length) + 120);
    auto const best = std::max_element(
        list.begin(), list.end(), [](auto const& a, auto const& b) { return a.score < b.score; });
    EXPECT_EQ(best->lexeme, 625);
}

// The list driven directly: scores rising beyond the histogram's range.
// What stays is the best of them, whatever their order.
TEST(FmHostTest, PruningAboveTheHistogramsRangeKeepsTheBest)
{
    for (bool rising : {true, false}) {
        ListRig l;
        Kado::FM_Host& fm = *l.rig.fm;
        int const n = 1200;
        for (int i = 0; i < n; ++i) {
            int const rank = rising ? i : n - 1 - i;
            fm.Add_Leaf(20 * rank, rank, 1);  // -10000 + 7616 is the top bin's floor
        }
        fm.PruneList();
        auto const list = l.rig.list();
        ASSERT_FALSE(list.empty()) << rising;
        EXPECT_LE(list.size(), size_t(fm.FM_Min_List_Length) + 120) << rising;
        int lowest = n;
        for (auto const& e : list)
            lowest = std::min(lowest, e.lexeme);
        // Every word better than the lowest kept one is kept too.
        EXPECT_EQ(int(list.size()), n - lowest) << rising;
        EXPECT_GE(lowest, n - int(fm.FM_Min_List_Length) - 120) << rising;
    }
}

// Path sums are 16-bit and saturate; an impossible sum stays impossible
// and is never listed.
TEST(FmHostTest, ImpossiblePathSumsStayImpossible)
{
    FmRig rig;
    auto const words = kado_test::Words(5, 1);
    rig.world.addPool("p", words);
    int const v = rig.world.addVocabulary(kado_test::Spellings(words));
    rig.make();
    for (int i = 0; i < 12; ++i)
        rig.world.frame({4});
    rig.world.stream.end();
    ASSERT_EQ(rig.run({v}), 0);
    Kado::FM_Host& fm = *rig.fm;
    fm.Init_Stack(&rig.boundary);
    fm.loop_cutoff = fm.overflow_scale + fm.dynamic_loop_cutoff;
    for (int16_t start : {int16_t(-32400), int16_t(-32700), int16_t(-32768)}) {
        fm.work.stk[0].score = start;
        int const s = fm.Path_Score(7, 1);  // a phone never at rank 1
        EXPECT_LE(s, Kado::kLogZeroScore) << start;
        int const matched = fm.matched;
        fm.worst_score = -32768;
        fm.Add_Leaf(s, 1, 2);
        EXPECT_EQ(fm.matched, matched);
    }
    // A gain that would wrap a bad sum to a good one leaves it bad.
    fm.work.stk[0].score = -32768;
    fm.overflow_offset = -20000;
    EXPECT_LE(fm.Path_Score(4, 1), Kado::kLogZeroScore);
}

// A cut frame of 200 (one past the last path cutoff) takes the cutoff of
// frame 199; labels outside the alloarcs leave the frame scores at the
// floor.
TEST(FmHostTest, CutFrameClampAndLabelsOutOfRange)
{
    FmRig rig;
    auto const words = kado_test::Words(5, 1);
    rig.world.addPool("p", words);
    int const v = rig.world.addVocabulary(kado_test::Spellings(words));
    rig.make();
    rig.world.frame({-3, 25, 30000, 4});
    rig.world.frame({4});
    rig.world.frame({4});
    rig.world.stream.end();
    ASSERT_EQ(rig.run({v}), 0);
    Kado::FM_Host& fm = *rig.fm;
    fm.path_cutoffs[199] = 77;
    EXPECT_EQ(fm.cutoff(200), 77);
    EXPECT_EQ(fm.cutoff(199), 77);
    int32_t const* rows = fm.work.out_probs.data();
    int const W = Kado::FM_SearchArrays::kRowFrames;
    int32_t const floor = fm.tail_scale_exp + fm.floor_log_prob;
    for (int p = 0; p < kado_test::kMatcherPhones; ++p)
        if (p != 1) {
            EXPECT_EQ(rows[p * W + 0], floor) << p;
        }
    // Alloarc 4 (arc 3, phone 1) stands at rank 4 of frame 0.
    EXPECT_EQ(rows[1 * W + 0], fm.tail_scale_exp + fm.rank_log_probs[3]);
}

// A poor first search (best score not above FM_Bad_Best_Score, fewer than
// FM_Bad_List_Length words) is run again with lowered cutoffs, and its
// list is not reused.
TEST(FmHostTest, PoorMatchIsRunAgain)
{
    FmRig rig;
    auto const words = kado_test::Words(25, 2);
    rig.world.addPool("p", words);
    int const v = rig.world.addVocabulary(kado_test::Spellings(words));
    rig.world.params.insert("FM_Bad_List_Length", 100);
    rig.make();
    rig.phones({5, 4, 0, 0, 0, 0});
    rig.world.stream.end();
    ASSERT_EQ(rig.run({v}), 0);
    ASSERT_LE(rig.fm->best_score, 0);
    EXPECT_EQ(rig.fm->static_path_cutoff, Kado::FmX256(-40.0) + Kado::FmX256(-10.0));
    EXPECT_EQ(rig.fm->relative_cutoff_delta, Kado::FmX256(100.0) - Kado::FmX256(-10.0));
    EXPECT_EQ(rig.fm->work.voc_count, -1);
    EXPECT_EQ(rig.fm->last_mlb, -99);
    EXPECT_EQ(rig.fm->hist_shift, 6);
}

// Words found in a vocabulary's state-zero tree move to the range of the
// vocabulary they belong to, after its own words; when that vocabulary is
// not matched they are dropped.
TEST(FmHostTest, StateZeroWordsJoinTheirOwnersRange)
{
    FmRig rig;
    auto const words = kado_test::Words(25, 2);
    rig.world.addPool("p", words);
    auto const spellings = kado_test::Spellings(words);
    int const a = rig.world.addVocabulary({spellings.begin(), spellings.begin() + 10});
    int const g = rig.world.addVocabulary({spellings.begin() + 10, spellings.end()});
    Kado::DC_Vocab* owner = rig.world.vocabs.Get(a);
    owner->state_zero_tree.reset(new FM_Item(a, "sz"));
    owner->state_zero_tree->Init_Merge(1, &rig.world.transducer.trans);
    ASSERT_EQ(owner->state_zero_tree->Merge_Tree(*rig.world.vocabs.Get(g)->fm_tree, g,
                                                 &rig.world.transducer.trans),
              0);
    rig.world.params.insert("FM_Bad_List_Length", 0);
    rig.make();
    rig.phones({5, 4, 0, 0, 0, 0});
    rig.world.stream.end();

    ASSERT_EQ(rig.run({a, g}), 0);
    EXPECT_EQ(rig.fm->state_zero_found, 1);
    int32_t const* cum = rig.world.context->fm.cum_match;
    auto const list = rig.list();
    int embedded = 0;
    for (int j = cum[0]; j < cum[1]; ++j)
        EXPECT_EQ(list[size_t(j)].embedded, 0) << j;
    bool inTail = false;
    for (int j = cum[1]; j < cum[2]; ++j) {
        FM_ScoreStruct const& e = list[size_t(j)];
        if (e.embedded) {
            inTail = true;
            ++embedded;
            EXPECT_GE(e.lexeme, 1);
            EXPECT_LE(e.lexeme, 15);
        } else {
            EXPECT_FALSE(inTail) << "own words come first";
        }
    }
    EXPECT_GT(embedded, 0);

    ASSERT_EQ(rig.run({a}), 0);
    for (auto const& e : rig.list())
        EXPECT_EQ(e.embedded, 0);
}

}  // namespace
