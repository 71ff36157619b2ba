// Firm-up: when a phrase is committed, which one, and how it is completed.
#include "dc_firmup.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "basic_search_result.h"
#include "dc_insel.h"
#include "dc_print.h"
#include "dc_send.h"
#include "detailed_match.h"
#include "kado_log_capture.h"
#include "param_set_kado.h"
#include "scripted_complete.h"
#include "search_scene.h"

namespace {

using Kado::sel;
using kado_test::SearchScene;

// Firm-up with a scripted silence match: rc and result are what every
// silence match gives.
struct ScriptedFirmup : Kado::DC_Firmup {
    using Kado::DC_Firmup::DC_Firmup;
    // Hands out a pointer to this object's own result, so a test can change result between calls
    // and the next match sees it. The count shows whether a score came from a match or from a
    // cache.
    int getSilence(Kado::bndy*, Kado::dmResStruct*& r) override
    {
        ++calls;
        r = &result;
        return rc;
    }
    Kado::dmResStruct result = {};
    // Tests that want a silence found set this to 0 and fill in result.
    int rc = -1;
    int calls = 0;
};

// A firm-up wired to a real inserter and sender over one path set, px. Members are built in
// declaration order, so records and cand have to stay above send and firmup, whose constructors
// take them.
struct Firm : SearchScene {
    explicit Firm(const char* advantage = nullptr)
        : log("WARNING"),
          logger("stack"),
          print(&decoder.deco, &decoder.reco, &logger),
          insel(&decoder.deco, &decoder.reco, &pools),
          send(&decoder.deco, &decoder.reco, &pools, records),
          firmup(&decoder.deco, &decoder.reco, &pools, cand)
    {
        // Must be in params before setStackRecoParams reads them; without an advantage the set
        // stays empty.
        if (advantage) params.insert("DC-Command-Advantage", advantage);
        decoder.setStackRecoParams(params);
        // Assigned after setStackRecoParams, so these values stand whatever the parameters gave.
        decoder.reco.max_stack_depth = 50;
        decoder.reco.continuous_speech = 1;
        // Three separate time-outs, so that a silence of 25 or 45 labels tells the kinds of phrase
        // apart.
        decoder.deco.unambiguous_timeout = 20;
        decoder.deco.command_timeout = 40;
        decoder.deco.text_timeout = 60;
        print.Initialize(&vocabs);
        insel.Initialize(nullptr, &vocabs);
        text = vocabulary({"alpha", "beta"}, 0x41);
        command = vocabulary({"open", "close"}, 0x02);
        send.Initialize(nullptr, &vocabs, &print, &logger, &px, -1, &lm, params);
        send.Start_Decoding();
        send.dc_send();
        firmup.Initialize(&vocabs, &lm, nullptr, &insel, &send, &logger, &print);
    }
    // px is a plain struct, so the storage behind its paths has to be released by hand.
    ~Firm() { Kado::pathx_release(px); }

    // Inserts word w of voc, ending at time, after parent. The serial gives each element its own
    // lmstate and dmsum; otherwise the insertion could refuse it as equivalent to another one or
    // mark it dup.
    sel* word(int32_t time, int w, int32_t lik, sel* parent, int voc)
    {
        sel* e = newSel(time, w, voc, lik);
        e->lmstate = ++serial;
        e->dmsum = serial;
        e->iter = 1;
        EXPECT_EQ(insel.dc_insel(e, parent), 1) << "word " << w << " at " << time;
        // Possible only now: the insertion is what sets e->stk.
        e->stk->bndy.time = time;
        return e;
    }
    // A word of voc from the root to end, silence after it up to now; the
    // silence is a path of the path set.
    sel* path(int voc, int32_t end, int32_t now, int32_t lik, int32_t dm = 0)
    {
        sel* w = word(end, 1, lik, root, voc);
        w->dm = dm;
        sel* s = word(now, 0, lik, w, voc);
        s->flags = 0x10000000u;
        // Only the silence joins the path set; the word is reached through its parent. Repeated
        // calls add competing paths.
        Kado::pathx_append(px, s, 0);
        return s;
    }
    // Call this after the elements ending at now are inserted, since the insertion makes the stack
    // that is looked up here.
    void at(int32_t now)
    {
        px.time = now;
        px.stack = stackAt(now);
    }
    // The committed phrase's last real word.
    sel* committedWord() const
    {
        sel* e = px.count > 0 ? px.paths[0] : nullptr;
        // Firm-up may put elements of its own on top of the phrase, so those without a baseform
        // and the silences are passed over. An empty set or a null path gives nullptr.
        while (e && (e->bsf == -1 || (e->flags & 0x10000000u)))
            e = e->parent;
        return e;
    }

