// The stack decoder's diagnostic dumps.
#include "dc_print.h"

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dc_insel.h"
#include "kado_log_capture.h"
#include "search_scene.h"

namespace {

using Kado::sel;
using kado_test::SearchScene;

// Fixture for the dump tests: word() grows paths under the scene's roots through DC_Insel,
// DC_Print logs them, and records() hands back the logged lines. The printer stays silent at the
// other levels tried below, so the constructor sets DEBUG.
struct Dumps : SearchScene {
    Dumps()
        : log("INFO"),
          logger("stack"),
          print(&decoder.deco, &decoder.reco, &logger),
          insel(&decoder.deco, &decoder.reco, &pools)
    {
        logger.set_log_level(Kado::DEBUG);
        print.Initialize(&vocabs);
        insel.Initialize(nullptr, &vocabs);
        text = vocabulary({"alpha", "beta", "gamma"});
        // Weights count in 1/256: 256 takes fm whole and 128 takes half of lm, which the wfm
        // figure in ElementLine relies on.
        decoder.reco.fm_weight1 = 256;
        decoder.reco.lm_weight1 = 128;
        // The tests compare exact record counts, so anything logged during setup has to go first.
        log.clear();
    }
    // The EXPECT does not stop the test: an element that dc_insel turns down is still returned to
    // the caller.
    sel* word(int32_t time, int w, int32_t lik, sel* parent)
    {
        sel* e = newSel(time, w, text, lik);
        e->dmsum = lik - time;
        EXPECT_EQ(insel.dc_insel(e, parent), 1);
        return e;
    }
    // Passing true also empties the capture, so a call returns just the lines logged since the one
    // before; BestPathOncePerEnd depends on this.
    std::vector<std::string> records() { return log.messages(true); }

    kado_test::LogCapture log;
    Kado::Logger logger;
    Kado::DC_Print print;
    Kado::DC_Insel insel;
    int text = 0;
};

// The attribute makes the compiler check the arguments against the format. It sits on a separate
// declaration because GCC does not accept it after the parameter list of a definition.
std::string Line(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Line(const char* fmt, ...)
{
    char buf[512];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    return buf;
}

TEST(DcPrintTest, ElementLine)
{
    Dumps d;
    sel* p = d.word(5, 2, -300, d.root);
    sel* e = d.word(12, 1, -777, p);
    e->lm = -300;
    e->dm = -400;
    e->fm = -100;
    e->wscore = 42;
    e->en = 9;
    d.print.dc_print(e, "INS");
    e->pending = p;
    d.print.dc_print(e, "F3");
    // wfm: -100 + (-300 * 128 + 128) >> 8 = -100 - 150.
    auto expected = [&](const char* label, std::string const& pending) {
        // Scores are held in 1/256 units and divided for display: -777 prints as -3.04 and the
        // weighted -250 as -0.98. The blank before the last %s remains when nothing is pending, so
        // the INS line ends in a space.
        return Line("%3s:V%-2d %4d# %-15s%6d %6.2f lm%6.2f dm%6.2f %4d wfm%6.2f fm%5.1f en %6d %s",
                    label, 1, e->id, "alpha", 12, -777 / 256.0, -300 / 256.0, -400 / 256.0, 42,
                    -250 / 256.0, -100 / 256.0, 9, pending.c_str());
    };
    std::vector<std::string> const r = d.records();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0], expected("INS", ""));
    EXPECT_EQ(r[1], expected("F3", Line(" <- %4d#", p->id)));
    EXPECT_EQ(r[0].substr(0, 7), "INS:V1 ");
}

