// The decision: which elements the next step of the search extends.
#include "dc_decid.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "dc_insel.h"
#include "dc_print.h"
#include "kado_log_capture.h"
#include "search_scene.h"

namespace {

using Kado::sel;
using kado_test::SearchScene;

struct Decid : SearchScene {
    Decid()
        : logger("stack"),
          insel(&decoder.deco, &decoder.reco, &pools),
          decid(&decoder.deco, &decoder.reco, &logger)
    {
        insel.Initialize(nullptr, &vocabs);
        decid.Initialize(&vocabs, nullptr);
        text = vocabulary({"a", "b", "c"});
        decoder.reco.envelope_delta = 896;
        decoder.reco.extn_backup = 0;
        decoder.deco.dawn = stackAt(0);
    }
    ~Decid() { Kado::pathx_release(paths); }
    sel* word(int32_t time, int32_t lik, sel* parent = nullptr, int w = 1)
    {
        sel* e = newSel(time, w, text, lik);
        e->dmsum = lik + 7 * time + w;
        EXPECT_EQ(insel.dc_insel(e, parent ? parent : root), 1);
        if (e->stk) e->stk->bndy.time = time;
        return e;
    }
    std::vector<sel*> chosen() const
    {
        return std::vector<sel*>(paths.paths, paths.paths + paths.count);
    }

    Kado::Logger logger;
    Kado::DC_Insel insel;
    Kado::DC_Decid decid;
    Kado::pathx paths{};
    int text = 0;
};

// Open elements down to exactly D below the envelope are taken, best first.
TEST(DcDecidTest, BandEdge)
{
    Decid s;
    sel* a = s.word(10, -1000);
    sel* b = s.word(10, -1000 - 896, nullptr, 2);
    s.word(10, -1000 - 897, nullptr, 3);
    s.decid.dc_decid(&s.paths, 0);
    EXPECT_EQ(s.chosen(), (std::vector<sel*>{a, b}));
    EXPECT_EQ(s.paths.mumble, 0);
    EXPECT_EQ(s.paths.time, 10);
    EXPECT_EQ(s.paths.origin[1], 1);
    EXPECT_EQ(s.paths.first_added, -1);
    EXPECT_EQ(s.paths.after_fetch, -1);
    EXPECT_EQ(s.paths.before_implicit, -1);
    EXPECT_EQ(s.stackAt(10)->env, -1000);
    EXPECT_EQ(s.decoder.deco.dawn, s.stackAt(10));
    // The root stack's elements all have children: no part in the envelope.
    EXPECT_EQ(s.stackAt(0)->env, Kado::kNoEnvelope);
}

// A negative envelope delta from the parameters, down to the lowest the
// parameter reader gives, empties every band: the best open element starts
// a mumble step, and the envelope of its stack does not start (and stay)
// above every likelihood, as a start wrapped past the integer range would.
TEST(DcDecidTest, EnvelopeDeltaFarBelowZero)
{
    for (int32_t delta : {-896, -1100000000, INT32_MIN}) {
        SCOPED_TRACE(delta);
        Decid s;
        s.decoder.reco.envelope_delta = delta;
        sel* a = s.word(10, -1000);
        s.decid.dc_decid(&s.paths, 0);
        EXPECT_EQ(s.chosen(), (std::vector<sel*>{a}));
        EXPECT_EQ(s.paths.mumble, 1);
        EXPECT_LE(s.stackAt(10)->env, -1000);
    }
}

// The earlier of two stacks with open elements in their bands is taken,
// though the later holds the better element; the later one's history
// raises the envelope of the earlier by interpolation.
TEST(DcDecidTest, EarlierStackFirst)
{
    Decid s;
    sel* a = s.word(10, -1000);
    s.word(20, -500);
    s.decid.dc_decid(&s.paths, 0);
    EXPECT_EQ(s.chosen(), (std::vector<sel*>{a}));
    // The root's 0 at 0 to -500 at 20: -250 at 10.
    EXPECT_EQ(s.stackAt(10)->env, -250);
    EXPECT_EQ(s.stackAt(20)->env, -500);
}

// "DC-extn-backup" 100 with the latest extended parent ending at 300.
TEST(DcDecidTest, ExtensionBackup)
{
    for (int paced : {0, 1}) {
        SCOPED_TRACE(paced);
        Decid s;
        s.decoder.reco.extn_backup = 100;
        s.word(150, -100);
        s.word(250, -2000, nullptr, 2);
        sel* p = s.word(300, -1500, nullptr, 3);
        s.word(350, -3000, p);
        sel* late = s.word(400, -3500, p, 2);
        s.decid.dc_decid(&s.paths, paced);
        ASSERT_EQ(s.paths.count, 1);
        if (paced) {
            // Only 350 and 400 count; 400 rose by -20 a label, 350 by -30.
            EXPECT_EQ(s.paths.paths[0], late);
            EXPECT_EQ(s.decoder.deco.dawn, s.stackAt(400));
            EXPECT_EQ(s.stackAt(400)->env, -3500);
        } else {
            EXPECT_EQ(s.paths.time, 250);
            EXPECT_EQ(s.decoder.deco.dawn, s.stackAt(250));
            EXPECT_EQ(s.stackAt(300)->env, Kado::kNoEnvelope);
        }
        EXPECT_NE(s.paths.time, 150);
    }
}

// The slope rule passes over an element whose word took no labels.
TEST(DcDecidTest, SlopeSkipsWordsWithoutLabels)
{
    Decid s;
    sel* q = s.word(10, -100);
    s.stackAt(10)->bndy.time = 20;  // labels skipped after q
    s.word(20, -150, q);            // better, but took no labels
    sel* x2 = s.word(20, -400, nullptr, 2);
    s.decid.dc_decid(&s.paths, 1);
    EXPECT_EQ(s.chosen(), (std::vector<sel*>{x2}));
}

// No open element in any band: the best unextended element nearest the
// tail starts a mumble step.
TEST(DcDecidTest, MumbleFallback)
{
    Decid s;
    sel* a = s.word(10, -1000);
    sel* b = s.word(10, -1100, nullptr, 2);
    s.word(20, -1500, a);
    a->nchild = 1;
    b->nchild = 0;  // extended, no child
    s.stackAt(20)->sels->nchild = 2;
    s.decid.dc_decid(&s.paths, 0);
    EXPECT_EQ(s.chosen(), (std::vector<sel*>{b}));
    EXPECT_EQ(s.paths.mumble, 1);
    EXPECT_EQ(s.paths.time, 10);
}

TEST(DcDecidTest, PathsGrowByTen)
{
    Decid s;
    std::vector<sel*> expect;
    for (int i = 0; i < 25; ++i) {
        sel* x = s.newSel(10, 1, s.text, -i);
        x->lmstate = i;
        x->dmsum = i;
        ASSERT_EQ(s.insel.dc_insel(x, s.root), 1);
        expect.push_back(x);
    }
    s.decid.dc_decid(&s.paths, 0);
    EXPECT_EQ(s.chosen(), expect);
    EXPECT_EQ(s.paths.capacity, 30);
}

}  // namespace