    kado_test::LogCapture log;
    Kado::Logger logger;
    Kado::DC_Print print;
    Kado::DC_Insel insel;
    kado_test::ScriptedComplete lm;
    Kado::ParamSet params;
    Kado::DeliveryRecords records;
    Kado::FirmupCandidates cand;
    Kado::DC_Send send;
    ScriptedFirmup firmup;
    Kado::pathx px = {};
    int text = 0, command = 0;
    int serial = 0;
};

// The penalty only switches the completion element on: its lik is -1000 plus the model's -100,
// with nothing of the -512 in it.
TEST(DcFirmupTest, CompletionElementOnlyWithAPenalty)
{
    for (int penalty : {0, -512}) {
        SCOPED_TRACE(penalty);
        Firm f;
        f.decoder.reco.incomplete_command_penalty = int16_t(penalty);
        f.lm.by_voc[f.command] = -100;
        // 120 labels are enough for a command to be accepted in continuous speech, and 160 - 120 =
        // 40 just reaches the command time-out.
        sel* s = f.path(f.command, 120, 160, -1000);
        f.at(160);
        ASSERT_EQ(f.firmup.dc_firmup(&f.px, 0, 0), 1);
        EXPECT_TRUE(f.send.result_ready);
        std::vector<sel*> completions;
        // Stops at the silence the test made, so only elements added by firm-up are looked at.
        for (sel* e = f.px.paths[0]; e && e != s; e = e->parent)
            if (e->flags == 0xc0000000u) completions.push_back(e);
        if (penalty == 0) {
            EXPECT_TRUE(completions.empty());
        } else {
            ASSERT_EQ(completions.size(), 1u);
            EXPECT_EQ(completions[0]->lik, -1100);
            EXPECT_EQ(completions[0]->lm, -100);
        }
        EXPECT_EQ(f.px.count, 1);
        EXPECT_EQ(f.px.paths[0]->xflags, 7);
    }
}

// A completion score of 0 makes a command unambiguous (time-out 20), a lower one does not (40).
// Text waits for its 60 even with a score of 0.
TEST(DcFirmupTest, TimeOutsByKindOfPhrase)
{
    struct Case {
        const char* name;
        bool text;
        short complete;
        int32_t silence;
        int expected;
    };
    Case const cases[] = {
        {"unambiguous command after its time-out", false, 0, 25, 1},
        {"other command before the command time-out", false, -100, 25, 0},
        {"other command after the command time-out", false, -100, 45, 1},
        {"text before the text time-out", true, 0, 45, 0},
        {"text after the text time-out", true, 0, 65, 1},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Firm f;
        int const voc = c.text ? f.text : f.command;
        f.lm.by_voc[voc] = c.complete;
        // The word ends at 100, long enough for a command not to be rejected, so only the silence
        // decides.
        f.path(voc, 100, 100 + c.silence, -1000);
        f.at(100 + c.silence);
        EXPECT_EQ(f.firmup.dc_firmup(&f.px, 0, 0), c.expected);
        EXPECT_EQ(f.send.result_ready, c.expected == 1);
    }
}

// "2.5" becomes 2. Text at -998 ties with the command's -1000 + 2 and wins; at -999 it loses.
// Rounding up to 3 would give the first case to the command.
TEST(DcFirmupTest, CommandAdvantageIsTruncatedNotScaled)
{
    struct Case {
        int32_t textAbove;
        bool textWins;
    };
    for (Case const c : {Case{2, true}, Case{1, false}, Case{0, false}}) {
        SCOPED_TRACE(c.textAbove);
        Firm f("2.5");
        EXPECT_EQ(f.decoder.reco.command_advantage, 2);
        // 70 labels of silence are past both time-outs, which leaves the choice to the scores.
        f.path(f.text, 100, 170, -1000 + c.textAbove);
        f.path(f.command, 100, 170, -1000);
        f.at(170);
        ASSERT_EQ(f.firmup.dc_firmup(&f.px, 0, 0), 1);
        ASSERT_NE(f.committedWord(), nullptr);
        EXPECT_EQ(f.committedWord()->voc, c.textWins ? f.text : f.command);
    }
}

// The second argument forces the firm-up. The command is long enough to be accepted otherwise, so
// its refusal comes from the mumble.
TEST(DcFirmupTest, ForcedFirmupDuringAMumbleNeverAcceptsACommand)
{
    Firm f;
    sel* s = f.path(f.command, 120, 165, -1000);
    f.at(165);
    f.px.mumble = 1;
    ASSERT_EQ(f.firmup.dc_firmup(&f.px, 1, 0), 1);
    // Delivered without the flush flag: the command loses its word.
    EXPECT_EQ(s->parent->word, 0);
    Kado::BasicSearchResult<float> r;
    ASSERT_TRUE(f.send.getResult(r, 10));
    // A result is still delivered, but it holds no hypothesis.
    EXPECT_EQ(r.get_hyp_count(), 0);
}

TEST(DcFirmupTest, RejectedCommandWithoutAttention)
{
    {
        SCOPED_TRACE("text considered but not ready: command paths closed");
        Firm f;
        f.logger.set_log_level(Kado::DEBUG);
        // 45 labels of silence: past the command's 40, short of the text's 60.
        f.path(f.text, 50, 95, -900);
        sel* cs = f.path(f.command, 50, 95, -1000);  // 50 labels: rejected
        f.at(95);
        f.lm.by_voc[f.command] = -100;
        EXPECT_EQ(f.firmup.dc_firmup(&f.px, 0, 0), 0);
        EXPECT_FALSE(f.send.result_ready);
        // An nchild of 0 marks the element closed, where an open one without children has -1.
        EXPECT_EQ(cs->nchild, 0);
        EXPECT_TRUE(f.log.contains("firmup: zap all cmds from 95 to 95")) << f.log.text();
    }
    {
        SCOPED_TRACE("text ready: the text is committed");
        Firm f;
        // 65 labels of silence, so the text is ready. The command scores better but is only 50
        // labels long, and its rejection leaves the phrase to the text.
        f.path(f.text, 30, 95, -900);
        f.path(f.command, 50, 95, -800);
        f.at(95);
        f.lm.by_voc[f.command] = -100;
        ASSERT_EQ(f.firmup.dc_firmup(&f.px, 0, 0), 1);
        EXPECT_EQ(f.committedWord()->voc, f.text);
    }
    {
        SCOPED_TRACE("no text: the rejected command is delivered unaccepted");
        Firm f;
        sel* cs = f.path(f.command, 50, 95, -800);
        f.at(95);
        f.lm.by_voc[f.command] = -100;
        ASSERT_EQ(f.firmup.dc_firmup(&f.px, 0, 0), 1);
        // The phrase is committed all the same, but its word is cleared.
        EXPECT_EQ(cs->parent->word, 0);
    }
}

// With the root as the only path there is nothing to commit. The -1 differs from the 0 of a phrase
// that has to wait, and the path set must come back unchanged.
TEST(DcFirmupTest, AllPathsFirmLeavesThePathSet)
{
    Firm f;
    Kado::pathx_append(f.px, f.root, 0);
    f.at(0);
    EXPECT_EQ(f.firmup.dc_firmup(&f.px, 0, 0), -1);
    EXPECT_EQ(f.px.count, 1);
    EXPECT_EQ(f.px.paths[0], f.root);
    EXPECT_EQ(f.px.time, 0);
    EXPECT_FALSE(f.send.result_ready);
}

// check_scores gives 0 for a rejected command and 2 for an accepted one. The dm of -7700 lies
// between the two bounds, -7780 and -7645, so it shows that the stricter one applies after a short
// pause.
TEST(DcFirmupTest, CommandRejection)
{
    struct Case {
        const char* name;
        int continuous;
        int rejectionType;
        int32_t length;
        int32_t dm;
        bool wordBefore;
        int expected;
    };
    // The offset A of rejection level 0 is -7680: an isolated command's dm
    // must reach A - 100, or A + 35 after a short pause.
    Case const cases[] = {
        {"continuous, 99 labels", 1, 0, 99, 0, false, 0},
        {"continuous, 99 labels, rejection type 1", 1, 1, 99, 0, false, 2},
        {"continuous, 100 labels", 1, 0, 100, 0, false, 2},
        {"isolated, one below A - 100", 0, 0, 50, -7781, true, 0},
        {"isolated, at A - 100", 0, 0, 50, -7780, true, 2},
        {"isolated after a short pause, below A + 35", 0, 0, 50, -7700, false, 0},
        {"isolated after a short pause, at A + 35", 0, 0, 50, -7645, false, 2},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Firm f;
        f.decoder.reco.continuous_speech = int16_t(c.continuous);
        f.decoder.reco.rejection_type = c.rejectionType;
        sel* before = f.root;
        // The preceding word ends at 10, so a command of length 50 ends at 60; its length counts
        // from its parent's end, not from time 0.
        if (c.wordBefore) before = f.word(10, 2, -100, f.root, f.command);
        sel* cmd = f.word(before->time + c.length, 1, -1000, before, f.command);
        cmd->dm = c.dm;
        int score = -1, attn = -1;
        EXPECT_EQ(f.firmup.check_scores(cmd, 2, &score, &attn), c.expected);
    }
}

// The product -3,000,000 * 1000 is below the 32-bit minimum of -2,147,483,648; wrapped, it would
// turn positive and pass for a good rate. At 400 labels the command is long enough, so it is the
// dm that rejects it.
TEST(DcFirmupTest, LongCommandRateDoesNotWrap)
{
    Firm f;
    f.logger.set_log_level(Kado::DEBUG);
    sel* cmd = f.word(400, 1, -1000, f.root, f.command);
    cmd->dm = -3000000;
    int score = -1, attn = -1;
    EXPECT_EQ(f.firmup.check_scores(cmd, 2, &score, &attn), 0);
    EXPECT_EQ(score, 0);
    // -3,000,000 * 1000 / 400 = -7,500,000, shown / 256.
    EXPECT_TRUE(f.log.contains("dm/t -29296.875")) << f.log.text();
}

// The second call at the same boundary must answer from the cache, so the matcher runs once for
// both.
TEST(DcFirmupTest, PaddedSilenceScoreIsCachedPerBoundary)
{
    Firm f;
    f.logger.set_log_level(Kado::DEBUG);
    sel* s = f.path(f.command, 100, 130, -1000);
    f.firmup.rc = 0;
    f.firmup.result.status = Kado::kDmSilence;
    f.firmup.result.end = 140;
    f.firmup.result.score = -300;
    int32_t end = 0;
    EXPECT_EQ(f.firmup.score_silence(s->stk, &end), -300);
    EXPECT_EQ(end, 140);
    EXPECT_EQ(f.firmup.score_silence(s->stk, &end), -300);
    EXPECT_EQ(f.firmup.calls, 1);
    // Too short a silence counts as none.
    f.firmup.score_silence(nullptr, nullptr);
    // This takes effect only because the call with a null stack dropped the cached score. The
    // silence now reaches 3 labels past the boundary at 130, and the end falls back to that
    // boundary.
    f.firmup.result.end = 133;
    EXPECT_EQ(f.firmup.score_silence(s->stk, &end), 0);
    EXPECT_EQ(end, 130);
    EXPECT_TRUE(f.log.contains("firmup: getSilence failed")) << f.log.text();
}

// Two silences of 3 labels in a row, each with a poor dm, stand behind one word.
TEST(DcFirmupTest, ManyShortSilencesArePruned)
{
    Firm f;
    sel* w = f.word(100, 1, -1000, f.root, f.text);
    sel* s1 = f.word(103, 0, -1100, w, f.text);
    sel* s2 = f.word(106, 0, -1200, s1, f.text);
    s1->flags = s2->flags = 0x10000000u;
    s1->dm = s2->dm = -2000;
    Kado::pathx_append(f.px, s2, 0);
    f.at(106);
    f.firmup.check_multiple_silences(&f.px);
    // The slot is set to null, not removed, so users of the path set must expect null entries.
    EXPECT_EQ(f.px.paths[0], nullptr);
    EXPECT_EQ(s2->nchild, 0);
}

}  // namespace