TEST(DcPrintTest, DisplaySpellingOfWordZero)
{
    Dumps d;
    sel* p = d.word(5, 2, -300, d.root);
    struct Case {
        const char* name;
        uint32_t flags;
        int32_t bsf;
        int32_t time;  // the parent's is 5
        int32_t nullmark;
        const char* shown;
    };
    // The first row sets both flag bits and shows that mumble wins over silence. The completion
    // and null rows differ in nullmark alone; both need bsf -1, as the last row shows by setting
    // it to 3.
    std::vector<Case> const cases = {
        {"mumble and silence", 0x30000000u, 3, 9, 0, "(mumble)"},
        {"silence", 0x10000000u, 3, 9, 0, "(silence)"},
        {"completion", 0, -1, 5, 0, "(completion)"},
        {"null", 0, -1, 5, 2, "(null)"},
        {"with a baseform", 0, 3, 5, 0, ""},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // A local copy, so that the changes of one case reach neither the scene nor the next case.
        sel e = *p;
        e.word = 0;
        e.parent = p;
        e.flags = c.flags;
        e.bsf = c.bsf;
        e.time = c.time;
        e.nullmark = c.nullmark;
        EXPECT_STREQ(d.print.spelling(&e), c.shown);
    }
    // At time 0 a word-0 element is no completion.
    sel e = *d.root;
    e.word = 0;
    e.parent = d.root0;
    EXPECT_STREQ(d.print.spelling(&e), "");
}

TEST(DcPrintTest, OnlyAtDebugExactly)
{
    for (int level : {14, 16, 9}) {
        Dumps d;
        sel* e = d.word(5, 2, -300, d.root);
        d.logger.set_log_level(Kado::LogLevelEnum(level));
        d.print.dc_print(e, "EXT");
        d.print.dc_print(static_cast<Kado::stack*>(nullptr));
        // The integer 0 selects the best-path dump; the labelled line's const char* would accept a
        // literal 0 too, but ranks lower.
        d.print.dc_print(e, 0);
        d.print.dc_print(e, short(0), short(0));
        EXPECT_TRUE(d.records().empty()) << level;
        EXPECT_EQ(d.print.last_selid, -1);  // the best path was not even walked
    }
}

TEST(DcPrintTest, AllStacks)
{
    Dumps d;
    sel* a = d.word(5, 2, -300, d.root);
    sel* b = d.word(5, 3, -512, d.root);
    sel* c = d.word(9, 1, -600, a);
    c->pending = b;
    // nchild decides the column an element is counted in: -1 is unextended, 0 failed, above 0
    // extended. This line turns b from unextended into failed.
    b->nchild = 0;
    // A particular stack logs nothing here; the null pointer is what asks for the full dump.
    d.print.dc_print(a->stk);
    EXPECT_TRUE(d.records().empty());
    d.print.dc_print(static_cast<Kado::stack*>(nullptr));
    std::vector<std::string> const r = d.records();
    // Two opening lines, three header lines for each of the stacks at 9, 5 and 0, five elements (1
    // + 2 + 2) and the closing line make 17.
    ASSERT_EQ(r.size(), 2u + 3 * 3 + 5 + 1);
    EXPECT_EQ(r[0], " ");
    EXPECT_EQ(r[1], "!! Dumping all stacks");
    EXPECT_EQ(r[2], "       9: stack has 1 sels ( 1 unextended, 0 failed, 0 extended)");
    EXPECT_EQ(r[3], " lik    iter xtns   flag   lmst   from ->   sel voc spelling");
    EXPECT_EQ(r[4], " ------ ---- ---- -------- ----  ----- ->   --- --- --------");
    EXPECT_EQ(r[5], Line("%7.2f %4d %4d %8x %4d  %5d -> %5d  V%d \"%s\" <- %4d#", -600 / 256.0, 1,
                         -1, 0u, -1, a->id, c->id, 1, "alpha", b->id));
    EXPECT_EQ(r[6], "       5: stack has 2 sels ( 0 unextended, 1 failed, 1 extended)");
    EXPECT_EQ(r[9], Line("%7.2f %4d %4d %8x %4d  %5d -> %5d  V%d \"%s\"", -300 / 256.0, 1, 1, 0u,
                         -1, d.root->id, a->id, 1, "beta"));
    EXPECT_EQ(r[11], "       0: stack has 2 sels ( 0 unextended, 0 failed, 2 extended)");
    EXPECT_EQ(r.back(), "!! end of dump ------------------------");
}

