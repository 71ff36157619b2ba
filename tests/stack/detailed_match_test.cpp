// The detailed match's queue: batches of distinct strings with their
// duplicates, the batch limit, fetches that must wait, the mumble request,
// the fudge arc and the queue's order; and its construction refusals.
#include "detailed_match.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "dm_host.h"
#include "kado_log_capture.h"
#include "matcher_fixture.h"

namespace {

using kado_test::MatcherWorld;

struct QueueRig {
    explicit QueueRig(MatcherWorld::Options const& o = MatcherWorld::Options()) : world(o) {}
    void make()
    {
        dm.reset(new Kado::DM_HOST(*world.context, &world.cloud, &world.labels, &world.ranks,
                                   &world.vocabs, world.params, &world.decoder.deco,
                                   &world.decoder.reco, nullptr));
    }
    // An element for a baseform.
    Kado::sel* element(int bsf, int word, int voc = 0, int mark = 0, int fm = 0)
    {
        elements.emplace_back(new Kado::sel());
        Kado::sel* e = elements.back().get();
        e->bsf = bsf;
        e->word = word;
        e->voc = int16_t(voc);
        e->mark = mark;
        e->fm = int16_t(fm);
        return e;
    }
    Kado::bndy boundary(int first = 0, int count = 1)
    {
        Kado::bndy b = Kado::bndy();
        b.first = first;
        b.time = first + count - 1;
        b.count = int16_t(count);
        return b;
    }
    Kado::DM_Shared& shared() { return world.context->dm; }