namespace {

// The path ends in a word without silence. Firm-up asks the matcher for one, inserts it at 150 and
// commits that path.
TEST(DcFirmupTest, WideSearchPadsThePhraseWithTheSilenceMatch)
{
    Firm f;
    f.lm.by_voc[f.command] = -100;
    sel* cw = f.word(120, 1, -1000, f.root, f.command);
    Kado::pathx_append(f.px, cw, 0);
    f.at(120);
    // The result only points at these values, so they must outlive the call. Three frames from 148
    // on end at 150, in line with end.
    int16_t values[3] = {-5, -1, 0};
    f.firmup.rc = 0;
    f.firmup.result.status = Kado::kDmSilence;
    f.firmup.result.first = 148;
    f.firmup.result.count = 3;
    f.firmup.result.end = 150;
    f.firmup.result.score = -400;
    f.firmup.result.values = values;
    ASSERT_EQ(f.firmup.dc_firmup(&f.px, 0, 170), 1);
    sel* s = f.px.paths[0];
    EXPECT_EQ(s->parent, cw);
    EXPECT_EQ(s->time, 150);
    EXPECT_EQ(s->flags, 0xd0000000u);
    EXPECT_EQ(s->dm, -400);
    EXPECT_EQ(s->lik, -1000 - 100);  // the silence score under the dm weight 0.25
    EXPECT_EQ(f.px.time, 150);
    // The boundary then moves to the time searched up to.
    EXPECT_EQ(s->stk->bndy.time, 170);
    EXPECT_EQ(s->stk->bndy.count, 1);
    EXPECT_TRUE(f.send.result_ready);
    EXPECT_EQ(f.firmup.calls, 1);
}

// The duplicate is taken although it scores 100 worse: for the same phrase the vocabulary's rank
// decides, not lik.
TEST(DcFirmupTest, HigherRankedVocabularyTakesADuplicatePhrase)
{
    Firm f;
    int const ranked = f.vocabulary({"open", "close"}, 0x02, 0, 2);
    f.lm.by_voc[ranked] = 0;
    sel* cw = f.word(100, 1, -1000, f.root, f.command);
    sel* u = f.word(100, 1, -1100, f.root, ranked);
    // A shared baseform, with the same parent, makes the two one phrase.
    u->bsf = cw->bsf;
    EXPECT_EQ(f.firmup.check_grammar_priority(cw), u);
    EXPECT_EQ(f.cand.bestflgs, 10);
    // A different pronunciation with a different history stays apart.
    Firm g;
    int const other = g.vocabulary({"open", "close"}, 0x02, 0, 2);
    sel* cw2 = g.word(100, 1, -1000, g.root, g.command);
    sel* x = g.word(50, 2, -500, g.root, other);
    sel* u2 = g.word(100, 2, -1100, x, other);
    u2->bsf = 77;
    EXPECT_EQ(g.firmup.check_grammar_priority(cw2), cw2);
}

}  // namespace

