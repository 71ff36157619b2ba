// Result delivery: firm points, phrase composition and the search result.
#include "dc_send.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "basic_search_result.h"
#include "dc_insel.h"
#include "dc_nbest.h"
#include "dc_print.h"
#include "kado_log_capture.h"
#include "param_set_kado.h"
#include "scripted_complete.h"
#include "search_scene.h"

namespace {

using Kado::sel;
using kado_test::SearchScene;

// Spellings count from 1 like the word numbers, so word 7 is spelled w7.
std::vector<std::string> Words(int n)
{
    std::vector<std::string> out;
    for (int i = 1; i <= n; ++i)
        out.push_back("w" + std::to_string(i));
    return out;
}

// Fixture for delivery: word() builds paths, dc_send turns a path into messages and raises
// result_ready, and getResult converts the messages into a search result. Tests check either that
// result or the raw arrays msg_words and hyp_ends. The three vocabularies differ in their second
// argument, and delivery treats their words differently.
struct Delivery : SearchScene {
    Delivery()
        : log("WARNING"),
          logger("stack"),
          print(&decoder.deco, &decoder.reco, &logger),
          insel(&decoder.deco, &decoder.reco, &pools),
          send(&decoder.deco, &decoder.reco, &pools, records)
    {
        print.Initialize(&vocabs);
        insel.Initialize(nullptr, &vocabs);
        text = vocabulary({"alpha", "beta", "gamma", "delta"}, 0x41);
        command = vocabulary(Words(30), 0x02);
        grammar = vocabulary({"one", "two"}, 0x04);
        decoder.reco.lm_weight2 = 256;
        // Set before decoding starts; the utterance number becomes the upper part of the message
        // ids, 3 * 65536 in the tests below.
        decoder.deco.uttno = 3;
        send.Initialize(nullptr, &vocabs, &print, &logger, &px, -1, &lm, params);
        send.Start_Decoding();
        send.dc_send();
    }
    // Places a word in the text vocabulary unless voc names another. The serial gives each element
    // its own lmstate and dmsum, so the same word can stand twice at one time under one parent, as
    // the alternates test needs. iter 1 makes it an ordinary word; tests that want context set it
    // to 0. The boundary equals the end time, so no skipped labels follow.
    sel* word(int32_t time, int w, int32_t lik, sel* parent, int voc = -1)
    {
        sel* e = newSel(time, w, voc < 0 ? text : voc, lik);
        e->lmstate = ++serial;
        e->dmsum = serial;
        e->iter = 1;
        EXPECT_EQ(insel.dc_insel(e, parent), 1) << "word " << w << " at " << time;
        e->stk->bndy.time = time;
        return e;
    }
    std::vector<std::string> spellings(Kado::BasicSearchResult<float>& r, int h)
    {
        std::vector<std::string> out;
        for (int i = 0; i < r.get_tok_count(h); ++i)
            out.push_back(r(h, i)->get_spelling());
        return out;
    }
    // Reads the half-open range from..to of the flat message array. There is no bounds check, so
    // take the limits from hyp_ends, whose items 0 and 1 enclose the first hypothesis.
    std::vector<int> msgWords(int from, int to)
    {
        std::vector<int> out;
        for (int i = from; i < to; ++i)
            out.push_back(send.msg_words.items[i].word);
        return out;
    }