namespace {

// At DEBUG exactly the decision logs its envelope and dumps its paths.
TEST(DcDecidTest, DebugTrace)
{
    kado_test::LogCapture log("INFO");
    Decid s;
    Kado::DC_Print print(&s.decoder.deco, &s.decoder.reco, &s.logger);
    print.Initialize(&s.vocabs);
    s.decid.Initialize(&s.vocabs, &print);
    s.word(10, -1000);
    s.word(20, -500);
    s.logger.set_log_level(Kado::DEBUG);
    s.decid.dc_decid(&s.paths, 0);
    EXPECT_TRUE(log.contains("dc_decid: latest sel xtnd at 0")) << log.text();
    EXPECT_TRUE(log.contains("dc_decid: tail at 20, dawn at 10, fence at 0"));
    EXPECT_TRUE(log.contains("Envelope of   2 pts:     20     10(dawn at       10)"));
    EXPECT_TRUE(log.contains("  -1.95  -0.98"));
    EXPECT_TRUE(log.contains("Extending 1 paths at 10"));
    EXPECT_TRUE(log.contains("FND:V1 "));
    log.forget();
    s.logger.set_log_level(Kado::LogLevelEnum(16));
    s.decid.dc_decid(&s.paths, 0);
    EXPECT_FALSE(log.contains("Extending"));
}

}  // namespace

namespace {

// In dictation a grammar word counts for the latest extension only when
// its pending chain ends outside the grammars.
TEST(DcDecidTest, DictationGrammarWordsAndTheLatestExtension)
{
    struct Case {
        const char* name;
        int dictation;
        int pending;  // 0 none, 1 chain ending in text, 2 ending in a grammar
        int32_t dawn;
    };
    std::vector<Case> const cases = {
        {"not dictating", 0, 0, 400},
        {"no pending chain", 1, 0, 250},
        {"chain ends in text", 1, 1, 400},
        {"chain ends in a grammar", 1, 2, 250},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Decid s;
        int const grammar = s.vocabulary({"g"}, Kado::kVocabGrammar);
        s.decoder.deco.dictation = c.dictation;
        sel* p = s.word(300, -1500);
        sel* q = s.word(250, -1000, nullptr, 2);
        sel* g = s.newSel(400, 1, grammar, -2500);
        ASSERT_EQ(s.insel.dc_insel(g, p), 1);
        sel tail = *q;
        tail.voc = int16_t(grammar);
        tail.pending = nullptr;
        sel middle = *q;
        middle.pending = c.pending == 2 ? &tail : q;
        if (c.pending) g->pending = &middle;
        s.decid.dc_decid(&s.paths, 0);
        ASSERT_NE(s.decoder.deco.dawn, nullptr);
        EXPECT_EQ(s.decoder.deco.dawn->time, c.dawn);
    }
}

}  // namespace