    MatcherWorld world;
    std::unique_ptr<Kado::DM_HOST> dm;
    std::vector<std::unique_ptr<Kado::sel>> elements;
};

// Every pronunciation of three phones over a to e.
std::vector<kado_tools::Pronunciation> Lexicon() { return kado_test::Words(125, 3); }

TEST(DetailedMatchTest, SilenceStringAndContextWidths)
{
    QueueRig rig;
    ASSERT_TRUE(rig.world.rankOk);
    rig.make();
    ASSERT_TRUE(rig.dm->ok());
    EXPECT_EQ(rig.dm->leftContextM, 1);
    EXPECT_EQ(rig.dm->maxAlloarcsM, (1 + rig.dm->rightContextM) * 3 + 512);
    // The silence phone after the boundary phone: its first arc's
    // alloarc for that context (0), then its other two.
    ASSERT_EQ(rig.dm->silenceStringM[-1], 3);
    EXPECT_EQ(rig.dm->silenceStringM[0], 0);
    EXPECT_EQ(rig.dm->silenceStringM[1], 2);
    EXPECT_EQ(rig.dm->silenceStringM[2], 3);
    EXPECT_EQ(rig.dm->silenceArcsM[0], 0);
    EXPECT_EQ(rig.dm->silenceArcsM[2], 2);
    EXPECT_EQ(rig.shared().toastRes.status, Kado::kDmFailed);
}

// Construction fails when the boundary phone has no room before the
// silence phone, or the silence phone does not give 1 to 3 alloarcs.
TEST(DetailedMatchTest, ConstructionRefusals)
{
    struct Case {
        char const* what;
        bool leftContext;
        int silenceLeaves;
    } const cases[] = {{"left context 0", false, 1}, {"a silence string of 4 alloarcs", true, 2}};
    for (Case const& c : cases) {
        MatcherWorld::Options o;
        o.leftContext = c.leftContext;
        o.silenceLeaves = c.silenceLeaves;
        QueueRig rig(o);
        ASSERT_TRUE(rig.world.transducer.built) << c.what;
        rig.make();
        EXPECT_FALSE(rig.dm->ok()) << c.what;
        Kado::bndy b = rig.boundary();
        Kado::dmResultsStem* items = nullptr;
        EXPECT_LT(rig.dm->getResults(&b, items, 0), 0) << c.what;
    }
}

struct Submitted {
    QueueRig rig;
    std::vector<kado_tools::Pronunciation> words = Lexicon();
    Submitted()
    {
        rig.world.addPool("p", words);
        rig.make();
    }
    int bsf(int i) { return rig.world.id(words[size_t(i)].spelling.c_str()); }
};

TEST(DetailedMatchTest, DuplicatesShareResults)
{
    Submitted s;
    QueueRig& rig = s.rig;
    // Ten candidates, eight pronunciations: w5 three times (twice the same
    // word of the same vocabulary extending path 1, once from path 2).
    int const order[] = {0, 5, 1, 2, 5, 3, 4, 6, 5, 7};
    int const marks[] = {0, 1, 0, 0, 1, 0, 0, 0, 2, 0};
    int const fms[] = {0, 10, 0, 0, 30, 0, 0, 0, 0, 0};
    for (int k = 0; k < 10; ++k)
        ASSERT_EQ(rig.dm->submitBaseform(
                      rig.element(s.bsf(order[k]), order[k], 0, marks[k], fms[k]), 0, nullptr),
                  0);
    for (int i = 0; i < 60; ++i)
        rig.world.frame({0});
    rig.world.stream.end();
    Kado::bndy b = rig.boundary();
    Kado::dmResultsStem* items = nullptr;
    ASSERT_EQ(rig.dm->getResults(&b, items, 0), 10);
    int toast = 0;
    std::vector<void const*> results;
    for (int i = 0; i < 10; ++i) {
        if (items[i].item == &rig.shared().toastRes) {
            ++toast;
            continue;
        }
        if (std::find(results.begin(), results.end(), items[i].item) == results.end())
            results.push_back(items[i].item);
    }
    EXPECT_EQ(toast, 1);
    EXPECT_EQ(results.size(), 8u);
    // The kept element of the pair carries the larger fm.
    int kept30 = 0;
    for (int i = 0; i < 10; ++i)
        if (items[i].item != &rig.shared().toastRes && items[i].sel->word == 5 &&
            items[i].sel->mark == 1)
            kept30 += items[i].sel->fm == 30;
    EXPECT_EQ(kept30, 1);
    EXPECT_EQ(rig.dm->getResults(&b, items, 0), 0);
}

TEST(DetailedMatchTest, BatchesHoldEightyStrings)
{
    Submitted s;
    QueueRig& rig = s.rig;
    for (int i = 0; i < 81; ++i)
        rig.dm->submitBaseform(rig.element(s.bsf(i), i), 0, nullptr);
    for (int i = 0; i < 60; ++i)
        rig.world.frame({0});
    rig.world.stream.end();
    Kado::bndy b = rig.boundary();
    Kado::dmResultsStem* items = nullptr;
    EXPECT_EQ(rig.dm->getResults(&b, items, 0), 80);
    EXPECT_EQ(rig.dm->getResults(&b, items, 0), 1);
    EXPECT_EQ(rig.dm->getResults(&b, items, 0), 0);
    EXPECT_EQ(rig.shared().dmState, 0);
    EXPECT_EQ(rig.shared().dmStem.count, 0);
}

TEST(DetailedMatchTest, TooFewLabelsWaitWithTheQueueIntact)
{
    Submitted s;
    QueueRig& rig = s.rig;
    for (int i = 0; i < 3; ++i)
        rig.dm->submitBaseform(rig.element(s.bsf(i), i), 0, nullptr);
    for (int i = 0; i < 5; ++i)
        rig.world.frame({0});
    Kado::bndy b = rig.boundary();
    Kado::dmResultsStem* items = nullptr;
    EXPECT_EQ(rig.dm->getResults(&b, items, 0), Kado::kDmWait);
    EXPECT_EQ(rig.shared().dmStem.count, 3);
    EXPECT_EQ(rig.shared().dmState, 0);
    for (int i = 0; i < 60; ++i)
        rig.world.frame({0});
    rig.world.stream.end();
    EXPECT_EQ(rig.dm->getResults(&b, items, 0), 3);
}

TEST(DetailedMatchTest, SecondMumbleIsIgnored)
{
    QueueRig rig;
    rig.make();
    Kado::sel* first = rig.element(Kado::kMumbleBaseform, 1);
    Kado::sel* second = rig.element(Kado::kMumbleBaseform, 2);
    rig.dm->submitMumble(first);
    rig.dm->submitMumble(second);
    EXPECT_EQ(rig.shared().dmState, 2);
    ASSERT_EQ(rig.shared().dmStem.count, 1);
    EXPECT_EQ(rig.shared().dmStem.items[0].sel, first);
    EXPECT_EQ(rig.shared().dmStem.items[0].item, &rig.shared().res[0]);
    EXPECT_EQ(rig.shared().res[0].alloarcs, rig.dm->silenceStringM);
}

TEST(DetailedMatchTest, FudgeArcPosition)
{
    struct Case {
        double fudge;
        int implicit;
        int at;  // -1: no arc replaced
    } const cases[] = {{0.0, 1, -1}, {0.5, 1, 5}, {0.5, 0, 8}};
    for (Case const& c : cases) {
        QueueRig rig;
        auto const words = Lexicon();
        rig.world.addPool("p", words);
        rig.world.params.insert("DM_Fudge_Trans", c.fudge);
        rig.world.params.insert("DM_Implicit_XX", c.implicit);
        rig.make();
        rig.dm->submitBaseform(rig.element(rig.world.id("w0"), 0), 0, nullptr);
        for (int i = 0; i < 60; ++i)
            rig.world.frame({0});
        rig.world.stream.end();
        Kado::bndy b = rig.boundary();
        Kado::dmResultsStem* items = nullptr;
        ASSERT_EQ(rig.dm->getResults(&b, items, 0), 1);
        Kado::dmResStruct const& r = rig.shared().res[0];
        ASSERT_EQ(Kado::AlloarcLength(r.alloarcs), 9);
        for (int k = 0; k < 9; ++k) {
            int16_t const arc = rig.world.transducer.trans.ArcofAlloarc(r.alloarcs[k]);
            EXPECT_EQ(r.arcs[k], k == c.at ? kado_test::kMatcherArcs : arc)
                << c.fudge << " " << c.implicit << " " << k;
        }
    }
}

// Items sorted by alloarc string (a prefix first), then by mark.
TEST(DetailedMatchTest, QueueOrder)
{
    Submitted s;
    QueueRig& rig = s.rig;
    // w0 = a a a, w1 = b a a, w5 = a b a; marks descending.
    int const order[] = {1, 5, 0, 0, 1};
    int const marks[] = {4, 3, 2, 1, 0};
    for (int k = 0; k < 5; ++k)
        rig.dm->submitBaseform(rig.element(s.bsf(order[k]), order[k], 0, marks[k]), 0, nullptr);
    for (int i = 0; i < 60; ++i)
        rig.world.frame({0});
    rig.world.stream.end();
    Kado::bndy b = rig.boundary();
    Kado::dmResultsStem* items = nullptr;
    ASSERT_EQ(rig.dm->getResults(&b, items, 0), 5);
    int const wantWords[] = {0, 0, 5, 1, 1};
    int const wantMarks[] = {1, 2, 3, 0, 4};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(items[i].sel->word, wantWords[i]) << i;
        EXPECT_EQ(items[i].sel->mark, wantMarks[i]) << i;
    }
}