    kado_test::LogCapture log;
    Kado::Logger logger;
    Kado::DC_Print print;
    Kado::DC_Insel insel;
    kado_test::ScriptedComplete lm;
    Kado::ParamSet params;
    // Members are built in declaration order and destroyed in reverse. records has to stand above
    // send, whose constructor receives it.
    Kado::DeliveryRecords records;
    Kado::DC_Send send;
    Kado::pathx px = {};
    int text = 0, command = 0, grammar = 0;
    int serial = 0;
};

using S = std::vector<std::string>;

TEST(DcSendTest, NonFinalDeliveryGivesAnEmptyResultThenAFullOne)
{
    Delivery d;
    sel* a = d.word(10, 1, -100, d.root);
    sel* b = d.word(20, 2, -200, a);
    // The 0 makes this a non-final delivery: a result is raised, but the phrase stays open and the
    // result has no hypotheses.
    d.send.dc_send(b, 0, 0.0f);
    EXPECT_TRUE(d.send.result_ready);
    Kado::BasicSearchResult<float> r;
    // Giving the result three hypotheses beforehand proves that getResult resets the count to 0
    // instead of leaving old entries.
    r.allocate_hyp(3);
    EXPECT_TRUE(d.send.getResult(r, 10));
    EXPECT_EQ(r.get_hyp_count(), 0);
    EXPECT_FALSE(d.send.result_ready);
    EXPECT_FALSE(d.send.phrase_complete);

    sel* c = d.word(30, 3, -300, b);
    d.send.dc_send(c, 1, 0.0f);
    EXPECT_TRUE(d.send.result_ready);
    EXPECT_TRUE(d.send.phrase_complete);
    ASSERT_TRUE(d.send.getResult(r, 10));
    ASSERT_EQ(r.get_hyp_count(), 1);
    // alpha and beta are missing although the first result was empty: the earlier delivery already
    // used them up.
    EXPECT_EQ(d.spellings(r, 0), (S{"gamma"}));
    // A word starts where its predecessor ended, here at beta's 20.
    EXPECT_EQ(r(0, 0)->get_start_frame(), 20);
    EXPECT_EQ(r(0, 0)->get_end_frame(), 30);
    // -300 / 256 is -1.17, and truncation toward zero gives -1.
    EXPECT_EQ(r(0, 0)->get_score(), -1.0f);  // lik / 256, truncated
    EXPECT_EQ(r.get_start_frame(0), 20);
    EXPECT_EQ(r.get_end_frame(0), 30);
}

TEST(DcSendTest, FirstAndSecondDeliveriesHoldOnlyNewWords)
{
    Delivery d;
    // Two context words placed before the first iteration.
    sel* c1 = d.word(0, 1, 0, d.root);
    sel* c2 = d.word(0, 2, 0, c1);
    // Iteration 0 and the top flag bit make these two context, which is why the first result
    // starts with gamma.
    for (sel* c : {c1, c2}) {
        c->iter = 0;
        c->flags = 0x80000000u;
    }
    sel* a = d.word(10, 3, -100, c2);
    sel* b = d.word(20, 4, -200, a);
    d.send.dc_send(b, 1, 0.0f);
    Kado::BasicSearchResult<float> r;
    ASSERT_TRUE(d.send.getResult(r, 10));
    EXPECT_EQ(d.spellings(r, 0), (S{"gamma", "delta"}));

    sel* e = d.word(30, 1, -300, b);
    sel* f = d.word(40, 2, -400, e);
    d.send.dc_send(f, 1, 0.0f);
    ASSERT_TRUE(d.send.getResult(r, 10));
    EXPECT_EQ(d.spellings(r, 0), (S{"alpha", "beta"}));
    // Message numbers: utterance 3, words counted from 1.
    EXPECT_EQ(d.send.msg_words.items[0].msgid, 3 * 65536 + 1);
    EXPECT_EQ(d.send.msg_words.items[1].msgid, 3 * 65536 + 2);
}

TEST(DcSendTest, FirmDeliveryWithoutWordsCompletesAnOpenPhrase)
{
    Delivery d;
    sel* ctx = d.word(10, 0, -100, d.root);
    ctx->flags = 0x80000000u;
    ctx->iter = 0;
    d.records.phrase_flags = 0x10;  // a phrase is open
    // The path has nothing but context, so there is no word to send. The open phrase is the reason
    // a result is raised anyway, with one hypothesis of zero tokens.
    d.send.dc_send(ctx, 1, 0.0f);
    EXPECT_TRUE(d.send.result_ready);
    EXPECT_TRUE(d.send.phrase_complete);
    Kado::BasicSearchResult<float> r;
    ASSERT_TRUE(d.send.getResult(r, 10));
    ASSERT_EQ(r.get_hyp_count(), 1);
    EXPECT_EQ(r.get_tok_count(0), 0);
    EXPECT_EQ(r.get_start_frame(0), -1);
    EXPECT_EQ(r.get_end_frame(0), -1);
    // The alternates score of a phrase without words.
    EXPECT_EQ(r.get_conf_score(0), 1.0f);
}

// Paths a -> b and a -> c: a is firm, b infirm.  Paths b and c from the
// root: nothing is firm.
struct Modes : Delivery {
    // Both stay null until converging() or apart() runs, and apart() leaves a null, so read a only
    // after converging().
    sel* a = nullptr;
    sel* b = nullptr;
    // Both live ends descend from a, which makes a certain whichever of them wins; b is the
    // likelier end.
    void converging()
    {
        a = word(10, 1, -100, root);
        b = word(20, 2, -200, a);
        word(20, 3, -300, a);
    }
    void apart()
    {
        b = word(20, 2, -200, root);
        word(20, 3, -300, root);
    }
    // The null element leaves the choice of the end to dc_send. Mode 1 means never, 0 sometimes
    // and -1 always show infirm words. result_ready is cleared first so that a second call in the
    // same test is judged on its own, and DEBUG is needed for the log checks.
    void deliver(int mode)
    {
        logger.set_log_level(Kado::DEBUG);
        decoder.reco.hide_infirm_words = int16_t(mode);
        send.result_ready = false;
        send.dc_send(nullptr, 1, 0.0f);
    }
};

TEST(DcSendTest, InfirmWordModes)
{
    {
        SCOPED_TRACE("never: only firm words");
        Modes m;
        m.converging();
        m.deliver(1);
        EXPECT_TRUE(m.send.result_ready);
        EXPECT_EQ(m.records.last_selid, m.a->id);
        EXPECT_EQ(m.send.hyp_ends.items[1], 1);
    }
    {
        SCOPED_TRACE("never, values beyond act as never");
        Modes m;
        m.apart();
        m.deliver(7);
        EXPECT_FALSE(m.send.result_ready);
    }
    {
        SCOPED_TRACE("sometimes: infirm words up to the previous end");
        Modes m;
        m.converging();
        // The previous delivery is made to reach 15, inside b's span from 10 to 20, so b is shown
        // although it is still infirm.
        m.records.last_time = 15;
        m.deliver(0);
        EXPECT_TRUE(m.send.result_ready);
        EXPECT_EQ(m.records.last_selid, m.b->id);
        EXPECT_TRUE(m.log.contains("show 1 firm & 1 infirm & hid 0")) << m.log.text();
    }
    {
        SCOPED_TRACE("sometimes: infirm words ending before the previous end are hidden");
        Modes m;
        m.converging();
        // last_time is left as the fixture has it, and now b is held back and a goes out alone.
        m.deliver(0);
        EXPECT_EQ(m.records.last_selid, m.a->id);
    }
    {
        SCOPED_TRACE("sometimes: no new firm words, no delivery");
        Modes m;
        m.apart();
        m.deliver(0);
        EXPECT_FALSE(m.send.result_ready);
    }
    {
        SCOPED_TRACE("always: infirm-only deliveries, the same end once");
        Modes m;
        m.apart();
        m.deliver(-1);
        EXPECT_TRUE(m.send.result_ready);
        EXPECT_EQ(m.records.last_selid, m.b->id);
        // The first call recorded b as the last end delivered. Nothing has changed since, so even
        // the always mode stays quiet.
        m.deliver(-1);
        EXPECT_FALSE(m.send.result_ready);
    }
}

TEST(DcSendTest, VocabularyHandlesAreIntegerConstants)
{
    struct Case {
        const char* name;
        int handle;
    };
    // C notation applies: a leading 0 means octal, so 010 is 8. The whole string must be a number,
    // which rules out 12a and a bare 0x, and a value too large for int gives -1 instead of
    // wrapping.
    Case const cases[] = {{"12", 12},  {"0x1f", 31}, {"010", 8},         {"", -1},
                          {"12a", -1}, {"0x", -1},   {"99999999999", -1}};
    for (Case const& c : cases)
        EXPECT_EQ(Kado::DC_Send::ReadHandle(c.name), c.handle) << '"' << c.name << '"';
    EXPECT_EQ(Kado::DC_Send::ReadHandle(nullptr), -1);
}

TEST(DcSendTest, ResultTokensSpellingsAndHandles)
{
    Delivery d;
    // The handles in the result come from these names: 12 is read as 12 and 0x1f as 31. The
    // spelling prefix keeps the name as written, hence 0x1f.two.
    d.rename(d.text, "12");
    d.rename(d.grammar, "0x1f");
    sel* s0 = d.word(10, 0, -100, d.root);
    sel* w = d.word(20, 1, -200, s0);
    sel* imp = d.word(25, 2, -250, w, d.grammar);
    imp->flags = 0x00800000u;
    sel* x = d.word(30, 2, -300, imp);
    sel* sil = d.word(35, 3, -350, x);
    sil->flags = 0x10000000u;
    sel* imp2 = d.word(40, 1, -400, sil, d.grammar);
    imp2->flags = 0x00800000u;
    sel* y = d.word(50, 4, -500, imp2);
    d.send.dc_send(y, 1, 0.0f);
    Kado::BasicSearchResult<float> r;
    ASSERT_TRUE(d.send.getResult(r, 10));
    EXPECT_EQ(d.spellings(r, 0),
              (S{"(silence)", "alpha", "0x1f.two", "beta", "<silence>", "0x1f.one", "delta"}));
    std::vector<int> handles, tokens;
    for (int i = 0; i < r.get_tok_count(0); ++i) {
        handles.push_back(r(0, i)->get_vocabulary_handle());
        tokens.push_back(r(0, i)->get_token());
    }
    // Text words between the two flagged grammar words report -1; those before the first and after
    // the second keep 12.
    EXPECT_EQ(handles, (std::vector<int>{12, 12, 31, -1, -1, 31, 12}));
    // Word 0 becomes token -1 and the flagged grammar words -2. The flagged silence keeps its word
    // number 3 and changes its spelling alone.
    EXPECT_EQ(tokens, (std::vector<int>{-1, 1, -2, 2, 3, -2, 4}));
    EXPECT_EQ(r.get_vocabulary_handle(0), 12);
}

TEST(DcSendTest, ResultNeedsAHypothesisOffsetPair)
{
    Delivery d;
    // The flags are raised by hand with no delivery behind them. getResult must fail and still
    // clear both, or a caller polling result_ready would see the same non-result again.
    d.send.result_ready = d.send.phrase_complete = true;
    Kado::BasicSearchResult<float> r;
    EXPECT_FALSE(d.send.getResult(r, 10));
    EXPECT_FALSE(d.send.result_ready);
    EXPECT_FALSE(d.send.phrase_complete);
}

TEST(DcSendTest, CommandCollectsAtMostSixteenDistinctAlternates)
{
    Delivery d;
    sel* p = d.word(10, 0, -50, d.root, d.command);
    p->flags = 0x80000000u;
    sel* C = d.word(20, 1, -90, p, d.command);
    C->wscore = 90;
    auto alt = [&](int w, int32_t lik, int wscore) {
        sel* e = d.word(20, w, lik, p, d.command);
        e->wscore = wscore;
    };
    // Words 2 to 16 get scores 80 down to 66. With the command itself that makes sixteen entries,
    // the limit.
    for (int i = 0; i < 15; ++i)
        alt(2 + i, -100 - i, 80 - i);
    // The first word 5 scored 77, so 95 replaces it and moves it up to second place.
    alt(5, -115, 95);  // word 5 again, better: the older one goes
    alt(2, -116, 81);  // word 2 again, better
    alt(1, -117, 85);  // the command's own word, worse than the command
    for (int i = 0; i < 5; ++i)
        alt(17 + i, -118 - i, 65 - i);  // below the sixteenth: the scan stops
    d.send.dc_send(C, 1, 0.0f);
    ASSERT_EQ(d.send.hyp_ends.count, 2);
    EXPECT_EQ(d.send.hyp_ends.items[1], 16);
    // The command stays first even though word 5 scores 95 against its 90; the others follow by
    // falling wscore: 5 (95), 2 (81), 3 (79), 4 (78), 6 (76) and so on to 16 (66).
    EXPECT_EQ(d.msgWords(0, 16),
              (std::vector<int>{1, 5, 2, 3, 4, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(d.send.msg_words.items[i].msgid, 3 * 65536 + 1);
}

TEST(DcSendTest, CommandWithoutFlushLosesItsWord)
{
    Delivery d;
    sel* C = d.word(20, 1, -90, d.root, d.command);
    d.send.dc_send(C, 0, 0.0f);
    // The word is wiped in the search element itself, not just left out of the message.
    EXPECT_EQ(C->word, 0);
    Kado::BasicSearchResult<float> r;
    ASSERT_TRUE(d.send.getResult(r, 10));
    EXPECT_EQ(r.get_hyp_count(), 0);
}

TEST(DcSendTest, LongHistoryIsBeheadedBehindTheThirtiethAncestor)
{
    for (int words : {29, 30}) {
        Delivery d;
        sel* e = d.root;
        for (int i = 1; i <= words; ++i)
            e = d.word(10 * i, 1 + i % 4, -100 * i, e);
        // With 29 words, root0 is the 30th ancestor of the end and stays attached. With 30 words,
        // root is the 30th and root0 the 31st, so the link between them is cut.
        d.send.dc_send(e, 1, 0.0f);
        // The firm point has words + 1 ancestors.
        if (words == 29) {
            EXPECT_EQ(d.root->parent, d.root0);
        } else {
            EXPECT_EQ(d.root->parent, nullptr);
            // root was the one child of root0, so the cut must bring its child count to 0 and take
            // away its mark.
            EXPECT_EQ(d.root0->nchild, 0);
            EXPECT_EQ(d.root0->mark, 0);
        }
    }
}

TEST(DcSendTest, AllSilenceGrammarPhraseRaisesNoResult)
{
    Delivery d;
    // The message checked at the end needs DEBUG; the fixture's own level is not enough to rely
    // on.
    d.logger.set_log_level(Kado::DEBUG);
    sel* s1 = d.word(10, 1, -100, d.root, d.grammar);
    sel* s2 = d.word(20, 2, -200, s1, d.grammar);
    s1->flags = s2->flags = 0x10000000u;
    d.send.dc_send(s2, 1, 0.0f);
    EXPECT_FALSE(d.send.result_ready);
    EXPECT_TRUE(d.log.contains("BestPath: ignoring all-silence phrase at 10")) << d.log.text();
}

TEST(DcSendTest, GrammarPhraseDropsTrailingSilence)
{
    Delivery d;
    sel* s1 = d.word(10, 1, -100, d.root, d.grammar);
    sel* w = d.word(20, 2, -200, s1, d.grammar);
    sel* s2 = d.word(30, 1, -300, w, d.grammar);
    s1->flags = s2->flags = 0x10000000u;
    d.send.dc_send(s2, 1, 0.0f);
    EXPECT_TRUE(d.send.result_ready);
    ASSERT_GE(d.send.hyp_ends.count, 2);
    // Three elements went in and two come out: the silence at 30 is dropped, while the one at 10
    // stays as the phrase's first word.
    EXPECT_EQ(d.send.hyp_ends.items[1], 2);
    EXPECT_EQ(d.msgWords(0, 2), (std::vector<int>{1, 2}));
}

TEST(DcSendTest, ForcedRejectDeliversNothing)
{
    Delivery d;
    sel* a = d.word(10, 1, -100, d.root);
    // -1 forces a reject: no result is raised, and a must not become the new root, so its words
    // are not committed.
    d.send.dc_send(a, -1, 0.0f);
    EXPECT_FALSE(d.send.result_ready);
    EXPECT_NE(a->mark, Kado::kRootMark);
    EXPECT_TRUE(d.log.contains("dc_send: sending forced reject msg"));
}

TEST(DcSendTest, FinalDeliveryListsAlternatesAsHypotheses)
{
    Delivery d;
    sel* best = d.word(20, 1, -100, d.root);
    sel* other = d.word(20, 2, -300, d.root);
    best->wscore = other->wscore = 60;
    d.send.dc_send(best, 1, 0.0f);
    Kado::BasicSearchResult<float> r;
    ASSERT_TRUE(d.send.getResult(r, 10));
    // For text, each alternate becomes a hypothesis of its own, unlike commands, whose alternates
    // share one.
    ASSERT_EQ(r.get_hyp_count(), 2);
    EXPECT_EQ(d.spellings(r, 0), (S{"alpha"}));
    EXPECT_EQ(d.spellings(r, 1), (S{"beta"}));
    // The alternate's score is its wscore of 60, not its likelihood over 256 as for the best path.
    EXPECT_EQ(r(1, 0)->get_score(), 60.0f);
    EXPECT_EQ(r.get_conf_score(1), 60.0f);
}

}  // namespace

namespace {

TEST(DcSendTest, PartlyFirmCommandStaysInfirm)
{
    Modes m;
    m.a = m.word(10, 1, -100, m.root, m.command);
    m.b = m.word(20, 2, -200, m.a, m.command);
    m.word(20, 3, -300, m.a, m.command);
    // The paths have the same shape as in converging(), where a text word a would be delivered. A
    // command is not split, so a waits until the rest is firm too.
    m.deliver(0);
    EXPECT_FALSE(m.send.result_ready);
    EXPECT_NE(m.a->mark, Kado::kRootMark);
    EXPECT_TRUE(m.log.contains("dc_path: leave partially firm cmd infirm")) << m.log.text();
}

}  // namespace

namespace {

TEST(DcSendTest, DumpsAtDebugLevel)
{
    Delivery d;
    d.logger.set_log_level(Kado::DEBUG);
    sel* a = d.word(10, 1, -100, d.root);
    sel* b = d.word(20, 2, -200, a);
    d.word(20, 3, -300, a);
    // Naming b with a final delivery makes both words firm, although the rival at 20 still
    // branches off a.
    d.send.dc_send(b, 1, 0.0f);
    for (const char* line : {"dc_send: firmup 1 sel", "Sending 2/0 sels as Text",
                             "    Phrase spelling:", "    alpha beta", "BestPath: 2 firm, 0 infirm",
                             "dc_send: have 2 firm from"})
        EXPECT_TRUE(d.log.contains(line)) << line << "\n" << d.log.text();
}

}  // namespace

namespace {

TEST(DcSendTest, EmbeddedPhrasesAmongFirmWords)
{
    {
        SCOPED_TRACE("text then command: the text goes out first");
        Delivery d;
        d.logger.set_log_level(Kado::DEBUG);
        sel* t1 = d.word(10, 1, -100, d.root);
        sel* t2 = d.word(20, 2, -200, t1);
        sel* end = d.word(25, 0, -250, t2);  // the end of the text phrase
        end->flags = 0xd0000000u;
        end->xflags = 0x7;
        sel* c = d.word(30, 1, -300, end, d.command);
        d.send.dc_send(c, 1, 0.0f);
        EXPECT_TRUE(d.log.contains("!! found imbedded phrase at 2 of 3")) << d.log.text();
        EXPECT_TRUE(d.log.contains("Sending 2/0 sels as Text"));
        // The text went out first and the arrays were then refilled, so they hold just the
        // command's word 1; the log line above is the remaining trace of the text.
        EXPECT_EQ(d.msgWords(0, d.send.hyp_ends.items[1]), (std::vector<int>{1}));
        EXPECT_EQ(d.send.hyp_vocnums.items[0], d.command);
    }
    {
        SCOPED_TRACE("command then text: the command's words are dropped");
        Delivery d;
        d.logger.set_log_level(Kado::DEBUG);
        sel* c = d.word(10, 1, -100, d.root, d.command);
        // Word 0 with these flags closes the command phrase before the text begins. Only the text
        // after it is sent, so word 3 is the single message left.
        sel* end = d.word(15, 0, -150, c, d.command);
        end->flags = 0xd0000000u;
        end->xflags = 0x7;
        sel* t = d.word(20, 3, -200, end);
        d.send.dc_send(t, 1, 0.0f);
        EXPECT_TRUE(d.log.contains("dc_send: Ignoring imbedded phrase")) << d.log.text();
        EXPECT_EQ(d.msgWords(0, d.send.hyp_ends.items[1]), (std::vector<int>{3}));
    }
}

}  // namespace