TEST(DcPrintTest, BestPathOncePerEnd)
{
    Dumps d;
    d.decoder.deco.uttno = 4;
    // Two context words (iteration 0), then the path.
    d.decoder.deco.iteration = 0;
    sel* c1 = d.word(0, 3, 0, d.root);
    sel* c2 = d.word(0, 1, 0, c1);
    d.decoder.deco.iteration = 1;
    sel* w1 = d.word(20, 2, -300, c2);
    sel* w2 = d.word(35, 3, -600, w1);
    // A boundary time later than the word's own, 24 against 20, yields the extra silence line in
    // r[3]. For w2 both are 35, so no such line follows it.
    w1->stk->bndy.time = 24;  // labels skipped after w1
    w2->stk->bndy.time = 35;
    d.print.dc_print(w2, 0);
    std::vector<std::string> const r = d.records();
    ASSERT_EQ(r.size(), 5u);
    EXPECT_EQ(r[0], "Best path in utterance 4 after context ");
    // The roots have word 0 in vocabulary 0: their spelling is empty.
    EXPECT_EQ(r[1], "   gamma alpha \" in vocab 1 is:");
    EXPECT_EQ(r[2], Line("%3d>V%-2d %-15s%6d %6.2f lm%6.2f dm%6.2f %4d wfm%6.2f fm%5.1f en %6d", 1,
                         1, "beta", 20, -300 / 256.0, 0.0, 0.0, 0, 0.0, 0.0, 0));
    EXPECT_EQ(r[3], Line("        (silence)      %6ld", 24L));
    EXPECT_EQ(r[4].substr(0, 14), "  1>V1  gamma ");
    EXPECT_EQ(d.print.last_selid, w2->id);
    // The same end again: nothing.
    d.print.dc_print(w2, 0);
    EXPECT_TRUE(d.records().empty());
    // A later end: only the new word.
    sel* w3 = d.word(50, 1, -900, w2);
    // The 1 leaves this dump as it is, with just w3 listed, and takes effect in the next call.
    d.print.dc_print(w3, 1);
    std::vector<std::string> const more = d.records();
    ASSERT_EQ(more.size(), 1u);
    EXPECT_EQ(more[0].substr(0, 14), "  1>V1  alpha ");
    // next_newutt: the next dump starts an utterance.
    d.print.dc_print(w3, 0);
    EXPECT_EQ(d.records().front(), "Best path in utterance 4 after context ");
}

TEST(DcPrintTest, PathOnOneLine)
{
    Dumps d;
    sel* w1 = d.word(10, 1, -100, d.root);
    sel* w2 = d.word(20, 2, -200, w1);
    d.print.dc_print(w2, short(0), short(0));
    std::vector<std::string> r = d.records();
    // The roots (id 1 and 2, empty spellings), then the words.
    ASSERT_EQ(r.size(), 5u);
    EXPECT_EQ(r[0], "");
    EXPECT_EQ(r[1], " ");
    EXPECT_EQ(r[2], " ");
    EXPECT_EQ(r[3], Line(" %d# alpha", w1->id));
    EXPECT_EQ(r[4], Line(" %d# beta @20 lik %7.3f", w2->id, -200 / 256.0));

    // A long path: the oldest words give way to " ... ".
    sel* x = w2;
    // Twelve gammas follow alpha and beta. All twelve fit, so the " ... " stands for beta, alpha
    // and the two roots.
    for (int i = 0; i < 12; ++i)
        x = d.word(30 + 10 * i, 3, -300 - 100 * i, x);
    d.print.dc_print(x, short(0), short(0));
    r = d.records();
    // x and 11 more words fit; the 13th would pass 71 characters.
    ASSERT_EQ(r.size(), 13u);
    EXPECT_EQ(r[0], " ... ");
    EXPECT_EQ(r[1], " gamma");
    // With a two-digit id, ten characters cover the number and the word and leave out the time and
    // likelihood behind them.
    EXPECT_EQ(r.back().substr(0, 10), Line(" %d# gamma", x->id).substr(0, 10));
}

}  // namespace