namespace {

// The scene reaches the command time-out exactly, so the trace runs through acceptance and the
// adding of elements.
TEST(DcFirmupTest, TracesAtDebugLevel)
{
    Firm f;
    f.logger.set_log_level(Kado::DEBUG);
    f.lm.by_voc[f.command] = -100;
    f.path(f.command, 120, 160, -1000);
    f.at(160);
    ASSERT_EQ(f.firmup.dc_firmup(&f.px, 0, 0), 1);
    for (const char* line : {"firmup: at 160 - 0", "firmup: P1", "ACCEPT@   160: ",
                             "firmup: ACCEPT best cmd path", "firmup: added silence sel"})
        EXPECT_TRUE(f.log.contains(line)) << line << "\n" << f.log.text();
}

}  // namespace

namespace {

// When the insertion refuses the completion element, firm-up must give it back to the pool and
// commit the path as it stood.
TEST(DcFirmupTest, RefusedCompletionElementIsReleased)
{
    Firm f;
    sel* ts = f.path(f.text, 100, 170, -1000);
    // A command's silence at the same time: with "DC-continuous-speech" 0
    // the static vocabulary's element of the same spelling is refused.
    sel* cx = f.word(170, 0, -900, f.root, f.command);
    cx->flags = 0x10000000u;
    f.at(170);
    // Switched off only after both silences are inserted; earlier, the same rule would have acted
    // on ts when the command's silence went in.
    f.decoder.reco.continuous_speech = 0;
    int32_t const freed = f.pools.freed_sels;
    ASSERT_EQ(f.firmup.dc_firmup(&f.px, 0, 0), 1);
    EXPECT_EQ(f.px.paths[0], ts);
    EXPECT_EQ(f.px.stack, ts->stk);
    // Exactly one element goes back: the refused one.
    EXPECT_EQ(f.pools.freed_sels, freed + 1);
    EXPECT_TRUE(f.send.result_ready);
    f.check();
}

}  // namespace