// A mumble over a stretch too short for a pass: once the speech has ended
// it is one silence frame at the stretch's end; before, the fetch waits.
TEST(DetailedMatchTest, MumbleOfAShortStretch)
{
    QueueRig rig;
    rig.make();
    for (int i = 0; i < 10; ++i)
        rig.world.frame({2});
    Kado::bndy b = rig.boundary(0, 1);
    Kado::dmResultsStem* items = nullptr;
    rig.dm->submitMumble(rig.element(Kado::kMumbleBaseform, 1));
    EXPECT_EQ(rig.dm->getResults(&b, items, 0), Kado::kDmWait);
    EXPECT_EQ(rig.shared().dmState, 2);
    rig.world.stream.end();
    ASSERT_EQ(rig.dm->getResults(&b, items, 0), 1);
    Kado::dmResStruct const& r = *static_cast<Kado::dmResStruct const*>(items[0].item);
    EXPECT_EQ(r.status, Kado::kDmSilence);
    EXPECT_EQ(r.first, 9);
    EXPECT_EQ(r.end, 9);
    EXPECT_EQ(r.start, 9);
    EXPECT_EQ(r.score, 0);
    ASSERT_EQ(r.count, 1);
    EXPECT_EQ(r.values[0], 0);
    EXPECT_EQ(rig.shared().dmState, 0);
}

// A mumble over a long stretch is scored in passes of the silence string
// and ends with a finished or silence result inside the stretch.
TEST(DetailedMatchTest, MumbleOfALongStretch)
{
    QueueRig rig;
    rig.make();
    for (int i = 0; i < 120; ++i)
        rig.world.frame({int16_t(4 + i % 20)});
    rig.world.stream.end();
    Kado::bndy b = rig.boundary(5, 1);
    Kado::dmResultsStem* items = nullptr;
    rig.dm->submitMumble(rig.element(Kado::kMumbleBaseform, 1));
    int const n = rig.dm->getResults(&b, items, 0);
    ASSERT_EQ(n, 1);
    Kado::dmResStruct const& r = rig.shared().res[0];
    EXPECT_GE(r.end, 5);
    EXPECT_LE(r.end, 120);
    EXPECT_GE(r.count, 1);
    EXPECT_EQ(rig.shared().mumbling, 0);
    EXPECT_EQ(rig.shared().dictation, 1);
}

// At DEBUG exactly each handed-out batch is dumped: the header, then a line
// per item with its path, baseform, word, weighted scores and result.
TEST(DetailedMatchTest, BatchDumpAtDebug)
{
    kado_test::LogCapture log("INFO");
    Submitted s;
    QueueRig& rig = s.rig;
    Kado::Logger logger("stack");
    rig.dm->loggerM = &logger;
    logger.set_log_level(Kado::DEBUG);
    rig.world.decoder.reco.fm_weight1 = 256;
    rig.world.decoder.reco.lm_weight1 = 256;
    Kado::sel* e = rig.element(s.bsf(3), 3, 0, 6, 512);
    e->lm = -256;
    rig.dm->submitBaseform(e, 0, nullptr);
    for (int i = 0; i < 60; ++i)
        rig.world.frame({0});
    rig.world.stream.end();
    Kado::bndy b = rig.boundary(0, 1);
    Kado::dmResultsStem* items = nullptr;
    ASSERT_EQ(rig.dm->getResults(&b, items, 0), 1);
    EXPECT_TRUE(log.contains("DM: run match for 1 baseforms. lb=0 mlb=0")) << log.text();
    EXPECT_TRUE(log.contains("\nDM results produced at time 0")) << log.text();
    EXPECT_TRUE(log.contains("dm# path baseform   word  wfmsc    dmsc  mlb sil"));
    // Item 0, path 7, the baseform's index, word 3, (512 - 256) / 256.
    char head[64];
    std::snprintf(head, sizeof head, "%3d%5d%9d%7d%7.2f", 0, 7, s.bsf(3) & 0xFFFFF, 3, 1.0);
    EXPECT_TRUE(log.contains(head)) << head << "\n" << log.text();
    EXPECT_TRUE(log.contains(" V1 ")) << log.text();
}

}  // namespace
